/*
 * Implements the value semantics, editing, name collection and printing of the parsed SQL tree.
 * Statements, expressions and WHERE groups nest through owning pointers, so copies duplicate whole
 * subtrees while moves hand them over. Several classes keep parallel vectors, such as select items
 * with their aggregate functions and FROM sources with their order flags, and the adding and
 * removing methods must keep them in step. Name collection and condition walks recurse through
 * nested WHERE groups and dispatch on the index of the condition variant, so reordering its
 * alternatives would silently misroute them. The text methods build on each other, from operand up
 * to statement.
 */
#include "sql/sql_statement.hpp"

#include "core/error_handler.hpp"

namespace zelkor::sql {

namespace {

// A null pointer stays null, so an absent subquery is still absent in the copy. Otherwise the
// statement's own copy constructor runs, which duplicates nested subqueries in turn, and the two
// trees share no statement.
std::unique_ptr<SQLStatement> copyStatement(const std::unique_ptr<SQLStatement>& statement) {
    return statement ? std::make_unique<SQLStatement>(*statement) : nullptr;
}

// Appends names depth first, left to right, and keeps duplicates. For a + (b * 2) the result is a,
// then b: the parenthesised part is entered recursively and the constant is skipped.
void collectNames(const ValueExpr& expression, std::vector<QualifiedName>& out) {
    for (const ValuePrimary& operand : expression.getValues()) {
        if (operand.isSubExpr()) {
            collectNames(operand.getSubExpr(), out);
        } else if (!operand.isConstant) {
            out.push_back(operand.qualifier);
        }
    }
}

} // namespace

// ---- ValuePrimary ----

ValuePrimary::ValuePrimary(Value& constant) : value(std::move(constant)), isConstant(true) {}

// Takes the strings out of the caller's object. A moved-from string has an unspecified value, so
// both are cleared explicitly and the caller can rely on finding an empty name to refill.
ValuePrimary::ValuePrimary(QualifiedName& name) : qualifier{std::move(name.name), std::move(name.table)} {
    name.name.clear();
    name.table.clear();
}

ValuePrimary::ValuePrimary(ValueExpr&& expression) : subExpr(std::make_unique<ValueExpr>(std::move(expression))) {}

// The nested expression is cloned rather than shared, so rewriting a qualifier in the copy leaves
// the source untouched. The members are listed by hand: a new field has to be added here too, or
// copies would silently lose it.
ValuePrimary::ValuePrimary(const ValuePrimary& other)
    : value(other.value.clone()), isConstant(other.isConstant), qualifier(other.qualifier),
      subExpr(other.subExpr ? std::make_unique<ValueExpr>(*other.subExpr) : nullptr) {}

ValuePrimary::ValuePrimary(ValuePrimary&& other) noexcept = default;

ValuePrimary& ValuePrimary::operator=(const ValuePrimary& other) {
    if (this != &other) {
        // The full copy is made before anything in this object changes. That matters when other
        // sits inside this operand's own sub-expression, for replacing subExpr first would destroy
        // the source while it was still being read.
        ValuePrimary copy(other);
        *this = std::move(copy);
    }
    return *this;
}

ValuePrimary& ValuePrimary::operator=(ValuePrimary&& other) noexcept = default;
ValuePrimary::~ValuePrimary() = default;

std::string ValuePrimary::toString() const {
    if (subExpr) {
        std::string text(1, '(');
        // The alias is left out because an AS inside the parentheses would not be part of the
        // expression.
        text += subExpr->toString(false);
        text += ')';
        return text;
    }
    if (isConstant) {
        return value.toString();
    }
    return qualifier.toString();
}

// ---- ValueExpr ----

ValueExpr::ValueExpr(const QualifiedName& name) {
    // The matching ValuePrimary constructor empties the name it is given, so it is fed a local
    // copy and the caller's const name survives.
    QualifiedName copy = name;
    values.emplace_back(copy);
}

void ValueExpr::clear() {
    values.clear();
    operators.clear();
    alias.clear();
    writtenText.clear();
    aliasWritten = false;
}

std::string ValueExpr::toString(bool withAlias) const {
    std::string text;
    for (size_t i = 0; i < values.size(); i++) {
        // operators[i - 1] stands between values[i - 1] and values[i], so three operands use two
        // operators. Where the operator list is too short, the operands are printed with nothing
        // between them instead of reading past its end.
        if (i > 0 && i - 1 < operators.size()) {
            text += ' ';
            text += getOperatorChar(operators[i - 1]);
            text += ' ';
        }
        text += values[i].toString();
    }
    if (withAlias && !alias.empty()) {
        text += " AS ";
        text += alias;
    }
    return text;
}

// ---- WhereGroup ----

WhereGroup::WhereGroup() : where(std::make_unique<Where>()) {}
WhereGroup::WhereGroup(Where other) : where(std::make_unique<Where>(std::move(other))) {}
// A moved-from group holds a null pointer, so copying has to allow for one; a group built by the
// default constructor always owns an empty Where instead.
WhereGroup::WhereGroup(const WhereGroup& other)
    : where(other.where ? std::make_unique<Where>(*other.where) : nullptr) {}
WhereGroup::WhereGroup(WhereGroup&& other) noexcept = default;
WhereGroup& WhereGroup::operator=(const WhereGroup& other) {
    if (this != &other) {
        where = other.where ? std::make_unique<Where>(*other.where) : nullptr;
    }
    return *this;
}
WhereGroup& WhereGroup::operator=(WhereGroup&& other) noexcept = default;
WhereGroup::~WhereGroup() = default;

// ---- SubqueryPredicate / InPredicate ----

SubqueryPredicate::SubqueryPredicate() = default;
SubqueryPredicate::SubqueryPredicate(const SubqueryPredicate& other)
    : op(other.op), value(other.value), subquery(copyStatement(other.subquery)),
      leftSubquery(copyStatement(other.leftSubquery)) {}
SubqueryPredicate::SubqueryPredicate(SubqueryPredicate&& other) noexcept = default;
SubqueryPredicate& SubqueryPredicate::operator=(const SubqueryPredicate& other) {
    if (this != &other) {
        op = other.op;
        value = other.value;
        subquery = copyStatement(other.subquery);
        leftSubquery = copyStatement(other.leftSubquery);
    }
    return *this;
}
SubqueryPredicate& SubqueryPredicate::operator=(SubqueryPredicate&& other) noexcept = default;
SubqueryPredicate::~SubqueryPredicate() = default;

InPredicate::InPredicate() = default;
InPredicate::InPredicate(const InPredicate& other)
    : negated(other.negated), value(other.value), values(other.values), subquery(copyStatement(other.subquery)) {}
InPredicate::InPredicate(InPredicate&& other) noexcept = default;
InPredicate& InPredicate::operator=(const InPredicate& other) {
    if (this != &other) {
        negated = other.negated;
        value = other.value;
        values = other.values;
        subquery = copyStatement(other.subquery);
    }
    return *this;
}
InPredicate& InPredicate::operator=(InPredicate&& other) noexcept = default;
InPredicate::~InPredicate() = default;

// ---- Where ----

void Where::addItem(Predicate& predicate) {
    // The condition list takes over both expressions, and the clears below give the caller's
    // predicate two empty sides, ready for the next comparison. Its operator is left as it was.
    items.emplace_back(std::move(predicate));
    predicate.value1.clear();
    predicate.value2.clear();
}

// Lists the column references in the order the conditions hold them, duplicates included. Names
// inside subqueries are left out, as they belong to another statement with its own sources; only
// the value compared with a subquery counts here.
std::vector<QualifiedName> Where::getQualifiedNames() const {
    std::vector<QualifiedName> names;
    for (const WhereCondition& condition : items) {
        switch (condition.index()) {
        case 0: {
            const Predicate& comparison = std::get<0>(condition);
            collectNames(comparison.value1, names);
            collectNames(comparison.value2, names);
            break;
        }
        case 1: {
            // A parenthesised group belongs to the same statement, so its names join the list at
            // the group's position.
            std::vector<QualifiedName> inner = std::get<1>(condition).getWhere().getQualifiedNames();
            names.insert(names.end(), inner.begin(), inner.end());
            break;
        }
        case 2: collectNames(std::get<2>(condition).value, names); break;
        default: {
            const InPredicate& in = std::get<3>(condition);
            collectNames(in.value, names);
            for (const ValueExpr& listValue : in.values) {
                collectNames(listValue, names);
            }
        }
        }
    }
    return names;
}

std::string Where::getStringFromOp(SQLOperator op) {
    switch (op) {
    case SQLOperator::AND: return "AND";
    case SQLOperator::OR: return "OR";
    }
    // Both enumerators have returned by now, so only a value outside the enumeration gets here.
    ErrorHandler::errorNotImplemented("Invalid type conversion from SQLOperator");
}

// ---- Select ----

void Select::addItem(ValueExpr& item) {
    items.push_back(std::move(item));
    // The function may already have been recorded before its item arrives. With two items and
    // three functions, the new third item takes the waiting function; with two and two, NONE is
    // added so that the lengths match again.
    if (aggFunctions.size() < items.size()) {
        aggFunctions.push_back(AggregateFunctionType::NONE);
    }
}

void Select::addItem(ValueExpr& item, AggregateFunctionType function) {
    // Both lists grow by one unconditionally, so the function lands at the item's index only if
    // the lengths were equal before the call.
    items.push_back(std::move(item));
    aggFunctions.push_back(function);
}

void Select::addItem(const ValueExpr& item, AggregateFunctionType function) {
    // The const overload copies the item, for callers that still need theirs.
    items.push_back(item);
    aggFunctions.push_back(function);
}

// The index must be valid in both lists, since erasing past the end is undefined. Later items move
// down by one, so a loop that removes while walking forward must not advance after a removal, and
// ORDER BY keys, which hold select positions, may then point at another item.
void Select::removeItem(uint64_t index) {
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(index));
    aggFunctions.erase(aggFunctions.begin() + static_cast<std::ptrdiff_t>(index));
}

