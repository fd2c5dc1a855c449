// Parsing a program of 1,000,000 facts e(i,j). into a schema: scanner, grammar, builder
// and fact storage together.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "engine/client_context.hpp"
#include "engine/predicate_tables.hpp"
#include "engine/schema.hpp"
#include "parser/parser_input_director.hpp"

namespace zelkor {
namespace {

// Generates the program text once, then parses it into a new context and schema in each iteration,
// so no parse meets facts left by an earlier one.
const std::string& millionFacts() {
    static const std::string text = [] {
        std::string program;
        // The longest line, "e(999999,99999)." with its newline, has 17 bytes, so 24 per fact is
        // enough and the string never reallocates.
        program.reserve(24 * 1000000);
        for (uint64_t i = 0; i < 1000000; i++) {
            program += "e(";
            program += std::to_string(i);
            program += ',';
            // For i = 13 this is 102947 % 100000 = 2947. Second arguments repeat, but the first is
            // unique, so all facts differ and the count check can expect exactly 1000000.
            program += std::to_string((i * 7919) % 100000);
            program += ").\n";
        }
        return program;
    }();
    return text;
}

void BM_ParseMillionFacts(benchmark::State& state) {
    const std::string& text = millionFacts();
    for (auto _ : state) {
        ClientContext context(std::make_unique<Schema>("bench"));
        ParserInputDirector director(1, context);
        int result = director.parse(text);
        benchmark::DoNotOptimize(result);
        PredicateTables* table = context.getSchema()->findPredicateTable("e", 2);
        if (result != 0 || table == nullptr || table->getCount() != 1000000) {
            state.SkipWithError("facts were not all stored");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 1000000);
}
BENCHMARK(BM_ParseMillionFacts)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3);

} // namespace
} // namespace zelkor
