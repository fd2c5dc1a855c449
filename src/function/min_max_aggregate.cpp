/*
 * Builds the minimum and maximum aggregates for each accepted input type. Both run through
 * createExtreme and differ only in comparison, name and refusal text. A state starts unset, update
 * folds rows into it, combine merges partial states and finalize reads out the value. Strings
 * additionally get callbacks that copy the kept value into a heap.
 */
#include <cmath>
#include <type_traits>

#include "core/type_dispatch.hpp"
#include "function/aggregate_executor.hpp"
#include "function/aggregate_functions.hpp"

namespace zelkor {

namespace {

// The value means something only once isSet is true; until then it is the placeholder written by
// initialize.
template <class T> struct ExtremeState {
    T value;
    bool isSet;
};

// One order whatever order rows and partial states arrive in: NaN ranks above every number ("#min" takes a number
// over a held NaN, "#max" a NaN over a held number; all NaNs rank alike) and -0.0 below 0.0, which compare equal.
template <class T> inline bool ranksBelow(const T& a, const T& b) {
    if constexpr (std::is_floating_point_v<T>) {
        if (a < b) {
            return true;
        }
        // Reached when a < b is false. For -0.0 against 0.0 the values are equal and the sign bits
        // decide: true. For 1 against NaN, b != b and a == a both hold: true. With NaN on the left
        // the result is false, whether b is a number or NaN.
        return a == b ? std::signbit(a) && !std::signbit(b) : b != b && a == a;
    } else {
        return a < b;
    }
}

// The two comparisons differ only in argument order. With 3 held and 2 offered, the minimum asks
// whether 2 ranks below 3 and replaces; the maximum asks whether 3 ranks below 2 and keeps 3.
struct MinCompare {
    template <class T> static bool replaces(const T& held, const T& candidate) { return ranksBelow(candidate, held); }
};
struct MaxCompare {
    template <class T> static bool replaces(const T& held, const T& candidate) { return ranksBelow(held, candidate); }
};

// Ties keep the held value: only a strictly smaller ("#max": larger) input replaces it.
template <class T, class COMPARE> struct ExtremeOperation {
    static void initialize(ExtremeState<T>& state) {
        state.value = T();
        state.isSet = false;
    }
    template <class I> static void update(ExtremeState<T>& state, I input) {
        // Converted to the state's type first, so that comparing and storing both happen in T.
        T value(input);
        // The isSet test has to come first: the placeholder 0 would otherwise win a minimum over 5
        // and 7.
        if (!state.isSet || COMPARE::replaces(state.value, value)) {
            state.value = value;
        }
        state.isSet = true;
    }
    // A state that saw no row holds no value to compare.
    static void combine(const ExtremeState<T>& source, ExtremeState<T>& target) {
        if (!source.isSet) {
            return;
        }
        // An unset target takes the source's value without comparing, since its placeholder is not
        // an input.
        if (!target.isSet || COMPARE::replaces(target.value, source.value)) {
            target.value = source.value;
        }
        target.isSet = true;
    }
    // Does not look at isSet: a state that saw no row gives the T() from initialize, which is 0
    // for numbers.
    static T finalize(const ExtremeState<T>& state) { return state.value; }
};

// The heap forms of the string state: a long string taken as the new extreme is copied into the heap, so the
// state never points into an input chunk (the plain callbacks keep the input's pointer).
template <class COMPARE> struct StringExtremeHeapCallbacks {
    using State = ExtremeState<ZelkString>;

    static void update(const uint8_t* input, uint8_t* state, AggregateStringHeap& heap) {
        // The state is worked on as a local copy of the raw bytes, so nothing changes until
        // storeBytes writes it back.
        State s = loadBytes<State>(state);
        auto value = loadBytes<ZelkString>(input);
        if (!s.isSet || COMPARE::replaces(s.value, value)) {
            // Called only for a value that wins, so strings that lose the comparison cost no heap
            // space.
            s.value = heap.own(value);
        }
        s.isSet = true;
        storeBytes(state, s);
    }

    static void combine(const uint8_t* source, uint8_t* target, AggregateStringHeap& heap) {
        State t = loadBytes<State>(target);
        auto s = loadBytes<State>(source);
        if (!s.isSet) {
            return;
        }
        if (!t.isSet || COMPARE::replaces(t.value, s.value)) {
            // The source's string goes through the heap too, so the target does not depend on
            // memory that the source state refers to.
            t.value = heap.own(s.value);
        }
        t.isSet = true;
        storeBytes(target, t);
    }
};

template <class I, class T, class COMPARE>
std::shared_ptr<Function> buildExtreme(const std::string& name, const std::vector<LogicalType>& arguments,
                                       const LogicalType& returnType) {
    return AggregateExecutor<ExtremeState<T>, I, T, ExtremeOperation<T, COMPARE>>::build(name, arguments, returnType);
}

// Every plain number, DECIMAL, DATE, TIMESTAMP, BOOLEAN and STRING has an extreme.
const char* extremeRefusal(const std::vector<LogicalType>& arguments, const char* refusal) {
    // Used by both inputRefusal and createExtreme, so the two accept the same types. Null means
    // accepted.
    switch (inputId(arguments)) {
    case LogicalTypeId::DECIMAL:
    case LogicalTypeId::DATE:
    case LogicalTypeId::TIMESTAMP:
    case LogicalTypeId::BOOLEAN:
    case LogicalTypeId::STRING: return nullptr;
    default: return isNumericInput(inputId(arguments)) ? nullptr : refusal;
    }
}

template <class COMPARE>
std::shared_ptr<Function> createExtreme(const std::string& name, const char* operation, const char* refusal,
                                        const std::vector<LogicalType>& arguments) {
    if (extremeRefusal(arguments, refusal)) {
        ErrorHandler::errorNotImplemented(refusal);
    }
    LogicalType input = arguments[0];
    std::shared_ptr<Function> built;
    // Numeric inputs are built inside the callback, and the returned flag tells whether that
    // happened; other types fall through to the switch.
    bool numeric = dispatchNumericInput(input, [&](auto tag) {
        using I = typename decltype(tag)::type;
        using T = typename WidenedValue<I>::type;
        built = buildExtreme<I, T, COMPARE>(name, arguments, widenedResultType<T>());
        // Follows the widened type T, not the input type: true exactly where ranksBelow tells -0.0
        // from 0.0 although they compare equal.
        static_cast<AggregateFunction&>(*built).ranksEqualZeros = std::is_floating_point_v<T>;
    });
    if (numeric) {
        return built;
    }
    switch (input.getLogicalTypeId()) {
    case LogicalTypeId::DECIMAL:
        checkDecimalScale(input, operation);
        dispatchDecimalStorage(input.getPhysicalType(), [&](auto tag) {
            using I = typename decltype(tag)::type;
            // Values of one column share a scale, so their unscaled integers compare directly. The
            // scale is kept and the precision becomes 18, which fits int64_t: 1.25 and 1.30 at
            // scale 2 compare as 125 and 130, and 125 still reads as 1.25.
            built = buildExtreme<I, int64_t, COMPARE>(name, arguments,
                                                      LogicalType::createDecimal(18, input.getDecimalScale()));
        });
        break;
    case LogicalTypeId::DATE:
        // Compared as the stored integer; only the result type makes it a date again.
        built = buildExtreme<int32_t, int32_t, COMPARE>(name, arguments, LogicalType::createDate());
        break;
    case LogicalTypeId::TIMESTAMP:
        built = buildExtreme<int64_t, int64_t, COMPARE>(name, arguments, LogicalType::createTimestamp());
        break;
    case LogicalTypeId::BOOLEAN: // false below true
        built = buildExtreme<uint8_t, uint8_t, COMPARE>(name, arguments, LogicalType(LogicalTypeId::BOOLEAN));
        break;
    case LogicalTypeId::STRING: {
        built = buildExtreme<ZelkString, ZelkString, COMPARE>(name, arguments, LogicalType(LogicalTypeId::STRING));
        auto& aggregate = static_cast<AggregateFunction&>(*built);
        // Set beside the callbacks that build installed; both sets must use the same COMPARE, or
        // the result would depend on which set runs.
        aggregate.heapUpdate = &StringExtremeHeapCallbacks<COMPARE>::update;
        aggregate.heapCombine = &StringExtremeHeapCallbacks<COMPARE>::combine;
        break;
    }
    default: break;
    }
    // Catches a type that passed extremeRefusal but that no branch built, so the caller gets the
    // refusal and not a null function.
    if (!built) {
        ErrorHandler::errorNotImplemented(refusal);
    }
    return built;
}

// Each text is shared by createFunction and inputRefusal, so a type is refused in the same words
// either way.
constexpr const char* MIN_REFUSAL = "Unimplemented type for min operation!";
constexpr const char* MAX_REFUSAL = "Unimplemented type for max operation!";

} // namespace

std::shared_ptr<Function> MinFunc::createFunction(const std::vector<LogicalType>& arguments) {
    return createExtreme<MinCompare>(getName(), "min", MIN_REFUSAL, arguments);
}

const char* MinFunc::inputRefusal(const std::vector<LogicalType>& arguments) const {
    return extremeRefusal(arguments, MIN_REFUSAL);
}

std::shared_ptr<Function> MaxFunc::createFunction(const std::vector<LogicalType>& arguments) {
    return createExtreme<MaxCompare>(getName(), "max", MAX_REFUSAL, arguments);
}

const char* MaxFunc::inputRefusal(const std::vector<LogicalType>& arguments) const {
    return extremeRefusal(arguments, MAX_REFUSAL);
}

} // namespace zelkor
