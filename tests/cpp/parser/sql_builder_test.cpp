// SQL statements through the grammar into the statement tree, and the callback order of
// the Datalog side as a recording builder sees it.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "parse_fixture.hpp"
#include "test_support.hpp"

namespace zelkor {
namespace {

using parser_testing::LoggedTest;
using parser_testing::makeContext;

// Parses SQL texts and inspects the statement tree the builder leaves: select items, sources,
// conditions, ordering, limits and export settings. parseSql makes a new context and director,
// stores the result code in the fixture and hands back the statement, which tests read together
// with the error flag of the builder. As in the rule language, a misuse such as a misplaced
// aggregate is recorded with result 0, while a number out of range raises. The last part turns to
// rules: a builder that logs its callbacks before passing them on shows the order in which the
// grammar reports a program.
class SqlBuilderTest : public LoggedTest {
protected:
    // Parses one SQL text; the statement stays owned by the director.
    sql::SQLStatement& parseSql(const std::string& text) {
        // Replacing both members ends the life of the previous director, so a statement reference
        // from an earlier call is dead after the next one. Tests therefore finish with one
        // statement before they parse another.
        context = makeContext();
        director = std::make_unique<ParserInputDirector>(1, *context);
        // The prefix puts the parser into SQL mode. The code is kept in a member because the
        // return value is already taken by the statement, which comes back even when an error was
        // recorded.
        result = director->parse("%@sql " + text);
        return director->getBuilder().getSqlStatement();
    }
    // Needs an earlier parseSql call, since the director is null until then.
    ParserInputBuilder& builder() { return director->getBuilder(); }

