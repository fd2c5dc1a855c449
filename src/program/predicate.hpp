#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zelkor {

// A predicate symbol (name and arity) with the flags by which the engine classifies it.
// Owned by its PredicateTables; atoms only point to it.
class Predicate {
public:
    static constexpr const char INTERNAL_SOURCE_ONE_ROW[] = "#FASO";
    static constexpr const char INTERNAL_ID_VAR[] = "#ID";
    static constexpr const char INTERNAL_PREDICATE_AGG_PREFIX[] = "#AGG";
    static constexpr const char INTERNAL_VARS_PREFIX[] = "#ARITH";
    // A variable that only makes its atom count rows: the rule planner keeps it even where nothing else reads
    // it, so its atom multiplies the rule's rows instead of only testing that its predicate is not empty.
    static constexpr const char INTERNAL_ROW_VAR_PREFIX[] = "#ROW";
    static bool isRowVariable(const std::string& name) { return name.starts_with(INTERNAL_ROW_VAR_PREFIX); }

    // What a generated "#AGG" predicate name encodes.
    struct AggregatePredicateInfo {
        AggregatePredicateInfo() = default;
        AggregatePredicateInfo(unsigned long long id, std::vector<unsigned long long>& groups,
                               std::vector<unsigned long long>& payloads, std::vector<std::string>& functions,
                               bool distinct);

        unsigned long long id = 0;
        std::vector<unsigned long long> groups;
        std::vector<unsigned long long> payloads;
        std::vector<std::string> functions;
        bool distinct = false;
    };

    Predicate(const char* name, unsigned int arity);
    Predicate(const Predicate&) = delete;
    Predicate& operator=(const Predicate&) = delete;

    const char* getName() const { return name.get(); }
    // Only for a predicate no registry or atom keys by its name at the time (Schema::renamePredicate). The name is
    // made apart from the change, so that a rename that must not fail makes it first.
    static std::unique_ptr<char[]> copyName(const std::string& name);
    void setName(std::unique_ptr<char[]> newName) noexcept { name = std::move(newName); }
    unsigned int getArity() const { return arity; }
    void setArity(unsigned int a) { arity = a; }
    bool isEdb() const { return edb; }
    void setEdb(bool e) { edb = e; }
    bool isInternal() const { return internal; }
    void setInternal(bool i) { internal = i; }
    bool isSolved() const { return solved; }
    void setSolved(bool s) { solved = s; }
    bool isDistinct() const { return distinct; }
    void setDistinct() { distinct = true; }
    void clearDistinct() { distinct = false; }

    // Whether this is an aggregate's generated predicate ("#AGG..."), whose facts live in an aggregate table.
    bool isAggregateInternal() const;

    std::string getLabel() const;
    std::string toString() const { return std::string(name.get()); }
    uint64_t hash() const;

    bool operator==(const Predicate& other) const;
    bool operator!=(const Predicate& other) const { return !(*this == other); }

    static std::string buildAggregateInternalPredicate(const AggregatePredicateInfo& info);
    static AggregatePredicateInfo parseAggregateInternalPredicate(const std::string& name);

private:
    std::unique_ptr<char[]> name;
    unsigned int arity;
    bool edb = false;
    bool internal = true;
    bool solved = true;
    bool distinct = false;
};

// The schema's key for a predicate: name and arity, compared by characters.
struct PredicateMapEntry {
    const char* name;
    unsigned int arity;

    bool operator==(const PredicateMapEntry& other) const;

    struct PEHash {
        uint64_t operator()(const PredicateMapEntry& entry) const;
    };
};

} // namespace zelkor
