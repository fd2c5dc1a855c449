#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/chunk_collection.hpp"
#include "core/column_value_range.hpp"
#include "core/data_chunk.hpp"
#include "core/types.hpp"
#include "core/value.hpp"
#include "hashtable/join_hash_table.hpp"
#include "hashtable/partitioned_agg_ht.hpp"
#include "hashtable/partitioned_prl_hash_table.hpp"
#include "hashtable/row_layout_join_hash_table.hpp"
#include "program/predicate.hpp"
#include "program/term.hpp"

namespace zelkor {

class AggregateFunction;
class Atom;
class ClientContext;

// Which rows of a distinct predicate a reader wants: all of them, or only those that the previous
// iteration of a recursive stratum added (falls back to all rows when there is no delta).
enum class ScanSource : uint8_t { FULL = 0, DELTA = 1 };

// A pending fact with at least one range term: per column either a constant or bounds lo..hi.
struct RangeFact {
    std::vector<Term> terms;
};

// The chunks of a range fact: the cross product of its ranges, the first range varying fastest,
// in chunks of at most 1024 rows whose columns have the given types. hi < lo gives no chunk.
std::vector<std::unique_ptr<DataChunk>> getChunksFromRange(const RangeFact& fact,
                                                           const std::vector<LogicalType>& types);
// Rows of a range fact: the product of (hi - lo + 1) over its range terms, 0 when some hi < lo.
uint64_t getRangeRowCount(const RangeFact& fact);

// A cached row-layout join table with the state of the rows it was filled from.
struct JoinTableCacheEntry {
    static constexpr uint64_t NEVER_BUILT = UINT64_MAX;

