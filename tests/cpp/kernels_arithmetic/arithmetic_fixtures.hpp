#pragma once

// Shared helpers of the arithmetic kernel tests: numbers as tables write them,
// typed vectors of every kind, and the raw bits of result elements.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/type_dispatch.hpp"
#include "core/types.hpp"
#include "core/vector.hpp"
#include "kernels/arithmetic/vector_arithmetic.hpp"

namespace zelkor::arith_test {

enum class Op { SUM, DIFFERENCE, DOT, DIVISION, MODULO, LAND };

inline const char* opName(Op op) {
    switch (op) {
    case Op::SUM: return "sum";
    case Op::DIFFERENCE: return "difference";
    case Op::DOT: return "dot";
    case Op::DIVISION: return "division";
    case Op::MODULO: return "modulo";
    case Op::LAND: return "lAnd";
    }
    return "?";
}

inline void runOp(Op op, Vector& left, Vector& right, Vector& result, uint64_t count) {
    switch (op) {
    case Op::SUM: VectorOperations::sum(left, right, result, count); return;
    case Op::DIFFERENCE: VectorOperations::difference(left, right, result, count); return;
    case Op::DOT: VectorOperations::dot(left, right, result, count); return;
    case Op::DIVISION: VectorOperations::division(left, right, result, count); return;
    case Op::MODULO: VectorOperations::modulo(left, right, result, count); return;
    case Op::LAND: VectorOperations::lAnd(left, right, result, count); return;
    }
}

// A number as a table writes it: a signed or unsigned integer literal, or a double.
struct Num {
    enum class Kind { SIGNED, UNSIGNED, FLOATING };
    template <class T> Num(T v) { // NOLINT: literals read as numbers
        if constexpr (std::is_floating_point_v<T>) {
            kind = Kind::FLOATING;
            f = static_cast<double>(v);
        } else if constexpr (std::is_signed_v<T>) {
            kind = Kind::SIGNED;
            i = static_cast<int64_t>(v);
        } else {
            kind = Kind::UNSIGNED;
            u = static_cast<uint64_t>(v);
        }
    }
    // A FLOAT element given exactly (e.g. a float NaN or 2.9f).
    static Num ofFloat(float v) {
        Num n(static_cast<double>(v));
        n.single = true;
        n.sf = v;
        return n;
    }

    Kind kind = Kind::SIGNED;
    int64_t i = 0;
    uint64_t u = 0;
    double f = 0;
    bool single = false;
    float sf = 0;

    bool isNaN() const { return kind == Kind::FLOATING && std::isnan(f); }

