#include "core/selection_vector.hpp"

#include "core/error_handler.hpp"
#include "storage/memory/array_pool.hpp"

namespace zelkor {

namespace {

// A selection of 1024 rows (4 KiB) comes from the ArrayPool, as a vector's elements do: a relation's chunks keep
// the selections of the joins that made them.
std::shared_ptr<sel_t[]> newSelection(uint64_t count) {
    const uint64_t entries = count > 0 ? count : 1;
    if (ArrayPool::pools(entries * sizeof(sel_t))) {
        auto* array = reinterpret_cast<sel_t*>(ArrayPool::allocate(entries * sizeof(sel_t), false));
        // When its control block cannot be allocated, the shared_ptr gives the array to the deleter itself and
        // rethrows: a second free here would put the array on its frame's list twice.
        return std::shared_ptr<sel_t[]>(array,
                                        [](sel_t* pooled) { ArrayPool::free(reinterpret_cast<uint8_t*>(pooled)); });
    }
    return std::shared_ptr<sel_t[]>(new sel_t[entries]);
}

} // namespace

SelectionVector::SelectionVector(uint64_t count) : owner(newSelection(count)) { indexes = owner.get(); }

void SelectionVector::set(uint64_t i, sel_t row) {
    if (!indexes) {
        ErrorHandler::errorNotImplemented("Cannot set an entry of an identity selection");
    }
    indexes[i] = row;
}

std::shared_ptr<sel_t[]> SelectionVector::slice(const SelectionVector& sel, uint64_t count) const {
    std::shared_ptr<sel_t[]> result = newSelection(count);
    sel_t* out = result.get();
    if (indexes && sel.indexes) {
        for (uint64_t i = 0; i < count; i++) {
            out[i] = indexes[sel.indexes[i]];
        }
    } else if (indexes) {
        for (uint64_t i = 0; i < count; i++) {
            out[i] = indexes[i];
        }
    } else if (sel.indexes) {
        for (uint64_t i = 0; i < count; i++) {
            out[i] = sel.indexes[i];
        }
    } else {
        for (uint64_t i = 0; i < count; i++) {
            out[i] = static_cast<sel_t>(i);
        }
    }
    return result;
}

std::string SelectionVector::toString(uint64_t count) const {
    std::string result;
    if (!owner) {
        return result;
    }
    for (uint64_t i = 0; i < count; i++) {
        result += std::to_string(indexes[i]);
        result += ", ";
    }
    return result;
}

} // namespace zelkor
