#pragma once

// A slow model of the arithmetic rules, written from the rules themselves with exact
// 128-bit integers and long doubles, to generate the expected value of every
// (operator, left type, right type, result type, left, right).

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>

#include "arithmetic_fixtures.hpp"

namespace zelkor::arith_test {

using I128 = __int128;
using U128 = unsigned __int128;

// An operand value: exact integer by its own signedness, or a float widened to long double.
struct Operand {
    bool floating = false;
    I128 integer = 0;
    long double real = 0;
};

inline bool isIntegerStorage(PhysicalType p) { return p != PhysicalType::FLOAT && p != PhysicalType::DOUBLE; }

inline bool isSignedStorage(PhysicalType p) {
    return p == PhysicalType::TINYINT || p == PhysicalType::SMALLINT || p == PhysicalType::INTEGER ||
           p == PhysicalType::BIGINT;
}

inline int bitsOfStorage(PhysicalType p) { return static_cast<int>(getPhysicalTypeSize(p) * 8); }

inline Operand readOperand(const LogicalType& type, uint64_t bits) {
    Operand op;
    dispatchNumeric(type.getPhysicalType(), [&](auto tag) {
        using T = typename decltype(tag)::type;
        T value;
        std::memcpy(&value, &bits, sizeof(T));
        if constexpr (std::is_floating_point_v<T>) {
            op.floating = true;
            op.real = value;
        } else {
            op.integer = value;
        }
    });
    return op;
}

// x reduced modulo 2^n, read back as signed or unsigned n-bit value.
inline I128 wrapTo(I128 x, int n, bool isSigned) {
    const U128 mask = n == 128 ? ~U128(0) : (U128(1) << n) - 1;
    U128 low = static_cast<U128>(x) & mask;
    if (isSigned && n < 128 && (low >> (n - 1)) & 1) {
        return static_cast<I128>(low) - static_cast<I128>(U128(1) << n);
    }
    return static_cast<I128>(low);
}

// Truncates toward zero; NaN 0; clamps into [lo, hi].
inline I128 truncateClamp(long double v, I128 lo, I128 hi) {
    if (std::isnan(v)) {
        return 0;
    }
    long double t = std::trunc(v);
    if (t <= static_cast<long double>(lo)) {
        return lo;
    }
    if (t >= static_cast<long double>(hi)) {
        return hi;
    }
    return static_cast<I128>(t);
}

inline I128 maxOf(int n, bool isSigned) {
    return isSigned ? static_cast<I128>((U128(1) << (n - 1)) - 1) : static_cast<I128>((U128(1) << n) - 1);
}
inline I128 minOf(int n, bool isSigned) { return isSigned ? -static_cast<I128>(U128(1) << (n - 1)) : 0; }

// A float operand of an integer result of n bits: the saturation range is int32 for
// 8..32-bit results except uint32, whose range is its own; 64-bit results their own.
inline I128 saturateFor(long double v, int n, bool isSigned) {
    if (n == 64 || (n == 32 && !isSigned)) {
        return truncateClamp(v, minOf(n, isSigned), maxOf(n, isSigned));
    }
    return truncateClamp(v, minOf(32, true), maxOf(32, true));
}

inline I128 floorDiv0(I128 a, I128 b) { return a / b; } // C++ division truncates toward zero

inline uint64_t storeInteger(I128 v, PhysicalType p) {
    return static_cast<uint64_t>(static_cast<U128>(wrapTo(v, bitsOfStorage(p), isSignedStorage(p))) &
                                 ((bitsOfStorage(p) == 64) ? ~U128(0) >> 64 : (U128(1) << bitsOfStorage(p)) - 1));
}

template <class F> uint64_t storeFloat(F v) {
    uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof(F));
    return bits;
}

inline int64_t pow10(int e) {
    int64_t p = 1;
    for (int i = 0; i < e; i++) {
        p *= 10;
    }
    return p;
}

