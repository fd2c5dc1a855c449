/*
 * Summarises column values as bounds and null flags, and answers from the bounds whether a
 * comparison holds for every value, for none, or perhaps for some. createEmpty picks the kind of
 * statistics by physical type, with bounds that start inverted so that the first value replaces
 * both. update widens them value by value, merge folds in another summary, and checkZonemap then
 * compares the ends with a constant. Numeric bounds are whole values, while string bounds are
 * fixed-length prefixes and so settle fewer questions. The null flags are separate from the
 * bounds: the update methods here leave them alone.
 */
#include "parquet/statistics.hpp"

#include <algorithm>
#include <cstring>

#include "core/error_handler.hpp"
#include "core/utf8proc_wrapper.hpp"
#include "core/vector.hpp"
#include "storage/memory/serializer.hpp"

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
    // Two numbers that are neither less nor greater are equal only if "<=" holds as well; with a
    // NaN it fails, which is how NaN ends up unordered.
    return bound <= constant ? Order::EQUAL : Order::UNORDERED;
}

// The stronger claim is tested first, so `may` counts only when `always` is false.
ZonemapResult answer(bool always, bool may) {
    if (always) {
        return ZonemapResult::ALWAYS_TRUE;
    }
    return may ? ZonemapResult::MAY_MATCH : ZonemapResult::ALWAYS_FALSE;
}

// MAY_MATCH stays as it is: not knowing whether a test holds means not knowing whether its
// negation does.
ZonemapResult negate(ZonemapResult result) {
    switch (result) {
    case ZonemapResult::ALWAYS_TRUE: return ZonemapResult::ALWAYS_FALSE;
    case ZonemapResult::ALWAYS_FALSE: return ZonemapResult::ALWAYS_TRUE;
    default: return result;
    }
}

// The answer for a value range [low, high] from the orders of its ends against the constant.
ZonemapResult decide(Binop comparison, Order low, Order high) {
    // For the range [3, 7], EQ 5 gives LESS and GREATER, so MAY_MATCH; EQ 9 gives LESS twice, so
    // ALWAYS_FALSE, and NEQ 9 turns that into ALWAYS_TRUE. LT 10 is ALWAYS_TRUE because even the
    // high end is below, and LT 3 is ALWAYS_FALSE because the low end is not. Neither order may be
    // UNORDERED: the "!=" tests would take it for a match.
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

// Relies on the comparisons standing together in Binop from EQ to GTE. Another enumerator placed
// between them would pass this check, get MAY_MATCH from decide, and be handled like GT by the
// string check.
bool isZonemapComparison(Binop comparison) { return comparison >= Binop::EQ && comparison <= Binop::GTE; }

int sign(int cmp) { return (cmp > 0) - (cmp < 0); }

// The types that get min and max in createEmpty. The list matches the instantiations of
// NumericStatistics::update, so a type added here needs one there too.
bool isNumericStorage(PhysicalType type) {
    switch (type) {
    case PhysicalType::TINYINT:
    case PhysicalType::SMALLINT:
    case PhysicalType::INTEGER:
    case PhysicalType::BIGINT:
    case PhysicalType::UTINYINT:
    case PhysicalType::USMALLINT:
    case PhysicalType::UINTEGER:
    case PhysicalType::UBIGINT:
    case PhysicalType::FLOAT:
    case PhysicalType::DOUBLE: return true;
    default: return false;
    }
}

// A bound's text up to its first byte that is zero or outside ASCII.
std::string printablePrefix(const StringStatistics::Prefix& prefix) {
    std::string text;
    for (uint8_t byte : prefix) {
        // Untouched bounds print as empty text, since both fill bytes, 0xFF and 0x00, stop the
        // loop at once.
        if (byte == 0 || byte >= 0x80) {
            break;
        }
        text.push_back(char(byte));
    }
    return text;
}

} // namespace

BaseStatistics::BaseStatistics(LogicalType type) : type(std::move(type)) {}

BaseStatistics::~BaseStatistics() = default;

