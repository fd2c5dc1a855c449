// Program texts through the director and builder: stored facts, built rules, recorded
// errors and the exceptions that end a parse.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "parse_fixture.hpp"
#include "test_support.hpp"

namespace zelkor {
namespace {

using parser_testing::LoggedTest;
using parser_testing::makeContext;
using parser_testing::parseText;

// Parses program texts and checks what each parse leaves behind: facts in the predicate tables of
// the context, rules in the builder, and a recorded error message or a raised exception.
// Table-driven tests mostly go through parseText, whose outcome carries the result code, the error
// flag, the message and the rules as printed text. Tests that need the atoms and terms themselves
// run a ParserInputDirector and read its builder while the director is still in scope. Result code
// and error flag are separate signals: a program that breaks a rule of the language still returns
// 0. Contexts hold the schema and facts, so table-driven cases build a new one.
class ProgramBuilderTest : public LoggedTest {};

// Turns a missing table into an exception that names predicate and arity, so a failing lookup ends
// the test with a readable text instead of a null dereference. The ASSERT macros can't do this
// here, since they need a function that returns void. The reference points into the schema of the
// context and must not outlive it.
PredicateTables& tableOf(ClientContext& context, const char* name, uint32_t arity) {
    PredicateTables* table = context.getSchema()->findPredicateTable(name, arity);
    if (table == nullptr) {
        throw std::runtime_error(std::string("no table for ") + name + "/" + std::to_string(arity));
    }
    return *table;
}

// A whole number gets the first type whose maximum lies strictly above it, so the maximum of a
// type already moves one step up: 254 would fit uint8_t, but 255 is stored as uint16_t. Minimums
// are inclusive, so -128 stays int8_t.
TEST_F(ProgramBuilderTest, FactLiteralsTakeTheNarrowestTypeBelowItsMaximum) {
    struct Case {
        const char* text;
        const char* predicate;
        Value expected;
    };
    // The double minus cases show that the sign is applied before the type is chosen: --127
    // becomes 127 on the signed side, equals the int8_t maximum and so lands in int16_t, while
    // --9223372036854775808 no longer fits int64_t and ends as uint64_t. 18446744073709551614 is
    // the largest number accepted. Strings come out the same from single quotes, double quotes or
    // a bare lower-case word.
    const std::vector<Case> cases = {
        {"a(1.5).", "a", Value(1.5)},
        {"b(5).", "b", Value(static_cast<uint8_t>(5))},
        {"c(300).", "c", Value(static_cast<uint16_t>(300))},
        {"d(-3).", "d", Value(static_cast<int8_t>(-3))},
        {"e(-2.5).", "e", Value(-2.5)},
        {"f(255).", "f", Value(static_cast<uint16_t>(255))},
        {"g(65535).", "g", Value(static_cast<uint32_t>(65535))},
        {"h(4294967295).", "h", Value(static_cast<uint64_t>(4294967295ULL))},
        {"i(--127).", "i", Value(static_cast<int16_t>(127))},
        {"j(-128).", "j", Value(static_cast<int8_t>(-128))},
        {"k(-9223372036854775808).", "k", Value(static_cast<int64_t>(INT64_MIN))},
        {"m(--9223372036854775808).", "m", Value(static_cast<uint64_t>(9223372036854775808ULL))},
        {"n(18446744073709551614).", "n", Value(static_cast<uint64_t>(18446744073709551614ULL))},
        {"o(0).", "o", Value(static_cast<uint8_t>(0))},
        {"s('a b').", "s", Value("a b")},
        {"t(\"a b\").", "t", Value("a b")},
        {"u(abc).", "u", Value("abc")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A new context for each literal keeps one case from adding facts or column types to the
        // tables of the next.
        auto context = makeContext();
        auto outcome = parseText(*context, c.text);
        ASSERT_EQ(outcome.result, 0);
        EXPECT_FALSE(outcome.errorFound) << outcome.message;
        // Facts go straight into their predicate table and leave no rule behind, so a text made of
        // facts gives an empty program.
        EXPECT_TRUE(outcome.program.empty());
        PredicateTables& table = tableOf(*context, c.predicate, 1);
        // Asserted, not just expected, because the next lines index the first value.
        ASSERT_EQ(table.factValues.size(), 1u);
        EXPECT_EQ(table.factValues[0], c.expected) << table.factValues[0].toString();
        // The column type of the table is compared as well as the stored value, since a fact has
        // to set both: c(300) needs a uint16_t value in a uint16_t column.
        EXPECT_EQ(table.getTypes()[0].getPhysicalType(), c.expected.getPhysicalType());
    }
}

// These numbers end the parse with an exception instead of a recorded error. 18446744073709551615
// is the uint64_t maximum itself, which the strict upper bound shuts out, and -9223372036854775809
// is one below the int64_t minimum. Range bounds have a tighter limit: 4294967296 is fine as a
// plain fact argument but not as the end of a range.
TEST_F(ProgramBuilderTest, NumbersOutsideEveryTypeRaise) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"p(18446744073709551615).", "Number out of range: 18446744073709551615"},
        {"p(99999999999999999999).", "Number out of range: 99999999999999999999"},
        {"p(-9223372036854775809).", "Number out of range: -9223372036854775809"},
        {"p(1..4294967296).", "Number out of range: 4294967296"},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text);
        auto context = makeContext();
        // The init capture is needed because text is a structured binding, which C++17 does not
        // let a lambda capture by name.
        testing_support::expectRaises<ParsingException>([&, &text = text] { parseText(*context, text); }, message);
    }
}

