/*
 * Checks how RowOperations::equal compares key columns with stored rows, from single type pairs up
 * to candidate lists over several columns. The tests build rows and keys in an EqualFixture, write
 * values through setRow and setKey, and pass a selection of candidates. The call compacts that
 * selection in place to the matches and returns their number; failures are appended to a second
 * selection from the count the caller passes in. Columns are compared one after another, each on
 * the candidates the earlier ones left. Since selections and count are changed by a call, a later
 * call in the same test starts from what the earlier one left behind.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/data_chunk.hpp"
#include "core/error_handler.hpp"
#include "core/type_dispatch.hpp"
#include "rowformat/row_operations.hpp"
#include "test_support.hpp"

using namespace zelkor;
using testing_support::expectRaises;
using testing_support::makeSelection;

namespace {

constexpr const char* UNIMPLEMENTED = "Unimplemented row equal for select operation!";

// Writes a value in the storage form of `type`; the Value must already hold that storage type.
void writeRaw(uint8_t* target, PhysicalType type, const Value& value) {
    // The ASSERT macros return from the enclosing function, so this must return void. On a
    // mismatch nothing is written, and the caller carries on.
    ASSERT_EQ(value.getPhysicalType(), type);
    dispatchNumeric(type, [&](auto tag) {
        using T = typename decltype(tag)::type;
        T v = value.getValueUnsafe<T>();
        // Copying bytes needs no alignment of the target, which points into a packed byte buffer
        // when a row is written.
        std::memcpy(target, &v, sizeof(T));
    });
}

// Stored rows and key chunks built straight from values; the string bytes of rows
// live in `strings` (a stand-in for a heap) for as long as the fixture.
struct EqualFixture {
    // The layout comes first, because its row width sizes the buffer. The row pointers then aim
    // into that buffer, so memory must not be resized later. Moving the fixture keeps the buffer
    // in place, but the pointers of a copy would still aim at the original's memory.
    EqualFixture(std::vector<LogicalType> rowTypes, std::vector<LogicalType> keyTypes, uint64_t rowCount)
        : keyTypes(keyTypes) {
        layout.initialize(std::move(rowTypes), true);
        // Rows start as zero bytes, so a column that a test does not set holds zeros.
        memory.assign(rowCount * layout.getRowWidth(), 0);
        keys.initialize(keyTypes);
        keys.count = rowCount;
        for (uint64_t i = 0; i < rowCount; i++) {
            FlatVector::getData<uint8_t*>(rows)[i] = memory.data() + i * layout.getRowWidth();
        }
    }

    void setRow(uint64_t row, uint64_t column, const Value& value) {
        // A cell lies at row * row width plus the offset of its column.
        uint8_t* target = memory.data() + row * layout.getRowWidth() + layout.getOffsets()[column];
        PhysicalType type = layout.getTypes()[column].getPhysicalType();
        if (type == PhysicalType::STRING) {
            ZelkString stored = StringVector::addString(strings, value.getValueUnsafe<std::string>());
            // The row receives just the ZelkString itself, not the text as a std::string, which is
            // the form the comparison reads.
            std::memcpy(target, static_cast<void*>(&stored), sizeof(stored));
        } else {
            writeRaw(target, type, value);
        }
    }
    void setKey(uint64_t row, uint64_t column, const Value& value) {
        Vector& key = keys.columns[column];
        if (key.getPhysicalType() == PhysicalType::STRING) {
            FlatVector::getData<ZelkString>(key)[row] =
                StringVector::addString(key, value.getValueUnsafe<std::string>());
        } else {
            // Key columns are flat arrays, so a cell lies at row times the size of the physical
            // type, unlike the row-wise layout in setRow.
            writeRaw(key.getData() + row * getPhysicalTypeSize(key.getPhysicalType()), key.getPhysicalType(), value);
        }
    }

    // The key view is taken anew on each call. In this form one index serves both sides: candidate
    // i compares key row i with the row behind pointer i.
    uint64_t equal(SelectionVector& sel, uint64_t count, SelectionVector* noMatch, uint64_t& noMatchCount) {
        auto keyData = keys.orrify();
        return RowOperations::equal(keys, keyData.get(), layout, rows, sel, count, noMatch, noMatchCount);
    }

    std::vector<LogicalType> keyTypes;
    RowLayout layout;
    std::vector<uint8_t> memory;
    DataChunk keys;
    Vector rows{LogicalType(LogicalTypeId::ADDRESS), STANDARD_VECTOR_SIZE};
    Vector strings{LogicalType(LogicalTypeId::STRING), STANDARD_VECTOR_SIZE};
};

// ERROR means that the pair of types is refused with an exception, which is different from a
// comparison that finds no match.
enum class Outcome { MATCH, NO_MATCH, ERROR };

struct EqualCase {
    const char* name;
    LogicalType rowType;
    Value rowValue;
    LogicalType keyType;
    Value keyValue;
    Outcome outcome;
};

// n is the full length including the last character and must be at least 1, since n - 1 is
// unsigned. For example, 'z', 20, 'a' gives nineteen z and one a.
std::string repeatWithLast(char fill, uint64_t n, char last) { return std::string(n - 1, fill) + last; }

} // namespace

// The integer pairs are picked so that a careless cast would match. 257 cut down to one byte is 1,
// and -1 widened to 64 bits and read as unsigned is the UBIGINT maximum. Both must come out
// different, because integers are compared by their true value. DATE, HASH and DECIMAL take part
// with their stored integers, so a DECIMAL(9, 2) holding 150 equals the INTEGER 150 and not 1.5.
TEST(RowEqualTest, EachLayoutAndKeyTypePairComparesAsItsCommonForm) {
    const float nanF = std::numeric_limits<float>::quiet_NaN();
    const double nanD = std::numeric_limits<double>::quiet_NaN();
    const LogicalType date = LogicalType::createDate();
    const LogicalType hash = LogicalTypeId::HASH;
    const LogicalType decimal = LogicalType::createDecimal(9, 2);
    // When a floating type meets another type, both sides become double. 0.5f widens exactly, but
    // 0.1f does not give the double 0.1. Large integers are rounded: 2^53 + 1 becomes 2^53 and the
    // UBIGINT maximum becomes 2^64, so those pairs match although the numbers differ. NaN equals
    // nothing, itself included, and the two zeros are equal.
    const std::vector<EqualCase> cases = {
        // same-type path
        {"BIGINT equal", LogicalTypeId::BIGINT, int64_t(-7), LogicalTypeId::BIGINT, int64_t(-7), Outcome::MATCH},
        {"USMALLINT different", LogicalTypeId::USMALLINT, uint16_t(1), LogicalTypeId::USMALLINT, uint16_t(2),
         Outcome::NO_MATCH},
        {"FLOAT NaN vs NaN", LogicalTypeId::FLOAT, nanF, LogicalTypeId::FLOAT, nanF, Outcome::NO_MATCH},
        {"FLOAT -0.0 vs +0.0", LogicalTypeId::FLOAT, -0.0f, LogicalTypeId::FLOAT, 0.0f, Outcome::MATCH},
        {"DOUBLE NaN vs NaN", LogicalTypeId::DOUBLE, nanD, LogicalTypeId::DOUBLE, nanD, Outcome::NO_MATCH},
        {"INTEGER row vs DATE key: day numbers", LogicalTypeId::INTEGER, int32_t(19000), date, int32_t(19000),
         Outcome::MATCH},
        {"STRING 11 vs 12 bytes, same first 11", LogicalTypeId::STRING, Value(std::string(11, 's')),
         LogicalTypeId::STRING, Value(std::string(11, 's') + "t"), Outcome::NO_MATCH},
        {"STRING 20 bytes differing in the last", LogicalTypeId::STRING, Value(repeatWithLast('z', 20, 'a')),
         LogicalTypeId::STRING, Value(repeatWithLast('z', 20, 'b')), Outcome::NO_MATCH},
        {"STRING equal long", LogicalTypeId::STRING, Value(repeatWithLast('z', 20, 'a')), LogicalTypeId::STRING,
         Value(repeatWithLast('z', 20, 'a')), Outcome::MATCH},
        {"STRING equal short", LogicalTypeId::STRING, Value("abc"), LogicalTypeId::STRING, Value("abc"),
         Outcome::MATCH},
        // mixed-type path, integers by true value
        {"TINYINT 1 vs BIGINT 257", LogicalTypeId::TINYINT, int8_t(1), LogicalTypeId::BIGINT, int64_t(257),
         Outcome::NO_MATCH},
        {"TINYINT 1 vs BIGINT 1", LogicalTypeId::TINYINT, int8_t(1), LogicalTypeId::BIGINT, int64_t(1),
         Outcome::MATCH},
        {"DATE row vs INTEGER key", date, int32_t(19000), LogicalTypeId::INTEGER, int32_t(19000), Outcome::MATCH},
        {"DATE row vs INTEGER key, next day", date, int32_t(19000), LogicalTypeId::INTEGER, int32_t(19001),
         Outcome::NO_MATCH},
        {"DATE vs DATE takes the mixed path alike", date, int32_t(-5), date, int32_t(-5), Outcome::MATCH},
        {"UBIGINT max vs TINYINT -1", LogicalTypeId::UBIGINT, uint64_t(18446744073709551615ULL),
         LogicalTypeId::TINYINT, int8_t(-1), Outcome::NO_MATCH},
        {"UBIGINT 2^63 vs BIGINT min", LogicalTypeId::UBIGINT, uint64_t(9223372036854775808ULL),
         LogicalTypeId::BIGINT, int64_t(std::numeric_limits<int64_t>::min()), Outcome::NO_MATCH},
        {"BIGINT -1 vs UBIGINT max", LogicalTypeId::BIGINT, int64_t(-1), LogicalTypeId::UBIGINT,
         uint64_t(18446744073709551615ULL), Outcome::NO_MATCH},
        {"UINTEGER max vs INTEGER -1", LogicalTypeId::UINTEGER, uint32_t(4294967295u), LogicalTypeId::INTEGER,
         int32_t(-1), Outcome::NO_MATCH},
        {"UBIGINT 5 vs TINYINT 5", LogicalTypeId::UBIGINT, uint64_t(5), LogicalTypeId::TINYINT, int8_t(5),
         Outcome::MATCH},
        {"USMALLINT 65535 vs UBIGINT 65535", LogicalTypeId::USMALLINT, uint16_t(65535), LogicalTypeId::UBIGINT,
         uint64_t(65535), Outcome::MATCH},
        {"HASH row vs UBIGINT key", hash, uint64_t(0xFEDCBA9876543210ULL), LogicalTypeId::UBIGINT,
         uint64_t(0xFEDCBA9876543210ULL), Outcome::MATCH},
        {"DECIMAL by its stored integer", decimal, int32_t(150), LogicalTypeId::INTEGER, int32_t(150),
         Outcome::MATCH},
        // mixed-type path as double
        {"INTEGER 1 vs FLOAT 1.0", LogicalTypeId::INTEGER, int32_t(1), LogicalTypeId::FLOAT, 1.0f, Outcome::MATCH},
        {"INTEGER 1 vs FLOAT 1.5", LogicalTypeId::INTEGER, int32_t(1), LogicalTypeId::FLOAT, 1.5f,
         Outcome::NO_MATCH},
        {"FLOAT 0.1 vs DOUBLE 0.1", LogicalTypeId::FLOAT, 0.1f, LogicalTypeId::DOUBLE, 0.1, Outcome::NO_MATCH},
        {"FLOAT 0.5 vs DOUBLE 0.5", LogicalTypeId::FLOAT, 0.5f, LogicalTypeId::DOUBLE, 0.5, Outcome::MATCH},
        {"FLOAT NaN vs DOUBLE NaN", LogicalTypeId::FLOAT, nanF, LogicalTypeId::DOUBLE, nanD, Outcome::NO_MATCH},
        {"DOUBLE -0.0 vs FLOAT +0.0", LogicalTypeId::DOUBLE, -0.0, LogicalTypeId::FLOAT, 0.0f, Outcome::MATCH},
        {"UBIGINT max vs DOUBLE 2^64", LogicalTypeId::UBIGINT, uint64_t(18446744073709551615ULL),
         LogicalTypeId::DOUBLE, 18446744073709551616.0, Outcome::MATCH},
        {"BIGINT 2^53 + 1 rounds to DOUBLE 2^53", LogicalTypeId::BIGINT, int64_t(9007199254740993LL),
         LogicalTypeId::DOUBLE, 9007199254740992.0, Outcome::MATCH},
        {"DOUBLE row vs SMALLINT key", LogicalTypeId::DOUBLE, -3.0, LogicalTypeId::SMALLINT, int16_t(-3),
         Outcome::MATCH},
        // refused
        {"STRING row vs INTEGER key", LogicalTypeId::STRING, Value("1"), LogicalTypeId::INTEGER, int32_t(1),
         Outcome::ERROR},
        {"INTEGER row vs STRING key", LogicalTypeId::INTEGER, int32_t(1), LogicalTypeId::STRING, Value("1"),
         Outcome::ERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EqualFixture f({c.rowType}, {c.keyType}, 1);
        f.setRow(0, 0, c.rowValue);
        f.setKey(0, 0, c.keyValue);
        SelectionVector sel = makeSelection({0});
        // One candidate can fail at most once, so a single slot is enough.
        SelectionVector noMatch(1);
        uint64_t noMatchCount = 0;
        if (c.outcome == Outcome::ERROR) {
            // A refused pair ends in an exception, so there is no result to check and the loop
            // goes on with the next case.
            expectRaises<NotImplementedException>([&] { f.equal(sel, 1, &noMatch, noMatchCount); }, UNIMPLEMENTED);
            continue;
        }
        uint64_t found = f.equal(sel, 1, &noMatch, noMatchCount);
        EXPECT_EQ(found, c.outcome == Outcome::MATCH ? 1u : 0u);
        // With one candidate the two counts complement each other: it is either kept or listed as
        // a failure.
        EXPECT_EQ(noMatchCount, c.outcome == Outcome::MATCH ? 0u : 1u);
    }
}

namespace {

// Key rows 0..9 of one BIGINT and one STRING column against rows holding equal values,
// except where `differ` says otherwise.
EqualFixture twoColumnFixture() {
    // The rows have three columns and the keys two. Columns are paired by position and the keys
    // decide how many are compared.
    EqualFixture f({LogicalTypeId::BIGINT, LogicalTypeId::STRING, LogicalTypeId::INTEGER},
                   {LogicalTypeId::BIGINT, LogicalTypeId::STRING}, 10);
    for (uint64_t r = 0; r < 10; r++) {
        // The texts are 14 bytes long and differ only in the last one, so a comparison of their
        // beginnings could not tell the rows apart.
        std::string text = "value number " + std::to_string(r);
        f.setRow(r, 0, int64_t(r));
        f.setRow(r, 1, Value(text));
        f.setRow(r, 2, int32_t(-1)); // a payload column that is never compared
        f.setKey(r, 0, int64_t(r));
        f.setKey(r, 1, Value(text));
    }
    return f;
}

} // namespace

TEST(RowEqualTest, FailuresAreCompactedOutAndAppendedAfterTheCallersCount) {
    EqualFixture f = twoColumnFixture();
    // Key row 3 still holds 3, so this one candidate fails while 7 and 9 match. The survivors
    // close the gap in their old order.
    f.setRow(3, 0, int64_t(33));
    SelectionVector sel = makeSelection({7, 3, 9});
    // Needs room for the caller's count plus the new failures. Here the failure goes to index 5
    // and the count rises to 6.
    SelectionVector noMatch(8);
    uint64_t noMatchCount = 5; // the caller's count is not cleared
    EXPECT_EQ(f.equal(sel, 3, &noMatch, noMatchCount), 2u);
    EXPECT_EQ(sel.get(0), 7u);
    EXPECT_EQ(sel.get(1), 9u);
    EXPECT_EQ(noMatchCount, 6u);
    EXPECT_EQ(noMatch.get(5), 3u);

    SelectionVector all = makeSelection({1, 2, 4});
    uint64_t untouched = 2;
    EXPECT_EQ(f.equal(all, 3, nullptr, untouched), 3u);
    // toString puts a separator after every entry, the last one included.
    EXPECT_EQ(all.toString(3), "1, 2, 4, ");
    EXPECT_EQ(untouched, 2u) << "without noMatchSel the count is left alone";
}

TEST(RowEqualTest, EachFailureIsListedOnceAtItsFirstDifferingColumn) {
    EqualFixture f = twoColumnFixture();
    // Row 6 differs only in column 1, row 8 only in column 0, and row 2 in both.
    f.setRow(6, 1, Value("changed string, long"));
    f.setRow(2, 0, int64_t(-2));
    f.setRow(2, 1, Value("also changed"));
    f.setRow(8, 0, int64_t(-8));
    // Column 0 removes 2 and 8 and leaves 6, 5, 0. Column 1 then removes 6. Row 2 is already gone
    // by that time, so its second difference is not listed again.
    SelectionVector sel = makeSelection({6, 2, 5, 8, 0});
    SelectionVector noMatch(5);
    uint64_t noMatchCount = 0;
    EXPECT_EQ(f.equal(sel, 5, &noMatch, noMatchCount), 2u);
    EXPECT_EQ(sel.toString(2), "5, 0, ");
    EXPECT_EQ(noMatchCount, 3u);
    EXPECT_EQ(noMatch.toString(3), "2, 8, 6, ") << "failures of column 0 come before those of column 1";
}

TEST(RowEqualTest, KeysAreReadThroughTheirOwnSelection) {
    EqualFixture f = twoColumnFixture();
    // Key rows seen through a dictionary: key row r reads source row 9 - r.
    DataChunk reversed;
    reversed.initializeEmpty(f.keys.getTypes());
    reversed.slice(f.keys, makeSelection({9, 8, 7, 6, 5, 4, 3, 2, 1, 0}), 10);
    // The view has to be taken after the slice, since it carries the reversed selection. The tests
    // below call RowOperations::equal directly, because the fixture's own equal would read the
    // unreversed keys.
    auto keyData = reversed.orrify();
    SelectionVector sel = makeSelection({0, 4});
    SelectionVector noMatch(2);
    uint64_t noMatchCount = 0;
    // Candidate key row 0 (source 9) against row 0, key row 4 (source 5) against row 4: both differ.
    EXPECT_EQ(RowOperations::equal(reversed, keyData.get(), f.layout, f.rows, sel, 2, &noMatch, noMatchCount), 0u);
    EXPECT_EQ(noMatchCount, 2u);
    // Row 0 now holds the values of source row 9, which is what key row 0 reads through the
    // dictionary. The row side is not reversed: index 0 still means the first row pointer.
    f.setRow(0, 0, int64_t(9));
    f.setRow(0, 1, Value("value number 9"));
    SelectionVector again = makeSelection({0});
    EXPECT_EQ(RowOperations::equal(reversed, keyData.get(), f.layout, f.rows, again, 1, nullptr, noMatchCount), 1u);
}

TEST(RowEqualTest, NoCandidatesMeansNoComparisonAndNoError) {
    // A STRING row against an INTEGER key is refused as soon as it is compared, so the absence of
    // an exception shows that count 0 returns before looking at the types.
    EqualFixture mismatched({LogicalTypeId::STRING}, {LogicalTypeId::INTEGER}, 1);
    SelectionVector sel = makeSelection({0});
    SelectionVector noMatch(1);
    uint64_t noMatchCount = 9;
    EXPECT_EQ(mismatched.equal(sel, 0, &noMatch, noMatchCount), 0u);
    // This differs from a call with candidates, which adds to the caller's count. A caller
    // collecting failures over several calls loses its count when one of them has no candidates.
    EXPECT_EQ(noMatchCount, 0u) << "count 0 clears noMatchCount";
    noMatchCount = 9;
    EXPECT_EQ(mismatched.equal(sel, 0, nullptr, noMatchCount), 0u);
    EXPECT_EQ(noMatchCount, 0u) << "also without noMatchSel";

    // The error of column 1 is raised only while column 0 leaves candidates.
    EqualFixture f({LogicalTypeId::INTEGER, LogicalTypeId::STRING}, {LogicalTypeId::INTEGER, LogicalTypeId::INTEGER},
                   2);
    // Row 0 holds 1 against key 5 and fails in column 0, while row 1 holds 2 against key 2 and
    // passes. Column 1 has no keys set, since its pair of types is refused whatever the values
    // are.
    f.setRow(0, 0, int32_t(1));
    f.setRow(0, 1, Value("x"));
    f.setRow(1, 0, int32_t(2));
    f.setRow(1, 1, Value("y"));
    f.setKey(0, 0, int32_t(5));
    f.setKey(1, 0, int32_t(2));
    // The only candidate drops out in column 0, so the refused pair in column 1 is never reached
    // and no exception comes.
    SelectionVector first = makeSelection({0});
    noMatchCount = 0;
    EXPECT_EQ(f.equal(first, 1, &noMatch, noMatchCount), 0u);
    // Candidate 1 survives column 0 and brings on the exception in column 1. By then 0 has been
    // moved to the failures and 1 to the front, and neither change is rolled back. After an
    // exception the selections are therefore no longer the ones passed in.
    SelectionVector second = makeSelection({1, 0});
    SelectionVector noMatch2(2);
    noMatchCount = 0;
    expectRaises<NotImplementedException>([&] { f.equal(second, 2, &noMatch2, noMatchCount); }, UNIMPLEMENTED);
    EXPECT_EQ(noMatchCount, 1u) << "the work of earlier columns stays";
    EXPECT_EQ(noMatch2.get(0), 0u);
    EXPECT_EQ(second.get(0), 1u);
}

TEST(RowEqualTest, PairedCandidatesCompactKeyAndRowSelectionsTogether) {
    EqualFixture f({LogicalTypeId::INTEGER}, {LogicalTypeId::INTEGER}, 8);
    for (uint64_t r = 0; r < 8; r++) {
        // Key row r holds 100 + r, so key row 4 is 104 and key row 6 is 106.
        f.setKey(r, 0, int32_t(100 + r));
    }
    f.setRow(0, 0, int32_t(1));
    f.setRow(1, 0, int32_t(104));
    f.setRow(2, 0, int32_t(104));
    auto keyData = f.keys.orrify();
    // Position i of both selections forms one pair. (4, 0) compares 104 with 1 and fails, (4, 1)
    // compares 104 with 104 and matches, and (6, 2) compares 106 with 104 and fails.
    SelectionVector keySel = makeSelection({4, 4, 6});
    SelectionVector rowSel = makeSelection({0, 1, 2});
    SelectionVector noMatch(3);
    uint64_t noMatchCount = 0;
    EXPECT_EQ(RowOperations::equal(f.keys, keyData.get(), f.layout, f.rows, keySel, rowSel, 3, &noMatch,
                                   noMatchCount),
              1u);
    EXPECT_EQ(keySel.get(0), 4u);
    // Both selections must shrink in step, or the surviving key 4 would be paired with row 0
    // instead of row 1.
    EXPECT_EQ(rowSel.get(0), 1u);
    EXPECT_EQ(noMatchCount, 2u);
    // Key row 4 is listed here although its other pair matched, so an entry stands for a failed
    // pair and does not mean that the key has no match.
    EXPECT_EQ(noMatch.toString(2), "4, 6, ") << "a failing pair is recorded by its key row";

    // Count 0 clears the caller's count in the paired form too, even without a selection for the
    // failures.
    uint64_t untouched = 3;
    EXPECT_EQ(RowOperations::equal(f.keys, keyData.get(), f.layout, f.rows, keySel, rowSel, 0, nullptr, untouched),
              0u);
    EXPECT_EQ(untouched, 0u);
}
