#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/selection_vector.hpp"
#include "core/value.hpp"
#include "core/vector.hpp"
#include "execution/buffer_slab.hpp"
#include "execution/expression.hpp"
#include "execution/physical_atom.hpp"
#include "kernels/arithmetic/decimal_overflow.hpp"

namespace zelkor {

// Scratch of one task's calls: the passing and failing positions of one comparison, and the blocks that
// assigned columns and filter results are carved from (the output chunk shares those downstream).
class PhysicalExpressionState : public PhysicalAtomState {
public:
    PhysicalExpressionState() : trueSel(STANDARD_VECTOR_SIZE), falseSel(STANDARD_VECTOR_SIZE) {}

    SelectionVector trueSel;
    SelectionVector falseSel;
    BufferSlab buffers;
    // Where the assignment's last result was written: taken again once nothing reads the slab's block.
    const uint8_t* lastData = nullptr;
};

// Where a computed DECIMAL value that its type cannot hold is refused: the rule as written and, per expression,
// what it computes as written ("Y = X * 10"), the same computed as a DOUBLE ("Y = 1.0 * X * 10"), and for an
// assignment into a head column that column; a column whose DECIMAL no row gave gives way (ColumnGivesWay).
struct ComputedValuesPlace {
    struct Computed {
        std::string written;
        std::string asDouble;
        std::string head;
        uint64_t column = 0;
        bool givesWay = false;
        // The stored columns ("c/1" and the column) of tables that held no row as the request started whose values
        // the expression computes from: where no row gave their DECIMAL, it gives way there too.
        std::vector<std::pair<std::string, uint64_t>> reads;
    };
    std::string rule;
    std::vector<Computed> computed;
};

// Applies the built-in atoms of a rule body to each chunk: a filter (rows for which at least one Expression
// holds), an assignment (one Expression with "=") or a constant column.
class PhysicalExpression : public PhysicalAtom {
public:
    // The Expression is moved in.
    PhysicalExpression(Expression& expression, std::vector<LogicalType>& types);
    // Takes the list over, leaving the caller's list empty.
    PhysicalExpression(std::vector<Expression>& expressions, std::vector<LogicalType>& types);
    // A constant column: every row of column `column` reads `constant`.
    PhysicalExpression(uint64_t column, Value& constant, std::vector<LogicalType>& types);

    OperatorResultType execute(ThreadContext& context, DataChunk& input, DataChunk& output,
                               PhysicalAtomState& state) const override;
    std::string getName() const override;
    std::string toString() const override;
    std::unique_ptr<PhysicalAtomState> getState() const override;

    const std::vector<Expression>& getExpressions() const { return expressions; }
    void setPlace(ComputedValuesPlace computedPlace) { place = std::move(computedPlace); }
    bool isConstantColumn() const { return constantColumn; }
    bool isAssignment() const { return !constantColumn && expressions.size() == 1 && expressions[0].getBinop() == Binop::ASSIGN; }

private:
    void checkTargetColumn(uint64_t column) const;
    void executeFilter(DataChunk& input, DataChunk& output, PhysicalExpressionState& state) const;
    void executeAssignment(DataChunk& input, DataChunk& output, PhysicalExpressionState& state) const;
    [[noreturn]] void refuseComputedValue(const DecimalOverflowError& error, uint64_t expression) const;

    std::vector<Expression> expressions;
    bool constantColumn = false;
    Value constant;
    // The constant as a one-value CONSTANT vector of its column's type, made once and shared by every call.
    std::unique_ptr<Vector> constantVector;
    ComputedValuesPlace place;
};

} // namespace zelkor
