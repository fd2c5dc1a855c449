/*
 * Turns day counts and microsecond counts into calendar fields and text, and parses such text
 * back. Everything is static and shares only constant tables that cover one 400-year cycle from
 * 1970; other years are shifted into that cycle first. Writing goes from a count to its fields,
 * then to a length, then to characters, and the length step must come first because it rewrites BC
 * years. Reading goes from text to fields, then through the validity check to a day count. The
 * timestamp code builds on the date code and adds the time of day, and values before 1970 are
 * floored so that the time stays positive.
 */
#include "core/date.hpp"

#include <cstring>
#include <limits>

#include "core/numeric_helper.hpp"
#include "core/string_util.hpp"

namespace zelkor {

namespace {

// Epoch products go through uint64 so that out-of-range inputs wrap instead of overflowing.
int64_t wrappingMultiply(int64_t value, int64_t factor) {
    // The low 64 bits of a product are the same for signed and unsigned operands, so negative
    // values still come out right: -1 times 1000 gives -1000.
    return static_cast<int64_t>(static_cast<uint64_t>(value) * static_cast<uint64_t>(factor));
}

// value must be below 100, because it picks a two-character entry of the digit table without a
// check. No NUL is written.
void writeTwoDigits(char* out, uint32_t value) {
    std::memcpy(out, NumericHelper::digits + value * 2, 2);
}

// Days from 1970-01-01 to January 1 of year; year lies within MIN_YEAR .. MAX_YEAR.
int64_t firstDayOfYear(int year) {
    // Exclusive bound, 2370: the first year after the cycle that the table covers.
    constexpr int64_t lastTableYear = Date::EPOCH_YEAR + Date::YEARS_PER_CYCLE;
    if (year < Date::EPOCH_YEAR) {
        const int64_t before = Date::EPOCH_YEAR - static_cast<int64_t>(year);
        // The table is read backwards from its end. For 1969 before is 1, so entry 399 (145732)
        // minus 146097 gives -365. For 1570 before is 400 and the remainder 0, so entry 400 is
        // read, and 146097 - 146097 - 146097 gives -146097.
        return Date::CUMULATIVE_YEAR_DAYS[Date::YEARS_PER_CYCLE - before % Date::YEARS_PER_CYCLE] -
               (before / Date::YEARS_PER_CYCLE) * Date::DAYS_PER_CYCLE - Date::DAYS_PER_CYCLE;
    }
    if (year < lastTableYear) {
        return Date::CUMULATIVE_YEAR_DAYS[year - Date::EPOCH_YEAR];
    }
    const int64_t after = year - lastTableYear;
    // Whole cycles are added on top of the table's own one. For 2371 after is 1, which gives 0 +
    // 365 + 146097.
    return (after / Date::YEARS_PER_CYCLE) * Date::DAYS_PER_CYCLE +
           Date::CUMULATIVE_YEAR_DAYS[after % Date::YEARS_PER_CYCLE] + Date::DAYS_PER_CYCLE;
}

// Reads up to five characters without a bound, so the caller has to make sure that many remain.
// The first must be white space, and the letters match in either case.
bool isEraMarker(const char* text) {
    return StringUtils::characterIsSpace(text[0]) && text[1] == '(' && (text[2] == 'b' || text[2] == 'B') &&
           (text[3] == 'c' || text[3] == 'C') && text[4] == ')';
}

} // namespace

const int32_t Date::NORMAL_DAYS[13] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
const int32_t Date::LEAP_DAYS[13] = {0, 31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
const int32_t Date::CUMULATIVE_DAYS[13] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};
const int32_t Date::CUMULATIVE_LEAP_DAYS[13] = {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366};

// Each month starts a new line, so the layout shows the month lengths.
// clang-format off
const uint8_t Date::MONTH_PER_DAY_OF_YEAR[365] = {
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
    2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
    3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3,
    3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3,
    4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4,
    4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4,
    5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5,
    5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5,
    6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6,
    6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6,
    7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
    7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
    8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
    8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
    9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9,
    9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9,
    10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10,
    10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10,
    11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11,
    11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11,
    12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12,
    12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12,
};

// A separate table is needed because the two kinds of year part at day 59: here it is February 29,
// in the table above it is March 1.
const uint8_t Date::LEAP_MONTH_PER_DAY_OF_YEAR[366] = {
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
    2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
    3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3,
    3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3,
    4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4,
    4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4,
    5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5,
    5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5,
    6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6,
    6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6,
    7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
    7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
    8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
    8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
    9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9,
    9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9,
    10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10,
    10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10,
    11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11,
    11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11,
    12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12,
    12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12,
};

// The difference of neighbouring entries is the length of a year, which convert uses to spot leap
// years: entries 2 and 3 are 730 and 1096, so 1972 has 366 days. Entry 400 closes the last year
// and also serves firstDayOfYear.
const int32_t Date::CUMULATIVE_YEAR_DAYS[401] = {
    0, 365, 730, 1096, 1461, 1826, 2191, 2557, 2922, 3287,
    3652, 4018, 4383, 4748, 5113, 5479, 5844, 6209, 6574, 6940,
    7305, 7670, 8035, 8401, 8766, 9131, 9496, 9862, 10227, 10592,
    10957, 11323, 11688, 12053, 12418, 12784, 13149, 13514, 13879, 14245,
    14610, 14975, 15340, 15706, 16071, 16436, 16801, 17167, 17532, 17897,
    18262, 18628, 18993, 19358, 19723, 20089, 20454, 20819, 21184, 21550,
    21915, 22280, 22645, 23011, 23376, 23741, 24106, 24472, 24837, 25202,
    25567, 25933, 26298, 26663, 27028, 27394, 27759, 28124, 28489, 28855,
    29220, 29585, 29950, 30316, 30681, 31046, 31411, 31777, 32142, 32507,
    32872, 33238, 33603, 33968, 34333, 34699, 35064, 35429, 35794, 36160,
    36525, 36890, 37255, 37621, 37986, 38351, 38716, 39082, 39447, 39812,
    40177, 40543, 40908, 41273, 41638, 42004, 42369, 42734, 43099, 43465,
    43830, 44195, 44560, 44926, 45291, 45656, 46021, 46387, 46752, 47117,
    47482, 47847, 48212, 48577, 48942, 49308, 49673, 50038, 50403, 50769,
    51134, 51499, 51864, 52230, 52595, 52960, 53325, 53691, 54056, 54421,
    54786, 55152, 55517, 55882, 56247, 56613, 56978, 57343, 57708, 58074,
    58439, 58804, 59169, 59535, 59900, 60265, 60630, 60996, 61361, 61726,
    62091, 62457, 62822, 63187, 63552, 63918, 64283, 64648, 65013, 65379,
    65744, 66109, 66474, 66840, 67205, 67570, 67935, 68301, 68666, 69031,
    69396, 69762, 70127, 70492, 70857, 71223, 71588, 71953, 72318, 72684,
    73049, 73414, 73779, 74145, 74510, 74875, 75240, 75606, 75971, 76336,
    76701, 77067, 77432, 77797, 78162, 78528, 78893, 79258, 79623, 79989,
    80354, 80719, 81084, 81450, 81815, 82180, 82545, 82911, 83276, 83641,
    84006, 84371, 84736, 85101, 85466, 85832, 86197, 86562, 86927, 87293,
    87658, 88023, 88388, 88754, 89119, 89484, 89849, 90215, 90580, 90945,
    91310, 91676, 92041, 92406, 92771, 93137, 93502, 93867, 94232, 94598,
    94963, 95328, 95693, 96059, 96424, 96789, 97154, 97520, 97885, 98250,
    98615, 98981, 99346, 99711, 100076, 100442, 100807, 101172, 101537, 101903,
    102268, 102633, 102998, 103364, 103729, 104094, 104459, 104825, 105190, 105555,
    105920, 106286, 106651, 107016, 107381, 107747, 108112, 108477, 108842, 109208,
    109573, 109938, 110303, 110669, 111034, 111399, 111764, 112130, 112495, 112860,
    113225, 113591, 113956, 114321, 114686, 115052, 115417, 115782, 116147, 116513,
    116878, 117243, 117608, 117974, 118339, 118704, 119069, 119435, 119800, 120165,
    120530, 120895, 121260, 121625, 121990, 122356, 122721, 123086, 123451, 123817,
    124182, 124547, 124912, 125278, 125643, 126008, 126373, 126739, 127104, 127469,
    127834, 128200, 128565, 128930, 129295, 129661, 130026, 130391, 130756, 131122,
    131487, 131852, 132217, 132583, 132948, 133313, 133678, 134044, 134409, 134774,
    135139, 135505, 135870, 136235, 136600, 136966, 137331, 137696, 138061, 138427,
    138792, 139157, 139522, 139888, 140253, 140618, 140983, 141349, 141714, 142079,
    142444, 142810, 143175, 143540, 143905, 144271, 144636, 145001, 145366, 145732,
    146097,
};
// clang-format on

const ZelkString Date::MONTH_NAMES[12] = {"January", "February", "March",     "April",   "May",      "June",
                                          "July",    "August",   "September", "October", "November", "December"};
// Indexed from 0, whereas month numbers in this class start at 1: month m is entry m - 1.
const ZelkString Date::MONTH_NAMES_ABBREVIATED[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Sunday is entry 0. Day 0 of a DATE, 1970-01-01, was a Thursday, which is entry 4.
const ZelkString Date::DAY_NAMES[7] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
const ZelkString Date::DAY_NAMES_ABBREVIATED[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// Remainders are only compared with 0, so their sign does not matter. 2000, 0 and -4 are leap
// years; 1900 and -1 are not.
bool Date::isLeapYear(int year) {
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

bool Date::isValid(int year, int month, int day) {
    // The month has to be checked before it indexes the length tables below.
    if (month < 1 || month > 12 || day < 1) {
        return false;
    }
    // Only the two outermost years are cut short by the int32 range. -5877641-06-22 is refused and
    // the day after it accepted; years in between skip these tests.
    if (year <= MIN_YEAR) {
        if (year < MIN_YEAR || month < MIN_MONTH || (month == MIN_MONTH && day < MIN_DAY)) {
            return false;
        }
    } else if (year >= MAX_YEAR) {
        if (year > MAX_YEAR || month > MAX_MONTH || (month == MAX_MONTH && day > MAX_DAY)) {
            return false;
        }
    }
    // The upper bound of the day depends on the year: February 29 passes for 2000 but fails for
    // 1900, where entry 2 is 28.
    return day <= (isLeapYear(year) ? LEAP_DAYS : NORMAL_DAYS)[month];
}

// Adds up the days before the year, the days before the month and the zero-based day. For
// 2024-03-01 that is 19723 + 60 + 0 = 19783.
bool Date::tryFromDate(int year, int month, int day, int32_t& result) {
    // This check also guarantees that the narrowing cast below fits, since the accepted dates are
    // exactly those of the int32 range.
    if (!isValid(year, month, day)) {
        return false;
    }
    const int32_t* cumulative = isLeapYear(year) ? CUMULATIVE_LEAP_DAYS : CUMULATIVE_DAYS;
    // In int64: the year's first day alone can lie just outside int32 (January 1 of MIN_YEAR).
    result = static_cast<int32_t>(firstDayOfYear(year) + cumulative[month - 1] + day - 1);
    return true;
}

void Date::extractYearOffset(int& days, int& year, int& yearOffset) {
    // Floor division; in int64 because cycles * DAYS_PER_CYCLE leaves int32 near INT32_MIN.
    int64_t cycles = days / DAYS_PER_CYCLE;
    // C++ division truncates toward zero, so a negative remainder means the quotient is one too
    // high. Day -1 gives cycle 0 with remainder -1, corrected to cycle -1.
    if (days % DAYS_PER_CYCLE < 0) {
        cycles--;
    }
    // Now days lies in 0 .. 146096, the range the table covers. Day -1 becomes 146096, and year
    // starts at 1570.
    days = static_cast<int>(days - cycles * DAYS_PER_CYCLE);
    year = static_cast<int>(EPOCH_YEAR + cycles * YEARS_PER_CYCLE);
    // days / 365 is never below the true offset; leap days can only make it too large.
    yearOffset = days / 365;
    // The first guess is at most 400, still inside the table, and the loop stops at entry 0 at the
    // latest because days is not negative. For 146096 the guess 400 is too large (146097), so 399
    // remains and the year is 1969.
    while (days < CUMULATIVE_YEAR_DAYS[yearOffset]) {
        yearOffset--;
    }
    year += yearOffset;
}

void Date::convert(int32_t date, int& year, int& month, int& day) {
    int days = date;
    int yearOffset;
    extractYearOffset(days, year, yearOffset);
    const int dayOfYear = days - CUMULATIVE_YEAR_DAYS[yearOffset];
    // Compares table entries instead of calling isLeapYear. yearOffset is at most 399 here, so the
    // entry after it exists.
    const bool leap = CUMULATIVE_YEAR_DAYS[yearOffset + 1] - CUMULATIVE_YEAR_DAYS[yearOffset] == 366;
    if (leap) {
        month = LEAP_MONTH_PER_DAY_OF_YEAR[dayOfYear];
        // In a leap year day 59 falls in month 2, and 59 - 31 + 1 gives the 29th.
        day = dayOfYear - CUMULATIVE_LEAP_DAYS[month - 1] + 1;
    } else {
        month = MONTH_PER_DAY_OF_YEAR[dayOfYear];
        // The same day 59 in a normal year falls in month 3, and 59 - 59 + 1 gives the 1st.
        day = dayOfYear - CUMULATIVE_DAYS[month - 1] + 1;
    }
}

// Call it once per set of parts: the year is rewritten in place, so -43 becomes 44 with addBC set,
// and a second call would take 44 for an AD year and clear the flag.
uint64_t Date::length(int* parts, uint64_t& yearLength, bool& addBC) {
    addBC = parts[0] <= 0;
    if (addBC) {
        // Year 0 is 1 BC. Unsigned so that a year outside the DATE range wraps instead of overflowing.
        parts[0] = static_cast<int>(1u - static_cast<uint32_t>(parts[0]));
    }
    const auto year = static_cast<uint32_t>(parts[0]);
    // Four digits are the minimum because format pads shorter years with zeros. Each comparison
    // adds one digit, up to eight.
    yearLength = 4;
    yearLength += year >= 10000;
    yearLength += year >= 100000;
    yearLength += year >= 1000000;
    yearLength += year >= 10000000;
    // Six characters are the "-MM-DD" part and five the " (BC)" suffix: year 44 BC takes 4 + 6 + 5
    // = 15.
    return yearLength + 6 + (addBC ? 5 : 0);
}

void Date::format(char* out, int* parts, uint64_t yearLength, bool addBC) {
    // Right to left, two digits at a time; exhausted digits pad with '0'. A year wider than
    // yearLength keeps only its low digits.
    auto year = static_cast<uint32_t>(parts[0]);
    char* position = out + yearLength;
    // Year 44 with a width of 4 writes "44" and then "00", giving "0044".
    while (position - out >= 2) {
        position -= 2;
        writeTwoDigits(position, year % 100);
        year /= 100;
    }
    // An odd width leaves one place at the front: 12345 writes "45" and "23" in the loop and the
    // "1" here.
    if (position > out) {
        *--position = static_cast<char>('0' + year % 10);
    }
    // Past the year the remaining offsets are fixed, whatever its width.
    out += yearLength;
    out[0] = '-';
    writeTwoDigits(out + 1, static_cast<uint32_t>(parts[1]));
    out[3] = '-';
    writeTwoDigits(out + 4, static_cast<uint32_t>(parts[2]));
    if (addBC) {
        std::memcpy(out + 6, " (BC)", 5);
    }
}

std::string Date::toString(int32_t date) {
    int parts[3];
    convert(date, parts[0], parts[1], parts[2]);
    uint64_t yearLength;
    bool addBC;
    // length must run before format: it sizes the string and also sets yearLength, addBC and the
    // BC year that format reads.
    std::string text(length(parts, yearLength, addBC), '\0');
    format(text.data(), parts, yearLength, addBC);
    return text;
}

// Without a digit at pos it fails and leaves pos and result alone. It does not look at a third
// digit: "123" yields 12 with pos on the "3", and the caller decides what that means.
bool Date::parseDoubleDigit(const char* buf, size_t len, size_t& pos, int& result) {
    if (pos >= len || !StringUtils::characterIsDigit(buf[pos])) {
        return false;
    }
    result = buf[pos++] - '0';
    if (pos < len && StringUtils::characterIsDigit(buf[pos])) {
        result = result * 10 + (buf[pos++] - '0');
    }
    return true;
}

// result is written only on success, by tryFromDate. pos is set from the start of buf and, on
// failure, stays wherever parsing stopped.
bool Date::tryConvertDate(const char* buf, size_t len, size_t& pos, int32_t& result, bool strict) {
    // Nine digits at most keep the year inside int.
    constexpr size_t maxYearDigits = 9;
    pos = 0;
    while (pos < len && StringUtils::characterIsSpace(buf[pos])) {
        pos++;
    }
    if (pos >= len) {
        return false;
    }
    const bool negativeYear = buf[pos] == '-';
    if (negativeYear && ++pos >= len) {
        return false;
    }
    const size_t yearStart = pos;
    int year = 0;
    while (pos < len && StringUtils::characterIsDigit(buf[pos])) {
        // Nine digits have been taken and a tenth follows, so the text is refused before year
        // could overflow.
        if (pos - yearStart == maxYearDigits) {
            return false;
        }
        year = year * 10 + (buf[pos++] - '0');
    }
    // A date needs at least one year digit and something after the year, so "2024" alone fails
    // here.
    if (pos == yearStart || pos >= len) {
        return false;
    }
    if (negativeYear) {
        year = -year;
    }

    const char separator = buf[pos++];
    if (separator != '-' && separator != '/' && separator != ' ' && separator != '\\') {
        return false;
    }
    int month;
    if (!parseDoubleDigit(buf, len, pos, month)) {
        return false;
    }
    // Both separators must be the same character: "2024-01/05" is refused.
    if (pos >= len || buf[pos++] != separator) {
        return false;
    }
    int day;
    if (!parseDoubleDigit(buf, len, pos, day)) {
        return false;
    }

    // pos never exceeds len, so the subtraction cannot wrap, and the five remaining characters are
    // what isEraMarker may read.
    if (len - pos >= 5 && isEraMarker(buf + pos)) {
        // A BC year counts from 1: a signed or zero year before " (BC)" means nothing.
        if (negativeYear || year == 0) {
            return false;
        }
        // The reverse of what length does: 1 BC becomes year 0 and 44 BC becomes -43.
        year = 1 - year;
        pos += 5;
    }

    if (strict) {
        while (pos < len && StringUtils::characterIsSpace(buf[pos])) {
            pos++;
        }
        if (pos < len) {
            return false;
        }
    } else if (pos < len && StringUtils::characterIsDigit(buf[pos])) {
        // A third day digit: the rest belongs to the caller only after a non-digit.
        return false;
    }
    // Month and day have only been read as digits so far; values such as month 13 or February 30
    // are refused here.
    return tryFromDate(year, month, day, result);
}

// The constant is int64, so the product is computed in 64 bits, and no int32 day count can
// overflow it.
int64_t Date::epoch(int32_t date) {
    return date * SECONDS_PER_DAY;
}

int64_t Date::epochNanoseconds(int32_t date) {
    return wrappingMultiply(date, NANOS_PER_DAY);
}

// Midnight at the start of the day. The product fits int64 up to about 106751991 days either side
// of 1970.
int64_t Timestamp::fromDatetime(int32_t date) {
    return wrappingMultiply(date, MICROS_PER_DAY);
}

int64_t Timestamp::fromEpochMs(int64_t ms) {
    return wrappingMultiply(ms, 1000);
}

int64_t Timestamp::fromEpochMicroSeconds(int64_t us) {
    return us;
}

// -1500 gives -1, not -2, unlike the flooring in getDate.
int64_t Timestamp::fromEpochNano(int64_t ns) {
    return ns / 1000;
}

int64_t Timestamp::getEpochNanoSeconds(int64_t ts) {
    return wrappingMultiply(ts, 1000);
}

int32_t Timestamp::getDate(int64_t ts) {
    int64_t date = ts / MICROS_PER_DAY;
    // One microsecond before 1970 divides to 0 with remainder -1, and the correction makes it day
    // -1, 1969-12-31. The quotient of any int64 fits int32 easily.
    if (ts % MICROS_PER_DAY < 0) {
        date--;
    }
    return static_cast<int32_t>(date);
}

int64_t Timestamp::getTime(int64_t ts) {
    // From the remainder rather than ts - date * MICROS_PER_DAY: near INT64_MIN that product overflows.
    const int64_t time = ts % MICROS_PER_DAY;
    // Matches the flooring in getDate, so day and time together give ts back: -1 becomes day -1
    // with time 86399999999.
    return time < 0 ? time + MICROS_PER_DAY : time;
}

void Timestamp::convert(int64_t ts, int32_t& date, int64_t& time) {
    date = getDate(ts);
    time = getTime(ts);
}

// Expects a time of day as getTime returns it, which keeps hour within 0 .. 23. 3723000004 splits
// into 1 hour, 2 minutes, 3 seconds and 4 microseconds.
void Timestamp::convert(int64_t time, int& hour, int& minute, int& second, int& micros) {
    hour = static_cast<int>(time / MICROS_PER_HOUR);
    time %= MICROS_PER_HOUR;
    minute = static_cast<int>(time / MICROS_PER_MINUTE);
    time %= MICROS_PER_MINUTE;
    second = static_cast<int>(time / MICROS_PER_SECOND);
    micros = static_cast<int>(time % MICROS_PER_SECOND);
}

// micros must be below 1000000, as higher digits would be dropped. 4500 writes "004500" and
// returns 2.
uint64_t Timestamp::formatMicros(uint32_t micros, char* buffer) {
    for (int i = 5; i >= 0; i--) {
        buffer[i] = static_cast<char>('0' + micros % 10);
        micros /= 10;
    }
    uint64_t trailingZeros = 0;
    // Stopping before index 0 keeps at least one fraction digit.
    for (int i = 5; i > 0 && buffer[i] == '0'; i--) {
        trailingZeros++;
    }
    return trailingZeros;
}

uint64_t Timestamp::length(int* time, char* microBuffer) {
    constexpr uint64_t wholeSeconds = 8; // HH:MM:SS
    // microBuffer stays unfilled in this case, and the returned 8 is what tells format not to read
    // it.
    if (time[3] == 0) {
        return wholeSeconds;
    }
    // '.' and the six digits, less the trailing zeros.
    return wholeSeconds + 7 - formatMicros(static_cast<uint32_t>(time[3]), microBuffer);
}

void Timestamp::format(char* out, uint64_t length, int* time, char* microBuffer) {
    formatTwoDigits(out, time[0]);
    out[2] = ':';
    formatTwoDigits(out + 3, time[1]);
    out[5] = ':';
    formatTwoDigits(out + 6, time[2]);
    if (length > 8) {
        out[8] = '.';
        // Copies just the digits that length counted. With 500000 microseconds the length is 10,
        // so one digit, "5", follows the point.
        std::memcpy(out + 9, microBuffer, length - 9);
    }
}

void Timestamp::formatTwoDigits(char* out, int value) {
    writeTwoDigits(out, static_cast<uint32_t>(value));
}

std::string Timestamp::toString(int64_t ts) {
    int32_t date;
    int64_t time;
    convert(ts, date, time);
    int dateParts[3];
    Date::convert(date, dateParts[0], dateParts[1], dateParts[2]);
    int timeParts[4];
    convert(time, timeParts[0], timeParts[1], timeParts[2], timeParts[3]);

    uint64_t yearLength;
    bool addBC;
    // Must come before Date::format, since it turns a year of 0 or less in dateParts into its BC
    // number.
    const uint64_t dateLength = Date::length(dateParts, yearLength, addBC);
    char microBuffer[6];
    const uint64_t timeLength = length(timeParts, microBuffer);
    // Filled with blanks, so the one between date and time is already in place; the two format
    // calls write around it.
    std::string text(dateLength + 1 + timeLength, ' ');
    Date::format(text.data(), dateParts, yearLength, addBC);
    format(text.data() + dateLength + 1, timeLength, timeParts, microBuffer);
    return text;
}

bool Timestamp::tryConvertTimestamp(const char* buf, size_t len, int64_t& result, bool timeRequired) {
    size_t pos;
    int32_t date;
    // Lenient mode, because a time may follow the date; pos then marks where the date text ended.
    if (!Date::tryConvertDate(buf, len, pos, date, false)) {
        return false;
    }
    int64_t time = 0;
    // A blank counts as the separator only with a digit behind it, so a date followed by mere
    // white space still passes as a date alone.
    if (pos + 1 < len && (buf[pos] == ' ' || buf[pos] == 'T') && StringUtils::characterIsDigit(buf[pos + 1])) {
        pos++;
        int hour;
        int minute;
        int second;
        // The order matters: each bound check precedes its read, and the ranges are tested once
        // all three fields are set. A second of 60 is refused.
        if (!Date::parseDoubleDigit(buf, len, pos, hour) || pos >= len || buf[pos++] != ':' ||
            !Date::parseDoubleDigit(buf, len, pos, minute) || pos >= len || buf[pos++] != ':' ||
            !Date::parseDoubleDigit(buf, len, pos, second) || hour > 23 || minute > 59 || second > 59) {
            return false;
        }
        int64_t micros = 0;
        if (pos < len && buf[pos] == '.') {
            pos++;
            const size_t fractionStart = pos;
            int64_t scale = MICROS_PER_SECOND;
            for (; pos < len && StringUtils::characterIsDigit(buf[pos]); pos++) {
                // Each digit is worth a tenth of the one before: ".5" adds 5 * 100000. After six
                // digits scale is 1, and further digits are passed over without being counted.
                if (scale > 1) {
                    scale /= 10;
                    micros += (buf[pos] - '0') * scale;
                }
            }
            // A point needs at least one digit after it: "12:00:00." is refused.
            if (pos == fractionStart) {
                return false;
            }
        }
        time = hour * MICROS_PER_HOUR + minute * MICROS_PER_MINUTE + second * MICROS_PER_SECOND + micros;
    } else if (timeRequired) {
        return false;
    }
    while (pos < len && StringUtils::characterIsSpace(buf[pos])) {
        pos++;
    }
    // Whatever is left, such as a zone suffix or a "T" without a time, makes the whole text
    // invalid.
    if (pos < len) {
        return false;
    }
    // In 128 bits: the midnight of the earliest day lies below int64 though its last microseconds do not.
    const __int128 value = static_cast<__int128>(date) * MICROS_PER_DAY + time;
    // Day -106751992 at 19:59:05.224192 is exactly the int64 minimum and is accepted; one
    // microsecond earlier is refused, and result is left alone.
    if (value < std::numeric_limits<int64_t>::min() || value > std::numeric_limits<int64_t>::max()) {
        return false;
    }
    result = static_cast<int64_t>(value);
    return true;
}

} // namespace zelkor
