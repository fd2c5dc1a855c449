#pragma once

#include <cstdint>
#include <vector>

#include "core/types.hpp"
#include "program/atom.hpp"

namespace zelkor {

// What the join order knows of one body atom when a rule is planned: the rows it reads and, for an ordinary atom,
// the stored types of its predicate's columns.
struct AtomInput {
    uint64_t rows = 0;
    std::vector<LogicalType> types;
};

// Orders a rewritten body for the pipeline: the first atom stays the source (a recursive variant's delta, or the
// atom the rule was written with first) and every later ordinary atom is joined, when the body allows it, with
// one that shares a bound variable, the one with the smallest estimated result first; builtins and negated atoms
// follow as soon as their variables are bound. Returns, per new position, the atom's position in `body`, or an
// empty list when the body is to be planned as it stands (an aggregate or external atom in it, a column type
// still unknown, or no order that gives every variable the type the written order gives it).
std::vector<uint64_t> orderBody(const std::vector<const Atom*>& body, const std::vector<AtomInput>& inputs);

// Whether two sets of inputs estimate so differently (a relation grown or shrunk by a large factor) that a body
// ordered from the first should be ordered anew.
bool inputsChangedMuch(const std::vector<AtomInput>& before, const std::vector<AtomInput>& now);

} // namespace zelkor
