/*
 * Turns text into stored date, timestamp or boolean values and words the error for text that does
 * not convert. Callers holding a LogicalType choose the parser at run time, while the kernels
 * choose it by template argument; both reach the same parse functions, so a text reads alike
 * either way.
 */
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
    // Written only on success, and as exactly 1 or 0, so false orders below true.
    result = value ? 1 : 0;
    return true;
}

// A type added here also needs its case in readTextAs and textTypeName, whose defaults refuse it
// and call it boolean.
bool readsText(const LogicalType& type) {
    const LogicalTypeId id = type.getLogicalTypeId();
    return id == LogicalTypeId::DATE || id == LogicalTypeId::TIMESTAMP || id == LogicalTypeId::BOOLEAN;
}

bool readTextAs(const LogicalType& type, const std::string& text, Value& result) {
    const ZelkString chars(text.data(), static_cast<uint32_t>(text.size()));
    switch (type.getLogicalTypeId()) {
    case LogicalTypeId::DATE: {
        DateText::Value day = 0;
        // Gives result the matching storage first, because parse writes into it in place; after a
        // failure the earlier content is gone.
        result = Value(day);
        return DateText::parse(chars, result.getValueUnsafe<DateText::Value>());
    }
    case LogicalTypeId::TIMESTAMP: {
        TimestampText::Value micros = 0;
        result = Value(micros);
        return TimestampText::parse(chars, result.getValueUnsafe<TimestampText::Value>());
    }
    case LogicalTypeId::BOOLEAN: {
        BooleanText::Value truth = 0;
        result = Value(truth);
        return BooleanText::parse(chars, result.getValueUnsafe<BooleanText::Value>());
    }
    default: return false;
    }
}

const char* textTypeName(const LogicalType& type) {
    switch (type.getLogicalTypeId()) {
    case LogicalTypeId::DATE: return DateText::NAME;
    case LogicalTypeId::TIMESTAMP: return TimestampText::NAME;
    default: return BooleanText::NAME;
    }
}

} // namespace zelkor::comparison
