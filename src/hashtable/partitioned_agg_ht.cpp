/*
 * Groups and aggregates rows in parallel by splitting them over hash partitions, with one
 * aggregate table per partition. Rows of a distinct aggregation are first gathered as pending rows
 * by each thread (addChunk), handed over under the table mutex (combinePending), and then freed of
 * duplicates and aggregated partition by partition (build). Tables that are already aggregated
 * skip this and enter through combineLocalHt or merge under the mutex of their partition. Readers
 * either scan the partition tables in turn or have finalize fold them into one merged table. A
 * change counter, raised by whatever alters the groups, tells resultRange when its cached answers
 * are stale.
 */
#include "hashtable/partitioned_agg_ht.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include "core/error_handler.hpp"
#include "core/interruption.hpp"
#include "core/run_on_threads.hpp"
#include "core/type_dispatch.hpp"
#include "engine/client_context.hpp"
#include "function/function.hpp"
#include "rowformat/row_operations.hpp"
#include "storage/memory/block_memory.hpp"

namespace zelkor {

namespace {

// A task's partition takes pending rows in blocks that double from the first size to the largest, and the blocks
// come from arenas that double from the first size to a huge page (less the buffer manager's header, so that each
// arena fills a frame of a huge page, or a whole one, exactly). A task leaves at most one block per partition and
// one arena partly filled; the large arenas cost one first-touch page fault per 2 MiB rather than one per 4 KiB.
constexpr uint64_t FIRST_PENDING_BLOCK_BYTES = uint64_t(1) << 10;
constexpr uint64_t LARGEST_PENDING_BLOCK_BYTES = uint64_t(16) << 10;
constexpr uint64_t FIRST_ARENA_BYTES = (uint64_t(64) << 10) - BLOCK_HEADER_SIZE;
constexpr uint64_t LARGEST_ARENA_BYTES = BlockMemory::HUGE_PAGE - BLOCK_HEADER_SIZE;
// Long strings of pending rows go to blocks of this size (a frame of a huge page with the header).
constexpr uint64_t PENDING_STRING_BLOCK_BYTES = (uint64_t(256) << 10) - BLOCK_HEADER_SIZE;
// A partition's duplicate filter starts with room for its rows up to this many slots and grows beyond.
constexpr uint64_t LARGEST_FILTER_START = uint64_t(1) << 22;
// Build gathers a partition's referenced rows this many chunks behind the ones whose cache lines it requests.
constexpr uint64_t PREFETCH_CHUNKS_AHEAD = 4;
// A building thread is worth starting for about this many rows: fewer take less time than starting it.
constexpr uint64_t ROWS_PER_BUILD_THREAD = 16384;

// A thread of resultRange is worth starting for about this many groups.
constexpr uint64_t RANGE_GROUPS_PER_THREAD = 65536;

// An integer value, whose range resultRange reads (a DECIMAL's is a scaled one).
bool isIntegerResult(const LogicalType& type) {
    // Compares positions in the enum, so it holds as long as the integer type ids, and no others,
    // lie between TINYINT and UBIGINT.
    return type.getLogicalTypeId() >= LogicalTypeId::TINYINT && type.getLogicalTypeId() <= LogicalTypeId::UBIGINT;
}

} // namespace

// Delegates to the constructor below, then takes the worker count, which caps the threads that
// build and resultRange start.
PartitionedAggHT::PartitionedAggHT(ClientContext& context, std::vector<uint64_t> groups,
                                   std::vector<uint64_t> payloads, std::vector<AggregateFunction*> functions,
                                   uint64_t expected, uint64_t partitions)
    : PartitionedAggHT(context.getBufferManager(), std::move(groups), std::move(payloads), std::move(functions),
                       expected, partitions) {
    workerCount = context.getWorkerCount();
}

// Column types are not known yet: the first chunk brings them (initialize), or the first table
// handed in does (combineLocalHt, merge).
PartitionedAggHT::PartitionedAggHT(BufferManager& manager, std::vector<uint64_t> groups,
                                   std::vector<uint64_t> payloads, std::vector<AggregateFunction*> functions,
                                   uint64_t expected, uint64_t partitions)
    : bufferManager(manager), partitionCount(partitions), groupColumns(std::move(groups)),
      payloadColumns(std::move(payloads)), aggregates(std::move(functions)), expectedGroups(expected) {
    // The smallest count is 2 because a single partition would give a radixShift of 64, and
    // shifting a 64-bit value by 64 is undefined.
    if (partitionCount < 2 || (partitionCount & (partitionCount - 1)) != 0) {
        ErrorHandler::errorGeneric("Partition count must be a power of two of at least 2, not " +
                                   std::to_string(partitionCount));
    }
    // The two lists pair up by position: payloadColumns[k] is the argument column of
    // aggregates[k].
    if (payloadColumns.size() != aggregates.size()) {
        ErrorHandler::errorGeneric("An aggregate table needs one payload column per aggregate");
    }
    // Remembers the aggregates for which the build must look again at zeros that the duplicate
    // filter drops, because the filter holds 0.0 and -0.0 to be equal.
    for (uint64_t k = 0; k < aggregates.size(); k++) {
        if (aggregates[k]->ranksEqualZeros) {
            zeroRankingAggregates.push_back(k);
        }
    }
    // The tables start out null and are made when a partition first gets groups, so each reader
    // has to check for null.
    partitionTables.resize(partitionCount);
    pendingBlocks.resize(partitionCount);
    partitionMutexes = std::make_unique<std::mutex[]>(partitionCount);
    // This is 64 less the base-2 logarithm of the count: for 16 partitions clzll gives 59, the
    // shift is 60, and a hash shifted right by it leaves its top 4 bits, a number from 0 to 15.
    radixShift = static_cast<uint64_t>(__builtin_clzll(partitionCount)) + 1;
}

PartitionedAggHT::~PartitionedAggHT() = default;

uint64_t PartitionedAggHT::partitionCapacity() const {
    // The estimate bounds the groups from above (it counts input rows): tables sized by it alone would take and
    // touch room for groups that never come. They start at most as large as a frame holds and grow as groups arrive.
    constexpr uint64_t LARGEST_START = FRAME_SLOTS;
    // With an estimate of 0 there is nothing to divide, so a table starts at the cap.
    if (expectedGroups == 0) {
        return LARGEST_START;
    }
    // For 100000 expected groups in 64 partitions, 100000 / 64 is 1562, the next power of two
    // 2048, and the table starts with 4096 slots, or with FRAME_SLOTS if that is lower.
    return std::min(LARGEST_START, 2 * nextPowerOfTwo(expectedGroups / partitionCount));
}

// Makes the table of partition p if it has none. It takes no lock itself: combineLocalHt calls it
// under the partition's mutex, and build gives each partition to a single thread. groupTypes must
// be set before.
void PartitionedAggHT::ensurePartitionAggHt(uint64_t p) {
    if (partitionTables[p]) {
        return;
    }
    uint64_t capacity = partitionCapacity();
    // Without group columns the table has a single group to hold, so two slots are enough.
    if (!distinct && groupColumns.empty()) {
        capacity = 2;
    }
    partitionTables[p] = std::make_unique<AggregatePRLHashTable>(bufferManager, groupTypes, capacity, true,
                                                                 aggregates);
}

void PartitionedAggHT::initialize(DataChunk& chunk) {
    // Pairs with the release store at the end: a thread that reads true here also sees the
    // finished types and layout, without taking the mutex.
    if (initialized.load(std::memory_order_acquire)) {
        return;
    }
    std::lock_guard<std::mutex> guard(tableMutex);
    // Another thread may have finished while this one waited for the mutex; going on would append
    // the payload and group types a second time.
    if (initialized.load(std::memory_order_relaxed)) {
        return;
    }
    inputTypes = chunk.getTypes();
    for (uint64_t column : payloadColumns) {
        payloadTypes.push_back(inputTypes.at(column));
    }
    for (uint64_t column : groupColumns) {
        groupTypes.push_back(inputTypes.at(column));
    }
    inputLayout.initialize(inputTypes, false);
    // Must stay the last step, since other threads use the types and the layout as soon as they
    // read true.
    initialized.store(true, std::memory_order_release);
}

// Sorts the rows of a chunk into the partitions of the caller's own pending rows. Apart from the
// first initialization it takes no lock, so each thread needs a pending object of its own. Nothing
// is aggregated here; that waits for combinePending and build.
void PartitionedAggHT::addChunk(DataChunk& chunk, PendingAggregateRows& pending, bool stored) {
    // Comes before the check for an empty chunk, so that a chunk without rows still supplies the
    // types.
    if (!initialized.load(std::memory_order_acquire)) {
        initialize(chunk);
    }
    const uint64_t n = chunk.count;
    if (n == 0) {
        return;
    }
    // The duplicate filters live only as long as the build, so a later row could no longer be
    // compared with the earlier ones.
    if (built) {
        ErrorHandler::errorGeneric("Rows added to an aggregate table that is already built");
    }
    Vector hashes(LogicalType(LogicalTypeId::HASH), std::max(n, STANDARD_VECTOR_SIZE));
    // Without group columns the whole row is hashed: equal rows still meet in one partition, where
    // the duplicate filter finds them, while different rows spread over all partitions. The single
    // group then has a state in several partition tables, which finalize combines.
    if (groupColumns.empty()) {
        chunk.hash(hashes);
    } else {
        chunk.hash(hashes, groupColumns);
    }
    hashes.normalify(n);
    const auto* hashData = FlatVector::getData<uint64_t>(hashes);
    // True for the first chunk and again after combinePending, which empties the lists and takes
    // the string heap away; a pending object can therefore be used again.
    if (pending.partitions.empty()) {
        pending.partitions.resize(partitionCount);
        pending.partitionRows.assign(partitionCount, 0);
        pending.stringHeap = std::make_unique<RowDataCollection>(bufferManager, PENDING_STRING_BLOCK_BYTES, 1, true);
    }
    pending.rowPartitions.resize(n);
    uint32_t* partitionOfRow = pending.rowPartitions.data();
    for (uint64_t i = 0; i < n; i++) {
        partitionOfRow[i] = static_cast<uint32_t>(partitionOf(hashData[i]));
    }
    // Counted once here for both ways below. The rows per partition are counted by each way
    // itself, so referenceRows must not touch them before it is sure to succeed.
    pending.count += n;
    // If the buffers of a stored chunk can be held, its rows stay where they are; otherwise they
    // are copied like those of any other chunk.
    if (stored && referenceRows(chunk, pending)) {
        return;
    }
    Vector rows(LogicalType(LogicalTypeId::ADDRESS), std::max(n, STANDARD_VECTOR_SIZE));
    auto** rowData = reinterpret_cast<uint8_t**>(rows.getData());
    const uint64_t width = inputLayout.getRowWidth();
    // At least 1, so that the divisions below are defined for a row of no width. The row counts
    // are at least 1 too, for rows wider than a block.
    const uint64_t rowBytes = std::max<uint64_t>(1, width);
    const uint64_t firstRows = std::max<uint64_t>(1, FIRST_PENDING_BLOCK_BYTES / rowBytes);
    const uint64_t largestRows = std::max<uint64_t>(1, LARGEST_PENDING_BLOCK_BYTES / rowBytes);
    for (uint64_t i = 0; i < n; i++) {
        std::vector<PendingAggregateRows::Block>& blocks = pending.partitions[partitionOfRow[i]];
        // For rows of 40 bytes the first block takes 1024 / 40 = 25 rows, the next ones 50, 100,
        // 200 and 400, and from then on each takes 409, which is 16384 / 40.
        if (blocks.empty() || blocks.back().count == blocks.back().capacity) {
            const uint64_t capacity = blocks.empty() ? firstRows : std::min(largestRows, 2 * blocks.back().capacity);
            blocks.push_back({pending.take(bufferManager, capacity * rowBytes), 0, capacity});
        }
        PendingAggregateRows::Block& block = blocks.back();
        // Only reserves the place of row i. Neighbouring rows of the chunk may go to different
        // partitions, so their addresses are collected first.
        rowData[i] = block.rows + block.count * width;
        block.count++;
        pending.partitionRows[partitionOfRow[i]]++;
    }
    ChunkViews columnData = chunk.orrify();
    // By now each row has its address, so one call writes the whole chunk across all partitions'
    // blocks. Long strings go to the pending object's own heap, which has to live as long as the
    // rows.
    RowOperations::scatter(chunk, columnData.get(), inputLayout, rows, *pending.stringHeap,
                           FlatVector::INCREMENTAL_SELECTION_VECTOR, n);
}

// Records where the rows of each partition lie in the chunk instead of copying them: the column
// pointers, the row numbers ordered by partition, and the bounds of each partition in that order.
// On false, pending is unchanged, and addChunk goes on to copy the rows.
bool PartitionedAggHT::referenceRows(DataChunk& chunk, PendingAggregateRows& pending) {
    const uint64_t n = chunk.count;
    const uint64_t columns = chunk.columnCount();
    // Row numbers and bounds are kept in 16 bits, and the last bound equals n, so n itself has to
    // fit.
    if (n > UINT16_MAX) {
        return false;
    }
    for (uint64_t c = 0; c < columns; c++) {
        // Elements of any other kind of vector, or that no buffer owns, may not outlive the pass.
        if (chunk.columns[c].getVectorType() != VectorType::FLAT || !chunk.columns[c].getBuffer()) {
            return false;
        }
    }
    // All three arrays share one piece of memory. The pointers come first because they need the
    // strictest alignment; the 16-bit arrays after them can start at any even offset.
    const uint64_t columnBytes = columns * sizeof(const uint8_t*);
    const uint64_t boundBytes = (partitionCount + 1) * sizeof(uint16_t);
    uint8_t* memory = pending.take(bufferManager, columnBytes + boundBytes + n * sizeof(uint16_t));
    auto** columnData = reinterpret_cast<const uint8_t**>(memory);
    auto* bounds = reinterpret_cast<uint16_t*>(memory + columnBytes);
    auto* rows = reinterpret_cast<uint16_t*>(memory + columnBytes + boundBytes);
    if (pending.lastKept.size() != columns) {
        pending.lastKept.assign(columns, {nullptr, nullptr});
    }
    for (uint64_t c = 0; c < columns; c++) {
        columnData[c] = chunk.columns[c].getData();
        // The pointer stored above stays valid only while the vector's buffer lives, so the buffer
        // is held along with it.
        pending.keep(c, chunk.columns[c]);
    }
    // Row numbers ordered by partition: a count per partition, its running sum, then each row at its place.
    const uint32_t* partitionOfRow = pending.rowPartitions.data();
    std::fill(bounds, bounds + partitionCount + 1, 0);
    // Counts go one place up, so that the running sum turns them into starts. Rows of partitions
    // 1, 0, 1, 1, 0 give the counts 2 and 3, the bounds 0, 2, 5 and the row order 1, 4, 0, 2, 3:
    // partition 0 has places 0 and 1, partition 1 places 2 to 4.
    for (uint64_t i = 0; i < n; i++) {
        bounds[partitionOfRow[i] + 1]++;
    }
    for (uint64_t p = 0; p < partitionCount; p++) {
        // Has to come before the next line, which turns the plain count in bounds[p + 1] into a
        // running sum.
        pending.partitionRows[p] += bounds[p + 1];
        bounds[p + 1] = static_cast<uint16_t>(bounds[p + 1] + bounds[p]);
    }
    // Placed from the back, so that each partition's rows keep their order and bounds[p] ends as its first.
    std::vector<uint16_t>& ends = pending.partitionEnds;
    // The placing below counts these ends down. It works on a copy because bounds is kept for
    // buildPartition.
    ends.assign(bounds + 1, bounds + partitionCount + 1);
    for (uint64_t i = n; i-- > 0;) {
        rows[--ends[partitionOfRow[i]]] = static_cast<uint16_t>(i);
    }
    // The entry consists of bare pointers into the arena and the column buffers, so it may not
    // outlive either; combinePending hands over all of them together.
    pending.referenced.push_back({columnData, bounds, rows});
    return true;
}

// Holds the buffers behind a column so that referenced rows outlive their chunk. Only the last
// buffer of each column is remembered: successive chunks of one buffer add one reference, while a
// buffer that returns after another is held again, which costs no more than a second reference.
void PendingAggregateRows::keep(uint64_t column, const Vector& vector) {
    auto& [buffer, heap] = lastKept[column];
    // Comparing bare addresses works because a remembered buffer is also in keptBuffers: while it
    // is held, no new buffer can get its address.
    if (vector.getBuffer().get() != buffer) {
        buffer = vector.getBuffer().get();
        keptBuffers.push_back(vector.getBuffer());
    }
    // The auxiliary buffer is optional and compared separately, since it can change while the
    // element buffer stays the same, and the other way round.
    if (vector.getAuxiliary() && vector.getAuxiliary().get() != heap) {
        heap = vector.getAuxiliary().get();
        keptBuffers.push_back(vector.getAuxiliary());
    }
}

// Cuts a piece off the current arena. Pieces are not given back one by one; they go when their
// arena does.
uint8_t* PendingAggregateRows::take(BufferManager& bufferManager, uint64_t bytes) {
    // Whole words, so that every piece starts aligned for the pointers and numbers it may hold.
    bytes = (bytes + 7) & ~uint64_t(7);
    // What is left of the old arena stays unused, since only the newest one is cut from.
    if (bytes > arenaLeft) {
        uint64_t arenaBytes = FIRST_ARENA_BYTES;
        if (!arenas.empty()) {
            // The size of an arena lacks the header, so doubling it takes off two headers and one
            // is added back: 64 KiB less a header is followed by 128 KiB less a header.
            arenaBytes = std::min(LARGEST_ARENA_BYTES, 2 * arenas.back()->size() + BLOCK_HEADER_SIZE);
        }
        // A piece larger than the planned arena gets an arena of just its own size.
        arenas.push_back(bufferManager.allocate(std::max(arenaBytes, bytes)));
        arenaNext = arenas.back()->data();
        arenaLeft = arenas.back()->size();
    }
    uint8_t* taken = arenaNext;
    arenaNext += bytes;
    arenaLeft -= bytes;
    return taken;
}

// Hands a thread's pending rows over to the table. Only lists and owners move while the rows stay
// in place, so the mutex is held briefly. The pending object is left empty and ready for more
// chunks.
void PartitionedAggHT::combinePending(PendingAggregateRows& pending) {
    if (pending.count == 0) {
        return;
    }
    std::lock_guard<std::mutex> guard(tableMutex);
    changes.fetch_add(1, std::memory_order_relaxed);
    for (uint64_t p = 0; p < pending.partitions.size(); p++) {
        for (PendingAggregateRows::Block& block : pending.partitions[p]) {
            pendingBlocks[p].push_back(std::move(block));
        }
    }
    // The blocks and referenced chunks point into these arenas, so the arenas have to move along
    // with them and stay until the build is over.
    for (auto& arena : pending.arenas) {
        pendingArenas.push_back(std::move(arena));
    }
    pendingStrings.push_back(std::move(pending.stringHeap));
    referencedChunks.insert(referencedChunks.end(), pending.referenced.begin(), pending.referenced.end());
    for (auto& buffer : pending.keptBuffers) {
        keptBuffers.push_back(std::move(buffer));
    }
    if (pendingPartitionRows.empty()) {
        pendingPartitionRows.assign(partitionCount, 0);
    }
    // These totals choose the order in which build takes the partitions and the size of each
    // duplicate filter.
    for (uint64_t p = 0; p < partitionCount; p++) {
        pendingPartitionRows[p] += pending.partitionRows[p];
    }
    pendingCount += pending.count;
    pending.partitions.clear();
    pending.referenced.clear();
    pending.keptBuffers.clear();
    // Must be cleared together with keptBuffers. A remembered address whose buffer is no longer
    // held here would make keep skip a buffer that the next rows need.
    pending.lastKept.clear();
    pending.partitionRows.clear();
    pending.arenas.clear();
    pending.arenaNext = nullptr;
    pending.arenaLeft = 0;
    pending.count = 0;
}

// One building thread's own filter and buffers.
struct PartitionedAggHT::BuildScratch {
    // Needs the types of whole input rows, groups and payloads together, since duplicates are
    // judged on all columns.
    explicit BuildScratch(const std::vector<LogicalType>& types) {
        rows.initialize(types);
        for (const LogicalType& type : types) {
            elementWidths.push_back(getPhysicalTypeSize(type.getPhysicalType()));
        }
        // Selects rows 0, 1, 2 and so on: the duplicate filter takes a selection, and a batch is
        // looked up in full.
        for (uint64_t i = 0; i < STANDARD_VECTOR_SIZE; i++) {
            identity[i] = static_cast<sel_t>(i);
        }
    }

