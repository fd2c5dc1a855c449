#pragma once

#include <cstdint>
#include <memory>
#include <unordered_set>
#include <vector>

#include "core/types.hpp"
#include "execution/physical_rule.hpp"
#include "program/rule.hpp"

namespace zelkor {

class PredicateTables;
class Schema;

// The pipelines of a recursive stratum's rules, kept from one pass for the next ones when planning those passes
// would make the same pipelines again: a recursion of many small passes then plans and builds each rule's
// pipeline once instead of every pass. Only rules whose delta atom is their one read of the stratum's heads
// qualify: everything else they read is complete, so the only inputs of planning that move between passes are
// the deltas' sizes and the stored types, and both are compared before a reuse. A rule whose delta is empty is
// skipped, as planning skips it, so mutually recursive rules that take turns keep their pipelines too.
class RecursivePlanCache {
public:
    // working: the stratum's rewritten semi-naive rules; heads: the stratum's head predicates.
    RecursivePlanCache(Schema& schema, const std::vector<Rule>& working,
                       const std::unordered_set<Predicate*>& heads);

    // Called before planning a pass: the state planning reads, to compare with after planning.
    void beforePlanning();
    // Keeps, for each rule with a delta that made exactly one pipeline (pipelinesPerRule: the planner's count of
    // each rule's pipelines, in rule order), that pipeline as the rule's, when planning changed nothing it reads
    // and no rule of the pass built a join table. A rule skipped or building keeps none, so no reuse happens
    // while its delta holds rows.
    void afterPlanning(const std::vector<std::shared_ptr<PhysicalRule>>& pipelines,
                       const std::vector<uint64_t>& pipelinesPerRule);
    // The kept pipelines of the rules with a delta, reset to run again, when planning this pass would make them
    // again; null otherwise.
    const std::vector<std::shared_ptr<PhysicalRule>>* reuse();

private:
    static constexpr uint64_t MAX_SELECTIONS = 8;
    struct Read {
        std::vector<LogicalType> types;
        uint64_t changeCounter; // of a complete predicate only
    };
    // What planning reads now of every predicate of the rules, and each rule's delta size class.
    void snapshot(std::vector<Read>& reads, std::vector<uint64_t>& deltaClasses) const;
    static bool sameReads(const std::vector<Read>& a, const std::vector<Read>& b);
    void forget();

    bool eligible = false;
    std::vector<PredicateTables*> tables;
    std::vector<bool> isHead;
    // Per rule: the table of its delta atom, its kept pipeline (null while unknown) and the delta size class it
    // was planned for.
    std::vector<PredicateTables*> deltaTables;
    std::vector<std::shared_ptr<PhysicalRule>> kept;
    std::vector<uint64_t> keptClasses;
    // What planning read when the kept pipelines were made.
    std::vector<Read> planned;
    std::vector<Read> now;
    std::vector<uint64_t> nowClasses;
    std::vector<Read> before;
    std::vector<uint64_t> beforeClasses;
    // The lists reuse hands out, by the rules they hold (bit r for rule r): rules that take turns get their
    // turn's list as it is, without copying each pipeline's share into a new one every pass.
    std::vector<std::pair<uint64_t, std::vector<std::shared_ptr<PhysicalRule>>>> selections;
    std::vector<std::shared_ptr<PhysicalRule>> selected;
};

} // namespace zelkor
