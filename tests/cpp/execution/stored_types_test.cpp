/*
 * Feeds one-column chunks of integers to withStoredTypes against a DECIMAL(18,2) column and checks
 * both outcomes. A value that fits comes back scaled; one that does not is tried twice, first with
 * a column some row has typed, which raises a GenericException naming the value, then with a
 * column no row has typed, which raises ColumnGivesWay.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/error_handler.hpp"
#include "execution/stored_types.hpp"

namespace zelkor {
namespace {

const LogicalType MONEY = LogicalType::createDecimal(18, 2);

DataChunk oneColumn(const LogicalType& type, const std::vector<Value>& values) {
    DataChunk chunk;
    chunk.initialize({type});
    for (uint64_t r = 0; r < values.size(); r++) {
        chunk.columns[0].setValue(r, values[r]);
    }
    chunk.count = values.size();
    return chunk;
}

// The rule text, head and variable name built here reappear word for word in the refusal texts of
// the cases, so they change together.
DerivedRowsPlace copyRule(bool givenByNoRow) {
    DerivedRowsPlace place;
    place.rule = "c(X) :- e(X).";
    place.head = "c/1";
    place.variables = {"X"};
    place.givenByNoRow = {givenByNoRow};
    return place;
}

TEST(StoredTypesTest, IntegersMeetADecimalColumnScaledOrRefusedNamingTheValue) {
    struct Case {
        const char* name;
        LogicalType type;
        std::vector<Value> values;
        // The refusal's text after its first line, or empty where every value is stored.
        std::string refused;
        int64_t firstUnscaled;
    };
    // Scale 2 stores 5 as 500. 9223372036854775809 is 2^63 + 1, which a signed cast would turn
    // into a negative number. -10^17 has 18 digits where DECIMAL(18,2) leaves 16 before the point,
    // and times 100 it is below the int64_t range.
    const std::vector<Case> cases = {
        {"small unsigned", LogicalType(LogicalTypeId::UBIGINT), {Value(uint64_t(5))}, "", 500},
        {"unsigned past 2^63 - 1 is no wrapped signed value", LogicalType(LogicalTypeId::UBIGINT),
         {Value(uint64_t(5)), Value(uint64_t(9223372036854775809ULL))},
         "\nIn rule: c(X) :- e(X).\nColumn 1 of c/1 is DECIMAL(18,2); the rule derives X: UBIGINT 9223372036854775809",
         0},
        {"signed of more digits than the point leaves", LogicalType(LogicalTypeId::BIGINT),
         {Value(int64_t(-100000000000000000))},
         "\nIn rule: c(X) :- e(X).\nColumn 1 of c/1 is DECIMAL(18,2); the rule derives X: BIGINT -100000000000000000",
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DataChunk chunk = oneColumn(c.type, c.values);
        DataChunk converted;
        const DerivedRowsPlace place = copyRule(false);
        if (c.refused.empty()) {
            DataChunk& stored = withStoredTypes(chunk, {MONEY}, converted, &place);
            ASSERT_EQ(stored.columns[0].getType(), MONEY);
            EXPECT_EQ(stored.columns[0].getValue(0).getValueUnsafe<int64_t>(), c.firstUnscaled);
            continue;
        }
        try {
            withStoredTypes(chunk, {MONEY}, converted, &place);
            ADD_FAILURE() << "stored";
        } catch (const ColumnGivesWay&) {
            ADD_FAILURE() << "gave way in a column a row typed";
        } catch (const GenericException& error) {
            EXPECT_EQ(std::string(error.what()), "Type mismatch: a derived value does not fit DECIMAL(18,2)" + c.refused);
        }
        // Where no row typed the column, the same value gives way, naming the column it gives.
        DataChunk again = oneColumn(c.type, c.values);
        const DerivedRowsPlace noRow = copyRule(true);
        try {
            withStoredTypes(again, {MONEY}, converted, &noRow);
            ADD_FAILURE() << "stored";
        } catch (const ColumnGivesWay& givesWay) {
            // The exception counts columns from 0, while the refusal text counts from 1: the same
            // column is 0 here and "Column 1" there.
            EXPECT_EQ(givesWay.head, "c/1");
            EXPECT_EQ(givesWay.column, 0u);
        }
    }
}

} // namespace
} // namespace zelkor
