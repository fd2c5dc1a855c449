#pragma once

// Building blocks of the zone-map tests.

#include <gtest/gtest.h>

#include <cstdint>

#include "core/date.hpp"

namespace zelkor::zonemap_test {

// The day number of a calendar date, for DATE bounds.
inline int32_t dayOf(int year, int month, int day) {
    int32_t result = 0;
    EXPECT_TRUE(Date::tryFromDate(year, month, day, result));
    return result;
}

} // namespace zelkor::zonemap_test