    std::unique_ptr<RowLayoutJoinHashTable> table;
    // The predicate's change counter and row count when the table was last filled; NEVER_BUILT until then.
    uint64_t builtAtChange = NEVER_BUILT;
    uint64_t builtRowCount = 0;
    // What the table derives from, when a fill of a distinct predicate's rows was planned: the distinct table's
    // generation (PartitionedPRLHashTable::getGeneration; 0: none known) and, per partition, the end of the rows
    // it holds. It holds partition p's first heldEnds[p] rows and no other. This names its rows exactly because a
    // distinct table's generation changes whenever a row of it may move or go (a clear, a retype, a new table),
    // and while it stays, each partition only appends rows behind its earlier ones. So the rows the table lacks
    // are each partition's rows past heldEnds[p]; in a recursion, the delta when heldEnds are its starts.
    uint64_t heldGeneration = 0;
    std::vector<uint64_t> heldEnds;
};

// Rows of a distinct table named by their places: partition p's sizes[p] rows from starts[p] on (from its first
// row when there are no starts). Empty sizes name no rows.
struct DistinctRows {
    std::vector<uint64_t> starts;
    std::vector<uint64_t> sizes;
};

// The chunk a scan of a distinct table reads into, and the column types it was made with.
struct DistinctScanChunk {
    DataChunk rows;
    std::vector<LogicalType> types;
};

// Everything stored for one predicate: its column types, parsed facts waiting to become chunks, the rows
// (a ChunkCollection, or for a distinct predicate a duplicate-free hash table), the semi-naive delta of a
// recursive stratum and the hash tables built over the rows.
class PredicateTables {
public:
    // Rows of every distinct table are split into this many partitions: enough that eight threads inserting
    // batches rarely meet on one, and that each partition's growth is a small part of the relation's.
    static constexpr uint64_t DISTINCT_PARTITIONS = 64;
    using ValueRange = ColumnValueRange;
    // The type column `column`, now of type `current`, takes when rows of `incoming` (values in `incomingRange`)
    // join it: getColumnCommonType, except that UBIGINT meets a signed type as BIGINT when every unsigned value
    // fits it, or as UBIGINT when no signed value is negative (the stored side's values are read when needed);
    // values checked when stored meet as BIGINT, or as UBIGINT where the stored values need it.
    // Every other pair without a common type is refused with "Type mismatch: ..." before anything changes, so a
    // stored value is never cast into a type that cannot hold it (a string into a number, or a wrapped integer).
    LogicalType meetColumn(uint64_t column, const LogicalType& current, const LogicalType& incoming,
                           const ValueRange& incomingRange = {}) const;
    // The same, UNKNOWN where meetColumn refuses.
    LogicalType findColumnType(uint64_t column, const LogicalType& current, const LogicalType& incoming,
                               const ValueRange& incomingRange = {}) const;
    // No row is stored and no fact waits to become one.
    bool holdsNoRow() const;
    // The type a column takes when rows of `incoming` are stored into it: findColumnType, except that types no row
    // gave (while the predicate holds no row: a rule that derived nothing, files of no row) refuse nothing, and
    // where they meet no type the column takes the incoming one, as a predicate never typed would. UNKNOWN where
    // the rows are refused.
    LogicalType storedColumnType(uint64_t column, const LogicalType& current, const LogicalType& incoming,
                                 const ValueRange& incomingRange = {}) const;
    // What the stored rows and pending facts of a column hold.
    ValueRange storedRange(uint64_t column) const;
    // Where a refusal of new rows for `column`, now of type `current`, says they go: "Column 2 of ev/2 is TIMESTAMP".
    std::string columnText(uint64_t column, const LogicalType& current) const;
    // A STRING column whose only values are the texts of facts not yet stored (no row is stored): a DATE or
    // TIMESTAMP that meets it reads those texts as its own values (readFactTextsAs).
    bool holdsOnlyFactText(uint64_t column) const;
    // Refuses, naming the fact, a text of a pending fact in `column` that is no value of `type` (a DATE or a
    // TIMESTAMP), as a comparison refuses it.
    void refuseUnreadFactText(uint64_t column, const LogicalType& type) const;
    // No row is stored and the facts waiting in `column` are texts: its type was given by no row, and a text that
    // type cannot read makes the column STRING, as in a fresh db.
    bool takesAnyText(uint64_t column) const;
    // The integer type a column whose type no row gave takes from the integer facts and range facts waiting in it
    // and `incoming`, as a fresh db types them; none where a row is stored or a waiting value is no integer.
    std::optional<LogicalType> integersTypeOfNoRow(uint64_t column, const LogicalType& incomingType,
                                                   const Value& incoming) const;
    // The type a fresh db given the request's facts alone gives `column`: the integer type the facts waiting in it
    // meet in (UNKNOWN where none holds a value), while no row is stored and none was when the request started;
    // none where one is, or where a waiting value is no integer or they meet in no integer type.
    std::optional<LogicalType> typeOfRequestFacts(uint64_t column) const;
    // Rows were stored when the request started (markRows): a type they gave is no type that no row gave.
    bool heldRowsAsRequestStarted() const { return rowsAsRequestStarted; }
    // Rows were stored in a UBIGINT `column` when the request started (markRows): a UBIGINT that no row, or only the
    // request's own facts, gave is none.
    bool heldUbigintAsRequestStarted(uint64_t column) const {
        return rowsAsRequestStarted && column < typesAsRequestStarted.size() &&
               typesAsRequestStarted[column].getLogicalTypeId() == LogicalTypeId::UBIGINT;
    }
    // Refuses, as the first of them was refused, the facts of the request just read whose integers met no type of
    // their column (a negative one and one above 2^63 - 1, one past the column's DECIMAL) where no float fact of
    // the request made it DOUBLE. `rulesMayMeet`: rules of the request derive into the predicate, and a float row
    // of theirs makes the column DOUBLE as a float fact does: the facts wait for them (noteDerivedFloats,
    // refuseFactsNoFloatMet).
    void refuseUnmetFacts(bool rulesMayMeet = false);
    // Rows of a rule typed FLOAT or DOUBLE in `columns` are derived into the predicate: the facts waiting there for a
    // float are met. Safe from several threads; a look at an atomic flag while none waits.
    void noteDerivedFloats(const std::vector<uint64_t>& columns);
    // The request's rules have run: refuses the facts that still wait for a float, as refuseUnmetFacts does.
    void refuseFactsNoFloatMet();
    // Facts wait for a float a rule of the request derives (refuseUnmetFacts).
    bool awaitsFloat() const { return awaitingFloat.load(std::memory_order_acquire); }
    // What the facts waiting for a float in `column` are refused with; none where none waits there.
    std::optional<std::string> unmetFactRefusal(uint64_t column) const;
    // Refuses a widening of `column` to `decimal` where a stored row or pending fact has more digits before the
    // point than it holds, before any row is converted.
    void refuseValuesOutside(uint64_t column, const LogicalType& decimal) const;
    // Where `column` holds a value, stored or pending, that `decimal` cannot hold: what a refusal adds to say
    // where (a range fact's text, or nothing); none where every value fits.
    std::optional<std::string> valueOutside(uint64_t column, const LogicalType& decimal) const;

