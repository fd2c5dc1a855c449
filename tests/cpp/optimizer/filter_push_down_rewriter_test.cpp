#include "optimizer/filter_push_down_rewriter.hpp"

#include "core/error_handler.hpp"
#include "optimizer/arith_rewriter.hpp"
#include "rewriter_fixture.hpp"
#include "test_support.hpp"

namespace zelkor::optimizer_testing {
namespace {

using testing_support::expectRaises;

class FilterPushDownRewriterTest : public RewriterTest {
protected:
    // The arithmetic rewriter first, as the planner runs them: it leaves the form this pass expects.
    void rewriteBoth(Rule& rule) {
        ArithRewriter arith;
        arith.rewrite(rule);
        FilterPushDownRewriter pushDown;
        pushDown.rewrite(rule);
    }

    // The rule of `text` with the body atom at `position` removed: a body the parser would refuse.
    Rule withoutAtom(const std::string& text, size_t position) {
        Rule rule = parseRule(text);
        rule.getBody().erase(rule.getBody().begin() + static_cast<std::ptrdiff_t>(position));
        return rule;
    }
};

TEST_F(FilterPushDownRewriterTest, PlacesEachBuiltinRightAfterTheAtomsBindingIt) {
    const std::vector<RewriteCase> cases = {
        {"h(X,Y) :- p(X), q(Y), X < Y.", "h(X,Y) :- p(X), q(Y), X < Y."},
        {"h(X,Y) :- X < Y, p(X), q(Y).", "h(X,Y) :- p(X), q(Y), X < Y."},
        {"h(X,Y) :- p(X), q(Y), X > 5.", "h(X,Y) :- p(X), #ARITH0 = 5, X > #ARITH0, q(Y)."},
        {"w(X+1) :- q(X).", "w(#ARITH0) :- q(X), #ARITH1 = 1, #ARITH0 = X+#ARITH1."},
        {"h(X,5) :- p(X).", "h(X,#ARITH0) :- p(X), #ARITH0 = 5."},
        {"h(X,Y) :- p(X,Y), X = Y.", "h(X,Y) :- p(X,Y), X == Y."},
        // A variable bound only on the right is assigned with the variable moved to the left.
        {"h(X,U) :- q(X), X + 1 = U.", "h(X,U) :- q(X), #ARITH0 = 1, U = X+#ARITH0."},
        // An assignment with the new variable inside arithmetic waits until that variable is bound.
        {"h(U) :- q(X), X = U + 1, r(U).", "h(U) :- q(X), #ARITH0 = 1, r(U), X == U+#ARITH0."},
        {"h(X) :- q(X), X = 1 OR X = 3.", "h(X) :- q(X), #ARITH0 = 1, #ARITH1 = 3, X == #ARITH0 OR X == #ARITH1."},
        {"h(X,Y,Z) :- p(X), Z = Y * 2, Y = X + 1.",
         "h(X,Y,Z) :- p(X), #ARITH0 = 2, #ARITH1 = 1, Y = X+#ARITH1, Z = Y*#ARITH0."},
        // A negated atom filters once all its variables are bound, wherever it was written.
        {"n2(X) :- not q(X), r(X).", "n2(X) :- r(X), not q(X)."},
        {"n3(X,Y) :- r(X), not q(X), r(Y), Y < X.", "n3(X,Y) :- r(X), not q(X), r(Y), Y < X."},
        {"n4(X,Y) :- r(X), not t(X,Y), r(Y).", "n4(X,Y) :- r(X), r(Y), not t(X,Y)."},
        {"h(X) :- p(X), not q(X,3).", "h(X) :- p(X), #ARITH0 = 3, not q(X,#ARITH0)."},
        {"h(X,Y) :- p(X), q(Y).", "h(X,Y) :- p(X), q(Y)."},
    };
    for (const RewriteCase& c : cases) {
        Rule rule = parseRule(c.rule);
        rewriteBoth(rule);
        EXPECT_EQ(rule.toString(), c.expected) << c.rule;
    }
}

TEST_F(FilterPushDownRewriterTest, ConstantEqualityOnBoundVariableStaysAComparison) {
    // Without the arithmetic rewriter in front: "X = 5" tests the rows of p, it must not rebind X.
    Rule rule = parseRule("h(X) :- X = 5, p(X).");
    FilterPushDownRewriter pushDown;
    pushDown.rewrite(rule);
    EXPECT_EQ(rule.toString(), "h(X) :- p(X), X == 5.");
}

TEST_F(FilterPushDownRewriterTest, AggregatesFollowTheirSharedVariables) {
    const std::vector<RewriteCase> cases = {
        {"h(X,C) :- q(X), r(C2), C = #count{Y : p(X,Y)}, C2 < C.",
         "h(X,C) :- q(X), C == #count{Y:p(X,Y)}, r(C2), C2 < C."},
        {"h(C) :- q(Z), C = #count{Y : p(Y)}.", "h(C) :- q(Z), C == #count{Y:p(Y)}."},
    };
    for (const RewriteCase& c : cases) {
        Rule rule = parseRule(c.rule);
        FilterPushDownRewriter pushDown;
        pushDown.rewrite(rule);
        EXPECT_EQ(rule.toString(), c.expected) << c.rule;
    }
}

TEST_F(FilterPushDownRewriterTest, BuiltinThatCanNeverBePlacedIsASafetyError) {
    struct ErrorCase {
        std::string rule;
        size_t removed;
        std::string message;
    };
    const std::vector<ErrorCase> cases = {
        {"h(X) :- p(X), X < Y, q(Y).", 2, "--> Safety Error: h(X) :- p(X), X < Y."},
        // Never silently "p = q": U is not bound by "X = U + 1" with X bound.
        {"h(U) :- q(X), X = U + 1, r(U).", 2, "--> Safety Error: h(U) :- q(X), X == U+1."},
        {"h(X) :- p(X), not r(X,Y), q(Y).", 2, "--> Safety Error: h(X) :- p(X), not r(X,Y)."},
        // The value side needs the very variable it would bind.
        {"h(X) :- p(Y), X = X + Y, q(X).", 2, "--> Safety Error: h(X) :- p(Y), X == X+Y."},
    };
    for (const ErrorCase& c : cases) {
        Rule rule = withoutAtom(c.rule, c.removed);
        FilterPushDownRewriter pushDown;
        expectRaises<ParsingException>([&] { pushDown.rewrite(rule); }, c.message);
    }
}

} // namespace
} // namespace zelkor::optimizer_testing
