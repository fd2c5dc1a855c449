#include "core/column_value_range.hpp"

#include <limits>
#include <type_traits>

#include "core/type_dispatch.hpp"

namespace zelkor {

ColumnValueRange ColumnValueRange::of(const Value& value) {
    ColumnValueRange range{true, true};
    dispatchStorage(value.getPhysicalType(), [&](auto tag) {
        using T = typename decltype(tag)::type;
        if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
            range.nonNegative = value.getValueUnsafe<T>() >= 0;
        } else if constexpr (std::is_same_v<T, uint64_t>) {
            range.fitsSigned = value.getValueUnsafe<T>() <= uint64_t(std::numeric_limits<int64_t>::max());
        }
        if constexpr (std::is_integral_v<T>) {
            range.largest = range.nonNegative ? static_cast<uint64_t>(value.getValueUnsafe<T>()) : 0;
        }
    });
    return range;
}

namespace {

// The largest of `rows` values read through `sel`, and whether one is negative; `marker` (a signed type's largest,
// its missing marker) counts as 0. One pass without early exit, so that a flat column's loop vectorizes.
template <class T> T largestOf(const T* data, const SelectionVector& sel, uint64_t rows, T marker, bool& negative) {
    T largest = 0;
    bool below = false;
    auto visit = [&](T value) {
        if constexpr (std::is_signed_v<T>) {
            below |= value < 0;
        }
        largest = std::max(largest, value == marker ? T(0) : value);
    };
    if (sel.isIdentity()) {
        for (uint64_t r = 0; r < rows; r++) {
            visit(data[r]);
        }
    } else {
        for (uint64_t r = 0; r < rows; r++) {
            visit(data[sel.get(r)]);
        }
    }
    negative = below;
    return largest;
}

} // namespace

void ColumnValueRange::narrow(Vector& column, uint64_t rows) {
    ColumnValueRange& range = *this;
    if (rows == 0) {
        return;
    }
    VectorData view;
    column.orrify(rows, view);
    dispatchStorage(column.getType().getPhysicalType(), [&](auto tag) {
        using T = typename decltype(tag)::type;
        const T* data = reinterpret_cast<const T*>(view.data);
        bool negative = false;
        if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
            if (!range.nonNegative) {
                return; // nothing more to learn of signed values once one is negative
            }
            // The type's largest value is the missing marker, no value to bound.
            const T largest = largestOf<T>(data, *view.sel, rows, std::numeric_limits<T>::max(), negative);
            range.nonNegative = !negative;
            range.largest = std::max(range.largest, static_cast<uint64_t>(largest));
        } else if constexpr (std::is_integral_v<T>) {
            // Unsigned values bound a #min or #max of them too, so the largest is kept; with the missing marker
            // in, as the marker takes part in those aggregates (no value stands for it: 0 does not raise the largest).
            const T largest = largestOf<T>(data, *view.sel, rows, T(0), negative);
            if constexpr (std::is_same_v<T, uint64_t>) {
                range.fitsSigned = range.fitsSigned && largest <= uint64_t(std::numeric_limits<int64_t>::max());
            }
            range.largest = std::max(range.largest, static_cast<uint64_t>(largest));
        }
    });
}

} // namespace zelkor
