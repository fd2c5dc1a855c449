#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/data_chunk.hpp"
#include "core/types.hpp"
#include "csv/buffered_csv_reader_options.hpp"
#include "csv/text_search_shift_array.hpp"
#include "storage/memory/allocator.hpp"
#include "storage/files/file_system.hpp"

namespace zelkor {

// What a completed row does in a parse call.
enum class ParserMode : uint8_t {
    // Rows collect in the parse chunk; a full chunk is converted into the caller's and the call returns.
    MODE_PARSE = 0,
    // Only each row's number of values is kept; the call returns after sample_chunk_size rows.
    MODE_SNIFF_DIALECT = 1,
    // Rows collect in the parse chunk; the call returns after sample_chunk_size rows.
    MODE_SNIFF_TYPES = 2,
    // The one row is kept and the call returns.
    MODE_HEADER = 3
};

// What detection has learned of one column: the candidate types (CSV_CANDIDATES, one bit each) that every
// value sampled so far converts to, and whether any of them was not empty. Each value narrows the set on its
// own, so the outcome is the same whatever order the samples and files are taken in.
struct CSVColumnGuess {
    // Bits of the number candidates the values still fit and, above them, of the texts every value still is
    // (timestamps or dates, booleans): those make no type, they only tell a header from the rows.
    uint8_t fits = 0xFF;
    bool valued = false;
    // Whether a value that fits a number was noted, and the number candidates all such values fit.
    bool number_noted = false;
    uint8_t number_fits = 0x07;
    // The first value noted that fits no number, and where its row starts: the file offset, and the line (from
    // 0; UINT64_MAX until known). With a number noted too, it is what made a column of numbers text.
    std::string text_value;
    uint64_t text_offset = UINT64_MAX;
    uint64_t text_line = UINT64_MAX;

    // Narrows by one text as the file holds it, or by `count` of them.
    void note(const char* text, uint64_t length);
    void note(const ZelkString* texts, uint64_t count);
    // As note, for the texts of rows that start at `offsets` and on `lines` (null when not known): also notes
    // whether each is a number, and where the first that is none stands.
    void note(const ZelkString* texts, uint64_t count, const uint64_t* offsets, const uint64_t* lines);
    // Notes a text, not narrowing, as a value that may be what made the column text, on `line` (from 0).
    void note(const std::string* text, uint64_t line);
    // Narrows by another guess of the same column (another sample or file); a value that fits no number is kept
    // from this one first.
    void meet(const CSVColumnGuess& other) {
        fits &= other.fits;
        valued = valued || other.valued;
        number_fits &= other.number_fits;
        number_noted = number_noted || other.number_noted;
        if (text_value.empty() && !other.text_value.empty()) {
            text_value = other.text_value;
            text_offset = other.text_offset;
            text_line = other.text_line;
        }
    }
    // The number type the values that fit a number all fit (DOUBLE when none is left).
    LogicalTypeId numberType() const;
    // The first candidate that every value fits; STRING when none does or every value was empty.
    LogicalTypeId type() const;
    // Whether a text, as a first row, differs from every value of a column that type() leaves STRING: each of
    // them a timestamp or date (or each a boolean), and the text not.
    bool differsInKind(const char* text, uint64_t length) const;
    // Whether a text (not empty) is of the kind every value of such a column is: a timestamp over dates.
    bool sharesKind(const char* text, uint64_t length) const;
    // Stops noting the kinds of text: once the header is known, only the types are narrowed further.
    void keepTypesOnly();
    // Whether every value noted was a text that is no number, timestamp, date or boolean, and not empty: what
    // names are.
    bool plainText() const { return valued && fits == 0; }
};

// Reads one delimited text file (or one byte range of it) into chunks of up to 1024 rows of the column types.
// Values are split by a state machine that skips ordinary bytes through lookup tables, collect as text in a
// chunk of STRING columns and are converted a column at a time: STRING columns are checked as UTF-8 and
// handed out by reference, the others parsed into their types. With auto_detect the reader first works out
// the dialect, the lines before the table, the header, the names and the types from samples of the file.
// Only a one-byte delimiter and quote and escape of at most one byte are parsed. Used by one thread at a time.
class BufferedCSVReader {
public:
    // An empty `columnIds` converts every column; otherwise only the listed ones are stored and converted.
    BufferedCSVReader(FileSystem& fileSystem, Allocator& allocator, BufferedCSVReaderOptions options,
                      std::vector<LogicalTypeId> requestedTypes = {}, const std::vector<uint64_t>& columnIds = {});
    BufferedCSVReader(const BufferedCSVReader&) = delete;
    BufferedCSVReader& operator=(const BufferedCSVReader&) = delete;
    ~BufferedCSVReader();

