/*
 * Joins chunks against a row-layout hash table, as the sink that builds the table or as the
 * in-pipeline operator that probes it. The build adds its projected input to the table, which
 * finalize completes before it can be probed. A probe first converts its keys to the table's key
 * types and hashes them, then either emits one batch of matches per call or, when negated, passes
 * on the input rows without a match. The probing task's state carries the prepared keys, the
 * selection of usable rows and a cursor, so a call can resume within the same input.
 */
#include "execution/physical_row_layout_hash_join.hpp"

#include "kernels/cast/vector_cast.hpp"
#include "kernels/comparison/vector_comparison.hpp"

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
                                                     std::vector<uint64_t> probeKeys, bool negated,
                                                     std::shared_ptr<RowLayoutJoinHashTable> ownTable)
    : PhysicalAtom(types, std::move(projectedColumns), std::move(selectedColumns)), context(context),
      tables(tables), ownTable(std::move(ownTable)), keys(std::move(keys)), payloads(std::move(payloads)),
      probeKeys(std::move(probeKeys)),
      hashType(PhysicalHashType::PROBE), negated(negated) {
    // The bare names are the caller's lists, already moved from; the operator's own copies need
    // the this-> prefix. That also holds for the size checks below, which would otherwise read the
    // emptied parameters.
    projectedColumns.clear();
    selectedColumns.clear();
    if (this->probeKeys.size() != this->keys.size()) {
        ErrorHandler::errorGeneric("A hash join needs one probe column per key column");
    }
    // executeProbe writes payload i to output column projectedColumns[i], so a shorter list would
    // be read past its end. A negated join outputs no payload and is exempt.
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
                                                     PhysicalHashType hashType,
                                                     std::shared_ptr<RowLayoutJoinHashTable> ownTable)
    : PhysicalAtom(types, std::move(projectedColumns), std::move(selectedColumns)), context(context),
      tables(tables), ownTable(std::move(ownTable)), keys(std::move(keys)), payloads(std::move(payloads)),
      hashType(hashType) {
    projectedColumns.clear();
    selectedColumns.clear();
    lookUpTable();
}

// A table passed in by the caller takes precedence over the predicate's table for these keys and
// payloads. The predicate tables are needed in both cases, since the stored types come from them,
// so tables must not be null even with an own table.
void PhysicalRowLayoutHashJoin::lookUpTable() {
    if (keys.empty()) {
        ErrorHandler::errorGeneric("A hash join needs at least one key column");
    }
    table = ownTable ? ownTable.get() : tables->getJoinRLHashTable(keys, payloads).get();
    storedTypes = tables->getTypes();
}

std::unique_ptr<PhysicalAtomState> PhysicalRowLayoutHashJoin::getState() const {
    auto state = std::make_unique<RowLayoutHashJoinState>();
    if (hashType == PhysicalHashType::PROBE) {
        state->table = table;
        // Keys are hashed and compared in the table's key types: a probe column of another type is converted.
        const std::vector<LogicalType> tableTypes = table->getTypes();
        std::vector<LogicalType> probeTypes;
        std::vector<LogicalType> keyTypes;
        // Pairs each probe column's type with the type of the same key in the table. A position
        // beyond the known input types counts as UNKNOWN, and a key beyond the table's types keeps
        // the probe type, which means no conversion.
        for (uint64_t i = 0; i < probeKeys.size(); i++) {
            probeTypes.push_back(probeKeys[i] < types.size() ? types[probeKeys[i]]
                                                             : LogicalType(LogicalTypeId::UNKNOWN));
            keyTypes.push_back(i < tableTypes.size() ? tableTypes[i] : probeTypes.back());
        }
        state->initializeKeys(probeTypes, keyTypes);
    }
    return state;
}

// The table is set only for a build, because sink and finalize are the methods that read it from
// here; a probe takes it from its task state.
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
    // Declared outside the call so that columns converted to the stored types stay alive until
    // addChunk has returned.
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
    RowLayoutJoinHashTable& built = *static_cast<RowLayoutHashJoinGlobalState&>(globalState).table;
    // When the table refers to stored rows, the references must be in place before
    // built.finalize() completes it. An empty size list is passed on as null rather than as an
    // empty selection of rows.
    if (referencesRows) {
        tables->referenceRowsInto(built, referencedSource,
                                  referencedRows.sizes.empty() ? nullptr : &referencedRows);
    }
    built.finalize();
    context.profiler.endPhysicalAtomFinalize();
}

