#pragma once

// The probe kernels of the bucketed join table, generic over the comparison and the two key storage types, and
// the switches that pick them. Included only by the per-comparison units that instantiate them.

#include <algorithm>
#include <cstdint>

#include "kernels/join/join_compare.hpp"
#include "kernels/join/join_probe.hpp"

namespace zelkor {

namespace join_probe {

constexpr uint64_t PAIR_LIMIT = STANDARD_VECTOR_SIZE;

// Rows [from, from + count) of a view, converted to C; the index array is tested once per block, not per row.
template <class C, class T> void gatherBlock(const VectorData& view, uint64_t from, uint64_t count, C* out) {
    const auto* data = reinterpret_cast<const T*>(view.data);
    if (view.sel->isIdentity()) {
        for (uint64_t k = 0; k < count; k++) {
            out[k] = toCompareType<C>(data[from + k]);
        }
    } else {
        const sel_t* rows = view.sel->data() + from;
        for (uint64_t k = 0; k < count; k++) {
            out[k] = toCompareType<C>(data[rows[k]]);
        }
    }
}

// A pair list handed over without an index array gets one of its own, holding the identity over `count`.
inline sel_t* ownIndexArray(SelectionVector& sel, uint64_t count) {
    if (sel.isIdentity()) {
        SelectionVector owned(std::max(count, STANDARD_VECTOR_SIZE));
        for (uint64_t i = 0; i < count; i++) {
            owned.data()[i] = static_cast<sel_t>(i);
        }
        sel = std::move(owned);
    }
    return sel.data();
}

// The first condition: pairs of each probe row (from the cursor on) whose bloom mask lies within its bucket's
// tag with the rows of that bucket for which probe key Cmp build key holds. The limit is tested before each
// comparison, so a full call leaves the cursor on the first candidate it did not compare.
struct MatchFamily {
    template <class Cmp, class L, class R>
    static uint64_t run(Vector& probeKey, Vector& buildKey, Vector& hashes, Vector& buckets,
                        const uint64_t* directory, uint64_t probeCount, uint64_t& probeRow, uint64_t& bucketOffset,
                        SelectionVector& selProbe, SelectionVector& selBuild, uint64_t /*pairCount*/) {
        using C = JoinCompareType<L, R>;
        if (probeRow >= probeCount) {
            return 0;
        }
        VectorData keyView, hashView, bucketView;
        probeKey.orrify(probeCount, keyView);
        hashes.orrify(probeCount, hashView);
        buckets.orrify(probeCount, bucketView);
        const auto* build = reinterpret_cast<const R*>(buildKey.getData());
        sel_t* outProbe = ownIndexArray(selProbe, 0);
        sel_t* outBuild = ownIndexArray(selBuild, 0);

        const uint64_t entryRow = probeRow;
        uint64_t pairs = 0;
        C keys[PROBE_ROW_BLOCK];
        ProbeCandidates candidates;
        for (uint64_t first = entryRow; first < probeCount; first += PROBE_ROW_BLOCK) {
            const uint64_t rows = std::min(PROBE_ROW_BLOCK, probeCount - first);
            findProbeCandidates(hashView, bucketView, directory, first, rows, build, sizeof(R), candidates);
            gatherBlock<C, L>(keyView, first, rows, keys);
            for (uint64_t c = 0; c < candidates.count; c++) {
                const uint64_t r = candidates.rows[c];
                const uint64_t row = first + r;
                const uint64_t start = candidates.starts[c];
                const uint64_t length = candidates.ends[c] - start;
                const C key = keys[r];
                uint64_t j = row == entryRow ? bucketOffset : 0;
                while (j < length) {
                    if (pairs == PAIR_LIMIT) {
                        probeRow = row;
                        bucketOffset = j;
                        return pairs;
                    }
                    // Each comparison adds at most one pair, so the limit cannot be passed within the run.
                    const uint64_t run = std::min(length - j, PAIR_LIMIT - pairs);
                    const R* candidate = build + start + j;
                    for (uint64_t k = 0; k < run; k++) {
                        outProbe[pairs] = static_cast<sel_t>(row);
                        outBuild[pairs] = static_cast<sel_t>(start + j + k);
                        pairs += Cmp::operation(key, toCompareType<C>(candidate[k]));
                    }
                    j += run;
                }
            }
        }
        probeRow = probeCount;
        bucketOffset = 0;
        return pairs;
    }
};

// A further condition: keeps, in place and in order, the pairs whose probe key (read through its view at the
// probe row) Cmp build key (raw at the build row) holds; the entries past the kept ones are left as they were.
struct FilterFamily {
    template <class Cmp, class L, class R>
    static uint64_t run(Vector& probeKey, Vector& buildKey, Vector& /*hashes*/, Vector& /*buckets*/,
                        const uint64_t* /*directory*/, uint64_t probeCount, uint64_t& /*probeRow*/,
                        uint64_t& /*bucketOffset*/, SelectionVector& selProbe, SelectionVector& selBuild,
                        uint64_t pairCount) {
        using C = JoinCompareType<L, R>;
        if (pairCount == 0) {
            return 0;
        }
        VectorData view;
        probeKey.orrify(probeCount, view);
        const auto* probe = reinterpret_cast<const L*>(view.data);
        const auto* build = reinterpret_cast<const R*>(buildKey.getData());
        sel_t* probeRows = ownIndexArray(selProbe, pairCount);
        sel_t* buildRows = ownIndexArray(selBuild, pairCount);
        // Per block: the kept pair numbers gathered branch-free, then moved down. Entries past the kept ones keep
        // their values, and a pair is read before any entry at or above its number is written.
        const auto compact = [&](auto elementOf) {
            sel_t keptPairs[PAIR_LIMIT];
            uint64_t kept = 0;
            for (uint64_t first = 0; first < pairCount; first += PAIR_LIMIT) {
                const uint64_t count = std::min(PAIR_LIMIT, pairCount - first);
                uint64_t blockKept = 0;
                for (uint64_t j = first; j < first + count; j++) {
                    keptPairs[blockKept] = static_cast<sel_t>(j);
                    blockKept += Cmp::operation(toCompareType<C>(probe[elementOf(probeRows[j])]),
                                                toCompareType<C>(build[buildRows[j]]));
                }
                for (uint64_t k = 0; k < blockKept; k++) {
                    probeRows[kept + k] = probeRows[keptPairs[k]];
                    buildRows[kept + k] = buildRows[keptPairs[k]];
                }
                kept += blockKept;
            }
            return kept;
        };
        if (view.sel->isIdentity()) {
            return compact([](sel_t row) { return row; });
        }
        const sel_t* elements = view.sel->data();
        return compact([elements](sel_t row) { return elements[row]; });
    }
};

} // namespace join_probe

template <class OP>
uint64_t probeMatchSameTypeSwitch(Vector& probeKey, Vector& buildKey, Vector& hashes, Vector& buckets,
                                  const uint64_t* directory, uint64_t probeCount, uint64_t& probeRow,
                                  uint64_t& bucketOffset, SelectionVector& selProbe, SelectionVector& selBuild,
                                  uint64_t pairCount) {
    return joinSameTypeSwitch<join_probe::MatchFamily, OP>(probeKey, buildKey, hashes, buckets, directory,
                                                           probeCount, probeRow, bucketOffset, selProbe, selBuild,
                                                           pairCount);
}

template <class OP>
uint64_t probeMatchMixedTypeSwitch(Vector& probeKey, Vector& buildKey, Vector& hashes, Vector& buckets,
                                   const uint64_t* directory, uint64_t probeCount, uint64_t& probeRow,
                                   uint64_t& bucketOffset, SelectionVector& selProbe, SelectionVector& selBuild,
                                   uint64_t pairCount) {
    return joinMixedTypeSwitch<join_probe::MatchFamily, OP>(probeKey, buildKey, hashes, buckets, directory,
                                                            probeCount, probeRow, bucketOffset, selProbe, selBuild,
                                                            pairCount);
}

template <class OP>
uint64_t probeFilterSameTypeSwitch(Vector& probeKey, Vector& buildKey, Vector& hashes, Vector& buckets,
                                   const uint64_t* directory, uint64_t probeCount, uint64_t& probeRow,
                                   uint64_t& bucketOffset, SelectionVector& selProbe, SelectionVector& selBuild,
                                   uint64_t pairCount) {
    return joinSameTypeSwitch<join_probe::FilterFamily, OP>(probeKey, buildKey, hashes, buckets, directory,
                                                            probeCount, probeRow, bucketOffset, selProbe, selBuild,
                                                            pairCount);
}

template <class OP>
uint64_t probeFilterMixedTypeSwitch(Vector& probeKey, Vector& buildKey, Vector& hashes, Vector& buckets,
                                    const uint64_t* directory, uint64_t probeCount, uint64_t& probeRow,
                                    uint64_t& bucketOffset, SelectionVector& selProbe, SelectionVector& selBuild,
                                    uint64_t pairCount) {
    return joinMixedTypeSwitch<join_probe::FilterFamily, OP>(probeKey, buildKey, hashes, buckets, directory,
                                                             probeCount, probeRow, bucketOffset, selProbe, selBuild,
                                                             pairCount);
}

// One unit per comparison and family builds its two switches.
#define ZELKOR_INSTANTIATE_JOIN_PROBE(FAMILY, OP)                                                                 \
    template uint64_t probe##FAMILY##SameTypeSwitch<OP>(Vector&, Vector&, Vector&, Vector&, const uint64_t*,      \
                                                        uint64_t, uint64_t&, uint64_t&, SelectionVector&,         \
                                                        SelectionVector&, uint64_t);                              \
    template uint64_t probe##FAMILY##MixedTypeSwitch<OP>(Vector&, Vector&, Vector&, Vector&, const uint64_t*,     \
                                                         uint64_t, uint64_t&, uint64_t&, SelectionVector&,        \
                                                         SelectionVector&, uint64_t);

} // namespace zelkor
