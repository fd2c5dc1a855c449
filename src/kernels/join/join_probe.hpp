#pragma once

#include <cstdint>

#include "core/selection_vector.hpp"
#include "core/vector.hpp"
#include "kernels/comparison/comparison_operators.hpp"

namespace zelkor {

// Output function of the SplitMix64 generator.
inline uint64_t splitMix64(uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}

// The four bits (of 16) that a hash sets in a bucket's bloom tag; h2 is odd, so the positions differ.
inline uint16_t bloomMask16(uint64_t hash) {
    const auto h1 = static_cast<uint32_t>(splitMix64(hash));
    const auto h2 = static_cast<uint32_t>(splitMix64(hash ^ 0x9e3779b97f4a7c15ULL)) | 1u;
    uint16_t mask = 0;
    for (uint32_t k = 0; k < 4; k++) {
        mask = static_cast<uint16_t>(mask | (1u << ((h1 + k * h2) & 15u)));
    }
    return mask;
}

// Bucket directory word: bits 0-47 end of the bucket's build rows, bits 48-63 its bloom tag.
constexpr uint64_t DIRECTORY_OFFSET_MASK = 0xffffffffffffULL;
constexpr unsigned DIRECTORY_TAG_SHIFT = 48;

// Probe rows per block of the match: the block's masks and buckets are read in one pass each and its directory
// words prefetched together, so the misses of a block overlap instead of coming one row at a time.
constexpr uint64_t PROBE_ROW_BLOCK = 32;

// The rows of one block of probe rows whose bloom mask lies within their bucket's tag, in row order: rows[c]
// (relative to the block's first row) with its bucket's build rows [starts[c], ends[c]).
struct ProbeCandidates {
    uint64_t count = 0;
    uint32_t rows[PROBE_ROW_BLOCK];
    uint64_t starts[PROBE_ROW_BLOCK];
    uint64_t ends[PROBE_ROW_BLOCK];
};

// Fills `out` for the probe rows [first, first + rows) (rows <= PROBE_ROW_BLOCK) and prefetches the first build
// key (`buildWidth` bytes per row of `build`) of each candidate. Independent of the key types, so it is built once.
void findProbeCandidates(const VectorData& hashes, const VectorData& buckets, const uint64_t* directory,
                         uint64_t first, uint64_t rows, const void* build, uint64_t buildWidth,
                         ProbeCandidates& out);

// Probe kernels of the bucketed join table. From the cursor (probeRow, bucketOffset), each probe row whose bloom
// mask lies within its bucket's tag is paired with the rows of its bucket (absolute build rows) for which
// probe value OP build value holds; the call stops before a candidate once 1024 pairs are written, leaving the
// cursor there, and otherwise ends with the cursor at (probeCount, 0). Returns the pairs written to
// selProbe/selBuild (probe positions, not the key view's indexes). `buildKey` is a FLAT column of the build
// chunk; the others are read through their views. Keys of two storage types compare by true value (an integer
// pair exactly, a pair with a float side in double); see kernels/join/join_compare.hpp.
template <class OP>
uint64_t probeMatchSameTypeSwitch(Vector& probeKey, Vector& buildKey, Vector& hashes, Vector& buckets,
                                  const uint64_t* directory, uint64_t probeCount, uint64_t& probeRow,
                                  uint64_t& bucketOffset, SelectionVector& selProbe, SelectionVector& selBuild,
                                  uint64_t pairCount);
template <class OP>
uint64_t probeMatchMixedTypeSwitch(Vector& probeKey, Vector& buildKey, Vector& hashes, Vector& buckets,
                                   const uint64_t* directory, uint64_t probeCount, uint64_t& probeRow,
                                   uint64_t& bucketOffset, SelectionVector& selProbe, SelectionVector& selBuild,
                                   uint64_t pairCount);

// Filter kernels for a further condition: keep the pairs j < pairCount whose probe value (row selProbe[j], through
// the probe column's view) OP build value (row selBuild[j]) holds, compacted in place and in order; returns how many.
// The cursor, hashes, buckets and directory are not used.
template <class OP>
uint64_t probeFilterSameTypeSwitch(Vector& probeKey, Vector& buildKey, Vector& hashes, Vector& buckets,
                                   const uint64_t* directory, uint64_t probeCount, uint64_t& probeRow,
                                   uint64_t& bucketOffset, SelectionVector& selProbe, SelectionVector& selBuild,
                                   uint64_t pairCount);
template <class OP>
uint64_t probeFilterMixedTypeSwitch(Vector& probeKey, Vector& buildKey, Vector& hashes, Vector& buckets,
                                    const uint64_t* directory, uint64_t probeCount, uint64_t& probeRow,
                                    uint64_t& bucketOffset, SelectionVector& selProbe, SelectionVector& selBuild,
                                    uint64_t pairCount);

#define ZELKOR_DECLARE_JOIN_PROBE(OP)                                                                            \
    extern template uint64_t probeMatchSameTypeSwitch<OP>(Vector&, Vector&, Vector&, Vector&, const uint64_t*,    \
                                                          uint64_t, uint64_t&, uint64_t&, SelectionVector&,       \
                                                          SelectionVector&, uint64_t);                            \
    extern template uint64_t probeMatchMixedTypeSwitch<OP>(Vector&, Vector&, Vector&, Vector&, const uint64_t*,   \
                                                           uint64_t, uint64_t&, uint64_t&, SelectionVector&,      \
                                                           SelectionVector&, uint64_t);                           \
    extern template uint64_t probeFilterSameTypeSwitch<OP>(Vector&, Vector&, Vector&, Vector&, const uint64_t*,   \
                                                           uint64_t, uint64_t&, uint64_t&, SelectionVector&,      \
                                                           SelectionVector&, uint64_t);                           \
    extern template uint64_t probeFilterMixedTypeSwitch<OP>(Vector&, Vector&, Vector&, Vector&, const uint64_t*,  \
                                                            uint64_t, uint64_t&, uint64_t&, SelectionVector&,     \
                                                            SelectionVector&, uint64_t);

ZELKOR_DECLARE_JOIN_PROBE(Equals)
ZELKOR_DECLARE_JOIN_PROBE(NotEquals)
ZELKOR_DECLARE_JOIN_PROBE(LessThan)
ZELKOR_DECLARE_JOIN_PROBE(GreaterThan)
ZELKOR_DECLARE_JOIN_PROBE(LessThanEquals)
ZELKOR_DECLARE_JOIN_PROBE(GreaterThanEquals)

#undef ZELKOR_DECLARE_JOIN_PROBE

} // namespace zelkor
