#include "engine/planner.hpp"

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "core/error_handler.hpp"
#include "core/types.hpp"

#include "engine/client_context.hpp"
#include "engine/predicate_tables.hpp"
#include "engine/schema.hpp"
#include "optimizer/arith_rewriter.hpp"
#include "optimizer/binop_rewriter.hpp"
#include "optimizer/filter_push_down_rewriter.hpp"
#include "optimizer/physical_optimizer.hpp"
#include "optimizer/variables_rewriter.hpp"

namespace zelkor {

namespace {

bool isUntyped(const LogicalType& type) { return type.getLogicalTypeId() == LogicalTypeId::UNKNOWN; }

bool isUntyped(const std::vector<LogicalType>& types) {
    return std::any_of(types.begin(), types.end(), [](const LogicalType& type) { return isUntyped(type); });
}

bool isIntegral(const LogicalType& type) {
    return type.getLogicalTypeId() >= LogicalTypeId::TINYINT && type.getLogicalTypeId() <= LogicalTypeId::UBIGINT;
}

// Whether a head column of type `current` refuses a rule that derives `incoming` into it: two typed columns of
// no common type, unless both are integers (those meet in a wider one).
bool headTypeRefused(const LogicalType& current, const LogicalType& incoming) {
    return !isUntyped(current) && !isUntyped(incoming) &&
           getColumnCommonType(current, incoming).getLogicalTypeId() == LogicalTypeId::UNKNOWN &&
           !(isIntegral(current) && isIntegral(incoming));
}

bool isTemporal(const LogicalType& type) {
    return type.getLogicalTypeId() == LogicalTypeId::DATE || type.getLogicalTypeId() == LogicalTypeId::TIMESTAMP;
}

// The DATE or TIMESTAMP a head column takes when what meets there is values of that type and text constants:
// the texts of facts not yet stored (the column holds no stored row) and constants that rules write, which
// readTextConstants reads as the column's type once the column has it. None when anything else meets there.
// `typedByNoRow`: the stored type was given by no row, so a text constant is read as it only where a rule of the
// batch gives the column that type too, as in a fresh db given the same rules.
std::optional<LogicalType>
typeReadingTexts(const PredicateTables& tables, uint64_t column, bool typedHere, bool typedByNoRow,
                 const std::vector<uint64_t>& deriving,
                 const std::vector<std::unordered_map<Predicate*, std::vector<LogicalType>>>& inferred,
                 const std::vector<std::vector<ColumnOrigin>>& origins) {
    const LogicalType& stored = tables.types[column];
    std::optional<LogicalType> read;
    bool texts = false;
    bool readByRule = false;
    if (isTemporal(stored)) {
        // A type no row gave gives way to the type the batch's rules of rows give.
        if (!typedByNoRow) {
            read = stored;
        }
    } else if (stored.getLogicalTypeId() == LogicalTypeId::STRING) {
        // Typed here: a rule's type, met below.
        if (!typedHere && !tables.holdsOnlyFactText(column)) {
            return std::nullopt;
        }
        texts = true;
    } else if (!isUntyped(stored) && !typedByNoRow) {
        return std::nullopt;
    }
    for (uint64_t rule : deriving) {
        const std::vector<LogicalType>& types = inferred[rule].begin()->second;
        if (column >= types.size() || isUntyped(types[column])) {
            continue;
        }
        const LogicalType& type = types[column];
        if (isTemporal(type)) {
            if (read && *read != type) {
                return std::nullopt;
            }
            read = type;
            readByRule = true;
            continue;
        }
        // A text constant is read once its rule is planned with the column's type; one planned with it stays text.
        const ColumnOrigin* origin = column < origins[rule].size() ? &origins[rule][column] : nullptr;
        const bool text = type.getLogicalTypeId() == LogicalTypeId::STRING && origin && origin->constant &&
                          origin->constant->getPhysicalType() == PhysicalType::STRING;
        if (!text || (isTemporal(stored) && !typedHere && !typedByNoRow)) {
            return std::nullopt;
        }
        texts = true;
    }
    if (!read || !texts || (typedByNoRow && !readByRule)) {
        return std::nullopt;
    }
    if (stored.getLogicalTypeId() == LogicalTypeId::STRING && !typedHere) {
        tables.refuseUnreadFactText(column, *read);
    }
    return read;
}

// A variant's first atom reads the delta: the rewriters keep an atom of constants where it stands, and it
// stays the first over its predicate. Any other atom reads every row, which holds the delta's too. A negated one
// reads a lower stratum, whose rows do not change while the rule runs.
std::vector<GroundAtom> groundAtomsOf(const Rule& rule, bool recursive) {
    std::vector<GroundAtom> result;
    const std::vector<Atom>& body = rule.getBody();
    for (uint64_t b = 0; b < body.size(); b++) {
        const Atom& atom = body[b];
        if (atom.getType() != AtomType::CLASSICAL || !atom.getPredicate() || atom.getTerms().empty()) {
            continue;
        }
        GroundAtom ground;
        for (const Term& term : atom.getTerms()) {
            if (term.type != TermType::CONSTANT) {
                break;
            }
            ground.row.push_back(term.value);
        }
        if (ground.row.size() != atom.getTerms().size()) {
            continue;
        }
        ground.predicate = atom.getPredicate();
        ground.negated = atom.isNegative();
        ground.readsDelta =
            !ground.negated && recursive && rule.deltaPredicate && b == 0 && atom.getPredicate() == rule.deltaPredicate;
        result.push_back(std::move(ground));
    }
    return result;
}

// Whether a head column stored as `stored` keeps every value of type `incoming` that a rule derives into it:
// the types meet in the stored one, or they are the 64-bit signed and unsigned pair whose values the sink
// checks (withStoredTypes refuses one that would wrap).
bool keepsDerived(const LogicalType& stored, const LogicalType& incoming) {
    if (isUntyped(incoming) || getColumnCommonType(stored, incoming) == stored) {
        return true;
    }
    const LogicalTypeId storedId = stored.getLogicalTypeId();
    return (storedId == LogicalTypeId::BIGINT && incoming.getLogicalTypeId() == LogicalTypeId::UBIGINT) ||
           (storedId == LogicalTypeId::UBIGINT && isIntegral(incoming) && !isUnsigned(incoming));
}

} // namespace

std::vector<std::shared_ptr<PhysicalRule>> Planner::plan(std::vector<Rule>& rules) {
    executeRewriters(rules);
    return planRewritten(rules);
}

std::vector<std::shared_ptr<PhysicalRule>> Planner::planRewritten(std::vector<Rule>& rules) {
    orderBodies(rules);
    headsTypedByNoRow.clear();
    Schema& schema = *context->getSchema();
    for (const Rule& rule : rules) {
        for (const Atom& head : rule.getHead()) {
            Predicate* predicate = head.getType() == AtomType::CLASSICAL ? head.getPredicate() : nullptr;
            const PredicateTables* tables =
                predicate ? schema.findPredicateTable(predicate->getName(), predicate->getArity()) : nullptr;
            // Types the request's ranges of no value alone gave are none: the rules type the head (applyHeadTypes).
            if (tables && !predicate->isAggregateInternal() && !isUntyped(tables->types) && tables->holdsNoRow() &&
                !tables->typedByRangesOfNoValue) {
                headsTypedByNoRow.insert(tables);
            }
        }
    }
    if (rules.size() == 1) {
        // The pass that infers the head's types also works out every column the pipelines need (and binds the
        // rule's file atoms, which reads their files): unless stored types that pass saw change (which can
        // re-type the rule's own reads), planning goes on from it. A head first typed here was not seen by it,
        // unless the rule also reads it.
        PhysicalOptimizer optimizer(*context, recursive);
        prepareOptimizer(optimizer, rules[0], 0);
        std::vector<HeadTypes> inferred;
        inferred.push_back(optimizer.getHeadTypes(rules[0]));
        dropRefusedTypesOfSkipped(inferred, {optimizer.wasSkipped()}, {optimizer.readFilesOfNoRow()});
        std::vector<std::vector<ColumnOrigin>> origins{optimizer.getHeadOrigins()};
        SeenTypes seen = typesSeenBy(rules[0]);
        if (!applyHeadTypes(inferred, origins, rules) || !typesChanged(seen)) {
            std::vector<std::shared_ptr<PhysicalRule>> pipelines = optimizer.optimizeTyped(rules[0]);
            pipelinesPerRule.assign(1, pipelines.size());
            return pipelines;
        }
    } else {
        setHeadTypes(rules);
    }
    std::vector<std::shared_ptr<PhysicalRule>> pipelines;
    executeOptimizer(rules, pipelines);
    return pipelines;
}

Planner::SeenTypes Planner::typesSeenBy(const Rule& rule) const {
    std::unordered_set<Predicate*> read;
    rule.getPredicatesInBody(read);
    std::unordered_set<Predicate*> headOnly;
    rule.getPredicatesInHead(headOnly);
    Schema& schema = *context->getSchema();
    SeenTypes seen;
    auto see = [&](Predicate* predicate, bool untypedUnseen) {
        // Looked up without raising: a predicate the schema holds no table for has no stored types to see.
        PredicateTables* tables =
            predicate ? schema.findPredicateTable(predicate->getName(), predicate->getArity()) : nullptr;
        if (tables && !(untypedUnseen && isUntyped(tables->types))) {
            seen.emplace_back(tables, tables->types);
        }
    };
    for (Predicate* predicate : read) {
        headOnly.erase(predicate);
        see(predicate, false);
    }
    for (Predicate* predicate : headOnly) {
        see(predicate, true);
    }
    return seen;
}

bool Planner::typesChanged(const SeenTypes& seen) {
    for (const auto& [tables, types] : seen) {
        if (tables->types != types) {
            return true;
        }
    }
    return false;
}

void Planner::setDeltaPosition(PhysicalOptimizer& optimizer, const Rule& rule, uint64_t index) const {
    if (!recursive || !rule.deltaPredicate || index >= bodyOrders.size() || !bodyOrders[index].deltaFirst) {
        return;
    }
    // The delta atom is the variant's first atom as rewritten, wherever the order has put it.
    const std::vector<uint64_t>& rewritten = bodyOrders[index].rewritten;
    for (uint64_t b = 0; b < rewritten.size(); b++) {
        if (rewritten[b] == 0) {
            optimizer.setDeltaPosition(b);
            return;
        }
    }
}

std::vector<Predicate*> Planner::gateOf(uint64_t rule) const {
    return rule < gatePredicates.size() ? gatePredicates[rule] : std::vector<Predicate*>{};
}

std::vector<GroundAtom> Planner::groundOf(uint64_t rule) const {
    return rule < groundAtoms.size() ? groundAtoms[rule] : std::vector<GroundAtom>{};
}

void Planner::prepareOptimizer(PhysicalOptimizer& optimizer, const Rule& rule, uint64_t index) const {
    optimizer.setGatePredicates(gateOf(index));
    optimizer.setGroundAtoms(groundOf(index));
    optimizer.setRecursionHeads(&recursionHeads);
    optimizer.setHeadsTypedByNoRow(&headsTypedByNoRow);
    setDeltaPosition(optimizer, rule, index);
}

std::vector<Rule> Planner::semiNaiveVariants(const std::vector<Rule>& rules,
                                             const std::unordered_set<Predicate*>& heads) {
    std::vector<Rule> variants;
    for (const Rule& rule : rules) {
        const std::vector<Atom>& body = rule.getBody();
        for (uint64_t b = 0; b < body.size(); b++) {
            const Atom& atom = body[b];
            if (atom.getType() != AtomType::CLASSICAL || atom.isNegative() || !heads.count(atom.getPredicate())) {
                continue;
            }
            Rule clone = rule.clone();
            std::vector<Atom>& cloneBody = clone.getBody();
            std::rotate(cloneBody.begin(), cloneBody.begin() + b, cloneBody.begin() + b + 1);
            clone.deltaPredicate = atom.getPredicate();
            variants.push_back(std::move(clone));
        }
    }
    return variants;
}

void Planner::executeRewriters(std::vector<Rule>& rules) {
    // Made anew for every batch, so the generated "#ARITH" names start at 0 in each.
    BinopRewriter binop;
    VariablesRewriter variables(*context);
    ExtAtomRewriter external(*context);
    ArithRewriter arith;
    FilterPushDownRewriter pushDown;
    gatePredicates.assign(rules.size(), {});
    groundAtoms.assign(rules.size(), {});
    bodyOrders.assign(rules.size(), {});
    for (uint64_t i = 0; i < rules.size(); i++) {
        Rule& rule = rules[i];
        groundAtoms[i] = groundAtomsOf(rule, recursive);
        if (rule.writtenText.empty()) {
            rule.writtenText = rule.toString(true);
        }
        binop.rewrite(rule);
        variables.rewrite(rule);
        gatePredicates[i] = variables.getPrunedPredicates();
        external.rewrite(rule);
        arith.rewrite(rule);
        pushDown.rewrite(rule);
        const std::vector<Atom>& body = rule.getBody();
        bodyOrders[i].deltaFirst = recursive && rule.deltaPredicate && !body.empty() &&
                                   body[0].getType() == AtomType::CLASSICAL && !body[0].isNegative() &&
                                   body[0].getPredicate() == rule.deltaPredicate;
        bodyOrders[i].rewritten.resize(rule.getBody().size());
        for (uint64_t b = 0; b < rule.getBody().size(); b++) {
            bodyOrders[i].rewritten[b] = b;
        }
    }
}

std::vector<AtomInput> Planner::inputsOf(const Rule& rule, const std::vector<uint64_t>& inverse) const {
    Schema& schema = *context->getSchema();
    const std::vector<Atom>& body = rule.getBody();
    std::vector<AtomInput> inputs(body.size());
    for (uint64_t b = 0; b < body.size(); b++) {
        const Atom& atom = body[inverse[b]];
        if (atom.getType() != AtomType::CLASSICAL || !atom.getPredicate()) {
            continue;
        }
        const PredicateTables* tables = schema.findPredicateTable(atom.getPredicate()->getName(),
                                                                  atom.getPredicate()->getArity());
        if (!tables) {
            continue;
        }
        // A variant of a recursive rule reads the delta with its first atom, as rewritten.
        const bool delta = recursive && rule.deltaPredicate && b == 0;
        inputs[b].rows = tables->getCount(delta ? ScanSource::DELTA : ScanSource::FULL);
        inputs[b].types = tables->types;
        // What a join table knows of the whole relation's values bounds the delta's too.
        inputs[b].distinct.assign(tables->types.size(), 0);
        for (uint64_t c = 0; c < tables->types.size(); c++) {
            inputs[b].distinct[c] = std::min(inputs[b].rows, tables->knownDistinctValues(c));
        }
    }
    return inputs;
}

void Planner::orderBodies(std::vector<Rule>& rules) {
    if (bodyOrders.size() != rules.size()) {
        return;
    }
    for (uint64_t i = 0; i < rules.size(); i++) {
        Rule& rule = rules[i];
        BodyOrderState& state = bodyOrders[i];
        std::vector<Atom>& body = rule.getBody();
        // Which rows a limit keeps depends on the order they arrive in: its rule is planned as written.
        const bool variant = recursive && rule.deltaPredicate;
        if (rule.getLimit() != 0 || state.rewritten.size() != body.size() || body.size() < 3 ||
            (variant && !state.deltaFirst)) {
            continue;
        }
        std::vector<uint64_t> inverse(body.size());
        for (uint64_t b = 0; b < body.size(); b++) {
            inverse[state.rewritten[b]] = b;
        }
        std::vector<AtomInput> inputs = inputsOf(rule, inverse);
        if (state.ordered && !inputsChangedMuch(state.inputs, inputs)) {
            continue;
        }
        std::vector<const Atom*> rewritten(body.size());
        for (uint64_t b = 0; b < body.size(); b++) {
            rewritten[b] = &body[inverse[b]];
        }
        Schema& schema = *context->getSchema();
        // A variant's plan pays for the tables it makes: a table over a head of the stratum that the last pass
        // kept up grows by the delta, any other is filled from every row.
        BuildRows buildRows = [&](uint64_t atom, const std::vector<uint64_t>& keys,
                                  const std::vector<uint64_t>& payloads) -> uint64_t {
            PredicateTables* tables = schema.getPredicateTable(rewritten[atom]->getPredicate()).get();
            return tables->rowsToFill(tables->findJoinRLHashTable(keys, payloads));
        };
        std::vector<uint64_t> order = orderBody(rewritten, inputs, variant, variant ? buildRows : BuildRows());
        state.inputs = std::move(inputs);
        state.ordered = true;
        if (order.empty()) {
            order = state.rewritten;
            for (uint64_t b = 0; b < order.size(); b++) {
                order[b] = b;
            }
        }
        if (order == state.rewritten) {
            continue;
        }
        std::vector<Atom> reordered;
        reordered.reserve(body.size());
        for (uint64_t position : order) {
            reordered.push_back(std::move(body[inverse[position]]));
        }
        body = std::move(reordered);
        state.rewritten = std::move(order);
    }
}

void Planner::setHeadTypes(std::vector<Rule>& rules) {
    // Widening a head re-types what the rules that read it derive (a column just made BIGINT may now give -1 to
    // a head column still UTINYINT, which the sink's cast would turn into 0). So after a change of stored types
    // the types are inferred again, and met again while a head cannot keep what its rules derive. Such a round
    // widens that column, and no round narrows one, so the rounds end.
    uint64_t headColumns = 0;
    for (const Rule& rule : rules) {
        for (const Atom& head : rule.getHead()) {
            headColumns += head.getTerms().size();
        }
    }
    const uint64_t maxRounds = 2 + WIDENINGS_PER_COLUMN * headColumns;
    for (uint64_t round = 0;; round++) {
        if (round == maxRounds) {
            ErrorHandler::errorGeneric("Planner: the head types of a batch of " + std::to_string(rules.size()) +
                                       " rules do not settle");
        }
        std::vector<HeadTypes> inferred;
        std::vector<std::vector<ColumnOrigin>> origins;
        std::vector<bool> skipped;
        std::vector<bool> noRow;
        inferred.reserve(rules.size());
        origins.reserve(rules.size());
        {
            PhysicalOptimizer optimizer(*context, recursive);
            for (uint64_t i = 0; i < rules.size(); i++) {
                prepareOptimizer(optimizer, rules[i], i);
                inferred.push_back(optimizer.getHeadTypes(rules[i]));
                skipped.push_back(optimizer.wasSkipped());
                noRow.push_back(optimizer.readFilesOfNoRow());
                origins.push_back(optimizer.getHeadOrigins());
                optimizer.clear();
            }
        }
        dropRefusedTypesOfSkipped(inferred, skipped, noRow);
        if (round > 0 && headsKeepDerived(inferred)) {
            return;
        }
        bool retyped = false;
        applyHeadTypes(inferred, origins, rules, &retyped);
        if (!retyped) {
            return;
        }
    }
}

void Planner::dropRefusedTypesOfSkipped(std::vector<HeadTypes>& inferred, const std::vector<bool>& skipped,
                                        const std::vector<bool>& noRow) const {
    // A rule that derives nothing types its head as it would with rows, but never refuses the request: types
    // that its head's stored ones, or another rule's for it, would refuse are left out, as if it were not there.
    // Stored types that no row gave refuse nothing (applyHeadTypes).
    auto meets = [](const std::vector<LogicalType>& current, const std::vector<LogicalType>& incoming) {
        for (uint64_t column = 0; column < current.size() && column < incoming.size(); column++) {
            if (headTypeRefused(current[column], incoming[column])) {
                return false;
            }
        }
        return true;
    };
    Schema& schema = *context->getSchema();
    // The stored types and the rules of rows stand; each rule of no row is judged against them first, then against
    // the rules of no row they leave standing, decided for all before any is left out: the order the rules are
    // written in decides nothing.
    std::vector<bool> leftOut(inferred.size(), false);
    for (uint64_t i = 0; i < inferred.size(); i++) {
        if (!skipped[i] || inferred[i].empty()) {
            continue;
        }
        const auto& [predicate, types] = *inferred[i].begin();
        // A rule whose files hold no row, beside a rule of the batch that derives rows into its head, gives way
        // altogether: the head is typed as a fresh db types it from those rules alone.
        bool besideRows = false;
        for (uint64_t other = 0; !besideRows && other < inferred.size(); other++) {
            besideRows = !skipped[other] && inferred[other].count(predicate) > 0;
        }
        if (noRow[i] && besideRows && !predicate->isAggregateInternal()) {
            leftOut[i] = true;
            continue;
        }
        const PredicateTables& stored = *schema.getPredicateTable(predicate);
        bool kept = (!predicate->isAggregateInternal() && stored.holdsNoRow()) || meets(stored.types, types);
        // A DECIMAL the head's values, stored or the request's facts, do not fit would refuse them.
        for (uint64_t column = 0; kept && column < types.size() && column < stored.types.size(); column++) {
            const LogicalType met = getColumnCommonType(stored.types[column], types[column]);
            kept = !met.isDecimal() || met == stored.types[column] || !stored.valueOutside(column, met);
        }
        for (uint64_t other = 0; kept && other < inferred.size(); other++) {
            auto found = skipped[other] ? inferred[other].end() : inferred[other].find(predicate);
            kept = found == inferred[other].end() || meets(found->second, types);
        }
        leftOut[i] = !kept;
    }
    // Then a rule of no row gives way to each other one still standing whose types it does not meet, which then
    // gives way too.
    std::vector<bool> givesWay = leftOut;
    for (uint64_t i = 0; i < inferred.size(); i++) {
        if (!skipped[i] || inferred[i].empty() || leftOut[i]) {
            continue;
        }
        const auto& [predicate, types] = *inferred[i].begin();
        for (uint64_t other = 0; !givesWay[i] && other < inferred.size(); other++) {
            auto found = other == i || !skipped[other] || leftOut[other] ? inferred[other].end()
                                                                         : inferred[other].find(predicate);
            givesWay[i] = found != inferred[other].end() && !meets(found->second, types);
        }
    }
    for (uint64_t i = 0; i < inferred.size(); i++) {
        if (givesWay[i]) {
            inferred[i].clear();
        }
    }
}

bool Planner::headsKeepDerived(const std::vector<HeadTypes>& inferred) const {
    Schema& schema = *context->getSchema();
    for (const HeadTypes& heads : inferred) {
        for (const auto& [predicate, types] : heads) {
            const PredicateTables& tables = *schema.getPredicateTable(predicate);
            // An aggregate's generated predicate keeps its types (applyHeadTypes).
            if (predicate->isAggregateInternal()) {
                continue;
            }
            for (uint64_t column = 0; column < types.size() && column < tables.types.size(); column++) {
                if (!keepsDerived(tables.types[column], types[column])) {
                    return false;
                }
            }
        }
    }
    return true;
}

bool Planner::applyHeadTypes(std::vector<HeadTypes>& inferred, const std::vector<std::vector<ColumnOrigin>>& origins,
                             const std::vector<Rule>& rules, bool* retyped) {
    Schema& schema = *context->getSchema();
    bool changed = false;
    std::unordered_set<Predicate*> batchHeads;
    for (const Rule& rule : rules) {
        rule.getPredicatesInHead(batchHeads);
    }
    // Per head, in the order of its first rule: the rules that infer its types. A head without types takes its
    // first rule's; the others meet them as they would meet stored ones.
    std::vector<PredicateTables*> heads;
    std::unordered_set<PredicateTables*> typedHere;
    std::unordered_map<PredicateTables*, std::vector<uint64_t>> derivingRules;
    for (uint64_t i = 0; i < inferred.size(); i++) {
        for (auto& [predicate, types] : inferred[i]) {
            PredicateTables& tables = *schema.getPredicateTable(predicate);
            for (uint64_t column = 0; column < origins[i].size() && column < types.size(); column++) {
                const std::string cause = types[column].getLogicalTypeId() == LogicalTypeId::STRING
                                              ? origins[i][column].textCauseOfValues()
                                              : std::string();
                if (!cause.empty()) {
                    tables.noteTextCause(column, cause);
                }
            }
            if (predicate->isAggregateInternal()) {
                std::vector<PredicateTables::DerivedRange> ranges(types.size());
                for (uint64_t column = 0; column < types.size() && column < origins[i].size(); column++) {
                    const ColumnOrigin& origin = origins[i][column];
                    ranges[column].rows = boundingRows(&origin, batchHeads);
                    if (ranges[column].rows != nullptr) {
                        ranges[column].column = origin.column;
                    } else {
                        ranges[column].known = rangeOf(&origin, batchHeads).value_or(ranges[column].known);
                    }
                }
                tables.setDerivedRanges(std::move(ranges));
            }
            if (isUntyped(tables.types)) {
                tables.assignTypes(types);
                typedHere.insert(&tables);
                changed = true;
            } else if (tables.typedByRangesOfNoValue) {
                // A fact of no row gives no type: the head is typed as a fresh db given the rules alone types it.
                tables.typedByRangesOfNoValue = false;
                tables.castEntirePredicateTable(types);
                typedHere.insert(&tables);
                changed = true;
            }
            std::vector<uint64_t>& deriving = derivingRules[&tables];
            if (deriving.empty()) {
                heads.push_back(&tables);
            }
            deriving.push_back(i);
        }
    }
    // Only the heads in conflict change type: each column to the type that meets what it stores and every type
    // its rules infer (meetColumn): integers as the narrowest type that holds them all, as facts meet them, floats
    // as DOUBLE. The predicates a request only reads keep their types and rows. Every target is settled before any
    // table changes, so a refusal (a string derived into a number column) leaves them all as they were.
    std::vector<std::pair<PredicateTables*, std::vector<LogicalType>>> targets;
    // Heads of no row that take the types their rules give, which a meet with the stored ones would not leave.
    std::unordered_set<PredicateTables*> typedByRulesAlone;
    PredicateTables::ValueRange derivedValues;
    derivedValues.checkedWhenStored = true;
    bool conflicts = false;
    for (PredicateTables* tables : heads) {
        const std::vector<uint64_t>& deriving = derivingRules[tables];
        std::vector<LogicalType> target = tables->types;
        bool conflict = false;
        // Types stored before this batch while no row is stored were given by no row: where a rule's type does not
        // meet one, the column is typed by the rules alone, as in a fresh db (storedColumnType).
        const bool givenByNoRow =
            !typedHere.count(tables) && !tables->getPredicate()->isAggregateInternal() && tables->holdsNoRow();
        const std::string headName =
            std::string(tables->getPredicate()->getName()) + "/" + std::to_string(tables->getPredicate()->getArity());
        for (uint64_t column = 0; column < target.size(); column++) {
            const std::optional<LogicalType> readingTexts =
                typeReadingTexts(*tables, column, typedHere.count(tables) > 0, headsTypedByNoRow.count(tables) > 0,
                                 deriving, inferred, origins);
            if (readingTexts) {
                // A rule of rows gave the type: the texts are read as it when the rules are planned.
                headsTypedByNoRow.erase(tables);
                for (uint64_t rule : deriving) {
                    conflict = conflict || inferred[rule].begin()->second != tables->types;
                }
                target[column] = *readingTexts;
                continue;
            }
            // A DECIMAL that no row stored before the request gave and that did not hold a value of these rules
            // (ColumnGivesWay): the request's facts type the column as in a fresh db, and the rules meet them.
            const bool typedByRules = context->typedByRules(headName, column);
            std::optional<LogicalType> ofFacts;
            if (typedByRules && !givenByNoRow && !typedHere.count(tables) &&
                !tables->getPredicate()->isAggregateInternal()) {
                ofFacts = tables->typeOfRequestFacts(column);
            }
            bool untypedByRows = typedByRules && (givenByNoRow || ofFacts);
            if (untypedByRows) {
                typedByRulesAlone.insert(tables);
            }
            for (uint64_t rule : deriving) {
                const std::vector<LogicalType>& types = inferred[rule].begin()->second;
                untypedByRows = untypedByRows || (givenByNoRow && column < types.size() &&
                                                  headTypeRefused(target[column], types[column]));
            }
            if (untypedByRows) {
                target[column] = ofFacts.value_or(LogicalType(LogicalTypeId::UNKNOWN));
                conflict = true;
            }
            std::optional<bool> fitsSigned;
            std::optional<bool> noNegative;
            for (uint64_t rule : deriving) {
                const std::vector<LogicalType>& types = inferred[rule].begin()->second;
                // A rule that agrees with the stored types meets the others' only where those give way.
                if ((types == tables->types && !untypedByRows) || column >= types.size()) {
                    continue;
                }
                conflict = true;
                const LogicalType& incoming = types[column];
                if (headTypeRefused(target[column], incoming)) {
                    refuseHeadType(*tables, column, target[column], incoming, rules[rule]);
                }
                if (!isUntyped(target[column]) && !isUntyped(incoming) &&
                    getColumnCommonType(target[column], incoming).getLogicalTypeId() == LogicalTypeId::UNKNOWN) {
                    // UBIGINT and a signed type: BIGINT when every unsigned value fits it (a signed column stays
                    // signed), else UBIGINT when no value can be negative, else as meetColumn plans derived
                    // values. The sink refuses a value the planned type cannot hold.
                    if (!fitsSigned) {
                        // A UBIGINT no row gave, or one only the request's own facts gave that no value needs,
                        // meets as the rules' types do, as in a fresh db given the rows in any order.
                        const bool storedUnsigned =
                            isUnsigned(tables->types[column]) && !typedHere.count(tables) && !givenByNoRow &&
                            (tables->heldUbigintAsRequestStarted(column) || !tables->storedRange(column).fitsSigned);
                        fitsSigned = !storedUnsigned && unsignedFitSigned(column, deriving, inferred, origins,
                                                                          batchHeads);
                    }
                    if (*fitsSigned) {
                        target[column] = LogicalType(LogicalTypeId::BIGINT);
                        continue;
                    }
                    if (!noNegative) {
                        noNegative = holdsNoNegative(*tables, column, deriving, inferred, origins, batchHeads);
                    }
                    target[column] = *noNegative ? LogicalType(LogicalTypeId::UBIGINT)
                                                 : tables->meetColumn(column, target[column], incoming, derivedValues);
                    continue;
                }
                target[column] = tables->meetColumn(column, target[column], incoming, derivedValues);
            }
            // A signed type planned beside UBIGINT rules of this head held no row and did not hold an unsigned value
            // (ColumnGivesWay): no value stored is negative, so the column is UBIGINT, as in a fresh db given the
            // rows; a negative value of the rules is then refused at the sink.
            const LogicalTypeId planned = target[column].getLogicalTypeId();
            if (context->ofUnsignedValues(headName, column) && tables->holdsNoRow() &&
                planned >= LogicalTypeId::TINYINT && planned <= LogicalTypeId::BIGINT) {
                target[column] = LogicalType(LogicalTypeId::UBIGINT);
                typedByRulesAlone.insert(tables);
                conflict = true;
            }
        }
        // An aggregate's generated predicate keeps its types: its rows live in its aggregate table, which keeps
        // the types they were grouped in.
        conflicts = conflicts || conflict;
        if (!conflict || tables->getPredicate()->isAggregateInternal()) {
            continue;
        }
        targets.emplace_back(tables, std::move(target));
    }
    bool widened = false;
    for (auto& [tables, target] : targets) {
        widened = tables->readFactTextsAs(target) || widened;
        if (typedByRulesAlone.count(tables) && target != tables->types) {
            tables->castEntirePredicateTable(target);
            widened = true;
            continue;
        }
        widened = tables->updateTypes(target) || widened;
    }
    if (retyped) {
        *retyped = changed || widened;
    }
    return changed || conflicts;
}

std::optional<PredicateTables::ValueRange> Planner::rangeOf(const ColumnOrigin* origin,
                                                            const std::unordered_set<Predicate*>& batchHeads) {
    if (!origin) {
        return std::nullopt;
    }
    if (origin->constant) {
        return PredicateTables::ValueRange::of(*origin->constant);
    }
    if (origin->count) {
        PredicateTables::ValueRange count{true, true};
        count.bounded = false;
        return count;
    }
    const KnownValues computed = origin->aggregated != nullptr ? origin->copiedAggregateValues() : origin->computed;
    if (computed.nonNegative) {
        PredicateTables::ValueRange range{true, computed.bounded && computed.largest <= uint64_t(INT64_MAX)};
        range.largest = computed.largest;
        range.bounded = computed.bounded;
        return range;
    }
    const PredicateTables* rows = boundingRows(origin, batchHeads);
    if (rows == nullptr) {
        return std::nullopt;
    }
    return rows->storedRange(origin->column);
}

const PredicateTables* Planner::boundingRows(const ColumnOrigin* origin,
                                             const std::unordered_set<Predicate*>& batchHeads) {
    // A rule's values are some of the rows they come from, once nothing that runs with it adds to those rows.
    Predicate* read =
        origin && !origin->constant && !origin->count && origin->tables ? origin->tables->getPredicate() : nullptr;
    if (!read || batchHeads.count(read) || origin->tables->isRecursive() || read->isAggregateInternal()) {
        return nullptr;
    }
    return origin->tables;
}

bool Planner::holdsNoNegative(PredicateTables& tables, uint64_t column, const std::vector<uint64_t>& derivingRules,
                              const std::vector<HeadTypes>& inferred,
                              const std::vector<std::vector<ColumnOrigin>>& origins,
                              const std::unordered_set<Predicate*>& batchHeads) const {
    if (!isUnsigned(tables.types[column]) && !tables.storedRange(column).nonNegative) {
        return false;
    }
    for (uint64_t rule : derivingRules) {
        const LogicalType& type = inferred[rule].begin()->second[column];
        if (!isIntegral(type) || isUnsigned(type)) {
            continue;
        }
        const std::optional<PredicateTables::ValueRange> range =
            rangeOf(column < origins[rule].size() ? &origins[rule][column] : nullptr, batchHeads);
        if (!range || !range->nonNegative) {
            return false;
        }
    }
    return true;
}

bool Planner::unsignedFitSigned(uint64_t column, const std::vector<uint64_t>& derivingRules,
                                const std::vector<HeadTypes>& inferred,
                                const std::vector<std::vector<ColumnOrigin>>& origins,
                                const std::unordered_set<Predicate*>& batchHeads) const {
    for (uint64_t rule : derivingRules) {
        const LogicalType& type = inferred[rule].begin()->second[column];
        if (type.getLogicalTypeId() != LogicalTypeId::UBIGINT) {
            continue;
        }
        const std::optional<PredicateTables::ValueRange> range =
            rangeOf(column < origins[rule].size() ? &origins[rule][column] : nullptr, batchHeads);
        if (!range || !range->fitsSigned) {
            return false;
        }
    }
    return true;
}

void Planner::refuseHeadType(const PredicateTables& tables, uint64_t column, const LogicalType& current,
                             const LogicalType& incoming, const Rule& rule) const {
    // DOUBLE only for the facts that wait for a float there: those facts met no type before this rule did.
    if (std::optional<std::string> facts = tables.unmetFactRefusal(column)) {
        ErrorHandler::errorGeneric(*facts);
    }
    std::string derived;
    const std::vector<Term>& terms = rule.getHead()[0].getTerms();
    if (column < terms.size() && terms[column].type == TermType::VARIABLE) {
        const std::string& name = terms[column].value.getValueUnsafe<std::string>();
        if (name.rfind(Predicate::INTERNAL_VARS_PREFIX, 0) != 0) {
            derived = name + ": ";
        }
    }
    ErrorHandler::errorGeneric(std::string(columnMismatchMessage(current, incoming)) +
                               "\nIn rule: " + (rule.writtenText.empty() ? rule.toString() : rule.writtenText) +
                                      "\n" + tables.columnText(column, current) + "; the rule derives " + derived +
                                      logicalTypeToString(incoming.getLogicalTypeId()));
}

void Planner::executeOptimizer(std::vector<Rule>& rules, std::vector<std::shared_ptr<PhysicalRule>>& pipelines) {
    PhysicalOptimizer optimizer(*context, recursive);
    pipelinesPerRule.assign(rules.size(), 0);
    for (uint64_t i = 0; i < rules.size(); i++) {
        prepareOptimizer(optimizer, rules[i], i);
        for (std::shared_ptr<PhysicalRule>& pipeline : optimizer.optimize(rules[i])) {
            pipelines.push_back(std::move(pipeline));
            pipelinesPerRule[i]++;
        }
        optimizer.clear();
    }
}

} // namespace zelkor
