/*
 * Gathers the build side of a hash join into bucket order and finds matching row pairs for probe
 * chunks. addDataChunkSel may run on many threads and records which rows of a chunk fall in which
 * bucket; initDirectory turns the bucket counts into row ranges; build copies the rows into those
 * ranges. A directory word holds a bucket's end offset with a 16-bit tag of its hashes above it.
 * These phases must run in that order, each complete before the next, and clearStats then drops
 * the build state. Probing reads the directory and the gathered rows, not that state.
 */
#include "hashtable/join_hash_table.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <string>
#include <utility>

#include "core/error_handler.hpp"
#include "core/vector_operations.hpp"
#include "hashtable/prl_hash_table.hpp"
#include "kernels/join/join_compare.hpp"
#include "kernels/join/join_probe.hpp"

namespace zelkor {

namespace {

// The offset half of a word is the exclusive end of its bucket, and the start is the previous
// bucket's end. The mask is needed because build adds the tag to the same word.
uint64_t bucketEnd(uint64_t word) { return word & DIRECTORY_OFFSET_MASK; }

} // namespace

// ORs together the mask of each selected hash, so a bit set for one row stays set in the result;
// no rows give 0. The hashes are read straight from the data pointer through the selection, so the
// vector must be flat, as the hash column addDataChunkSel appends is.
uint16_t bloomFilter16BitVector(Vector& hashes, SelectionVector& selection, uint64_t count) {
    const auto* hashData = reinterpret_cast<const uint64_t*>(hashes.getData());
    uint16_t tag = 0;
    for (uint64_t i = 0; i < count; i++) {
        tag = static_cast<uint16_t>(tag | bloomMask16(hashData[selection.get(i)]));
    }
    return tag;
}

// Width 0 means no filter and gives an empty tag; 16 is the one real width, and other widths raise
// an error.
uint64_t bloomFilterBitVector(uint64_t width, Vector& hashes, SelectionVector& selection, uint64_t count) {
    switch (width) {
    case 0:
        return 0;
    case 16:
        return bloomFilter16BitVector(hashes, selection, count);
    default:
        ErrorHandler::errorNotImplemented("Error, bloom filter size not supported");
        return 0;
    }
}

JoinHashTable::JoinHashTableStats::JoinHashTableStats(uint64_t bucketCount)
    : bucketCounts(std::make_unique<std::atomic<uint64_t>[]>(bucketCount)), bucketChunks(bucketCount),
      bucketMutexes(std::make_unique<std::mutex[]>(bucketCount)) {
    // Relaxed stores are enough here, as no other thread can reach the object during construction.
    for (uint64_t b = 0; b < bucketCount; b++) {
        bucketCounts[b].store(0, std::memory_order_relaxed);
    }
}

// The bucket count is fixed here from the estimate and is not adjusted to the rows that arrive, so
// a low estimate means longer buckets rather than a failure. It has to be a power of two because
// buckets - 1 serves as the mask in calculateBucketVector.
JoinHashTable::JoinHashTable(Predicate& predicate, const std::vector<uint64_t>& keyColumns,
                             const std::vector<uint64_t>& payloadColumns, uint64_t estimate)
    : buckets(nextPowerOfTwo(estimate)), predicate(predicate), keys(keyColumns), payloads(payloadColumns) {
    if (keys.empty()) {
        ErrorHandler::errorGeneric("A join hash table needs at least one key column");
    }
    const uint64_t arity = predicate.getArity();
    storedColumns.assign(arity, false);
    for (const auto* list : {&keys, &payloads}) {
        for (uint64_t column : *list) {
            // The check comes before the write to storedColumns, which has one entry per column of
            // the predicate. A column listed twice, or as both key and payload, just sets the same
            // flag again.
            if (column >= arity) {
                ErrorHandler::errorGeneric("Join column " + std::to_string(column) + " is not below the arity " +
                                           std::to_string(arity));
            }
            storedColumns[column] = true;
        }
    }
    if (payloads.empty()) {
        // Without payloads the lowest non-key column is kept too.
        for (uint64_t c = 0; c < arity; c++) {
            // When every column is a key, the loop ends without marking anything.
            if (!storedColumns[c]) {
                storedColumns[c] = true;
                break;
            }
        }
    }
    stats = std::make_unique<JoinHashTableStats>(buckets);
    columnMutexes = std::make_unique<std::mutex[]>(std::max<uint64_t>(arity, 1));
}

// The stats pointer doubles as the phase marker: it is set by the constructor and null once
// clearStats has run. The sinking and building methods call this before they dereference it.
void JoinHashTable::requireBuildState(const char* operation) const {
    if (!stats) {
        ErrorHandler::errorGeneric(std::string("JoinHashTable::") + operation +
                                   " after the build state was cleared: a join hash table is built once");
    }
}

// Maps each row's hash to its bucket number. The result is flat and indexed by row whatever the
// form of the input, because the hashes are read through the view's selection; callers can
// therefore index it directly.
Vector JoinHashTable::calculateBucketVector(Vector& hashes, uint64_t count) const {
    Vector result(LogicalType(physicalTypeToLogicalType(hashes.getPhysicalType())),
                  std::max(count, STANDARD_VECTOR_SIZE));
    VectorData view;
    hashes.orrify(count, view);
    const auto* hashData = reinterpret_cast<const uint64_t*>(view.data);
    auto* bucketData = reinterpret_cast<uint64_t*>(result.getData());
    const uint64_t mask = buckets - 1;
    for (uint64_t i = 0; i < count; i++) {
        bucketData[i] = homeSlot(hashData[view.sel->get(i)], mask);
    }
    return result;
}

// Sinks one chunk: groups its rows by bucket and adds one piece (chunk, selection, count) to each
// bucket that occurs. No row is copied into the table yet. Threads may call this at once, since
// the counts are atomic and the lists are locked per bucket.
void JoinHashTable::addDataChunkSel(Vector& hashes, DataChunk& chunk) {
    requireBuildState("addDataChunkSel");
    const uint64_t n = chunk.count;
    if (n == 0) {
        return;
    }
    Vector bucketVector = calculateBucketVector(hashes, n);
    const auto* bucketData = reinterpret_cast<const uint64_t*>(bucketVector.getData());
    std::vector<std::pair<uint64_t, sel_t>> order(n);
    for (uint64_t i = 0; i < n; i++) {
        order[i] = {bucketData[i], static_cast<sel_t>(i)};
    }
    // Sorting by bucket, then row, puts equal buckets side by side and keeps the rows of a bucket
    // in chunk order. With buckets 5, 2, 5 for rows 0, 1, 2 the order is (2,1), (5,0), (5,2),
    // which yields the selection {1} for bucket 2 and {0,2} for bucket 5.
    std::sort(order.begin(), order.end());

    // The sunk copy shares the chunk's buffers; the hashes are copied, as callers reuse their hash vector.
    std::unique_ptr<DataChunk> copy = chunk.clone();
    Vector hashCopy(LogicalType(LogicalTypeId::HASH), std::max(n, STANDARD_VECTOR_SIZE));
    {
        VectorData view;
        hashes.orrify(n, view);
        const auto* source = reinterpret_cast<const uint64_t*>(view.data);
        auto* target = reinterpret_cast<uint64_t*>(hashCopy.getData());
        for (uint64_t i = 0; i < n; i++) {
            target[i] = source[view.sel->get(i)];
        }
    }
    // The hashes travel as the last column. initDirectory and build rely on that position to leave
    // them out of the stored rows and to compute tags.
    copy->columns.push_back(std::move(hashCopy));
    // The pieces keep this plain pointer, while ownership passes to stats->chunks at the end.
    // Moving the unique_ptr does not move the chunk, so the pointer stays valid until the build
    // state is dropped.
    DataChunk* sunk = copy.get();

    for (uint64_t first = 0; first < n;) {
        const uint64_t bucket = order[first].first;
        uint64_t last = first;
        while (last < n && order[last].first == bucket) {
            last++;
        }
        const uint64_t count = last - first;
        SelectionVector sel(count);
        for (uint64_t k = 0; k < count; k++) {
            sel.set(k, order[first + k].second);
        }
        // Addition needs atomicity but no ordering, because the counts are read only after sinking
        // has finished. The caller has to provide that synchronisation between the phases.
        stats->bucketCounts[bucket].fetch_add(count, std::memory_order_relaxed);
        {
            std::lock_guard<std::mutex> guard(stats->bucketMutexes[bucket]);
            stats->bucketChunks[bucket].emplace_back(sunk, std::move(sel), count);
        }
        first = last;
    }
    // The bucket locks are released by now, so a thread holds one of these mutexes at a time and
    // they cannot deadlock with each other.
    std::lock_guard<std::mutex> guard(stats->chunksMutex);
    stats->chunks.append(std::move(copy));
}

// Fixes where each bucket's rows will lie and allocates room for all of them, so that build can
// fill buckets independently. It runs on one thread, after the last chunk was sunk and before the
// first build call.
void JoinHashTable::initDirectory() {
    requireBuildState("initDirectory");
    // The total is taken in a pass of its own so that too large a build side is rejected before
    // the directory or the row storage is touched.
    uint64_t total = 0;
    for (uint64_t b = 0; b < buckets; b++) {
        total += stats->bucketCounts[b].load(std::memory_order_relaxed);
    }
    // The probe's pair lists name build rows in 32 bits.
    if (total > std::numeric_limits<sel_t>::max()) {
        ErrorHandler::errorGeneric("A join hash table holds fewer than 2^32 rows; the build side has " +
                                   std::to_string(total));
    }
    // Running sums make each word the end of its bucket: counts 3, 0, 2 give 3, 3, 5. Bucket 1 is
    // then the empty range [3, 3) and bucket 2 is [3, 5). The tag bits are still zero.
    directory = std::make_unique<uint64_t[]>(buckets);
    total = 0;
    for (uint64_t b = 0; b < buckets; b++) {
        total += stats->bucketCounts[b].load(std::memory_order_relaxed);
        directory[b] = total;
    }
    dataChunk = DataChunk();
    dataChunk.count = 0;
    const DataChunk* first = nullptr;
    // Any sunk chunk can supply the column types, so the first one found is taken.
    for (uint64_t b = 0; b < buckets && !first; b++) {
        if (!stats->bucketChunks[b].empty()) {
            first = stats->bucketChunks[b].front().chunk;
        }
    }
    // With an empty build side the directory is all zeros and the row chunk has no columns and
    // count 0, which probe answers with no pairs.
    if (!first) {
        return;
    }
    auto types = first->getTypes();
    types.pop_back(); // the hash column
    dataChunk.initialize(types);
    for (uint64_t c = 0; c < dataChunk.columnCount(); c++) {
        if (!isStored(c)) {
            // A column that is not stored keeps its place without room for rows, so column numbers
            // of the build side still index this chunk directly.
            dataChunk.columns[c].initialize(false, 0);
        } else if (total >= STANDARD_VECTOR_SIZE) {
            dataChunk.columns[c].resize(STANDARD_VECTOR_SIZE, total);
        }
    }
    dataChunk.count = total;
    dataChunk.capacity = total;
}

// Copies the pieces of one bucket, one after another, into the range the directory gives it, and
// ORs their hashes into the bucket's tag. With ends 3, 3, 5, bucket 2 starts at row 3; pieces of 1
// and 1 rows go to rows 3 and 4. Since ranges do not overlap, threads can fill different buckets
// of the same columns at once.
void JoinHashTable::build(uint64_t bucket, std::vector<std::shared_ptr<VectorDataMngr>>& stringStores) {
    requireBuildState("build");
    auto& pieces = stats->bucketChunks[bucket];
    if (pieces.empty()) {
        return;
    }
    // The previous word's tag half may be written by another thread at this moment: both halves are
    // accessed atomically, and the offset half never changes after initDirectory.
    uint64_t offset = bucket == 0 ? 0
                                  : bucketEnd(std::atomic_ref<uint64_t>(directory[bucket - 1])
                                                  .load(std::memory_order_relaxed));
    uint64_t tag = 0;
    for (auto& piece : pieces) {
        DataChunk& source = *piece.chunk;
        const uint64_t hashColumn = source.columnCount() - 1;
        for (uint64_t c = 0; c < hashColumn && c < dataChunk.columnCount(); c++) {
            if (!isStored(c)) {
                continue;
            }
            // The string store is set on this local vector and not on the shared column, whose
            // auxiliary other threads would otherwise overwrite. mergeStringDataMngr attaches the
            // store to the column later.
            Vector target(dataChunk.columns[c]);
            if (target.getPhysicalType() == PhysicalType::STRING) {
                target.setAuxiliary(stringStores[c]);
            }
            const Vector& column = source.columns[c];
            // A constant column has a single value at index 0, so the piece's row numbers must not
            // be used to read it.
            const SelectionVector& readSel =
                column.getVectorType() == VectorType::CONSTANT ? ConstantVector::ZERO_SELECTION_VECTOR : piece.sel;
            VectorOperations::copy(column, target, readSel, piece.count, 0, offset);
        }
        tag |= bloomFilter16BitVector(source.columns[hashColumn], piece.sel, piece.count);
        offset += piece.count;
    }
    // The OR leaves the offset half as it was, so the thread building the next bucket reads the
    // right start whether or not the tag is there yet.
    std::atomic_ref<uint64_t>(directory[bucket]).fetch_or(tag << DIRECTORY_TAG_SHIFT, std::memory_order_relaxed);
    // Swapping with an empty vector releases the list's memory at once, and a repeated build of
    // this bucket finds nothing to do. The sunk chunks themselves stay until the build state is
    // cleared.
    std::vector<DataChunkSel>().swap(pieces);
}

// Builds the buckets from `from` to `to`, both included; a `to` past the last bucket is cut off.
// Concurrent calls need disjoint ranges, because a bucket's list of pieces is read and emptied
// without a lock.
void JoinHashTable::build(uint64_t from, uint64_t to) {
    requireBuildState("build");
    if (!directory) {
        ErrorHandler::errorGeneric("JoinHashTable::build before initDirectory");
    }
    // One set of string stores serves the whole call, so threads building other ranges do not
    // share a store while copying.
    std::vector<std::shared_ptr<VectorDataMngr>> stringStores;
    bool anyString = false;
    for (const auto& column : dataChunk.columns) {
        anyString |= column.getPhysicalType() == PhysicalType::STRING;
    }
    if (anyString) {
        stringStores.resize(dataChunk.columnCount());
        for (uint64_t c = 0; c < dataChunk.columnCount(); c++) {
            if (dataChunk.columns[c].getPhysicalType() == PhysicalType::STRING) {
                stringStores[c] = std::make_shared<StringDataMngr>();
            }
        }
    }
    for (uint64_t b = from; b <= to && b < buckets; b++) {
        build(b, stringStores);
    }
    mergeStringDataMngr(stringStores);
}

// Hands the string stores of one build call to the shared columns, under a lock per column as
// several calls may end together. The first store becomes the column's auxiliary; later ones are
// added to its references, which keeps them alive as long as the column needs their strings.
void JoinHashTable::mergeStringDataMngr(std::vector<std::shared_ptr<VectorDataMngr>>& stringStores) {
    for (uint64_t c = 0; c < stringStores.size() && c < dataChunk.columnCount(); c++) {
        if (!stringStores[c] || dataChunk.columns[c].getPhysicalType() != PhysicalType::STRING) {
            continue;
        }
        std::lock_guard<std::mutex> guard(columnMutexes[c]);
        Vector& column = dataChunk.columns[c];
        const auto& auxiliary = column.getAuxiliary();
        if (auxiliary && auxiliary->getKind() == VectorDataMngrType::STRING) {
            static_cast<StringDataMngr&>(*auxiliary).references.push_back(stringStores[c]);
        } else {
            column.setAuxiliary(stringStores[c]);
        }
    }
}

// Afterwards sinking, initDirectory and build raise an error, while probing goes on working. No
// thread may still be building at this point.
void JoinHashTable::clearStats() { stats.reset(); }

// The lists are compared element by element, so order counts: keys {0, 1} do not match {1, 0}.
bool JoinHashTable::checkKeys(const std::vector<uint64_t>& keyColumns,
                              const std::vector<uint64_t>& payloadColumns) const {
    return keyColumns == keys && payloadColumns == payloads;
}

std::string JoinHashTable::toString() const {
    std::string text = "HT " + predicate.toString() + ":\n\tdirectory: ";
    for (uint64_t b = 0; directory && b < buckets; b++) {
        // The whole word is printed, so once a bucket has a tag the number is no longer just its
        // end offset.
        text += std::to_string(directory[b]) + ", ";
    }
    // Columns the table does not store have no rows: they print as empty instead of being read.
    DataChunk printable;
    printable.initializeEmpty(dataChunk.getTypes());
    for (uint64_t c = 0; c < dataChunk.columnCount(); c++) {
        if (isStored(c)) {
            printable.columns[c].reference(dataChunk.columns[c]);
        } else {
            printable.columns[c] = Vector(dataChunk.columns[c].getType(), static_cast<uint8_t*>(nullptr));
        }
    }
    printable.count = dataChunk.count;
    return text + "\nchunkone: " + printable.toString();
}

// Computes the bucket numbers anew on each call. A caller that resumes the same chunk several
// times can compute them once and use the other overload.
uint64_t JoinHashTable::probe(uint64_t& probeRow, uint64_t& bucketOffset, DataChunk& probeChunk, Vector& hashes,
                              SelectionVector& selProbe, SelectionVector& selBuild,
                              const std::vector<JoinCondition>& conditions) {
    Vector bucketVector = calculateBucketVector(hashes, probeChunk.count);
    return probe(probeRow, bucketOffset, probeChunk, hashes, bucketVector, selProbe, selBuild, conditions);
}

// Continues from the cursor (probeRow, bucketOffset), which is passed by reference, and returns
// the number of pairs in selProbe and selBuild. In this method `buckets` is the vector of bucket
// numbers per probe row and hides the member that holds the bucket count.
uint64_t JoinHashTable::probe(uint64_t& probeRow, uint64_t& bucketOffset, DataChunk& probeChunk, Vector& hashes,
                              Vector& buckets, SelectionVector& selProbe, SelectionVector& selBuild,
                              const std::vector<JoinCondition>& conditions) {
    if (conditions.empty()) {
        ErrorHandler::errorGeneric("A hash join probe needs at least one condition");
    }
    for (const auto& condition : conditions) {
        if (condition.probeColumn >= probeChunk.columnCount()) {
            ErrorHandler::errorGeneric("Join condition on probe column " + std::to_string(condition.probeColumn) +
                                       " of a chunk of " + std::to_string(probeChunk.columnCount()) + " columns");
        }
        // A column that is not stored has no room for rows, so comparing against it would read
        // past its buffer.
        if (!isStored(condition.buildColumn)) {
            ErrorHandler::errorGeneric("Join condition on column " + std::to_string(condition.buildColumn) +
                                       " that the hash table does not hold");
        }
    }
    const uint64_t n = probeChunk.count;
    // Setting probeRow to the row count tells the caller that the chunk is finished. An empty
    // build side ends here even at bucketOffset 0, as its count is 0.
    if (probeRow >= n || bucketOffset >= dataChunk.count || !directory) {
        probeRow = n;
        return 0;
    }
    const JoinCondition& first = conditions[0];
    uint64_t pairs = probeMatch(probeChunk.columns[first.probeColumn], dataChunk.columns[first.buildColumn], hashes,
                                buckets, directory.get(), n, probeRow, bucketOffset, selProbe, selBuild, 0,
                                first.binop);
    // The conditions are joined by AND: each later one keeps a subset of the pairs the first one
    // found. The loop can bring the result to 0 for this round, so a caller should judge the end
    // of the chunk by probeRow and not by a return of 0.
    for (uint64_t k = 1; k < conditions.size() && pairs > 0; k++) {
        const JoinCondition& condition = conditions[k];
        pairs = probeFilter(probeChunk.columns[condition.probeColumn], dataChunk.columns[condition.buildColumn],
                            hashes, buckets, directory.get(), n, probeRow, bucketOffset, selProbe, selBuild, pairs,
                            condition.binop);
    }
    return pairs;
}

namespace {

// The per-comparison switches of the two probe families, as joinRoot takes them.
struct MatchEntries {
    template <class Cmp, class... Args> static uint64_t sameType(Vector& probeKey, Vector& buildKey, Args&... rest) {
        return probeMatchSameTypeSwitch<Cmp>(probeKey, buildKey, rest...);
    }
    template <class Cmp, class... Args> static uint64_t mixedType(Vector& probeKey, Vector& buildKey, Args&... rest) {
        return probeMatchMixedTypeSwitch<Cmp>(probeKey, buildKey, rest...);
    }
};

// The counterpart of MatchEntries with the same two entry points, so that joinRoot can serve both
// families and only the switch it reaches differs.
struct FilterEntries {
    template <class Cmp, class... Args> static uint64_t sameType(Vector& probeKey, Vector& buildKey, Args&... rest) {
        return probeFilterSameTypeSwitch<Cmp>(probeKey, buildKey, rest...);
    }
    template <class Cmp, class... Args> static uint64_t mixedType(Vector& probeKey, Vector& buildKey, Args&... rest) {
        return probeFilterMixedTypeSwitch<Cmp>(probeKey, buildKey, rest...);
    }
};

} // namespace

// Finds candidate pairs for one condition. probe passes a pairCount of 0, since no pairs exist
// before the first condition.
uint64_t probeMatch(Vector& probeKey, Vector& buildKey, Vector& hashes, Vector& buckets, const uint64_t* directory,
                    uint64_t probeCount, uint64_t& probeRow, uint64_t& bucketOffset, SelectionVector& selProbe,
                    SelectionVector& selBuild, uint64_t pairCount, Binop binop) {
    return joinRoot<MatchEntries>(binop, probeKey, buildKey, hashes, buckets, directory, probeCount, probeRow,
                                  bucketOffset, selProbe, selBuild, pairCount);
}

// Tests pairs that are already in selProbe and selBuild: pairCount is how many there are, and the
// return value is how many remain for the next condition.
uint64_t probeFilter(Vector& probeKey, Vector& buildKey, Vector& hashes, Vector& buckets, const uint64_t* directory,
                     uint64_t probeCount, uint64_t& probeRow, uint64_t& bucketOffset, SelectionVector& selProbe,
                     SelectionVector& selBuild, uint64_t pairCount, Binop binop) {
    return joinRoot<FilterEntries>(binop, probeKey, buildKey, hashes, buckets, directory, probeCount, probeRow,
                                   bucketOffset, selProbe, selBuild, pairCount);
}

} // namespace zelkor
