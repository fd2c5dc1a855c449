/*
 * Parses short rule texts and checks how the planner turns them into pipelines: which join tables
 * are built or shared, which rules are dropped or refused, and what reaches an external source.
 * Most tests go through the fixture's plan, which runs no pipeline, so they look at plans and not
 * at derived rows; some call PhysicalOptimizer directly. The context lives for a whole test, so
 * facts and join tables from one plan are still there for the next. The last test runs complete
 * databases and counts rows instead.
 */
#include <gtest/gtest.h>

#include "engine/planner.hpp"
#include "engine/schema.hpp"
#include "execution/physical_pred_function.hpp"
#include "execution/physical_row_layout_hash_join.hpp"
#include "hashtable/row_layout_join_hash_table.hpp"
#include "optimizer/physical_optimizer.hpp"
#include "../function/pred_function_doubles.hpp"
#include "engine/zelkor_db.hpp"
#include "rewriter_fixture.hpp"

namespace zelkor::optimizer_testing {
namespace {

using Pipelines = std::vector<std::shared_ptr<PhysicalRule>>;

class PhysicalOptimizerTest : public RewriterTest {
protected:
    // Plans the rules of a text (which may also store facts) as one planner batch.
    Pipelines plan(const std::string& text, bool recursive = false) {
        // Facts in the text go into the schema while it is parsed and are not among the returned
        // rules. The batch is a member so that it outlives this call along with the pipelines; the
        // next call replaces it.
        rules = parseRules(text);
        Planner planner(context.get(), recursive);
        return planner.plan(rules);
    }

    static std::vector<uint64_t> priorities(const Pipelines& pipelines) {
        std::vector<uint64_t> result;
        for (const auto& pipeline : pipelines) {
            result.push_back(pipeline->getPriority());
        }
        return result;
    }

    // The cast is unchecked, so the pipeline must be one whose sink fills a join table.
    static const PhysicalRowLayoutHashJoin& buildSink(const PhysicalRule& pipeline) {
        return static_cast<const PhysicalRowLayoutHashJoin&>(pipeline.getSink());
    }

    std::vector<Rule> rules;
};

// Both rules join q to r on Y, so three pipelines suffice: one fills the table over r, two probe
// it. The build has priority 0 and the probes 1, since a probe needs the filled table.
TEST_F(PhysicalOptimizerTest, AJoinBuildsItsTableFirstAndOnlyOncePerPass) {
    Pipelines pipelines = plan("q(1,2). r(2,3). h(X,Z) :- q(X,Y), r(Y,Z). g(X,Z) :- q(X,Y), r(Y,Z).");
    ASSERT_EQ(pipelines.size(), 3u);
    EXPECT_EQ(priorities(pipelines), (std::vector<uint64_t>{0, 1, 1}));
    const PhysicalRowLayoutHashJoin& build = buildSink(*pipelines[0]);
    EXPECT_EQ(build.getHashType(), PhysicalHashType::BUILD);
    // In r(Y,Z) the join variable Y is column 0, hence the key, and Z in column 1 is carried along
    // as payload.
    EXPECT_EQ(build.getTable()->getKeys(), (std::vector<uint64_t>{0}));
    EXPECT_EQ(build.getTable()->getPayloads(), (std::vector<uint64_t>{1}));
    // Both rules probe the one table.
    for (uint64_t i : {1, 2}) {
        // The size counts the stages between source and sink, so the probe is the only one.
        ASSERT_EQ(pipelines[i]->getPhysicalAtomsSize(), 1u);
        const auto& probe = static_cast<const PhysicalRowLayoutHashJoin&>(pipelines[i]->getOperator(0));
        EXPECT_EQ(probe.getTable(), build.getTable());
        EXPECT_EQ(probe.getProjectedColumns(), (std::vector<uint64_t>{2}));
    }
}

TEST_F(PhysicalOptimizerTest, AnUnchangedTableServesLaterPassesAndAChangedOneIsRebuilt) {
    Pipelines first = plan("q(1,2). r(2,3). h(X,Z) :- q(X,Y), r(Y,Z).");
    ASSERT_EQ(first.size(), 2u);
    // The join needs the same table over r as before, and r has not changed, so the build pipeline
    // is gone and the remaining one no longer has to wait: its priority is 0. The added r(2,4)
    // below makes the old table stale, and a build comes back in front of the probe.
    Pipelines second = plan("g(X,Z) :- q(X,Y), r(Y,Z).");
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0]->getPriority(), 0u);
    Pipelines third = plan("r(2,4). k(X,Z) :- q(X,Y), r(Y,Z).");
    ASSERT_EQ(third.size(), 2u);
    EXPECT_EQ(priorities(third), (std::vector<uint64_t>{0, 1}));
}

