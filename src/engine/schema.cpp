#include "engine/schema.hpp"

#include <cstring>
#include <unordered_set>

#include "core/error_handler.hpp"

namespace zelkor {

Schema::Schema(std::string name) : name(std::move(name)) { initDefaultPredicates(); }

Schema::~Schema() {
    // Keys point into the tables' predicates: drop the tables through clear(), not one by one.
    factTables.clear();
    predicates.clear();
    setAsidePredicates.clear();
}

void Schema::initDefaultPredicates() {
    Predicate* faso = createPredicate(nullptr, Predicate::INTERNAL_SOURCE_ONE_ROW, 1);
    getPredicateTable(faso)->addFactRow({Value(int32_t(0))});
}

Predicate* Schema::createPredicate(ClientContext* context, const char* predicateName, uint32_t arity) {
    auto found = predicates.find(PredicateMapEntry{predicateName, arity});
    if (found != predicates.end()) {
        return found->second->getPredicate();
    }
    auto tables = std::make_unique<PredicateTables>(context, predicateName, arity);
    Predicate* predicate = tables->getPredicate();
    predicates.emplace(PredicateMapEntry{predicate->getName(), arity}, std::move(tables));
    return predicate;
}

std::unique_ptr<PredicateTables>& Schema::getPredicateTable(const Predicate* predicate) {
    auto found = predicates.find(PredicateMapEntry{predicate->getName(), predicate->getArity()});
    if (found == predicates.end()) {
        ErrorHandler::errorGeneric("Predicate " + predicate->getLabel() + " is not registered in schema " + name);
    }
    return found->second;
}

PredicateTables* Schema::findPredicateTable(const char* predicateName, uint32_t arity) {
    auto found = predicates.find(PredicateMapEntry{predicateName, arity});
    return found == predicates.end() ? nullptr : found->second.get();
}

std::vector<Predicate*> Schema::getPredicates() {
    std::vector<Predicate*> result;
    result.reserve(predicates.size());
    for (auto& entry : predicates) {
        result.push_back(entry.second->getPredicate());
    }
    return result;
}

Predicate* Schema::getFASOPredicate() { return createPredicate(nullptr, Predicate::INTERNAL_SOURCE_ONE_ROW, 1); }

std::optional<uint32_t> Schema::findArityByName(const std::string& predicateName) const {
    for (const auto& entry : predicates) {
        if (predicateName == entry.first.name) {
            return entry.first.arity;
        }
    }
    return std::nullopt;
}

void Schema::deletePredicate(const std::string& predicateName, uint32_t arity) noexcept {
    auto found = predicates.find(PredicateMapEntry{predicateName.c_str(), arity});
    if (found == predicates.end()) {
        return;
    }
    // The key's name lives in the tables: unlink the entry before the tables go.
    std::unique_ptr<PredicateTables> tables = std::move(found->second);
    factTables.erase(tables.get());
    predicates.erase(found);
}

bool Schema::renamePredicate(const std::string& predicateName, uint32_t arity, const std::string& newName,
                             bool replace) {
    auto found = predicates.find(PredicateMapEntry{predicateName.c_str(), arity});
    if (found == predicates.end()) {
        return false;
    }
    auto taken = predicates.find(PredicateMapEntry{newName.c_str(), arity});
    if (taken == found) {
        return true;
    }
    if (taken != predicates.end() && !replace) {
        return false;
    }
    // The one allocation, before anything changes.
    std::unique_ptr<char[]> text = Predicate::copyName(newName);
    // The key's name lives in the predicate: the entry leaves the map before the name changes, and goes back as the
    // same node, into a map no larger than it left, so that nothing is allocated.
    auto node = predicates.extract(found);
    std::unique_ptr<PredicateTables> replaced;
    if (taken != predicates.end()) {
        replaced = std::move(taken->second);
        factTables.erase(replaced.get());
        predicates.erase(taken);
    }
    Predicate* predicate = node.mapped()->getPredicate();
    predicate->setName(std::move(text));
    node.key() = PredicateMapEntry{predicate->getName(), arity};
    predicates.insert(std::move(node));
    return true;
}

void Schema::deleteInternalPredicates() noexcept {
    deletePredicatesIf([](const Predicate& predicate) {
        return predicate.isInternal() && std::strcmp(predicate.getName(), Predicate::INTERNAL_SOURCE_ONE_ROW) != 0;
    });
}

void Schema::clear() {
    factTables.clear();
    predicates.clear();
    initDefaultPredicates();
}

bool Schema::setAside(const std::string& predicateName, uint32_t arity) {
    auto found = predicates.find(PredicateMapEntry{predicateName.c_str(), arity});
    if (found == predicates.end()) {
        return false;
    }
    std::unique_ptr<PredicateTables> tables = std::move(found->second);
    // Unseen while set aside, as by every lookup.
    factTables.erase(tables.get());
    predicates.erase(found);
    const Predicate* predicate = tables->getPredicate();
    // An older set-aside entry of the same key is replaced.
    auto old = setAsidePredicates.find(PredicateMapEntry{predicate->getName(), arity});
    if (old != setAsidePredicates.end()) {
        std::unique_ptr<PredicateTables> dropped = std::move(old->second);
        setAsidePredicates.erase(old);
    }
    setAsidePredicates.emplace(PredicateMapEntry{predicate->getName(), arity}, std::move(tables));
    return true;
}

bool Schema::putBack(const std::string& predicateName, uint32_t arity) {
    auto found = setAsidePredicates.find(PredicateMapEntry{predicateName.c_str(), arity});
    if (found == setAsidePredicates.end()) {
        return false;
    }
    std::unique_ptr<PredicateTables> tables = std::move(found->second);
    setAsidePredicates.erase(found);
    deletePredicate(predicateName, arity);
    const Predicate* predicate = tables->getPredicate();
    predicates.emplace(PredicateMapEntry{predicate->getName(), arity}, std::move(tables));
    return true;
}

bool Schema::dropSetAside(const std::string& predicateName, uint32_t arity) {
    auto found = setAsidePredicates.find(PredicateMapEntry{predicateName.c_str(), arity});
    if (found == setAsidePredicates.end()) {
        return false;
    }
    std::unique_ptr<PredicateTables> tables = std::move(found->second);
    setAsidePredicates.erase(found);
    return true;
}

bool Schema::isSetAside(const std::string& predicateName, uint32_t arity) const {
    return setAsidePredicates.count(PredicateMapEntry{predicateName.c_str(), arity}) > 0;
}

Schema::Mark Schema::markPending() const {
    Mark mark;
    mark.entries.reserve(predicates.size());
    for (const auto& entry : predicates) {
        mark.entries.emplace_back(entry.second.get(), entry.second->markPending());
    }
    return mark;
}

Schema::RowsMark Schema::markRows() {
    RowsMark mark;
    mark.entries.reserve(predicates.size());
    for (const auto& entry : predicates) {
        entry.second->initializeChunks();
        mark.entries.emplace_back(entry.second.get(), entry.second->markRows());
    }
    return mark;
}

void Schema::restoreRows(const RowsMark& mark) {
    for (const auto& [tables, rows] : mark.entries) {
        tables->restoreRows(rows);
    }
}

void Schema::releaseSetAside() noexcept {
    for (const auto& entry : predicates) {
        entry.second->releaseSetAside();
    }
}

void Schema::refuseUnmetFacts(const std::unordered_set<Predicate*>& heads) {
    for (PredicateTables* tables : factTables) {
        tables->refuseUnmetFacts(heads.count(tables->getPredicate()) > 0);
    }
}

void Schema::refuseFactsNoFloatMet() {
    // Whether or not one refuses, no entry waits afterwards: those after it are set back with the request.
    struct Forget {
        std::unordered_set<PredicateTables*>& tables;
        ~Forget() { tables.clear(); }
    } forget{factTables};
    for (PredicateTables* tables : factTables) {
        tables->refuseFactsNoFloatMet();
    }
}

void Schema::restorePending(const Mark& mark) {
    std::unordered_set<const PredicateTables*> kept;
    for (const auto& entry : mark.entries) {
        kept.insert(entry.first);
    }
    std::vector<std::pair<std::string, uint32_t>> added;
    for (const auto& entry : predicates) {
        if (kept.count(entry.second.get()) == 0) {
            added.emplace_back(entry.first.name, entry.first.arity);
        }
    }
    for (const auto& [predicateName, arity] : added) {
        deletePredicate(predicateName, arity);
    }
    for (const auto& [tables, pending] : mark.entries) {
        tables->restorePending(pending);
    }
    // Every entry's facts are set back: none waits.
    factTables.clear();
}

} // namespace zelkor
