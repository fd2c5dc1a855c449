// Front-end cost of one SQL statement: a ten-way join over a schema of 1,010 predicates, parsed into its
// statement tree and translated into rules (normaliser and generator), each timed apart.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "engine/client_context.hpp"
#include "engine/schema.hpp"
#include "parser/parser_input_director.hpp"
#include "sql/sql_to_datalog.hpp"

namespace zelkor {
namespace {

// Builds the text on the first call and hands out a reference to the same static string
// afterwards, so calls inside a timed loop cost no string building. The FROM list reads p0(a, b)
// AS t0, p1(a, b) AS t1 and so on up to t9.
const std::string& joinText() {
    static const std::string text = [] {
        std::string sql = "%@sql SELECT t0.a, t9.b FROM ";
        for (int i = 0; i < 10; i++) {
            sql += (i > 0 ? ", p" : "p") + std::to_string(i) + "(a, b) AS t" + std::to_string(i);
        }
        sql += " WHERE ";
        // Nine equalities chain the ten tables, from t0.b = t1.a to t8.b = t9.a. Each one ends in
        // AND, so the filter on t0.a has to follow.
        for (int i = 0; i < 9; i++) {
            sql += "t" + std::to_string(i) + ".b = t" + std::to_string(i + 1) + ".a AND ";
        }
        sql += "t0.a > 5";
        return sql;
    }();
    return text;
}

// The statement names only p0 to p9; the other 1,000 predicates just make the schema larger.
std::unique_ptr<ClientContext> schemaOf1010Predicates() {
    auto context = std::make_unique<ClientContext>(std::make_unique<Schema>("bench"));
    for (int i = 0; i < 1010; i++) {
        context->getSchema()->createPredicate(context.get(), "p" + std::to_string(i), 2);
    }
    return context;
}

void BM_SqlParse(benchmark::State& state) {
    std::unique_ptr<ClientContext> context = schemaOf1010Predicates();
    for (auto _ : state) {
        // A new director for each round keeps one parse from seeing the builder state of the one
        // before, and its construction is part of the measured time.
        ParserInputDirector director(1, *context);
        int result = director.parse(joinText());
        benchmark::DoNotOptimize(result);
        if (result != 0 || !director.getBuilder().isSQL()) {
            state.SkipWithError("the statement did not parse");
            break;
        }
    }
}
BENCHMARK(BM_SqlParse)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_SqlTranslate(benchmark::State& state) {
    std::unique_ptr<ClientContext> context = schemaOf1010Predicates();
    ParserInputDirector director(1, *context);
    director.parse(joinText());
    // Parsed once, outside the loop, and kept const as the template for every round's copy.
    const sql::SQLStatement parsed = director.getBuilder().getSqlStatement();
    sql::SqlToDatalog translator(*context);
    for (auto _ : state) {
        // The passes rewrite the tree in place: each round translates a fresh copy.
        state.PauseTiming();
        sql::SQLStatement statement = parsed;
        state.ResumeTiming();
        bool failed = false;
        std::string message;
        std::vector<Rule> rules = translator.sqlToDatalog(statement, failed, message);
        benchmark::DoNotOptimize(rules.data());
        // The whole join is expected to become a single rule, so any other number of rules ends
        // the run as an error.
        if (failed || rules.size() != 1) {
            state.SkipWithError(message.c_str());
            break;
        }
    }
}
BENCHMARK(BM_SqlTranslate)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

} // namespace
} // namespace zelkor
