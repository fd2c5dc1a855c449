#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/types.hpp"
#include "core/value.hpp"
#include "parquet/statistics.hpp"

namespace zelkor {

enum class TableFilterKind : uint8_t { CONSTANT = 0, OR = 3, AND = 4 };

// A condition "column <comparison> constant" that the planner hands to an external atom so that it can skip
// data before reading it: a reader asks checkStatistics with a stretch's column statistics and skips the stretch
// on ALWAYS_FALSE.
class TableFilter {
public:
    explicit TableFilter(TableFilterKind kind) : kind(kind) {}
    virtual ~TableFilter() = default;

    // Decided from the statistics alone; statistics that do not fit the column type answer MAY_MATCH.
    virtual ZonemapResult checkStatistics(const BaseStatistics& statistics) const = 0;

    virtual std::string toString(const std::string& columnName) const = 0;
    virtual bool equals(const TableFilter& other) const = 0;

    TableFilterKind kind;
};

class ConstantFilter : public TableFilter {
public:
    ConstantFilter(Binop comparison, Value constant)
        : TableFilter(TableFilterKind::CONSTANT), comparison(comparison), constant(std::move(constant)) {}

    // The constant keeps its own type: converting it to the column's could change what it asks.
    ZonemapResult checkStatistics(const BaseStatistics& statistics) const override;
    std::string toString(const std::string& columnName) const override;
    bool equals(const TableFilter& other) const override;

    Binop comparison;
    Value constant;
};

// Children are owned and kept in the order they were added.
class ConjunctionFilter : public TableFilter {
public:
    using TableFilter::TableFilter;

    std::string toString(const std::string& columnName) const override;
    bool equals(const TableFilter& other) const override;

    std::vector<std::unique_ptr<TableFilter>> childFilters;
};

class ConjunctionOrFilter : public ConjunctionFilter {
public:
    ConjunctionOrFilter() : ConjunctionFilter(TableFilterKind::OR) {}

    // The first child that may match answers; no child at all is ALWAYS_FALSE.
    ZonemapResult checkStatistics(const BaseStatistics& statistics) const override;
};

class ConjunctionAndFilter : public ConjunctionFilter {
public:
    ConjunctionAndFilter() : ConjunctionFilter(TableFilterKind::AND) {}

    // ALWAYS_FALSE as soon as one child is; ALWAYS_TRUE only when every child is (or there is none).
    ZonemapResult checkStatistics(const BaseStatistics& statistics) const override;
};

// The filters of one external atom, by the atom's column index; owns them.
class TableFilterSet {
public:
    // A second filter on a column joins the first in one flat AND, in push order.
    void pushFilter(uint64_t columnIndex, std::unique_ptr<TableFilter> filter);

    std::unordered_map<uint64_t, std::unique_ptr<TableFilter>> filters;
};

} // namespace zelkor