    // A null context is allowed for predicates that never need a hash table ("#FASO").
    PredicateTables(ClientContext* context, const char* name, uint32_t arity);
    PredicateTables(const PredicateTables&) = delete;
    PredicateTables& operator=(const PredicateTables&) = delete;
    ~PredicateTables();

    bool operator==(const PredicateTables& other) const { return predicate.get() == other.predicate.get(); }
    bool operator!=(const PredicateTables& other) const { return !(*this == other); }

    Predicate* getPredicate() const { return predicate.get(); }
    ClientContext* getContext() const { return context; }

    // ---- facts and column types ----
    // Widens the column types to the fact's terms and queues the fact; a fact with an arithmetic term is refused.
    void addFact(const Atom& fact);
    // The same for a fact given as its values, one per column (no ranges).
    void addFactRow(const std::vector<Value>& row);
    std::vector<LogicalType> getTypes() const { return types; }
    // Why a file read made the values it stores in a column text although values of that column are numbers (the
    // first such reason noted), for a refusal of that text; empty when no read did.
    std::string textCause(uint64_t column) const {
        return column < textCauses.size() ? textCauses[column] : std::string();
    }
    void noteTextCause(uint64_t column, const std::string& cause) {
        if (column >= textCauses.size()) {
            textCauses.resize(column + 1);
        }
        if (textCauses[column].empty()) {
            textCauses[column] = cause;
        }
    }
    // Materialises pending facts into 1024-row chunks (and, for a distinct predicate, its distinct table).
    void initializeChunks();
    bool hasPendingFacts() const { return pendingFacts.load(std::memory_order_acquire); }
    // Rows of the predicate: pending facts when any are queued (what they will give), else the stored rows
    // (for a distinct predicate the distinct table, or with DELTA the delta table when it exists).
    uint64_t getCount(ScanSource source = ScanSource::FULL) const;
    // False only when no row that a scan with `source` reads equals `row` (one value per column, compared as
    // the comparison kernels compare a column with a constant); true when one does or when the types leave it
    // open. Planning asks it of atoms made of constants alone. Called with no worker running.
    // Its answer is kept per row and source until the rows that source reads change (the change counter, the
    // rotation), so a recursion's passes do not scan an unchanged predicate again.
    bool mayHoldRow(const std::vector<Value>& row, ScanSource source);
    // True only when a stored row equals `row` as mayHoldRow compares it: false too when the types leave it open.
    bool holdsRow(const std::vector<Value>& row);
    Value getValue(uint64_t column, uint64_t row) const { return chunkCollection.getValue(column, row); }

    // Sink of a non-distinct predicate; safe from several threads.
    void appendInChunkCollection(DataChunk& chunk);
    // The same for chunks handed over, in order, under one lock: full ones move in without a copy. A chunk that
    // moves in whole gets its own copy of the strings it does not own (StringVector::adoptStringBytes), unless
    // stringsAdopted says that the caller has done that already, off the lock.
    void appendInChunkCollection(std::vector<std::unique_ptr<DataChunk>> chunks, bool stringsAdopted = false);
    // Widens the column types to meet `newTypes` (meetColumn, with `ranges` saying what the new rows hold when
    // known), converting stored rows; true when changed. A refused column changes nothing.
    bool updateTypes(const std::vector<LogicalType>& newTypes, const std::vector<ValueRange>* ranges = nullptr);
    // The columns that hold only fact texts (holdsOnlyFactText) and that `newTypes` makes DATE or TIMESTAMP take
    // that type, their texts read as its values when the facts become rows; a text that is none is refused
    // before anything changes. True when a column changed.
    bool readFactTextsAs(const std::vector<LogicalType>& newTypes);
    // The first column types of a predicate whose types are still unknown (it holds no rows to convert).
    void assignTypes(const std::vector<LogicalType>& newTypes);
    // Converts every stored row, every row table and the column types to `newTypes`.
    void castEntirePredicateTable(const std::vector<LogicalType>& newTypes);

