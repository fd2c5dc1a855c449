/*
 * Keeps predicates in a hash map by name and arity, and tracks which of them a request has touched
 * so that a failed request can be undone. While a request is open, the lookups that hand out an
 * entry pass it through reach, which records its state once before the caller can change it. The
 * request then ends either by restoring rows and afterwards pending state, or by releasing what
 * was set aside, and is closed last because closing empties the list these steps walk. Side lists
 * hold raw pointers into the map, so an entry is unlinked from them before it is destroyed.
 */
#include "engine/schema.hpp"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "core/error_handler.hpp"

namespace zelkor {

Schema::Schema(std::string name) : name(std::move(name)) { initDefaultPredicates(); }

// The lists own nothing and are emptied before the maps that own the tables, so no list is left
// holding a pointer to destroyed tables.
Schema::~Schema() {
    // Keys point into the tables' predicates: drop the tables through clear(), not one by one.
    factTables.clear();
    reached.clear();
    sinceCleanup.clear();
    predicates.clear();
    setAsidePredicates.clear();
}

// Expects a registry without this predicate, as in the constructor and in clear: createPredicate
// would return an existing one, and the fact would be added to it again.
void Schema::initDefaultPredicates() {
    Predicate* faso = createPredicate(nullptr, Predicate::INTERNAL_SOURCE_ONE_ROW, 1);
    getPredicateTable(faso)->addFactRow({Value(int32_t(0))});
}

Predicate* Schema::createPredicate(ClientContext* context, const char* predicateName, uint32_t arity) {
    auto found = predicates.find(PredicateMapEntry{predicateName, arity});
    if (found != predicates.end()) {
        reach(*found->second);
        return found->second->getPredicate();
    }
    auto tables = std::make_unique<PredicateTables>(context, predicateName, arity);
    PredicateTables& made = *tables;
    // Both pointers are taken before the move into the map; the tables stay at the same heap
    // address, so they remain valid afterwards.
    Predicate* predicate = tables->getPredicate();
    // Listed before it is registered, so that a list that cannot grow leaves nothing registered.
    noteForCleanup(made);
    try {
        // An entry born in the open request gets the request's number but no row or pending marks:
        // if the request fails it is deleted, not restored. The number also makes later calls of
        // reach return at once.
        if (requestOpen) {
            listAppend(reached, &made, made.reachedAt);
            made.reachedInRequest = requestNumber;
            made.registeredInRequest = requestNumber;
        }
        // The key is built from the predicate's own name, not from the argument, whose text may
        // not outlive this call.
        predicates.emplace(PredicateMapEntry{predicate->getName(), arity}, std::move(tables));
    } catch (...) {
        unlink(&made);
        throw;
    }
    return predicate;
}

// The lookup goes by name and arity, not by the pointer given. The returned reference is to the
// map's own slot: it survives a rehash, but not the removal of the entry.
std::unique_ptr<PredicateTables>& Schema::getPredicateTable(const Predicate* predicate) {
    auto found = predicates.find(PredicateMapEntry{predicate->getName(), predicate->getArity()});
    if (found == predicates.end()) {
        ErrorHandler::errorGeneric("Predicate " + predicate->getLabel() + " is not registered in schema " + name);
    }
    reach(*found->second);
    return found->second;
}

PredicateTables* Schema::findPredicateTable(const char* predicateName, uint32_t arity) {
    auto found = predicates.find(PredicateMapEntry{predicateName, arity});
    if (found == predicates.end()) {
        return nullptr;
    }
    reach(*found->second);
    return found->second.get();
}

std::vector<Predicate*> Schema::getPredicates() {
    std::vector<Predicate*> result;
    result.reserve(predicates.size());
    for (auto& entry : predicates) {
        // A caller may change any of them.
        reach(*entry.second);
        result.push_back(entry.second->getPredicate());
    }
    return result;
}

Predicate* Schema::getFASOPredicate() { return createPredicate(nullptr, Predicate::INTERNAL_SOURCE_ONE_ROW, 1); }

// The hash covers name and arity together, so a name alone needs a walk over the whole map. With
// p/1, p/3 and q/2 registered, asking for p gives {1, 3}.
std::set<uint32_t> Schema::aritiesOf(const std::string& predicateName) const {
    std::set<uint32_t> arities;
    for (const auto& entry : predicates) {
        if (predicateName == entry.first.name) {
            arities.insert(entry.first.arity);
        }
    }
    return arities;
}

// Returns the first match in the map's unspecified order, so the answer is determined only for a
// name registered with a single arity.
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
    unlink(tables.get());
    predicates.erase(found);
}

