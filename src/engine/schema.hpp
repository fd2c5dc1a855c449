#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/predicate_tables.hpp"
#include "program/predicate.hpp"

namespace zelkor {

class ClientContext;

// The registry of every predicate of one engine: name and arity → its PredicateTables. Always holds the
// one-row predicate "#FASO"/1. Used on the calling thread only; it has no lock.
class Schema {
public:
    explicit Schema(std::string name);
    Schema(const Schema&) = delete;
    Schema& operator=(const Schema&) = delete;
    ~Schema();

    const std::string& getName() const { return name; }

    // "#FASO"/1 with its one fact, the INTEGER 0.
    void initDefaultPredicates();
    // Find or create; an existing entry keeps its context.
    Predicate* createPredicate(ClientContext* context, const char* predicateName, uint32_t arity);
    Predicate* createPredicate(ClientContext* context, const std::string& predicateName, uint32_t arity) {
        return createPredicate(context, predicateName.c_str(), arity);
    }
    // The tables of a registered predicate; an unregistered one raises a GenericException naming its label.
    std::unique_ptr<PredicateTables>& getPredicateTable(const Predicate* predicate);
    // As above, without raising: null when the predicate is not registered.
    PredicateTables* findPredicateTable(const char* predicateName, uint32_t arity);
    std::vector<Predicate*> getPredicates();
    Predicate* getFASOPredicate();
    std::optional<uint32_t> findArityByName(const std::string& predicateName) const;
    // The arities registered under a name. Reads the keys alone: it reaches no entry (beginRequest).
    std::set<uint32_t> aritiesOf(const std::string& predicateName) const;
    void deletePredicate(const std::string& predicateName, uint32_t arity) noexcept;
    // Moves an entry with its rows to another name of the same arity; an entry of the new name is replaced when
    // `replace` holds. Returns false when there is no such entry, or the new name is taken and not replaced. Raises
    // (std::bad_alloc) only before anything has changed.
    bool renamePredicate(const std::string& predicateName, uint32_t arity, const std::string& newName,
                         bool replace = false);
    // Removes every internal predicate except "#FASO". Allocates nothing: a request ends with it, past its commit.
    // Visits only the entries registered or reached by a request since it last ran (`sinceCleanup`): an entry is
    // made internal only by the request that registers or reaches it.
    void deleteInternalPredicates() noexcept;
    // Removes every entry whose predicate `doomed` holds for, in place: it allocates nothing.
    template <class Doomed> void deletePredicatesIf(Doomed&& doomed) noexcept {
        for (auto entry = predicates.begin(); entry != predicates.end();) {
            if (!doomed(*entry->second->getPredicate())) {
                ++entry;
                continue;
            }
            // The key's name lives in the tables: unlink the entry before the tables go.
            std::unique_ptr<PredicateTables> tables = std::move(entry->second);
            unlink(tables.get());
            entry = predicates.erase(entry);
        }
    }
    // Removes every entry the open request reached whose predicate `doomed` holds for, in place: it allocates
    // nothing, so that a request that has committed its rows and files can drop its own helpers without failing.
    template <class Doomed> void deleteReachedIf(Doomed&& doomed) noexcept {
        for (uint64_t i = 0; i < reached.size();) {
            PredicateTables* tables = reached[i];
            if (!doomed(*tables->getPredicate())) {
                i++;
                continue;
            }
            dropEntry(tables);
        }
    }
    // Back to the start state: only "#FASO"/1 with its one fact.
    void clear();

    // A predicate set aside is unseen by every lookup until it is put back or dropped; a predicate of the same
    // name and arity may be registered meanwhile. Returns false when there is no such entry.
    bool setAside(const std::string& predicateName, uint32_t arity);
    // Puts the set-aside entry back, replacing (and destroying) any entry registered meanwhile.
    bool putBack(const std::string& predicateName, uint32_t arity);
    // Destroys the set-aside entry.
    bool dropSetAside(const std::string& predicateName, uint32_t arity);
    bool isSetAside(const std::string& predicateName, uint32_t arity) const;

    uint64_t size() const { return predicates.size(); }

