#include "optimizer/join_order.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>
#include <utility>

#include "program/variable_set.hpp"

namespace zelkor {

namespace {

// A relation that grows or shrinks by this factor between two plans of a rule is planned again.
constexpr uint64_t REPLAN_FACTOR = 8;

const std::string& nameOf(const Term& term) { return term.value.getValueUnsafe<std::string>(); }

bool isJoined(const Atom& atom) { return atom.getType() == AtomType::CLASSICAL && !atom.isNegative(); }

// What a builtin or negated atom needs bound before it runs, and the variable it binds (assignments only).
struct Filter {
    VariableSet needs;
    std::string binds;
};

Filter filterOf(const Atom& atom) {
    Filter filter;
    if (atom.getType() == AtomType::BUILTIN && atom.isConstantAssignment()) {
        const std::vector<Term>& terms = atom.getTerms();
        filter.binds = nameOf(terms[0].type == TermType::VARIABLE ? terms[0] : terms[1]);
        return filter;
    }
    if (atom.getType() == AtomType::BUILTIN && !atom.isOrBuiltin() && atom.getBinop() == Binop::ASSIGN &&
        atom.getTerms().size() == 2 && atom.getTerms()[0].type == TermType::VARIABLE) {
        filter.binds = nameOf(atom.getTerms()[0]);
        atom.getTerms()[1].getVariables(filter.needs);
        return filter;
    }
    atom.getVariables(filter.needs);
    return filter;
}

bool allBound(const VariableSet& names, const VariableSet& bound) {
    for (const std::string& name : names) {
        if (!bound.contains(name)) {
            return false;
        }
    }
    return true;
}

class BodyOrder {
public:
    BodyOrder(const std::vector<const Atom*>& body, const std::vector<AtomInput>& inputs, bool deltaFirst,
              const BuildRows& buildRows)
        : body(body), inputs(inputs), deltaFirst(deltaFirst), buildRows(buildRows) {}

    std::vector<uint64_t> run() {
        if (body.empty() || !isJoined(*body[0]) || !prepare()) {
            return {};
        }
        Plan best = planFrom(0);
        if (!deltaFirst) {
            // A variant may start elsewhere and probe its delta, which it then builds a table of every pass: only
            // for a clearly smaller estimate.
            for (uint64_t start = 1; start < body.size(); start++) {
                if (!isJoined(*body[start]) || !startable(start)) {
                    continue;
                }
                Plan other = planFrom(start);
                if (!other.order.empty() &&
                    (best.order.empty() || other.cost < best.cost / 2)) {
                    best = std::move(other);
                }
            }
        }
        return best.order;
    }

private:
    struct Plan {
        std::vector<uint64_t> order;
        double cost = 0;
    };

    Plan planFrom(uint64_t start) {
        placed.assign(body.size(), false);
        order.clear();
        bound.clear();
        first = start;
        rows = static_cast<double>(inputs[start].rows);
        cost = rows;
        place(start);
        while (order.size() < body.size()) {
            double estimate = 0;
            const uint64_t next = pickJoin(estimate);
            if (next == body.size()) {
                break;
            }
            rows = estimate;
            cost += next == 0 ? static_cast<double>(inputs[0].rows) : tableRows(next);
            place(next);
            cost += remainingJoins() > 0 ? estimate : 0;
        }
        if (order.size() < body.size()) {
            return {};
        }
        return Plan{order, cost};
    }

    uint64_t remainingJoins() const {
        uint64_t left = 0;
        for (uint64_t i = 0; i < body.size(); i++) {
            left += !placed[i] && isJoined(*body[i]) ? 1 : 0;
        }
        return left;
    }

    // A first atom binds all its variables: each must get the type the written order gives it.
    bool startable(uint64_t i) const {
        const std::vector<Term>& terms = body[i]->getTerms();
        for (uint64_t c = 0; c < terms.size(); c++) {
            if (terms[c].type != TermType::VARIABLE || terms[c].isAnonymous()) {
                continue;
            }
            auto written = writtenTypes.find(nameOf(terms[c]));
            if (assigned.contains(nameOf(terms[c])) || written == writtenTypes.end() ||
                !(written->second == inputs[i].types[c])) {
                return false;
            }
        }
        return true;
    }

