// The vector cast of text to an integer, the one casts, comparisons and CSV columns of given types use: a text
// in exponent form converts only when its value is a whole number.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cast_test_support.hpp"
#include "core/value.hpp"
#include "kernels/cast/vector_cast.hpp"

using namespace zelkor;
using namespace zelkor::cast_testing;

namespace {

struct TextCase {
    const char* text;
    LogicalTypeId to;
    bool ok;
    int64_t value; // when ok
};

TEST(TextToIntegerCastTest, ExponentFormsConvertOnlyWhenWhole) {
    const std::vector<TextCase> cases = {
        {"1e3", LogicalTypeId::BIGINT, true, 1000},
        {"15e-1", LogicalTypeId::BIGINT, false, 0},
        {"1e-5", LogicalTypeId::BIGINT, false, 0},
        {"1e-05", LogicalTypeId::INTEGER, false, 0},
        {"5e-324", LogicalTypeId::BIGINT, false, 0},
        {"20e-1", LogicalTypeId::SMALLINT, true, 2},
        {"-150e-2", LogicalTypeId::BIGINT, false, 0},
        {"-1500e-3", LogicalTypeId::BIGINT, false, 0},
        {"-3000e-3", LogicalTypeId::BIGINT, true, -3},
        {"25e-1", LogicalTypeId::UBIGINT, false, 0},
        {"40e-1", LogicalTypeId::UTINYINT, true, 4},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " -> " + typeOf(c.to).toString());
        Vector source(typeOf(LogicalTypeId::STRING), STANDARD_VECTOR_SIZE);
        source.setValue(0, Value(std::string(c.text)));
        Vector result(typeOf(c.to), STANDARD_VECTOR_SIZE);
        std::string error;
        EXPECT_EQ(VectorOperations::tryCast(source, result, 1, &error), c.ok) << error;
        if (c.ok) {
            EXPECT_EQ(result.getValue(0).cast(PhysicalType::BIGINT), Value(c.value)) << result.getValue(0).toString();
        } else {
            EXPECT_EQ(error, "Error during conversion!");
        }
    }
}

} // namespace