bool Select::containsAggregations() const {
    for (AggregateFunctionType function : aggFunctions) {
        if (function != AggregateFunctionType::NONE) {
            return true;
        }
    }
    return false;
}

std::vector<QualifiedName> Select::getQualifiedNames() const {
    std::vector<QualifiedName> names;
    for (const ValueExpr& item : items) {
        collectNames(item, names);
    }
    return names;
}

// ---- FromItem ----

FromItem::FromItem(const std::string& name) : tableName(name), type(FromItemType::TABLE) {}

// Ownership passes to this item and the caller's pointer is null afterwards.
FromItem::FromItem(std::unique_ptr<SQLStatement>& statement)
    : subquery(std::move(statement)), type(FromItemType::SUBQUERY) {}

// The inputs and parameters are moved out and then cleared, so the caller can collect the next
// call in the same containers. The name is only copied and keeps its value, although it is passed
// by non-const reference.
FromItem::FromItem(std::vector<Value>& inputs, std::string& name, std::unordered_map<std::string, Value>& parameters)
    : inputValues(std::move(inputs)), extTableName(name), namedParameters(std::move(parameters)),
      type(FromItemType::EXT_TABLE) {
    inputs.clear();
    parameters.clear();
}

// Arity and column list are alternative descriptions: toString prints a non-negative arity first
// and looks at the columns only when the arity is negative.
FromItem::FromItem(const std::string& name, int32_t arity, std::vector<std::string> columns)
    : tableName(name), type(FromItemType::PREDICATE), predicateArity(arity), predicateColumns(std::move(columns)) {}

