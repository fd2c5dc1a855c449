/*
 * Turns a normalised SQL statement into Datalog rules appended to result.rules. Each statement
 * first collects body atoms for its FROM sources, with the rules of FROM subqueries and later
 * external tables appended on the way, then becomes a plain, grouped or aggregate rule that takes
 * in the select list, WHERE conditions and ORDER BY. Order matters: a statement's own rule goes in
 * last, so generate() and the COPY export take the last rule as the result. Column positions
 * follow the iteration order of query.columnsMap, shared by writers and readers of a source. A
 * failure is left as text in the shared error string, which callers test before going on.
 */
#include "sql/datalog_generator.hpp"

#include <algorithm>
#include <cctype>
#include <unordered_map>
#include <unordered_set>

#include "engine/client_context.hpp"
#include "engine/schema.hpp"
#include "sql/sql_query_normalizer.hpp"
#include "sql/sql_terms.hpp"
#include "storage/files/file_system.hpp"

namespace zelkor::sql {

namespace {

Term columnVariable(const QualifiedName& column) {
    return variable(SQLQuery::getVariableName(column.table, column.name));
}

Term operandTerm(const ValuePrimary& operand) {
    if (operand.isSubExpr()) {
        Term inner = DatalogGenerator::generateTermFromValueExpr(operand.getSubExpr());
        // In a * (b + c) the inner sum becomes one operand of a flat outer term, so its grouping
        // has to be marked on it. A lone column in parentheses comes back as a plain variable and
        // needs no mark.
        if (inner.type == TermType::ARITH) {
            inner.setParenthesized(true);
        }
        return inner;
    }
    if (operand.isConstant) {
        Value copy = operand.value;
        return Term(copy);
    }
    return columnVariable(operand.qualifier);
}

// The variable of the first column operand of an expression, or empty.
std::string firstColumnVariable(const ValueExpr& expression) {
    // Looks at top-level operands and does not enter parentheses: (a + b) * c gives the variable
    // of c, and (a + b) * 2 gives the empty string.
    for (const ValuePrimary& operand : expression.values) {
        if (!operand.isConstant && !operand.isSubExpr()) {
            return SQLQuery::getVariableName(operand.qualifier.table, operand.qualifier.name);
        }
    }
    return std::string();
}

// The variables of the GROUP BY columns, each once.
std::vector<Term> groupVariables(const SQLStatement& statement) {
    std::vector<Term> groups;
    std::unordered_set<std::string> seen;
    for (const ValueExpr& item : statement.groupby.items) {
        // An item without a top-level column adds no group. Groups keep the order of first
        // appearance: GROUP BY a, b, a gives a, b.
        std::string name = firstColumnVariable(item);
        if (!name.empty() && seen.insert(name).second) {
            groups.push_back(variable(name));
        }
    }
    return groups;
}

bool isCountStar(const ValueExpr& item, AggregateFunctionType function) {
    return function == AggregateFunctionType::COUNT && item.toString(false) == "*";
}

// Whether `name` is a column variable alias.column of a column that `alias` owns.
bool ownsVariable(const std::string& name, const std::string& alias, const ColumnSet& columns) {
    // The length test comes first: it keeps the index of the dot in range and demands at least one
    // character after it. With alias "t", "t.x" goes on to look up "x", "t." is too short, and
    // "t1.x" fails because its second character is not a dot.
    if (name.size() <= alias.size() + 1 || name.compare(0, alias.size(), alias) != 0 || name[alias.size()] != '.') {
        return false;
    }
    return columns.contains(name.substr(alias.size() + 1));
}

// An item's text as written; an item that no select list wrote prints its expression.
std::string itemText(const ValueExpr& item, AggregateFunctionType function) {
    if (!item.writtenText.empty()) {
        return item.writtenText;
    }
    if (function == AggregateFunctionType::NONE) {
        return item.toString(false);
    }
    // The function's name in the atom starts with a mark, which substr(1) drops before the rest is
    // upper-cased. The lambda takes unsigned char because toupper is undefined for negative char
    // values.
    std::string name = Atom::getAggFunction(function).substr(1);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
    return name + "(" + item.toString(false) + ")";
}

// The name of a lone column in its source: a FROM subquery's column is named as that subquery names it.
std::string sourceColumnName(const SQLStatement& statement, const ValueExpr& item, const ValuePrimary& column) {
    for (const SQLStatement& subquery : statement.from.subQueries) {
        if (subquery.alias != column.qualifier.table) {
            continue;
        }
        const std::vector<ValueExpr>& items = subquery.select.items;
        for (size_t i = 0; i < items.size(); i++) {
            if (items[i].alias == column.qualifier.name) {
                // One index fits both lists, since resultColumnNames returns one name per select
                // item. The two functions call each other, so a column passed up through nested
                // FROM subqueries is followed down to the level that named it.
                return resultColumnNames(subquery)[i];
            }
        }
    }
    // The alias that normalising derived keeps the spelling the statement gave the column; it carries the
    // source where two sources share the name.
    const std::string prefix = column.qualifier.table + ".";
    // For source "t" the alias "t.Name" gives "Name". An alias that is only the prefix is returned
    // whole, so stripping never leaves an empty name.
    if (item.alias.size() > prefix.size() && item.alias.compare(0, prefix.size(), prefix) == 0) {
        return item.alias.substr(prefix.size());
    }
    return item.alias;
}

} // namespace

// Works in three passes: propose a name for each item, qualify lone columns whose name is in use,
// then number what still clashes. For a.id, b.id, b.id the proposals are all "id"; the first keeps
// it, the others become "b.id", and the last of these ends as "b.id_1".
std::vector<std::string> resultColumnNames(const SQLStatement& statement) {
    const std::vector<ValueExpr>& items = statement.select.items;
    std::vector<std::string> names(items.size());
    // Items named by a lone column may yield their name to another item: they keep their source then.
    std::vector<const ValuePrimary*> columns(items.size(), nullptr);
    for (size_t i = 0; i < items.size(); i++) {
        const ValueExpr& item = items[i];
        const AggregateFunctionType function = statement.select.aggFunctions[i];
        // Only the middle branch fills columns[i]. A null entry therefore marks an item whose name
        // is fixed before numbering, and the second pass makes lone columns give way to it.
        if (item.aliasWritten) {
            names[i] = item.alias;
        } else if (function == AggregateFunctionType::NONE && (columns[i] = singleColumn(item)) != nullptr) {
            names[i] = sourceColumnName(statement, item, *columns[i]);
        } else {
            names[i] = itemText(item, function);
        }
    }
    std::unordered_map<std::string, size_t> uses;
    // Names an alias or an item's text gives: no lone column keeps them bare.
    std::unordered_set<std::string> heldOtherwise;
    for (size_t i = 0; i < items.size(); i++) {
        // Counting is finished before any name changes, so a lone column also sees clashes with
        // items to its right.
        uses[names[i]]++;
        if (columns[i] == nullptr) {
            heldOtherwise.insert(names[i]);
        }
    }
    std::unordered_set<std::string> given;
    for (size_t i = 0; i < items.size(); i++) {
        // Of lone columns sharing a name no other item gives, the first keeps it bare.
        if (columns[i] != nullptr && uses[names[i]] > 1 &&
            (heldOtherwise.count(names[i]) != 0 || given.count(names[i]) != 0)) {
            // The source as written, else as resolved unless normalising drew the source's name.
            std::string qualified = items[i].writtenText;
            // Written text equal to the bare name would not tell the columns apart, so the
            // resolved source is tried. Where that is empty or starts with "#", the bare name
            // stays and the numbering pass separates it.
            if (qualified.empty() || qualified == names[i]) {
                const std::string& table = columns[i]->qualifier.table;
                qualified = table.empty() || table[0] == '#' ? names[i] : table + "." + columns[i]->qualifier.name;
            }
            names[i] = std::move(qualified);
        }
        given.insert(names[i]);
    }
    // Names still shared (the same alias written twice, the same column selected twice): each later one gets
    // the first free "_" and number, so every column has a name of its own.
    std::unordered_set<std::string> taken;
    for (std::string& name : names) {
        if (taken.insert(name).second) {
            continue;
        }
        std::string numbered;
        // Testing given as well as taken keeps a made-up name from displacing one that a later
        // column already has: x, x, x_1 becomes x, x_2, x_1. The empty() test makes the loop build
        // at least one candidate.
        for (size_t n = 1; numbered.empty() || taken.count(numbered) != 0 || given.count(numbered) != 0; n++) {
            numbered = name + "_" + std::to_string(n);
        }
        name = std::move(numbered);
        taken.insert(name);
    }
    return names;
}

Term DatalogGenerator::generateTermFromValueExpr(const ValueExpr& expression) {
    const std::vector<ValuePrimary>& operands = expression.values;
    if (operands.empty()) {
        return Term();
    }
    if (operands.size() == 1) {
        return operandTerm(operands[0]);
    }
    // operators[i - 1] stands between operands i - 1 and i, so there must be one operator fewer
    // than operands. For a + b - c the term starts as a + b, and c is then added with
    // operators[1], the minus.
    Term arithmetic = Term::createArith(operandTerm(operands[0]), operandTerm(operands[1]), expression.operators[0]);
    for (size_t i = 2; i < operands.size(); i++) {
        arithmetic.addInArithTerm(operandTerm(operands[i]), expression.operators[i - 1]);
    }
    return arithmetic;
}

std::string DatalogGenerator::sourcePredicateName(const std::string& alias) {
    // The first answer for an alias is kept. The rule that fills a source and the atom that reads
    // it each ask for the name, and once that rule exists a fresh computation would find the name
    // taken and return a different one.
    auto named = sourceNames.find(alias);
    if (named != sourceNames.end()) {
        return named->second;
    }
    std::string name = alias[0] == '#' ? alias : "#" + alias;
    // A WHERE subquery may name a source as a statement around it or a sibling subquery does: its own predicate
    // must not take their rows.
    const bool taken = std::any_of(result.rules.begin(), result.rules.end(), [&name](Rule& rule) {
        return !rule.getHead().empty() && rule.getHead()[0].getPredicate() != nullptr &&
               rule.getHead()[0].getPredicate()->getName() == name;
    });
    if (taken) {
        name += query.generatePredicateName();
    }
    sourceNames.emplace(alias, name);
    return name;
}

std::string DatalogGenerator::resultPredicateName(const SQLStatement& statement) {
    // The root is recognised by its address, so a copy of the root statement would be named as a
    // derived source.
    return &statement == &query.statement ? statement.alias : sourcePredicateName(statement.alias);
}

zelkor::Predicate* DatalogGenerator::createPredicate(const std::string& name, size_t arity) {
    zelkor::Predicate* predicate = query.context.getSchema()->createPredicate(&query.context, name, static_cast<uint32_t>(arity));
    // With distinctAll set, every predicate made through this helper is a set. Predicate tables
    // and the export writer ask the schema directly and do not get this mark.
    if (query.context.distinctAll) {
        predicate->setDistinct();
    }
    return predicate;
}

void DatalogGenerator::generate() {
    SQLStatement& root = query.statement;
    generateRules(root);
    if (!error.empty() || result.rules.empty()) {
        return;
    }
    // The bound r + 1 < size leaves out the last rule, the result of the query, and does nothing
    // when there is just one rule.
    for (size_t r = 0; r + 1 < result.rules.size(); r++) {
        for (Atom& head : result.rules[r].getHead()) {
            if (head.getPredicate() != nullptr) {
                head.getPredicate()->setInternal(true);
            }
        }
    }
    if (!root.exportPath.empty()) {
        generateExportRule(root);
        return;
    }
    // Done after the loop so that the output mark wins even if the result predicate also heads an
    // earlier rule.
    result.rules.back().getHead()[0].getPredicate()->setInternal(false);
}

// ---- FROM ----

void DatalogGenerator::appendSourceAtoms(SQLStatement& statement, std::vector<Atom>& body) {
    size_t handled = 0;
    for (FromItem& item : statement.from.items) {
        switch (item.type) {
        case FromItemType::PREDICATE: body.push_back(generatePredicateTableAtom(item)); break;
        case FromItemType::EXT_TABLE:
            // Position decides, not kind: an external table is called directly in the body only as
            // the very first FROM entry. One that follows a predicate table gets a sourcing rule
            // and is read through its predicate.
            if (handled == 0) {
                body.push_back(generateFirstExtAtomFromTable(item));
            } else {
                generateRuleForExtAtom(item);
                body.push_back(generateAtomFromTable(item.alias));
            }
            break;
        // The body is left half filled here; generateRules sees the error and drops it.
        default: error = "Type '" + item.toString() + "' is not supported."; return;
        }
        handled++;
    }
    for (SQLStatement& subquery : statement.from.subQueries) {
        // The subquery's rules go in before the atom that reads them, and recursion does the same
        // for subqueries nested deeper.
        generateRules(subquery);
        if (!error.empty()) {
            return;
        }
        body.push_back(generateSubqueryAtom(subquery));
    }
}

Atom DatalogGenerator::generatePredicateTableAtom(FromItem& item) {
    std::vector<std::string> columns = item.predicateColumns;
    // Without declared columns the names come from the arity: arity 3 gives COL_0, COL_1, COL_2.
    if (columns.empty()) {
        for (int32_t i = 0; i < item.predicateArity; i++) {
            columns.push_back("COL_" + std::to_string(i));
        }
    }
    const ColumnSet& used = query.columnsMap[item.alias];
    std::vector<Term> terms;
    terms.reserve(columns.size());
    for (const std::string& column : columns) {
        // Each column keeps its position so that the atom matches the predicate's arity. With
        // columns a, b, c of t and only b read, the terms are _, t.b, _.
        terms.push_back(variable(used.contains(column) ? SQLQuery::getVariableName(item.alias, column) : "_"));
    }
    zelkor::Predicate* predicate =
        query.context.getSchema()->createPredicate(&query.context, item.tableName, static_cast<uint32_t>(terms.size()));
    return Atom::createClassicalAtom(predicate, std::move(terms));
}

Atom DatalogGenerator::generateFirstExtAtomFromTable(FromItem& item) {
    std::vector<Term> terms;
    std::string mapping;
    for (const std::string& column : query.columnsMap[item.alias]) {
        std::string name = SQLQuery::getVariableName(item.alias, column);
        // Pairs each rule variable with the column it stands for: columns a and b of t give
        // "t.a:a;t.b:b" once the last ";" is removed. With no columns the mapping stays empty and
        // is still passed.
        mapping += name + ":" + column + ";";
        terms.push_back(variable(name));
    }
    if (!mapping.empty()) {
        mapping.pop_back();
    }
    std::unordered_map<std::string, Value> parameters = item.namedParameters;
    // Set after the statement's named parameters are copied, so it replaces an entry of the same
    // name. The FROM item itself is not changed.
    parameters["columns_mapping"] = Value(mapping);
    std::vector<Value> inputs = item.inputValues;
    std::string name = item.extTableName;
    return Atom::createExternalAtom(parameters, inputs, name, std::move(terms));
}

void DatalogGenerator::generateRuleForExtAtom(FromItem& item) {
    std::vector<Term> terms;
    for (const std::string& column : query.columnsMap[item.alias]) {
        // Variables here are bare column names, not alias.column. The sourcing rule is a scope of
        // its own, and pushDown renames the conditions it moves here to match.
        terms.push_back(variable(column));
    }
    std::vector<Term> headTerms = terms;
    std::unordered_map<std::string, Value> parameters = item.namedParameters;
    std::vector<Value> inputs = item.inputValues;
    std::string name = item.extTableName;
    Atom source = Atom::createExternalAtom(parameters, inputs, name, std::move(terms));
    Atom head = Atom::createClassicalAtom(createPredicate(sourcePredicateName(item.alias), headTerms.size()), std::move(headTerms));
    result.rules.emplace_back(head, source);
}

Atom DatalogGenerator::generateAtomFromTable(const std::string& alias) {
    std::vector<Term> terms;
    // Walks the same column set as generateRuleForExtAtom, so position i here is position i of the
    // sourcing rule's head. The set must not change between the two calls.
    for (const std::string& column : query.columnsMap[alias]) {
        terms.push_back(variable(SQLQuery::getVariableName(alias, column)));
    }
    return Atom::createClassicalAtom(createPredicate(sourcePredicateName(alias), terms.size()), std::move(terms));
}

Atom DatalogGenerator::generateAtomGenId(const char* variableName) {
    std::unordered_map<std::string, Value> parameters;
    std::vector<Value> inputs;
    std::string name = "&gen_id";
    std::vector<Term> terms;
    terms.push_back(Term::createVariable(variableName));
    return Atom::createExternalAtom(parameters, inputs, name, std::move(terms));
}

Atom DatalogGenerator::generateSubqueryAtom(SQLStatement& subquery) {
    std::vector<Term> terms;
    terms.reserve(subquery.select.items.size());
    // One term per select item, in the order in which the subquery's own rule builds its head.
    // Columns are matched by position and named by the item's alias.
    for (const ValueExpr& item : subquery.select.items) {
        terms.push_back(variable(SQLQuery::getVariableName(subquery.alias, item.alias)));
    }
    return Atom::createClassicalAtom(createPredicate(sourcePredicateName(subquery.alias), terms.size()), std::move(terms));
}

// ---- statements ----

void DatalogGenerator::generateRules(SQLStatement& statement) {
    std::vector<Atom> body;
    appendSourceAtoms(statement, body);
    if (!error.empty()) {
        return;
    }
    // Taken before select expressions and conditions are appended: from here on the first sources
    // atoms of body are the FROM atoms.
    const size_t sources = body.size();
    // FROM subqueries have their rules by now: the statement's own conditions see only its own sources.
    SQLStatement* outerStatement = current;
    const std::vector<Atom>* outerBody = currentBody;
    const size_t outerSources = currentSources;
    current = &statement;
    currentBody = &body;
    currentSources = sources;
    Rule rule;
    if (statement.containsAggregations()) {
        rule = generateAggRule(statement, body, sources);
    } else if (!statement.groupby.isEmpty()) {
        // The group predicate is a set: a source read nowhere only has to be non-empty there.
        rule = generateGroupedRule(statement, body);
    } else {
        rule = generatePlainRule(statement, body, sources);
    }
    // Restored before the error test so that no return leaves currentBody pointing at this call's
    // local body.
    current = outerStatement;
    currentBody = outerBody;
    currentSources = outerSources;
    if (!error.empty()) {
        return;
    }
    generateOrderRule(statement, rule);
    // Appended only now, after the rules that conditions, grouping and sourcing added while this
    // one was being built.
    result.rules.push_back(std::move(rule));
}

Term DatalogGenerator::assignToVariable(Term term, std::vector<Atom>& body) {
    Term assigned = variable(query.generateVarName());
    std::vector<Term> sides{assigned, std::move(term)};
    // Appended at the end, never inserted, because keepSourceRows counts on the source atoms
    // staying at the front.
    body.push_back(Atom::createBuiltinAtom(std::move(sides), Binop::ASSIGN));
    return assigned;
}

Term DatalogGenerator::generateAtomTerm(const ValueExpr& expression, std::vector<Atom>& body) {
    Term term = generateTermFromValueExpr(expression);
    // Variables and constants go into an atom as they are and add nothing to the body.
    return term.type == TermType::ARITH ? assignToVariable(std::move(term), body) : term;
}

void DatalogGenerator::keepSourceRows(std::vector<Atom>& body, size_t sources, const std::vector<Term>& readers) {
    // How many atoms (the readers counting as one) name each variable.
    std::unordered_map<std::string, size_t> namedBy;
    std::vector<std::string> names;
    auto countNames = [&]() {
        // Duplicates are removed per atom, so an atom that names x twice counts once and does not
        // pass for its own reader.
        std::sort(names.begin(), names.end());
        names.erase(std::unique(names.begin(), names.end()), names.end());
        for (const std::string& name : names) {
            namedBy[name]++;
        }
        names.clear();
    };
    for (const Term& term : readers) {
        term.getVariablesList(names);
    }
    countNames();
    for (const Atom& atom : body) {
        atom.getVariablesList(names);
        countNames();
    }
    for (size_t i = 0; i < sources && i < body.size(); i++) {
        Atom& atom = body[i];
        // A first external source lists its variables in its column mapping, and is never pruned.
        if (atom.getType() != AtomType::CLASSICAL || atom.isNegative()) {
            continue;
        }
        atom.getVariablesList(names);
        // The atom itself accounts for one mention, hence the test for more than one. For SELECT
        // t.a FROM t, u, where u supplies u.b, t.a is named by its atom and by the readers, two in
        // all; u.b is named once, so u gets a row variable.
        bool read = std::any_of(names.begin(), names.end(), [&](const std::string& name) { return namedBy[name] > 1; });
        names.clear();
        if (read) {
            continue;
        }
        // One replaced variable is enough to keep the rows apart. An atom with no variable terms
        // is left as it is.
        for (Term& term : atom.getTerms()) {
            if (term.type == TermType::VARIABLE) {
                term = variable(query.generateRowVarName());
                break;
            }
        }
    }
}

Rule DatalogGenerator::generatePlainRule(SQLStatement& statement, std::vector<Atom>& body, size_t sources) {
    std::vector<Term> head;
    head.reserve(statement.select.items.size());
    for (const ValueExpr& item : statement.select.items) {
        // May append an assignment to body, so it has to run before keepSourceRows, which counts
        // that assignment as a reader of its columns.
        head.push_back(generateAtomTerm(item, body));
    }
    std::vector<Atom> conditions;
    generateBinopAtoms(conditions, statement.where);
    pushDown(statement, conditions, body);
    // Has to follow pushDown. A condition moved into a sourcing rule no longer reads the source in
    // this body, so a source used only by such a condition needs its row variable here.
    keepSourceRows(body, sources, head);
    Atom headAtom = Atom::createClassicalAtom(createPredicate(resultPredicateName(statement), head.size()), std::move(head));
    return Rule(headAtom, body);
}

Rule DatalogGenerator::generateGroupedRule(SQLStatement& statement, std::vector<Atom>& body) {
    // One row per group: the distinct group tuples first, then the select list over them.
    std::vector<Term> groups = groupVariables(statement);
    zelkor::Predicate* groupPredicate = createPredicate(query.generatePredicateName(), groups.size());
    // Set whatever distinctAll says: one row per group depends on it.
    groupPredicate->setDistinct();
    std::vector<Atom> conditions;
    generateBinopAtoms(conditions, statement.where);
    pushDown(statement, conditions, body);
    std::vector<Term> groupTerms = groups;
    Atom groupHead = Atom::createClassicalAtom(groupPredicate, std::move(groupTerms));
    // Holds the sources and the conditions that stayed in this body. The select list is worked out
    // in the second rule: for SELECT a + 1 ... GROUP BY a, this rule yields the values of a and
    // the next one adds 1.
    result.rules.emplace_back(groupHead, body);
    std::vector<Atom> groupBody;
    // Reads the groups back under the same variable names, so the select items need no renaming.
    groupBody.push_back(Atom::createClassicalAtom(groupPredicate, std::move(groups)));
    std::vector<Term> head;
    for (const ValueExpr& item : statement.select.items) {
        head.push_back(generateAtomTerm(item, groupBody));
    }
    Atom headAtom = Atom::createClassicalAtom(createPredicate(resultPredicateName(statement), head.size()), std::move(head));
    return Rule(headAtom, groupBody);
}

std::vector<std::string> DatalogGenerator::countStarVariables(const SQLStatement& statement) {
    std::vector<std::string> names;
    std::unordered_set<std::string> aliases;
    for (const QualifiedName& column : getAllQualifiedNames(statement, query.columnsMap)) {
        // Takes the first column met for each source: t.a, t.b, u.c gives t.a and u.c. A source
        // without a listed column adds nothing.
        if (aliases.insert(column.table).second) {
            names.push_back(SQLQuery::getVariableName(column.table, column.name));
        }
    }
    return names;
}

Rule DatalogGenerator::generateAggRule(SQLStatement& statement, std::vector<Atom>& body, size_t sources) {
    Select& select = statement.select;
    // The variable COUNT(*) counts: a column some other item reads, else one column of each source.
    std::string counted;
    for (size_t i = 0; i < select.items.size(); i++) {
        if (select.items[i].toString(false) != "*") {
            std::string name = firstColumnVariable(select.items[i]);
            // The last item with a top-level column wins: with COUNT(*), SUM(t.x), MAX(t.y) the
            // counted variable is t.y.
            counted = name.empty() ? counted : name;
        }
    }
    std::vector<std::string> extra;
    std::vector<AggregateFunctionType> functions;
    std::vector<Term> aggregated;
    std::vector<Term> resultVariables;
    std::unordered_set<std::string> resultNames;
    std::vector<Term> head;
    for (size_t i = 0; i < select.items.size(); i++) {
        const ValueExpr& item = select.items[i];
        AggregateFunctionType function = select.aggFunctions[i];
        if (function == AggregateFunctionType::NONE) {
            // Items without a function go to the head alone. The lists functions, aggregated and
            // resultVariables grow together below, so entry i of each belongs to the same
            // aggregate.
            head.push_back(generateTermFromValueExpr(item));
            continue;
        }
        Term term;
        if (isCountStar(item, function)) {
            if (counted.empty()) {
                extra = countStarVariables(statement);
                if (extra.empty()) {
                    error = "COUNT(*) needs a FROM source with at least one column";
                    return Rule();
                }
                counted = extra[0];
                // The counted variable is paired with the function, so it must not be added again
                // with the trailing extras: t.a, u.b leaves only u.b. As counted is now set, a
                // second COUNT(*) reuses it.
                extra.erase(extra.begin());
            }
            term = variable(counted);
        } else {
            // The aggregate pairs each function with a variable: expressions and constants get one.
            term = generateTermFromValueExpr(item);
            if (term.type != TermType::VARIABLE) {
                term = assignToVariable(std::move(term), body);
            }
        }
        // One result variable per item, named by its alias unless an earlier item took that name. The alias of
        // a column two sources share is alias.column, its own variable: the result then gets a fresh name, as a
        // result that named a variable of the body would be read as one of the aggregate's groups.
        std::string resultName = item.alias;
        // The insertion stands last in the condition, so an alias is recorded only when the other
        // tests accept it. With SUM(a) AS s, MAX(b) AS s the second result gets a fresh name.
        if (resultName.empty() || query.columnsMap.hasVariable(resultName) ||
            (enclosing != nullptr && enclosing->hasVariable(resultName)) || !resultNames.insert(resultName).second) {
            resultName = query.generateVarName();
            resultNames.insert(resultName);
        }
        functions.push_back(function);
        aggregated.push_back(std::move(term));
        resultVariables.push_back(variable(resultName));
        head.push_back(variable(resultName));
    }
    // Every source contributes a variable to the aggregated rows, after the terms paired with the functions.
    if (statement.from.items.size() >= 2) {
        std::unordered_set<std::string> owners;
        std::unordered_set<std::string> names;
        for (const Term& term : aggregated) {
            // Reading the value as a string is valid because each aggregated term was made a
            // variable above.
            names.insert(term.value.getValueUnsafe<std::string>());
        }
        names.insert(extra.begin(), extra.end());
        for (const auto& [alias, columns] : query.columnsMap.getEntries()) {
            for (const std::string& column : columns) {
                // Finds the sources already represented. A fresh variable assigned from an
                // expression matches no column, so for SUM(t.a * 2) over t and u both sources
                // still get an extra column below.
                if (names.count(SQLQuery::getVariableName(alias, column)) != 0) {
                    owners.insert(alias);
                }
            }
        }
        for (const QualifiedName& column : getAllQualifiedNames(statement, query.columnsMap)) {
            if (owners.insert(column.table).second) {
                extra.push_back(SQLQuery::getVariableName(column.table, column.name));
            }
        }
    }
    // These follow the paired terms, so position i of aggregated still belongs to function i.
    for (const std::string& name : extra) {
        aggregated.push_back(variable(name));
    }
    aggregated.push_back(variable(SQLQuery::ID_VAR));
    std::vector<Term> groups = groupVariables(statement);
    std::vector<Atom> conditions;
    generateBinopAtoms(conditions, statement.where);
    pushDown(statement, conditions, body);
    if (!error.empty()) {
        return Rule();
    }
    // Aggregated terms and groups are what leaves the body, so a source that supplies neither and
    // joins nothing counts as unread. This must be settled before body is moved into the
    // aggregate.
    std::vector<Term> readers = aggregated;
    readers.insert(readers.end(), groups.begin(), groups.end());
    keepSourceRows(body, sources, readers);
    // An empty term goes with Binop::NONE: the single aggregate has the form result =
    // function(...) with no second comparison.
    Term noBound;
    Atom aggregate = functions.size() == 1
                         ? Atom::createAggregateAtom(functions[0], Binop::ASSIGN, Binop::NONE, resultVariables[0],
                                                     noBound, std::move(aggregated),
                                                     std::move(body), std::move(groups))
                         : Atom::createMultiAggregateAtom(std::move(functions), std::move(resultVariables),
                                                          std::move(aggregated), std::move(body), std::move(groups));
    Atom headAtom = Atom::createClassicalAtom(createPredicate(resultPredicateName(statement), head.size()), std::move(head));
    return Rule(headAtom, aggregate);
}

void DatalogGenerator::generateOrderRule(SQLStatement& statement, Rule& rule) {
    if (!error.empty()) {
        return;
    }
    // Tested first, so a statement limited to no rows is not rejected below for lacking a limit.
    if (statement.limitedToNone) {
        // No row passes a condition that never holds; the rule still makes the result predicate, with no rows.
        rule.addAtomInBody(comparison(Term::createSmallestConstantNumericTerm(0LL),
                                      Term::createSmallestConstantNumericTerm(1LL), Binop::EQ));
        return;
    }
    if (statement.orderby.empty()) {
        return;
    }
    rule.setLimit(statement.limit);
    std::vector<ColModifier> modifiers = statement.orderby.colModifiers;
    rule.setModifiers(modifiers);
    // A limit of 0 counts as no limit here, and ordering is accepted only together with one.
    if (rule.getLimit() == 0) {
        error = "Unsupported order by directive without a limit. Please add LIMIT after ORDER BY (at most 1024 rows).";
    }
}

// ---- COPY ... TO ----

void DatalogGenerator::generateExportRule(SQLStatement& statement) {
    if (result.rules.empty()) {
        return;
    }
    const std::string path = statement.exportPath;
    if (!FileSystem::isCSVFile(path)) {
        error = "Unsupported file format: " + path + ". The export path must end with '.csv'.";
        return;
    }
    // Fetched before the export rule is appended, while the last rule is still the query's result.
    zelkor::Predicate* resultPredicate = result.rules.back().getHead()[0].getPredicate();
    std::vector<std::string> names = resultColumnNames(statement);
    if (names.size() != resultPredicate->getArity()) {
        error = "COPY ... TO: the result has " + std::to_string(resultPredicate->getArity()) + " columns for " +
                std::to_string(names.size()) + " select items";
        return;
    }
    // The writer's header is the head's variable names.
    std::vector<Term> terms;
    terms.reserve(names.size());
    for (const std::string& name : names) {
        // The names must differ: a variable repeated in the atom that reads the result would keep
        // only rows where both columns are equal. resultColumnNames ensures this by numbering
        // repeats.
        terms.push_back(variable(name));
    }
    std::vector<Term> bodyTerms = terms;
    std::unordered_map<std::string, Value> parameters = statement.exportNamedParameters;
    std::vector<Value> inputs{Value(path)};
    std::string function = "&write_csv";
    Atom writer = Atom::createExternalAtom(parameters, inputs, function, std::move(terms));
    std::string predicateName = writer.getExternalFunctionName() + "_" + query.generatePredicateName();
    zelkor::Predicate* writerPredicate = query.context.getSchema()->createPredicate(&query.context, predicateName,
                                                                            resultPredicate->getArity());
    // generate() has marked the earlier rules by now and returns after this call, so the new
    // predicate is marked here.
    writerPredicate->setInternal(true);
    writer.setPredicte(writerPredicate);
    Atom read = Atom::createClassicalAtom(resultPredicate, std::move(bodyTerms));
    result.rules.emplace_back(writer, read);
}

// ---- push-down ----

void DatalogGenerator::pushDown(SQLStatement& statement, std::vector<Atom>& atoms, std::vector<Atom>& body) {
    std::vector<std::pair<std::string, const ColumnSet*>> candidates;
    // Starts at 1 because the first FROM entry never has a sourcing rule to receive conditions.
    for (size_t i = 1; i < statement.from.items.size(); i++) {
        const std::string& alias = statement.from.items[i].alias;
        candidates.emplace_back(alias, query.columnsMap.find(alias));
    }
    for (Atom& atom : atoms) {
        std::string target;
        std::vector<std::string> names;
        if (atom.getType() != AtomType::AGGREGATION) {
            // An aggregation keeps an empty name list, which leaves target empty, so it stays in
            // the body, as does an atom without variables.
            atom.getVariablesList(names);
        }
        for (const std::string& name : names) {
            std::string owner;
            for (const auto& [alias, columns] : candidates) {
                if (columns != nullptr && ownsVariable(name, alias, *columns)) {
                    owner = alias;
                    break;
                }
            }
            // An atom moves only if all its variables belong to one later source. With u and v as
            // later sources and t the first, u.x > 3 goes to u, while u.x = t.y and u.x = v.y stay
            // in the body.
            if (owner.empty() || (!target.empty() && owner != target)) {
                target.clear();
                break;
            }
            target = owner;
        }
        Rule* sourcing = nullptr;
        for (Rule& rule : result.rules) {
            // A later predicate table also passes as a candidate, but no rule is made for it, so
            // its conditions find nothing here and stay in the body.
            if (!target.empty() && rule.getHead()[0].getPredicate() != nullptr &&
                sourcePredicateName(target) == rule.getHead()[0].getPredicate()->getName()) {
                // The pointer stays valid because nothing is added to result.rules before it is
                // used below.
                sourcing = &rule;
                break;
            }
        }
        if (sourcing == nullptr) {
            body.push_back(std::move(atom));
            continue;
        }
        // The sourcing rule knows its columns by bare name, so u.x > 3 becomes x > 3 before it is
        // added. The lookup cannot be null, as target came from a candidate whose column set was
        // checked.
        for (const std::string& column : *query.columnsMap.find(target)) {
            atom.replaceVariable(SQLQuery::getVariableName(target, column), column);
        }
        sourcing->addAtomInBody(std::move(atom));
    }
}

} // namespace zelkor::sql
