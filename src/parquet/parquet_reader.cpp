/*
 * Opens a Parquet file, decodes its footer, gives its columns engine types and streams their rows
 * out in vectors. Construction loads the metadata and the schema; initializeScan then prepares a
 * state, and repeated scan calls fill a chunk until they return false. The position of a scan
 * lives in the caller's state, while the reader holds the footer, the names and the types to read
 * as, which meetColumnTypes widens for several files before their scans begin. Size and change
 * marks noted with the footer are compared again later, so that bytes of two versions of a file
 * are not returned as one.
 */
#include "parquet/parquet_reader.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "core/error_handler.hpp"
#include "core/string_util.hpp"
#include "optimizer/table_filter.hpp"

namespace zelkor {

namespace {

constexpr uint64_t TRAILER_SIZE = 8;
// Trailer plus the leading magic: the smallest file that can hold a footer of one byte.
constexpr uint64_t MINIMUM_FILE_SIZE = 12;
// The most digits LogicalType::createDecimal takes: the engine's DECIMAL is a 64-bit integer.
constexpr int32_t WIDEST_DECIMAL = 18;

// The pattern must hold a "%s": without one, find returns npos and replace throws. The file name
// is inserted as it is, so a percent sign in it has no effect.
std::string formatFileMessage(const char* pattern, const std::string& file) {
    std::string message = pattern;
    message.replace(message.find("%s"), 2, file);
    return message;
}

// Bytes outside printable ASCII as \xNN.
std::string escapeUnprintable(const std::string& text) {
    static const char* const DIGITS = "0123456789abcdef";
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        // Unsigned first: a plain char may be negative above 0x7F, and its shifted value would
        // then be no valid index into the digits. Byte 0xE9 comes out as \xe9.
        const auto byte = uint8_t(c);
        if (byte >= 0x20 && byte < 0x7F) {
            escaped += c;
        } else {
            escaped += "\\x";
            escaped += DIGITS[byte >> 4];
            escaped += DIGITS[byte & 0xF];
        }
    }
    return escaped;
}

} // namespace

ParquetReader::ParquetReader(ParquetInputOpener opener, uint64_t expectedColumns, ParquetOptions options,
                             std::string originalFile)
    : options(options), opener(std::move(opener)) {
    // A file another program rewrites in place while its footer is read is read again, as it is then: the read
    // takes it whole as it is when read. A few times, so that a file written without end fails, naming it.
    constexpr int FOOTER_TRIES = 3;
    for (int tried = 1;; tried++) {
        std::unique_ptr<ParquetInput> input = this->opener();
        // Set before the footer is read, because the messages of loadMetadata and raiseWithPlace
        // name the file.
        fileName = input->path();
        try {
            // Said once, by the failure raised below, and not at all where the file is read again.
            UnreportedErrors quiet;
            loadMetadata(*input);
            // Keeps the places the footer was read from; finishScan compares them with the file
            // together with those of the scans.
            input->takeReadRanges(footerRanges);
            break;
        } catch (...) {
            // A failure counts as caused by a writer if the input noticed a change or the change
            // mark differs from the one loadMetadata noted. In an unchanged file the first failure
            // is final.
            const bool written = input->changedSinceOpened() || input->changedNow() != footerFileChanged;
            if (tried == FOOTER_TRIES || !written) {
                raiseWithPlace(-1, ParquetReaderScanState::SKIP_COLUMN);
            }
        }
    }
    try {
        // Works on metadata already in memory, so a failure here is raised at once and the file is
        // not read again.
        initializeSchema(expectedColumns, originalFile);
    } catch (...) {
        raiseWithPlace(-1, ParquetReaderScanState::SKIP_COLUMN);
    }
}

// Rethrows the exception being handled with its place added, so it must be called from inside a
// catch block. The kind of the error is kept for parsing and not-implemented errors, and
// everything else becomes a generic one, except bad_alloc and InterruptedException, which pass
// unchanged. A negative row group, or a column index beyond the known names, is left out of the
// place.
void ParquetReader::raiseWithPlace(int64_t rowGroup, uint64_t column) const {
    enum class Kind { PARSING, NOT_IMPLEMENTED, GENERIC };
    Kind kind = Kind::GENERIC;
    std::string text;
    try {
        throw;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const InterruptedException&) {
        throw;
    } catch (const ParsingException& error) {
        kind = Kind::PARSING;
        text = error.what();
    } catch (const NotImplementedException& error) {
        kind = Kind::NOT_IMPLEMENTED;
        text = error.what();
    } catch (const std::exception& error) {
        text = error.what();
    } catch (...) {
        text = "unknown failure";
    }
    // The path is the user's own and stays as given; a message that names it already does not get it twice.
    std::string message;
    bool named = false;
    for (uint64_t start = 0;;) {
        // The text is copied in pieces: what lies between two mentions of the path is escaped, the
        // path itself is not. An empty path would be found at the same position again and again,
        // so it is not searched for.
        const uint64_t found = fileName.empty() ? std::string::npos : text.find(fileName, start);
        message += escapeUnprintable(text.substr(start, found == std::string::npos ? std::string::npos : found - start));
        if (found == std::string::npos) {
            break;
        }
        message += fileName;
        named = true;
        start = found + fileName.size();
    }
    std::vector<std::string> place;
    if (!named) {
        place.push_back("file \"" + fileName + "\"");
    }
    if (rowGroup >= 0) {
        place.push_back("row group " + std::to_string(rowGroup));
    }
    if (column < names.size()) {
        const std::string quoted = "column \"" + escapeUnprintable(names[column]) + "\"";
        // The message was escaped above, so the name is looked for in its escaped form as well.
        if (message.find(quoted) == std::string::npos) {
            place.push_back(quoted);
        }
    }
    // The parts are joined in one pair of parentheses: a failure "bad page" may end as bad page
    // (file "a.parquet", row group 2, column "x").
    if (!place.empty()) {
        message += " (";
        for (uint64_t i = 0; i < place.size(); i++) {
            message += (i == 0 ? "" : ", ") + place[i];
        }
        message += ")";
    }
    // The cases have no break: they rely on the ErrorHandler calls not returning.
    switch (kind) {
    case Kind::PARSING: ErrorHandler::errorParsing(message);
    case Kind::NOT_IMPLEMENTED: ErrorHandler::errorNotImplemented(message);
    case Kind::GENERIC: ErrorHandler::errorGeneric(message);
    }
    ErrorHandler::errorGeneric(message);
}

