/*
 * Computes grouped and ungrouped aggregates and reads them back, with one operator class playing
 * three roles. As a sink, tasks aggregate into tables of their own, combine hands these to the
 * predicate's shared partitioned table, and finalize builds it. As a source, tasks claim ranges of
 * group positions under a mutex and scan them. Within a pipeline it either looks up the group of
 * each input row or, in scan mode, repeats each input chunk once per group. The shared table must
 * be complete before a reader uses it, since readers take its size and types as fixed.
 */
#include "execution/physical_partitioned_agg_ht.hpp"

#include <algorithm>

#include "core/error_handler.hpp"
#include "engine/client_context.hpp"
#include "engine/predicate_tables.hpp"
#include "execution/constant_vector.hpp"
#include "function/function.hpp"
#include "kernels/cast/vector_cast.hpp"
#include "kernels/comparison/vector_comparison.hpp"
#include "execution/stage_text.hpp"

namespace zelkor {

namespace {

// Groups up to this many are merged into one table when the aggregate rule ends; larger results stay
// partitioned and are scanned partition after partition.
constexpr uint64_t MERGE_GROUP_LIMIT = 4095;
// Capacity of a task's grouped local table, tied to the partitioned table's own constant because
// combine passes the local table on to it.
constexpr uint64_t LOCAL_TABLE_CAPACITY = PartitionedAggHT::FRAME_SLOTS;

// Keeps the order of the positions, and repeats a type when a position repeats. For types {A, B,
// C} and positions {2, 0} the result is {C, A}. A position past the end is reported as an error
// instead of being read.
std::vector<LogicalType> typesAt(const std::vector<LogicalType>& types, const std::vector<uint64_t>& positions) {
    std::vector<LogicalType> picked;
    for (uint64_t position : positions) {
        if (position >= types.size()) {
            ErrorHandler::errorGeneric("Aggregate column " + std::to_string(position) + " is out of range for " +
                                       std::to_string(types.size()) + " columns");
        }
        picked.push_back(types[position]);
    }
    return picked;
}

// A chunk of the given types whose column i shares source column positions[i].
DataChunk referenceColumns(const DataChunk& source, const std::vector<LogicalType>& types,
                           const std::vector<uint64_t>& positions) {
    DataChunk chunk;
    chunk.initializeEmpty(types);
    chunk.reference(source, positions);
    chunk.count = source.count;
    return chunk;
}

} // namespace

// The parameters have been moved into the members by the time the body runs, so the body reads the
// lists through this->. The aggregate table has to exist on the predicate already; the sink fills
// it but does not create it.
PhysicalPartitionedAggHT::PhysicalPartitionedAggHT(const ClientContext& context, const std::vector<LogicalType>& types,
                                                   std::vector<uint64_t> projected, std::vector<uint64_t> selected,
                                                   PredicateTables* tables, std::vector<uint64_t> groupColumns,
                                                   std::vector<uint64_t> payloadColumns,
                                                   std::vector<AggregateFunction*> aggregates, bool storedInput)
    : PhysicalAtom(types, std::move(projected), std::move(selected)), context(context), tables(tables),
      groupColumns(std::move(groupColumns)), payloadColumns(std::move(payloadColumns)),
      aggregates(std::move(aggregates)), role(Role::SINK), storedInput(storedInput) {
    // Group and payload columns index the projection the sink consumes.
    groupTypes = typesAt(projectedTypes, this->groupColumns);
    // Payload columns here are positions in the projected input. In the reader roles the same
    // member holds aggregate numbers instead.
    payloadTypes = typesAt(projectedTypes, this->payloadColumns);
    if (!tables->aggregateTable) {
        ErrorHandler::errorGeneric("Predicate " + tables->getPredicate()->toString() + " has no aggregate table");
    }
}

PhysicalPartitionedAggHT::PhysicalPartitionedAggHT(const ClientContext& context, const std::vector<LogicalType>& types,
                                                   std::vector<uint64_t> projected, std::vector<uint64_t> selected,
                                                   std::vector<uint64_t> groupColumns,
                                                   std::vector<uint64_t> payloadColumns, PartitionedAggHT* table,
                                                   bool scanMode)
    : PhysicalAtom(types, std::move(projected), std::move(selected)), context(context), aggTable(table),
      groupColumns(std::move(groupColumns)), payloadColumns(std::move(payloadColumns)), role(Role::IN_PIPELINE),
      scanMode(scanMode) {
    // Runs first because it rejects a null table, which the check below dereferences. It also
    // reads role and scanMode, both already set in the initializer list.
    readerSetup();
    // A lookup merges the partitions on first use. Done here, on the planning thread, so that no task of the
    // pass ever scans the table while it is being merged.
    if (!scanMode && !aggTable->isFinalized()) {
        aggTable->finalize();
    }
}

PhysicalPartitionedAggHT::PhysicalPartitionedAggHT(const ClientContext& context, const std::vector<LogicalType>& types,
                                                   std::vector<uint64_t> projected, std::vector<uint64_t> groupColumns,
                                                   std::vector<uint64_t> payloadColumns, PartitionedAggHT* table)
    : PhysicalAtom(types), context(context), aggTable(table), groupColumns(std::move(groupColumns)),
      payloadColumns(std::move(payloadColumns)), role(Role::SOURCE) {
    // Must be set before readerSetup, which compares its length with the number of aggregates to
    // output.
    projectedColumns = std::move(projected);
    readerSetup();
}

void PhysicalPartitionedAggHT::readerSetup() {
    if (!aggTable) {
        ErrorHandler::errorGeneric("An aggregate reader needs an aggregate table");
    }
    // Readers take group types from the full output layout, because groupColumns are positions in
    // the chunk that the operator produces or probes with.
    groupTypes = typesAt(types, groupColumns);
    resultTypes = aggTable->getPayloadsTypes();
    const std::vector<LogicalType> tableGroupTypes = aggTable->getGroupTypes();
    // An empty convertedKeyTypes tells executeProbe to use the keys as they arrive. When at least
    // one type differs, the whole list is stored, including the types that agree, so that index i
    // still matches group column i.
    if (role == Role::IN_PIPELINE && !scanMode && tableGroupTypes.size() == groupTypes.size() &&
        tableGroupTypes != groupTypes) {
        convertedKeyTypes = tableGroupTypes;
    }
    // A reader's payloadColumns choose among the table's aggregates: {1, 0} outputs the second
    // aggregate and then the first. Each number is checked here, so the execution paths can index
    // the result chunk directly.
    for (uint64_t aggregate : payloadColumns) {
        if (aggregate >= resultTypes.size()) {
            ErrorHandler::errorGeneric("Aggregate " + std::to_string(aggregate) + " is out of range for " +
                                       std::to_string(resultTypes.size()) + " aggregates");
        }
    }
    if (projectedColumns.size() != payloadColumns.size()) {
        ErrorHandler::errorGeneric("An aggregate reader needs one output column per aggregate");
    }
}

namespace {

// The digits of a raw DECIMAL value written at a scale: "9223372036854775807" at 2 is "92233720368547758.07".
std::string decimalText(std::string digits, int32_t scale) {
    if (scale <= 0) {
        return digits;
    }
    // Padding leaves at least one digit before the point: "5" at scale 2 has one digit, gets 2 + 1
    // - 1 = 2 zeros to become "005", and ends as "0.05".
    if (digits.size() <= uint64_t(scale)) {
        digits.insert(0, uint64_t(scale) + 1 - digits.size(), '0');
    }
    digits.insert(digits.size() - uint64_t(scale), 1, '.');
    return digits;
}

// The scale of the DECIMAL values the table's "#sum" functions add up, or -1 when they add up none or several.
int32_t summedDecimalScale(const PartitionedAggHT* table) {
    int32_t scale = -1;
    // A null table counts as having no functions, which gives -1. Several sums are fine as long as
    // their scales agree; scales 2 and 3 together give -1, since one marker text could not fit
    // both.
    for (const AggregateFunction* function : table ? table->getAggregates() : std::vector<AggregateFunction*>{}) {
        if (function->name != "#sum" || function->arguments.empty() || !function->arguments[0].isDecimal()) {
            continue;
        }
        const int32_t own = function->arguments[0].getDecimalScale();
        if (scale >= 0 && own != scale) {
            return -1;
        }
        scale = own;
    }
    return scale;
}

// What the missing values of an overflowing group are, and how to leave them out. A DECIMAL's marker is compared
// as written ("A < 92233720368547758.07"), a filter the value itself fails.
std::string missingValuesAdvice(const SumOverflowError& error, const std::string& variable,
                                const PartitionedAggHT* table) {
    const std::string name = variable.empty() ? "the summed variable" : variable;
    std::string marker = error.missingValue;
    std::string keep = error.keepFilter;
    // A raw DECIMAL marker is unscaled digits, which would mislead if printed as they are. Without
    // a single known scale both texts are dropped, and the message falls back to describing the
    // marker in words.
    if (error.rawDecimal) {
        const int32_t scale = summedDecimalScale(table);
        marker = scale >= 0 ? decimalText(marker, scale) : std::string();
        keep = scale >= 0 ? "< " + marker : std::string();
    }
    const std::string value =
        marker.empty() ? "the largest value of its type" : marker + ", the largest value of its type,";
    std::string advice = "\nThe group holds missing values: " + name + " is " + value +
                         " where a CSV field is empty or a value is null, and takes part in the sum; leave those "
                         "rows out with a filter in the aggregate's body (or the statement's WHERE)";
    // A concrete filter is suggested just when both the variable's name and the comparison are
    // known; otherwise the general advice stands alone.
    if (!variable.empty() && !keep.empty()) {
        advice += ": " + variable + " " + keep;
    }
    return advice;
}

} // namespace

// Wraps the reads of aggregate values so that a sum overflow found there is reported with the
// rule's text. The return type follows the callback, so it serves the scans that return a row
// count as well as the fetches whose result is not used. The missing-value advice is added when
// the error says that the group holds such values.
template <class F> auto PhysicalPartitionedAggHT::readAggregates(F&& read) const {
    try {
        return read();
    } catch (const SumOverflowError& error) {
        ErrorHandler::errorGeneric(std::string(error.what()) + "\nIn rule: " + ruleText +
                                   (error.holdsMissing ? missingValuesAdvice(error, summedVariable, aggTable) : ""));
    }
}

PartitionedAggHT* PhysicalPartitionedAggHT::sinkTable() const { return tables->aggregateTable.get(); }

std::unique_ptr<PhysicalAtomState> PhysicalPartitionedAggHT::getState() const {
    return std::make_unique<PartitionedAggState>();
}

std::unique_ptr<GlobalPhysicalAtomState> PhysicalPartitionedAggHT::getGlobalState() const {
    auto state = std::make_unique<GlobalPartitionedAggState>();
    if (role == Role::SINK) {
        state->aggTable = sinkTable();
    } else {
        state->aggTable = aggTable;
        if (role == Role::SOURCE) {
            // The ranges tasks claim are fixed here; the table does not change during the pass.
            state->groupCount = aggTable->getSize();
        }
    }
    return state;
}

// A source gets one thread per started block of 4096 groups plus one at exact multiples: 4095
// groups give 1, 4096 give 2 and 10000 give 3. The added one keeps the answer above zero for an
// empty table. A sink is limited by its partition count.
uint64_t PhysicalPartitionedAggHT::getMaxThreads() const {
    switch (role) {
    case Role::SOURCE: return (aggTable->getSize() >> 12) + 1;
    case Role::SINK: return sinkTable()->getPartitionCount();
    default: return PhysicalAtom::getMaxThreads();
    }
}

bool PhysicalPartitionedAggHT::isSource() const { return role == Role::SOURCE; }

bool PhysicalPartitionedAggHT::isSink() const { return role == Role::SINK; }

// Takes one of three paths: a distinct table receives the projected rows directly, an ungrouped
// aggregate uses a local table without keys, and a grouped one uses a local table keyed by hash
// and group values. What the task keeps in its own state reaches the shared table in combine.
OperatorResultType PhysicalPartitionedAggHT::sink(ThreadContext& context, DataChunk& input, PhysicalAtomState& state,
                                                  GlobalPhysicalAtomState& globalState) const {
    context.profiler.startPhysicalAtom(*this);
    if (input.count > 0) {
        auto& own = static_cast<PartitionedAggState&>(state);
        PartitionedAggHT& table = *static_cast<GlobalPartitionedAggState&>(globalState).aggTable;
        DataChunk projected = projectColumns(input);
        DataChunk payload = referenceColumns(projected, payloadTypes, payloadColumns);
        if (table.isDistinct()) {
            // The pending rows belong to this task's state, and combine has to hand them over or
            // they would be missing from the result.
            table.addChunk(projected, own.pendingRows, storedInput);
        } else if (groupColumns.empty()) {
            // Created on the first chunk with rows, so a task that saw none has no local table and
            // adds nothing in combine.
            if (!own.localTable) {
                own.localTable = std::make_unique<AggregatePRLHashTable>(
                    this->context.getBufferManager(), std::vector<LogicalType>{}, 2, false, aggregates);
            }
            own.localTable->addChunk(payload);
        } else {
            // Comes before getGroupTypes below: the shared table is given the projected chunk
            // first, and the local table is then built with the group types it reports. Both must
            // agree for the later combine.
            table.initialize(projected);
            if (!own.localTable) {
                own.localTable = std::make_unique<AggregatePRLHashTable>(
                    this->context.getBufferManager(), table.getGroupTypes(), LOCAL_TABLE_CAPACITY, true, aggregates);
            }
            DataChunk groups = referenceColumns(projected, groupTypes, groupColumns);
            Vector hashes(LogicalType(LogicalTypeId::HASH), STANDARD_VECTOR_SIZE);
            // The lookup in executeProbe hashes its keys in the same way. A change to the hashing
            // on one side has to be made on the other, or existing groups would not be found.
            groups.hash(hashes);
            hashes.normalify(groups.count);
            own.localTable->addChunk(hashes, groups, payload);
        }
    }
    context.profiler.endPhysicalAtom(input);
    return OperatorResultType::HAVE_MORE_OUTPUT;
}

// Each task calls this after its last sink call. Ownership of the local table moves to the shared
// table, which leaves the task's pointer null, so its aggregates cannot be added a second time.
void PhysicalPartitionedAggHT::combine(ThreadContext& context, PhysicalAtomState& state,
                                       GlobalPhysicalAtomState& globalState) const {
    context.profiler.startPhysicalAtom(*this);
    auto& own = static_cast<PartitionedAggState&>(state);
    if (role == Role::SINK && own.pendingRows.getCount() > 0) {
        static_cast<GlobalPartitionedAggState&>(globalState).aggTable->combinePending(own.pendingRows);
    }
    if (role == Role::SINK && own.localTable) {
        PartitionedAggHT& table = *static_cast<GlobalPartitionedAggState&>(globalState).aggTable;
        if (!groupColumns.empty()) {
            table.combineLocalHt(std::move(own.localTable));
        } else {
            // Global aggregates collect in partition 0.
            table.merge(0, std::move(own.localTable));
        }
    }
    context.profiler.endPhysicalAtomCombine();
}

void PhysicalPartitionedAggHT::finalize(ThreadContext& context, GlobalPhysicalAtomState& globalState) const {
    context.profiler.startPhysicalAtom(*this);
    if (role == Role::SINK) {
        PartitionedAggHT& table = *static_cast<GlobalPartitionedAggState&>(globalState).aggTable;
        // The build comes before the size checks below, which decide on the predicate's types and
        // on merging.
        table.build();
        // The predicate takes the column types its rows arrived with.
        if (table.getSize() > 0 && projectedTypes.size() == tables->getTypes().size()) {
            tables->types = projectedTypes;
        }
        // A result of 4095 groups is merged here and one of 4096 is not. A lookup planned later on
        // an unmerged table merges it in its constructor, while scans read it partitioned.
        if (table.getSize() <= MERGE_GROUP_LIMIT) {
            table.finalize();
        }
    }
    context.profiler.endPhysicalAtomFinalize();
}

// Runs once per state. The zero counts make scan mode's first test, cursor against row count, load
// a batch. In getData the same flag also means that this state has already claimed its range.
void PhysicalPartitionedAggHT::prepareChunks(PartitionedAggState& state) const {
    if (!state.chunksReady) {
        state.groupChunk.initialize(groupTypes);
        state.resultChunk.initialize(resultTypes);
        state.groupChunk.count = 0;
        state.resultChunk.count = 0;
        state.chunksReady = true;
    }
}

// A state claims a single range on its first call and returns FINISHED once that range is read;
// further ranges need further states. Each call outputs at most one vector of groups.
OperatorResultType PhysicalPartitionedAggHT::getData(ThreadContext& context, DataChunk& output,
                                                     PhysicalAtomState& state,
                                                     GlobalPhysicalAtomState& globalState) const {
    context.profiler.startPhysicalAtom(*this);
    auto& own = static_cast<PartitionedAggState&>(state);
    auto finished = [&]() {
        output.count = 0;
        context.profiler.endPhysicalAtom(output);
        return OperatorResultType::FINISHED;
    };
    if (!own.chunksReady) {
        prepareChunks(own);
        auto& global = static_cast<GlobalPartitionedAggState&>(globalState);
        // The lock covers reading and advancing nextPosition together, so two tasks cannot claim
        // the same groups. The scan itself runs outside it, on positions private to this state.
        std::lock_guard<std::mutex> guard(global.mutex);
        if (global.nextPosition >= global.groupCount) {
            return finished();
        }
        uint64_t n = std::min<uint64_t>(global.groupCount - global.nextPosition, UNIT_ROW_LIMIT);
        own.position = global.nextPosition;
        global.nextPosition += n;
        own.remaining = static_cast<int64_t>(n);
    }
    if (own.remaining <= 0) {
        return finished();
    }
    uint64_t count = std::min<uint64_t>(STANDARD_VECTOR_SIZE, static_cast<uint64_t>(own.remaining));
    uint64_t read = readAggregates(
        [&]() { return aggTable->scanWithAggregates(own.position, own.groupChunk, own.resultChunk, count); });
    // Advances by what was really read, which may be less than asked for. A read of nothing ends
    // the range even if groups were still expected, so the caller cannot loop forever.
    own.position += read;
    own.remaining -= static_cast<int64_t>(read);
    if (read == 0) {
        return finished();
    }
    output.count = read;
    for (uint64_t i = 0; i < groupColumns.size(); i++) {
        output.columns[groupColumns[i]].reference(own.groupChunk.columns[i]);
    }
    // Two mappings apply at once: payloadColumns[j] picks the aggregate and projectedColumns[j]
    // the place it goes. With {2} and {5}, aggregate 2 lands in output column 5.
    for (uint64_t j = 0; j < payloadColumns.size(); j++) {
        output.columns[projectedColumns[j]].reference(own.resultChunk.columns[payloadColumns[j]]);
    }
    // Fresh buffers for the next scan: the output keeps sharing these.
    own.groupChunk.reset();
    own.resultChunk.reset();
    context.profiler.endPhysicalAtom(output);
    return OperatorResultType::HAVE_MORE_OUTPUT;
}

OperatorResultType PhysicalPartitionedAggHT::execute(ThreadContext& context, DataChunk& input, DataChunk& output,
                                                     PhysicalAtomState& state) const {
    if (scanMode) {
        return executeScanMode(context, input, output, state);
    }
    context.profiler.startPhysicalAtom(*this);
    OperatorResultType result = executeProbe(input, output);
    context.profiler.endPhysicalAtom(output);
    return result;
}

OperatorResultType PhysicalPartitionedAggHT::executeProbe(DataChunk& input, DataChunk& output) const {
    // Without group columns there is one result for the whole table. Each aggregate is fetched
    // into a vector of length 1 and then marked constant, so that this single value stands for
    // every row of the input chunk.
    if (groupColumns.empty()) {
        output.reference(input);
        for (uint64_t j = 0; j < payloadColumns.size(); j++) {
            Vector& column = output.columns[projectedColumns[j]];
            Vector value(column.getType(), 1);
            readAggregates([&]() { aggTable->fetchAggregates(value, payloadColumns[j]); });
            value.setVectorType(VectorType::CONSTANT);
            column.reference(value);
        }
        return OperatorResultType::NEED_MORE_INPUT;
    }
    if (input.count == 0) {
        output.reset();
        return OperatorResultType::NEED_MORE_INPUT;
    }
    DataChunk keys = referenceColumns(input, groupTypes, groupColumns);
    // Keys are hashed and compared in the table's group types. A row whose key changes value in that type
    // (-1 into an unsigned group, 2.5 into an integer one) has no group.
    SelectionVector exact;
    uint64_t exactCount = input.count;
    if (!convertedKeyTypes.empty()) {
        exact = SelectionVector(input.count);
        DataChunk converted;
        converted.initialize(convertedKeyTypes);
        // Null makes the first comparison look at all input rows; later ones look at the
        // survivors, so a row stays only if each converted key kept its value. For signed keys
        // {-1, 5, 7} looked up as unsigned, exact becomes {1, 2} and exactCount 2.
        const SelectionVector* current = nullptr;
        for (uint64_t i = 0; i < convertedKeyTypes.size(); i++) {
            if (convertedKeyTypes[i] == groupTypes[i]) {
                converted.columns[i].reference(keys.columns[i]);
                continue;
            }
            // The cast covers the whole chunk, including rows an earlier key ruled out, which
            // keeps the columns aligned by input row until the slice below.
            VectorOperations::castKey(keys.columns[i], converted.columns[i], input.count);
            exactCount = VectorOperations::equals(keys.columns[i], converted.columns[i], current, exactCount, &exact);
            current = &exact;
        }
        converted.count = input.count;
        if (exactCount < input.count) {
            converted.slice(exact, exactCount);
        }
        keys = std::move(converted);
    }
    Vector hashes(LogicalType(LogicalTypeId::HASH), STANDARD_VECTOR_SIZE);
    keys.hash(hashes);
    hashes.normalify(keys.count);
    DataChunk results;
    results.initialize(resultTypes);
    SelectionVector found(keys.count);
    // Saved because the fetch lowers keys.count to the number of keys that have a group. The
    // difference tells whether rows were dropped.
    const uint64_t probed = keys.count;
    readAggregates([&]() { aggTable->fetchAggregates(hashes, keys, results, found); });
    if (keys.count == 0) {
        output.reset();
        return OperatorResultType::NEED_MORE_INPUT;
    }
    output.reference(input);
    if (exactCount < input.count) {
        // Result j is the group of exact key found[j], or of exact key j when every key found one: `found` then
        // lists the keys in the order the probe met them, which is not the results' order. Back to input rows.
        const bool allFound = keys.count == probed;
        // With exact {1, 2, 5} and found {0, 2}, two of three keys matched and the rows become 1
        // and 5. Had all three matched, entry j would simply be exact row j. Writing in place
        // works because entry j is read before it is overwritten and not needed afterwards.
        for (uint64_t j = 0; j < keys.count; j++) {
            found.set(j, exact.get(allFound ? j : found.get(j)));
        }
        output.slice(found, keys.count);
    } else if (keys.count < probed) {
        output.slice(found, keys.count);
    }
    // The aggregates are attached after the slice, since row j of the results already belongs to
    // output row j; slicing them along with the input would select a second time.
    for (uint64_t j = 0; j < payloadColumns.size(); j++) {
        output.columns[projectedColumns[j]].reference(results.columns[payloadColumns[j]]);
    }
    output.count = keys.count;
    // A key has at most one group, so a single call finishes the input.
    return OperatorResultType::NEED_MORE_INPUT;
}

OperatorResultType PhysicalPartitionedAggHT::executeScanMode(ThreadContext& context, DataChunk& input,
                                                             DataChunk& output, PhysicalAtomState& state) const {
    context.profiler.startPhysicalAtom(*this);
    auto& own = static_cast<PartitionedAggState&>(state);
    // Each input row is repeated once per group: no input rows, no output rows. An earlier stage that keeps no
    // row (a probe of another aggregate that finds no group) still hands on its empty chunk.
    if (input.count == 0) {
        output.reset();
        context.profiler.endPhysicalAtom(output);
        return OperatorResultType::NEED_MORE_INPUT;
    }
    prepareChunks(own);
    // The loaded batch is used up, or this is the first call. The batch outlives a call because
    // each call emits the input for just one group.
    if (own.cursor >= own.groupChunk.count) {
        // An earlier input ended by reaching the end of the table, so this one starts again at the
        // first group. Without the rewind, just the first input would be paired with groups.
        if (own.exhausted) {
            own.exhausted = false;
            own.position = 0;
            own.groupChunk.count = 0;
        }
        own.cursor = 0;
        // Fresh buffers: the previous batch may still be read through an earlier output.
        own.groupChunk.reset();
        own.resultChunk.reset();
        uint64_t read = readAggregates([&]() {
            return aggTable->scanWithAggregates(own.position, own.groupChunk, own.resultChunk, STANDARD_VECTOR_SIZE);
        });
        own.position += read;
        // The end shows up as an extra call: with 3 groups, calls one to three return the input
        // with one group each, and the fourth reads nothing, returns an empty chunk and asks for
        // the next input.
        if (read == 0) {
            own.exhausted = true;
            output.reset();
            context.profiler.endPhysicalAtom(output);
            return OperatorResultType::NEED_MORE_INPUT;
        }
    }
    output.reference(input);
    output.count = input.count;
    // The input columns are shared as they are, and the group's key and aggregate values are laid
    // over them as constant vectors, so no input row is copied for each group.
    for (uint64_t i = 0; i < groupColumns.size(); i++) {
        Vector& column = output.columns[groupColumns[i]];
        column = constantVector(column.getType(), own.groupChunk.getValue(i, own.cursor));
    }
    for (uint64_t j = 0; j < payloadColumns.size(); j++) {
        Vector& column = output.columns[projectedColumns[j]];
        column = constantVector(column.getType(), own.resultChunk.getValue(payloadColumns[j], own.cursor));
    }
    // Advanced after both loops, which have to read the key and the aggregates of the same group.
    own.cursor++;
    context.profiler.endPhysicalAtom(output);
    return OperatorResultType::HAVE_MORE_OUTPUT;
}

std::string PhysicalPartitionedAggHT::getName() const { return "PHYSICAL_PARTITIONED_AGGREGATE"; }

// Readers are built without a predicate and without a function list, so for them the predicate is
// left out and the function section stays empty; the separators are still written, which keeps the
// sections in the same order for each role.
std::string PhysicalPartitionedAggHT::toString() const {
    std::string text = getName() + "( ";
    if (tables) {
        text += tables->getPredicate()->toString() + ", ";
    }
    appendPositions(text, groupColumns);
    text += "; ";
    appendPositions(text, payloadColumns);
    text += "; ";
    for (const AggregateFunction* function : aggregates) {
        text += function->name + ", ";
    }
    text += "; ";
    appendPositions(text, projectedColumns);
    text += "; ";
    appendTypes(text, types);
    return text + " )";
}

} // namespace zelkor