bool Schema::renamePredicate(const std::string& predicateName, uint32_t arity, const std::string& newName,
                             bool replace) {
    auto found = predicates.find(PredicateMapEntry{predicateName.c_str(), arity});
    if (found == predicates.end()) {
        return false;
    }
    auto taken = predicates.find(PredicateMapEntry{newName.c_str(), arity});
    // Renaming to the present name succeeds without change. Without this test, replacing would
    // destroy the very entry to be renamed.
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
        // The replaced tables stay alive until the function returns, so the key, which points to
        // their name, is still readable while the entry is erased.
        replaced = std::move(taken->second);
        unlink(replaced.get());
        predicates.erase(taken);
    }
    Predicate* predicate = node.mapped()->getPredicate();
    predicate->setName(std::move(text));
    node.key() = PredicateMapEntry{predicate->getName(), arity};
    predicates.insert(std::move(node));
    return true;
}

// Entries that stay are passed over, and the list is emptied at the end, so each is examined once
// per round and noted again only when a request next reaches it.
void Schema::deleteInternalPredicates() noexcept {
    for (uint64_t i = 0; i < sinceCleanup.size();) {
        PredicateTables* tables = sinceCleanup[i];
        const Predicate& predicate = *tables->getPredicate();
        if (!predicate.isInternal() || std::strcmp(predicate.getName(), Predicate::INTERNAL_SOURCE_ONE_ROW) == 0) {
            i++;
            continue;
        }
        // The last one takes its place, to be looked at next.
        dropEntry(tables);
    }
    for (PredicateTables* tables : sinceCleanup) {
        tables->onCleanupList = false;
    }
    sinceCleanup.clear();
}

void Schema::listAppend(std::vector<PredicateTables*>& list, PredicateTables* tables, uint64_t& at) {
    list.push_back(tables);
    at = list.size() - 1;
}

// The position may be stale, as clearing a list does not reset it in the entries; the check makes
// removal of an unlisted entry do nothing. Removing A at 0 from [A, B, C] moves C to 0, records 0
// as its position and leaves [C, B].
void Schema::listRemove(std::vector<PredicateTables*>& list, PredicateTables* tables, uint64_t at,
                        bool reachedList) noexcept {
    if (at >= list.size() || list[at] != tables) {
        return;
    }
    PredicateTables* last = list.back();
    list[at] = last;
    (reachedList ? last->reachedAt : last->cleanupAt) = at;
    list.pop_back();
}

void Schema::noteForCleanup(PredicateTables& tables) {
    if (!tables.onCleanupList) {
        listAppend(sinceCleanup, &tables, tables.cleanupAt);
        tables.onCleanupList = true;
    }
}

void Schema::unlink(PredicateTables* tables) noexcept {
    factTables.erase(tables);
    listRemove(reached, tables, tables->reachedAt, true);
    // Zero matches no open request, since numbering starts at 1, so an entry that returns to the
    // registry is marked afresh when next reached.
    tables->reachedInRequest = 0;
    if (tables->onCleanupList) {
        listRemove(sinceCleanup, tables, tables->cleanupAt, false);
        tables->onCleanupList = false;
    }
}

void Schema::dropEntry(PredicateTables* tables) noexcept {
    const Predicate* predicate = tables->getPredicate();
    auto found = predicates.find(PredicateMapEntry{predicate->getName(), predicate->getArity()});
    if (found == predicates.end() || found->second.get() != tables) {
        // Not registered under its name: only off the lists, so that a walk over them moves on.
        unlink(tables);
        return;
    }
    // The key's name lives in the tables: unlink the entry before the tables go.
    std::unique_ptr<PredicateTables> doomed = std::move(found->second);
    unlink(doomed.get());
    predicates.erase(found);
}

