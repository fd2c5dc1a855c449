#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "function/function.hpp"

namespace zelkor {

// Name → generator of one engine context. No lock: registration, lookups and bind happen on the planning thread.
class FunctionRegister {
public:
    // Takes the generator when its name is free (the caller's owner becomes empty); otherwise the first
    // registration wins and the caller keeps, and later destroys, the new one.
    void registerFunctionGen(std::unique_ptr<FunctionGenerator>& generator);
    // Empty when no generator has that name; otherwise the generator's (cached) function for these types.
    std::shared_ptr<Function> getFunction(const std::string& name, const std::vector<LogicalType>& arguments);
    // The generator's refusal of these argument types (FunctionGenerator::inputRefusal); null for an unknown name.
    const char* inputRefusal(const std::string& name, const std::vector<LogicalType>& arguments) const;

    std::unordered_map<std::string, std::unique_ptr<FunctionGenerator>> generators;
};

// Registers the engine's built-in functions in their fixed order: "#sum", "#min", "#max", "#avg", "#count",
// then the external atoms "&read_csv", "&write_csv", "&read_parquet", "&gen_id", "&like", "&write_parquet".
void registerBuiltinFunctions(FunctionRegister& functions);

} // namespace zelkor
