/*
 * Checks the functions of Utf8Proc on raw bytes: classifying text and locating its first fault,
 * composing to NFC, stepping between grapheme clusters, converting code points to and from UTF-8,
 * and measuring display width. Most tests loop over a local table of inputs and expected results,
 * and failure messages carry the input in hex, because the bytes are often not printable. Two
 * tests go beyond tables: one walks a mixed string forwards and backwards and compares the
 * boundaries, the other compares the encoder with utf8proc itself over the whole code point range.
 * The tests share just a few constants and a hex helper, so they can run in any order.
 */
#include "core/utf8proc_wrapper.hpp"

#include <gtest/gtest.h>
#include <utf8proc.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "test_support.hpp"

using namespace zelkor;
using zelkor::testing_support::ExactBytes;

namespace {

// Gives two hex digits and a space per byte, so "\xc3\xa9" becomes "c3 a9 ". The trailing space is
// why messages can append "at" directly.
std::string hexBytes(const std::string& text) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    // The loop variable must be unsigned: where char is signed, 0xc3 would be negative and the
    // shift would index before the start of HEX.
    for (unsigned char c : text) {
        out += HEX[c >> 4];
        out += HEX[c & 0x0F];
        out += ' ';
    }
    return out;
}

// Stands for an output that must not be written. It is larger than any offset in the table below,
// so it cannot be mistaken for a reported position.
constexpr uint64_t UNTOUCHED = 999;

