/*
 * Turns a list of rules into strata that can be evaluated one after another. orderRules drives it
 * all: createDependencyGraph marks which predicates are derived, fills a positive and a signed
 * predicate graph through addRuleMapping and refuses cycles through a negation or an aggregate.
 * createAndOrderComponentGraph then sorts the positive components into layers, and each layer
 * becomes one bucket of cloned rules. The steps share member state and must run in this order.
 * They add to headRules and componentLayers without clearing them, so one object orders one
 * program once.
 */
#include "engine/statement_dependency.hpp"

#include <algorithm>
#include <stdexcept>

#include "core/error_handler.hpp"

namespace zelkor {

namespace {

// Predicates of one atom in a fixed order (by label), so that edges and strata do not depend on pointer hashing.
std::vector<Predicate*> sortedPredicates(const std::unordered_set<Predicate*>& predicates) {
    // Each label is built once here rather than at every comparison of the sort.
    std::vector<std::pair<std::string, Predicate*>> labelled;
    labelled.reserve(predicates.size());
    for (Predicate* predicate : predicates) {
        labelled.emplace_back(predicate->getLabel(), predicate);
    }
    std::sort(labelled.begin(), labelled.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Predicate*> result;
    result.reserve(labelled.size());
    for (auto& entry : labelled) {
        result.push_back(entry.second);
    }
    return result;
}

// A negated atom or an aggregate needs its predicates complete before the rule reads them: an edge through one
// may not close a cycle, so it is a negative edge.
bool readsCompletePredicates(const Atom& atom) { return atom.isNegative() || atom.getType() == AtomType::AGGREGATION; }

// Gathers into a set first, so a predicate that occurs twice inside one atom is returned once.
std::vector<Predicate*> atomPredicates(const Atom& atom) {
    std::unordered_set<Predicate*> predicates;
    atom.getPredicates(predicates);
    return sortedPredicates(predicates);
}

} // namespace

// A moved-from vector has no guaranteed content, so the explicit clear is what makes the caller's
// list empty.
StatementDependency::StatementDependency(std::vector<Rule>& program) : rules(std::move(program)) { program.clear(); }

// The graphs are built before head-less rules are looked for, so a program with both a negative
// cycle and a head-less rule is refused for the cycle.
std::vector<RulesBucket> StatementDependency::orderRules() {
    createDependencyGraph();
    createAndOrderComponentGraph();

    // Head-less rules are refused outright: they are not evaluated, and letting some pass silently would hide
    // that from the user.
    for (const Rule& rule : rules) {
        if (rule.isAStrongConstraint()) {
            ErrorHandler::errorNotImplemented("Constraints rules currently not supported :(");
        }
    }

    std::vector<RulesBucket> strata;
    strata.reserve(componentLayers.size());
    for (const auto& layer : componentLayers) {
        RulesBucket bucket;
        for (uint64_t component : layer) {
            for (const std::string& label : componentMembers[component]) {
                auto heads = headRules.find(label);
                if (heads == headRules.end()) {
                    continue;
                }
                // Rule numbers were appended in ascending order, so the rules of one predicate
                // keep their program order within a bucket.
                for (uint64_t ruleNumber : heads->second) {
                    const Rule& rule = rules[ruleNumber];
                    // Tested before isExitRule, so a rule with passBindings goes to passRules
                    // whether or not its body reads its own component.
                    if (rule.passBindings) {
                        // Cloned rather than moved: a rule with two head predicates is reached
                        // through both labels, and a move would leave nothing for the second.
                        bucket.passRules.push_back(rule.clone());
                    } else if (isExitRule(component, rule)) {
                        bucket.exitRules.push_back(rule.clone());
                    } else {
                        bucket.recursiveRules.push_back(rule.clone());
                    }
                }
            }
        }
        strata.push_back(std::move(bucket));
    }
    // An empty program has no layers; callers still get one bucket, with no rules in it.
    if (strata.empty()) {
        strata.emplace_back();
    }
    return strata;
}

// Sets the EDB flags, fills both graphs, numbers the positive components and raises an error if a
// signed component holds a negative edge. componentMembers and componentOf, which the later steps
// read, are filled here.
void StatementDependency::createDependencyGraph() {
    // Every body predicate is EDB until some head names it: all bodies before all heads.
    for (const Rule& rule : rules) {
        std::unordered_set<Predicate*> body;
        rule.getPredicatesInBody(body);
        for (Predicate* predicate : body) {
            predicate->setEdb(true);
        }
    }
    for (const Rule& rule : rules) {
        std::unordered_set<Predicate*> head;
        rule.getPredicatesInHead(head);
        for (Predicate* predicate : head) {
            predicate->setEdb(false);
        }
    }
    // Must wait until both loops above are done: addRuleMapping skips body predicates still marked
    // EDB, so a flag cleared later would lose an edge.
    for (uint64_t i = 0; i < rules.size(); i++) {
        addRuleMapping(i);
    }

    // Mutually recursive predicates end up in one component. With even :- odd and odd :- even,
    // both labels get the same number in componentOf, so their rules land in the same stratum.
    const auto components = positiveGraph.calculateStrongComponent();
    componentMembers.clear();
    for (uint64_t k = 0; k < components.size(); k++) {
        for (const std::string& label : components[k]) {
            componentOf[label] = k;
        }
        componentMembers.push_back(components[k]);
    }

    // Vertices enter this graph through edges alone, and positive self-edges are kept out. A
    // program whose derived predicates depend on nothing but themselves, positively, has no cycle
    // to refuse.
    if (signedGraph.getNumVertices() == 0) {
        return;
    }
    const auto& edges = signedGraph.getEdges();
    for (uint64_t u = 0; u < edges.size(); u++) {
        auto self = edges[u].find(u);
        // A predicate that negates itself, as in p :- not p, has an edge of -1 from its vertex to
        // itself.
        if (self != edges[u].end() && self->second < 0) {
            unstratified.insert(signedGraph.getValue(u));
        }
    }
    const auto signedComponents = signedGraph.calculateStrongComponent();
    // Edges are keyed by vertex number while components list labels, so the component numbers are
    // stored by vertex.
    std::vector<uint64_t> signedComponentOf(signedGraph.getNumVertices(), 0);
    for (uint64_t k = 0; k < signedComponents.size(); k++) {
        for (const std::string& label : signedComponents[k]) {
            signedComponentOf[signedGraph.findVertex(label)] = k;
        }
    }
    std::vector<bool> marked(signedComponents.size(), false);
    for (uint64_t u = 0; u < edges.size(); u++) {
        for (const auto& [v, value] : edges[u]) {
            uint64_t component = signedComponentOf[u];
            // A negative edge with both ends in one component lies on a cycle, so the whole
            // component is refused. For p :- not q and q :- p the edges are q to p with -1 and p
            // to q with 1: both labels are inserted.
            if (value <= 0 && component == signedComponentOf[v] && !marked[component]) {
                marked[component] = true;
                for (const std::string& label : signedComponents[component]) {
                    unstratified.insert(label);
                }
            }
        }
    }
    if (!unstratified.empty()) {
        for (const std::string& label : unstratified) {
            auto found = predicateByLabel.find(label);
            // The predicates are marked unsolved before the error is raised, as control does not
            // come back from it.
            if (found != predicateByLabel.end()) {
                found->second->setSolved(false);
            }
        }
        ErrorHandler::errorNotImplemented(unstratifiedMessage());
    }
}

// Names the predicates in unstratified, then quotes the rules responsible. For p(X) :- a(X), not
// q(X) and q(X) :- p(X) it lists "p/1, q/1" and quotes the first rule alone, since the second
// reads p positively.
std::string StatementDependency::unstratifiedMessage() const {
    std::vector<std::string> names;
    for (const std::string& label : unstratified) {
        auto found = predicateByLabel.find(label);
        // The predicates the aggregates rewriter made ("#AGG...") are no names of the program.
        if (found != predicateByLabel.end() && found->second->toString().rfind('#', 0) != 0) {
            names.push_back(found->second->toString() + "/" + std::to_string(found->second->getArity()));
        }
    }
    // unstratified is a hash set, so sorting keeps the wording the same from run to run.
    std::sort(names.begin(), names.end());
    std::string message = "Unstratified predicates currently not supported :(";
    std::string listed;
    for (const std::string& name : names) {
        listed += (listed.empty() ? "" : ", ") + name;
    }
    message += "\nThe cycle of " + listed + " goes through a negation or an aggregate";
    // The rules that read a predicate of the cycle through a negation or an aggregate and derive one of it.
    std::unordered_set<std::string> shown;
    for (const Rule& rule : rules) {
        std::unordered_set<Predicate*> heads;
        rule.getPredicatesInHead(heads);
        bool derives = false;
        for (Predicate* head : heads) {
            derives = derives || unstratified.count(head->getLabel()) != 0;
        }
        bool closes = false;
        for (const Atom& atom : rule.getBody()) {
            if (!derives || !readsCompletePredicates(atom)) {
                continue;
            }
            for (Predicate* predicate : atomPredicates(atom)) {
                closes = closes || unstratified.count(predicate->getLabel()) != 0;
            }
        }
        // The written text is preferred because processProgram records it before aggregates are
        // rewritten, so the user sees the rule in its earlier form. Two rules with equal text are
        // quoted once.
        const std::string text = rule.writtenText.empty() ? rule.toString(true) : rule.writtenText;
        if (closes && shown.insert(text).second) {
            message += "\nIn rule: " + text;
        }
    }
    return message;
}

// Files the rule under every head label and adds an edge from each derived body predicate to each
// head. The two sets keep repeated atoms from adding an edge twice, yet a predicate read both
// positively and under negation gets one edge of each sign.
void StatementDependency::addRuleMapping(uint64_t ruleNumber) {
    const Rule& rule = rules[ruleNumber];
    std::unordered_set<Predicate*> headSet;
    std::unordered_set<Predicate*> bodySet;
    rule.getPredicatesInHead(headSet);
    rule.getPredicatesInBody(bodySet);
    const std::vector<Predicate*> heads = sortedPredicates(headSet);
    for (Predicate* head : heads) {
        std::string label = head->getLabel();
        headRules[label].push_back(ruleNumber);
        predicateByLabel[label] = head;
    }
    for (Predicate* body : bodySet) {
        predicateByLabel[body->getLabel()] = body;
    }
    for (Predicate* head : heads) {
        std::unordered_set<Predicate*> positive;
        std::unordered_set<Predicate*> negative;
        for (const Atom& atom : rule.getBody()) {
            for (Predicate* predicate : atomPredicates(atom)) {
                if (predicate->isEdb()) {
                    continue;
                }
                const bool complete = readsCompletePredicates(atom);
                if (!complete && positive.insert(predicate).second) {
                    addEdgeDepGraph(predicate, head, 1);
                } else if (complete && negative.insert(predicate).second) {
                    addEdgeDepGraph(predicate, head, -1);
                }
            }
        }
        // Without this, a head with no positive derived predicate in its body could be in no
        // component, and orderRules, which finds rules through components, would drop its rules.
        if (positive.empty()) {
            positiveGraph.addVertex(head->getLabel());
        }
    }
}

// Positive edges between different predicates go into both graphs, negative ones into the signed
// graph alone, and a positive self-edge into the positive graph alone, which leaves plain
// recursion out of the check for refused cycles.
void StatementDependency::addEdgeDepGraph(const Predicate* from, const Predicate* to, int64_t value) {
    std::string fromLabel = from->getLabel();
    std::string toLabel = to->getLabel();
    if (*from != *to || value <= 0) {
        signedGraph.addEdge(fromLabel, toLabel, value);
        if (value <= 0) {
            return;
        }
    }
    positiveGraph.addEdge(fromLabel, toLabel, value);
}

// Builds one vertex per positive component, named by its number in decimal, with edges from the
// component read to the component that reads it, so a topological sort puts producers first.
void StatementDependency::createAndOrderComponentGraph() {
    for (uint64_t k = 0; k < componentMembers.size(); k++) {
        // Added before any edge, so components that neither read nor feed another one are in the
        // graph too.
        componentGraph.addVertex(std::to_string(k));
    }
    for (uint64_t k = 0; k < componentMembers.size(); k++) {
        for (const std::string& label : componentMembers[k]) {
            auto heads = headRules.find(label);
            if (heads == headRules.end()) {
                continue;
            }
            for (uint64_t ruleNumber : heads->second) {
                for (const Atom& atom : rules[ruleNumber].getBody()) {
                    for (Predicate* predicate : atomPredicates(atom)) {
                        std::string bodyLabel = predicate->getLabel();
                        auto component = componentOf.find(bodyLabel);
                        // EDB predicates have no component and need no ordering. An edge from a
                        // component to itself is left out because it would be a cycle and the sort
                        // would fail on every recursive program.
                        if (component == componentOf.end() || headRules.count(bodyLabel) == 0 ||
                            component->second == k) {
                            continue;
                        }
                        componentGraph.addEdge(std::to_string(component->second), std::to_string(k),
                                               readsCompletePredicates(atom) ? -1 : 1);
                    }
                }
            }
        }
    }
    // With no edges the components are independent and share a single layer; with no components no
    // layer is added.
    if (componentGraph.getNumEdges() == 0) {
        std::vector<uint64_t> all;
        for (uint64_t k = 0; k < componentMembers.size(); k++) {
            all.push_back(k);
        }
        if (!all.empty()) {
            componentLayers.push_back(std::move(all));
        }
        return;
    }
    if (!appendComponentLayers()) {
        recursiveOrderComponentGraph();
    }
}

// The sort finishes before componentLayers is touched, so a failed attempt leaves nothing behind
// and can be repeated after an edge is removed.
bool StatementDependency::appendComponentLayers() {
    std::vector<std::vector<std::string>> layers;
    try {
        layers = componentGraph.calculateTopologicalSort();
    } catch (const std::runtime_error&) {
        return false;
    }
    for (const auto& layer : layers) {
        std::vector<uint64_t> numbers;
        numbers.reserve(layer.size());
        for (const std::string& name : layer) {
            numbers.push_back(std::stoull(name));
        }
        componentLayers.push_back(std::move(numbers));
    }
    return true;
}

// Takes components 0 and 1 with a -1 edge from 0 to 1 and a 1 edge back: both are in one cycle,
// the negative edge is removed, and 1 is then ordered before 0.
void StatementDependency::recursiveOrderComponentGraph() {
    // Each cyclic component gives up its first negative edge, until the graph orders. A round that removes
    // nothing cannot make progress: the cycle is then reported as unstratified.
    while (true) {
        const auto components = componentGraph.calculateStrongComponent();
        std::vector<uint64_t> componentOfVertex(componentGraph.getNumVertices(), 0);
        for (uint64_t c = 0; c < components.size(); c++) {
            for (const std::string& name : components[c]) {
                componentOfVertex[componentGraph.findVertex(name)] = c;
            }
        }
        std::vector<bool> gaveUp(components.size(), false);
        // Collected first and removed after the walk, since erasing an edge would change the maps
        // being iterated.
        std::vector<std::pair<uint64_t, uint64_t>> removals;
        const auto& edges = componentGraph.getEdges();
        for (uint64_t u = 0; u < edges.size(); u++) {
            for (const auto& [v, value] : edges[u]) {
                uint64_t c = componentOfVertex[u];
                if (c == componentOfVertex[v] && !gaveUp[c] && value < 0) {
                    removals.emplace_back(u, v);
                    gaveUp[c] = true;
                }
            }
        }
        if (removals.empty()) {
            ErrorHandler::errorNotImplemented("Unstratified predicates currently not supported :(");
        }
        for (const auto& [u, v] : removals) {
            componentGraph.removeEdge(u, v);
        }
        if (appendComponentLayers()) {
            return;
        }
    }
}

// A rule is recursive when a positive atom reads a derived predicate of the given component. For
// tc, the rule tc(X,Y) :- edge(X,Y) is an exit rule, while tc(X,Z) :- tc(X,Y), edge(Y,Z) is not.
bool StatementDependency::isExitRule(uint64_t component, const Rule& rule) const {
    for (const Atom& atom : rule.getBody()) {
        // Predicates read through a negation or an aggregate must be complete beforehand, so they
        // do not make the rule recursive.
        if (readsCompletePredicates(atom)) {
            continue;
        }
        std::unordered_set<Predicate*> predicates;
        atom.getPredicates(predicates);
        for (Predicate* predicate : predicates) {
            std::string label = predicate->getLabel();
            auto found = componentOf.find(label);
            if (headRules.count(label) > 0 && found != componentOf.end() && found->second == component) {
                return false;
            }
        }
    }
    return true;
}

} // namespace zelkor