// A range fact stays compact: r(1..3, 7, 10..11) is one entry in rangeFacts, yet it counts as 3 *
// 1 * 2 = 6 rows. A list is spread over the arguments of its atom, so l([1,2]) is a fact of l with
// arity 2.
TEST_F(ProgramBuilderTest, RangesAndListsBecomeFactArguments) {
    auto context = makeContext();
    auto outcome = parseText(*context, "r(1..3, 7, 10..11). l([1,2]). w(X) :- l(X,Y), r(X,Y,Z).");
    ASSERT_EQ(outcome.result, 0);
    EXPECT_FALSE(outcome.errorFound) << outcome.message;
    EXPECT_EQ(tableOf(*context, "r", 3).getCount(), 6u);
    EXPECT_EQ(tableOf(*context, "r", 3).rangeFacts.size(), 1u);
    PredicateTables& list = tableOf(*context, "l", 2);
    ASSERT_EQ(list.factValues.size(), 2u);
    EXPECT_EQ(list.factValues[0], Value(static_cast<uint8_t>(1)));
    EXPECT_EQ(list.factValues[1], Value(static_cast<uint8_t>(2)));
    // No table of arity 1 may appear for the list, otherwise l(X,Y) in the rule would read a
    // different predicate from the one that got the fact.
    EXPECT_EQ(context->getSchema()->findPredicateTable("l", 1), nullptr);
}

