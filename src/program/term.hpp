/*
 * Declares the value type for one argument of an atom: a constant, a variable, an interval or an
 * arithmetic expression over further terms. The type tag tells which of the public fields carry
 * the content, and an arithmetic term nests its parts in its own operand and operator lists. Terms
 * come from the constructors or the static create functions, and are then queried or changed
 * through methods or directly through the fields. The inline accessors check nothing, so code that
 * writes the fields has to keep tag and content in step itself.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/types.hpp"
#include "core/value.hpp"
#include "program/variable_set.hpp"

namespace zelkor {

enum class TermType : uint32_t { CONSTANT = 0, VARIABLE = 1, ARITH = 2, RANGE = 3, EMPTY = 5 };

// Bounds of lo..hi, as written.
struct IntervalTerm {
    int32_t lo = 0;
    int32_t hi = 0;
};

// One argument of an atom. Plain data: the builder, rewriters and optimizer read and
// write the fields directly.
class Term {
public:
    Term();
    explicit Term(bool negative);
    explicit Term(signed char v);
    explicit Term(short v);
    explicit Term(int v);
    explicit Term(long long v);
    explicit Term(unsigned char v);
    explicit Term(unsigned short v);
    explicit Term(unsigned int v);
    explicit Term(unsigned long long v);
    explicit Term(float v);
    explicit Term(double v);
    // Binds only to an rvalue, so a named string must be passed with std::move or as an explicit
    // copy.
    explicit Term(std::string&& v);
    explicit Term(char* v);
    Term(std::string&& name, bool isVariable);
    explicit Term(IntervalTerm interval);
    Term(Term&& left, Term&& right, Operator op);
    // Takes over the content of `v`.
    explicit Term(Value& v);

    // These four are declared here and defined elsewhere, so look at their definitions when a
    // field is added below.
    Term(const Term& other);
    Term(Term&& other) noexcept;
    Term& operator=(const Term& other);
    Term& operator=(Term&& other) noexcept;
    ~Term() = default;

    static Term createVariable(std::string&& name);
    static Term createVariable(const char* name);
    static Term createRange(int lo, int hi);
    static Term createArith(Term&& left, Term&& right, Operator op);
    static Term createArith(Term&& left, Term&& right, char op);
    static Term createSmallestConstantNumericTerm(long long v);
    static Term createSmallestConstantNumericTerm(unsigned long long v);
    static void setConstantNumericTerm(Term& term, long long v);
    static void setConstantNumericTerm(Term& term, unsigned long long v);
    static Operator getOperator(char c);

    bool isNegative() const { return negative; }
    void setNegative(bool n) { negative = n; }
    TermType getType() const { return type; }
    // Changes the tag alone; value, interval and operands keep whatever they held before.
    void setType(TermType t) { type = t; }
    bool isAnonymous() const { return anonymous; }
    bool isParenthesized() const { return parenthesized; }
    void setParenthesized(bool p) { parenthesized = p; }

    PhysicalType getPhysicalType() const;
    bool isGround() const;
    void getVariables(VariableSet& out) const;
    void getVariablesList(std::vector<std::string>& out) const;
    // Reports this term's own flag and does not look into the operands.
    bool containsAnonymous() const { return anonymous; }
    bool containsConstant() const;
    bool containsOrIsConstant() const;
    bool containsNestedArith() const;

    void addInArithTerm(Term&& t, Operator op);
    void addInArithTerm(Term&& t, char c);
    void addInArithTermBegin(Term&& t, Operator op);
    void replaceVariable(const std::string& from, const std::string& to);

    bool operator==(const Term& other) const;
    bool operator!=(const Term& other) const { return !(*this == other); }
    uint64_t hash() const;
    // `quoteStrings`: string constants in quotes, as a program writes them (messages that show a rule).
    std::string toString(bool quoteStrings = false) const;

    bool negative = false;
    Value value;
    IntervalTerm interval;
    // Stays EMPTY unless a constructor or a later write sets another type.
    TermType type = TermType::EMPTY;
    bool anonymous = false;
    bool parenthesized = false;
    // Makes the term recursive: each operand is a full Term that can have operands of its own.
    std::vector<Term> operands;
    std::vector<Operator> operators;
};

} // namespace zelkor