// The path stands in the text, so raiseWithPlace finds it there and does not add it a second time.
void ParquetReader::refuse(const std::string& message) const {
    ErrorHandler::errorParsing("Failed to read Parquet file \"" + fileName + "\": " + message);
}

void ParquetReader::loadMetadata(ParquetInput& input) {
    const uint64_t size = input.size();
    // Noted before the first check and the first read. initializeScan compares size and
    // modification time with a newly opened input; the constructor, scan and finishScan compare
    // the change mark.
    footerFileSize = size;
    footerFileModified = input.modified();
    footerFileChanged = input.changedNow();
    if (size < MINIMUM_FILE_SIZE) {
        ErrorHandler::errorGeneric(formatFileMessage("File '%s' too small to be a Parquet file", fileName));
    }
    uint8_t trailer[TRAILER_SIZE];
    // The last eight bytes hold the footer's length in four bytes, followed by the four magic
    // bytes.
    input.read(trailer, TRAILER_SIZE, size - TRAILER_SIZE);
    if (std::memcmp(trailer + 4, "PAR1", 4) != 0) {
        ErrorHandler::errorGeneric(formatFileMessage("No magic bytes found at end of file '%s'", fileName));
    }
    uint32_t footerLength;
    std::memcpy(&footerLength, trailer, sizeof(footerLength));
    // Added in 64 bits, so a length near the 32-bit limit cannot wrap to a small one. A file of
    // 100 bytes can hold a footer of up to 88; a stated 89 is refused, since 89 + 12 = 101.
    if (footerLength == 0 || size < uint64_t(footerLength) + MINIMUM_FILE_SIZE) {
        ErrorHandler::errorGeneric(formatFileMessage("Footer length error in file '%s'", fileName));
    }
    ThriftFileTransport transport(input);
    // Cannot go below 4 after the check above: with 100 bytes and a footer of 88, it starts at 4,
    // right behind the leading magic.
    const uint64_t footerStart = size - footerLength - TRAILER_SIZE;
    transport.preload(footerStart, footerLength);
    transport.setLocation(footerStart);
    // Transport and protocol are both given the footer's length here, whereas the protocol of a
    // scan is given the size of the whole file.
    transport.limitMessage(footerLength);
    const std::unique_ptr<ThriftFileProtocol> protocol = makeProtocol(transport, footerLength);
    // A new object for each try, so that nothing half decoded by a failed try is left for the next
    // one.
    metadata = std::make_shared<ParquetFileMetadataCache>();
    try {
        metadata->metadata.read(protocol.get());
    } catch (const apache::thrift::TException& error) {
        ErrorHandler::errorGeneric("Failed to read the footer of Parquet file '" + fileName + "': " + error.what());
    }
}