// Float result: each operand rounded once from its exact value, then one IEEE op.
template <class F> uint64_t floatResult(Op op, const Operand& a, const Operand& b) {
    F x = a.floating ? static_cast<F>(a.real) : static_cast<F>(static_cast<long double>(a.integer));
    F y = b.floating ? static_cast<F>(b.real) : static_cast<F>(static_cast<long double>(b.integer));
    switch (op) {
    case Op::SUM: return storeFloat<F>(x + y);
    case Op::DIFFERENCE: return storeFloat<F>(x - y);
    case Op::DOT: return storeFloat<F>(x * y);
    case Op::DIVISION: return storeFloat<F>(x / y);
    case Op::MODULO: return storeFloat<F>(std::fmod(x, y));
    case Op::LAND: return storeFloat<F>(x);
    }
    return 0;
}

inline uint64_t integerResult(Op op, const Operand& a, const Operand& b, PhysicalType p) {
    const int n = bitsOfStorage(p);
    const bool isSigned = isSignedStorage(p);
    auto plain = [&](const Operand& o) { return o.floating ? saturateFor(o.real, n, isSigned) : o.integer; };
    if (op == Op::DIVISION || op == Op::MODULO) {
        const int w = n <= 32 ? 32 : 64;
        // Integers first take Res's n bits; a float keeps its saturated value, read at w bits.
        auto wide = [&](const Operand& o) {
            I128 v = o.floating ? saturateFor(o.real, n, isSigned) : wrapTo(o.integer, n, isSigned);
            return wrapTo(v, w, isSigned);
        };
        const I128 x = wide(a), y = wide(b);
        I128 q;
        if (y == 0) {
            q = op == Op::DIVISION ? 0 : x;
        } else {
            q = op == Op::DIVISION ? floorDiv0(x, y) : x - floorDiv0(x, y) * y;
        }
        return storeInteger(q, p);
    }
    const U128 x = static_cast<U128>(plain(a)), y = static_cast<U128>(plain(b));
    U128 r = 0;
    switch (op) {
    case Op::SUM: r = x + y; break;
    case Op::DIFFERENCE: r = x - y; break;
    case Op::DOT: r = x * y; break;
    case Op::LAND: r = x & y; break;
    default: break;
    }
    return storeInteger(static_cast<I128>(r), p);
}

inline I128 toWide128(const Operand& o) {
    if (!o.floating) {
        return o.integer;
    }
    const I128 max = static_cast<I128>(~U128(0) >> 1);
    return truncateClamp(o.real, -max - 1, max);
}

// The exact value of a DECIMAL result, or false where the result type cannot hold it:
// a stored value past 10^width - 1 (or the storage's range), or one with no 128-bit value.
inline bool decimalExact(Op op, const Operand& a, const Operand& b, int ls, int rs, const LogicalType& result,
                         I128& value) {
    const PhysicalType p = result.getPhysicalType();
    const int n = bitsOfStorage(p);
    const int t = result.getDecimalScale();
    bool exact = true;
    auto rescale = [&](I128 v, int exponent) {
        if (exponent >= 0) {
            // Past 10^18 (a quotient's dividend) in steps that each fit 64 bits.
            I128 scaled = v;
            for (int e = exponent; e > 0; e -= 18) {
                exact &= !__builtin_mul_overflow(scaled, static_cast<I128>(pow10(std::min(e, 18))), &scaled);
            }
            return scaled;
        }
        for (int e = -exponent; e > 0; e -= 18) {
            v /= pow10(std::min(e, 18));
        }
        return v;
    };
    const I128 high = std::min<I128>(maxOf(n, true), result.getDecimalWidth() >= 1 ? pow10(result.getDecimalWidth()) - 1
                                                                                      : maxOf(n, true));
    const I128 low = std::max<I128>(minOf(n, true), result.getDecimalWidth() >= 1 ? -high : minOf(n, true));
    auto fits = [&] { return exact && value >= low && value <= high; };
    if (op == Op::DOT) {
        I128 product;
        exact = !__builtin_mul_overflow(toWide128(a), toWide128(b), &product);
        value = rescale(product, t - (ls + rs));
        return fits();
    }
    if (op == Op::DIVISION) {
        const I128 divisor = toWide128(b);
        if (divisor == 0) {
            value = maxOf(n, true);
            return true;
        }
        const I128 dividend = rescale(toWide128(a), rs + t - ls);
        // A float saturated at -2^127 has no negation in 128 bits.
        exact &= dividend != -static_cast<I128>(~U128(0) >> 1) - 1;
        value = !exact ? I128(0) : divisor == -1 ? -dividend : dividend / divisor;
        return fits();
    }
    // Each operand exactly at the result scale (a float truncated and saturated to 32 or
    // 64 bits by D), then the operation on the exact values.
    auto operand = [&](const Operand& o, int s) {
        I128 v = o.floating ? (n == 64 ? truncateClamp(o.real, minOf(64, true), maxOf(64, true))
                                       : truncateClamp(o.real, minOf(32, true), maxOf(32, true)))
                            : o.integer;
        return rescale(v, t - s);
    };
    const I128 x = operand(a, ls), y = operand(b, rs);
    switch (op) {
    case Op::SUM: value = x + y; break;
    case Op::DIFFERENCE: value = x - y; break;
    case Op::LAND: value = x & y; break;
    case Op::MODULO: value = y == 0 ? x : y == -1 ? I128(0) : x - (x / y) * y; break;
    default: value = 0; break;
    }
    return fits();
}

