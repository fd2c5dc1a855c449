#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zelkor {

// Storage type of one element in a vector buffer or a row.
enum class PhysicalType : uint16_t {
    TINYINT = 1,
    SMALLINT = 2,
    INTEGER = 3,
    BIGINT = 4,
    UTINYINT = 5,
    USMALLINT = 6,
    UINTEGER = 7,
    UBIGINT = 8,
    FLOAT = 80,
    DOUBLE = 81,
    STRING = 100,
    UNKNOWN = 999
};

// How a value is interpreted, printed, compared and widened.
enum class LogicalTypeId : uint16_t {
    BOOLEAN = 0,
    TINYINT = 1,
    SMALLINT = 2,
    INTEGER = 3,
    BIGINT = 4,
    UTINYINT = 5,
    USMALLINT = 6,
    UINTEGER = 7,
    UBIGINT = 8,
    HASH = 9,
    ADDRESS = 10,
    FLOAT = 80,
    DOUBLE = 81,
    DECIMAL = 90,
    STRING = 100,
    STRUCT = 110,
    DATE = 200,
    TIMESTAMP = 201,
    UNKNOWN = 999
};

// Arithmetic operators of terms, SQL expressions and kernels.
enum class Operator : uint8_t { ADD = 0, SUB = 1, DIV = 2, MUL = 3, MOD = 4 };

// Comparison operators; ASSIGN is the "=" of aggregate assignments.
enum class Binop : uint8_t { NONE = 0, EQ = 1, NEQ = 2, LT = 3, GT = 4, LTE = 5, GTE = 6, ASSIGN = 7 };

class LogicalTypeExtraData {
public:
    virtual ~LogicalTypeExtraData() = default;
    virtual bool equals(const LogicalTypeExtraData& other) const = 0;
};

class LogicalTypeDecimalData final : public LogicalTypeExtraData {
public:
    LogicalTypeDecimalData(int32_t width, int32_t scale) : width(width), scale(scale) {}
    bool equals(const LogicalTypeExtraData& other) const override;

    int32_t width;
    int32_t scale;
};

class LogicalType {
public:
    LogicalType() : LogicalType(LogicalTypeId::UNKNOWN) {}
    LogicalType(LogicalTypeId id); // NOLINT: implicit on purpose, ids read as types
    LogicalType(PhysicalType physical, LogicalTypeId id,
                std::shared_ptr<const LogicalTypeExtraData> extra = nullptr)
        : physical(physical), id(id), extra(std::move(extra)) {}

    static LogicalType createDecimal(int width, int scale);
    static LogicalType createDate() { return {PhysicalType::INTEGER, LogicalTypeId::DATE}; }
    static LogicalType createTimestamp() { return {PhysicalType::BIGINT, LogicalTypeId::TIMESTAMP}; }

    PhysicalType getPhysicalType() const { return physical; }
    LogicalTypeId getLogicalTypeId() const { return id; }
    const std::shared_ptr<const LogicalTypeExtraData>& getExtraData() const { return extra; }
    bool isDecimal() const { return id == LogicalTypeId::DECIMAL; }
    // Width and scale of a DECIMAL; 0 for every other type.
    int32_t getDecimalWidth() const;
    int32_t getDecimalScale() const;

    std::string toString() const;

    friend bool operator==(const LogicalType& a, const LogicalType& b) {
        if (a.physical != b.physical || a.id != b.id) {
            return false;
        }
        if (a.extra == b.extra) {
            return true;
        }
        return a.extra && b.extra && a.extra->equals(*b.extra);
    }
    friend bool operator!=(const LogicalType& a, const LogicalType& b) { return !(a == b); }

private:
    PhysicalType physical;
    LogicalTypeId id;
    std::shared_ptr<const LogicalTypeExtraData> extra;
};

// Element types of the physical storage types.
template <PhysicalType P> struct PhysicalTypeTraits;
template <> struct PhysicalTypeTraits<PhysicalType::TINYINT> { using type = int8_t; };
template <> struct PhysicalTypeTraits<PhysicalType::SMALLINT> { using type = int16_t; };
template <> struct PhysicalTypeTraits<PhysicalType::INTEGER> { using type = int32_t; };
template <> struct PhysicalTypeTraits<PhysicalType::BIGINT> { using type = int64_t; };
template <> struct PhysicalTypeTraits<PhysicalType::UTINYINT> { using type = uint8_t; };
template <> struct PhysicalTypeTraits<PhysicalType::USMALLINT> { using type = uint16_t; };
template <> struct PhysicalTypeTraits<PhysicalType::UINTEGER> { using type = uint32_t; };
template <> struct PhysicalTypeTraits<PhysicalType::UBIGINT> { using type = uint64_t; };
template <> struct PhysicalTypeTraits<PhysicalType::FLOAT> { using type = float; };
template <> struct PhysicalTypeTraits<PhysicalType::DOUBLE> { using type = double; };

std::string physicalTypeToString(PhysicalType type);
std::string logicalTypeToString(LogicalTypeId id);
PhysicalType physicalTypeFromString(const std::string& text);
LogicalType logicalTypeFromString(const std::string& text);
LogicalTypeId physicalTypeToLogicalType(PhysicalType type);
PhysicalType logicalTypeToPhysicalType(LogicalTypeId id);

uint64_t getPhysicalTypeSize(PhysicalType type);
bool typeIsConstantSize(PhysicalType type);
bool isUnsigned(const LogicalType& type);
uint64_t nextPowerOfTwo(uint64_t n);

LogicalType getSignedBumpedType(const LogicalType& type);
PhysicalType getBumpedPhysicalType(PhysicalType type);
LogicalType getBumpedLogicalType(const LogicalType& type);
LogicalType getGeneralBumpedType(const LogicalType& type);
std::vector<LogicalType> getGeneralBumpedType(const std::vector<LogicalType>& types);

LogicalType getCommonType(const LogicalType& left, const LogicalType& right, Operator op);
// The type that holds values of both types without any arithmetic between them (a stored column, a comparison):
// as for an addition, a DECIMAL keeps the wider scale.
inline LogicalType getCommonType(const LogicalType& left, const LogicalType& right) {
    return getCommonType(left, right, Operator::ADD);
}
// The type of one stored column that rows of `left` and rows of `right` share, UNKNOWN when none holds both.
// Unlike getCommonType, a STRING, DATE, TIMESTAMP or BOOLEAN meets only its own type (never a FLOAT or DOUBLE),
// and UBIGINT has no common type with a signed type, since no integer type holds both ranges: whether the
// values at hand fit one of the two is for the caller, which knows them.
LogicalType getColumnCommonType(const LogicalType& left, const LogicalType& right);
// The refusal of two types that share no column: which of the two rules above it breaks.
const char* columnMismatchMessage(const LogicalType& left, const LogicalType& right);
// "DECIMAL(18,2)": a DECIMAL type as the README and the refusals spell it.
std::string decimalTypeText(const LogicalType& type);
// The DECIMAL rule of getCommonType on its own: UNKNOWN when neither side is DECIMAL.
LogicalType getCommonTypeDecimal(const LogicalType& left, const LogicalType& right, Operator op);

char getOperatorChar(Operator op);
Operator getCharOperator(char c);
std::string getBinopStr(Binop op);
Binop getFlippedBinop(Binop op);

} // namespace zelkor
