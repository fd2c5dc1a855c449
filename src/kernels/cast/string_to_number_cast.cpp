// Text into every logical type stored as a number, by the destination's storage.
#include "kernels/cast/cast_kernels.hpp"
#include "kernels/cast/vector_cast.hpp"

namespace zelkor {

bool stringCastSwitch(Vector& source, Vector& result, uint64_t count, std::string* error) {
    const LogicalType& target = result.getType();
    if (target.isDecimal()) {
        // A DECIMAL reads the text as a number at its scale, not as its raw integer.
        return dispatchDecimalStorage(target.getPhysicalType(), [&](auto tag) {
            DecimalCastContext context{{&result, error}, target.getDecimalWidth(), checkedDecimalScale(target)};
            stringCastDecimalKernel<typename decltype(tag)::type>(source, result, count, context);
            return context.success;
        });
    }
    // DATE parses a day count, TIMESTAMP microseconds, BOOLEAN a uint8, HASH and ADDRESS a uint64.
    TryCastContext context{&result, error};
    bool numeric = dispatchNumeric(target.getPhysicalType(), [&](auto tag) {
        stringCastKernel<typename decltype(tag)::type>(source, result, count, context);
    });
    if (!numeric) {
        refuseCastPair();
    }
    return context.success;
}

} // namespace zelkor