// Must run before the caller gets the entry, as the marks have to show it unchanged. The chunks
// are initialized before the marks are taken, so the marks describe the state after that step.
void Schema::reach(PredicateTables& tables) {
    if (!requestOpen || tables.reachedInRequest == requestNumber) {
        return;
    }
    // Listed first: a list that cannot grow leaves the entry unmarked, and the request fails before changing it.
    noteForCleanup(tables);
    listAppend(reached, &tables, tables.reachedAt);
    try {
        tables.initializeChunks();
        tables.requestPending = tables.markPending();
        tables.requestRows = tables.markRows();
    } catch (...) {
        // Only the request's list is undone: without marks the entry must not be restored. Its
        // place on the cleanup list may stay, since that list needs no marks.
        listRemove(reached, &tables, tables.reachedAt, true);
        throw;
    }
    tables.reachedInRequest = requestNumber;
}

void Schema::beginRequest() {
    reached.clear();
    // A new number outdates the marks left in all entries at once, without visiting them.
    requestNumber++;
    requestOpen = true;
}

// Runs before restoreRequestPending, which deletes the entries skipped here; those never had their
// rows marked.
void Schema::restoreRequestRows() {
    for (PredicateTables* tables : reached) {
        if (tables->registeredInRequest != requestNumber) {
            tables->restoreRows(tables->requestRows);
        }
    }
}

void Schema::restoreRequestPending() {
    // Names are copied and deletion waits for a second loop, because deletePredicate reorders the
    // reached list and frees the name. Afterwards the list holds only entries older than the
    // request, all of which have a pending mark.
    std::vector<std::pair<std::string, uint32_t>> added;
    for (PredicateTables* tables : reached) {
        if (tables->registeredInRequest == requestNumber) {
            added.emplace_back(tables->getPredicate()->getName(), tables->getPredicate()->getArity());
        }
    }
    for (const auto& [predicateName, arity] : added) {
        deletePredicate(predicateName, arity);
    }
    for (PredicateTables* tables : reached) {
        tables->restorePending(tables->requestPending);
    }
    // Every entry's facts are set back: none waits.
    factTables.clear();
}

void Schema::releaseRequestSetAside() noexcept {
    for (PredicateTables* tables : reached) {
        tables->releaseSetAside();
    }
}

void Schema::endRequest() noexcept {
    reached.clear();
    requestOpen = false;
}

// The lists go first, since they point to tables the map is about to destroy; the default
// predicate is then created anew.
void Schema::clear() {
    factTables.clear();
    reached.clear();
    sinceCleanup.clear();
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
    unlink(tables.get());
    predicates.erase(found);
    const Predicate* predicate = tables->getPredicate();
    // An older set-aside entry of the same key is replaced.
    auto old = setAsidePredicates.find(PredicateMapEntry{predicate->getName(), arity});
    if (old != setAsidePredicates.end()) {
        std::unique_ptr<PredicateTables> dropped = std::move(old->second);
        setAsidePredicates.erase(old);
    }
    // The key is made again from the name inside the moved tables, so it lives as long as the
    // entry does in its new map.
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
    // Frees the key first: emplace does not overwrite, so an entry registered meanwhile would
    // otherwise keep its place.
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

// Walks the map directly without reaching any entry, so taking a mark costs one step per stored
// predicate and leaves the request lists alone.
Schema::Mark Schema::markPending() const {
    Mark mark;
    mark.entries.reserve(predicates.size());
    for (const auto& entry : predicates) {
        mark.entries.emplace_back(entry.second.get(), entry.second->markPending());
    }
    return mark;
}

// Leaves the noted entries in place, because refuseFactsNoFloatMet visits the same ones once the
// rules have run.
void Schema::refuseUnmetFacts(const std::unordered_set<Predicate*>& heads) {
    for (PredicateTables* tables : factTables) {
        tables->refuseUnmetFacts(heads.count(tables->getPredicate()) > 0);
    }
}

void Schema::refuseFactsNoFloatMet() {
    // Whether or not one refuses, no entry waits afterwards: those after it are set back with the request.
    struct Forget {
        std::unordered_set<PredicateTables*>& tables;
        // Clearing in a destructor covers both ways out of the loop below, its normal end and an
        // exception.
        ~Forget() { tables.clear(); }
    } forget{factTables};
    for (PredicateTables* tables : factTables) {
        tables->refuseFactsNoFloatMet();
    }
}

// Entries are told apart by address, and each one in the mark is dereferenced below, so all of
// them must still exist when this is called.
void Schema::restorePending(const Mark& mark) {
    std::unordered_set<const PredicateTables*> kept;
    for (const auto& entry : mark.entries) {
        kept.insert(entry.first);
    }
    // Collected first as copies: deleting inside the walk would invalidate its iterator, and the
    // key's text dies with its entry.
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
