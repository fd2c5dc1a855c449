/*
 * Checks the error and logging functions from outside, by capturing stdout and stderr and reading
 * log files back. The logger is state shared by the whole process, so the fixture closes it before
 * and after each of its tests and gives every test a fresh directory. A raised error is followed
 * along its routes: the stderr text, the log entry, the stdout echo and the exception. Log entries
 * are compared through a regex, because their time stamp changes from run to run. The recorder
 * tests at the end run without the fixture and check which messages are collected per thread and
 * per nesting level.
 */
#include "core/error_handler.hpp"
#include "core/error_recorder.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <regex.h>
#include <sstream>
#include <string>
#include <thread>

#include "test_support.hpp"

namespace zelkor {
namespace {

namespace fs = std::filesystem;
using testing_support::expectRaises;

// "[YYYY-MM-DD HH:MM:SS]  - " with two blanks between ']' and '-'; group 1 is the time.
const std::string STAMP = R"(\[([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2})\]  - )";

// Puts a backslash before each extended-regex metacharacter so that message text matches only
// itself: "a.b" becomes "a\.b". Line breaks pass through unchanged.
std::string escapeRegex(const std::string& text) {
    std::string escaped;
    for (char c : text) {
        if (std::string(".^$|()[]{}*+?\\").find(c) != std::string::npos) {
            escaped += '\\';
        }
        escaped += c;
    }
    return escaped;
}

// Whole-text POSIX extended match (newlines are ordinary characters); `firstGroup` gets group 1.
bool fullMatch(const std::string& text, const std::string& pattern, std::string* firstGroup = nullptr) {
    regex_t compiled;
    // Without REG_NEWLINE the anchors hold only at the two ends of the text, so a stray extra log
    // line makes the match fail. The pattern is not wrapped in a group, so a top-level "|" in it
    // would tie each anchor to one branch only.
    if (regcomp(&compiled, ("^" + pattern + "$").c_str(), REG_EXTENDED) != 0) {
        ADD_FAILURE() << "bad pattern " << pattern;
        return false;
    }
    // Slot 0 is the whole match and slot 1 the first group. A pattern that contains STAMP twice
    // therefore yields the time of the first line.
    regmatch_t groups[2];
    bool matched = regexec(&compiled, text.c_str(), 2, groups, 0) == 0;
    // regexec sets rm_so to -1 for a group that took no part in the match; `firstGroup` then keeps
    // its old value.
    if (matched && firstGroup && groups[1].rm_so >= 0) {
        *firstGroup = text.substr(groups[1].rm_so, groups[1].rm_eo - groups[1].rm_so);
    }
    // Needed after each successful regcomp, matched or not. The early return above has nothing to
    // free, since compilation failed there.
    regfree(&compiled);
    return matched;
}

// Casting a pointer yields null on a mismatch, where a reference cast would throw. As a plain
// function template, its instances fit the function pointer column of a case table.
template <class E> bool isA(const ZelkorException& e) { return dynamic_cast<const E*>(&e) != nullptr; }

// Each test gets its own directory for log files and leaves no log open behind it.
class LoggerTest : public testing::Test {
protected:
    // Closing first drops a log that an earlier test left open. mkdtemp overwrites the X's in
    // place, so it needs a writable string, which afterwards holds the real directory name.
    void SetUp() override {
        close_logger();
        std::string pattern = testing::TempDir() + "zelkor_log_XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        directory = pattern;
    }

    // The log is closed before its directory goes away, so the next test does not start with a
    // logger writing to a deleted file.
    void TearDown() override {
        close_logger();
        fs::remove_all(directory);
    }

    std::string path(const std::string& name) const { return (directory / name).string(); }

    // Reads in binary mode so line breaks arrive unaltered; a file that cannot be opened reads as
    // "". Several tests call this while the log is still open, so they need each message to be in
    // the file by the time the logging call returns.
    static std::string readFile(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        std::stringstream content;
        content << in.rdbuf();
        return content.str();
    }

