/*
 * Checks how rows travel from a task into a stored predicate. Tasks sink chunks into a state of
 * their own, combine moves that state into a shared one, and finalize hands the shared rows to the
 * predicate's tables, so the calls have to come in that order. The early tests drive these steps
 * by hand with single tasks in turn, and the last two run whole pipelines on eight workers. A
 * plain head is read back through its chunk collection, a distinct one through its hash table.
 * Most checks look at two things: no row is lost or doubled, and stored chunks stay full except
 * the last.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "execution/chunk_builders.hpp"
#include "execution/physical_chunk_output.hpp"
#include "execution/physical_chunk_scan.hpp"
#include "execution/physical_expression.hpp"
#include "execution/pipeline_runner.hpp"
#include "execution/stored_predicates.hpp"

namespace zelkor {
namespace {

using testing_support::columnValues;
using testing_support::intChunk;
using testing_support::numberedRows;
using testing_support::storedPredicate;
using testing_support::testContext;

const LogicalType INT(LogicalTypeId::INTEGER);
const LogicalType BIG(LogicalTypeId::BIGINT);

// n rows of (i, i) from `first` on.
DataChunk rowsFrom(int64_t first, uint64_t n, LogicalType type = BIG) {
    std::vector<int64_t> values;
    for (uint64_t i = 0; i < n; i++) {
        values.push_back(first + static_cast<int64_t>(i));
    }
    // Both columns hold the same numbers, so reading column 0 back is enough to tell which row
    // arrived.
    return intChunk({type, type}, {values, values});
}

// The output is given the address of the tables, not ownership, so the caller's tables must
// outlive the operator and its finalize call.
std::unique_ptr<PhysicalChunkOutput> outputInto(PredicateTables& tables, LogicalType type = BIG) {
    std::vector<uint64_t> projected{0, 1};
    return std::make_unique<PhysicalChunkOutput>(testContext(), std::vector<LogicalType>{type, type}, projected,
                                                 &tables);
}

// Takes the collector type that the task state and the global state have in common, so one helper
// can show the layout before and after combine.
std::vector<uint64_t> chunkSizes(const ChunksOutputCollector& collector) {
    std::vector<uint64_t> sizes;
    for (const DataChunk* chunk : collector.getChunks()) {
        sizes.push_back(chunk->count);
    }
    return sizes;
}

// Joins column 0 of the stored chunks in storage order, without sorting, so a caller can check
// order as well as content. It reads the chunk collection only; tests with a distinct head look at
// the hash table instead.
std::vector<int64_t> storedColumn(const PredicateTables& tables) {
    std::vector<int64_t> values;
    for (const auto& chunk : tables.chunkCollection.chunks) {
        std::vector<int64_t> part = columnValues(*chunk, 0);
        values.insert(values.end(), part.begin(), part.end());
    }
    return values;
}

TEST(PhysicalChunkOutput, TaskGathersFullChunksWholeAndKeepsThePartialOneLast) {
    auto tables = storedPredicate("p", {BIG, BIG}, {});
    auto output = outputInto(*tables);
    auto state = output->getState();
    auto global = output->getGlobalState();
    ThreadContext context(nullptr);
    // The third chunk is full but arrives while 300 rows are still waiting in the open chunk. It
    // is expected to go in whole ahead of them, giving 1024, 1024, 300. Filling the open chunk
    // first would also end in 300 rows, but it would copy the full chunk's rows.
    for (auto [first, n] : std::vector<std::pair<int64_t, uint64_t>>{{0, 1024}, {1024, 300}, {1324, 1024}}) {
        DataChunk chunk = rowsFrom(first, n);
        EXPECT_EQ(output->sink(context, chunk, *state, *global), OperatorResultType::NEED_MORE_INPUT);
    }
    EXPECT_EQ(chunkSizes(static_cast<ChunkOutputState&>(*state)), (std::vector<uint64_t>{1024, 1024, 300}));
    // Sinking touches the task's state alone. The predicate must look unchanged until the later
    // steps have run.
    EXPECT_TRUE(tables->chunkCollection.chunks.empty());
}

TEST(PhysicalChunkOutput, CombinesOfPartialChunksFillTheSharedLastChunk) {
    auto tables = storedPredicate("p", {BIG, BIG}, {});
    auto output = outputInto(*tables);
    auto global = output->getGlobalState();
    ThreadContext context(nullptr);
    int64_t first = 0;
    // Each size stands for one task with its own state, and both share one global state. 300 rows
    // open the shared chunk, the next 900 fill it with 724 and leave 176 for a new chunk.
    for (uint64_t n : {300u, 900u}) {
        auto state = output->getState();
        DataChunk chunk = rowsFrom(first, n);
        first += n;
        output->sink(context, chunk, *state, *global);
        output->combine(context, *state, *global);
        // Combine must leave the task's state empty, otherwise the same rows could be handed over
        // a second time.
        EXPECT_EQ(static_cast<ChunkOutputState&>(*state).getChunkCount(), 0u);
    }
    EXPECT_EQ(chunkSizes(static_cast<GlobalChunkOutputState&>(*global)),
              (std::vector<uint64_t>{1024, 176}));
    // Combine fills the global state only; the rows become visible in the predicate with finalize.
    EXPECT_TRUE(tables->chunkCollection.chunks.empty());
    output->finalize(context, *global);
    std::vector<int64_t> stored = storedColumn(*tables);
    ASSERT_EQ(stored.size(), 1200u);
    // No full chunk overtakes anything here, since both inputs are partly filled, so the rows must
    // come out in the order they were sunk and no sort is needed.
    for (int64_t i = 0; i < 1200; i++) {
        ASSERT_EQ(stored[i], i);
    }
}

TEST(PhysicalChunkOutput, MergedTasksKeepEveryRowWithOnlyTheLastChunkPartial) {
    // Each task hands over its full chunks as they are and its open chunk is copied into the shared one; a
    // partly filled chunk given as owned joins the open chunk too, so only the last chunk can be partial.
    auto tables = storedPredicate("p", {BIG, BIG}, {});
    auto output = outputInto(*tables);
    auto global = output->getGlobalState();
    ThreadContext context(nullptr);
    int64_t first = 0;
    std::vector<int64_t> expected;
    // Worked through: the first task gives one full chunk and 300 open rows. The second gives two
    // full chunks, and its 900 rows bring the open ones to 1200, which is one more full chunk and
    // 176 rows. The last task adds 5, so four full chunks and 181 rows remain.
    for (const std::vector<uint64_t>& task : std::vector<std::vector<uint64_t>>{{1024, 300}, {1024, 1024, 900}, {5}}) {
        auto state = output->getState();
        auto& own = static_cast<ChunkOutputState&>(*state);
        for (uint64_t n : task) {
            // Goes straight to the state's append with an owned chunk instead of through sink, so
            // the state may keep the chunk itself rather than copy from it.
            own.append(std::make_unique<DataChunk>(rowsFrom(first, n)));
            for (uint64_t i = 0; i < n; i++) {
                expected.push_back(first + static_cast<int64_t>(i));
            }
            first += static_cast<int64_t>(n);
        }
        std::vector<uint64_t> sizes = chunkSizes(own);
        // Written as i + 1 < size because the size is unsigned: size - 1 would wrap around to a
        // huge number for an empty list.
        for (uint64_t i = 0; i + 1 < sizes.size(); i++) {
            EXPECT_EQ(sizes[i], STANDARD_VECTOR_SIZE);
        }
        output->combine(context, *state, *global);
        EXPECT_EQ(own.getChunkCount(), 0u);
    }
    EXPECT_EQ(chunkSizes(static_cast<GlobalChunkOutputState&>(*global)),
              (std::vector<uint64_t>{1024, 1024, 1024, 1024, 181}));
    output->finalize(context, *global);
    std::vector<int64_t> stored = storedColumn(*tables);
    // Full chunks pass the rows waiting in the open chunk, so the stored order differs from the
    // order of arrival. The expected list was built in ascending order, and sorting makes the two
    // comparable while still showing a lost or repeated row.
    std::sort(stored.begin(), stored.end());
    EXPECT_EQ(stored, expected);
}

// Partly filled chunks of every vector kind are packed into full chunks, hundreds of them, and a chunk handed on
// keeps its rows while later ones are packed.
TEST(PhysicalChunkOutput, PartialChunksArePackedInOrderOverManyChunks) {
    struct Case {
        std::string name;
        uint64_t rowsPerChunk;
        bool sliced; // the rows arrive through a selection, as a filter passes them on
    };
    // 400 chunks of 700 rows are 280000 rows, which pack into 273 full chunks and one of 448.
    // Since 700 does not divide 1024, the boundary falls at changing places inside the incoming
    // chunks. The single rows make 3000 appends for two full chunks and 952 rows.
    const std::vector<Case> cases = {{"flat", 700, false}, {"sliced", 700, true}, {"single rows", 1, false}};
    for (const Case& c : cases) {
        auto tables = storedPredicate("p", {BIG, BIG}, {});
        auto output = outputInto(*tables);
        auto state = output->getState();
        auto global = output->getGlobalState();
        ThreadContext context(nullptr);
        const uint64_t chunks = c.rowsPerChunk == 1 ? 3000 : 400;
        int64_t first = 0;
        for (uint64_t k = 0; k < chunks; k++) {
            // The sliced case builds 1400 rows so that 700 are left once the selection has been
            // applied.
            DataChunk chunk = rowsFrom(first, c.sliced ? c.rowsPerChunk * 2 : c.rowsPerChunk);
            if (c.sliced) {
                // Every other row, in order: first, first + 2, ...
                SelectionVector even(c.rowsPerChunk);
                for (uint64_t i = 0; i < c.rowsPerChunk; i++) {
                    even.set(i, static_cast<sel_t>(2 * i));
                }
                // After this the chunk counts 700 rows while its buffers still hold 1400, so
                // packing has to go through the selection. Copying the buffers from the start
                // would bring in the odd rows too.
                chunk.slice(even, c.rowsPerChunk);
            }
            output->sink(context, chunk, *state, *global);
            // Moves on by the rows built, not by the rows kept. Sliced chunk k starts at 1400k and
            // its row i holds 1400k + 2i, which is twice the overall row number 700k + i; the
            // check below relies on that.
            first += static_cast<int64_t>(c.sliced ? c.rowsPerChunk * 2 : c.rowsPerChunk);
        }
        output->combine(context, *state, *global);
        output->finalize(context, *global);
        std::vector<int64_t> stored = storedColumn(*tables);
        ASSERT_EQ(stored.size(), chunks * c.rowsPerChunk) << c.name;
        // One task and only partly filled chunks, so the order of arrival must survive and the
        // rows are compared without sorting.
        for (uint64_t i = 0; i < stored.size(); i++) {
            ASSERT_EQ(stored[i], static_cast<int64_t>(c.sliced ? 2 * i : i)) << c.name << ", row " << i;
        }
        for (uint64_t i = 0; i + 1 < tables->chunkCollection.chunks.size(); i++) {
            ASSERT_EQ(tables->chunkCollection.chunks[i]->count, STANDARD_VECTOR_SIZE) << c.name;
        }
    }
}

// Two tasks each sink the same row (7, 7). A plain head has to end with it twice, and a distinct
// head with it once, even though the duplicates come from different tasks.
TEST(PhysicalChunkOutput, PlainHeadKeepsDuplicatesDistinctHeadDoesNot) {
    for (bool distinct : {false, true}) {
        auto tables = storedPredicate("p", {BIG, BIG}, {}, distinct);
        auto output = outputInto(*tables);
        auto global = output->getGlobalState();
        ThreadContext context(nullptr);
        for (int task = 0; task < 2; task++) {
            auto state = output->getState();
            DataChunk chunk = rowsFrom(7, 1);
            DataChunk empty = rowsFrom(0, 0);
            output->sink(context, chunk, *state, *global);
            // A chunk without rows after a real one must neither add a row nor disturb what the
            // task has gathered.
            output->sink(context, empty, *state, *global);
            output->combine(context, *state, *global);
        }
        output->finalize(context, *global);
        if (distinct) {
            EXPECT_EQ(tables->getPartitionedPRLHashTable()->getSize(), 1u);
            // Rows for a distinct head go to the hash table, so no chunks may be left over in the
            // global state.
            EXPECT_EQ(static_cast<GlobalChunkOutputState&>(*global).getChunkCount(), 0u);
        } else {
            EXPECT_EQ(storedColumn(*tables), (std::vector<int64_t>{7, 7}));
        }
    }
}

TEST(PhysicalChunkOutput, NoRowsStoresNothing) {
    auto tables = storedPredicate("p", {BIG, BIG}, {});
    auto output = outputInto(*tables);
    auto global = output->getGlobalState();
    auto state = output->getState();
    ThreadContext context(nullptr);
    DataChunk empty = rowsFrom(0, 0);
    output->sink(context, empty, *state, *global);
    output->combine(context, *state, *global);
    output->finalize(context, *global);
    EXPECT_TRUE(tables->chunkCollection.chunks.empty());
    // With no rows at all, the global state must not even be set up, and finalize has to cope with
    // that.
    EXPECT_FALSE(static_cast<GlobalChunkOutputState&>(*global).initialized);
}

TEST(PhysicalChunkOutput, RowsTakeTheHeadTypes) {
    auto tables = storedPredicate("p", {BIG, BIG}, {{1, 1}});
    // The output is declared with INTEGER columns while the head stores BIGINT, so the rows need
    // converting on their way in.
    auto output = outputInto(*tables, INT);
    auto global = output->getGlobalState();
    auto state = output->getState();
    ThreadContext context(nullptr);
    DataChunk chunk = rowsFrom(5, 2, INT);
    output->sink(context, chunk, *state, *global);
    output->combine(context, *state, *global);
    output->finalize(context, *global);
    for (const auto& stored : tables->chunkCollection.chunks) {
        EXPECT_EQ(stored->columns[0].getType(), BIG);
    }
    // The row that was in the head beforehand stays first and the new ones follow it: 1, then 5
    // and 6.
    EXPECT_EQ(storedColumn(*tables), (std::vector<int64_t>{1, 5, 6}));
}

// A full chunk reaches the head over the very buffers the sink was given; a partly filled one is copied, so that
// the head's chunks stay packed.
TEST(PhysicalChunkOutput, FullChunksReachTheHeadWithoutCopyingRows) {
    struct Case {
        uint64_t rows;
        bool shared;
    };
    // 1024 rows fill a chunk exactly and may be passed on by reference. 1000 rows do not, so they
    // are copied into the open chunk and the address must differ.
    for (const Case& c : std::vector<Case>{{1024, true}, {1000, false}}) {
        auto tables = storedPredicate("p", {BIG, BIG}, {});
        auto output = outputInto(*tables);
        auto global = output->getGlobalState();
        auto state = output->getState();
        ThreadContext context(nullptr);
        DataChunk chunk = rowsFrom(0, c.rows);
        // The address is noted before the sink call, because the chunk may be changed by it. The
        // pointer is only compared later, never read through.
        const uint8_t* given = chunk.columns[1].getData();
        output->sink(context, chunk, *state, *global);
        output->combine(context, *state, *global);
        output->finalize(context, *global);
        ASSERT_EQ(tables->chunkCollection.chunks.size(), 1u) << c.rows;
        EXPECT_EQ(tables->chunkCollection.chunks[0]->columns[1].getData() == given, c.shared) << c.rows;
        EXPECT_EQ(storedColumn(*tables).size(), c.rows);
        EXPECT_EQ(storedColumn(*tables).back(), static_cast<int64_t>(c.rows) - 1);
    }
}

// The gathered copies of strings (of a partly filled chunk, or of a full one whose strings it does not own, such as
// a constant column) get their bytes from the task's slab, not from a heap of 8 KiB chunks per column, and keep
// them once the chunk they came from is gone.
TEST(PhysicalChunkOutput, CopiedStringsLiveInTheTaskSlab) {
    const LogicalType STR(LogicalTypeId::STRING);
    struct Case {
        std::string name;
        uint64_t rows;
        bool constant; // column 1 repeats one value, as a cross product pairs rows with it
    };
    for (const Case& c : std::vector<Case>{{"partly filled", 300, false}, {"full, a constant column", 1024, true}}) {
        auto tables = storedPredicate("p", {STR, STR}, {});
        auto output = outputInto(*tables, STR);
        auto global = output->getGlobalState();
        auto state = output->getState();
        ThreadContext context(nullptr);
        const std::string repeated = "one value paired with every row";
        std::vector<std::string> expected[2];
        {
            // The values and the chunk live in this inner block only. They are destroyed before
            // combine runs, so a gathered string that still pointed into them would be exposed by
            // the later checks.
            std::vector<std::vector<Value>> values(2);
            for (uint64_t i = 0; i < c.rows; i++) {
                // The row number is part of each text, so a string that ends up in the wrong row
                // is noticed.
                values[0].emplace_back("row number " + std::to_string(i) + " of the first column");
                values[1].emplace_back(repeated + " " + std::to_string(i));
                expected[0].push_back(values[0].back().toString());
                expected[1].push_back(c.constant ? repeated : values[1].back().toString());
            }
            DataChunk chunk = testing_support::chunkOf({STR, STR}, values);
            if (c.constant) {
                // Replaces the column with a vector holding one value for the whole chunk; the
                // texts built for it above are then unused, which is why the expected list repeats
                // the single value.
                chunk.columns[1] = Vector(Value(repeated));
            }
            output->sink(context, chunk, *state, *global);
        }
        output->combine(context, *state, *global);
        std::vector<DataChunk*> gathered = static_cast<GlobalChunkOutputState&>(*global).getChunks();
        ASSERT_EQ(gathered.size(), 1u) << c.name;
        // A full chunk's first column owns its strings already and moves in as it is.
        for (uint64_t column = c.constant ? 1 : 0; column < 2; column++) {
            Vector& strings = gathered[0]->columns[column];
            // The constant column must have been spread out to one entry per row, since the
            // gathered chunk stores it flat.
            EXPECT_EQ(strings.getVectorType(), VectorType::FLAT) << c.name;
            EXPECT_TRUE(StringVector::ownsStringBytes(strings, c.rows)) << c.name << ", column " << column;
            // An empty heap in the column's string buffer shows that the bytes were not allocated
            // per column.
            EXPECT_EQ(StringVector::getStringBuffer(strings).heap.getHead(), nullptr)
                << c.name << ", column " << column;
        }
        output->finalize(context, *global);
        ASSERT_EQ(tables->chunkCollection.chunks.size(), 1u) << c.name;
        const DataChunk& stored = *tables->chunkCollection.chunks[0];
        ASSERT_EQ(stored.count, c.rows) << c.name;
        for (uint64_t column = 0; column < 2; column++) {
            // Reads each string again after finalize, so the bytes must have stayed alive through
            // both handovers.
            for (uint64_t i = 0; i < c.rows; i++) {
                ASSERT_EQ(stored.getValue(column, i).toString(), expected[column][i]) << c.name << ", row " << i;
            }
        }
    }
}

TEST(PhysicalChunkOutput, TextAndRole) {
    auto tables = storedPredicate("path", {INT, INT}, {});
    auto output = outputInto(*tables, INT);
    // Positions and types are each followed by a comma and a space, the last ones included, so the
    // trailing separators belong to the expected text.
    EXPECT_EQ(output->toString(), "PHYSICAL_CHUNK_OUTPUT (path; 0, 1, ;LogicalType(INTEGER, PType(INTEGER)), "
                                  "LogicalType(INTEGER, PType(INTEGER)), )");
    EXPECT_TRUE(output->isSink());
    EXPECT_FALSE(output->isSource());
}

// scan -> filter -> output on real workers: every stored row that passes reaches the head exactly once.
TEST(ChunkPipeline, ScanFilterOutputOnEightWorkers) {
    for (bool distinctHead : {false, true}) {
        auto source = storedPredicate("src", {BIG, BIG}, numberedRows(20000), true);
        auto head = storedPredicate("dst", {BIG, BIG}, {}, distinctHead);
        std::vector<uint64_t> selected{0, 1};
        std::vector<uint64_t> projected{0, 1};
        // Scan and output keep plain pointers to source and head, so both predicates have to stay
        // alive until the pass has finished.
        auto scan = std::make_unique<PhysicalChunkScan>(std::vector<LogicalType>{BIG, BIG}, projected, selected,
                                                        source.get());
        // Keep rows whose y (i * 10) is divisible by 4: even i.
        std::vector<LogicalType> types{BIG, BIG};
        Value zero(int64_t{0});
        std::vector<std::unique_ptr<PhysicalAtom>> operators;
        // Compares column 1 with column 0. Row 1 is (1, 10) and passes, as 10 > 1; row 0 is (0, 0)
        // and is the one row that fails.
        std::vector<Expression> keep{Expression(Binop::GT, Operands{{1}, {}}, Operands{{0}, {}})};
        operators.push_back(std::make_unique<PhysicalExpression>(keep, types));
        std::vector<uint64_t> headColumns{0, 1};
        auto output = std::make_unique<PhysicalChunkOutput>(testContext(), types, headColumns, head.get());
        auto rule = testing_support::makePipeline(std::move(scan), std::move(output), std::move(operators));
        testing_support::runPass({rule}, 8);
        std::vector<int64_t> stored;
        if (distinctHead) {
            // A distinct head has no chunk list to walk, so it is read in windows of 1024 rows.
            // The last window starts at 19456 and is cut short at the 19999 rows there are, giving
            // 543.
            for (uint64_t offset = 0; offset < 20000; offset += 1024) {
                DataChunk piece = head->getChunkFromDistinct(offset, 1024);
                std::vector<int64_t> values = columnValues(piece, 0);
                stored.insert(stored.end(), values.begin(), values.end());
            }
        } else {
            stored = storedColumn(*head);
        }
        // Eight workers finish in no fixed order, so rows can be compared only after sorting.
        std::sort(stored.begin(), stored.end());
        // y > x holds for every row but 0.
        ASSERT_EQ(stored.size(), 19999u) << distinctHead;
        // Row 0 was filtered out, so the value i sits at index i - 1. Together with the size check
        // this rules out missing and repeated rows.
        for (int64_t i = 1; i < 20000; i++) {
            ASSERT_EQ(stored[i - 1], i);
        }
    }
}

// scan -> assignment -> filter -> output over a plain predicate on real workers: every row that passes reaches the
// head once, with its assigned value, whatever the stored chunks look like and however many rows the filter drops.
TEST(ChunkPipeline, ScanAssignFilterOutputOnEightWorkers) {
    struct Case {
        std::string name;
        uint64_t rows;
        uint64_t chunkRows;
        int64_t modulo; // b = a % modulo; rows with b == 0 are dropped
    };
    // The modulo sets how much is dropped: 1000 drops one row in a thousand, 3 drops one in three.
    // 50077 rows make 48 full chunks and one of 925, and the last case stores chunks larger than
    // the standard vector size.
    const std::vector<Case> cases = {
        {"full chunks, few dropped", 40960, 1024, 1000},
        {"partial last chunk, many dropped", 50077, 1024, 3},
        {"chunks of 3000 rows", 30000, 3000, 7},
    };
    for (const Case& c : cases) {
        std::vector<std::vector<int64_t>> rows;
        for (uint64_t i = 0; i < c.rows; i++) {
            int64_t a = static_cast<int64_t>(i);
            rows.push_back({a, a % c.modulo});
        }
        auto source = storedPredicate("src", {BIG, BIG}, {});
        for (uint64_t first = 0; first < c.rows; first += c.chunkRows) {
            uint64_t end = std::min(c.rows, first + c.chunkRows);
            std::vector<int64_t> a, b;
            for (uint64_t i = first; i < end; i++) {
                a.push_back(rows[i][0]);
                b.push_back(rows[i][1]);
            }
            // Appends to the collection directly so that the chunk sizes of the case are what the
            // scan finds.
            source->chunkCollection.append(std::make_unique<DataChunk>(intChunk({BIG, BIG}, {a, b})));
        }
        auto head = storedPredicate("dst", {BIG, BIG}, {});
        std::vector<uint64_t> selected{0, 1};
        std::vector<uint64_t> projected{0, 1};
        // Two columns come from the scan; the third is the place the assignment writes to.
        std::vector<LogicalType> types{BIG, BIG, BIG};
        auto scan = std::make_unique<PhysicalChunkScan>(std::vector<LogicalType>{BIG, BIG}, projected, selected,
                                                        source.get());
        std::vector<std::unique_ptr<PhysicalAtom>> operators;
        // Column 2 becomes column 0 plus column 1. With modulo 3, a = 5 has b = 2 and gets 7. This
        // stage must come before the filter, which reads column 2.
        Expression assign(Binop::ASSIGN, Operands{{2}, {}}, Operands{{0, 1}, {Operator::ADD}});
        operators.push_back(std::make_unique<PhysicalExpression>(assign, types));
        // a + b > a holds exactly when b > 0. For a = 6 and modulo 3, b is 0, the sum is 6 and the
        // row is dropped.
        Expression filter(Binop::GT, Operands{{2}, {}}, Operands{{0}, {}});
        operators.push_back(std::make_unique<PhysicalExpression>(filter, types));
        // The head takes a and the sum and leaves b out, so a stored row for a = 5 is (5, 7).
        std::vector<uint64_t> headColumns{0, 2};
        auto output = std::make_unique<PhysicalChunkOutput>(testContext(), types, headColumns, head.get());
        auto rule = testing_support::makePipeline(std::move(scan), std::move(output), std::move(operators));
        testing_support::runPass({rule}, 8);
        std::vector<std::vector<int64_t>> stored;
        for (const auto& chunk : head->chunkCollection.chunks) {
            std::vector<std::vector<int64_t>> part = testing_support::rowsOf(*chunk);
            stored.insert(stored.end(), part.begin(), part.end());
        }
        // Rows sort by a first, and each a occurs once, so the sorted result lines up with the
        // expected list built in ascending a.
        std::sort(stored.begin(), stored.end());
        std::vector<std::vector<int64_t>> expected;
        for (const auto& row : rows) {
            if (row[1] > 0) {
                expected.push_back({row[0], row[0] + row[1]});
            }
        }
        EXPECT_EQ(stored, expected) << c.name;
        // Filtering leaves the workers with partly filled chunks, yet the head must still be
        // packed with at most its last chunk short.
        for (uint64_t i = 0; i + 1 < head->chunkCollection.chunks.size(); i++) {
            EXPECT_EQ(head->chunkCollection.chunks[i]->count, STANDARD_VECTOR_SIZE) << c.name << ", chunk " << i;
        }
    }
}

} // namespace
} // namespace zelkor
