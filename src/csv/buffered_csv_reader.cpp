#include "csv/buffered_csv_reader.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/date.hpp"
#include "core/error_handler.hpp"
#include "core/string_util.hpp"
#include "core/type_dispatch.hpp"
#include "core/utf8proc_wrapper.hpp"
#include "kernels/cast/string_cast.hpp"

namespace zelkor {

namespace {

// First read of a refill; doubled while an unfinished value needs more room.
constexpr uint64_t INITIAL_READ_SIZE = 1 << 16;
constexpr uint64_t MAXIMUM_LINE_SIZE = 1048576;
// Values a detection or header parse holds at once: a wide sample gets fewer rows, so that its memory follows the
// bytes sampled, not the column count times the chunk capacity (24 MiB of strings at most).
constexpr uint64_t SAMPLE_CELLS = 1 << 20;
// Bytes of the buffer behind its data (and its terminating zero) that a search may read but never uses.
constexpr uint64_t SEARCH_PADDING = 16;

// Whether the `length` bytes at `data` start with UTF-8's byte order mark, which a file's text starts after.
bool startsWithByteOrderMark(const uint8_t* data, uint64_t length) {
    return length > 2 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF;
}

// The first position in [from, end) whose byte is a, b, c or d (repeat one for fewer), or `end`. The bytes are
// compared sixteen at a time where SSE2 is there; the buffer has SEARCH_PADDING bytes behind `end`.
uint64_t findStop(const uint8_t* data, uint64_t from, uint64_t end, uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
#if defined(__SSE2__)
    const __m128i va = _mm_set1_epi8(static_cast<char>(a));
    const __m128i vb = _mm_set1_epi8(static_cast<char>(b));
    const __m128i vc = _mm_set1_epi8(static_cast<char>(c));
    const __m128i vd = _mm_set1_epi8(static_cast<char>(d));
    for (uint64_t block = from; block < end; block += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + block));
        const __m128i hits = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, va), _mm_cmpeq_epi8(bytes, vb)),
                                          _mm_or_si128(_mm_cmpeq_epi8(bytes, vc), _mm_cmpeq_epi8(bytes, vd)));
        if (const auto mask = static_cast<uint32_t>(_mm_movemask_epi8(hits))) {
            return std::min(end, block + static_cast<uint64_t>(__builtin_ctz(mask)));
        }
    }
    return end;
#else
    while (from < end && data[from] != a && data[from] != b && data[from] != c && data[from] != d) {
        from++;
    }
    return from;
#endif
}

// Floats are read correctly rounded, so that the shortest text written for a value reads back to it; "nan",
// "inf" and "infinity" (any case, with a sign) are numbers too.
template <class T> bool parseFloat(const char* text, uint64_t length, T& result) {
    const char* begin = text;
    const char* end = text + length;
    while (begin < end && StringUtils::characterIsSpace(*begin)) {
        begin++;
    }
    while (end > begin && StringUtils::characterIsSpace(end[-1])) {
        end--;
    }
    if (begin < end && *begin == '+') {
        begin++;
        if (begin < end && *begin == '-') {
            return false;
        }
    }
    if (begin == end) {
        return false;
    }
    auto parsed = std::from_chars(begin, end, result, std::chars_format::general);
    return parsed.ec == std::errc() && parsed.ptr == end;
}

template <class T> bool parseValue(const char* text, uint64_t length, T& result) {
    if constexpr (std::is_floating_point_v<T>) {
        return parseFloat(text, length, result);
    } else {
        return StringCast::tryParse<T>(text, length, result);
    }
}

// A BOOLEAN column takes "1" and "0" too, as it reads a file written with the booleans as numbers.
bool parseBoolean(const char* text, uint64_t length, uint8_t& result) {
    bool value = false;
    if (!StringUtils::tryParseBoolean(text, length, true, value)) {
        return false;
    }
    result = value ? 1 : 0;
    return true;
}

// The numeric ids carry the number of their storage type, so a numeric column type dispatches as its storage.
static_assert(uint16_t(LogicalTypeId::TINYINT) == uint16_t(PhysicalType::TINYINT) &&
              uint16_t(LogicalTypeId::SMALLINT) == uint16_t(PhysicalType::SMALLINT) &&
              uint16_t(LogicalTypeId::INTEGER) == uint16_t(PhysicalType::INTEGER) &&
              uint16_t(LogicalTypeId::BIGINT) == uint16_t(PhysicalType::BIGINT) &&
              uint16_t(LogicalTypeId::UTINYINT) == uint16_t(PhysicalType::UTINYINT) &&
              uint16_t(LogicalTypeId::USMALLINT) == uint16_t(PhysicalType::USMALLINT) &&
              uint16_t(LogicalTypeId::UINTEGER) == uint16_t(PhysicalType::UINTEGER) &&
              uint16_t(LogicalTypeId::UBIGINT) == uint16_t(PhysicalType::UBIGINT) &&
              uint16_t(LogicalTypeId::FLOAT) == uint16_t(PhysicalType::FLOAT) &&
              uint16_t(LogicalTypeId::DOUBLE) == uint16_t(PhysicalType::DOUBLE));

// parseValueAs for the types that are not numbers, out of line: the parse of a number stays inlined.
[[gnu::noinline]] bool parseOtherValueAs(LogicalTypeId type, const char* text, uint64_t length, uint8_t* target,
                                         uint64_t row) {
    size_t position;
    switch (type) {
    case LogicalTypeId::BOOLEAN: return parseBoolean(text, length, target[row]);
    case LogicalTypeId::DATE:
        return Date::tryConvertDate(text, length, position, reinterpret_cast<int32_t*>(target)[row], true);
    case LogicalTypeId::TIMESTAMP:
        return Timestamp::tryConvertTimestamp(text, length, reinterpret_cast<int64_t*>(target)[row], false);
    default: ErrorHandler::errorNotImplemented("Unimplemented type for cast operation!");
    }
}

// parseValueAs for a number column, by its storage type.
bool parseNumberAs(PhysicalType type, const char* text, uint64_t length, uint8_t* target, uint64_t row) {
    bool parsed = false;
    if (!dispatchNumeric(type, [&](auto tag) {
            using T = typename decltype(tag)::type;
            parsed = parseValue<T>(text, length, reinterpret_cast<T*>(target)[row]);
        })) {
        ErrorHandler::errorNotImplemented("Unimplemented type for cast operation!");
    }
    return parsed;
}

