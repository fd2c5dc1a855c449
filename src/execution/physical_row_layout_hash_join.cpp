#include "execution/physical_row_layout_hash_join.hpp"

#include "core/error_handler.hpp"
#include "engine/predicate_tables.hpp"
#include "execution/stored_types.hpp"
#include "hashtable/row_layout_join_hash_table.hpp"
#include "execution/stage_text.hpp"

namespace zelkor {

PhysicalRowLayoutHashJoin::PhysicalRowLayoutHashJoin(const ClientContext& context,
                                                     const std::vector<LogicalType>& types,
                                                     std::vector<uint64_t>& projectedColumns,
                                                     std::vector<uint64_t>& selectedColumns, PredicateTables* tables,
                                                     std::vector<uint64_t> keys, std::vector<uint64_t> payloads,
                                                     std::vector<uint64_t> probeKeys, bool negated)
    : PhysicalAtom(types, std::move(projectedColumns), std::move(selectedColumns)), context(context),
      tables(tables), keys(std::move(keys)), payloads(std::move(payloads)), probeKeys(std::move(probeKeys)),
      hashType(PhysicalHashType::PROBE), negated(negated) {
    projectedColumns.clear();
    selectedColumns.clear();
    if (this->probeKeys.size() != this->keys.size()) {
        ErrorHandler::errorGeneric("A hash join needs one probe column per key column");
    }
    if (!negated && this->projectedColumns.size() < this->payloads.size()) {
        ErrorHandler::errorGeneric("A hash join needs an output column for every payload column");
    }
    lookUpTable();
}

PhysicalRowLayoutHashJoin::PhysicalRowLayoutHashJoin(const ClientContext& context,
                                                     const std::vector<LogicalType>& types,
                                                     std::vector<uint64_t>& projectedColumns,
                                                     std::vector<uint64_t>& selectedColumns, PredicateTables* tables,
                                                     std::vector<uint64_t> keys, std::vector<uint64_t> payloads,
                                                     PhysicalHashType hashType)
    : PhysicalAtom(types, std::move(projectedColumns), std::move(selectedColumns)), context(context),
      tables(tables), keys(std::move(keys)), payloads(std::move(payloads)), hashType(hashType) {
    projectedColumns.clear();
    selectedColumns.clear();
    lookUpTable();
}

void PhysicalRowLayoutHashJoin::lookUpTable() {
    if (keys.empty()) {
        ErrorHandler::errorGeneric("A hash join needs at least one key column");
    }
    table = tables->getJoinRLHashTable(keys, payloads).get();
    storedTypes = tables->getTypes();
}

std::unique_ptr<PhysicalAtomState> PhysicalRowLayoutHashJoin::getState() const {
    auto state = std::make_unique<RowLayoutHashJoinState>();
    if (hashType == PhysicalHashType::PROBE) {
        state->table = table;
        std::vector<LogicalType> keyTypes;
        for (uint64_t column : probeKeys) {
            keyTypes.push_back(column < types.size() ? types[column] : LogicalType(LogicalTypeId::UNKNOWN));
        }
        state->keyChunk.initializeEmpty(keyTypes);
    }
    return state;
}

std::unique_ptr<GlobalPhysicalAtomState> PhysicalRowLayoutHashJoin::getGlobalState() const {
    auto state = std::make_unique<RowLayoutHashJoinGlobalState>();
    if (hashType == PhysicalHashType::BUILD) {
        state->table = table;
    }
    return state;
}

bool PhysicalRowLayoutHashJoin::isSink() const { return hashType == PhysicalHashType::BUILD; }

OperatorResultType PhysicalRowLayoutHashJoin::sink(ThreadContext& context, DataChunk& input,
                                                   PhysicalAtomState&, GlobalPhysicalAtomState& globalState) const {
    context.profiler.startPhysicalAtom(*this);
    if (input.count == 0) {
        context.profiler.endPhysicalAtom(input);
        return OperatorResultType::NEED_MORE_INPUT;
    }
    auto& global = static_cast<RowLayoutHashJoinGlobalState&>(globalState);
    DataChunk projected = projectColumns(input);
    DataChunk converted;
    global.table->addChunk(withStoredTypes(projected, storedTypes, converted));
    context.profiler.endPhysicalAtom(input);
    return OperatorResultType::HAVE_MORE_OUTPUT;
}

void PhysicalRowLayoutHashJoin::finalize(ThreadContext& context, GlobalPhysicalAtomState& globalState) const {
    if (hashType != PhysicalHashType::BUILD) {
        return;
    }
    context.profiler.startPhysicalAtom(*this);
    static_cast<RowLayoutHashJoinGlobalState&>(globalState).table->finalize();
    context.profiler.endPhysicalAtomFinalize();
}

void PhysicalRowLayoutHashJoin::prepareKeys(RowLayoutHashJoinState& state, DataChunk& input) const {
    for (uint64_t i = 0; i < probeKeys.size(); i++) {
        state.keyChunk.columns[i].reference(input.columns[probeKeys[i]]);
    }
    state.keyChunk.count = input.count;
    state.keyChunk.hash(state.hashes);
    state.hashes.normalify(input.count);
}

OperatorResultType PhysicalRowLayoutHashJoin::execute(ThreadContext& context, DataChunk& input, DataChunk& output,
                                                      PhysicalAtomState& state) const {
    context.profiler.startPhysicalAtom(*this);
    auto& own = static_cast<RowLayoutHashJoinState&>(state);
    if (input.count == 0) {
        output.reset();
        own.probeRow = 0;
        own.chainOffset = 0;
        context.profiler.endPhysicalAtom(output);
        return OperatorResultType::NEED_MORE_INPUT;
    }
    if (negated) {
        executeExist(own, input, output);
        context.profiler.endPhysicalAtom(output);
        own.probeRow = 0;
        own.chainOffset = 0;
        return OperatorResultType::NEED_MORE_INPUT;
    }
    executeProbe(own, input, output);
    context.profiler.endPhysicalAtom(output);
    if (own.probeRow < input.count) {
        return OperatorResultType::HAVE_MORE_OUTPUT;
    }
    own.probeRow = 0;
    own.chainOffset = 0;
    return OperatorResultType::NEED_MORE_INPUT;
}

void PhysicalRowLayoutHashJoin::executeProbe(RowLayoutHashJoinState& state, DataChunk& input,
                                             DataChunk& output) const {
    // A fresh input: the cursor is only (0, 0) before an input's first call.
    if (state.probeRow == 0 && state.chainOffset == 0) {
        prepareKeys(state, input);
    }
    while (true) {
        if (state.probeRow >= input.count) {
            output.reset();
            return;
        }
        // Fresh per call: the output's columns keep reading the probe positions downstream.
        SelectionVector probeSel(STANDARD_VECTOR_SIZE);
        state.table->probe(state.probeRow, state.chainOffset, state.keyChunk, state.hashes, probeSel,
                           state.buildSel, state.payloadChunk);
        uint64_t m = state.payloadChunk.count;
        if (m == 0) {
            continue;
        }
        output.slice(input, probeSel, m, 0);
        for (uint64_t i = 0; i < payloads.size(); i++) {
            output.columns[projectedColumns[i]].reference(state.payloadChunk.columns[i]);
        }
        output.count = m;
        return;
    }
}

void PhysicalRowLayoutHashJoin::executeExist(RowLayoutHashJoinState& state, DataChunk& input,
                                             DataChunk& output) const {
    prepareKeys(state, input);
    SelectionVector found(input.count);
    SelectionVector notFound(input.count);
    uint64_t foundCount = 0;
    uint64_t notFoundCount = 0;
    state.table->match(state.keyChunk, state.hashes, found, foundCount, notFound, notFoundCount);
    output.slice(input, notFound, notFoundCount, 0);
    output.count = notFoundCount;
}

std::string PhysicalRowLayoutHashJoin::getName() const { return "PHYSICAL_RL_HASH_JOIN"; }

std::string PhysicalRowLayoutHashJoin::toString() const {
    auto list = [](const std::vector<uint64_t>& values) {
        std::string text;
        appendPositions(text, values);
        return text + "; ";
    };
    std::string text = getName() + "( " + tables->getPredicate()->getName() + ", " + list(keys) + list(payloads) +
                       list(probeKeys) + list(projectedColumns) + list(selectedColumns);
    appendTypes(text, projectedTypes);
    return text + "; " + " )";
}

} // namespace zelkor
