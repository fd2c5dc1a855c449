/*
 * Holds expected results for arithmetic kernels as literal cases, so a change in wrapping,
 * rounding, saturation or refusal shows up as a row that no longer matches. Two functions return
 * the cases by value, one across all type families and one concentrating on DECIMAL scales, and
 * each call builds a fresh list. Every row comes from one of three small builders: a stored
 * result, a refusal decided by the types, or an overflow decided by the operand values. The named
 * types and numeric limits at namespace scope are shared by both lists. The printing helpers at
 * the end turn a row into a readable test label.
 */
#pragma once

// The hand-written table of arithmetic rows: (operator, left type, right type,
// result type, left, right) -> the stored result, or the refusal message.

#include <optional>
#include <string>
#include <vector>

#include "arithmetic_fixtures.hpp"

namespace zelkor::arith_test {

// An aggregate filled by position in the three builders, so reordering or inserting a field means
// changing all of them. A row carries either an expected value or a refusal message, and overflows
// is true only together with a message.
struct Row {
    Op op;
    LogicalType left;
    LogicalType right;
    // Part of the case, not just a container for the answer: -128 / -1 gives -128 into TINYINT
    // (128 wraps), 128 into SMALLINT, and 0 into UTINYINT, where the operands first become 128 and
    // 255.
    LogicalType result;
    // Operands are given as stored, each in its own type. For a DECIMAL that is the unscaled
    // integer, so 150 in DECIMAL(4, 2) means 1.50, while a plain 150 in SMALLINT means 150.
    Num l;
    Num r;
    // Some rows expect NaN and some expect -0.0. A plain floating == would fail the first, since
    // NaN equals nothing, and would accept +0.0 for the second.
    std::optional<Num> expected; // empty for a refusal
    std::string refusal;         // the message of a refused row
    bool overflows = false;      // a DECIMAL result its type cannot hold: refusal is the error's message
};

inline LogicalType T(LogicalTypeId id) { return LogicalType(id); }
// Width decides the storage the rows count on: dividing by zero yields 32767 at width 4,
// 2147483647 at width 9 and 9223372036854775807 at width 18, the maxima of 16, 32 and 64 bits.
// Scale only places the decimal point.
inline LogicalType DEC(int width, int scale) { return LogicalType::createDecimal(width, scale); }

// A float operand headed for this type is truncated and clamped to the int32 range, not to 8 bits,
// and the result wraps afterwards. 5 + 1e10 becomes 5 + 2147483647, whose low 8 bits are 4.
inline const LogicalType I8 = T(LogicalTypeId::TINYINT);
inline const LogicalType I16 = T(LogicalTypeId::SMALLINT);
inline const LogicalType I32 = T(LogicalTypeId::INTEGER);
inline const LogicalType I64 = T(LogicalTypeId::BIGINT);
// Integer operands take the result's bits before a division or modulo, so signs can vanish: -128 %
// -1 into this type is 128 % 255 = 128, whereas into SMALLINT it is 0.
inline const LogicalType U8 = T(LogicalTypeId::UTINYINT);
inline const LogicalType U16 = T(LogicalTypeId::USMALLINT);
// Floats saturate to this type's own range, unlike the narrower unsigned types. Adding -1.5 to 5
// gives 5 here, because -1 clamps to 0, but gives 4 into UTINYINT, where -1 survives the int32
// clamp.
inline const LogicalType U32 = T(LogicalTypeId::UINTEGER);
inline const LogicalType U64 = T(LogicalTypeId::UBIGINT);
// The rows treat HASH as a plain unsigned 64-bit number that wraps: U64_MAX + 2 gives 1.
inline const LogicalType HASH_T = T(LogicalTypeId::HASH);
inline const LogicalType ADDRESS_T = T(LogicalTypeId::ADDRESS);
// An integer operand is rounded once, straight to float. 2^62 + 2^38 + 1 lies just above the
// midpoint between two floats and must become 2^62 + 2^39; passing through double would drop the 1
// and the tie would then round down to 2^62.
inline const LogicalType F32 = T(LogicalTypeId::FLOAT);
inline const LogicalType F64 = T(LogicalTypeId::DOUBLE);
inline const LogicalType DATE_T = LogicalType::createDate();
inline const LogicalType TIMESTAMP_T = LogicalType::createTimestamp();
// BOOLEAN and STRING appear in refusal rows only, as an operand or as the result type.
inline const LogicalType BOOL_T = T(LogicalTypeId::BOOLEAN);
inline const LogicalType STRING_T = T(LogicalTypeId::STRING);

inline const std::string UNIMPLEMENTED = "Unimplemented type for execute operation!";
// Also the message when each scale is allowed but the combined shift exceeds 18. A product of two
// scale 10 operands into scale 0 shifts by 20, and a SMALLINT divided by scale 10 into scale 10
// needs 10 + 10 - 0 = 20. A shift of exactly 18 is accepted; 10^19 would no longer fit a signed
// 64-bit integer.
inline const std::string SCALE_REFUSED = "DECIMAL scale > 18 not supported!";

// The expected value is what the result type stores after wrapping or rescaling, not the
// mathematical answer: 127 + 1 in TINYINT is written as -128, and 1.50 * 2.0 into DECIMAL(18, 2)
// as 300.
inline Row ok(Op op, LogicalType left, LogicalType right, LogicalType result, Num l, Num r, Num expected) {
    return {op, std::move(left), std::move(right), std::move(result), l, r, expected, {}};
}

// Both operands are fixed at 0, so this builder suits only refusals that follow from the operator
// and types. One that depends on the operand values belongs in overflowed, which keeps them and
// sets the flag.
inline Row refused(Op op, LogicalType left, LogicalType right, LogicalType result, std::string message = UNIMPLEMENTED) {
    return {op, std::move(left), std::move(right), std::move(result), 0, 0, std::nullopt, std::move(message)};
}

// A DECIMAL result its type cannot hold: the call is refused, naming the exact value ("" where it has none).
inline Row overflowed(Op op, LogicalType left, LogicalType right, LogicalType result, Num l, Num r,
                      const std::string& value) {
    // Must run before the return statement, which moves result away. The value is text at the
    // result's scale, so 9999 + 9999 into DECIMAL(4, 1) is "19998.0"; an empty one also drops the
    // ": " separator.
    std::string message = "Type mismatch: a computed value does not fit " + decimalTypeText(result) +
                          (value.empty() ? "" : ": " + value);
    return {op, std::move(left), std::move(right), std::move(result), l, r, std::nullopt, std::move(message), true};
}

// As an operand of an integer result it saturates. In -1 / INF into UINTEGER both sides become
// 4294967295, so the quotient is 1.
constexpr double INF = std::numeric_limits<double>::infinity();
// As an operand of an integer or DECIMAL result it counts as 0, so a NaN divisor takes the
// division by zero path and yields the storage maximum for a DECIMAL.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
// Dividing this by -1 overflows in C++, so the rows pin the outcome: the quotient wraps back to
// the minimum and the remainder is 0.
constexpr int64_t I64_MIN = std::numeric_limits<int64_t>::min();
constexpr int32_t I32_MIN = std::numeric_limits<int32_t>::min();
// Has no exact double, so adding it to -1 in a DOUBLE result gives 2^64: the operand rounds up to
// 2^64 and subtracting 1 is lost in rounding.
constexpr uint64_t U64_MAX = std::numeric_limits<uint64_t>::max();

// Every row of the table, by operator.
inline std::vector<Row> tableRows() {
    using enum Op;
    // Local names read as width, then scale. The same scheme is used in decimalRows.
    const LogicalType D4_2 = DEC(4, 2), D4_1 = DEC(4, 1), D4_0 = DEC(4, 0), D9_2 = DEC(9, 2), D9_1 = DEC(9, 1),
                      D9_3 = DEC(9, 3), D9_0 = DEC(9, 0), D18_0 = DEC(18, 0), D18_2 = DEC(18, 2), D18_3 = DEC(18, 3),
                      D18_5 = DEC(18, 5);
    // Some DECIMAL cases, such as 1.50 * 2.0 into three different scales, also stand in
    // decimalRows, so a changed rule has to be updated in both lists. In division and modulo a
    // float keeps its saturated value even for a narrow result: 100 / 300.0 into TINYINT is 0,
    // whereas wrapping 300 to 44 first would give 2.
    return {
        // Routing.
        ok(SUM, I32, I32, I64, 2147483647, 1, 2147483648LL),
        ok(DIFFERENCE, DATE_T, DATE_T, DATE_T, 20000, 19000, 1000),
        ok(DIFFERENCE, TIMESTAMP_T, TIMESTAMP_T, TIMESTAMP_T, 86400000000LL, 1, 86399999999LL),
        // Two DATEs or two TIMESTAMPs into a number: the days or microseconds between them.
        ok(DIFFERENCE, DATE_T, DATE_T, I64, 18263, 18264, -1),
        ok(DIFFERENCE, DATE_T, DATE_T, I64, -5, 2147483647, -2147483652LL),
        ok(DIFFERENCE, TIMESTAMP_T, TIMESTAMP_T, I64, 86400000000LL, -1, 86400000001LL),
        ok(DIFFERENCE, TIMESTAMP_T, TIMESTAMP_T, F64, 3, 1, 2.0),
        ok(LAND, HASH_T, U64, U64, 0xDEADBEEFCAFEF00DULL, 1023, 13),
        ok(LAND, ADDRESS_T, U64, HASH_T, 0xFFULL, 0x0F, 0x0F),
        ok(SUM, U64, HASH_T, HASH_T, U64_MAX, 2, 1),

        // Same type.
        ok(SUM, I8, I8, I8, 127, 1, -128),
        ok(DIFFERENCE, I8, I8, I8, -128, 1, 127),
        ok(DOT, I8, I8, I8, 16, 16, 0),
        ok(DIVISION, I8, I8, I8, -128, -1, -128),
        ok(MODULO, I8, I8, I8, -128, -1, 0),
        ok(DIFFERENCE, U8, U8, U8, 0, 1, 255),
        ok(SUM, U8, U8, U8, 200, 100, 44),
        ok(DIVISION, I32, I32, I32, 7, 0, 0),
        ok(MODULO, I32, I32, I32, 7, 0, 7),
        ok(DIVISION, I32, I32, I32, -7, 2, -3),
        ok(MODULO, I32, I32, I32, -7, 2, -1),
        ok(MODULO, I32, I32, I32, 7, -2, 1),
        ok(DIVISION, I32, I32, I32, I32_MIN, -1, I32_MIN),
        ok(MODULO, I32, I32, I32, I32_MIN, -1, 0),
        ok(DIVISION, I64, I64, I64, I64_MIN, -1, I64_MIN),
        ok(MODULO, I64, I64, I64, I64_MIN, -1, 0),
        ok(DOT, I64, I64, I64, 0x100000001LL, 0x100000001LL, 0x200000001LL),
        ok(DIVISION, U64, U64, U64, 7, 0, 0),
        ok(MODULO, U64, U64, U64, 7, 0, 7),
        ok(LAND, U64, U64, U64, 0xDEADBEEFULL, 0xFFFF, 0xBEEF),
        ok(LAND, I16, I16, I16, -1, 255, 255),
        ok(MODULO, F32, F32, F32, 5.5, 2.0, 1.5),
        ok(MODULO, F32, F32, F32, -5.5, 2.0, -1.5),
        ok(MODULO, F32, F32, F32, 5.5, 0.0, NaN),
        ok(DIVISION, F32, F32, F32, 1.0, 0.0, INF),
        ok(DIVISION, F32, F32, F32, -1.0, 0.0, -INF),
        ok(LAND, F32, F32, F32, 2.5, NaN, 2.5),
        ok(LAND, F64, F64, F64, -0.0, 7.0, -0.0),
        ok(MODULO, F64, F64, F64, -5.5, 2.0, -1.5),
        ok(SUM, D4_1, D4_1, D4_1, 15, 27, 42),

        // Mixed types: Sum.
        ok(SUM, I16, I8, I8, 300, 0, 44),
        ok(SUM, I8, F32, I8, 5, 1e10, 4),
        ok(SUM, I8, F32, U8, 5, -1.5, 4),
        ok(SUM, I8, F32, U32, 5, -1.5, 5),
        ok(SUM, I8, F32, I32, 1, 3e9, I32_MIN),
        ok(SUM, I8, F64, U64, 1, 1e20, 0),
        ok(SUM, I8, F64, I64, 1, 1e19, I64_MIN),
        ok(SUM, I8, F32, U64, -1, NaN, U64_MAX),
        ok(SUM, I8, I64, F32, 0, (1LL << 62) + (1LL << 38) + 1, 0x1p62 + 0x1p39),
        ok(SUM, I8, U64, F64, -1, U64_MAX, 0x1p64),
        ok(SUM, I8, F64, F32, 1, 16777217.0, 16777216.0),
        ok(SUM, I8, F32, F64, 1, Num::ofFloat(0.1f), 1.0 + static_cast<double>(0.1f)),
        ok(SUM, I8, F64, F32, 5, 1e300, INF),
        ok(SUM, I8, F32, D9_2, 1, 2.75, 300),
        ok(SUM, I8, F32, D9_2, 1, -2.75, -100),
        ok(SUM, I8, D9_2, D4_0, 0, 100000, 1000),
        ok(SUM, I8, I8, D18_0, 10, 0, 10), // scale 0: nothing to rescale
        overflowed(SUM, I8, F32, D9_0, 0, 1e10, "2147483647"),
        overflowed(SUM, I8, F32, D4_0, 0, 1e10, "2147483647"),
        overflowed(SUM, I8, F32, D18_0, 1, 1e30, "9223372036854775808"),
        ok(SUM, I16, D9_3, D18_3, 7, 1500, 8500),
        ok(SUM, D4_2, F64, F64, 1234, 1.5, 1234 / 100.0 + 1.5),
        ok(SUM, D4_2, F32, F64, 0, Num::ofFloat(0.1f), 0.100000001490116119384765625),
        ok(SUM, U64, I8, I64, 0x8000000000000000ULL, -1, 0x7FFFFFFFFFFFFFFFLL),
        ok(SUM, F64, I8, I8, 300.7, 1, 45),

        // Dot.
        ok(DOT, I8, F32, I8, 1, 1000.0, -24),
        ok(DOT, I8, F32, I32, 3, -2.7, -6),
        ok(DOT, I8, I32, I64, -128, I32_MIN, 1LL << 38),
        ok(DOT, I16, I32, F32, 3, 16777217, 3.0 * 16777216.0),
        ok(DOT, I16, U8, F64, -3, 0, -0.0),
        ok(DOT, D4_2, D4_1, D18_3, 150, 20, 3000),
        ok(DOT, D4_2, D4_1, D18_2, 150, 20, 300),
        ok(DOT, D4_2, D4_1, D18_5, 150, 20, 300000),
        ok(DOT, I8, D4_1, D4_0, -7, 15, -10),
        ok(DOT, I8, F32, D18_2, 3, 2.9, 600),
        overflowed(DOT, I8, U64, D18_0, -128, U64_MAX, "-2361183241434822606720"),
        overflowed(DOT, D9_1, U64, D18_0, 2, U64_MAX, "3689348814741910323"),
        overflowed(DOT, I64, F64, D18_0, 1, 1e30, "1000000000000000019884624838656"),
        overflowed(DOT, I64, F64, D9_0, 1, 1e30, "1000000000000000019884624838656"),
        ok(DOT, I64, I64, I64, I64_MIN, -1, I64_MIN),
        ok(DOT, D4_2, D4_2, D4_2, 150, 200, 300),

        // Division.
        ok(DIVISION, I8, I8, I16, -128, -1, 128),
        ok(DIVISION, I8, I8, U8, -128, -1, 0),
        ok(DIVISION, I8, F32, I8, 100, 300.0, 0),
        ok(DIVISION, I8, F32, U32, -1, INF, 1),
        ok(DIVISION, I8, I8, F32, 7, 0, INF),
        ok(DIVISION, I8, I8, F32, -7, 0, -INF),
        ok(DIVISION, I8, I8, F32, 0, 0, NaN),
        ok(DIVISION, I8, I8, F32, 0, -3, -0.0),
        ok(DIVISION, I64, I32, I64, I64_MIN, -1, I64_MIN),
        ok(DIVISION, I16, I8, I8, 384, -1, -128),
        ok(DIVISION, I16, I8, I8, 256, 5, 0),  // 256 is 0 in TINYINT before it divides
        ok(DIVISION, I16, I16, I8, 5, 256, 0), // a divisor of 256 is 0 in TINYINT
        ok(DIVISION, D4_2, D9_3, D18_3, 150, 500, 3000),
        ok(DIVISION, D4_2, D9_3, D18_3, 150, 0, 9223372036854775807LL),
        ok(DIVISION, D4_2, D9_3, D4_2, 150, 0, 32767),
        ok(DIVISION, D4_2, D9_3, D9_2, 150, 0, 2147483647),
        ok(DIVISION, I8, F32, D18_2, 7, 2.5, 350),
        ok(DIVISION, I8, F32, D18_2, 7, 0.5, 9223372036854775807LL),
        ok(DIVISION, I8, F64, D18_2, 7, NaN, 9223372036854775807LL),
        ok(DIVISION, I16, U64, DEC(18, 18), 10, 0x8000000000000000ULL, 1),
        ok(DIVISION, I8, I64, DEC(18, 18), 100, I64_MIN, -10),
        ok(DIVISION, I8, I32, D4_1, -7, 4, -17),
        ok(DIVISION, D4_2, D4_2, D4_2, 150, 50, 300),
        ok(DIVISION, DEC(18, 2), DEC(18, 2), DEC(18, 2), 1234, 100, 1234),
        ok(DIVISION, DEC(18, 2), DEC(18, 2), DEC(18, 2), 1234, 0, 9223372036854775807LL),
        ok(DIVISION, F32, I32, D9_2, 7.9, 2, 350),
        overflowed(DIVISION, F64, I8, D18_0, -0x1p127, -1, ""), // 128-bit MIN / -1 keeps MIN, whose low 64 bits are 0

        // Modulo.
        ok(MODULO, I8, I8, I16, -128, -1, 0),
        ok(MODULO, I8, I8, U8, -128, -1, 128),
        ok(MODULO, I8, I8, U16, -128, -1, 65408),
        ok(MODULO, I8, I8, I16, -5, 0, -5),
        ok(MODULO, I8, I8, U8, -5, 0, 251),
        ok(MODULO, I8, I8, F32, -5, 0, NaN),
        ok(MODULO, I8, F32, I8, 100, 0.5, 100),
        ok(MODULO, I8, F64, U64, -1, 1e19, 8446744073709551615ULL),
        ok(MODULO, I8, D4_2, D18_2, 7, 150, 100),
        ok(MODULO, I8, D4_2, D18_2, 7, 0, 700),
        ok(MODULO, I8, D4_2, D18_2, 7, -1, 0),
        ok(MODULO, I16, I16, I32, -7, 2, -1),
        ok(MODULO, F64, I8, I8, 300.7, 7, 6), // 300 % 7, the divisor and dividend whole
        ok(MODULO, D4_2, F32, F64, 1234, 1.5, 0.33999999999999986),
        ok(MODULO, F32, D4_2, F64, 1.5, 1234, 1.5),

        // LAnd.
        ok(LAND, I8, U8, I16, -100, 200, 136),
        ok(LAND, I8, U8, I8, -100, 200, -120),
        ok(LAND, D4_2, I16, F64, 1234, 0, 1234.0),
        ok(LAND, I8, D4_2, D4_1, 25, 1234, 122),
        ok(LAND, I8, F32, F64, 6, 3.0, 6.0),
        ok(LAND, F64, I8, F32, 16777217.0, 0, 16777216.0),
        ok(LAND, I8, F64, I8, 7, 3.9, 3),
        ok(LAND, D4_2, F32, F64, 1234, 1.5, 12.34),
        ok(LAND, F32, D4_2, F64, 1.5, 1234, 1.5),
        ok(LAND, HASH_T, U64, U64, U64_MAX, 0, 0),

        // Refusals.
        refused(SUM, DATE_T, I32, I32),
        refused(SUM, DATE_T, I32, DATE_T),
        refused(SUM, I32, DATE_T, I32),
        refused(SUM, I8, TIMESTAMP_T, I64),
        // Of the arithmetic between instants only their difference is defined, and a DATE is no TIMESTAMP.
        refused(SUM, DATE_T, DATE_T, I64),
        refused(DOT, TIMESTAMP_T, TIMESTAMP_T, I64),
        refused(DIVISION, DATE_T, DATE_T, I64),
        refused(DIFFERENCE, DATE_T, TIMESTAMP_T, I64),
        refused(DIFFERENCE, TIMESTAMP_T, DATE_T, I64),
        refused(DIFFERENCE, DATE_T, I32, I64),
        refused(SUM, BOOL_T, BOOL_T, BOOL_T),
        refused(DOT, I8, BOOL_T, I8),
        refused(DIVISION, STRING_T, I32, I32),
        refused(MODULO, I32, STRING_T, I32),
        refused(LAND, I32, I32, STRING_T),
        refused(SUM, I32, I32, BOOL_T),
        refused(DIFFERENCE, I32, I32, T(LogicalTypeId::UNKNOWN)),
        refused(DIFFERENCE, T(LogicalTypeId::STRUCT), T(LogicalTypeId::STRUCT), T(LogicalTypeId::STRUCT)),
        refused(DOT, D4_2, F32, F32),
        refused(DOT, F64, D4_2, D18_2),
        refused(SUM,
                LogicalType(PhysicalType::TINYINT, LogicalTypeId::DECIMAL,
                            std::make_shared<const LogicalTypeDecimalData>(2, 0)),
                I8, I16),
        refused(SUM, I8,
                LogicalType(PhysicalType::SMALLINT, LogicalTypeId::DECIMAL,
                            std::make_shared<const LogicalTypeDecimalData>(4, 19)),
                D18_2, SCALE_REFUSED),
        refused(SUM,
                LogicalType(PhysicalType::BIGINT, LogicalTypeId::DECIMAL,
                            std::make_shared<const LogicalTypeDecimalData>(18, 20)),
                F64, F64, SCALE_REFUSED),
    };
}

// DECIMAL results: operands rescaled one by one (Sum, Difference, Modulo, LAnd), the
// exact product rescaled (Dot), the rescaled dividend over the divisor (Division).
inline std::vector<Row> decimalRows() {
    using enum Op;
    // The declared width sets the limit, not the storage: DECIMAL(4, 0) stops at 9999 although 16
    // bits reach 32767. With scale 18 at width 18 only magnitudes below 1 fit, so even 1 / 1
    // overflows there.
    const LogicalType D4_0 = DEC(4, 0), D4_1 = DEC(4, 1), D4_2 = DEC(4, 2), D4_3 = DEC(4, 3), D4_4 = DEC(4, 4),
                      D9_0 = DEC(9, 0), D9_1 = DEC(9, 1), D9_2 = DEC(9, 2), D9_3 = DEC(9, 3), D18_0 = DEC(18, 0),
                      D18_2 = DEC(18, 2), D18_3 = DEC(18, 3), D18_18 = DEC(18, 18);
    // Sets storage and scale directly, with the width fixed at 4 even for BIGINT storage. Its rows
    // all expect the scale refusal, so the width plays no part in their result.
    const auto badScale = [](PhysicalType storage, int scale) {
        return LogicalType(storage, LogicalTypeId::DECIMAL, std::make_shared<const LogicalTypeDecimalData>(4, scale));
    };
    // Floats lose their fraction before any scaling: 1 + 2.75 into scale 2 is 1 + 2, stored as
    // 300. Sums clamp a float to 32 or 64 bits by the result's storage, so 1e10 becomes 2147483647
    // at width 4 or 9, while products and quotients clamp at 128 bits and keep 1e30. A zero
    // divisor skips the width check, which is why 32767 is accepted for DECIMAL(4, 2). LAND works
    // on the rescaled integers: 25 and 12.34 at scale 1 are 250 & 123 = 122.
    return {
        // Each operand to the result scale, then the operation in D.
        ok(SUM, I8, D4_2, D18_2, 5, 125, 625),
        ok(SUM, D4_3, I8, D9_1, 1999, 1, 29),
        ok(SUM, D4_3, I8, D9_1, -1999, 1, -9),
        overflowed(SUM, I8, I8, D4_4, 127, 0, "127.0000"),
        overflowed(SUM, D4_0, D4_0, D4_1, 9999, 9999, "19998.0"),
        overflowed(SUM, I8, I8, D18_18, 10, 0, "10.000000000000000000"),
        overflowed(SUM, I8, U64, D18_0, 1, U64_MAX, "18446744073709551616"),
        overflowed(SUM, I8, U64, D9_0, 1, U64_MAX, "18446744073709551616"),
        overflowed(SUM, I8, U16, D4_0, 0, 40000, "40000"),
        ok(SUM, I8, U16, D9_0, 0, 40000, 40000),
        overflowed(SUM, U64, I8, D18_0, 0x8000000000000000ULL, 0, "9223372036854775808"),
        overflowed(SUM, I32, I8, D4_0, 100000, 0, "100000"),
        ok(SUM, I8, D9_2, D4_0, 0, 100000, 1000),
        ok(SUM, I8, F32, D9_2, 1, 2.75, 300),
        ok(SUM, I8, F64, D18_0, 1, NaN, 1),
        ok(DIFFERENCE, F64, I8, D9_2, 2.9, 1, 100),
        ok(DIFFERENCE, I8, D9_1, D9_1, 1, 15, -5),
        ok(MODULO, D9_1, I8, D9_1, -75, 2, -15),
        ok(MODULO, I8, D4_2, D18_2, 7, 150, 100),
        ok(MODULO, I8, D4_2, D18_2, 7, 0, 700),
        ok(MODULO, I8, D4_2, D18_2, -7, -1, 0),
        ok(LAND, I8, D4_2, D4_1, 25, 1234, 122),
        ok(LAND, U8, I8, D4_1, 255, 0x0F, 150),

        // The exact product at scale ls + rs, then to the result scale.
        ok(DOT, D4_2, D4_1, D18_3, 150, 20, 3000),
        ok(DOT, D4_2, D4_1, D18_2, 150, 20, 300),
        ok(DOT, D4_2, D4_1, DEC(18, 5), 150, 20, 300000),
        ok(DOT, I8, D4_2, D18_2, 3, 125, 375),
        ok(DOT, I16, D4_1, D9_3, 7, 15, 10500),
        ok(DOT, I8, D4_1, D4_0, -7, 15, -10),
        overflowed(DOT, I8, D18_0, D18_0, 100, 100000000000000000LL, "10000000000000000000"),
        overflowed(DOT, I8, D4_0, D4_0, 100, 1000, "100000"),
        overflowed(DOT, I8, U64, D18_0, -128, U64_MAX, "-2361183241434822606720"),
        overflowed(DOT, D9_1, U64, D18_0, 2, U64_MAX, "3689348814741910323"),
        overflowed(DOT, I64, F64, D18_0, 1, 1e30, "1000000000000000019884624838656"),
        overflowed(DOT, I64, F64, D9_0, 1, 1e30, "1000000000000000019884624838656"),
        ok(DOT, F64, I8, D18_0, NaN, 5, 0),
        overflowed(DOT, F64, I8, D18_0, 1e40, 1, "170141183460469231731687303715884105727"), // saturated at 2^127 - 1, whose low 64 bits are all ones
        ok(DOT, I8, F32, D18_2, 3, 2.9, 600),

        // The dividend times 10^(rs + t - ls) over the divisor, truncated.
        ok(DIVISION, D4_2, D9_3, D18_3, 150, 500, 3000),
        ok(DIVISION, D4_2, D9_3, D18_3, 150, 0, 9223372036854775807LL),
        ok(DIVISION, D4_2, D9_3, D4_2, 150, 0, 32767),
        ok(DIVISION, D4_3, I32, D9_1, 1299, 2, 6),
        ok(DIVISION, D4_3, I32, D9_1, -1299, 2, -6),
        ok(DIVISION, D4_2, I32, D18_2, -100, 3, -33),
        ok(DIVISION, I16, I16, D9_2, 7, 2, 350),
        overflowed(DIVISION, I16, I16, D18_18, 1, 1, "1.000000000000000000"),
        ok(DIVISION, D4_4, I32, D4_0, -9999, 1, 0),
        ok(DIVISION, I16, I16, D9_0, -32768, -1, 32768),
        overflowed(DIVISION, I16, I16, D4_0, -32768, -1, "32768"),
        overflowed(DIVISION, D4_0, D4_4, D4_0, 9999, 1, "99990000"),
        ok(DIVISION, I16, F32, D4_1, 50, 2.5, 250),
        overflowed(DIVISION, I8, I8, D4_3, 100, 1, "100.000"),
        overflowed(DIVISION, I8, I64, D18_18, 127, 100, "1.270000000000000000"),
        ok(DIVISION, I8, U64, D18_18, 100, 0x8000000000000000ULL, 10),
        ok(DIVISION, I8, F32, D18_2, 7, 2.5, 350),
        overflowed(DIVISION, F32, I32, D4_2, 1e9, 1, "1000000000.00"),
        overflowed(DIVISION, F32, I32, D4_0, 40000.0, 1, "40000"),
        ok(DIVISION, F32, F32, D9_2, 5.0, -0.0, 2147483647),
        ok(DIVISION, F32, F32, D9_1, 7.5, 2.9, 35),
        ok(DIVISION, F64, F64, D9_1, 7.5, INF, 0),
        ok(DIVISION, I8, I8, D9_2, 0, 0, 2147483647),

        // Same type: product and quotient rescaled, the rest on the stored integers.
        ok(DOT, D4_2, D4_2, D4_2, 150, 200, 300),
        ok(DOT, D9_2, D9_2, D9_2, -125, 400, -500),
        ok(DIVISION, D4_2, D4_2, D4_2, 150, 50, 300),
        ok(DIVISION, DEC(18, 2), DEC(18, 2), DEC(18, 2), 1234, 100, 1234),
        ok(DIVISION, DEC(18, 2), DEC(18, 2), DEC(18, 2), 1234, 0, 9223372036854775807LL),
        overflowed(SUM, D9_2, D9_2, D9_2, 2147483647, 1, "21474836.48"),
        ok(MODULO, D9_2, D9_2, D9_2, 1234, 100, 34),

        // DECIMAL with FLOAT or DOUBLE: a DOUBLE result.
        ok(SUM, D4_2, F32, F64, 1234, 1.5, 13.84),
        ok(DIFFERENCE, D4_2, F32, F64, 1234, 1.5, 10.84),
        ok(DIFFERENCE, F32, D4_2, F64, 1.5, 1234, -10.84),
        ok(MODULO, D4_2, F32, F64, 1234, 1.5, 0.33999999999999986),
        ok(MODULO, F32, D4_2, F64, 1.5, 1234, 1.5),
        ok(LAND, D4_2, F32, F64, 1234, 1.5, 12.34),
        ok(LAND, F32, D4_2, F64, 1.5, 1234, 1.5),
        ok(SUM, D4_2, F32, F64, 0, Num::ofFloat(0.1f), 0.100000001490116119384765625),
        ok(DIVISION, D9_2, F64, F64, -100, 0.0, -INF),
        ok(DIVISION, F64, D9_2, F64, 0.0, 0, NaN),
        ok(DOT, DEC(18, 0), F64, F64, (1LL << 53) + 1, 1.0, 0x1p53),

        // One refusal per rule for a scale or exponent beyond the powers of ten.
        refused(SUM, I8, badScale(PhysicalType::SMALLINT, 19), D18_2, SCALE_REFUSED),
        refused(DOT, DEC(18, 10), DEC(18, 10), D18_0, SCALE_REFUSED),
        refused(DIVISION, I16, DEC(18, 10), DEC(18, 10), SCALE_REFUSED),
        refused(SUM, badScale(PhysicalType::BIGINT, 20), F64, F64, SCALE_REFUSED),
        refused(SUM, badScale(PhysicalType::SMALLINT, 19), badScale(PhysicalType::SMALLINT, 19),
                badScale(PhysicalType::SMALLINT, 19), SCALE_REFUSED),
        refused(DOT, D4_2, F32, F32),
        refused(DOT, F64, D4_2, D18_2),
    };
}

// Leaves out the operands and the expected value, so rows that differ only in those, like 7 / 0
// and -7 / 2 in INTEGER, get the same text. It cannot serve as a unique key.
inline std::string describe(const Row& row) {
    return std::string(opName(row.op)) + " " + row.left.toString() + " " + row.right.toString() + " -> " +
           row.result.toString();
}

// GoogleTest finds this printer by argument-dependent lookup, so it has to stay in the same
// namespace as Row. Without it a failing row would be printed as raw bytes.
inline void PrintTo(const Row& row, std::ostream* os) { *os << describe(row); }

} // namespace zelkor::arith_test
