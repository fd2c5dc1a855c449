#pragma once

#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "parser/parser_input_builder.hpp"

namespace zelkor {

class ClientContext;

// One token as the scanner returns it: its name in messages and, for text tokens, its text.
struct ScannedToken {
    std::string name;
    std::string text;
    bool operator==(const ScannedToken& other) const { return name == other.name && text == other.text; }
};

// Runs one parse: opens the input, owns the scanner and the builder, keeps the position
// counters and source lines for error messages, and shows only the first error.
class ParserInputDirector {
public:
    ParserInputDirector(OutputType type, ClientContext& context);
    ParserInputDirector(int type, ClientContext& context)
        : ParserInputDirector(static_cast<OutputType>(type), context) {}
    ParserInputDirector(const ParserInputDirector&) = delete;
    ParserInputDirector& operator=(const ParserInputDirector&) = delete;
    ~ParserInputDirector();

    void configureBuilder(std::shared_ptr<ParserInputBuilder> newBuilder) { builder = std::move(newBuilder); }

    // 0 when no error was counted, -1 otherwise. `firstLine` is the number messages give the text's first line: 0
    // for a line the caller put before the user's own text.
    int parse(const std::string& text, int firstLine = 1);
    int parse(std::vector<std::string> files);
    // Standard input; raises when an error was counted.
    int parse();
    // An open stream, shown under `name`; the stream stays open.
    int parse(const char* name, FILE* stream);

    // Runs the scanner alone over a text, up to the end of the input (diagnostics, tests).
    std::vector<ScannedToken> scanTokens(const std::string& text);

    int onError(const char* message);
    // The parser's syntax error; in a SQL statement, a form the grammar lacks is named with what to write instead.
    int onSyntaxError(const char* message);
    // A character outside ASCII, or a byte that starts no UTF-8 character, where a token must begin: names the
    // whole character and its line and column, counted in characters.
    int onNonAsciiCharacter(const char* text, size_t length);
    void onNewLine() {
        lineNumber++;
        column = 0;
    }
    // The scanner's read routine: fills `buffer` with up to `size` bytes and records lines.
    int readInput(char* buffer, int size);

    // The text read from the lines firstLine to lastLine, from byte firstColumn of the first line up to byte
    // lastColumn of the last (exclusive), the lines joined by line feeds, as written; what is not read yet is left
    // out.
    std::string sourceText(int firstLine, int firstColumn, int lastLine, int lastColumn) const;

    ParserInputBuilder& getBuilder() { return *builder; }
    std::shared_ptr<ParserInputBuilder> getBuilderShared() const { return builder; }
    int getErrorCount() const { return errorCount; }
    int getLineNumber() const { return lineNumber; }

    // Grammar support: the scanner handle, a callback exception kept until the parser has
    // released its stack, and the refusal of constructs the engine cannot evaluate.
    void* getScanner() const { return scanner; }
    void keepException(std::exception_ptr error) {
        if (!pendingException) {
            pendingException = std::move(error);
        }
    }
    [[noreturn]] void unsupported(const char* construct) const;

    int lineNumber = 0;
    // The number of the input's first line.
    int lineBase = 1;
    const char* fileName = nullptr;
    int errorCount = 0;
    std::shared_ptr<ParserInputBuilder> builder;
    bool errorReported = false;
    OutputType outputType;
    int column = 0;
    int tokenColumn = 0;
    // Where the scanner stands in the recorded source lines, for token locations only: unlike the counters
    // above it counts the line breaks inside strings.
    int textLine = 1;
    int textColumn = 0;
    void advanceText(const char* text, int length) {
        for (int i = 0; i < length; i++) {
            if (text[i] == '\n') {
                textLine++;
                textColumn = 0;
            } else {
                textColumn++;
            }
        }
    }
    // The lines read so far, split at line feeds; each keeps its carriage returns (a line's text is as written,
    // a statement's item with CRLF line ends too), which messages do not show.
    std::vector<std::string> sourceLines;
    std::string currentLine;
    // Set by the scanner at "%@sql": the text is a SQL statement.
    bool sqlDialect = false;

private:
    // The input of the running parse: a stream, or bytes held in memory.
    struct Input {
        FILE* stream = nullptr;
        const char* data = nullptr;
        size_t size = 0;
        size_t offset = 0;
    };

    void startInput(const char* name, Input input);
    // The source line that an error at the current position points into, as recorded; empty when none was read.
    const std::string& errorLine() const;
    // The characters (not bytes) of `line` before byte `byteColumn`, as a message shows the line: without its
    // carriage returns.
    static long characterColumn(const std::string& line, long byteColumn);
    void runParser();
    // What to write instead of a SQL form the grammar lacks, for an error at the current token; empty when the
    // token starts none.
    std::string sqlFormHint() const;
    // The form to write for arithmetic among an aggregate's elements, for an error at its operator; empty
    // elsewhere.
    std::string aggregateElementHint(const std::string& message) const;

    void* scanner = nullptr;
    Input input;
    std::string inputName;
    std::exception_ptr pendingException;
};

} // namespace zelkor
