#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "optimizer/rewriter.hpp"

namespace zelkor {

// Leaves ordinary atoms holding only distinct variables: constants, arithmetic, repeated variables and
// aggregate guards become builtins over generated "#ARITH<n>" variables. One instance serves all rules of one
// planner batch, so the generated names stay unique within the batch.
class ArithRewriter : public Rewriter {
public:
    void rewrite(Rule& rule) override;

    // Moves the first constant or arithmetic term of the atom out, returns "#ARITHn == term".
    Atom extractArith(Atom& atom);
    // The first variable named twice in the atom (never "_"); false for aggregates.
    bool containsSharedVariables(const Atom& atom, std::string& name) const;
    // Renames every occurrence of `name` after the first, returns "name == #ARITHn" per renamed term.
    std::vector<Atom> removeSharedVariables(Atom& atom, const std::string& name);
    // Turns an aggregate with guards into an assignment to a new variable plus the guard comparisons.
    std::vector<Atom> rewriteAggregate(Atom& atom);
    // Moves nested arithmetic operands, at any depth, into builtins of their own, so that every remaining
    // operand chain has one precedence level.
    void extractNestedArith(std::vector<Atom>& atoms);
    // Moves one constant of a comparison out: returns "#ARITHn = constant".
    Atom extractConstantBuiltinArith(Term& left, Term& right);

    uint64_t nextArithId = 0;

private:
    std::string newName();
};

// A builtin "V = c" (either way round) whose variable is not among `bound`.
bool isConstantAssignment(const Atom& atom, const VariableSet& bound);

} // namespace zelkor