    // Bumped whenever the stored rows or their types change: facts, appends, new distinct rows, casts.
    uint64_t getChangeCounter() const { return changeCounter.load(std::memory_order_acquire); }

    // ---- distinct storage and the semi-naive delta ----
    // The distinct table, created (with the current types) when absent; rows already in the collection
    // are added to it, so a predicate that becomes distinct later keeps its earlier rows.
    std::unique_ptr<PartitionedPRLHashTable>& getPartitionedPRLHashTable();
    bool hasDistinctTable() const { return distinctView.load(std::memory_order_acquire) != nullptr; }
    // Up to min(n, STANDARD_VECTOR_SIZE) rows from global row `offset` of the full relation or of the delta.
    DataChunk getChunkFromDistinct(uint64_t offset, uint64_t n, ScanSource source = ScanSource::FULL);
    // Partition sizes of the full relation's or the delta's table (getPartitionsSize): the rows a reader that
    // may overlap insertions into that table reads through the next form.
    std::vector<uint64_t> getDistinctSnapshot(ScanSource source = ScanSource::FULL);
    // The same into `snapshot`, reusing its memory (a scan takes one every pass of a recursion).
    void getDistinctSnapshot(ScanSource source, std::vector<uint64_t>& snapshot);
    // As above, over the rows of a snapshot from getDistinctSnapshot with the same source: positions do not
    // shift while other threads insert, and rows added after the snapshot are not read.
    DataChunk getChunkFromDistinct(uint64_t offset, uint64_t n, const std::vector<uint64_t>& snapshot,
                                   ScanSource source = ScanSource::FULL);
    // As above into `into.rows`, whose buffers are refilled in place while nothing else reads them and the
    // table's types are still those it was made with: a scan of one small delta a pass allocates nothing. A read
    // of the delta (DELTA while hasDelta()) ignores the snapshot: the delta does not change while a pass runs.
    // With `starts`, a read of every row reads partition p's snapshot[p] rows from starts[p] on.
    void scanDistinct(uint64_t offset, uint64_t n, const std::vector<uint64_t>& snapshot, ScanSource source,
                      DistinctScanChunk& into, const std::vector<uint64_t>* starts = nullptr);
    // Sink of a distinct predicate; safe from several threads. In a recursive stratum the chunk is sliced
    // in place to its new rows, which are counted; they are the next delta.
    void appendInDistinctHT(DataChunk& chunk);
    // One thread's batched form of the sink: rows of rowTypes gathered by partition, stored batch by batch and
    // counted as they are stored. Null when such rows cannot be batched (strings, or types other than the table's).
    std::unique_ptr<PartitionBatches> makeDistinctBatches(const std::vector<LogicalType>& rowTypes);
    void appendInDistinctHT(DataChunk& chunk, PartitionBatches& batches);
    // Stores every row still gathered in batches: the thread's rows are all in the table once it returns.
    void flushDistinct(PartitionBatches& batches);
    void setRecursive(bool value) { recursive = value; }
    bool isRecursive() const { return recursive; }
    //
    // The delta is not a copy: partitions of the distinct table only grow, so the rows an iteration adds are
    // each partition's rows past its size when the iteration began, and the delta is those ranges.
    // First call of a stratum: the delta becomes every current row. Every call resets the delta counter.
    void initializeDelta();
    uint64_t getDeltaCount() const { return deltaCount.load(std::memory_order_acquire); }
    void resetDeltaCount() { deltaCount.store(0, std::memory_order_release); }
    // The rows added since the last rotation (or the stratum's start) become the delta. Called with no worker
    // running.
    void mergeDelta();
    // Ends a recursive stratum: no mark, no counter, no delta; the rows stay in the distinct table.
    void endRecursion();
    bool hasDelta() const { return inDelta; }
    // In a recursive stratum, no row was stored since the last rotation: every row is an old row or the delta's.
    bool holdsOnlyRotatedRows() const;

