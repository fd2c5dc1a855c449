#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/zelk_string.hpp"

namespace zelkor {

// Calendar arithmetic for DATE (int32 days since 1970-01-01, proleptic Gregorian, with a
// year 0) and the text form of a date. Only static members: a DATE is a plain integer.
class Date {
public:
    Date() = delete;

    static constexpr int32_t EPOCH_YEAR = 1970;
    // 400 Gregorian years repeat exactly; the tables cover one such cycle from 1970.
    static constexpr int32_t YEARS_PER_CYCLE = 400;
    static constexpr int32_t DAYS_PER_CYCLE = 146097;
    static constexpr int64_t SECONDS_PER_DAY = 86400;
    static constexpr int64_t NANOS_PER_DAY = 86400000000000LL;

    // The ends of int32: day INT32_MIN is -5877641-06-23, day INT32_MAX is 5881580-07-11.
    static constexpr int32_t MIN_YEAR = -5877641;
    static constexpr int32_t MIN_MONTH = 6;
    static constexpr int32_t MIN_DAY = 23;
    static constexpr int32_t MAX_YEAR = 5881580;
    static constexpr int32_t MAX_MONTH = 7;
    static constexpr int32_t MAX_DAY = 11;

    // Entry 0 is 0; entries 1..12 are the month lengths.
    static const int32_t NORMAL_DAYS[13];
    static const int32_t LEAP_DAYS[13];
    // Entry m: days of the year before month m + 1.
    static const int32_t CUMULATIVE_DAYS[13];
    static const int32_t CUMULATIVE_LEAP_DAYS[13];
    // Month 1..12 of each zero-based day of the year.
    static const uint8_t MONTH_PER_DAY_OF_YEAR[365];
    static const uint8_t LEAP_MONTH_PER_DAY_OF_YEAR[366];
    // Entry i: days from 1970-01-01 to January 1 of 1970 + i; entry 400 is DAYS_PER_CYCLE.
    static const int32_t CUMULATIVE_YEAR_DAYS[401];

    static const ZelkString MONTH_NAMES[12];
    static const ZelkString MONTH_NAMES_ABBREVIATED[12];
    static const ZelkString DAY_NAMES[7];
    static const ZelkString DAY_NAMES_ABBREVIATED[7];

    // Gregorian rule with a truncating remainder, so it holds for year 0 and BC years.
    static bool isLeapYear(int year);
    static bool isValid(int year, int month, int day);
    // False for an invalid date, and then result is left alone.
    static bool tryFromDate(int year, int month, int day, int32_t& result);
    static void convert(int32_t date, int& year, int& month, int& day);
    // Reduces days to its position in its 400-year cycle; year becomes the calendar year
    // and yearOffset the year's index within the cycle.
    static void extractYearOffset(int& days, int& year, int& yearOffset);

    // Text of parts = {year, month, day} as YYYY-MM-DD[ (BC)]. length runs first: it turns a
    // year <= 0 into its BC number in parts and returns the character count. format writes
    // exactly that many characters, without a NUL.
    static uint64_t length(int* parts, uint64_t& yearLength, bool& addBC);
    static void format(char* out, int* parts, uint64_t yearLength, bool addBC);
    static std::string toString(int32_t date);

    // One or two digits at pos into result; pos moves past them.
    static bool parseDoubleDigit(const char* buf, size_t len, size_t& pos, int& result);
    // [-]Y{1,9} sep M{1,2} sep D{1,2} [ (BC)], sep one of '-', '/', ' ', '\'. Strict mode allows
    // only trailing white space; lenient mode stops before anything but a digit. pos ends after
    // the consumed text.
    static bool tryConvertDate(const char* buf, size_t len, size_t& pos, int32_t& result, bool strict);

    // Seconds since 1970-01-01 00:00:00.
    static int64_t epoch(int32_t date);
    // Nanoseconds since 1970-01-01; dates beyond about 106751 days from 1970 wrap around.
    static int64_t epochNanoseconds(int32_t date);
};

// TIMESTAMP: int64 microseconds since 1970-01-01 00:00:00, without time zone.
class Timestamp {
public:
    Timestamp() = delete;

    static constexpr int64_t MICROS_PER_SECOND = 1000000LL;
    static constexpr int64_t MICROS_PER_MINUTE = 60 * MICROS_PER_SECOND;
    static constexpr int64_t MICROS_PER_HOUR = 60 * MICROS_PER_MINUTE;
    static constexpr int64_t MICROS_PER_DAY = 24 * MICROS_PER_HOUR;

    // The products below wrap around (two's complement) when they leave int64.
    static int64_t fromDatetime(int32_t date);
    static int64_t fromEpochMs(int64_t ms);
    static int64_t fromEpochMicroSeconds(int64_t us);
    // Truncates toward zero.
    static int64_t fromEpochNano(int64_t ns);
    static int64_t getEpochNanoSeconds(int64_t ts);

    // Floor division: a timestamp before 1970 belongs to the day it falls in.
    static int32_t getDate(int64_t ts);
    // Microseconds since that day's midnight, 0 .. MICROS_PER_DAY - 1.
    static int64_t getTime(int64_t ts);
    static void convert(int64_t ts, int32_t& date, int64_t& time);
    static void convert(int64_t time, int& hour, int& minute, int& second, int& micros);

    // Text of time = {hour, minute, second, micros} as HH:MM:SS[.fraction], the fraction without
    // trailing zeros. length fills the 6-byte microBuffer (only when micros is not 0) and returns
    // the character count; format writes exactly that many characters, without a NUL.
    static uint64_t length(int* time, char* microBuffer);
    static void format(char* out, uint64_t length, int* time, char* microBuffer);
    // Six digits with leading zeros; returns the trailing zeros among the last five (0 .. 5).
    static uint64_t formatMicros(uint32_t micros, char* buffer);
    // value in 0 .. 99.
    static void formatTwoDigits(char* out, int value);
    // Date text, one blank, time text.
    static std::string toString(int64_t ts);
    // The text toString writes, read back: a date as tryConvertDate reads it, then ' ' or 'T' and
    // H{1,2}:M{1,2}:S{1,2}[.fraction], and trailing white space only. Fraction digits beyond the sixth
    // are dropped (the timestamp is floored to the microsecond). Without `timeRequired` a date alone is
    // its midnight. Fails for a time zone, a field out of range and a timestamp outside int64.
    static bool tryConvertTimestamp(const char* buf, size_t len, int64_t& result, bool timeRequired);
};

} // namespace zelkor
