/*
 * Keeps function generators by name and fills that table with the built-in functions. Registration
 * goes through registerFunctionGen; getFunction and inputRefusal later find the generator by name
 * and pass the argument types on to it. Both answer null for an unknown name.
 */
#include "function/function_register.hpp"

#include "function/aggregate_functions.hpp"
#include "function/file_function_hooks.hpp"
#include "function/gen_id.hpp"
#include "function/string_like.hpp"

namespace zelkor {

void FunctionRegister::registerFunctionGen(std::unique_ptr<FunctionGenerator>& generator) {
    std::string name = generator->getName();
    // Tested before the move: emplace may consume its arguments even when the key exists, which
    // would empty the caller's owner for a rejected duplicate.
    if (generators.count(name) != 0) {
        return;
    }
    generators.emplace(std::move(name), std::move(generator));
}

std::shared_ptr<Function> FunctionRegister::getFunction(const std::string& name,
                                                        const std::vector<LogicalType>& arguments) {
    auto entry = generators.find(name);
    if (entry == generators.end()) {
        return nullptr;
    }
    return entry->second->getFunction(arguments);
}

const char* FunctionRegister::inputRefusal(const std::string& name, const std::vector<LogicalType>& arguments) const {
    auto entry = generators.find(name);
    // Null therefore has two meanings, an unknown name or a generator with no objection, so it
    // alone does not show that the function exists.
    return entry == generators.end() ? nullptr : entry->second->inputRefusal(arguments);
}

namespace {

template <class G> void registerAggregate(FunctionRegister& functions) {
    // Declared as the base type because registerFunctionGen binds a non-const reference to that
    // very pointer type. A rejected duplicate is destroyed when this local goes out of scope.
    std::unique_ptr<FunctionGenerator> generator = std::make_unique<G>();
    functions.registerFunctionGen(generator);
}

} // namespace

void registerBuiltinFunctions(FunctionRegister& functions) {
    registerAggregate<SumFunc>(functions);
    registerAggregate<MinFunc>(functions);
    registerAggregate<MaxFunc>(functions);
    registerAggregate<AvgFunc>(functions);
    registerAggregate<CountFunc>(functions);
    ReadCsvFunc::registerFunction(functions);
    WriteCsvFunc::registerFunction(functions);
    ReadParquetFunc::registerFunction(functions);
    GenIdFunc::registerFunction(functions);
    StringLikeFunc::registerFunction(functions);
    WriteParquetFunc::registerFunction(functions);
}

} // namespace zelkor
