/*
 * Keeps the smallest rows of a stream by turning their sort columns into byte strings and holding
 * those in a bounded max-heap, whose front is the next entry to evict. Entries carry a row index
 * into sortChunk and payloadChunk, which are appended to and compacted in step so that one index
 * serves both. Evicted rows stay in the chunks until reduce compacts them. Rows enter through sink
 * or combine, and finalize must come last before getData, since sorting ends the max-heap order
 * that the earlier steps rely on.
 */
#include "hashtable/top_n_heap.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "core/error_handler.hpp"

namespace zelkor {

namespace {

bool keyLess(const TopNHeapEntry& a, const TopNHeapEntry& b) { return a.key < b.key; }

std::vector<OrderModifiers> ordersOf(const std::vector<ColModifier>& modifiers) {
    std::vector<OrderModifiers> orders;
    for (const auto& modifier : modifiers) {
        orders.push_back(static_cast<OrderModifiers>(modifier.order));
    }
    return orders;
}

std::vector<uint64_t> columnsOf(const std::vector<ColModifier>& modifiers) {
    std::vector<uint64_t> columns;
    for (const auto& modifier : modifiers) {
        columns.push_back(modifier.column);
    }
    return columns;
}

} // namespace

TopNHeap::TopNHeap(const std::vector<LogicalType>& types, const std::vector<OrderModifiers>& modifiers,
                   const std::vector<uint64_t>& columns, uint64_t heapLimit, bool distinctRows)
    : payloadTypes(types), orderModifiers(modifiers), sortColumns(columns), limit(heapLimit), distinct(distinctRows),
      orderColumnCount(columns.size()), orderPrefixModifiers(modifiers), candidateSelection(STANDARD_VECTOR_SIZE),
      selection(STANDARD_VECTOR_SIZE) {
    if (modifiers.size() != columns.size()) {
        ErrorHandler::errorGeneric("Top-N needs one direction per ORDER BY column");
    }
    if (limit == 0 || limit > STANDARD_VECTOR_SIZE) {
        ErrorHandler::errorGeneric("Top-N limit must lie between 1 and 1024, not " + std::to_string(limit));
    }
    for (uint64_t column : sortColumns) {
        if (column >= types.size()) {
            ErrorHandler::errorGeneric("ORDER BY column " + std::to_string(column) + " is not below the arity " +
                                       std::to_string(types.size()));
        }
        sortTypes.push_back(types[column]);
    }
    // Copied before a distinct heap adds its other columns, so it stays in step with the first
    // orderColumnCount entries of sortColumns.
    orderPrefixTypes = sortTypes;
    // With four columns and ORDER BY column 2, sortColumns becomes 2, 0, 1, 3, so two keys are
    // equal only when the whole rows are.
    if (distinct) {
        for (uint64_t column = 0; column < types.size(); column++) {
            if (std::find(columns.begin(), columns.end(), column) == columns.end()) {
                sortColumns.push_back(column);
                orderModifiers.push_back(OrderModifiers::ASCENDING);
                sortTypes.push_back(types[column]);
            }
        }
    }
    heap.reserve(limit);
    sortChunk.initialize(std::vector<LogicalType>{LogicalType(LogicalTypeId::STRING)});
    sortKeyChunk.initialize(std::vector<LogicalType>{LogicalType(LogicalTypeId::STRING)});
    payloadChunk.initialize(payloadTypes);
}

TopNHeap::TopNHeap(const std::vector<LogicalType>& types, const std::vector<ColModifier>& modifiers,
                   uint64_t heapLimit)
    : TopNHeap(types, ordersOf(modifiers), columnsOf(modifiers), heapLimit) {}

// The caller has already checked that the entry belongs in the heap; a full heap gives up its
// largest entry unconditionally. In a distinct heap keptKeys mirrors the entries one for one,
// which is why the find below must succeed.
void TopNHeap::boundedPush(const TopNHeapEntry& entry) {
    if (heap.size() >= limit) {
        std::pop_heap(heap.begin(), heap.end(), keyLess);
        if (distinct) {
            // pop_heap has moved the largest entry to the back; its key is read here, before
            // pop_back destroys the entry.
            keptKeys.erase(keptKeys.find(keyBytes(heap.back().key)));
        }
        heap.pop_back();
    }
    if (distinct) {
        keptKeys.emplace(keyBytes(entry.key));
    }
    heap.push_back(entry);
    std::push_heap(heap.begin(), heap.end(), keyLess);
}

// Needs every entry's index to be a valid row of sortChunk, so it runs after the append or the
// compaction that makes the indexes true.
void TopNHeap::repointKeys() {
    const auto* keys = reinterpret_cast<const ZelkString*>(sortChunk.columns[0].getData());
    for (auto& entry : heap) {
        entry.key = keys[entry.index];
    }
}

void TopNHeap::sink(DataChunk& chunk) {
    if (chunk.count == 0) {
        return;
    }
    chunk.normalify();
    // The prefilter needs a full heap, as otherwise any new row may enter, and ORDER BY columns to
    // compare. In a heap that is not distinct the prefix is already the whole key, so nothing
    // would be saved.
    if (distinct && orderColumnCount > 0 && heap.size() >= limit) {
        DataChunk candidates;
        if (selectCandidates(chunk, candidates)) {
            candidates.normalify();
            admit(candidates);
        }
        return;
    }
    admit(chunk);
}

bool TopNHeap::selectCandidates(DataChunk& chunk, DataChunk& candidates) {
    const uint64_t n = chunk.count;
    DataChunk keyColumns;
    keyColumns.initializeEmpty(orderPrefixTypes);
    keyColumns.reference(chunk, std::vector<uint64_t>(sortColumns.begin(), sortColumns.begin() + orderColumnCount));
    keyColumns.count = n;
    sortKeyChunk.reset();
    CreateSortKey::createSortKey(keyColumns, orderPrefixModifiers, sortKeyChunk.columns[0]);
    sortKeyChunk.count = n;
    // The ORDER BY part of a key is self-delimiting and comes first: a row whose part is larger than the
    // same bytes of the largest kept key has the larger whole key. The largest kept key only falls while
    // the chunk is added, so the rows kept here include every row that is admitted.
    const auto* prefixes = reinterpret_cast<const ZelkString*>(sortKeyChunk.columns[0].getData());
    const ZelkString& largest = largestKey();
    uint64_t kept = 0;
    for (uint64_t j = 0; j < n; j++) {
        const uint32_t common = std::min(prefixes[j].getLength(), largest.getLength());
        // Ties pass, because the remaining columns decide them: against a largest key "bz", prefix
        // "b" is kept and "c" is dropped.
        if (std::memcmp(prefixes[j].c_str(), largest.c_str(), common) <= 0) {
            candidateSelection.set(kept++, static_cast<sel_t>(j));
        }
    }
    if (kept == 0) {
        return false;
    }
    candidates.initializeEmpty(payloadTypes);
    candidates.reference(chunk);
    candidates.slice(candidateSelection, kept);
    return true;
}

void TopNHeap::admit(DataChunk& chunk) {
    const uint64_t n = chunk.count;
    DataChunk keyColumns;
    keyColumns.initializeEmpty(sortTypes);
    keyColumns.reference(chunk, sortColumns);
    keyColumns.count = n;
    // Keys of earlier chunks were copied into sortChunk, so the scratch keys can start afresh.
    sortKeyChunk.reset();
    CreateSortKey::createSortKey(keyColumns, orderModifiers, sortKeyChunk.columns[0]);
    sortKeyChunk.count = n;

    const auto* keys = reinterpret_cast<const ZelkString*>(sortKeyChunk.columns[0].getData());
    // The j-th row admitted here will land at base + j in both chunks, which is the index its
    // entry gets before the append happens.
    const uint64_t base = sortChunk.count;
    uint64_t admitted = 0;
    // A row admitted early may be evicted later in the same loop, yet it is still appended so that
    // positions hold. With limit 2 and keys 5, 3, 4, 1 all four rows are appended, and the heap
    // ends with those at offsets 1 and 3.
    for (uint64_t j = 0; j < n; j++) {
        // An equal key does not displace the kept one: the earlier row wins at the boundary.
        if ((heap.size() < limit || keys[j] < largestKey()) && !isKept(keys[j])) {
            selection.set(admitted, static_cast<sel_t>(j));
            boundedPush(TopNHeapEntry{keys[j], base + admitted});
            admitted++;
        }
    }
    if (admitted == 0) {
        return;
    }
    sortChunk.append(sortKeyChunk, &selection, admitted);
    payloadChunk.append(chunk, &selection, admitted);
    // Entries pushed above still hold keys of the scratch sortKeyChunk, which the next chunk
    // resets.
    repointKeys();
    // Keeps the kept chunks bounded when most rows of a long stream are admitted and later dropped.
    reduce(false);
}

void TopNHeap::combine(TopNHeap& other) {
    if (other.heap.empty()) {
        return;
    }
    // Ascending order lets the loop below stop at the first key that cannot enter.
    if (!other.finalized) {
        std::sort(other.heap.begin(), other.heap.end(), keyLess);
        other.finalized = true;
    }
    const uint64_t base = sortChunk.count;
    uint64_t taken = 0;
    for (const auto& entry : other.heap) {
        // With limit 3, kept keys 1, 4, 9 and other keys 2, 5, 10, the 2 evicts 9, then 5 is not
        // below 4 and the loop ends.
        if (heap.size() >= limit && !(entry.key < largestKey())) {
            break; // every later entry is at least as large
        }
        if (isKept(entry.key)) {
            continue;
        }
        // At most limit entries are taken, which the constructor holds to STANDARD_VECTOR_SIZE,
        // the size of selection.
        selection.set(taken, static_cast<sel_t>(entry.index));
        boundedPush(TopNHeapEntry{entry.key, base + taken});
        taken++;
    }
    if (taken == 0) {
        return;
    }
    sortChunk.append(other.sortChunk, &selection, taken);
    payloadChunk.append(other.payloadChunk, &selection, taken);
    // The taken keys pointed into other's storage; from here on they point into this heap's own copies.
    repointKeys();
    reduce(false);
}

void TopNHeap::reduce(bool force) {
    if (!force && sortChunk.count < std::max<uint64_t>(4096, 2 * limit)) {
        return;
    }
    const uint64_t kept = heap.size();
    SelectionVector keep(std::max<uint64_t>(kept, 1));
    for (uint64_t k = 0; k < kept; k++) {
        keep.set(k, static_cast<sel_t>(heap[k].index));
        // Rows are rewritten in heap array order, so indexes 7, 2, 9 become 0, 1, 2. The keys'
        // values do not change, so the heap order survives.
        heap[k].index = k;
    }
    for (DataChunk* chunk : {&sortChunk, &payloadChunk}) {
        chunk->slice(keep, kept);
        chunk->normalify();
        chunk->count = kept;
        chunk->capacity = kept;
    }
    repointKeys();
}

void TopNHeap::finalize() {
    std::sort(heap.begin(), heap.end(), keyLess);
    finalized = true;
}

void TopNHeap::getData(DataChunk& chunk, uint64_t position) {
    if (heap.empty() || position >= heap.size()) {
        return;
    }
    // Everything from position to the end is returned: five entries and position 2 give three
    // rows.
    const uint64_t n = heap.size() - position;
    SelectionVector rows(n);
    for (uint64_t k = 0; k < n; k++) {
        rows.set(k, static_cast<sel_t>(heap[position + k].index));
    }
    if (chunk.columnCount() == 0) {
        chunk.initializeEmpty(payloadTypes);
    }
    chunk.reference(payloadChunk);
    chunk.slice(rows, n);
}

std::string TopNHeap::toString() {
    auto entriesText = [&](const std::vector<TopNHeapEntry>& entries) {
        std::string text;
        for (const auto& entry : entries) {
            text += "( ";
            for (uint64_t c = 0; c < payloadChunk.columnCount(); c++) {
                text += payloadChunk.getValue(c, entry.index).toString() + " ,";
            }
            text += "),";
        }
        return text;
    };
    // Sorts a copy, so printing leaves the heap order intact.
    auto ordered = heap;
    std::sort(ordered.begin(), ordered.end(), keyLess);
    return "HEAP: \n\t" + entriesText(heap) + "\nORDERED HEAP: \n\t" + entriesText(ordered);
}

} // namespace zelkor
