#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/error_handler.hpp"
#include "core/value.hpp"
#include "core/vector.hpp"
#include "kernels/nested_loop/nested_loop_join.hpp"
#include "test_support.hpp"

namespace zelkor {
namespace {

using testing_support::expectRaises;
using Pairs = std::vector<std::pair<sel_t, sel_t>>;

template <class T> Vector flat(LogicalType type, const std::vector<T>& values) {
    Vector vector(type, std::max<uint64_t>(values.size(), STANDARD_VECTOR_SIZE));
    for (uint64_t i = 0; i < values.size(); i++) {
        vector.setValue(i, Value(values[i]));
    }
    return vector;
}

Vector strings(const std::vector<std::string>& values) {
    Vector vector(LogicalType(LogicalTypeId::STRING), STANDARD_VECTOR_SIZE);
    for (uint64_t i = 0; i < values.size(); i++) {
        vector.setValue(i, Value(values[i]));
    }
    return vector;
}

// One match call with fresh selections; the pairs it wrote, as (left, right).
struct Scan {
    Pairs next(Vector& left, Vector& right, uint64_t leftCount, uint64_t rightCount, Binop binop = Binop::EQ) {
        SelectionVector leftSel(STANDARD_VECTOR_SIZE);
        SelectionVector rightSel(STANDARD_VECTOR_SIZE);
        uint64_t n = nestedLoopMatch(left, right, leftCount, rightCount, leftPos, rightPos, leftSel, rightSel, 0, binop);
        Pairs pairs;
        for (uint64_t i = 0; i < n; i++) {
            pairs.emplace_back(leftSel.get(i), rightSel.get(i));
        }
        return pairs;
    }
    uint64_t leftPos = 0;
    uint64_t rightPos = 0;
};

TEST(NestedLoopMatch, FullBatchesStopOnTheFirstUnexaminedPair) {
    const LogicalType INT(LogicalTypeId::INTEGER);
    Vector left = flat<int32_t>(INT, std::vector<int32_t>(40, 7));
    Vector right = flat<int32_t>(INT, std::vector<int32_t>(40, 7));
    Scan scan;
    Pairs first = scan.next(left, right, 40, 40);
    EXPECT_EQ(first.size(), 1024u);
    EXPECT_EQ(scan.leftPos, 24u);
    EXPECT_EQ(scan.rightPos, 25u);
    Pairs second = scan.next(left, right, 40, 40);
    ASSERT_EQ(second.size(), 576u);
    EXPECT_EQ(second.front(), (std::pair<sel_t, sel_t>{24, 25}));
    EXPECT_EQ(scan.leftPos, 0u);
    EXPECT_EQ(scan.rightPos, 40u);
    EXPECT_TRUE(scan.next(left, right, 40, 40).empty());
}

TEST(NestedLoopMatch, BatchFilledOnALastLeftRowMovesToTheNextRightRow) {
    const LogicalType INT(LogicalTypeId::INTEGER);
    // 32 left rows: right rows 0..31 fill exactly 1024 pairs.
    Vector left = flat<int32_t>(INT, std::vector<int32_t>(32, 1));
    Vector right = flat<int32_t>(INT, std::vector<int32_t>(33, 1));
    Scan scan;
    EXPECT_EQ(scan.next(left, right, 32, 33).size(), 1024u);
    EXPECT_EQ(scan.leftPos, 0u);
    EXPECT_EQ(scan.rightPos, 32u);
    EXPECT_EQ(scan.next(left, right, 32, 33).size(), 32u);
}

TEST(NestedLoopMatch, PairsAreRowPositionsNotElementIndexes) {
    const LogicalType INT(LogicalTypeId::INTEGER);
    Vector elements = flat<int32_t>(INT, {5, 7, 5, 9});
    SelectionVector dictionary = testing_support::makeSelection({2, 0, 3});
    Vector left(elements, dictionary, 3);
    Vector right = flat<int32_t>(INT, {5, 9});
    Scan scan;
    EXPECT_EQ(scan.next(left, right, 3, 2), (Pairs{{0, 0}, {1, 0}, {2, 1}}));
}

TEST(NestedLoopMatch, PositionsOnEntryBoundTheScan) {
    const LogicalType INT(LogicalTypeId::INTEGER);
    Vector left = flat<int32_t>(INT, {1, 1, 1});
    Vector right = flat<int32_t>(INT, {1, 1});
    struct Case {
        std::string name;
        uint64_t leftCount;
        uint64_t leftPos;
        uint64_t rightPos;
        Pairs expected;
        uint64_t endLeft;
        uint64_t endRight;
    };
    const std::vector<Case> cases = {
        {"resume inside a right row", 3, 2, 0, {{2, 0}, {0, 1}, {1, 1}, {2, 1}}, 0, 2},
        {"left position past the rows skips that right row", 3, 3, 0, {{0, 1}, {1, 1}, {2, 1}}, 0, 2},
        {"no left rows", 0, 0, 0, {}, 0, 2},
        {"right position at the end changes nothing", 3, 1, 2, {}, 1, 2},
    };
    for (const Case& c : cases) {
        Scan scan;
        scan.leftPos = c.leftPos;
        scan.rightPos = c.rightPos;
        EXPECT_EQ(scan.next(left, right, c.leftCount, 2), c.expected) << c.name;
        EXPECT_EQ(scan.leftPos, c.endLeft) << c.name;
        EXPECT_EQ(scan.rightPos, c.endRight) << c.name;
    }
}

TEST(NestedLoopMatch, EqualityFollowsEachStorageType) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const float nanf = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::string name;
        Vector left;
        Vector right;
        uint64_t leftCount;
        uint64_t rightCount;
        Pairs expected;
    };
    const std::vector<Case> cases = {
        {"doubles: NaN pairs with nothing, -0.0 with 0.0", flat<double>(LogicalTypeId::DOUBLE, {nan, -0.0, 1.5}),
         flat<double>(LogicalTypeId::DOUBLE, {nan, 0.0, 1.5}), 3, 3, {{1, 1}, {2, 2}}},
        {"floats likewise", flat<float>(LogicalTypeId::FLOAT, {nanf, -0.0f}),
         flat<float>(LogicalTypeId::FLOAT, {nanf, 0.0f}), 2, 2, {{1, 1}}},
        {"unsigned 64-bit extremes", flat<uint64_t>(LogicalTypeId::UBIGINT, {~uint64_t{0}, 0}),
         flat<uint64_t>(LogicalTypeId::UBIGINT, {0, ~uint64_t{0}}), 2, 2, {{1, 0}, {0, 1}}},
        {"signed bytes", flat<int8_t>(LogicalTypeId::TINYINT, {-1, 1}), flat<int8_t>(LogicalTypeId::TINYINT, {-1}), 2,
         1, {{0, 0}}},
        {"strings by length and every byte",
         strings({"abc", "abcd", "twenty bytes string1", "", "eleven char"}),
         strings({"abc", "twenty bytes string2", "", "eleven chars"}), 5, 4, {{0, 0}, {3, 2}}},
        {"DATE keys compare their day numbers", flat<int32_t>(LogicalType::createDate(), {10, 11}),
         flat<int32_t>(LogicalType::createDate(), {11}), 2, 1, {{1, 0}}},
    };
    for (const Case& c : cases) {
        Vector left = c.left;
        Vector right = c.right;
        Scan scan;
        EXPECT_EQ(scan.next(left, right, c.leftCount, c.rightCount), c.expected) << c.name;
    }
}

