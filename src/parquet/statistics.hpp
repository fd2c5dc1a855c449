#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/types.hpp"
#include "core/value.hpp"
#include "core/zelk_string.hpp"

namespace zelkor {

class Deserializer;
class SegmentStatistics;
class SelectionVector;
class Serializer;
class ValidityStatistics;
class Vector;

// Answer of a zone-map test over column statistics. Only ALWAYS_FALSE lets a reader skip data, so
// every test answers MAY_MATCH when it cannot be sure.
enum class ZonemapResult : uint8_t { MAY_MATCH = 0, ALWAYS_TRUE = 1, ALWAYS_FALSE = 2 };

// Statistics of one column over a stretch of rows (a Parquet row group). A plain BaseStatistics
// knows nothing about the values and so never lets a filter prune; its validity, when present, tells
// whether nulls and non-nulls may occur.
class BaseStatistics {
public:
    explicit BaseStatistics(LogicalType type);
    BaseStatistics(const BaseStatistics&) = delete;
    BaseStatistics& operator=(const BaseStatistics&) = delete;
    virtual ~BaseStatistics();

    // Statistics that hold no value yet: numeric ones for the numeric storage types, string ones for STRING,
    // plain ones otherwise.
    static std::unique_ptr<BaseStatistics> createEmpty(const LogicalType& type);
    // Without validity nothing is known, so both may be.
    bool canHaveNull() const;
    bool canHaveNoNull() const;

    virtual bool isConstant() const { return false; }
    // Widens these statistics to cover the other's rows too; `other` has the same type.
    virtual void merge(const BaseStatistics& other);
    virtual std::unique_ptr<BaseStatistics> copy() const;
    // Statistics are not stored by the engine: nothing is written, and reading gives none.
    virtual void serialize(Serializer& serializer) const;
    static std::unique_ptr<BaseStatistics> deserialize(Deserializer& source, const LogicalType& type);
    // Checks that the rows lie within the statistics; only the validity takes part, and it accepts all.
    virtual void verify(Vector& vector, const SelectionVector& selection, uint64_t count) const;
    void verify(Vector& vector, uint64_t count) const;
    virtual std::string toString() const;

    LogicalType type;
    std::unique_ptr<ValidityStatistics> validity;

protected:
    std::unique_ptr<ValidityStatistics> copyValidity() const;
    // The validity's text, or nothing without one.
    std::string validityText() const;
};

// Whether a column may hold nulls and whether it may hold anything else.
class ValidityStatistics : public BaseStatistics {
public:
    explicit ValidityStatistics(bool has_null = false, bool has_no_null = true);

    // The statistics of two stretches together; none when neither is known.
    static std::unique_ptr<ValidityStatistics> combine(const ValidityStatistics* left, const ValidityStatistics* right);

    bool isConstant() const override { return !(has_null && has_no_null); }
    void merge(const BaseStatistics& other) override;
    std::unique_ptr<BaseStatistics> copy() const override;
    std::string toString() const override;

    bool has_null;
    bool has_no_null;
};

// Lower and upper bound of a numeric, DATE or DECIMAL column, as Values of its storage type.
class NumericStatistics : public BaseStatistics {
public:
    // Empty bounds (min at the type's maximum, max at its minimum) that the first update sets, and a validity
    // of no nulls.
    explicit NumericStatistics(LogicalType type);
    NumericStatistics(LogicalType type, Value min, Value max)
        : BaseStatistics(std::move(type)), min(std::move(min)), max(std::move(max)) {}

    // Widens the holder's numeric statistics to cover `value`, compared as T (a NaN changes nothing); the
    // validity is left alone.
    template <class T> static void update(SegmentStatistics& stats, T value);

    // Can "column <comparison> constant" hold for a value between min and max? The column is the left
    // operand. Bounds and constant compare by what they denote, in the domain the comparison kernels use
    // for the pair: exactly for two integers, as doubles once a float takes part.
    ZonemapResult checkZonemap(Binop comparison, const Value& constant) const;

    bool isConstant() const override { return max <= min; }
    void merge(const BaseStatistics& other) override;
    std::unique_ptr<BaseStatistics> copy() const override;
    std::string toString() const override;

    Value min;
    Value max;
};

// Bounds of a STRING column as their first PREFIX_LENGTH bytes, zero-padded: two values that differ only
// later share a prefix, so the test never claims more than the prefixes show.
class StringStatistics : public BaseStatistics {
public:
    static constexpr uint64_t PREFIX_LENGTH = 8;
    using Prefix = std::array<uint8_t, PREFIX_LENGTH>;

    // Empty bounds (min all 0xFF, max all zeros) that the first update sets, and a validity of no nulls.
    explicit StringStatistics(LogicalType type);
    StringStatistics(LogicalType type, std::string_view min, std::string_view max)
        : BaseStatistics(std::move(type)), min(prefixOf(min)), max(prefixOf(max)) {}

    // Widens the bounds and the longest length to cover `value`. Values are checked as UTF-8 until one holds
    // a byte outside ASCII; invalid text raises "Invalid unicode detected in segment statistics update!".
    void update(const ZelkString& value);

    ZonemapResult checkZonemap(Binop comparison, std::string_view constant) const;

    void merge(const BaseStatistics& other) override;
    std::unique_ptr<BaseStatistics> copy() const override;
    std::string toString() const override;

    static Prefix prefixOf(std::string_view text);

    Prefix min;
    Prefix max;
    bool has_unicode = false;
    uint32_t max_string_length = 0;
};

// The statistics of one column segment, as updates build them.
class SegmentStatistics {
public:
    explicit SegmentStatistics(LogicalType type);
    SegmentStatistics(LogicalType type, std::unique_ptr<BaseStatistics> statistics);

    LogicalType type;
    std::unique_ptr<BaseStatistics> statistics;
};

} // namespace zelkor
