/*
 * Builds, inspects, copies and prints rules by walking their head and body atoms and leaving the
 * work on terms to Atom. The constructors take atoms over from the caller, while clone() gives a
 * second rule with the same content. The checks for facts and ground rules rest on the flag stored
 * in the atoms, so that flag has to be current when they are called.
 */
#include "program/rule.hpp"

namespace zelkor {

// The parameter hides the member of the same name: the atoms move into the rule, then the caller's
// vector is emptied. The head atom is moved from too.
Rule::Rule(Atom& head, std::vector<Atom>& body) : body(std::move(body)) {
    this->head.push_back(std::move(head));
    body.clear();
}

Rule::Rule(Atom& head, Atom& body) {
    this->head.push_back(std::move(head));
    this->body.push_back(std::move(body));
}

// A const head is cloned, so the caller can use one head for several rules; the body is still
// taken from the caller.
Rule::Rule(const Atom& head, std::vector<Atom>& body) : body(std::move(body)) {
    this->head.push_back(head.clone());
    body.clear();
}

Rule::Rule(const Atom& head, Atom& body) {
    this->head.push_back(head.clone());
    this->body.push_back(std::move(body));
}

// Several head atoms, a non-classical head or a head not marked ground disqualify a rule even when
// its body is empty.
bool Rule::isFact() const {
    return body.empty() && head.size() == 1 && head[0].getType() == AtomType::CLASSICAL && head[0].isGround();
}

bool Rule::isGround() const {
    for (const Atom& atom : head) {
        if (!atom.isGround()) {
            return false;
        }
    }
    for (const Atom& atom : body) {
        if (!atom.isGround()) {
            return false;
        }
    }
    return true;
}

bool Rule::containsAggregate() const {
    for (const Atom& atom : body) {
        if (atom.getType() == AtomType::AGGREGATION) {
            return true;
        }
    }
    return false;
}

// If `to` already occurs in the rule, the two variables become one: in a(X,Y), replacing X by Y
// gives a(Y,Y). Swapping two names therefore takes a third, unused name.
void Rule::replaceVariable(const std::string& from, const std::string& to) {
    for (Atom& atom : head) {
        atom.replaceVariable(from, to);
    }
    for (Atom& atom : body) {
        atom.replaceVariable(from, to);
    }
}

void Rule::getPredicatesInHead(std::unordered_set<Predicate*>& out) const {
    for (const Atom& atom : head) {
        atom.getPredicates(out);
    }
}

void Rule::getPredicatesInBody(std::unordered_set<Predicate*>& out) const {
    for (const Atom& atom : body) {
        atom.getPredicates(out);
    }
}

std::unordered_set<Predicate*> Rule::getPredicates() const {
    std::unordered_set<Predicate*> predicates;
    getPredicatesInHead(predicates);
    getPredicatesInBody(predicates);
    return predicates;
}

void Rule::getVariables(VariableSet& out) const {
    getVariablesInBody(out);
    getVariablesInHead(out);
}

void Rule::getVariablesInBody(VariableSet& out) const {
    for (const Atom& atom : body) {
        atom.getVariables(out);
    }
}

void Rule::getVariablesInHead(VariableSet& out) const {
    for (const Atom& atom : head) {
        atom.getVariables(out);
    }
}

// Fields are copied by hand because Atom has no copy constructor; one added to Rule has to be
// added here too, or clones silently lose it. The two predicate pointers are shared with the
// original.
Rule Rule::clone() const {
    Rule copy;
    copy.head.reserve(head.size());
    for (const Atom& atom : head) {
        copy.head.push_back(atom.clone());
    }
    copy.body.reserve(body.size());
    for (const Atom& atom : body) {
        copy.body.push_back(atom.clone());
    }
    copy.limit = limit;
    copy.position = position;
    copy.modifiers = modifiers;
    copy.deltaPredicate = deltaPredicate;
    copy.passBindings = passBindings;
    copy.writtenText = writtenText;
    return copy;
}

std::string Rule::toString(bool quoteStrings) const {
    std::string text;
    if (limit != 0) {
        text += "#limit " + std::to_string(limit) + "\n";
    }
    if (!modifiers.empty()) {
        text += "#order_by ";
        for (size_t i = 0; i < modifiers.size(); i++) {
            if (i > 0) {
                text += ", ";
            }
            const ColModifier& modifier = modifiers[i];
            // A constraint has no head, and a column may lie beyond the head's terms; the entry
            // then shows its direction without a term.
            if (!head.empty() && modifier.column < head[0].getTerms().size()) {
                text += head[0].getTerms()[modifier.column].toString(quoteStrings);
            }
            text += " ";
            text += modifier.order == 2 ? "ASC" : modifier.order == 3 ? "DESC" : "";
        }
        text += "\n";
    }
    for (size_t i = 0; i < head.size(); i++) {
        if (i > 0) {
            text += "|";
        }
        text += head[i].toString(quoteStrings);
    }
    text += " :- ";
    for (size_t i = 0; i < body.size(); i++) {
        if (i > 0) {
            text += ", ";
        }
        text += body[i].toString(quoteStrings);
    }
    return text + ".";
}

} // namespace zelkor