// Starts from the physical type and lets the converted type refine it. An annotation that has no
// branch under its physical type is passed over, and the plain type results: INT32 marked as UTF8
// is read as INTEGER. Refusals here don't name the file, which createReaderRecursive adds.
LogicalType ParquetReader::deriveLogicalType(const format::SchemaElement& schema) {
    const bool converted = schema.__isset.converted_type;
    // Without the isset flag the field holds just a default, which must not pass for an
    // annotation.
    const auto is = [&](format::ConvertedType::type type) {
        return converted && enumValue(schema.converted_type) == type;
    };
    const int32_t scale = schema.__isset.scale ? schema.scale : 0;
    switch (enumValue(schema.type)) {
    case format::Type::BOOLEAN: return LogicalType(LogicalTypeId::BOOLEAN);
    case format::Type::INT32:
        if (is(format::ConvertedType::DECIMAL)) {
            // Nine digits are the most that fit an INT32 whatever the digits are: 999999999 is
            // below 2147483647, while ten digits may exceed it.
            return LogicalType::createDecimal(9, scale);
        }
        if (is(format::ConvertedType::DATE)) {
            return LogicalType::createDate();
        }
        if (is(format::ConvertedType::INT_8)) {
            return LogicalType(LogicalTypeId::TINYINT);
        }
        if (is(format::ConvertedType::INT_16)) {
            return LogicalType(LogicalTypeId::SMALLINT);
        }
        if (is(format::ConvertedType::UINT_8)) {
            return LogicalType(LogicalTypeId::UTINYINT);
        }
        if (is(format::ConvertedType::UINT_16)) {
            return LogicalType(LogicalTypeId::USMALLINT);
        }
        if (is(format::ConvertedType::UINT_32)) {
            return LogicalType(LogicalTypeId::UINTEGER);
        }
        return LogicalType(LogicalTypeId::INTEGER);
    case format::Type::INT64:
        if (is(format::ConvertedType::DECIMAL)) {
            // The same reasoning for INT64, where 18 digits fit whatever they are and 19 may not.
            return LogicalType::createDecimal(18, scale);
        }
        if (int64TimestampUnit(schema) != TimestampUnit::NONE) {
            return LogicalType::createTimestamp();
        }
        if (is(format::ConvertedType::UINT_64)) {
            return LogicalType(LogicalTypeId::UBIGINT);
        }
        return LogicalType(LogicalTypeId::BIGINT);
    case format::Type::INT96: return LogicalType::createTimestamp();
    case format::Type::FLOAT: return LogicalType(LogicalTypeId::FLOAT);
    case format::Type::DOUBLE: return LogicalType(LogicalTypeId::DOUBLE);
    case format::Type::BYTE_ARRAY:
        if (is(format::ConvertedType::DECIMAL)) {
            ErrorHandler::errorParsing("DECIMAL parquet type is not supported without scale and precision.");
        }
        return LogicalType(LogicalTypeId::STRING);
    case format::Type::FIXED_LEN_BYTE_ARRAY:
        // Values of this type carry no length of their own, so the schema has to give a positive
        // one.
        if (!schema.__isset.type_length || schema.type_length <= 0) {
            ErrorHandler::errorParsing("ARRAY parquet type is not supported.");
        }
        if (is(format::ConvertedType::DECIMAL)) {
            if (!schema.__isset.scale || !schema.__isset.precision) {
                ErrorHandler::errorParsing("DECIMAL parquet type is not supported without scale and precision.");
            }
            // Tested before createDecimal is called with the width: DECIMAL(18,2) goes on,
            // DECIMAL(38,2) is refused with advice on how to write the file.
            if (schema.precision > WIDEST_DECIMAL) {
                // A writer's SUM of a DECIMAL is commonly this wide: the message says how to write the file.
                const std::string width = std::to_string(WIDEST_DECIMAL);
                ErrorHandler::errorParsing("column \"" + escapeUnprintable(schema.name) + "\" is DECIMAL(" +
                                           std::to_string(schema.precision) + "," + std::to_string(scale) +
                                           "), wider than the " + width +
                                           " digits of the widest DECIMAL this engine holds: cast it to DOUBLE "
                                           "or to a DECIMAL of at most " + width +
                                           " digits before writing the file");
            }
            return LogicalType::createDecimal(schema.precision, scale);
        }
        return LogicalType(LogicalTypeId::STRING);
    // The number comes from the file and may name no known physical type.
    default: return LogicalType(LogicalTypeId::UNKNOWN);
    }
}

// Walks the schema, a tree stored as a flat list with parents ahead of their children.
// nextSchemaIndex is the cursor shared by the whole walk, and nextFileColumn counts the leaves met
// so far. Results come out through leaves and types, which grow in step; the returned pointer is
// null in both places that return. The accepted shape is a root group with plain columns directly
// below it.
std::unique_ptr<ColumnReader>
ParquetReader::createReaderRecursive(uint64_t depth, uint64_t maxDefine, uint64_t maxRepeat, uint64_t& nextSchemaIndex,
                                     uint64_t& nextFileColumn, std::vector<std::unique_ptr<ColumnReader>>* leaves,
                                     std::vector<std::pair<std::string, LogicalType>>* types) const {
    const std::vector<format::SchemaElement>& schema = getFileMetadata().schema;
    // The child counts come from the file and may promise more elements than the list has.
    if (nextSchemaIndex >= schema.size()) {
        refuse("the schema has fewer elements than its groups announce");
    }
    const format::SchemaElement& element = schema[nextSchemaIndex];
    if (element.__isset.repetition_type &&
        enumValue(element.repetition_type) != format::FieldRepetitionType::REQUIRED) {
        // A value that may be absent needs one more definition level: below a required root, an
        // optional column has a maximum of 1 and a required one 0.
        maxDefine++;
        if (enumValue(element.repetition_type) == format::FieldRepetitionType::REPEATED) {
            maxRepeat++;
        }
    }
    if (element.__isset.type) {
        if (depth == 0) {
            refuse("the schema root is not a group");
        }
        // A repeated leaf holds several values per row: a list, not a column.
        if (maxRepeat > 0) {
            refuse("List parquet type not supported!");
        }
        LogicalType type;
        try {
            type = deriveLogicalType(element);
        } catch (const ParsingException& error) {
            // Raised again through refuse to add the file name, which the type derivation does not
            // know.
            refuse(error.what());
        }
        // Counts leaves, not schema elements: with the root at schema index 0, the element at
        // index 1 is column 0.
        const uint64_t fileColumn = nextFileColumn++;
        types->emplace_back(element.name, type);
        // While initializeSchema runs, readTypes is still empty and the file's own type is taken.
        // Later calls use the types set by readAs, and the reader is given both, to widen from one
        // to the other.
        const LogicalType& readType = fileColumn < readTypes.size() ? readTypes[fileColumn] : type;
        leaves->push_back(
            ColumnReader::createWideningReader(readType, type, element, fileColumn, maxDefine, maxRepeat));
        return nullptr;
    }
    if (depth > 0) {
        refuse("Struct parquet type not supported!");
    }
    if (!element.__isset.num_children || element.num_children <= 0) {
        throw std::runtime_error("Node has no children but should");
    }
    for (int32_t child = 0; child < element.num_children; child++) {
        // Moved before the call, since a leaf leaves the cursor on its own element. When the loop
        // ends, the cursor stands on the last child.
        nextSchemaIndex++;
        createReaderRecursive(depth + 1, maxDefine, maxRepeat, nextSchemaIndex, nextFileColumn, leaves, types);
    }
    if (element.__isset.repetition_type &&
        enumValue(element.repetition_type) == format::FieldRepetitionType::REPEATED) {
        refuse("List parquet type not supported!");
    }
    return nullptr;
}

