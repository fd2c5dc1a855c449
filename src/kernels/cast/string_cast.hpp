#pragma once

#include <cstdint>

#include "core/vector.hpp"
#include "core/zelk_string.hpp"

// The engine's own text <-> number conversions, one value at a time. The cast
// kernels wrap them in their element loops and apply the failure protocol
// (failure value, error text, success flag); these functions only answer.
namespace zelkor {
namespace StringCast {

// Text -> number. False when the text is not a number that D holds; `result`
// is then unspecified. D is one of the ten numeric storage types. Reads exactly
// `length` bytes (the bytes need not be NUL-terminated).
// Grammar: surrounding white space, an optional sign, digits and an optional
// exponent (e/E). Integers take no decimal point, and an exponent only when
// the value stays whole ("1e3", "150e-1"; not "15e-1"). FLOAT/DOUBLE
// accumulate digit by digit in their own precision (at most 18 fraction digits
// count) and fail unless the result is finite; no words for infinity or NaN.
template <class D> bool tryParse(const char* data, uint64_t length, D& result);

// Text -> integer D, also for a text with a decimal point whose value is whole ("1.5e1" -> 15, "3.0" -> 3,
// "-2.50e2" -> -250): surrounding white space, an optional sign, digits with at most one point among or
// around them, and an optional exponent. Exact; false when the value is not whole or lies outside D's range.
template <class D> bool tryParseWhole(const char* data, uint64_t length, D& result);
// Whether a text of tryParseWhole's form has a whole value, whatever its size.
bool isWholeNumberText(const char* data, uint64_t length);

// Text -> the raw integer of DECIMAL(width, scale) stored as D (int16_t, int32_t
// or int64_t): the text is read as a decimal number at that scale ("1.5" at
// scale 1 -> 15, "15" -> 150), exactly; fraction digits beyond the scale round
// half away from zero; more than `width` digits fails (width 0: the storage's
// range only). Accepts surrounding white space, a sign, "5.", ".5" and an
// exponent ("1.5e2"); needs at least one digit. A scale outside 0..18 raises
// the not-implemented error.
template <class D> bool tryParseDecimal(const char* data, uint64_t length, int32_t width, int32_t scale, D& result);

// Number -> text, written into `result`'s string storage (a STRING vector). The
// missing-value marker of each type (its maximum) gives the empty string; BOOLEAN
// is formatted as uint8_t, HASH and ADDRESS as uint64_t. Integers: minimal digits.
// Floats: fixed with six fraction digits, the text "%f" gives ("inf", "-nan", ...).
// Decimals: [-]integer part (0 when none), '.', exactly `scale` digits; a scale
// outside 0..18 raises the not-implemented error. Dates: YYYY-MM-DD[ (BC)], the
// year zero-padded to four digits; timestamps add ' ' and HH:MM:SS[.fraction]
// without trailing zeros. DATE 2147483647 and TIMESTAMP 9223372036854775807 are
// the markers there.
template <class S> ZelkString formatInteger(S value, Vector& result);
template <class S> ZelkString formatFloat(S value, Vector& result);
template <class S> ZelkString formatDecimal(S value, int32_t scale, Vector& result);
ZelkString formatDate(int32_t date, Vector& result);
ZelkString formatTimestamp(int64_t timestamp, Vector& result);

} // namespace StringCast
} // namespace zelkor
