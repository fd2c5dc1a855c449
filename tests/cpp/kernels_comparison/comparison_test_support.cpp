/*
 * Builds typed test values, stores them in vectors of a chosen kind and runs the six comparison
 * operators on them through one enum. A value helper picks the variant alternative that matches
 * the type's storage, and writeValue later reads exactly that alternative, so the two must agree.
 * The vector builders rest on writeValue and turn a filled vector into a constant or a dictionary
 * only after its rows are written. Types without row storage get vectors with null data instead,
 * which lets tests pass them to an operator. For expected results, relationOf and holds work out
 * an answer without calling the kernels, while poisonedSelection and entries show what a call
 * wrote.
 */
#include "comparison_test_support.hpp"

#include <cmath>
#include <sstream>
#include <type_traits>

#include "core/type_dispatch.hpp"
#include "kernels/comparison/vector_comparison.hpp"

namespace zelkor::comparison_test {

namespace {

// The int64_t argument selects the signed alternative of the variant. No range is checked here: a
// value too wide for the type is cut down by the cast in writeValue.
TypedValue signedValue(LogicalTypeId id, int64_t value) { return {LogicalType(id), value}; }
TypedValue unsignedValue(LogicalTypeId id, uint64_t value) { return {LogicalType(id), value}; }

} // namespace

TypedValue tinyint(int64_t value) { return signedValue(LogicalTypeId::TINYINT, value); }
TypedValue smallint(int64_t value) { return signedValue(LogicalTypeId::SMALLINT, value); }
TypedValue integer(int64_t value) { return signedValue(LogicalTypeId::INTEGER, value); }
TypedValue bigint(int64_t value) { return signedValue(LogicalTypeId::BIGINT, value); }
TypedValue utinyint(uint64_t value) { return unsignedValue(LogicalTypeId::UTINYINT, value); }
TypedValue usmallint(uint64_t value) { return unsignedValue(LogicalTypeId::USMALLINT, value); }
TypedValue uinteger(uint64_t value) { return unsignedValue(LogicalTypeId::UINTEGER, value); }
TypedValue ubigint(uint64_t value) { return unsignedValue(LogicalTypeId::UBIGINT, value); }
TypedValue hash(uint64_t value) { return unsignedValue(LogicalTypeId::HASH, value); }
TypedValue address(uint64_t value) { return unsignedValue(LogicalTypeId::ADDRESS, value); }
TypedValue boolean(uint64_t byte) { return unsignedValue(LogicalTypeId::BOOLEAN, byte); }
// Widening a float to double is exact, so the cast back in writeValue restores the same number.
TypedValue flt(float value) { return {LogicalType(LogicalTypeId::FLOAT), double(value)}; }
TypedValue dbl(double value) { return {LogicalType(LogicalTypeId::DOUBLE), value}; }
// The value is unscaled / 10^scale: decimal(9, 2, 150) stands for 1.50.
TypedValue decimal(int width, int scale, int64_t unscaled) {
    return {LogicalType::createDecimal(width, scale), unscaled};
}
TypedValue str(std::string bytes) { return {LogicalType(LogicalTypeId::STRING), std::move(bytes)}; }
TypedValue date(int64_t day) { return {LogicalType::createDate(), day}; }
TypedValue timestamp(int64_t micros) { return {LogicalType::createTimestamp(), micros}; }
TypedValue structValue() { return {LogicalType(LogicalTypeId::STRUCT), std::monostate{}}; }
TypedValue unknownValue() { return {LogicalType(LogicalTypeId::UNKNOWN), std::monostate{}}; }

// Prints the type and then the raw value, for failure traces. A value without a raw form prints
// its type alone.
std::string TypedValue::describe() const {
    std::ostringstream out;
    out << type.toString() << " ";
    std::visit(
        [&](const auto& value) {
            using V = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<V, std::string>) {
                out << '"';
                for (char c : value) {
                    // Bytes outside 32..126 are written in hex so that control and non-ASCII bytes
                    // stay visible; byte 10 prints as \xa, without padding.
                    if (c >= 32 && c < 127) {
                        out << c;
                    } else {
                        // Going through unsigned char keeps a byte above 127 from being
                        // sign-extended where char is signed, and std::dec puts the stream back to
                        // decimal for later output.
                        out << "\\x" << std::hex << int(static_cast<unsigned char>(c)) << std::dec;
                    }
                }
                out << '"';
            } else if constexpr (std::is_same_v<V, double>) {
                // Seventeen significant digits tell any two different doubles apart, so
                // neighbouring values don't look equal in a trace.
                out.precision(17);
                out << value;
            } else if constexpr (!std::is_same_v<V, std::monostate>) {
                out << value;
            }
        },
        raw);
    return out.str();
}

std::string Case::describe() const { return left.describe() + " vs " + right.describe(); }