    // ---- hash-table caches ----
    // Partitions of every aggregate table.
    static constexpr uint64_t AGGREGATE_PARTITIONS = 64;
    // The first join table built for these key and payload columns (each compared as a sorted list), made with
    // the current row count as its size estimate when there is none.
    std::unique_ptr<JoinHashTable>& getJoinHashTable(const std::vector<uint64_t>& keys,
                                                     const std::vector<uint64_t>& payloads);
    bool existJoinHashTable(const std::vector<uint64_t>& keys, const std::vector<uint64_t>& payloads) const;
    // The aggregate table of an aggregate head, made on the first call; later calls ignore their arguments.
    std::unique_ptr<PartitionedAggHT>& createPartitionedAggHashTable(const std::vector<uint64_t>& groups,
                                                                     const std::vector<uint64_t>& payloads,
                                                                     const std::vector<AggregateFunction*>& functions,
                                                                     uint64_t estimatedGroups);
    bool existPartitionedAggHashTable() const { return aggregateTable != nullptr; }
    // For an aggregate's generated predicate, whose rows live in its aggregate table (which storedRange does not
    // read): what planning its one rule last knew of the values it derives, per column. Set whenever that rule's
    // head types are inferred, which comes before any read of the predicate is planned.
    // A column whose values are some of another predicate's stored rows keeps that column, not its range: the
    // range is a scan of every row, made only when a reader asks (few do), and those rows only grow meanwhile.
    struct DerivedRange {
        ColumnValueRange known;
        const PredicateTables* rows = nullptr;
        uint64_t column = 0;
    };
    void setDerivedRanges(std::vector<DerivedRange> ranges) { derivedRanges = std::move(ranges); }
    ColumnValueRange derivedRange(uint64_t column) const;
    // Drops the aggregate table so that the next request makes a new one (a table left by an earlier request
    // holds that request's groups).
    void dropPartitionedAggHashTable() { aggregateTable.reset(); }

    // Every row-layout join table starts with room for this many entries.
    static constexpr uint64_t JOIN_TABLE_CAPACITY = 16384;
    // The cached join table built for these key and payload columns (compared in order), made empty with the
    // current column types when there is none.
    std::unique_ptr<RowLayoutJoinHashTable>& getJoinRLHashTable(const std::vector<uint64_t>& keys,
                                                                const std::vector<uint64_t>& payloads);
    // As getJoinRLHashTable with the given column types; an existing table is kept as it is.
    void createJoinRLHashTable(const std::vector<LogicalType>& columnTypes, const std::vector<uint64_t>& keys,
                               const std::vector<uint64_t>& payloads);
    bool existJoinRLHashTable(const std::vector<uint64_t>& keys, const std::vector<uint64_t>& payloads) const;
    // The cache entry for these columns, or null. Planning reads it to decide whether a build pipeline is needed.
    JoinTableCacheEntry* findJoinRLHashTable(const std::vector<uint64_t>& keys, const std::vector<uint64_t>& payloads);
    // True when the cached table was filled from the rows as they are now (no fact, append, new distinct row or
    // cast since), so it can be probed without a build.
    bool isJoinRLHashTableCurrent(const std::vector<uint64_t>& keys, const std::vector<uint64_t>& payloads);
    // What a cached table (null: none yet) must take before it can be probed: nothing when current; in a
    // recursive stratum, where the rows it holds are known exactly (JoinTableCacheEntry::heldEnds), the rows it
    // lacks: the delta's when it holds every row but those, else every partition's rows past those it holds
    // (EXTEND); a rebuild from every row when what it holds is not known.
    enum class JoinTableFill { NONE, DELTA, EXTEND, ALL };
    JoinTableFill fillOf(const JoinTableCacheEntry* entry) const;
    // The rows that fill takes.
    uint64_t rowsToFill(const JoinTableCacheEntry* entry) const;
    // The distinct values of a column as a join table keyed on it alone knows them (its groups), 0 when no such
    // table holds the rows or all but the delta's.
    uint64_t knownDistinctValues(uint64_t column) const;
    // Replaces the cached table by an empty one of the current column types, for a full rebuild; a referencing
    // one (see canReferenceRows) when `referencing`.
    std::unique_ptr<RowLayoutJoinHashTable>& resetJoinRLHashTable(const std::vector<uint64_t>& keys,
                                                                  const std::vector<uint64_t>& payloads,
                                                                  bool referencing = false);
    // A join table over this predicate may reference its distinct table's rows instead of copying them: the
    // predicate is distinct and its rows are fixed-width rows of the predicate's types.
    bool canReferenceRows();
    // Adds to a referencing table the rows a scan with `source` reads now (the delta's or every row), in place;
    // with `fixedRows`, those rows instead. Safe while other threads insert; not from several threads into one
    // table.
    void referenceRowsInto(RowLayoutJoinHashTable& table, ScanSource source, const DistinctRows* fixedRows = nullptr);
    // The cached table was filled from the rows as they are now (see isJoinRLHashTableCurrent).
    bool isCurrent(const JoinTableCacheEntry& entry) const;
    // The rows a join table names are rows of this predicate as stored now: false for a referencing table once
    // the distinct table was replaced, cleared or retyped since it was filled.
    bool joinTableReadsCurrentRows(const RowLayoutJoinHashTable& table) const {
        return table.readsRowsOf(distinctView.load(std::memory_order_acquire));
    }
    // Records that the cached table now holds every current row: called once its build pipeline has finished.
    void markJoinRLHashTableBuilt(const std::vector<uint64_t>& keys, const std::vector<uint64_t>& payloads);
    // Records, when planning a fill of the cached table (as fillOf gave it), the rows it will hold
    // (JoinTableCacheEntry::heldEnds), and returns the rows of a distinct predicate that the fill must read: for
    // a fill of every row or an extension, places fixed now, so that rows another pipeline of the pass stores
    // meanwhile are not among them. None for a fill of the delta, which does not change while the pass runs, and
    // for a predicate stored in chunks.
    DistinctRows markJoinRLHashTableFilled(const std::vector<uint64_t>& keys, const std::vector<uint64_t>& payloads,
                                           JoinTableFill fill);

