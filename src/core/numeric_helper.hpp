#pragma once

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace zelkor {

template <class T> struct NumericLimits {
    static_assert(std::is_arithmetic_v<T>, "NumericLimits needs a numeric type");
    // The lowest finite value for floats, not the smallest positive one.
    static constexpr T minimum() { return std::numeric_limits<T>::lowest(); }
    static constexpr T maximum() { return std::numeric_limits<T>::max(); }
};

class NumericHelper {
public:
    static const int64_t POWERS_OF_TEN[19];
    static const double DOUBLE_POWERS_OF_TEN[40];
    // "00" .. "99" back to back: numbers are printed two digits at a time.
    static const char digits[201];

    // Number of decimal digits of value (1 for 0), by a tree of comparisons.
    template <class T> static int unsignedLength(T value);

    // The engine's one float-to-integer conversion: truncate toward zero, NaN gives 0,
    // values beyond I's range saturate at its bounds.
    template <class I, class F> static I floatToInteger(F value) {
        static_assert(std::is_integral_v<I> && std::is_floating_point_v<F>);
        if (value != value) {
            return 0;
        }
        // 2^(bits of I's magnitude) as F: exact, unlike the maximum itself.
        constexpr int magnitudeBits = std::numeric_limits<I>::digits;
        const F upper = std::ldexp(static_cast<F>(1), magnitudeBits);
        if (value >= upper) {
            return std::numeric_limits<I>::max();
        }
        if constexpr (std::is_signed_v<I>) {
            if (value < -upper) {
                return std::numeric_limits<I>::min();
            }
        } else {
            if (value <= static_cast<F>(-1)) {
                return 0;
            }
        }
        return static_cast<I>(value);
    }
};

template <> inline int NumericHelper::unsignedLength(unsigned long long value) {
    if (value >= 10000000000ULL) {
        if (value >= 1000000000000000ULL) {
            int length = 16;
            length += value >= 10000000000000000ULL;
            length += value >= 100000000000000000ULL;
            length += value >= 1000000000000000000ULL;
            length += value >= 10000000000000000000ULL;
            return length;
        }
        int length = 11;
        length += value >= 100000000000ULL;
        length += value >= 1000000000000ULL;
        length += value >= 10000000000000ULL;
        length += value >= 100000000000000ULL;
        return length;
    }
    if (value >= 100000ULL) {
        int length = 6;
        length += value >= 1000000ULL;
        length += value >= 10000000ULL;
        length += value >= 100000000ULL;
        length += value >= 1000000000ULL;
        return length;
    }
    int length = 1;
    length += value >= 10ULL;
    length += value >= 100ULL;
    length += value >= 1000ULL;
    length += value >= 10000ULL;
    return length;
}
template <> inline int NumericHelper::unsignedLength(unsigned long value) {
    return unsignedLength<unsigned long long>(value);
}
template <> inline int NumericHelper::unsignedLength(unsigned int value) {
    return unsignedLength<unsigned long long>(value);
}
template <> inline int NumericHelper::unsignedLength(unsigned short value) {
    return unsignedLength<unsigned long long>(value);
}
template <> inline int NumericHelper::unsignedLength(unsigned char value) {
    return unsignedLength<unsigned long long>(value);
}

} // namespace zelkor
