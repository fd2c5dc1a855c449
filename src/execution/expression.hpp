#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/selection_vector.hpp"
#include "core/types.hpp"
#include "core/vector.hpp"

namespace zelkor {

// An arithmetic chain over the columns of a chunk: columns[0] operators[0] columns[1] ... with the usual
// precedence of '*', '/', '%' over '+', '-', equal precedence associating to the left.
struct Operands {
    std::vector<uint64_t> columns;
    // operators[k] stands between columns[k] and columns[k + 1].
    std::vector<Operator> operators;
};

// What planning knows of an integer operand's values beyond its type: that none is negative and, when bounded,
// that none exceeds `largest`. An unsigned type knows both by itself.
struct KnownValues {
    bool nonNegative = false;
    bool bounded = false;
    uint64_t largest = 0;
    static KnownValues ofType(const LogicalType& type);
};

// One condition of a rule body: left chain Binop right chain. ASSIGN evaluates the right chain into the column
// the left chain names; NONE marks a constant column whose right chain is empty.
class Expression {
public:
    Expression(Binop binop, const Operands& left, const Operands& right);
    // Takes the four lists over, leaving the caller's lists empty.
    Expression(Binop binop, std::vector<uint64_t>& leftColumns, std::vector<Operator>& leftOperators,
               std::vector<uint64_t>& rightColumns, std::vector<Operator>& rightOperators);
    Expression(const Expression& other) = default;
    Expression(Expression&& other) noexcept;
    Expression& operator=(const Expression& other) = default;
    Expression& operator=(Expression&& other) noexcept;

    // A join condition: one column on each side, no operators.
    static Expression generateExpression(Binop binop, uint64_t leftColumn, uint64_t rightColumn);

    // Both chains hold at least one column and exactly one operator fewer than columns.
    bool verify() const;
    std::string toString() const;

    // The chain's value for the first count rows. A single column is shared, keeping its own type; otherwise
    // resultType (UNKNOWN: the chain's own type, see getResultType) is the type of the final step.
    static Vector executeOperands(std::vector<Vector>& columns, const Operands& operands, uint64_t count,
                                  LogicalType resultType);
    // The type executeOperands gives a chain of these column types when no result type is requested; UNKNOWN when
    // a DATE, TIMESTAMP or BOOLEAN takes part in anything but the difference of two DATEs or two TIMESTAMPs.
    // Integer arithmetic is BIGINT, or UBIGINT where an operand is UBIGINT and no signed operand or difference
    // takes part.
    static LogicalType getResultType(const std::vector<LogicalType>& types, const std::vector<Operator>& operators);
    // The same where planning knows more of the operands' values than their types say (`known`, one per type):
    // a chain of no difference whose operands are none negative is UBIGINT when an operand is UBIGINT or the
    // known bounds allow a value above 2^63 - 1, so a BIGINT value known not negative meets a UBIGINT one
    // exactly. `result` receives what is known of the chain's values.
    static LogicalType getResultType(const std::vector<LogicalType>& types, const std::vector<Operator>& operators,
                                     const std::vector<KnownValues>& known, KnownValues* result = nullptr);

    // Rows 0..count-1 satisfying left Binop right go to trueSel; returns how many.
    uint64_t executeBinop(Vector& left, Vector& right, SelectionVector& trueSel, uint64_t count) const;
    // Over the first count positions of sel; either output may be null. falseCount receives the failures.
    uint64_t executeBinop(Vector& left, Vector& right, const SelectionVector& sel, uint64_t count,
                          SelectionVector* trueSel, SelectionVector* falseSel, uint64_t& falseCount) const;

    // The types planning chose for a compared side that computes (UNKNOWN: the chain's own, from its columns).
    void setSideTypes(const LogicalType& leftType, const LogicalType& rightType) {
        leftSideType = leftType;
        rightSideType = rightType;
    }
    const LogicalType& getLeftSideType() const { return leftSideType; }
    const LogicalType& getRightSideType() const { return rightSideType; }

    Binop getBinop() const { return binop; }
    const Operands& getLeft() const { return left; }
    const Operands& getRight() const { return right; }

private:
    Binop binop;
    Operands left;
    Operands right;
    LogicalType leftSideType = LogicalTypeId::UNKNOWN;
    LogicalType rightSideType = LogicalTypeId::UNKNOWN;
};

// result rows 0..count-1 = left op right, computed in result's preset type.
void executeOperator(Vector& left, Vector& right, Vector& result, uint64_t count, Operator op);

} // namespace zelkor
