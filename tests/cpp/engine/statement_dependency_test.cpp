/*
 * Small rule programs written as literals become Rule objects, go through StatementDependency, and
 * come back as strata whose rule texts are compared with the expected ones. program() builds the
 * rules from predicates held in the fixture's schema, the dependency object takes them over,
 * orderRules() sorts them or throws, and describe() turns the buckets into comparable text. Tests
 * that run several programs clear the schema before each one. The graph and EDB checks read their
 * results after orderRules() has run.
 */
#include <gtest/gtest.h>

#include <set>

#include "engine/statement_dependency.hpp"
#include "engine_fixtures.hpp"
#include "program/rule.hpp"
#include "test_support.hpp"

namespace zelkor {
namespace {

using testing_support::expectRaises;

// A literal written as name(args...), with "not " in front for a negated one; args are variables.
struct Literal {
    std::string name;
    std::vector<std::string> args;
    // The default lets a positive literal be written as {"e", {"X"}}, leaving out the flag.
    bool negated = false;
};

// Works on its own copy, so a shared constant such as X_E can be passed without being changed.
Literal neg(Literal literal) {
    literal.negated = true;
    return literal;
}

struct RuleText {
    std::vector<Literal> head; // empty: a constraint
    std::vector<Literal> body;
};

class StrataTest : public ::testing::Test {
protected:
    // Runs once for each occurrence of a literal, so a predicate used in several places is
    // requested from the schema again each time. The argument count serves as arity: e2(X,Y) asks
    // for e2 with arity 2.
    Atom atom(const Literal& literal) {
        std::vector<Term> terms;
        for (const auto& arg : literal.args) {
            terms.push_back(Term::createVariable(arg.c_str()));
        }
        Predicate* predicate = schema.createPredicate(nullptr, literal.name, uint32_t(literal.args.size()));
        Atom result = Atom::createClassicalAtom(predicate, std::move(terms));
        result.setNegative(literal.negated);
        return result;
    }

    // Keeps the rules in the order of the texts and the literals in the order written, which the
    // expected rule texts rely on. A text with an empty head gives a rule with no head atom, that
    // is, a constraint.
    std::vector<Rule> program(const std::vector<RuleText>& texts) {
        std::vector<Rule> rules;
        for (const RuleText& text : texts) {
            Rule rule;
            for (const Literal& literal : text.head) {
                rule.addAtomInHead(atom(literal));
            }
            for (const Literal& literal : text.body) {
                rule.addAtomInBody(atom(literal));
            }
            rules.push_back(std::move(rule));
        }
        return rules;
    }

    // The lookup result is dereferenced at once, so call this only for a name and arity that
    // program() has already created in the current schema.
    Predicate* predicate(const std::string& name, uint32_t arity) {
        return schema.findPredicateTable(name.c_str(), arity)->getPredicate();
    }

    // Declared in the fixture, so it outlives the rules and dependency objects local to a test. In
    // the looping tests those locals are destroyed at the end of each round, before the next
    // clear().
    Schema schema{"strata"};
};

// A stratum as the texts of its rules, each list sorted (order within a stratum is free).
struct Stratum {
    // Being sets, these hold rules with equal text only once.
    std::set<std::string> exitRules;
    std::set<std::string> recursiveRules;

