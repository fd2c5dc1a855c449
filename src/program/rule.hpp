#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "program/atom.hpp"

namespace zelkor {

// One "#order_by" entry: order 2 ascending, 3 descending; column is a position in the
// first head atom.
struct ColModifier {
    uint8_t order = 2;
    uint64_t column = 0;

    bool operator==(const ColModifier& other) const { return order == other.order && column == other.column; }
};

// One statement: head atoms (empty for a constraint), body atoms (empty for a fact) and
// the "#limit"/"#order_by" directives that apply to it. Copies are made with clone().
class Rule {
public:
    Rule() = default;
    Rule(Atom& head, std::vector<Atom>& body);
    Rule(Atom& head, Atom& body);
    Rule(const Atom& head, std::vector<Atom>& body);
    Rule(const Atom& head, Atom& body);
    Rule(const Rule&) = delete;
    Rule& operator=(const Rule&) = delete;
    Rule(Rule&& other) noexcept = default;
    Rule& operator=(Rule&& other) noexcept = default;

    std::vector<Atom>& getBody() { return body; }
    const std::vector<Atom>& getBody() const { return body; }
    std::vector<Atom>& getHead() { return head; }
    const std::vector<Atom>& getHead() const { return head; }
    void setBody(std::vector<Atom>& atoms) { body = std::move(atoms); }
    void addAtomInBody(Atom&& atom) { body.push_back(std::move(atom)); }
    void addAtomInHead(Atom&& atom) { head.push_back(std::move(atom)); }

    unsigned long long getLimit() const { return limit; }
    void setLimit(unsigned long long l) { limit = l; }
    std::vector<ColModifier>& getModifiers() { return modifiers; }
    const std::vector<ColModifier>& getModifiers() const { return modifiers; }
    void setModifiers(std::vector<ColModifier>& mods) { modifiers = std::move(mods); }

    bool isFact() const;
    bool isGround() const;
    bool isAStrongConstraint() const { return head.empty(); }
    bool containsAggregate() const;
    void replaceVariable(const std::string& from, const std::string& to);
    void getPredicatesInHead(std::unordered_set<Predicate*>& out) const;
    void getPredicatesInBody(std::unordered_set<Predicate*>& out) const;
    std::unordered_set<Predicate*> getPredicates() const;
    void getVariables(VariableSet& out) const;
    void getVariablesInBody(VariableSet& out) const;
    void getVariablesInHead(VariableSet& out) const;

    Rule clone() const;
    // `quoteStrings`: string constants in quotes, so that "" and "a b" show as written.
    std::string toString(bool quoteStrings = false) const;

    std::vector<Atom> body;
    std::vector<Atom> head;
    unsigned long long limit = 0;
    std::vector<ColModifier> modifiers;
    // The rule as the request wrote it, before the rewriters changed it: what a refusal at planning shows.
    std::string writtenText;
    // Where the rule stands in its request's program, from 0: of two writes of one file, the later decides.
    uint64_t position = 0;
    // Set on a recursive rule planned for one semi-naive iteration: its first positive atom over this
    // predicate reads only the facts the previous iteration added. Not owned.
    Predicate* deltaPredicate = nullptr;
    // Set on the stand-in rule of an aggregate whose outer bindings come from its rule's recursion: it only
    // places the aggregate's values in the stratum, which computes them each pass for the new rows of this
    // predicate (AggregatesRewriter::passAggregates). Not owned.
    Predicate* passBindings = nullptr;
};

} // namespace zelkor
