#include <type_traits>

#include "core/type_dispatch.hpp"
#include "function/aggregate_executor.hpp"
#include "function/aggregate_functions.hpp"

namespace zelkor {

namespace {

template <class T> struct ExtremeState {
    T value;
    bool isSet;
};

// NaN ranks above every number, so that one answer comes whatever order rows and partial states arrive in:
// "#min" takes a number over a held NaN, "#max" a NaN over a held number. All NaNs rank alike (ties keep).
template <class T> inline bool isNotANumber(const T& value) {
    if constexpr (std::is_floating_point_v<T>) {
        return value != value;
    } else {
        return false;
    }
}

struct MinCompare {
    template <class T> static bool replaces(const T& held, const T& candidate) {
        return candidate < held || (isNotANumber(held) && !isNotANumber(candidate));
    }
};
struct MaxCompare {
    template <class T> static bool replaces(const T& held, const T& candidate) {
        return held < candidate || (isNotANumber(candidate) && !isNotANumber(held));
    }
};

// Ties keep the held value: only a strictly smaller ("#max": larger) input replaces it.
template <class T, class COMPARE> struct ExtremeOperation {
    static void initialize(ExtremeState<T>& state) {
        state.value = T();
        state.isSet = false;
    }
    template <class I> static void update(ExtremeState<T>& state, I input) {
        T value(input);
        if (!state.isSet || COMPARE::replaces(state.value, value)) {
            state.value = value;
        }
        state.isSet = true;
    }
    static void combine(const ExtremeState<T>& source, ExtremeState<T>& target) {
        if (!target.isSet || COMPARE::replaces(target.value, source.value)) {
            target.value = source.value;
        }
        target.isSet = true;
    }
    static T finalize(const ExtremeState<T>& state) { return state.value; }
};

// The heap forms of the string state: a long string taken as the new extreme is copied into the heap, so the
// state never points into an input chunk (the plain callbacks keep the input's pointer).
template <class COMPARE> struct StringExtremeHeapCallbacks {
    using State = ExtremeState<ZelkString>;

    static void update(const uint8_t* input, uint8_t* state, AggregateStringHeap& heap) {
        State s = loadBytes<State>(state);
        auto value = loadBytes<ZelkString>(input);
        if (!s.isSet || COMPARE::replaces(s.value, value)) {
            s.value = heap.own(value);
        }
        s.isSet = true;
        storeBytes(state, s);
    }

    static void combine(const uint8_t* source, uint8_t* target, AggregateStringHeap& heap) {
        State t = loadBytes<State>(target);
        auto s = loadBytes<State>(source);
        if (!t.isSet || COMPARE::replaces(t.value, s.value)) {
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

template <class COMPARE>
std::shared_ptr<Function> createExtreme(const std::string& name, const char* operation,
                                        const std::vector<LogicalType>& arguments) {
    LogicalType input = arguments.empty() ? LogicalType(LogicalTypeId::UNKNOWN) : arguments[0];
    std::shared_ptr<Function> built;
    bool numeric = dispatchNumericInput(input, [&](auto tag) {
        using I = typename decltype(tag)::type;
        using T = typename WidenedValue<I>::type;
        built = buildExtreme<I, T, COMPARE>(name, arguments, widenedResultType<T>());
    });
    if (numeric) {
        return built;
    }
    switch (input.getLogicalTypeId()) {
    case LogicalTypeId::DECIMAL:
        checkDecimalScale(input, operation);
        dispatchDecimalStorage(input.getPhysicalType(), [&](auto tag) {
            using I = typename decltype(tag)::type;
            built = buildExtreme<I, int64_t, COMPARE>(name, arguments,
                                                      LogicalType::createDecimal(18, input.getDecimalScale()));
        });
        break;
    case LogicalTypeId::DATE:
        built = buildExtreme<int32_t, int32_t, COMPARE>(name, arguments, LogicalType::createDate());
        break;
    case LogicalTypeId::TIMESTAMP:
        built = buildExtreme<int64_t, int64_t, COMPARE>(name, arguments, LogicalType::createTimestamp());
        break;
    case LogicalTypeId::STRING: {
        built = buildExtreme<ZelkString, ZelkString, COMPARE>(name, arguments, LogicalType(LogicalTypeId::STRING));
        auto& aggregate = static_cast<AggregateFunction&>(*built);
        aggregate.heapUpdate = &StringExtremeHeapCallbacks<COMPARE>::update;
        aggregate.heapCombine = &StringExtremeHeapCallbacks<COMPARE>::combine;
        break;
    }
    default: break;
    }
    if (!built) {
        ErrorHandler::errorNotImplemented(std::string("Unimplemented type for ") + operation + " operation!");
    }
    return built;
}

} // namespace

std::shared_ptr<Function> MinFunc::createFunction(const std::vector<LogicalType>& arguments) {
    return createExtreme<MinCompare>(getName(), "min", arguments);
}

std::shared_ptr<Function> MaxFunc::createFunction(const std::vector<LogicalType>& arguments) {
    return createExtreme<MaxCompare>(getName(), "max", arguments);
}

} // namespace zelkor