    bool operator==(const Stratum& other) const {
        return exitRules == other.exitRules && recursiveRules == other.recursiveRules;
    }
};

// GoogleTest prints mismatching strata through this operator, which it finds because it sits in
// the namespace of Stratum. A stratum with one exit rule prints as "{exit: q(X) :- f(X). |
// recursive:}".
std::ostream& operator<<(std::ostream& out, const Stratum& stratum) {
    out << "{exit:";
    for (const auto& rule : stratum.exitRules) {
        out << " " << rule;
    }
    out << " | recursive:";
    for (const auto& rule : stratum.recursiveRules) {
        out << " " << rule;
    }
    return out << "}";
}

// Bucket order is kept, so comparing two results also checks the order of the strata; only the
// order inside a stratum is dropped.
std::vector<Stratum> describe(const std::vector<RulesBucket>& buckets) {
    std::vector<Stratum> result;
    for (const RulesBucket& bucket : buckets) {
        Stratum stratum;
        for (const Rule& rule : bucket.exitRules) {
            stratum.exitRules.insert(rule.toString());
        }
        for (const Rule& rule : bucket.recursiveRules) {
            stratum.recursiveRules.insert(rule.toString());
        }
        // An EXPECT, because the fatal ASSERT macros cannot be used in a function that returns a
        // value.
        EXPECT_TRUE(bucket.constraintRules.empty());
        result.push_back(std::move(stratum));
    }
    return result;
}

// Reads e, which heads no rule in these programs and so stands for stored facts.
const Literal X_E{"e", {"X"}};

TEST_F(StrataTest, ProgramsGiveStrataInDependencyOrder) {
    struct Case {
        const char* name;
        std::vector<RuleText> rules;
        std::vector<Stratum> strata;
    };
    // In the chain of three the rules are given as a, b, c but expected as c, b, a, since a reads
    // b and b reads c. Independent rules share one stratum, and predicates that depend on each
    // other share one too, with the rules that read the cycle listed as recursive. An empty
    // program still gives one empty stratum.
    const std::vector<Case> cases = {
        {"no rules", {}, {Stratum{}}},
        {"independent rules over facts",
         {{{{"a", {"X"}}}, {X_E}}, {{{"b", {"X"}}}, {{"f", {"X"}}}}},
         {{{"a(X) :- e(X).", "b(X) :- f(X)."}, {}}}},
        {"negation waits for the negated predicate",
         {{{{"p", {"X"}}}, {X_E, neg({"q", {"X"}})}}, {{{"q", {"X"}}}, {{"f", {"X"}}}}},
         {{{"q(X) :- f(X)."}, {}}, {{"p(X) :- e(X), not q(X)."}, {}}}},
        {"exit rule and recursive rule of one head",
         {{{{"p", {"X"}}}, {X_E}}, {{{"p", {"Y"}}}, {{"p", {"X"}}, {"e2", {"X", "Y"}}}}},
         {{{"p(X) :- e(X)."}, {"p(Y) :- p(X), e2(X,Y)."}}}},
        {"mutual recursion",
         {{{{"p", {"X"}}}, {{"q", {"X"}}}}, {{{"q", {"X"}}}, {{"p", {"X"}}}}},
         {{{}, {"p(X) :- q(X).", "q(X) :- p(X)."}}}},
        {"chain of three",
         {{{{"a", {"X"}}}, {{"b", {"X"}}}}, {{{"b", {"X"}}}, {{"c", {"X"}}}}, {{{"c", {"X"}}}, {X_E}}},
         {{{"c(X) :- e(X)."}, {}}, {{"b(X) :- c(X)."}, {}}, {{"a(X) :- b(X)."}, {}}}},
        {"transitive closure",
         {{{{"path", {"X", "Y"}}}, {{"edge", {"X", "Y"}}}},
          {{{"path", {"X", "Y"}}}, {{"path", {"X", "Z"}}, {"edge", {"Z", "Y"}}}},
          {{{"path", {"X", "Y"}}}, {{"edge", {"X", "Z"}}, {"path", {"Z", "Y"}}}},
          {{{"r", {"X", "Y"}}}, {{"path", {"X", "Y"}}}}},
         {{{"path(X,Y) :- edge(X,Y)."}, {"path(X,Y) :- path(X,Z), edge(Z,Y).", "path(X,Y) :- edge(X,Z), path(Z,Y)."}},
          {{"r(X,Y) :- path(X,Y)."}, {}}}},
        {"even and odd",
         {{{{"odd", {"Y"}}}, {{"even", {"X"}}, {"succ", {"X", "Y"}}}},
          {{{"even", {"Y"}}}, {{"odd", {"X"}}, {"succ", {"X", "Y"}}}}},
         {{{}, {"odd(Y) :- even(X), succ(X,Y).", "even(Y) :- odd(X), succ(X,Y)."}}}},
        {"negation of an earlier recursive stratum",
         {{{{"t", {"X"}}}, {X_E}},
          {{{"t", {"X"}}}, {{"t", {"Y"}}, {"n", {"Y", "X"}}}},
          {{{"u", {"X"}}}, {X_E, neg({"t", {"X"}})}}},
         {{{"t(X) :- e(X)."}, {"t(X) :- t(Y), n(Y,X)."}}, {{"u(X) :- e(X), not t(X)."}, {}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        schema.clear();
        std::vector<Rule> rules = program(c.rules);
        StatementDependency dependency(rules);
        // Checked before orderRules(), so it is the constructor that empties the caller's vector.
        EXPECT_TRUE(rules.empty()) << "the rules are taken over";
        EXPECT_EQ(describe(dependency.orderRules()), c.strata);
    }
}

TEST_F(StrataTest, NegationThroughRecursionIsRefused) {
    // The refusal names the cycle's predicates and the rule whose negation closes it.
    const std::vector<std::string> messages = {
        "Unstratified predicates currently not supported :(\nThe cycle of p/1 goes through a negation or an "
        "aggregate\nIn rule: p(X) :- e(X), not p(X).",
        "Unstratified predicates currently not supported :(\nThe cycle of p/1, q/1, r/1 goes through a negation or an "
        "aggregate\nIn rule: q(X) :- e(X), not r(X).",
    };
    // Entry i belongs to messages[i]. In the second program p reads q, q reads not r, and r reads
    // p; only the rule of q has a negation, so that is the rule quoted.
    const std::vector<std::vector<RuleText>> programs = {
        {{{{"p", {"X"}}}, {X_E, neg({"p", {"X"}})}}},
        {{{{"p", {"X"}}}, {{"q", {"X"}}}},
         {{{"q", {"X"}}}, {X_E, neg({"r", {"X"}})}},
         {{{"r", {"X"}}}, {{"p", {"X"}}}}},
    };
    // Fatal, because the loop indexes messages by the position in programs.
    ASSERT_EQ(programs.size(), messages.size());
    for (size_t i = 0; i < programs.size(); i++) {
        schema.clear();
        std::vector<Rule> rules = program(programs[i]);
        StatementDependency dependency(rules);
        // The dependency is built outside the lambda, so the exception must come from
        // orderRules(), and the object can still be queried afterwards.
        expectRaises<NotImplementedException>([&] { dependency.orderRules(); }, messages[i]);
        EXPECT_FALSE(dependency.getUnstratified().empty());
    }
}

TEST_F(StrataTest, EveryHeadlessRuleIsRefused) {
    const std::vector<std::vector<RuleText>> programs = {
        // Every body predicate is derived: the constraint becomes ready.
        {{{{"p", {"X"}}}, {X_E}}, {{}, {{"p", {"X"}}}}},
        // Its body reads only facts: it would never become ready, and would pass unnoticed.
        {{{}, {{"q", {"X"}}}}},
    };
    for (const auto& text : programs) {
        schema.clear();
        std::vector<Rule> rules = program(text);
        StatementDependency dependency(rules);
        // Both programs must fail with the same message, whether or not the constraint's body
        // predicate is derived.
        expectRaises<NotImplementedException>([&] { dependency.orderRules(); },
                                              "Constraints rules currently not supported :(");
    }
}

TEST_F(StrataTest, BodyOnlyPredicatesAreMarkedEdb) {
    std::vector<Rule> rules = program({{{{"p", {"X"}}}, {X_E}}, {{{"q", {"X"}}}, {{"p", {"X"}}}}});
    StatementDependency dependency(rules);
    // The returned strata are not needed here, only the state the call leaves behind.
    dependency.orderRules();
    EXPECT_TRUE(predicate("e", 1)->isEdb());
    EXPECT_FALSE(predicate("p", 1)->isEdb());
    EXPECT_FALSE(predicate("q", 1)->isEdb());
    // EDB predicates take no part in the graphs; every head does.
    EXPECT_EQ(dependency.getPositiveGraph().findVertex("e::1"), dependency.getPositiveGraph().getNumVertices());
    // findVertex() returns the number of vertices for a key it does not hold, so a smaller result
    // means the vertex exists. Keys join name and arity, as in "p::1".
    EXPECT_LT(dependency.getPositiveGraph().findVertex("p::1"), dependency.getPositiveGraph().getNumVertices());
}

TEST_F(StrataTest, SignedGraphKeepsTheFirstValueOfAPair) {
    std::vector<Rule> rules = program({{{{"q", {"X"}}}, {X_E}},
                                       {{{"p", {"X"}}}, {{"q", {"X"}}}},
                                       {{{"p", {"X"}}}, {X_E, neg({"q", {"X"}})}}});
    StatementDependency dependency(rules);
    std::vector<Stratum> strata = describe(dependency.orderRules());
    const Graph& signedGraph = dependency.getSignedGraph();
    uint64_t q = signedGraph.findVertex("q::1");
    uint64_t p = signedGraph.findVertex("p::1");
    // The edge runs from the body predicate q to the head p. The rule reading q positively comes
    // first, and its value 1 stays although the next rule negates q.
    EXPECT_EQ(signedGraph.getEdges()[q].at(p), 1);
    EXPECT_EQ(strata, (std::vector<Stratum>{{{"q(X) :- e(X)."}, {}}, {{"p(X) :- q(X).", "p(X) :- e(X), not q(X)."}, {}}}));
}

TEST_F(StrataTest, PositiveSelfDependencyOnlyReachesThePositiveGraph) {
    std::vector<Rule> rules = program({{{{"p", {"X"}}}, {{"p", {"X"}}, X_E}}});
    StatementDependency dependency(rules);
    dependency.orderRules();
    uint64_t p = dependency.getPositiveGraph().findVertex("p::1");
    // The loop from p to itself is the edge counted here. The signed graph stays without edges: it
    // leaves out this positive loop, and e, being EDB, adds none.
    EXPECT_EQ(dependency.getPositiveGraph().getEdges()[p].count(p), 1u);
    EXPECT_EQ(dependency.getSignedGraph().getNumEdges(), 0u);
}

// Each predicate reads the next one, so every rule gets a stratum of its own and the result is the
// reverse of the input. A graph walk that recursed once per predicate would go about 20000 calls
// deep here.
TEST_F(StrataTest, LongChainOfPredicatesStratifies) {
    constexpr int CHAIN = 20000;
    std::vector<RuleText> text;
    for (int i = 0; i < CHAIN; i++) {
        text.push_back({{{std::string("p").append(std::to_string(i)), {"X"}}},
                        {{std::string("p").append(std::to_string(i + 1)), {"X"}}}});
    }
    std::vector<Rule> rules = program(text);
    StatementDependency dependency(rules);
    auto strata = dependency.orderRules();
    // Fatal, because front() and back() below need a non-empty result.
    ASSERT_EQ(strata.size(), size_t(CHAIN));
    // p20000 heads no rule, so the rule of p19999 is the first that can run, and p0, which waits
    // for all the others, comes last.
    EXPECT_EQ(strata.front().exitRules.at(0).toString(), "p19999(X) :- p20000(X).");
    EXPECT_EQ(strata.back().exitRules.at(0).toString(), "p0(X) :- p1(X).");
}

} // namespace
} // namespace zelkor
