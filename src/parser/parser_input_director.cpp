/*
 * Feeds program text from a string, a file or standard input to the generated scanner and parser,
 * and reports errors with the source line, a caret and at times a rewritten form. A parse runs
 * startInput, then runParser; meanwhile readInput hands out bytes and records the lines that
 * messages quote. lineNumber and tokenColumn mark the place an error refers to. Syntax errors go
 * through onSyntaxError, which may add a hint, to onError. startInput does not reset errorCount or
 * errorReported, so inputs parsed by one director share them.
 */
#include "parser/parser_input_director.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>

#include "core/error_handler.hpp"
#include "grammar.hpp"

int zelkor_yylex_init_extra(zelkor::ParserInputDirector* extra, void** scanner);
int zelkor_yylex_destroy(void* scanner);
int zelkor_yylex(ZELKOR_YYSTYPE* value, ZELKOR_YYLTYPE* location, void* scanner);
const char* zelkor_token_name(int code);

namespace zelkor {

namespace {

// A recorded line as a message shows it.
std::string withoutCarriageReturns(const std::string& line) {
    std::string shown;
    shown.reserve(line.size());
    for (char c : line) {
        if (c != '\r') {
            shown += c;
        }
    }
    return shown;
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
    // fileName points into inputName, so the name is copied first, and inputName must not change
    // while fileName is in use.
    inputName = name;
    fileName = inputName.c_str();
    lineNumber = 1;
    // lineBase is the number of the first recorded line: a line number minus lineBase is its index
    // in sourceLines.
    lineBase = 1;
    column = 0;
    tokenColumn = 0;
    textLine = 1;
    textColumn = 0;
    sqlDialect = false;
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

// An exception stored in pendingException during the parse is thrown again here, after
// zelkor_yyparse has returned. input is reset before that, so no pointer to the caller's text or
// stream stays behind.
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
    textLine = firstLine;
    runParser();
    return errorCount != 0 ? -1 : 0;
}

// Parses the files in order and stops at the first that fails. The name "--" stands for standard
// input.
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
        FILE* stream = std::fopen(file.c_str(), "re");
        if (stream == nullptr) {
            // Saved at once, because the logging in onError may change errno before strerror reads
            // it.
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

// Unlike the other overloads, this one reports a failed parse through ErrorHandler.
int ParserInputDirector::parse() {
    startInput("STDIN", Input{stdin, nullptr, 0, 0});
    runParser();
    if (errorCount != 0) {
        ErrorHandler::errorParsing("Aborting due to parser errors.");
    }
    return 0;
}

// The stream stays open; closing it is left to the caller.
int ParserInputDirector::parse(const char* name, FILE* stream) {
    startInput(name, Input{stream, nullptr, 0, 0});
    runParser();
    return errorCount != 0 ? -1 : 0;
}

std::vector<ScannedToken> ParserInputDirector::scanTokens(const std::string& text) {
    startInput("<string>", Input{nullptr, text.data(), text.size(), 0});
    std::vector<ScannedToken> tokens;
    ZELKOR_YYSTYPE value;
    ZELKOR_YYLTYPE location;
    for (;;) {
        // Cleared for each token, or a text left from the previous one would be copied again and
        // freed twice.
        value.text = nullptr;
        int code = zelkor_yylex(&value, &location, scanner);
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

// Returns the number of bytes put in buffer, 0 at the end and -1 when reading the stream fails.
// The bytes are also recorded as lines, so a message can quote a stream that cannot be read again.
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
    // Record the source lines: whole segments between line feeds, as read.
    const char* position = buffer;
    const char* end = buffer + count;
    while (position < end) {
        const char* lineFeed =
            static_cast<const char*>(std::memchr(position, '\n', static_cast<size_t>(end - position)));
        const char* segmentEnd = lineFeed != nullptr ? lineFeed : end;
        // A line may span several reads: after "ab" and then "c\nd", sourceLines holds "abc" and
        // currentLine "d". The line feed is not stored, but the carriage return of a CRLF file is.
        currentLine.append(position, static_cast<size_t>(segmentEnd - position));
        if (lineFeed == nullptr) {
            break;
        }
        sourceLines.push_back(std::move(currentLine));
        currentLine.clear();
        position = lineFeed + 1;
    }
    return static_cast<int>(count);
}

// Columns are byte offsets from 0 and lastColumn is exclusive: in "SELECT x.a FROM t", columns 7
// to 10 give "x.a". Columns past the end are cut to the line's length, and lines outside the
// record are skipped.
std::string ParserInputDirector::sourceText(int firstLine, int firstColumn, int lastLine, int lastColumn) const {
    std::string text;
    for (int line = firstLine; line <= lastLine; line++) {
        const long index = static_cast<long>(line) - lineBase;
        // An index equal to the size is allowed, since it means the line still being read, held in
        // currentLine.
        if (index < 0 || static_cast<size_t>(index) > sourceLines.size()) {
            continue;
        }
        const std::string& source =
            static_cast<size_t>(index) < sourceLines.size() ? sourceLines[static_cast<size_t>(index)] : currentLine;
        const size_t begin = line == firstLine ? std::min(static_cast<size_t>(std::max(firstColumn, 0)), source.size()) : 0;
        const size_t end = line == lastLine ? std::min(static_cast<size_t>(std::max(lastColumn, 0)), source.size())
                                            : source.size();
        if (line != firstLine) {
            text += '\n';
        }
        if (begin < end) {
            text.append(source, begin, end - begin);
        }
    }
    return text;
}

const std::string& ParserInputDirector::errorLine() const {
    const std::string* source = nullptr;
    const long line = static_cast<long>(lineNumber) - lineBase;
    if (line >= 0 && static_cast<size_t>(line) < sourceLines.size()) {
        source = &sourceLines[static_cast<size_t>(line)];
    }
    // A line of carriage returns alone shows nothing either.
    auto blank = [](const std::string* text) { return text->find_first_not_of('\r') == std::string::npos; };
    if (source == nullptr || blank(source)) {
        source = &currentLine;
    }
    if (blank(source) && line >= 1 && static_cast<size_t>(line) <= sourceLines.size()) {
        source = &sourceLines[static_cast<size_t>(line) - 1];
    }
    return *source;
}

// Converts a byte offset to a count of shown characters, so that the caret lines up. In "é = x"
// the x is at byte 5 but after 4 characters. Carriage returns are left out here because
// withoutCarriageReturns drops them from the shown line.
long ParserInputDirector::characterColumn(const std::string& line, long byteColumn) {
    const long end = std::clamp<long>(byteColumn, 0, static_cast<long>(line.size()));
    long characters = 0;
    for (long i = 0; i < end; i++) {
        // UTF-8 continuation bytes (10xxxxxx) belong to the character before them.
        const auto byte = static_cast<unsigned char>(line[static_cast<size_t>(i)]);
        if ((byte & 0xC0) != 0x80 && byte != '\r') {
            characters++;
        }
    }
    return characters;
}

// Logs the first error and ignores later ones, which do not raise errorCount either. The result is
// 0 in both cases, so callers tell failure by errorCount.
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
    if (source.find_first_not_of('\r') != std::string::npos) {
        log_message("ERROR", "  %s", withoutCarriageReturns(source).c_str());
        // The 2 matches the two blanks printed before the source line: in ASCII text a token at
        // column 7 gets 9 blanks, then the caret.
        std::string caret(static_cast<size_t>(2 + characterColumn(source, tokenColumn)), ' ');
        caret += '^';
        log_message("ERROR", "%s", caret.c_str());
    }
    return 0;
}

namespace {

std::string upperWord(const std::string& text) {
    std::string word;
    // Works byte by byte and keeps the length, so a position found in the result also fits the
    // original, as selectItemAt needs. The cast is there because std::toupper is undefined for
    // most negative values.
    for (char c : text) {
        word += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return word;
}

// The word (letters, digits, '_', '.') that starts at `at`, or the one character there.
std::string wordAt(const std::string& line, size_t at) {
    size_t end = at;
    while (end < line.size() &&
           (std::isalnum(static_cast<unsigned char>(line[end])) || line[end] == '_' || line[end] == '.')) {
        end++;
    }
    // The result is empty at the end of the line. `at` must not lie past it, or substr throws.
    return line.substr(at, std::max<size_t>(end - at, at < line.size() ? 1 : 0));
}

// The words of `text`, split at blanks.
std::vector<std::string> wordsOf(const std::string& text) {
    std::vector<std::string> words;
    std::string word;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            if (!word.empty()) {
                words.push_back(word);
            }
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty()) {
        words.push_back(word);
    }
    return words;
}

// The select item at `position` (from 1) of the line's SELECT list, or empty.
std::string selectItemAt(const std::string& line, size_t position) {
    const std::string upper = upperWord(line);
    const size_t select = upper.find("SELECT ");
    const size_t from = upper.find(" FROM ", select == std::string::npos ? 0 : select);
    if (select == std::string::npos || from == std::string::npos || position == 0) {
        return "";
    }
    std::vector<std::string> items(1);
    // Commas inside parentheses do not split: in `SELECT x.a, f(x.b, 1) AS m FROM t` item 2 is
    // `f(x.b, 1) AS m`, and its alias m is returned.
    int depth = 0;
    for (size_t i = select + 7; i < from; i++) {
        const char c = line[i];
        depth += c == '(' ? 1 : c == ')' ? -1 : 0;
        if (c == ',' && depth == 0) {
            items.emplace_back();
        } else {
            items.back() += c;
        }
    }
    if (position > items.size()) {
        return "";
    }
    std::vector<std::string> words = wordsOf(items[position - 1]);
    // An aliased item is ordered by its alias.
    if (words.size() >= 3 && upperWord(words[words.size() - 2]) == "AS") {
        return words.back();
    }
    std::string item;
    for (const std::string& word : words) {
        item += (item.empty() ? "" : " ") + word;
    }
    return item;
}

} // namespace

// Judges by the word at the error and the words before it, and returns an empty string when no
// known form fits. It sees one line, so a form spread over several gets general wording or no
// hint.
std::string ParserInputDirector::sqlFormHint() const {
    const std::string& line = errorLine();
    const size_t at = static_cast<size_t>(std::clamp<long>(tokenColumn, 0, static_cast<long>(line.size())));
    const std::string word = upperWord(wordAt(line, at));
    const std::vector<std::string> before = wordsOf(line.substr(0, at));
    const std::string previous = before.empty() ? std::string() : upperWord(before.back());
    std::smatch match;
    if (word == "WITH" && before.empty()) {
        const std::vector<std::string> after = wordsOf(line.substr(at));
        if (after.size() >= 2 && upperWord(after[1]) == "RECURSIVE") {
            return "WITH is not in the SQL grammar, WITH RECURSIVE neither: a recursive query is written as Datalog "
                   "rules and run by db.run (t(1). t(M) :- t(N), N < 5, M = N + 1. t(N)?), and db.sql selects from "
                   "their predicate: SELECT x.n FROM t(n) AS x";
        }
        return "WITH is not in the SQL grammar: write the named query where it is used, as a derived table: "
               "FROM (SELECT ...) AS x";
    }
    if (word == "BETWEEN") {
        // `x.a BETWEEN 1 AND 5` is turned into `x.a >= 1 AND x.a <= 5`. If the pattern does not
        // match, the general form stays. Being static, the pattern is compiled once.
        static const std::regex between(R"(([A-Za-z_][\w.]*)\s+BETWEEN\s+(\S+)\s+AND\s+(\S+))", std::regex::icase);
        std::string instead = "e >= low AND e <= high";
        if (std::regex_search(line, match, between)) {
            instead = match[1].str() + " >= " + match[2].str() + " AND " + match[1].str() + " <= " + match[3].str();
        }
        return "BETWEEN is not in the SQL grammar: write " + instead;
    }
    if (word == "OFFSET") {
        static const std::regex offset(R"(LIMIT\s+(\d+)\s+OFFSET\s+(\d+))", std::regex::icase);
        std::string instead = "keep LIMIT n + m and drop the first m rows by the order";
        if (std::regex_search(line, match, offset)) {
            const std::string skipped = match[2].str();
            // LIMIT 10 OFFSET 5 needs the first 15 rows, of which 5 are then dropped.
            instead = "keep LIMIT " + std::to_string(std::atoll(match[1].str().c_str()) + std::atoll(skipped.c_str())) +
                      " and drop the first " + skipped + " by the order";
        }
        return "OFFSET is not in the SQL grammar: ORDER BY ... LIMIT keeps the first rows of the order; " + instead;
    }
    // The error may be met at CAST or at the parenthesis after it, hence both tests. `CAST(x.a AS
    // DOUBLE)` leads to `x.a * 1.0`.
    if (previous == "CAST" || word == "CAST") {
        static const std::regex cast(R"(CAST\s*\(\s*([A-Za-z_][\w.]*)\s+AS\s)", std::regex::icase);
        const std::string operand = std::regex_search(line, match, cast) ? match[1].str() : std::string("x.a");
        return "CAST is not in the SQL grammar: a column has its source's type (a file's columns are typed by "
               "&read_csv('f.csv'; columns=\"A:DOUBLE\")), and arithmetic with a DOUBLE constant gives a DOUBLE: "
               "write " +
               operand + " * 1.0";
    }
    // A key follows ORDER BY directly, or a comma with ORDER BY earlier on the line, like the 2 in
    // `ORDER BY x.a, 2`.
    const bool afterOrderBy =
        (previous == "BY" && before.size() >= 2 && upperWord(before[before.size() - 2]) == "ORDER") ||
        (!previous.empty() && previous.back() == ',' &&
         upperWord(line.substr(0, at)).find("ORDER BY") != std::string::npos);
    if (afterOrderBy && !word.empty() && std::isdigit(static_cast<unsigned char>(word[0]))) {
        // For `SELECT x.a, x.b AS c FROM t(a, b) AS x ORDER BY 2` this gives c. Position 0 or one
        // past the list gives an empty item, and the message then names the number.
        std::string item = selectItemAt(line, static_cast<size_t>(std::atoi(word.c_str())));
        return "ORDER BY takes a selected column or a select item's alias, not its position: write ORDER BY " +
               (item.empty() ? std::string("the column or the alias of item ") + word : item);
    }
    return "";
}

// Moves arithmetic from an aggregate's elements into its body: for `M = #max{N + 1 : t(N)}` it
// proposes `#max{V : t(N), V = N + 1}`. The message is matched by its token names, so renaming one
// of them turns the hint off.
std::string ParserInputDirector::aggregateElementHint(const std::string& message) const {
    static const std::regex arithmetic(
        R"(unexpected (TIMES|PLUS|DASH|SLASH|BACK_SLASH), expecting SEMICOLON or COLON)");
    if (!std::regex_search(message, arithmetic)) {
        return std::string();
    }
    const std::string& line = errorLine();
    const size_t at = static_cast<size_t>(std::clamp<long>(tokenColumn, 0, static_cast<long>(line.size())));
    // The aggregate's opening brace: the operator stands among its elements, before its ':'.
    const size_t open = line.rfind('{', at);
    // A ':' or '}' between the brace and the operator means that the operator is in the body or
    // behind the aggregate, where this advice does not fit.
    if (open == std::string::npos || open == 0 || line.find_first_of(":}", open) < at) {
        return std::string();
    }
    // start and end frame the one element that holds the operator. A separator before the brace is
    // not part of the aggregate, so the element then begins right after the brace.
    size_t start = line.find_last_of(",;", at);
    start = start == std::string::npos || start < open ? open + 1 : start + 1;
    const size_t end = line.find_first_of(",;:}", at);
    const size_t close = line.find('}', at);
    if (end == std::string::npos || close == std::string::npos) {
        return std::string();
    }
    auto trimmed = [](const std::string& text) {
        const size_t first = text.find_first_not_of(" \t");
        const size_t last = text.find_last_not_of(" \t");
        return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
    };
    const std::string expression = trimmed(line.substr(start, end - start));
    // A variable name the line does not use yet.
    std::string name = "V";
    // Tries V, V1, V2 and so on as whole words, because a variable already in the rule would tie
    // the new value to the old one.
    for (int n = 1; std::regex_search(line, std::regex("\\b" + name + "\\b")); n++) {
        name = "V" + std::to_string(n);
    }
    // Steps back over the function name to its '#'. Without one, the rewritten text begins at the
    // brace.
    size_t head = open;
    while (head > 0 && line[head - 1] != '#' && line[head - 1] != ' ' && line[head - 1] != '=') {
        head--;
    }
    head = head > 0 && line[head - 1] == '#' ? head - 1 : open;
    const std::string before = line.substr(start, end - start);
    const std::string spaced =
        before.substr(0, before.find_first_not_of(" \t")) + name + before.substr(before.find_last_not_of(" \t") + 1);
    const std::string rewritten = line.substr(head, start - head) + spaced + line.substr(end, close - end) + ", " +
                                  name + " = " + expression + "}";
    const std::string form = name + " = " + expression;
    return "an aggregate's elements are variables or constants, not arithmetic: compute the value in its body, as " +
           form + ": " + rewritten;
}

int ParserInputDirector::onSyntaxError(const char* message) {
    std::string text = message;
    // A hint is worked out for the first error alone, since onError drops later ones.
    if (sqlDialect && !errorReported) {
        const std::string hint = sqlFormHint();
        if (!hint.empty()) {
            text += ": " + hint;
        }
    } else if (!errorReported) {
        const std::string hint = aggregateElementHint(text);
        if (!hint.empty()) {
            text += ": " + hint;
        }
    }
    return onError(text.c_str());
}

int ParserInputDirector::onNonAsciiCharacter(const char* text, size_t length) {
    const auto lead = static_cast<unsigned char>(text[0]);
    // A whole UTF-8 character is shown as it is; a stray byte as \xNN, so that the message stays valid text.
    std::string shown;
    // 0xC2 is the lowest byte that can start a multi-byte UTF-8 character; 0x80 to 0xBF continue
    // one.
    if (lead >= 0xC2 && length > 1) {
        shown.assign(text, length);
    } else {
        char escaped[8];
        std::snprintf(escaped, sizeof(escaped), "\\x%02x", lead);
        shown = escaped;
    }
    // characterColumn counts the characters before the token, so 1 is added to number columns from
    // 1.
    const long characters = characterColumn(errorLine(), tokenColumn) + 1;
    std::string message = "Lexical syntax error (" + shown + "): line " + std::to_string(lineNumber) + ", column " +
                          std::to_string(characters) + ": \"" + shown + "\" ";
    message += length > 1 ? "cannot start or continue a name" : "is not a character of UTF-8 text";
    message += " (names are ASCII letters, digits and _; other characters belong in quoted strings)";
    return onError(message.c_str());
}

// Goes straight to ErrorHandler, without the source line, caret or error count of onError.
void ParserInputDirector::unsupported(const char* construct) const {
    ErrorHandler::errorParsing(std::string(construct) + " (line " + std::to_string(lineNumber) + ")");
}

} // namespace zelkor
