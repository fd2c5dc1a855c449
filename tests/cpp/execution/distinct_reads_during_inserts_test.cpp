#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "execution/chunk_builders.hpp"
#include "execution/physical_chunk_output.hpp"
#include "execution/physical_chunk_scan.hpp"
#include "execution/physical_cross_product.hpp"
#include "execution/physical_nested_loop.hpp"
#include "execution/pipeline_runner.hpp"
#include "execution/stored_predicates.hpp"

namespace zelkor {
namespace {

using testing_support::ChunkListSource;
using testing_support::intChunk;
using testing_support::makePipeline;
using testing_support::storedPredicate;
using testing_support::testContext;
using Units = std::vector<std::vector<std::shared_ptr<DataChunk>>>;

const LogicalType BIG(LogicalTypeId::BIGINT);
constexpr int64_t INITIAL_ROWS = 6000;
constexpr uint64_t TASKS = 8;

// Where each stored row x sits once all insertions are done: its partition and its place in the partition's
// creation order. Rows are only appended to a partition, so every snapshot is a prefix of each partition.
std::map<int64_t, std::pair<uint64_t, uint64_t>> finalPlaces(PartitionedPRLHashTable& table) {
    const std::vector<uint64_t> sizes = table.getPartitionsSize();
    std::map<int64_t, std::pair<uint64_t, uint64_t>> places;
    DataChunk out;
    out.initialize(table.getTypes());
    uint64_t partition = 0;
    uint64_t local = 0;
    for (uint64_t position = 0; position < PartitionedPRLHashTable::snapshotRows(sizes); position += 1024) {
        out.count = 0;
        table.scan(position, out, 1024, sizes);
        for (const auto& row : testing_support::rowsOf(out)) {
            while (local >= sizes[partition]) {
                partition++;
                local = 0;
            }
            places[row[0]] = {partition, local++};
        }
    }
    return places;
}

// The stored rows one reader paired (or read) must be a snapshot: for every partition its first k rows, each
// exactly once, and at least every row stored before the pass.
void expectSnapshot(const std::string& reader, const std::vector<int64_t>& rows,
                    const std::map<int64_t, std::pair<uint64_t, uint64_t>>& places, uint64_t partitions) {
    std::vector<std::vector<uint64_t>> times(partitions);
    uint64_t initial = 0;
    for (int64_t x : rows) {
        auto place = places.find(x);
        ASSERT_NE(place, places.end()) << reader << ": row " << x << " was never stored";
        auto& counts = times[place->second.first];
        if (counts.size() <= place->second.second) {
            counts.resize(place->second.second + 1, 0);
        }
        counts[place->second.second]++;
        initial += x < INITIAL_ROWS ? 1 : 0;
    }
    EXPECT_EQ(initial, static_cast<uint64_t>(INITIAL_ROWS)) << reader;
    for (uint64_t p = 0; p < partitions; p++) {
        for (uint64_t i = 0; i < times[p].size(); i++) {
            ASSERT_EQ(times[p][i], 1u) << reader << ": row " << i << " of partition " << p;
        }
    }
}

// Chunks of (x, 10x) for x from INITIAL_ROWS on, 256 rows each, four per task.
Units insertUnits() {
    Units units(TASKS);
    int64_t next = INITIAL_ROWS;
    for (auto& unit : units) {
        for (int c = 0; c < 4; c++) {
            std::vector<int64_t> x;
            std::vector<int64_t> y;
            for (int r = 0; r < 256; r++, next++) {
                x.push_back(next);
                y.push_back(next * 10);
            }
            unit.push_back(std::make_shared<DataChunk>(intChunk({BIG, BIG}, {x, y})));
        }
    }
    return units;
}

// Task u's input: one row holding -(u + 1), below every stored x.
Units readerInputs() {
    Units units(TASKS);
    for (uint64_t u = 0; u < TASKS; u++) {
        units[u].push_back(std::make_shared<DataChunk>(intChunk({BIG}, {{-static_cast<int64_t>(u) - 1}})));
    }
    return units;
}

// Two tasks, each with chunks of (task, x) for every x the pass may store: an equality join pairs each input row
// with the stored row of its x, so each task pairs every stored row it reads exactly once.
Units everyStoredX() {
    const int64_t allRows = INITIAL_ROWS + TASKS * 4 * 256;
    Units units(2);
    for (int64_t u = 0; u < 2; u++) {
        for (int64_t first = 0; first < allRows; first += 1024) {
            std::vector<int64_t> keys;
            std::vector<int64_t> x;
            for (int64_t v = first; v < std::min(allRows, first + 1024); v++) {
                keys.push_back(-u - 1);
                x.push_back(v);
            }
            units[u].push_back(std::make_shared<DataChunk>(intChunk({BIG, BIG}, {keys, x})));
        }
    }
    return units;
}

// A pipeline that reads the stored predicate into head, whose rows end in the stored (x, y) and, when wider
// than 2, start with the key of the reading task.
struct Reader {
    std::string name;
    uint64_t headWidth;
    uint64_t keys;
    std::function<std::shared_ptr<PhysicalRule>(PredicateTables& stored, PredicateTables& head)> pipeline;
};

std::shared_ptr<PhysicalRule> pairingPipeline(std::unique_ptr<PhysicalAtom> pairing, PredicateTables& head) {
    std::vector<std::unique_ptr<PhysicalAtom>> operators;
    operators.push_back(std::move(pairing));
    std::vector<uint64_t> headColumns{0, 1, 2};
    return makePipeline(std::make_unique<ChunkListSource>(std::vector<LogicalType>{BIG}, readerInputs()),
                        std::make_unique<PhysicalChunkOutput>(testContext(), std::vector<LogicalType>{BIG, BIG, BIG},
                                                              headColumns, &head),
                        std::move(operators));
}

const std::vector<Reader> READERS = {
    {"cross product", 3, TASKS,
     [](PredicateTables& stored, PredicateTables& head) {
         std::vector<uint64_t> projected{1, 2};
         std::vector<uint64_t> selected{0, 1};
         return pairingPipeline(
             std::make_unique<PhysicalCrossProduct>(std::vector<LogicalType>{BIG, BIG, BIG}, projected, selected,
                                                    &stored),
             head);
     }},
    {"nested loop", 4, 2,
     [](PredicateTables& stored, PredicateTables& head) {
         std::vector<uint64_t> projected{2, 3};
         std::vector<uint64_t> selected{0, 1};
         std::vector<Expression> conditions{Expression::generateExpression(Binop::EQ, 1, 0)};
         std::vector<std::unique_ptr<PhysicalAtom>> operators;
         operators.push_back(std::make_unique<PhysicalNestedLoop>(std::vector<LogicalType>{BIG, BIG, BIG, BIG},
                                                                  projected, selected, &stored, conditions));
         std::vector<uint64_t> headColumns{0, 1, 2, 3};
         return makePipeline(std::make_unique<ChunkListSource>(std::vector<LogicalType>{BIG, BIG}, everyStoredX()),
                             std::make_unique<PhysicalChunkOutput>(
                                 testContext(), std::vector<LogicalType>{BIG, BIG, BIG, BIG}, headColumns, &head),
                             std::move(operators));
     }},
    {"chunk scan", 2, 1,
     [](PredicateTables& stored, PredicateTables& head) {
         std::vector<uint64_t> projected{0, 1};
         std::vector<uint64_t> selected{0, 1};
         std::vector<uint64_t> headColumns{0, 1};
         return makePipeline(
             std::make_unique<PhysicalChunkScan>(std::vector<LogicalType>{BIG, BIG}, projected, selected, &stored),
             std::make_unique<PhysicalChunkOutput>(testContext(), std::vector<LogicalType>{BIG, BIG}, headColumns,
                                                   &head));
     }},
};

// A reader of a distinct predicate runs in one pass with a pipeline that inserts into that predicate. Whatever
// the interleaving, every reader sees a snapshot: no row twice, none skipped, none torn.
TEST(DistinctReadsDuringInserts, EveryReaderSeesEachRowOfASnapshotOnce) {
    for (const Reader& reader : READERS) {
        for (int run = 0; run < 4; run++) {
            auto stored = storedPredicate("q", {BIG, BIG}, testing_support::numberedRows(INITIAL_ROWS), true);
            std::vector<LogicalType> headTypes(reader.headWidth, BIG);
            auto head = storedPredicate("h", headTypes, {});
            std::vector<uint64_t> storedColumns{0, 1};
            auto inserting = makePipeline(
                std::make_unique<ChunkListSource>(std::vector<LogicalType>{BIG, BIG}, insertUnits()),
                std::make_unique<PhysicalChunkOutput>(testContext(), std::vector<LogicalType>{BIG, BIG},
                                                      storedColumns, stored.get()));
            testing_support::runPass({reader.pipeline(*stored, *head), inserting}, TASKS);

            PartitionedPRLHashTable& table = *stored->getPartitionedPRLHashTable();
            ASSERT_EQ(table.getSize(), static_cast<uint64_t>(INITIAL_ROWS) + TASKS * 4 * 256) << reader.name;
            const auto places = finalPlaces(table);
            std::map<int64_t, std::vector<int64_t>> readByKey;
            for (const auto& chunk : head->chunkCollection.chunks) {
                for (const auto& row : testing_support::rowsOf(*chunk)) {
                    const int64_t key = reader.headWidth > 2 ? row[0] : 0;
                    const int64_t x = row[reader.headWidth - 2];
                    ASSERT_EQ(row[reader.headWidth - 1], x * 10) << reader.name << ": a torn row";
                    readByKey[key].push_back(x);
                }
            }
            ASSERT_EQ(readByKey.size(), reader.keys) << reader.name;
            for (const auto& [key, rows] : readByKey) {
                expectSnapshot(reader.name + " key " + std::to_string(key) + " run " + std::to_string(run), rows,
                               places, table.getPartitionCount());
            }
        }
    }
}

} // namespace
} // namespace zelkor