    // The duplicate filter, emptied for each partition: its slot array is zeroed again rather than mapped anew.
    std::unique_ptr<DistinctRowTable> seen;
    // The batch being worked on: copied rows are read back into it, referenced ones gathered into
    // it.
    DataChunk rows;
    Vector addresses{LogicalType(LogicalTypeId::ADDRESS), STANDARD_VECTOR_SIZE};
    // Hashes of whole rows, by which the duplicate filter looks them up; groupHashes cover the
    // group columns alone and serve the aggregate table.
    Vector rowHashes{LogicalType(LogicalTypeId::HASH), STANDARD_VECTOR_SIZE};
    Vector groupHashes{LogicalType(LogicalTypeId::HASH), STANDARD_VECTOR_SIZE};
    // For each row of the batch, the address of the equal row that the filter keeps.
    Vector stored{LogicalType(LogicalTypeId::ADDRESS), STANDARD_VECTOR_SIZE};
    sel_t identity[STANDARD_VECTOR_SIZE];
    // Rows of the batch that the filter had not seen before.
    sel_t fresh[STANDARD_VECTOR_SIZE];
    // Repeated rows that hold a zero of the other sign than the kept row.
    sel_t repeats[STANDARD_VECTOR_SIZE];
    // Rows that addRepeatedZeros need not look at, or not again.
    bool skipped[STANDARD_VECTOR_SIZE];
    // Whether a row of the partition being built holds -0.0 where an aggregate tells it from 0.0: until one
    // does, every kept zero and every repeated one is 0.0.
    bool negativeZeroSeen = false;
    std::vector<uint64_t> elementWidths;
};

// Aggregates the pending rows of a distinct table, each different row once. It takes no lock over
// the shared lists, so no thread may still add or combine rows. A second call finds nothing
// pending and leaves the tables alone.
void PartitionedAggHT::build() {
    if (!distinct) {
        return;
    }
    // Set even when no row is pending: from here on addChunk refuses rows, and resultRange may
    // read the tables.
    built = true;
    if (pendingCount == 0) {
        return;
    }
    changes.fetch_add(1, std::memory_order_relaxed);
    // Largest partitions first, so that no thread starts a long one when the others are nearly done.
    std::vector<std::pair<uint64_t, uint64_t>> order;
    for (uint64_t p = 0; p < partitionCount; p++) {
        if (pendingPartitionRows[p] > 0) {
            order.emplace_back(pendingPartitionRows[p], p);
        }
    }
    std::sort(order.begin(), order.end(), std::greater<>());
    // Each index is drawn once, so each partition is built by one thread, and buildPartition needs
    // no lock.
    std::atomic<uint64_t> next{0};
    // With 8 workers, 10 partitions that have rows and 40000 rows, 40000 / 16384 + 1 = 3 threads
    // run.
    const uint64_t threads = std::min({workerCount, static_cast<uint64_t>(order.size()),
                                       pendingCount / ROWS_PER_BUILD_THREAD + 1});
    runOnThreads(threads, [&](const std::atomic<bool>& failed) {
        BuildScratch scratch(inputTypes);
        for (uint64_t i = next++; i < order.size() && !failed.load(std::memory_order_relaxed); i = next++) {
            buildPartition(order[i].second, scratch);
        }
    });
    // From here on nothing may point into the pending rows, their string heaps or the kept
    // buffers, since all of them are released now that the threads are done.
    for (auto& blocks : pendingBlocks) {
        blocks.clear();
    }
    referencedChunks.clear();
    keptBuffers.clear();
    pendingPartitionRows.clear();
    pendingArenas.clear();
    pendingStrings.clear();
    pendingCount = 0;
}

namespace {

// Copies the elements rows[0..count) of a column of `width`-byte elements to out, one after another.
template <uint64_t WIDTH>
void gatherElements(const uint8_t* column, const uint16_t* rows, uint64_t count, uint8_t* out) {
    for (uint64_t i = 0; i < count; i++) {
        std::memcpy(out + i * WIDTH, column + rows[i] * WIDTH, WIDTH);
    }
}

void gatherElements(uint64_t width, const uint8_t* column, const uint16_t* rows, uint64_t count, uint8_t* out) {
    // A width known at compile time lets memcpy become plain loads and stores; other widths go
    // through the loop with a call of variable size.
    switch (width) {
    case 1: return gatherElements<1>(column, rows, count, out);
    case 2: return gatherElements<2>(column, rows, count, out);
    case 4: return gatherElements<4>(column, rows, count, out);
    case 8: return gatherElements<8>(column, rows, count, out);
    case 16: return gatherElements<16>(column, rows, count, out);
    default:
        for (uint64_t i = 0; i < count; i++) {
            std::memcpy(out + i * width, column + rows[i] * width, width);
        }
    }
}

} // namespace

// Runs all pending rows of partition p through one duplicate filter and into the partition's
// table, first the copied rows, then the referenced ones. Both kinds have to share the filter,
// because equal rows may have arrived either way.
void PartitionedAggHT::buildPartition(uint64_t p, BuildScratch& scratch) {
    const uint64_t rowCount = pendingPartitionRows[p];
    // Room for every row at most three quarters full: a partition of distinct rows never grows its filter. The
    // partitions come largest first, so a thread's filter is made once unless a partition is far smaller (the
    // zeroing of a large array would then cost more than a new one).
    const uint64_t capacity =
        std::min(LARGEST_FILTER_START, nextPowerOfTwo(std::max<uint64_t>(rowCount + rowCount / 3, 2)));
    // 3000 rows ask for the next power of two of 3000 + 1000, which is 4096 slots. A filter of up
    // to 32768 slots is then cleared and used again, and a larger one is replaced.
    if (!scratch.seen || scratch.seen->getCapacity() > 8 * capacity) {
        scratch.seen = std::make_unique<DistinctRowTable>(bufferManager, inputTypes, capacity);
    } else {
        scratch.seen->clear();
    }
    scratch.negativeZeroSeen = false;
    // No partition mutex is held, so combineLocalHt and merge must not run beside a build.
    ensurePartitionAggHt(p);
    AggregatePRLHashTable& table = *partitionTables[p];
    const uint64_t width = inputLayout.getRowWidth();
    auto** addresses = reinterpret_cast<uint8_t**>(scratch.addresses.getData());
    DataChunk& rows = scratch.rows;
    std::vector<PendingAggregateRows::Block>& blocks = pendingBlocks[p];
    for (PendingAggregateRows::Block& block : blocks) {
        // A block may hold more rows than a vector, so it is read in slices; the last one may be
        // shorter.
        for (uint64_t first = 0; first < block.count; first += STANDARD_VECTOR_SIZE) {
            // The build of a large partition lasts long: an evaluation that a signal ended stops here too. Whatever
            // it leaves goes with the request's tables, as after a failed allocation.
            checkInterruption();
            const uint64_t n = std::min(STANDARD_VECTOR_SIZE, block.count - first);
            uint8_t* row = block.rows + first * width;
            for (uint64_t i = 0; i < n; i++, row += width) {
                addresses[i] = row;
            }
            // Turns the rows back into columns, the form in which the hash and the filter take
            // them.
            for (uint64_t c = 0; c < inputTypes.size(); c++) {
                RowOperations::fullScanColumn(inputLayout, scratch.addresses, rows.columns[c], n, c);
            }
            rows.count = n;
            addBuildRows(scratch, table);
        }
    }
    // Drops just the list. The memory belongs to the arenas, which build releases after all
    // partitions.
    blocks.clear();
    // Referenced rows are gathered 1024 at a time from the chunks they stay in. A partition's rows are a few per
    // chunk, each on a cache line of its own that is seldom still cached: the lines of the chunks a few ahead are
    // asked for early, and the row numbers that locate them one step before that.
    const uint64_t columns = inputTypes.size();
    const uint64_t chunkCount = referencedChunks.size();
    uint64_t filled = 0;
    for (uint64_t k = 0; k < chunkCount; k++) {
        // While chunk 0 is gathered, the row numbers of chunk 8 are requested here and the
        // elements of chunk 4 below. Near the end of the list no chunk is that far ahead, hence
        // the two checks.
        if (k + 2 * PREFETCH_CHUNKS_AHEAD < chunkCount) {
            const PendingAggregateRows::ReferencedChunk& later = referencedChunks[k + 2 * PREFETCH_CHUNKS_AHEAD];
            __builtin_prefetch(later.bounds + p);
            __builtin_prefetch(later.rows + later.bounds[p]);
        }
        if (k + PREFETCH_CHUNKS_AHEAD < chunkCount) {
            const PendingAggregateRows::ReferencedChunk& ahead = referencedChunks[k + PREFETCH_CHUNKS_AHEAD];
            for (uint64_t i = ahead.bounds[p], end = ahead.bounds[p + 1]; i < end; i++) {
                for (uint64_t c = 0; c < columns; c++) {
                    // A prefetch is a mere hint: it changes no result, however the distance is
                    // chosen.
                    __builtin_prefetch(ahead.columns[c] + ahead.rows[i] * scratch.elementWidths[c]);
                }
            }
        }
        const PendingAggregateRows::ReferencedChunk& chunk = referencedChunks[k];
        // A batch spans chunks, and a chunk may span batches. With 1000 of 1024 places filled and
        // 60 rows in this chunk, 24 rows complete the batch, which is then added, and the other 36
        // start the next one.
        for (uint64_t first = chunk.bounds[p], end = chunk.bounds[p + 1]; first < end;) {
            const uint64_t n = std::min(end - first, STANDARD_VECTOR_SIZE - filled);
            for (uint64_t c = 0; c < columns; c++) {
                const uint64_t elementWidth = scratch.elementWidths[c];
                gatherElements(elementWidth, chunk.columns[c], chunk.rows + first, n,
                               rows.columns[c].getData() + filled * elementWidth);
            }
            filled += n;
            first += n;
            if (filled == STANDARD_VECTOR_SIZE) {
                checkInterruption();
                rows.count = filled;
                addBuildRows(scratch, table);
                filled = 0;
            }
        }
    }
    // The last batch is seldom full; without this step its rows would be lost.
    if (filled > 0) {
        rows.count = filled;
        addBuildRows(scratch, table);
    }
}

// Aggregates one batch. Rows new to the filter go to all aggregates and repeated ones are dropped,
// save those that bring a zero of the other sign to an aggregate that tells the two apart.
void PartitionedAggHT::addBuildRows(BuildScratch& scratch, AggregatePRLHashTable& table) {
    DataChunk& rows = scratch.rows;
    const uint64_t n = rows.count;
    // Covers all columns, because a duplicate is a row equal in its groups and its payloads alike.
    rows.hash(scratch.rowHashes);
    scratch.rowHashes.normalify(n);
    ChunkViews rowData = rows.orrify();
    SelectionVector fresh(scratch.fresh);
    uint64_t freshCount = 0;
    scratch.seen->findOrCreateRows(FlatVector::getData<uint64_t>(scratch.rowHashes), rows, rowData.get(),
                                   scratch.identity, n, scratch.stored, freshCount, fresh);
    if (freshCount > 0) {
        addRows(scratch, table, fresh, freshCount, nullptr);
    }
    if (!zeroRankingAggregates.empty()) {
        // Looks at the whole batch, new rows included: if (7, -0.0) is kept now, a (7, 0.0) in a
        // later batch is the repeat that matters. Once a negative zero has turned up, the rest of
        // the partition is no longer scanned for one.
        scratch.negativeZeroSeen = scratch.negativeZeroSeen || holdsNegativeZero(rowData.get(), n);
        if (scratch.negativeZeroSeen && freshCount < n) {
            addRepeatedZeros(scratch, table, rowData.get(), fresh, freshCount);
        }
    }
}

// Tells whether a column read by a zero-ranking aggregate holds -0.0 in the first n rows. It
// spares most batches the costlier comparison with the kept rows.
bool PartitionedAggHT::holdsNegativeZero(const VectorData rowData[], uint64_t n) const {
    bool found = false;
    for (uint64_t k : zeroRankingAggregates) {
        const uint64_t column = payloadColumns[k];
        const VectorData& data = rowData[column];
        // Whatever is not FLOAT is read as 8-byte words, so the argument of a zero-ranking
        // aggregate has to be a FLOAT or 8 bytes wide.
        const bool isFloat = inputTypes[column].getPhysicalType() == PhysicalType::FLOAT;
        // The bits of -0.0 alone: the sign bit. A branch-free pass over the column's words.
        auto scan = [&](auto tag) {
            using W = typename decltype(tag)::type;
            // For a FLOAT this is 1 << 31: only the sign bit is set, and no other float value has
            // these bits.
            const W sign = W(1) << (8 * sizeof(W) - 1);
            const W* words = reinterpret_cast<const W*>(data.data);
            W any = 0;
            if (!data.sel) {
                for (uint64_t i = 0; i < n; i++) {
                    any |= words[i] == sign;
                }
            } else {
                for (uint64_t i = 0; i < n; i++) {
                    any |= words[data.sel->get(i)] == sign;
                }
            }
            return any != 0;
        };
        found = found || (isFloat ? scan(TypeTag<uint32_t>{}) : scan(TypeTag<uint64_t>{}));
    }
    return found;
}

// Adds the selected rows of the batch to the partition's table. With onlyAggregates just the
// aggregates at those indexes are updated, with null all of them.
void PartitionedAggHT::addRows(BuildScratch& scratch, AggregatePRLHashTable& table, const SelectionVector& sel,
                               uint64_t count, const std::vector<uint64_t>* onlyAggregates) {
    DataChunk part;
    part.initializeEmpty(inputTypes);
    // Groups and payloads both take their columns from this one selection, so their rows stay
    // matched by position.
    part.slice(scratch.rows, sel, count);
    DataChunk groups;
    groups.initializeEmpty(groupTypes);
    groups.reference(part, groupColumns);
    groups.count = count;
    DataChunk payload;
    payload.initializeEmpty(payloadTypes);
    payload.reference(part, payloadColumns);
    payload.count = count;
    if (!groupColumns.empty()) {
        // The row hash will not do here: rows of one group that differ in a payload have to find
        // the same group.
        groups.hash(scratch.groupHashes);
        scratch.groupHashes.normalify(count);
    }
    if (onlyAggregates) {
        table.addChunk(scratch.groupHashes, groups, payload, *onlyAggregates);
    } else {
        table.addChunk(scratch.groupHashes, groups, payload);
    }
}

void PartitionedAggHT::addRepeatedZeros(BuildScratch& scratch, AggregatePRLHashTable& table, const VectorData rowData[],
                                        const SelectionVector& fresh, uint64_t freshCount) {
    const uint64_t n = scratch.rows.count;
    bool* skipped = scratch.skipped;
    std::fill_n(skipped, n, false);
    // New rows have already reached all aggregates.
    for (uint64_t k = 0; k < freshCount; k++) {
        skipped[fresh.get(k)] = true;
    }
    // Equal floats of other bits than the kept row's are zeros of the other sign (NaN equals nothing, so a NaN
    // is never a repeat): only those can change an extreme.
    const auto* kept = FlatVector::getData<uint8_t* const>(scratch.stored);
    sel_t* zeros = scratch.repeats;
    uint64_t zeroCount = 0;
    for (uint64_t k : zeroRankingAggregates) {
        const uint64_t column = payloadColumns[k];
        // The kept rows are in the filter's own row layout, so the column's place is looked up
        // there.
        const uint64_t offset = scratch.seen->getLayout().getOffsets()[column];
        const VectorData& data = rowData[column];
        dispatchNumeric(inputTypes[column].getPhysicalType(), [&](auto tag) {
            using T = typename decltype(tag)::type;
            const T* values = reinterpret_cast<const T*>(data.data);
            for (uint64_t i = 0; i < n; i++) {
                // Compares bytes, since == would call the two zeros equal.
                if (!skipped[i] &&
                    std::memcmp(&values[data.sel ? data.sel->get(i) : i], kept[i] + offset, sizeof(T)) != 0) {
                    // Marks the row so that a further column cannot list it twice; this also keeps
                    // zeros within the n rows of the batch.
                    skipped[i] = true;
                    zeros[zeroCount++] = static_cast<sel_t>(i);
                }
            }
        });
    }
    // Only the zero-ranking aggregates see these rows: a value met twice leaves an extreme as it
    // is, whereas a sum or a count would take in the duplicate.
    if (zeroCount > 0) {
        addRows(scratch, table, SelectionVector(zeros), zeroCount, &zeroRankingAggregates);
    }
}

// Spreads the groups of a thread's own table over the partition tables. Several threads may do so
// at once, since each flush locks only the partition it writes to.
void PartitionedAggHT::combineLocalHt(std::unique_ptr<AggregatePRLHashTable> local) {
    if (!local || local->getSize() == 0) {
        return;
    }
    changes.fetch_add(1, std::memory_order_relaxed);
    if (!initialized.load(std::memory_order_acquire)) {
        // Partition tables must get the local table's group columns, or they would be global aggregates.
        std::lock_guard<std::mutex> guard(tableMutex);
        if (!initialized.load(std::memory_order_relaxed)) {
            groupTypes = local->getTypes();
            // An aggregate without arguments gets UNKNOWN as a placeholder, so that payloadTypes
            // keeps one entry per aggregate.
            for (const AggregateFunction* aggregate : aggregates) {
                payloadTypes.push_back(aggregate->arguments.empty() ? LogicalType(LogicalTypeId::UNKNOWN)
                                                                    : aggregate->arguments[0]);
            }
            initialized.store(true, std::memory_order_release);
        }
    }
    std::vector<PartitionBuffer> buffers(partitionCount);
    // The first function assigns a group to its partition by hash; the second empties a
    // partition's buffer into the partition's table.
    splitByPartition(*local, buffers, [&](uint64_t hash) { return partitionOf(hash); },
                     [&](uint64_t p, PartitionBuffer& buffer) {
                         std::lock_guard<std::mutex> guard(partitionMutexes[p]);
                         ensurePartitionAggHt(p);
                         partitionTables[p]->moveAndMergeStates(buffer.pending, buffer.addresses, buffer.hashes);
                         // Marks the buffer as empty, so that the states just merged are not
                         // merged again.
                         buffer.pending = 0;
                     });
    // One partition table takes over the string heap on behalf of all, so that the strings of the
    // moved groups do not go away with the local table.
    for (uint64_t p = 0; p < partitionCount; p++) {
        std::lock_guard<std::mutex> guard(partitionMutexes[p]);
        if (partitionTables[p]) {
            partitionTables[p]->takeStringHeapOf(*local);
            break;
        }
    }
}

// Takes in a whole table for partition p. Its groups must belong to p by their hash, which is not
// checked here: a group present in two partitions would come out of an unfinalized scan twice.
void PartitionedAggHT::merge(uint64_t p, std::unique_ptr<AggregatePRLHashTable> table) {
    if (!table || table->getSize() == 0) {
        return;
    }
    changes.fetch_add(1, std::memory_order_relaxed);
    if (p >= partitionCount) {
        ErrorHandler::errorGeneric("Partition " + std::to_string(p) + " is not below " +
                                   std::to_string(partitionCount));
    }
    if (!initialized.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> guard(tableMutex);
        if (!initialized.load(std::memory_order_relaxed)) {
            for (const AggregateFunction* aggregate : aggregates) {
                inputTypes.push_back(aggregate->arguments.empty() ? LogicalType(LogicalTypeId::UNKNOWN)
                                                                  : aggregate->arguments[0]);
            }
            initialized.store(true, std::memory_order_release);
        }
    }
    std::lock_guard<std::mutex> guard(partitionMutexes[p]);
    // With a table already in place the states are combined and the string heap taken over;
    // otherwise the new table is simply adopted, without touching its groups.
    if (partitionTables[p]) {
        partitionTables[p]->combine(*table);
        partitionTables[p]->takeStringHeapOf(*table);
    } else {
        partitionTables[p] = std::move(table);
    }
}

// Folds all partition tables into mergedTable. It takes no lock, so concurrent readers have to
// come through finalizeOnce.
void PartitionedAggHT::finalize() {
    build();
    uint64_t total = 0;
    for (const auto& table : partitionTables) {
        if (table) {
            total += table->getSize();
        }
    }
    for (auto& table : partitionTables) {
        if (!table) {
            continue;
        }
        checkInterruption();
        if (mergedTable) {
            mergedTable->combineUnsafe(*table);
        } else {
            mergedTable = std::move(table);
            // Room for all groups is made once, before the others are added. With 300, 500 and 400
            // groups the total is 1200, and a smaller first table is resized to 2048 slots.
            if (mergedTable->getCapacity() < total) {
                mergedTable->resize(nextPowerOfTwo(total));
            }
        }
        // Each table is released right after it is combined, so the memory of the partitions
        // shrinks while the merged table fills.
        table.reset();
    }
    // Published last: a reader that sees true may use mergedTable without the mutex.
    finalized.store(true, std::memory_order_release);
}

void PartitionedAggHT::finalizeOnce() {
    if (finalized.load(std::memory_order_acquire)) {
        return;
    }
    // Readers that arrive together wait here while one of them does the work. The mutex is held
    // during the build as well, so nothing called by finalize may lock it again.
    std::lock_guard<std::mutex> guard(tableMutex);
    if (!finalized.load(std::memory_order_relaxed)) {
        finalize();
    }
}

void PartitionedAggHT::fetchAggregates(Vector& result, uint64_t aggregateIndex) {
    finalizeOnce();
    // With no table there is no row to write a result for, so this is an error, unlike in the
    // lookup by keys below, which returns nothing.
    if (!mergedTable) {
        ErrorHandler::errorGeneric("Aggregate fetched from a table that holds no group");
    }
    mergedTable->fetchAggregates(result, aggregateIndex);
}

void PartitionedAggHT::fetchAggregates(Vector& hashes, DataChunk& keys, DataChunk& results,
                                       SelectionVector& found) {
    finalizeOnce();
    if (!mergedTable) {
        keys.count = 0;
        results.count = 0;
        return;
    }
    mergedTable->fetchAggregates(hashes, keys, results, found);
}

// Reads up to count groups from a position that counts through the partition tables in order.
// Before finalize it sees only what is already in those tables, so a distinct table has to be
// built first.
uint64_t PartitionedAggHT::scanWithAggregates(uint64_t position, DataChunk& groups, DataChunk& results,
                                              uint64_t count) {
    if (finalized.load(std::memory_order_acquire)) {
        if (mergedTable) {
            return mergedTable->scanWithAggregates(position, groups, results, count);
        }
        groups.count = 0;
        results.count = 0;
        return 0;
    }
    if (count == 0) {
        groups.count = 0;
        results.count = 0;
        return 0;
    }
    uint64_t produced = 0;
    uint64_t start = 0;
    DataChunk groupScratch, resultScratch;
    for (uint64_t p = 0; p < partitionCount && produced < count; p++) {
        AggregatePRLHashTable* table = partitionTables[p].get();
        if (!table || table->getSize() == 0) {
            continue;
        }
        // start and end number this table's groups within the whole. For tables of 300 and 500
        // groups, position 290 and count 100, the first gives 10 groups from offset 290 and the
        // second 90 from offset 0.
        const uint64_t end = start + table->getSize();
        if (position < end) {
            const uint64_t offset = position > start ? position - start : 0;
            uint64_t read;
            // The first table read fills the caller's chunks directly. Further ones go through
            // scratch chunks and are appended, so that they do not overwrite the rows already
            // there.
            if (produced == 0) {
                read = table->scanWithAggregates(offset, groups, results, count);
            } else {
                // Made at the first need, so a call served by one partition allocates no scratch.
                if (groupScratch.columnCount() == 0 && resultScratch.columnCount() == 0) {
                    groupScratch.initialize(groups.getTypes());
                    resultScratch.initialize(results.getTypes());
                }
                groupScratch.count = 0;
                read = table->scanWithAggregates(offset, groupScratch, resultScratch, count - produced);
                groups.append(groupScratch);
                results.append(resultScratch);
            }
            produced += read;
            position += read;
        }
        start = end;
    }
    // The position is at or past the end; the counts are reset so that no rows of an earlier call
    // remain visible.
    if (produced == 0) {
        groups.count = 0;
        results.count = 0;
    }
    return produced;
}

// Finds out what is known about the values of an integer aggregate's results by reading them all,
// and keeps the answer until the groups change. The mutex is held throughout, so a second caller
// waits and then finds the cached range.
ColumnValueRange PartitionedAggHT::resultRange(uint64_t aggregateIndex) {
    std::lock_guard<std::mutex> guard(tableMutex);
    const uint64_t now = changes.load(std::memory_order_relaxed);
    if (aggregateIndex < resultRanges.size() && resultRanges[aggregateIndex] &&
        resultRanges[aggregateIndex]->changes == now) {
        return resultRanges[aggregateIndex]->range;
    }
    // A distinct table's rows are aggregated when it is built: before, its states hold none of them.
    if (aggregateIndex >= aggregates.size() || !isIntegerResult(aggregates[aggregateIndex]->returnType) ||
        (distinct && !built)) {
        // Nothing is known in these cases, and nothing is cached, so a later call after the build
        // reads the values.
        return ColumnValueRange{};
    }
    std::vector<AggregatePRLHashTable*> tables;
    uint64_t groups = 0;
    auto take = [&](AggregatePRLHashTable* table) {
        if (table && table->getSize() > 0) {
            tables.push_back(table);
            groups += table->getSize();
        }
    };
    // Whether or not finalize has run, this finds the groups: it moves them from the partition
    // tables to the merged one, and null or empty tables are passed over.
    take(mergedTable.get());
    for (const auto& table : partitionTables) {
        take(table.get());
    }
    const LogicalType& type = aggregates[aggregateIndex]->returnType;
    ColumnValueRange range{true, true};
    std::mutex merging;
    std::atomic<uint64_t> next{0};
    std::atomic<uint64_t> read{0};
    // A negative value ends every thread's scan: nothing more is known then.
    std::atomic<bool> negative{false};
    // Partitions taken one at a time, each thread's range met with the others' at its end.
    auto readTables = [&](const std::atomic<bool>& failed) {
        ColumnValueRange own{true, true};
        Vector values(type, STANDARD_VECTOR_SIZE);
        DataChunk noGroups;
        for (uint64_t t = next++; t < tables.size(); t = next++) {
            AggregatePRLHashTable& table = *tables[t];
            // A table without group columns has one result, which is fetched directly; the scan
            // loop below is for tables with groups.
            if (!table.hasGroups()) {
                table.fetchAggregates(values, aggregateIndex);
                own.narrow(values, 1);
            }
            for (uint64_t position = 0; table.hasGroups() && position < table.getSize();) {
                // Checked before each vector of results, so the other threads stop soon after one
                // finds a negative value or fails.
                if (negative.load(std::memory_order_relaxed) || failed.load(std::memory_order_relaxed)) {
                    break;
                }
                const uint64_t scanned =
                    table.scanWithAggregates(position, noGroups, values, aggregateIndex, STANDARD_VECTOR_SIZE);
                own.narrow(values, scanned);
                position += scanned;
                if (!own.nonNegative) {
                    negative.store(true, std::memory_order_relaxed);
                }
            }
            read++;
        }
        std::lock_guard<std::mutex> guard(merging);
        range.narrow(own);
    };
    try {
        // 200000 groups give 200000 / 65536 + 1 = 4 threads, unless there are fewer workers or
        // tables.
        const uint64_t threads =
            std::min({workerCount, static_cast<uint64_t>(tables.size()), groups / RANGE_GROUPS_PER_THREAD + 1});
        runOnThreads(threads, readTables);
        // Were no thread able to run, nothing would have been read.
        if (read.load() != tables.size() && !negative.load()) {
            range = ColumnValueRange{};
        }
    } catch (const SumOverflowError&) {
        // A sum that overflows when its result is read leaves the range unknown here instead of
        // ending the caller's work.
        range = ColumnValueRange{};
    }
    if (negative.load()) {
        range.nonNegative = false;
    }
    if (resultRanges.size() <= aggregateIndex) {
        resultRanges.resize(aggregateIndex + 1);
    }
    // Unknown outcomes are stored too, so a scan that gave nothing is not repeated until the
    // change counter moves.
    resultRanges[aggregateIndex] = ReadRange{now, range};
    return range;
}

std::vector<LogicalType> PartitionedAggHT::getPayloadsTypes() const {
    std::vector<LogicalType> result;
    for (const AggregateFunction* aggregate : aggregates) {
        result.push_back(aggregate->returnType);
    }
    return result;
}

// Counts the groups in the tables; rows still pending are not included.
uint64_t PartitionedAggHT::getSize() const {
    if (mergedTable) {
        return mergedTable->getSize();
    }
    uint64_t total = 0;
    for (const auto& table : partitionTables) {
        if (table) {
            total += table->getSize();
        }
    }
    return total;
}

// The order of the columns does not matter, but repeats do: 3, 1 matches 1, 3, while 1, 1, 3 does
// not.
bool PartitionedAggHT::checkGroups(const std::vector<uint64_t>& columns) const {
    auto a = columns;
    auto b = groupColumns;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    return a == b;
}

// Tells whether each requested pair of column and function is among this table's aggregates. The
// table may hold more, and the order is free; functions are compared by address.
bool PartitionedAggHT::checkPayload(const std::vector<uint64_t>& columns,
                                    const std::vector<AggregateFunction*>& functions) const {
    std::map<uint64_t, AggregateFunction*> byColumn;
    for (uint64_t i = 0; i < payloadColumns.size(); i++) {
        byColumn[payloadColumns[i]] = aggregates[i];
    }
    for (uint64_t i = 0; i < functions.size(); i++) {
        // A function without a column at its position counts as not found.
        auto it = i < columns.size() ? byColumn.find(columns[i]) : byColumn.end();
        if (it == byColumn.end() || it->second != functions[i]) {
            return false;
        }
    }
    return true;
}

} // namespace zelkor