// Every member is copied by name because the owned subquery needs a deep copy, so a field added to
// the class must be added to this list as well.
FromItem::FromItem(const FromItem& other)
    : subquery(copyStatement(other.subquery)), tableName(other.tableName), inputValues(other.inputValues),
      extTableName(other.extTableName), namedParameters(other.namedParameters), alias(other.alias), type(other.type),
      predicateArity(other.predicateArity), predicateColumns(other.predicateColumns) {}

FromItem::FromItem(FromItem&& other) noexcept = default;

FromItem& FromItem::operator=(const FromItem& other) {
    if (this != &other) {
        // As in ValuePrimary, the copy is finished before the old contents go, so assigning from
        // an item nested in this item's own subquery still reads live data.
        FromItem copy(other);
        *this = std::move(copy);
    }
    return *this;
}

FromItem& FromItem::operator=(FromItem&& other) noexcept = default;
FromItem::~FromItem() = default;

// ---- From ----

From::From() = default;
From::From(const From& other) = default;
From::From(From&& other) noexcept = default;
From& From::operator=(const From& other) = default;
From& From::operator=(From&& other) noexcept = default;
From::~From() = default;

void From::addItem(FromItem& item) {
    items.push_back(std::move(item));
    // Tables and subqueries live in separate lists, so this flag is the only record of how they
    // were interleaved in FROM. Each addition must push exactly one.
    sourceIsSubquery.push_back(false);
}

