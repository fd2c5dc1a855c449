#include <type_traits>

#include "core/type_dispatch.hpp"
#include "function/aggregate_executor.hpp"
#include "function/aggregate_functions.hpp"

namespace zelkor {

namespace {

template <class T> struct SumState { T sum; };

// Integer totals wrap silently (two's complement on 64 bits); float totals follow IEEE in their precision.
template <class T> struct SumOperation {
    static void initialize(SumState<T>& state) { state.sum = T(0); }
    template <class I> static void update(SumState<T>& state, I value) { state.sum = add(state.sum, T(value)); }
    static void combine(const SumState<T>& source, SumState<T>& target) { target.sum = add(target.sum, source.sum); }
    static T finalize(const SumState<T>& state) { return state.sum; }

    static T add(T a, T b) {
        if constexpr (std::is_integral_v<T>) {
            using U = std::make_unsigned_t<T>;
            return static_cast<T>(static_cast<U>(a) + static_cast<U>(b));
        } else {
            return a + b;
        }
    }
};

template <class I>
std::shared_ptr<Function> buildSum(const std::vector<LogicalType>& arguments, const LogicalType& returnType) {
    using T = typename WidenedValue<I>::type;
    return AggregateExecutor<SumState<T>, I, T, SumOperation<T>>::build("#sum", arguments, returnType);
}

} // namespace

std::shared_ptr<Function> SumFunc::createFunction(const std::vector<LogicalType>& arguments) {
    LogicalType input = arguments.empty() ? LogicalType(LogicalTypeId::UNKNOWN) : arguments[0];
    std::shared_ptr<Function> built;
    bool numeric = dispatchNumericInput(input, [&](auto tag) {
        using I = typename decltype(tag)::type;
        built = buildSum<I>(arguments, widenedResultType<typename WidenedValue<I>::type>());
    });
    if (numeric) {
        return built;
    }
    switch (input.getLogicalTypeId()) {
    case LogicalTypeId::DECIMAL:
        checkDecimalScale(input, "sum");
        dispatchDecimalStorage(input.getPhysicalType(), [&](auto tag) {
            using I = typename decltype(tag)::type;
            built = buildSum<I>(arguments, LogicalType::createDecimal(18, input.getDecimalScale()));
        });
        break;
    case LogicalTypeId::STRING: ErrorHandler::errorNotImplemented("Aggregate string sum not supported");
    default: break;
    }
    if (!built) {
        ErrorHandler::errorNotImplemented("Unimplemented type for sum operation!");
    }
    return built;
}

} // namespace zelkor
