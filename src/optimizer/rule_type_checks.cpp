// What a rule's types allow: the comparisons, join keys, arithmetic and aggregate inputs a rule's pipeline would
// meet with types the kernels cannot take are refused here, when the rule is planned, and text constants that
// meet DATE, TIMESTAMP or BOOLEAN values are read as those types.
#include "optimizer/physical_optimizer.hpp"

#include <optional>
#include <set>

#include "core/error_handler.hpp"
#include "engine/client_context.hpp"
#include "engine/predicate_tables.hpp"
#include "execution/expression.hpp"
#include "execution/stored_types.hpp"
#include "function/function_register.hpp"
#include "hashtable/partitioned_agg_ht.hpp"
#include "kernels/cast/vector_cast.hpp"
#include "kernels/comparison/comparison_switches.hpp"
#include "kernels/comparison/string_typed_select.hpp"
#include "kernels/comparison/vector_comparison.hpp"
#include "optimizer/aggregates_rewriter.hpp"
#include "optimizer/source_atoms_rewriter.hpp"

namespace zelkor {

using comparison::readsText;
using comparison::readTextAs;
using comparison::textTypeName;

namespace {

std::string typeName(const LogicalType& type) {
    std::string name = logicalTypeToString(type.getLogicalTypeId());
    if (type.isDecimal()) {
        name += "(" + std::to_string(type.getDecimalWidth()) + "," + std::to_string(type.getDecimalScale()) + ")";
    }
    return name;
}

// Names the rewriters made, which the written rule does not show.
bool isGenerated(const std::string& name) {
    return name.rfind(Predicate::INTERNAL_VARS_PREFIX, 0) == 0 ||
           name.rfind(AggregatesRewriter::OWN_GROUP_PREFIX, 0) == 0;
}

std::string atomOrigin(const Atom& atom) {
    switch (atom.getType()) {
    case AtomType::CLASSICAL: {
        // A generated predicate of a reading atom is shown as that atom.
        std::string reading = SourceAtomsRewriter::readingFunctionOf(*atom.getPredicate());
        if (!reading.empty()) {
            return reading;
        }
        return atom.getPredicate()->toString() + "/" + std::to_string(atom.getPredicate()->getArity());
    }
    case AtomType::EXTERNAL: return atom.getExternalFunctionName();
    case AtomType::AGGREGATION: {
        std::string functions;
        for (const std::string& function : atom.getAggregateFunctionNames()) {
            functions += (functions.empty() ? "" : ", ") + function;
        }
        return functions;
    }
    default: return "";
    }
}

bool binds(const Atom& atom, const std::string& name) {
    if (atom.getType() == AtomType::BUILTIN || atom.isNegative()) {
        return false;
    }
    VariableSet names;
    atom.getVariables(names);
    return names.contains(name);
}

// The comparison a kernel makes for a probe key of type `probe` against a key column of type `key`: the probe
// is cast into the key's type, then compared with its cast to find the values that keep their meaning.
const char* keyRefusal(const LogicalType& probe, const LogicalType& key) {
    if (probe == key) {
        return nullptr;
    }
    // A comparison reads a text as a DATE, TIMESTAMP or BOOLEAN; a key is cast, and the cast reads none of them
    // from its text (a text cast to a DATE is read as its storage integer), so such keys would match by the
    // cast's accident: refused, as a text against a number is. A text constant is read when the rule is planned
    // (readTextConstants) and is no such key.
    if ((probe.getLogicalTypeId() == LogicalTypeId::STRING && readsText(key)) ||
        (key.getLogicalTypeId() == LogicalTypeId::STRING && readsText(probe))) {
        return comparison::SELECT_TYPE_ERROR;
    }
    const char* refusal = VectorOperations::castKeyRefusal(probe, key);
    return refusal ? refusal : VectorOperations::comparisonRefusal(probe, key);
}

bool isUntyped(const LogicalType& type) { return type.getLogicalTypeId() == LogicalTypeId::UNKNOWN; }

} // namespace

LogicalType PhysicalOptimizer::typeOf(const std::string& variable) const {
    auto found = variableTypes.find(variable);
    return found != variableTypes.end() ? found->second : LogicalType(LogicalTypeId::UNKNOWN);
}

LogicalType PhysicalOptimizer::comparedType(const Term& term) const {
    if (term.type == TermType::VARIABLE) {
        return typeOf(variableName(term));
    }
    if (term.type != TermType::ARITH) {
        return LogicalType(LogicalTypeId::UNKNOWN);
    }
    // Arithmetic over anything but plain numbers and the difference of two DATEs or TIMESTAMPs is refused as
    // arithmetic (refuseUntypedArithmetic), before any comparison.
    std::vector<LogicalType> types;
    for (const Term& operand : term.operands) {
        LogicalType type =
            operand.type == TermType::VARIABLE ? typeOf(variableName(operand)) : LogicalType(LogicalTypeId::UNKNOWN);
        const LogicalTypeId id = type.getLogicalTypeId();
        if (!isPlainNumberId(id) && id != LogicalTypeId::DATE && id != LogicalTypeId::TIMESTAMP) {
            return LogicalType(LogicalTypeId::UNKNOWN);
        }
        types.push_back(type);
    }
    return Expression::getResultType(types, term.operators);
}

std::string PhysicalOptimizer::variableAt(uint64_t column) const {
    for (const auto& [name, at] : variableColumns) {
        if (at == column) {
            return name;
        }
    }
    return std::string();
}

PhysicalOptimizer::ComparedSide PhysicalOptimizer::sideOf(const Rule& rule, const std::string& variable) const {
    ComparedSide side{variable, typeOf(variable), ""};
    const std::vector<Atom>& body = rule.getBody();
    const Atom* origin = nullptr;
    for (const Atom& atom : body) {
        if (binds(atom, variable)) {
            origin = &atom;
            break;
        }
    }
    if (origin) {
        side.origin = atomOrigin(*origin);
    }
    if (!isGenerated(variable)) {
        return side;
    }
    // The rewriters name constants and the repeats of a variable in one atom: the written rule shows neither name.
    for (const Atom& atom : body) {
        if (atom.getType() != AtomType::BUILTIN || atom.getTerms().size() != 2) {
            continue;
        }
        const Term& left = atom.getTerms()[0];
        const Term& right = atom.getTerms()[1];
        const bool leftIs = left.type == TermType::VARIABLE && variableName(left) == variable;
        const bool rightIs = right.type == TermType::VARIABLE && variableName(right) == variable;
        if (!leftIs && !rightIs) {
            continue;
        }
        const Term& other = leftIs ? right : left;
        if (atom.isConstantAssignment()) {
            const bool text = other.value.getPhysicalType() == PhysicalType::STRING;
            side.name = text ? "\"" + other.toString() + "\"" : other.toString();
            return side;
        }
        if (origin && atom.getBinop() == Binop::EQ && other.type == TermType::VARIABLE &&
            !isGenerated(variableName(other)) && binds(*origin, variableName(other))) {
            side.name = variableName(other);
            return side;
        }
    }
    return side;
}

PhysicalOptimizer::ComparedSide PhysicalOptimizer::sideOf(const Rule& rule, const Term& term) const {
    if (term.type == TermType::VARIABLE) {
        return sideOf(rule, variableName(term));
    }
    // A computed value: its operands as the written rule names them, and the type of the result.
    Term shown = term;
    for (Term& operand : shown.operands) {
        if (operand.type == TermType::VARIABLE) {
            operand = Term::createVariable(sideOf(rule, variableName(operand)).name);
        }
    }
    return ComparedSide{shown.toString(), comparedType(term), ""};
}

std::string PhysicalOptimizer::comparedText(const Rule& rule, const ComparedSide& left, const ComparedSide& right) {
    // A name the rewriters made and the written rule lacks (a constant inside an atom) is left out.
    auto describe = [](const ComparedSide& side, bool named) {
        return (named && !isGenerated(side.name) ? side.name + ": " : "") + typeName(side.type) +
               (side.origin.empty() ? "" : " in " + side.origin);
    };
    return "\nIn rule: " + (rule.writtenText.empty() ? rule.toString() : rule.writtenText) + "\n" +
           describe(left, true) + ", " + describe(right, right.name != left.name);
}

void PhysicalOptimizer::refuseTypes(const char* refusal, const Rule& rule, const ComparedSide& left,
                                    const ComparedSide& right) const {
    ErrorHandler::errorGeneric(refusal + comparedText(rule, left, right));
}

void PhysicalOptimizer::refuseUntypedArithmetic(const Rule& rule, const Atom& atom) const {
    const std::vector<Term>& terms = atom.getTerms();
    if (atom.isOrBuiltin() || terms.size() != 2) {
        return;
    }
    // The value assigned, or each side compared.
    for (uint64_t side = atom.getBinop() == Binop::ASSIGN ? 1 : 0; side < 2; side++) {
        if (terms[side].type == TermType::ARITH) {
            refuseUntypedArithmetic(rule, terms[side]);
        }
    }
}

void PhysicalOptimizer::refuseUntypedArithmetic(const Rule& rule, const Term& value) const {
    std::vector<LogicalType> types;
    for (const Term& operand : value.operands) {
        if (operand.type != TermType::VARIABLE) {
            return;
        }
        types.push_back(typeOf(variableName(operand)));
        if (isUntyped(types.back())) {
            return; // not typed yet: nothing to say before evaluation
        }
    }
    if (!isUntyped(Expression::getResultType(types, value.operators))) {
        return;
    }
    std::string message = "Invalid type conversion from ConstantType";
    message += "\nIn rule: " + (rule.writtenText.empty() ? rule.toString() : rule.writtenText);
    std::string named;
    std::set<std::string> shown;
    for (uint64_t i = 0; i < value.operands.size(); i++) {
        const LogicalTypeId id = types[i].getLogicalTypeId();
        if ((isPlainNumberId(id) && id != LogicalTypeId::BOOLEAN) || id == LogicalTypeId::DECIMAL) {
            continue;
        }
        const ComparedSide side = sideOf(rule, variableName(value.operands[i]));
        if (!shown.insert(side.name).second) {
            continue; // named once, however often it takes part
        }
        named += (named.empty() ? "" : ", ") + side.name + ": " + typeName(side.type) +
                 (side.origin.empty() ? "" : " in " + side.origin);
    }
    message += "\n" + (named.empty() ? "" : named + "; ") +
               "arithmetic (+ - * /) takes numbers; a DATE or TIMESTAMP takes comparisons and the difference of two "
               "of its type (A - B, a BIGINT of days or microseconds), a BOOLEAN or STRING comparisons, not "
               "arithmetic with numbers: load such a column as numbers (a frame's column by .astype(\"int64\")) "
               "to compute with it";
    ErrorHandler::errorGeneric(message);
}

void PhysicalOptimizer::refuseDecimalProductScales(Atom& atom) {
    if (currentRule == nullptr || atom.isConstantAssignment() || atom.isOrBuiltin()) {
        return;
    }
    const auto pairs = atom.getBuiltinTerms();
    for (uint64_t i = 0; i < pairs.size(); i++) {
        for (const Term* side : {pairs[i].first, pairs[i].second}) {
            if (side->type != TermType::ARITH) {
                continue;
            }
            // Products add their operands' scales, as a product of two DECIMALs is exact; the other operators
            // keep the larger one. A product past 18 digits after the point has no DECIMAL to be computed in.
            int64_t scale = 0;
            int64_t widest = 0;
            // A quotient brings its dividend to the divisor's scale plus its own: past 18 there is no power of
            // ten to bring it with.
            int64_t dividendScale = 0;
            // A run of products that meets a FLOAT or DOUBLE is computed as a DOUBLE from there on.
            bool floating = false;
            std::string named;
            std::set<std::string> shown;
            for (uint64_t k = 0; k < side->operands.size(); k++) {
                const Term& operand = side->operands[k];
                const LogicalType type =
                    operand.type == TermType::VARIABLE ? typeOf(variableName(operand)) : LogicalType(LogicalTypeId::UNKNOWN);
                const int64_t operandScale = type.isDecimal() ? type.getDecimalScale() : 0;
                const Operator op = k == 0 ? Operator::ADD : side->operators[k - 1];
                const bool multiplies = op == Operator::MUL || op == Operator::DIV || op == Operator::MOD;
                const LogicalTypeId id = type.getLogicalTypeId();
                floating = (multiplies && floating) || id == LogicalTypeId::FLOAT || id == LogicalTypeId::DOUBLE;
                if (op == Operator::DIV && !floating) {
                    dividendScale = std::max(dividendScale, operandScale + std::max(scale, operandScale) - scale);
                }
                scale = op == Operator::MUL ? scale + operandScale
                        : multiplies        ? std::max(scale, operandScale)
                                            : operandScale;
                if (!floating) {
                    widest = std::max(widest, scale);
                }
                if (type.isDecimal() && operand.type == TermType::VARIABLE) {
                    const ComparedSide described = sideOf(*currentRule, variableName(operand));
                    if (shown.insert(described.name).second) {
                        named += (named.empty() ? "" : ", ") + described.name + ": " + typeName(type) +
                                 (described.origin.empty() ? "" : " in " + described.origin);
                    }
                }
            }
            if (widest <= 18 && dividendScale <= 18) {
                continue;
            }
            const ComputedValuesPlace place = computedValuesPlace(*currentRule, atom);
            std::string message =
                widest > 18 ? "Type mismatch: a product of DECIMALs would have " + std::to_string(widest) +
                                  " digits after the point, and a DECIMAL holds at most 18"
                            : "Type mismatch: a quotient of DECIMALs would take its dividend to " +
                                  std::to_string(dividendScale) +
                                  " digits after the point, and a DECIMAL holds at most 18";
            message += "\nIn rule: " + place.rule + "\n" + named + "; compute it as a DOUBLE, " +
                       place.computed[i].asDouble;
            if (!place.computed[i].reads.empty()) {
                // An operand from a DECIMAL no row gave gives way, as in a fresh db given the request, which
                // computes over the integers its facts hold; where none did, the request is refused as here.
                ColumnGivesWay givesWay(std::move(message), std::string(), 0, false);
                givesWay.reads = place.computed[i].reads;
                throw givesWay;
            }
            ErrorHandler::errorGeneric(message);
        }
    }
}

void PhysicalOptimizer::readTextConstants(const Rule& rule) {
    const std::vector<Atom>& body = rule.getBody();
    VariableSet inHead;
    rule.getVariablesInHead(inHead);
    for (const Atom& assignment : body) {
        if (assignment.getType() != AtomType::BUILTIN || !assignment.isConstantAssignment()) {
            continue;
        }
        const std::vector<Term>& terms = assignment.getTerms();
        const bool targetFirst = terms[0].type == TermType::VARIABLE;
        const std::string& name = variableName(targetFirst ? terms[0] : terms[1]);
        const Value& constant = (targetFirst ? terms[1] : terms[0]).value;
        // Only a constant as written, or a variable that the head writes into a DATE or TIMESTAMP column: a
        // variable the rule names keeps its text.
        const bool headed = inHead.contains(name);
        if (constant.getPhysicalType() != PhysicalType::STRING || (!isGenerated(name) && !headed)) {
            continue;
        }
        // What the constant meets everywhere else in the body and in the head; `other` when it also stands
        // anywhere it is read as a text (arithmetic, an external atom, a STRING value) or meets values of two types.
        std::optional<ComparedSide> met;
        bool other = false;
        bool metInBody = false;
        auto meet = [&](ComparedSide side) {
            other = other || (met && met->type != side.type);
            met = std::move(side);
        };
        // The first head column it is written into, for the refusal.
        const PredicateTables* headTables = nullptr;
        uint64_t headColumn = 0;
        for (const Atom& head : rule.getHead()) {
            VariableSet names;
            head.getVariables(names);
            if (!headed || !names.contains(name)) {
                continue;
            }
            if (head.getType() != AtomType::CLASSICAL || head.getPredicate()->isAggregateInternal()) {
                other = true;
                continue;
            }
            const PredicateTables* tables = tablesOf(head.getPredicate());
            const std::vector<Term>& headTerms = head.getTerms();
            for (uint64_t i = 0; i < headTerms.size() && i < tables->types.size(); i++) {
                if (headTerms[i].type == TermType::VARIABLE && variableName(headTerms[i]) == name) {
                    if (!headTables) {
                        headTables = tables;
                        headColumn = i;
                    }
                    meet(ComparedSide{name, tables->types[i], atomOrigin(head)});
                }
            }
        }
        for (const Atom& atom : body) {
            if (&atom == &assignment || other) {
                continue;
            }
            VariableSet names;
            atom.getVariables(names);
            if (!names.contains(name)) {
                continue;
            }
            if (atom.getType() == AtomType::CLASSICAL) {
                const std::vector<LogicalType>& types = tablesOf(atom.getPredicate())->types;
                const std::vector<Term>& atomTerms = atom.getTerms();
                for (uint64_t i = 0; i < atomTerms.size() && i < types.size(); i++) {
                    if (atomTerms[i].type == TermType::VARIABLE && variableName(atomTerms[i]) == name) {
                        meet(ComparedSide{name, types[i], atomOrigin(atom)});
                        metInBody = true;
                    }
                }
                continue;
            }
            if (atom.getType() != AtomType::BUILTIN) {
                other = true;
                continue;
            }
            const std::vector<Term>& pairs = atom.getTerms();
            for (uint64_t i = 0; i + 1 < pairs.size(); i += 2) {
                const Term& left = pairs[i];
                const Term& right = pairs[i + 1];
                const bool leftIs = left.type == TermType::VARIABLE && variableName(left) == name;
                const bool rightIs = right.type == TermType::VARIABLE && variableName(right) == name;
                const Binop binop = atom.getBinop(i / 2);
                const Term& compared = leftIs ? right : left;
                if (leftIs == rightIs || binop < Binop::EQ || binop > Binop::GTE ||
                    compared.type != TermType::VARIABLE) {
                    VariableSet read;
                    left.getVariables(read);
                    right.getVariables(read);
                    other = other || read.contains(name);
                    continue;
                }
                meet(sideOf(rule, variableName(compared)));
                metInBody = true;
            }
        }
        const LogicalTypeId metId = met ? met->type.getLogicalTypeId() : LogicalTypeId::UNKNOWN;
        if (other || !met || !readsText(met->type) ||
            (headed && metId != LogicalTypeId::DATE && metId != LogicalTypeId::TIMESTAMP)) {
            continue;
        }
        if (headTables && !metInBody && headsTypedByNoRow && headsTypedByNoRow->count(headTables)) {
            // Only the head's type meets it, and no row gave that type: the column takes the text, as in a fresh db.
            continue;
        }
        Value read;
        const std::string& text = constant.getValueUnsafe<std::string>();
        if (!readTextAs(met->type, text, read)) {
            if (typingRuleOfNoRow && headTables && !metInBody) {
                // A rule that derives nothing writes no text: the head's stored type refuses the text's and leaves
                // the rule out, as a rule of no row whose values it refuses (dropRefusedTypesOfSkipped).
                continue;
            }
            const std::string refused = std::string("Error parsing string to ") + textTypeName(met->type) + ": " + text;
            if (headTables) {
                // Where the head writes it, as a head of another type is refused.
                ErrorHandler::errorParsing(
                    refused + "\nIn rule: " + (rule.writtenText.empty() ? rule.toString() : rule.writtenText) + "\n" +
                    headTables->columnText(headColumn, met->type) + "; the rule derives " +
                    (isGenerated(name) ? "\"" + text + "\"" : name) + ": STRING");
            }
            ErrorHandler::errorParsing(refused + comparedText(rule, sideOf(rule, name), *met));
        }
        readConstants[name] = std::move(read);
        variableTypes[name] = met->type;
    }
}

void PhysicalOptimizer::readTextInDifferences(const Atom& atom) {
    if (currentRule == nullptr || atom.isConstantAssignment()) {
        return;
    }
    for (const Term& term : atom.getTerms()) {
        if (term.type == TermType::ARITH) {
            readTextInDifference(*currentRule, term);
        }
    }
}

void PhysicalOptimizer::readTextInDifference(const Rule& rule, const Term& value) {
    // A difference takes part as its first two operands do (A - B + 1 is a number, 1 + A - B is not).
    if (value.operands.size() < 2 || value.operators.empty() || value.operators[0] != Operator::SUB ||
        value.operands[0].type != TermType::VARIABLE || value.operands[1].type != TermType::VARIABLE) {
        return;
    }
    const std::vector<Atom>& body = rule.getBody();
    VariableSet inHead;
    rule.getVariablesInHead(inHead);
    for (uint64_t side = 0; side < 2; side++) {
        const std::string& name = variableName(value.operands[side]);
        const LogicalType met = typeOf(variableName(value.operands[1 - side]));
        const LogicalTypeId metId = met.getLogicalTypeId();
        if ((metId != LogicalTypeId::DATE && metId != LogicalTypeId::TIMESTAMP) || !isGenerated(name) ||
            inHead.contains(name) || typeOf(name).getLogicalTypeId() != LogicalTypeId::STRING) {
            continue;
        }
        // The constant as written: assigned a text once, and read by this difference alone.
        const Value* text = nullptr;
        uint64_t readers = 0;
        for (const Atom& atom : body) {
            VariableSet names;
            atom.getVariables(names);
            if (!names.contains(name)) {
                continue;
            }
            if (atom.getType() == AtomType::BUILTIN && atom.isConstantAssignment()) {
                const std::vector<Term>& terms = atom.getTerms();
                const Term& constant = terms[0].type == TermType::VARIABLE ? terms[1] : terms[0];
                text = constant.value.getPhysicalType() == PhysicalType::STRING ? &constant.value : nullptr;
            } else {
                readers++;
            }
        }
        if (text == nullptr || readers != 1) {
            continue;
        }
        Value read;
        if (!readTextAs(met, text->getValueUnsafe<std::string>(), read)) {
            ErrorHandler::errorParsing(std::string("Error parsing string to ") + textTypeName(met) + ": " +
                                       text->getValueUnsafe<std::string>() +
                                       comparedText(rule, sideOf(rule, name),
                                                    sideOf(rule, variableName(value.operands[1 - side]))));
        }
        readConstants[name] = std::move(read);
        variableTypes[name] = met;
    }
}

void PhysicalOptimizer::refuseAggregateInputs(const Rule& rule) const {
    const Atom& head = rule.getHead()[0];
    if (head.getType() == AtomType::EXTERNAL || !head.getPredicate()->isAggregateInternal() || headColumns.empty()) {
        return;
    }
    const Predicate::AggregatePredicateInfo info =
        Predicate::parseAggregateInternalPredicate(head.getPredicate()->getName());
    for (uint64_t k = 0; k < info.functions.size() && k < info.payloads.size(); k++) {
        const LogicalType& type = columnTypes[headColumns[0][info.payloads[k]]];
        const char* refusal =
            isUntyped(type) ? nullptr : context.getFunctionRegister().inputRefusal(info.functions[k], {type});
        if (!refusal) {
            continue;
        }
        const ComparedSide side = sideOf(rule, variableName(head.getTerms()[info.payloads[k]]));
        std::string message(refusal);
        message += "\nIn rule: " + (rule.writtenText.empty() ? rule.toString() : rule.writtenText);
        message += "\n" + side.name + ": " + typeName(side.type) + (side.origin.empty() ? "" : " in " + side.origin) +
                   "; #sum and #avg take numbers, #min, #max and #count every type";
        switch (type.getLogicalTypeId()) {
        case LogicalTypeId::BOOLEAN:
            message += ": load the column as numbers (a frame's column by .astype(\"int64\")) to add it up";
            break;
        case LogicalTypeId::DATE:
        case LogicalTypeId::TIMESTAMP:
            message += ": add up differences of two " + typeName(type) + "s (A - B, a BIGINT of days or microseconds)";
            break;
        case LogicalTypeId::STRING: {
            const uint64_t column = headColumns[0][info.payloads[k]];
            const std::string cause =
                column < columnOrigins.size() ? columnOrigins[column].textCauseOfValues() : std::string();
            message += cause.empty() ? "" : "\n" + cause;
            break;
        }
        default: break;
        }
        ErrorHandler::errorGeneric(message);
    }
}

void PhysicalOptimizer::refuseUncomparedTypes(Rule& rule) {
    std::vector<Atom>& body = rule.getBody();
    // The walk of createPhysicalRules: what each operator compares, in the row it receives.
    VariableSet seen;
    body[0].getVariables(seen);
    std::vector<bool> consumed(body.size(), false);
    for (uint64_t b = 1; b < body.size(); b++) {
        Atom& atom = body[b];
        if (consumed[b]) {
            continue;
        }
        switch (atom.getType()) {
        case AtomType::CLASSICAL: {
            JoinKeys found = findJoinKeys(seen, b, rule);
            for (uint64_t equality : found.consumed) {
                consumed[equality] = true;
            }
            PredicateTables* tables = tablesOf(atom.getPredicate());
            if (atom.isNegative() && tables->getCount() == 0) {
                break; // no anti-join is made
            }
            for (uint64_t k = 0; k < found.keys.size(); k++) {
                const LogicalType& probe = columnTypes[found.probeKeys[k]];
                const LogicalType& key = tables->types[found.keys[k]];
                const char* refusal = isUntyped(probe) || isUntyped(key) ? nullptr : keyRefusal(probe, key);
                if (refusal) {
                    const ComparedSide probed = sideOf(rule, variableAt(found.probeKeys[k]));
                    // An equality made the key: the atom's own variable stands there.
                    const std::string joinedName =
                        k < found.termKeys ? probed.name
                                           : sideOf(rule, variableName(atom.getTerms()[found.keys[k]])).name;
                    refuseTypes(refusal, rule, probed, ComparedSide{joinedName, key, atomOrigin(atom)});
                }
            }
            break;
        }
        case AtomType::BUILTIN: {
            if (atom.isConstantAssignment()) {
                break;
            }
            refuseUntypedArithmetic(rule, atom);
            auto pairs = atom.getBuiltinTerms();
            for (uint64_t i = 0; i < pairs.size(); i++) {
                const Binop binop = atom.getBinop(i);
                if (binop < Binop::EQ || binop > Binop::GTE) {
                    continue;
                }
                const LogicalType leftType = comparedType(*pairs[i].first);
                const LogicalType rightType = comparedType(*pairs[i].second);
                const char* refusal = isUntyped(leftType) || isUntyped(rightType)
                                          ? nullptr
                                          : VectorOperations::comparisonRefusal(leftType, rightType);
                if (refusal) {
                    refuseTypes(refusal, rule, sideOf(rule, *pairs[i].first), sideOf(rule, *pairs[i].second));
                }
            }
            break;
        }
        case AtomType::AGGREGATION: {
            // A lookup of the aggregate table by the row's values of its groups (generatePhysicalAgg).
            if (atom.hasExplicitGroups()) {
                break;
            }
            PredicateTables* tables = tablesOf(atom.getAggsAtoms()[0].getPredicate());
            AggregateReader reader = prepareAggregateReader(atom, tables, variableColumns);
            if (!reader.table) {
                break;
            }
            const std::vector<LogicalType> groupTypes = reader.table->getGroupTypes();
            for (uint64_t k = 0; k < reader.keys.size() && groupTypes.size() == reader.keys.size(); k++) {
                const LogicalType& probe = columnTypes[reader.keys[k]];
                const char* refusal =
                    isUntyped(probe) || isUntyped(groupTypes[k]) ? nullptr : keyRefusal(probe, groupTypes[k]);
                if (refusal) {
                    const ComparedSide probed = sideOf(rule, variableAt(reader.keys[k]));
                    refuseTypes(refusal, rule, probed,
                                ComparedSide{probed.name, groupTypes[k], "the groups of " + atomOrigin(atom)});
                }
            }
            break;
        }
        default: break;
        }
        atom.getVariables(seen);
    }
}

void PhysicalOptimizer::refuseUnboundAggregateKeys(const Rule& rule) const {
    const std::vector<Atom>& body = rule.getBody();
    VariableSet seen;
    for (uint64_t b = 0; b < body.size(); b++) {
        const Atom& atom = body[b];
        if (atom.getType() == AtomType::AGGREGATION && !atom.getAggsAtoms().empty()) {
            VariableSet assigned;
            for (const Term& term : atom.getAssignmentTerms()) {
                term.getVariables(assigned);
            }
            // After the first atom, an aggregate without explicit groups is probed by the row's values.
            const bool probed = b > 0 && !atom.hasExplicitGroups();
            // The keys prepareAggregateReader takes: the table's variables that have a column in the rule.
            for (const Term& term : atom.getAggsAtoms()[0].getTerms()) {
                if (term.type != TermType::VARIABLE || term.isAnonymous() ||
                    variableColumns.count(variableName(term)) == 0) {
                    continue;
                }
                const std::string& name = variableName(term);
                if (assigned.count(name) != 0 || (probed && seen.count(name) == 0)) {
                    ErrorHandler::errorGeneric(
                        "Optimizer: the aggregate " + atom.toString() + " is looked up by " + name + ", which " +
                        (assigned.count(name) != 0 ? "it assigns itself" : "no atom before it binds") + ", in rule " +
                        (rule.writtenText.empty() ? rule.toString() : rule.writtenText));
                }
            }
        }
        atom.getVariables(seen);
    }
}

} // namespace zelkor
