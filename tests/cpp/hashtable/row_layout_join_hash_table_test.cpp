/*
 * Checks a join hash table that copies rows in, or refers to rows kept in another table, and
 * returns the stored rows whose keys equal those of a probe chunk. Added rows stay unseen until
 * finalize indexes them, with one slot per distinct key and the rows of a key forming a group.
 * probe then hands out pairs batch by batch through a cursor the caller keeps, while match merely
 * sorts probe rows into found and not found. addRows uses a row's number as its payload, so a
 * result names the stored row behind it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/data_chunk.hpp"
#include "core/error_handler.hpp"
#include "hashtable/row_layout_join_hash_table.hpp"
#include "table_fixtures.hpp"
#include "test_support.hpp"

using namespace zelkor;
using table_fixtures::makeChunk;
using table_fixtures::Row;

namespace {

const std::vector<LogicalType> KEY_PAYLOAD = {LogicalTypeId::BIGINT, LogicalTypeId::BIGINT};

// Predicate rows (key, payload) = (keyOf(i), i) for i in [first, first + n).
template <class KeyOf> void addRows(RowLayoutJoinHashTable& table, int64_t first, int64_t n, KeyOf keyOf) {
    // Cuts the rows into chunks no longer than a standard vector; n = 0 adds no chunk at all.
    // Because the payload is the row number, a probe result tells which stored row it came from
    // even where many rows share a key. Threads may call this on one table at once, as long as
    // their ranges are disjoint.
    for (int64_t start = first; start < first + n; start += STANDARD_VECTOR_SIZE) {
        std::vector<Row> rows;
        for (int64_t i = start; i < std::min(first + n, start + int64_t(STANDARD_VECTOR_SIZE)); i++) {
            rows.push_back({Value(int64_t(keyOf(i))), Value(i)});
        }
        DataChunk chunk = makeChunk(KEY_PAYLOAD, rows);
        table.addChunk(chunk);
    }
}

// The hashes must be the ones the table computes for its own key columns, so the key chunk needs
// the same types in the same order as the table's key list.
Vector hashesOf(DataChunk& keys) {
    Vector hashes(LogicalType(LogicalTypeId::HASH), std::max(keys.count, STANDARD_VECTOR_SIZE));
    keys.hash(hashes);
    return hashes;
}

using ProbePair = std::pair<uint64_t, std::string>; // probe row, gathered payload

// Runs the cursor to its end. probeRow and chainOffset belong to the caller, start at 0 and are
// moved by probe, so nothing else may change them between calls. The end is reached when probeRow
// equals the number of keys, not when a batch comes back short.
std::vector<ProbePair> probeAll(const RowLayoutJoinHashTable& table, DataChunk& keys) {
    Vector hashes = hashesOf(keys);
    SelectionVector probeSel(STANDARD_VECTOR_SIZE);
    SelectionVector buildSel(STANDARD_VECTOR_SIZE);
    std::vector<ProbePair> pairs;
    uint64_t probeRow = 0, chainOffset = 0;
    while (probeRow < keys.count) {
        DataChunk payload;
        table.probe(probeRow, chainOffset, keys, hashes, probeSel, buildSel, payload);
        EXPECT_LE(payload.count, STANDARD_VECTOR_SIZE);
        // Entry i of probeSel and row i of the payload chunk form one pair.
        for (uint64_t i = 0; i < payload.count; i++) {
            pairs.emplace_back(probeSel.get(i), table_fixtures::rowText(payload, i));
        }
    }
    return pairs;
}

struct MatchResult {
    std::vector<sel_t> found;
    std::vector<sel_t> notFound;
};

MatchResult matchAll(const RowLayoutJoinHashTable& table, DataChunk& keys, Vector* injected = nullptr) {
    // Hashes can be supplied by the caller, which lets a test pair a key with a hash that is not
    // its own.
    Vector hashes = injected ? *injected : hashesOf(keys);
    // At least one entry even for an empty key chunk, because a selection without an index array
    // refuses writes. The counts below start at 0 since match leaves them as they are when there
    // are no keys.
    SelectionVector found(std::max<uint64_t>(keys.count, 1)), notFound(std::max<uint64_t>(keys.count, 1));
    uint64_t foundCount = 0, notFoundCount = 0;
    table.match(keys, hashes, found, foundCount, notFound, notFoundCount);
    MatchResult result;
    for (uint64_t k = 0; k < foundCount; k++) {
        result.found.push_back(found.get(k));
    }
    for (uint64_t k = 0; k < notFoundCount; k++) {
        result.notFound.push_back(notFound.get(k));
    }
    return result;
}

DataChunk bigintKeys(const std::vector<int64_t>& keys) {
    std::vector<Row> rows;
    for (int64_t k : keys) {
        rows.push_back({Value(k)});
    }
    return makeChunk({LogicalTypeId::BIGINT}, rows);
}

} // namespace

TEST(RowLayoutJoinHashTableTest, FinalizeResizesOnlyBeyondHalfLoad) {
    struct Case {
        int64_t rows;
        uint64_t capacity;
    };
    // Half of 16,384 is 8,192, which still fits; one row more doubles the array. 20,000 rows pass
    // half of 32,768 as well and end at 65,536 slots. The keys are distinct here, so there are as
    // many groups as rows.
    for (const Case& c : std::vector<Case>{{0, 16384}, {8192, 16384}, {8193, 32768}, {10000, 32768}, {20000, 65536}}) {
        SCOPED_TRACE(std::to_string(c.rows) + " rows");
        BufferManager manager;
        RowLayoutJoinHashTable table(manager, KEY_PAYLOAD, {0}, {1}, 16384, true);
        addRows(table, 0, c.rows, [](int64_t i) { return i; });
        // An empty table has nothing left to index and counts as ready from the start.
        EXPECT_EQ(table.isReady(), c.rows == 0);
        table.finalize();
        EXPECT_TRUE(table.isReady());
        EXPECT_EQ(table.getCapacity(), c.capacity);
        EXPECT_EQ(table.getSize(), static_cast<uint64_t>(c.rows));
        uint64_t occupied = 0;
        for (uint64_t s = 0; s < table.getCapacity(); s++) {
            occupied += table.getEntries()[s].blockNumber != 0;
        }
        EXPECT_EQ(occupied, static_cast<uint64_t>(c.rows)) << "every row has exactly one slot";
    }
}

TEST(RowLayoutJoinHashTableTest, SlotsGrowWithTheKeysNotTheRows) {
    // Three finalizes of 8,000 rows over 100 keys: the slot array holds 100 groups plus room for the rows of one
    // finalize, never a slot per row.
    BufferManager manager;
    RowLayoutJoinHashTable table(manager, KEY_PAYLOAD, {0}, {1}, 16384, true);
    for (int64_t round = 0; round < 3; round++) {
        // A round adds 80 rows to each of the 100 keys. From the second round on, groups plus
        // pending rows are 100 + 8,000 = 8,100, just within half of 16,384 slots, which is 8,192.
        addRows(table, round * 8000, 8000, [](int64_t i) { return i % 100; });
        table.finalize();
        EXPECT_EQ(table.getCapacity(), 16384u) << "round " << round;
    }
    addRows(table, 24000, 9000, [](int64_t i) { return i; });
    table.finalize();
    EXPECT_EQ(table.getCapacity(), 32768u) << "9,000 new keys and 100 groups pass half of 16,384 slots";
    DataChunk keys = bigintKeys({7, 24500});
    auto pairs = probeAll(table, keys);
    // Key 7 got 80 rows in each of the three rounds, and the last batch, whose keys start at
    // 24000, adds none to it.
    EXPECT_EQ(pairs.size(), 241u) << "240 rows of key 7, one of key 24500";
}

TEST(RowLayoutJoinHashTableTest, StoredRowIsKeysThenPayloadsWithoutAHash) {
    BufferManager manager;
    const std::vector<LogicalType> predicate = {LogicalTypeId::INTEGER, LogicalTypeId::STRING, LogicalTypeId::BIGINT};
    // The key column 2 comes first and the payload columns 1 and 0 follow in the order listed, so
    // the stored types are BIGINT, STRING, INTEGER whatever their order in the predicate.
    RowLayoutJoinHashTable table(manager, predicate, {2}, {1, 0}, 16384, true);
    EXPECT_EQ(table.getTypes(),
              (std::vector<LogicalType>{LogicalTypeId::BIGINT, LogicalTypeId::STRING, LogicalTypeId::INTEGER}));
    EXPECT_EQ(table.getPayloadTypes(), (std::vector<LogicalType>{LogicalTypeId::STRING, LogicalTypeId::INTEGER}));
    // An 8-byte heap pointer takes offset 0, the BIGINT 8 to 16, the string 16 to 40 and the
    // INTEGER 40 to 44. Padding to a multiple of 8 gives the width of 48.
    EXPECT_EQ(table.getLayout().getOffsets(), (std::vector<uint64_t>{8, 16, 40}))
        << "heap pointer first, then the columns";
    EXPECT_EQ(table.getRowWidth(), 48u) << "no hash after the columns";
    // Without a string column there is no heap pointer either, which leaves 2 * 8 bytes.
    RowLayoutJoinHashTable pairs(manager, KEY_PAYLOAD, {0}, {1}, 16384, true);
    EXPECT_EQ(pairs.getRowWidth(), 16u) << "two BIGINTs and nothing else";
    testing_support::expectRaises<GenericException>(
        [&] { RowLayoutJoinHashTable bad(manager, predicate, {}, {1}, 16384, true); },
        "A join hash table needs at least one key column");
}

TEST(RowLayoutJoinHashTableTest, ReuseTestComparesColumnListsInOrderAndTypesByColumn) {
    BufferManager manager;
    const std::vector<LogicalType> predicate = {LogicalTypeId::INTEGER, LogicalTypeId::INTEGER, LogicalTypeId::BIGINT,
                                                LogicalTypeId::BIGINT};
    // Column 3 is in neither list and so is not stored; the last type check depends on that.
    RowLayoutJoinHashTable table(manager, predicate, {0, 1}, {2}, 16384, true);
    struct Case {
        std::vector<uint64_t> keys;
        std::vector<uint64_t> payloads;
        bool serves;
    };
    // The lists have to be equal element by element. Fewer keys or payloads than the table has are
    // refused too, although the stored rows would contain those columns.
    const std::vector<Case> cases = {
        {{0, 1}, {2}, true}, {{1, 0}, {2}, false}, {{0, 1}, {2, 3}, false}, {{0}, {2}, false}, {{0, 1}, {}, false}};
    for (const auto& c : cases) {
        EXPECT_EQ(table.checkKeysAndPayloads(c.keys, c.payloads), c.serves);
    }
    EXPECT_TRUE(table.checksTypes(predicate));
    auto widened = predicate;
    // Column 1 is a key, so with another type for it the stored rows no longer serve the
    // predicate. Changing column 3 further down has no such effect.
    widened[1] = LogicalTypeId::BIGINT;
    EXPECT_FALSE(table.checksTypes(widened));
    widened = predicate;
    widened[3] = LogicalTypeId::STRING;
    EXPECT_TRUE(table.checksTypes(widened)) << "a column the table does not store does not matter";
}

TEST(RowLayoutJoinHashTableTest, RowsAddedAfterFinalizeStayInvisibleUntilTheNext) {
    BufferManager manager;
    RowLayoutJoinHashTable table(manager, KEY_PAYLOAD, {0}, {1}, 16384, true);
    addRows(table, 0, 3, [](int64_t i) { return i % 2; }); // keys 0, 1, 0
    table.finalize();
    // Key 2 has no row yet, so it would show at once if rows became visible before their finalize.
    DataChunk probeKeys = bigintKeys({0, 1, 2});
    auto firstPairs = probeAll(table, probeKeys);
    // The rows are stored as (0, 0), (1, 1), (0, 2). Probe row 0 therefore gets payloads 2 and 0,
    // and probe row 1 gets 1.
    EXPECT_EQ(firstPairs, (std::vector<ProbePair>{{0, "2"}, {0, "0"}, {1, "1"}})) << "a group's newest row first";

    addRows(table, 3, 2, [](int64_t) { return 2; });
    // Adding rows takes away the ready state, yet probing stays possible and works on the groups
    // of the last finalize.
    EXPECT_FALSE(table.isReady());
    EXPECT_EQ(probeAll(table, probeKeys), firstPairs) << "unindexed rows are not seen";
    table.finalize();
    auto pairs = probeAll(table, probeKeys);
    EXPECT_EQ(pairs, (std::vector<ProbePair>{{0, "2"}, {0, "0"}, {1, "1"}, {2, "4"}, {2, "3"}}))
        << "the second finalize indexes the new rows once, and the old ones are not indexed again";
    uint64_t occupied = 0;
    for (uint64_t s = 0; s < table.getCapacity(); s++) {
        occupied += table.getEntries()[s].blockNumber != 0;
    }
    EXPECT_EQ(occupied, 3u) << "one slot per key, however many rows it has";

    DataChunk empty = makeChunk(KEY_PAYLOAD, {});
    // The table was ready before this call, and a chunk of zero rows must not undo that, or
    // callers would have to finalize again for nothing.
    table.addChunk(empty);
    EXPECT_TRUE(table.isReady()) << "a chunk without rows changes nothing";
}

TEST(RowLayoutJoinHashTableTest, ProbeResumesAfterEvery1024Candidates) {
    BufferManager manager;
    RowLayoutJoinHashTable table(manager, KEY_PAYLOAD, {0}, {1}, 16384, true);
    // The 2,500 rows of key 42 carry payloads 0 to 2499. The three lone rows carry 2500 to 2502 as
    // key and payload alike.
    addRows(table, 0, 2500, [](int64_t) { return 42; });
    addRows(table, 2500, 3, [](int64_t i) { return i; });
    table.finalize();
    DataChunk keys = bigintKeys({42, 2501, 7, 2502});
    Vector hashes = hashesOf(keys);
    SelectionVector probeSel(STANDARD_VECTOR_SIZE), buildSel(STANDARD_VECTOR_SIZE);
    uint64_t probeRow = 0, chainOffset = 0;
    struct Step {
        uint64_t pairs;
        uint64_t probeRowAfter;
    };
    std::multiset<int64_t> payloadsOfRow0;
    // A batch holds 1,024 pairs, so the group of key 42 is spread over 1,024, 1,024 and 452. The
    // last call goes on with keys 2501 and 2502, skips the absent 7 and so returns 454. probeRow
    // stays 0 while the group is unfinished and stands at 4 afterwards.
    for (const Step& step : std::vector<Step>{{1024, 0}, {1024, 0}, {454, 4}}) {
        DataChunk payload;
        table.probe(probeRow, chainOffset, keys, hashes, probeSel, buildSel, payload);
        ASSERT_EQ(payload.count, step.pairs);
        EXPECT_EQ(probeRow, step.probeRowAfter);
        for (uint64_t i = 0; i < payload.count; i++) {
            if (probeSel.get(i) == 0) {
                payloadsOfRow0.insert(payload.getValue(0, i).getValueUnsafe<int64_t>());
            }
        }
        // Pairs 0 to 451 finish probe row 0. The next two belong to probe rows 1 and 3, since row
        // 2 has no match.
        if (step.pairs == 454) {
            EXPECT_EQ(probeSel.get(452), 1u);
            EXPECT_EQ(payload.getValue(0, 452).getValueUnsafe<int64_t>(), 2501);
            EXPECT_EQ(probeSel.get(453), 3u);
        }
    }
    // 2,500 different values, none negative and the largest 2499, can only be the payloads 0 to
    // 2499.
    EXPECT_EQ(payloadsOfRow0.size(), 2500u);
    EXPECT_EQ(*payloadsOfRow0.rbegin(), 2499);
    EXPECT_EQ(std::set<int64_t>(payloadsOfRow0.begin(), payloadsOfRow0.end()).size(), 2500u)
        << "every stored row is paired once";
    DataChunk payload;
    // probeRow already equals the number of keys, so a further call has to return an empty batch
    // and leave the cursor where it is.
    table.probe(probeRow, chainOffset, keys, hashes, probeSel, buildSel, payload);
    EXPECT_EQ(payload.count, 0u) << "a finished cursor yields nothing";
    EXPECT_EQ(probeRow, 4u);
}

// Groups around the batch size: the cursor must stop inside a group, resume there, and never drop or repeat the
// group's oldest row (a group of 1025 leaves exactly that row for the next call).
TEST(RowLayoutJoinHashTableTest, CursorResumesInsideAGroupAndEndsOnItsLastRow) {
    struct Case {
        int64_t groupRows;
        std::vector<uint64_t> pairsPerCall; // probing keys {5, 5, 6}, key 6 with one row
    };
    // The pairs add up to twice the group plus one for key 6. For 1,025 rows that is 2,051: the
    // first call stops one row before the group's end, the second returns that row and 1,023 of
    // the second group, and the third returns the remaining 2 and key 6.
    const std::vector<Case> cases = {{1023, {1024, 1023}},
                                     {1024, {1024, 1024, 1}},
                                     {1025, {1024, 1024, 3}},
                                     {2049, {1024, 1024, 1024, 1024, 3}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.groupRows) + " rows of one key");
        BufferManager manager;
        RowLayoutJoinHashTable table(manager, KEY_PAYLOAD, {0}, {1}, 16384, true);
        addRows(table, 0, c.groupRows, [](int64_t) { return 5; });
        addRows(table, c.groupRows, 1, [](int64_t) { return 6; });
        table.finalize();
        DataChunk keys = bigintKeys({5, 5, 6});
        Vector hashes = hashesOf(keys);
        SelectionVector probeSel(STANDARD_VECTOR_SIZE), buildSel(STANDARD_VECTOR_SIZE);
        uint64_t probeRow = 0, chainOffset = 0;
        // One list per probe row, filled across the calls, so a row lost or repeated at a batch
        // border shows in the order as well as in the count.
        std::vector<std::vector<int64_t>> paired(3);
        std::vector<uint64_t> counts;
        while (probeRow < keys.count) {
            DataChunk payload;
            table.probe(probeRow, chainOffset, keys, hashes, probeSel, buildSel, payload);
            counts.push_back(payload.count);
            for (uint64_t i = 0; i < payload.count; i++) {
                paired[probeSel.get(i)].push_back(payload.getValue(0, i).getValueUnsafe<int64_t>());
            }
        }
        EXPECT_EQ(counts, c.pairsPerCall);
        EXPECT_EQ(chainOffset, 0u) << "a finished cursor is back at a row's start";
        // The expected payloads run from groupRows - 1 down to 0. The row of key 6 was added after
        // the group, so its payload is groupRows.
        std::vector<int64_t> group(c.groupRows);
        for (int64_t i = 0; i < c.groupRows; i++) {
            group[i] = c.groupRows - 1 - i;
        }
        EXPECT_EQ(paired[0], group) << "each row of the group once, the newest first";
        EXPECT_EQ(paired[1], group);
        EXPECT_EQ(paired[2], std::vector<int64_t>{c.groupRows});
    }
}

TEST(RowLayoutJoinHashTableTest, ProbeWithoutPayloadsCarriesTheProbeRowsOnly) {
    BufferManager manager;
    // An empty payload list is legal. The payload chunk then has no columns, and its count alone
    // tells how many pairs a batch holds.
    RowLayoutJoinHashTable table(manager, KEY_PAYLOAD, {0}, {}, 16384, true);
    addRows(table, 0, 4, [](int64_t i) { return i / 2; }); // keys 0, 0, 1, 1
    table.finalize();
    DataChunk keys = bigintKeys({1, 9, 0});
    auto pairs = probeAll(table, keys);
    std::vector<uint64_t> rows;
    for (const auto& pair : pairs) {
        rows.push_back(pair.first);
        EXPECT_EQ(pair.second, "");
    }
    // Keys 1 and 0 have two stored rows each, so their probe rows appear twice even though there
    // is no value to tell the matches apart. Key 9 at row 1 is absent.
    EXPECT_EQ(rows, (std::vector<uint64_t>{0, 0, 2, 2}));
}

TEST(RowLayoutJoinHashTableTest, MatchListsEachRowOnceAndRejectsHashOnlyHits) {
    BufferManager manager;
    RowLayoutJoinHashTable table(manager, KEY_PAYLOAD, {0}, {1}, 16384, true);
    addRows(table, 0, 5, [](int64_t i) { return i < 3 ? 10 : 20 + i; }); // 10, 10, 10, 23, 24
    table.finalize();
    DataChunk keys = bigintKeys({10, 11, 23, 99, 24});
    Vector hashes = hashesOf(keys);
    // Row 3 carries the hash of key 10 but other key values: only a real key comparison rejects it.
    FlatVector::getData<uint64_t>(hashes)[3] = FlatVector::getData<uint64_t>(hashes)[0];
    MatchResult result = matchAll(table, keys, &hashes);
    EXPECT_EQ(result.found, (std::vector<sel_t>{0, 2, 4})) << "a row equal to three stored rows is found once";
    EXPECT_EQ(result.notFound, (std::vector<sel_t>{1, 3}));

    DataChunk none = bigintKeys({});
    SelectionVector found(1), notFound(1);
    // Starting values other than 0 show that an empty key chunk leaves both counts alone instead
    // of resetting them.
    uint64_t foundCount = 2, notFoundCount = 3;
    Vector noHashes = hashesOf(none);
    table.match(none, noHashes, found, foundCount, notFound, notFoundCount);
    EXPECT_EQ(foundCount, 2u);
    EXPECT_EQ(notFoundCount, 3u);
}

TEST(RowLayoutJoinHashTableTest, MatchIntoASelectionWithoutIndexesIsRefusedNotWrittenThroughNull) {
    BufferManager manager;
    RowLayoutJoinHashTable table(manager, KEY_PAYLOAD, {0}, {1}, 16384, true);
    addRows(table, 0, 2, [](int64_t i) { return i; });
    table.finalize();
    // Key 0 is stored and key 7 is not, so both lists are due an entry, and in either case the one
    // without indexes would have to be written.
    DataChunk keys = bigintKeys({0, 7});
    Vector hashes = hashesOf(keys);
    struct Case {
        const char* name;
        bool foundHasIndexes;
        bool notFoundHasIndexes;
    };
    for (const Case& c : {Case{"found", false, true}, Case{"not found", true, false}}) {
        SCOPED_TRACE(c.name);
        // A default SelectionVector stands for the identity mapping and has no index array. Only
        // one of the two lists is bound to it at a time, so the refusal can be seen for each list
        // separately.
        SelectionVector owned(2), identity;
        SelectionVector& found = c.foundHasIndexes ? owned : identity;
        SelectionVector& notFound = c.notFoundHasIndexes ? owned : identity;
        uint64_t foundCount = 0, notFoundCount = 0;
        testing_support::expectRaises<NotImplementedException>(
            [&] { table.match(keys, hashes, found, foundCount, notFound, notFoundCount); },
            "Cannot set an entry of an identity selection");
        // Both counts have to be 0, including that of the list which could have been written.
        EXPECT_EQ(foundCount + notFoundCount, 0u) << "nothing is reported";
    }
}

// Against a nested-loop reference: hub keys, long and short strings, two key columns,
// and rows added between finalizes.
TEST(RowLayoutJoinHashTableTest, ProbeAndMatchAgreeWithANestedLoopReference) {
    const std::vector<LogicalType> predicate = {LogicalTypeId::STRING, LogicalTypeId::BIGINT, LogicalTypeId::STRING};
    struct Case {
        const char* name;
        std::vector<uint64_t> keys;
        std::vector<uint64_t> payloads;
    };
    // The second case lists its keys as {1, 0}, so key order differs from column order, and the
    // probe chunk has to follow the key list, not the predicate.
    const std::vector<Case> cases = {{"string key", {0}, {2, 1}}, {"two key columns", {1, 0}, {2}}};
    // The fixed seed gives the same data in each run, so a failure can be repeated.
    std::mt19937_64 random(7);
    auto text = [&](uint64_t v) {
        // Short (inline) and long (heap) strings of the same numbers.
        return v % 3 == 0 ? "long-string-value-number-" + std::to_string(v) : "s" + std::to_string(v);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BufferManager manager;
        RowLayoutJoinHashTable table(manager, predicate, c.keys, c.payloads, 16384, true);
        std::vector<Row> stored;
        // Joins the key values in key list order and puts # after each, so that neighbouring
        // values stay apart in the reference key.
        auto storedKey = [&](const Row& row) {
            std::string key;
            for (uint64_t k : c.keys) {
                key += row[k].toString() + "#";
            }
            return key;
        };
        // Later rounds finalize a table that already has groups, so new rows join existing keys as
        // well as start new ones.
        for (int round = 0; round < 3; round++) {
            std::vector<Row> rows;
            for (int i = 0; i < 3000; i++) {
                // A third of the rows share a few hub keys.
                uint64_t v = i % 3 == 0 ? random() % 4 : random() % 5000;
                // The number column is v % 7, from the same v as the text, so rows with equal
                // texts also agree in the second key column and the two-column case still has
                // matches.
                rows.push_back({Value(text(v)), Value(int64_t(v % 7)), Value(text(random() % 100000))});
            }
            // The slice is not clipped at the end, so the number of rows has to stay a multiple of
            // 1,000; 3,000 rows give three chunks.
            for (uint64_t start = 0; start < rows.size(); start += 1000) {
                DataChunk chunk = makeChunk(predicate, {rows.begin() + start, rows.begin() + start + 1000});
                table.addChunk(chunk);
            }
            stored.insert(stored.end(), rows.begin(), rows.end());
            table.finalize();

            std::vector<Row> probes;
            std::vector<LogicalType> keyTypes;
            for (uint64_t k : c.keys) {
                keyTypes.push_back(predicate[k]);
            }
            std::vector<Row> probeRows;
            for (int i = 0; i < 700; i++) {
                // Stored numbers end at 4,999 while probes reach 5,999, so probes from 5,000 up
                // have no match. One probe in five aims at the four hub keys.
                uint64_t v = i % 5 == 0 ? random() % 4 : random() % 6000;
                // The last value is only a filler, since neither case uses column 2 as a key.
                Row full = {Value(text(v)), Value(int64_t(v % 7)), Value("")};
                probes.push_back(full);
                Row keyRow;
                for (uint64_t k : c.keys) {
                    keyRow.push_back(full[k]);
                }
                probeRows.push_back(keyRow);
            }
            DataChunk keys = makeChunk(keyTypes, probeRows);
            auto pairs = probeAll(table, keys);
            std::multiset<ProbePair> got(pairs.begin(), pairs.end());
            std::multimap<std::string, std::string> index;
            for (const Row& row : stored) {
                std::string payload;
                for (uint64_t p = 0; p < c.payloads.size(); p++) {
                    // Puts the same | between columns as the gathered payload text has, so both
                    // sides compare as strings.
                    payload += (p ? "|" : "") + row[c.payloads[p]].toString();
                }
                index.emplace(storedKey(row), payload);
            }
            // A multiset keeps repeats: two stored rows with equal keys and payloads must give two
            // equal pairs.
            std::multiset<ProbePair> expected;
            std::set<sel_t> expectedFound;
            for (uint64_t r = 0; r < probes.size(); r++) {
                auto range = index.equal_range(storedKey(probes[r]));
                for (auto it = range.first; it != range.second; ++it) {
                    expected.emplace(r, it->second);
                    expectedFound.insert(static_cast<sel_t>(r));
                }
            }
            ASSERT_EQ(got.size(), expected.size()) << "round " << round;
            EXPECT_TRUE(got == expected) << "round " << round;
            MatchResult result = matchAll(table, keys);
            EXPECT_EQ(std::set<sel_t>(result.found.begin(), result.found.end()), expectedFound);
            // A probe row belongs to exactly one of the two lists, so their sizes add up to the
            // number of probes even where a key has hundreds of stored rows.
            EXPECT_EQ(result.found.size() + result.notFound.size(), probes.size());
        }
    }
}

TEST(RowLayoutJoinHashTableTest, ConcurrentAddsKeepEveryRow) {
    BufferManager manager;
    RowLayoutJoinHashTable table(manager, KEY_PAYLOAD, {0}, {1}, 16384, true);
    constexpr int THREADS = 8;
    constexpr int64_t PER_THREAD = 50000;
    std::vector<std::thread> workers;
    for (int t = 0; t < THREADS; t++) {
        // t is captured by value because the loop changes it while the threads start. The ranges
        // are disjoint, so a payload occurs once in the whole table.
        workers.emplace_back([&, t] { addRows(table, t * PER_THREAD, PER_THREAD, [](int64_t i) { return i % 1000; }); });
    }
    for (auto& worker : workers) {
        // All workers are joined before finalize, so adding rows runs concurrently here but
        // indexing does not.
        worker.join();
    }
    table.finalize();
    EXPECT_EQ(table.getSize(), static_cast<uint64_t>(THREADS * PER_THREAD));
    std::vector<int64_t> probe;
    // 0, 37, ..., 999 are 28 keys. 400,000 rows over 1,000 keys are 400 a key, so 28 * 400 =
    // 11,200 pairs are due.
    for (int64_t k = 0; k < 1000; k += 37) {
        probe.push_back(k);
    }
    DataChunk keys = bigintKeys(probe);
    auto pairs = probeAll(table, keys);
    EXPECT_EQ(pairs.size(), probe.size() * THREADS * PER_THREAD / 1000);
    for (const auto& pair : pairs) {
        // The payload is the row number, and its remainder by 1,000 is the key the row was stored
        // under, so a pair from the wrong group is caught.
        EXPECT_EQ(std::stoll(pair.second) % 1000, probe[pair.first]);
    }
}

TEST(RowLayoutJoinHashTableTest, CastRehashesFromTheWidenedKeys) {
    BufferManager manager;
    const std::vector<LogicalType> narrow = {LogicalTypeId::INTEGER, LogicalTypeId::INTEGER};
    auto table = std::make_unique<RowLayoutJoinHashTable>(manager, narrow, std::vector<uint64_t>{0},
                                                          std::vector<uint64_t>{1}, 16384, true);
    std::vector<Row> rows;
    // 3,000 rows over 100 keys: key 7 has the thirty payloads 7, 107, ..., 2907.
    for (int32_t i = 0; i < 3000; i++) {
        rows.push_back({Value(i % 100), Value(i)});
    }
    for (uint64_t start = 0; start < rows.size(); start += 1000) {
        DataChunk chunk = makeChunk(narrow, {rows.begin() + start, rows.begin() + start + 1000});
        table->addChunk(chunk);
    }
    table->finalize();
    // Kept for comparison. cast works on the unique_ptr itself and may replace the table, so after
    // the second cast this pointer is compared but must not be followed.
    RowLayoutJoinHashTable* before = table.get();
    RowLayoutJoinHashTable::cast(manager, table, narrow);
    EXPECT_EQ(table.get(), before) << "equal types keep the table";

    RowLayoutJoinHashTable::cast(manager, table, KEY_PAYLOAD);
    EXPECT_NE(table.get(), before);
    EXPECT_TRUE(table->checksTypes(KEY_PAYLOAD));
    EXPECT_EQ(table->getSize(), 3000u);
    // The rows of the new table are indexed here before they are probed. The probe keys are hashed
    // as BIGINT, so the rows have to sit under the hashes of the widened keys.
    table->finalize();
    DataChunk keys = bigintKeys({7, 99, 100});
    auto pairs = probeAll(*table, keys);
    std::multiset<uint64_t> rowsPaired;
    for (const auto& pair : pairs) {
        rowsPaired.insert(pair.first);
        EXPECT_EQ(std::stoll(pair.second) % 100, pair.first == 0 ? 7 : 99);
    }
    EXPECT_EQ(rowsPaired.count(0), 30u);
    EXPECT_EQ(rowsPaired.count(1), 30u);
    EXPECT_EQ(rowsPaired.count(2), 0u);
}

TEST(RowLayoutJoinHashTableTest, CastAndCombineWidensAndAddsTheSourceRows) {
    BufferManager manager;
    const std::vector<LogicalType> narrow = {LogicalTypeId::INTEGER, LogicalTypeId::INTEGER};
    auto target = std::make_unique<RowLayoutJoinHashTable>(manager, narrow, std::vector<uint64_t>{0},
                                                           std::vector<uint64_t>{1}, 16384, true);
    DataChunk narrowRows = makeChunk(narrow, {{Value(1), Value(10)}, {Value(2), Value(20)}});
    target->addChunk(narrowRows);
    RowLayoutJoinHashTable source(manager, KEY_PAYLOAD, {0}, {1}, 16384, true);
    addRows(source, 0, 3, [](int64_t i) { return i + 1; }); // (1, 0), (2, 1), (3, 2)
    // The target is INTEGER and the source BIGINT, so the target becomes a BIGINT table with its
    // own two rows and then receives the source's three. The source is read, not emptied, and is
    // combined a second time below.
    RowLayoutJoinHashTable::castAndCombine(manager, target, source);
    EXPECT_TRUE(target->checksTypes(KEY_PAYLOAD));
    EXPECT_TRUE(target->checkKeysAndPayloads({0}, {1}));
    target->finalize();
    DataChunk keys = bigintKeys({1, 2, 3});
    auto pairs = probeAll(*target, keys);
    std::multiset<ProbePair> got(pairs.begin(), pairs.end());
    // Key 1 has payload 10 from the target and 0 from the source, key 2 has 20 and 1, and key 3
    // comes from the source alone. The multiset leaves the order within a key open.
    EXPECT_TRUE(got == (std::multiset<ProbePair>{{0, "10"}, {0, "0"}, {1, "20"}, {1, "1"}, {2, "2"}}));

    // The inherited combine goes through the same re-typing insertion.
    PRLHashTable& asBase = *target;
    asBase.combine(source);
    target->finalize();
    // Five rows plus the source's three again: unlike the plain table, a join table stores an
    // equal row each time it is added.
    EXPECT_EQ(probeAll(*target, keys).size(), 8u);
    PRLHashTable plain(manager, KEY_PAYLOAD, 16, true);
    testing_support::expectRaises<GenericException>(
        [&] { asBase.combine(plain); }, "A join hash table combines only with another join hash table");
}

TEST(RowLayoutJoinHashTableTest, BufferLimitFailureClaimsNoUnwrittenRow) {
    const std::vector<LogicalType> predicate = {LogicalTypeId::STRING, LogicalTypeId::BIGINT};
    std::vector<Row> rows;
    for (int64_t i = 0; i < 1000; i++) {
        rows.push_back({Value("a-long-string-key-" + std::to_string(i % 10)), Value(i)});
    }
    struct Case {
        const char* name;
        uint64_t room; // bytes left under the limit
    };
    // What one block takes from the limit: 262,136 + 8 = 262,144 bytes. With 1,000 bytes of room
    // the block for the strings is refused; with one block of room the strings get it and the row
    // block is refused.
    const uint64_t oneBlock = PRLHashTable::BLOCK_SIZE + 8;
    for (const Case& c : std::vector<Case>{{"no room for the strings", 1000}, {"no room for the rows", oneBlock}}) {
        SCOPED_TRACE(c.name);
        BufferManager manager;
        RowLayoutJoinHashTable table(manager, predicate, {0}, {1}, 16384, true);
        DataChunk chunk = makeChunk(predicate, rows);
        // Set after the table and the chunk are built, so the memory they already use does not
        // reduce the room.
        manager.setLimit(manager.getUsedMemory() + c.room);
        testing_support::expectRaises<GenericException>([&] { table.addChunk(chunk); },
                                                        "Could not allocate block of 262144 bytes");
        EXPECT_EQ(table.getSize(), 0u) << "no row is claimed unless all of it can be written";
        EXPECT_EQ(table.getBlockCount(), 0u);
        // After the failure the table has to work as an empty one: it can be finalized and probed,
        // and later takes the same chunk again.
        table.finalize();
        DataChunk keys = makeChunk({LogicalTypeId::STRING}, {{Value("a-long-string-key-3")}});
        EXPECT_TRUE(probeAll(table, keys).empty());

        manager.setLimit(BufferManager::NO_LIMIT);
        table.addChunk(chunk);
        table.finalize();
        EXPECT_EQ(table.getSize(), 1000u);
        // 1,000 rows over 10 keys are 100 rows of key 3. More would mean that rows of the failed
        // attempt had been kept.
        EXPECT_EQ(probeAll(table, keys).size(), 100u);
    }
}

TEST(RowLayoutJoinHashTableTest, OneFinalizeSizesTheSlotsByTheGroupsItFinds) {
    // A single finalize of many rows: the slots follow the keys found while indexing, neither a slot per row (a
    // relation of 200,000 rows over 100 keys needs a few hundred slots, not 524,288) nor too few for new keys.
    struct Case {
        const char* name;
        int64_t rows;
        // A plain function pointer, so the lambdas in the cases must not capture anything.
        int64_t (*keyOf)(int64_t);
        uint64_t groups;
        uint64_t capacity;
    };
    // For 300,000 keys half of 524,288 slots is too little, so 1,048,576 follow. In the last case
    // 50 keys from the first 100,000 rows and 100,000 new ones make 100,050 groups, which pass
    // half of 131,072 slots and fit in half of 262,144.
    const std::vector<Case> cases = {
        {"few keys", 200000, [](int64_t i) { return i % 100; }, 100, 32768},
        {"every row its own key", 300000, [](int64_t i) { return i * 7; }, 300000, 1048576},
        {"few keys, then every row new", 200000, [](int64_t i) { return i < 100000 ? i % 50 : i; }, 100050, 262144},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BufferManager manager;
        RowLayoutJoinHashTable table(manager, KEY_PAYLOAD, {0}, {1}, 16384, true);
        addRows(table, 0, c.rows, c.keyOf);
        table.finalize();
        EXPECT_EQ(table.getCapacity(), c.capacity);
        uint64_t occupied = 0;
        for (uint64_t s = 0; s < table.getCapacity(); s++) {
            occupied += table.getEntries()[s].blockNumber != 0;
        }
        EXPECT_EQ(occupied, c.groups) << "one slot per key";
        // Every row is found under its key, whichever growth indexed it.
        std::vector<int64_t> probes;
        std::map<int64_t, uint64_t> expected;
        // A step of 997 samples 201 or 301 rows. Where keys are few, the same key is probed
        // several times and its pairs come back each time, so `want` adds the group size per probe
        // and not per distinct key.
        for (int64_t i = 0; i < c.rows; i += 997) {
            probes.push_back(c.keyOf(i));
        }
        for (int64_t i = 0; i < c.rows; i++) {
            expected[c.keyOf(i)]++;
        }
        uint64_t want = 0;
        for (int64_t key : probes) {
            want += expected[key];
        }
        DataChunk keys = bigintKeys(probes);
        EXPECT_EQ(probeAll(table, keys).size(), want);
    }
}

TEST(RowLayoutJoinHashTableTest, ClearedTableFindsTheRowsAddedAfterwardsAndNoneBefore) {
    // A table cleared after holding (and laying out) many rows numbers its rows from 0 again: the rows added then
    // must all be indexed and found, and none of the old ones.
    struct Case {
        const char* name;
        int64_t before;
        int64_t after;
    };
    const std::vector<Case> cases = {
        {"fewer rows than before", 20000, 300},
        {"as many rows as before", 5000, 5000},
        {"more rows than before", 700, 9000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BufferManager manager;
        RowLayoutJoinHashTable table(manager, KEY_PAYLOAD, {0}, {1}, 16384, true);
        addRows(table, 0, c.before, [](int64_t i) { return i % 50; });
        table.finalize();
        table.clear();
        EXPECT_EQ(table.getSize(), 0u);
        // Keys 100..109 are new; key 7 held old rows only.
        addRows(table, 1000000, c.after, [](int64_t i) { return 100 + i % 10; });
        table.finalize();
        DataChunk keys = bigintKeys({7, 100, 109});
        auto pairs = probeAll(table, keys);
        // Two of the ten new keys are probed, so a fifth of the rows is due: 60, 1,000 and 1,800
        // pairs in the three cases.
        uint64_t expected = 0;
        for (int64_t i = 1000000; i < 1000000 + c.after; i++) {
            expected += (100 + i % 10 == 100 || 100 + i % 10 == 109) ? 1 : 0;
        }
        EXPECT_EQ(pairs.size(), expected);
        for (const ProbePair& pair : pairs) {
            EXPECT_NE(pair.first, 0u) << "a match for a key only the cleared rows held: " << pair.second;
        }
    }
}

TEST(RowLayoutJoinHashTableTest, TableOverManyRowsOfFewKeysHoldsLittleMoreThanTheirColumns) {
    // Rows of two BIGINTs (16 bytes of columns) over a few thousand keys, added in several finalized steps as a
    // recursive relation grows: everything the table holds in row blocks and slots stays within 18 bytes a row.
    BufferManager manager;
    // The baseline before the table exists, so that the difference taken later covers what the
    // table holds.
    const uint64_t before = manager.getUsedMemory();
    {
        RowLayoutJoinHashTable table(manager, KEY_PAYLOAD, {0}, {1}, 16384, true);
        const int64_t rows = 1000000;
        for (int64_t first = 0; first < rows; first += rows / 8) {
            // 7919 and 5000 have no common factor, so 5,000 consecutive rows cover each key once.
            // A million rows make 200 a key, scattered over the row blocks, and the two probed
            // keys give 400 pairs.
            addRows(table, first, rows / 8, [](int64_t i) { return (i * 7919) % 5000; });
            table.finalize();
        }
        const uint64_t held = manager.getUsedMemory() - before;
        // The columns take 16 bytes a row, which leaves 2 for the slots and whatever else the
        // table holds.
        EXPECT_LE(held, 18u * uint64_t(rows)) << held / rows << " bytes a row";
        DataChunk keys = bigintKeys({0, 4999});
        EXPECT_EQ(probeAll(table, keys).size(), 400u);
    }
}

namespace {

// Rows (a, key, p) = (i, keyOf(i), i % 1000) of a distinct table; the join tables below key on `key` and carry
// (p, a), so keys and payloads sit at other offsets in the stored rows than in a copied row.
const std::vector<LogicalType> STORED_ROW = {LogicalTypeId::BIGINT, LogicalTypeId::BIGINT, LogicalTypeId::INTEGER};

// The target is a distinct table, but column a is the row number i, so rows with different i are
// all stored and a new range adds n rows over all partitions together.
template <class KeyOf> void storeRows(PartitionedPRLHashTable& rows, int64_t first, int64_t n, KeyOf keyOf) {
    for (int64_t start = first; start < first + n; start += STANDARD_VECTOR_SIZE) {
        std::vector<Row> chunkRows;
        for (int64_t i = start; i < std::min(first + n, start + int64_t(STANDARD_VECTOR_SIZE)); i++) {
            chunkRows.push_back({Value(i), Value(int64_t(keyOf(i))), Value(int32_t(i % 1000))});
        }
        DataChunk chunk = makeChunk(STORED_ROW, chunkRows);
        rows.addChunk(chunk);
    }
}

// Stores n more rows and references exactly them, as a pass's delta is: each partition's rows past its size
// before.
template <class KeyOf>
void storeAndReference(PartitionedPRLHashTable& rows, RowLayoutJoinHashTable& join, int64_t first, int64_t n,
                       KeyOf keyOf) {
    // `before` serves twice: subtracted from the new sizes it gives how many rows a partition
    // gained, and passed on it tells where they begin. A partition that grew from 40 to 55 rows
    // yields 15 rows starting at row 40. This relies on new rows being appended behind the old
    // ones.
    std::vector<uint64_t> before = rows.getPartitionsSize();
    storeRows(rows, first, n, keyOf);
    std::vector<uint64_t> added = rows.getPartitionsSize();
    for (uint64_t p = 0; p < added.size(); p++) {
        added[p] -= before[p];
    }
    join.referenceRows(rows, added, &before);
    join.finalize();
}

} // namespace

TEST(RowLayoutJoinHashTableTest, ReferencingTableProbesAndMatchesEveryStoredRowOfItsKey) {
    struct Case {
        const char* name;
        int64_t (*keyOf)(int64_t);
    };
    // Lone keys (laid out into their slots), few large groups, a hub beside lone keys, and lone keys that later
    // rows join (a lone laid-out row becomes a group again).
    const Case cases[] = {
        {"distinct", [](int64_t i) { return i; }},
        {"few keys", [](int64_t i) { return i % 7; }},
        {"hub and lone", [](int64_t i) { return i % 2 == 0 ? int64_t(0) : i; }},
        {"lone then joined", [](int64_t i) { return i % 1150; }},
    };
    // Steps of the size of a first fill, of small deltas that stay linked and of larger ones laid out again.
    const int64_t steps[] = {1000, 100, 50, 2000, 300};
    // With i % 1150 the first three steps, 1,000 + 100 + 50 rows, use each of the 1,150 keys once.
    // The fourth step then adds rows to keys that had a single one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BufferManager manager;
        PartitionedPRLHashTable rows(manager, STORED_ROW, 64);
        // The last argument makes the table refer to stored rows instead of copying them. The key
        // is stored column 1 and the payloads are columns 2 and 0, so a gathered payload reads
        // p|a.
        RowLayoutJoinHashTable join(manager, STORED_ROW, {1}, {2, 0}, 16384, true, true);
        std::multiset<std::string> all;
        int64_t first = 0;
        for (int64_t n : steps) {
            storeAndReference(rows, join, first, n, c.keyOf);
            first += n;
            ASSERT_EQ(join.getSize(), uint64_t(first));
            std::vector<int64_t> keys;
            std::multiset<std::string> expected;
            // Starts at -2, a key that none of the cases stores. The step of 3 keeps the probe
            // chunk smaller for larger tables.
            for (int64_t k = -2; k < first + 2; k += (first > 600 ? 3 : 1)) {
                keys.push_back(k);
            }
            // The probed keys are distinct, so a key leads back to one probe row, and one walk
            // over the stored rows yields the expected pairs.
            std::map<int64_t, uint64_t> keyRow;
            for (uint64_t r = 0; r < keys.size(); r++) {
                keyRow[keys[r]] = r;
            }
            for (int64_t i = 0; i < first; i++) {
                auto found = keyRow.find(c.keyOf(i));
                if (found != keyRow.end()) {
                    // Written as probe row:p|a. Stored row 1500 found by probe row 4 reads
                    // 4:500|1500.
                    expected.insert(std::to_string(found->second) + ":" + std::to_string(i % 1000) + "|" +
                                    std::to_string(i));
                }
            }
            DataChunk keyChunk = bigintKeys(keys);
            std::multiset<std::string> got;
            for (const ProbePair& pair : probeAll(join, keyChunk)) {
                got.insert(std::to_string(pair.first) + ":" + pair.second);
            }
            ASSERT_EQ(got, expected) << "after " << first << " rows";
            MatchResult matched = matchAll(join, keyChunk);
            std::set<sel_t> foundRows(matched.found.begin(), matched.found.end());
            // The set drops repeats, so the sizes differ if match lists a probe row more than once
            // for a group of several rows.
            EXPECT_EQ(foundRows.size(), matched.found.size()) << "a key row found twice";
            EXPECT_EQ(matched.found.size() + matched.notFound.size(), keys.size());
            for (uint64_t r = 0; r < keys.size(); r++) {
                bool present = false;
                for (int64_t i = 0; i < first && !present; i++) {
                    present = c.keyOf(i) == keys[r];
                }
                EXPECT_EQ(foundRows.count(sel_t(r)) == 1, present) << "key " << keys[r];
            }
        }
    }
}

TEST(RowLayoutJoinHashTableTest, ReferencingTableHoldsAnAddressARowNotACopy) {
    // Two BIGINT columns over a few thousand keys, referenced in several steps as a recursive relation grows: a
    // table that copied the rows would hold their 16 bytes and a reference to each in its laid-out groups.
    BufferManager manager;
    PartitionedPRLHashTable rows(manager, KEY_PAYLOAD, 64);
    RowLayoutJoinHashTable join(manager, KEY_PAYLOAD, {0}, {1}, 16384, true, true);
    const int64_t total = 1000000;
    int64_t first = 0;
    // The steps add up to 1,000,000 and become small next to what is already indexed, so both
    // large and small deltas contribute to the memory measured at the end.
    for (int64_t n : {400000, 200000, 150000, 100000, 90000, 40000, 15000, 5000}) {
        std::vector<uint64_t> before = rows.getPartitionsSize();
        for (int64_t start = first; start < first + n; start += STANDARD_VECTOR_SIZE) {
            std::vector<Row> chunkRows;
            for (int64_t i = start; i < std::min(first + n, start + int64_t(STANDARD_VECTOR_SIZE)); i++) {
                chunkRows.push_back({Value(int64_t((i * 7919) % 5000)), Value(i)});
            }
            DataChunk chunk = makeChunk(KEY_PAYLOAD, chunkRows);
            rows.addChunk(chunk);
        }
        // The same delta as in storeAndReference: rows gained per partition, starting at the sizes
        // taken before the step.
        std::vector<uint64_t> added = rows.getPartitionsSize();
        for (uint64_t p = 0; p < added.size(); p++) {
            added[p] -= before[p];
        }
        join.referenceRows(rows, added, &before);
        join.finalize();
        first += n;
    }
    ASSERT_EQ(first, total);
    // memoryBytes leaves out the 16 bytes a row that `rows` holds. An address takes 8 bytes, so 2
    // a row remain for the slots and the rest.
    EXPECT_LE(join.memoryBytes(), 10u * uint64_t(total)) << join.memoryBytes() / total << " bytes a row";
    DataChunk keys = bigintKeys({0, 4999});
    EXPECT_EQ(probeAll(join, keys).size(), 400u);
}

TEST(RowLayoutJoinHashTableTest, ReferencingTableReadsOnlyTheRowsOfTheTableAndGenerationItWasFilledFrom) {
    BufferManager manager;
    PartitionedPRLHashTable rows(manager, STORED_ROW, 64);
    PartitionedPRLHashTable other(manager, STORED_ROW, 64);
    RowLayoutJoinHashTable join(manager, STORED_ROW, {1}, {2, 0}, 16384, true, true);
    EXPECT_TRUE(join.readsRowsOf(&other)) << "a table naming no row reads any";
    storeAndReference(rows, join, 0, 500, [](int64_t i) { return i % 10; });
    EXPECT_TRUE(join.readsRowsOf(&rows));
    // These rows are stored but not referenced. The join table stays valid because growing the
    // stored table does not move the 500 rows it refers to.
    storeRows(rows, 500, 100, [](int64_t i) { return i; });
    EXPECT_TRUE(join.readsRowsOf(&rows)) << "rows added later leave the earlier ones where they are";
    EXPECT_FALSE(join.readsRowsOf(&other));
    EXPECT_FALSE(join.readsRowsOf(nullptr));
    // Rows of another table cannot join those of the first.
    storeRows(other, 0, 10, [](int64_t i) { return i; });
    std::vector<uint64_t> now = other.getPartitionsSize();
    // `join` already refers to `rows`, and its references have to lead into a single stored table,
    // so the call throws.
    EXPECT_THROW(join.referenceRows(other, now, nullptr), std::exception);

    // Every change that moves or drops stored rows makes the table stale.
    auto widened = std::make_unique<PartitionedPRLHashTable>(manager, STORED_ROW, 64);
    storeRows(*widened, 0, 500, [](int64_t i) { return i % 10; });
    // A separate join table, because the cast makes its references stale while `join` is still
    // needed with `rows`.
    RowLayoutJoinHashTable overWidened(manager, STORED_ROW, {1}, {2, 0}, 16384, true, true);
    overWidened.referenceRows(*widened, widened->getPartitionsSize(), nullptr);
    overWidened.finalize();
    PartitionedPRLHashTable::cast(manager, widened,
                                  {LogicalTypeId::BIGINT, LogicalTypeId::DOUBLE, LogicalTypeId::INTEGER});
    EXPECT_FALSE(overWidened.readsRowsOf(widened.get())) << "retyped rows moved";
    // The object stays at the same address, so comparing addresses alone would still answer yes;
    // the check must also notice that the rows were dropped.
    rows.clear();
    EXPECT_FALSE(join.readsRowsOf(&rows)) << "cleared rows are gone";

    // A cleared join table starts over and may reference the rows as they are now.
    join.clear();
    EXPECT_TRUE(join.readsRowsOf(&rows));
    // Before the clear key 3 had 50 referenced rows: 3, 13, ..., 493. Now it has one, with p = 3
    // and a = 3, and a leftover reference would show as an extra pair. Key 700 has no row.
    storeAndReference(rows, join, 0, 20, [](int64_t i) { return i; });
    DataChunk keys = bigintKeys({3, 700});
    std::vector<ProbePair> pairs = probeAll(join, keys);
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(pairs[0].second, "3|3");
}

TEST(RowLayoutJoinHashTableTest, ReferencingTableTakesNoCopiedRowAndIsNeverCopied) {
    BufferManager manager;
    PartitionedPRLHashTable rows(manager, KEY_PAYLOAD, 64);
    RowLayoutJoinHashTable join(manager, KEY_PAYLOAD, {0}, {1}, 16384, true, true);
    // Copying and referencing exclude each other: a table built for references refuses added
    // chunks, and further down a table with copied rows refuses references.
    EXPECT_THROW(addRows(join, 0, 10, [](int64_t i) { return i; }), std::exception);
    RowLayoutJoinHashTable copying(manager, KEY_PAYLOAD, {0}, {1}, 16384, true);
    addRows(copying, 0, 10, [](int64_t i) { return i; });
    // `rows` is empty at this point, so the refusal does not come from the rows being offered.
    EXPECT_THROW(copying.referenceRows(rows, rows.getPartitionsSize(), nullptr), std::exception);
    // Rows a string column points into another table's heap for are not referenced.
    EXPECT_FALSE(RowLayoutJoinHashTable::canReference({LogicalTypeId::BIGINT, LogicalTypeId::STRING}));
    EXPECT_TRUE(RowLayoutJoinHashTable::canReference({LogicalTypeId::BIGINT, LogicalTypeId::DOUBLE}));
}
