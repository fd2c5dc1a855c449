#include "optimizer/join_order.hpp"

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
    BodyOrder(const std::vector<const Atom*>& body, const std::vector<AtomInput>& inputs)
        : body(body), inputs(inputs), placed(body.size(), false) {}

    std::vector<uint64_t> run() {
        if (body.empty() || !isJoined(*body[0]) || !prepare()) {
            return {};
        }
        place(0);
        while (order.size() < body.size()) {
            const uint64_t next = pickJoin();
            if (next == body.size()) {
                break;
            }
            place(next);
        }
        if (order.size() < body.size()) {
            return {};
        }
        return order;
    }

private:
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

    // Rows per row of the pipeline that joining the atom is expected to give: a relation of n rows over k
    // variables with b of them bound is taken to give n^((k-b)/k).
    double fanOut(uint64_t i) const {
        uint64_t variables = 0;
        uint64_t boundCount = 0;
        for (const Term& term : body[i]->getTerms()) {
            if (term.type == TermType::VARIABLE && !term.isAnonymous()) {
                variables++;
                boundCount += bound.contains(nameOf(term)) ? 1 : 0;
            }
        }
        const double rows = static_cast<double>(inputs[i].rows);
        if (variables == 0 || rows == 0) {
            return std::min(rows, 1.0);
        }
        return std::pow(rows, static_cast<double>(variables - boundCount) / static_cast<double>(variables));
    }

    // The next atom to join: among those sharing a bound variable (any, when none does) the smallest estimated
    // result, then the smaller relation, then the earlier written one; body.size() when none may be joined.
    uint64_t pickJoin() const {
        uint64_t best = body.size();
        bool bestConnected = false;
        double bestFanOut = 0;
        for (uint64_t i = 0; i < body.size(); i++) {
            if (placed[i] || !isJoined(*body[i]) || !eligible(i)) {
                continue;
            }
            const bool linked = connected(i);
            const double estimate = fanOut(i);
            bool better = best == body.size() || (linked && !bestConnected);
            if (!better && linked == bestConnected) {
                better = estimate < bestFanOut || (estimate == bestFanOut && inputs[i].rows < inputs[best].rows);
            }
            if (better) {
                best = i;
                bestConnected = linked;
                bestFanOut = estimate;
            }
        }
        return best;
    }

    const std::vector<const Atom*>& body;
    const std::vector<AtomInput>& inputs;
    std::vector<Filter> filters;
    std::unordered_map<std::string, LogicalType> writtenTypes;
    std::vector<std::pair<std::string, std::string>> equalities;
    VariableSet assigned;
    VariableSet bound;
    std::vector<bool> placed;
    std::vector<uint64_t> order;
};

} // namespace

std::vector<uint64_t> orderBody(const std::vector<const Atom*>& body, const std::vector<AtomInput>& inputs) {
    return BodyOrder(body, inputs).run();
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
