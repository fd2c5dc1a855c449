/*
 * Builds SQL statements piece by piece from callbacks that arrive as a query is read. Operands
 * wait on sqlOperands, operators fold them into sqlProduct and sqlSum, and the callback that ends
 * a select item, comparison or GROUP BY key moves the finished expression into the last entry of
 * sqlStatements. A nested query pushes another statement and saves the outer, half-read comparison
 * in sqlSavedConditions. These two stacks must grow and shrink together, with one saved entry for
 * each statement above the first. The callbacks do nothing once errorFound is set.
 */
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "core/error_handler.hpp"
#include "core/string_util.hpp"
#include "parser/parser_input_builder.hpp"
#include "sql/sql_terms.hpp"
#include "storage/files/file_system.hpp"

namespace zelkor {

namespace {

constexpr const char* AGGREGATE_IN_EXPRESSION = "Error, an aggregate cannot be used inside an arithmetic expression.";
constexpr const char* AGGREGATE_NOT_WHOLE_ITEM = "Error, an aggregate function can only enclose a whole select item.";

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

} // namespace

// Gives the outermost statement, while the clause callbacks write to the last one. The reference
// goes stale when sqlStatements grows, since a vector may move its elements.
sql::SQLStatement& ParserInputBuilder::getSqlStatement() {
    if (sqlStatements.empty()) {
        sqlStatements.emplace_back();
    }
    return sqlStatements[0];
}

// Completes an expression that had no `+` or `-`: its one operand, a plain value or a finished
// product, still waits on sqlOperands and becomes the one value of sqlSum. Callers take sqlSum and
// clear it, or the next expression would start with old values.
void ParserInputBuilder::takePendingExpression() {
    if (sqlSum.values.empty() && !sqlOperands.empty()) {
        sqlSum.addValuePrimary(sqlOperands.back());
        sqlOperands.pop_back();
    }
    sqlAggregateClosed = false;
}

void ParserInputBuilder::onSQLStart() {
    if (errorFound) {
        return;
    }
    sqlMode = true;
    sqlInSelectList = true;
    // An open statement means this one is nested. In `x.a < (SELECT ...)` the left side and
    // operator are already read, and the inner WHERE may overwrite both, so they are saved first.
    if (!sqlStatements.empty()) {
        sqlSavedConditions.emplace_back(sqlCondition, static_cast<int32_t>(pendingBinop));
    }
    sqlStatements.emplace_back();
}

// The order of the tests decides the type: quotes are checked before the dot, so '1.5' is a string
// and 1.5 a double. A whole number is stored as signed with a minus sign and as unsigned without
// one.
void ParserInputBuilder::onSQLValue(char* text) {
    if (errorFound) {
        return;
    }
    size_t length = std::strlen(text);
    Value constant;
    if (std::strcmp(text, "*") == 0) {
        constant = Value("*");
    } else if (isAsciiLetter(text[0])) {
        constant = Value(text);
    } else if (length >= 2 && (text[0] == '\'' || text[0] == '"') && text[length - 1] == text[0]) {
        constant = Value(std::string(text + 1, length - 2));
    } else if (std::strchr(text, '.') != nullptr) {
        constant = Value(std::strtod(text, nullptr));
    } else if (text[0] == '-') {
        // strtoll reports overflow through errno but does not reset it on success, so an old
        // ERANGE would be mistaken for a new one.
        errno = 0;
        long long number = std::strtoll(text, nullptr, 10);
        if (errno == ERANGE) {
            ErrorHandler::errorParsing(std::string("Number out of range: ") + text);
        }
        constant = Value(number);
    } else {
        errno = 0;
        unsigned long long number = std::strtoull(text, nullptr, 10);
        // ULLONG_MAX is reported even when written exactly, so the greatest number that passes is
        // 18446744073709551614.
        if (errno == ERANGE || number == ULLONG_MAX) {
            ErrorHandler::errorParsing(std::string("Number out of range: ") + text);
        }
        constant = Value(number);
    }
    sqlOperands.emplace_back(constant);
}

// A star drops its qualifier: `x.*` pushes the same constant as a bare `*`. For other names a null
// qualifier becomes an empty string.
void ParserInputBuilder::onSQLQualifiedName(char* name, char* qualifier) {
    if (errorFound) {
        return;
    }
    if (std::strcmp(name, "*") == 0) {
        Value star("*");
        sqlOperands.emplace_back(star);
        return;
    }
    sql::QualifiedName column{name, qualifier != nullptr ? std::string(qualifier) : std::string()};
    sqlOperands.emplace_back(column);
}

namespace {

// Appends the right operand (and, for the first operator, the left one) to an expression.
bool appendOperation(sql::ValueExpr& expression, std::vector<sql::ValuePrimary>& operands, Operator op) {
    // An expression without operators holds no values yet, so its first operator takes two
    // operands and later ones take one: in a * b * c the first `*` takes a and b, the second takes
    // c. With too few operands nothing is changed.
    size_t needed = expression.operators.empty() ? 2 : 1;
    if (operands.size() < needed) {
        return false;
    }
    // Operands come from the end but keep their written order, since a - b and b - a differ. With
    // 1, 2 and 3 waiting, `*` takes 2 and 3 and leaves 1 for a later `+`.
    size_t first = operands.size() - needed;
    for (size_t i = first; i < operands.size(); i++) {
        expression.addValuePrimary(operands[i]);
    }
    operands.erase(operands.begin() + static_cast<std::ptrdiff_t>(first), operands.end());
    expression.addOperator(op);
    return true;
}

} // namespace

void ParserInputBuilder::onSQLMulTerm(char op) {
    if (errorFound) {
        return;
    }
    if (sqlAggregateClosed || !appendOperation(sqlProduct, sqlOperands, getCharOperator(op))) {
        recordError(AGGREGATE_IN_EXPRESSION);
    }
}

// Turns the product into one operand that a sum can take like a plain value. For 1 + 2 * 3 this
// leaves 1 and (2 * 3) on sqlOperands, and onSQLAddTerm then takes both, so it has to run before
// the `+` is applied.
void ParserInputBuilder::onSQLFinalizeMulExpr() {
    if (errorFound || sqlProduct.operators.empty()) {
        return;
    }
    sqlOperands.emplace_back(std::move(sqlProduct));
    sqlProduct.clear();
}

void ParserInputBuilder::onSQLAddTerm(char op) {
    if (errorFound) {
        return;
    }
    if (sqlAggregateClosed || !appendOperation(sqlSum, sqlOperands, getCharOperator(op))) {
        recordError(AGGREGATE_IN_EXPRESSION);
    }
}

// Sets the outer sum and product aside so that operators inside the parentheses start fresh.
// sqlOperands is shared, with the outer operands staying below those of the group.
void ParserInputBuilder::onSQLParenOpen() {
    if (errorFound) {
        return;
    }
    sqlParens.emplace_back(std::move(sqlSum), std::move(sqlProduct));
    sqlSum.clear();
    sqlProduct.clear();
}

void ParserInputBuilder::onSQLParenClose() {
    if (errorFound) {
        return;
    }
    // For (1 + 2) * 3 the sum becomes one operand here, the outer state returns, and `*` then
    // takes the group and 3. A group without a sum, such as (x.a), already has its value on
    // sqlOperands.
    if (!sqlSum.operators.empty()) {
        sqlOperands.emplace_back(std::move(sqlSum));
    }
    sqlSum.clear();
    if (sqlParens.empty()) {
        recordError(AGGREGATE_IN_EXPRESSION);
        return;
    }
    sqlSum = std::move(sqlParens.back().first);
    sqlProduct = std::move(sqlParens.back().second);
    sqlParens.pop_back();
}

void ParserInputBuilder::onSQLAggregateFunction(char* name) {
    if (errorFound) {
        return;
    }
    if (sqlAggregateClosed) {
        recordError(AGGREGATE_IN_EXPRESSION);
        return;
    }
    // Outside the select list (WHERE, GROUP BY) or inside another call.
    if (!sqlInSelectList || sqlAggregateOpen) {
        recordError(AGGREGATE_NOT_WHOLE_ITEM);
        return;
    }
    // After part of the item was read.
    if (!sqlOperands.empty() || !sqlSum.values.empty() || !sqlProduct.values.empty() || !sqlParens.empty()) {
        recordError(AGGREGATE_IN_EXPRESSION);
        return;
    }
    sqlAggregateOpen = true;
    std::string lowered = StringUtils::lower(name);
    // The function is added before its item, which follows in onSQLSelectItem. selectsStar reads
    // aggFunctions and items by the same index, so the two have to stay aligned.
    sqlStatements.back().getSelect().addAggFunction(Atom::getAggFunction(lowered.c_str()));
}

void ParserInputBuilder::onSQLAlias(char* name) {
    if (errorFound) {
        return;
    }
    sqlAlias = name;
}

// A lone value is still on sqlOperands at this point, while a sum is already in sqlSum. The state
// of the item is cleared at the end, because onSQLAggregateFunction takes a leftover value as the
// start of the next item and refuses the function.
void ParserInputBuilder::onSQLSelectItem(const std::string& text) {
    if (errorFound) {
        return;
    }
    if (!sqlAlias.empty()) {
        sqlSum.setAlias(sqlAlias);
    }
    sqlSum.writtenText = text;
    sqlSum.aliasWritten = !sqlAlias.empty();
    if (!sqlOperands.empty()) {
        sqlSum.addValuePrimary(sqlOperands.back());
        sqlOperands.pop_back();
    }
    sqlAlias.clear();
    sqlStatements.back().getSelect().addItem(sqlSum);
    sqlSum.clear();
    sqlAggregateClosed = false;
}

void ParserInputBuilder::onSQLTableRef(char* name) {
    if (errorFound) {
        return;
    }
    sqlTableName = name;
}

void ParserInputBuilder::onSQLPredicateArity(char* number) {
    if (errorFound) {
        return;
    }
    try {
        sqlArity = std::stoi(number);
    } catch (const std::exception&) {
        recordError(std::string("Error, invalid arity: ") + number);
    }
}

void ParserInputBuilder::onSQLPredicateColumn(char* name) {
    if (errorFound) {
        return;
    }
    sqlColumns.emplace_back(name);
}

// Joins the table name, arity, columns and alias gathered by earlier callbacks. They are reset
// afterwards, arity to -1, so that the next predicate does not inherit them.
void ParserInputBuilder::onSQLPredicateFromItem() {
    if (errorFound) {
        return;
    }
    sql::FromItem item(sqlTableName, sqlArity, std::move(sqlColumns));
    if (!sqlAlias.empty()) {
        item.setAlias(sqlAlias);
    }
    sqlAlias.clear();
    sqlStatements.back().getFrom().addItem(item);
    sqlTableName.clear();
    sqlArity = -1;
    sqlColumns.clear();
}

// Packs the gathered call into one FROM item and resets its parts, so that the next table function
// starts without these arguments. The item waits in sqlPendingFromItems until onSQLExtTable
// applies the alias.
void ParserInputBuilder::pushPendingExternalItem() {
    sqlPendingFromItems.emplace_back(inputValues, externalName, namedParameters);
    inputValues.clear();
    externalName.clear();
    namedParameters.clear();
    semicolonCount = 0;
}

void ParserInputBuilder::onSQLExtTableName(char* name) {
    if (errorFound) {
        return;
    }
    externalName = std::string("&") + name;
    if (!takeNamedParameterPairs()) {
        return;
    }
    pushPendingExternalItem();
}

// A quoted path used as a table stands for a reader call: a path that isCSVFile accepts becomes
// &read_csv with the path as its one input. Values and parameters gathered before are dropped.
void ParserInputBuilder::onSQLExtTableNameString(char* path) {
    if (errorFound) {
        return;
    }
    std::string file(path);
    StringUtils::removeQuote(file);
    // Another path (a folder) is given its reader by the translation, which looks at what it names.
    externalName.clear();
    if (FileSystem::isCSVFile(file)) {
        externalName = "&read_csv";
    } else if (FileSystem::isParquetFile(file)) {
        externalName = "&read_parquet";
    }
    inputValues.clear();
    inputValues.emplace_back(file);
    clearTerms();
    namedParameters.clear();
    pushPendingExternalItem();
}

void ParserInputBuilder::onSQLExtTable() {
    if (errorFound) {
        return;
    }
    // The alias goes to the last pending item, and is set before the loop so that it is part of
    // the item handed to FROM.
    if (!sqlPendingFromItems.empty()) {
        if (!sqlAlias.empty()) {
            sqlPendingFromItems.back().setAlias(sqlAlias);
        }
        for (sql::FromItem& item : sqlPendingFromItems) {
            sqlStatements.back().getFrom().addItem(item);
        }
        sqlPendingFromItems.clear();
    }
    sqlAlias.clear();
}

void ParserInputBuilder::onSQLSubQuery() {
    if (errorFound) {
        return;
    }
    if (sqlStatements.size() < 2) {
        recordError("Internal error: FROM subquery context mismatch");
        return;
    }
    // inner refers to the last element, so it has to be handed to the enclosing statement before
    // pop_back destroys it. The saved condition is dropped unused, which keeps the two stacks in
    // step.
    sql::SQLStatement& inner = sqlStatements.back();
    sqlStatements[sqlStatements.size() - 2].getFrom().addSubqueries(inner, sqlAlias);
    sqlAlias.clear();
    sqlStatements.pop_back();
    if (!sqlSavedConditions.empty()) {
        sqlSavedConditions.pop_back();
    }
}

void ParserInputBuilder::onSQLPredicateValueExpr() {
    if (errorFound) {
        return;
    }
    takePendingExpression();
    sqlCondition.setValue1(sqlSum);
    sqlSum.clear();
}

// Needs the left side from onSQLPredicateValueExpr, and has to run before onSQLPredicate files
// both sides and the operator together.
void ParserInputBuilder::onSQLPredicateValueExprOp() {
    if (errorFound) {
        return;
    }
    takePendingExpression();
    sqlCondition.setValue2(sqlSum);
    sqlSum.clear();
    sqlCondition.setOp(static_cast<sql::SQLBinop>(pendingBinop));
}

void ParserInputBuilder::onSQLLikePredicate() {
    if (errorFound) {
        return;
    }
    takePendingExpression();
    sqlCondition.setValue2(sqlSum);
    sqlSum.clear();
    sqlCondition.setOp(sql::SQLBinop::LIKE);
}

void ParserInputBuilder::onSQLPredicate() {
    if (errorFound) {
        return;
    }
    sql::Predicate copy = sqlCondition;
    sqlStatements.back().getWhere().addItem(copy);
}

void ParserInputBuilder::onSQLOperatorCondition(const char* text) {
    if (errorFound) {
        return;
    }
    sqlStatements.back().getWhere().addOperator(sql::Where::getOp(text));
}

// Sets the conditions collected so far aside and goes on with an empty WHERE, so the condition
// callbacks work the same inside parentheses. sqlWhereGroups holds one entry for each open group,
// which lets groups nest.
void ParserInputBuilder::onSQLWhereGroupBegin() {
    if (errorFound) {
        return;
    }
    sql::Where& where = sqlStatements.back().getWhere();
    sqlWhereGroups.push_back(std::move(where));
    where.clear();
}

void ParserInputBuilder::onSQLWhereGroupEnd() {
    if (errorFound) {
        return;
    }
    if (sqlWhereGroups.empty()) {
        recordError("Internal error: WHERE group context mismatch");
        return;
    }
    // At this point `where` holds what stood in the parentheses. It is wrapped before the outer
    // conditions come back, then appended to them as one element: `a = 1 AND (b = 2 OR c = 3)`
    // ends as a = 1 and one group.
    sql::Where& where = sqlStatements.back().getWhere();
    sql::WhereGroup group(std::move(where));
    where = std::move(sqlWhereGroups.back());
    sqlWhereGroups.pop_back();
    where.addGroup(std::move(group));
}

// Hands over the innermost query with the condition saved when it started. Afterwards
// sqlStatements.back() is the enclosing statement, which the callers write to. On a mismatch
// nothing is removed.
bool ParserInputBuilder::closeNestedQuery(const char* mismatch, std::pair<sql::Predicate, int32_t>& saved,
                                          std::unique_ptr<sql::SQLStatement>& statement) {
    if (sqlStatements.size() < 2 || sqlSavedConditions.empty()) {
        recordError(mismatch);
        return false;
    }
    saved = std::move(sqlSavedConditions.back());
    sqlSavedConditions.pop_back();
    statement = std::make_unique<sql::SQLStatement>(std::move(sqlStatements.back()));
    sqlStatements.pop_back();
    return true;
}

// `(SELECT ...) op value`, read with the subquery first, is kept as its mirror `value op' (SELECT ...)`: the
// translation knows the one form.
void ParserInputBuilder::onSQLWhereSubqueryPredicate(bool subqueryFirst) {
    if (errorFound) {
        return;
    }
    sql::SubqueryPredicate predicate;
    std::pair<sql::Predicate, int32_t> saved;
    if (!closeNestedQuery("Internal error: WHERE subquery predicate context mismatch", saved, predicate.subquery)) {
        return;
    }
    // With the subquery first, the value was read after the nested query, so it is still in
    // sqlCondition: `(SELECT ...) < 5` is kept as `5 > (SELECT ...)`. Otherwise value and operator
    // were read before it and come from the saved pair, as the nested WHERE may have overwritten
    // the live ones.
    if (subqueryFirst) {
        predicate.value = std::move(sqlCondition.value1);
        predicate.op = static_cast<sql::SQLBinop>(getFlippedBinop(pendingBinop));
    } else {
        predicate.value = std::move(saved.first.value1);
        predicate.op = static_cast<sql::SQLBinop>(saved.second);
    }
    sqlStatements.back().getWhere().addSubqueryPredicate(std::move(predicate));
}

// `(SELECT ...) op (SELECT ...)`: the comparison read between the two is the one the second saved at its start.
void ParserInputBuilder::onSQLWhereSubqueriesCompared() {
    if (errorFound) {
        return;
    }
    const char* mismatch = "Internal error: WHERE subquery predicate context mismatch";
    sql::SubqueryPredicate predicate;
    std::pair<sql::Predicate, int32_t> right;
    std::pair<sql::Predicate, int32_t> left;
    // The right query was opened last, so it is closed first. If that fails, the left one is not
    // touched.
    if (!closeNestedQuery(mismatch, right, predicate.subquery) ||
        !closeNestedQuery(mismatch, left, predicate.leftSubquery)) {
        return;
    }
    predicate.op = static_cast<sql::SQLBinop>(right.second);
    sqlStatements.back().getWhere().addSubqueryPredicate(std::move(predicate));
}

void ParserInputBuilder::onSQLInListValue() {
    if (errorFound) {
        return;
    }
    takePendingExpression();
    sqlInList.push_back(std::move(sqlSum));
    sqlSum.clear();
}

void ParserInputBuilder::onSQLInListPredicate(bool negated) {
    if (errorFound) {
        return;
    }
    sql::InPredicate predicate;
    predicate.negated = negated;
    // No nested query came between the tested value and the list, so sqlCondition still holds it.
    // onSQLInSubqueryPredicate has to use the saved copy instead.
    predicate.value = sqlCondition.value1;
    predicate.values = std::move(sqlInList);
    sqlInList.clear();
    sqlStatements.back().getWhere().addInPredicate(std::move(predicate));
}

void ParserInputBuilder::onSQLInSubqueryPredicate(bool negated) {
    if (errorFound) {
        return;
    }
    sql::InPredicate predicate;
    predicate.negated = negated;
    std::pair<sql::Predicate, int32_t> saved;
    if (closeNestedQuery("Internal error: IN WHERE subquery predicate context mismatch", saved, predicate.subquery)) {
        predicate.value = std::move(saved.first.value1);
        sqlStatements.back().getWhere().addInPredicate(std::move(predicate));
    }
}

void ParserInputBuilder::onSQLGroupByItem() {
    if (errorFound) {
        return;
    }
    if (!sqlOperands.empty()) {
        sqlSum.addValuePrimary(sqlOperands.back());
        sqlOperands.pop_back();
    }
    sqlAlias.clear();
    sqlStatements.back().getGroupby().addItem(sqlSum);
    sqlSum.clear();
    sqlAggregateClosed = false;
}

void ParserInputBuilder::onSqlOrderModifier(char* text) {
    if (errorFound) {
        return;
    }
    // One entry is pushed for a key even without a modifier, because onSqlOrderCol pops one per
    // column. onSQLLimit uses the same value 2 for the key it adds.
    pendingOrderDirections.push_back(text == nullptr ? 2 : parseOrderModifier(text));
}

namespace {

// Both are negative so that they cannot be taken for a select position, which counts from 0.
constexpr int64_t NO_ORDER_COLUMN = -1;
constexpr int64_t AMBIGUOUS_ORDER_COLUMN = -2;

// Whether the select list is `*` (COUNT(*) reads as "*" too, with its function).
bool selectsStar(const sql::Select& select) {
    for (size_t i = 0; i < select.items.size(); i++) {
        if (select.aggFunctions[i] == AggregateFunctionType::NONE && select.items[i].toString(true) == "*") {
            return true;
        }
    }
    return false;
}

// The columns of `name` that items without an AS name select, each once as written ("x.t", "y.t").
std::vector<std::string> selectedColumnsNamed(const std::string& name, const sql::Select& select) {
    std::vector<std::string> written;
    for (size_t i = 0; i < select.items.size(); i++) {
        // `SELECT x.t, x.t` gives one entry, while x.t and y.t give two, which orderColumnOf
        // treats as ambiguous.
        const sql::ValuePrimary* selected = sql::singleColumn(select.items[i]);
        if (selected != nullptr && select.items[i].alias.empty() &&
            select.aggFunctions[i] == AggregateFunctionType::NONE && selected->qualifier.name == name &&
            std::find(written.begin(), written.end(), selected->toString()) == written.end()) {
            written.push_back(selected->toString());
        }
    }
    return written;
}

// The select position an ORDER BY name orders by, as SQL engines resolve it: an item's AS name first, then an
// item written as the name, then (for a bare name) the one column of that name that an item without an AS name
// selects; an item with an AS name is named by it alone.
int64_t orderColumnOf(const sql::ValuePrimary& column, const std::string& text, const sql::Select& select) {
    const std::vector<sql::ValueExpr>& items = select.getItems();
    // With `SELECT x.a AS b, x.b`, ORDER BY b gives 0 because the AS name wins, and ORDER BY x.b
    // gives 1 through the second loop.
    for (size_t i = 0; i < items.size(); i++) {
        if (!items[i].alias.empty() && items[i].alias == text) {
            return static_cast<int64_t>(i);
        }
    }
    for (size_t i = 0; i < items.size(); i++) {
        if (items[i].toString(true) == text) {
            return static_cast<int64_t>(i);
        }
    }
    // A qualified name ends here: the search below compares bare column names and could pick y.t
    // for x.t.
    if (!column.qualifier.table.empty()) {
        return NO_ORDER_COLUMN;
    }
    const std::vector<std::string> columns = selectedColumnsNamed(column.qualifier.name, select);
    if (columns.size() > 1) {
        return AMBIGUOUS_ORDER_COLUMN;
    }
    for (size_t i = 0; i < items.size() && !columns.empty(); i++) {
        const sql::ValuePrimary* selected = sql::singleColumn(items[i]);
        if (selected != nullptr && items[i].alias.empty() && selected->toString() == columns[0]) {
            return static_cast<int64_t>(i);
        }
    }
    return NO_ORDER_COLUMN;
}

} // namespace

void ParserInputBuilder::onSqlOrderCol() {
    if (errorFound) {
        return;
    }
    if (sqlOperands.empty() || pendingOrderDirections.empty()) {
        recordError("Internal error: ORDER BY context mismatch");
        return;
    }
    sql::ValuePrimary column = std::move(sqlOperands.back());
    sqlOperands.pop_back();
    sql::SQLStatement& statement = sqlStatements.back();
    uint8_t direction = pendingOrderDirections.back();
    pendingOrderDirections.pop_back();
    // A star gives no position to look up, so the key's name goes to starKeys and position 0 is
    // stored with its direction. Each such key adds one entry to both lists.
    if (selectsStar(statement.getSelect())) {
        statement.getOrderby().starKeys.push_back(column.qualifier);
        statement.getOrderby().addColModifier(ColModifier{direction, 0});
        return;
    }
    std::string text = column.toString();
    const int64_t index = orderColumnOf(column, text, statement.getSelect());
    if (index == AMBIGUOUS_ORDER_COLUMN) {
        recordError(sql::orderKeyAmbiguous(text, selectedColumnsNamed(text, statement.getSelect())));
        return;
    }
    if (index == NO_ORDER_COLUMN) {
        recordError(sql::orderKeyNotFound(text));
        return;
    }
    statement.getOrderby().addColModifier(ColModifier{direction, static_cast<uint64_t>(index)});
}

void ParserInputBuilder::onSQLLimit(char* number) {
    if (errorFound) {
        return;
    }
    parseLimitDirective(number);
    if (errorFound) {
        return;
    }
    // LIMIT 0 is kept as a flag of its own, and setLimit is not called for it.
    if (pendingLimit == 0) {
        sqlStatements.back().limitedToNone = true;
    } else {
        sql::SQLStatement& statement = sqlStatements.back();
        statement.setLimit(pendingLimit);
        pendingLimit = 0;
        // A limit without ORDER BY orders by the first column, with the direction of a missing
        // modifier.
        if (statement.getOrderby().empty()) {
            statement.getOrderby().addColModifier(ColModifier{2, 0});
        }
    }
}

void ParserInputBuilder::onSQLTopLevelAlias() {
    if (errorFound) {
        return;
    }
    getSqlStatement().setAlias(sqlAlias);
    sqlAlias.clear();
}

void ParserInputBuilder::onSQLCopyTo(char* path) {
    if (errorFound) {
        return;
    }
    sqlExportPath = path;
    StringUtils::removeQuote(sqlExportPath);
}

// Attaches the path kept by onSQLCopyTo and the named parameters to the last statement. If the
// parameter pairs cannot be taken, the statement gets neither.
void ParserInputBuilder::onSQLCopy() {
    if (errorFound) {
        return;
    }
    if (!takeNamedParameterPairs()) {
        return;
    }
    sql::SQLStatement& statement = sqlStatements.back();
    statement.setExportPath(sqlExportPath);
    statement.setExportNamedParameters(namedParameters);
    sqlExportPath.clear();
    namedParameters.clear();
}

} // namespace zelkor