// The reported position depends on the kind of fault. A complete but forbidden sequence is
// reported at its lead byte, a broken one at the byte where a continuation was expected:
// "a\xe2\x82" has its lead at 1 and lacks index 3, so it gives 3, which is also the text's size. A
// position may therefore equal the size and must not be used as an index unchecked.
TEST(Utf8ProcAnalyze, ClassifiesTextAndLocatesTheFirstFault) {
    struct Case {
        std::string bytes;
        Utf8Content content;
        // For valid rows this is not an expected result; it merely selects the starting value that
        // must survive the call.
        UnicodeInvalidReason reason;
        uint64_t position;
    };
    const auto bad = UnicodeInvalidReason::BAD_SEQUENCE;
    const auto nul = UnicodeInvalidReason::NUL_BYTE;
    // Literals such as "\x80" "A" are split because a hex escape takes in every hex digit after
    // it. Rows with a zero byte pass an explicit length, since the string would otherwise end
    // there. A zero byte inside an unfinished sequence counts as a bad sequence, not as NUL_BYTE:
    // "\xc3\x00" gives bad at 1.
    const Case cases[] = {
        {"abc", Utf8Content::ONLY_ASCII, bad, UNTOUCHED},
        {"", Utf8Content::ONLY_ASCII, bad, UNTOUCHED},
        {"\x68\xc3\xa9", Utf8Content::MULTI_BYTE, bad, UNTOUCHED},
        {"\xe2\x82\xac!", Utf8Content::MULTI_BYTE, bad, UNTOUCHED},
        {"\xf0\x9f\x98\x80", Utf8Content::MULTI_BYTE, bad, UNTOUCHED},
        // Well shaped but no character: overlong forms, surrogates, code points above U+10FFFF and the leads
        // that can only start those fail at their lead byte.
        {"\xc0\x80", Utf8Content::INVALID_UTF8, bad, 0},
        {"a\xc0\xaf", Utf8Content::INVALID_UTF8, bad, 1},
        {"\xc1\xbf", Utf8Content::INVALID_UTF8, bad, 0},
        {"\xe0\x80\xaf", Utf8Content::INVALID_UTF8, bad, 0},
        {"\xe0\x9f\xbf", Utf8Content::INVALID_UTF8, bad, 0},
        {"\xed\xa0\x80", Utf8Content::INVALID_UTF8, bad, 0},
        {"ok\xed\xbf\xbf", Utf8Content::INVALID_UTF8, bad, 2},
        {"\xf0\x8f\xbf\xbf", Utf8Content::INVALID_UTF8, bad, 0},
        {"\xf4\x90\x80\x80", Utf8Content::INVALID_UTF8, bad, 0},
        {"\xf5\x80\x80\x80", Utf8Content::INVALID_UTF8, bad, 0},
        {"\xf7\xbf\xbf\xbf", Utf8Content::INVALID_UTF8, bad, 0},
        // The characters next to those ranges are text.
        {"\xc2\x80", Utf8Content::MULTI_BYTE, bad, UNTOUCHED},
        {"\xe0\xa0\x80", Utf8Content::MULTI_BYTE, bad, UNTOUCHED},
        {"\xed\x9f\xbf\xee\x80\x80", Utf8Content::MULTI_BYTE, bad, UNTOUCHED},
        {"\xf0\x90\x80\x80", Utf8Content::MULTI_BYTE, bad, UNTOUCHED},
        {"\xf4\x8f\xbf\xbf", Utf8Content::MULTI_BYTE, bad, UNTOUCHED},
        // Long ASCII runs are checked eight bytes at a time: a fault is found wherever it falls in them.
        {"abcdefghijklmnopqrstuvwxyz", Utf8Content::ONLY_ASCII, bad, UNTOUCHED},
        {std::string("abcdefghij\0lmnop", 16), Utf8Content::INVALID_UTF8, nul, 10},
        {std::string("abcdefg\0", 8), Utf8Content::INVALID_UTF8, nul, 7},
        {"abcdefghijklmnopq\xc3\xa9rstuvwxyz", Utf8Content::MULTI_BYTE, bad, UNTOUCHED},
        {"abcdefghijklmnop\xed\xa0\x80", Utf8Content::INVALID_UTF8, bad, 16},
        {"abcdefghijklmnopqrstuvw\xff", Utf8Content::INVALID_UTF8, bad, 24},
        {"\x61\xc3\x28", Utf8Content::INVALID_UTF8, bad, 2},
        {std::string("\x61\x00\x62", 3), Utf8Content::INVALID_UTF8, nul, 1},
        {std::string("\xc3\xa9\x00", 3), Utf8Content::INVALID_UTF8, nul, 2},
        {std::string("\xc3\x00", 2), Utf8Content::INVALID_UTF8, bad, 1},
        // Cut short by the end: the first missing position.
        {"\xe2", Utf8Content::INVALID_UTF8, bad, 1},
        {"a\xe2\x82", Utf8Content::INVALID_UTF8, bad, 3},
        {"\xf0\x9f\x98", Utf8Content::INVALID_UTF8, bad, 3},
        // A lead of no valid form fails at its fourth byte, present or not.
        {"\xf8\x80\x80\x80", Utf8Content::INVALID_UTF8, bad, 3},
        {"\x80\x80\x80", Utf8Content::INVALID_UTF8, bad, 3},
        {"\x80", Utf8Content::INVALID_UTF8, bad, 1},
        {"\x80" "A", Utf8Content::INVALID_UTF8, bad, 1},
        {"\xe2\x82" "A", Utf8Content::INVALID_UTF8, bad, 2},
        {"\xf0\x9f\x98" "A", Utf8Content::INVALID_UTF8, bad, 3},
        {"ok\xc3\xa9\xff", Utf8Content::INVALID_UTF8, bad, 5},
    };
    for (const auto& c : cases) {
        ExactBytes text(c.bytes);
        // Start from the other reason, so that a reason never written cannot pass.
        const UnicodeInvalidReason other = c.reason == bad ? nul : bad;
        UnicodeInvalidReason reason = other;
        uint64_t position = UNTOUCHED;
        const Utf8Content content = Utf8Proc::Analyze(text.data(), text.size(), &reason, &position);
        EXPECT_EQ(content, c.content) << hexBytes(c.bytes);
        EXPECT_EQ(position, c.position) << hexBytes(c.bytes);
        // Valid text must leave the reason as it was, just like the position.
        EXPECT_EQ(reason, c.position == UNTOUCHED ? other : c.reason) << hexBytes(c.bytes);
        // Both outputs are optional: null pointers must be accepted and must not change the
        // classification.
        EXPECT_EQ(Utf8Proc::Analyze(text.data(), text.size(), nullptr, nullptr), c.content);
        EXPECT_EQ(Utf8Proc::IsValid(text.data(), text.size()), c.content != Utf8Content::INVALID_UTF8)
            << hexBytes(c.bytes);
    }
}

