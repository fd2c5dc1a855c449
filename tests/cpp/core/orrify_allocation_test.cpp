// Read views are taken once per column per chunk on every hot path: for the common
// kinds they must not allocate.
#include <gtest/gtest.h>

#include "core/vector.hpp"
#include "counting_allocator.hpp"

using testing_support::allocationCount;
using testing_support::countingEnabled;

using namespace zelkor;

namespace {
uint64_t allocationsOf(Vector& v, uint64_t count) {
    VectorData view;
    allocationCount = 0;
    countingEnabled = true;
    v.orrify(count, view);
    countingEnabled = false;
    return allocationCount;
}
} // namespace

TEST(OrrifyAllocationTest, CommonKindsAllocateNothing) {
    Vector flat(LogicalType(LogicalTypeId::BIGINT), STANDARD_VECTOR_SIZE);
    EXPECT_EQ(allocationsOf(flat, STANDARD_VECTOR_SIZE), 0u);

    SelectionVector sel(STANDARD_VECTOR_SIZE);
    for (sel_t i = 0; i < STANDARD_VECTOR_SIZE; i++) {
        sel.set(i, i);
    }
    Vector dict(flat, sel, STANDARD_VECTOR_SIZE);
    EXPECT_EQ(allocationsOf(dict, STANDARD_VECTOR_SIZE), 0u);

    Vector constant(Value(int64_t(1)));
    EXPECT_EQ(allocationsOf(constant, STANDARD_VECTOR_SIZE), 0u);
    // The counter itself works: a large constant needs its own zero selection.
    EXPECT_GT(allocationsOf(constant, STANDARD_VECTOR_SIZE + 1), 0u);
}
