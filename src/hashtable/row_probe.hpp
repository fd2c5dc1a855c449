#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/data_chunk.hpp"
#include "core/selection_vector.hpp"
#include "core/thread_storage.hpp"
#include "core/vector.hpp"
#include "hashtable/row_scratch.hpp"
#include "rowformat/row_operations.hpp"

namespace zelkor {

// Stored hashes may be weak in their low bits (integer keys hash by one multiply):
// slots come from a well-mixed value of the hash (murmur3's 64-bit finaliser).
inline uint64_t mixHash(uint64_t hash) {
    hash ^= hash >> 33;
    hash *= 0xff51afd7ed558ccdULL;
    hash ^= hash >> 33;
    hash *= 0xc4ceb9fe1a85ec53ULL;
    hash ^= hash >> 33;
    return hash;
}

inline uint64_t homeSlot(uint64_t hash, uint64_t mask) { return mixHash(hash) & mask; }
// Partition of a hash among 2^(64 - shift) partitions: the top bits of the mixed hash.
inline uint64_t partitionOfHash(uint64_t hash, uint64_t shift) { return mixHash(hash) >> shift; }

// Fetches a row before it is compared: its first and last bytes, as row blocks start off cache-line
// boundaries and a row may straddle two lines.
inline void prefetchRow(const uint8_t* row, uint64_t rowWidth) {
    __builtin_prefetch(row);
    __builtin_prefetch(row + (rowWidth > 0 ? rowWidth - 1 : 0));
}

// Calls f(std::integral_constant<uint64_t, W>) with W = words for the common widths, else W = 0 (any width).
template <class F> void dispatchWords(uint64_t words, F&& f) {
    switch (words) {
    case 1: f(std::integral_constant<uint64_t, 1>{}); break;
    case 2: f(std::integral_constant<uint64_t, 2>{}); break;
    case 3: f(std::integral_constant<uint64_t, 3>{}); break;
    case 4: f(std::integral_constant<uint64_t, 4>{}); break;
    default: f(std::integral_constant<uint64_t, 0>{}); break;
    }
}

// Rows ahead whose home slot is fetched before their turn.
constexpr uint64_t LOOKUP_AHEAD = 16;

// Each key row's current slot, and the row lists of one walking pass.
struct LookupScratch : RowScratch<LookupScratch> {
    std::unique_ptr<uint64_t[]> slots;
    SelectionVector active;
    SelectionVector candidates;
    SelectionVector created;
    SelectionVector remaining;
    SelectionVector noMatch;

