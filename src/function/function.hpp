#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/error_handler.hpp"
#include "core/selection_vector.hpp"
#include "core/types.hpp"
#include "core/value.hpp"

namespace zelkor {

class ClientContext;
class DataChunk;
class RowLayout;
class TableFilterSet;
class Vector;
class AggregateStringHeap;

// What every aggregate and external atom is: a name, the argument types it was built for and a result type.
// Not polymorphic: derived kinds are held as shared_ptr<Function> made from the derived pointer, and users
// convert back by the context in which they asked (an aggregate name or an external atom).
class Function {
public:
    Function(std::string name, std::vector<LogicalType> arguments, LogicalType returnType);
    Function(std::string name, std::vector<LogicalType> arguments);

    friend bool operator==(const Function& a, const Function& b) {
        return a.name == b.name && a.arguments == b.arguments && a.returnType == b.returnType;
    }
    friend bool operator!=(const Function& a, const Function& b) { return !(a == b); }

    std::string name;
    std::vector<LogicalType> arguments;
    LogicalType returnType;
};

// States and elements travel as untyped bytes; each aggregate knows its state record.
using aggregate_size_t = uint64_t (*)();
using aggregate_initialize_t = void (*)(uint8_t* state);
using aggregate_update_t = void (*)(const uint8_t* input, uint8_t* state);
using aggregate_combine_t = void (*)(const uint8_t* source, uint8_t* target);
using aggregate_finalize_t = void (*)(const uint8_t* state, uint8_t* result);
// Optional: folds `count` FLAT input elements into the states at addresses[i] + stateOffset, one loop with the
// operation inlined instead of one indirect call per row.
using aggregate_batch_update_t = void (*)(const uint8_t* input, const uint64_t* addresses, uint64_t stateOffset,
                                          uint64_t count);
// Raised by a "#sum" state whose exact total does not fit the result type. The reader of the aggregate's
// table turns it into the user's error, naming the rule, since a state does not know its rule; and, when the
// group holds missing values (its input type's largest value), that they took part. For an integer input,
// missingValue is that value in digits and keepFilter the comparison that leaves it out ("< 127"); a DECIMAL's
// marker is a stored integer, not the value its scale makes of it, so both are empty.
class SumOverflowError : public GenericException {
public:
    SumOverflowError(const char* resultType, bool holdsMissing, std::string missingValue, std::string keepFilter)
        : GenericException(std::string("Overflow in #sum: a group's total does not fit ") + resultType),
          holdsMissing(holdsMissing), missingValue(std::move(missingValue)), keepFilter(std::move(keepFilter)) {}

    bool holdsMissing;
    std::string missingValue;
    std::string keepFilter;
    // A DECIMAL sum's: missingValue is the raw marker's digits, which its reader writes at the input's scale.
    bool rawDecimal = false;
};

// Optional: the update and combine of aggregates whose state may keep a long string; the bytes of a string
// taken into the state are copied into the heap, which the owner of the states keeps alive.
using aggregate_heap_update_t = void (*)(const uint8_t* input, uint8_t* state, AggregateStringHeap& heap);
using aggregate_heap_combine_t = void (*)(const uint8_t* source, uint8_t* target, AggregateStringHeap& heap);

// An aggregate ("#sum", "#min", "#max", "#avg", "#count"): five callbacks over a fixed-size, trivially copyable
// state record, and the operations that apply them to many states at once.
class AggregateFunction : public Function {
public:
    AggregateFunction(std::string name, std::vector<LogicalType> arguments, LogicalType returnType,
                      aggregate_size_t stateSize, aggregate_initialize_t stateInitialize,
                      aggregate_update_t stateUpdate, aggregate_combine_t stateCombine,
                      aggregate_finalize_t stateFinalize, aggregate_batch_update_t batchUpdate = nullptr,
                      aggregate_heap_update_t heapUpdate = nullptr, aggregate_heap_combine_t heapCombine = nullptr);

    aggregate_size_t stateSize;
    aggregate_initialize_t stateInitialize;
    aggregate_update_t stateUpdate;
    aggregate_combine_t stateCombine;
    aggregate_finalize_t stateFinalize;
    aggregate_batch_update_t batchUpdate;
    aggregate_heap_update_t heapUpdate;
    aggregate_heap_combine_t heapCombine;

