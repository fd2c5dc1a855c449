/*
 * Translates between storage types, logical types and their text names, and picks the result type
 * when values of different types meet. Types built from a bare id take their storage from one
 * fixed table, while a DECIMAL gets its storage from its width. The widening functions rest on
 * these conversions, and the common-type functions rest on both, with DECIMAL pairs handled by a
 * rule of their own. Nothing here keeps mutable state, so calls can come in any order. Requests
 * that cannot be met go to ErrorHandler, and the code after those calls relies on them not
 * returning.
 */
#include "core/types.hpp"

#include <algorithm>
#include <bit>
#include <climits>

#include "core/error_handler.hpp"
#include "core/type_dispatch.hpp"

namespace zelkor {

namespace {

// Eighteen nines still fit in a signed 64-bit integer, whose maximum has 19 digits, so BIGINT can
// store any value of this width.
constexpr int32_t MAX_DECIMAL_WIDTH = 18;
// Scales index the 19-entry powers-of-ten table, so 0..18 is all a rescale can reach.
constexpr int32_t MAX_DECIMAL_SCALE = 18;

const char* const DECIMAL_TYPE_STRING_ERROR = "Invalid DECIMAL type string (expected DECIMAL(p,s))";

// DECIMAL does not count as floating: it is stored as a scaled integer and has its own rule in
// getCommonTypeDecimal.
bool isFloating(LogicalTypeId id) { return id == LogicalTypeId::FLOAT || id == LogicalTypeId::DOUBLE; }

// Judges storage and not meaning, so BOOLEAN (UTINYINT) and HASH and ADDRESS (both UBIGINT) count
// as unsigned too.
bool isUnsignedStorage(PhysicalType type) {
    return type == PhysicalType::UTINYINT || type == PhysicalType::USMALLINT || type == PhysicalType::UINTEGER ||
           type == PhysicalType::UBIGINT;
}

// A digit string as a number, saturating at INT_MAX so that an absurd precision reaches
// the range check instead of overflowing; -1 for anything that is not a digit string.
int parseDecimalDigits(const std::string& text) {
    if (text.empty()) {
        return -1;
    }
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return -1;
        }
        // Capping after each digit keeps the value at or below INT_MAX before the next
        // multiplication, so the 64-bit product cannot overflow however long the text is. The loop
        // still runs to the end, so a stray letter after the cap gives -1.
        value = std::min<int64_t>(value * 10 + (c - '0'), INT_MAX);
    }
    return static_cast<int>(value);
}

int32_t clampToInt32(int64_t value) {
    return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

// Gives null when the type carries no extra data or data of another kind, so callers must test the
// result. The pointer is borrowed from the type and must not outlive its extra data.
const LogicalTypeDecimalData* decimalData(const LogicalType& type) {
    return dynamic_cast<const LogicalTypeDecimalData*>(type.getExtraData().get());
}

} // namespace

// The pointer form of dynamic_cast gives null for another kind of extra data, which makes the
// answer false instead of throwing.
bool LogicalTypeDecimalData::equals(const LogicalTypeExtraData& other) const {
    auto* decimal = dynamic_cast<const LogicalTypeDecimalData*>(&other);
    return decimal && decimal->width == width && decimal->scale == scale;
}

// A DECIMAL made from its bare id gets BIGINT storage and width and scale 0. It therefore differs
// from createDecimal(0, 0), which picks SMALLINT, and operator== tells the two apart.
LogicalType::LogicalType(LogicalTypeId id) : physical(logicalTypeToPhysicalType(id)), id(id) {
    if (id == LogicalTypeId::DECIMAL) {
        extra = std::make_shared<const LogicalTypeDecimalData>(0, 0);
    }
}

