/*
 * Joins input rows with a predicate's stored rows through a hash table, in three roles of one
 * class that must run in order. As BUILD, sink adds rows with their hashes and finalize sets up
 * the directory; as SCAN, getData builds ranges of buckets and finalize marks the table ready; as
 * PROBE, execute looks input rows up and gives the matching pairs. The roles meet only in the
 * table, which each constructor fetches from the predicate's tables by key and payload columns.
 */
#include "execution/physical_hash_join.hpp"

#include "core/error_handler.hpp"
#include "engine/predicate_tables.hpp"
#include "execution/stage_text.hpp"

namespace zelkor {

namespace {

// Directory words keep a bucket's end row in their low 48 bits.
constexpr uint64_t DIRECTORY_END_MASK = (uint64_t{1} << 48) - 1;

} // namespace

PhysicalHashJoin::PhysicalHashJoin(const std::vector<LogicalType>& types, std::vector<uint64_t>& projectedColumns,
                                   std::vector<uint64_t>& selectedColumns, PredicateTables* tables,
                                   std::vector<uint64_t> keys, std::vector<uint64_t> payloads,
                                   std::vector<uint64_t> probeKeys, std::vector<Expression>& conditions)
    : PhysicalAtom(types, std::move(projectedColumns), std::move(selectedColumns)), tables(tables),
      keys(std::move(keys)), payloads(std::move(payloads)), probeKeys(std::move(probeKeys)),
      conditions(std::move(conditions)), hashType(PhysicalHashType::PROBE) {
    projectedColumns.clear();
    selectedColumns.clear();
    conditions.clear();
    if (this->keys.empty() || this->probeKeys.size() != this->keys.size()) {
        ErrorHandler::errorGeneric("A hash join needs one probe column per key column, and at least one");
    }
    // Rows of one bucket may carry different keys: leading with equality on every key pair keeps the probe
    // from pairing them.
    for (uint64_t i = 0; i < this->keys.size(); i++) {
        // These equalities stay the first entries, one per key and in key order: startInput tells
        // them from the other conditions by their index alone.
        joinConditions.push_back(JoinCondition{this->probeKeys[i], this->keys[i], Binop::EQ});
    }
    for (const Expression& condition : this->conditions) {
        if (condition.getLeft().columns.empty() || condition.getRight().columns.empty()) {
            ErrorHandler::errorGeneric("A join condition needs a column on each side");
        }
        JoinCondition translated{condition.getLeft().columns[0], condition.getRight().columns[0],
                                 condition.getBinop()};
        // A condition that repeats a key equality, or an earlier condition, would only be tested
        // twice on each pair. With probe key 0 and key 2, a condition 0 = 2 is dropped here.
        bool present = false;
        for (const JoinCondition& existing : joinConditions) {
            present = present || (existing.probeColumn == translated.probeColumn &&
                                  existing.buildColumn == translated.buildColumn && existing.binop == translated.binop);
        }
        if (!present) {
            joinConditions.push_back(translated);
        }
    }
    // Only a raw pointer is kept, and the states copy it, so the table must stay owned elsewhere
    // for as long as this operator and its states are used.
    table = tables->getJoinHashTable(this->keys, this->payloads).get();
}

// Serves the roles that fill the table. No probe columns or conditions are set, so an operator
// made here cannot be used to probe.
PhysicalHashJoin::PhysicalHashJoin(const std::vector<LogicalType>& types, std::vector<uint64_t>& projectedColumns,
                                   std::vector<uint64_t>& selectedColumns, PredicateTables* tables,
                                   std::vector<uint64_t> keys, std::vector<uint64_t> payloads,
                                   PhysicalHashType hashType)
    : PhysicalAtom(types, std::move(projectedColumns), std::move(selectedColumns)), tables(tables),
      keys(std::move(keys)), payloads(std::move(payloads)), hashType(hashType) {
    projectedColumns.clear();
    selectedColumns.clear();
    if (this->keys.empty()) {
        ErrorHandler::errorGeneric("A hash join needs at least one key column");
    }
    table = tables->getJoinHashTable(this->keys, this->payloads).get();
}

std::unique_ptr<PhysicalAtomState> PhysicalHashJoin::getState() const {
    auto state = std::make_unique<HashJoinState>();
    state->table = table;
    return state;
}

std::unique_ptr<GlobalPhysicalAtomState> PhysicalHashJoin::getGlobalState() const {
    auto state = std::make_unique<HashJoinGlobalState>();
    state->table = table;
    return state;
}

bool PhysicalHashJoin::isSource() const { return hashType == PhysicalHashType::SCAN; }

// PROBE is neither source nor sink; it works through execute in between.
bool PhysicalHashJoin::isSink() const { return hashType == PhysicalHashType::BUILD; }

// The directory holds running end rows, so a bucket's size is its end less the end before it: ends
// 3, 3, 7 give sizes 3, 0, 4. Before there is a directory the list is empty.
std::vector<uint64_t> PhysicalHashJoin::readBucketSizes() const {
    std::vector<uint64_t> sizes;
    const uint64_t* directory = table->getDirectory();
    if (!directory) {
        return sizes;
    }
    uint64_t previous = 0;
    for (uint64_t b = 0; b < table->getBuckets(); b++) {
        uint64_t end = directory[b] & DIRECTORY_END_MASK;
        sizes.push_back(end - previous);
        previous = end;
    }
    return sizes;
}

// For SCAN, cuts the buckets into ranges with a cursor of its own, as a trial run of what getData
// hands out. The count starts at one, so three ranges give 4 and a table without buckets still
// gets one task. The directory must exist by then, or the ranges go uncounted.
uint64_t PhysicalHashJoin::getMaxThreads() const {
    if (hashType != PhysicalHashType::SCAN) {
        return PhysicalAtom::getMaxThreads();
    }
    std::vector<uint64_t> sizes = readBucketSizes();
    uint64_t cursor = 0;
    uint64_t from = 0;
    uint64_t to = 0;
    uint64_t calls = 1;
    while (GlobalPhysicalAtomState::getNextBucket(from, to, cursor, sizes)) {
        calls++;
    }
    return calls;
}

OperatorResultType PhysicalHashJoin::sink(ThreadContext& context, DataChunk& input, PhysicalAtomState&,
                                          GlobalPhysicalAtomState& globalState) const {
    context.profiler.startPhysicalAtom(*this);
    if (input.count > 0) {
        // Key positions refer to the projected chunk, not to the input, so the projection has to
        // come before the hashing.
        DataChunk projected = projectColumns(input);
        Vector hashes(LogicalType(LogicalTypeId::HASH), STANDARD_VECTOR_SIZE);
        projected.hash(hashes, keys);
        hashes.normalify(projected.count);
        static_cast<HashJoinGlobalState&>(globalState).table->addDataChunkSel(hashes, projected);
    }
    context.profiler.endPhysicalAtom(input);
    return OperatorResultType::NEED_MORE_INPUT;
}

// Nothing to merge: sink writes straight into the shared table and keeps no rows in the task's
// state.
void PhysicalHashJoin::combine(ThreadContext& context, PhysicalAtomState&, GlobalPhysicalAtomState&) const {
    context.profiler.startPhysicalAtom(*this);
    context.profiler.endPhysicalAtom();
}

// Must run after the last sink or getData call of its pipeline: the directory is set up from all
// the rows, and the table may be called ready only once every range is built.
void PhysicalHashJoin::finalize(ThreadContext& context, GlobalPhysicalAtomState& globalState) const {
    context.profiler.startPhysicalAtom(*this);
    JoinHashTable& joinTable = *static_cast<HashJoinGlobalState&>(globalState).table;
    if (hashType == PhysicalHashType::BUILD) {
        joinTable.initDirectory();
    } else if (hashType == PhysicalHashType::SCAN) {
        joinTable.clearStats();
        joinTable.setReady();
    }
    context.profiler.endPhysicalAtomFinalize();
}

OperatorResultType PhysicalHashJoin::getData(ThreadContext& context, DataChunk& output, PhysicalAtomState&,
                                             GlobalPhysicalAtomState& globalState) const {
    context.profiler.startPhysicalAtom(*this);
    auto& global = static_cast<HashJoinGlobalState&>(globalState);
    uint64_t from = 0;
    uint64_t to = 0;
    bool taken = false;
    {
        std::lock_guard<std::mutex> guard(global.mutex);
        // The sizes are read once, under the lock and before the first range is built, so all
        // tasks cut the same list and no bucket is handed out twice.
        if (!global.sizesReady) {
            global.sizesReady = true;
            global.cursor = 0;
            global.bucketSizes = readBucketSizes();
        }
        taken = GlobalPhysicalAtomState::getNextBucket(from, to, global.cursor, global.bucketSizes);
    }
    // Disjoint bucket ranges build without a lock.
    if (taken) {
        global.table->build(from, to);
    }
    // The result is the built table, so no rows leave here. A call builds at most one range and
    // then reports FINISHED, which is why getMaxThreads counts the ranges.
    output.count = 0;
    context.profiler.endPhysicalAtom(output);
    return OperatorResultType::FINISHED;
}

// Prepares one input for probing: the probe chunk gets the converted keys as its first columns and
// all input columns after them, so that conditions can read both from one chunk.
void PhysicalHashJoin::startInput(HashJoinState& state, DataChunk& input) const {
    const uint64_t keyCount = probeKeys.size();
    std::vector<LogicalType> probeTypes;
    for (uint64_t column : probeKeys) {
        if (column >= input.columnCount()) {
            ErrorHandler::errorGeneric("Hash join probe column " + std::to_string(column) + " of an input of " +
                                       std::to_string(input.columnCount()) + " columns");
        }
        probeTypes.push_back(input.columns[column].getType());
    }
    // Runs for a task's first input and again when the key types change. The conditions are empty
    // only before the first run, as there is at least one key.
    if (probeTypes != state.probeTypes || state.conditions.empty()) {
        // Keys are hashed and compared in the build keys' types, as the table hashed them.
        DataChunk& build = state.table->getDataChunk();
        std::vector<LogicalType> keyTypes;
        for (uint64_t i = 0; i < keyCount; i++) {
            keyTypes.push_back(keys[i] < build.columnCount() ? build.columns[keys[i]].getType() : probeTypes[i]);
        }
        state.initializeKeys(probeTypes, keyTypes);
        state.probeTypes = probeTypes;
        // Copied afresh from the untranslated list; shifting the state's own positions again would
        // move them by the key count twice.
        state.conditions = joinConditions;
        for (uint64_t k = 0; k < state.conditions.size(); k++) {
            // With two keys, conditions 0 and 1 read the converted keys in columns 0 and 1, while
            // a later condition on input column 1 reads column 3.
            state.conditions[k].probeColumn = k < keyCount ? k : state.conditions[k].probeColumn + keyCount;
        }
    }
    PhysicalRowLayoutHashJoin::prepareKeys(state, input, probeKeys);
    std::vector<LogicalType> chunkTypes = state.keyChunk.getTypes();
    for (const auto& column : input.columns) {
        chunkTypes.push_back(column.getType());
    }
    state.probeChunk = DataChunk();
    state.probeChunk.initializeEmpty(chunkTypes);
    for (uint64_t i = 0; i < keyCount; i++) {
        state.probeChunk.columns[i].reference(state.keyChunk.columns[i]);
    }
    for (uint64_t c = 0; c < input.columnCount(); c++) {
        if (state.sliced) {
            // The prepared keys may cover only some input rows, and the input columns must be cut
            // to the same rows to stay aligned. With exactSel 0, 2, 5, probe row 1 is input row 2.
            state.probeChunk.columns[keyCount + c].slice(input.columns[c], state.exactSel, state.keyChunk.count);
        } else {
            state.probeChunk.columns[keyCount + c].reference(input.columns[c]);
        }
    }
    state.probeChunk.count = state.keyChunk.count;
    state.buckets = state.table->calculateBucketVector(state.hashes, state.probeChunk.count);
}

// Gives one batch of pairs per call and keeps its place in probeRow and bucketOffset. The same
// input must come back until NEED_MORE_INPUT, since the prepared probe chunk is not rebuilt in
// between.
OperatorResultType PhysicalHashJoin::execute(ThreadContext& context, DataChunk& input, DataChunk& output,
                                             PhysicalAtomState& state) const {
    context.profiler.startPhysicalAtom(*this);
    auto& own = static_cast<HashJoinState&>(state);
    if (input.count > 0) {
        // A fresh input: the cursor is only (0, 0) before an input's first call.
        if (own.probeRow == 0 && own.bucketOffset == 0) {
            startInput(own, input);
        }
        DataChunk& build = own.table->getDataChunk();
        while (own.probeRow < own.probeChunk.count) {
            // Fresh per call: the output's columns keep reading these positions downstream.
            SelectionVector selProbe(STANDARD_VECTOR_SIZE);
            SelectionVector selBuild(STANDARD_VECTOR_SIZE);
            // Moves the cursor forward itself. A call may find no pair before the input is used
            // up; the loop then probes on, so that no empty chunk is given with HAVE_MORE_OUTPUT.
            uint64_t pairs = own.table->probe(own.probeRow, own.bucketOffset, own.probeChunk, own.hashes,
                                              own.buckets, selProbe, selBuild, own.conditions);
            if (pairs > 0) {
                if (own.sliced) {
                    // Probe chunk rows back to input rows.
                    sel_t* rows = selProbe.data();
                    for (uint64_t j = 0; j < pairs; j++) {
                        rows[j] = static_cast<sel_t>(own.exactSel.get(rows[j]));
                    }
                }
                // Slices the input, not the probe chunk, so the positions must have been mapped
                // back to input rows by now. Pair j joins input row selProbe[j] with stored row
                // selBuild[j].
                output.slice(input, selProbe, pairs, 0);
                DataChunk selected = selectColumns(build);
                output.slice(selected, selBuild, pairs, projectedColumns);
                context.profiler.endPhysicalAtom(output);
                return OperatorResultType::HAVE_MORE_OUTPUT;
            }
        }
    }
    // Back to (0, 0), which makes the next call prepare its input anew; otherwise it would probe
    // with the keys of this one.
    own.probeRow = 0;
    own.bucketOffset = 0;
    output.reset();
    context.profiler.endPhysicalAtom(output);
    return OperatorResultType::NEED_MORE_INPUT;
}

std::string PhysicalHashJoin::getName() const { return "PHYSICAL_HASH_JOIN"; }

std::string PhysicalHashJoin::toString() const {
    // Each list ends with its own separator, even an empty one, so the lists keep their places in
    // the text.
    auto list = [](const std::vector<uint64_t>& values) {
        std::string text;
        appendPositions(text, values);
        return text + "; ";
    };
    std::string text = getName() + "( " + tables->getPredicate()->getName() + ", " + list(keys) + list(probeKeys) +
                       list(projectedColumns) + list(selectedColumns);
    appendTypes(text, projectedTypes);
    return text + "; " + " )";
}

} // namespace zelkor
