// STRING against DATE: which texts read as which day, the exact message of a text that does not, and
// what the outputs hold when the failure comes mid-column.

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "comparison_test_support.hpp"
#include "core/error_handler.hpp"
#include "kernels/comparison/vector_comparison.hpp"
#include "test_support.hpp"

namespace zelkor::comparison_test {
namespace {

using testing_support::expectRaises;
using testing_support::makeSelection;

// Days are counted from 1970-01-01, so "1970-01-01" is 0 and "1969-12-31" is -1.
struct DateText {
    std::string text;
    int32_t day;
};

// One call tests both halves of the claim: row 0 holds the day the text must equal, row 1 a day it
// must not equal.
TEST(StringDateComparison, AcceptedTextsEqualTheirDayAndNoOther) {
    // The list covers separators, padding, surrounding blanks, year signs and both ends of the
    // range. "0001-01-01 (BC)" is year 0, and "-1-01-01" is the year before it, hence 365 days
    // less: -719528 - 365 = -719893. The last two texts sit exactly on INT32_MAX and INT32_MIN.
    const std::vector<DateText> accepted = {
        {"2024-03-05", 19787},
        {"2024/3/5", 19787},
        {" 2024 03 05 ", 19787},
        {"2024\\03\\05", 19787},
        {"\t2024-03-05\n", 19787},
        {"00002024-03-05", 19787},
        {"1970-01-01", 0},
        {"1969-12-31", -1},
        {"2000-02-29", 11016},
        {"0001-01-01 (BC)", -719528},
        {"0001-01-01 (bc)", -719528},
        {"-1-01-01", -719893},
        {"5881580-07-11", INT32_MAX},
        {"-5877641-06-23", INT32_MIN},
    };
    for (const DateText& row : accepted) {
        SCOPED_TRACE(row.text);
        // The text is a constant so that it meets both days. Flipping the lowest bit of the day,
        // unlike adding one, cannot overflow: INT32_MAX becomes INT32_MAX - 1, and INT32_MIN
        // becomes INT32_MIN + 1.
        Vector text = makeConstant(str(row.text));
        // The day itself, then a neighbour that differs in its lowest bit.
        Vector days = makeFlat({date(row.day), date(row.day ^ 1)});
        SelectionVector trueSel = poisonedSelection(2);
        SelectionVector falseSel = poisonedSelection(2);
        unsigned long long falseCount = 0;
        EXPECT_EQ(VectorOperations::equals(text, days, nullptr, 2, &trueSel, &falseSel, falseCount), 1u);
        // The outputs hold row numbers, not flags: row 0 must be listed as true and row 1 as
        // false.
        EXPECT_EQ(trueSel.get(0), 0u);
        EXPECT_EQ(falseSel.get(0), 1u);
    }
}

TEST(StringDateComparison, RefusedTextsRaiseTheParseErrorWithTheText) {
    // Several entries sit one step from an accepted text: the last two dates with a year are not
    // both near misses of the same kind, but "5881580-07-12" and "-5877641-06-22" each lie one day
    // outside the int32 range, "2024-03/05" mixes its separators, "2024-03-05(BC)" lacks the blank
    // before the suffix, and 1900 and 2023 have no 29 February.
    const std::vector<std::string> refused = {
        "2024-03-05 10:00",
        "2024-03-05T10:00",
        "2024-03/05",
        "20240305",
        "+2024-03-05",
        "2023-02-29",
        "1900-02-29",
        "0000-01-01 (BC)",
        "2024-03-05(BC)",
        "-0001-01-01 (BC)",
        "5881580-07-12",
        "-5877641-06-22",
        "2024-003-05",
        "2024--03-05",
        "",
        "   ",
    };
    for (const std::string& text : refused) {
        SCOPED_TRACE(text);
        Vector strings = makeFlat({str(text)});
        Vector days = makeFlat({date(0)});
        // The expected message carries the text as given, untrimmed, so "   " must come back with
        // its three blanks. The last callback checks the error code as well.
        expectRaises<ParsingException>(
            [&] { VectorOperations::equals(strings, days, nullptr, 1, nullptr); }, DATE_ERROR + text,
            [](const ParsingException& e) { EXPECT_EQ(e.getCode(), ParsingException::CODE); });
    }
}

// Rows 0 and 1 read (day 0: false, day 2: true against day 2); row 2 is no date.
std::vector<TypedValue> columnFailingAtRowTwo() {
    // Row 3 is readable and would be a false row against day 2. If it were counted despite the
    // failure at row 2, falseCount would be 2 instead of 1.
    return {str("1970-01-01"), str("1970-01-03"), str("2024-3-05x"), str("1970-01-01")};
}

// A call that raises returns no count, so the output arrays and falseCount are the evidence of how
// far it got. Both operand orders must leave the same state.
TEST(StringDateComparison, FailureMidColumnLeavesTheRowsBeforeItInTheOutputs) {
    for (bool dateLeft : {false, true}) {
        for (Kind stringKind : {Kind::FLAT, Kind::DICTIONARY}) {
            SCOPED_TRACE(std::string(dateLeft ? "date left, " : "string left, ") + kindName(stringKind));
            Vector strings = makeFlat(columnFailingAtRowTwo());
            if (stringKind == Kind::DICTIONARY) {
                // The slice names the rows in their own order, so row 2 is still the failing one
                // and the expected outputs are the same as for FLAT.
                strings.slice(makeSelection({0, 1, 2, 3}), 4);
            }
            Vector days = makeConstant(date(2));
            SelectionVector trueSel = poisonedSelection(4);
            SelectionVector falseSel = poisonedSelection(4);
            // Starting at 99 shows whether the count was written before the exception left the
            // call.
            unsigned long long falseCount = 99;
            expectRaises<ParsingException>(
                [&] {
                    if (dateLeft) {
                        VectorOperations::equals(days, strings, nullptr, 4, &trueSel, &falseSel, falseCount);
                    } else {
                        VectorOperations::equals(strings, days, nullptr, 4, &trueSel, &falseSel, falseCount);
                    }
                },
                DATE_ERROR + "2024-3-05x");
            // Row 1 (day 2) equals the constant and is the first true entry; row 0 (day 0) is the
            // first false entry.
            EXPECT_EQ(trueSel.get(0), 1u);
            EXPECT_EQ(falseSel.get(0), 0u);
            EXPECT_EQ(falseCount, 1u);
        }
    }
}

// With a count of 0, two constants must still raise on an unreadable text, whereas two flat
// columns must return quietly without parsing.
TEST(StringDateComparison, TwoConstantsParseEvenForNoRowsWhileColumnsParseOnlyTheirRows) {
    for (bool dateLeft : {false, true}) {
        SCOPED_TRACE(dateLeft ? "date left" : "string left");
        Vector text = makeConstant(str("not a date"));
        Vector day = makeConstant(date(0));
        unsigned long long falseCount = 99;
        expectRaises<ParsingException>(
            [&] {
                if (dateLeft) {
                    VectorOperations::lessThan(day, text, nullptr, 0, nullptr, nullptr, falseCount);
                } else {
                    VectorOperations::lessThan(text, day, nullptr, 0, nullptr, nullptr, falseCount);
                }
            },
            DATE_ERROR + "not a date");

        // Both texts are unreadable, so parsing even one of them here would raise and fail the
        // test.
        Vector texts = makeFlat({str("not a date"), str("nor this")});
        Vector days = makeFlat({date(0), date(1)});
        // The earlier call may have changed falseCount, so it is set again; the 0 expected below
        // must then come from this call.
        falseCount = 99;
        const unsigned long long result =
            dateLeft ? VectorOperations::lessThan(days, texts, nullptr, 0, nullptr, nullptr, falseCount)
                     : VectorOperations::lessThan(texts, days, nullptr, 0, nullptr, nullptr, falseCount);
        EXPECT_EQ(result, 0u);
        EXPECT_EQ(falseCount, 0u);
    }
}

// A string value over bytes that go on past its length.
Vector stringOver(const std::string& buffer, uint32_t length) {
    // The value is written straight into the vector's data so that the test sets the length apart
    // from the buffer's own size. The callers keep the buffer alive while the vector is in use.
    Vector strings(LogicalType(LogicalTypeId::STRING), 1);
    FlatVector::getData<ZelkString>(strings)[0] = ZelkString(buffer.data(), length);
    return strings;
}

TEST(StringDateComparison, ParseMessageQuotesTheTextUpToItsLengthOrFirstNul) {
    const std::string longBuffer = "2024-03-05 10:00:00 and more";
    // The explicit size keeps the bytes after the NUL: 10 for the date, 1 for the NUL and 9 for "
    // and more" make 20. Without it the std::string would end at the NUL.
    const std::string nulBuffer("2024-03-05\0 and more", 20);
    const std::string shortNulBuffer("20\0xx", 5);
    struct Quote {
        // A reference suffices because the buffers are locals declared before the list and outlive
        // it.
        const std::string& buffer;
        uint32_t length;
        std::string quoted;
    };
    // Length 16 ends the first quote after "10:00", though the buffer goes on. The second quote
    // stops at the NUL and looks like a valid date, but the text is still refused because its
    // length takes in the bytes after the NUL.
    const std::vector<Quote> quotes = {
        {longBuffer, 16, "2024-03-05 10:00"},
        {nulBuffer, 20, "2024-03-05"},
        {shortNulBuffer, 5, "20"},
    };
    for (const Quote& quote : quotes) {
        SCOPED_TRACE(quote.quoted);
        Vector strings = stringOver(quote.buffer, quote.length);
        Vector days = makeConstant(date(0));
        expectRaises<ParsingException>([&] { VectorOperations::greaterThan(days, strings, nullptr, 1, nullptr); },
                                       DATE_ERROR + quote.quoted);
    }
}

// STRING against TIMESTAMP and BOOLEAN: a text reads as a value of the other operand's type, in either order
// and under every operator; a text that does not read raises with the type's name.
TEST(StringTypedComparison, TimestampAndBooleanTextsCompareAsTheirValues) {
    // Day 19787 times the microseconds in a day, plus twelve hours of microseconds. The LL
    // suffixes keep the arithmetic in 64 bits.
    const int64_t noon = 19787LL * 86400000000LL + 12LL * 3600000000LL; // 2024-03-05 12:00:00
    struct Row {
        std::string text;
        TypedValue typed;
        int order; // sign of typed minus the text's value
    };
    // "12:00:00.000001" is one microsecond past noon, so typed minus text is negative.
    // "11:59:59.9999999" has a seventh decimal that must not round the text up to noon, so noon
    // stays greater. A bare date reads as midnight, and false sorts below true.
    const std::vector<Row> rows = {
        {"2024-03-05 12:00:00", timestamp(noon), 0},
        {"2024-03-05T12:00:00.000001", timestamp(noon), -1},
        {"2024-03-05 11:59:59.9999999", timestamp(noon), 1},
        {"2024-03-05", timestamp(noon), 1},
        {"1969-12-31 23:59:59.999999", timestamp(-1), 0},
        {"true", boolean(1), 0},
        {" FALSE ", boolean(1), 1},
        {"0", boolean(0), 0},
        {"1", boolean(0), -1},
    };
    for (const Row& row : rows) {
        for (bool typedLeft : {false, true}) {
            SCOPED_TRACE(row.text + (typedLeft ? ", typed left" : ", text left"));
            Vector text = makeFlat({str(row.text)});
            Vector typed = makeFlat({row.typed});
            Vector& left = typedLeft ? typed : text;
            Vector& right = typedLeft ? text : typed;
            // The order is restated as left minus right, which flips its sign when the text is on
            // the left. For "2024-03-05" against noon it is 1 with the timestamp on the left and
            // -1 with the text there.
            const int order = typedLeft ? row.order : -row.order;
            // One sign fixes all six results: order 0 must give 1 for equals and the two inclusive
            // operators, and 0 for the other three.
            EXPECT_EQ(VectorOperations::equals(left, right, nullptr, 1, nullptr), order == 0 ? 1u : 0u);
            EXPECT_EQ(VectorOperations::notEquals(left, right, nullptr, 1, nullptr), order != 0 ? 1u : 0u);
            EXPECT_EQ(VectorOperations::lessThan(left, right, nullptr, 1, nullptr), order < 0 ? 1u : 0u);
            EXPECT_EQ(VectorOperations::lessThanEquals(left, right, nullptr, 1, nullptr), order <= 0 ? 1u : 0u);
            EXPECT_EQ(VectorOperations::greaterThan(left, right, nullptr, 1, nullptr), order > 0 ? 1u : 0u);
            EXPECT_EQ(VectorOperations::greaterThanEquals(left, right, nullptr, 1, nullptr), order >= 0 ? 1u : 0u);
        }
    }
    const std::vector<std::pair<TypedValue, std::string>> refused = {
        {timestamp(0), "Error parsing string to timestamp: 2024-03-05 10:00+01"},
        {boolean(1), "Error parsing string to boolean: yes"},
    };
    for (const auto& [typedValue, message] : refused) {
        SCOPED_TRACE(message);
        // The input text is cut out of the expected message after the first ": ", so the two
        // cannot drift apart. The colon inside "10:00+01" does not interfere, as no blank follows
        // it.
        const std::string text = message.substr(message.find(": ") + 2);
        Vector strings = makeFlat({str(text)});
        Vector typed = makeFlat({typedValue});
        expectRaises<ParsingException>([&] { VectorOperations::lessThan(strings, typed, nullptr, 1, nullptr); },
                                       message);
        // The second call swaps the operands and changes the operator; the message must stay the
        // same.
        expectRaises<ParsingException>([&] { VectorOperations::equals(typed, strings, nullptr, 1, nullptr); },
                                       message);
    }
}

} // namespace
} // namespace zelkor::comparison_test