// Builds new column readers on every call. They move on as they are read, so each scan state needs
// its own set.
std::unique_ptr<StructColumnReader> ParquetReader::createReader() const {
    std::vector<std::unique_ptr<ColumnReader>> leaves;
    std::vector<std::pair<std::string, LogicalType>> types;
    uint64_t nextSchemaIndex = 0;
    uint64_t nextFileColumn = 0;
    createReaderRecursive(0, 0, 0, nextSchemaIndex, nextFileColumn, &leaves, &types);
    return std::make_unique<StructColumnReader>(std::move(leaves), std::move(types));
}

void ParquetReader::initializeSchema(uint64_t expectedColumns, const std::string& originalFile) {
    const format::FileMetaData& file = getFileMetadata();
    if (file.__isset.encryption_algorithm) {
        refuse("Encrypted Parquet files are not supported");
    }
    // The root is an element too, so a file with one column has two.
    if (file.schema.size() < 2) {
        refuse("Need at least one non-root column in the file");
    }
    // The format stores row counts as signed numbers, and the scan casts them to unsigned: a
    // negative one would turn into a huge count.
    if (file.num_rows < 0) {
        refuse("negative row count");
    }
    for (const format::RowGroup& group : file.row_groups) {
        if (group.num_rows < 0) {
            refuse("negative row count");
        }
    }
    const std::unique_ptr<StructColumnReader> root = createReader();
    const auto& children = root->childTypes;
    // Zero means that the caller expects no particular number of columns.
    if (expectedColumns != 0 && expectedColumns != children.size()) {
        // The other file of a glob is named too: which of the two is unlike the rest, only the user can tell.
        refuse("column count mismatch" +
               (originalFile.empty() ? std::string()
                                     : ": " + std::to_string(children.size()) + " columns, but the original file \"" +
                                           originalFile + "\" has " + std::to_string(expectedColumns)));
    }
    for (uint64_t i = 0; i < children.size(); i++) {
        // The name as the file spells it serves for messages, the normalized one for lookup and
        // for the list of available columns.
        names.push_back(children[i].first);
        normalizedNames.push_back(StringUtils::normalizeColumnName(children[i].first));
        nameMap[normalizedNames.back()] = i;
        returnTypes.push_back(children[i].second);
    }
    // Set last: until here the empty list made createReader use the file's types. The two lists
    // differ only after readAs.
    readTypes = returnTypes;
}

// Takes effect in column readers created afterwards. A scan state already opened by this reader
// keeps its readers when it is initialized again, so the type has to be set before the first
// initializeScan.
void ParquetReader::readAs(uint64_t column, const LogicalType& type) {
    if (column >= readTypes.size()) {
        ErrorHandler::errorGeneric("Column out of range in Parquet file '" + fileName + "'");
    }
    readTypes[column] = type;
}