    fs::path directory;
};

using ErrorHandlerTest = LoggerTest;

TEST_F(ErrorHandlerTest, GenericErrorWithoutLogPrintsToStderrAndThrowsBareMessage) {
    // A log that was opened and closed again must stay untouched.
    std::string file = path("closed.log");
    ASSERT_EQ(init_logger(file.c_str(), 1), 0);
    ASSERT_EQ(close_logger(), 0);

    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    // The exception carries the bare "x", while stderr gets the title and the surrounding line
    // breaks as well.
    expectRaises<GenericException>([] { ErrorHandler::errorGeneric("x"); }, "x",
                                   [](const GenericException& e) { EXPECT_EQ(e.getCode(), 110); });
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "\nGeneric error: x\n");
    EXPECT_EQ(readFile(file), "");
}

TEST_F(ErrorHandlerTest, EachRaiseThrowsItsClassAndCodeAndLogsItsTitle) {
    struct Case {
        // The tables below name the same function twice per row; the differing pointer types of
        // these two members pick the std::string or the const char* overload.
        void (*raiseString)(const std::string&);
        void (*raiseChars)(const char*);
        bool (*isOwnClass)(const ZelkorException&);
        const char* title;
        int code;
    };
    const Case cases[] = {
        {&ErrorHandler::errorParsing, &ErrorHandler::errorParsing, &isA<ParsingException>, "Error during parsing",
         100},
        {&ErrorHandler::errorGeneric, &ErrorHandler::errorGeneric, &isA<GenericException>, "Generic error", 110},
        {&ErrorHandler::errorNotImplemented, &ErrorHandler::errorNotImplemented, &isA<NotImplementedException>,
         "Error not implemented", 120},
        {&ErrorHandler::outOfMemory, &ErrorHandler::outOfMemory, &isA<OutOfMemoryException>, "Error out of memory",
         130},
    };
    int fileNumber = 0;
    for (const Case& c : cases) {
        for (bool viaChars : {false, true}) {
            SCOPED_TRACE(std::string(c.title) + (viaChars ? " (const char*)" : " (std::string)"));
            // Four rows times two overloads use raise0.log to raise7.log. A separate file each
            // time lets the match below demand exactly one entry in the whole file.
            std::string file = path("raise" + std::to_string(fileNumber++) + ".log");
            ASSERT_EQ(init_logger(file.c_str(), 1), 0);
            const std::string message = "bad thing 42";

            testing::internal::CaptureStderr();
            testing::internal::CaptureStdout();
            // The exception class varies by row at run time and cannot be a template argument
            // here, so the base class is caught and isOwnClass checks the derived type.
            expectRaises<ZelkorException>(
                [&] {
                    if (viaChars) {
                        c.raiseChars(message.c_str());
                    } else {
                        c.raiseString(message);
                    }
                },
                message, // no title in the exception
                [&](const ZelkorException& e) {
                    EXPECT_TRUE(c.isOwnClass(e));
                    EXPECT_EQ(e.getCode(), c.code);
                });
            std::string echoed = testing::internal::GetCapturedStdout();
            std::string text = std::string("\n") + c.title + ": " + message;
            EXPECT_EQ(testing::internal::GetCapturedStderr(), text + "\n");

            // The title's line break puts the text on the line after the stamp.
            std::string logged = readFile(file);
            EXPECT_TRUE(fullMatch(logged, STAMP + "ERROR - " + escapeRegex(text) + "\n"))
                << logged;
            EXPECT_EQ(echoed, logged);
            close_logger();
        }
    }
}

// Message text must reach the formatter as an argument, not as the format. Used as a format, "%s
// %n" would make it read arguments that were never passed. The two calls also cover both
// overloads.
TEST_F(ErrorHandlerTest, PrintfDirectivesInMessagesAreLoggedVerbatim) {
    std::string file = path("verbatim.log");
    ASSERT_EQ(init_logger(file.c_str(), 0), 0);
    EXPECT_THROW(ErrorHandler::errorNotImplemented("%s %n"), NotImplementedException);
    EXPECT_THROW(ErrorHandler::errorParsing(std::string("100% %d%%")), ParsingException);
    std::string logged = readFile(file);
    EXPECT_NE(logged.find("\nError not implemented: %s %n\n"), std::string::npos) << logged;
    EXPECT_NE(logged.find("\nError during parsing: 100% %d%%\n"), std::string::npos) << logged;
}

TEST_F(LoggerTest, WarningBecomesOneStampedLineAppendedToTheFile) {
    std::string file = path("warn.log");
    {
        std::ofstream existing(file);
        existing << "earlier line\n";
    }
    ASSERT_EQ(init_logger(file.c_str(), 0), 0);
    testing::internal::CaptureStdout();
    std::time_t before = std::time(nullptr);
    log_message("WARNING", "disk %d%% full on %s", 90, "/tmp");
    std::time_t after = std::time(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), ""); // echo is off

    std::string logged = readFile(file);
    const std::string prefix = "earlier line\n";
    // Must be fatal: on a file shorter than the 13-character prefix, the substr call below would
    // throw.
    ASSERT_EQ(logged.compare(0, prefix.size(), prefix), 0) << logged;
    std::string line = logged.substr(prefix.size());
    std::string time;
    ASSERT_TRUE(fullMatch(line, STAMP + "WARNING - disk 90% full on /tmp\n", &time)) << line;

