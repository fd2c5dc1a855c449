/*
 * Checks the probe side of a hash join: the tag masks, key equality per type, the bucket search
 * with its resumable cursor, and the in-place filter over candidate pairs. Most tests build key
 * columns with flatVector, pack bucket ends and tags with directoryOf, and hand both to matchOnce,
 * which runs one match call and copies the selections out as pairs. The caller owns probeRow and
 * bucketOffset, so repeating matchOnce with the same two variables continues a search, and a fresh
 * search starts with both at zero. The filter test calls its kernel directly, since it needs no
 * directory.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/error_handler.hpp"
#include "core/vector.hpp"
#include "kernels/join/join_probe.hpp"
#include "test_support.hpp"

using namespace zelkor;

namespace {

// A build column and a one-bucket-per-entry directory built from bucket sizes and the hashes of the rows.
struct BuildSide {
    Vector column;
    std::vector<uint64_t> directory;
};

// T has to be the storage type behind id, because rows are written through a raw typed pointer:
// DATE keys, for example, go in as int32_t. The capacity is at least STANDARD_VECTOR_SIZE and
// grows with the input, which lets the 3000-row build column fit in one vector.
template <class T> Vector flatVector(LogicalTypeId id, const std::vector<T>& values) {
    Vector v(LogicalType(id), std::max<uint64_t>(values.size(), STANDARD_VECTOR_SIZE));
    for (uint64_t i = 0; i < values.size(); i++) {
        if constexpr (std::is_same_v<T, std::string>) {
            FlatVector::getData<ZelkString>(v)[i] = StringVector::addString(v, values[i]);
        } else {
            FlatVector::getData<T>(v)[i] = values[i];
        }
    }
    return v;
}

Vector uint64Vector(const std::vector<uint64_t>& values) { return flatVector(LogicalTypeId::UBIGINT, values); }

// Bucket b holds bucketSizes[b] rows, all with hash bucketHashes[b].
std::vector<uint64_t> directoryOf(const std::vector<uint64_t>& bucketSizes, const std::vector<uint64_t>& bucketHashes) {
    std::vector<uint64_t> words;
    uint64_t end = 0;
    for (uint64_t b = 0; b < bucketSizes.size(); b++) {
        // The word holds the running end, not the size: sizes {2, 0, 3} give ends 2, 2 and 5. A
        // bucket starts where the one before it ends, so an empty bucket has equal start and end.
        end += bucketSizes[b];
        // One mask is the whole tag because the rows of a bucket share one hash here. An empty
        // bucket gets tag 0, which cannot contain a mask with bits set, so a probe into it fails
        // the tag test.
        uint64_t tag = bucketSizes[b] ? bloomMask16(bucketHashes[b]) : 0;
        // The end sits in the low bits and the tag above it, so ends must stay below 1 <<
        // DIRECTORY_TAG_SHIFT or the two would run into each other.
        words.push_back(end | (tag << DIRECTORY_TAG_SHIFT));
    }
    return words;
}

// The two cursor fields are copies taken after a call, so a test can compare them while the live
// cursor goes on into the next call.
struct Pairs {
    std::vector<std::pair<uint64_t, uint64_t>> pairs;
    uint64_t probeRow;
    uint64_t bucketOffset;
};

// hashes and buckets run in parallel, one entry per probe row, and hashes.size() is the number of
// probe rows. The two cursor arguments are both input and output: the search starts from them and
// leaves in them the place to resume.
Pairs matchOnce(Vector& probe, Vector& build, const std::vector<uint64_t>& hashes, const std::vector<uint64_t>& buckets,
                const std::vector<uint64_t>& directory, uint64_t& probeRow, uint64_t& bucketOffset) {
    Vector hashVector = uint64Vector(hashes);
    Vector bucketVector = uint64Vector(buckets);
    SelectionVector selProbe(STANDARD_VECTOR_SIZE), selBuild(STANDARD_VECTOR_SIZE);
    uint64_t n = probeMatchSameTypeSwitch<Equals>(probe, build, hashVector, bucketVector, directory.data(),
                                                  hashes.size(), probeRow, bucketOffset, selProbe, selBuild, 0);
    Pairs result{{}, probeRow, bucketOffset};
    // Only the first n entries of the selections are results of this call.
    for (uint64_t i = 0; i < n; i++) {
        result.pairs.emplace_back(selProbe.get(i), selBuild.get(i));
    }
    return result;
}

} // namespace

TEST(JoinProbeTest, BloomMasksSetFourBitsAtTheSplitMixPositions) {
    EXPECT_EQ(bloomMask16(0), 0xE001);
    EXPECT_EQ(bloomMask16(1), 0x01E0);
    EXPECT_EQ(bloomMask16(0xbf58476d1ce4e5b9ULL), 0x00F0);
    // The odd multiplier spreads small counters over all 64 bits. A count of exactly four also
    // shows that no two of a mask's bit positions coincide for these hashes.
    for (uint64_t h = 0; h < 1000; h++) {
        EXPECT_EQ(__builtin_popcount(bloomMask16(h * 0x9E3779B97F4A7C15ULL)), 4);
    }
}

// One probe value against one bucket of build values, per key type: which build rows are equal.
TEST(JoinProbeTest, EqualityFollowsEachKeyTypesOwnRules) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const float nanf = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        std::function<std::pair<Vector, Vector>()> columns; // probe (one value), build
        uint64_t buildRows;
        std::vector<uint64_t> matches;
    };
    // matches lists build rows in bucket order. The two floating-point rows rule out a bitwise
    // comparison: a NaN does not equal even its own bit pattern, while -0 and +0 differ in bits
    // and are equal. The long strings have the same length and first differ at their 15th byte, so
    // a comparison of length and leading bytes alone would wrongly pair them.
    const std::vector<Case> cases = {
        {"int8 bit patterns", [] { return std::pair{flatVector<int8_t>(LogicalTypeId::TINYINT, {-1}),
                                                    flatVector<int8_t>(LogicalTypeId::TINYINT, {1, -1, -1})}; },
         3, {1, 2}},
        {"uint64 max", [] { return std::pair{flatVector<uint64_t>(LogicalTypeId::UBIGINT, {~0ULL}),
                                             flatVector<uint64_t>(LogicalTypeId::UBIGINT, {~0ULL, 1})}; },
         2, {0}},
        {"double NaN equals nothing", [&] { return std::pair{flatVector<double>(LogicalTypeId::DOUBLE, {nan}),
                                                             flatVector<double>(LogicalTypeId::DOUBLE, {nan, 0.0})}; },
         2, {}},
        {"float -0 equals +0", [&] { return std::pair{flatVector<float>(LogicalTypeId::FLOAT, {-0.0f}),
                                                      flatVector<float>(LogicalTypeId::FLOAT, {0.0f, nanf, -0.0f})}; },
         3, {0, 2}},
        {"date keys by day number", [] { return std::pair{flatVector<int32_t>(LogicalTypeId::DATE, {19000}),
                                                          flatVector<int32_t>(LogicalTypeId::DATE, {19000, 19001})}; },
         2, {0}},
        {"strings of 11 and 12 bytes",
         [] { return std::pair{flatVector<std::string>(LogicalTypeId::STRING, {"abcdefghijk"}),
                               flatVector<std::string>(LogicalTypeId::STRING, {"abcdefghijkl", "abcdefghijk"})}; },
         2, {1}},
        {"long strings differing after the prefix",
         [] { return std::pair{flatVector<std::string>(LogicalTypeId::STRING, {"0123456789abcdXfgh"}),
                               flatVector<std::string>(LogicalTypeId::STRING,
                                                       {"0123456789abcdYfgh", "0123456789abcdXfgh", ""})}; },
         3, {1}},
        {"empty strings", [] { return std::pair{flatVector<std::string>(LogicalTypeId::STRING, {""}),
                                                flatVector<std::string>(LogicalTypeId::STRING, {"", "a"})}; },
         2, {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [probe, build] = c.columns();
        const uint64_t hash = 42;
        // Probe and build share one hash and one bucket, so the tag test passes and the keys alone
        // decide the outcome.
        auto directory = directoryOf({c.buildRows}, {hash});
        uint64_t probeRow = 0, bucketOffset = 0;
        Pairs got = matchOnce(probe, build, {hash}, {0}, directory, probeRow, bucketOffset);
        std::vector<uint64_t> matched;
        for (const auto& pair : got.pairs) {
            EXPECT_EQ(pair.first, 0u);
            matched.push_back(pair.second);
        }
        EXPECT_EQ(matched, c.matches);
        // The single probe row counts as finished whether or not it matched, so the cursor stands
        // on row 1 with the offset back at 0.
        EXPECT_EQ(got.probeRow, 1u);
        EXPECT_EQ(got.bucketOffset, 0u);
    }
}

TEST(JoinProbeTest, OnlyTheRowsOwnBucketIsSearchedAndOnlyAfterItsBloomTest) {
    // Buckets: 0 holds rows 0-1 (hash 10), 1 is empty, 2 holds rows 2-4 (hash 20).
    Vector build = flatVector<int64_t>(LogicalTypeId::BIGINT, {5, 6, 5, 5, 7});
    auto directory = directoryOf({2, 0, 3}, {10, 0, 20});
    Vector probe = flatVector<int64_t>(LogicalTypeId::BIGINT, {5, 5, 5, 5});
    // Row 0: bucket 2, right hash. Row 1: bucket 0. Row 2: the empty bucket. Row 3: bucket 2 with a hash
    // whose mask is not within the tag (chosen below), so its equal values are never compared.
    uint64_t rejected = 21;
    // The loop goes on while every bit of the candidate's mask is also in the tag of hash 20. Such
    // a hash would pass the tag test, and row 3 would then be paired with build rows 2 and 3.
    while ((bloomMask16(rejected) & ~bloomMask16(20)) == 0) {
        rejected++;
    }
    uint64_t probeRow = 0, bucketOffset = 0;
    Pairs got = matchOnce(probe, build, {20, 10, 30, rejected}, {2, 0, 1, 2}, directory, probeRow, bucketOffset);
    // Row 0 searches build rows 2-4 (5, 5, 7) and takes 2 and 3; row 1 searches rows 0-1 (5, 6)
    // and takes 0. Build row 0 also equals row 0's key but lies in another bucket, so {0, 0} must
    // not appear.
    EXPECT_EQ(got.pairs, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 2}, {0, 3}, {1, 0}}));
    EXPECT_EQ(got.probeRow, 4u);

    // Four is the number of probe rows, so this cursor has nothing left to search.
    uint64_t done = 4, offset = 0;
    EXPECT_TRUE(matchOnce(probe, build, {20, 10, 30, rejected}, {2, 0, 1, 2}, directory, done, offset).pairs.empty());
    EXPECT_EQ(done, 4u) << "a finished cursor stays where it is";
}

TEST(JoinProbeTest, StopsBeforeThe1025thCandidateAndResumesThere) {
    struct Case {
        const char* name;
        uint64_t bucketRows;      // rows of the one bucket, all equal to the probe key
        std::vector<Pairs> calls; // pair counts (in pairs.size()) and the cursor after each call
    };
    std::vector<int64_t> values(3000, 9);
    Vector build = flatVector<int64_t>(LogicalTypeId::BIGINT, values);
    // With 3000 rows the calls stop inside a bucket; with 1024 the output limit falls exactly on a
    // bucket's end. Both sizes use the same 3000-row column, and the directory decides how much of
    // it belongs to the bucket.
    for (uint64_t bucketRows : {3000u, 1024u}) {
        SCOPED_TRACE(std::to_string(bucketRows) + " rows in the bucket");
        auto directory = directoryOf({bucketRows}, {77});
        Vector probe = flatVector<int64_t>(LogicalTypeId::BIGINT, {9, 9});
        uint64_t probeRow = 0, bucketOffset = 0;
        std::vector<uint64_t> counts, rows, offsets;
        uint64_t total = 0;
        // Only the cursor ends this loop, so it relies on each call making progress.
        while (probeRow < 2) {
            Pairs got = matchOnce(probe, build, {77, 77}, {0, 0}, directory, probeRow, bucketOffset);
            counts.push_back(got.pairs.size());
            rows.push_back(got.probeRow);
            offsets.push_back(got.bucketOffset);
            // total + i numbers the pairs across calls. With 3000 rows, pair 3000 is build row 0
            // again, now for probe row 1.
            for (uint64_t i = 0; i < got.pairs.size(); i++) {
                // Pairs come in probe order, each build row once per probe row.
                EXPECT_EQ(got.pairs[i].second, (total + i) % bucketRows);
            }
            total += got.pairs.size();
        }
        EXPECT_EQ(total, 2 * bucketRows);
        if (bucketRows == 3000) {
            // Two probe rows give 6000 pairs: five full calls make 5120 and the last adds 880.
            // After the third call 3072 pairs are out, 3000 for row 0 and 72 for row 1, hence the
            // cursor (1, 72).
            EXPECT_EQ(counts, (std::vector<uint64_t>{1024, 1024, 1024, 1024, 1024, 880}));
            EXPECT_EQ(rows, (std::vector<uint64_t>{0, 0, 1, 1, 1, 2}));
            EXPECT_EQ(offsets, (std::vector<uint64_t>{1024, 2048, 72, 1096, 2120, 0}));
        } else {
            // The 1024th pair is the bucket's last row: the row is finished before the call stops.
            EXPECT_EQ(counts, (std::vector<uint64_t>{1024, 1024}));
            EXPECT_EQ(rows, (std::vector<uint64_t>{1, 2}));
            EXPECT_EQ(offsets, (std::vector<uint64_t>{0, 0}));
        }
    }
}

TEST(JoinProbeTest, FilterKeepsPassingPairsInOrderInPlace) {
    Vector build = flatVector<int32_t>(LogicalTypeId::INTEGER, {1, 2, 3, 4});
    Vector unusedHashes = uint64Vector({}), unusedBuckets = uint64Vector({});
    // One cursor serves all the cases and is checked once after the loop, so a change made by any
    // of them would show there.
    uint64_t row = 0, offset = 0;
    struct Case {
        const char* name;
        std::function<Vector()> probe;
        std::vector<sel_t> probeRows, buildRows;
        uint64_t kept;
        std::vector<sel_t> probeAfter, buildAfter; // the whole arrays after the call
    };
    // In the first case the pairs compare 1 with 1, 9 with 2 and 4 with 4. The third pair moves
    // into entry 1, and entry 2 keeps its old content, which gives {0, 2, 2} and {0, 3, 3} with
    // two kept.
    const std::vector<Case> cases = {
        {"first and last pass", [] { return flatVector<int32_t>(LogicalTypeId::INTEGER, {1, 9, 4}); },
         {0, 1, 2}, {0, 1, 3}, 2, {0, 2, 2}, {0, 3, 3}},
        {"all pass", [] { return flatVector<int32_t>(LogicalTypeId::INTEGER, {1, 2}); }, {0, 1}, {0, 1}, 2, {0, 1},
         {0, 1}},
        {"none passes", [] { return flatVector<int32_t>(LogicalTypeId::INTEGER, {8, 8}); }, {0, 1}, {0, 1}, 0,
         {0, 1}, {0, 1}},
        {"constant probe value", [] { return Vector(Value(int32_t(3))); }, {0, 5, 9}, {2, 1, 2}, 2, {0, 9, 9},
         {2, 2, 2}},
        {"dictionary probe column",
         [] {
             // Through the reversed selection row 0 reads 2 and row 1 reads 4. Build row 1 holds
             // 2, so only the first pair passes; reading the child directly would keep the second
             // instead.
             Vector values = flatVector<int32_t>(LogicalTypeId::INTEGER, {4, 2});
             SelectionVector reversed = testing_support::makeSelection({1, 0});
             return Vector(values, reversed, 2);
         },
         {0, 1}, {1, 1}, 1, {0, 1}, {1, 1}},
        {"no pairs", [] { return flatVector<int32_t>(LogicalTypeId::INTEGER, {1}); }, {7}, {7}, 0, {7}, {7}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Vector probe = c.probe();
        SelectionVector selProbe(STANDARD_VECTOR_SIZE), selBuild(STANDARD_VECTOR_SIZE);
        for (uint64_t i = 0; i < c.probeRows.size(); i++) {
            selProbe.set(i, c.probeRows[i]);
            selBuild.set(i, c.buildRows[i]);
        }
        // The "no pairs" case still fills entry 0 with 7 but passes a count of zero, to show that
        // the entry is left as it was.
        const uint64_t pairCount = std::string(c.name) == "no pairs" ? 0 : c.probeRows.size();
        // Null stands for the directory and the hash and bucket vectors have no rows, so the
        // filter has to judge the pairs by their keys alone.
        uint64_t kept = probeFilterSameTypeSwitch<Equals>(probe, build, unusedHashes, unusedBuckets, nullptr, 10, row,
                                                          offset, selProbe, selBuild, pairCount);
        EXPECT_EQ(kept, c.kept);
        for (uint64_t i = 0; i < c.probeAfter.size(); i++) {
            EXPECT_EQ(selProbe.get(i), c.probeAfter[i]) << i;
            EXPECT_EQ(selBuild.get(i), c.buildAfter[i]) << i;
        }
    }
    EXPECT_EQ(row, 0u);
    EXPECT_EQ(offset, 0u) << "the filter leaves the cursor alone";
}