namespace {

// Relies on the order of LogicalTypeId: the integer types must stay together from TINYINT to
// UBIGINT, with the unsigned ones at the end, as the next function expects.
bool isIntegerType(const LogicalType& type) {
    return type.getLogicalTypeId() >= LogicalTypeId::TINYINT && type.getLogicalTypeId() <= LogicalTypeId::UBIGINT;
}

bool isUnsignedType(const LogicalType& type) {
    return type.getLogicalTypeId() >= LogicalTypeId::UTINYINT && type.getLogicalTypeId() <= LogicalTypeId::UBIGINT;
}

bool isFloatType(const LogicalType& type) {
    return type.getLogicalTypeId() == LogicalTypeId::FLOAT || type.getLogicalTypeId() == LogicalTypeId::DOUBLE;
}

std::string typeText(const LogicalType& type) {
    std::string name = logicalTypeToString(type.getLogicalTypeId());
    // Width and scale are spelled out, or two different DECIMAL types would look the same in a
    // mismatch message.
    if (type.isDecimal()) {
        name += "(" + std::to_string(type.getDecimalWidth()) + "," + std::to_string(type.getDecimalScale()) + ")";
    }
    return name;
}

// The integer types listed here fit in int64_t without loss. UBIGINT does not and would give 0,
// which is why integerBounds handles it apart.
int64_t signedBound(const Value& value) {
    switch (value.getPhysicalType()) {
    case PhysicalType::TINYINT: return value.getValueUnsafe<int8_t>();
    case PhysicalType::SMALLINT: return value.getValueUnsafe<int16_t>();
    case PhysicalType::INTEGER: return value.getValueUnsafe<int32_t>();
    case PhysicalType::BIGINT: return value.getValueUnsafe<int64_t>();
    case PhysicalType::UTINYINT: return value.getValueUnsafe<uint8_t>();
    case PhysicalType::USMALLINT: return value.getValueUnsafe<uint16_t>();
    case PhysicalType::UINTEGER: return value.getValueUnsafe<uint32_t>();
    default: return 0;
    }
}

} // namespace

// Gives the bound that matters for the column's type: the least value for signed and narrower
// unsigned types, the greatest for UBIGINT. The other half of the pair is a filler and must not be
// used. Meant for integer columns, the kind meetColumnTypes asks about. The result is empty if
// there are neither usable statistics nor rows.
std::optional<std::pair<int64_t, uint64_t>> ParquetReader::integerBounds(uint64_t column) const {
    const LogicalType& type = returnTypes[column];
    const bool wide = type.getLogicalTypeId() == LogicalTypeId::UBIGINT;
    // A missing value is no value: its marker, UBIGINT's largest value, bounds nothing. Statistics widen their
    // maximum to it wherever a null may be, so such a maximum leaves the values to be read.
    constexpr uint64_t MISSING = std::numeric_limits<uint64_t>::max();
    if (std::unique_ptr<BaseStatistics> statistics = readStatistics(*this, column, getFileMetadata())) {
        const auto& bounds = static_cast<const NumericStatistics&>(*statistics);
        if (!wide) {
            return std::make_pair(signedBound(bounds.min), uint64_t(0));
        }
        if (bounds.max.getValueUnsafe<uint64_t>() != MISSING) {
            return std::make_pair(int64_t(0), bounds.max.getValueUnsafe<uint64_t>());
        }
    }
    if (numRows() == 0) {
        return std::nullopt;
    }
    // No statistics (the engine writes none): the values themselves, read once, as a scan reads them.
    std::vector<uint64_t> groups(numRowGroups());
    std::iota(groups.begin(), groups.end(), uint64_t(0));
    ParquetReaderScanState state;
    initializeScan(state, {column}, std::move(groups), nullptr);
    DataChunk chunk;
    // The chunk has the type the column readers deliver, which is the file's own until readAs is
    // called.
    chunk.initialize(std::vector<LogicalType>{readTypes[column]});
    int64_t least = std::numeric_limits<int64_t>::max();
    uint64_t greatest = 0;
    while (scan(state, chunk)) {
        Vector& values = chunk.columns[0];
        // Makes the vector flat, so that its data can be indexed by row below.
        values.normalify(chunk.count);
        for (uint64_t row = 0; row < chunk.count; row++) {
            if (wide) {
                const uint64_t value = FlatVector::getData<uint64_t>(values)[row];
                // Leaves the marker out: the values 5, marker and 9 give 9.
                greatest = value == MISSING ? greatest : std::max(greatest, value);
            } else {
                least = std::min(least, signedBound(values.getValue(row)));
            }
        }
        chunk.reset();
    }
    return std::make_pair(least, greatest);
}

