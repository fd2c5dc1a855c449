#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zelkor {

// The engine's 24-byte string value. Up to 11 bytes live inline in `prefix`;
// longer strings keep their first 11 bytes there and point to bytes owned elsewhere.
class ZelkString {
public:
    static constexpr uint32_t PREFIX_LENGTH = 12;
    static constexpr uint32_t INLINE_LENGTH = PREFIX_LENGTH - 1;

    ZelkString() : ZelkString(uint32_t(0)) { prefix[0] = '\0'; }
    explicit ZelkString(uint32_t length) : length(length) {}
    ZelkString(const char* text) : ZelkString(text, static_cast<uint32_t>(std::strlen(text))) {} // NOLINT
    ZelkString(const char* bytes, uint32_t length) {
        if (isInlined(length)) {
            storeHead(loadShort(bytes, length), length);
        } else {
            storeHead(loadPrefix(bytes), length);
            pointer = bytes;
        }
    }
    // A long string stored at `storage`, a copy of `bytes`: the prefix comes from the
    // source so it is not read back from bytes that were only just written.
    ZelkString(const char* bytes, uint32_t length, const char* storage) : pointer(storage) {
        storeHead(loadPrefix(bytes), length);
    }
    // Re-reads the prefix from the bytes: a string filled after it was built gets a fresh prefix.
    ZelkString(const ZelkString& other) {
        if (other.isInlined()) {
            std::memcpy(static_cast<void*>(this), &other, HEAD_SIZE);
        } else {
            storeHead(loadPrefix(other.pointer), other.length);
            pointer = other.pointer;
        }
    }
    ZelkString& operator=(const ZelkString& other) = default;

    static bool isInlined(uint32_t length) { return length < PREFIX_LENGTH; }
    bool isInlined() const { return isInlined(length); }

    const char* c_str() const { return isInlined() ? prefix : pointer; }
    char* getDataWriteable() const { return const_cast<char*>(c_str()); }
    uint32_t getLength() const { return length; }
    std::string getString() const { return std::string(c_str(), length); }
    // Re-takes the prefix of a long string whose bytes were written after it was built.
    void finalize() {
        if (!isInlined()) {
            std::memcpy(prefix, pointer, INLINE_LENGTH);
            prefix[INLINE_LENGTH] = '\0';
        }
    }
    const char* getPrefix() const { return prefix; }

    bool operator<(const ZelkString& other) const {
        uint32_t common = length < other.length ? length : other.length;
        int cmp = std::memcmp(c_str(), other.c_str(), common);
        return cmp < 0 || (cmp == 0 && length < other.length);
    }
    bool operator>(const ZelkString& other) const { return other < *this; }

    friend bool operator==(const ZelkString& a, const ZelkString& b) {
        if (a.length != b.length) {
            return false;
        }
        if (!a.isInlined() && std::memcmp(a.prefix, b.prefix, INLINE_LENGTH) != 0) {
            return false;
        }
        return std::memcmp(a.c_str(), b.c_str(), a.length) == 0;
    }
    friend bool operator!=(const ZelkString& a, const ZelkString& b) { return !(a == b); }

private:
    // Prefix and length, written as one 16-byte store: a copy that reloads them right
    // after construction then forwards from that store instead of stalling on pieces.
    static constexpr uint64_t HEAD_SIZE = PREFIX_LENGTH + sizeof(uint32_t);
    struct Head {
        uint64_t low;  // prefix bytes 0..7
        uint64_t high; // prefix bytes 8..11 in the low half (NUL-padded)
    };
    using HeadVector = uint64_t __attribute__((vector_size(16)));

