#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/types.hpp"
#include "core/value.hpp"

namespace zelkor {

// Answer of a zone-map test over column statistics.
enum class ZonemapResult : uint8_t { MAY_MATCH = 0, ALWAYS_TRUE = 1, ALWAYS_FALSE = 2 };

enum class TableFilterKind : uint8_t { CONSTANT = 0, OR = 3, AND = 4 };

// A condition "column <comparison> constant" that the planner hands to an external atom so that it can skip
// data before reading it. The zone-map test against file statistics is added with the statistics themselves.
class TableFilter {
public:
    explicit TableFilter(TableFilterKind kind) : kind(kind) {}
    virtual ~TableFilter() = default;

    virtual std::string toString(const std::string& columnName) const = 0;
    virtual bool equals(const TableFilter& other) const = 0;

    TableFilterKind kind;
};

class ConstantFilter : public TableFilter {
public:
    ConstantFilter(Binop comparison, Value constant)
        : TableFilter(TableFilterKind::CONSTANT), comparison(comparison), constant(std::move(constant)) {}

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
};

class ConjunctionAndFilter : public ConjunctionFilter {
public:
    ConjunctionAndFilter() : ConjunctionFilter(TableFilterKind::AND) {}
};

// The filters of one external atom, by the atom's column index; owns them.
class TableFilterSet {
public:
    // A second filter on a column joins the first in one flat AND, in push order.
    void pushFilter(uint64_t columnIndex, std::unique_ptr<TableFilter> filter);

    std::unordered_map<uint64_t, std::unique_ptr<TableFilter>> filters;
};

} // namespace zelkor
