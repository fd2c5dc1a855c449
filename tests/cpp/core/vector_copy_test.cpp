/*
 * Checks how VectorOperations copies rows between vectors and how it generates arithmetic and
 * circular sequences. Most tests build a source, run one operation into a flat target and read the
 * raw rows back with the rows helper. The copy tests cover constant sources, offsets, selections
 * on either side, unsupported targets and string lifetime. The sequence tests cover both forms,
 * wrap-around at the int64 limits and refused inputs.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/error_handler.hpp"
#include "core/vector.hpp"
#include "core/vector_operations.hpp"
#include "test_support.hpp"

using namespace zelkor;
using testing_support::expectRaises;
using testing_support::makeSelection;

namespace {

// Reads the data array directly and applies no selection, so v must be flat and T must match its
// physical type. Taking explicit positions lets a test skip rows that were never written.
template <class T> std::vector<T> rows(const Vector& v, std::initializer_list<uint64_t> positions) {
    std::vector<T> result;
    for (uint64_t p : positions) {
        result.push_back(FlatVector::getData<T>(v)[p]);
    }
    return result;
}

} // namespace

TEST(VectorCopyTest, ConstantSourceRepeatsItsValue) {
    Vector source(Value(int32_t(42)));
    Vector plain(LogicalType(LogicalTypeId::INTEGER), 3);
    VectorOperations::copy(source, plain, 3, 0, 0);
    EXPECT_EQ(rows<int32_t>(plain, {0, 1, 2}), (std::vector<int32_t>{42, 42, 42}));

    // The entries 2, 7 and 1 would be out of place for a source with a single stored value. The
    // copy must ignore them and read the one constant each time.
    SelectionVector sel = makeSelection({2, 7, 1});
    Vector selected(LogicalType(LogicalTypeId::INTEGER), 3);
    VectorOperations::copy(source, selected, sel, 3, 0, 0);
    EXPECT_EQ(rows<int32_t>(selected, {0, 1, 2}), (std::vector<int32_t>{42, 42, 42}));
}

TEST(VectorCopyTest, OffsetsAndTargetSelection) {
    Vector source(LogicalType(LogicalTypeId::SMALLINT), 5);
    for (int16_t i = 0; i < 5; i++) {
        FlatVector::getData<int16_t>(source)[i] = int16_t(i * 10);
    }
    Vector target(LogicalType(LogicalTypeId::SMALLINT), 13);
    std::fill_n(FlatVector::getData<int16_t>(target), 13, int16_t(-1));
    // The count 5 is the end of the source range, not the number of rows copied: starting at
    // offset 2, rows 2, 3 and 4 land at target rows 10, 11 and 12. Row 9 keeps its -1, which shows
    // that nothing is written before the target offset.
    VectorOperations::copy(source, target, 5, 2, 10);
    EXPECT_EQ(rows<int16_t>(target, {9, 10, 11, 12}), (std::vector<int16_t>{-1, 20, 30, 40}));

    SelectionVector targetSel = makeSelection({3, 2, 1, 0});
    Vector scattered(LogicalType(LogicalTypeId::SMALLINT), 4);
    // The target offset indexes the selection, not the vector. Source rows 1 and 2 go through
    // entries 1 and 2 of {3, 2, 1, 0}, so 10 lands in row 2 and 20 in row 1.
    VectorOperations::copy(source, scattered, FlatVector::INCREMENTAL_SELECTION_VECTOR, &targetSel, 3, 1, 1);
    EXPECT_EQ(rows<int16_t>(scattered, {2, 1}), (std::vector<int16_t>{10, 20}));
}

TEST(VectorCopyTest, TargetKinds) {
    Vector source(Value(int64_t(9)));
    Vector constantTarget(Value(int64_t(1)));
    // A constant target takes the single value and stays constant, whatever count and offsets are
    // passed.
    VectorOperations::copy(source, constantTarget, 4, 3, 2);
    EXPECT_EQ(constantTarget.getVectorType(), VectorType::CONSTANT);
    EXPECT_EQ(constantTarget.getValue(0), Value(int64_t(9)));

    Vector flat(LogicalType(LogicalTypeId::BIGINT), 4);
    // Several flat rows can't be stored in a constant's one value, so the copy raises an exception
    // instead of keeping just one of them.
    EXPECT_THROW(VectorOperations::copy(flat, constantTarget, 2, 0, 0), NotImplementedException);
    Vector sequenceTarget(LogicalType(LogicalTypeId::BIGINT), false, false);
    sequenceTarget.sequence(0, 1);
    EXPECT_THROW(VectorOperations::copy(flat, sequenceTarget, 2, 0, 0), NotImplementedException);
    Vector noBuffer(LogicalType(LogicalTypeId::BIGINT), false, false);
    EXPECT_THROW(VectorOperations::copy(flat, noBuffer, 2, 0, 0), NotImplementedException);
}

TEST(VectorCopyTest, LongStringsOutliveTheirSource) {
    const std::string text = "this string lives in the source heap";
    Vector target(LogicalType(LogicalTypeId::STRING), 2);
    {
        // The inner scope destroys source before the checks run. The target must therefore hold
        // its own copy of the long text, since copying just the string header would leave a
        // pointer into freed memory.
        Vector source(LogicalType(LogicalTypeId::STRING), 2);
        source.setValue(0, Value(text));
        source.setValue(1, Value("tiny"));
        VectorOperations::copy(source, target, 2, 0, 0);
    }
    EXPECT_EQ(target.getValue(0), Value(text));
    EXPECT_EQ(target.getValue(1), Value("tiny"));
}

TEST(VectorSequenceGenerationTest, ArithmeticAndCircularForms) {
    Vector seq(LogicalType(LogicalTypeId::BIGINT), false, false);
    seq.sequence(10, -3);
    Vector target(LogicalType(LogicalTypeId::BIGINT), 4);
    // Copying a sequence vector writes out its computed values, start + row * increment, into the
    // flat target.
    VectorOperations::copy(seq, target, 4, 0, 0);
    EXPECT_EQ(rows<int64_t>(target, {0, 1, 2, 3}), (std::vector<int64_t>{10, 7, 4, 1}));

    Vector tiny(LogicalType(LogicalTypeId::TINYINT), 3);
    // The third value is 120 + 2 * 5 = 130, which wraps to -126 in eight bits.
    VectorOperations::generateSequence(tiny, 3, 120, 5);
    EXPECT_EQ(rows<int8_t>(tiny, {0, 1, 2}), (std::vector<int8_t>{120, 125, -126}));

    Vector doubles(LogicalType(LogicalTypeId::DOUBLE), 3);
    SelectionVector sel = makeSelection({0, 2});
    // The row position drives the value, not the index within the selection: row 2 gets -5 + 2 * 1
    // = -3, although it is the second row written.
    VectorOperations::generateSequence(doubles, 2, sel, -5, 1);
    EXPECT_EQ(rows<double>(doubles, {0, 2}), (std::vector<double>{-5.0, -3.0}));

    Vector circular(LogicalType(LogicalTypeId::UINTEGER), 8);
    // The arguments after the count act as minimum, offset, repeat and maximum, giving 1 + ((1 +
    // row) / 2) % 3. Row 0 gives 1, rows 1 and 2 give 2, and row 5 gives 1 + (6 / 2) % 3 = 1,
    // where the cycle restarts. The offset of 1 is why the first 1 appears once and not twice.
    VectorOperations::generateSequence(circular, 8, 1, 1, 2, 3);
    EXPECT_EQ(rows<uint32_t>(circular, {0, 1, 2, 3, 4, 5, 6, 7}), (std::vector<uint32_t>{1, 2, 2, 3, 3, 1, 1, 2}));
}

TEST(VectorSequenceGenerationTest, ExtremeParametersWrapInsteadOfOverflowing) {
    Vector v(LogicalType(LogicalTypeId::BIGINT), 3);
    // Row 1 is twice INT64_MAX, or 2^64 - 2, which wraps to -2. Signed overflow is undefined in
    // C++, so the arithmetic has to be done in a way that wraps.
    VectorOperations::generateSequence(v, 3, INT64_MAX, INT64_MAX);
    EXPECT_EQ(rows<int64_t>(v, {0, 1}), (std::vector<int64_t>{INT64_MAX, -2}));
    SelectionVector sel = makeSelection({2});
    VectorOperations::generateSequence(v, 1, sel, INT64_MIN, -1);
    EXPECT_EQ(FlatVector::getData<int64_t>(v)[2], INT64_MAX - 1);
    // The whole int64 range as one cycle.
    VectorOperations::generateSequence(v, 2, INT64_MIN, 0, 1, INT64_MAX);
    EXPECT_EQ(rows<int64_t>(v, {0, 1}), (std::vector<int64_t>{INT64_MIN, INT64_MIN + 1}));
    // A repeat count of zero would mean dividing by zero, so it is refused with an exception.
    EXPECT_THROW(VectorOperations::generateSequence(v, 2, 0, 0, 0, 5), GenericException);
}

TEST(VectorSequenceGenerationTest, StringVectorsHaveNoSequence) {
    Vector strings(LogicalType(LogicalTypeId::STRING), 2);
    expectRaises<NotImplementedException>([&] { VectorOperations::generateSequence(strings, 2, 0, 1); },
                                          "Unimplemented type 'STRING' for copy!");
}