    void storeHead(Head head, uint32_t stringLength) {
        HeadVector v = {head.low, head.high | (static_cast<uint64_t>(stringLength) << 32)};
        std::memcpy(static_cast<void*>(this), &v, HEAD_SIZE);
    }
    static uint64_t load64(const char* p) {
        uint64_t v;
        std::memcpy(&v, p, 8);
        return v;
    }
    static uint32_t load32(const char* p) {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    }
    // First 11 bytes of a string of at least 12, NUL in the twelfth (little-endian layout).
    static Head loadPrefix(const char* p) { return {load64(p), load32(p + 8) & 0x00ffffffu}; }
    // All n < 12 bytes, zero-padded, reading nothing outside [p, p + n).
    static Head loadShort(const char* p, uint32_t n) {
        if (n >= 8) {
            // bytes [n - 8, n) shifted down so that byte 8 lands at position 0
            uint64_t tail = n == 8 ? 0 : load64(p + n - 8) >> (8 * (16 - n));
            return {load64(p), tail};
        }
        if (n >= 4) {
            uint64_t tail = static_cast<uint64_t>(load32(p + n - 4)) << (8 * (n - 4));
            return {static_cast<uint64_t>(load32(p)) | tail, 0};
        }
        uint64_t low = 0;
        if (n > 0) {
            low = static_cast<uint64_t>(static_cast<uint8_t>(p[0])) |
                  static_cast<uint64_t>(static_cast<uint8_t>(p[n / 2])) << (8 * (n / 2)) |
                  static_cast<uint64_t>(static_cast<uint8_t>(p[n - 1])) << (8 * (n - 1));
        }
        return {low, 0};
    }

    char prefix[PREFIX_LENGTH];
    uint32_t length;
    const char* pointer = nullptr;
};
static_assert(sizeof(ZelkString) == 24, "ZelkString is a 24-byte element");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "ZelkString packs its prefix little-endian");

struct StringChunk {
    static constexpr uint64_t CHUNK_SIZE = 8192;

    explicit StringChunk(uint64_t capacity) : data(new char[capacity]), capacity(capacity) {}

    std::unique_ptr<char[]> data;
    uint64_t position = 0;
    uint64_t capacity;
    std::unique_ptr<StringChunk> next;
};

// Append-only arena owning the bytes of long strings; freed all at once.
class StringHeap {
public:
    StringHeap() = default;
    StringHeap(StringHeap&&) noexcept = default;
    StringHeap& operator=(StringHeap&&) noexcept = default;
    ~StringHeap();

    // Reserves length + 1 bytes; the caller writes the bytes and a NUL, then calls finalize().
    ZelkString addEmptyString(uint64_t length);
    ZelkString addBlob(const char* bytes, uint64_t length) {
        // Inline fast path: most strings land in the current chunk.
        if (head && length + head->position + 1 < head->capacity) {
            char* target = head->data.get() + head->position;
            head->position += length + 1;
            copyBytes(target, bytes, length);
            target[length] = '\0';
            if (ZelkString::isInlined(static_cast<uint32_t>(length))) {
                return ZelkString(bytes, static_cast<uint32_t>(length));
            }
            return ZelkString(bytes, static_cast<uint32_t>(length), target);
        }
        return addBlobInNewChunk(bytes, length);
    }

    const StringChunk* getHead() const { return head.get(); }
    // Appends the filled byte range [first, second) of every chunk.
    void addFilledRanges(std::vector<std::pair<uintptr_t, uintptr_t>>& ranges) const;

private:
    // Typical strings are short: two overlapping fixed-size moves beat a call into memcpy.
    static void copyBytes(char* dst, const char* src, uint64_t n) {
        if (n >= 8 && n <= 16) {
            char head[8], tail[8];
            std::memcpy(head, src, 8);
            std::memcpy(tail, src + n - 8, 8);
            std::memcpy(dst, head, 8);
            std::memcpy(dst + n - 8, tail, 8);
        } else if (n > 16 && n <= 32) {
            char head[16], tail[16];
            std::memcpy(head, src, 16);
            std::memcpy(tail, src + n - 16, 16);
            std::memcpy(dst, head, 16);
            std::memcpy(dst + n - 16, tail, 16);
        } else {
            std::memcpy(dst, src, n);
        }
    }

    ZelkString addBlobInNewChunk(const char* bytes, uint64_t length);

    std::unique_ptr<StringChunk> head;
};

} // namespace zelkor
