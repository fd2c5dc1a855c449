// The per-operator comparison tables. Each value row states how two values relate once; every
// operator's expected flag follows from that relation, so the six tables cannot drift apart. Rows
// that must fail fail the same way under every operator.

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>

#include "comparison_test_support.hpp"

namespace zelkor::comparison_test {

namespace {

// 2^63 is 9223372036854775808, one past the largest int64_t and the first value with the top bit
// set. Read as signed, the same bits are negative, so a row such as TWO_63 against TWO_63 - 1
// tells an unsigned comparison from a signed one. The 1 is widened to uint64_t before the shift,
// because shifting a plain int by 63 is undefined.
constexpr uint64_t TWO_63 = uint64_t(1) << 63;
// All 64 bits are set, the same pattern as an int64_t of -1. The rows that put it against -1
// expect GREATER; casting both sides to one 64-bit type would make them equal.
constexpr uint64_t UINT64_MAX_VALUE = std::numeric_limits<uint64_t>::max();
// 2^63 - 1 has no exact double. The nearest one is 9223372036854775808.0, so the row against that
// double expects EQUAL, while the row against the text 9223372036854775807.5, which is compared
// exactly, expects LESS.
constexpr int64_t INT64_MAX_VALUE = std::numeric_limits<int64_t>::max();
// -2^63 shares its bit pattern with TWO_63, so the row pairing the two expects LESS and would turn
// EQUAL if only the bits were compared.
constexpr int64_t INT64_MIN_VALUE = std::numeric_limits<int64_t>::min();
// From 9007199254740992 upwards neighbouring doubles are 2 apart. TWO_53 + 1 lies halfway between
// two of them and rounds to the even one, TWO_53, which is why a bigint of TWO_53 + 1 equals the
// double TWO_53 in the rows below.
constexpr int64_t TWO_53 = int64_t(1) << 53;
// A NaN has no order with any value, itself included, so the row with NaN on both sides is also
// UNORDERED and not EQUAL.
const double NAN_VALUE = std::numeric_limits<double>::quiet_NaN();
// A NaN of float type, so that the float rows hold one in their own storage. It stays a NaN when
// widened to double, which the rows mixing float with double or DECIMAL rely on.
const float FLOAT_NAN = std::numeric_limits<float>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();
// Widening to double keeps it infinite, so it equals INF, whereas the largest finite float would
// stay far below it.
const float FLOAT_INF = std::numeric_limits<float>::infinity();

// The relation reads from left to right: LESS means left is smaller than right. Nothing derives
// the mirrored pair, so where both operand orders matter each needs its own row, with LESS and
// GREATER swapped.
struct RelationRow {
    TypedValue left;
    TypedValue right;
    Relation relation;
};

constexpr Relation LT = Relation::LESS;
constexpr Relation EQ = Relation::EQUAL;
constexpr Relation GT = Relation::GREATER;
// Not less, not equal and not greater. It needs a relation of its own, since filing a NaN row
// under any of the other three would give some operator the wrong expected flag.
constexpr Relation NAN_ROW = Relation::UNORDERED;

// clang-format off
const std::vector<RelationRow>& relationRows() {
    // Built once, on the first call. The last argument of decimal is the stored integer and the
    // one before it the scale: decimal(4, 1, 124) is 12.4 and decimal(10, 2, 1236) is 12.36, so
    // the row expects GREATER, where rounding the second to one digit would give EQUAL. A date is
    // a day count from 1970-01-01, so date(10) is 1970-01-11 and lies after the text 1970-01-06.
    // Texts holding a zero byte pass their length explicitly, because a plain literal would stop
    // at that byte.
    static const std::vector<RelationRow> rows = {
        // One storage type: native comparison in that type.
        {tinyint(-1), tinyint(1), LT},
        {tinyint(-128), tinyint(127), LT},
        {smallint(-32768), smallint(32767), LT},
        {integer(-1), integer(-1), EQ},
        {bigint(-1), bigint(INT64_MIN_VALUE), GT},
        {utinyint(255), utinyint(1), GT},
        {usmallint(65535), usmallint(0), GT},
        {uinteger(4294967295u), uinteger(1), GT},
        {ubigint(TWO_63), ubigint(TWO_63 - 1), GT},
        {ubigint(UINT64_MAX_VALUE), ubigint(0), GT},
        {flt(FLOAT_NAN), flt(1.0f), NAN_ROW},
        {flt(1.0f), flt(FLOAT_NAN), NAN_ROW},
        {flt(FLOAT_NAN), flt(FLOAT_NAN), NAN_ROW},
        {flt(-0.0f), flt(0.0f), EQ},
        {flt(FLOAT_INF), flt(3.4e38f), GT},
        {flt(0.1f), flt(0.1f), EQ},
        {dbl(NAN_VALUE), dbl(1.0), NAN_ROW},
        {dbl(1.0), dbl(NAN_VALUE), NAN_ROW},
        {dbl(NAN_VALUE), dbl(NAN_VALUE), NAN_ROW},
        {dbl(0.0), dbl(-0.0), EQ},
        {dbl(INF), dbl(std::numeric_limits<double>::max()), GT},
        {dbl(-INF), dbl(std::numeric_limits<double>::lowest()), LT},
        {str("abc"), str("abc"), EQ},
        {str("abc"), str("abcd"), LT},
        {str("abc"), str("ab"), GT},
        {str("aaaaaaaaaaaaaaaaaaab"), str("aaaaaaaaaaaaaaaaaaaa"), GT},
        {str("a long string of many bytes"), str("a long string of many bytes"), EQ},
        {str("b"), str("abcdefghijklmnop"), GT},
        {str("\xc3\xa9"), str("z"), GT},
        {str(std::string("a\0b", 3)), str(std::string("a\0a", 3)), GT},
        {str(std::string("a\0", 2)), str("a"), GT},
        {str("aaaaaaaaaaab"), str("aaaaaaaaaaaa"), GT},
        {str("aaaaaaaaaaab"), str("aaaaaaaaaaa"), GT},
        {str(""), str(""), EQ},
        {str("a"), str(""), GT},
        {date(-5), date(3), LT},
        {timestamp(7), timestamp(7), EQ},
        {decimal(9, 2, 150), decimal(9, 2, 150), EQ},
        {decimal(4, 1, -5), decimal(4, 1, 3), LT},
        // Same storage, other logical types: raw stored values.
        {date(10), integer(10), EQ},
        {integer(11), date(10), GT},
        {timestamp(5), bigint(5), EQ},
        {bigint(-1), timestamp(0), LT},
        {boolean(1), utinyint(1), EQ},
        {utinyint(1), boolean(2), LT},
        {hash(TWO_63), ubigint(1), GT},
        {address(5), hash(5), EQ},

        // Integers of different storage types compare by true value.
        {utinyint(255), tinyint(-1), GT},
        {uinteger(4294967295u), integer(-1), GT},
        {ubigint(UINT64_MAX_VALUE), tinyint(-1), GT},
        {ubigint(TWO_63), integer(0), GT},
        {tinyint(0), ubigint(TWO_63), LT},
        {bigint(5), ubigint(UINT64_MAX_VALUE), LT},
        {ubigint(TWO_63), utinyint(0), GT},
        {smallint(256), utinyint(255), GT},
        {smallint(-1), utinyint(255), LT},
        {boolean(2), tinyint(2), EQ},
        {tinyint(1), boolean(1), EQ},
        {smallint(-1), usmallint(65535), LT},
        {integer(2147483647), uinteger(2147483647u), EQ},
        {bigint(INT64_MIN_VALUE), ubigint(TWO_63), LT},
        {bigint(-1), uinteger(4294967295u), LT},
        {bigint(5), ubigint(5), EQ},
        {hash(UINT64_MAX_VALUE), bigint(-1), GT},
        {address(7), smallint(7), EQ},
        {usmallint(65535), tinyint(-1), GT},
        {uinteger(5), ubigint(5), EQ},
        {utinyint(200), usmallint(200), EQ},
        {ubigint(UINT64_MAX_VALUE), utinyint(255), GT},
        {tinyint(-128), smallint(-128), EQ},
        {smallint(-32768), integer(-32768), EQ},
        {integer(-1), bigint(4294967295LL), LT},
        {bigint(INT64_MAX_VALUE), integer(-1), GT},

        // A float side: both sides as double, 64-bit integers rounded to nearest.
        {bigint(TWO_53 + 1), dbl(double(TWO_53)), EQ},
        {dbl(double(TWO_53)), bigint(TWO_53 + 1), EQ},
        {bigint(INT64_MAX_VALUE), dbl(9223372036854775808.0), EQ},
        {ubigint(UINT64_MAX_VALUE), dbl(18446744073709551616.0), EQ},
        {ubigint(TWO_63), dbl(1.0), GT},
        {ubigint(5), dbl(-1.0), GT},
        {flt(0.1f), dbl(0.1), GT},
        {flt(0.5f), dbl(0.5), EQ},
        {uinteger(16777217), flt(16777216.0f), GT},
        {integer(16777217), flt(16777216.0f), GT},
        {tinyint(-4), flt(-4.5f), GT},
        {smallint(3), flt(3.5f), LT},
        {flt(-4.5f), tinyint(-4), LT},
        {flt(16777216.0f), uinteger(16777217), LT},
        {integer(0), dbl(-0.0), EQ},
        {dbl(-0.0), ubigint(0), EQ},
        {tinyint(1), flt(FLOAT_NAN), NAN_ROW},
        {dbl(NAN_VALUE), ubigint(0), NAN_ROW},
        {flt(FLOAT_NAN), dbl(NAN_VALUE), NAN_ROW},
        {flt(FLOAT_INF), dbl(INF), EQ},
        {flt(FLOAT_INF), dbl(-INF), GT},
        {tinyint(-128), flt(-FLOAT_INF), GT},
        {bigint(INT64_MAX_VALUE), dbl(INF), LT},
        {dbl(1.0), boolean(1), EQ},
        {usmallint(7), dbl(7.25), LT},
        {dbl(-1e300), flt(-3.4e38f), LT},

        // A DECIMAL against any other number: exact values.
        {decimal(9, 2, 500), bigint(5), EQ},
        {bigint(5), decimal(9, 2, 500), EQ},
        {decimal(9, 2, 501), smallint(5), GT},
        {decimal(9, 2, 500), integer(5), EQ},
        {integer(5), decimal(9, 2, 499), GT},
        {decimal(4, 2, 100), decimal(4, 1, 100), LT},
        {dbl(2.74), decimal(9, 1, 27), GT},
        {dbl(2.7), decimal(9, 1, 27), EQ},
        {flt(2.9f), decimal(4, 0, 2), GT},
        {decimal(4, 1, 123), decimal(9, 2, 1225), GT},
        {decimal(4, 1, 25), decimal(18, 2, 254), LT},
        {decimal(4, 1, 124), decimal(10, 2, 1236), GT},
        {bigint(100000), decimal(4, 0, 9999), GT},
        {dbl(NAN_VALUE), decimal(9, 2, 0), NAN_ROW},
        {decimal(18, 4, 1), flt(FLOAT_NAN), NAN_ROW},
        {ubigint(UINT64_MAX_VALUE), decimal(18, 0, INT64_MAX_VALUE), GT},
        {decimal(18, 0, -1), ubigint(TWO_63), LT},
        {decimal(18, 18, 2000000000000000000LL), tinyint(2), EQ},
        {decimal(18, 18, 999999999999999999LL), utinyint(1), LT},
        {boolean(1), decimal(4, 1, 10), EQ},
        {hash(5), decimal(9, 1, 50), EQ},
        {decimal(18, 3, -1500), dbl(-1.5), EQ},
        // Decimal texts, read exactly at any length.
        {decimal(9, 2, 150), str("1.5"), EQ},
        {decimal(9, 2, 150), str("150"), LT},
        {decimal(9, 2, -25), str("-0.25"), EQ},
        {decimal(9, 2, 150), str("1.505"), LT},
        {decimal(9, 2, 150), str(" +1.4999e0\t"), GT},
        {decimal(9, 2, 150), str("15e-1"), EQ},
        {decimal(9, 2, 150), str(".5"), GT},
        {decimal(9, 2, 150), str("1e30"), LT},
        {decimal(9, 2, 150), str("-1e30"), GT},
        {decimal(9, 2, 0), str("0.0000000000000000000000001"), LT},
        {decimal(9, 2, 0), str("-0"), EQ},
        {decimal(18, 0, INT64_MAX_VALUE), str("9223372036854775807.5"), LT},

        // STRING with DATE, in either order: the text read as a date.
        {date(10), str("1970-01-06"), GT},
        {str("1970-01-06"), date(10), LT},
        {str("2024-03-05"), date(19787), EQ},
        {date(19787), str(" 2024 03 05 "), EQ},
        {str("1969-12-31"), date(0), LT},
        // STRING with TIMESTAMP or BOOLEAN, in either order: the text read as a value of that type.
        {str("1970-01-01 00:00:00.000001"), timestamp(0), GT},
        {timestamp(0), str("1970-01-01"), EQ},
        {timestamp(-1), str("1969-12-31T23:59:59.999999"), EQ},
        {str("true"), boolean(1), EQ},
        {boolean(0), str(" TRUE "), LT},
        {str("0"), boolean(1), LT},
    };
    return rows;
}

// A pair that must raise an error instead of yielding a flag. It carries no relation, as its
// expectation does not depend on the operator.
struct ErrorRow {
    TypedValue left;
    TypedValue right;
    Expectation::Outcome outcome;
    std::string message;
    // True when the stored value causes the failure, not the pair of types: a DECIMAL compares
    // with the text 1.5 but fails on abc. Such a row can share its outcome and message with a
    // refusal by type, so this flag alone tells them apart. It defaults to false, which lets the
    // refusals by type leave it out.
    bool fromRowData = false;
};

constexpr auto REFUSED = Expectation::Outcome::NOT_IMPLEMENTED;
// Used where the types do compare but the text cannot be read as the date, timestamp or boolean on
// the other side.
constexpr auto UNPARSED = Expectation::Outcome::PARSING;

// Operand order matters here. Text on the left of a DECIMAL is refused, while the same pair with
// the DECIMAL on the left compares and has its rows in relationRows. Do not assume that a swapped
// pair behaves alike.
const std::vector<ErrorRow>& errorRows() {
    // The expected message depends on the pair as well: a DECIMAL beside a date expects
    // EXECUTE_ERROR in both orders, a BIGINT beside a date SELECT_ERROR. For unreadable dates the
    // offending text is appended, so an empty text leaves DATE_ERROR alone.
    static const std::vector<ErrorRow> rows = {
        // Numbers meet neither text nor dates nor timestamps.
        {integer(1), str("1"), REFUSED, SELECT_ERROR},
        {str("1"), integer(1), REFUSED, SELECT_ERROR},
        {smallint(1), date(1), REFUSED, SELECT_ERROR},
        {bigint(1), date(1), REFUSED, SELECT_ERROR},
        {date(1), bigint(1), REFUSED, SELECT_ERROR},
        {integer(1), timestamp(1), REFUSED, SELECT_ERROR},
        {timestamp(1), integer(1), REFUSED, SELECT_ERROR},
        {utinyint(1), str("1"), REFUSED, SELECT_ERROR},
        {uinteger(1), date(1), REFUSED, SELECT_ERROR},
        {usmallint(1), timestamp(1), REFUSED, SELECT_ERROR},
        {str("1"), ubigint(1), REFUSED, SELECT_ERROR},
        {date(1), utinyint(1), REFUSED, SELECT_ERROR},
        {timestamp(1), hash(1), REFUSED, SELECT_ERROR},
        {flt(1), str("1"), REFUSED, SELECT_ERROR},
        {flt(1), date(1), REFUSED, SELECT_ERROR},
        {flt(1), timestamp(1), REFUSED, SELECT_ERROR},
        {str("1"), flt(1), REFUSED, SELECT_ERROR},
        {date(1), flt(1), REFUSED, SELECT_ERROR},
        {timestamp(1), flt(1), REFUSED, SELECT_ERROR},
        {dbl(1), str("1"), REFUSED, SELECT_ERROR},
        {dbl(1), date(1), REFUSED, SELECT_ERROR},
        {dbl(1), timestamp(1), REFUSED, SELECT_ERROR},
        {str("1"), dbl(1), REFUSED, SELECT_ERROR},
        {date(1), dbl(1), REFUSED, SELECT_ERROR},
        {timestamp(1), dbl(1), REFUSED, SELECT_ERROR},
        // Text meets dates, timestamps and booleans (and text); these meet text and their own storage.
        {str("1.5"), decimal(9, 2, 150), REFUSED, SELECT_ERROR},
        {date(0), timestamp(0), REFUSED, SELECT_ERROR},
        {timestamp(0), date(0), REFUSED, SELECT_ERROR},
        {date(1), decimal(18, 2, 1), REFUSED, SELECT_ERROR},
        {timestamp(1), decimal(9, 2, 1), REFUSED, SELECT_ERROR},
        // STRUCT and UNKNOWN meet nothing.
        {structValue(), integer(1), REFUSED, SELECT_ERROR},
        {integer(1), structValue(), REFUSED, SELECT_ERROR},
        {structValue(), structValue(), REFUSED, SELECT_ERROR},
        {decimal(9, 2, 1), structValue(), REFUSED, SELECT_ERROR},
        {str("a"), structValue(), REFUSED, SELECT_ERROR},
        {date(1), structValue(), REFUSED, SELECT_ERROR},
        {unknownValue(), unknownValue(), REFUSED, SELECT_ERROR},
        {dbl(1), unknownValue(), REFUSED, SELECT_ERROR},
        // A DECIMAL against text that is no number.
        {decimal(9, 2, 1), str("abc"), REFUSED, SELECT_ERROR, true},
        {decimal(9, 2, 1), str("1.5.1"), REFUSED, SELECT_ERROR, true},
        {decimal(9, 2, 1), str(""), REFUSED, SELECT_ERROR, true},
        {decimal(9, 2, 1), str("1e"), REFUSED, SELECT_ERROR, true},
        // A DECIMAL against a date or timestamp: the cast service's own refusal.
        {decimal(18, 2, 1), date(1), REFUSED, EXECUTE_ERROR},
        {decimal(9, 2, 1), date(1), REFUSED, EXECUTE_ERROR},
        {date(1), decimal(9, 2, 1), REFUSED, EXECUTE_ERROR},
        {decimal(9, 2, 1), timestamp(1), REFUSED, EXECUTE_ERROR},
        {timestamp(1), decimal(18, 2, 1), REFUSED, EXECUTE_ERROR},
        // Text that is no date.
        {str("2024-3-05x"), date(0), UNPARSED, DATE_ERROR + "2024-3-05x", true},
        {date(0), str(""), UNPARSED, DATE_ERROR, true},
        {str("1970-01-01 00:00"), timestamp(0), UNPARSED, "Error parsing string to timestamp: 1970-01-01 00:00", true},
        {boolean(1), str("yes"), UNPARSED, "Error parsing string to boolean: yes", true},
    };
    return rows;
}
// clang-format on

std::vector<Case> buildTable(Op op) {
    // Value rows go in first and error rows second, in the same order for every operator. A given
    // index therefore names the same pair of operands in all the tables.
    std::vector<Case> table;
    for (const RelationRow& row : relationRows()) {
        // The only step that depends on the operator. The row of tinyint -1 and 1 is LESS, so it
        // becomes TRUE for a less-than operator and FALSE for a greater-than one.
        const auto outcome = holds(op, row.relation) ? Expectation::Outcome::TRUE : Expectation::Outcome::FALSE;
        table.push_back({row.left, row.right, {outcome, ""}});
    }
    // op is not consulted in this loop, which is what gives every operator identical failures.
    for (const ErrorRow& row : errorRows()) {
        table.push_back({row.left, row.right, {row.outcome, row.message, row.fromRowData}});
    }
    return table;
}

} // namespace

// Returns a reference into a map that lives until the program exits and is not changed once built,
// so callers may keep it.
const std::vector<Case>& comparisonTable(Op op) {
    // The lambda runs once, on the first call, and builds the tables of all operators together;
    // later calls only look one up. Initialisation of a local static is thread-safe, so concurrent
    // first calls wait for the finished map.
    static const std::map<Op, std::vector<Case>> tables = [] {
        std::map<Op, std::vector<Case>> all;
        // ALL_OPS decides which keys exist, so an operator missing from it gets no table.
        for (Op each : ALL_OPS) {
            all[each] = buildTable(each);
        }
        return all;
    }();
    // The map is const, which rules out operator[]. For an operator without a table, at throws
    // std::out_of_range, so a test cannot pass by looping over an empty table.
    return tables.at(op);
}

} // namespace zelkor::comparison_test