LogicalType LogicalType::createDecimal(int width, int scale) {
    if (width > MAX_DECIMAL_WIDTH) {
        ErrorHandler::errorNotImplemented("DECIMAL type with precision > 18 not supported!");
    }
    if (scale < 0 || scale > MAX_DECIMAL_SCALE) {
        ErrorHandler::errorNotImplemented("DECIMAL type with scale outside 0..18 not supported!");
    }
    // The storage is the smallest that holds the digits: 4 digits reach 9999, below the 16-bit
    // limit of 32767, and 9 digits reach 999999999, below the 32-bit limit of 2147483647. So
    // DECIMAL(4,2) is SMALLINT, DECIMAL(9,2) INTEGER and DECIMAL(10,2) BIGINT. Code that reads the
    // values must follow getPhysicalType, not the id.
    PhysicalType storage = width < 5 ? PhysicalType::SMALLINT
                           : width < 10 ? PhysicalType::INTEGER
                                        : PhysicalType::BIGINT;
    return {storage, LogicalTypeId::DECIMAL, std::make_shared<const LogicalTypeDecimalData>(width, scale)};
}

int32_t LogicalType::getDecimalWidth() const {
    // A DECIMAL built through the three-argument constructor may carry no extra data; it then
    // reports width 0 here and scale 0 below, like a type that is not DECIMAL.
    auto* decimal = isDecimal() ? decimalData(*this) : nullptr;
    return decimal ? decimal->width : 0;
}

int32_t LogicalType::getDecimalScale() const {
    auto* decimal = isDecimal() ? decimalData(*this) : nullptr;
    return decimal ? decimal->scale : 0;
}

std::string LogicalType::toString() const {
    return "LogicalType(" + logicalTypeToString(id) + ", PType(" + physicalTypeToString(physical) + "))";
}

// These spellings are also what physicalTypeFromString accepts, so changing one changes the input
// that can be read back.
std::string physicalTypeToString(PhysicalType type) {
    switch (type) {
    case PhysicalType::TINYINT: return "TINYINT";
    case PhysicalType::SMALLINT: return "SMALLINT";
    case PhysicalType::INTEGER: return "INTEGER";
    case PhysicalType::BIGINT: return "BIGINT";
    case PhysicalType::UTINYINT: return "UTINYINT";
    case PhysicalType::USMALLINT: return "USMALLINT";
    case PhysicalType::UINTEGER: return "UINTEGER";
    case PhysicalType::UBIGINT: return "UBIGINT";
    case PhysicalType::FLOAT: return "FLOAT";
    case PhysicalType::DOUBLE: return "DOUBLE";
    case PhysicalType::STRING: return "STRING";
    case PhysicalType::UNKNOWN: return "UNKNOWN";
    }
    // Reached only by a number cast to the enum that matches none of its names.
    return "INVALID_CONSTANT_TYPE";
}

std::string logicalTypeToString(LogicalTypeId id) {
    switch (id) {
    case LogicalTypeId::BOOLEAN: return "BOOLEAN";
    case LogicalTypeId::TINYINT: return "TINYINT";
    case LogicalTypeId::SMALLINT: return "SMALLINT";
    case LogicalTypeId::INTEGER: return "INTEGER";
    case LogicalTypeId::BIGINT: return "BIGINT";
    case LogicalTypeId::UTINYINT: return "UTINYINT";
    case LogicalTypeId::USMALLINT: return "USMALLINT";
    case LogicalTypeId::UINTEGER: return "UINTEGER";
    case LogicalTypeId::UBIGINT: return "UBIGINT";
    case LogicalTypeId::HASH: return "HASH";
    case LogicalTypeId::ADDRESS: return "ADDRESS";
    case LogicalTypeId::FLOAT: return "FLOAT";
    case LogicalTypeId::DOUBLE: return "DOUBLE";
    case LogicalTypeId::DECIMAL: return "DECIMAL";
    case LogicalTypeId::STRING: return "STRING";
    case LogicalTypeId::STRUCT: return "STRUCT";
    case LogicalTypeId::DATE: return "DATE";
    case LogicalTypeId::TIMESTAMP: return "TIMESTAMP";
    case LogicalTypeId::UNKNOWN: return "UNKNOWN";
    }
    return "INVALID_CONSTANT_TYPE";
}