bool isNumberColumn(LogicalTypeId type) {
    return type != LogicalTypeId::BOOLEAN && type != LogicalTypeId::DATE && type != LogicalTypeId::TIMESTAMP;
}

// Parses one text as a column type into row `row` of `target`; false for a text that does not convert (an
// empty one among them: see storeMissing). A STRING column is never parsed.
bool parseValueAs(LogicalTypeId type, const char* text, uint64_t length, uint8_t* target, uint64_t row) {
    return isNumberColumn(type) ? parseNumberAs(static_cast<PhysicalType>(type), text, length, target, row)
                                : parseOtherValueAs(type, text, length, target, row);
}

// parseValueAs for an integer column given by `columns=`, after the plain parse failed: a text with a point
// whose value is whole. Out of line, as it runs only then.
[[gnu::noinline]] bool parseWholeAs(LogicalTypeId type, const char* text, uint64_t length, uint8_t* target,
                                    uint64_t row) {
    bool parsed = false;
    if (isNumberColumn(type)) {
        dispatchNumeric(static_cast<PhysicalType>(type), [&](auto tag) {
            using T = typename decltype(tag)::type;
            if constexpr (std::is_integral_v<T>) {
                parsed = StringCast::tryParseWhole<T>(text, length, reinterpret_cast<T*>(target)[row]);
            }
        });
    }
    return parsed;
}

// Whether an empty field is a missing value of the type: every type but STRING has one (its largest value, a
// BOOLEAN's is 255), as the writer and other tools leave a missing value empty.
bool hasMissingValue(LogicalTypeId type) { return type != LogicalTypeId::STRING; }

// Stores the missing value of a type that has one. Out of line and only after a parse failed: the parse of a
// number stays inlined.
[[gnu::noinline]] void storeMissing(LogicalTypeId type, uint8_t* target, uint64_t row) {
    dispatchNumeric(logicalTypeToPhysicalType(type), [&](auto tag) {
        using T = typename decltype(tag)::type;
        reinterpret_cast<T*>(target)[row] = std::numeric_limits<T>::max();
    });
}

// The types detection chooses among, in the order it prefers them (a bit of CSVColumnGuess::fits each); a
// column that fits none is STRING. Texts of dates, timestamps and booleans stay texts, as the user wrote them:
// `columns=` reads them as those types.
constexpr LogicalTypeId CSV_CANDIDATES[] = {LogicalTypeId::BIGINT, LogicalTypeId::UBIGINT, LogicalTypeId::DOUBLE};
constexpr uint8_t FITS_BIGINT = 1;
constexpr uint8_t FITS_UBIGINT = 2;
constexpr uint8_t FITS_DOUBLE = 4;
constexpr uint8_t FITS_ANY = 7;
// Kinds of text, not candidates: as `columns=` TIMESTAMP (a date alone too) and BOOLEAN read them.
constexpr uint8_t TEXT_OF_TIMESTAMP = 8;
constexpr uint8_t TEXT_OF_BOOLEAN = 16;
constexpr uint8_t TEXT_KINDS = TEXT_OF_TIMESTAMP | TEXT_OF_BOOLEAN;

// The kinds of text, of those still alive, a text (not empty) is.
uint8_t textKinds(const char* text, uint64_t length, uint8_t alive) {
    uint8_t kinds = 0;
    int64_t timestamp;
    if ((alive & TEXT_OF_TIMESTAMP) && Timestamp::tryConvertTimestamp(text, length, timestamp, false)) {
        kinds |= TEXT_OF_TIMESTAMP;
    }
    uint8_t boolean;
    if ((alive & TEXT_OF_BOOLEAN) && parseBoolean(text, length, boolean)) {
        kinds |= TEXT_OF_BOOLEAN;
    }
    return kinds;
}

// Whether a text that the UTF-8 check refused is UTF-8 after all: NUL is a character like any other (the
// writer keeps it in a value), so only the pieces between NULs are checked.
bool validAroundNul(const char* text, uint64_t length) {
    uint64_t from = 0;
    while (true) {
        UnicodeInvalidReason reason;
        uint64_t at = 0;
        if (Utf8Proc::Analyze(text + from, length - from, &reason, &at) != Utf8Content::INVALID_UTF8) {
            return true;
        }
        if (reason != UnicodeInvalidReason::NUL_BYTE) {
            return false;
        }
        from += at + 1;
    }
}

// One pair of enclosing double quotes does not make a number a text.
void stripDoubleQuotes(const char*& text, uint64_t& length) {
    if (length >= 2 && text[0] == '"' && text[length - 1] == '"') {
        text++;
        length -= 2;
    }
}

// The number candidates a text (not empty) converts to, of those still alive.
uint8_t numberFits(const char* text, uint64_t length, uint8_t alive) {
    // The common text, an optional '-' and 1 to 18 digits, converts to BIGINT and DOUBLE without a parse, and
    // to UBIGINT unless its value is negative.
    const uint64_t start = text[0] == '-' ? 1 : 0;
    uint64_t at = start;
    while (at < length && StringUtils::characterIsDigit(text[at])) {
        at++;
    }
    if (at == length && length - start - 1 < 18) {
        const bool negative = start == 1 && std::any_of(text + 1, text + length, [](char c) { return c != '0'; });
        return FITS_BIGINT | FITS_DOUBLE | (negative ? 0 : FITS_UBIGINT);
    }
    uint8_t fit = 0;
    int64_t value;
    uint64_t unsignedValue;
    double real;
    if ((alive & (FITS_BIGINT | FITS_UBIGINT)) && parseValue<int64_t>(text, length, value)) {
        // The unsigned parse reads the same texts with a wider positive bound: it refuses a negative value and
        // nothing else the signed one takes.
        fit |= FITS_BIGINT | (value >= 0 ? FITS_UBIGINT : 0);
    } else if ((alive & FITS_UBIGINT) && parseValue<uint64_t>(text, length, unsignedValue)) {
        fit |= FITS_UBIGINT;
    }
    if ((alive & FITS_DOUBLE) && parseValue<double>(text, length, real)) {
        fit |= FITS_DOUBLE;
    }
    return fit;
}

} // namespace

