/*
 * Feeds command lines to parseArgs and checks the stored settings, the two output streams and
 * whether a log file appeared. The fixture keeps one engine object per test, so repeated parse()
 * calls show which settings are reset and which carry over. The logger is global to the process,
 * which is why tests close it before they read, remove or reopen a log file.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "engine/zelkor_db.hpp"
#include "engine_fixtures.hpp"

namespace zelkor {
namespace {

using engine_testing::countOccurrences;

// The standard lets hardware_concurrency return 0 when the count is unknown; the expected default
// is then one thread.
uint64_t hardwareThreads() {
    unsigned int count = std::thread::hardware_concurrency();
    return count == 0 ? 1 : count;
}

// A facade on its own schema, with the text that parseArgs writes.
class FlagsTest : public ::testing::Test {
protected:
    // The process id in the name keeps test processes that run side by side apart. A leftover file
    // is removed because logOpened() takes the existence of the file as proof that the log was
    // opened.
    FlagsTest() : db(std::make_unique<Schema>("default")) {
        logPath = ::testing::TempDir() + "flags_test_" + std::to_string(::getpid()) + ".log";
        std::filesystem::remove(logPath);
    }
    // The logger is closed first so that the file is no longer in use when it is removed.
    ~FlagsTest() override {
        close_logger();
        std::filesystem::remove(logPath);
    }

    // Clears both streams, so their content belongs to the latest call, and puts a program name in
    // front as argv[0]. The pointers are collected after that insertion, since it moves the
    // strings.
    int parse(std::vector<std::string> args) {
        out.str("");
        err.str("");
        args.insert(args.begin(), "ZelkorDB");
        std::vector<const char*> argv;
        for (const auto& arg : args) {
            argv.push_back(arg.c_str());
        }
        return db.parseArgs(int(argv.size()), argv.data(), out, err);
    }
    bool logOpened() const { return std::filesystem::exists(logPath); }

    ZelkorDB db;
    std::string logPath;
    std::ostringstream out;
    std::ostringstream err;
};

TEST_F(FlagsTest, NoArgumentsGiveTheDefaultsAndOpenTheLog) {
    // The default log name is relative, so the test works from the temporary directory and returns
    // at the end. The checks in between are non-fatal, so a failed one does not skip the return.
    auto previous = std::filesystem::current_path();
    std::filesystem::current_path(::testing::TempDir());
    std::filesystem::remove("zkdb.log");
    EXPECT_EQ(parse({}), 0);
    EXPECT_EQ(db.logFile, "zkdb.log");
    EXPECT_TRUE(std::filesystem::exists("zkdb.log"));
    close_logger();
    std::filesystem::remove("zkdb.log");
    std::filesystem::current_path(previous);
    EXPECT_EQ(db.threads, hardwareThreads());
    EXPECT_TRUE(db.inputFiles.empty());
    // The qualified name selects the printProgram member that belongs to ClientContext.
    for (bool flag : {db.printLog, db.printAll, db.printProfiling, db.distinctAll, db.ClientContext::printProgram}) {
        EXPECT_FALSE(flag);
    }
    EXPECT_TRUE(out.str().empty());
    EXPECT_TRUE(err.str().empty());
}

TEST_F(FlagsTest, ThreadsAreReadAgainOnEveryCall) {
    // Separates the stored number from the workers actually used: "-t 0" is stored as 0 but still
    // gives one worker.
    struct Case {
        std::vector<std::string> args;
        uint64_t threads;
        uint64_t workers;
    };
    // The order matters: the empty command line follows two calls with 4, so it proves that the
    // thread count returns to the default instead of sticking.
    const std::vector<Case> cases = {
        {{"-t", "4"}, 4, 4},
        {{"--threads", "4"}, 4, 4},
        {{}, hardwareThreads(), hardwareThreads()},
        {{"-t", "0"}, 0, 1},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-l", logPath});
        EXPECT_EQ(parse(args), 0);
        EXPECT_EQ(db.threads, c.threads);
        EXPECT_EQ(db.getWorkerCount(), c.workers);
    }
}

TEST_F(FlagsTest, FlagsAndInputFilesStickAcrossCalls) {
    EXPECT_EQ(parse({"-i", "a.dl", "b.dl", "-p", "-a", "-d", "-r", "--print-program", "-l", logPath}), 0);
    // The first pass checks the full command line, the second checks the state after a call that
    // named nothing but the log.
    for (int call = 0; call < 2; call++) {
        EXPECT_EQ(db.inputFiles, (std::vector<std::string>{"a.dl", "b.dl"}));
        for (bool flag : {db.printLog, db.printAll, db.printProfiling, db.distinctAll, db.ClientContext::printProgram}) {
            EXPECT_TRUE(flag);
        }
        // The log is still open from the previous call, and the next one opens the same path
        // again.
        close_logger();
        EXPECT_EQ(parse({"-l", logPath}), 0);
    }
    // A new list replaces the old one: c.dl alone remains, not three files.
    EXPECT_EQ(parse({"--input-files", "c.dl", "-l", logPath}), 0);
    EXPECT_EQ(db.inputFiles, std::vector<std::string>{"c.dl"});
    EXPECT_EQ(db.logFile, logPath);
}

TEST_F(FlagsTest, HelpListsExactlyTheOptionsAndOpensNoLog) {
    // The log option comes before -h, so the missing file shows that help wins even over a log
    // path already given.
    EXPECT_EQ(parse({"-l", logPath, "-h"}), 0);
    EXPECT_FALSE(logOpened());
    const std::string help = out.str();
    EXPECT_NE(help.find("Zelkor"), std::string::npos);
    for (const char* text : {"-l,--log-file", "Log file", "-p,--print-log", "Print log", "--print-program",
                             "Print only the datalog program", "-i,--input-files", "Single shot run", "-t,--threads",
                             "Numbers of threads", "-a,--print-all", "Print all predicates", "-r,--print-profiling",
                             "Print profilings", "-d,--distinct", "Set distinct all the predicates", "-h,--help",
                             "Print this help message and exit"}) {
        EXPECT_NE(help.find(text), std::string::npos) << text;
    }
    // One line per option: the eight plus -h.
    std::istringstream lines(help);
    int optionLines = 0;
    for (std::string line; std::getline(lines, line);) {
        // An option line is indented and its first visible character is a dash. The npos test must
        // come first, because it keeps line[first] from being evaluated on a blank line.
        size_t first = line.find_first_not_of(' ');
        optionLines += first != std::string::npos && first > 0 && line[first] == '-';
    }
    EXPECT_EQ(optionLines, 9) << help;
    EXPECT_TRUE(err.str().empty());
}

TEST_F(FlagsTest, BadCommandLinesFailWithAMessageAndNoLog) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--bogus"}, {"-t", "x"}, {"-t"}, {"-t", "-3"}, {"-i"}, {"-l"}}) {
        std::vector<std::string> withLog = {"-l", logPath};
        withLog.insert(withLog.end(), args.begin(), args.end());
        // A bare "-l" has to be the whole command line; after another "-l" with a path it would no
        // longer be the plain missing-value case.
        if (args == std::vector<std::string>{"-l"}) {
            withLog = args;
        }
        EXPECT_NE(parse(withLog), 0) << args[0];
        EXPECT_FALSE(err.str().empty()) << args[0];
        EXPECT_TRUE(out.str().empty()) << args[0];
        EXPECT_FALSE(logOpened()) << args[0];
        // The same object goes through all the bad lines, so a rejected "-t" must leave the
        // default count in place each time.
        EXPECT_EQ(db.threads, hardwareThreads()) << "defaults are stored before parsing";
    }
}

TEST_F(FlagsTest, RefusalsOfAValueShowTheValueAndWhatWasExpected) {
    // This folder must not exist, and the last check makes sure that the failed attempt to open a
    // log did not create it.
    const std::string missingFolder = ::testing::TempDir() + "no_such_folder_" + std::to_string(::getpid());
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> parts;
    };
    // The message names the short option even when the long one was typed. The twenty-digit value
    // is larger than 18446744073709551615, the highest 64-bit unsigned number, so it covers
    // overflow rather than bad characters.
    const std::vector<Case> cases = {
        {{"-t", "abc"}, {"-t expects a number of threads, got \"abc\""}},
        {{"-t", "-3"}, {"-t expects a number of threads, got \"-3\""}},
        {{"--threads", "4x"}, {"-t expects a number of threads, got \"4x\""}},
        {{"-t", "99999999999999999999"}, {"got \"99999999999999999999\""}},
        {{"-l", missingFolder + "/zkdb.log"},
         {"Could not open log file \"" + missingFolder + "/zkdb.log\"", "No such file or directory"}},
        {{"-l", ::testing::TempDir()}, {"Could not open log file", "Is a directory"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        std::vector<std::string> args = c.args;
        // The thread cases get a usable log path, so that an opened log could be noticed. The "-l"
        // cases already carry the path under test.
        if (args[0] != "-l") {
            args.insert(args.end(), {"-l", logPath});
        }
        EXPECT_NE(parse(args), 0);
        EXPECT_TRUE(out.str().empty());
        for (const std::string& part : c.parts) {
            EXPECT_NE(err.str().find(part), std::string::npos) << err.str();
        }
        // Nothing of the command line the message does not come from.
        EXPECT_EQ(err.str().find("--help"), std::string::npos) << err.str();
        EXPECT_FALSE(logOpened());
        // Even where a valid path was given, a refused command line leaves the default log name
        // stored.
        EXPECT_EQ(db.logFile, "zkdb.log");
        EXPECT_EQ(db.threads, hardwareThreads());
    }
    EXPECT_FALSE(std::filesystem::exists(missingFolder));
}

TEST_F(FlagsTest, PrintLogEchoesLogLinesOnStandardOutput) {
    // The run without -p has to come first, because the flag sticks once it is set.
    EXPECT_EQ(parse({"-l", logPath}), 0);
    log_message("INFO", "quiet line %d", 1);
    close_logger();
    EXPECT_EQ(countOccurrences(engine_testing::readFile(logPath), "quiet line 1"), 1u);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(parse({"-l", logPath, "-p"}), 0);
    log_message("INFO", "echoed line %d", 2);
    // Closing before the captured text is fetched ends the logger's output, so the echoed line is
    // counted in its final state.
    close_logger();
    std::string echoed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(countOccurrences(echoed, "echoed line 2"), 1u);
}

} // namespace
} // namespace zelkor
