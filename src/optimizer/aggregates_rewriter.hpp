#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "program/rule.hpp"

namespace zelkor {

class ClientContext;

// One distinct aggregate of a program: aggregates over the same body, groups and columns share it.
struct AggInfo {
    AggInfo(std::vector<Atom>* atoms, const std::set<std::string>& groups, std::set<std::string>&& variables,
            bool distinct)
        : atoms(atoms), variables(std::move(variables)), groups(groups), distinct(distinct) {}

    // Names the generated predicate once; later calls return the same name.
    std::string createAggPredicateName(uint64_t& nextId, const std::vector<Term>& terms);

    // Body of the first aggregate that made the record; only read while the aggregates are collected.
    std::vector<Atom>* atoms;
    // Ordered sets: the generated predicate's columns must come out in the same order at every read.
    std::set<std::string> variables;
    std::set<std::string> groups;
    std::map<std::string, std::set<std::string>> payloadFunctions;
    std::string predicateName;
    bool distinct;
    // Group variables that only the rule around the aggregate binds, with every other group that rule binds, and
    // the atoms of that rule that bind them: the generated rule joins their bindings. Both empty when the
    // aggregate's body binds every group.
    std::set<std::string> outerGroups;
    std::vector<Atom> outerAtoms;
};

// Whole-program pass: the body of every aggregate becomes a rule of its own whose head is a generated "#AGG"
// predicate, and the aggregate then reads that predicate. Equal aggregates share one predicate and one rule.
// An aggregate whose body reads variables that only its rule binds also gets a "#BIND" rule: the set of those
// variables' bindings, which the generated rule joins. When those bindings come from the rule's own recursion
// and the aggregate's body reads only lower strata, the aggregate becomes a pass aggregate instead: the rule
// joins its per-binding values, and a stand-in rule places them in the recursion's stratum.
// An aggregate that takes outer variables from its rule's recursion while its own body reads only lower strata:
// the value of each binding never changes once the binding exists, so it is computed once, in the pass after
// the binding first appears. `values` holds a row per binding (the outer variables, then the aggregate's
// results), which the rule joins; `rules` compute the rows for the bindings put into `input`, in order.
struct PassAggregate {
    Predicate* bindings = nullptr;
    Predicate* input = nullptr;
    Predicate* values = nullptr;
    std::vector<Rule> rules;
};

class AggregatesRewriter {
public:
    // The name prefix of the predicates that hold the bindings of variables only an aggregate's rule binds.
    static constexpr const char OUTER_BINDINGS_PREFIX[] = "#BIND";
    // The name prefix of the variable an aggregate groups by in place of one its rule binds as well.
    static constexpr const char OWN_GROUP_PREFIX[] = "#GROUP";

    explicit AggregatesRewriter(ClientContext& context) : context(context) {}

    void findAggregates(std::vector<Rule>& rules);
    void rewrite(std::vector<Rule>& rules);
    // Takes out the aggregates of `rules` that become pass aggregates.
    void extractPassAggregates(std::vector<Rule>& rules);
    // The generated rules of every other aggregate.
    void rewriteAggregates(std::vector<Rule>& rules);
    // Gives the aggregate at `atom` of `rule`, which keeps explicit groups beside groups the rule binds as well,
    // a predicate of its groups and results, computed by a rule added to `generated`, which `rule` reads in its
    // place, testing any comparison of the value there; false, and nothing changed, for a group that is no
    // variable or several values compared.
    bool storeGroupValues(Rule& rule, size_t atom, std::vector<Rule>& generated);

    ClientContext& context;
    std::vector<uint64_t> aggregateRules;
    // Filled by rewrite; the program holds a stand-in rule for each (Rule::passBindings).
    std::vector<PassAggregate> passAggregates;
    uint64_t nextAggregateId = 0;
    uint64_t nextBindingsId = 0;
    uint64_t nextGroupId = 0;
    uint64_t nextValueId = 0;
};

} // namespace zelkor