    // ---- a recursion's set mark and the end of a request (predicate_set_marks.cpp) ----
    // The distinct table's rows (each once) as chunks, for endSetMark; none without a distinct table. Queued facts
    // become rows first and the join tables go. Unless the request's row mark held a distinct table, the table
    // gives up its memory as its rows are copied, on the worker threads, and is left fit only for endSetMark or
    // the rollback (which drops it unread), also when this fails. The collection keeps the rows it held.
    std::optional<ChunkCollection> takeSetRows();
    // What takeSetRows gives up first, for every set of the request before any set's rows are copied, so that
    // huge pages that several sets' tables share come free whole: the join tables and the distinct table's slots.
    void releaseSetIndexes();
    // Makes a distinct predicate a bag again: `rows` (from takeSetRows) become its stored rows; without, the
    // collection stays as it is (a rollback has put back the rows it held). The distinct table and every join
    // table over it go.
    void endSetMark(std::optional<ChunkCollection> rows) noexcept;
    // The request since markRows has succeeded: the rows a conversion set aside for its rollback are dropped.
    void releaseSetAside() noexcept;

    // ---- undoing a request's parse ----
    // What a parse may change: queued facts, column types and the predicate's marks.
    struct PendingMark {
        uint64_t factCount = 0;
        uint64_t rangeFactCount = 0;
        std::vector<LogicalType> types;
        bool internal = true;
        bool edb = false;
        bool solved = true;
        bool distinct = false;
    };
    PendingMark markPending() const;
    // Drops the facts queued since the mark and restores its types and marks. Valid while nothing queued since
    // has become rows, which holds until a request's evaluation starts. A recursion's set mark is not a parse's:
    // its request takes it back (endSetMark).
    void restorePending(const PendingMark& mark);

    // ---- undoing a request's evaluation ----
    // The stored rows as they are: which chunks hold how many rows, the distinct table's partition sizes and
    // which hash tables exist. Taken with no fact pending and no worker running.
    struct RowMark {
        std::vector<std::pair<const DataChunk*, uint64_t>> chunks;
        std::vector<LogicalType> types;
        uint64_t changeCounter = 0;
        bool hadDistinct = false;
        std::vector<uint64_t> distinctPartitions;
        uint64_t chunksInDistinct = 0;
        bool hadAggregate = false;
    };
    RowMark markRows();
    // Drops every row stored since the mark and every join table, going back to the mark's column types; ends any
    // recursive state. Rows converted to other types since the mark come back as the conversion set them aside,
    // not converted back. (Only a conversion outside a marked request leaves rows to cast back.)
    void restoreRows(const RowMark& mark);