std::unique_ptr<BaseStatistics> BaseStatistics::createEmpty(const LogicalType& type) {
    if (isNumericStorage(type.getPhysicalType())) {
        return std::make_unique<NumericStatistics>(type);
    }
    if (type.getPhysicalType() == PhysicalType::STRING) {
        return std::make_unique<StringStatistics>(type);
    }
    return std::make_unique<BaseStatistics>(type);
}

// Without validity information nothing is known about nulls, so this and canHaveNoNull both answer
// true, the cautious reply.
bool BaseStatistics::canHaveNull() const { return !validity || validity->has_null; }

bool BaseStatistics::canHaveNoNull() const { return !validity || validity->has_no_null; }

void BaseStatistics::merge(const BaseStatistics& other) {
    if (!other.validity) {
        return;
    }
    if (validity) {
        validity->merge(*other.validity);
    } else {
        // Takes a fresh object, so a later merge into one of the two statistics does not change
        // the other.
        validity = other.copyValidity();
    }
}

std::unique_ptr<BaseStatistics> BaseStatistics::copy() const {
    auto result = std::make_unique<BaseStatistics>(type);
    result->validity = copyValidity();
    return result;
}

void BaseStatistics::serialize(Serializer&) const {}

std::unique_ptr<BaseStatistics> BaseStatistics::deserialize(Deserializer&, const LogicalType&) { return nullptr; }

void BaseStatistics::verify(Vector& vector, const SelectionVector& selection, uint64_t count) const {
    if (validity) {
        validity->verify(vector, selection, count);
    }
}

void BaseStatistics::verify(Vector& vector, uint64_t count) const {
    verify(vector, FlatVector::INCREMENTAL_SELECTION_VECTOR, count);
}

// Absent validity stays absent, so a copy keeps "unknown" apart from "no nulls".
std::unique_ptr<ValidityStatistics> BaseStatistics::copyValidity() const {
    return validity ? std::make_unique<ValidityStatistics>(validity->has_null, validity->has_no_null) : nullptr;
}

std::string BaseStatistics::validityText() const { return validity ? validity->toString() : std::string(); }

std::string BaseStatistics::toString() const {
    return "Base Statistics " + (validity ? validity->toString() : std::string("[]"));
}

ValidityStatistics::ValidityStatistics(bool has_null, bool has_no_null)
    : BaseStatistics(LogicalType(LogicalTypeId::UTINYINT)), has_null(has_null), has_no_null(has_no_null) {}

std::unique_ptr<ValidityStatistics> ValidityStatistics::combine(const ValidityStatistics* left,
                                                                const ValidityStatistics* right) {
    if (!left && !right) {
        return nullptr;
    }
    if (!left || !right) {
        const ValidityStatistics& present = left ? *left : *right;
        return std::make_unique<ValidityStatistics>(present.has_null, present.has_no_null);
    }
    return std::make_unique<ValidityStatistics>(left->has_null || right->has_null,
                                                left->has_no_null || right->has_no_null);
}

// The cast is unchecked, so `other` must be a ValidityStatistics. Flags are only ever switched on:
// merging (false, true) with (true, false) gives (true, true).
void ValidityStatistics::merge(const BaseStatistics& other) {
    const auto& that = static_cast<const ValidityStatistics&>(other);
    has_null = has_null || that.has_null;
    has_no_null = has_no_null || that.has_no_null;
}

std::unique_ptr<BaseStatistics> ValidityStatistics::copy() const {
    return std::make_unique<ValidityStatistics>(has_null, has_no_null);
}

std::string ValidityStatistics::toString() const {
    return has_null ? "[Has Null: true]" : "[Has Null: false]";
}

// The bounds start inverted, min at the type's largest value and max at its smallest, so they
// enclose nothing until a value arrives. They read this->type because the parameter has already
// been moved from.
NumericStatistics::NumericStatistics(LogicalType type)
    : BaseStatistics(std::move(type)), min(Value::maximumValue(this->type.getPhysicalType())),
      max(Value::minimumValue(this->type.getPhysicalType())) {
    validity = std::make_unique<ValidityStatistics>(false, true);
}

