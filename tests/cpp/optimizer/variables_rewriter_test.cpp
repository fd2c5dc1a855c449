/*
 * Checks VariablesRewriter and ExtAtomRewriter one at a time, on rules parsed from text and
 * compared by their printed form. The first turns variables that are used once into "_", prunes
 * atoms that only test a predicate, and appends the one-row atom #FASO(#FASO) when nothing left in
 * the body produces rows. The second puts a classical atom ahead of a function that cannot start a
 * body, and refuses functions that cannot work where they stand. Several of its tests therefore
 * run the variables pass first, to get the body it expects.
 */
#include "optimizer/variables_rewriter.hpp"

#include "core/error_handler.hpp"
#include "rewriter_fixture.hpp"
#include "test_support.hpp"

namespace zelkor::optimizer_testing {
namespace {

using testing_support::expectRaises;

class VariablesRewriterTest : public RewriterTest {};

TEST_F(VariablesRewriterTest, SingleUseVariablesBecomeAnonymousAndEmptyAtomsArePruned) {
    // In "h(1) :- p(A,B), p(_)." the two atoms part ways: p(A,B) names its variables, so it stays
    // as p(_,_) and still multiplies rows, while p(_) is a mere test and goes. Negated atoms and
    // comparisons produce no rows, so a body left with only those gets #FASO(#FASO) at its end.
    // Equalities print as "==" here because no later pass has turned them into assignments.
    const std::vector<RewriteCase> cases = {
        {"h(X) :- p(X,Y).", "h(X) :- p(X,_)."},
        {"h(X) :- p(X,Y), q(Y).", "h(X) :- p(X,Y), q(Y)."},
        {"h(X) :- p(X,Y), X = Y + 1.", "h(X) :- p(X,Y), X == Y+1."},
        // Named variables bind rows, even when used once: the atom multiplies the rule's rows.
        {"h(X) :- q(X), p(A,B).", "h(X) :- q(X), p(_,_)."},
        {"h(1) :- p(A,B).", "h(1) :- p(_,_)."},
        {"h(1) :- p(A,B), p(_).", "h(1) :- p(_,_)."},
        // An atom written as nothing but "_" only tests its predicate, whatever else the body holds.
        {"h(X) :- q(X), p(_,_).", "h(X) :- q(X)."},
        {"h(1) :- p(_,_).", "h(1) :- #FASO(#FASO)."},
        {"h(1) :- p(_), p(_).", "h(1) :- #FASO(#FASO)."},
        {"h(1) :- p(_), not q(3).", "h(1) :- not q(3), #FASO(#FASO)."},
        {"h(X) :- p(_), X = 5.", "h(X) :- X == 5, #FASO(#FASO)."},
        // A constant is a condition on the rows, not a test of the predicate.
        {"h(1) :- p(_,3).", "h(1) :- p(_,3)."},
        // A variable that a comparison mentions is never hidden behind "_".
        {"h(X) :- q(X), r(Y), Y > 3.", "h(X) :- q(X), r(Y), Y > 3."},
        {"h(X) :- X = 5.", "h(X) :- X == 5, #FASO(#FASO)."},
        {"h(X) :- not q(1), X = 5.", "h(X) :- not q(1), X == 5, #FASO(#FASO)."},
    };
    for (const RewriteCase& c : cases) {
        Rule rule = parseRule(c.rule);
        VariablesRewriter rewriter(*context);
        rewriter.rewrite(rule);
        EXPECT_EQ(rule.toString(), c.expected) << c.rule;
    }
}

TEST_F(VariablesRewriterTest, PrunedAtomsAreReportedSoThePlannerCanStillGateOnThem) {
    Rule rule = parseRule("h(X) :- q(X), p(_,_), r(_).");
    VariablesRewriter rewriter(*context);
    rewriter.rewrite(rule);
    EXPECT_EQ(rule.toString(), "h(X) :- q(X).");
    // Pruning drops the condition that p and r hold any rows, so the caller has to check these
    // predicates itself. They are listed in body order.
    ASSERT_EQ(rewriter.getPrunedPredicates().size(), 2u);
    EXPECT_STREQ(rewriter.getPrunedPredicates()[0]->getName(), "p");
    EXPECT_STREQ(rewriter.getPrunedPredicates()[1]->getName(), "r");

    // Tests only: every one of them is still checked.
    Rule tests = parseRule("h(1) :- p(_), r(_,_).");
    // The same rewriter is used again on purpose: the list describes the last rule only, so it
    // holds two entries here and not four.
    rewriter.rewrite(tests);
    EXPECT_EQ(tests.toString(), "h(1) :- #FASO(#FASO).");
    ASSERT_EQ(rewriter.getPrunedPredicates().size(), 2u);
    EXPECT_STREQ(rewriter.getPrunedPredicates()[0]->getName(), "p");
    EXPECT_STREQ(rewriter.getPrunedPredicates()[1]->getName(), "r");

    // A and B are named, so the atom stays in the rule and nothing is left for the planner to
    // check; the entries of the rule before must be gone.
    Rule kept = parseRule("h(1) :- p(A,B).");
    rewriter.rewrite(kept);
    EXPECT_TRUE(rewriter.getPrunedPredicates().empty());
}

TEST_F(VariablesRewriterTest, AHeadWithoutDuplicatesAlsoPrunesAtomsWhoseVariablesNothingReads) {
    // Under set semantics the number of rows cannot show, so a named variable used once makes a test too.
    const std::vector<RewriteCase> cases = {
        {"h(X) :- q(X), p(A,B).", "h(X) :- q(X)."},
        {"h(1) :- p(A), r(B).", "h(1) :- #FASO(#FASO)."},
        {"h(X) :- q(X,Y), p(Y).", "h(X) :- q(X,Y), p(Y)."},
    };
    for (const RewriteCase& c : cases) {
        Rule rule = parseRule(c.rule);
        // The flag sits on the head's predicate and has to be set before the rewrite, which reads
        // it to decide whether row counts matter. Without it "h(X) :- q(X), p(A,B)." would keep
        // p(_,_).
        rule.getHead()[0].getPredicate()->setDistinct();
        VariablesRewriter rewriter(*context);
        rewriter.rewrite(rule);
        EXPECT_EQ(rule.toString(), c.expected) << c.rule;
    }
}

TEST_F(VariablesRewriterTest, AnonymousHeadVariableIsRefused) {
    Rule rule = parseRule("h(X,Y) :- p(X,Y).");
    // The head term is replaced after parsing, with both the name and the flag set, so that the
    // rewriter itself meets an anonymous head variable.
    rule.getHead()[0].getTerms()[1] = Term::createVariable("_");
    rule.getHead()[0].getTerms()[1].anonymous = true;
    VariablesRewriter rewriter(*context);
    expectRaises<ParsingException>(
        [&] { rewriter.rewrite(rule); },
        "Error while rewriting rule with VariablesRewriter. Anonymous variable in head atom. Please report the issue.");
}

class ExtAtomRewriterTest : public RewriterTest {};

TEST_F(ExtAtomRewriterTest, NonSourceFunctionFirstSwapsWithFirstClassicalAtom) {
    Rule rule = parseRule("h(X) :- &gen_id(;;X).");
    // The variables pass puts #FASO(#FASO) last, behind &gen_id; only the swap in the external
    // pass gives the function a row to work on.
    VariablesRewriter variables(*context);
    variables.rewrite(rule);
    EXPECT_EQ(rule.toString(), "h(X) :- &gen_id(;;X), #FASO(#FASO).");
    ExtAtomRewriter external(*context);
    external.rewrite(rule);
    EXPECT_EQ(rule.toString(), "h(X) :- #FASO(#FASO), &gen_id(;;X).");
}

TEST_F(ExtAtomRewriterTest, RefusesFunctionsThatCannotServeWhereTheyStand) {
    struct ErrorCase {
        std::string rule;
        std::string message;
    };
    // The first two fail on the head, whatever the body holds. In the third, the variables pass
    // adds no one-row atom, so the body has no classical atom to swap with &gen_id.
    const std::vector<ErrorCase> cases = {
        {"&like(\"a\";;X) :- q(X).", " function '&like' cannot be used in the head of a rule."},
        {"&src(\"f.csv\";;X) :- q(X).", " function '&src' cannot be used in the head of a rule."},
        {"h(X,Y) :- &gen_id(;;X), &src(\"f.csv\";;Y).",
         "function '&gen_id' cannot be used in this rule because it contains no classical atoms."},
    };
    for (const ErrorCase& c : cases) {
        Rule rule = parseRule(c.rule);
        VariablesRewriter variables(*context);
        variables.rewrite(rule);
        ExtAtomRewriter external(*context);
        expectRaises<ParsingException>([&] { external.rewrite(rule); }, c.message);
    }
}

TEST_F(ExtAtomRewriterTest, WriterInHeadAndSourceFirstPassUnchanged) {
    // A function that reads a source may open a body, as it yields rows by itself. &gen_id needs
    // no swap in the last rule because q(X) already stands before it.
    const std::vector<RewriteCase> cases = {
        {"&sink(\"out.csv\";;X) :- q(X).", "&sink(\"out.csv\";;X) :- q(X)."},
        {"h(X) :- &src(\"f.csv\";;X).", "h(X) :- &src(\"f.csv\";;X)."},
        {"h(X) :- q(X), &gen_id(;;Y), r(Y).", "h(X) :- q(X), &gen_id(;;Y), r(Y)."},
    };
    for (const RewriteCase& c : cases) {
        Rule rule = parseRule(c.rule);
        // Printed before the pass, because rewrite changes the rule in place.
        std::string before = rule.toString();
        ExtAtomRewriter external(*context);
        external.rewrite(rule);
        EXPECT_EQ(rule.toString(), before) << c.rule;
    }
}

} // namespace
} // namespace zelkor::optimizer_testing
