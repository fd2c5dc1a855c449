#include "function/write_csv.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <unordered_map>

#include "core/data_chunk.hpp"
#include "core/error_handler.hpp"
#include "core/string_util.hpp"
#include "core/type_dispatch.hpp"
#include "engine/client_context.hpp"
#include "function/function_register.hpp"
#include "kernels/cast/vector_cast.hpp"

namespace zelkor {

namespace {

// A task's text is written in blocks of at least this many bytes.
constexpr uint64_t FLUSH_THRESHOLD = 32768;

using ByteSet = std::array<bool, 256>;

constexpr ByteSet byteSet(std::initializer_list<char> bytes) {
    ByteSet set{};
    for (char byte : bytes) {
        set[static_cast<uint8_t>(byte)] = true;
    }
    return set;
}

// Bytes that make a value quoted, whatever its delimiter: line breaks, and every delimiter that detection may take,
// so that a file read back with detection keeps the written delimiter even when it has a single column.
constexpr ByteSet QUOTED_BYTES = [] {
    ByteSet set = byteSet({'\n', '\r'});
    for (char delimiter : DETECTED_DELIMITERS) {
        set[static_cast<uint8_t>(delimiter)] = true;
    }
    return set;
}();
// Without a quote character only a value that would break the row up needs one, and it is refused.
constexpr ByteSet ROW_BREAKING_BYTES = byteSet({'\n', '\r'});

// A whole value keeps a fraction digit ("3.0", "1.0e+18"), so that detection, which takes a text without a
// point for an integer when its value is whole, reads the column back as a float. A text without a point and
// with a negative exponent is no whole value.
void keepPoint(char* text, uint64_t& length) {
    if (std::memchr(text, '.', length) != nullptr) {
        return;
    }
    const auto* exponent = static_cast<char*>(std::memchr(text, 'e', length));
    if (exponent == nullptr) {
        std::memcpy(text + length, ".0", 2);
    } else if (exponent[1] == '+') {
        const auto at = static_cast<uint64_t>(exponent - text);
        std::memmove(text + at + 2, text + at, length - at);
        std::memcpy(text + at, ".0", 2);
    } else {
        return;
    }
    length += 2;
}

// Floats as the shortest text that reads back to the same double (a FLOAT by its double value, so that a file
// read back as DOUBLE gives the value a FLOAT gives, and one read as FLOAT the same FLOAT); NaN and infinities
// by name. The largest value, the missing-value marker, is written as its number like any other: an empty
// field reads back as the missing value of the type detection finds, which need not be the written type.
template <class T> void formatFloats(Vector& source, Vector& result, uint64_t count) {
    VectorData view;
    source.orrify(count, view);
    auto values = reinterpret_cast<const T*>(view.data);
    auto texts = reinterpret_cast<ZelkString*>(result.getData());
    char text[64];
    for (uint64_t i = 0; i < count; i++) {
        T value = values[view.sel->get(i)];
        uint64_t length;
        if (std::isnan(value)) {
            length = 3;
            std::memcpy(text, "nan", 3);
        } else if (std::isinf(value)) {
            length = value < 0 ? 4 : 3;
            std::memcpy(text, value < 0 ? "-inf" : "inf", length);
        } else {
            length = static_cast<uint64_t>(
                std::to_chars(text, text + sizeof(text), static_cast<double>(value)).ptr - text);
            keepPoint(text, length);
        }
        texts[i] = StringVector::addString(result, text, length);
    }
}

// The cast to text leaves an integer's largest value (its missing-value marker) empty; the file holds its digits
// instead, so that it reads back as the number written, with detection (which may take a wider type) and with
// the column's own type.
void writeLargestIntegers(Vector& source, Vector& text, uint64_t count) {
    const LogicalTypeId id = source.getType().getLogicalTypeId();
    if (id == LogicalTypeId::BOOLEAN || !isPlainIntegerId(id)) {
        return;
    }
    dispatchNumeric(source.getType().getPhysicalType(), [&](auto tag) {
        using T = typename decltype(tag)::type;
        if constexpr (std::is_integral_v<T>) {
            VectorData view;
            source.orrify(count, view);
            auto values = reinterpret_cast<const T*>(view.data);
            auto texts = reinterpret_cast<ZelkString*>(text.getData());
            for (uint64_t i = 0; i < count; i++) {
                if (values[view.sel->get(i)] == std::numeric_limits<T>::max()) {
                    char digits[24];
                    auto end = std::to_chars(digits, digits + sizeof(digits), std::numeric_limits<T>::max()).ptr;
                    texts[i] = StringVector::addString(text, digits, static_cast<uint64_t>(end - digits));
                }
            }
        }
    });
}

// Booleans by name, and the missing value (255) as an empty field, as `columns=` BOOLEAN reads them back.
void formatBooleans(Vector& source, Vector& result, uint64_t count) {
    VectorData view;
    source.orrify(count, view);
    auto values = reinterpret_cast<const uint8_t*>(view.data);
    auto texts = reinterpret_cast<ZelkString*>(result.getData());
    for (uint64_t i = 0; i < count; i++) {
        const uint8_t value = values[view.sel->get(i)];
        texts[i] = value == std::numeric_limits<uint8_t>::max() ? ZelkString("", 0)
                   : value != 0                                 ? ZelkString("true", 4)
                                                                : ZelkString("false", 5);
    }
}

// The text of one column of the head: strings by reference, the rest converted.
void toText(Vector& source, Vector& text, uint64_t count) {
    switch (source.getType().getLogicalTypeId()) {
    case LogicalTypeId::STRING:
        text.reference(source);
        text.normalify(count);
        return;
    case LogicalTypeId::FLOAT:
        text = Vector(LogicalType(LogicalTypeId::STRING), STANDARD_VECTOR_SIZE);
        formatFloats<float>(source, text, count);
        return;
    case LogicalTypeId::DOUBLE:
        text = Vector(LogicalType(LogicalTypeId::STRING), STANDARD_VECTOR_SIZE);
        formatFloats<double>(source, text, count);
        return;
    case LogicalTypeId::BOOLEAN:
        text = Vector(LogicalType(LogicalTypeId::STRING), STANDARD_VECTOR_SIZE);
        formatBooleans(source, text, count);
        return;
    default:
        text = Vector(LogicalType(LogicalTypeId::STRING), STANDARD_VECTOR_SIZE);
        VectorOperations::cast(source, text, count);
        text.normalify(count);
        writeLargestIntegers(source, text, count);
    }
}

class WriteCSVOperatorData : public FunctionOperatorData {
public:
    // The thread's file, taken at the first row.
    OutputFile* file = nullptr;
    BufferedSerializer row_buffer;
    // Partitioned writes: by partition directory, its file and the text waiting for it.
    struct PartitionOutput {
        OutputFile* file;
        BufferedSerializer buffer;
    };
    std::unordered_map<std::string, PartitionOutput> partitions;
    std::vector<Vector> texts;
};

void flushBuffer(WriteCSVData& data, OutputFile& file, BufferedSerializer& buffer) {
    if (!buffer.empty()) {
        data.files->write(file, buffer.data(), buffer.size());
        buffer.reset();
    }
}

void writeRow(BufferedSerializer& buffer, const WriteCSVData& data, const std::vector<Vector>& texts, uint64_t row) {
    for (uint64_t c = 0; c < texts.size(); c++) {
        if (c > 0) {
            buffer.writeByte(data.dialect.delimiterByte());
        }
        const ZelkString& value = reinterpret_cast<const ZelkString*>(texts[c].getData())[row];
        writeCSVValue(buffer, data, value.c_str(), value.getLength());
    }
    buffer.writeByte('\n');
}

std::unique_ptr<FunctionData> writeCSVBind(ClientContext& context, const std::vector<Value>& inputs,
                                           const std::vector<LogicalType>&, const NamedParameters& namedParameters,
                                           const BoundColumns&, std::vector<LogicalType>&,
                                           std::vector<std::string>& names, TableFilterSet&) {
    if (inputs.empty()) {
        ErrorHandler::errorParsing("Error, write_csv requires the path of its output.");
    }
    auto data = std::make_unique<WriteCSVData>();
    data->file_path = inputs[0].toString();
    auto has = [&](const char* name) { return namedParameters.count(name) != 0; };
    auto text = [&](const char* name) { return namedParameters.at(name).toString(); };
    CSVDialect& dialect = data->dialect;
    applyDialectParameters(namedParameters, "write_csv", dialect);
    if (dialect.delimiter.empty()) {
        ErrorHandler::errorParsing("Error, write_csv needs a delimiter of one byte.");
    }
    if (dialect.delimiter.size() != 1) {
        ErrorHandler::errorNotImplemented("Error, multi bytes delimiter currently not supported :(.");
    }
    if (dialect.quote.size() > 1) {
        ErrorHandler::errorNotImplemented("Error, multi bytes quote currently not supported :(.");
    }
    if (dialect.escape.size() > 1) {
        ErrorHandler::errorNotImplemented("Error, multi bytes escape currently not supported :(.");
    }
    if (has("mode")) {
        std::string mode = text("mode");
        std::string lower = StringUtils::lower(mode);
        if (lower != "overwrite" && lower != "append") {
            // Refused at bind, before any file is written or an earlier output removed.
            ErrorHandler::errorParsing("Error, &write_csv: mode expects overwrite or append, got \"" + mode + "\".");
        }
        data->overwrite = lower == "overwrite";
    }
    if (has("columns")) {
        splitNameList(text("columns"), data->column_names);
    }
    std::vector<std::string> partitions;
    if (has("partitions")) {
        splitNameList(text("partitions"), partitions);
    }
    if (has("single_file")) {
        data->single_file = flagParameter("&write_csv", "single_file", namedParameters.at("single_file"));
    }
    if (data->single_file && !partitions.empty()) {
        ErrorHandler::errorParsing("Error, you cannot set single file and partitions :( .");
    }
    if (data->column_names.empty()) {
        data->column_names = names;
    }
    if (data->column_names.size() != names.size()) {
        ErrorHandler::errorParsing(
            "Error, names from columns configuration does not match number of variables in external atom!");
    }
    for (auto& partition : partitions) {
        auto found = std::find(names.begin(), names.end(), partition);
        if (found == names.end()) {
            ErrorHandler::errorParsing("Error partition column " + partition + " does not exist.");
        }
        data->partition_columns.push_back(static_cast<uint64_t>(found - names.begin()));
    }
    // Nothing is created on disk until a row arrives.
    data->files = std::make_unique<OutputFileSet>(context.getFileSystem(), data->file_path, data->extension,
                                                  data->single_file, data->overwrite, &context.getMadeDirectories());
    // Rows appended to a file whose last line has no line break start on a line of their own.
    data->files->setAppendSeparator(data->newline);
    data->files->setOrder(context.getWritingRule());
    return data;
}

std::unique_ptr<FunctionOperatorData> writeCSVInit(ClientContext&, const FunctionData*) {
    return std::make_unique<WriteCSVOperatorData>();
}

void writeCSVFunction(ClientContext&, const FunctionData* bindData, FunctionOperatorData* operatorData,
                      DataChunk* input, DataChunk& chunk) {
    // The bind data is shared; its file set guards itself.
    auto& data = const_cast<WriteCSVData&>(static_cast<const WriteCSVData&>(*bindData));
    auto& state = static_cast<WriteCSVOperatorData&>(*operatorData);
    DataChunk& rows = input ? *input : chunk;
    uint64_t count = rows.size();
    if (count == 0) {
        return;
    }
    state.texts.resize(rows.columnCount(), Vector(LogicalType(LogicalTypeId::STRING), false, false));
    for (uint64_t c = 0; c < rows.columnCount(); c++) {
        toText(rows.columns[c], state.texts[c], count);
    }
    if (data.partition_columns.empty()) {
        if (!state.file) {
            state.file = &data.getFileToWrite({});
        }
        for (uint64_t row = 0; row < count; row++) {
            writeRow(state.row_buffer, data, state.texts, row);
        }
        if (state.row_buffer.size() >= FLUSH_THRESHOLD) {
            flushBuffer(data, *state.file, state.row_buffer);
        }
        return;
    }
    std::string key;
    std::vector<std::string> levels;
    for (uint64_t row = 0; row < count; row++) {
        key.clear();
        for (uint64_t column : data.partition_columns) {
            const ZelkString& value = reinterpret_cast<const ZelkString*>(state.texts[column].getData())[row];
            key.append(value.c_str(), value.getLength());
            key += '\0';
        }
        auto found = state.partitions.find(key);
        if (found == state.partitions.end()) {
            levels.clear();
            for (uint64_t column : data.partition_columns) {
                const ZelkString& value = reinterpret_cast<const ZelkString*>(state.texts[column].getData())[row];
                levels.push_back(data.column_names[column] + "=" +
                                 OutputFileSet::escapePartitionValue(value.getString()));
            }
            OutputFile& file = data.getFileToWrite(levels);
            found = state.partitions.emplace(key, WriteCSVOperatorData::PartitionOutput{&file, BufferedSerializer()}).first;
        }
        writeRow(found->second.buffer, data, state.texts, row);
        if (found->second.buffer.size() >= FLUSH_THRESHOLD) {
            flushBuffer(data, *found->second.file, found->second.buffer);
        }
    }
}

void writeCSVCombine(ClientContext&, const FunctionData* bindData, FunctionOperatorData* operatorData) {
    auto& data = const_cast<WriteCSVData&>(static_cast<const WriteCSVData&>(*bindData));
    auto& state = static_cast<WriteCSVOperatorData&>(*operatorData);
    if (state.file) {
        flushBuffer(data, *state.file, state.row_buffer);
    }
    for (auto& entry : state.partitions) {
        flushBuffer(data, *entry.second.file, entry.second.buffer);
    }
}

void writeCSVFinalize(ClientContext& context, const FunctionData* bindData) {
    auto& data = const_cast<WriteCSVData&>(static_cast<const WriteCSVData&>(*bindData));
    // A pass without rows still leaves its (header-only) file; a single file's append, only where the file is not
    // there when it is placed.
    if (data.files->empty() &&
        !data.files->deferFileOfNoRows(data.dialect.header ? data.getHeader() + data.newline : std::string())) {
        data.getFileToWrite({});
    }
    data.files->prepare();
    context.deferOutput(std::move(data.files));
}

} // namespace

std::string WriteCSVData::getHeader() const {
    BufferedSerializer text;
    for (uint64_t c = 0; c < column_names.size(); c++) {
        if (c > 0) {
            text.writeByte(dialect.delimiterByte());
        }
        writeCSVValue(text, *this, column_names[c].data(), column_names[c].size());
    }
    return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

OutputFile& WriteCSVData::getFileToWrite(const std::vector<std::string>& levels) {
    return files->getFile(levels, [this](OutputFile& file) {
        if (dialect.header) {
            std::string line = getHeader() + newline;
            files->getFileSystem().writeAll(*file.handle, line.data(), line.size());
            file.header_bytes = line.size();
        }
    });
}

void writeCSVValue(BufferedSerializer& serializer, const WriteCSVData& data, const char* bytes, uint64_t length) {
    if (length == 0) {
        // In a file of one column an empty value would be an empty line, which a reader takes for no row (or
        // for a line before the table): quoted, it is a value.
        if (data.column_names.size() == 1 && !data.dialect.quote.empty()) {
            serializer.writeByte(data.dialect.quoteByte());
            serializer.writeByte(data.dialect.quoteByte());
        }
        return;
    }
    const CSVDialect& dialect = data.dialect;
    const uint8_t quote = dialect.quoteByte();
    const uint8_t delimiter = dialect.delimiterByte();
    const uint8_t escape = dialect.escapeByte();
    const bool escapes = dialect.escapesQuotes();
    auto text = reinterpret_cast<const uint8_t*>(bytes);
    const ByteSet& quoted = dialect.quote.empty() ? ROW_BREAKING_BYTES : QUOTED_BYTES;
    bool needsQuotes = false;
    for (uint64_t i = 0; i < length && !needsQuotes; i++) {
        uint8_t c = text[i];
        needsQuotes = quoted[c] || c == quote || c == delimiter;
    }
    if (!needsQuotes) {
        serializer.writeData(text, length);
        return;
    }
    if (dialect.quote.empty()) {
        ErrorHandler::errorGeneric("Error, write_csv cannot write a value holding the delimiter or a line break "
                                   "without a quote character.");
    }
    serializer.writeByte(quote);
    uint64_t from = 0;
    for (uint64_t i = 0; i < length; i++) {
        uint8_t c = text[i];
        if (c == quote || (escapes && c == escape)) {
            serializer.writeData(text + from, i - from);
            // A quote doubles (RFC 4180) unless an escape is set; the escape then precedes quotes and itself.
            serializer.writeByte(escapes ? escape : quote);
            from = i;
        }
    }
    serializer.writeData(text + from, length - from);
    serializer.writeByte(quote);
}

void splitNameList(const std::string& text, std::vector<std::string>& names) {
    names.clear();
    for (auto& piece : StringUtils::split(text, ',')) {
        if (!piece.empty()) {
            names.push_back(piece);
        }
    }
}

std::shared_ptr<Function> WriteCsvFunc::createFunction(const std::vector<LogicalType>&) {
    // Every named parameter the atom takes; a program that gives another is refused before it runs.
    std::unordered_map<std::string, PhysicalType> parameters = {
        {"sep", PhysicalType::STRING},          {"delim", PhysicalType::STRING},
        {"quote", PhysicalType::STRING},        {"escape", PhysicalType::STRING},
        {"columns", PhysicalType::STRING},      {"header", PhysicalType::UTINYINT},
        {"mode", PhysicalType::STRING},         {"partitions", PhysicalType::STRING},
        {"single_file", PhysicalType::UTINYINT}};
    auto function = std::make_shared<PredFunction>(
        getName(), std::vector<LogicalType>{LogicalType(LogicalTypeId::STRING)}, &writeCSVFunction, &writeCSVBind,
        &writeCSVInit, nullptr, &writeCSVFinalize, &writeCSVCombine, std::move(parameters));
    function->returnType = LogicalType(LogicalTypeId::UNKNOWN);
    return function;
}

void WriteCsvFunc::registerFunction(FunctionRegister& functions) {
    std::unique_ptr<FunctionGenerator> generator = std::make_unique<WriteCsvFunc>();
    functions.registerFunctionGen(generator);
}

} // namespace zelkor
