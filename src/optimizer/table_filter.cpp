#include "optimizer/table_filter.hpp"

namespace zelkor {

std::string ConstantFilter::toString(const std::string& columnName) const {
    return columnName + " " + getBinopStr(comparison) + " " + constant.toString();
}

bool ConstantFilter::equals(const TableFilter& other) const {
    if (other.kind != kind) {
        return false;
    }
    const auto& filter = static_cast<const ConstantFilter&>(other);
    return filter.comparison == comparison && filter.constant == constant;
}

std::string ConjunctionFilter::toString(const std::string& columnName) const {
    const char* separator = kind == TableFilterKind::AND ? " AND " : " OR ";
    std::string text;
    for (uint64_t i = 0; i < childFilters.size(); i++) {
        if (i > 0) {
            text += separator;
        }
        text += childFilters[i]->toString(columnName);
    }
    return text;
}

bool ConjunctionFilter::equals(const TableFilter& other) const {
    if (other.kind != kind) {
        return false;
    }
    const auto& conjunction = static_cast<const ConjunctionFilter&>(other);
    if (conjunction.childFilters.size() != childFilters.size()) {
        return false;
    }
    for (uint64_t i = 0; i < childFilters.size(); i++) {
        if (!childFilters[i]->equals(*conjunction.childFilters[i])) {
            return false;
        }
    }
    return true;
}

void TableFilterSet::pushFilter(uint64_t columnIndex, std::unique_ptr<TableFilter> filter) {
    auto entry = filters.find(columnIndex);
    if (entry == filters.end()) {
        filters.emplace(columnIndex, std::move(filter));
        return;
    }
    if (entry->second->kind == TableFilterKind::AND) {
        static_cast<ConjunctionAndFilter&>(*entry->second).childFilters.push_back(std::move(filter));
        return;
    }
    auto conjunction = std::make_unique<ConjunctionAndFilter>();
    conjunction->childFilters.push_back(std::move(entry->second));
    conjunction->childFilters.push_back(std::move(filter));
    entry->second = std::move(conjunction);
}

} // namespace zelkor