void CSVColumnGuess::note(const char* text, uint64_t length) {
    if (fits == 0) {
        return;
    }
    valued = valued || length != 0;
    stripDoubleQuotes(text, length);
    // An empty field fits every candidate and kind: it is a missing value.
    if (length != 0) {
        fits &= (fits & FITS_ANY ? numberFits(text, length, fits) : 0) |
                (fits & TEXT_KINDS ? textKinds(text, length, fits) : 0);
    }
}

void CSVColumnGuess::note(const ZelkString* texts, uint64_t count) {
    for (uint64_t i = 0; i < count && fits != 0; i++) {
        note(texts[i].c_str(), texts[i].getLength());
    }
}

void CSVColumnGuess::note(const std::string* text, uint64_t line) {
    const char* value = text->data();
    uint64_t length = text->size();
    stripDoubleQuotes(value, length);
    if (length != 0 && numberFits(value, length, FITS_ANY) == 0) {
        text_value.assign(value, length);
        text_line = line;
    }
}

void CSVColumnGuess::note(const ZelkString* texts, uint64_t count, const uint64_t* offsets, const uint64_t* lines) {
    for (uint64_t i = 0; i < count && !(fits == 0 && number_noted && !text_value.empty()); i++) {
        const char* text = texts[i].c_str();
        uint64_t length = texts[i].getLength();
        const uint8_t numbersBefore = fits & FITS_ANY;
        note(text, length);
        stripDoubleQuotes(text, length);
        if (length == 0 || (number_noted && !text_value.empty())) {
            continue;
        }
        // While candidates are left, a value is a number when some stay (the others fit no more than DOUBLE).
        const uint8_t numbers = numbersBefore ? fits & FITS_ANY : numberFits(text, length, FITS_ANY);
        if (numbers != 0) {
            number_fits &= numbers;
            number_noted = true;
        } else if (text_value.empty()) {
            text_value.assign(text, length);
            text_offset = offsets ? offsets[i] : UINT64_MAX;
            text_line = lines ? lines[i] : UINT64_MAX;
        }
    }
}

LogicalTypeId CSVColumnGuess::numberType() const {
    for (uint64_t i = 0; i < std::size(CSV_CANDIDATES); i++) {
        if (number_fits & (1u << i)) {
            return CSV_CANDIDATES[i];
        }
    }
    return LogicalTypeId::DOUBLE;
}

bool CSVColumnGuess::sharesKind(const char* text, uint64_t length) const {
    if (!valued || (fits & TEXT_KINDS) == 0) {
        return false;
    }
    stripDoubleQuotes(text, length);
    return length != 0 && (textKinds(text, length, fits) & fits) != 0;
}

void CSVColumnGuess::keepTypesOnly() {
    fits &= FITS_ANY;
    // The values are noted again from the start of the table.
    number_noted = false;
    number_fits = FITS_ANY;
    text_value.clear();
    text_offset = UINT64_MAX;
    text_line = UINT64_MAX;
}

bool CSVColumnGuess::differsInKind(const char* text, uint64_t length) const {
    if (!valued || (fits & TEXT_KINDS) == 0) {
        return false;
    }
    stripDoubleQuotes(text, length);
    return length != 0 && (textKinds(text, length, fits) & fits) == 0;
}

LogicalTypeId CSVColumnGuess::type() const {
    if (!valued) {
        return LogicalTypeId::STRING;
    }
    for (uint64_t i = 0; i < std::size(CSV_CANDIDATES); i++) {
        if (fits & (1u << i)) {
            return CSV_CANDIDATES[i];
        }
    }
    return LogicalTypeId::STRING;
}

bool BufferedCSVReader::tryCastValue(const char* text, uint64_t length, LogicalTypeId type) {
    if (type == LogicalTypeId::STRING) {
        return true;
    }
    stripDoubleQuotes(text, length);
    uint64_t scratch;
    return parseValueAs(type, text, length, reinterpret_cast<uint8_t*>(&scratch), 0) ||
           (length == 0 && hasMissingValue(type));
}

bool BufferedCSVReader::fitsGivenType(const char* text, uint64_t length, LogicalTypeId type) {
    if (tryCastValue(text, length, type)) {
        return true;
    }
    stripDoubleQuotes(text, length);
    uint64_t scratch;
    return parseWholeAs(type, text, length, reinterpret_cast<uint8_t*>(&scratch), 0);
}

uint64_t BufferedCSVReader::lineAt(uint64_t offset) {
    constexpr uint64_t PIECE = 1 << 20;
    std::string piece;
    uint64_t lines = 0;
    bool carriageReturn = false;
    for (uint64_t at = 0; at < offset; at += piece.size()) {
        piece.resize(std::min(PIECE, offset - at));
        file_handle->read(piece.data(), piece.size(), at);
        for (const char c : piece) {
            lines += c == '\r' || (c == '\n' && !carriageReturn) ? 1 : 0;
            carriageReturn = c == '\r';
        }
    }
    return lines;
}

std::string BufferedCSVReader::maximumLineSizeMessage() {
    return "Maximum line size of " + std::to_string(MAXIMUM_LINE_SIZE) + " bytes exceeded!";
}

std::string BufferedCSVReader::inFile(const std::string& message) const {
    return message + " (file \"" + options.file_path + "\")";
}

// The first line of a table that is of the wrong width, in a file read with another file's dialect and header, says
// the file is unlike that one (another delimiter, another column): both are named, so that neither is taken for the
// other. A later row is the file's own fault.
std::string BufferedCSVReader::rowWidthInFile(const std::string& message, uint64_t rowLine) const {
    if (options.dialect_file.empty() || options.dialect_file == options.file_path || rowLine != table_start_line) {
        return inFile(message);
    }
    return message + " (file \"" + options.file_path + "\", read with the dialect and header found in \"" +
           options.dialect_file + "\")";
}

std::string BufferedCSVReader::formatLineNumber(uint64_t lineNumber, bool estimated) {
    return std::to_string(lineNumber + 1) + (estimated ? " (estimated)" : "");
}