    void allocate(uint64_t rows) {
        slots = std::make_unique<uint64_t[]>(rows);
        active = SelectionVector(rows);
        candidates = SelectionVector(rows);
        created = SelectionVector(rows);
        remaining = SelectionVector(rows);
        noMatch = SelectionVector(rows);
    }
};

// The thread's lookup scratch of Table's probes.
template <class Table> LookupScratch& lookupScratch() { return threadOwned<LookupScratch, Table>(); }

// Addresses of rows [position, position + n) of a table whose rows fill blocks of rowsPerBlock rows in order.
inline void blockRowAddresses(uint8_t* const* blockPointers, uint64_t rowsPerBlock, uint64_t rowWidth,
                              uint64_t position, uint64_t n, uint8_t** out) {
    uint64_t block = position / rowsPerBlock;
    uint64_t rowIndex = position % rowsPerBlock;
    for (uint64_t j = 0; j < n; j++) {
        out[j] = blockPointers[block] + rowIndex * rowWidth;
        if (++rowIndex == rowsPerBlock) {
            block++;
            rowIndex = 0;
        }
    }
}

// The row half of a probe over a table whose rows are appended to blocks: appending a row, and taking back the rows
// appended since a mark. Table has blockPointers, blockHandles, lastBlockFill, rowWidth, count, newBlock() and
// rowsInBlock(b), the rows block b (0-based) holds.
template <class Table> struct RowAppender {
    Table& table;

    // Stores a new row; returns its address. Its block is blockPointers.size() (1-based), its index lastBlockFill - 1.
    uint8_t* appendRow() {
        if (table.blockPointers.empty() || table.lastBlockFill == table.rowsInBlock(table.blockPointers.size() - 1)) {
            table.newBlock();
        }
        uint8_t* address = table.blockPointers.back() + table.lastBlockFill * table.rowWidth;
        table.lastBlockFill++;
        table.count++;
        return address;
    }

    struct Mark {
        uint64_t count;
        uint64_t lastBlockFill;
        uint64_t blocks;
    };
    Mark markUndo() const { return {table.count, table.lastBlockFill, table.blockPointers.size()}; }
    void dropRowsSince(const Mark& mark) {
        table.count = mark.count;
        table.lastBlockFill = mark.lastBlockFill;
        table.blockPointers.resize(mark.blocks);
        table.blockHandles.resize(mark.blocks);
    }
};

// The linear-probing walk of a row table over fixed-width rows, whatever its slots look like. For every key row
// rows[k] (k < rowCount; all rows 0..rowCount-1 when rows is null) it finds the stored equal row, or creates one when
// `create`, and writes its address to addresses; found rows go to matchSel, created rows to newSel. Slots are
// indexed by key row. Returns the key rows whose rows were created, in creation order, in `created` (scratch owned
// by the calling thread, valid until its next call), with their slots in `slotOf`. newCount is the number of new
// rows when newSel is given, else 0.
//
// Table provides: homeSlot(hash), prefetchSlot(slot), and for a slot: occupied(slot), matches(slot, hash),
// row(slot) (the address of its row) and create(slot, hash) (stores a new row, points the slot to it and returns
// its address); markUndo() and undo(mark, created, count, slotOf) take back every row created since the mark.
// Rows are compared and written by `layout`, with long strings in `heap`.
template <class Table>
void probeRows(Table& table, const RowLayout& layout, RowDataCollection& heap, const uint64_t* hashData, DataChunk& keys,
               VectorData keyData[], const sel_t* rows, uint64_t rowCount, Vector& addresses, uint64_t& matchCount,
               uint64_t& newCount, bool create, SelectionVector* matchSel, SelectionVector* newSel,
               const sel_t*& createdRows, const uint64_t*& slotOf) {
    matchCount = 0;
    newCount = 0;
    const uint64_t n = rowCount;
    sel_t* matchOut = matchSel ? writableIndexes(*matchSel) : nullptr;
    sel_t* newOut = newSel ? writableIndexes(*newSel) : nullptr;
    auto** addressData = reinterpret_cast<uint8_t**>(addresses.getData());
    // Slots and selections are indexed by key row, which may reach the whole chunk's row count.
    LookupScratch& scratch = lookupScratch<Table>();
    scratch.ensure(std::max(n, keys.count));
    uint64_t* slots = scratch.slots.get();
    sel_t* active = scratch.active.data();
    sel_t* next = scratch.remaining.data();
    sel_t* cand = scratch.candidates.data();
    // Every row created by this call, pass after pass: a failure releases all of them.
    sel_t* created = scratch.created.data();
    uint64_t createdCount = 0;
    for (uint64_t k = 0; k < n; k++) {
        const sel_t i = rows ? rows[k] : static_cast<sel_t>(k);
        active[k] = i;
        slots[i] = table.homeSlot(hashData[i]);
        if (k < LOOKUP_AHEAD) {
            table.prefetchSlot(slots[i]);
        }
    }
    const auto mark = table.markUndo();
    uint64_t activeCount = n;
    try {
        while (activeCount > 0) {
            uint64_t candidateCount = 0;
            uint64_t nextCount = 0;
            const uint64_t passStart = createdCount;
            for (uint64_t k = 0; k < activeCount; k++) {
                // Slots are read at random: the slot of a row LOOKUP_AHEAD rows on is fetched while this one is
                // handled, and a candidate's row as soon as it is known, long before the comparison reads it.
                if (k + LOOKUP_AHEAD < activeCount) {
                    table.prefetchSlot(slots[active[k + LOOKUP_AHEAD]]);
                }
                const sel_t i = active[k];
                const uint64_t slot = slots[i];
                if (table.occupied(slot)) {
                    if (table.matches(slot, hashData[i])) {
                        cand[candidateCount++] = i;
                        addressData[i] = table.row(slot);
                        prefetchRow(addressData[i], layout.getRowWidth());
                    } else {
                        next[nextCount++] = i;
                    }
                } else if (create) {
                    addressData[i] = table.create(slot, hashData[i]);
                    created[createdCount++] = i;
                }
            }
            // The new rows are written before candidates are compared, so later occurrences
            // of a new key in this chunk find it.
            RowOperations::scatter(keys, keyData, layout, addresses, heap, SelectionVector(created + passStart),
                                   createdCount - passStart);
            uint64_t noMatchCount = 0;
            const uint64_t matched = RowOperations::equal(keys, keyData, layout, addresses, scratch.candidates,
                                                          candidateCount, &scratch.noMatch, noMatchCount);
            if (matchOut) {
                std::copy_n(cand, matched, matchOut + matchCount);
            }
            matchCount += matched;
            const sel_t* differing = scratch.noMatch.data();
            for (uint64_t k = 0; k < noMatchCount; k++) {
                next[nextCount++] = differing[k];
            }
            for (uint64_t k = 0; k < nextCount; k++) {
                slots[next[k]] = table.nextSlot(slots[next[k]]);
            }
            std::swap(active, next);
            activeCount = nextCount;
        }
    } catch (...) {
        // No slot or count may cover a row whose values were not written, and no row may be stored without
        // being reported new: the call is undone whole. Its rows took slots that were empty before it and
        // only its own rows walked past them, so clearing them restores the table as it was.
        table.undo(mark, created, createdCount, slots);
        matchCount = 0;
        throw;
    }
    if (newOut) {
        std::copy_n(created, createdCount, newOut);
        newCount = createdCount;
    }
    createdRows = created;
    slotOf = slots;
}

} // namespace zelkor
