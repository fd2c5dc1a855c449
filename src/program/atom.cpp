#include "program/atom.hpp"

#include <algorithm>

#include "core/error_handler.hpp"
#include "core/hash.hpp"

namespace zelkor {

namespace {

bool allGround(const std::vector<Term>& terms) {
    for (const Term& term : terms) {
        if (!term.isGround()) {
            return false;
        }
    }
    return true;
}

template <class T, class F> std::string joinTexts(const std::vector<T>& items, const char* separator, F&& text) {
    std::string result;
    for (size_t i = 0; i < items.size(); i++) {
        if (i > 0) {
            result += separator;
        }
        result += text(items[i]);
    }
    return result;
}

} // namespace

Atom::Atom(Predicate* p, std::vector<Term>&& terms, AtomType type)
    : terms(std::move(terms)), predicate(p), type(type) {
    calculateIsGround();
}

Atom::Atom(AtomType type, bool negative) : type(type), negative(negative), ground(true) {}

Atom::Atom(std::vector<Term>&& terms, Binop op) : terms(std::move(terms)), type(AtomType::BUILTIN) {
    binops.push_back(op);
    ground = allGround(this->terms);
}

Atom::Atom(std::unordered_map<std::string, Value>& params, std::vector<Value>& inputs, std::string& name,
           std::vector<Term>&& terms, bool negative)
    : terms(std::move(terms)), type(AtomType::EXTERNAL), negative(negative), namedParameters(std::move(params)),
      inputValues(std::move(inputs)), externalFunctionName(std::move(name)) {
    params.clear();
    inputs.clear();
    name.clear();
}

Atom::Atom(AggregateFunctionType f, Binop op0, Binop op1, Term& lower, Term& upper, std::vector<Term>&& aggTerms,
           std::vector<Atom>&& body, std::vector<Term>&& groups)
    : type(AtomType::AGGREGATION), aggsAtoms(std::move(body)), aggTerms(std::move(aggTerms)) {
    terms.reserve(2 + groups.size());
    terms.push_back(std::move(lower));
    terms.push_back(std::move(upper));
    for (Term& group : groups) {
        terms.push_back(std::move(group));
    }
    binops = {op0, op1};
    functions.push_back(f);
}

Atom::Atom(std::vector<AggregateFunctionType>&& fs, std::vector<Term>&& assigned, std::vector<Term>&& aggTerms,
           std::vector<Atom>&& body, std::vector<Term>&& groups)
    : terms(std::move(assigned)), type(AtomType::AGGREGATION), functions(std::move(fs)), aggsAtoms(std::move(body)),
      aggTerms(std::move(aggTerms)) {
    for (Term& group : groups) {
        terms.push_back(std::move(group));
    }
    binops = {Binop::ASSIGN, Binop::NONE};
}

Atom::Atom(Atom&& other) noexcept
    : terms(std::move(other.terms)), predicate(other.predicate), type(other.type), negative(other.negative),
      binops(std::move(other.binops)), functions(std::move(other.functions)), aggsAtoms(std::move(other.aggsAtoms)),
      aggTerms(std::move(other.aggTerms)), namedParameters(std::move(other.namedParameters)),
      inputValues(std::move(other.inputValues)), externalFunctionName(std::move(other.externalFunctionName)) {
    calculateIsGround();
}

Atom& Atom::operator=(Atom&& other) noexcept {
    if (this == &other) {
        return *this;
    }
    terms = std::move(other.terms);
    predicate = other.predicate;
    type = other.type;
    negative = other.negative;
    binops = std::move(other.binops);
    ground = other.ground;
    functions = std::move(other.functions);
    aggsAtoms = std::move(other.aggsAtoms);
    aggTerms = std::move(other.aggTerms);
    namedParameters = std::move(other.namedParameters);
    inputValues = std::move(other.inputValues);
    externalFunctionName = std::move(other.externalFunctionName);
    return *this;
}

Atom Atom::createClassicalAtom(Predicate* p, std::vector<Term>&& terms) {
    return Atom(p, std::move(terms), AtomType::CLASSICAL);
}

Atom Atom::createBuiltinAtom(std::vector<Term>&& terms, Binop op) { return Atom(std::move(terms), op); }

Atom Atom::createExternalAtom(std::unordered_map<std::string, Value>& params, std::vector<Value>& inputs,
                              std::string& name, std::vector<Term>&& terms) {
    return Atom(params, inputs, name, std::move(terms), false);
}

Atom Atom::createOrBuiltinAtom(std::vector<Atom>& atoms) {
    Atom result(AtomType::BUILTIN, false);
    result.ground = false;
    for (Atom& atom : atoms) {
        if (atom.isOrBuiltin()) {
            result.binops.insert(result.binops.end(), atom.binops.begin(), atom.binops.end());
        } else {
            result.binops.push_back(atom.getBinop());
        }
        for (Term& term : atom.terms) {
            result.terms.push_back(std::move(term));
        }
    }
    return result;
}

Atom Atom::createAggregateAtom(AggregateFunctionType f, Binop op0, Binop op1, Term& lower, Term& upper,
                               std::vector<Term>&& aggTerms, std::vector<Atom>&& body, std::vector<Term>&& groups) {
    return Atom(f, op0, op1, lower, upper, std::move(aggTerms), std::move(body), std::move(groups));
}

Atom Atom::createMultiAggregateAtom(std::vector<AggregateFunctionType>&& fs, std::vector<Term>&& assigned,
                                    std::vector<Term>&& aggTerms, std::vector<Atom>&& body,
                                    std::vector<Term>&& groups) {
    return Atom(std::move(fs), std::move(assigned), std::move(aggTerms), std::move(body), std::move(groups));
}

void Atom::calculateIsGround() {
    // External atoms and aggregates are computed from other relations: never ground.
    ground = type != AtomType::AGGREGATION && type != AtomType::EXTERNAL && allGround(terms);
}

void Atom::setBinop(Binop op) {
    if (binops.empty()) {
        binops.push_back(op);
    } else {
        binops[0] = op;
    }
}

void Atom::setSecondBinop(Binop op) {
    while (binops.size() < 2) {
        binops.push_back(Binop::NONE);
    }
    binops[1] = op;
}

std::vector<std::pair<Term*, Term*>> Atom::getBuiltinTerms() {
    std::vector<std::pair<Term*, Term*>> pairs;
    if (type != AtomType::BUILTIN) {
        return pairs;
    }
    for (size_t i = 0; i < binops.size() && 2 * i + 1 < terms.size(); i++) {
        pairs.emplace_back(&terms[2 * i], &terms[2 * i + 1]);
    }
    return pairs;
}

void Atom::addBuiltin(Atom& other) {
    binops.push_back(other.getBinop());
    for (Term& term : other.terms) {
        terms.push_back(std::move(term));
    }
}

bool Atom::isConstantAssignment() const {
    if (type != AtomType::BUILTIN || binops.size() != 1 || terms.size() != 2) {
        return false;
    }
    if (binops[0] != Binop::ASSIGN && binops[0] != Binop::EQ) {
        return false;
    }
    TermType left = terms[0].type;
    TermType right = terms[1].type;
    return (left == TermType::CONSTANT && right == TermType::VARIABLE) ||
           (left == TermType::VARIABLE && right == TermType::CONSTANT);
}

bool Atom::isEqualBuiltins(Term& a1, Term& b1, Binop op1, Term& a2, Term& b2, Binop op2) {
    if (a1 == a2 && b1 == b2 && op1 == op2) {
        return true;
    }
    return a1 == b2 && b1 == a2 && op1 == getFlippedBinop(op2);
}

void Atom::getVariables(VariableSet& out) const {
    if (type != AtomType::AGGREGATION) {
        for (const Term& term : terms) {
            term.getVariables(out);
        }
        return;
    }
    if (isMultiAggregate()) {
        for (const Term& term : terms) {
            term.getVariables(out);
        }
        return;
    }
    if (getBinop(0) != Binop::NONE && !terms.empty()) {
        terms[0].getVariables(out);
    }
    if (getBinop(1) != Binop::NONE && terms.size() > 1) {
        terms[1].getVariables(out);
    }
    for (size_t i = 2; i < terms.size(); i++) {
        terms[i].getVariables(out);
    }
}

void Atom::getVariablesList(std::vector<std::string>& out) const {
    if (type != AtomType::AGGREGATION) {
        for (const Term& term : terms) {
            term.getVariablesList(out);
        }
        return;
    }
    if (isMultiAggregate()) {
        for (size_t i = 0; i < functions.size() && i < terms.size(); i++) {
            terms[i].getVariablesList(out);
        }
        return;
    }
    if (getBinop(0) != Binop::NONE && !terms.empty()) {
        terms[0].getVariablesList(out);
    }
    if (getBinop(1) != Binop::NONE && terms.size() > 1) {
        terms[1].getVariablesList(out);
    }
}

bool Atom::containsVariables(VariableSet& vars) const {
    VariableSet own;
    getVariables(own);
    for (const std::string& name : own) {
        if (vars.count(name) > 0) {
            return true;
        }
    }
    return false;
}

bool Atom::containsAnonymous() const {
    for (const Term& term : terms) {
        if (term.anonymous) {
            return true;
        }
    }
    return false;
}

bool Atom::containsRange() const {
    for (const Term& term : terms) {
        if (term.type == TermType::RANGE) {
            return true;
        }
    }
    return false;
}

bool Atom::containsArith() const {
    for (const Term& term : terms) {
        if (term.type == TermType::ARITH) {
            return true;
        }
    }
    return false;
}

bool Atom::containsConstant() const {
    for (const Term& term : terms) {
        if (term.type == TermType::CONSTANT) {
            return true;
        }
    }
    return false;
}

void Atom::getPredicates(std::unordered_set<Predicate*>& out) const {
    switch (type) {
    case AtomType::CLASSICAL:
        if (predicate != nullptr) {
            out.insert(predicate);
        }
        return;
    case AtomType::EXTERNAL:
        if (predicate != nullptr) {
            out.insert(predicate);
        }
        return;
    case AtomType::AGGREGATION:
        for (const Atom& atom : aggsAtoms) {
            atom.getPredicates(out);
        }
        return;
    default: return;
    }
}

std::vector<PhysicalType> Atom::getTermsPhysicalTypes() const {
    std::vector<PhysicalType> types;
    types.reserve(terms.size());
    for (const Term& term : terms) {
        if (term.type != TermType::EMPTY) {
            types.push_back(term.getPhysicalType());
        }
    }
    return types;
}

void Atom::replaceVariable(const std::string& from, const std::string& to) {
    for (Term& term : terms) {
        term.replaceVariable(from, to);
    }
}

std::vector<LogicalType> Atom::getInputValuesType() const {
    std::vector<LogicalType> types;
    types.reserve(inputValues.size());
    for (const Value& value : inputValues) {
        PhysicalType physical = value.getPhysicalType();
        types.emplace_back(physical, physicalTypeToLogicalType(physical));
    }
    return types;
}

bool Atom::hasExplicitGroups() const {
    return type == AtomType::AGGREGATION && terms.size() > groupStart();
}

std::vector<Term> Atom::getAggGroupTerms() const {
    std::vector<Term> groups;
    if (type != AtomType::AGGREGATION) {
        return groups;
    }
    for (size_t i = groupStart(); i < terms.size(); i++) {
        groups.push_back(terms[i]);
    }
    return groups;
}

std::vector<Term> Atom::getAssignmentTerms() const {
    std::vector<Term> assigned;
    if (type != AtomType::AGGREGATION) {
        return assigned;
    }
    if (isMultiAggregate()) {
        for (size_t i = 0; i < functions.size() && i < terms.size(); i++) {
            assigned.push_back(terms[i]);
        }
    } else if (getBinop(0) == Binop::ASSIGN && !terms.empty()) {
        assigned.push_back(terms[0]);
    }
    return assigned;
}

bool Atom::isAggregateAssignment() const {
    return type == AtomType::AGGREGATION && (getBinop(0) == Binop::ASSIGN || getBinop(1) == Binop::ASSIGN);
}

std::string Atom::getAggregateFunctionName() const {
    return functions.empty() ? std::string() : getAggFunction(functions[0]);
}

std::vector<std::string> Atom::getAggregateFunctionNames() const {
    std::vector<std::string> names;
    names.reserve(functions.size());
    for (AggregateFunctionType f : functions) {
        names.push_back(getAggFunction(f));
    }
    return names;
}

std::string Atom::getAggFunction(AggregateFunctionType f) {
    switch (f) {
    case AggregateFunctionType::NONE: return "";
    case AggregateFunctionType::COUNT: return "#count";
    case AggregateFunctionType::MAX: return "#max";
    case AggregateFunctionType::MIN: return "#min";
    case AggregateFunctionType::SUM: return "#sum";
    default: return "#avg";
    }
}

AggregateFunctionType Atom::getAggFunction(const char* name) {
    if (name == nullptr) {
        return AggregateFunctionType::NONE;
    }
    std::string text(name);
    if (text == "count") {
        return AggregateFunctionType::COUNT;
    }
    if (text == "max") {
        return AggregateFunctionType::MAX;
    }
    if (text == "min") {
        return AggregateFunctionType::MIN;
    }
    if (text == "sum") {
        return AggregateFunctionType::SUM;
    }
    if (text == "avg") {
        return AggregateFunctionType::AVG;
    }
    return AggregateFunctionType::NONE;
}

void Atom::getAggAtomsVariables(VariableSet& out) const {
    for (const Atom& atom : aggsAtoms) {
        atom.getVariables(out);
    }
}

void Atom::getAggSharedVariables(const VariableSet& ruleVars, VariableSet& out) const {
    VariableSet bodyVars;
    getAggAtomsVariables(bodyVars);
    for (const std::string& name : ruleVars) {
        if (bodyVars.count(name) > 0) {
            out.insert(name);
        }
    }
    if (hasExplicitGroups()) {
        for (size_t i = groupStart(); i < terms.size(); i++) {
            if (terms[i].type == TermType::VARIABLE) {
                out.erase(terms[i].value.getValueUnsafe<std::string>());
            }
        }
    }
}

bool Atom::operator==(const Atom& other) const {
    // External atoms and aggregates have no predicate: what they read is their function's inputs, its parameters
    // and their inner atoms, which two reads of different files differ by alone.
    return predicate == other.predicate && type == other.type && negative == other.negative &&
           binops == other.binops && terms == other.terms && externalFunctionName == other.externalFunctionName &&
           inputValues == other.inputValues && namedParameters == other.namedParameters &&
           functions == other.functions && aggTerms == other.aggTerms && aggsAtoms == other.aggsAtoms;
}

uint64_t Atom::hash() const {
    if (predicate != nullptr) {
        return predicate->hash();
    }
    // Built-ins and aggregates have no predicate: their kind and terms identify them.
    uint64_t result = Hash<unsigned long long>(static_cast<unsigned long long>(type) + 1);
    for (const Term& term : terms) {
        result = (result ^ term.hash()) * HASH_MULTIPLIER;
    }
    return result;
}

std::string Atom::toString(bool quoteStrings) const {
    auto termText = [quoteStrings](const Term& t) { return t.toString(quoteStrings); };
    switch (type) {
    case AtomType::CLASSICAL: {
        std::string text = negative ? "not " : "";
        text += predicate != nullptr ? predicate->toString() : std::string();
        return text + "(" + joinTexts(terms, ",", termText) + ")";
    }
    case AtomType::BUILTIN: {
        std::string text;
        for (size_t i = 0; i < binops.size(); i++) {
            if (i > 0) {
                text += " OR ";
            }
            std::string left = 2 * i < terms.size() ? terms[2 * i].toString(quoteStrings) : std::string();
            std::string right = 2 * i + 1 < terms.size() ? terms[2 * i + 1].toString(quoteStrings) : std::string();
            text += left + " " + getBinopStr(binops[i]) + " " + right;
        }
        return text;
    }
    case AtomType::EXTERNAL: {
        std::string text = negative ? "not " : "";
        text += externalFunctionName + "(";
        text += joinTexts(inputValues, ",", [](const Value& v) { return v.toString(); });
        text += ";";
        bool first = true;
        for (const auto& [key, value] : namedParameters) {
            text += first ? "" : ",";
            text += key + "=" + value.toString();
            first = false;
        }
        text += ";";
        text += joinTexts(terms, ",", termText);
        return text + ")";
    }
    case AtomType::AGGREGATION: return aggregateToString(quoteStrings);
    }
    ErrorHandler::errorNotImplemented("Atom type not implemented");
}

std::string Atom::aggregateToString(bool quoteStrings) const {
    auto termText = [quoteStrings](const Term& t) { return t.toString(quoteStrings); };
    std::string text;
    if (functions.size() >= 2) {
        std::vector<Term> assigned(terms.begin(), terms.begin() + std::min(functions.size(), terms.size()));
        text += joinTexts(assigned, ",", termText) + " = #[";
        text += joinTexts(functions, ",", [](AggregateFunctionType f) {
            std::string name = getAggFunction(f);
            return name.empty() ? name : name.substr(1);
        });
        text += "]";
    } else {
        if (getBinop(0) != Binop::NONE && !terms.empty()) {
            text += terms[0].toString(quoteStrings) + " " + getBinopStr(binops[0]) + " ";
        }
        text += getAggregateFunctionName();
    }
    text += '{';
    text += joinTexts(aggTerms, ",", termText);
    if (hasExplicitGroups()) {
        std::vector<Term> groups(terms.begin() + groupStart(), terms.end());
        text += ';';
        text += joinTexts(groups, ",", termText);
    }
    text += ':';
    text += joinTexts(aggsAtoms, ",", [quoteStrings](const Atom& a) { return a.toString(quoteStrings); });
    text += '}';
    if (functions.size() == 1 && getBinop(1) != Binop::NONE && terms.size() > 1) {
        text += ' ';
        text += getBinopStr(binops[1]);
        text += ' ';
        text += terms[1].toString(quoteStrings);
    }
    return text;
}

Atom Atom::clone() const {
    switch (type) {
    case AtomType::CLASSICAL: {
        std::vector<Term> copied(terms);
        Atom copy(predicate, std::move(copied), AtomType::CLASSICAL);
        copy.negative = negative;
        return copy;
    }
    case AtomType::BUILTIN: {
        Atom copy(AtomType::BUILTIN, false);
        copy.terms = terms;
        copy.binops = binops;
        copy.ground = false;
        return copy;
    }
    case AtomType::EXTERNAL: {
        std::unordered_map<std::string, Value> params;
        params.max_load_factor(1.0);
        for (const auto& [key, value] : namedParameters) {
            params.emplace(key, value.clone());
        }
        std::vector<Value> inputs;
        inputs.reserve(inputValues.size());
        for (const Value& value : inputValues) {
            inputs.push_back(value.clone());
        }
        std::string name = externalFunctionName;
        std::vector<Term> copied(terms);
        return Atom(params, inputs, name, std::move(copied), false);
    }
    case AtomType::AGGREGATION: return aggregateClone();
    }
    return Atom(type, false);
}

Atom Atom::aggregateClone() const {
    std::vector<Atom> body;
    body.reserve(aggsAtoms.size());
    for (const Atom& atom : aggsAtoms) {
        body.push_back(atom.clone());
    }
    std::vector<Term> aggregated(aggTerms);
    if (functions.size() < 2) {
        Term lower = !terms.empty() ? terms[0] : Term();
        Term upper = terms.size() > 1 ? terms[1] : Term();
        std::vector<Term> groups;
        for (size_t i = 2; i < terms.size(); i++) {
            groups.push_back(terms[i]);
        }
        AggregateFunctionType f = functions.empty() ? AggregateFunctionType::NONE : functions[0];
        return Atom(f, getBinop(0), getBinop(1), lower, upper, std::move(aggregated), std::move(body),
                    std::move(groups));
    }
    std::vector<AggregateFunctionType> fs(functions);
    std::vector<Term> assigned(terms.begin(), terms.begin() + std::min(functions.size(), terms.size()));
    std::vector<Term> groups;
    for (size_t i = functions.size(); i < terms.size(); i++) {
        groups.push_back(terms[i]);
    }
    return Atom(std::move(fs), std::move(assigned), std::move(aggregated), std::move(body), std::move(groups));
}

} // namespace zelkor