BufferedCSVReader::BufferedCSVReader(FileSystem& fileSystem, Allocator& allocator, BufferedCSVReaderOptions options,
                                     std::vector<LogicalTypeId> requestedTypes,
                                     const std::vector<uint64_t>& columnIds)
    : options(std::move(options)), file_system(fileSystem), allocator(allocator) {
    openCSV();
    initialize(std::move(requestedTypes));
    if (!columnIds.empty()) {
        selectColumns(columnIds);
    }
}

void BufferedCSVReader::selectColumns(const std::vector<uint64_t>& columnIds) {
    selected_columns.assign(column_types.size(), false);
    for (uint64_t id : columnIds) {
        if (id >= column_types.size()) {
            ErrorHandler::errorGeneric("Column index " + std::to_string(id) + " is out of range for file " +
                                       options.file_path);
        }
        selected_columns[id] = true;
    }
    // The next read makes its chunk with storage for the selected columns only.
    conversion_failures.clear();
    parse_chunk.destroy();
}

BufferedCSVReader::~BufferedCSVReader() = default;

void BufferedCSVReader::openCSV() {
    FileCompressionType compression = FileCompressionType::COMPRESSION_NONE;
    if (options.compression == "auto" || options.compression == "infer") {
        compression = FileCompressionType::COMPRESSION_AUTO;
    } else if (options.compression == "gzip") {
        compression = FileCompressionType::COMPRESSION_GZIP;
    }
    file_handle = file_system.openFile(options.file_path, OPEN_READ, FileLockType::LOCK_NONE, compression);
    int64_t size = file_handle->openedSize();
    file_size = size < 0 ? 0 : static_cast<uint64_t>(size);
}

void BufferedCSVReader::prepareComplexParser() {
    delimiter_table = TextSearchShiftArray(options.delimiter);
    escape_table = TextSearchShiftArray(options.escape);
    quote_table = TextSearchShiftArray(options.quote);
}

void BufferedCSVReader::initialize(std::vector<LogicalTypeId> requestedTypes) {
    prepareComplexParser();
    if (options.auto_detect) {
        column_types = sniffCSV(requestedTypes);
        if (column_types.empty() && !holds_no_line) {
            ErrorHandler::errorParsing("Failed to detect column types from CSV: is the file a valid CSV file?");
        }
        jumpToBeginning(options.skip_rows, options.header);
    } else {
        column_types = std::move(requestedTypes);
        resetBuffer();
        skipRowsAndReadHeader(options.skip_rows, options.header);
    }
    // The chunk for rows is made by the first read: a reader that only tells the dialect and the types (or that
    // is told which columns to keep first) never holds a full chunk of every column.
    conversion_failures.clear();
    parse_chunk.destroy();
}

void BufferedCSVReader::initParseChunk(uint64_t columnCount) {
    initParseChunk(columnCount, STANDARD_VECTOR_SIZE);
}

void BufferedCSVReader::initSampleChunk(uint64_t columnCount) {
    initParseChunk(columnCount, std::clamp<uint64_t>(SAMPLE_CELLS / std::max<uint64_t>(columnCount, 1), 1,
                                                     STANDARD_VECTOR_SIZE));
}

void BufferedCSVReader::initParseChunk(uint64_t columnCount, uint64_t rows) {
    conversion_failures.clear();
    sample_row_offsets.clear();
    sample_row_lines.clear();
    chunk_quoted_lines = 0;
    parse_chunk.destroy();
    parse_chunk.capacity = rows;
    parse_chunk.columns.reserve(columnCount);
    const LogicalType text(LogicalTypeId::STRING);
    for (uint64_t c = 0; c < columnCount; c++) {
        // Columns that are not kept are never written.
        const bool kept = selected_columns.empty() || (c < selected_columns.size() && selected_columns[c]);
        parse_chunk.columns.emplace_back(text, kept, false, rows);
    }
}

void BufferedCSVReader::resetBuffer() {
    end_found_after = UINT64_MAX;
    buffer_length = 0;
    position = 0;
    start = 0;
    buffer_offset = file_handle->canSeek() ? file_handle->seekPosition() : 0;
}

void BufferedCSVReader::jumpToBeginning(uint64_t skipRows, bool skipHeader) {
    const bool seekable = file_handle->canSeek();
    if (seekable && buffer && buffer_offset == 0 && buffer_length > 0) {
        // The buffer holds the file's first bytes, and the file's position is just past them (every seek sets
        // buffer_offset, and only refills read from the position): parsed again from the buffer, not read again.
        // A sample of a small file is all of it, read once.
        position = startsWithByteOrderMark(buffer->get(), buffer_length) ? 3 : 0;
        start = position;
        byte_order_mark_checked = true;
    } else {
        if (seekable) {
            file_handle->seek(0);
        } else {
            file_handle->reset();
        }
        resetBuffer();
        byte_order_mark_checked = false;
    }
    line_number = 0;
    at_end_of_file = false;
    bytes_left = UINT64_MAX;
    stop_offset = UINT64_MAX;
    range_stopped = false;
    skipRowsAndReadHeader(skipRows, skipHeader);
}

void BufferedCSVReader::skipRowsAndReadHeader(uint64_t skipRows, bool skipHeader) {
    skipLines(skipRows);
    table_start_line = line_number;
    header_row.clear();
    if (skipHeader) {
        initSampleChunk(column_types.size());
        parseCSV(ParserMode::MODE_HEADER);
        holds_no_line = parse_chunk.count == 0;
        for (uint64_t c = 0; c < parse_chunk.columnCount() && parse_chunk.count > 0; c++) {
            header_row.push_back(reinterpret_cast<ZelkString*>(parse_chunk.columns[c].getData())[0].getString());
        }
    }
}

void BufferedCSVReader::skipLines(uint64_t count) {
    // Lines end at line feeds only, whatever the quoting: the lines before a table are not records.
    skipped_line_values = 0;
    uint64_t lineValues = 1;
    const auto delimiter = static_cast<char>(options.delimiterByte());
    while (count > 0) {
        if (position >= buffer_length) {
            start = position;
            if (!readBuffer()) {
                // Found at the end before the lines to skip: lines written since begin with them, not after.
                at_end_of_file = true;
                return;
            }
        }
        auto data = buffer->get();
        auto found = static_cast<uint8_t*>(std::memchr(data + position, '\n', buffer_length - position));
        uint64_t lineEnd = found ? static_cast<uint64_t>(found - data) : buffer_length;
        lineValues += static_cast<uint64_t>(std::count(data + position, data + lineEnd, delimiter));
        if (found) {
            position = lineEnd + 1;
            start = position;
            line_number++;
            count--;
            skipped_line_values = std::max(skipped_line_values, lineValues);
            lineValues = 1;
        } else {
            position = buffer_length;
        }
    }
}