inline uint64_t decimalResult(Op op, const Operand& a, const Operand& b, int ls, int rs, const LogicalType& result) {
    I128 value = 0;
    decimalExact(op, a, b, ls, rs, result, value);
    return storeInteger(value, result.getPhysicalType());
}

inline bool isFloatId(LogicalTypeId id) { return id == LogicalTypeId::FLOAT || id == LogicalTypeId::DOUBLE; }

inline bool isFloatIdOf(const LogicalType& type) {
    return type.getLogicalTypeId() == LogicalTypeId::FLOAT || type.getLogicalTypeId() == LogicalTypeId::DOUBLE;
}

// A DECIMAL result (not one of DECIMAL with a float, which is DOUBLE) that its type cannot
// hold: the kernel refuses the whole call.
inline bool referenceOverflows(Op op, const LogicalType& lt, const LogicalType& rt, const LogicalType& res,
                               uint64_t leftBits, uint64_t rightBits) {
    if (!res.isDecimal() || (lt.isDecimal() && isFloatIdOf(rt)) || (isFloatIdOf(lt) && rt.isDecimal())) {
        return false;
    }
    I128 value = 0;
    return !decimalExact(op, readOperand(lt, leftBits), readOperand(rt, rightBits), lt.getDecimalScale(),
                         rt.getDecimalScale(), res, value);
}

// The stored result bits, or nothing for a refused combination (the tables generated
// from this model use only supported operand types).
inline std::optional<uint64_t> referenceResult(Op op, const LogicalType& lt, const LogicalType& rt,
                                               const LogicalType& res, uint64_t leftBits, uint64_t rightBits) {
    const Operand a = readOperand(lt, leftBits);
    const Operand b = readOperand(rt, rightBits);
    const bool decimalFloat = (lt.isDecimal() && isFloatId(rt.getLogicalTypeId())) ||
                              (isFloatId(lt.getLogicalTypeId()) && rt.isDecimal());
    if (decimalFloat) {
        if (res.getLogicalTypeId() != LogicalTypeId::DOUBLE) {
            return std::nullopt;
        }
        auto value = [](const LogicalType& type, const Operand& o) {
            return o.floating ? static_cast<double>(o.real)
                              : static_cast<double>(static_cast<int64_t>(o.integer)) /
                                    static_cast<double>(pow10(type.getDecimalScale()));
        };
        const double x = value(lt, a), y = value(rt, b);
        Operand xa{true, 0, x}, yb{true, 0, y};
        return floatResult<double>(op, xa, yb);
    }
    if (res.isDecimal()) {
        return decimalResult(op, a, b, lt.getDecimalScale(), rt.getDecimalScale(), res);
    }
    switch (res.getPhysicalType()) {
    case PhysicalType::FLOAT: return floatResult<float>(op, a, b);
    case PhysicalType::DOUBLE: return floatResult<double>(op, a, b);
    default: return integerResult(op, a, b, res.getPhysicalType());
    }
}

} // namespace zelkor::arith_test
