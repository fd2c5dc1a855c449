#include "execution/physical_expression.hpp"

#include <algorithm>
#include <optional>

#include "core/error_handler.hpp"
#include "execution/stored_types.hpp"
#include "kernels/cast/vector_cast.hpp"

namespace zelkor {

namespace {

// A plain column operand is compared where it stands, without a vector of its own (and its shares); a computed
// one is evaluated into `computed`, in the type planning chose for it (UNKNOWN: its own). The comparisons only
// read their operands.
Vector& operandOf(std::vector<Vector>& columns, const Operands& operands, const LogicalType& type, uint64_t count,
                  std::optional<Vector>& computed) {
    if (operands.operators.empty() && operands.columns.size() == 1 && operands.columns[0] < columns.size()) {
        return columns[operands.columns[0]];
    }
    computed.emplace(Expression::executeOperands(columns, operands, count, type));
    return *computed;
}

} // namespace

PhysicalExpression::PhysicalExpression(Expression& expression, std::vector<LogicalType>& types)
    : PhysicalAtom(types) {
    expressions.push_back(std::move(expression));
    if (isAssignment()) {
        checkTargetColumn(expressions[0].getLeft().columns.empty() ? this->types.size()
                                                                   : expressions[0].getLeft().columns[0]);
    }
}

PhysicalExpression::PhysicalExpression(std::vector<Expression>& expressions, std::vector<LogicalType>& types)
    : PhysicalAtom(types), expressions(std::move(expressions)) {
    expressions.clear();
    if (this->expressions.empty()) {
        ErrorHandler::errorGeneric("An expression operator needs at least one condition");
    }
    if (isAssignment()) {
        checkTargetColumn(this->expressions[0].getLeft().columns.empty() ? this->types.size()
                                                                         : this->expressions[0].getLeft().columns[0]);
    }
}

PhysicalExpression::PhysicalExpression(uint64_t column, Value& constant, std::vector<LogicalType>& types)
    : PhysicalAtom(types), constantColumn(true), constant(constant) {
    checkTargetColumn(column);
    expressions.emplace_back(Binop::NONE, Operands{{column}, {}}, Operands{});
    Vector built(this->constant);
    const LogicalType& target = this->types[column];
    const LogicalTypeId targetId = target.getLogicalTypeId();
    if ((targetId == LogicalTypeId::DATE || targetId == LogicalTypeId::TIMESTAMP ||
         targetId == LogicalTypeId::BOOLEAN) &&
        this->constant.getPhysicalType() == target.getPhysicalType()) {
        // Already stored as the column stores it (a text read as a date when the rule was planned): no cast
        // reads a number as a date.
        constantVector = std::make_unique<Vector>(target, false, false);
        constantVector->reference(this->constant);
    } else if (built.getType() != target) {
        // Converted once here rather than on every chunk.
        constantVector = std::make_unique<Vector>(target, STANDARD_VECTOR_SIZE);
        constantVector->setVectorType(VectorType::CONSTANT);
        VectorOperations::cast(built, *constantVector, 1);
    } else {
        constantVector = std::make_unique<Vector>(std::move(built));
    }
}

void PhysicalExpression::checkTargetColumn(uint64_t column) const {
    // A planner fault; refused at build time instead of writing past the output's columns in every task.
    if (column >= types.size()) {
        ErrorHandler::errorGeneric("Expression target column " + std::to_string(column) + " is out of range for " +
                                   std::to_string(types.size()) + " columns");
    }
}

std::unique_ptr<PhysicalAtomState> PhysicalExpression::getState() const {
    return std::make_unique<PhysicalExpressionState>();
}

OperatorResultType PhysicalExpression::execute(ThreadContext& context, DataChunk& input, DataChunk& output,
                                               PhysicalAtomState& state) const {
    context.profiler.startPhysicalAtom(*this);
    if (input.count == 0) {
        output.count = 0;
    } else if (constantColumn) {
        output.reference(input);
        output.columns[expressions[0].getLeft().columns[0]].reference(*constantVector);
    } else if (isAssignment()) {
        try {
            executeAssignment(input, output, static_cast<PhysicalExpressionState&>(state));
        } catch (const DecimalOverflowError& error) {
            refuseComputedValue(error, 0);
        }
    } else {
        executeFilter(input, output, static_cast<PhysicalExpressionState&>(state));
    }
    context.profiler.endPhysicalAtom(output);
    return OperatorResultType::NEED_MORE_INPUT;
}

void PhysicalExpression::executeAssignment(DataChunk& input, DataChunk& output, PhysicalExpressionState& state) const {
    const Expression& assignment = expressions[0];
    uint64_t target = assignment.getLeft().columns[0];
    const LogicalType& targetType = types[target];
    const Operands& chain = assignment.getRight();
    output.reference(input);
    if (chain.operators.size() == 1 && chain.columns.size() == 2 && chain.columns[0] < input.columns.size() &&
        chain.columns[1] < input.columns.size() && input.count <= STANDARD_VECTOR_SIZE) {
        // The common one-step chain computes straight into a carved buffer; other chains (and malformed ones,
        // which raise their error there) go through the general evaluation.
        Vector value = state.buffers.takeVector(targetType, state.lastData);
        executeOperator(input.columns[chain.columns[0]], input.columns[chain.columns[1]], value, input.count,
                        chain.operators[0]);
        state.lastData = value.getVectorType() == VectorType::FLAT ? value.getData() : nullptr;
        output.columns[target] = std::move(value);
        return;
    }
    Vector value = Expression::executeOperands(input.columns, chain, input.count, targetType);
    if (value.getType() != targetType) {
        // A single column of another type: the column must still carry its declared type downstream.
        Vector converted = state.buffers.takeVector(targetType);
        VectorOperations::cast(value, converted, input.count);
        output.columns[target].reference(converted);
    } else {
        output.columns[target].reference(value);
    }
}

void PhysicalExpression::executeFilter(DataChunk& input, DataChunk& output, PhysicalExpressionState& state) const {
    output.reference(input);
    // Carved only when some row fails the first condition: the output's columns keep reading these positions.
    SelectionVector result;
    uint64_t resultCount = 0;
    const SelectionVector* current = &FlatVector::INCREMENTAL_SELECTION_VECTOR;
    uint64_t currentCount = input.count;
    for (uint64_t e = 0; e < expressions.size(); e++) {
        const Expression& expression = expressions[e];
        std::optional<Vector> computedLeft;
        std::optional<Vector> computedRight;
        Vector* leftOperand = nullptr;
        Vector* rightOperand = nullptr;
        try {
            leftOperand = &operandOf(input.columns, expression.getLeft(), expression.getLeftSideType(), input.count,
                                     computedLeft);
            rightOperand = &operandOf(input.columns, expression.getRight(), expression.getRightSideType(),
                                      input.count, computedRight);
        } catch (const DecimalOverflowError& error) {
            refuseComputedValue(error, e);
        }
        Vector& left = *leftOperand;
        Vector& right = *rightOperand;
        uint64_t falseCount = 0;
        uint64_t passed =
            expression.executeBinop(left, right, *current, currentCount, &state.trueSel, &state.falseSel, falseCount);
        if (falseCount == 0 && current == &FlatVector::INCREMENTAL_SELECTION_VECTOR) {
            // Every row passed the first condition, in input order: the input itself, without a selection.
            return;
        }
        if (result.isIdentity()) {
            result = state.buffers.takeSelection();
        }
        std::copy_n(state.trueSel.data(), passed, result.data() + resultCount);
        resultCount += passed;
        if (falseCount == 0) {
            break;
        }
        // The next comparison reads its selection from the buffer it writes its failures into; a comparison
        // writes failure k only after reading position k.
        current = &state.falseSel;
        currentCount = falseCount;
    }
    output.slice(result, resultCount);
}

void PhysicalExpression::refuseComputedValue(const DecimalOverflowError& error, uint64_t expression) const {
    std::string message = "Type mismatch: a computed value does not fit " + error.type;
    if (place.rule.empty() || expression >= place.computed.size()) {
        ErrorHandler::errorGeneric(message + (error.value.empty() ? "" : ": " + error.value));
    }
    const ComputedValuesPlace::Computed& computed = place.computed[expression];
    message += "\nIn rule: " + place.rule + "\n" + computed.written;
    message += error.value.empty() ? " has more digits" : " gives " + error.value + ", more digits";
    message += " than " + error.type + " holds";
    if (!computed.head.empty()) {
        message += " (column " + std::to_string(computed.column + 1) + " of " + computed.head + ")";
    }
    if (!computed.asDouble.empty()) {
        message += ": compute it as a DOUBLE, " + computed.asDouble;
    }
    if (computed.givesWay || !computed.reads.empty()) {
        ColumnGivesWay givesWay(std::move(message), computed.givesWay ? computed.head : std::string(), computed.column,
                                false);
        givesWay.reads = computed.reads;
        throw givesWay;
    }
    ErrorHandler::errorGeneric(message);
}

std::string PhysicalExpression::getName() const { return "PHYSICAL_EXPRESSION"; }

std::string PhysicalExpression::toString() const {
    if (constantColumn) {
        return getName() + "( " + std::to_string(expressions[0].getLeft().columns[0]) + " = Value(" +
               constant.toString() + ") )";
    }
    std::string text = getName();
    for (const Expression& expression : expressions) {
        text += "( " + expression.toString() + " ), ";
    }
    text.resize(text.size() - 2);
    return text;
}

} // namespace zelkor