// Refusal is a null result, while empty input is valid and gives a non-null empty string, so
// callers can tell the two apart.
TEST(Utf8ProcNormalize, ComposesToNfcAndRefusesInvalidText) {
    struct Case {
        std::string input;
        bool valid;
        std::string expected;
    };
    const Case cases[] = {
        {"e\xcc\x81", true, "\xc3\xa9"},                      // e + U+0301
        {"A\xcc\x8a" "b", true, "\xc3\x85" "b"},              // A + ring above
        {"\xc3\xa9", true, "\xc3\xa9"},
        {"\xef\xac\x81", true, "\xef\xac\x81"},               // compatibility forms stay under NFC
        {"plain", true, "plain"},
        {"", true, ""},
        {"\x61\xc3\x28", false, ""},
        {std::string("a\0b", 3), false, ""},
        {"\xc0\x80", false, ""},                              // overlong: structurally fine, not UTF-8
        {"\xed\xa0\x80", false, ""},
    };
    for (const auto& c : cases) {
        ExactBytes text(c.input);
        // The caller owns the result and releases it with std::free, not delete. The unique_ptr
        // does so on every way out of the loop body, including a failed ASSERT, and skips the
        // deleter for null.
        std::unique_ptr<char, decltype(&std::free)> normalized(Utf8Proc::Normalize(text.data(), text.size()),
                                                               &std::free);
        if (!c.valid) {
            EXPECT_EQ(normalized, nullptr) << hexBytes(c.input);
            continue;
        }
        ASSERT_NE(normalized, nullptr) << hexBytes(c.input);
        // Reads up to the terminator, which the result must therefore have. Nothing is cut off by
        // this, since input with a zero byte is refused.
        EXPECT_EQ(std::string(normalized.get()), c.expected) << hexBytes(c.input);
    }
}

TEST(Utf8ProcNormalize, ReadsOnlyTheGivenLength) {
    // The accent after "abc" lies outside the length of 3 passed below. If it were read, it would
    // compose with the c and the result would no longer be "abc".
    const char text[] = "abc\xcc\x81";
    std::unique_ptr<char, decltype(&std::free)> normalized(Utf8Proc::Normalize(text, 3), &std::free);
    ASSERT_NE(normalized, nullptr);
    EXPECT_EQ(std::string(normalized.get()), "abc");
}

// Flags (regional indicator pairs) and a ZWJ family need the break state, not only the pairwise rules.
const std::string FLAG_DE = "\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa";
const std::string FLAG_FR = "\xf0\x9f\x87\xab\xf0\x9f\x87\xb7";
// Three emoji of four bytes joined by two U+200D of three bytes: 4 + 3 + 4 + 3 + 4 = 18 bytes in
// one cluster.
const std::string FAMILY = "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7";
// Deliberately the decomposed form, e plus U+0301, so that one cluster spans two code points and
// three bytes.
const std::string E_ACUTE = "e\xcc\x81";
const std::string HANGUL_JAMO = "\xe1\x84\x80\xe1\x85\xa1\xe1\x86\xa8"; // L V T: one syllable

// The result is the end offset of the cluster starting at position, limited to the size: position
// 7 in "ab" gives 2. Four regional indicators in a row must split into pairs, so the two flags end
// at 8 and 16 rather than forming one cluster.
TEST(Utf8ProcGraphemeCluster, NextSpansMarksJoinersAndFlagPairs) {
    struct Case {
        std::string text;
        uint64_t position;
        uint64_t expected;
    };
    const Case cases[] = {
        {"ab", 0, 1},
        {"ab", 1, 2},
        {"ab", 2, 2},
        {"ab", 7, 2},
        {"", 0, 0},
        {E_ACUTE + "x", 0, 3},
        {E_ACUTE + "x", 3, 4},
        {"\r\nx", 0, 2},
        {"\n\rx", 0, 1},
        {FLAG_DE + FLAG_FR, 0, 8},
        {FLAG_DE + FLAG_FR, 8, 16},
        {FAMILY + "x", 0, 18},
        {HANGUL_JAMO + "x", 0, 9},
        {"\xe4\xb8\xad\xe6\x96\x87", 0, 3},
        // Lead bytes that announce more than remains count as one byte each.
        {"e\xcc", 0, 1},
        {"e\xcc", 1, 2},
        {"\xf0\x9f", 0, 1},
    };
    for (const auto& c : cases) {
        ExactBytes text(c.text);
        EXPECT_EQ(Utf8Proc::NextGraphemeCluster(text.data(), text.size(), c.position), c.expected)
            << hexBytes(c.text) << "at " << c.position;
    }
}