TEST(NestedLoopMatch, ConstantKeysReadTheirOneValue) {
    Vector left(Value(int64_t{4}));
    Vector right = flat<int64_t>(LogicalTypeId::BIGINT, {4, 5, 4});
    Scan scan;
    EXPECT_EQ(scan.next(left, right, 2, 3), (Pairs{{0, 0}, {1, 0}, {0, 2}, {1, 2}}));
}

TEST(NestedLoopMatch, EveryQualifyingPairComesOutOnceInScanOrder) {
    std::mt19937 random(17);
    std::uniform_int_distribution<int32_t> key(0, 3);
    for (uint64_t leftCount : {1u, 57u, 300u}) {
        for (uint64_t rightCount : {1u, 64u, 129u}) {
            std::vector<int32_t> leftKeys(leftCount);
            std::vector<int32_t> rightKeys(rightCount);
            for (auto& k : leftKeys) {
                k = key(random);
            }
            for (auto& k : rightKeys) {
                k = key(random);
            }
            Pairs expected;
            for (uint64_t r = 0; r < rightCount; r++) {
                for (uint64_t l = 0; l < leftCount; l++) {
                    if (leftKeys[l] == rightKeys[r]) {
                        expected.emplace_back(l, r);
                    }
                }
            }
            Vector left = flat<int32_t>(LogicalTypeId::INTEGER, leftKeys);
            Vector right = flat<int32_t>(LogicalTypeId::INTEGER, rightKeys);
            Scan scan;
            Pairs all;
            while (true) {
                Pairs batch = scan.next(left, right, leftCount, rightCount);
                ASSERT_LE(batch.size(), 1024u);
                all.insert(all.end(), batch.begin(), batch.end());
                if (batch.size() < 1024) {
                    break;
                }
            }
            EXPECT_EQ(all, expected) << leftCount << " x " << rightCount;
            EXPECT_TRUE(scan.next(left, right, leftCount, rightCount).empty());
        }
    }
}

