/*
 * Runs Datalog and SQL programs through an engine and checks what reaches standard output,
 * standard error, the log file and the schema. The fixture class gives each test an engine and a
 * log path: flags() feeds the engine a command line, runFile() adds a program file and captures
 * what run() prints, and schemaState() takes a snapshot to compare before and after a request.
 * Arguments are parsed before run(), because the input files come from them. Stored facts stay in
 * an engine between requests, so a test that needs an empty one calls freshEngine(). The logger is
 * closed before the log file is read.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "engine/zelkor_db.hpp"
#include "engine_fixtures.hpp"
#include "test_support.hpp"

namespace zelkor {
namespace {

using namespace engine_testing;
using testing_support::expectRaises;
using Lines = std::vector<std::string>;

// The fixtures directory: next to this file when its path is absolute, else found above the test binary
// (builds may name sources relative to the build directory).
std::filesystem::path fixturesDirectory() {
    // The compiler sets this to the path it was given, which may be relative and then need not
    // resolve from the directory the tests run in.
    std::filesystem::path here(__FILE__);
    if (here.is_absolute()) {
        return here.parent_path() / "fixtures";
    }
    // Climbs from the resolved path of the running binary and takes the first directory that has
    // the fixtures below it: /a/build/bin/t tries /a/build/bin, /a/build, then /a. The loop stops
    // at the root without trying it. /proc/self/exe exists on Linux; where it does not,
    // canonical() throws.
    for (auto dir = std::filesystem::canonical("/proc/self/exe").parent_path(); dir != dir.root_path();
         dir = dir.parent_path()) {
        auto candidate = dir / "tests" / "cpp" / "engine" / "fixtures";
        if (std::filesystem::is_directory(candidate)) {
            return candidate;
        }
    }
    // The last resort is a relative path, which resolves only if the tests run from the directory
    // that the path was relative to when compiling.
    return here.parent_path() / "fixtures";
}

// The search runs once, on the first call, and its result serves the rest of the process. The name
// is not checked, so a test can ask for a file that does not exist.
std::string fixture(const std::string& name) {
    static const std::filesystem::path directory = fixturesDirectory();
    return (directory / name).string();
}

// A final newline adds no empty line: "a\nb\n" gives a and b, and empty text gives an empty list,
// which is how a run that prints nothing is compared. Blank lines in between are kept.
Lines splitLines(const std::string& text) {
    Lines lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Works on its own copy, so the caller's list keeps its order. Duplicates stay, so a fact printed
// once too often still fails a comparison.
Lines sorted(Lines lines) {
    std::sort(lines.begin(), lines.end());
    return lines;
}

// A fresh engine on its own schema, as a file run makes it, with its own log file.
class RequestsTest : public ::testing::Test {
protected:
    // The process id keeps test binaries that run side by side from sharing a log. A leftover file
    // of that name is removed so that text found in the log comes from this test.
    RequestsTest()
        : engine(std::make_unique<ZelkorDB>(std::make_unique<Schema>("default"))),
          logPath(::testing::TempDir() + "requests_test_" + std::to_string(::getpid()) + ".log") {
        std::filesystem::remove(logPath);
    }
    // The logger is closed before its file is removed. The engine still exists at this point,
    // since members are destroyed after this body.
    ~RequestsTest() override {
        close_logger();
        std::filesystem::remove(logPath);
    }

    // An ASSERT returns from this function only, so after a failed parse the calling test goes on.
    // What the parser writes goes to string streams, which keeps it out of captured output and
    // puts its error text in the failure message.
    void flags(std::vector<std::string> args) {
        // Slot 0 is the program name, as in main(). For example, {"-i", "x"} becomes ZelkorDB -l
        // <log> -i x, five arguments.
        args.insert(args.begin(), {"ZelkorDB", "-l", logPath});
        // These pointers borrow from args, so args must neither grow nor go away before the parse
        // returns.
        std::vector<const char*> argv;
        for (const auto& arg : args) {
            argv.push_back(arg.c_str());
        }
        std::ostringstream out;
        std::ostringstream err;
        ASSERT_EQ(engine->parseArgs(int(argv.size()), argv.data(), out, err), 0) << err.str();
    }

    // Standard output of a file run.
    std::string runFile(const std::string& name, std::vector<std::string> extra = {}) {
        // EXPECT rather than ASSERT, because an ASSERT cannot be used in a function that returns a
        // value. The message names the path that was looked for.
        EXPECT_TRUE(std::filesystem::exists(fixture(name))) << fixture(name);
        std::vector<std::string> args = {"-i", fixture(name)};
        args.insert(args.end(), extra.begin(), extra.end());
        // Parsed before the capture starts, so the returned text holds only what run() prints.
        flags(args);
        ::testing::internal::CaptureStdout();
        // GoogleTest allows one capture of standard output at a time and aborts on a second. A run
        // that throws must therefore end its capture before the exception goes on to the caller.
        try {
            engine->run();
        } catch (...) {
            ::testing::internal::GetCapturedStdout();
            throw;
        }
        return ::testing::internal::GetCapturedStdout();
    }

    // Labels and row counts of every registered predicate.
    std::vector<std::pair<std::string, uint64_t>> schemaState() {
        std::vector<std::pair<std::string, uint64_t>> state;
        for (Predicate* predicate : engine->getSchema()->getPredicates()) {
            PredicateTables& tables = *engine->getSchema()->getPredicateTable(predicate);
            // Name, arity, visibility and column types go into one string, so a change to any of
            // them makes two snapshots differ. An output predicate edge of arity 2 starts as
            // "edge::2 output", followed by its two column types. Rows are compared by count, not
            // by value.
            std::string label = predicate->getLabel() + (predicate->isInternal() ? "" : " output");
            for (const LogicalType& type : tables.getTypes()) {
                label.append(" ").append(type.toString());
            }
            state.emplace_back(label, tables.getCount());
        }
        // Sorted so that the order in which the schema lists its predicates does not matter.
        std::sort(state.begin(), state.end());
        return state;
    }

    // A new engine: flags of earlier runs are sticky, so each file run of a table gets its own.
    void freshEngine() {
        // The new engine is built first, then the old one is destroyed together with its stored
        // facts. The log path stays the same.
        engine = std::make_unique<ZelkorDB>(std::make_unique<Schema>("default"));
    }

    std::unique_ptr<ZelkorDB> engine;
    std::string logPath;
};

TEST_F(RequestsTest, FileRunsPrintTheOutputPredicates) {
    // The flags follow the input file on the command line. With ordered set, the lines must come
    // in exactly this sequence; otherwise both sides are sorted before they are compared.
    struct Case {
        const char* file;
        std::vector<std::string> flags;
        Lines printed;
        bool ordered;
    };
    // Some files appear twice to show what one flag changes: edges_no_query.dl prints nothing by
    // itself but two facts with -a, and projection.dl prints p(1) twice but once with -d.
    const std::vector<Case> cases = {
        {"edges.dl", {}, {"edge(1,2).", "edge(2,3)."}, false},
        {"edges_no_query.dl", {}, {}, false},
        {"edges_no_query.dl", {"-a"}, {"edge(1,2).", "edge(2,3)."}, false},
        {"names.dl", {}, {"name(\"Ann Lee\").", "name(\"Bo\")."}, false},
        {"mixed_numbers.dl", {}, {"p(1.000000).", "p(2.500000)."}, false},
        {"ranges.dl", {}, {"pair(1,7,10).", "pair(2,7,10).", "pair(1,7,11).", "pair(2,7,11)."}, true},
        {"greet.dl", {}, {"greet(\"Ann Lee\").", "greet(\"Bo\")."}, false},
        {"projection.dl", {}, {"p(1).", "p(1)."}, false},
        {"projection.dl", {"-d"}, {"p(1)."}, false},
        {"assignment.dl", {}, {"k(5)."}, false},
        {"closure_two_ways.dl", {}, {"path(1,2).", "path(1,3).", "path(1,4).", "path(2,3).", "path(2,4).", "path(3,4)."},
         false},
        {"cycle.dl",
         {},
         {"path(1,1).", "path(1,2).", "path(1,3).", "path(2,1).", "path(2,2).", "path(2,3).", "path(3,1).",
          "path(3,2).", "path(3,3)."},
         false},
        {"even_odd.dl", {}, {"even(0).", "even(2).", "even(4).", "odd(1).", "odd(3).", "odd(5)."}, false},
        {"nonlinear.dl", {}, {"p(\"a\").", "p(\"b\").", "p(\"c\")."}, false},
        {"negation.dl", {}, {"p(1).", "p(3)."}, false},
        {"top_n.dl", {}, {"top(\"b\",9).", "top(\"c\",7)."}, false},
        {"sum.dl", {}, {"s(8)."}, false},
        {"widened.dl", {}, {"p(1.000000).", "p(2.500000)."}, false},
    };
    for (const Case& c : cases) {
        for (const char* threads : {"1", "8"}) {
            SCOPED_TRACE(std::string(c.file) + " -t " + threads);
            // Facts accumulate in an engine, so without this the run with eight threads would find
            // the rows of the run with one thread still stored.
            freshEngine();
            std::vector<std::string> extra = c.flags;
            extra.insert(extra.end(), {"-t", threads});
            Lines printed;
            // An exception fails this case alone: printed stays empty and the loop goes on to the
            // next case.
            EXPECT_NO_THROW(printed = splitLines(runFile(c.file, extra)));
            EXPECT_EQ(c.ordered ? printed : sorted(printed), c.ordered ? c.printed : sorted(c.printed));
        }
    }
}

// The facts this file prints are checked in the table above. Here only the log counts, and the
// test passes when neither text occurs in it.
TEST_F(RequestsTest, WideningAHeadAdvisesNoDirective) {
    // No directive sets a predicate's types, so the widening of p's stored rows advises none.
    runFile("widened.dl");
    close_logger();
    const std::string logged = readFile(logPath);
    EXPECT_EQ(logged.find("Casting predicate tables"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("directives"), std::string::npos) << logged;
}

// The same program runs without and with -d. Without it the repeated fact is stored and printed
// twice, giving three lines; with it there are two.
TEST_F(RequestsTest, DistinctRunPrintsEachFactOnce) {
    std::string twice = ::testing::TempDir() + "twice_" + std::to_string(::getpid()) + ".dl";
    {
        // The enclosing block closes the stream, which writes the text out before the engine opens
        // the file.
        std::ofstream out(twice);
        out << "edge(1,2). edge(1,2). edge(2,3). edge(X,Y)?\n";
    }
    flags({"-i", twice});
    ::testing::internal::CaptureStdout();
    engine->run();
    EXPECT_EQ(sorted(splitLines(::testing::internal::GetCapturedStdout())),
              (Lines{"edge(1,2).", "edge(1,2).", "edge(2,3)."}));
    freshEngine();
    flags({"-i", twice, "-d"});
    ::testing::internal::CaptureStdout();
    engine->run();
    EXPECT_EQ(sorted(splitLines(::testing::internal::GetCapturedStdout())), (Lines{"edge(1,2).", "edge(2,3)."}));
    std::filesystem::remove(twice);
}

TEST_F(RequestsTest, FailedRequestsRaiseAndLeaveTheSchemaAsItWas) {
    // The check receives the run as a callable and asserts both the exception type and its
    // message. Wrapping it in std::function lets cases with different exception types share one
    // table.
    struct Case {
        const char* file;
        std::function<void(const std::function<void()>&)> check;
    };
    // The message is captured by value because the inner lambda outlives this call. The pointer
    // stays valid, since the cases pass string literals.
    auto parsing = [](const char* message) {
        return [message](const std::function<void()>& action) { expectRaises<ParsingException>(action, message); };
    };
    auto notImplemented = [](const char* message) {
        return [message](const std::function<void()>& action) {
            expectRaises<NotImplementedException>(action, message);
        };
    };
    const std::vector<Case> cases = {
        {"self_negation.dl", notImplemented("Unstratified predicates currently not supported :(\nThe cycle of p/1 goes "
                                            "through a negation or an aggregate\nIn rule: p(X) :- e(X), not p(X).")},
        {"negative_cycle.dl",
         notImplemented("Unstratified predicates currently not supported :(\nThe cycle of p/1, q/1, r/1 goes through a "
                        "negation or an aggregate\nIn rule: q(X) :- e(X), not r(X).")},
        {"constraint.dl", notImplemented("Constraints rules currently not supported :(")},
        {"constraint_over_facts.dl", notImplemented("Constraints rules currently not supported :(")},
        {"unsafe.dl", parsing("aborting due to unsafe rule.")},
        {"missing_dot.dl", parsing("aborting due to parser errors.")},
        {"does_not_exist.dl", parsing("aborting due to parser errors.")},
        {"sql.dl", parsing("aborting due to incorrect sql.")},
    };
    // Facts of an earlier request stay as they were.
    engine->runFromInputString("e(7). out(1). out(X)?");
    // Taken once and compared after each case, so anything a failed run leaves behind shows up at
    // that case.
    const auto before = schemaState();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // A missing file and a syntax error raise the same message, so a lost missing_dot.dl would
        // otherwise still pass.
        EXPECT_EQ(std::filesystem::exists(fixture(c.file)), std::string(c.file) != "does_not_exist.dl");
        flags({"-i", fixture(c.file)});
        ::testing::internal::CaptureStderr();
        ::testing::internal::CaptureStdout();
        c.check([&] { engine->run(); });
        std::string printed = ::testing::internal::GetCapturedStdout();
        std::string errors = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(printed.empty()) << printed;
        EXPECT_FALSE(errors.empty()) << "the handler writes its line on stderr";
        EXPECT_EQ(schemaState(), before);
    }
}

// The list given to runFiles() applies to that call alone: ranges.dl runs while edges.dl stays the
// configured input.
TEST_F(RequestsTest, RunOverGivenFilesLeavesTheInputFilesAlone) {
    flags({"-i", fixture("edges.dl")});
    ::testing::internal::CaptureStdout();
    engine->runFiles({fixture("ranges.dl")});
    EXPECT_EQ(splitLines(::testing::internal::GetCapturedStdout()),
              (Lines{"pair(1,7,10).", "pair(2,7,10).", "pair(1,7,11).", "pair(2,7,11)."}));
    EXPECT_EQ(engine->inputFiles, Lines{fixture("edges.dl")});
    // An empty list is an error and does not fall back on the configured edges.dl.
    expectRaises<GenericException>([&] { engine->runFiles({}); }, "No input files.");
}

TEST_F(RequestsTest, EmptyTextReadsTheInputFiles) {
    flags({"-i", fixture("edges.dl")});
    // Empty text stands for the files given with -i. The capture starts after this call, so the
    // checked text comes from print() alone, which shows that the facts were stored.
    engine->runFromInputString("");
    ::testing::internal::CaptureStdout();
    engine->print();
    EXPECT_EQ(sorted(splitLines(::testing::internal::GetCapturedStdout())), (Lines{"edge(1,2).", "edge(2,3)."}));
}

TEST_F(RequestsTest, RunWithoutInputFilesRaises) {
    // The command line still holds the program name and the log path, but no -i.
    flags({});
    expectRaises<GenericException>([&] { engine->run(); }, "No input files.");
}

TEST_F(RequestsTest, ParseErrorsAreLoggedWithTheirCause) {
    // Each text in logged must occur somewhere in the log; their order is not checked.
    struct Case {
        const char* file;
        std::vector<std::string> logged;
    };
    const std::vector<Case> cases = {
        {"unsafe.dl",
         {"  - ERROR - Error: --> Safety Error: p(X) :- q(Y). No positive atom binds X \n",
          "\nError during parsing: aborting due to unsafe rule."}},
        {"missing_dot.dl", {"syntax error, unexpected $end, expecting DOT"}},
        {"does_not_exist.dl", {"Can't open input"}},
        {"sql.dl", {"  - ERROR - Error: Predicate 't' not found in schema. \n",
                    "\nError during parsing: aborting due to incorrect sql."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // Removed for each case so that a message logged by the previous file cannot satisfy this
        // one. The logger was closed at the end of the previous round, and flags() names the path
        // again.
        std::filesystem::remove(logPath);
        flags({"-i", fixture(c.file)});
        ::testing::internal::CaptureStderr();
        EXPECT_THROW(engine->run(), ParsingException);
        ::testing::internal::GetCapturedStderr();
        close_logger();
        const std::string log = readFile(logPath);
        for (const std::string& line : c.logged) {
            EXPECT_NE(log.find(line), std::string::npos) << "missing \"" << line << "\" in\n" << log;
        }
        if (std::string(c.file) == "unsafe.dl") {
            // "[YYYY-MM-DD HH:MM:SS]  - ERROR - ..."
            ASSERT_GE(log.size(), 22u);
            // The time itself varies, so only its frame is checked: the bracket at 0, 19
            // characters of date and time at 1 to 19, then "] " at 20 and 21. That needs at least
            // 22 characters, and substr(20, 2) would throw on a log shorter than 20.
            EXPECT_EQ(log[0], '[');
            EXPECT_EQ(log.substr(20, 2), "] ");
        }
    }
}

TEST_F(RequestsTest, PrintProgramPrintsTheRulesAndStoresNothing) {
    struct Case {
        const char* file;
        Lines printed;
    };
    // Directives are printed too, ahead of the rule they belong to, as the limit and the ordering
    // of top_n.dl show.
    const std::vector<Case> cases = {
        {"closure.dl", {"path(X,Y) :- edge(X,Y).", "path(X,Y) :- path(X,Z), edge(Z,Y)."}},
        {"top_n.dl", {"#limit 2", "#order_by S DESC", "top(N,S) :- score(N,S)."}},
    };
    const auto before = schemaState();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(splitLines(runFile(c.file, {"--print-program"})), c.printed);
        EXPECT_EQ(schemaState(), before);
    }
    std::string text = readFile(fixture("closure.dl"));
    ::testing::internal::CaptureStdout();
    // The --print-program flag from the file runs is still set on this engine, so a program given
    // as text is printed the same way and stores nothing either.
    engine->runFromInputString(text);
    EXPECT_EQ(splitLines(::testing::internal::GetCapturedStdout()), cases[0].printed);
    EXPECT_EQ(schemaState(), before);
}

TEST_F(RequestsTest, ExplainReturnsTheRulesAndLeavesTheSchemaAlone) {
    // Stores an edge predicate that the explained rules also name, so a change to its rows or
    // types would show in the snapshot.
    engine->runFromInputString("edge(5,6). edge(X,Y)?");
    const auto before = schemaState();
    std::string text = readFile(fixture("closure.dl"));
    EXPECT_EQ(engine->explainFromInputString(text), "path(X,Y) :- edge(X,Y).\npath(X,Y) :- path(X,Z), edge(Z,Y).\n");
    EXPECT_EQ(schemaState(), before);
    // Only rules are returned, so a text made of facts gives an empty string.
    EXPECT_EQ(engine->explainFromInputString("e(1). e(2.5)."), "");
    EXPECT_EQ(schemaState(), before) << "facts of an explained text are not stored";
    ::testing::internal::CaptureStderr();
    // Nothing in the body binds X, so the rule is refused here just as in a run.
    EXPECT_THROW(engine->explainFromInputString("p(X) :- q(Y)."), ParsingException);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(schemaState(), before);
}

TEST_F(RequestsTest, FactsAccumulateAcrossRequests) {
    // The query makes p an output predicate, and that lasts: p(2) of the next request is printed
    // without a new query, while q, never queried, is not.
    engine->runFromInputString("p(1). p(X)?");
    engine->runFromInputString("p(2). q(3).");
    ::testing::internal::CaptureStdout();
    engine->print();
    EXPECT_EQ(sorted(splitLines(::testing::internal::GetCapturedStdout())), (Lines{"p(1).", "p(2)."}));
    ::testing::internal::CaptureStderr();
    // The fact is valid but the rule is unsafe, and the request fails as a whole. Had 2.5 widened
    // the column, the rows would print as p(1.000000) and p(2.000000).
    EXPECT_THROW(engine->runFromInputString("p(2.5). r(X) :- s(Y)."), ParsingException);
    ::testing::internal::GetCapturedStderr();
    ::testing::internal::CaptureStdout();
    engine->print();
    EXPECT_EQ(sorted(splitLines(::testing::internal::GetCapturedStdout())), (Lines{"p(1).", "p(2)."}))
        << "the failed request neither added its fact nor widened the column";
}


// Helper predicates of a SQL request ("#p_0", ...) are named afresh by every request: rows one request derived
// into them must not reach the next one, which reuses the names.
TEST_F(RequestsTest, HelperPredicatesDoNotOutliveTheirRequest) {
    engine->runFromInputString("e(1,2). e(2,3). g(2,9). e(X,Y)? g(X,Y)?");
    // Selects the first-column values that do not occur in the second column. For e these are 1
    // and 2 against 2 and 3, leaving 1; for g it is 2 against 9, leaving 2.
    auto query = [](const std::string& table) {
        return "%@sql\nSELECT a.x FROM " + table + "(x, y) AS a WHERE a.x NOT IN (SELECT b.y FROM " + table +
               "(x, y) AS b)";
    };
    engine->runFromInputString(query("e"));
    // If the values 2 and 3 from the second column of e still counted here, 2 would be excluded
    // and query(2) would be missing.
    engine->runFromInputString(query("g"));
    ::testing::internal::CaptureStdout();
    engine->print();
    EXPECT_EQ(sorted(splitLines(::testing::internal::GetCapturedStdout())),
              (Lines{"e(1,2).", "e(2,3).", "g(2,9).", "query(1).", "query(2)."}));
    for (Predicate* predicate : engine->getSchema()->getPredicates()) {
        // Searching backwards from position 0 can match only at the start, so this tests for the
        // prefix.
        EXPECT_FALSE(predicate->isInternal() && std::string(predicate->getName()).rfind("#p_", 0) == 0)
            << predicate->getName();
    }
}

} // namespace
} // namespace zelkor
