#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "core/types.hpp"
#include "core/value.hpp"
#include "program/atom.hpp"
#include "program/rule.hpp"

// The tree of one SQL query. Every node owns its children; copies are deep, moves hand
// the children over.
namespace zelkor::sql {

class SQLStatement;
class ValueExpr;
class Where;

// Comparisons of SQL conditions: the Binop numbers, and LIKE.
enum class SQLBinop : uint32_t {
    NONE = 0,
    EQUAL = 1,
    UNEQUAL = 2,
    LESS = 3,
    GREATER = 4,
    LESS_OR_EQUAL = 5,
    GREATER_OR_EQUAL = 6,
    ASSIGN = 7,
    LIKE = 8
};

enum class SQLOperator : uint32_t { AND = 0, OR = 1 };

enum class FromItemType : uint32_t { TABLE = 0, SUBQUERY = 1, EXT_TABLE = 2, PREDICATE = 3 };

// A column reference: table "." name, or name alone when table is empty.
struct QualifiedName {
    std::string name;
    std::string table;

    std::string toString() const { return table.empty() ? name : table + "." + name; }
    bool operator==(const QualifiedName& other) const { return name == other.name && table == other.table; }
};

// One operand: a constant, a column, or a parenthesised sub-expression.
class ValuePrimary {
public:
    explicit ValuePrimary(Value& constant);
    explicit ValuePrimary(QualifiedName& name);
    explicit ValuePrimary(ValueExpr&& expression);
    ValuePrimary(const ValuePrimary& other);
    ValuePrimary(ValuePrimary&& other) noexcept;
    ValuePrimary& operator=(const ValuePrimary& other);
    ValuePrimary& operator=(ValuePrimary&& other) noexcept;
    ~ValuePrimary();

    Value& getValue() { return value; }
    bool& isIsConstant() { return isConstant; }
    QualifiedName& getQualifier() { return qualifier; }
    void setQualifier(const QualifiedName& name) { qualifier = name; }
    bool isSubExpr() const { return subExpr != nullptr; }
    ValueExpr& getSubExpr() { return *subExpr; }
    const ValueExpr& getSubExpr() const { return *subExpr; }
    std::string toString() const;

    Value value;
    bool isConstant = false;
    QualifiedName qualifier;
    std::unique_ptr<ValueExpr> subExpr;
};

// Operands and the operators between them, read left to right, with an optional alias.
class ValueExpr {
public:
    ValueExpr() = default;
    explicit ValueExpr(const QualifiedName& name);

    std::vector<ValuePrimary>& getValues() { return values; }
    const std::vector<ValuePrimary>& getValues() const { return values; }
    std::vector<Operator>& getOperators() { return operators; }
    const std::vector<Operator>& getOperators() const { return operators; }
    void addValuePrimary(ValuePrimary& operand) { values.push_back(std::move(operand)); }
    void addOperator(Operator op) { operators.push_back(op); }
    std::string getAlias() const { return alias; }
    void setAlias(const std::string& name) { alias = name; }
    void clear();
    bool empty() const { return values.empty(); }
    // The operands with each operator between blanks; " AS " and the alias when asked.
    std::string toString(bool withAlias) const;

    std::vector<ValuePrimary> values;
    std::vector<Operator> operators;
    std::string alias;
    // A select item's text as the statement wrote it, without its alias, and whether the alias was written there
    // rather than drawn or derived later: SQL names a result column by them (a COPY header). Empty and false for
    // expressions that no select list wrote.
    std::string writtenText;
    bool aliasWritten = false;
};

// A comparison of two expressions.
class Predicate {
public:
    SQLBinop& getOp() { return op; }
    void setOp(SQLBinop newOp) { op = newOp; }
    ValueExpr& getValue1() { return value1; }
    ValueExpr& getValue2() { return value2; }
    void setValue1(ValueExpr& value) { value1 = std::move(value); }
    void setValue2(ValueExpr& value) { value2 = std::move(value); }
    std::string toString() const;

    SQLBinop op = SQLBinop::NONE;
    ValueExpr value1;
    ValueExpr value2;
};

// A parenthesised group of conditions.
class WhereGroup {
public:
    WhereGroup();
    explicit WhereGroup(Where where);
    WhereGroup(const WhereGroup& other);
    WhereGroup(WhereGroup&& other) noexcept;
    WhereGroup& operator=(const WhereGroup& other);
    WhereGroup& operator=(WhereGroup&& other) noexcept;
    ~WhereGroup();

    Where& getWhere() { return *where; }
    const Where& getWhere() const { return *where; }

    std::unique_ptr<Where> where;
};

// An expression compared with the single result of a scalar subquery; or, where `leftSubquery` is set, the
// results of two scalar subqueries compared (`value` is then empty).
struct SubqueryPredicate {
    SubqueryPredicate();
    SubqueryPredicate(const SubqueryPredicate& other);
    SubqueryPredicate(SubqueryPredicate&& other) noexcept;
    SubqueryPredicate& operator=(const SubqueryPredicate& other);
    SubqueryPredicate& operator=(SubqueryPredicate&& other) noexcept;
    ~SubqueryPredicate();