void BufferedCSVReader::setRowRange(uint64_t startOffset, uint64_t stopOffset, uint64_t firstLine) {
    setRange(startOffset, 0, firstLine);
    stop_offset = stopOffset;
    range_end = startOffset;
}

void BufferedCSVReader::setRange(uint64_t startOffset, uint64_t endOffset, uint64_t firstLine) {
    file_handle->seek(startOffset);
    end_found_after = UINT64_MAX;
    stop_offset = UINT64_MAX;
    range_stopped = false;
    buffer_length = 0;
    position = 0;
    start = 0;
    buffer_offset = startOffset;
    at_end_of_file = false;
    // A byte order mark can only stand at the very start of the file.
    byte_order_mark_checked = startOffset != 0;
    bytes_left = endOffset == 0 ? UINT64_MAX : endOffset - startOffset + 1;
    line_number = firstLine;
    if (mode == ParserMode::MODE_PARSE && parse_chunk.count == 0 && parse_chunk.columnCount() == column_types.size()) {
        // The range before was parsed to its end: its texts were handed out with its rows, nothing is left.
        conversion_failures.clear();
        chunk_quoted_lines = 0;
    } else {
        initParseChunk(column_types.size());
    }
}

uint64_t BufferedCSVReader::dataStartOffset() {
    jumpToBeginning(options.skip_rows, options.header);
    return buffer_offset + position;
}

bool BufferedCSVReader::readBuffer() {
    if (bytes_left == 0) {
        return false;
    }
    uint64_t remaining = buffer_length - start;
    uint64_t readSize = INITIAL_READ_SIZE;
    while (readSize < remaining) {
        readSize *= 2;
    }
    if (remaining + readSize > MAXIMUM_LINE_SIZE) {
        fail(inFile(maximumLineSizeMessage()));
    }
    // A range smaller than a read (the pieces of a split file) needs no larger buffer than its bytes.
    uint64_t toRead = std::min(readSize, bytes_left);
    if (buffer && buffer_offset == 0) {
        if (end_found_after == buffer_length && mode != ParserMode::MODE_PARSE && mode != ParserMode::MODE_HEADER) {
            // Detection's trials read the bytes the first of them found up to the file's end, and no more.
            return false;
        }
        if (buffer_length + 1 + SEARCH_PADDING < buffer_capacity) {
            return readAfterFirstBytes(toRead);
        }
    }
    uint64_t needed = remaining + toRead + 1 + SEARCH_PADDING;
    if (!buffer || needed > buffer_capacity) {
        auto larger = std::make_unique<AllocatedData>(allocator, allocator.allocateData(needed), needed);
        if (!larger->get()) {
            throw std::bad_alloc();
        }
        if (remaining > 0) {
            std::memcpy(larger->get(), buffer->get() + start, remaining);
        }
        buffer = std::move(larger);
        buffer_capacity = needed;
    } else if (remaining > 0) {
        std::memmove(buffer->get(), buffer->get() + start, remaining);
    }
    // The unfinished value moves to the front; offsets from `start` (the escape positions) stay valid.
    buffer_offset += start;
    position = remaining;
    start = 0;
    buffer_length = remaining;

    int64_t got = file_handle->read(buffer->get() + remaining, toRead);
    uint64_t added = got > 0 ? static_cast<uint64_t>(got) : 0;
    if (bytes_left != UINT64_MAX) {
        bytes_left -= added;
    }
    buffer_length = remaining + added;
    buffer->get()[buffer_length] = 0;
    if (!byte_order_mark_checked && added > 0) {
        byte_order_mark_checked = true;
        if (startsWithByteOrderMark(buffer->get() + remaining, added)) {
            position += 3;
            start = position;
            // A refill that adds only the mark adds nothing to parse.
            return position < buffer_length;
        }
    }
    return added > 0;
}

bool BufferedCSVReader::readAfterFirstBytes(uint64_t toRead) {
    // The buffer holds the file's first bytes (a small file: all of it) and has room after them: the refill lands
    // there, so that a jump back to the start parses them again instead of reading them again.
    const uint64_t room = buffer_capacity - buffer_length - 1 - SEARCH_PADDING;
    const uint64_t before = buffer_length;
    int64_t got = file_handle->read(buffer->get() + before, std::min(room, toRead));
    uint64_t added = got > 0 ? static_cast<uint64_t>(got) : 0;
    if (bytes_left != UINT64_MAX) {
        bytes_left -= added;
    }
    buffer_length = before + added;
    buffer->get()[buffer_length] = 0;
    position = before;
    if (added == 0) {
        end_found_after = buffer_length;
        return false;
    }
    if (!byte_order_mark_checked) {
        byte_order_mark_checked = true;
        if (startsWithByteOrderMark(buffer->get() + before, added)) {
            position += 3;
            start = position;
            return position < buffer_length;
        }
    }
    return true;
}

void BufferedCSVReader::parseCSV(DataChunk& insert) {
    std::string error;
    if (!tryParseCSV(ParserMode::MODE_PARSE, insert, error)) {
        fail(error);
    }
}

void BufferedCSVReader::parseCSV(ParserMode parseMode) {
    DataChunk scratch;
    std::string error;
    if (!tryParseCSV(parseMode, scratch, error)) {
        fail(error);
    }
}

void BufferedCSVReader::fail(const std::string& message) const {
    if (sniffing || speculative) {
        throw ParsingException(message);
    }
    ErrorHandler::errorParsing(message);
}

bool BufferedCSVReader::tryParseCSV(ParserMode parseMode, DataChunk& insert, std::string& error) {
    mode = parseMode;
    if (mode == ParserMode::MODE_PARSE &&
        (parse_chunk.columnCount() != column_types.size() || parse_chunk.capacity != STANDARD_VECTOR_SIZE)) {
        initParseChunk(column_types.size());
    }
    if (options.quote.size() <= 1 && options.escape.size() <= 1 && options.delimiter.size() == 1) {
        return tryParseSimpleCSV(insert, error);
    }
    tryParseComplexCSV(insert, error);
}

