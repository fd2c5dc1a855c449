#pragma once

// A context with its own schema, a log file per test, and helpers that parse a program
// text and read back what the builder and the director left.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/error_handler.hpp"
#include "engine/client_context.hpp"
#include "engine/predicate_tables.hpp"
#include "engine/schema.hpp"
#include "function/function.hpp"
#include "function/function_register.hpp"
#include "parser/parser_input_director.hpp"

namespace zelkor::parser_testing {

// "&g" for one STRING input, the stand-in external function of the tests.
class StringInputGenerator final : public FunctionGenerator {
public:
    std::string getName() const override { return "&g"; }
    std::shared_ptr<Function> createFunction(const std::vector<LogicalType>& arguments) override {
        if (arguments.size() != 1 || arguments[0].getPhysicalType() != PhysicalType::STRING) {
            return nullptr;
        }
        return std::make_shared<Function>("&g", arguments);
    }
};

inline std::unique_ptr<ClientContext> makeContext(bool printAll = false, bool distinctAll = false) {
    auto context = std::make_unique<ClientContext>(std::make_unique<Schema>("parser_test"));
    context->printAll = printAll;
    context->distinctAll = distinctAll;
    std::unique_ptr<FunctionGenerator> generator = std::make_unique<StringInputGenerator>();
    context->getFunctionRegister().registerFunctionGen(generator);
    return context;
}

struct ParseResult {
    int result = 0;
    std::vector<std::string> program;
    bool errorFound = false;
    std::string message;
};

inline ParseResult parseText(ClientContext& context, const std::string& text) {
    ParserInputDirector director(1, context);
    ParseResult outcome;
    outcome.result = director.parse(text);
    ParserInputBuilder& builder = director.getBuilder();
    for (const Rule& rule : builder.getProgram()) {
        outcome.program.push_back(rule.toString());
    }
    outcome.errorFound = builder.isFoundASafetyError();
    outcome.message = builder.getSafetyErrorMessage();
    return outcome;
}

// Each test writes the process log to a file of its own and reads back the messages.
class LoggedTest : public ::testing::Test {
protected:
    void SetUp() override {
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        logPath = ::testing::TempDir() + "zelkor_parser_" + info->test_suite_name() + "_" + info->name() + ".log";
        std::remove(logPath.c_str());
        init_logger(logPath.c_str(), 0);
    }
    void TearDown() override {
        close_logger();
        std::remove(logPath.c_str());
    }

    // Whole log lines, each checked for the "[date time]  - LEVEL - " prefix.
    std::vector<std::string> logLines() const {
        std::ifstream in(logPath);
        std::vector<std::string> lines;
        std::string line;
        while (std::getline(in, line)) {
            lines.push_back(line);
        }
        return lines;
    }

    // The message parts of the ERROR lines, in order.
    std::vector<std::string> errorMessages() const {
        std::vector<std::string> messages;
        const std::string marker = " - ERROR - ";
        for (const std::string& line : logLines()) {
            size_t at = line.find(marker);
            if (at != std::string::npos) {
                messages.push_back(line.substr(at + marker.size()));
            }
        }
        return messages;
    }

    std::string logPath;
};

} // namespace zelkor::parser_testing
