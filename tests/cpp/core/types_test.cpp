/*
 * Pins down the type system's tables and rules: names, storage, sizes, parsing, equality,
 * widening, and the result types of mixed operands. Most tests walk a table of cases and compare
 * whole types through EXPECT_TYPE_EQ, which prints width and scale as well when it fails. Refusals
 * go through expectNotImplemented, which checks the exact message and the error code. The expected
 * values depend on one another: the storage chosen for an id decides its signedness and how it
 * widens, and those in turn decide the common type of two operands.
 */
#include "core/types.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/error_handler.hpp"
#include "test_support.hpp"

namespace zelkor {
namespace {

// Runs `action` and checks that it raises NotImplementedException with exactly `message` and its code.
void expectNotImplemented(const std::function<void()>& action, const std::string& message,
                          const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    // The defaults for file and line are evaluated where the helper is called. Passing them on
    // makes a failure point at the test's own line and not at this one.
    testing_support::expectRaises<NotImplementedException>(
        action, message, [](const NotImplementedException& e) { EXPECT_EQ(e.getCode(), 120); }, file, line);
}

// Adds width and scale because toString leaves them out: DECIMAL(10,2) and DECIMAL(10,3) would
// otherwise look the same in a failure message.
std::string describe(const LogicalType& type) {
    return type.toString() + " width " + std::to_string(type.getDecimalWidth()) + " scale " +
           std::to_string(type.getDecimalScale());
}

// Both arguments appear twice. The second use runs only when the check fails and the message is
// built, so pass expressions that can be evaluated again without side effects.
#define EXPECT_TYPE_EQ(actual, expected) EXPECT_TRUE((actual) == (expected)) << describe(actual) << " vs " << describe(expected)

// Pairs a storage type with an id directly, without looking the storage up from the id. This
// allows combinations the table would not give, such as an INTEGER id stored as BIGINT.
LogicalType plain(PhysicalType physical, LogicalTypeId id) { return {physical, id}; }

TEST(PhysicalTypeTest, NamesSizesAndConstantSizeFollowTheStorageTable) {
    struct Case {
        PhysicalType type;
        const char* name;
        uint64_t size;
    };
    // STRING has a size of 24 and yet is not a constant-size type. The two questions are separate,
    // and having a size does not imply a constant size.
    const Case cases[] = {
        {PhysicalType::TINYINT, "TINYINT", 1},   {PhysicalType::SMALLINT, "SMALLINT", 2},
        {PhysicalType::INTEGER, "INTEGER", 4},   {PhysicalType::BIGINT, "BIGINT", 8},
        {PhysicalType::UTINYINT, "UTINYINT", 1}, {PhysicalType::USMALLINT, "USMALLINT", 2},
        {PhysicalType::UINTEGER, "UINTEGER", 4}, {PhysicalType::UBIGINT, "UBIGINT", 8},
        {PhysicalType::FLOAT, "FLOAT", 4},       {PhysicalType::DOUBLE, "DOUBLE", 8},
        {PhysicalType::STRING, "STRING", 24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(physicalTypeToString(c.type), c.name);
        EXPECT_EQ(physicalTypeFromString(c.name), c.type);
        EXPECT_EQ(getPhysicalTypeSize(c.type), c.size);
        EXPECT_EQ(typeIsConstantSize(c.type), c.type != PhysicalType::STRING);
        // Numeric and string storage numbers double as logical ids.
        EXPECT_EQ(static_cast<uint16_t>(physicalTypeToLogicalType(c.type)), static_cast<uint16_t>(c.type));
    }
}

// UNKNOWN has a name of its own, while a number outside the enum prints as INVALID_CONSTANT_TYPE.
// Both answer false or UNKNOWN to the simple questions, but asking for their size raises, so a
// caller must rule them out first.
TEST(PhysicalTypeTest, UnknownAndUnlistedNumbersHaveNoSizeAndNoLogicalId) {
    const PhysicalType others[] = {PhysicalType::UNKNOWN, static_cast<PhysicalType>(0),
                                   static_cast<PhysicalType>(9), static_cast<PhysicalType>(90)};
    for (PhysicalType type : others) {
        SCOPED_TRACE(static_cast<int>(type));
        EXPECT_FALSE(typeIsConstantSize(type));
        EXPECT_EQ(physicalTypeToLogicalType(type), LogicalTypeId::UNKNOWN);
        expectNotImplemented([&] { getPhysicalTypeSize(type); }, "Invalid type conversion from ConstantType");
    }
    EXPECT_EQ(physicalTypeToString(PhysicalType::UNKNOWN), "UNKNOWN");
    EXPECT_EQ(physicalTypeToString(static_cast<PhysicalType>(0)), "INVALID_CONSTANT_TYPE");
}

// An unmatched text gives UNKNOWN and does not raise. Nothing is trimmed or case-folded, and names
// that exist only as logical types, such as DECIMAL and BOOLEAN, are not accepted as storage
// names.
TEST(PhysicalTypeTest, FromStringIsExactAndCaseSensitive) {
    for (const char* text : {"UNKNOWN", "integer", "Integer", " INTEGER", "INT", "", "DECIMAL", "BOOLEAN"}) {
        EXPECT_EQ(physicalTypeFromString(text), PhysicalType::UNKNOWN) << text;
    }
}

TEST(LogicalTypeTest, NamesStorageAndParsingFollowTheLogicalTable) {
    struct Case {
        LogicalTypeId id;
        const char* name;
        PhysicalType storage;
    };
    // Several ids share one storage type: UBIGINT, HASH and ADDRESS are all stored as UBIGINT, and
    // DATE is stored as INTEGER. The id therefore cannot be recovered from the storage alone.
    const Case cases[] = {
        {LogicalTypeId::BOOLEAN, "BOOLEAN", PhysicalType::UTINYINT},
        {LogicalTypeId::TINYINT, "TINYINT", PhysicalType::TINYINT},
        {LogicalTypeId::SMALLINT, "SMALLINT", PhysicalType::SMALLINT},
        {LogicalTypeId::INTEGER, "INTEGER", PhysicalType::INTEGER},
        {LogicalTypeId::BIGINT, "BIGINT", PhysicalType::BIGINT},
        {LogicalTypeId::UTINYINT, "UTINYINT", PhysicalType::UTINYINT},
        {LogicalTypeId::USMALLINT, "USMALLINT", PhysicalType::USMALLINT},
        {LogicalTypeId::UINTEGER, "UINTEGER", PhysicalType::UINTEGER},
        {LogicalTypeId::UBIGINT, "UBIGINT", PhysicalType::UBIGINT},
        {LogicalTypeId::HASH, "HASH", PhysicalType::UBIGINT},
        {LogicalTypeId::ADDRESS, "ADDRESS", PhysicalType::UBIGINT},
        {LogicalTypeId::FLOAT, "FLOAT", PhysicalType::FLOAT},
        {LogicalTypeId::DOUBLE, "DOUBLE", PhysicalType::DOUBLE},
        {LogicalTypeId::STRING, "STRING", PhysicalType::STRING},
        {LogicalTypeId::STRUCT, "STRUCT", PhysicalType::UNKNOWN},
        {LogicalTypeId::DATE, "DATE", PhysicalType::INTEGER},
        {LogicalTypeId::TIMESTAMP, "TIMESTAMP", PhysicalType::BIGINT},
        {LogicalTypeId::UNKNOWN, "UNKNOWN", PhysicalType::UNKNOWN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(logicalTypeToString(c.id), c.name);
        EXPECT_EQ(logicalTypeToPhysicalType(c.id), c.storage);
        // Building a type from its id and parsing its name must both arrive at the same storage,
        // with no extra data attached.
        LogicalType fromId(c.id);
        EXPECT_EQ(fromId.getPhysicalType(), c.storage);
        EXPECT_EQ(fromId.getExtraData(), nullptr);
        LogicalType parsed = logicalTypeFromString(c.name);
        EXPECT_EQ(parsed.getLogicalTypeId(), c.id);
        EXPECT_EQ(parsed.getPhysicalType(), c.storage);
        EXPECT_EQ(parsed.getExtraData(), nullptr);
    }
    // DECIMAL is checked apart from the table because its bare name does not parse:
    // logicalTypeFromString raises on "DECIMAL" without a width and scale.
    EXPECT_EQ(logicalTypeToString(LogicalTypeId::DECIMAL), "DECIMAL");
    EXPECT_EQ(logicalTypeToString(static_cast<LogicalTypeId>(11)), "INVALID_CONSTANT_TYPE");
    EXPECT_EQ(logicalTypeToPhysicalType(static_cast<LogicalTypeId>(11)), PhysicalType::UNKNOWN);
}

TEST(LogicalTypeTest, BareDecimalIdIsBigintStoredZeroWidthAndDiffersFromDecimal18) {
    // A type made from the id alone reads back width 0 and scale 0. It shares id and storage with
    // DECIMAL(18,0) but must not compare equal to it.
    LogicalType bare(LogicalTypeId::DECIMAL);
    EXPECT_EQ(bare.getPhysicalType(), PhysicalType::BIGINT);
    EXPECT_EQ(bare.getDecimalWidth(), 0);
    EXPECT_EQ(bare.getDecimalScale(), 0);
    LogicalType decimal18 = LogicalType::createDecimal(18, 0);
    EXPECT_EQ(decimal18.getPhysicalType(), PhysicalType::BIGINT);
    EXPECT_FALSE(bare == decimal18);
    EXPECT_TRUE(bare != decimal18);
    EXPECT_EQ(logicalTypeToPhysicalType(LogicalTypeId::DECIMAL), PhysicalType::BIGINT);
}

TEST(LogicalTypeTest, CreateDecimalPicksStorageByWidthAndKeepsWidthAndScale) {
    struct Case {
        int width;
        int scale;
        PhysicalType storage;
    };
    // Storage changes after widths 4 and 9: 9999 fits in 16 bits, nine nines fit in 32 bits and
    // eighteen nines fit in 64. Widths of zero or less fall into the smallest storage, and the
    // scale is not compared with the width, so (3,18) is accepted.
    const Case cases[] = {
        {-3, 0, PhysicalType::SMALLINT}, {0, 0, PhysicalType::SMALLINT},  {4, 2, PhysicalType::SMALLINT},
        {5, 2, PhysicalType::INTEGER},   {9, 0, PhysicalType::INTEGER},   {10, 0, PhysicalType::BIGINT},
        {18, 0, PhysicalType::BIGINT},   {3, 18, PhysicalType::SMALLINT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "," + std::to_string(c.scale));
        LogicalType type = LogicalType::createDecimal(c.width, c.scale);
        EXPECT_EQ(type.getLogicalTypeId(), LogicalTypeId::DECIMAL);
        EXPECT_EQ(type.getPhysicalType(), c.storage);
        EXPECT_EQ(type.getDecimalWidth(), c.width);
        EXPECT_EQ(type.getDecimalScale(), c.scale);
    }
}

TEST(LogicalTypeTest, CreateDecimalRefusesWidthAbove18AndScaleOutside0To18) {
    // Eighteen decimal digits fit in a signed 64-bit integer, but the largest nineteen-digit
    // number does not, so 19 is the first width refused.
    expectNotImplemented([] { LogicalType::createDecimal(19, 0); }, "DECIMAL type with precision > 18 not supported!");
    expectNotImplemented([] { LogicalType::createDecimal(1000, 2); },
                         "DECIMAL type with precision > 18 not supported!");
    // Checks both sides of the allowed scale range with a valid width, so the refusal can come
    // only from the scale.
    for (int scale : {-1, 19, 1000}) {
        SCOPED_TRACE(scale);
        expectNotImplemented([&] { LogicalType::createDecimal(18, scale); },
                             "DECIMAL type with scale outside 0..18 not supported!");
    }
}

TEST(LogicalTypeTest, EqualityComparesIdStorageAndDecimalData) {
    LogicalType d102 = LogicalType::createDecimal(10, 2);
    LogicalType copy = d102;
    EXPECT_EQ(copy.getExtraData(), d102.getExtraData()); // copies share the extra data
    struct Case {
        LogicalType left;
        LogicalType right;
        bool equal;
    };
    // Two decimals built separately with the same width and scale are equal, so the comparison
    // goes by value and not by the shared pointer. Id and storage must both match as well: INTEGER
    // and DATE are both stored as INTEGER and still differ.
    const Case cases[] = {
        {d102, copy, true},
        {d102, LogicalType::createDecimal(10, 2), true},
        {d102, LogicalType::createDecimal(10, 3), false},
        {d102, LogicalType::createDecimal(11, 2), false},
        // Same storage and id, but one side carries no decimal data.
        {LogicalTypeId::DECIMAL, plain(PhysicalType::BIGINT, LogicalTypeId::DECIMAL), false},
        {LogicalTypeId::INTEGER, LogicalType::createDate(), false},
        {LogicalTypeId::UBIGINT, LogicalTypeId::HASH, false},
        {LogicalTypeId::BOOLEAN, plain(PhysicalType::UTINYINT, LogicalTypeId::BOOLEAN), true},
        {LogicalTypeId::INTEGER, plain(PhysicalType::BIGINT, LogicalTypeId::INTEGER), false},
        {LogicalType(), LogicalTypeId::UNKNOWN, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(describe(c.left) + " vs " + describe(c.right));
        EXPECT_EQ(c.left == c.right, c.equal);
        // Equality must not depend on which operand comes first, which matters where just one side
        // carries decimal data.
        EXPECT_EQ(c.right == c.left, c.equal);
        EXPECT_EQ(c.left != c.right, !c.equal);
    }
}

TEST(LogicalTypeTest, ToStringNamesIdAndStorageWithoutDecimalDetails) {
    struct Case {
        LogicalType type;
        const char* text;
    };
    // The text shows the id and the storage but no width or scale, so DECIMAL(12,3) and
    // DECIMAL(18,0) read alike. It must not be used to tell decimals apart or to parse a type
    // back.
    const Case cases[] = {
        {LogicalType::createDate(), "LogicalType(DATE, PType(INTEGER))"},
        {LogicalType::createTimestamp(), "LogicalType(TIMESTAMP, PType(BIGINT))"},
        {LogicalTypeId::STRUCT, "LogicalType(STRUCT, PType(UNKNOWN))"},
        {LogicalTypeId::BOOLEAN, "LogicalType(BOOLEAN, PType(UTINYINT))"},
        {LogicalType::createDecimal(12, 3), "LogicalType(DECIMAL, PType(BIGINT))"},
        {plain(static_cast<PhysicalType>(0), static_cast<LogicalTypeId>(300)),
         "LogicalType(INVALID_CONSTANT_TYPE, PType(INVALID_CONSTANT_TYPE))"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.type.toString(), c.text);
    }
}

TEST(LogicalTypeFromStringTest, ParsesDecimalTextsAndAnswersUnknownForOtherNames) {
    struct Case {
        const char* text;
        LogicalType expected;
    };
    // Leading zeros in the precision are accepted, so 007 reads as 7. Any other text that is no
    // known name gives UNKNOWN instead of raising, including lower-case "decimal(1,1)" and
    // "INTEGER " with a trailing space.
    const Case cases[] = {
        {"DECIMAL(12,3)", LogicalType::createDecimal(12, 3)},
        {"DECIMAL(4,0)", LogicalType::createDecimal(4, 0)},
        {"DECIMAL(007,2)", LogicalType::createDecimal(7, 2)},
        {"DECIMAL(18,18)", LogicalType::createDecimal(18, 18)},
        {"decimal(1,1)", plain(PhysicalType::UNKNOWN, LogicalTypeId::UNKNOWN)},
        {"int", plain(PhysicalType::UNKNOWN, LogicalTypeId::UNKNOWN)},
        {"", plain(PhysicalType::UNKNOWN, LogicalTypeId::UNKNOWN)},
        {"INTEGER ", plain(PhysicalType::UNKNOWN, LogicalTypeId::UNKNOWN)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        LogicalType parsed = logicalTypeFromString(c.text);
        EXPECT_TYPE_EQ(parsed, c.expected);
    }
    // Width 12 lies above 9 and therefore needs the 64-bit storage.
    EXPECT_EQ(logicalTypeFromString("DECIMAL(12,3)").getPhysicalType(), PhysicalType::BIGINT);
}

TEST(LogicalTypeFromStringTest, MalformedDecimalTextsRaiseTheirOwnMessages) {
    const std::string typeError = "Invalid DECIMAL type string (expected DECIMAL(p,s))";
    const std::string precisionError = "Invalid DECIMAL precision (expected digits only)";
    const std::string scaleError = "Invalid DECIMAL scale (expected digits only)";
    const std::string tooWide = "DECIMAL type with precision > 18 not supported!";
    const std::string badScale = "DECIMAL type with scale outside 0..18 not supported!";
    struct Case {
        const char* text;
        // Holds a reference, not a copy. The loop below tells the two kinds of exception apart by
        // comparing addresses, so each case must refer to one of the named strings above; a
        // literal with equal text would be sent to the wrong branch.
        const std::string& message;
    };
    // The overall shape is judged before the digits, and the digits before the ranges. The first
    // comma separates precision from scale, so "DECIMAL(1,2,3)" has the scale text "2,3" and fails
    // as a bad scale, while "DECIMAL(10,)" has no scale at all and fails on its shape.
    const Case cases[] = {
        {"DECIMAL", typeError},
        {"DECIMAL()", typeError},
        {"DECIMAL(1)", typeError},
        {"DECIMAL(10)", typeError},
        {"DECIMAL(,2)", typeError},
        {"DECIMAL(10,)", typeError},
        {"DECIMAL[10,2]", typeError},
        {"DECIMAL(10,2) ", typeError},
        {"DECIMAL (10,2)", typeError},
        {"DECIMAL(a,1)", precisionError},
        {"DECIMAL(-1,2)", precisionError},
        {"DECIMAL( 10,2)", precisionError},
        {"DECIMAL(10, 2)", scaleError},
        {"DECIMAL(1,2,3)", scaleError},
        {"DECIMAL(10,2.5)", scaleError},
        {"DECIMAL(19,2)", tooWide},
        // Digits beyond int range saturate instead of overflowing.
        {"DECIMAL(99999999999,1)", tooWide},
        {"DECIMAL(99999999999999999999999,1)", tooWide},
        {"DECIMAL(10,19)", badScale},
        {"DECIMAL(10,99999999999)", badScale},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A text that is no DECIMAL type is refused as written; a DECIMAL wider than the engine stores is not built.
        if (&c.message == &tooWide || &c.message == &badScale) {
            expectNotImplemented([&] { logicalTypeFromString(c.text); }, c.message);
        } else {
            testing_support::expectRaises<ParsingException>([&] { logicalTypeFromString(c.text); }, c.message);
        }
    }
}

TEST(TypePredicateTest, IsUnsignedFollowsStorage) {
    struct Case {
        LogicalType type;
        bool isUnsigned;
    };
    // The answer follows the storage and not the meaning of the id. BOOLEAN counts as unsigned
    // because it is stored as UTINYINT, and DATE as signed because it is stored as INTEGER.
    const Case cases[] = {
        {LogicalTypeId::BOOLEAN, true},  {LogicalTypeId::UTINYINT, true}, {LogicalTypeId::USMALLINT, true},
        {LogicalTypeId::UINTEGER, true}, {LogicalTypeId::UBIGINT, true},  {LogicalTypeId::HASH, true},
        {LogicalTypeId::ADDRESS, true},  {LogicalTypeId::TINYINT, false}, {LogicalTypeId::BIGINT, false},
        {LogicalTypeId::DOUBLE, false},  {LogicalTypeId::STRING, false},  {LogicalTypeId::DATE, false},
        {LogicalTypeId::UNKNOWN, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isUnsigned(c.type), c.isUnsigned) << c.type.toString();
    }
}

TEST(TypePredicateTest, NextPowerOfTwoRoundsUp) {
    struct Case {
        uint64_t n;
        uint64_t power;
    };
    // A power of two is its own answer and 0 gives 1. In between the result rounds up: 1000 gives
    // 1024 and 1025 gives 2048. The largest answer that 64 bits can hold is 2 to the 63rd.
    const Case cases[] = {
        {0, 1},       {1, 1},       {2, 2},       {3, 4},
        {1000, 1024}, {1024, 1024}, {1025, 2048}, {(uint64_t(1) << 62) + 1, uint64_t(1) << 63},
        {uint64_t(1) << 63, uint64_t(1) << 63},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(nextPowerOfTwo(c.n), c.power) << c.n;
    }
    // Nothing in 64 bits is large enough: refused rather than wrapped to 0.
    EXPECT_THROW(nextPowerOfTwo((uint64_t(1) << 63) + 1), NotImplementedException);
}

TEST(BumpedTypeTest, SignedBumpWidensUnsignedStorageOnly) {
    struct Case {
        LogicalType in;
        LogicalType out;
    };
    // An unsigned type moves to the next wider signed one, so 255 from a UTINYINT fits in a
    // SMALLINT. UBIGINT and HASH go to BIGINT, as there is no wider integer type. Types with
    // signed storage come back unchanged, decimals with their width and scale.
    const Case cases[] = {
        {LogicalTypeId::UTINYINT, LogicalTypeId::SMALLINT},
        {LogicalTypeId::BOOLEAN, LogicalTypeId::SMALLINT},
        {LogicalTypeId::USMALLINT, LogicalTypeId::INTEGER},
        {LogicalTypeId::UINTEGER, LogicalTypeId::BIGINT},
        {LogicalTypeId::UBIGINT, LogicalTypeId::BIGINT},
        {LogicalTypeId::HASH, LogicalTypeId::BIGINT},
        {LogicalTypeId::TINYINT, LogicalTypeId::TINYINT},
        {LogicalTypeId::DOUBLE, LogicalTypeId::DOUBLE},
        {LogicalType::createDate(), LogicalType::createDate()},
        {LogicalType::createDecimal(4, 1), LogicalType::createDecimal(4, 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in.toString());
        EXPECT_TYPE_EQ(getSignedBumpedType(c.in), c.out);
    }
}

TEST(BumpedTypeTest, BumpedPhysicalTypeDoublesWidthUpTo64Bits) {
    struct Case {
        PhysicalType in;
        PhysicalType out;
    };
    // Each step keeps the signedness and doubles the size. The 64-bit types, STRING and UNKNOWN
    // map to themselves, so repeated bumping settles and does not fail.
    const Case cases[] = {
        {PhysicalType::TINYINT, PhysicalType::SMALLINT},   {PhysicalType::SMALLINT, PhysicalType::INTEGER},
        {PhysicalType::INTEGER, PhysicalType::BIGINT},     {PhysicalType::BIGINT, PhysicalType::BIGINT},
        {PhysicalType::UTINYINT, PhysicalType::USMALLINT}, {PhysicalType::USMALLINT, PhysicalType::UINTEGER},
        {PhysicalType::UINTEGER, PhysicalType::UBIGINT},   {PhysicalType::UBIGINT, PhysicalType::UBIGINT},
        {PhysicalType::FLOAT, PhysicalType::DOUBLE},       {PhysicalType::DOUBLE, PhysicalType::DOUBLE},
        {PhysicalType::STRING, PhysicalType::STRING},      {PhysicalType::UNKNOWN, PhysicalType::UNKNOWN},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(getBumpedPhysicalType(c.in), c.out) << physicalTypeToString(c.in);
    }
}

TEST(BumpedTypeTest, BumpedLogicalTypeKeepsTemporalAndDecimalScale) {
    struct Case {
        LogicalType in;
        LogicalType out;
    };
    // A decimal moves to the largest width of the next storage size: 4 goes to 9 and 9 to 18, with
    // the scale untouched. HASH and ADDRESS become plain UBIGINT and lose their id, while dates,
    // timestamps and booleans stay as they are. STRUCT has no storage to widen and gives UNKNOWN.
    const Case cases[] = {
        {LogicalTypeId::BOOLEAN, LogicalTypeId::BOOLEAN},
        {LogicalType::createDate(), LogicalType::createDate()},
        {LogicalType::createTimestamp(), LogicalType::createTimestamp()},
        {LogicalType::createDecimal(4, 2), LogicalType::createDecimal(9, 2)},
        {LogicalType::createDecimal(9, 3), LogicalType::createDecimal(18, 3)},
        {LogicalType::createDecimal(18, 5), LogicalType::createDecimal(18, 5)},
        {LogicalTypeId::HASH, LogicalTypeId::UBIGINT},
        {LogicalTypeId::ADDRESS, LogicalTypeId::UBIGINT},
        {LogicalTypeId::TINYINT, LogicalTypeId::SMALLINT},
        {LogicalTypeId::INTEGER, LogicalTypeId::BIGINT},
        {LogicalTypeId::UTINYINT, LogicalTypeId::USMALLINT},
        {LogicalTypeId::UINTEGER, LogicalTypeId::UBIGINT},
        {LogicalTypeId::FLOAT, LogicalTypeId::DOUBLE},
        {LogicalTypeId::STRING, LogicalTypeId::STRING},
        {LogicalTypeId::STRUCT, plain(PhysicalType::UNKNOWN, LogicalTypeId::UNKNOWN)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in.toString());
        EXPECT_TYPE_EQ(getBumpedLogicalType(c.in), c.out);
    }
    // Width 4 is stored as SMALLINT, and the bumped width 9 needs INTEGER, so the storage really
    // grows along with the width.
    EXPECT_EQ(getBumpedLogicalType(LogicalType::createDecimal(4, 2)).getPhysicalType(), PhysicalType::INTEGER);
}

TEST(BumpedTypeTest, GeneralBumpWidensIntegersToBigintAndFloatsToDouble) {
    struct Case {
        LogicalType in;
        LogicalType single;  // getGeneralBumpedType of the type alone (by id)
        LogicalType inList;  // element of the list form (by storage)
    };
    const LogicalType unknown = plain(PhysicalType::UNKNOWN, LogicalTypeId::UNKNOWN);
    // The two forms differ wherever id and storage part ways. A DATE alone stays a DATE, but as a
    // list element it is seen as its INTEGER storage and becomes BIGINT; BOOLEAN, HASH and DECIMAL
    // behave likewise. The two overloads cannot replace each other.
    const Case cases[] = {
        {LogicalTypeId::TINYINT, LogicalTypeId::BIGINT, LogicalTypeId::BIGINT},
        {LogicalTypeId::UBIGINT, LogicalTypeId::BIGINT, LogicalTypeId::BIGINT},
        {LogicalTypeId::FLOAT, LogicalTypeId::DOUBLE, LogicalTypeId::DOUBLE},
        {LogicalTypeId::BOOLEAN, LogicalTypeId::BOOLEAN, LogicalTypeId::BIGINT},
        {LogicalTypeId::HASH, LogicalTypeId::HASH, LogicalTypeId::BIGINT},
        {LogicalType::createDate(), LogicalType::createDate(), LogicalTypeId::BIGINT},
        {LogicalType::createDecimal(4, 1), LogicalType::createDecimal(4, 1), LogicalTypeId::BIGINT},
        {LogicalTypeId::STRING, LogicalTypeId::STRING, LogicalTypeId::STRING},
        {LogicalTypeId::STRUCT, LogicalTypeId::STRUCT, unknown},
    };
    std::vector<LogicalType> inputs;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in.toString());
        EXPECT_TYPE_EQ(getGeneralBumpedType(c.in), c.single);
        // Collects the inputs in table order, so position i of the list result belongs to case i
        // in the loop below.
        inputs.push_back(c.in);
    }
    std::vector<LogicalType> bumped = getGeneralBumpedType(inputs);
    // Stops the test when the sizes differ; otherwise the loop could index past the end of inputs
    // and cases.
    ASSERT_EQ(bumped.size(), inputs.size());
    for (size_t i = 0; i < bumped.size(); i++) {
        SCOPED_TRACE(inputs[i].toString());
        EXPECT_TYPE_EQ(bumped[i], cases[i].inList);
    }
}

TEST(CommonTypeTest, ResolvesResultTypesOfMixedOperands) {
    struct Case {
        LogicalType left;
        LogicalType right;
        Operator op;
        LogicalType expected;
    };
    const LogicalType unknown = plain(PhysicalType::UNKNOWN, LogicalTypeId::UNKNOWN);
    // When one side is unsigned and the other signed, the unsigned one is first raised to a signed
    // type and then the wider side wins: UINTEGER with INTEGER becomes BIGINT with INTEGER, giving
    // BIGINT. Two unsigned sides need no such step. Multiplying decimals adds the scales, 2 + 3 =
    // 5, while adding takes the larger, 3. Two equal DECIMAL(10,2) sides give DECIMAL(18,2), so
    // the decimal rule has to come before the shortcut for equal types.
    const Case cases[] = {
        // Equal types and UNKNOWN sides.
        {LogicalTypeId::UINTEGER, LogicalTypeId::UINTEGER, Operator::ADD, LogicalTypeId::UINTEGER},
        {LogicalType::createDate(), LogicalType::createDate(), Operator::SUB, LogicalType::createDate()},
        {LogicalTypeId::STRING, LogicalTypeId::STRING, Operator::ADD, LogicalTypeId::STRING},
        {LogicalTypeId::UNKNOWN, LogicalTypeId::STRING, Operator::ADD, LogicalTypeId::STRING},
        {LogicalType::createDate(), LogicalTypeId::UNKNOWN, Operator::ADD, LogicalType::createDate()},
        // Floating sides win over everything but DECIMAL rules.
        {LogicalTypeId::FLOAT, LogicalTypeId::INTEGER, Operator::ADD, LogicalTypeId::DOUBLE},
        {LogicalTypeId::UBIGINT, LogicalTypeId::FLOAT, Operator::MUL, LogicalTypeId::DOUBLE},
        {LogicalType::createDate(), LogicalTypeId::DOUBLE, Operator::ADD, LogicalTypeId::DOUBLE},
        // Types that do not mix.
        {LogicalTypeId::INTEGER, LogicalType::createDate(), Operator::ADD, unknown},
        {LogicalType::createTimestamp(), LogicalTypeId::BIGINT, Operator::SUB, unknown},
        {LogicalTypeId::STRING, LogicalTypeId::INTEGER, Operator::ADD, unknown},
        {LogicalType::createDate(), LogicalType::createTimestamp(), Operator::SUB, unknown},
        // Integer widening.
        {LogicalTypeId::UTINYINT, LogicalTypeId::SMALLINT, Operator::ADD, LogicalTypeId::SMALLINT},
        {LogicalTypeId::UINTEGER, LogicalTypeId::INTEGER, Operator::ADD, LogicalTypeId::BIGINT},
        {LogicalTypeId::INTEGER, LogicalTypeId::UINTEGER, Operator::ADD, LogicalTypeId::BIGINT},
        {LogicalTypeId::UBIGINT, LogicalTypeId::UTINYINT, Operator::ADD, LogicalTypeId::UBIGINT},
        {LogicalTypeId::UTINYINT, LogicalTypeId::UINTEGER, Operator::ADD, LogicalTypeId::UINTEGER},
        {LogicalTypeId::BOOLEAN, LogicalTypeId::TINYINT, Operator::ADD, LogicalTypeId::SMALLINT},
        {LogicalTypeId::TINYINT, LogicalTypeId::BOOLEAN, Operator::ADD, LogicalTypeId::SMALLINT},
        {LogicalTypeId::SMALLINT, LogicalTypeId::TINYINT, Operator::ADD, LogicalTypeId::SMALLINT},
        {LogicalTypeId::TINYINT, LogicalTypeId::BIGINT, Operator::ADD, LogicalTypeId::BIGINT},
        {LogicalTypeId::UBIGINT, LogicalTypeId::BIGINT, Operator::ADD, LogicalTypeId::BIGINT},
        {LogicalTypeId::HASH, LogicalTypeId::INTEGER, Operator::ADD, LogicalTypeId::BIGINT},
        // Equal width keeps the left side, id included.
        {LogicalTypeId::HASH, LogicalTypeId::UBIGINT, Operator::ADD, LogicalTypeId::HASH},
        {LogicalTypeId::BOOLEAN, LogicalTypeId::UTINYINT, Operator::ADD, LogicalTypeId::BOOLEAN},
        // DECIMAL rule: the operator decides the scale; a non-decimal side is DECIMAL(18,0).
        {LogicalType::createDecimal(10, 2), LogicalType::createDecimal(5, 3), Operator::MUL,
         LogicalType::createDecimal(18, 5)},
        {LogicalType::createDecimal(10, 2), LogicalType::createDecimal(5, 3), Operator::ADD,
         LogicalType::createDecimal(18, 3)},
        {LogicalType::createDecimal(10, 2), LogicalType::createDecimal(10, 2), Operator::ADD,
         LogicalType::createDecimal(18, 2)},
        {LogicalTypeId::INTEGER, LogicalType::createDecimal(4, 1), Operator::ADD, LogicalType::createDecimal(18, 1)},
        {LogicalType::createDecimal(4, 1), LogicalTypeId::INTEGER, Operator::MUL, LogicalType::createDecimal(18, 1)},
        {LogicalType::createDecimal(4, 1), LogicalType::createDate(), Operator::ADD,
         LogicalType::createDecimal(18, 1)},
        {LogicalType::createDecimal(4, 1), LogicalTypeId::DOUBLE, Operator::ADD, LogicalTypeId::DOUBLE},
        {LogicalTypeId::FLOAT, LogicalType::createDecimal(4, 1), Operator::ADD, LogicalTypeId::DOUBLE},
        {LogicalType::createDecimal(18, 9), LogicalType::createDecimal(18, 9), Operator::MUL,
         LogicalType::createDecimal(18, 18)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(describe(c.left) + " " + getOperatorChar(c.op) + " " + describe(c.right));
        // The operand order matters where widths are equal, because the left id is kept: HASH with
        // UBIGINT gives HASH. Swapping the arguments in a caller can therefore change the result.
        EXPECT_TYPE_EQ(getCommonType(c.left, c.right, c.op), c.expected);
    }
}

TEST(CommonTypeTest, DecimalProductBeyondScale18AndSizelessStorageAreRefused) {
    // Multiplying this type by itself needs scale 10 + 10 = 20, which is above 18. The refusal
    // carries the same message as createDecimal.
    LogicalType wide = LogicalType::createDecimal(18, 10);
    expectNotImplemented([&] { getCommonType(wide, wide, Operator::MUL); },
                         "DECIMAL type with scale outside 0..18 not supported!");
    // Sum of scales, not max: 10 + 9 is already too many digits.
    expectNotImplemented([&] { getCommonType(wide, LogicalType::createDecimal(18, 9), Operator::MUL); },
                         "DECIMAL type with scale outside 0..18 not supported!");
    // Addition takes the larger scale and not the sum, so the same two operands that cannot be
    // multiplied can be added, and the type stays DECIMAL(18,10).
    EXPECT_TYPE_EQ(getCommonType(wide, wide, Operator::ADD), wide);
    // STRUCT storage has no size, so no common integer type exists.
    expectNotImplemented([] { getCommonType(LogicalTypeId::STRUCT, LogicalTypeId::INTEGER, Operator::ADD); },
                         "Invalid type conversion from ConstantType");
}

TEST(CommonTypeTest, DecimalRuleAloneAnswersUnknownWithoutADecimalSide) {
    const LogicalType unknown = plain(PhysicalType::UNKNOWN, LogicalTypeId::UNKNOWN);
    // Called directly, the decimal rule does not fall back to the integer or floating rules:
    // without a decimal side even two equal types give UNKNOWN. A caller has to read that as "rule
    // does not apply" and go on.
    EXPECT_TYPE_EQ(getCommonTypeDecimal(LogicalTypeId::INTEGER, LogicalTypeId::INTEGER, Operator::ADD), unknown);
    EXPECT_TYPE_EQ(getCommonTypeDecimal(LogicalTypeId::DOUBLE, LogicalTypeId::BIGINT, Operator::MUL), unknown);
    // BIGINT counts as scale 0, so the decimal side's scale 4 is kept, and the width grows from 9
    // to 18.
    EXPECT_TYPE_EQ(getCommonTypeDecimal(LogicalType::createDecimal(9, 4), LogicalTypeId::BIGINT, Operator::DIV),
                   LogicalType::createDecimal(18, 4));
    // A floating side wins even inside the decimal rule, so the result is DOUBLE and carries no
    // width or scale.
    EXPECT_TYPE_EQ(getCommonTypeDecimal(LogicalTypeId::DOUBLE, LogicalType::createDecimal(9, 4), Operator::DIV),
                   plain(PhysicalType::DOUBLE, LogicalTypeId::DOUBLE));
}

TEST(OperatorTest, OperatorCharsRoundTripAndUnknownCharsAreRefused) {
    struct Case {
        Operator op;
        char c;
    };
    const Case cases[] = {
        {Operator::ADD, '+'}, {Operator::SUB, '-'}, {Operator::DIV, '/'}, {Operator::MUL, '*'}, {Operator::MOD, '%'},
    };
    // Each operator is turned into its character and back, so the two tables must be changed
    // together when an operator is added.
    for (const Case& c : cases) {
        EXPECT_EQ(getOperatorChar(c.op), c.c);
        EXPECT_EQ(getCharOperator(c.c), c.op);
    }
    // The NUL character is refused like any other unknown one, so an empty operator text does not
    // pass as a valid operator.
    for (char c : {'x', '^', '=', '\0'}) {
        expectNotImplemented([&] { getCharOperator(c); }, "Invalid operator conversion from Operator");
    }
    expectNotImplemented([] { getOperatorChar(static_cast<Operator>(5)); },
                         "Invalid operator conversion from Operator");
}

TEST(OperatorTest, BinopTextsAndFlipsSwapOnlyOrderings) {
    struct Case {
        Binop op;
        const char* text;
        Binop flipped;
    };
    // Flipping answers for swapped operands and does not negate: a < b says the same as b > a, so
    // LT becomes GT and not GTE. EQ and NEQ read the same both ways, and NONE and ASSIGN are
    // returned as they are.
    const Case cases[] = {
        {Binop::NONE, "", Binop::NONE},   {Binop::EQ, "==", Binop::EQ},   {Binop::NEQ, "!=", Binop::NEQ},
        {Binop::LT, "<", Binop::GT},      {Binop::GT, ">", Binop::LT},    {Binop::LTE, "<=", Binop::GTE},
        {Binop::GTE, ">=", Binop::LTE},   {Binop::ASSIGN, "=", Binop::ASSIGN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(getBinopStr(c.op), c.text);
        EXPECT_EQ(getFlippedBinop(c.op), c.flipped);
    }
    // A value outside the listed operators raises in both functions, so a new Binop has to be
    // added to each of them.
    expectNotImplemented([] { getBinopStr(static_cast<Binop>(8)); }, "Binop not implemented");
    expectNotImplemented([] { getFlippedBinop(static_cast<Binop>(8)); }, "Binop not implemented");
}

} // namespace
} // namespace zelkor
