/*
 * Implements the term, one tagged node that can be a constant, a variable, an integer range or an
 * arithmetic expression. Constants and variable names share the value field, ranges use the
 * interval, and arithmetic nodes hold child terms with the operators between them. For n operands
 * there are n - 1 operators, the one at index i standing between operands i and i + 1, so code
 * that adds an operand has to keep the two lists in step. Equality and hashing must agree as well:
 * a change to one needs a look at the other.
 */
#include "program/term.hpp"

#include "core/error_handler.hpp"
#include "core/hash.hpp"

namespace zelkor {

Term::Term() = default;
Term::Term(bool negative) : negative(negative) {}
Term::Term(signed char v) : value(static_cast<int8_t>(v)), type(TermType::CONSTANT) {}
Term::Term(short v) : value(static_cast<int16_t>(v)), type(TermType::CONSTANT) {}
Term::Term(int v) : value(static_cast<int32_t>(v)), type(TermType::CONSTANT) {}
Term::Term(long long v) : value(v), type(TermType::CONSTANT) {}
Term::Term(unsigned char v) : value(static_cast<uint8_t>(v)), type(TermType::CONSTANT) {}
Term::Term(unsigned short v) : value(static_cast<uint16_t>(v)), type(TermType::CONSTANT) {}
Term::Term(unsigned int v) : value(static_cast<uint32_t>(v)), type(TermType::CONSTANT) {}
Term::Term(unsigned long long v) : value(v), type(TermType::CONSTANT) {}
Term::Term(float v) : value(v), type(TermType::CONSTANT) {}
Term::Term(double v) : value(v), type(TermType::CONSTANT) {}
Term::Term(std::string&& v) : value(std::move(v)), type(TermType::CONSTANT) {}
Term::Term(char* v) : value(static_cast<const char*>(v)), type(TermType::CONSTANT) {}

Term::Term(std::string&& name, bool isVariable)
    : value(std::move(name)), type(isVariable ? TermType::VARIABLE : TermType::CONSTANT) {
    // The name has been moved from by now, so the underscore test reads the stored value. Just a
    // variable can be anonymous; the string constant "_" is not.
    anonymous = isVariable && value.getValueUnsafe<std::string>() == "_";
}

Term::Term(IntervalTerm interval) : interval(interval), type(TermType::RANGE) {}

Term::Term(Term&& left, Term&& right, Operator op) : type(TermType::ARITH) {
    operands.reserve(2);
    operands.push_back(std::move(left));
    operands.push_back(std::move(right));
    operators.push_back(op);
}

Term::Term(Value& v) : value(std::move(v)), type(TermType::CONSTANT) {}

// The value is duplicated by casting it to its own physical type. Operands are copied recursively,
// so the cost grows with the size of the expression.
Term::Term(const Term& other)
    : negative(other.negative), value(other.value.cast(other.value.getPhysicalType())), interval(other.interval),
      type(other.type), anonymous(other.anonymous), parenthesized(other.parenthesized), operands(other.operands),
      operators(other.operators) {}

Term::Term(Term&& other) noexcept
    : negative(other.negative), value(std::move(other.value)), interval(other.interval), type(other.type),
      anonymous(other.anonymous), parenthesized(other.parenthesized), operands(std::move(other.operands)),
      operators(std::move(other.operators)) {
    // Leaves the source without operands or operators, so its two lists stay in step; its type is
    // not reset.
    other.operands.clear();
    other.operators.clear();
}

Term& Term::operator=(const Term& other) {
    if (this != &other) {
        // The full copy comes first: if it throws, this term is unchanged, and a source that is
        // one of this term's own operands is read before the operands are replaced.
        Term copy(other);
        *this = std::move(copy);
    }
    return *this;
}

Term& Term::operator=(Term&& other) noexcept {
    if (this != &other) {
        negative = other.negative;
        value = std::move(other.value);
        interval = other.interval;
        type = other.type;
        anonymous = other.anonymous;
        parenthesized = other.parenthesized;
        operands = std::move(other.operands);
        operators = std::move(other.operators);
        other.operands.clear();
        other.operators.clear();
    }
    return *this;
}

Term Term::createVariable(std::string&& name) { return Term(std::move(name), true); }
Term Term::createVariable(const char* name) { return Term(std::string(name), true); }
Term Term::createRange(int lo, int hi) { return Term(IntervalTerm{lo, hi}); }
Term Term::createArith(Term&& left, Term&& right, Operator op) { return Term(std::move(left), std::move(right), op); }
Term Term::createArith(Term&& left, Term&& right, char op) {
    Operator converted = getOperator(op);
    return Term(std::move(left), std::move(right), converted);
}

namespace {

// A literal never takes its type's maximum, which stands for a missing value: the
// narrowest type whose maximum exceeds the number is chosen.
Value smallestSigned(long long v) {
    // 126 becomes int8_t and 127 moves on to int16_t, while -128 stays int8_t, as the lower end is
    // not reserved.
    if (v >= -128 && v < 127) {
        return Value(static_cast<int8_t>(v));
    }
    if (v >= -32768 && v < 32767) {
        return Value(static_cast<int16_t>(v));
    }
    if (v >= -2147483648LL && v < 2147483647LL) {
        return Value(static_cast<int32_t>(v));
    }
    if (v < 9223372036854775807LL) {
        return Value(v);
    }
    // Reached just by 9223372036854775807, which as an unsigned number is far from that type's
    // maximum.
    return Value(static_cast<unsigned long long>(v));
}

Value smallestUnsigned(unsigned long long v) {
    if (v < 255) {
        return Value(static_cast<uint8_t>(v));
    }
    if (v < 65535) {
        return Value(static_cast<uint16_t>(v));
    }
    if (v < 4294967295ULL) {
        return Value(static_cast<uint32_t>(v));
    }
    return Value(v);
}

} // namespace

// The overload chosen decides the result: 200 as long long becomes int16_t, as unsigned long long
// uint8_t.
Term Term::createSmallestConstantNumericTerm(long long v) {
    Value value = smallestSigned(v);
    return Term(value);
}

Term Term::createSmallestConstantNumericTerm(unsigned long long v) {
    Value value = smallestUnsigned(v);
    return Term(value);
}

// Replaces the number in place and leaves the type alone, so the term must already be a constant.
void Term::setConstantNumericTerm(Term& term, long long v) { term.value = smallestSigned(v); }
void Term::setConstantNumericTerm(Term& term, unsigned long long v) { term.value = smallestUnsigned(v); }

Operator Term::getOperator(char c) {
    switch (c) {
    case '+': return Operator::ADD;
    case '-': return Operator::SUB;
    case '/': return Operator::DIV;
    case '*': return Operator::MUL;
    case '%': return Operator::MOD;
    // An unknown character has no operator to return, so the error call must not come back.
    default: ErrorHandler::errorNotImplemented("Invalid operator conversion from char");
    }
}

// A range reports BIGINT though its bounds are given as int. For an arithmetic term the operands
// aren't consulted, so this is not the type of its result.
PhysicalType Term::getPhysicalType() const {
    if (type == TermType::RANGE) {
        return PhysicalType::BIGINT;
    }
    return value.getPhysicalType();
}

// An anonymous variable counts as not ground here, although getVariables() leaves it out: a term
// that lists no variables is therefore not necessarily ground.
bool Term::isGround() const {
    switch (type) {
    case TermType::VARIABLE: return false;
    case TermType::ARITH:
        for (const Term& operand : operands) {
            if (!operand.isGround()) {
                return false;
            }
        }
        return true;
    default: return true;
    }
}

void Term::getVariables(VariableSet& out) const {
    switch (type) {
    case TermType::VARIABLE:
        if (!anonymous) {
            out.insert(value.getValueUnsafe<std::string>());
        }
        return;
    case TermType::CONSTANT:
    case TermType::RANGE: return;
    default:
        for (const Term& operand : operands) {
            operand.getVariables(out);
        }
    }
}

// The list keeps left-to-right order and repeats: X + Y * X gives X, Y, X.
void Term::getVariablesList(std::vector<std::string>& out) const {
    switch (type) {
    case TermType::VARIABLE:
        if (!anonymous) {
            out.push_back(value.getValueUnsafe<std::string>());
        }
        return;
    case TermType::CONSTANT:
    case TermType::RANGE: return;
    default:
        for (const Term& operand : operands) {
            operand.getVariablesList(out);
        }
    }
}

// Looks at direct operands and no deeper. X + 2 gives true; X + (Y * 2) gives false because the 2
// lies in a nested term, and so does a bare constant, which has no operands.
bool Term::containsConstant() const {
    for (const Term& operand : operands) {
        if (operand.type == TermType::CONSTANT) {
            return true;
        }
    }
    return false;
}

bool Term::containsOrIsConstant() const { return type == TermType::CONSTANT || containsConstant(); }

bool Term::containsNestedArith() const {
    for (const Term& operand : operands) {
        if (operand.type == TermType::ARITH) {
            return true;
        }
    }
    return false;
}

void Term::addInArithTerm(Term&& t, Operator op) {
    operands.push_back(std::move(t));
    operators.push_back(op);
}

void Term::addInArithTerm(Term&& t, char c) {
    Operator op = getOperator(c);
    addInArithTerm(std::move(t), op);
}

// The operator goes between the new first operand and the former one: putting Z with SUB before X
// + Y gives Z - X + Y, with the operators SUB, ADD.
void Term::addInArithTermBegin(Term&& t, Operator op) {
    operands.insert(operands.begin(), std::move(t));
    operators.insert(operators.begin(), op);
}

void Term::replaceVariable(const std::string& from, const std::string& to) {
    switch (type) {
    case TermType::VARIABLE:
        if (value.getValueUnsafe<std::string>() == from) {
            value = Value(to);
            // Keeps the flag in line with the name; otherwise a variable renamed to "_" would
            // still be listed by getVariables().
            anonymous = to == "_";
        }
        return;
    case TermType::ARITH:
        for (Term& operand : operands) {
            operand.replaceVariable(from, to);
        }
        return;
    case TermType::CONSTANT:
    case TermType::RANGE:
    case TermType::EMPTY: return;
    }
    ErrorHandler::errorNotImplemented("Replace variable for term type not supported");
}

// Expressions compare by structure, so X + 2 and 2 + X differ. The negative and parenthesized
// flags are not compared.
bool Term::operator==(const Term& other) const {
    if (type != other.type) {
        return false;
    }
    switch (type) {
    case TermType::CONSTANT:
    case TermType::VARIABLE: return value == other.value;
    case TermType::RANGE: return interval.lo == other.interval.lo && interval.hi == other.interval.hi;
    default: return operands == other.operands && operators == other.operators;
    }
}

uint64_t Term::hash() const {
    if (type == TermType::RANGE) {
        return Hash<unsigned long long>(static_cast<unsigned long long>(static_cast<int64_t>(interval.lo))) ^
               Hash<unsigned long long>(static_cast<unsigned long long>(static_cast<int64_t>(interval.hi)));
    }
    // Operators and operand order don't enter the hash of an expression, so X - 2 and 2 + X
    // collide and operator== separates them. Equal expressions still hash alike.
    if (type == TermType::ARITH) {
        uint64_t result = 0;
        for (const Term& operand : operands) {
            result ^= operand.hash();
        }
        return result;
    }
    switch (value.getPhysicalType()) {
    case PhysicalType::TINYINT:
    case PhysicalType::UTINYINT:
        return Hash<unsigned long long>(value.getValueUnsafe<uint8_t>());
    case PhysicalType::SMALLINT:
    case PhysicalType::USMALLINT:
        return Hash<unsigned long long>(value.getValueUnsafe<uint16_t>());
    case PhysicalType::INTEGER:
    case PhysicalType::UINTEGER:
        return Hash<unsigned long long>(value.getValueUnsafe<uint32_t>());
    case PhysicalType::BIGINT:
    case PhysicalType::UBIGINT:
        return Hash<unsigned long long>(value.getValueUnsafe<uint64_t>());
    case PhysicalType::FLOAT: return Hash<float>(value.getValueUnsafe<float>());
    case PhysicalType::DOUBLE: return Hash<double>(value.getValueUnsafe<double>());
    // Variables land here with their name, so variable X and the string constant "X" share a hash
    // and are told apart by type in operator==.
    default: return Hash<std::string>(value.getValueUnsafe<std::string>());
    }
}

std::string Term::toString(bool quoteStrings) const {
    if (type == TermType::ARITH) {
        std::string text;
        for (size_t i = 0; i < operands.size(); i++) {
            if (i > 0 && i - 1 < operators.size()) {
                text += getOperatorChar(operators[i - 1]);
            }
            const Term& operand = operands[i];
            // Parentheses come from the flag, not from precedence: 2 * (3 + 4) held without the
            // flag would print as 2*3+4. The flag of the outermost term is not printed.
            if (operand.type == TermType::ARITH && operand.parenthesized) {
                text += '(';
                text += operand.toString(quoteStrings);
                text += ')';
            } else {
                text += operand.toString(quoteStrings);
            }
        }
        return text;
    }
    if (type == TermType::RANGE) {
        return std::to_string(interval.lo) + ".." + std::to_string(interval.hi);
    }
    // Variables also keep a string in value, so the type test leaves their names unquoted.
    if (quoteStrings && type == TermType::CONSTANT && value.getPhysicalType() == PhysicalType::STRING) {
        const std::string text = value.toString();
        // A program quotes with either mark; one that holds a double quote was written in single ones.
        const char quote = text.find('"') == std::string::npos ? '"' : '\'';
        return quote + text + quote;
    }
    return value.toString();
}

} // namespace zelkor