void BufferedCSVReader::tryParseComplexCSV(DataChunk&, std::string&) {
    ErrorHandler::errorNotImplemented(
        "Complex CSV reader not implemented! Please use CSV with one byte delimiter and escape.");
}

bool BufferedCSVReader::tryParseSimpleCSV(DataChunk& insert, std::string& error) {
    const uint8_t delimiter = options.delimiterByte();
    const uint8_t quote = options.quoteByte();
    const uint8_t escape = options.escapeByte();
    // Without a quote no value is quoted; without an escape (or with the quote as escape) a doubled quote
    // stands for one.
    const bool hasQuote = !options.quote.empty();
    const bool hasEscape = options.escapesQuotes();
    const bool doubledQuote = !hasEscape;
    // Inside quotes, line breaks matter only to be noted; without an escape its slot repeats the quote.
    const uint8_t quotedEscape = hasEscape ? escape : quote;

    uint64_t column = 0;
    uint64_t offset = 0;
    bool finished = false;
    bool carriageReturn = false;
    bool more = true;
    escape_positions.clear();
    parse_target = mode == ParserMode::MODE_PARSE ? &insert : nullptr;
    uint8_t* data = buffer ? buffer->get() : nullptr;
    // A refill may move the bytes even when it adds none.
    auto refill = [&]() {
        bool added = readBuffer();
        data = buffer ? buffer->get() : nullptr;
        return added;
    };
    auto fileName = [&]() { return options.file_path; };
    auto lineText = [&]() { return formatLineNumber(line_number, false); };
    // The file offset of the last carriage return inside quotes: a line feed right after it ends no line.
    uint64_t quotedCarriageReturn = UINT64_MAX;

    // Past the end of the file once a refill has found it: not asked again, also where this parse starts there.
    // So a file found empty where its header was looked for stays empty for this reader until it jumps back to the
    // start: lines another program writes meanwhile begin with that header, which must not be read as a row.
    if (range_stopped) {
        return true;
    }
    if (position >= buffer_length && (at_end_of_file || !refill())) {
        at_end_of_file = true;
        return true;
    }
value_start:
    if (column == 0) {
        row_start_offset = buffer_offset + position;
        row_start_line = line_number;
    }
    if (hasQuote && data[position] == quote) {
        quote_line = line_number;
        start = ++position;
        goto quoted;
    }
    if (mode == ParserMode::MODE_SNIFF_DIALECT && data[position] == '"') {
        unquoted_double_quote = true;
    }
    start = position;

    for (;;) {
        position = findStop(data, position, buffer_length, delimiter, '\n', '\r', '\r');
        if (position < buffer_length) {
            break;
        }
        if (!refill()) {
            offset = 0;
            goto final_state;
        }
    }
    offset = 0;
    if (data[position] == delimiter) {
        goto end_value;
    }
    goto end_row;
quoted:
    for (;;) {
        position = findStop(data, position, buffer_length, quote, '\n', '\r', quotedEscape);
        if (position < buffer_length) {
            uint8_t c = data[position];
            if (c == quote || (hasEscape && c == escape)) {
                break;
            }
            quoted_newline_seen = true;
            // Lines are counted as a text reader splits them (LF, CR LF or CR), so that messages name the line
            // of the file, not the record.
            if (c == '\r') {
                quotedCarriageReturn = buffer_offset + position;
                line_number++;
                chunk_quoted_lines++;
            } else if (buffer_offset + position != quotedCarriageReturn + 1) {
                line_number++;
                chunk_quoted_lines++;
            }
            position++;
            continue;
        }
        if (!refill()) {
            // Named by the line the quote opens on: the end of the file says nothing of where it went wrong.
            error = "Error in file " + fileName() + " on line " + formatLineNumber(quote_line, false) +
                    " : unterminated quotes. ";
            goto malformed;
        }
    }
    if (data[position] == quote) {
        position++;
        if (position >= buffer_length && !refill()) {
            offset = 1;
            quoted_value_read = true;
            goto final_state;
        }
        goto after_quote;
    }
    // The escape byte: the next byte is taken as it is.
    escape_positions.push_back(position - start);
    position++;
    if (position >= buffer_length && !refill()) {
        error = "Error in file " + fileName() + " on line " + lineText() +
                ": neither QUOTE nor ESCAPE is proceeded by ESCAPE.";
        goto malformed;
    }
    if (data[position] != quote && data[position] != escape) {
        error = "Error in file " + fileName() + " on line " + lineText() +
                " neither QUOTE nor ESCAPE is proceeded by ESCAPE.";
        goto malformed;
    }
    position++;
    goto quoted;
after_quote:
    if (data[position] == quote && doubledQuote) {
        escape_positions.push_back(position - start);
        position++;
        goto quoted;
    }
    offset = 1;
    if (data[position] == delimiter) {
        quoted_value_read = true;
        goto end_value;
    }
    if (StringUtils::characterIsNewline(static_cast<char>(data[position]))) {
        quoted_value_read = true;
        goto end_row;
    }
    error = "Error in file " + fileName() + " on line " + lineText() +
            " quote should be followed by end of value, end of row or another quote.";
    if (quote_line != line_number) {
        // The closing quote is on another line than the opening one, which is most often the one at fault.
        error += " The quoted value opens on line " + formatLineNumber(quote_line, false) + ".";
    }
    goto malformed;
end_value:
    addValue(data + start, position - start - offset, column, offset != 0);
    offset = 0;
    start = ++position;
    if (position >= buffer_length && !refill()) {
        goto final_state;
    }
    goto value_start;
end_row:
    carriageReturn = data[position] == '\r';
    addValue(data + start, position - start - offset, column, offset != 0);
    finished = addRow(insert, column);
    offset = 0;
    start = ++position;
    more = position < buffer_length || refill();
    if (more && carriageReturn && data[position] == '\n') {
        start = ++position;
        more = position < buffer_length || refill();
    }
    // buffer_offset + position is the offset just past the line break, wherever a refill moved the bytes.
    if (buffer_offset + position > stop_offset) {
        range_stopped = true;
        range_end = buffer_offset + position;
        if (mode == ParserMode::MODE_PARSE) {
            flush(insert);
        }
        return true;
    }
    if (!more) {
        if (finished) {
            range_end = buffer_offset + position;
            return true;
        }
        goto final_state;
    }
    if (finished) {
        return true;
    }
    goto value_start;
malformed:
    if (mode != ParserMode::MODE_SNIFF_DIALECT) {
        return false;
    }
    // A dialect trial notes the row as malformed and goes on at the next line, so that the dialect is judged by
    // the rows it reads; the read then reports the row.
    error.clear();
    escape_positions.clear();
    for (;;) {
        position = findStop(data, position, buffer_length, '\n', '\r', '\r', '\r');
        if (position < buffer_length) {
            break;
        }
        if (!refill()) {
            break;
        }
    }
    empty_row = false;
    column = MALFORMED_ROW;
    finished = addRow(insert, column);
    more = position < buffer_length;
    if (more) {
        carriageReturn = data[position] == '\r';
        start = ++position;
        more = position < buffer_length || refill();
        if (more && carriageReturn && data[position] == '\n') {
            start = ++position;
            more = position < buffer_length || refill();
        }
    }
    if (!more && !finished) {
        at_end_of_file = true;
    }
    if (!more || finished) {
        return true;
    }
    goto value_start;
final_state:
    if (column > 0 || position > start) {
        addValue(data + start, position - start - offset, column, offset != 0);
        // The bytes ran out before a line break: at the end of the file, not of a byte range.
        unbroken_last_line = bytes_left != 0;
        addRow(insert, column);
        unbroken_last_line = false;
    }
    range_end = buffer_offset + position;
    if (mode == ParserMode::MODE_PARSE) {
        flush(insert);
    }
    at_end_of_file = true;
    return true;
}

