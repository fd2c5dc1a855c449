/*
 * Writes data chunks into rows and reads them back, checking the stored bytes as well as the
 * returned values. The fixture holds zeroed row memory, a vector with the address of each row and
 * a collection for the heap rows. Scatter fills the rows from a chunk, then gather or
 * fullScanColumn reads one column at a time through the same addresses. Short strings lie inside
 * the row, while longer ones are copied to a heap row whose address the row stores. Heap rows can
 * be inspected only after a scatter, and long strings that were read back need the fixture's heap
 * to stay alive.
 */
#include <gtest/gtest.h>

#include <cstring>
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

// Capacity in bytes. The manager is asked for 8 bytes more, which gives the 262144 in the error
// message of the limit test.
constexpr uint64_t HEAP_BLOCK_CAPACITY = 262136;

// Rows in plain memory, addressed by an ADDRESS vector, with the heap a hash table would own.
struct RowFixture {
    // The memory is zeroed so that a row nobody wrote can be recognised by its bytes. The rows
    // vector points into it, so memory must not be resized after construction.
    explicit RowFixture(std::vector<LogicalType> types, uint64_t rowCount = 8) {
        layout.initialize(std::move(types), true);
        memory.assign(rowCount * layout.getRowWidth(), 0);
        for (uint64_t i = 0; i < rowCount; i++) {
            FlatVector::getData<uint8_t*>(rows)[i] = memory.data() + i * layout.getRowWidth();
        }
    }

    // A position in sel picks both the source row in the chunk and the target address in rows. The
    // column data is held in a local so that it lives until scatter returns.
    void scatter(DataChunk& chunk, const SelectionVector& sel, uint64_t count) {
        auto columnData = chunk.orrify();
        RowOperations::scatter(chunk, columnData.get(), layout, rows, heap, sel, count);
    }
    uint8_t* row(uint64_t i) { return FlatVector::getData<uint8_t*>(rows)[i]; }
    // Reads the address that scatter stored in the row. It is meaningful only for a written row
    // whose layout has a string column; in an untouched row the bytes are zero.
    uint8_t* heapRow(uint64_t i) {
        uint8_t* address;
        std::memcpy(&address, row(i) + layout.getHeapPointerOffset(), sizeof(address));
        return address;
    }
    // The first 4 bytes of a heap row hold its total size, themselves included: a single 12-byte
    // string gives 16.
    uint32_t heapRowSize(uint64_t i) {
        uint32_t size;
        std::memcpy(&size, heapRow(i), sizeof(size));
        return size;
    }
    // Copies only the fixed-size string slot. For a long string the copy still points at the
    // characters in the heap row, so the fixture must outlive it.
    ZelkString storedString(uint64_t i, uint64_t column) {
        ZelkString value;
        std::memcpy(static_cast<void*>(&value), row(i) + layout.getOffsets()[column], sizeof(value));
        return value;
    }

    // Must stay above heap, which is constructed from it: members are built in declaration order
    // and destroyed in reverse.
    BufferManager manager;
    RowLayout layout;
    // The entry size of 1 makes the capacity a byte count, and the last argument keeps the blocks
    // pinned, so the addresses stored in rows stay usable.
    RowDataCollection heap{manager, HEAP_BLOCK_CAPACITY, 1, true};
    std::vector<uint8_t> memory;
    Vector rows{LogicalType(LogicalTypeId::ADDRESS), STANDARD_VECTOR_SIZE};
};

// Fills the slot directly and leaves chunk.count alone, so the caller has to set the count.
void setString(DataChunk& chunk, uint64_t column, uint64_t row, const std::string& text) {
    FlatVector::getData<ZelkString>(chunk.columns[column])[row] = StringVector::addString(chunk.columns[column], text);
}

// The first row decides the number of columns, so there must be at least one row and no later row
// may be longer.
DataChunk stringChunk(const std::vector<std::vector<std::string>>& rowsOfStrings) {
    DataChunk chunk;
    chunk.initialize(std::vector<LogicalType>(rowsOfStrings[0].size(), LogicalTypeId::STRING));
    for (uint64_t r = 0; r < rowsOfStrings.size(); r++) {
        for (uint64_t c = 0; c < rowsOfStrings[r].size(); c++) {
            setString(chunk, c, r, rowsOfStrings[r][c]);
        }
    }
    chunk.count = rowsOfStrings.size();
    return chunk;
}

} // namespace

