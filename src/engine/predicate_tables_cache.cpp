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
    joinHashTables.push_back(std::make_unique<JoinHashTable>(*predicate, keys, payloads, getCount()));
    return joinHashTables.back();
}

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
    return joinRLHashTables.back().table;
}

bool PredicateTables::isJoinRLHashTableCurrent(const std::vector<uint64_t>& keys,
                                               const std::vector<uint64_t>& payloads) {
    const JoinTableCacheEntry* entry = findJoinRLHashTable(keys, payloads);
    return entry && isCurrent(*entry);
}

bool PredicateTables::isCurrent(const JoinTableCacheEntry& entry) const {
    return entry.builtAtChange != JoinTableCacheEntry::NEVER_BUILT && entry.builtAtChange == getChangeCounter() &&
           entry.table->checksTypes(types) && joinTableReadsCurrentRows(*entry.table);
}

PredicateTables::JoinTableFill PredicateTables::fillOf(const JoinTableCacheEntry* entry) const {
    const bool current = entry && isCurrent(*entry);
    if (!isRecursive() || !hasDelta()) {
        return current ? JoinTableFill::NONE : JoinTableFill::ALL;
    }
    // A recursive predicate grows by its delta between passes. A table that holds every fact up to the previous
    // pass absorbs the delta; one that holds them all is reused; any other is rebuilt. What a table holds is
    // known from the rotation it was filled at, not from row counts: rows stored after a rotation (the values of
    // a pass's aggregates) are in no delta yet, and counts of different rows can agree.
    const uint64_t all = getCount(ScanSource::FULL);
    const uint64_t held = entry ? entry->table->getSize() : UINT64_MAX;
    if (current && held == all) {
        return JoinTableFill::NONE;
    }
    const bool extend = entry && entry->heldRotation != JoinTableCacheEntry::NEVER_BUILT &&
                        entry->heldRotation + 1 == rotations && holdsOnlyRotatedRows() &&
                        entry->table->checksTypes(types) && joinTableReadsCurrentRows(*entry->table);
    return extend ? JoinTableFill::DELTA : JoinTableFill::ALL;
}

uint64_t PredicateTables::rowsToFill(const JoinTableCacheEntry* entry) const {
    switch (fillOf(entry)) {
    case JoinTableFill::NONE: return 0;
    case JoinTableFill::DELTA: return getCount(ScanSource::DELTA);
    default: return getCount(ScanSource::FULL);
    }
}

uint64_t PredicateTables::knownDistinctValues(uint64_t column) const {
    uint64_t known = 0;
    for (const JoinTableCacheEntry& entry : joinRLHashTables) {
        if (entry.table->isKeyedOnlyOn(column) && entry.table->getSize() > 0 &&
            rowsToFill(&entry) < getCount(ScanSource::FULL)) {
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
    entry->table = std::make_unique<RowLayoutJoinHashTable>(context->getBufferManager(), types, keys, payloads,
                                                            JOIN_TABLE_CAPACITY, true, referencing);
    entry->builtAtChange = JoinTableCacheEntry::NEVER_BUILT;
    entry->builtRowCount = 0;
    entry->heldRotation = JoinTableCacheEntry::NEVER_BUILT;
    return entry->table;
}

bool PredicateTables::canReferenceRows() {
    if (!predicate->isDistinct() || !RowLayoutJoinHashTable::canReference(types)) {
        return false;
    }
    const PartitionedPRLHashTable* rows = distinctView.load(std::memory_order_acquire);
    return !rows || rows->equalTypes(types);
}

void PredicateTables::referenceRowsInto(RowLayoutJoinHashTable& table, ScanSource source) {
    // What a scan of the predicate reads: pending facts become rows first, then a snapshot of the partitions.
    initializeChunks();
    PartitionedPRLHashTable& rows = distinctReadTable();
    std::vector<uint64_t> snapshot;
    getDistinctSnapshot(source, snapshot);
    table.referenceRows(rows, snapshot, readStarts(source));
}

void PredicateTables::markJoinRLHashTableBuilt(const std::vector<uint64_t>& keys,
                                               const std::vector<uint64_t>& payloads) {
    if (JoinTableCacheEntry* entry = findJoinRLHashTable(keys, payloads)) {
        entry->builtAtChange = getChangeCounter();
        entry->builtRowCount = getCount(ScanSource::FULL);
    }
}

void PredicateTables::markJoinRLHashTableFilled(const std::vector<uint64_t>& keys,
                                                const std::vector<uint64_t>& payloads) {
    if (JoinTableCacheEntry* entry = findJoinRLHashTable(keys, payloads)) {
        // The fill reads every row or the delta's as they are now; it holds one rotation's rows exactly only when
        // none was stored since that rotation.
        entry->heldRotation = holdsOnlyRotatedRows() ? rotations : JoinTableCacheEntry::NEVER_BUILT;
    }
}

} // namespace zelkor