void BufferedCSVReader::addValue(const uint8_t* text, uint64_t length, uint64_t& column, bool quoted) {
    // A quoted empty value is a value: only a line with nothing on it is empty.
    empty_row = length == 0 && column == 0 && !quoted;
    if (!column_types.empty() && length == 0 && column == column_types.size()) {
        // A delimiter at the end of a row.
        escape_positions.clear();
        return;
    }
    if (mode != ParserMode::MODE_PARSE && buffer_offset + position - row_start_offset > MAXIMUM_LINE_SIZE) {
        // Detection learns the columns from the rows: a row of many short values must not make that many.
        fail(inFile(maximumLineSizeMessage()));
    }
    if (mode == ParserMode::MODE_SNIFF_DIALECT) {
        escape_positions.clear();
        column++;
        return;
    }
    if (column_types.empty() && column == 0 && length == 0) {
        // A file of blank lines alone read with no columns: its lines hold no value.
        return;
    }
    if (column >= column_types.size()) {
        fail(rowWidthInFile("Error on line " + formatLineNumber(row_start_line, false) + " : expected " +
                                std::to_string(column_types.size()) + " values per row, but got more.",
                            row_start_line));
    }
    if (!selected_columns.empty() && !selected_columns[column]) {
        escape_positions.clear();
        column++;
        return;
    }
    auto chars = reinterpret_cast<const char*>(text);
    std::string unescaped;
    if (!escape_positions.empty()) {
        // Each recorded byte (the escape, or the first of two quotes) is left out.
        unescaped.reserve(length);
        uint64_t from = 0;
        for (uint64_t skip : escape_positions) {
            unescaped.append(chars + from, skip - from);
            from = skip + 1;
        }
        unescaped.append(chars + from, length - from);
        chars = unescaped.data();
        length = unescaped.size();
        escape_positions.clear();
    }
    const LogicalTypeId type = column_types[column];
    if (parse_target && type != LogicalTypeId::STRING) {
        // Numbers go straight into the caller's column; a failure is reported when the chunk is flushed, as
        // if the column were converted then.
        uint8_t* target = parse_target->columns[column].getData();
        const bool parsed = isNumberColumn(type)
                                ? parseNumberAs(static_cast<PhysicalType>(type), chars, length, target, parse_chunk.count)
                                : parseOtherValueAs(type, chars, length, target, parse_chunk.count);
        if (!parsed) {
            if (length == 0 && hasMissingValue(type)) {
                storeMissing(type, target, parse_chunk.count);
            } else if (!options.given_types || !parseWholeAs(type, chars, length, target, parse_chunk.count)) {
                if (speculative) {
                    fail("Error: Error during conversion!; in column " + columnLabel(column));
                }
                conversion_failures.push_back({column, parse_chunk.count, std::string(chars, length)});
            }
        }
    } else {
        Vector& target = parse_chunk.columns[column];
        reinterpret_cast<ZelkString*>(target.getData())[parse_chunk.count] =
            StringVector::addString(target, chars, length);
    }
    column++;
}

bool BufferedCSVReader::addRow(DataChunk& insert, uint64_t& column) {
    // A row is named by the line it starts on; a quoted line break inside it has counted a line already.
    const uint64_t rowLine = row_start_line;
    line_number++;
    const uint64_t expected = column_types.size();
    if (empty_row) {
        // An empty line is no row, in a file of one column too: the engine's writer quotes an empty value there,
        // and the rows of a failed or killed append that could not be cut out are left as line feeds.
        empty_row = false;
        column = 0;
        if (!conversion_failures.empty() && conversion_failures.back().row == parse_chunk.count) {
            conversion_failures.pop_back();
        }
        return false;
    }
    if (mode == ParserMode::MODE_SNIFF_DIALECT) {
        row_column_counts.push_back(column);
        row_start_offsets.push_back(row_start_offset);
        column = 0;
        return row_column_counts.size() >= options.sample_chunk_size;
    }
    if (column < expected) {
        std::string message = rowWidthInFile("Error on line " + formatLineNumber(rowLine, false) + " : expected " +
                                                 std::to_string(column_types.size()) + " values per row, but got " +
                                                 std::to_string(column) + ".",
                                             rowLine);
        if (unbroken_last_line) {
            // A logger's line is short while it is being written, and gets its line break last.
            message += " It is the last line of the file and ends without a line break: another program may still "
                       "be writing it.";
        }
        fail(message);
    }
    column = 0;
    parse_chunk.count++;
    switch (mode) {
    case ParserMode::MODE_PARSE:
        if (parse_chunk.count == STANDARD_VECTOR_SIZE) {
            flush(insert);
            return true;
        }
        return false;
    case ParserMode::MODE_HEADER:
        return true;
    case ParserMode::MODE_SNIFF_TYPES:
        sample_row_offsets.push_back(row_start_offset);
        sample_row_lines.push_back(rowLine);
        return parse_chunk.count >= std::min(options.sample_chunk_size, parse_chunk.capacity);
    default:
        return false;
    }
}