TEST_F(PhysicalOptimizerTest, RulesOverEmptyPositiveInputsAreNotPlanned) {
    // No fact or rule gives none a row. It appears as the first atom, as a later one, with an
    // anonymous variable and inside an aggregate; there the count is 0, and 0 > 1 can never hold.
    const std::vector<std::string> skipped = {
        "q(1). h(X) :- none(X), q(X).",
        "q(1). h(X) :- q(X), none(X).",
        "q(1). h(X) :- q(X), none(_).",
        "q(1). h(X) :- q(X), #count{Y : none(Y)} > 1.",
    };
    for (const std::string& text : skipped) {
        EXPECT_TRUE(plan(text).empty()) << text;
    }
    // Only the negated atom is empty: every row passes, and the anti-join is left out.
    Pipelines negated = plan("q(1). h(X) :- q(X), not empty(X).");
    ASSERT_EQ(negated.size(), 1u);
    EXPECT_EQ(negated[0]->getPhysicalAtomsSize(), 0u);
}

TEST_F(PhysicalOptimizerTest, RulesWithAGroundAtomNoRowMatchesAreNotPlanned) {
    struct Case {
        std::string text;
        bool planned;
    };
    // p holds (2) four times, r holds (1, "b"); the products in front of the ground atom are never built.
    const std::string facts = "p(2). p(2). p(2). p(2). r(1,\"b\"). s(\"x\"). ";
    // A ground atom has to match a whole row: r(1,"d") fails although 1 is in the first column,
    // and r(2,"b") fails although "b" is in the second. The position of the atom, an aggregate, a
    // limit or an external function beside it makes no difference.
    const std::vector<Case> cases = {
        {"q(A) :- p(A), p(B), p(C), p(1).", false},
        {"q(A) :- p(1), p(A).", false},
        {"q(A,M) :- p(A), p(B), p(1), M = #max{V : p(V)}.", false},
        {"#limit 2\nq(A) :- p(A), p(B), p(1).", false},
        {"q(A) :- p(A), s(N), &like(\"x\";;N), p(1).", false},
        {"q(A) :- r(A,K), r(B,K), r(-2,\"d\").", false},
        {"q(A) :- r(A,K), r(1,\"d\").", false},
        {"q(A) :- r(A,K), r(2,\"b\").", false},
        // A row that matches, or constants whose comparison is not a plain one, leave the rule to its pipeline.
        {"q(A) :- p(A), p(2).", true},
        {"q(A) :- r(A,K), r(1,\"b\").", true},
        {"q(A) :- p(A), p(2.0).", true},
        {"q(A) :- p(A), p(X), X = 1.", true},
    };
    for (const Case& entry : cases) {
        // Every round stores the facts again in the same context. That adds no new value, so the
        // outcome of a case does not depend on those before it.
        EXPECT_EQ(!plan(facts + entry.text).empty(), entry.planned) << entry.text;
    }
}