    // Fills `insert` (one column per column type) with the next rows; no rows means the input is exhausted.
    void parseCSV(DataChunk& insert);
    // Makes the reader cover the bytes from `startOffset` through `endOffset` (0: to the end) as plain rows:
    // no lines skipped, no header. `firstLine` is the number of lines before the range, for messages.
    void setRange(uint64_t startOffset, uint64_t endOffset, uint64_t firstLine);
    // Makes the reader cover, as plain rows, the rows from `startOffset` (where a row starts) through the first
    // one whose line break lies at or after `stopOffset` (UINT64_MAX: through the end of the file). Once they are
    // read, rangeEnd() is the offset just past them.
    void setRowRange(uint64_t startOffset, uint64_t stopOffset, uint64_t firstLine);
    uint64_t rangeEnd() const { return range_end; }

    // Stores and converts only the listed columns from now on (none for an empty list).
    void selectColumns(const std::vector<uint64_t>& columnIds);
    // The offset just behind the lines to skip and the header, where the table's rows begin.
    uint64_t dataStartOffset();

    BufferedCSVReaderOptions options;
    // STRING, the numbers, BOOLEAN, DATE or TIMESTAMP.
    std::vector<LogicalTypeId> column_types;
    std::vector<std::string> column_names;
    std::unique_ptr<FileHandle> file_handle;
    uint64_t file_size = 0;
    // The count of values a dialect trial notes for a row it could not parse (a quote or escape out of place).
    static constexpr uint64_t MALFORMED_ROW = UINT64_MAX;
    // Lines of the file counted so far: rows, skipped lines and the line breaks inside quoted values.
    uint64_t line_number = 0;
    // The header row's texts, when a header was read.
    std::vector<std::string> header_row;
    // The first row's texts as detection read them, a header or not.
    std::vector<std::string> first_row;
    // The file holds no line (it is empty): no header, no rows and, with detection, no columns. Known after
    // detection, or after the header was read.
    bool holds_no_line = false;
    // Detection took the file's one line for a header only because it is a line alone of names: a file of rows
    // read with it decides the header better.
    bool header_over_no_rows = false;
    // Detection found no row below the header, or the file holds no line.
    bool holds_no_row = false;
    // The most values (delimiters + 1, quoting ignored) in a line skipped before the table.
    uint64_t skipped_line_values = 0;
    // The line the table starts on, past the lines skipped: its header, or its first row.
    uint64_t table_start_line = 0;
    // Set while the range may not start at a row: errors are raised quietly (not logged) and a value that does
    // not convert fails at once.
    bool speculative = false;

    // Detection of the types alone, for a reader made without detection with the dialect, lines to skip, header
    // and column count that detection of another file of the same read found: narrows sniffed_guesses over this
    // file's samples.
    void sampleTypes();
    // What detection (by sniffing, or by sampleTypes) learned of each column over this file's samples.
    const std::vector<CSVColumnGuess>& sampledGuesses() const { return sniffed_guesses; }
    // The types that the values of every file's samples fit, given each file's sampledGuesses: per column the
    // widest any file needs, STRING for a column whose sampled fields were all empty in every file.
    static std::vector<LogicalTypeId> agreedTypes(const std::vector<std::vector<CSVColumnGuess>>& files);

