#include "optimizer/table_filter.hpp"

#include <iterator>
#include <limits>
#include <type_traits>

#include "core/date.hpp"
#include "core/error_handler.hpp"
#include "core/numeric_helper.hpp"
#include "core/string_util.hpp"
#include "core/type_dispatch.hpp"

namespace zelkor {

namespace {

__extension__ using int128_t = __int128;

// A DATE column asks about the day the constant's text names; a text that is no strict date settles nothing.
ZonemapResult checkDate(const NumericStatistics& statistics, Binop comparison, const Value& constant) {
    const std::string text = constant.toString();
    size_t position = 0;
    int32_t day = 0;
    if (!Date::tryConvertDate(text.c_str(), text.size(), position, day, true)) {
        return ZonemapResult::MAY_MATCH;
    }
    return statistics.checkZonemap(comparison, Value(day));
}

// A DECIMAL column stores value * 10^scale. The constant means its own value, whatever its storage type, and
// is compared the way the comparison kernels compare it: an integer exactly, in stored units; a float against
// the bounds turned into doubles as the kernels turn stored values (stored / 10^scale). Scaling a float
// constant instead would round differently and could prune a matching row.
ZonemapResult checkDecimal(const NumericStatistics& statistics, int32_t scale, Binop comparison,
                           const Value& constant) {
    if (scale < 0 || scale >= int32_t(std::size(NumericHelper::POWERS_OF_TEN))) {
        return ZonemapResult::MAY_MATCH;
    }
    const PhysicalType constantType = constant.getPhysicalType();
    if (constantType == PhysicalType::FLOAT || constantType == PhysicalType::DOUBLE) {
        const double divisor = double(NumericHelper::POWERS_OF_TEN[scale]);
        const auto unscaled = [&](const Value& bound) {
            return Value(bound.cast(PhysicalType::DOUBLE).getValueUnsafe<double>() / divisor);
        };
        const NumericStatistics values(LogicalTypeId::DOUBLE, unscaled(statistics.min), unscaled(statistics.max));
        return values.checkZonemap(comparison, constant);
    }
    int128_t stored = 0;
    const bool integral = dispatchNumeric(constantType, [&](auto tag) {
        using T = typename decltype(tag)::type;
        if constexpr (std::is_integral_v<T>) {
            stored = int128_t(constant.getValueUnsafe<T>()) * NumericHelper::POWERS_OF_TEN[scale];
        }
    });
    // A text constant, or one beyond every stored value's range, settles nothing.
    if (!integral || stored < std::numeric_limits<int64_t>::min() || stored > std::numeric_limits<int64_t>::max()) {
        return ZonemapResult::MAY_MATCH;
    }
    return statistics.checkZonemap(comparison, Value(int64_t(stored)));
}

} // namespace

ZonemapResult ConstantFilter::checkStatistics(const BaseStatistics& statistics) const {
    const LogicalType& type = statistics.type;
    const LogicalTypeId id = type.getLogicalTypeId();
    // Stored timestamp bounds come in several units; settling nothing keeps a result independent of them.
    if (id == LogicalTypeId::TIMESTAMP) {
        return ZonemapResult::MAY_MATCH;
    }
    if (id == LogicalTypeId::STRING) {
        const auto* strings = dynamic_cast<const StringStatistics*>(&statistics);
        if (!strings) {
            return ZonemapResult::MAY_MATCH;
        }
        if (constant.getPhysicalType() == PhysicalType::STRING) {
            return strings->checkZonemap(comparison, constant.getValueUnsafe<std::string>());
        }
        return strings->checkZonemap(comparison, constant.toString());
    }
    const auto* numbers = dynamic_cast<const NumericStatistics*>(&statistics);
    if (!numbers) {
        return ZonemapResult::MAY_MATCH;
    }
    if (id == LogicalTypeId::DATE) {
        return checkDate(*numbers, comparison, constant);
    }
    if (id == LogicalTypeId::DECIMAL) {
        return checkDecimal(*numbers, type.getDecimalScale(), comparison, constant);
    }
    if (!isPlainNumberId(id)) {
        return ZonemapResult::MAY_MATCH;
    }
    if (id == LogicalTypeId::BOOLEAN && constant.getPhysicalType() == PhysicalType::STRING) {
        // A BOOLEAN column asks about the boolean the text names, as the comparison reads it.
        const std::string text = constant.getValueUnsafe<std::string>();
        bool value = false;
        if (!StringUtils::tryParseBoolean(text.data(), text.size(), true, value)) {
            return ZonemapResult::MAY_MATCH;
        }
        return numbers->checkZonemap(comparison, Value(uint8_t(value ? 1 : 0)));
    }
    if (constant.getPhysicalType() == PhysicalType::STRING) {
        // A text has no number to compare with; the cast raises its own error for it.
        (void)constant.cast(type.getPhysicalType());
    }
    return numbers->checkZonemap(comparison, constant);
}

ZonemapResult ConjunctionOrFilter::checkStatistics(const BaseStatistics& statistics) const {
    for (const auto& child : childFilters) {
        const ZonemapResult result = child->checkStatistics(statistics);
        if (result != ZonemapResult::ALWAYS_FALSE) {
            return result;
        }
    }
    return ZonemapResult::ALWAYS_FALSE;
}

ZonemapResult ConjunctionAndFilter::checkStatistics(const BaseStatistics& statistics) const {
    ZonemapResult combined = ZonemapResult::ALWAYS_TRUE;
    for (const auto& child : childFilters) {
        const ZonemapResult result = child->checkStatistics(statistics);
        if (result == ZonemapResult::ALWAYS_FALSE) {
            return ZonemapResult::ALWAYS_FALSE;
        }
        if (result != combined) {
            combined = ZonemapResult::MAY_MATCH;
        }
    }
    return combined;
}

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
