#pragma once

// What a DECIMAL result may hold, and the error its kernels raise when an exact result does not fit: the
// stored values of DECIMAL(width, scale) lie below 10^width in magnitude and within the storage type, so a
// result past them has no value there and is refused rather than wrapped.

#include <cstdint>
#include <string>

#include "core/error_handler.hpp"
#include "core/numeric_helper.hpp"
#include "core/types.hpp"

namespace zelkor {

using Int128 = __int128;
using UInt128 = unsigned __int128;

// Raised, unreported, by a DECIMAL arithmetic kernel whose exact result does not fit the result type. The
// operator that ran the kernel knows the rule and the column and turns it into the refusal the user sees.
// `value`: the exact result as written ("150000000000000000.00"), empty where it has no 128-bit value.
class DecimalOverflowError : public GenericException {
public:
    DecimalOverflowError(std::string type, std::string value)
        : GenericException("Type mismatch: a computed value does not fit " + type +
                           (value.empty() ? std::string() : ": " + value)),
          type(std::move(type)), value(std::move(value)) {}

    std::string type;
    std::string value;
};

// The stored values of a DECIMAL result stored as D: [low, high].
struct DecimalLimits {
    Int128 low;
    Int128 high;

    template <class D> static DecimalLimits of(int32_t width) {
        Int128 high = NumericLimits<D>::maximum();
        Int128 low = NumericLimits<D>::minimum();
        if (width >= 1 && width <= 18) {
            const Int128 limit = NumericHelper::POWERS_OF_TEN[width] - 1;
            high = limit < high ? limit : high;
            low = -limit > low ? -limit : low;
        }
        return {low, high};
    }
    bool holds(Int128 value) const { return (value >= low) & (value <= high); }
};

// A 128-bit stored value as the DECIMAL of that scale writes it: "-12.34", "0.05", "7".
inline std::string decimalValueText(Int128 stored, int32_t scale) {
    const bool negative = stored < 0;
    UInt128 magnitude = negative ? UInt128(0) - static_cast<UInt128>(stored) : static_cast<UInt128>(stored);
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(magnitude % 10)));
        magnitude /= 10;
    } while (magnitude != 0);
    if (scale > 0) {
        if (digits.size() <= static_cast<uint64_t>(scale)) {
            digits.insert(0, static_cast<uint64_t>(scale) + 1 - digits.size(), '0');
        }
        digits.insert(digits.size() - static_cast<uint64_t>(scale), ".");
    }
    return negative ? "-" + digits : digits;
}

[[noreturn]] inline void raiseDecimalOverflow(const LogicalType& result, bool exact, Int128 stored) {
    throw DecimalOverflowError(decimalTypeText(result),
                               exact ? decimalValueText(stored, result.getDecimalScale()) : std::string());
}

} // namespace zelkor
