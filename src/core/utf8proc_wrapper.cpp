#include "core/utf8proc_wrapper.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <cstring>

namespace zelkor {

namespace {

constexpr int32_t REPLACEMENT_CHARACTER = 0xFFFD;

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Bytes announced by a lead byte; 0 for a continuation byte or 11111xxx.
int sequenceLength(unsigned char lead) {
    if (lead < 0x80) {
        return 1;
    }
    if ((lead & 0xE0) == 0xC0) {
        return 2;
    }
    if ((lead & 0xF0) == 0xE0) {
        return 3;
    }
    if ((lead & 0xF8) == 0xF0) {
        return 4;
    }
    return 0;
}

// The continuation bytes are trusted, only their low six bits are read.
int32_t decodeSequence(const unsigned char* bytes, int count) {
    if (count == 1) {
        return bytes[0];
    }
    int32_t codepoint = bytes[0] & (0x7F >> count);
    for (int i = 1; i < count; i++) {
        codepoint = (codepoint << 6) | (bytes[i] & 0x3F);
    }
    return codepoint;
}

// The code point at `position` for the walks over a text. A byte that leads nothing, or announces
// more bytes than remain, counts as one U+FFFD: a walk always moves and never leaves the text.
int32_t codepointWithin(const char* s, uint64_t length, uint64_t position, int& size) {
    auto bytes = reinterpret_cast<const unsigned char*>(s) + position;
    int count = sequenceLength(bytes[0]);
    if (count == 0 || static_cast<uint64_t>(count) > length - position) {
        size = 1;
        return REPLACEMENT_CHARACTER;
    }
    size = count;
    return decodeSequence(bytes, count);
}

} // namespace

Utf8Content Utf8Proc::Analyze(const char* s, uint64_t length, UnicodeInvalidReason* reason,
                              uint64_t* invalidPosition) {
    auto bytes = reinterpret_cast<const unsigned char*>(s);
    auto invalid = [&](UnicodeInvalidReason why, uint64_t position) {
        if (reason) {
            *reason = why;
        }
        if (invalidPosition) {
            *invalidPosition = position;
        }
        return Utf8Content::INVALID_UTF8;
    };
    // A position past the end is a missing byte, which is never a continuation byte.
    auto continuationAt = [&](uint64_t position) { return position < length && isContinuation(bytes[position]); };

    Utf8Content content = Utf8Content::ONLY_ASCII;
    for (uint64_t i = 0; i < length; i++) {
        // Eight bytes at a time while they are ASCII without a NUL: most texts never leave this loop.
        while (i + 8 <= length) {
            uint64_t word;
            std::memcpy(&word, bytes + i, sizeof(word));
            const uint64_t zeroBytes = (word - 0x0101010101010101ULL) & ~word & 0x8080808080808080ULL;
            if (((word & 0x8080808080808080ULL) | zeroBytes) != 0) {
                break;
            }
            i += 8;
        }
        if (i >= length) {
            break;
        }
        unsigned char lead = bytes[i];
        if (lead == 0) {
            return invalid(UnicodeInvalidReason::NUL_BYTE, i);
        }
        if (lead < 0x80) {
            continue;
        }
        if (!continuationAt(i + 1)) {
            return invalid(UnicodeInvalidReason::BAD_SEQUENCE, i + 1);
        }
        uint64_t count;
        if ((lead & 0xE0) == 0xC0) {
            count = 2;
        } else if (!continuationAt(i + 2)) {
            return invalid(UnicodeInvalidReason::BAD_SEQUENCE, i + 2);
        } else if ((lead & 0xF0) == 0xE0) {
            count = 3;
        } else if ((lead & 0xF8) != 0xF0 || !continuationAt(i + 3)) {
            return invalid(UnicodeInvalidReason::BAD_SEQUENCE, i + 3);
        } else {
            count = 4;
        }
        // The shape is right. Overlong forms, surrogates and code points above U+10FFFF have the shape too, but
        // only after the leads C0, C1, E0, ED, F0, F4 and F5 on: utf8proc decides those sequences, which are
        // then wrong from their lead byte on. Every other lead of a well-shaped sequence makes a character.
        const bool anyFollowerFits = (count == 2 && lead >= 0xC2) || (count == 3 && lead != 0xE0 && lead != 0xED) ||
                                     (count == 4 && lead >= 0xF1 && lead <= 0xF3);
        utf8proc_int32_t codepoint;
        if (!anyFollowerFits && utf8proc_iterate(bytes + i, static_cast<utf8proc_ssize_t>(count), &codepoint) !=
                                    static_cast<utf8proc_ssize_t>(count)) {
            return invalid(UnicodeInvalidReason::BAD_SEQUENCE, i);
        }
        i += count - 1;
        content = Utf8Content::MULTI_BYTE;
    }
    return content;
}

bool Utf8Proc::IsValid(const char* s, uint64_t length) {
    return Analyze(s, length) != Utf8Content::INVALID_UTF8;
}

char* Utf8Proc::Normalize(const char* s, uint64_t length) {
    // A NUL byte is refused here so that the NUL-terminated result holds the whole text.
    if (!IsValid(s, length)) {
        return nullptr;
    }
    utf8proc_uint8_t* normalized = nullptr;
    utf8proc_ssize_t written = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s),
                                            static_cast<utf8proc_ssize_t>(length), &normalized,
                                            static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
    if (written < 0) {
        return nullptr;
    }
    return reinterpret_cast<char*>(normalized);
}

