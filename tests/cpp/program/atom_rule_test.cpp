// Atoms of the four kinds, aggregates and rules: printing, equality, hashing, clones and
// the queries the later stages rely on.

#include <gtest/gtest.h>

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/error_handler.hpp"
#include "program/atom.hpp"
#include "program/rule.hpp"
#include "test_support.hpp"

namespace zelkor {
namespace {

// Checks atoms and rules mainly through their printed text, then through equality, hashes and the
// variables and predicates they report. Atoms come from static factories that take term vectors
// and predicate pointers; rules are then assembled from atoms in a head and a body. Several
// factories and constructors empty the containers passed to them, so expected values are written
// out separately and some checks read the emptied source on purpose. Predicates are referred to by
// address and must outlive the atoms and rules that use them.
Term var(const char* name) { return Term::createVariable(name); }

// Collects terms in argument order. The comma fold runs left to right, and forwarding moves
// temporaries while named terms are copied and stay usable by the caller.
template <class... T> std::vector<Term> termsOf(T&&... items) {
    std::vector<Term> terms;
    (terms.push_back(std::forward<T>(items)), ...);
    return terms;
}

class AtomTest : public ::testing::Test {
protected:
    Predicate p{"p", 2};
    Predicate q{"q", 2};
    // Has the same name and arity as p but a different address, so a test can tell comparison by
    // pointer from comparison by name.
    Predicate otherP{"p", 2};

