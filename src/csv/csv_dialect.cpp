/*
 * Copies the dialect parameters present in the map into the dialect and sets the has_ flag of
 * each; an absent one leaves both its value and its flag as they were.
 */
#include "csv/csv_dialect.hpp"

#include "core/error_handler.hpp"

namespace zelkor {

void applyDialectParameters(const std::unordered_map<std::string, Value>& parameters, const std::string& functionName,
                            CSVDialect& dialect) {
    // Null when the parameter is absent, otherwise a pointer into `parameters`, valid while the
    // map is unchanged.
    auto find = [&](const char* name) {
        auto found = parameters.find(name);
        return found == parameters.end() ? nullptr : &found->second;
    };
    const Value* sep = find("sep");
    const Value* delim = find("delim");
    // Compared as text before anything is stored: "|" given twice passes, "," with ";" raises and
    // leaves the dialect untouched.
    if (sep && delim && sep->toString() != delim->toString()) {
        ErrorHandler::errorParsing("Error, " + functionName +
                                   " was given two different delimiters in \"sep\" and \"delim\".");
    }
    if (const Value* delimiter = sep ? sep : delim) {
        dialect.delimiter = delimiter->toString();
        dialect.has_delimiter = true;
    }
    if (const Value* quote = find("quote")) {
        dialect.quote = quote->toString();
        dialect.has_quote = true;
    }
    if (const Value* escape = find("escape")) {
        dialect.escape = escape->toString();
        dialect.has_escape = true;
    }
    // Comes last, so when the flag is refused, a delimiter, quote or escape given with it is
    // already stored.
    if (const Value* header = find("header")) {
        dialect.header = flagParameter("&" + functionName, "header", *header);
        dialect.has_header = true;
    }
}

} // namespace zelkor