    // The registry as a request found it: its entries and what a parse may change in each.
    struct Mark {
        std::vector<std::pair<PredicateTables*, PredicateTables::PendingMark>> entries;
    };
    Mark markPending() const;
    // Deletes the entries registered since the mark and restores the others (PredicateTables::restorePending).
    // Atoms that point to deleted predicates must be gone by then.
    void restorePending(const Mark& mark);
    // The facts of a request are read: refuses those whose integers met no type of their column
    // (PredicateTables::refuseUnmetFacts), but where the request's rules derive into their predicate (`heads`).
    void refuseUnmetFacts(const std::unordered_set<Predicate*>& heads = {});
    // The request's rules have run: refuses the facts that no float row of theirs met
    // (PredicateTables::refuseFactsNoFloatMet).
    void refuseFactsNoFloatMet();
    // `tables` takes facts in this request: the two refusals above visit it, and only the entries so noted, so
    // that a request of few facts costs nothing per stored predicate.
    void noteFactTables(PredicateTables* tables) { factTables.insert(tables); }

    // ---- the marks of one request ----
    // Opens a request. Each entry it reaches from now on through this registry (createPredicate, getPredicateTable,
    // findPredicateTable, getPredicates) is marked as it is first reached: its pending facts become rows, then
    // PredicateTables::markPending and markRows. Only the entries reached are taken back or released, so that a
    // small request over a db of many predicates costs nothing per stored one. That relies on every change to an
    // entry's rows, facts, types or predicate made by a request going through a pointer it took from this
    // registry while open, never through one kept from an earlier request; an entry never reached is as it was.
    void beginRequest();
    // A failed request: the rows of the entries it reached as they were marked (PredicateTables::restoreRows).
    void restoreRequestRows();
    // Then deletes the entries the request registered and sets the pending facts, types and predicate marks of
    // the others it reached back (PredicateTables::restorePending).
    void restoreRequestPending();
    // The request has succeeded (or printed its program): the entries it reached drop what they set aside.
    void releaseRequestSetAside() noexcept;
    // Closes the request: later lookups mark nothing.
    void endRequest() noexcept;
    // The entry was registered before the open request (or none is open).
    bool storedBeforeRequest(const PredicateTables* tables) const {
        return !requestOpen || tables->registeredInRequest != requestNumber;
    }

private:
    // Name and arity of an entry; the name points into the entry's own Predicate, so the key lives as
    // long as its entry.
    using Registry = std::unordered_map<PredicateMapEntry, std::unique_ptr<PredicateTables>, PredicateMapEntry::PEHash>;

    // Marks an entry the open request reaches for the first time (beginRequest).
    void reach(PredicateTables& tables);
    // Notes an entry for the next deleteInternalPredicates.
    void noteForCleanup(PredicateTables& tables);
    // Takes an entry off every list of this registry, before its tables go or are set aside. Allocates nothing.
    void unlink(PredicateTables* tables) noexcept;
    // Removes the registered entry of `tables` from the map and destroys it.
    void dropEntry(PredicateTables* tables) noexcept;
    // Appends `tables` to `list`, noting where (`at`), and takes it off again in constant time: the last one
    // takes its place.
    static void listAppend(std::vector<PredicateTables*>& list, PredicateTables* tables, uint64_t& at);
    static void listRemove(std::vector<PredicateTables*>& list, PredicateTables* tables, uint64_t at,
                           bool reachedList) noexcept;

    std::string name;
    Registry predicates;
    Registry setAsidePredicates;
    // The registered entries that took facts since the last refuseFactsNoFloatMet or restorePending; an entry
    // leaves it before its tables go.
    std::unordered_set<PredicateTables*> factTables;
    // The open request (beginRequest) and its number, which each entry it reached or registered keeps.
    bool requestOpen = false;
    uint64_t requestNumber = 0;
    // The entries the open request reached or registered, each once.
    std::vector<PredicateTables*> reached;
    // The entries reached or registered since the last deleteInternalPredicates, each once.
    std::vector<PredicateTables*> sinceCleanup;
};

} // namespace zelkor
