/*
 * Checks "&like" from the inside out: first how a pattern is split into pieces and matched, then
 * the substring search, then the bound atom filtering whole chunks. The search tests compare
 * `find` with positions worked out by hand or by std::string, choosing needle lengths that reach
 * its different paths, and call the rolling-sum search directly as well. The atom tests follow the
 * order of use: bind checks the arguments and returns the pattern data, init makes a state, and
 * the function call writes the matching rows to an output chunk.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/data_chunk.hpp"
#include "core/error_handler.hpp"
#include "engine/client_context.hpp"
#include "function/function_register.hpp"
#include "function/string_like.hpp"
#include "optimizer/table_filter.hpp"
#include "test_support.hpp"

using namespace zelkor;
using namespace zelkor::testing_support;

namespace {

// Each pattern is tried against strings it must accept and strings it must refuse, many of them
// one byte away from a match.
TEST(StringLikeTest, PatternsMatchByteWiseWithPercentAsTheOnlyWildcard) {
    struct Case {
        std::string pattern;
        std::vector<std::string> matches;
        std::vector<std::string> misses;
    };
    const std::string needle = "abcdefghij";
    // Ninety bytes that share no letter with `needle`, so long inputs contain the needle only
    // where it is put.
    const std::string filler(90, 'x');
    // Pieces must match one after the other without sharing bytes: "%ab%b" accepts "xabb" but
    // refuses "xab", whose only b already belongs to "ab". Without a percent at an edge the string
    // must begin or end with that piece, so "a%b%c" refuses "abcX". An underscore stands for
    // itself, and the empty pattern accepts only the empty string.
    const std::vector<Case> cases{
        {"abc", {"abc"}, {"abcd", "xabc", "ab", ""}},
        {"abc%", {"abc", "abcd", "abc" + filler}, {"xabc", "ab", "abd" + filler}},
        {"abcdefgh%", {"abcdefgh", "abcdefgh" + filler}, {"abcdefg", "abcdefgX" + filler}},
        {"abcdefghi%x", {"abcdefghi" + filler}, {"abcdefghi", "abcdefghX" + filler}},
        {"ab%x", {"ab" + filler}, {"ab" + filler + "y", "ax" + filler}},
        {"%abc", {"xabc", "abc"}, {"abcx", "bc"}},
        {"%abc%", {"abc", "xxabcxx"}, {"acb", "ab"}},
        {"a%b%c", {"abc", "aXbYc"}, {"acb", "ab", "abcX"}},
        {"a%%b", {"ab", "aXb"}, {"ba", "abX"}},
        {"a_c", {"a_c"}, {"abc"}},
        {"%ABC%", {"xABCx"}, {"abc"}},
        {"%ab%b", {"xabb", "abab"}, {"xab"}},
        {"ab%b", {"abb", "abxb"}, {"ab"}},
        {"%" + needle + "%",
         {needle + filler, filler.substr(0, 45) + needle + filler.substr(0, 45), filler + needle},
         {"a" + std::string(99, 'x'), "abcdefghi", "abcdefghiX" + filler}},
        {"", {""}, {"a"}},
        {"%", {"", "a", filler}, {}},
        {"%%", {"", "a", filler}, {}},
    };
    for (const Case& c : cases) {
        StringLikeData data(c.pattern);
        for (const std::string& s : c.matches) {
            // Exact-size copies: a read past the string's end trips the address sanitizer.
            ExactBytes bytes(s);
            EXPECT_TRUE(data.match(bytes.data(), bytes.size())) << "'" << c.pattern << "' should match '" << s << "'";
            // The overload for the engine's string type must agree with the one for pointer and
            // length.
            EXPECT_TRUE(data.match(ZelkString(s.c_str(), static_cast<uint32_t>(s.size()))));
        }
        for (const std::string& s : c.misses) {
            ExactBytes bytes(s);
            EXPECT_FALSE(data.match(bytes.data(), bytes.size())) << "'" << c.pattern << "' should miss '" << s << "'";
        }
    }
}

// The flags are needed besides the pieces: "" and "%%" both split into none, yet the first matches
// only an empty string and the second matches everything. The empty piece between the two percents
// of "a%%b%c" is dropped.
TEST(StringLikeTest, PatternSplitsIntoNonEmptyPiecesAndEdgeFlags) {
    struct Case {
        std::string pattern;
        std::vector<std::string> segments;
        bool starts;
        bool ends;
    };
    const std::vector<Case> cases{
        {"abc", {"abc"}, false, false}, {"%abc", {"abc"}, true, false},
        {"abc%", {"abc"}, false, true}, {"a%%b%c", {"a", "b", "c"}, false, false},
        {"%%", {}, true, true},         {"", {}, false, false},
        {"%a%", {"a"}, true, true},
    };
    for (const Case& c : cases) {
        StringLikeData data(c.pattern);
        EXPECT_EQ(data.segments, c.segments) << c.pattern;
        EXPECT_EQ(data.starts_with_percent, c.starts) << c.pattern;
        EXPECT_EQ(data.ends_with_percent, c.ends) << c.pattern;
    }
}

TEST(StringLikeTest, FindLocatesTheFirstOccurrenceForEveryNeedleLength) {
    // Needle lengths 1..12 cover the byte, word (2, 4, 8), shift-register (3, 5-7) and rolling-sum paths.
    const std::string alphabet = "0123456789abcdefghijklmnopqrstuvwxyz";
    for (uint64_t length = 1; length <= 12; length++) {
        SCOPED_TRACE("needle length " + std::to_string(length));
        // The needle's characters all differ, and none is a filler character used below, so it
        // cannot turn up at an unplanned place. Length 4 gives "5678".
        std::string needle = alphabet.substr(5, length);
        // A near miss first (all but the last byte), then the needle twice.
        std::string nearMiss = needle.substr(0, length - 1) + "#";
        std::string haystack = "..." + nearMiss + ".." + needle + "." + needle;
        ExactBytes bytes(haystack);
        // Three dots, the near miss, which is as long as the needle, and two more dots. For length
        // 4 the haystack is "...567#..5678.5678" and the answer 9; the second copy must not be
        // reported.
        uint64_t expected = 3 + nearMiss.size() + 2;
        EXPECT_EQ(find(bytes.data(), bytes.size(), needle.data(), length), expected);
        // At the very end and at the very start.
        ExactBytes atEnd("xx" + needle);
        // The match ends on the last byte of the buffer, so a search that stops one window early
        // would miss it.
        EXPECT_EQ(find(atEnd.data(), atEnd.size(), needle.data(), length), 2u);
        ExactBytes exact(needle);
        EXPECT_EQ(find(exact.data(), exact.size(), needle.data(), length), 0u);
        // Only the first byte occurs (a one-byte needle is then found), and a haystack shorter than the needle.
        ExactBytes firstOnly(std::string(20, '-') + needle.substr(0, 1) + std::string(20, '-'));
        EXPECT_EQ(find(firstOnly.data(), firstOnly.size(), needle.data(), length), length == 1 ? 20 : INVALID_POSITION);
        // For length 1 this haystack is empty, so the search must also cope with a size of zero.
        ExactBytes shorter(needle.substr(0, length - 1));
        EXPECT_EQ(find(shorter.data(), shorter.size(), needle.data(), length), INVALID_POSITION);
    }
}

// A failed candidate may overlap the real match, so the search may not skip past the bytes it has
// compared. For "aab" in "aaaaaab", offsets 0 to 3 each match "aa" and fail on the third byte;
// offset 4 is the answer.
TEST(StringLikeTest, FindTakesTheLeftmostOfOverlappingCandidates) {
    struct Case {
        std::string haystack;
        std::string needle;
        uint64_t expected;
    };
    const std::vector<Case> cases{
        {"aaaaaab", "ab", 5},
        {"aaaaaab", "aab", 4},
        {"aaaaaaaaab", "aaaab", 5},
        {"abababababac", "ababac", 6},
        {"aaaaaaaaaaaaaaaab", "aaaaaaaaab", 7},
        {"xyzxyzxyzxyzxyzxyzQ", "xyzxyzxyzQ", 9},
        {"aaaaaaaaaaaaaaaa", "aaaaaaaaaab", INVALID_POSITION},
    };
    for (const Case& c : cases) {
        ExactBytes bytes(c.haystack);
        EXPECT_EQ(find(bytes.data(), bytes.size(), c.needle.data(), c.needle.size()), c.expected)
            << c.needle << " in " << c.haystack;
        // Longer needles are also given straight to the rolling-sum search; with a base offset of
        // 0 both calls must return the same position.
        if (c.needle.size() > 8) {
            EXPECT_EQ(containsGeneric(bytes.data(), bytes.size(), c.needle.data(), c.needle.size(), 0), c.expected);
        }
    }
}

TEST(StringLikeTest, FindAgreesWithAPlainSearchOnEveryLengthAndPlacement) {
    // Haystacks over a two-letter alphabet are full of partial matches; lengths 1 to 80 cross every block
    // boundary of the search, with the needle absent, at the start, in the middle and at the end.
    uint32_t seed = 7;
    // A fixed seed makes every run use the same strings, so a failure can be repeated. The letter
    // comes from bit 16 because the lowest bit of such a generator just alternates and would yield
    // "abab...". The unsigned arithmetic wraps by design.
    auto nextLetter = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % 2 == 0 ? 'a' : 'b';
    };
    for (uint64_t needleLength : {2u, 3u, 4u, 5u, 8u, 9u, 12u, 20u}) {
        std::string needle;
        for (uint64_t i = 0; i < needleLength; i++) {
            needle += nextLetter();
        }
        // Starting at the needle's own length keeps the subtraction for `at` from wrapping below
        // zero.
        for (uint64_t length = needleLength; length <= 80; length++) {
            for (int placement = 0; placement < 4; placement++) {
                std::string haystack;
                for (uint64_t i = 0; i < length; i++) {
                    haystack += nextLetter();
                }
                // Placement 1 is the start, 2 the middle and 3 the end; 0 leaves the haystack as
                // generated and ignores `at`. With needle length 5 and length 20 the middle is (20
                // - 5) / 2 = 7.
                uint64_t at = placement == 1 ? 0 : placement == 2 ? (length - needleLength) / 2 : length - needleLength;
                if (placement > 0) {
                    haystack.replace(at, needleLength, needle);
                }
                // Searched for after planting instead of using `at`, because the random letters
                // can form the needle earlier than the planted copy, most easily for short
                // needles.
                size_t expected = haystack.find(needle);
                ExactBytes bytes(haystack);
                // The not-found value of std::string is translated to the engine's own before
                // comparing.
                ASSERT_EQ(find(bytes.data(), bytes.size(), needle.data(), needleLength),
                          expected == std::string::npos ? INVALID_POSITION : expected)
                    << needle << " in " << haystack;
            }
        }
    }
}

TEST(StringLikeTest, RollingSumSearchIgnoresWindowsWithAnEqualSumButOtherBytes) {
    // "bbbbbbbbbb" and "abbbbbbbbc" have the same byte sum: only memcmp tells them apart.
    std::string needle = "abbbbbbbbc";
    // The first window, "acbbbbbbbb", holds the same letters as the needle in another order, so
    // its sum is equal and only the byte comparison rejects it. The needle itself starts at 11.
    std::string haystack = "acbbbbbbbbb" + needle;
    ExactBytes bytes(haystack);
    // The last argument is added to the position found: 100 + 11 = 111.
    EXPECT_EQ(containsGeneric(bytes.data(), bytes.size(), needle.data(), needle.size(), 100), 111u);
    // With only 5 bytes to search, the 10-byte needle cannot fit, and no full window may be read.
    EXPECT_EQ(containsGeneric(bytes.data(), 5, needle.data(), needle.size(), 0), INVALID_POSITION);
}

// A chunk of (STRING name, INTEGER row) and a bound "&like" atom over column 0.
class StringLikeAtomTest : public ::testing::Test {
protected:
    // The fixture registers nothing itself: a new ClientContext already knows "&like". The
    // reference is borrowed from that register.
    PredFunction& like() {
        return static_cast<PredFunction&>(
            *context.functionRegister.getFunction("&like", {LogicalType(LogicalTypeId::STRING)}));
    }
    // Return types and filters are dropped here, so a test sees only the bind data or the
    // exception. `names` is taken by value because bind may change it.
    std::unique_ptr<FunctionData> bind(std::vector<Value> inputs, std::vector<LogicalType> inputTypes,
                                       std::vector<std::string> names, BoundColumns bound) {
        std::vector<LogicalType> returnTypes;
        TableFilterSet filters;
        return like().bind(context, inputs, inputTypes, {}, bound, returnTypes, names, filters);
    }
    DataChunk names(const std::vector<std::string>& values) {
        DataChunk chunk;
        chunk.initialize({LogicalType(LogicalTypeId::STRING), LogicalType(LogicalTypeId::INTEGER)});
        for (uint64_t i = 0; i < values.size(); i++) {
            chunk.setValue(0, i, Value(values[i]));
            // The row number travels in the second column, so the results show which input row
            // each output row came from.
            chunk.setValue(1, i, Value(int32_t(i)));
        }
        chunk.count = values.size();
        return chunk;
    }
    std::vector<std::string> run(const FunctionData& data, DataChunk& input) {
        DataChunk output;
        output.initializeEmpty(input.getTypes());
        auto state = like().init(context, &data);
        like().function(context, &data, state.get(), &input, output);
        std::vector<std::string> kept;
        for (uint64_t r = 0; r < output.size(); r++) {
            // Joins both columns, as in "apple#0", so a name paired with another row's number is
            // noticed.
            kept.push_back(output.getValue(0, r).toString() + "#" + output.getValue(1, r).toString());
        }
        return kept;
    }

    ClientContext context;
};

TEST_F(StringLikeAtomTest, KeepsMatchingRowsInOrderWithEveryColumn) {
    auto data = bind({Value("%ap%")}, {LogicalType(LogicalTypeId::STRING)}, {"N"}, {{"N", 0}});
    DataChunk input = names({"apple", "banana", "grape"});
    EXPECT_EQ(run(*data, input), (std::vector<std::string>{"apple#0", "grape#2"}));

    // Dictionary input: the rows seen through the selection are tested.
    DataChunk viewed;
    viewed.initializeEmpty(input.getTypes());
    // The view shows grape, banana, apple. The output must follow that order while the numbers
    // still name the original rows, hence "grape#2" before "apple#0".
    viewed.slice(input, makeSelection({2, 1, 0}), 3);
    // Makes sure the dictionary case is really the one being tested.
    ASSERT_EQ(viewed.columns[0].getVectorType(), VectorType::DICTIONARY);
    EXPECT_EQ(run(*data, viewed), (std::vector<std::string>{"grape#2", "apple#0"}));

    // No row matches: an empty output.
    auto none = bind({Value("kiwi")}, {LogicalType(LogicalTypeId::STRING)}, {"N"}, {{"N", 0}});
    EXPECT_TRUE(run(*none, input).empty());
}

TEST_F(StringLikeAtomTest, ConstantColumnKeepsAllRowsOrNone) {
    for (const auto& [pattern, expected] : std::vector<std::pair<std::string, uint64_t>>{{"pe%", 3}, {"x%", 0}}) {
        auto data = bind({Value(pattern)}, {LogicalType(LogicalTypeId::STRING)}, {"N"}, {{"N", 0}});
        DataChunk input = names({"pear", "pear", "pear"});
        // Replaces the column by a single value standing for all rows; the count stays 3, so one
        // match decides between three rows and none.
        input.columns[0].reference(Value("pear"));
        ASSERT_EQ(input.columns[0].getVectorType(), VectorType::CONSTANT);
        EXPECT_EQ(run(*data, input).size(), expected) << pattern;
    }
}

TEST_F(StringLikeAtomTest, BindRefusesBadPatternsUnboundVariablesAndNonStringColumns) {
    const std::string oneString = "Error, like function expect only one string parameter!";
    const std::string stringData = "Error, like function expect only one input variable that point to string data!";
    const std::string unbound = "Error, like function requires the input variable to be bound in the context!";
    const LogicalType str(LogicalTypeId::STRING);
    struct Case {
        std::vector<Value> inputs;
        std::vector<LogicalType> types;
        std::vector<std::string> names;
        BoundColumns bound;
        std::string message;
    };
    // The fourth case passes a string value but declares it INTEGER, so the declared type is
    // checked too. The last two differ in why the variable is unbound: its name is missing from
    // the bound columns, or no name is given.
    const std::vector<Case> cases{
        {{Value(int32_t(5))}, {LogicalType(LogicalTypeId::INTEGER)}, {"N"}, {{"N", 0}}, oneString},
        {{}, {}, {"N"}, {{"N", 0}}, oneString},
        {{Value("a"), Value("b")}, {str, str}, {"N"}, {{"N", 0}}, oneString},
        {{Value("a")}, {LogicalType(LogicalTypeId::INTEGER)}, {"N"}, {{"N", 0}}, stringData},
        {{Value("a%")}, {str}, {"N"}, {{"X", 0}}, unbound},
        {{Value("a%")}, {str}, {}, {{"N", 0}}, unbound},
    };
    for (const Case& c : cases) {
        expectRaises<ParsingException>([&] { bind(c.inputs, c.types, c.names, c.bound); }, c.message);
    }
    // The bound column turns out not to be a string: refused on the first chunk, before any row is read.
    auto data = bind({Value("1%")}, {str}, {"N"}, {{"N", 1}});
    EXPECT_EQ(static_cast<const StringLikeData&>(*data).column_index, 1u);
    DataChunk input = names({"1", "10"});
    expectRaises<ParsingException>([&] { run(*data, input); }, stringData);
}

} // namespace
