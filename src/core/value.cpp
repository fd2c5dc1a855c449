/*
 * Compares, prints and converts single scalars. Ordering across types runs through compareValues,
 * which widens both payloads into a Number and then picks an integer, floating or mixed
 * comparison; the four relational operators only interpret its Order. operator== stands apart
 * because it demands equal storage types first: an INTEGER 1 and a BIGINT 1 are not ==, yet both
 * <= and >= hold between them. Code that depends on the storage type is chosen by dispatchNumeric,
 * whose result tells whether the type was a numeric one.
 */
#include "core/value.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <type_traits>

#include "core/error_handler.hpp"
#include "core/numeric_helper.hpp"
#include "core/string_util.hpp"
#include "core/type_dispatch.hpp"

namespace zelkor {

namespace {

static_assert(std::numeric_limits<float>::is_iec559 && std::numeric_limits<double>::is_iec559,
              "float and double conversions assume IEEE 754");

// UNORDERED makes all four relational operators false, so !(a < b) does not imply a >= b.
enum class Order { LESS, EQUAL, GREATER, UNORDERED };

template <class T> Order compareSame(T left, T right) {
    if (left < right) {
        return Order::LESS;
    }
    if (right < left) {
        return Order::GREATER;
    }
    // Floats: neither less nor greater is equal unless a NaN takes part.
    return left == right ? Order::EQUAL : Order::UNORDERED;
}

// memcmp orders by unsigned byte, independent of locale. When the shared prefix is equal the
// shorter text comes first, so "ab" is below "abc"; the lengths are explicit, so a NUL byte inside
// a text takes part like any other.
Order compareStrings(const std::string& left, const std::string& right) {
    size_t common = std::min(left.size(), right.size());
    int cmp = std::memcmp(left.data(), right.data(), common);
    if (cmp != 0) {
        return cmp < 0 ? Order::LESS : Order::GREATER;
    }
    return compareSame(left.size(), right.size());
}

// A numeric payload widened without loss: integers keep their signedness in 64 bits,
// floats become double (exact for float).
struct Number {
    enum class Kind { SIGNED, UNSIGNED, FLOATING };
    Kind kind = Kind::SIGNED;
    int64_t signedValue = 0;
    uint64_t unsignedValue = 0;
    double floatingValue = 0;
};

// Writes kind and the one payload field that belongs to it; the other two fields keep what they
// held and must not be read. Returns false for a type that is not numeric, such as STRING.
bool readNumber(const Value& value, Number& number) {
    return dispatchNumeric(value.getPhysicalType(), [&](auto tag) {
        using T = typename decltype(tag)::type;
        T payload = value.getValueUnsafe<T>();
        if constexpr (std::is_floating_point_v<T>) {
            number.kind = Number::Kind::FLOATING;
            number.floatingValue = payload;
        } else if constexpr (std::is_signed_v<T>) {
            number.kind = Number::Kind::SIGNED;
            number.signedValue = payload;
        } else {
            number.kind = Number::Kind::UNSIGNED;
            number.unsignedValue = payload;
        }
    });
}

Order compareIntegers(const Number& left, const Number& right) {
    bool leftSigned = left.kind == Number::Kind::SIGNED;
    bool rightSigned = right.kind == Number::Kind::SIGNED;
    if (leftSigned && rightSigned) {
        return compareSame(left.signedValue, right.signedValue);
    }
    // A negative signed side is below every unsigned value; otherwise both fit in uint64.
    if (leftSigned && left.signedValue < 0) {
        return Order::LESS;
    }
    if (rightSigned && right.signedValue < 0) {
        return Order::GREATER;
    }
    // Both sides are non-negative here. Without the two checks above, a signed -1 would become
    // 2^64 - 1 and rank above nearly every unsigned value.
    uint64_t l = leftSigned ? static_cast<uint64_t>(left.signedValue) : left.unsignedValue;
    uint64_t r = rightSigned ? static_cast<uint64_t>(right.signedValue) : right.unsignedValue;
    return compareSame(l, r);
}

// Turns the result of a comparison made with swapped operands back round. EQUAL and UNORDERED are
// symmetric and pass unchanged.
Order flip(Order order) {
    switch (order) {
    case Order::LESS: return Order::GREATER;
    case Order::GREATER: return Order::LESS;
    default: return order;
    }
}

// Exact integer-against-double order: a double converted to int64 or uint64 only inside
// their ranges, and the integer never rounded to a double (2^53 + 1 stays above 2^53).
Order compareIntegerWithFloating(const Number& integer, double floating) {
    if (std::isnan(floating)) {
        return Order::UNORDERED;
    }
    // 2^64 is the first double above the uint64 range, and casting it or anything larger would be
    // undefined. Infinity leaves here too.
    if (floating >= 0x1p64) {
        return Order::LESS;
    }
    // Strictly less, because -2^63 itself fits in int64.
    if (floating < -0x1p63) {
        return Order::GREATER;
    }
    // 3 against 3.5 gives whole 3, equal so far, and then the fraction 0.5 makes the integer LESS.
    // -3 against -3.5 gives whole -3 and fraction -0.5, so the integer is GREATER. -0.5 truncates
    // to -0.0, which is not below zero and takes the unsigned branch as 0.
    double whole = std::trunc(floating);
    Number truncated;
    if (whole < 0) {
        truncated.kind = Number::Kind::SIGNED;
        truncated.signedValue = static_cast<int64_t>(whole);
    } else {
        truncated.kind = Number::Kind::UNSIGNED;
        truncated.unsignedValue = static_cast<uint64_t>(whole);
    }
    Order order = compareIntegers(integer, truncated);
    if (order != Order::EQUAL) {
        return order;
    }
    // Same whole part: the fraction decides.
    return compareSame(0.0, floating - whole);
}

Order compareNumbers(const Number& left, const Number& right) {
    bool leftFloating = left.kind == Number::Kind::FLOATING;
    bool rightFloating = right.kind == Number::Kind::FLOATING;
    if (leftFloating && rightFloating) {
        return compareSame(left.floatingValue, right.floatingValue);
    }
    if (rightFloating) {
        return compareIntegerWithFloating(left, right.floatingValue);
    }
    if (leftFloating) {
        return flip(compareIntegerWithFloating(right, left.floatingValue));
    }
    return compareIntegers(left, right);
}

// Orders two values by what they denote, across types: numbers before strings;
// UNKNOWN and NaN are unordered against everything.
Order compareValues(const Value& left, const Value& right) {
    bool leftString = left.getPhysicalType() == PhysicalType::STRING;
    bool rightString = right.getPhysicalType() == PhysicalType::STRING;
    if (leftString && rightString) {
        return compareStrings(left.getValueUnsafe<std::string>(), right.getValueUnsafe<std::string>());
    }
    Number leftNumber;
    Number rightNumber;
    bool leftNumeric = readNumber(left, leftNumber);
    bool rightNumeric = readNumber(right, rightNumber);
    auto isNan = [](const Number& n) { return n.kind == Number::Kind::FLOATING && std::isnan(n.floatingValue); };
    // NaN is tested before the branches for mixed types; otherwise a NaN against a string would
    // count as a number and come out LESS.
    if ((leftNumeric && isNan(leftNumber)) || (rightNumeric && isNan(rightNumber))) {
        return Order::UNORDERED;
    }
    if (leftNumeric && rightNumeric) {
        return compareNumbers(leftNumber, rightNumber);
    }
    if (leftNumeric && rightString) {
        return Order::LESS;
    }
    if (leftString && rightNumeric) {
        return Order::GREATER;
    }
    return Order::UNORDERED;
}

// Float to integer truncates toward zero and saturates; 8- and 16-bit targets go
// through int32 and are then narrowed in two's complement.
template <class Target, class Source> Target convertNumber(Source value) {
    if constexpr (std::is_floating_point_v<Source> && std::is_integral_v<Target>) {
        // The detour makes small targets wrap instead of saturate: 300.7 becomes 300 in int32 and
        // then 44 in int8_t, and -1.5 becomes -1 and then 255 in uint8_t.
        if constexpr (sizeof(Target) < sizeof(int32_t)) {
            return static_cast<Target>(NumericHelper::floatToInteger<int32_t>(value));
        } else {
            return NumericHelper::floatToInteger<Target>(value);
        }
    } else {
        // Integer to integer wraps modulo 2^n (defined since C++20); to floating rounds.
        return static_cast<Target>(value);
    }
}

// The first call only measures, since "%f" can need over 300 characters for a large double. Six
// decimals are printed: 1.5 gives "1.500000" and 1e-7 gives "0.000000", so the text may not lead
// back to the value.
std::string formatFloating(double value) {
    int needed = std::snprintf(nullptr, 0, "%f", value);
    std::string text(static_cast<size_t>(needed), '\0');
    // The size includes the terminator, which lands on the NUL that std::string keeps after its
    // characters.
    std::snprintf(text.data(), text.size() + 1, "%f", value);
    return text;
}

} // namespace

bool Value::isDoubleQuotedString() const {
    // The length test stops a lone quote from serving as both the opening and the closing one.
    return type == PhysicalType::STRING && str.size() >= 2 && str.front() == '"' && str.back() == '"';
}

bool operator==(const Value& a, const Value& b) {
    if (a.type != b.type) {
        return false;
    }
    if (a.type == PhysicalType::STRING) {
        return a.str == b.str;
    }
    // Stays false when the shared type is neither STRING nor numeric, so such a value is unequal
    // even to itself. A NaN is also unequal to itself.
    bool equal = false;
    dispatchNumeric(a.type, [&](auto tag) {
        using T = typename decltype(tag)::type;
        equal = a.getValueUnsafe<T>() == b.getValueUnsafe<T>();
    });
    return equal;
}

bool Value::operator<(const Value& other) const { return compareValues(*this, other) == Order::LESS; }

bool Value::operator>(const Value& other) const { return compareValues(*this, other) == Order::GREATER; }

bool Value::operator<=(const Value& other) const {
    Order order = compareValues(*this, other);
    return order == Order::LESS || order == Order::EQUAL;
}

bool Value::operator>=(const Value& other) const {
    Order order = compareValues(*this, other);
    return order == Order::GREATER || order == Order::EQUAL;
}

std::string Value::toString() const {
    if (type == PhysicalType::STRING) {
        return str;
    }
    std::string text;
    dispatchNumeric(type, [&](auto tag) {
        using T = typename decltype(tag)::type;
        if constexpr (std::is_floating_point_v<T>) {
            text = formatFloating(getValueUnsafe<T>());
        } else {
            // std::to_string promotes the 8-bit types to int, so they print as numbers and not as
            // characters.
            text = std::to_string(getValueUnsafe<T>());
        }
    });
    return text;
}

// The outer dispatch fixes the target type and the inner one the source type, so each pair gets
// its own convertNumber. A string source raises for a numeric target; tryCastAs is the way through
// the cast kernels.
Value Value::cast(PhysicalType target) const {
    if (target == PhysicalType::STRING) {
        return type == PhysicalType::STRING ? *this : Value(toString());
    }
    Value result;
    bool targetNumeric = dispatchNumeric(target, [&](auto targetTag) {
        using Target = typename decltype(targetTag)::type;
        bool sourceNumeric = dispatchNumeric(type, [&](auto sourceTag) {
            using Source = typename decltype(sourceTag)::type;
            result = Value(convertNumber<Target>(getValueUnsafe<Source>()));
        });
        if (!sourceNumeric) {
            ErrorHandler::errorNotImplemented("Term getValue not supported");
        }
    });
    if (!targetNumeric) {
        ErrorHandler::errorNotImplemented("Cast not implemented.");
    }
    return result;
}

// Because it goes through cast, a value that is neither STRING nor numeric raises instead of being
// copied.
Value Value::clone() const { return cast(type); }

Value Value::cast(PhysicalType type, const uint8_t* data) {
    if (type == PhysicalType::STRING) {
        // Row layouts need not align their string slots: copy the 24 bytes out first.
        ZelkString element;
        std::memcpy(static_cast<void*>(&element), data, sizeof(ZelkString));
        // The text is copied into the Value, which therefore does not depend on the row memory
        // afterwards.
        return Value(std::string(element.c_str(), element.getLength()));
    }
    Value result;
    bool numeric = dispatchNumeric(type, [&](auto tag) {
        using T = typename decltype(tag)::type;
        T element;
        // Copied bytewise for the same reason as the string slot: a row may hold the element at an
        // address not aligned for T.
        std::memcpy(&element, data, sizeof(T));
        result = Value(element);
    });
    if (!numeric) {
        ErrorHandler::errorNotImplemented("Cast not implemented.");
    }
    return result;
}

Value Value::minimumValue(const PhysicalType& type) {
    Value result;
    bool numeric = dispatchNumeric(type, [&](auto tag) {
        using T = typename decltype(tag)::type;
        result = Value(NumericLimits<T>::minimum());
    });
    if (!numeric) {
        ErrorHandler::errorNotImplemented("Minimum value not implemented.");
    }
    return result;
}

Value Value::maximumValue(const PhysicalType& type) {
    Value result;
    bool numeric = dispatchNumeric(type, [&](auto tag) {
        using T = typename decltype(tag)::type;
        result = Value(NumericLimits<T>::maximum());
    });
    if (!numeric) {
        // The same text as minimumValue: callers ask for both bounds together.
        ErrorHandler::errorNotImplemented("Minimum value not implemented.");
    }
    return result;
}

bool flagParameter(const std::string& atom, const std::string& name, const Value& value) {
    const PhysicalType type = value.getPhysicalType();
    // Relies on the enum keeping the integer types together between TINYINT and UBIGINT; a type
    // inserted there would be read as an integer.
    if (type >= PhysicalType::TINYINT && type <= PhysicalType::UBIGINT) {
        // Reads the first byte of the slot, the lowest one on a little-endian machine: 256 is off,
        // while 257 and -1 are on.
        return value.getValueUnsafe<uint8_t>() != 0;
    }
    if (type == PhysicalType::STRING) {
        // A quoted 1 or 0 too: the message offers them, and a quoted digit is still the user's 1 or 0.
        const std::string word = StringUtils::lower(value.getValueUnsafe<std::string>());
        if (word == "true" || word == "1" || word == "false" || word == "0") {
            return word == "true" || word == "1";
        }
    }
    // The added quotes let the message tell the text "2" from the number 2.
    const std::string given = type == PhysicalType::STRING ? "\"" + value.toString() + "\"" : value.toString();
    // Nothing is returned after this call, so errorParsing must not come back.
    ErrorHandler::errorParsing("Error, " + atom + ": " + name + " expects 0, 1, true or false, got " + given + ".");
}

} // namespace zelkor
