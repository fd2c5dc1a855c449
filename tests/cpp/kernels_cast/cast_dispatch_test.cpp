// Which pairs of types the cast entries convert, and what they do with the rest.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "cast_test_support.hpp"
#include "core/error_handler.hpp"
#include "core/value.hpp"
#include "kernels/cast/vector_cast.hpp"
#include "test_support.hpp"

using namespace zelkor;
using namespace zelkor::cast_testing;
using namespace zelkor::testing_support;

namespace {

const char* const PAIR_REFUSED = "Unimplemented type for execute operation!";
const char* const SOURCE_REFUSED = "Unimplemented type for cast operation!";

const std::vector<LogicalTypeId> ALL_IDS = {
    LogicalTypeId::BOOLEAN, LogicalTypeId::TINYINT,   LogicalTypeId::SMALLINT,  LogicalTypeId::INTEGER,
    LogicalTypeId::BIGINT,  LogicalTypeId::UTINYINT,  LogicalTypeId::USMALLINT, LogicalTypeId::UINTEGER,
    LogicalTypeId::UBIGINT, LogicalTypeId::HASH,      LogicalTypeId::ADDRESS,   LogicalTypeId::FLOAT,
    LogicalTypeId::DOUBLE,  LogicalTypeId::DECIMAL,   LogicalTypeId::STRING,    LogicalTypeId::STRUCT,
    LogicalTypeId::DATE,    LogicalTypeId::TIMESTAMP, LogicalTypeId::UNKNOWN};

bool isNumberId(LogicalTypeId id) {
    switch (id) {
    case LogicalTypeId::BOOLEAN:
    case LogicalTypeId::TINYINT:
    case LogicalTypeId::SMALLINT:
    case LogicalTypeId::INTEGER:
    case LogicalTypeId::BIGINT:
    case LogicalTypeId::UTINYINT:
    case LogicalTypeId::USMALLINT:
    case LogicalTypeId::UINTEGER:
    case LogicalTypeId::UBIGINT:
    case LogicalTypeId::HASH:
    case LogicalTypeId::ADDRESS:
    case LogicalTypeId::FLOAT:
    case LogicalTypeId::DOUBLE: return true;
    default: return false;
    }
}

// The destinations a number converts into: the plain numeric types, not BOOLEAN, HASH or ADDRESS.
bool isNumberDestination(LogicalTypeId id) {
    return isNumberId(id) && id != LogicalTypeId::BOOLEAN && id != LogicalTypeId::HASH && id != LogicalTypeId::ADDRESS;
}

// The support table: nullptr where a kernel converts, else the message of the refusal.
const char* expectedRefusal(LogicalTypeId from, LogicalTypeId to) {
    bool converts;
    if (isNumberId(from)) {
        converts = isNumberDestination(to) || to == LogicalTypeId::DECIMAL || to == LogicalTypeId::STRING;
    } else if (from == LogicalTypeId::DECIMAL) {
        converts = to == LogicalTypeId::FLOAT || to == LogicalTypeId::DOUBLE || to == LogicalTypeId::STRING ||
                   to == LogicalTypeId::DECIMAL;
    } else if (from == LogicalTypeId::STRING) {
        // Text parses into every type stored as a number.
        converts = isNumberId(to) || to == LogicalTypeId::DECIMAL || to == LogicalTypeId::DATE ||
                   to == LogicalTypeId::TIMESTAMP;
    } else if (from == LogicalTypeId::DATE || from == LogicalTypeId::TIMESTAMP) {
        converts = to == LogicalTypeId::STRING;
    } else {
        return SOURCE_REFUSED;
    }
    return converts ? nullptr : PAIR_REFUSED;
}

LogicalType typeFor(LogicalTypeId id) {
    switch (id) {
    case LogicalTypeId::DECIMAL: return LogicalType::createDecimal(9, 2);
    case LogicalTypeId::DATE: return LogicalType::createDate();
    case LogicalTypeId::TIMESTAMP: return LogicalType::createTimestamp();
    default: return LogicalType(id);
    }
}

// A vector over `backing` whose row 0 reads as "one" in its type: 1, 1.00 for the
// DECIMAL(9,2), the text "1", day 1, one second.
Vector oneOf(LogicalTypeId id, std::vector<uint8_t>& backing) {
    LogicalType type = typeFor(id);
    Vector v(type, backing.data());
    switch (id) {
    case LogicalTypeId::STRUCT:
    case LogicalTypeId::UNKNOWN: break;
    case LogicalTypeId::STRING: FlatVector::getData<ZelkString>(v)[0] = ZelkString("1"); break;
    case LogicalTypeId::DECIMAL: FlatVector::getData<int32_t>(v)[0] = 100; break;
    case LogicalTypeId::TIMESTAMP: FlatVector::getData<int64_t>(v)[0] = 1000000; break;
    default: v.setValue(0, Value(int8_t(1)).cast(type.getPhysicalType())); break;
    }
    return v;
}

// What row 0 of the destination holds after converting oneOf(from).
Value expectedOne(LogicalTypeId from, const LogicalType& to) {
    if (to.getLogicalTypeId() == LogicalTypeId::STRING) {
        switch (from) {
        case LogicalTypeId::FLOAT:
        case LogicalTypeId::DOUBLE: return Value("1.000000");
        case LogicalTypeId::DECIMAL: return Value("1.00");
        case LogicalTypeId::DATE: return Value("1970-01-02");
        case LogicalTypeId::TIMESTAMP: return Value("1970-01-01 00:00:01");
        default: return Value("1");
        }
    }
    if (to.isDecimal()) {
        return Value(int32_t(100)); // 1.00 in DECIMAL(9,2)
    }
    return Value(int8_t(1)).cast(to.getPhysicalType());
}

// Every (source id, destination id) pair converts "one" exactly or raises the table's
// message before anything is written: destination bytes, kind and error string as they were.
TEST(CastDispatchTest, EveryIdPairConvertsOrRaisesTheTablesMessage) {
    constexpr uint64_t BYTES = 64;
    for (LogicalTypeId from : ALL_IDS) {
        for (LogicalTypeId to : ALL_IDS) {
            SCOPED_TRACE(logicalTypeToString(from) + " -> " + logicalTypeToString(to));
            std::vector<uint8_t> sourceBytes(BYTES, 0);
            Vector source = oneOf(from, sourceBytes);
            std::vector<uint8_t> resultBytes(BYTES, 0xA5);
            Vector result(typeFor(to), resultBytes.data());
            result.setVectorType(VectorType::DICTIONARY); // any kind a cast would overwrite
            std::string error = "earlier text";

            const char* refusal = expectedRefusal(from, to);
            if (refusal) {
                expectRaises<NotImplementedException>([&] { VectorOperations::tryCast(source, result, 1, &error); },
                                                      refusal);
                EXPECT_EQ(resultBytes, std::vector<uint8_t>(BYTES, 0xA5));
                EXPECT_EQ(result.getVectorType(), VectorType::DICTIONARY);
                EXPECT_EQ(error, "earlier text");
                continue;
            }
            EXPECT_TRUE(VectorOperations::tryCast(source, result, 1, &error));
            EXPECT_EQ(error, "earlier text");
            EXPECT_EQ(result.getVectorType(), VectorType::FLAT);
            EXPECT_EQ(result.getValue(0), expectedOne(from, result.getType())) << result.getValue(0).toString();
        }
    }
}

// tryCastRefusal answers from the types alone what the test above finds by converting: the planner refuses a
// join whose keys the cast cannot convert before any row is read.
TEST(CastDispatchTest, TryCastRefusalNamesTheTablesMessageForEveryIdPair) {
    for (LogicalTypeId from : ALL_IDS) {
        for (LogicalTypeId to : ALL_IDS) {
            SCOPED_TRACE(logicalTypeToString(from) + " -> " + logicalTypeToString(to));
            const char* expected = expectedRefusal(from, to);
            const char* refusal = VectorOperations::tryCastRefusal(typeFor(from), typeFor(to));
            EXPECT_EQ(std::string(refusal ? refusal : "null"), std::string(expected ? expected : "null"));
        }
    }
}

// cast answers equal types with a copy before the table is consulted, so even the types
// that tryCast refuses for themselves come through it.
TEST(CastDispatchTest, CastOfEqualTypesCopiesWhereTryCastRefuses) {
    struct Case {
        LogicalTypeId id;
        const char* tryCastRefusal;
    };
    const Case cases[] = {{LogicalTypeId::STRING, PAIR_REFUSED},
                          {LogicalTypeId::DATE, PAIR_REFUSED},
                          {LogicalTypeId::TIMESTAMP, PAIR_REFUSED},
                          {LogicalTypeId::INTEGER, nullptr},
                          {LogicalTypeId::DECIMAL, nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(logicalTypeToString(c.id));
        LogicalType type = typeFor(c.id);
        Vector source(type, STANDARD_VECTOR_SIZE);
        for (uint64_t i = 0; i < 3; i++) {
            if (c.id == LogicalTypeId::STRING) {
                source.setValue(i, Value("a text longer than twelve bytes " + std::to_string(i)));
            } else {
                source.setValue(i, Value(int8_t(i + 40)).cast(type.getPhysicalType()));
            }
        }
        Vector copied(type, STANDARD_VECTOR_SIZE);
        VectorOperations::cast(source, copied, 3);
        for (uint64_t i = 0; i < 3; i++) {
            EXPECT_EQ(copied.getValue(i), source.getValue(i)) << "row " << i;
        }
        Vector tried(type, STANDARD_VECTOR_SIZE);
        std::string error;
        if (c.tryCastRefusal) {
            expectRaises<NotImplementedException>([&] { VectorOperations::tryCast(source, tried, 3, &error); },
                                                  c.tryCastRefusal);
        } else {
            EXPECT_TRUE(VectorOperations::tryCast(source, tried, 3, &error));
            for (uint64_t i = 0; i < 3; i++) {
                EXPECT_EQ(tried.getValue(i), source.getValue(i)) << "row " << i;
            }
        }
    }
}

TEST(CastDispatchTest, CastOfEqualStructTypesReachesCopyWhichRefusesIt) {
    std::vector<uint8_t> bytes(64, 0);
    Vector source(LogicalType(LogicalTypeId::STRUCT), bytes.data());
    Vector result(LogicalType(LogicalTypeId::STRUCT), bytes.data());
    expectRaises<NotImplementedException>([&] { VectorOperations::cast(source, result, 1); },
                                          "Unimplemented type for copy!");
}

// Same id, different scale: not the same type, so the values are rescaled, not copied.
TEST(CastDispatchTest, CastBetweenDecimalScalesRescales) {
    Vector source = flatVector<int32_t>(LogicalType::createDecimal(9, 2), {125, -7, 0});
    Vector result(LogicalType::createDecimal(9, 3), STANDARD_VECTOR_SIZE);
    VectorOperations::cast(source, result, 3);
    EXPECT_EQ(elements<int32_t>(result, 3), (std::vector<int32_t>{1250, -70, 0}));
}

// A failing element through cast: no report, but the failure value stands in the element.
TEST(CastDispatchTest, CastKeepsFailureValuesWithoutReporting) {
    Vector source = flatVector<int16_t>(LogicalType(LogicalTypeId::SMALLINT), {5, 300, 7});
    Vector result(LogicalType(LogicalTypeId::TINYINT), STANDARD_VECTOR_SIZE);
    VectorOperations::cast(source, result, 3);
    EXPECT_EQ(elements<int8_t>(result, 3), (std::vector<int8_t>{5, -128, 7}));
}

// The BOOLEAN, HASH and ADDRESS sources are read as the unsigned numbers that store them.
TEST(CastDispatchTest, BooleanHashAndAddressSourcesReadAsUnsigned) {
    auto fromBoolean =
        castValues<int16_t, uint8_t>(typeOf(LogicalTypeId::BOOLEAN), {200, 1}, typeOf(LogicalTypeId::SMALLINT));
    EXPECT_TRUE(fromBoolean.success);
    EXPECT_EQ(fromBoolean.values, (std::vector<int16_t>{200, 1}));

    auto booleanNarrow =
        castValue<int8_t, uint8_t>(typeOf(LogicalTypeId::BOOLEAN), 200, typeOf(LogicalTypeId::TINYINT));
    EXPECT_FALSE(booleanNarrow.success);
    EXPECT_EQ(booleanNarrow.values[0], -128);

    for (LogicalTypeId id : {LogicalTypeId::HASH, LogicalTypeId::ADDRESS}) {
        auto wide = castValue<double, uint64_t>(typeOf(id), UINT64_MAX, typeOf(LogicalTypeId::DOUBLE));
        EXPECT_TRUE(wide.success);
        EXPECT_EQ(wide.values[0], 18446744073709551616.0);
        auto narrow = castValue<int64_t, uint64_t>(typeOf(id), UINT64_MAX, typeOf(LogicalTypeId::BIGINT));
        EXPECT_FALSE(narrow.success);
        EXPECT_EQ(narrow.values[0], INT64_MIN);
    }
}

// Scales index a table of 19 powers of ten; a hand-made DECIMAL beyond it is refused
// before any element is written, whichever side carries it.
TEST(CastDispatchTest, DecimalScaleOutsideZeroToEighteenIsRefusedUpFront) {
    auto handMade = [](PhysicalType storage, int32_t width, int32_t scale) {
        return LogicalType(storage, LogicalTypeId::DECIMAL,
                           std::make_shared<const LogicalTypeDecimalData>(width, scale));
    };
    struct Case {
        LogicalType from;
        LogicalType to;
    };
    const Case cases[] = {
        {typeOf(LogicalTypeId::INTEGER), handMade(PhysicalType::BIGINT, 18, 19)},
        {typeOf(LogicalTypeId::INTEGER), handMade(PhysicalType::BIGINT, 18, -1)},
        {handMade(PhysicalType::BIGINT, 18, 19), LogicalType::createDecimal(18, 0)},
        {handMade(PhysicalType::BIGINT, 18, 40), typeOf(LogicalTypeId::DOUBLE)},
        {handMade(PhysicalType::BIGINT, 18, -3), typeOf(LogicalTypeId::STRING)},
        {typeOf(LogicalTypeId::STRING), handMade(PhysicalType::INTEGER, 9, 25)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from.toString() + " -> " + c.to.toString());
        Vector source(c.from, STANDARD_VECTOR_SIZE);
        if (c.from.getPhysicalType() == PhysicalType::STRING) {
            FlatVector::getData<ZelkString>(source)[0] = ZelkString("1");
        } else {
            std::memset(source.getData(), 0, 8);
        }
        std::vector<uint8_t> resultBytes(64, 0x5A);
        Vector result(c.to, resultBytes.data());
        std::string error = "earlier text";
        expectRaises<NotImplementedException>([&] { VectorOperations::tryCast(source, result, 1, &error); },
                                              "DECIMAL type with scale outside 0..18 not supported!");
        EXPECT_EQ(resultBytes, std::vector<uint8_t>(64, 0x5A));
        EXPECT_EQ(error, "earlier text");
    }
}

// Each text source reaches the formatter of its own type: BOOLEAN through the unsigned
// byte (255 is its missing-value marker), DATE and TIMESTAMP as calendar texts, not numbers.
TEST(CastDispatchTest, TextDestinationsUseTheFormatterOfTheSourceType) {
    struct Case {
        LogicalType from;
        std::vector<Value> values;
        std::vector<std::string> texts;
    };
    const Case cases[] = {
        {typeOf(LogicalTypeId::BOOLEAN), {Value(uint8_t(0)), Value(uint8_t(1)), Value(uint8_t(255))}, {"0", "1", ""}},
        {typeOf(LogicalTypeId::TINYINT), {Value(int8_t(-128)), Value(int8_t(127))}, {"-128", ""}},
        {typeOf(LogicalTypeId::BIGINT), {Value(INT64_MIN)}, {"-9223372036854775808"}},
        {typeOf(LogicalTypeId::HASH), {Value(uint64_t(18446744073709551614ULL))}, {"18446744073709551614"}},
        {typeOf(LogicalTypeId::FLOAT),
         {Value(-0.0f), Value(123456789.0f), Value(std::numeric_limits<float>::max())},
         {"-0.000000", "123456792.000000", ""}},
        {typeOf(LogicalTypeId::DOUBLE), {Value(1e20)}, {"100000000000000000000.000000"}},
        {LogicalType::createDate(),
         {Value(int32_t(2147483646)), Value(int32_t(-719529)), Value(int32_t(2147483647))},
         {"5881580-07-10", "0002-12-31 (BC)", ""}},
        {LogicalType::createTimestamp(),
         {Value(int64_t(500000)), Value(int64_t(-1)), Value(int64_t(-62167219200000000)), Value(INT64_MAX)},
         {"1970-01-01 00:00:00.5", "1969-12-31 23:59:59.999999", "0001-01-01 (BC) 00:00:00", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from.toString());
        Vector source(c.from, STANDARD_VECTOR_SIZE);
        for (uint64_t i = 0; i < c.values.size(); i++) {
            source.setValue(i, c.values[i]);
        }
        Vector result(typeOf(LogicalTypeId::STRING), STANDARD_VECTOR_SIZE);
        std::string error = "earlier text";
        EXPECT_TRUE(VectorOperations::tryCast(source, result, c.values.size(), &error));
        EXPECT_EQ(error, "earlier text");
        EXPECT_EQ(texts(result, c.values.size()), c.texts);
    }
}

TEST(CastDispatchTest, CheckDoubleValidityIsTrueExactlyForFiniteValues) {
    const double doubles[] = {0.0,
                              -0.0,
                              1.5,
                              std::numeric_limits<double>::max(),
                              std::numeric_limits<double>::lowest(),
                              std::numeric_limits<double>::denorm_min()};
    for (double d : doubles) {
        EXPECT_TRUE(checkDoubleValidity<double>(d)) << d;
    }
    const float floats[] = {0.0f, -0.0f, std::numeric_limits<float>::max(), std::numeric_limits<float>::lowest(),
                            std::numeric_limits<float>::denorm_min()};
    for (float f : floats) {
        EXPECT_TRUE(checkDoubleValidity<float>(f)) << f;
    }
    const double badDoubles[] = {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                                 std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN(),
                                 std::numeric_limits<double>::signaling_NaN()};
    for (double d : badDoubles) {
        EXPECT_FALSE(checkDoubleValidity<double>(d)) << d;
    }
    const float badFloats[] = {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                               std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::signaling_NaN()};
    for (float f : badFloats) {
        EXPECT_FALSE(checkDoubleValidity<float>(f)) << f;
    }
}

} // namespace
