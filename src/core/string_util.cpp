#include "core/string_util.hpp"

#include "core/error_handler.hpp"

#include <utf8proc.h>

#if defined(__linux__)
#include <sys/random.h>
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <random>

namespace zelkor {

namespace {

// Matches the single pattern item at `p` (anything but '*') against the text byte `c`; on a match
// `next` is the position after the item. A malformed item (unterminated class, trailing '\\')
// matches no byte.
bool matchItem(const char* pattern, uint64_t patternLength, uint64_t p, char c, uint64_t& next) {
    switch (pattern[p]) {
    case '?':
        next = p + 1;
        return true;
    case '[': {
        p++;
        if (p == patternLength) {
            return false;
        }
        bool negated = pattern[p] == '!';
        if (negated) {
            p++;
        }
        // A ']' right at the start is a member, not the end of the class.
        const uint64_t firstMember = p;
        bool found = false;
        for (; p < patternLength; p++) {
            if (pattern[p] == ']' && p > firstMember) {
                break;
            }
            if (p + 2 < patternLength && pattern[p + 1] == '-') {
                // Ranges compare signed bytes: bytes from 0x80 on sort below every ASCII byte.
                auto byte = static_cast<signed char>(c);
                if (byte >= static_cast<signed char>(pattern[p]) && byte <= static_cast<signed char>(pattern[p + 2])) {
                    found = true;
                }
                p += 2;
            } else if (pattern[p] == c) {
                found = true;
            }
        }
        if (p == patternLength || found == negated) {
            return false;
        }
        next = p + 1;
        return true;
    }
    case '\\':
        if (p + 1 == patternLength || pattern[p + 1] != c) {
            return false;
        }
        next = p + 2;
        return true;
    default:
        if (pattern[p] != c) {
            return false;
        }
        next = p + 1;
        return true;
    }
}

} // namespace

std::vector<std::string> StringUtils::split(const std::string& s, char delimiter) {
    std::vector<std::string> pieces;
    uint64_t start = 0;
    while (start < s.size()) {
        uint64_t end = s.find(delimiter, start);
        if (end == std::string::npos) {
            end = s.size();
        }
        pieces.push_back(s.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

std::vector<std::string> StringUtils::split(const std::string& s, const std::string& delimiter) {
    if (delimiter.empty()) {
        ErrorHandler::errorGeneric("Cannot split a string at an empty delimiter.");
    }
    std::vector<std::string> pieces;
    uint64_t start = 0;
    while (start <= s.size()) {
        uint64_t end = s.find(delimiter, start);
        if (end == std::string::npos) {
            end = s.size();
        }
        if (end > start) {
            pieces.push_back(s.substr(start, end - start));
        }
        start = end + delimiter.size();
    }
    return pieces;
}

bool StringUtils::contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

bool StringUtils::glob(const std::string& text, const std::string& pattern) {
    return glob(text.data(), text.size(), pattern.data(), pattern.size());
}

bool StringUtils::glob(const char* text, uint64_t textLength, const char* pattern, uint64_t patternLength) {
    // Every item but '*' takes exactly one byte, so on a mismatch only the last '*' needs to take
    // one more byte: earlier stars gain nothing from retrying. This keeps the match
    // O(textLength * patternLength) where trying every suffix for every star is exponential.
    constexpr uint64_t NO_STAR = UINT64_MAX;
    uint64_t t = 0;
    uint64_t p = 0;
    uint64_t afterStar = NO_STAR;
    uint64_t starTextStart = 0;
    while (t < textLength) {
        if (p < patternLength && pattern[p] == '*') {
            while (p < patternLength && pattern[p] == '*') {
                p++;
            }
            if (p == patternLength) {
                return true;
            }
            afterStar = p;
            starTextStart = t;
            continue;
        }
        uint64_t next;
        if (p < patternLength && matchItem(pattern, patternLength, p, text[t], next)) {
            p = next;
            t++;
            continue;
        }
        if (afterStar == NO_STAR) {
            return false;
        }
        starTextStart++;
        t = starTextStart;
        p = afterStar;
    }
    while (p < patternLength && pattern[p] == '*') {
        p++;
    }
    return p == patternLength;
}

bool StringUtils::hasGlob(const std::string& path) {
    return path.find_first_of("*?[") != std::string::npos;
}

std::string StringUtils::upper(const std::string& s) {
    std::string result(s);
    for (char& c : result) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return result;
}

std::string StringUtils::lower(const std::string& s) {
    std::string result(s);
    for (char& c : result) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return result;
}

void StringUtils::removeQuote(std::string& s) {
    auto isQuote = [](char c) { return c == '\'' || c == '"'; };
    if (!s.empty() && isQuote(s.back())) {
        s.pop_back();
    }
    if (!s.empty() && isQuote(s.front())) {
        s.erase(0, 1);
    }
}

bool StringUtils::startsWith(std::string s, std::string prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

bool StringUtils::tryParseBoolean(const char* text, uint64_t length, bool digits, bool& result) {
    while (length > 0 && characterIsSpace(*text)) {
        text++;
        length--;
    }
    while (length > 0 && characterIsSpace(text[length - 1])) {
        length--;
    }
    const auto is = [&](const char* word, uint64_t size) {
        if (length != size) {
            return false;
        }
        for (uint64_t i = 0; i < size; i++) {
            if (characterToLower(text[i]) != word[i]) {
                return false;
            }
        }
        return true;
    };
    if (is("true", 4) || (digits && is("1", 1))) {
        result = true;
        return true;
    }
    if (is("false", 5) || (digits && is("0", 1))) {
        result = false;
        return true;
    }
    return false;
}

std::string StringUtils::trim(const std::string& s) {
    uint64_t begin = 0;
    uint64_t end = s.size();
    while (begin < end && characterIsSpace(s[begin])) {
        begin++;
    }
    while (end > begin && characterIsSpace(s[end - 1])) {
        end--;
    }
    return s.substr(begin, end - begin);
}

std::string StringUtils::normalizeColumnName(const std::string& name) {
    // NFKD splits accented letters into the letter and combining marks, which are dropped below.
    // A name utf8proc refuses goes on with its own bytes: its ASCII ones still make a usable name.
    std::string decomposed = name;
    utf8proc_uint8_t* buffer = nullptr;
    utf8proc_ssize_t length = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(name.data()),
                                           static_cast<utf8proc_ssize_t>(name.size()), &buffer,
                                           static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPAT |
                                                                          UTF8PROC_DECOMPOSE));
    if (length >= 0) {
        decomposed.assign(reinterpret_cast<const char*>(buffer), static_cast<size_t>(length));
    }
    std::free(buffer);

    std::string kept;
    for (char c : decomposed) {
        bool asciiLetter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (asciiLetter || characterIsDigit(c) || c == '_') {
            kept += c;
        } else if (characterIsSpace(c)) {
            kept += ' ';
        }
    }
    kept = trimWhitespace(kept);

    std::string result;
    for (uint64_t i = 0; i < kept.size(); i++) {
        if (kept[i] != ' ') {
            result += kept[i];
        } else if (kept[i - 1] != ' ') {
            // Trimmed text never starts with a blank, so kept[i - 1] exists.
            result += '_';
        }
    }
    if (!result.empty() && (result[0] == '_' || characterIsDigit(result[0]))) {
        result.insert(0, "COLUMN_");
    }
    if (result.empty()) {
        return "_";
    }
    return upper(result);
}

std::unordered_map<std::string, std::string> StringUtils::parseColMapping(const std::string& mapping,
                                                                          const std::vector<std::string>& names) {
    std::unordered_map<std::string, std::string> columns;
    if (mapping.empty()) {
        for (const auto& name : names) {
            columns[name] = name;
        }
        return columns;
    }
    for (const auto& item : split(mapping, ";")) {
        uint64_t colon = item.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        columns[trim(item.substr(0, colon))] = trim(item.substr(colon + 1));
    }
    for (const auto& name : names) {
        if (name != "_" && columns.find(name) == columns.end()) {
            ErrorHandler::errorParsing("Error variable " + name +
                                       " not specified in the column mapping.");
        }
    }
    return columns;
}

namespace {

// Fills `size` bytes from getrandom(2); false where the kernel has no such call, or where its pool is
// not yet ready (early in boot), rather than wait for it. A filter that makes the call return 0
// would otherwise hold the loop for ever.
bool kernelRandomBytes(uint8_t* into, size_t size) {
#if defined(__linux__)
    size_t filled = 0;
    while (filled < size) {
        const ssize_t got = getrandom(into + filled, size - filled, GRND_NONBLOCK);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        filled += static_cast<size_t>(got);
    }
    return true;
#else
    (void)into;
    (void)size;
    return false;
#endif
}

} // namespace

std::string StringUtils::getUUID() {
    // A version 4 UUID: 122 random bits, drawn straight from the system's entropy source so that
    // processes started at the same moment cannot collide. The kernel's generator, not
    // std::random_device: that one runs CPUID at each construction and spins on RDSEED, and under a
    // hypervisor both trap, tens of microseconds a name where a small append costs a few hundred.
    uint8_t bytes[16];
    if (!kernelRandomBytes(bytes, sizeof(bytes))) {
        std::random_device entropy;
        for (int i = 0; i < 16; i += 4) {
            uint32_t word = entropy();
            for (int j = 0; j < 4; j++) {
                bytes[i + j] = static_cast<uint8_t>(word >> (8 * j));
            }
        }
    }
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);

    static constexpr char HEX[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (int i = 0; i < 16; i++) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            text += '-';
        }
        text += HEX[bytes[i] >> 4];
        text += HEX[bytes[i] & 0x0F];
    }
    return text;
}

std::string trimWhitespace(const std::string& s) {
    auto bytes = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
    const auto length = static_cast<utf8proc_ssize_t>(s.size());
    // [begin, end) runs from the first to past the last code point that is not a space separator.
    utf8proc_ssize_t begin = length;
    utf8proc_ssize_t end = 0;
    utf8proc_ssize_t position = 0;
    while (position < length) {
        utf8proc_int32_t codepoint;
        utf8proc_ssize_t size = utf8proc_iterate(bytes + position, length - position, &codepoint);
        // A byte that starts no valid sequence is one character, and not a space.
        bool isSpace = size > 0 && utf8proc_category(codepoint) == UTF8PROC_CATEGORY_ZS;
        if (size <= 0) {
            size = 1;
        }
        if (!isSpace) {
            begin = std::min(begin, position);
            end = position + size;
        }
        position += size;
    }
    if (begin >= end) {
        return std::string();
    }
    return s.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

} // namespace zelkor