void From::addSubqueries(SQLStatement& statement, std::string& alias) {
    // The alias has to be set before the move on the next line; afterwards the caller's statement
    // no longer holds the tree that was stored.
    statement.setAlias(alias);
    subQueries.push_back(std::move(statement));
    sourceIsSubquery.push_back(true);
}

void From::clear() {
    items.clear();
    // Subqueries stay, so only the flags of the dropped items may go. Flags {false, true, false}
    // become {true}, which again matches the one remaining subquery.
    std::erase(sourceIsSubquery, false);
}

// Merges the two source lists back into FROM order with one cursor for each. Items t and u,
// subquery s and flags {false, true, false} give t, s, u.
std::vector<std::string> From::getSourceAliases() const {
    std::vector<std::string> aliases;
    aliases.reserve(items.size() + subQueries.size());
    size_t item = 0;
    size_t subquery = 0;
    for (bool isSubquery : sourceIsSubquery) {
        // A flag whose list has already run out is skipped rather than read past the end, so
        // surplus flags do no harm.
        if (isSubquery && subquery < subQueries.size()) {
            aliases.push_back(subQueries[subquery++].alias);
        } else if (!isSubquery && item < items.size()) {
            aliases.push_back(items[item++].alias);
        }
    }
    // Sources added around the order record (a tree built by hand) follow in their own lists' order.
    for (; subquery < subQueries.size(); subquery++) {
        aliases.push_back(subQueries[subquery].alias);
    }
    for (; item < items.size(); item++) {
        aliases.push_back(items[item].alias);
    }
    return aliases;
}

// ---- Groupby ----

std::vector<QualifiedName> Groupby::getQualifiedNames() const {
    std::vector<QualifiedName> names;
    names.reserve(items.size());
    for (const ValueExpr& item : items) {
        // An item without operands still yields an empty name, so that position i in the result is
        // always group item i. Only the first operand of an item is looked at.
        names.push_back(item.getValues().empty() ? QualifiedName{} : item.getValues()[0].qualifier);
    }
    return names;
}

// Writes back to the operand that getQualifiedNames reads at the same index. Unlike that method it
// checks nothing: the index must be in range and the item must have at least one operand.
void Groupby::setQualifiedNames(const QualifiedName& name, uint64_t index) {
    items[index].getValues()[0].qualifier = name;
}

// ---- SQLStatement ----

uint64_t SQLStatement::getNumAggregations() const {
    uint64_t count = 0;
    for (AggregateFunctionType function : select.aggFunctions) {
        count += function != AggregateFunctionType::NONE ? 1 : 0;
    }
    return count;
}

