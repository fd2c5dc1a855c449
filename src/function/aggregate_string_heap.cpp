/*
 * Moves whole heaps from one owner to another instead of copying strings, and ties a heap's
 * lifetime to a result vector.
 */
#include "function/aggregate_string_heap.hpp"

namespace zelkor {

void AggregateStringHeap::absorb(AggregateStringHeap& other) {
    // A self-merge would grow the list it iterates, then clear it.
    if (&other == this) {
        return;
    }
    absorbed.push_back(std::move(other.heap));
    other.heap = StringHeap();
    for (auto& h : other.absorbed) {
        absorbed.push_back(std::move(h));
    }
    other.absorbed.clear();
    ownedBytes += other.ownedBytes;
    other.ownedBytes = 0;
}

void AggregateStringHeap::keepAliveIn(Vector& result, const std::shared_ptr<AggregateStringHeap>& heap) {
    StringVector::addBuffer(result, heap);
}

} // namespace zelkor
