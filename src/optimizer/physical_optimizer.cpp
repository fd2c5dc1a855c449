/*
 * Turns one rule with a fixed body order into pipelines: body atom 0 becomes the source, the later
 * atoms become operators and the head becomes the sink. Join tables that are missing or out of
 * date get build pipelines of their own, queued ahead of the rule's pipeline. The work can be done
 * in one call with optimize(), or in two with getHeadTypes() and then optimizeTyped(), which
 * relies on the columns and types the first call left in the members. Body positions index those
 * members, and the position one past the body stands for the head's external function.
 */
#include "optimizer/physical_optimizer.hpp"

#include <algorithm>

#include "core/error_handler.hpp"
#include "engine/client_context.hpp"
#include "engine/predicate_tables.hpp"
#include "engine/schema.hpp"
#include "execution/expression.hpp"
#include "execution/physical_chunk_output.hpp"
#include "execution/physical_chunk_scan.hpp"
#include "execution/physical_cross_product.hpp"
#include "execution/physical_expression.hpp"
#include "execution/physical_partitioned_agg_ht.hpp"
#include "execution/physical_pred_function.hpp"
#include "execution/physical_row_layout_hash_join.hpp"
#include "execution/physical_top_n_output.hpp"
#include "function/function_register.hpp"
#include "hashtable/row_layout_join_hash_table.hpp"
#include "optimizer/source_atoms_rewriter.hpp"

