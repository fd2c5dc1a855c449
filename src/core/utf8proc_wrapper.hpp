#pragma once

#include <cstdint>

namespace zelkor {

// Why Utf8Proc::Analyze refused a text.
enum class UnicodeInvalidReason : uint8_t { BAD_SEQUENCE = 0, NUL_BYTE = 1 };

// What Utf8Proc::Analyze found in a text.
enum class Utf8Content : uint8_t { INVALID_UTF8 = 0, ONLY_ASCII = 1, MULTI_BYTE = 2 };

// UTF-8 checks and Unicode properties over utf8proc. Stateless; every function is thread-safe.
class Utf8Proc {
public:
    // Whether the text is UTF-8 by the full rules: no overlong forms, no surrogates, nothing above U+10FFFF,
    // and no NUL byte. On INVALID_UTF8 the reason and byte position are stored where pointers are given: the
    // first missing or wrong byte of a sequence cut short, or the lead byte of a well-shaped one that
    // encodes no character.
    static Utf8Content Analyze(const char* s, uint64_t length, UnicodeInvalidReason* reason = nullptr,
                               uint64_t* invalidPosition = nullptr);
    static bool IsValid(const char* s, uint64_t length);

    // NFC form in a NUL-terminated buffer from malloc (the caller frees it); null for invalid text.
    static char* Normalize(const char* s, uint64_t length);

    // Byte position just after the grapheme cluster that begins at `position`.
    static uint64_t NextGraphemeCluster(const char* s, uint64_t length, uint64_t position);
    // Start of the last grapheme cluster that begins before `position`.
    static uint64_t PreviousGraphemeCluster(const char* s, uint64_t length, uint64_t position);

    // Writes the encoding of `codepoint` to `out` (up to 4 bytes) and its length to `size`;
    // false with size -1 for surrogates and values outside 0 .. U+10FFFF.
    static bool CodepointToUtf8(int32_t codepoint, int& size, char* out);
    static int CodepointLength(int32_t codepoint);
    // Decodes by the lead byte alone; -1 (size untouched) for a surrogate or a byte that leads nothing.
    static int32_t UTF8ToCodepoint(const char* s, int& size);

    // Display width (0, 1 or 2) of the code point at `position`.
    static int RenderWidth(const char* s, uint64_t length, uint64_t position);
};

} // namespace zelkor