// Compares against the printed names, so the match is exact and case-sensitive. UNKNOWN is left
// out of the list because the fallback returns it anyway, which means a caller cannot tell the
// text "UNKNOWN" from a misspelling.
PhysicalType physicalTypeFromString(const std::string& text) {
    static constexpr PhysicalType NAMED[] = {
        PhysicalType::TINYINT,  PhysicalType::SMALLINT,  PhysicalType::INTEGER,  PhysicalType::BIGINT,
        PhysicalType::UTINYINT, PhysicalType::USMALLINT, PhysicalType::UINTEGER, PhysicalType::UBIGINT,
        PhysicalType::FLOAT,    PhysicalType::DOUBLE,    PhysicalType::STRING};
    for (PhysicalType type : NAMED) {
        if (text == physicalTypeToString(type)) {
            return type;
        }
    }
    return PhysicalType::UNKNOWN;
}

LogicalType logicalTypeFromString(const std::string& text) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // Any text that begins with DECIMAL goes to the strict parser below: "DECIMAL" without
    // parentheses raises an error instead of giving UNKNOWN.
    if (text.rfind("DECIMAL", 0) != 0) {
        static constexpr LogicalTypeId NAMED[] = {
            LogicalTypeId::BOOLEAN,  LogicalTypeId::TINYINT,   LogicalTypeId::SMALLINT, LogicalTypeId::INTEGER,
            LogicalTypeId::BIGINT,   LogicalTypeId::UTINYINT,  LogicalTypeId::USMALLINT, LogicalTypeId::UINTEGER,
            LogicalTypeId::UBIGINT,  LogicalTypeId::HASH,      LogicalTypeId::ADDRESS,  LogicalTypeId::FLOAT,
            LogicalTypeId::DOUBLE,   LogicalTypeId::STRING,    LogicalTypeId::STRUCT,   LogicalTypeId::DATE,
            LogicalTypeId::TIMESTAMP, LogicalTypeId::UNKNOWN};
        for (LogicalTypeId id : NAMED) {
            if (text == logicalTypeToString(id)) {
                // No extra data is needed because DECIMAL, the one id that carries some, is absent
                // from the list.
                return {logicalTypeToPhysicalType(id), id};
            }
        }
        return {PhysicalType::UNKNOWN, LogicalTypeId::UNKNOWN};
    }

    // "DECIMAL()" is 9 characters long, so passing the size test means there is at least one
    // character between the parentheses. The test must come first, since it is what makes reading
    // text[7] valid.
    if (text.size() <= 9 || text[7] != '(' || text.back() != ')') {
        ErrorHandler::errorParsing(DECIMAL_TYPE_STRING_ERROR);
    }
    // For "DECIMAL(10,2)", 13 characters long, this takes 4 characters from position 8, "10,2".
    // The comma is at 2, so the precision is 10 and the scale 2.
    std::string inner = text.substr(8, text.size() - 9);
    size_t comma = inner.find(',');
    if (comma == std::string::npos || comma == 0 || comma + 1 == inner.size()) {
        ErrorHandler::errorParsing(DECIMAL_TYPE_STRING_ERROR);
    }
    // Signs and spaces are not digits, so "DECIMAL(10, 2)" is refused at the scale. A second comma
    // ends up in the scale text and is refused there as well.
    int precision = parseDecimalDigits(inner.substr(0, comma));
    if (precision < 0) {
        ErrorHandler::errorParsing("Invalid DECIMAL precision (expected digits only)");
    }
    int scale = parseDecimalDigits(inner.substr(comma + 1));
    if (scale < 0) {
        ErrorHandler::errorParsing("Invalid DECIMAL scale (expected digits only)");
    }
    return LogicalType::createDecimal(precision, scale);
}

// Does not undo logicalTypeToPhysicalType for ids that share storage: DATE is stored as INTEGER
// and comes back as INTEGER, BOOLEAN comes back as UTINYINT.
LogicalTypeId physicalTypeToLogicalType(PhysicalType type) {
    if (type == PhysicalType::STRING) {
        return LogicalTypeId::STRING;
    }
    LogicalTypeId id = LogicalTypeId::UNKNOWN;
    // The numeric storage types share their numbers with their logical ids.
    dispatchNumeric(type, [&](auto) { id = static_cast<LogicalTypeId>(type); });
    return id;
}