// Select names come first, then WHERE, then GROUP BY, with duplicates kept. ORDER BY adds none,
// since its keys are positions in the select list.
std::vector<QualifiedName> SQLStatement::getQualifiedNames() const {
    std::vector<QualifiedName> names = select.getQualifiedNames();
    std::vector<QualifiedName> whereNames = where.getQualifiedNames();
    std::vector<QualifiedName> groupNames = groupby.getQualifiedNames();
    names.insert(names.end(), whereNames.begin(), whereNames.end());
    names.insert(names.end(), groupNames.begin(), groupNames.end());
    return names;
}

// ---- SQL text ----

namespace {

// Puts the separator between parts only, so an empty list gives an empty string and a single part
// stands alone.
template <class T, class F>
std::string joinTexts(const std::vector<T>& parts, const char* separator, F&& text) {
    std::string joined;
    for (size_t i = 0; i < parts.size(); i++) {
        if (i > 0) {
            joined += separator;
        }
        joined += text(parts[i]);
    }
    return joined;
}

std::string comparisonText(SQLBinop op) {
    // LIKE gets its own text here, while the other operators are cast straight to Binop. Their
    // numeric values must therefore stay aligned in the two enumerations.
    return op == SQLBinop::LIKE ? std::string("LIKE") : getBinopStr(static_cast<Binop>(op));
}

std::string parameterText(const std::unordered_map<std::string, Value>& parameters, const char* assign) {
    std::string text;
    bool first = true;
    // An unordered_map has no fixed iteration order, so equal parameter sets may print in
    // different orders and the text is no basis for comparing them.
    for (const auto& [name, value] : parameters) {
        if (!first) {
            text += ", ";
        }
        first = false;
        text += name;
        text += assign;
        text += value.toString();
    }
    return text;
}

} // namespace

std::string Predicate::toString() const {
    return value1.toString(true) + " " + comparisonText(op) + " " + value2.toString(true);
}

// Subqueries are shortened to "(SELECT ...)", so the result is meant for reading and cannot be
// parsed back. A negated list prints as x NOT IN (1, 2).
std::string conditionText(const WhereCondition& condition) {
    switch (condition.index()) {
    case 0: return std::get<0>(condition).toString();
    case 1: return "(" + std::get<1>(condition).getWhere().toStringCondition() + ")";
    case 2: {
        const SubqueryPredicate& comparison = std::get<2>(condition);
        return (comparison.leftSubquery ? std::string("(SELECT ...)") : comparison.value.toString(true)) + " " +
               getBinopStr(static_cast<Binop>(comparison.op)) + " (SELECT ...)";
    }
    default: {
        const InPredicate& in = std::get<3>(condition);
        std::string text = in.value.toString(true) + (in.negated ? " NOT IN " : " IN ");
        if (in.subquery) {
            return text + "(SELECT ...)";
        }
        return text + "(" + joinTexts(in.values, ", ", [](const ValueExpr& e) { return e.toString(true); }) + ")";
    }
    }
}

std::string Where::toStringCondition() const {
    std::string text;
    for (size_t i = 0; i < items.size(); i++) {
        if (i > 0) {
            text += ' ';
            // ops[i - 1] joins conditions i - 1 and i, and a missing entry counts as AND.
            // Conditions p, q, r with the single operator OR print as p OR q AND r.
            text += getStringFromOp(i - 1 < ops.size() ? ops[i - 1] : SQLOperator::AND);
            text += ' ';
        }
        text += conditionText(items[i]);
    }
    return text;
}

std::string Where::toString() const { return items.empty() ? std::string() : "WHERE " + toStringCondition(); }

std::string Select::toString() const {
    std::string text = "SELECT ";
    for (size_t i = 0; i < items.size(); i++) {
        if (i > 0) {
            text += ", ";
        }
        // An item without a recorded function is treated as a plain one, so a shorter function
        // list is tolerated when printing.
        AggregateFunctionType function = i < aggFunctions.size() ? aggFunctions[i] : AggregateFunctionType::NONE;
        if (function != AggregateFunctionType::NONE) {
            text += Atom::getAggFunction(function) + "( " + items[i].toString(false) + " )";
        } else {
            text += items[i].toString(false);
        }
        // The alias is added here and not by the item's own toString, because for an aggregate it
        // must follow the closing parenthesis.
        if (!items[i].alias.empty()) {
            text += " AS " + items[i].alias;
        }
    }
    return text;
}

