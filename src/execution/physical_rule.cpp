#include "execution/physical_rule.hpp"

#include <algorithm>

#include "core/error_handler.hpp"
#include "core/interruption.hpp"

namespace zelkor {

namespace {

// Debug builds check that a stage hands on the column types it declared: a mismatch found here is a planning or
// stage fault, caught where it arises instead of as wrong rows in a later stage or a stored table.
inline void verifyOutputTypes([[maybe_unused]] const PhysicalAtom& stage, [[maybe_unused]] const DataChunk& chunk) {
#ifndef NDEBUG
    const std::vector<LogicalType>& declared = stage.getTypes();
    if (chunk.count == 0) {
        return;
    }
    for (uint64_t i = 0; i < declared.size() && i < chunk.columns.size(); i++) {
        if (chunk.columns[i].getType() != declared[i]) {
            ErrorHandler::errorGeneric("Stage " + stage.getName() + " produced column " + std::to_string(i) +
                                       " as " + chunk.columns[i].getType().toString() + ", declared " +
                                       declared[i].toString());
        }
    }
#endif
}

} // namespace

PhysicalRule::PhysicalRule(std::unique_ptr<PhysicalAtom>& source, std::unique_ptr<PhysicalAtom>& sink,
                           std::vector<std::unique_ptr<PhysicalAtom>>& operators, uint64_t priority)
    : source(std::move(source)), sink(std::move(sink)), operators(std::move(operators)), priority(priority) {
    operators.clear();
    sinkGlobalState = this->sink->getGlobalState();
    sourceGlobalState = this->source->getGlobalState();
}

void PhysicalRule::reset() {
    // Dropped before the new ones are made, sink first as they were made: a state may hold a share of a table. A
    // stage that can reset its state in place keeps it (and what it allocated).
    const bool sourceKept = sourceGlobalState && source->resetGlobalState(*sourceGlobalState);
    const bool sinkKept = sinkGlobalState && sink->resetGlobalState(*sinkGlobalState);
    if (!sourceKept) {
        sourceGlobalState.reset();
    }
    if (!sinkKept) {
        sinkGlobalState.reset();
        sinkGlobalState = sink->getGlobalState();
    }
    if (!sourceKept) {
        sourceGlobalState = source->getGlobalState();
    }
    // No task of the pipeline runs, and queuing the next one publishes these: a plain store each.
    completedCount.store(0, std::memory_order_release);
    finalized.store(false, std::memory_order_release);
}

std::vector<PhysicalAtom*> PhysicalRule::getPhysicalAtoms() const {
    std::vector<PhysicalAtom*> atoms;
    atoms.reserve(operators.size() + 2);
    atoms.push_back(source.get());
    for (const auto& op : operators) {
        atoms.push_back(op.get());
    }
    atoms.push_back(sink.get());
    return atoms;
}

std::string PhysicalRule::toString() const {
    std::string text = sink->toString() + " :- " + source->toString();
    for (const auto& op : operators) {
        text += ", " + op->toString();
    }
    return text;
}

PhysicalRuleExecutor::PhysicalRuleExecutor(std::shared_ptr<PhysicalRule> pipeline, ThreadContext* context)
    : context(context), pipeline(std::move(pipeline)) {
    uint64_t operatorCount = this->pipeline->getPhysicalAtomsSize();
    operatorResults.assign(operatorCount, OperatorResultType::NEED_MORE_INPUT);
    operatorStates.reserve(operatorCount);
    chunks.reserve(operatorCount + 1);
}

void PhysicalRuleExecutor::initialize() {
    initializeStates();
    initializeChunks();
}

void PhysicalRuleExecutor::initializeStates() {
    uint64_t operatorCount = pipeline->getPhysicalAtomsSize();
    for (uint64_t i = operatorStates.size(); i < operatorCount; i++) {
        operatorStates.push_back(pipeline->getOperator(i).getState());
    }
    initializeEnds();
    pending.reserve(operatorCount);
}

void PhysicalRuleExecutor::initializeChunks() {
    initializeEnds();
    uint64_t operatorCount = pipeline->getPhysicalAtomsSize();
    for (uint64_t i = chunks.size() - 1; i < operatorCount; i++) {
        auto chunk = std::make_unique<DataChunk>();
        chunk->initializeEmpty(pipeline->getOperator(i).getTypes());
        chunks.push_back(std::move(chunk));
    }
}

void PhysicalRuleExecutor::initializeEnds() {
    if (!sourceState) {
        sourceState = pipeline->getSource().getState();
    }
    if (!sinkState) {
        sinkState = pipeline->getSink().getState();
    }
    if (chunks.empty()) {
        auto chunk = std::make_unique<DataChunk>();
        chunk->initializeEmpty(pipeline->getSource().getTypes());
        chunks.push_back(std::move(chunk));
    }
}

void PhysicalRuleExecutor::releaseChunks() {
    for (const auto& chunk : chunks) {
        for (Vector& column : chunk->columns) {
            column.release();
        }
        chunk->count = 0;
    }
}

OperatorResultType PhysicalRuleExecutor::fetchFromSource(DataChunk& chunk) {
    sourceResult = pipeline->getSource().getData(*context, chunk, *sourceState, pipeline->getSourceGlobalState());
    if (sourceResult != OperatorResultType::FINISHED) {
        verifyOutputTypes(pipeline->getSource(), chunk);
    }
    return sourceResult;
}

void PhysicalRuleExecutor::execute() {
    // The operators get their states and chunks once the source has rows for this task: most tasks of a large
    // scan find every unit taken and end at their first call.
    initializeEnds();
    while (!finished) {
        checkInterruption();
        if (fetchFromSource(*chunks[0]) == OperatorResultType::FINISHED) {
            finished = true;
            break;
        }
        if (operatorStates.size() < pipeline->getPhysicalAtomsSize() ||
            chunks.size() <= pipeline->getPhysicalAtomsSize()) {
            initialize();
        }
        executePush();
    }
    releaseChunks();
    pipeline->getSink().combine(*context, *sinkState, pipeline->getSinkGlobalState());
    pipeline->incrementCompleted();
}

void PhysicalRuleExecutor::executePush() {
    const PhysicalAtom& sink = pipeline->getSink();
    GlobalPhysicalAtomState& sinkGlobal = pipeline->getSinkGlobalState();
    uint64_t operatorCount = pipeline->getPhysicalAtomsSize();
    if (operatorCount == 0) {
        sinkResult = sink.sink(*context, *chunks[0], *sinkState, sinkGlobal);
        finished = sinkResult == OperatorResultType::FINISHED;
        return;
    }
    pending.clear();
    uint64_t i = 0;
    while (true) {
        OperatorResultType result =
            pipeline->getOperator(i).execute(*context, *chunks[i], *chunks[i + 1], *operatorStates[i]);
        operatorResults[i] = result;
        if (result != OperatorResultType::FINISHED) {
            verifyOutputTypes(pipeline->getOperator(i), *chunks[i + 1]);
        }
        if (result == OperatorResultType::FINISHED) {
            // Output pending in earlier operators is dropped with the run.
            finished = true;
            pending.clear();
            return;
        }
        if (result == OperatorResultType::HAVE_MORE_OUTPUT) {
            pending.push_back(i);
        }
        if (i + 1 < operatorCount) {
            i++;
            continue;
        }
        // Empty outputs go on as well: what a 0-row chunk means is the receiving stage's business.
        sinkResult = sink.sink(*context, *chunks[operatorCount], *sinkState, sinkGlobal);
        if (sinkResult == OperatorResultType::FINISHED) {
            finished = true;
            pending.clear();
            return;
        }
        if (pending.empty()) {
            return;
        }
        // A join or product may make many chunks of one source chunk.
        checkInterruption();
        i = pending.back();
        pending.pop_back();
    }
}

void PhysicalRuleExecutor::restart() {
    if (sourceState && !pipeline->getSource().resetState(*sourceState)) {
        sourceState.reset();
    }
    if (sinkState && !pipeline->getSink().resetState(*sinkState)) {
        sinkState.reset();
    }
    std::fill(operatorResults.begin(), operatorResults.end(), OperatorResultType::NEED_MORE_INPUT);
    sinkResult = OperatorResultType::NEED_MORE_INPUT;
    sourceResult = OperatorResultType::NEED_MORE_INPUT;
    pending.clear();
    finished = false;
}

void PhysicalRuleExecutor::finalize() {
    if (pipeline->isFinalized()) {
        return;
    }
    pipeline->getSource().finalize(*context, pipeline->getSourceGlobalState());
    pipeline->getSink().finalize(*context, pipeline->getSinkGlobalState());
    pipeline->incrementCompleted();
    pipeline->setFinalized();
}

} // namespace zelkor
