/*
 * Compares a key column with a row column when the same-type path does not apply. compareMixed
 * accepts two numeric storage types, derives their common type and picks the comparison from it:
 * as double when that type is floating, by integer value otherwise. dispatchPair then turns both
 * runtime types into template arguments and runs one compareColumn loop, which narrows the
 * candidates and returns how many remain.
 */
#include "core/error_handler.hpp"
#include "core/type_dispatch.hpp"
#include "rowformat/row_equal_loop.hpp"

namespace zelkor::row_equal {

namespace {

constexpr const char* UNIMPLEMENTED = "Unimplemented row equal for select operation!";

bool isFloating(PhysicalType type) { return type == PhysicalType::FLOAT || type == PhysicalType::DOUBLE; }

LogicalType plainType(PhysicalType type) { return LogicalType(type, physicalTypeToLogicalType(type)); }

template <class Cmp>
uint64_t dispatchPair(PhysicalType rowType, PhysicalType keyType, const VectorData& key, const uint8_t* const* rowPtrs,
                      uint64_t offset, Candidates& c, bool paired) {
    uint64_t result = 0;
    // Two nested dispatches select one loop for the pair of R and K. Only the outer answer is
    // checked, since compareMixed has already made sure that both types are numeric.
    bool known = dispatchNumeric(rowType, [&](auto rowTag) {
        using R = typename decltype(rowTag)::type;
        dispatchNumeric(keyType, [&](auto keyTag) {
            using K = typename decltype(keyTag)::type;
            if constexpr (std::is_same_v<Cmp, TrueInteger> &&
                          (std::is_floating_point_v<R> || std::is_floating_point_v<K>)) {
                // Integer comparison of a floating column cannot be chosen: the common type would be DOUBLE.
                ErrorHandler::errorNotImplemented(UNIMPLEMENTED);
            } else {
                result = paired ? compareColumn<Cmp, R, K, true>(key, rowPtrs, offset, c)
                                : compareColumn<Cmp, R, K, false>(key, rowPtrs, offset, c);
            }
        });
    });
    if (!known) {
        ErrorHandler::errorNotImplemented(UNIMPLEMENTED);
    }
    return result;
}

} // namespace

uint64_t compareMixed(PhysicalType rowType, PhysicalType keyType, const VectorData& key, const uint8_t* const* rowPtrs,
                      uint64_t offset, Candidates& c, bool paired) {
    // The empty callbacks only ask whether dispatchNumeric knows the type; no value is read yet.
    bool rowNumeric = dispatchNumeric(rowType, [](auto) {});
    bool keyNumeric = dispatchNumeric(keyType, [](auto) {});
    if (!rowNumeric || !keyNumeric) {
        ErrorHandler::errorNotImplemented(UNIMPLEMENTED);
    }
    // Operator value 5 is none of the arithmetic operators: the plain common type.
    LogicalType common = getCommonType(plainType(keyType), plainType(rowType));
    PhysicalType form = common.getPhysicalType();
    if (isFloating(form)) {
        return dispatchPair<AsDouble>(rowType, keyType, key, rowPtrs, offset, c, paired);
    }
    // The common type only picks the comparison; values are still read in their own types. A
    // signed 32-bit -1 and an unsigned 4294967295 share the same bits but compare unequal.
    if (typeIsConstantSize(form)) {
        return dispatchPair<TrueInteger>(rowType, keyType, key, rowPtrs, offset, c, paired);
    }
    ErrorHandler::errorNotImplemented(UNIMPLEMENTED);
}

} // namespace zelkor::row_equal
