#include "execution/stored_types.hpp"

#include <limits>
#include <type_traits>

#include "core/error_handler.hpp"
#include "core/type_dispatch.hpp"
#include "core/vector.hpp"
#include "core/vector_operations.hpp"
#include "kernels/cast/vector_cast.hpp"

namespace zelkor {

namespace {

bool isSignedInteger(PhysicalType type) { return type >= PhysicalType::TINYINT && type <= PhysicalType::BIGINT; }

// Planning lets a UBIGINT column meet a signed one in the type that holds the stored values, before the derived
// values are known: a derived value that the stored type cannot hold is refused here rather than wrapped.
void refuseWrappingValues(Vector& column, const LogicalType& stored, uint64_t rows, uint64_t index,
                          const DerivedRowsPlace* place) {
    if (stored.isDecimal()) {
        // Its cast refuses every value it cannot hold, and the refusal names the value and where it goes.
        return;
    }
    const PhysicalType from = column.getType().getPhysicalType();
    const PhysicalType to = stored.getPhysicalType();
    const bool toSigned = from == PhysicalType::UBIGINT && isSignedInteger(to);
    const bool toUnsigned = to == PhysicalType::UBIGINT && isSignedInteger(from);
    if (!toSigned && !toUnsigned) {
        return;
    }
    VectorData view;
    column.orrify(rows, view);
    bool wraps = false;
    if (toSigned) {
        const auto* data = reinterpret_cast<const uint64_t*>(view.data);
        for (uint64_t r = 0; r < rows && !wraps; r++) {
            wraps = data[view.sel->get(r)] > uint64_t(std::numeric_limits<int64_t>::max());
        }
    } else {
        dispatchStorage(from, [&](auto tag) {
            using T = typename decltype(tag)::type;
            if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
                const auto* data = reinterpret_cast<const T*>(view.data);
                for (uint64_t r = 0; r < rows && !wraps; r++) {
                    wraps = data[view.sel->get(r)] < 0;
                }
            }
        });
    }
    if (wraps && toSigned && place && index < place->signedPlanned.size() && place->signedPlanned[index]) {
        throw ColumnGivesWay(columnMismatchMessage(column.getType(), stored), place->head, index, true);
    }
    if (wraps) {
        ErrorHandler::errorGeneric(columnMismatchMessage(column.getType(), stored));
    }
}

// The refusal of a derived value that `decimal` cannot hold: the first such value of `column` and where it goes.
[[noreturn]] void refuseDecimalValue(Vector& column, uint64_t rows, uint64_t index, const LogicalType& decimal,
                                     const DerivedRowsPlace* place) {
    std::string refusal = "Type mismatch: a derived value does not fit " + decimalTypeText(decimal);
    if (place) {
        // A DECIMAL row is tried and shown in its own type: its stored integer alone is not its value.
        const bool fromDecimal = column.getType().isDecimal();
        std::string value;
        for (uint64_t r = 0; r < rows && value.empty(); r++) {
            Vector one(column.getValue(r));
            if (fromDecimal) {
                one = Vector(column.getType(), STANDARD_VECTOR_SIZE);
                VectorOperations::copy(column, one, r + 1, r, 0);
            }
            Vector converted(decimal, STANDARD_VECTOR_SIZE);
            if (VectorOperations::tryCast(one, converted, 1, nullptr)) {
                continue;
            }
            if (fromDecimal) {
                Vector text(LogicalType(LogicalTypeId::STRING), STANDARD_VECTOR_SIZE);
                VectorOperations::tryCast(one, text, 1, nullptr);
                value = text.getValue(0).toString();
            } else {
                value = one.getValue(0).toString();
            }
        }
        const std::string& variable = index < place->variables.size() ? place->variables[index] : std::string();
        const std::string derived = variable.empty() ? std::string() : variable + ": ";
        const std::string derivedType =
            fromDecimal ? decimalTypeText(column.getType()) : logicalTypeToString(column.getType().getLogicalTypeId());
        refusal += "\nIn rule: " + place->rule + "\nColumn " + std::to_string(index + 1) + " of " + place->head +
                   " is " + decimalTypeText(decimal) + "; the rule derives " + derived + derivedType +
                   (value.empty() ? "" : " " + value);
        if (index < place->givenByNoRow.size() && place->givenByNoRow[index]) {
            throw ColumnGivesWay(std::move(refusal), place->head, index, false);
        }
    }
    ErrorHandler::errorGeneric(refusal);
}

} // namespace

std::vector<uint64_t> floatColumnsOf(const std::vector<LogicalType>& types) {
    std::vector<uint64_t> columns;
    for (uint64_t i = 0; i < types.size(); i++) {
        const LogicalTypeId id = types[i].getLogicalTypeId();
        if (id == LogicalTypeId::FLOAT || id == LogicalTypeId::DOUBLE) {
            columns.push_back(i);
        }
    }
    return columns;
}

bool needsStoredTypes(const DataChunk& chunk, const std::vector<LogicalType>& storedTypes) {
    if (chunk.columns.size() != storedTypes.size()) {
        return false;
    }
    bool differs = false;
    for (uint64_t i = 0; i < storedTypes.size(); i++) {
        if (storedTypes[i].getLogicalTypeId() == LogicalTypeId::UNKNOWN) {
            return false;
        }
        differs = differs || chunk.columns[i].getType() != storedTypes[i];
    }
    return differs;
}

DataChunk& withStoredTypes(DataChunk& chunk, const std::vector<LogicalType>& storedTypes, DataChunk& converted,
                           const DerivedRowsPlace* place) {
    if (!needsStoredTypes(chunk, storedTypes)) {
        return chunk;
    }
    converted.initialize(storedTypes);
    if (chunk.count > converted.capacity) {
        converted.resize(chunk.count);
    }
    for (uint64_t i = 0; i < storedTypes.size(); i++) {
        Vector& column = chunk.columns[i];
        refuseWrappingValues(column, storedTypes[i], chunk.count, i, place);
        if (column.getType() == storedTypes[i]) {
            converted.columns[i].reference(column);
        } else if (storedTypes[i].isDecimal()) {
            // An integer with more digits than the DECIMAL holds before its point has no value there. A missing
            // one is missing there too, but a column no row typed gives way to it as a fresh db would.
            const bool givesWay = place && i < place->missingGivesWay.size() && place->missingGivesWay[i];
            if (!VectorOperations::tryCast(column, converted.columns[i], chunk.count, nullptr) ||
                (givesWay && VectorOperations::holdsMissingBeyondDecimal(column, chunk.count, storedTypes[i]))) {
                refuseDecimalValue(column, chunk.count, i, storedTypes[i], place);
            }
        } else {
            VectorOperations::cast(column, converted.columns[i], chunk.count);
        }
    }
    converted.count = chunk.count;
    return converted;
}

} // namespace zelkor
