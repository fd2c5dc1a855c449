#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/data_chunk.hpp"
#include "core/selection_vector.hpp"
#include "core/types.hpp"
#include "core/zelk_string.hpp"
#include "program/rule.hpp"
#include "rowformat/sort_key.hpp"

namespace zelkor {

struct TopNHeapEntry {
    ZelkString key;  // the row's sort key
    uint64_t index;  // the row's position in sortChunk and payloadChunk
};

// The first `limit` rows (1 to 1024) of a stream of chunks in ORDER BY order, ranked by byte-comparable
// sort keys. One thread fills a heap at a time; per-thread heaps are merged with `combine`.
// Long keys always live in this heap's own sortChunk, so a heap stays valid when merged heaps go.
class TopNHeap {
public:
    // orderModifiers[k] is the direction of the k-th ORDER BY column, sortColumns[k] its index in a row
    // (one entry per ORDER BY entry of the rule, in order). No columns: the first `limit` rows are kept.
    // A distinct heap keeps `limit` different rows for a head that is a set: rows tied on the ORDER BY
    // columns are ranked by their other columns, so the kept rows do not depend on arrival order.
    TopNHeap(const std::vector<LogicalType>& types, const std::vector<OrderModifiers>& orderModifiers,
             const std::vector<uint64_t>& sortColumns, uint64_t limit, bool distinct = false);
    // The same from a rule's ORDER BY entries, in order.
    TopNHeap(const std::vector<LogicalType>& types, const std::vector<ColModifier>& modifiers, uint64_t limit);

    // Adds a chunk of rows of the payload types.
    void sink(DataChunk& chunk);
    // Merges a heap built with the same types, modifiers and limit; other is left sorted and is not used again.
    void combine(TopNHeap& other);
    // Drops the kept rows no entry refers to once they reach max(4096, 2 * limit) rows, or at once when forced.
    void reduce(bool force);
    // Sorts the entries ascending by key.
    void finalize();
    // After finalize: chunk references the kept rows in key order from sorted entry `position` on; left
    // unchanged when position is not below the entry count.
    void getData(DataChunk& chunk, uint64_t position);
    std::string toString();

    uint64_t size() const { return heap.size(); }
    uint64_t getLimit() const { return limit; }
    bool isFinalized() const { return finalized; }

private:
    void boundedPush(const TopNHeapEntry& entry);
    // Adds the rows of a flat chunk whose keys can enter the heap.
    void admit(DataChunk& chunk);
    // A full distinct heap: `candidates` gets the rows of `chunk` not beaten by the largest kept key on the
    // ORDER BY columns alone, so the whole-row keys of the other rows are never built. False when none is.
    bool selectCandidates(DataChunk& chunk, DataChunk& candidates);
    // The key of the largest kept entry (the first, in heap order).
    const ZelkString& largestKey() const { return heap.front().key; }
    // Points every entry's key at its copy in sortChunk.
    void repointKeys();
    static std::string_view keyBytes(const ZelkString& key) { return {key.c_str(), key.getLength()}; }
    // A distinct heap's key covers the whole row, so an equal key is the same row.
    bool isKept(const ZelkString& key) const { return distinct && keptKeys.find(keyBytes(key)) != keptKeys.end(); }

    std::vector<TopNHeapEntry> heap;
    std::vector<LogicalType> payloadTypes;
    std::vector<OrderModifiers> orderModifiers;
    // The key's columns: the ORDER BY columns, then (distinct heap) every other column ascending.
    std::vector<uint64_t> sortColumns;
    std::vector<LogicalType> sortTypes;
    uint64_t limit;
    bool distinct;
    // The rule's own ORDER BY entries: the first ones of the key's columns.
    uint64_t orderColumnCount;
    std::vector<OrderModifiers> orderPrefixModifiers;
    std::vector<LogicalType> orderPrefixTypes;
    SelectionVector candidateSelection;
    struct KeyHash {
        using is_transparent = void;
        size_t operator()(std::string_view bytes) const { return std::hash<std::string_view>{}(bytes); }
    };
    // A distinct heap's kept keys, copied: an entry's key moves when the kept chunks are compacted.
    std::unordered_set<std::string, KeyHash, std::equal_to<>> keptKeys;
    DataChunk sortChunk;
    DataChunk payloadChunk;
    DataChunk sortKeyChunk;
    SelectionVector selection;
    bool finalized = false;
};

} // namespace zelkor