// Finds one type per requested column in which the files with rows can all be read, and sets it on
// those files. The type is built up file by file; a combination of UBIGINT with signed integers
// has no common type and is decided from the actual values. The list of readers must not be empty.
std::vector<LogicalType> ParquetReader::meetColumnTypes(const std::vector<std::unique_ptr<ParquetReader>>& readers,
                                                        const std::vector<uint64_t>& columns) {
    // A file of no rows types nothing beside files of rows: its types (a write of no rows gives them from no
    // value) would refuse rows no value of it meets.
    std::vector<ParquetReader*> typing;
    for (const auto& reader : readers) {
        if (reader->numRows() > 0) {
            typing.push_back(reader.get());
        }
    }
    if (typing.empty()) {
        // When no file has rows, the first one alone decides the types.
        typing.push_back(readers[0].get());
    }
    std::vector<LogicalType> result;
    for (uint64_t column : columns) {
        const ParquetReader& first = *typing[0];
        LogicalType met = first.returnTypes[column];
        bool unsignedWide = false;
        bool signedAny = false;
        for (const ParquetReader* reader : typing) {
            const LogicalType& type = reader->returnTypes[column];
            unsignedWide = unsignedWide || type.getLogicalTypeId() == LogicalTypeId::UBIGINT;
            signedAny = signedAny || (isIntegerType(type) && !isUnsignedType(type));
            if (type == met) {
                continue;
            }
            const auto isNumber = [](const LogicalType& number) {
                return isIntegerType(number) || isFloatType(number) || number.isDecimal();
            };
            // Types that are not both numbers must be equal: STRING beside INTEGER is refused
            // below.
            const bool numbers = isNumber(type) && isNumber(met);
            const LogicalType common = numbers ? getColumnCommonType(met, type) : LogicalType(LogicalTypeId::UNKNOWN);
            if (common.getLogicalTypeId() != LogicalTypeId::UNKNOWN) {
                met = common;
                continue;
            }
            if (numbers && isIntegerType(type) && isIntegerType(met)) {
                // UBIGINT and a signed type: settled below, from the values.
                met = LogicalType(LogicalTypeId::UBIGINT);
                continue;
            }
            reader->refuse("schema mismatch in Parquet glob: column \"" + reader->names[column] + "\" is " +
                           typeText(type) + " here, but " + typeText(first.returnTypes[column]) +
                           " in the original file \"" + first.fileName + "\"");
        }
        // The flags remember what was met on the way, as met alone no longer tells whether a
        // signed type took part. If a later file led to another common type, such as a floating
        // one, the values need not be looked at.
        if (met.getLogicalTypeId() == LogicalTypeId::UBIGINT && unsignedWide && signedAny) {
            bool fitsSigned = true;
            bool noNegative = true;
            const ParquetReader* negative = nullptr;
            const ParquetReader* above = nullptr;
            for (const ParquetReader* reader : typing) {
                const LogicalType& type = reader->returnTypes[column];
                const auto bounds = reader->integerBounds(column);
                if (!bounds) {
                    continue;
                }
                // Only a UBIGINT file can hold values beyond the signed range, and only a signed
                // one can hold negatives. The first file of each sort is kept for the message.
                if (type.getLogicalTypeId() == LogicalTypeId::UBIGINT && bounds->second > uint64_t(INT64_MAX)) {
                    fitsSigned = false;
                    above = above ? above : reader;
                } else if (!isUnsignedType(type) && bounds->first < 0) {
                    noNegative = false;
                    negative = negative ? negative : reader;
                }
            }
            // A greatest value of 10 beside a least of -3 gives BIGINT. With 9223372036854775808
            // beside a least of 0 the type stays UBIGINT; beside -3 no type holds both and the
            // files are refused. In that case both pointers are set, since each is filled together
            // with its flag.
            if (fitsSigned) {
                met = LogicalType(LogicalTypeId::BIGINT);
            } else if (!noNegative) {
                negative->refuse("Type mismatch: cannot combine negative values and values above "
                                 "9223372036854775807 in one column. Column \"" +
                                 negative->names[column] + "\" holds negative values here, and values above "
                                 "9223372036854775807 in \"" + above->fileName + "\"");
            }
        }
        result.push_back(met);
    }
    // A file of no rows is never scanned: its types need not widen.
    for (ParquetReader* reader : typing) {
        // Comes after the loop over the columns: integerBounds scans with readTypes but interprets
        // the values by the file's type, so nothing may be widened before the bounds are known.
        for (uint64_t i = 0; i < columns.size(); i++) {
            reader->readAs(columns[i], result[i]);
        }
    }
    return result;
}

std::string ParquetReader::getAvailableColumns() const {
    std::string list;
    for (const std::string& name : normalizedNames) {
        list += list.empty() ? name : ", " + name;
    }
    return list;
}

// Prepares a state for the given columns and row groups. Both lists are checked before the state
// is touched, so a refused call leaves it as it was. The filters are kept as a pointer and must
// outlive the scan.
void ParquetReader::initializeScan(ParquetReaderScanState& state, std::vector<uint64_t> columnIds,
                                   std::vector<uint64_t> groupList, const TableFilterSet* filters) const {
    for (uint64_t group : groupList) {
        if (group >= numRowGroups()) {
            ErrorHandler::errorGeneric("Row group out of range in Parquet file '" + fileName + "'");
        }
    }
    for (uint64_t id : columnIds) {
        if (id != ParquetReaderScanState::SKIP_COLUMN && id >= returnTypes.size()) {
            ErrorHandler::errorGeneric("Column out of range in Parquet file '" + fileName + "'");
        }
    }
    state.currentGroup = -1;
    state.finished = false;
    state.groupOffset = 0;
    state.groupsRead = 0;
    state.columnIds = std::move(columnIds);
    state.groupList = std::move(groupList);
    // An empty set counts as no filters, which spares the scan a look at the statistics.
    state.filters = filters && !filters->filters.empty() ? filters : nullptr;
    // A state this reader has opened before keeps its input and column readers, and just its
    // position starts over.
    if (state.source == this && state.rootReader) {
        return;
    }
    // Cleared first and set again as the last step: if opening fails in between, the next call
    // does not take a half-built state for a usable one. The parts are released in reverse order,
    // because the protocol was made from the transport and the transport from the input.
    state.source = nullptr;
    state.rootReader.reset();
    state.protocol.reset();
    state.transport.reset();
    state.input = opener();
    // The offsets in the footer hold for the file it came from, so a file with another size or
    // modification time is refused before its data is read.
    if (state.input->size() != footerFileSize || state.input->modified() != footerFileModified) {
        state.input.reset();
        ErrorHandler::errorGeneric("Could not read file \"" + fileName + "\": it was written while it was read");
    }
    state.transport = std::make_unique<ThriftFileTransport>(*state.input);
    state.protocol = makeProtocol(*state.transport, state.input->size());
    state.rootReader = createReader();
    state.source = this;
}

