/*
 * Runs PredFunction atoms through the physical pipeline: a test source, optional atoms in between
 * and a test head are bound by hand, wrapped as physical atoms, joined into a rule and handed to a
 * scheduler whose queue feeds worker threads. The source and the head record their calls in their
 * own bind data, which the tests read back through the rule once scheduling has returned. Workers
 * must be started before a rule is scheduled, and joined before the scheduler they draw from is
 * replaced or destroyed. The later tests start no workers and call bind and the atom's methods
 * directly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "core/error_handler.hpp"
#include "engine/client_context.hpp"
#include "execution/physical_pred_function.hpp"
#include "execution/physical_rule.hpp"
#include "execution/scheduler.hpp"
#include "execution/task_executor.hpp"
#include "function/gen_id.hpp"
#include "optimizer/table_filter.hpp"
#include "pred_function_doubles.hpp"
#include "test_support.hpp"

using namespace zelkor;
using namespace zelkor::testing_support;

namespace {

// An engine context with the test atoms registered, and a scheduler with its workers.
class PredFunctionPipelineTest : public ::testing::Test {
protected:
    void SetUp() override { registerTestFunctions(context.functionRegister); }
    // Tests that never call startWorkers have no executor. For the others the workers are joined
    // here, while the scheduler and the queue they wait on still exist.
    void TearDown() override {
        if (executor) {
            executor->stopThreadsAndJoin();
        }
    }

    // The executor draws from the scheduler's queue, so the scheduler comes first. A second call
    // would replace the scheduler while an old executor still pointed at its queue, so that
    // executor must be stopped and reset beforehand.
    void startWorkers(uint64_t threads) {
        scheduler = std::make_unique<Scheduler>(&context);
        executor = std::make_unique<TaskExecutor>(scheduler->getQueue(), threads);
        executor->startThreads();
    }

    // Returns a borrowed pointer: the local handle ends with this call, so the function has to
    // stay alive in the register of `context`. The cast is unchecked, so `name` must belong to a
    // PredFunction that is registered without argument types.
    PredFunction* lookup(const std::string& name) {
        auto function = context.functionRegister.getFunction(name, {});
        return static_cast<PredFunction*>(function.get());
    }

    // A source "&test_source" producing `units` units of `rows` rows in one BIGINT column.
    std::unique_ptr<PhysicalAtom> source(uint64_t units, uint64_t rows) {
        PredFunction* function = lookup("&test_source");
        std::vector<LogicalType> returnTypes;
        std::vector<std::string> names{"X"};
        TableFilterSet filters;
        NamedParameters parameters{{"units", Value(int64_t(units))}, {"rows", Value(int64_t(rows))}};
        // For a source, bind fills `returnTypes` from the names, so it has to run before the atom
        // is built from that list.
        auto bindData = function->bind(context, {}, {}, parameters, {}, returnTypes, names, filters);
        std::vector<uint64_t> projected;
        std::vector<uint64_t> selected{0};
        // The constructor takes the position lists and the bind data out of these locals; they
        // must not be used afterwards.
        return std::make_unique<PhysicalPredFunction>(context, returnTypes, projected, selected, function, bindData);
    }

    // The head "&test_head" consuming the given columns of chunks of `types`.
    std::unique_ptr<PhysicalAtom> head(const std::vector<LogicalType>& types, std::vector<uint64_t> projection) {
        PredFunction* function = lookup("&test_head");
        std::vector<LogicalType> returnTypes;
        std::vector<std::string> names;
        BoundColumns bound;
        // Unlike a source, the head is told its types: each consumed column gets a name, its type
        // and its position in the chunk. A projection of {0, 1} gives V0 bound to 0 and V1 bound
        // to 1.
        for (uint64_t c : projection) {
            returnTypes.push_back(types[c]);
            names.push_back("V" + std::to_string(c));
            bound[names.back()] = c;
        }
        TableFilterSet filters;
        auto bindData = function->bind(context, {}, {}, {}, bound, returnTypes, names, filters);
        // `types` describes the whole incoming chunk, not just the consumed columns, because
        // `projection` holds positions within that chunk.
        return std::make_unique<PhysicalPredFunction>(context, types, projection, function, bindData);
    }

    // The atoms are move-only, so a caller gives them up with a temporary or std::move, and the
    // rule owns them from then on.
    std::shared_ptr<PhysicalRule> rule(std::unique_ptr<PhysicalAtom> sourceAtom,
                                       std::vector<std::unique_ptr<PhysicalAtom>> operators,
                                       std::unique_ptr<PhysicalAtom> sinkAtom) {
        return std::make_shared<PhysicalRule>(sourceAtom, sinkAtom, operators, 0);
    }

    // The casts are unchecked: the rule's source must come from source(), and the reference is
    // good only while the rule lives. The same goes for headData and head().
    static const TestSourceData& sourceData(const PhysicalRule& pipeline) {
        return static_cast<const TestSourceData&>(
            *static_cast<const PhysicalPredFunction&>(pipeline.getSource()).getBindData());
    }
    static const TestHeadData& headData(const PhysicalRule& pipeline) {
        return static_cast<const TestHeadData&>(
            *static_cast<const PhysicalPredFunction&>(pipeline.getSink()).getBindData());
    }

    // Workers deliver rows in no fixed order, so results are compared after sorting.
    static std::vector<int64_t> sorted(std::vector<int64_t> values) {
        std::sort(values.begin(), values.end());
        return values;
    }
    // Gives 0 to n - 1, and an empty list for n = 0, which is what a source without rows should
    // deliver.
    static std::vector<int64_t> iota(int64_t n) {
        std::vector<int64_t> values(static_cast<size_t>(n));
        std::iota(values.begin(), values.end(), 0);
        return values;
    }

    // Members are destroyed in reverse order: the executor before the scheduler whose queue it
    // uses, and the scheduler before the context it points to.
    ClientContext context;
    std::unique_ptr<Scheduler> scheduler;
    std::unique_ptr<TaskExecutor> executor;
};

TEST_F(PredFunctionPipelineTest, SourceUnitsReachTheHeadOnceEachWithOneCombinePerTaskAndOneFinalize) {
    struct Case {
        uint64_t threads;
        uint64_t units;
        uint64_t rows;
    };
    // The cases cover a single worker, more workers than units (4 for 3), as many as units, and
    // units that hold no rows. 2500 rows per unit with 3 units makes 7500 rows in all.
    for (const Case& c : {Case{1, 1, 10}, Case{4, 3, 2500}, Case{8, 8, 1024}, Case{8, 2, 0}}) {
        SCOPED_TRACE("threads " + std::to_string(c.threads) + ", units " + std::to_string(c.units) + ", rows " +
                     std::to_string(c.rows));
        startWorkers(c.threads);
        auto pipeline = rule(source(c.units, c.rows), {}, head({LogicalType(LogicalTypeId::BIGINT)}, {0}));
        scheduler->scheduleRules({pipeline});

        const TestSourceData& produced = sourceData(*pipeline);
        const TestHeadData& consumed = headData(*pipeline);
        // The source numbers its rows across units, so 3 units of 2500 must arrive as 0 to 7499.
        // Comparing the full sorted list catches lost rows as well as repeated ones.
        EXPECT_EQ(sorted(consumed.rows), iota(static_cast<int64_t>(c.units * c.rows)));
        EXPECT_EQ(produced.initCalls.load(), c.units) << "one init per task";
        EXPECT_EQ(consumed.initCalls.load(), c.units);
        EXPECT_EQ(consumed.combineCalls.load(), c.units) << "one combine per task";
        EXPECT_EQ(consumed.finalizeCalls.load(), 1u);
        EXPECT_EQ(produced.finalizeCalls.load(), 1u) << "the source is finalized too";
        // The head notes these two values at the moment it is finalized, so a combine that came
        // later would leave them too small even if the final totals were right.
        EXPECT_EQ(consumed.combinesAtFinalize, c.units) << "finalize runs after every combine";
        EXPECT_EQ(consumed.rowsAtFinalize, c.units * c.rows);
        EXPECT_EQ(consumed.emptyCalls.load(), 0u) << "a chunk without rows never reaches the head";
        // The next round replaces the scheduler, so the workers must be gone first; the reset also
        // keeps TearDown from stopping the same executor again.
        executor->stopThreadsAndJoin();
        executor.reset();
    }
}

TEST_F(PredFunctionPipelineTest, GenIdBetweenSourceAndHeadNumbersEveryRowOnceAcrossEightThreads) {
    startWorkers(8);
    // The layout the head sees: column 0 is the source's X, column 1 the id appended by the atom
    // in between.
    std::vector<LogicalType> types{LogicalType(LogicalTypeId::BIGINT), LogicalType(LogicalTypeId::UBIGINT)};
    PredFunction* genId = lookup("&gen_id");
    std::vector<LogicalType> returnTypes;
    std::vector<std::string> names{"I"};
    TableFilterSet filters;
    auto bindData = genId->bind(context, {}, {}, {}, {{"X", 0}}, returnTypes, names, filters);
    ASSERT_EQ(returnTypes, std::vector<LogicalType>{LogicalType(LogicalTypeId::UBIGINT)});
    std::vector<uint64_t> projected;
    std::vector<uint64_t> selected;
    std::vector<std::unique_ptr<PhysicalAtom>> operators;
    operators.push_back(std::make_unique<PhysicalPredFunction>(context, types, projected, selected, genId, bindData));
    // 10 units of 1000 rows: chunks of 1000 rows, so the ids of one chunk are a run of 1000.
    auto pipeline = rule(source(10, 1000), std::move(operators), head(types, {0, 1}));
    scheduler->scheduleRules({pipeline});

    const TestHeadData& consumed = headData(*pipeline);
    EXPECT_EQ(sorted(consumed.rows), iota(10000)) << "incoming rows pass on unchanged";
    EXPECT_EQ(sorted(consumed.secondColumn), iota(10000)) << "ids 0..9999, each once";
    // Within a chunk the ids ascend with the rows.
    std::map<int64_t, int64_t> idOfRow;
    // The head's two lists run in parallel, entry i of both coming from the same row, so this
    // pairing has to happen before any sorting.
    for (size_t i = 0; i < consumed.rows.size(); i++) {
        idOfRow[consumed.rows[i]] = consumed.secondColumn[i];
    }
    for (int64_t row = 0; row < 10000; row++) {
        // Row 1000 opens a new chunk, which may have drawn its ids at any time, so it is not
        // compared with row 999. Row 1001 must have the id of row 1000 plus one.
        if (row % 1000 != 0) {
            EXPECT_EQ(idOfRow[row], idOfRow[row - 1] + 1) << "row " << row;
        }
    }
}

TEST_F(PredFunctionPipelineTest, HeadErrorOnAWorkerStopsThePassAndReachesTheCaller) {
    startWorkers(4);
    auto pipeline = rule(source(4, 500), {}, head({LogicalType(LogicalTypeId::BIGINT)}, {0}));
    // Set before scheduling, so that no worker reads it while it changes. Four units of 500 rows
    // give 0 to 1999, so exactly one row, 1234, makes the head fail.
    const_cast<TestHeadData&>(headData(*pipeline)).failOn = 1234;
    expectRaises<GenericException>([&] { scheduler->scheduleRules({pipeline}); }, "test head refused a row");
    EXPECT_EQ(headData(*pipeline).finalizeCalls.load(), 0u) << "a failed pass is not finalized";
}

TEST_F(PredFunctionPipelineTest, SourceBindReceivesEveryArgumentAndReplacesTheStarList) {
    PredFunction* function = lookup("&test_source");
    std::vector<LogicalType> returnTypes;
    std::vector<std::string> names{"A", "B"};
    TableFilterSet filters;
    filters.pushFilter(0, std::make_unique<ConstantFilter>(Binop::GT, Value(int32_t(5))));
    filters.pushFilter(1, std::make_unique<ConstantFilter>(Binop::LT, Value(int32_t(9))));
    NamedParameters parameters{{"units", Value(int64_t(2))}, {"sep", Value("|")}};
    // `names` is read and written by bind: the source keeps a copy of what came in, checked below
    // as namesOnEntry, and may replace the list itself.
    auto data = function->bind(context, {Value("f.csv")}, {LogicalType(LogicalTypeId::STRING)}, parameters, {{"B", 3}},
                               returnTypes, names, filters);
    const auto& record = static_cast<const TestSourceData&>(*data);
    EXPECT_EQ(record.inputs, std::vector<Value>{Value("f.csv")});
    EXPECT_EQ(record.inputTypes, std::vector<LogicalType>{LogicalType(LogicalTypeId::STRING)});
    EXPECT_EQ(record.namedParameters.size(), 2u);
    EXPECT_EQ(record.boundColumns.at("B"), 3u);
    EXPECT_EQ(record.namesOnEntry, (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(record.filterCount, 2u);
    EXPECT_EQ(returnTypes.size(), 2u) << "one type per name";

    // The column-name question: "*" in, the atom's own names out, nothing else given.
    std::vector<LogicalType> noTypes;
    std::vector<std::string> star{"*"};
    TableFilterSet noFilters;
    function->bind(context, {}, {}, {}, {}, noTypes, star, noFilters);
    EXPECT_EQ(star, std::vector<std::string>{"value"});
}

TEST_F(PredFunctionPipelineTest, GetMaxThreadsAnswersTheSameTwiceAndRefusesAnAtomThatCannotStartARule) {
    auto sourceAtom = source(5, 1);
    // Asked twice because the answer must not use up units or otherwise change the atom's state.
    EXPECT_EQ(sourceAtom->getMaxThreads(), 5u);
    EXPECT_EQ(sourceAtom->getMaxThreads(), 5u);
    // The argument 2 does not cap the result: with 5 units there are still 5 tasks.
    EXPECT_EQ(sourceAtom->getTaskCount(2), 5u) << "each task takes one unit: a task per unit";

    PredFunction* genId = lookup("&gen_id");
    std::unique_ptr<FunctionData> bindData = std::make_unique<GenIdData>();
    std::vector<uint64_t> projected;
    std::vector<uint64_t> selected;
    PhysicalPredFunction atom(context, {LogicalType(LogicalTypeId::UBIGINT)}, projected, selected, genId, bindData);
    // Building the atom succeeds; the refusal comes only when it is asked how many threads could
    // start a rule from it.
    expectRaises<GenericException>([&] { atom.getMaxThreads(); },
                                   "Error, external function &gen_id produces no rows by itself and cannot start a "
                                   "rule!");
}

TEST_F(PredFunctionPipelineTest, InPipelineCallPassesMatchesOnAndAnEmptyResultAsZeroRows) {
    // `like` is kept for the whole test, so the raw pointer taken from it stays valid.
    auto like = context.functionRegister.getFunction("&like", {LogicalType(LogicalTypeId::STRING)});
    auto* function = static_cast<PredFunction*>(like.get());
    std::vector<LogicalType> types{LogicalType(LogicalTypeId::STRING)};
    std::vector<LogicalType> returnTypes;
    std::vector<std::string> names{"N"};
    TableFilterSet filters;
    auto bindData = function->bind(context, {Value("%ap%")}, types, {}, {{"N", 0}}, returnTypes, names, filters);
    EXPECT_TRUE(returnTypes.empty()) << "a filter adds no column";
    std::vector<uint64_t> projected;
    std::vector<uint64_t> selected;
    PhysicalPredFunction atom(context, types, projected, selected, function, bindData);
    ThreadContext thread(&context);
    // One state serves all three cases, so nothing from one chunk may leak into the result of the
    // next.
    auto state = atom.getState();

    struct Case {
        std::vector<std::string> rows;
        std::vector<std::string> kept;
    };
    for (const Case& c :
         {Case{{"apple", "banana", "grape"}, {"apple", "grape"}}, Case{{"kiwi", "fig"}, {}}, Case{{}, {}}}) {
        DataChunk input;
        input.initialize(types);
        for (uint64_t r = 0; r < c.rows.size(); r++) {
            input.setValue(0, r, Value(c.rows[r]));
        }
        input.count = c.rows.size();
        DataChunk output;
        output.initializeEmpty(types);
        // A stale count: if the atom left it alone when nothing matches, the size check below
        // would see 99 instead of 0.
        output.count = 99;
        // The same answer is expected with and without matches: the atom is finished with this
        // chunk after one call.
        EXPECT_EQ(atom.execute(thread, input, output, *state), OperatorResultType::NEED_MORE_INPUT);
        // Stops the test on a wrong size, so the loop below never reads rows the output does not
        // have.
        ASSERT_EQ(output.size(), c.kept.size());
        for (uint64_t r = 0; r < c.kept.size(); r++) {
            EXPECT_EQ(output.getValue(0, r).toString(), c.kept[r]);
        }
    }
}

TEST_F(PredFunctionPipelineTest, OperatorTextListsPositionsAndTypesEachWithItsSeparator) {
    PredFunction* function = lookup("&test_source");
    std::unique_ptr<FunctionData> bindData = std::make_unique<TestSourceData>();
    std::vector<uint64_t> projected{0, 1};
    std::vector<uint64_t> selected{0, 1};
    PhysicalPredFunction sourceAtom(context, {LogicalType(LogicalTypeId::INTEGER), LogicalType(LogicalTypeId::STRING)},
                                    projected, selected, function, bindData);
    // Every entry carries its separator, the last one too, so the text has ", " right before each
    // ";" and before the closing parenthesis.
    std::string types =
        LogicalType(LogicalTypeId::INTEGER).toString() + ", " + LogicalType(LogicalTypeId::STRING).toString() + ", ";
    EXPECT_EQ(sourceAtom.toString(), "PHYSICAL_PRED_FUNCTION (&test_source; 0, 1, ; 0, 1, ; " + types + ")");
    EXPECT_TRUE(projected.empty()) << "the position lists are taken over";
    EXPECT_FALSE(bindData) << "the bind data is taken over";
    // The same atom class can stand at either end of a rule, which is what source() and head()
    // rely on.
    EXPECT_TRUE(sourceAtom.isSource());
    EXPECT_TRUE(sourceAtom.isSink());
}

} // namespace
