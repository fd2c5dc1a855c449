#pragma once

#include <cstdint>

#include "core/types.hpp"
#include "core/zelk_string.hpp"

namespace zelkor {

// Carries an element type into a generic lambda: [&](auto tag) { using T = typename decltype(tag)::type; }.
template <class T> struct TypeTag {
    using type = T;
};

// Calls f(TypeTag<T>) for the element type of a numeric physical type.
// Returns false, without calling f, for any other type; the caller raises its own error.
template <class F> bool dispatchNumeric(PhysicalType type, F&& f) {
    switch (type) {
    case PhysicalType::TINYINT: f(TypeTag<int8_t>{}); return true;
    case PhysicalType::SMALLINT: f(TypeTag<int16_t>{}); return true;
    case PhysicalType::INTEGER: f(TypeTag<int32_t>{}); return true;
    case PhysicalType::BIGINT: f(TypeTag<int64_t>{}); return true;
    case PhysicalType::UTINYINT: f(TypeTag<uint8_t>{}); return true;
    case PhysicalType::USMALLINT: f(TypeTag<uint16_t>{}); return true;
    case PhysicalType::UINTEGER: f(TypeTag<uint32_t>{}); return true;
    case PhysicalType::UBIGINT: f(TypeTag<uint64_t>{}); return true;
    case PhysicalType::FLOAT: f(TypeTag<float>{}); return true;
    case PhysicalType::DOUBLE: f(TypeTag<double>{}); return true;
    default: return false;
    }
}

// The ids whose values are plain integers: BOOLEAN, the signed and unsigned integers, HASH and ADDRESS.
// DATE, TIMESTAMP and DECIMAL share integer storage but carry their own meaning, so they are not among them.
inline bool isPlainIntegerId(LogicalTypeId id) {
    switch (id) {
    case LogicalTypeId::BOOLEAN:
    case LogicalTypeId::TINYINT:
    case LogicalTypeId::SMALLINT:
    case LogicalTypeId::INTEGER:
    case LogicalTypeId::BIGINT:
    case LogicalTypeId::UTINYINT:
    case LogicalTypeId::USMALLINT:
    case LogicalTypeId::UINTEGER:
    case LogicalTypeId::UBIGINT:
    case LogicalTypeId::HASH:
    case LogicalTypeId::ADDRESS: return true;
    default: return false;
    }
}

// Plain integers, FLOAT and DOUBLE.
inline bool isPlainNumberId(LogicalTypeId id) {
    return isPlainIntegerId(id) || id == LogicalTypeId::FLOAT || id == LogicalTypeId::DOUBLE;
}

// Calls f(TypeTag<T>) with the storage type of a plain number (BOOLEAN as uint8_t, HASH and ADDRESS as
// uint64_t); returns false, without calling f, for every other id.
template <class F> bool dispatchPlainNumber(const LogicalType& type, F&& f) {
    return isPlainNumberId(type.getLogicalTypeId()) && dispatchNumeric(type.getPhysicalType(), f);
}

// The storage types a DECIMAL can have.
inline bool isDecimalStorage(PhysicalType storage) {
    return storage == PhysicalType::SMALLINT || storage == PhysicalType::INTEGER || storage == PhysicalType::BIGINT;
}

// As dispatchNumeric, plus STRING as ZelkString: every storage type.
template <class F> bool dispatchStorage(PhysicalType type, F&& f) {
    if (type == PhysicalType::STRING) {
        f(TypeTag<ZelkString>{});
        return true;
    }
    return dispatchNumeric(type, f);
}

} // namespace zelkor
