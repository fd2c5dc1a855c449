#pragma once

#include <string>
#include <utility>
#include <vector>

#include "program/atom.hpp"
#include "sql/sql_statement.hpp"

// Small pieces that the normaliser and the rule generator both build with.
namespace zelkor::sql {

inline Term variable(const std::string& name) { return Term::createVariable(std::string(name)); }

inline Atom comparison(Term left, Term right, Binop op) {
    std::vector<Term> sides{std::move(left), std::move(right)};
    return Atom::createBuiltinAtom(std::move(sides), op);
}

inline bool isColumnReference(const ValuePrimary& operand) { return !operand.isConstant && !operand.isSubExpr(); }

// The one column an expression is, or null.
inline const ValuePrimary* singleColumn(const ValueExpr& expression) {
    if (expression.values.size() != 1 || !isColumnReference(expression.values[0])) {
        return nullptr;
    }
    return &expression.values[0];
}

} // namespace zelkor::sql
