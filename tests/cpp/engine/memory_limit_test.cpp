#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/error_handler.hpp"
#include "engine/zelkor_db.hpp"
#include "engine_fixtures.hpp"

namespace zelkor {
namespace {

// Every printed fact of the engine, in print order.
std::string printedFacts(ZelkorDB& engine) {
    std::FILE* file = std::tmpfile();
    engine.print(file);
    std::rewind(file);
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        text.append(buffer, n);
    }
    std::fclose(file);
    return text;
}

// A memory limit set through the buffer manager makes a program that needs more fail with the allocation message,
// and the facts stored before it stay as they were; with the limit lifted, evaluation goes on.
TEST(MemoryLimitTest, ProgramOverTheLimitFailsCleanlyAndStoredFactsStay) {
    for (const char* threads : {"1", "4"}) {
        SCOPED_TRACE(std::string("-t ") + threads);
        engine_testing::TestLogName log("memory_limit_test");
        ZelkorDB engine(std::make_unique<Schema>("default"));
        std::vector<const char*> argv = {"ZelkorDB", "-l", log.path.c_str(), "-a", "-t", threads};
        std::ostringstream out;
        std::ostringstream err;
        ASSERT_EQ(engine.parseArgs(int(argv.size()), argv.data(), out, err), 0) << err.str();
        engine.runFromInputString("n(1..3000). e(X,Y) :- n(X), n(Y), Y = X + 1. s(X) :- n(X), X < 4.");
        const std::string before = printedFacts(engine);
        ASSERT_NE(before.find("s(3)."), std::string::npos);

        BufferManager& manager = engine.getBufferManager();
        manager.setLimit(manager.getUsedMemory() + 4096);
        try {
            engine.runFromInputString("p(X,Y) :- n(X), n(Y). q(X,Z) :- e(X,Y), e(Y,Z).");
            ADD_FAILURE() << "the program fit under the limit";
        } catch (const ZelkorException& e) {
            const std::string message = e.what();
            EXPECT_TRUE(message.rfind("Could not allocate block of ", 0) == 0 ||
                        message.rfind("failed to resize block from", 0) == 0)
                << message;
        }
        EXPECT_EQ(printedFacts(engine), before);

        manager.setLimit(BufferManager::NO_LIMIT);
        engine.runFromInputString("t(X) :- s(X), X > 1.");
        const std::string after = printedFacts(engine);
        EXPECT_NE(after.find("t(2)."), std::string::npos);
        EXPECT_NE(after.find("t(3)."), std::string::npos);
        close_logger();
    }
}

} // namespace
} // namespace zelkor
