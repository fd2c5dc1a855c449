/*
 * Builds the "#avg" aggregate for numeric and DECIMAL inputs. Each state gathers a running sum and
 * a row count, partial states merge by adding both, and the division waits until finalize, so
 * merged groups weigh each value equally. createFunction picks the instantiation from the input
 * type, with the DECIMAL scale fixed as a template argument.
 */
#include <array>
#include <utility>

#include "core/numeric_helper.hpp"
#include "core/type_dispatch.hpp"
#include "function/aggregate_executor.hpp"
#include "function/aggregate_functions.hpp"

namespace zelkor {

namespace {

// The sum is a double, not an integer: large 64-bit inputs lose precision, and no integer total can overflow.
struct AvgState {
    double sum;
    uint64_t count;
};

// SCALE < 0: a plain mean. SCALE 0..18: a DECIMAL mean, the stored integers averaged first and scaled after.
template <int SCALE> struct AvgOperation {
    static void initialize(AvgState& state) {
        state.sum = 0.0;
        state.count = 0;
    }
    template <class I> static void update(AvgState& state, I value) {
        state.sum += static_cast<double>(value);
        state.count++;
    }
    static void combine(const AvgState& source, AvgState& target) {
        target.sum = source.sum + target.sum;
        target.count += source.count;
    }
    static double finalize(const AvgState& state) {
        // A state that took in no value divides 0.0 by 0.0, which is NaN under IEEE arithmetic.
        double mean = state.sum / static_cast<double>(state.count);
        if constexpr (SCALE >= 0) {
            // With SCALE 2, stored 150 and 250 (1.50 and 2.50) sum to 400, average to 200 and
            // finish as 200 / 100 = 2.0.
            return mean / static_cast<double>(NumericHelper::POWERS_OF_TEN[SCALE]);
        } else {
            return mean;
        }
    }
};

template <class I, int SCALE> std::shared_ptr<Function> buildAvg(const std::vector<LogicalType>& arguments) {
    return AggregateExecutor<AvgState, I, double, AvgOperation<SCALE>>::build("#avg", arguments,
                                                                              LogicalType(LogicalTypeId::DOUBLE));
}

using AvgBuilder = std::shared_ptr<Function> (*)(const std::vector<LogicalType>&);

// One instantiation per (storage type, scale): the scale is a constant of the finalize, never looked up per row.
template <class I, size_t... S>
constexpr std::array<AvgBuilder, sizeof...(S)> decimalBuilders(std::index_sequence<S...>) {
    // The pack expands in order, so the builder for scale s sits at index s.
    return {&buildAvg<I, static_cast<int>(S)>...};
}

} // namespace

const char* AvgFunc::inputRefusal(const std::vector<LogicalType>& arguments) const {
    const LogicalTypeId id = inputId(arguments);
    if (isNumericInput(id) || id == LogicalTypeId::DECIMAL) {
        return nullptr;
    }
    return id == LogicalTypeId::STRING ? "Aggregate string avg not supported" : "Unimplemented type for avg operation!";
}

std::shared_ptr<Function> AvgFunc::createFunction(const std::vector<LogicalType>& arguments) {
    // Shares its check with planning, so both refuse the same types with the same text.
    if (const char* refusal = inputRefusal(arguments)) {
        ErrorHandler::errorNotImplemented(refusal);
    }
    LogicalType input = arguments[0];
    std::shared_ptr<Function> built;
    bool numeric =
        dispatchNumericInput(input, [&](auto tag) { built = buildAvg<typename decltype(tag)::type, -1>(arguments); });
    if (numeric) {
        return built;
    }
    switch (input.getLogicalTypeId()) {
    case LogicalTypeId::DECIMAL: {
        // The scale indexes the 19 builders below, so it has to lie within 0 to 18.
        checkDecimalScale(input, "avg");
        auto scale = static_cast<size_t>(input.getDecimalScale());
        dispatchDecimalStorage(input.getPhysicalType(), [&](auto tag) {
            using I = typename decltype(tag)::type;
            static constexpr auto builders = decimalBuilders<I>(std::make_index_sequence<19>{});
            built = builders[scale](arguments);
        });
        break;
    }
    default: break;
    }
    // Raised here because getFunction would cache an empty pointer like any other result.
    if (!built) {
        ErrorHandler::errorNotImplemented("Unimplemented type for avg operation!");
    }
    return built;
}

} // namespace zelkor
