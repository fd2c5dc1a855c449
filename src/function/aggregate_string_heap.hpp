#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/vector.hpp"
#include "core/zelk_string.hpp"

namespace zelkor {

// Owns the bytes of the long strings that "#min"/"#max" states hold, so a state never points into the
// storage of an input chunk. The owner of the states (an aggregate table) keeps one, absorbs the heaps of
// tables it merges, and hands it to the result vectors it fills so the bytes outlive the table.
class AggregateStringHeap : public VectorDataMngr {
public:
    AggregateStringHeap() = default;

    // s itself when it is inline; otherwise a string whose bytes are a copy held by this heap.
    ZelkString own(const ZelkString& s) {
        if (s.isInlined()) {
            return s;
        }
        ownedBytes += s.getLength();
        return heap.addBlob(s.c_str(), s.getLength());
    }

    // Takes over every byte other holds; other is left empty and may be reused.
    void absorb(AggregateStringHeap& other);

    // The result vector keeps the heap alive for as long as any of its strings may be read.
    static void keepAliveIn(Vector& result, const std::shared_ptr<AggregateStringHeap>& heap);

    void addOwnedRanges(std::vector<std::pair<uintptr_t, uintptr_t>>& ranges) const override {
        heap.addFilledRanges(ranges);
        for (const StringHeap& h : absorbed) {
            h.addFilledRanges(ranges);
        }
    }

    // Bytes of long strings copied in (absorbed heaps included).
    uint64_t getOwnedBytes() const { return ownedBytes; }

private:
    StringHeap heap;
    std::vector<StringHeap> absorbed;
    uint64_t ownedBytes = 0;
};

} // namespace zelkor
