#include "core/error_handler.hpp"
#include "core/error_recorder.hpp"
#include "core/interruption.hpp"
#include "core/run_on_threads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <pthread.h>
#include <thread>

namespace zelkor {
namespace {

std::atomic<int> asked{0};

bool hostEndsTheRequest() {
    asked++;
    return true;
}

bool hostLetsItGoOn() {
    asked++;
    return false;
}

void noteSignal(int) {}

// A pause of 400 ms that a signal cuts short after 50 ms, under each check a host may give: only a host that ends the
// request ends it, and only once a signal came.
TEST(InterruptionTest, ASleepEndsOnASignalOnlyWhereTheHostEndsTheRequest) {
    struct sigaction action {};
    struct sigaction before {};
    action.sa_handler = noteSignal;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &before), 0);
    struct Case {
        const char* name;
        InterruptionCheck check;
        bool signalled;
        bool slept;
        int asks;
    };
    const Case cases[] = {
        {"no host", nullptr, true, true, 0},
        {"a host that lets it go on", &hostLetsItGoOn, true, true, 1},
        {"a host that ends it", &hostEndsTheRequest, true, false, 1},
        {"a host that ends it, no signal", &hostEndsTheRequest, false, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setInterruptionCheck(c.check);
        asked = 0;
        const pthread_t sleeper = pthread_self();
        std::thread sender([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (c.signalled) {
                pthread_kill(sleeper, SIGUSR1);
            }
        });
        const auto start = std::chrono::steady_clock::now();
        const bool slept = sleepUnlessInterrupted(std::chrono::milliseconds(400));
        const auto took = std::chrono::steady_clock::now() - start;
        sender.join();
        EXPECT_EQ(slept, c.slept);
        EXPECT_EQ(asked.load(), c.asks);
        if (c.slept) {
            EXPECT_GE(took, std::chrono::milliseconds(400));
        } else {
            EXPECT_LT(took, std::chrono::milliseconds(300));
        }
    }
    setInterruptionCheck(nullptr);
    sigaction(SIGUSR1, &before, nullptr);
}

TEST(InterruptionTest, AnInterruptionIsRaisedNamingTheWaitAndKeepsItsKindThroughDetails) {
    try {
        raiseInterrupted("waiting for the lock of the file \"s.csv\"");
        FAIL() << "nothing raised";
    } catch (const InterruptedException& interrupted) {
        EXPECT_STREQ(interrupted.what(), "Interrupted while waiting for the lock of the file \"s.csv\"");
        EXPECT_THROW(rethrowWithDetails(interrupted, "a detail"), InterruptedException);
    }
}

// Whether a check throws, on the thread that answers for the request or on one doing a share of shared work, for each
// state a request may be in: a check asks the host only on the answering thread and only once per arrival, ends that
// request once, and ends a share only where its work (or the work that started it) failed after the request ended.
TEST(InterruptionTest, AChecksAnswerDependsOnTheThreadAndWhetherASignalCame) {
    struct Case {
        const char* name;
        InterruptionCheck check;
        bool signalled;
        bool answering;
        bool shareFailed;
        bool throws;
        int asks;
    };
    const Case cases[] = {
        {"no signal", &hostEndsTheRequest, false, true, false, false, 0},
        {"a signal the host ends the request on", &hostEndsTheRequest, true, true, false, true, 1},
        {"a signal the host lets the request go on after", &hostLetsItGoOn, true, true, false, false, 1},
        {"a signal where no host said how", nullptr, true, true, false, false, 0},
        {"a share of failed work once the request ended", &hostEndsTheRequest, true, false, true, true, 1},
        {"a share of work that goes on once the request ended", &hostEndsTheRequest, true, false, false, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setInterruptionCheck(c.check);
        asked = 0;
        std::atomic<bool> failed{c.shareFailed};
        bool threw = false;
        {
            const AnsweringThread answering;
            if (c.signalled) {
                noteSignalArrived();
            }
            if (c.answering) {
                try {
                    checkInterruption();
                } catch (const InterruptedException&) {
                    threw = true;
                }
                // Asked once per arrival; the take-back of an ended request meets checks that raise nothing.
                EXPECT_NO_THROW(checkInterruption());
            } else {
                EXPECT_THROW(checkInterruption(), InterruptedException) << "the answering thread ends the request";
                std::thread worker([&] {
                    const SharedWorkFailure share(failed);
                    try {
                        checkInterruption();
                    } catch (const InterruptedException&) {
                        threw = true;
                    }
                });
                worker.join();
            }
        }
        EXPECT_EQ(threw, c.throws);
        EXPECT_EQ(asked.load(), c.asks);
        // Once the request is over, nothing is pending for the next.
        EXPECT_NO_THROW(checkInterruption());
    }
    setInterruptionCheck(nullptr);
}

// A parallel phase started by a share of failed work (a worker's task that builds a table's partitions) ends on
// every helper at its next check once the request ended, though the phase itself has not failed.
TEST(InterruptionTest, HelpersOfAFailedSharesPhaseEndAtTheirNextCheck) {
    setInterruptionCheck(&hostEndsTheRequest);
    const AnsweringThread answering;
    noteSignalArrived();
    EXPECT_THROW(checkInterruption(), InterruptedException);
    std::atomic<bool> taskFailed{true};
    std::atomic<int> ended{0};
    std::thread worker([&] {
        const SharedWorkFailure task(taskFailed);
        EXPECT_THROW(runOnThreads(4,
                                  [&](const std::atomic<bool>&) {
                                      try {
                                          checkInterruption();
                                      } catch (const InterruptedException&) {
                                          ended++;
                                          throw;
                                      }
                                  }),
                     InterruptedException);
    });
    worker.join();
    EXPECT_EQ(ended.load(), 4);
    setInterruptionCheck(nullptr);
}

} // namespace
} // namespace zelkor
