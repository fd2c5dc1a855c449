// The decimal-float switches guard their own contract: a floating side that is
// neither FLOAT nor DOUBLE is refused with the switch's message, nothing written.
#include <gtest/gtest.h>

#include "arithmetic_table.hpp"
#include "core/error_handler.hpp"
#include "kernels/arithmetic/arithmetic_decimal.hpp"
#include "test_support.hpp"

using namespace zelkor;
using namespace zelkor::arith_test;

namespace {

TEST(DecimalFloatSwitch, RefusesAFloatSideThatIsNotFloatOrDouble) {
    Vector decimal = makeConstant(DEC(4, 2), 1234);
    Vector integer = makeConstant(I32, 1);
    Vector result = makeResult(F64, 1);
    testing_support::expectRaises<NotImplementedException>(
        [&] { arithmeticDecimalFloatSwitch<Sum, int16_t>(decimal, integer, result, 1); },
        "Unimplemented right type for decimal-float operation!");
    testing_support::expectRaises<NotImplementedException>(
        [&] { arithmeticFloatDecimalSwitch<Sum, int16_t>(integer, decimal, result, 1); },
        "Unimplemented left type for float-decimal operation!");
    EXPECT_TRUE(untouchedFrom(result, 0, 1));
}

} // namespace