    // The stamp is the local wall-clock time of the call.
    std::tm stamp{};
    std::istringstream(time) >> std::get_time(&stamp, "%Y-%m-%d %H:%M:%S");
    // get_time leaves this field at 0, meaning no daylight saving time. With -1 mktime works it
    // out itself; otherwise a summer stamp could come out an hour off.
    stamp.tm_isdst = -1;
    std::time_t loggedAt = std::mktime(&stamp);
    EXPECT_GE(loggedAt, before - 1);
    EXPECT_LE(loggedAt, after + 1);
}

TEST_F(LoggerTest, EchoPrintsTheSameLineToStdout) {
    std::string file = path("echo.log");
    ASSERT_EQ(init_logger(file.c_str(), 1), 0);
    testing::internal::CaptureStdout();
    log_message("WARNING", "echo %s", "me");
    log_message("ERROR", "second");
    std::string echoed = testing::internal::GetCapturedStdout();
    std::string logged = readFile(file);
    EXPECT_TRUE(fullMatch(logged, STAMP + "WARNING - echo me\n" + STAMP + "ERROR - second\n"))
        << logged;
    EXPECT_EQ(echoed, logged);
}

// The parent directories do not exist, so opening fails even for a privileged user, whom a
// permission block might not stop.
TEST_F(LoggerTest, UnopenableLogAnswersMinusOneAndDropsMessages) {
    std::string earlier = path("earlier.log");
    ASSERT_EQ(init_logger(earlier.c_str(), 0), 0);
    std::string missing = path("no/such/dir/zkdb.log");
    EXPECT_EQ(init_logger(missing.c_str(), 1), -1);

    testing::internal::CaptureStdout();
    log_message("WARNING", "dropped");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), ""); // echo is silent without a file too
    EXPECT_FALSE(fs::exists(missing));
    EXPECT_EQ(readFile(earlier), ""); // the failed call replaced the earlier log
}

// There is no close between the two init calls, so the second alone must redirect output and turn
// the echo off.
TEST_F(LoggerTest, LaterInitReplacesFileAndEchoFlag) {
    std::string first = path("first.log");
    std::string second = path("second.log");
    ASSERT_EQ(init_logger(first.c_str(), 1), 0);
    ASSERT_EQ(init_logger(second.c_str(), 0), 0);
    testing::internal::CaptureStdout();
    log_message("WARNING", "to the second");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(readFile(first), "");
    EXPECT_TRUE(fullMatch(readFile(second), STAMP + "WARNING - to the second\n"));
}

TEST_F(LoggerTest, CloseStopsLoggingAndASecondCloseAnswersZero) {
    std::string file = path("close.log");
    ASSERT_EQ(init_logger(file.c_str(), 1), 0);
    testing::internal::CaptureStdout();
    log_message("WARNING", "kept");
    EXPECT_EQ(close_logger(), 0);
    EXPECT_EQ(close_logger(), 0);
    log_message("WARNING", "after close");
    std::string echoed = testing::internal::GetCapturedStdout();
    std::string logged = readFile(file);
    EXPECT_TRUE(fullMatch(logged, STAMP + "WARNING - kept\n")) << logged;
    EXPECT_EQ(echoed, logged);
}

} // namespace
} // namespace zelkor

namespace zelkor {
namespace {

TEST(ErrorRecorderTest, KeepsThisThreadsErrorLinesButNotTheRaisedOnes) {
    close_logger();
    ErrorRecorder outer;
    log_message("ERROR", "outer %d", 1);
    {
        ErrorRecorder inner;
        log_message("ERROR", "line %d : ", 3);
        log_message("WARNING", "not an error");
        log_message("ERROR", "   ");
        std::thread other([] { log_message("ERROR", "another thread"); });
        // Joining first guarantees that the other thread has already logged, so its absence from
        // the text is due to the thread and not to timing.
        other.join();
        EXPECT_THROW(ErrorHandler::errorParsing("aborting"), ParsingException);
        EXPECT_EQ(inner.text(), "line 3 :");
    }
    log_message("ERROR", "outer again");
    EXPECT_EQ(outer.text(), "outer 1\nouter again");
}

// Message and details are joined by one line break, and breaks inside the details stay. With empty
// details the exception class is still kept.
TEST(ErrorRecorderTest, RethrowKeepsTheKindAndPutsTheDetailsAfterTheMessage) {
    try {
        rethrowWithDetails(NotImplementedException("first line"), "where\nwhy");
    } catch (const NotImplementedException& error) {
        EXPECT_STREQ(error.what(), "first line\nwhere\nwhy");
        EXPECT_EQ(error.getCode(), NotImplementedException::CODE);
    }
    EXPECT_THROW(rethrowWithDetails(ParsingException("m"), ""), ParsingException);
}

} // namespace
} // namespace zelkor