// T must be the C++ type of the column's physical type, as the bounds are accessed in place
// without a check. Both tests run for each value, because the first one usually has to set min and
// max together. A NaN fails both and leaves the bounds alone.
template <class T> void NumericStatistics::update(SegmentStatistics& stats, T value) {
    auto& numeric = static_cast<NumericStatistics&>(*stats.statistics);
    T& low = numeric.min.getValueUnsafe<T>();
    T& high = numeric.max.getValueUnsafe<T>();
    if (value < low) {
        low = value;
    }
    if (value > high) {
        high = value;
    }
}

template void NumericStatistics::update<int8_t>(SegmentStatistics&, int8_t);
template void NumericStatistics::update<int16_t>(SegmentStatistics&, int16_t);
template void NumericStatistics::update<int32_t>(SegmentStatistics&, int32_t);
template void NumericStatistics::update<int64_t>(SegmentStatistics&, int64_t);
template void NumericStatistics::update<uint8_t>(SegmentStatistics&, uint8_t);
template void NumericStatistics::update<uint16_t>(SegmentStatistics&, uint16_t);
template void NumericStatistics::update<uint32_t>(SegmentStatistics&, uint32_t);
template void NumericStatistics::update<uint64_t>(SegmentStatistics&, uint64_t);
template void NumericStatistics::update<float>(SegmentStatistics&, float);
template void NumericStatistics::update<double>(SegmentStatistics&, double);

// `other` must be numeric statistics too, since the cast is unchecked. If it has seen no values,
// its inverted bounds pass neither test and change nothing here.
void NumericStatistics::merge(const BaseStatistics& other) {
    BaseStatistics::merge(other);
    const auto& that = static_cast<const NumericStatistics&>(other);
    if (that.min < min) {
        min = that.min;
    }
    if (that.max > max) {
        max = that.max;
    }
}

std::unique_ptr<BaseStatistics> NumericStatistics::copy() const {
    auto result = std::make_unique<NumericStatistics>(type, min, max);
    result->validity = copyValidity();
    return result;
}

std::string NumericStatistics::toString() const {
    return "[Min: " + min.toString() + ", Max: " + max.toString() + "]" + validityText();
}

StringStatistics::StringStatistics(LogicalType type) : BaseStatistics(std::move(type)) {
    min.fill(0xFF);
    max.fill(0x00);
    validity = std::make_unique<ValidityStatistics>(false, true);
}

void StringStatistics::update(const ZelkString& value) {
    const char* data = value.c_str();
    const uint32_t length = value.getLength();
    // Bounds compare as unsigned bytes over the full prefix length, with short values padded by
    // zeros, so "ab" sorts before "abc" and non-ASCII bytes sort after ASCII ones.
    const Prefix prefix = prefixOf(std::string_view(data, length));
    if (std::memcmp(prefix.data(), min.data(), PREFIX_LENGTH) < 0) {
        min = prefix;
    }
    if (std::memcmp(prefix.data(), max.data(), PREFIX_LENGTH) > 0) {
        max = prefix;
    }
    max_string_length = std::max(max_string_length, length);
    // Once a value held non-ASCII bytes the flag cannot change, so later values are not looked at.
    if (!has_unicode) {
        const Utf8Content content = Utf8Proc::Analyze(data, length);
        if (content == Utf8Content::INVALID_UTF8) {
            // The bounds and the maximum length have already taken in the value when this raises.
            ErrorHandler::errorGeneric("Invalid unicode detected in segment statistics update!");
        }
        has_unicode = content == Utf8Content::MULTI_BYTE;
    }
}

void StringStatistics::merge(const BaseStatistics& other) {
    BaseStatistics::merge(other);
    const auto& that = static_cast<const StringStatistics&>(other);
    if (std::memcmp(that.min.data(), min.data(), PREFIX_LENGTH) < 0) {
        min = that.min;
    }
    if (std::memcmp(that.max.data(), max.data(), PREFIX_LENGTH) > 0) {
        max = that.max;
    }
    has_unicode = has_unicode || that.has_unicode;
    max_string_length = std::max(max_string_length, that.max_string_length);
}

