/*
 * Checks the hash join in its three roles: a sink that gathers stored rows, a source that builds
 * the buckets over them, and a probe that matches input chunks. The roles meet through the
 * PredicateTables they all get and name the same key and payload columns, so the pipelines of
 * buildPipelines must have run before a probe is called. A probe call hands out part of the
 * matches, and drainOperator collects them over repeated calls on one input. The larger tests
 * compare sorted rows with a plain double loop, so the order of the matches does not count there.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/value.hpp"
#include "execution/chunk_builders.hpp"
#include "execution/physical_chunk_output.hpp"
#include "execution/physical_chunk_scan.hpp"
#include "execution/physical_hash_join.hpp"
#include "execution/pipeline_runner.hpp"
#include "execution/stored_predicates.hpp"

namespace zelkor {
namespace {

using testing_support::ChunkListSource;
using testing_support::intChunk;
using testing_support::makePipeline;
using testing_support::drainOperator;
using testing_support::OperatorCall;
using testing_support::rowsOf;
using testing_support::runPass;
using testing_support::storedPredicate;
using testing_support::testContext;
using Rows = std::vector<std::vector<int64_t>>;

const LogicalType BIG(LogicalTypeId::BIGINT);

// The build pipeline (priority 0) and the bucket-building scan pipeline (priority 1) over every stored row of a
// (x, y) predicate, for a table keyed on x carrying y.
std::vector<std::shared_ptr<PhysicalRule>> buildPipelines(PredicateTables& tables,
                                                          const std::vector<LogicalType>& types = {BIG, BIG}) {
    std::vector<uint64_t> all{0, 1};
    std::vector<uint64_t> allSelected{0, 1};
    std::vector<uint64_t> scanProjected{0, 1};
    std::vector<uint64_t> scanSelected{0, 1};
    auto scan = std::make_unique<PhysicalChunkScan>(types, scanProjected, scanSelected, &tables);
    // The lists {0} and {1} name the key and the payload among the scanned columns. The bucket
    // scan below and the probe have to name the same pair.
    auto build = std::make_unique<PhysicalHashJoin>(types, all, allSelected, &tables,
                                                    std::vector<uint64_t>{0}, std::vector<uint64_t>{1},
                                                    PhysicalHashType::BUILD);
    EXPECT_TRUE(build->isSink());
    EXPECT_FALSE(build->isSource());
    std::vector<uint64_t> p2{0, 1};
    std::vector<uint64_t> s2{0, 1};
    auto bucketScan = std::make_unique<PhysicalHashJoin>(types, p2, s2, &tables,
                                                         std::vector<uint64_t>{0}, std::vector<uint64_t>{1},
                                                         PhysicalHashType::SCAN);
    EXPECT_TRUE(bucketScan->isSource());
    EXPECT_FALSE(bucketScan->isSink());
    auto idle = std::make_unique<PhysicalAtom>(types);
    // The build comes first by priority, since buckets can be laid out only over rows that are
    // already gathered.
    return {makePipeline(std::move(scan), std::move(build), {}, 0),
            makePipeline(std::move(bucketScan), std::move(idle), {}, 1)};
}

// Input (a, b) probing on a == x and the further conditions; output (a, b, y).
std::unique_ptr<PhysicalHashJoin> probeOnFirstColumn(PredicateTables& tables,
                                                     std::vector<Expression> conditions = {},
                                                     const std::vector<LogicalType>& types = {BIG, BIG, BIG}) {
    // Output column 2 takes stored column 1, which is y.
    std::vector<uint64_t> projected{2};
    std::vector<uint64_t> selected{1};
    // The key equality goes in front of the given conditions and compares input column 0 with
    // stored column 0. The parameter is passed by value, so inserting here does not change the
    // caller's list.
    conditions.insert(conditions.begin(), Expression::generateExpression(Binop::EQ, 0, 0));
    return std::make_unique<PhysicalHashJoin>(types, projected, selected, &tables, std::vector<uint64_t>{0},
                                              std::vector<uint64_t>{1}, std::vector<uint64_t>{0}, conditions);
}

TEST(PhysicalHashJoin, BuildScanAndProbeAcrossPriorities) {
    Rows stored;
    // Key 1 owns 3000 rows and the keys 100 to 599 one row each, with y = key - 100.
    for (int64_t i = 0; i < 3000; i++) {
        stored.push_back({1, i});
    }
    for (int64_t i = 0; i < 500; i++) {
        stored.push_back({100 + i, i});
    }
    auto tables = storedPredicate("b", {BIG, BIG}, stored);
    runPass(buildPipelines(*tables), 8);
    auto probe = probeOnFirstColumn(*tables);
    // Holds once both pipelines have run; the probe itself was given no more than the predicate's
    // tables and the column lists.
    ASSERT_TRUE(probe->getTable()->isReady());
    OperatorCall call(*probe);
    DataChunk one = intChunk({BIG, BIG}, {{1}, {7}});
    std::vector<uint64_t> sizes;
    Rows rows = drainOperator(call, one, &sizes);
    // The one input row matches 3000 stored rows: 1024 + 1024 + 952 = 3000. The last call adds
    // nothing and ends the input, so the probe must keep its place within one key between calls.
    EXPECT_EQ(sizes, (std::vector<uint64_t>{1024, 1024, 952, 0}));
    EXPECT_EQ(rows.size(), 3000u);

    DataChunk mixed = intChunk({BIG, BIG}, {{105, 2, 599}, {1, 2, 3}});
    Rows found = drainOperator(call, mixed);
    std::sort(found.begin(), found.end());
    // 105 finds y = 5 and 599 finds y = 499; key 2 is not stored and gives no row.
    EXPECT_EQ(found, (Rows{{105, 1, 5}, {599, 3, 499}}));
    DataChunk none = intChunk({BIG, BIG}, {{}, {}});
    EXPECT_EQ(call(none), OperatorResultType::NEED_MORE_INPUT);
    EXPECT_EQ(call.output.count, 0u);
}

TEST(PhysicalHashJoin, MatchesANestedLoopReference) {
    std::mt19937 random(3);
    // 6000 rows over 3001 possible keys give about two rows a key, with some keys absent, so both
    // repeated matches and misses occur. The fixed seed keeps runs repeatable.
    std::uniform_int_distribution<int64_t> key(0, 3000);
    Rows stored;
    for (int64_t i = 0; i < 6000; i++) {
        stored.push_back({key(random), i});
    }
    std::vector<int64_t> a(1000);
    std::vector<int64_t> b(1000);
    for (uint64_t i = 0; i < a.size(); i++) {
        a[i] = key(random);
        // b numbers the input rows, so two input rows with the same key still give different
        // output rows.
        b[i] = static_cast<int64_t>(i);
    }
    Rows expected;
    for (const auto& row : stored) {
        for (uint64_t i = 0; i < a.size(); i++) {
            if (a[i] == row[0]) {
                expected.push_back({a[i], b[i], row[1]});
            }
        }
    }
    std::sort(expected.begin(), expected.end());
    auto tables = storedPredicate("b", {BIG, BIG}, stored);
    runPass(buildPipelines(*tables), 4);
    auto probe = probeOnFirstColumn(*tables);
    OperatorCall call(*probe);
    DataChunk input = intChunk({BIG, BIG}, {a, b});
    Rows rows = drainOperator(call, input);
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, expected);
}

TEST(PhysicalHashJoin, KeyEqualityLeadsTheConditions) {
    auto tables = storedPredicate("b", {BIG, BIG}, {{1, 1}});
    std::vector<uint64_t> projected{2};
    std::vector<uint64_t> selected{1};
    // Only a further condition is given: the key equality is put first.
    std::vector<Expression> conditions{Expression::generateExpression(Binop::LT, 1, 1)};
    PhysicalHashJoin probe({BIG, BIG, BIG}, projected, selected, tables.get(), {0}, {1}, {0}, conditions);
    ASSERT_EQ(probe.getJoinConditions().size(), 2u);
    EXPECT_EQ(probe.getJoinConditions()[0].binop, Binop::EQ);
    EXPECT_EQ(probe.getJoinConditions()[0].probeColumn, 0u);
    EXPECT_EQ(probe.getJoinConditions()[1].binop, Binop::LT);
    EXPECT_FALSE(probe.isSource());
    EXPECT_FALSE(probe.isSink());
    EXPECT_EQ(probe.toString(), "PHYSICAL_HASH_JOIN( b, 0, ; 0, ; 2, ; 1, ; LogicalType(BIGINT, PType(BIGINT)), ;  )");
}

// Further conditions between an INTEGER input column and the BIGINT build payload, after the key equality (the
// INTEGER probe key is cast to the BIGINT build key).
TEST(PhysicalHashJoin, FurtherConditionsMatchANestedLoopReference) {
    const LogicalType INT(LogicalTypeId::INTEGER);
    std::mt19937 random(5);
    Rows stored;
    for (int64_t i = 0; i < 4000; i++) {
        // Key 1 is a hub of 3000 rows.
        stored.push_back({i < 3000 ? 1 : int64_t(random() % 200), int64_t(random() % 20)});
    }
    std::vector<int64_t> a, b;
    for (int64_t i = 0; i < 700; i++) {
        // Ten of the 700 input rows (0, 70, up to 630) are sure to hit key 1, which makes at least
        // 30000 key matches, so the further conditions run over many batches. Keys from 200 to 249
        // match nothing.
        a.push_back(i % 70 == 0 ? 1 : int64_t(random() % 250));
        b.push_back(int64_t(random() % 20));
    }
    auto tables = storedPredicate("b", {BIG, BIG}, stored);
    runPass(buildPipelines(*tables), 4);
    struct Case {
        const char* name;
        std::vector<Binop> binops; // each compares b with y
    };
    // b and y both lie in 0 to 19, so equal values are common and strict and non-strict
    // comparisons give different rows. The last case, >= then <=, leaves just the pairs with b ==
    // y.
    const std::vector<Case> cases = {{"<", {Binop::LT}},
                                     {"!=", {Binop::NEQ}},
                                     {">=", {Binop::GTE}},
                                     {"< then !=", {Binop::LT, Binop::NEQ}},
                                     {">= then <=", {Binop::GTE, Binop::LTE}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Expression> conditions;
        for (Binop binop : c.binops) {
            conditions.push_back(Expression::generateExpression(binop, 1, 1));
        }
        auto probe = probeOnFirstColumn(*tables, std::move(conditions), {INT, INT, BIG});
        Rows expected;
        for (uint64_t i = 0; i < a.size(); i++) {
            for (const auto& row : stored) {
                bool holds = a[i] == row[0];
                // The last branch stands for LTE: a Binop added to the cases without a branch of
                // its own would be compared as <= here.
                for (Binop binop : c.binops) {
                    const int64_t l = b[i], r = row[1];
                    holds = holds && (binop == Binop::LT    ? l < r
                                      : binop == Binop::NEQ ? l != r
                                      : binop == Binop::GTE ? l >= r
                                                            : l <= r);
                }
                if (holds) {
                    expected.push_back({a[i], b[i], row[1]});
                }
            }
        }
        std::sort(expected.begin(), expected.end());
        OperatorCall call(*probe);
        DataChunk input = intChunk({INT, INT}, {a, b});
        Rows rows = drainOperator(call, input);
        std::sort(rows.begin(), rows.end());
        EXPECT_EQ(rows, expected);
    }
}

// Each side hashes its keys in its own type: probe keys are cast to the build key's type first, and a key that
// changes value on the way matches nothing.
TEST(PhysicalHashJoin, ProbeKeysAreCastToTheBuildKeyType) {
    const LogicalType INT(LogicalTypeId::INTEGER);
    const LogicalType DBL(LogicalTypeId::DOUBLE);
    auto tables = storedPredicate("b", {INT, BIG}, {{-1, 10}, {5, 20}});
    runPass(buildPipelines(*tables, {INT, BIG}), 2);
    {
        auto probe = probeOnFirstColumn(*tables, {}, {BIG, BIG, BIG});
        OperatorCall call(*probe);
        DataChunk input = intChunk({BIG, BIG}, {{-1, 5, int64_t(1) << 40}, {0, 1, 2}});
        // 1 << 40 does not fit in an INTEGER, so it must match nothing. The rows are compared
        // unsorted, so here they must also come in input order.
        EXPECT_EQ(drainOperator(call, input), (Rows{{-1, 0, 10}, {5, 1, 20}}));
    }
    {
        auto probe = probeOnFirstColumn(*tables, {}, {DBL, BIG, BIG});
        OperatorCall call(*probe);
        // 2.5 and -1.5 have no equal INTEGER, so they match nothing, while 5.0 becomes 5 and finds
        // y = 20. Its b is 1, its own input row number: counting just the surviving keys from 0
        // would give b = 0.
        DataChunk input = testing_support::chunkOf({DBL, BIG}, {{Value(2.5), Value(5.0), Value(-1.5)},
                                                                {Value(int64_t(0)), Value(int64_t(1)), Value(int64_t(2))}});
        EXPECT_EQ(drainOperator(call, input), (Rows{{5, 1, 20}})) << "output rows map back to input rows";
    }
}

} // namespace
} // namespace zelkor