TEST_F(PhysicalOptimizerTest, ColumnsFollowTheBodyAndDifferencesOfUnsignedAreSigned) {
    // The facts come first because the types of the rule's columns are taken from the stored
    // columns of q.
    parseRules("q(1,2,3).");
    Rule rule = parseRule("h(X,Z,D) :- q(X,_,Z), D = X - Z.");
    std::vector<Rule> batch;
    batch.push_back(std::move(rule));
    // The rewriters run before the optimizer looks at the rule, since it is called here without
    // the planner's plan.
    Planner(context.get(), false).executeRewriters(batch);
    PhysicalOptimizer optimizer(*context, false);
    optimizer.findColsAndTypes(batch[0]);
    // The rule reads columns 0 and 2 of q and skips the anonymous one. In the chunk they sit at 0
    // and 1, and D is appended at 2, which gives the head 0, 1, 2.
    EXPECT_EQ(optimizer.getProjectedColumns()[0], (std::vector<uint64_t>{0, 1}));
    EXPECT_EQ(optimizer.getSelectedColumns()[0], (std::vector<uint64_t>{0, 2}));
    EXPECT_EQ(optimizer.getHeadColumns()[0], (std::vector<uint64_t>{0, 1, 2}));
    ASSERT_EQ(optimizer.getColumnTypes().size(), 3u);
    EXPECT_EQ(optimizer.getColumnTypes()[0].getLogicalTypeId(), LogicalTypeId::UTINYINT);
    // With q(1,2,3) the difference is 1 - 3 = -2, which the unsigned type of the inputs cannot
    // hold.
    EXPECT_EQ(optimizer.getColumnTypes()[2].getLogicalTypeId(), LogicalTypeId::BIGINT);
}

