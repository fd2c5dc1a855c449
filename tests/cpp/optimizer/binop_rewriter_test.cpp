#include "optimizer/binop_rewriter.hpp"

#include "rewriter_fixture.hpp"

namespace zelkor::optimizer_testing {
namespace {

class BinopRewriterTest : public RewriterTest {};

TEST_F(BinopRewriterTest, RemovesDuplicateAndImpliedComparisons) {
    const std::vector<RewriteCase> cases = {
        // A flipped comparison is the same comparison; the last of equal ones stays.
        {"h(X,Y) :- p(X,Y), X < Y, Y > X.", "h(X,Y) :- p(X,Y), Y > X."},
        {"h(X) :- p(X), X < 5, X < 5, X < 5.", "h(X) :- p(X), X < 5."},
        {"h(X) :- p(X), X = 1 OR X = 1 OR X = 2.", "h(X) :- p(X), X == 1 OR X == 2."},
        {"h(X) :- p(X), X < 5 OR 5 > X.", "h(X) :- p(X), 5 > X."},
        // An OR builtin that holds a comparison the body states alone is implied by it.
        {"h(X) :- p(X), X < 5, X < 5 OR X > 9.", "h(X) :- p(X), X < 5."},
        {"h(X) :- p(X), X < 5 OR X > 9, X < 5.", "h(X) :- p(X), X < 5."},
        // OR builtins are not compared with each other.
        {"h(X) :- p(X), X < 5 OR X > 9, X > 9 OR X < 5.", "h(X) :- p(X), X < 5 OR X > 9, X > 9 OR X < 5."},
        // Different operators or operands are different comparisons.
        {"h(X,Y) :- p(X,Y), X < Y, X <= Y, Y < X.", "h(X,Y) :- p(X,Y), X < Y, X <= Y, Y < X."},
        {"h(X,Y) :- p(X,Y), q(Y,X).", "h(X,Y) :- p(X,Y), q(Y,X)."},
        // Classical atoms are never removed, even when repeated.
        {"h(X) :- p(X), p(X), X > 1, X > 1.", "h(X) :- p(X), p(X), X > 1."},
    };
    for (const RewriteCase& c : cases) {
        Rule rule = parseRule(c.rule);
        BinopRewriter rewriter;
        rewriter.rewrite(rule);
        EXPECT_EQ(rule.toString(), c.expected) << c.rule;
    }
}

TEST_F(BinopRewriterTest, RemoveDuplicatesBinopsReportsWhetherItRemoved) {
    Rule unchanged = parseRule("h(X) :- p(X), X < 5, X > 1.");
    EXPECT_FALSE(removeDuplicatesBinops(unchanged));
    EXPECT_EQ(unchanged.toString(), "h(X) :- p(X), X < 5, X > 1.");

    Rule duplicated = parseRule("h(X) :- p(X), X > 1, X < 5, 1 < X.");
    EXPECT_TRUE(removeDuplicatesBinops(duplicated));
    EXPECT_EQ(duplicated.toString(), "h(X) :- p(X), X < 5, 1 < X.");
    EXPECT_FALSE(removeDuplicatesBinops(duplicated));
}

TEST_F(BinopRewriterTest, RemoveBuiltinsKeepsUnlistedComparisonsInOrder) {
    Rule rule = parseRule("h(X) :- p(X), X = 1 OR X < 2 OR X > 3.");
    Atom& orBuiltin = rule.getBody()[1];
    ASSERT_TRUE(orBuiltin.isOrBuiltin());
    removeBuiltins(orBuiltin, {1});
    EXPECT_EQ(orBuiltin.toString(), "X == 1 OR X > 3");
    removeBuiltins(orBuiltin, {0});
    EXPECT_FALSE(orBuiltin.isOrBuiltin());
    EXPECT_EQ(orBuiltin.toString(), "X > 3");
}

} // namespace
} // namespace zelkor::optimizer_testing
