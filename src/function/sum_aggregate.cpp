#include <limits>
#include <string>
#include <type_traits>

#include "core/type_dispatch.hpp"
#include "function/aggregate_executor.hpp"
#include "function/aggregate_functions.hpp"

namespace zelkor {

namespace {

// Integer totals are kept exactly in 128 bits, whatever the order the rows and partial states arrive in (2^64
// additions of 64-bit values cannot leave that range), and only the final total is checked against the result
// type: a total that does not fit raises SumOverflowError instead of wrapping. Float totals follow IEEE in their
// precision.
template <class T> struct SumAccumulator {
    using type = std::conditional_t<std::is_floating_point_v<T>, T,
                                    std::conditional_t<std::is_signed_v<T>, __int128, unsigned __int128>>;
};

template <class T, bool INTEGER = std::is_integral_v<T>> struct SumState { typename SumAccumulator<T>::type sum; };

// An integer state also notes whether its group holds a missing value, the input type's largest value (what an
// empty CSV field or a null reads as), so that the refusal of an overflow can say so. Packed: 17 bytes, not 32.
template <class T> struct __attribute__((packed)) SumState<T, true> {
    typename SumAccumulator<T>::type sum;
    bool missing;
};

template <class T, class I, bool DECIMAL> struct SumOperation {
    using A = typename SumAccumulator<T>::type;
    static void initialize(SumState<T>& state) {
        state.sum = A(0);
        if constexpr (std::is_integral_v<T>) {
            state.missing = false;
        }
    }
    static void update(SumState<T>& state, I value) {
        state.sum += A(value);
        if constexpr (std::is_integral_v<T>) {
            state.missing = state.missing | (value == std::numeric_limits<I>::max());
        }
    }
    static void combine(const SumState<T>& source, SumState<T>& target) {
        target.sum += source.sum;
        if constexpr (std::is_integral_v<T>) {
            target.missing = target.missing | source.missing;
        }
    }
    static T finalize(const SumState<T>& state) {
        if constexpr (std::is_integral_v<T>) {
            if (state.sum < A(std::numeric_limits<T>::min()) || state.sum > A(std::numeric_limits<T>::max())) {
                const char* type = DECIMAL ? "DECIMAL(18)" : std::is_signed_v<T> ? "BIGINT" : "UBIGINT";
                constexpr I marker = std::numeric_limits<I>::max();
                if constexpr (DECIMAL) {
                    // The state knows no scale: the reader, which knows the input's, writes the value and filter.
                    SumOverflowError error(type, state.missing, std::to_string(marker), std::string());
                    error.rawDecimal = true;
                    throw error;
                }
                // The largest UBIGINT is no literal a rule can write; the value below it is.
                const std::string keep =
                    std::is_same_v<I, uint64_t> ? "<= " + std::to_string(marker - 1) : "< " + std::to_string(marker);
                throw SumOverflowError(type, state.missing, std::to_string(marker), keep);
            }
        }
        return static_cast<T>(state.sum);
    }
};

template <class I, bool DECIMAL = false>
std::shared_ptr<Function> buildSum(const std::vector<LogicalType>& arguments, const LogicalType& returnType) {
    using T = typename WidenedValue<I>::type;
    return AggregateExecutor<SumState<T>, I, T, SumOperation<T, I, DECIMAL>>::build("#sum", arguments, returnType);
}

} // namespace

const char* SumFunc::inputRefusal(const std::vector<LogicalType>& arguments) const {
    const LogicalTypeId id = inputId(arguments);
    if (isNumericInput(id) || id == LogicalTypeId::DECIMAL) {
        return nullptr;
    }
    return id == LogicalTypeId::STRING ? "Aggregate string sum not supported" : "Unimplemented type for sum operation!";
}

std::shared_ptr<Function> SumFunc::createFunction(const std::vector<LogicalType>& arguments) {
    if (const char* refusal = inputRefusal(arguments)) {
        ErrorHandler::errorNotImplemented(refusal);
    }
    LogicalType input = arguments[0];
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
            built = buildSum<I, true>(arguments, LogicalType::createDecimal(18, input.getDecimalScale()));
        });
        break;
    default: break;
    }
    if (!built) {
        ErrorHandler::errorNotImplemented("Unimplemented type for sum operation!");
    }
    return built;
}

} // namespace zelkor
