// Predicates, their map key, and the names of generated aggregate predicates.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/error_handler.hpp"
#include "core/hash.hpp"
#include "program/predicate.hpp"
#include "test_support.hpp"

namespace zelkor {
namespace {

// Flags start as internal, solved and neither edb nor distinct. The label joins name and arity
// with two colons, so "edge" with arity 2 gives "edge::2", while toString prints the name alone.
TEST(PredicateTest, FlagsLabelsEqualityAndHash) {
    Predicate p("edge", 2);
    EXPECT_TRUE(p.isInternal());
    EXPECT_TRUE(p.isSolved());
    EXPECT_FALSE(p.isEdb());
    EXPECT_FALSE(p.isDistinct());
    p.setInternal(false);
    p.setDistinct();
    EXPECT_FALSE(p.isInternal());
    EXPECT_TRUE(p.isDistinct());
    EXPECT_EQ(p.getLabel(), "edge::2");
    EXPECT_EQ(p.toString(), "edge");

    // p has been made distinct and non-internal by now and same has not, yet they are equal and
    // hash alike: identity is name plus arity, and the flags stay out of it.
    Predicate same("edge", 2);
    Predicate otherArity("edge", 1);
    EXPECT_TRUE(p == same);
    EXPECT_EQ(p.hash(), same.hash());
    EXPECT_TRUE(p != otherArity);
    EXPECT_NE(p.hash(), otherArity.hash());
    EXPECT_EQ(p.hash(), Hash<const char*>("edge") ^ Hash<unsigned long long>(2ULL));

    // The predicate keeps its own copy of the name.
    std::string name = "temp";
    Predicate copied(name.c_str(), 0);
    name[0] = 'X';
    EXPECT_STREQ(copied.getName(), "temp");

    // The text sits in a separate buffer, so a and b hold the same characters from different
    // addresses. Their equality and equal hashes show that the key works on the text and not on
    // the pointer.
    std::string sameText = "edge";
    PredicateMapEntry a{"edge", 2};
    PredicateMapEntry b{sameText.c_str(), 2};
    PredicateMapEntry c{"edge", 3};
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a == c);
    EXPECT_EQ(PredicateMapEntry::PEHash()(a), PredicateMapEntry::PEHash()(b));
    // In the map key the arity enters as a plain product with HASH_MULTIPLIER, XORed with the hash
    // of the name.
    EXPECT_EQ(PredicateMapEntry::PEHash()(a), Hash<const char*>("edge") ^ (2ULL * HASH_MULTIPLIER));
}

TEST(PredicateTest, AggregateNamesBuildAndReadBack) {
    struct Case {
        unsigned long long id;
        std::vector<unsigned long long> groups;
        std::vector<unsigned long long> payloads;
        std::vector<std::string> functions;
        bool distinct;
        std::string name;
    };
    // The id follows #AGG directly, then come DISTINCT, the functions, GROUPS and PAYLOADS. An
    // empty list drops its marker too, so id 7 with neither list ends after "#max".
    const std::vector<Case> cases = {
        {3, {0, 2}, {1, 3}, {"#count", "#sum"}, false, "#AGG3_#count_#sum_GROUPS_0_2_PAYLOADS_1_3"},
        {0, {}, {0}, {"#sum"}, true, "#AGG0_DISTINCT_#sum_PAYLOADS_0"},
        {7, {}, {}, {"#max"}, true, "#AGG7_DISTINCT_#max"},
        {12, {4}, {}, {"#min"}, false, "#AGG12_#min_GROUPS_4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The info constructor empties the vectors it is given, so it gets copies and c stays
        // whole for the comparisons after parsing.
        std::vector<unsigned long long> groups = c.groups;
        std::vector<unsigned long long> payloads = c.payloads;
        std::vector<std::string> functions = c.functions;
        Predicate::AggregatePredicateInfo info(c.id, groups, payloads, functions, c.distinct);
        EXPECT_TRUE(groups.empty());
        EXPECT_TRUE(functions.empty());
        std::string name = Predicate::buildAggregateInternalPredicate(info);
        EXPECT_EQ(name, c.name);
        Predicate::AggregatePredicateInfo back = Predicate::parseAggregateInternalPredicate(name);
        // The id is not read back: a name built with id 12 still parses to id 0.
        EXPECT_EQ(back.id, 0u);
        EXPECT_EQ(back.groups, c.groups);
        EXPECT_EQ(back.payloads, c.payloads);
        EXPECT_EQ(back.functions, c.functions);
        EXPECT_EQ(back.distinct, c.distinct);
    }
    // The builder writes GROUPS first, but the parser takes the two sections in either order.
    Predicate::AggregatePredicateInfo swapped =
        Predicate::parseAggregateInternalPredicate("#AGG1_#sum_PAYLOADS_5_GROUPS_6_7");
    EXPECT_EQ(swapped.payloads, std::vector<unsigned long long>{5});
    EXPECT_EQ(swapped.groups, (std::vector<unsigned long long>{6, 7}));
}

TEST(PredicateTest, MalformedAggregateNamesRaiseGenericErrors) {
    // The bad list items are a letter, a negative number, a number beyond 32 bits, and an empty
    // item between two underscores. The error text repeats the whole name.
    for (const char* name : {"#AGG1_#sum_GROUPS_x", "#AGG1_#sum_PAYLOADS_-1", "#AGG1_#sum_GROUPS_99999999999",
                             "#AGG1_#sum_GROUPS__3"}) {
        SCOPED_TRACE(name);
        testing_support::expectRaises<GenericException>(
            [&] { Predicate::parseAggregateInternalPredicate(name); },
            std::string("Malformed aggregate predicate name: ") + name);
    }
}

} // namespace
} // namespace zelkor
