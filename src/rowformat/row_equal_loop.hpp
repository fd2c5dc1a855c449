#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "core/selection_vector.hpp"
#include "core/vector.hpp"

namespace zelkor::row_equal {

// The candidate list of one equality call, narrowed column by column in place.
struct Candidates {
    sel_t* keySel;                // key row of each candidate (compacted)
    sel_t* rowSel;                // row position of each candidate, or null: the key row's own position
    uint64_t count;
    sel_t* noMatch;               // failures are appended here when given
    uint64_t* noMatchCount;
};

// Compares values of the same element type.
struct SameType {
    template <class T> static bool equals(const T& row, const T& key) { return row == key; }
};

// Integers by their true value: an unsigned value of 2^63 or more equals no signed one.
struct TrueInteger {
    template <class R, class K> static bool equals(R row, K key) {
        if constexpr (std::is_signed_v<R> == std::is_signed_v<K>) {
            using Common = std::conditional_t<std::is_signed_v<R>, int64_t, uint64_t>;
            return static_cast<Common>(row) == static_cast<Common>(key);
        } else if constexpr (std::is_signed_v<R>) {
            return row >= 0 && static_cast<uint64_t>(row) == static_cast<uint64_t>(key);
        } else {
            return key >= 0 && static_cast<uint64_t>(key) == static_cast<uint64_t>(row);
        }
    }
};

// Both sides widened to double; NaN equals nothing and -0.0 equals +0.0.
struct AsDouble {
    template <class R, class K> static bool equals(R row, K key) {
        return static_cast<double>(row) == static_cast<double>(key);
    }
};

// One pass over the candidates for one column; the (row, key, comparison) types are fixed
// here so the loop carries no type decision.
template <class Cmp, class R, class K, bool PAIRED>
uint64_t compareColumn(const VectorData& key, const uint8_t* const* rowPtrs, uint64_t offset, Candidates& c) {
    const auto* keyValues = reinterpret_cast<const K*>(key.data);
    const sel_t* keyIndexes = key.sel ? key.sel->data() : nullptr;
    uint64_t m = 0;
    for (uint64_t i = 0; i < c.count; i++) {
        sel_t r = c.keySel[i];
        const uint8_t* row = PAIRED ? rowPtrs[c.rowSel[i]] : rowPtrs[r];
        R rowValue;
        std::memcpy(static_cast<void*>(&rowValue), row + offset, sizeof(R));
        const K& keyValue = keyValues[keyIndexes ? keyIndexes[r] : r];
        if (Cmp::equals(rowValue, keyValue)) {
            c.keySel[m] = r;
            if constexpr (PAIRED) {
                c.rowSel[m] = c.rowSel[i];
            }
            m++;
        } else if (c.noMatch) {
            c.noMatch[(*c.noMatchCount)++] = r;
        }
    }
    return m;
}

// Narrows the candidates by one key column on the mixed-type path; raises for types it cannot compare.
uint64_t compareMixed(PhysicalType rowType, PhysicalType keyType, const VectorData& key, const uint8_t* const* rowPtrs,
                      uint64_t offset, Candidates& c, bool paired);

} // namespace zelkor::row_equal
