#include "parser/parser_input_director.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/error_handler.hpp"
#include "grammar.hpp"

int zelkor_yylex_init_extra(zelkor::ParserInputDirector* extra, void** scanner);
int zelkor_yylex_destroy(void* scanner);
int zelkor_yylex(ZELKOR_YYSTYPE* value, void* scanner);
const char* zelkor_token_name(int code);

namespace zelkor {

namespace {

void appendWithoutCarriageReturns(std::string& line, const char* begin, const char* end) {
    while (begin < end) {
        const char* carriageReturn =
            static_cast<const char*>(std::memchr(begin, '\r', static_cast<size_t>(end - begin)));
        const char* stop = carriageReturn != nullptr ? carriageReturn : end;
        line.append(begin, static_cast<size_t>(stop - begin));
        begin = carriageReturn != nullptr ? carriageReturn + 1 : end;
    }
}

} // namespace

ParserInputDirector::ParserInputDirector(OutputType type, ClientContext& context)
    : builder(std::make_shared<ParserInputBuilder>(type, context)), outputType(type) {}

ParserInputDirector::~ParserInputDirector() {
    if (scanner != nullptr) {
        zelkor_yylex_destroy(scanner);
    }
}

void ParserInputDirector::startInput(const char* name, Input newInput) {
    input = newInput;
    inputName = name;
    fileName = inputName.c_str();
    lineNumber = 1;
    lineBase = 1;
    column = 0;
    tokenColumn = 0;
    sourceLines.clear();
    currentLine.clear();
    // A fresh scanner per input: no mode or buffered text of an earlier parse survives.
    if (scanner != nullptr) {
        zelkor_yylex_destroy(scanner);
        scanner = nullptr;
    }
    if (zelkor_yylex_init_extra(this, &scanner) != 0) {
        scanner = nullptr;
        ErrorHandler::outOfMemory("Cannot create the program scanner");
    }
}

void ParserInputDirector::runParser() {
    pendingException = nullptr;
    zelkor_yyparse(*this);
    input = Input();
    if (pendingException) {
        std::exception_ptr error = std::move(pendingException);
        pendingException = nullptr;
        std::rethrow_exception(error);
    }
}

int ParserInputDirector::parse(const std::string& text, int firstLine) {
    startInput("<string>", Input{nullptr, text.data(), text.size(), 0});
    lineNumber = firstLine;
    lineBase = firstLine;
    runParser();
    return errorCount != 0 ? -1 : 0;
}

int ParserInputDirector::parse(std::vector<std::string> files) {
    if (files.empty()) {
        ErrorHandler::errorGeneric("No input files.");
    }
    for (const std::string& file : files) {
        if (file == "--") {
            if (parse() != 0) {
                return -1;
            }
            continue;
        }
        FILE* stream = std::fopen(file.c_str(), "r");
        if (stream == nullptr) {
            const int error = errno;
            onError("Can't open input");
            log_message("ERROR", "\"%s\": %s", file.c_str(), std::strerror(error));
            return -1;
        }
        startInput(file.c_str(), Input{stream, nullptr, 0, 0});
        try {
            runParser();
        } catch (...) {
            std::fclose(stream);
            throw;
        }
        std::fclose(stream);
        if (errorCount != 0) {
            return -1;
        }
    }
    return 0;
}

int ParserInputDirector::parse() {
    startInput("STDIN", Input{stdin, nullptr, 0, 0});
    runParser();
    if (errorCount != 0) {
        ErrorHandler::errorParsing("Aborting due to parser errors.");
    }
    return 0;
}

int ParserInputDirector::parse(const char* name, FILE* stream) {
    startInput(name, Input{stream, nullptr, 0, 0});
    runParser();
    return errorCount != 0 ? -1 : 0;
}

std::vector<ScannedToken> ParserInputDirector::scanTokens(const std::string& text) {
    startInput("<string>", Input{nullptr, text.data(), text.size(), 0});
    std::vector<ScannedToken> tokens;
    ZELKOR_YYSTYPE value;
    for (;;) {
        value.text = nullptr;
        int code = zelkor_yylex(&value, scanner);
        if (code == 0) {
            break;
        }
        ScannedToken token{zelkor_token_name(code), std::string()};
        // Only text tokens set the value; the others leave it null.
        if (value.text != nullptr) {
            token.text = value.text;
            std::free(value.text);
        }
        tokens.push_back(std::move(token));
    }
    input = Input();
    return tokens;
}

int ParserInputDirector::readInput(char* buffer, int size) {
    if (size <= 0) {
        return 0;
    }
    size_t count = 0;
    if (input.stream != nullptr) {
        count = std::fread(buffer, 1, static_cast<size_t>(size), input.stream);
        if (count == 0) {
            return std::ferror(input.stream) ? -1 : 0;
        }
    } else if (input.data != nullptr) {
        count = std::min(static_cast<size_t>(size), input.size - input.offset);
        std::memcpy(buffer, input.data + input.offset, count);
        input.offset += count;
    }
    // Record the source lines: whole segments between line feeds, carriage returns dropped.
    const char* position = buffer;
    const char* end = buffer + count;
    while (position < end) {
        const char* lineFeed =
            static_cast<const char*>(std::memchr(position, '\n', static_cast<size_t>(end - position)));
        const char* segmentEnd = lineFeed != nullptr ? lineFeed : end;
        appendWithoutCarriageReturns(currentLine, position, segmentEnd);
        if (lineFeed == nullptr) {
            break;
        }
        sourceLines.push_back(std::move(currentLine));
        currentLine.clear();
        position = lineFeed + 1;
    }
    return static_cast<int>(count);
}

const std::string& ParserInputDirector::errorLine() const {
    const std::string* source = nullptr;
    const long line = static_cast<long>(lineNumber) - lineBase;
    if (line >= 0 && static_cast<size_t>(line) < sourceLines.size()) {
        source = &sourceLines[static_cast<size_t>(line)];
    }
    if (source == nullptr || source->empty()) {
        source = &currentLine;
    }
    if (source->empty() && line >= 1 && static_cast<size_t>(line) <= sourceLines.size()) {
        source = &sourceLines[static_cast<size_t>(line) - 1];
    }
    return *source;
}

long ParserInputDirector::characterColumn(const std::string& line, long byteColumn) {
    const long end = std::clamp<long>(byteColumn, 0, static_cast<long>(line.size()));
    long characters = 0;
    for (long i = 0; i < end; i++) {
        // UTF-8 continuation bytes (10xxxxxx) belong to the character before them.
        if ((static_cast<unsigned char>(line[static_cast<size_t>(i)]) & 0xC0) != 0x80) {
            characters++;
        }
    }
    return characters;
}

int ParserInputDirector::onError(const char* message) {
    if (errorReported) {
        return 0;
    }
    errorReported = true;
    errorCount++;
    std::string position;
    if (fileName != nullptr && fileName[0] != '\0') {
        position += fileName;
        position += ": ";
    }
    position += "line " + std::to_string(lineNumber) + " : ";
    log_message("ERROR", "%s", position.c_str());
    log_message("ERROR", "%s", message);

    const std::string& source = errorLine();
    if (!source.empty()) {
        log_message("ERROR", "  %s", source.c_str());
        std::string caret(static_cast<size_t>(2 + characterColumn(source, tokenColumn)), ' ');
        caret += '^';
        log_message("ERROR", "%s", caret.c_str());
    }
    return 0;
}

int ParserInputDirector::onNonAsciiCharacter(const char* text, size_t length) {
    const auto lead = static_cast<unsigned char>(text[0]);
    // A whole UTF-8 character is shown as it is; a stray byte as \xNN, so that the message stays valid text.
    std::string shown;
    if (lead >= 0xC2 && length > 1) {
        shown.assign(text, length);
    } else {
        char escaped[8];
        std::snprintf(escaped, sizeof(escaped), "\\x%02x", lead);
        shown = escaped;
    }
    const long characters = characterColumn(errorLine(), tokenColumn) + 1;
    std::string message = "Lexical syntax error (" + shown + "): line " + std::to_string(lineNumber) + ", column " +
                          std::to_string(characters) + ": \"" + shown + "\" ";
    message += length > 1 ? "cannot start or continue a name" : "is not a character of UTF-8 text";
    message += " (names are ASCII letters, digits and _; other characters belong in quoted strings)";
    return onError(message.c_str());
}

void ParserInputDirector::unsupported(const char* construct) const {
    ErrorHandler::errorParsing(std::string(construct) + " (line " + std::to_string(lineNumber) + ")");
}

} // namespace zelkor