    // The filters of the body and the type the written order gives each variable; false for a body that is
    // planned as written.
    bool prepare() {
        filters.resize(body.size());
        VariableSet seen;
        for (uint64_t i = 0; i < body.size(); i++) {
            const Atom& atom = *body[i];
            if (atom.getType() == AtomType::AGGREGATION || atom.getType() == AtomType::EXTERNAL) {
                return false;
            }
            if (!isJoined(atom)) {
                filters[i] = filterOf(atom);
                const std::vector<Term>& terms = atom.getTerms();
                if (atom.getType() == AtomType::BUILTIN && !atom.isOrBuiltin() && atom.getBinop() == Binop::EQ &&
                    terms.size() == 2 && terms[0].type == TermType::VARIABLE &&
                    terms[1].type == TermType::VARIABLE) {
                    equalities.emplace_back(nameOf(terms[0]), nameOf(terms[1]));
                }
                if (!filters[i].binds.empty()) {
                    assigned.insert(filters[i].binds);
                    seen.insert(filters[i].binds);
                }
                continue;
            }
            const std::vector<Term>& terms = atom.getTerms();
            const std::vector<LogicalType>& types = inputs[i].types;
            for (uint64_t c = 0; c < terms.size(); c++) {
                if (terms[c].type != TermType::VARIABLE || terms[c].isAnonymous()) {
                    continue;
                }
                if (c >= types.size() || types[c].getLogicalTypeId() == LogicalTypeId::UNKNOWN) {
                    return false;
                }
                if (seen.insert(nameOf(terms[c]))) {
                    writtenTypes.emplace(nameOf(terms[c]), types[c]);
                }
            }
        }
        // The distinct values a variable is taken to have: the most that any atom naming it is known to hold in
        // that column, else n^(1/k) for the largest of the n-row relations over k variables that name it.
        for (uint64_t i = 0; i < body.size(); i++) {
            if (!isJoined(*body[i])) {
                continue;
            }
            VariableSet names;
            body[i]->getVariables(names);
            if (names.empty()) {
                continue;
            }
            const double values = std::pow(static_cast<double>(std::max<uint64_t>(inputs[i].rows, 1)),
                                           1.0 / static_cast<double>(names.size()));
            for (const std::string& name : names) {
                double& domain = domains[name];
                domain = std::max(domain, values);
            }
            const std::vector<Term>& terms = body[i]->getTerms();
            for (uint64_t c = 0; c < terms.size() && c < inputs[i].distinct.size(); c++) {
                if (terms[c].type == TermType::VARIABLE && !terms[c].isAnonymous()) {
                    double& domain = domains[nameOf(terms[c])];
                    domain = std::max(domain, static_cast<double>(inputs[i].distinct[c]));
                }
            }
        }
        return true;
    }

    void place(uint64_t i) {
        placed[i] = true;
        order.push_back(i);
        body[i]->getVariables(bound);
        // Builtins and negated atoms go in as soon as what they read is bound; an assignment may let others in.
        bool added = true;
        while (added) {
            added = false;
            for (uint64_t j = 0; j < body.size(); j++) {
                if (placed[j] || isJoined(*body[j]) || !allBound(filters[j].needs, bound)) {
                    continue;
                }
                placed[j] = true;
                order.push_back(j);
                if (!filters[j].binds.empty()) {
                    bound.insert(filters[j].binds);
                }
                added = true;
            }
        }
    }

    // Whether the atom may be joined now: an assigned variable is bound by its assignment first, and each
    // variable the atom binds gets the type the written order gives it.
    bool eligible(uint64_t i) const {
        const std::vector<Term>& terms = body[i]->getTerms();
        // A variant's delta, when it is not the source, is joined through a table of its rows: on a key.
        if (i == 0 && first != 0 && !sharesBound(i)) {
            return false;
        }
        VariableSet fresh;
        for (uint64_t c = 0; c < terms.size(); c++) {
            if (terms[c].type != TermType::VARIABLE || terms[c].isAnonymous()) {
                continue;
            }
            const std::string& name = nameOf(terms[c]);
            if (bound.contains(name) || !fresh.insert(name)) {
                continue;
            }
            if (assigned.contains(name)) {
                return false;
            }
            auto written = writtenTypes.find(name);
            if (written == writtenTypes.end() || !(written->second == inputs[i].types[c])) {
                return false;
            }
        }
        return true;
    }

