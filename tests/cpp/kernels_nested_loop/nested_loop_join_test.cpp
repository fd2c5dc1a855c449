/*
 * Checks the nested-loop join kernels: nestedLoopMatch, which produces row pairs in batches from
 * two resumable positions, and nestedLoopFilter, which compacts an existing list of pairs in
 * place. Scan keeps the positions between match calls, so its next and all methods walk one pair
 * of key vectors from where the last call stopped, and a new scan needs a new Scan. Expected pairs
 * come either from written-out tables or from plain double loops over the key values. The element
 * tests run both kernels on single key pairs through joinOutcome, in both side orders, and compare
 * the outcome with the shared comparison table.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/error_handler.hpp"
#include "core/type_dispatch.hpp"
#include "core/value.hpp"
#include "core/vector.hpp"
#include "kernels/nested_loop/nested_loop_join.hpp"
#include "kernels_comparison/comparison_test_support.hpp"
#include "test_support.hpp"

namespace zelkor {
namespace {

using namespace comparison_test;
using testing_support::expectRaises;
using Pair = std::pair<sel_t, sel_t>;
using Pairs = std::vector<Pair>;

// The first value beyond the int64_t range. Read as signed it would be negative, so it exposes a
// comparison that ignores signedness.
constexpr uint64_t TWO_63 = uint64_t(1) << 63;
constexpr uint64_t UINT64_MAX_VALUE = std::numeric_limits<uint64_t>::max();

// The comparison that holds for (right, left) exactly when op holds for (left, right).
Op mirrored(Op op) {
    // Exchanging the sides turns 2 < 3 into 3 > 2, so the four ordered comparisons swap direction.
    // Equality and inequality are symmetric and fall through to the default.
    switch (op) {
    case Op::GT: return Op::LT;
    case Op::GE: return Op::LE;
    case Op::LT: return Op::GT;
    case Op::LE: return Op::GE;
    default: return op;
    }
}

// Rows are set through Value, so T must be a type from which Value builds the intended key type.
// The capacity never drops below STANDARD_VECTOR_SIZE, even for an empty list.
template <class T> Vector flat(LogicalType type, const std::vector<T>& values) {
    Vector vector(type, std::max<uint64_t>(values.size(), STANDARD_VECTOR_SIZE));
    for (uint64_t i = 0; i < values.size(); i++) {
        vector.setValue(i, Value(values[i]));
    }
    return vector;
}

Vector ints(const std::vector<int32_t>& values) { return flat<int32_t>(LogicalTypeId::INTEGER, values); }

Pairs pairsOf(const SelectionVector& leftSel, const SelectionVector& rightSel, uint64_t n) {
    Pairs pairs;
    for (uint64_t i = 0; i < n; i++) {
        pairs.emplace_back(leftSel.get(i), rightSel.get(i));
    }
    return pairs;
}

// Match calls on one pair of key vectors, each with fresh selections; the positions carry over.
struct Scan {
    // leftPos and rightPos are passed by reference, so the kernel moves this object's own cursor.
    // The selections are new on each call, and the returned pairs are copies that outlive them.
    Pairs next(Vector& left, Vector& right, uint64_t leftCount, uint64_t rightCount, Binop binop = Binop::EQ) {
        SelectionVector leftSel(STANDARD_VECTOR_SIZE);
        SelectionVector rightSel(STANDARD_VECTOR_SIZE);
        uint64_t n =
            nestedLoopMatch(left, right, leftCount, rightCount, leftPos, rightPos, leftSel, rightSel, 0, binop);
        EXPECT_LE(n, NESTED_LOOP_PAIR_LIMIT);
        return pairsOf(leftSel, rightSel, n);
    }
    // Calls until a batch is not full; every pair of all calls, in order.
    Pairs all(Vector& left, Vector& right, uint64_t leftCount, uint64_t rightCount, Binop binop) {
        Pairs pairs;
        while (true) {
            Pairs batch = next(left, right, leftCount, rightCount, binop);
            pairs.insert(pairs.end(), batch.begin(), batch.end());
            // A full batch does not tell whether more pairs follow. When the total is an exact
            // multiple of the limit, one more call returns an empty batch and ends the loop.
            if (batch.size() < NESTED_LOOP_PAIR_LIMIT) {
                return pairs;
            }
        }
    }
    uint64_t leftPos = 0;
    uint64_t rightPos = 0;
};

// The keys of one row on each side for which op holds (or fails), as INTEGER values.
std::pair<int32_t, int32_t> keysWhere(Op op, bool holds) {
    // Whether op accepts equal keys settles half of the cases at once: {3, 3} serves "==" when it
    // should hold and "<" when it should fail.
    const bool equalHolds = op == Op::EQ || op == Op::GE || op == Op::LE;
    if (equalHolds == holds) {
        return {3, 3};
    }
    // Unequal keys: "!=" holds for both orders, the others for one.
    const bool lessHolds = op == Op::LT || op == Op::LE || op == Op::NE;
    // For "<" that should hold this gives {2, 3}, and for "<=" that should fail it gives {3, 2}.
    // "==" that should fail also arrives here and gets {2, 3}.
    return lessHolds == holds ? std::pair{2, 3} : std::pair{3, 2};
}

TEST(NestedLoopMatch, FullBatchesStopOnTheFirstUnexaminedCombination) {
    // What one call must return and leave behind: the batch size, its last pair, and the positions
    // afterwards. For 40 x 40, 1024 is 25 whole right rows of 40 plus 24 pairs, so the last pair
    // is {23, 25} and the scan resumes at left 24, right 25. The second call yields the other 576
    // and ends at (0, 40).
    struct Call {
        uint64_t pairs;
        Pair last;
        uint64_t leftPos;
        uint64_t rightPos;
    };
    struct Case {
        std::string name;
        uint64_t leftRows;
        uint64_t rightRows;
        std::vector<Call> calls;
    };
    // Every combination qualifies: the batches cut the right-major order of all of them.
    const std::vector<Case> cases = {
        {"40 x 40", 40, 40, {{1024, {23, 25}, 24, 25}, {576, {39, 39}, 0, 40}, {0, {}, 0, 40}}},
        {"50 x 30", 50, 30, {{1024, {23, 20}, 24, 20}, {476, {49, 29}, 0, 30}, {0, {}, 0, 30}}},
        {"40 x 30", 40, 30, {{1024, {23, 25}, 24, 25}, {176, {39, 29}, 0, 30}}},
        {"1024th pair on a right row's last left row", 32, 32, {{1024, {31, 31}, 0, 32}, {0, {}, 0, 32}}},
        {"1000 x 2", 1000, 2, {{1024, {23, 1}, 24, 1}, {976, {999, 1}, 0, 2}}},
        {"1024th pair one row before the end", 32, 33, {{1024, {31, 31}, 0, 32}, {32, {31, 32}, 0, 33}}},
    };
    // The keys are chosen so that each comparison accepts every combination. The same batch
    // boundaries therefore apply to all operators, and a difference points to one operator's own
    // path.
    for (Op op : ALL_OPS) {
        const auto [leftKey, rightKey] = keysWhere(op, true);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name + " under " + opName(op));
            Vector left = ints(std::vector<int32_t>(c.leftRows, leftKey));
            Vector right = ints(std::vector<int32_t>(c.rightRows, rightKey));
            // One Scan serves all the calls of a case, because each expected position depends on
            // the calls before it.
            Scan scan;
            Pairs all;
            for (const Call& call : c.calls) {
                Pairs batch = scan.next(left, right, c.leftRows, c.rightRows, binopOf(op));
                ASSERT_EQ(batch.size(), call.pairs);
                // An empty batch has no last pair, so the {} in the table is never compared.
                if (!batch.empty()) {
                    EXPECT_EQ(batch.back(), call.last);
                }
                EXPECT_EQ(scan.leftPos, call.leftPos);
                EXPECT_EQ(scan.rightPos, call.rightPos);
                all.insert(all.end(), batch.begin(), batch.end());
            }
            // The batches joined together must equal the full right-major list, which shows that
            // no pair is lost or repeated at a batch boundary.
            Pairs expected;
            for (uint64_t r = 0; r < c.rightRows; r++) {
                for (uint64_t l = 0; l < c.leftRows; l++) {
                    expected.emplace_back(l, r);
                }
            }
            EXPECT_EQ(all, expected);
        }
    }
}

TEST(NestedLoopMatch, PositionsOnEntryBoundTheScan) {
    Vector left = ints({1, 1, 1});
    Vector right = ints({1, 1});
    struct Case {
        std::string name;
        uint64_t leftCount;
        uint64_t leftPos;
        uint64_t rightPos;
        Pairs expected;
        uint64_t endLeft;
        uint64_t endRight;
    };
    // leftPos applies only to the right row on which the scan starts; later right rows begin at
    // left row 0. A left position at or past leftCount yields nothing for that first row and moves
    // on. A scan that starts with rightPos at or past the right count leaves both positions as
    // they were, so 1 stays 1 rather than becoming 0.
    const std::vector<Case> cases = {
        {"resume inside a right row", 3, 2, 0, {{2, 0}, {0, 1}, {1, 1}, {2, 1}}, 0, 2},
        {"left position past the rows skips that right row", 3, 3, 0, {{0, 1}, {1, 1}, {2, 1}}, 0, 2},
        {"left position far past the rows", 3, 1000, 1, {}, 0, 2},
        {"no left rows", 0, 0, 0, {}, 0, 2},
        {"right position at the end changes nothing", 3, 1, 2, {}, 1, 2},
        {"right position past the end changes nothing", 3, 1, 7, {}, 1, 7},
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

TEST(NestedLoopMatch, PairsComeRightMajorAsChunkRows) {
    Scan ordered;
    Vector low = ints({1, 2, 3});
    Vector high = ints({2, 3});
    // Right row 0 holds 2 and takes left row 0; right row 1 holds 3 and takes left rows 0 and 1.
    // Left-major order would put {1, 1} in the same place here, so the cases below show the order
    // more clearly.
    EXPECT_EQ(ordered.next(low, high, 3, 2, Binop::LT), (Pairs{{0, 0}, {0, 1}, {1, 1}}));

    // Rows 0, 1, 2 read the elements 2, 0, 3 (5, 5, 9): the pairs name rows, not elements.
    Vector elements = ints({5, 7, 5, 9});
    SelectionVector dictionary = testing_support::makeSelection({2, 0, 3});
    Vector left(elements, dictionary, 3);
    Vector right = ints({5, 9});
    Scan dictionaryScan;
    EXPECT_EQ(dictionaryScan.next(left, right, 3, 2), (Pairs{{0, 0}, {1, 0}, {2, 1}}));

    // A constant vector has no row count of its own. The count passed to the call sets how many
    // rows it stands for: two here, so each matching right row gives two pairs.
    Vector constant(Value(int64_t{4}));
    Vector bigints = flat<int64_t>(LogicalTypeId::BIGINT, {4, 5, 4});
    Scan constantScan;
    EXPECT_EQ(constantScan.next(constant, bigints, 2, 3), (Pairs{{0, 0}, {1, 0}, {0, 2}, {1, 2}}));
    Scan constantRight;
    // The keys 4, 5 and 4 are all at least 4, so both rows of the constant pair with all three
    // left rows.
    EXPECT_EQ(constantRight.next(bigints, constant, 3, 2, Binop::GTE),
              (Pairs{{0, 0}, {1, 0}, {2, 0}, {0, 1}, {1, 1}, {2, 1}}));
}

// Key vectors of one kind with random INTEGER keys; `values` holds what each row reads.
struct Keys {
    Vector vector;
    std::vector<int64_t> values;
};

Keys randomKeys(Kind kind, uint64_t rows, std::mt19937& random) {
    // Six distinct keys make equal pairs common, while the ordered comparisons still see both
    // outcomes.
    std::uniform_int_distribution<int32_t> key(0, 5);
    const LogicalType type(LogicalTypeId::INTEGER);
    switch (kind) {
    case Kind::CONSTANT: {
        const int32_t value = key(random);
        return {Vector(Value(value)), std::vector<int64_t>(rows, value)};
    }
    case Kind::SEQUENCE: {
        Vector sequence(type, false, false);
        const int64_t start = key(random);
        // The sequence falls by one per row: from 3 it runs 3, 2, 1, 0, -1 and on into negative
        // keys. The expected values below repeat the same arithmetic.
        sequence.sequence(start, -1);
        std::vector<int64_t> values;
        for (uint64_t row = 0; row < rows; row++) {
            values.push_back(start - static_cast<int64_t>(row));
        }
        return {sequence, values};
    }
    case Kind::FLAT:
    case Kind::DICTIONARY: {
        // At least one element is made even for zero rows, so the child vector and the reversed
        // selection are never empty. The values are cut back to the requested number of rows.
        std::vector<int32_t> elements(std::max<uint64_t>(rows, 1));
        for (auto& element : elements) {
            element = key(random);
        }
        Vector child = ints(elements);
        if (kind == Kind::FLAT) {
            return {child, std::vector<int64_t>(elements.begin(), elements.begin() + rows)};
        }
        // Row r reads element rows - 1 - r.
        SelectionVector reversed(std::max<uint64_t>(rows, 1));
        std::vector<int64_t> values;
        for (uint64_t row = 0; row < rows; row++) {
            reversed.set(row, static_cast<sel_t>(rows - 1 - row));
            values.push_back(elements[rows - 1 - row]);
        }
        return {Vector(child, reversed, rows), values};
    }
    }
    // Reached only for a kind without a case above; its value list is empty, so it does not
    // describe any rows.
    return {Vector(type, STANDARD_VECTOR_SIZE), {}};
}

// The expected answer works on the recorded int64_t values, apart from the vector layouts that the
// kernel has to read through.
bool holdsFor(Op op, int64_t left, int64_t right) { return holds(op, relationOf(left, right)); }

TEST(NestedLoopMatch, AllCallsTogetherFindEveryPairOnce) {
    std::mt19937 random(17);
    const std::vector<uint64_t> sizes = {0, 1, 31, 1024};
    const std::vector<Kind> kinds = {Kind::FLAT, Kind::CONSTANT, Kind::DICTIONARY, Kind::SEQUENCE};
    uint64_t round = 0;
    for (Kind leftKind : kinds) {
        for (Kind rightKind : kinds) {
            for (uint64_t leftRows : sizes) {
                for (uint64_t rightRows : sizes) {
                    // 1024 x 31 and 31 x 1024 show all a full square would, at a thirtieth of the cost.
                    if (leftRows == 1024 && rightRows == 1024) {
                        continue;
                    }
                    // The operators take turns instead of multiplying the work. Sixteen kind pairs
                    // with fifteen size pairs each give 240 rounds, and the skipped size does not
                    // use up a turn because the counter moves only here.
                    const Op op = ALL_OPS[round++ % ALL_OPS.size()];
                    Keys left = randomKeys(leftKind, leftRows, random);
                    Keys right = randomKeys(rightKind, rightRows, random);
                    // Right rows form the outer loop, since the comparison below checks the order
                    // of the pairs as well as their presence.
                    Pairs expected;
                    for (uint64_t r = 0; r < rightRows; r++) {
                        for (uint64_t l = 0; l < leftRows; l++) {
                            if (holdsFor(op, left.values[l], right.values[r])) {
                                expected.emplace_back(l, r);
                            }
                        }
                    }
                    Scan scan;
                    EXPECT_EQ(scan.all(left.vector, right.vector, leftRows, rightRows, binopOf(op)), expected)
                        << kindName(leftKind) << " " << leftRows << " x " << kindName(rightKind) << " " << rightRows
                        << " under " << opName(op);
                    // A finished scan rests on left row 0 and the right count, also when there are
                    // no left rows and no pair was ever found.
                    EXPECT_EQ(scan.leftPos, 0u);
                    EXPECT_EQ(scan.rightPos, rightRows);
                }
            }
        }
    }
}

// One element test through each family: a match of 17 equal left rows (a block of 16 and one row after it) with one
// right row, and a filter of one pair.
enum class Outcome { PASS, FAIL, REFUSED };
constexpr uint64_t ELEMENT_ROWS = 17;

// Turns one key comparison into PASS, FAIL or REFUSED for either kernel. The selections and
// positions live outside the try block so that the handler can still read them after a throw. The
// match path reads 17 rows from left and one from right, so left must hold at least ELEMENT_ROWS
// rows.
Outcome joinOutcome(bool filter, Vector& left, Vector& right, Op op) {
    uint64_t leftPos = 0;
    uint64_t rightPos = 0;
    SelectionVector leftSel = testing_support::makeSelection({0});
    SelectionVector rightSel = testing_support::makeSelection({0});
    try {
        if (filter) {
            const uint64_t kept =
                nestedLoopFilter(left, right, 1, 1, leftPos, rightPos, leftSel, rightSel, 1, binopOf(op));
            // The only pair is {0, 0}, so the entry reads the same whether it was kept in place or
            // rejected without a write. Only the returned count tells the two apart.
            EXPECT_EQ(pairsOf(leftSel, rightSel, 1), (Pairs{{0, 0}}));
            return kept == 1 ? Outcome::PASS : Outcome::FAIL;
        }
        SelectionVector leftOut(STANDARD_VECTOR_SIZE);
        SelectionVector rightOut(STANDARD_VECTOR_SIZE);
        const uint64_t n =
            nestedLoopMatch(left, right, ELEMENT_ROWS, 1, leftPos, rightPos, leftOut, rightOut, 0, binopOf(op));
        // The 17 left keys are equal, so any count between 0 and 17 would mean that rows of one
        // call were judged differently, for instance the block of 16 and the row after it.
        EXPECT_TRUE(n == 0 || n == ELEMENT_ROWS) << n;
        EXPECT_EQ(rightPos, 1u);
        return n == ELEMENT_ROWS ? Outcome::PASS : Outcome::FAIL;
    } catch (const NotImplementedException& e) {
        EXPECT_EQ(std::string(e.what()), SELECT_ERROR);
        // A refusal has to come before any progress: the positions still hold their starting
        // zeros.
        EXPECT_EQ(leftPos, 0u);
        EXPECT_EQ(rightPos, 0u);
        EXPECT_EQ(pairsOf(leftSel, rightSel, 1), (Pairs{{0, 0}}));
        return Outcome::REFUSED;
    }
}

bool isDateOrTimestamp(const LogicalType& type) {
    return type.getLogicalTypeId() == LogicalTypeId::DATE || type.getLogicalTypeId() == LogicalTypeId::TIMESTAMP;
}

bool isPlainNumber(const LogicalType& type) { return isPlainNumberId(type.getLogicalTypeId()); }

// The key pairs a join compares: plain numbers, two keys of one logical type, and a DATE or TIMESTAMP beside a
// plain integer of its own storage. Every other pair is refused rather than compared on its raw storage.
bool joinable(const LogicalType& left, const LogicalType& right) {
    // Equal types join whatever they are, and plain numbers join across widths and signedness. The
    // remaining pairs need the storage rule below.
    if (left == right || (isPlainNumber(left) && isPlainNumber(right))) {
        return true;
    }
    // The lambda fixes which side is the dated one, so it is tried in both orders. The answer must
    // not depend on the order, because checkElementTest expects one outcome for both arrangements.
    const auto storedAs = [](const LogicalType& dated, const LogicalType& other) {
        return isDateOrTimestamp(dated) && isPlainNumber(other) && dated.getPhysicalType() == other.getPhysicalType();
    };
    return storedAs(left, right) || storedAs(right, left);
}

// Rows the comparison table does not hold, each with its left value below its right one: edges of the join's own
// conversions and orders.
const std::vector<std::pair<TypedValue, TypedValue>>& ascendingRows() {
    // Several rows look equal or reversed under a careless conversion: integer -1 has the bits of
    // uinteger 4294967295, and 2.9 cut to an integer equals 2. The strings with an embedded zero
    // byte pass their length explicitly, since construction from a bare literal would stop at that
    // byte. The twenty-byte strings differ only in their last byte. The list is built on first use
    // and returned by reference.
    static const std::vector<std::pair<TypedValue, TypedValue>> rows = {
        {tinyint(-1), tinyint(0)},
        {ubigint(1), ubigint(TWO_63)},
        {bigint(std::numeric_limits<int64_t>::min()), bigint(std::numeric_limits<int64_t>::max())},
        {dbl(1.0), dbl(1.0000000000000002)},
        {str("abc"), str("b")},
        {str(""), str("a")},
        {str("a"), str(std::string("a\0b", 3))},
        {str(std::string("a\0b", 3)), str(std::string("a\0c", 3))},
        {str("twenty-byte string 1"), str("twenty-byte string 2")},
        {integer(-1), uinteger(4294967295u)},
        {integer(-1), ubigint(UINT64_MAX_VALUE)},
        {tinyint(0), ubigint(TWO_63)},
        {uinteger(5), ubigint(UINT64_MAX_VALUE)},
        {tinyint(-1), utinyint(255)},
        {bigint(-1), ubigint(UINT64_MAX_VALUE)},
        {integer(2), flt(2.9f)},
        {tinyint(1), flt(1.5f)},
        {integer(-1), hash(UINT64_MAX_VALUE)},
        {ubigint(1), hash(TWO_63)},
        {date(9), integer(10)},
    };
    return rows;
}

void checkElementTest(const TypedValue& left, const TypedValue& right, Op op, Outcome expected, bool filter) {
    SCOPED_TRACE(left.describe() + " " + opName(op) + " " + right.describe() + (filter ? " (filter)" : " (match)"));
    // Both sides get 17 rows because either one may serve as the left side of a match once they
    // are exchanged below.
    const auto keys = [](const TypedValue& value) { return makeFlat(std::vector<TypedValue>(ELEMENT_ROWS, value)); };
    Vector leftKeys = keys(left);
    Vector rightKeys = keys(right);
    EXPECT_EQ(joinOutcome(filter, leftKeys, rightKeys, op), expected);
    // The same two keys with the sides exchanged, under the mirrored comparison.
    EXPECT_EQ(joinOutcome(filter, rightKeys, leftKeys, mirrored(op)), expected);
}

TEST(NestedLoopElementTest, AgreesWithTheComparisonKernels) {
    for (bool filter : {false, true}) {
        for (Op op : ALL_OPS) {
            for (const Case& row : comparisonTable(op)) {
                // REFUSED is the starting point, so a table row keeps it if its types do not join
                // or the table itself expects an error. The flag is read only for rows that have a
                // result.
                Outcome expected = Outcome::REFUSED;
                if (joinable(row.left.type, row.right.type) && !row.expected.isError()) {
                    expected = row.expected.flag() ? Outcome::PASS : Outcome::FAIL;
                }
                checkElementTest(row.left, row.right, op, expected, filter);
            }
            for (const auto& [left, right] : ascendingRows()) {
                // Since left is below right in each row, "<", "<=" and "!=" must pass and the
                // other comparisons must fail.
                checkElementTest(left, right, op, holds(op, Relation::LESS) ? Outcome::PASS : Outcome::FAIL, filter);
            }
        }
    }
}

TEST(NestedLoopErrors, RefusedConditionsChangeNothing) {
    Vector integers = ints({1, 2});
    Vector text = makeFlat({str("1"), str("2")});
    // The logical type is an ordinary INTEGER but the physical type is 999 and the data pointer is
    // null. The refusal must therefore come from the physical type, before any key is read.
    Vector odd(LogicalType(static_cast<PhysicalType>(999), LogicalTypeId::INTEGER), static_cast<uint8_t*>(nullptr));
    Vector money = makeFlat({decimal(9, 2, 100), decimal(9, 2, 200)});
    Vector cents = makeFlat({decimal(9, 1, 10), decimal(9, 1, 20)});
    Vector bigints = flat<int64_t>(LogicalTypeId::BIGINT, {1, 2});
    Vector days = makeFlat({date(1), date(2)});
    Vector micros = makeFlat({timestamp(1), timestamp(2)});
    Vector uintegers = makeFlat({uinteger(1), uinteger(2)});
    struct Case {
        // left and right point at the vectors above without owning them, so those vectors must
        // outlive the case list.
        std::string name;
        Vector* left;
        Vector* right;
        Binop binop;
        std::string message;
    };
    const std::string comparison = "Error, join comparison not supported";
    // A bad operator and a bad type pair give different messages. "Binop before types" has both
    // problems and expects the operator's message, which fixes the order of the two checks. Two
    // vectors of the same type are not enough either: the 999 vector is refused against itself.
    const std::vector<Case> cases = {
        {"Binop 7", &integers, &integers, Binop::ASSIGN, comparison},
        {"Binop 0", &integers, &integers, Binop::NONE, comparison},
        {"Binop before types", &text, &integers, Binop::ASSIGN, comparison},
        {"string against integer", &text, &integers, Binop::EQ, SELECT_ERROR},
        {"integer against string", &integers, &text, Binop::LT, SELECT_ERROR},
        {"physical type 999", &odd, &odd, Binop::NEQ, SELECT_ERROR},
        {"physical type 999 against integer", &integers, &odd, Binop::GT, SELECT_ERROR},
        {"decimal against bigint", &money, &bigints, Binop::EQ, SELECT_ERROR},
        {"decimals of two scales", &money, &cents, Binop::LTE, SELECT_ERROR},
        {"date against timestamp", &days, &micros, Binop::GTE, SELECT_ERROR},
        {"date against another storage", &uintegers, &days, Binop::EQ, SELECT_ERROR},
    };
    for (const Case& c : cases) {
        for (bool filter : {false, true}) {
            SCOPED_TRACE(c.name + (filter ? " (filter)" : " (match)"));
            // The left position and the left entry start at 1, so a kernel that reset them to zero
            // before throwing would be noticed.
            uint64_t leftPos = 1;
            uint64_t rightPos = 0;
            SelectionVector leftSel = testing_support::makeSelection({1});
            SelectionVector rightSel = testing_support::makeSelection({0});
            expectRaises<NotImplementedException>(
                [&] {
                    if (filter) {
                        nestedLoopFilter(*c.left, *c.right, 2, 2, leftPos, rightPos, leftSel, rightSel, 1, c.binop);
                    } else {
                        nestedLoopMatch(*c.left, *c.right, 2, 2, leftPos, rightPos, leftSel, rightSel, 0, c.binop);
                    }
                },
                c.message, [](const NotImplementedException& e) { EXPECT_EQ(e.getCode(), 120); });
            EXPECT_EQ(leftPos, 1u);
            EXPECT_EQ(rightPos, 0u);
            EXPECT_EQ(leftSel.get(0), 1u);
            EXPECT_EQ(rightSel.get(0), 0u);
        }
    }
}

TEST(NestedLoopFilter, CompactsPairsStablyInPlace) {
    Vector left = ints({5, 1, 7});
    Vector right = ints({2, 2, 9});
    struct Case {
        std::string name;
        Binop binop;
        std::vector<sel_t> leftRows;
        std::vector<sel_t> rightRows;
        uint64_t kept;
        // Both whole lists afterwards: entries from the result on keep what they held.
        std::vector<sel_t> leftAfter;
        std::vector<sel_t> rightAfter;
    };
    // The keys read 5, 1, 7 on the left and 2, 2, 9 on the right. The first case tests 5 > 2, 1 >
    // 2, 7 > 2 and 7 > 9, so pairs 0 and 2 stay: {2, 0} moves into entry 1, while entries 2 and 3
    // keep their old pairs. In the LTE case left row 2 appears three times and passes only beside
    // right row 2, so a verdict cannot be reused for the next pair with the same left row.
    const std::vector<Case> cases = {
        {"two of four", Binop::GT, {0, 1, 2, 2}, {0, 1, 0, 2}, 2, {0, 2, 2, 2}, {0, 0, 0, 2}},
        {"only the middle pair", Binop::LT, {0, 1, 2}, {0, 0, 1}, 1, {1, 1, 2}, {0, 0, 1}},
        {"all kept", Binop::LT, {1, 1, 0}, {2, 0, 2}, 3, {1, 1, 0}, {2, 0, 2}},
        {"none kept", Binop::EQ, {0, 2}, {0, 1}, 0, {0, 2}, {0, 1}},
        {"a left row judged pair by pair", Binop::LTE, {2, 2, 2}, {0, 2, 1}, 1, {2, 2, 2}, {2, 2, 1}},
        {"no pairs", Binop::NEQ, {}, {}, 0, {}, {}},
    };
    for (const Case& c : cases) {
        SelectionVector leftSel(STANDARD_VECTOR_SIZE);
        SelectionVector rightSel(STANDARD_VECTOR_SIZE);
        for (uint64_t i = 0; i < c.leftRows.size(); i++) {
            leftSel.set(i, c.leftRows[i]);
            rightSel.set(i, c.rightRows[i]);
        }
        // Both positions lie beyond the three rows, so they would spoil the result if the filter
        // started from them. They must also come back unchanged.
        uint64_t leftPos = 7;
        uint64_t rightPos = 8;
        EXPECT_EQ(nestedLoopFilter(left, right, 3, 3, leftPos, rightPos, leftSel, rightSel, c.leftRows.size(), c.binop),
                  c.kept)
            << c.name;
        for (uint64_t i = 0; i < c.leftAfter.size(); i++) {
            EXPECT_EQ(leftSel.get(i), c.leftAfter[i]) << c.name << " left entry " << i;
            EXPECT_EQ(rightSel.get(i), c.rightAfter[i]) << c.name << " right entry " << i;
        }
        EXPECT_EQ(leftPos, 7u);
        EXPECT_EQ(rightPos, 8u);
    }
}

TEST(NestedLoopFilter, ReadsKeysThroughTheirViewsAtChunkRows) {
    // Left rows 0, 1, 2 read 9, 5, 5 through a dictionary; the right key is one constant 5.
    Vector elements = ints({5, 7, 9});
    SelectionVector dictionary = testing_support::makeSelection({2, 0, 0});
    Vector left(elements, dictionary, 3);
    Vector right(Value(int32_t{5}));
    SelectionVector leftSel = testing_support::makeSelection({0, 1, 2, 0});
    SelectionVector rightSel = testing_support::makeSelection({0, 1, 2, 3});
    uint64_t leftPos = 0;
    uint64_t rightPos = 0;
    // The four pairs compare 9, 5, 5 and 9 with 5, so the middle two stay. The last pair names
    // left row 0 again from entry 3, which shows that keys are looked up by the row an entry names
    // and not by the entry's own index.
    ASSERT_EQ(nestedLoopFilter(left, right, 3, 4, leftPos, rightPos, leftSel, rightSel, 4, Binop::EQ), 2u);
    EXPECT_EQ(pairsOf(leftSel, rightSel, 2), (Pairs{{1, 1}, {2, 2}}));
}

TEST(NestedLoopFilter, AListWithoutIndexArrayGetsItsOwn) {
    Vector left = ints({4, 1, 4});
    Vector right = ints({4, 4, 4});
    // Both lists read as the identity: pairs (0, 0), (1, 1), (2, 2).
    SelectionVector leftSel;
    SelectionVector rightSel;
    uint64_t leftPos = 0;
    uint64_t rightPos = 0;
    ASSERT_EQ(nestedLoopFilter(left, right, 3, 3, leftPos, rightPos, leftSel, rightSel, 3, Binop::EQ), 2u);
    // Keeping rows 0 and 2 means writing 2 into entry 1, which an identity list cannot express.
    // Both lists therefore need an index array of their own by the time the filter returns.
    ASSERT_FALSE(leftSel.isIdentity());
    ASSERT_FALSE(rightSel.isIdentity());
    EXPECT_EQ(pairsOf(leftSel, rightSel, 2), (Pairs{{0, 0}, {2, 2}}));
    // No pairs: nothing to compact, the lists stay without arrays.
    SelectionVector emptyLeft;
    SelectionVector emptyRight;
    // With a count of zero no entry is written, so no array is needed.
    EXPECT_EQ(nestedLoopFilter(left, right, 3, 3, leftPos, rightPos, emptyLeft, emptyRight, 0, Binop::EQ), 0u);
    EXPECT_TRUE(emptyLeft.isIdentity());
}

} // namespace
} // namespace zelkor