// Dispatches on the physical type, so logical types that share a storage type share a branch.
// `row` indexes the data array directly, hence the vector must not yet read through a dictionary.
// If the raw form doesn't match the storage, std::get throws std::bad_variant_access.
void writeValue(Vector& vector, uint64_t row, const TypedValue& value) {
    dispatchStorage(vector.getPhysicalType(), [&](auto tag) {
        using T = typename decltype(tag)::type;
        T* data = reinterpret_cast<T*>(vector.getData());
        if constexpr (std::is_same_v<T, ZelkString>) {
            data[row] = StringVector::addString(vector, std::get<std::string>(value.raw));
        } else if constexpr (std::is_floating_point_v<T>) {
            data[row] = static_cast<T>(std::get<double>(value.raw));
        } else if constexpr (std::is_signed_v<T>) {
            data[row] = static_cast<T>(std::get<int64_t>(value.raw));
        } else {
            data[row] = static_cast<T>(std::get<uint64_t>(value.raw));
        }
    });
}

const char* kindName(Kind kind) {
    switch (kind) {
    case Kind::FLAT: return "FLAT";
    case Kind::CONSTANT: return "CONSTANT";
    case Kind::DICTIONARY: return "DICTIONARY";
    case Kind::SEQUENCE: return "SEQUENCE";
    }
    return "?";
}

namespace {

// Tells whether rows of this type can be written at all. The builders ask this first and fall back
// to a vector with null data.
bool hasStorage(const LogicalType& type) {
    return typeIsConstantSize(type.getPhysicalType()) || type.getPhysicalType() == PhysicalType::STRING;
}

// The start of a sequence reading `value` at every row.
int64_t sequenceStart(const TypedValue& value) {
    if (const auto* s = std::get_if<int64_t>(&value.raw)) {
        return *s;
    }
    // A value above the int64 range keeps its bits and turns negative: 2^64 - 1 starts the
    // sequence at -1.
    if (const auto* u = std::get_if<uint64_t>(&value.raw)) {
        return static_cast<int64_t>(*u);
    }
    // Only values accepted by sequenceCanHold belong here: a string or an empty value makes
    // std::get throw, and a fraction would be truncated.
    return static_cast<int64_t>(std::get<double>(value.raw));
}

} // namespace

bool sequenceCanHold(const TypedValue& value) {
    if (std::holds_alternative<int64_t>(value.raw) || std::holds_alternative<uint64_t>(value.raw)) {
        return true;
    }
    // The finite check is needed because infinity equals its own truncation. The bound is 2^53, up
    // to which a double represents each integer exactly. The sign check is needed because -0.0 ==
    // 0 holds. So 7.0 passes, while 0.5, NaN and -0.0 don't.
    if (const auto* d = std::get_if<double>(&value.raw)) {
        // A sequence of floats starts from an integer: -0.0 and fractions have no such start.
        return std::isfinite(*d) && *d == std::trunc(*d) && std::fabs(*d) <= 9007199254740992.0 &&
               !(*d == 0 && std::signbit(*d));
    }
    return false;
}

// The number of rows is the length of `holdsValue`. For a type without storage the kind is ignored
// and the vector has null data.
Vector makeOperand(Kind kind, const TypedValue& value, const TypedValue& decoy, const std::vector<bool>& holdsValue) {
    const uint64_t rows = holdsValue.size();
    if (!hasStorage(value.type)) {
        return Vector(value.type, static_cast<uint8_t*>(nullptr));
    }
    switch (kind) {
    case Kind::FLAT: {
        Vector flat(value.type, rows);
        for (uint64_t row = 0; row < rows; row++) {
            writeValue(flat, row, holdsValue[row] ? value : decoy);
        }
        return flat;
    }
    case Kind::CONSTANT: return makeConstant(value);
    case Kind::DICTIONARY: {
        Vector child(value.type, 2 * rows);
        // The decoy goes everywhere first, and the flagged rows are overwritten afterwards.
        // Positions 0 to rows - 1 keep it, so a kernel that indexes the child by row instead of
        // through the dictionary picks up the wrong value.
        for (uint64_t position = 0; position < 2 * rows; position++) {
            writeValue(child, position, decoy);
        }
        SelectionVector reversed(rows);
        for (uint64_t row = 0; row < rows; row++) {
            // With 4 rows, row 0 reads position 7 and row 3 reads position 4.
            const uint64_t position = 2 * rows - 1 - row;
            reversed.set(row, static_cast<sel_t>(position));
            if (holdsValue[row]) {
                writeValue(child, position, value);
            }
        }
        // Slicing comes last because the writes above address the child's own positions, not the
        // rows seen through `reversed`.
        child.slice(reversed, rows);
        return child;
    }
    case Kind::SEQUENCE: {
        Vector sequence(value.type, false, false);
        // An increment of 0 makes each row read the start value. The caller checks sequenceCanHold
        // beforehand.
        sequence.sequence(sequenceStart(value), 0);
        return sequence;
    }
    }
    return Vector(value.type, static_cast<uint8_t*>(nullptr));
}

// The first value decides the type of the whole vector, so the rest must have the same type. An
// empty list makes at(0) throw std::out_of_range.
Vector makeFlat(const std::vector<TypedValue>& values) {
    if (!hasStorage(values.at(0).type)) {
        return Vector(values[0].type, static_cast<uint8_t*>(nullptr));
    }
    Vector flat(values[0].type, values.size());
    for (uint64_t row = 0; row < values.size(); row++) {
        writeValue(flat, row, values[row]);
    }
    return flat;
}

