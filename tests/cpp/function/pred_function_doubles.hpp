/*
 * Supplies two in-memory atoms, "&test_source" and "&test_head", whose callbacks record how they
 * are called so that a test can check it afterwards. In both, bind creates the shared data, init
 * creates the state of one task, and function works on that state chunk by chunk. The source hands
 * each task one range of numbers; the head gathers rows per task and merges them under a lock at
 * combine, before finalize takes its snapshot. The callbacks receive the bind data as const and
 * cast that away to update the shared counters, which are atomic because tasks may run in
 * parallel.
 */
#pragma once

// Test-only external atoms that exercise the whole calling contract of a PredFunction: a source that produces
// rows in units and records what its bind received, and a head that collects rows and counts its calls.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/data_chunk.hpp"
#include "core/error_handler.hpp"
#include "function/function.hpp"
#include "function/function_register.hpp"
#include "optimizer/table_filter.hpp"

namespace zelkor::testing_support {

// Bind data of "&test_source": a copy of every bind argument, and the unit counter the tasks draw from.
class TestSourceData : public FunctionData {
public:
    std::vector<Value> inputs;
    std::vector<LogicalType> inputTypes;
    NamedParameters namedParameters;
    BoundColumns boundColumns;
    std::vector<std::string> namesOnEntry;
    uint64_t filterCount = 0;
    // Rows 0 .. units * rowsPerUnit - 1 in units of rowsPerUnit, as chunks of at most 1024 rows.
    uint64_t units = 1;
    uint64_t rowsPerUnit = 0;
    std::atomic<uint64_t> nextUnit{0};
    std::atomic<uint64_t> maxThreadCalls{0};
    std::atomic<uint64_t> initCalls{0};
    std::atomic<uint64_t> finalizeCalls{0};
};

// Range of one task, set once by testSourceInit and then advanced by testSourceFunction. Without a
// unit, `next` and `end` both stay 0.
class TestSourceOperatorData : public FunctionOperatorData {
public:
    bool hasUnit = false;
    uint64_t next = 0; // next row to produce
    uint64_t end = 0;
};

// "&test_source(;units=U, rows=R;X)": one INTEGER column per name ("*" becomes the single name "value");
// named parameters "units" and "rows" (BIGINT) size the output.
inline std::unique_ptr<FunctionData>
testSourceBind(ClientContext&, const std::vector<Value>& inputs, const std::vector<LogicalType>& inputTypes,
               const NamedParameters& namedParameters, const BoundColumns& boundColumns,
               std::vector<LogicalType>& returnTypes, std::vector<std::string>& names, TableFilterSet& filters) {
    auto data = std::make_unique<TestSourceData>();
    data->inputs = inputs;
    data->inputTypes = inputTypes;
    data->namedParameters = namedParameters;
    data->boundColumns = boundColumns;
    // Copied before "*" is replaced below, so a test sees the names exactly as the caller passed
    // them.
    data->namesOnEntry = names;
    data->filterCount = filters.filters.size();
    // Both parameters are read directly as int64_t, which fits the BIGINT declared for them in
    // TestSourceFunc. Left out, `units` stays 1 and `rows` stays 0, which gives a source without
    // rows.
    if (auto units = namedParameters.find("units"); units != namedParameters.end()) {
        data->units = static_cast<uint64_t>(units->second.getValueUnsafe<int64_t>());
    }
    if (auto rows = namedParameters.find("rows"); rows != namedParameters.end()) {
        data->rowsPerUnit = static_cast<uint64_t>(rows->second.getValueUnsafe<int64_t>());
    }
    if (names.size() == 1 && names[0] == "*") {
        names = {"value"};
    }
    // One BIGINT per name, whatever the caller had in returnTypes. testSourceFunction depends on
    // this when it writes int64_t values straight into the column buffers.
    returnTypes.assign(names.size(), LogicalType(LogicalTypeId::BIGINT));
    return data;
}

inline std::unique_ptr<FunctionOperatorData> testSourceInit(ClientContext&, const FunctionData* bindData) {
    auto& data = const_cast<TestSourceData&>(static_cast<const TestSourceData&>(*bindData));
    data.initCalls++;
    auto state = std::make_unique<TestSourceOperatorData>();
    // Each task takes its unit by one fetch-and-add on the shared counter.
    uint64_t unit = data.nextUnit.fetch_add(1);
    // With units=3 and rows=2000, the task that draws unit 1 gets rows 2000 to 3999. A fourth task
    // draws 3, gets no unit and produces nothing. A unit is drawn only here, so all rows appear
    // only if init runs at least `units` times for one bind.
    if (unit < data.units) {
        state->hasUnit = true;
        state->next = unit * data.rowsPerUnit;
        state->end = state->next + data.rowsPerUnit;
    }
    return state;
}

inline uint64_t testSourceMaxThread(ClientContext&, const FunctionData* bindData) {
    auto& data = const_cast<TestSourceData&>(static_cast<const TestSourceData&>(*bindData));
    data.maxThreadCalls++;
    // One thread per unit is the most that can be useful, since a task never takes a second unit.
    return data.units;
}

inline void testSourceFinalize(ClientContext&, const FunctionData* bindData) {
    const_cast<TestSourceData&>(static_cast<const TestSourceData&>(*bindData)).finalizeCalls++;
}

inline void testSourceFunction(ClientContext&, const FunctionData*, FunctionOperatorData* operatorData,
                               DataChunk* input, DataChunk& output) {
    // A source starts the data flow, so a chunk passed in means that the caller used it as an
    // operator after other rows.
    if (input != nullptr) {
        ErrorHandler::errorGeneric("test source called with an input chunk");
    }
    auto& state = static_cast<TestSourceOperatorData&>(*operatorData);
    // A count of 0 tells the caller that this task is finished, and every later call gives the
    // same answer.
    if (!state.hasUnit || state.next >= state.end) {
        output.count = 0;
        return;
    }
    // A unit of 2000 rows comes out as chunks of 1024 and 976, followed by an empty one.
    uint64_t rows = std::min<uint64_t>(STANDARD_VECTOR_SIZE, state.end - state.next);
    // Each column gets the same row numbers, so a test can check any of them against the expected
    // range.
    for (auto& column : output.columns) {
        auto* values = FlatVector::getData<int64_t>(column);
        for (uint64_t i = 0; i < rows; i++) {
            values[i] = static_cast<int64_t>(state.next + i);
        }
    }
    state.next += rows;
    output.count = rows;
}

class TestSourceFunc : public FunctionGenerator {
public:
    std::string getName() const override { return "&test_source"; }
    std::shared_ptr<Function> createFunction(const std::vector<LogicalType>& arguments) override {
        // The null after finalize is the combine callback: a source task has no rows to merge. The
        // map declares the names and types of the parameters that testSourceBind looks up.
        return std::make_shared<PredFunction>(getName(), arguments, &testSourceFunction, &testSourceBind,
                                              &testSourceInit, &testSourceMaxThread, &testSourceFinalize, nullptr,
                                              std::unordered_map<std::string, PhysicalType>{
                                                  {"units", PhysicalType::BIGINT}, {"rows", PhysicalType::BIGINT}});
    }
};

// Bind data of "&test_head": every row it consumed (column 0, and column 1 when there is one, as BIGINT) and
// its call counts.
class TestHeadData : public FunctionData {
public:
    std::vector<LogicalType> returnTypesOnEntry;
    std::vector<std::string> namesOnEntry;
    BoundColumns boundColumns;
    // Guards `rows` and `secondColumn`, which several tasks append to at combine. The call
    // counters are atomic, so testHeadFunction can update them without taking it.
    std::mutex lock;
    std::vector<int64_t> rows;
    std::vector<int64_t> secondColumn;
    std::atomic<uint64_t> functionCalls{0};
    std::atomic<uint64_t> emptyCalls{0};
    std::atomic<uint64_t> combineCalls{0};
    std::atomic<uint64_t> finalizeCalls{0};
    std::atomic<uint64_t> initCalls{0};
    // Rows at finalize time, to check that finalize comes after every combine.
    uint64_t rowsAtFinalize = 0;
    uint64_t combinesAtFinalize = 0;
    // When set, the function raises on this row value.
    int64_t failOn = -1;
};

// Used by one task only, so testHeadFunction can append to it without a lock.
class TestHeadOperatorData : public FunctionOperatorData {
public:
    // Rows of this task, handed over at combine.
    std::vector<int64_t> pending;
    std::vector<int64_t> pendingSecond;
};

inline std::unique_ptr<FunctionData> testHeadBind(ClientContext&, const std::vector<Value>&,
                                                  const std::vector<LogicalType>&, const NamedParameters&,
                                                  const BoundColumns& boundColumns,
                                                  std::vector<LogicalType>& returnTypes,
                                                  std::vector<std::string>& names, TableFilterSet&) {
    auto data = std::make_unique<TestHeadData>();
    // A head consumes columns that already exist, so types and names are recorded as they arrive
    // and left unchanged.
    data->returnTypesOnEntry = returnTypes;
    data->namesOnEntry = names;
    data->boundColumns = boundColumns;
    return data;
}

inline std::unique_ptr<FunctionOperatorData> testHeadInit(ClientContext&, const FunctionData* bindData) {
    const_cast<TestHeadData&>(static_cast<const TestHeadData&>(*bindData)).initCalls++;
    return std::make_unique<TestHeadOperatorData>();
}

inline void testHeadFunction(ClientContext&, const FunctionData* bindData, FunctionOperatorData* operatorData,
                             DataChunk* input, DataChunk& output) {
    auto& data = const_cast<TestHeadData&>(static_cast<const TestHeadData&>(*bindData));
    // The rows to consume arrive in `output`; `input` has to be null for a head just as for a
    // source.
    if (input != nullptr) {
        ErrorHandler::errorGeneric("test head called with an input chunk");
    }
    data.functionCalls++;
    if (output.size() == 0) {
        data.emptyCalls++;
    }
    auto& state = static_cast<TestHeadOperatorData&>(*operatorData);
    for (uint64_t r = 0; r < output.size(); r++) {
        // The cast lets the head take other column types that convert to BIGINT, while tests
        // compare plain int64_t values.
        int64_t value = output.getValue(0, r).cast(PhysicalType::BIGINT).getValueUnsafe<int64_t>();
        // The raise comes in the middle of a chunk: rows before the refused one are already in
        // `pending`, but they reach the shared `rows` only if combine still runs for this task.
        if (value == data.failOn) {
            ErrorHandler::errorGeneric("test head refused a row");
        }
        state.pending.push_back(value);
        if (output.columnCount() > 1) {
            state.pendingSecond.push_back(output.getValue(1, r).cast(PhysicalType::BIGINT).getValueUnsafe<int64_t>());
        }
    }
}

inline void testHeadCombine(ClientContext&, const FunctionData* bindData, FunctionOperatorData* operatorData) {
    auto& data = const_cast<TestHeadData&>(static_cast<const TestHeadData&>(*bindData));
    auto& state = static_cast<TestHeadOperatorData&>(*operatorData);
    std::lock_guard<std::mutex> guard(data.lock);
    // Rows of one task stay together and in order, but tasks are appended in the order they
    // combine. A test with several tasks should therefore sort `rows` or compare without regard to
    // order.
    data.rows.insert(data.rows.end(), state.pending.begin(), state.pending.end());
    data.secondColumn.insert(data.secondColumn.end(), state.pendingSecond.begin(), state.pendingSecond.end());
    // Emptied so that a second combine on the same state would raise the call count without adding
    // its rows twice.
    state.pending.clear();
    state.pendingSecond.clear();
    data.combineCalls++;
}

inline void testHeadFinalize(ClientContext&, const FunctionData* bindData) {
    auto& data = const_cast<TestHeadData&>(static_cast<const TestHeadData&>(*bindData));
    std::lock_guard<std::mutex> guard(data.lock);
    // Three tasks of 10 rows each should leave 30 rows and 3 combines here; smaller numbers mean
    // that finalize ran too early.
    data.rowsAtFinalize = data.rows.size();
    data.combinesAtFinalize = data.combineCalls.load();
    data.finalizeCalls++;
}

class TestHeadFunc : public FunctionGenerator {
public:
    std::string getName() const override { return "&test_head"; }
    std::shared_ptr<Function> createFunction(const std::vector<LogicalType>& arguments) override {
        // The null before finalize is the max-thread callback, which only the source supplies. No
        // named parameters are declared for the head.
        return std::make_shared<PredFunction>(getName(), arguments, &testHeadFunction, &testHeadBind, &testHeadInit,
                                              nullptr, &testHeadFinalize, &testHeadCombine);
    }
};

// Each generator needs a named pointer because registration takes it by reference. If the name is
// already taken, the earlier generator stays and the new one is destroyed when this function
// returns.
inline void registerTestFunctions(FunctionRegister& functions) {
    std::unique_ptr<FunctionGenerator> source = std::make_unique<TestSourceFunc>();
    functions.registerFunctionGen(source);
    std::unique_ptr<FunctionGenerator> head = std::make_unique<TestHeadFunc>();
    functions.registerFunctionGen(head);
}

} // namespace zelkor::testing_support
