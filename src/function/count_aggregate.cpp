#include "function/aggregate_executor.hpp"
#include "function/aggregate_functions.hpp"

namespace zelkor {

namespace {

struct CountState {
    uint64_t count;
};

// Values are never read: every type counts through the same instantiation.
struct NoValue {};

struct CountOperation {
    static void initialize(CountState& state) { state.count = 0; }
    static void update(CountState& state, NoValue) { state.count++; }
    static void combine(const CountState& source, CountState& target) { target.count += source.count; }
    static uint64_t finalize(const CountState& state) { return state.count; }
};

} // namespace

std::shared_ptr<Function> CountFunc::createFunction(const std::vector<LogicalType>& arguments) {
    LogicalTypeId input = arguments.empty() ? LogicalTypeId::UNKNOWN : arguments[0].getLogicalTypeId();
    // Every type with values counts; only STRUCT and UNKNOWN are refused.
    const bool countable = isPlainNumberId(input) || input == LogicalTypeId::DECIMAL ||
                           input == LogicalTypeId::STRING || input == LogicalTypeId::DATE ||
                           input == LogicalTypeId::TIMESTAMP;
    if (!countable) {
        ErrorHandler::errorNotImplemented("Unimplemented type for count operation!");
    }
    return AggregateExecutor<CountState, NoValue, uint64_t, CountOperation>::build(
        "#count", arguments, LogicalType(LogicalTypeId::UBIGINT));
}

} // namespace zelkor
