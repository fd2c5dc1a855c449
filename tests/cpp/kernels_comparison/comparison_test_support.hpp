#pragma once

// Values of every logical type, vectors of every kind holding them, and the six comparison entries
// behind one enum, for the comparison kernel tests.

#include <array>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "core/selection_vector.hpp"
#include "core/types.hpp"
#include "core/vector.hpp"

namespace zelkor::comparison_test {

// One value of a logical type. The raw form follows the storage: int64 for signed storage (also
// DATE, TIMESTAMP and a DECIMAL's unscaled integer), uint64 for unsigned storage, double for FLOAT
// and DOUBLE, the bytes for STRING, nothing for STRUCT and UNKNOWN.
struct TypedValue {
    LogicalType type;
    std::variant<std::monostate, int64_t, uint64_t, double, std::string> raw;

    std::string describe() const;
};

TypedValue tinyint(int64_t value);
TypedValue smallint(int64_t value);
TypedValue integer(int64_t value);
TypedValue bigint(int64_t value);
TypedValue utinyint(uint64_t value);
TypedValue usmallint(uint64_t value);
TypedValue uinteger(uint64_t value);
TypedValue ubigint(uint64_t value);
TypedValue hash(uint64_t value);
TypedValue address(uint64_t value);
// The stored byte, which need not be 0 or 1.
TypedValue boolean(uint64_t byte);
TypedValue flt(float value);
TypedValue dbl(double value);
// A DECIMAL(width, scale) holding the unscaled integer `unscaled`.
TypedValue decimal(int width, int scale, int64_t unscaled);
TypedValue str(std::string bytes);
TypedValue date(int64_t day);
TypedValue timestamp(int64_t micros);
TypedValue structValue();
TypedValue unknownValue();

// Stores the value at `row` of a FLAT or CONSTANT vector of its type (nothing for STRUCT and UNKNOWN).
void writeValue(Vector& vector, uint64_t row, const TypedValue& value);

enum class Kind { FLAT, CONSTANT, DICTIONARY, SEQUENCE };
const char* kindName(Kind kind);
// Whether a SEQUENCE with increment 0 can hold the value at every row.
bool sequenceCanHold(const TypedValue& value);

// A vector of `rows` rows of the given kind whose rows flagged in `holdsValue` read `value` and the
// others read `decoy`. A DICTIONARY reads its rows in reverse order from a child of twice the rows
// that holds the decoy everywhere else; CONSTANT and SEQUENCE read `value` at every row.
Vector makeOperand(Kind kind, const TypedValue& value, const TypedValue& decoy, const std::vector<bool>& holdsValue);
// A FLAT vector whose row i reads values[i].
Vector makeFlat(const std::vector<TypedValue>& values);
Vector makeConstant(const TypedValue& value);

enum class Op { EQ, NE, GT, GE, LT, LE };
inline constexpr std::array<Op, 6> ALL_OPS = {Op::EQ, Op::NE, Op::GT, Op::GE, Op::LT, Op::LE};
const char* opName(Op op);
// The engine's operator for a test operator, as joins and filters take it.
Binop binopOf(Op op);

unsigned long long runShort(Op op, Vector& left, Vector& right, const SelectionVector* sel, unsigned long long count,
                            SelectionVector* true_sel);
unsigned long long runLong(Op op, Vector& left, Vector& right, const SelectionVector* sel, unsigned long long count,
                           SelectionVector* true_sel, SelectionVector* false_sel, unsigned long long& false_count);

// How two values relate: each operator's answer follows from it; a NaN is unordered, and then only
// `!=` holds.
enum class Relation { LESS, EQUAL, GREATER, UNORDERED };
bool holds(Op op, Relation relation);
// The relation of two integers, for tests that compute their expectation.
Relation relationOf(int64_t left, int64_t right);

// The expected answer of one comparison: a flag, or an exception with its exact message.
struct Expectation {
    enum class Outcome { TRUE, FALSE, NOT_IMPLEMENTED, PARSING };
    Outcome outcome;
    std::string message;
    // Raised by what a row holds (a text that is no date or no number), not by the types: no rows, no error.
    bool fromRowData = false;

    bool isError() const { return outcome == Outcome::NOT_IMPLEMENTED || outcome == Outcome::PARSING; }
    bool flag() const { return outcome == Outcome::TRUE; }
};

struct Case {
    TypedValue left;
    TypedValue right;
    Expectation expected;
    std::string describe() const;
};

inline const std::string SELECT_ERROR = "Unimplemented type for select operation!";
inline const std::string EXECUTE_ERROR = "Unimplemented type for execute operation!";
inline const std::string DATE_ERROR = "Error parsing string to date: ";

// The table of one operator: (left, right) -> flag or exact error, covering every pair of the classes
// signed, unsigned, FLOAT, DOUBLE, DECIMAL, STRING, DATE and TIMESTAMP.
const std::vector<Case>& comparisonTable(Op op);

// An output selection of `capacity` entries, every one set to POISON.
inline constexpr sel_t POISON = 0xDEADBEEF;
SelectionVector poisonedSelection(uint64_t capacity);
std::vector<sel_t> entries(const SelectionVector& sel, uint64_t count);

} // namespace zelkor::comparison_test
