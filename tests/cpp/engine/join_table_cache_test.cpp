/*
 * Exercises the join and aggregate hash tables that a predicate's tables cache. A join table is
 * found by its key columns and payload columns together, made on the first request and handed back
 * afterwards. Having a table is not the same as having its rows: a caller fills it and marks it
 * built, and a later append or cast makes it stale until it is reset or filled again. The last
 * test follows a recursive predicate, whose table is topped up between passes instead of being
 * rebuilt.
 */
#include <gtest/gtest.h>

#include "engine_fixtures.hpp"
#include "function/function.hpp"

namespace zelkor {
namespace {

using namespace engine_testing;

const LogicalType INTEGER_TYPE(LogicalTypeId::INTEGER);
const LogicalType BIGINT_TYPE(LogicalTypeId::BIGINT);
using Columns = std::vector<uint64_t>;

class JoinTableCacheTest : public EngineTest {
protected:
    // The single fact is turned into a stored row here, so tests start with one row, no pending
    // facts and no cached table.
    PredicateTables& edge() {
        PredicateTables& p = tables("edge", 3);
        p.addFactRow({Value(int32_t(1)), Value(int32_t(2)), Value(int32_t(3))});
        p.initializeChunks();
        return p;
    }
};

TEST_F(JoinTableCacheTest, EqualListsShareOneTableOtherListsGetTheirOwn) {
    PredicateTables& p = edge();
    RowLayoutJoinHashTable* first = p.getJoinRLHashTable({0, 1}, {2}).get();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(p.getJoinRLHashTable({0, 1}, {2}).get(), first);
    EXPECT_TRUE(p.existJoinRLHashTable({0, 1}, {2}));

    struct Case {
        Columns keys;
        Columns payloads;
    };
    // Keys are compared in order: another order probes differently and needs its own table.
    for (const Case& c : {Case{{1, 0}, {2}}, Case{{0, 1}, {}}, Case{{0}, {1, 2}}}) {
        // Asked before the lookup, because getJoinRLHashTable creates the table it does not find.
        // The exist call must report without creating.
        EXPECT_FALSE(p.existJoinRLHashTable(c.keys, c.payloads));
        RowLayoutJoinHashTable* other = p.getJoinRLHashTable(c.keys, c.payloads).get();
        EXPECT_NE(other, first);
        EXPECT_EQ(p.getJoinRLHashTable(c.keys, c.payloads).get(), other);
    }
    // One table from the first lookup plus one for each of the three cases. The repeated lookups
    // added nothing.
    EXPECT_EQ(p.joinRLHashTables.size(), 4u);
    EXPECT_EQ(p.getJoinRLHashTable({0, 1}, {2}).get(), first);
}

TEST_F(JoinTableCacheTest, CreatedTableKeepsItsGivenTypesAndIsNotReplaced) {
    PredicateTables& p = edge();
    // Differs from the INTEGER columns of the predicate on purpose, so the checks below can tell
    // the types passed in from the predicate's own types.
    std::vector<LogicalType> wide = {BIGINT_TYPE, BIGINT_TYPE, BIGINT_TYPE};
    p.createJoinRLHashTable(wide, {0}, {1});
    RowLayoutJoinHashTable* made = p.getJoinRLHashTable({0}, {1}).get();
    EXPECT_TRUE(made->checksTypes(wide));
    EXPECT_FALSE(made->checksTypes(p.getTypes()));
    // Same columns but other types: the types are not part of what identifies a table, so this
    // call leaves the cached one in place.
    p.createJoinRLHashTable(p.getTypes(), {0}, {1});
    EXPECT_EQ(p.getJoinRLHashTable({0}, {1}).get(), made);
    EXPECT_EQ(p.joinRLHashTables.size(), 1u);
}

TEST_F(JoinTableCacheTest, BuiltTableGoesStaleWhenRowsChange) {
    PredicateTables& p = edge();
    // This lookup creates the entry without filling it, which is why it exists but is not yet
    // current.
    p.getJoinRLHashTable({0}, {1});
    EXPECT_FALSE(p.isJoinRLHashTableCurrent({0}, {1})) << "never built";
    p.markJoinRLHashTableBuilt({0}, {1});
    EXPECT_TRUE(p.isJoinRLHashTableCurrent({0}, {1}));
    // The count comes from the predicate's stored rows, here the one fact; no row was added to the
    // hash table itself. A caller therefore has to fill the table before marking it.
    EXPECT_EQ(p.findJoinRLHashTable({0}, {1})->builtRowCount, 1u);
    EXPECT_FALSE(p.isJoinRLHashTableCurrent({1}, {0})) << "no such table";

    auto chunk = makeChunk(p.getTypes(), {{Value(int32_t(4)), Value(int32_t(5)), Value(int32_t(6))}});
    p.appendInChunkCollection(*chunk);
    EXPECT_FALSE(p.isJoinRLHashTableCurrent({0}, {1})) << "an append makes the cached table stale";

    // A plain lookup still returns the stale table, so callers must ask whether it is current
    // before probing it. Replacing it takes an explicit reset, which leaves an empty table marked
    // as never built.
    RowLayoutJoinHashTable* stale = p.getJoinRLHashTable({0}, {1}).get();
    RowLayoutJoinHashTable* fresh = p.resetJoinRLHashTable({0}, {1}).get();
    EXPECT_NE(fresh, stale);
    EXPECT_EQ(fresh->getSize(), 0u);
    EXPECT_EQ(p.findJoinRLHashTable({0}, {1})->builtAtChange, JoinTableCacheEntry::NEVER_BUILT);
    p.markJoinRLHashTableBuilt({0}, {1});
    // One original fact plus the appended row.
    EXPECT_EQ(p.findJoinRLHashTable({0}, {1})->builtRowCount, 2u);

    p.castEntirePredicateTable({BIGINT_TYPE, BIGINT_TYPE, BIGINT_TYPE});
    EXPECT_FALSE(p.isJoinRLHashTableCurrent({0}, {1})) << "a cast makes it stale too";
}

TEST_F(JoinTableCacheTest, AColumnsDistinctValuesAreKnownFromACurrentTableKeyedOnItAlone) {
    // Rows (i % 3, i, 0): three values in the first column, six in the second.
    PredicateTables& p = tables("edge", 3);
    for (int32_t i = 0; i < 6; i++) {
        p.addFactRow({Value(int32_t(i % 3)), Value(i), Value(int32_t(0))});
    }
    p.initializeChunks();
    // Fills a table the way a join build does: add the stored chunks, finalize, and mark it built
    // last, since the mark declares that the table holds the rows present at that moment.
    auto fill = [&](const Columns& keys, const Columns& payloads) {
        RowLayoutJoinHashTable& table = *p.getJoinRLHashTable(keys, payloads);
        for (const auto& chunk : p.chunkCollection.chunks) {
            table.addChunk(*chunk);
        }
        table.finalize();
        p.markJoinRLHashTableBuilt(keys, payloads);
    };
    EXPECT_EQ(p.knownDistinctValues(0), 0u) << "no table";
    fill({0}, {1, 2});
    // The third column is constantly 0, so this table has six key combinations, exactly as many as
    // the second column has values. The answer for column 1 must still be 0, meaning unknown,
    // until a table is keyed on that column alone.
    fill({1, 2}, {0});
    EXPECT_EQ(p.knownDistinctValues(0), 3u);
    EXPECT_EQ(p.knownDistinctValues(1), 0u) << "a table keyed on more columns counts their combinations";
    fill({1}, {0});
    EXPECT_EQ(p.knownDistinctValues(1), 6u);

    auto chunk = makeChunk(p.getTypes(), {{Value(int32_t(7)), Value(int32_t(7)), Value(int32_t(0))}});
    p.appendInChunkCollection(*chunk);
    EXPECT_EQ(p.knownDistinctValues(0), 0u) << "a stale table may hold rows that are gone";
}

TEST_F(JoinTableCacheTest, DirectoryJoinTableIsSizedByTheRowsIncludingPendingFacts) {
    PredicateTables& p = tables("big", 2);
    for (int i = 0; i < 3000; i++) {
        p.addFactRow({Value(int32_t(i)), Value(int32_t(i))});
    }
    p.initializeChunks();
    // These facts stay pending, as initializeChunks is not called again. With only the 3000 stored
    // rows the next power of two would be 4096; with all 5000 it is 8192.
    for (int i = 0; i < 2000; i++) {
        p.addFactRow({Value(int32_t(i)), Value(int32_t(-i))});
    }
    ASSERT_EQ(p.getCount(), 5000u);
    JoinHashTable* table = p.getJoinHashTable({0}, {1}).get();
    // The bucket count is the estimate's next power of two.
    EXPECT_EQ(table->getBuckets(), 8192u);
    EXPECT_TRUE(p.existJoinHashTable({0}, {1}));
    EXPECT_FALSE(p.existJoinHashTable({1}, {0}));
    EXPECT_EQ(p.getJoinHashTable({0}, {1}).get(), table);
    EXPECT_NE(p.getJoinHashTable({0}, {}).get(), table);
}

TEST_F(JoinTableCacheTest, AggregateTableIsMadeOnceUntilDropped) {
    PredicateTables& p = tables("#AGG0_#sum_PAYLOADS_0", 1);
    EXPECT_FALSE(p.existPartitionedAggHashTable());
    std::shared_ptr<Function> sum = context.functionRegister.getFunction("#sum", {INTEGER_TYPE});
    ASSERT_NE(sum, nullptr);
    // Aggregates are registered as AggregateFunction and asked for by an aggregate name.
    std::vector<AggregateFunction*> aggregates = {static_cast<AggregateFunction*>(sum.get())};
    PartitionedAggHT* first = p.createPartitionedAggHashTable({}, {0}, aggregates, 1).get();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->getPartitionCount(), PredicateTables::AGGREGATE_PARTITIONS);
    // Unlike the join tables, there is one aggregate table per predicate, whatever the arguments.
    // The payload count checked next still reflects the first call.
    EXPECT_EQ(p.createPartitionedAggHashTable({0}, {}, {}, 100).get(), first) << "later arguments are ignored";
    EXPECT_EQ(first->getPayloadsTypes().size(), 1u);
    EXPECT_TRUE(p.existPartitionedAggHashTable());
    p.dropPartitionedAggHashTable();
    EXPECT_FALSE(p.existPartitionedAggHashTable());
}

// A recursive head's cached table, pass after pass: it takes exactly the rows it lacks (the delta, also after a
// pass that brought nothing; the rows of every pass it was not probed in) and is rebuilt only when what it holds
// is unknown, as after a retype.
TEST_F(JoinTableCacheTest, ARecursiveHeadsTableTakesOnlyTheRowsItLacks) {
    auto pair = [](int32_t a, int32_t b) { return Row{Value(a), Value(b)}; };
    PredicateTables& p = distinctTables("p");
    auto add = [&](const Rows& rows) {
        if (!rows.empty()) {
            auto chunk = makeChunk(p.getTypes(), rows);
            p.appendInDistinctHT(*chunk);
        }
    };
    add({pair(1, 2), pair(3, 4)});
    p.setRecursive(true);
    p.initializeDelta();
    // Cached before the first pass but never filled, so pass 0 has to take everything.
    p.getJoinRLHashTable({0}, {1});
    struct Pass {
        bool probed;
        // Rows the table must take before this pass probes it; not checked when the pass does not
        // probe.
        uint64_t lacking;
        bool rebuilt;
        Rows derived;
    };
    // Pass 0 takes the two initial rows. Pass 3 takes (7, 8) and derives (9, 10); pass 4 does not
    // probe and derives (11, 12); so pass 5 lacks both of those rows, more than the latest delta
    // holds.
    const Pass passes[] = {
        {true, 2, true, {pair(5, 6)}},
        {true, 1, false, {}},
        {true, 0, false, {pair(7, 8)}},
        {true, 1, false, {pair(9, 10)}},
        {false, 0, false, {pair(11, 12)}},
        {true, 2, false, {pair(13, 14)}},
        {true, 1, false, {}},
    };
    for (uint64_t i = 0; i < std::size(passes); i++) {
        const Pass& pass = passes[i];
        if (pass.probed) {
            const JoinTableCacheEntry* entry = p.findJoinRLHashTable({0}, {1});
            const PredicateTables::JoinTableFill fill = p.fillOf(entry);
            EXPECT_EQ(p.rowsToFill(entry), pass.lacking) << "pass " << i;
            EXPECT_EQ(fill == PredicateTables::JoinTableFill::ALL, pass.rebuilt) << "pass " << i;
            if (fill != PredicateTables::JoinTableFill::NONE) {
                // Records the fill and returns the range of rows to read for it. The size of that
                // range is compared for ALL and EXTEND, but not for DELTA.
                const DistinctRows read = p.markJoinRLHashTableFilled({0}, {1}, fill);
                if (fill != PredicateTables::JoinTableFill::DELTA) {
                    EXPECT_EQ(PartitionedPRLHashTable::snapshotRows(read.sizes), pass.lacking) << "pass " << i;
                }
            }
        }
        add(pass.derived);
        // Rotates the rows just added into the delta. It has to follow the add, or the next pass
        // would not find them there.
        p.mergeDelta();
    }
    // A row stored after the rotation is in no delta yet: the table takes it with the delta's.
    add({pair(15, 16)});
    p.mergeDelta();
    add({pair(17, 18)});
    // The table was last filled in pass 6. It lacks (15, 16), which is in the delta, and (17, 18),
    // which is not, so DELTA would miss a row and EXTEND is needed.
    EXPECT_EQ(p.fillOf(p.findJoinRLHashTable({0}, {1})), PredicateTables::JoinTableFill::EXTEND);
    EXPECT_EQ(p.rowsToFill(p.findJoinRLHashTable({0}, {1})), 2u);
    p.castEntirePredicateTable({BIGINT_TYPE, BIGINT_TYPE});
    EXPECT_EQ(p.fillOf(p.findJoinRLHashTable({0}, {1})), PredicateTables::JoinTableFill::ALL)
        << "a retyped distinct table is another generation";
}

} // namespace
} // namespace zelkor