    // Declared before the director on purpose of lifetime: members are destroyed in reverse order,
    // so the director goes before the context it was built on.
    std::unique_ptr<ClientContext> context;
    std::unique_ptr<ParserInputDirector> director;
    // Belongs to the latest parseSql call; the next one overwrites it.
    int result = 0;
};

// Passing true adds the alias, as in b + 1 AS c. An aggregate does not show in this text: SUM(t.b)
// gives t.b and COUNT(*) gives a star, which is why tests compare the function list as well.
std::vector<std::string> itemTexts(sql::SQLStatement& statement) {
    std::vector<std::string> texts;
    for (const sql::ValueExpr& item : statement.getSelect().getItems()) {
        texts.push_back(item.toString(true));
    }
    return texts;
}

// Items and aggregate functions are parallel lists, with NONE standing for an item without an
// aggregate, so both must have the same length.
TEST_F(SqlBuilderTest, SelectItemsAndLiterals) {
    struct Case {
        const char* text;
        std::vector<std::string> items;
        std::vector<AggregateFunctionType> functions;
    };
    // Products are printed with parentheses of their own: a + b * c becomes a + (b * c), while a
    // chain of plus and minus stays flat. Keywords and function names are read in either case, as
    // select and Max show.
    const std::vector<Case> cases = {
        {"SELECT a, b + 1 AS c FROM t", {"a", "b + 1 AS c"}, {AggregateFunctionType::NONE, AggregateFunctionType::NONE}},
        {"SELECT * FROM t", {"*"}, {AggregateFunctionType::NONE}},
        {"select a - b + c, a + b * c FROM t", {"a - b + c", "a + (b * c)"},
         {AggregateFunctionType::NONE, AggregateFunctionType::NONE}},
        {"SELECT a * b * (c + d) FROM t", {"(a * b * (c + d))"}, {AggregateFunctionType::NONE}},
        {"SELECT t.a AS x, SUM(t.b), COUNT(*) FROM t", {"t.a AS x", "t.b", "*"},
         {AggregateFunctionType::NONE, AggregateFunctionType::SUM, AggregateFunctionType::COUNT}},
        {"SELECT Max(b + c) AS m FROM t", {"b + c AS m"}, {AggregateFunctionType::MAX}},
        {"SELECT 'x', \"y\", 1.5 FROM t", {"x", "y", "1.500000"},
         {AggregateFunctionType::NONE, AggregateFunctionType::NONE, AggregateFunctionType::NONE}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        sql::SQLStatement& statement = parseSql(c.text);
        ASSERT_EQ(result, 0);
        ASSERT_FALSE(builder().isFoundASafetyError()) << builder().getSafetyErrorMessage();
        EXPECT_TRUE(builder().isSQL());
        EXPECT_EQ(itemTexts(statement), c.items);
        EXPECT_EQ(statement.getSelect().getAggFunctions(), c.functions);
    }
    // In a select list a whole number is stored as uint64_t whatever its size, unlike a fact
    // argument, where 1 would take uint8_t.
    sql::SQLStatement& literals = parseSql("SELECT 1, 'x', 1.5 FROM t");
    ASSERT_EQ(literals.getSelect().getItems().size(), 3u);
    EXPECT_EQ(literals.getSelect().getItems()[0].getValues()[0].value, Value(static_cast<uint64_t>(1)));
    EXPECT_EQ(literals.getSelect().getItems()[1].getValues()[0].value, Value("x"));
    EXPECT_EQ(literals.getSelect().getItems()[2].getValues()[0].value, Value(1.5));
}

// A select item keeps the text it was written with, spacing, case and quotes included, without its alias.
TEST_F(SqlBuilderTest, SelectItemsKeepTheirWrittenText) {
    struct Case {
        const char* text;
        std::vector<std::string> written;
        std::vector<bool> aliasWritten;
    };
    // The written text is taken from the source and not rebuilt from the tree: 1.50 keeps its
    // final zero and a line break inside an expression stays. aliasWritten is true just for items
    // with an AS, and the alias itself is left out of the text.
    const std::vector<Case> cases = {
        {"SELECT a+1, t.b  *  2 AS d, c FROM t", {"a+1", "t.b  *  2", "c"}, {false, true, false}},
        {"SELECT sum( t.a ), count(*) AS n, 'x', \"y\", 1.50 FROM t",
         {"sum( t.a )", "count(*)", "'x'", "\"y\"", "1.50"}, {false, true, false, false, false}},
        {"SELECT a\n  + b AS s,\n (c) FROM t", {"a\n  + b", "(c)"}, {true, false}},
        {"SELECT * FROM t", {"*"}, {false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        sql::SQLStatement& statement = parseSql(c.text);
        ASSERT_EQ(result, 0);
        std::vector<std::string> written;
        std::vector<bool> aliasWritten;
        // Reads the two fields directly, since toString would give the normalised form.
        for (const sql::ValueExpr& item : statement.getSelect().getItems()) {
            written.push_back(item.writtenText);
            aliasWritten.push_back(item.aliasWritten);
        }
        EXPECT_EQ(written, c.written);
        EXPECT_EQ(aliasWritten, c.aliasWritten);
    }
    // Inside a "(" that is read both as a group and as a value, the parser defers its actions: the subquery's
    // item still gets its own text.
    sql::SQLStatement& grouped = parseSql("SELECT a FROM t WHERE (a >= (SELECT  Max( b ) FROM s) OR c = 1)");
    ASSERT_EQ(result, 0);
    ASSERT_EQ(grouped.getWhere().getItems().size(), 1u);
    // The variant index tells the kind of condition, here and in the tests below: 0 is a
    // comparison, 1 a parenthesised group, 2 a comparison with a subquery and 3 an IN condition.
    // The whole condition here is one group that holds a subquery comparison and a plain one.
    ASSERT_EQ(grouped.getWhere().getItems()[0].index(), 1u);
    sql::Where& inner = std::get<1>(grouped.getWhere().getItems()[0]).getWhere();
    ASSERT_EQ(inner.getItems().size(), 2u);
    ASSERT_EQ(inner.getItems()[0].index(), 2u);
    sql::SubqueryPredicate& compared = std::get<2>(inner.getItems()[0]);
    ASSERT_NE(compared.subquery, nullptr);
    ASSERT_EQ(compared.subquery->getSelect().getItems().size(), 1u);
    // The two blanks before Max belong to no item and are dropped, while those inside the
    // parentheses stay.
    EXPECT_EQ(compared.subquery->getSelect().getItems()[0].writtenText, "Max( b )");
    EXPECT_EQ(grouped.getSelect().getItems()[0].writtenText, "a");
}

// One text with five sources: a table with an arity, a table with column names, a file, an
// external call and a subquery.
TEST_F(SqlBuilderTest, FromItemsOfEveryKind) {
    sql::SQLStatement& statement = parseSql("SELECT a FROM t/2 AS u, q(x, y), 'data.CSV' AS f, "
                                            "&g('in.csv'; sep = ';') AS e, (SELECT b FROM s) AS sub");
    ASSERT_EQ(result, 0);
    ASSERT_FALSE(builder().isFoundASafetyError()) << builder().getSafetyErrorMessage();
    std::vector<sql::FromItem>& items = statement.getFrom().getItems();
    // Four and not five, because the subquery is kept in a list of its own, with its alias on the
    // nested statement.
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0].getType(), sql::FromItemType::PREDICATE);
    EXPECT_EQ(items[0].getTableName(), "t");
    EXPECT_EQ(items[0].getPredicateArity(), 2);
    EXPECT_EQ(items[0].getAlias(), "u");
    EXPECT_EQ(items[1].getTableName(), "q");
    // -1 says that no arity was written: q(x, y) names its columns, and the arity field is filled
    // by the slash form alone, as in t/2.
    EXPECT_EQ(items[1].getPredicateArity(), -1);
    EXPECT_EQ(items[1].getPredicateColumns(), (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(items[1].getAlias(), "");
    EXPECT_EQ(items[2].getType(), sql::FromItemType::EXT_TABLE);
    // A quoted file name becomes a call of the reader chosen by its extension. The case of the
    // extension does not matter, so data.CSV gives &read_csv, and the name itself is passed on
    // unchanged.
    EXPECT_EQ(items[2].getExtTableName(), "&read_csv");
    EXPECT_EQ(items[2].getInputValues(), std::vector<Value>{Value("data.CSV")});
    EXPECT_EQ(items[2].getAlias(), "f");
    EXPECT_EQ(items[3].getExtTableName(), "&g");
    EXPECT_EQ(items[3].getInputValues(), std::vector<Value>{Value("in.csv")});
    EXPECT_EQ(items[3].getNamedParameters().at("sep"), Value(";"));
    ASSERT_EQ(statement.getFrom().getSubQueries().size(), 1u);
    EXPECT_EQ(statement.getFrom().getSubQueries()[0].getAlias(), "sub");
    EXPECT_EQ(itemTexts(statement.getFrom().getSubQueries()[0]), std::vector<std::string>{"b"});

    sql::SQLStatement& parquet = parseSql("SELECT * FROM 'x.Parquet'");
    ASSERT_EQ(parquet.getFrom().getItems().size(), 1u);
    EXPECT_EQ(parquet.getFrom().getItems()[0].getExtTableName(), "&read_parquet");
}

// Conditions form a flat list with the operators in a second list between them, so two items go
// with one operator. A group in parentheses is a single item that holds a Where with its own two
// lists.
TEST_F(SqlBuilderTest, WhereConditionsGroupsAndBothGlrReadings) {
    sql::SQLStatement& grouped = parseSql("SELECT a FROM t WHERE a = 1 AND (b = 2 OR c = 3)");
    ASSERT_EQ(result, 0);
    sql::Where& where = grouped.getWhere();
    ASSERT_EQ(where.getItems().size(), 2u);
    EXPECT_EQ(where.getOps(), std::vector<sql::SQLOperator>{sql::SQLOperator::AND});
    ASSERT_EQ(where.getItems()[0].index(), 0u);
    EXPECT_EQ(std::get<0>(where.getItems()[0]).op, sql::SQLBinop::EQUAL);
    // The OR must stay inside the group. Placed in the outer list, it would turn the condition
    // into a = 1 AND b = 2 OR c = 3.
    ASSERT_EQ(where.getItems()[1].index(), 1u);
    sql::Where& inner = std::get<1>(where.getItems()[1]).getWhere();
    EXPECT_EQ(inner.getItems().size(), 2u);
    EXPECT_EQ(inner.getOps(), std::vector<sql::SQLOperator>{sql::SQLOperator::OR});

    // The other reading of "(": a parenthesised value, and no group was begun.
    sql::SQLStatement& value = parseSql("SELECT a FROM t WHERE (a + 1) > 2");
    ASSERT_EQ(result, 0);
    ASSERT_FALSE(builder().isFoundASafetyError()) << builder().getSafetyErrorMessage();
    // A single item of kind 0 shows that the group reading of the parenthesis left nothing behind
    // in the tree.
    ASSERT_EQ(value.getWhere().getItems().size(), 1u);
    ASSERT_EQ(value.getWhere().getItems()[0].index(), 0u);
    sql::Predicate& comparison = std::get<0>(value.getWhere().getItems()[0]);
    EXPECT_EQ(comparison.op, sql::SQLBinop::GREATER);
    // The parentheses stay part of the left value, and false leaves out any alias.
    EXPECT_EQ(comparison.value1.toString(false), "(a + 1)");
    EXPECT_EQ(comparison.value2.toString(false), "2");

    // LIKE and <> are stored as comparisons like the others, so both items have index 0.
    sql::SQLStatement& like = parseSql("SELECT a FROM t WHERE a LIKE 'x%' OR b <> 2");
    ASSERT_EQ(like.getWhere().getItems().size(), 2u);
    EXPECT_EQ(std::get<0>(like.getWhere().getItems()[0]).op, sql::SQLBinop::LIKE);
    EXPECT_EQ(std::get<0>(like.getWhere().getItems()[1]).op, sql::SQLBinop::UNEQUAL);
}

// The list form and the subquery form of IN share one kind of condition. Which of them was written
// is told by the subquery pointer: null for a list, set for a nested SELECT.
TEST_F(SqlBuilderTest, InListsAndSubqueries) {
    sql::SQLStatement& list = parseSql("SELECT a FROM t WHERE a IN (1, 2)");
    ASSERT_EQ(list.getWhere().getItems().size(), 1u);
    ASSERT_EQ(list.getWhere().getItems()[0].index(), 3u);
    sql::InPredicate& in = std::get<3>(list.getWhere().getItems()[0]);
    EXPECT_FALSE(in.negated);
    EXPECT_EQ(in.value.toString(false), "a");
    ASSERT_EQ(in.values.size(), 2u);
    EXPECT_EQ(in.values[1].toString(false), "2");
    EXPECT_EQ(in.subquery, nullptr);

    sql::SQLStatement& notIn = parseSql("SELECT a FROM t WHERE a NOT IN (SELECT b FROM s)");
    ASSERT_EQ(result, 0);
    ASSERT_EQ(notIn.getWhere().getItems().size(), 1u);
    sql::InPredicate& negated = std::get<3>(notIn.getWhere().getItems()[0]);
    // NOT is a flag on the condition and adds no item to the list.
    EXPECT_TRUE(negated.negated);
    EXPECT_EQ(negated.value.toString(false), "a");
    ASSERT_NE(negated.subquery, nullptr);
    EXPECT_EQ(itemTexts(*negated.subquery), std::vector<std::string>{"b"});

    sql::SQLStatement& scalar = parseSql("SELECT a FROM t WHERE a >= (SELECT MAX(b) FROM s) AND c = 1");
    ASSERT_EQ(result, 0);
    ASSERT_EQ(scalar.getWhere().getItems().size(), 2u);
    // With the subquery on the right, value and operator are kept as written: a, then >=, then the
    // nested statement.
    sql::SubqueryPredicate& subquery = std::get<2>(scalar.getWhere().getItems()[0]);
    EXPECT_EQ(subquery.op, sql::SQLBinop::GREATER_OR_EQUAL);
    EXPECT_EQ(subquery.value.toString(false), "a");
    ASSERT_NE(subquery.subquery, nullptr);
    EXPECT_EQ(subquery.subquery->getSelect().getAggFunctions(),
              std::vector<AggregateFunctionType>{AggregateFunctionType::MAX});
    // The condition after the closing parenthesis belongs to the outer Where, so building the
    // nested statement must give control back to the outer one.
    EXPECT_EQ(std::get<0>(scalar.getWhere().getItems()[1]).value1.toString(false), "c");
}

// The tree has just one place for the value, beside the subquery, so (SELECT ...) < a + 1 is
// stored as a + 1 > (SELECT ...). The operator has to turn with the sides or the meaning would
// change; = and <> read the same both ways.
TEST_F(SqlBuilderTest, ScalarSubqueryOnTheLeftIsKeptAsItsMirror) {
    struct Case {
        const char* op;
        sql::SQLBinop mirrored;
    };
    const std::vector<Case> cases = {
        {"<", sql::SQLBinop::GREATER},        {">", sql::SQLBinop::LESS},  {"<=", sql::SQLBinop::GREATER_OR_EQUAL},
        {">=", sql::SQLBinop::LESS_OR_EQUAL}, {"=", sql::SQLBinop::EQUAL}, {"<>", sql::SQLBinop::UNEQUAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.op);
        // Conditions stand before, inside and after the subquery, so a nested condition that slips
        // into the outer list, or an outer one that gets lost, changes the counts below.
        sql::SQLStatement& statement =
            parseSql(std::string("SELECT a FROM t WHERE c = 1 AND (SELECT MAX(b) FROM s WHERE s.b > 2) ") + c.op +
                     " a + 1 AND d = 2");
        ASSERT_EQ(result, 0);
        ASSERT_FALSE(builder().isFoundASafetyError()) << builder().getSafetyErrorMessage();
        ASSERT_EQ(statement.getWhere().getItems().size(), 3u);
        EXPECT_EQ(std::get<0>(statement.getWhere().getItems()[0]).value1.toString(false), "c");
        sql::SubqueryPredicate& subquery = std::get<2>(statement.getWhere().getItems()[1]);
        EXPECT_EQ(subquery.op, c.mirrored);
        EXPECT_EQ(subquery.value.toString(false), "a + 1");
        ASSERT_NE(subquery.subquery, nullptr);
        EXPECT_EQ(subquery.subquery->getSelect().getAggFunctions(),
                  std::vector<AggregateFunctionType>{AggregateFunctionType::MAX});
        // Only s.b > 2 belongs to the nested statement; c = 1 and d = 2 stay outside.
        EXPECT_EQ(subquery.subquery->getWhere().getItems().size(), 1u);
        EXPECT_EQ(std::get<0>(statement.getWhere().getItems()[2]).value1.toString(false), "d");
    }
}

// A name without a table in ORDER BY is matched against the select items and stored as a position,
// not as a name.
TEST_F(SqlBuilderTest, BareOrderByNamesFindTheirSelectItem) {
    struct Case {
        const char* text;
        std::vector<ColModifier> modifiers;
    };
    // The modifiers read as direction, 3 for DESC and 2 for ascending, then the zero-based item.
    // In the first case t DESC finds x.t at position 1 and gives {3, 1}, then a finds x.a at
    // position 0 and gives {2, 0}.
    const std::vector<Case> cases = {
        {"SELECT x.a, x.t FROM t AS x ORDER BY t DESC, a LIMIT 2", {{3, 1}, {2, 0}}},
        // An AS name before a column of that name; an item with an AS name is named by it alone.
        {"SELECT x.a AS t, x.t FROM t AS x ORDER BY t LIMIT 2", {{2, 0}}},
        {"SELECT x.t AS u, y.t FROM t AS x, s AS y ORDER BY t LIMIT 2", {{2, 1}}},
        // The same column twice is one column; an aggregate over it is not it.
        {"SELECT MAX(x.t), x.g, x.g FROM t AS x GROUP BY x.g ORDER BY g DESC LIMIT 2", {{3, 1}}},
        {"SELECT x.g, COUNT(*) AS n FROM t AS x GROUP BY x.g ORDER BY n DESC, g LIMIT 2", {{3, 1}, {2, 0}}},
        {"SELECT COUNT(*), x.g FROM t AS x GROUP BY x.g ORDER BY g LIMIT 2", {{2, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        sql::SQLStatement& statement = parseSql(c.text);
        ASSERT_EQ(result, 0);
        ASSERT_FALSE(builder().isFoundASafetyError()) << builder().getSafetyErrorMessage();
        EXPECT_EQ(statement.getOrderby().getColModifiers(), c.modifiers);
        // Without a star the keys are resolved during the parse, so none may be left waiting.
        EXPECT_TRUE(statement.getOrderby().starKeys.empty());
    }

    // Under * the keys wait, as written, for the columns the star gives.
    sql::SQLStatement& star = parseSql("SELECT * FROM t AS x ORDER BY x.t DESC, a LIMIT 2");
    ASSERT_EQ(result, 0);
    // The column name comes first and its table alias second, with an empty alias for a bare name.
    EXPECT_EQ(star.getOrderby().starKeys, (std::vector<sql::QualifiedName>{{"t", "x"}, {"a", ""}}));
    // The modifiers are there already, one for each waiting key, so the directions are kept even
    // though the columns are still open.
    EXPECT_EQ(star.getOrderby().getColModifiers().size(), 2u);
}

// Walks through the closing clauses of a statement, its alias and the COPY form, and what is
// filled in when a clause is left out.
TEST_F(SqlBuilderTest, GroupOrderLimitAliasAndCopy) {
    sql::SQLStatement& ordered = parseSql("SELECT t.a, b AS x FROM t GROUP BY t.a ORDER BY t.a DESC, x LIMIT 5");
    ASSERT_EQ(result, 0);
    ASSERT_FALSE(builder().isFoundASafetyError()) << builder().getSafetyErrorMessage();
    EXPECT_EQ(ordered.getGroupby().getItems().size(), 1u);
    // A qualified key finds its item as t.a, and x finds the second item through its alias. The
    // missing direction of x is taken as ascending.
    EXPECT_EQ(ordered.getOrderby().getColModifiers(), (std::vector<ColModifier>{{3, 0}, {2, 1}}));
    EXPECT_EQ(ordered.getLimit(), 5u);

    // A limit without ORDER BY gets an order on the first select item, ascending, so the modifier
    // list is not empty.
    sql::SQLStatement& limited = parseSql("SELECT a FROM t LIMIT 5");
    EXPECT_EQ(limited.getOrderby().getColModifiers(), (std::vector<ColModifier>{ColModifier{2, 0}}));

    // Under a star z cannot be checked against the items yet, so it is accepted here, whereas
    // SELECT a with ORDER BY z records an error.
    sql::SQLStatement& star = parseSql("SELECT * FROM t ORDER BY z");
    EXPECT_EQ(star.getOrderby().getColModifiers(), (std::vector<ColModifier>{ColModifier{2, 0}}));

    sql::SQLStatement& aliased = parseSql("(SELECT a FROM t) AS result;");
    ASSERT_EQ(result, 0);
    EXPECT_EQ(aliased.getAlias(), "result");

    // COPY puts the path and the parameters on the same statement that holds the SELECT.
    sql::SQLStatement& copy = parseSql("COPY (SELECT a FROM t) TO 'out.csv' (header = 1)");
    ASSERT_EQ(result, 0);
    ASSERT_FALSE(builder().isFoundASafetyError()) << builder().getSafetyErrorMessage();
    EXPECT_EQ(copy.getExportPath(), "out.csv");
    ASSERT_EQ(copy.getExportNamedParameters().size(), 1u);
    // Parameter values follow the narrow typing of facts, so 1 is a uint8_t here.
    EXPECT_EQ(copy.getExportNamedParameters().at("header"), Value(static_cast<uint8_t>(1)));
}

// The text is accepted by the grammar in each case, so the result is 0 and the mistake is found in
// the error flag and message alone.
TEST_F(SqlBuilderTest, StatementErrorsAreRecorded) {
    struct Case {
        const char* text;
        const char* message;
    };
    // An AS name hides the column name, so after a AS x the key a is unknown. An ambiguous key
    // lists its candidates in select order and suggests the first one. An aggregate is refused
    // inside arithmetic, inside another aggregate, in WHERE and in GROUP BY, and a mistake inside
    // a nested SELECT is reported on the outer parse as well.
    const std::vector<Case> cases = {
        {"SELECT a AS x FROM t ORDER BY a",
         "order by variable: 'a' not found in the select. Please specify a variable in the head."},
        {"SELECT a FROM t ORDER BY z",
         "order by variable: 'z' not found in the select. Please specify a variable in the head."},
        {"SELECT x.a, y.a, z.a FROM t AS x, s AS y, r AS z ORDER BY a LIMIT 2",
         "order by variable: 'a' is ambiguous: the select has x.a, y.a and z.a. Please name one of them, as in "
         "ORDER BY x.a."},
        {"SELECT a * SUM(b + c) FROM t", "Error, an aggregate cannot be used inside an arithmetic expression."},
        {"SELECT SUM(b) + 1 FROM t", "Error, an aggregate cannot be used inside an arithmetic expression."},
        {"SELECT a FROM t WHERE MAX(a) > 1", "Error, an aggregate function can only enclose a whole select item."},
        {"SELECT a FROM t GROUP BY SUM(a)", "Error, an aggregate function can only enclose a whole select item."},
        {"SELECT SUM(MAX(a)) FROM t", "Error, an aggregate function can only enclose a whole select item."},
        {"SELECT a FROM t WHERE a IN (SELECT b FROM s WHERE COUNT(b) > 1)",
         "Error, an aggregate function can only enclose a whole select item."},
        {"SELECT a FROM t/99999999999", "Error, invalid arity: 99999999999"},
        {"SELECT a FROM t LIMIT 2000", "limit > 1024 is not currently supported :("},
        {"COPY (SELECT a FROM t) TO 'out.csv' (1 = 2)", "Error, key named parameter should be a string, received: 1"},
        {"SELECT a FROM &g('x'; 3 = 4)", "Error, key named parameter should be a string, received: 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The statement is dropped here, since after a recorded error just the flag and the
        // message are looked at.
        parseSql(c.text);
        EXPECT_EQ(result, 0);
        EXPECT_TRUE(builder().isFoundASafetyError());
        EXPECT_EQ(builder().getSafetyErrorMessage(), c.message);
    }
}

// The uint64_t maximum itself is refused, as it is for facts, and the number raises instead of
// being recorded.
TEST_F(SqlBuilderTest, NumbersOutsideUbigintRaise) {
    testing_support::expectRaises<ParsingException>([&] { parseSql("SELECT 18446744073709551615 FROM t"); },
                                                    "Number out of range: 18446744073709551615");
}

// Records the Datalog callbacks in the order the grammar calls them.
class RecordingBuilder : public ParserInputBuilder {
public:
    using ParserInputBuilder::ParserInputBuilder;
    // Public so that the test can compare it after the parse; the overrides append to it in call
    // order.
    std::vector<std::string> calls;

// Logs before it forwards, so a callback that raises is still in the list. The call to the base
// keeps the real building going, which later callbacks build on.
#define RECORD0(name)                                                                                            \
    void name() override {                                                                                       \
        calls.push_back(#name);                                                                                  \
        ParserInputBuilder::name();                                                                              \
    }
// Turns the argument into text before the base sees it, so the log shows what the grammar passed
// and not what the builder made of it.
#define RECORD1(name, type)                                                                                      \
    void name(type a) override {                                                                                 \
        calls.push_back(std::string(#name) + "(" + toText(a) + ")");                                             \
        ParserInputBuilder::name(a);                                                                             \
    }
    RECORD0(onRule)
    RECORD0(onConstraint)
    RECORD0(onQuery)
    RECORD0(onHeadAtom)
    RECORD0(onHead)
    RECORD0(onBodyLiteral)
    RECORD0(onBody)
    RECORD1(onNafLiteral, bool)
    RECORD1(onAtom, bool)
    RECORD1(onPredicateName, char*)
    RECORD0(onEqualOperator)
    RECORD0(onLessOperator)
    RECORD1(onTerm, char*)
    RECORD0(onUnknownVariable)
    RECORD0(onTermDash)
    RECORD0(onTermParams)
    RECORD1(onArithmeticOperation, char)
    RECORD0(onBuiltinAtom)
    RECORD0(onBuiltinOrList)
    RECORD0(onAggregateLowerGuard)
    RECORD0(onAggregateUpperGuard)
    RECORD1(onAggregateFunction, char*)
    RECORD1(onAggregateVariableTerm, char*)
    RECORD0(onAggregateNafLiteral)
    RECORD0(onAggregateElement)
    RECORD0(onAggregateGroupSemicolon)
    RECORD1(onAggregate, bool)
    RECORD1(onListTerm, int)
    RECORD1(onExtAtom, bool)
    RECORD0(onSemicolon)
    RECORD1(onExternalPredicateName, char*)
    RECORD0(onNamedParameter)
    RECORD0(onEnd)
#undef RECORD0
#undef RECORD1
    void onDirective(char* name, char* value) override {
        // Written out because the macros take at most one argument. The comma is added without a
        // blank, so the blank in onDirective(#limit, 2) is part of the value, which begins right
        // after the directive name.
        calls.push_back(std::string("onDirective(") + name + "," + value + ")");
        ParserInputBuilder::onDirective(name, value);
    }

private:
    // An overload for each argument type keeps the implicit conversions out. Without the one for
    // char, an operator such as * would be promoted to int and logged as a number, and a char*
    // would convert to bool and be logged as true.
    static std::string toText(bool b) { return b ? "true" : "false"; }
    static std::string toText(char* s) { return s; }
    static std::string toText(char c) { return std::string(1, c); }
    static std::string toText(int i) { return std::to_string(i); }
};

// Parts are reported before the whole they belong to, and the head before the body. The builder
// can therefore work with stacks: terms wait until an atom takes them, and atoms until the rule
// does.
TEST_F(SqlBuilderTest, CallbacksArriveInnermostFirst) {
    struct Case {
        const char* text;
        std::vector<std::string> calls;
    };
    // In X < 2*3 the operator < is reported between its sides, but * comes after both of its
    // operands, and onBuiltinAtom then closes the comparison. N = before an aggregate is reported
    // as a lower guard. An empty list gives onListTerm(0). An external atom reports its name after
    // its arguments and without the &, and both of its semicolons arrive as onSemicolon.
    const std::vector<Case> cases = {
        {"p(X) :- q(X), X < 2*3.",
         {"onTerm(X)", "onPredicateName(p)", "onAtom(false)", "onHeadAtom", "onHead", "onTerm(X)",
          "onPredicateName(q)", "onAtom(false)",
          "onNafLiteral(false)", "onBodyLiteral", "onTerm(X)", "onLessOperator", "onTerm(2)", "onTerm(3)",
          "onArithmeticOperation(*)", "onBuiltinAtom", "onBuiltinOrList", "onNafLiteral(false)", "onBodyLiteral",
          "onBody", "onRule", "onEnd"}},
        {"c(N) :- N = #count{X ; G : e(X,G)}.",
         {"onTerm(N)", "onPredicateName(c)", "onAtom(false)", "onHeadAtom", "onHead", "onTerm(N)", "onEqualOperator",
          "onAggregateLowerGuard", "onAggregateFunction(#count)", "onAggregateVariableTerm(X)",
          "onAggregateGroupSemicolon", "onAggregateVariableTerm(G)", "onTerm(X)", "onTerm(G)",
          "onPredicateName(e)", "onAtom(false)", "onNafLiteral(false)", "onAggregateNafLiteral",
          "onAggregateElement", "onAggregate(false)", "onBodyLiteral", "onBody", "onRule", "onEnd"}},
        {"#limit 2\np([]) ?",
         {"onDirective(#limit, 2)", "onListTerm(0)", "onPredicateName(p)", "onAtom(false)", "onQuery", "onEnd"}},
        {"x(Y) :- &g('a'; k = v; Y).",
         {"onTerm(Y)", "onPredicateName(x)", "onAtom(false)", "onHeadAtom", "onHead", "onTerm('a')", "onSemicolon",
          "onTerm(k)", "onTerm(v)", "onNamedParameter", "onSemicolon", "onTerm(Y)", "onExternalPredicateName(g)",
          "onExtAtom(false)", "onBodyLiteral", "onBody", "onRule", "onEnd"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto ctx = makeContext();
        ParserInputDirector parser(1, *ctx);
        // The test keeps its own shared pointer, so the log can still be read whatever the
        // director does with the builder after the parse.
        auto recorder = std::make_shared<RecordingBuilder>(OUTPUT_PROGRAM, *ctx);
        // Has to come before parse, so that the callbacks reach the recorder and not the builder
        // the director would use otherwise.
        parser.configureBuilder(recorder);
        EXPECT_EQ(parser.parse(c.text), 0);
        EXPECT_EQ(recorder->calls, c.calls);
    }
}

} // namespace
} // namespace zelkor
