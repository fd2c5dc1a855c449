/*
 * Translates subqueries of WHERE conditions into rules of their own and returns the atoms that
 * join an outer row to the result. Scalar and IN subqueries follow one path: the body is
 * normalised and generated, then the selected value, then a rule whose head holds the correlation
 * columns followed by that value. SubqueryBody carries the state between the steps; its
 * outerVariables and innerVariables are parallel lists that pair by index. Nested subqueries climb
 * through `around` to find outer rows. A failing step sets `error`, and its caller stops.
 */
#include <algorithm>
#include <unordered_set>

#include "engine/client_context.hpp"
#include "engine/schema.hpp"
#include "sql/datalog_generator.hpp"
#include "sql/sql_query_normalizer.hpp"
#include "sql/sql_terms.hpp"

namespace zelkor::sql {

namespace {

// Every column reference of an expression, through sub-expressions.
void forEachColumn(const ValueExpr& expression, const std::function<void(const QualifiedName&)>& action) {
    for (const ValuePrimary& operand : expression.values) {
        if (operand.isSubExpr()) {
            forEachColumn(operand.getSubExpr(), action);
        } else if (!operand.isConstant) {
            action(operand.qualifier);
        }
    }
}

// Groups are entered, but the subqueries of kinds 2 and 3 are not; only the expressions beside
// them are visited. Outer columns read inside those subqueries are picked up from the generated
// atoms by bindDeeperCorrelations.
void forEachConditionColumn(const Where& where, const std::function<void(const QualifiedName&)>& action) {
    for (const WhereCondition& condition : where.items) {
        switch (condition.index()) {
        case 0:
            forEachColumn(std::get<0>(condition).value1, action);
            forEachColumn(std::get<0>(condition).value2, action);
            break;
        case 1: forEachConditionColumn(std::get<1>(condition).getWhere(), action); break;
        case 2: forEachColumn(std::get<2>(condition).value, action); break;
        default:
            forEachColumn(std::get<3>(condition).value, action);
            for (const ValueExpr& element : std::get<3>(condition).values) {
                forEachColumn(element, action);
            }
        }
    }
}

void renameVariables(Atom& atom, const std::vector<std::string>& from, const std::vector<std::string>& to) {
    for (size_t i = 0; i < from.size(); i++) {
        atom.replaceVariable(from[i], to[i]);
    }
}

void renameVariables(Term& term, const std::vector<std::string>& from, const std::vector<std::string>& to) {
    for (size_t i = 0; i < from.size(); i++) {
        term.replaceVariable(from[i], to[i]);
    }
}

} // namespace

// Fills `out` with the source atoms, then the condition atoms, and with the correlation pairs. The
// subquery is normalised in place, and on success its WHERE is left empty. On failure `out` may be
// partly filled.
bool DatalogGenerator::generateSubqueryBody(SQLStatement& subquery, SubqueryBody& out) {
    if (!subquery.groupby.isEmpty() || !subquery.orderby.empty() || subquery.limit != 0 ||
        subquery.limitedToNone) {
        error = "GROUP BY, ORDER BY and LIMIT are not supported in a WHERE subquery";
        return false;
    }
    // The subquery may read the columns of this statement's sources and of every statement around it, except
    // where it names a source of its own so: the inner name hides the outer one.
    const std::vector<std::string> own = subquery.from.getSourceAliases();
    auto hidden = [&own](const std::string& alias) { return std::find(own.begin(), own.end(), alias) != own.end(); };
    const SQLStatement& around = current != nullptr ? *current : query.statement;
    for (const std::string& alias : around.from.getSourceAliases()) {
        const ColumnSet* columns = query.columnsMap.find(alias);
        if (columns != nullptr && !hidden(alias)) {
            out.visible[alias] = *columns;
            // Scope counts levels outwards. With three nested statements, the innermost sees the
            // middle one's sources at 1 and the outermost's at 2. On equal aliases the nearer
            // source wins, as its entry is already there.
            out.visible[alias].setScope(1);
        }
    }
    if (enclosing != nullptr) {
        for (const auto& [alias, columns] : enclosing->getEntries()) {
            if (!out.visible.contains(alias) && !hidden(alias)) {
                out.visible[alias] = columns;
                out.visible[alias].setScope(columns.getScope() + 1);
            }
        }
    }
    SqlQueryNormalizer normalizer(out.query);
    normalizer.setOuterColumnsMap(out.visible);
    normalizer.normalize();
    // The subquery's SQLQuery has its own name counter. Taking it back after each stage keeps
    // names drawn later for this statement from repeating the subquery's.
    query.nameCounter = out.query.nameCounter;
    if (!normalizer.getErrorMessage().empty()) {
        error = normalizer.getErrorMessage();
        return false;
    }
    // The loop below lifts equalities out of the WHERE and rejoins the rest with AND, which keeps
    // the meaning only if the top-level operators are all AND. Operators inside a group are not
    // looked at here.
    for (SQLOperator op : subquery.where.ops) {
        if (op == SQLOperator::OR) {
            error = "OR in scalar subquery WHERE clause is not yet supported";
            return false;
        }
    }
    // Correlation: an outer column equated to an inner one at the top of the WHERE is replaced by that inner
    // column, which groups the subquery's rows and joins them back to the outer row.
    auto isOuter = [&out](const QualifiedName& column) { return out.visible.contains(column.table); };
    Where remaining;
    // Take `i.k = o.k AND o.k = i.m AND i.v > 5` with o outside. The first equality becomes the
    // pair (o.k, i.k) and leaves the WHERE. The second finds o.k already paired and stays in
    // `remaining`, where the later renaming makes it i.k = i.m. The third stays unchanged.
    for (WhereCondition& condition : subquery.where.items) {
        if (condition.index() == 0 && std::get<0>(condition).op == SQLBinop::EQUAL) {
            const ValuePrimary* left = singleColumn(std::get<0>(condition).value1);
            const ValuePrimary* right = singleColumn(std::get<0>(condition).value2);
            if (left != nullptr && right != nullptr && isOuter(left->qualifier) != isOuter(right->qualifier)) {
                const QualifiedName& outer = isOuter(left->qualifier) ? left->qualifier : right->qualifier;
                const QualifiedName& inner = isOuter(left->qualifier) ? right->qualifier : left->qualifier;
                std::string outerName = SQLQuery::getVariableName(outer.table, outer.name);
                std::string innerName = SQLQuery::getVariableName(inner.table, inner.name);
                bool known = false;
                for (const std::string& name : out.outerVariables) {
                    known = known || name == outerName;
                }
                if (!known) {
                    out.outerVariables.push_back(outerName);
                    out.innerVariables.push_back(innerName);
                    continue;
                }
            }
        }
        if (!remaining.items.empty()) {
            remaining.addOperator(SQLOperator::AND);
        }
        remaining.items.push_back(std::move(condition));
    }
    // The conditions live on in `remaining`; the subquery keeps no moved-from groups.
    subquery.where.clear();
    std::string uncorrelated;
    // Records the first outer column without a pair, such as o.w in `i.v > o.w`: no source atom of
    // the subquery would bind its variable.
    auto checkColumn = [&](const QualifiedName& column) {
        if (!uncorrelated.empty() || !isOuter(column)) {
            return;
        }
        std::string name = SQLQuery::getVariableName(column.table, column.name);
        for (const std::string& known : out.outerVariables) {
            if (known == name) {
                return;
            }
        }
        uncorrelated = column.toString();
        // A source renamed apart from an outer one of its name (a#1) is named as the statement writes it.
        const size_t mark = column.table.find('#');
        if (mark != std::string::npos) {
            uncorrelated = column.table.substr(0, mark) + "." + column.name;
        }
    };
    forEachConditionColumn(remaining, checkColumn);
    for (const ValueExpr& item : subquery.select.items) {
        forEachColumn(item, checkColumn);
    }
    if (!uncorrelated.empty()) {
        error = "Correlated column " + uncorrelated + " must be compared with = in the subquery";
        return false;
    }
    // The inner generator works on the subquery's query but shares `result`, so its rules land
    // beside this statement's and its failures show in `error` here.
    DatalogGenerator inner(out.query, result, &out.visible);
    inner.appendSourceAtoms(subquery, out.atoms);
    if (!error.empty()) {
        return false;
    }
    out.sources = out.atoms.size();
    // Set before the conditions are generated, because a subquery among them may call
    // outerRowAtoms, which reads the sources through these fields and climbs on through `around`.
    inner.currentBody = &out.atoms;
    inner.currentSources = out.sources;
    inner.around = this;
    inner.generateBinopAtoms(out.atoms, remaining);
    query.nameCounter = out.query.nameCounter;
    if (!error.empty()) {
        return false;
    }
    // Renaming follows the conditions so that outer columns in them read their inner partner: with
    // the pair (o.k, i.k), `i.v > o.k` becomes i.v > i.k.
    for (Atom& atom : out.atoms) {
        renameVariables(atom, out.outerVariables, out.innerVariables);
    }
    return bindDeeperCorrelations(out);
}

// Say o has a subquery over m, which has one over i with i.k = o.k. Joining i's result brings the
// variable of o.k into m's body, where no pair covers it. A new rule collects the o.k values, its
// head atom joins m's body, and o.k is paired with itself.
bool DatalogGenerator::bindDeeperCorrelations(SubqueryBody& out) {
    // A subquery of the subquery may be correlated with a column of this statement: the subquery then reads that
    // column as a correlated one of its own, grouped by it over the distinct values this statement's rows hold.
    std::vector<std::string> names;
    for (const Atom& atom : out.atoms) {
        atom.getVariablesList(names);
    }
    std::vector<std::string> deeper;
    for (const std::string& name : names) {
        if (out.visible.hasVariable(name) &&
            std::find(out.outerVariables.begin(), out.outerVariables.end(), name) == out.outerVariables.end() &&
            std::find(out.innerVariables.begin(), out.innerVariables.end(), name) == out.innerVariables.end() &&
            std::find(deeper.begin(), deeper.end(), name) == deeper.end()) {
            deeper.push_back(name);
        }
    }
    if (deeper.empty()) {
        return true;
    }
    std::vector<Atom> rows;
    const std::string unbound = outerRowAtoms(deeper, rows);
    if (!unbound.empty()) {
        error = "Correlated column " + unbound + " is a column of no statement around the subquery";
        return false;
    }
    zelkor::Predicate* values = createPredicate(query.generatePredicateName(), deeper.size());
    // Without the set, two outer rows with o.k = 7 would give that key twice, and each matching
    // subquery row would enter a SUM or COUNT twice.
    values->setDistinct();
    std::vector<Term> keys;
    for (const std::string& name : deeper) {
        keys.push_back(variable(name));
        out.outerVariables.push_back(name);
        out.innerVariables.push_back(name);
    }
    std::vector<Term> headKeys = keys;
    Atom head = Atom::createClassicalAtom(values, std::move(headKeys));
    result.rules.emplace_back(head, rows);
    // The key atom goes behind the last source and ahead of the conditions that read its
    // variables, and counts as a source from here on.
    out.atoms.insert(out.atoms.begin() + static_cast<std::ptrdiff_t>(out.sources),
                     Atom::createClassicalAtom(values, std::move(keys)));
    out.sources++;
    return true;
}

// Needs the body generated first, as the renaming uses its pairs, and a select list of one item,
// which callers check. A constant or computed item gets an atom in the body that assigns it to a
// variable.
bool DatalogGenerator::generateSubqueryValue(SQLStatement& subquery, SubqueryBody& out, Term& value) {
    const ValueExpr& item = subquery.select.items[0];
    if (item.toString(false) == "*") {
        std::vector<QualifiedName> columns = getAllQualifiedNames(subquery, out.query.columnsMap);
        if (columns.empty()) {
            error = "COUNT(*) needs a FROM source with at least one column";
            return false;
        }
        value = variable(SQLQuery::getVariableName(columns[0].table, columns[0].name));
        return true;
    }
    value = generateTermFromValueExpr(item);
    renameVariables(value, out.outerVariables, out.innerVariables);
    if (value.type != TermType::VARIABLE) {
        value = assignToVariable(std::move(value), out.atoms);
    }
    return true;
}

Atom DatalogGenerator::rowsOfSource(const Atom& atom) {
    // A later file source is read through a rule that the conditions on it may join, atoms over the outer rows
    // among them: those rows are read from the file itself.
    SQLStatement& statement = current != nullptr ? *current : query.statement;
    for (size_t i = 1; atom.getPredicate() != nullptr && i < statement.from.items.size(); i++) {
        FromItem& item = statement.from.items[i];
        auto named = sourceNames.find(item.alias);
        if (item.type == FromItemType::EXT_TABLE && named != sourceNames.end() &&
            named->second == atom.getPredicate()->getName()) {
            return generateFirstExtAtomFromTable(item);
        }
    }
    return atom.clone();
}

// Appends the source atoms that bind the asked variables; returns an empty string, or the first
// name still unbound at the outermost statement. Conditions are not copied, so the rows may hold
// keys that no final outer row has; those later join nothing.
std::string DatalogGenerator::outerRowAtoms(const std::vector<std::string>& variables, std::vector<Atom>& rows) {
    std::unordered_set<std::string> bound;
    std::vector<std::string> names;
    for (size_t i = 0; currentBody != nullptr && i < currentSources && i < currentBody->size(); i++) {
        const Atom& atom = (*currentBody)[i];
        names.clear();
        atom.getVariablesList(names);
        const bool binds = std::any_of(names.begin(), names.end(), [&variables](const std::string& name) {
            return std::find(variables.begin(), variables.end(), name) != variables.end();
        });
        // An atom is taken whole, so all its variables count as bound. With no variables asked
        // for, only the first source is taken.
        if (binds || (variables.empty() && rows.empty())) {
            rows.push_back(rowsOfSource(atom));
            bound.insert(names.begin(), names.end());
        }
    }
    std::vector<std::string> unbound;
    for (const std::string& name : variables) {
        if (bound.count(name) == 0) {
            unbound.push_back(name);
        }
    }
    if (unbound.empty()) {
        return "";
    }
    // Columns of a statement further out: its rows, beside this one's.
    return around != nullptr ? around->outerRowAtoms(unbound, rows) : unbound[0];
}

// The aggregate rule gives no row for an empty group, where SQL's COUNT gives 0. With outer keys 1
// and 2 and three subquery rows for key 1, the first rule copies (1, 3) and the second adds (2,
// 0). Null means failure, with `error` set.
zelkor::Predicate* DatalogGenerator::countWithZeros(zelkor::Predicate* counts,
                                                    const std::vector<std::string>& outerVariables) {
    // The outer rows the count is read for: the statement's source atoms that bind its correlated columns, or its
    // first source when it has none.
    std::vector<Atom> rows;
    const std::string unbound = outerRowAtoms(outerVariables, rows);
    if (!unbound.empty()) {
        error = "COUNT in a subquery correlated with " + unbound + ", which no statement around it has";
        return nullptr;
    }
    if (rows.empty()) {
        error = "COUNT(*) needs a FROM source with at least one column";
        return nullptr;
    }
    // A group with rows has its count; every other outer row counts 0. A set: each key has one count.
    zelkor::Predicate* withZeros = createPredicate(query.generatePredicateName(), outerVariables.size() + 1);
    withZeros->setDistinct();
    std::vector<Term> keys;
    for (const std::string& name : outerVariables) {
        keys.push_back(variable(name));
    }
    std::vector<Term> counted = keys;
    counted.push_back(variable(query.generateVarName()));
    std::vector<Term> countedHead = counted;
    Atom copied = Atom::createClassicalAtom(withZeros, std::move(countedHead));
    Atom groupCount = Atom::createClassicalAtom(counts, std::move(counted));
    result.rules.emplace_back(copied, groupCount);

    std::vector<Term> missing = keys;
    // The wildcard lets the negation ask whether the key has a count at all, whatever its number.
    missing.push_back(variable("_"));
    Atom none = Atom::createClassicalAtom(counts, std::move(missing));
    none.setNegative(true);
    rows.push_back(std::move(none));
    std::vector<Term> zeroHead = keys;
    // Typed as COUNT gives its counts, so that the two rules need no cast between them.
    Value zeroCount(uint64_t{0});
    zeroHead.push_back(Term(zeroCount));
    Atom zero = Atom::createClassicalAtom(withZeros, std::move(zeroHead));
    result.rules.emplace_back(zero, rows);
    return withZeros;
}

// Emits the aggregate's rule and appends the atom that reads it to `atoms`. With `given`, the
// caller supplies `value` and the join itself tests equality; otherwise a fresh variable is drawn
// and handed back in `value`.
bool DatalogGenerator::readScalarSubquery(SQLStatement& subquery, std::vector<Atom>& atoms, Term& value, bool given) {
    if (subquery.select.items.size() != 1) {
        error = "Scalar subquery in WHERE must return exactly one column";
        return false;
    }
    AggregateFunctionType function = subquery.select.aggFunctions[0];
    if (function == AggregateFunctionType::NONE) {
        error = "Scalar subquery in WHERE must use an aggregate function (MAX, MIN, AVG, SUM, COUNT)";
        return false;
    }
    SubqueryBody body(subquery, query);
    Term aggregated;
    if (!generateSubqueryBody(subquery, body) || !generateSubqueryValue(subquery, body, aggregated)) {
        return false;
    }
    std::vector<Term> terms{std::move(aggregated), variable(SQLQuery::ID_VAR)};
    std::vector<Term> groups;
    std::vector<Term> head;
    // Group keys come first in the head, in pair order, then the aggregate. The reading atom lists
    // the outer variables in that order: with the pair (o.k, i.k), a head p(i.k, s) is read as
    // p(o.k, x).
    for (const std::string& name : body.innerVariables) {
        groups.push_back(variable(name));
        head.push_back(variable(name));
    }
    std::vector<Term> readers = terms;
    readers.insert(readers.end(), groups.begin(), groups.end());
    // Has to run before the aggregate is built, which moves the atoms, terms and groups away.
    keepSourceRows(body.atoms, body.sources, readers);
    Term aggregateValue = variable(query.generateVarName());
    head.push_back(aggregateValue);
    Term noBound;
    Atom aggregate = Atom::createAggregateAtom(function, Binop::ASSIGN, Binop::NONE, aggregateValue, noBound,
                                               std::move(terms), std::move(body.atoms), std::move(groups));
    zelkor::Predicate* predicate = createPredicate(query.generatePredicateName(), head.size());
    Atom headAtom = Atom::createClassicalAtom(predicate, std::move(head));
    result.rules.emplace_back(headAtom, aggregate);
    // Other aggregates give no row for an empty group, so the join drops that outer row, as SQL's
    // comparison with NULL would.
    if (function == AggregateFunctionType::COUNT) {
        predicate = countWithZeros(predicate, body.outerVariables);
        if (predicate == nullptr) {
            return false;
        }
    }
    // The outer row joins the subquery's value of its group.
    std::vector<Term> keys;
    for (const std::string& name : body.outerVariables) {
        keys.push_back(variable(name));
    }
    if (!given) {
        value = variable(query.generateVarName());
    }
    keys.push_back(value);
    atoms.push_back(Atom::createClassicalAtom(predicate, std::move(keys)));
    return true;
}

// An empty list means failure, with `error` set; on success it holds at least the atom that reads
// the subquery. The cast relies on SQLBinop sharing Binop's numbers.
std::vector<Atom> DatalogGenerator::generateScalarSubqueryAtoms(SubqueryPredicate& compared) {
    std::vector<Atom> atoms;
    const auto op = static_cast<Binop>(compared.op);
    if (compared.leftSubquery) {
        // Each subquery's value for the outer row, then the two compared: a row that either gives no value
        // (an aggregate of no rows other than COUNT, SQL's NULL) is not kept.
        Term left;
        Term right;
        if (!readScalarSubquery(*compared.leftSubquery, atoms, left, false) ||
            !readScalarSubquery(*compared.subquery, atoms, right, false)) {
            return {};
        }
        atoms.push_back(comparison(std::move(left), std::move(right), op));
        return atoms;
    }
    // A lone column equal to the value is joined with it; anything else is compared with it.
    const bool joined = compared.op == SQLBinop::EQUAL && singleColumn(compared.value) != nullptr;
    // For o.v = (SELECT MAX...) the variable of o.v fills the last place, p(o.k, o.v). For o.v >
    // (SELECT MAX...) a fresh x does, p(o.k, x), and the comparison o.v > x follows.
    Term value = joined ? generateTermFromValueExpr(compared.value) : Term();
    if (!readScalarSubquery(*compared.subquery, atoms, value, joined)) {
        return {};
    }
    if (!joined) {
        atoms.push_back(comparison(generateTermFromValueExpr(compared.value), std::move(value), op));
    }
    return atoms;
}

// For o.x IN (SELECT i.y FROM i WHERE i.k = o.k) the rule's head is p(i.k, i.y), and the outer row
// gets p(o.k, o.x), negated for NOT IN. An empty list means failure.
std::vector<Atom> DatalogGenerator::generateInSubqueryAtoms(InPredicate& in) {
    SQLStatement& subquery = *in.subquery;
    if (subquery.select.items.size() != 1) {
        error = "IN/NOT IN subquery must return exactly one column";
        return {};
    }
    if (subquery.select.aggFunctions[0] != AggregateFunctionType::NONE) {
        // IN over an aggregate is a comparison with the one value.
        SubqueryPredicate compared;
        compared.op = in.negated ? SQLBinop::UNEQUAL : SQLBinop::EQUAL;
        compared.value = in.value;
        // Lent to `compared` and given back after the call, on failure too, so that `in` stays
        // whole.
        compared.subquery = std::move(in.subquery);
        std::vector<Atom> atoms = generateScalarSubqueryAtoms(compared);
        in.subquery = std::move(compared.subquery);
        return atoms;
    }
    SubqueryBody body(subquery, query);
    Term value;
    if (!generateSubqueryBody(subquery, body) || !generateSubqueryValue(subquery, body, value)) {
        return {};
    }
    std::vector<Term> head;
    for (const std::string& name : body.innerVariables) {
        head.push_back(variable(name));
    }
    head.push_back(std::move(value));
    // A semi-join: each value once, however many subquery rows give it.
    zelkor::Predicate* predicate = createPredicate(query.generatePredicateName(), head.size());
    predicate->setDistinct();
    Atom headAtom = Atom::createClassicalAtom(predicate, std::move(head));
    result.rules.emplace_back(headAtom, body.atoms);

    std::vector<Atom> atoms;
    std::vector<Term> terms;
    for (const std::string& name : body.outerVariables) {
        terms.push_back(variable(name));
    }
    // Comes before the membership atom is added, so atoms that a computed value needs precede it.
    terms.push_back(generateAtomTerm(in.value, atoms));
    Atom member = Atom::createClassicalAtom(predicate, std::move(terms));
    member.setNegative(in.negated);
    atoms.push_back(std::move(member));
    return atoms;
}

} // namespace zelkor::sql