PhysicalType logicalTypeToPhysicalType(LogicalTypeId id) {
    switch (id) {
    case LogicalTypeId::BOOLEAN: return PhysicalType::UTINYINT;
    case LogicalTypeId::TINYINT: return PhysicalType::TINYINT;
    case LogicalTypeId::SMALLINT: return PhysicalType::SMALLINT;
    case LogicalTypeId::INTEGER: return PhysicalType::INTEGER;
    case LogicalTypeId::BIGINT: return PhysicalType::BIGINT;
    case LogicalTypeId::UTINYINT: return PhysicalType::UTINYINT;
    case LogicalTypeId::USMALLINT: return PhysicalType::USMALLINT;
    case LogicalTypeId::UINTEGER: return PhysicalType::UINTEGER;
    case LogicalTypeId::UBIGINT: return PhysicalType::UBIGINT;
    case LogicalTypeId::HASH: return PhysicalType::UBIGINT;
    case LogicalTypeId::ADDRESS: return PhysicalType::UBIGINT;
    case LogicalTypeId::FLOAT: return PhysicalType::FLOAT;
    case LogicalTypeId::DOUBLE: return PhysicalType::DOUBLE;
    // The widest DECIMAL storage, used when no width is known; createDecimal may choose a narrower
    // one.
    case LogicalTypeId::DECIMAL: return PhysicalType::BIGINT;
    case LogicalTypeId::STRING: return PhysicalType::STRING;
    case LogicalTypeId::STRUCT: return PhysicalType::UNKNOWN;
    case LogicalTypeId::DATE: return PhysicalType::INTEGER;
    case LogicalTypeId::TIMESTAMP: return PhysicalType::BIGINT;
    case LogicalTypeId::UNKNOWN: return PhysicalType::UNKNOWN;
    }
    return PhysicalType::UNKNOWN;
}

uint64_t getPhysicalTypeSize(PhysicalType type) {
    if (type == PhysicalType::STRING) {
        // The size of the string object itself, the same for a short and a long text.
        return sizeof(ZelkString);
    }
    uint64_t size = 0;
    // The tag passed to the lambda names the element type, so sizeof is taken at compile time for
    // each storage type. A type the dispatch refuses raises, so the initial 0 is never returned as
    // a size.
    if (!dispatchNumeric(type, [&](auto tag) { size = sizeof(typename decltype(tag)::type); })) {
        ErrorHandler::errorNotImplemented("Invalid type conversion from ConstantType");
    }
    return size;
}

bool typeIsConstantSize(PhysicalType type) {
    // The empty lambda does no work; what counts is whether the dispatch accepts the type. STRING
    // is handled separately by the callers here, before they ask.
    return dispatchNumeric(type, [](auto) {});
}

bool isUnsigned(const LogicalType& type) { return isUnsignedStorage(type.getPhysicalType()); }

uint64_t nextPowerOfTwo(uint64_t n) {
    constexpr uint64_t HIGHEST = uint64_t(1) << 63;
    if (n > HIGHEST) {
        // No 64-bit power of two is large enough; wrapping to 0 would size a table at nothing.
        ErrorHandler::errorNotImplemented("No power of two above " + std::to_string(n) + " fits in 64 bits");
    }
    // A power of two is returned unchanged and 0 gives 1: 5 becomes 8, 8 stays 8. The check above
    // is required because std::bit_ceil is undefined when the result does not fit.
    return std::bit_ceil(n);
}

// Moves an unsigned type to the next wider signed one, so that 255 fits in SMALLINT and 65535 in
// INTEGER. Nothing is wider than UBIGINT, so it goes to BIGINT, which covers only its lower half;
// getColumnCommonType turns away UBIGINT paired with a signed integer for that reason.
LogicalType getSignedBumpedType(const LogicalType& type) {
    switch (type.getPhysicalType()) {
    case PhysicalType::UTINYINT: return LogicalTypeId::SMALLINT;
    case PhysicalType::USMALLINT: return LogicalTypeId::INTEGER;
    case PhysicalType::UINTEGER:
    case PhysicalType::UBIGINT: return LogicalTypeId::BIGINT;
    default: return type;
    }
}