    // Text of the line number of the row after `line_number` rows (counted from 1).
    static std::string formatLineNumber(uint64_t lineNumber, bool estimated);
    // Whether a text converts to a column type as detection decides it: a text with a point is no integer.
    static bool tryCastValue(const char* text, uint64_t length, LogicalTypeId type);
    // Whether a text converts to a column type given by `columns=`, as a read with those types converts it: an
    // empty field as a missing value, an integer also from a text with a point whose value is whole.
    static bool fitsGivenType(const char* text, uint64_t length, LogicalTypeId type);
    // The line (from 0) that a row starting at `offset` of the reader's file stands on: the line breaks before it
    // (LF, CR LF or CR), counted as the file is read.
    uint64_t lineAt(uint64_t offset);
    // "Maximum line size of 1048576 bytes exceeded!": a value longer than the limit, or a row during detection.
    static std::string maximumLineSizeMessage();

private:
    void openCSV();
    void initialize(std::vector<LogicalTypeId> requestedTypes);
    // A chunk for rows (1024 of them), or for a detection or header sample: as many rows as a budget of values
    // allows, at least one. Only the selected columns get storage.
    void initParseChunk(uint64_t columnCount);
    void initSampleChunk(uint64_t columnCount);
    void initParseChunk(uint64_t columnCount, uint64_t rows);
    void resetBuffer();
    void jumpToBeginning(uint64_t skipRows, bool skipHeader);
    void skipRowsAndReadHeader(uint64_t skipRows, bool skipHeader);
    void skipLines(uint64_t count);
    bool readBuffer();

    void parseCSV(ParserMode parseMode);
    bool tryParseCSV(ParserMode parseMode, DataChunk& insert, std::string& error);
    bool tryParseSimpleCSV(DataChunk& insert, std::string& error);
    // Multi-byte delimiters, quotes and escapes are not parsed: always raises.
    [[noreturn]] void tryParseComplexCSV(DataChunk& insert, std::string& error);
    // Rebuilds the search tables of the delimiter, escape and quote; refuses a string of 256 bytes or more.
    void prepareComplexParser();
    // `quoted`: the value was enclosed in quotes (and is a value even when empty).
    void addValue(const uint8_t* text, uint64_t length, uint64_t& column, bool quoted);
    bool addRow(DataChunk& insert, uint64_t& column);
    void flush(DataChunk& insert);
    [[noreturn]] void conversionError(uint64_t column, const std::string& reason, uint64_t rows,
                                      const std::string& cause);
    // Why a text does not convert to a column type, naming the text: not a number, not a whole number, outside
    // the type's range, written with a point where detection chose an integer type, or not a boolean, date or
    // timestamp.
    std::string conversionCause(const std::string& text, LogicalTypeId type) const;
    // Raises a parsing error; during detection or a speculative read quietly (not logged), since most are
    // expected and dropped.
    [[noreturn]] void fail(const std::string& message) const;
    std::string columnLabel(uint64_t column) const;
    // A row error followed by the file it was found in, for reads of many files.
    std::string inFile(const std::string& message) const;
    std::string rowWidthInFile(const std::string& message, uint64_t rowLine) const;

    // Narrows each column's guess by every value of the sample in parse_chunk; `firstRowApart`: the first row is
    // the table's first and no header, noted apart from where the others are (narrowTypes).
    void noteSample(std::vector<CSVColumnGuess>& guesses, bool firstRowApart = false) const;
    // Detection (csv_sniffer.cpp).
    std::vector<LogicalTypeId> sniffCSV(const std::vector<LogicalTypeId>& requestedTypes);
    // True when no dialect is left because rows ran into the line-size limit.
    bool detectDialect(const BufferedCSVReaderOptions& initialOptions, uint64_t requestedColumns,
                       std::vector<BufferedCSVReaderOptions>& candidates);
    // True when the best guesses come from the rows after the first, false when the first row is the only one.
    bool detectCandidateTypes(const std::vector<BufferedCSVReaderOptions>& candidates,
                              std::vector<CSVColumnGuess>& bestGuesses, std::vector<std::string>& bestHeaderRow);
    // Whether the first row is a header: unless the options say, when a value of it does not convert to its
    // column's detected type or, for a column that detection leaves STRING, to the type `columns=` gives it.
    // `guessedFromRows`: the guesses come from rows after the first.
    void detectHeader(const std::vector<CSVColumnGuess>& bestGuesses, const std::vector<std::string>& bestHeaderRow,
                      const std::vector<LogicalTypeId>& requestedTypes, bool guessedFromRows);
    std::vector<LogicalTypeId> refineTypeDetection(const std::vector<LogicalTypeId>& requestedTypes,
                                                   std::vector<CSVColumnGuess>& guesses);
    void narrowTypes(std::vector<CSVColumnGuess>& guesses);
    // The samples of narrowTypes: from the table's start and, in a large file, at places spread over it.
    void sampleTypesOver(std::vector<CSVColumnGuess>& guesses);
    // Reads the detection sample that starts on the line after offset target into parse_chunk; false when it
    // holds no whole sample of the table (dropped).
    bool readJumpSample(uint64_t target);
    bool readAfterFirstBytes(uint64_t toRead);


