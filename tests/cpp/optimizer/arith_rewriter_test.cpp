/*
 * Runs ArithRewriter over parsed rules and compares the printed result, pinning down both the
 * atoms it leaves and the numbering of the generated #ARITH names. Most tests go through rewrite,
 * which works on a rule in place; FlatChainsAreSplitByPrecedence calls extractNestedArith directly
 * on a vector of atoms. The rewriter carries its name counter from one call to the next, so a test
 * that expects numbering from #ARITH0 builds a new one. Expected texts are exact, so a change in
 * atom order or in the order of naming fails them even if the rule means the same.
 */
#include "optimizer/arith_rewriter.hpp"

#include "rewriter_fixture.hpp"

namespace zelkor::optimizer_testing {
namespace {

struct ArithCase {
    std::string rule;
    std::string expected;
    // Compared with nextArithId after a single rewrite by a new rewriter, so it equals the number
    // of distinct #ARITH names in the expected text, and 0 means no name was taken.
    uint64_t namesUsed;
};

class ArithRewriterTest : public RewriterTest {};

TEST_F(ArithRewriterTest, MovesConstantsArithmeticAndRepeatedVariablesIntoBuiltins) {
    // Names are handed out level by level: in Z = (Y+1)*2 the outer operands Y+1 and 2 become
    // #ARITH0 and #ARITH1, and only then does the 1 inside Y+1 become #ARITH2. A constant in a
    // positive body atom costs two names, since p already binds #ARITH0 and the equality is a
    // comparison whose constant is moved out in turn. A head constant costs one, because nothing
    // else binds its variable.
    const std::vector<ArithCase> cases = {
        {"h(X,5) :- p(X).", "h(X,#ARITH0) :- p(X), #ARITH0 == 5.", 1},
        {"h(X) :- p(X,5).", "h(X) :- p(X,#ARITH0), #ARITH0 == #ARITH1, #ARITH1 = 5.", 2},
        {"h(X) :- p(X), X > 5.", "h(X) :- p(X), X > #ARITH0, #ARITH0 = 5.", 1},
        // A constant given to a variable that no atom mentions is already an assignment.
        {"h(Y,X) :- q(Y), X = 5.", "h(Y,X) :- q(Y), X == 5.", 0},
        {"h(Y) :- p(X,X,Y,X).", "h(Y) :- p(X,#ARITH0,Y,#ARITH1), X == #ARITH0, X == #ARITH1.", 2},
        {"h(X,X) :- p(X).", "h(X,#ARITH0) :- p(X), X == #ARITH0.", 1},
        {"h(X) :- p(X,_,_).", "h(X) :- p(X,_,_).", 0},
        {"w(X+1) :- q(X).", "w(#ARITH0) :- q(X), #ARITH0 == X+#ARITH1, #ARITH1 = 1.", 2},
        {"h(Z) :- p(Y), Z = (Y+1)*2.",
         "h(Z) :- p(Y), Z == #ARITH0*#ARITH1, #ARITH0 == Y+#ARITH2, #ARITH1 = 2, #ARITH2 = 1.", 3},
        // Nested operands are moved out at any depth.
        {"h(Z) :- p(Y), Z = ((Y+1)*2)-Y.",
         "h(Z) :- p(Y), Z == #ARITH0-Y, #ARITH0 == #ARITH1*#ARITH2, #ARITH1 == Y+#ARITH3, #ARITH2 = 2, #ARITH3 = 1.",
         4},
        // Additive chains stay one left-associative chain.
        {"h(Z) :- p(X), Z = 10 - X - 1.", "h(Z) :- p(X), Z == #ARITH0-X-#ARITH1, #ARITH0 = 10, #ARITH1 = 1.", 2},
        {"h(X,Y) :- p(X), q(Y), X < Y.", "h(X,Y) :- p(X), q(Y), X < Y.", 0},
        {"h(X) :- p(X), X < 5 OR X > 9.",
         "h(X) :- p(X), X < #ARITH0 OR X > #ARITH1, #ARITH0 = 5, #ARITH1 = 9.", 2},
        // A negated atom binds nothing: its constant is assigned to the variable that takes its place.
        {"h(X) :- p(X), not q(X,3).", "h(X) :- p(X), not q(X,#ARITH0), #ARITH0 == 3.", 1},
    };
    for (const ArithCase& c : cases) {
        Rule rule = parseRule(c.rule);
        ArithRewriter rewriter;
        rewriter.rewrite(rule);
        EXPECT_EQ(rule.toString(), c.expected) << c.rule;
        EXPECT_EQ(rewriter.nextArithId, c.namesUsed) << c.rule;
    }
}

TEST_F(ArithRewriterTest, MixedPrecedenceChainIsSplitIntoOneLevelChains) {
    Rule rule = parseRule("s(Y) :- q(X), Y = 1 + X * 2.");
    ArithRewriter rewriter;
    rewriter.rewrite(rule);
    // Whatever shape the parser gives the chain, no builtin may keep "+" and "*" in one operand chain.
    for (const Atom& atom : rule.getBody()) {
        for (const Term& term : atom.getTerms()) {
            if (term.type != TermType::ARITH) {
                continue;
            }
            // Set per term, so one rule may hold both a sum and a product as long as they sit in
            // separate chains.
            bool additive = false;
            bool multiplicative = false;
            for (Operator op : term.operators) {
                (op == Operator::ADD || op == Operator::SUB ? additive : multiplicative) = true;
            }
            EXPECT_FALSE(additive && multiplicative) << rule.toString();
            // Chains must also be flat: an operand is a variable or a constant, never another
            // arithmetic term.
            for (const Term& operand : term.operands) {
                EXPECT_NE(operand.type, TermType::ARITH) << rule.toString();
            }
        }
    }
    // The loop alone would pass on a rule with no arithmetic left, so this checks that the product
    // survived as a chain of its own.
    EXPECT_NE(rule.toString().find("X*#ARITH"), std::string::npos) << rule.toString();
}

// "Y == <chain>" over a flat operand chain, as any producer may hand it over.
Atom chainBuiltin(std::vector<Term> operands, std::vector<Operator> operators) {
    // operators[i] stands between operands[i] and operands[i + 1], so callers pass one operator
    // fewer than operands.
    Term chain;
    chain.type = TermType::ARITH;
    chain.operands = std::move(operands);
    chain.operators = std::move(operators);
    std::vector<Term> sides;
    sides.push_back(Term::createVariable("Y"));
    sides.push_back(std::move(chain));
    return Atom::createBuiltinAtom(std::move(sides), Binop::EQ);
}

TEST_F(ArithRewriterTest, FlatChainsAreSplitByPrecedence) {
    struct ChainCase {
        std::vector<Term> operands;
        std::vector<Operator> operators;
        std::vector<std::string> expected;
    };
    auto var = [](const char* name) { return Term::createVariable(name); };
    // Chains are cut at the additive operators: A*2-B/3%1 gives the runs A*2 and B/3%1, each named
    // and appended as its own builtin, leaving #ARITH0-#ARITH1. Constants stay in place here,
    // unlike after a full rewrite.
    const std::vector<ChainCase> cases = {
        {{Term(1), var("X"), Term(2)}, {Operator::ADD, Operator::MUL}, {"Y == 1+#ARITH0", "#ARITH0 == X*2"}},
        {{var("X"), Term(2), Term(1)}, {Operator::MUL, Operator::ADD}, {"Y == #ARITH0+1", "#ARITH0 == X*2"}},
        {{var("A"), Term(2), var("B"), Term(3), Term(1)},
         {Operator::MUL, Operator::SUB, Operator::DIV, Operator::MOD},
         {"Y == #ARITH0-#ARITH1", "#ARITH0 == A*2", "#ARITH1 == B/3%1"}},
        // One precedence level: left to right as it stands.
        {{Term(10), var("X"), Term(1)}, {Operator::SUB, Operator::SUB}, {"Y == 10-X-1"}},
        {{var("X"), Term(2), Term(3)}, {Operator::MUL, Operator::DIV}, {"Y == X*2/3"}},
    };
    for (const ChainCase& c : cases) {
        std::vector<Atom> atoms;
        atoms.push_back(chainBuiltin(c.operands, c.operators));
        ArithRewriter rewriter;
        // Appends to the vector it is given, so the shortened chain stays first and the new
        // builtins follow in naming order.
        rewriter.extractNestedArith(atoms);
        std::vector<std::string> texts;
        for (const Atom& atom : atoms) {
            texts.push_back(atom.toString());
        }
        EXPECT_EQ(texts, c.expected) << c.expected[0];
    }
}

TEST_F(ArithRewriterTest, AggregateGuardBecomesAssignmentAndComparison) {
    Rule rule = parseRule("big(G) :- g(G), #count{X : m(G,X)} > 1.");
    ArithRewriter rewriter;
    rewriter.rewrite(rule);
    // The compared constant is named before the aggregate's value, which is why #ARITH1 appears
    // ahead of #ARITH0.
    EXPECT_EQ(rule.toString(), "big(G) :- g(G), #ARITH1 = #count{X:m(G,X)}, #ARITH0 == 1, #ARITH1 > #ARITH0.");
    const Atom& aggregate = rule.getBody()[1];
    EXPECT_TRUE(aggregate.isAggregateAssignment());
    // With the guard moved into a comparison of its own, the aggregate atom keeps just the
    // operator that assigns its value.
    EXPECT_EQ(aggregate.getSecondBinop(), Binop::NONE);
}

TEST_F(ArithRewriterTest, CounterRunsOnAcrossRulesOfOneBatch) {
    std::vector<Rule> rules = parseRules("a(X,1) :- p(X). b(X) :- p(X), q(X). c(X,2) :- p(X).");
    ASSERT_EQ(rules.size(), 3u);
    // One rewriter serves the whole batch. The second rule needs no name and leaves the counter
    // alone, so the third continues with #ARITH1 rather than #ARITH2.
    ArithRewriter rewriter;
    for (Rule& rule : rules) {
        rewriter.rewrite(rule);
    }
    EXPECT_EQ(rules[0].toString(), "a(X,#ARITH0) :- p(X), #ARITH0 == 1.");
    EXPECT_EQ(rules[1].toString(), "b(X) :- p(X), q(X).");
    EXPECT_EQ(rules[2].toString(), "c(X,#ARITH1) :- p(X), #ARITH1 == 2.");
}

TEST_F(ArithRewriterTest, ConstantAssignmentTellsNewVariableFromBoundOne) {
    Rule rule = parseRule("h(X,Y) :- p(X), Y = 5, X = 3.");
    std::vector<Atom>& body = rule.getBody();
    // Holds X only, taken from p(X). Y = 5 therefore introduces a variable, X = 3 tests one that
    // already has a value, and p(X) is no equality at all.
    VariableSet bound;
    body[0].getVariables(bound);
    EXPECT_TRUE(isConstantAssignment(body[1], bound));
    EXPECT_FALSE(isConstantAssignment(body[2], bound));
    EXPECT_FALSE(isConstantAssignment(body[0], bound));
}

TEST_F(ArithRewriterTest, OnlyTheFirstConstantEqualityOfAVariableAssignsIt) {
    // The second equality tests the assigned value; a negated atom binds nothing, so its constant is assigned.
    Rule rule = parseRule("h(V) :- e(X), V = 1, V == 0, not q(X,2).");
    ArithRewriter rewriter;
    rewriter.rewrite(rule);
    // The negated atom moves ahead of the builtins, and its constant is named first although V ==
    // 0 was written earlier. V == 1 keeps its constant as the assignment, while the 0 is moved out
    // to #ARITH1.
    EXPECT_EQ(rule.toString(), "h(V) :- e(X), not q(X,#ARITH0), V == 1, V == #ARITH1, #ARITH0 == 2, #ARITH1 = 0.");
}

} // namespace
} // namespace zelkor::optimizer_testing
