#pragma once

#include <memory>
#include <string>
#include <vector>

#include "function/function.hpp"

namespace zelkor {

// "#sum": signed integers → BIGINT, unsigned and HASH → UBIGINT, FLOAT, DOUBLE, DECIMAL(w,s) → DECIMAL(18,s).
class SumFunc : public FunctionGenerator {
public:
    std::string getName() const override { return "#sum"; }
    std::shared_ptr<Function> createFunction(const std::vector<LogicalType>& arguments) override;
};

// "#min" / "#max": as "#sum", plus STRING, DATE and TIMESTAMP keeping their type.
class MinFunc : public FunctionGenerator {
public:
    std::string getName() const override { return "#min"; }
    std::shared_ptr<Function> createFunction(const std::vector<LogicalType>& arguments) override;
};

class MaxFunc : public FunctionGenerator {
public:
    std::string getName() const override { return "#max"; }
    std::shared_ptr<Function> createFunction(const std::vector<LogicalType>& arguments) override;
};

// "#avg": every numeric type and DECIMAL (scale 0..18) → DOUBLE.
class AvgFunc : public FunctionGenerator {
public:
    std::string getName() const override { return "#avg"; }
    std::shared_ptr<Function> createFunction(const std::vector<LogicalType>& arguments) override;
};

// "#count": every type but STRUCT and UNKNOWN → UBIGINT; values are never read.
class CountFunc : public FunctionGenerator {
public:
    std::string getName() const override { return "#count"; }
    std::shared_ptr<Function> createFunction(const std::vector<LogicalType>& arguments) override;
};

} // namespace zelkor
