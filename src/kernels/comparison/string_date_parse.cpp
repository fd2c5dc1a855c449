#include <cstring>
#include <string>

#include "core/error_handler.hpp"
#include "kernels/comparison/string_date_select.hpp"

namespace zelkor::comparison {

void raiseDateParseError(const ZelkString& text) {
    const char* chars = text.c_str();
    // A string's buffer may hold a NUL inside it or bytes past its end: quote neither.
    const size_t quoted = strnlen(chars, text.getLength());
    ErrorHandler::errorParsing("Error parsing string to date: " + std::string(chars, quoted));
}

} // namespace zelkor::comparison
