#pragma once

// STRING against DATE in either order: every string is read as a date (strict form) and the day
// numbers compare as signed integers. Both kernels take the STRING vector first.

#include <cstdint>

#include "core/date.hpp"
#include "kernels/comparison/comparison_switches.hpp"
#include "kernels/comparison/select_kernel.hpp"

namespace zelkor::comparison {

// "Error parsing string to date: " and the text up to its first NUL, never beyond its length.
[[noreturn]] void raiseDateParseError(const ZelkString& text);

inline int32_t parseDateOrRaise(const ZelkString& text) {
    size_t position = 0;
    int32_t day = 0;
    if (!Date::tryConvertDate(text.c_str(), text.getLength(), position, day, true)) {
        raiseDateParseError(text);
    }
    return day;
}

// parsed string OP date
template <class OP> bool compareStringDate(const ZelkString& text, int32_t date) {
    return OP::operation(parseDateOrRaise(text), date);
}

// date OP parsed string: the caller's DATE is the left operand although the string comes first.
template <class OP> bool compareDateString(const ZelkString& text, int32_t date) {
    return OP::operation(date, parseDateOrRaise(text));
}

// Every row parses its own string, a CONSTANT one included; nothing is kept between rows.
template <class OP, bool DATE_LEFT> struct StringDateTest {
    using Operator = OP;
    using Left = ZelkString;
    using Right = int32_t;
    using Key = int32_t;
    static constexpr bool THROWS = true;
    static constexpr bool PLAIN_NUMBERS = false;
    static const ZelkString& left(const ZelkString& text) { return text; }
    static int32_t right(int32_t date) { return date; }
    static bool compare(const ZelkString& text, int32_t date) {
        return DATE_LEFT ? compareDateString<OP>(text, date) : compareStringDate<OP>(text, date);
    }
};

template <class OP>
unsigned long long selectStringDateKernel(Vector& strings, Vector& dates, const SelectionVector* sel,
                                          unsigned long long count, SelectionVector* true_sel,
                                          SelectionVector* false_sel, unsigned long long& false_count) {
    return selectVectors<StringDateTest<OP, false>>(strings, dates, sel, count, true_sel, false_sel, false_count);
}

template <class OP>
unsigned long long selectDateStringKernel(Vector& strings, Vector& dates, const SelectionVector* sel,
                                          unsigned long long count, SelectionVector* true_sel,
                                          SelectionVector* false_sel, unsigned long long& false_count) {
    return selectVectors<StringDateTest<OP, true>>(strings, dates, sel, count, true_sel, false_sel, false_count);
}

} // namespace zelkor::comparison
