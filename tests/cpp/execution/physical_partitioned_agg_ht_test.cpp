/*
 * Drives the partitioned aggregate operator in its roles of sink, source and in-pipeline reader
 * over one shared table. Aggregate owns that table and fills it either directly through fill() or
 * as the sink of a pipeline; sourceOf() and readerOf() then build operators that refer to the same
 * table. A table has to be filled and finalized before it is read, and the Aggregate has to
 * outlive the operators and pipelines made from it. Expected sums follow from groupedRows(), whose
 * rows all carry the value 1, so a group's sum is its row count.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "execution/chunk_builders.hpp"
#include "execution/physical_chunk_output.hpp"
#include "execution/physical_partitioned_agg_ht.hpp"
#include "execution/pipeline_runner.hpp"
#include "execution/stored_predicates.hpp"
#include "function/function.hpp"

namespace zelkor {
namespace {

using testing_support::ChunkListSource;
using testing_support::columnValues;
using testing_support::intChunk;
using testing_support::makePipeline;
using testing_support::OperatorCall;
using testing_support::rowsOf;
using testing_support::runPass;
using testing_support::storedPredicate;
using testing_support::testContext;
using Rows = std::vector<std::vector<int64_t>>;

const LogicalType BIG(LogicalTypeId::BIGINT);

// The static shared_ptr keeps the function alive for the whole run, so the raw pointer stays valid
// in the tables and operators that receive it.
AggregateFunction* sumOfBigint() {
    static std::shared_ptr<Function> sum = testContext().getFunctionRegister().getFunction("#sum", {BIG});
    // The "#sum" generator makes aggregate functions.
    auto* aggregate = static_cast<AggregateFunction*>(sum.get());
    // The static_cast checks nothing at run time, so this only notices a lookup that returned
    // null, not a function of another kind.
    EXPECT_NE(aggregate, nullptr);
    return aggregate;
}

// An aggregate predicate summing column 1 of (key, value) rows, grouped by the key unless `global`.
struct Aggregate {
    explicit Aggregate(bool global) : global(global) {
        // The stored row is (group, sum), or just (sum) for a global aggregate, which has no key
        // column to store.
        tables = storedPredicate("#AGG_test", global ? std::vector<LogicalType>{BIG} : std::vector<LogicalType>{BIG, BIG},
                                 {});
        // Group column 0 and aggregated column 1 count positions in the input rows, and sink() has
        // to name the same ones. An empty group list makes the aggregate global.
        tables->createPartitionedAggHashTable(global ? std::vector<uint64_t>{} : std::vector<uint64_t>{0},
                                              std::vector<uint64_t>{1}, {sumOfBigint()}, 4096);
    }
    // Each call returns a new operator over the same table, held by raw pointer. The input types
    // stay (key, value) even for a global aggregate; only the list of group columns becomes empty,
    // so the key is carried but not grouped on.
    std::unique_ptr<PhysicalAtom> sink() const {
        return std::make_unique<PhysicalPartitionedAggHT>(
            testContext(), std::vector<LogicalType>{BIG, BIG}, std::vector<uint64_t>{0, 1}, std::vector<uint64_t>{},
            tables.get(), global ? std::vector<uint64_t>{} : std::vector<uint64_t>{0}, std::vector<uint64_t>{1},
            std::vector<AggregateFunction*>{sumOfBigint()});
    }
    // Runs one task over the rows and finalizes, as a one-task pipeline would.
    void fill(const Rows& rows) const {
        auto stage = sink();
        // From here on this name hides the member flag and means the state that all tasks of the
        // sink share.
        auto global = stage->getGlobalState();
        auto state = stage->getState();
        ThreadContext context(nullptr);
        // Rows go in as chunks of at most 1024: 2500 rows become chunks of 1024, 1024 and 452.
        // With no rows the loop is skipped, but combine and finalize still run.
        for (uint64_t first = 0; first < rows.size(); first += 1024) {
            std::vector<int64_t> keys;
            std::vector<int64_t> values;
            for (uint64_t r = first; r < std::min<uint64_t>(rows.size(), first + 1024); r++) {
                keys.push_back(rows[r][0]);
                values.push_back(rows[r][1]);
            }
            DataChunk chunk = intChunk({BIG, BIG}, {keys, values});
            // For a sink, HAVE_MORE_OUTPUT is the normal answer to a chunk that holds rows;
            // nothing has to be fetched from it.
            EXPECT_EQ(stage->sink(context, chunk, *state, *global), OperatorResultType::HAVE_MORE_OUTPUT);
        }
        // The task's local state has to reach the shared state before finalize, which works on the
        // shared state alone.
        stage->combine(context, *state, *global);
        stage->finalize(context, *global);
    }
    // The reference is valid only as long as this Aggregate, which owns the tables behind it.
    PartitionedAggHT& table() const { return *tables->aggregateTable; }

    bool global;
    std::unique_ptr<PredicateTables> tables;
};

// rows (i % groups, 1) for i below n: group g sums to the number of its rows.
Rows groupedRows(uint64_t groups, uint64_t n) {
    Rows rows;
    // When n is not a multiple of groups, the low groups get one row more: groups 3 and n 7 give
    // keys 0, 1, 2, 0, 1, 2, 0, so group 0 sums to 3 and the others to 2.
    for (uint64_t i = 0; i < n; i++) {
        rows.push_back({static_cast<int64_t>(i % groups), 1});
    }
    return rows;
}

// Source: output (group, sum).
std::unique_ptr<PhysicalPartitionedAggHT> sourceOf(PartitionedAggHT& table) {
    return std::make_unique<PhysicalPartitionedAggHT>(testContext(), std::vector<LogicalType>{BIG, BIG},
                                                      std::vector<uint64_t>{1}, std::vector<uint64_t>{0},
                                                      std::vector<uint64_t>{0}, &table);
}

// In-pipeline over input (a, b): output (a, b, sum of a's group), or every group paired in scan mode
// (output (a, group, sum)).
std::unique_ptr<PhysicalPartitionedAggHT> readerOf(PartitionedAggHT& table, bool scanMode, bool global = false) {
    // The column that holds the group: a probe reads its key from input column 0, while scan mode
    // writes the group to output column 1, where b would otherwise stand. A global aggregate has
    // no such column.
    std::vector<uint64_t> groups = global ? std::vector<uint64_t>{} : std::vector<uint64_t>{scanMode ? 1u : 0u};
    return std::make_unique<PhysicalPartitionedAggHT>(testContext(), std::vector<LogicalType>{BIG, BIG, BIG},
                                                      std::vector<uint64_t>{2}, std::vector<uint64_t>{}, groups,
                                                      std::vector<uint64_t>{0}, &table, scanMode);
}

TEST(PhysicalPartitionedAgg, GlobalAggregateOverEightTasksIsOneGroup) {
    Aggregate aggregate(true);
    // Eight units of one chunk each, every one with the values 1 to 1000. A unit sums to 500500,
    // so the total is 8 * 500500 = 4004000, and a lost or doubled task would change it.
    std::vector<std::vector<std::shared_ptr<DataChunk>>> units(8);
    int64_t total = 0;
    for (auto& unit : units) {
        std::vector<int64_t> values;
        for (int64_t v = 1; v <= 1000; v++) {
            values.push_back(v);
            total += v;
        }
        // The values also fill the key column. If the global aggregate grouped by it, the table
        // would hold 1000 groups instead of one.
        unit.push_back(std::make_shared<DataChunk>(intChunk({BIG, BIG}, {values, values})));
    }
    runPass({makePipeline(std::make_unique<ChunkListSource>(std::vector<LogicalType>{BIG, BIG}, units),
                          aggregate.sink())},
            8);
    EXPECT_EQ(aggregate.table().getSize(), 1u);
    auto reader = readerOf(aggregate.table(), false, true);
    OperatorCall call(*reader);
    DataChunk input = intChunk({BIG, BIG}, {{5, 6}, {0, 0}});
    EXPECT_EQ(call(input), OperatorResultType::NEED_MORE_INPUT);
    // Without a key, both input rows match the single group, whatever their values, and each gets
    // the full total.
    EXPECT_EQ(rowsOf(call.output), (Rows{{5, 0, total}, {6, 0, total}}));
}

TEST(PhysicalPartitionedAgg, SmallResultsAreMergedLargeOnesStayPartitioned) {
    // The two sizes sit on either side of the limit: 4095 groups are merged when the sink
    // finalizes, 4096 are left in their partitions, and isFinalized() tells the two apart.
    for (uint64_t groups : {4095u, 4096u}) {
        Aggregate aggregate(false);
        aggregate.fill(groupedRows(groups, groups * 2));
        EXPECT_EQ(aggregate.table().getSize(), groups);
        EXPECT_EQ(aggregate.table().isFinalized(), groups == 4095) << groups;
    }
}

// Each source task reads its claimed range; tasks run side by side, one call each in turn.
Rows scanAll(const PhysicalPartitionedAggHT& source, std::vector<uint64_t>* perTask = nullptr) {
    auto global = source.getGlobalState();
    uint64_t tasks = source.getMaxThreads();
    std::vector<std::unique_ptr<PhysicalAtomState>> states;
    // One output chunk per task, set up once and refilled by later calls, so its rows have to be
    // taken out before that task is called again.
    std::vector<DataChunk> outputs(tasks);
    std::vector<bool> done(tasks, false);
    std::vector<uint64_t> counts(tasks, 0);
    for (uint64_t t = 0; t < tasks; t++) {
        states.push_back(source.getState());
        outputs[t].initializeEmpty(source.getTypes());
    }
    ThreadContext context(nullptr);
    Rows rows;
    uint64_t running = tasks;
    while (running > 0) {
        // Taking turns on one thread interleaves the tasks in a fixed order, so a claim that
        // disturbed another task's position would show up in the counts.
        for (uint64_t t = 0; t < tasks; t++) {
            if (done[t]) {
                continue;
            }
            // FINISHED brings no rows, so the output is not read. A task whose range is empty ends
            // here on its first call and keeps the count 0.
            if (source.getData(context, outputs[t], *states[t], *global) == OperatorResultType::FINISHED) {
                done[t] = true;
                running--;
                continue;
            }
            counts[t] += outputs[t].count;
            Rows batch = rowsOf(outputs[t]);
            rows.insert(rows.end(), batch.begin(), batch.end());
        }
    }
    if (perTask) {
        *perTask = counts;
    }
    return rows;
}

TEST(PhysicalPartitionedAgg, SourceTasksClaimRangesOf4096Groups) {
    struct Case {
        uint64_t groups;
        std::vector<uint64_t> perTask;
    };
    // The expected number of tasks is groups / 4096 + 1 in whole numbers: 4097 gives 2, 100 gives
    // 1, and 4096 also gives 2, the second of which finds nothing to read.
    for (const Case& c : std::vector<Case>{{4097, {4096, 1}}, {4096, {4096, 0}}, {100, {100}}}) {
        Aggregate aggregate(false);
        aggregate.fill(groupedRows(c.groups, c.groups * 3));
        auto source = sourceOf(aggregate.table());
        EXPECT_TRUE(source->isSource());
        std::vector<uint64_t> perTask;
        Rows rows = scanAll(*source, &perTask);
        EXPECT_EQ(perTask, c.perTask) << c.groups;
        // The scan order of groups is not part of the contract. After sorting, row g has to be
        // group g, which shows both missing and repeated groups.
        std::sort(rows.begin(), rows.end());
        ASSERT_EQ(rows.size(), c.groups);
        for (uint64_t g = 0; g < c.groups; g++) {
            // There are three rows of value 1 per group, so each sum is 3.
            ASSERT_EQ(rows[g], (std::vector<int64_t>{static_cast<int64_t>(g), 3}));
        }
    }
}

TEST(PhysicalPartitionedAgg, ProbeKeepsRowsWithAGroupOnly) {
    Aggregate aggregate(false);
    aggregate.fill({{1, 10}, {1, 5}, {2, 7}});
    auto probe = readerOf(aggregate.table(), false);
    OperatorCall call(*probe);
    DataChunk some = intChunk({BIG, BIG}, {{2, 9, 1, 3}, {0, 1, 2, 3}});
    EXPECT_EQ(call(some), OperatorResultType::NEED_MORE_INPUT);
    // Keys 9 and 3 have no group and drop out. The remaining rows keep their input order, and b (0
    // and 2) shows which input rows they were; the sum for key 1 is 10 + 5 = 15.
    EXPECT_EQ(rowsOf(call.output), (Rows{{2, 0, 7}, {1, 2, 15}}));
    DataChunk none = intChunk({BIG, BIG}, {{8, 9}, {0, 0}});
    // The same call object is used again, so a count of 0 also proves that the two rows of the
    // previous output are gone.
    EXPECT_EQ(call(none), OperatorResultType::NEED_MORE_INPUT);
    EXPECT_EQ(call.output.count, 0u);
    DataChunk empty = intChunk({BIG, BIG}, {{}, {}});
    EXPECT_EQ(call(empty), OperatorResultType::NEED_MORE_INPUT);
    EXPECT_EQ(call.output.count, 0u);
}

TEST(PhysicalPartitionedAgg, ScanModePairsEveryRowWithEveryGroup) {
    Aggregate aggregate(false);
    aggregate.fill({{1, 10}, {2, 20}, {3, 30}});
    auto reader = readerOf(aggregate.table(), true);
    OperatorCall call(*reader);
    // The second round shows that the scan starts again at the first group once NEED_MORE_INPUT
    // has ended the previous input.
    for (int round = 0; round < 2; round++) {
        DataChunk input = intChunk({BIG, BIG}, {{7, 8}, {0, 0}});
        std::vector<std::vector<int64_t>> pairs;
        for (int g = 0; g < 3; g++) {
            // One call pairs the whole input with a single group, so three groups take three calls
            // of two rows. The end is reported by a fourth call with no rows.
            ASSERT_EQ(call(input), OperatorResultType::HAVE_MORE_OUTPUT);
            ASSERT_EQ(call.output.count, 2u);
            Rows rows = rowsOf(call.output);
            EXPECT_EQ(rows[0][0], 7);
            // Both rows of a batch carry the same group, so the pair is recorded once per call.
            EXPECT_EQ(rows[0][1], rows[1][1]);
            pairs.push_back({rows[0][1], rows[0][2]});
        }
        EXPECT_EQ(call(input), OperatorResultType::NEED_MORE_INPUT);
        EXPECT_EQ(call.output.count, 0u);
        std::sort(pairs.begin(), pairs.end());
        EXPECT_EQ(pairs, (std::vector<std::vector<int64_t>>{{1, 10}, {2, 20}, {3, 30}})) << "round " << round;
    }
}

TEST(PhysicalPartitionedAgg, SourceAndProbeOfOneTableInOnePriorityGroup) {
    // 5,000 groups stay partitioned at the end of the aggregate rule; the probe's planning merges them before
    // any task of the pass reads the table, so the source sees every group exactly once.
    for (int run = 0; run < 5; run++) {
        Aggregate aggregate(false);
        aggregate.fill(groupedRows(5000, 10000));
        // Precondition of the test: 5000 groups are above the merge limit, so the table is still
        // partitioned when the rules are planned.
        ASSERT_FALSE(aggregate.table().isFinalized());
        auto sourceHead = storedPredicate("groups", {BIG, BIG}, {});
        auto probeHead = storedPredicate("probed", {BIG, BIG, BIG}, {});
        std::vector<uint64_t> headColumns{0, 1};
        auto sourceRule = makePipeline(sourceOf(aggregate.table()),
                                       std::make_unique<PhysicalChunkOutput>(testContext(),
                                                                             std::vector<LogicalType>{BIG, BIG},
                                                                             headColumns, sourceHead.get()));
        std::vector<std::vector<std::shared_ptr<DataChunk>>> units(4);
        for (uint64_t u = 0; u < units.size(); u++) {
            std::vector<int64_t> keys;
            for (int64_t k = 0; k < 1000; k++) {
                // The units cover keys 0-999, 1250-2249, 2500-3499 and 3750-4749. All lie below
                // 5000, so each of the 4000 rows has a group and none may be lost.
                keys.push_back(static_cast<int64_t>(u) * 1250 + k);
            }
            units[u].push_back(std::make_shared<DataChunk>(intChunk({BIG, BIG}, {keys, keys})));
        }
        std::vector<std::unique_ptr<PhysicalAtom>> operators;
        operators.push_back(readerOf(aggregate.table(), false));
        std::vector<uint64_t> probeColumns{0, 1, 2};
        auto probeRule = makePipeline(
            std::make_unique<ChunkListSource>(std::vector<LogicalType>{BIG, BIG}, units),
            std::make_unique<PhysicalChunkOutput>(testContext(), std::vector<LogicalType>{BIG, BIG, BIG},
                                                  probeColumns, probeHead.get()),
            std::move(operators));
        // Both rules run in one pass, so the scan and the probe may read the table at the same
        // time.
        runPass({sourceRule, probeRule}, 8);
        std::map<int64_t, int64_t> seen;
        for (const auto& chunk : sourceHead->chunkCollection.chunks) {
            for (const auto& row : rowsOf(*chunk)) {
                // Counts how often a group was emitted: a group read twice shows as 2, a missed
                // one as a map smaller than 5000.
                seen[row[0]] += 1;
                ASSERT_EQ(row[1], 2);
            }
        }
        ASSERT_EQ(seen.size(), 5000u) << "run " << run;
        for (const auto& [group, times] : seen) {
            ASSERT_EQ(times, 1) << group;
        }
        EXPECT_EQ(probeHead->chunkCollection.count, 4000u);
    }
}

TEST(PhysicalPartitionedAgg, TextAndRoles) {
    Aggregate aggregate(false);
    auto sink = aggregate.sink();
    EXPECT_TRUE(sink->isSink());
    EXPECT_FALSE(sink->isSource());
    // The text follows the sink's setup: table name, group column 0, aggregated column 1,
    // function, the two input columns, then their types.
    EXPECT_EQ(sink->toString(), "PHYSICAL_PARTITIONED_AGGREGATE( #AGG_test, 0, ; 1, ; #sum, ; 0, 1, ; "
                                "LogicalType(BIGINT, PType(BIGINT)), LogicalType(BIGINT, PType(BIGINT)),  )");
    aggregate.fill({{1, 1}});
    auto reader = readerOf(aggregate.table(), false);
    // A reader inside a pipeline is neither end of it, even though it uses the same class as the
    // sink and the source.
    EXPECT_FALSE(reader->isSink());
    EXPECT_FALSE(reader->isSource());
}

} // namespace
} // namespace zelkor

namespace zelkor {
namespace {
TEST(PhysicalPartitionedAgg, ConcurrentProbesFindEveryGroup) {
    Aggregate aggregate(false);
    aggregate.fill(groupedRows(5000, 10000));
    // The table is filled once and shared by all rounds: one thread gives the plain result, then
    // three rounds with eight threads have to match it.
    for (uint64_t threads : {1u, 8u, 8u, 8u}) {
        auto probeHead = storedPredicate("probed", {BIG, BIG, BIG}, {});
        std::vector<std::vector<std::shared_ptr<DataChunk>>> units(16);
        for (uint64_t u = 0; u < units.size(); u++) {
            std::vector<int64_t> keys;
            for (int64_t k = 0; k < 1000; k++) {
                // The start positions repeat after four units, since 4 * 1250 = 5000, so several
                // units look up the same groups at once. Every key stays below 5000, so all 16 *
                // 1000 rows must match.
                keys.push_back((static_cast<int64_t>(u) * 1250 + k) % 5000);
            }
            units[u].push_back(std::make_shared<DataChunk>(intChunk({BIG, BIG}, {keys, keys})));
        }
        std::vector<std::unique_ptr<PhysicalAtom>> operators;
        operators.push_back(readerOf(aggregate.table(), false));
        std::vector<uint64_t> probeColumns{0, 1, 2};
        auto probeRule = makePipeline(
            std::make_unique<ChunkListSource>(std::vector<LogicalType>{BIG, BIG}, units),
            std::make_unique<PhysicalChunkOutput>(testContext(), std::vector<LogicalType>{BIG, BIG, BIG},
                                                  probeColumns, probeHead.get()),
            std::move(operators));
        runPass({probeRule}, threads);
        EXPECT_EQ(probeHead->chunkCollection.count, 16000u) << threads;
    }
}

TEST(PhysicalPartitionedAgg, ProbeFindsEveryGroupOfMergedTablesOfAnySize) {
    // The sizes lie on both sides of the 4096 limit, so the probe is checked on tables merged by
    // the sink as well as on those still partitioned after it.
    for (uint64_t groups : {1000u, 3000u, 4095u, 4096u, 5000u, 9000u}) {
        Aggregate aggregate(false);
        aggregate.fill(groupedRows(groups, groups * 2));
        auto probe = readerOf(aggregate.table(), false);
        OperatorCall call(*probe);
        uint64_t found = 0;
        for (uint64_t first = 0; first < groups; first += 1000) {
            std::vector<int64_t> keys;
            for (uint64_t k = first; k < std::min<uint64_t>(groups, first + 1000); k++) {
                keys.push_back(static_cast<int64_t>(k));
            }
            DataChunk input = intChunk({BIG, BIG}, {keys, keys});
            call(input);
            // A key matches at most one group, so one call per input is enough and its count is
            // the number of keys found.
            found += call.output.count;
        }
        EXPECT_EQ(found, groups) << groups;
    }
}
} // namespace
} // namespace zelkor
