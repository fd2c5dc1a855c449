// The SQL statement tree on its own: select bookkeeping, operator texts, column
// references and deep copies.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/error_handler.hpp"
#include "sql/sql_statement.hpp"
#include "test_support.hpp"

namespace zelkor::sql {
namespace {

// Builds small SQL trees by hand, without a parser, and compares their text, collected column
// names and copy behaviour with fixed expectations. A statement holds a select list, a from list
// and a where clause; expressions nest through operands, and subqueries hang off from items and
// predicates as further statements. Trees are assembled from the inside out, since some
// constructors empty the named object they are given. The helper here wraps one column name, with
// an optional table, as an expression.
ValueExpr column(const char* name, const char* table = "") { return ValueExpr(QualifiedName{name, table}); }

TEST(SqlStatementTest, SelectFunctionsStayPairedWithItems) {
    Select select;
    ValueExpr a = column("a");
    select.addItem(a);
    EXPECT_EQ(select.getAggFunctions(), std::vector<AggregateFunctionType>{AggregateFunctionType::NONE});
    // The function is registered before its item. The next addItem uses the pending SUM instead of
    // adding NONE, so adding b leaves two entries and adding c brings the third: NONE, SUM, NONE.
    select.addAggFunction(AggregateFunctionType::SUM);
    ValueExpr b = column("b");
    select.addItem(b);
    ValueExpr c = column("c");
    select.addItem(c);
    EXPECT_EQ(select.getAggFunctions(), (std::vector<AggregateFunctionType>{
                                            AggregateFunctionType::NONE, AggregateFunctionType::SUM,
                                            AggregateFunctionType::NONE}));
    SQLStatement statement;
    statement.setSelect(select);
    EXPECT_EQ(statement.getNumAggregations(), 1u);
    EXPECT_TRUE(statement.containsAggregations());
    // Removing b must drop its SUM as well. If only the item went, c would move to index 1,
    // inherit SUM and the statement would still count as aggregating.
    statement.getSelect().removeItem(1);
    EXPECT_EQ(statement.getSelect().getItems().size(), 2u);
    EXPECT_EQ(statement.getSelect().getItems()[1].toString(false), "c");
    EXPECT_FALSE(statement.containsAggregations());
    statement.getSelect().clear();
    EXPECT_TRUE(statement.getSelect().getAggFunctions().empty());
}

TEST(SqlStatementTest, OperatorTexts) {
    struct Case {
        std::string text;
        SQLOperator op;
    };
    // The match is exact and case-sensitive, and the other texts tried here fall back to OR rather
    // than raise: "and" and "ANDY" both give OR.
    for (const Case& c : std::vector<Case>{{"AND", SQLOperator::AND}, {"OR", SQLOperator::OR},
                                           {"and", SQLOperator::OR}, {"ANDY", SQLOperator::OR},
                                           {"", SQLOperator::OR}}) {
        EXPECT_EQ(Where::getOp(c.text), c.op) << c.text;
    }
    EXPECT_EQ(Where::getStringFromOp(SQLOperator::OR), "OR");
    // The cast makes a value that has no text, so the reverse direction must raise, unlike getOp
    // with its fallback.
    testing_support::expectRaises<NotImplementedException>(
        [] { Where::getStringFromOp(static_cast<SQLOperator>(2)); }, "Invalid type conversion from SQLOperator");
}

TEST(SqlStatementTest, ColumnReferencesInOrder) {
    ValueExpr sum;
    Value one(static_cast<uint64_t>(1));
    QualifiedName aName{"a", ""};
    ValuePrimary a(aName);
    sum.addValuePrimary(a);
    ValuePrimary constant(one);
    sum.addValuePrimary(constant);
    sum.addOperator(Operator::ADD);
    ValueExpr product;
    // The whole sum becomes a single operand of the product. That nesting is what prints the
    // parentheses in "(a + 1) * t.b"; added flat, the grouping would be lost.
    ValuePrimary inner(std::move(sum));
    product.addValuePrimary(inner);
    QualifiedName tb{"b", "t"};
    ValuePrimary b(tb);
    EXPECT_TRUE(tb.name.empty() && tb.table.empty()) << "the operand takes both strings";
    product.addValuePrimary(b);
    product.addOperator(Operator::MUL);
    EXPECT_EQ(product.toString(false), "(a + 1) * t.b");

    Select select;
    select.addItem(product);
    std::vector<QualifiedName> names = select.getQualifiedNames();
    // Names come out left to right, with the nested sum visited first. The constant 1 contributes
    // nothing.
    EXPECT_EQ(names, (std::vector<QualifiedName>{{"a", ""}, {"b", "t"}}));

    Where where;
    InPredicate in;
    in.value = column("x");
    in.values.push_back(ValueExpr());
    Value two(static_cast<uint64_t>(2));
    ValuePrimary twoOperand(two);
    // The operand is added to the element already stored in the list, so the expression is filled
    // in place.
    in.values[0].addValuePrimary(twoOperand);
    in.values.push_back(column("y"));
    where.addInPredicate(std::move(in));
    SubqueryPredicate scalar;
    scalar.value = column("z");
    scalar.subquery = std::make_unique<SQLStatement>();
    where.addSubqueryPredicate(std::move(scalar));
    // An IN predicate gives its tested value first, then its list: x, nothing for the constant 2,
    // then y. The scalar predicate adds z, and its empty subquery adds no name.
    EXPECT_EQ(where.getQualifiedNames(), (std::vector<QualifiedName>{{"x", ""}, {"y", ""}, {"z", ""}}));
}

TEST(SqlStatementTest, CopiesAreDeepAndMovesEmptyTheSource) {
    SQLStatement original;
    ValueExpr item = column("a");
    original.getSelect().addItem(item);
    SQLStatement sub;
    ValueExpr subItem = column("b");
    sub.getSelect().addItem(subItem);
    std::string alias = "s";
    original.getFrom().addSubqueries(sub, alias);
    InPredicate in;
    in.value = column("c");
    in.subquery = std::make_unique<SQLStatement>();
    original.getWhere().addInPredicate(std::move(in));
    original.setLimit(3);

    SQLStatement copy = original;
    copy.getFrom().getSubQueries()[0].setAlias("changed");
    // The get index selects the InPredicate by its position among the predicate kinds, so
    // reordering those kinds breaks this line. The limit is set on the copy's nested statement;
    // the original's must stay at its initial 0, which a shared subquery pointer would not allow.
    std::get<3>(copy.getWhere().getItems()[0]).subquery->setLimit(9);
    EXPECT_EQ(original.getFrom().getSubQueries()[0].getAlias(), "s");
    EXPECT_EQ(std::get<3>(original.getWhere().getItems()[0]).subquery->getLimit(), 0u);

    SQLStatement moved = std::move(original);
    // Reading the moved-from statement is deliberate: its lists must be empty, while the limit of
    // 3 has reached the target.
    EXPECT_TRUE(original.getSelect().getItems().empty());
    EXPECT_TRUE(original.getFrom().getSubQueries().empty());
    EXPECT_EQ(moved.getLimit(), 3u);

    std::vector<Value> inputs{Value("x.csv")};
    std::string name = "&read_csv";
    std::unordered_map<std::string, Value> params{{"k", Value("v")}};
    FromItem external(inputs, name, params);
    std::unique_ptr<SQLStatement> owned = std::make_unique<SQLStatement>();
    // The constructor takes the pointer by name and still assumes ownership, leaving the caller's
    // pointer null.
    FromItem derived(owned);
    EXPECT_EQ(owned, nullptr);
    // Assignment changes the kind of an item that already owns a subquery. The old subquery must
    // be released, or the result would be an external table with a leftover statement attached.
    derived = external;
    EXPECT_EQ(derived.getType(), FromItemType::EXT_TABLE);
    EXPECT_EQ(derived.subquery, nullptr);
    EXPECT_EQ(derived.getInputValues(), std::vector<Value>{Value("x.csv")});
    EXPECT_EQ(derived.getNamedParameters().size(), 1u);
}

} // namespace
} // namespace zelkor::sql