    Atom builtin(Term left, Binop op, Term right) { return Atom::createBuiltinAtom(termsOf(left, right), op); }
};

TEST_F(AtomTest, PrintingOfEveryKind) {
    Atom negated = Atom::createClassicalAtom(&p, termsOf(var("X"), Term(1)));
    negated.setNegative(true);
    std::vector<Atom> parts;
    parts.push_back(builtin(var("X"), Binop::LT, Term(3)));
    parts.push_back(builtin(var("X"), Binop::GT, Term(5)));
    // The value is itself a semicolon, to show that values are printed as they are. In
    // "&g(data.csv;k=;;X,Y)" the first semicolon ends the inputs, the second is the value of k and
    // the third ends the parameters.
    std::unordered_map<std::string, Value> params{{"k", Value(";")}};
    std::vector<Value> inputs{Value("data.csv")};
    std::string name = "&g";
    Predicate empty{"e", 0};
    struct Case {
        Atom atom;
        std::string text;
    };
    std::vector<Case> cases;
    cases.push_back({std::move(negated), "not p(X,1)"});
    cases.push_back({Atom::createOrBuiltinAtom(parts), "X < 3 OR X > 5"});
    cases.push_back({Atom::createExternalAtom(params, inputs, name, termsOf(var("X"), var("Y"))), "&g(data.csv;k=;;X,Y)"});
    std::unordered_map<std::string, Value> noParams;
    std::vector<Value> noInputs;
    std::string bare = "&h";
    // Empty sections keep their separators, so an external atom with no inputs, parameters or
    // terms still prints both semicolons.
    cases.push_back({Atom::createExternalAtom(noParams, noInputs, bare, {}), "&h(;;)"});
    cases.push_back({Atom::createClassicalAtom(&empty, {}), "e()"});
    // A builtin atom without any comparison prints as empty text instead of failing.
    cases.push_back({Atom(AtomType::BUILTIN, false), ""});
    for (const Case& c : cases) {
        EXPECT_EQ(c.atom.toString(), c.text);
    }
    EXPECT_TRUE(params.empty()) << "the external constructor takes its containers over";
    Atom broken(AtomType::CLASSICAL, false);
    // Forces a kind outside the four known ones, so that printing reaches its error branch rather
    // than returning some text.
    broken.setType(static_cast<AtomType>(9));
    testing_support::expectRaises<NotImplementedException>([&] { (void)broken.toString(); }, "Atom type not implemented");
}

TEST_F(AtomTest, BuiltinsOrListsAndComparisonAccessors) {
    std::vector<Atom> first;
    first.push_back(builtin(var("X"), Binop::LT, Term(3)));
    first.push_back(builtin(var("X"), Binop::GT, Term(5)));
    Atom orList = Atom::createOrBuiltinAtom(first);
    EXPECT_TRUE(orList.isOrBuiltin());
    EXPECT_EQ(orList.getBuiltinsSize(), 2u);
    EXPECT_FALSE(orList.isGround());
    // Each pair refers to the left and right term of one comparison, in list order, so entry 1 is
    // X > 5. The pairs are dereferenced only before orList is moved away below.
    auto pairs = orList.getBuiltinTerms();
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(*pairs[1].first, var("X"));
    EXPECT_EQ(*pairs[1].second, Term(5));

    std::vector<Atom> second;
    second.push_back(std::move(orList));
    second.push_back(builtin(var("Y"), Binop::EQ, Term(1)));
    // An OR list given as a part is flattened, not nested: two comparisons from the first part
    // plus one from the second make three, with two terms each, hence six terms. Index 2 therefore
    // reaches Y == 1.
    Atom three = Atom::createOrBuiltinAtom(second);
    EXPECT_EQ(three.getBuiltinsSize(), 3u);
    EXPECT_EQ(three.toString(), "X < 3 OR X > 5 OR Y == 1");
    EXPECT_EQ(second[1].getBinop(), Binop::EQ) << "sources keep their comparisons";
    EXPECT_EQ(three.getTerms().size(), 6u);
    EXPECT_EQ(*three.getBuiltinTerms()[2].first, var("Y"));

    Atom single = builtin(var("X"), Binop::LT, Term(1));
    EXPECT_EQ(single.getSecondBinop(), Binop::NONE);
    // An index past the stored operators answers NONE instead of reading out of range, so callers
    // may probe without checking the size.
    EXPECT_EQ(single.getBinop(7), Binop::NONE);
    // Only one operator is stored so far; setting the second must extend the list and leave LT in
    // front.
    single.setSecondBinop(Binop::GTE);
    EXPECT_EQ(single.binops, (std::vector<Binop>{Binop::LT, Binop::GTE}));

    struct Case {
        Atom atom;
        bool constantAssignment;
    };
    // A constant assignment needs a single ASSIGN or EQ comparison between a variable and a
    // constant, on either side: both X = 5 and 5 == X qualify. X == Y has no constant, X < 5 is no
    // equality, and the OR list fails although Y == 1 is one of its parts.
    std::vector<Case> cases;
    cases.push_back({builtin(var("X"), Binop::ASSIGN, Term(5)), true});
    cases.push_back({builtin(Term(5), Binop::EQ, var("X")), true});
    cases.push_back({builtin(var("X"), Binop::EQ, var("Y")), false});
    cases.push_back({builtin(var("X"), Binop::LT, Term(5)), false});
    cases.push_back({std::move(three), false});
    for (const Case& c : cases) {
        EXPECT_EQ(c.atom.isConstantAssignment(), c.constantAssignment) << c.atom.toString();
    }

    Term x = var("X"), y = var("Y"), three3 = Term(3);
    // Swapping the sides must also mirror the operator: X < Y equals Y > X, and X <= 3 equals 3 >=
    // X. Y < X keeps the operator while swapping the sides, so it is a different condition.
    EXPECT_TRUE(Atom::isEqualBuiltins(x, y, Binop::LT, y, x, Binop::GT));
    EXPECT_TRUE(Atom::isEqualBuiltins(x, three3, Binop::LTE, three3, x, Binop::GTE));
    EXPECT_FALSE(Atom::isEqualBuiltins(x, y, Binop::LT, y, x, Binop::LT));
}

TEST_F(AtomTest, EqualityHashAndClones) {
    Atom a = Atom::createClassicalAtom(&p, termsOf(var("X"), Term(1)));
    Atom same = Atom::createClassicalAtom(&p, termsOf(var("X"), Term(1)));
    Atom otherObject = Atom::createClassicalAtom(&otherP, termsOf(var("X"), Term(1)));
    EXPECT_TRUE(a == same);
    EXPECT_TRUE(a != otherObject) << "predicates compare by identity";
    // With a predicate set, the hash is the predicate's own and the terms play no part. Atoms such
    // as p(X,1) and p(Y,2) therefore collide, and equality has to separate them.
    EXPECT_EQ(a.hash(), p.hash());
    EXPECT_TRUE(a.isGround() == false);

    // Negation has to survive cloning and also count in equality; otherwise "not p(X,1)" could be
    // taken for p(X,1) in a set of atoms.
    Atom negated = a.clone();
    negated.setNegative(true);
    Atom negatedClone = negated.clone();
    EXPECT_TRUE(negatedClone.isNegative());
    EXPECT_TRUE(negated != a);

    // Without a predicate the kind and terms make the hash.
    Atom lt = builtin(var("X"), Binop::LT, Term(1));
    Atom lt2 = builtin(var("X"), Binop::LT, Term(1));
    Atom other = builtin(var("Y"), Binop::LT, Term(1));
    EXPECT_EQ(lt.hash(), lt2.hash());
    EXPECT_NE(lt.hash(), other.hash());

    std::unordered_map<std::string, Value> params{{"k", Value(static_cast<int8_t>(1))}};
    std::vector<Value> inputs{Value("x")};
    std::string name = "&g";
    Atom external = Atom::createExternalAtom(params, inputs, name, termsOf(var("X")));
    // The predicate pointer is set after construction and is not carried over by clone, so whoever
    // needs it on the clone must set it again. The printed text does not depend on it, which is
    // why both texts still match.
    external.setPredicte(&q);
    Atom externalClone = external.clone();
    EXPECT_EQ(externalClone.getPredicate(), nullptr);
    EXPECT_EQ(externalClone.toString(), external.toString());
    EXPECT_FALSE(externalClone.isGround());
    // The types are derived from the input values, so the single string input yields one STRING
    // type. The int8 parameter does not appear here.
    EXPECT_EQ(externalClone.getInputValuesType(),
              std::vector<LogicalType>{LogicalType(PhysicalType::STRING, LogicalTypeId::STRING)});

    // The terms leave the source, and the target still prints p(X,1), so the predicate pointer has
    // come along with them.
    Atom moved = std::move(a);
    EXPECT_TRUE(a.getTerms().empty());
    EXPECT_EQ(moved.toString(), "p(X,1)");
}

TEST_F(AtomTest, AggregatesPrintAndReportTheirParts) {
    Predicate q2{"q", 2};
    Predicate q1{"q", 1};
    struct Case {
        Atom atom;
        std::string text;
        // Holds the variables visible outside the aggregate: assigned results and explicit groups.
        // Those found only within the braces are left out, so "C = #count{Y:q(X,Y)}" reports C but
        // neither X nor Y.
        VariableSet variables;
        std::vector<Term> assignment;
        bool isAssignment;
        bool explicitGroups;
    };
    // Wraps one atom into the vector that the factories expect, moving it in so that no copy is
    // needed.
    auto body = [](Atom atom) {
        std::vector<Atom> atoms;
        atoms.push_back(std::move(atom));
        return atoms;
    };
    std::vector<Case> cases;
    {
        // A default-constructed term stands for a missing bound and goes with the operator NONE on
        // that side. The separate blocks give each case fresh bounds.
        Term lower = var("C"), upper;
        cases.push_back({Atom::createAggregateAtom(AggregateFunctionType::COUNT, Binop::ASSIGN, Binop::NONE, lower,
                                                   upper, termsOf(var("Y")),
                                                   body(Atom::createClassicalAtom(&q2, termsOf(var("X"), var("Y")))),
                                                   {}),
                         "C = #count{Y:q(X,Y)}", {"C"}, termsOf(var("C")), true, false});
    }
    {
        Term lower, upper(10);
        cases.push_back({Atom::createAggregateAtom(AggregateFunctionType::SUM, Binop::NONE, Binop::GT, lower, upper,
                                                   termsOf(var("W"), var("Y")),
                                                   body(Atom::createClassicalAtom(&q2, termsOf(var("Y"), var("W")))),
                                                   {}),
                         "#sum{W,Y:q(Y,W)} > 10", {}, {}, false, false});
    }
    {
        // With both operators set, the lower bound is printed before the aggregate and the upper
        // one after it. Neither is an assignment, so no assignment terms are reported.
        Term lower(1), upper(9);
        cases.push_back({Atom::createAggregateAtom(AggregateFunctionType::MAX, Binop::LT, Binop::LTE, lower, upper,
                                                   termsOf(var("W")),
                                                   body(Atom::createClassicalAtom(&q1, termsOf(var("W")))), {}),
                         "1 < #max{W:q(W)} <= 9", {}, {}, false, false});
    }
    {
        // Same aggregate as the first case but with X passed as an explicit group. It is printed
        // after a semicolon behind the aggregated terms, and X becomes visible outside.
        Term lower = var("C"), upper;
        cases.push_back({Atom::createAggregateAtom(AggregateFunctionType::COUNT, Binop::ASSIGN, Binop::NONE, lower,
                                                   upper, termsOf(var("Y")),
                                                   body(Atom::createClassicalAtom(&q2, termsOf(var("X"), var("Y")))),
                                                   termsOf(var("X"))),
                         "C = #count{Y;X:q(X,Y)}", {"C", "X"}, termsOf(var("C")), true, true});
    }
    // Result terms and functions pair up by position: S receives the sum and M the max, both over
    // the same W. Changing the order of one list alone would swap the results.
    cases.push_back({Atom::createMultiAggregateAtom({AggregateFunctionType::SUM, AggregateFunctionType::MAX},
                                                    termsOf(var("S"), var("M")), termsOf(var("W")),
                                                    body(Atom::createClassicalAtom(&q1, termsOf(var("W")))), {}),
                     "S,M = #[sum,max]{W:q(W)}", {"S", "M"}, termsOf(var("S"), var("M")), true, false});
    for (Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.atom.toString(), c.text);
        EXPECT_EQ(c.atom.clone().toString(), c.text);
        VariableSet variables;
        c.atom.getVariables(variables);
        EXPECT_EQ(variables, c.variables);
        EXPECT_EQ(c.atom.getAssignmentTerms(), c.assignment);
        EXPECT_EQ(c.atom.isAggregateAssignment(), c.isAssignment);
        EXPECT_EQ(c.atom.hasExplicitGroups(), c.explicitGroups);
        // Holds even for "1 < #max{W:q(W)} <= 9", which has constant bounds and reports no
        // variables. An empty variable set is therefore not enough to call an aggregate ground.
        EXPECT_FALSE(c.atom.isGround());
        std::unordered_set<Predicate*> predicates;
        c.atom.getPredicates(predicates);
        EXPECT_EQ(predicates.size(), 1u);
    }
    VariableSet shared;
    // Passes the variables of the surroundings and receives those that also occur in the aggregate
    // body without being explicit groups. In case 0 only X qualifies, because C is the result and
    // not part of q(X,Y). The grouped case runs first so that the set is still empty for its
    // check. Cases are picked by position, so a new one belongs at the end.
    cases[3].atom.getAggSharedVariables({"X", "C"}, shared);
    EXPECT_TRUE(shared.empty()) << "X is an explicit group";
    cases[0].atom.getAggSharedVariables({"X", "C"}, shared);
    EXPECT_EQ(shared, VariableSet{"X"});
    EXPECT_EQ(cases[4].atom.binops, (std::vector<Binop>{Binop::ASSIGN, Binop::NONE}));