// Gives the largest cluster start strictly below position, with 0 staying at 0. A position inside
// a cluster yields that cluster's own start: offsets 1, 2 and 3 in the accented e all give 0.
TEST(Utf8ProcGraphemeCluster, PreviousGivesStartOfClusterBeforePosition) {
    struct Case {
        std::string text;
        uint64_t position;
        uint64_t expected;
    };
    const Case cases[] = {
        {E_ACUTE + "x", 4, 3},
        {E_ACUTE + "x", 3, 0},
        {E_ACUTE + "x", 2, 0}, // inside the cluster
        {E_ACUTE + "x", 1, 0},
        {E_ACUTE + "x", 0, 0},
        {"", 0, 0},
        {"abc", 0, 0},
        {"abc", 9, 2}, // beyond the end: the last cluster
        {FLAG_DE + FLAG_FR, 16, 8},
        {FLAG_DE + FLAG_FR, 8, 0},
        {"x" + FAMILY, 19, 1},
        // Invalid text steps back one byte.
        {"a\xff" "b", 3, 2},
        {"a\xff" "b", 1, 0},
        {"\xff", 0, 0},
        {std::string("a\0" "b", 3), 3, 2},
    };
    for (const auto& c : cases) {
        ExactBytes text(c.text);
        EXPECT_EQ(Utf8Proc::PreviousGraphemeCluster(text.data(), text.size(), c.position), c.expected)
            << hexBytes(c.text) << "at " << c.position;
    }
}

TEST(Utf8ProcGraphemeCluster, PreviousRetracesTheBoundariesOfNext) {
    // Lengths are 1, 3, 18, 2, 8, 9, 3, 8 and 1 bytes; their running sums are the expected
    // boundaries below, ending at 53.
    const std::string text = "a" + E_ACUTE + FAMILY + "\r\n" + FLAG_DE + HANGUL_JAMO + "\xe4\xb8\xad" + FLAG_FR + "z";
    ExactBytes buffer(text);
    std::vector<uint64_t> forward{0};
    // Ends only if each step moves forward. A result equal to its input would make this loop grow
    // the vector without end, and the same holds for the backward walk.
    while (forward.back() < buffer.size()) {
        forward.push_back(Utf8Proc::NextGraphemeCluster(buffer.data(), buffer.size(), forward.back()));
    }
    std::vector<uint64_t> backward{buffer.size()};
    while (backward.back() > 0) {
        backward.push_back(Utf8Proc::PreviousGraphemeCluster(buffer.data(), buffer.size(), backward.back()));
    }
    std::vector<uint64_t> expected{0, 1, 4, 22, 24, 32, 41, 44, 52, 53};
    EXPECT_EQ(forward, expected);
    // The backward walk collects offsets from the end down to 0, so it is reversed before
    // comparing.
    EXPECT_EQ(std::vector<uint64_t>(backward.rbegin(), backward.rend()), expected);
}

TEST(Utf8ProcCodepoint, EncodesEachLengthAndRefusesNonScalarValues) {
    struct Case {
        // Signed, so that negative values can be tested as refused input too.
        int32_t codepoint;
        std::string expected; // empty: refused
    };
    // Rows sit on both sides of each change in length (0x7F/0x80, 0x7FF/0x800, 0xFFFF/0x10000) and
    // of the surrogate range. U+0000 is an explicit one-byte string, because an empty one would
    // mean refusal.
    const Case cases[] = {
        {0x00, std::string("\0", 1)},
        {0x41, "A"},
        {0x7F, "\x7f"},
        {0x80, "\xc2\x80"},
        {0x7FF, "\xdf\xbf"},
        {0x800, "\xe0\xa0\x80"},
        {0x20AC, "\xe2\x82\xac"},
        {0xD7FF, "\xed\x9f\xbf"},
        {0xD800, ""},
        {0xDFFF, ""},
        {0xE000, "\xee\x80\x80"},
        {0xFFFF, "\xef\xbf\xbf"},
        {0x10000, "\xf0\x90\x80\x80"},
        {0x10FFFF, "\xf4\x8f\xbf\xbf"},
        {0x110000, ""},
        {-1, ""},
        {INT32_MIN, ""},
    };
    for (const auto& c : cases) {
        char out[4] = {};
        int size = 0;
        const bool encoded = Utf8Proc::CodepointToUtf8(c.codepoint, size, out);
        if (c.expected.empty()) {
            EXPECT_FALSE(encoded) << std::hex << c.codepoint;
            EXPECT_EQ(size, -1) << std::hex << c.codepoint;
            EXPECT_EQ(Utf8Proc::CodepointLength(c.codepoint), -1) << std::hex << c.codepoint;
            continue;
        }
        EXPECT_TRUE(encoded) << std::hex << c.codepoint;
        // Must stop the test on a mismatch: the next line builds a string from size, and a size of
        // -1 would turn into an enormous length.
        ASSERT_EQ(size, static_cast<int>(c.expected.size())) << std::hex << c.codepoint;
        EXPECT_EQ(std::string(out, size), c.expected) << std::hex << c.codepoint;
        EXPECT_EQ(Utf8Proc::CodepointLength(c.codepoint), size) << std::hex << c.codepoint;
    }
}