// Compares the printed form of the rules, which is normalised and not the source text: = in a
// comparison prints as ==, <> as !=, quotes and comments vanish, and blanks are set uniformly.
TEST_F(ProgramBuilderTest, RulesPrintAsBuilt) {
    struct Case {
        const char* text;
        std::vector<std::string> program;
    };
    // A minus on a variable becomes a product, so -Y prints as Y*-1, while a minus on a group puts
    // the factor first, as in -1*(Y+1). Parentheses survive where they were written. An assignment
    // to several aggregates keeps a single =. Directives print above the rule that takes them,
    // with ASC filled in where no direction was given. The fact f(1) leaves no line, a constraint
    // prints with an empty head, and 1024 is the highest limit accepted.
    const std::vector<Case> cases = {
        {"p(X) :- q(Y), X = -Y.", {"p(X) :- q(Y), X == Y*-1."}},
        {"t(X) :- q(Y), X = 1 + Y * 2.", {"t(X) :- q(Y), X == 1+Y*2."}},
        {"t(X) :- q(Y), X = (1 + Y) * 2.", {"t(X) :- q(Y), X == (1+Y)*2."}},
        {"t(X) :- q(Y), X = Y - 1 - 2.", {"t(X) :- q(Y), X == Y-1-2."}},
        {"t(X) :- q(Y), X = -(Y + 1).", {"t(X) :- q(Y), X == -1*(Y+1)."}},
        {"t(X) :- q(Y), X = 2 * Y * 3 + 1.", {"t(X) :- q(Y), X == 2*Y*3+1."}},
        {"o(X) :- q(X), X = 1 OR X = 2.", {"o(X) :- q(X), X == 1 OR X == 2."}},
        {"o(X) :- q(X), X != 1, X <> 2, X < 3, X <= 4, X > 0, X >= 0.",
         {"o(X) :- q(X), X != 1, X != 2, X < 3, X <= 4, X > 0, X >= 0."}},
        {"h(X,C) :- q(X), C = #count{Y : p(X,Y)}.", {"h(X,C) :- q(X), C == #count{Y:p(X,Y)}."}},
        {"b(X) :- q(X), 1 < #count{Y : p(Y)} <= 5.", {"b(X) :- q(X), 1 < #count{Y:p(Y)} <= 5."}},
        {"s(S) :- S = #sum{W ; G : q(G,W)}.", {"s(S) :- S == #sum{W;G:q(G,W)}."}},
        {"s(S) :- S = #sum{X, Y, #ID : p(X,Y)}.", {"s(S) :- S == #sum{X,#ID:p(X,Y)}."}},
        {"m(C,S) :- (C,S) = #[count,sum]{X : p(X)}.", {"m(C,S) :- C,S = #[count,sum]{X:p(X)}."}},
        {"x(X,Y) :- q(Z), &g('data.csv'; k = ';'; X, Y).", {"x(X,Y) :- q(Z), &g(data.csv;k=;;X,Y)."}},
        {"#limit 3\n#order_by Y desc, X\np(X,Y) :- q(X,Y).",
         {"#limit 3\n#order_by Y DESC, X ASC\np(X,Y) :- q(X,Y)."}},
        {"#LIMIT 5\nf(1).\np(X) :- q(X).\nr(X) :- q(X).", {"#limit 5\np(X) :- q(X).", "r(X) :- q(X)."}},
        {"#limit 1024\np(X) :- q(X).", {"#limit 1024\np(X) :- q(X)."}},
        {"#limit 5\r\np(X) :- q(X).\r\n", {"#limit 5\np(X) :- q(X)."}},
        {":- q(X).", {" :- q(X)."}},
        {"p(X) :- q(X), not r(X).", {"p(X) :- q(X), not r(X)."}},
        {"p(X) :- q(U), X = U + 1.", {"p(X) :- q(U), X == U+1."}},
        {"p(Y) :- q(X), Z = X + 1, Y = Z * 2.", {"p(Y) :- q(X), Z == X+1, Y == Z*2."}},
        {"k(X) :- X = 5.", {"k(X) :- X == 5."}},
        {"c(N) :- N = #count{X : e(X)}.", {"c(N) :- N == #count{X:e(X)}."}},
        {"p(X) :- q(X), X = \"a\".", {"p(X) :- q(X), X == a."}},
        {"% comment\np(X) :- q(X). % trailing\n", {"p(X) :- q(X)."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto context = makeContext();
        auto outcome = parseText(*context, c.text);
        EXPECT_EQ(outcome.result, 0);
        EXPECT_FALSE(outcome.errorFound) << outcome.message;
        // The vector holds one string per rule in source order, with directive lines inside the
        // string of their rule, so a limit leaking into the second rule of the #LIMIT 5 case would
        // show here.
        EXPECT_EQ(outcome.program, c.program);
    }
}

// Looks at the term tree itself, because a printed expression does not show directly how its
// operands are nested.
TEST_F(ProgramBuilderTest, BuiltTermsKeepPrecedenceAsNesting) {
    auto context = makeContext();
    ParserInputDirector director(1, *context);
    ASSERT_EQ(director.parse("t(X) :- q(Y), X = 1 + Y * 2, X = (1 + Y) * 2, X = 1 + 2 * 3."), 0);
    // The rules belong to the builder inside the director, so this reference and the ones taken
    // from it below hold only as long as the director does.
    const std::vector<Rule>& program = director.getBuilder().getProgram();
    ASSERT_EQ(program.size(), 1u);
    const std::vector<Atom>& body = program[0].getBody();
    // Four body atoms: q(Y) at index 0, then the three comparisons at 1 to 3, which the indexes
    // below rely on.
    ASSERT_EQ(body.size(), 4u);

    // Term 1 of a comparison is its right side. For 1 + Y * 2 the root is an addition with two
    // operands, and the product sits whole in the second one, so multiplication binds tighter by
    // nesting and not by the order of a flat operator list.
    const Term& sum = body[1].getTerms()[1];
    ASSERT_EQ(sum.type, TermType::ARITH);
    ASSERT_EQ(sum.operands.size(), 2u);
    EXPECT_EQ(sum.operators, std::vector<Operator>{Operator::ADD});
    EXPECT_EQ(sum.operands[1].type, TermType::ARITH);
    EXPECT_EQ(sum.operands[1].toString(), "Y*2");

    const Term& product = body[2].getTerms()[1];
    ASSERT_EQ(product.operands.size(), 2u);
    EXPECT_EQ(product.operators, std::vector<Operator>{Operator::MUL});
    // The mark sits on the inner operand, and its own toString leaves the parentheses out: the
    // operand gives 1+Y, while the whole rule prints (1+Y)*2.
    EXPECT_TRUE(product.operands[0].isParenthesized());
    EXPECT_EQ(product.operands[0].toString(), "1+Y");

    // Constants are not folded at this stage: 2 * 3 is still an arithmetic operand and not the
    // value 6.
    const Term& constants = body[3].getTerms()[1];
    ASSERT_EQ(constants.operands.size(), 2u);
    EXPECT_EQ(constants.operands[1].toString(), "2*3");
    EXPECT_EQ(body[3].getBinop(), Binop::EQ);
}

// Checks where an aggregate atom keeps its guards, element terms, group terms and assignment
// variables, one rule of the text for each arrangement.
TEST_F(ProgramBuilderTest, AggregatesCarryTheirPartsInPlace) {
    auto context = makeContext();
    ParserInputDirector director(1, *context);
    ASSERT_EQ(director.parse("b(X) :- q(X), 1 < #count{Y : p(Y)} <= 5.\n"
                             "s(S) :- S = #sum{W ; G : q(G,W)}.\n"
                             "m(C,S) :- (C,S) = #[count,sum]{X : p(X)}.\n"
                             "n(S) :- S = #sum{-2 : p(X)}."),
              0);
    ASSERT_FALSE(director.getBuilder().isFoundASafetyError()) << director.getBuilder().getSafetyErrorMessage();
    std::vector<Rule>& program = director.getBuilder().getProgram();
    ASSERT_EQ(program.size(), 4u);

    // The lower guard is term 0 with the first operator, the upper guard term 1 with the second.
    // In 1 < #count{...} <= 5 that gives 1 with LT and 5 with LTE, each operator kept as written
    // and not turned round.
    Atom& guarded = program[0].getBody()[1];
    ASSERT_EQ(guarded.getType(), AtomType::AGGREGATION);
    EXPECT_EQ(guarded.getBinop(), Binop::LT);
    EXPECT_EQ(guarded.getSecondBinop(), Binop::LTE);
    EXPECT_EQ(guarded.getTerms()[0], Term(static_cast<unsigned char>(1)));
    EXPECT_EQ(guarded.getTerms()[1], Term(static_cast<unsigned char>(5)));
    EXPECT_EQ(guarded.getAggregateFunctions(), std::vector<AggregateFunctionType>{AggregateFunctionType::COUNT});

    // The semicolon splits the element: W before it is what gets summed, G after it is the group
    // term.
    Atom& grouped = program[1].getBody()[0];
    EXPECT_EQ(grouped.getAggTerms(), std::vector<Term>{Term::createVariable("W")});
    EXPECT_EQ(grouped.getAggGroupTerms(), std::vector<Term>{Term::createVariable("G")});

    Atom& multi = program[2].getBody()[0];
    EXPECT_TRUE(multi.isMultiAggregate());
    // The extra parentheses stop the preprocessor from splitting the braced list at its comma into
    // further macro arguments.
    EXPECT_EQ(multi.getAssignmentTerms(), (std::vector<Term>{Term::createVariable("C"), Term::createVariable("S")}));

    Atom& negative = program[3].getBody()[0];
    ASSERT_EQ(negative.getAggTerms().size(), 1u);
    // A minus on a number is folded into the constant, giving one int8_t term of -2, unlike the
    // product that a minus on a variable builds.
    EXPECT_EQ(negative.getAggTerms()[0].value, Value(static_cast<int8_t>(-2)));
}

// The semicolons divide the call into input values, named parameters and output terms. The outputs
// X and Y are the terms of the atom, which is how they bind the head variables that q(Z) leaves
// open.
TEST_F(ProgramBuilderTest, ExternalAtomsCarryInputsParametersAndOutputs) {
    auto context = makeContext();
    ParserInputDirector director(1, *context);
    ASSERT_EQ(director.parse("x(X,Y) :- q(Z), &g('data.csv'; k = ';', k = 'second'; X, Y)."), 0);
    ASSERT_FALSE(director.getBuilder().isFoundASafetyError()) << director.getBuilder().getSafetyErrorMessage();
    Atom& external = director.getBuilder().getProgram()[0].getBody()[1];
    ASSERT_EQ(external.getType(), AtomType::EXTERNAL);
    EXPECT_EQ(external.getExternalFunctionName(), "&g");
    EXPECT_EQ(external.getInputValues(), std::vector<Value>{Value("data.csv")});
    // The key k is given twice and the map holds one entry: the first value, a semicolon, stays
    // and 'second' is dropped without an error.
    ASSERT_EQ(external.getNamedParamters().size(), 1u);
    EXPECT_EQ(external.getNamedParamters().at("k"), Value(";"));
    EXPECT_EQ(external.getTerms(), (std::vector<Term>{Term::createVariable("X"), Term::createVariable("Y")}));
}

// Two rules whose heads both call &g must not share a predicate, so a running number goes into the
// label: the first gets &g_0::0 and the second &g_1::0. Here that number equals the index of the
// rule.
TEST_F(ProgramBuilderTest, ExternalHeadAtomsGetNumberedInternalPredicates) {
    auto context = makeContext();
    ParserInputDirector director(1, *context);
    ASSERT_EQ(director.parse("&g('a.csv';;X) :- q(X). &g('b.csv';;X) :- q(X)."), 0);
    std::vector<Rule>& program = director.getBuilder().getProgram();
    ASSERT_EQ(program.size(), 2u);
    for (uint64_t i = 0; i < program.size(); i++) {
        Predicate* predicate = program[i].getHead()[0].getPredicate();
        ASSERT_NE(predicate, nullptr);
        EXPECT_EQ(predicate->getLabel(), "&g_" + std::to_string(i) + "::0");
        EXPECT_TRUE(predicate->isInternal());
    }
}

// A predicate counts as output when it is not internal. The query p(X)? makes p an output
// predicate; q becomes one only under printAll. The distinctAll flag marks both predicates and
// leaves the output marks alone.
TEST_F(ProgramBuilderTest, OutputAndDistinctMarksFollowQueriesAndFlags) {
    struct Case {
        bool printAll;
        bool distinctAll;
        bool pOutput, qOutput, pDistinct, qDistinct;
    };
    const std::vector<Case> cases = {
        {false, false, true, false, false, false},
        {true, false, true, true, false, false},
        {false, true, true, false, true, true},
    };
    for (const Case& c : cases) {
        // Shows the two flags as digits, so the case with printAll alone is traced as 10.
        SCOPED_TRACE(std::to_string(c.printAll) + std::to_string(c.distinctAll));
        auto context = makeContext(c.printAll, c.distinctAll);
        auto outcome = parseText(*context, "p(X) :- q(X). p(X)?");
        ASSERT_EQ(outcome.result, 0);
        // The query changes marks on the predicate and adds no rule of its own.
        EXPECT_EQ(outcome.program, std::vector<std::string>{"p(X) :- q(X)."});
        Predicate* p = tableOf(*context, "p", 1).getPredicate();
        Predicate* q = tableOf(*context, "q", 1).getPredicate();
        EXPECT_EQ(!p->isInternal(), c.pOutput);
        EXPECT_EQ(!q->isInternal(), c.qOutput);
        EXPECT_EQ(p->isDistinct(), c.pDistinct);
        EXPECT_EQ(q->isDistinct(), c.qDistinct);
    }
}

// Mistakes in the meaning of a program are recorded in the builder while the parse runs on to its
// end. The texts are compared whole, so a change in how rules print also changes the messages that
// quote a rule.
TEST_F(ProgramBuilderTest, ProgramErrorsAreRecordedWithTheirMessage) {
    struct Case {
        const char* text;
        const char* message;
    };
    // Comparisons do not bind by themselves: in X = 1 OR Y = 2 the variable Y stays unbound, and
    // in X = U + 1 a bound X does not give U. A message lists the unbound variables together, as
    // in X, Y for p(X) :- X = Y + 1. A directive value keeps the blank after its name, hence '
    // abc' in the quotes. For &f the argument types are part of the lookup, and 1 appears there as
    // UTINYINT.
    const std::vector<Case> cases = {
        {"p(X) :- q(Y).", "--> Safety Error: p(X) :- q(Y). No positive atom binds X"},
        {"p(X).", "--> Safety Error: p(X) :- . No positive atom binds X"},
        {"p(X) :- q(X), not r(X,Y).", "--> Safety Error: p(X) :- q(X), not r(X,Y). No positive atom binds Y"},
        {"p(_) :- q(X).",
         "--> Safety Error: p(_) :- q(X). _ cannot stand in a head (p(_)): name a variable of the body"},
        {"p(X) :- q(X), not r(_).",
         "--> Safety Error: p(X) :- q(X), not r(_). _ cannot stand in a negated atom (not r(_)): name the variable and "
         "bind it in a positive atom of the body"},
        {"p(X) :- q(X), X = 1..3.",
         "--> Safety Error: p(X) :- q(X), X == 1..3. Ranges (lo..hi) are taken only in facts"},
        {"p(X) :- q(X), X < Y.", "--> Safety Error: p(X) :- q(X), X < Y. No positive atom binds Y"},
        {"p(U) :- q(X), X = U + 1.", "--> Safety Error: p(U) :- q(X), X == U+1. No positive atom binds U"},
        {"p(X) :- X = Y + 1.", "--> Safety Error: p(X) :- X == Y+1. No positive atom binds X, Y"},
        {"p(X) :- q(X), X = 1 OR Y = 2.", "--> Safety Error: p(X) :- q(X), X == 1 OR Y == 2. No positive atom binds Y"},
        {"g(G) :- q(G), #count{X : m(G,X)} > N.",
         "--> Safety Error: g(G) :- q(G), #count{X:m(G,X)} > N. No positive atom binds N"},
        {"c(N) :- N = #count{_ : e(X)}.",
         "--> Safety Error: c(N) :- N == #count{:e(X)}. _ cannot stand in an aggregate's element: name the variable "
         "and bind it in the aggregate's body"},
        {"#limit 1025\np(X) :- q(X).", "limit > 1024 is not currently supported :("},
        {"#limit abc\np(X) :- q(X).", "invalid value for limit directive: ' abc'. Please specify a positive number."},
        {"#limit 5x\np(X) :- q(X).", "invalid value for limit directive: ' 5x'. Please specify a positive number."},
        {"#limit -5\np(X) :- q(X).", "invalid value for limit directive: ' -5'. Please specify a positive number."},
        {"#foo bar\np(X) :- q(X).", "Error: not supported directive: #foo"},
        {"# x\np(X) :- q(X).",
         "Error: empty directive. Please provide a directive name immediately after '#', without spaces."},
        {"#limit 2\n#order_by Z\np(X,Y) :- q(X,Y).",
         "order by variable: 'Z' not found in the head. Please specify a variable in the head."},
        {"#order_by X\np(X) :- q(X).",
         "unsupported order by directive without a limit. Please add a #limit directive."},
        {"m(C,S,M) :- (C,S,M) = #[count,sum]{X : p(X)}.",
         "Number of assignment variables (3) must match number of aggregate functions (2)."},
        {"m(C,S) :- (C,S) = #[count,median]{X : p(X)}.", "Error, unknown aggregate function: median"},
        {"r(X) :- q(X), &f(1, 'a';; X).",
         "Error, external function &f with parameters [ LogicalType(UTINYINT, PType(UTINYINT)) "
         "LogicalType(STRING, PType(STRING)) ] does not exist."},
        {"r(X) :- q(X), &g('x'; 3 = 4; X).", "Error, key named parameter should be a string, received: 3"},
        {"r(X) :- q(X), &g('x'; k = [1, 2]; X).", "Error, named parameter without a value: 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto context = makeContext();
        auto outcome = parseText(*context, c.text);
        EXPECT_EQ(outcome.result, 0) << "recorded errors are not syntax errors";
        EXPECT_TRUE(outcome.errorFound);
        EXPECT_EQ(outcome.message, c.message);
    }
}

// The first recorded error shuts the store for later facts although parsing goes on. a(1) came
// before it and stays, a(2) is dropped, and b gets no table at all, so what was stored earlier is
// not rolled back.
TEST_F(ProgramBuilderTest, FactsAfterTheFirstErrorAreNotStored) {
    auto context = makeContext();
    auto outcome = parseText(*context, "a(1). p(X) :- q(Y). a(2). b(3).");
    EXPECT_TRUE(outcome.errorFound);
    EXPECT_EQ(tableOf(*context, "a", 1).factValues.size(), 1u);
    EXPECT_EQ(context->getSchema()->findPredicateTable("b", 1), nullptr);
}

TEST_F(ProgramBuilderTest, DirectiveWordsMayBeSeparatedByAnyBlanks) {
    // Y descending, then X ascending (ColModifier{3, 1}, {2, 0}), the first two, in every spacing.
    for (const std::string text : {"#limit 2 #order_by Y  desc, X p(X,Y) :- q(X,Y).",
                                   "#limit\t2\t#order_by\tY\tdesc,\tX\tasc\tp(X,Y) :- q(X,Y).",
                                   "#limit   2\n#order_by  Y \t desc  ,   X   asc  \np(X,Y) :- q(X,Y).",
                                   "#limit 2\r\n#order_by Y\t\tDESC , X  ASC\r\np(X,Y) :- q(X,Y)."}) {
        // The first two texts have no line break at all: a directive ends where the next one or
        // the rule begins, not at the end of a line. The last two check line breaks, with and
        // without a carriage return.
        SCOPED_TRACE(text);
        auto context = makeContext();
        ParserInputDirector director(1, *context);
        ASSERT_EQ(director.parse(text), 0);
        ASSERT_FALSE(director.getBuilder().isFoundASafetyError()) << director.getBuilder().getSafetyErrorMessage();
        std::vector<Rule>& program = director.getBuilder().getProgram();
        ASSERT_EQ(program.size(), 1u);
        EXPECT_EQ(program[0].getLimit(), 2u);
        // In each ColModifier the first number is the direction, 3 for descending and 2 for
        // ascending, and the second is the zero-based position in the head, so Y of p(X,Y) is 1.
        EXPECT_EQ(program[0].getModifiers(), (std::vector<ColModifier>{{3, 1}, {2, 0}}));
    }
}

// Pending directives skip the fact f(1) and the constraint, go to p as the next rule with a head,
// and are then used up, so r starts without a limit or an order.
TEST_F(ProgramBuilderTest, DirectivesWaitForTheNextRuleOnly) {
    auto context = makeContext();
    ParserInputDirector director(1, *context);
    ASSERT_EQ(director.parse("#limit 2\n#order_by Y desc, X\nf(1).\n:- z(1).\np(X,Y) :- q(X,Y).\nr(X) :- q(X,X)."),
              0);
    ASSERT_FALSE(director.getBuilder().isFoundASafetyError()) << director.getBuilder().getSafetyErrorMessage();
    std::vector<Rule>& program = director.getBuilder().getProgram();
    // The constraint counts as a rule and the fact does not, so the indexes are 0 for the
    // constraint, 1 for p and 2 for r.
    ASSERT_EQ(program.size(), 3u);
    EXPECT_EQ(program[0].getLimit(), 0u);
    EXPECT_TRUE(program[0].getModifiers().empty());
    EXPECT_EQ(program[1].getLimit(), 2u);
    EXPECT_EQ(program[1].getModifiers(), (std::vector<ColModifier>{{3, 1}, {2, 0}}));
    EXPECT_EQ(program[2].getLimit(), 0u);
    EXPECT_TRUE(program[2].getModifiers().empty());
}

TEST_F(ProgramBuilderTest, ExceptionsOfTheModelEndTheParse) {
    struct Case {
        const char* text;
        const char* message;
        int code;
    };
    const std::vector<Case> cases = {
        {"p(1+2).", "Arith term in fact not implemented!", NotImplementedException::CODE},
        {"p(X) :- q(A,B), X = A \\ B.", "Invalid operator conversion from char", NotImplementedException::CODE},
        // No column name first: the whole line is the value, and "foo" is no direction.
        {"#limit 2\n#order_by ,X foo\np(X) :- q(X).", "create_sort_key modifier must start with either ASC or DESC",
         ParsingException::CODE},
        {"a(X) | b(X) :- c(X).", "Disjunctive heads are not supported (line 1)", ParsingException::CODE},
        {"{a(X)} :- c(X).", "Choice heads are not supported (line 1)", ParsingException::CODE},
        {"\\E X p(X) :- c(X).", "Existential heads are not supported (line 1)", ParsingException::CODE},
        {"p(1).\n:~ c(X). [1@1]", "Weak constraints are not supported (line 2)", ParsingException::CODE},
        {"p(X) :- -q(X).", "Classical negation is not supported (line 1)", ParsingException::CODE},
        {"\n-p(X) :- q(X).", "Classical negation is not supported (line 2)", ParsingException::CODE},
        {"p(X) :- q(X), not &g('a';;X).", "Negated external atoms are not supported (line 1)",
         ParsingException::CODE},
        {"p(S) :- S = #sum{f(X) : q(X)}.", "Function terms are not supported in aggregates (line 1)",
         ParsingException::CODE},
        {"p(X) :- q(X), X = -[].", "Malformed program: no term for a minus sign", ParsingException::CODE},
        {"p(X) :- q(X), [] < #count{Y : r(Y)}.", "Malformed program: no term for an aggregate guard",
         ParsingException::CODE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto context = makeContext();
        // The cases mix two exception types, so the common base is caught and the code tells which
        // of them was raised.
        testing_support::expectRaises<ZelkorException>(
            [&] { parseText(*context, c.text); }, c.message,
            [&](const ZelkorException& e) { EXPECT_EQ(e.getCode(), c.code); });
    }
}

// A raise leaves the parser in the middle of a rule. The second parse on the same director has to
// start from a clean state and must also switch to SQL, which the %@sql prefix selects.
TEST_F(ProgramBuilderTest, DirectorParsesAgainAfterARaisedException) {
    auto context = makeContext();
    ParserInputDirector director(1, *context);
    EXPECT_THROW(director.parse("p(X) :- q(A,B), X = A \\ B."), NotImplementedException);
    EXPECT_EQ(director.parse("%@sql SELECT a FROM t"), 0);
    EXPECT_TRUE(director.getBuilder().isSQL());
}

// About 2.7 million characters of input, which shows that tokens and facts survive however the
// text is cut into buffers. The growing first argument also changes its literal type on the way:
// 254 is a uint8_t, 255 a uint16_t and 65535 a uint32_t, all in one column.
TEST_F(ProgramBuilderTest, LargeInputsAreStoredWhole) {
    auto context = makeContext();
    std::string facts;
    const uint64_t count = 200000;
    for (uint64_t i = 0; i < count; i++) {
        // The first argument differs in each fact, so the table count can be compared with the
        // loop count even if equal rows were merged.
        facts += "e(" + std::to_string(i) + "," + std::to_string(i % 7) + ").\r\n";
    }
    // One string token of 102400 characters, far longer than the other tokens, placed after the
    // many short facts.
    std::string longText(100 * 1024, 'x');
    facts += "s('" + longText + "').\r\n";
    auto outcome = parseText(*context, facts);
    ASSERT_EQ(outcome.result, 0);
    EXPECT_FALSE(outcome.errorFound) << outcome.message;
    EXPECT_EQ(tableOf(*context, "e", 2).getCount(), count);
    PredicateTables& strings = tableOf(*context, "s", 1);
    ASSERT_EQ(strings.factValues.size(), 1u);
    EXPECT_EQ(strings.factValues[0], Value(longText));
}

} // namespace
} // namespace zelkor