std::string FromItem::toString() const {
    std::string text;
    switch (type) {
    case FromItemType::TABLE: text = tableName; break;
    case FromItemType::SUBQUERY: text = "( " + (subquery ? subquery->toString() : std::string()) + ")"; break;
    case FromItemType::EXT_TABLE:
        // The semicolon divides positional inputs from named parameters and is printed even when
        // one side is empty: f with the input 1 and no parameters gives "f(1 ; )".
        text = extTableName + "(" + joinTexts(inputValues, ", ", [](const Value& v) { return v.toString(); }) +
               " ; " + parameterText(namedParameters, " = ") + ")";
        break;
    case FromItemType::PREDICATE:
        text = tableName;
        // A predicate p with arity 2 prints as p/2; with a negative arity and columns a and b it
        // prints as p(a, b), and with neither as plain p.
        if (predicateArity >= 0) {
            text += "/" + std::to_string(predicateArity);
        } else if (!predicateColumns.empty()) {
            text += "(" + joinTexts(predicateColumns, ", ", [](const std::string& c) { return c; }) + ")";
        }
        break;
    }
    if (!alias.empty()) {
        text += " AS " + alias;
    }
    return text;
}

std::string From::toString() const {
    std::string text = "FROM " + joinTexts(items, ", ", [](const FromItem& item) { return item.toString(); });
    // Carries over whether anything has been written, so the first subquery gets a comma only if
    // items precede it. All items are printed before all subqueries, whatever the order flags say;
    // getSourceAliases is the one that follows them.
    bool printed = !items.empty();
    for (const SQLStatement& subquery : subQueries) {
        if (printed) {
            text += ", ";
        }
        printed = true;
        text += "( " + subquery.toString() + ") ";
        if (!subquery.alias.empty()) {
            text += " AS " + subquery.alias;
        }
    }
    return text;
}

std::string Groupby::toString() const {
    if (items.empty()) {
        return std::string();
    }
    return "GROUP BY " + joinTexts(items, ", ", [](const ValueExpr& e) { return e.toString(true); });
}

std::string OrderBy::toString(const Select& select) const {
    if (colModifiers.empty()) {
        return std::string();
    }
    return "ORDER BY " + joinTexts(colModifiers, ", ", [&select](const ColModifier& modifier) {
               // The key is a position in the select list, which is why the select must be passed
               // in. The at() call throws std::out_of_range if the list has become shorter than
               // the key expects.
               const ValueExpr& item = select.getItems().at(modifier.column);
               // The alias is preferred as the shorter name of the same column; the expression is
               // printed only for an item without one.
               std::string text = item.alias.empty() ? item.toString(true) : item.alias;
               text += ' ';
               text += modifier.order == 2 ? "ASC" : modifier.order == 3 ? "DESC" : "";
               return text;
           });
}

std::string orderKeyNotFound(const std::string& name) {
    return "order by variable: '" + name + "' not found in the select. Please specify a variable in the head.";
}

std::string orderKeyAmbiguous(const std::string& name, const std::vector<std::string>& columns) {
    std::string listed;
    for (size_t i = 0; i < columns.size(); i++) {
        // Builds an English list: two columns read "a and b", three read "a, b and c". The
        // first-position test comes before the last-position test so that a single column gets no
        // "and".
        listed += (i == 0 ? "" : i + 1 == columns.size() ? " and " : ", ") + columns[i];
    }
    // The closing hint quotes the first column, so the list must not be empty.
    return "order by variable: '" + name + "' is ambiguous: the select has " + listed +
           ". Please name one of them, as in ORDER BY " + columns.front() + ".";
}