    SQLBinop op = SQLBinop::NONE;
    ValueExpr value;
    std::unique_ptr<SQLStatement> subquery;
    std::unique_ptr<SQLStatement> leftSubquery;
};

// value [NOT] IN (list) or value [NOT] IN (subquery).
struct InPredicate {
    InPredicate();
    InPredicate(const InPredicate& other);
    InPredicate(InPredicate&& other) noexcept;
    InPredicate& operator=(const InPredicate& other);
    InPredicate& operator=(InPredicate&& other) noexcept;
    ~InPredicate();

    bool negated = false;
    ValueExpr value;
    std::vector<ValueExpr> values;
    std::unique_ptr<SQLStatement> subquery;
};

// Alternatives in this fixed order: 0 comparison, 1 group, 2 subquery comparison, 3 IN.
using WhereCondition = std::variant<Predicate, WhereGroup, SubqueryPredicate, InPredicate>;

class Where {
public:
    std::vector<WhereCondition>& getItems() { return items; }
    const std::vector<WhereCondition>& getItems() const { return items; }
    std::vector<SQLOperator>& getOps() { return ops; }
    void addItem(Predicate& predicate);
    void addGroup(WhereGroup group) { items.emplace_back(std::move(group)); }
    void addSubqueryPredicate(SubqueryPredicate predicate) { items.emplace_back(std::move(predicate)); }
    void addInPredicate(InPredicate predicate) { items.emplace_back(std::move(predicate)); }
    void addOperator(SQLOperator op) { ops.push_back(op); }
    std::vector<QualifiedName> getQualifiedNames() const;
    void clear() {
        items.clear();
        ops.clear();
    }
    bool empty() const { return items.empty(); }
    static SQLOperator getOp(const std::string& text) { return text == "AND" ? SQLOperator::AND : SQLOperator::OR; }
    static std::string getStringFromOp(SQLOperator op);
    // The conditions joined by their operators; "WHERE " before them when there are any.
    std::string toStringCondition() const;
    std::string toString() const;

    std::vector<WhereCondition> items;
    std::vector<SQLOperator> ops;
};

class Select {
public:
    std::vector<ValueExpr>& getItems() { return items; }
    const std::vector<ValueExpr>& getItems() const { return items; }
    std::vector<AggregateFunctionType>& getAggFunctions() { return aggFunctions; }
    // Takes the expression; pads the functions with NONE when none was announced for it.
    void addItem(ValueExpr& item);
    void addItem(ValueExpr& item, AggregateFunctionType function);
    void addItem(const ValueExpr& item, AggregateFunctionType function);
    void addAggFunction(AggregateFunctionType function) { aggFunctions.push_back(function); }
    void removeItem(uint64_t index);
    bool containsAggregations() const;
    std::vector<QualifiedName> getQualifiedNames() const;
    void clear() {
        items.clear();
        aggFunctions.clear();
    }
    std::string toString() const;

    std::vector<ValueExpr> items;
    std::vector<AggregateFunctionType> aggFunctions;
};

class FromItem {
public:
    explicit FromItem(const std::string& name);
    explicit FromItem(std::unique_ptr<SQLStatement>& statement);
    FromItem(std::vector<Value>& inputs, std::string& name, std::unordered_map<std::string, Value>& parameters);
    FromItem(const std::string& name, int32_t arity, std::vector<std::string> columns);
    FromItem(const FromItem& other);
    FromItem(FromItem&& other) noexcept;
    FromItem& operator=(const FromItem& other);
    FromItem& operator=(FromItem&& other) noexcept;
    ~FromItem();

    std::string getTableName() const { return tableName; }
    std::string getAlias() const { return alias; }
    void setAlias(const std::string& name) { alias = name; }
    FromItemType getType() const { return type; }
    int32_t getPredicateArity() const { return predicateArity; }
    void setPredicateArity(int32_t arity) { predicateArity = arity; }
    std::vector<std::string>& getPredicateColumns() { return predicateColumns; }
    std::vector<Value>& getInputValues() { return inputValues; }
    std::string& getExtTableName() { return extTableName; }
    std::unordered_map<std::string, Value>& getNamedParameters() { return namedParameters; }
    std::string toString() const;

    std::unique_ptr<SQLStatement> subquery;
    std::string tableName;
    std::vector<Value> inputValues;
    std::string extTableName;
    std::unordered_map<std::string, Value> namedParameters;
    std::string alias;
    FromItemType type = FromItemType::TABLE;
    int32_t predicateArity = -1;
    std::vector<std::string> predicateColumns;
};

class From {
public:
    From();
    From(const From& other);
    From(From&& other) noexcept;
    From& operator=(const From& other);
    From& operator=(From&& other) noexcept;
    ~From();

