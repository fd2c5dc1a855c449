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
    const char* inputRefusal(const std::vector<LogicalType>& arguments) const override;
};

// "#min" / "#max": as "#sum", plus STRING, DATE, TIMESTAMP and BOOLEAN (false below true) keeping their type;
// -0.0 ranks below 0.0 and NaN above every number.
class MinFunc : public FunctionGenerator {
public:
    std::string getName() const override { return "#min"; }
    std::shared_ptr<Function> createFunction(const std::vector<LogicalType>& arguments) override;
    const char* inputRefusal(const std::vector<LogicalType>& arguments) const override;
};

class MaxFunc : public FunctionGenerator {
public:
    std::string getName() const override { return "#max"; }
    std::shared_ptr<Function> createFunction(const std::vector<LogicalType>& arguments) override;
    const char* inputRefusal(const std::vector<LogicalType>& arguments) const override;
};

// "#avg": every numeric type and DECIMAL (scale 0..18) → DOUBLE.
class AvgFunc : public FunctionGenerator {
public:
    std::string getName() const override { return "#avg"; }
    std::shared_ptr<Function> createFunction(const std::vector<LogicalType>& arguments) override;
    const char* inputRefusal(const std::vector<LogicalType>& arguments) const override;
};

// "#count": every type but STRUCT and UNKNOWN → UBIGINT; values are never read.
class CountFunc : public FunctionGenerator {
public:
    std::string getName() const override { return "#count"; }
    std::shared_ptr<Function> createFunction(const std::vector<LogicalType>& arguments) override;
    const char* inputRefusal(const std::vector<LogicalType>& arguments) const override;
};

} // namespace zelkor
