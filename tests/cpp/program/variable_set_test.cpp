// Variable sets: membership is decided by the whole name, never by the packed prefix alone.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "program/variable_set.hpp"

namespace zelkor {
namespace {

TEST(VariableSetTest, NamesAreTheSameOnlyWhenEqualWhole) {
    struct Case {
        const char* name;
        std::string first;
        std::string second;
        bool same;
    };
    // The explicit length 2 keeps the zero byte in the string, since building it from the bare
    // literal would stop at that byte. The last pair has 300 bytes each and differs only in the
    // final one.
    const std::vector<Case> cases = {
        {"equal short names", "X", "X", true},
        {"short names differing in one byte", "X1", "X2", false},
        {"a name and its prefix", "Abc", "Ab", false},
        {"the empty name and a one-byte name", "", "A", false},
        {"a trailing zero byte is a byte of its own", std::string("A\0", 2), "A", false},
        {"equal long names", "#ARITH_LONG_NAME", "#ARITH_LONG_NAME", true},
        {"long names of one length sharing seven bytes", "Variable1", "Variable2", false},
        {"long names differing in length only after seven bytes", "Variable1", "Variable10", false},
        {"names longer than 255 bytes of one length", std::string(300, 'a'), std::string(299, 'a') + "b", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VariableSet set;
        EXPECT_TRUE(set.insert(c.first));
        // insert returns true only for a name that was not there yet, so the second call mirrors
        // c.same.
        EXPECT_EQ(set.insert(c.second), !c.same);
        EXPECT_EQ(set.size(), c.same ? 1u : 2u);
        EXPECT_TRUE(set.contains(c.second));
        EXPECT_EQ(set.erase(c.first), true);
        // Erasing the first name must leave a merely similar second name in place. It disappears
        // only when both were the same entry.
        EXPECT_EQ(set.contains(c.second), !c.same);
        EXPECT_FALSE(set.contains(c.first));
    }
}

TEST(VariableSetTest, KeepsInsertionOrderAndComparesAsASet) {
    VariableSet set;
    // The repeated Y and X add nothing and do not move: each name keeps the place of its first
    // insertion.
    for (const char* name : {"Y", "X", "#ARITH0", "Y", "LongVariableName", "X"}) {
        set.insert(name);
    }
    EXPECT_EQ(std::vector<std::string>(set.begin(), set.end()),
              (std::vector<std::string>{"Y", "X", "#ARITH0", "LongVariableName"}));
    EXPECT_EQ(set, (VariableSet{"LongVariableName", "#ARITH0", "X", "Y"}));
    EXPECT_NE(set, (VariableSet{"LongVariableName", "#ARITH0", "X"}));
    // This set has the same size as the other and differs in one name, so comparing sizes alone
    // would not tell them apart.
    EXPECT_NE(set, (VariableSet{"LongVariableName", "#ARITH0", "X", "Z"}));
    EXPECT_FALSE(set.erase("Z"));
    set.clear();
    EXPECT_TRUE(set.empty());
    EXPECT_FALSE(set.contains("Y"));
}

} // namespace
} // namespace zelkor
