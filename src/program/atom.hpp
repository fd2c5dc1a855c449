/*
 * Holds a rule literal as one record whose kind decides how its term and operator vectors are
 * read. An aggregate carries further atoms as its body, so a literal can be a small tree. Its own
 * terms vector mixes guards or assigned terms with group terms, and the number of aggregate
 * functions tells where the groups begin. Groundness is a stored flag that the inline term setter
 * leaves alone, so it has to be recalculated after terms change and before a rule asks for it.
 */
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/types.hpp"
#include "core/value.hpp"
#include "program/predicate.hpp"
#include "program/term.hpp"

namespace zelkor {

// CLASSICAL applies a predicate to terms, BUILTIN compares pairs of terms, AGGREGATION computes
// functions over a nested body, and EXTERNAL names a function with its input values and
// parameters.
enum class AtomType : uint32_t { CLASSICAL = 0, BUILTIN = 1, AGGREGATION = 2, EXTERNAL = 3 };

enum class AggregateFunctionType : uint8_t { NONE = 0, COUNT = 1, MAX = 2, MIN = 3, SUM = 4, AVG = 5 };

// One literal of a rule. One class carries the four kinds; the kind says which fields
// are used (see the field comments). Copies are made with clone().
class Atom {
public:
    Atom(Predicate* p, std::vector<Term>&& terms, AtomType type);
    Atom(AtomType type, bool negative);
    Atom(std::vector<Term>&& terms, Binop op);
    Atom(std::unordered_map<std::string, Value>& params, std::vector<Value>& inputs, std::string& name,
         std::vector<Term>&& terms, bool negative);
    // Single aggregate: terms = [lower, upper, groups...], binops = [op0, op1].
    Atom(AggregateFunctionType f, Binop op0, Binop op1, Term& lower, Term& upper, std::vector<Term>&& aggTerms,
         std::vector<Atom>&& body, std::vector<Term>&& groups);
    // Multi-aggregate: terms = [assigned..., groups...], binops = ["=", none].
    Atom(std::vector<AggregateFunctionType>&& fs, std::vector<Term>&& assigned, std::vector<Term>&& aggTerms,
         std::vector<Atom>&& body, std::vector<Term>&& groups);

    Atom(const Atom&) = delete;
    Atom& operator=(const Atom&) = delete;
    // noexcept matters for std::vector: an atom can't be copied as a fallback, so a move that
    // threw while the vector grew would lose the guarantee that the old contents stay intact.
    Atom(Atom&& other) noexcept;
    Atom& operator=(Atom&& other) noexcept;
    ~Atom() = default;

    static Atom createClassicalAtom(Predicate* p, std::vector<Term>&& terms);
    static Atom createBuiltinAtom(std::vector<Term>&& terms, Binop op);
    static Atom createExternalAtom(std::unordered_map<std::string, Value>& params, std::vector<Value>& inputs,
                                   std::string& name, std::vector<Term>&& terms);
    static Atom createOrBuiltinAtom(std::vector<Atom>& atoms);
    static Atom createAggregateAtom(AggregateFunctionType f, Binop op0, Binop op1, Term& lower, Term& upper,
                                    std::vector<Term>&& aggTerms, std::vector<Atom>&& body,
                                    std::vector<Term>&& groups);
    static Atom createMultiAggregateAtom(std::vector<AggregateFunctionType>&& fs, std::vector<Term>&& assigned,
                                         std::vector<Term>&& aggTerms, std::vector<Atom>&& body,
                                         std::vector<Term>&& groups);

    std::vector<Term>& getTerms() { return terms; }
    const std::vector<Term>& getTerms() const { return terms; }
    // Moves out of the caller's vector, which must be refilled before it is read again. The ground
    // flag keeps its former value until calculateIsGround() runs.
    void setTerms(std::vector<Term>& t) { terms = std::move(t); }
    Predicate* getPredicate() const { return predicate; }
    void setPredicte(Predicate* p) { predicate = p; }
    AtomType getType() const { return type; }
    void setType(AtomType t) { type = t; }
    bool isNegative() const { return negative; }
    void setNegative(bool n) { negative = n; }
    bool isGround() const { return ground; }
    void calculateIsGround();

    Binop getBinop() const { return getBinop(0); }
    Binop getSecondBinop() const { return getBinop(1); }
    // An index past the end answers NONE, so getSecondBinop() can be asked of a comparison that
    // has one operator.
    Binop getBinop(unsigned long long i) const { return i < binops.size() ? binops[i] : Binop::NONE; }
    void setBinop(Binop op);
    void setSecondBinop(Binop op);
    void setBinops(std::vector<Binop>& ops) { binops = std::move(ops); }

