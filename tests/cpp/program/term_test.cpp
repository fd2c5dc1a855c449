// Terms: construction, narrowest numeric types, printing, equality, hash and renaming.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/error_handler.hpp"
#include "core/hash.hpp"
#include "program/term.hpp"
#include "test_support.hpp"

namespace zelkor {
namespace {

Term var(const char* name) { return Term::createVariable(name); }

// Takes the term by value, so the flag is set on a copy and the caller's term still prints without
// parentheses.
Term parenthesized(Term term) {
    term.setParenthesized(true);
    return term;
}

// A type is chosen only while the value stays below its maximum, though its minimum is allowed. So
// 126 and -128 are TINYINT, but 127 already moves up to SMALLINT.
TEST(TermTest, NarrowestNumericTypeNeverHitsTheMaximum) {
    struct Case {
        long long value;
        PhysicalType expected;
    };
    // The last case follows the same rule one step further: INT64_MAX is the maximum of BIGINT, so
    // it is stored as UBIGINT.
    const std::vector<Case> signedCases = {
        {126, PhysicalType::TINYINT},     {127, PhysicalType::SMALLINT},      {-128, PhysicalType::TINYINT},
        {-129, PhysicalType::SMALLINT},   {32767, PhysicalType::INTEGER},     {-32768, PhysicalType::SMALLINT},
        {2147483646, PhysicalType::INTEGER}, {2147483647, PhysicalType::BIGINT}, {-2147483648LL, PhysicalType::INTEGER},
        {-2147483649LL, PhysicalType::BIGINT}, {INT64_MAX, PhysicalType::UBIGINT},
    };
    for (const Case& c : signedCases) {
        SCOPED_TRACE(c.value);
        Term term = Term::createSmallestConstantNumericTerm(c.value);
        EXPECT_EQ(term.getType(), TermType::CONSTANT);
        EXPECT_EQ(term.getPhysicalType(), c.expected);
        // Widening back to BIGINT gives one common type to compare in, whichever narrow type was
        // chosen, and proves that no bits were lost.
        EXPECT_EQ(term.value.cast(PhysicalType::BIGINT).getValueUnsafe<int64_t>(), c.value);
    }
    // The unsigned long long argument selects the unsigned types, with the same rule: 254 is
    // UTINYINT, but 255 goes to USMALLINT.
    const std::vector<std::pair<unsigned long long, PhysicalType>> unsignedCases = {
        {254, PhysicalType::UTINYINT},        {255, PhysicalType::USMALLINT},       {65534, PhysicalType::USMALLINT},
        {65535, PhysicalType::UINTEGER},      {4294967294ULL, PhysicalType::UINTEGER},
        {4294967295ULL, PhysicalType::UBIGINT},
    };
    for (const auto& [value, expected] : unsignedCases) {
        SCOPED_TRACE(value);
        Term term = Term::createSmallestConstantNumericTerm(value);
        EXPECT_EQ(term.getPhysicalType(), expected);
        EXPECT_EQ(term.value.cast(PhysicalType::UBIGINT).getValueUnsafe<uint64_t>(), value);
    }
    Term variable = var("X");
    // The value is narrowed as above, so -5 is stored as an int8_t, but the term keeps its kind
    // and remains a variable.
    Term::setConstantNumericTerm(variable, -5LL);
    EXPECT_EQ(variable.getType(), TermType::VARIABLE) << "only the value changes";
    EXPECT_EQ(variable.value, Value(static_cast<int8_t>(-5)));
}

TEST(TermTest, PrintingOfEveryKind) {
    Term sum = Term::createArith(var("Y"), Term(1), Operator::ADD);
    struct Case {
        Term term;
        std::string text;
    };
    // Parentheses are printed from the flag and not worked out from operator precedence. The same
    // sum under a multiplication gives "X*(Y+1)" with the flag and "X*Y+1" without it. A default
    // term prints as "0".
    const std::vector<Case> cases = {
        {Term(), "0"},
        {Term(static_cast<signed char>(-3)), "-3"},
        {Term(std::string("abc")), "abc"},
        {var("X"), "X"},
        {Term::createRange(-3, 4), "-3..4"},
        {Term::createArith(var("X"), parenthesized(sum), Operator::MUL), "X*(Y+1)"},
        {Term::createArith(var("X"), Term(sum), Operator::MUL), "X*Y+1"},
        {Term::createArith(var("A"), var("B"), '%'), "A%B"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.term.toString(), c.text);
    }
    EXPECT_EQ(Term::createRange(-3, 4).getPhysicalType(), PhysicalType::BIGINT);
}

TEST(TermTest, EqualityComparesKindAndContentOnly) {
    struct Case {
        Term left;
        Term right;
        bool equal;
    };
    Term negativeX = var("X");
    negativeX.setNegative(true);
    // Constants must agree in physical type as well as value, so an int 5 differs from a short 5,
    // and -1 differs from 255 although both are the byte 0xFF. The negative flag is not compared,
    // so X equals its negated form. Arithmetic terms must also agree in their operators.
    const std::vector<Case> cases = {
        {Term::createRange(1, 10), Term::createRange(1, 10), true},
        {Term::createRange(1, 10), Term::createRange(1, 11), false},
        {Term(static_cast<signed char>(-1)), Term(static_cast<unsigned char>(255)), false},
        {Term(5), Term(5), true},
        {Term(5), Term(static_cast<short>(5)), false},
        {var("X"), Term(std::string("X")), false},
        {var("X"), negativeX, true},
        {Term(), Term(), true},
        {Term::createArith(var("X"), Term(1), '+'), Term::createArith(var("X"), Term(1), '+'), true},
        {Term::createArith(var("X"), Term(1), '+'), Term::createArith(var("X"), Term(1), '-'), false},
    };
    for (size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cases[i].left == cases[i].right, cases[i].equal);
        EXPECT_EQ(cases[i].left != cases[i].right, !cases[i].equal);
    }
}

TEST(TermTest, HashFollowsTheStorageBytes) {
    EXPECT_EQ(Term().hash(), 0u);
    // The stored byte is widened without its sign, so -1 as a signed char hashes as 255 and as a
    // short as 65535. Two unequal terms can therefore share a hash, and a lookup still needs the
    // equality check.
    EXPECT_EQ(Term(static_cast<signed char>(-1)).hash(), Term(static_cast<unsigned char>(255)).hash());
    EXPECT_EQ(Term(static_cast<signed char>(-1)).hash(), Hash<unsigned long long>(255ULL));
    EXPECT_EQ(Term(static_cast<short>(-1)).hash(), Hash<unsigned long long>(65535ULL));
    EXPECT_EQ(var("X").hash(), Hash<std::string>(std::string("X")));
    EXPECT_EQ(Term(2.5).hash(), Hash<double>(2.5));
    // A range XORs the hashes of its two bounds, each taken as a 64-bit unsigned number, so -1
    // enters as 2^64 - 1.
    EXPECT_EQ(Term::createRange(-1, 2).hash(),
              Hash<unsigned long long>(static_cast<unsigned long long>(-1LL)) ^ Hash<unsigned long long>(2ULL));
    Term arith = Term::createArith(var("X"), Term(3), Operator::ADD);
    EXPECT_EQ(arith.hash(), var("X").hash() ^ Term(3).hash());
    // The operator does not enter the hash: X+3 and X*3 collide, and only equality tells them
    // apart.
    EXPECT_EQ(arith.hash(), Term::createArith(var("X"), Term(3), Operator::MUL).hash());
}

TEST(TermTest, VariablesGroundnessAndAnonymity) {
    Term anonymous = var("_");
    EXPECT_TRUE(anonymous.isAnonymous());
    // The text "_" alone does not make a term anonymous; the variable built from the same text
    // above is.
    EXPECT_FALSE(Term(std::string("_"), false).isAnonymous());
    // Builds X*(Y+_) and then appends -X, so that X occurs twice and an anonymous variable sits
    // inside a nested term.
    Term expression = Term::createArith(var("X"), Term::createArith(var("Y"), var("_"), '+'), '*');
    expression.addInArithTerm(var("X"), '-');
    VariableSet names;
    expression.getVariables(names);
    EXPECT_EQ(names, (VariableSet{"X", "Y"}));
    std::vector<std::string> list;
    expression.getVariablesList(list);
    // The list keeps each occurrence in operand order, while the set above holds X once. Both go
    // down into nested terms and leave out "_".
    EXPECT_EQ(list, (std::vector<std::string>{"X", "Y", "X"}));
    EXPECT_FALSE(expression.isGround());
    EXPECT_TRUE(Term::createArith(Term(1), Term(2), '+').isGround());
    EXPECT_TRUE(expression.containsNestedArith());
    // There is no constant operand here. X+2 below has one, and a bare constant counts through
    // containsOrIsConstant.
    EXPECT_FALSE(expression.containsConstant());
    EXPECT_TRUE(Term::createArith(var("X"), Term(2), '+').containsConstant());
    EXPECT_TRUE(Term(1).containsOrIsConstant());
}

TEST(TermTest, RenamingAndIndependentCopies) {
    Term term = Term::createArith(var("X"), var("Y"), Operator::ADD);
    // The copy owns its operands, so renaming in it leaves the original as X+Y.
    Term copy = term;
    copy.replaceVariable("X", "_");
    EXPECT_EQ(term.toString(), "X+Y");
    EXPECT_EQ(copy.toString(), "_+Y");
    EXPECT_TRUE(copy.operands[0].isAnonymous());
    // Renaming keeps the anonymous flag in step with the name in both directions: X to "_" sets
    // it, and "_" to Z clears it again.
    copy.replaceVariable("_", "Z");
    EXPECT_FALSE(copy.operands[0].isAnonymous());
    EXPECT_EQ(copy.toString(), "Z+Y");

    Term front = Term::createArith(var("A"), var("B"), Operator::MUL);
    // The given operator goes between the new first operand and the old one, so 2 with SUB before
    // A*B gives "2-A*B".
    front.addInArithTermBegin(Term(2), Operator::SUB);
    EXPECT_EQ(front.toString(), "2-A*B");

    // Moving takes the operands along and leaves the source's operand list empty.
    Term moved = std::move(term);
    EXPECT_TRUE(term.operands.empty());
    EXPECT_EQ(moved.toString(), "X+Y");

    Term broken = var("X");
    // Forces a kind that replaceVariable has no branch for, to reach its error.
    broken.type = static_cast<TermType>(4);
    testing_support::expectRaises<NotImplementedException>([&] { broken.replaceVariable("X", "Y"); },
                                                           "Replace variable for term type not supported");
    Term target = var("X");
    testing_support::expectRaises<NotImplementedException>([&] { target.addInArithTerm(Term(1), '\\'); },
                                                           "Invalid operator conversion from char");
    // The operator character is rejected before the operand is stored, so a failed call leaves the
    // term unchanged.
    EXPECT_TRUE(target.operands.empty());
}

} // namespace
} // namespace zelkor
