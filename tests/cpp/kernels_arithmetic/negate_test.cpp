// Negation: the input converted to the result type, then negated in it.
#include <gtest/gtest.h>

#include "arithmetic_table.hpp"
#include "core/error_handler.hpp"
#include "test_support.hpp"

using namespace zelkor;
using namespace zelkor::arith_test;

namespace {

// Checks negation against a table of input type, result type, value and expected value, compared
// as raw bits. Every row goes through CONSTANT, FLAT, DICTIONARY and, where the value allows one,
// SEQUENCE inputs at several counts. The order under test is conversion first, negation second,
// which decides the answer whenever the conversion wraps, rounds or saturates. Two further tests
// cover dictionary order and the type pairs that are refused.
struct NegateRow {
    LogicalType input, result;
    Num value, expected;
};

// UTINYINT 200 becomes -56 in TINYINT and then 56, and SMALLINT 300 becomes 44 and then -44. A
// signed minimum negates to itself. Integer 0 gives -0.0, which subtracting from 0 would not.
// BIGINT 2^60 + 2^36 + 1 must round straight to FLOAT: going through DOUBLE drops the final 1 and
// the remaining tie falls to 2^60.
std::vector<NegateRow> negateRows() {
    return {
        // signed -> signed
        {I8, I8, -128, -128},
        {I8, I16, -128, 128},
        {I32, I32, I32_MIN, I32_MIN},
        {I32, I64, I32_MIN, 2147483648LL},
        {I16, I8, 300, -44},
        {I64, I32, 4294967297LL, -1},
        {DATE_T, DATE_T, 19000, -19000},
        {DEC(9, 2), DEC(9, 2), 125, -125},
        // unsigned -> signed
        {U8, I16, 200, -200},
        {U8, I8, 200, 56},
        {U32, I64, 4294967295U, -4294967295LL},
        {U32, I32, 4294967295U, 1},
        {U64, I64, 0x8000000000000000ULL, I64_MIN},
        {HASH_T, I64, 5, -5},
        // integer -> float
        {U64, F64, U64_MAX, -0x1p64},
        {U64, F32, U64_MAX, -0x1p64},
        {I32, F64, 0, -0.0},
        {I32, F32, 0, -0.0},
        {I64, F32, (1LL << 60) + (1LL << 36) + 1, -(0x1p60 + 0x1p37)},
        // float -> float
        {F32, F32, 0.0, -0.0},
        {F64, F64, -0.0, 0.0},
        {F64, F64, NaN, NaN},
        {F64, F32, 16777217.0, -16777216.0},
        {F32, F64, Num::ofFloat(0.1f), -static_cast<double>(0.1f)},
        // float -> integer
        {F32, I32, 2.9, -2},
        {F32, I32, -2.9, 2},
        {F64, I8, 300.7, -44},
        {F64, I64, 1e10, -10000000000LL},
        {F64, I32, NaN, 0},
        {F64, I32, 1e20, -2147483647},
        {F64, I32, -1e20, I32_MIN}, // saturated to INT32_MIN, which negates to itself
        {F64, I64, -INF, I64_MIN},
        {F32, I16, 70000.0, -4464}, // -70000, low 16 bits
    };
}

TEST(Negate, ConvertsToTheResultTypeThenNegatesOnEveryKind) {
    for (const NegateRow& row : negateRows()) {
        SCOPED_TRACE(row.input.toString() + " -> " + row.result.toString());
        // Comparing bits and not numbers keeps 0.0 and -0.0 apart, which several rows depend on.
        const uint64_t bits = bitsOf(row.input, row.value);
        const uint64_t want = bitsOf(row.result, row.expected);
        // A failed ASSERT here leaves only the lambda, so the remaining kinds and counts still
        // run.
        auto check = [&](Vector& input, uint64_t count, VectorType kind) {
            Vector result = makeResult(row.result, count + 1);
            VectorOperations::negate(input, result, count);
            ASSERT_EQ(result.getVectorType(), kind);
            // A CONSTANT input writes its one element even at count 0; the other kinds write
            // exactly count rows.
            const uint64_t written = kind == VectorType::CONSTANT ? 1 : count;
            for (uint64_t i = 0; i < written; i++) {
                const uint64_t got = readBits(result, i);
                ASSERT_TRUE(row.expected.isNaN() ? isNaNBits(row.result, got) : got == want)
                    << "row " << i << ": " << showBits(row.result, got);
            }
            EXPECT_TRUE(untouchedFrom(result, written, count + 1));
        };
        for (uint64_t count : {0, 1, 17, 1024}) {
            Vector constant = makeConstant(row.input, bits);
            check(constant, count, VectorType::CONSTANT);
            Vector flat = makeFlat(row.input, std::vector<uint64_t>(count, bits));
            check(flat, count, VectorType::FLAT);
            Vector dictionary = makeDictionary(row.input, std::vector<uint64_t>(count, bits));
            check(dictionary, count, VectorType::FLAT);
            // Not every type and value can form a SEQUENCE, and such rows skip this kind.
            if (auto sequence = makeSequence(row.input, bits)) {
                check(*sequence, count, VectorType::FLAT);
                // The input itself is flattened by the call, at count 0 as well.
                EXPECT_EQ(sequence->getVectorType(), VectorType::FLAT);
            }
        }
    }
}

TEST(Negate, DictionaryRowsAreNegatedInRowOrder) {
    Vector child = makeFlat(I16, {bitsOf(I16, 10), bitsOf(I16, 20), bitsOf(I16, 30)});
    // The selection reads 30 and then 10, leaving out 20, so the result shows both the order and
    // the widening to INTEGER.
    Vector input(child, testing_support::makeSelection({2, 0}), 2);
    Vector result = makeResult(I32, 2);
    VectorOperations::negate(input, result, 2);
    EXPECT_EQ(readBits(result, 0), bitsOf(I32, -30));
    EXPECT_EQ(readBits(result, 1), bitsOf(I32, -10));
}

TEST(Negate, RefusesStringInputAndUnsignedResultsWithoutWriting) {
    struct Refusal {
        LogicalType input, result;
    };
    for (const Refusal& r : std::vector<Refusal>{{STRING_T, STRING_T}, {STRING_T, I32}, {I32, U8}, {I8, U16},
                                                 {F64, U32}, {I64, U64}, {I32, STRING_T}}) {
        Vector input(r.input, 1);
        // A STRING input is left unset, as the refusal must come from the types before any element
        // is read.
        if (r.input.getPhysicalType() != PhysicalType::STRING) {
            writeBits(input, 0, 1);
        }
        Vector result(r.result, 1);
        // Guard bytes go only into fixed-width results; for a STRING result the unchanged vector
        // kind is the one sign that nothing was written.
        if (r.result.getPhysicalType() != PhysicalType::STRING) {
            std::memset(result.getData(), UNTOUCHED, widthOf(r.result));
        }
        // Negating a FLAT input would set the kind to FLAT, so a CONSTANT that survives shows the
        // call stopped before changing the result.
        result.setVectorType(VectorType::CONSTANT);
        testing_support::expectRaises<NotImplementedException>([&] { VectorOperations::negate(input, result, 1); },
                                                               UNIMPLEMENTED);
        EXPECT_EQ(result.getVectorType(), VectorType::CONSTANT);
        if (r.result.getPhysicalType() != PhysicalType::STRING) {
            EXPECT_TRUE(untouchedFrom(result, 0, 1));
        }
    }
}

} // namespace
