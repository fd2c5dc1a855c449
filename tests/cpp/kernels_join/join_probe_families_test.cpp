// The probe families through their roots probeMatch and probeFilter: cursor and limit, buckets, outputs, the
// element tests of all six comparisons (with the comparison kernels' table as the oracle) and the refusals.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/error_handler.hpp"
#include "core/vector.hpp"
#include "hashtable/join_hash_table.hpp"
#include "kernels/join/join_compare.hpp"
#include "kernels/join/join_probe.hpp"
#include "kernels_comparison/comparison_test_support.hpp"
#include "test_support.hpp"

using namespace zelkor;
using namespace zelkor::comparison_test;

namespace {

// A row passes the bloom test when bloomMask16(hash) & ~tag is zero. With all 16 bits set in the
// tag, ~tag leaves nothing over, so each hash passes.
constexpr uint16_t ALL_TAGS = 0xFFFF;
constexpr uint64_t ANY_HASH = 12345;

// Bucket b holds sizes[b] rows after those of the buckets before it, with bloom tag tags[b].
std::vector<uint64_t> directoryOfTags(const std::vector<uint64_t>& sizes, const std::vector<uint16_t>& tags) {
    // Each word holds the end of its bucket, which is also the start of the next one. Sizes {2, 3,
    // 4} give ends 2, 5 and 9, so bucket 1 covers rows 2 to 4. `tags` needs at least as many
    // entries as `sizes`.
    std::vector<uint64_t> words;
    uint64_t end = 0;
    for (uint64_t b = 0; b < sizes.size(); b++) {
        end += sizes[b];
        // The end sits in the low bits and the tag above it, so a reader must mask with
        // DIRECTORY_OFFSET_MASK before using the word as a row number.
        words.push_back(end | (uint64_t{tags[b]} << DIRECTORY_TAG_SHIFT));
    }
    return words;
}

// T must be the storage type of `id`, because the data is written through a T pointer. The
// capacity grows with the list, so build sides larger than one standard vector work; entries past
// the list are not set here.
template <class T> Vector flatOf(LogicalTypeId id, const std::vector<T>& values) {
    Vector v(LogicalType(id), std::max<uint64_t>(values.size(), STANDARD_VECTOR_SIZE));
    std::copy(values.begin(), values.end(), FlatVector::getData<T>(v));
    return v;
}

Vector uint64s(const std::vector<uint64_t>& values) { return flatOf(LogicalTypeId::UBIGINT, values); }

using PairList = std::vector<std::pair<uint64_t, uint64_t>>;

// What one call did: the number of pairs it returned and where it left the cursor. Comparing lists
// of these checks the resume points as well as the pair counts.
struct Call {
    uint64_t pairs;
    uint64_t probeRow;
    uint64_t bucketOffset;
    bool operator==(const Call&) const = default;
};

// Lets googletest print a readable cursor when a list of calls differs.
std::ostream& operator<<(std::ostream& out, const Call& c) {
    return out << "{" << c.pairs << " pairs, row " << c.probeRow << ", offset " << c.bucketOffset << "}";
}

// A probe side over a hand-made directory: the key, each row's hash and bucket.
struct ProbeSide {
    Vector key;
    Vector hashes;
    Vector buckets;
    uint64_t count;
};

// One probeMatch call; the pairs it wrote are appended to `pairs`.
Call matchCall(Binop binop, ProbeSide& probe, Vector& build, const std::vector<uint64_t>& directory,
               uint64_t& probeRow, uint64_t& bucketOffset, PairList* pairs = nullptr, uint64_t pairCount = 0) {
    // New selections for each call, so the pairs of a call start at entry 0 and the copy below
    // takes exactly the first n.
    SelectionVector selProbe(STANDARD_VECTOR_SIZE), selBuild(STANDARD_VECTOR_SIZE);
    // probeRow and bucketOffset are references to the caller's cursor and are moved by the call.
    // To continue a probe, pass the same two variables again unchanged.
    const uint64_t n = probeMatch(probe.key, build, probe.hashes, probe.buckets, directory.data(), probe.count,
                                  probeRow, bucketOffset, selProbe, selBuild, pairCount, binop);
    for (uint64_t i = 0; pairs && i < n; i++) {
        pairs->emplace_back(selProbe.get(i), selBuild.get(i));
    }
    // The cursor is read after probeMatch has returned, so the result holds the position the next
    // call starts from.
    return {n, probeRow, bucketOffset};
}

// Pairs of one probe row meeting one build row (bucket 0, tag 0xFFFF), or one pair through the filter.
uint64_t oneMatch(Op op, Vector& left, Vector& right) {
    // The full tag rules out a bloom rejection, so a count of 0 can only come from the element
    // comparison.
    Vector hashes = uint64s({ANY_HASH}), buckets = uint64s({0});
    auto directory = directoryOfTags({1}, {ALL_TAGS});
    uint64_t row = 0, offset = 0;
    SelectionVector selProbe(STANDARD_VECTOR_SIZE), selBuild(STANDARD_VECTOR_SIZE);
    return probeMatch(left, right, hashes, buckets, directory.data(), 1, row, offset, selProbe, selBuild, 0,
                      binopOf(op));
}

uint64_t oneFilter(Op op, Vector& left, Vector& right) {
    // The filter works on pairs that are already found, so it gets empty hash and bucket vectors
    // and a null directory. The one pair it tests, probe row 0 with build row 0, is written into
    // the selections beforehand.
    Vector none = uint64s({});
    uint64_t row = 0, offset = 0;
    SelectionVector selProbe(STANDARD_VECTOR_SIZE), selBuild(STANDARD_VECTOR_SIZE);
    selProbe.set(0, 0);
    selBuild.set(0, 0);
    return probeFilter(left, right, none, none, nullptr, 1, row, offset, selProbe, selBuild, 1, binopOf(op));
}

// Swapping the operands turns less into greater and back; equal and unordered read the same from
// both sides.
Relation mirrored(Relation relation) {
    return relation == Relation::LESS ? Relation::GREATER : relation == Relation::GREATER ? Relation::LESS : relation;
}

bool isDated(const LogicalType& type) {
    return type.getLogicalTypeId() == LogicalTypeId::DATE || type.getLogicalTypeId() == LogicalTypeId::TIMESTAMP;
}

// The key pairs the joins compare: plain numbers, two keys of one logical type, a DATE or TIMESTAMP beside a
// plain integer of its storage. Everything else is refused.
bool joinCompares(const LogicalType& left, const LogicalType& right) {
    // The storage must agree as well: DATE beside INTEGER is accepted, DATE beside BIGINT is not.
    // DATE beside TIMESTAMP fails too, because the other side has to be a plain integer.
    auto datedBesidePlain = [](const LogicalType& dated, const LogicalType& other) {
        return isDated(dated) && isPlainIntegerId(other.getLogicalTypeId()) &&
               dated.getPhysicalType() == other.getPhysicalType();
    };
    // This predicate decides for the table test below whether a pair must give a count or an
    // error, so it has to change together with the type rules of the join dispatch.
    return (isPlainNumberId(left.getLogicalTypeId()) && isPlainNumberId(right.getLogicalTypeId())) ||
           left == right || datedBesidePlain(left, right) || datedBesidePlain(right, left);
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// Cursor and limit

TEST(JoinProbeFamilies, CursorMovesByTheLimitAndTheBloomTest) {
    struct Case {
        const char* name;
        std::vector<uint64_t> bucketSizes;
        std::vector<uint16_t> tags;
        std::vector<uint64_t> rowBuckets; // one probe row per entry
        Call entry;                       // the cursor the first call starts from (pairs unused)
        std::vector<Call> calls;
    };
    // The first call for 1500 rows stops at 1024 pairs inside the bucket, leaving row 0 and offset
    // 1024; the second adds 476 and moves to row 1, offset 0. When the 1024th pair ends a bucket,
    // the cursor also skips rows that fail the bloom test: with row buckets {0, 1, 1, 2} it lands
    // on row 3. An entry offset of 4 into a bucket of 10 gives 6 pairs for the first row and 10
    // for the second, 16 in all.
    const std::vector<Case> cases = {
        {"one row meeting 1500", {1500}, {ALL_TAGS}, {0}, {0, 0, 0}, {{1024, 0, 1024}, {476, 1, 0}}},
        {"one row meeting 3000",
         {3000},
         {ALL_TAGS},
         {0},
         {0, 0, 0},
         {{1024, 0, 1024}, {1024, 0, 2048}, {952, 1, 0}, {0, 1, 0}}},
        {"the 1024th pair ends a bucket; bloom-failing rows are consumed up to the next candidate",
         {1024, 5, 5},
         {ALL_TAGS, 0, ALL_TAGS},
         {0, 1, 1, 2},
         {0, 0, 0},
         {{1024, 3, 0}, {5, 4, 0}}},
        {"the 1024th pair ends a bucket; only bloom-failing rows follow",
         {1024, 5},
         {ALL_TAGS, 0},
         {0, 1, 1},
         {0, 0, 0},
         {{1024, 3, 0}, {0, 3, 0}}},
        {"exactly 1024 ending on the last candidate of the last row",
         {1000, 24},
         {ALL_TAGS, ALL_TAGS},
         {0, 1},
         {0, 0, 0},
         {{1024, 2, 0}, {0, 2, 0}}},
        {"entered within a bucket", {10}, {ALL_TAGS}, {0, 0}, {0, 0, 4}, {{16, 2, 0}}},
        {"entered within a bucket whose bloom test fails", {10, 3}, {0, ALL_TAGS}, {0, 1}, {0, 0, 4}, {{3, 2, 0}}},
        {"entered at the end", {10}, {ALL_TAGS}, {0}, {0, 1, 0}, {{0, 1, 0}}},
        {"entered past the end", {10}, {ALL_TAGS}, {0}, {0, 5, 3}, {{0, 5, 3}}},
    };
    // Probe key 7 (SMALLINT) against INTEGER build rows that qualify under each comparison.
    const std::vector<std::pair<Binop, int32_t>> comparisons = {{Binop::EQ, 7}, {Binop::LTE, 8}, {Binop::NEQ, 9}};
    // 7 == 7, 7 <= 8 and 7 != 9 hold for each build row, so the pair counts depend only on bucket
    // sizes, tags and the limit, and one set of expected calls serves all three operators.
    for (const auto& [binop, qualifying] : comparisons) {
        // 3100 rows cover the largest directory among the cases, which addresses 3000.
        Vector build = flatOf(LogicalTypeId::INTEGER, std::vector<int32_t>(3100, qualifying));
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", binop " + std::to_string(int(binop)));
            const uint64_t n = c.rowBuckets.size();
            ProbeSide probe{flatOf(LogicalTypeId::SMALLINT, std::vector<int16_t>(n, 7)),
                            uint64s(std::vector<uint64_t>(n, ANY_HASH)), uint64s(c.rowBuckets), n};
            auto directory = directoryOfTags(c.bucketSizes, c.tags);
            // Declared outside the call loop, so each call resumes where the one before it
            // stopped.
            uint64_t probeRow = c.entry.probeRow, bucketOffset = c.entry.bucketOffset;
            std::vector<Call> got;
            PairList pairs;
            // Some cases make one call more than needed, to check that a finished cursor returns 0
            // pairs and stays where it is.
            for (uint64_t k = 0; k < c.calls.size(); k++) {
                got.push_back(matchCall(binop, probe, build, directory, probeRow, bucketOffset, &pairs));
            }
            EXPECT_EQ(got, c.calls);
            if (c.entry.bucketOffset > 0 && !pairs.empty()) {
                // The entry offset counts from the bucket's start and applies to the entry row only.
                const uint64_t start = c.tags[0] ? 0 : c.bucketSizes[0];
                // With a full tag the first pair is build row 4, the entry offset itself. With tag
                // 0 the entry row is rejected and its offset dropped, so the first pair comes from
                // the next row's bucket and is build row 10, not 14.
                EXPECT_EQ(pairs.front().second, start + (c.tags[0] ? c.entry.bucketOffset : 0));
            }
        }
    }
}