TEST_F(PhysicalOptimizerTest, ConstantConditionsReachAnExternalAtomThroughEqualities) {
    struct Case {
        std::string rule;
        std::vector<std::string> outputs;
        uint64_t column;
        std::string filter;
    };
    // In the first case X = 5 and Y == X make Y 5, so A <= Y becomes A <= 5. The filter is stored
    // under the position of its variable in the output names, 0 for A and 1 for B; X and Y are no
    // outputs and get none.
    const std::vector<Case> cases = {
        {"h(A) :- &src(;;A,B), X = 5, Y == X, A <= Y.", {"A", "B"}, 0, "A <= 5"},
        {"h(A) :- &src(;;A,B), B > 10.", {"A", "B"}, 1, "B > 10"},
        {"h(A) :- &src(;;A,B), X = 7, B == X.", {"A", "B"}, 1, "B == 7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        Rule rule = parseRule(c.rule);
        TableFilterSet filters = PhysicalOptimizer::extractConstantFilters(rule.getBody(), c.outputs);
        ASSERT_EQ(filters.filters.size(), 1u);
        ASSERT_TRUE(filters.filters.count(c.column));
        EXPECT_EQ(filters.filters.at(c.column)->toString(c.outputs[c.column]), c.filter);
    }
    // With "*" among the output names no filter is extracted, not even for A, which is named.
    Rule star = parseRule("h(A) :- &src(;;A,B), A > 10.");
    EXPECT_TRUE(PhysicalOptimizer::extractConstantFilters(star.getBody(), {"A", "*"}).filters.empty());
}

TEST_F(PhysicalOptimizerTest, ALimitOnAHeadOfTheRecursionIsRefused) {
    parseRules("e(1,2).");
    Predicate* p = context->getSchema()->createPredicate(context.get(), "p", 2);
    // Marks p by hand as a head of the recursion, the state it has while an iteration is planned.
    context->getSchema()->getPredicateTable(p)->setRecursive(true);
    p->setDistinct();
    std::vector<Rule> batch = parseRules("#limit 2\np(X,Y) :- e(X,Y).");
    try {
        Planner(context.get(), true).plan(batch);
        ADD_FAILURE() << "planned";
    } catch (const NotImplementedException& error) {
        EXPECT_STREQ(error.what(), "Error, limit on recursive rule not supported.");
    }
    // Outside an iteration the same rule gets a top-N sink.
    batch = parseRules("#limit 2\np(X,Y) :- e(X,Y).");
    // The table of p is still marked recursive, so it is the planner's flag that decides between
    // refusal and a top-N sink.
    Pipelines pipelines = Planner(context.get(), false).plan(batch);
    ASSERT_EQ(pipelines.size(), 1u);
    EXPECT_EQ(pipelines[0]->getSink().getName(), "PHYSICAL_TOPN_HEAP_OUTPUT");
}

TEST_F(PhysicalOptimizerTest, ValuesNoKernelComparesAreRefusedWithTheRuleTheVariablesAndTheirTypes) {
    struct Case {
        std::string facts;
        std::string rule;
        std::string refusal;
        std::string types;
    };
    const std::string select = "Unimplemented type for select operation!";
    // The last field names both sides of the comparison that failed, each with its type and, for a
    // variable, the predicate it is read from. In the first case X and Y both clash, but only X is
    // reported; an expression such as X+1 has a type and no predicate.
    const std::vector<Case> cases = {
        {"e(1,2). n(\"a\",\"b\").", "p(X,Y) :- e(X,Y), n(X,Y).", select, "X: UTINYINT in e/2, STRING in n/2"},
        {"e(1). n(\"a\").", "p(X) :- e(X), not n(X).", select, "X: UTINYINT in e/1, STRING in n/1"},
        {"e(1). s(\"x\").", "q(X) :- e(X), s(Y), X < Y.", select, "X: UTINYINT in e/1, Y: STRING in s/1"},
        {"e(1,2). f(1,\"b\").", "q(X) :- e(X,Y), f(X,Z), Y = Z.", select, "Y: UTINYINT in e/2, Z: STRING in f/2"},
        {"s(\"x\").", "q(X) :- s(X), X < 5.", select, "X: STRING in s/1, 5: UTINYINT"},
        {"e(1).", "q(X) :- e(X), X != \"a\".", select, "X: UTINYINT in e/1, \"a\": STRING"},
        {"e(1). s(\"a\").", "q(X) :- e(X), s(5).", select, "5: UTINYINT, STRING in s/1"},
        {"e(1,\"a\").", "q(X) :- e(X,X).", select, "X: UTINYINT in e/2, STRING in e/2"},
        {"e(1). s(\"x\").", "q(X) :- e(X), s(Y), X + 1 < Y.", select, "X+1: BIGINT, Y: STRING in s/1"},
        {"e(1). s(\"x\").", "q(X) :- e(X), s(Y), X < Y OR X > 0.", select, "X: UTINYINT in e/1, Y: STRING in s/1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        auto fresh = std::make_unique<ClientContext>(std::make_unique<Schema>("refusals"));
        std::swap(context, fresh);
        context->registerFunctions();
        parseRules(c.facts);
        std::vector<Rule> batch = parseRules(c.rule);
        try {
            Planner(context.get(), false).plan(batch);
            ADD_FAILURE() << "planned";
        } catch (const GenericException& error) {
            const std::string message = error.what();
            // The refusal is the first line of the message and the types are the last; the rule,
            // as it was written, stands on a line of its own between them.
            EXPECT_EQ(message.substr(0, message.find('\n')), c.refusal);
            EXPECT_NE(message.find("\nIn rule: " + batch[0].writtenText + "\n"), std::string::npos) << message;
            EXPECT_EQ(message.substr(message.rfind('\n') + 1), c.types);
        }
    }
}

TEST_F(PhysicalOptimizerTest, ValuesTheKernelsCompareArePlannedAsBefore) {
    // The sides may differ in type as long as both are numbers: an integer against a fraction, or
    // 1 against 300, which needs a wider integer. Two strings compare as well.
    const std::vector<std::string> planned = {
        "e(1). f(1.5). a(X) :- e(X), f(X).",
        "e(1,300). b(X) :- e(X,Y), X < Y.",
        "s(\"a\"). t(\"b\"). c(X) :- s(X), t(Y), X < Y.",
        "e(1). d(X) :- e(X), X < 2.5.",
    };
    for (const std::string& text : planned) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(plan(text).empty());
    }
}

TEST_F(PhysicalOptimizerTest, ARefusedRuleOfABatchStopsTheBatch) {
    // The first rule is planned with its join table; the second is refused before anything runs.
    std::vector<Rule> batch = parseRules("q(1,2). r(2,3). s(\"x\"). t(1). h(X,Z) :- q(X,Y), r(Y,Z). "
                                         "g(X) :- t(X), s(Y), X < Y.");
    ASSERT_EQ(batch.size(), 2u);
    try {
        Planner(context.get(), false).plan(batch);
        ADD_FAILURE() << "planned";
    } catch (const GenericException& error) {
        const std::string message = error.what();
        // Searching backwards from position 0 can match only at the start, so this checks a prefix
        // and leaves the types line open.
        EXPECT_EQ(message.rfind("Unimplemented type for select operation!\nIn rule: g(X) :- t(X), s(Y), X < Y.", 0), 0u)
            << message;
    }
}

TEST_F(PhysicalOptimizerTest, AnExternalSourceIsBoundWithItsNamesAndFilters) {
    testing_support::registerTestFunctions(context->getFunctionRegister());
    struct Case {
        std::string rule;
        std::vector<std::string> names;
        uint64_t filters;
    };
    // A variable used once becomes "_" and is no output name.
    const std::vector<Case> cases = {
        {"h(A) :- &test_source(;;A,B), X = 5, Y == X, A <= Y.", {"A"}, 1},
        {"h(A) :- &test_source(;;A,B), A > 10, B != 3.", {"A", "B"}, 2},
        {"h(A) :- &test_source(;;A,B), A < B.", {"A", "B"}, 0},
    };
    // Only comparisons with a constant count as filters: A <= Y does, as Y is 5, while A < B
    // compares two outputs and yields none.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        Pipelines pipelines = plan(c.rule);
        ASSERT_EQ(pipelines.size(), 1u);
        // Both casts are unchecked; they hold because the external atom is the only one in the
        // body, and so the source of the pipeline.
        const auto& source = static_cast<const PhysicalPredFunction&>(pipelines[0]->getSource());
        const auto* data = static_cast<const testing_support::TestSourceData*>(source.getBindData());
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(data->namesOnEntry, c.names);
        EXPECT_TRUE(data->boundColumns.empty());
        EXPECT_EQ(data->filterCount, c.filters);
    }
}

TEST_F(PhysicalOptimizerTest, AnExternalSourceFeedsARuleOnEveryWorker) {
    for (const char* threads : {"1", "8"}) {
        ZelkorDB db(std::make_unique<Schema>("default"));
        const char* argv[] = {"ZelkorDB", "-l", "/dev/null", "-t", threads};
        ASSERT_EQ(db.parseArgs(5, argv), 0);
        testing_support::registerTestFunctions(db.getFunctionRegister());
        // Three units of 1000 rows give 3000 distinct values from 0 to 2999, of which 2990 to 2999
        // pass the condition, hence 10. The counts must be the same with one worker and with
        // eight.
        db.runFromInputString("h(X) :- &test_source(;units=3, rows=1000;X). g(X) :- h(X), X >= 2990.");
        EXPECT_EQ(db.getSchema()->findPredicateTable("h", 1)->getCount(), 3000u) << threads;
        EXPECT_EQ(db.getSchema()->findPredicateTable("g", 1)->getCount(), 10u) << threads;
    }
    close_logger();
}

} // namespace
} // namespace zelkor::optimizer_testing
