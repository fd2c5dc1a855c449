/*
 * Checks day-number and microsecond-timestamp conversions against a second calendar
 * implementation, fixed examples and sweeps over the value ranges. Dates are signed 32-bit day
 * counts from 1970-01-01, and timestamps are signed 64-bit microsecond counts from the same
 * midnight. The reference helpers compute in 64 bits, so they can also describe dates just outside
 * the 32-bit range and decide whether a refusal is right. Most tests walk a local table of cases
 * and put the input in the failure message. Output arguments are often preset to a marker value,
 * and buffers are filled with '#', so a missing write or a write too far shows up.
 */
#include "core/date.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace zelkor {
namespace {

// Years count through zero: year 0 is 1 BC and year -43 is 44 BC. The BC form appears only in
// text.
struct Civil {
    int year;
    int month;
    int day;
};

// An independent calendar to check against: days from civil and back by the era
// arithmetic of a March-based year, with floor division throughout.
int64_t floorDiv(int64_t a, int64_t b) {
    // Division in C++ truncates toward zero, so one is subtracted when there is a remainder and
    // the signs differ. For example, -1 / 400 gives 0 and becomes -1, while -400 / 400 is exact
    // and stays -1. The divisor must not be zero.
    return a / b - (a % b != 0 && (a < 0) != (b < 0));
}

// Does not validate its input: a day past the end of the month runs on into the next one, so April
// 31 gives the number of May 1. Callers must check the day against the month length themselves.
int64_t referenceDays(int64_t year, int month, int day) {
    // January and February count as the end of the previous year, which puts a leap day last and
    // keeps it from shifting the other months.
    year -= month <= 2;
    const int64_t era = floorDiv(year, 400);
    const int64_t yearOfEra = year - era * 400;
    // With March as month 0, (153 * m + 2) / 5 is the number of days before month m: 0 for March,
    // 31 for April, 61 for May.
    const int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // An era is 400 years or 146097 days, and 719468 is the distance from 0000-03-01 to the epoch.
    // For 2000-03-01 the era is 5 and the day of era 0, so the result is 730485 - 719468 = 11017.
    return era * 146097 + dayOfEra - 719468;
}

// Inverts referenceDays: it moves the origin to 0000-03-01, then peels off era, year, month and
// day in that order, since each step needs the remainder of the one before.
Civil referenceCivil(int64_t days) {
    days += 719468;
    const int64_t era = floorDiv(days, 146097);
    const int64_t dayOfEra = days - era * 146097;
    // The corrections take out leap days so that dividing by 365 gives the right year. On the last
    // day of an era, 146096, the sum is 146096 - 100 + 4 - 1 = 145999, which gives year 399.
    // Without the last term it would be 146000 and give 400, one year too many.
    const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Inverts the month formula: day 30 gives 152 / 153 = 0, still March, and day 31 gives 157 /
    // 153 = 1, April.
    const int64_t shiftedMonth = (5 * dayOfYear + 2) / 153;
    const int day = static_cast<int>(dayOfYear - (153 * shiftedMonth + 2) / 5 + 1);
    const int month = static_cast<int>(shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9);
    // January and February were counted with the previous year, so one is added back for them.
    return {static_cast<int>(yearOfEra + era * 400 + (month <= 2)), month, day};
}

// Tests divisibility by multiplying the floored quotient back, which works for negative years as
// well as positive ones.
bool referenceLeap(int64_t year) {
    return floorDiv(year, 4) * 4 == year && (floorDiv(year, 100) * 100 != year || floorDiv(year, 400) * 400 == year);
}

// Subtracts the first of this month from the first of the next, so leap years need no special case
// here. December has to step to January of the following year.
int referenceMonthLength(int64_t year, int month) {
    return static_cast<int>(referenceDays(month == 12 ? year + 1 : year, month == 12 ? 1 : month + 1, 1) -
                            referenceDays(year, month, 1));
}

// Uses EXPECT_TRUE because the fatal ASSERT macros return without a value and so can't be used in
// a function that returns one. After a failed conversion the test is marked as failed but carries
// on with whatever result holds.
int32_t dayOf(int year, int month, int day) {
    int32_t result = 0;
    EXPECT_TRUE(Date::tryFromDate(year, month, day, result)) << year << "-" << month << "-" << day;
    return result;
}

// Slot 0 of the length table is a zero filler, so months index it directly as 1 to 12. The
// cumulative table holds the days before month m at m - 1 and the days through its end at m, which
// gives it 13 entries. The day-to-month table is indexed by a zero-based day of the year.
TEST(DateTest, TablesFollowTheGregorianCalendar) {
    for (const bool leap : {false, true}) {
        const int year = leap ? 2000 : 2001;
        const int32_t* lengths = leap ? Date::LEAP_DAYS : Date::NORMAL_DAYS;
        const int32_t* cumulative = leap ? Date::CUMULATIVE_LEAP_DAYS : Date::CUMULATIVE_DAYS;
        const uint8_t* monthOfDay = leap ? Date::LEAP_MONTH_PER_DAY_OF_YEAR : Date::MONTH_PER_DAY_OF_YEAR;
        EXPECT_EQ(lengths[0], 0);
        EXPECT_EQ(cumulative[0], 0);
        int dayOfYear = 0;
        for (int month = 1; month <= 12; month++) {
            SCOPED_TRACE(std::to_string(year) + "-" + std::to_string(month));
            EXPECT_EQ(lengths[month], referenceMonthLength(year, month));
            EXPECT_EQ(cumulative[month - 1], dayOfYear);
            for (int day = 0; day < referenceMonthLength(year, month); day++, dayOfYear++) {
                ASSERT_EQ(monthOfDay[dayOfYear], month);
            }
            EXPECT_EQ(cumulative[month], dayOfYear);
        }
        EXPECT_EQ(dayOfYear, leap ? 366 : 365);
    }
    for (int i = 0; i <= 400; i++) {
        // Entry i is the number of days from 1970-01-01 to January 1 of 1970 + i. Entry 3 is 365 +
        // 365 + 366 = 1096, as 1972 is a leap year. The inclusive bound matters, because entry 400
        // closes the cycle.
        ASSERT_EQ(Date::CUMULATIVE_YEAR_DAYS[i], referenceDays(1970 + i, 1, 1)) << "entry " << i;
    }
    EXPECT_EQ(Date::CUMULATIVE_YEAR_DAYS[400], Date::DAYS_PER_CYCLE);
}

// Both kinds of name table are zero-based, so month number m is found at m - 1, unlike in the
// table of month lengths. The week starts with Sunday at index 0.
TEST(DateTest, NameTablesHoldEnglishNames) {
    struct Case {
        const ZelkString* table;
        int index;
        const char* expected;
    };
    const Case cases[] = {
        {Date::MONTH_NAMES, 0, "January"},          {Date::MONTH_NAMES, 8, "September"},
        {Date::MONTH_NAMES, 11, "December"},        {Date::MONTH_NAMES_ABBREVIATED, 0, "Jan"},
        {Date::MONTH_NAMES_ABBREVIATED, 11, "Dec"}, {Date::DAY_NAMES, 0, "Sunday"},
        {Date::DAY_NAMES, 3, "Wednesday"},          {Date::DAY_NAMES, 6, "Saturday"},
        {Date::DAY_NAMES_ABBREVIATED, 0, "Sun"},    {Date::DAY_NAMES_ABBREVIATED, 6, "Sat"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.table[c.index].getString(), c.expected);
    }
}

// A truncating remainder may be negative for a negative year, but it is zero exactly when the year
// is divisible, so comparing with zero is enough. Year -100 is therefore common, and -400 and 0
// are leap years.
TEST(DateTest, IsLeapYearUsesTruncatingRemainderForBcYears) {
    struct Case {
        int year;
        bool leap;
    };
    const Case cases[] = {
        {2000, true}, {1900, false}, {2024, true}, {2023, false}, {0, true},    {-1, false},
        {-4, true},   {-100, false}, {-400, true}, {-5, false},   {1600, true}, {2100, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Date::isLeapYear(c.year), c.leap) << c.year;
    }
    for (int year = -2000; year <= 2400; year++) {
        ASSERT_EQ(Date::isLeapYear(year), referenceLeap(year)) << year;
    }
}

// The last two rows are the dates of INT32_MAX and INT32_MIN. Both limits fall in the middle of a
// year, so checking the year alone can't decide whether a date fits.
TEST(DateTest, TryFromDateGivesDaysSinceEpoch) {
    struct Case {
        int year;
        int month;
        int day;
        int32_t expected;
    };
    const Case cases[] = {
        {1970, 1, 1, 0},     {1969, 12, 31, -1},    {2000, 3, 1, 11017},         {2000, 2, 29, 11016},
        {2024, 1, 5, 19727}, {1570, 1, 1, -146097}, {2370, 1, 1, 146097},        {0, 2, 29, -719469},
        {0, 1, 1, -719528},  {-43, 3, 15, -735160}, {5881580, 7, 11, INT32_MAX}, {-5877641, 6, 23, INT32_MIN},
    };
    for (const auto& c : cases) {
        // A nonzero start value makes the row that expects 0 fail if the function returns true
        // without writing the result.
        int32_t result = 12345;
        EXPECT_TRUE(Date::tryFromDate(c.year, c.month, c.day, result)) << c.year << "-" << c.month << "-" << c.day;
        EXPECT_EQ(result, c.expected) << c.year << "-" << c.month << "-" << c.day;
        EXPECT_TRUE(Date::isValid(c.year, c.month, c.day));
    }
}

TEST(DateTest, TryFromDateRefusesInvalidDatesAndLeavesResultAlone) {
    struct Case {
        int year;
        int month;
        int day;
    };
    // Near the limits the month has to be compared before the day: 5881580-08-01 is too late
    // although its day is below 11, and -5877641-05-31 is too early although its day is above 23.
    // INT_MAX and INT_MIN must be refused without overflowing any year arithmetic.
    const Case cases[] = {
        {5881580, 7, 12}, {5881580, 8, 1}, {5881581, 1, 1}, {-5877641, 6, 22}, {-5877641, 5, 31}, {-5877642, 12, 31},
        {INT_MAX, 1, 1},  {INT_MIN, 1, 1}, {1900, 2, 29},   {2023, 2, 29},     {2024, 2, 30},     {2024, 4, 31},
        {2024, 13, 1},    {2024, 0, 1},    {2024, 1, 0},    {2024, 1, -1},     {2024, -1, 1},     {-5877641, 6, 31},
    };
    for (const auto& c : cases) {
        int32_t result = 12345;
        EXPECT_FALSE(Date::tryFromDate(c.year, c.month, c.day, result)) << c.year << "-" << c.month << "-" << c.day;
        // A refused date must leave the caller's value as it was.
        EXPECT_EQ(result, 12345);
        EXPECT_FALSE(Date::isValid(c.year, c.month, c.day));
    }
}

TEST(DateTest, TryFromDateMatchesReferenceCalendarOverManyYears) {
    // Every month end of years around the epoch, year 0 and both ends of the range.
    const std::vector<std::pair<int, int>> yearRanges = {
        {-850, 850}, {1500, 2500}, {-5877641, -5877000}, {5881000, 5881580}};
    for (const auto& [first, last] : yearRanges) {
        for (int year = first; year <= last; year++) {
            for (int month = 1; month <= 12; month++) {
                for (const int day : {1, 28, 29, 30, 31}) {
                    // Days 29 to 31 are tried in every month, so the sweep covers dates that don't
                    // exist as well as real month ends.
                    const bool inCalendar = day <= referenceMonthLength(year, month);
                    const int64_t expected = referenceDays(year, month, day);
                    // The reference value is 64-bit, so a date beyond int32 is compared as it is
                    // instead of wrapping. This decides the rows in the first and last years of
                    // the range, which lie partly outside it.
                    const bool inRange = expected >= INT32_MIN && expected <= INT32_MAX;
                    int32_t result = 0;
                    ASSERT_EQ(Date::tryFromDate(year, month, day, result), inCalendar && inRange)
                        << year << "-" << month << "-" << day;
                    if (inCalendar && inRange) {
                        ASSERT_EQ(result, expected) << year << "-" << month << "-" << day;
                    }
                }
            }
        }
    }
}

// The rows around -146097, 146096 and 146097 sit on the edges of a 400-year cycle, where a wrong
// rounding of negative days or an off-by-one in the cycle would move the year.
TEST(DateTest, ConvertGivesCalendarDate) {
    struct Case {
        int32_t date;
        Civil expected;
    };
    const Case cases[] = {
        {0, {1970, 1, 1}},
        {-1, {1969, 12, 31}},
        {11017, {2000, 3, 1}},
        {11016, {2000, 2, 29}},
        {-146097, {1570, 1, 1}},
        {146097, {2370, 1, 1}},
        {146096, {2369, 12, 31}},
        {-719469, {0, 2, 29}},
        {INT32_MAX, {5881580, 7, 11}},
        {INT32_MIN, {-5877641, 6, 23}},
    };
    for (const auto& c : cases) {
        int year = 0, month = 0, day = 0;
        Date::convert(c.date, year, month, day);
        EXPECT_EQ(year, c.expected.year) << c.date;
        EXPECT_EQ(month, c.expected.month) << c.date;
        EXPECT_EQ(day, c.expected.day) << c.date;
    }
}

// Compares with the reference before converting back, because two matching errors in convert and
// tryFromDate would cancel out in a round trip. It returns void so that ASSERT macros can be used;
// a failure leaves this helper but not the loop that calls it.
void expectConvertRoundTrips(int32_t date) {
    int year = 0, month = 0, day = 0;
    Date::convert(date, year, month, day);
    const Civil expected = referenceCivil(date);
    ASSERT_EQ(year, expected.year) << date;
    ASSERT_EQ(month, expected.month) << date;
    ASSERT_EQ(day, expected.day) << date;
    int32_t back = 0;
    ASSERT_TRUE(Date::tryFromDate(year, month, day, back)) << date;
    ASSERT_EQ(back, date);
}

TEST(DateTest, ConvertRoundTripsThroughTryFromDateOverWholeRange) {
    // A stride through all of int32, then every day of two cycles on each side of the epoch.
    for (int64_t date = INT32_MIN; date <= INT32_MAX; date += 9973) {
        // The cast loses nothing, since the loop bound keeps the value within int32. The counter
        // itself is 64-bit because its last step goes past INT32_MAX and would overflow a narrower
        // type.
        expectConvertRoundTrips(static_cast<int32_t>(date));
    }
    // The stride ends 5088 days short of the maximum, so the last date needs a call of its own.
    expectConvertRoundTrips(INT32_MAX);
    for (int32_t date = -2 * Date::DAYS_PER_CYCLE; date < 2 * Date::DAYS_PER_CYCLE; date++) {
        expectConvertRoundTrips(date);
    }
}

// The first argument is both input and output: it comes back as the day within the 400-year cycle,
// 0 to 146096. The year offset counts from the start of that cycle, 0 to 399. Day -1 belongs to
// the cycle that starts in 1570, so it becomes day 146096 with offset 399, and 1570 + 399 = 1969.
TEST(DateTest, ExtractYearOffsetReducesToPositionInCycle) {
    struct Case {
        int days;
        int cycleDay;
        int year;
        int yearOffset;
    };
    const Case cases[] = {
        {0, 0, 1970, 0},
        {364, 364, 1970, 0},
        {365, 365, 1971, 1},
        {-1, 146096, 1969, 399},
        {146097, 0, 2370, 0},
        {-146097, 0, 1570, 0},
        {-146098, 146096, 1569, 399},
        {INT32_MIN, INT32_MIN + 14700 * 146097LL, -5877641, 389},
        {INT32_MAX, INT32_MAX - 14699 * 146097LL, 5881580, 10},
    };
    for (const auto& c : cases) {
        // Works on a copy, because the call overwrites days and the messages below still need the
        // original from the table.
        int days = c.days, year = 0, yearOffset = 0;
        Date::extractYearOffset(days, year, yearOffset);
        EXPECT_EQ(days, c.cycleDay) << c.days;
        EXPECT_EQ(year, c.year) << c.days;
        EXPECT_EQ(yearOffset, c.yearOffset) << c.days;
    }
}

// Years are padded to at least four digits and grow beyond that without a limit of their own. A
// year y of zero or less prints as 1 - y with a suffix, so -43 becomes 0044 and -9999 needs a
// fifth digit.
TEST(DateTest, ToStringPrintsPaddedYearAndBcSuffix) {
    struct Case {
        Civil date;
        const char* text;
    };
    const Case cases[] = {
        {{1970, 1, 1}, "1970-01-01"},        {{2024, 3, 5}, "2024-03-05"},
        {{1, 1, 1}, "0001-01-01"},           {{999, 12, 31}, "0999-12-31"},
        {{9999, 12, 31}, "9999-12-31"},      {{10000, 1, 1}, "10000-01-01"},
        {{12345, 1, 1}, "12345-01-01"},      {{100000, 1, 1}, "100000-01-01"},
        {{1000000, 1, 1}, "1000000-01-01"},  {{5881580, 7, 11}, "5881580-07-11"},
        {{0, 1, 1}, "0001-01-01 (BC)"},      {{-1, 12, 31}, "0002-12-31 (BC)"},
        {{-43, 3, 15}, "0044-03-15 (BC)"},   {{-9998, 1, 1}, "9999-01-01 (BC)"},
        {{-9999, 1, 1}, "10000-01-01 (BC)"}, {{-5877641, 6, 23}, "5877642-06-23 (BC)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Date::toString(dayOf(c.date.year, c.date.month, c.date.day)), c.text);
    }
}

// The two calls depend on each other: length replaces a year of zero or less by its BC number and
// reports the year width and the suffix flag, and format then needs all three. Calling format with
// the untouched year would give it a negative or zero number to print.
TEST(DateTest, LengthRewritesBcYearAndFormatWritesExactlyLengthBytes) {
    struct Case {
        int year;
        int yearAfter;
        uint64_t yearLength;
        bool addBC;
        const char* text;
    };
    // Eight-digit years lie beyond any DATE but still get their full width.
    const Case cases[] = {
        {2024, 2024, 4, false, "2024-02-09"},
        {0, 1, 4, true, "0001-02-09 (BC)"},
        {-1, 2, 4, true, "0002-02-09 (BC)"},
        {99999, 99999, 5, false, "99999-02-09"},
        {9999999, 9999999, 7, false, "9999999-02-09"},
        {10000000, 10000000, 8, false, "10000000-02-09"},
        {-12345677, 12345678, 8, true, "12345678-02-09 (BC)"},
    };
    for (const auto& c : cases) {
        int parts[3] = {c.year, 2, 9};
        uint64_t yearLength = 0;
        // Starts as the opposite of the expected flag, so the test fails if length doesn't set it
        // in either case.
        bool addBC = !c.addBC;
        // The length is the year width plus 6 for "-MM-DD", plus 5 for " (BC)". Year -12345677
        // gives 8 + 6 + 5 = 19.
        const uint64_t length = Date::length(parts, yearLength, addBC);
        EXPECT_EQ(parts[0], c.yearAfter) << c.year;
        EXPECT_EQ(yearLength, c.yearLength) << c.year;
        EXPECT_EQ(addBC, c.addBC) << c.year;
        ASSERT_EQ(length, std::strlen(c.text)) << c.year;

        char buffer[32];
        std::memset(buffer, '#', sizeof(buffer));
        Date::format(buffer, parts, yearLength, addBC);
        EXPECT_EQ(std::string(buffer, length), c.text);
        // The byte after the text must be untouched, which also means that format adds no
        // terminating null. Callers have to carry the length along.
        EXPECT_EQ(buffer[length], '#') << "format wrote past its length for " << c.year;
    }
}

// Takes at most two digits and moves the position past what it read, so "123" gives 12 and stops
// at the 3. When there is no digit, or the position is already at the end, it fails and the
// position stays put.
TEST(DateTest, ParseDoubleDigitReadsOneOrTwoDigits) {
    struct Case {
        const char* text;
        size_t start;
        bool ok;
        int value;
        size_t end;
    };
    const Case cases[] = {
        {"5", 0, true, 5, 1},  {"12x", 0, true, 12, 2}, {"123", 0, true, 12, 2}, {"07", 0, true, 7, 2},
        {"a7", 1, true, 7, 2}, {"x1", 0, false, 0, 0},  {"", 0, false, 0, 0},    {"12", 2, false, 0, 2},
    };
    for (const auto& c : cases) {
        size_t pos = c.start;
        int value = -1;
        EXPECT_EQ(Date::parseDoubleDigit(c.text, std::strlen(c.text), pos, value), c.ok) << c.text;
        EXPECT_EQ(pos, c.end) << c.text;
        // The value is compared only on success; what it holds after a failure is left open.
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}

TEST(DateTest, StrictParsingAcceptsWholeDateTexts) {
    struct Case {
        std::string text;
        int32_t expected;
    };
    // Either a minus sign or a BC suffix can mark an early year, and they differ by one: "-44" is
    // year -44, while "44 (BC)" is year -43. Leading zeros are accepted up to a nine-digit year.
    const Case cases[] = {
        {"2024-01-05", dayOf(2024, 1, 5)},
        {"2024-1-5", dayOf(2024, 1, 5)},
        {"2024/01/05", dayOf(2024, 1, 5)},
        {"2024 01 05", dayOf(2024, 1, 5)},
        {"2024\\01\\05", dayOf(2024, 1, 5)},
        {"  2024-01-05  ", dayOf(2024, 1, 5)},
        {"\t\n2024-01-05\r\v\f", dayOf(2024, 1, 5)},
        {"24-1-5", dayOf(24, 1, 5)},
        {"-44-03-15", dayOf(-44, 3, 15)},
        {"0044-03-15 (BC)", dayOf(-43, 3, 15)},
        {"44-03-15\t(bc)  ", dayOf(-43, 3, 15)},
        {"0001-01-01 (BC)", dayOf(0, 1, 1)},
        {"0000-02-29", dayOf(0, 2, 29)},
        {"000002024-01-05", dayOf(2024, 1, 5)},
        {"5881580-07-11", INT32_MAX},
        {"-5877641-06-23", INT32_MIN},
        {"5877642-06-23 (BC)", INT32_MIN},
    };
    for (const auto& c : cases) {
        // The position is purely an output here: parsing starts at the beginning of the text even
        // though 999 lies far beyond its end. In strict mode it finishes at the full size,
        // trailing whitespace included.
        size_t pos = 999;
        int32_t result = 0;
        EXPECT_TRUE(Date::tryConvertDate(c.text.data(), c.text.size(), pos, result, true)) << c.text;
        EXPECT_EQ(result, c.expected) << c.text;
        EXPECT_EQ(pos, c.text.size()) << c.text;
    }
}

// Among the refusals, the two separators must be the same character, a BC suffix can't be combined
// with a minus sign or year zero, and a ten-digit year is too long even if its extra digits are
// zeros. The last text is built with an explicit size of 11, which keeps its null byte; the parser
// must go by the size and treat that byte as a stray character.
TEST(DateTest, StrictParsingRefusesMalformedOrImpossibleDates) {
    const std::string cases[] = {
        "",
        "   ",
        "-",
        "2024",
        "2024-",
        "2024-01",
        "2024-01-",
        "-2024",
        "x2024-01-05",
        "+2024-01-05",
        "2024-01/05",
        "2024.01.05",
        "2024--01-05",
        "2024-001-05",
        "2024-01-05x",
        "2024-01-05 x",
        "2024-01-056",
        "24-1-5x",
        "2024-13-01",
        "2024-00-01",
        "2024-01-00",
        "2024-02-30",
        "1900-02-29",
        "-0044-03-15 (BC)",
        "0000-03-15 (BC)",
        "0044-03-15 (BC",
        "0044-03-15 (AD)",
        "0000002024-01-05",
        "--01-05",
        "/01/05",
        "5881580-07-12",
        "-5877641-06-22",
        std::string("2024-01-05\0", 11),
    };
    for (const auto& text : cases) {
        size_t pos = 0;
        int32_t result = 0;
        EXPECT_FALSE(Date::tryConvertDate(text.data(), text.size(), pos, result, true)) << '"' << text << '"';
    }
}

// With the strict flag off, the position tells the caller where the rest begins, and whitespace
// after the date is not consumed: "2024-01-02 10:00" stops at 10, on the space. A BC suffix still
// belongs to the date, hence 15. A digit right after the day is refused, since it would otherwise
// cut a longer number in two.
TEST(DateTest, LenientParsingLeavesNonDigitTailToCaller) {
    struct Case {
        std::string text;
        bool ok;
        int32_t expected;
        size_t end;
    };
    const Case cases[] = {
        {"2024-01-05T10:00", true, dayOf(2024, 1, 5), 10},
        {"2024-01-02 10:00", true, dayOf(2024, 1, 2), 10},
        {"2024-01-05", true, dayOf(2024, 1, 5), 10},
        {"2024-01-05x", true, dayOf(2024, 1, 5), 10},
        {"0044-03-15 (BC) 10:00", true, dayOf(-43, 3, 15), 15},
        {"2024-01-056", false, 0, 0},
        {"2024-02-30T00:00", false, 0, 0},
    };
    for (const auto& c : cases) {
        size_t pos = 0;
        int32_t result = 0;
        ASSERT_EQ(Date::tryConvertDate(c.text.data(), c.text.size(), pos, result, false), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(result, c.expected) << c.text;
            EXPECT_EQ(pos, c.end) << c.text;
        }
    }
}

TEST(DateTest, ParsedTextRoundTripsThroughToString) {
    // The 64-bit counter again avoids overflow on the last step. The stride yields about 43000
    // dates, with BC years and years of up to seven digits among them.
    for (int64_t date = INT32_MIN; date <= INT32_MAX; date += 99991) {
        const std::string text = Date::toString(static_cast<int32_t>(date));
        size_t pos = 0;
        int32_t parsed = 0;
        ASSERT_TRUE(Date::tryConvertDate(text.data(), text.size(), pos, parsed, true)) << text;
        ASSERT_EQ(parsed, date) << text;
    }
}

TEST(DateTest, EpochScalesDaysToSecondsAndNanoseconds) {
    struct Case {
        int32_t date;
        int64_t seconds;
        int64_t nanoseconds;
    };
    // Nanoseconds leave int64 beyond about 106751 days and then wrap around.
    const Case cases[] = {
        {0, 0, 0},
        {1, 86400, 86400000000000LL},
        {-1, -86400, -86400000000000LL},
        {106751, 9223286400LL, 9223286400000000000LL},
        {INT32_MAX, 185542587100800LL, 5235207429329846272LL},
        {INT32_MIN, -185542587187200LL, -5235293829329846272LL},
    };
    // Seconds fit in int64 for every day number, but day 106752 is already too many nanoseconds.
    // Beyond that the expected values are the product reduced modulo 2^64, so callers can't detect
    // the overflow from the result.
    for (const auto& c : cases) {
        EXPECT_EQ(Date::epoch(c.date), c.seconds) << c.date;
        EXPECT_EQ(Date::epochNanoseconds(c.date), c.nanoseconds) << c.date;
    }
}

TEST(TimestampTest, EpochConversionsScaleAndWrapBeyondInt64) {
    struct Case {
        const char* name;
        int64_t actual;
        int64_t expected;
    };
    // Scaling up wraps modulo 2^64: INT64_MAX * 1000 leaves -1000, and INT64_MIN * 1000 leaves 0.
    // Scaling nanoseconds down truncates toward zero, so -999 gives 0 and -1500 gives -1, unlike
    // the split into date and time, which rounds down.
    const Case cases[] = {
        {"fromDatetime(1)", Timestamp::fromDatetime(1), 86400000000LL},
        {"fromDatetime(-1)", Timestamp::fromDatetime(-1), -86400000000LL},
        {"fromDatetime(max)", Timestamp::fromDatetime(INT32_MAX), 1075146363704483840LL},
        {"fromDatetime(min)", Timestamp::fromDatetime(INT32_MIN), -1075146450104483840LL},
        {"fromEpochMs(-3)", Timestamp::fromEpochMs(-3), -3000},
        {"fromEpochMs(max)", Timestamp::fromEpochMs(INT64_MAX), -1000},
        {"fromEpochMicroSeconds", Timestamp::fromEpochMicroSeconds(-123456789), -123456789},
        {"fromEpochNano(1500)", Timestamp::fromEpochNano(1500), 1},
        {"fromEpochNano(-1500)", Timestamp::fromEpochNano(-1500), -1},
        {"fromEpochNano(-999)", Timestamp::fromEpochNano(-999), 0},
        {"fromEpochNano(min)", Timestamp::fromEpochNano(INT64_MIN), INT64_MIN / 1000},
        {"getEpochNanoSeconds(5)", Timestamp::getEpochNanoSeconds(5), 5000},
        {"getEpochNanoSeconds(min)", Timestamp::getEpochNanoSeconds(INT64_MIN), 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.actual, c.expected) << c.name;
    }
}

// The time part stays within 0 to 86399999999 for negative timestamps too, so -1 is the last
// microsecond of day -1. INT64_MIN is the hard case: its day -106751992 begins below the int64
// range, so multiplying the day back to microseconds doesn't fit in 64 bits.
TEST(TimestampTest, DateAndTimeUseFloorDivision) {
    struct Case {
        int64_t ts;
        int32_t date;
        int64_t time;
    };
    const Case cases[] = {
        {0, 0, 0},
        {1, 0, 1},
        {-1, -1, 86399999999LL},
        {86400000000LL, 1, 0},
        {86399999999LL, 0, 86399999999LL},
        {-86400000000LL, -1, 0},
        {-86400000001LL, -2, 86399999999LL},
        {INT64_MAX, 106751991, 14454775807LL},
        {INT64_MIN, -106751992, 71945224192LL},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Timestamp::getDate(c.ts), c.date) << c.ts;
        EXPECT_EQ(Timestamp::getTime(c.ts), c.time) << c.ts;
        int32_t date = 0;
        int64_t time = -1;
        Timestamp::convert(c.ts, date, time);
        EXPECT_EQ(date, c.date) << c.ts;
        EXPECT_EQ(time, c.time) << c.ts;
    }
}

// This overload takes a time of day, not a full timestamp. For 3723000004 the whole seconds are
// 3723 = 3600 + 2 * 60 + 3, which leaves 4 microseconds.
TEST(TimestampTest, ConvertSplitsTimeOfDay) {
    struct Case {
        int64_t time;
        int hour, minute, second, micros;
    };
    const Case cases[] = {
        {0, 0, 0, 0, 0},
        {3723000004LL, 1, 2, 3, 4},
        {86399999999LL, 23, 59, 59, 999999},
        {43200000000LL, 12, 0, 0, 0},
    };
    for (const auto& c : cases) {
        int hour = -1, minute = -1, second = -1, micros = -1;
        Timestamp::convert(c.time, hour, minute, second, micros);
        EXPECT_EQ(hour, c.hour) << c.time;
        EXPECT_EQ(minute, c.minute) << c.time;
        EXPECT_EQ(second, c.second) << c.time;
        EXPECT_EQ(micros, c.micros) << c.time;
    }
}

// The count of trailing zeros stops at 5, so zero reports 5 and not 6, and one digit would remain.
// Code that wants no fraction at all has to check for zero micros beforehand.
TEST(TimestampTest, FormatMicrosWritesSixDigitsAndCountsTrailingZeros) {
    struct Case {
        uint32_t micros;
        const char* digits;
        uint64_t trailingZeros;
    };
    const Case cases[] = {
        {1, "000001", 0},      {1500, "001500", 2},   {250000, "250000", 4},
        {100000, "100000", 5}, {999999, "999999", 0}, {0, "000000", 5},
    };
    for (const auto& c : cases) {
        char buffer[7];
        std::memset(buffer, '#', sizeof(buffer));
        EXPECT_EQ(Timestamp::formatMicros(c.micros, buffer), c.trailingZeros) << c.micros;
        EXPECT_EQ(std::string(buffer, 6), c.digits);
        EXPECT_EQ(buffer[6], '#') << "formatMicros wrote past six digits for " << c.micros;
    }
}

TEST(TimestampTest, TimeTextDropsTrailingZerosOfFraction) {
    struct Case {
        int time[4];
        const char* text;
    };
    const Case cases[] = {
        {{0, 0, 0, 0}, "00:00:00"},
        {{7, 8, 9, 0}, "07:08:09"},
        {{23, 59, 59, 999999}, "23:59:59.999999"},
        {{7, 8, 9, 250000}, "07:08:09.25"},
        {{0, 0, 0, 1500}, "00:00:00.0015"},
        {{0, 0, 0, 100000}, "00:00:00.1"},
        {{0, 0, 0, 1}, "00:00:00.000001"},
    };
    for (const auto& c : cases) {
        int time[4] = {c.time[0], c.time[1], c.time[2], c.time[3]};
        char microBuffer[6];
        std::memset(microBuffer, '#', sizeof(microBuffer));
        // The text takes 8 characters, plus a point and six digits less the trailing zeros when
        // there are micros: 250000 has four zeros, so 8 + 1 + 2 = 11. This call also fills
        // microBuffer with the digits, so it must come before format.
        const uint64_t length = Timestamp::length(time, microBuffer);
        ASSERT_EQ(length, std::strlen(c.text)) << c.text;
        if (c.time[3] == 0) {
            EXPECT_EQ(std::string(microBuffer, 6), "######") << "length touched the buffer without micros";
        }
        char out[32];
        std::memset(out, '#', sizeof(out));
        // Without micros the buffer still holds '#', so the length of 8 must keep format from
        // copying anything out of it.
        Timestamp::format(out, length, time, microBuffer);
        EXPECT_EQ(std::string(out, length), c.text);
        EXPECT_EQ(out[length], '#') << "format wrote past its length for " << c.text;
    }
}

// The two characters are written without a terminator, and the tested values run from 0 to 99, the
// range that fits in two digits.
TEST(TimestampTest, FormatTwoDigitsPadsWithZero) {
    struct Case {
        int value;
        const char* text;
    };
    const Case cases[] = {{0, "00"}, {7, "07"}, {10, "10"}, {99, "99"}};
    for (const auto& c : cases) {
        char out[3] = {'#', '#', '#'};
        Timestamp::formatTwoDigits(out, c.value);
        EXPECT_EQ(std::string(out, 2), c.text);
        EXPECT_EQ(out[2], '#');
    }
}

TEST(TimestampTest, ToStringJoinsDateAndTimeText) {
    struct Case {
        int64_t ts;
        const char* text;
    };
    // 7 * 3600 + 8 * 60 + 9 is 25689 seconds, written here in microseconds.
    const int64_t march5 = Timestamp::fromDatetime(dayOf(2024, 3, 5)) + 25689000000LL; // 07:08:09
    // The BC suffix goes between the date and the time, not at the end of the text. The last two
    // rows show that both ends of int64 can be printed, including the minimum, whose midnight is
    // out of range.
    const Case cases[] = {
        {0, "1970-01-01 00:00:00"},
        {1500, "1970-01-01 00:00:00.0015"},
        {-1, "1969-12-31 23:59:59.999999"},
        {march5, "2024-03-05 07:08:09"},
        {march5 + 250000, "2024-03-05 07:08:09.25"},
        {Timestamp::fromDatetime(dayOf(-43, 3, 15)), "0044-03-15 (BC) 00:00:00"},
        {INT64_MAX, "294247-01-10 04:00:54.775807"},
        {INT64_MIN, "290309-12-21 (BC) 19:59:05.224192"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Timestamp::toString(c.ts), c.text) << c.ts;
    }
}

// Every timestamp toString writes reads back as itself, the ends of int64 among them.
TEST(TimestampTest, ToStringTextReadsBack) {
    // INT64_MIN is a trap when reading back: midnight of its day lies below int64, and only adding
    // the time of day brings the sum into range. A range check on the date part alone would refuse
    // valid text.
    std::vector<int64_t> values = {0, 1, -1, 1500, INT64_MAX - 1, INT64_MAX, INT64_MIN, INT64_MIN + 1,
                                   Timestamp::fromDatetime(dayOf(-43, 3, 15)) - 1};
    // The bound stops one stride early so that adding the stride can't overflow int64. Each step
    // also moves the fraction of a second by 733103 microseconds, so the samples vary in their
    // digits as well as their dates.
    for (int64_t ts = INT64_MIN; ts < INT64_MAX - 104729LL * 1000000000007LL; ts += 104729LL * 1000000000007LL) {
        values.push_back(ts);
    }
    for (int64_t ts : values) {
        const std::string text = Timestamp::toString(ts);
        int64_t result = 0;
        ASSERT_TRUE(Timestamp::tryConvertTimestamp(text.data(), text.size(), result, true)) << text;
        EXPECT_EQ(result, ts) << text;
    }
}

TEST(TimestampTest, TextParsingTakesWhatOtherWritersWriteAndRefusesTheRest) {
    const int64_t march5 = Timestamp::fromDatetime(dayOf(2024, 3, 5)) + 25689000000LL; // 07:08:09
    struct Case {
        std::string text;
        bool timeRequired;
        bool ok;
        int64_t expected;
    };
    // A date alone is accepted as midnight only when no time is required; with a time it must have
    // hours, minutes and seconds. Zone markers are refused, as are hour 24 and second 60. The two
    // rows with fractions ending in 775808 and 224191 lie one microsecond outside int64, and
    // 5881580-07-11 is a valid date that is far too late for a timestamp.
    const Case cases[] = {
        {"2024-03-05T07:08:09", true, true, march5},
        {" 2024-03-05 7:8:9  ", true, true, march5},
        // Digits past the microsecond are dropped, which floors the value, before 1970 too.
        {"2024-03-05 07:08:09.123456789", true, true, march5 + 123456},
        {"1969-12-31 23:59:59.9999999", true, true, -1},
        {"2024-03-05 07:08:09.5", true, true, march5 + 500000},
        {"2024-03-05", false, true, Timestamp::fromDatetime(dayOf(2024, 3, 5))},
        {"2024-03-05", true, false, 0},
        {"2024-03-05 ", true, false, 0},
        {"2024-03-05 07:08", true, false, 0},
        {"2024-03-05 07:08:09.", true, false, 0},
        {"2024-03-05 24:00:00", true, false, 0},
        {"2024-03-05 07:60:00", true, false, 0},
        {"2024-03-05 07:08:60", true, false, 0},
        {"2024-03-05 07:08:09Z", true, false, 0},
        {"2024-03-05 07:08:09+01:00", true, false, 0},
        {"2024-03-05 07:08:09 x", true, false, 0},
        {"2024-02-30 07:08:09", true, false, 0},
        {"294247-01-10 04:00:54.775808", true, false, 0},
        {"290309-12-21 (BC) 19:59:05.224191", true, false, 0},
        {"5881580-07-11 00:00:00", true, false, 0},
        {"", false, false, 0},
        {"7", false, false, 0},
    };
    for (const auto& c : cases) {
        int64_t result = 0;
        ASSERT_EQ(Timestamp::tryConvertTimestamp(c.text.data(), c.text.size(), result, c.timeRequired), c.ok)
            << '"' << c.text << '"';
        // A refused text is judged by the return value alone, so the zero in those rows is a
        // filler and not an expected result.
        if (c.ok) {
            EXPECT_EQ(result, c.expected) << c.text;
        }
    }
}

} // namespace
} // namespace zelkor
