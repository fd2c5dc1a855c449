/*
 * Feeds TopNHeap with chunks through sink, folds heaps into one another with combine, then orders
 * the kept rows with finalize and reads them through getData. The small tests compare hand-worked
 * rows as text, where the id column tells which of several equal keys survived. The two large
 * tests draw seeded random rows and hold the heap against a plain sort of the same rows. A last
 * constructor argument of true switches a heap to distinct rows, which changes both what counts as
 * a repeat and how ties are settled.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/data_chunk.hpp"
#include "core/error_handler.hpp"
#include "hashtable/top_n_heap.hpp"
#include "table_fixtures.hpp"
#include "test_support.hpp"

using namespace zelkor;
using table_fixtures::makeChunk;
using table_fixtures::Row;

namespace {

// Rows (key, id).
const std::vector<LogicalType> KEY_ID = {LogicalTypeId::INTEGER, LogicalTypeId::BIGINT};

// The ids run on from firstId in arrival order, so a row's id is its arrival position: keys {5, 4,
// 3} with firstId 10 give ids 10, 11 and 12. Tests that use several chunks or heaps pass different
// starts to tell the sources apart.
DataChunk keyIdChunk(const std::vector<int32_t>& keys, int64_t firstId = 0) {
    std::vector<Row> rows;
    for (uint64_t i = 0; i < keys.size(); i++) {
        rows.push_back({Value(keys[i]), Value(firstId + int64_t(i))});
    }
    return makeChunk(KEY_ID, rows);
}

// Ends the filling phase of the heap: finalize must come before getData, which sets up the empty
// chunk itself. One read from position 0 has to deliver the whole result, because callers compare
// the complete list.
std::vector<std::string> readOut(TopNHeap& heap) {
    heap.finalize();
    DataChunk out;
    heap.getData(out, 0);
    return table_fixtures::rowTexts(out);
}

} // namespace

TEST(TopNHeapTest, KeepsTheFirstRowsInKeyOrder) {
    // For example, keys 5, 4, 3, 2, 1 with limit 3 must evict 5 and 4 once 2 and 1 arrive, leaving
    // "1|4", "2|3", "3|2". Three equal keys with limit 2 leave ids 0 and 1, so a later tie must
    // not push out an earlier row.
    struct Case {
        const char* name;
        uint64_t limit;
        OrderModifiers order;
        std::vector<int32_t> keys;
        std::vector<std::string> expected; // "key|id"
    };
    const std::vector<Case> cases = {
        {"descending arrival", 3, OrderModifiers::ASCENDING, {5, 4, 3, 2, 1}, {"1|4", "2|3", "3|2"}},
        {"equal keys keep the earlier rows", 2, OrderModifiers::ASCENDING, {1, 1, 1}, {"1|0", "1|1"}},
        {"descending order keeps the largest", 2, OrderModifiers::DESCENDING, {3, 9, -1, 7}, {"9|1", "7|3"}},
        {"fewer rows than the limit", 5, OrderModifiers::ASCENDING, {2, -2}, {"-2|1", "2|0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TopNHeap heap(KEY_ID, {c.order}, {0}, c.limit);
        DataChunk chunk = keyIdChunk(c.keys);
        heap.sink(chunk);
        EXPECT_EQ(readOut(heap), c.expected);
    }
}

TEST(TopNHeapTest, RuleOrderEntriesGiveTheSameHeap) {
    // This constructor takes order and column together in one entry: order 3 on column 0. Keys 3,
    // 9, -1, 7 then leave 9 (id 1) and 7 (id 3), as the DESCENDING case of the previous test does.
    TopNHeap heap(KEY_ID, std::vector<ColModifier>{{3, 0}}, 2);
    DataChunk chunk = keyIdChunk({3, 9, -1, 7});
    heap.sink(chunk);
    EXPECT_EQ(readOut(heap), (std::vector<std::string>{"9|1", "7|3"})) << "order 3 is descending";
}

TEST(TopNHeapTest, WithoutOrderColumnsTheFirstRowsReceivedStay) {
    TopNHeap heap(KEY_ID, {}, {}, 2);
    DataChunk first = keyIdChunk({9, 8, 7});
    heap.sink(first);
    // Key 1 is smaller than both kept keys, yet the heap is already full with the first two rows
    // and nothing ranks the newcomer higher, so it must be dropped.
    DataChunk second = keyIdChunk({1}, 3);
    heap.sink(second);
    EXPECT_EQ(readOut(heap), (std::vector<std::string>{"9|0", "8|1"}));

    TopNHeap target(KEY_ID, {}, {}, 2);
    TopNHeap a(KEY_ID, {}, {}, 2), b(KEY_ID, {}, {}, 2);
    DataChunk rowsA = keyIdChunk({1}, 0);
    DataChunk rowsB = keyIdChunk({2, 3}, 10);
    a.sink(rowsA);
    b.sink(rowsB);
    // The limit covers both sources together: a fills one of the two places with id 0, and b may
    // add only its first row, id 10. Its second row, id 11, finds no place left.
    target.combine(a);
    target.combine(b);
    auto rows = readOut(target);
    // Sorted here so that the check covers which rows were kept and leaves their order after a
    // merge open.
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, (std::vector<std::string>{"1|0", "2|10"})) << "the first heap merged keeps its rows";
}

TEST(TopNHeapTest, MergingAHeapThatCannotImproveAddsNothing) {
    TopNHeap target(KEY_ID, {OrderModifiers::ASCENDING}, {0}, 2);
    DataChunk small = keyIdChunk({1, 2});
    target.sink(small);
    TopNHeap other(KEY_ID, {OrderModifiers::ASCENDING}, {0}, 2);
    // The smallest key here, 2, only ties the largest key the target holds, and 5 is worse. A tie
    // does not displace a kept row, so id 10 must not replace id 1.
    DataChunk large = keyIdChunk({2, 5}, 10);
    other.sink(large);
    target.combine(other);
    // combine finalizes its source, so a heap that has been merged is past its filling phase.
    EXPECT_TRUE(other.isFinalized());
    EXPECT_EQ(readOut(target), (std::vector<std::string>{"1|0", "2|1"}));

    DataChunk out = keyIdChunk({4});
    // Position 2 is one past the last of the two rows. A caller that reads in steps therefore
    // cannot tell the end from a cleared chunk and must track its position.
    target.getData(out, 2);
    EXPECT_EQ(out.count, 1u) << "a position at the end leaves the chunk as it was";
    EXPECT_EQ(target.toString(), "HEAP: \n\t( 1 ,0 ,),( 2 ,1 ,),\nORDERED HEAP: \n\t( 1 ,0 ,),( 2 ,1 ,),");
}

// Per-thread heaps with long string keys in both directions, merged and then released before the
// merged heap is read: the result must equal sorting everything and taking the first N.
TEST(TopNHeapTest, MergedThreadHeapsEqualAFullSortAndOutliveTheirSources) {
    const std::vector<LogicalType> types = {LogicalTypeId::STRING, LogicalTypeId::INTEGER, LogicalTypeId::BIGINT};
    for (uint64_t limit : {1u, 7u, 1024u}) {
        SCOPED_TRACE("limit " + std::to_string(limit));
        std::mt19937 random(static_cast<uint32_t>(limit));
        std::vector<OrderModifiers> orders = {OrderModifiers::DESCENDING, OrderModifiers::ASCENDING};
        // Order columns are listed by rank, not by position: column 1, the number, descending
        // first, then column 0, the text, ascending. The id in column 2 takes no part in the
        // order.
        TopNHeap global(types, orders, {1, 0}, limit);
        struct Ref {
            int32_t number;
            std::string text;
            int64_t id;
        };
        std::vector<Ref> all;
        int64_t id = 0;
        for (int t = 0; t < 4; t++) {
            auto local = std::make_unique<TopNHeap>(types, orders, std::vector<uint64_t>{1, 0}, limit);
            for (int c = 0; c < 6; c++) {
                std::vector<Row> rows;
                for (int i = 0; i < 1000; i++) {
                    int32_t number = static_cast<int32_t>(random() % 50);
                    std::string text = "a rather long text key " + std::to_string(random() % 100000);
                    rows.push_back({Value(text), Value(number), Value(id)});
                    all.push_back({number, text, id});
                    id++;
                }
                // The chunk is destroyed at the end of each pass, so the local heap must hold its
                // own copies of the long strings.
                DataChunk chunk = makeChunk(types, rows);
                local->sink(chunk);
            }
            global.combine(*local);
            local.reset(); // the merged heap must not need it any more
        }
        std::stable_sort(all.begin(), all.end(), [](const Ref& a, const Ref& b) {
            return a.number != b.number ? a.number > b.number : a.text < b.text;
        });
        global.finalize();
        DataChunk out;
        global.getData(out, 0);
        // The four heaps take in 24000 rows, far more than the largest limit, so the result must
        // be exactly full.
        ASSERT_EQ(out.count, limit);
        for (uint64_t r = 0; r < limit; r++) {
            // Only the two ordering columns are compared. Rows may agree in both number and text,
            // and which of their ids survives is not fixed by the order.
            EXPECT_EQ(out.getValue(1, r).getValueUnsafe<int32_t>(), all[r].number) << r;
            EXPECT_EQ(out.getValue(0, r).toString(), all[r].text) << r;
        }
    }
}

// A distinct heap feeds a head that is a set: repeats of a kept row must not take the places of other rows,
// and rows tied on the ORDER BY column are ranked by their other columns, so per-thread heaps merged in any
// order keep the same rows as sorting the distinct rows and taking the first N.
TEST(TopNHeapTest, DistinctHeapsKeepDifferentRowsWhateverTheMergeOrder) {
    const std::vector<LogicalType> types = {LogicalTypeId::STRING, LogicalTypeId::INTEGER};
    // Column 1 is the number and column 0 the text, so the tie-break falls once on a string and
    // once on an integer. The seed depends on the limit alone, which gives both columns the same
    // rows.
    for (uint64_t orderColumn : {1u, 0u}) {
        // At most 7 * 3 * 7 = 147 different rows can occur, so a limit of 1024 never fills the
        // heap and must return every distinct row, while the smaller limits force evictions.
        for (uint64_t limit : {1u, 3u, 40u, 1024u}) {
            SCOPED_TRACE("order column " + std::to_string(orderColumn) + ", limit " + std::to_string(limit));
            std::mt19937 random(static_cast<uint32_t>(limit) + 11);
            std::set<std::pair<int32_t, std::string>> distinctRows;
            std::vector<std::vector<DataChunk>> threadChunks(4);
            for (auto& chunks : threadChunks) {
                // Small chunks: a full heap meets later rows that tie its largest key on the order column.
                for (int c = 0; c < 300; c++) {
                    std::vector<Row> rows;
                    for (int i = 0; i < 10; i++) {
                        // Few values, so rows repeat and every heap shares rows with the others; texts of
                        // different lengths, some a prefix of others.
                        int32_t number = static_cast<int32_t>(random() % 7);
                        std::string text = "a long text value " + std::string(random() % 3, 'x') +
                                           std::to_string(random() % 7);
                        rows.push_back({Value(text), Value(number)});
                        distinctRows.insert({number, text});
                    }
                    chunks.push_back(makeChunk(types, rows));
                }
            }
            // Descending on the order column, then ascending on the other one.
            std::vector<std::pair<int32_t, std::string>> ranked(distinctRows.begin(), distinctRows.end());
            // The rows come from a set, so no two compare equal under both columns and the sorted
            // order is unique. That is why the result can be compared position by position.
            std::sort(ranked.begin(), ranked.end(), [&](const auto& a, const auto& b) {
                if (orderColumn == 1) {
                    return a.first != b.first ? a.first > b.first : a.second < b.second;
                }
                return a.second != b.second ? a.second > b.second : a.first < b.first;
            });
            std::vector<std::string> expected;
            for (size_t k = 0; k < ranked.size() && k < limit; k++) {
                expected.push_back(ranked[k].second + "|" + std::to_string(ranked[k].first));
            }
            for (bool reversed : {false, true}) {
                SCOPED_TRACE(reversed ? "heaps merged last to first" : "heaps merged first to last");
                TopNHeap global(types, {OrderModifiers::DESCENDING}, {orderColumn}, limit, true);
                for (size_t k = 0; k < threadChunks.size(); k++) {
                    // Reversed, k = 0 picks the last of the four chunk lists. Both passes sink the
                    // very same chunks, so sink must leave their rows unchanged.
                    auto& chunks = threadChunks[reversed ? threadChunks.size() - 1 - k : k];
                    TopNHeap local(types, {OrderModifiers::DESCENDING}, {orderColumn}, limit, true);
                    for (DataChunk& chunk : chunks) {
                        local.sink(chunk);
                    }
                    global.combine(local);
                }
                EXPECT_EQ(readOut(global), expected);
            }
        }
    }
}

TEST(TopNHeapTest, DistinctHeapWithoutOrderColumnsKeepsTheSmallestDifferentRows) {
    TopNHeap heap(KEY_ID, {}, {}, 3, true);
    auto rows = [](const std::vector<std::pair<int32_t, int64_t>>& pairs) {
        std::vector<Row> out;
        for (const auto& [key, id] : pairs) {
            out.push_back({Value(key), Value(id)});
        }
        return makeChunk(KEY_ID, out);
    };
    // Three copies of one row take a single place of the three. Were they counted separately, the
    // heap would be full before the second chunk arrives.
    DataChunk first = rows({{9, 7}, {9, 7}, {9, 7}});
    heap.sink(first);
    DataChunk second = rows({{8, 7}, {1, 8}, {9, 7}});
    heap.sink(second);
    // Without order columns a distinct heap still returns rows ranked by their columns: 9, 8, 1
    // arrived in that order and come out as 1, 8, 9. A plain heap keeps the first arrivals
    // instead.
    EXPECT_EQ(readOut(heap), (std::vector<std::string>{"1|8", "8|7", "9|7"}));
}

TEST(TopNHeapTest, RefusesLimitsOutsideOneTo1024) {
    // These are the nearest values on either side of the range. The ends themselves, 1 and 1024,
    // are accepted and used as limits in the tests above.
    for (uint64_t limit : {0u, 1025u}) {
        testing_support::expectRaises<GenericException>(
            [&] { TopNHeap heap(KEY_ID, {}, {}, limit); },
            "Top-N limit must lie between 1 and 1024, not " + std::to_string(limit));
    }
}
