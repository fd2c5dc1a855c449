#include "kernels/join/join_probe.hpp"

#include <type_traits>

#include "core/error_handler.hpp"
#include "core/type_dispatch.hpp"

namespace zelkor {

namespace {

constexpr const char* UNIMPLEMENTED_SELECT = "Unimplemented type for select operation!";
constexpr uint64_t MAX_PAIRS = STANDARD_VECTOR_SIZE;

// Comparison families whose probe kernels exist so far.
template <class OP> constexpr bool SAME_TYPE_IMPLEMENTED = std::is_same_v<OP, Equals>;

template <class OP, class T>
uint64_t probeMatchLoop(const T* probeData, const SelectionVector& probeSel, const T* buildData,
                        const uint64_t* hashData, const SelectionVector& hashSel, const uint64_t* bucketData,
                        const SelectionVector& bucketSel, const uint64_t* directory, uint64_t probeCount,
                        uint64_t& probeRow, uint64_t& bucketOffset, sel_t* selProbe, sel_t* selBuild) {
    uint64_t i = probeRow;
    if (i >= probeCount) {
        return 0;
    }
    uint64_t pairs = 0;
    for (; i < probeCount; i++, probeRow = i) {
        const uint64_t bucket = bucketData[bucketSel.get(i)];
        const uint64_t word = directory[bucket];
        const uint64_t mask = bloomMask16(hashData[hashSel.get(i)]);
        if ((mask & ~(word >> DIRECTORY_TAG_SHIFT)) != 0) {
            continue;
        }
        const uint64_t start = bucket == 0 ? 0 : directory[bucket - 1] & DIRECTORY_OFFSET_MASK;
        const uint64_t length = (word & DIRECTORY_OFFSET_MASK) - start;
        const T key = probeData[probeSel.get(i)];
        for (uint64_t j = bucketOffset; j < length; j++) {
            if (pairs == MAX_PAIRS) {
                probeRow = i;
                bucketOffset = j;
                return pairs;
            }
            if (OP::operation(key, buildData[start + j])) {
                selProbe[pairs] = static_cast<sel_t>(i);
                selBuild[pairs] = static_cast<sel_t>(start + j);
                pairs++;
            }
        }
        bucketOffset = 0;
    }
    probeRow = probeCount;
    bucketOffset = 0;
    return pairs;
}

template <class OP, class T>
uint64_t probeMatchKernel(Vector& probeKey, Vector& buildKey, Vector& hashes, Vector& buckets,
                          const uint64_t* directory, uint64_t probeCount, uint64_t& probeRow, uint64_t& bucketOffset,
                          SelectionVector& selProbe, SelectionVector& selBuild) {
    VectorData keyView, bucketView, hashView;
    probeKey.orrify(probeCount, keyView);
    buckets.orrify(probeCount, bucketView);
    hashes.orrify(probeCount, hashView);
    return probeMatchLoop<OP, T>(reinterpret_cast<const T*>(keyView.data), *keyView.sel,
                                 reinterpret_cast<const T*>(buildKey.getData()),
                                 reinterpret_cast<const uint64_t*>(hashView.data), *hashView.sel,
                                 reinterpret_cast<const uint64_t*>(bucketView.data), *bucketView.sel, directory,
                                 probeCount, probeRow, bucketOffset, selProbe.data(), selBuild.data());
}

template <class OP, class T>
uint64_t probeFilterKernel(Vector& probeKey, Vector& buildKey, uint64_t probeCount, SelectionVector& selProbe,
                           SelectionVector& selBuild, uint64_t pairCount) {
    if (pairCount == 0) {
        return 0;
    }
    VectorData view;
    probeKey.orrify(probeCount, view);
    const auto* probeData = reinterpret_cast<const T*>(view.data);
    const SelectionVector& viewSel = *view.sel;
    const auto* buildData = reinterpret_cast<const T*>(buildKey.getData());
    sel_t* probeRows = selProbe.data();
    sel_t* buildRows = selBuild.data();
    uint64_t kept = 0;
    for (uint64_t j = 0; j < pairCount; j++) {
        // Reads of entry j come before the write of entry kept <= j: compaction in place is safe.
        const sel_t p = probeRows[j];
        const sel_t b = buildRows[j];
        if (OP::operation(probeData[viewSel.get(p)], buildData[b])) {
            probeRows[kept] = p;
            buildRows[kept] = b;
            kept++;
        }
    }
    return kept;
}

} // namespace

template <class OP>
uint64_t probeMatchSameTypeSwitch(Vector& probeKey, Vector& buildKey, Vector& hashes, Vector& buckets,
                                  const uint64_t* directory, uint64_t probeCount, uint64_t& probeRow,
                                  uint64_t& bucketOffset, SelectionVector& selProbe, SelectionVector& selBuild,
                                  uint64_t /*pairCount*/) {
    uint64_t result = 0;
    bool known = false;
    if constexpr (SAME_TYPE_IMPLEMENTED<OP>) {
        known = dispatchStorage(probeKey.getPhysicalType(), [&](auto tag) {
            using T = typename decltype(tag)::type;
            result = probeMatchKernel<OP, T>(probeKey, buildKey, hashes, buckets, directory, probeCount, probeRow,
                                             bucketOffset, selProbe, selBuild);
        });
    }
    if (!known) {
        ErrorHandler::errorNotImplemented(UNIMPLEMENTED_SELECT);
    }
    return result;
}

// Pairs of two different key types come with the mixed-type probe family.
template <class OP>
uint64_t probeMatchMixedTypeSwitch(Vector&, Vector&, Vector&, Vector&, const uint64_t*, uint64_t, uint64_t&,
                                   uint64_t&, SelectionVector&, SelectionVector&, uint64_t) {
    ErrorHandler::errorNotImplemented(UNIMPLEMENTED_SELECT);
    return 0;
}

template <class OP>
uint64_t probeFilterSameTypeSwitch(Vector& probeKey, Vector& buildKey, Vector& /*hashes*/, Vector& /*buckets*/,
                                   const uint64_t* /*directory*/, uint64_t probeCount, uint64_t& /*probeRow*/,
                                   uint64_t& /*bucketOffset*/, SelectionVector& selProbe, SelectionVector& selBuild,
                                   uint64_t pairCount) {
    uint64_t result = 0;
    bool known = false;
    if constexpr (SAME_TYPE_IMPLEMENTED<OP>) {
        known = dispatchStorage(probeKey.getPhysicalType(), [&](auto tag) {
            using T = typename decltype(tag)::type;
            result = probeFilterKernel<OP, T>(probeKey, buildKey, probeCount, selProbe, selBuild, pairCount);
        });
    }
    if (!known) {
        ErrorHandler::errorNotImplemented(UNIMPLEMENTED_SELECT);
    }
    return result;
}

template <class OP>
uint64_t probeFilterMixedTypeSwitch(Vector&, Vector&, Vector&, Vector&, const uint64_t*, uint64_t, uint64_t&,
                                    uint64_t&, SelectionVector&, SelectionVector&, uint64_t) {
    ErrorHandler::errorNotImplemented(UNIMPLEMENTED_SELECT);
    return 0;
}

#define ZELKOR_INSTANTIATE_JOIN_PROBE(OP)                                                                        \
    template uint64_t probeMatchSameTypeSwitch<OP>(Vector&, Vector&, Vector&, Vector&, const uint64_t*, uint64_t, \
                                                   uint64_t&, uint64_t&, SelectionVector&, SelectionVector&,     \
                                                   uint64_t);                                                    \
    template uint64_t probeMatchMixedTypeSwitch<OP>(Vector&, Vector&, Vector&, Vector&, const uint64_t*,          \
                                                    uint64_t, uint64_t&, uint64_t&, SelectionVector&,            \
                                                    SelectionVector&, uint64_t);                                 \
    template uint64_t probeFilterSameTypeSwitch<OP>(Vector&, Vector&, Vector&, Vector&, const uint64_t*,          \
                                                    uint64_t, uint64_t&, uint64_t&, SelectionVector&,            \
                                                    SelectionVector&, uint64_t);                                 \
    template uint64_t probeFilterMixedTypeSwitch<OP>(Vector&, Vector&, Vector&, Vector&, const uint64_t*,         \
                                                     uint64_t, uint64_t&, uint64_t&, SelectionVector&,           \
                                                     SelectionVector&, uint64_t);

ZELKOR_INSTANTIATE_JOIN_PROBE(Equals)
ZELKOR_INSTANTIATE_JOIN_PROBE(NotEquals)
ZELKOR_INSTANTIATE_JOIN_PROBE(LessThan)
ZELKOR_INSTANTIATE_JOIN_PROBE(GreaterThan)
ZELKOR_INSTANTIATE_JOIN_PROBE(LessThanEquals)
ZELKOR_INSTANTIATE_JOIN_PROBE(GreaterThanEquals)

#undef ZELKOR_INSTANTIATE_JOIN_PROBE

} // namespace zelkor