TEST(Utf8ProcCodepoint, EveryScalarValueRoundTripsAndMatchesUtf8proc) {
    int failures = 0;
    // Stops after five failures, so that a general fault does not flood the log with over a
    // million messages.
    for (int32_t codepoint = 0; codepoint < 0x110000 && failures < 5; codepoint++) {
        // Surrogates are not scalar values and the encoder refuses them, so they would count as
        // failures here.
        if (codepoint >= 0xD800 && codepoint <= 0xDFFF) {
            continue;
        }
        char out[4];
        int size = 0;
        utf8proc_uint8_t reference[4];
        const auto referenceSize = utf8proc_encode_char(codepoint, reference);
        const bool encoded = Utf8Proc::CodepointToUtf8(codepoint, size, out);
        int decodedSize = 0;
        // Decodes only after a successful encode, since out is uninitialised before that. The -2
        // differs from every code point and from the decoder's own -1.
        const int32_t decoded = encoded ? Utf8Proc::UTF8ToCodepoint(out, decodedSize) : -2;
        // The order matters: memcmp runs only once encoding succeeded and the sizes agree, because
        // a refused code point leaves size at -1, which would become a huge byte count.
        if (!encoded || size != referenceSize || std::memcmp(out, reference, size) != 0 || decoded != codepoint ||
            decodedSize != size) {
            ADD_FAILURE() << "code point " << std::hex << codepoint;
            failures++;
        }
    }
}

// The decoder receives no length, so the lead byte decides how many bytes it reads and the caller
// must make sure they exist. It does not replace validation: "\xc0\x80" decodes to 0 here, though
// Analyze rejects it.
TEST(Utf8ProcCodepoint, DecodesByLeadByteAndRefusesSurrogatesAndStrayBytes) {
    struct Case {
        std::string bytes;
        int32_t expected;
        int size; // -7: size must be left alone
    };
    const Case cases[] = {
        {"A", 0x41, 1},
        {"\xc3\xa9", 0xE9, 2},
        {"\xe2\x82\xac", 0x20AC, 3},
        {"\xed\x9f\xbf", 0xD7FF, 3},
        {"\xf0\x9f\x98\x80", 0x1F600, 4},
        {"\xc0\x80", 0, 2}, // overlong, decoded as it stands
        {"\xed\xa0\x80", -1, -7},
        {"\xed\xbf\xbf", -1, -7},
        {"\x80", -1, -7},
        {"\xbf", -1, -7},
        {"\xf8\x80\x80\x80", -1, -7},
        {"\xff", -1, -7},
    };
    for (const auto& c : cases) {
        // Unlike the encoder, which sets size to -1 on refusal, the decoder must not write it; -7
        // is neither a length nor that -1, so any write shows.
        int size = -7;
        EXPECT_EQ(Utf8Proc::UTF8ToCodepoint(c.bytes.data(), size), c.expected) << hexBytes(c.bytes);
        EXPECT_EQ(size, c.size) << hexBytes(c.bytes);
    }
}

// Measures the single code point at a byte offset, not the whole cluster: in the decomposed e with
// accent, offset 1 gives 0 for the mark alone. At the end of the text there is nothing to draw, so
// the width is 0.
TEST(Utf8ProcRenderWidth, GivesDisplayWidthOfCodepointAtPosition) {
    struct Case {
        std::string text;
        uint64_t position;
        int expected;
    };
    const Case cases[] = {
        {"a", 0, 1},
        {"\xe4\xb8\xad", 0, 2},          // CJK ideograph
        {"\xf0\x9f\x98\x80", 0, 2},      // emoji
        {E_ACUTE, 1, 0},                 // combining mark
        {"x\xef\xbc\xa1", 1, 2},         // full-width A
        {"a", 1, 0},                     // at the end
        {"", 0, 0},
        {"a\xe4", 1, 1},                 // cut sequence: one replacement character
    };
    for (const auto& c : cases) {
        ExactBytes text(c.text);
        EXPECT_EQ(Utf8Proc::RenderWidth(text.data(), text.size(), c.position), c.expected)
            << hexBytes(c.text) << "at " << c.position;
    }
}

} // namespace