TEST(NestedLoopErrors, UnsupportedComparisonsAndTypesChangeNothing) {
    const LogicalType INT(LogicalTypeId::INTEGER);
    Vector ints = flat<int32_t>(INT, {1, 2});
    Vector bigs = flat<int64_t>(LogicalTypeId::BIGINT, {1, 2});
    Vector text = strings({"1", "2"});
    struct Case {
        std::string name;
        Vector* left;
        Vector* right;
        Binop binop;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"assignment", &ints, &ints, Binop::ASSIGN, "Error, join comparison not supported"},
        {"none", &ints, &ints, Binop::NONE, "Error, join comparison not supported"},
        {"less than", &ints, &ints, Binop::LT, "Unimplemented type for select operation!"},
        {"mixed integers", &ints, &bigs, Binop::EQ, "Unimplemented type for select operation!"},
        {"string against integer", &text, &ints, Binop::EQ, "Unimplemented type for select operation!"},
        {"integer against string", &ints, &text, Binop::EQ, "Unimplemented type for select operation!"},
    };
    for (const Case& c : cases) {
        for (bool filter : {false, true}) {
            uint64_t leftPos = 1;
            uint64_t rightPos = 0;
            SelectionVector leftSel = testing_support::makeSelection({1});
            SelectionVector rightSel = testing_support::makeSelection({1});
            expectRaises<NotImplementedException>(
                [&] {
                    if (filter) {
                        nestedLoopFilter(*c.left, *c.right, 2, 2, leftPos, rightPos, leftSel, rightSel, 1, c.binop);
                    } else {
                        nestedLoopMatch(*c.left, *c.right, 2, 2, leftPos, rightPos, leftSel, rightSel, 0, c.binop);
                    }
                },
                c.message);
            EXPECT_EQ(leftPos, 1u) << c.name;
            EXPECT_EQ(rightPos, 0u) << c.name;
            EXPECT_EQ(leftSel.get(0), 1u) << c.name;
        }
    }
}

TEST(NestedLoopFilter, KeepsPassingPairsInOrderAndLeavesPositions) {
    const LogicalType INT(LogicalTypeId::INTEGER);
    Vector left = flat<int32_t>(INT, {1, 2, 3});
    Vector right = flat<int32_t>(INT, {0, 0, 0, 0, 0, 2, 9});
    struct Case {
        std::string name;
        std::vector<sel_t> leftRows;
        std::vector<sel_t> rightRows;
        Pairs expected;
        std::vector<sel_t> leftAfter;
    };
    const std::vector<Case> cases = {
        {"only the middle pair", {0, 1, 2}, {5, 5, 6}, {{1, 5}}, {1, 1, 2}},
        {"none", {0, 2}, {5, 5}, {}, {0, 2}},
        {"all", {1, 1}, {5, 5}, {{1, 5}, {1, 5}}, {1, 1}},
        {"no pairs", {}, {}, {}, {}},
    };
    for (const Case& c : cases) {
        SelectionVector leftSel(STANDARD_VECTOR_SIZE);
        SelectionVector rightSel(STANDARD_VECTOR_SIZE);
        for (uint64_t i = 0; i < c.leftRows.size(); i++) {
            leftSel.set(i, c.leftRows[i]);
            rightSel.set(i, c.rightRows[i]);
        }
        uint64_t leftPos = 7;
        uint64_t rightPos = 8;
        uint64_t kept = nestedLoopFilter(left, right, 3, 7, leftPos, rightPos, leftSel, rightSel, c.leftRows.size(),
                                         Binop::EQ);
        Pairs pairs;
        for (uint64_t i = 0; i < kept; i++) {
            pairs.emplace_back(leftSel.get(i), rightSel.get(i));
        }
        EXPECT_EQ(pairs, c.expected) << c.name;
        for (uint64_t i = 0; i < c.leftAfter.size(); i++) {
            EXPECT_EQ(leftSel.get(i), c.leftAfter[i]) << c.name << " entry " << i;
        }
        EXPECT_EQ(leftPos, 7u);
        EXPECT_EQ(rightPos, 8u);
    }
}

} // namespace
} // namespace zelkor
