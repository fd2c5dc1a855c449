/*
 * Keeps a predicate's hash tables so that later plans can reuse them: join tables found by their
 * key and payload columns, and a single aggregate table. A row-layout join table is paired with a
 * record of what it was filled from. Outside a recursion that record is the change counter; inside
 * one it is the end of the rows held in each partition. fillOf compares the record with the stored
 * rows and decides how much must be read, markJoinRLHashTableFilled then moves the record forward
 * and returns the ranges to read, and resetJoinRLHashTable wipes it along with the table.
 */
#include "engine/client_context.hpp"
#include "engine/predicate_tables.hpp"

namespace zelkor {

std::unique_ptr<JoinHashTable>& PredicateTables::getJoinHashTable(const std::vector<uint64_t>& keys,
                                                                  const std::vector<uint64_t>& payloads) {
    for (auto& table : joinHashTables) {
        if (table->checkKeys(keys, payloads)) {
            return table;
        }
    }
    // The row count of this moment is passed to the new table; a later hit returns the table
    // without passing a newer count.
    joinHashTables.push_back(std::make_unique<JoinHashTable>(*predicate, keys, payloads, getCount()));
    return joinHashTables.back();
}

// Unlike getJoinHashTable, a miss here creates nothing, so a caller can ask without changing the
// cache.
bool PredicateTables::existJoinHashTable(const std::vector<uint64_t>& keys,
                                         const std::vector<uint64_t>& payloads) const {
    for (const auto& table : joinHashTables) {
        if (table->checkKeys(keys, payloads)) {
            return true;
        }
    }
    return false;
}

std::unique_ptr<PartitionedAggHT>&
PredicateTables::createPartitionedAggHashTable(const std::vector<uint64_t>& groups,
                                               const std::vector<uint64_t>& payloads,
                                               const std::vector<AggregateFunction*>& functions,
                                               uint64_t estimatedGroups) {
    // There is one aggregate table per predicate. The first call fixes its groups, payloads and
    // functions, and later calls get that table back whatever they pass.
    if (!aggregateTable) {
        if (!context) {
            ErrorHandler::errorGeneric("Predicate " + predicate->getLabel() + " has no context for a hash table");
        }
        aggregateTable = std::make_unique<PartitionedAggHT>(*context, groups, payloads, functions, estimatedGroups,
                                                            AGGREGATE_PARTITIONS);
    }
    return aggregateTable;
}

JoinTableCacheEntry* PredicateTables::findJoinRLHashTable(const std::vector<uint64_t>& keys,
                                                          const std::vector<uint64_t>& payloads) {
    for (JoinTableCacheEntry& entry : joinRLHashTables) {
        if (entry.table->checkKeysAndPayloads(keys, payloads)) {
            return &entry;
        }
    }
    return nullptr;
}

bool PredicateTables::existJoinRLHashTable(const std::vector<uint64_t>& keys,
                                           const std::vector<uint64_t>& payloads) const {
    for (const JoinTableCacheEntry& entry : joinRLHashTables) {
        if (entry.table->checkKeysAndPayloads(keys, payloads)) {
            return true;
        }
    }
    return false;
}

void PredicateTables::createJoinRLHashTable(const std::vector<LogicalType>& columnTypes,
                                            const std::vector<uint64_t>& keys,
                                            const std::vector<uint64_t>& payloads) {
    // Keeps one entry per pair of keys and payloads, because lookups stop at the first match and
    // would never reach a second.
    if (findJoinRLHashTable(keys, payloads)) {
        return;
    }
    if (!context) {
        ErrorHandler::errorGeneric("Predicate " + predicate->getLabel() + " has no context for a hash table");
    }
    JoinTableCacheEntry entry;
    entry.table = std::make_unique<RowLayoutJoinHashTable>(context->getBufferManager(), columnTypes, keys, payloads,
                                                           JOIN_TABLE_CAPACITY, true);
    joinRLHashTables.push_back(std::move(entry));
}

std::unique_ptr<RowLayoutJoinHashTable>& PredicateTables::getJoinRLHashTable(const std::vector<uint64_t>& keys,
                                                                             const std::vector<uint64_t>& payloads) {
    if (JoinTableCacheEntry* entry = findJoinRLHashTable(keys, payloads)) {
        return entry->table;
    }
    createJoinRLHashTable(types, keys, payloads);
    // The lookup above missed, so the create call has just appended and the last entry is the one
    // wanted.
    return joinRLHashTables.back().table;
}

bool PredicateTables::isJoinRLHashTableCurrent(const std::vector<uint64_t>& keys,
                                               const std::vector<uint64_t>& payloads) {
    const JoinTableCacheEntry* entry = findJoinRLHashTable(keys, payloads);
    return entry && isCurrent(*entry);
}

bool PredicateTables::isCurrent(const JoinTableCacheEntry& entry) const {
    // The sentinel is tested first so that an unfilled table cannot pass by matching the counter.
    // The types are compared as well, since a table laid out for other column types cannot serve
    // the present rows.
    return entry.builtAtChange != JoinTableCacheEntry::NEVER_BUILT && entry.builtAtChange == getChangeCounter() &&
           entry.table->checksTypes(types) && joinTableReadsCurrentRows(*entry.table);
}

PredicateTables::JoinTableFill PredicateTables::fillOf(const JoinTableCacheEntry* entry) const {
    const bool current = entry && isCurrent(*entry);
    // Outside a recursion, or without a delta, the answer is all or nothing: the change counter
    // tells that something changed, not which rows.
    if (!isRecursive() || !hasDelta()) {
        return current ? JoinTableFill::NONE : JoinTableFill::ALL;
    }
    // A recursive predicate grows between passes. What a table holds is known from the rows its fills read
    // (JoinTableCacheEntry::heldEnds), never from row counts: rows stored after a rotation (the values of a pass's
    // aggregates) are in no delta yet, and counts of different rows can agree. A table that holds exactly the rows
    // of now is reused, one that holds exactly all but the delta's takes the delta, one that missed passes takes
    // the rows past its own, and only one of unknown rows is rebuilt.
    const PartitionedPRLHashTable* rows = distinctView.load(std::memory_order_acquire);
    // The held ends mean something only against the same generation and partition count. Pending
    // facts are in no partition yet, so the comparison below would overlook them.
    if (!entry || !rows || entry->heldGeneration != rows->getGeneration() ||
        entry->heldEnds.size() != rows->getPartitionCount() || pendingFacts.load(std::memory_order_acquire) ||
        !entry->table->checksTypes(types) || !joinTableReadsCurrentRows(*entry->table)) {
        return JoinTableFill::ALL;
    }
    const std::vector<uint64_t>& held = entry->heldEnds;
    bool all = true;
    // If rows were stored since the last rotation, the delta alone would not complete the table,
    // and EXTEND is chosen instead.
    bool allButDelta = deltaStarts.size() == held.size() && holdsOnlyRotatedRows();
    for (uint64_t p = 0; p < held.size(); p++) {
        const uint64_t now = rows->publishedRowsOf(p);
        // More rows held than stored means the table is no prefix of the partition. Returning here
        // also keeps the subtraction in rowsToFill from wrapping below zero.
        if (held[p] > now) {
            return JoinTableFill::ALL;
        }
        all = all && held[p] == now;
        allButDelta = allButDelta && held[p] == deltaStarts[p];
    }
    // With deltaStarts {3,5} and {4,9} rows stored now, all rotated, held ends {4,9} give NONE,
    // {3,5} give DELTA and {2,5} give EXTEND. NONE is tested first because an empty delta makes
    // both flags true.
    if (all) {
        return JoinTableFill::NONE;
    }
    return allButDelta ? JoinTableFill::DELTA : JoinTableFill::EXTEND;
}

uint64_t PredicateTables::rowsToFill(const JoinTableCacheEntry* entry) const {
    switch (fillOf(entry)) {
    case JoinTableFill::NONE: return 0;
    case JoinTableFill::DELTA: return getCount(ScanSource::DELTA);
    case JoinTableFill::EXTEND: {
        const PartitionedPRLHashTable& rows = *distinctView.load(std::memory_order_acquire);
        uint64_t lacking = 0;
        for (uint64_t p = 0; p < entry->heldEnds.size(); p++) {
            // Held ends {2,5} against {4,9} stored rows lack 2 + 4 = 6.
            lacking += rows.publishedRowsOf(p) - entry->heldEnds[p];
        }
        return lacking;
    }
    default: return getCount(ScanSource::FULL);
    }
}

uint64_t PredicateTables::knownDistinctValues(uint64_t column) const {
    uint64_t known = 0;
    for (const JoinTableCacheEntry& entry : joinRLHashTables) {
        // Tables that would have to be filled from scratch are passed over, as their groups may
        // come from rows that no longer count.
        if (entry.table->isKeyedOnlyOn(column) && entry.table->getSize() > 0 &&
            rowsToFill(&entry) < getCount(ScanSource::FULL)) {
            // Takes the largest count, not the sum, because tables keyed on the same column count
            // the same values again. Zero means that no table could tell.
            known = std::max(known, entry.table->getGroupCount());
        }
    }
    return known;
}

std::unique_ptr<RowLayoutJoinHashTable>& PredicateTables::resetJoinRLHashTable(const std::vector<uint64_t>& keys,
                                                                               const std::vector<uint64_t>& payloads,
                                                                               bool referencing) {
    JoinTableCacheEntry* entry = findJoinRLHashTable(keys, payloads);
    if (!entry) {
        getJoinRLHashTable(keys, payloads);
        entry = &joinRLHashTables.back();
    }
    if (!context) {
        ErrorHandler::errorGeneric("Predicate " + predicate->getLabel() + " has no context for a hash table");
    }
    // Replacing the table frees the old one, so raw pointers to it end here, while the cache entry
    // itself stays.
    entry->table = std::make_unique<RowLayoutJoinHashTable>(context->getBufferManager(), types, keys, payloads,
                                                            JOIN_TABLE_CAPACITY, true, referencing);
    // The record must go with the old table; otherwise fillOf could answer NONE for a table that
    // is still empty.
    entry->builtAtChange = JoinTableCacheEntry::NEVER_BUILT;
    entry->builtRowCount = 0;
    entry->heldGeneration = 0;
    entry->heldEnds.clear();
    return entry->table;
}

bool PredicateTables::canReferenceRows() {
    if (!predicate->isDistinct() || !RowLayoutJoinHashTable::canReference(types)) {
        return false;
    }
    const PartitionedPRLHashTable* rows = distinctView.load(std::memory_order_acquire);
    // Without a distinct table yet there is nothing to conflict with: it will be created with
    // these same types.
    return !rows || rows->equalTypes(types);
}

void PredicateTables::referenceRowsInto(RowLayoutJoinHashTable& table, ScanSource source,
                                        const DistinctRows* fixedRows) {
    // What a scan of the predicate reads: pending facts become rows first, then a snapshot of the partitions.
    initializeChunks();
    PartitionedPRLHashTable& rows = distinctReadTable();
    if (fixedRows) {
        // Empty starts mean that each partition is read from its first row.
        table.referenceRows(rows, fixedRows->sizes, fixedRows->starts.empty() ? nullptr : &fixedRows->starts);
        return;
    }
    std::vector<uint64_t> snapshot;
    getDistinctSnapshot(source, snapshot);
    // For a delta the snapshot holds lengths, not ends, so it must be paired with the starts of
    // the same source.
    table.referenceRows(rows, snapshot, readStarts(source));
}

void PredicateTables::markJoinRLHashTableBuilt(const std::vector<uint64_t>& keys,
                                               const std::vector<uint64_t>& payloads) {
    if (JoinTableCacheEntry* entry = findJoinRLHashTable(keys, payloads)) {
        // Records the counter that isCurrent compares; the per-partition ends used during a
        // recursion are left to markJoinRLHashTableFilled.
        entry->builtAtChange = getChangeCounter();
        entry->builtRowCount = getCount(ScanSource::FULL);
    }
}

DistinctRows PredicateTables::markJoinRLHashTableFilled(const std::vector<uint64_t>& keys,
                                                       const std::vector<uint64_t>& payloads, JoinTableFill fill) {
    JoinTableCacheEntry* entry = findJoinRLHashTable(keys, payloads);
    DistinctRows read;
    // Without distinct storage there are no partition ends to record, so the record is cleared and
    // the returned ranges stay empty.
    if (!predicate->isDistinct()) {
        if (entry) {
            entry->heldGeneration = 0;
            entry->heldEnds.clear();
        }
        return read;
    }
    // The rows a fill reads must be all the stored ones: facts still queued become rows first.
    initializeChunks();
    PartitionedPRLHashTable& rows = distinctReadTable();
    std::vector<uint64_t> now;
    rows.getPartitionsSize(now);
    if (fill == JoinTableFill::EXTEND && entry) {
        // fillOf found the table holding each partition's first heldEnds[p] rows of this generation.
        read.starts = entry->heldEnds;
        read.sizes.resize(now.size());
        for (uint64_t p = 0; p < now.size(); p++) {
            // Held ends {2,5} with {4,9} rows now give starts {2,5} and sizes {2,4}. This relies
            // on fillOf having checked that no held end exceeds the stored rows.
            read.sizes[p] = now[p] - read.starts[p];
        }
    } else if (fill != JoinTableFill::DELTA) {
        read.sizes = now;
    }
    if (entry) {
        // The delta is read as it stands, from the ends the table held: it then holds every row of the rotation.
        entry->heldGeneration = rows.getGeneration();
        // Recording the present sizes after a DELTA fill would claim rows stored since the
        // rotation, which the fill never read, and a later fillOf would skip them.
        entry->heldEnds = fill == JoinTableFill::DELTA ? deltaEnds : std::move(now);
    }
    return read;
}

} // namespace zelkor
