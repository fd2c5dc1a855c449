/*
 * Runs whole rules through the chain of rewriters and compares the printed result with the
 * expected text, so it covers what the passes do to each other's output. Rules are parsed from
 * text, rewritten in place by rewriteAll and printed with toString. The aggregate test first runs
 * AggregatesRewriter over the program, since that pass takes the whole rule list and adds a rule
 * to it. A changed order of passes or a changed numbering of generated names shows up here as a
 * text difference.
 */
#include "optimizer/aggregates_rewriter.hpp"
#include "optimizer/arith_rewriter.hpp"
#include "optimizer/binop_rewriter.hpp"
#include "optimizer/filter_push_down_rewriter.hpp"
#include "optimizer/variables_rewriter.hpp"
#include "rewriter_fixture.hpp"

namespace zelkor::optimizer_testing {
namespace {

class RewriterPipelineTest : public RewriterTest {
protected:
    // The five rule rewriters in the planner's order, one instance of each for the whole batch.
    void rewriteAll(std::vector<Rule>& rules) {
        BinopRewriter binop;
        VariablesRewriter variables(*context);
        ExtAtomRewriter external(*context);
        // This object numbers the #ARITH names, so it has to outlive the loop: one made per rule
        // would start again at #ARITH0 for the second rule.
        ArithRewriter arith;
        FilterPushDownRewriter pushDown;
        for (Rule& rule : rules) {
            binop.rewrite(rule);
            // Must run before external: for "h(X) :- &gen_id(;;X)." it adds the #FASO atom that
            // external then moves in front of the function.
            variables.rewrite(rule);
            external.rewrite(rule);
            arith.rewrite(rule);
            pushDown.rewrite(rule);
        }
    }
};

TEST_F(RewriterPipelineTest, EachRuleReachesThePlannedForm) {
    // In w(X+1) the result takes #ARITH0 and the constant #ARITH1, yet #ARITH1 is assigned first
    // because #ARITH0 reads it. X < Y and Y > X are one condition, so one of them stays; X < 5
    // implies X < 5 OR X > 9, so the disjunction goes.
    const std::vector<RewriteCase> cases = {
        {"h(X,5) :- p(X).", "h(X,#ARITH0) :- p(X), #ARITH0 = 5."},
        {"r(X) :- p(X), X > 5.", "r(X) :- p(X), #ARITH0 = 5, X > #ARITH0."},
        {"w(X+1) :- q(X).", "w(#ARITH0) :- q(X), #ARITH1 = 1, #ARITH0 = X+#ARITH1."},
        {"h(X) :- p(X,Y).", "h(X) :- p(X,_)."},
        {"h(Y) :- p(X,X,Y,X).", "h(Y) :- p(X,#ARITH0,Y,#ARITH1), X == #ARITH0, X == #ARITH1."},
        {"h(X,Y) :- p(X,Y), X < Y, Y > X.", "h(X,Y) :- p(X,Y), Y > X."},
        {"k(X) :- X = 5.", "k(X) :- #FASO(#FASO), X = 5."},
        {"h(X) :- &gen_id(;;X).", "h(X) :- #FASO(#FASO), &gen_id(;;X)."},
        // The equality follows b, whose join takes it as a key: W keeps the type of b's column.
        {"j2(X,Z) :- a(X,Y), b(W,Z), Y == W.", "j2(X,Z) :- a(X,Y), b(W,Z), Y == W."},
        {"j2(X,Z) :- a(X,Y), Y == W, b(W,Z).", "j2(X,Z) :- a(X,Y), b(W,Z), Y == W."},
        // Nothing else binds W: the equality assigns it.
        {"j3(X,W) :- a(X,Y), Y == W.", "j3(X,W) :- a(X,Y), W = Y."},
        {"n2(X) :- not q(X), r(X).", "n2(X) :- r(X), not q(X)."},
        {"h(1) :- p(_,_).", "h(#ARITH0) :- #FASO(#FASO), #ARITH0 = 1."},
        {"h(1) :- p(A,B).", "h(#ARITH0) :- p(_,_), #ARITH0 = 1."},
        {"h(X) :- q(X), p(_,_).", "h(X) :- q(X)."},
        {"h(X) :- p(X), X < 5, X < 5 OR X > 9.", "h(X) :- p(X), #ARITH0 = 5, X < #ARITH0."},
    };
    for (const RewriteCase& c : cases) {
        std::vector<Rule> rules;
        rules.push_back(parseRule(c.rule));
        // A batch of one rule, so the generated names start at #ARITH0 in every case.
        rewriteAll(rules);
        EXPECT_EQ(rules[0].toString(), c.expected) << c.rule;
    }
}

TEST_F(RewriterPipelineTest, GeneratedNamesRunOnAcrossTheBatch) {
    std::vector<Rule> rules = parseRules("a(X,1) :- p(X). b(X) :- p(X), X > 2.");
    ASSERT_EQ(rules.size(), 2u);
    rewriteAll(rules);
    EXPECT_EQ(rules[0].toString(), "a(X,#ARITH0) :- p(X), #ARITH0 = 1.");
    EXPECT_EQ(rules[1].toString(), "b(X) :- p(X), #ARITH1 = 2, X > #ARITH1.");
}

TEST_F(RewriterPipelineTest, AggregateRulesAfterTheWholeProgramPass) {
    const std::vector<RewriteCase> cases = {
        // The guard becomes an assignment to a generated variable and a comparison behind it.
        {"big(G) :- g(G), #count{X : m(G,X)} > 1.",
         "big(G) :- g(G), #ARITH0 = 1, #ARITH1 = #count{X:#AGG0_DISTINCT_#count_GROUPS_0_PAYLOADS_1(G,X)}, "
         "#ARITH1 > #ARITH0."},
        // Nothing produces rows by itself: the one-row atom leads, the aggregates follow it.
        {"mm(L,H) :- L = #min{X : v(X)}, H = #max{X : v(X)}.",
         "mm(L,H) :- #FASO(#FASO), #ARITH0 = #min{X:#AGG0_DISTINCT_#max_#min_PAYLOADS_0_0(X)}, "
         "#ARITH1 = #max{X:#AGG0_DISTINCT_#max_#min_PAYLOADS_0_0(X)}, L = #ARITH0, H = #ARITH1."},
    };
    for (const RewriteCase& c : cases) {
        std::vector<Rule> rules = parseRules(c.rule);
        AggregatesRewriter aggregates(*context);
        aggregates.rewrite(rules);
        ASSERT_EQ(rules.size(), 2u) << c.rule;
        // The added rule stands last. Dropping it leaves the rewritten input rule as the only one
        // that goes through the other passes.
        rules.pop_back();
        rewriteAll(rules);
        EXPECT_EQ(rules[0].toString(), c.expected) << c.rule;
    }
}

} // namespace
} // namespace zelkor::optimizer_testing