    std::vector<FromItem>& getItems() { return items; }
    const std::vector<FromItem>& getItems() const { return items; }
    std::vector<SQLStatement>& getSubQueries() { return subQueries; }
    const std::vector<SQLStatement>& getSubQueries() const { return subQueries; }
    void addItem(FromItem& item);
    void addSubqueries(SQLStatement& statement, std::string& alias);
    void clear();
    // The aliases of the entries and subqueries in the order the FROM clause wrote them.
    std::vector<std::string> getSourceAliases() const;
    std::string toString() const;

    std::vector<FromItem> items;
    std::vector<SQLStatement> subQueries;
    // One flag per source as written: true for a subquery, false for an entry.
    std::vector<bool> sourceIsSubquery;
};

class Groupby {
public:
    std::vector<ValueExpr>& getItems() { return items; }
    bool isEmpty() const { return items.empty(); }
    void addItem(ValueExpr& item) { items.push_back(std::move(item)); }
    std::vector<QualifiedName> getQualifiedNames() const;
    void setQualifiedNames(const QualifiedName& name, uint64_t index);
    std::string toString() const;

    std::vector<ValueExpr> items;
};

class OrderBy {
public:
    std::vector<ColModifier>& getColModifiers() { return colModifiers; }
    void addColModifier(const ColModifier& modifier) { colModifiers.push_back(modifier); }
    bool empty() const { return colModifiers.empty(); }
    // Each ordered column by its select item's alias, or its text when it has none.
    std::string toString(const Select& select) const;

    std::vector<ColModifier> colModifiers;
    // The keys, as written, of a statement that selects *: the columns they name exist once the star is
    // expanded, which then sets each key's column.
    std::vector<QualifiedName> starKeys;
};

// The refusals of an ORDER BY name that no select item has, and of a bare name that two selected columns have
// (`columns`, as written).
std::string orderKeyNotFound(const std::string& name);
std::string orderKeyAmbiguous(const std::string& name, const std::vector<std::string>& columns);

class SQLStatement {
public:
    SQLStatement() = default;
    SQLStatement(const SQLStatement& other) = default;
    SQLStatement(SQLStatement&& other) noexcept = default;
    SQLStatement& operator=(const SQLStatement& other) = default;
    SQLStatement& operator=(SQLStatement&& other) noexcept = default;

    Select& getSelect() { return select; }
    From& getFrom() { return from; }
    Where& getWhere() { return where; }
    Groupby& getGroupby() { return groupby; }
    OrderBy& getOrderby() { return orderby; }
    std::string& getExportPath() { return exportPath; }
    std::unordered_map<std::string, Value>& getExportNamedParameters() { return exportNamedParameters; }
    uint64_t& getLimit() { return limit; }

    void setSelect(Select& clause) { select = std::move(clause); }
    void setFrom(From& clause) { from = std::move(clause); }
    void setWhere(Where& clause) { where = std::move(clause); }
    void setGroupby(Groupby& clause) { groupby = std::move(clause); }
    void setOrderby(OrderBy& clause) { orderby = std::move(clause); }
    void setExportPath(std::string& path) { exportPath = std::move(path); }
    void setExportNamedParameters(std::unordered_map<std::string, Value>& parameters) {
        exportNamedParameters = std::move(parameters);
    }
    void setLimit(uint64_t count) { limit = count; }
    void setAlias(const std::string& name) { alias = name; }
    std::string getAlias() const { return alias; }

    bool containsAggregations() const { return select.containsAggregations(); }
    uint64_t getNumAggregations() const;
    std::vector<QualifiedName> getQualifiedNames() const;
    void clearGroupBy() { groupby = Groupby(); }
    void clearOrderBy() { orderby = OrderBy(); }
    void clearWhere() { where.clear(); }
    void clear() {
        from.clear();
        where.clear();
        select.clear();
    }
    std::string toString() const;

    Select select;
    From from;
    Where where;
    Groupby groupby;
    OrderBy orderby;
    std::string alias;
    std::string exportPath;
    std::unordered_map<std::string, Value> exportNamedParameters;
    uint64_t limit = 0;
    // LIMIT 0: the statement gives no rows (a limit of 0 above stands for no LIMIT).
    bool limitedToNone = false;
};

// The text of one condition of any kind.
std::string conditionText(const WhereCondition& condition);

// Hands every top-level operand of the conditions to `action`, groups included; subqueries are not entered.
void forEachConditionOperand(Where& where, const std::function<void(ValuePrimary&)>& action);

// The bare names of the columns that conditions read, through groups and the WHERE of condition subqueries.
void collectSubqueryWhereColumns(const Where& where, std::unordered_set<std::string>& names);

// The subqueries of one condition (not of its groups): a compared subquery's one or two, an IN subquery.
std::vector<SQLStatement*> conditionSubqueries(WhereCondition& condition);
std::vector<const SQLStatement*> conditionSubqueries(const WhereCondition& condition);

} // namespace zelkor::sql