// Merges the bounds of the row groups into bounds for the column: 1 to 5 and 3 to 9 become 1 to 9.
// One group without statistics makes the result null, because bounds that leave out some rows
// would bound nothing. A file without row groups gives null too.
std::unique_ptr<BaseStatistics> ParquetReader::readStatistics(const ParquetReader& reader, uint64_t fileColumn,
                                                              const format::FileMetaData& metadata) {
    // Built for the column's schema element, file type and leaf index; no data is read through it.
    const std::unique_ptr<StructColumnReader> root = reader.createReader();
    const ColumnReader& column = *root->childReaders.at(fileColumn);
    std::unique_ptr<BaseStatistics> merged;
    for (const format::RowGroup& group : metadata.row_groups) {
        if (column.getLeafIndex() >= group.columns.size()) {
            return nullptr;
        }
        std::unique_ptr<BaseStatistics> statistics =
            parquetTransformColumnStatistics(column.getSchema(), column.getFileType(),
                                             group.columns[column.getLeafIndex()]);
        if (!statistics) {
            return nullptr;
        }
        if (merged) {
            merged->merge(*statistics);
        } else {
            merged = std::move(statistics);
        }
    }
    return merged;
}

// False means that the statistics prove no row of the group can pass. Whatever is unknown, such as
// absent statistics, keeps the group in.
bool ParquetReader::groupMayMatch(ParquetReaderScanState& state) const {
    const format::RowGroup& group = getFileMetadata().row_groups[state.groupList[state.currentGroup]];
    for (const auto& [column, filter] : state.filters->filters) {
        // The filters are keyed by position in the scan's column list, not by file column, so the
        // key is translated through columnIds.
        if (column >= state.columnIds.size() || state.columnIds[column] == ParquetReaderScanState::SKIP_COLUMN) {
            continue;
        }
        const ColumnReader& reader = *state.rootReader->childReaders[state.columnIds[column]];
        // A file read as a wider type (the type the files of the read meet in) reads a null as that type's marker,
        // which the file's own bounds do not cover, and the filter's constants are of that type: its bounds prune
        // nothing.
        if (reader.getLeafIndex() >= group.columns.size() || reader.getType() != reader.getFileType()) {
            continue;
        }
        const std::unique_ptr<BaseStatistics> statistics = parquetTransformColumnStatistics(
            reader.getSchema(), reader.getFileType(), group.columns[reader.getLeafIndex()]);
        // One filter that no row passes is enough, since a row has to pass them all.
        if (statistics && filter->checkStatistics(*statistics) == ZonemapResult::ALWAYS_FALSE) {
            return false;
        }
    }
    return true;
}

// Does one step per call: it either moves to the next row group or reads one vector from the
// current one. A step that just moves also returns true, leaving the row count as it is, and scan
// then calls again. The column argument holds the column being worked on, so that the caller can
// name it when a step throws.
bool ParquetReader::scanInternal(ParquetReaderScanState& state, DataChunk& result, uint64_t& column) const {
    if (state.finished) {
        return false;
    }
    const auto& groups = getFileMetadata().row_groups;
    // currentGroup is an index into groupList, not a row group number, and -1 stands for before
    // the first.
    if (state.currentGroup < 0 || state.groupOffset >= uint64_t(groups[state.groupList[state.currentGroup]].num_rows)) {
        state.currentGroup++;
        state.groupOffset = 0;
        if (uint64_t(state.currentGroup) == state.groupList.size()) {
            // Set before finishScan, which may throw: further calls then return false without
            // running it again.
            state.finished = true;
            finishScan(state);
            return false;
        }
        const format::RowGroup& group = groups[state.groupList[state.currentGroup]];
        if (state.filters && !groupMayMatch(state)) {
            // Puts the position at the end of the group, so the next step goes on to the following
            // one.
            state.groupOffset = uint64_t(group.num_rows);
            return true;
        }
        // An empty group needs no readers: its offset of 0 is already its end, so the next step
        // moves on.
        if (group.num_rows > 0) {
            auto& readers = state.rootReader->childReaders;
            for (column = 0; column < readers.size(); column++) {
                readers[column]->initializeRowGroup(group.columns, *state.protocol);
            }
            column = ParquetReaderScanState::SKIP_COLUMN;
            state.groupsRead++;
        }
        return true;
    }
    const format::RowGroup& group = groups[state.groupList[state.currentGroup]];
    // The last vector of a group may be shorter: with a vector size of 2048, a group of 5000 rows
    // comes as 2048, 2048 and 904.
    const uint64_t count = std::min<uint64_t>(uint64_t(group.num_rows) - state.groupOffset, STANDARD_VECTOR_SIZE);
    result.count = count;
    for (uint64_t output = 0; output < state.columnIds.size() && output < result.columnCount(); output++) {
        const uint64_t id = state.columnIds[output];
        if (id == ParquetReaderScanState::SKIP_COLUMN) {
            // The output vector of a skipped column is left untouched for the caller.
            continue;
        }
        // A file column asked for twice is read once: a reader moves on with every read.
        const auto first = std::find(state.columnIds.begin(), state.columnIds.begin() + int64_t(output), id);
        // The search covers the outputs before this one. For the columns 3, 1, 3 the third output
        // finds the first and refers to its vector.
        if (first != state.columnIds.begin() + int64_t(output)) {
            result.columns[output].reference(result.columns[uint64_t(first - state.columnIds.begin())]);
            continue;
        }
        column = id;
        state.rootReader->childReaders[id]->read(count, state.defineLevels, state.repeatLevels, result.columns[output]);
    }
    column = ParquetReaderScanState::SKIP_COLUMN;
    // Moved on after the columns are read, so that they all start at the same row.
    state.groupOffset += count;
    return true;
}

