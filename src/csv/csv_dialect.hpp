#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "core/value.hpp"

namespace zelkor {

// How values are delimited and quoted and whether a header line comes first: what CSV reading and writing
// share. Each has_ flag says the value was given rather than left at its default.
struct CSVDialect {
    bool has_delimiter = false;
    std::string delimiter = ",";
    bool has_quote = false;
    std::string quote = "\"";
    bool has_escape = false;
    // Empty: a doubled quote inside a quoted value stands for one quote.
    std::string escape;
    bool has_header = false;
    bool header = false;

    uint8_t delimiterByte() const { return firstByte(delimiter); }
    uint8_t quoteByte() const { return firstByte(quote); }
    uint8_t escapeByte() const { return firstByte(escape); }
    // Whether an escape byte of its own precedes quotes inside quoted values; otherwise a quote there is
    // doubled (no escape, or the quote given as escape).
    bool escapesQuotes() const { return !escape.empty() && escapeByte() != quoteByte(); }

private:
    static uint8_t firstByte(const std::string& text) { return text.empty() ? 0 : static_cast<uint8_t>(text[0]); }
};

// The delimiters that detection tries, in its order of preference. Writing quotes every value that holds one of
// them, so that detection finds the written delimiter rather than one that happens to occur inside values.
inline constexpr std::array<char, 4> DETECTED_DELIMITERS = {',', '|', ';', '\t'};

// Takes "sep" (or "delim"), "quote", "escape" and "header" from a function's named parameters. Differing "sep"
// and "delim", or a "header" that is not a flag (`flagParameter`), raise an error naming `functionName`.
void applyDialectParameters(const std::unordered_map<std::string, Value>& parameters, const std::string& functionName,
                            CSVDialect& dialect);

} // namespace zelkor
