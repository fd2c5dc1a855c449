#include "engine/recursive_plan_cache.hpp"

#include <bit>

#include "engine/predicate_tables.hpp"
#include "engine/schema.hpp"

namespace zelkor {

namespace {

// Whether planning the rule reads nothing of the stratum but its delta: one classical atom over a head, the
// positive delta atom, and otherwise complete predicates and comparisons; a plain head without a limit.
bool readsOnlyItsDelta(const Rule& rule, const std::unordered_set<Predicate*>& heads) {
    const std::vector<Atom>& head = rule.getHead();
    if (!rule.deltaPredicate || head.size() != 1 || head[0].getType() != AtomType::CLASSICAL ||
        !head[0].getPredicate() || head[0].getPredicate()->isAggregateInternal() || rule.getLimit() != 0) {
        return false;
    }
    uint64_t headReads = 0;
    for (const Atom& atom : rule.getBody()) {
        if (atom.getType() == AtomType::BUILTIN) {
            continue;
        }
        if (atom.getType() != AtomType::CLASSICAL || !atom.getPredicate()) {
            return false;
        }
        if (heads.count(atom.getPredicate())) {
            headReads++;
            if (atom.isNegative() || atom.getPredicate() != rule.deltaPredicate) {
                return false;
            }
        }
    }
    return headReads == 1;
}

// Plans may depend on how many rows the delta holds; a plan is kept while that count stays within a factor of
// about four of the planned one.
uint64_t sizeClass(uint64_t rows) { return rows == 0 ? 0 : 1 + std::bit_width(rows) / 2; }

} // namespace

RecursivePlanCache::RecursivePlanCache(Schema& schema, const std::vector<Rule>& working,
                                       const std::unordered_set<Predicate*>& heads) {
    eligible = !working.empty();
    std::unordered_set<PredicateTables*> seen;
    for (const Rule& rule : working) {
        if (!readsOnlyItsDelta(rule, heads)) {
            eligible = false;
            break;
        }
        deltaTables.push_back(schema.getPredicateTable(rule.deltaPredicate).get());
        kept.emplace_back();
        keptClasses.push_back(0);
        for (Predicate* predicate : rule.getPredicates()) {
            if (!predicate) {
                continue;
            }
            PredicateTables* table = schema.getPredicateTable(predicate).get();
            if (seen.insert(table).second) {
                tables.push_back(table);
                isHead.push_back(heads.count(predicate) > 0);
            }
        }
    }
}

void RecursivePlanCache::snapshot(std::vector<Read>& reads, std::vector<uint64_t>& deltaClasses) const {
    reads.resize(tables.size());
    for (uint64_t i = 0; i < tables.size(); i++) {
        reads[i].types = tables[i]->types;
        // A head grows every pass; a complete predicate does not change while the stratum runs, and a change
        // (which would rebuild its join tables) forbids the reuse.
        reads[i].changeCounter = isHead[i] ? 0 : tables[i]->getChangeCounter();
    }
    deltaClasses.resize(deltaTables.size());
    for (uint64_t i = 0; i < deltaTables.size(); i++) {
        deltaClasses[i] = sizeClass(deltaTables[i]->getCount(ScanSource::DELTA));
    }
}

bool RecursivePlanCache::sameReads(const std::vector<Read>& a, const std::vector<Read>& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (uint64_t i = 0; i < a.size(); i++) {
        if (a[i].changeCounter != b[i].changeCounter || a[i].types != b[i].types) {
            return false;
        }
    }
    return true;
}

void RecursivePlanCache::forget() {
    selections.clear();
    for (auto& pipeline : kept) {
        pipeline.reset();
    }
}

void RecursivePlanCache::beforePlanning() {
    if (eligible) {
        snapshot(before, beforeClasses);
    }
}

void RecursivePlanCache::afterPlanning(const std::vector<std::shared_ptr<PhysicalRule>>& pipelines,
                                       const std::vector<uint64_t>& pipelinesPerRule) {
    if (!eligible) {
        return;
    }
    snapshot(now, nowClasses);
    if (!sameReads(before, now) || beforeClasses != nowClasses) {
        // Planning changed what it reads (a head was typed or widened): the next pass plans again.
        forget();
        return;
    }
    if (!sameReads(planned, now)) {
        forget();
        planned = now;
    }
    // Each rule's pipelines are its own range of the list, so a pipeline is kept for the rule that made it: two
    // rules are never told apart by a count, where a skipped rule and another's build would cancel out.
    if (pipelinesPerRule.size() != kept.size()) {
        forget();
        return;
    }
    // A build in the pass may fill a table that another rule's one pipeline probes without building it (a
    // table of the delta's rows, made once per pass): no pipeline of such a pass is kept.
    bool builds = false;
    uint64_t total = 0;
    for (uint64_t r = 0; r < kept.size(); r++) {
        builds = builds || pipelinesPerRule[r] > 1;
        total += pipelinesPerRule[r];
        if (nowClasses[r] == 0 && pipelinesPerRule[r] != 0) {
            // A rule without a delta is left out of every reuse: one that planning did not skip is never kept.
            forget();
            return;
        }
    }
    if (total != pipelines.size()) {
        forget();
        return;
    }
    selections.clear();
    uint64_t next = 0;
    for (uint64_t r = 0; r < kept.size(); r++) {
        const uint64_t made = pipelinesPerRule[r];
        if (nowClasses[r] != 0) {
            if (made == 1 && !builds) {
                kept[r] = pipelines[next];
                kept[r]->setReusable();
                keptClasses[r] = nowClasses[r];
            } else {
                // Skipped (it may fire in a later pass) or building: planned again while its delta holds rows.
                kept[r].reset();
            }
        }
        next += made;
    }
}

const std::vector<std::shared_ptr<PhysicalRule>>* RecursivePlanCache::reuse() {
    if (!eligible) {
        return nullptr;
    }
    // Compared in place: this runs every pass.
    bool same = planned.size() == tables.size();
    for (uint64_t i = 0; same && i < tables.size(); i++) {
        same = planned[i].types == tables[i]->types &&
               planned[i].changeCounter == (isHead[i] ? 0 : tables[i]->getChangeCounter());
    }
    if (!same) {
        forget();
        return nullptr;
    }
    for (uint64_t i = 0; i < deltaTables.size(); i++) {
        nowClasses[i] = sizeClass(deltaTables[i]->getCount(ScanSource::DELTA));
    }
    uint64_t rules = 0;
    for (uint64_t r = 0; r < kept.size(); r++) {
        if (nowClasses[r] == 0) {
            continue;
        }
        if (!kept[r] || keptClasses[r] != nowClasses[r]) {
            return nullptr;
        }
        rules |= r < 64 ? uint64_t(1) << r : 0;
    }
    if (rules == 0 && kept.size() <= 64) {
        return nullptr;
    }
    const std::vector<std::shared_ptr<PhysicalRule>>* list = nullptr;
    if (kept.size() <= 64) {
        for (const auto& [held, pipelines] : selections) {
            if (held == rules) {
                list = &pipelines;
                break;
            }
        }
    }
    if (!list) {
        selected.clear();
        for (uint64_t r = 0; r < kept.size(); r++) {
            if (nowClasses[r] != 0) {
                selected.push_back(kept[r]);
            }
        }
        if (selected.empty()) {
            return nullptr;
        }
        list = &selected;
        // A few turns are kept; a recursion whose rules combine in ever new ways builds its list each pass.
        if (kept.size() <= 64 && selections.size() < MAX_SELECTIONS) {
            selections.emplace_back(rules, selected);
            list = &selections.back().second;
        }
    }
    for (const auto& pipeline : *list) {
        pipeline->reset();
    }
    return list;
}

} // namespace zelkor
