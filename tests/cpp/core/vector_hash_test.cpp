/*
 * Pins the exact 64-bit results of VectorOperations::hash and combineHash, so a change to the hash
 * function shows up here as a changed constant. The expected values are built from one multiplier,
 * 0xbf58476d1ce4e5b9, with products wrapping modulo 2^64. hash fills a HASH vector from one
 * column, and combineHash folds a further column into that same vector, so the vector has to hold
 * hashes before anything is combined. The tests cover flat, constant, dictionary, selected and
 * string input, and a type that neither function supports.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "core/error_handler.hpp"
#include "core/vector.hpp"
#include "core/vector_operations.hpp"
#include "test_support.hpp"

using namespace zelkor;
using testing_support::expectRaises;
using testing_support::makeSelection;

namespace {

// Hashes one value by way of a one-row vector whose type follows from the value's physical type.
// The result is read from slot 0, which holds it whether hashes ends up FLAT or CONSTANT.
uint64_t hashOne(const Value& value) {
    Vector input(LogicalType(physicalTypeToLogicalType(value.getPhysicalType())), 1);
    input.setValue(0, value);
    Vector hashes(LogicalType(LogicalTypeId::HASH), 1);
    VectorOperations::hash(input, hashes, 1);
    return FlatVector::getData<uint64_t>(hashes)[0];
}

} // namespace

TEST(VectorHashTest, ElementHashesByType) {
    struct Case {
        Value value;
        uint64_t expected;
    };
    // An integer hashes to value * 0xbf58476d1ce4e5b9, so 1 gives the multiplier in every width
    // and 2 gives 0x7eb08eda39c9cb72 once the carry out of bit 63 is dropped. int8_t(-1) and
    // int64_t(-1) differ: the first equals 0xffffffff times the multiplier, the second
    // 0xffffffffffffffff times it. Floating-point values hash to their own bit pattern, 0x3f800000
    // for 1.0f, except that negative zero gives 0 and so meets positive zero.
    const Case cases[] = {
        {Value(int8_t(1)), 0xbf58476d1ce4e5b9ULL},     {Value(int16_t(1)), 0xbf58476d1ce4e5b9ULL},
        {Value(int32_t(1)), 0xbf58476d1ce4e5b9ULL},    {Value(int64_t(1)), 0xbf58476d1ce4e5b9ULL},
        {Value(uint8_t(1)), 0xbf58476d1ce4e5b9ULL},    {Value(uint16_t(1)), 0xbf58476d1ce4e5b9ULL},
        {Value(uint32_t(1)), 0xbf58476d1ce4e5b9ULL},   {Value(uint64_t(1)), 0xbf58476d1ce4e5b9ULL},
        {Value(int8_t(2)), 0x7eb08eda39c9cb72ULL},     {Value(uint64_t(2)), 0x7eb08eda39c9cb72ULL},
        {Value(int32_t(0)), 0},                        {Value(int8_t(-1)), 0x5d8c9e4be31b1a47ULL},
        {Value(int64_t(-1)), 0x40a7b892e31b1a47ULL},   {Value(1.0f), 0x3f800000ULL},
        {Value(1.0), 0x3ff0000000000000ULL},           {Value(-0.0), 0},
        {Value(-0.0f), 0},                             {Value(std::string("abc")), 0x05e0a7f24eea0fc3ULL},
        {Value(std::string("")), 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hashOne(c.value), c.expected) << physicalTypeToString(c.value.getPhysicalType()) << " "
                                                << c.value.toString();
    }
}

TEST(VectorHashTest, CombineFoldsIntoPreviousHash) {
    Vector first(LogicalType(LogicalTypeId::INTEGER), 1);
    first.setValue(0, Value(int32_t(1)));
    Vector second(LogicalType(LogicalTypeId::INTEGER), 1);
    second.setValue(0, Value(int32_t(2)));
    Vector hashes(LogicalType(LogicalTypeId::HASH), 1);
    VectorOperations::hash(first, hashes, 1);
    // Folding is previous * M ^ elementHash with M for the multiplier, here M * M ^ 2 * M. The
    // previous hash is the side that is multiplied, so swapping the two columns gives another
    // result.
    VectorOperations::combineHash(hashes, second, 1);
    EXPECT_EQ(FlatVector::getData<uint64_t>(hashes)[0], 0xec7b92ae4e65b4c3ULL);
}

TEST(VectorHashTest, ConstantStaysConstantUntilAFlatColumnIsCombined) {
    Vector constant(Value(int64_t(3)));
    Vector hashes(LogicalType(LogicalTypeId::HASH), STANDARD_VECTOR_SIZE);
    VectorOperations::hash(constant, hashes, STANDARD_VECTOR_SIZE);
    ASSERT_EQ(hashes.getVectorType(), VectorType::CONSTANT);
    // Taken now because combineHash rewrites slot 0 of the same vector.
    uint64_t constantHash = FlatVector::getData<uint64_t>(hashes)[0];

    Vector flat(LogicalType(LogicalTypeId::BIGINT), STANDARD_VECTOR_SIZE);
    for (uint64_t i = 0; i < STANDARD_VECTOR_SIZE; i++) {
        FlatVector::getData<int64_t>(flat)[i] = int64_t(i);
    }
    // The one constant hash has to be spread over every row before rows can be folded one by one,
    // which is why the kind changes to FLAT. Row 0 has element hash 0 and so shows the bare
    // constantHash * multiplier.
    VectorOperations::combineHash(hashes, flat, STANDARD_VECTOR_SIZE);
    ASSERT_EQ(hashes.getVectorType(), VectorType::FLAT);
    for (uint64_t i = 0; i < STANDARD_VECTOR_SIZE; i++) {
        uint64_t expected = (uint64_t(i) * 0xbf58476d1ce4e5b9ULL) ^ (constantHash * 0xbf58476d1ce4e5b9ULL);
        ASSERT_EQ(FlatVector::getData<uint64_t>(hashes)[i], expected) << i;
    }
}

TEST(VectorHashTest, SelectedFormsWriteOnlySelectedRows) {
    Vector input(LogicalType(LogicalTypeId::INTEGER), 4);
    for (int32_t i = 0; i < 4; i++) {
        FlatVector::getData<int32_t>(input)[i] = i + 1;
    }
    Vector hashes(LogicalType(LogicalTypeId::HASH), 4);
    // 77 marks the rows that hash and combineHash must leave alone.
    std::fill_n(FlatVector::getData<uint64_t>(hashes), 4, 77u);
    // Input rows 3 and 1 are hashed into slots 3 and 1, not packed into slots 0 and 1: slot 1 gets
    // 2 * multiplier because row 1 holds the value 2.
    SelectionVector sel = makeSelection({3, 1});
    VectorOperations::hash(input, hashes, sel, 2);
    const uint64_t* out = FlatVector::getData<uint64_t>(hashes);
    EXPECT_EQ(out[0], 77u);
    EXPECT_EQ(out[2], 77u);
    EXPECT_EQ(out[1], 2 * 0xbf58476d1ce4e5b9ULL);
    EXPECT_EQ(out[3], 4 * 0xbf58476d1ce4e5b9ULL);

    VectorOperations::combineHash(hashes, input, sel, 2);
    EXPECT_EQ(out[0], 77u);
    EXPECT_EQ(out[3], (4 * 0xbf58476d1ce4e5b9ULL) ^ (4 * 0xbf58476d1ce4e5b9ULL * 0xbf58476d1ce4e5b9ULL));
}

TEST(VectorHashTest, DictionaryHashesSelectedChildRows) {
    Vector base(LogicalType(LogicalTypeId::UBIGINT), 3);
    for (uint64_t i = 0; i < 3; i++) {
        FlatVector::getData<uint64_t>(base)[i] = 10 + i;
    }
    // Row 0 of the dictionary reads base[2] = 12 and row 1 reads base[0] = 10. The hashes are
    // stored by dictionary row, unlike the selected form of hash, which stores them by input row.
    Vector dict(base, makeSelection({2, 0}), 2);
    Vector hashes(LogicalType(LogicalTypeId::HASH), 2);
    VectorOperations::hash(dict, hashes, 2);
    EXPECT_EQ(FlatVector::getData<uint64_t>(hashes)[0], 12 * 0xbf58476d1ce4e5b9ULL);
    EXPECT_EQ(FlatVector::getData<uint64_t>(hashes)[1], 10 * 0xbf58476d1ce4e5b9ULL);
}

TEST(VectorHashTest, EqualStringsHashEquallyWhateverTheirStorage) {
    const std::string text = "a string well beyond the inline limit";
    std::string foreign = text;
    Vector strings(LogicalType(LogicalTypeId::STRING), 3);
    ZelkString* rows = FlatVector::getData<ZelkString>(strings);
    rows[0] = StringVector::addString(strings, text); // heap
    // Points at foreign's own buffer without copying, so foreign has to outlive the hash call. The
    // address differs from that of rows[0] although the bytes are the same.
    rows[1] = ZelkString(foreign.data(), foreign.size()); // foreign bytes
    rows[2] = StringVector::addString(strings, "short");
    Vector hashes(LogicalType(LogicalTypeId::HASH), 3);
    VectorOperations::hash(strings, hashes, 3);
    const uint64_t* out = FlatVector::getData<uint64_t>(hashes);
    EXPECT_EQ(out[0], out[1]);
    EXPECT_EQ(out[0], hashOne(Value(text)));
    EXPECT_EQ(out[2], hashOne(Value(std::string("short"))));
}

TEST(VectorHashTest, UnknownTypeRaisesAndLeavesHashesUntouched) {
    // The data pointer is a non-null dummy that cannot be read, so the type has to be refused
    // before any row is touched.
    Vector unknown(LogicalType(LogicalTypeId::STRUCT), reinterpret_cast<uint8_t*>(0x1));
    Vector hashes(LogicalType(LogicalTypeId::HASH), 1);
    FlatVector::getData<uint64_t>(hashes)[0] = 5;
    expectRaises<NotImplementedException>([&] { VectorOperations::hash(unknown, hashes, 1); },
                                          "Unimplemented type hash!");
    expectRaises<NotImplementedException>([&] { VectorOperations::combineHash(hashes, unknown, 1); },
                                          "Unimplemented combine hash type!");
    EXPECT_EQ(FlatVector::getData<uint64_t>(hashes)[0], 5u);
    EXPECT_EQ(hashes.getVectorType(), VectorType::FLAT);
}