    // Shares a bound variable, or names one that an equality ties to a bound variable (the equality then
    // becomes a key of its join).
    bool connected(uint64_t i) const {
        for (const Term& term : body[i]->getTerms()) {
            if (term.type != TermType::VARIABLE || term.isAnonymous()) {
                continue;
            }
            const std::string& name = nameOf(term);
            if (bound.contains(name)) {
                return true;
            }
            for (const auto& [left, right] : equalities) {
                if ((left == name && bound.contains(right)) || (right == name && bound.contains(left))) {
                    return true;
                }
            }
        }
        return false;
    }

    // What joining atom i now costs before its first probe: filling its table over the bound columns.
    double tableRows(uint64_t i) const {
        if (!buildRows) {
            return 0;
        }
        std::vector<uint64_t> keys;
        std::vector<uint64_t> payloads;
        const std::vector<Term>& terms = body[i]->getTerms();
        for (uint64_t c = 0; c < terms.size(); c++) {
            if (terms[c].type != TermType::VARIABLE || terms[c].isAnonymous()) {
                continue;
            }
            (bound.contains(nameOf(terms[c])) ? keys : payloads).push_back(c);
        }
        return keys.empty() ? 0 : static_cast<double>(buildRows(i, keys, payloads));
    }

    bool sharesBound(uint64_t i) const {
        for (const Term& term : body[i]->getTerms()) {
            if (term.type == TermType::VARIABLE && !term.isAnonymous() && bound.contains(nameOf(term))) {
                return true;
            }
        }
        return false;
    }

    // The rows the pipeline is expected to hold once the atom is joined: each bound variable it names keeps one
    // in as many of its rows as the variable has values.
    double joinedRows(uint64_t i) const {
        double result = rows * static_cast<double>(inputs[i].rows);
        VariableSet names;
        body[i]->getVariables(names);
        for (const std::string& name : names) {
            if (bound.contains(name)) {
                auto domain = domains.find(name);
                result /= domain == domains.end() ? 1.0 : std::max(domain->second, 1.0);
            }
        }
        return result;
    }

    // The next atom to join: among those sharing a bound variable (any, when none does) the smallest estimated
    // result, then the smaller relation, then the earlier written one; body.size() when none may be joined.
    uint64_t pickJoin(double& estimate) const {
        uint64_t best = body.size();
        bool bestConnected = false;
        for (uint64_t i = 0; i < body.size(); i++) {
            if (placed[i] || !isJoined(*body[i]) || !eligible(i)) {
                continue;
            }
            const bool linked = connected(i);
            const double result = joinedRows(i);
            bool better = best == body.size() || (linked && !bestConnected);
            if (!better && linked == bestConnected) {
                better = result < estimate || (result == estimate && inputs[i].rows < inputs[best].rows);
            }
            if (better) {
                best = i;
                bestConnected = linked;
                estimate = result;
            }
        }
        return best;
    }

    const std::vector<const Atom*>& body;
    const std::vector<AtomInput>& inputs;
    // The first atom must stay first (it is not a variant's delta, or the delta cannot be probed).
    const bool deltaFirst;
    const BuildRows& buildRows;
    std::vector<Filter> filters;
    std::unordered_map<std::string, double> domains;
    // The plan being made: its first atom, the rows estimated so far and the sum of the intermediate results.
    uint64_t first = 0;
    double rows = 0;
    double cost = 0;
    std::unordered_map<std::string, LogicalType> writtenTypes;
    std::vector<std::pair<std::string, std::string>> equalities;
    VariableSet assigned;
    VariableSet bound;
    std::vector<bool> placed;
    std::vector<uint64_t> order;
};

} // namespace

std::vector<uint64_t> orderBody(const std::vector<const Atom*>& body, const std::vector<AtomInput>& inputs,
                                bool anyFirst, const BuildRows& buildRows) {
    return BodyOrder(body, inputs, !anyFirst, buildRows).run();
}

bool inputsChangedMuch(const std::vector<AtomInput>& before, const std::vector<AtomInput>& now) {
    if (before.size() != now.size()) {
        return true;
    }
    for (uint64_t i = 0; i < now.size(); i++) {
        if (before[i].types != now[i].types) {
            return true;
        }
        const uint64_t a = std::max<uint64_t>(before[i].rows, 1);
        const uint64_t b = std::max<uint64_t>(now[i].rows, 1);
        if (a >= b * REPLAN_FACTOR || b >= a * REPLAN_FACTOR) {
            return true;
        }
    }
    return false;
}

} // namespace zelkor
