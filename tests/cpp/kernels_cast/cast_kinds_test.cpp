// The element loop: every vector kind reads the same values as its FLAT equivalent, and
// failures follow one protocol whatever the kind.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cast_test_support.hpp"
#include "core/value.hpp"
#include "kernels/cast/vector_cast.hpp"
#include "test_support.hpp"

using namespace zelkor;
using namespace zelkor::cast_testing;
using namespace zelkor::testing_support;

namespace {

// One kernel family: a pair of types and the source value of row i (some fail to convert).
struct Family {
    std::string name;
    LogicalType from;
    LogicalType to;
    std::function<Value(uint64_t)> valueAt;
};

std::vector<Family> families() {
    const auto type = [](LogicalTypeId id) { return LogicalType(id); };
    return {
        {"range-tested integers", type(LogicalTypeId::BIGINT), type(LogicalTypeId::TINYINT),
         [](uint64_t i) { return Value(int64_t(i) * 37 - 500); }},
        {"integer widening to double", type(LogicalTypeId::INTEGER), type(LogicalTypeId::DOUBLE),
         [](uint64_t i) { return Value(int32_t(i * 2654435761u)); }},
        {"identity", type(LogicalTypeId::INTEGER), type(LogicalTypeId::INTEGER),
         [](uint64_t i) { return Value(int32_t(i * 40503u)); }},
        {"double to integer", type(LogicalTypeId::DOUBLE), type(LogicalTypeId::INTEGER),
         [](uint64_t i) { return Value((double(i) - 700) * 1e7 + 0.5); }},
        {"integer into DECIMAL", type(LogicalTypeId::SMALLINT), LogicalType::createDecimal(4, 1),
         [](uint64_t i) { return Value(int16_t(int(i) * 3 - 2000)); }},
        {"DECIMAL down a scale", LogicalType::createDecimal(9, 3), LogicalType::createDecimal(9, 1),
         [](uint64_t i) { return Value(int32_t(i * 7919) - 5000000); }},
        {"double into DECIMAL", type(LogicalTypeId::DOUBLE), LogicalType::createDecimal(9, 2),
         [](uint64_t i) { return Value(double(i) * 1.37e4 - 1e6); }},
        {"DECIMAL to double", LogicalType::createDecimal(9, 2), type(LogicalTypeId::DOUBLE),
         [](uint64_t i) { return Value(int32_t(i * 104729) - 50000000); }},
        {"DECIMAL to text", LogicalType::createDecimal(18, 2), type(LogicalTypeId::STRING),
         [](uint64_t i) { return Value(int64_t(i) * 1234567890123 - 777); }},
        {"integer to text", type(LogicalTypeId::BIGINT), type(LogicalTypeId::STRING),
         [](uint64_t i) { return Value(int64_t(i) * 98765432101 - 5); }},
        {"double to text", type(LogicalTypeId::DOUBLE), type(LogicalTypeId::STRING),
         [](uint64_t i) { return Value(double(i) / 7 - 50); }},
        {"text to integer", type(LogicalTypeId::STRING), type(LogicalTypeId::INTEGER),
         [](uint64_t i) { return Value(i % 5 == 4 ? "x" + std::to_string(i) : std::to_string(int(i) * 1001 - 9)); }},
        {"date to text", LogicalType::createDate(), type(LogicalTypeId::STRING),
         [](uint64_t i) { return Value(int32_t(i * 997) - 800000); }},
        {"timestamp to text", LogicalType::createTimestamp(), type(LogicalTypeId::STRING),
         [](uint64_t i) { return Value(int64_t(i) * 86399999999 / 7 - 3); }},
    };
}

Vector flatSource(const Family& f, uint64_t count) {
    Vector v(f.from, std::max<uint64_t>(count, STANDARD_VECTOR_SIZE));
    for (uint64_t i = 0; i < count; i++) {
        v.setValue(i, f.valueAt(i));
    }
    return v;
}

bool isIntegral(const LogicalType& type) {
    PhysicalType p = type.getPhysicalType();
    return p != PhysicalType::FLOAT && p != PhysicalType::DOUBLE && p != PhysicalType::STRING;
}

struct Outcome {
    std::vector<Value> values;
    VectorType kind;
    bool success;
    std::string error;
};

Outcome castAll(Vector& source, const LogicalType& to, uint64_t count) {
    Vector result(to, std::max<uint64_t>(count, STANDARD_VECTOR_SIZE));
    Outcome o;
    o.error = "earlier text";
    o.success = VectorOperations::tryCast(source, result, count, &o.error);
    o.kind = result.getVectorType();
    uint64_t written = o.kind == VectorType::CONSTANT ? 1 : count;
    for (uint64_t i = 0; i < written; i++) {
        o.values.push_back(result.getValue(i));
    }
    return o;
}

void expectSameOutcome(const Outcome& got, const Outcome& want) {
    EXPECT_EQ(got.success, want.success);
    EXPECT_EQ(got.error, want.error);
    ASSERT_EQ(got.values.size(), want.values.size());
    uint64_t mismatches = 0;
    for (uint64_t i = 0; i < got.values.size() && mismatches < 5; i++) {
        if (got.values[i] != want.values[i]) {
            mismatches++;
            ADD_FAILURE() << "row " << i << ": " << got.values[i].toString() << " != " << want.values[i].toString();
        }
    }
}

// Every kind against the FLAT cast of the values it reads, for every family, at counts
// of 0, a few, a whole vector and more than one.
TEST(CastKindsTest, EveryKindMatchesTheFlatCastOfItsValues) {
    for (const Family& f : families()) {
        for (uint64_t count : {0, 5, 1024, 1500}) {
            SCOPED_TRACE(f.name + ", count " + std::to_string(count));
            Vector flat = flatSource(f, count);
            Outcome flatOutcome = castAll(flat, f.to, count);
            EXPECT_EQ(flatOutcome.kind, VectorType::FLAT);

            {
                SCOPED_TRACE("CONSTANT");
                Vector constant(f.from, 1);
                constant.setValue(0, f.valueAt(3));
                constant.setVectorType(VectorType::CONSTANT);
                Vector single = flatSource(f, 4);
                Vector oneRow(single, 3);
                Outcome want = castAll(oneRow, f.to, 1);
                Outcome got = castAll(constant, f.to, count);
                EXPECT_EQ(got.kind, VectorType::CONSTANT);
                expectSameOutcome(got, want);
            }
            {
                SCOPED_TRACE("DICTIONARY");
                std::vector<sel_t> rows(count);
                std::vector<Value> gathered;
                for (uint64_t i = 0; i < count; i++) {
                    rows[i] = sel_t((i * 7 + 3) % count);
                }
                SelectionVector sel(count);
                for (uint64_t i = 0; i < count; i++) {
                    sel.set(i, rows[i]);
                }
                Vector dictionary = flatSource(f, count);
                dictionary.slice(sel, count);
                Vector expectedSource(f.from, std::max<uint64_t>(count, STANDARD_VECTOR_SIZE));
                for (uint64_t i = 0; i < count; i++) {
                    expectedSource.setValue(i, f.valueAt(rows[i]));
                }
                Outcome got = castAll(dictionary, f.to, count);
                EXPECT_EQ(got.kind, VectorType::FLAT);
                expectSameOutcome(got, castAll(expectedSource, f.to, count));
            }
            if (isIntegral(f.from)) {
                for (bool circular : {false, true}) {
                    SCOPED_TRACE(circular ? "CIRCULAR_SEQUENCE" : "SEQUENCE");
                    Vector sequence(f.from, std::max<uint64_t>(count, STANDARD_VECTOR_SIZE));
                    if (circular) {
                        sequence.sequence(-40, 3, 2, 60);
                    } else {
                        sequence.sequence(-600, 7);
                    }
                    Vector expectedSource(sequence);
                    expectedSource.normalify(count);
                    Outcome want = castAll(expectedSource, f.to, count);
                    Outcome got = castAll(sequence, f.to, count);
                    EXPECT_EQ(got.kind, VectorType::FLAT);
                    expectSameOutcome(got, want);
                }
            }
        }
    }
}

TEST(CastKindsTest, ConstantSourceConvertsItsValueEvenForCountZero) {
    Vector fits = constantVector<double>(typeOf(LogicalTypeId::DOUBLE), 41.9);
    Vector result(typeOf(LogicalTypeId::TINYINT), 1);
    std::string error = "earlier text";
    EXPECT_TRUE(VectorOperations::tryCast(fits, result, 0, &error));
    EXPECT_EQ(result.getVectorType(), VectorType::CONSTANT);
    EXPECT_EQ(ConstantVector::getData<int8_t>(result)[0], 41);
    EXPECT_EQ(error, "earlier text");

    Vector fails = constantVector<double>(typeOf(LogicalTypeId::DOUBLE), 300.0);
    EXPECT_FALSE(VectorOperations::tryCast(fails, result, 0, &error));
    EXPECT_EQ(result.getVectorType(), VectorType::CONSTANT);
    EXPECT_EQ(ConstantVector::getData<int8_t>(result)[0], -128);
    EXPECT_EQ(error, "Error during conversion!");
}

TEST(CastKindsTest, FlatSourceOfCountZeroWritesNothing) {
    Vector source = flatVector<int64_t>(typeOf(LogicalTypeId::BIGINT), {1000});
    Vector result = flatVector<int8_t>(typeOf(LogicalTypeId::TINYINT), {99});
    result.setVectorType(VectorType::CONSTANT);
    std::string error = "earlier text";
    EXPECT_TRUE(VectorOperations::tryCast(source, result, 0, &error));
    EXPECT_EQ(result.getVectorType(), VectorType::FLAT);
    EXPECT_EQ(FlatVector::getData<int8_t>(result)[0], 99);
    EXPECT_EQ(error, "earlier text");
}

// A repeated index gives a repeated value; the selection is resolved, not carried over.
TEST(CastKindsTest, DictionarySourceGivesADenseFlatResult) {
    Vector source = flatVector<int8_t>(typeOf(LogicalTypeId::TINYINT), {10, 20, 30});
    source.slice(makeSelection({2, 0, 2}), 3);
    Vector result(typeOf(LogicalTypeId::SMALLINT), STANDARD_VECTOR_SIZE);
    EXPECT_TRUE(VectorOperations::tryCast(source, result, 3, nullptr));
    EXPECT_EQ(result.getVectorType(), VectorType::FLAT);
    EXPECT_EQ(elements<int16_t>(result, 3), (std::vector<int16_t>{30, 10, 30}));
}

TEST(CastKindsTest, SequenceSourceIsFlatAfterTheCast) {
    Vector source(typeOf(LogicalTypeId::INTEGER), STANDARD_VECTOR_SIZE);
    source.sequence(5, -3);
    Vector result(typeOf(LogicalTypeId::BIGINT), STANDARD_VECTOR_SIZE);
    EXPECT_TRUE(VectorOperations::tryCast(source, result, 4, nullptr));
    EXPECT_EQ(elements<int64_t>(result, 4), (std::vector<int64_t>{5, 2, -1, -4}));
    EXPECT_EQ(result.getVectorType(), VectorType::FLAT);
    EXPECT_EQ(source.getVectorType(), VectorType::FLAT);
    EXPECT_EQ(elements<int32_t>(source, 4), (std::vector<int32_t>{5, 2, -1, -4}));
}

// The message replaces what the string held, once however many elements fail; a cast
// without failures leaves the string alone; without a string only the flag reports.
TEST(CastKindsTest, FailureProtocolReplacesTheErrorStringOnce) {
    struct Case {
        std::vector<double> values;
        std::vector<int8_t> expected;
        bool ok;
    };
    const Case cases[] = {
        {{1.5, 300, 7.9}, {1, -128, 7}, false},
        {{-129, 300, 1e10, 2}, {-128, -128, -128, 2}, false},
        {{1.5, -7.9, 127}, {1, -7, 127}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.values.size());
        auto r = castValues<int8_t, double>(typeOf(LogicalTypeId::DOUBLE), c.values, typeOf(LogicalTypeId::TINYINT));
        EXPECT_EQ(r.values, c.expected);
        EXPECT_EQ(r.success, c.ok);
        EXPECT_EQ(r.error, c.ok ? CastResult<int8_t>::UNTOUCHED : "Error during conversion!");

        Vector source = flatVector<double>(typeOf(LogicalTypeId::DOUBLE), c.values);
        Vector result(typeOf(LogicalTypeId::TINYINT), STANDARD_VECTOR_SIZE);
        EXPECT_EQ(VectorOperations::tryCast(source, result, c.values.size(), nullptr), c.ok);
        EXPECT_EQ(elements<int8_t>(result, c.values.size()), c.expected);
    }
}

} // namespace
