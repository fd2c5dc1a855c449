#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "function/function.hpp"

namespace zelkor {

class FunctionRegister;

// Bind data of "&gen_id": the next id of this binding, shared by every task of the rule. Ids restart at 0 with
// every planning pass.
class GenIdData : public FunctionData {
public:
    // Reserves count consecutive ids; returns the first.
    uint64_t getNextId(uint64_t count) { return nextId.fetch_add(count, std::memory_order_acq_rel); }

    std::atomic<uint64_t> nextId{0};
};

// "&gen_id(;;I)": numbers the rows reaching it 0, 1, 2, ... across all tasks, one fetch-and-add per chunk. The
// incoming columns pass on by reference and the id fills the first column past them (the id variable's own
// column, which the planner appends after the columns bound before the atom).
class GenIdFunc : public FunctionGenerator {
public:
    std::string getName() const override { return "&gen_id"; }
    std::shared_ptr<Function> createFunction(const std::vector<LogicalType>& arguments) override;
    static void registerFunction(FunctionRegister& functions);
};

} // namespace zelkor
