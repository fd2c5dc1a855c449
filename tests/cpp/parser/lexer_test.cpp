// The token stream of the scanner: longest match, rule order, modes and token texts.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "parse_fixture.hpp"

namespace zelkor {
namespace {

using parser_testing::LoggedTest;
using parser_testing::makeContext;

// Runs the scanner alone through scanTokens, without the grammar, and compares the names and texts
// of the tokens it returns. The inputs therefore need not be valid programs, and a lexical error
// shows up as an ERROR token in the stream as well as in the director's error count and the log.
// Each case uses a new director and context, so no scanner mode carries over, but the log file is
// shared by all cases of a test. The last test looks at the line bookkeeping that error positions
// are built from.
class LexerTest : public LoggedTest {};

using Tokens = std::vector<ScannedToken>;

TEST_F(LexerTest, TokenStreamsFollowLongestMatchThenRuleOrder) {
    struct Case {
        std::string text;
        Tokens tokens;
    };
    // The longest match wins: "nots" is one constant rather than NAF and "s", and "#counter" is a
    // directive name although "#count" is an aggregate. At equal length the rule order decides, so
    // "#count" itself is AGGR_COUNT. In "p(1..3)" the number stops at 1 to leave DDOT whole, while
    // "1.5" is one number. Directive values keep their leading blank and even a carriage return.
    // After "%@sql" keywords match in any case, yet lowercase "not" stays NAF while "NOT" and
    // "Not" are SQL_NOT. Fixed tokens such as DOT have an empty text; SQL_COUNT keeps its
    // spelling.
    const std::vector<Case> cases = {
        {"nots _x X1_y", {{"SYMBOLIC_CONSTANT", "nots"}, {"ANON_VAR", ""}, {"SYMBOLIC_CONSTANT", "x"},
                          {"VARIABLE", "X1_y"}}},
        {"not OR AND ORDERS ANDY nothing", {{"NAF", ""}, {"OR", ""}, {"AND", ""}, {"VARIABLE", "ORDERS"},
                                            {"VARIABLE", "ANDY"}, {"SYMBOLIC_CONSTANT", "nothing"}}},
        {"'a b' \"it's\"", {{"STRING", "'a b'"}, {"STRING", "\"it's\""}}},
        {"p(1..3)", {{"SYMBOLIC_CONSTANT", "p"}, {"PARAM_OPEN", ""}, {"NUMBER", "1"}, {"DDOT", ""},
                     {"NUMBER", "3"}, {"PARAM_CLOSE", ""}}},
        {"1. 1.5", {{"NUMBER", "1"}, {"DOT", ""}, {"NUMBER", "1.5"}}},
        {"#count #counter #ID #IDX #[ #max #min #sum #avg",
         {{"AGGR_COUNT", "#count"}, {"DIRECTIVE_NAME", "#counter"}}},
        {"#ID #[ #max #min #sum #avg", {{"ID", "#ID"}, {"AGGR_MULTI", ""}, {"AGGR_MAX", "#max"},
                                        {"AGGR_MIN", "#min"}, {"AGGR_SUM", "#sum"}, {"AGGR_AVG", "#avg"}}},
        {"#limit 10\np", {{"DIRECTIVE_NAME", "#limit"}, {"DIRECTIVE_VALUE", " 10"}, {"SYMBOLIC_CONSTANT", "p"}}},
        {"#limit 10\r\n", {{"DIRECTIVE_NAME", "#limit"}, {"DIRECTIVE_VALUE", " 10\r"}}},
        {"#limit\nx", {{"DIRECTIVE_NAME", "#limit"}, {"NEWLINE", ""}, {"SYMBOLIC_CONSTANT", "x"}}},
        {"#limit", {{"DIRECTIVE_NAME", "#limit"}}},
        // A directive ends at its value; what follows on the line is scanned as the program.
        {"#limit 2 #order_by X ASC p(X)", {{"DIRECTIVE_NAME", "#limit"}, {"DIRECTIVE_VALUE", " 2"},
                                           {"DIRECTIVE_NAME", "#order_by"}, {"DIRECTIVE_VALUE", " X ASC"},
                                           {"SYMBOLIC_CONSTANT", "p"}, {"PARAM_OPEN", ""}, {"VARIABLE", "X"},
                                           {"PARAM_CLOSE", ""}}},
        {"#order_by Y desc, X p", {{"DIRECTIVE_NAME", "#order_by"}, {"DIRECTIVE_VALUE", " Y desc, X"},
                                   {"SYMBOLIC_CONSTANT", "p"}}},
        {"#order_by X description(", {{"DIRECTIVE_NAME", "#order_by"}, {"DIRECTIVE_VALUE", " X"},
                                       {"SYMBOLIC_CONSTANT", "description"}, {"PARAM_OPEN", ""}}},
        {"#ORDER_BY X Ascending\np", {{"DIRECTIVE_NAME", "#ORDER_BY"}, {"DIRECTIVE_VALUE", " X Ascending"},
                                     {"SYMBOLIC_CONSTANT", "p"}}},
        {"#order_by X ASC,\nY", {{"DIRECTIVE_NAME", "#order_by"}, {"DIRECTIVE_VALUE", " X ASC,"},
                                 {"VARIABLE", "Y"}}},
        {"#LIMIT 3 q", {{"DIRECTIVE_NAME", "#LIMIT"}, {"DIRECTIVE_VALUE", " 3"}, {"SYMBOLIC_CONSTANT", "q"}}},
        {"#limit 5x p", {{"DIRECTIVE_NAME", "#limit"}, {"DIRECTIVE_VALUE", " 5x"}, {"SYMBOLIC_CONSTANT", "p"}}},
        {"#limit   \np", {{"DIRECTIVE_NAME", "#limit"}, {"DIRECTIVE_VALUE", "   "}, {"SYMBOLIC_CONSTANT", "p"}}},
        {"#foo bar p\nq", {{"DIRECTIVE_NAME", "#foo"}, {"DIRECTIVE_VALUE", " bar p"}, {"SYMBOLIC_CONSTANT", "q"}}},
        {":- :~ ? | \\E \\ @ & ; :", {{"CONS", ""}, {"WCONS", ""}, {"QUERY_MARK", ""}, {"VEL", ""}, {"EXISTS", ""},
                                      {"BACK_SLASH", ""}, {"AT", ""}, {"AMPERSAND", ""}, {"SEMICOLON", ""},
                                      {"COLON", ""}}},
        {"= == != <> < > <= >= + - * /", {{"EQUAL", ""}, {"EQUAL", ""}, {"UNEQUAL", ""}, {"UNEQUAL", ""},
                                          {"LESS", ""}, {"GREATER", ""}, {"LESS_OR_EQ", ""},
                                          {"GREATER_OR_EQ", ""}, {"PLUS", ""}, {"DASH", ""}, {"TIMES", ""},
                                          {"SLASH", ""}}},
        {"[ ] { } ( ) ,", {{"SQUARE_OPEN", ""}, {"SQUARE_CLOSE", ""}, {"CURLY_OPEN", ""}, {"CURLY_CLOSE", ""},
                           {"PARAM_OPEN", ""}, {"PARAM_CLOSE", ""}, {"COMMA", ""}}},
        {"SELECT %@sql SeLeCt count Count not NOT Not x",
         {{"VARIABLE", "SELECT"}, {"SQL_DIALECT", ""}, {"SQL_SELECT", ""}, {"SQL_COUNT", "count"},
          {"SQL_COUNT", "Count"}, {"NAF", ""}, {"SQL_NOT", ""}, {"SQL_NOT", ""}, {"SYMBOLIC_CONSTANT", "x"}}},
        {"%@sql from where group order by as copy to limit like in asc Desc sum min max avg",
         {{"SQL_DIALECT", ""}, {"SQL_FROM", ""}, {"SQL_WHERE", ""}, {"SQL_GROUP", ""}, {"SQL_ORDER", ""},
          {"SQL_BY", ""}, {"SQL_AS", ""}, {"SQL_COPY", ""}, {"SQL_TO", ""}, {"SQL_LIMIT", ""}, {"SQL_LIKE", ""},
          {"SQL_IN", ""}, {"SQL_ASC", "asc"}, {"SQL_DESC", "Desc"}, {"SQL_SUM", "sum"}, {"SQL_MIN", "min"},
          {"SQL_MAX", "max"}, {"SQL_AVG", "avg"}}},
        {"a % comment\nb %\nc", {{"SYMBOLIC_CONSTANT", "a"}, {"SYMBOLIC_CONSTANT", "b"}, {"SYMBOLIC_CONSTANT", "c"}}},
        {"%@x", {{"ERROR", ""}, {"AT", ""}, {"SYMBOLIC_CONSTANT", "x"}}},
        {"a\rb ~ $", {{"SYMBOLIC_CONSTANT", "a"}, {"ERROR", ""}, {"SYMBOLIC_CONSTANT", "b"}, {"ERROR", ""},
                      {"ERROR", ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto context = makeContext();
        ParserInputDirector director(1, *context);
        // Scanning goes on after an error: "%@x" gives ERROR for the percent sign, then AT and the
        // constant x. A carriage return with no line feed after it is an ERROR as well, as in
        // "a\rb".
        Tokens tokens = director.scanTokens(c.text);
        // rfind with position 0 can match only at the start, so this is a prefix test. It picks
        // the one case whose table lists fewer tokens than the scanner returns.
        if (c.text.rfind("#count #counter", 0) == 0) {
            // Only the first two matter: the directive name switches to directive mode.
            ASSERT_GE(tokens.size(), 2u);
            // Cutting the list to two makes the size check below hold for this case too.
            tokens.resize(2);
        }
        // A fatal check, because the loop indexes both lists by the same i and would run past the
        // end of the shorter one.
        ASSERT_EQ(tokens.size(), c.tokens.size());
        for (size_t i = 0; i < tokens.size(); i++) {
            EXPECT_EQ(tokens[i].name, c.tokens[i].name) << "token " << i;
            EXPECT_EQ(tokens[i].text, c.tokens[i].text) << "token " << i;
        }
    }
}

TEST_F(LexerTest, LexicalErrorsGoToTheDirectorOnce) {
    auto context = makeContext();
    ParserInputDirector director(1, *context);
    director.scanTokens("%@x $");
    // The text has two bad characters, "%" and "$", but the director counts one error, and the
    // logged message names the first.
    EXPECT_EQ(director.getErrorCount(), 1);
    std::vector<std::string> messages = errorMessages();
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[1], "Lexical syntax error (%)");
}

TEST_F(LexerTest, NulBytesAreLexicalErrorsNamingTheirColumn) {
    // Token texts are NUL-terminated: a NUL inside a string would cut it (and turn p("a\0b") into another
    // fact); the string is refused instead, and so is a NUL anywhere else.
    struct Case {
        std::string text;
        Tokens tokens;
        std::string message;
    };
    using namespace std::string_literals;
    // The s suffix builds each string with its full length; converted from a plain literal, the
    // text would end at its first NUL and the case would test nothing. Columns start at 1 and
    // point at the NUL, not at the opening quote: in p("a\0b") the characters p, (, " and a take
    // columns 1 to 4, so the NUL is at 5.
    const std::vector<Case> cases = {
        {"p(\"a\0b\")."s, {{"SYMBOLIC_CONSTANT", "p"}, {"PARAM_OPEN", ""}, {"ERROR", ""}},
         "Lexical syntax error (NUL byte in a string at column 5)"},
        {"x '\0'"s, {{"SYMBOLIC_CONSTANT", "x"}, {"ERROR", ""}}, "Lexical syntax error (NUL byte in a string at column 4)"},
        {"p(1).\0"s, {{"SYMBOLIC_CONSTANT", "p"}, {"PARAM_OPEN", ""}, {"NUMBER", "1"}, {"PARAM_CLOSE", ""},
                       {"DOT", ""}, {"ERROR", ""}},
         "Lexical syntax error (NUL byte at column 6)"},
    };
    for (const Case& c : cases) {
        // The message labels the case, since the text itself contains a NUL byte.
        SCOPED_TRACE(c.message);
        // The log is not restarted between cases, so the number of messages already there is the
        // offset of this case: its position line lands at index logged and its error text at
        // logged + 1.
        const size_t logged = errorMessages().size();
        auto context = makeContext();
        ParserInputDirector director(1, *context);
        Tokens tokens = director.scanTokens(c.text);
        // The table lists the tokens up to and including the first ERROR. What the scanner returns
        // after it is left open, so only this leading part is compared.
        ASSERT_GE(tokens.size(), c.tokens.size());
        for (size_t i = 0; i < c.tokens.size(); i++) {
            EXPECT_EQ(tokens[i].name, c.tokens[i].name) << "token " << i;
            EXPECT_EQ(tokens[i].text, c.tokens[i].text) << "token " << i;
        }
        // The director is new for each case, so the count starts from zero even though the log
        // does not.
        EXPECT_EQ(director.getErrorCount(), 1);
        std::vector<std::string> messages = errorMessages();
        ASSERT_GE(messages.size(), logged + 2);
        EXPECT_EQ(messages[logged + 1], c.message);
    }
    // Without NUL bytes the same strings are tokens.
    auto context = makeContext();
    ParserInputDirector director(1, *context);
    // Both quote styles are covered, and the token texts keep their quotes.
    Tokens tokens = director.scanTokens("\"a b\" 'c'");
    ASSERT_EQ(tokens.size(), 2u);
    EXPECT_EQ(tokens[0].text, "\"a b\"");
    EXPECT_EQ(tokens[1].text, "'c'");
}

TEST_F(LexerTest, LineCounterStaysOnTheLineWhereAStringBegan) {
    auto context = makeContext();
    ParserInputDirector director(1, *context);
    director.scanTokens("a\n'two\nlines'");
    // The text has three physical lines, but the line feed inside the quotes does not raise the
    // counter, so it stays at 2, where the string began.
    EXPECT_EQ(director.getLineNumber(), 2);
    EXPECT_EQ(director.sourceLines, (std::vector<std::string>{"a", "'two"}));
    EXPECT_EQ(director.currentLine, "lines'");
}

} // namespace
} // namespace zelkor
