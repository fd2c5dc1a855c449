/*
 * Exercises DataChunk as a set of column vectors with one row count and one capacity, from
 * construction and moves through referencing, append, copy, slicing, reset, hashing and casts. The
 * tests typically build a chunk with a small fixture, run one operation and compare the rows as
 * text or with holdsNumbered. Equal values can't tell sharing from copying, so buffer addresses
 * from getData() and the vector type are checked as well. Several tests hold a second reader of
 * the same buffers, a clone or a shared vector, and check that it still sees its old rows.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "chunk_fixtures.hpp"
#include "core/data_chunk.hpp"
#include "core/error_handler.hpp"
#include "core/vector_operations.hpp"
#include "test_support.hpp"

using namespace zelkor;
using namespace zelkor::testing_support;

namespace {

// Puts values[r] in row r of a single column. The chunk is not grown here, so the list must fit in
// the STANDARD_VECTOR_SIZE rows that initialize makes room for.
DataChunk integers(const std::vector<int32_t>& values, const LogicalType& type = INTEGER_TYPE) {
    DataChunk chunk;
    chunk.initialize({type});
    for (uint64_t r = 0; r < values.size(); r++) {
        chunk.setValue(0, r, Value(values[r]));
    }
    chunk.count = values.size();
    return chunk;
}

// Reads through getValue, so a constant, dictionary or sequence column gives the same text as a
// flat one with equal rows. That lets a test compare a column before and after its storage
// changes.
std::vector<std::string> columnText(const Vector& column, uint64_t rows) {
    std::vector<std::string> text;
    for (uint64_t r = 0; r < rows; r++) {
        text.push_back(column.getValue(r).toString());
    }
    return text;
}

} // namespace

// ---- construction and lifetime ----

TEST(DataChunkTest, NewChunkHasNoColumnsAndFullCapacity) {
    DataChunk chunk;
    EXPECT_TRUE(chunk.columns.empty());
    EXPECT_EQ(chunk.count, 0u);
    EXPECT_EQ(chunk.capacity, STANDARD_VECTOR_SIZE);
}

TEST(DataChunkTest, MoveTakesColumnsAndLeavesSourceEmpty) {
    // 1100 rows push the capacity past the 1024 of a new chunk, so a move that failed to carry the
    // capacity over would show.
    DataChunk source = numbered(1100);
    uint8_t* data = source.columns[0].getData();

    DataChunk constructed(std::move(source));
    EXPECT_EQ(source.columns.size(), 0u);
    EXPECT_EQ(source.count, 0u);
    EXPECT_EQ(source.capacity, 0u);
    EXPECT_EQ(constructed.count, 1100u);
    EXPECT_EQ(constructed.capacity, 1100u);
    // The same address means the buffer changed hands and no row was copied.
    EXPECT_EQ(constructed.columns[0].getData(), data);

    // This chunk starts with capacity STANDARD_VECTOR_SIZE, so the 1100 seen below can only come
    // from the move assignment.
    DataChunk assigned;
    assigned = std::move(constructed);
    EXPECT_EQ(constructed.columns.size(), 0u);
    EXPECT_EQ(constructed.count, 0u);
    EXPECT_EQ(constructed.capacity, 0u);
    EXPECT_EQ(assigned.capacity, 1100u);
    EXPECT_TRUE(holdsNumbered(assigned, 0, 1100, 0));
}

TEST(DataChunkTest, DestroyDropsColumnsAndZeroesCounts) {
    DataChunk chunk = numbered(3);
    chunk.destroy();
    EXPECT_TRUE(chunk.columns.empty());
    EXPECT_EQ(chunk.count, 0u);
    // A destroyed chunk differs from a new one here: its capacity is 0, not STANDARD_VECTOR_SIZE,
    // until it is initialised again.
    EXPECT_EQ(chunk.capacity, 0u);
}

TEST(DataChunkTest, InitializeFormsCreateTypedColumnsWithOrWithoutBuffers) {
    const LogicalType date = LogicalType::createDate();
    struct Case {
        const char* name;
        std::function<void(DataChunk&)> init;
        std::vector<LogicalType> types;
        // One flag per column: whether its getData() must be non-null after init.
        std::vector<bool> buffered;
    };
    const Case cases[] = {
        {"logical types", [&](DataChunk& c) { c.initialize({INTEGER_TYPE, STRING_TYPE, date}); },
         {INTEGER_TYPE, STRING_TYPE, date}, {true, true, true}},
        {"physical types", [](DataChunk& c) { c.initialize({PhysicalType::UTINYINT, PhysicalType::DOUBLE}); },
         {LogicalType(LogicalTypeId::UTINYINT), LogicalType(LogicalTypeId::DOUBLE)}, {true, true}},
        {"buffers for a set", [](DataChunk& c) { c.initialize({INTEGER_TYPE, BIGINT_TYPE, STRING_TYPE}, {0, 2}); },
         {INTEGER_TYPE, BIGINT_TYPE, STRING_TYPE}, {true, false, true}},
        {"empty logical", [&](DataChunk& c) { c.initializeEmpty({INTEGER_TYPE, date}); }, {INTEGER_TYPE, date},
         {false, false}},
        {"empty physical", [](DataChunk& c) { c.initializeEmpty({PhysicalType::SMALLINT}); },
         {LogicalType(LogicalTypeId::SMALLINT)}, {false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DataChunk chunk;
        chunk.destroy(); // capacity 0: initialisation must set it
        c.init(chunk);
        EXPECT_EQ(chunk.capacity, STANDARD_VECTOR_SIZE);
        EXPECT_EQ(chunk.count, 0u);
        // A fatal check, because the loop below indexes chunk.columns by the expected size and
        // would run past the end if columns were missing.
        ASSERT_EQ(chunk.getTypes(), c.types);
        for (uint64_t i = 0; i < c.buffered.size(); i++) {
            EXPECT_EQ(chunk.columns[i].getData() != nullptr, c.buffered[i]) << "column " << i;
            // Strings get a label too long to be stored inline, so the write needs the string heap
            // as well as the buffer. The other types take 5 cast to their physical type.
            if (c.buffered[i]) {
                // The buffer holds 1024 rows: the last one is writable.
                Value value = c.types[i].getPhysicalType() == PhysicalType::STRING
                                  ? Value(label(5))
                                  : Value(int8_t(5)).cast(c.types[i].getPhysicalType());
                chunk.setValue(i, STANDARD_VECTOR_SIZE - 1, value);
                EXPECT_EQ(chunk.getValue(i, STANDARD_VECTOR_SIZE - 1), value);
            }
        }
    }
}

TEST(DataChunkTest, SetValueWritesOnlyTheAddressedCell) {
    DataChunk chunk = numbered(4);
    chunk.setValue(0, 2, Value(int32_t(-7)));
    chunk.setValue(1, 1, Value("replaced by setValue"));
    // Reading back all four rows of both columns shows that the neighbouring rows, and the same
    // rows of the other column, kept their values.
    EXPECT_EQ(columnText(chunk.columns[0], 4), (std::vector<std::string>{"0", "1", "-7", "3"}));
    EXPECT_EQ(columnText(chunk.columns[1], 4),
              (std::vector<std::string>{label(0), "replaced by setValue", label(2), label(3)}));
}

// ---- referencing ----

TEST(DataChunkReferenceTest, EveryFormSharesTheListedColumnsAndCounts) {
    DataChunk source;
    source.initialize({INTEGER_TYPE, STRING_TYPE, BIGINT_TYPE});
    // More than the 1024 rows the buffers were made for. No cell is read in this test, so the two
    // numbers just have to arrive as they are, and both differ from what a fresh chunk holds.
    source.count = 1100; // counts travel unchecked
    source.capacity = 1200;
    struct Case {
        const char* name;
        std::function<void(DataChunk&)> make;
        // Entry i is the source column that column i of the chunk must share. A source column may
        // be listed twice, as in {1, 1}, and both chunk columns then point at one buffer.
        std::vector<uint64_t> sourceColumns;
    };
    const Case cases[] = {
        {"reference", [&](DataChunk& c) { c.initializeEmpty(source.getTypes()); c.reference(source); }, {0, 1, 2}},
        {"reference listed", [&](DataChunk& c) {
             // The second column is declared BIGINT but receives source column 0, an INTEGER, so
             // the type check below shows that a reference replaces the type along with the data.
             c.initializeEmpty({BIGINT_TYPE, BIGINT_TYPE});
             c.reference(source, {2, 0});
         }, {2, 0}},
        {"initAndReference", [&](DataChunk& c) { c.initAndReference(source); }, {0, 1, 2}},
        {"initAndReference listed", [&](DataChunk& c) { c.initAndReference(source, {1, 1}); }, {1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DataChunk chunk;
        c.make(chunk);
        EXPECT_EQ(chunk.count, 1100u);
        EXPECT_EQ(chunk.capacity, 1200u);
        ASSERT_EQ(chunk.columns.size(), c.sourceColumns.size());
        for (uint64_t i = 0; i < c.sourceColumns.size(); i++) {
            const Vector& original = source.columns[c.sourceColumns[i]];
            EXPECT_EQ(chunk.columns[i].getData(), original.getData()) << "column " << i;
            EXPECT_EQ(chunk.columns[i].getType(), original.getType()) << "column " << i;
        }
    }
}

TEST(DataChunkReferenceTest, TooFewColumnsRaises) {
    DataChunk source = numbered(3);
    DataChunk narrow;
    narrow.initializeEmpty({INTEGER_TYPE});
    EXPECT_THROW(narrow.reference(source), NotImplementedException);
    EXPECT_THROW(narrow.reference(source, {0, 1}), NotImplementedException);
    // The failed calls must leave no trace. Column 0 could have been referenced before the missing
    // second column was noticed, so both the count and that column's buffer are checked.
    EXPECT_EQ(narrow.count, 0u);
    EXPECT_EQ(narrow.columns[0].getData(), nullptr);
}

TEST(DataChunkReferenceTest, CloneAndSourceSeeEachOthersWrites) {
    DataChunk source = numbered(4);
    std::unique_ptr<DataChunk> clone = source.clone();
    EXPECT_EQ(clone->count, 4u);
    EXPECT_EQ(clone->capacity, source.capacity);
    EXPECT_EQ(clone->getTypes(), source.getTypes());

    // One write goes through each chunk, to different rows, and each is then read through the
    // other. A clone is therefore no private copy: whoever writes to it changes the source too.
    clone->setValue(0, 1, Value(int32_t(99)));
    source.setValue(0, 2, Value(int32_t(98)));
    EXPECT_EQ(source.getValue(0, 1), Value(int32_t(99)));
    EXPECT_EQ(clone->getValue(0, 2), Value(int32_t(98)));
    EXPECT_EQ(clone->getValue(1, 3), Value(label(3)));
}

// ---- append ----

TEST(DataChunkAppendTest, EmptySourceChangesNothingEvenWithASelection) {
    const SelectionVector sel = makeSelection({0, 1});
    // The cast gives both list elements the same pointer type; a bare nullptr next to &sel would
    // leave the type of the list undeducible.
    for (const SelectionVector* given : {static_cast<const SelectionVector*>(nullptr), &sel}) {
        SCOPED_TRACE(given ? "with selection" : "without selection");
        DataChunk target;
        target.initialize({INTEGER_TYPE});
        target.columns[0].reference(Value(int32_t(7))); // CONSTANT: appending would flatten it
        target.count = 3;
        DataChunk empty;
        empty.initialize({INTEGER_TYPE});
        // The source has a buffer but count 0. The selection and its count of 2 ask for rows 0 and
        // 1, which the source does not hold, so the target must stay at 3 rows.
        target.append(empty, given, 2);
        EXPECT_EQ(target.count, 3u);
        EXPECT_EQ(target.capacity, STANDARD_VECTOR_SIZE);
        EXPECT_EQ(target.columns[0].getVectorType(), VectorType::CONSTANT);
    }
}

TEST(DataChunkAppendTest, GrowsToExactlyTheRowsNeeded) {
    DataChunk chunk = numbered(900);
    // 900 + 300 passes the initial capacity of 1024, so this append has to enlarge the buffers and
    // bring the first 900 rows along.
    DataChunk more = numbered(300, 900);
    chunk.append(more);
    EXPECT_EQ(chunk.count, 1200u);
    EXPECT_EQ(chunk.capacity, 1200u);
    EXPECT_TRUE(holdsNumbered(chunk, 0, 1200, 0));

    DataChunk one = numbered(1, 1200);
    // The chunk is exactly full at 1200, so a single row forces another growth. Appending row by
    // row beyond the capacity thus enlarges the buffers on each call.
    chunk.append(one);
    EXPECT_EQ(chunk.capacity, 1201u); // no doubling
    EXPECT_TRUE(holdsNumbered(chunk, 0, 1201, 0));
}

TEST(DataChunkAppendTest, SelectionPicksTheAppendedRows) {
    DataChunk chunk = numbered(2);
    DataChunk source = numbered(10, 100);
    const SelectionVector sel = makeSelection({9, 3, 3});
    // The selection holds source row numbers and 3 is how many of its entries to take. Order and
    // repeats are kept: 9, 3, 3 become 109, 103, 103 in rows 2 to 4.
    chunk.append(source, &sel, 3);
    EXPECT_EQ(chunk.count, 5u);
    EXPECT_EQ(columnText(chunk.columns[0], 5), (std::vector<std::string>{"0", "1", "109", "103", "103"}));
    EXPECT_EQ(chunk.getValue(1, 2), Value(label(109)));
}

TEST(DataChunkAppendTest, FlatHintFormAppendsTheSameRows) {
    const SelectionVector sel = makeSelection({4, 0});
    for (bool hint : {false, true}) {
        SCOPED_TRACE(hint);
        DataChunk chunk = numbered(1);
        const DataChunk source = numbered(5, 10);
        // Without a selection the count argument is not used as a row count: 0 is passed and all
        // five rows are still appended. With the two selected rows after it the total is 1 + 5 + 2
        // = 8.
        chunk.append(source, hint, nullptr, 0);
        chunk.append(source, hint, &sel, 2);
        EXPECT_EQ(chunk.count, 8u);
        EXPECT_EQ(columnText(chunk.columns[0], 8),
                  (std::vector<std::string>{"0", "10", "11", "12", "13", "14", "14", "10"}));
    }
}

TEST(DataChunkAppendTest, ColumnCountMismatchRaises) {
    DataChunk chunk = numbered(2);
    DataChunk narrow = integers({1});
    EXPECT_THROW(chunk.append(narrow), NotImplementedException);
    EXPECT_EQ(chunk.count, 2u);
}

// A chunk whose column reads a vector it shares must take appended rows into a buffer of its own.
TEST(DataChunkAppendTest, NeverWritesIntoABufferItShares) {
    const LogicalType date = LogicalType::createDate();
    struct Case {
        const char* name;
        LogicalType type;
        std::function<Vector()> makeShared;
        // Makes the chunk's column read `shared` and returns the chunk's row count.
        std::function<uint64_t(Vector& column, const Vector& shared)> view;
    };
    // Fills all 1024 rows with 10, 20, 30 and so on, so a row overwritten with 1 or 2 stands out.
    auto flatOf = [](const LogicalType& type) {
        Vector v(type, STANDARD_VECTOR_SIZE);
        for (int32_t r = 0; r < int32_t(STANDARD_VECTOR_SIZE); r++) {
            v.setValue(r, Value(10 * (r + 1)));
        }
        return v;
    };
    const Case cases[] = {
        {"constant", INTEGER_TYPE, [] { return Vector(Value(int32_t(7))); },
         [](Vector& column, const Vector& shared) { column.reference(shared); return uint64_t(3); }},
        {"dictionary", date, [&] { return flatOf(date); },
         [&](Vector& column, const Vector& shared) {
             // The column reads 40, 20, 10 through a selection over the shared buffer. Its rows
             // have no flat storage of their own, so nothing can be added behind them until they
             // are written out.
             column.slice(shared, makeSelection({3, 1, 0}), 3);
             return uint64_t(3);
         }},
        {"flat shared with another vector", date, [&] { return flatOf(date); },
         [](Vector& column, const Vector& shared) { column.reference(shared); return uint64_t(3); }},
        {"flat shared, growing", INTEGER_TYPE, [&] { return flatOf(INTEGER_TYPE); },
         [](Vector& column, const Vector& shared) { column.reference(shared); return STANDARD_VECTOR_SIZE; }},
        {"sequence", BIGINT_TYPE,
         [] {
             Vector v(BIGINT_TYPE, false, false);
             // A sequence is given by a start and a step, so the append must write out 5, 6, 7
             // before it can add 1 and 2.
             v.sequence(5, 1);
             return v;
         },
         [](Vector& column, const Vector& shared) { column.reference(shared); return uint64_t(3); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Vector shared = c.makeShared();
        DataChunk chunk;
        chunk.initializeEmpty({c.type});
        chunk.count = c.view(chunk.columns[0], shared);
        const uint64_t before = chunk.count;
        // Six rows reach past rows 3 and 4, the places an append to a three-row view would
        // overwrite if it wrote to the shared buffer.
        std::vector<std::string> sharedRows = columnText(shared, 6);
        // Taken through the view before the append, then extended by the new rows. For the
        // dictionary case this gives 40, 20, 10, 1, 2.
        std::vector<std::string> expected = columnText(chunk.columns[0], before);

        DataChunk source;
        source.initialize({c.type});
        source.count = 2;
        for (int32_t r = 0; r < 2; r++) {
            source.setValue(0, r, Value(r + 1).cast(c.type.getPhysicalType()));
            // Plain numbers do for the DATE cases as well, since getValue shows a DATE cell as its
            // raw number.
            expected.push_back(std::to_string(r + 1));
        }
        chunk.append(source);

        EXPECT_EQ(chunk.count, before + 2);
        EXPECT_EQ(chunk.columns[0].getVectorType(), VectorType::FLAT);
        // Giving the column a buffer of its own must not lose its logical type: a DATE must not
        // turn into the integer type that stores it.
        EXPECT_EQ(chunk.columns[0].getType(), c.type);
        EXPECT_EQ(columnText(chunk.columns[0], chunk.count), expected);
        EXPECT_EQ(columnText(shared, 6), sharedRows);
    }
}

TEST(DataChunkAppendTest, ColumnsWithoutBuffersTakeRows) {
    DataChunk source = numbered(3, 40);
    DataChunk empty;
    empty.initializeEmpty({INTEGER_TYPE, STRING_TYPE});
    empty.append(source);
    DataChunk partly;
    // Only column 1 gets a buffer, so one append meets a column that has storage and a column that
    // needs it created.
    partly.initialize({INTEGER_TYPE, STRING_TYPE}, {1});
    partly.append(source);
    EXPECT_TRUE(holdsNumbered(empty, 0, 3, 40));
    EXPECT_TRUE(holdsNumbered(partly, 0, 3, 40));
}

TEST(DataChunkAppendTest, AppendedLongStringsOutliveTheSource) {
    DataChunk chunk = numbered(2);
    {
        // The labels lie in the source's string heap, which goes away at the end of this block.
        // The append must therefore copy the bytes and not just the references to them. numbered()
        // relies on the same rule, as each of its pieces dies after being appended.
        DataChunk source = numbered(1500, 2);
        chunk.append(source);
    }
    EXPECT_TRUE(holdsNumbered(chunk, 0, 1502, 0));
}

// ---- copy, split, resize ----

TEST(DataChunkCopyTest, CopiesRowsFromTheOffset) {
    struct Case {
        uint64_t offset;
        std::vector<std::string> expected;
    };
    const Case cases[] = {{0, {"0", "1", "2", "3", "4"}}, {2, {"2", "3", "4"}}, {5, {}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        DataChunk source = numbered(5);
        DataChunk target;
        target.initialize(source.getTypes());
        // A stale count that copy must overwrite, not add to, even at offset 5, where no row is
        // copied and the count becomes 5 - 5 = 0.
        target.count = 99;
        source.copy(target, c.offset);
        EXPECT_EQ(target.count, 5 - c.offset);
        EXPECT_EQ(columnText(target.columns[0], target.count), c.expected);
        EXPECT_TRUE(holdsNumbered(target, 0, target.count, int32_t(c.offset)));
    }
}

TEST(DataChunkCopyTest, CopiesSelectedRowsFromTheOffset) {
    DataChunk source = numbered(5);
    DataChunk target;
    target.initialize(source.getTypes());
    // The offset skips entries of the selection, not rows of the source, and 4 is the number of
    // entries before skipping. From 4, 0, 2, 2 the first is dropped, which leaves 4 - 1 = 3 rows:
    // 0, 2, 2.
    source.copy(target, makeSelection({4, 0, 2, 2}), 4, 1);
    EXPECT_EQ(target.count, 3u);
    EXPECT_EQ(columnText(target.columns[0], 3), (std::vector<std::string>{"0", "2", "2"}));
    EXPECT_EQ(target.getValue(1, 1), Value(label(2)));
}

TEST(DataChunkSplitTest, MovesTrailingColumnsAndAlwaysSetsCount) {
    struct Case {
        uint64_t columnIndex;
        uint64_t keptColumns;
    };
    // An index at or past the number of columns moves nothing: 3 and 7 both keep all three
    // columns, yet the other chunk still receives the count.
    const Case cases[] = {{0, 0}, {1, 1}, {3, 3}, {7, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.columnIndex);
        DataChunk chunk;
        chunk.initialize({INTEGER_TYPE, STRING_TYPE, BIGINT_TYPE});
        chunk.count = 5;
        std::vector<uint8_t*> data;
        for (const Vector& column : chunk.columns) {
            data.push_back(column.getData());
        }
        DataChunk other;
        other.initialize({LogicalType(LogicalTypeId::DOUBLE)});
        uint8_t* otherData = other.columns[0].getData();

        chunk.split(other, c.columnIndex);
        EXPECT_EQ(other.count, 5u);
        ASSERT_EQ(chunk.columns.size(), c.keptColumns);
        ASSERT_EQ(other.columns.size(), 1 + 3 - c.keptColumns);
        EXPECT_EQ(other.columns[0].getData(), otherData);
        for (uint64_t i = 0; i < 3; i++) {
            // Moved columns land behind the DOUBLE column already in other. With one column kept,
            // column 2 is found at 1 + 2 - 1 = 2. The additions come first, so the unsigned index
            // can't drop below zero.
            const Vector& now = i < c.keptColumns ? chunk.columns[i] : other.columns[1 + i - c.keptColumns];
            EXPECT_EQ(now.getData(), data[i]) << "column " << i;
        }
    }
}

TEST(DataChunkResizeTest, SetsCapacityAndKeepsRows) {
    DataChunk chunk = numbered(5);
    // The clone shares the buffers, so it shows whether resize allocates new ones or alters those
    // that others still read.
    std::unique_ptr<DataChunk> reader = chunk.clone();
    chunk.resize(2048);
    EXPECT_EQ(chunk.capacity, 2048u);
    EXPECT_EQ(chunk.count, 5u);
    EXPECT_TRUE(holdsNumbered(chunk, 0, 5, 0));
    // Row 2047 is the last one the new capacity allows, so the write proves that the buffer really
    // grew.
    chunk.setValue(0, 2047, Value(int32_t(1)));
    chunk.setValue(0, 0, Value(int32_t(-1)));
    EXPECT_TRUE(holdsNumbered(*reader, 0, 5, 0)); // the reader keeps the old buffers

    // Shrinking below the row count is allowed and drops rows 3 and 4. Row 2, the last that fits,
    // must keep its long string.
    chunk.resize(3);
    EXPECT_EQ(chunk.capacity, 3u);
    EXPECT_EQ(chunk.count, 3u); // never more rows than the buffers hold
    EXPECT_EQ(chunk.getValue(1, 2), Value(label(2)));
}

// ---- shape changes ----

namespace {

// Column 0 CONSTANT 7, column 1 DICTIONARY over 10, 20, 30, 40 picking 30, 10, 40; column 2 SEQUENCE 5, 6, 7.
DataChunk mixedKinds() {
    DataChunk chunk;
    chunk.initializeEmpty({INTEGER_TYPE, INTEGER_TYPE, BIGINT_TYPE});
    chunk.columns[0].reference(Value(int32_t(7)));
    DataChunk base = integers({10, 20, 30, 40});
    // base ends with this function while the returned chunk goes on reading its rows, so the
    // sliced column has to keep that data alive itself.
    chunk.columns[1].slice(base.columns[0], makeSelection({2, 0, 3}), 3);
    chunk.columns[2].sequence(5, 1);
    chunk.count = 3;
    return chunk;
}

// Indexed by column, then by row. It must be changed together with mixedKinds().
const std::vector<std::vector<std::string>> MIXED_ROWS = {{"7", "7", "7"}, {"30", "10", "40"}, {"5", "6", "7"}};

} // namespace

TEST(DataChunkShapeTest, NormalifyFlattensEveryColumnKeepingRows) {
    DataChunk chunk = mixedKinds();
    chunk.normalify();
    for (uint64_t i = 0; i < chunk.columns.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(chunk.columns[i].getVectorType(), VectorType::FLAT);
        // The storage changes but the text must not: the constant has to read 7 in all three rows,
        // and the dictionary 30, 10, 40 in its selected order.
        EXPECT_EQ(columnText(chunk.columns[i], 3), MIXED_ROWS[i]);
    }
}

TEST(DataChunkShapeTest, OrrifyGivesOneViewPerColumn) {
    // The three kinds once and three times over: views held inline and on the heap.
    for (uint64_t copies : {1, 3}) {
        SCOPED_TRACE(copies);
        DataChunk mixed = mixedKinds();
        const uint64_t width = mixed.columns.size();
        std::vector<uint64_t> columns;
        std::vector<LogicalType> types;
        for (uint64_t i = 0; i < width * copies; i++) {
            // With three copies the source columns run 0, 1, 2, 0, 1, 2, 0, 1, 2, so each kind
            // appears at several positions.
            columns.push_back(i % width);
            types.push_back(mixed.columns[i % width].getType());
        }
        DataChunk chunk;
        chunk.initializeEmpty(types);
        chunk.reference(mixed, columns);
        ChunkViews views = chunk.orrify();
        for (uint64_t i = 0; i < chunk.columns.size(); i++) {
            SCOPED_TRACE(i);
            std::vector<std::string> read;
            for (uint64_t r = 0; r < 3; r++) {
                // A row must be looked up through sel, because data need not be in row order. If
                // sel gives 2 for a four-byte INTEGER column, the element starts at byte 2 * 4 =
                // 8.
                const uint8_t* element =
                    views[i].data + views[i].sel->get(r) * getPhysicalTypeSize(chunk.columns[i].getPhysicalType());
                read.push_back(Value::cast(chunk.columns[i].getPhysicalType(), element).toString());
            }
            EXPECT_EQ(read, MIXED_ROWS[i % width]);
        }
    }
}

TEST(DataChunkShapeTest, SliceInPlaceComposesSelections) {
    DataChunk chunk = numbered(6);
    chunk.slice(makeSelection({5, 1, 3}), 3);
    // The second selection counts rows of the already sliced chunk. The first leaves 5, 1, 3;
    // entries 2 and 0 of that are 3 and 5, not the original rows 2 and 0.
    chunk.slice(makeSelection({2, 0}), 2);
    EXPECT_EQ(chunk.count, 2u);
    EXPECT_EQ(columnText(chunk.columns[0], 2), (std::vector<std::string>{"3", "5"}));
    EXPECT_EQ(chunk.getValue(1, 1), Value(label(5)));
    // Both columns held the same selection, so they share the composed one.
    EXPECT_EQ(DictionaryVector::getSelection(chunk.columns[0]).data(),
              DictionaryVector::getSelection(chunk.columns[1]).data());
}

namespace {

// Columns 0 and 1 DICTIONARY sharing one selection (5, 3, 1 of the numbered rows), column 2 FLAT 100, 101, 102.
DataChunk slicedSource() {
    DataChunk source = numbered(6);
    source.slice(makeSelection({5, 3, 1}), 3);
    // Added after the slice, so the selection does not apply to it: source rows 0, 1, 2 pair 5, 3,
    // 1 with 100, 101, 102.
    source.columns.push_back(integers({100, 101, 102}).columns[0]);
    return source;
}

} // namespace

TEST(DataChunkShapeTest, SliceFromOtherSharesOneComposedSelection) {
    DataChunk source = slicedSource();
    const sel_t* sourceSelection = DictionaryVector::getSelection(source.columns[0]).data();
    DataChunk chunk;
    chunk.initializeEmpty({BIGINT_TYPE, INTEGER_TYPE, STRING_TYPE, INTEGER_TYPE});
    // The last argument is the first chunk column to fill, so source column 0 goes to column 1 and
    // so on. Entries 2 and 0 of the sliced rows 5, 3, 1 give 1 and 5; the flat column gives 102
    // and 100.
    chunk.slice(source, makeSelection({2, 0}), 2, 1);

    EXPECT_EQ(chunk.count, 2u);
    EXPECT_EQ(chunk.columns[0].getData(), nullptr); // before the offset: untouched
    EXPECT_EQ(columnText(chunk.columns[1], 2), (std::vector<std::string>{"1", "5"}));
    EXPECT_EQ(columnText(chunk.columns[2], 2), (std::vector<std::string>{label(1), label(5)}));
    EXPECT_EQ(columnText(chunk.columns[3], 2), (std::vector<std::string>{"102", "100"}));
    for (uint64_t i = 1; i < 4; i++) {
        EXPECT_EQ(chunk.columns[i].getVectorType(), VectorType::DICTIONARY) << "column " << i;
    }
    const sel_t* composed = DictionaryVector::getSelection(chunk.columns[1]).data();
    EXPECT_EQ(DictionaryVector::getSelection(chunk.columns[2]).data(), composed);
    // The composed selection needs an array of its own. Writing it into the source's array would
    // change which rows the source reads.
    EXPECT_NE(composed, sourceSelection);
    // The source keeps its own view.
    EXPECT_EQ(DictionaryVector::getSelection(source.columns[1]).data(), sourceSelection);
    EXPECT_EQ(columnText(source.columns[0], 3), (std::vector<std::string>{"5", "3", "1"}));
}

TEST(DataChunkShapeTest, SliceFromOtherIntoListedColumns) {
    DataChunk source = slicedSource();
    DataChunk chunk;
    chunk.initializeEmpty({INTEGER_TYPE, STRING_TYPE, INTEGER_TYPE});
    // The list swaps the outer columns: source column 0 lands in column 2 and source column 2 in
    // column 0. Entry 1 of the sliced rows 5, 3, 1 is row 3, next to 101 in the flat column.
    chunk.slice(source, makeSelection({1}), 1, std::vector<uint64_t>{2, 1, 0});
    EXPECT_EQ(chunk.count, 1u);
    EXPECT_EQ(chunk.getValue(2, 0), Value(int32_t(3)));
    EXPECT_EQ(chunk.getValue(1, 0), Value(label(3)));
    EXPECT_EQ(chunk.getValue(0, 0), Value(int32_t(101)));
}

TEST(DataChunkResetTest, RecreatesColumnsWithFreshBuffers) {
    DataChunk chunk = numbered(1100);
    std::unique_ptr<DataChunk> reader = chunk.clone();
    chunk.reset();
    EXPECT_EQ(chunk.count, 0u);
    // The capacity of 1100 is not kept: the fresh buffers have the standard size.
    EXPECT_EQ(chunk.capacity, STANDARD_VECTOR_SIZE);
    EXPECT_EQ(chunk.getTypes(), reader->getTypes());
    for (uint64_t i = 0; i < 2; i++) {
        EXPECT_NE(chunk.columns[i].getData(), nullptr);
        // The clone still holds the old buffers, so their memory can't be handed out again and a
        // different address does prove a new buffer.
        EXPECT_NE(chunk.columns[i].getData(), reader->columns[i].getData());
    }
    chunk.setValue(0, 0, Value(int32_t(-1)));
    EXPECT_TRUE(holdsNumbered(*reader, 0, 1100, 0));
}

TEST(DataChunkResetTest, ListedColumnsAloneGetBuffers) {
    DataChunk chunk = numbered(3);
    chunk.reset({1});
    EXPECT_EQ(chunk.count, 0u);
    EXPECT_EQ(chunk.getTypes(), (std::vector<LogicalType>{INTEGER_TYPE, STRING_TYPE}));
    // The unlisted column keeps its type but loses its buffer, so it must be given data by a
    // reference or an append before its rows are read.
    EXPECT_EQ(chunk.columns[0].getData(), nullptr);
    EXPECT_NE(chunk.columns[1].getData(), nullptr);
}

// Operators reset their output to say "no rows"; a zero-arity head's rows have no columns, and a count kept here
// was counted once more.
TEST(DataChunkResetTest, ChunkWithoutColumnsIsEmptied) {
    for (bool listed : {false, true}) {
        SCOPED_TRACE(listed);
        DataChunk chunk;
        chunk.count = 5;
        if (listed) {
            // Column 0 does not exist in this chunk. The listed form has to accept that and end in
            // the same empty state as the plain one.
            chunk.reset({0});
        } else {
            chunk.reset();
        }
        EXPECT_EQ(chunk.count, 0u);
        EXPECT_TRUE(chunk.columns.empty());
    }
}

// ---- hashing ----

TEST(DataChunkHashTest, HashesFirstColumnThenCombinesOthersInOrder) {
    DataChunk chunk;
    chunk.initialize({INTEGER_TYPE, STRING_TYPE, BIGINT_TYPE});
    chunk.count = 4;
    for (int32_t r = 0; r < 4; r++) {
        chunk.setValue(0, r, Value(r));
        chunk.setValue(1, r, Value(label(3 - r)));
        chunk.setValue(2, r, Value(int64_t(r * r)));
    }
    // Rebuilds the expected hashes by hand: the first listed column fills the vector, and each
    // later one is combined into what is already there.
    auto manual = [&](const std::vector<uint64_t>& order) {
        Vector hashes(LogicalType(LogicalTypeId::HASH), STANDARD_VECTOR_SIZE);
        VectorOperations::hash(chunk.columns[order[0]], hashes, chunk.count);
        for (uint64_t i = 1; i < order.size(); i++) {
            VectorOperations::combineHash(hashes, chunk.columns[order[i]], chunk.count);
        }
        return columnText(hashes, chunk.count);
    };

    Vector all(LogicalType(LogicalTypeId::HASH), STANDARD_VECTOR_SIZE);
    chunk.hash(all);
    EXPECT_EQ(columnText(all, 4), manual({0, 1, 2}));

    Vector listed(LogicalType(LogicalTypeId::HASH), STANDARD_VECTOR_SIZE);
    chunk.hash(listed, {2, 0});
    EXPECT_EQ(columnText(listed, 4), manual({2, 0}));
    // Combining depends on the order, so two chunks whose hashes are to be compared must list
    // their columns alike. Columns 0 and 2 hold different numbers in rows 2 and 3 (2 and 4, 3 and
    // 9), where a swap can show.
    EXPECT_NE(columnText(listed, 4), manual({0, 2}));
}

TEST(DataChunkHashTest, ChunkWithoutColumnsLeavesResultUntouched) {
    DataChunk chunk;
    chunk.count = 2;
    Vector result(LogicalType(LogicalTypeId::HASH), STANDARD_VECTOR_SIZE);
    // Marker values. With no first column to fill the vector, hash leaves it as it was, so the
    // caller must not expect it to be initialised.
    result.setValue(0, Value(uint64_t(77)));
    result.setValue(1, Value(uint64_t(78)));
    chunk.hash(result);
    EXPECT_EQ(columnText(result, 2), (std::vector<std::string>{"77", "78"}));
}

// ---- casts ----

TEST(DataChunkCastTest, EqualTypesLeaveColumnsUntouched) {
    DataChunk chunk = mixedKinds();
    // A DECIMAL carries a width and a scale besides its id, so this column also covers equality of
    // the extra data.
    chunk.columns.emplace_back(LogicalType::createDecimal(9, 2), STANDARD_VECTOR_SIZE);
    std::vector<uint8_t*> data;
    std::vector<VectorType> kinds;
    for (const Vector& column : chunk.columns) {
        data.push_back(column.getData());
        kinds.push_back(column.getVectorType());
    }
    chunk.cast({INTEGER_TYPE, INTEGER_TYPE, BIGINT_TYPE, LogicalType::createDecimal(9, 2)});
    for (uint64_t i = 0; i < chunk.columns.size(); i++) {
        // The same address and kind show that the constant, dictionary and sequence columns were
        // not flattened on the way.
        EXPECT_EQ(chunk.columns[i].getData(), data[i]) << "column " << i;
        EXPECT_EQ(chunk.columns[i].getVectorType(), kinds[i]) << "column " << i;
    }
}

// Types are compared whole: a DECIMAL of another scale is not "the same type" because its id matches,
// so its raw values are rescaled rather than referenced.
TEST(DataChunkCastTest, TypesDifferingInExtraDataAreConverted) {
    const LogicalType source = LogicalType::createDecimal(9, 2);
    const LogicalType target = LogicalType::createDecimal(9, 3);

    DataChunk inPlace;
    inPlace.initialize({source});
    inPlace.count = 1;
    // The cell takes the raw integer: 125 at scale 2 means 1.25, which at scale 3 is stored as
    // 1250.
    inPlace.setValue(0, 0, Value(int32_t(125)));
    inPlace.cast({target});
    EXPECT_EQ(inPlace.columns[0].getType(), target);
    EXPECT_EQ(inPlace.getValue(0, 0), Value(int32_t(1250)));

    DataChunk from;
    from.initialize({INTEGER_TYPE, source});
    from.count = 2;
    from.setValue(0, 0, Value(int32_t(7)));
    from.setValue(0, 1, Value(int32_t(8)));
    from.setValue(1, 0, Value(int32_t(-125)));
    from.setValue(1, 1, Value(int32_t(3)));
    DataChunk into;
    into.initialize({INTEGER_TYPE, target});
    // Remembered to tell the two paths apart: the converted column must keep this buffer, while
    // the column of equal type is redirected to the buffer of from.
    uint8_t* intoData = into.columns[1].getData();
    from.cast(into);
    EXPECT_EQ(into.columns[0].getData(), from.columns[0].getData()); // equal types are referenced
    EXPECT_EQ(into.columns[1].getData(), intoData);                  // converted in place
    EXPECT_EQ(into.columns[1].getType(), target);
    EXPECT_EQ(into.columns[1].getValue(0), Value(int32_t(-1250)));
    EXPECT_EQ(into.columns[1].getValue(1), Value(int32_t(30)));
    // This form converts the rows but leaves the target's count alone, although from has two rows.
    // The caller must set it before using the chunk by count.
    EXPECT_EQ(into.count, 0u);
}

// ---- text ----

TEST(DataChunkTextTest, ToStringListsColumnsUnderAHeader) {
    DataChunk none;
    EXPECT_EQ(none.toString(), "Chunk - [0 Columns]\n");

    DataChunk chunk = numbered(2);
    EXPECT_EQ(chunk.toString(), "Chunk - [2 Columns]\n- " + chunk.columns[0].toString(2) + "\n- " +
                                    chunk.columns[1].toString(2) + "\n");
    // The text expected above comes from the same Vector::toString, so it would match even if no
    // value were printed. This check makes sure the rows 0 and 1 really appear.
    EXPECT_NE(chunk.toString().find("0, 1, ]"), std::string::npos);
}
