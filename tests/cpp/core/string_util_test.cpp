/*
 * Runs the string helpers over tables of inputs and expected results, one loop per table, with the
 * input added to each failure message. Glob matching gets a second check: a slow recursive matcher
 * answers the same random pairs, and the two must agree. The UUID tests rest on a format checker
 * that is itself tried on known texts first, and on Linux they are repeated in child processes
 * where the getrandom call is refused. Non-ASCII inputs are written as byte escapes, so the
 * results do not depend on the source encoding.
 */
#include "core/error_handler.hpp"
#include "core/string_util.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#if defined(__linux__)
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

using namespace zelkor;

namespace {

using testing_support::expectRaises;

using Pieces = std::vector<std::string>;
using Mapping = std::unordered_map<std::string, std::string>;

// With a character delimiter each delimiter ends a piece, as a newline ends a line. So "a,,b,"
// gives three pieces with no empty one after the last comma, while a lone "," gives one empty
// piece.
TEST(StringUtilsSplit, CharacterDelimiterEndsLinesKeepingInnerEmptyPieces) {
    struct Case {
        std::string text;
        Pieces expected;
    };
    const Case cases[] = {
        {"a,,b,", {"a", "", "b"}},
        {"", {}},
        {",", {""}},
        {",,", {"", ""}},
        {",a", {"", "a"}},
        {"abc", {"abc"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StringUtils::split(c.text, ','), c.expected) << "text: " << c.text;
    }
}

// With a string delimiter no empty piece survives. Matches are taken from the left without
// overlap: in "aaa" the delimiter "aa" takes the first two bytes and leaves "a".
TEST(StringUtilsSplit, StringDelimiterDropsEmptyPiecesAndSearchesLeftToRight) {
    struct Case {
        std::string text;
        std::string delimiter;
        Pieces expected;
    };
    const Case cases[] = {
        {"/x//y/", "/", {"x", "y"}},
        {"dir/sub/file.csv", "/", {"dir", "sub", "file.csv"}},
        {"file.tar.gz", ".", {"file", "tar", "gz"}},
        {"a::b:c::", "::", {"a", "b:c"}},
        {"aaa", "aa", {"a"}},
        {"///", "/", {}},
        {"", "/", {}},
        {"abc", "abcd", {"abc"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StringUtils::split(c.text, c.delimiter), c.expected)
            << "text: " << c.text << " delimiter: " << c.delimiter;
    }
}

// An empty delimiter matches at every position without moving forward, so the call must raise,
// even when the text is empty too.
TEST(StringUtilsSplit, EmptyStringDelimiterRaisesInsteadOfLooping) {
    EXPECT_THROW(StringUtils::split("abc", std::string()), GenericException);
    EXPECT_THROW(StringUtils::split("", std::string()), GenericException);
}

TEST(StringUtilsContains, EmptyNeedleIsAlwaysContained) {
    struct Case {
        std::string haystack;
        std::string needle;
        bool expected;
    };
    const Case cases[] = {
        {"data.csv", ".csv", true}, {"data.csv", "", true}, {"", "", true},
        {"", "a", false},           {"abc", "abcd", false}, {"abc", "ac", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StringUtils::contains(c.haystack, c.needle), c.expected)
            << "haystack: " << c.haystack << " needle: " << c.needle;
    }
}

// The pattern must cover the whole text, so "data.csv.gz" fails "*.csv". A malformed pattern, with
// an open class or a trailing backslash, is expected to answer false and not to raise.
TEST(StringUtilsGlob, MatchesWholeTextWithStarsClassesAndEscapes) {
    struct Case {
        std::string text;
        std::string pattern;
        bool expected;
    };
    const Case cases[] = {
        {"data.csv", "*.csv", true},
        {"data.csv.gz", "*.csv", false},
        {"a1", "[a-c]?", true},
        {"d1", "[a-c]?", false},
        {"b", "[!abc]", false},
        {"d", "[!abc]", true},
        {"d", "[!a-c]", true},
        {"a*", "a\\*", true},
        {"ab", "a\\*", false},
        {"a", "a\\", false},
        {"", "*", true},
        {"", "", true},
        {"", "?", false},
        {"a", "", false},
        {"abc", "a[", false},
        {"a", "[", false},
        {"a", "[!", false},
        {"a", "[abc", false},
        // A ']' as first member belongs to the class, also after '!'.
        {"]", "[]a]", true},
        {"a", "[]a]", true},
        {"]", "[!]a]", false},
        {"b", "[!]a]", true},
        // A range ending the pattern leaves the class open.
        {"b", "[a-c", false},
        {"-", "[a-]", false},
        {"abc", "abc***", true},
        {"abbbc", "a*c", true},
        {"abcbd", "a*b*d", true},
        {"abcbe", "a*b*d", false},
        {"x/y/z.csv", "*/*.csv", true},
        {"ab", "?", false},
        {"ab", "??", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StringUtils::glob(c.text, c.pattern), c.expected)
            << "text: " << c.text << " pattern: " << c.pattern;
    }
}

TEST(StringUtilsGlob, RangesCompareBytesAsSignedCharacters) {
    struct Case {
        std::string text;
        std::string pattern;
        bool expected;
    };
    // Read as signed, 0xe9 is -23, 'A' is 65 and 'b' is 98. The range -128..97 therefore holds the
    // first two and leaves out 'b'.
    const Case cases[] = {
        // 0x80 is -128, so [\x80-a] holds every byte >= 0x80 and the ASCII bytes up to 'a'.
        {"\xe9", "[\x80-a]", true},
        {"A", "[\x80-a]", true},
        {"b", "[\x80-a]", false},
        // 'a' .. 0xff is 97 .. -1: empty.
        {"\xe9", "[a-\xff]", false},
        {"b", "[a-\xff]", false},
        {"\xe9", "[!a-z]", true},
        {"\xe9", "\xe9", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StringUtils::glob(c.text, c.pattern), c.expected)
            << "text: " << c.text << " pattern: " << c.pattern;
    }
}

TEST(StringUtilsGlob, ManyStarsAgainstLongTextAnswersInLinearRounds) {
    const std::string as40(40, 'a');
    const auto start = std::chrono::steady_clock::now();
    // The text has no 'b', so a matcher that retries every star would go through millions of ways
    // to place the six 'a's before giving up. Going back to the latest star alone is enough for a
    // right answer.
    EXPECT_FALSE(StringUtils::glob(as40, "*a*a*a*a*a*a*b"));
    EXPECT_TRUE(StringUtils::glob(as40 + "b", "*a*a*a*a*a*a*b"));
    const std::string as5000(5000, 'a');
    EXPECT_FALSE(StringUtils::glob(as5000, "*a*a*a*a*a*a*a*a*a*a*a*a*b"));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // The limit covers all three calls together. It is far above what a linear number of rounds
    // needs, and far below what an exponential search would take.
    EXPECT_LT(elapsed, std::chrono::seconds(2));
}

// Tries every suffix for every star: exponential, but the plain statement of what glob answers.
bool referenceGlob(const char* text, size_t tn, const char* pattern, size_t pn) {
    size_t t = 0;
    size_t p = 0;
    while (t < tn && p < pn) {
        switch (pattern[p]) {
        case '*': {
            // A run of stars means the same as one star. After this loop the rest of the pattern
            // is empty or starts with something other than a star.
            while (p < pn && pattern[p] == '*') {
                p++;
            }
            if (p == pn) {
                return true;
            }
            // The rest starts with a non-star, which needs at least one byte of text, so the empty
            // suffix at i == tn need not be tried.
            for (size_t i = t; i < tn; i++) {
                if (referenceGlob(text + i, tn - i, pattern + p, pn - p)) {
                    return true;
                }
            }
            return false;
        }
        case '?':
            break;
        case '[': {
            p++;
            if (p == pn) {
                return false;
            }
            bool negated = pattern[p] == '!';
            if (negated) {
                p++;
            }
            // Remembers where the members start, after any '!'. A ']' at this very position is a
            // member and not the end: in "[]a]" the first ']' is a member and the second closes
            // the class.
            size_t first = p;
            bool found = false;
            for (; p < pn; p++) {
                if (pattern[p] == ']' && p > first) {
                    break;
                }
                // A range needs its end byte inside the pattern. In "[a-" the test fails and 'a'
                // and '-' are taken as single members; in "[a-]" the ']' becomes the range's end,
                // so nothing closes the class.
                if (p + 2 < pn && pattern[p + 1] == '-') {
                    auto c = static_cast<signed char>(text[t]);
                    found |= c >= static_cast<signed char>(pattern[p]) && c <= static_cast<signed char>(pattern[p + 2]);
                    // Skips the '-' and the range's end; the loop's own p++ then moves past the
                    // range's first byte.
                    p += 2;
                } else {
                    found |= pattern[p] == text[t];
                }
            }
            // Reaching the pattern's end means the class was never closed. Otherwise the byte
            // fails when it is no member of a plain class or is a member of a negated one.
            if (p == pn || found == negated) {
                return false;
            }
            break;
        }
        case '\\':
            // The byte after the backslash is compared literally, so an escaped star matches a
            // star alone. A backslash that ends the pattern has nothing to compare and fails.
            p++;
            if (p == pn || pattern[p] != text[t]) {
                return false;
            }
            break;
        default:
            if (pattern[p] != text[t]) {
                return false;
            }
        }
        t++;
        p++;
    }
    // Once the text is used up, leftover stars can still match nothing. Without this loop an empty
    // text would fail against "*".
    while (p < pn && pattern[p] == '*') {
        p++;
    }
    return t == tn && p == pn;
}

TEST(StringUtilsGlob, AgreesWithExhaustiveSuffixSearchOnRandomPatterns) {
    const std::string patternAlphabet = "ab*?[]!-\\";
    const std::string textAlphabet = "ab-]!*\\";
    // The generator's sequence for a given seed is fixed by the C++ standard, so each run tries
    // the same pairs and a failure can be repeated.
    std::mt19937 random(20240611);
    auto draw = [&](const std::string& alphabet, size_t maxLength) {
        // Lengths run from 0 to maxLength inclusive, so empty texts and empty patterns are drawn
        // as well. Short strings also keep the exponential reference matcher affordable.
        std::string s(random() % (maxLength + 1), ' ');
        for (char& c : s) {
            c = alphabet[random() % alphabet.size()];
        }
        return s;
    };
    int matches = 0;
    for (int i = 0; i < 100000; i++) {
        std::string text = draw(textAlphabet, 6);
        std::string pattern = draw(patternAlphabet, 8);
        bool expected = referenceGlob(text.data(), text.size(), pattern.data(), pattern.size());
        matches += expected;
        ASSERT_EQ(StringUtils::glob(text, pattern), expected) << "text: " << text << " pattern: " << pattern;
    }
    // Both answers must be well represented for the comparison to mean something.
    EXPECT_GT(matches, 2000);
    EXPECT_LT(matches, 95000);
}

TEST(StringUtilsGlob, PointerFormUsesTheGivenLengthsNotNulBytes) {
    const char text[] = {'a', '\0', 'b'};
    // The '?' has to match the NUL in the middle. Code that stopped at a NUL would see the text as
    // "a" and give the wrong answer here and in the next check.
    EXPECT_TRUE(StringUtils::glob(text, 3, "a?b", 3));
    EXPECT_FALSE(StringUtils::glob(text, 3, "a", 1));
    EXPECT_TRUE(StringUtils::glob(text, 1, "a*", 1));
    EXPECT_TRUE(StringUtils::glob(text, 3, "a*b", 3));
    // Exact-size heap copy: a class left open by a range must not read past the pattern.
    const std::unique_ptr<char[]> openClass(new char[3]{'[', 'a', '-'});
    EXPECT_FALSE(StringUtils::glob("b", 1, openClass.get(), 3));
}

TEST(StringUtilsHasGlob, DetectsStarQuestionMarkAndClass) {
    struct Case {
        std::string path;
        bool expected;
    };
    const Case cases[] = {
        {"dir/[ab].csv", true}, {"dir/a.csv", false}, {"dir/*.csv", true},
        {"dir/?.csv", true},    {"", false},          {"dir/a].csv", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StringUtils::hasGlob(c.path), c.expected) << "path: " << c.path;
    }
}

TEST(StringUtilsCharacters, ClassifyEveryByteLikeTheirAsciiSets) {
    const std::string spaces = " \t\n\v\f\r";
    // Runs over all 256 byte values, including those that are negative where char is signed. The
    // string of spaces does not contain its terminator, so byte 0 is expected to be no space.
    for (int b = 0; b < 256; b++) {
        const char c = static_cast<char>(b);
        EXPECT_EQ(StringUtils::characterIsSpace(c), spaces.find(c) != std::string::npos) << b;
        EXPECT_EQ(StringUtils::characterIsDigit(c), b >= '0' && b <= '9') << b;
        EXPECT_EQ(StringUtils::characterIsNewline(c), b == '\n' || b == '\r') << b;
        const char lowered = (b >= 'A' && b <= 'Z') ? static_cast<char>(b + 32) : c;
        EXPECT_EQ(StringUtils::characterToLower(c), lowered) << b;
    }
}

// The bytes 0xc3 0xa9 spell é in UTF-8. They must come through unchanged, since changing single
// bytes of a longer sequence could break it.
TEST(StringUtilsCase, UpperAndLowerChangeAsciiLettersAndKeepHighBytes) {
    const std::string mixed = "aZ09_\xc3\xa9\xff\x80";
    EXPECT_EQ(StringUtils::upper(mixed), "AZ09_\xc3\xa9\xff\x80");
    EXPECT_EQ(StringUtils::lower(mixed), "az09_\xc3\xa9\xff\x80");
    EXPECT_EQ(StringUtils::upper(""), "");
}

// At most one quote goes from each end, and the two need not be of the same kind. A lone quote is
// taken by the first step, so the second must cope with an empty string; three double quotes leave
// one.
TEST(StringUtilsRemoveQuote, StripsTrailingThenLeadingQuoteIndependently) {
    struct Case {
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {"'abc\"", "abc"}, {"\"x", "x"},    {"x'", "x"},  {"", ""},        {"'", ""},
        {"''", ""},        {"abc", "abc"}, {"'a'b'", "a'b"}, {"\"\"\"", "\""},
    };
    for (const auto& c : cases) {
        std::string s = c.input;
        StringUtils::removeQuote(s);
        EXPECT_EQ(s, c.expected) << "input: " << c.input;
    }
}

TEST(StringUtilsStartsWith, NeedsTheWholePrefix) {
    struct Case {
        std::string s;
        std::string prefix;
        bool expected;
    };
    const Case cases[] = {
        {"s3://bucket", "s3://", true}, {"s3:", "s3://", false}, {"abc", "", true},
        {"", "", true},                 {"abc", "abd", false},  {"abc", "abc", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StringUtils::startsWith(c.s, c.prefix), c.expected) << c.s << " / " << c.prefix;
    }
}

// Bytes 0xc2 0xa0 are the no-break space U+00A0. This trim leaves them in place, unlike
// trimWhitespace, which removes that character but keeps tabs and line ends.
TEST(StringUtilsTrim, RemovesAsciiSpaceBytesAtBothEnds) {
    struct Case {
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {" \t x \r\n", "x"},  {"x", "x"},   {" \t\v\f\r\n", ""},  {"", ""},
        {" a b ", "a b"},     {"\xc2\xa0x", "\xc2\xa0x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StringUtils::trim(c.input), c.expected) << "input: " << c.input;
    }
}

TEST(TrimWhitespace, RemovesUnicodeSpaceSeparatorsOnly) {
    struct Case {
        std::string input;
        std::string expected;
    };
    // Where a hex escape is followed by a letter such as 'a', the literal is split in two, because
    // an escape takes in every hex digit that follows it.
    const Case cases[] = {
        {"\xc2\xa0x\xe3\x80\x80", "x"},                  // U+00A0 x U+3000
        {"\tx", "\tx"},                                  // tabs are not space separators
        {"x\n", "x\n"},
        {" \xe2\x80\x83" "a b\xe2\x80\xaf ", "a b"},     // U+2003, U+202F inside the blanks
        {"\xe1\x9a\x80 \xe2\x81\x9f", ""},               // U+1680 U+205F only
        {"", ""},
        {"  \xff  ", "\xff"},                            // a stray byte is a character
        {" \xc2", "\xc2"},                               // cut sequence at the end
        {" \xa0 ", "\xa0"},                              // a lone continuation byte is no U+00A0
        {"\xe2\x80\x8b" "x", "\xe2\x80\x8b" "x"},        // U+200B is a format character, not Zs
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trimWhitespace(c.input), c.expected) << "input: " << c.input;
    }
}

TEST(StringUtilsNormalizeColumnName, MakesUpperCaseIdentifiersFromHeaders) {
    struct Case {
        std::string name;
        std::string expected;
    };
    // A result that would start with a digit or an underscore gets COLUMN_ in front, so "_id" ends
    // up with two underscores in a row. Underscores already in the name are kept, while the run "
    // - " gives just one. A name with nothing usable left becomes "_".
    const Case cases[] = {
        {" Caf\xc3\xa9  Price (\xe2\x82\xac) ", "CAFE_PRICE"},
        {"1st", "COLUMN_1ST"},
        {"_id", "COLUMN__ID"},
        {"%%%", "_"},
        {"", "_"},
        {"   ", "_"},
        {"a\tb\r\nc", "A_B_C"},
        {"a__b", "A__B"},
        {"a - b", "A_B"},
        {"\xc3\x85ngstr\xc3\xb6m", "ANGSTROM"},   // precomposed letters lose their marks
        {"\xef\xac\x81le", "FILE"},                // the ligature U+FB01 unfolds to "fi"
        {"\xef\xbc\xa1\xef\xbc\xa2", "AB"},        // full-width A and B fold to ASCII
        {"\xe4\xb8\xad\xe6\x96\x87", "_"},         // no ASCII left
        {"\xc2\xb2x", "COLUMN_2X"},                // superscript two folds to a digit
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StringUtils::normalizeColumnName(c.name), c.expected) << "name: " << c.name;
    }
}

TEST(StringUtilsNormalizeColumnName, InvalidUtf8KeepsItsAsciiBytes) {
    struct Case {
        std::string name;
        std::string expected;
    };
    // The NUL case passes its length, since building the string from a plain literal would stop at
    // the NUL. The bytes 0xed 0xa0 0x80 encode a surrogate, which UTF-8 does not allow.
    const Case cases[] = {
        {"\xff" "ab c", "AB_C"},
        {"price\xc3(", "PRICE"},
        {"caf\xc3\xa9\xff", "CAF"},   // without NFKD the é is dropped whole
        {std::string("a\0b", 3), "AB"},
        {"\xed\xa0\x80id", "ID"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StringUtils::normalizeColumnName(c.name), c.expected) << "name: " << c.name;
    }
}

TEST(StringUtilsParseColMapping, ReadsKeyValueItems) {
    struct Case {
        std::string mapping;
        std::vector<std::string> names;
        Mapping expected;
    };
    // An item splits at its first colon, so "A:x:y" maps A to "x:y". Items without a colon are
    // skipped, a later item replaces an earlier one for the same key, and unused keys stay in the
    // result. The name "_" needs no mapping, and an empty mapping sends each name to itself.
    const Case cases[] = {
        {"A:col1; B : col2", {"A", "B", "_"}, {{"A", "col1"}, {"B", "col2"}}},
        {"", {"A", "B"}, {{"A", "A"}, {"B", "B"}}},
        {"", {}, {}},
        {";;A:x;;", {"A"}, {{"A", "x"}}},
        {"A:x;A:y", {"A"}, {{"A", "y"}}},
        {"A:x:y; junk ;B:", {"A", "B"}, {{"A", "x:y"}, {"B", ""}}},
        {"A:x;Unused:z", {"_"}, {{"A", "x"}, {"Unused", "z"}}},
        {" \t", {"_"}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StringUtils::parseColMapping(c.mapping, c.names), c.expected) << "mapping: " << c.mapping;
    }
}

TEST(StringUtilsParseColMapping, NameMissingFromMappingRaisesParsingError) {
    struct Case {
        std::string mapping;
        std::vector<std::string> names;
        std::string missing;
    };
    // The error names the first missing name in the order of the list: with A mapped and B and C
    // absent, it is B. Keys are case-sensitive, so "a" does not serve A.
    const Case cases[] = {
        {"A:col1; B : col2", {"C"}, "C"},
        {"A:col1", {"A", "B", "C"}, "B"},
        {"A col1", {"A"}, "A"},
        {"a:col1", {"A"}, "A"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("mapping: " + c.mapping);
        expectRaises<ParsingException>([&] { StringUtils::parseColMapping(c.mapping, c.names); },
                                       "Error variable " + c.missing + " not specified in the column mapping.");
    }
}

// 8-4-4-4-12 lower-case hex digits, version nibble 4, variant bits 10.
bool isCanonicalV4(const std::string& uuid) {
    // The length is checked first, so the fixed positions read below exist.
    if (uuid.size() != 36) {
        return false;
    }
    for (size_t i = 0; i < uuid.size(); i++) {
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        const char c = uuid[i];
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        if (hyphen ? c != '-' : !hex) {
            return false;
        }
    }
    // Position 14 starts the third group and holds the version. Position 19 starts the fourth; its
    // top two bits must be 10, which leaves the digits 8, 9, a and b.
    return uuid[14] == '4' && std::string("89ab").find(uuid[19]) != std::string::npos;
}

TEST(StringUtilsGetUUID, GivesDistinctVersion4UuidsInCanonicalForm) {
    ASSERT_FALSE(isCanonicalV4("123e4567-e89b-12d3-a456-426614174000")); // version 1
    ASSERT_FALSE(isCanonicalV4("123E4567-E89B-42D3-A456-426614174000")); // upper case
    ASSERT_TRUE(isCanonicalV4("123e4567-e89b-42d3-a456-426614174000"));
    const std::string first = StringUtils::getUUID();
    const std::string second = StringUtils::getUUID();
    EXPECT_TRUE(isCanonicalV4(first)) << first;
    EXPECT_TRUE(isCanonicalV4(second)) << second;
    EXPECT_NE(first, second);
}

#if defined(__linux__) && defined(SYS_getrandom)
// Where the kernel's generator is refused (an old kernel, a sandbox's filter, a pool not yet ready, a
// filter that answers 0 bytes), UUIDs still come, distinct and whole, rather than an error or a hang.
TEST(StringUtilsGetUUID, GivesUuidsWhereTheKernelsGeneratorIsRefused) {
    for (const int answer : {ENOSYS, EPERM, EAGAIN, 0}) {
        // An installed seccomp filter cannot be taken off again, so each answer gets a child
        // process of its own and the test process keeps its normal system calls.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Loads the system call number and compares it with getrandom. On a match the next
            // statement returns the chosen errno without running the call; otherwise that
            // statement is skipped and the call is allowed. With errno 0 the caller sees a result
            // of 0 bytes.
            sock_filter filter[] = {
                BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
                BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<uint32_t>(answer) & SECCOMP_RET_DATA)),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            };
            sock_fprog program = {static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};
            // An unprivileged process may install a filter only after giving up new privileges, so
            // the order matters. Exit code 2 tells the parent that the setup failed, not the
            // UUIDs.
            if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
                _exit(2);
            }
            // If getUUID keeps retrying without end, the alarm's signal kills the child, and the
            // parent reports that signal instead of waiting forever.
            alarm(10);
            const std::string first = StringUtils::getUUID();
            const std::string second = StringUtils::getUUID();
            // Leaves through _exit, so the child neither runs the exit handlers nor flushes the
            // output buffers it copied from the parent.
            _exit(isCanonicalV4(first) && isCanonicalV4(second) && first != second ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // The skip returns from the whole test, so the remaining answers are not tried either.
        if (WIFEXITED(status) && WEXITSTATUS(status) == 2) {
            GTEST_SKIP() << "this sandbox refuses a seccomp filter";
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "getrandom answering " << answer << ": "
            << (WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                    : "exit " + std::to_string(WEXITSTATUS(status)));
    }
}
#endif

} // namespace
