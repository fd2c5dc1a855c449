// Number to number casts against a mathematical reference: integer ranges compared as
// 128-bit integers, roundings checked through long double (exact for every 64-bit integer).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "cast_test_support.hpp"
#include "core/value.hpp"
#include "kernels/cast/vector_cast.hpp"
#include "test_support.hpp"

using namespace zelkor;
using namespace zelkor::cast_testing;

namespace {

using NumericStorages =
    std::tuple<int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t, uint32_t, uint64_t, float, double>;

// Maps a C++ storage type to the logical type the cast kernels see. The branches cover the ten
// types of NumericStorages and nothing else, so a new storage needs its own branch here before it
// can be used as S or D.
template <class T> LogicalType storageType() {
    if constexpr (std::is_same_v<T, int8_t>)
        return typeOf(LogicalTypeId::TINYINT);
    if constexpr (std::is_same_v<T, int16_t>)
        return typeOf(LogicalTypeId::SMALLINT);
    if constexpr (std::is_same_v<T, int32_t>)
        return typeOf(LogicalTypeId::INTEGER);
    if constexpr (std::is_same_v<T, int64_t>)
        return typeOf(LogicalTypeId::BIGINT);
    if constexpr (std::is_same_v<T, uint8_t>)
        return typeOf(LogicalTypeId::UTINYINT);
    if constexpr (std::is_same_v<T, uint16_t>)
        return typeOf(LogicalTypeId::USMALLINT);
    if constexpr (std::is_same_v<T, uint32_t>)
        return typeOf(LogicalTypeId::UINTEGER);
    if constexpr (std::is_same_v<T, uint64_t>)
        return typeOf(LogicalTypeId::UBIGINT);
    if constexpr (std::is_same_v<T, float>)
        return typeOf(LogicalTypeId::FLOAT);
    if constexpr (std::is_same_v<T, double>)
        return typeOf(LogicalTypeId::DOUBLE);
}

template <class T> std::string name() { return storageType<T>().toString(); }

// What a cast should leave behind. The value counts even when ok is false, because
// checkAgainstReference compares the stored result in both cases.
template <class D> struct Expected {
    D value;
    bool ok;
};

// An integer into D: kept when D holds it as a mathematical integer, else D's minimum;
// into FLOAT or DOUBLE the one correctly rounded conversion of the exact value.
template <class D, class S> Expected<D> integerReference(S v) {
    // Integer to float cannot fail: even UINT64_MAX, about 1.8e19, is far below the largest float.
    // Going through long double leaves the cast to D as the one rounding step, so 16777217 becomes
    // 16777216 as a float.
    if constexpr (std::is_floating_point_v<D>) {
        return {static_cast<D>(static_cast<long double>(v)), true};
    } else {
        // Widening first keeps the sign. A direct comparison of int32_t -1 with a uint32_t limit
        // would convert -1 to 4294967295 and find it in range.
        __int128 x = v;
        if (x < static_cast<__int128>(std::numeric_limits<D>::min()) ||
            x > static_cast<__int128>(std::numeric_limits<D>::max())) {
            // For an unsigned D the minimum is 0, the same value a genuine 0 gives, so only the
            // flag tells the two apart: 65536 into uint16_t is {0, false}, 0 is {0, true}.
            return {std::numeric_limits<D>::min(), false};
        }
        return {static_cast<D>(v), true};
    }
}

// Compares floats by their bits, so -0.0 differs from 0.0 and a NaN equals itself when sign and
// payload agree; == would answer the other way in both cases. Integers use plain ==.
template <class T> bool sameValue(T a, T b) {
    if constexpr (std::is_floating_point_v<T>) {
        return std::bit_cast<std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>(a) ==
               std::bit_cast<std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>(b);
    } else {
        return a == b;
    }
}

// Runs every value through a FLAT vector at once (the vectorised path) and one at a
// time through a CONSTANT vector (for each element's own success flag).
template <class D, class S, class REFERENCE>
void checkAgainstReference(const std::vector<S>& values, REFERENCE reference) {
    SCOPED_TRACE(name<S>() + " -> " + name<D>());
    const LogicalType from = storageType<S>();
    const LogicalType to = storageType<D>();

    // One call for the whole vector, so its single success flag covers all rows together. The
    // per-row flags are checked in the second loop.
    auto whole = castValues<D, S>(from, values, to);
    bool anyFails = false;
    // Shared by both loops and counted only on a mismatch, it limits the printed rows: at most
    // five from the FLAT pass, and none from the CONSTANT pass once ten have been seen. Without it
    // a broken 16-bit cast could print 65536 lines.
    uint64_t mismatches = 0;
    for (uint64_t i = 0; i < values.size(); i++) {
        Expected<D> e = reference(values[i]);
        anyFails |= !e.ok;
        if (!sameValue(whole.values[i], e.value) && mismatches++ < 5) {
            // The unary plus promotes int8_t and uint8_t to int, so they print as numbers and not
            // as characters.
            ADD_FAILURE() << "FLAT row " << i << ": " << +values[i] << " gave " << +whole.values[i] << ", expected "
                          << +e.value;
        }
    }
    // One row out of range must turn the whole call's flag false, while the loop above still
    // demands the right value in the other rows.
    EXPECT_EQ(whole.success, !anyFails);
    // The error text may be written only when some row fails; otherwise the string keeps the
    // marker that CastResult put there.
    EXPECT_EQ(whole.error, anyFails ? "Error during conversion!" : CastResult<D>::UNTOUCHED);

    // The source and result are reused for all values. S{} is only a filler that the loop replaces
    // before each cast, and one row of storage is enough because only slot 0 is written and read.
    Vector source = constantVector<S>(from, S{});
    Vector result(to, 1);
    for (S v : values) {
        ConstantVector::getData<S>(source)[0] = v;
        Expected<D> e = reference(v);
        // Passes no error string, so this pass also covers failing casts whose caller wants just
        // the flag. The failure value must be stored all the same.
        bool ok = VectorOperations::tryCast(source, result, 1, nullptr);
        D got = ConstantVector::getData<D>(result)[0];
        if ((ok != e.ok || !sameValue(got, e.value)) && mismatches++ < 10) {
            ADD_FAILURE() << +v << " gave " << +got << (ok ? " (ok)" : " (failed)") << ", expected " << +e.value
                          << (e.ok ? " (ok)" : " (failed)");
        }
    }
}

// Lists the full range in ascending order, 256 or 65536 values for the types used here. The
// counter is int64_t because a counter of type S would wrap at its maximum and the loop would not
// end; for the same reason S must be narrower than 64 bits.
template <class S> std::vector<S> everyValue() {
    std::vector<S> values;
    for (int64_t v = std::numeric_limits<S>::min(); v <= std::numeric_limits<S>::max(); v++) {
        values.push_back(static_cast<S>(v));
    }
    return values;
}

// min, min+1, -1, 0, 1, max-1, max and 2^k - 1, 2^k, 2^k + 1 (either sign) for every k at
// which a narrower type or a float significand ends.
template <class S> std::vector<S> boundaryValues() {
    // Candidates are kept in 128 bits so that 2^64 + 1 and its negative exist for every S; the
    // filter at the end picks those that S can hold. Duplicates, such as 16777217 from k = 24 and
    // from the extra list, only repeat a check.
    std::vector<__int128> candidates = {0, 1, -1};
    for (int k : {7, 8, 15, 16, 24, 25, 31, 32, 53, 54, 63, 64}) {
        __int128 p = static_cast<__int128>(1) << k;
        for (__int128 d : {-1, 0, 1}) {
            candidates.push_back(p + d);
            candidates.push_back(-(p + d));
        }
    }
    // Ties and near-ties of the float roundings.
    for (__int128 extra : {(__int128)18014399583223809LL, (__int128)9007199254740993LL, (__int128)16777217,
                           (__int128)((1LL << 54) + 2), (__int128)((1LL << 54) + 6), (__int128)0x7fffffbfffffffffLL}) {
        // Near 2^54 doubles are 4 apart, so 2^54 + 2 is a tie that goes down to 2^54, and 2^54 + 6
        // one that goes up to 2^54 + 8. 0x7fffffbfffffffff lies one below a float tie: rounded
        // once it gives 2^63 - 2^39, but by way of double it would reach 2^63.
        candidates.push_back(extra);
        candidates.push_back(-extra);
    }
    __int128 lo = std::numeric_limits<S>::min(), hi = std::numeric_limits<S>::max();
    for (__int128 extra : {lo, lo + 1, hi - 1, hi}) {
        candidates.push_back(extra);
    }
    std::vector<S> values;
    for (__int128 c : candidates) {
        // Filtering before the narrowing cast keeps wrapped values out: 2^31 is dropped for
        // int32_t but kept for uint32_t, and negatives are dropped for both unsigned types.
        if (c >= lo && c <= hi) {
            values.push_back(static_cast<S>(c));
        }
    }
    return values;
}

// The tuple's elements serve only for their types: std::apply unpacks them and the comma fold runs
// one check per destination, in the order of NumericStorages. S itself is among the destinations,
// so the same-type cast is covered too.
template <class S> void everyValueIntoEveryType() {
    std::apply(
        [](auto... destinations) {
            (checkAgainstReference<decltype(destinations), S>(everyValue<S>(),
                                                              integerReference<decltype(destinations), S>),
             ...);
        },
        NumericStorages{});
}

// Works like everyValueIntoEveryType but with the selected boundary values, since listing all 2^32
// or 2^64 values is out of reach.
template <class S> void boundariesIntoEveryType() {
    std::apply(
        [](auto... destinations) {
            (checkAgainstReference<decltype(destinations), S>(boundaryValues<S>(),
                                                              integerReference<decltype(destinations), S>),
             ...);
        },
        NumericStorages{});
}

TEST(IntegerCastTest, EveryEightBitValueIntoEveryNumericType) {
    everyValueIntoEveryType<int8_t>();
    everyValueIntoEveryType<uint8_t>();
}

TEST(IntegerCastTest, EverySixteenBitValueIntoEveryNumericType) {
    everyValueIntoEveryType<int16_t>();
    everyValueIntoEveryType<uint16_t>();
}

TEST(IntegerCastTest, WideIntegerBoundariesIntoEveryNumericType) {
    boundariesIntoEveryType<int32_t>();
    boundariesIntoEveryType<uint32_t>();
    boundariesIntoEveryType<int64_t>();
    boundariesIntoEveryType<uint64_t>();
}

// One rounding straight from the integer wherever the value sits in a FLAT vector (the
// vectorised body and its scalar tail alike), and from CONSTANT and DICTIONARY sources.
TEST(IntegerCastTest, BigintToFloatRoundsOnceAtEveryPositionAndKind) {
    const int64_t tricky = 18014399583223809LL; // via double it would round twice, to 18014398509481984
    const float expected = 18014400656965632.0f;
    std::vector<int64_t> values(1500);
    for (uint64_t i = 0; i < values.size(); i++) {
        // The pattern repeats every six rows: -tricky, small, -tricky, tricky, small, tricky. Six
        // is no power of two, so from one vector block to the next a lane meets different
        // contents. The small rows are below 1500 and exact in float, so they show a lane that
        // took its neighbour's value.
        values[i] = i % 3 == 1 ? int64_t(i) : (i % 2 ? tricky : -tricky);
    }
    auto flat = castValues<float, int64_t>(typeOf(LogicalTypeId::BIGINT), values, typeOf(LogicalTypeId::FLOAT));
    for (uint64_t i = 0; i < values.size(); i++) {
        float want = i % 3 == 1 ? float(i) : (i % 2 ? expected : -expected);
        ASSERT_EQ(flat.values[i], want) << "row " << i;
    }

    Vector constant = constantVector<int64_t>(typeOf(LogicalTypeId::BIGINT), tricky);
    Vector constantResult(typeOf(LogicalTypeId::FLOAT), 1);
    // The count is 5 although the result has room for one row, because a CONSTANT source needs
    // just slot 0 of the result.
    EXPECT_TRUE(VectorOperations::tryCast(constant, constantResult, 5, nullptr));
    EXPECT_EQ(ConstantVector::getData<float>(constantResult)[0], expected);

    Vector dictionary = flatVector<int64_t>(typeOf(LogicalTypeId::BIGINT), {7, tricky});
    // The selection {1, 0, 1} makes the rows read tricky, 7, tricky. The result is read as plain
    // consecutive rows, so the cast has to follow the selection and not the order of the
    // underlying data.
    dictionary.slice(testing_support::makeSelection({1, 0, 1}), 3);
    Vector dictionaryResult(typeOf(LogicalTypeId::FLOAT), STANDARD_VECTOR_SIZE);
    EXPECT_TRUE(VectorOperations::tryCast(dictionary, dictionaryResult, 3, nullptr));
    EXPECT_EQ(elements<float>(dictionaryResult, 3), (std::vector<float>{expected, 7.0f, expected}));
}

// ---- floating-point sources ----

// The rule of a float into an integer D: D's limits rounded into S are the bounds, tested
// before truncation; the rounded-up upper bound saturates; NaN is 0 without failure.
template <class D, class S> Expected<D> floatReference(S v) {
    // Tested first because every comparison with NaN is false: it would pass the range test below
    // and reach the cast to D.
    if (std::isnan(v)) {
        return {0, true};
    }
    // Rounding the limits into S makes the rule depend on the source type. INT32_MAX becomes
    // 2147483648 as a float but stays 2147483647 as a double, so the value 2147483648 is accepted
    // from FLOAT and refused from DOUBLE.
    const long double lo = static_cast<S>(std::numeric_limits<D>::min());
    const long double hi = static_cast<S>(std::numeric_limits<D>::max());
    long double x = v;
    // Testing before truncation refuses 127.5 for int8_t, although it would truncate to 127, and
    // -0.5 for an unsigned type. Failures in either direction, infinities included, store D's
    // minimum.
    if (x < lo || x > hi) {
        return {std::numeric_limits<D>::min(), false};
    }
    long double t = std::truncl(x);
    // The accepted upper bound can lie one above D's maximum, as 2^63 does for int64_t, and
    // converting that directly would be undefined. The lower bound needs no such step: each
    // minimum is 0 or a power of two and exact in S.
    if (t >= static_cast<long double>(std::numeric_limits<D>::max())) {
        return {std::numeric_limits<D>::max(), true};
    }
    return {static_cast<D>(t), true};
}

template <class S> S up(S v) { return std::nextafter(v, std::numeric_limits<S>::infinity()); }
template <class S> S down(S v) { return std::nextafter(v, -std::numeric_limits<S>::infinity()); }

// Mixes values around zero, NaN and the infinities with five values around each limit of D. For
// wide types bound - 0.5 and bound + 0.5 round back to the bound, so they just repeat it; for
// int8_t they give 126.5, which passes, and 127.5, which fails.
template <class D, class S> std::vector<S> floatProbes() {
    const S inf = std::numeric_limits<S>::infinity();
    std::vector<S> values = {S(0),    S(-0.0), std::numeric_limits<S>::quiet_NaN(),
                             inf,     -inf,    S(0.5),
                             S(-0.5), S(-0.9), S(0.9),
                             S(1.5),  S(-1.5), S(-3.99),
                             S(3.99)};
    for (S bound : {static_cast<S>(std::numeric_limits<D>::min()), static_cast<S>(std::numeric_limits<D>::max())}) {
        for (S v : {down(bound), bound, up(bound), bound - S(0.5), bound + S(0.5)}) {
            values.push_back(v);
        }
    }
    return values;
}

// Unlike the integer helpers, the probes are built per destination because they depend on D's
// limits. FLOAT and DOUBLE are left out of the tuple since floatReference is a rule for integer
// destinations only.
template <class S> void everyIntegerDestination() {
    std::apply(
        [](auto... destinations) {
            (checkAgainstReference<decltype(destinations), S>(floatProbes<decltype(destinations), S>(),
                                                              floatReference<decltype(destinations), S>),
             ...);
        },
        std::tuple<int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t, uint32_t, uint64_t>{});
}

// The probes always contain infinities, so each whole-vector call must report failure and still
// store the right value in the rows that fit.
TEST(FloatCastTest, AroundEveryBoundIntoEveryIntegerType) {
    everyIntegerDestination<float>();
    everyIntegerDestination<double>();
}

// A source of any type, one value, into `to`: the stored value and the flag.
struct NumberCase {
    LogicalTypeId from;
    Value value;
    LogicalTypeId to;
    Value expected;
    bool ok;
};

void runNumberCases(const std::vector<NumberCase>& cases) {
    for (const NumberCase& c : cases) {
        SCOPED_TRACE(logicalTypeToString(c.from) + " " + c.value.toString() + " -> " + logicalTypeToString(c.to));
        Vector source(typeOf(c.from), STANDARD_VECTOR_SIZE);
        // Only row 0 is filled and the count below is 1, so the rest of the vector plays no part.
        source.setValue(0, c.value);
        Vector result(typeOf(c.to), STANDARD_VECTOR_SIZE);
        // Seeded so that the check below can tell an untouched string from one that was cleared or
        // overwritten.
        std::string error = "earlier text";
        EXPECT_EQ(VectorOperations::tryCast(source, result, 1, &error), c.ok);
        EXPECT_EQ(error, c.ok ? "earlier text" : "Error during conversion!");
        EXPECT_EQ(result.getValue(0), c.expected) << result.getValue(0).toString();
    }
}

TEST(NumericCastTest, NamedExamplesOfEachRule) {
    const double two63 = 9223372036854775808.0, two64 = 18446744073709551616.0;
    // Many rows come in pairs on either side of a rule: -129 fails and -128 passes for TINYINT,
    // and -0.9 passes for SMALLINT but fails for USMALLINT. 2147483647.5 fails from DOUBLE because
    // INT32_MAX is exact there, and 1e-50 into FLOAT underflows to 0 and still counts as a
    // success.
    runNumberCases({
        {LogicalTypeId::TINYINT, Value(int8_t(-1)), LogicalTypeId::UTINYINT, Value(uint8_t(0)), false},
        {LogicalTypeId::SMALLINT, Value(int16_t(-129)), LogicalTypeId::TINYINT, Value(int8_t(-128)), false},
        {LogicalTypeId::SMALLINT, Value(int16_t(-128)), LogicalTypeId::TINYINT, Value(int8_t(-128)), true},
        {LogicalTypeId::INTEGER, Value(int32_t(65536)), LogicalTypeId::USMALLINT, Value(uint16_t(0)), false},
        {LogicalTypeId::UBIGINT, Value(uint64_t(1) << 63), LogicalTypeId::BIGINT, Value(INT64_MIN), false},
        {LogicalTypeId::INTEGER, Value(int32_t(16777217)), LogicalTypeId::FLOAT, Value(16777216.0f), true},
        {LogicalTypeId::BIGINT, Value(int64_t(9007199254740993)), LogicalTypeId::DOUBLE, Value(9007199254740992.0),
         true},
        {LogicalTypeId::DOUBLE, Value(-3.99), LogicalTypeId::INTEGER, Value(int32_t(-3)), true},
        {LogicalTypeId::FLOAT, Value(2147483648.0f), LogicalTypeId::INTEGER, Value(INT32_MAX), true},
        {LogicalTypeId::DOUBLE, Value(2147483648.0), LogicalTypeId::INTEGER, Value(INT32_MIN), false},
        {LogicalTypeId::DOUBLE, Value(2147483647.5), LogicalTypeId::INTEGER, Value(INT32_MIN), false},
        {LogicalTypeId::DOUBLE, Value(two63), LogicalTypeId::BIGINT, Value(INT64_MAX), true},
        {LogicalTypeId::DOUBLE, Value(two64), LogicalTypeId::UBIGINT, Value(UINT64_MAX), true},
        {LogicalTypeId::FLOAT, Value(127.5f), LogicalTypeId::TINYINT, Value(int8_t(-128)), false},
        {LogicalTypeId::DOUBLE, Value(-0.5), LogicalTypeId::UINTEGER, Value(uint32_t(0)), false},
        // -0.9 truncates to 0 where 0 lies inside the bounds: the signed types only.
        {LogicalTypeId::DOUBLE, Value(-0.9), LogicalTypeId::SMALLINT, Value(int16_t(0)), true},
        {LogicalTypeId::DOUBLE, Value(-0.9), LogicalTypeId::USMALLINT, Value(uint16_t(0)), false},
        {LogicalTypeId::DOUBLE, Value(-0.0), LogicalTypeId::UTINYINT, Value(uint8_t(0)), true},
        {LogicalTypeId::DOUBLE, Value(std::numeric_limits<double>::quiet_NaN()), LogicalTypeId::BIGINT,
         Value(int64_t(0)), true},
        {LogicalTypeId::FLOAT, Value(std::numeric_limits<float>::quiet_NaN()), LogicalTypeId::UTINYINT,
         Value(uint8_t(0)), true},
        {LogicalTypeId::DOUBLE, Value(std::numeric_limits<double>::infinity()), LogicalTypeId::BIGINT, Value(INT64_MIN),
         false},
        {LogicalTypeId::DOUBLE, Value(-std::numeric_limits<double>::infinity()), LogicalTypeId::UINTEGER,
         Value(uint32_t(0)), false},
        {LogicalTypeId::DOUBLE, Value(3.4028234663852886e38), LogicalTypeId::FLOAT,
         Value(std::numeric_limits<float>::max()), true},
        {LogicalTypeId::DOUBLE, Value(1e-50), LogicalTypeId::FLOAT, Value(0.0f), true},
        {LogicalTypeId::FLOAT, Value(0.1f), LogicalTypeId::DOUBLE, Value(0.100000001490116119384765625), true},
    });
}

// DOUBLE into FLOAT fails outside the finite float range, tested in double, even where
// rounding would have landed on the largest float; the failure value is the quiet NaN.
TEST(FloatCastTest, DoubleToFloatFailsBeyondTheLargestFiniteFloatWithQuietNan) {
    const double fltMax = std::numeric_limits<float>::max();
    struct Case {
        double value;
        bool ok;
    };
    // up(fltMax) is the next double after the largest float; a plain conversion would round it
    // back to that float, so only a range test made in double refuses it. The 1e-50 rows underflow
    // to zero and must succeed with their sign kept.
    const Case cases[] = {{1e39, false},
                          {-1e39, false},
                          {up(fltMax), false},
                          {-up(fltMax), false},
                          {std::numeric_limits<double>::infinity(), false},
                          {fltMax, true},
                          {-fltMax, true},
                          {1e-50, true},
                          {-1e-50, true},
                          {std::numeric_limits<double>::quiet_NaN(), true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        auto r = castValue<float, double>(typeOf(LogicalTypeId::DOUBLE), c.value, typeOf(LogicalTypeId::FLOAT));
        EXPECT_EQ(r.success, c.ok);
        if (!c.ok) {
            // The exact bits are required here, so a NaN with another sign or payload does not
            // pass. For a NaN input, in the next branch, any NaN will do.
            EXPECT_EQ(std::bit_cast<uint32_t>(r.values[0]), 0x7fc00000u);
        } else if (std::isnan(c.value)) {
            EXPECT_TRUE(std::isnan(r.values[0]));
        } else {
            EXPECT_TRUE(sameValue(r.values[0], static_cast<float>(c.value))) << r.values[0];
        }
    }
}

// Same storage copies bit for bit, NaN payloads included; FLOAT widens exactly.
TEST(FloatCastTest, CopiesKeepNanPayloadsAndWideningIsExact) {
    const float floatPayload = std::bit_cast<float>(0x7fa12345u); // a signalling NaN
    auto floats = castValues<float, float>(typeOf(LogicalTypeId::FLOAT), {floatPayload, -0.0f, 1.25f},
                                           typeOf(LogicalTypeId::FLOAT));
    // Compared as bits because a NaN is unequal to itself. A copy that went through a
    // floating-point conversion could set the quiet bit and turn 0x7fa12345 into 0x7fe12345.
    EXPECT_EQ(std::bit_cast<uint32_t>(floats.values[0]), 0x7fa12345u);
    EXPECT_EQ(std::bit_cast<uint32_t>(floats.values[1]), 0x80000000u);
    EXPECT_TRUE(floats.success);

    const double doublePayload = std::bit_cast<double>(0xfff0000000000abcULL);
    auto doubles =
        castValues<double, double>(typeOf(LogicalTypeId::DOUBLE), {doublePayload}, typeOf(LogicalTypeId::DOUBLE));
    EXPECT_EQ(std::bit_cast<uint64_t>(doubles.values[0]), 0xfff0000000000abcULL);

    const float inf = std::numeric_limits<float>::infinity();
    // The literal 16777217.0f is already 16777216 before the cast runs, which is why the widened
    // value is expected to be 16777216.0.
    auto widened = castValues<double, float>(typeOf(LogicalTypeId::FLOAT), {0.1f, inf, -inf, 16777217.0f},
                                             typeOf(LogicalTypeId::DOUBLE));
    EXPECT_EQ(widened.values,
              (std::vector<double>{0.100000001490116119384765625, double(inf), -double(inf), 16777216.0}));
    EXPECT_TRUE(widened.success);
}

} // namespace
