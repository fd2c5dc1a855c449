#pragma once

#include <cstdint>
#include <string>

#include "core/types.hpp"
#include "core/zelk_string.hpp"

namespace zelkor {

// One scalar outside a vector, typed by its storage type only.
class Value {
public:
    Value() : type(PhysicalType::INTEGER) { slot.bigint = 0; }
    Value(int8_t v) : type(PhysicalType::TINYINT) { slot.bigint = 0; slot.tinyint = v; }       // NOLINT
    Value(int16_t v) : type(PhysicalType::SMALLINT) { slot.bigint = 0; slot.smallint = v; }    // NOLINT
    Value(int32_t v) : type(PhysicalType::INTEGER) { slot.bigint = 0; slot.integer = v; }      // NOLINT
    Value(int64_t v) : type(PhysicalType::BIGINT) { slot.bigint = v; }                         // NOLINT
    Value(long long v) : type(PhysicalType::BIGINT) { slot.bigint = static_cast<int64_t>(v); } // NOLINT
    Value(uint8_t v) : type(PhysicalType::UTINYINT) { slot.bigint = 0; slot.utinyint = v; }    // NOLINT
    Value(uint16_t v) : type(PhysicalType::USMALLINT) { slot.bigint = 0; slot.usmallint = v; } // NOLINT
    Value(uint32_t v) : type(PhysicalType::UINTEGER) { slot.bigint = 0; slot.uinteger = v; }   // NOLINT
    Value(uint64_t v) : type(PhysicalType::UBIGINT) { slot.ubigint = v; }                      // NOLINT
    Value(unsigned long long v) : type(PhysicalType::UBIGINT) { slot.ubigint = v; }            // NOLINT
    Value(float v) : type(PhysicalType::FLOAT) { slot.bigint = 0; slot.float_ = v; }           // NOLINT
    Value(double v) : type(PhysicalType::DOUBLE) { slot.double_ = v; }                         // NOLINT
    Value(std::string&& v) : str(std::move(v)), type(PhysicalType::STRING) { slot.bigint = 0; } // NOLINT
    Value(const std::string& v) : str(v), type(PhysicalType::STRING) { slot.bigint = 0; }       // NOLINT
    Value(const char* v) : str(v), type(PhysicalType::STRING) { slot.bigint = 0; }              // NOLINT
    Value(ZelkString v) : str(v.c_str(), v.getLength()), type(PhysicalType::STRING) {           // NOLINT
        slot.bigint = 0;
    }
    Value(const Value& other) = default;
    Value(Value&& other) noexcept = default;
    Value& operator=(const Value& other) = default;
    Value& operator=(Value&& other) noexcept = default;

    PhysicalType getPhysicalType() const { return type; }
    // Relabels the value; the payload is not converted.
    void setConstantType(PhysicalType newType) { type = newType; }

    template <class T> T& getValueUnsafe();
    template <class T> const T& getValueUnsafe() const { return const_cast<Value*>(this)->getValueUnsafe<T>(); }

    bool isDoubleQuotedString() const;

    friend bool operator==(const Value& a, const Value& b);
    friend bool operator!=(const Value& a, const Value& b) { return !(a == b); }
    // Values of different types compare by value (numbers before strings).
    bool operator<(const Value& other) const;
    bool operator>(const Value& other) const;
    bool operator<=(const Value& other) const;
    bool operator>=(const Value& other) const;

    std::string toString() const;
    Value cast(PhysicalType target) const;
    Value clone() const;
    // Converts through the vector cast kernels; reports failure by its result.
    bool tryCastAs(PhysicalType target, Value& result, std::string* error) const;

    // Reads one element of `type` stored at `data` in vector or row layout.
    static Value cast(PhysicalType type, const uint8_t* data);
    static Value minimumValue(const PhysicalType& type);
    static Value maximumValue(const PhysicalType& type);

private:
    union {
        int8_t tinyint;
        int16_t smallint;
        int32_t integer;
        int64_t bigint;
        uint8_t utinyint;
        uint16_t usmallint;
        uint32_t uinteger;
        uint64_t ubigint;
        float float_;
        double double_;
    } slot;
    std::string str;
    PhysicalType type;
};

template <> inline int8_t& Value::getValueUnsafe() { return slot.tinyint; }
template <> inline int16_t& Value::getValueUnsafe() { return slot.smallint; }
template <> inline int32_t& Value::getValueUnsafe() { return slot.integer; }
template <> inline int64_t& Value::getValueUnsafe() { return slot.bigint; }
template <> inline uint8_t& Value::getValueUnsafe() { return slot.utinyint; }
template <> inline uint16_t& Value::getValueUnsafe() { return slot.usmallint; }
template <> inline uint32_t& Value::getValueUnsafe() { return slot.uinteger; }
template <> inline uint64_t& Value::getValueUnsafe() { return slot.ubigint; }
template <> inline float& Value::getValueUnsafe() { return slot.float_; }
template <> inline double& Value::getValueUnsafe() { return slot.double_; }
template <> inline std::string& Value::getValueUnsafe() { return str; }

// The setting of the on/off parameter `name` of the file atom `atom` ("&read_csv"). An integer counts by its lowest
// byte, non-zero being on, as it always has; a text must be true or false, in any case, or 1 or 0. Anything else,
// a word such as yes or a fraction, raises naming the parameter: reading it as 0 would misread the file.
bool flagParameter(const std::string& atom, const std::string& name, const Value& value);

} // namespace zelkor
