/*
 * Pins down the answer a filter gives from a column's bounds alone. Small helpers build the
 * statistics, expectAnswers runs tables of cases through ConstantFilter, and the conjunction tests
 * nest such filters in AND and OR. Two rules run through the tables: a constant is compared by its
 * value, not after a cast to the column's type, and a question that the bounds do not settle is
 * answered with MAY_MATCH. Some unsupported operators and constants raise NotImplementedException
 * instead.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/error_handler.hpp"
#include "optimizer/table_filter.hpp"
#include "parquet/statistics.hpp"
#include "parquet/statistics_builders.hpp"
#include "test_support.hpp"

namespace zelkor {

// Googletest finds this operator through the namespace of ZonemapResult, so it has to stand
// outside the unnamed namespace below. Otherwise a failed check would not print the names.
std::ostream& operator<<(std::ostream& out, ZonemapResult result) {
    switch (result) {
    case ZonemapResult::MAY_MATCH: return out << "MAY_MATCH";
    case ZonemapResult::ALWAYS_TRUE: return out << "ALWAYS_TRUE";
    case ZonemapResult::ALWAYS_FALSE: return out << "ALWAYS_FALSE";
    }
    return out << "ZonemapResult(" << int(result) << ")";
}

namespace {

using zonemap_test::dayOf;

using testing_support::expectRaises;
using Statistics = std::shared_ptr<const BaseStatistics>;

// MAY settles nothing, ALWAYS means that each row passes, and NEVER means that no row passes, so
// the data can be skipped.
constexpr auto MAY = ZonemapResult::MAY_MATCH;
constexpr auto ALWAYS = ZonemapResult::ALWAYS_TRUE;
constexpr auto NEVER = ZonemapResult::ALWAYS_FALSE;

Statistics numeric(LogicalType type, Value min, Value max) {
    return std::make_shared<NumericStatistics>(std::move(type), std::move(min), std::move(max));
}

Statistics integers(int32_t min, int32_t max) { return numeric(LogicalTypeId::INTEGER, Value(min), Value(max)); }

// Bounds in stored units (value * 10^scale), of the decimal's storage type.
Statistics decimals(int width, int scale, int64_t min, int64_t max) {
    // The width selects the storage type, and the bounds have to fit it. decimals(4, 1, 0, 100)
    // gives SMALLINT bounds that mean 0.0 and 10.0.
    const LogicalType type = LogicalType::createDecimal(width, scale);
    return numeric(type, Value(min).cast(type.getPhysicalType()), Value(max).cast(type.getPhysicalType()));
}

Statistics dates(int32_t min, int32_t max) { return numeric(LogicalType::createDate(), Value(min), Value(max)); }

Statistics texts(const std::string& min, const std::string& max) {
    return std::make_shared<StringStatistics>(LogicalTypeId::STRING, min, max);
}

struct Case {
    const char* label;
    // Shared ownership lets many cases use the same statistics and keeps Case copyable, which
    // filling a vector from a braced list requires.
    Statistics statistics;
    Binop comparison;
    Value constant;
    ZonemapResult expected;
};

void expectAnswers(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.label) + ": column " + getBinopStr(c.comparison) + " " + c.constant.toString());
        EXPECT_EQ(ConstantFilter(c.comparison, c.constant).checkStatistics(*c.statistics), c.expected);
    }
}

TEST(ZonemapTest, IntegerBoundsAnswerEachComparisonFromMinAndMax) {
    const Statistics tenToTwenty = integers(10, 20);
    const Statistics five = integers(5, 5);
    const Statistics oneToTen = integers(1, 10);
    // An ordering is ALWAYS when even the least favourable bound passes and NEVER when even the
    // most favourable one fails. For > on 10..20 these are 10 and 20: 5 gives ALWAYS, 15 gives
    // MAY, and 20 gives NEVER because 20 > 20 is false. Equality is ALWAYS only when min and max
    // are one value, as in 5..5, and != mirrors it.
    expectAnswers({
        {"10..20", tenToTwenty, Binop::GT, Value(25), NEVER},  {"10..20", tenToTwenty, Binop::GT, Value(5), ALWAYS},
        {"10..20", tenToTwenty, Binop::GT, Value(15), MAY},    {"10..20", tenToTwenty, Binop::GT, Value(20), NEVER},
        {"10..20", tenToTwenty, Binop::EQ, Value(10), MAY},    {"10..20", tenToTwenty, Binop::EQ, Value(21), NEVER},
        {"10..20", tenToTwenty, Binop::EQ, Value(9), NEVER},   {"10..20", tenToTwenty, Binop::NEQ, Value(20), MAY},
        {"10..20", tenToTwenty, Binop::NEQ, Value(9), ALWAYS}, {"5..5", five, Binop::EQ, Value(5), ALWAYS},
        {"5..5", five, Binop::NEQ, Value(5), NEVER},           {"5..5", five, Binop::EQ, Value(6), NEVER},
        {"5..5", five, Binop::NEQ, Value(6), ALWAYS},          {"1..10", oneToTen, Binop::LT, Value(1), NEVER},
        {"1..10", oneToTen, Binop::LT, Value(11), ALWAYS},     {"1..10", oneToTen, Binop::LT, Value(10), MAY},
        {"1..10", oneToTen, Binop::LT, Value(5), MAY},         {"1..10", oneToTen, Binop::LTE, Value(10), ALWAYS},
        {"1..10", oneToTen, Binop::LTE, Value(1), MAY},        {"1..10", oneToTen, Binop::LTE, Value(0), NEVER},
        {"1..10", oneToTen, Binop::GTE, Value(10), MAY},       {"1..10", oneToTen, Binop::GTE, Value(11), NEVER},
        {"1..10", oneToTen, Binop::GTE, Value(1), ALWAYS},
    });
}

// A cast of the constant to the column type would wrap or truncate it (300 as TINYINT is 44, -1 as UTINYINT
// is 255, 3.7 as INTEGER is 3) and answer for another constant.
TEST(ZonemapTest, ConstantsOfOtherTypesKeepTheirValue) {
    // Cut to 3, the constant 3.7 would make < fail on a column that holds only 3. The constant 3 +
    // 2^32 has the same low 32 bits as 3 and would pass for it after a cast.
    const Statistics three = integers(3, 3);
    const Statistics minusTwo = integers(-2, -2);
    const Statistics smallUnsigned = numeric(LogicalTypeId::UTINYINT, Value(uint8_t(0)), Value(uint8_t(10)));
    // Wrapped constants would land inside this range: 300 becomes 44 and -200 becomes 56.
    const Statistics tiny = numeric(LogicalTypeId::TINYINT, Value(int8_t(40)), Value(int8_t(60)));
    // 2^63 is one more than the BIGINT maximum, so each row is below it. Read as signed it would
    // be the minimum instead.
    const Statistics wholeBigint = numeric(LogicalTypeId::BIGINT, Value(std::numeric_limits<int64_t>::min()),
                                           Value(std::numeric_limits<int64_t>::max()));
    // -1 has to stay below 0 here; converted to unsigned it would equal the maximum, and > would
    // be NEVER.
    const Statistics wholeUbigint =
        numeric(LogicalTypeId::UBIGINT, Value(uint64_t(0)), Value(std::numeric_limits<uint64_t>::max()));
    expectAnswers({
        {"INTEGER 3..3", three, Binop::LT, Value(3.7), ALWAYS},
        {"INTEGER 3..3", three, Binop::LTE, Value(3.7), ALWAYS},
        {"INTEGER 3..3", three, Binop::GT, Value(3.7), NEVER},
        {"INTEGER 3..3", three, Binop::EQ, Value(3.7), NEVER},
        {"INTEGER 3..3", three, Binop::NEQ, Value(3.7), ALWAYS},
        {"INTEGER 3..3", three, Binop::GT, Value(2.9), ALWAYS},
        {"INTEGER 3..3", three, Binop::EQ, Value(3.0), ALWAYS},
        {"INTEGER 3..3", three, Binop::EQ, Value(3.0f), ALWAYS},
        {"INTEGER 3..3", three, Binop::EQ, Value(int64_t(3)), ALWAYS},
        {"INTEGER 3..3", three, Binop::EQ, Value(int64_t(3) + (int64_t(1) << 32)), NEVER},
        {"INTEGER -2..-2", minusTwo, Binop::GT, Value(-2.5), ALWAYS},
        {"INTEGER -2..-2", minusTwo, Binop::LT, Value(-2.5), NEVER},
        {"INTEGER -2..-2", minusTwo, Binop::GTE, Value(-2.0), ALWAYS},
        {"UTINYINT 0..10", smallUnsigned, Binop::GT, Value(-1), ALWAYS},
        {"UTINYINT 0..10", smallUnsigned, Binop::EQ, Value(-1), NEVER},
        {"UTINYINT 0..10", smallUnsigned, Binop::NEQ, Value(256), ALWAYS},
        {"UTINYINT 0..10", smallUnsigned, Binop::LT, Value(int64_t(-5)), NEVER},
        {"TINYINT 40..60", tiny, Binop::LT, Value(300), ALWAYS},
        {"TINYINT 40..60", tiny, Binop::NEQ, Value(300), ALWAYS},
        {"TINYINT 40..60", tiny, Binop::EQ, Value(300), NEVER},
        {"TINYINT 40..60", tiny, Binop::GT, Value(-200), ALWAYS},
        {"BIGINT whole range", wholeBigint, Binop::LT, Value(uint64_t(1) << 63), ALWAYS},
        {"BIGINT whole range", wholeBigint, Binop::GTE, Value(uint64_t(1) << 63), NEVER},
        {"UBIGINT whole range", wholeUbigint, Binop::GT, Value(int64_t(-1)), ALWAYS},
        {"UBIGINT whole range", wholeUbigint, Binop::LTE, Value(std::numeric_limits<uint64_t>::max()), ALWAYS},
    });
}

// Once a float takes part the comparison kernels compare in double: a 64-bit integer is rounded first, so
// 2^53 + 1 equals the double 2^53 there, and a FLOAT 0.1 is not the DOUBLE 0.1.
TEST(ZonemapTest, FloatConstantsCompareInDoubleAsTheKernelsDo) {
    const int64_t aboveExact = (int64_t(1) << 53) + 1;
    // Against the double 2^53 the stored value is rounded and equal, so > is NEVER. Against the
    // integer 2^53 no double takes part, and = is NEVER.
    const Statistics wide = numeric(LogicalTypeId::BIGINT, Value(aboveExact), Value(aboveExact));
    // 0.1f widened to double is about 0.10000000149, slightly above the double 0.1, so > is ALWAYS
    // and = is NEVER.
    const Statistics tenth = numeric(LogicalTypeId::FLOAT, Value(0.1f), Value(0.1f));
    const Statistics halves = numeric(LogicalTypeId::DOUBLE, Value(1.5), Value(2.5));
    // NaN has no place in the order, so it settles nothing, neither as a constant nor as a bound.
    const double nan = std::nan("");
    expectAnswers({
        {"BIGINT 2^53+1", wide, Binop::EQ, Value(0x1p53), ALWAYS},
        {"BIGINT 2^53+1", wide, Binop::GT, Value(0x1p53), NEVER},
        {"BIGINT 2^53+1", wide, Binop::EQ, Value(int64_t(1) << 53), NEVER},
        {"FLOAT 0.1f", tenth, Binop::EQ, Value(0.1f), ALWAYS},
        {"FLOAT 0.1f", tenth, Binop::EQ, Value(0.1), NEVER},
        {"FLOAT 0.1f", tenth, Binop::GT, Value(0.1), ALWAYS},
        {"DOUBLE 1.5..2.5", halves, Binop::EQ, Value(2), MAY},
        {"DOUBLE 1.5..2.5", halves, Binop::LT, Value(1), NEVER},
        {"DOUBLE 1.5..2.5", halves, Binop::LT, Value(uint8_t(3)), ALWAYS},
        {"DOUBLE 1.5..2.5", halves, Binop::GTE, Value(1.5f), ALWAYS},
        {"DOUBLE 1.5..2.5 against NaN", halves, Binop::LT, Value(nan), MAY},
        {"DOUBLE 1.5..2.5 against NaN", halves, Binop::EQ, Value(nan), MAY},
        {"DOUBLE NaN bounds", numeric(LogicalTypeId::DOUBLE, Value(nan), Value(nan)), Binop::GT, Value(1.0), MAY},
    });
}

// Bounds are stored units; constants mean their value whatever their storage type.
TEST(ZonemapTest, DecimalBoundsCompareByValue) {
    // 100..200 with scale 2 is 1.00..2.00. Compared with the raw units, the constant 3 would lie
    // below the minimum and turn < 3 from ALWAYS into NEVER. Text, 10^17 and the uint64_t maximum
    // are not settled and give MAY.
    const Statistics oneToTwo = decimals(9, 2, 100, 200);
    // Multiplying the constant by 100 would miss the stored 29, so = would come out as NEVER and
    // the matching row would be skipped.
    const Statistics twentyNineHundredths = decimals(9, 2, 29, 29);
    // 4000 is 40000 in tenths, above the SMALLINT maximum of 32767. Wrapped, it would be negative
    // and turn both answers round.
    const Statistics smallDecimal = decimals(4, 1, 0, 100);
    // -6 is -600 in hundredths, which an int8_t cannot hold, so the constant's own type must not
    // limit the scaling. >= 5.0 is MAY because the maximum passes and the minimum does not.
    const Statistics wideDecimal = decimals(18, 2, -500, 500);
    expectAnswers({
        {"DECIMAL(9,2) 1.00..2.00", oneToTwo, Binop::LT, Value(1.5), MAY},
        {"DECIMAL(9,2) 1.00..2.00", oneToTwo, Binop::LT, Value(int64_t(3)), ALWAYS},
        {"DECIMAL(9,2) 1.00..2.00", oneToTwo, Binop::LT, Value(3), ALWAYS},
        {"DECIMAL(9,2) 1.00..2.00", oneToTwo, Binop::LT, Value(1), NEVER},
        {"DECIMAL(9,2) 1.00..2.00", oneToTwo, Binop::EQ, Value(uint8_t(2)), MAY},
        {"DECIMAL(9,2) 1.00..2.00", oneToTwo, Binop::GT, Value(2.5), NEVER},
        {"DECIMAL(9,2) 1.00..2.00", oneToTwo, Binop::GT, Value(0.5f), ALWAYS},
        {"DECIMAL(9,2) 1.00..2.00", oneToTwo, Binop::LTE, Value(2.0), ALWAYS},
        {"DECIMAL(9,2) 1.00..2.00", oneToTwo, Binop::LT, Value(1.005), MAY},
        {"DECIMAL(9,2) 1.00..2.00", oneToTwo, Binop::LT, Value(std::numeric_limits<uint64_t>::max()), MAY},
        {"DECIMAL(9,2) 1.00..2.00", oneToTwo, Binop::GT, Value(int64_t(100000000000000000)), MAY},
        {"DECIMAL(9,2) 1.00..2.00", oneToTwo, Binop::EQ, Value("1.5"), MAY},
        // 0.29 * 100 is 28.999999999999996 in double, yet the kernels find 29 / 100.0 == 0.29.
        {"DECIMAL(9,2) 0.29", twentyNineHundredths, Binop::EQ, Value(0.29), ALWAYS},
        {"DECIMAL(9,2) 0.29", twentyNineHundredths, Binop::GTE, Value(0.29), ALWAYS},
        // 4000 in tenths does not fit the SMALLINT storage.
        {"DECIMAL(4,1) 0.0..10.0", smallDecimal, Binop::LT, Value(4000), ALWAYS},
        {"DECIMAL(4,1) 0.0..10.0", smallDecimal, Binop::GT, Value(int16_t(4000)), NEVER},
        {"DECIMAL(18,2) -5.00..5.00", wideDecimal, Binop::GT, Value(int8_t(-6)), ALWAYS},
        {"DECIMAL(18,2) -5.00..5.00", wideDecimal, Binop::GTE, Value(5.0), MAY},
    });
}

TEST(ZonemapTest, DateColumnsReadTheConstantAsAStrictDate) {
    // Trailing spaces are accepted, but other trailing text, or a word that is no date, gives MAY.
    // A day number is not taken as a date either: a day in 2019 gives MAY as a number and NEVER as
    // text.
    const Statistics year2020 = dates(dayOf(2020, 1, 1), dayOf(2020, 12, 31));
    expectAnswers({
        {"2020", year2020, Binop::EQ, Value("2020-06-01"), MAY},
        {"2020", year2020, Binop::LT, Value("2021-01-01"), ALWAYS},
        {"2020", year2020, Binop::LT, Value("2019-12-31"), NEVER},
        {"2020", year2020, Binop::GTE, Value("2020-01-01"), ALWAYS},
        {"2020", year2020, Binop::GT, Value("2020-12-31  "), NEVER},
        {"2020", year2020, Binop::EQ, Value("2019-06-01"), NEVER},
        {"2020", year2020, Binop::EQ, Value("hello"), MAY},
        {"2020", year2020, Binop::EQ, Value("2019-06-01 trailing"), MAY},
        {"2020", year2020, Binop::EQ, Value(dayOf(2019, 6, 1)), MAY},
    });
}

TEST(ZonemapTest, StringBoundsCompareOnlyTheirPrefixes) {
    // The string check claims less than the numeric one: in this table ALWAYS appears only for !=,
    // with a constant outside the bounds. < "zebra" stays MAY although each row passes, which
    // costs a look at the rows but loses none.
    const Statistics fruits = texts("apple", "melon");
    const Statistics abc = texts("abc", "abd");
    // Both bounds keep only "abcdefgh".
    const Statistics truncated = texts("abcdefgh1", "abcdefgh9");
    expectAnswers({
        {"apple..melon", fruits, Binop::EQ, Value("banana"), MAY},
        {"apple..melon", fruits, Binop::EQ, Value("zebra"), NEVER},
        {"apple..melon", fruits, Binop::GT, Value("zebra"), NEVER},
        {"apple..melon", fruits, Binop::NEQ, Value("zebra"), ALWAYS},
        {"apple..melon", fruits, Binop::NEQ, Value("banana"), MAY},
        {"apple..melon", fruits, Binop::LT, Value("aardvark"), NEVER},
        {"apple..melon", fruits, Binop::LTE, Value("aardvark"), NEVER},
        {"apple..melon", fruits, Binop::GTE, Value("aardvark"), MAY},
        {"apple..melon", fruits, Binop::LT, Value("zebra"), MAY},
        // Bytes compare unsigned: "\xc3\xa9" is above every ASCII text.
        {"apple..melon", fruits, Binop::LT, Value("\xc3\xa9"), MAY},
        {"apple..melon", fruits, Binop::GT, Value("\xc3\xa9"), NEVER},
        {"apple..melon", fruits, Binop::EQ, Value(""), MAY},
        {"apple..melon", fruits, Binop::NEQ, Value(""), MAY},
        {"abc..abd", abc, Binop::LT, Value("ab"), MAY},
        {"abc..abd", abc, Binop::EQ, Value("abe"), NEVER},
        {"abcdefgh1..abcdefgh9", truncated, Binop::EQ, Value("abcdefgh5"), MAY},
        {"abcdefgh1..abcdefgh9", truncated, Binop::NEQ, Value("abcdefgh5"), MAY},
        {"abcdefgh1..abcdefgh9", truncated, Binop::GT, Value("abcdefgh5"), MAY},
        {"abcdefgh1..abcdefgh9", truncated, Binop::LT, Value("abcdefgh5"), MAY},
        {"abcdefgh1..abcdefgh9", truncated, Binop::EQ, Value("abcdefgi"), NEVER},
        {"abcdefgh1..abcdefgh9", truncated, Binop::EQ, Value("abcdefgg9"), NEVER},
        {"strings 1..9", texts("1", "9"), Binop::EQ, Value(5), MAY},
    });
}

TEST(ZonemapTest, StatisticsThatDoNotFitTheColumnNeverPrune) {
    // Bounds of another kind than the column's type say nothing about its rows. The answer has to
    // be MAY, without an exception.
    expectAnswers({
        {"no bounds", std::make_shared<BaseStatistics>(LogicalTypeId::INTEGER), Binop::EQ, Value(1), MAY},
        {"string bounds on INTEGER", std::make_shared<StringStatistics>(LogicalTypeId::INTEGER, "a", "b"), Binop::EQ,
         Value(1), MAY},
        {"numeric bounds on STRING", numeric(LogicalTypeId::STRING, Value(1), Value(2)), Binop::EQ, Value("x"), MAY},
        {"STRUCT", numeric(LogicalTypeId::STRUCT, Value(1), Value(2)), Binop::EQ, Value(7), MAY},
    });
}

std::unique_ptr<TableFilter> compare(Binop comparison, Value constant) {
    return std::make_unique<ConstantFilter>(comparison, std::move(constant));
}

template <class Conjunction>
std::unique_ptr<TableFilter> conjunction(std::vector<std::unique_ptr<TableFilter>> children) {
    // The new filter takes over the children in the given order, which matters because evaluation
    // can stop early.
    auto filter = std::make_unique<Conjunction>();
    filter->childFilters = std::move(children);
    return filter;
}

std::vector<std::unique_ptr<TableFilter>> children(std::unique_ptr<TableFilter> a, std::unique_ptr<TableFilter> b) {
    // push_back is used because a unique_ptr cannot be copied out of a braced list.
    std::vector<std::unique_ptr<TableFilter>> list;
    list.push_back(std::move(a));
    list.push_back(std::move(b));
    return list;
}

TEST(ZonemapTest, ConjunctionsCombineTheirChildrensAnswers) {
    struct CombinedCase {
        std::string label;
        std::unique_ptr<TableFilter> filter;
        ZonemapResult expected;
    };
    // On 10..20, > 5 and < 30 are ALWAYS, > 15 and < 12 are MAY, and > 25 and < 5 are NEVER. The
    // expected answers below combine these.
    const auto gt = [](int32_t v) { return compare(Binop::GT, Value(v)); };
    const auto lt = [](int32_t v) { return compare(Binop::LT, Value(v)); };
    std::vector<CombinedCase> cases;
    // One NEVER decides an AND; otherwise one MAY makes it MAY. With no children nothing can fail,
    // so an empty AND is ALWAYS.
    cases.push_back({"> 5 AND < 12", conjunction<ConjunctionAndFilter>(children(gt(5), lt(12))), MAY});
    cases.push_back({"> 5 AND > 25", conjunction<ConjunctionAndFilter>(children(gt(5), gt(25))), NEVER});
    cases.push_back({"> 25 AND > 5", conjunction<ConjunctionAndFilter>(children(gt(25), gt(5))), NEVER});
    cases.push_back({"> 5 AND < 30", conjunction<ConjunctionAndFilter>(children(gt(5), lt(30))), ALWAYS});
    cases.push_back({"> 15 AND < 30", conjunction<ConjunctionAndFilter>(children(gt(15), lt(30))), MAY});
    cases.push_back({"AND of nothing", conjunction<ConjunctionAndFilter>({}), ALWAYS});
    // OR is the mirror image: one ALWAYS decides it, otherwise one MAY makes it MAY. An empty OR
    // has no child that could pass and is NEVER.
    cases.push_back({"> 25 OR < 5", conjunction<ConjunctionOrFilter>(children(gt(25), lt(5))), NEVER});
    cases.push_back({"> 25 OR > 15", conjunction<ConjunctionOrFilter>(children(gt(25), gt(15))), MAY});
    cases.push_back({"> 25 OR > 5", conjunction<ConjunctionOrFilter>(children(gt(25), gt(5))), ALWAYS});
    cases.push_back({"OR of nothing", conjunction<ConjunctionOrFilter>({}), NEVER});
    cases.push_back(
        {"(< 5 OR > 25) AND > 5",
         conjunction<ConjunctionAndFilter>(children(conjunction<ConjunctionOrFilter>(children(lt(5), gt(25))), gt(5))),
         NEVER});
    // The inner OR joins NEVER and MAY into MAY, and the ALWAYS of < 30 cannot raise it.
    cases.push_back(
        {"(< 5 OR > 15) AND < 30",
         conjunction<ConjunctionAndFilter>(children(conjunction<ConjunctionOrFilter>(children(lt(5), gt(15))), lt(30))),
         MAY});
    // An ALWAYS_FALSE child ends an AND and a matching child ends an OR: later children are not asked.
    cases.push_back({"> 25 AND == 'x'",
                     conjunction<ConjunctionAndFilter>(children(gt(25), compare(Binop::EQ, Value("x")))), NEVER});
    // Text against an INTEGER column raises NotImplementedException, so the test would fail with
    // an exception if the second child were asked.
    cases.push_back(
        {"> 5 OR == 'x'", conjunction<ConjunctionOrFilter>(children(gt(5), compare(Binop::EQ, Value("x")))), ALWAYS});
    const Statistics tenToTwenty = integers(10, 20);
    for (const CombinedCase& c : cases) {
        SCOPED_TRACE(c.label + " on 10..20");
        EXPECT_EQ(c.filter->checkStatistics(*tenToTwenty), c.expected);
    }
}

TEST(ZonemapTest, FiltersPushedOnOneColumnAnswerTogether) {
    // Filters pushed for the same column share one entry and act as an AND. > 5 and < 30 hold on
    // all of 10..20, != 15 lowers the answer to MAY because 15 lies inside, and >= 21 makes it
    // NEVER.
    TableFilterSet set;
    set.pushFilter(0, compare(Binop::GT, Value(5)));
    set.pushFilter(0, compare(Binop::LT, Value(30)));
    EXPECT_EQ(set.filters.at(0)->checkStatistics(*integers(10, 20)), ALWAYS);
    set.pushFilter(0, compare(Binop::NEQ, Value(15)));
    EXPECT_EQ(set.filters.at(0)->checkStatistics(*integers(10, 20)), MAY);
    set.pushFilter(0, compare(Binop::GTE, Value(21)));
    EXPECT_EQ(set.filters.at(0)->checkStatistics(*integers(10, 20)), NEVER);
}

// Stored timestamp bounds come in several units: a TIMESTAMP filter settles nothing, with or without statistics.
TEST(ZonemapTest, TimestampFiltersNeverPrune) {
    // Compared as plain numbers, 50 against 0..10 would settle all four operators: ALWAYS for <
    // and !=, NEVER for > and =. MAY shows that the bounds were not used.
    const Statistics statistics = numeric(LogicalType::createTimestamp(), Value(int64_t(0)), Value(int64_t(10)));
    for (const Binop comparison : {Binop::LT, Binop::GT, Binop::EQ, Binop::NEQ}) {
        EXPECT_EQ(ConstantFilter(comparison, Value(int64_t(50))).checkStatistics(*statistics), MAY);
    }
}

// NaN is never a float bound, yet a NaN row satisfies "!=": the bounds alone never rule "!=" out.
TEST(ZonemapTest, FloatBoundsNeverRuleOutNotEquals) {
    // INTEGER bounds 5..5 answer NEVER to != 5, but in a DOUBLE column a NaN row would pass. It
    // passes != 6.0 as well, so ALWAYS still holds there, and it never equals 6.0, so = can be
    // NEVER.
    const NumericStatistics doubles(LogicalTypeId::DOUBLE, Value(5.0), Value(5.0));
    EXPECT_EQ(doubles.checkZonemap(Binop::NEQ, Value(5.0)), MAY);
    EXPECT_EQ(doubles.checkZonemap(Binop::NEQ, Value(6.0)), ALWAYS);
    EXPECT_EQ(doubles.checkZonemap(Binop::EQ, Value(6.0)), NEVER);
}

TEST(ZonemapTest, UnsupportedQuestionsRaiseNotImplemented) {
    struct ErrorCase {
        const char* label;
        Statistics statistics;
        Binop comparison;
        Value constant;
        const char* message;
    };
    // Text raises on an INTEGER column, although DECIMAL and DATE columns answer MAY to text they
    // cannot use. The other cases pass an operator that is no comparison; strings report it with a
    // message of their own.
    const std::vector<ErrorCase> cases = {
        {"text against INTEGER", integers(1, 10), Binop::EQ, Value("5"), "Term getValue not supported"},
        {"NONE on numbers", integers(1, 10), Binop::NONE, Value(5), "Expression type in zonemap check not implemented"},
        {"\"=\" on numbers", integers(1, 10), Binop::ASSIGN, Value(5.5),
         "Expression type in zonemap check not implemented"},
        {"\"=\" on a DATE", dates(0, 10), Binop::ASSIGN, Value("1970-01-02"),
         "Expression type in zonemap check not implemented"},
        {"\"=\" on a DECIMAL", decimals(9, 2, 0, 10), Binop::ASSIGN, Value(1),
         "Expression type in zonemap check not implemented"},
        {"\"=\" on strings", texts("a", "b"), Binop::ASSIGN, Value("a"),
         "Expression type not implemented for string statistics zone map"},
        {"NONE on an empty text", texts("a", "b"), Binop::NONE, Value(""),
         "Expression type not implemented for string statistics zone map"},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.label);
        // The filter is built outside the lambda, so an exception from its constructor would not
        // pass for the expected one.
        const ConstantFilter filter(c.comparison, c.constant);
        expectRaises<NotImplementedException>([&] { filter.checkStatistics(*c.statistics); }, c.message);
    }
    // An AND asks every child until one rules the data out, so an unsupported child is reached.
    const auto joined =
        conjunction<ConjunctionAndFilter>(children(compare(Binop::GT, Value(5)), compare(Binop::ASSIGN, Value(5))));
    // > 5 is ALWAYS on 10..20 and does not end the AND. A NEVER child in front would keep the
    // error from being raised.
    expectRaises<NotImplementedException>([&] { joined->checkStatistics(*integers(10, 20)); },
                                          "Expression type in zonemap check not implemented");
}

TEST(ZonemapTest, StringPrefixesAreZeroPaddedAndCutAfterEightBytes) {
    const StringStatistics statistics(LogicalTypeId::STRING, "ab", "abcdefghijk");
    // The braced value stands in parentheses because the macro would otherwise split it at its
    // commas.
    EXPECT_EQ(statistics.min, (StringStatistics::Prefix{'a', 'b', 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(statistics.max, (StringStatistics::Prefix{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}));
    EXPECT_EQ(StringStatistics::prefixOf(""), StringStatistics::Prefix{});
    // A default string_view has a null data pointer and length 0, and it still has to give a
    // prefix of eight zero bytes.
    EXPECT_EQ(StringStatistics::prefixOf(std::string_view()), StringStatistics::Prefix{});
}

} // namespace
} // namespace zelkor
