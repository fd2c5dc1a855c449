#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "core/types.hpp"
#include "program/atom.hpp"

namespace zelkor {

// What the join order knows of one body atom when a rule is planned: the rows it reads and, for an ordinary atom,
// the stored types of its predicate's columns.
struct AtomInput {
    uint64_t rows = 0;
    std::vector<LogicalType> types;
    // Per column, its distinct values where known (a join table keyed on it), else 0.
    std::vector<uint64_t> distinct;
};

// The rows that must go into the join table of an atom (by body position) over these key and payload columns
// before it can be probed: none for a table that is current, the rows added since for one that grows with them.
using BuildRows = std::function<uint64_t(uint64_t atom, const std::vector<uint64_t>& keys,
                                         const std::vector<uint64_t>& payloads)>;

// Orders a rewritten body for the pipeline: every ordinary atom after the first is joined, when the body allows it,
// with one that shares a bound variable, the one with the smallest estimated result first; builtins and negated
// atoms follow as soon as their variables are bound. The first atom stays the source unless `anyFirst` (a
// recursive variant, whose first atom reads the delta): then the source is the atom whose plan is estimated to
// hold clearly fewer intermediate rows, and the delta is joined later through a key. Returns, per new position,
// the atom's position in `body`, or an empty list when the body is to be planned as it stands (an aggregate or
// external atom in it, a column type still unknown, or no order that gives every variable the type the written
// order gives it). Joining an atom also costs the rows `buildRows` says its table needs first.
std::vector<uint64_t> orderBody(const std::vector<const Atom*>& body, const std::vector<AtomInput>& inputs,
                                bool anyFirst, const BuildRows& buildRows = nullptr);

// Whether two sets of inputs estimate so differently (a relation grown or shrunk by a large factor) that a body
// ordered from the first should be ordered anew.
bool inputsChangedMuch(const std::vector<AtomInput>& before, const std::vector<AtomInput>& now);

} // namespace zelkor
