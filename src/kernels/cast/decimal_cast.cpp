// Casts out of a DECIMAL source: to FLOAT, DOUBLE, STRING, or another DECIMAL; for keys, to an integer type.
#include "kernels/cast/cast_kernels.hpp"

namespace zelkor {

// Chooses the kernel by the logical type of `result` and returns its success flag. D is the
// integer type the source DECIMAL is stored in, so it has to agree with the source vector's
// physical type.
template <class D> bool tryCastDecimalSwitch(Vector& source, Vector& result, uint64_t count, std::string* error) {
    const LogicalType& target = result.getType();
    // Built on demand, inside the branches that use it: the DECIMAL branch passes the bare error
    // pointer on and does not go through checkedDecimalScale here.
    auto context = [&] {
        return DecimalCastContext{
            {&result, error}, source.getType().getDecimalWidth(), checkedDecimalScale(source.getType())};
    };
    switch (target.getLogicalTypeId()) {
    case LogicalTypeId::FLOAT: {
        // Has to be a named local, because the kernel reports through it and `success` is read
        // back after the call.
        DecimalCastContext record = context();
        tryCastDecimalToFloatKernel<D, float>(source, result, count, record);
        return record.success;
    }
    case LogicalTypeId::DOUBLE: {
        DecimalCastContext record = context();
        tryCastDecimalToFloatKernel<D, double>(source, result, count, record);
        return record.success;
    }
    case LogicalTypeId::STRING: {
        DecimalCastContext record = context();
        tryCastDecimalToStringKernel<D>(source, result, count, record);
        return record.success;
    }
    case LogicalTypeId::DECIMAL:
        // The same casts an integer source of this storage takes, with the source's scale.
        return dispatchDecimalStorage(target.getPhysicalType(), [&](auto tag) {
            // The tag carries the target's storage type, so source and target widths are both
            // fixed at compile time.
            return tryCastToDecimal<D, typename decltype(tag)::type>(source, result, count, error);
        });
    default:
        // The integer types included: a DECIMAL reaches them only through a rescale nobody asked for.
        refuseCastPair();
    }
}

// Passes a null error pointer into the context: a failed value shows in the returned flag, with no
// text to go with it.
template <class D> bool tryCastDecimalToInteger(Vector& source, Vector& result, uint64_t count) {
    const LogicalType& target = result.getType();
    // The logical type is tested before the physical one. BOOLEAN or DATE values are held in plain
    // integers too, so the dispatch below would not tell them apart from real integer targets.
    if (!isNumberCastTarget(target.getLogicalTypeId()) || !isPlainIntegerId(target.getLogicalTypeId())) {
        refuseCastPair();
    }
    DecimalCastContext context{
        {&result, nullptr}, source.getType().getDecimalWidth(), checkedDecimalScale(source.getType())};
    const bool integer = dispatchNumeric(target.getPhysicalType(), [&](auto tag) {
        using T = typename decltype(tag)::type;
        // The generic lambda is compiled for the floating-point tags as well; without this test
        // the integer kernel would be instantiated with float and double. At run time the logical
        // type check above has already settled that.
        if constexpr (std::is_integral_v<T>) {
            tryCastDecimalToIntegerKernel<D, T>(source, result, count, context);
        }
    });
    if (!integer) {
        refuseCastPair();
    }
    return context.success;
}

// The template bodies live in this source file, so these instantiations are what callers elsewhere
// link against: one per DECIMAL storage width.
template bool tryCastDecimalSwitch<int16_t>(Vector&, Vector&, uint64_t, std::string*);
template bool tryCastDecimalSwitch<int32_t>(Vector&, Vector&, uint64_t, std::string*);
template bool tryCastDecimalSwitch<int64_t>(Vector&, Vector&, uint64_t, std::string*);
template bool tryCastDecimalToInteger<int16_t>(Vector&, Vector&, uint64_t);
template bool tryCastDecimalToInteger<int32_t>(Vector&, Vector&, uint64_t);
template bool tryCastDecimalToInteger<int64_t>(Vector&, Vector&, uint64_t);

} // namespace zelkor
