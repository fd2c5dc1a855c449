// Syntax and lexical errors as the director reports them, its inputs and its scanner.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "parse_fixture.hpp"
#include "test_support.hpp"

namespace zelkor {
namespace {

using parser_testing::LoggedTest;
using parser_testing::makeContext;
using parser_testing::parseText;

// Checks how ParserInputDirector turns program text, file lists and an open stream into a return
// code, an error count and log lines. Most tests take one path: makeContext builds a fresh schema,
// a director bound to it parses the input, and the test reads back the builder's program, the
// schema or the log file. Messages are looked up by their place after the position line, so a
// fixed index needs a log with no older errors in it. The last test works without the fixture and
// compares parallel parses with serial ones.
class DirectorTest : public LoggedTest {};

TEST_F(DirectorTest, OnlyTheFirstSyntaxOrLexicalErrorIsLogged) {
    struct Case {
        std::string text;
        std::string message;
    };
    // Columns count characters, not bytes: in the second line q("é"). ü(1). the ü is character 9,
    // though it starts at byte 10 because é takes two bytes. A byte that is not UTF-8 is shown
    // escaped, as \xff. In the SQL case with two conditions, "and" is no keyword but a plain
    // SYMBOLIC_CONSTANT, so the statement is already complete when it arrives and $end is
    // expected.
    const std::vector<Case> cases = {
        {"p(X) :- q(X)", "syntax error, unexpected $end, expecting DOT"},
        {"p(X) :- q(X), .", "syntax error, unexpected DOT"},
        {"p(1) %@sql", "syntax error, unexpected SQL_DIALECT, expecting DOT or CONS"},
        {"p(1).\n#limit", "syntax error, unexpected $end, expecting DIRECTIVE_VALUE"},
        {"#limit\np(1).", "syntax error, unexpected NEWLINE, expecting DIRECTIVE_VALUE"},
        {"p($).", "Lexical syntax error ($)"},
        {"p(1). q(^). r(.", "Lexical syntax error (^)"},
        {"p('open).", "Lexical syntax error (')"},
        // A character outside ASCII is shown whole, at its column counted in characters.
        {"caf\xc3\xa9(1).",
         "Lexical syntax error (\xc3\xa9): line 1, column 4: \"\xc3\xa9\" cannot start or continue a name "
         "(names are ASCII letters, digits and _; other characters belong in quoted strings)"},
        {"p(1).\nq(\"\xc3\xa9\"). \xc3\xbc(1).",
         "Lexical syntax error (\xc3\xbc): line 2, column 9: \"\xc3\xbc\" cannot start or continue a name "
         "(names are ASCII letters, digits and _; other characters belong in quoted strings)"},
        {"p(\xe2\x82\xac).", "Lexical syntax error (\xe2\x82\xac): line 1, column 3: \"\xe2\x82\xac\" cannot start or "
                             "continue a name (names are ASCII letters, digits and _; other characters belong in "
                             "quoted strings)"},
        {"p(\xff).", "Lexical syntax error (\\xff): line 1, column 3: \"\\xff\" is not a character of UTF-8 text "
                     "(names are ASCII letters, digits and _; other characters belong in quoted strings)"},
        {"%@sql WHERE", "syntax error, unexpected SQL_WHERE, expecting PARAM_OPEN or SQL_SELECT or SQL_COPY"},
        {"%@sql SELECT a FROM t;;", "syntax error, unexpected SEMICOLON, expecting $end"},
        {"%@sql SELECT a FROM t WHERE a = 1 and b = 2", "syntax error, unexpected SYMBOLIC_CONSTANT, expecting $end"},
        {"p(" + std::string(20000, '(') + "1" + std::string(20000, ')') + ").", "memory exhausted"},
    };
    for (const Case& c : cases) {
        // The nested case is 40005 characters long, so the trace shows just the first 60.
        SCOPED_TRACE(c.text.substr(0, 60));
        // The log is started anew for each case, because the checks below use fixed indexes:
        // messages[0] is the position line and messages[1] the error text of this case.
        std::remove(logPath.c_str());
        init_logger(logPath.c_str(), 0);
        auto context = makeContext();
        ParserInputDirector director(1, *context);
        EXPECT_EQ(director.parse(c.text), -1);
        // The text "p(1). q(^). r(." has a bad character and, later, an argument list that is
        // never closed; the count still stays at 1.
        EXPECT_EQ(director.getErrorCount(), 1);
        std::vector<std::string> messages = errorMessages();
        ASSERT_GE(messages.size(), 2u);
        EXPECT_EQ(messages[1], c.message);
        // The position line, the message, and at most the source line with its caret.
        EXPECT_LE(messages.size(), 4u);
    }
}

TEST_F(DirectorTest, AProgramOfOnlyBlanksAndCommentsIsEmpty) {
    for (const std::string text : {"", "% a comment", "  \n\t\n", "% one\r\n%two\r\n", "%\n", "\t% late"}) {
        SCOPED_TRACE(text);
        auto context = makeContext();
        ParserInputDirector director(1, *context);
        EXPECT_EQ(director.parse(text), 0);
        EXPECT_EQ(director.getErrorCount(), 0);
        EXPECT_TRUE(director.getBuilder().getProgram().empty());
        EXPECT_FALSE(director.getBuilder().isSQL());
        // logLines returns lines of every level, so a warning would fail here too. The log is
        // shared by all the texts of the loop, which means a line written for one text also fails
        // the ones after it.
        EXPECT_TRUE(logLines().empty());
    }
}

TEST_F(DirectorTest, ErrorLinesShowPositionSourceAndCaret) {
    auto context = makeContext();
    ParserInputDirector director(1, *context);
    EXPECT_EQ(director.parse("q(1).\np(X) :- q(X), ."), -1);
    std::vector<std::string> lines = logLines();
    ASSERT_EQ(lines.size(), 4u);
    // The caret line has 16 blanks: 2 for the indent of the source line and 14 for the characters
    // of "p(X) :- q(X), ." before its final dot.
    const std::vector<std::string> expected = {"<string>: line 2 : ", "syntax error, unexpected DOT",
                                               "  p(X) :- q(X), .", std::string(16, ' ') + "^"};
    for (size_t i = 0; i < lines.size(); i++) {
        // "[YYYY-MM-DD HH:MM:SS]  - ERROR - " and the text.
        ASSERT_GE(lines[i].size(), 33u);
        EXPECT_EQ(lines[i][0], '[');
        EXPECT_EQ(lines[i][11], ' ');
        // The bracket closing the timestamp is at index 20, after "[", 10 date characters, a blank
        // and 8 time characters. The 13 characters from there end the prefix, so the text begins
        // at 33.
        EXPECT_EQ(lines[i].substr(20, 13), "]  - ERROR - ");
        EXPECT_EQ(lines[i].substr(33), expected[i]);
    }
    // The fact before the error stays stored.
    EXPECT_NE(context->getSchema()->findPredicateTable("q", 1), nullptr);
}

TEST_F(DirectorTest, LineCountingFollowsTheScannerRules) {
    struct Case {
        std::string text;
        std::string position;
        std::string source;
    };
    const std::vector<Case> cases = {
        // A "%" right before the line feed swallows it: the count stays one lower.
        {"a(1).%\nb(2).\nc(.", "<string>: line 2 : ", "  b(2)."},
        {"a(1). % note\nb(2).\nc(.", "<string>: line 3 : ", "  c(."},
        // A string over two lines counts as one.
        {"a('x\ny').\nc(.", "<string>: line 2 : ", "  y')."},
        {"a(1).\r\nb(2).\r\nc(.", "<string>: line 3 : ", "  c(."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::remove(logPath.c_str());
        init_logger(logPath.c_str(), 0);
        auto context = makeContext();
        ParserInputDirector director(1, *context);
        EXPECT_EQ(director.parse(c.text), -1);
        std::vector<std::string> messages = errorMessages();
        ASSERT_GE(messages.size(), 3u);
        EXPECT_EQ(messages[0], c.position);
        EXPECT_EQ(messages[2], c.source);
    }
}

TEST_F(DirectorTest, FileInputsAreReadInOrderAndMissingOnesFail) {
    auto context = makeContext();
    std::string first = ::testing::TempDir() + "zelkor_director_first.dl";
    std::string second = ::testing::TempDir() + "zelkor_director_second.dl";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the director opens it.
    std::ofstream(first) << "a(1).\n";
    std::ofstream(second) << "b(2).\np(X) :- a(X).\n";
    {
        ParserInputDirector director(1, *context);
        // A vector is taken as a list of paths, while a plain string is parsed as program text.
        // The size of 1 below counts the rule for p alone: the facts a(1) and b(2) go to the
        // schema, not to the program.
        EXPECT_EQ(director.parse(std::vector<std::string>{first, second}), 0);
        EXPECT_EQ(director.getBuilder().getProgram().size(), 1u);
        EXPECT_NE(context->getSchema()->findPredicateTable("b", 1), nullptr);
    }
    {
        ParserInputDirector director(1, *context);
        EXPECT_EQ(director.parse(std::vector<std::string>{first + ".missing", second}), -1);
        std::vector<std::string> messages = errorMessages();
        // Exactly three messages means that the block above logged no error, since both write to
        // the same log, and that no source or caret line follows. With no input opened, the
        // position has neither a name nor a line above 0.
        ASSERT_EQ(messages.size(), 3u);
        EXPECT_EQ(messages[0], "line 0 : ");
        EXPECT_EQ(messages[1], "Can't open input");
        EXPECT_EQ(messages[2], "\"" + first + ".missing\": No such file or directory");
    }
    {
        ParserInputDirector director(1, *context);
        // An empty list raises an exception, unlike a missing file, which is logged and returned
        // as -1.
        testing_support::expectRaises<GenericException>([&] { director.parse(std::vector<std::string>{}); },
                                                        "No input files.");
    }
    {
        FILE* stream = std::fopen(second.c_str(), "r");
        ASSERT_NE(stream, nullptr);
        ParserInputDirector director(1, *context);
        EXPECT_EQ(director.parse("mine", stream), 0);
        EXPECT_EQ(std::fgetc(stream), EOF) << "the stream is read to its end and left open";
        // The caller keeps ownership of the stream: parse must not close it, or the fgetc above
        // and this fclose would use a closed stream.
        std::fclose(stream);
    }
    std::remove(first.c_str());
    std::remove(second.c_str());
}

TEST_F(DirectorTest, ASecondParseStartsInNormalMode) {
    auto context = makeContext();
    ParserInputDirector director(1, *context);
    // This text leaves the scanner in SQL mode at its end; the next director must start with the
    // normal rules all the same.
    EXPECT_EQ(director.parse("%@sql SELECT a FROM t"), 0);
    auto other = makeContext();
    ParserInputDirector next(1, *other);
    EXPECT_EQ(next.parse("p(X) :- q(X)."), 0);
    EXPECT_EQ(next.getBuilder().getProgram().size(), 1u);
    // The same director: a text ending in directive mode leaves nothing behind.
    ParserInputDirector again(1, *other);
    EXPECT_EQ(again.scanTokens("#limit").size(), 1u);
    // The word "count" tells the modes apart: it would be SQL_COUNT in SQL mode and part of a
    // DIRECTIVE_VALUE after a directive name. The outer parentheses keep the comma inside the
    // braces from splitting the macro's arguments.
    EXPECT_EQ(again.scanTokens("count(X)")[0], (ScannedToken{"SYMBOLIC_CONSTANT", "count"}));
}

TEST(ParallelParse, EightThreadsGetTheSerialResults) {
    std::vector<std::string> texts;
    for (int i = 0; i < 8; i++) {
        std::string n = std::to_string(i);
        // Each text has its own predicate names and constants, and the last rule differs between
        // even and odd i, so results mixed up between threads would change a summary.
        texts.push_back("e(" + n + ",1). e(2," + n + ").\np" + n + "(X,Y) :- e(X,Z), e(Z,Y), X != " + n +
                        ".\n#limit 3\nq" + n + "(C) :- C = #count{X : e(X," + n + ")}.\n" +
                        (i % 2 == 0 ? std::string("r(X) :- q(X), not s(X,Y).") : std::string("x(1..3).")));
    }
    // Every call builds its own context and director, so threads share no schema or builder. The
    // summary joins the return code, the safety message, the rules and the number of e facts, with
    // 0 if the table is absent.
    auto runOne = [](const std::string& text) {
        auto context = makeContext();
        auto outcome = parseText(*context, text);
        std::string summary = std::to_string(outcome.result) + "|" + outcome.message + "|";
        for (const std::string& rule : outcome.program) {
            summary += rule + ";";
        }
        PredicateTables* facts = context->getSchema()->findPredicateTable("e", 2);
        summary += std::to_string(facts != nullptr ? facts->getCount() : 0);
        return summary;
    };
    // Filled before the first thread starts and only read afterwards, so the threads need no lock
    // for it.
    std::vector<std::string> serial;
    for (const std::string& text : texts) {
        serial.push_back(runOne(text));
    }
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        // t is captured by value because the loop changes it while threads run. The rest is
        // captured by reference and outlives the threads, as they are joined below.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 200; round++) {
                if (runOne(texts[t]) != serial[t]) {
                    mismatches++;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        // Joining comes before the counter is read, so all 1600 parses are included; destroying a
        // thread that is still joinable would end the process.
        thread.join();
    }
    EXPECT_EQ(mismatches.load(), 0);
    // Guards the comparison itself: if the summary were the same for different texts, the check
    // above would prove nothing.
    EXPECT_NE(serial[0], serial[1]);
}

} // namespace
} // namespace zelkor
