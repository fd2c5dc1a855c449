#pragma once

#include "kernels/cast/cast_kernels.hpp"

namespace zelkor {

template <class S> bool tryCastSwitch(Vector& source, Vector& result, uint64_t count, std::string* error) {
    const LogicalType& target = result.getType();
    TryCastContext context{&result, error};
    switch (target.getLogicalTypeId()) {
    case LogicalTypeId::TINYINT:
    case LogicalTypeId::SMALLINT:
    case LogicalTypeId::INTEGER:
    case LogicalTypeId::BIGINT:
    case LogicalTypeId::UTINYINT:
    case LogicalTypeId::USMALLINT:
    case LogicalTypeId::UINTEGER:
    case LogicalTypeId::UBIGINT:
    case LogicalTypeId::FLOAT:
    case LogicalTypeId::DOUBLE: {
        bool numeric = dispatchNumeric(target.getPhysicalType(), [&](auto tag) {
            tryCastKernel<S, typename decltype(tag)::type>(source, result, count, context);
        });
        if (!numeric) {
            refuseCastPair();
        }
        return context.success;
    }
    case LogicalTypeId::DECIMAL:
        return dispatchDecimalStorage(target.getPhysicalType(), [&](auto tag) {
            return tryCastToDecimal<S, typename decltype(tag)::type>(source, result, count, error);
        });
    case LogicalTypeId::STRING: tryCastToStringKernel<S>(source, result, count, context); return context.success;
    default:
        // BOOLEAN, HASH, ADDRESS, DATE and TIMESTAMP take no numbers; STRUCT and UNKNOWN nothing.
        refuseCastPair();
    }
}

} // namespace zelkor