    // True when updates and combines must be given an AggregateStringHeap ("#min"/"#max" on STRING).
    bool needsStringHeap() const { return heapUpdate != nullptr; }
    // "#min"/"#max" on FLOAT or DOUBLE: -0.0 and 0.0 are equal values, so one of them is dropped as a repeat of
    // the other where elements are distinct, yet they rank apart; such an aggregate must also see those repeats.
    bool ranksEqualZeros = false;

    // Row family: states live inside rows of `layout`; `addresses` is an ADDRESS vector of row pointers.
    // Operations that take a heap raise an error when an aggregate needs one and none is given.
    static void initStates(const RowLayout& layout, Vector& addresses, const SelectionVector& sel, uint64_t count);
    static void updateStates(const RowLayout& layout, Vector& addresses, Vector& input, uint64_t count,
                             uint64_t aggregateIndex, AggregateStringHeap* heap = nullptr);
    static void combineStates(const RowLayout& layout, Vector& sourceAddresses, Vector& targetAddresses,
                              const SelectionVector& sel, uint64_t count, AggregateStringHeap* heap = nullptr);
    // Aggregate k goes to column k of the result; the chunk's count is not changed.
    static void finalizeStates(const RowLayout& layout, Vector& addresses, DataChunk& result, uint64_t count);
    static void finalizeStates(const RowLayout& layout, Vector& addresses, Vector& result, uint64_t aggregateIndex,
                               uint64_t count);

    // Array family: the states of one aggregate side by side, stateSize() bytes each, named by index.
    static void initStates(uint8_t* states, const SelectionVector& sel, const AggregateFunction& aggregate,
                           uint64_t count);
    static void updateStates(Vector& input, uint8_t* states, const SelectionVector& sel,
                             const AggregateFunction& aggregate, uint64_t count, AggregateStringHeap* heap = nullptr);
    static void combineStates(const uint8_t* source, uint8_t* target, const SelectionVector& sourceSel,
                              const SelectionVector& targetSel, const AggregateFunction& aggregate, uint64_t count,
                              AggregateStringHeap* heap = nullptr);
    static void finalizeStates(Vector& result, const uint8_t* states, const SelectionVector& sel,
                               const AggregateFunction& aggregate, uint64_t count);
};

// The worker of both row-family finalizeStates: one aggregate, its state offset within the row given directly.
void templatedFinalizeStateSwitch(const AggregateFunction& aggregate, Vector& addresses, Vector& result, uint64_t count,
                                  uint64_t stateOffset);

// The result of an external atom's bind, shared read-only by every task of the rule; a kind that changes a
// field after bind guards it itself.
class FunctionData {
public:
    virtual ~FunctionData() = default;
    // Raises: no kind of bind data is copied.
    virtual std::unique_ptr<FunctionData> copy() const;
    virtual bool equals(const FunctionData& other) const;
    // A read whose bind found that every file it reads holds no row (empty, or a header alone): its rule
    // derives nothing, whatever else its body holds.
    virtual bool readsNoRows() const { return false; }
    // Why the output `output` (of the names bind gave) holds text where values of it are numbers, for a refusal
    // of that text; empty when nothing says so.
    virtual std::string textCause(uint64_t) const { return std::string(); }
};

// Per-task state of an external atom; the base serves atoms that keep none.
class FunctionOperatorData {
public:
    virtual ~FunctionOperatorData() = default;
};

using NamedParameters = std::unordered_map<std::string, Value>;
using BoundColumns = std::unordered_map<std::string, uint64_t>;

// Called once per chunk. Source: input null, output the task's buffer. Operator: input the incoming chunk,
// output an empty chunk with the rule's types. Sink: input null, output the head's columns to consume.
using pred_function_t = void (*)(ClientContext& context, const FunctionData* bindData,
                                 FunctionOperatorData* operatorData, DataChunk* input, DataChunk& output);
// Planning time, once per atom and pass: may rewrite names, fills returnTypes (one per new name).
using pred_bind_t = std::unique_ptr<FunctionData> (*)(ClientContext& context, const std::vector<Value>& inputs,
                                                      const std::vector<LogicalType>& inputTypes,
                                                      const NamedParameters& namedParameters,
                                                      const BoundColumns& boundColumns,
                                                      std::vector<LogicalType>& returnTypes,
                                                      std::vector<std::string>& names, TableFilterSet& filters);
using pred_init_t = std::unique_ptr<FunctionOperatorData> (*)(ClientContext& context, const FunctionData* bindData);
// Planning time, for a rule that derives no row: the types bind would give the outputs `names` (rewritten as bind
// rewrites them), found with no more reading than bind's detection of the first input; false, and nothing filled,
// when no input is there to give them. Raises what bind raises for the parameters and the columns.
using pred_type_outputs_t = bool (*)(ClientContext& context, const std::vector<Value>& inputs,
                                     const NamedParameters& namedParameters, std::vector<LogicalType>& returnTypes,
                                     std::vector<std::string>& names);
using pred_max_thread_t = uint64_t (*)(ClientContext& context, const FunctionData* bindData);
using pred_finalize_t = void (*)(ClientContext& context, const FunctionData* bindData);
using pred_combine_t = void (*)(ClientContext& context, const FunctionData* bindData,
                                FunctionOperatorData* operatorData);

// An external atom. Its roles follow from which optional callbacks are set: getMaxThread makes it a possible
// source, finalize and combine together a possible head. An absent callback is null and never called.
class PredFunction : public Function {
public:
    PredFunction(std::string name, std::vector<LogicalType> arguments, pred_function_t function, pred_bind_t bind,
                 pred_init_t init, pred_max_thread_t getMaxThread = nullptr, pred_finalize_t finalize = nullptr,
                 pred_combine_t combine = nullptr, std::unordered_map<std::string, PhysicalType> namedParameters = {});

