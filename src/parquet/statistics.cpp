#include "parquet/statistics.hpp"

#include <algorithm>
#include <cstring>

#include "core/error_handler.hpp"

namespace zelkor {

namespace {

enum class Order { LESS, EQUAL, GREATER, UNORDERED };

bool isNumeric(const Value& value) {
    const PhysicalType type = value.getPhysicalType();
    return type != PhysicalType::STRING && type != PhysicalType::UNKNOWN;
}

bool isFloating(const Value& value) {
    return value.getPhysicalType() == PhysicalType::FLOAT || value.getPhysicalType() == PhysicalType::DOUBLE;
}

// Value's own order is exact across numeric types; NaN and non-numbers are unordered, so they never settle
// a test.
Order orderOf(const Value& bound, const Value& constant) {
    if (!isNumeric(bound) || !isNumeric(constant)) {
        return Order::UNORDERED;
    }
    if (bound < constant) {
        return Order::LESS;
    }
    if (bound > constant) {
        return Order::GREATER;
    }
    return bound <= constant ? Order::EQUAL : Order::UNORDERED;
}

ZonemapResult answer(bool always, bool may) {
    if (always) {
        return ZonemapResult::ALWAYS_TRUE;
    }
    return may ? ZonemapResult::MAY_MATCH : ZonemapResult::ALWAYS_FALSE;
}

ZonemapResult negate(ZonemapResult result) {
    switch (result) {
    case ZonemapResult::ALWAYS_TRUE: return ZonemapResult::ALWAYS_FALSE;
    case ZonemapResult::ALWAYS_FALSE: return ZonemapResult::ALWAYS_TRUE;
    default: return result;
    }
}

// The answer for a value range [low, high] from the orders of its ends against the constant.
ZonemapResult decide(Binop comparison, Order low, Order high) {
    switch (comparison) {
    case Binop::EQ:
    case Binop::NEQ: {
        const ZonemapResult equal =
            answer(low == Order::EQUAL && high == Order::EQUAL, low != Order::GREATER && high != Order::LESS);
        return comparison == Binop::EQ ? equal : negate(equal);
    }
    case Binop::LT: return answer(high == Order::LESS, low == Order::LESS);
    case Binop::GT: return answer(low == Order::GREATER, high == Order::GREATER);
    case Binop::LTE: return answer(high != Order::GREATER, low != Order::GREATER);
    case Binop::GTE: return answer(low != Order::LESS, high != Order::LESS);
    default: return ZonemapResult::MAY_MATCH;
    }
}

bool isZonemapComparison(Binop comparison) { return comparison >= Binop::EQ && comparison <= Binop::GTE; }

int sign(int cmp) { return (cmp > 0) - (cmp < 0); }

} // namespace

ZonemapResult NumericStatistics::checkZonemap(Binop comparison, const Value& constant) const {
    if (!isZonemapComparison(comparison)) {
        ErrorHandler::errorNotImplemented("Expression type in zonemap check not implemented");
    }
    Order low;
    Order high;
    // With a float on either side the kernels compare in double, rounding 64-bit integers; rounding is
    // monotone, so bounds rounded the same way still enclose every rounded value.
    if ((isFloating(min) || isFloating(max) || isFloating(constant)) && isNumeric(min) && isNumeric(max) &&
        isNumeric(constant)) {
        const Value c = constant.cast(PhysicalType::DOUBLE);
        low = orderOf(min.cast(PhysicalType::DOUBLE), c);
        high = orderOf(max.cast(PhysicalType::DOUBLE), c);
    } else {
        low = orderOf(min, constant);
        high = orderOf(max, constant);
    }
    if (low == Order::UNORDERED || high == Order::UNORDERED) {
        return ZonemapResult::MAY_MATCH;
    }
    // Float bounds leave NaN out, and a NaN row satisfies "!=" whatever the bounds say.
    if (comparison == Binop::NEQ && (isFloating(min) || isFloating(max))) {
        return decide(comparison, low, high) == ZonemapResult::ALWAYS_TRUE ? ZonemapResult::ALWAYS_TRUE
                                                                           : ZonemapResult::MAY_MATCH;
    }
    return decide(comparison, low, high);
}

StringStatistics::Prefix StringStatistics::prefixOf(std::string_view text) {
    Prefix prefix{};
    std::copy_n(text.data(), std::min<uint64_t>(text.size(), PREFIX_LENGTH), prefix.data());
    return prefix;
}

ZonemapResult StringStatistics::checkZonemap(Binop comparison, std::string_view constant) const {
    if (!isZonemapComparison(comparison)) {
        ErrorHandler::errorNotImplemented("Expression type not implemented for string statistics zone map");
    }
    // Only the constant's first bytes take part: a bound may stand for any longer value sharing its prefix,
    // so equal prefixes settle nothing.
    const uint64_t compared = std::min<uint64_t>(constant.size(), PREFIX_LENGTH);
    if (compared == 0) {
        return ZonemapResult::MAY_MATCH;
    }
    const int cmpMin = sign(std::memcmp(constant.data(), min.data(), compared));
    const int cmpMax = sign(std::memcmp(constant.data(), max.data(), compared));
    const bool outside = cmpMin < 0 || cmpMax > 0;
    switch (comparison) {
    case Binop::EQ: return outside ? ZonemapResult::ALWAYS_FALSE : ZonemapResult::MAY_MATCH;
    case Binop::NEQ: return outside ? ZonemapResult::ALWAYS_TRUE : ZonemapResult::MAY_MATCH;
    case Binop::LT:
    case Binop::LTE: return cmpMin < 0 ? ZonemapResult::ALWAYS_FALSE : ZonemapResult::MAY_MATCH;
    default: return cmpMax > 0 ? ZonemapResult::ALWAYS_FALSE : ZonemapResult::MAY_MATCH;
    }
}

} // namespace zelkor
