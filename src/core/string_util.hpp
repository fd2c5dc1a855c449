/*
 * Stateless helpers over byte strings: splitting, globbing, ASCII tests, column names and UUIDs.
 * Column mappings are parsed by way of split and trim.
 */
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace zelkor {

class StringUtils {
public:
    // Keeps empty pieces except one at the end: "a,,b," gives "a", "" and "b".
    static std::vector<std::string> split(const std::string& s, char delimiter);
    // Drops empty pieces; an empty delimiter raises an error, as the search could never advance.
    static std::vector<std::string> split(const std::string& s, const std::string& delimiter);
    static bool contains(const std::string& haystack, const std::string& needle);
    static bool glob(const std::string& text, const std::string& pattern);
    // The whole text must match; '?' takes one byte, so a two-byte UTF-8 letter needs two.
    static bool glob(const char* text, uint64_t textLength, const char* pattern, uint64_t patternLength);
    static bool hasGlob(const std::string& path);

    static bool characterIsSpace(char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    }
    static bool characterIsDigit(char c) { return c >= '0' && c <= '9'; }
    static bool characterIsNewline(char c) { return c == '\n' || c == '\r'; }
    static char characterToLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

    static std::string upper(const std::string& s);
    static std::string lower(const std::string& s);
    static void removeQuote(std::string& s);
    static bool startsWith(std::string s, std::string prefix);
    static std::string trim(const std::string& s);
    // "true" or "false" in any case, between blanks; with `digits` also "1" and "0".
    static bool tryParseBoolean(const char* text, uint64_t length, bool digits, bool& result);
    // "Été 2" gives "ETE_2", "2nd" gives "COLUMN_2ND"; distinct names can collide.
    static std::string normalizeColumnName(const std::string& name);
    // An empty mapping maps each name to itself. In "a:x; b:y" a repeated key's last item wins; a
    // missing name other than "_" raises an error.
    static std::unordered_map<std::string, std::string> parseColMapping(const std::string& mapping,
                                                                        const std::vector<std::string>& names);
    static std::string getUUID();
};

// Strips leading and trailing Unicode space separators (category Zs).
std::string trimWhitespace(const std::string& s);

} // namespace zelkor
