// A predicate's stored rows looked up by constants: whether a row may be there, is there, or is found by a scan.
#include "engine/predicate_tables.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "core/error_handler.hpp"
#include "core/numeric_helper.hpp"
#include "core/type_dispatch.hpp"
#include "engine/client_context.hpp"
#include "engine/row_table_slices.hpp"
#include "kernels/cast/vector_cast.hpp"
#include "kernels/comparison/string_typed_select.hpp"
#include "kernels/comparison/vector_comparison.hpp"
#include "program/atom.hpp"

namespace zelkor {

namespace {

// A constant and a column whose comparison is plain: integers with integers, floats with floats, strings
// with strings. Other pairs (dates read from text, decimals) are left to the pipeline.
bool comparesPlainly(const LogicalType& column, const Value& constant) {
    const LogicalTypeId id = column.getLogicalTypeId();
    const PhysicalType physical = constant.getPhysicalType();
    const bool integralConstant = physical >= PhysicalType::TINYINT && physical <= PhysicalType::UBIGINT;
    const bool floatConstant = physical == PhysicalType::FLOAT || physical == PhysicalType::DOUBLE;
    if (id >= LogicalTypeId::TINYINT && id <= LogicalTypeId::UBIGINT) {
        return integralConstant;
    }
    if (id == LogicalTypeId::FLOAT || id == LogicalTypeId::DOUBLE) {
        return floatConstant;
    }
    return id == LogicalTypeId::STRING && physical == PhysicalType::STRING;
}

} // namespace

bool PredicateTables::mayHoldRow(const std::vector<Value>& row, ScanSource source) {
    initializeChunks();
    if (getCount(source) == 0) {
        return false;
    }
    if (row.size() != types.size()) {
        return true;
    }
    std::vector<Vector> constants;
    constants.reserve(row.size());
    for (uint64_t c = 0; c < row.size(); c++) {
        if (!comparesPlainly(types[c], row[c])) {
            return true;
        }
        constants.emplace_back(row[c]);
    }
    const uint64_t counter = getChangeCounter();
    RowAnswer* known = nullptr;
    for (RowAnswer& answer : rowAnswers) {
        if (answer.source == source && answer.row == row) {
            known = &answer;
            break;
        }
    }
    bool answer = false;
    bool exact = inDelta && holdsOnlyRotatedRows();
    if (known && known->types == types && known->changeCounter == counter && known->rotation == rotations) {
        return known->answer;
    }
    const bool sameRecursion = known && known->types == types && source == ScanSource::FULL && inDelta &&
                               known->inRecursion && known->recursionStart == recursionStart;
    if (sameRecursion && known->answer) {
        // A recursion only adds rows: a row found stays.
        answer = true;
        exact = false;
    } else if (sameRecursion && known->exactRotation && known->rotation + 1 == rotations && exact) {
        // Every row but the delta's was read at the last rotation and none matched.
        answer = scanForRow(constants, ScanSource::DELTA);
    } else {
        answer = scanForRow(constants, source);
    }
    if (!known) {
        if (rowAnswers.size() >= MAX_ROW_ANSWERS) {
            rowAnswers.clear();
        }
        known = &rowAnswers.emplace_back();
        known->row = row;
        known->source = source;
    }
    known->types = types;
    known->changeCounter = counter;
    known->rotation = rotations;
    known->inRecursion = inDelta;
    known->recursionStart = recursionStart;
    known->exactRotation = exact;
    known->answer = answer;
    return answer;
}

bool PredicateTables::holdsRow(const std::vector<Value>& row) {
    if (row.size() != types.size()) {
        return false;
    }
    for (uint64_t c = 0; c < row.size(); c++) {
        if (!comparesPlainly(types[c], row[c])) {
            return false;
        }
    }
    return mayHoldRow(row, ScanSource::FULL);
}

bool PredicateTables::scanForRow(std::vector<Vector>& constants, ScanSource source) {
    // A stored chunk may hold more than 1024 rows: it is compared in windows of that many, as a scan slices it.
    SelectionVector window(STANDARD_VECTOR_SIZE);
    SelectionVector matching(STANDARD_VECTOR_SIZE);
    auto holds = [&](DataChunk& chunk) {
        for (uint64_t first = 0; first < chunk.count; first += STANDARD_VECTOR_SIZE) {
            uint64_t count = std::min<uint64_t>(chunk.count - first, STANDARD_VECTOR_SIZE);
            for (uint64_t i = 0; i < count; i++) {
                window.set(i, static_cast<sel_t>(first + i));
            }
            const SelectionVector* sel = &window;
            for (uint64_t c = 0; c < constants.size() && count > 0; c++) {
                count = VectorOperations::equals(chunk.columns[c], constants[c], sel, count, &matching);
                sel = &matching;
            }
            if (count > 0) {
                return true;
            }
        }
        return false;
    };
    // Read where getCount counts: a distinct predicate without its table yet still holds its rows in chunks.
    if (predicate->isDistinct() && hasDistinctTable()) {
        const uint64_t total = getCount(source);
        const std::vector<uint64_t> snapshot = getDistinctSnapshot(source);
        for (uint64_t offset = 0; offset < total; offset += STANDARD_VECTOR_SIZE) {
            DataChunk chunk = getChunkFromDistinct(offset, STANDARD_VECTOR_SIZE, snapshot, source);
            if (chunk.count == 0) {
                break;
            }
            if (holds(chunk)) {
                return true;
            }
        }
        return false;
    }
    for (const auto& chunk : chunkCollection.chunks) {
        if (holds(*chunk)) {
            return true;
        }
    }
    return false;
}

} // namespace zelkor
