#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/graph.hpp"
#include "program/predicate.hpp"
#include "program/rule.hpp"

namespace zelkor {

// One stratum: rules evaluated together, the exit rules once, then the recursive rules to a fixpoint.
struct RulesBucket {
    std::vector<Rule> exitRules;
    std::vector<Rule> recursiveRules;
    std::vector<Rule> constraintRules;
    // Stand-ins of aggregates computed each pass of the stratum's recursion (Rule::passBindings).
    std::vector<Rule> passRules;
};

// Splits one program into strata: layers of the graph of strongly connected components of the predicate
// dependency graph, in evaluation order. Predicates are vertices by label ("name::arity").
class StatementDependency {
public:
    // Takes the rules over; the caller's list is left empty.
    explicit StatementDependency(std::vector<Rule>& program);
    StatementDependency(const StatementDependency&) = delete;
    StatementDependency& operator=(const StatementDependency&) = delete;

    // One bucket per layer, in evaluation order. Raises NotImplementedException for negation through recursion
    // and for head-less rules.
    std::vector<RulesBucket> orderRules();

    void createDependencyGraph();
    void addRuleMapping(uint64_t ruleNumber);
    void addEdgeDepGraph(const Predicate* from, const Predicate* to, int64_t value);
    void createAndOrderComponentGraph();
    void recursiveOrderComponentGraph();
    bool isExitRule(uint64_t component, const Rule& rule) const;

    const Graph& getPositiveGraph() const { return positiveGraph; }
    const Graph& getSignedGraph() const { return signedGraph; }
    const Graph& getComponentGraph() const { return componentGraph; }
    const std::vector<std::vector<uint64_t>>& getComponentLayers() const { return componentLayers; }
    const std::unordered_set<std::string>& getUnstratified() const { return unstratified; }
    // The refusal of a cycle through a negation or an aggregate: its predicates and the rules that close it.
    std::string unstratifiedMessage() const;

private:
    // Appends the layers of componentGraph; false when it has a cycle.
    bool appendComponentLayers();

    std::vector<Rule> rules;
    std::unordered_map<std::string, Predicate*> predicateByLabel;
    Graph positiveGraph{true};
    Graph signedGraph{false};
    std::unordered_map<std::string, std::vector<uint64_t>> headRules;
    std::unordered_map<std::string, uint64_t> componentOf;
    // Predicates of each component, in the order the components were found.
    std::vector<std::vector<std::string>> componentMembers;
    std::unordered_set<std::string> unstratified;
    Graph componentGraph{false};
    std::vector<std::vector<uint64_t>> componentLayers;
};

} // namespace zelkor
