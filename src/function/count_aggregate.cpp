/*
 * Builds the "#count" aggregate, whose state is a single counter: each update adds one, merging
 * adds the partial counts, and finalize returns the total. The input type matters only to the
 * check in inputRefusal, since the executor is instantiated with the empty NoValue.
 */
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
    // Addition makes the merge order irrelevant: partial counts 3 and 4 give 7 either way.
    static void combine(const CountState& source, CountState& target) { target.count += source.count; }
    static uint64_t finalize(const CountState& state) { return state.count; }
};

} // namespace

const char* CountFunc::inputRefusal(const std::vector<LogicalType>& arguments) const {
    const LogicalTypeId input = inputId(arguments);
    // Every type with values counts; only STRUCT and UNKNOWN are refused.
    const bool countable = isPlainNumberId(input) || input == LogicalTypeId::DECIMAL ||
                           input == LogicalTypeId::STRING || input == LogicalTypeId::DATE ||
                           input == LogicalTypeId::TIMESTAMP;
    return countable ? nullptr : "Unimplemented type for count operation!";
}

std::shared_ptr<Function> CountFunc::createFunction(const std::vector<LogicalType>& arguments) {
    if (const char* refusal = inputRefusal(arguments)) {
        ErrorHandler::errorNotImplemented(refusal);
    }
    // UBIGINT is the declared result type for the uint64_t that finalize returns.
    return AggregateExecutor<CountState, NoValue, uint64_t, CountOperation>::build(
        "#count", arguments, LogicalType(LogicalTypeId::UBIGINT));
}

} // namespace zelkor
