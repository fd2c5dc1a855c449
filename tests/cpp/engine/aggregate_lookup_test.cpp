#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/error_handler.hpp"
#include "engine/zelkor_db.hpp"
#include "engine_fixtures.hpp"

namespace zelkor {
namespace {

// Rules that the parser's safety check refuses, handed to the evaluation as a translation could hand them: the
// planner must refuse them, never look an aggregate up by a column that nothing fills.
class AggregateLookupTest : public ::testing::Test {
protected:
    void SetUp() override {
        engine = std::make_unique<ZelkorDB>(std::make_unique<Schema>("default"));
        std::vector<const char*> argv = {"ZelkorDB", "-l", log.path.c_str(), "-t", "1"};
        std::ostringstream out;
        std::ostringstream err;
        ASSERT_EQ(engine->parseArgs(int(argv.size()), argv.data(), out, err), 0) << err.str();
    }
    void TearDown() override { close_logger(); }

    engine_testing::TestLogName log{"aggregate_lookup_test"};
    std::unique_ptr<ZelkorDB> engine;
};

TEST_F(AggregateLookupTest, AnAggregateWhoseResultIsOneOfItsOwnGroupsIsRefusedWhenPlanned) {
    struct Case {
        // A safe rule whose last body atom binds the aggregate's group; without it, only the result does.
        std::string program;
        std::string variable;
    };
    const std::vector<Case> cases = {
        {"e(1,5). e(2,5). e(2,6). q(X) :- X = #count{Y : e(X,Y)}, e(X,_).", "X"},
        {"e(1,5). e(2,5). q(X) :- X = #min{X : e(X,_)}, e(X,_).", "X"},
        {"e(1,5). e(2,5). q(X,S) :- (X,S) = #[count,sum]{Y : e(X,Y)}, e(X,_).", "X"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        std::vector<Rule> program;
        engine->parseProgram(program, c.program);
        ASSERT_EQ(program.size(), 1u);
        program[0].getBody().pop_back();
        try {
            engine->processProgram(program);
            ADD_FAILURE() << "planned " << program[0].toString();
        } catch (const GenericException& error) {
            EXPECT_NE(std::string(error.what()).find("is looked up by " + c.variable), std::string::npos)
                << error.what();
        }
    }
}

} // namespace
} // namespace zelkor
