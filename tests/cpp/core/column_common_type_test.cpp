/*
 * Checks getColumnCommonType against a table of type pairs, each with the type both sides can be
 * stored in, or UNKNOWN when there is none. One loop asks for every pair in both orders, so a pair
 * is listed once and its mirror image is covered too. UNKNOWN as an input gives way to the other
 * type; it means "no shared type" only as a result.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/types.hpp"

namespace zelkor {
namespace {

struct Case {
    LogicalType left;
    LogicalType right;
    LogicalType expected; // UNKNOWN: the two never share a stored column
};

TEST(ColumnCommonType, StringsDatesAndBooleansMeetOnlyTheirOwnTypeAndUnsignedNeverWraps) {
    const LogicalType unknown = LogicalTypeId::UNKNOWN;
    const LogicalType date = LogicalType::createDate();
    const LogicalType timestamp = LogicalType::createTimestamp();
    // Signed with unsigned needs a signed type that holds both ranges: UTINYINT reaches 255 and
    // TINYINT -128, so they meet in SMALLINT. UBIGINT with TINYINT has no such type and gives
    // UNKNOWN, while UBIGINT with the unsigned UTINYINT stays UBIGINT.
    const std::vector<Case> cases = {
        {LogicalTypeId::STRING, LogicalTypeId::STRING, LogicalTypeId::STRING},
        {LogicalTypeId::STRING, LogicalTypeId::DOUBLE, unknown},
        {LogicalTypeId::FLOAT, LogicalTypeId::STRING, unknown},
        {LogicalTypeId::STRING, LogicalTypeId::UTINYINT, unknown},
        {LogicalTypeId::STRING, LogicalType::createDecimal(18, 2), unknown},
        {LogicalTypeId::BOOLEAN, LogicalTypeId::BIGINT, unknown},
        {LogicalTypeId::BOOLEAN, LogicalTypeId::BOOLEAN, LogicalTypeId::BOOLEAN},
        {timestamp, LogicalTypeId::DOUBLE, unknown},
        {date, LogicalTypeId::INTEGER, unknown},
        {date, timestamp, unknown},
        {date, date, date},
        {unknown, LogicalTypeId::STRING, LogicalTypeId::STRING},
        {LogicalTypeId::DOUBLE, unknown, LogicalTypeId::DOUBLE},
        {LogicalTypeId::UTINYINT, LogicalTypeId::DOUBLE, LogicalTypeId::DOUBLE},
        {LogicalTypeId::FLOAT, LogicalTypeId::BIGINT, LogicalTypeId::DOUBLE},
        {LogicalTypeId::UBIGINT, LogicalTypeId::DOUBLE, LogicalTypeId::DOUBLE},
        {LogicalTypeId::UTINYINT, LogicalTypeId::TINYINT, LogicalTypeId::SMALLINT},
        {LogicalTypeId::USMALLINT, LogicalTypeId::TINYINT, LogicalTypeId::INTEGER},
        {LogicalTypeId::UINTEGER, LogicalTypeId::SMALLINT, LogicalTypeId::BIGINT},
        {LogicalTypeId::UBIGINT, LogicalTypeId::TINYINT, unknown},
        {LogicalTypeId::BIGINT, LogicalTypeId::UBIGINT, unknown},
        {LogicalTypeId::UBIGINT, LogicalTypeId::UTINYINT, LogicalTypeId::UBIGINT},
        {LogicalTypeId::INTEGER, LogicalTypeId::BIGINT, LogicalTypeId::BIGINT},
        {LogicalType::createDecimal(18, 2), LogicalTypeId::INTEGER, LogicalType::createDecimal(18, 2)},
        {LogicalType::createDecimal(18, 2), LogicalTypeId::DOUBLE, LogicalTypeId::DOUBLE},
    };
    for (const Case& c : cases) {
        // The rows share the same two checks, so the trace is what tells which pair failed.
        SCOPED_TRACE(c.left.toString() + " with " + c.right.toString());
        EXPECT_TRUE(getColumnCommonType(c.left, c.right) == c.expected)
            << getColumnCommonType(c.left, c.right).toString() << " instead of " << c.expected.toString();
        // The meeting does not depend on which side is stored.
        EXPECT_TRUE(getColumnCommonType(c.right, c.left) == c.expected);
    }
}

} // namespace
} // namespace zelkor