    // ---- kept by the Schema for a request (Schema::beginRequest) ----
    // The number of the request that last reached the entry, and of the one that registered it (0: none).
    uint64_t reachedInRequest = 0;
    uint64_t registeredInRequest = 0;
    // On the Schema's list for its next deleteInternalPredicates.
    bool onCleanupList = false;
    // Where the entry stands on the Schema's list of the request that reached it, and on its cleanup list.
    uint64_t reachedAt = 0;
    uint64_t cleanupAt = 0;
    // The marks taken as that request reached the entry.
    PendingMark requestPending;
    RowMark requestRows;

    // ---- fields ----
    std::unique_ptr<Predicate> predicate;
    std::vector<LogicalType> types;
    ChunkCollection chunkCollection;
    // Pending plain facts, row after row: arity values per fact, converted when they become chunks.
    std::vector<Value> factValues;
    uint64_t factCount = 0;
    std::vector<RangeFact> rangeFacts;
    // The request's integer facts that met no type of their column but DOUBLE, which only a float fact of the same
    // request gives: what refuseUnmetFacts says without one.
    struct UnmetFact {
        uint64_t column;
        std::string refusal;
        // The column's type before the fact met none: what a refusal of a later fact there names, not the DOUBLE
        // that only a float would give.
        LogicalType before;
    };
    std::vector<UnmetFact> unmetFacts;
    // unmetFacts waits for the request's rules (refuseUnmetFacts): what their sinks look at before taking the lock.
    std::atomic<bool> awaitingFloat{false};
    // The types were given by the request's ranges of no value alone (addFact): they give way to its first fact of a
    // value, and to the first rule of the request that types the predicate (Planner::applyHeadTypes). Cleared as the
    // next request starts (markRows) or this one is taken back (restorePending).
    bool typedByRangesOfNoValue = false;
    // The column types before the request's first fact, empty before it and once its facts are all in: a UBIGINT
    // that only the request's facts gave is no stored type (findColumnType).
    std::vector<LogicalType> typesBeforeFacts;
    // Guards the collection and the pending facts while they become chunks or rows are appended, the
    // creation of the distinct table and the delta exchange.
    mutable std::mutex mutex;
    std::vector<std::unique_ptr<JoinHashTable>> joinHashTables;
    std::unique_ptr<PartitionedPRLHashTable> distinctTable;
    // Looked up and created on the planning thread only; workers use tables that exist already.
    std::vector<JoinTableCacheEntry> joinRLHashTables;
    std::unique_ptr<PartitionedAggHT> aggregateTable;
    std::vector<DerivedRange> derivedRanges;
    ClientContext* context;
    // The delta of a recursive stratum while inDelta: partition p's rows [deltaStarts[p], deltaEnds[p]) of the
    // distinct table. Changed between iterations only.
    std::vector<uint64_t> deltaStarts;
    std::vector<uint64_t> deltaEnds;
    // Rows of the delta: the sum of deltaEnds[p] - deltaStarts[p].
    uint64_t deltaRows = 0;
    // The same rows as ranges of the partitions that hold some, in partition order: what a scan of the delta
    // walks, so that a small delta costs a pass its few partitions, not every partition.
    std::vector<PartitionedPRLHashTable::PartitionRange> deltaRanges;
    // The generation of the distinct table and its row count at the last rotation of the delta.
    uint64_t rotatedGeneration = 0;
    uint64_t rotatedRows = 0;
    // Counts the changes of what the delta names without a row being stored: each rotation, the start and the end
    // of a recursion, a retyping that makes the delta every row. Never goes back, across strata and requests.
    uint64_t rotations = 0;
    // The rotation that began the running recursion (initializeDelta): while it runs rows are only added.
    uint64_t recursionStart = 0;
    // Answers of mayHoldRow and the state of the rows they were found in.
    struct RowAnswer {
        std::vector<Value> row;
        ScanSource source;
        std::vector<LogicalType> types;
        uint64_t changeCounter = 0;
        uint64_t rotation = 0;
        // The recursion running then, and whether the rows read were exactly those of `rotation` (none stored
        // since it), so that a later rotation adds only its delta to them.
        bool inRecursion = false;
        uint64_t recursionStart = 0;
        bool exactRotation = false;
        bool answer = false;
    };
    static constexpr uint64_t MAX_ROW_ANSWERS = 32;
    std::vector<RowAnswer> rowAnswers;
    bool inDelta = false;
    std::atomic<uint64_t> deltaCount{0};
    bool recursive = false;

private:
    std::vector<std::string> textCauses;
    // Callers hold the mutex.
    void loadFactsLocked();
    // owned, when given, holds chunk and gives it up when it moves in whole.
    void appendLocked(DataChunk& chunk, std::unique_ptr<DataChunk>* owned, bool stringsAdopted = false);
    // Widens `types` to a fact whose column i holds valueOf(i); refuses it without changing them, naming the column,
    // both types and the fact when given.
    template <class ValueOf> void widenTypes(ValueOf valueOf, const Atom* fact);
    // Before the first fact of a request run again because a DECIMAL that no row gave did not hold a value its
    // rules derived (ColumnGivesWay): that column, still of no row, is typed by the request's facts and rules
    // alone, as in a fresh db. Kept, the DECIMAL would take the facts, and its rows would refuse the rules' values
    // again. Taken back with the request (markRows keeps the types).
    void untypeColumnsTypedByRules();
    // Converts the collection and every row table to `newTypes` where they differ.
    void convertStoredLocked(const std::vector<LogicalType>& newTypes);
    PartitionedPRLHashTable& ensureDistinctTableLocked();
    // The distinct table, made when absent.
    PartitionedPRLHashTable& distinctReadTable();
    // Partition p's rows of the delta: deltaEnds[p] - deltaStarts[p].
    void deltaSizes(std::vector<uint64_t>& sizes) const;
    // deltaRanges and deltaRows from deltaStarts and deltaEnds, over every partition.
    void rebuildDeltaRanges();
    // Rotates the delta over the partitions of `changed` (PartitionedPRLHashTable::takeChangedPartitions) only;
    // false, changing nothing, unless they hold exactly the `added` rows the table took since the last rotation.
    bool rotateChangedPartitions(PartitionedPRLHashTable& table, uint64_t changed, uint64_t added);
    // Reads with source DELTA go to the delta's rows when a delta exists; null: from each partition's first row.
    const std::vector<uint64_t>* readStarts(ScanSource source) const {
        return source == ScanSource::DELTA && inDelta ? &deltaStarts : nullptr;
    }
    void syncDistinctLocked();
    std::unique_ptr<PartitionedPRLHashTable> makeRowTable(const std::vector<LogicalType>& columnTypes) const;
    void bumpChanges() { changeCounter.fetch_add(1, std::memory_order_acq_rel); }
    // Counts rows a sink found new: the next delta's in a recursive stratum.
    void countStored(uint64_t added);
    // mayHoldRow's scan: whether a row that a scan with `source` reads equals the constants, column by column.
    bool scanForRow(std::vector<Vector>& constants, ScanSource source);

