/*
 * Implements the variable-name set as two parallel lists, where keys[i] is the packed key of
 * names[i]. Insert and erase both look the name up first and then change the two lists together,
 * so that names stay unique and the positions keep matching.
 */
#include "program/variable_set.hpp"

#include <algorithm>

namespace zelkor {

VariableSet::VariableSet(std::initializer_list<std::string> initial) { insert(initial.begin(), initial.end()); }

// The top byte holds the length, capped at 255, and the low bytes hold the first seven characters.
// "X1" gives 0x0200000000003158: length 2, then '1' (0x31) above 'X' (0x58). The cast to unsigned
// char keeps bytes from 0x80 up from sign-extending over the rest of the key.
uint64_t VariableSet::keyOf(const std::string& name) {
    const uint64_t size = name.size();
    uint64_t key = std::min<uint64_t>(size, 255) << 56;
    for (uint64_t i = 0; i < size && i < 7; i++) {
        key |= uint64_t(static_cast<unsigned char>(name[i])) << (8 * i);
    }
    return key;
}

uint64_t VariableSet::indexOf(const std::string& name) const { return indexOf(name, keyOf(name)); }

uint64_t VariableSet::indexOf(const std::string& name, uint64_t key) const {
    // Names of up to seven bytes are equal exactly when their keys are.
    const bool keyDecides = name.size() <= 7;
    for (uint64_t i = 0; i < keys.size(); i++) {
        if (keys[i] == key && (keyDecides || names[i] == name)) {
            return i;
        }
    }
    return NOT_FOUND;
}

bool VariableSet::insert(const std::string& name) {
    const uint64_t key = keyOf(name);
    if (indexOf(name, key) != NOT_FOUND) {
        return false;
    }
    if (keys.empty()) {
        // Room for a typical rule's variables at once, rather than growing one by one.
        keys.reserve(INITIAL_CAPACITY);
        names.reserve(INITIAL_CAPACITY);
    }
    keys.push_back(key);
    names.push_back(name);
    return true;
}

bool VariableSet::erase(const std::string& name) {
    const uint64_t i = indexOf(name);
    if (i == NOT_FOUND) {
        return false;
    }
    // Erasing by shifting, not by swapping in the last entry, preserves insertion order.
    keys.erase(keys.begin() + static_cast<std::ptrdiff_t>(i));
    names.erase(names.begin() + static_cast<std::ptrdiff_t>(i));
    return true;
}

void VariableSet::clear() {
    keys.clear();
    names.clear();
}

bool VariableSet::operator==(const VariableSet& other) const {
    if (size() != other.size()) {
        return false;
    }
    // Names are unique in each set, so with equal sizes a one-way containment check is enough.
    return std::all_of(names.begin(), names.end(), [&](const std::string& name) { return other.contains(name); });
}

} // namespace zelkor
