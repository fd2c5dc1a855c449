/*
 * Checks that sort keys built from the columns of a chunk have the expected bytes, and that
 * comparing two keys gives the same order as comparing the rows column by column. The tests fill a
 * chunk, call createSortKey with one direction for each column to be keyed, and read the keys as
 * strings from a flat result vector. A key joins the encodings of its columns in order, so earlier
 * columns outweigh later ones.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "core/data_chunk.hpp"
#include "core/error_handler.hpp"
#include "rowformat/sort_key.hpp"
#include "test_support.hpp"

using namespace zelkor;
using testing_support::expectRaises;
using testing_support::makeSelection;

namespace {

constexpr OrderModifiers ASC = OrderModifiers::ASCENDING;
constexpr OrderModifiers DESC = OrderModifiers::DESCENDING;

// Two upper-case digits for each byte. The cast to uint8_t matters where char is signed: a byte of
// 0xFF would otherwise be widened to a negative int and printed as FFFFFFFF, cut off by the
// buffer.
std::string hex(const ZelkString& key) {
    std::string out;
    for (uint32_t i = 0; i < key.getLength(); i++) {
        char byte[3];
        std::snprintf(byte, sizeof(byte), "%02X", static_cast<uint8_t>(key.c_str()[i]));
        out += byte;
    }
    return out;
}

// Builds a float from its exact bits, which lets a test choose the sign of a NaN.
float floatBits(uint32_t bits) { return std::bit_cast<float>(bits); }

// Returns hex copies of the keys, so they do not depend on the result vector, while long keys in
// the vector itself do.
std::vector<std::string> sortKeys(DataChunk& chunk, const std::vector<OrderModifiers>& modifiers, Vector& result) {
    CreateSortKey::createSortKey(chunk, modifiers, result);
    std::vector<std::string> keys;
    for (uint64_t r = 0; r < chunk.count; r++) {
        keys.push_back(hex(FlatVector::getData<ZelkString>(result)[r]));
    }
    return keys;
}

struct KeyCase {
    const char* name;
    std::vector<LogicalType> types;
    // One direction for each keyed column, counted from the first. The list may be shorter than
    // types.
    std::vector<OrderModifiers> modifiers;
    std::vector<std::vector<Value>> rows;
    // One key for each row. Adjacent literals are joined by the compiler and show where one column
    // ends and the next begins.
    std::vector<std::string> keys;
};

} // namespace

TEST(SortKeyTest, EncodingsOfEveryStorageTypeAndDirection) {
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<KeyCase> cases = {
        {"INTEGER ascending", {LogicalTypeId::INTEGER}, {ASC}, {{int32_t(-1)}, {int32_t(0)}, {int32_t(1)}},
         {"7FFFFFFF", "80000000", "80000001"}},
        {"INTEGER descending", {LogicalTypeId::INTEGER}, {DESC}, {{int32_t(5)}}, {"7FFFFFFA"}},
        {"FLOAT zeros, NaNs and infinities",
         {LogicalTypeId::FLOAT},
         {ASC},
         {{-0.0f}, {0.0f}, {floatBits(0x7FC00000)}, {floatBits(0xFFC00000)}, {inf}, {-inf}, {1.0f}, {-1.0f}},
         {"80000000", "80000000", "FFC00000", "003FFFFF", "FFFFFFFE", "00000000", "BF800000", "407FFFFF"}},
        {"TINYINT flips the sign bit", {LogicalTypeId::TINYINT}, {ASC},
         {{int8_t(-128)}, {int8_t(0)}, {int8_t(127)}}, {"00", "80", "FF"}},
        {"SMALLINT and BIGINT big-endian", {LogicalTypeId::SMALLINT, LogicalTypeId::BIGINT}, {ASC, ASC},
         {{int16_t(-2), int64_t(1)}}, {"7FFE" "8000000000000001"}},
        {"unsigned types as they are",
         {LogicalTypeId::UTINYINT, LogicalTypeId::USMALLINT, LogicalTypeId::UINTEGER, LogicalTypeId::UBIGINT},
         {ASC, ASC, ASC, ASC},
         {{uint8_t(7), uint16_t(0x1234), uint32_t(0xA0B0C0D0u), uint64_t(1)}},
         {"07" "1234" "A0B0C0D0" "0000000000000001"}},
        {"DOUBLE", {LogicalTypeId::DOUBLE}, {ASC}, {{-1.0}, {-0.0}, {2.0}},
         {"400FFFFFFFFFFFFF", "8000000000000000", "C000000000000000"}},
        {"DATE by its day number", {LogicalType::createDate()}, {DESC}, {{int32_t(0)}}, {"7FFFFFFF"}},
        {"strings add one to each byte and end in 00", {LogicalTypeId::STRING}, {ASC},
         {{Value("")}, {Value("ab")}, {Value("abc")}, {Value("\xFF")}}, {"00", "626300", "62636400", "0000"}},
        {"descending strings invert the terminator too", {LogicalTypeId::STRING}, {DESC},
         {{Value("")}, {Value("ab")}}, {"FF", "9D9CFF"}},
        {"INTEGER then STRING", {LogicalTypeId::INTEGER, LogicalTypeId::STRING}, {ASC, ASC},
         {{int32_t(1), Value("b")}, {int32_t(1), Value("ab")}}, {"80000001" "6300", "80000001" "626300"}},
        {"only the listed columns are keyed", {LogicalTypeId::UTINYINT, LogicalTypeId::INTEGER}, {ASC},
         {{uint8_t(9), int32_t(5)}}, {"09"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DataChunk chunk;
        chunk.initialize(c.types);
        chunk.count = c.rows.size();
        for (uint64_t r = 0; r < c.rows.size(); r++) {
            for (uint64_t col = 0; col < c.types.size(); col++) {
                chunk.setValue(col, r, c.rows[r][col]);
            }
        }
        Vector result(LogicalTypeId::STRING, STANDARD_VECTOR_SIZE);
        EXPECT_EQ(sortKeys(chunk, c.modifiers, result), c.keys);
    }
}

TEST(SortKeyTest, KeysCompareInOrderByOrderWhereverTheyAreStored) {
    // Keys of 11 bytes stay inline, 12 or more live in the result's string heap.
    DataChunk chunk;
    chunk.initialize(std::vector<LogicalType>{LogicalTypeId::STRING, LogicalTypeId::BIGINT});
    // The BIGINT adds 8 bytes and the terminator 1, so "ab" gives an 11-byte key and "abc" a
    // 12-byte one. Comparisons therefore mix inline keys with stored ones.
    const std::vector<std::pair<std::string, int64_t>> rows = {
        {"ab", 2}, {"abc", 1}, {"", 7}, {"ab", -3}, {"a longer string", 0}};
    for (uint64_t r = 0; r < rows.size(); r++) {
        chunk.setValue(0, r, Value(rows[r].first));
        chunk.setValue(1, r, Value(rows[r].second));
    }
    chunk.count = rows.size();
    for (auto direction : {ASC, DESC}) {
        Vector result(LogicalTypeId::STRING, STANDARD_VECTOR_SIZE);
        // Only the string column changes direction; the BIGINT stays ascending and decides between
        // the two "ab" rows in both passes.
        CreateSortKey::createSortKey(chunk, {direction, ASC}, result);
        const auto* keys = FlatVector::getData<ZelkString>(result);
        EXPECT_TRUE(keys[2].isInlined()) << "an empty string and a BIGINT: 9 bytes";
        EXPECT_FALSE(keys[4].isInlined());
        for (uint64_t a = 0; a < rows.size(); a++) {
            for (uint64_t b = 0; b < rows.size(); b++) {
                bool expected = direction == ASC ? rows[a] < rows[b]
                                                 : (rows[a].first > rows[b].first ||
                                                    (rows[a].first == rows[b].first && rows[a].second < rows[b].second));
                // The terminator settles prefixes. Ascending, "ab" is 626300 and "abc" 62636400,
                // so 00 against 64 puts "ab" first; descending, the inverted FF against 9B puts it
                // last. A row compared with itself must give false.
                EXPECT_EQ(keys[a] < keys[b], expected) << "rows " << a << " and " << b;
            }
        }
    }
}

TEST(SortKeyTest, ConstantAndDictionaryColumnsGiveTheKeysOfTheirValues) {
    DataChunk flat;
    flat.initialize(std::vector<LogicalType>{LogicalTypeId::INTEGER, LogicalTypeId::STRING});
    for (int32_t r = 0; r < 3; r++) {
        flat.setValue(0, r, Value(int32_t(r - 1)));
        flat.setValue(1, r, Value(std::string(r * 7, 'q')));
    }
    flat.count = 3;

    DataChunk mixed;
    mixed.initializeEmpty(flat.getTypes());
    mixed.columns[0] = Vector(Value(int32_t(1)));
    // The strings have 0, 7 and 14 characters, and the selection reorders them to 14, 0 and 7.
    mixed.columns[1].slice(flat.columns[1], makeSelection({2, 0, 1}), 3);
    mixed.count = 3;
    ASSERT_EQ(mixed.columns[0].getVectorType(), VectorType::CONSTANT);
    ASSERT_EQ(mixed.columns[1].getVectorType(), VectorType::DICTIONARY);

    Vector result(LogicalTypeId::STRING, STANDARD_VECTOR_SIZE);
    // The constant 1 gives 80000001 in each row. A "q" is 71, becomes 72 after adding one and 8D
    // after inversion, so the keys hold 14, 0 and 7 times 8D before the FF.
    EXPECT_EQ(sortKeys(mixed, {ASC, DESC}, result),
              (std::vector<std::string>{"80000001" "8D8D8D8D8D8D8D8D8D8D8D8D8D8DFF", "80000001" "FF",
                                        "80000001" "8D8D8D8D8D8D8DFF"}));
}

TEST(SortKeyTest, UnsupportedColumnTypeRaises) {
    DataChunk chunk;
    chunk.initialize(std::vector<LogicalType>{LogicalTypeId::INTEGER});
    // Added behind a supported INTEGER column, so an unsupported type must raise even when it is
    // not the first key column.
    chunk.columns.emplace_back(LogicalType(LogicalTypeId::STRUCT), static_cast<uint8_t*>(nullptr));
    chunk.count = 1;
    Vector result(LogicalTypeId::STRING, STANDARD_VECTOR_SIZE);
    expectRaises<NotImplementedException>([&] { CreateSortKey::createSortKey(chunk, {ASC, ASC}, result); },
                                          "Unsupported type in ConstructSortKey");
}
