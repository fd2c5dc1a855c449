/*
 * Checks ZelkString, which keeps up to eleven bytes inside itself and otherwise points at bytes
 * held elsewhere, and StringHeap, which owns such bytes in a chain of chunks. A long string also
 * holds a prefix of its first eleven bytes, so bytes written after the string was made need
 * finalize, or a copy of the string, to bring the prefix up to date. The heap tests follow
 * position and next in the chunks to see where bytes are placed. A blob takes its length plus one
 * byte for the closing NUL.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/zelk_string.hpp"

using namespace zelkor;

TEST(ZelkStringTest, ElevenBytesAreInlineTwelveAreNot) {
    const char* eleven = "abcdefghijk";
    ZelkString inlined(eleven, 11);
    EXPECT_TRUE(inlined.isInlined());
    // Inline bytes live in the object, so the pointer differs from the source.
    EXPECT_NE(inlined.c_str(), eleven);
    EXPECT_EQ(inlined.getString(), "abcdefghijk");

    const char* twelve = "abcdefghijkl";
    ZelkString longString(twelve, 12);
    EXPECT_FALSE(longString.isInlined());
    // A long string borrows the caller's bytes, so they have to outlive it.
    EXPECT_EQ(longString.c_str(), twelve);
    EXPECT_EQ(std::string(longString.getPrefix()), "abcdefghijk");
}

TEST(ZelkStringTest, EqualityComparesAllBytesIncludingNul) {
    std::string a = "abcdefghijk_1_tail";
    // Has the same length and the same first eleven bytes as a, so comparing length and prefix
    // alone would call the two equal.
    std::string b = "abcdefghijk_2_tail";
    std::string a2 = a;
    EXPECT_NE(ZelkString(a.data(), a.size()), ZelkString(b.data(), b.size()));
    EXPECT_EQ(ZelkString(a.data(), a.size()), ZelkString(a2.data(), a2.size()));
    EXPECT_EQ(ZelkString(""), ZelkString(""));

    // The explicit length of 4 is needed, since a std::string built from the literal alone would
    // stop at the NUL. The two strings differ just after it.
    std::string withNul1("ab\0c", 4), withNul2("ab\0d", 4);
    EXPECT_NE(ZelkString(withNul1.data(), 4), ZelkString(withNul2.data(), 4));
    EXPECT_TRUE(ZelkString(withNul1.data(), 4) < ZelkString(withNul2.data(), 4));
}

TEST(ZelkStringTest, OrderingIsUnsignedBytewise) {
    struct Case {
        std::string left, right;
        bool less, greater;
    };
    // 0x80 is 128 and sorts after 'a' at 97; as a signed char it would be -128 and sort before it.
    // A string that is the start of another is the smaller one. The last pair differs in byte 14,
    // beyond the prefix.
    const Case cases[] = {
        {"\x80", "a", false, true},
        {"ab", "abc", true, false},
        {"abc", "ab", false, true},
        {"abc", "abc", false, false},
        {"abcdefghijklmn", "abcdefghijklmo", true, false},
    };
    for (const auto& c : cases) {
        ZelkString l(c.left.data(), c.left.size()), r(c.right.data(), c.right.size());
        EXPECT_EQ(l < r, c.less) << c.left << " < " << c.right;
        EXPECT_EQ(l > r, c.greater) << c.left << " > " << c.right;
    }
}

TEST(ZelkStringTest, CopyRefreshesPrefixOfLateWrittenBytes) {
    StringHeap heap;
    ZelkString reserved = heap.addEmptyString(20);
    // Reserved bytes are zeroed, so the stale prefix never holds unwritten bytes.
    EXPECT_EQ(reserved.getPrefix()[0], '\0');
    std::memcpy(reserved.getDataWriteable(), "0123456789abcdefghij", 20);
    reserved.getDataWriteable()[20] = '\0';
    // The prefix in reserved still dates from the reservation. The copy takes its prefix from the
    // heap bytes as they are now, which the comparison with expected needs.
    ZelkString copy(reserved);
    ZelkString expected("0123456789abcdefghij");
    EXPECT_EQ(copy, expected);
    reserved.finalize();
    EXPECT_EQ(std::string(reserved.getPrefix()), "0123456789a");
}

TEST(StringHeapTest, PlacementWithinAndAcrossChunks) {
    StringHeap heap;
    std::string filler(7999, 'x');
    heap.addBlob(filler.data(), filler.size()); // position 8000
    const StringChunk* first = heap.getHead();
    ASSERT_EQ(first->position, 8000u);

    // 8000 + 190 + 1 = 8191, which still goes into the same chunk.
    std::string fits(190, 'y');
    ZelkString placed = heap.addBlob(fits.data(), fits.size());
    EXPECT_EQ(heap.getHead(), first);
    EXPECT_EQ(first->position, 8191u);
    EXPECT_EQ(placed.getString(), fits);

    StringHeap heap2;
    heap2.addBlob(filler.data(), filler.size());
    const StringChunk* before = heap2.getHead();
    // One byte more would bring the position to 8192, and that opens a new chunk. The new one
    // becomes the head with the old one behind it, whose position stays as it was.
    std::string tooLong(191, 'z');
    heap2.addBlob(tooLong.data(), tooLong.size());
    EXPECT_NE(heap2.getHead(), before);
    EXPECT_EQ(heap2.getHead()->next.get(), before);
    EXPECT_EQ(before->position, 8000u);
}

TEST(StringHeapTest, ShortBlobStillAdvancesPosition) {
    StringHeap heap;
    // The returned string is inline, yet heap space is used as for a long one: 3 bytes and the
    // NUL.
    ZelkString s = heap.addBlob("abc", 3);
    EXPECT_TRUE(s.isInlined());
    EXPECT_EQ(s.getString(), "abc");
    EXPECT_EQ(heap.getHead()->position, 4u);
}

TEST(StringHeapTest, HugeStringsGetTheirOwnChunkBehindHead) {
    StringHeap heap;
    ZelkString small = heap.addBlob("0123456789abcdef", 16);
    const StringChunk* head = heap.getHead();
    // With its NUL the first length needs 8192 bytes, the smallest size tried here that gets a
    // chunk of its own.
    for (uint64_t length : {8191ull, 100000ull}) {
        std::string big(length, 'q');
        // A different last byte shows up a copy that stops short.
        big[length - 1] = 'e';
        ZelkString stored = heap.addBlob(big.data(), big.size());
        EXPECT_EQ(stored.getString(), big);
        EXPECT_EQ(heap.getHead(), head) << "the shared chunk stays head";
        // A big chunk goes directly behind the head, so next is the one just added, and its
        // capacity is exact.
        EXPECT_EQ(heap.getHead()->next->capacity, length + 1);
    }
    // The head chunk still takes small strings after the big ones.
    ZelkString next = heap.addBlob("fedcba9876543210", 16);
    EXPECT_EQ(next.c_str(), small.c_str() + 17);
}

TEST(ZelkStringTest, EveryShortLengthRoundTripsWithoutReadingPastIt) {
    const std::string alphabet = "ABCDEFGHIJKLMNOP";
    // Lengths 0 to 11 are inline. From 12 on the string borrows the bytes of exact, which lives
    // until the end of the pass.
    for (uint32_t n = 0; n <= 16; n++) {
        // An exact-size heap copy lets the address sanitizer catch any over-read.
        std::unique_ptr<char[]> exact(new char[n > 0 ? n : 1]);
        std::memcpy(exact.get(), alphabet.data(), n);
        ZelkString s(exact.get(), n);
        EXPECT_EQ(s.getString(), alphabet.substr(0, n)) << n;
        EXPECT_EQ(s.getLength(), n);
        if (s.isInlined()) {
            EXPECT_EQ(s.c_str()[n], '\0') << n;
            ZelkString copy(s);
            EXPECT_EQ(copy.getString(), alphabet.substr(0, n)) << n;
        }
    }
}

TEST(StringHeapTest, BlobsOfEveryLengthAreCopiedExactly) {
    StringHeap heap;
    std::string source;
    for (uint64_t n = 0; n <= 70; n++) {
        std::unique_ptr<char[]> exact(new char[n + 1]);
        for (uint64_t i = 0; i < n; i++) {
            // 7 and 26 have no common factor, so 26 neighbouring bytes all differ, and n shifts
            // the pattern from one blob to the next. A misplaced or repeated block of bytes
            // therefore shows up.
            exact[i] = char('a' + (i * 7 + n) % 26);
        }
        ZelkString s = heap.addBlob(exact.get(), n);
        EXPECT_EQ(s.getString(), std::string(exact.get(), n)) << n;
        EXPECT_EQ(s.c_str()[n], '\0') << n;
    }
}
