#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "core/error_handler.hpp"
#include "core/type_dispatch.hpp"
#include "function/aggregate_string_heap.hpp"
#include "function/function.hpp"

namespace zelkor {

// States sit in rows at any byte offset and inputs may be ZelkStrings: every access goes through memcpy,
// which the compiler turns into plain loads and stores.
template <class T> inline T loadBytes(const uint8_t* p) {
    T value;
    std::memcpy(static_cast<void*>(&value), p, sizeof(T));
    return value;
}

template <class T> inline void storeBytes(uint8_t* p, const T& value) {
    std::memcpy(p, static_cast<const void*>(&value), sizeof(T));
}

// Turns an operation struct into the five callbacks (plus the batch update) of an AggregateFunction.
// OP provides: initialize(STATE&), update(STATE&, INPUT), combine(const STATE& source, STATE& target),
// finalize(const STATE&) returning RESULT.
template <class STATE, class INPUT, class RESULT, class OP> struct AggregateExecutor {
    static uint64_t stateSize() { return sizeof(STATE); }

    static void initialize(uint8_t* state) {
        STATE s;
        OP::initialize(s);
        storeBytes(state, s);
    }

    // An empty INPUT type marks an aggregate that never reads its values ("#count").
    static INPUT readInput(const uint8_t* input) {
        if constexpr (std::is_empty_v<INPUT>) {
            return INPUT{};
        } else {
            return loadBytes<INPUT>(input);
        }
    }

    static void update(const uint8_t* input, uint8_t* state) {
        STATE s = loadBytes<STATE>(state);
        OP::update(s, readInput(input));
        storeBytes(state, s);
    }

    static void combine(const uint8_t* source, uint8_t* target) {
        STATE t = loadBytes<STATE>(target);
        OP::combine(loadBytes<STATE>(source), t);
        storeBytes(target, t);
    }

    static void finalize(const uint8_t* state, uint8_t* result) {
        storeBytes<RESULT>(result, OP::finalize(loadBytes<STATE>(state)));
    }

    static void batchUpdate(const uint8_t* input, const uint64_t* addresses, uint64_t stateOffset, uint64_t count) {
        for (uint64_t i = 0; i < count; i++) {
            auto* state = reinterpret_cast<uint8_t*>(addresses[i]) + stateOffset;
            STATE s = loadBytes<STATE>(state);
            if constexpr (std::is_empty_v<INPUT>) {
                OP::update(s, INPUT{});
            } else {
                OP::update(s, loadBytes<INPUT>(input + i * sizeof(INPUT)));
            }
            storeBytes(state, s);
        }
    }

    static std::shared_ptr<Function> build(const std::string& name, const std::vector<LogicalType>& arguments,
                                           const LogicalType& returnType) {
        return std::make_shared<AggregateFunction>(name, arguments, returnType, &stateSize, &initialize, &update,
                                                   &combine, &finalize, &batchUpdate);
    }
};

// The storage type of a DECIMAL picks the input width; other storage types are refused by the caller.
template <class F> bool dispatchDecimalStorage(PhysicalType type, F&& f) {
    switch (type) {
    case PhysicalType::SMALLINT: f(TypeTag<int16_t>{}); return true;
    case PhysicalType::INTEGER: f(TypeTag<int32_t>{}); return true;
    case PhysicalType::BIGINT: f(TypeTag<int64_t>{}); return true;
    default: return false;
    }
}

// Signed inputs widen to a signed 64-bit value, unsigned ones to an unsigned one, floats keep their type.
template <class T> struct WidenedValue {
    using type =
        std::conditional_t<std::is_floating_point_v<T>, T, std::conditional_t<std::is_signed_v<T>, int64_t, uint64_t>>;
};

// The id of an aggregate's input: its first argument's, UNKNOWN when there is none.
inline LogicalTypeId inputId(const std::vector<LogicalType>& arguments) {
    return arguments.empty() ? LogicalTypeId::UNKNOWN : arguments[0].getLogicalTypeId();
}

// The plain numeric inputs: the integers, HASH, FLOAT and DOUBLE (not DECIMAL: it has its own scale rules).
inline bool isNumericInput(LogicalTypeId id) {
    return isPlainNumberId(id) && id != LogicalTypeId::BOOLEAN && id != LogicalTypeId::ADDRESS;
}

// Calls f(TypeTag<I>) with the element type of a plain numeric input; returns false, without calling f, for
// every other id.
template <class F> bool dispatchNumericInput(const LogicalType& type, F&& f) {
    return isNumericInput(type.getLogicalTypeId()) && dispatchPlainNumber(type, f);
}

// The result type of a widened value: BIGINT, UBIGINT, FLOAT or DOUBLE.
template <class T> LogicalType widenedResultType() {
    if constexpr (std::is_same_v<T, int64_t>) {
        return LogicalType(LogicalTypeId::BIGINT);
    } else if constexpr (std::is_same_v<T, uint64_t>) {
        return LogicalType(LogicalTypeId::UBIGINT);
    } else if constexpr (std::is_same_v<T, float>) {
        return LogicalType(LogicalTypeId::FLOAT);
    } else {
        return LogicalType(LogicalTypeId::DOUBLE);
    }
}

// DECIMAL scales index POWERS_OF_TEN: only 0..18 are accepted (compared unsigned, so negatives fail too).
inline void checkDecimalScale(const LogicalType& type, const char* operation) {
    if (static_cast<uint32_t>(type.getDecimalScale()) > 18) {
        ErrorHandler::errorNotImplemented(std::string("Unimplemented DECIMAL with scale > 18 for ") + operation +
                                          " operation!");
    }
}

} // namespace zelkor
