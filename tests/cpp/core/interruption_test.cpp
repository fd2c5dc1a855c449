#include "core/error_handler.hpp"
#include "core/error_recorder.hpp"
#include "core/interruption.hpp"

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

} // namespace
} // namespace zelkor
