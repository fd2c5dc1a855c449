#include "core/selection_vector.hpp"

#include "core/error_handler.hpp"

namespace zelkor {

SelectionVector::SelectionVector(uint64_t count)
    : owner(std::shared_ptr<sel_t[]>(new sel_t[count > 0 ? count : 1])) {
    indexes = owner.get();
}

void SelectionVector::set(uint64_t i, sel_t row) {
    if (!indexes) {
        ErrorHandler::errorNotImplemented("Cannot set an entry of an identity selection");
    }
    indexes[i] = row;
}

std::shared_ptr<sel_t[]> SelectionVector::slice(const SelectionVector& sel, uint64_t count) const {
    std::shared_ptr<sel_t[]> result(new sel_t[count > 0 ? count : 1]);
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
