/*
 * Turns a DECIMAL operand and its counterpart into two sets of values that compare position by
 * position, then translates positions back into rows. The constructor chooses a domain from the
 * other side's type, slices copies of both vectors by the selection and fills exact keys, double
 * keys or a cast vector. Texts pass through decimalTextKey, whose keys share the doubled scale
 * that fillExactKeys gives integers and DECIMALs. The caller compares the result and calls mapBack
 * last, since its outputs hold positions until then.
 */
#include <algorithm>
#include <string>
#include <type_traits>

#include "core/numeric_helper.hpp"
#include "core/type_dispatch.hpp"
#include "core/string_util.hpp"
#include "kernels/cast/vector_cast.hpp"
#include "kernels/comparison/decimal_select.hpp"

namespace zelkor::comparison {

namespace {

// Any magnitude from here on is beyond twice every DECIMAL's raw value (below 2^64), so keys saturate
// here and still order right.
constexpr int128_t KEY_CAP = int128_t(1000000000000000000LL) * 100;
// Exponents beyond this only push a key to the cap or below its last digit.
constexpr int64_t EXPONENT_CAP = 100000;

// Bounds the indexes into POWERS_OF_TEN: both scales lie in 0 to 18, so the difference from the
// common scale does too.
constexpr int32_t MAX_SCALE = 18;

// Integers and strings count as scale 0, so the DECIMAL side alone sets the common scale against
// them.
int32_t scaleOf(const LogicalType& type) { return type.isDecimal() ? type.getDecimalScale() : 0; }

// The cap is sticky: once reached, further digits leave it unchanged. Below it, magnitude * 10 +
// digit stays far inside 128 bits.
int128_t appendDigit(int128_t magnitude, int digit) {
    return magnitude >= KEY_CAP ? KEY_CAP : std::min<int128_t>(magnitude * 10 + digit, KEY_CAP);
}

// Reads a decimal number exactly: [blanks][+|-]digits[.digits] (or .digits), then [e|E[+|-]digits],
// then [blanks]. The key is twice |value| * 10^scale cut toward zero, plus one when digits were cut,
// signed like the value: so it orders against twice a raw DECIMAL value of that scale exactly.
bool decimalTextKey(const ZelkString& text, int32_t scale, int128_t& key) {
    const char* chars = text.c_str();
    const size_t length = text.getLength();
    size_t pos = 0;
    while (pos < length && StringUtils::characterIsSpace(chars[pos])) {
        pos++;
    }
    bool negative = false;
    if (pos < length && (chars[pos] == '+' || chars[pos] == '-')) {
        negative = chars[pos] == '-';
        pos++;
    }
    // The digits are read in a second pass, because their places depend on the exponent that
    // follows them.
    const size_t mantissaStart = pos;
    int64_t integerDigits = 0;
    int64_t fractionDigits = 0;
    while (pos < length && StringUtils::characterIsDigit(chars[pos])) {
        integerDigits++;
        pos++;
    }
    if (pos < length && chars[pos] == '.') {
        pos++;
        while (pos < length && StringUtils::characterIsDigit(chars[pos])) {
            fractionDigits++;
            pos++;
        }
    }
    // Refuses an empty text, a lone sign and a lone point, while "5." and ".5" pass.
    if (integerDigits + fractionDigits == 0) {
        return false;
    }
    const size_t mantissaEnd = pos;
    int64_t exponent = 0;
    if (pos < length && (chars[pos] == 'e' || chars[pos] == 'E')) {
        pos++;
        bool negativeExponent = false;
        if (pos < length && (chars[pos] == '+' || chars[pos] == '-')) {
            negativeExponent = chars[pos] == '-';
            pos++;
        }
        const size_t exponentStart = pos;
        while (pos < length && StringUtils::characterIsDigit(chars[pos])) {
            // Growth stops at six digits, so the exponent is at most 999999 and cannot overflow;
            // the remaining digits are still consumed as part of the syntax.
            if (exponent < EXPONENT_CAP) {
                exponent = exponent * 10 + (chars[pos] - '0');
            }
            pos++;
        }
        if (pos == exponentStart) {
            return false;
        }
        exponent = negativeExponent ? -exponent : exponent;
    }
    while (pos < length && StringUtils::characterIsSpace(chars[pos])) {
        pos++;
    }
    if (pos != length) {
        return false;
    }

    // Place of each digit in value * 10^scale: the first one at integerDigits - 1 + exponent + scale.
    int64_t place = integerDigits - 1 + exponent + scale;
    // "1.25" at scale 1 starts at place 1: the 1 and the 2 give magnitude 12, and the 5 at place
    // -1 is cut. The key is 25, between raw 12 (key 24) and raw 13 (key 26).
    int128_t magnitude = 0;
    bool cut = false;
    for (size_t i = mantissaStart; i < mantissaEnd; i++) {
        if (chars[i] == '.') {
            continue;
        }
        const int digit = chars[i] - '0';
        if (place >= 0) {
            magnitude = appendDigit(magnitude, digit);
        } else {
            // Cut zeros do not count, so "1.20" at scale 1 keeps key 24 and equals 1.2.
            cut |= digit != 0;
        }
        place--;
    }
    // The last digit stood at place + 1: shift the digits read up to place 0.
    for (int64_t shift = place + 1; shift > 0 && magnitude != 0 && magnitude < KEY_CAP; shift--) {
        // "12e3" at scale 0 leaves magnitude 12 and three shifts, giving 12000. A zero or capped
        // magnitude ends the loop early, so a huge exponent costs few steps.
        magnitude = std::min<int128_t>(magnitude * 10, KEY_CAP);
    }
    // A raw DECIMAL's key is even, so the odd key of a cut text can never equal one.
    key = 2 * magnitude + (cut ? 1 : 0);
    key = negative ? -key : key;
    return true;
}

} // namespace

// At least one side must be DECIMAL: when the left is not, the right is taken to be. With two
// DECIMALs, the left one is decimalType.
DecimalOperands::DecimalOperands(Vector& left, Vector& right, const SelectionVector* sel, unsigned long long count)
    : count(count), decimalLeft(left.getType().isDecimal()), leftCopy(left), rightCopy(right) {
    const LogicalType& decimalType = decimalLeft ? left.getType() : right.getType();
    const LogicalType& otherType = decimalLeft ? right.getType() : left.getType();
    const LogicalTypeId otherId = otherType.getLogicalTypeId();
    if (!isDecimalStorage(decimalType.getPhysicalType()) || scaleOf(decimalType) < 0 ||
        scaleOf(decimalType) > MAX_SCALE) {
        refuseSelect();
    }
    if (otherId == LogicalTypeId::DECIMAL) {
        if (!isDecimalStorage(otherType.getPhysicalType()) || scaleOf(otherType) < 0 ||
            scaleOf(otherType) > MAX_SCALE) {
            refuseSelect();
        }
        domain = Domain::EXACT;
    } else if (isPlainIntegerId(otherId) || otherId == LogicalTypeId::STRING) {
        domain = Domain::EXACT;
    } else if (otherId == LogicalTypeId::FLOAT || otherId == LogicalTypeId::DOUBLE) {
        domain = Domain::FLOATING;
    } else if (otherId == LogicalTypeId::DATE || otherId == LogicalTypeId::TIMESTAMP) {
        domain = Domain::CAST;
    } else {
        refuseSelect();
    }

    // Under no selection or an identity one, positions already are rows, so savedRows stays null
    // and mapBack has nothing to do.
    if (sel) {
        if (!sel->isIdentity() && count > 0) {
            savedRows = std::make_unique<sel_t[]>(count);
            std::copy_n(sel->data(), count, savedRows.get());
        }
        // Sliced by the saved copy, not by sel: an output may share sel's array and is written to.
        const SelectionVector rows = savedRows ? SelectionVector(savedRows.get()) : *sel;
        leftCopy.slice(rows, count);
        rightCopy.slice(rows, count);
    }

    // One buffer holds both sides, the right one starting at index rows. The keys accessors
    // compute the same offset, with the same minimum of 1, and must change together with this.
    const uint64_t rows = std::max<uint64_t>(count, 1);
    switch (domain) {
    case Domain::EXACT: {
        const int32_t commonScale = std::max(scaleOf(left.getType()), scaleOf(right.getType()));
        exactKeys = std::make_unique<int128_t[]>(2 * rows);
        fillExactKeys(leftCopy, commonScale, exactKeys.get(), leftConstant);
        fillExactKeys(rightCopy, commonScale, exactKeys.get() + rows, rightConstant);
        return;
    }
    case Domain::FLOATING:
        floatingKeys = std::make_unique<double[]>(2 * rows);
        fillFloatingKeys(leftCopy, floatingKeys.get(), leftConstant);
        fillFloatingKeys(rightCopy, floatingKeys.get() + rows, rightConstant);
        return;
    case Domain::CAST: {
        castTarget = std::make_unique<Vector>(decimalType, rows);
        std::string castError;
        // The cast refuses DATE and TIMESTAMP sources with its own message, which passes through.
        if (!VectorOperations::tryCast(decimalLeft ? rightCopy : leftCopy, *castTarget, count, &castError)) {
            // A cast that returns false ends in the general select error; the text in castError is
            // not passed on.
            refuseSelect();
        }
        return;
    }
    }
}

DecimalOperands::~DecimalOperands() = default;

void DecimalOperands::fillExactKeys(Vector& operand, int32_t commonScale, int128_t* out, bool& constant) {
    VectorData view;
    operand.orrify(count, view);
    // A CONSTANT operand gets a single key in slot 0, so the comparison must honour this flag and
    // not step through the other slots.
    constant = operand.getVectorType() == VectorType::CONSTANT;
    // No rows, no values read: a CONSTANT text that is no number raises only when a row asks for it.
    const unsigned long long keyCount = count == 0 ? 0 : constant ? 1 : count;
    const LogicalType& type = operand.getType();
    if (type.getPhysicalType() == PhysicalType::STRING) {
        const auto* texts = reinterpret_cast<const ZelkString*>(view.data);
        for (unsigned long long i = 0; i < keyCount; i++) {
            if (!decimalTextKey(texts[view.sel->get(i)], commonScale, out[i])) {
                refuseSelect();
            }
        }
        return;
    }
    // The 2 matches the doubling in decimalTextKey. For scales 1 and 3, raw 15 times 200 and raw
    // 1500 times 2 both give 3000. A 64-bit value times at most 2 * 10^18 still fits in 128 bits.
    const int128_t factor = 2 * int128_t(NumericHelper::POWERS_OF_TEN[commonScale - scaleOf(type)]);
    dispatchNumeric(type.getPhysicalType(), [&](auto tag) {
        using T = typename decltype(tag)::type;
        if constexpr (std::is_integral_v<T>) {
            const auto* values = reinterpret_cast<const T*>(view.data);
            for (unsigned long long i = 0; i < keyCount; i++) {
                out[i] = int128_t(values[view.sel->get(i)]) * factor;
            }
        }
    });
}

void DecimalOperands::fillFloatingKeys(Vector& operand, double* out, bool& constant) {
    VectorData view;
    operand.orrify(count, view);
    constant = operand.getVectorType() == VectorType::CONSTANT;
    const unsigned long long keyCount = count == 0 ? 0 : constant ? 1 : count;
    const LogicalType& type = operand.getType();
    // A float side has scale 0 and is divided by 1, while raw 125 at scale 2 becomes 1.25.
    const double divisor = double(NumericHelper::POWERS_OF_TEN[scaleOf(type)]);
    dispatchNumeric(type.getPhysicalType(), [&](auto tag) {
        using T = typename decltype(tag)::type;
        const auto* values = reinterpret_cast<const T*>(view.data);
        for (unsigned long long i = 0; i < keyCount; i++) {
            out[i] = double(values[view.sel->get(i)]) / divisor;
        }
    });
}

// Rewrites the outputs in place: with saved rows 4, 7, 9, the positions 0, 2 become 4, 9. It may
// run only once, as a second pass would take rows for positions. A null output is skipped.
void DecimalOperands::mapBack(SelectionVector* true_sel, unsigned long long trueCount, SelectionVector* false_sel,
                              unsigned long long falseCount) const {
    if (!savedRows) {
        return;
    }
    if (true_sel) {
        sel_t* rows = true_sel->data();
        for (unsigned long long i = 0; i < trueCount; i++) {
            rows[i] = savedRows[rows[i]];
        }
    }
    if (false_sel) {
        sel_t* rows = false_sel->data();
        for (unsigned long long i = 0; i < falseCount; i++) {
            rows[i] = savedRows[rows[i]];
        }
    }
}

} // namespace zelkor::comparison
