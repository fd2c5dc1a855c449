/*
 * Routes a cast from the numeric type S to the kernel for the result's type: number targets by
 * physical type first, then DECIMAL and STRING by logical type, and refuseCastPair for the rest.
 */
#pragma once

#include "kernels/cast/cast_kernels.hpp"

namespace zelkor {

template <class S> bool tryCastSwitch(Vector& source, Vector& result, uint64_t count, std::string* error) {
    const LogicalType& target = result.getType();
    TryCastContext context{&result, error};
    if (isNumberCastTarget(target.getLogicalTypeId())) {
        bool numeric = dispatchNumeric(target.getPhysicalType(), [&](auto tag) {
            tryCastKernel<S, typename decltype(tag)::type>(source, result, count, context);
        });
        // `numeric` tells whether the physical type had a kernel at all; whether the values fitted
        // is in context.success.
        if (!numeric) {
            refuseCastPair();
        }
        return context.success;
    }
    switch (target.getLogicalTypeId()) {
    // The outcome comes back as the return value here, so `context` plays no part.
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
