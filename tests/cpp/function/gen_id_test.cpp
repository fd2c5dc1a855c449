/*
 * Drives the "&gen_id" callbacks by hand, in the order bind, init, then function per chunk, and
 * checks the ids written beside a passed-through column. The next free id lives in the bind data,
 * so numbering runs on across chunks and starts again only with a new bind. The last test covers
 * the variable lists that bind refuses.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/data_chunk.hpp"
#include "core/error_handler.hpp"
#include "engine/client_context.hpp"
#include "function/gen_id.hpp"
#include "optimizer/table_filter.hpp"
#include "test_support.hpp"

using namespace zelkor;
using namespace zelkor::testing_support;

namespace {

// "&gen_id" as an operator after one incoming BIGINT column X: the output has X and the id column I.
class GenIdTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The raw pointer outlives the temporary shared pointer because the generator's cache,
        // reached through `context`, keeps the function alive.
        function = static_cast<PredFunction*>(context.functionRegister.getFunction("&gen_id", {}).get());
        std::vector<LogicalType> returnTypes{LogicalType(LogicalTypeId::STRING)};
        std::vector<std::string> names{"I"};
        TableFilterSet filters;
        // Input values and named parameters have no effect.
        bindData = function->bind(context, {Value("ignored")}, {LogicalType(LogicalTypeId::STRING)},
                                  {{"start", Value(int64_t(100))}}, {{"X", 0}}, returnTypes, names, filters);
        // Bind replaces the STRING put in above with UBIGINT and leaves the name alone.
        EXPECT_EQ(returnTypes, std::vector<LogicalType>{LogicalType(LogicalTypeId::UBIGINT)});
        EXPECT_EQ(names, std::vector<std::string>{"I"});
        operatorData = function->init(context, bindData.get());
    }

    // Runs one chunk of `rows` rows whose X values start at `firstX`; returns the output.
    DataChunk number(uint64_t rows, int64_t firstX) {
        DataChunk input;
        input.initialize({LogicalType(LogicalTypeId::BIGINT)});
        for (uint64_t i = 0; i < rows; i++) {
            FlatVector::getData<int64_t>(input.columns[0])[i] = firstX + static_cast<int64_t>(i);
        }
        input.count = rows;
        DataChunk output;
        // The output starts without values of its own: the function makes column 0 refer to the
        // input's X and writes the ids into column 1.
        output.initializeEmpty({LogicalType(LogicalTypeId::BIGINT), LogicalType(LogicalTypeId::UBIGINT)});
        function->function(context, bindData.get(), operatorData.get(), &input, output);
        if (rows > 0) {
            EXPECT_EQ(output.columns[0].getData(), input.columns[0].getData()) << "X is referenced, not copied";
        }
        // `input` is gone once this returns, yet callers still read X from the output, so the
        // reference has to keep the buffer alive.
        return output;
    }

    ClientContext context;
    PredFunction* function = nullptr;
    std::unique_ptr<FunctionData> bindData;
    std::unique_ptr<FunctionOperatorData> operatorData;
};

TEST_F(GenIdTest, ConsecutiveChunksGetConsecutiveRunsAndEmptyChunksUseNoId) {
    struct Step {
        uint64_t rows;
        uint64_t firstId;
    };
    int64_t x = 0;
    // The first chunk takes ids 0 to 1023 and the empty one takes none, so the next ten rows get
    // 1024 to 1033 and the last three 1034 to 1036. That leaves 1037 as the next id.
    for (const Step& step : {Step{1024, 0}, Step{0, 1024}, Step{10, 1024}, Step{3, 1034}}) {
        SCOPED_TRACE(std::to_string(step.rows) + " rows");
        DataChunk output = number(step.rows, x);
        ASSERT_EQ(output.size(), step.rows);
        for (uint64_t r = 0; r < step.rows; r++) {
            EXPECT_EQ(output.getValue(0, r).getValueUnsafe<int64_t>(), x + static_cast<int64_t>(r));
            ASSERT_EQ(output.getValue(1, r).getValueUnsafe<uint64_t>(), step.firstId + r);
        }
        x += static_cast<int64_t>(step.rows);
    }
    EXPECT_EQ(static_cast<const GenIdData&>(*bindData).nextId.load(), 1037u);
}

TEST_F(GenIdTest, EveryBindStartsAgainAtZero) {
    number(5, 0);
    std::vector<LogicalType> returnTypes;
    std::vector<std::string> names{"I"};
    TableFilterSet filters;
    // Only the bind data is replaced; the operator data from SetUp stays in use. Ids 0 to 4 were
    // used before, so reading 0 again shows that the position is not kept in the operator data.
    bindData = function->bind(context, {}, {}, {}, {}, returnTypes, names, filters);
    DataChunk output = number(2, 0);
    EXPECT_EQ(output.getValue(1, 0).getValueUnsafe<uint64_t>(), 0u);
}

TEST_F(GenIdTest, BindRefusesOtherThanOneFreeVariable) {
    struct Case {
        std::vector<std::string> names;
        BoundColumns bound;
        std::string message;
    };
    const std::string oneVariable = "Error, gen_id function expects exactly one variable to number the rows!";
    // No variable and two variables get the same message. A single variable that the context
    // already binds gets its own, since gen_id produces values and does not match existing ones.
    const std::vector<Case> cases{
        {{}, {}, oneVariable},
        {{"I", "J"}, {}, oneVariable},
        {{"I"}, {{"I", 0}}, "Error, gen_id function requires its variable to be unbound in the context!"},
    };
    for (const Case& c : cases) {
        std::vector<LogicalType> returnTypes;
        std::vector<std::string> names = c.names;
        TableFilterSet filters;
        expectRaises<ParsingException>(
            [&] { function->bind(context, {}, {}, {}, c.bound, returnTypes, names, filters); }, c.message);
    }
}

} // namespace
