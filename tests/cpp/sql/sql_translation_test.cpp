// The SQL front end on parsed statements: the SQL text of a tree, the condition walks, the normaliser's passes
// and the rules of a translation, with a registered table function for FROM calls.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/data_chunk.hpp"
#include "core/error_handler.hpp"
#include "engine/client_context.hpp"
#include "engine/predicate_tables.hpp"
#include "engine/schema.hpp"
#include "function/function.hpp"
#include "function/function_register.hpp"
#include "parser/parser_input_director.hpp"
#include "sql/sql_query_normalizer.hpp"
#include "engine/zelkor_db.hpp"
#include "sql/datalog_generator.hpp"
#include "sql/sql_to_datalog.hpp"

namespace zelkor {
namespace {

// "&kv": the five rows (i, 10 * i) under the columns k and v, reported for "*" as a file reader's bind does. An
// atom names its columns by its terms, or through "columns_mapping" (variable:column;...) when it has one.
struct KeyValueData final : FunctionData {
    // One flag per output column, in column order: true yields 10 * i, false yields i.
    // keyValueBind fills it from the column names, and keyValueRows takes the number of columns
    // from its size.
    std::vector<bool> valueColumn;
    // Shared by the operator states made from one bind data. The first keyValueInit to set it gets
    // the five rows, so several states still produce them once. It is atomic because states may be
    // made on different threads.
    std::atomic<bool> claimed{false};
};

struct KeyValueState final : FunctionOperatorData {
    // A state starts out finished, so one that has not been through keyValueInit yields no rows.
    // keyValueInit overwrites this with the outcome of the claim.
    bool done = true;
};

// The names parameter works both ways: it arrives as the atom's variables or a lone "*", and
// leaves as the column names the flags and types are built from. The input values are ignored, so
// &kv('x';) and &kv('y';) give the same rows.
std::unique_ptr<FunctionData> keyValueBind(ClientContext&, const std::vector<Value>&, const std::vector<LogicalType>&,
                                           const NamedParameters& parameters, const BoundColumns&,
                                           std::vector<LogicalType>& returnTypes, std::vector<std::string>& names,
                                           TableFilterSet&) {
    // The star has to be expanded before the loop below, because the flags and the return types
    // are sized by names. With "*" left in place the function would report one column instead of
    // two.
    if (names.size() == 1 && names[0] == "*") {
        names = {"k", "v"};
    }
    // Maps a variable to the column it reads. For "a.k:k;a.v:v" the split at ';' gives "a.k:k" and
    // "a.v:v", stored as a.k -> k and a.v -> v. A piece without a colon maps to itself: find
    // returns npos, the first substr takes the whole text, and npos + 1 wraps to 0 for the second.
    std::unordered_map<std::string, std::string> mapping;
    auto found = parameters.find("columns_mapping");
    if (found != parameters.end()) {
        std::stringstream pairs(found->second.toString());
        std::string pair;
        while (std::getline(pairs, pair, ';')) {
            mapping[pair.substr(0, pair.find(':'))] = pair.substr(pair.find(':') + 1);
        }
    }
    auto data = std::make_unique<KeyValueData>();
    for (const std::string& name : names) {
        // A name without a mapping stands for itself, which is how a sourcing rule's plain k and v
        // are resolved. Every name that does not end up as "v" is treated as the key column, so an
        // unknown column yields i rather than an error.
        data->valueColumn.push_back((mapping.count(name) ? mapping[name] : name) == "v");
    }
    // One BIGINT for each name, so returnTypes, names and valueColumn stay the same length.
    // keyValueRows writes int64_t values to match.
    returnTypes.assign(names.size(), LogicalType(LogicalTypeId::BIGINT));
    return data;
}

// The bind data arrives const although claiming the rows has to change it, hence the cast.
// exchange returns the earlier value: the first caller sees false and gets a state with rows to
// give, and later callers see true and get a finished one. A bind data therefore serves its rows
// once and has to be bound anew for another run.
std::unique_ptr<FunctionOperatorData> keyValueInit(ClientContext&, const FunctionData* bindData) {
    auto& data = const_cast<KeyValueData&>(static_cast<const KeyValueData&>(*bindData));
    auto state = std::make_unique<KeyValueState>();
    state->done = data.claimed.exchange(true);
    return state;
}

// Reports one thread as the maximum, since five rows in a single chunk leave nothing to divide.
// The claim in keyValueInit holds independently of this number.
uint64_t keyValueMaxThread(ClientContext&, const FunctionData*) { return 1; }

// Gives all rows in one call and none in the next. The first call on a claimed state marks it done
// and fills the chunk; a later call sets the count to zero, as does the first call on a state that
// lost the claim.
void keyValueRows(ClientContext&, const FunctionData* bindData, FunctionOperatorData* operatorData, DataChunk*,
                  DataChunk& output) {
    auto& state = static_cast<KeyValueState&>(*operatorData);
    const auto& data = static_cast<const KeyValueData&>(*bindData);
    if (state.done) {
        output.count = 0;
        return;
    }
    state.done = true;
    // Fills the chunk column by column. Row 3, for example, gets 3 in a key column and 30 in a
    // value column. The row bound of 5 has to agree with the count set after the loops.
    for (uint64_t c = 0; c < data.valueColumn.size(); c++) {
        for (int64_t i = 0; i < 5; i++) {
            output.columns[c].setValue(static_cast<uint64_t>(i), Value(data.valueColumn[c] ? 10 * i : i));
        }
    }
    output.count = 5;
}

// Makes "&kv" known to a function register. The name given here, the name passed to PredFunction
// and the one written in the SQL texts have to agree for a call to be found.
class KeyValueGenerator final : public FunctionGenerator {
public:
    std::string getName() const override { return "&kv"; }
    // The argument types are passed on unchecked, so a call is accepted whatever its inputs are.
    // columns_mapping is declared as a string parameter here, and keyValueBind splits its text.
    std::shared_ptr<Function> createFunction(const std::vector<LogicalType>& arguments) override {
        return std::make_shared<PredFunction>(
            "&kv", arguments, &keyValueRows, &keyValueBind, &keyValueInit, &keyValueMaxThread, nullptr, nullptr,
            std::unordered_map<std::string, PhysicalType>{{"columns_mapping", PhysicalType::STRING}});
    }
};

class SqlTranslationTest : public ::testing::Test {
protected:
    void SetUp() override {
        context = std::make_unique<ClientContext>(std::make_unique<Schema>("sql_test"));
        // Held as a pointer to the base class because registerFunctionGen is handed the variable
        // itself, not a temporary converted from the derived type.
        std::unique_ptr<FunctionGenerator> generator = std::make_unique<KeyValueGenerator>();
        context->getFunctionRegister().registerFunctionGen(generator);
        Schema& schema = *context->getSchema();
        // The predicates carry no column names, so SQL reaches their columns as COL_0, COL_1 and
        // so on. "two" exists with one and with two columns on purpose: a FROM entry that names it
        // without an arity is ambiguous.
        schema.createPredicate(context.get(), "edge", 2);
        schema.createPredicate(context.get(), "p", 3);
        schema.createPredicate(context.get(), "two", 1);
        schema.createPredicate(context.get(), "two", 2);
    }

