// Rules that planning skips: a rule that can derive no row is not joined or run, but what it does besides its
// rows (the types of its head, and its write of no rows) still happens.
#include "optimizer/physical_optimizer.hpp"

#include <algorithm>

#include "engine/client_context.hpp"
#include "engine/predicate_tables.hpp"
#include "engine/schema.hpp"
#include "execution/physical_empty_source.hpp"
#include "function/function_register.hpp"
#include "optimizer/source_atoms_rewriter.hpp"

namespace zelkor {

// A skip leaves out only the rows a rule would derive, and there are none: some positive input is empty (or
// lacks a ground atom's row), or a negated atom without variables holds rows (for one of constants, a row equal
// to them). What a rule does besides its rows is kept: its head types by typeSkipped (outside a recursion), its
// write pass by planSkipped.
bool PhysicalOptimizer::canBeSkipped(Rule& rule) {
    for (Predicate* predicate : gatePredicates) {
        if (tablesOf(predicate)->getCount() == 0) {
            return true;
        }
    }
    // Known before any join: otherwise a rule kept in its written order (aggregates, limits, external atoms)
    // would build the product of the atoms before the one that matches nothing.
    for (GroundAtom& ground : groundAtoms) {
        PredicateTables* tables = tablesOf(ground.predicate);
        if (ground.negated
                ? tables->holdsRow(ground.row)
                : !tables->mayHoldRow(ground.row, ground.readsDelta ? ScanSource::DELTA : ScanSource::FULL)) {
            return true;
        }
    }
    std::vector<Atom>& body = rule.getBody();
    for (uint64_t b = 0; b < body.size(); b++) {
        Atom& atom = body[b];
        switch (atom.getType()) {
        case AtomType::AGGREGATION: {
            if (atom.getAggsAtoms().empty()) {
                break;
            }
            PredicateTables* tables = tablesOf(atom.getAggsAtoms()[0].getPredicate());
            if (!tables->existPartitionedAggHashTable() || tables->aggregateTable->getSize() == 0) {
                return true;
            }
            break;
        }
        case AtomType::CLASSICAL: {
            PredicateTables* tables = tablesOf(atom.getPredicate());
            if (!atom.isNegative()) {
                ScanSource source = readsDelta(rule, b) ? ScanSource::DELTA : ScanSource::FULL;
                if (tables->getCount(source) == 0) {
                    return true;
                }
            } else {
                // "not r(_,_)": the rule holds only while r is empty.
                VariableSet names;
                atom.getVariables(names);
                if (names.empty() && tables->getCount() > 0) {
                    return true;
                }
            }
            break;
        }
        default: break;
        }
    }
    return false;
}

bool PhysicalOptimizer::readsNoRows(Rule& rule) {
    std::vector<Atom>& head = rule.getHead();
    if (head.empty() || head[0].getType() == AtomType::EXTERNAL) {
        return false;
    }
    std::vector<Atom>& body = rule.getBody();
    for (uint64_t b = 0; b < body.size(); b++) {
        auto bound = functionData.find(b);
        if (bound != functionData.end() && bound->second && !body[b].isNegative() && readsFiles(body[b]) &&
            bound->second->readsNoRows()) {
            return true;
        }
    }
    return false;
}

void PhysicalOptimizer::noteFillOfNoRow(Rule& rule) {
    std::vector<Atom>& head = rule.getHead();
    if (skippedForNoRow && !head.empty() && head[0].getType() == AtomType::CLASSICAL && head[0].getPredicate() &&
        !SourceAtomsRewriter::readingFunctionOf(*head[0].getPredicate()).empty()) {
        context.getFillsOfNoRow().insert(head[0].getPredicate());
    }
}

bool PhysicalOptimizer::readsFillOfNoRow(Rule& rule) {
    const std::unordered_set<const Predicate*>& fills = context.getFillsOfNoRow();
    if (fills.empty()) {
        return false;
    }
    for (Atom& atom : rule.getBody()) {
        if (atom.getType() == AtomType::CLASSICAL && !atom.isNegative() && fills.count(atom.getPredicate()) &&
            tablesOf(atom.getPredicate())->getCount() == 0) {
            return true;
        }
    }
    return false;
}

bool PhysicalOptimizer::typedWithoutRows(Rule& rule) {
    for (Atom& atom : rule.getBody()) {
        const Predicate* read = nullptr;
        switch (atom.getType()) {
        case AtomType::CLASSICAL: read = atom.getPredicate(); break;
        case AtomType::AGGREGATION:
            if (atom.getAggsAtoms().empty() || refusesTypesOfNoRow(atom)) {
                return false;
            }
            read = atom.getAggsAtoms()[0].getPredicate();
            break;
        case AtomType::BUILTIN: continue;
        case AtomType::EXTERNAL:
            if (readsFiles(atom)) {
                continue;
            }
            return false;
        default: return false;
        }
        for (const LogicalType& type : tablesOf(read)->types) {
            if (type.getLogicalTypeId() == LogicalTypeId::UNKNOWN) {
                return false;
            }
        }
    }
    return true;
}

bool PhysicalOptimizer::refusesTypesOfNoRow(Atom& aggregate) {
    PredicateTables* tables = tablesOf(aggregate.getAggsAtoms()[0].getPredicate());
    if (tables->existPartitionedAggHashTable() && tables->aggregateTable->getSize() != 0) {
        return false;
    }
    const std::vector<LogicalType> types = tables->getTypes();
    const std::vector<std::string> functions = aggregate.getAggregateFunctionNames();
    for (uint64_t i = 0; i < functions.size(); i++) {
        const uint64_t payload = getAggPayloadIndex(aggregate, i);
        if (payload < types.size() && context.getFunctionRegister().inputRefusal(functions[i], {types[payload]})) {
            return true;
        }
    }
    return false;
}

bool PhysicalOptimizer::readsFiles(Atom& atom) {
    if (atom.getType() != AtomType::EXTERNAL) {
        return false;
    }
    std::shared_ptr<Function> function =
        context.getFunctionRegister().getFunction(atom.getExternalFunctionName(), atom.getInputValuesType());
    return function && static_cast<PredFunction*>(function.get())->typeOutputs != nullptr;
}

bool PhysicalOptimizer::typeFileOutputs(uint64_t position, Atom& atom) {
    TypedOutputs outputs;
    for (const Term& term : atom.getTerms()) {
        if (term.type == TermType::VARIABLE && !term.isAnonymous()) {
            outputs.names.push_back(variableName(term));
        }
    }
    // The rule derives nothing whatever its files hold: a file a read would refuse (not in its format, not to be
    // opened) types nothing, as a path of nothing to read does, and the request goes on. Running out of memory,
    // or a wait for another program that the host ends, still fails it.
    try {
        UnreportedErrors quiet;
        if (!lookUpPredFunction(atom)->typeOutputs(context, atom.getInputValues(), atom.getNamedParamters(),
                                                   outputs.types, outputs.names)) {
            return false;
        }
    } catch (const OutOfMemoryException&) {
        throw;
    } catch (const InterruptedException&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        return false;
    }
    typedFileOutputs[position] = std::move(outputs);
    return true;
}

bool PhysicalOptimizer::takeTypedOutputs(uint64_t position, std::vector<LogicalType>& types,
                                         std::vector<std::string>& names) {
    auto typed = typedFileOutputs.find(position);
    if (typed == typedFileOutputs.end()) {
        return false;
    }
    types = typed->second.types;
    names = typed->second.names;
    return true;
}

bool PhysicalOptimizer::givesOnlyUntyped(const Rule& rule, const Atom& file) {
    VariableSet typed;
    for (const Atom& atom : rule.getBody()) {
        if (atom.getType() != AtomType::CLASSICAL || atom.isNegative()) {
            continue;
        }
        const std::vector<Term>& terms = atom.getTerms();
        const std::vector<LogicalType>& stored = tablesOf(atom.getPredicate())->types;
        for (uint64_t i = 0; i < terms.size() && i < stored.size(); i++) {
            if (terms[i].type == TermType::VARIABLE && !terms[i].isAnonymous() &&
                stored[i].getLogicalTypeId() != LogicalTypeId::UNKNOWN) {
                typed.insert(variableName(terms[i]));
            }
        }
    }
    VariableSet named;
    for (const Term& term : file.getTerms()) {
        if (term.type == TermType::VARIABLE && !term.isAnonymous()) {
            named.insert(variableName(term));
        }
    }
    for (const Term& term : rule.getHead()[0].getTerms()) {
        if (term.type == TermType::VARIABLE && !term.isAnonymous() && named.count(variableName(term)) &&
            !typed.count(variableName(term)) && !variableColumns.count(variableName(term))) {
            return true;
        }
    }
    return false;
}

bool PhysicalOptimizer::typeSkipped(Rule& rule) {
    // A recursive pass skips its variants whose delta is empty, pass after pass: the head's exit rules and its
    // other variants type it, and none writes a file.
    if (recursive) {
        return false;
    }
    std::vector<Atom>& body = rule.getBody();
    std::vector<Atom>& head = rule.getHead();
    const bool writes = !head.empty() && head[0].getType() == AtomType::EXTERNAL;
    const bool readsAny = std::any_of(body.begin(), body.end(), [&](Atom& atom) { return readsFiles(atom); });
    // A head that is typed already keeps its types: a rule that derives nothing opens no file for them. (A rule that
    // reads none types it from stored types alone, which costs nothing.) Nor does a head that the stratum's
    // recursion derives too, which is typed after this batch: types a file gave it here would refuse what the
    // recursion derives, where the rule derives nothing.
    if (readsAny && !writes && !head.empty() && head[0].getPredicate()) {
        if (recursionHeads && recursionHeads->count(head[0].getPredicate())) {
            return false;
        }
        // Nor does a head whose types no one sees: one no query keeps past the request (internal, removed at its
        // end) and no rule of the program reads. The engine's own predicates ("#...") are left out: the rules that
        // read what it generates (a file atom's fill) may come after the program was looked at.
        const Predicate* predicate = head[0].getPredicate();
        if (predicate->isInternal() && predicate->getName()[0] != '#' && !context.readInProgram(predicate)) {
            return false;
        }
        const std::vector<LogicalType>& stored = tablesOf(head[0].getPredicate())->types;
        if (std::none_of(stored.begin(), stored.end(),
                         [](const LogicalType& type) { return type.getLogicalTypeId() == LogicalTypeId::UNKNOWN; })) {
            return false;
        }
    }
    // Typed as a run types it, each file atom from what its read's detection finds first. One that finds no file
    // there (a path that is not there, a folder or pattern of no such file) types nothing: the rule then types no
    // column of a stored head, as none of a rule is typed without it, and a write goes on below.
    if (typedWithoutRows(rule)) {
        bool typed = true;
        for (uint64_t b = 0; b < body.size() && typed; b++) {
            typed = !readsFiles(body[b]) || typeFileOutputs(b, body[b]);
        }
        if (typed) {
            typingRuleOfNoRow = true;
            findColsAndTypes(rule);
            typingRuleOfNoRow = false;
            return true;
        }
    }
    if (!writes) {
        return false;
    }
    // A write whose body reads a file that is not there, or a predicate never typed. A variable that
    // only a file atom gives takes the type reading that file gives it, as when the rule derives rows; a file
    // that is not there is not read (the rule derives nothing either way). Any other takes the type of the first
    // typed column it stands in, else STRING, which holds any text of no value.
    for (uint64_t b = 0; b < body.size(); b++) {
        if (readsFiles(body[b]) && givesOnlyUntyped(rule, body[b]) &&
            (typedFileOutputs.count(b) || typeFileOutputs(b, body[b]))) {
            findColsAndTypesExternalAtom(body[b], b, body);
        }
    }
    auto storedType = [&](const std::string& name) {
        for (const Atom& atom : rule.getBody()) {
            if (atom.getType() != AtomType::CLASSICAL || atom.isNegative()) {
                continue;
            }
            const std::vector<Term>& terms = atom.getTerms();
            const std::vector<LogicalType>& stored = tablesOf(atom.getPredicate())->types;
            for (uint64_t i = 0; i < terms.size() && i < stored.size(); i++) {
                if (terms[i].type == TermType::VARIABLE && !terms[i].isAnonymous() && variableName(terms[i]) == name &&
                    stored[i].getLogicalTypeId() != LogicalTypeId::UNKNOWN) {
                    return stored[i];
                }
            }
        }
        return LogicalType(LogicalTypeId::STRING);
    };
    for (const Term& term : head[0].getTerms()) {
        if (term.type == TermType::VARIABLE && !term.isAnonymous() && !variableColumns.count(variableName(term))) {
            addColumn(variableName(term), storedType(variableName(term)));
        }
    }
    findHeadColumns(rule);
    return false;
}

PhysicalOptimizer::PipelineList PhysicalOptimizer::planSkipped(Rule& rule) {
    // A write of no rows replaces the earlier output as any write does: its sink, fed by a source of no rows,
    // places and commits its (header-only, or row-less Parquet) file through the same steps.
    std::vector<Atom>& head = rule.getHead();
    if (head.empty() || head[0].getType() != AtomType::EXTERNAL) {
        return {};
    }
    // Typed here unless getHeadTypes did it (optimizeTyped).
    if (!functionData.count(rule.getBody().size())) {
        typeSkipped(rule);
    }
    if (!functionData.count(rule.getBody().size())) {
        return {};
    }
    std::unique_ptr<PhysicalAtom> source = std::make_unique<PhysicalEmptySource>(columnTypes);
    std::unique_ptr<PhysicalAtom> sink;
    generateOutputPhysicalAtom(rule, sink, *context.getSchema(), source, false);
    std::vector<std::unique_ptr<PhysicalAtom>> operators;
    PipelineList result;
    result.push_back(std::make_shared<PhysicalRule>(source, sink, operators, 0));
    return result;
}

} // namespace zelkor
