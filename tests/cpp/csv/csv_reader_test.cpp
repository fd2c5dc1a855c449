/*
 * Drives BufferedCSVReader with byte strings written to scratch files and compares the rows,
 * types, names and error texts that come back. A reader either takes a fixed dialect or detects
 * delimiter, quote, header, skipped lines and column types while it is constructed, so an error
 * may come from the constructor or from a later parseCSV. readAll calls parseCSV until a chunk
 * comes back empty. Further tests cover byte ranges, nextLineStart, the TextSearchShiftArray table
 * and files that change while a reader is open.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include <cmath>
#include <string>
#include <vector>

#include "core/error_handler.hpp"
#include "csv/buffered_csv_reader.hpp"
#include "csv/csv_file_splitter.hpp"
#include "storage/file_fixtures.hpp"
#include "test_support.hpp"

using namespace zelkor;
using namespace zelkor::testing_support;

namespace {

using Rows = std::vector<std::vector<std::string>>;

// Every row the reader hands out, as texts.
Rows readAll(BufferedCSVReader& reader) {
    Rows rows;
    for (;;) {
        // A new chunk for each call, with columns typed as the reader's, so the rows of one call
        // do not mix with those of the last.
        DataChunk chunk;
        chunk.initialize(std::vector<LogicalType>(reader.column_types.begin(), reader.column_types.end()));
        reader.parseCSV(chunk);
        // An empty chunk is the end signal, also for a file without rows or a range that was
        // already read through.
        if (chunk.size() == 0) {
            return rows;
        }
        for (uint64_t r = 0; r < chunk.size(); r++) {
            std::vector<std::string> row;
            for (uint64_t c = 0; c < chunk.columnCount(); c++) {
                // Compares printed forms, so a DOUBLE of 2.5 appears in the expected rows as
                // 2.500000.
                row.push_back(chunk.getValue(c, r).toString());
            }
            rows.push_back(row);
        }
    }
}

// Options for a reader that detects nothing. Delimiter and quote stay at their defaults, which the
// cases use as comma and double quote. With an empty escape, a quote inside quotes is written
// doubled.
BufferedCSVReaderOptions dialect(const std::string& path, const std::string& escape = "", bool header = false) {
    BufferedCSVReaderOptions options;
    options.file_path = path;
    options.auto_detect = false;
    options.escape = escape;
    options.header = header;
    return options;
}

class CSVReaderTest : public ::testing::Test {
protected:
    // Writes the bytes to a new file and returns its path. The counter gives the names f0.csv,
    // f1.csv and so on, so a test can work out the next path before it calls this.
    std::string file(const std::string& bytes) {
        std::string path = dir / ("f" + std::to_string(files++) + ".csv");
        writeFile(path, bytes);
        return path;
    }
    // Reads every column as STRING, so no number conversion comes between the parser and the
    // expected texts.
    Rows read(const std::string& path, uint64_t columns, const std::string& escape = "") {
        BufferedCSVReader reader(fs, allocator, dialect(path, escape),
                                 std::vector<LogicalTypeId>(columns, LogicalTypeId::STRING));
        return readAll(reader);
    }
    // Detection runs in the constructor, so an error in the file may be thrown here, before the
    // caller gets a reader.
    std::unique_ptr<BufferedCSVReader> detect(const std::string& bytes) {
        BufferedCSVReaderOptions options;
        options.file_path = file(bytes);
        return std::make_unique<BufferedCSVReader>(fs, allocator, options);
    }

    ScratchDirectory dir;
    LocalFileSystem fs;
    Allocator allocator;
    // Number of the next file. Tests that expect detect to throw read it first to build the path
    // in the message.
    int files = 0;
};

} // namespace

TEST_F(CSVReaderTest, StateMachineOverByteFixtures) {
    struct Case {
        const char* name;
        std::string bytes;
        uint64_t columns;
        std::string escape;
        Rows expected;
    };
    // Without an escape a doubled quote inside quotes stands for one quote; with a backslash as
    // escape, an escaped quote or backslash stands for itself. A delimiter at the end of a row
    // adds no third value when two columns are expected, so "1,2," gives 1 and 2. Empty lines give
    // no row, but a line holding just a pair of quotes gives a row with one empty value. A byte
    // order mark is dropped, even with nothing behind it.
    std::vector<Case> cases = {
        {"crlf", "a,b\r\nc,d", 2, "", {{"a", "b"}, {"c", "d"}}},
        {"lone cr ends a row", "a,b\rc,d\n", 2, "", {{"a", "b"}, {"c", "d"}}},
        {"cr inside quotes is data", "\"x\ry\",z\n", 2, "", {{"x\ry", "z"}}},
        {"quoted delimiter and line feed", "\"a,b\nc\",d\n", 2, "", {{"a,b\nc", "d"}}},
        {"doubled quote", "\"a\"\"b\",c\n", 2, "", {{"a\"b", "c"}}},
        {"escaped quote", "\"a\\\"b\",\"c\\\\d\"\n", 2, "\\", {{"a\"b", "c\\d"}}},
        {"quote inside an unquoted value is data", "a\"b,c\n", 2, "", {{"a\"b", "c"}}},
        {"byte order mark", "\xEF\xBB\xBF" "a,b\n", 2, "", {{"a", "b"}}},
        {"delimiter at the end of a row", "1,2,\n3,4\n", 2, "", {{"1", "2"}, {"3", "4"}}},
        {"empty lines skipped", "a,b\n\n\r\nc,d\n", 2, "", {{"a", "b"}, {"c", "d"}}},
        {"empty lines are no rows of one column either", "a\n\n\n\nb\n\n", 1, "", {{"a"}, {"b"}}},
        {"a quoted empty value is a row of one column", "a\n\"\"\nb\n", 1, "", {{"a"}, {""}, {"b"}}},
        {"blanks stay", " a , b \n", 2, "", {{" a ", " b "}}},
        {"no line feed at the end", "a,b", 2, "", {{"a", "b"}}},
        {"empty file", "", 2, "", {}},
        {"only a byte order mark", "\xEF\xBB\xBF", 2, "", {}},
        {"quoted value at the end", "a,\"b\"", 2, "", {{"a", "b"}}},
    };
    for (auto& c : cases) {
        EXPECT_EQ(read(file(c.bytes), c.columns, c.escape), c.expected) << c.name;
    }
}

TEST_F(CSVReaderTest, StopBytesAreFoundWhereverTheyFallInABlock) {
    // Values of every length around the sixteen bytes searched at once, ended by each kind of stop byte, in and
    // out of quotes: the value and the row must end exactly there.
    std::string bytes;
    Rows expected;
    for (uint64_t length = 0; length < 40; length++) {
        const std::string plain(length, 'v');
        // The doubled quote in the middle is two bytes in the file and one in the value: length 5
        // gives qq""qqq, and the erase below turns it into the expected qq"qqq.
        std::string quoted = std::string(length / 2, 'q') + "\"\"" + std::string(length - length / 2, 'q');
        // CR LF, LF and a lone CR take turns, so each kind of line break follows values of many
        // lengths.
        std::string lineBreak = length % 3 == 0 ? "\r\n" : length % 3 == 1 ? "\n" : "\r";
        bytes += plain + "," + "\"" + quoted + "\"" + lineBreak;
        quoted.erase(length / 2, 1);
        expected.push_back({plain, quoted});
        // The second row swaps the roles: first a quoted value with a raw line feed inside, which
        // must not end the row, then a plain value that runs up to the line break.
        bytes += "\"" + plain + "\n" + plain + "\"," + plain + lineBreak;
        expected.push_back({plain + "\n" + plain, plain});
    }
    // The last value runs to the end of the file, where the buffer ends.
    bytes += std::string(33, 'e') + "," + std::string(17, 'f');
    // 33 and 17 are each one more than a multiple of sixteen, so a single byte is left over after
    // the full blocks.
    expected.push_back({std::string(33, 'e'), std::string(17, 'f')});
    EXPECT_EQ(read(file(bytes), 2), expected);
}

TEST_F(CSVReaderTest, ParseErrorsNameTheFileAndLine) {
    struct Case {
        std::string bytes;
        std::string escape;
        std::string message; // after "Error in file <path>" when it starts with " on line", else before the file
    };
    // With a backslash as escape, a doubled quote no longer stands for a quote: the first one
    // closes the value and the second is refused. An escape must be followed by a quote or another
    // escape, so one before b and one at the end of the file are both errors. Lines count from 1.
    std::vector<Case> cases = {
        {"a,b\n\"abc", "", " on line 2 : unterminated quotes. "},
        {"\"a\"x,b\n", "", " on line 1 quote should be followed by end of value, end of row or another quote."},
        {"\"a\"\"b\",c\n", "\\", " on line 1 quote should be followed by end of value, end of row or another quote."},
        {"\"a\\b\",c\n", "\\", " on line 1 neither QUOTE nor ESCAPE is proceeded by ESCAPE."},
        {"\"a\\", "\\", " on line 1: neither QUOTE nor ESCAPE is proceeded by ESCAPE."},
        {"1,2\n1,2,3\n", "", "Error on line 2 : expected 2 values per row, but got more."},
        {"1,2\n1\n3,4\n", "", "Error on line 2 : expected 2 values per row, but got 1."},
    };
    for (auto& c : cases) {
        std::string path = file(c.bytes);
        // rfind with position 0 can match at the start alone, so this is a starts-with test. It
        // picks between the two shapes of message: the file named before the text, or added behind
        // it in parentheses.
        std::string expected = c.message.rfind(" on line", 0) == 0 ? "Error in file " + path + c.message
                                                                    : c.message + " (file \"" + path + "\")";
        expectRaises<ParsingException>([&] { read(path, 2, c.escape); }, expected);
    }
}

TEST_F(CSVReaderTest, AShortLastLineWithoutALineBreakIsSaidToBeStillWritten) {
    // Comes right after the closing parenthesis of the file name, hence the leading blank.
    const std::string written = " It is the last line of the file and ends without a line break: another program "
                                "may still be writing it.";
    struct Case {
        std::string bytes;
        bool beingWritten;
    };
    // The addition needs two things at once: the short row is the last line, and no line break
    // follows it. A lone CR counts as a line break. In the last case the unfinished line is 4,5,
    // which is complete, while the short one stands before it.
    for (const Case& c : std::vector<Case>{{"1,2\n3", true},
                                           {"1,2\r\n\"3\"", true},
                                           {"1,2\n3\n", false},
                                           {"1,2\n3\r", false},
                                           {"1,2\n3\n4,5", false}}) {
        const std::string path = file(c.bytes);
        expectRaises<ParsingException>([&] { read(path, 2); },
                                       "Error on line 2 : expected 2 values per row, but got 1. (file \"" + path +
                                           "\")" + (c.beingWritten ? written : ""));
    }
}

TEST_F(CSVReaderTest, DetectionNotesTheFirstValueOfANumberColumnThatIsNoNumber) {
    struct Case {
        std::string bytes;
        std::string value; // of the second column; empty: none noted
        uint64_t line;     // from 0
        bool numberNoted;
    };
    for (const Case& c : std::vector<Case>{{"k,q\na,1\nb,2\nc,n/a\nd,x\ne,4\n", "n/a", 3, true},
                                           {"k,q\na,\"n/a\"\nb,2\n", "n/a", 1, true},
                                           {"k,q\na,1\nb,\nc,2\n", "", 0, true},
                                           {"k,q\na,ann\nb,bo\n", "ann", 1, false}}) {
        auto reader = detect(c.bytes);
        // Index 1 is column q. at() would throw if detection had found a single column.
        const CSVColumnGuess& guess = reader->sampledGuesses().at(1);
        EXPECT_EQ(guess.text_value, c.value) << c.bytes;
        EXPECT_EQ(guess.number_noted, c.numberNoted) << c.bytes;
        // Without a noted value text_line has nothing to refer to, so it is not compared.
        if (!c.value.empty()) {
            EXPECT_EQ(guess.text_line, c.line) << c.bytes;
        }
    }
}

TEST_F(CSVReaderTest, LongValuesCrossRefillsUpToTheLineLimit) {
    // Half a million bytes stay below the line limit of 1048576, and the value is read once quoted
    // and once plain. The 2,000,000 bytes further down exceed the limit.
    std::string big(500000, 'x');
    EXPECT_EQ(read(file("a,\"" + big + "\"\n" + big + ",b\n"), 2), (Rows{{"a", big}, {big, "b"}}));
    std::string tooBig(2000000, 'y');
    const std::string path = file("a," + tooBig + "\n");
    expectRaises<ParsingException>([&] { read(path, 2); },
                                   "Maximum line size of 1048576 bytes exceeded! (file \"" + path + "\")");
}

TEST_F(CSVReaderTest, ConversionChecksOnlySelectedColumns) {
    std::string path = file("x,1,2.5\ny,2,nan\n\xff,3,-inf\n");
    // The last argument selects columns 1 and 2. Column 0 holds the byte 0xff, which is not valid
    // UTF-8, and goes unchecked because it is not selected. The chunk still keeps the file's
    // column positions, so the numbers are read from columns 1 and 2.
    BufferedCSVReader reader(fs, allocator, dialect(path),
                             {LogicalTypeId::STRING, LogicalTypeId::BIGINT, LogicalTypeId::DOUBLE}, {1, 2});
    DataChunk chunk;
    chunk.initialize(std::vector<LogicalType>(reader.column_types.begin(), reader.column_types.end()));
    reader.parseCSV(chunk);
    ASSERT_EQ(chunk.size(), 3u);
    EXPECT_EQ(chunk.getValue(1, 2).getValueUnsafe<int64_t>(), 3);
    EXPECT_EQ(chunk.getValue(2, 0).getValueUnsafe<double>(), 2.5);
    // NaN is not equal to itself, so a plain comparison could not succeed.
    EXPECT_TRUE(std::isnan(chunk.getValue(2, 1).getValueUnsafe<double>()));
    EXPECT_EQ(chunk.getValue(2, 2).getValueUnsafe<double>(), -INFINITY);

    BufferedCSVReader all(fs, allocator, dialect(path),
                          {LogicalTypeId::STRING, LogicalTypeId::BIGINT, LogicalTypeId::DOUBLE});
    // With names set, the error calls the column "S". The next reader is given none, and its error
    // uses the column's index instead.
    all.column_names = {"S", "I", "D"};
    expectRaises<ParsingException>([&] { readAll(all); },
                                   "Error in file " + path + " between line 0 and 3 in column \"S\": file is not valid UTF8.");
    const std::string badPath = file("1,x,3\n");
    BufferedCSVReader badNumber(fs, allocator, dialect(badPath), std::vector<LogicalTypeId>(3, LogicalTypeId::BIGINT));
    expectRaises<ParsingException>([&] { readAll(badNumber); },
                                   "Error: Error during conversion!; in column 1 between line 1 and 1: \"x\" is not a "
                                   "number, as BIGINT needs (file \"" +
                                       badPath + "\")");
}

TEST_F(CSVReaderTest, NumbersParsedInPlaceKeepRowsAndErrors) {
    // Numeric columns are parsed as their values are found; rows, skipped lines and the first error (in
    // column order, with the lines of its chunk) must be as if whole columns were converted at the end.
    using P = LogicalTypeId;
    std::string late;
    for (int i = 1; i <= 1500; i++) {
        late += std::to_string(i) + (i == 1500 ? ",x\n" : "," + std::to_string(i) + "\n");
    }
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<LogicalTypeId> types;
        Rows expected;
        // A part of the expected message; empty when the rows must be read without an error.
        std::string error;
    };
    // In the row with 0xff and x both columns are bad, and column 0 is the one reported although
    // the number parser meets x while the rows are still being split. An empty value in a BIGINT
    // column reads as 9223372036854775807, the largest int64_t, which stands for a missing number.
    std::vector<Case> cases = {
        {"empty lines are no values", "1,2\n\n\r\n3,4\n", {P::BIGINT, P::BIGINT}, {{"1", "2"}, {"3", "4"}}, ""},
        {"quoted numbers", "\"12\",\"2.5\"\n\"-3\",\"0.5\"\n", {P::INTEGER, P::DOUBLE},
         {{"12", "2.500000"}, {"-3", "0.500000"}}, ""},
        {"a text column before a bad number reports first", "\xff,x\n", {P::STRING, P::BIGINT}, {},
         "file is not valid UTF8."},
        {"a bad number before a bad text", "x,\xff\n", {P::BIGINT, P::STRING}, {},
         "Error: Error during conversion!; in column 0 between line 1 and 1"},
        {"an empty value of a number column is its missing value", "1,\n", {P::BIGINT, P::BIGINT},
         {{"1", "9223372036854775807"}}, ""},
        {"the chunk of a late failure", late, {P::BIGINT, P::BIGINT}, {},
         "Error: Error during conversion!; in column 1 between line 1025 and 1500"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        BufferedCSVReader reader(fs, allocator, dialect(file(c.bytes)), c.types);
        if (c.error.empty()) {
            EXPECT_EQ(readAll(reader), c.expected);
            continue;
        }
        // Caught by hand because just a part of the message is compared, without the rest of the
        // text and the file name.
        try {
            readAll(reader);
            ADD_FAILURE() << "no error";
        } catch (const ParsingException& e) {
            const std::string message = e.what();
            EXPECT_NE(message.find(c.error), std::string::npos) << message;
        }
    }
}

// A whole value written with a point converts into an integer column that `columns=` gave, never into one that
// detection chose: there a point is what makes a column DOUBLE, so a value past the samples must not read
// otherwise.
TEST_F(CSVReaderTest, WholeTextsWithAPointConvertOnlyIntoGivenIntegerColumns) {
    using P = LogicalTypeId;
    // Whole numbers written with a point: 15, 3 and -250.
    const std::string path = file("1.5e1,3.0,-2.50e2\n");
    const std::vector<LogicalTypeId> types = {P::BIGINT, P::UTINYINT, P::SMALLINT};
    BufferedCSVReaderOptions given = dialect(path);
    // Marks the types as chosen by the caller. The second reader gets the same types without this
    // mark and refuses the first value it meets.
    given.given_types = true;
    BufferedCSVReader reader(fs, allocator, given, types);
    EXPECT_EQ(readAll(reader), (Rows{{"15", "3", "-250"}}));
    BufferedCSVReader detected(fs, allocator, dialect(path), types);
    expectRaises<ParsingException>([&] { readAll(detected); },
                                   "Error: Error during conversion!; in column 0 between line 1 and 1: \"1.5e1\" has a "
                                   "decimal point, which BIGINT takes only with columns= (file \"" +
                                       path + "\")");
}

TEST_F(CSVReaderTest, DoublesReadBackExactly) {
    // Includes the smallest normal and the largest finite double, and a number with blanks around
    // it and a plus sign.
    std::vector<std::string> texts = {"0.1234567", "1e-07", "3.141592653589793", "2.2250738585072014e-308",
                                      "1.7976931348623157e+308", "-0", "  +4.5 "};
    std::string bytes;
    for (auto& t : texts) {
        bytes += t + "\n";
    }
    BufferedCSVReader reader(fs, allocator, dialect(file(bytes)), {LogicalTypeId::DOUBLE});
    DataChunk chunk;
    chunk.initialize(std::vector<LogicalType>(reader.column_types.begin(), reader.column_types.end()));
    reader.parseCSV(chunk);
    ASSERT_EQ(chunk.size(), texts.size());
    for (uint64_t i = 0; i < texts.size(); i++) {
        // An exact comparison: the reader has to arrive at the same double as std::stod, not at
        // one close to it.
        EXPECT_EQ(chunk.getValue(0, i).getValueUnsafe<double>(), std::stod(texts[i])) << texts[i];
    }
}

TEST_F(CSVReaderTest, RangeEndsAtItsLineFeed) {
    std::string path = file("a,1\nb,2\nc,3\nd,4\n");
    BufferedCSVReader reader(fs, allocator, dialect(path), {LogicalTypeId::STRING, LogicalTypeId::BIGINT});
    // Each row takes 4 bytes. The range starts at offset 4, the b, and ends at offset 11, the line
    // feed after c,3, which still belongs to it. The last argument matches the number of lines
    // before the start.
    reader.setRange(4, 11, 1);
    EXPECT_EQ(readAll(reader), (Rows{{"b", "2"}, {"c", "3"}}));
    // An end of 0 sets no end, so the reader goes on to the end of the file. The same reader takes
    // a new range after the last one was read through.
    reader.setRange(12, 0, 3);
    EXPECT_EQ(readAll(reader), (Rows{{"d", "4"}}));
}

TEST_F(CSVReaderTest, DetectionCases) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string delimiter;
        bool header;
        // Lines before the header or the first row, blank ones included: a title and two blank
        // lines give 3.
        uint64_t skipRows;
        // Names from a header come out in upper case and are made unique, as in A, A_1, A_2.
        // Without a header they are column0, column1 and so on.
        std::vector<std::string> names;
        std::vector<LogicalTypeId> types;
    };
    using P = LogicalTypeId;
    // Text over a column of numbers, timestamps or booleans marks a header. Text over text tells
    // nothing, so a,b over c,d is read as two rows. 18446744073709551615 fits the unsigned 64-bit
    // type, but -1 beside 9223372036854775808 fits neither 64-bit integer type and gives DOUBLE.
    // 1e3 is whole and keeps the column BIGINT, while 1.5e1 makes it DOUBLE because of its point.
    // Dates, timestamps and booleans stay STRING; an empty value is a missing number unless the
    // column holds nothing else or holds text.
    std::vector<Case> cases = {
        {"header and types", "id,name\n1,x\n2,y\n", ",", true, 0, {"ID", "NAME"}, {P::BIGINT, P::STRING}},
        {"all strings: no header", "a,b\nc,d\n", ",", false, 0, {"column0", "column1"}, {P::STRING, P::STRING}},
        {"semicolons", "1;2\n3;4\n", ";", false, 0, {"column0", "column1"}, {P::BIGINT, P::BIGINT}},
        {"tabs", "x\ty\n1\t2\n", "\t", true, 0, {"X", "Y"}, {P::BIGINT, P::BIGINT}},
        {"preamble", "made by a tool\nversion 2\na,b\n1,2\n", ",", true, 2, {"A", "B"}, {P::BIGINT, P::BIGINT}},
        {"preamble and blank lines", "title\n\n\na,b\n1,2\n3,4\n", ",", true, 3, {"A", "B"}, {P::BIGINT, P::BIGINT}},
        {"quoted line break in the table", "t\na,b\n\"x\ny\",1\nz,2\n", ",", true, 1, {"A", "B"}, {P::STRING, P::BIGINT}},
        {"one line", "1,2\n", ",", false, 0, {"column0", "column1"}, {P::BIGINT, P::BIGINT}},
        {"double", "a\n1\n2.5\n3\n", ",", true, 0, {"A"}, {P::DOUBLE}},
        {"empty value is a missing number", "a,b\n1,2\n,3\n", ",", true, 0, {"A", "B"}, {P::BIGINT, P::BIGINT}},
        {"duplicate and odd names", "a,a,a,1st col,\n1,2,3,4,5\n", ",", true, 0,
         {"A", "A_1", "A_2", "COLUMN_1ST_COL", "COLUMN4"}, {P::BIGINT, P::BIGINT, P::BIGINT, P::BIGINT, P::BIGINT}},
        {"nan and inf are doubles", "v\n1.5\nnan\n-inf\n", ",", true, 0, {"V"}, {P::DOUBLE}},
        {"unsigned above the signed range", "v,w\n1,-1\n18446744073709551615,9223372036854775808\n", ",", true, 0,
         {"V", "W"}, {P::UBIGINT, P::DOUBLE}},
        {"exponents of fractions are doubles", "k,m\n1e-05,1e3\n2e-06,2e0\n", ",", true, 0, {"K", "M"},
         {P::DOUBLE, P::BIGINT}},
        {"only empty values stay text", "a,b\n1,\n2,\n", ",", true, 0, {"A", "B"}, {P::BIGINT, P::STRING}},
        {"an empty value beside text", "a,b\nx,\ny,1\n", ",", true, 0, {"A", "B"}, {P::STRING, P::BIGINT}},
        {"quoted empty values are rows, not lines before the table", "\"\"\n\"\"\na\nb\n", ",", false, 0,
         {"column0"}, {P::STRING}},
        {"timestamps as the writer writes them are text, and a name over them is a header",
         "t\n2020-01-02 03:04:05.5\n\n0044-03-15 (BC) 12:00:00\n", ",", true, 0, {"T"}, {P::STRING}},
        {"a name over booleans beside texts is a header", "b,s\ntrue,x\nFALSE,y\n", ",", true, 0, {"B", "S"},
         {P::STRING, P::STRING}},
        {"a first row of timestamps and texts is a row", "2020-01-02 03:04:05,x\n2021-01-02,y\n", ",", false, 0,
         {"column0", "column1"}, {P::STRING, P::STRING}},
        {"a column of timestamps and other texts tells no header", "t,s\n2020-01-02 03:04:05,x\nsoon,y\n", ",", false,
         0, {"column0", "column1"}, {P::STRING, P::STRING}},
        {"dates and timestamps are text", "d,t,n\n2020-01-02,2020-01-02T03:04:05,1\n", ",", true, 0, {"D", "T", "N"},
         {P::STRING, P::STRING, P::BIGINT}},
        {"a time zone is text", "t,n\n2020-01-02 03:04:05+01:00,1\n2020-01-02 03:04:05,2\n", ",", true, 0, {"T", "N"},
         {P::STRING, P::BIGINT}},
        {"timestamps beside numbers are text", "t,u,n\n2020-01-02 03:04:05,5,1\n7,2020-01-02 03:04:05,2\n", ",", true, 0,
         {"T", "U", "N"}, {P::STRING, P::STRING, P::BIGINT}},
        {"booleans are text", "b,c,d\ntrue,False,1\nFALSE,true,0\n", ",", true, 0, {"B", "C", "D"},
         {P::STRING, P::STRING, P::BIGINT}},
        {"booleans with an empty value are text", "b,n\ntrue,1\n,2\nfalse,3\n", ",", true, 0, {"B", "N"},
         {P::STRING, P::BIGINT}},
        {"a point makes a whole value a double", "k,m\n1.5e1,3.0\n2,1\n", ",", true, 0, {"K", "M"},
         {P::DOUBLE, P::DOUBLE}},
        {"booleans beside numbers are text", "b,n\ntrue,1\n1,2\n", ",", true, 0, {"B", "N"}, {P::STRING, P::BIGINT}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reader = detect(c.bytes);
        EXPECT_EQ(reader->options.delimiter, c.delimiter);
        EXPECT_EQ(reader->options.header, c.header);
        EXPECT_EQ(reader->options.skip_rows, c.skipRows);
        EXPECT_EQ(reader->column_names, c.names);
        EXPECT_EQ(reader->column_types, c.types);
    }
}

// Each value narrows a column's type on its own: the type is the same whichever sample holds which values, and
// every value of the file converts to it. Two blocks of 1024 rows each put their values in separate samples.
TEST_F(CSVReaderTest, DetectionDoesNotDependOnWhichSampleComesFirst) {
    struct Case {
        const char* name;
        const char* first;
        const char* second;
        LogicalTypeId type;
    };
    using P = LogicalTypeId;
    // 18446744073709551614 is 2^64 - 2. Beside -5 no 64-bit integer type holds both values, so the
    // column becomes DOUBLE; beside 5 the unsigned type does.
    const std::vector<Case> cases = {
        {"negative and unsigned above the signed range", "-5", "18446744073709551614", P::DOUBLE},
        {"small and unsigned above the signed range", "5", "18446744073709551614", P::UBIGINT},
        {"integers and fractions", "7", "0.5", P::DOUBLE},
        {"timestamps and numbers", "2020-01-02 03:04:05", "5", P::STRING},
        {"timestamps and missing values", "2020-01-02 03:04:05", "", P::STRING},
        {"booleans and numbers", "true", "0", P::STRING},
        {"booleans and missing values", "false", "", P::STRING},
    };
    for (const Case& c : cases) {
        for (bool swapped : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (swapped ? ", swapped" : ""));
            std::string bytes = "i,v\n";
            // 1024 rows of one value are followed by 1024 rows of the other, and swapped decides
            // which block comes first. Column i holds 0 to 1023 in both blocks and so stays
            // BIGINT.
            for (const char* value : {swapped ? c.second : c.first, swapped ? c.first : c.second}) {
                for (int row = 0; row < 1024; row++) {
                    bytes += std::to_string(row) + "," + value + "\n";
                }
            }
            auto reader = detect(bytes);
            EXPECT_EQ(reader->column_types, (std::vector<LogicalTypeId>{P::BIGINT, c.type}));
            // Reading all 2048 rows shows that the chosen type converts the values of both blocks.
            EXPECT_EQ(readAll(*reader).size(), 2048u);
        }
    }
}

TEST_F(CSVReaderTest, DetectionNeverDropsATableRow) {
    // The stray row is reported with its line, whether detection or the read meets it.
    struct Case {
        std::string bytes;
        std::string message;
    };
    // In the last case the row that is too wide comes first, followed by narrower ones. It has to
    // be reported, not skipped as a line before the table.
    for (auto& c : std::vector<Case>{
             {"a,b\n1,2\n3,4,5\n6,7\n", "Error on line 3 : expected 2 values per row, but got more."},
             {"a,b\n1,2\n3,4\n5,6,7\n", "Error on line 4 : expected 2 values per row, but got more."},
             {"1,2,3\na,b\nc,d\ne,f\n", "Error on line 1 : expected 2 values per row, but got more."}}) {
        // Worked out beforehand, because detect creates the file and may then throw without
        // handing back its path.
        const std::string path = dir / ("f" + std::to_string(files) + ".csv");
        expectRaises<ParsingException>(
            [&] {
                auto reader = detect(c.bytes);
                readAll(*reader);
            },
            c.message + " (file \"" + path + "\")");
    }
    std::string rows = "a,b\n";
    for (int i = 1; i < 2000; i++) {
        rows += std::to_string(i) + "," + std::to_string(i) + (i == 1499 ? ",9" : "") + "\n";
    }
    const std::string rowsPath = dir / ("f" + std::to_string(files) + ".csv");
    expectRaises<ParsingException>(
        [&] {
            auto reader = detect(rows);
            readAll(*reader);
        },
        "Error on line 1500 : expected 2 values per row, but got more. (file \"" + rowsPath + "\")");
    // A file of no bytes, or of blank lines only, holds nothing to detect: no columns and no rows.
    for (const std::string bytes : {"", "\n\n", "\r\n"}) {
        BufferedCSVReaderOptions empty;
        empty.file_path = file(bytes);
        BufferedCSVReader reader(fs, allocator, empty);
        EXPECT_TRUE(reader.holds_no_line) << bytes.size();
        EXPECT_TRUE(reader.column_types.empty()) << bytes.size();
    }
}

TEST_F(CSVReaderTest, RowRangeEndsWithTheRowWhoseLineBreakReachesTheStop) {
    struct Case {
        const char* name;
        std::string bytes;
        uint64_t start;
        // The offset that a line break outside quotes has to reach for the range to end.
        uint64_t stop;
        Rows rows;
        // The offset just past the line break that ended the range, or the file size when no break
        // reached the stop.
        uint64_t end;
    };
    // In "a,1\nb,2\nc,3\n" with stop 5, the break after a,1 lies at 3 and falls short, while the
    // one after b,2 lies at 7 and reaches it, so the end is 8. A CR LF pair is taken whole even
    // when the stop is its CR. A start past the stop still reads one row. In the case with blank
    // lines, the line feed at offset 5 ends no row but ends the range, at 6.
    const std::vector<Case> cases = {
        {"stop inside a row", "a,1\nb,2\nc,3\n", 0, 5, {{"a", "1"}, {"b", "2"}}, 8},
        {"stop on a line feed", "a,1\nb,2\nc,3\n", 0, 3, {{"a", "1"}}, 4},
        {"stop on the line feed of a pair", "a,1\r\nb,2\r\n", 0, 4, {{"a", "1"}}, 5},
        {"stop on the carriage return of a pair", "a,1\r\nb,2\r\n", 0, 3, {{"a", "1"}}, 5},
        {"lone carriage returns", "a,1\rb,2\rc,3\r", 4, 5, {{"b", "2"}}, 8},
        {"a quoted line break is no row end", "a,\"x\ny\"\nb,2\n", 0, 3, {{"a", "x\ny"}}, 8},
        {"blank lines end no row but may end the range", "a,1\n\n\nb,2\n", 0, 5, {{"a", "1"}}, 6},
        {"start past the stop: one row", "a,1\nb,2\nc,3\n", 4, 1, {{"b", "2"}}, 8},
        {"no stop: to the end", "a,1\nb,2", 0, UINT64_MAX, {{"a", "1"}, {"b", "2"}}, 7},
        {"stop past the last line break", "a,1\nb,2", 0, 6, {{"a", "1"}, {"b", "2"}}, 7},
        {"start at the end", "a,1\n", 4, 9, {}, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = file(c.bytes);
        BufferedCSVReader reader(fs, allocator, dialect(path), {LogicalTypeId::STRING, LogicalTypeId::STRING});
        // The last argument is 0 in every case, as no line number is compared here.
        reader.setRowRange(c.start, c.stop, 0);
        EXPECT_EQ(readAll(reader), c.rows);
        EXPECT_EQ(reader.rangeEnd(), c.end);
        EXPECT_EQ(readAll(reader), Rows{}) << "read through, the range stays ended";
    }
}

TEST_F(CSVReaderTest, NextLineStartTakesAPairWholeAndLooksPastBlocks) {
    // From offset 10, a carriage return closes the first 4 KiB searched; its line feed lies just past them.
    const std::string bytes = "ab\r\ncd\ref\n" + std::string(4095, 'x') + "\r\n" + std::string(5000, 'y') + "\nz";
    const std::string path = file(bytes);
    auto handle = fs.openFile(path, OPEN_READ);
    struct Case {
        uint64_t offset;
        uint64_t expected;
    };
    // Offsets 2 and 3 lie on the CR and LF of one pair and both give 4. From offset 10 the 4095 x
    // run to 4104, the CR is at 4105 and its LF at 4106, the first byte past the 4096 searched, so
    // the answer has to be 4107 and not 4106. The 5000 y take the search past one whole block.
    // Behind z there is no line break, and the file size is the answer.
    for (const Case& c : std::vector<Case>{{0, 4},
                                            {2, 4},
                                            {3, 4},
                                            {4, 7},
                                            {7, 10},
                                            {10, 4107},
                                            {4106, 4107},
                                            {4107, 9108},
                                            {bytes.size() - 1, bytes.size()}}) {
        EXPECT_EQ(nextLineStart(fs, *handle, bytes.size(), c.offset), c.expected) << c.offset;
    }
}

TEST_F(CSVReaderTest, JumpSamplesNarrowAlikeOnAnyNumberOfThreads) {
    // 200,000 rows of two integers, far more than 75 first samples: detection samples places spread over the
    // file. A stretch of other values in the middle is met only by jump samples; the samples after it still
    // fit the narrower guess, which narrowing in sample order must not take back.
    struct Case {
        const char* name;
        std::string first;  // column 0 of rows [80,000, 90,000)
        std::string second; // column 1 of rows [140,000, 150,000)
        std::vector<LogicalTypeId> types;
    };
    using P = LogicalTypeId;
    const std::vector<Case> cases = {
        {"integers only", "", "", {P::BIGINT, P::BIGINT}},
        {"a stretch of doubles", "2.5", "", {P::DOUBLE, P::BIGINT}},
        {"a stretch of texts", "", "x", {P::BIGINT, P::STRING}},
        {"both", "-7.75", "x", {P::DOUBLE, P::STRING}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = "a,b\n";
        for (uint64_t row = 0; row < 200000; row++) {
            // Column 0 changes in rows 80,000 to 89,999 and column 1 in rows 140,000 to 149,999.
            // The stretches do not overlap, so in the last case each column has to be narrowed by
            // different samples.
            const bool first = !c.first.empty() && row >= 80000 && row < 90000;
            const bool second = !c.second.empty() && row >= 140000 && row < 150000;
            bytes += (first ? c.first : std::to_string(row)) + "," + (second ? c.second : std::to_string(row % 97)) +
                     "\n";
        }
        // One file serves all the thread counts, so the readers differ in nothing but
        // sample_threads, and one thread has to give the same types as many.
        const std::string path = file(bytes);
        for (uint64_t threads : {1, 3, 8, 200}) {
            SCOPED_TRACE(threads);
            BufferedCSVReaderOptions options;
            options.file_path = path;
            options.sample_threads = threads;
            BufferedCSVReader reader(fs, allocator, options);
            EXPECT_EQ(reader.column_types, c.types);
            EXPECT_EQ(reader.column_names, (std::vector<std::string>{"A", "B"}));
            EXPECT_TRUE(reader.options.header);
        }
    }
}

TEST_F(CSVReaderTest, OneColumnDetectionKeepsQuotedValuesWhole) {
    // A one-column file as a CSV writer quotes it: another quote (or none) would cut the quoted values at the
    // delimiter or line break inside them and find more columns or rows.
    struct Case {
        const char* name;
        std::string bytes;
        Rows rows;
    };
    const std::vector<Case> cases = {
        {"a delimiter inside quotes", "K0\n\"a,b\"\nc\n", {{"a,b"}, {"c"}}},
        {"only a quoted value", "K0\n\"a,b\"\n", {{"a,b"}}},
        {"a line feed inside quotes", "K0\nx\n\"a\nb\"\ny\n", {{"x"}, {"a\nb"}, {"y"}}},
        {"a carriage return and line feed inside quotes", "K0\r\n\"a\r\nb\"\r\n", {{"a\r\nb"}}},
        {"an apostrophe and a delimiter", "K0\n\"it's, so\"\n'x\n", {{"it's, so"}, {"'x"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BufferedCSVReaderOptions options;
        options.file_path = file(c.bytes);
        // has_header marks the header as given, so what is left to find is the quote, the
        // delimiter and the types.
        options.has_header = true;
        options.header = true;
        BufferedCSVReader reader(fs, allocator, options);
        // The double quote has to win even in the last case, where an apostrophe stands inside one
        // value and opens another.
        EXPECT_EQ(reader.options.quote, "\"");
        EXPECT_EQ(reader.column_names, (std::vector<std::string>{"K0"}));
        EXPECT_EQ(readAll(reader), c.rows);
    }
}

TEST_F(CSVReaderTest, GivenColumnsChooseTheReadingThatFitsEveryRow) {
    // With one column given, a delimiter found in one value does not make the line before it a preamble.
    BufferedCSVReaderOptions options;
    options.file_path = file("K0\nq\xf0\x9f\x98\x80;\xc3\xa9\nplain\n");
    options.has_header = true;
    options.header = true;
    BufferedCSVReader reader(fs, allocator, options, {LogicalTypeId::STRING});
    // No skipped line and one column together show that K0 was kept as the header and the
    // semicolon as part of a value.
    EXPECT_EQ(reader.options.skip_rows, 0u);
    EXPECT_EQ(reader.options.num_cols, 1u);
    EXPECT_EQ(readAll(reader), (Rows{{"q\xf0\x9f\x98\x80;\xc3\xa9"}, {"plain"}}));
    // A file that has another number of columns in every row is still reported as such.
    options.file_path = file("x;y\n1;2\n");
    // The number of columns is checked in the constructor, so making the reader is enough to get
    // the error.
    expectRaises<ParsingException>([&] { BufferedCSVReader wrong(fs, allocator, options, {LogicalTypeId::DOUBLE}); },
                                   "Error while determining column types: found 2 columns but expected 1.");
}

TEST_F(CSVReaderTest, DetectionHoldsRowsToTheLineLimit) {
    // Short values make a long row without a long value: detection refuses it as it refuses a long value,
    // naming the file, instead of making a column of every value.
    const std::string piece(100000, '7');
    std::string row = piece;
    // Adds values until the row passes the limit: ten of them make 1,000,009 bytes with their
    // commas, and the eleventh brings it to 1,100,010.
    while (row.size() <= 1048576) {
        row += "," + piece;
    }
    const std::string limit = "Maximum line size of 1048576 bytes exceeded!";
    // The long row is tried as the first line, between short lines, and as a last line without a
    // line break.
    for (const std::string& bytes : {row + "\n", "a,b\n1,2\n" + row + "\n3,4\n", "a\n" + row}) {
        const std::string path = dir / ("f" + std::to_string(files) + ".csv");
        expectRaises<ParsingException>([&] { detect(bytes); }, limit + " (file \"" + path + "\")");
    }
    // Just below the limit the row is a table of one row.
    std::string shorter = piece;
    // Ten values and nine commas make 1,000,009 bytes, below the limit of 1,048,576. A run of
    // 100,000 digits is typed as STRING, not as a number.
    for (int i = 0; i < 9; i++) {
        shorter += "," + piece;
    }
    auto reader = detect(shorter + "\n");
    EXPECT_EQ(reader->column_types, std::vector<LogicalTypeId>(10, LogicalTypeId::STRING));
    EXPECT_EQ(readAll(*reader), (Rows{std::vector<std::string>(10, piece)}));
}

// Feeding a stream through a term's table finds the term where it ends; after a match the search starts afresh.
TEST(TextSearchShiftArrayTest, FindsTheTermWhereItEnds) {
    struct Case {
        std::string term;
        std::string stream;
        std::vector<uint64_t> ends;
    };
    // Ends are the offsets of a term's last byte. In a|b||c|||d the second match ends at 7, and
    // the bar at 8 starts a new search instead of pairing with the one before it. In aaab the
    // third a must keep two bytes matched, or the b would not complete aab. ababab gives one
    // match, ending at 3, because the two bytes left over are too few for another.
    const std::vector<Case> cases = {
        {",", "a,b,,c", {1, 3, 4}},
        {"||", "a|b||c|||d", {4, 7}},
        {"aab", "aaab", {3}},
        {"aab", "abaab", {4}},
        {"abab", "abaabab", {6}},
        {"abab", "ababab", {3}},
        {"xyz", "xyxyz xzy", {4}},
        {"\xFF\x01", "\xFF\xFF\x01", {2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.term + " in " + c.stream);
        const TextSearchShiftArray table(c.term);
        ASSERT_EQ(table.term_length, c.term.size());
        std::vector<uint64_t> ends;
        uint8_t state = 0;
        for (uint64_t i = 0; i < c.stream.size(); i++) {
            // The cast keeps bytes above 0x7f from turning negative where char is signed; the last
            // case depends on it.
            state = table.next(state, uint8_t(c.stream[i]));
            // The state counts the bytes of the term matched so far, so reaching the term's length
            // means that a match ends at i.
            if (state == table.term_length) {
                ends.push_back(i);
                state = 0;
            }
        }
        EXPECT_EQ(ends, c.ends);
    }
}

TEST(TextSearchShiftArrayTest, TableEntriesAndLengthLimit) {
    const TextSearchShiftArray empty;
    EXPECT_EQ(empty.term_length, 0u);
    // Without a term there is no table, so transitions stays null.
    EXPECT_EQ(empty.transitions, nullptr);
    EXPECT_EQ(TextSearchShiftArray("").transitions, nullptr);

    // For "aab": an 'a' after one 'a' makes two; an 'a' after two keeps two (the last two bytes are "aa"); a 'b'
    // after two ends the term and after one starts nothing.
    const TextSearchShiftArray aab("aab");
    struct Entry {
        uint8_t state;
        char byte;
        uint8_t next;
    };
    for (const Entry& e : std::vector<Entry>{{0, 'a', 1}, {0, 'b', 0}, {1, 'a', 2}, {1, 'b', 0}, {2, 'a', 2},
                                              {2, 'b', 3}, {2, 'c', 0}}) {
        EXPECT_EQ(aab.next(e.state, uint8_t(e.byte)), e.next) << int(e.state) << " " << e.byte;
    }

    // The state is a uint8_t that counts up to the term's length, and 255 is the largest count it
    // can hold.
    EXPECT_EQ(TextSearchShiftArray(std::string(255, ';')).term_length, 255u);
    expectRaises<NotImplementedException>([] { TextSearchShiftArray(std::string(256, ';')); },
                                          "Size of delimiter/quote/escape in CSV reader is limited to 255 bytes");
}

// Strings of 256 bytes or more are refused when the reader is made, with or without detection; shorter ones that
// are longer than a byte reach the parser, which refuses them.
TEST_F(CSVReaderTest, LongDialectStringsAreRefused) {
    const std::string path = file("a||b\n1||2\n");
    const std::string limit = "Size of delimiter/quote/escape in CSV reader is limited to 255 bytes";
    const std::string complex = "Complex CSV reader not implemented! Please use CSV with one byte delimiter and escape.";
    // One byte above the limit of 255.
    const std::string tooLong(256, '|');
    struct Case {
        std::string delimiter;
        std::string quote;
        std::string escape;
        bool auto_detect;
        std::string message;
    };
    // The first six cases make one of the three strings 256 bytes long and meet the length check,
    // with detection and without it. The last two use strings of two bytes, which pass that check
    // and fail in the parser, and detection already runs the parser inside the constructor.
    const std::vector<Case> cases = {
        {tooLong, "\"", "", false, limit},
        {",", tooLong, "", false, limit},
        {",", "\"", tooLong, false, limit},
        {",", tooLong, "", true, limit},
        {",", "\"", tooLong, true, limit},
        {tooLong, "\"", "", true, limit},
        {"||", "\"", "", true, complex},
        {",", "''", "", true, complex},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.delimiter.size()) + "/" + std::to_string(c.quote.size()) + "/" +
                     std::to_string(c.escape.size()) + (c.auto_detect ? " detected" : ""));
        BufferedCSVReaderOptions options = dialect(path, c.escape);
        // dialect turns detection off, so it is set again from the case.
        options.auto_detect = c.auto_detect;
        options.delimiter = c.delimiter;
        // The has_ flags go with strings that the caller sets. An escape counts as given when it
        // is not empty.
        options.has_delimiter = true;
        options.quote = c.quote;
        options.has_quote = true;
        options.has_escape = !c.escape.empty();
        expectRaises<NotImplementedException>(
            [&] { BufferedCSVReader(fs, allocator, options, std::vector<LogicalTypeId>(2, LogicalTypeId::STRING)); },
            c.message);
    }
    // Without detection a 255-byte delimiter opens the file and is refused at the first read.
    BufferedCSVReaderOptions options = dialect(path);
    options.delimiter = std::string(255, '|');
    BufferedCSVReader reader(fs, allocator, options, std::vector<LogicalTypeId>(2, LogicalTypeId::STRING));
    expectRaises<NotImplementedException>([&] { readAll(reader); }, complex);
}

TEST_F(CSVReaderTest, DetectionTakesQuotesThatQuoteNoValueAsText) {
    // Where no value is quoted as a whole, a quote that breaks rows is text: no quote in the dialect, the values as
    // written. Where one is, the quote stays and the line that breaks it is refused.
    struct Case {
        const char* name;
        std::string bytes;
        std::string quote;
        Rows rows;
    };
    // In the first two cases text follows a closing quote, which a quoted value does not allow, so
    // the row cannot be parsed with the double quote. In the third, the quote opens a value that
    // would run on over the line break. These end with an empty quote in the dialect, and the
    // quote bytes stay in the values. Where "x, y" is quoted as a whole, the quote is kept and the
    // comma inside is data.
    const std::vector<Case> cases = {
        {"a quoted word opens a value",
         "item,qty\n\"Red\" wine glass,4\nplate,12\n",
         "",
         {{"\"Red\" wine glass", "4"}, {"plate", "12"}}},
        {"a quoted number and a word, semicolons",
         "item;n\n\"6\" tall;1\ncup;2\n",
         "",
         {{"\"6\" tall", "1"}, {"cup", "2"}}},
        {"a header ending in an opening quote", "id,value,\"\n1,2,x\n3,4,y\n", "", {{"1", "2", "x"}, {"3", "4", "y"}}},
        {"a quoted value elsewhere keeps the quote", "a,b\n\"x, y\",1\nz,2\n", "\"", {{"x, y", "1"}, {"z", "2"}}},
        {"no quote at all keeps the double quote", "a,b\nx,1\n", "\"", {{"x", "1"}}},
    };
    for (const Case& c : cases) {
        auto reader = detect(c.bytes);
        EXPECT_EQ(reader->options.quote, c.quote) << c.name;
        EXPECT_EQ(readAll(*reader), c.rows) << c.name;
    }
}

TEST_F(CSVReaderTest, ALineAloneOfNamesIsAHeaderOverNoRows) {
    struct Case {
        std::string bytes;
        bool header;
        std::vector<std::string> names;
    };
    // One value that cannot be a name makes the whole line a row: x,2 is data although x by itself
    // would do as a name. A name that starts with an underscore gets COLUMN_ in front, and
    // accented letters lose their accents, which gives ETE.
    const std::vector<Case> cases = {
        {"X\n", true, {"X"}},
        {"code,Name_2\n", true, {"CODE", "NAME_2"}},
        {"_id,\xC3\xA9t\xC3\xA9\n", true, {"COLUMN__ID", "ETE"}},
        // Numbers, digits, dates, booleans and empty values are rows.
        {"1,2\n", false, {"column0", "column1"}},
        {"x,2\n", false, {"column0", "column1"}},
        {"2020-01-02,x\n", false, {"column0", "column1"}},
        {"true,x\n", false, {"column0", "column1"}},
        {"x,\n", false, {"column0", "column1"}},
        {"9abc\n", false, {"column0"}},
    };
    for (const Case& c : cases) {
        auto reader = detect(c.bytes);
        EXPECT_EQ(reader->options.header, c.header) << c.bytes;
        EXPECT_EQ(reader->column_names, c.names) << c.bytes;
        // A header leaves no row behind; otherwise the line itself is the single row.
        EXPECT_EQ(readAll(*reader).size(), c.header ? 0u : 1u) << c.bytes;
    }
}

TEST_F(CSVReaderTest, LineNumbersCountLineBreaksInsideQuotes) {
    // After reading, the reader has counted the lines of the file: LF, CR LF or CR, inside quotes too.
    struct Case {
        const char* name;
        std::string bytes;
        uint64_t lines;
    };
    // Line breaks are counted wherever they stand. CR LF is one break, while LF followed by CR is
    // two, so the last case has two inside the quotes and one at the end.
    const std::vector<Case> cases = {
        {"no quoted line break", "a,b\nc,d\n", 2},
        {"an LF inside quotes", "\"a\nb\",c\nd,e\n", 3},
        {"a CR LF inside quotes", "\"a\r\nb\",c\r\nd,e\r\n", 3},
        {"a CR inside quotes", "\"a\rb\",c\nd,e\n", 3},
        {"CR LF split by nothing else, twice", "\"a\r\n\r\nb\",c\n", 3},
        {"LF then CR", "\"a\n\rb\",c\n", 3},
    };
    for (const Case& c : cases) {
        BufferedCSVReader reader(fs, allocator, dialect(file(c.bytes)), {LogicalTypeId::STRING, LogicalTypeId::STRING});
        // The rows are dropped. Reading to the end is what brings line_number up to the whole
        // file.
        readAll(reader);
        EXPECT_EQ(reader.line_number, c.lines) << c.name;
    }
}

TEST_F(CSVReaderTest, AFileFoundEmptyWhereItsHeaderWasLookedForStaysEmptyUntilReadFromItsStart) {
    // Another program writes the file once the reader has looked for its header (or its lines to skip) and found
    // nothing: reading on must not take those lines for rows. Read again from the start, it is read whole.
    struct Case {
        bool header;
        uint64_t skipRows;
        std::string bytes;
    };
    for (const Case& c : std::vector<Case>{{true, 0, "X\n-5\n"}, {false, 1, "# made by a logger\n1\n2\n"},
                                           {true, 1, "# made by a logger\nX\n-5\n"}}) {
        // Empty while the reader is made; the bytes of the case are written after that.
        const std::string path = file("");
        BufferedCSVReaderOptions options = dialect(path, "", c.header);
        options.skip_rows = c.skipRows;
        options.num_cols = 1;
        BufferedCSVReader reader(fs, allocator, options, {LogicalTypeId::STRING});
        // holds_no_line is set in the two cases that look for a header and stays unset in the one
        // that just skips a line.
        EXPECT_EQ(reader.holds_no_line, c.header) << c.bytes;
        writeFile(path, c.bytes);
        EXPECT_EQ(readAll(reader), Rows{}) << c.bytes;
        // Starts over from the first byte and now finds the lines to skip and the header in the
        // new contents. The guess is BIGINT with no text noted because neither the comment line
        // nor X counts as a value.
        reader.sampleTypes();
        EXPECT_EQ(reader.sampledGuesses().at(0).type(), LogicalTypeId::BIGINT) << c.bytes;
        EXPECT_EQ(reader.sampledGuesses().at(0).text_value, "") << c.bytes;
        if (c.header) {
            EXPECT_EQ(reader.header_row, std::vector<std::string>{"X"}) << c.bytes;
        }
    }
}

namespace {

// The local file system, counting the reads made from files.
class ReadCountingFileSystem : public LocalFileSystem {
public:
    // Both overloads count, so a read at a given location is seen as well. A call that returns 0
    // at the end of the file counts too.
    int64_t read(FileHandle& handle, void* buffer, int64_t count) override {
        reads++;
        return LocalFileSystem::read(handle, buffer, count);
    }
    void read(FileHandle& handle, void* buffer, int64_t count, uint64_t location) override {
        reads++;
        LocalFileSystem::read(handle, buffer, count, location);
    }

    uint64_t reads = 0;
};

} // namespace

TEST_F(CSVReaderTest, DetectionReadsASmallFileOnce) {
    // Each of detection's trials (every delimiter under every quote) parses the same first bytes: a small file's
    // are read once and parsed again from the buffer.
    struct Case {
        const char* name;
        std::string bytes;
        Rows rows;
    };
    const std::vector<Case> cases = {
        {"header and rows", "X,Y\n1,2\n3,4\n", {{"1", "2"}, {"3", "4"}}},
        {"no line break at the end", "X,Y\n1,2\n3,4", {{"1", "2"}, {"3", "4"}}},
        {"byte order mark", "\xEF\xBB\xBFX;Y\r\n1;2\r\n", {{"1", "2"}}},
        {"quoted line break", "X,Y\n\"a\nb\",2\n", {{"a\nb", "2"}}},
        {"one column", "X\n1\n2\n", {{"1"}, {"2"}}},
        {"header only", "X,Y\n", {}},
    };
    for (const Case& c : cases) {
        // A new file system per case, so the count starts at 0.
        ReadCountingFileSystem counting;
        BufferedCSVReaderOptions options;
        options.file_path = file(c.bytes);
        BufferedCSVReader reader(counting, allocator, options);
        // The rows are read before the count is checked, so it includes the reads of detection and
        // those of the row pass.
        Rows rows = readAll(reader);
        EXPECT_EQ(rows, c.rows) << c.name;
        // Read once, its end found by the trials once and by each later step (the header, the rows) once more:
        // not once for each of the twenty trials.
        EXPECT_LE(counting.reads, 6u) << c.name;
    }
}

namespace {

// The local file system, where another program writes the file (`change`) right after the first read that found
// its end: during detection's first trial.
class ChangedAtItsEndFileSystem : public LocalFileSystem {
public:
    // Passes the read on and runs change after the first one that returns 0. The caller still gets
    // that 0, so the reader takes the file as ended although it now has other contents.
    int64_t read(FileHandle& handle, void* buffer, int64_t count) override {
        int64_t got = LocalFileSystem::read(handle, buffer, count);
        if (got == 0 && !changed) {
            // Set before the call, so change runs once even if it leads to another read at an end.
            changed = true;
            change();
        }
        return got;
    }
    using LocalFileSystem::read;

    // Has to be set before a read reaches the end of a file, since calling an empty std::function
    // throws.
    std::function<void()> change;
    bool changed = false;
};

} // namespace

TEST_F(CSVReaderTest, DetectionCountsTheLinesBeforeTheTableInTheBytesItParsed) {
    // Every trial parses the bytes the first one read; the lines before the table are counted in them too, not in
    // what the file holds once another program has rewritten it.
    const std::string bytes = "# made by a logger\nA;B\n1;2\n3;4\n";
    // The first rewrite has no line before its header, and the second is empty. Counting in either
    // would not find the one line that stands before A;B in the bytes that were parsed.
    for (const std::string& rewritten : {std::string("A;B\n1;2\n3;4\n5;6\n7;8\n9;0\n"), std::string()}) {
        ChangedAtItsEndFileSystem changing;
        BufferedCSVReaderOptions options;
        options.file_path = file(bytes);
        // Captures options and rewritten by reference. Both outlive the reader, which reaches the
        // end of the file while it is being constructed.
        changing.change = [&] { writeFile(options.file_path, rewritten); };
        BufferedCSVReader reader(changing, allocator, options);
        // Without this check the rest could pass even if the file had not been changed.
        EXPECT_TRUE(changing.changed) << rewritten;
        EXPECT_EQ(reader.options.delimiter, ";") << rewritten;
        EXPECT_EQ(reader.options.skip_rows, 1u) << rewritten;
        EXPECT_EQ(reader.column_names, (std::vector<std::string>{"A", "B"})) << rewritten;
    }
}

TEST_F(CSVReaderTest, ASampleTakenAfterTheRowsWereReadReadsTheLinesWrittenSince) {
    // As for a file found empty: a reader that read its rows up to the end and samples again from the start reads
    // the lines another program wrote meanwhile.
    const std::string path = file("X\n-5\n");
    BufferedCSVReaderOptions options = dialect(path, "", true);
    options.num_cols = 1;
    BufferedCSVReader reader(fs, allocator, options, {LogicalTypeId::STRING});
    // Takes the reader to the end of the file before the file is rewritten.
    EXPECT_EQ(readAll(reader), (Rows{{"-5"}}));
    // The first two lines stay as they were, and a third is added that the reader's pass over the
    // rows did not see.
    writeFile(path, "X\n-5\nnone\n");
    reader.sampleTypes();
    // The added line makes the column text: -5 alone would give BIGINT.
    EXPECT_EQ(reader.sampledGuesses().at(0).type(), LogicalTypeId::STRING);
    EXPECT_EQ(reader.sampledGuesses().at(0).text_value, "none");
}
