/*
 * Runs small logic programs through the whole engine and compares the printed facts, or the raised
 * error, with what is expected. A fixture builds an engine on an empty schema, a request goes in
 * through runFromInputString, and facts() prints the engine into a temporary file and filters that
 * text by predicate name. Some tests look past the printed text into the stored chunks, column
 * types and cached join tables. The last three tests send several requests to one engine on
 * purpose, because what survives a successful or failed request is their subject. Elsewhere a new
 * engine separates the programs, which reuse names such as p, q and e.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/error_handler.hpp"
#include "engine/zelkor_db.hpp"
#include "engine_fixtures.hpp"
#include "test_support.hpp"

namespace zelkor {
namespace {

using Lines = std::vector<std::string>;

// Runs programs on a fresh engine with every predicate an output predicate and reads back the printed facts.
class EvaluationTest : public ::testing::Test {
protected:
    // One worker is the starting point; tests that vary the thread count call fresh() again and
    // discard this engine.
    void SetUp() override { fresh("1"); }
    // parseArgs opens the log, so it is closed here before the fixture's members are destroyed.
    void TearDown() override { close_logger(); }

    // Declared before the engine, so it is destroyed after it, and log.path stays valid for every
    // call of fresh().
    engine_testing::TestLogName log{"evaluation_test"};

    // With `distinct`, "-d": every predicate is a set, so a recursion's head keeps its tables after the request.
    void fresh(const std::string& threads, bool distinct = false) {
        // Assigning the pointer destroys the previous engine, so no facts, rules or flags from an
        // earlier program reach the next one.
        engine = std::make_unique<ZelkorDB>(std::make_unique<Schema>("default"));
        // argv holds bare pointers into log.path and threads, which both outlive the parseArgs
        // call. The "-a" matters to facts(): it asks for every predicate to be printed, and
        // without it a missing line would not prove that a predicate is empty.
        std::vector<const char*> argv = {"ZelkorDB", "-l", log.path.c_str(), "-a", "-t", threads.c_str()};
        if (distinct) {
            argv.push_back("-d");
        }
        std::ostringstream out;
        std::ostringstream err;
        // A failed ASSERT in a helper returns from the helper alone; the calling test is marked
        // failed but carries on.
        ASSERT_EQ(engine->parseArgs(int(argv.size()), argv.data(), out, err), 0) << err.str();
    }

    // The printed facts of `name`, sorted.
    Lines facts(const std::string& name) {
        // print() wants a C stream, so the text goes through a temporary file, which disappears
        // when it is closed. The rewind is required between writing and reading the same stream.
        std::FILE* file = std::tmpfile();
        engine->print(file);
        std::rewind(file);
        Lines lines;
        char buffer[4096];
        // The parenthesis belongs to the prefix so that a name does not match longer ones: "p("
        // rejects "pl(1,2)." and "pn(1,2).".
        const std::string prefix = name + "(";
        // One read takes at most 4095 characters. A longer printed fact would arrive in pieces,
        // and just its first piece would match the prefix, so facts in these tests must stay
        // shorter than that.
        while (std::fgets(buffer, sizeof buffer, file)) {
            std::string line(buffer);
            if (!line.empty() && line.back() == '\n') {
                line.pop_back();
            }
            if (line.compare(0, prefix.size(), prefix) == 0) {
                lines.push_back(line);
            }
        }
        std::fclose(file);
        // The order is that of text, not of numbers: "t(12)." comes before "t(6).". Duplicates are
        // kept, so a comparison also checks how often a fact was derived.
        std::sort(lines.begin(), lines.end());
        return lines;
    }

    std::unique_ptr<ZelkorDB> engine;
};

// Takes its argument by value, so the caller's expected list stays unsorted and can be reused for
// the next thread count.
Lines sorted(Lines lines) {
    std::sort(lines.begin(), lines.end());
    return lines;
}

// A program with the lines expected for some of its predicates. A predicate absent from the map is
// not checked, while one mapped to an empty list must print nothing, as c0 does.
struct ProgramCase {
    std::string program;
    std::map<std::string, Lines> expected;
};

// The table is built on the first call and shared afterwards, so callers must treat the returned
// reference as read-only data.
const std::vector<ProgramCase>& programCases() {
    // Repeated lines are deliberate. Projecting q(1,2) and q(1,3) onto the first column gives p(1)
    // twice, because a plain rule keeps a bag. Aggregates work on distinct terms: v(5), v(5), v(3)
    // sums to 5 + 3 = 8, and adding #ID to the term tells the equal rows apart, giving 13.
    // Recursive predicates are sets, so the three-edge cycle ends with exactly 3 * 3 = 9 pairs. A
    // count over a predicate without facts yields no row, not a zero.
    static const std::vector<ProgramCase> cases = {
        {"a(1,2). a(3,4). b(2,9). b(2,8). b(5,7). j(X,Z) :- a(X,Y), b(Y,Z). j2(X,Z) :- a(X,Y), b(W,Z), Y == W.",
         {{"j", {"j(1,8).", "j(1,9)."}}, {"j2", {"j2(1,8).", "j2(1,9)."}}}},
        {"e(1,2,3). e(1,3,3). f(1,2). k(X,Y,Z) :- e(X,Y,Z), f(X,Y).", {{"k", {"k(1,2,3)."}}}},
        {"a(1). a(2). b(7). cp(X,Y) :- a(X), b(Y).", {{"cp", {"cp(1,7).", "cp(2,7)."}}}},
        {"e(1,1). e(1,2). e(2,2). c(X) :- e(X,2). self(X) :- e(X,X).",
         {{"c", {"c(1).", "c(2)."}}, {"self", {"self(1).", "self(2)."}}}},
        {"emp(ann,x). emp(bob,y). inx(N) :- emp(N,x). h(N,5) :- emp(N,y).",
         {{"inx", {"inx(\"ann\")."}}, {"h", {"h(\"bob\",5)."}}}},
        {"q(1). q(2). q(3). big(X) :- q(X), X > 1. ne(X) :- q(X), X != 2. o(X) :- q(X), X = 1 OR X = 3. "
         "lt(X,Y) :- q(X), q(Y), X < Y.",
         {{"big", {"big(2).", "big(3)."}},
          {"ne", {"ne(1).", "ne(3)."}},
          {"o", {"o(1).", "o(3)."}},
          {"lt", {"lt(1,2).", "lt(1,3).", "lt(2,3)."}}}},
        {"q(1). q(2). q(3). r(X,Y) :- q(X), Y = X * 2 + 1. s(Y) :- q(X), Y = 1 + X * 2. "
         "t(Y) :- q(X), Y = (X + 1) * 3. d(Z) :- q(X), Z = X - 5. w(X + 1) :- q(X).",
         {{"r", {"r(1,3).", "r(2,5).", "r(3,7)."}},
          {"s", {"s(3).", "s(5).", "s(7)."}},
          {"t", {"t(12).", "t(6).", "t(9)."}},
          {"d", {"d(-2).", "d(-3).", "d(-4)."}},
          {"w", {"w(2).", "w(3).", "w(4)."}}}},
        {"f(1.5). g(Y) :- f(X), Y = X * 2. k(X) :- X = 5.", {{"g", {"g(3.000000)."}}, {"k", {"k(5)."}}}},
        {"r(1). r(2). r(3). q(2). t(2,1). n1(X) :- r(X), not q(X). n2(X) :- not q(X), r(X). "
         "n3(X,Y) :- r(X), not q(X), r(Y), Y < X. n4(X,Y) :- r(X), not t(X,Y), r(Y). n5(X) :- r(X), not g(X).",
         {{"n1", {"n1(1).", "n1(3)."}},
          {"n2", {"n2(1).", "n2(3)."}},
          {"n3", {"n3(3,1).", "n3(3,2)."}},
          {"n4", {"n4(1,1).", "n4(1,2).", "n4(1,3).", "n4(2,2).", "n4(2,3).", "n4(3,1).", "n4(3,2).", "n4(3,3)."}},
          {"n5", {"n5(1).", "n5(2).", "n5(3)."}}}},
        {"e(1). e(2). e(2). c(N) :- N = #count{X : e(X)}.", {{"c", {"c(2)."}}}},
        {"v(5). v(5). v(3). s(S) :- S = #sum{X : v(X)}. s2(S) :- S = #sum{X, #ID : v(X)}.",
         {{"s", {"s(8)."}}, {"s2", {"s2(13)."}}}},
        {"d(x). d(y). emp(a,x,10). emp(b,x,20). emp(c,y,7). tot(D,S) :- d(D), S = #sum{W, E : emp(E,D,W)}.",
         {{"tot", {"tot(\"x\",30).", "tot(\"y\",7)."}}}},
        {"q(a,1). q(a,2). q(b,5). g(G,S) :- S = #sum{W ; G : q(G,W)}.",
         {{"g", {"g(\"a\",3).", "g(\"b\",5)."}}}},
        {"g(a). g(b). m(a,1). m(a,2). m(b,1). big(G) :- g(G), #count{X : m(G,X)} > 1.",
         {{"big", {"big(\"a\")."}}}},
        {"v(5). v(3). v(9). mm(L,H) :- L = #min{X : v(X)}, H = #max{X : v(X)}. "
         "st(C,S) :- (C,S) = #[count,sum]{X : v(X)}.",
         {{"mm", {"mm(3,9)."}}, {"st", {"st(3,17)."}}}},
        {"c0(N) :- N = #count{X : none(X)}.", {{"c0", {}}}},
        {"score(a,5). score(b,9). score(c,7).\n#limit 2\n#order_by S desc\ntop(N,S) :- score(N,S).\n",
         {{"top", {"top(\"b\",9).", "top(\"c\",7)."}}}},
        {"edge(1,2). edge(2,3). edge(3,4). pl(X,Y) :- edge(X,Y). pl(X,Y) :- pl(X,Z), edge(Z,Y). "
         "pr(X,Y) :- edge(X,Y). pr(X,Y) :- edge(X,Z), pr(Z,Y). pn(X,Y) :- edge(X,Y). pn(X,Y) :- pn(X,Z), pn(Z,Y).",
         {{"pl", {"pl(1,2).", "pl(1,3).", "pl(1,4).", "pl(2,3).", "pl(2,4).", "pl(3,4)."}},
          {"pr", {"pr(1,2).", "pr(1,3).", "pr(1,4).", "pr(2,3).", "pr(2,4).", "pr(3,4)."}},
          {"pn", {"pn(1,2).", "pn(1,3).", "pn(1,4).", "pn(2,3).", "pn(2,4).", "pn(3,4)."}}}},
        {"edge(1,2). edge(2,3). edge(3,1). pl(X,Y) :- edge(X,Y). pl(X,Y) :- pl(X,Z), edge(Z,Y). "
         "pr(X,Y) :- edge(X,Y). pr(X,Y) :- edge(X,Z), pr(Z,Y). pn(X,Y) :- edge(X,Y). pn(X,Y) :- pn(X,Z), pn(Z,Y).",
         {{"pl", {"pl(1,1).", "pl(1,2).", "pl(1,3).", "pl(2,1).", "pl(2,2).", "pl(2,3).", "pl(3,1).", "pl(3,2).",
                  "pl(3,3)."}},
          {"pr", {"pr(1,1).", "pr(1,2).", "pr(1,3).", "pr(2,1).", "pr(2,2).", "pr(2,3).", "pr(3,1).", "pr(3,2).",
                  "pr(3,3)."}},
          {"pn", {"pn(1,1).", "pn(1,2).", "pn(1,3).", "pn(2,1).", "pn(2,2).", "pn(2,3).", "pn(3,1).", "pn(3,2).",
                  "pn(3,3)."}}}},
        {"p(a). e(a,a,b). e(a,b,c). p(X) :- p(Y), p(Z), e(Y,Z,X).", {{"p", {"p(\"a\").", "p(\"b\").", "p(\"c\")."}}}},
        {"succ(0,1). succ(1,2). succ(2,3). succ(3,4). succ(4,5). even(0). odd(Y) :- even(X), succ(X,Y). "
         "even(Y) :- odd(X), succ(X,Y).",
         {{"even", {"even(0).", "even(2).", "even(4)."}}, {"odd", {"odd(1).", "odd(3).", "odd(5)."}}}},
        {"a(1). b(1). b(300). j(X) :- a(X), b(X).", {{"j", {"j(1)."}}}},
        // Keys of different types join by value, both ways, for joins and anti-joins.
        {"a(2). a(3). b(2.0). b(2.5). j(X) :- a(X), b(X). k(X) :- b(X), a(X). n(X) :- a(X), not b(X). "
         "m(X) :- b(X), not a(X).",
         {{"j", {"j(2)."}}, {"k", {"k(2.000000)."}}, {"n", {"n(3)."}}, {"m", {"m(2.500000)."}}}},
        // The recursive head widens while its stratum runs.
        {"p(1). e(1,2). e(2,300). e(300,70000). e(70000,2.5). p(Y) :- p(X), e(X,Y).",
         {{"p", {"p(1.000000).", "p(2.000000).", "p(2.500000).", "p(300.000000).", "p(70000.000000)."}}}},
        {"e(1). e(2). e(3). f(2). q(X) :- f(X). p(X) :- e(X), not q(X).", {{"p", {"p(1).", "p(3)."}}}},
        {"r(1). r(2). q(1). p(X) :- not q(X), r(X).", {{"p", {"p(2)."}}}},
        {"p(1). q(2.5). p(X) :- q(X).", {{"p", {"p(1.000000).", "p(2.500000)."}}}},
        {"q(1,2). q(1,3). p(X) :- q(X,Y).", {{"p", {"p(1).", "p(1)."}}}},
        {"v(1). v(2). a(A) :- A = #avg{X : v(X)}.", {{"a", {"a(1.500000)."}}}},
        // An atom without variables is pruned, yet still gates the rule: it holds once while p has rows.
        {"p(1,2). p(3,4). h(1) :- p(_,_). q(5). g(X) :- q(X), none(_,_).",
         {{"h", {"h(1)."}}, {"g", {}}}},
        // A named variable binds a row even when used once.
        {"p(1,2). p(3,4). h(1) :- p(A,_).", {{"h", {"h(1).", "h(1)."}}}},
        {"q(a). ids(X) :- &gen_id(;;I), q(X), I < 5.", {{"ids", {"ids(\"a\")."}}}},
        {"w(\"pear\"). w(\"apple\"). w(\"fig\"). lo(S) :- S = #min{X : w(X)}. hi(S) :- S = #max{X : w(X)}.",
         {{"lo", {"lo(\"apple\")."}}, {"hi", {"hi(\"pear\")."}}}},
        {"m(a,1.5). m(a,2.25). m(b,0.5). t(G,S) :- S = #sum{W ; G : m(G,W)}.",
         {{"t", {"t(\"a\",3.750000).", "t(\"b\",0.500000)."}}}},
        {"name(\"apple\"). name(\"banana\"). name(\"grape\"). m(N) :- name(N), &like(\"%ap%\";;N).",
         {{"m", {"m(\"apple\").", "m(\"grape\")."}}}},
    };
    return cases;
}

TEST_F(EvaluationTest, ProgramsDeriveTheirFactsWithOneAndEightWorkers) {
    // The same expectation serves both thread counts. Workers may finish in any order, which is
    // harmless since both sides are sorted before they are compared.
    for (const ProgramCase& c : programCases()) {
        for (const char* threads : {"1", "8"}) {
            SCOPED_TRACE(c.program + " -t " + threads);
            fresh(threads);
            // Fatal on purpose: after an exception the facts would be meaningless, and comparing
            // them would bury the real error.
            ASSERT_NO_THROW(engine->runFromInputString(c.program));
            for (const auto& [name, lines] : c.expected) {
                EXPECT_EQ(facts(name), sorted(lines)) << name;
            }
        }
    }
}

TEST_F(EvaluationTest, RefusedProgramsRaiseTheirExactMessage) {
    // The flag states which exception type must arrive: true for NotImplementedException, false
    // for another exception derived from std::exception.
    struct Case {
        std::string program;
        std::string message;
        bool notImplemented;
    };
    // Messages are compared as whole strings, so spaces, line breaks and the quoted rule count
    // too. The quoted rule is the engine's own rendering, not the input: "S = #sum{X : u(X)}"
    // comes back as "S == #sum{X:u(X)}".
    const std::vector<Case> cases = {
        {"k(b). q(a,1,b). h(K,S) :- k(K), S = #sum{W ; G : q(G,W,K)}.",
         "Cannot use explicit group terms when there are shared variables between the rule body and aggregate "
         "body. Either use explicit groups without shared variables, or use inferred groups (no semicolon syntax).",
         false},
        {"e(1,2). p(X,Y) :- e(X,Y).\n#limit 2\np(X,Y) :- p(X,Z), e(Z,Y).\n",
         "Error, limit on recursive rule not supported.", true},
        {"q(a). &like(\"a\";;X) :- q(X).", " function '&like' cannot be used in the head of a rule.", false},
        {"q(1). p(X) :- q(X), X < Y.", "aborting due to unsafe rule.", false},
        {"q(1). p(U) :- q(X), X = U + 1.", "aborting due to unsafe rule.", false},
        {"e(1). p(X) :- e(X), not p(X).",
         "Unstratified predicates currently not supported :(\nThe cycle of p/1 goes through a negation or an "
         "aggregate\nIn rule: p(X) :- e(X), not p(X).",
         true},
        {"e(1). p(X) :- e(X). :- p(X).", "Constraints rules currently not supported :(", true},
        {"u(x). s(S) :- S = #sum{X : u(X)}.",
         "Aggregate string sum not supported\nIn rule: s(S) :- S == #sum{X:u(X)}.\nX: STRING in u/1; #sum and #avg "
         "take numbers, #min, #max and #count every type",
         false},
        {"q(1). p(X) :- q(X), &nope(\"a\";;X).", "aborting due to unsafe rule.", false},
        {"q(\"a\"). m(N) :- q(N), &like(5;;N).", "Error, like function expect only one string parameter!", false},
        {"q(\"a\"). r(\"a\",1). m(N) :- q(X), &like(\"a%\";;N), r(N,X).",
         "Error, like function requires the input variable to be bound in the context!", false},
        {"n(1). m(X) :- n(X), &like(\"1%\";;X).",
         "Error, like function expect only one input variable that point to string data!", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        fresh("2");
        // Handlers are tried in order, so the specific type has to stay ahead of std::exception.
        // Each handler checks the flag as well as the text, which makes the right message on the
        // wrong type a failure.
        try {
            engine->runFromInputString(c.program);
            // Reached when the program was accepted. The failure is not fatal, so the follow-up
            // request below still runs.
            ADD_FAILURE() << "no error";
        } catch (const NotImplementedException& error) {
            EXPECT_TRUE(c.notImplemented);
            EXPECT_EQ(std::string(error.what()), c.message);
        } catch (const std::exception& error) {
            EXPECT_FALSE(c.notImplemented);
            EXPECT_EQ(std::string(error.what()), c.message);
        }
        // The engine serves the next request.
        ASSERT_NO_THROW(engine->runFromInputString("z(1). y(X) :- z(X)."));
        // The names y and z occur in none of the refused programs, so the single y(1) comes from
        // this request alone.
        EXPECT_EQ(facts("y"), (Lines{"y(1)."}));
    }
}

// Generated ids must be exactly 0 to 9999 for 10000 rows, with no gap or repeat, also when eight
// workers draw them at the same time.
TEST_F(EvaluationTest, GeneratedIdsNumberEveryRowOnce) {
    for (const char* threads : {"1", "8"}) {
        SCOPED_TRACE(threads);
        fresh(threads);
        engine->runFromInputString("n(1..10000). ids(X,I) :- n(X), &gen_id(;;I).");
        // Tables are looked up by name and arity, here ids/2. The result is dereferenced at once,
        // so the rule above must have created the table.
        PredicateTables& ids = *engine->getSchema()->findPredicateTable("ids", 2);
        // The checks below index up to 9999, so a different count has to end the test here.
        ASSERT_EQ(ids.getCount(), 10000u);
        EXPECT_EQ(ids.getTypes()[1].getLogicalTypeId(), LogicalTypeId::UBIGINT);
        std::vector<int64_t> xs;
        std::vector<uint64_t> is;
        for (const auto& chunk : ids.chunkCollection.chunks) {
            for (uint64_t r = 0; r < chunk->count; r++) {
                // The X column is cast to BIGINT first because its stored integer type is not
                // pinned by this test. The id column is read directly as uint64_t, which relies on
                // the UBIGINT type checked above.
                xs.push_back(chunk->getValue(0, r).cast(PhysicalType::BIGINT).getValueUnsafe<int64_t>());
                is.push_back(chunk->getValue(1, r).getValueUnsafe<uint64_t>());
            }
        }
        // The two columns are sorted separately because which row receives which id is not fixed.
        // After sorting, position i must hold i + 1 and i; an id handed out twice would shift its
        // successors, so that, for example, a second 5 would appear at position 6.
        std::sort(xs.begin(), xs.end());
        std::sort(is.begin(), is.end());
        for (uint64_t i = 0; i < 10000; i++) {
            ASSERT_EQ(xs[i], int64_t(i + 1));
            ASSERT_EQ(is[i], i);
        }
    }
}

// Checks the cached hash tables of a recursive predicate directly: a delta inserted twice or
// skipped would show up as a size different from the number of facts.
TEST_F(EvaluationTest, RecursiveJoinTablesAbsorbEachDeltaOnce) {
    std::string program;
    // Builds a chain of 40 edges over the nodes 0 to 40. Its closure has one pair for every start
    // before an end, which is 40 * 41 / 2 = 820 facts.
    for (int i = 0; i < 40; i++) {
        program += "e(" + std::to_string(i) + "," + std::to_string(i + 1) + "). ";
    }
    program += "pn(X,Y) :- e(X,Y). pn(X,Y) :- pn(X,Z), pn(Z,Y).";
    for (const char* threads : {"1", "8"}) {
        SCOPED_TRACE(threads);
        // Under "-d": a head that is a set for its request only drops its join tables when the request ends.
        fresh(threads, true);
        engine->runFromInputString(program);
        PredicateTables& pn = *engine->getSchema()->findPredicateTable("pn", 2);
        ASSERT_EQ(pn.getCount(), 40u * 41u / 2u);
        // Both join directions of the non-linear rule hold every fact exactly once.
        for (uint64_t key : {0, 1}) {
            // In pn(X,Z), pn(Z,Y) the shared Z is column 1 of one atom and column 0 of the other.
            // Hence two tables are looked up: key 0 with payload 1, and key 1 with payload 0.
            JoinTableCacheEntry* entry = pn.findJoinRLHashTable({key}, {1 - key});
            // Must be fatal, since the entry is dereferenced on the next line.
            ASSERT_NE(entry, nullptr) << key;
            EXPECT_EQ(entry->table->getSize(), pn.getCount()) << key;
        }
        // Joining two known paths at most doubles their length, so if a round builds on the facts
        // of earlier rounds, two rounds are far from reaching length 40. More than two recorded
        // times therefore show that the recursion really iterated.
        EXPECT_GT(engine->getIterationSeconds().size(), 2u);
    }
}

// Random relations against brute-force answers: joins keep bags, anti-joins and closures are sets.
TEST_F(EvaluationTest, RandomProgramsAgreeWithBruteForce) {
    // The fixed seed makes a failing round repeatable: the same build draws the same relations on
    // every run.
    std::mt19937 random(20261218);
    for (int round = 0; round < 12; round++) {
        // Gives 3 to 12 nodes. Small domains are wanted, since they make repeated pairs, cycles
        // and join partners likely.
        const int nodes = 3 + int(random() % 10);
        std::vector<std::pair<int, int>> a;
        std::vector<std::pair<int, int>> b;
        std::vector<int> c;
        std::string program;
        // Draws 2 * nodes pairs for each relation without removing repeats, so duplicate facts
        // reach the engine and the expected answers alike.
        for (int i = 0; i < nodes * 2; i++) {
            a.emplace_back(int(random() % nodes), int(random() % nodes));
            b.emplace_back(int(random() % nodes), int(random() % nodes));
            program += "a(" + std::to_string(a.back().first) + "," + std::to_string(a.back().second) + "). ";
            program += "b(" + std::to_string(b.back().first) + "," + std::to_string(b.back().second) + "). ";
        }
        // The division rounds down, so 3 nodes give one c fact. With at least 3 nodes c is never
        // empty, and the negated atom has something to exclude.
        for (int i = 0; i < nodes / 2; i++) {
            c.push_back(int(random() % nodes));
            program += "c(" + std::to_string(c.back()) + "). ";
        }
        // The closure of a is written three ways, left-recursive, right-recursive and non-linear,
        // and the three must agree with one reachability matrix.
        program += "j(X,Z) :- a(X,Y), b(Y,Z). n(X,Y) :- a(X,Y), not c(Y). "
                   "pl(X,Y) :- a(X,Y). pl(X,Y) :- pl(X,Z), a(Z,Y). pr(X,Y) :- a(X,Y). pr(X,Y) :- a(X,Z), pr(Z,Y). "
                   "pn(X,Y) :- a(X,Y). pn(X,Y) :- pn(X,Z), pn(Z,Y).";
        Lines join;
        Lines anti;
        for (auto [x, y] : a) {
            // Every matching pair of rows adds a line, repeats included: a(1,2) drawn twice and
            // b(2,5) once make j(1,5) expected twice.
            for (auto [y2, z] : b) {
                if (y == y2) {
                    join.push_back("j(" + std::to_string(x) + "," + std::to_string(z) + ").");
                }
            }
            // Membership in c is a yes or no question, so repeats in c change nothing. A pair
            // drawn twice in a is still expected twice in n.
            if (std::find(c.begin(), c.end(), y) == c.end()) {
                anti.push_back("n(" + std::to_string(x) + "," + std::to_string(y) + ").");
            }
        }
        // The diagonal starts out false, so reach[i][i] becomes true just for a self-loop or a
        // cycle through i, as the rules also demand.
        std::vector<std::vector<bool>> reach(nodes, std::vector<bool>(nodes, false));
        for (auto [x, y] : a) {
            reach[x][y] = true;
        }
        // Warshall's closure. The middle node k must be the outer loop: after step k the matrix
        // knows the paths whose inner nodes are at most k. With edges 0 to 2 and 2 to 1,
        // reach[0][1] turns true at k = 2.
        for (int k = 0; k < nodes; k++) {
            for (int i = 0; i < nodes; i++) {
                for (int j = 0; j < nodes; j++) {
                    reach[i][j] = reach[i][j] || (reach[i][k] && reach[k][j]);
                }
            }
        }
        for (const char* threads : {"1", "8"}) {
            SCOPED_TRACE(program + " -t " + threads);
            fresh(threads);
            ASSERT_NO_THROW(engine->runFromInputString(program));
            EXPECT_EQ(facts("j"), sorted(join));
            EXPECT_EQ(facts("n"), sorted(anti));
            // The element type is std::string rather than a character pointer, so that name + "("
            // concatenates text.
            for (const std::string name : {"pl", "pr", "pn"}) {
                Lines closure;
                for (int i = 0; i < nodes; i++) {
                    for (int j = 0; j < nodes; j++) {
                        if (reach[i][j]) {
                            closure.push_back(name + "(" + std::to_string(i) + "," + std::to_string(j) + ").");
                        }
                    }
                }
                // The closure lists each reachable pair once, so a recursive rule that printed a
                // duplicate would fail here.
                EXPECT_EQ(facts(name), sorted(closure)) << name;
            }
        }
    }
}

TEST_F(EvaluationTest, LaterRequestsSeeEarlierFactsAndExtendTheirJoins) {
    engine->runFromInputString("p(1,2). s(2,7). t(X,Z) :- s(Y,Z), p(X,Y).");
    EXPECT_EQ(facts("t"), (Lines{"t(1,7)."}));
    // The body is the same as that of t, but p has gained a row since. Getting both u(1,7) and
    // u(3,7) requires the join to cover the old p(1,2) and the new p(3,2).
    engine->runFromInputString("p(3,2). u(X,Z) :- s(Y,Z), p(X,Y).");
    EXPECT_EQ(facts("u"), (Lines{"u(1,7).", "u(3,7)."}));
    engine->runFromInputString("e(1,2). e(2,3). e(3,4). path(X,Y) :- e(X,Y). path(X,Y) :- path(X,Z), e(Z,Y).");
    // Reads a recursive predicate from a later request, so path must still hold its six pairs
    // after the request that computed it.
    engine->runFromInputString("r(X,Y) :- path(X,Y).");
    EXPECT_EQ(facts("r"), (Lines{"r(1,2).", "r(1,3).", "r(1,4).", "r(2,3).", "r(2,4).", "r(3,4)."}));
}

TEST_F(EvaluationTest, FailedRecursiveLimitLeavesNothingAndTheRetryDerivesOnce) {
    const std::string program = "e(1,2). e(2,3). q(X) :- e(X,Y). p(X,Y) :- e(X,Y).\n";
    const std::string recursive = "p(X,Y) :- p(X,Z), e(Z,Y).\n";
    // The limit stands directly before the recursive rule, which is what gets refused. The facts
    // and the two plain rules ahead of it are valid, yet nothing of them may remain.
    EXPECT_THROW(engine->runFromInputString(program + "#limit 5\n" + recursive), NotImplementedException);
    // Sends the same facts and rules again without the limit. Leftovers of the failed request
    // would show as repeats, for example a second e(1,2) or q(1).
    engine->runFromInputString(program + recursive);
    EXPECT_EQ(facts("q"), (Lines{"q(1).", "q(2)."}));
    EXPECT_EQ(facts("p"), (Lines{"p(1,2).", "p(1,3).", "p(2,3)."}));
    EXPECT_EQ(facts("e"), (Lines{"e(1,2).", "e(2,3)."}));
}

TEST_F(EvaluationTest, FailedEvaluationLeavesExistingPredicatesAsTheyWere) {
    engine->runFromInputString("e(1,2). e(2,3). q(X) :- e(X,Y). d(X) :- e(X,Y).");
    engine->runFromInputString("w(X) :- q(X).");
    // Touches every existing predicate and introduces p, so a failure has old tables to restore
    // and a new one to empty. The new fact e(3,4) would be visible in e, q, d and w if it stayed.
    const std::string text = "e(3,4). q(X) :- e(X,Y). d(X) :- e(X,Y). w(X) :- q(X). p(X,Y) :- e(X,Y).\n";
    const std::string recursive = "p(X,Y) :- p(X,Z), e(Z,Y).\n";
    // Both passes use one engine. The second can start from the same state precisely because the
    // failed request of the first has left no rows behind.
    for (bool distinct : {false, true}) {
        SCOPED_TRACE(distinct ? "distinct d" : "bag d");
        if (distinct) {
            // Turns d into a set through the schema, so the second pass covers undoing a request
            // on a distinct predicate as well as on a bag.
            engine->getSchema()->findPredicateTable("d", 1)->getPredicate()->setDistinct();
        }
        EXPECT_THROW(engine->runFromInputString(text + "#limit 5\n" + recursive), NotImplementedException);
        EXPECT_EQ(facts("e"), (Lines{"e(1,2).", "e(2,3)."}));
        EXPECT_EQ(facts("q"), (Lines{"q(1).", "q(2)."}));
        EXPECT_EQ(facts("w"), (Lines{"w(1).", "w(2)."}));
        EXPECT_EQ(facts("d"), (Lines{"d(1).", "d(2)."}));
        EXPECT_EQ(facts("p"), Lines{});
    }
    // Joins built over the rows of the failed request are gone too.
    engine->runFromInputString("z(X,Y) :- q(X), e(X,Y).");
    EXPECT_EQ(facts("z"), (Lines{"z(1,2).", "z(2,3)."}));
    // Now the request succeeds and its rules run over the old and new edges. The bag q already
    // held 1 and 2 and gains 1, 2 and 3, hence the two repeated facts and a single q(3).
    engine->runFromInputString(text + recursive);
    EXPECT_EQ(facts("q"), (Lines{"q(1).", "q(1).", "q(2).", "q(2).", "q(3)."}));
    EXPECT_EQ(facts("p"), (Lines{"p(1,2).", "p(1,3).", "p(1,4).", "p(2,3).", "p(2,4).", "p(3,4)."}));
}

} // namespace
} // namespace zelkor