    template <class T> T as() const {
        if constexpr (std::is_floating_point_v<T>) {
            if (single && std::is_same_v<T, float>) {
                return sf;
            }
        }
        switch (kind) {
        case Kind::SIGNED: return static_cast<T>(i);
        case Kind::UNSIGNED: return static_cast<T>(u);
        case Kind::FLOATING:
            if constexpr (std::is_floating_point_v<T>) {
                return static_cast<T>(f);
            } else {
                return static_cast<T>(static_cast<int64_t>(f));
            }
        }
        return T();
    }
};

// Whether vectors of the type have an element array (STRUCT and UNKNOWN have none).
inline bool hasElements(const LogicalType& type) {
    return dispatchStorage(type.getPhysicalType(), [](auto) {});
}

inline uint64_t widthOf(const LogicalType& type) { return getPhysicalTypeSize(type.getPhysicalType()); }

// The raw bits of a number stored in `type`, zero-extended to 64 bits.
inline uint64_t bitsOf(const LogicalType& type, const Num& n) {
    uint64_t bits = 0;
    dispatchNumeric(type.getPhysicalType(), [&](auto tag) {
        using T = typename decltype(tag)::type;
        T value = n.as<T>();
        std::memcpy(&bits, &value, sizeof(T));
    });
    return bits;
}

inline uint64_t readBits(const Vector& v, uint64_t index) {
    uint64_t bits = 0;
    uint64_t width = widthOf(v.getType());
    std::memcpy(&bits, v.getData() + index * width, width);
    return bits;
}

inline void writeBits(Vector& v, uint64_t index, uint64_t bits) {
    // Only numbers are written as bits; STRING, STRUCT and UNKNOWN operands stay as made.
    if (!dispatchNumeric(v.getPhysicalType(), [](auto) {})) {
        return;
    }
    uint64_t width = widthOf(v.getType());
    std::memcpy(v.getData() + index * width, &bits, width);
}

// Bits as a readable value of the storage type, for failure messages.
inline std::string showBits(const LogicalType& type, uint64_t bits) {
    std::string text;
    dispatchNumeric(type.getPhysicalType(), [&](auto tag) {
        using T = typename decltype(tag)::type;
        T value;
        std::memcpy(&value, &bits, sizeof(T));
        if constexpr (std::is_floating_point_v<T>) {
            char buffer[64];
            std::snprintf(buffer, sizeof(buffer), "%.17g", static_cast<double>(value));
            text = buffer;
        } else {
            text = std::to_string(value);
        }
    });
    return text + " (" + type.toString() + ")";
}

inline bool isNaNBits(const LogicalType& type, uint64_t bits) {
    if (type.getPhysicalType() == PhysicalType::FLOAT) {
        float v;
        std::memcpy(&v, &bits, sizeof(v));
        return std::isnan(v);
    }
    if (type.getPhysicalType() == PhysicalType::DOUBLE) {
        double v;
        std::memcpy(&v, &bits, sizeof(v));
        return std::isnan(v);
    }
    return false;
}

// Two results agree when their bits agree, or both are NaN (whose sign and payload
// the hardware picks).
inline bool sameResult(const LogicalType& type, uint64_t a, uint64_t b) {
    return a == b || (isNaNBits(type, a) && isNaNBits(type, b));
}

inline constexpr uint8_t UNTOUCHED = 0xA5;

// A result vector of `capacity` elements, every byte UNTOUCHED.
inline Vector makeResult(const LogicalType& type, uint64_t capacity) {
    if (!hasElements(type)) {
        return Vector(type, false, false);
    }
    Vector result(type, capacity);
    std::memset(result.getData(), UNTOUCHED, capacity * widthOf(type));
    return result;
}

inline bool untouchedFrom(const Vector& v, uint64_t from, uint64_t capacity) {
    if (!hasElements(v.getType())) {
        return true;
    }
    const uint64_t width = widthOf(v.getType());
    for (uint64_t byte = from * width; byte < capacity * width; byte++) {
        if (v.getData()[byte] != UNTOUCHED) {
            return false;
        }
    }
    return true;
}

inline Vector makeConstant(const LogicalType& type, uint64_t bits) {
    if (!hasElements(type)) {
        Vector v(type, false, false);
        v.setVectorType(VectorType::CONSTANT);
        return v;
    }
    Vector v(type, 1);
    writeBits(v, 0, bits);
    v.setVectorType(VectorType::CONSTANT);
    return v;
}

inline Vector makeFlat(const LogicalType& type, const std::vector<uint64_t>& rows) {
    if (!hasElements(type)) {
        return Vector(type, false, false);
    }
    Vector v(type, std::max<uint64_t>(rows.size(), 1));
    for (uint64_t i = 0; i < rows.size(); i++) {
        writeBits(v, i, rows[i]);
    }
    return v;
}

// Row i reads child element count - 1 - i + 2: reversed, over a child with two spare
// elements in front, so no row reads its own position.
inline Vector makeDictionary(const LogicalType& type, const std::vector<uint64_t>& rows) {
    const uint64_t count = rows.size();
    Vector child(type, count + 2);
    std::memset(child.getData(), 0x5A, (count + 2) * widthOf(type));
    SelectionVector sel(std::max<uint64_t>(count, 1));
    for (uint64_t i = 0; i < count; i++) {
        const uint64_t at = count - 1 - i + 2;
        writeBits(child, at, rows[i]);
        sel.set(i, static_cast<sel_t>(at));
    }
    return Vector(child, sel, count);
}

// A SEQUENCE whose every row is `bits`, when the value is one that a sequence of the
// type can produce (an integer, or a float holding an exact int64 other than -0.0).
inline std::optional<Vector> makeSequence(const LogicalType& type, uint64_t bits) {
    int64_t start = 0;
    bool representable = true;
    dispatchNumeric(type.getPhysicalType(), [&](auto tag) {
        using T = typename decltype(tag)::type;
        T value;
        std::memcpy(&value, &bits, sizeof(T));
        if constexpr (std::is_floating_point_v<T>) {
            representable = std::isfinite(value) && std::trunc(value) == value && std::fabs(value) < 0x1p62 &&
                            !(value == 0 && std::signbit(value));
            if (representable) {
                start = static_cast<int64_t>(value);
            }
        } else {
            start = static_cast<int64_t>(value);
        }
    });
    if (!representable) {
        return std::nullopt;
    }
    Vector v(type, false, false);
    v.sequence(start, 0);
    return v;
}

} // namespace zelkor::arith_test