TEST(RowScatterTest, HeapRowsHoldTheLongStringsOfTheirRowInColumnOrder) {
    struct Case {
        const char* name;
        std::vector<std::string> strings; // one row
        // The 4-byte size field plus the lengths of the long strings. In the last case that is 4 +
        // 30 + 12 = 46, and the inline "x" adds nothing.
        uint32_t heapRowSize;
        std::vector<bool> inHeap;
    };
    const std::string s11(11, 'k'), s12 = std::string(11, 'k') + "l";
    const std::string s20 = "twenty-bytes-long-xx", s30 = "thirty-bytes-long-string-abcde";
    const std::vector<Case> cases = {
        {"11 bytes stay inline", {s11}, 4, {false}},
        {"12 bytes go to the heap row", {s12}, 16, {true}},
        {"20 and 30 bytes, first column first", {s20, s30}, 54, {true, true}},
        {"all inline still gets a 4-byte heap row", {"a", "", "bc"}, 4, {false, false, false}},
        {"inline between long ones", {s30, "x", s12}, 46, {true, false, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RowFixture f(std::vector<LogicalType>(c.strings.size(), LogicalTypeId::STRING));
        DataChunk chunk = stringChunk({c.strings});
        f.scatter(chunk, FlatVector::INCREMENTAL_SELECTION_VECTOR, 1);

        EXPECT_EQ(f.heapRowSize(0), c.heapRowSize);
        // Walks the heap row past its size field. Long strings must follow each other without gaps
        // in column order, so strings of 20 and 30 bytes start at offsets 4 and 24. Inline strings
        // do not advance it.
        uint8_t* next = f.heapRow(0) + 4;
        for (uint64_t col = 0; col < c.strings.size(); col++) {
            ZelkString stored = f.storedString(0, col);
            EXPECT_EQ(stored.getString(), c.strings[col]) << "column " << col;
            EXPECT_EQ(stored.isInlined(), !c.inHeap[col]);
            if (c.inHeap[col]) {
                EXPECT_EQ(reinterpret_cast<const uint8_t*>(stored.c_str()), next) << "column " << col;
                EXPECT_NE(stored.c_str(), FlatVector::getData<ZelkString>(chunk.columns[col])[0].c_str())
                    << "long strings are copied, not referenced";
                next += c.strings[col].size();
            }
        }
    }
}

TEST(RowScatterTest, SelectedPositionsLandInTheirOwnRows) {
    RowFixture f({LogicalTypeId::INTEGER, LogicalTypeId::STRING});
    DataChunk chunk;
    chunk.initialize(std::vector<LogicalType>{LogicalTypeId::INTEGER, LogicalTypeId::STRING});
    for (int32_t p = 0; p < 6; p++) {
        FlatVector::getData<int32_t>(chunk.columns[0])[p] = 100 + p;
        setString(chunk, 1, p, "string number " + std::to_string(p));
    }
    chunk.count = 6;
    // The selection is sparse and out of order. Rows 4 and 1 must be written; using the index
    // within the selection as the target would fill rows 0 and 1 instead.
    f.scatter(chunk, makeSelection({4, 1}), 2);
    for (uint64_t p : {1u, 4u}) {
        int32_t stored;
        std::memcpy(&stored, f.row(p) + f.layout.getOffsets()[0], 4);
        EXPECT_EQ(stored, static_cast<int32_t>(100 + p));
        EXPECT_EQ(f.storedString(p, 1).getString(), "string number " + std::to_string(p));
    }
    for (uint64_t untouched : {0u, 2u, 3u, 5u}) {
        for (uint64_t b = 0; b < f.layout.getRowWidth(); b++) {
            ASSERT_EQ(f.row(untouched)[b], 0) << "row " << untouched << " was written";
        }
    }
    EXPECT_EQ(f.heap.getCount(), 2u) << "one heap row per written row";
}

TEST(RowScatterTest, LayoutWithoutStringsNeverTouchesTheHeap) {
    RowFixture f({LogicalTypeId::BIGINT, LogicalTypeId::UTINYINT});
    DataChunk chunk;
    chunk.initialize(std::vector<LogicalType>{LogicalTypeId::BIGINT, LogicalTypeId::UTINYINT});
    chunk.count = 3;
    f.scatter(chunk, FlatVector::INCREMENTAL_SELECTION_VECTOR, 3);
    EXPECT_EQ(f.heap.getCount(), 0u);
    EXPECT_TRUE(f.heap.getBlocks().empty());
    // A count of zero must go through without raising.
    f.scatter(chunk, FlatVector::INCREMENTAL_SELECTION_VECTOR, 0);
}

TEST(RowScatterGatherTest, EveryStorageTypeRoundTripsThroughRows) {
    const std::vector<LogicalType> types = {
        LogicalTypeId::TINYINT,  LogicalTypeId::SMALLINT,  LogicalTypeId::INTEGER,  LogicalTypeId::BIGINT,
        LogicalTypeId::UTINYINT, LogicalTypeId::USMALLINT, LogicalTypeId::UINTEGER, LogicalTypeId::UBIGINT,
        LogicalTypeId::FLOAT,    LogicalTypeId::DOUBLE,    LogicalTypeId::STRING,   LogicalType::createDate()};
    const std::vector<std::vector<Value>> values = {
        {int8_t(-128), int16_t(-2), int32_t(-70000), int64_t(-5000000000LL), uint8_t(255), uint16_t(65535),
         uint32_t(4000000000u), uint64_t(18446744073709551615ULL), -0.5f, 1e300, Value("a long string value"),
         int32_t(19000)},
        {int8_t(127), int16_t(300), int32_t(7), int64_t(1), uint8_t(0), uint16_t(1), uint32_t(2), uint64_t(3),
         3.25f, -2.5, Value("short"), int32_t(-1)},
    };
    RowFixture f(types);
    DataChunk chunk;
    chunk.initialize(types);
    chunk.count = values.size();
    for (uint64_t r = 0; r < values.size(); r++) {
        for (uint64_t c = 0; c < types.size(); c++) {
            chunk.setValue(c, r, values[r][c]);
        }
    }
    // A dictionary view: scatter reads each column through its own selection.
    DataChunk swapped;
    swapped.initializeEmpty(types);
    swapped.slice(chunk, makeSelection({1, 0}), 2);
    // Position 0 of the view is row 1 of the chunk, so row 0 must receive values[1]. A scatter
    // that ignored the dictionary would store values[0] there.
    f.scatter(swapped, FlatVector::INCREMENTAL_SELECTION_VECTOR, 2);

    for (uint64_t c = 0; c < types.size(); c++) {
        SCOPED_TRACE("column " + std::to_string(c));
        Vector result(types[c], STANDARD_VECTOR_SIZE);
        // Row 0 holds source row 1 and the reverse; gather them back to target positions 5 and 3.
        RowOperations::gather(f.rows, makeSelection({0, 1}), result, makeSelection({5, 3}), 2, f.layout.getOffsets()[c]);
        EXPECT_EQ(result.getValue(5), values[1][c]);
        EXPECT_EQ(result.getValue(3), values[0][c]);

        Vector scanned(types[c], STANDARD_VECTOR_SIZE);
        // Takes the column number where gather takes a byte offset, and puts row i at position i,
        // so the results are found at 0 and 1.
        RowOperations::fullScanColumn(f.layout, f.rows, scanned, 2, c);
        EXPECT_EQ(scanned.getValue(0), values[1][c]);
        EXPECT_EQ(scanned.getValue(1), values[0][c]);
    }
}

TEST(RowGatherTest, LongStringsPointIntoTheHeapRowAfterEarlierOnes) {
    const std::string first = "the first long string", second = "and then the second one";
    RowFixture f({LogicalTypeId::STRING, LogicalTypeId::STRING});
    DataChunk chunk = stringChunk({{first, second}});
    f.scatter(chunk, FlatVector::INCREMENTAL_SELECTION_VECTOR, 1);
    Vector result(LogicalTypeId::STRING, STANDARD_VECTOR_SIZE);
    RowOperations::gather(f.rows, FlatVector::INCREMENTAL_SELECTION_VECTOR, result,
                          FlatVector::INCREMENTAL_SELECTION_VECTOR, 1, f.layout.getOffsets()[1]);
    const ZelkString& gathered = FlatVector::getData<ZelkString>(result)[0];
    // The first string has 21 bytes, so the second starts 4 + 21 = 25 bytes into the heap row.
    // Gather passes on the stored pointer without copying the characters, which ties the result to
    // the heap's lifetime.
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(gathered.c_str()), f.heapRow(0) + 4 + first.size());
    EXPECT_EQ(gathered.getString(), second);
}

TEST(RowGatherTest, UnsupportedResultTypeRaisesEvenForNoRows) {
    RowFixture f({LogicalTypeId::INTEGER});
    // The data pointer is null, so the type has to be rejected before anything is written to the
    // vector.
    Vector noStorage(LogicalType(LogicalTypeId::STRUCT), static_cast<uint8_t*>(nullptr));
    // With a count of 0 no row is visited, so the error can come only from a check of the type
    // that does not depend on the rows.
    for (uint64_t count : {0u, 1u}) {
        expectRaises<NotImplementedException>(
            [&] {
                RowOperations::gather(f.rows, FlatVector::INCREMENTAL_SELECTION_VECTOR, noStorage,
                                      FlatVector::INCREMENTAL_SELECTION_VECTOR, count, 0);
            },
            "Unimplemented type for RowOperations::gather");
        expectRaises<NotImplementedException>(
            [&] { RowOperations::fullScanColumn(f.layout, f.rows, noStorage, count, 0); },
            "Unimplemented type for RowOperations::fullScanColumn");
    }
}

TEST(RowScatterTest, HeapLimitFailsBeforeAnyRowIsWritten) {
    RowFixture f({LogicalTypeId::INTEGER, LogicalTypeId::STRING});
    DataChunk chunk;
    chunk.initialize(std::vector<LogicalType>{LogicalTypeId::INTEGER, LogicalTypeId::STRING});
    FlatVector::getData<int32_t>(chunk.columns[0])[0] = 42;
    setString(chunk, 1, 0, "long enough to need the heap");
    chunk.count = 1;
    f.manager.setLimit(1000);
    expectRaises<GenericException>([&] { f.scatter(chunk, FlatVector::INCREMENTAL_SELECTION_VECTOR, 1); },
                                   "Could not allocate block of 262144 bytes");
    // The 42 needs no heap, yet it must not be in the row. Heap rows are obtained before any
    // column is written, so a failed allocation leaves no row half filled.
    for (uint64_t b = 0; b < f.layout.getRowWidth(); b++) {
        ASSERT_EQ(f.row(0)[b], 0) << "byte " << b;
    }
}
