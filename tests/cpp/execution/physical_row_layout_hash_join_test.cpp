/*
 * Checks the hash join operator that builds a table over a predicate's stored rows and then probes
 * it, as an inner join or, for a negated atom, as an anti join. Build and probe operators meet
 * through the PredicateTables they share: both name key and payload columns, and equal lists lead
 * to the same hash table. The rows therefore have to be sunk and finalized under the same lists
 * before a probe can find them. Results are compared with rows worked out by hand or by a nested
 * loop.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "execution/chunk_builders.hpp"
#include "execution/physical_row_layout_hash_join.hpp"
#include "execution/stored_predicates.hpp"
#include "hashtable/row_layout_join_hash_table.hpp"

namespace zelkor {
namespace {

using testing_support::intChunk;
using testing_support::drainOperator;
using testing_support::OperatorCall;
using testing_support::rowsOf;
using testing_support::storedPredicate;
using testing_support::testContext;
using Rows = std::vector<std::vector<int64_t>>;

const LogicalType BIG(LogicalTypeId::BIGINT);
const LogicalType INT(LogicalTypeId::INTEGER);

// Builds the join table of (keys, payloads) over every stored row, as a build pipeline's sink would.
std::unique_ptr<PhysicalRowLayoutHashJoin> buildTable(PredicateTables& tables, std::vector<uint64_t> keys,
                                                      std::vector<uint64_t> payloads) {
    std::vector<LogicalType> types = tables.getTypes();
    std::vector<uint64_t> all;
    for (uint64_t i = 0; i < types.size(); i++) {
        all.push_back(i);
    }
    // All columns are taken in stored order, so the input positions equal the table's own column
    // numbers.
    std::vector<uint64_t> projected = all;
    std::vector<uint64_t> selected = all;
    auto build = std::make_unique<PhysicalRowLayoutHashJoin>(testContext(), types, projected, selected, &tables, keys,
                                                             payloads, PhysicalHashType::BUILD);
    EXPECT_TRUE(build->isSink());
    auto global = build->getGlobalState();
    auto state = build->getState();
    ThreadContext context(nullptr);
    // A single state serves all chunks here. A predicate without chunks skips the loop and goes
    // straight to finalize.
    for (auto& chunk : tables.chunkCollection.chunks) {
        EXPECT_EQ(build->sink(context, *chunk, *state, *global), OperatorResultType::HAVE_MORE_OUTPUT);
    }
    // Has to follow the last sink call, as it turns the collected rows into a table that can be
    // probed. That table outlives the operator: most callers drop the returned pointer and probe
    // afterwards.
    build->finalize(context, *global);
    return build;
}

// Input (a, b) probing stored (x, y) on a == x; output (a, b, y), or (a, b) for a negated atom.
std::unique_ptr<PhysicalRowLayoutHashJoin> probeOnFirstColumn(PredicateTables& tables, bool negated) {
    // Stored column 1 (y) is written to output column 2. An anti join only passes input rows on,
    // so it has nothing to project or select.
    std::vector<uint64_t> projected = negated ? std::vector<uint64_t>{} : std::vector<uint64_t>{2};
    std::vector<uint64_t> selected = negated ? std::vector<uint64_t>{} : std::vector<uint64_t>{1};
    std::vector<LogicalType> types = negated ? std::vector<LogicalType>{BIG, BIG} : std::vector<LogicalType>{BIG, BIG, BIG};
    // The key list {0} and the payload list have to equal those given to buildTable(): {1} for the
    // inner join, {} for the negated one. Otherwise the probe would look at another table.
    return std::make_unique<PhysicalRowLayoutHashJoin>(testContext(), types, projected, selected, &tables,
                                                       std::vector<uint64_t>{0},
                                                       negated ? std::vector<uint64_t>{} : std::vector<uint64_t>{1},
                                                       std::vector<uint64_t>{0}, negated);
}

TEST(PhysicalRowLayoutHashJoin, ManyMatchesComeInBatchesOfAtMost1024) {
    Rows stored;
    for (int64_t i = 0; i < 3000; i++) {
        // All 3000 rows share key 1, so a single input row has far more matches than one output
        // chunk can take.
        stored.push_back({1, i});
    }
    auto tables = storedPredicate("p", {BIG, BIG}, stored);
    buildTable(*tables, {0}, {1});
    auto probe = probeOnFirstColumn(*tables, false);
    OperatorCall call(*probe);
    DataChunk input = intChunk({BIG, BIG}, {{1}, {2}});
    std::vector<uint64_t> sizes;
    Rows rows = drainOperator(call, input, &sizes);
    // 3000 matches need three batches, 1024 + 1024 + 952, and the operator has to remember its
    // place among the matches between calls.
    EXPECT_EQ(sizes, (std::vector<uint64_t>{1024, 1024, 952}));
    std::vector<int64_t> payload;
    for (const auto& row : rows) {
        EXPECT_EQ(row[0], 1);
        EXPECT_EQ(row[1], 2);
        payload.push_back(row[2]);
    }
    // The order of matches for one key is left open, so the payloads are sorted. They then have to
    // be exactly 0 to 2999, with none lost or repeated.
    std::sort(payload.begin(), payload.end());
    for (int64_t i = 0; i < 3000; i++) {
        ASSERT_EQ(payload[i], i);
    }
    // The next input is probed from its first row again.
    EXPECT_EQ(drainOperator(call, input).size(), 3000u);
}

TEST(PhysicalRowLayoutHashJoin, InnerAndAntiJoinMatchANestedLoopReference) {
    // The fixed seed makes the generated data repeatable from run to run.
    std::mt19937 random(11);
    // 2000 rows over 601 possible keys give about 3.3 rows per key, so many keys are stored
    // several times and a few not at all.
    std::uniform_int_distribution<int64_t> key(0, 600);
    Rows stored;
    for (int64_t i = 0; i < 2000; i++) {
        stored.push_back({key(random), i});
    }
    std::vector<int64_t> a(1024);
    std::vector<int64_t> b(1024);
    for (uint64_t i = 0; i < a.size(); i++) {
        a[i] = key(random);
        b[i] = static_cast<int64_t>(i);
    }
    Rows inner;
    Rows anti;
    for (uint64_t i = 0; i < a.size(); i++) {
        bool any = false;
        for (const auto& row : stored) {
            if (row[0] == a[i]) {
                inner.push_back({a[i], b[i], row[1]});
                any = true;
            }
        }
        if (!any) {
            anti.push_back({a[i], b[i]});
        }
    }
    // Only the inner rows are sorted. The anti rows stay in input order, because the anti join is
    // expected to keep it.
    std::sort(inner.begin(), inner.end());
    // Without at least one absent key, the anti join check would compare two empty results and
    // prove nothing.
    ASSERT_FALSE(anti.empty());
    for (bool distinct : {false, true}) {
        auto tables = storedPredicate("p", {BIG, BIG}, stored, distinct, 700);
        if (distinct) {
            // The build pipeline reads what the distinct table holds; here, its rows as plain chunks.
            tables->chunkCollection.chunks.clear();
            // The column i is different in every stored row, so the distinct table drops none of
            // them and stored.size() is still its row count. The chunks start at rows 0 and 1024.
            for (uint64_t first = 0; first < stored.size(); first += 1024) {
                DataChunk chunk = tables->getChunkFromDistinct(first, 1024);
                tables->chunkCollection.chunks.push_back(std::make_unique<DataChunk>(std::move(chunk)));
            }
        }
        buildTable(*tables, {0}, {1});
        DataChunk input = intChunk({BIG, BIG}, {a, b});
        auto probe = probeOnFirstColumn(*tables, false);
        OperatorCall call(*probe);
        Rows rows = drainOperator(call, input);
        std::sort(rows.begin(), rows.end());
        EXPECT_EQ(rows, inner) << "distinct " << distinct;

        // A negated atom names no payload: its own table over the same key.
        buildTable(*tables, {0}, {});
        auto negated = probeOnFirstColumn(*tables, true);
        OperatorCall antiCall(*negated);
        // An input row passes at most once, so one call on 1024 rows gives the complete result and
        // nothing has to be drained.
        EXPECT_EQ(antiCall(input), OperatorResultType::NEED_MORE_INPUT);
        EXPECT_EQ(rowsOf(antiCall.output), anti) << "distinct " << distinct;
    }
}

TEST(PhysicalRowLayoutHashJoin, EmptyInputsAndNoMatches) {
    auto tables = storedPredicate("p", {BIG, BIG}, {{1, 10}, {1, 11}, {2, 20}});
    // Two tables over the same key: the inner probe below uses the one with payload column 1, the
    // negated probe the one without payload.
    buildTable(*tables, {0}, {1});
    buildTable(*tables, {0}, {});
    for (bool negated : {false, true}) {
        auto probe = probeOnFirstColumn(*tables, negated);
        OperatorCall call(*probe);
        DataChunk none = intChunk({BIG, BIG}, {{}, {}});
        // An input without rows asks for the next one and leaves an empty output, for an anti join
        // too, which has no row to pass on.
        EXPECT_EQ(call(none), OperatorResultType::NEED_MORE_INPUT);
        EXPECT_EQ(call.output.count, 0u);
    }
    auto probe = probeOnFirstColumn(*tables, false);
    OperatorCall call(*probe);
    DataChunk missing = intChunk({BIG, BIG}, {{5, 6}, {0, 0}});
    EXPECT_EQ(call(missing), OperatorResultType::NEED_MORE_INPUT);
    EXPECT_EQ(call.output.count, 0u);

    // Anti join: a key stored twice is dropped, absent keys pass once each.
    auto negated = probeOnFirstColumn(*tables, true);
    OperatorCall antiCall(*negated);
    DataChunk mixed = intChunk({BIG, BIG}, {{1, 5, 2, 6}, {0, 1, 2, 3}});
    EXPECT_EQ(antiCall(mixed), OperatorResultType::NEED_MORE_INPUT);
    // Keys 1 and 2 are stored and drop out. Keys 5 and 6 pass with their own b values 1 and 3, in
    // input order.
    EXPECT_EQ(rowsOf(antiCall.output), (Rows{{5, 1}, {6, 3}}));
}

TEST(PhysicalRowLayoutHashJoin, BuildOfEmptyChunksLeavesTheTableReadyAndEmpty) {
    auto tables = storedPredicate("p", {BIG, BIG}, {});
    std::vector<uint64_t> projected{0, 1};
    std::vector<uint64_t> selected{0, 1};
    PhysicalRowLayoutHashJoin build(testContext(), {BIG, BIG}, projected, selected, tables.get(), {0}, {1},
                                    PhysicalHashType::BUILD);
    auto global = build.getGlobalState();
    auto state = build.getState();
    ThreadContext context(nullptr);
    DataChunk none = intChunk({BIG, BIG}, {{}, {}});
    // An empty chunk is answered with NEED_MORE_INPUT, whereas a chunk with rows gets
    // HAVE_MORE_OUTPUT, as buildTable() expects.
    EXPECT_EQ(build.sink(context, none, *state, *global), OperatorResultType::NEED_MORE_INPUT);
    build.finalize(context, *global);
    // Being ready does not depend on having rows: after finalize, an empty table has to count as
    // built, so that a probe can rely on it.
    EXPECT_TRUE(build.getTable()->isReady());
    EXPECT_EQ(build.getTable()->getSize(), 0u);
}

TEST(PhysicalRowLayoutHashJoin, BuildConvertsRowsToThePredicateTypes) {
    // The rows arrive as INTEGER; the predicate stores BIGINT, and BIGINT keys must find them.
    auto tables = storedPredicate("p", {BIG, BIG}, {{3, 30}});
    std::vector<uint64_t> projected{0, 1};
    std::vector<uint64_t> selected{0, 1};
    PhysicalRowLayoutHashJoin build(testContext(), {INT, INT}, projected, selected, tables.get(), {0}, {1},
                                    PhysicalHashType::BUILD);
    auto global = build.getGlobalState();
    auto state = build.getState();
    ThreadContext context(nullptr);
    // Key and payload are both narrower than the stored types, so both have to be widened before
    // the key is hashed and the row is laid out.
    DataChunk narrow = intChunk({INT, INT}, {{4}, {40}});
    build.sink(context, narrow, *state, *global);
    build.finalize(context, *global);
    auto probe = probeOnFirstColumn(*tables, false);
    OperatorCall call(*probe);
    DataChunk input = intChunk({BIG, BIG}, {{4}, {0}});
    // The BIGINT key 4 finds the row that arrived as INTEGER, and its payload comes back as 40.
    EXPECT_EQ(drainOperator(call, input), (Rows{{4, 0, 40}}));
}

TEST(PhysicalRowLayoutHashJoin, ProbesNamingTheSameColumnsShareOneTable) {
    auto tables = storedPredicate("p", {BIG, BIG}, {{1, 2}});
    auto first = probeOnFirstColumn(*tables, false);
    auto second = probeOnFirstColumn(*tables, false);
    // The pointers are compared, not the contents: two operators with equal key and payload lists
    // must get one table, so a single build serves both.
    EXPECT_EQ(first->getTable(), second->getTable());
    auto firstState = first->getState();
    // The state carries the table pointer as well, and it has to be the shared one, as probing
    // works through the state.
    EXPECT_EQ(static_cast<RowLayoutHashJoinState&>(*firstState).table, second->getTable());
    EXPECT_FALSE(first->isSink());
    EXPECT_FALSE(first->isSource());
}

TEST(PhysicalRowLayoutHashJoin, TextListsEverySection) {
    auto tables = storedPredicate("edge", {INT, INT}, {});
    std::vector<uint64_t> projected{0, 1};
    std::vector<uint64_t> selected{0, 1};
    // Key column 1 and payload column 0 are given in reverse order, so the text shows which
    // section is which: "1, ;" is the key, "0, ;" the payload.
    PhysicalRowLayoutHashJoin build(testContext(), {INT, INT}, projected, selected, tables.get(), {1}, {0},
                                    PhysicalHashType::BUILD);
    EXPECT_EQ(build.toString(), "PHYSICAL_RL_HASH_JOIN( edge, 1, ; 0, ; ; 0, 1, ; 0, 1, ; "
                                "LogicalType(INTEGER, PType(INTEGER)), LogicalType(INTEGER, PType(INTEGER)), ;  )");
    EXPECT_EQ(build.getName(), "PHYSICAL_RL_HASH_JOIN");
}

} // namespace
} // namespace zelkor
