/*
 * Maps integers, floating-point values and strings to 64-bit hashes under one name. String bytes
 * go through a 32-bit step and finish before being widened by a multiplication, integers are only
 * multiplied, and floats keep their raw bits.
 */
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "core/zelk_string.hpp"

namespace zelkor {

// Multiplier of every integer hash and of the combine step.
constexpr uint64_t HASH_MULTIPLIER = 0xbf58476d1ce4e5b9ULL;

// One-at-a-time hash; bytes are added sign-extended (0x80..0xff add -128..-1).
inline uint32_t JenkinsOneAtATimeStep(uint32_t h, const char* data, size_t len) {
    // The state comes in and goes out through h, so text can be fed in pieces: "ab" then "c" gives
    // the state of "abc".
    for (size_t i = 0; i < len; i++) {
        h += static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(data[i])));
        h += h << 10;
        h ^= h >> 6;
    }
    return h;
}

// Run once, after the last byte: finishing between pieces changes the result.
inline uint32_t JenkinsOneAtATimeFinish(uint32_t h) {
    h += h << 3;
    h ^= h >> 11;
    h += h << 15;
    return h;
}

inline uint32_t JenkinsOneAtATimeHash(const char* data, size_t len) {
    return JenkinsOneAtATimeFinish(JenkinsOneAtATimeStep(0, data, len));
}

inline uint64_t Hash(const char* data, size_t len) {
    // The multiplier is odd, so distinct 32-bit hashes stay distinct; empty input gives 0.
    return static_cast<uint64_t>(JenkinsOneAtATimeHash(data, len)) * HASH_MULTIPLIER;
}

template <class T> uint64_t Hash(T value);

template <> inline uint64_t Hash(unsigned long long value) { return value * HASH_MULTIPLIER; }
template <> inline uint64_t Hash(unsigned long value) { return static_cast<uint64_t>(value) * HASH_MULTIPLIER; }
// Unsigned arithmetic makes overflow wrap; -1 multiplies as 2^64 - 1.
template <> inline uint64_t Hash(long long value) { return static_cast<uint64_t>(value) * HASH_MULTIPLIER; }
template <> inline uint64_t Hash(long value) { return static_cast<uint64_t>(value) * HASH_MULTIPLIER; }

// Floats hash to their bit pattern, with +0 and -0 both 0.
template <> inline uint64_t Hash(float value) {
    if (value == 0) {
        return 0;
    }
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    // Zero-extended: 1.0f gives 0x3f800000, unlike the double 1.0.
    return bits;
}
template <> inline uint64_t Hash(double value) {
    if (value == 0) {
        return 0;
    }
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    return bits;
}
// Needs a terminated string; bytes after the first NUL don't count, whereas std::string hashes its
// full size.
template <> inline uint64_t Hash(const char* value) { return Hash(value, std::strlen(value)); }
template <> inline uint64_t Hash(char* value) { return Hash(value, std::strlen(value)); }
template <> inline uint64_t Hash(std::string value) { return Hash(value.data(), value.size()); }
template <> inline uint64_t Hash(ZelkString value) { return Hash(value.c_str(), value.getLength()); }

} // namespace zelkor
