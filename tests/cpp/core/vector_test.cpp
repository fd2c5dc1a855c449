/*
 * Checks how Vector behaves under slicing, offsets, sequences, value writes, resizing and
 * flattening. Vectors built from one another share buffers, string heaps and selections, so many
 * tests change or drop one holder and then read through another. slice turns flat rows into a
 * dictionary, orrify gives a read view, and normalify turns a vector into flat rows in place.
 * Values are read back with getValue, which follows the vector's kind, while FlatVector::getData
 * gives the stored rows and fits vectors known to be flat.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/error_handler.hpp"
#include "core/vector.hpp"
#include "core/vector_operations.hpp"
#include "test_support.hpp"

using namespace zelkor;
using testing_support::makeSelection;

namespace {

// Builds a flat INTEGER vector with room for STANDARD_VECTOR_SIZE rows, whatever the length of the
// list. Rows past the list are not set here, and a longer list would write past the buffer.
Vector makeIntegers(std::initializer_list<int32_t> values) {
    Vector v(LogicalType(LogicalTypeId::INTEGER), STANDARD_VECTOR_SIZE);
    uint64_t i = 0;
    for (int32_t x : values) {
        FlatVector::getData<int32_t>(v)[i++] = x;
    }
    return v;
}

// Reads through getValue, so the vector keeps its kind. getValueUnsafe<int64_t> takes the stored
// value as it is, so this fits vectors whose physical type is BIGINT.
std::vector<int64_t> readBigints(const Vector& v, uint64_t count) {
    std::vector<int64_t> result;
    for (uint64_t i = 0; i < count; i++) {
        result.push_back(v.getValue(i).getValueUnsafe<int64_t>());
    }
    return result;
}

} // namespace

TEST(VectorSliceTest, SlicingFlatTwiceGivesOneDictionaryLevel) {
    Vector v = makeIntegers({10, 11, 12, 13, 14, 15, 16, 17, 18, 19});
    SelectionVector first = makeSelection({4, 7, 9});
    SelectionVector second = makeSelection({2, 0});
    v.slice(first, 3);
    // The second slice picks from the rows the first one left: row 0 is first[2] = 9 and row 1 is
    // first[0] = 4. The two selections are merged into one, so the child is still the flat vector
    // and not another dictionary.
    v.slice(second, 2);
    ASSERT_EQ(v.getVectorType(), VectorType::DICTIONARY);
    EXPECT_EQ(DictionaryVector::getChild(v).getVectorType(), VectorType::FLAT);
    EXPECT_EQ(DictionaryVector::getSelection(v).toString(2), "9, 4, ");
    EXPECT_EQ(v.getValue(0), Value(int32_t(19)));
    EXPECT_EQ(v.getValue(1), Value(int32_t(14)));
}

TEST(VectorSliceTest, SlicingConstantKeepsIt) {
    Vector v(Value(int32_t(7)));
    // Every row of a constant has the same value, so the selection changes nothing and no
    // dictionary is built.
    v.slice(makeSelection({3, 1}), 2);
    EXPECT_EQ(v.getVectorType(), VectorType::CONSTANT);
    EXPECT_EQ(v.getValue(1), Value(int32_t(7)));
}

TEST(VectorSliceTest, SelCacheComposesSharedSelectionOnce) {
    Vector a = makeIntegers({1, 2, 3, 4});
    Vector b = makeIntegers({5, 6, 7, 8});
    SelectionVector shared = makeSelection({3, 2, 1, 0});
    a.slice(shared, 4);
    b.slice(shared, 4);
    SelCache cache;
    SelectionVector outer = makeSelection({0, 3});
    // Both vectors hold the same selection, so composing it with outer gives {3, 0} for both.
    // Passing one cache to the two calls lets b reuse the selection made for a, which the equal
    // data pointers below show.
    a.slice(outer, 2, cache);
    b.slice(outer, 2, cache);
    EXPECT_EQ(DictionaryVector::getSelection(a).data(), DictionaryVector::getSelection(b).data());
    EXPECT_EQ(a.getValue(1), Value(int32_t(1)));
    EXPECT_EQ(b.getValue(0), Value(int32_t(8)));
}

TEST(VectorSliceTest, OffsetHonouredForEveryKind) {
    Vector flat = makeIntegers({1, 2, 3, 4});
    // Offset 2 makes row 0 of the new vector read row 2 of flat.
    EXPECT_EQ(Vector(flat, 2).getValue(0), Value(int32_t(3)));

    Vector constant(Value(int32_t(9)));
    Vector shiftedConstant(constant, 5);
    EXPECT_EQ(shiftedConstant.getVectorType(), VectorType::CONSTANT);
    EXPECT_EQ(shiftedConstant.getValue(0), Value(int32_t(9)));

    Vector dict(flat, makeSelection({3, 2, 1, 0}), 4);
    // Row 0 becomes dictionary row 1, which selects flat[2] = 3: the offset moves along the
    // selection, not along the child.
    EXPECT_EQ(Vector(dict, 1).getValue(0), Value(int32_t(3)));

    Vector seq(LogicalType(LogicalTypeId::BIGINT), false, false);
    seq.sequence(10, 5);
    // 10 + 2 * 5 = 20 is the new first value, and the step stays 5.
    EXPECT_EQ(readBigints(Vector(seq, 2), 2), (std::vector<int64_t>{20, 25}));

    Vector circular(LogicalType(LogicalTypeId::BIGINT), false, false);
    circular.sequence(1, 0, 2, 3);
    // The rows of circular are 1, 1, 2, 2, 3, 3, so starting one row later cuts the first run to a
    // single 1.
    EXPECT_EQ(readBigints(Vector(circular, 1), 4), (std::vector<int64_t>{1, 2, 2, 3}));
}

TEST(VectorSequenceTest, CircularSequenceRows) {
    struct Case {
        int64_t offset;
        std::vector<int64_t> rows;
    };
    // Row i is 1 + ((offset + i) / 2) % 3. With offset 1, row 0 is the second half of the run of
    // 1s, and row 5 gives (6 / 2) % 3 = 0, back at 1.
    const Case cases[] = {{0, {1, 1, 2, 2, 3, 3, 1, 1}}, {1, {1, 2, 2, 3, 3, 1, 1, 2}}};
    for (const auto& c : cases) {
        Vector v(LogicalType(LogicalTypeId::BIGINT), false, false);
        v.sequence(1, c.offset, 2, 3);
        EXPECT_EQ(readBigints(v, 8), c.rows) << "offset " << c.offset;
        EXPECT_EQ(v.getValue(0).getPhysicalType(), PhysicalType::BIGINT);
    }
}

TEST(VectorSequenceTest, ValuesHaveTheVectorsOwnType) {
    Vector v(LogicalType(LogicalTypeId::SMALLINT), false, false);
    v.sequence(5, 2);
    // 5 + 3 * 2 = 11, returned as an int16_t: the value takes the vector's SMALLINT type, not a
    // wider integer type.
    Value row3 = v.getValue(3);
    EXPECT_EQ(row3, Value(int16_t(11)));
    Vector flat(v);
    // Flattening has to write int16_t rows, or row 3 would be read from the wrong bytes.
    flat.normalify(4);
    EXPECT_EQ(flat.getValue(3), row3);
}

TEST(VectorSequenceTest, RefusesParametersThatCannotFormACycle) {
    struct Case {
        int64_t start, offset, repeat, end;
    };
    // In order: a repeat of 0, which would divide by zero, a negative offset, and a start past the
    // end, which leaves no value to cycle through. The vector must still be FLAT after a refusal,
    // so it may not be left half changed.
    const Case cases[] = {{1, 0, 0, 3}, {1, -1, 1, 3}, {3, 0, 1, 1}};
    for (const auto& c : cases) {
        Vector v(LogicalType(LogicalTypeId::BIGINT), false, false);
        EXPECT_THROW(v.sequence(c.start, c.offset, c.repeat, c.end), GenericException);
        EXPECT_EQ(v.getVectorType(), VectorType::FLAT);
    }
    Vector v(LogicalType(LogicalTypeId::BIGINT), false, false);
    // Start equal to end is accepted: a cycle of one value.
    v.sequence(1, 1, 1, 1);
    // A circular sequence is held as parameters, so there is no stored row for setValue to write.
    EXPECT_THROW(v.setValue(0, Value(int64_t(1))), NotImplementedException);
}

TEST(VectorValueTest, SetValueThroughDictionaryWritesChild) {
    Vector base = makeIntegers({1, 2, 3});
    Vector dict(base, makeSelection({2, 0}), 2);
    // Dictionary row 0 selects base row 2, and the write lands in the buffer that dict shares with
    // base.
    dict.setValue(0, Value(int32_t(99)));
    EXPECT_EQ(base.getValue(2), Value(int32_t(99)));
}

TEST(VectorValueTest, StringThroughDictionaryStaysAlive) {
    Vector base(LogicalType(LogicalTypeId::STRING), STANDARD_VECTOR_SIZE);
    base.setValue(0, Value("short"));
    Vector dict(base, makeSelection({0}), 1);
    // Too long to be inline, so the bytes go to a string heap. That heap has to be kept alive by
    // what keep holds, since base and dict are both replaced below.
    dict.setValue(0, Value("a string longer than eleven bytes"));
    Vector keep(dict);
    base = Vector(LogicalType(LogicalTypeId::INTEGER), 1);
    dict = Vector(LogicalType(LogicalTypeId::INTEGER), 1);
    EXPECT_EQ(keep.getValue(0), Value("a string longer than eleven bytes"));
}

TEST(VectorValueTest, ReferenceValueOfOtherTypeRaises) {
    Vector v(LogicalType(LogicalTypeId::INTEGER), 4);
    EXPECT_THROW(v.reference(Value(int64_t(1))), NotImplementedException);
    EXPECT_EQ(v.getVectorType(), VectorType::FLAT);
    Vector date(LogicalType::createDate(), 4);
    // A DATE is stored as int32_t, so a plain int32_t value is accepted: the physical type
    // decides. The vector becomes CONSTANT and keeps its logical type.
    date.reference(Value(int32_t(5)));
    EXPECT_EQ(date.getVectorType(), VectorType::CONSTANT);
    EXPECT_EQ(date.getType(), LogicalType::createDate());
}

TEST(VectorStringTest, OnlyLongStringsAttachAHeap) {
    Vector v(LogicalType(LogicalTypeId::STRING), 4);
    ZelkString inlined = StringVector::addString(v, std::string(11, 'a'));
    EXPECT_TRUE(inlined.isInlined());
    EXPECT_EQ(v.getAuxiliary(), nullptr);
    std::string source(12, 'b');
    // Twelve bytes pass the inline limit, so the heap is attached here and not before. The bytes
    // are copied into it, and stored must not point into source.
    ZelkString stored = StringVector::addString(v, source);
    ASSERT_NE(v.getAuxiliary(), nullptr);
    EXPECT_NE(stored.c_str(), source.data());
    EXPECT_EQ(stored.getString(), source);
}

TEST(VectorStringTest, EmptyStringIsFilledByCaller) {
    Vector v(LogicalType(LogicalTypeId::STRING), 2);
    // One length that is kept inline and one that needs the heap.
    for (uint64_t length : {5ull, 30ull}) {
        ZelkString s = StringVector::emptyString(v, length);
        std::memset(s.getDataWriteable(), 'k', length);
        s.getDataWriteable()[length] = '\0';
        // Refreshes the prefix from the bytes just written. Filling, closing with NUL and finalize
        // all come before the row is stored, because a short string carries its bytes in s itself
        // and the row gets a copy of s.
        s.finalize();
        FlatVector::getData<ZelkString>(v)[0] = s;
        EXPECT_EQ(v.getValue(0), Value(std::string(length, 'k')));
        EXPECT_EQ(FlatVector::getData<ZelkString>(v)[0], ZelkString(std::string(length, 'k').c_str()));
    }
}

TEST(VectorStringTest, HeapReferenceKeepsDictionaryChildStringsAlive) {
    const std::string text = "long string kept alive by reference";
    Vector target(LogicalType(LogicalTypeId::STRING), 4);
    {
        Vector source(LogicalType(LogicalTypeId::STRING), 4);
        source.setValue(0, Value(text));
        source.slice(makeSelection({0}), 1);
        // source is a dictionary by now, so the string heap belongs to its child and has to be
        // found there. The ZelkString copied next holds a pointer into that heap, which would
        // dangle after this block without the reference.
        StringVector::addHeapReference(target, source);
        FlatVector::getData<ZelkString>(target)[0] =
            FlatVector::getData<ZelkString>(DictionaryVector::getChild(source))[0];
    }
    EXPECT_EQ(target.getValue(0), Value(text));
}

TEST(VectorBufferTest, ResizeLeavesSharersValid) {
    Vector v = makeIntegers({1, 2, 3});
    Vector sharer(v);
    // Moves the 3 rows into a new buffer with room for 3000. sharer stays on the old buffer, so
    // neither the growth nor the later write of 100 reaches it.
    v.resize(3, 3000);
    FlatVector::getData<int32_t>(v)[2999] = 5;
    FlatVector::getData<int32_t>(v)[0] = 100;
    EXPECT_EQ(v.getValue(1), Value(int32_t(2)));
    EXPECT_EQ(sharer.getValue(0), Value(int32_t(1)));
    EXPECT_NE(sharer.getBuffer(), v.getBuffer());
}

TEST(VectorPrintTest, PrintedForms) {
    Vector flat = makeIntegers({1, 2});
    // The number after "type(" is the kind: 0 flat, 1 constant, 3 sequence. The texts are compared
    // character by character, trailing separators included.
    EXPECT_EQ(flat.toString(2), "Vector type(0, LogicalType(INTEGER, PType(INTEGER))[1, 2, ]");
    EXPECT_EQ(flat.toString(0), "Vector type(0, LogicalType(INTEGER, PType(INTEGER))[]");
    EXPECT_EQ(Vector(Value(int32_t(3))).toString(), "Vector type(1), LogicalType(INTEGER, PType(INTEGER)) [3]");
    // Made without row storage, so it prints NULL even though two rows are asked for.
    Vector empty(LogicalType(LogicalTypeId::INTEGER), false, false);
    EXPECT_EQ(empty.toString(2), "Vector type(0, LogicalType(INTEGER, PType(INTEGER))[ NULL ]");
    Vector seq(LogicalType(LogicalTypeId::BIGINT), false, false);
    seq.sequence(-1, 2);
    EXPECT_EQ(seq.toString(3), "Vector type(3, LogicalType(BIGINT, PType(BIGINT))[-1, 1, 3, ]");
}

TEST(VectorReadViewTest, ConstantUsesStaticZeroSelectionUpTo1024Rows) {
    Vector v(Value(int64_t(8)));
    VectorData small;
    v.orrify(STANDARD_VECTOR_SIZE, small);
    EXPECT_EQ(small.sel, &ConstantVector::ZERO_SELECTION_VECTOR);
    VectorData large;
    // One row more than the shared zero selection covers, so the view fills a selection of its
    // own, and sel then points at a member of the same VectorData.
    v.orrify(STANDARD_VECTOR_SIZE + 1, large);
    EXPECT_EQ(large.sel, &large.ownedSel);
    EXPECT_NE(large.ownedSel.getOwner(), nullptr);
    EXPECT_EQ(large.sel->get(STANDARD_VECTOR_SIZE), 0u);
}

TEST(VectorReadViewTest, DictionaryOverSequenceChildIsFlattenedOnce) {
    Vector circular(LogicalType(LogicalTypeId::BIGINT), false, false);
    circular.sequence(1, 0, 2, 3);
    // The rows of circular are 1, 1, 2, 2, 3, 3, so rows 5, 0 and 3 read 3, 1 and 2. The child has
    // to be expanded up to row 5, the highest one selected, and not just to the count of 3.
    Vector dict(circular, makeSelection({5, 0, 3}), 3);
    VectorData view;
    dict.orrify(3, view);
    EXPECT_EQ(DictionaryVector::getChild(dict).getVectorType(), VectorType::FLAT);
    const int64_t* values = reinterpret_cast<const int64_t*>(view.data);
    EXPECT_EQ(values[view.sel->get(0)], 3);
    EXPECT_EQ(values[view.sel->get(1)], 1);
    EXPECT_EQ(values[view.sel->get(2)], 2);
    EXPECT_EQ(circular.getVectorType(), VectorType::CIRCULAR_SEQUENCE) << "the source vector is untouched";
}

TEST(VectorFlattenTest, NormalifyKeepsLogicalTypeAndSharesStringBytes) {
    Vector dates(LogicalType::createDate(), 4);
    for (int32_t i = 0; i < 4; i++) {
        FlatVector::getData<int32_t>(dates)[i] = 19000 + i;
    }
    dates.slice(makeSelection({3, 1}), 2);
    dates.normalify(2);
    EXPECT_EQ(dates.getVectorType(), VectorType::FLAT);
    EXPECT_EQ(dates.getType(), LogicalType::createDate());
    EXPECT_EQ(dates.getValue(0), Value(int32_t(19003)));

    Vector decimal(LogicalType::createDecimal(12, 3), 2);
    FlatVector::getData<int64_t>(decimal)[1] = 12345;
    decimal.slice(makeSelection({1}), 1);
    // Width and scale have to survive the flattening, not just the stored integer.
    decimal.normalify(1);
    EXPECT_EQ(decimal.getType(), LogicalType::createDecimal(12, 3));

    Vector strings(Value("shared string bytes, not copied"));
    strings.normalify(3);
    const ZelkString* rows = FlatVector::getData<ZelkString>(strings);
    // Equal pointers mean that the rows share one copy of the bytes. The text has to be longer
    // than eleven bytes for this, since inline strings would each point into their own row.
    EXPECT_EQ(rows[0].c_str(), rows[2].c_str());
    EXPECT_EQ(strings.getValue(2), Value("shared string bytes, not copied"));
}

TEST(VectorFlattenTest, SelectedNormalifyOnlyForSequences) {
    Vector constant(Value(int32_t(1)));
    EXPECT_THROW(constant.normalify(makeSelection({0}), 1), NotImplementedException);
    Vector seq(LogicalType(LogicalTypeId::INTEGER), false, false);
    seq.sequence(0, 1);
    // Writes row 2000 itself and not row 0, so the buffer made here must reach past the 1024 rows
    // of a standard vector.
    seq.normalify(makeSelection({2000}), 1);
    EXPECT_EQ(seq.getValue(2000), Value(int32_t(2000)));
}