Vector makeConstant(const TypedValue& value) {
    if (!hasStorage(value.type)) {
        Vector none(value.type, static_cast<uint8_t*>(nullptr));
        none.setVectorType(VectorType::CONSTANT);
        return none;
    }
    Vector constant(value.type, 1);
    // A constant reads slot 0 for whichever row is asked, so one slot is filled while the vector
    // is still flat and the kind is switched afterwards.
    writeValue(constant, 0, value);
    constant.setVectorType(VectorType::CONSTANT);
    return constant;
}

// These names also serve as test name suffixes, so they must stay distinct and free of spaces and
// punctuation.
const char* opName(Op op) {
    switch (op) {
    case Op::EQ: return "equals";
    case Op::NE: return "notEquals";
    case Op::GT: return "greaterThan";
    case Op::GE: return "greaterThanEquals";
    case Op::LT: return "lessThan";
    case Op::LE: return "lessThanEquals";
    }
    return "?";
}

Binop binopOf(Op op) {
    switch (op) {
    case Op::EQ: return Binop::EQ;
    case Op::NE: return Binop::NEQ;
    case Op::GT: return Binop::GT;
    case Op::GE: return Binop::GTE;
    case Op::LT: return Binop::LT;
    case Op::LE: return Binop::LTE;
    }
    return Binop::NONE;
}

// Returns the count reported by the operator's own entry. The final return is reached only by a
// value outside the enum, for which no comparison runs.
unsigned long long runShort(Op op, Vector& left, Vector& right, const SelectionVector* sel, unsigned long long count,
                            SelectionVector* true_sel) {
    switch (op) {
    case Op::EQ: return VectorOperations::equals(left, right, sel, count, true_sel);
    case Op::NE: return VectorOperations::notEquals(left, right, sel, count, true_sel);
    case Op::GT: return VectorOperations::greaterThan(left, right, sel, count, true_sel);
    case Op::GE: return VectorOperations::greaterThanEquals(left, right, sel, count, true_sel);
    case Op::LT: return VectorOperations::lessThan(left, right, sel, count, true_sel);
    case Op::LE: return VectorOperations::lessThanEquals(left, right, sel, count, true_sel);
    }
    return 0;
}

unsigned long long runLong(Op op, Vector& left, Vector& right, const SelectionVector* sel, unsigned long long count,
                           SelectionVector* true_sel, SelectionVector* false_sel, unsigned long long& false_count) {
    switch (op) {
    case Op::EQ: return VectorOperations::equals(left, right, sel, count, true_sel, false_sel, false_count);
    case Op::NE: return VectorOperations::notEquals(left, right, sel, count, true_sel, false_sel, false_count);
    case Op::GT: return VectorOperations::greaterThan(left, right, sel, count, true_sel, false_sel, false_count);
    case Op::GE: return VectorOperations::greaterThanEquals(left, right, sel, count, true_sel, false_sel, false_count);
    case Op::LT: return VectorOperations::lessThan(left, right, sel, count, true_sel, false_sel, false_count);
    case Op::LE: return VectorOperations::lessThanEquals(left, right, sel, count, true_sel, false_sel, false_count);
    }
    return 0;
}

// UNORDERED matches none of the three relations tested here, so it yields true for NE alone. GE
// and LE are spelled as two equalities for that reason: `relation != LESS` would wrongly accept a
// NaN.
bool holds(Op op, Relation relation) {
    switch (op) {
    case Op::EQ: return relation == Relation::EQUAL;
    case Op::NE: return relation != Relation::EQUAL;
    case Op::GT: return relation == Relation::GREATER;
    case Op::GE: return relation == Relation::GREATER || relation == Relation::EQUAL;
    case Op::LT: return relation == Relation::LESS;
    case Op::LE: return relation == Relation::LESS || relation == Relation::EQUAL;
    }
    return false;
}

// Integers are always ordered, so UNORDERED is not returned; a caller with NaN values must choose
// that relation itself.
Relation relationOf(int64_t left, int64_t right) {
    return left < right ? Relation::LESS : left == right ? Relation::EQUAL : Relation::GREATER;
}

// Filling the entries up front makes any write visible, provided that no test selects a row
// numbered POISON.
SelectionVector poisonedSelection(uint64_t capacity) {
    SelectionVector sel(capacity);
    for (uint64_t i = 0; i < capacity; i++) {
        sel.set(i, POISON);
    }
    return sel;
}

// Copies the first `count` entries so they can be compared as a list. `count` must not exceed what
// the selection holds.
std::vector<sel_t> entries(const SelectionVector& sel, uint64_t count) {
    std::vector<sel_t> out;
    for (uint64_t i = 0; i < count; i++) {
        out.push_back(static_cast<sel_t>(sel.get(i)));
    }
    return out;
}

} // namespace zelkor::comparison_test
