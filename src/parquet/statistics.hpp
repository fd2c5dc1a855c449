#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "core/types.hpp"
#include "core/value.hpp"

namespace zelkor {

// Answer of a zone-map test over column statistics. Only ALWAYS_FALSE lets a reader skip data, so
// every test answers MAY_MATCH when it cannot be sure.
enum class ZonemapResult : uint8_t { MAY_MATCH = 0, ALWAYS_TRUE = 1, ALWAYS_FALSE = 2 };

// Statistics of one column over a stretch of rows (a Parquet row group). A plain BaseStatistics
// knows nothing about the values and so never lets a filter prune.
class BaseStatistics {
public:
    explicit BaseStatistics(LogicalType type) : type(std::move(type)) {}
    virtual ~BaseStatistics() = default;

    LogicalType type;
};

// Lower and upper bound of a numeric, DATE or DECIMAL column, as Values of its storage type.
class NumericStatistics : public BaseStatistics {
public:
    NumericStatistics(LogicalType type, Value min, Value max)
        : BaseStatistics(std::move(type)), min(std::move(min)), max(std::move(max)) {}

    // Can "column <comparison> constant" hold for a value between min and max? The column is the left
    // operand. Bounds and constant compare by what they denote, in the domain the comparison kernels use
    // for the pair: exactly for two integers, as doubles once a float takes part.
    ZonemapResult checkZonemap(Binop comparison, const Value& constant) const;

    Value min;
    Value max;
};

// Bounds of a STRING column as their first PREFIX_LENGTH bytes, zero-padded: two values that differ only
// later share a prefix, so the test never claims more than the prefixes show.
class StringStatistics : public BaseStatistics {
public:
    static constexpr uint64_t PREFIX_LENGTH = 8;
    using Prefix = std::array<uint8_t, PREFIX_LENGTH>;

    StringStatistics(LogicalType type, std::string_view min, std::string_view max)
        : BaseStatistics(std::move(type)), min(prefixOf(min)), max(prefixOf(max)) {}

    ZonemapResult checkZonemap(Binop comparison, std::string_view constant) const;

    static Prefix prefixOf(std::string_view text);

    Prefix min;
    Prefix max;
};

} // namespace zelkor