    // The returned statement belongs to the current director's builder. The next parse replaces
    // that director, so a caller has to finish with the reference before parsing again. The checks
    // inside are not fatal, so a statement comes back even when parsing failed.
    sql::SQLStatement& parse(const std::string& text) {
        director = std::make_unique<ParserInputDirector>(1, *context);
        EXPECT_EQ(director->parse("%@sql " + text), 0) << text;
        EXPECT_FALSE(director->getBuilder().isFoundASafetyError()) << director->getBuilder().getSafetyErrorMessage();
        return director->getBuilder().getSqlStatement();
    }

    // The rules' texts, or "error: " and the message.
    std::string translate(const std::string& text) {
        // The statement is passed on by reference and has to live until sqlToDatalog returns, so
        // nothing may call parse in between.
        sql::SQLStatement& statement = parse(text);
        bool failed = false;
        std::string message;
        std::vector<Rule> rules = sql::SqlToDatalog(*context).sqlToDatalog(statement, failed, message);
        if (failed) {
            EXPECT_TRUE(rules.empty());
            return "error: " + message;
        }
        std::string joined;
        // One rule per line, in the order they were produced. The expected texts are compared
        // whole, so a change in rule order fails a test as much as a change in a rule.
        for (const Rule& rule : rules) {
            joined += rule.toString() + "\n";
        }
        return joined;
    }