// Widens within the same signedness, and the 32-bit and 64-bit types both end at 64 bits. STRING
// and UNKNOWN come back unchanged.
PhysicalType getBumpedPhysicalType(PhysicalType type) {
    switch (type) {
    case PhysicalType::TINYINT: return PhysicalType::SMALLINT;
    case PhysicalType::SMALLINT: return PhysicalType::INTEGER;
    case PhysicalType::INTEGER:
    case PhysicalType::BIGINT: return PhysicalType::BIGINT;
    case PhysicalType::UTINYINT: return PhysicalType::USMALLINT;
    case PhysicalType::USMALLINT: return PhysicalType::UINTEGER;
    case PhysicalType::UINTEGER:
    case PhysicalType::UBIGINT: return PhysicalType::UBIGINT;
    case PhysicalType::FLOAT:
    case PhysicalType::DOUBLE: return PhysicalType::DOUBLE;
    default: return type;
    }
}

LogicalType getBumpedLogicalType(const LogicalType& type) {
    switch (type.getLogicalTypeId()) {
    case LogicalTypeId::BOOLEAN:
    case LogicalTypeId::DATE:
    case LogicalTypeId::TIMESTAMP: return type;
    case LogicalTypeId::DECIMAL:
        // Widens the storage by one step and keeps the scale: DECIMAL(4,2) in SMALLINT becomes
        // DECIMAL(9,2) in INTEGER, and the larger ones become width 18 in BIGINT.
        return LogicalType::createDecimal(type.getPhysicalType() == PhysicalType::SMALLINT ? 9 : 18,
                                          type.getDecimalScale());
    default: break;
    }
    PhysicalType storage = type.getPhysicalType();
    if (storage == PhysicalType::STRING) {
        return LogicalTypeId::STRING;
    }
    if (!typeIsConstantSize(storage)) {
        return {storage, LogicalTypeId::UNKNOWN};
    }
    PhysicalType bumped = getBumpedPhysicalType(storage);
    // The logical id is derived again from the storage, so HASH and ADDRESS come out as plain
    // UBIGINT.
    return {bumped, physicalTypeToLogicalType(bumped)};
}

LogicalType getGeneralBumpedType(const LogicalType& type) {
    LogicalTypeId id = type.getLogicalTypeId();
    // Relies on the enum numbering TINYINT to UBIGINT without gaps, 1 to 8. BOOLEAN (0), HASH (9)
    // and ADDRESS (10) lie outside the range and are returned unchanged.
    if (id >= LogicalTypeId::TINYINT && id <= LogicalTypeId::UBIGINT) {
        return LogicalTypeId::BIGINT;
    }
    if (isFloating(id)) {
        return LogicalTypeId::DOUBLE;
    }
    return type;
}

// Unlike the overload for a single type, this one goes by storage: DATE, BOOLEAN and DECIMAL
// entries become BIGINT, where the other overload would leave them as they are. The result keeps
// the order and length of the input.
std::vector<LogicalType> getGeneralBumpedType(const std::vector<LogicalType>& types) {
    std::vector<LogicalType> bumped;
    bumped.reserve(types.size());
    for (const LogicalType& type : types) {
        switch (type.getPhysicalType()) {
        case PhysicalType::FLOAT:
        case PhysicalType::DOUBLE: bumped.emplace_back(LogicalTypeId::DOUBLE); break;
        case PhysicalType::STRING: bumped.emplace_back(LogicalTypeId::STRING); break;
        default:
            bumped.emplace_back(typeIsConstantSize(type.getPhysicalType()) ? LogicalTypeId::BIGINT
                                                                           : LogicalTypeId::UNKNOWN);
            break;
        }
    }
    return bumped;
}

