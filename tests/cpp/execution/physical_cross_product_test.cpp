/*
 * Checks the pairing of an input chunk with the rows of a stored predicate. Each call puts one
 * stored row beside all input rows, and the same input is passed again until the stage asks for a
 * new one. The stage remembers between calls which stored row comes next and starts over once an
 * input is done. The last test runs it on eight workers while a second pipeline adds rows to the
 * same predicate.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "execution/chunk_builders.hpp"
#include "execution/physical_chunk_output.hpp"
#include "execution/physical_cross_product.hpp"
#include "execution/pipeline_runner.hpp"
#include "execution/stored_predicates.hpp"

namespace zelkor {
namespace {

using testing_support::columnValues;
using testing_support::intChunk;
using testing_support::OperatorCall;
using testing_support::storedPredicate;

const LogicalType BIG(LogicalTypeId::BIGINT);

// Input (a) with the stored row's (x, y) put in columns 1 and 2.
std::unique_ptr<PhysicalCrossProduct> crossProduct(PredicateTables& tables) {
    // Stored columns 0 and 1 land in output columns 1 and 2; column 0 is left for the input's own
    // values.
    std::vector<uint64_t> projected{1, 2};
    std::vector<uint64_t> selected{0, 1};
    return std::make_unique<PhysicalCrossProduct>(std::vector<LogicalType>{BIG, BIG, BIG}, projected, selected,
                                                  &tables);
}

TEST(PhysicalCrossProduct, OneOutputPerStoredRowThenAnEmptyOne) {
    for (bool distinct : {false, true}) {
        auto tables = storedPredicate("q", {BIG, BIG}, {{1, 10}, {2, 20}, {3, 30}}, distinct);
        auto stage = crossProduct(*tables);
        OperatorCall call(*stage);
        // The second round reuses the same call object, so it passes only if the position in the
        // stored rows went back to the start after the first input.
        for (int round = 0; round < 2; round++) {
            DataChunk input = intChunk({BIG}, {{7, 8}});
            std::vector<std::vector<int64_t>> seen;
            // Three stored rows take three calls. Each output has the two input rows 7 and 8, both
            // beside the same stored row, for example (7, 1, 10) and (8, 1, 10).
            for (int k = 0; k < 3; k++) {
                ASSERT_EQ(call(input), OperatorResultType::HAVE_MORE_OUTPUT) << distinct;
                ASSERT_EQ(call.output.count, 2u);
                EXPECT_EQ(columnValues(call.output, 0), (std::vector<int64_t>{7, 8}));
                std::vector<int64_t> x = columnValues(call.output, 1);
                std::vector<int64_t> y = columnValues(call.output, 2);
                EXPECT_EQ(x[0], x[1]);
                EXPECT_EQ(y[0], x[0] * 10);
                seen.push_back({x[0], y[0]});
            }
            // The fourth call has no stored row left. It asks for new input and must come back
            // with no rows, or the last pairing would be counted twice.
            EXPECT_EQ(call(input), OperatorResultType::NEED_MORE_INPUT);
            EXPECT_EQ(call.output.count, 0u);
            // A distinct predicate may give its rows in any order, so the pairs are sorted first.
            std::sort(seen.begin(), seen.end());
            EXPECT_EQ(seen, (std::vector<std::vector<int64_t>>{{1, 10}, {2, 20}, {3, 30}})) << "round " << round;
        }
    }
}

TEST(PhysicalCrossProduct, PlainPredicateIsPairedInStoredOrder) {
    auto tables = storedPredicate("q", {BIG, BIG}, {{5, 50}, {4, 40}, {6, 60}}, false, 2);
    auto stage = crossProduct(*tables);
    OperatorCall call(*stage);
    DataChunk input = intChunk({BIG}, {{1}});
    std::vector<int64_t> order;
    while (call(input) == OperatorResultType::HAVE_MORE_OUTPUT) {
        // The input has one row, so each output holds one pair and its first entry names the
        // stored row.
        order.push_back(columnValues(call.output, 1)[0]);
    }
    // The keys are stored unsorted on purpose: an output in key order would be 4, 5, 6 and fail.
    EXPECT_EQ(order, (std::vector<int64_t>{5, 4, 6}));
}

TEST(PhysicalCrossProduct, EmptySidesGiveNoPairing) {
    auto empty = storedPredicate("e", {BIG, BIG}, {});
    auto stage = crossProduct(*empty);
    OperatorCall call(*stage);
    DataChunk input = intChunk({BIG}, {{1, 2}});
    // With nothing stored, the very first call already asks for the next input.
    EXPECT_EQ(call(input), OperatorResultType::NEED_MORE_INPUT);
    EXPECT_EQ(call.output.count, 0u);

    auto tables = storedPredicate("q", {BIG, BIG}, {{1, 10}});
    auto other = crossProduct(*tables);
    OperatorCall otherCall(*other);
    DataChunk none = intChunk({BIG}, {{}});
    // An input without rows is finished at once and must not use up a stored row, which the next
    // input then confirms.
    EXPECT_EQ(otherCall(none), OperatorResultType::NEED_MORE_INPUT);
    EXPECT_EQ(otherCall.output.count, 0u);
    // The pairing starts from the first stored row for the next input.
    DataChunk one = intChunk({BIG}, {{3}});
    EXPECT_EQ(otherCall(one), OperatorResultType::HAVE_MORE_OUTPUT);
    EXPECT_EQ(columnValues(otherCall.output, 1), (std::vector<int64_t>{1}));
}

TEST(PhysicalCrossProduct, DistinctPredicateIsReadInPiecesOfAtMost1024) {
    auto tables = storedPredicate("d", {BIG, BIG}, testing_support::numberedRows(2500), true);
    auto stage = crossProduct(*tables);
    OperatorCall call(*stage);
    // With a single input row, the number of outputs equals the number of stored rows. 2500 rows
    // do not fit in two pieces of 1024, so the pairing has to pass from one piece to the next
    // without losing or repeating a row.
    DataChunk input = intChunk({BIG}, {{1}});
    std::vector<int64_t> seen;
    while (call(input) == OperatorResultType::HAVE_MORE_OUTPUT) {
        seen.push_back(columnValues(call.output, 1)[0]);
    }
    ASSERT_EQ(seen.size(), 2500u);
    std::sort(seen.begin(), seen.end());
    for (int64_t i = 0; i < 2500; i++) {
        ASSERT_EQ(seen[i], i);
    }
}

TEST(PhysicalCrossProduct, TextListsPositionsAndTypes) {
    auto tables = storedPredicate("q", {BIG, BIG}, {});
    std::vector<uint64_t> projected{2, 3};
    std::vector<uint64_t> selected{0, 1};
    PhysicalCrossProduct stage({BIG, BIG, BIG, BIG}, projected, selected, tables.get());
    // The constructor takes the positions out of the caller's list. A list must therefore not be
    // used again for a second operator.
    EXPECT_TRUE(projected.empty());
    // Four types are passed in, but the text shows two, one for each projected position.
    EXPECT_EQ(stage.toString(), "PHYSICAL_CROSS_PRODUCT_JOIN (q; 2, 3, ; 0, 1, ; LogicalType(BIGINT, PType(BIGINT)), "
                                "LogicalType(BIGINT, PType(BIGINT)), )");
}

} // namespace
} // namespace zelkor

namespace zelkor {
namespace {

// One pipeline pairs its input with a distinct predicate while another pipeline of the same priority inserts
// into that predicate. Every pairing reads a stored row that exists, and each task pairs every input row with
// the rows that were stored when it began, at least the initial ones.
TEST(PhysicalCrossProduct, PairsWhileAnotherPipelineInsertsIntoTheStoredSide) {
    // How the two pipelines interleave varies with thread timing, so the whole setup is repeated
    // from fresh tables.
    for (int run = 0; run < 3; run++) {
        auto stored = storedPredicate("q", {BIG, BIG}, testing_support::numberedRows(3000), true);
        auto head = storedPredicate("h", {BIG, BIG, BIG}, {});
        std::vector<std::vector<std::shared_ptr<DataChunk>>> inputs(8);
        std::vector<std::vector<std::shared_ptr<DataChunk>>> inserts(8);
        for (int64_t u = 0; u < 8; u++) {
            inputs[u].push_back(std::make_shared<DataChunk>(intChunk({BIG}, {{u}})));
            // The list for u starts at 3000 + 1024u, so the lists overlap neither each other nor
            // the initial rows. All 8192 inserted rows are new, and the final size can be checked
            // exactly.
            std::vector<std::vector<int64_t>> rows = testing_support::numberedRows(1024, 3000 + u * 1024);
            std::vector<int64_t> x;
            std::vector<int64_t> y;
            for (const auto& row : rows) {
                x.push_back(row[0]);
                y.push_back(row[1]);
            }
            inserts[u].push_back(std::make_shared<DataChunk>(intChunk({BIG, BIG}, {x, y})));
        }
        std::vector<std::unique_ptr<PhysicalAtom>> operators;
        operators.push_back(crossProduct(*stored));
        std::vector<uint64_t> headColumns{0, 1, 2};
        auto pairing = testing_support::makePipeline(
            std::make_unique<testing_support::ChunkListSource>(std::vector<LogicalType>{BIG}, inputs),
            std::make_unique<PhysicalChunkOutput>(testing_support::testContext(), std::vector<LogicalType>{BIG, BIG, BIG},
                                                  headColumns, head.get()),
            std::move(operators));
        std::vector<uint64_t> storedColumns{0, 1};
        auto inserting = testing_support::makePipeline(
            std::make_unique<testing_support::ChunkListSource>(std::vector<LogicalType>{BIG, BIG}, inserts),
            std::make_unique<PhysicalChunkOutput>(testing_support::testContext(), std::vector<LogicalType>{BIG, BIG},
                                                  storedColumns, stored.get()));
        // Both pipelines go into one pass, so the workers may pair and insert at the same time.
        testing_support::runPass({pairing, inserting}, 8);
        std::vector<uint64_t> pairings(8, 0);
        for (const auto& chunk : head->chunkCollection.chunks) {
            for (const auto& row : testing_support::rowsOf(*chunk)) {
                ASSERT_GE(row[1], 0);
                // Stored x values run from 0 to 11191. Anything outside that range was never
                // inserted.
                ASSERT_LT(row[1], 3000 + 8 * 1024);
                // Stored rows have y = 10x, so a row read before both of its columns were written
                // would break this.
                ASSERT_EQ(row[2], row[1] * 10);
                // Column 0 is the input value u, from 0 to 7, and doubles as the index of its
                // counter.
                pairings[row[0]]++;
            }
        }
        for (uint64_t pairingsOfRow : pairings) {
            // Only bounds can be given: 3000 rows were there before the pass, and up to 8192 more
            // may have been stored when a task began, which makes 11192 at most.
            EXPECT_GE(pairingsOfRow, 3000u);
            EXPECT_LE(pairingsOfRow, 3000u + 8 * 1024);
        }
        // Once the pass is over the count is exact, so the concurrent reading has cost no insert.
        EXPECT_EQ(stored->getPartitionedPRLHashTable()->getSize(), 3000u + 8 * 1024);
    }
}

} // namespace
} // namespace zelkor
