#pragma once

// The type dispatch of the arithmetic family: LogicalTypeIds to storage types, and
// the per-(operator, left storage type) switches, each compiled in its own file.

#include <cstdint>

#include "core/error_handler.hpp"
#include "core/type_dispatch.hpp"
#include "core/types.hpp"
#include "core/vector.hpp"
#include "kernels/arithmetic/arithmetic_ops.hpp"

namespace zelkor {

[[noreturn]] inline void refuseArithmeticType() {
    ErrorHandler::errorNotImplemented("Unimplemented type for execute operation!");
}

// Storage of a DECIMAL: SMALLINT, INTEGER or BIGINT; UNKNOWN for anything else.
inline PhysicalType decimalStorage(const LogicalType& type) {
    switch (type.getPhysicalType()) {
    case PhysicalType::SMALLINT:
    case PhysicalType::INTEGER:
    case PhysicalType::BIGINT: return type.getPhysicalType();
    default: return PhysicalType::UNKNOWN;
    }
}

// Storage in which a mixed-type operand is read: the numeric ids as themselves, HASH
// and ADDRESS as UBIGINT, DECIMAL by its storage. DATE, TIMESTAMP and every other
// id give UNKNOWN, which the dispatch refuses.
inline PhysicalType operandStorage(const LogicalType& type) {
    switch (type.getLogicalTypeId()) {
    case LogicalTypeId::TINYINT: return PhysicalType::TINYINT;
    case LogicalTypeId::SMALLINT: return PhysicalType::SMALLINT;
    case LogicalTypeId::INTEGER: return PhysicalType::INTEGER;
    case LogicalTypeId::BIGINT: return PhysicalType::BIGINT;
    case LogicalTypeId::UTINYINT: return PhysicalType::UTINYINT;
    case LogicalTypeId::USMALLINT: return PhysicalType::USMALLINT;
    case LogicalTypeId::UINTEGER: return PhysicalType::UINTEGER;
    case LogicalTypeId::UBIGINT:
    case LogicalTypeId::HASH:
    case LogicalTypeId::ADDRESS: return PhysicalType::UBIGINT;
    case LogicalTypeId::FLOAT: return PhysicalType::FLOAT;
    case LogicalTypeId::DOUBLE: return PhysicalType::DOUBLE;
    case LogicalTypeId::DECIMAL: return decimalStorage(type);
    default: return PhysicalType::UNKNOWN;
    }
}

// Storage in which a plain result is written: as an operand, plus DATE as INTEGER and
// TIMESTAMP as BIGINT; DECIMAL results take their own path and give UNKNOWN here.
inline PhysicalType resultStorage(const LogicalType& type) {
    switch (type.getLogicalTypeId()) {
    case LogicalTypeId::DATE: return PhysicalType::INTEGER;
    case LogicalTypeId::TIMESTAMP: return PhysicalType::BIGINT;
    case LogicalTypeId::DECIMAL: return PhysicalType::UNKNOWN;
    default: return operandStorage(type);
    }
}

// Calls f(TypeTag<D>) for a DECIMAL's storage type; false for any other storage.
template <class F> bool dispatchDecimal(const LogicalType& type, F&& f) {
    switch (decimalStorage(type)) {
    case PhysicalType::SMALLINT: f(TypeTag<int16_t>{}); return true;
    case PhysicalType::INTEGER: f(TypeTag<int32_t>{}); return true;
    case PhysicalType::BIGINT: f(TypeTag<int64_t>{}); return true;
    default: return false;
    }
}

// Mixed-type operation whose left operand is stored as L: picks R from the right
// type, then the kernel from the result type. Defined in arithmetic_kernels.hpp.
template <class Op, class L> void arithmeticRightTypeSwitch(Vector& left, Vector& right, Vector& result, uint64_t count);

// One translation unit per (operator, left storage type) instantiates each switch.
#define ZELKOR_ARITHMETIC_FOR_EACH_LEFT(MACRO, OP)                                                                      \
    MACRO(OP, int8_t)                                                                                                  \
    MACRO(OP, int16_t)                                                                                                 \
    MACRO(OP, int32_t)                                                                                                 \
    MACRO(OP, int64_t)                                                                                                 \
    MACRO(OP, uint8_t)                                                                                                 \
    MACRO(OP, uint16_t)                                                                                                \
    MACRO(OP, uint32_t)                                                                                                \
    MACRO(OP, uint64_t)                                                                                                \
    MACRO(OP, float)                                                                                                   \
    MACRO(OP, double)

#define ZELKOR_ARITHMETIC_EXTERN_SWITCH(OP, L)                                                                          \
    extern template void arithmeticRightTypeSwitch<OP, L>(Vector&, Vector&, Vector&, uint64_t);

ZELKOR_ARITHMETIC_FOR_EACH_LEFT(ZELKOR_ARITHMETIC_EXTERN_SWITCH, Sum)
ZELKOR_ARITHMETIC_FOR_EACH_LEFT(ZELKOR_ARITHMETIC_EXTERN_SWITCH, Difference)
ZELKOR_ARITHMETIC_FOR_EACH_LEFT(ZELKOR_ARITHMETIC_EXTERN_SWITCH, Dot)
ZELKOR_ARITHMETIC_FOR_EACH_LEFT(ZELKOR_ARITHMETIC_EXTERN_SWITCH, Division)
ZELKOR_ARITHMETIC_FOR_EACH_LEFT(ZELKOR_ARITHMETIC_EXTERN_SWITCH, Modulo)
ZELKOR_ARITHMETIC_FOR_EACH_LEFT(ZELKOR_ARITHMETIC_EXTERN_SWITCH, LAnd)

#undef ZELKOR_ARITHMETIC_EXTERN_SWITCH

#define ZELKOR_ARITHMETIC_INSTANTIATE_SWITCH(OP, L)                                                                     \
    template void arithmeticRightTypeSwitch<OP, L>(Vector&, Vector&, Vector&, uint64_t);

} // namespace zelkor