LogicalType getCommonTypeDecimal(const LogicalType& left, const LogicalType& right, Operator op) {
    if (!left.isDecimal() && !right.isDecimal()) {
        return LogicalTypeId::UNKNOWN;
    }
    const LogicalType& other = left.isDecimal() ? right : left;
    if (isFloating(other.getLogicalTypeId())) {
        return LogicalTypeId::DOUBLE;
    }
    // A non-DECIMAL side counts as DECIMAL(18,0), so it adds no scale.
    int64_t leftScale = left.getDecimalScale();
    int64_t rightScale = right.getDecimalScale();
    // A product has the fraction digits of both factors: scales 2 and 3 give 5 for MUL and 3 for
    // the other operators. A product scale above 18, such as 10 + 9, is refused by createDecimal.
    int64_t scale = op == Operator::MUL ? leftScale + rightScale : std::max(leftScale, rightScale);
    return LogicalType::createDecimal(MAX_DECIMAL_WIDTH, clampToInt32(scale));
}

LogicalType getCommonType(const LogicalType& left, const LogicalType& right, Operator op) {
    // Comes before the equality test because even two equal DECIMAL types need the rule:
    // DECIMAL(10,2) times itself has scale 4, and the width grows to 18.
    if (left.isDecimal() || right.isDecimal()) {
        return getCommonTypeDecimal(left, right, op);
    }
    if (left == right) {
        return left;
    }
    LogicalTypeId leftId = left.getLogicalTypeId();
    LogicalTypeId rightId = right.getLogicalTypeId();
    if (leftId == LogicalTypeId::UNKNOWN && rightId != LogicalTypeId::UNKNOWN) {
        return right;
    }
    if (rightId == LogicalTypeId::UNKNOWN && leftId != LogicalTypeId::UNKNOWN) {
        return left;
    }
    // Two equal FLOAT types have already returned FLOAT, so DOUBLE is for mixed pairs. This test
    // precedes the one for DATE, TIMESTAMP and STRING, so those paired with a floating type also
    // give DOUBLE.
    if (isFloating(leftId) || isFloating(rightId)) {
        return LogicalTypeId::DOUBLE;
    }
    auto doesNotMix = [](LogicalTypeId id) {
        return id == LogicalTypeId::DATE || id == LogicalTypeId::TIMESTAMP || id == LogicalTypeId::STRING;
    };
    if (doesNotMix(leftId) || doesNotMix(rightId)) {
        return LogicalTypeId::UNKNOWN;
    }

    // Integer widening: an unsigned side facing a signed one moves to a wider signed type.
    LogicalType widenedLeft = left;
    LogicalType widenedRight = right;
    if (isUnsignedStorage(widenedLeft.getPhysicalType()) && !isUnsignedStorage(widenedRight.getPhysicalType())) {
        widenedLeft = getSignedBumpedType(widenedLeft);
    }
    // Tests the left side after its possible widening, so at most one side is changed. UINTEGER
    // with INTEGER turns the left into BIGINT, and its 8 bytes then win over 4.
    if (isUnsignedStorage(widenedRight.getPhysicalType()) && !isUnsignedStorage(widenedLeft.getPhysicalType())) {
        widenedRight = getSignedBumpedType(widenedRight);
    }
    // Sizeless storage (STRUCT, a stray UNKNOWN) makes the size lookup raise: such types have no common type.
    uint64_t leftSize = getPhysicalTypeSize(widenedLeft.getPhysicalType());
    uint64_t rightSize = getPhysicalTypeSize(widenedRight.getPhysicalType());
    // On equal sizes the left type wins, so the order of the arguments matters: BOOLEAN with
    // UTINYINT gives BOOLEAN, the reverse gives UTINYINT.
    return rightSize > leftSize ? widenedRight : widenedLeft;
}

// Meant for a pair that getColumnCommonType answered with UNKNOWN. Two integer types fail there
// only as UBIGINT against a signed type, hence the limit of BIGINT in the first text; other pairs
// get the second. Both are string literals, so the caller must not free them.
const char* columnMismatchMessage(const LogicalType& left, const LogicalType& right) {
    const auto integral = [](const LogicalType& type) {
        return type.getLogicalTypeId() >= LogicalTypeId::TINYINT && type.getLogicalTypeId() <= LogicalTypeId::UBIGINT;
    };
    if (integral(left) && integral(right)) {
        return "Type mismatch: cannot combine negative values and values above 9223372036854775807 in one column.";
    }
    return "Type mismatch: cannot combine rows containing both strings and numbers.";
}