    // The type test is needed because a single aggregate also holds two operators, its guards. For
    // a BUILTIN, one operator is a plain comparison; with three, this is true and
    // getBuiltinsSize() gives 3.
    bool isOrBuiltin() const { return type == AtomType::BUILTIN && binops.size() > 1; }
    unsigned long long getBuiltinsSize() const { return type == AtomType::BUILTIN ? binops.size() : 0; }
    std::vector<std::pair<Term*, Term*>> getBuiltinTerms();
    void addBuiltin(Atom& other);
    bool isConstantAssignment() const;
    static bool isEqualBuiltins(Term& a1, Term& b1, Binop op1, Term& a2, Term& b2, Binop op2);

    void getVariables(VariableSet& out) const;
    void getVariablesList(std::vector<std::string>& out) const;
    bool containsVariables(VariableSet& vars) const;
    bool containsAnonymous() const;
    bool containsRange() const;
    bool containsArith() const;
    bool containsConstant() const;
    void getPredicates(std::unordered_set<Predicate*>& out) const;
    std::vector<PhysicalType> getTermsPhysicalTypes() const;
    void replaceVariable(const std::string& from, const std::string& to);

    std::string getExternalFunctionName() const { return externalFunctionName; }
    std::unordered_map<std::string, Value>& getNamedParamters() { return namedParameters; }
    std::vector<Value>& getInputValues() { return inputValues; }
    std::vector<LogicalType> getInputValuesType() const;

    // Aggregates.
    std::vector<Term>& getAggTerms() { return aggTerms; }
    const std::vector<Term>& getAggTerms() const { return aggTerms; }
    std::vector<Atom>& getAggsAtoms() { return aggsAtoms; }
    const std::vector<Atom>& getAggsAtoms() const { return aggsAtoms; }
    std::vector<AggregateFunctionType>& getAggregateFunctions() { return functions; }
    unsigned long long getNumAggregateFunctions() const { return functions.size(); }
    // One function uses the guard layout, two or more the assignment layout. With three functions,
    // terms 0 to 2 are the assigned ones and groupStart() puts the first group at 3; with one
    // function it is at 2, behind the two guards.
    bool isMultiAggregate() const { return type == AtomType::AGGREGATION && functions.size() >= 2; }
    bool hasExplicitGroups() const;
    std::vector<Term> getAggGroupTerms() const;
    std::vector<Term> getAssignmentTerms() const;
    bool isAggregateAssignment() const;
    std::string getAggregateFunctionName() const;
    std::vector<std::string> getAggregateFunctionNames() const;
    static std::string getAggFunction(AggregateFunctionType f);
    static AggregateFunctionType getAggFunction(const char* name);
    void getAggAtomsVariables(VariableSet& out) const;
    void getAggSharedVariables(const VariableSet& ruleVars, VariableSet& out) const;

    bool operator==(const Atom& other) const;
    bool operator!=(const Atom& other) const { return !(*this == other); }
    uint64_t hash() const;
    std::string toString(bool quoteStrings = false) const;
    Atom clone() const;

    // Order carries meaning: ColModifier::column indexes this vector in a rule's first head atom,
    // and aggregates split it by position.
    std::vector<Term> terms;
    Predicate* predicate = nullptr; // not owned
    AtomType type = AtomType::CLASSICAL;
    bool negative = false;
    std::vector<Binop> binops;
    // Rule::isFact() and Rule::isGround() read this flag rather than the terms, so a stale value
    // changes how a rule is classified.
    bool ground = false;
    std::vector<AggregateFunctionType> functions;
    // The aggregate's body. Atom is still incomplete here, which std::vector permits since C++17.
    std::vector<Atom> aggsAtoms;
    // Kept apart from terms, so code that walks terms alone doesn't see what is being aggregated.
    std::vector<Term> aggTerms;
    std::unordered_map<std::string, Value> namedParameters;
    std::vector<Value> inputValues;
    std::string externalFunctionName;

private:
    // Position of the first group term: after the guards or after the assignment terms.
    size_t groupStart() const { return functions.size() >= 2 ? functions.size() : 2; }
    std::string aggregateToString(bool quoteStrings = false) const;
    Atom aggregateClone() const;
};

} // namespace zelkor
