#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace zelkor {

// A set of variable names. A rule has a handful of short variables and the rewriters and the optimizer build
// such sets many times per plan, so the names sit in one flat list, searched by a packed key (the length and the
// first seven bytes) that settles nearly every comparison without touching the text; no node per name is
// allocated. Iterates in insertion order.
class VariableSet {
public:
    using const_iterator = std::vector<std::string>::const_iterator;

    VariableSet() = default;
    VariableSet(std::initializer_list<std::string> names);

    // True when the name was not there yet.
    bool insert(const std::string& name);
    template <class Iterator> void insert(Iterator first, Iterator last) {
        for (; first != last; ++first) {
            insert(*first);
        }
    }
    bool contains(const std::string& name) const { return indexOf(name) != NOT_FOUND; }
    uint64_t count(const std::string& name) const { return contains(name) ? 1 : 0; }
    // True when the name was there.
    bool erase(const std::string& name);

    uint64_t size() const { return names.size(); }
    bool empty() const { return names.empty(); }
    void clear();
    const_iterator begin() const { return names.begin(); }
    const_iterator end() const { return names.end(); }

    // The same names, in any order.
    bool operator==(const VariableSet& other) const;
    bool operator!=(const VariableSet& other) const { return !(*this == other); }

private:
    static constexpr uint64_t NOT_FOUND = ~uint64_t(0);
    static constexpr uint64_t INITIAL_CAPACITY = 8;
    static uint64_t keyOf(const std::string& name);
    uint64_t indexOf(const std::string& name) const;
    uint64_t indexOf(const std::string& name, uint64_t key) const;

    std::vector<uint64_t> keys;
    std::vector<std::string> names;
};

} // namespace zelkor
