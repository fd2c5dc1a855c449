#include "execution/expression.hpp"

#include <algorithm>

#include "core/error_handler.hpp"
#include "kernels/arithmetic/vector_arithmetic.hpp"
#include "kernels/comparison/vector_comparison.hpp"

namespace zelkor {

namespace {

__extension__ using uint128 = unsigned __int128;

bool isMultiplicative(Operator op) { return op == Operator::DIV || op == Operator::MUL || op == Operator::MOD; }

bool isInstant(const LogicalType& type) {
    return type.getLogicalTypeId() == LogicalTypeId::DATE || type.getLogicalTypeId() == LogicalTypeId::TIMESTAMP;
}

// DATEs, TIMESTAMPs and BOOLEANs are no numbers: the one arithmetic among them is the difference of two DATEs or
// two TIMESTAMPs, a BIGINT count of the days or microseconds between them.
bool isNoNumber(const LogicalType& type) {
    return isInstant(type) || type.getLogicalTypeId() == LogicalTypeId::BOOLEAN;
}

// The chain opens with such a difference as a term of its own ("A - B + 1", not "A - B * 2"): it is computed
// first and stands for its two operands.
bool opensWithInstantDifference(const LogicalType& first, const LogicalType& second,
                                const std::vector<Operator>& operators) {
    return !operators.empty() && operators[0] == Operator::SUB && isInstant(first) && first == second &&
           (operators.size() == 1 || !isMultiplicative(operators[1]));
}

// Each step is computed one level wider than its operands so sums and products of narrow columns do not wrap;
// a difference of unsigned values is signed, as it can be negative.
LogicalType stepType(const LogicalType& left, const LogicalType& right, Operator op) {
    if (op == Operator::SUB && isInstant(left) && left == right) {
        return LogicalTypeId::BIGINT;
    }
    const LogicalType common = getCommonType(left, right, op);
    return op == Operator::SUB && isUnsigned(common) ? getSignedBumpedType(common) : getBumpedLogicalType(common);
}

bool isIntegerId(LogicalTypeId id) { return id >= LogicalTypeId::TINYINT && id <= LogicalTypeId::UBIGINT; }

uint128 largestOf(const LogicalType& type) {
    switch (type.getPhysicalType()) {
    case PhysicalType::UTINYINT: return UINT8_MAX;
    case PhysicalType::USMALLINT: return UINT16_MAX;
    case PhysicalType::UINTEGER: return UINT32_MAX;
    default: return UINT64_MAX;
    }
}

// The largest value a chain of operands none negative, each at most its largest, can take: at most 2^64, with
// products before sums.
uint128 chainBound(const std::vector<uint128>& largest, const std::vector<Operator>& operators) {
    const uint128 cap = static_cast<uint128>(1) << 64;
    uint128 sum = 0;
    uint128 term = largest[0];
    for (uint64_t k = 0; k < operators.size() && k + 1 < largest.size(); k++) {
        const uint128 next = largest[k + 1];
        if (operators[k] == Operator::MUL) {
            term = std::min(term * next, cap);
        } else if (operators[k] == Operator::MOD) {
            term = std::min(term, next);
        } else if (operators[k] != Operator::DIV) {
            sum = std::min(sum + term, cap);
            term = next;
        }
    }
    return std::min(sum + term, cap);
}

// The type of a whole chain whose steps end in `last`. Integer arithmetic gives BIGINT, or UBIGINT where no
// operand can be negative and no difference takes part, and an operand is UBIGINT or the operands allow a value
// above 2^63 - 1 (a product of two UINTEGERs): a result does not take the width of its operands (a literal 1 is
// UTINYINT), so a recursion that adds to a column does not widen it pass by pass. An operand of a signed type
// counts as unsigned where planning knows its values are none negative (a sum of UTINYINTs computed before, the
// rows of a predicate read); then what is known of the values, not the types, says whether one can pass 2^63 - 1.
// Other types are the last step's.
LogicalType chainType(const LogicalType& last, const std::vector<LogicalType>& types,
                      const std::vector<Operator>& operators, const std::vector<KnownValues>& known,
                      KnownValues* result) {
    if (result) {
        *result = KnownValues{};
    }
    if (!isIntegerId(last.getLogicalTypeId())) {
        return last;
    }
    const bool difference = std::find(operators.begin(), operators.end(), Operator::SUB) != operators.end();
    bool nonNegative = !difference && known.size() == types.size();
    bool bounded = nonNegative;
    bool unsignedTypes = true;
    bool largeOperand = false;
    std::vector<uint128> largest;
    std::vector<uint128> typeLargest;
    for (uint64_t k = 0; nonNegative && k < types.size(); k++) {
        nonNegative = known[k].nonNegative && isIntegerId(types[k].getLogicalTypeId());
        bounded = bounded && known[k].bounded;
        unsignedTypes = unsignedTypes && isUnsigned(types[k]);
        largeOperand = largeOperand || (known[k].bounded && known[k].largest > static_cast<uint64_t>(INT64_MAX));
        largest.push_back(known[k].bounded ? static_cast<uint128>(known[k].largest) : largestOf(types[k]));
        typeLargest.push_back(largestOf(types[k]));
    }
    if (!nonNegative) {
        return LogicalTypeId::BIGINT;
    }
    const uint128 bound = bounded ? chainBound(largest, operators) : 0;
    bool wide = false;
    if (unsignedTypes) {
        // Operands of unsigned types alone are typed by their types.
        wide = std::any_of(types.begin(), types.end(),
                           [](const LogicalType& type) { return type.getPhysicalType() == PhysicalType::UBIGINT; }) ||
               chainBound(typeLargest, operators) > static_cast<uint64_t>(INT64_MAX);
    } else {
        // With an operand known none negative beyond its signed type, by what is known of the values: a literal
        // 2 typed UBIGINT does not make X * 2 unsigned, a column above 2^63 - 1 does.
        wide = largeOperand || bound > static_cast<uint64_t>(INT64_MAX);
    }
    if (result) {
        result->nonNegative = true;
        result->bounded = bounded;
        result->largest = static_cast<uint64_t>(std::min<uint128>(bound, UINT64_MAX));
    }
    return wide ? LogicalTypeId::UBIGINT : LogicalTypeId::BIGINT;
}

std::vector<KnownValues> knownOfTypes(const std::vector<LogicalType>& types) {
    std::vector<KnownValues> known;
    known.reserve(types.size());
    for (const LogicalType& type : types) {
        known.push_back(KnownValues::ofType(type));
    }
    return known;
}

// A step of a chain planned UBIGINT whose own type would be signed: every operand is none negative, so the step
// is computed unsigned, where a quotient or remainder of a value above 2^63 - 1 stays exact.
LogicalType unsignedStep(const LogicalType& step, const LogicalType& resultType) {
    if (resultType.getLogicalTypeId() == LogicalTypeId::UBIGINT && step.getPhysicalType() == PhysicalType::BIGINT &&
        step.getLogicalTypeId() == LogicalTypeId::BIGINT) {
        return LogicalTypeId::UBIGINT;
    }
    return step;
}

// A subtracted integer term is negated in the type its difference would take, one that holds the negation: a
// signed type's minimum has none in its own width, an unsigned value none in any unsigned type.
LogicalType negatedType(const LogicalType& type) {
    return isIntegerId(type.getLogicalTypeId()) ? stepType(type, type, Operator::SUB) : type;
}

void appendChain(std::string& text, const Operands& chain) {
    if (chain.columns.empty()) {
        return;
    }
    text += std::to_string(chain.columns[0]) + " ";
    for (uint64_t k = 0; k < chain.operators.size() && k + 1 < chain.columns.size(); k++) {
        text += getOperatorChar(chain.operators[k]);
        text += " " + std::to_string(chain.columns[k + 1]);
    }
}

bool chainIsWellFormed(const Operands& chain) {
    return !chain.columns.empty() && chain.operators.size() + 1 == chain.columns.size();
}

} // namespace

Expression::Expression(Binop binop, const Operands& left, const Operands& right)
    : binop(binop), left(left), right(right) {}

Expression::Expression(Binop binop, std::vector<uint64_t>& leftColumns, std::vector<Operator>& leftOperators,
                       std::vector<uint64_t>& rightColumns, std::vector<Operator>& rightOperators)
    : binop(binop), left{std::move(leftColumns), std::move(leftOperators)}, right{std::move(rightColumns),
                                                                                  std::move(rightOperators)} {
    leftColumns.clear();
    leftOperators.clear();
    rightColumns.clear();
    rightOperators.clear();
}

Expression::Expression(Expression&& other) noexcept
    : binop(other.binop), left(std::move(other.left)), right(std::move(other.right)), leftSideType(other.leftSideType),
      rightSideType(other.rightSideType) {
    other.left = Operands{};
    other.right = Operands{};
}

Expression& Expression::operator=(Expression&& other) noexcept {
    if (this != &other) {
        binop = other.binop;
        left = std::move(other.left);
        right = std::move(other.right);
        leftSideType = other.leftSideType;
        rightSideType = other.rightSideType;
        other.left = Operands{};
        other.right = Operands{};
    }
    return *this;
}

Expression Expression::generateExpression(Binop binop, uint64_t leftColumn, uint64_t rightColumn) {
    return Expression(binop, Operands{{leftColumn}, {}}, Operands{{rightColumn}, {}});
}

bool Expression::verify() const { return chainIsWellFormed(left) && chainIsWellFormed(right); }

std::string Expression::toString() const {
    std::string text;
    appendChain(text, left);
    text += " " + getBinopStr(binop) + " ";
    appendChain(text, right);
    return text;
}

void executeOperator(Vector& left, Vector& right, Vector& result, uint64_t count, Operator op) {
    switch (op) {
    case Operator::ADD: VectorOperations::sum(left, right, result, count); return;
    case Operator::SUB: VectorOperations::difference(left, right, result, count); return;
    case Operator::DIV: VectorOperations::division(left, right, result, count); return;
    case Operator::MUL: VectorOperations::dot(left, right, result, count); return;
    case Operator::MOD: VectorOperations::modulo(left, right, result, count); return;
    }
    ErrorHandler::errorNotImplemented("Operator not implemented");
}

Vector Expression::executeOperands(std::vector<Vector>& columns, const Operands& operands, uint64_t count,
                                   LogicalType resultType) {
    if (!chainIsWellFormed(operands)) {
        ErrorHandler::errorGeneric("Malformed operand chain: " + std::to_string(operands.columns.size()) +
                                   " columns and " + std::to_string(operands.operators.size()) + " operators");
    }
    for (uint64_t column : operands.columns) {
        if (column >= columns.size()) {
            ErrorHandler::errorGeneric("Operand column " + std::to_string(column) + " is out of range for " +
                                       std::to_string(columns.size()) + " columns");
        }
    }
    const std::vector<uint64_t>& cols = operands.columns;
    const std::vector<Operator>& ops = operands.operators;
    if (ops.empty()) {
        return Vector(columns[cols[0]]);
    }
    const bool unknownResult = resultType.getLogicalTypeId() == LogicalTypeId::UNKNOWN;
    std::vector<LogicalType> types;
    if (unknownResult) {
        for (uint64_t column : cols) {
            types.push_back(columns[column].getType());
        }
    }
    if (ops.size() == 1) {
        if (unknownResult) {
            resultType = chainType(stepType(types[0], types[1], ops[0]), types, ops, knownOfTypes(types), nullptr);
        }
        Vector result(resultType, STANDARD_VECTOR_SIZE);
        executeOperator(columns[cols[0]], columns[cols[1]], result, count, ops[0]);
        return result;
    }

    // A running sum of terms: multiplicative runs fold into the term, '-' negates the next term.
    Vector term(columns[cols[0]]);
    uint64_t k = 0;
    if (opensWithInstantDifference(columns[cols[0]].getType(), columns[cols[1]].getType(), ops)) {
        Vector difference(stepType(term.getType(), columns[cols[1]].getType(), Operator::SUB), STANDARD_VECTOR_SIZE);
        executeOperator(columns[cols[0]], columns[cols[1]], difference, count, Operator::SUB);
        term = std::move(difference);
        k = 1;
    }
    Vector accumulator(term.getType(), true, true);
    for (; k < ops.size(); k++) {
        Vector& next = columns[cols[k + 1]];
        if (isMultiplicative(ops[k])) {
            Vector product(unsignedStep(stepType(term.getType(), next.getType(), ops[k]), resultType),
                           STANDARD_VECTOR_SIZE);
            executeOperator(term, next, product, count, ops[k]);
            term = std::move(product);
            continue;
        }
        Vector sum(unsignedStep(stepType(accumulator.getType(), term.getType(), ops[k]), resultType),
                   STANDARD_VECTOR_SIZE);
        VectorOperations::sum(accumulator, term, sum, count);
        accumulator = std::move(sum);
        if (ops[k] == Operator::SUB) {
            Vector negated(negatedType(next.getType()), STANDARD_VECTOR_SIZE);
            VectorOperations::negate(next, negated, count);
            term = std::move(negated);
        } else {
            term = Vector(next);
        }
    }
    if (unknownResult) {
        resultType = chainType(stepType(accumulator.getType(), term.getType(), Operator::ADD), types, ops,
                               knownOfTypes(types), nullptr);
    }
    Vector result(resultType, STANDARD_VECTOR_SIZE);
    VectorOperations::sum(accumulator, term, result, count);
    return result;
}

namespace {

// The type of a chain's last step, as executeOperands computes it step by step.
LogicalType lastStepType(const std::vector<LogicalType>& types, const std::vector<Operator>& operators) {
    if (types.empty()) {
        return LogicalTypeId::UNKNOWN;
    }
    if (types.size() == 1 || operators.empty()) {
        return types[0];
    }
    const bool difference = types.size() >= 2 && opensWithInstantDifference(types[0], types[1], operators);
    for (uint64_t k = difference ? 2 : 0; k < types.size(); k++) {
        if (isNoNumber(types[k])) {
            return LogicalTypeId::UNKNOWN;
        }
    }
    if (difference) {
        std::vector<LogicalType> rest{stepType(types[0], types[1], Operator::SUB)};
        rest.insert(rest.end(), types.begin() + 2, types.end());
        return lastStepType(rest, std::vector<Operator>(operators.begin() + 1, operators.end()));
    }
    if (types.size() == 2) {
        return stepType(types[0], types[1], operators[0]);
    }
    LogicalType accumulator = types[0];
    LogicalType term = types[0];
    for (uint64_t k = 0; k < operators.size() && k + 1 < types.size(); k++) {
        if (isMultiplicative(operators[k])) {
            term = stepType(term, types[k + 1], operators[k]);
            continue;
        }
        accumulator = stepType(accumulator, term, operators[k]);
        term = types[k + 1];
        if (operators[k] == Operator::SUB) {
            term = negatedType(term);
        }
    }
    return stepType(accumulator, term, Operator::ADD);
}

} // namespace

LogicalType Expression::getResultType(const std::vector<LogicalType>& types, const std::vector<Operator>& operators) {
    return getResultType(types, operators, knownOfTypes(types));
}

LogicalType Expression::getResultType(const std::vector<LogicalType>& types, const std::vector<Operator>& operators,
                                      const std::vector<KnownValues>& known, KnownValues* result) {
    if (types.size() == 1 || operators.empty()) {
        if (result) {
            *result = known.empty() ? KnownValues{} : known[0];
        }
        return types.empty() ? LogicalType(LogicalTypeId::UNKNOWN) : types[0];
    }
    return chainType(lastStepType(types, operators), types, operators, known, result);
}

KnownValues KnownValues::ofType(const LogicalType& type) {
    if (!isUnsigned(type) || type.getLogicalTypeId() == LogicalTypeId::DECIMAL) {
        return {};
    }
    return {true, true, static_cast<uint64_t>(largestOf(type))};
}

namespace {

using SelectFn = unsigned long long (*)(Vector&, Vector&, const SelectionVector*, unsigned long long, SelectionVector*,
                                        SelectionVector*, unsigned long long&);
using SelectTrueFn = unsigned long long (*)(Vector&, Vector&, const SelectionVector*, unsigned long long,
                                            SelectionVector*);

// The comparison entries of one Binop, in both forms.
struct SelectEntries {
    SelectTrueFn trueOnly;
    SelectFn both;
};

SelectEntries selectEntries(Binop binop) {
    using namespace VectorOperations;
    switch (binop) {
    case Binop::EQ: return {equals, equals};
    case Binop::NEQ: return {notEquals, notEquals};
    case Binop::LT: return {lessThan, lessThan};
    case Binop::GT: return {greaterThan, greaterThan};
    case Binop::LTE: return {lessThanEquals, lessThanEquals};
    case Binop::GTE: return {greaterThanEquals, greaterThanEquals};
    default: break;
    }
    ErrorHandler::errorNotImplemented("Binop not implemented");
}

} // namespace

uint64_t Expression::executeBinop(Vector& leftValue, Vector& rightValue, SelectionVector& trueSel,
                                  uint64_t count) const {
    return selectEntries(binop).trueOnly(leftValue, rightValue, nullptr, count, &trueSel);
}

uint64_t Expression::executeBinop(Vector& leftValue, Vector& rightValue, const SelectionVector& sel, uint64_t count,
                                  SelectionVector* trueSel, SelectionVector* falseSel, uint64_t& falseCount) const {
    unsigned long long failures = 0;
    uint64_t passed = selectEntries(binop).both(leftValue, rightValue, &sel, count, trueSel, falseSel, failures);
    falseCount = failures;
    return passed;
}

} // namespace zelkor