    // Declared before the director, which is built on *context. Members are destroyed in reverse
    // order, so the director goes first.
    std::unique_ptr<ClientContext> context;
    std::unique_ptr<ParserInputDirector> director;
};

TEST_F(SqlTranslationTest, StatementsPrintAsSqlText) {
    struct Case {
        const char* text;
        std::string printed;
    };
    // The print is not a copy of the input: "=" becomes "==", SUM becomes "#sum( ... )", and
    // clauses left out can leave blank lines that count in the comparison. The first statement has
    // no ORDER BY, yet its print carries one on the alias x, ascending.
    const std::vector<Case> cases = {
        {"SELECT t.a AS x, SUM(t.b) FROM p/2 AS t WHERE t.a > 3 AND (t.b = 1 OR t.b = 2) GROUP BY t.a LIMIT 10",
         "SELECT t.a AS x, #sum( t.b )\nFROM p/2 AS t\nWHERE t.a > 3 AND (t.b == 1 OR t.b == 2)\nGROUP BY t.a\n"
         "ORDER BY x ASC\n\n LIMIT 10\n"},
        {"COPY (SELECT a FROM t) TO 'out.csv' (header = 1)", "COPY ( SELECT a\nFROM t\n\n\n\n )  TO 'out.csv' (header=1)"},
        {"SELECT a FROM q(x, y) AS s, (SELECT b FROM t) AS u ORDER BY a DESC LIMIT 1",
         "SELECT a\nFROM q(x, y) AS s, ( SELECT b\nFROM t\n\n\n\n)  AS u\n\n\nORDER BY a DESC\n\n LIMIT 1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse(c.text).toString(), c.printed);
    }
}

TEST_F(SqlTranslationTest, ConditionsAndFromEntriesPrint) {
    sql::SQLStatement& statement =
        parse("SELECT n FROM &g('x';) AS a WHERE x IN (1, 2) AND x NOT IN (SELECT y FROM t) AND n LIKE 'a%' AND "
              "x >= (SELECT MAX(y) FROM t)");
    // The string 'x' prints without its quotes, and so does the LIKE pattern further down. These
    // texts describe a condition or source and are not meant to be read back as SQL.
    EXPECT_EQ(statement.from.items[0].toString(), "&g(x ; ) AS a");
    std::vector<std::string> conditions;
    for (const sql::WhereCondition& condition : statement.where.items) {
        conditions.push_back(sql::conditionText(condition));
    }
    EXPECT_EQ(conditions, (std::vector<std::string>{"x IN (1, 2)", "x NOT IN (SELECT ...)", "n LIKE a%",
                                                    "x >= (SELECT ...)"}));
    EXPECT_THROW(sql::Where::getStringFromOp(static_cast<sql::SQLOperator>(2)), NotImplementedException);
    // ops[0] joins the first two conditions, so printing the clause has to convert it. This shows
    // that the exception passes out of toString with its message intact, beyond the direct call
    // above.
    statement.where.ops[0] = static_cast<sql::SQLOperator>(2);
    try {
        statement.where.toString();
        FAIL() << "an unknown operator printed";
    } catch (const NotImplementedException& error) {
        EXPECT_STREQ(error.what(), "Invalid type conversion from SQLOperator");
    }
}

TEST_F(SqlTranslationTest, SubqueryColumnsAreCollectedThroughSubqueriesAndGroups) {
    struct Case {
        const char* where;
        std::unordered_set<std::string> names;
    };
    // Table qualifiers are dropped, so t.c is collected as c. Columns in a subquery's select list
    // are left out, such as g in the first case and x inside MAX in the third. The left side of IN
    // is collected (e), while the g compared by "=" with a subquery is not, which leaves h alone.
    const std::vector<Case> cases = {
        {"t.c > 3 AND e IN (SELECT g FROM s WHERE f = 1)", {"c", "e", "f"}},
        {"(t.c > 3 OR t.d = 1)", {"c", "d"}},
        {"g = (SELECT MAX(x) FROM s WHERE h = 2)", {"h"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        sql::SQLStatement& statement = parse(std::string("SELECT a FROM t WHERE ") + c.where);
        std::unordered_set<std::string> names;
        sql::collectSubqueryWhereColumns(statement.where, names);
        EXPECT_EQ(names, c.names);
    }
}

TEST_F(SqlTranslationTest, FirstPassNamesSourcesItemsAndQualifiesColumns) {
    // The sources are chosen to overlap. The unnamed edge exposes COL_0 and COL_1 and b exposes
    // COL_0 to COL_2, so COL_0 is ambiguous while COL_2 can only be b's. x and y are exposed by
    // both a and c. The pass goes on naming things after the failure, which the later checks rely
    // on.
    sql::SQLStatement& statement = parse("SELECT a.x, a.y + 0, COL_2, c.y FROM edge(x, y) AS a, edge, p/3 AS b, "
                                         "edge(x, y) AS c WHERE COL_0 > 1 GROUP BY a.x");
    sql::SQLQuery query(statement, *context);
    sql::SqlQueryNormalizer normalizer(query);
    normalizer.assignAliasesAndCollectColumns(statement, true);
    // COL_0 belongs to the unnamed edge and to b.
    EXPECT_EQ(normalizer.getErrorMessage(), "Column COL_0 does not exist or is in conflict with other tables.");
    EXPECT_EQ(statement.alias, "query");
    // The second source has neither an alias nor an arity in the text. It gets a generated name,
    // and its arity of 2 comes from the schema.
    EXPECT_EQ(statement.from.items[1].alias, "#p_0");
    EXPECT_EQ(statement.from.items[1].getPredicateArity(), 2);
    std::vector<std::string> aliases;
    std::vector<std::string> texts;
    // The expected numbers follow one count: #p_0 has taken 0, a.x uses up 1 although it keeps its
    // own name, and so a.y + 0 becomes #V2.
    for (const sql::ValueExpr& item : statement.select.items) {
        aliases.push_back(item.alias);
        texts.push_back(item.toString(false));
    }
    // A column two sources expose is named with its table; every unnamed item draws a number.
    EXPECT_EQ(aliases, (std::vector<std::string>{"a.x", "#V2", "COL_2", "c.y"}));
    EXPECT_EQ(texts, (std::vector<std::string>{"a.x", "a.y + 0", "b.COL_2", "c.y"}));
    EXPECT_EQ(query.columnsMap.find("b")->names(), (std::vector<std::string>{"COL_0", "COL_1", "COL_2"}));
    EXPECT_EQ(query.columnsMap.find("query")->names(), aliases);
}

TEST_F(SqlTranslationTest, NormaliserFailuresName) {
    struct Case {
        const char* text;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"SELECT a.x FROM nosuch AS a", "Predicate 'nosuch' not found in schema."},
        // Columns or an arity need no stored predicate to translate, but a name that exists in no arity is a
        // mistake.
        {"SELECT a.x FROM edges(x, y) AS a", "no such table: edges"},
        {"SELECT a.COL_0 FROM nosuch/2 AS a", "no such table: nosuch"},
        {"SELECT s.m FROM (SELECT e.x AS m FROM edgs(x, y) AS e) AS s", "no such table: edgs"},
        {"SELECT a.x FROM two AS a", "Predicate 'two' is ambiguous: multiple arities exist. Use 'two/N' to specify arity."},
        {"SELECT a.x FROM edge(x, y) AS a, edge AS a", "Table a already exists."},
        {"SELECT s.m FROM (SELECT e.x AS m FROM edge(x, y) AS e) AS s, edge AS s", "Table s already exists."},
        {"SELECT a.y, COUNT(*) FROM edge(x, y) AS a GROUP BY a.x", "Column y does not belong in groups column."},
        // The last failure is the one reported.
        {"SELECT u, v FROM edge(x, y) AS a", "Column v does not exist or is in conflict with other tables."},
        {"SELECT k.k FROM &nope('x';) AS k",
         "Error, external function &nope with parameters [ LogicalType(STRING, PType(STRING)) ] does not exist."},
        // A path without a file type is read only as a folder.
        {"SELECT d.x FROM 'nosuch.txt' AS d",
         "external table: nosuch.txt not supported. Please specify a supported table type (csv or parquet): a path "
         "ending in .csv or .parquet, or a folder of such files; any other file is read by &read_csv('nosuch.txt';)"
         "\n\"nosuch.txt\": No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(translate(c.text), "error: " + c.message);
    }
}

TEST_F(SqlTranslationTest, StarListsSourcesInFromOrderAndUnusedColumnsBecomeAnonymous) {
    sql::SQLStatement& statement = parse("SELECT * FROM p/3 AS b, (SELECT e.y AS m FROM edge(x, y) AS e) AS s, "
                                         "edge(x, y) AS a");
    sql::SQLQuery query(statement, *context);
    sql::SqlQueryNormalizer normalizer(query);
    normalizer.normalize();
    // Fatal, because the names checked below mean nothing if a pass has failed.
    ASSERT_EQ(normalizer.getErrorMessage(), "");
    std::vector<std::string> aliases;
    for (const sql::ValueExpr& item : statement.select.items) {
        aliases.push_back(item.alias);
    }
    EXPECT_EQ(aliases, (std::vector<std::string>{"COL_0", "COL_1", "COL_2", "m", "x", "y"}));
    // Inside the subquery only y of e is read; x goes, and the edge atom reads it as "_".
    EXPECT_EQ(query.columnsMap.find("e")->names(), std::vector<std::string>{"y"});
    EXPECT_EQ(query.columnsMap.find("a")->names(), (std::vector<std::string>{"x", "y"}));
}

TEST_F(SqlTranslationTest, RulesOfStatements) {
    struct Case {
        const char* text;
        std::string rules;
    };
    // In the two-call case, b.v > 10 reads b alone and moves into the rule for #b, where the
    // column is plain v. a.k = b.k needs both sources and stays in the query rule. In the COPY
    // case both head columns are e.x, and the export rule tells them apart by position, using the
    // output names x and z.
    const std::vector<Case> cases = {
        {"SELECT e.x, e.y FROM edge(x, y) AS e WHERE e.x > 3", "query(e.x,e.y) :- edge(e.x,e.y), e.x > 3.\n"},
        {"SELECT s.m FROM (SELECT e.x AS m FROM edge(x, y) AS e) AS s",
         "#s(e.x) :- edge(e.x,_).\nquery(s.m) :- #s(s.m).\n"},
        {"SELECT b.COL_1 FROM p AS b WHERE b.COL_1 IN (1, 2)",
         "query(b.COL_1) :- p(_,b.COL_1,_), b.COL_1 == 1 OR b.COL_1 == 2.\n"},
        // COUNT(*) alone counts the one column each source keeps.
        {"SELECT COUNT(*) AS n FROM edge(x, y) AS e", "query(n) :- n = #count{e.y,#ID:edge(_,e.y)}.\n"},
        {"SELECT e.x FROM edge(x, y) AS e ORDER BY e.x DESC LIMIT 10",
         "#limit 10\n#order_by e.x DESC\nquery(e.x) :- edge(e.x,_).\n"},
        // A single external call is inlined with its column mapping.
        {"SELECT a.k, a.v FROM &kv('in';) AS a", "query(a.k,a.v) :- &kv(in;columns_mapping=a.k:k;a.v:v;a.k,a.v).\n"},
        // A later one gets a sourcing rule, which takes the conditions on its columns alone.
        {"SELECT a.k, b.v FROM &kv('x';) AS a, &kv('y';) AS b WHERE a.k = b.k AND b.v > 10",
         "#b(k,v) :- &kv(y;;k,v), v > 10.\n"
         "query(a.k,b.v) :- &kv(x;columns_mapping=a.k:k;a.k), #b(b.k,b.v), a.k == b.k.\n"},
        // An aggregate over a column two sources name: its result never takes the column's own variable.
        {"SELECT COUNT(a.x) FROM edge(x, y) AS a, edge(x, y) AS b WHERE a.x = b.y",
         "query(#V0) :- #V0 = #count{a.x,b.y,#ID:edge(a.x,_),edge(_,b.y),a.x == b.y}.\n"},
        {"SELECT a.x, MIN(a.x) FROM edge(x, y) AS a, edge(x, y) AS b WHERE a.x = b.y GROUP BY a.x",
         "query(a.x,#V1) :- #V1 = #min{a.x,b.y,#ID;a.x:edge(a.x,_),edge(_,b.y),a.x == b.y}.\n"},
        {"COPY (SELECT e.x, e.x AS z FROM edge(x, y) AS e) TO 'out.csv' ()",
         "query(e.x,e.x) :- edge(e.x,_).\n&write_csv(out.csv;;x,z) :- query(x,z).\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(translate(c.text), c.rules);
    }
}

TEST_F(SqlTranslationTest, ResultIsAnOutputPredicateUnlessExported) {
    // Both statements have one result column, so both use query/1 in the same schema. The second
    // translation therefore has to turn a predicate left internal by the export back into an
    // output.
    Schema& schema = *context->getSchema();
    EXPECT_NE(translate("COPY (SELECT e.y FROM edge(x, y) AS e) TO 'out.csv' ()").find("&write_csv"),
              std::string::npos);
    EXPECT_TRUE(schema.findPredicateTable("query", 1)->getPredicate()->isInternal());
    translate("SELECT s.m FROM (SELECT e.x AS m FROM edge(x, y) AS e) AS s");
    EXPECT_FALSE(schema.findPredicateTable("query", 1)->getPredicate()->isInternal());
    EXPECT_TRUE(schema.findPredicateTable("#s", 1)->getPredicate()->isInternal());
}

// Rows of every FROM kind through the engine: an inlined first call, a later call's sourcing rule with the
// condition moved into it, and a join with a program predicate.
TEST(SqlEvaluationTest, TableFunctionRowsReachTheResult) {
    struct Case {
        const char* text;
        std::vector<std::vector<int64_t>> rows;
    };
    // Worked out from the five rows: v > 15 keeps 20, 30 and 40. The join on k with v > 25 keeps
    // keys 3 and 4. pair holds 1 and 3, so the sum is 10 + 30 = 40 over 2 rows.
    const std::vector<Case> cases = {
        {"SELECT a.k, a.v FROM &kv('x';) AS a WHERE a.v > 15", {{2, 20}, {3, 30}, {4, 40}}},
        {"SELECT a.k, b.v FROM &kv('x';) AS a, &kv('y';) AS b WHERE a.k = b.k AND b.v > 25", {{3, 30}, {4, 40}}},
        {"SELECT SUM(a.v) AS s, COUNT(*) AS n FROM &kv('x';) AS a, pair AS p WHERE a.k = p.COL_0", {{40, 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The rows have to be the same with one thread and with four. If several states each gave
        // the &kv rows, the sum and count of the last case would grow.
        for (const char* threads : {"1", "4"}) {
            // A new engine for each run, so that pair and query hold no rows from the run before.
            ZelkorDB engine(std::make_unique<Schema>("sql_eval"));
            const char* argv[] = {"zelkor", "-t", threads, "-l", "/dev/null"};
            ASSERT_EQ(engine.parseArgs(5, argv), 0);
            std::unique_ptr<FunctionGenerator> generator = std::make_unique<KeyValueGenerator>();
            engine.getFunctionRegister().registerFunctionGen(generator);
            // The facts run first because the last statement names pair without columns or arity,
            // which are then looked up in the schema.
            engine.runFromInputString("pair(1, 0). pair(3, 0).");
            engine.runFromInputString(std::string("%@sql ") + c.text);
            // Every statement above selects two columns, hence arity 2. A case with another number
            // of columns would not be found here.
            PredicateTables* result = engine.getSchema()->findPredicateTable("query", 2);
            ASSERT_NE(result, nullptr);
            std::vector<std::vector<int64_t>> rows;
            for (const auto& chunk : result->chunkCollection.chunks) {
                for (uint64_t r = 0; r < chunk->count; r++) {
                    // The cast comes first because getValueUnsafe has to be asked for the type the
                    // value holds, and a sum or count need not be a BIGINT.
                    rows.push_back({chunk->getValue(0, r).cast(PhysicalType::BIGINT).getValueUnsafe<int64_t>(),
                                    chunk->getValue(1, r).cast(PhysicalType::BIGINT).getValueUnsafe<int64_t>()});
                }
            }
            // Sorted because the order of rows may change with the threads. A vector rather than a
            // set keeps duplicates, so a row delivered twice fails the comparison.
            std::sort(rows.begin(), rows.end());
            EXPECT_EQ(rows, c.rows) << threads << " threads";
        }
    }
}

// The row-number atom the generator offers: "&gen_id" with nothing but the variable, whose text the parser reads
// back as the same call.
TEST(SqlGeneratedAtomsTest, GenIdAtomCarriesOnlyItsVariable) {
    Atom atom = sql::DatalogGenerator::generateAtomGenId("I");
    EXPECT_EQ(atom.getType(), AtomType::EXTERNAL);
    EXPECT_EQ(atom.getExternalFunctionName(), "&gen_id");
    EXPECT_TRUE(atom.getNamedParamters().empty());
    EXPECT_TRUE(atom.getInputValues().empty());
    ASSERT_EQ(atom.getTerms().size(), 1u);
    EXPECT_EQ(atom.getTerms()[0].getType(), TermType::VARIABLE);
    EXPECT_FALSE(atom.getTerms()[0].isAnonymous());
    // The two empty places before the variable are the input values and the named parameters.
    EXPECT_EQ(atom.toString(), "&gen_id(;;I)");

    ZelkorDB engine(std::make_unique<Schema>("gen_id_atom"));
    const char* argv[] = {"zelkor", "-l", "/dev/null"};
    ASSERT_EQ(engine.parseArgs(3, argv), 0);
    // The atom's own text is spliced into the rule, so this also checks that the printed form
    // parses. X runs over 7, 8 and 9, and each of them is paired with a number I.
    engine.runFromInputString("n(7). n(8). n(9). ids(X, I) :- n(X), " + atom.toString() + ".");
    PredicateTables* ids = engine.getSchema()->findPredicateTable("ids", 2);
    ASSERT_NE(ids, nullptr);
    // A set, so that its size reaches 3 only when the three numbers differ. Their values are left
    // open.
    std::unordered_set<int64_t> numbers;
    for (const auto& chunk : ids->chunkCollection.chunks) {
        for (uint64_t r = 0; r < chunk->count; r++) {
            numbers.insert(chunk->getValue(1, r).cast(PhysicalType::BIGINT).getValueUnsafe<int64_t>());
        }
    }
    EXPECT_EQ(numbers.size(), 3u) << "each row gets its own number";
}

// A conjunction of atoms as clauses: one clause per atom, in order, each atom moved in unchanged.
TEST(SqlGeneratedAtomsTest, AtomsBecomeSingleAtomClauses) {
    struct Case {
        std::vector<std::string> variables;
    };
    // The first case has no atoms and has to give no clauses, rather than one empty clause.
    const std::vector<Case> cases = {{{}}, {{"A"}}, {{"A", "B", "C"}}};
    for (const Case& c : cases) {
        std::vector<Atom> atoms;
        for (const std::string& name : c.variables) {
            atoms.push_back(sql::DatalogGenerator::generateAtomGenId(name.c_str()));
        }
        // The atoms are moved from here, so the checks below compare with c.variables and not with
        // atoms.
        sql::ClauseList clauses = sql::toBinopAtomsCnf(std::move(atoms));
        ASSERT_EQ(clauses.size(), c.variables.size());
        for (size_t i = 0; i < clauses.size(); i++) {
            // Fatal, since the next line reads the clause's first atom.
            ASSERT_EQ(clauses[i].size(), 1u);
            EXPECT_EQ(clauses[i][0].toString(), "&gen_id(;;" + c.variables[i] + ")");
        }
    }
    std::vector<Term> terms;
    terms.push_back(Term::createVariable("X"));
    terms.push_back(Term::createSmallestConstantNumericTerm(3LL));
    std::vector<Atom> comparison;
    // A built-in comparison goes through the same conversion as the external atoms above. The
    // order of the terms gives the sides: X on the left, 3 on the right.
    comparison.push_back(Atom::createBuiltinAtom(std::move(terms), Binop::LT));
    sql::ClauseList clauses = sql::toBinopAtomsCnf(std::move(comparison));
    ASSERT_EQ(clauses.size(), 1u);
    EXPECT_EQ(clauses[0][0].getType(), AtomType::BUILTIN);
    EXPECT_EQ(clauses[0][0].toString(), "X < 3");
}

} // namespace
} // namespace zelkor