TEST(JoinProbeFamilies, AllCallsTogetherAreTheBruteForcePairsOverRandomDirectories) {
    // A constant seed makes each run produce the same directories, so a failing round can be
    // repeated.
    std::mt19937_64 random(2024);
    // The sizes include empty buckets, small ones, and 1500, which cannot be finished within one
    // call.
    const std::vector<uint64_t> sizes = {0, 1, 2, 3, 17, 700, 1500};
    for (int round = 0; round < 60; round++) {
        const uint64_t bucketCount = 1 + random() % 6;
        std::vector<uint64_t> bucketSizes;
        std::vector<uint16_t> tags;
        for (uint64_t b = 0; b < bucketCount; b++) {
            bucketSizes.push_back(sizes[random() % sizes.size()]);
            // About a third of the buckets reject by an empty tag, a third accept each hash, and
            // the rest have random bits, so their answer depends on the row's hash.
            const uint64_t pick = random() % 3;
            tags.push_back(pick == 0 ? 0 : pick == 1 ? ALL_TAGS : static_cast<uint16_t>(random()));
        }
        auto directory = directoryOfTags(bucketSizes, tags);
        // The end of the last bucket is the total number of build rows; its tag has to be masked
        // off first.
        const uint64_t buildCount = directory.back() & DIRECTORY_OFFSET_MASK;
        std::vector<int64_t> buildValues(std::max<uint64_t>(buildCount, 1));
        for (auto& v : buildValues) {
            // Keys and build values both come from 0 to 4, so equal, smaller and larger pairs all
            // turn up often.
            v = static_cast<int64_t>(random() % 5);
        }
        const uint64_t n = 1 + random() % 40;
        std::vector<int32_t> keys(n);
        std::vector<uint64_t> hashes(n), rowBuckets(n);
        for (uint64_t i = 0; i < n; i++) {
            keys[i] = static_cast<int32_t>(random() % 5);
            hashes[i] = random();
            // The bucket is drawn independently of the hash. The probe takes both as given, so
            // they need not agree.
            rowBuckets[i] = random() % bucketCount;
        }
        Vector build = flatOf(LogicalTypeId::BIGINT, buildValues);
        ProbeSide probe{flatOf(LogicalTypeId::INTEGER, keys), uint64s(hashes), uint64s(rowBuckets), n};
        for (Op op : ALL_OPS) {
            SCOPED_TRACE("round " + std::to_string(round) + " op " + opName(op));
            // The reference list is built by probe row and then by build row. The comparison at
            // the end is ordered, so the kernel has to produce its pairs in that order too.
            PairList expected;
            for (uint64_t i = 0; i < n; i++) {
                const uint64_t b = rowBuckets[i];
                const uint64_t start = b == 0 ? 0 : directory[b - 1] & DIRECTORY_OFFSET_MASK;
                const uint64_t end = directory[b] & DIRECTORY_OFFSET_MASK;
                // One bit of the mask missing from the tag drops the whole row, whichever operator
                // is used. A probe that let such rows through for != would return pairs that this
                // list lacks.
                if ((bloomMask16(hashes[i]) & ~tags[b]) != 0) {
                    continue;
                }
                for (uint64_t r = start; r < end; r++) {
                    // Widening the int32 key to int64 is exact, so the plain operators below give
                    // the true answer.
                    const int64_t k = keys[i], v = buildValues[r];
                    const bool holds = op == Op::EQ   ? k == v
                                       : op == Op::NE ? k != v
                                       : op == Op::LT ? k < v
                                       : op == Op::LE ? k <= v
                                       : op == Op::GT ? k > v
                                                      : k >= v;
                    if (holds) {
                        expected.emplace_back(i, r);
                    }
                }
            }
            PairList got;
            uint64_t probeRow = 0, bucketOffset = 0;
            // The bound only stops a cursor that no longer moves. At most 40 rows meet 1500 build
            // rows each, which is 60000 pairs or 59 calls, so 100 calls are enough.
            for (int call = 0; call < 100 && probeRow < n; call++) {
                const Call c = matchCall(binopOf(op), probe, build, directory, probeRow, bucketOffset, &got);
                ASSERT_LE(c.pairs, 1024u);
                // Fewer than 1024 pairs means that the probe side ran out, so the cursor must be
                // at the end with offset 0. A full call says nothing about that: it may have ended
                // on the last pair.
                if (c.pairs < 1024) {
                    EXPECT_EQ(probeRow, n);
                    EXPECT_EQ(bucketOffset, 0u);
                }
            }
            EXPECT_EQ(got, expected) << "in order, none lost, none twice";
        }
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Buckets and outputs

TEST(JoinProbeFamilies, BucketsStartAfterThePreviousWordsRowsAndBloomFailuresPassEvenUnderNotEquals) {
    // Bucket 0 (rows 0-1) carries a full tag in its word's high bits: bucket 1 starts at the low 48 bits.
    Vector build = flatOf(LogicalTypeId::BIGINT, std::vector<int64_t>{7, 7, 8, 7, 8});
    // Bucket 2 claims rows 5 to 8, for which the build list has no values. Its tag of 0 keeps them
    // from being compared.
    auto directory = directoryOfTags({2, 3, 4}, {ALL_TAGS, ALL_TAGS, 0});
    ProbeSide probe{flatOf(LogicalTypeId::BIGINT, std::vector<int64_t>{7, 7, 1}),
                    uint64s({ANY_HASH, ANY_HASH, ANY_HASH}), uint64s({1, 0, 2}), 3};
    uint64_t probeRow = 0, bucketOffset = 0;
    PairList pairs;
    // Probe row 0 has key 7 and bucket 1, whose rows 2 to 4 hold 8, 7, 8, so it pairs with rows 2
    // and 4. Using the first word unmasked as the start would put the bucket far outside the data.
    matchCall(Binop::NEQ, probe, build, directory, probeRow, bucketOffset, &pairs);
    EXPECT_EQ(pairs, (PairList{{0, 2}, {0, 4}})) << "bucket 0 has no unequal row, bucket 2's tag rejects row 2";
}

TEST(JoinProbeFamilies, SelectionsHoldProbePositionsAndAbsoluteBuildRows) {
    Vector build = flatOf(LogicalTypeId::INTEGER, std::vector<int32_t>{3, 5, 3, 5});
    auto directory = directoryOfTags({2, 2}, {ALL_TAGS, ALL_TAGS});
    Vector hashes = uint64s({ANY_HASH, ANY_HASH, ANY_HASH});
    // The rows visit bucket 1, then 0, then 1, so build rows counted from the bucket's start would
    // differ from the expected absolute ones.
    Vector buckets = uint64s({1, 0, 1});
    // A DICTIONARY key whose rows read elements 4, 0, 2 of its child (5, x, x, x, 3): positions, not indexes.
    Vector child = flatOf(LogicalTypeId::INTEGER, std::vector<int32_t>{5, 0, 3, 0, 3});
    // The rows read 3, 5, 3. Row 0 reads child element 4, so a kernel that wrote out the child
    // index would give 4 where position 0 is expected.
    SelectionVector elements = testing_support::makeSelection({4, 0, 2});
    struct Case {
        const char* name;
        Vector key;
        PairList expected;
    };
    std::vector<Case> cases;
    cases.push_back({"dictionary", Vector(child, elements, 3), {{0, 2}, {1, 1}, {2, 2}}});
    // Each of the three rows reads the same 5, which is build row 3 in bucket 1 and build row 1 in
    // bucket 0.
    cases.push_back({"constant", Vector(Value(int32_t(5))), {{0, 3}, {1, 1}, {2, 3}}});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProbeSide probe{Vector(c.key), Vector(hashes), Vector(buckets), 3};
        // The count is an input for the filter, which shares its parameter list with the match. A
        // match starts writing at entry 0 whatever is passed here.
        for (uint64_t pairCount : {0u, 999u}) {
            uint64_t probeRow = 0, bucketOffset = 0;
            PairList pairs;
            matchCall(Binop::EQ, probe, build, directory, probeRow, bucketOffset, &pairs, pairCount);
            EXPECT_EQ(pairs, c.expected) << "a match ignores the pair count " << pairCount;
        }
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Element tests

TEST(JoinProbeFamilies, ComparisonTableIsTheOracleOfBothFamilies) {
    // The joins must give the same answers as the comparison kernels wherever they accept the
    // types, so that table serves as the expected result.
    for (Op op : ALL_OPS) {
        for (const Case& row : comparisonTable(op)) {
            SCOPED_TRACE(std::string(opName(op)) + " " + row.describe());
            Vector left = makeFlat({row.left});
            Vector right = makeFlat({row.right});
            // Both conditions are needed: a pair that the table answers but the joins do not
            // accept must still raise an error.
            if (joinCompares(row.left.type, row.right.type) && !row.expected.isError()) {
                EXPECT_EQ(oneMatch(op, left, right), row.expected.flag() ? 1u : 0u) << "match";
                EXPECT_EQ(oneFilter(op, left, right), row.expected.flag() ? 1u : 0u) << "filter";
            } else {
                // Both roots must refuse with the same message. The operator is one of the six
                // valid ones, so the types are the only reason left.
                testing_support::expectRaises<NotImplementedException>([&] { oneMatch(op, left, right); },
                                                                       JOIN_TYPE_ERROR);
                testing_support::expectRaises<NotImplementedException>([&] { oneFilter(op, left, right); },
                                                                       JOIN_TYPE_ERROR);
            }
        }
    }
}

TEST(JoinProbeFamilies, KeysCompareByTrueValueInBothDirections) {
    constexpr uint64_t TWO_63 = uint64_t{1} << 63;
    constexpr uint64_t UINT64_TOP = std::numeric_limits<uint64_t>::max();
    // 2^53 + 1 is the smallest positive integer that a double cannot hold, so the same value is
    // greater than 2^53 as BIGINT but equal to it as DOUBLE.
    constexpr int64_t TWO_53 = int64_t{1} << 53;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const float nanf = std::numeric_limits<float>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    constexpr Relation LT = Relation::LESS, EQ = Relation::EQUAL, GT = Relation::GREATER,
                       NONE = Relation::UNORDERED;
    // `relation` tells how left stands to right; the results for the six operators are derived
    // from it, so a row needs no list of answers.
    struct Row {
        TypedValue left;
        TypedValue right;
        Relation relation;
    };
    // The string rows fix a bytewise order: a prefix is less than the longer string, and byte 0xC3
    // sorts after 'z', as it would not if chars were compared as signed. The strings with an
    // embedded zero get an explicit length of 3 and differ only after the zero, so a comparison
    // that stopped there would call them equal.
    const std::vector<Row> rows = {
        // One type.
        {ubigint(TWO_63), ubigint(1), GT},
        {utinyint(255), utinyint(0), GT},
        {tinyint(-1), tinyint(0), LT},
        {dbl(nan), dbl(1.0), NONE},
        {dbl(nan), dbl(nan), NONE},
        {flt(nanf), flt(nanf), NONE},
        {dbl(-0.0), dbl(0.0), EQ},
        {flt(static_cast<float>(inf)), flt(3e38f), GT},
        {bigint(TWO_53 + 1), bigint(TWO_53), GT},
        {str(""), str("a"), LT},
        {str("ab"), str("abc"), LT},
        {str("b"), str("abc"), GT},
        {str("B"), str("a"), LT},
        {str("\xc3"), str("z"), GT},
        {str("abcdefghijk"), str("abcdefghijkl"), LT},
        {str("abcdefghijkXmnopqrst"), str("abcdefghijkYmnopqrst"), LT},
        {str(std::string("a\0b", 3)), str(std::string("a\0a", 3)), GT},
        {str("abc"), str("abcd"), LT},
        // Two integer types: true values.
        {integer(-1), uinteger(4294967295u), LT},
        {ubigint(UINT64_TOP), tinyint(-1), GT},
        {ubigint(TWO_63), bigint(std::numeric_limits<int64_t>::min()), GT},
        {ubigint(TWO_63), utinyint(0), GT},
        {uinteger(0), ubigint(TWO_63), LT},
        {utinyint(255), tinyint(-1), GT},
        // A float side: through double.
        {bigint(TWO_53 + 1), dbl(9007199254740992.0), EQ},
        {bigint(std::numeric_limits<int64_t>::max()), dbl(9223372036854775808.0), EQ},
        {ubigint(UINT64_TOP), dbl(18446744073709551616.0), EQ},
        {ubigint(UINT64_TOP), dbl(-1.0), GT},
        {ubigint(TWO_63), dbl(0.0), GT},
        {integer(16777217), flt(16777216.0f), GT},
        {flt(0.1f), dbl(0.1), GT},
        {flt(0.5f), dbl(0.5), EQ},
        {integer(0), dbl(-0.0), EQ},
        {dbl(2.5), integer(2), GT},
        {dbl(2.5), integer(3), LT},
        {dbl(nan), integer(3), NONE},
        // Same storage, another logical type: stored values.
        {boolean(1), utinyint(1), EQ},
        {date(10), integer(11), LT},
        {timestamp(5), bigint(5), EQ},
        {hash(TWO_63), ubigint(1), GT},
    };
    for (const Row& row : rows) {
        // The swapped pass puts the types in the opposite order, which reaches another kernel
        // member when the two storage types differ.
        for (bool swapped : {false, true}) {
            const TypedValue& l = swapped ? row.right : row.left;
            const TypedValue& r = swapped ? row.left : row.right;
            const Relation relation = swapped ? mirrored(row.relation) : row.relation;
            Vector left = makeFlat({l});
            Vector right = makeFlat({r});
            for (Op op : ALL_OPS) {
                SCOPED_TRACE(l.describe() + " " + opName(op) + " " + r.describe());
                // One probe row meets one build row, so the expected count is simply 1 or 0, for
                // the match and the filter alike.
                const uint64_t expected = holds(op, relation) ? 1 : 0;
                EXPECT_EQ(oneMatch(op, left, right), expected) << "match";
                EXPECT_EQ(oneFilter(op, left, right), expected) << "filter";
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Filters

TEST(JoinProbeFamilies, FiltersCompactStablyInPlace) {
    // Probe INTEGER, build BIGINT (the mixed kernel); the probe key is read through its view at the probe row.
    Vector build = flatOf(LogicalTypeId::BIGINT, std::vector<int64_t>{10, 20, 30, 40, 50});
    // A filter looks up no buckets; passing empty vectors and a null directory checks that it
    // manages without them.
    Vector none = uint64s({});
    struct Case {
        const char* name;
        Vector probe;
        Binop binop;
        std::vector<sel_t> probeRows, buildRows;
        uint64_t pairCount;
        uint64_t kept;
        std::vector<sel_t> probeAfter, buildAfter; // the first pairCount entries after the call
    };
    // Rows 0 and 3 read child element 2, the value 5; the others read element 0, the value 25.
    Vector child = flatOf(LogicalTypeId::INTEGER, std::vector<int32_t>{25, 0, 5});
    SelectionVector elements = testing_support::makeSelection({2, 0, 0, 2, 0});
    std::vector<Case> cases;
    // 15 < 20, 35 < 40 and 45 < 50 hold, while 25 < 10 and 45 < 30 do not. The three kept pairs
    // move to the front in their old order, and entries 3 and 4 keep what they held before.
    cases.push_back({"keep the 1st, 3rd and 5th of five", 
                     flatOf(LogicalTypeId::INTEGER, std::vector<int32_t>{15, 25, 35, 45, 45}), Binop::LT,
                     {0, 1, 2, 3, 4}, {1, 0, 3, 2, 4}, 5, 3, {0, 2, 4, 3, 4}, {1, 3, 4, 2, 4}});
    cases.push_back({"all kept", flatOf(LogicalTypeId::INTEGER, std::vector<int32_t>{1, 2}), Binop::LT, {0, 1},
                     {4, 0}, 2, 2, {0, 1}, {4, 0}});
    // With nothing kept nothing is written, so both lists stay as they were.
    cases.push_back({"none kept", flatOf(LogicalTypeId::INTEGER, std::vector<int32_t>{1, 2}), Binop::GT, {0, 1},
                     {4, 0}, 2, 0, {0, 1}, {4, 0}});
    // The selections do hold a pair, and 2 < 20 would qualify. The pair count of 0 must win over
    // what the arrays contain.
    cases.push_back({"no pairs", flatOf(LogicalTypeId::INTEGER, std::vector<int32_t>{1, 2}), Binop::LT, {1},
                     {1}, 0, 0, {1}, {1}});
    // 30 >= 30 and 30 >= 20 hold, 30 >= 40 does not. The third pair moves to entry 1 and also
    // remains in entry 2, which is past the kept count.
    cases.push_back({"constant probe key", Vector(Value(int32_t(30))), Binop::GTE, {0, 3, 9}, {2, 3, 1}, 3, 2,
                     {0, 9, 9}, {2, 1, 1}});
    // The pairs compare 5 < 10, 25 < 20, 25 < 10, 5 < 10 and 25 < 50, so entries 0, 3 and 4 are
    // kept.
    cases.push_back({"dictionary probe key (5, 25, 25, 5, 25)", Vector(child, elements, 5), Binop::LT,
                     {0, 1, 2, 3, 4}, {0, 1, 0, 0, 4}, 5, 3, {0, 3, 4, 3, 4}, {0, 0, 4, 0, 4}});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        SelectionVector selProbe(STANDARD_VECTOR_SIZE), selBuild(STANDARD_VECTOR_SIZE);
        for (uint64_t i = 0; i < c.probeRows.size(); i++) {
            selProbe.set(i, c.probeRows[i]);
            selBuild.set(i, c.buildRows[i]);
        }
        // Arbitrary non-zero values, so that a filter that moved or reset the cursor would be
        // noticed below.
        uint64_t row = 3, offset = 4;
        const uint64_t kept = probeFilter(c.probe, build, none, none, nullptr, 10, row, offset, selProbe, selBuild,
                                          c.pairCount, c.binop);
        EXPECT_EQ(kept, c.kept);
        // The check runs past the kept count on purpose: entries behind the compacted part must
        // not be disturbed.
        for (uint64_t i = 0; i < c.probeAfter.size(); i++) {
            EXPECT_EQ(selProbe.get(i), c.probeAfter[i]) << i;
            EXPECT_EQ(selBuild.get(i), c.buildAfter[i]) << i;
        }
        EXPECT_EQ(row, 3u);
        EXPECT_EQ(offset, 4u);
    }
}

TEST(JoinProbeFamilies, FilterGivesAPairListWithoutIndexArrayItsOwn) {
    Vector probe = flatOf(LogicalTypeId::INTEGER, std::vector<int32_t>{1, 9, 3});
    Vector build = flatOf(LogicalTypeId::INTEGER, std::vector<int32_t>{5, 5, 5});
    Vector none = uint64s({});
    // Without an index array entry i reads as i, so the list stands for the pairs (0, 0), (1, 1)
    // and (2, 2).
    SelectionVector selProbe, selBuild; // no index arrays: the identity
    uint64_t row = 0, offset = 0;
    EXPECT_EQ(probeFilter(probe, build, none, none, nullptr, 3, row, offset, selProbe, selBuild, 3, Binop::LT), 2u);
    // Keeping 1 < 5 and 3 < 5 but not 9 < 5 gives the rows 0 and 2, which an identity cannot
    // express, so the filter has to provide an array to write to.
    ASSERT_FALSE(selProbe.isIdentity());
    ASSERT_FALSE(selBuild.isIdentity());
    EXPECT_EQ(entries(selProbe, 2), (std::vector<sel_t>{0, 2}));
    EXPECT_EQ(entries(selBuild, 2), (std::vector<sel_t>{0, 2}));
}

// ---------------------------------------------------------------------------------------------------------------
// Errors

TEST(JoinProbeFamilies, RefusalsComeBeforeAnythingIsWritten) {
    Vector strings = makeFlat({str("a")});
    Vector ints = makeFlat({integer(1)});
    Vector dates = makeFlat({date(1)});
    Vector bigints = makeFlat({bigint(1)});
    Vector decimals = makeFlat({decimal(18, 2, 100)});
    // The data pointer is null, so the refusal must come from the type alone, before an element is
    // read.
    Vector unknown(LogicalType(PhysicalType::UNKNOWN, LogicalTypeId::UNKNOWN), static_cast<uint8_t*>(nullptr));
    struct Case {
        const char* name;
        Vector* probe;
        Vector* build;
        Binop binop;
        const char* message;
    };
    // The last row is wrong in both respects, operator and types, and expects the operator's
    // message, which fixes the order of the two checks.
    const std::vector<Case> cases = {
        {"string against integer", &strings, &ints, Binop::EQ, JOIN_TYPE_ERROR},
        {"integer against string", &ints, &strings, Binop::LT, JOIN_TYPE_ERROR},
        {"physical type 999", &unknown, &unknown, Binop::EQ, JOIN_TYPE_ERROR},
        {"decimal against bigint", &decimals, &bigints, Binop::EQ, JOIN_TYPE_ERROR},
        {"date against bigint", &dates, &bigints, Binop::GTE, JOIN_TYPE_ERROR},
        {"binop 0", &ints, &ints, Binop::NONE, JOIN_COMPARISON_ERROR},
        {"binop 7, before the types", &strings, &ints, Binop::ASSIGN, JOIN_COMPARISON_ERROR},
    };
    Vector hashes = uint64s({ANY_HASH}), buckets = uint64s({0});
    // The directory describes one bucket with one row that passes the bloom test, so a match that
    // went ahead would have a candidate and would move the cursor.
    auto directory = directoryOfTags({1}, {ALL_TAGS});
    for (const auto& c : cases) {
        for (bool filter : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (filter ? " (filter)" : " (match)"));
            uint64_t row = 0, offset = 0;
            SelectionVector selProbe(STANDARD_VECTOR_SIZE), selBuild(STANDARD_VECTOR_SIZE);
            // The 7 marks the entry: a match that wrote its first pair would replace it with probe
            // row 0.
            selProbe.set(0, 7);
            selBuild.set(0, 0);
            testing_support::expectRaises<NotImplementedException>(
                [&] {
                    if (filter) {
                        probeFilter(*c.probe, *c.build, hashes, buckets, directory.data(), 1, row, offset, selProbe,
                                    selBuild, 1, c.binop);
                    } else {
                        probeMatch(*c.probe, *c.build, hashes, buckets, directory.data(), 1, row, offset, selProbe,
                                   selBuild, 0, c.binop);
                    }
                },
                c.message);
            // An unmoved cursor and an intact selection show that the call threw before it changed
            // its outputs.
            EXPECT_EQ(row, 0u);
            EXPECT_EQ(offset, 0u);
            EXPECT_EQ(selProbe.get(0), 7u);
        }
    }
}
