#pragma once

// STRING against DATE, TIMESTAMP or BOOLEAN in either order: every string is read as a value of the other
// operand's type (strict form) and the stored values compare. Both kernels take the STRING vector first.

#include <cstdint>

#include "core/date.hpp"
#include "core/types.hpp"
#include "core/value.hpp"
#include "kernels/comparison/comparison_switches.hpp"
#include "kernels/comparison/select_kernel.hpp"

namespace zelkor::comparison {

// "Error parsing string to <type>: " and the text up to its first NUL, never beyond its length.
[[noreturn]] void raiseTextParseError(const char* type, const ZelkString& text);

// How a text reads as each type: the storage value and the name errors give.
struct DateText {
    using Value = int32_t;
    static constexpr const char* NAME = "date";
    static bool parse(const ZelkString& text, Value& result) {
        size_t position = 0;
        return Date::tryConvertDate(text.c_str(), text.getLength(), position, result, true);
    }
};

struct TimestampText {
    using Value = int64_t;
    static constexpr const char* NAME = "timestamp";
    static bool parse(const ZelkString& text, Value& result) {
        return Timestamp::tryConvertTimestamp(text.c_str(), text.getLength(), result, false);
    }
};

// "true", "false", "1" or "0", in any case, between blanks.
struct BooleanText {
    using Value = uint8_t;
    static constexpr const char* NAME = "boolean";
    static bool parse(const ZelkString& text, Value& result);
};

// The types a comparison reads a text as (DateText, TimestampText, BooleanText).
bool readsText(const LogicalType& type);
// `text` as a value of `type` (one that readsText), stored as the type stores it, read as the comparison kernels
// read it; false when the text is no such value.
bool readTextAs(const LogicalType& type, const std::string& text, Value& result);
// The name a refusal of such a text gives the type ("timestamp").
const char* textTypeName(const LogicalType& type);

template <class TEXT> typename TEXT::Value parseOrRaise(const ZelkString& text) {
    typename TEXT::Value value{};
    if (!TEXT::parse(text, value)) {
        raiseTextParseError(TEXT::NAME, text);
    }
    return value;
}

// Every row parses its own string, a CONSTANT one included; nothing is kept between rows. With TYPED_LEFT the
// typed operand is the left one although the string comes first.
template <class OP, class TEXT, bool TYPED_LEFT> struct StringTypedTest {
    using Operator = OP;
    using Left = ZelkString;
    using Right = typename TEXT::Value;
    using Key = typename TEXT::Value;
    static constexpr bool THROWS = true;
    static constexpr bool PLAIN_NUMBERS = false;
    static const ZelkString& left(const ZelkString& text) { return text; }
    static Right right(Right value) { return value; }
    static bool compare(const ZelkString& text, Right value) {
        return TYPED_LEFT ? OP::operation(value, parseOrRaise<TEXT>(text))
                          : OP::operation(parseOrRaise<TEXT>(text), value);
    }
};

template <class OP, class TEXT, bool TYPED_LEFT>
unsigned long long selectStringTypedKernel(Vector& strings, Vector& typed, const SelectionVector* sel,
                                           unsigned long long count, SelectionVector* true_sel,
                                           SelectionVector* false_sel, unsigned long long& false_count) {
    return selectVectors<StringTypedTest<OP, TEXT, TYPED_LEFT>>(strings, typed, sel, count, true_sel, false_sel,
                                                                false_count);
}

// The kernels of one operator, for its unit: every typed operand, on either side.
#define ZELKOR_STRING_TYPED_KERNELS(OP)                                                                                \
    template unsigned long long selectStringTypedKernel<OP, DateText, false>(ZELKOR_SELECT_PARAMETERS);                \
    template unsigned long long selectStringTypedKernel<OP, DateText, true>(ZELKOR_SELECT_PARAMETERS);                 \
    template unsigned long long selectStringTypedKernel<OP, TimestampText, false>(ZELKOR_SELECT_PARAMETERS);           \
    template unsigned long long selectStringTypedKernel<OP, TimestampText, true>(ZELKOR_SELECT_PARAMETERS);            \
    template unsigned long long selectStringTypedKernel<OP, BooleanText, false>(ZELKOR_SELECT_PARAMETERS);             \
    template unsigned long long selectStringTypedKernel<OP, BooleanText, true>(ZELKOR_SELECT_PARAMETERS);

} // namespace zelkor::comparison