    EXPECT_EQ(Atom::getAggFunction("count"), AggregateFunctionType::COUNT);
    EXPECT_EQ(Atom::getAggFunction("avg"), AggregateFunctionType::AVG);
    // Lookup by name is exact: lower case and without the hash sign. The printed form does carry
    // the sign, so it cannot be fed back into this lookup unchanged.
    EXPECT_EQ(Atom::getAggFunction("#count"), AggregateFunctionType::NONE);
    EXPECT_EQ(Atom::getAggFunction("COUNT"), AggregateFunctionType::NONE);
    // The cast selects the overload for C strings; a null name gives NONE instead of being read.
    EXPECT_EQ(Atom::getAggFunction(static_cast<const char*>(nullptr)), AggregateFunctionType::NONE);
    EXPECT_EQ(Atom::getAggFunction(static_cast<AggregateFunctionType>(9)), "#avg");
}

TEST(RuleTest, PrintingAndClassification) {
    // Declared ahead of the rules, so they are destroyed after them; the atoms keep only their
    // addresses.
    Predicate p2{"p", 2}, e2{"e", 2}, p1{"p", 1}, q1{"q", 1}, top{"top", 2}, a1{"a", 1}, b1{"b", 1}, c1{"c", 1};
    auto atom = [](Predicate* predicate, std::vector<Term> terms) {
        return Atom::createClassicalAtom(predicate, std::move(terms));
    };
    std::vector<Atom> body;
    body.push_back(atom(&e2, termsOf(var("X"), var("Z"))));
    body.push_back(atom(&p2, termsOf(var("Z"), var("Y"))));
    Atom head = atom(&p2, termsOf(var("X"), var("Y")));
    // The constructor takes the body atoms over and leaves the caller's vector empty, so the
    // vector must be refilled before another rule can be built from it.
    Rule recursive(head, body);
    EXPECT_TRUE(body.empty());
    EXPECT_EQ(recursive.toString(), "p(X,Y) :- e(X,Z), p(Z,Y).");
    EXPECT_FALSE(recursive.isFact());

    Rule fact;
    fact.addAtomInHead(atom(&p2, termsOf(Term(1), Term(2))));
    // The separator and the final dot are printed even when the body is empty.
    EXPECT_EQ(fact.toString(), "p(1,2) :- .");
    EXPECT_TRUE(fact.isFact());
    Rule notFact;
    notFact.addAtomInHead(atom(&p1, termsOf(var("X"))));
    // An empty body alone does not make a fact: p(X) still holds a variable, while p(1,2) is
    // ground.
    EXPECT_FALSE(notFact.isFact());

    Rule constraint;
    constraint.addAtomInBody(atom(&q1, termsOf(var("X"))));
    // A rule without a head is a strong constraint. Its text starts with a space, because the
    // separator is printed after an empty head.
    EXPECT_EQ(constraint.toString(), " :- q(X).");
    EXPECT_TRUE(constraint.isAStrongConstraint());

    Rule ordered;
    ordered.addAtomInHead(atom(&top, termsOf(var("N"), var("S"))));
    ordered.addAtomInBody(atom(&e2, termsOf(var("N"), var("S"))));
    ordered.setLimit(10);
    // The list order is kept in the text: the first entry prints as S DESC and the second as N
    // ASC, although N comes first in the head.
    std::vector<ColModifier> modifiers{{3, 1}, {2, 0}};
    ordered.setModifiers(modifiers);
    EXPECT_EQ(ordered.toString(), "#limit 10\n#order_by S DESC, N ASC\ntop(N,S) :- e(N,S).");

    Rule disjunctive;
    disjunctive.addAtomInHead(atom(&a1, termsOf(var("X"))));
    disjunctive.addAtomInHead(atom(&b1, termsOf(var("X"))));
    disjunctive.addAtomInBody(atom(&c1, termsOf(var("X"))));
    EXPECT_EQ(disjunctive.toString(), "a(X)|b(X) :- c(X).");

    Rule clone = ordered.clone();
    // Renaming N to M on the clone has to reach head and body without touching the source. The
    // modifiers remain equal, yet the order line now says M ASC, so they store no variable names
    // and printing looks the names up.
    clone.replaceVariable("N", "M");
    EXPECT_EQ(ordered.toString(), "#limit 10\n#order_by S DESC, N ASC\ntop(N,S) :- e(N,S).");
    EXPECT_EQ(clone.toString(), "#limit 10\n#order_by S DESC, M ASC\ntop(M,S) :- e(M,S).");
    EXPECT_EQ(clone.getModifiers(), ordered.getModifiers());

    VariableSet all, inBody;
    recursive.getVariables(all);
    recursive.getVariablesInBody(inBody);
    // Both sets are X, Y and Z: the head p(X,Y) brings in nothing that the body does not already
    // bind.
    EXPECT_EQ(all, inBody);
    // p occurs in the head and in the body but is listed once, since predicates are gathered in a
    // set of addresses.
    EXPECT_EQ(recursive.getPredicates(), (std::unordered_set<Predicate*>{&p2, &e2}));
}

TEST(RuleTest, AggregateBodiesContributeTheirPredicates) {
    Predicate h{"h", 1}, q{"q", 1}, inner{"r", 2};
    Rule rule;
    rule.addAtomInHead(Atom::createClassicalAtom(&h, termsOf(var("C"))));
    rule.addAtomInBody(Atom::createClassicalAtom(&q, termsOf(var("X"))));
    Term lower = var("C"), upper;
    std::vector<Atom> body;
    body.push_back(Atom::createClassicalAtom(&inner, termsOf(var("X"), var("Y"))));
    // EQ is used here instead of ASSIGN, so the text shows "C == #count". The predicate r exists
    // only within the aggregate body, and the rule must still report it beside h and q; otherwise
    // a dependency on r would go unnoticed.
    rule.addAtomInBody(Atom::createAggregateAtom(AggregateFunctionType::COUNT, Binop::EQ, Binop::NONE, lower, upper,
                                                 termsOf(var("Y")), std::move(body), {}));
    EXPECT_TRUE(rule.containsAggregate());
    EXPECT_FALSE(rule.isGround());
    EXPECT_EQ(rule.getPredicates(), (std::unordered_set<Predicate*>{&h, &q, &inner}));
    EXPECT_EQ(rule.toString(), "h(C) :- q(X), C == #count{Y:r(X,Y)}.");
}

} // namespace
} // namespace zelkor