// Finishes on the first call without a row. A build that gets its rows by reference in finalize
// needs none streamed through the pipeline.
OperatorResultType PhysicalStoredRowsScan::getData(ThreadContext& context, DataChunk& output, PhysicalAtomState&,
                                                   GlobalPhysicalAtomState&) const {
    context.profiler.startPhysicalAtom(*this);
    output.count = 0;
    context.profiler.endPhysicalAtom(output);
    return OperatorResultType::FINISHED;
}

// Sets up one slot per key: a null entry in converted marks a column whose types already agree, to
// be used directly, and the others get a vector for the cast values. Those vectors hold
// STANDARD_VECTOR_SIZE values, so an input chunk must not be larger. Both type lists must have the
// same length.
void ProbeKeys::initializeKeys(const std::vector<LogicalType>& probeTypes, const std::vector<LogicalType>& keyTypes) {
    converted.clear();
    anyConverted = false;
    for (uint64_t i = 0; i < keyTypes.size(); i++) {
        if (probeTypes[i] != keyTypes[i]) {
            converted.push_back(std::make_unique<Vector>(keyTypes[i], STANDARD_VECTOR_SIZE));
            anyConverted = true;
        } else {
            converted.push_back(nullptr);
        }
    }
    keyChunk = DataChunk();
    keyChunk.initializeEmpty(keyTypes);
}

// Fills keyChunk and hashes for one input. When sliced is set, row j of keyChunk is input row
// exactSel[j], so callers must map the positions they get from the table back before touching the
// input. Without it the two numberings are the same.
void PhysicalRowLayoutHashJoin::prepareKeys(ProbeKeys& state, DataChunk& input,
                                            const std::vector<uint64_t>& probeKeys) {
    state.sliced = false;
    if (!state.anyConverted) {
        for (uint64_t i = 0; i < probeKeys.size(); i++) {
            state.keyChunk.columns[i].reference(input.columns[probeKeys[i]]);
        }
        state.keyChunk.count = input.count;
    } else {
        // Rows whose keys change value in the table's key type (2.5 into an integer key, say) match nothing.
        uint64_t exact = input.count;
        const SelectionVector* current = nullptr;
        for (uint64_t i = 0; i < probeKeys.size(); i++) {
            if (!state.converted[i]) {
                continue;
            }
            Vector& probe = input.columns[probeKeys[i]];
            VectorOperations::castKey(probe, *state.converted[i], input.count);
            // Comparing the probe value with its cast value keeps the rows that survived
            // unchanged. With keys 1, 2.5, 3, 4.5 cast to integers, exactSel becomes 0, 2 and
            // exact becomes 2. Each further converted column narrows that same selection, so a row
            // stays only if all its keys are exact; equals reads and writes exactSel at once here.
            exact = VectorOperations::equals(probe, *state.converted[i], current, exact, &state.exactSel);
            current = &state.exactSel;
        }
        state.sliced = exact < input.count;
        // Runs only after every column was checked, since one inexact key drops the row from all
        // key columns, the unconverted ones included.
        for (uint64_t i = 0; i < probeKeys.size(); i++) {
            Vector& key = state.converted[i] ? *state.converted[i] : input.columns[probeKeys[i]];
            if (state.sliced) {
                state.keyChunk.columns[i].slice(key, state.exactSel, exact);
            } else {
                state.keyChunk.columns[i].reference(key);
            }
        }
        state.keyChunk.count = exact;
    }
    // Hashing follows the conversion, because equal keys must be hashed in the same type as the
    // table's to meet there.
    state.keyChunk.hash(state.hashes);
    state.hashes.normalify(state.keyChunk.count);
}