namespace zelkor {

namespace {

// How many columns a comparison term takes in a builtin's projected entry.
uint64_t operandCount(const Term& term) { return term.type == TermType::ARITH ? term.operands.size() : 1; }

// Position, in the "#AGG" atom, of the term that the aggregate's i-th function aggregates.
uint64_t aggregatePayloadIndex(Atom& atom, uint64_t i) {
    // Looks the aggregated variable up among the named terms of the first inner atom and returns
    // the first match. An aggregated term that is a constant or an expression, or a variable the
    // atom does not name, ends in the error below.
    std::vector<Term>& aggregated = atom.getAggTerms();
    if (aggregated.empty() || atom.getAggsAtoms().empty()) {
        ErrorHandler::errorGeneric("Generic error with aggregates, payload not found");
    }
    // Functions beyond the last aggregated term apply to that term.
    const Term& term = aggregated[std::min<uint64_t>(i, aggregated.size() - 1)];
    if (term.type == TermType::VARIABLE) {
        const std::string& name = variableName(term);
        const std::vector<Term>& terms = atom.getAggsAtoms()[0].getTerms();
        for (uint64_t j = 0; j < terms.size(); j++) {
            if (terms[j].type == TermType::VARIABLE && !terms[j].isAnonymous() && variableName(terms[j]) == name) {
                return j;
            }
        }
    }
    ErrorHandler::errorGeneric("Generic error with aggregates, payload not found");
}

// What a head's sink names when it refuses a derived value: the rule as written, the head and its variables.
// `typedByNoRow`: the head's stored types were given by no row, and its DECIMAL columns give way.
DerivedRowsPlace derivedRowsPlace(const Rule& rule, const Atom& head, const PredicateTables& tables,
                                  bool typedByNoRow) {
    DerivedRowsPlace place;
    // Rewriting changes the rule's text, so the text kept from before is preferred; a rule without
    // one is shown as it stands now.
    place.rule = rule.writtenText.empty() ? rule.toString() : rule.writtenText;
    place.head = std::string(head.getPredicate()->getName()) + "/" + std::to_string(head.getPredicate()->getArity());
    for (const Term& term : head.getTerms()) {
        // rfind with start 0 matches the prefix at the very beginning and nowhere else. Variables
        // with the internal prefix and terms that are not variables get an empty name instead of
        // being left out, so that entry i of `variables` still belongs to head term i.
        const bool named = term.type == TermType::VARIABLE &&
                           term.value.getValueUnsafe<std::string>().rfind(Predicate::INTERNAL_VARS_PREFIX, 0) != 0;
        place.variables.push_back(named ? term.value.getValueUnsafe<std::string>() : std::string());
    }
    // A head that holds no row yet stores no value that could be negative.
    const bool noRow = tables.holdsNoRow() && !tables.getPredicate()->isAggregateInternal();
    // Types the head took before the request while it held no row were given by no row, whatever its facts of the
    // request hold: the request stores what a fresh db given its rows stores.
    const bool noRowBefore = !tables.heldRowsAsRequestStarted() && !tables.getPredicate()->isAggregateInternal();
    // These two lists follow the stored column types, one entry per column, and are read by column
    // position later. The first can be true for a DECIMAL column alone, the second for the signed
    // integers; the range test on the ids depends on TINYINT to BIGINT being contiguous in the
    // enum.
    for (const LogicalType& type : tables.types) {
        place.givenByNoRow.push_back((typedByNoRow || noRowBefore) && type.isDecimal());
        const LogicalTypeId id = type.getLogicalTypeId();
        place.signedPlanned.push_back(noRow && id >= LogicalTypeId::TINYINT && id <= LogicalTypeId::BIGINT);
    }
    return place;
}

} // namespace

PhysicalOptimizer::PhysicalOptimizer(ClientContext& context, bool recursive) : context(context), recursive(recursive) {
    variableColumns.max_load_factor(1.0);
    variableTypes.max_load_factor(1.0);
    consumedAtoms.max_load_factor(1.0);
    functionData.max_load_factor(1.0);
    builtJoinTables.max_load_factor(1.0);
}

PredicateTables* PhysicalOptimizer::tablesOf(const Predicate* predicate) {
    // The schema neither adds nor drops predicates while a pass is planned.
    PredicateTables*& tables = tablesCache[predicate];
    if (!tables) {
        tables = context.getSchema()->getPredicateTable(predicate).get();
    }
    return tables;
}

// Gives the column of a variable and raises when it has none, so callers may use the result
// without a check. `rule` serves the error message alone and falls back to the rule being planned.
uint64_t PhysicalOptimizer::columnOf(const std::string& name, const Rule* rule) const {
    auto found = variableColumns.find(name);
    if (found == variableColumns.end()) {
        const Rule* shown = rule ? rule : currentRule;
        ErrorHandler::errorGeneric("Optimizer: variable " + name + " has no column in rule " +
                                   (shown ? shown->toString() : std::string()));
    }
    return found->second;
}

// Resets what belongs to a single rule. builtJoinTables, deltaJoinTables and tablesCache are left
// as they are, because later rules look there for join tables that an earlier rule has already
// queued a build for; emptying them here would queue the same build again.
void PhysicalOptimizer::clear() {
    projectedColumns.clear();
    headColumns.clear();
    selectedColumns.clear();
    columnTypes.clear();
    variableColumns.clear();
    variableTypes.clear();
    columnOrigins.clear();
    readConstants.clear();
    consumedAtoms.clear();
    functionData.clear();
    typedFileOutputs.clear();
    gatePredicates.clear();
    groundAtoms.clear();
    recursionHeads = nullptr;
    headsTypedByNoRow = nullptr;
    // The position and its resolved flag go together: with the flag left set, readsDelta() would
    // answer for the next rule with this rule's position.
    deltaPosition = NO_POSITION;
    deltaResolved = false;
    deltaPlaced = false;
    skipped = false;
    skippedForNoRow = false;
    currentRule = nullptr;
}

bool PhysicalOptimizer::readsDelta(const Rule& rule, uint64_t position) {
    if (!recursive || !rule.deltaPredicate) {
        return false;
    }
    // Resolved once per rule and then remembered. For a body p(X,Y), p(Y,Z) marked with p,
    // position 0 reads the delta and position 1 reads the full relation, although both name the
    // same predicate. When no atom matches, deltaPosition keeps the NO_POSITION that clear() gave
    // it.
    if (!deltaResolved) {
        // The first positive atom over the marked predicate: the driver puts the delta atom before the others.
        deltaResolved = true;
        for (uint64_t b = 0; b < rule.getBody().size(); b++) {
            const Atom& atom = rule.getBody()[b];
            if (atom.getType() == AtomType::CLASSICAL && !atom.isNegative() &&
                atom.getPredicate() == rule.deltaPredicate) {
                deltaPosition = b;
                break;
            }
        }
    }
    return position == deltaPosition;
}

// ---------------------------------------------------------------------------------------------------------------
// Entry points
// ---------------------------------------------------------------------------------------------------------------

PhysicalOptimizer::PipelineList PhysicalOptimizer::optimize(Rule& rule) {
    // Set before anything else because columnOf() names this rule in its error. There are two
    // chances to skip: canBeSkipped() is asked before any column is assigned, readsNoRows() after
    // findColsAndTypes() has run. Both lead to planSkipped() instead of the regular pipelines.
    currentRule = &rule;
    if (canBeSkipped(rule)) {
        skipped = true;
        return planSkipped(rule);
    }
    findColsAndTypes(rule);
    if (readsNoRows(rule)) {
        skipped = true;
        return planSkipped(rule);
    }
    return createPhysicalRules(rule);
}

PhysicalOptimizer::PipelineList PhysicalOptimizer::optimizeTyped(Rule& rule) {
    // Compares addresses, not contents: the same Rule object that was last given to getHeadTypes()
    // must be passed, still in the same place. Without this check the columns of one rule would be
    // applied to the body of another.
    if (currentRule != &rule) {
        ErrorHandler::errorGeneric("Optimizer: planning a rule whose head types were not inferred last");
    }
    if (skipped) {
        return planSkipped(rule);
    }
    return createPhysicalRules(rule);
}

// First half of the two-step planning. It runs the same skip tests as optimize() but stores the
// outcome in `skipped` for optimizeTyped() to act on. The map holds at most one entry, for the
// first head; it is empty for a head without columns, for an external head and for a skipped rule
// that typeSkipped() could not type.
std::unordered_map<Predicate*, std::vector<LogicalType>> PhysicalOptimizer::getHeadTypes(Rule& rule) {
    currentRule = &rule;
    std::unordered_map<Predicate*, std::vector<LogicalType>> result;
    skipped = canBeSkipped(rule);
    skippedForNoRow = false;
    typingRuleOfNoRow = false;
    if (!skipped) {
        findColsAndTypes(rule);
        skipped = readsNoRows(rule);
        skippedForNoRow = skipped;
        noteFillOfNoRow(rule);
    } else {
        // A rule skipped this early has not been through findColsAndTypes(), so its head types
        // have to come from typeSkipped(). If that fails, the result is empty while `skipped`
        // stays set, and optimizeTyped() still plans the rule as skipped.
        skippedForNoRow = readsFillOfNoRow(rule);
        if (!typeSkipped(rule)) {
            return result;
        }
    }
    if (rule.getHead().empty() || headColumns.empty()) {
        return result;
    }
    Predicate* predicate = rule.getHead()[0].getPredicate();
    if (!predicate || rule.getHead()[0].getType() == AtomType::EXTERNAL) {
        return result;
    }
    std::vector<LogicalType> types;
    types.reserve(headColumns[0].size());
    // headColumns holds column numbers, not types: with head columns 4 and 1 the result is the
    // type of column 4 followed by that of column 1, in the order of the head's terms.
    for (uint64_t column : headColumns[0]) {
        types.push_back(columnTypes[column]);
    }
    result.emplace(predicate, std::move(types));
    return result;
}

std::vector<ColumnOrigin> PhysicalOptimizer::getHeadOrigins() const {
    std::vector<ColumnOrigin> origins;
    if (headColumns.empty()) {
        return origins;
    }
    origins.reserve(headColumns[0].size());
    for (uint64_t column : headColumns[0]) {
        // A column beyond the recorded origins gets a default ColumnOrigin, so that the result has
        // one entry per head column, in step with the types from getHeadTypes().
        origins.push_back(column < columnOrigins.size() ? columnOrigins[column] : ColumnOrigin());
    }
    return origins;
}

// ---------------------------------------------------------------------------------------------------------------
// External atoms
// ---------------------------------------------------------------------------------------------------------------

PredFunction* PhysicalOptimizer::lookUpPredFunction(Atom& atom) {
    // The function is chosen by name and by the types of the input values together, so a known
    // name with other input types can also end in the error below.
    std::shared_ptr<Function> function =
        context.getFunctionRegister().getFunction(atom.getExternalFunctionName(), atom.getInputValuesType());
    if (!function) {
        ErrorHandler::errorGeneric("Optimizer: unknown external function " + atom.getExternalFunctionName());
    }
    // An external atom's name ("&...") belongs to a PredFunction; the registry's cache keeps it alive.
    return static_cast<PredFunction*>(function.get());
}

// Hands over the data bound for a body position and removes the entry, so a second call for the
// same position returns null. The head's data is kept under body.size(), which no body atom uses.
std::unique_ptr<FunctionData> PhysicalOptimizer::takeFunctionData(uint64_t index) {
    auto found = functionData.find(index);
    if (found == functionData.end()) {
        return nullptr;
    }
    std::unique_ptr<FunctionData> data = std::move(found->second);
    functionData.erase(found);
    return data;
}

void PhysicalOptimizer::bindExternalAtom(uint64_t index, Atom& atom, std::vector<LogicalType>& types,
                                         std::vector<std::string>& names, std::vector<Atom>& atoms) {
    PredFunction* function = lookUpPredFunction(atom);
    // Anonymous variables are left out, so positions in `names` count the named outputs. The
    // filters built below refer to these positions and not to positions in the atom's terms.
    for (const Term& term : atom.getTerms()) {
        if (term.type == TermType::VARIABLE && !term.isAnonymous()) {
            names.push_back(variableName(term));
        }
    }
    // Holds those output variables that already have a column when this atom is bound, which tells
    // the function which of its variables have a column to refer to. Names without a column yet
    // are simply absent.
    BoundColumns bound;
    for (const std::string& name : names) {
        auto found = variableColumns.find(name);
        if (found != variableColumns.end()) {
            bound[name] = found->second;
        }
    }
    // The filters have to exist before bind(), which receives them. The result waits in
    // functionData under `index` until takeFunctionData() collects it while the pipeline is made.
    TableFilterSet filters = extractConstantFilters(atoms, names);
    functionData[index] = function->bind(context, atom.getInputValues(), atom.getInputValuesType(),
                                         atom.getNamedParamters(), bound, types, names, filters);
}

TableFilterSet PhysicalOptimizer::extractConstantFilters(std::vector<Atom>& atoms,
                                                         const std::vector<std::string>& names) {
    // Derives filters on the function's output columns in three steps: collect the constants of
    // other variables, spread them through equalities, then turn comparisons into filters. With
    // outputs A, B and the atoms X = 5, Y = X, A < Y, the constants become X = 5 and Y = 5, and
    // output 0 gets the filter "< 5". The atoms are read and left in place.
    TableFilterSet filters;
    std::unordered_map<std::string, uint64_t> positions;
    for (uint64_t i = 0; i < names.size(); i++) {
        // A "*" ends the search with no filters at all, including for names that come before it.
        if (names[i] == "*") {
            return filters;
        }
        // emplace keeps the first position when a name occurs twice, so a filter goes to the first
        // of the equal names.
        positions.emplace(names[i], i);
    }
    auto isOutput = [&](const std::string& name) { return positions.count(name) != 0; };
    std::unordered_map<std::string, Value> constants;
    for (Atom& atom : atoms) {
        if (!atom.isConstantAssignment()) {
            continue;
        }
        const std::vector<Term>& terms = atom.getTerms();
        const bool variableFirst = terms[0].type == TermType::VARIABLE;
        const std::string& name = variableName(variableFirst ? terms[0] : terms[1]);
        // A constant given to an output variable is not recorded here: the last loop sees the same
        // atom and makes an equality filter of it directly.
        if (!isOutput(name)) {
            constants[name] = (variableFirst ? terms[1] : terms[0]).value;
        }
    }
    auto isPlainComparison = [](const Atom& atom) {
        return atom.getType() == AtomType::BUILTIN && !atom.isOrBuiltin() && atom.getTerms().size() == 2;
    };
    bool recorded = true;
    // Repeats because equalities may be written in any order. For Z = Y, Y = X, X = 5 the first
    // round finds Y and the second finds Z. Known constants are not overwritten and each further
    // round needs a newly found variable, so the loop ends.
    while (recorded) {
        recorded = false;
        for (Atom& atom : atoms) {
            if (!isPlainComparison(atom) || (atom.getBinop() != Binop::EQ && atom.getBinop() != Binop::ASSIGN)) {
                continue;
            }
            const std::vector<Term>& terms = atom.getTerms();
            if (terms[0].type != TermType::VARIABLE || terms[1].type != TermType::VARIABLE) {
                continue;
            }
            const std::string& x = variableName(terms[0]);
            const std::string& y = variableName(terms[1]);
            if (constants.count(x) && !constants.count(y) && !isOutput(y)) {
                constants[y] = constants[x];
                recorded = true;
            } else if (constants.count(y) && !constants.count(x) && !isOutput(x)) {
                constants[x] = constants[y];
                recorded = true;
            }
        }
    }
    for (Atom& atom : atoms) {
        if (!isPlainComparison(atom)) {
            continue;
        }
        const std::vector<Term>& terms = atom.getTerms();
        const Term& first = terms[0];
        const Term& second = terms[1];
        auto isVariableOrConstant = [](const Term& t) {
            return t.type == TermType::VARIABLE || t.type == TermType::CONSTANT;
        };
        if (!isVariableOrConstant(first) || !isVariableOrConstant(second)) {
            continue;
        }
        // At this point an assignment says the same as an equality, so both give an EQ filter. The
        // range test that follows relies on the comparison operators lying between EQ and GTE in
        // the enum.
        Binop comparison = atom.getBinop() == Binop::ASSIGN ? Binop::EQ : atom.getBinop();
        if (comparison < Binop::EQ || comparison > Binop::GTE) {
            continue;
        }
        auto outputOf = [&](const Term& t) -> const uint64_t* {
            if (t.type != TermType::VARIABLE || t.isAnonymous()) {
                return nullptr;
            }
            auto found = positions.find(variableName(t));
            return found == positions.end() ? nullptr : &found->second;
        };
        auto recordedOf = [&](const Term& t) -> const Value* {
            if (t.type != TermType::VARIABLE || t.isAnonymous()) {
                return nullptr;
            }
            auto found = constants.find(variableName(t));
            return found == constants.end() ? nullptr : &found->second;
        };
        const uint64_t* firstOutput = outputOf(first);
        const uint64_t* secondOutput = outputOf(second);
        // Each comparison gives at most one filter. Two output variables compared with each other
        // give none, because outputs are not in `constants` and neither side then has a value to
        // compare with.
        if (firstOutput && second.type == TermType::CONSTANT) {
            filters.pushFilter(*firstOutput, std::make_unique<ConstantFilter>(comparison, second.value));
        } else if (secondOutput && first.type == TermType::CONSTANT) {
            // The filter has the column on its left, so a comparison written with the constant
            // first must be turned round: 3 < A is handed on as A > 3.
            filters.pushFilter(*secondOutput,
                               std::make_unique<ConstantFilter>(getFlippedBinop(comparison), first.value));
        } else if (firstOutput && recordedOf(second)) {
            filters.pushFilter(*firstOutput, std::make_unique<ConstantFilter>(comparison, *recordedOf(second)));
        } else if (secondOutput && recordedOf(first)) {
            filters.pushFilter(*secondOutput,
                               std::make_unique<ConstantFilter>(getFlippedBinop(comparison), *recordedOf(first)));
        }
    }
    return filters;
}

void PhysicalOptimizer::generatePhysicalExternal(const VariableSet&, uint64_t position, Rule& rule,
                                                 std::vector<std::unique_ptr<PhysicalAtom>>& operators) {
    Atom& atom = rule.getBody()[position];
    PredFunction* function = lookUpPredFunction(atom);
    if (function->canBeSource()) {
        // Handed the rows before it, a reading atom would give none: SourceAtomsRewriter makes it a predicate.
        ErrorHandler::errorGeneric("Optimizer: the reading atom " + atom.toString() + " is not the source of rule " +
                                   rule.toString());
    }
    // Collects what bindExternalAtom() stored for this body position. The entry is gone
    // afterwards, so an external atom can be turned into an operator once per binding.
    std::unique_ptr<FunctionData> data = takeFunctionData(position);
    operators.push_back(std::make_unique<PhysicalPredFunction>(context, columnTypes, projectedColumns[position],
                                                               selectedColumns[position], function, data));
}

// ---------------------------------------------------------------------------------------------------------------
// Joins
// ---------------------------------------------------------------------------------------------------------------

bool PhysicalOptimizer::isRowLayoutHTRuleHTCreated(Predicate* predicate, const std::vector<uint64_t>& keys,
                                                   const std::vector<uint64_t>& payloads) const {
    auto found = builtJoinTables.find(predicate);
    if (found == builtJoinTables.end()) {
        return false;
    }
    // A table serves a join when checkKeysAndPayloads() accepts both column lists, so one
    // predicate may have several tables in this list, built for different joins.
    for (RowLayoutJoinHashTable* table : found->second) {
        if (table->checkKeysAndPayloads(keys, payloads)) {
            return true;
        }
    }
    return false;
}

// Pairs columns of the row with columns of the atom: probeKeys[i] is compared with keys[i], so the
// two lists must grow together. For a row that holds X in column 3 and an atom e(X,Y), the result
// is probe key 3 and key 0. Keys from shared variables come first and are counted in termKeys, and
// keys from equalities follow. The method changes nothing; the caller marks the consumed builtins.
PhysicalOptimizer::JoinKeys PhysicalOptimizer::findJoinKeys(const VariableSet& seen, uint64_t position,
                                                            Rule& rule) const {
    JoinKeys found;
    Atom& atom = rule.getBody()[position];
    std::unordered_map<std::string, uint64_t> atomPositions;
    const std::vector<Term>& terms = atom.getTerms();
    for (uint64_t i = 0; i < terms.size(); i++) {
        const Term& term = terms[i];
        if (term.isAnonymous() || term.type != TermType::VARIABLE) {
            continue;
        }
        const std::string& name = variableName(term);
        // A variable that occurs twice in the atom keeps its last position here, but each
        // occurrence still adds a key when the variable is in the row: e(X,X) gives keys 0 and 1,
        // both probed with the column of X.
        atomPositions[name] = i;
        if (!seen.count(name)) {
            continue;
        }
        found.probeKeys.push_back(columnOf(name));
        found.keys.push_back(i);
    }
    found.termKeys = found.keys.size();

    // Equalities right after a join between its atom and the row become join keys. Not after an anti-join: there
    // they are conditions on the row itself, and as keys they would only narrow what the row must not match.
    std::vector<Atom>& body = rule.getBody();
    // Scans on through the builtins directly behind the atom, passing over those that do not
    // qualify, and stops at the first atom of another type. With X in the row, e(Y,Z) followed by
    // X == Y gives key 0 probed with the column of X, where a cross product and a filter would be
    // needed otherwise.
    for (uint64_t b = position + 1; !atom.isNegative() && b < body.size() && body[b].getType() == AtomType::BUILTIN;
         b++) {
        Atom& builtin = body[b];
        if (builtin.isOrBuiltin() || builtin.getBinop() != Binop::EQ) {
            continue;
        }
        bool taken = false;
        for (auto [left, right] : builtin.getBuiltinTerms()) {
            if (left->type != TermType::VARIABLE || right->type != TermType::VARIABLE) {
                continue;
            }
            const std::string& l = variableName(*left);
            const std::string& r = variableName(*right);
            const bool leftInAtom = atomPositions.count(l) != 0;
            const bool rightInAtom = atomPositions.count(r) != 0;
            // With both variables in the atom, or both outside it, the equality does not relate
            // the row to the atom and cannot be a key.
            if (leftInAtom == rightInAtom) {
                continue;
            }
            // The other side must already be in the row when the join runs.
            const std::string& outside = rightInAtom ? l : r;
            if (!seen.count(outside)) {
                continue;
            }
            found.probeKeys.push_back(columnOf(outside));
            found.keys.push_back(atomPositions[rightInAtom ? r : l]);
            taken = true;
        }
        if (taken) {
            found.consumed.push_back(b);
        }
    }
    return found;
}

// Adds the operator for one ordinary atom and queues the build its table needs. The ways through
// are tried in order: a delta that is not the source, a negated atom that excludes nothing, a join
// without keys, and last the hash join with a cached, extended or rebuilt table. `projected` and
// `selected` are changed in place, so this may run once per body position.
void PhysicalOptimizer::generatePhysicalJoin(const VariableSet& seen, uint64_t position, Rule& rule,
                                             std::vector<std::unique_ptr<PhysicalAtom>>& operators,
                                             PipelineList& pipelines, uint64_t& priority) {
    Atom& atom = rule.getBody()[position];
    std::vector<uint64_t>& projected = projectedColumns[position];
    std::vector<uint64_t>& selected = selectedColumns[position];
    JoinKeys found = findJoinKeys(seen, position, rule);
    std::vector<uint64_t>& probeKeys = found.probeKeys;
    std::vector<uint64_t>& keys = found.keys;
    // Stops at termKeys on purpose. The key column of an equality belongs to a variable of its
    // own, which a later atom or the head may still read, so it must stay among the fetched
    // columns.
    for (uint64_t k = 0; k < found.termKeys; k++) {
        auto first = std::find(selected.begin(), selected.end(), keys[k]);
        if (first != selected.end()) {
            // The column is in the row already: the join neither fetches nor writes it again.
            projected.erase(projected.begin() + (first - selected.begin()));
            // `selected` shrinks after `projected` because the offset used on `projected` was
            // taken from it; the other way round the iterator `first` would be invalid.
            selected.erase(std::remove(selected.begin(), selected.end(), keys[k]), selected.end());
        }
    }
    for (uint64_t b : found.consumed) {
        // createPhysicalRules() passes over these builtins when it reaches them. They lie behind
        // `position`, so the mark is set in time.
        consumedAtoms[b] = true;
    }

    PredicateTables* tables = tablesOf(atom.getPredicate());
    if (deltaPlaced && !atom.isNegative() && readsDelta(rule, position)) {
        // The delta is not the source here: it is joined through a table of its rows, made for this pass.
        if (keys.empty()) {
            ErrorHandler::errorGeneric("Optimizer: the delta of " + atom.toString() + " is joined without a key in " +
                                       rule.toString());
        }
        std::vector<uint64_t> payloads = selected;
        // The table belongs to this plan and not to the predicate's cached tables, so it is handed
        // to the join operator directly, which then holds it through the shared pointer.
        std::shared_ptr<RowLayoutJoinHashTable> table = deltaJoinTable(tables, keys, payloads, pipelines, priority);
        operators.push_back(std::make_unique<PhysicalRowLayoutHashJoin>(context, columnTypes, projected, selected,
                                                                        tables, keys, payloads, probeKeys, false,
                                                                        std::move(table)));
        return;
    }
    if (keys.empty() && atom.isNegative()) {
        // A negated atom shares its variables; without any it only tests emptiness, which skipping decided.
        return;
    }
    // Nothing links the atom to the row, so each row is paired with each stored row. No table is
    // needed, and the priority is left unchanged.
    if (keys.empty()) {
        operators.push_back(std::make_unique<PhysicalCrossProduct>(columnTypes, projected, selected, tables));
        return;
    }
    // What is still selected after the shared keys were removed is what the table must deliver.
    // For a row with X and an atom e(X,Y) whose Y is read later, the table has key 0 and payload
    // 1.
    std::vector<uint64_t> payloads = selected;
    if (atom.isNegative() && tables->getCount() == 0) {
        // Nothing to exclude: every row passes.
        return;
    }
    Predicate* predicate = atom.getPredicate();
    if (isRowLayoutHTRuleHTCreated(predicate, keys, payloads)) {
        // Built by an earlier rule of this pass, which runs that build first.
        priority = std::max<uint64_t>(priority, 1);
    } else {
        const JoinTableCacheEntry* entry = tables->findJoinRLHashTable(keys, payloads);
        // Filling a table from the delta makes sense only when the plan is recursive, the
        // predicate belongs to the recursion and a delta exists. In the other cases a table is
        // either current and used as it is, or rebuilt in full.
        const bool deltaMode = recursive && tables->isRecursive() && tables->hasDelta();
        if (!deltaMode) {
            if (!entry || !tables->isJoinRLHashTableCurrent(keys, payloads)) {
                generateJoinRLHTBuildRules(tables, keys, payloads, pipelines, priority,
                                           PredicateTables::JoinTableFill::ALL);
            }
        } else if (const PredicateTables::JoinTableFill fill = tables->fillOf(entry);
                   fill != PredicateTables::JoinTableFill::NONE) {
            generateJoinRLHTBuildRules(tables, keys, payloads, pipelines, priority, fill);
        }
    }
    operators.push_back(std::make_unique<PhysicalRowLayoutHashJoin>(context, columnTypes, projected, selected, tables,
                                                                    keys, payloads, probeKeys, atom.isNegative()));
}

std::shared_ptr<RowLayoutJoinHashTable> PhysicalOptimizer::deltaJoinTable(PredicateTables* tables,
                                                                          std::vector<uint64_t>& keys,
                                                                          std::vector<uint64_t>& payloads,
                                                                          PipelineList& pipelines, uint64_t& priority) {
    std::vector<std::shared_ptr<RowLayoutJoinHashTable>>& made = deltaJoinTables[tables->getPredicate()];
    // Raised before the search, since it is needed on a hit as well: the build was then queued by
    // an earlier rule, with priority 0, and must still run before this rule probes the table.
    priority = std::max<uint64_t>(priority, 1);
    for (const std::shared_ptr<RowLayoutJoinHashTable>& table : made) {
        if (table->checkKeysAndPayloads(keys, payloads)) {
            return table;
        }
    }
    const std::vector<LogicalType> predicateTypes = tables->getTypes();
    auto table = std::make_shared<RowLayoutJoinHashTable>(context.getBufferManager(), predicateTypes, keys, payloads,
                                                          PredicateTables::JOIN_TABLE_CAPACITY, true,
                                                          tables->canReferenceRows());
    // Recorded in the list so that the next rule asking for the same keys and payloads shares this
    // table and its single build pipeline.
    made.push_back(table);
    addBuildPipeline(tables, keys, payloads, ScanSource::DELTA, table, pipelines);
    return table;
}

// Queues a pipeline that scans a predicate's rows into a join table. A null `table` means the
// predicate's own table for these keys and payloads, which must exist by now. The pipeline has no
// operators between its source and its sink.
void PhysicalOptimizer::addBuildPipeline(PredicateTables* tables, const std::vector<uint64_t>& keys,
                                         const std::vector<uint64_t>& payloads, ScanSource scan,
                                         std::shared_ptr<RowLayoutJoinHashTable> table, PipelineList& pipelines,
                                         DistinctRows rows) {
    const std::vector<LogicalType> predicateTypes = tables->getTypes();
    const uint64_t arity = tables->getPredicate()->getArity();
    // The scan delivers the columns in stored order, 0, 1, 2 for arity 3, so that the key and
    // payload positions, which count the predicate's columns, also fit the scanned chunk.
    std::vector<uint64_t> scanProjected(arity);
    for (uint64_t i = 0; i < arity; i++) {
        scanProjected[i] = i;
    }
    std::vector<uint64_t> scanSelected = scanProjected;
    std::vector<uint64_t> sinkProjected = scanProjected;
    std::vector<uint64_t> sinkSelected = scanProjected;
    // A table that references the stored rows is filled from them in place: the scan reads nothing.
    const bool referencing =
        table ? table->isReferencing() : tables->getJoinRLHashTable(keys, payloads)->isReferencing();
    std::unique_ptr<PhysicalAtom> source;
    if (referencing) {
        source = std::make_unique<PhysicalStoredRowsScan>(predicateTypes, scanProjected, scanSelected, tables, scan);
    } else {
        auto chunks = std::make_unique<PhysicalChunkScan>(predicateTypes, scanProjected, scanSelected, tables, scan);
        // `rows` narrows the build to part of the stored rows; with no sizes in it the scan is not
        // restricted. In the referencing case the same restriction goes to the sink instead,
        // because the sink is what walks the rows there.
        if (!rows.sizes.empty()) {
            chunks->readOnly(rows);
        }
        source = std::move(chunks);
    }
    auto build =
        std::make_unique<PhysicalRowLayoutHashJoin>(context, predicateTypes, sinkProjected, sinkSelected, tables, keys,
                                                    payloads, PhysicalHashType::BUILD, std::move(table));
    if (referencing) {
        build->referenceStoredRows(scan, std::move(rows));
    }
    std::unique_ptr<PhysicalAtom> sink = std::move(build);
    std::vector<std::unique_ptr<PhysicalAtom>> none;
    // Priority 0 puts the build ahead of the rules that probe the table, which raise their own
    // priority to at least 1.
    pipelines.push_back(std::make_shared<PhysicalRule>(source, sink, none, 0));
}

// Prepares the predicate's cached table for a fill and queues the build. ALL starts from a reset
// table, while the other fills add to the one that is there. The order matters: reset or fetch,
// adjust the types, note the table for later rules, mark it filled, then queue the scan for the
// rows that marking returned.
void PhysicalOptimizer::generateJoinRLHTBuildRules(PredicateTables* tables, std::vector<uint64_t>& keys,
                                                   std::vector<uint64_t>& payloads, PipelineList& pipelines,
                                                   uint64_t& priority, PredicateTables::JoinTableFill fill) {
    const bool rebuild = fill == PredicateTables::JoinTableFill::ALL;
    std::unique_ptr<RowLayoutJoinHashTable>& slot =
        rebuild ? tables->resetJoinRLHashTable(keys, payloads, tables->canReferenceRows())
                : tables->getJoinRLHashTable(keys, payloads);
    const std::vector<LogicalType> predicateTypes = tables->getTypes();
    // A table kept from earlier may have been laid out for other column types than the predicate
    // has now. It is converted before new rows go in, so that old and new entries share one
    // layout.
    if (!slot->checksTypes(predicateTypes)) {
        log_message("WARNING",
                    "Warning, casting hash join of predicate: %s . Consider to specify the types for predicate table.",
                    tables->getPredicate()->toString().c_str());
        RowLayoutJoinHashTable::cast(context.getBufferManager(), slot, predicateTypes);
    }
    // Taken after the cast, which receives the slot itself and may put another table in it; a
    // pointer read earlier could then dangle.
    builtJoinTables[tables->getPredicate()].push_back(slot.get());
    DistinctRows rows = tables->markJoinRLHashTableFilled(keys, payloads, fill);
    addBuildPipeline(tables, keys, payloads,
                     fill == PredicateTables::JoinTableFill::DELTA ? ScanSource::DELTA : ScanSource::FULL, nullptr,
                     pipelines, std::move(rows));
    if (rebuild) {
        // The build reads the rows as they are now, so the table will hold exactly today's rows.
        tables->markJoinRLHashTableBuilt(keys, payloads);
    }
    priority = std::max<uint64_t>(priority, 1);
}

// ---------------------------------------------------------------------------------------------------------------
// Expressions, aggregates and the sink
// ---------------------------------------------------------------------------------------------------------------

namespace {

// A computed side as a DOUBLE: each of its sums' terms starts with the factor 1.0, so every step of the chain,
// products first, meets a DOUBLE (1.0*X*X, 1.0*A+1.0*B*C).
std::string asDoubleText(const Term& shown) {
    std::string text;
    for (uint64_t i = 0; i < shown.operands.size(); i++) {
        // The factor is repeated after + and - but not after a product sign, because within a
        // product the first factor already makes the following steps DOUBLE. For A-B*C the pieces
        // are "1.0*A", "-1.0*B" and "*C".
        if (i > 0 && i - 1 < shown.operators.size()) {
            const Operator op = shown.operators[i - 1];
            text += getOperatorChar(op);
            if (op == Operator::ADD || op == Operator::SUB) {
                text += "1.0*";
            }
        } else {
            text += "1.0*";
        }
        const Term& operand = shown.operands[i];
        // A nested expression that was written in parentheses keeps them; without them (A+B)*C
        // would be shown with another meaning.
        text += operand.type == TermType::ARITH && operand.parenthesized ? "(" + operand.toString(true) + ")"
                                                                         : operand.toString(true);
    }
    return text;
}

} // namespace

// Prepares the texts and origins with which an expression can report a computed value, one entry
// per compared or assigned pair, in the order of getBuiltinTerms(). It needs the variable columns
// and their origins, so it runs after findColsAndTypes().
ComputedValuesPlace PhysicalOptimizer::computedValuesPlace(const Rule& rule, Atom& atom) {
    ComputedValuesPlace place;
    place.rule = rule.writtenText.empty() ? rule.toString() : rule.writtenText;
    // Each side as the written rule names its operands.
    auto shownOf = [&](const Term& term) {
        if (term.type != TermType::ARITH) {
            return Term::createVariable(sideOf(rule, term).name);
        }
        // Works on a copy: the operands are renamed for display, and the atom that is being
        // planned must keep its own variable names.
        Term shown = term;
        for (Term& operand : shown.operands) {
            if (operand.type == TermType::VARIABLE) {
                operand = Term::createVariable(sideOf(rule, variableName(operand)).name);
            }
        }
        return shown;
    };
    auto sideText = [&](const Term& term) { return shownOf(term).toString(true); };
    auto doubleText = [&](const Term& term) {
        return term.type == TermType::ARITH ? asDoubleText(shownOf(term)) : sideText(term);
    };
    const auto pairs = atom.getBuiltinTerms();
    for (uint64_t i = 0; i < pairs.size(); i++) {
        const Term& left = *pairs[i].first;
        const Term& right = *pairs[i].second;
        const Binop binop = atom.getBinop(i);
        const std::string op = binop == Binop::ASSIGN ? "=" : getBinopStr(binop);
        ComputedValuesPlace::Computed computed;
        const std::string target = sideText(left);
        if (binop == Binop::ASSIGN && !target.empty() && target[0] == '#') {
            // A name the rewriters made (a part computed on its own, an SQL column): the value as written.
            computed.written = sideText(right);
            computed.asDouble = doubleText(right);
        } else {
            computed.written = target + " " + op + " " + sideText(right);
            computed.asDouble = doubleText(left) + " " + op + " " + doubleText(right);
        }
        std::vector<std::pair<const PredicateTables*, uint64_t>> reads;
        auto readsOf = [&](const Term& term) {
            // Constants, and variables without a column or a recorded origin, add no reads.
            auto found =
                term.type == TermType::VARIABLE ? variableColumns.find(variableName(term)) : variableColumns.end();
            if (found != variableColumns.end() && found->second < columnOrigins.size()) {
                columnOrigins[found->second].appendNoRowReads(reads);
            }
        };
        for (const Term* side : {&left, &right}) {
            readsOf(*side);
            for (const Term& operand : side->type == TermType::ARITH ? side->operands : std::vector<Term>{}) {
                readsOf(operand);
            }
        }
        for (const auto& [tables, column] : reads) {
            const Predicate* read = tables->getPredicate();
            computed.reads.emplace_back(std::string(read->getName()) + "/" + std::to_string(read->getArity()), column);
        }
        // Applies to an assignment whose target is a column of a stored, non-aggregate head. For
        // h(A,T) with T = X*Y, `column` becomes 1, and the report can name the head and that
        // position.
        if (binop == Binop::ASSIGN && left.type == TermType::VARIABLE && !rule.getHead().empty() &&
            rule.getHead()[0].getType() == AtomType::CLASSICAL && !rule.getHead()[0].getPredicate()->isAggregateInternal()) {
            // An assignment into a head column: named, and given way where no row gave its DECIMAL.
            const Atom& head = rule.getHead()[0];
            const std::vector<Term>& terms = head.getTerms();
            for (uint64_t k = 0; k < terms.size(); k++) {
                if (terms[k].type != TermType::VARIABLE || variableName(terms[k]) != variableName(left)) {
                    continue;
                }
                PredicateTables* tables = tablesOf(head.getPredicate());
                const bool typedByNoRow = headsTypedByNoRow && headsTypedByNoRow->count(tables) > 0;
                const DerivedRowsPlace rows = derivedRowsPlace(rule, head, *tables, typedByNoRow);
                computed.head = rows.head;
                computed.column = k;
                // The size test covers a head with fewer stored types than terms; such a column
                // does not give way.
                computed.givesWay = k < rows.givenByNoRow.size() && rows.givenByNoRow[k];
                // If the head names the variable more than once, the first of its columns is the
                // one reported.
                break;
            }
        }
        place.computed.push_back(std::move(computed));
    }
    return place;
}

void PhysicalOptimizer::generatePhysicalExpression(const Rule& rule, Atom& atom, std::vector<uint64_t>& columns,
                                                   std::vector<LogicalType> types,
                                                   std::vector<std::unique_ptr<PhysicalAtom>>& operators) {
    // Here columns[0] is the target. A value in readConstants for the target variable takes
    // precedence over the constant written in the term, whichever side of the builtin the constant
    // stands on.
    if (atom.isConstantAssignment()) {
        const std::vector<Term>& terms = atom.getTerms();
        const bool targetFirst = terms[0].type == TermType::VARIABLE;
        auto read = readConstants.find(variableName(targetFirst ? terms[0] : terms[1]));
        Value constant = read != readConstants.end() ? read->second : (targetFirst ? terms[1] : terms[0]).value;
        operators.push_back(std::make_unique<PhysicalExpression>(columns[0], constant, types));
        return;
    }
    std::vector<Expression> expressions;
    // `columns` lists the operands of all pairs one after another, and the cursor marks where the
    // next side begins. For X + Y > Z with columns 4, 5, 6 the left side takes 4 and 5, the right
    // side takes 6, and the cursor ends at 3.
    uint64_t cursor = 0;
    auto takeOperands = [&](const Term& term) {
        Operands operands;
        const uint64_t count = operandCount(term);
        // Checked before the slice is copied, since reading past the end of `columns` would be
        // undefined behaviour.
        if (cursor + count > columns.size()) {
            ErrorHandler::errorGeneric("Optimizer: builtin " + atom.toString() + " reads more columns than it has");
        }
        operands.columns.assign(columns.begin() + cursor, columns.begin() + cursor + count);
        if (term.type == TermType::ARITH) {
            operands.operators = term.operators;
        }
        cursor += count;
        return operands;
    };
    // A compared side that computes is typed as an assignment of it would be: a computed value known none
    // negative meets a UBIGINT operand as unsigned.
    auto sideType = [&](const Operands& side) {
        // A side without operators is a plain column or constant, so there is no computed type to
        // pass on.
        if (side.operators.empty()) {
            return LogicalType(LogicalTypeId::UNKNOWN);
        }
        std::vector<LogicalType> sideTypes;
        for (uint64_t column : side.columns) {
            sideTypes.push_back(column < types.size() ? types[column] : LogicalType(LogicalTypeId::UNKNOWN));
        }
        const LogicalType planned = chainTypeAt(side.columns, sideTypes, side.operators);
        // UNKNOWN leaves the side without a planned type. UBIGINT is the one result that is handed
        // on, because it is the case where the signedness of a computed side must be fixed
        // beforehand.
        return planned.getLogicalTypeId() == LogicalTypeId::UBIGINT ? planned : LogicalType(LogicalTypeId::UNKNOWN);
    };
    for (auto [left, right] : atom.getBuiltinTerms()) {
        // Two statements, left before right: both calls move the shared cursor, and as arguments
        // of a single call their order would not be guaranteed.
        Operands l = takeOperands(*left);
        Operands r = takeOperands(*right);
        // The pair's index is the number of expressions so far, taken before the new one is added;
        // the next line needs size() - 1 for the same index.
        expressions.emplace_back(atom.getBinop(expressions.size()), l, r);
        if (atom.getBinop(expressions.size() - 1) != Binop::ASSIGN) {
            expressions.back().setSideTypes(sideType(l), sideType(r));
        }
    }
    auto expression = std::make_unique<PhysicalExpression>(expressions, types);
    expression->setPlace(computedValuesPlace(rule, atom));
    operators.push_back(std::move(expression));
}

uint64_t PhysicalOptimizer::getAggPayloadIndex(Atom& atom, uint64_t i) { return aggregatePayloadIndex(atom, i); }

// Translates the atom's functions into positions in the list that the aggregate predicate's name
// encodes. If that list is #sum and #count, both over payload 2, an atom asking for #count over
// term 2 gets index 1. A function that is not found adds nothing, so the result may be shorter
// than the atom's list; prepareAggregateReader() checks for that.
std::vector<uint64_t> findPayloadIndices(Atom& atom, PredicateTables* tables) {
    Predicate::AggregatePredicateInfo info =
        Predicate::parseAggregateInternalPredicate(tables->getPredicate()->getName());
    std::vector<uint64_t> indices;
    std::vector<std::string> functions = atom.getAggregateFunctionNames();
    for (uint64_t i = 0; i < functions.size(); i++) {
        uint64_t payload = aggregatePayloadIndex(atom, i);
        for (uint64_t j = 0; j < info.payloads.size() && j < info.functions.size(); j++) {
            if (info.payloads[j] == payload && info.functions[j] == functions[i]) {
                indices.push_back(j);
                break;
            }
        }
    }
    return indices;
}

AggregateReader prepareAggregateReader(Atom& atom, PredicateTables* tables,
                                       const std::unordered_map<std::string, uint64_t>& variableColumns) {
    AggregateReader reader;
    // The raw pointer is copied now, so the aggregate table must already exist when the reading
    // rule is planned and must outlive the pipeline.
    reader.table = tables->aggregateTable.get();
    reader.payloads = findPayloadIndices(atom, tables);
    // The keys follow the order of the inner atom's terms. Variables that have no column in this
    // rule, such as one that is aggregated and not read elsewhere, are passed over.
    for (const Term& term : atom.getAggsAtoms()[0].getTerms()) {
        if (term.type != TermType::VARIABLE || term.isAnonymous()) {
            continue;
        }
        auto found = variableColumns.find(variableName(term));
        if (found != variableColumns.end()) {
            reader.keys.push_back(found->second);
        }
    }
    // A missing function would shift the later results into the wrong columns, so a shorter list
    // is refused.
    if (reader.payloads.size() != atom.getAggregateFunctionNames().size()) {
        ErrorHandler::errorGeneric("Generic error with aggregates, payload not found");
    }
    return reader;
}

namespace {

// The variable the atom's "#sum" functions add up; empty when it has none or they add up several.
std::string summedVariable(Atom& atom) {
    const std::vector<std::string> functions = atom.getAggregateFunctionNames();
    const std::vector<Term>& aggregated = atom.getAggTerms();
    std::string summed;
    // Functions beyond the last aggregated term share that term, as in aggregatePayloadIndex(). A
    // #sum over X next to a #count gives X, while #sum over X and #sum over Y give the empty name,
    // since no single variable could be reported.
    for (uint64_t i = 0; i < functions.size() && !aggregated.empty(); i++) {
        const Term& term = aggregated[std::min<uint64_t>(i, aggregated.size() - 1)];
        if (functions[i] != "#sum" || term.type != TermType::VARIABLE) {
            continue;
        }
        if (!summed.empty() && summed != variableName(term)) {
            return std::string();
        }
        summed = variableName(term);
    }
    return summed;
}

} // namespace

void PhysicalOptimizer::generatePhysicalAggSource(const Rule& rule, Atom& atom, std::vector<uint64_t>& columns,
                                                  std::unique_ptr<PhysicalAtom>& source) {
    // Called for an aggregate at body position 0, where there is no row yet that a group could be
    // looked up with. The aggregate's table therefore supplies the rows of the pipeline, and its
    // keys and results are written to the rule's columns.
    PredicateTables* tables = tablesOf(atom.getAggsAtoms()[0].getPredicate());
    AggregateReader reader = prepareAggregateReader(atom, tables, variableColumns);
    auto made = std::make_unique<PhysicalPartitionedAggHT>(context, columnTypes, columns, reader.keys,
                                                           reader.payloads, reader.table);
    made->setRuleText(rule.writtenText.empty() ? rule.toString() : rule.writtenText);
    made->setSummedVariable(summedVariable(atom));
    source = std::move(made);
}

void PhysicalOptimizer::generatePhysicalAgg(const Rule& rule, Atom& atom, std::vector<uint64_t>& columns,
                                            std::vector<std::unique_ptr<PhysicalAtom>>& operators) {
    // Called for an aggregate behind the first atom, so rows already flow through the pipeline.
    // Unlike the source form, the operator is also told whether the atom has explicit groups.
    PredicateTables* tables = tablesOf(atom.getAggsAtoms()[0].getPredicate());
    AggregateReader reader = prepareAggregateReader(atom, tables, variableColumns);
    auto made = std::make_unique<PhysicalPartitionedAggHT>(context, columnTypes, columns, std::vector<uint64_t>{},
                                                           reader.keys, reader.payloads, reader.table,
                                                           atom.hasExplicitGroups());
    made->setRuleText(rule.writtenText.empty() ? rule.toString() : rule.writtenText);
    made->setSummedVariable(summedVariable(atom));
    operators.push_back(std::move(made));
}

// Chooses the sink by the kind of head: an external function, an aggregate table, a limited output
// or the plain chunk output. It also prepares the head's tables while planning, so it changes more
// than `sink`. `source` must be built already, because its thread count is used to create an
// aggregate table.
void PhysicalOptimizer::generateOutputPhysicalAtom(Rule& rule, std::unique_ptr<PhysicalAtom>& sink, Schema& schema,
                                                   std::unique_ptr<PhysicalAtom>& source, bool storedRows) {
    Atom& head = rule.getHead()[0];
    std::vector<uint64_t> columns = headColumns[0];
    std::vector<LogicalType> types = columnTypes;
    if (head.getType() == AtomType::EXTERNAL) {
        PredFunction* function = lookUpPredFunction(head);
        // The head's function data is stored one position past the last body atom, where it cannot
        // collide with an external atom in the body.
        std::unique_ptr<FunctionData> data = takeFunctionData(rule.getBody().size());
        sink = std::make_unique<PhysicalPredFunction>(context, types, columns, function, data);
        return;
    }
    PredicateTables* tables = schema.getPredicateTable(head.getPredicate()).get();
    // What each head column is copied or computed from, for a later rule's value that gives way through it (an
    // aggregate's table too, whose key or result a later rule computes from).
    const std::string headName =
        std::string(head.getPredicate()->getName()) + "/" + std::to_string(head.getPredicate()->getArity());
    for (uint64_t k = 0; k < columns.size(); k++) {
        std::vector<std::pair<const PredicateTables*, uint64_t>> reads;
        if (columns[k] < columnOrigins.size()) {
            columnOrigins[columns[k]].appendNoRowReads(reads);
        }
        for (const auto& [read, readColumn] : reads) {
            const Predicate* predicate = read->getPredicate();
            context.noteHeadRead(headName, k,
                                 std::string(predicate->getName()) + "/" + std::to_string(predicate->getArity()),
                                 readColumn);
        }
    }
    // The groups, payloads and functions are all read back from the predicate's name. This branch
    // returns before the delta and limit handling, so neither applies to an aggregate head.
    if (head.getPredicate()->isAggregateInternal()) {
        Predicate::AggregatePredicateInfo info =
            Predicate::parseAggregateInternalPredicate(head.getPredicate()->getName());
        std::vector<AggregateFunction*> functions;
        for (uint64_t k = 0; k < info.functions.size() && k < info.payloads.size(); k++) {
            // A payload is a position in the head, which leads to a column and then to a type: for
            // payload 1 and head columns 3, 7 the function is chosen by the type of column 7.
            LogicalType payloadType = columnTypes[columns[info.payloads[k]]];
            std::shared_ptr<Function> function =
                context.getFunctionRegister().getFunction(info.functions[k], {payloadType});
            if (!function) {
                ErrorHandler::errorGeneric("Optimizer: unknown aggregate function " + info.functions[k]);
            }
            // Aggregate names ("#...") belong to AggregateFunctions.
            functions.push_back(static_cast<AggregateFunction*>(function.get()));
        }
        std::vector<uint64_t> groups(info.groups.begin(), info.groups.end());
        std::vector<uint64_t> payloads(info.payloads.begin(), info.payloads.end());
        std::unique_ptr<PartitionedAggHT>& table = tables->createPartitionedAggHashTable(
            groups, payloads, functions, source->getMaxThreads() * UNIT_ROW_LIMIT);
        if (info.distinct) {
            table->setDistinct(true);
        }
        sink = std::make_unique<PhysicalPartitionedAggHT>(context, types, columns, std::vector<uint64_t>{}, tables,
                                                          groups, payloads, functions, storedRows);
        return;
    }
    const bool delta = recursive && tables->isRecursive();
    const bool typedByNoRow = headsTypedByNoRow && headsTypedByNoRow->count(tables) > 0;
    if (head.getPredicate()->isDistinct()) {
        tables->getPartitionedPRLHashTable();
    }
    if (delta) {
        // The delta has to be set up before the sink runs, since a recursive head's new facts are
        // kept apart from the rows of earlier passes.
        tables->initializeDelta();
    }
    DerivedRowsPlace place = derivedRowsPlace(rule, head, *tables, typedByNoRow);
    for (uint64_t i = 0; i < place.givenByNoRow.size(); i++) {
        // A missing value gives way only if no row gave the column its DECIMAL type and the
        // context does not report the column as typed by rules.
        place.missingGivesWay.push_back(place.givenByNoRow[i] && !context.typedByRules(place.head, i));
    }
    place.readsWaitingFacts = context.readsWaitingFacts(rule.writtenText);
    // Zero means the rule has no limit. For a recursive head a limit is refused, since new facts
    // arrive over several passes and one pass cannot tell which rows belong to the final
    // selection.
    if (rule.getLimit() != 0) {
        if (delta) {
            ErrorHandler::errorNotImplemented("Error, limit on recursive rule not supported.");
        }
        auto output =
            std::make_unique<PhysicalTopNHOutput>(types, columns, tables, rule.getModifiers(), rule.getLimit());
        // The place is moved into the sink, so it must be complete by now, including the
        // waiting-facts flag set just above.
        output->setPlace(std::move(place));
        sink = std::move(output);
        return;
    }
    auto output = std::make_unique<PhysicalChunkOutput>(context, types, columns, tables);
    output->setPlace(std::move(place));
    sink = std::move(output);
}

// ---------------------------------------------------------------------------------------------------------------
// The pipeline of a rule
// ---------------------------------------------------------------------------------------------------------------

PhysicalOptimizer::PipelineList PhysicalOptimizer::createPhysicalRules(Rule& rule) {
    // Builds run through the same list as the rule: generatePhysicalJoin() appends their pipelines
    // while the body is walked, and the rule's own pipeline is appended last. The priority only
    // grows on the way, from 0 to 1 as soon as one join depends on a build.
    PipelineList result;
    // The variables that the row holds before the current atom. findJoinKeys() turns an atom's
    // variable into a key when it is in this set.
    VariableSet seen;
    std::vector<std::unique_ptr<PhysicalAtom>> operators;
    std::unique_ptr<PhysicalAtom> source;
    uint64_t priority = 0;
    bool storedSource = false;
    std::vector<Atom>& body = rule.getBody();
    if (body.empty() || rule.getHead().empty()) {
        ErrorHandler::errorGeneric("Optimizer: rule " + rule.toString() + " has no body or no head");
    }
    // These checks come before the body is walked, because planning a join can already reset a
    // cached table and mark it as built.
    refuseUncomparedTypes(rule);
    refuseUnboundAggregateKeys(rule);
    refuseAggregateInputs(rule);

    Atom& first = body[0];
    switch (first.getType()) {
    case AtomType::CLASSICAL: {
        if (first.isNegative()) {
            ErrorHandler::errorGeneric("Optimizer: rule " + rule.toString() + " starts with a negated atom");
        }
        first.getVariables(seen);
        PredicateTables* tables = tablesOf(first.getPredicate());
        // Position 0 is the usual place of the delta. When the delta stands at a later position,
        // this atom is scanned in full and generatePhysicalJoin() deals with the delta.
        ScanSource scan = readsDelta(rule, 0) ? ScanSource::DELTA : ScanSource::FULL;
        source = std::make_unique<PhysicalChunkScan>(columnTypes, projectedColumns[0], selectedColumns[0], tables,
                                                     scan);
        // A full scan of a plain predicate hands out its stored chunks themselves.
        storedSource = scan == ScanSource::FULL && !first.getPredicate()->isDistinct();
        break;
    }
    case AtomType::EXTERNAL: {
        first.getVariables(seen);
        PredFunction* function = lookUpPredFunction(first);
        std::unique_ptr<FunctionData> data = takeFunctionData(0);
        source = std::make_unique<PhysicalPredFunction>(context, columnTypes, projectedColumns[0], selectedColumns[0],
                                                        function, data);
        break;
    }
    case AtomType::AGGREGATION:
        first.getVariables(seen);
        generatePhysicalAggSource(rule, first, projectedColumns[0], source);
        break;
    default:
        ErrorHandler::errorGeneric("Optimizer: rule " + rule.toString() + " has no atom that produces rows first");
    }

    for (uint64_t b = 1; b < body.size(); b++) {
        auto consumed = consumedAtoms.find(b);
        // These are equalities that an earlier join has taken over as keys; a separate operator
        // would test them a second time.
        if (consumed != consumedAtoms.end() && consumed->second) {
            continue;
        }
        Atom& atom = body[b];
        switch (atom.getType()) {
        case AtomType::CLASSICAL:
            generatePhysicalJoin(seen, b, rule, operators, result, priority);
            break;
        case AtomType::BUILTIN:
            generatePhysicalExpression(rule, atom, projectedColumns[b], columnTypes, operators);
            break;
        case AtomType::AGGREGATION: generatePhysicalAgg(rule, atom, projectedColumns[b], operators); break;
        case AtomType::EXTERNAL: generatePhysicalExternal(seen, b, rule, operators); break;
        default: break;
        }
        // Must follow the switch. If the atom's variables were added first, each of them would
        // look as if it were in the row already and would become a join key without a column to
        // probe with.
        atom.getVariables(seen);
    }

    std::unique_ptr<PhysicalAtom> sink;
    // The sink is made after the operators because it has to know whether there are any: the
    // source's stored chunks reach it directly only when nothing stands between them.
    generateOutputPhysicalAtom(rule, sink, *context.getSchema(), source, storedSource && operators.empty());
    if (recursive && rule.deltaPredicate) {
        // Every build of an iteration finishes before any of its rules inserts new facts, so a build never
        // reads rows of the iteration that fills it.
        priority = std::max<uint64_t>(priority, 1);
    }
    result.push_back(std::make_shared<PhysicalRule>(source, sink, operators, priority));
    return result;
}

} // namespace zelkor