    bool canBeSource() const { return getMaxThread != nullptr; }
    bool canBeSink() const { return finalize != nullptr && combine != nullptr; }

    pred_function_t function;
    pred_bind_t bind;
    pred_init_t init;
    pred_max_thread_t getMaxThread;
    pred_finalize_t finalize;
    pred_combine_t combine;
    // Set for the atoms that read files: types the outputs of a rule that is not run.
    pred_type_outputs_t typeOutputs = nullptr;
    // Each task of the function as a source takes units until none is left, so more tasks than workers would
    // only find nothing to do: the pipeline gets at most one task per worker.
    bool tasksShareUnits = false;
    // The named parameters the atom takes, with the PhysicalType each one's Value carries. A program that gives
    // it another is refused before anything runs (untakenParameters): a misspelt name would do nothing at all.
    std::unordered_map<std::string, PhysicalType> namedParameters;

    // The refusal of the names in `given` that the atom does not take, naming those it takes; empty when it
    // takes them all. Names are matched as written, case included, as each bind reads them.
    std::string untakenParameters(const NamedParameters& given) const;
};

// Hash of an argument type list: DECIMALs of any width and scale share it, but stay different keys.
struct TypeListHash {
    uint64_t operator()(const std::vector<LogicalType>& types) const;
};

// Builds the concrete function of one name for an argument type list, once per list; the cache keeps every
// built function alive for the generator's life, so callers may hold raw pointers.
class FunctionGenerator {
public:
    FunctionGenerator();
    virtual ~FunctionGenerator() = default;
    virtual std::string getName() const = 0;
    // Raises for argument types the function does not support.
    virtual std::shared_ptr<Function> createFunction(const std::vector<LogicalType>& arguments) = 0;
    // The error text createFunction raises for these argument types, or null when it builds a function: what a
    // rule can be refused with when it is planned, before anything runs.
    virtual const char* inputRefusal(const std::vector<LogicalType>&) const { return nullptr; }

    // The cached function for exactly this list; createFunction on the first request. An error leaves the
    // cache unchanged; an empty result is cached like any other.
    std::shared_ptr<Function> getFunction(const std::vector<LogicalType>& arguments);

    std::unordered_map<std::vector<LogicalType>, std::shared_ptr<Function>, TypeListHash> cache;
};

} // namespace zelkor
