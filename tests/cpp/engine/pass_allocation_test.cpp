// A recursion of one-row passes must not work in proportion to its bookkeeping: the heap allocations of the
// calling thread per extra pass are counted for small recursions at one and at eight workers (a pass whose delta
// fits one chunk runs on the calling thread), and so are the reads of every partition's count of the head.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "counting_allocator.hpp"
#include "engine/zelkor_db.hpp"
#include "engine_fixtures.hpp"

using testing_support::allocationCount;
using testing_support::countingEnabled;

namespace zelkor {
namespace {

// Runs `program` in a fresh engine; measure(engine) is called around the run: before it with false, after with
// true.
template <class Measure>
void runMeasured(const std::string& program, const std::string& threads, Measure measure, bool distinct = false) {
    engine_testing::TestLogName log("pass_allocation_test");
    ZelkorDB engine(std::make_unique<Schema>("default"));
    std::vector<const char*> argv = {"ZelkorDB", "-l", log.path.c_str(), "-t", threads.c_str()};
    if (distinct) {
        argv.push_back("-d");
    }
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(engine.parseArgs(int(argv.size()), argv.data(), out, err), 0) << err.str();
    measure(engine, false);
    engine.runFromInputString(program);
    measure(engine, true);
    close_logger();
}

// Allocations of the calling thread while a fresh engine runs `program`.
uint64_t allocationsOf(const std::string& program, const std::string& threads) {
    uint64_t count = 0;
    runMeasured(program, threads, [&](ZelkorDB&, bool after) {
        if (!after) {
            allocationCount = 0;
            countingEnabled = true;
            return;
        }
        countingEnabled = false;
        count = allocationCount;
    });
    return count;
}

// Reads of every partition's row count of the head's table (its snapshots) while a fresh engine runs `program`.
uint64_t headSnapshotsOf(const std::string& program, const std::string& threads, const char* head, uint32_t arity) {
    uint64_t count = 0;
    runMeasured(program, threads, [&](ZelkorDB& engine, bool after) {
        if (after) {
            PredicateTables* tables = engine.getSchema()->findPredicateTable(head, arity);
            EXPECT_TRUE(tables && tables->distinctTable) << head;
            count = tables && tables->distinctTable ? tables->distinctTable->getSnapshotsTaken() : 0;
        }
    // Under "-d", so that the head is still a set, with its table, once the request has ended.
    }, true);
    return count;
}

TEST(PassAllocationTest, OneRowPassesAllocateAFewTimesAPass) {
    struct Case {
        std::string name;
        // The program for a recursion of `passes` passes.
        std::string (*program)(int passes);
        // Most allocations an extra pass may make on average: none of its own; the stored rows' table grows
        // now and then.
        double perPass;
    };
    const std::vector<Case> cases = {
        {"counter",
         [](int passes) { return "n(0). n(Y) :- n(X), X < " + std::to_string(passes) + ", Y = X + 1."; }, 0.25},
        {"two rules taking turns over an invariant part",
         [](int passes) {
             return "a(X) :- b(X), c(Y), d(Y). b(0). b(Y) :- a(X), X < " + std::to_string(passes / 2) +
                    ", Y = X + 1. c(0). c(Y) :- c(X), X < 20, Y = X + 2. d(0). d(Y) :- d(X), X < 20, Y = X + 3.";
         },
         0.25},
    };
    for (const Case& c : cases) {
        for (const char* threads : {"1", "8"}) {
            const uint64_t few = allocationsOf(c.program(2000), threads);
            const uint64_t many = allocationsOf(c.program(4000), threads);
            const double perPass = (double(many) - double(few)) / 2000.0;
            EXPECT_LE(perPass, c.perPass) << c.name << " at -t " << threads << ": " << few << " then "
                                                  << many << " allocations";
        }
    }
}

// A pass of one row rotates its head's delta over the partitions it touched and scans the delta as it stands:
// neither reads every partition's count, so those reads do not grow with the passes.
TEST(PassAllocationTest, OneRowPassesReadNoFullSnapshotOfTheirHead) {
    const auto counter = [](int passes) {
        return "n(0). n(Y) :- n(X), X < " + std::to_string(passes) + ", Y = X + 1.";
    };
    for (const char* threads : {"1", "8"}) {
        const uint64_t few = headSnapshotsOf(counter(2000), threads, "n", 1);
        const uint64_t many = headSnapshotsOf(counter(4000), threads, "n", 1);
        EXPECT_LE(many, few + 2) << "at -t " << threads;
    }
}

} // namespace
} // namespace zelkor
