/*
 * Checks how a scan splits a stored predicate among tasks and what each task delivers. Tasks share
 * one global state, from which they take units of work, and each keeps its place in a state of its
 * own. A task calls getData until it stops reporting more output. The tests fix the row counts per
 * call for plain and distinct predicates, and check that rows come out once, without copying, and
 * unaffected by rows stored meanwhile.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "execution/chunk_builders.hpp"
#include "execution/physical_chunk_scan.hpp"
#include "execution/stored_predicates.hpp"

namespace zelkor {
namespace {

using testing_support::columnValues;
using testing_support::numberedRows;
using testing_support::storedPredicate;

const LogicalType INT(LogicalTypeId::INTEGER);
const LogicalType BIG(LogicalTypeId::BIGINT);

// The output types are looked up by stored column, so a selection of {1, 0} gives the type of
// column 1 first. The positions are copied into a second list because selected and projected are
// passed separately.
std::unique_ptr<PhysicalChunkScan> scanOf(PredicateTables& tables, std::vector<uint64_t> selected = {0, 1}) {
    std::vector<uint64_t> projected = selected;
    std::vector<LogicalType> types;
    for (uint64_t column : selected) {
        types.push_back(tables.getTypes()[column]);
    }
    return std::make_unique<PhysicalChunkScan>(types, projected, selected, &tables);
}

// The row counts each task's getData calls delivered. The tasks run side by side, one call each in turn, as
// workers would; with `oneAfterAnother` each task runs to its end before the next starts.
std::vector<std::vector<uint64_t>> runTasks(const PhysicalChunkScan& scan, std::vector<int64_t>* firstColumn = nullptr,
                                            bool oneAfterAnother = false) {
    auto global = scan.getGlobalState();
    // The scan itself says how many tasks it is worth; the expected lists have one entry for each,
    // including tasks that get nothing.
    uint64_t taskCount = scan.getMaxThreads();
    std::vector<std::unique_ptr<PhysicalAtomState>> states;
    std::vector<DataChunk> outputs(taskCount);
    std::vector<bool> finished(taskCount, false);
    std::vector<std::vector<uint64_t>> tasks(taskCount);
    for (uint64_t t = 0; t < taskCount; t++) {
        states.push_back(scan.getState());
        // The output needs its columns and types before the first getData call, which then fills
        // them in.
        outputs[t].initializeEmpty(scan.getTypes());
    }
    ThreadContext context(nullptr);
    uint64_t running = taskCount;
    while (running > 0) {
        for (uint64_t t = 0; t < taskCount; t++) {
            // One successful call leaves this loop and gives the next task its turn. With
            // oneAfterAnother the loop goes on until the task is finished, so the first task has
            // the units to itself.
            while (!finished[t]) {
                if (scan.getData(context, outputs[t], *states[t], *global) != OperatorResultType::HAVE_MORE_OUTPUT) {
                    // The call that ends a task must deliver no rows, since its output is not
                    // recorded.
                    EXPECT_EQ(outputs[t].count, 0u);
                    finished[t] = true;
                    running--;
                    break;
                }
                EXPECT_LE(outputs[t].count, STANDARD_VECTOR_SIZE);
                tasks[t].push_back(outputs[t].count);
                if (firstColumn) {
                    std::vector<int64_t> values = columnValues(outputs[t], 0);
                    // Values are collected in the order of delivery, which mixes the tasks when
                    // they take turns. Callers therefore sort before comparing.
                    firstColumn->insert(firstColumn->end(), values.begin(), values.end());
                }
                if (!oneAfterAnother) {
                    break;
                }
            }
        }
    }
    return tasks;
}

TEST(PhysicalChunkScan, PlainPredicateUnits) {
    struct Case {
        std::string name;
        std::vector<uint64_t> storedChunks;
        std::vector<std::vector<uint64_t>> expected;
    };
    // Each inner list is one task. An empty predicate still gets one task, with nothing to
    // deliver. Five full chunks are split after four, or 4096 rows. A stored chunk of 3000 rows
    // goes out in pieces of 1024, 1024 and 952, as no output may exceed 1024.
    const std::vector<Case> cases = {
        {"empty", {}, {{}}},
        {"five full chunks", {1024, 1024, 1024, 1024, 1024}, {{1024, 1024, 1024, 1024}, {1024}}},
        // Partly filled chunks make more units than tasks: the first task goes on taking units.
        {"partial chunks", {300, 1024, 700, 1024, 1024, 1024, 1024}, {{300, 1024, 700, 1024, 1024}, {1024, 1024}}},
        {"a chunk larger than a chunk can hold", {3000}, {{1024, 1024, 952}}},
    };
    for (const Case& c : cases) {
        auto tables = storedPredicate("p", {BIG, BIG}, {});
        int64_t next = 0;
        for (uint64_t rows : c.storedChunks) {
            auto stored = std::make_unique<DataChunk>();
            std::vector<std::vector<int64_t>> columns(2);
            for (uint64_t r = 0; r < rows; r++) {
                columns[0].push_back(next);
                // The counter runs on across the chunks, so each row of the predicate has its own
                // number and a skipped or repeated chunk shows up in the values.
                columns[1].push_back(next++);
            }
            *stored = testing_support::intChunk({BIG, BIG}, columns);
            // Stored as they are: the layout is what this case is about.
            tables->chunkCollection.append(std::move(stored));
        }
        auto scan = scanOf(*tables);
        std::vector<int64_t> seen;
        EXPECT_EQ(runTasks(*scan, &seen), c.expected) << c.name;
        std::sort(seen.begin(), seen.end());
        for (int64_t i = 0; i < next; i++) {
            ASSERT_EQ(seen[i], i) << c.name;
        }
        EXPECT_EQ(static_cast<int64_t>(seen.size()), next) << c.name;
    }
}

TEST(PhysicalChunkScan, ATaskTakesUnitsUntilNoneIsLeft) {
    // Partly filled chunks make more units than the row count promises tasks; the first task reads them all.
    auto tables = storedPredicate("p", {BIG, BIG}, {});
    int64_t next = 0;
    for (uint64_t rows : {1000u, 1000u, 1000u, 1000u, 1000u, 1000u}) {
        std::vector<int64_t> values;
        for (uint64_t r = 0; r < rows; r++) {
            values.push_back(next++);
        }
        tables->chunkCollection.append(
            std::make_unique<DataChunk>(testing_support::intChunk({BIG, BIG}, {values, values})));
    }
    auto scan = scanOf(*tables);
    std::vector<int64_t> seen;
    // The 6000 rows are worth two tasks. Run one after another, the first keeps fetching until all
    // six chunks are read, and the second finds nothing and must finish cleanly.
    std::vector<std::vector<uint64_t>> tasks = runTasks(*scan, &seen, true);
    EXPECT_EQ(tasks, (std::vector<std::vector<uint64_t>>{{1000, 1000, 1000, 1000, 1000, 1000}, {}}));
    std::sort(seen.begin(), seen.end());
    ASSERT_EQ(seen.size(), 6000u);
    EXPECT_EQ(seen.back(), 5999);
}

TEST(PhysicalChunkScan, DistinctPredicateUnitsOfRows) {
    struct Case {
        uint64_t rows;
        std::vector<std::vector<uint64_t>> expected;
    };
    // 10000 rows go out as 4096, 4096 and 1808, the last as 1024 and 784. Exactly 4096 rows still
    // bring two tasks, the second of which gets nothing.
    const std::vector<Case> cases = {
        {10000, {{1024, 1024, 1024, 1024}, {1024, 1024, 1024, 1024}, {1024, 784}}},
        {4096, {{1024, 1024, 1024, 1024}, {}}},
        {0, {{}}},
    };
    for (const Case& c : cases) {
        auto tables = storedPredicate("d", {BIG, BIG}, numberedRows(c.rows), true);
        auto scan = scanOf(*tables);
        std::vector<int64_t> seen;
        EXPECT_EQ(runTasks(*scan, &seen), c.expected) << c.rows;
        // The hash table promises no order, so the rows are sorted before they are matched with 0,
        // 1, 2 and so on.
        std::sort(seen.begin(), seen.end());
        ASSERT_EQ(seen.size(), c.rows);
        for (uint64_t i = 0; i < c.rows; i++) {
            ASSERT_EQ(seen[i], static_cast<int64_t>(i));
        }
    }
}

TEST(PhysicalChunkScan, DeliversTheSelectedColumnsInOrderWithoutCopying) {
    auto tables = storedPredicate("p", {BIG, BIG}, {{1, 10}, {2, 20}});
    // Selecting column 1 before column 0 makes the output show the stored columns swapped.
    auto scan = scanOf(*tables, {1, 0});
    auto global = scan->getGlobalState();
    auto state = scan->getState();
    ThreadContext context(nullptr);
    DataChunk output;
    output.initializeEmpty(scan->getTypes());
    ASSERT_EQ(scan->getData(context, output, *state, *global), OperatorResultType::HAVE_MORE_OUTPUT);
    EXPECT_EQ(columnValues(output, 0), (std::vector<int64_t>{10, 20}));
    EXPECT_EQ(columnValues(output, 1), (std::vector<int64_t>{1, 2}));
    // Equal addresses prove that output column 0 refers to the buffer of stored column 1 instead
    // of a copy.
    EXPECT_EQ(output.columns[0].getData(), tables->chunkCollection.chunks[0]->columns[1].getData());
    EXPECT_EQ(scan->getData(context, output, *state, *global), OperatorResultType::FINISHED);
}

// Rows another pipeline stores while a scan runs: a full chunk lands before the partly filled one (which stays
// last), a small one tops the partly filled one up. The scan still reads exactly the rows there were when it began.
TEST(PhysicalChunkScan, RowsStoredDuringTheScanMoveNothingUnderIt) {
    struct Case {
        std::string name;
        std::vector<uint64_t> appendedSizes;
    };
    const std::vector<Case> cases = {
        {"full chunk", {1024}},
        {"small chunk", {10}},
        {"full then small", {1024, 10}},
        {"several full", {1024, 1024, 1024}},
    };
    for (const Case& c : cases) {
        // Rows 0..1523 in a full chunk and a partly filled one: one unit.
        auto tables = storedPredicate("p", {BIG, BIG}, numberedRows(1524));
        // 1524 rows must be stored as 1024 and 500. The cases depend on this layout, because the
        // partly filled chunk is the one that later appends move or extend.
        ASSERT_EQ(tables->chunkCollection.chunks.size(), 2u);
        auto scan = scanOf(*tables);
        auto global = scan->getGlobalState();
        auto state = scan->getState();
        ThreadContext context(nullptr);
        DataChunk output;
        output.initializeEmpty(scan->getTypes());
        std::vector<int64_t> seen;
        // One call before anything is appended makes sure the scan has begun, so the rows it may
        // see are settled by now.
        ASSERT_EQ(scan->getData(context, output, *state, *global), OperatorResultType::HAVE_MORE_OUTPUT);
        std::vector<int64_t> first = columnValues(output, 0);
        seen.insert(seen.end(), first.begin(), first.end());
        // Appended rows are numbered from 100000, far above the 1523 the scan may deliver, so any
        // that slip in are easy to spot.
        int64_t stored = 100000;
        for (uint64_t size : c.appendedSizes) {
            DataChunk more = testing_support::intChunk({BIG, BIG}, {std::vector<int64_t>(size, stored),
                                                                     std::vector<int64_t>(size, stored)});
            tables->appendInChunkCollection(more);
            stored++;
        }
        while (scan->getData(context, output, *state, *global) == OperatorResultType::HAVE_MORE_OUTPUT) {
            std::vector<int64_t> values = columnValues(output, 0);
            seen.insert(seen.end(), values.begin(), values.end());
        }
        std::vector<int64_t> expected;
        for (int64_t i = 0; i < 1524; i++) {
            expected.push_back(i);
        }
        // Compared without sorting: a single task has to deliver the original rows in their stored
        // order too, even if the partly filled chunk has moved within the collection.
        EXPECT_EQ(seen, expected) << c.name;
    }
}

TEST(PhysicalChunkScan, TextAndRole) {
    auto tables = storedPredicate("edge", {INT, INT}, {});
    auto scan = scanOf(*tables);
    EXPECT_EQ(scan->toString(), "PHYSICAL_CHUNK_SCAN (edge; 0, 1, ; 0, 1, ; LogicalType(INTEGER, PType(INTEGER)), "
                                "LogicalType(INTEGER, PType(INTEGER)), )");
    EXPECT_TRUE(scan->isSource());
    // A predicate without rows still asks for one thread, so the pipeline has a task that can
    // finish.
    EXPECT_EQ(scan->getMaxThreads(), 1u);
}

} // namespace
} // namespace zelkor
