/*
 * Writes Parquet files into a string in memory, then checks raw page bytes, footer metadata and
 * the values that come back through ParquetReader and readFile. Rows go from a ChunkCollection, or
 * from a RowGroupBuffer filled chunk by chunk, through ParquetWriter to a callback that appends to
 * the string; finalize has to run before a reader opens the result. Nulls travel in band: the
 * largest value of a numeric, date or timestamp type, and 255 for a boolean, stands for a null in
 * the rows given and in those read back.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "parquet/parquet_writer.hpp"
#include "parquet_file_builder.hpp"
#include "test_support.hpp"

namespace zelkor {
namespace {

using namespace parquet_test;
using testing_support::expectRaises;

// Rows of one column given as storage values.
template <class T> ChunkCollection column(const LogicalType& type, const std::vector<T>& values) {
    ChunkCollection rows;
    // The rows are cut into chunks of at most STANDARD_VECTOR_SIZE: with 1024, 2500 values give
    // 1024, 1024 and 452. An empty input still makes one pass, so that a chunk with count 0 is
    // appended.
    for (uint64_t start = 0; start < values.size() || (values.empty() && start == 0); start += STANDARD_VECTOR_SIZE) {
        DataChunk chunk;
        chunk.initialize(std::vector<LogicalType>{type});
        const uint64_t count = std::min<uint64_t>(STANDARD_VECTOR_SIZE, values.size() - start);
        for (uint64_t i = 0; i < count; i++) {
            // A string cell is a ZelkString that addString makes for this very vector. The other
            // types are copied as they are, so T has to be the storage type of the column: int32_t
            // for a date, uint8_t for a boolean.
            if constexpr (std::is_same_v<T, std::string>) {
                FlatVector::getData<ZelkString>(chunk.columns[0])[i] =
                    StringVector::addString(chunk.columns[0], values[start + i]);
            } else {
                FlatVector::getData<T>(chunk.columns[0])[i] = values[start + i];
            }
        }
        chunk.count = count;
        rows.append(chunk);
        if (values.empty()) {
            break;
        }
    }
    return rows;
}

// Each collection gets its own flush call, in list order, and an empty list goes straight from
// construction to finalize. Columns are named by position: c0, c1 and so on.
std::string writeFile(const std::vector<LogicalType>& types, std::vector<ChunkCollection*> flushes,
                      PageCodec codec = PageCodec::UNCOMPRESSED) {
    std::string file;
    std::vector<std::string> names;
    for (uint64_t i = 0; i < types.size(); i++) {
        names.push_back("c" + std::to_string(i));
    }
    // The callback holds a reference to the local string and only appends, so the order of its
    // calls is the order of the bytes in the file.
    ParquetWriter writer(types, names, codec, [&](const uint8_t* bytes, uint64_t count) {
        file.append(reinterpret_cast<const char*>(bytes), count);
    });
    for (ChunkCollection* rows : flushes) {
        writer.flush(*rows);
    }
    // A Parquet file ends with its footer, which can be written only when the row groups are
    // known; the string is no readable file before this call.
    writer.finalize();
    return file;
}

// The bytes of the first column's page, before compression: header excluded.
std::string pageOf(const std::string& file, uint64_t size) {
    // Counts back from the end of the column chunk, because the page header in front has no fixed
    // length. With the page offset at 4, 31 bytes in total and size 10, it returns bytes 25 to 34.
    // The size must be exact and the chunk must hold a single page.
    ParquetReader reader(memoryOpener(file));
    const format::ColumnMetaData& meta = reader.getFileMetadata().row_groups.at(0).columns.at(0).meta_data;
    return file.substr(uint64_t(meta.data_page_offset + meta.total_compressed_size) - size, size);
}

// Takes int rather than char, so that 0xFF and 'a' can stand in one list without a narrowing
// error.
std::string hex(std::initializer_list<int> values) {
    std::string out;
    for (int value : values) {
        out += char(uint8_t(value));
    }
    return out;
}

TEST(ParquetWriterTest, PagesHoldLevelsThenPlainValues) {
    auto one = column<int32_t>(LogicalTypeId::INTEGER, {0x01020304});
    // Four bytes give the length of the levels, 2. Run header 0x03 is 1 << 1 | 1, one bit-packed
    // group of 8 levels, and 0xFF holds them: the seven bits past the single row are set too. The
    // value follows with its low byte first.
    EXPECT_EQ(pageOf(writeFile({LogicalTypeId::INTEGER}, {&one}), 10),
              hex({0x02, 0, 0, 0, 0x03, 0xFF, 0x04, 0x03, 0x02, 0x01}));

    auto thousand = column<int32_t>(LogicalTypeId::INTEGER, std::vector<int32_t>(1000, 1));
    // 1000 levels fill 125 groups, and the run header 125 << 1 | 1 = 251 takes two varint bytes,
    // 0xFB 0x01. That makes 2 + 125 = 127 bytes of levels after their 4-byte length.
    const std::string page = pageOf(writeFile({LogicalTypeId::INTEGER}, {&thousand}), 4 + 127 + 4000);
    EXPECT_EQ(page.substr(0, 7), hex({127, 0, 0, 0, 0xFB, 0x01, 0xFF}));

    auto flags = column<uint8_t>(LogicalTypeId::BOOLEAN, {1, 0, 1});
    // Booleans are packed from the lowest bit up: 1, 0, 1 becomes binary 101, which is 0x05.
    EXPECT_EQ(pageOf(writeFile({LogicalTypeId::BOOLEAN}, {&flags}), 7), hex({0x02, 0, 0, 0, 0x03, 0xFF, 0x05}));

    auto text = column<std::string>(LogicalTypeId::STRING, {"abc"});
    // A string value is a 4-byte length and then its characters, here 7 bytes after the 6 bytes of
    // level data.
    EXPECT_EQ(pageOf(writeFile({LogicalTypeId::STRING}, {&text}), 13),
              hex({0x02, 0, 0, 0, 0x03, 0xFF, 3, 0, 0, 0, 'a', 'b', 'c'}));

    auto instant = column<int64_t>(LogicalType::createTimestamp(), {500000});
    // INT96 is 8 bytes of nanoseconds within the day and 4 bytes of Julian day number. 500000
    // microseconds become 500000000 nanoseconds, and 2440588 is the day number of 1970-01-01.
    // substr(6) skips the levels.
    EXPECT_EQ(pageOf(writeFile({LogicalType::createTimestamp()}, {&instant}), 18).substr(6),
              bytesOf<int64_t>(500000000) + bytesOf<int32_t>(2440588));
    auto day = column<int32_t>(LogicalType::createDate(), {1});
    // A date uses the same 12 bytes with a time of 0, so day 1 is 2440588 + 1.
    EXPECT_EQ(pageOf(writeFile({LogicalType::createDate()}, {&day}), 18).substr(6),
              bytesOf<int64_t>(0) + bytesOf<int32_t>(2440589));

    // A marker is a null: its level bit is clear and it has no value.
    auto withNull = column<int32_t>(LogicalTypeId::INTEGER, {5, std::numeric_limits<int32_t>::max(), 7});
    // Row 1 clears bit 1, which turns 0xFF into 0xFD. The page has 6 + 2 * 4 = 14 bytes, as the 7
    // moves up right behind the 5.
    EXPECT_EQ(pageOf(writeFile({LogicalTypeId::INTEGER}, {&withNull}), 14),
              hex({0x02, 0, 0, 0, 0x03, 0xFD, 5, 0, 0, 0, 7, 0, 0, 0}));
}

TEST(ParquetWriterTest, GzipPagesAreGzipMembers) {
    // 100 levels need 13 groups, and their run header, 13 << 1 | 1 = 27, fits in one byte; the
    // page length checked below is built from these numbers.
    auto rows = column<int32_t>(LogicalTypeId::INTEGER, std::vector<int32_t>(100, 3));
    const std::string file = writeFile({LogicalTypeId::INTEGER}, {&rows}, PageCodec::GZIP);
    ParquetReader reader(memoryOpener(file));
    const format::ColumnMetaData& meta = reader.getFileMetadata().row_groups[0].columns[0].meta_data;
    const std::string gzipHeader = hex({0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 0xFF});
    // The search starts at the page offset and has to skip the page header, which lies
    // uncompressed in front of the gzip member.
    const uint64_t page = file.find(gzipHeader, uint64_t(meta.data_page_offset));
    ASSERT_NE(page, std::string::npos);
    // The trailer ends the page: CRC-32, then the length of the page data (4 + 1 + 13 + 400 bytes).
    EXPECT_EQ(file.substr(uint64_t(meta.data_page_offset + meta.total_compressed_size) - 4, 4), bytesOf<uint32_t>(418));
    EXPECT_EQ(meta.encodings, (std::vector<format::Encoding::type>{format::Encoding::RLE, format::Encoding::PLAIN}));
    // The total also counts the page header, so it must exceed the 418 bytes of page data.
    EXPECT_GT(meta.total_uncompressed_size, 418);
}

TEST(ParquetWriterTest, AFileWithoutRowsIsValid) {
    auto none = column<int32_t>(LogicalTypeId::INTEGER, {});
    // Two ways to have no rows: no flush at all, and a flush of a collection whose only chunk is
    // empty. Neither may leave a row group behind, yet the column must still be there when the
    // file is read.
    for (std::vector<ChunkCollection*> flushes :
         {std::vector<ChunkCollection*>{}, std::vector<ChunkCollection*>{&none}}) {
        const std::string file = writeFile({LogicalTypeId::INTEGER}, flushes);
        ParquetReader reader(memoryOpener(file));
        EXPECT_EQ(reader.numRowGroups(), 0u);
        EXPECT_EQ(reader.numRows(), 0u);
        EXPECT_TRUE(readFile(file).columns[0].empty());
    }
}

TEST(ParquetWriterTest, WrittenTypesReadBackWithMarkersAsNulls) {
    const std::vector<LogicalType> types = {LogicalTypeId::BOOLEAN,        LogicalTypeId::TINYINT,
                                            LogicalTypeId::SMALLINT,       LogicalTypeId::INTEGER,
                                            LogicalTypeId::BIGINT,         LogicalTypeId::FLOAT,
                                            LogicalTypeId::DOUBLE,         LogicalType::createDecimal(9, 2),
                                            LogicalTypeId::STRING,         LogicalType::createDate(),
                                            LogicalType::createTimestamp()};
    const uint64_t rows = 2500;
    ChunkCollection collection;
    for (uint64_t start = 0; start < rows; start += STANDARD_VECTOR_SIZE) {
        DataChunk chunk;
        chunk.initialize(types);
        chunk.count = std::min<uint64_t>(STANDARD_VECTOR_SIZE, rows - start);
        for (uint64_t i = 0; i < chunk.count; i++) {
            const int64_t r = int64_t(start + i);
            // Rows 3, 10, 17 and so on are null in each column but the string one. The formulas
            // for the other rows stay below the marker of their type: TINYINT runs from -50 to 49
            // and never reaches 127.
            const bool null = r % 7 == 3;
            FlatVector::getData<uint8_t>(chunk.columns[0])[i] = null ? 255 : uint8_t(r % 3 == 0);
            FlatVector::getData<int8_t>(chunk.columns[1])[i] = null ? 127 : int8_t(r % 100 - 50);
            FlatVector::getData<int16_t>(chunk.columns[2])[i] = null ? 32767 : int16_t(-r);
            FlatVector::getData<int32_t>(chunk.columns[3])[i] = null ? INT32_MAX : int32_t(r * 1000);
            FlatVector::getData<int64_t>(chunk.columns[4])[i] = null ? INT64_MAX : INT64_MIN + r;
            FlatVector::getData<float>(chunk.columns[5])[i] = null ? std::numeric_limits<float>::max() : -0.5f * r;
            FlatVector::getData<double>(chunk.columns[6])[i] = null ? std::numeric_limits<double>::max() : 1e-30 * r;
            // The decimal is stored as an unscaled integer: with scale 2, row 0 holds -1000 and
            // means -10.00.
            FlatVector::getData<int32_t>(chunk.columns[7])[i] = null ? INT32_MAX : int32_t(r - 1000);
            // Strings have no marker here, so rows with null set get ordinary text. Rows divisible
            // by 5 hold empty strings, which must come back empty.
            FlatVector::getData<ZelkString>(chunk.columns[8])[i] =
                StringVector::addString(chunk.columns[8], r % 5 == 0 ? std::string() : std::string(r % 40, 'x'));
            FlatVector::getData<int32_t>(chunk.columns[9])[i] = null ? INT32_MAX : int32_t(r - 1200);
            // 1969-12-31 23:59:59.999 among instants on both sides of 1970.
            FlatVector::getData<int64_t>(chunk.columns[10])[i] = null     ? INT64_MAX
                                                                 : r == 1 ? -1000
                                                                          : (r - 1250) * 7777777;
        }
        collection.append(chunk);
    }
    // The same collection is written once per codec, so a flush has to leave the rows it is given
    // unchanged.
    for (PageCodec codec : {PageCodec::UNCOMPRESSED, PageCodec::SNAPPY, PageCodec::GZIP, PageCodec::ZSTD}) {
        SCOPED_TRACE(codecName(int32_t(codec)));
        const ReadResult result = readFile(writeFile(types, {&collection}, codec));
        // Two types do not come back as they went in: the decimal is read as DOUBLE, and the date,
        // stored as INT96, as a timestamp.
        const std::vector<LogicalType> expectedTypes = {
            LogicalTypeId::BOOLEAN,         LogicalTypeId::TINYINT,        LogicalTypeId::SMALLINT,
            LogicalTypeId::INTEGER,         LogicalTypeId::BIGINT,         LogicalTypeId::FLOAT,
            LogicalTypeId::DOUBLE,          LogicalTypeId::DOUBLE,         LogicalTypeId::STRING,
            LogicalType::createTimestamp(), LogicalType::createTimestamp()};
        ASSERT_EQ(result.types.size(), expectedTypes.size());
        for (uint64_t c = 0; c < expectedTypes.size(); c++) {
            EXPECT_TRUE(result.types[c] == expectedTypes[c]) << c;
        }
        for (uint64_t r = 0; r < rows; r++) {
            const int64_t row = int64_t(r);
            const bool null = row % 7 == 3;
            // A cell read back is a string of its storage bytes, which is why the expected values
            // are wrapped in bytesOf.
            const auto& cell = [&](uint64_t c) { return result.columns[c][r]; };
            ASSERT_EQ(cell(0), bytesOf<uint8_t>(null ? 255 : uint8_t(row % 3 == 0))) << r;
            ASSERT_EQ(cell(1), bytesOf<int8_t>(null ? 127 : int8_t(row % 100 - 50))) << r;
            ASSERT_EQ(cell(2), bytesOf<int16_t>(null ? 32767 : int16_t(-row))) << r;
            ASSERT_EQ(cell(3), bytesOf<int32_t>(null ? INT32_MAX : int32_t(row * 1000))) << r;
            ASSERT_EQ(cell(4), bytesOf<int64_t>(null ? INT64_MAX : INT64_MIN + row)) << r;
            ASSERT_EQ(cell(5), bytesOf<float>(null ? std::numeric_limits<float>::max() : -0.5f * row)) << r;
            ASSERT_EQ(cell(6), bytesOf<double>(null ? std::numeric_limits<double>::max() : 1e-30 * row)) << r;
            // A null takes the marker of the type it is read as, here the largest double and not
            // INT32_MAX. Row 0 gives -1000 / 100 = -10.0.
            ASSERT_EQ(cell(7), bytesOf<double>(null ? std::numeric_limits<double>::max() : double(row - 1000) / 100))
                << r;
            ASSERT_EQ(cell(8), row % 5 == 0 ? std::string() : std::string(row % 40, 'x')) << r;
            // Days become microseconds: row 1201 is day 1 and reads back as 86400000000.
            ASSERT_EQ(cell(9), bytesOf<int64_t>(null ? INT64_MAX : (row - 1200) * 86400000000LL)) << r;
            ASSERT_EQ(cell(10), bytesOf<int64_t>(null ? INT64_MAX : row == 1 ? -1000 : (row - 1250) * 7777777)) << r;
        }
    }
}

TEST(ParquetWriterTest, UnwritableTypesAreRefused) {
    for (const LogicalType& type : {LogicalType(LogicalTypeId::HASH), LogicalType(LogicalTypeId::ADDRESS)}) {
        expectRaises<NotImplementedException>(
            [&] {
                // No rows are flushed, so the types alone must cause the error, even when a
                // writable column comes first.
                writeFile({LogicalTypeId::INTEGER, type}, {});
            },
            "Parquet write type not supported: " + type.toString());
    }
}

// Each unsigned type in the signed physical type of its width, marked unsigned, so that values above the
// signed range read back as themselves; the largest value is the marker and reads back as a null.
TEST(ParquetWriterTest, UnsignedColumnsKeepTheirTypeAndValues) {
    struct Case {
        LogicalTypeId type;
        format::Type::type physical;
        format::ConvertedType::type converted;
        int8_t bits;
        std::string values; // storage bytes of 0, a value above the signed range, the marker
    };
    const std::vector<Case> cases = {
        {LogicalTypeId::UTINYINT, format::Type::INT32, format::ConvertedType::UINT_8, 8,
         bytesOf<uint8_t>(0) + bytesOf<uint8_t>(200) + bytesOf<uint8_t>(255)},
        {LogicalTypeId::USMALLINT, format::Type::INT32, format::ConvertedType::UINT_16, 16,
         bytesOf<uint16_t>(0) + bytesOf<uint16_t>(60000) + bytesOf<uint16_t>(65535)},
        {LogicalTypeId::UINTEGER, format::Type::INT32, format::ConvertedType::UINT_32, 32,
         bytesOf<uint32_t>(0) + bytesOf<uint32_t>(4000000000u) + bytesOf<uint32_t>(UINT32_MAX)},
        {LogicalTypeId::UBIGINT, format::Type::INT64, format::ConvertedType::UINT_64, 64,
         bytesOf<uint64_t>(0) + bytesOf<uint64_t>(uint64_t(1) << 63 | 5) + bytesOf<uint64_t>(UINT64_MAX)},
    };
    for (const Case& c : cases) {
        const LogicalType type(c.type);
        SCOPED_TRACE(type.toString());
        // The three values lie back to back, so a third of the bytes is the width of one: 1, 2, 4
        // or 8. The same layout lets the memcpy below fill all three rows at once.
        const uint64_t width = c.values.size() / 3;
        DataChunk chunk;
        chunk.initialize(std::vector<LogicalType>{type});
        chunk.count = 3;
        std::memcpy(chunk.columns[0].getData(), c.values.data(), c.values.size());
        ChunkCollection rows;
        rows.append(chunk);
        for (PageCodec codec : {PageCodec::UNCOMPRESSED, PageCodec::ZSTD}) {
            const std::string file = writeFile({type}, {&rows}, codec);
            ParquetReader reader(memoryOpener(file));
            // Element 0 of a Parquet schema is its root, so the only column is element 1.
            const format::SchemaElement& element = reader.getFileMetadata().schema.at(1);
            EXPECT_EQ(element.type, c.physical);
            ASSERT_TRUE(element.__isset.converted_type);
            EXPECT_EQ(element.converted_type, c.converted);
            ASSERT_TRUE(element.__isset.logicalType && element.logicalType.__isset.INTEGER);
            EXPECT_EQ(element.logicalType.INTEGER.bitWidth, c.bits);
            EXPECT_FALSE(element.logicalType.INTEGER.isSigned);
            // The page holds the present values in the physical width: the marker is a null, not a value.
            const uint64_t physicalWidth = c.physical == format::Type::INT64 ? 8 : 4;
            std::string plain;
            for (uint64_t r = 0; r < 2; r++) {
                // Zeroing the wider integer first extends the value without a sign: the UTINYINT
                // 200 becomes C8 00 00 00, not C8 FF FF FF. Taking the leading bytes relies on a
                // little-endian machine.
                uint64_t value = 0;
                std::memcpy(&value, c.values.data() + r * width, width);
                plain += std::string(reinterpret_cast<const char*>(&value), physicalWidth);
            }
            if (codec == PageCodec::UNCOMPRESSED) {
                EXPECT_EQ(pageOf(file, plain.size()), plain);
            }
            const ReadResult result = readFile(file);
            ASSERT_EQ(result.types.size(), 1u);
            EXPECT_TRUE(result.types[0] == type) << result.types[0].toString();
            ASSERT_EQ(result.columns[0].size(), 3u);
            for (uint64_t r = 0; r < 3; r++) {
                EXPECT_EQ(result.columns[0][r], c.values.substr(r * width, width)) << r;
            }
        }
    }
}

TEST(ParquetWriterTest, DaysOutsideTheInt96RangeAreRefused) {
    // INT32_MAX itself would be the null marker and would write no value, so the largest real day
    // is one less. Adding 2440588 to it gives 2149924234, more than the signed 32-bit day field
    // can hold.
    auto far = column<int32_t>(LogicalType::createDate(), {INT32_MAX - 1});
    expectRaises<GenericException>([&] { writeFile({LogicalType::createDate()}, {&far}); },
                                   "Parquet write error: date 2147483646 days from 1970-01-01 lies outside the INT96 "
                                   "day range");
}

TEST(ParquetWriterTest, RowGroupsFillToTheirRowLimitInFileOrder) {
    // Two full groups and a rest, fed as 1024-row chunks around one chunk of 5000 rows that straddles a group
    // boundary; markers and boolean bit positions fall on both sides of each boundary.
    const uint64_t limit = ParquetWriter::ROW_GROUP_ROWS;
    const uint64_t rows = 2 * limit + 4240;
    const std::vector<LogicalType> types = {LogicalTypeId::BIGINT, LogicalTypeId::BOOLEAN, LogicalTypeId::STRING};
    // Besides every thousandth row, the last row of the first group and the first rows of the
    // second and third are null.
    const auto isNull = [&](uint64_t r) { return r % 1000 == 7 || r == limit - 1 || r == limit || r == 2 * limit; };
    const auto text = [](uint64_t r) { return std::string(r % 13, char('a' + r % 26)); };
    std::string file;
    ParquetWriter writer(types, {"i", "b", "s"}, PageCodec::SNAPPY, [&](const uint8_t* bytes, uint64_t count) {
        file.append(reinterpret_cast<const char*>(bytes), count);
    });
    ParquetWriter::RowGroupBuffer buffer;
    for (uint64_t start = 0; start < rows;) {
        // The long chunk puts 2048 rows into the first group and 2952 into the second. It is used
        // only if start hits limit - 2048 exactly, so the limit has to be a multiple of
        // STANDARD_VECTOR_SIZE.
        const uint64_t count = std::min<uint64_t>(start == limit - 2048 ? 5000 : STANDARD_VECTOR_SIZE, rows - start);
        DataChunk chunk;
        for (const LogicalType& type : types) {
            // The long chunk needs columns with room for 5000 rows, more than a standard vector
            // holds.
            chunk.columns.emplace_back(type, std::max<uint64_t>(count, STANDARD_VECTOR_SIZE));
        }
        chunk.count = count;
        for (uint64_t i = 0; i < count; i++) {
            const uint64_t r = start + i;
            FlatVector::getData<int64_t>(chunk.columns[0])[i] = isNull(r) ? INT64_MAX : int64_t(r) - 5;
            FlatVector::getData<uint8_t>(chunk.columns[1])[i] = isNull(r) ? 255 : uint8_t(r % 3 == 0);
            FlatVector::getData<ZelkString>(chunk.columns[2])[i] = StringVector::addString(chunk.columns[2], text(r));
        }
        writer.append(buffer, chunk);
        start += count;
    }
    // Both full groups have left the buffer during append; only the last 4240 rows wait for the
    // explicit flush.
    EXPECT_EQ(buffer.rowCount(), rows - 2 * limit);
    writer.flush(buffer);
    writer.flush(buffer); // an empty buffer adds no group
    writer.finalize();

    ParquetReader reader(memoryOpener(file));
    ASSERT_EQ(reader.numRowGroups(), 3u);
    const auto& groups = reader.getFileMetadata().row_groups;
    EXPECT_EQ(groups[0].num_rows, int64_t(limit));
    EXPECT_EQ(groups[1].num_rows, int64_t(limit));
    EXPECT_EQ(groups[2].num_rows, int64_t(rows - 2 * limit));
    for (const auto& group : groups) {
        // The groups lie back to back, each column chunk where its metadata says.
        EXPECT_EQ(group.columns[0].meta_data.data_page_offset, group.file_offset);
        int64_t bytes = 0;
        for (const auto& column : group.columns) {
            bytes += column.meta_data.total_compressed_size;
        }
        EXPECT_EQ(group.total_compressed_size, bytes);
    }
    const ReadResult result = readFile(file);
    ASSERT_EQ(result.columns[0].size(), rows);
    for (uint64_t r = 0; r < rows; r++) {
        ASSERT_EQ(result.columns[0][r], bytesOf<int64_t>(isNull(r) ? INT64_MAX : int64_t(r) - 5)) << r;
        ASSERT_EQ(result.columns[1][r], bytesOf<uint8_t>(isNull(r) ? 255 : uint8_t(r % 3 == 0))) << r;
        ASSERT_EQ(result.columns[2][r], text(r)) << r;
    }
}

TEST(ParquetWriterTest, ConcurrentFlushesEachAddARowGroup) {
    std::string file;
    // The callback appends to the shared string without a lock, so the test relies on the writer
    // never running it on two threads at once.
    ParquetWriter writer({LogicalTypeId::BIGINT}, {"x"}, PageCodec::SNAPPY, [&](const uint8_t* bytes, uint64_t count) {
        file.append(reinterpret_cast<const char*>(bytes), count);
    });
    std::vector<std::thread> threads;
    for (int64_t t = 0; t < 8; t++) {
        // t is captured by value because the loop changes it while the threads run. Thread t
        // writes the numbers from t * 3000 up, so no number occurs twice.
        threads.emplace_back([&writer, t] {
            std::vector<int64_t> values(3000);
            for (int64_t i = 0; i < 3000; i++) {
                values[uint64_t(i)] = t * 3000 + i;
            }
            auto rows = column<int64_t>(LogicalTypeId::BIGINT, values);
            writer.flush(rows);
        });
    }
    // All flushes must be done before finalize writes the footer, so the threads are joined first.
    for (auto& thread : threads) {
        thread.join();
    }
    writer.finalize();
    ParquetReader reader(memoryOpener(file));
    EXPECT_EQ(reader.numRowGroups(), 8u);
    EXPECT_EQ(reader.numRows(), 24000u);
    std::vector<std::string> values = readFile(file).columns[0];
    // The groups may land in any order. The cells are compared as integers, since the byte order
    // of little-endian strings would put 256 (00 01) before 1 (01 00).
    std::sort(values.begin(), values.end(), [](const std::string& a, const std::string& b) {
        int64_t x, y;
        std::memcpy(&x, a.data(), 8);
        std::memcpy(&y, b.data(), 8);
        return x < y;
    });
    // After sorting, position i must hold i, so a lost, repeated or damaged row shows up.
    for (int64_t i = 0; i < 24000; i++) {
        ASSERT_EQ(values[uint64_t(i)], bytesOf<int64_t>(i));
    }
}

} // namespace
} // namespace zelkor
