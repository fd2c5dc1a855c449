#pragma once

#include <memory>
#include <utility>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "execution/physical_rule.hpp"
#include "core/types.hpp"
#include "optimizer/join_order.hpp"
#include "optimizer/physical_optimizer.hpp"
#include "program/rule.hpp"

namespace zelkor {

class ClientContext;
class PhysicalOptimizer;
class PredicateTables;

// Turns one batch of rules (the exit rules of a stratum, or one iteration of its recursive rules) into the
// pipelines the scheduler runs: rewrites each rule in place, settles the column types of the head predicates,
// then plans the pipelines.
class Planner {
public:
    Planner(ClientContext* context, bool recursive) : context(context), recursive(recursive) {}
    virtual ~Planner() = default;

    virtual std::vector<std::shared_ptr<PhysicalRule>> plan(std::vector<Rule>& rules);
    // The same for rules this planner has rewritten already (executeRewriters): rewriting depends on the rules
    // alone, so a recursive stratum rewrites its working rules once and plans them anew every iteration.
    std::vector<std::shared_ptr<PhysicalRule>> planRewritten(std::vector<Rule>& rules);
    // Per rule of the last planRewritten, in rule order: how many of its pipelines it made (0 when planning
    // skipped it; more than 1 when it builds a join table). Its pipelines are consecutive, its own last.
    const std::vector<uint64_t>& getPipelinesPerRule() const { return pipelinesPerRule; }

    // Semi-naive: each rule once per positive body atom over a head of the stratum, that atom moved first and
    // reading only the facts the previous iteration added; the other atoms read every fact so far.
    static std::vector<Rule> semiNaiveVariants(const std::vector<Rule>& rules,
                                               const std::unordered_set<Predicate*>& heads);

