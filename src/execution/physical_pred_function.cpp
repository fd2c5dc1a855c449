/*
 * Plugs an external function into a pipeline by calling its one row callback in three ways. As a
 * source the callback gets no input and fills a buffer; in mid-pipeline it gets the input chunk
 * and a scratch chunk for its result; as a sink it gets the projected input in the place of that
 * result chunk. Each task state holds its own operator data, while the bind data is the same
 * object for every call. The callback reports its progress only through the size of the chunk it
 * fills.
 */
#include "execution/physical_pred_function.hpp"

#include <algorithm>

#include "core/error_handler.hpp"

namespace zelkor {

namespace {

// Leaves the caller's list empty, so the constructors that take lists by reference consume them.
std::vector<uint64_t> takeList(std::vector<uint64_t>& list) {
    std::vector<uint64_t> taken = std::move(list);
    list.clear();
    return taken;
}

} // namespace

// The bind data is moved out as well: the caller's pointer is null afterwards, so one bind data
// object serves one operator.
PhysicalPredFunction::PhysicalPredFunction(ClientContext& context, const std::vector<LogicalType>& types,
                                           std::vector<uint64_t>& projectedColumns,
                                           std::vector<uint64_t>& selectedColumns, PredFunction* function,
                                           std::unique_ptr<FunctionData>& bindData)
    : PhysicalAtom(types, takeList(projectedColumns), takeList(selectedColumns)), clientContext(context),
      function(function), bindData(std::move(bindData)) {}

PhysicalPredFunction::PhysicalPredFunction(ClientContext& context, const std::vector<LogicalType>& types,
                                           std::vector<uint64_t>& projectedColumns, PredFunction* function,
                                           std::unique_ptr<FunctionData>& bindData)
    : PhysicalAtom(types, takeList(projectedColumns), {}), clientContext(context), function(function),
      bindData(std::move(bindData)) {}

// init is called without a null check, as is the row callback, so a function needs both; combine
// and finalize may be null.
std::unique_ptr<PhysicalAtomState> PhysicalPredFunction::getState() const {
    return std::make_unique<PredFunctionState>(function->init(clientContext, bindData.get()));
}

std::unique_ptr<GlobalPhysicalAtomState> PhysicalPredFunction::getGlobalState() const {
    return std::make_unique<GlobalPhysicalAtomState>();
}

uint64_t PhysicalPredFunction::getMaxThreads() const {
    if (function->getMaxThread == nullptr) {
        ErrorHandler::errorGeneric("Error, external function " + function->name +
                                   " produces no rows by itself and cannot start a rule!");
    }
    return function->getMaxThread(clientContext, bindData.get());
}

// Work units that tasks can share need no more tasks than there are workers: 8 units and 4 workers
// give 4 tasks, and 0 workers count as 1. Without sharing, each unit gets its own task, 8 here.
uint64_t PhysicalPredFunction::getTaskCount(uint64_t workers) const {
    const uint64_t units = getMaxThreads();
    return function->tasksShareUnits ? std::min(units, std::max<uint64_t>(workers, 1)) : units;
}

OperatorResultType PhysicalPredFunction::getData(ThreadContext& context, DataChunk& output, PhysicalAtomState& state,
                                                 GlobalPhysicalAtomState&) const {
    context.profiler.startPhysicalAtom(*this);
    auto& taskState = static_cast<PredFunctionState&>(state);
    if (!taskState.initialized) {
        std::vector<LogicalType> bufferTypes;
        bufferTypes.reserve(selectedColumns.size());
        // The buffer holds only the selected columns, in list order: with positions 2 and 0, its
        // column 0 has the type of output column 2.
        for (uint64_t position : selectedColumns) {
            bufferTypes.push_back(types[position]);
        }
        taskState.buffer.initialize(bufferTypes);
        taskState.initialized = true;
    }
    // The buffer is reused, so its count must be cleared before the call: a callback that writes
    // nothing then leaves it empty, which ends the source. A source function must therefore not
    // return an empty chunk while it still has rows.
    taskState.buffer.count = 0;
    function->function(clientContext, bindData.get(), taskState.operatorData.get(), nullptr, taskState.buffer);
    OperatorResultType result;
    if (taskState.buffer.size() > 0) {
        output.reference(taskState.buffer, selectedColumns);
        result = OperatorResultType::HAVE_MORE_OUTPUT;
    } else {
        output.count = 0;
        result = OperatorResultType::FINISHED;
    }
    context.profiler.endPhysicalAtom(output);
    return result;
}

OperatorResultType PhysicalPredFunction::execute(ThreadContext& context, DataChunk& input, DataChunk& output,
                                                 PhysicalAtomState& state) const {
    context.profiler.startPhysicalAtom(*this);
    auto& taskState = static_cast<PredFunctionState&>(state);
    DataChunk scratch;
    scratch.initializeEmpty(types);
    function->function(clientContext, bindData.get(), taskState.operatorData.get(), &input, scratch);
    if (scratch.size() > 0) {
        output.reference(scratch);
    } else {
        output.count = 0;
    }
    context.profiler.endPhysicalAtom(output);
    // Asks for the next input whatever the callback produced, so the callback has to give its
    // whole result for a chunk in one call.
    return OperatorResultType::NEED_MORE_INPUT;
}

OperatorResultType PhysicalPredFunction::sink(ThreadContext& context, DataChunk& input, PhysicalAtomState& state,
                                              GlobalPhysicalAtomState&) const {
    context.profiler.startPhysicalAtom(*this);
    // A chunk that an earlier stage filtered down to no rows is skipped, not taken as the end of the task.
    if (input.size() > 0) {
        auto& taskState = static_cast<PredFunctionState&>(state);
        DataChunk projected = projectColumns(input);
        function->function(clientContext, bindData.get(), taskState.operatorData.get(), nullptr, projected);
    }
    context.profiler.endPhysicalAtom(input);
    return OperatorResultType::NEED_MORE_INPUT;
}

void PhysicalPredFunction::combine(ThreadContext&, PhysicalAtomState& state, GlobalPhysicalAtomState&) const {
    if (function->combine != nullptr) {
        auto& taskState = static_cast<PredFunctionState&>(state);
        function->combine(clientContext, bindData.get(), taskState.operatorData.get());
    }
}

// The callback gets no operator data here, so what a task gathered there has to reach the bind
// data through combine.
void PhysicalPredFunction::finalize(ThreadContext& context, GlobalPhysicalAtomState&) const {
    context.profiler.startPhysicalAtom(*this);
    if (function->finalize != nullptr) {
        function->finalize(clientContext, bindData.get());
    }
    context.profiler.endPhysicalAtomFinalize();
}

std::string PhysicalPredFunction::toString() const {
    std::string text = getName() + " (" + function->name + "; ";
    // Each entry is followed by a comma, the last one too: positions 0 and 2 print as "0, 2, ; ".
    for (uint64_t position : projectedColumns) {
        text += std::to_string(position) + ", ";
    }
    text += "; ";
    for (uint64_t position : selectedColumns) {
        text += std::to_string(position) + ", ";
    }
    text += "; ";
    for (const auto& type : projectedTypes) {
        text += type.toString() + ", ";
    }
    return text + ")";
}

} // namespace zelkor