    // Set while facts are queued; read without the lock by the fast path of initializeChunks.
    std::atomic<bool> pendingFacts{false};
    // The distinct table as workers see it: published under the mutex once it exists.
    std::atomic<PartitionedPRLHashTable*> distinctView{nullptr};
    // Chunks of the collection already added to the distinct table, and the last of them with its row count
    // then (null: unknown, the last one is read again).
    uint64_t chunksInDistinct = 0;
    const DataChunk* lastInDistinct = nullptr;
    uint64_t lastRowsInDistinct = 0;
    std::atomic<uint64_t> changeCounter{0};
    // From markRows until the request ends, the first conversion of the stored rows to other types keeps the
    // rows as they were (chunks and distinct table) here, so that a failed request gets them back exactly,
    // without converting and without allocating rows.
    bool keepSetAside = false;
    bool hasSetAside = false;
    // The last markRows found a distinct table, which the rollback would read: takeSetRows must leave it whole.
    bool rowMarkHadDistinct = false;
    // The integer type the facts and range facts waiting in `column` meet in, as a fresh db types them (UNKNOWN
    // where none holds a value); none where a waiting value is no integer or they meet in no integer type.
    std::optional<LogicalType> waitingIntegersType(uint64_t column) const;
    // Set by markRows: rows were stored as the request started (heldRowsAsRequestStarted).
    bool rowsAsRequestStarted = false;
    // Set by markRows: the column types as the request started (heldUbigintAsRequestStarted).
    std::vector<LogicalType> typesAsRequestStarted;
    std::vector<std::unique_ptr<DataChunk>> setAsideChunks;
    std::unique_ptr<PartitionedPRLHashTable> setAsideDistinct;
};

} // namespace zelkor