std::string BufferedCSVReader::columnLabel(uint64_t column) const {
    return column < column_names.size() ? "\"" + column_names[column] + "\"" : std::to_string(column);
}

void BufferedCSVReader::conversionError(uint64_t column, const std::string& reason, uint64_t rows,
                                        const std::string& cause) {
    fail(inFile("Error: " + reason + "; in column " + columnLabel(column) + " between line " +
                std::to_string(line_number - rows - chunk_quoted_lines + 1) + " and " + std::to_string(line_number) +
                ": " + cause));
}

std::string BufferedCSVReader::conversionCause(const std::string& text, LogicalTypeId type) const {
    // A long text is cut: the message names the value, it does not repeat the file.
    constexpr uint64_t SHOWN_BYTES = 64;
    std::string shown = text.size() > SHOWN_BYTES ? text.substr(0, SHOWN_BYTES) + "..." : text;
    std::string typeName = logicalTypeToString(type);
    switch (type) {
    case LogicalTypeId::BOOLEAN: return "\"" + shown + "\" is not true, false, 1 or 0, as BOOLEAN needs";
    case LogicalTypeId::DATE: return "\"" + shown + "\" is not a date (YYYY-MM-DD), as DATE needs";
    case LogicalTypeId::TIMESTAMP:
        return "\"" + shown + "\" is not a timestamp (YYYY-MM-DD HH:MM:SS[.ffffff]), as TIMESTAMP needs";
    default: break;
    }
    std::string trimmed = StringUtils::trim(text);
    if (!trimmed.empty() && trimmed[0] == '+') {
        trimmed.erase(0, 1);
    }
    double number = 0;
    auto parsed = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), number, std::chars_format::general);
    const bool syntax = !trimmed.empty() && parsed.ptr == trimmed.data() + trimmed.size() &&
                        (parsed.ec == std::errc() || parsed.ec == std::errc::result_out_of_range);
    if (!syntax) {
        return "\"" + shown + "\" is not a number, as " + typeName + " needs";
    }
    const bool integer = type != LogicalTypeId::FLOAT && type != LogicalTypeId::DOUBLE;
    if (integer && (!std::isfinite(number) || !StringCast::isWholeNumberText(trimmed.data(), trimmed.size()))) {
        return "\"" + shown + "\" is not a whole number, as " + typeName + " needs";
    }
    uint64_t scratch;
    if (integer && parseWholeAs(type, trimmed.data(), trimmed.size(), reinterpret_cast<uint8_t*>(&scratch), 0)) {
        // Only a detected type refuses a whole value in its range.
        return "\"" + shown + "\" has a decimal point, which " + typeName + " takes only with columns=";
    }
    return "\"" + shown + "\" is outside the range of " + typeName;
}

void BufferedCSVReader::flush(DataChunk& insert) {
    uint64_t rows = parse_chunk.count;
    if (rows == 0) {
        return;
    }
    insert.count = rows;
    // A file's first line that no header parameter named a header, whose values are all names (texts that start
    // with a letter or '_'), some of them refused by the given types, is most likely its header: the refusal says
    // how to read it as one.
    bool firstLineOfNames = !options.has_header && line_number - rows - chunk_quoted_lines == options.skip_rows;
    auto isName = [](const char* text, uint64_t length) {
        return length > 0 && (std::isalpha(static_cast<unsigned char>(text[0])) || text[0] == '_');
    };
    for (uint64_t i = 0; i < column_types.size() && firstLineOfNames; i++) {
        if (!selected_columns.empty() && !selected_columns[i]) {
            continue;
        }
        if (column_types[i] == LogicalTypeId::STRING) {
            const auto* first = reinterpret_cast<const ZelkString*>(parse_chunk.columns[i].getData());
            firstLineOfNames = isName(first[0].c_str(), first[0].getLength());
            continue;
        }
        firstLineOfNames = std::any_of(conversion_failures.begin(), conversion_failures.end(), [&](const auto& failure) {
            return failure.column == i && failure.row == 0 && isName(failure.text.data(), failure.text.size());
        });
    }
    for (uint64_t i = 0; i < column_types.size(); i++) {
        if (!selected_columns.empty() && !selected_columns[i]) {
            continue;
        }
        Vector& texts = parse_chunk.columns[i];
        auto values = reinterpret_cast<const ZelkString*>(texts.getData());
        if (column_types[i] == LogicalTypeId::STRING) {
            for (uint64_t row = 0; row < rows; row++) {
                if (Utf8Proc::Analyze(values[row].c_str(), values[row].getLength()) == Utf8Content::INVALID_UTF8 &&
                    !validAroundNul(values[row].c_str(), values[row].getLength())) {
                    fail("Error in file " + options.file_path + " between line " +
                         std::to_string(line_number - rows - chunk_quoted_lines) + " and " +
                         std::to_string(line_number) + " in column " + columnLabel(i) + ": file is not valid UTF8.");
                }
            }
            insert.columns[i].reference(texts);
            // The caller now shares the old storage.
            texts = Vector(LogicalType(LogicalTypeId::STRING), STANDARD_VECTOR_SIZE);
        } else {
            for (const ConversionFailure& failure : conversion_failures) {
                if (failure.column == i) {
                    const bool header = failure.row == 0 && firstLineOfNames;
                    conversionError(i, "Error during conversion!", rows,
                                    conversionCause(failure.text, column_types[i]) +
                                        (header ? " (if the first line is the file's header, header=1 reads it "
                                                  "as the names)"
                                                : ""));
                }
            }
        }
    }
    conversion_failures.clear();
    parse_chunk.count = 0;
    chunk_quoted_lines = 0;
}

} // namespace zelkor
