#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/zelk_string.hpp"
#include "function/function.hpp"

namespace zelkor {

class FunctionRegister;

// The "not found" result of find and containsGeneric.
constexpr uint64_t INVALID_POSITION = ~uint64_t(0);

// Offset of the first occurrence of needle in haystack, or INVALID_POSITION. An empty needle is found at 0.
uint64_t find(const char* haystack, uint64_t haystackLength, const char* needle, uint64_t needleLength);
// The rolling-sum search for needles longer than 8 bytes: base plus the offset of the first occurrence, or
// INVALID_POSITION (also when the haystack is shorter than the needle).
uint64_t containsGeneric(const char* haystack, uint64_t haystackLength, const char* needle, uint64_t needleLength,
                         uint64_t base);

// A pattern in which "%" stands for any run of bytes; every other byte stands for itself (no "_", no escape).
class StringLikeData : public FunctionData {
public:
    explicit StringLikeData(const std::string& pattern, uint64_t columnIndex = 0);

    bool match(const ZelkString& s) const {
        if (!headInPrefix) {
            return match(s.c_str(), s.getLength());
        }
        // A leading literal of up to 8 bytes is checked against the string's inline prefix, long strings
        // included, without following their pointer.
        uint64_t prefix;
        std::memcpy(&prefix, s.getPrefix(), sizeof(prefix));
        if (s.getLength() < headLength || (prefix & headMask) != headWord) {
            return false;
        }
        if (segments.size() == 1) {
            return s.getLength() == headLength || ends_with_percent;
        }
        return matchFrom(s.c_str() + headLength, s.getLength() - headLength, 1);
    }
    bool match(const char* bytes, uint64_t length) const;

    // The literals between "%" runs, in order, never empty.
    std::vector<std::string> segments;
    bool starts_with_percent = false;
    bool ends_with_percent = false;
    // Position of the bound variable's column in the incoming chunk.
    uint64_t column_index = 0;

private:
    // Matches the literals from `first` on (none of them a leading one) against the bytes.
    bool matchFrom(const char* s, uint64_t n, uint64_t first) const;

    // Set when the pattern starts with a literal of at most 8 bytes: its bytes as a word and mask.
    bool headInPrefix = false;
    uint64_t headLength = 0;
    uint64_t headWord = 0;
    uint64_t headMask = 0;
};

class StringLikeOperatorData : public FunctionOperatorData {};

// "&like(pattern;;S)": keeps the rows whose string S matches the pattern, as a selection over the incoming chunk.
class StringLikeFunc : public FunctionGenerator {
public:
    std::string getName() const override { return "&like"; }
    std::shared_ptr<Function> createFunction(const std::vector<LogicalType>& arguments) override;
    static void registerFunction(FunctionRegister& functions);
};

} // namespace zelkor
