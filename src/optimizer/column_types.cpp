// The column and type of each variable of a rule, where its values come from, and what that lets planning know of
// an integer operand's values: the type of a chain of arithmetic over it.
#include "optimizer/physical_optimizer.hpp"

#include <algorithm>

#include "core/error_handler.hpp"
#include "core/type_dispatch.hpp"
#include "engine/client_context.hpp"
#include "engine/predicate_tables.hpp"
#include "execution/expression.hpp"
#include "function/function_register.hpp"

namespace zelkor {

namespace {

// The variable names a comparison term reads: itself, or the operands of its arithmetic.
void appendComparisonNames(const Term& term, std::vector<std::string>& names, const Rule* rule) {
    // Repeats are kept and the order follows the term, since the caller turns the names into
    // columns position by position: A + B + A yields A, B, A.
    if (term.type == TermType::VARIABLE) {
        names.push_back(variableName(term));
        return;
    }
    if (term.type == TermType::ARITH) {
        for (const Term& operand : term.operands) {
            // Operands must be plain variables by this point; a constant or nested arithmetic
            // among them is reported as an error.
            if (operand.type != TermType::VARIABLE) {
                ErrorHandler::errorGeneric("Optimizer: arithmetic operand " + operand.toString() +
                                           " is not a variable in rule " + (rule ? rule->toString() : ""));
            }
            names.push_back(variableName(operand));
        }
        return;
    }
    ErrorHandler::errorGeneric("Optimizer: cannot compare the term " + term.toString() + " in rule " +
                               (rule ? rule->toString() : ""));
}

// A key or result of an aggregate over a DECIMAL has the values of the column it aggregates: where a value computed
// from it gives way, so does what that column was copied or computed from (through the aggregate's own rule).
void noteAggregatedRead(ColumnOrigin& origin, const PredicateTables* aggregated,
                        const std::vector<LogicalType>& aggTypes, uint64_t payload) {
    // A payload past the known types, or a type other than DECIMAL, leaves the origin without a
    // read.
    if (payload < aggTypes.size() && aggTypes[payload].isDecimal()) {
        origin.reads.emplace_back(aggregated, payload);
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// Operand bounds and chain types
// ---------------------------------------------------------------------------------------------------------------

KnownValues ColumnOrigin::aggregateValues() const {
    // What is known of a group key comes from the aggregated column itself, whereas a least,
    // largest or total value takes the range kept for its own state in the aggregate table.
    if (aggregate == Aggregated::KEY) {
        return copiedAggregateValues();
    }
    // A result is bounded by the values it took, as the same values are once an earlier rule's head stores them: a
    // total of values none negative can pass their type's largest, and a group's least or largest value be
    // negative only where one of the column's is.
    const ColumnValueRange range =
        aggregated->aggregateTable ? aggregated->aggregateTable->resultRange(state) : ColumnValueRange{};
    if (!range.nonNegative) {
        return KnownValues{};
    }
    // The largest value is passed on only with a bound and is 0 otherwise, so a reader must test
    // the second flag before using the number: a range bounded by 40 gives {true, true, 40}, an
    // unbounded one {true, false, 0}.
    return {true, range.bounded, range.bounded ? range.largest : 0};
}

// Collects the DECIMAL columns this column's values go back to: its own stored column first, then
// the reads inherited from operands. The list is transitive: with B = A + 1 and C = B + 1, where A
// comes from a DECIMAL column that passes the test below, C lists A's column as well.
void ColumnOrigin::appendNoRowReads(std::vector<std::pair<const PredicateTables*, uint64_t>>& into) const {
    auto append = [&](const PredicateTables* read, uint64_t readColumn) {
        // The search keeps a pair from being added twice, so D = A + A notes one read.
        if (std::find(into.begin(), into.end(), std::make_pair(read, readColumn)) == into.end()) {
            into.emplace_back(read, readColumn);
        }
    };
    // Only a DECIMAL can give way: other columns are left out, so that planning rules of no DECIMAL notes nothing.
    if (tables != nullptr && !tables->heldRowsAsRequestStarted() && !tables->getPredicate()->isAggregateInternal() &&
        column < tables->types.size() && tables->types[column].isDecimal()) {
        append(tables, column);
    }
    for (const auto& [read, readColumn] : reads) {
        append(read, readColumn);
    }
}

std::string ColumnOrigin::textCauseOfValues() const {
    // A cause recorded on the column itself takes precedence; the table is asked only when there
    // is none.
    return textCause.empty() && tables != nullptr ? tables->textCause(column) : textCause;
}

KnownValues ColumnOrigin::copiedAggregateValues() const {
    // A key or the least or largest of values is one of them; their sum is none negative where they are.
    const ColumnValueRange range = aggregated->derivedRange(payload);
    if (!range.nonNegative) {
        return KnownValues{};
    }
    // A sum loses the upper bound because it can pass the values it adds: a column within 0 to 10
    // can total 30 over three rows. A key or an extreme is one of the column's values, so it keeps
    // the 10.
    const bool kept = aggregate != Aggregated::SUM && range.bounded;
    return {true, kept, kept ? range.largest : 0};
}

// Tells for each operand whether it is known to be none negative and how large it can get. Cheap
// facts come first: a constant, the type, an earlier computation, a count. Operands that need
// stored rows wait for a second pass. The work stops at the first operand that is not an integer
// or may be negative, and operands not settled by then keep the default of nothing known.
std::vector<KnownValues> PhysicalOptimizer::knownValuesAt(const std::vector<uint64_t>& columns,
                                                          const std::vector<LogicalType>& types) const {
    auto isInteger = [](const LogicalType& type) {
        // The range test relies on the integer ids lying together in the enum: an id inserted
        // between TINYINT and UBIGINT would count as an integer here.
        return type.getLogicalTypeId() >= LogicalTypeId::TINYINT && type.getLogicalTypeId() <= LogicalTypeId::UBIGINT;
    };
    std::vector<KnownValues> known(columns.size());
    std::vector<uint64_t> stored;
    for (uint64_t k = 0; k < columns.size(); k++) {
        // A column without an origin entry is judged by its type alone.
        const ColumnOrigin* origin = columns[k] < columnOrigins.size() ? &columnOrigins[columns[k]] : nullptr;
        const LogicalType& type = types[k];
        if (!isInteger(type)) {
            return known;
        }
        // The constant is tried before the type because it says more: 7 gives {true, true, 7}
        // whatever the width of its type. A signed -3 gives {false, false, 0}, which ends the loop
        // below.
        if (origin && origin->constant) {
            const Value& constant = *origin->constant;
            dispatchStorage(constant.getPhysicalType(), [&](auto tag) {
                using T = typename decltype(tag)::type;
                if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
                    const T value = constant.getValueUnsafe<T>();
                    known[k] = {value >= 0, value >= 0, value >= 0 ? static_cast<uint64_t>(value) : 0};
                } else if constexpr (std::is_integral_v<T>) {
                    known[k] = {true, true, static_cast<uint64_t>(constant.getValueUnsafe<T>())};
                }
            });
        } else if (isUnsigned(type)) {
            known[k] = KnownValues::ofType(type);
        } else if (origin && origin->computed.nonNegative) {
            // Filled in when an earlier assignment of this rule computed the column, so bounds
            // carry from one assignment to the next.
            known[k] = origin->computed;
        } else if (origin && origin->count) {
            // A count cannot be negative, but nothing here limits how large it is.
            known[k] = {true, false, 0};
        } else if (origin &&
                   (origin->aggregated != nullptr || (origin->tables && !origin->tables->isRecursive() &&
                                                      !origin->tables->getPredicate()->isAggregateInternal()))) {
            // The entry keeps its default until the second pass, so an early return for a later
            // operand spares the row lookup. A column read directly from a recursive predicate
            // does not get here: its rows can still grow while the rule runs, so it counts as
            // unknown and ends the loop.
            stored.push_back(k);
            continue;
        }
        if (!known[k].nonNegative) {
            return known;
        }
    }
    // The rows are read last: they matter only when every other operand is none negative. A predicate read
    // outside a recursion of its own is complete while the rule runs, so its rows bound the values.
    for (uint64_t k : stored) {
        // The index needs no check: only operands whose origin was found in the first pass are
        // listed.
        const ColumnOrigin& origin = columnOrigins[columns[k]];
        if (origin.aggregated != nullptr) {
            known[k] = origin.aggregateValues();
            if (!known[k].nonNegative) {
                return known;
            }
            continue;
        }
        const ColumnValueRange range = origin.tables->storedRange(origin.column);
        if (!range.nonNegative) {
            return known;
        }
        known[k] = {true, true, range.largest};
    }
    return known;
}

// Finds the type of an arithmetic chain with the help of what is known of its operands. A chain
// with a subtraction gets no such help, since operands that are none negative can still give a
// negative value, as 3 - 5 does, and no stored range is looked up for it. What is known of the
// chain's own value is handed back through result.
LogicalType PhysicalOptimizer::chainTypeAt(const std::vector<uint64_t>& columns, const std::vector<LogicalType>& types,
                                           const std::vector<Operator>& operators, KnownValues* result) const {
    if (std::find(operators.begin(), operators.end(), Operator::SUB) != operators.end()) {
        return Expression::getResultType(types, operators, std::vector<KnownValues>(types.size()), result);
    }
    return Expression::getResultType(types, operators, knownValuesAt(columns, types), result);
}

// ---------------------------------------------------------------------------------------------------------------
// Columns and types
// ---------------------------------------------------------------------------------------------------------------

void PhysicalOptimizer::addColumn(const std::string& name, const LogicalType& type) {
    // A name gets its column once. The classical and external handlers look in variableColumns
    // before calling, because they may meet a bound variable; an assignment does not, so X = Y + 1
    // with X already bound ends in this error.
    if (variableColumns.count(name)) {
        ErrorHandler::errorGeneric("Optimizer: variable " + name + " is assigned after it was bound in rule " +
                                   (currentRule ? currentRule->toString() : std::string()));
    }
    // Columns are numbered in binding order, and columnOrigins grows by one in the same call. So
    // columnOrigins[c] describes column c, and back() is the column just added, which callers rely
    // on to fill in its origin.
    uint64_t column = variableColumns.size();
    variableColumns.emplace(name, column);
    variableTypes[name] = type;
    columnOrigins.emplace_back();
}

// Walks the body in its order, since an atom may refer to variables bound by the atoms before it.
// Each handler adds one entry to projectedColumns and one to selectedColumns, empty where nothing
// is selected, so that both lists stay in step with the body atoms.
void PhysicalOptimizer::findColsAndTypes(Rule& rule) {
    currentRule = &rule;
    std::vector<Atom>& body = rule.getBody();
    for (uint64_t i = 0; i < body.size(); i++) {
        Atom& atom = body[i];
        switch (atom.getType()) {
        case AtomType::CLASSICAL: findColsAndTypesClassicalAtom(atom); break;
        case AtomType::BUILTIN: findColsAndTypesBuiltin(atom); break;
        case AtomType::AGGREGATION: findColsAndTypesAggregateAtom(atom); break;
        case AtomType::EXTERNAL: findColsAndTypesExternalAtom(atom, i, body); break;
        default:
            ErrorHandler::errorNotImplemented(
                "Optimizer: find columns implemented only for CLASSICAL, BUILTIN, AGGREGATION and EXTERNAL atoms");
        }
    }
    readTextConstants(rule);
    // The head comes last because it copies the variable types into a list by column; a change to
    // variableTypes made afterwards would not reach that list.
    findHeadColumns(rule);
}

void PhysicalOptimizer::findHeadColumns(Rule& rule) {
    std::vector<Atom>& body = rule.getBody();
    // Sized and filled first because the map need not yield its names in column order.
    columnTypes.assign(variableTypes.size(), LogicalType(LogicalTypeId::UNKNOWN));
    for (const auto& [name, type] : variableTypes) {
        columnTypes[variableColumns.at(name)] = type;
    }
    std::unordered_map<std::string, uint64_t> integerEquals = integerEqualColumns(body);
    std::vector<Atom>& head = rule.getHead();
    for (uint64_t h = 0; h < head.size(); h++) {
        Atom& atom = head[h];
        std::vector<uint64_t> columns;
        for (const Term& term : atom.getTerms()) {
            if (term.type != TermType::VARIABLE || term.isAnonymous()) {
                ErrorHandler::errorGeneric("Optimizer: head term " + term.toString() +
                                           " is not a variable in rule " + rule.toString());
            }
            auto equal = integerEquals.find(variableName(term));
            // The swap goes ahead of the lookup by name. With D a DOUBLE in column 0, N a BIGINT
            // in column 1 and a body comparison D == N, a head p(D) takes column 1.
            columns.push_back(equal != integerEquals.end() ? equal->second : columnOf(variableName(term), &rule));
        }
        if (atom.getType() == AtomType::EXTERNAL) {
            std::vector<LogicalType> types;
            for (uint64_t column : columns) {
                // Taken after the swap above, so an external head atom is bound with the integer
                // type where such an equality holds.
                types.push_back(columnTypes[column]);
            }
            std::vector<std::string> names;
            std::vector<Atom> noAtoms;
            context.setWritingRule(rule.position);
            // Head atoms are numbered after those of the body: with three body atoms the first
            // head atom has index 3, which no body atom uses.
            bindExternalAtom(body.size() + h, atom, types, names, noAtoms);
        }
        headColumns.push_back(std::move(columns));
    }
}

std::unordered_map<std::string, uint64_t> PhysicalOptimizer::integerEqualColumns(const std::vector<Atom>& body) {
    // A float variable that the body requires to equal an integer one holds an integer value: the head takes
    // it from the integer column, so that comparing with a float never turns an integer column into floats.
    auto isFloat = [](const LogicalType& type) {
        return type.getLogicalTypeId() == LogicalTypeId::FLOAT || type.getLogicalTypeId() == LogicalTypeId::DOUBLE;
    };
    auto isInteger = [](const LogicalType& type) {
        const LogicalTypeId id = type.getLogicalTypeId();
        return id >= LogicalTypeId::TINYINT && id <= LogicalTypeId::UBIGINT;
    };
    std::unordered_map<std::string, uint64_t> result;
    for (const Atom& atom : body) {
        // Only an equality that stands alone must hold for each row. Inside an OR another
        // comparison may be the true one, so it proves nothing about the float.
        if (atom.getType() != AtomType::BUILTIN || atom.isOrBuiltin() || atom.getBinop() != Binop::EQ ||
            atom.getTerms().size() != 2) {
            continue;
        }
        const Term& left = atom.getTerms()[0];
        const Term& right = atom.getTerms()[1];
        if (left.type != TermType::VARIABLE || right.type != TermType::VARIABLE || left.isAnonymous() ||
            right.isAnonymous()) {
            continue;
        }
        // The equality may be written either way round, so each side is tried as the float; at
        // most one try can match.
        for (int side = 0; side < 2; side++) {
            const std::string& floatName = variableName(side == 0 ? left : right);
            const std::string& integerName = variableName(side == 0 ? right : left);
            auto floatType = variableTypes.find(floatName);
            auto integerType = variableTypes.find(integerName);
            // When one float equals several integers, the first such equality in the body decides
            // which column the head takes.
            if (floatType != variableTypes.end() && integerType != variableTypes.end() &&
                isFloat(floatType->second) && isInteger(integerType->second) && !result.count(floatName)) {
                result.emplace(floatName, variableColumns.at(integerName));
            }
        }
    }
    return result;
}

// Records in two parallel lists which column a term fills and which table position it comes from.
// If p(X, _, Y) is the first atom of the body and X and Y differ, projected is 0, 1 and selected
// is 0, 2; the anonymous term appears in neither.
void PhysicalOptimizer::findColsAndTypesClassicalAtom(Atom& atom) {
    std::vector<uint64_t> projected;
    std::vector<uint64_t> selected;
    PredicateTables* tables = tablesOf(atom.getPredicate());
    const std::vector<LogicalType>& types = tables->types;
    const std::vector<Term>& terms = atom.getTerms();
    for (uint64_t i = 0; i < terms.size(); i++) {
        const Term& term = terms[i];
        if (term.isAnonymous()) {
            continue;
        }
        if (term.type != TermType::VARIABLE) {
            ErrorHandler::errorGeneric("Optimizer: term " + term.toString() + " of " + atom.toString() +
                                       " is not a variable");
        }
        const std::string& name = variableName(term);
        // A variable bound earlier keeps its column, type and origin, and this atom only refers to
        // it.
        if (!variableColumns.count(name)) {
            addColumn(name, i < types.size() ? types[i] : LogicalType(LogicalTypeId::UNKNOWN));
            // A negated atom supplies no rows, so a variable first met there is not tied to the
            // table's values.
            if (!atom.isNegative()) {
                columnOrigins.back().tables = tables;
                columnOrigins.back().column = i;
            }
        }
        projected.push_back(variableColumns[name]);
        selected.push_back(i);
    }
    projectedColumns.push_back(std::move(projected));
    selectedColumns.push_back(std::move(selected));
}

void PhysicalOptimizer::findColsAndTypesBuiltin(Atom& atom) {
    readTextInDifferences(atom);
    refuseDecimalProductScales(atom);
    std::vector<std::string> names;
    std::vector<Term>& terms = atom.getTerms();
    if (atom.isConstantAssignment()) {
        // Read with the variable as the target whichever side it stands on.
        const bool targetFirst = terms[0].type == TermType::VARIABLE;
        const Term& target = targetFirst ? terms[0] : terms[1];
        const Term& constant = targetFirst ? terms[1] : terms[0];
        addColumn(variableName(target), LogicalType(physicalTypeToLogicalType(constant.getPhysicalType())));
        // The value is kept, not only its type, so that knownValuesAt can bound later arithmetic
        // by the exact number.
        columnOrigins.back().constant = constant.value;
        names.push_back(variableName(target));
    } else if (atom.isOrBuiltin() || atom.getBinop() != Binop::ASSIGN) {
        // A comparison adds no column; its variables are looked up at the end of the method. In an
        // OR the names of the comparisons follow one another: A < B or A > C lists A, B, A, C.
        for (const Term& term : terms) {
            appendComparisonNames(term, names, currentRule);
        }
    } else {
        if (terms.size() != 2 || terms[0].type != TermType::VARIABLE) {
            ErrorHandler::errorGeneric("Optimizer: cannot assign to " + atom.toString());
        }
        const Term& value = terms[1];
        LogicalType type(LogicalTypeId::UNKNOWN);
        KnownValues computed;
        std::vector<std::string> operands;
        if (value.type == TermType::VARIABLE) {
            operands.push_back(variableName(value));
            columnOf(operands[0]);
            type = variableTypes.at(operands[0]);
        } else if (value.type == TermType::ARITH) {
            appendComparisonNames(value, operands, currentRule);
            std::vector<LogicalType> operandTypes;
            std::vector<uint64_t> operandColumns;
            for (const std::string& name : operands) {
                // Operands are looked up before the target gets its column, so X = X + 1 cannot
                // read the column it is about to create.
                operandColumns.push_back(columnOf(name));
                operandTypes.push_back(variableTypes.at(name));
            }
            // An integer operand of DECIMAL arithmetic keeps its type: the DECIMAL kernels take each integer
            // type exactly, where a UBIGINT read as DECIMAL(18,0) storage would turn 2^63 and above negative.
            type = chainTypeAt(operandColumns, operandTypes, value.operators, &computed);
        } else {
            ErrorHandler::errorGeneric("Optimizer: cannot assign " + value.toString() + " in " + atom.toString());
        }
        const std::string& target = variableName(terms[0]);
        addColumn(target, type);
        if (value.type == TermType::VARIABLE) {
            // A copy of a column has that column's values.
            columnOrigins.back() = ColumnOrigin(columnOrigins[columnOf(operands[0])]);
        } else {
            // Known values are kept for a BIGINT result alone. A later chain that reads a computed
            // column of another signed type learns nothing from here, while an unsigned one is
            // still bounded by its type.
            if (type.getLogicalTypeId() == LogicalTypeId::BIGINT) {
                columnOrigins.back().computed = computed;
            }
            std::vector<std::pair<const PredicateTables*, uint64_t>> reads;
            for (const std::string& name : operands) {
                // Merging the reads of each operand is what carries a DECIMAL source through
                // several assignments.
                columnOrigins[columnOf(name)].appendNoRowReads(reads);
            }
            columnOrigins.back().reads = std::move(reads);
        }
        // The target leads and the operands follow in the order of the term: X = A + B projects
        // the columns of X, A and B.
        names.push_back(target);
        names.insert(names.end(), operands.begin(), operands.end());
    }
    std::vector<uint64_t> projected;
    projected.reserve(names.size());
    for (const std::string& name : names) {
        projected.push_back(columnOf(name));
    }
    projectedColumns.push_back(std::move(projected));
    selectedColumns.emplace_back();
}

// Group variables found in the aggregated atom get their columns first, then each function's
// result gets one, typed by the function registered for its name and the aggregated column's type.
// Only the result columns are projected.
void PhysicalOptimizer::findColsAndTypesAggregateAtom(Atom& atom) {
    if (atom.getAggsAtoms().empty()) {
        ErrorHandler::errorGeneric("Generic error with aggregates, payload not found");
    }
    Atom& aggAtom = atom.getAggsAtoms()[0];
    PredicateTables* aggregated = tablesOf(aggAtom.getPredicate());
    const std::vector<LogicalType> aggTypes = aggregated->getTypes();
    const std::vector<Term>& aggTerms = aggAtom.getTerms();
    if (atom.hasExplicitGroups()) {
        for (const Term& group : atom.getAggGroupTerms()) {
            if (group.type != TermType::VARIABLE) {
                continue;
            }
            const std::string& name = variableName(group);
            for (uint64_t j = 0; j < aggTerms.size(); j++) {
                // The first position holding the variable gives its type and payload. A group
                // variable that the aggregated atom does not contain gets no column here.
                if (aggTerms[j].type == TermType::VARIABLE && variableName(aggTerms[j]) == name) {
                    addColumn(name, aggTypes[j]);
                    columnOrigins.back().aggregated = aggregated;
                    columnOrigins.back().payload = j;
                    noteAggregatedRead(columnOrigins.back(), aggregated, aggTypes, j);
                    break;
                }
            }
        }
    }
    std::vector<uint64_t> projected;
    std::vector<std::string> functions = atom.getAggregateFunctionNames();
    std::vector<Term> assigned = atom.getAssignmentTerms();
    // Checked ahead of the loop below, which indexes the assigned terms by function.
    if (assigned.size() < functions.size()) {
        ErrorHandler::errorGeneric("Optimizer: aggregate " + atom.toString() + " assigns fewer variables than it has "
                                   "functions");
    }
    // The table's state of each function, when it has one for each.
    const std::vector<uint64_t> states = findPayloadIndices(atom, aggregated);
    for (uint64_t i = 0; i < functions.size(); i++) {
        uint64_t payload = getAggPayloadIndex(atom, i);
        std::shared_ptr<Function> function = context.getFunctionRegister().getFunction(functions[i], {aggTypes[payload]});
        if (!function) {
            ErrorHandler::errorGeneric("Optimizer: unknown aggregate function " + functions[i]);
        }
        addColumn(variableName(assigned[i]), function->returnType);
        ColumnOrigin& origin = columnOrigins.back();
        origin.count = functions[i] == "#count";
        // A count takes no value from the column it counts, so a DECIMAL there has no bearing on
        // it.
        if (!origin.count) {
            noteAggregatedRead(origin, aggregated, aggTypes, payload);
        }
        // states[i] belongs to function i only when the two lists are equally long. Otherwise the
        // origin names no aggregate, and knownValuesAt treats a signed result as possibly
        // negative.
        if ((functions[i] == "#min" || functions[i] == "#max" || functions[i] == "#sum") &&
            states.size() == functions.size()) {
            origin.aggregated = aggregated;
            origin.payload = payload;
            origin.state = states[i];
            origin.aggregate =
                functions[i] == "#sum" ? ColumnOrigin::Aggregated::SUM : ColumnOrigin::Aggregated::EXTREME;
        }
        projected.push_back(variableColumns[variableName(assigned[i])]);
    }
    projectedColumns.push_back(std::move(projected));
    selectedColumns.emplace_back();
}

void PhysicalOptimizer::findColsAndTypesExternalAtom(Atom& atom, uint64_t index, std::vector<Atom>& body) {
    std::vector<LogicalType> types;
    std::vector<std::string> names;
    // Binding runs only when takeTypedOutputs did not deliver the types and names.
    if (!takeTypedOutputs(index, types, names)) {
        bindExternalAtom(index, atom, types, names, body);
    }
    std::vector<uint64_t> projected;
    std::vector<uint64_t> selected;
    for (uint64_t k = 0; k < names.size(); k++) {
        // An output whose variable is already bound adds no column and keeps the earlier type,
        // which is why a missing type is an error only for a new one. It is still projected, onto
        // the column it shares.
        if (!variableColumns.count(names[k])) {
            if (k >= types.size()) {
                ErrorHandler::errorGeneric("Optimizer: " + atom.getExternalFunctionName() + " gave no type for " +
                                           names[k]);
            }
            addColumn(names[k], types[k]);
            auto data = functionData.find(index);
            // The atom may have no function data or a null entry; the cause then stays empty.
            if (data != functionData.end() && data->second) {
                columnOrigins.back().textCause = data->second->textCause(k);
            }
        }
        projected.push_back(variableColumns[names[k]]);
        selected.push_back(k);
    }
    projectedColumns.push_back(std::move(projected));
    selectedColumns.push_back(std::move(selected));
}

} // namespace zelkor
