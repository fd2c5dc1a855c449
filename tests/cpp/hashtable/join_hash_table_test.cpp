/*
 * Builds join hash tables from small chunks and checks their layout, their errors and the pairs a
 * probe returns, the latter against hand-worked numbers or a nested loop. Rows are hashed on their
 * key columns and sunk, the directory is laid out as running bucket ends, the rows are built into
 * their buckets, and two closing calls end the build before the probing starts. A probe keeps its
 * place in two counters owned by the caller, who calls again until the probe rows run out. Build
 * and probe rows must be hashed alike, because the hash picks the bucket in which a match is
 * looked for.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/data_chunk.hpp"
#include "core/error_handler.hpp"
#include "hashtable/join_hash_table.hpp"
#include "hashtable/prl_hash_table.hpp"
#include "kernels/join/join_probe.hpp"
#include "table_fixtures.hpp"
#include "test_support.hpp"

using namespace zelkor;
using table_fixtures::makeChunk;
using table_fixtures::Row;
using testing_support::expectRaises;

namespace {

// Hashes only the columns listed in `keys`, so a probe chunk may hold its key at another position
// than the build chunk. The vector has room for at least STANDARD_VECTOR_SIZE hashes and grows
// with larger chunks, such as the 1,500-row probe below.
Vector hashesOf(DataChunk& chunk, const std::vector<uint64_t>& keys) {
    Vector hashes(LogicalType(LogicalTypeId::HASH), std::max(chunk.count, STANDARD_VECTOR_SIZE));
    chunk.hash(hashes, keys);
    return hashes;
}

// Sinks the chunks from `threads` threads, then builds the buckets in `threads` disjoint ranges.
void buildTable(JoinHashTable& table, std::vector<DataChunk>& chunks, uint64_t threads = 1) {
    const auto& keys = table.getKeys();
    std::vector<std::thread> workers;
    for (uint64_t t = 0; t < threads; t++) {
        workers.emplace_back([&, t] {
            // Strides share out the chunks without a lock: with 8 chunks and 4 threads, thread 1
            // sinks chunks 1 and 5. `t` is captured by value because the loop goes on changing it
            // while the thread runs.
            for (uint64_t c = t; c < chunks.size(); c += threads) {
                Vector hashes = hashesOf(chunks[c], keys);
                table.addDataChunkSel(hashes, chunks[c]);
            }
        });
    }
    // The directory is laid out from the counts of the sunk rows, so every sink has to end before
    // initDirectory.
    for (auto& worker : workers) {
        worker.join();
    }
    // The joined threads must leave the vector before it is reused: the second join loop would
    // otherwise call join on a thread that is no longer joinable, which throws.
    workers.clear();
    table.initDirectory();
    // Rounded up so that the ranges reach the last bucket: 64 buckets and 2 threads give 0 to 31
    // and 32 to 63.
    const uint64_t perThread = (table.getBuckets() + threads - 1) / threads;
    for (uint64_t t = 0; t < threads; t++) {
        uint64_t from = t * perThread;
        // With fewer buckets than threads the later ones get no range. One bucket and 4 threads
        // give perThread 1; thread 0 builds bucket 0, and thread 1 would start at 1, past the end.
        if (from >= table.getBuckets()) {
            break;
        }
        // build takes an inclusive last bucket, hence the minus one. `from` and `to` are copied
        // into the thread, as they go out of scope with this loop pass.
        uint64_t to = std::min(table.getBuckets(), from + perThread) - 1;
        workers.emplace_back([&table, from, to] { table.build(from, to); });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    // From here on addDataChunkSel and build raise, so this has to follow the last build thread.
    table.clearStats();
    table.setReady();
}

using PairText = std::pair<uint64_t, std::string>; // probe row, build row's text

// Probes the whole chunk by calling probe until `probeRow` reaches the row count. `probeRow` and
// `bucketOffset` carry the position from call to call and must not be reset in between, or a
// bucket with more than 1,024 matches would start over. In a condition the first number is the
// probe column, the second the table's column.
std::vector<PairText> probeAll(JoinHashTable& table, DataChunk& probe, const std::vector<uint64_t>& probeKeys,
                               const std::vector<JoinCondition>& conditions) {
    Vector hashes = hashesOf(probe, probeKeys);
    SelectionVector selProbe(STANDARD_VECTOR_SIZE), selBuild(STANDARD_VECTOR_SIZE);
    uint64_t probeRow = 0, bucketOffset = 0;
    std::vector<PairText> pairs;
    while (probeRow < probe.count) {
        uint64_t n = table.probe(probeRow, bucketOffset, probe, hashes, selProbe, selBuild, conditions);
        for (uint64_t i = 0; i < n; i++) {
            // The pair is turned into text at once, since the next call fills the same two
            // selection vectors again.
            pairs.emplace_back(selProbe.get(i), table_fixtures::rowText(table.getDataChunk(), selBuild.get(i)));
        }
    }
    return pairs;
}

} // namespace

// The count is the smallest power of two not below the estimate: 5 gives 8, 8 stays 8, 1025 gives
// 2048. Buckets minus one is then a mask of ones, the form in which these tests hand it to
// homeSlot. An estimate of 0 still gives one bucket.
TEST(JoinHashTableTest, BucketCountIsTheEstimatesNextPowerOfTwo) {
    Predicate predicate("p", 2);
    struct Case {
        uint64_t estimate;
        uint64_t buckets;
    };
    for (const Case& c : std::vector<Case>{{0, 1}, {5, 8}, {8, 8}, {1025, 2048}}) {
        JoinHashTable table(predicate, {0}, {1}, c.estimate);
        EXPECT_EQ(table.getBuckets(), c.buckets) << c.estimate;
    }
    expectRaises<GenericException>([&] { JoinHashTable bad(predicate, {}, {1}, 4); },
                                   "A join hash table needs at least one key column");
}

// Keys and payloads are stored; when no payload is named, the first column that is not a key is
// stored as well. Key {1} brings in column 0, key {2} also column 0, and with all three columns as
// keys nothing is left to add. A named payload stops this: {0} with {2} leaves column 1 out.
TEST(JoinHashTableTest, StoresTheKeysAndPayloadsOrTheFirstOtherColumn) {
    Predicate predicate("p", 3);
    struct Case {
        std::vector<uint64_t> keys;
        std::vector<uint64_t> payloads;
        std::vector<bool> stored;
    };
    const std::vector<Case> cases = {{{1}, {}, {true, true, false}},
                                     {{0, 1, 2}, {}, {true, true, true}},
                                     {{0}, {2}, {true, false, true}},
                                     {{2}, {}, {true, false, true}}};
    for (const auto& c : cases) {
        JoinHashTable table(predicate, c.keys, c.payloads, 4);
        for (uint64_t col = 0; col < 3; col++) {
            EXPECT_EQ(table.isStored(col), c.stored[col]) << "column " << col;
        }
    }
    // checkKeys wants both lists to be the same in length and order, so fewer keys or a repeated
    // payload fail as surely as swapped keys.
    JoinHashTable table(predicate, {0, 2}, {1}, 4);
    EXPECT_TRUE(table.checkKeys({0, 2}, {1}));
    EXPECT_FALSE(table.checkKeys({2, 0}, {1})) << "key columns are matched by position";
    EXPECT_FALSE(table.checkKeys({0}, {1}));
    EXPECT_FALSE(table.checkKeys({0, 2}, {1, 1}));
}

// Position 0 holds hash 1 and position 1 holds hash 0. Selecting position 1 alone gives the mask
// of hash 0, 0xE001; over both rows the tag is 0xE1E1, so hash 1 must add at least the bits
// 0x01E0. No rows give an empty tag.
TEST(JoinHashTableTest, BloomTagsAreTheUnionOfTheRowMasks) {
    Vector hashes(LogicalType(LogicalTypeId::HASH), STANDARD_VECTOR_SIZE);
    FlatVector::getData<uint64_t>(hashes)[0] = 1;
    FlatVector::getData<uint64_t>(hashes)[1] = 0;
    SelectionVector identity;
    SelectionVector second = testing_support::makeSelection({1});
    EXPECT_EQ(bloomFilter16BitVector(hashes, second, 1), 0xE001);
    EXPECT_EQ(bloomFilter16BitVector(hashes, identity, 2), 0xE1E1);
    EXPECT_EQ(bloomFilter16BitVector(hashes, identity, 0), 0);
    // The first argument is the filter's width in bits: 0 gives no tag at all, 16 the same tag as
    // above, and 8 is refused.
    EXPECT_EQ(bloomFilterBitVector(0, hashes, identity, 2), 0u);
    EXPECT_EQ(bloomFilterBitVector(16, hashes, identity, 2), 0xE1E1u);
    expectRaises<NotImplementedException>([&] { bloomFilterBitVector(8, hashes, identity, 2); },
                                          "Error, bloom filter size not supported");
}

TEST(JoinHashTableTest, DirectoryHoldsRunningEndsAndRowsAreGroupedByBucket) {
    Predicate predicate("edge", 3);
    const std::vector<LogicalType> types = {LogicalTypeId::BIGINT, LogicalTypeId::BIGINT, LogicalTypeId::BIGINT};
    // Ten rows leave at least 54 of the 64 buckets empty. 3,000 rows come in three chunks, so that
    // both threads sink: one takes chunks 0 and 2, the other chunk 1.
    for (int64_t total : {10, 3000}) {
        SCOPED_TRACE(std::to_string(total) + " rows");
        JoinHashTable table(predicate, {0}, {}, 64);
        std::vector<DataChunk> chunks;
        for (int64_t start = 0; start < total; start += 1000) {
            std::vector<Row> rows;
            for (int64_t i = start; i < std::min(total, start + 1000); i++) {
                rows.push_back({Value(i), Value(-i), Value(i * 7)});
            }
            chunks.push_back(makeChunk(types, rows));
            // A CONSTANT column gives its value to every row.
            chunks.back().columns[1].reference(Value(int64_t(-5)));
        }
        buildTable(table, chunks, 2);
        DataChunk& built = table.getDataChunk();
        EXPECT_EQ(built.count, static_cast<uint64_t>(total));
        EXPECT_EQ(built.capacity, static_cast<uint64_t>(total));
        const uint64_t* directory = table.getDirectory();
        std::set<int64_t> seen;
        // A bucket's end is also the next one's start, so the directory needs no separate starts.
        // Ends of 2 and 5 would put rows 0 and 1 in bucket 0 and rows 2 to 4 in bucket 1. The tag
        // shares the word and has to be masked off first.
        uint64_t start = 0;
        for (uint64_t b = 0; b < table.getBuckets(); b++) {
            uint64_t end = directory[b] & DIRECTORY_OFFSET_MASK;
            ASSERT_GE(end, start);
            uint64_t tag = directory[b] >> DIRECTORY_TAG_SHIFT;
            // Stays 0 for an empty bucket, whose tag must then be 0 too.
            uint64_t expectedTag = 0;
            for (uint64_t r = start; r < end; r++) {
                int64_t key = built.getValue(0, r).getValueUnsafe<int64_t>();
                EXPECT_EQ(built.getValue(1, r).getValueUnsafe<int64_t>(), -5);
                seen.insert(key);
                // The hash is worked out again from the stored key, through a chunk with that
                // single column. Hashing this chunk covers its one column, which matches hashing
                // the build rows on key column 0; a further column would change the hash.
                Vector one(LogicalType(LogicalTypeId::BIGINT), STANDARD_VECTOR_SIZE);
                Vector hash(LogicalType(LogicalTypeId::HASH), STANDARD_VECTOR_SIZE);
                FlatVector::getData<int64_t>(one)[0] = key;
                DataChunk keyChunk;
                keyChunk.initializeEmpty({LogicalType(LogicalTypeId::BIGINT)});
                keyChunk.columns[0].reference(one);
                keyChunk.count = 1;
                keyChunk.hash(hash);
                uint64_t h = FlatVector::getData<uint64_t>(hash)[0];
                EXPECT_EQ(homeSlot(h, table.getBuckets() - 1), b) << "row " << r << " lies in its own bucket";
                expectedTag |= bloomMask16(h);
            }
            EXPECT_EQ(tag, expectedTag) << "bucket " << b;
            start = end;
        }
        // The keys are distinct, so as many different keys as rows means that no row was lost or
        // written twice by the two threads.
        EXPECT_EQ(seen.size(), static_cast<uint64_t>(total));
        EXPECT_FALSE(table.isStored(2));
        EXPECT_NE(table.toString().find(" NULL ]"), std::string::npos) << "an unstored column holds no rows";
        expectRaises<GenericException>([&] { table.addDataChunkSel(built.columns[0], chunks[0]); },
                                       "JoinHashTable::addDataChunkSel after the build state was cleared: a join "
                                       "hash table is built once");
        expectRaises<GenericException>([&] { table.build(0, 0); },
                                       "JoinHashTable::build after the build state was cleared: a join hash table "
                                       "is built once");
    }
}

// A chunk without rows creates no columns, and both directory words stay 0 before and after build.
// The steps still run in their usual order.
TEST(JoinHashTableTest, EmptyTableHasNoColumnsAndProbesNothing) {
    Predicate predicate("p", 2);
    JoinHashTable table(predicate, {0}, {1}, 2);
    Vector noHashes(LogicalType(LogicalTypeId::HASH), STANDARD_VECTOR_SIZE);
    DataChunk noRows = makeChunk({LogicalTypeId::BIGINT, LogicalTypeId::BIGINT}, {});
    table.addDataChunkSel(noHashes, noRows);
    table.initDirectory();
    EXPECT_EQ(table.getDataChunk().columnCount(), 0u);
    EXPECT_EQ(table.getDataChunk().count, 0u);
    EXPECT_EQ(table.getDirectory()[0], 0u);
    EXPECT_EQ(table.getDirectory()[1], 0u);
    table.build(0, 1);
    EXPECT_EQ(table.getDirectory()[1], 0u);
    EXPECT_EQ(table.toString(), "HT p:\n\tdirectory: 0, 0, \nchunkone: " + table.getDataChunk().toString());
    table.clearStats();
    table.setReady();
    DataChunk probe = makeChunk({LogicalTypeId::BIGINT, LogicalTypeId::BIGINT}, {{Value(int64_t(1)), Value(int64_t(2))}});
    Vector hashes = hashesOf(probe, {0});
    SelectionVector selProbe(STANDARD_VECTOR_SIZE), selBuild(STANDARD_VECTOR_SIZE);
    uint64_t probeRow = 0, bucketOffset = 0;
    EXPECT_EQ(table.probe(probeRow, bucketOffset, probe, hashes, selProbe, selBuild, {{0, 0, Binop::EQ}}), 0u);
    // The row without a match is passed over although no pair came back; a loop such as probeAll's
    // relies on this to end.
    EXPECT_EQ(probeRow, 1u);
}

TEST(JoinHashTableTest, DirectoryTextListsWholeWordsBeforeTheTagsAreSet) {
    Predicate predicate("q", 1);
    JoinHashTable table(predicate, {0}, {}, 2);
    // Keys chosen by bucket: three in bucket 0, two in bucket 1.
    std::vector<Row> rows;
    uint64_t inBucket[2] = {0, 0};
    // Runs until both buckets have their share; a key that falls into a bucket already full is
    // skipped. The counts 3 and 2 become the running ends 3 and 5.
    for (int64_t key = 0; inBucket[0] < 3 || inBucket[1] < 2; key++) {
        DataChunk one = makeChunk({LogicalTypeId::BIGINT}, {{Value(key)}});
        Vector h = hashesOf(one, {0});
        uint64_t b = homeSlot(FlatVector::getData<uint64_t>(h)[0], 1);
        if (inBucket[b] < (b == 0 ? 3u : 2u)) {
            inBucket[b]++;
            rows.push_back({Value(key)});
        }
    }
    DataChunk chunk = makeChunk({LogicalTypeId::BIGINT}, rows);
    Vector hashes = hashesOf(chunk, {0});
    table.addDataChunkSel(hashes, chunk);
    table.initDirectory();
    // Searching backwards from position 0 can match only at the very start, so this tests for a
    // prefix. The table is not built yet: after build the words would carry tags in their high
    // bits and print as other numbers.
    EXPECT_EQ(table.toString().rfind("HT q:\n\tdirectory: 3, 5, \nchunkone: ", 0), 0u) << table.toString();
}

// The build side has 3,000 rows of key 7, with payloads 0 to 2999, and one row of key 8 with
// payload -1. The probe keys are 1, which has no match, then 7 and 8.
TEST(JoinHashTableTest, ProbeHandsOutA3000RowBucketIn1024PairSteps) {
    Predicate predicate("p", 2);
    const std::vector<LogicalType> types = {LogicalTypeId::BIGINT, LogicalTypeId::BIGINT};
    JoinHashTable table(predicate, {0}, {1}, 4096);
    std::vector<DataChunk> chunks;
    for (int64_t start = 0; start < 3000; start += 1000) {
        std::vector<Row> rows;
        for (int64_t i = start; i < start + 1000; i++) {
            rows.push_back({Value(int64_t(7)), Value(i)});
        }
        chunks.push_back(makeChunk(types, rows));
    }
    chunks.push_back(makeChunk(types, {{Value(int64_t(8)), Value(int64_t(-1))}}));
    buildTable(table, chunks);
    DataChunk probe = makeChunk(types, {{Value(int64_t(1)), Value(int64_t(0))},
                                        {Value(int64_t(7)), Value(int64_t(0))},
                                        {Value(int64_t(8)), Value(int64_t(0))}});
    Vector hashes = hashesOf(probe, {0});
    SelectionVector selProbe(STANDARD_VECTOR_SIZE), selBuild(STANDARD_VECTOR_SIZE);
    uint64_t probeRow = 0, bucketOffset = 0;
    const std::vector<JoinCondition> equal = {{0, 0, Binop::EQ}};
    struct Step {
        uint64_t pairs;
        uint64_t probeRow;
        uint64_t bucketOffset;
    };
    // The first call passes row 0 and stops inside row 1's bucket after 1,024 pairs; the second
    // goes on to 2,048. The third takes the remaining 952, moves on to row 2 for one more pair,
    // and ends at row 3 with the offset back at 0.
    for (const Step& step : std::vector<Step>{{1024, 1, 1024}, {1024, 1, 2048}, {953, 3, 0}}) {
        EXPECT_EQ(table.probe(probeRow, bucketOffset, probe, hashes, selProbe, selBuild, equal), step.pairs);
        EXPECT_EQ(probeRow, step.probeRow);
        EXPECT_EQ(bucketOffset, step.bucketOffset);
    }
    EXPECT_EQ(selProbe.get(951), 1u);
    EXPECT_EQ(selProbe.get(952), 2u) << "the later row's pair follows the remaining 952";
    // Payload -1 occurs in the key 8 row alone, so it identifies the build row.
    EXPECT_EQ(table.getDataChunk().getValue(1, selBuild.get(952)).getValueUnsafe<int64_t>(), -1);

    // The first two counters already stand at the end of the probe chunk, so the failing calls get
    // their own, starting at row 0.
    uint64_t row = 0, offset = 0;
    expectRaises<NotImplementedException>(
        [&] { table.probe(row, offset, probe, hashes, selProbe, selBuild, {{0, 0, Binop::ASSIGN}}); },
        "Error, join comparison not supported");
    // The refused call has left the probe position where it was.
    EXPECT_EQ(row, 0u);
    // A STRING probe column is compared here with the BIGINT key of the table.
    DataChunk strings = makeChunk({LogicalTypeId::STRING}, {{Value("x")}});
    Vector stringHashes = hashesOf(strings, {0});
    expectRaises<NotImplementedException>(
        [&] { table.probe(row, offset, strings, stringHashes, selProbe, selBuild, equal); },
        "Unimplemented type for select operation!");
    expectRaises<GenericException>(
        [&] { table.probe(row, offset, probe, hashes, selProbe, selBuild, {}); },
        "A hash join probe needs at least one condition");
}

// Against a nested loop over the same rows: "==" on the key, then further conditions, with strings,
// several threads and several chunks.
TEST(JoinHashTableTest, ProbeEqualsANestedLoopJoin) {
    Predicate predicate("r", 3);
    const std::vector<LogicalType> types = {LogicalTypeId::STRING, LogicalTypeId::INTEGER, LogicalTypeId::BIGINT};
    std::mt19937_64 random(11);
    // Odd values give a long text and even ones just their digits: 3 becomes "a long string for
    // value 3", 4 becomes "4". Both short and long strings are thus hashed, stored and compared.
    auto text = [](uint64_t v) { return v % 2 ? "a long string for value " + std::to_string(v) : std::to_string(v); };
    std::vector<Row> stored;
    std::vector<DataChunk> chunks;
    for (int c = 0; c < 8; c++) {
        std::vector<Row> rows;
        for (int i = 0; i < 900; i++) {
            // Every fourth row draws one of three keys: 1,800 of the 7,200 rows, about 600 a key.
            // The last column, c * 1000 + i, is unique because i stays below 1,000, so a pair's
            // text names exactly one stored row.
            uint64_t key = i % 4 == 0 ? random() % 3 : random() % 2000; // a few hub keys
            rows.push_back({Value(text(key)), Value(int32_t(random() % 3)), Value(int64_t(c * 1000 + i))});
        }
        stored.insert(stored.end(), rows.begin(), rows.end());
        chunks.push_back(makeChunk(types, rows));
    }
    JoinHashTable table(predicate, {0}, {1, 2}, stored.size());
    buildTable(table, chunks, 4);

    std::vector<Row> probes;
    for (int i = 0; i < 1500; i++) {
        // Stored keys end at 1999, so the keys from 2000 to 2499 find no partner. About 150 probe
        // rows draw a hub key and return far more pairs than one call can hand out.
        uint64_t key = i % 10 == 0 ? random() % 3 : random() % 2500;
        probes.push_back({Value(text(key)), Value(int32_t(random() % 3))});
    }
    DataChunk probe = makeChunk({LogicalTypeId::STRING, LogicalTypeId::INTEGER}, probes);
    struct Case {
        const char* name;
        std::vector<JoinCondition> conditions;
        bool secondColumnToo;
    };
    const std::vector<Case> cases = {{"key only", {{0, 0, Binop::EQ}}, false},
                                     {"key and a further column", {{0, 0, Binop::EQ}, {1, 1, Binop::EQ}}, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto pairs = probeAll(table, probe, {0}, c.conditions);
        std::multiset<PairText> got(pairs.begin(), pairs.end());
        std::multiset<PairText> expected;
        // The texts are made once per case, ahead of a nested loop that visits 1,500 times 7,200
        // row pairs.
        std::vector<std::vector<std::string>> storedText;
        for (const Row& row : stored) {
            storedText.push_back({row[0].toString(), row[1].toString(), row[2].toString()});
        }
        for (uint64_t p = 0; p < probes.size(); p++) {
            const std::string key = probes[p][0].toString(), second = probes[p][1].toString();
            for (const auto& row : storedText) {
                if (row[0] == key && (!c.secondColumnToo || row[1] == second)) {
                    expected.emplace(p, row[0] + "|" + row[1] + "|" + row[2]);
                }
            }
        }
        // Multisets leave out the order of the pairs, which may vary with the order in which the
        // threads sink their chunks.
        ASSERT_EQ(got.size(), expected.size());
        EXPECT_TRUE(got == expected);
    }
}

// "==" on the key, then each comparison on a payload column, against a nested loop: hub keys make 3000-row
// buckets, so the further conditions filter full batches.
TEST(JoinHashTableTest, FurtherConditionsOfEveryComparisonMatchANestedLoop) {
    Predicate predicate("s", 2);
    const std::vector<LogicalType> types = {LogicalTypeId::BIGINT, LogicalTypeId::BIGINT};
    std::mt19937_64 random(23);
    std::vector<std::pair<int64_t, int64_t>> stored;
    std::vector<DataChunk> chunks;
    for (int c = 0; c < 5; c++) {
        std::vector<Row> rows;
        for (int i = 0; i < 1000; i++) {
            // The first three chunks hold key 1 throughout, 3,000 rows; the other 2,000 rows draw
            // keys below 300. Payloads run from -8 to 7, so every comparison meets negative
            // numbers and equal values.
            const int64_t key = c < 3 ? 1 : int64_t(random() % 300);
            const int64_t payload = int64_t(random() % 16) - 8;
            stored.emplace_back(key, payload);
            rows.push_back({Value(key), Value(payload)});
        }
        chunks.push_back(makeChunk(types, rows));
    }
    JoinHashTable table(predicate, {0}, {1}, stored.size());
    buildTable(table, chunks, 2);

    std::vector<Row> probes;
    for (int i = 0; i < 400; i++) {
        // Eight of the 400 probe rows (0, 50, up to 350) hit the hub key. Keys from 300 to 349
        // have no stored row.
        const int64_t key = i % 50 == 0 ? 1 : int64_t(random() % 350);
        const int64_t value = int64_t(random() % 16) - 8;
        // The value is stored twice, as BIGINT and as INTEGER, so that the same expected pairs
        // also serve for a probe column of another width than the payload. Numbers from -8 to 7
        // fit both types.
        probes.push_back({Value(key), Value(value), Value(int32_t(value))});
    }
    DataChunk probe = makeChunk({LogicalTypeId::BIGINT, LogicalTypeId::BIGINT, LogicalTypeId::INTEGER}, probes);
    // The probe value is the left operand and the stored payload the right one: LT holds when the
    // probe value is the smaller. Swapping them would exchange LT with GT and LTE with GTE.
    const std::vector<std::pair<Binop, std::function<bool(int64_t, int64_t)>>> comparisons = {
        {Binop::EQ, std::equal_to<>()}, {Binop::NEQ, std::not_equal_to<>()}, {Binop::LT, std::less<>()},
        {Binop::GT, std::greater<>()},  {Binop::LTE, std::less_equal<>()},    {Binop::GTE, std::greater_equal<>()}};
    for (uint64_t probeColumn : {1u, 2u}) {
        for (const auto& [binop, holds] : comparisons) {
            SCOPED_TRACE("probe column " + std::to_string(probeColumn) + ", binop " + std::to_string(int(binop)));
            auto pairs = probeAll(table, probe, {0}, {{0, 0, Binop::EQ}, {probeColumn, 1, binop}});
            std::multiset<PairText> got(pairs.begin(), pairs.end());
            std::multiset<PairText> expected;
            for (uint64_t p = 0; p < probes.size(); p++) {
                const int64_t key = probes[p][0].getValueUnsafe<int64_t>();
                const int64_t value = probes[p][1].getValueUnsafe<int64_t>();
                for (const auto& [k, v] : stored) {
                    if (k == key && holds(value, v)) {
                        // Many stored rows have the same key and payload, about 190 of the hub
                        // rows for each payload, so repeats must be counted; a plain set would
                        // hide a lost or doubled pair.
                        expected.emplace(p, std::to_string(k) + "|" + std::to_string(v));
                    }
                }
            }
            ASSERT_EQ(got.size(), expected.size());
            EXPECT_TRUE(got == expected);
        }
    }
}

// A first condition other than "==" keeps the match's contract: the rows of the probe row's own bucket only.
TEST(JoinHashTableTest, AFirstInequalitySearchesOnlyTheProbeRowsBucket) {
    Predicate predicate("t", 1);
    const std::vector<LogicalType> types = {LogicalTypeId::BIGINT};
    std::vector<Row> rows;
    for (int64_t key = 0; key < 64; key++) {
        rows.push_back({Value(key)});
    }
    std::vector<DataChunk> chunks;
    chunks.push_back(makeChunk(types, rows));
    // 64 keys in 16 buckets put several keys together in a bucket, so an inequality can find
    // partners there.
    JoinHashTable table(predicate, {0}, {}, 16);
    buildTable(table, chunks);
    DataChunk probe = makeChunk(types, {{Value(int64_t(10))}, {Value(int64_t(40))}});
    Vector hashes = hashesOf(probe, {0});
    Vector buckets = table.calculateBucketVector(hashes, probe.count);
    const uint64_t* directory = table.getDirectory();
    std::multiset<std::pair<uint64_t, int64_t>> expected;
    for (uint64_t p = 0; p < probe.count; p++) {
        const uint64_t b = FlatVector::getData<uint64_t>(buckets)[p];
        // Bucket 0 has no word before it and starts at row 0. The table is built, so the words
        // carry tags that must be masked off before they serve as row numbers.
        const uint64_t start = b == 0 ? 0 : directory[b - 1] & DIRECTORY_OFFSET_MASK;
        const uint64_t end = directory[b] & DIRECTORY_OFFSET_MASK;
        for (uint64_t r = start; r < end; r++) {
            const int64_t key = table.getDataChunk().getValue(0, r).getValueUnsafe<int64_t>();
            if (probe.getValue(0, p).getValueUnsafe<int64_t>() < key) {
                expected.emplace(p, key);
            }
        }
    }
    SelectionVector selProbe(STANDARD_VECTOR_SIZE), selBuild(STANDARD_VECTOR_SIZE);
    uint64_t probeRow = 0, bucketOffset = 0;
    // This form of probe takes the buckets worked out beforehand. One call is enough, since even
    // the whole table would give fewer than 1,024 pairs.
    const uint64_t n = table.probe(probeRow, bucketOffset, probe, hashes, buckets, selProbe, selBuild,
                                   {{0, 0, Binop::LT}});
    std::multiset<std::pair<uint64_t, int64_t>> got;
    for (uint64_t i = 0; i < n; i++) {
        got.emplace(selProbe.get(i), table.getDataChunk().getValue(0, selBuild.get(i)).getValueUnsafe<int64_t>());
    }
    EXPECT_EQ(got, expected);
    // Keys 11 to 63 are the 53 above 10, and 41 to 63 the 23 above 40. A search of the whole table
    // would return all 76 pairs.
    EXPECT_LT(got.size(), 53u + 23u) << "rows of other buckets are never paired";
}
