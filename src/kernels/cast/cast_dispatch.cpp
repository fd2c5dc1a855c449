// The entries of the cast family: the choice of switch by the source's type.
#include <bit>
#include <type_traits>

#include "core/vector_operations.hpp"
#include "kernels/cast/cast_kernels.hpp"
#include "kernels/cast/vector_cast.hpp"

namespace zelkor {

namespace {

// DATE and TIMESTAMP convert only to text; their storage never makes them numbers here.
template <class OP> bool castTemporalToString(Vector& source, Vector& result, uint64_t count, std::string* error) {
    if (result.getType().getLogicalTypeId() != LogicalTypeId::STRING) {
        refuseCastPair();
    }
    // castLoop's outcome comes back through context.success, so the context must outlive the loop
    // and be read after it.
    TryCastContext context{&result, error};
    castLoop(source, result, count, OP{&result}, context);
    return context.success;
}

} // namespace

namespace VectorOperations {

// Equal types are copied and never reach a conversion switch. Other pairs go to tryCast without an
// error string and its bool is dropped, so a caller that wants the flag or the message calls
// tryCast itself.
void cast(Vector& source, Vector& result, uint64_t count) {
    if (source.getType() == result.getType()) {
        // Like every kernel, the cast decides the destination's kind: rows are written FLAT.
        result.setVectorType(VectorType::FLAT);
        copy(source, result, count, 0, 0);
        return;
    }
    tryCast(source, result, count, nullptr);
}

// Only the source's C++ type is fixed here; the switch that is called picks the target. The choice
// goes by logical id, not storage, which keeps DATE and TIMESTAMP out of the integer cases.
bool tryCast(Vector& source, Vector& result, uint64_t count, std::string* error) {
    switch (source.getType().getLogicalTypeId()) {
    case LogicalTypeId::BOOLEAN:
    case LogicalTypeId::UTINYINT: return tryCastSwitch<uint8_t>(source, result, count, error);
    case LogicalTypeId::TINYINT: return tryCastSwitch<int8_t>(source, result, count, error);
    case LogicalTypeId::SMALLINT: return tryCastSwitch<int16_t>(source, result, count, error);
    case LogicalTypeId::INTEGER: return tryCastSwitch<int32_t>(source, result, count, error);
    case LogicalTypeId::BIGINT: return tryCastSwitch<int64_t>(source, result, count, error);
    case LogicalTypeId::USMALLINT: return tryCastSwitch<uint16_t>(source, result, count, error);
    case LogicalTypeId::UINTEGER: return tryCastSwitch<uint32_t>(source, result, count, error);
    case LogicalTypeId::UBIGINT:
    case LogicalTypeId::HASH:
    case LogicalTypeId::ADDRESS: return tryCastSwitch<uint64_t>(source, result, count, error);
    case LogicalTypeId::FLOAT: return tryCastSwitch<float>(source, result, count, error);
    case LogicalTypeId::DOUBLE: return tryCastSwitch<double>(source, result, count, error);
    case LogicalTypeId::DECIMAL:
        // The DECIMAL id does not tell which integer holds the value, so the physical type
        // decides. The lambda's bool is handed back as the result of the cast.
        return dispatchDecimalStorage(source.getPhysicalType(), [&](auto tag) {
            return tryCastDecimalSwitch<typename decltype(tag)::type>(source, result, count, error);
        });
    case LogicalTypeId::STRING: return stringCastSwitch(source, result, count, error);
    case LogicalTypeId::DATE: return castTemporalToString<DateToString>(source, result, count, error);
    case LogicalTypeId::TIMESTAMP: return castTemporalToString<TimestampToString>(source, result, count, error);
    default: refuseCastSource();
    }
}

// Predicts tryCast without touching data: nullptr means the pair is accepted, otherwise the error
// text is returned. It has to change together with the switches. It does not model the copy
// shortcut in cast: DATE to DATE yields CAST_PAIR_ERROR here, while cast copies it.
const char* tryCastRefusal(const LogicalType& source, const LogicalType& target) {
    // The switches above and the ones they call, in the order a cast meets them.
    const LogicalTypeId to = target.getLogicalTypeId();
    // The empty callback makes this a pure probe: only the returned bool, whether the storage is a
    // known numeric one, matters.
    const bool numericTarget = dispatchNumeric(target.getPhysicalType(), [](auto) {});
    const bool decimalTarget = to == LogicalTypeId::DECIMAL && isDecimalStorage(target.getPhysicalType());
    if (isPlainNumberId(source.getLogicalTypeId())) {
        // tryCastSwitch
        if (isNumberCastTarget(to)) {
            return numericTarget ? nullptr : CAST_PAIR_ERROR;
        }
        if (to == LogicalTypeId::DECIMAL) {
            return decimalTarget ? nullptr : CAST_PAIR_ERROR;
        }
        return to == LogicalTypeId::STRING ? nullptr : CAST_PAIR_ERROR;
    }
    switch (source.getLogicalTypeId()) {
    case LogicalTypeId::DECIMAL:
        if (!isDecimalStorage(source.getPhysicalType())) {
            return CAST_PAIR_ERROR;
        }
        // Integer targets fall to the default and are refused; castKey serves that pair by its own
        // route.
        switch (to) {
        case LogicalTypeId::FLOAT:
        case LogicalTypeId::DOUBLE:
        case LogicalTypeId::STRING: return nullptr;
        case LogicalTypeId::DECIMAL: return decimalTarget ? nullptr : CAST_PAIR_ERROR;
        default: return CAST_PAIR_ERROR;
        }
    case LogicalTypeId::STRING:
        if (to == LogicalTypeId::DECIMAL) {
            return decimalTarget ? nullptr : CAST_PAIR_ERROR;
        }
        // For a text source the other targets are judged by storage alone, not by logical id.
        return numericTarget ? nullptr : CAST_PAIR_ERROR;
    case LogicalTypeId::DATE:
    case LogicalTypeId::TIMESTAMP: return to == LogicalTypeId::STRING ? nullptr : CAST_PAIR_ERROR;
    default: return CAST_SOURCE_ERROR;
    }
}

namespace {

// __extension__ keeps pedantic builds from warning about the non-standard 128-bit type.
__extension__ using int128_t = __int128;

bool isIntegerKey(const LogicalType& type) {
    const LogicalTypeId id = type.getLogicalTypeId();
    return isPlainIntegerId(id) && isNumberCastTarget(id);
}

} // namespace

// Converts key values so that they can be compared in the target type. Two DECIMAL routes differ
// from cast and are tried first; whatever they do not take, equal types included, ends in cast.
void castKey(Vector& source, Vector& result, uint64_t count) {
    const LogicalType& type = source.getType();
    const LogicalType& target = result.getType();
    if (type.isDecimal() && isDecimalStorage(type.getPhysicalType()) && isIntegerKey(target)) {
        dispatchDecimalStorage(type.getPhysicalType(), [&](auto tag) {
            return tryCastDecimalToInteger<typename decltype(tag)::type>(source, result, count);
        });
        return;
    }
    // Equal DECIMAL types are left to the copy in cast. For a DECIMAL(4,0) held in int16_t, the
    // integer 32767 fits the storage although the width ends at 9999, so this route can keep it.
    if (target.isDecimal() && isDecimalStorage(target.getPhysicalType()) && type != target &&
        (type.isDecimal() || isNumberCastTarget(type.getLogicalTypeId()))) {
        // Into the storage's range, not the width's: a stored missing value lies beyond the width, and an integer
        // of its value must meet it as the comparison does.
        const auto intoDecimal = [&](auto sourceTag) {
            using S = typename decltype(sourceTag)::type;
            dispatchDecimalStorage(target.getPhysicalType(), [&](auto targetTag) {
                return tryCastToDecimalInStorage<S, typename decltype(targetTag)::type>(source, result, count);
            });
        };
        if (type.isDecimal()) {
            // dispatchDecimalStorage passes on its callback's result, so the lambda returns a bool
            // that nobody reads here. dispatchNumeric below reports by itself whether the storage
            // was known.
            dispatchDecimalStorage(type.getPhysicalType(), [&](auto tag) {
                intoDecimal(tag);
                return true;
            });
        } else if (!dispatchNumeric(type.getPhysicalType(), intoDecimal)) {
            refuseCastPair();
        }
        return;
    }
    cast(source, result, count);
}

const char* castKeyRefusal(const LogicalType& source, const LogicalType& target) {
    // This must stay the same test as the first branch of castKey. DECIMAL to DECIMAL needs no
    // extra case, since tryCastRefusal already accepts it when both storages are decimal ones.
    if (source.isDecimal() && isDecimalStorage(source.getPhysicalType()) && isIntegerKey(target)) {
        return nullptr;
    }
    return tryCastRefusal(source, target);
}

// Tells whether one of the first count rows holds its storage type's maximum, the missing marker,
// in a case where that marker, rescaled, lies outside the DECIMAL's width. Marker values that fit
// the width give false without a scan.
bool holdsMissingBeyondDecimal(Vector& source, uint64_t count, const LogicalType& decimal) {
    const LogicalType& type = source.getType();
    if (!decimal.isDecimal() || !isDecimalStorage(decimal.getPhysicalType()) || count == 0 ||
        !(type.isDecimal() || isNumberCastTarget(type.getLogicalTypeId()))) {
        return false;
    }
    // Number of decimal digits the source gains; an integer counts as scale 0. From scale 1 to
    // scale 3 the shift is 2, a factor of 100.
    const int32_t shift = checkedDecimalScale(decimal) - (type.isDecimal() ? checkedDecimalScale(type) : 0);
    const int32_t width = decimal.getDecimalWidth();
    // Both numbers index POWERS_OF_TEN below, so a negative shift or a width outside 1 to 18 must
    // leave first.
    if (shift < 0 || width < 1 || width > 18) {
        return false;
    }
    bool found = false;
    dispatchNumeric(type.getPhysicalType(), [&](auto tag) {
        using T = typename decltype(tag)::type;
        if constexpr (std::is_integral_v<T>) {
            constexpr T marker = NumericLimits<T>::maximum();
            // An int32_t marker 2147483647 at shift 2 becomes 214748364700: below 10^18, so
            // DECIMAL(18,2) needs no scan, but past 10^9, so DECIMAL(9,2) does. The product needs
            // 128 bits, as a 64-bit marker times a power of ten can pass 64. The return leaves
            // only the lambda, with found still false.
            if (int128_t(marker) * NumericHelper::POWERS_OF_TEN[shift] < NumericHelper::POWERS_OF_TEN[width]) {
                return;
            }
            VectorData view;
            // Rows are read through the selection, so r is a logical row and not a position in the
            // data.
            source.orrify(count, view);
            const auto* values = reinterpret_cast<const T*>(view.data);
            for (uint64_t r = 0; r < count && !found; r++) {
                found = values[view.sel->get(r)] == marker;
            }
        }
    });
    return found;
}

} // namespace VectorOperations

// False for infinities and NaN, whose exponent bits are all ones; zeros and subnormals pass.
template <class T> bool checkDoubleValidity(T value) {
    // Bits rather than std::isfinite, which a fast-math build may fold to true.
    using Bits = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;
    constexpr int mantissaBits = std::numeric_limits<T>::digits - 1;
    // The shift drops the sign bit and the second term the mantissa: for float, 23 mantissa bits
    // leave 0x7F800000. 1.0f has the bits 0x3F800000, which do not fill the mask, so it is valid.
    constexpr Bits exponentMask = (~Bits(0) >> 1) & ~((Bits(1) << mantissaBits) - 1);
    return (std::bit_cast<Bits>(value) & exponentMask) != exponentMask;
}

// The template body lives in this source file, so other files can link only to the types
// instantiated here.
template bool checkDoubleValidity<float>(float);
template bool checkDoubleValidity<double>(double);

} // namespace zelkor
