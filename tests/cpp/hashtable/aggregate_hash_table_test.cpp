/*
 * Checks grouped sums and counts in a single hash table and in a partitioned table that gathers
 * the work of several threads. Each larger test adds the same rows up in an ordered std::map and
 * compares it with what the tables return by scan, by key lookup or after a merge. In the threaded
 * tests the workers fill their own tables or pending rows and hand them over, the main thread
 * joins them, and only then calls build and reads results. Random input uses fixed seeds, so a
 * failing run can be repeated.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/data_chunk.hpp"
#include "core/error_handler.hpp"
#include "function/aggregate_functions.hpp"
#include "function/function.hpp"
#include "hashtable/aggregate_hash_table.hpp"
#include "hashtable/partitioned_agg_ht.hpp"
#include "table_fixtures.hpp"
#include "test_support.hpp"

using namespace zelkor;
using table_fixtures::makeChunk;
using table_fixtures::Row;

namespace {

// Used in two ways: as the payload of addRows, where both columns carry the value, and as whole
// input rows of a distinct table, where they are key and value.
const std::vector<LogicalType> KEY_VALUE = {LogicalTypeId::BIGINT, LogicalTypeId::BIGINT};

// "#sum" and "#count" over a BIGINT payload, kept alive for the test.
struct SumAndCount {
    SumAndCount() {
        sumFunction = SumFunc().createFunction({LogicalType(LogicalTypeId::BIGINT)});
        countFunction = CountFunc().createFunction({LogicalType(LogicalTypeId::BIGINT)});
    }
    // The pointers are borrowed from the two shared_ptr members, so this object has to outlive the
    // tables that use them. The tests declare it first, which makes it the last to be destroyed.
    // The order fixes the result columns: sum is 0, count is 1.
    std::vector<AggregateFunction*> aggregates() const {
        return {static_cast<AggregateFunction*>(sumFunction.get()), static_cast<AggregateFunction*>(countFunction.get())};
    }
    std::shared_ptr<Function> sumFunction;
    std::shared_ptr<Function> countFunction;
};

// The sum is signed and the count unsigned, like the BIGINT and UBIGINT result columns they are
// read from.
struct Totals {
    int64_t sum = 0;
    uint64_t count = 0;
    bool operator==(const Totals& o) const { return sum == o.sum && count == o.count; }
};
using Reference = std::map<int64_t, Totals>;

// Inputs (key, value) as (group, payload) chunks of the given rows.
void addRows(AggregatePRLHashTable& table, const std::vector<std::pair<int64_t, int64_t>>& rows, Reference* reference) {
    // Splits the rows into chunks of at most one vector. With 1024 rows to a vector, 9000 rows
    // take nine chunks, the last one holding 808. An empty list adds no chunk.
    for (uint64_t start = 0; start < rows.size(); start += STANDARD_VECTOR_SIZE) {
        std::vector<Row> groupRows, payloadRows;
        for (uint64_t i = start; i < std::min<uint64_t>(rows.size(), start + STANDARD_VECTOR_SIZE); i++) {
            groupRows.push_back({Value(rows[i].first)});
            // Both aggregates read the value column.
            payloadRows.push_back({Value(rows[i].second), Value(rows[i].second)});
            // Callers pass null when they have counted the rows themselves. The worker threads
            // have to, since the map has no lock.
            if (reference) {
                (*reference)[rows[i].first].sum += rows[i].second;
                (*reference)[rows[i].first].count++;
            }
        }
        DataChunk groups = makeChunk({LogicalTypeId::BIGINT}, groupRows);
        DataChunk payload = makeChunk(KEY_VALUE, payloadRows);
        Vector hashes(LogicalType(LogicalTypeId::HASH), STANDARD_VECTOR_SIZE);
        // The hash covers the group column and not the payload, so rows of one group agree on it
        // whatever their values are.
        groups.hash(hashes);
        table.addChunk(hashes, groups, payload);
    }
}

// Every group of the table in creation order, with its aggregates, by scanning 1024 at a time.
std::vector<std::pair<int64_t, Totals>> scanAll(AggregatePRLHashTable& table) {
    std::vector<std::pair<int64_t, Totals>> rows;
    DataChunk groups, results;
    groups.initialize(table.getTypes());
    results.initialize(table.getPayloadsTypes());
    // The position is counted in groups and moves on by a full vector, not by n. A scan that came
    // back short before the end would therefore leave groups out, and the comparison with the
    // reference would show it.
    for (uint64_t position = 0;; position += STANDARD_VECTOR_SIZE) {
        uint64_t n = table.scanWithAggregates(position, groups, results, STANDARD_VECTOR_SIZE);
        if (n == 0) {
            break;
        }
        for (uint64_t r = 0; r < n; r++) {
            rows.emplace_back(groups.getValue(0, r).getValueUnsafe<int64_t>(),
                              Totals{results.getValue(0, r).getValueUnsafe<int64_t>(),
                                     results.getValue(1, r).getValueUnsafe<uint64_t>()});
        }
    }
    return rows;
}

// Drops the scan order and keeps the totals. The check for a duplicate comes before the
// assignment, because the map would otherwise overwrite the first entry and hide a group scanned
// twice.
Reference asReference(const std::vector<std::pair<int64_t, Totals>>& rows) {
    Reference reference;
    for (const auto& [key, totals] : rows) {
        EXPECT_EQ(reference.count(key), 0u) << "group " << key << " is scanned once";
        reference[key] = totals;
    }
    return reference;
}

// Looks every key of the reference up with fetchAggregates and checks the values.
void expectFetches(AggregatePRLHashTable& table, const Reference& reference) {
    // The keys come out of the map in ascending order and the absent one goes last. The reference
    // must not contain -424242 itself, or the expected number of hits would be off by one.
    std::vector<int64_t> keys;
    for (const auto& entry : reference) {
        keys.push_back(entry.first);
    }
    keys.push_back(-424242); // absent
    for (uint64_t start = 0; start < keys.size(); start += STANDARD_VECTOR_SIZE) {
        std::vector<Row> rows;
        for (uint64_t i = start; i < std::min<uint64_t>(keys.size(), start + STANDARD_VECTOR_SIZE); i++) {
            rows.push_back({Value(keys[i])});
        }
        DataChunk keyChunk = makeChunk({LogicalTypeId::BIGINT}, rows);
        Vector hashes(LogicalType(LogicalTypeId::HASH), STANDARD_VECTOR_SIZE);
        keyChunk.hash(hashes);
        DataChunk results;
        results.initialize(table.getPayloadsTypes());
        SelectionVector found(rows.size());
        table.fetchAggregates(hashes, keyChunk, results, found);
        const bool lastChunk = start + STANDARD_VECTOR_SIZE >= keys.size();
        // With 3000 groups there are 3001 keys: two chunks of 1024 that are found in full and one
        // of 953 with 952 hits. With exactly 1024 groups the last chunk holds just the absent key
        // and expects none.
        ASSERT_EQ(results.count, rows.size() - (lastChunk ? 1 : 0));
        for (uint64_t r = 0; r < results.count; r++) {
            // The one missing key is the last row of its chunk, so the rows found keep their
            // places and result r belongs to key r.
            int64_t key = keyChunk.getValue(0, r).getValueUnsafe<int64_t>();
            Totals got{results.getValue(0, r).getValueUnsafe<int64_t>(), results.getValue(1, r).getValueUnsafe<uint64_t>()};
            EXPECT_TRUE(reference.at(key) == got) << "group " << key;
        }
    }
}

// Goes through all keys once per round, so the rows of a group lie far apart when there are many
// keys. The value is k * 3 + r: with perKey 3, key 1 gets 3, 4 and 5, a sum of 12. Either count at
// zero gives no rows.
std::vector<std::pair<int64_t, int64_t>> rowsOf(int64_t firstKey, int64_t keys, int64_t perKey) {
    std::vector<std::pair<int64_t, int64_t>> rows;
    for (int64_t r = 0; r < perKey; r++) {
        for (int64_t k = firstKey; k < firstKey + keys; k++) {
            rows.emplace_back(k, k * 3 + r);
        }
    }
    return rows;
}

} // namespace

TEST(AggregatePRLHashTableTest, GroupsAreCreatedOnceAndUpdatedPerRow) {
    SumAndCount functions;
    BufferManager manager;
    AggregatePRLHashTable table(manager, {LogicalTypeId::BIGINT}, 16384, true, functions.aggregates());
    EXPECT_EQ(table.getPayloadsTypes(), (std::vector<LogicalType>{LogicalTypeId::BIGINT, LogicalTypeId::UBIGINT}));
    Reference reference;
    // Key 1 comes three times in one chunk, so its group has to be found by rows of the same chunk
    // that created it. That makes 18 from 3 rows; the next call adds 3, 4 and 5, which leaves 30
    // from 6.
    addRows(table, {{1, 10}, {2, 5}, {1, 7}, {1, 1}}, &reference);
    addRows(table, rowsOf(0, 3000, 3), &reference);
    // Keys 1 and 2 are among the 3000 keys of the second call, so they add no groups of their own.
    EXPECT_EQ(table.getSize(), 3000u);
    EXPECT_TRUE(asReference(scanAll(table)) == reference);
    expectFetches(table, reference);
}

TEST(AggregatePRLHashTableTest, CombineUnsafeKeepsEveryGroupFoundAndScannedOnce) {
    SumAndCount functions;
    BufferManager manager;
    // Made only to ask how many rows a block holds. It has the same key type and aggregates as the
    // tables below, so the case sizes follow the real row layout instead of a fixed number.
    AggregatePRLHashTable probe(manager, {LogicalTypeId::BIGINT}, 16, true, functions.aggregates());
    const int64_t perBlock = static_cast<int64_t>(probe.getRowsPerBlock());
    struct Case {
        const char* name;
        int64_t thisRows;
        int64_t otherRows;
    };
    const std::vector<Case> cases = {
        {"this table's last block is full", perBlock, 100},
        {"all of other fits the free tail", 100, 200},
        {"the free tail is larger than other's last block", perBlock - 100, perBlock + 10},
        {"other spans several blocks and leaves a rest", 5, 2 * perBlock + 7},
        {"other is empty", 10, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AggregatePRLHashTable target(manager, {LogicalTypeId::BIGINT}, 16384, true, functions.aggregates());
        AggregatePRLHashTable other(manager, {LogicalTypeId::BIGINT}, 16384, true, functions.aggregates());
        Reference reference;
        addRows(target, rowsOf(0, c.thisRows, 1), &reference);
        // These keys start at 1000000, clear of the target's. The size check below adds the two
        // group counts, which is right only while no key is in both tables. Two rows per key make
        // the moved states differ from freshly created ones.
        addRows(other, rowsOf(1000000, c.otherRows, 2), &reference);
        // Both orders are taken before the tables are combined, since other is empty afterwards.
        auto targetOrder = scanAll(target);
        auto otherOrder = scanAll(other);
        target.combineUnsafe(other);
        EXPECT_EQ(target.getSize(), static_cast<uint64_t>(c.thisRows + c.otherRows));
        auto scanned = scanAll(target);
        EXPECT_TRUE(asReference(scanned) == reference);
        // Creation order: this table's rows, other's last rows (copied), then other's first rows (moved).
        const uint64_t usedInLastBlock = c.thisRows % perBlock;
        // A last block that is exactly full gives remainder 0, which means no free tail rather
        // than a whole free block. With perBlock - 100 rows the tail is 100: the last 100 of
        // other's perBlock + 10 rows are expected there, and its first perBlock - 90 rows after
        // them.
        const uint64_t freeTail = usedInLastBlock == 0 ? 0 : perBlock - usedInLastBlock;
        const uint64_t moved = std::min<uint64_t>(freeTail, otherOrder.size());
        std::vector<std::pair<int64_t, Totals>> expectedOrder = targetOrder;
        expectedOrder.insert(expectedOrder.end(), otherOrder.end() - moved, otherOrder.end());
        expectedOrder.insert(expectedOrder.end(), otherOrder.begin(), otherOrder.end() - moved);
        ASSERT_EQ(scanned.size(), expectedOrder.size());
        // The reference comparison above ignores order, so the keys are compared here position by
        // position.
        for (uint64_t i = 0; i < scanned.size(); i++) {
            ASSERT_EQ(scanned[i].first, expectedOrder[i].first) << "position " << i;
        }
        // Scanning does not go through the slots, so lookups are checked as well: a group that
        // changed its place must still be found by its key.
        expectFetches(target, reference);
        EXPECT_EQ(other.getSize(), 0u) << "other gives its groups up";
        // New groups still go after the concatenated ones.
        addRows(target, {{-7, 1}}, &reference);
        expectFetches(target, reference);
    }
}

TEST(AggregatePRLHashTableTest, GlobalAggregateHoldsOneRow) {
    SumAndCount functions;
    BufferManager manager;
    // No key types: all rows belong to one group, and that group exists only once a row has come
    // in.
    AggregatePRLHashTable table(manager, {}, 2, false, functions.aggregates());
    DataChunk results;
    results.initialize(table.getPayloadsTypes());
    testing_support::expectRaises<GenericException>([&] { table.fetchAggregates(results); },
                                                    "Global aggregate fetched from a table that holds no row");
    DataChunk empty = makeChunk(KEY_VALUE, {});
    table.addChunk(empty);
    EXPECT_EQ(table.getSize(), 0u) << "no rows, no group row";
    DataChunk payload = makeChunk(KEY_VALUE, {{Value(int64_t(4)), Value(int64_t(4))}, {Value(int64_t(6)), Value(int64_t(6))}});
    table.addChunk(payload);
    AggregatePRLHashTable other(manager, {}, 2, false, functions.aggregates());
    other.addChunk(payload);
    // Both tables took the same payload, so the result is 2 * (4 + 6) = 20 from four rows. The two
    // single rows become one, so the size stays 1.
    table.combine(other);
    EXPECT_EQ(table.getSize(), 1u);
    table.fetchAggregates(results);
    EXPECT_EQ(results.getValue(0, 0).getValueUnsafe<int64_t>(), 20);
    EXPECT_EQ(results.getValue(1, 0).getValueUnsafe<uint64_t>(), 4u);
    Vector one(LogicalType(LogicalTypeId::UBIGINT), STANDARD_VECTOR_SIZE);
    // The second argument picks the aggregate, here the count. There is one value for the whole
    // vector, so it comes back as CONSTANT.
    table.fetchAggregates(one, 1);
    EXPECT_EQ(one.getVectorType(), VectorType::CONSTANT);
    EXPECT_EQ(one.getValue(0).getValueUnsafe<uint64_t>(), 4u);
    EXPECT_NE(table.toString(true).find(" - 20 - 4\n"), std::string::npos) << "rows print their finalised states";
}

// The estimate counts input rows, so it only bounds the groups: tables start no larger than 8192 slots and grow.
TEST(PartitionedAggHTTest, PartitionTablesAreSizedFromTheExpectedGroupsUpToACap) {
    SumAndCount functions;
    BufferManager manager;
    struct Case {
        uint64_t expected;
        uint64_t capacity;
    };
    // 8192 slots of 16 bytes fill the least frame a slot array takes.
    for (const Case& c :
         std::vector<Case>{{100, 2}, {4096, 128}, {100000, 4096}, {500000, 8192}, {1000000, 8192}, {0, 8192}}) {
        // The expected capacities are powers of two that stop at 8192, so 500000 and 1000000 give
        // the same. An expected count of 0 also gives 8192, not the smallest table.
        PartitionedAggHT table(manager, {0}, {1, 1}, functions.aggregates(), c.expected, 64);
        EXPECT_EQ(table.partitionCapacity(), c.capacity) << c.expected;
    }
    // A global aggregate that is not distinct starts each partition with 2 slots.
    PartitionedAggHT global(manager, {}, {0, 0}, functions.aggregates(), 0, 64);
    // No row is added here, so partition 0 is created by hand. After finalize the merged table
    // shows the capacity it started with.
    global.ensurePartitionAggHt(0);
    global.finalize();
    EXPECT_EQ(global.getMergedTable()->getCapacity(), 2u);
}

// 8 thread-local tables folded by combineLocalHt, and rows of a distinct table collected by 8 threads and built:
// both equal a reference, scanned over the partitions and after finalize.
TEST(PartitionedAggHTTest, ThreadedFoldsAndDistinctInputsEqualAReference) {
    SumAndCount functions;
    for (bool distinct : {false, true}) {
        SCOPED_TRACE(distinct ? "distinct rows added directly" : "thread-local tables folded");
        BufferManager manager;
        // Takes the group from column 0 and the input of both aggregates from column 1.
        PartitionedAggHT table(manager, {0}, {1, 1}, functions.aggregates(), 8 * 4096, 64);
        table.setDistinct(distinct);
        constexpr int THREADS = 8;
        std::vector<std::vector<std::pair<int64_t, int64_t>>> inputs(THREADS);
        std::mt19937_64 random(distinct ? 3 : 4);
        std::set<std::pair<int64_t, int64_t>> allRows;
        Reference reference;
        for (int t = 0; t < THREADS; t++) {
            // The main thread draws all rows and fills the reference before a worker starts, so
            // the workers just read their own list. Distinct rows come from 5000 * 4 = 20000
            // possible pairs while 160000 are drawn, so most of them are repeats.
            for (int i = 0; i < 20000; i++) {
                // Rows repeat across threads when distinct, so that dropping them matters.
                std::pair<int64_t, int64_t> row{int64_t(random() % 5000), int64_t(random() % (distinct ? 4 : 1000))};
                inputs[t].push_back(row);
                // insert(row).second is true the first time a pair turns up in any thread's input,
                // so a repeat adds nothing to the reference. Without distinct the test stops at
                // the first operand and each row counts.
                if (!distinct || allRows.insert(row).second) {
                    reference[row.first].sum += row.second;
                    reference[row.first].count++;
                }
            }
        }
        std::vector<std::thread> workers;
        for (int t = 0; t < THREADS; t++) {
            // t is captured by value because the loop changes it while the threads run. Everything
            // else is captured by reference, which holds because the threads are joined within the
            // same scope.
            workers.emplace_back([&, t] {
                if (distinct) {
                    PendingAggregateRows pending;
                    for (uint64_t start = 0; start < inputs[t].size(); start += STANDARD_VECTOR_SIZE) {
                        std::vector<Row> rows;
                        for (uint64_t i = start; i < std::min<uint64_t>(inputs[t].size(), start + STANDARD_VECTOR_SIZE); i++) {
                            rows.push_back({Value(inputs[t][i].first), Value(inputs[t][i].second)});
                        }
                        DataChunk chunk = makeChunk(KEY_VALUE, rows);
                        table.addChunk(chunk, pending);
                    }
                    // The rows were gathered in an object private to this thread. This call hands
                    // them to the shared table and leaves the object empty.
                    table.combinePending(pending);
                    EXPECT_EQ(pending.getCount(), 0u);
                } else {
                    auto local = std::make_unique<AggregatePRLHashTable>(manager, std::vector<LogicalType>{LogicalTypeId::BIGINT},
                                                                         16384, true, functions.aggregates());
                    addRows(*local, inputs[t], nullptr);
                    // The shared table takes over the local one, so the worker must not touch it
                    // after this call.
                    table.combineLocalHt(std::move(local));
                }
            });
        }
        for (auto& worker : workers) {
            worker.join();
        }
        // Comes after the joins, so the rows of all threads have been handed over.
        table.build();
        EXPECT_EQ(table.getSize(), reference.size());
        // Scanning the partitions, 1024 groups at a time.
        Reference scanned;
        DataChunk groups, results;
        groups.initialize(std::vector<LogicalType>{LogicalTypeId::BIGINT});
        results.initialize(table.getPayloadsTypes());
        for (uint64_t position = 0; position < table.getSize(); position += STANDARD_VECTOR_SIZE) {
            groups.count = 0;
            results.count = 0;
            uint64_t n = table.scanWithAggregates(position, groups, results, STANDARD_VECTOR_SIZE);
            // A scan goes on into the next partition when one runs out, so it returns a full
            // vector everywhere but at the end. With 5000 groups the fifth call returns 904.
            ASSERT_EQ(n, std::min<uint64_t>(STANDARD_VECTOR_SIZE, table.getSize() - position));
            for (uint64_t r = 0; r < n; r++) {
                int64_t key = groups.getValue(0, r).getValueUnsafe<int64_t>();
                // A key that ended up in two partitions would be seen here a second time.
                EXPECT_EQ(scanned.count(key), 0u);
                scanned[key] = {results.getValue(0, r).getValueUnsafe<int64_t>(), results.getValue(1, r).getValueUnsafe<uint64_t>()};
            }
        }
        EXPECT_TRUE(scanned == reference);
        table.finalize();
        EXPECT_TRUE(table.isFinalized());
        // Merging the partitions must not change the number of groups, since no key is in two of
        // them.
        EXPECT_EQ(table.getSize(), reference.size());
        EXPECT_TRUE(asReference(scanAll(*table.getMergedTable())) == reference);
        expectFetches(*table.getMergedTable(), reference);
    }
}

TEST(PartitionedAggHTTest, LookupsOnATableWithoutGroupsFindNothing) {
    SumAndCount functions;
    BufferManager manager;
    PartitionedAggHT table(manager, {0}, {1, 1}, functions.aggregates(), 0, 64);
    DataChunk keys = makeChunk({LogicalTypeId::BIGINT}, {{Value(int64_t(1))}});
    Vector hashes(LogicalType(LogicalTypeId::HASH), STANDARD_VECTOR_SIZE);
    keys.hash(hashes);
    DataChunk results;
    results.initialize(table.getPayloadsTypes());
    SelectionVector found(1);
    // Works on a table that was neither built nor finalized. The lookup narrows the key chunk to
    // the rows it found, so its count drops from 1 to 0 together with that of the results.
    table.fetchAggregates(hashes, keys, results, found);
    EXPECT_EQ(results.count, 0u);
    EXPECT_EQ(keys.count, 0u);
    Vector one(LogicalType(LogicalTypeId::BIGINT), STANDARD_VECTOR_SIZE);
    // This form reads the single value of one aggregate and has no way to return zero rows, so it
    // raises instead.
    testing_support::expectRaises<GenericException>([&] { table.fetchAggregates(one, 0); },
                                                    "Aggregate fetched from a table that holds no group");
    EXPECT_TRUE(table.checkGroups({0}));
    EXPECT_FALSE(table.checkGroups({1}));
    EXPECT_TRUE(table.checkPayload({}, {}));
    // Column 1 with the count is one of the two inputs the table was made with, and asking for
    // none of them passes too. Column 0 is the group column and feeds neither aggregate, so the
    // sum over it is turned down.
    EXPECT_TRUE(table.checkPayload({1}, {functions.aggregates()[1]}));
    EXPECT_FALSE(table.checkPayload({0}, {functions.aggregates()[0]}));
}

// A distinct aggregate collected by 8 threads into pending rows and built on several threads equals a reference
// over the set of rows: groups of BIGINT or long strings (kept in the pending rows' heap), many groups, every row
// in one group (one partition takes all rows and its blocks grow to the largest size), and no groups at all. Rows
// come copied, or as stored rows referenced in place, every third chunk of which is not FLAT and is copied anyway;
// the referenced chunks are dropped by their producer before the build, which must keep their bytes alive.
TEST(PartitionedAggHTTest, DistinctBuildEqualsAReferenceOverTheSetOfRows) {
    SumAndCount functions;
    // groups and values are the bounds the random keys and values are drawn below, so their
    // product limits the distinct rows. "no groups" has 500 * 50 = 25000 possible pairs for 160000
    // rows and repeats a lot; "many groups" has 2000000 and repeats little.
    struct Case {
        const char* name;
        bool stringKeys;
        bool global;
        int64_t groups;
        int64_t values;
        uint64_t workers;
    };
    const std::vector<Case> cases = {
        {"many groups", false, false, 50000, 40, 8},
        {"one group", false, false, 1, 60000, 8},
        {"long string groups", true, false, 3000, 30, 3},
        {"no groups", false, true, 500, 50, 8},
        {"one worker", false, false, 2000, 20, 1},
    };
    constexpr int THREADS = 8;
    constexpr int ROWS_PER_THREAD = 20000;
    for (const Case& c : cases) {
      for (bool stored : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + (stored ? ", stored rows" : ", copied rows"));
        const LogicalType keyType(c.stringKeys ? LogicalTypeId::STRING : LogicalTypeId::BIGINT);
        auto keyOf = [&](int64_t k) {
            return c.stringKeys ? Value("a group key longer than any inlined string " + std::to_string(k)) : Value(k);
        };
        BufferManager manager;
        PartitionedAggHT table(manager, c.global ? std::vector<uint64_t>{} : std::vector<uint64_t>{0}, {1, 1},
                               functions.aggregates(), THREADS * ROWS_PER_THREAD, 64);
        table.setDistinct(true);
        table.setWorkerCount(c.workers);
        std::vector<std::vector<std::pair<int64_t, int64_t>>> inputs(THREADS);
        // The same seed for both runs of a case, so copied and stored rows are tested on identical
        // input.
        std::mt19937_64 random(11);
        std::set<std::pair<int64_t, int64_t>> distinctRows;
        for (auto& input : inputs) {
            for (int i = 0; i < ROWS_PER_THREAD; i++) {
                input.emplace_back(int64_t(random() % c.groups), int64_t(random() % c.values));
                distinctRows.insert(input.back());
            }
        }
        std::map<std::string, Totals> reference;
        for (const auto& [key, value] : distinctRows) {
            // Distinct goes by the whole (key, value) row, even without groups: the pairs (1, 5)
            // and (2, 5) both count in the global total, although the key is not a group column
            // there. Keys are stored as text so that BIGINT and string groups share one kind of
            // map; the global total goes under the empty string.
            Totals& totals = reference[c.global ? std::string() : keyOf(key).toString()];
            totals.sum += value;
            totals.count++;
        }
        std::vector<std::thread> workers;
        for (int t = 0; t < THREADS; t++) {
            workers.emplace_back([&, t] {
                PendingAggregateRows pending;
                for (uint64_t start = 0; start < inputs[t].size(); start += STANDARD_VECTOR_SIZE) {
                    std::vector<Row> rows;
                    for (uint64_t i = start; i < std::min<uint64_t>(inputs[t].size(), start + STANDARD_VECTOR_SIZE); i++) {
                        rows.push_back({keyOf(inputs[t][i].first), Value(inputs[t][i].second)});
                    }
                    DataChunk chunk = makeChunk({keyType, LogicalTypeId::BIGINT}, rows);
                    // Each thread has 20000 rows, which is 20 chunks of up to 1024. Chunks 0, 3, 6
                    // and so on to 18 are turned around, 7 in all. The changed order does not
                    // matter to the totals.
                    if (stored && start % (3 * STANDARD_VECTOR_SIZE) == 0) {
                        // The same rows backwards, through a dictionary.
                        SelectionVector backwards(chunk.count);
                        for (uint64_t i = 0; i < chunk.count; i++) {
                            backwards.set(i, static_cast<sel_t>(chunk.count - 1 - i));
                        }
                        chunk.slice(backwards, chunk.count);
                    }
                    table.addChunk(chunk, pending, stored);
                }
                // Repeated rows are still in the count at this point: all 20000 are pending, and
                // repeats are dropped later.
                EXPECT_EQ(pending.getCount(), inputs[t].size());
                table.combinePending(pending);
            });
        }
        for (auto& worker : workers) {
            worker.join();
        }
        table.build();
        std::map<std::string, Totals> built;
        if (c.global) {
            // A global total is one row, so it is read from the merged table with the fetch that
            // takes no keys.
            table.finalize();
            DataChunk results;
            results.initialize(table.getPayloadsTypes());
            table.getMergedTable()->fetchAggregates(results);
            built[""] = {results.getValue(0, 0).getValueUnsafe<int64_t>(), results.getValue(1, 0).getValueUnsafe<uint64_t>()};
        } else {
            ASSERT_EQ(table.getSize(), reference.size());
            DataChunk groups, results;
            groups.initialize(std::vector<LogicalType>{keyType});
            results.initialize(table.getPayloadsTypes());
            for (uint64_t position = 0; position < table.getSize(); position += STANDARD_VECTOR_SIZE) {
                groups.reset();
                results.reset();
                const uint64_t n = table.scanWithAggregates(position, groups, results, STANDARD_VECTOR_SIZE);
                // A scan that returned nothing before getSize() groups were read would leave the
                // map short; stopping here names the place.
                ASSERT_GT(n, 0u);
                for (uint64_t r = 0; r < n; r++) {
                    const std::string key = groups.getValue(0, r).toString();
                    EXPECT_EQ(built.count(key), 0u) << "group " << key << " is scanned once";
                    built[key] = {results.getValue(0, r).getValueUnsafe<int64_t>(),
                                  results.getValue(1, r).getValueUnsafe<uint64_t>()};
                }
            }
        }
        EXPECT_TRUE(built == reference);
        // The rows come in one pass: more of them would meet no filter.
        PendingAggregateRows late;
        DataChunk chunk = makeChunk({keyType, LogicalTypeId::BIGINT}, {{keyOf(0), Value(int64_t(0))}});
        // Raised for copied and for referenced rows alike, with a fresh pending object, so it
        // depends on the table's state and not on the rows.
        testing_support::expectRaises<GenericException>([&] { table.addChunk(chunk, late, stored); },
                                                        "Rows added to an aggregate table that is already built");
      }
    }
}

// The range of an aggregate's results over every group, which planning reads to type arithmetic over them: the
// groups' totals and counts as a reference adds them up, whether the groups are in partitions or merged or the
// table is a global aggregate; a negative total or one past BIGINT leaves nothing known. Rows that come after a
// read are in the next one.
TEST(PartitionedAggHTTest, ResultRangeHoldsEveryGroupsValueAndRowsThatCameLater) {
    SumAndCount functions;
    // 2^62, so two of them make 2^63, one more than a BIGINT holds, while half + (half - 10) still
    // fits.
    const int64_t half = int64_t(1) << 62;
    struct Case {
        const char* name;
        std::vector<std::pair<int64_t, int64_t>> rows;
        bool global;
        bool merged;
        uint64_t workers = 1;
    };
    std::vector<std::pair<int64_t, int64_t>> negativeAmongMany = rowsOf(0, 140000, 1);
    // Key 139999 already holds 3 * 139999 = 419997, and this row brings it to exactly -1. One
    // group among 140000 is enough to make the range unknown.
    negativeAmongMany.emplace_back(139999, -3 * 139999 - 1);
    std::vector<std::pair<int64_t, int64_t>> overflowAmongMany = rowsOf(0, 140000, 1);
    // Key 7 holds 21, so these two rows take its total to 2^63 + 21. A single one of them would
    // still fit.
    overflowAmongMany.emplace_back(7, half);
    overflowAmongMany.emplace_back(7, half);
    const std::vector<Case> cases = {
        {"totals past the largest value", {{0, half}, {0, half - 10}, {1, 5}, {2, 0}}, false, false},
        {"the same merged", {{0, half}, {0, half - 10}, {1, 5}, {2, 0}}, false, true},
        {"many groups", rowsOf(0, 3000, 3), false, false},
        {"groups read on 8 threads", rowsOf(0, 140000, 2), false, false, 8},
        {"a negative total among them", negativeAmongMany, false, false, 8},
        {"a negative total", {{0, 7}, {1, -1}, {1, 0}}, false, false},
        {"negative values, totals none negative", {{0, -3}, {0, 4}, {1, 9}}, false, true},
        {"a global total", {{0, half}, {0, 12}}, true, false},
        {"a total past BIGINT", {{0, half}, {0, half}, {1, 1}}, false, false},
        {"a total past BIGINT among groups read on 8 threads", overflowAmongMany, false, false, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BufferManager manager;
        PartitionedAggHT table(manager, c.global ? std::vector<uint64_t>{} : std::vector<uint64_t>{0}, {1, 1},
                               functions.aggregates(), 0, 64);
        table.setWorkerCount(c.workers);
        // The reference, in 128 bits: a total past BIGINT is refused when it is read.
        std::map<int64_t, std::pair<__int128, uint64_t>> groups;
        // Each call adds the rows to the reference and folds a new local table into the shared
        // one, so later calls meet groups that are already there. A global aggregate keeps all its
        // rows under key 0 of the reference, whatever key they carry.
        auto add = [&](const std::vector<std::pair<int64_t, int64_t>>& rows) {
            for (const auto& [key, value] : rows) {
                auto& group = groups[c.global ? 0 : key];
                group.first += value;
                group.second++;
            }
            auto local = std::make_unique<AggregatePRLHashTable>(
                manager, c.global ? std::vector<LogicalType>{} : std::vector<LogicalType>{LogicalTypeId::BIGINT},
                c.global ? 2 : 16384, !c.global, functions.aggregates());
            if (c.global) {
                std::vector<Row> payload;
                for (const auto& row : rows) {
                    payload.push_back({Value(row.second), Value(row.second)});
                }
                // All rows go into one chunk, which is enough because the global case adds at most
                // two per call. A longer list would have to be split as in addRows.
                DataChunk chunk = makeChunk(KEY_VALUE, payload);
                local->addChunk(chunk);
                // Without a key there is nothing to spread the rows by, so the one group goes to
                // partition 0, also on later calls.
                table.merge(0, std::move(local));
            } else {
                addRows(*local, rows, nullptr);
                table.combineLocalHt(std::move(local));
            }
        };
        // Works out from the reference what may be known. If a total is negative or too large,
        // nonNegative must be false and the other fields of the sum are left unchecked. The range
        // of the counts is checked either way, since a bad sum does not affect it. Starting
        // largest at 0 is harmless, as it is compared only when no total is negative.
        auto expectRanges = [&] {
            bool fits = true;
            bool none = true;
            __int128 largest = 0;
            uint64_t count = 0;
            for (const auto& [key, group] : groups) {
                fits = fits && group.first <= std::numeric_limits<int64_t>::max();
                none = none && group.first >= 0;
                largest = std::max(largest, group.first);
                count = std::max(count, group.second);
            }
            const ColumnValueRange totals = table.resultRange(0);
            EXPECT_EQ(totals.nonNegative, fits && none);
            if (fits && none) {
                EXPECT_TRUE(totals.bounded);
                EXPECT_EQ(totals.largest, uint64_t(largest));
            }
            const ColumnValueRange counts = table.resultRange(1);
            EXPECT_EQ(counts.largest, count);
            EXPECT_TRUE(counts.fitsSigned);
        };
        add(c.rows);
        // The cases merged by finalize take no more rows afterwards; they check the range read
        // from the merged table.
        if (c.merged) {
            table.finalize();
        }
        expectRanges();
        expectRanges(); // read again, as it was kept
        if (!c.merged) {
            // More rows: a larger total, and then one below 0.
            add({{0, 1000}, {5, 3}});
            // The first case passes the limit here: 2^63 - 10 + 1000 no longer fits, so a range
            // that was known must become unknown. A range kept from the earlier read would fail.
            expectRanges();
            // Key 6 is new in the small cases and ends at -2. In "many groups" it holds 18 + 19 +
            // 20 = 57 and drops to 55, and the global total stays far above 0, so there the range
            // remains known.
            add({{6, -2}});
            expectRanges();
        }
    }
    // A distinct table aggregates its rows when it is built: before, nothing is known of its totals.
    BufferManager manager;
    PartitionedAggHT table(manager, {0}, {1, 1}, functions.aggregates(), 0, 64);
    table.setDistinct(true);
    PendingAggregateRows pending;
    // The third row repeats the first. Group 0 is then half + (half - 7) = 2^63 - 7, which fits;
    // counting the repeat would take it past BIGINT and leave the range unknown.
    DataChunk chunk = makeChunk(KEY_VALUE, {{Value(int64_t(0)), Value(half)},
                                            {Value(int64_t(0)), Value(half - 7)},
                                            {Value(int64_t(0)), Value(half)},
                                            {Value(int64_t(1)), Value(int64_t(3))}});
    table.addChunk(chunk, pending);
    table.combinePending(pending);
    // The rows have been handed over but not aggregated, so the range must not claim anything
    // about the totals yet.
    EXPECT_FALSE(table.resultRange(0).nonNegative);
    table.build();
    const ColumnValueRange totals = table.resultRange(0);
    EXPECT_TRUE(totals.nonNegative);
    EXPECT_EQ(totals.largest, 2 * uint64_t(half) - 7); // the repeated row counts once
    // Group 0 has two distinct rows and group 1 has one, so the largest count is 2.
    EXPECT_EQ(table.resultRange(1).largest, 2u);
}