OperatorResultType PhysicalRowLayoutHashJoin::execute(ThreadContext& context, DataChunk& input, DataChunk& output,
                                                      PhysicalAtomState& state) const {
    context.profiler.startPhysicalAtom(*this);
    auto& own = static_cast<RowLayoutHashJoinState&>(state);
    // The cursor goes back to (0, 0) whenever an input is done, here and below. executeProbe takes
    // that value as the sign of a new input, so a leftover cursor would make it probe with the
    // previous input's keys.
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
    // Key rows are left, so the same input has to come back with the cursor untouched. The limit
    // is keyChunk.count, not input.count, as rows with inexact keys are never probed.
    if (own.probeRow < own.keyChunk.count) {
        return OperatorResultType::HAVE_MORE_OUTPUT;
    }
    own.probeRow = 0;
    own.chainOffset = 0;
    return OperatorResultType::NEED_MORE_INPUT;
}

// Emits at most one non-empty batch per call, resuming at probeRow and, within that row's matches,
// at chainOffset. The loop relies on the table's probe to advance this cursor.
void PhysicalRowLayoutHashJoin::executeProbe(RowLayoutHashJoinState& state, DataChunk& input,
                                             DataChunk& output) const {
    // A fresh input: the cursor is only (0, 0) before an input's first call.
    if (state.probeRow == 0 && state.chainOffset == 0) {
        prepareKeys(state, input, probeKeys);
    }
    while (true) {
        if (state.probeRow >= state.keyChunk.count) {
            output.reset();
            return;
        }
        // Fresh per call: the output's columns keep reading the probe positions downstream.
        SelectionVector probeSel(STANDARD_VECTOR_SIZE);
        state.table->probe(state.probeRow, state.chainOffset, state.keyChunk, state.hashes, probeSel,
                           state.buildSel, state.payloadChunk);
        uint64_t m = state.payloadChunk.count;
        // An empty batch does not mean the input is done, so probing goes on until a match turns
        // up or the key rows run out.
        if (m == 0) {
            continue;
        }
        if (state.sliced) {
            // Key rows back to input rows.
            for (uint64_t j = 0; j < m; j++) {
                // With exactSel 0, 2, a match for key row 1 belongs to input row 2.
                probeSel.set(j, state.exactSel.get(probeSel.get(j)));
            }
        }
        // The slice repeats an input row once for each of its matches in the batch; the payload
        // columns are then put in their own output positions.
        output.slice(input, probeSel, m, 0);
        for (uint64_t i = 0; i < payloads.size(); i++) {
            output.columns[projectedColumns[i]].reference(state.payloadChunk.columns[i]);
        }
        output.count = m;
        return;
    }
}

// Handles the whole input in one call, since each row is output at most once. Without slicing, the
// notFound list from match already holds input rows and is used as it is.
void PhysicalRowLayoutHashJoin::executeExist(RowLayoutHashJoinState& state, DataChunk& input,
                                             DataChunk& output) const {
    prepareKeys(state, input, probeKeys);
    SelectionVector found(input.count);
    SelectionVector notFound(input.count);
    uint64_t foundCount = 0;
    uint64_t notFoundCount = 0;
    state.table->match(state.keyChunk, state.hashes, found, foundCount, notFound, notFoundCount);
    if (state.sliced) {
        // Rows that could not match pass as well; the survivors keep their input order.
        state.matched.assign(input.count, false);
        // Say 4 input rows have exactSel 0, 2 and the table finds key row 1. Only input row 2 is
        // marked, so rows 0, 1 and 3 pass: row 0 was looked up in vain, and 1 and 3 had inexact
        // keys. The list from match is rebuilt from scratch because it counts key rows and lacks
        // the inexact ones.
        for (uint64_t j = 0; j < foundCount; j++) {
            state.matched[state.exactSel.get(found.get(j))] = true;
        }
        notFoundCount = 0;
        for (uint64_t row = 0; row < input.count; row++) {
            if (!state.matched[row]) {
                notFound.set(notFoundCount++, sel_t(row));
            }
        }
    }
    output.slice(input, notFound, notFoundCount, 0);
    output.count = notFoundCount;
}

std::string PhysicalRowLayoutHashJoin::getName() const { return "PHYSICAL_RL_HASH_JOIN"; }

// A build has no probe keys, but the separator of that list is still written, so the fields keep
// their order for both kinds.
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
