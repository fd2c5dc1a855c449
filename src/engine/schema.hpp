#pragma once

#include <cstdint>
#include <memory>
#include <optional>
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
    void deletePredicate(const std::string& predicateName, uint32_t arity) noexcept;
    // Moves an entry with its rows to another name of the same arity; an entry of the new name is replaced when
    // `replace` holds. Returns false when there is no such entry, or the new name is taken and not replaced. Raises
    // (std::bad_alloc) only before anything has changed.
    bool renamePredicate(const std::string& predicateName, uint32_t arity, const std::string& newName,
                         bool replace = false);
    // Removes every internal predicate except "#FASO". Allocates nothing: a request ends with it, past its commit.
    void deleteInternalPredicates() noexcept;
    // Removes every entry whose predicate `doomed` holds for, in place: it allocates nothing, so that a request that
    // has committed its rows and files can drop its own helpers without failing.
    template <class Doomed> void deletePredicatesIf(Doomed&& doomed) noexcept {
        for (auto entry = predicates.begin(); entry != predicates.end();) {
            if (!doomed(*entry->second->getPredicate())) {
                ++entry;
                continue;
            }
            // The key's name lives in the tables: unlink the entry before the tables go.
            std::unique_ptr<PredicateTables> tables = std::move(entry->second);
            factTables.erase(tables.get());
            entry = predicates.erase(entry);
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
    // The stored rows of every entry (PredicateTables::markRows). Loads pending facts first, so that the mark
    // covers them and a request's own facts stay pending until it evaluates.
    struct RowsMark {
        std::vector<std::pair<PredicateTables*, PredicateTables::RowMark>> entries;
    };
    RowsMark markRows();
    // Cuts the rows of the entries of the mark back (PredicateTables::restoreRows); entries registered since are
    // left to restorePending.
    void restoreRows(const RowsMark& mark);
    // The request since markRows has succeeded: every entry drops what it set aside for a rollback.
    void releaseSetAside() noexcept;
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

private:
    // Name and arity of an entry; the name points into the entry's own Predicate, so the key lives as
    // long as its entry.
    using Registry = std::unordered_map<PredicateMapEntry, std::unique_ptr<PredicateTables>, PredicateMapEntry::PEHash>;

    std::string name;
    Registry predicates;
    Registry setAsidePredicates;
    // The registered entries that took facts since the last refuseFactsNoFloatMet or restorePending; an entry
    // leaves it before its tables go.
    std::unordered_set<PredicateTables*> factTables;
};

} // namespace zelkor
