#pragma once

// A context with its own schema and the built-in functions, and helpers that parse a program text and run
// rewriters over its rules.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/client_context.hpp"
#include "engine/schema.hpp"
#include "function/function.hpp"
#include "function/function_register.hpp"
#include "parser/parser_input_director.hpp"
#include "program/rule.hpp"

namespace zelkor::optimizer_testing {

// Stand-ins for the file functions, which the rewriters know only by the callbacks they have: "&src" reads
// rows (a thread-count callback), "&sink" can end a rule (finalize and combine). They are never run.
inline void unusedFunction(ClientContext&, const FunctionData*, FunctionOperatorData*, DataChunk*, DataChunk&) {}
inline std::unique_ptr<FunctionData> unusedBind(ClientContext&, const std::vector<Value>&,
                                                const std::vector<LogicalType>&, const NamedParameters&,
                                                const BoundColumns&, std::vector<LogicalType>&,
                                                std::vector<std::string>&, TableFilterSet&) {
    return nullptr;
}
inline std::unique_ptr<FunctionOperatorData> unusedInit(ClientContext&, const FunctionData*) { return nullptr; }
inline uint64_t oneThread(ClientContext&, const FunctionData*) { return 1; }
inline void unusedFinalize(ClientContext&, const FunctionData*) {}
inline void unusedCombine(ClientContext&, const FunctionData*, FunctionOperatorData*) {}

class StandInGenerator final : public FunctionGenerator {
public:
    explicit StandInGenerator(bool source) : source(source) {}
    std::string getName() const override { return source ? "&src" : "&sink"; }
    std::shared_ptr<Function> createFunction(const std::vector<LogicalType>& arguments) override {
        if (source) {
            return std::make_shared<PredFunction>(getName(), arguments, &unusedFunction, &unusedBind, &unusedInit,
                                                  &oneThread);
        }
        return std::make_shared<PredFunction>(getName(), arguments, &unusedFunction, &unusedBind, &unusedInit,
                                              nullptr, &unusedFinalize, &unusedCombine);
    }
    bool source;
};

// One rule text and the text the rewriter under test must turn it into.
struct RewriteCase {
    std::string rule;
    std::string expected;
};

class RewriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        context = std::make_unique<ClientContext>(std::make_unique<Schema>("rewriter_test"));
        context->registerFunctions();
        for (bool source : {true, false}) {
            std::unique_ptr<FunctionGenerator> generator = std::make_unique<StandInGenerator>(source);
            context->getFunctionRegister().registerFunctionGen(generator);
        }
    }

    // The rules of a program text, in program order; a text the parser refuses fails the test.
    std::vector<Rule> parseRules(const std::string& text) {
        ParserInputDirector director(1, *context);
        int result = director.parse(text);
        EXPECT_EQ(result, 0) << text;
        EXPECT_FALSE(director.getBuilder().isFoundASafetyError()) << director.getBuilder().getSafetyErrorMessage();
        std::vector<Rule> rules;
        for (Rule& rule : director.getBuilder().getProgram()) {
            rules.push_back(std::move(rule));
        }
        return rules;
    }

    // The one rule of a text, which may also hold facts.
    Rule parseRule(const std::string& text) {
        std::vector<Rule> rules = parseRules(text);
        EXPECT_EQ(rules.size(), 1u) << text;
        return rules.empty() ? Rule() : std::move(rules.back());
    }

    std::unique_ptr<ClientContext> context;
};

} // namespace zelkor::optimizer_testing