// Fills the chunk with the next rows, or returns false when the row groups are used up. The chunk
// has to come in with a count of zero: a step that only changes the row group leaves the count
// alone, and an old one would be taken for new rows.
bool ParquetReader::scan(ParquetReaderScanState& state, DataChunk& result) const {
    uint64_t column = ParquetReaderScanState::SKIP_COLUMN;
    try {
        while (scanInternal(state, result, column)) {
            if (result.count > 0) {
                return true;
            }
            result.reset();
        }
    } catch (...) {
        // Bytes that do not decode in a file written since its footer was read (at its length, its time set back)
        // are those of two files.
        if (state.input && state.input->changedNow() != footerFileChanged) {
            ErrorHandler::errorGeneric("Could not read file \"" + fileName + "\": it was written while it was read");
        }
        // Before the first group and after the last there is no row group to name, and indexing
        // groupList would go out of its range.
        const bool inGroup = state.currentGroup >= 0 && uint64_t(state.currentGroup) < state.groupList.size();
        raiseWithPlace(inGroup ? int64_t(state.groupList[state.currentGroup]) : -1, column);
    }
    return false;
}

// Announces how many scans make up one read, so that the check against the file is made once, by
// the last to finish. It must be called before the first of them ends, since it discards the
// ranges gathered so far. The lock is there for scans that end on different threads.
void ParquetReader::expectScans(uint64_t count) const {
    std::lock_guard<std::mutex> guard(scansLock);
    scansLeft = count;
    scannedRanges.clear();
    scannedChanged = footerFileChanged;
}

void ParquetReader::finishScan(ParquetReaderScanState& state) const {
    std::vector<ParquetReadRange> ranges = footerRanges;
    int64_t changed = 0;
    {
        // The lock covers the shared counters and ranges only; the comparison with the file below
        // runs on local copies after it is released.
        std::lock_guard<std::mutex> guard(scansLock);
        // Without an announcement the scan stands alone and is judged by its own mark, not by one
        // left from an earlier read.
        const bool announced = scansLeft > 0;
        const int64_t seen = state.input->takeReadRanges(scannedRanges);
        // Each input looked at the file after its reads: the latest of those looks follows every read of the read.
        scannedChanged = announced ? std::max(scannedChanged, seen) : seen;
        // After expectScans(3) the first two scans return here, and the third goes on with the
        // ranges of all of them.
        if (scansLeft > 1) {
            scansLeft--;
            return;
        }
        scansLeft = 0;
        changed = scannedChanged;
        ranges.insert(ranges.end(), scannedRanges.begin(), scannedRanges.end());
        scannedRanges.clear();
    }
    // Any write of the file changes its status time: unchanged after the last read, every byte came from the file
    // the footer was read from. A chmod, a link or an attribute changes it too, and the bytes then compare equal.
    // Bytes equal to the file's bytes now are the rows of one file (now), however the read's scans met it.
    if (changed == footerFileChanged) {
        return;
    }
    if (!state.input->holdsAsRead(ranges)) {
        ErrorHandler::errorGeneric("Could not read file \"" + fileName + "\": it was written while it was read");
    }
}

// Groups neighbouring row groups into units of about unitRows rows, with the first and last group
// of a unit both included. With a limit of 100, groups of 60, 30, 50 and 200 rows give the units 0
// to 1, 2 to 2 and 3 to 3.
void appendReadUnits(uint64_t fileIndex, const format::FileMetaData& metadata, uint64_t unitRows,
                     std::vector<ParquetReadUnit>& units) {
    const auto& groups = metadata.row_groups;
    uint64_t rows = 0;
    uint64_t first = 0;
    for (uint64_t group = 0; group < groups.size(); group++) {
        const uint64_t groupRows = uint64_t(groups[group].num_rows);
        // A group larger than the limit still gets a unit, as row groups are not split. The test
        // for zero rows keeps a unit from being closed before it holds rows, which also keeps
        // group - 1 from wrapping at group 0.
        if (rows != 0 && rows + groupRows > unitRows) {
            units.push_back({fileIndex, first, group - 1});
            rows = 0;
            first = group;
        }
        rows += groupRows;
    }
    // Adds the unit still open at the end; without row groups there is none.
    if (first < groups.size()) {
        units.push_back({fileIndex, first, groups.size() - 1});
    }
}

} // namespace zelkor
