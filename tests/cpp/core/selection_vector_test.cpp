/*
 * Checks that a selection sliced by another composes position by position, that a slice gets its
 * own array while a plain copy shares its entries, and that identity and foreign-memory selections
 * print as empty text.
 */
#include <gtest/gtest.h>

#include "core/error_handler.hpp"
#include "core/selection_vector.hpp"
#include "test_support.hpp"

using namespace zelkor;
using testing_support::makeSelection;

TEST(SelectionVectorTest, SliceComposes) {
    SelectionVector outer = makeSelection({4, 7, 9});
    SelectionVector inner = makeSelection({2, 0});
    // Each entry of inner is a position in outer: 2 picks outer[2] = 9, then 0 picks outer[0] = 4.
    SelectionVector composed(outer.slice(inner, 2));
    EXPECT_EQ(composed.get(0), 9u);
    EXPECT_EQ(composed.get(1), 4u);

    SelectionVector identity;
    SelectionVector fromIdentity(identity.slice(inner, 2));
    EXPECT_EQ(fromIdentity.toString(2), "2, 0, ");
    SelectionVector byIdentity(outer.slice(identity, 3));
    EXPECT_EQ(byIdentity.toString(3), "4, 7, 9, ");
    EXPECT_NE(byIdentity.data(), outer.data()) << "a slice owns its own array";
}

TEST(SelectionVectorTest, IdentityAndForeignMemory) {
    SelectionVector identity;
    EXPECT_EQ(identity.get(17), 17u);
    EXPECT_EQ(identity.toString(3), "");
    sel_t foreign[2] = {1, 2};
    EXPECT_EQ(SelectionVector(foreign).toString(2), "");
    EXPECT_THROW(identity.set(0, 1), NotImplementedException);
}

TEST(SelectionVectorTest, CopiesShareEntries) {
    SelectionVector a = makeSelection({3, 5, 8});
    SelectionVector b = a;
    // The write goes through b and is read back through a.
    b.set(0, 42);
    EXPECT_EQ(a.get(0), 42u);
    EXPECT_EQ(a.toString(3), "42, 5, 8, ");
}