std::string decimalTypeText(const LogicalType& type) {
    // Written without spaces, so for a DECIMAL from createDecimal with a non-negative width
    // logicalTypeFromString can read the text back.
    return "DECIMAL(" + std::to_string(type.getDecimalWidth()) + "," + std::to_string(type.getDecimalScale()) + ")";
}

LogicalType getColumnCommonType(const LogicalType& left, const LogicalType& right) {
    // Equal types leave here, so a column of DECIMAL(10,2) keeps its width instead of growing to
    // 18 as in getCommonType.
    if (left == right) {
        return left;
    }
    const LogicalTypeId leftId = left.getLogicalTypeId();
    const LogicalTypeId rightId = right.getLogicalTypeId();
    if (leftId == LogicalTypeId::UNKNOWN || rightId == LogicalTypeId::UNKNOWN) {
        return leftId == LogicalTypeId::UNKNOWN ? right : left;
    }
    auto isNumber = [](LogicalTypeId id) {
        return (id >= LogicalTypeId::TINYINT && id <= LogicalTypeId::UBIGINT) || isFloating(id) ||
               id == LogicalTypeId::DECIMAL;
    };
    if (!isNumber(leftId) || !isNumber(rightId)) {
        return LogicalTypeId::UNKNOWN;
    }
    const bool leftUnsigned = isUnsignedStorage(left.getPhysicalType());
    const bool rightUnsigned = isUnsignedStorage(right.getPhysicalType());
    // Smaller unsigned types pass because a wider signed type holds both ranges, as BIGINT does
    // for UINTEGER and INTEGER. DECIMAL is exempt since its signed storage would otherwise make it
    // clash with UBIGINT; that pair gets the DECIMAL rule.
    if (!left.isDecimal() && !right.isDecimal() && !isFloating(leftId) && !isFloating(rightId) &&
        leftUnsigned != rightUnsigned && (leftId == LogicalTypeId::UBIGINT || rightId == LogicalTypeId::UBIGINT)) {
        return LogicalTypeId::UNKNOWN;
    }
    return getCommonType(left, right);
}

char getOperatorChar(Operator op) {
    switch (op) {
    case Operator::ADD: return '+';
    case Operator::SUB: return '-';
    case Operator::DIV: return '/';
    case Operator::MUL: return '*';
    case Operator::MOD: return '%';
    }
    // The switch covers all the operators, so this is reached only by a number cast to the enum.
    ErrorHandler::errorNotImplemented("Invalid operator conversion from Operator");
}

Operator getCharOperator(char c) {
    switch (c) {
    case '+': return Operator::ADD;
    case '-': return Operator::SUB;
    case '/': return Operator::DIV;
    case '*': return Operator::MUL;
    case '%': return Operator::MOD;
    default: ErrorHandler::errorNotImplemented("Invalid operator conversion from Operator");
    }
}

std::string getBinopStr(Binop op) {
    switch (op) {
    case Binop::NONE: return "";
    case Binop::EQ: return "==";
    case Binop::NEQ: return "!=";
    case Binop::LT: return "<";
    case Binop::GT: return ">";
    case Binop::LTE: return "<=";
    case Binop::GTE: return ">=";
    case Binop::ASSIGN: return "=";
    }
    ErrorHandler::errorNotImplemented("Binop not implemented");
}

// Gives the operator for swapped operands, not the negation: 3 < 5 becomes 5 > 3, so LT maps to GT
// and not to GTE. Flipping twice gives back the first operator.
Binop getFlippedBinop(Binop op) {
    switch (op) {
    case Binop::LT: return Binop::GT;
    case Binop::GT: return Binop::LT;
    case Binop::LTE: return Binop::GTE;
    case Binop::GTE: return Binop::LTE;
    case Binop::NONE:
    case Binop::EQ:
    case Binop::NEQ:
    case Binop::ASSIGN: return op;
    }
    ErrorHandler::errorNotImplemented("Binop not implemented");
}

} // namespace zelkor