uint64_t Utf8Proc::NextGraphemeCluster(const char* s, uint64_t length, uint64_t position) {
    if (position >= length) {
        return length;
    }
    int size;
    int32_t previous = codepointWithin(s, length, position, size);
    position += static_cast<uint64_t>(size);
    // The state carries what the pairwise rules cannot see: regional indicator pairs and
    // emoji ZWJ sequences.
    utf8proc_int32_t breakState = 0;
    while (position < length) {
        int32_t next = codepointWithin(s, length, position, size);
        if (utf8proc_grapheme_break_stateful(previous, next, &breakState)) {
            break;
        }
        previous = next;
        position += static_cast<uint64_t>(size);
    }
    return position;
}

uint64_t Utf8Proc::PreviousGraphemeCluster(const char* s, uint64_t length, uint64_t position) {
    position = std::min(position, length);
    if (position == 0) {
        return 0;
    }
    if (!IsValid(s, length)) {
        return position - 1;
    }
    uint64_t clusterStart = 0;
    while (true) {
        uint64_t next = NextGraphemeCluster(s, length, clusterStart);
        if (next >= position || next == clusterStart) {
            return clusterStart;
        }
        clusterStart = next;
    }
}

bool Utf8Proc::CodepointToUtf8(int32_t codepoint, int& size, char* out) {
    size = CodepointLength(codepoint);
    auto value = static_cast<uint32_t>(codepoint);
    switch (size) {
    case 1:
        out[0] = static_cast<char>(value);
        return true;
    case 2:
        out[0] = static_cast<char>(0xC0 | (value >> 6));
        out[1] = static_cast<char>(0x80 | (value & 0x3F));
        return true;
    case 3:
        out[0] = static_cast<char>(0xE0 | (value >> 12));
        out[1] = static_cast<char>(0x80 | ((value >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (value & 0x3F));
        return true;
    case 4:
        out[0] = static_cast<char>(0xF0 | (value >> 18));
        out[1] = static_cast<char>(0x80 | ((value >> 12) & 0x3F));
        out[2] = static_cast<char>(0x80 | ((value >> 6) & 0x3F));
        out[3] = static_cast<char>(0x80 | (value & 0x3F));
        return true;
    default:
        return false;
    }
}

int Utf8Proc::CodepointLength(int32_t codepoint) {
    // Negative values are no code points; they would otherwise pass as "below U+0080".
    if (codepoint < 0) {
        return -1;
    }
    if (codepoint < 0x80) {
        return 1;
    }
    if (codepoint < 0x800) {
        return 2;
    }
    if (codepoint >= 0xD800 && codepoint <= 0xDFFF) {
        return -1;
    }
    if (codepoint < 0x10000) {
        return 3;
    }
    if (codepoint < 0x110000) {
        return 4;
    }
    return -1;
}

int32_t Utf8Proc::UTF8ToCodepoint(const char* s, int& size) {
    auto bytes = reinterpret_cast<const unsigned char*>(s);
    int count = sequenceLength(bytes[0]);
    if (count == 0) {
        return -1;
    }
    // ED A0 .. ED BF lead the encodings of U+D800 .. U+DFFF.
    if (bytes[0] == 0xED && bytes[1] >= 0xA0) {
        return -1;
    }
    size = count;
    return decodeSequence(bytes, count);
}

int Utf8Proc::RenderWidth(const char* s, uint64_t length, uint64_t position) {
    if (position >= length) {
        return 0;
    }
    int size;
    return utf8proc_charwidth(codepointWithin(s, length, position, size));
}

} // namespace zelkor
