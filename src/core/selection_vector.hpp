#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace zelkor {

using sel_t = uint32_t;

// Names rows: position i stands for row get(i). No index array means the identity.
class SelectionVector {
public:
    constexpr SelectionVector() = default;
    // A new owned array of count entries (contents unset).
    explicit SelectionVector(uint64_t count);
    // Over memory owned elsewhere; its maker keeps it alive.
    constexpr explicit SelectionVector(sel_t* indexes) : indexes(indexes) {}
    // Over a shared array, e.g. the result of slice().
    explicit SelectionVector(std::shared_ptr<sel_t[]> owner) : indexes(owner.get()), owner(std::move(owner)) {}

    uint64_t get(uint64_t i) const { return indexes ? indexes[i] : i; }
    void set(uint64_t i, sel_t row);
    sel_t* data() const { return indexes; }
    bool isIdentity() const { return indexes == nullptr; }
    const std::shared_ptr<sel_t[]>& getOwner() const { return owner; }

    // Composition: entry i = this.get(sel.get(i)); independent of both inputs.
    std::shared_ptr<sel_t[]> slice(const SelectionVector& sel, uint64_t count) const;
    std::string toString(uint64_t count) const;

private:
    sel_t* indexes = nullptr;
    std::shared_ptr<sel_t[]> owner;
};

} // namespace zelkor