    ParserMode mode = ParserMode::MODE_PARSE;
    bool sniffing = false;
    // Per column, what detection learned of it over the samples.
    std::vector<CSVColumnGuess> sniffed_guesses;
    FileSystem& file_system;
    Allocator& allocator;

    std::unique_ptr<AllocatedData> buffer;
    uint64_t buffer_capacity = 0;
    uint64_t buffer_length = 0;
    // File offset of buffer[0].
    uint64_t buffer_offset = 0;
    // Where buffer_offset is 0: the buffer_length at which a refill found the file's end, else UINT64_MAX.
    uint64_t end_found_after = UINT64_MAX;
    uint64_t position = 0;
    uint64_t start = 0;
    bool byte_order_mark_checked = false;
    bool at_end_of_file = false;
    // Bytes the reader may still take from the file; UINT64_MAX without a range.
    uint64_t bytes_left = UINT64_MAX;
    // A row range ends with the row whose line break lies at or after stop_offset; range_stopped once it has.
    uint64_t stop_offset = UINT64_MAX;
    bool range_stopped = false;
    uint64_t range_end = 0;

    bool empty_row = false;
    std::vector<uint64_t> escape_positions;
    // File offset where the current row began; each sniffed row's count and start.
    uint64_t row_start_offset = 0;
    std::vector<uint64_t> row_column_counts;
    std::vector<uint64_t> row_start_offsets;
    // A line break was seen inside a quoted value: lines then need not start records.
    bool quoted_newline_seen = false;
    // A dialect trial read a value that begins with a double quote as plain text.
    bool unquoted_double_quote = false;
    // A value quoted as a whole was read: opened by the quote and closed by it at a delimiter or the row's end.
    bool quoted_value_read = false;
    // The line the current row starts on and the line its open quote opened on, for messages.
    uint64_t row_start_line = 0;
    uint64_t quote_line = 0;
    // Where each row of a type sample starts: its file offset and its line (no lines in a sample taken at a jump,
    // whose lines are not counted from the start).
    std::vector<uint64_t> sample_row_offsets;
    std::vector<uint64_t> sample_row_lines;
    bool sample_lines_known = true;
    // The row being added is the file's last line and no line break ends it.
    bool unbroken_last_line = false;
    // Line breaks inside the quoted values of the rows of the parse chunk: its rows span that many more lines.
    uint64_t chunk_quoted_lines = 0;

    // Rows collect here as texts, except, while parsing, the numeric columns: they are parsed straight into
    // `parse_target`, the caller's chunk, and the values that did not convert are noted.
    DataChunk parse_chunk;
    DataChunk* parse_target = nullptr;
    struct ConversionFailure {
        uint64_t column;
        uint64_t row;
        // The text that did not convert, for the message.
        std::string text;
    };
    std::vector<ConversionFailure> conversion_failures;
    // Empty: every column is stored and converted.
    std::vector<bool> selected_columns;

    TextSearchShiftArray delimiter_table;
    TextSearchShiftArray escape_table;
    TextSearchShiftArray quote_table;
};

} // namespace zelkor