    void executeRewriters(std::vector<Rule>& rules);
    // The heads that the stratum's recursion derives too, for a batch of its exit rules (setRecursionHeads of
    // PhysicalOptimizer).
    void setRecursionHeads(std::unordered_set<Predicate*> heads) { recursionHeads = std::move(heads); }
    void setHeadTypes(std::vector<Rule>& rules);
    void executeOptimizer(std::vector<Rule>& rules, std::vector<std::shared_ptr<PhysicalRule>>& pipelines);

private:
    using HeadTypes = std::unordered_map<Predicate*, std::vector<LogicalType>>;
    // Stores the head types inferred for each rule of `rules`, whose head columns' values come from `origins`;
    // true when a predicate's stored types changed or some rule infers types other than its head's. `retyped`,
    // when given, says whether stored types changed.
    bool applyHeadTypes(std::vector<HeadTypes>& inferred, const std::vector<std::vector<ColumnOrigin>>& origins,
                        const std::vector<Rule>& rules, bool* retyped = nullptr);
    // Leaves out the head types of each rule that planning skips (`skipped`, per rule) which applyHeadTypes would
    // refuse against the head's stored types or another rule's, and all of them for a rule whose files hold no row
    // (`noRow`) beside a rule of the batch that derives rows into the same head.
    void dropRefusedTypesOfSkipped(std::vector<HeadTypes>& inferred, const std::vector<bool>& skipped,
                                   const std::vector<bool>& noRow) const;
    // Whether every head keeps, as it is stored now, the types `inferred` says its rules derive.
    bool headsKeepDerived(const std::vector<HeadTypes>& inferred) const;
    // More than the times a head column's type can widen (a DECIMAL's width grows by steps): setHeadTypes ends
    // its rounds long before that many per column.
    static constexpr uint64_t WIDENINGS_PER_COLUMN = 64;
    // Whether no value that the rules give column `column` of `tables` can be negative, so that UBIGINT holds
    // them all: its stored rows and every signed value the rules derive, each bounded by the rows it comes from.
    bool holdsNoNegative(PredicateTables& tables, uint64_t column, const std::vector<uint64_t>& derivingRules,
                         const std::vector<HeadTypes>& inferred, const std::vector<std::vector<ColumnOrigin>>& origins,
                         const std::unordered_set<Predicate*>& batchHeads) const;
    // Whether every UBIGINT value that the rules give column `column` is known to fit BIGINT (a count, a constant,
    // a copy of rows that hold none above 2^63 - 1), so that a signed column keeps its sign.
    bool unsignedFitSigned(uint64_t column, const std::vector<uint64_t>& derivingRules,
                           const std::vector<HeadTypes>& inferred, const std::vector<std::vector<ColumnOrigin>>& origins,
                           const std::unordered_set<Predicate*>& batchHeads) const;
    // What planning knows of the values a rule's column takes from `origin`; nothing for computed values, or for
    // rows that something running with the rule still adds to.
    static std::optional<PredicateTables::ValueRange> rangeOf(const ColumnOrigin* origin,
                                                              const std::unordered_set<Predicate*>& batchHeads);
    // The stored rows whose column the values from `origin` are some of (see rangeOf), or null.
    static const PredicateTables* boundingRows(const ColumnOrigin* origin,
                                               const std::unordered_set<Predicate*>& batchHeads);
    // "Type mismatch: ..." for a head column that the rule's values cannot share, with the rule and both types.
    [[noreturn]] void refuseHeadType(const PredicateTables& tables, uint64_t column, const LogicalType& current,
                                     const LogicalType& incoming, const Rule& rule) const;
    std::vector<Predicate*> gateOf(uint64_t rule) const;
    std::vector<GroundAtom> groundOf(uint64_t rule) const;
    // Hands the optimizer what it needs to know of rule `index` besides the rule itself.
    void prepareOptimizer(PhysicalOptimizer& optimizer, const Rule& rule, uint64_t index) const;
    // Tells the optimizer where the delta atom of a recursive variant stands now.
    void setDeltaPosition(PhysicalOptimizer& optimizer, const Rule& rule, uint64_t index) const;
    // The stored types of the rule's predicates as planning reads them: every one but a head not yet typed
    // that the body does not read.
    using SeenTypes = std::vector<std::pair<PredicateTables*, std::vector<LogicalType>>>;
    SeenTypes typesSeenBy(const Rule& rule) const;
    static bool typesChanged(const SeenTypes& seen);
    // Orders each rule's body for the pipeline (orderBody) from the sizes of its relations now; a rule planned
    // before keeps its order until a relation's size or a column type changes much, so that the join tables
    // the order probes stay the same from pass to pass.
    void orderBodies(std::vector<Rule>& rules);
    std::vector<AtomInput> inputsOf(const Rule& rule, const std::vector<uint64_t>& inverse) const;

    ClientContext* context;
    bool recursive;
    // Per rule of the batch: the predicates of the atoms the rewriters pruned, which still gate the rule.
    std::vector<std::vector<Predicate*>> gatePredicates;
    // Per rule of the batch: its positive atoms of constants alone, taken before the rewriters turn the
    // constants into comparisons.
    std::vector<std::vector<GroundAtom>> groundAtoms;
    std::unordered_set<Predicate*> recursionHeads;
    // The batch's heads whose types no row gave when its planning began (setHeadsTypedByNoRow).
    std::unordered_set<const PredicateTables*> headsTypedByNoRow;
    std::vector<uint64_t> pipelinesPerRule;
    // Per rule of the batch: the body position, as rewritten, of the atom at each position now; the inputs its
    // order was chosen from (empty until it is ordered).
    struct BodyOrderState {
        std::vector<uint64_t> rewritten;
        std::vector<AtomInput> inputs;
        bool ordered = false;
        // A variant whose delta atom the rewriters kept first (one they pruned, "_" only, leaves the rule as
        // rewritten, with the optimizer's own choice of the atom that reads the delta).
        bool deltaFirst = false;
    };
    std::vector<BodyOrderState> bodyOrders;
};

} // namespace zelkor
