#include "optimizer/aggregates_rewriter.hpp"

#include "core/error_handler.hpp"
#include "rewriter_fixture.hpp"
#include "test_support.hpp"

namespace zelkor::optimizer_testing {
namespace {

using testing_support::expectRaises;

struct ProgramCase {
    std::string program;
    std::vector<std::string> expected;
};

class AggregatesRewriterTest : public RewriterTest {
protected:
    std::vector<std::string> texts(const std::vector<Rule>& rules) {
        std::vector<std::string> result;
        for (const Rule& rule : rules) {
            result.push_back(rule.toString());
        }
        return result;
    }

    // Rewrites each case's program, compares the rule texts and hands every rule's head predicate to check.
    template <class Check> void expectRewrites(const std::vector<ProgramCase>& cases, Check check) {
        for (const ProgramCase& c : cases) {
            std::vector<Rule> rules = parseRules(c.program);
            AggregatesRewriter rewriter(*context);
            rewriter.rewrite(rules);
            EXPECT_EQ(texts(rules), c.expected) << c.program;
            for (const Rule& rule : rules) {
                check(rule.getHead()[0], c.program);
            }
        }
    }
};

TEST_F(AggregatesRewriterTest, AggregateBodiesBecomeGeneratedRulesSharedWhenEqual) {
    const std::vector<ProgramCase> cases = {
        {"h(X,C) :- q(X), C = #count{Y : p(X,Y)}.",
         {"h(X,C) :- q(X), C == #count{Y:#AGG0_DISTINCT_#count_GROUPS_0_PAYLOADS_1(X,Y)}.",
          "#AGG0_DISTINCT_#count_GROUPS_0_PAYLOADS_1(X,Y) :- p(X,Y)."}},
        // Same body, groups and columns: one predicate that carries both functions.
        {"h(X,C) :- q(X), C = #count{Y : p(X,Y)}. h2(X,S) :- r(X), S = #sum{Y : p(X,Y)}.",
         {"h(X,C) :- q(X), C == #count{Y:#AGG0_DISTINCT_#count_#sum_GROUPS_0_PAYLOADS_1_1(X,Y)}.",
          "h2(X,S) :- r(X), S == #sum{Y:#AGG0_DISTINCT_#count_#sum_GROUPS_0_PAYLOADS_1_1(X,Y)}.",
          "#AGG0_DISTINCT_#count_#sum_GROUPS_0_PAYLOADS_1_1(X,Y) :- p(X,Y)."}},
        {"h(C) :- C = #count{Y : p(Y), r(Y)}. h2(S) :- S = #sum{Y : r(Y), p(Y)}.",
         {"h(C) :- C == #count{Y:#AGG0_DISTINCT_#count_#sum_PAYLOADS_0_0(Y)}.",
          "h2(S) :- S == #sum{Y:#AGG0_DISTINCT_#count_#sum_PAYLOADS_0_0(Y)}.",
          "#AGG0_DISTINCT_#count_#sum_PAYLOADS_0_0(Y) :- p(Y), r(Y)."}},
        // Different groups, or counting duplicates, make different predicates.
        {"h(X,C) :- q(X), C = #count{Y : p(X,Y)}. h2(C) :- C = #count{Y : p(X,Y)}.",
         {"h(X,C) :- q(X), C == #count{Y:#AGG0_DISTINCT_#count_GROUPS_0_PAYLOADS_1(X,Y)}.",
          "h2(C) :- C == #count{Y:#AGG1_DISTINCT_#count_PAYLOADS_0(Y)}.",
          "#AGG0_DISTINCT_#count_GROUPS_0_PAYLOADS_1(X,Y) :- p(X,Y).",
          "#AGG1_DISTINCT_#count_PAYLOADS_0(Y) :- p(X,Y)."}},
        {"s(S) :- S = #sum{X : v(X)}. s2(S) :- S = #sum{X, #ID : v(X)}.",
         {"s(S) :- S == #sum{X:#AGG0_DISTINCT_#sum_PAYLOADS_0(X)}.",
          "s2(S) :- S == #sum{X,#ID:#AGG1_#sum_PAYLOADS_0(X)}.", "#AGG0_DISTINCT_#sum_PAYLOADS_0(X) :- v(X).",
          "#AGG1_#sum_PAYLOADS_0(X) :- v(X)."}},
        // A second aggregated term without a function is a column, neither group nor payload.
        {"tot(D,S) :- d(D), S = #sum{W, E : emp(E,D,W)}.",
         {"tot(D,S) :- d(D), S == #sum{W,E:#AGG0_DISTINCT_#sum_GROUPS_0_PAYLOADS_2(D,E,W)}.",
          "#AGG0_DISTINCT_#sum_GROUPS_0_PAYLOADS_2(D,E,W) :- emp(E,D,W)."}},
        // Explicit groups group by exactly their variables.
        {"g(G,S) :- S = #sum{W ; G : q(G,W)}.",
         {"g(G,S) :- S == #sum{W;G:#AGG0_DISTINCT_#sum_GROUPS_0_PAYLOADS_1(G,W)}.",
          "#AGG0_DISTINCT_#sum_GROUPS_0_PAYLOADS_1(G,W) :- q(G,W)."}},
        // Two aggregates of one rule over one body share; over different bodies they are generated in order.
        {"mm(L,H) :- L = #min{X : v(X)}, H = #max{X : v(X)}.",
         {"mm(L,H) :- L == #min{X:#AGG0_DISTINCT_#max_#min_PAYLOADS_0_0(X)}, "
          "H == #max{X:#AGG0_DISTINCT_#max_#min_PAYLOADS_0_0(X)}.",
          "#AGG0_DISTINCT_#max_#min_PAYLOADS_0_0(X) :- v(X)."}},
        {"mm(L,H) :- L = #min{X : w(X)}, H = #max{X : v(X)}.",
         {"mm(L,H) :- L == #min{X:#AGG0_DISTINCT_#min_PAYLOADS_0(X)}, H == #max{X:#AGG1_DISTINCT_#max_PAYLOADS_0(X)}.",
          "#AGG0_DISTINCT_#min_PAYLOADS_0(X) :- w(X).", "#AGG1_DISTINCT_#max_PAYLOADS_0(X) :- v(X)."}},
        // Functions of a multi-aggregate beyond the last aggregated term apply to that term.
        {"st(C,S) :- (C,S) = #[count,sum]{X : v(X)}.",
         {"st(C,S) :- C,S = #[count,sum]{X:#AGG0_DISTINCT_#count_#sum_PAYLOADS_0_0(X)}.",
          "#AGG0_DISTINCT_#count_#sum_PAYLOADS_0_0(X) :- v(X)."}},
    };
    expectRewrites(cases, [](const Atom& head, const std::string& program) {
        if (std::string(head.getPredicate()->getName()).rfind(Predicate::INTERNAL_PREDICATE_AGG_PREFIX, 0) == 0) {
            EXPECT_TRUE(head.getPredicate()->isInternal()) << program;
            EXPECT_EQ(head.getPredicate()->getArity(), head.getTerms().size()) << program;
        }
    });
}

TEST_F(AggregatesRewriterTest, VariablesOnlyTheRuleBindsComeFromARuleOfTheirBindings) {
    const std::vector<ProgramCase> cases = {
        {"w(C,N) :- x(N), C = #count{M : x(M), M < N}.",
         {"w(C,N) :- x(N), C == #count{M:#AGG0_DISTINCT_#count_GROUPS_1_PAYLOADS_0(M,N)}.",
          "#AGG0_DISTINCT_#count_GROUPS_1_PAYLOADS_0(M,N) :- x(M), M < N, #BIND0(N).", "#BIND0(N) :- x(N)."}},
        // Only the outer atoms that bind without the aggregate, and the filters over what they bind; the bindings
        // carry the groups the body shares with the rule too (X), so that the body joins them instead of meeting
        // every K.
        {"w(X,C,K) :- f(X,L), K = L + 1, L > 0, C = #count{Y : e(X,Y), Y > K}, C > 1.",
         {"w(X,C,K) :- f(X,L), K == L+1, L > 0, C == #count{Y:#AGG0_DISTINCT_#count_GROUPS_0_1_PAYLOADS_2(K,X,Y)}, "
          "C > 1.",
          "#AGG0_DISTINCT_#count_GROUPS_0_1_PAYLOADS_2(K,X,Y) :- e(X,Y), Y > K, #BIND0(K,X).",
          "#BIND0(K,X) :- f(X,L), K == L+1, L > 0."}},
        // Equal aggregates share their rule only over the same outer bindings.
        {"a(C,N) :- y(N), C = #count{M : x(M), M < N}. b(C,N) :- x(N), C = #count{M : x(M), M < N}. "
         "c(S,N) :- y(N), S = #sum{M : x(M), M < N}.",
         {"a(C,N) :- y(N), C == #count{M:#AGG0_DISTINCT_#count_#sum_GROUPS_1_PAYLOADS_0_0(M,N)}.",
          "b(C,N) :- x(N), C == #count{M:#AGG1_DISTINCT_#count_GROUPS_1_PAYLOADS_0(M,N)}.",
          "c(S,N) :- y(N), S == #sum{M:#AGG0_DISTINCT_#count_#sum_GROUPS_1_PAYLOADS_0_0(M,N)}.",
          "#AGG0_DISTINCT_#count_#sum_GROUPS_1_PAYLOADS_0_0(M,N) :- x(M), M < N, #BIND0(N).", "#BIND0(N) :- y(N).",
          "#AGG1_DISTINCT_#count_GROUPS_1_PAYLOADS_0(M,N) :- x(M), M < N, #BIND1(N).", "#BIND1(N) :- x(N)."}},
    };
    expectRewrites(cases, [](const Atom& headAtom, const std::string& program) {
        const Predicate* head = headAtom.getPredicate();
        if (std::string(head->getName()).rfind(AggregatesRewriter::OUTER_BINDINGS_PREFIX, 0) == 0) {
            // A set: each binding once, however many outer rows give it.
            EXPECT_TRUE(head->isInternal()) << program;
            EXPECT_TRUE(head->isDistinct()) << program;
        }
    });
}

// Nothing binds N: the rule is refused as it is written, before any rule is generated from it.
TEST_F(AggregatesRewriterTest, AVariableNothingBindsIsRefusedBeforeTheRewrite) {
    ParserInputDirector director(1, *context);
    director.parse("w(C) :- C = #count{M : x(M), M < N}.");
    EXPECT_TRUE(director.getBuilder().isFoundASafetyError());
    EXPECT_EQ(director.getBuilder().getSafetyErrorMessage(),
              "--> Safety Error: w(C) :- C == #count{M:x(M),M < N}. No positive atom binds N");
}

TEST_F(AggregatesRewriterTest, ProgramWithoutAggregatesIsLeftAlone) {
    std::vector<Rule> rules = parseRules("p(1). h(X) :- p(X). g(X) :- h(X), X > 0.");
    std::vector<std::string> before = texts(rules);
    size_t predicates = context->getSchema()->getPredicates().size();
    AggregatesRewriter rewriter(*context);
    rewriter.rewrite(rules);
    EXPECT_EQ(texts(rules), before);
    EXPECT_EQ(context->getSchema()->getPredicates().size(), predicates);
    EXPECT_TRUE(rewriter.aggregateRules.empty());
}

TEST_F(AggregatesRewriterTest, FindAggregatesListsARuleOncePerAggregate) {
    std::vector<Rule> rules =
        parseRules("a(X) :- p(X). mm(L,H) :- L = #min{X : v(X)}, H = #max{X : v(X)}. c(C) :- C = #count{X : v(X)}.");
    AggregatesRewriter rewriter(*context);
    rewriter.findAggregates(rules);
    EXPECT_EQ(rewriter.aggregateRules, (std::vector<uint64_t>{1, 1, 2}));
}

TEST_F(AggregatesRewriterTest, ExplicitGroupsWithSharedVariablesAreRefusedBeforeAnyChange) {
    std::vector<Rule> rules = parseRules("c(N) :- N = #count{X : e(X)}. h(K,S) :- k(K), S = #sum{W ; G : q(G,W,K)}.");
    std::vector<std::string> before = texts(rules);
    AggregatesRewriter rewriter(*context);
    expectRaises<ParsingException>([&] { rewriter.rewrite(rules); },
                                   "Cannot use explicit group terms when there are shared variables between the rule "
                                   "body and aggregate body. Either use explicit groups without shared variables, or "
                                   "use inferred groups (no semicolon syntax).");
    EXPECT_EQ(texts(rules), before);
}

TEST_F(AggregatesRewriterTest, ExplicitGroupsTheRuleBindsAreRewrittenAsInferredGroups) {
    // Each program and the same program written with inferred groups.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"s(A,M) :- o2(A), M = #min{B ; A : e(A,B)}.", "s(A,M) :- o2(A), M = #min{B : e(A,B)}."},
        {"s(A,M) :- M = #max{B ; A : e(A,B)}, o2(A).", "s(A,M) :- M = #max{B : e(A,B)}, o2(A)."},
        {"s(A,M) :- x(X), A = X + 1, M = #sum{B ; A : e(A,B)}.", "s(A,M) :- x(X), A = X + 1, M = #sum{B : e(A,B)}."},
        {"s(A,C,M) :- o2(A), x(C), M = #count{B ; C,A : f(A,C,B)}.",
         "s(A,C,M) :- o2(A), x(C), M = #count{B : f(A,C,B)}."},
        // Constants and repeats among the groups group nothing more.
        {"s(A,M) :- o2(A), M = #min{B ; A,3,A : e(A,B)}.", "s(A,M) :- o2(A), M = #min{B : e(A,B)}."},
        {"s(M) :- M = #min{B ; 3 : e(_,B)}.", "s(M) :- M = #min{B : e(_,B)}."},
    };
    for (const auto& [explicitGroups, inferred] : cases) {
        std::vector<Rule> written = parseRules(explicitGroups);
        std::vector<Rule> expected = parseRules(inferred);
        AggregatesRewriter(*context).rewrite(written);
        AggregatesRewriter(*context).rewrite(expected);
        EXPECT_EQ(texts(written), texts(expected)) << explicitGroups;
    }
}

// The aggregate's groups and values are computed once, by a rule of their own, and the rule reads them as an atom
// joined with its own bindings through the comparison: each row meets the groups of its key, not every group.
TEST_F(AggregatesRewriterTest, AGroupTheRuleBindsBesideOneItDoesNotIsReadAsAnAtomComparedWithTheRules) {
    expectRewrites(
        {{"s(A,C,M) :- o2(A), M = #count{B ; A,C : f(A,C,B)}.",
          {"s(A,C,M) :- o2(A), #BIND0_groups(#GROUP0,C,M), A == #GROUP0.",
           "#BIND0_groups(#GROUP0,C,M) :- M == "
           "#count{B;#GROUP0,C:#AGG0_DISTINCT_#count_GROUPS_0_2_PAYLOADS_1(#GROUP0,B,C)}.",
           "#AGG0_DISTINCT_#count_GROUPS_0_2_PAYLOADS_1(#GROUP0,B,C) :- f(#GROUP0,C,B)."}},
         {"s(A,M,N) :- o2(A,_), (M,N) = #[min,max]{B ; A,C : f(A,C,B)}.",
          {"s(A,M,N) :- o2(A,_), #BIND0_groups(#GROUP0,C,M,N), A == #GROUP0.",
           "#BIND0_groups(#GROUP0,C,M,N) :- M,N = #[min,max]{B;#GROUP0,C:"
           "#AGG0_DISTINCT_#max_#min_GROUPS_0_2_PAYLOADS_1_1(#GROUP0,B,C)}.",
           "#AGG0_DISTINCT_#max_#min_GROUPS_0_2_PAYLOADS_1_1(#GROUP0,B,C) :- f(#GROUP0,C,B)."}},
         // Grouped as an earlier aggregate of the rule groups: both are read as atoms.
         {"t(D,T,C) :- T = #sum{S ; D : e(D,S)}, C = #count{N ; D,K : g(D,K,N)}.",
          {"t(D,T,C) :- #BIND0_groups(D,T), #BIND1_groups(#GROUP0,K,C), D == #GROUP0.",
           "#BIND0_groups(D,T) :- T == #sum{S;D:#AGG0_DISTINCT_#sum_GROUPS_0_PAYLOADS_1(D,S)}.",
           "#BIND1_groups(#GROUP0,K,C) :- C == "
           "#count{N;#GROUP0,K:#AGG1_DISTINCT_#count_GROUPS_0_1_PAYLOADS_2(#GROUP0,K,N)}.",
           "#AGG0_DISTINCT_#sum_GROUPS_0_PAYLOADS_1(D,S) :- e(D,S).",
           "#AGG1_DISTINCT_#count_GROUPS_0_1_PAYLOADS_2(#GROUP0,K,N) :- g(#GROUP0,K,N)."}},
         // A value compared rather than assigned gets a variable of its own, which the rule compares.
         {"s(A,C) :- o2(A), #count{B ; A,C : f(A,C,B)} > 1.",
          {"s(A,C) :- o2(A), #BIND0_groups(#GROUP0,C,#ARITH_VALUE0), A == #GROUP0, #ARITH_VALUE0 > 1.",
           "#BIND0_groups(#GROUP0,C,#ARITH_VALUE0) :- #ARITH_VALUE0 = "
           "#count{B;#GROUP0,C:#AGG0_DISTINCT_#count_GROUPS_0_2_PAYLOADS_1(#GROUP0,B,C)}.",
           "#AGG0_DISTINCT_#count_GROUPS_0_2_PAYLOADS_1(#GROUP0,B,C) :- f(#GROUP0,C,B)."}},
         // So does one equal to a value another atom binds.
         {"s(A,M) :- o2(A), w(M), M = #count{B ; A,C : f(A,C,B)}.",
          {"s(A,M) :- o2(A), w(M), #BIND0_groups(#GROUP0,C,#ARITH_VALUE0), A == #GROUP0, M == #ARITH_VALUE0.",
           "#BIND0_groups(#GROUP0,C,#ARITH_VALUE0) :- #ARITH_VALUE0 = "
           "#count{B;#GROUP0,C:#AGG0_DISTINCT_#count_GROUPS_0_2_PAYLOADS_1(#GROUP0,B,C)}.",
           "#AGG0_DISTINCT_#count_GROUPS_0_2_PAYLOADS_1(#GROUP0,B,C) :- f(#GROUP0,C,B)."}},
         // Several values one of which another atom binds stay in place.
         {"s(A,M,N) :- o2(A), w(M), (M,N) = #[min,max]{B ; A,C : f(A,C,B)}.",
          {"s(A,M,N) :- o2(A), w(M), M,N = #[min,max]{B;#GROUP0,C:"
           "#AGG0_DISTINCT_#max_#min_GROUPS_0_2_PAYLOADS_1_1(#GROUP0,B,C)}, A == #GROUP0.",
           "#AGG0_DISTINCT_#max_#min_GROUPS_0_2_PAYLOADS_1_1(#GROUP0,B,C) :- f(#GROUP0,C,B)."}}},
        [](const Atom& head, const std::string& program) {
            // The rule of the groups and values holds this request's rows only.
            if (std::string(head.getPredicate()->getName()).rfind(AggregatesRewriter::OUTER_BINDINGS_PREFIX, 0) == 0) {
                EXPECT_TRUE(head.getPredicate()->isInternal()) << program;
            }
        });
}

TEST_F(AggregatesRewriterTest, ARefusedProgramIsLeftAsItWasAlsoWhereEarlierRulesWouldChange) {
    std::vector<Rule> rules =
        parseRules("t(D,T,C) :- T = #sum{S ; D : e(D,S)}, C = #count{N ; D : g(D,N)}. "
                   "u(A,M) :- o2(A), M = #min{B ; A : e(A,B)}. h(K,S) :- k(K), S = #sum{W ; G : q(G,W,K)}.");
    std::vector<std::string> before = texts(rules);
    AggregatesRewriter rewriter(*context);
    expectRaises<ParsingException>([&] { rewriter.rewrite(rules); },
                                   "Cannot use explicit group terms when there are shared variables between the rule "
                                   "body and aggregate body. Either use explicit groups without shared variables, or "
                                   "use inferred groups (no semicolon syntax).");
    EXPECT_EQ(texts(rules), before);
}

} // namespace
} // namespace zelkor::optimizer_testing
