/*
 * Tests the Parquet reader on files put together in memory, page by page, so that a test decides
 * on single bytes. The builder helpers return a file as a string, the reader scans it into chunks,
 * and cells are compared as raw bytes, a null being the marker value of its type. The first tests
 * cover types, page kinds and damaged input; later ones cover skipping row groups by statistics,
 * gathering row groups into read units, and agreeing on one column type across several files. In
 * that last part the readers must meet in a type before they are scanned, since the scan delivers
 * that type.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "optimizer/table_filter.hpp"
#include "parquet_file_builder.hpp"
#include "test_support.hpp"

namespace zelkor {
namespace {

using namespace parquet_test;
using testing_support::expectRaises;
using CT = format::ConvertedType;
using PT = format::Type;

// One OPTIONAL column of two rows, a value and a null, in one PLAIN page.
std::string twoRowFile(const format::SchemaElement& element, const std::string& value) {
    // Parquet stores no value for a null: the presence levels say "value, null" and a single value
    // follows them. The group therefore states 2 rows while the page carries one value.
    return FileBuilder().column(element).rowGroup(2, {Chunk{{dataPage(2, presence({true, false}) + value)}}}).build();
}

// Eight bytes of nanoseconds within the day, then four bytes of day number. Day 2440588 is
// 1970-01-01, so int96(1500000, 2440589) is one day and 1500 microseconds after the epoch:
// 86400001500.
std::string int96(uint64_t nanos, uint32_t day) { return bytesOf(nanos) + bytesOf(day); }

// These three choose the unit of a timestamp annotation. The Thrift setter also marks the member
// as present; assigning the member alone would leave the unit out of the written schema.
const auto NANOS = [](format::TimeUnit& unit) { unit.__set_NANOS(format::NanoSeconds()); };
const auto MICROS = [](format::TimeUnit& unit) { unit.__set_MICROS(format::MicroSeconds()); };
const auto MILLIS = [](format::TimeUnit& unit) { unit.__set_MILLIS(format::MilliSeconds()); };

TEST(ParquetReaderTest, EveryTypeReadsItsValueAndItsNullMarker) {
    // `value` is what the page stores and `expected` is what the engine holds, and the two may
    // differ in width: an INT_8 of -7 takes four bytes in the page and one in the cell. `null` is
    // the marker expected in the second row.
    struct Case {
        const char* label;
        format::SchemaElement element;
        std::string value;
        LogicalType type;
        std::string expected;
        std::string null;
    };
    const std::string text40 = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
    // DECIMAL values in fixed-length arrays are big-endian two's complement: FF 85 is -123, and 01
    // 00 02 is 65536 + 2 = 65538. That last literal needs an explicit length, because it holds a
    // zero byte. An INT32 DECIMAL reads with width 9 and an INT64 one with width 18 whatever
    // smaller precision the file states, while a fixed-length one keeps its own. For the lowest
    // nanosecond value, C++ division truncates towards zero, so the floor is the quotient minus 1.
    const std::vector<Case> cases = {
        {"BOOLEAN", leaf("c", PT::BOOLEAN), booleans({true}), LogicalTypeId::BOOLEAN, bytesOf<uint8_t>(1),
         bytesOf<uint8_t>(255)},
        {"INT32", leaf("c", PT::INT32), bytesOf<int32_t>(-7), LogicalTypeId::INTEGER, bytesOf<int32_t>(-7),
         bytesOf<int32_t>(INT32_MAX)},
        {"INT32 INT_8", leaf("c", PT::INT32, CT::INT_8), bytesOf<int32_t>(-7), LogicalTypeId::TINYINT,
         bytesOf<int8_t>(-7), bytesOf<int8_t>(INT8_MAX)},
        {"INT32 INT_16", leaf("c", PT::INT32, CT::INT_16), bytesOf<int32_t>(-7), LogicalTypeId::SMALLINT,
         bytesOf<int16_t>(-7), bytesOf<int16_t>(INT16_MAX)},
        {"INT32 UINT_8", leaf("c", PT::INT32, CT::UINT_8), bytesOf<int32_t>(200), LogicalTypeId::UTINYINT,
         bytesOf<uint8_t>(200), bytesOf<uint8_t>(255)},
        {"INT32 UINT_16", leaf("c", PT::INT32, CT::UINT_16), bytesOf<int32_t>(60000), LogicalTypeId::USMALLINT,
         bytesOf<uint16_t>(60000), bytesOf<uint16_t>(65535)},
        {"INT32 UINT_32", leaf("c", PT::INT32, CT::UINT_32), bytesOf<uint32_t>(4000000000u), LogicalTypeId::UINTEGER,
         bytesOf<uint32_t>(4000000000u), bytesOf<uint32_t>(UINT32_MAX)},
        {"INT32 DATE", leaf("c", PT::INT32, CT::DATE), bytesOf<int32_t>(-1), LogicalType::createDate(),
         bytesOf<int32_t>(-1), bytesOf<int32_t>(INT32_MAX)},
        {"INT32 DECIMAL(5,2)", leaf("c", PT::INT32, CT::DECIMAL, 0, 2, 5), bytesOf<int32_t>(-123),
         LogicalType::createDecimal(9, 2), bytesOf<int32_t>(-123), bytesOf<int32_t>(INT32_MAX)},
        {"INT64 DECIMAL(12,2)", leaf("c", PT::INT64, CT::DECIMAL, 0, 2, 12), bytesOf<int64_t>(-123),
         LogicalType::createDecimal(18, 2), bytesOf<int64_t>(-123), bytesOf<int64_t>(INT64_MAX)},
        {"INT64", leaf("c", PT::INT64), bytesOf<int64_t>(INT64_MIN), LogicalTypeId::BIGINT, bytesOf<int64_t>(INT64_MIN),
         bytesOf<int64_t>(INT64_MAX)},
        {"INT64 UINT_64", leaf("c", PT::INT64, CT::UINT_64), bytesOf<uint64_t>(uint64_t(1) << 63),
         LogicalTypeId::UBIGINT, bytesOf<uint64_t>(uint64_t(1) << 63), bytesOf<uint64_t>(UINT64_MAX)},
        {"INT64 UINT_32 stays signed", leaf("c", PT::INT64, CT::UINT_32), bytesOf<int64_t>(-5), LogicalTypeId::BIGINT,
         bytesOf<int64_t>(-5), bytesOf<int64_t>(INT64_MAX)},
        {"TIMESTAMP_MILLIS", leaf("c", PT::INT64, CT::TIMESTAMP_MILLIS), bytesOf<int64_t>(1),
         LogicalType::createTimestamp(), bytesOf<int64_t>(1000), bytesOf<int64_t>(INT64_MAX)},
        {"TIMESTAMP_MICROS", leaf("c", PT::INT64, CT::TIMESTAMP_MICROS), bytesOf<int64_t>(-1),
         LogicalType::createTimestamp(), bytesOf<int64_t>(-1), bytesOf<int64_t>(INT64_MAX)},
        // Without an annotation the stored integer is what is read.
        {"INT64 nanoseconds", leaf("c", PT::INT64), bytesOf<int64_t>(1500), LogicalTypeId::BIGINT,
         bytesOf<int64_t>(1500), bytesOf<int64_t>(INT64_MAX)},
        // A timestamp annotation gives the unit; nanoseconds are floored to the microsecond, before 1970 too.
        {"TIMESTAMP(NANOS)", timestampLeaf("c", NANOS), bytesOf<int64_t>(1704164645123456789),
         LogicalType::createTimestamp(), bytesOf<int64_t>(1704164645123456), bytesOf<int64_t>(INT64_MAX)},
        {"TIMESTAMP(NANOS) -1", timestampLeaf("c", NANOS), bytesOf<int64_t>(-1), LogicalType::createTimestamp(),
         bytesOf<int64_t>(-1), bytesOf<int64_t>(INT64_MAX)},
        {"TIMESTAMP(NANOS) -1000", timestampLeaf("c", NANOS), bytesOf<int64_t>(-1000), LogicalType::createTimestamp(),
         bytesOf<int64_t>(-1), bytesOf<int64_t>(INT64_MAX)},
        {"TIMESTAMP(NANOS) -1001", timestampLeaf("c", NANOS), bytesOf<int64_t>(-1001), LogicalType::createTimestamp(),
         bytesOf<int64_t>(-2), bytesOf<int64_t>(INT64_MAX)},
        {"TIMESTAMP(NANOS) lowest", timestampLeaf("c", NANOS), bytesOf<int64_t>(INT64_MIN),
         LogicalType::createTimestamp(), bytesOf<int64_t>(INT64_MIN / 1000 - 1), bytesOf<int64_t>(INT64_MAX)},
        {"TIMESTAMP(MICROS)", timestampLeaf("c", MICROS), bytesOf<int64_t>(-7), LogicalType::createTimestamp(),
         bytesOf<int64_t>(-7), bytesOf<int64_t>(INT64_MAX)},
        {"TIMESTAMP(MILLIS)", timestampLeaf("c", MILLIS), bytesOf<int64_t>(-7), LogicalType::createTimestamp(),
         bytesOf<int64_t>(-7000), bytesOf<int64_t>(INT64_MAX)},
        {"INT96 keeps microseconds", leaf("c", PT::INT96), int96(1500000, 2440589), LogicalType::createTimestamp(),
         bytesOf<int64_t>(86400001500), bytesOf<int64_t>(INT64_MAX)},
        {"INT96 before 1970", leaf("c", PT::INT96), int96(86399999999000, 2440587), LogicalType::createTimestamp(),
         bytesOf<int64_t>(-1), bytesOf<int64_t>(INT64_MAX)},
        {"FLOAT", leaf("c", PT::FLOAT), bytesOf<float>(-0.0f), LogicalTypeId::FLOAT, bytesOf<float>(-0.0f),
         bytesOf<float>(std::numeric_limits<float>::max())},
        {"DOUBLE", leaf("c", PT::DOUBLE), bytesOf<double>(1e-30), LogicalTypeId::DOUBLE, bytesOf<double>(1e-30),
         bytesOf<double>(std::numeric_limits<double>::max())},
        {"BYTE_ARRAY UTF8", leaf("c", PT::BYTE_ARRAY, CT::UTF8), lengthPrefixed({text40}), LogicalTypeId::STRING,
         text40, ""},
        {"BYTE_ARRAY keeps NUL", leaf("c", PT::BYTE_ARRAY), lengthPrefixed({std::string("ab\0cd", 5)}),
         LogicalTypeId::STRING, std::string("ab\0cd", 5), ""},
        {"FLBA(3)", leaf("c", PT::FIXED_LEN_BYTE_ARRAY, std::nullopt, 3), "xyz", LogicalTypeId::STRING, "xyz", ""},
        {"FLBA(2) DECIMAL(4,3)", leaf("c", PT::FIXED_LEN_BYTE_ARRAY, CT::DECIMAL, 2, 3, 4), "\xFF\x85",
         LogicalType::createDecimal(4, 3), bytesOf<int16_t>(-123), bytesOf<int16_t>(INT16_MAX)},
        {"FLBA(16) DECIMAL(18,3)", leaf("c", PT::FIXED_LEN_BYTE_ARRAY, CT::DECIMAL, 16, 3, 18),
         std::string(15, '\xFF') + "\x85", LogicalType::createDecimal(18, 3), bytesOf<int64_t>(-123),
         bytesOf<int64_t>(INT64_MAX)},
        {"FLBA(3) positive DECIMAL(9,0)", leaf("c", PT::FIXED_LEN_BYTE_ARRAY, CT::DECIMAL, 3, 0, 9),
         std::string("\x01\x00\x02", 3), LogicalType::createDecimal(9, 0), bytesOf<int32_t>(65538),
         bytesOf<int32_t>(INT32_MAX)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const ReadResult result = readFile(twoRowFile(c.element, c.value));
        ASSERT_EQ(result.types.size(), 1u);
        EXPECT_TRUE(result.types[0] == c.type) << result.types[0].toString();
        // Width and scale are also compared one by one, so a failure shows which of the two is
        // off.
        if (c.type.getLogicalTypeId() == LogicalTypeId::DECIMAL) {
            EXPECT_EQ(result.types[0].getDecimalWidth(), c.type.getDecimalWidth());
            EXPECT_EQ(result.types[0].getDecimalScale(), c.type.getDecimalScale());
        }
        // Row 0 is the stored value and row 1 the null, in the order twoRowFile writes them.
        EXPECT_EQ(result.columns[0], (std::vector<std::string>{c.expected, c.null}));
    }
}

// These files have no row groups: building the reader must already fail, from the schema alone.
// The second part is about values, so there the error comes up during the read and names the row
// group and column as well.
TEST(ParquetReaderTest, UnreadableSchemasAreRefused) {
    struct Case {
        const char* label;
        std::vector<format::SchemaElement> columns;
        std::string message;
    };
    // A schema is a flat list in which a group is followed by its children. This group claims one
    // child, so the element listed after it belongs to it and not to the root.
    format::SchemaElement group;
    group.name = "g";
    group.__set_num_children(1);
    format::SchemaElement list = group;
    list.__set_repetition_type(format::FieldRepetitionType::REPEATED);
    format::SchemaElement repeatedLeaf = leaf("r", PT::INT32);
    repeatedLeaf.__set_repetition_type(format::FieldRepetitionType::REPEATED);
    format::SchemaElement flbaWithoutLength = leaf("f", PT::FIXED_LEN_BYTE_ARRAY);
    const std::vector<Case> cases = {
        {"BYTE_ARRAY DECIMAL",
         {leaf("d", PT::BYTE_ARRAY, CT::DECIMAL, 0, 2, 9)},
         "DECIMAL parquet type is not supported without scale and precision."},
        {"FLBA DECIMAL without scale",
         {leaf("d", PT::FIXED_LEN_BYTE_ARRAY, CT::DECIMAL, 4, -1, 9)},
         "DECIMAL parquet type is not supported without scale and precision."},
        {"FLBA without type_length", {flbaWithoutLength}, "ARRAY parquet type is not supported."},
        {"struct", {group, leaf("x", PT::INT32)}, "Struct parquet type not supported!"},
        {"list", {leaf("a", PT::INT32), list, leaf("x", PT::INT32)}, "Struct parquet type not supported!"},
        {"repeated leaf", {repeatedLeaf}, "List parquet type not supported!"},
        {"FLBA DECIMAL wider than 18 digits",
         {leaf("d", PT::FIXED_LEN_BYTE_ARRAY, CT::DECIMAL, 16, 2, 38)},
         "column \"d\" is DECIMAL(38,2), wider than the 18 digits of the widest DECIMAL this engine holds: cast it "
         "to DOUBLE or to a DECIMAL of at most 18 digits before writing the file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FileBuilder builder;
        for (const auto& column : c.columns) {
            builder.column(column);
        }
        // The root has to count its direct children and not all elements. In the lists of more
        // than one element the last one is the child of the group before it: {a, list, x} has
        // three elements and two root children, {group, x} has two and one. A single element is
        // itself the root's child.
        builder.metadata.schema[0].num_children = c.columns.size() - (c.columns.size() > 1 ? 1 : 0);
        expectRaises<ParsingException>([&] { ParquetReader reader(memoryOpener(builder.build())); },
                                       "Failed to read Parquet file \"test.parquet\": " + c.message);
    }
    // A zero byte is kept, but does not hide invalid UTF-8 after it.
    for (const std::string& bad :
         {std::string("\xC3\x28"), std::string("ab\0\xC3\x28", 5), std::string("\0\0\xFF", 3)}) {
        // C3 opens a two-byte sequence and 28 cannot continue it; FF occurs nowhere in UTF-8. The
        // strings with zero bytes are given lengths, since a plain literal would end at the first
        // zero. The column has no UTF8 annotation, so the check has to apply to bare BYTE_ARRAY
        // too.
        expectRaises<ParsingException>(
            [&] { readFile(twoRowFile(leaf("s", PT::BYTE_ARRAY), lengthPrefixed({bad}))); },
            "Invalid string encoding found in Parquet file: value is not UTF8! (file \"test.parquet\", row group 0, "
            "column \"s\")");
    }
}

// Expected cells for a run of INT32 values, as the raw bytes cellOf gives: ints(3000, 1500) covers
// 3000 to 4499.
std::vector<std::string> ints(int32_t first, int32_t count) {
    std::vector<std::string> out;
    for (int32_t i = 0; i < count; i++) {
        out.push_back(bytesOf<int32_t>(first + i));
    }
    return out;
}

// The same run as numbers, for plain() to encode into a page. Keeping its arguments equal to those
// of ints() makes a page and its expectation match.
std::vector<int32_t> range(int32_t first, int32_t count) {
    std::vector<int32_t> out;
    for (int32_t i = 0; i < count; i++) {
        out.push_back(first + i);
    }
    return out;
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(ParquetReaderTest, PagesOfEveryKindFollowOneAnother) {
    // The INT32 marker of a null, which stands for the missing rows in the expected lists below.
    const std::string all = bytesOf<int32_t>(INT32_MAX);
    // Indexes 0, 1, 2, 0, 1, 2 and so on point into the entries 0, 10 and 20, so the expected
    // value is the index times 10.
    std::vector<uint32_t> indexes(600);
    for (uint32_t i = 0; i < 600; i++) {
        indexes[i] = i % 3;
    }
    std::vector<std::string> fromDictionary;
    for (uint32_t index : indexes) {
        fromDictionary.push_back(bytesOf<int32_t>(int32_t(index) * 10));
    }
    // `rows` is the row count of the single row group and has to equal the sum of the value counts
    // of its data pages, nulls included: two pages of 600 make 1200.
    struct Case {
        const char* label;
        std::vector<Page> pages;
        int32_t rows;
        std::vector<std::string> expected;
    };
    // A dictionary page body is the levels, one byte of index bit width, then the index runs. In
    // the case with nulls in runs, the levels are two zeros and then 1, 0, 1, 1, and three indexes
    // of 1 follow, which gives null, null, 6, null, 6, 6. With all rows null, nothing follows the
    // width byte. A width of 0 is legal and sends both rows to entry 0, here 9. The version 2 page
    // passes its levels apart from its values and states its null count.
    const std::vector<Case> cases = {
        {"dictionary then PLAIN in one chunk",
         {dictionaryPage(3, plain<int32_t>({0, 10, 20})),
          dataPage(600, withLength(rleRun(600, 1, 1)) + "\x02" + bitPackedRun(indexes, 2),
                   format::Encoding::RLE_DICTIONARY),
          dataPage(600, presence(std::vector<bool>(600, true)) + plain(range(0, 600)))},
         1200,
         concat(fromDictionary, ints(0, 600))},
        {"PLAIN_DICTIONARY with nulls in runs",
         {dictionaryPage(2, plain<int32_t>({5, 6})),
          dataPage(6, withLength(rleRun(2, 0, 1) + bitPackedRun({1, 0, 1, 1}, 1)) + "\x01" + rleRun(3, 1, 1),
                   format::Encoding::PLAIN_DICTIONARY)},
         6,
         {all, all, bytesOf<int32_t>(6), all, bytesOf<int32_t>(6), bytesOf<int32_t>(6)}},
        {"every row of a dictionary page null",
         {dictionaryPage(1, plain<int32_t>({5})),
          dataPage(3, withLength(rleRun(3, 0, 1)) + "\x01", format::Encoding::RLE_DICTIONARY)},
         3,
         {all, all, all}},
        {"pages of 600 and 600",
         {dataPage(600, presence(std::vector<bool>(600, true)) + plain(range(0, 600))),
          dataPage(600, presence(std::vector<bool>(600, true)) + plain(range(600, 600)))},
         1200,
         ints(0, 1200)},
        {"index page and a page of no values passed over",
         {indexPage(), dataPage(0, presence({})), dataPage(2, presence({true, true}) + plain<int32_t>({1, 2}))},
         2,
         ints(1, 2)},
        {"index page between dictionary and data",
         {dictionaryPage(1, plain<int32_t>({9})), indexPage(),
          dataPage(2, presence({true, true}) + std::string(1, '\0') + rleRun(2, 0, 0),
                   format::Encoding::RLE_DICTIONARY)},
         2,
         {bytesOf<int32_t>(9), bytesOf<int32_t>(9)}},
        {"version 2 page",
         {dataPageV2(3, 1, bitPackedRun({1, 0, 1}, 1), plain<int32_t>({4, 5}))},
         3,
         {bytesOf<int32_t>(4), all, bytesOf<int32_t>(5)}},
    };
    // The format's codec numbers for uncompressed, Snappy, GZIP and ZSTD. Running the same pages
    // through all four shows that page limits and levels are found alike after decompression.
    for (int32_t codec : {0, 1, 2, 6}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.label) + " " + codecName(codec));
            const std::string file =
                FileBuilder().column(leaf("x", PT::INT32)).rowGroup(c.rows, {Chunk{c.pages, codec}}).build();
            EXPECT_EQ(readFile(file).columns[0], c.expected);
        }
    }
}

// PLAIN booleans are packed eight to a byte and a page starts on a fresh byte. The first page uses
// three bits, so a reader that carried its bit position over would start the second page at bit 3.
// The ten values of the second page also cross a byte boundary.
TEST(ParquetReaderTest, BooleansStartAtBitZeroOfEveryPage) {
    const std::string file =
        FileBuilder()
            .column(leaf("b", PT::BOOLEAN))
            .rowGroup(
                13,
                {Chunk{{dataPage(3, presence({true, true, true}) + booleans({true, false, true})),
                        dataPage(10, presence(std::vector<bool>(10, true)) +
                                         booleans({false, true, true, false, true, false, true, true, false, true}))}}})
            .build();
    std::vector<std::string> expected;
    // Three values from the first page, then ten from the second.
    for (int bit : {1, 0, 1, 0, 1, 1, 0, 1, 0, 1, 1, 0, 1}) {
        expected.push_back(bytesOf<uint8_t>(uint8_t(bit)));
    }
    EXPECT_EQ(readFile(file).columns[0], expected);
}

TEST(ParquetReaderTest, LongStringsOutliveTheirPages) {
    // Thirty bytes each, beside the five of "short", and spread over two pages: a cell that merely
    // pointed into the first page's buffer could be overwritten by the second page before the
    // chunk is looked at.
    const std::string a(30, 'a');
    const std::string b(30, 'b');
    const std::string file =
        FileBuilder()
            .column(leaf("s", PT::BYTE_ARRAY, CT::UTF8))
            .rowGroup(4, {Chunk{{dataPage(2, presence({true, true}) + lengthPrefixed({a, "short"})),
                                 dataPage(2, presence({true, false}) + lengthPrefixed({b}))}}})
            .build();
    // Declared outside the block so that it is still alive when the reader and the state are
    // destroyed.
    DataChunk chunk;
    {
        // The reader and its scan state, with their page buffers, go away; the chunk's strings stay valid.
        ParquetReader reader(memoryOpener(file));
        ParquetReaderScanState state;
        // File column 0 goes to the chunk's first column, row group 0 is the one group to read,
        // and no filter is given. The chunk has to be set up with the reader's types before it is
        // passed to scan.
        reader.initializeScan(state, {0}, {0}, nullptr);
        chunk.initialize(reader.returnTypes);
        ASSERT_TRUE(reader.scan(state, chunk));
    }
    EXPECT_EQ(cellOf(chunk.columns[0], 0), a);
    EXPECT_EQ(cellOf(chunk.columns[0], 1), "short");
    EXPECT_EQ(cellOf(chunk.columns[0], 2), b);
    EXPECT_EQ(cellOf(chunk.columns[0], 3), "");
}

TEST(ParquetReaderTest, CorruptFilesRaiseClearErrors) {
    const std::string good = twoRowFile(leaf("x", PT::INT32), bytesOf<int32_t>(1));
    // A Parquet file ends with the footer, its length in four bytes, and the four magic bytes, so
    // the length sits eight bytes before the end.
    const auto withFooterLength = [&](uint32_t length) {
        std::string file = good;
        std::memcpy(file.data() + file.size() - 8, &length, 4);
        return file;
    };
    // Builds a one-page file and then puts false sizes into its page header. The header is part of
    // the byte stream and offsets in the footer refer to it, so the new header may not change in
    // length. The second encoding, with the true sizes, stands for the header already in the file;
    // it matches for uncompressed pages, where both sizes equal the body's.
    const auto pageWith = [&](int32_t values, const std::string& body, int32_t compressed, int32_t uncompressed,
                              int32_t codec = 0) {
        FileBuilder builder;
        builder.column(leaf("x", PT::INT32)).rowGroup(values, {Chunk{{dataPage(values, body)}, codec}});
        std::string file = builder.build();
        // Rewrite the page header in place with the given sizes.
        format::PageHeader header = dataPage(values, body).header;
        header.compressed_page_size = compressed;
        header.uncompressed_page_size = uncompressed;
        std::string encoded;
        appendThrift(header, encoded);
        format::PageHeader original = header;
        original.compressed_page_size = int32_t(body.size());
        original.uncompressed_page_size = int32_t(body.size());
        std::string originalEncoded;
        appendThrift(original, originalEncoded);
        // Thrift's compact protocol writes integers with a varying number of bytes: -64 to 63 take
        // one, larger ones more. If the false sizes need another length the patch is impossible,
        // and the empty string makes the ASSERT_FALSE in the loop below fail instead of testing a
        // file broken in some other way.
        if (encoded.size() != originalEncoded.size()) {
            return std::string();
        }
        // The first page header follows the four magic bytes at the start of the file.
        file.replace(4, encoded.size(), encoded);
        return file;
    };
    const std::string body = presence({true, true}) + plain<int32_t>({1, 2});
    // `message` is compared as a prefix, because some errors go on with a library's text or with
    // the place of the failure.
    struct Case {
        const char* label;
        std::string file;
        std::string message;
    };
    std::string noMagic = good;
    noMagic[noMagic.size() - 1] = 'X';
    std::string garbled = good;
    // Overwrites 22 bytes at the tail of the footer and leaves the last eight alone, so the length
    // and magic checks pass and the failure has to come from decoding the footer.
    for (uint64_t i = garbled.size() - 30; i < garbled.size() - 8; i++) {
        garbled[i] = char(0xFF);
    }
    FileBuilder lzoBuilder;
    lzoBuilder.column(leaf("x", PT::INT32)).rowGroup(2, {Chunk{{dataPage(2, body)}}});
    // The codec is changed in the metadata alone, after the chunk was added, so the refusal has to
    // come from the codec's number.
    lzoBuilder.metadata.row_groups[0].columns[0].meta_data.codec = format::CompressionCodec::LZO;
    const std::string lzo = lzoBuilder.build();
    // Eleven bytes are one short of two magics and a length. Adding 8 to 4294967292 in 32 bits
    // would wrap to 4, so that length tests the width of the range check. A length of size - 11
    // puts the footer's start at byte 3, inside the leading magic. Index 2 is the first one past
    // two entries. The file with two groups checks that the first group's dictionary is not kept
    // for the second, and 0x21 is a bit width of 33, one more than an index of 32 bits can have.
    const std::vector<Case> cases = {
        {"11 bytes", "PAR1abcPAR1", "File 'test.parquet' too small to be a Parquet file"},
        {"no magic", noMagic, "No magic bytes found at end of file 'test.parquet'"},
        {"footer length 0", withFooterLength(0), "Footer length error in file 'test.parquet'"},
        {"footer length 4294967292", withFooterLength(4294967292u), "Footer length error in file 'test.parquet'"},
        {"footer past the start", withFooterLength(uint32_t(good.size() - 11)),
         "Footer length error in file 'test.parquet'"},
        {"footer cut short", withFooterLength(10), "Failed to read the footer of Parquet file 'test.parquet': "},
        {"garbled footer", garbled, "Failed to read the footer of Parquet file 'test.parquet': "},
        {"negative page size", pageWith(2, body, -1, int32_t(body.size())),
         "Corrupt Parquet column chunk of column \"x\": page size out of range"},
        {"page past the chunk", pageWith(2, body, 60, int32_t(body.size())),
         "Corrupt Parquet column chunk of column \"x\": page size out of range"},
        {"page sizes differ uncompressed", pageWith(2, body, int32_t(body.size()), int32_t(body.size()) + 1),
         "Corrupt Parquet column chunk of column \"x\": uncompressed page whose two sizes differ"},
        {"dictionary index past the entries",
         FileBuilder()
             .column(leaf("x", PT::INT32))
             .rowGroup(2, {Chunk{{dictionaryPage(2, plain<int32_t>({1, 2})),
                                  dataPage(2, presence({true, true}) + "\x02" + rleRun(2, 2, 2),
                                           format::Encoding::RLE_DICTIONARY)}}})
             .build(),
         "Corrupt Parquet column chunk of column \"x\": dictionary index out of range"},
        {"dictionary page missing",
         FileBuilder()
             .column(leaf("x", PT::INT32))
             .rowGroup(2, {Chunk{{dataPage(2, presence({true, true}) + "\x01" + rleRun(2, 0, 1),
                                           format::Encoding::RLE_DICTIONARY)}}})
             .build(),
         "Corrupt Parquet column chunk of column \"x\": dictionary-encoded page without a dictionary page"},
        {"dictionary page missing after a group that has one",
         FileBuilder()
             .column(leaf("x", PT::INT32))
             .rowGroup(2, {Chunk{{dictionaryPage(1, plain<int32_t>({1})),
                                  dataPage(2, presence({true, true}) + "\x01" + rleRun(2, 0, 1),
                                           format::Encoding::RLE_DICTIONARY)}}})
             .rowGroup(2, {Chunk{{dataPage(2, presence({true, true}) + "\x01" + rleRun(2, 0, 1),
                                           format::Encoding::RLE_DICTIONARY)}}})
             .build(),
         "Corrupt Parquet column chunk of column \"x\": dictionary-encoded page without a dictionary page"},
        {"index bit width 33",
         FileBuilder()
             .column(leaf("x", PT::INT32))
             .rowGroup(2, {Chunk{{dictionaryPage(1, plain<int32_t>({1})),
                                  dataPage(2, presence({true, true}) + "\x21" + rleRun(2, 0, 33),
                                           format::Encoding::RLE_DICTIONARY)}}})
             .build(),
         "Decode bit width too large"},
        {"fewer values than the row group",
         FileBuilder().column(leaf("x", PT::INT32)).rowGroup(3, {Chunk{{dataPage(2, body)}}}).build(),
         "Corrupt Parquet column chunk of column \"x\": fewer values in its pages than its metadata states"},
        {"DELTA_BINARY_PACKED",
         FileBuilder()
             .column(leaf("x", PT::INT32))
             .rowGroup(2, {Chunk{{dataPage(2, body, format::Encoding::DELTA_BINARY_PACKED)}}})
             .build(),
         "Unsupported page type"},
        {"LZO", lzo, "Unsupported compression codec \"LZO\". Supported options are uncompressed, gzip, snappy or zstd"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Empty means that pageWith could not patch the header in place.
        ASSERT_FALSE(c.file.empty());
        try {
            readFile(c.file);
            ADD_FAILURE() << "no error";
        } catch (const std::exception& error) {
            EXPECT_EQ(std::string(error.what()).substr(0, c.message.size()), c.message);
        }
    }
}

// A failure inside a page says where: the file, the row group and the column, the column's name escaped as
// every byte outside printable ASCII is; the codec's own text comes first.
TEST(ParquetReaderTest, PageFailuresNameTheFileRowGroupAndColumn) {
    // Four chunks of one page each, in file order x, y, x, y. The second name ends in a control
    // byte, which the messages must show as the four characters \x01.
    const auto twoGroups = [](int32_t codec) {
        FileBuilder builder;
        builder.column(leaf("x", PT::INT32)).column(leaf("y\x01", PT::INT32));
        const std::string body = presence({true, true}) + plain<int32_t>({1, 2});
        for (int group = 0; group < 2; group++) {
            builder.rowGroup(2, {Chunk{{dataPage(2, body)}, codec}, Chunk{{dataPage(2, body)}, codec}});
        }
        return builder.build();
    };
    // The last of the four pages is the second group's "y": its codec's leading bytes are broken.
    const auto breakLast = [](std::string file, const std::string& magic) {
        // Searching from the end finds the last compressed page, so the three pages before it
        // still decode and the error has to name row group 1 and column y. The XOR is sure to
        // change the byte, since 0x55 is not zero.
        const uint64_t at = file.rfind(magic);
        // Written as EXPECT and a test of its own, because an ASSERT cannot be used in a function
        // that returns a value.
        EXPECT_NE(at, std::string::npos);
        if (at != std::string::npos) {
            file[at] = char(uint8_t(file[at]) ^ 0x55);
        }
        return file;
    };
    FileBuilder childless;
    childless.column(leaf("x", PT::INT32));
    // A root that claims no children fails before a row group or column is reached, so its message
    // names the file and nothing more.
    childless.metadata.schema[0].num_children = 0;
    struct Case {
        const char* label;
        std::string file;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"ZSTD", breakLast(twoGroups(6), "\x28\xB5\x2F\xFD"),
         "ZSTD Decompression failure (file \"test.parquet\", row group 1, column \"y\\x01\")"},
        {"GZIP", breakLast(twoGroups(2), "\x1F\x8B\x08"),
         "Input is invalid/unsupported GZIP stream (file \"test.parquet\", row group 1, column \"y\\x01\")"},
        {"schema root without children", childless.build(), "Node has no children but should (file \"test.parquet\")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        expectRaises<GenericException>([&] { readFile(c.file); }, c.message);
    }
}

// A file of several types, codecs and page kinds, to mutate.
std::string mixedFile() {
    FileBuilder builder;
    builder.column(leaf("i", PT::INT32))
        .column(leaf("s", PT::BYTE_ARRAY, CT::UTF8))
        .column(leaf("b", PT::BOOLEAN))
        .column(leaf("d", PT::FIXED_LEN_BYTE_ARRAY, CT::DECIMAL, 3, 1, 6));
    for (int32_t codec : {0, 1, 2, 6}) {
        // Four rows for each codec, and a different page kind for each column: dictionary indexes
        // with statistics, a version 2 page of strings, PLAIN booleans, and three-byte decimals.
        // The columns other than the booleans have one null, so they store three values. The nine
        // decimal bytes are 258, -2 and 66051, which at scale 1 are 25.8, -0.2 and 6605.1.
        builder.rowGroup(
            4, {Chunk{{dictionaryPage(2, plain<int32_t>({7, 8})),
                       dataPage(4, presence({true, false, true, true}) + "\x01" + bitPackedRun({0, 1, 1}, 1),
                                format::Encoding::RLE_DICTIONARY)},
                      codec,
                      bounds(bytesOf<int32_t>(7), bytesOf<int32_t>(8), 1)},
                Chunk{{dataPageV2(4, 1, bitPackedRun({1, 1, 0, 1}, 1),
                                  lengthPrefixed({"abc", std::string(20, 'z'), "d"}))},
                      codec},
                Chunk{{dataPage(4, presence({true, true, true, true}) + booleans({true, false, true, true}))}, codec},
                Chunk{{dataPage(4, presence({true, true, false, true}) +
                                       std::string("\x00\x01\x02\xFF\xFF\xFE\x01\x02\x03", 9))},
                      codec}});
    }
    return builder.build();
}

// Every failure is an engine exception that names the file, in printable ASCII whatever bytes the file held.
TEST(ParquetReaderTest, MutatedFilesGiveRowsOrErrorsNeverACrash) {
    const std::string file = mixedFile();
    const ReadResult original = readFile(file);
    // Four groups of four rows. The unchanged file has to read first, or the errors counted below
    // would prove nothing about the mutations.
    ASSERT_EQ(original.columns[0].size(), 16u);
    uint64_t errors = 0;
    // Both outcomes are accepted: a change may hit a byte that does not matter, or yield other
    // valid rows. What is checked is the kind and the text of an error when there is one.
    const auto attempt = [&](const std::string& mutated) {
        try {
            readFile(mutated);
        } catch (const ZelkorException& error) {
            errors++;
            const std::string message = error.what();
            EXPECT_NE(message.find("test.parquet"), std::string::npos) << message;
            EXPECT_TRUE(std::all_of(message.begin(), message.end(), [](char c) { return c >= 0x20 && c < 0x7F; }))
                << message;
        } catch (const std::exception& error) {
            ADD_FAILURE() << "not an engine exception: " << error.what();
        }
    };
    // An even length gives a plain cut, as substr at the file's size is empty. An odd length gets
    // the last eight bytes put back, so the cut file still ends in a footer length and the magic
    // and gets further into the reader. Steps of 7 alternate between the two, starting with an
    // empty file.
    for (uint64_t length = 0; length < file.size(); length += 7) {
        attempt(file.substr(0, length) + file.substr(file.size() - 8 * (length % 2)));
    }
    // At every third byte, flips the lowest bit, the highest bit and then all bits. For a byte
    // holding 2 this gives 3, 130 and 253: a slightly wrong number, a changed sign or continuation
    // bit, and a wholly different value.
    for (uint64_t position = 0; position < file.size(); position += 3) {
        for (uint8_t flip : {0x01, 0x80, 0xFF}) {
            std::string mutated = file;
            mutated[position] = char(uint8_t(mutated[position]) ^ flip);
            attempt(mutated);
        }
    }
    // Guards against a loop in which no mutation had any effect on the reader.
    EXPECT_GT(errors, 0u);
}

// Values 0 .. rows - 1 of an INT32 column "x", in row groups of `groupRows`, with or without statistics.
std::string sequenceFile(int32_t rows, int32_t groupRows, bool statistics) {
    FileBuilder builder;
    builder.column(leaf("x", PT::INT32));
    for (int32_t first = 0; first < rows; first += groupRows) {
        // The last group takes what is left: 4500 rows in groups of 1000 give four full groups and
        // one of 500.
        const int32_t count = std::min(groupRows, rows - first);
        Chunk chunk{{dataPage(count, presence(std::vector<bool>(count, true)) + plain(range(first, count)))}, 1};
        if (statistics) {
            // Both bounds are inclusive, so a group of 1000 starting at 3000 states 3000 and 3999.
            // Without this step the chunk carries no statistics and its group cannot be ruled out.
            chunk.statistics = bounds(bytesOf<int32_t>(first), bytesOf<int32_t>(first + count - 1));
        }
        builder.rowGroup(count, {chunk});
    }
    return builder.build();
}

std::unique_ptr<TableFilter> filterOf(Binop comparison, Value constant) {
    return std::make_unique<ConstantFilter>(comparison, std::move(constant));
}

// The first three groups end at 999, 1999 and 2999, all below 3500, and are skipped. The group
// from 3000 to 3999 may match and is returned whole, including the 500 rows that fail the
// comparison. Whoever reads with a filter must therefore still apply it to the rows.
TEST(ParquetReaderTest, StatisticsSkipRowGroupsThatCannotMatch) {
    TableFilterSet filters;
    filters.pushFilter(0, filterOf(Binop::GTE, Value(3500)));
    const ReadResult withStatistics = readFile(sequenceFile(4500, 1000, true), &filters);
    const ReadResult without = readFile(sequenceFile(4500, 1000, false), &filters);
    EXPECT_EQ(withStatistics.groupsRead, 2u);
    EXPECT_EQ(without.groupsRead, 5u);
    EXPECT_EQ(withStatistics.columns[0], ints(3000, 1500));
    EXPECT_EQ(without.columns[0], ints(0, 4500));
}

// Reading with a filter and then applying its comparison gives what an unfiltered read gives.
TEST(ParquetReaderTest, FilteredReadsMatchUnfilteredReads) {
    // Values differ within their first 8 bytes from group to group, and only after them inside a group.
    std::vector<std::string> strings;
    // The letter changes every ten strings, so it tells the groups apart: string 12 is
    // "b-long-suffix-12". Within a group the strings agree up to the number at the end.
    for (int i = 0; i < 60; i++) {
        strings.push_back(char('a' + i / 10) + std::string("-long-suffix-") + std::to_string(i));
    }
    FileBuilder builder;
    builder.column(leaf("x", PT::INT32))
        .column(leaf("s", PT::BYTE_ARRAY, CT::UTF8))
        .column(leaf("d", PT::INT64, CT::DECIMAL, 0, 2, 12))
        .column(leaf("t", PT::INT64, CT::TIMESTAMP_MICROS));
    for (int group = 0; group < 6; group++) {
        const int32_t first = group * 10;
        std::vector<bool> present(10, true);
        // Group 2 gets a null in its last row and so stores nine values, 20 to 28. Its value lists
        // are cut to nine to match the presence levels.
        present[9] = group != 2; // one group holds a null in every column
        const int32_t values = group == 2 ? 9 : 10;
        std::vector<std::string> groupStrings(strings.begin() + first, strings.begin() + first + values);
        std::vector<int64_t> wide;
        for (int32_t v = first; v < first + values; v++) {
            // Unscaled decimals: 45 becomes 4505, which the DECIMAL column at scale 2 reads as
            // 45.05. The timestamp column stores the same integers.
            wide.push_back(int64_t(v) * 100 + 5);
        }
        const std::optional<int64_t> nulls = group == 2 ? std::optional<int64_t>(1) : std::optional<int64_t>(0);
        // The first and last string of a group can serve as its bounds, because the numbers at
        // their ends have the same count of digits within a group and so sort as text in the order
        // they were made. The null count tells the reader that a marker will appear among the
        // group's values.
        builder.rowGroup(10, {Chunk{{dataPage(10, presence(present) + plain(range(first, values)))},
                                    0,
                                    bounds(bytesOf<int32_t>(first), bytesOf<int32_t>(first + values - 1), nulls)},
                              Chunk{{dataPage(10, presence(present) + lengthPrefixed(groupStrings))},
                                    0,
                                    bounds(groupStrings.front(), groupStrings.back(), nulls)},
                              Chunk{{dataPage(10, presence(present) + plain(wide))},
                                    0,
                                    bounds(bytesOf<int64_t>(wide.front()), bytesOf<int64_t>(wide.back()), nulls)},
                              Chunk{{dataPage(10, presence(present) + plain(wide))},
                                    0,
                                    bounds(bytesOf<int64_t>(wide.front()), bytesOf<int64_t>(wide.back()), nulls)}});
    }
    const std::string file = builder.build();
    const ReadResult all = readFile(file);
    // The comparisons are joined by AND, and `groupsRead` is how many of the six groups may be
    // left after skipping.
    struct Case {
        const char* label;
        uint64_t column;
        std::vector<std::pair<Binop, Value>> comparisons;
        uint64_t groupsRead;
    };
    // Group 2 counts whenever the marker of its null could match. For x == 40 that is group 4 and
    // also group 2, whose values reach from 20 up to the marker INT32_MAX. For x > 45 it is groups
    // 4 and 5 and again group 2. The string constant "d-long-suffix-4" sorts after all of group 3,
    // yet that group is read: the first 8 bytes are equal, and skipping does not look further.
    // Below "b-long-suffix-15" come groups 0 and 1, and group 2 for its empty string. DECIMAL < 3
    // leaves group 0 alone, as the marker is large.
    const std::vector<Case> cases = {
        {"x < 10.5", 0, {{Binop::LT, Value(10.5)}}, 2},
        {"x == 40", 0, {{Binop::EQ, Value(40)}}, 2},
        {"x > 45 (the marker of a null matches)", 0, {{Binop::GT, Value(45)}}, 3},
        {"12 <= x AND x < 35", 0, {{Binop::GTE, Value(12)}, {Binop::LT, Value(35)}}, 3},
        {"x != 3", 0, {{Binop::NEQ, Value(3)}}, 6},
        {"string constant over 8 bytes", 1, {{Binop::GTE, Value("d-long-suffix-4")}}, 3},
        {"string < constant", 1, {{Binop::LT, Value("b-long-suffix-15")}}, 3},
        {"string == '' (a null's marker)", 1, {{Binop::EQ, Value("")}}, 6},
        {"DECIMAL >= 45.05", 2, {{Binop::GTE, Value(45.05)}}, 3},
        {"DECIMAL < 3", 2, {{Binop::LT, Value(3)}}, 1},
        {"TIMESTAMP settles nothing", 3, {{Binop::LT, Value(int64_t(3))}}, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TableFilterSet filters;
        for (const auto& [comparison, constant] : c.comparisons) {
            filters.pushFilter(c.column, filterOf(comparison, constant));
        }
        const ReadResult filtered = readFile(file, &filters);
        EXPECT_EQ(filtered.groupsRead, c.groupsRead);
        // Every row the unfiltered read holds that is absent from the filtered read must fail a comparison.
        std::vector<std::string> rows;
        for (uint64_t r = 0; r < filtered.columns[0].size(); r++) {
            // Column x identifies a row whatever column is filtered, since its values are distinct
            // and the one null in it has a marker that no other row holds.
            rows.push_back(filtered.columns[0][r]);
        }
        for (uint64_t r = 0; r < all.columns[0].size(); r++) {
            const bool kept = std::find(rows.begin(), rows.end(), all.columns[0][r]) != rows.end();
            if (kept) {
                continue;
            }
            // The row's group was skipped: its value must satisfy no conjunction.
            bool matches = true;
            // Takes the cell from the column under test, while the lookup above went by column x.
            const std::string& cell = all.columns[c.column][r];
            for (const auto& [comparison, constant] : c.comparisons) {
                // Turns the cell's bytes back into a comparable value, by the width of the column:
                // four bytes for x, eight for the others. The decimal is divided by 100 for its
                // scale, so 4505 compares as 45.05. A null's marker goes through as an ordinary
                // value, which means that skipping a group whose marker matches would be caught
                // here.
                Value value;
                if (c.column == 1) {
                    value = Value(cell);
                } else if (c.column == 0) {
                    int32_t v;
                    std::memcpy(&v, cell.data(), 4);
                    value = Value(v);
                } else {
                    int64_t v;
                    std::memcpy(&v, cell.data(), 8);
                    value = c.column == 2 ? Value(double(v) / 100) : Value(v);
                }
                // Numbers are compared as DOUBLE on both sides: the constant 10.5 cast to the
                // integer type of x would lose its fraction and move the limit. Strings stay
                // strings and are compared in full, not by their first 8 bytes.
                const Value compared =
                    constant.getPhysicalType() == PhysicalType::STRING
                        ? constant
                        : constant.cast(value.getPhysicalType() == PhysicalType::STRING ? PhysicalType::STRING
                                                                                        : PhysicalType::DOUBLE);
                const Value left =
                    value.getPhysicalType() == PhysicalType::STRING ? value : value.cast(PhysicalType::DOUBLE);
                switch (comparison) {
                case Binop::LT: matches = matches && left < compared; break;
                case Binop::GT: matches = matches && left > compared; break;
                case Binop::LTE: matches = matches && left <= compared; break;
                case Binop::GTE: matches = matches && left >= compared; break;
                case Binop::EQ: matches = matches && left == compared; break;
                // NEQ is the one comparison of the table that gets here.
                default: matches = matches && !(left == compared); break;
                }
            }
            EXPECT_FALSE(matches) << "row " << r << " was skipped but matches";
        }
    }
}

} // namespace
} // namespace zelkor

namespace zelkor {
namespace {

// One stored column feeds two chunk columns. If both were filled from separate turns over the same
// pages, the second would continue where the first had stopped, and the values at equal rows would
// differ.
TEST(ParquetReaderTest, AColumnAskedForTwiceIsReadOnceIntoBoth) {
    const std::string file = sequenceFile(3000, 1500, false);
    ParquetReader reader(parquet_test::memoryOpener(file));
    ParquetReaderScanState state;
    // The first list has one entry for each chunk column, naming the file column to read into it.
    // The skipped position keeps its place, so the second copy lands in chunk column 2 and not in
    // 1. The second list names the row groups.
    reader.initializeScan(state, {0, ParquetReaderScanState::SKIP_COLUMN, 0}, {0, 1}, nullptr);
    DataChunk chunk;
    chunk.initialize({LogicalTypeId::INTEGER, LogicalTypeId::INTEGER, LogicalTypeId::INTEGER});
    int32_t expected = 0;
    while (reader.scan(state, chunk)) {
        // `expected` runs on across chunks and across the group boundary at 1500, so a lost or
        // repeated row shifts all later comparisons.
        for (uint64_t r = 0; r < chunk.size(); r++, expected++) {
            ASSERT_EQ(parquet_test::cellOf(chunk.columns[0], r), parquet_test::bytesOf<int32_t>(expected));
            ASSERT_EQ(parquet_test::cellOf(chunk.columns[2], r), parquet_test::bytesOf<int32_t>(expected));
        }
        // The chunk is reused and has to be reset before the next scan fills it.
        chunk.reset();
    }
    // Without this, a scan that stopped early, or returned nothing, would pass the loop.
    EXPECT_EQ(expected, 3000);
}

} // namespace
} // namespace zelkor

namespace zelkor {
namespace {

TEST(ParquetReaderTest, ReadUnitsGatherRowGroupsUpTo4096Rows) {
    struct Case {
        // Row counts of one file's groups, and the units expected from them as pairs of first and
        // last group, both inclusive.
        std::vector<int64_t> groups;
        std::vector<std::pair<uint64_t, uint64_t>> units;
    };
    // 1000 + 2000 + 1000 is 4000, and 500 more would pass 4096, so group 3 begins a second unit. A
    // group is not split: 10000 rows make one unit by themselves, and a small neighbour does not
    // join a large group from either side. Exactly 4096 rows fill a unit, so a single further row
    // opens the next. No groups give no units.
    const std::vector<Case> cases = {
        {{1000, 2000, 1000, 500}, {{0, 2}, {3, 3}}},
        {{10000}, {{0, 0}}},
        {{5000, 10}, {{0, 0}, {1, 1}}},
        {{10, 5000}, {{0, 0}, {1, 1}}},
        {{4096, 1}, {{0, 0}, {1, 1}}},
        {{}, {}},
    };
    for (const Case& c : cases) {
        // The row counts are all that is filled in, as the grouping needs neither columns nor
        // pages.
        format::FileMetaData metadata;
        for (int64_t rows : c.groups) {
            format::RowGroup group;
            group.num_rows = rows;
            metadata.row_groups.push_back(group);
        }
        std::vector<ParquetReadUnit> units;
        // Units are appended to the vector the caller passes. The 7 is an arbitrary file index
        // that must turn up unchanged in each unit.
        appendReadUnits(7, metadata, 4096, units);
        std::vector<std::pair<uint64_t, uint64_t>> ranges;
        for (const ParquetReadUnit& unit : units) {
            EXPECT_EQ(unit.fileIndex, 7u);
            ranges.emplace_back(unit.firstRowGroup, unit.lastRowGroup);
        }
        EXPECT_EQ(ranges, c.units);
    }
}

// UBIGINT beside a signed file meets as BIGINT where every unsigned value fits it, else as UBIGINT where no
// signed value is negative, else it is refused; the files' statistics tell, or else their values.
TEST(ParquetReaderTest, UnsignedAndSignedFilesMeetByTheirValues) {
    struct Case {
        std::vector<uint64_t> unsignedValues;
        std::vector<int64_t> signedValues;
        bool statistics;
        LogicalTypeId met; // UNKNOWN: refused
    };
    // This is 9223372036854775813, which does not fit BIGINT. Beside 3 the column can still be
    // UBIGINT; beside -3 no 64-bit integer type holds both.
    const uint64_t above = (uint64_t(1) << 63) + 5;
    // Each pair of value lists comes twice, with and without statistics. The result must be the
    // same, so a reader that finds no bounds has to look at the values themselves.
    const std::vector<Case> cases = {
        {{7, 9}, {-3, 4}, true, LogicalTypeId::BIGINT},   {{7, 9}, {-3, 4}, false, LogicalTypeId::BIGINT},
        {{above, 1}, {3}, true, LogicalTypeId::UBIGINT}, {{above, 1}, {3}, false, LogicalTypeId::UBIGINT},
        {{above}, {-3}, true, LogicalTypeId::UNKNOWN},   {{above}, {-3}, false, LogicalTypeId::UNKNOWN},
    };
    // One row group with one PLAIN page and no nulls; `values` are already encoded and `count` has
    // to agree with them.
    auto file = [](format::SchemaElement element, const std::string& values, uint64_t count,
                   std::optional<format::Statistics> statistics) {
        Chunk chunk{{dataPage(int32_t(count), presence(std::vector<bool>(count, true)) + values)}, 0, statistics};
        return FileBuilder().column(std::move(element)).rowGroup(int64_t(count), {chunk}).build();
    };
    for (const Case& c : cases) {
        const auto [low, high] = std::minmax_element(c.signedValues.begin(), c.signedValues.end());
        const uint64_t most = *std::max_element(c.unsignedValues.begin(), c.unsignedValues.end());
        std::vector<std::unique_ptr<ParquetReader>> readers;
        // The lower bound is stated as 0 even if the smallest value is larger. Bounds may be wider
        // than the data, and for the unsigned file it is the upper one that decides: 9 fits
        // BIGINT, 9223372036854775813 does not.
        readers.push_back(std::make_unique<ParquetReader>(
            memoryOpener(file(leaf("q", PT::INT64, CT::UINT_64), plain(c.unsignedValues), c.unsignedValues.size(),
                              c.statistics ? std::optional(bounds(bytesOf<uint64_t>(0), bytesOf(most)))
                                           : std::nullopt),
                         "u.parquet")));
        readers.push_back(std::make_unique<ParquetReader>(
            memoryOpener(file(leaf("q", PT::INT64), plain(c.signedValues), c.signedValues.size(),
                              c.statistics ? std::optional(bounds(bytesOf(*low), bytesOf(*high))) : std::nullopt),
                         "s.parquet"),
            1, ParquetOptions{}, "u.parquet"));
        if (c.met == LogicalTypeId::UNKNOWN) {
            // The error is reported against the second file and names the first as the one holding
            // the large values.
            expectRaises<ParsingException>(
                [&] { ParquetReader::meetColumnTypes(readers, {0}); },
                "Failed to read Parquet file \"s.parquet\": Type mismatch: cannot combine negative values and values "
                "above 9223372036854775807 in one column. Column \"q\" holds negative values here, and values above "
                "9223372036854775807 in \"u.parquet\"");
            continue;
        }
        const std::vector<LogicalType> met = ParquetReader::meetColumnTypes(readers, {0});
        ASSERT_EQ(met.size(), 1u);
        EXPECT_EQ(met[0].getLogicalTypeId(), c.met);
        // Each file of rows reads into the met type.
        for (const auto& reader : readers) {
            // meetColumnTypes leaves its result in the readers themselves, so a scan that follows
            // delivers the common type and not the type stored in the file.
            EXPECT_EQ(reader->readTypes[0], met[0]);
        }
    }
}

// A big-endian two's complement decimal of `width` bytes, as FIXED_LEN_BYTE_ARRAY stores it.
std::string bigEndian(int64_t value, int32_t width) {
    // Fills from the last byte backwards. The right shift keeps the sign, so spare leading bytes
    // become FF for a negative value and 00 for a positive one: -9999 in two bytes is D8 F1, and
    // in three it would be FF D8 F1. A value too wide for `width` loses its high bytes.
    std::string out(uint64_t(width), '\0');
    for (int32_t i = width - 1; i >= 0; i--, value >>= 8) {
        out[uint64_t(i)] = char(uint8_t(value & 0xff));
    }
    return out;
}

// Every value of the files of one read, file after file, each read as the type the files meet in.
std::vector<std::string> readMet(const std::vector<std::unique_ptr<ParquetReader>>& readers, const LogicalType& met) {
    // Expects meetColumnTypes to have run on these readers with `met` as its result, because the
    // chunk is set up with that type while the scan writes the type the reader has settled on.
    std::vector<std::string> cells;
    for (const auto& reader : readers) {
        std::vector<uint64_t> groups(reader->numRowGroups());
        // Lists the groups 0, 1, 2 and so on, so that the whole file is scanned.
        std::iota(groups.begin(), groups.end(), uint64_t(0));
        ParquetReaderScanState state;
        reader->initializeScan(state, {0}, groups, nullptr);
        DataChunk chunk;
        chunk.initialize(std::vector<LogicalType>{met});
        while (reader->scan(state, chunk)) {
            for (uint64_t row = 0; row < chunk.size(); row++) {
                cells.push_back(cellOf(chunk.columns[0], row));
            }
            chunk.reset();
        }
    }
    return cells;
}

// A DECIMAL file meets an integer or another DECIMAL as DECIMAL(18, the larger scale), its values rescaled, and a
// float as DOUBLE, from PLAIN and dictionary pages and from every physical type a DECIMAL has; a null takes the
// met type's marker, and a value the met DECIMAL cannot hold is refused while it is read, naming it.
TEST(ParquetReaderTest, DecimalFilesMeetIntegersDecimalsAndFloatsAsRowsDo) {
    // What one file of a pair is built from: a single column, the pages of its one chunk, and the
    // number of rows those pages hold with nulls included.
    struct File {
        format::SchemaElement element;
        std::vector<Page> pages;
        int32_t rows;
    };
    // The readers are given `first` before `second`, and the expected cells follow that order.
    // `met` is checked for refused pairs too, since the types do meet there and a value is what
    // fails.
    struct Case {
        const char* label;
        File first;
        File second;
        LogicalType met;
        std::vector<std::string> expected; // empty: refused with `error`
        std::string error = "";
    };
    const auto optional = [](format::SchemaElement element, const std::vector<bool>& present, std::string values) {
        // `values` holds the encoded entries of the present rows alone, while the page and the
        // group count all rows: {true, false, true} goes with two values and three rows.
        return File{std::move(element),
                    {dataPage(int32_t(present.size()), presence(present) + values)},
                    int32_t(present.size())};
    };
    // Rows: entry 1, a null, entry 0.
    const auto dictionary = [](format::SchemaElement element, std::string entries, int32_t count) {
        return File{std::move(element),
                    {dictionaryPage(count, std::move(entries)),
                     dataPage(3, withLength(bitPackedRun({1, 0, 1}, 1)) + "\x01" + bitPackedRun({1, 0}, 1),
                              format::Encoding::RLE_DICTIONARY)},
                    3};
    };
    const LogicalType dec182 = LogicalType::createDecimal(18, 2);
    const LogicalType dec183 = LogicalType::createDecimal(18, 3);
    // A DECIMAL of width 18 is stored in 64 bits, so its null is INT64_MAX even where the file's
    // own column is 32 bits wide and marks a null with INT32_MAX. A reader that rescaled the
    // narrow marker would give some ordinary number instead.
    const std::string missing = bytesOf<int64_t>(INT64_MAX);
    const std::string missingDouble = bytesOf<double>(std::numeric_limits<double>::max());
    const auto i64 = [](int64_t value) { return bytesOf<int64_t>(value); };
    const auto f64 = [](double value) { return bytesOf<double>(value); };
    // Moving from scale 2 to 3 multiplies by 10, so 150 becomes 1500, and an integer at scale 2 is
    // multiplied by 100, so -128 becomes -12800. The UBIGINT 9999999999999999 becomes
    // 999999999999999900, which still has 18 digits. In the refused pairs a value reaches 19:
    // 999999999999999999 times 10, or -10000000000000000 times 100. The value before that one,
    // -9999999999999999, still fits, so the message must name the second. Meeting DOUBLE divides
    // by the power of ten of the scale, as in 10 / 100.0.
    const std::vector<Case> cases = {
        {"INT32 DECIMAL(9,2) beside TINYINT",
         optional(leaf("q", PT::INT32, CT::DECIMAL, 0, 2, 9), {true, false, true}, plain<int32_t>({-999999999, 125})),
         optional(leaf("q", PT::INT32, CT::INT_8), {true, true, false}, plain<int32_t>({-128, 127})),
         dec182,
         {i64(-999999999), missing, i64(125), i64(-12800), i64(12700), missing}},
        {"INT64 DECIMAL(18,2) beside FLBA DECIMAL(4,2)",
         optional(leaf("q", PT::INT64, CT::DECIMAL, 0, 2, 18), {true, true},
                  plain<int64_t>({-999999999999999999, 999999999999999999})),
         optional(leaf("q", PT::FIXED_LEN_BYTE_ARRAY, CT::DECIMAL, 2, 2, 4), {true, false, true},
                  bigEndian(-9999, 2) + bigEndian(1, 2)),
         dec182,
         {i64(-999999999999999999), i64(999999999999999999), i64(-9999), missing, i64(1)}},
        {"dictionary DECIMAL(9,2) beside DECIMAL(5,3)",
         dictionary(leaf("q", PT::INT32, CT::DECIMAL, 0, 2, 9), plain<int32_t>({-5, 150}), 2),
         optional(leaf("q", PT::INT32, CT::DECIMAL, 0, 3, 5), {true}, plain<int32_t>({-99999})),
         dec183,
         {i64(1500), missing, i64(-50), i64(-99999)}},
        {"UBIGINT beside DECIMAL(9,2)",
         optional(leaf("q", PT::INT64, CT::UINT_64), {true, false}, plain<uint64_t>({9999999999999999})),
         optional(leaf("q", PT::INT32, CT::DECIMAL, 0, 2, 9), {true}, plain<int32_t>({1})),
         dec182,
         {i64(999999999999999900), missing, i64(1)}},
        {"dictionary UINT_32 beside DECIMAL(9,2)",
         dictionary(leaf("q", PT::INT32, CT::UINT_32), plain<uint32_t>({0, UINT32_MAX}), 2),
         optional(leaf("q", PT::INT32, CT::DECIMAL, 0, 2, 9), {true, false}, plain<int32_t>({7})),
         dec182,
         {i64(int64_t(UINT32_MAX) * 100), missing, i64(0), i64(7), missing}},
        {"DECIMAL(9,2) beside DOUBLE",
         dictionary(leaf("q", PT::INT32, CT::DECIMAL, 0, 2, 9), plain<int32_t>({10, -999999999}), 2),
         optional(leaf("q", PT::DOUBLE), {true, false}, plain<double>({0.5})),
         LogicalType(LogicalTypeId::DOUBLE),
         {f64(-999999999 / 100.0), missingDouble, f64(10 / 100.0), f64(0.5), missingDouble}},
        {"FLBA DECIMAL(18,4) beside FLOAT",
         optional(leaf("q", PT::FIXED_LEN_BYTE_ARRAY, CT::DECIMAL, 8, 4, 18), {true, false},
                  bigEndian(-999999999999999999, 8)),
         optional(leaf("q", PT::FLOAT), {true}, plain<float>({1.5f})),
         LogicalType(LogicalTypeId::DOUBLE),
         {f64(double(-999999999999999999) / 10000.0), missingDouble, f64(1.5)}},
        {"DECIMAL(18,2) at its limit beside DECIMAL(5,3)",
         optional(leaf("q", PT::INT64, CT::DECIMAL, 0, 2, 18), {true}, plain<int64_t>({999999999999999999})),
         optional(leaf("q", PT::INT32, CT::DECIMAL, 0, 3, 5), {true}, plain<int32_t>({1})),
         dec183,
         {},
         "Type mismatch: 9999999999999999.99 does not fit DECIMAL(18,3), the type the files of the read meet in: "
         "write them as DOUBLE to read them together (file \"a.parquet\", row group 0, column \"q\")"},
        {"BIGINT one digit too wide beside DECIMAL(9,2)",
         optional(leaf("q", PT::INT32, CT::DECIMAL, 0, 2, 9), {true}, plain<int32_t>({1})),
         optional(leaf("q", PT::INT64), {true, true}, plain<int64_t>({-9999999999999999, -10000000000000000})),
         dec182,
         {},
         "Type mismatch: -10000000000000000 does not fit DECIMAL(18,2), the type the files of the read meet in: "
         "write them as DOUBLE to read them together (file \"b.parquet\", row group 0, column \"q\")"},
        {"UBIGINT above BIGINT beside DECIMAL(9,0)",
         optional(leaf("q", PT::INT32, CT::DECIMAL, 0, 0, 9), {true}, plain<int32_t>({1})),
         optional(leaf("q", PT::INT64, CT::UINT_64), {true}, plain<uint64_t>({uint64_t(1) << 63})),
         LogicalType::createDecimal(18, 0),
         {},
         "Type mismatch: 9223372036854775808 does not fit DECIMAL(18,0), the type the files of the read meet in: "
         "write them as DOUBLE to read them together (file \"b.parquet\", row group 0, column \"q\")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto build = [](const File& file) {
            return FileBuilder().column(file.element).rowGroup(file.rows, {Chunk{file.pages}}).build();
        };
        std::vector<std::unique_ptr<ParquetReader>> readers;
        // The names a.parquet and b.parquet show in the error texts, where they tell which file of
        // the pair holds the value that does not fit.
        readers.push_back(std::make_unique<ParquetReader>(memoryOpener(build(c.first), "a.parquet")));
        readers.push_back(std::make_unique<ParquetReader>(memoryOpener(build(c.second), "b.parquet"), 1,
                                                          ParquetOptions{}, "a.parquet"));
        // Runs outside expectRaises on purpose of order: it has to succeed for the refused pairs
        // as well, and it must come before the scans in readMet.
        const std::vector<LogicalType> met = ParquetReader::meetColumnTypes(readers, {0});
        ASSERT_EQ(met.size(), 1u);
        EXPECT_EQ(met[0], c.met);
        if (c.expected.empty()) {
            // The failure is expected from the scan, at the row group and column that hold the
            // value, as the message states.
            expectRaises<std::exception>([&] { readMet(readers, met[0]); }, c.error);
            continue;
        }
        EXPECT_EQ(readMet(readers, met[0]), c.expected);
    }
}

} // namespace
} // namespace zelkor
