#include <cmath>
#include <cstring>
#include <utility>

#include "core/numeric_helper.hpp"
#include "core/type_dispatch.hpp"
#include "parquet/parquet_reader.hpp"

namespace zelkor {

namespace {

// Where a bound is taken from: min_value/max_value, whose order the format defines for every type, or else
// the deprecated min/max, trusted only where their old signed order is the column's order.
const std::string* boundOf(const format::Statistics& stats, bool upper, bool deprecatedTrusted) {
    if (upper ? stats.__isset.max_value : stats.__isset.min_value) {
        return upper ? &stats.max_value : &stats.min_value;
    }
    if (deprecatedTrusted && (upper ? stats.__isset.max : stats.__isset.min)) {
        return upper ? &stats.max : &stats.min;
    }
    return nullptr;
}

// A stored bound of the file's physical type as the column's storage value, or false when it is missing,
// too short or NaN.
template <class T, class Stored> bool decodeBound(const std::string* bytes, Value& bound) {
    if (!bytes || bytes->size() < sizeof(Stored)) {
        return false;
    }
    Stored stored;
    std::memcpy(&stored, bytes->data(), sizeof(Stored));
    if constexpr (std::is_floating_point_v<Stored>) {
        if (std::isnan(stored)) {
            return false;
        }
    } else if (!std::in_range<T>(stored)) {
        // A file whose values do not fit their annotation: its values read truncated, its bounds say nothing.
        return false;
    }
    bound = Value(T(stored));
    return true;
}

template <class T, class Stored>
std::unique_ptr<BaseStatistics> numericStatistics(const LogicalType& type, const format::Statistics& stats,
                                                  bool deprecatedTrusted, bool mayHoldNull) {
    Value min;
    Value max;
    if (!decodeBound<T, Stored>(boundOf(stats, false, deprecatedTrusted), min) ||
        !decodeBound<T, Stored>(boundOf(stats, true, deprecatedTrusted), max)) {
        return nullptr;
    }
    if (mayHoldNull) {
        max = Value(NumericLimits<T>::maximum());
    }
    return std::make_unique<NumericStatistics>(type, std::move(min), std::move(max));
}

std::string textUpToZero(const std::string& bytes) { return bytes.substr(0, std::min(bytes.find('\0'), bytes.size())); }

std::unique_ptr<BaseStatistics> boundsOf(const format::SchemaElement& schema, const LogicalType& type,
                                         const format::ColumnChunk& chunk) {
    if (!chunk.__isset.meta_data || !chunk.meta_data.__isset.statistics) {
        return nullptr;
    }
    const format::Statistics& stats = chunk.meta_data.statistics;
    // A null reads as the type's marker (STRING: ""), so the bounds must cover it whenever nulls may occur.
    const bool mayHoldNull = !stats.__isset.null_count || stats.null_count != 0;
    const int32_t physical = enumValue(chunk.meta_data.type);
    if (schema.__isset.type && enumValue(schema.type) != physical) {
        return nullptr;
    }
    switch (type.getLogicalTypeId()) {
    case LogicalTypeId::BOOLEAN: return numericStatistics<uint8_t, uint8_t>(type, stats, false, mayHoldNull);
    case LogicalTypeId::TINYINT: return numericStatistics<int8_t, int32_t>(type, stats, true, mayHoldNull);
    case LogicalTypeId::SMALLINT: return numericStatistics<int16_t, int32_t>(type, stats, true, mayHoldNull);
    case LogicalTypeId::INTEGER:
        return physical == format::Type::INT32 ? numericStatistics<int32_t, int32_t>(type, stats, true, mayHoldNull)
                                               : nullptr;
    case LogicalTypeId::DATE: return numericStatistics<int32_t, int32_t>(type, stats, true, mayHoldNull);
    case LogicalTypeId::BIGINT: return numericStatistics<int64_t, int64_t>(type, stats, true, mayHoldNull);
    case LogicalTypeId::UTINYINT: return numericStatistics<uint8_t, uint32_t>(type, stats, false, mayHoldNull);
    case LogicalTypeId::USMALLINT: return numericStatistics<uint16_t, uint32_t>(type, stats, false, mayHoldNull);
    case LogicalTypeId::UINTEGER: return numericStatistics<uint32_t, uint32_t>(type, stats, false, mayHoldNull);
    case LogicalTypeId::UBIGINT: return numericStatistics<uint64_t, uint64_t>(type, stats, false, mayHoldNull);
    case LogicalTypeId::FLOAT: return numericStatistics<float, float>(type, stats, true, mayHoldNull);
    case LogicalTypeId::DOUBLE: return numericStatistics<double, double>(type, stats, true, mayHoldNull);
    case LogicalTypeId::DECIMAL:
        // Bounds of big-endian decimals would need their own conversion; they give none.
        if (physical == format::Type::INT32) {
            switch (type.getPhysicalType()) {
            case PhysicalType::INTEGER: return numericStatistics<int32_t, int32_t>(type, stats, true, mayHoldNull);
            default: return nullptr;
            }
        }
        if (physical == format::Type::INT64 && type.getPhysicalType() == PhysicalType::BIGINT) {
            return numericStatistics<int64_t, int64_t>(type, stats, true, mayHoldNull);
        }
        return nullptr;
    case LogicalTypeId::STRING: {
        const std::string* min = boundOf(stats, false, false);
        const std::string* max = boundOf(stats, true, false);
        if (!min || !max) {
            return nullptr;
        }
        const std::string low = textUpToZero(*min);
        const std::string high = textUpToZero(*max);
        auto statistics = std::make_unique<StringStatistics>(type, mayHoldNull ? std::string() : low, high);
        // The bounds are not checked as UTF-8 here: a bad bound must not fail a read that the values pass.
        statistics->has_unicode = true;
        statistics->max_string_length = uint32_t(std::min<uint64_t>(std::max(low.size(), high.size()), UINT32_MAX));
        return statistics;
    }
    default: return nullptr; // timestamps: their filters settle nothing
    }
}

} // namespace

std::unique_ptr<BaseStatistics> parquetTransformColumnStatistics(const format::SchemaElement& schema,
                                                                 const LogicalType& type,
                                                                 const format::ColumnChunk& chunk) {
    std::unique_ptr<BaseStatistics> statistics = boundsOf(schema, type, chunk);
    if (!statistics) {
        return nullptr;
    }
    // Float and double columns are taken to hold nulls whatever their null count says.
    const format::Statistics& stored = chunk.meta_data.statistics;
    const int32_t physical = enumValue(chunk.meta_data.type);
    bool hasNull = true;
    if (physical != format::Type::FLOAT && physical != format::Type::DOUBLE && stored.__isset.null_count) {
        hasNull = stored.null_count != 0;
    }
    statistics->validity = std::make_unique<ValidityStatistics>(hasNull, true);
    return statistics;
}

} // namespace zelkor