std::unique_ptr<BaseStatistics> StringStatistics::copy() const {
    auto result = std::make_unique<StringStatistics>(type);
    result->min = min;
    result->max = max;
    result->has_unicode = has_unicode;
    result->max_string_length = max_string_length;
    if (validity) {
        result->validity = copyValidity();
    }
    return result;
}

std::string StringStatistics::toString() const {
    return "[Min: " + printablePrefix(min) + ", Max: " + printablePrefix(max) +
           ", Has Unicode: " + (has_unicode ? "true" : "false") +
           ", Max String Length: " + std::to_string(max_string_length) + "]" + validityText();
}

// The type is copied rather than moved because createEmpty reads the same parameter.
SegmentStatistics::SegmentStatistics(LogicalType type) : type(type), statistics(BaseStatistics::createEmpty(type)) {}

SegmentStatistics::SegmentStatistics(LogicalType type, std::unique_ptr<BaseStatistics> statistics)
    : type(std::move(type)), statistics(std::move(statistics)) {}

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
        // Take bounds that are both 9007199254740993 and the double constant 9007199254740992.
        // Exact order would rule out equality, yet as doubles they are the same number and the
        // kernel would find a match. Casting all three first makes the bounds agree with the
        // kernel.
        const Value c = constant.cast(PhysicalType::DOUBLE);
        low = orderOf(min.cast(PhysicalType::DOUBLE), c);
        high = orderOf(max.cast(PhysicalType::DOUBLE), c);
    } else {
        low = orderOf(min, constant);
        high = orderOf(max, constant);
    }
    // Must come before decide, which expects ordered ends. A string or NaN constant ends here, so
    // it never rules rows out.
    if (low == Order::UNORDERED || high == Order::UNORDERED) {
        return ZonemapResult::MAY_MATCH;
    }
    // Float bounds leave NaN out, and a NaN row satisfies "!=" whatever the bounds say.
    if (comparison == Binop::NEQ && (isFloating(min) || isFloating(max))) {
        // With bounds [5, 5] and the constant 5, decide answers ALWAYS_FALSE for "!=", but a NaN
        // row would still match, so that is weakened to MAY_MATCH. ALWAYS_TRUE can stand, as NaN
        // rows satisfy it too.
        return decide(comparison, low, high) == ZonemapResult::ALWAYS_TRUE ? ZonemapResult::ALWAYS_TRUE
                                                                           : ZonemapResult::MAY_MATCH;
    }
    return decide(comparison, low, high);
}

StringStatistics::Prefix StringStatistics::prefixOf(std::string_view text) {
    // Zero-filled first, so text shorter than the prefix leaves defined bytes for the full-length
    // comparisons.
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
    // With min "apple", max "kiwi" and the constant "m", one byte is compared and "m" lies above
    // both ends. EQ and GT are then ALWAYS_FALSE, NEQ is ALWAYS_TRUE, and LT stays MAY_MATCH. With
    // the constant "k" the high end ties, so all of them stay MAY_MATCH.
    const int cmpMin = sign(std::memcmp(constant.data(), min.data(), compared));
    const int cmpMax = sign(std::memcmp(constant.data(), max.data(), compared));
    const bool outside = cmpMin < 0 || cmpMax > 0;
    // Only NEQ can answer ALWAYS_TRUE. The ordering tests either rule all values out or leave the
    // decision to the rows, and the default branch serves both GT and GTE.
    switch (comparison) {
    case Binop::EQ: return outside ? ZonemapResult::ALWAYS_FALSE : ZonemapResult::MAY_MATCH;
    case Binop::NEQ: return outside ? ZonemapResult::ALWAYS_TRUE : ZonemapResult::MAY_MATCH;
    case Binop::LT:
    case Binop::LTE: return cmpMin < 0 ? ZonemapResult::ALWAYS_FALSE : ZonemapResult::MAY_MATCH;
    default: return cmpMax > 0 ? ZonemapResult::ALWAYS_FALSE : ZonemapResult::MAY_MATCH;
    }
}

} // namespace zelkor