std::string SQLStatement::toString() const {
    std::string text = select.toString() + "\n" + from.toString() + "\n" + where.toString() + "\n" +
                       groupby.toString() + "\n" + orderby.toString(select) + "\n";
    // A limit of 0 means that no limit was given, so LIMIT 0 needs its own flag, and that flag
    // wins over any number.
    if (limitedToNone) {
        text += "\n LIMIT 0\n";
    } else if (limit != 0) {
        text += "\n LIMIT " + std::to_string(limit) + "\n";
    }
    if (!exportPath.empty()) {
        // Wrapping comes last so that the LIMIT ends up inside the parentheses, as part of the
        // exported query.
        text = "COPY ( " + text + " )  TO '" + exportPath + "' (" + parameterText(exportNamedParameters, "=") + ")";
    }
    return text;
}

// ---- condition walks ----

void forEachConditionOperand(Where& where, const std::function<void(ValuePrimary&)>& action) {
    auto each = [&action](ValueExpr& expression) {
        for (ValuePrimary& operand : expression.values) {
            action(operand);
        }
    };
    for (WhereCondition& condition : where.items) {
        switch (condition.index()) {
        case 0:
            each(std::get<0>(condition).value1);
            each(std::get<0>(condition).value2);
            break;
        case 1: forEachConditionOperand(std::get<1>(condition).getWhere(), action); break;
        case 2: each(std::get<2>(condition).value); break;
        default: {
            InPredicate& in = std::get<3>(condition);
            each(in.value);
            for (ValueExpr& listValue : in.values) {
                each(listValue);
            }
        }
        }
    }
}

// Gathers bare column names without their table, so equally named columns of different sources
// become one entry. Of a subquery only the WHERE is visited, at any depth; its select list and
// sources add nothing.
void collectSubqueryWhereColumns(const Where& where, std::unordered_set<std::string>& names) {
    auto columns = [&names](const ValueExpr& expression) {
        for (const ValuePrimary& operand : expression.values) {
            if (!operand.isConstant && !operand.isSubExpr()) {
                names.insert(operand.qualifier.name);
            }
        }
    };
    for (const WhereCondition& condition : where.items) {
        switch (condition.index()) {
        case 0:
            columns(std::get<0>(condition).value1);
            columns(std::get<0>(condition).value2);
            break;
        case 1: collectSubqueryWhereColumns(std::get<1>(condition).getWhere(), names); break;
        case 2:
            for (const SQLStatement* subquery : conditionSubqueries(condition)) {
                collectSubqueryWhereColumns(subquery->where, names);
            }
            break;
        default: {
            const InPredicate& in = std::get<3>(condition);
            columns(in.value);
            if (in.subquery) {
                collectSubqueryWhereColumns(in.subquery->where, names);
            }
        }
        }
    }
}

// Returns the left subquery before the right one and leaves out absent ones, so the pointers are
// never null. Comparisons and nested groups give an empty list, so callers must descend into
// groups themselves. The condition keeps ownership, and the pointers last only as long as its
// subqueries do.
std::vector<SQLStatement*> conditionSubqueries(WhereCondition& condition) {
    std::vector<SQLStatement*> subqueries;
    if (condition.index() == 2) {
        SubqueryPredicate& compared = std::get<2>(condition);
        if (compared.leftSubquery) {
            subqueries.push_back(compared.leftSubquery.get());
        }
        if (compared.subquery) {
            subqueries.push_back(compared.subquery.get());
        }
    } else if (condition.index() == 3 && std::get<3>(condition).subquery) {
        subqueries.push_back(std::get<3>(condition).subquery.get());
    }
    return subqueries;
}

std::vector<const SQLStatement*> conditionSubqueries(const WhereCondition& condition) {
    // The overload called here only reads the condition, so casting away const changes nothing,
    // and the pointers are turned back into const ones on return.
    std::vector<SQLStatement*> subqueries = conditionSubqueries(const_cast<WhereCondition&>(condition));
    return {subqueries.begin(), subqueries.end()};
}

} // namespace zelkor::sql
