#include <cstring>
#include <string>

#include "core/error_handler.hpp"
#include "core/string_util.hpp"
#include "kernels/comparison/string_typed_select.hpp"

namespace zelkor::comparison {

void raiseTextParseError(const char* type, const ZelkString& text) {
    const char* chars = text.c_str();
    // A string's buffer may hold a NUL inside it or bytes past its end: quote neither.
    const size_t quoted = strnlen(chars, text.getLength());
    ErrorHandler::errorParsing(std::string("Error parsing string to ") + type + ": " + std::string(chars, quoted));
}

bool BooleanText::parse(const ZelkString& text, Value& result) {
    bool value = false;
    if (!StringUtils::tryParseBoolean(text.c_str(), text.getLength(), true, value)) {
        return false;
    }
    result = value ? 1 : 0;
    return true;
}

} // namespace zelkor::comparison
