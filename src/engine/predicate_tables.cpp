// A predicate's facts and stored rows: facts added and their column types widened, range facts counted, rows
// appended into its chunks, and stored values converted where a column changes type.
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

const char* TYPE_MISMATCH = "Type mismatch: cannot combine rows containing both strings and numbers.";

// A text constant that a DATE or TIMESTAMP column meets is read as that type, as a comparison reads it.
bool readsFactText(const LogicalType& column, const Value& value) {
    const LogicalTypeId id = column.getLogicalTypeId();
    return value.getPhysicalType() == PhysicalType::STRING &&
           (id == LogicalTypeId::DATE || id == LogicalTypeId::TIMESTAMP);
}

// Whether a column of `type` holds `value` by its bytes alone: the column's logical type is its storage's own
// (an integer, a float, a text). A BOOLEAN, DATE, TIMESTAMP or DECIMAL column shares its storage with integers that
// mean something else, so a fact's integer is met by the column's logical type there.
bool storesAsItIs(const LogicalType& type, const Value& value) {
    // A storage type's own logical type has its number (physicalTypeToLogicalType), without a dispatch per value.
    return type.getPhysicalType() == value.getPhysicalType() &&
           static_cast<uint16_t>(type.getLogicalTypeId()) == static_cast<uint16_t>(type.getPhysicalType());
}

// The unscaled DECIMAL of an integer fact, or nothing where the integer has more digits than the type holds
// before its point.
std::optional<int64_t> decimalOf(const LogicalType& type, const Value& value) {
    const int32_t scale = type.getDecimalScale();
    const int32_t whole = type.getDecimalWidth() - scale;
    if (value.getPhysicalType() == PhysicalType::UBIGINT &&
        value.getValueUnsafe<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) {
        return std::nullopt;
    }
    const int64_t integer = value.cast(PhysicalType::BIGINT).getValueUnsafe<int64_t>();
    const int64_t bound = NumericHelper::POWERS_OF_TEN[whole];
    if (whole < 0 || scale < 0 || integer <= -bound || integer >= bound) {
        return std::nullopt;
    }
    return integer * NumericHelper::POWERS_OF_TEN[scale];
}

bool isIntegerValue(const Value& value) {
    const PhysicalType type = value.getPhysicalType();
    return type >= PhysicalType::TINYINT && type <= PhysicalType::UBIGINT;
}

bool isIntegerType(const LogicalType& type) {
    const LogicalTypeId id = type.getLogicalTypeId();
    return id >= LogicalTypeId::TINYINT && id <= LogicalTypeId::UBIGINT;
}

// `value` in the storage of a column of `type`: a text read as a DATE or TIMESTAMP, an integer scaled into a
// DECIMAL, any other value cast.
Value storedAs(const LogicalType& type, const Value& value) {
    if (type.isDecimal() && isIntegerValue(value)) {
        const std::optional<int64_t> unscaled = decimalOf(type, value);
        if (!unscaled) {
            ErrorHandler::errorGeneric("Type mismatch: " + value.toString() + " does not fit " + decimalTypeText(type));
        }
        return Value(*unscaled).cast(type.getPhysicalType());
    }
    if (readsFactText(type, value)) {
        Value read;
        if (!comparison::readTextAs(type, value.getValueUnsafe<std::string>(), read)) {
            ErrorHandler::errorParsing(std::string("Error parsing string to ") + comparison::textTypeName(type) + ": " +
                                       value.getValueUnsafe<std::string>());
        }
        return read;
    }
    return value.cast(type.getPhysicalType());
}

std::string shownValue(const Value& value) {
    return value.getPhysicalType() == PhysicalType::STRING ? "\"" + value.getValueUnsafe<std::string>() + "\""
                                                           : value.toString();
}

// A range fact's terms as written: "1..5,"a"".
std::string rangeText(const RangeFact& fact) {
    std::string shown;
    for (uint64_t c = 0; c < fact.terms.size(); c++) {
        shown += (c == 0 ? "" : ",") + (fact.terms[c].type == TermType::RANGE ? fact.terms[c].toString()
                                                                              : shownValue(fact.terms[c].value));
    }
    return shown;
}

std::string typeText(const LogicalType& type) {
    return type.isDecimal() ? decimalTypeText(type) : logicalTypeToString(type.getLogicalTypeId());
}

// The element of a vector of T holding `value` (already of T's storage type); strings go to the vector's heap.
template <class T> T readStored(Vector& target, const Value& value) {
    if constexpr (std::is_same_v<T, ZelkString>) {
        const std::string& text = value.getValueUnsafe<std::string>();
        return StringVector::addString(target, text.data(), text.size());
    } else {
        return value.getValueUnsafe<T>();
    }
}

// A range fact with a range of no value (`5..4`) holds no row, whatever its other terms are.
bool holdsNoValue(const RangeFact& fact) {
    return std::any_of(fact.terms.begin(), fact.terms.end(), [](const Term& term) {
        return term.type == TermType::RANGE && term.interval.hi < term.interval.lo;
    });
}

} // namespace

PredicateTables::ValueRange PredicateTables::storedRange(uint64_t column) const {
    ValueRange range{true, true};
    const uint64_t width = types.size();
    for (uint64_t f = 0; f < factCount; f++) {
        range.narrow(ValueRange::of(factValues[f * width + column]));
    }
    for (const RangeFact& fact : rangeFacts) {
        if (holdsNoValue(fact)) {
            continue;
        }
        const Term& term = fact.terms[column];
        if (term.type == TermType::RANGE) {
            range.nonNegative = range.nonNegative && (term.interval.hi < term.interval.lo || term.interval.lo >= 0);
            if (term.interval.lo <= term.interval.hi && term.interval.hi > 0) {
                range.largest = std::max(range.largest, static_cast<uint64_t>(term.interval.hi));
            }
        } else {
            range.narrow(ValueRange::of(term.value));
        }
    }
    for (const auto& chunk : chunkCollection.chunks) {
        range.narrow(chunk->columns[column], chunk->count);
    }
    if (distinctTable) {
        forEachSlice(*distinctTable, nullptr,
                     [&](DataChunk& slice) { range.narrow(slice.columns[column], slice.count); });
    }
    return range;
}

ColumnValueRange PredicateTables::derivedRange(uint64_t column) const {
    if (column >= derivedRanges.size()) {
        return ColumnValueRange{};
    }
    const DerivedRange& derived = derivedRanges[column];
    return derived.rows != nullptr ? derived.rows->storedRange(derived.column) : derived.known;
}

std::string PredicateTables::columnText(uint64_t column, const LogicalType& current) const {
    return "Column " + std::to_string(column + 1) + " of " + predicate->getName() + "/" +
           std::to_string(predicate->getArity()) + " is " + logicalTypeToString(current.getLogicalTypeId());
}

bool PredicateTables::holdsOnlyFactText(uint64_t column) const {
    if (column >= types.size() || types[column].getLogicalTypeId() != LogicalTypeId::STRING ||
        chunkCollection.count > 0 || (distinctTable && distinctTable->getSize() > 0)) {
        return false;
    }
    for (const RangeFact& fact : rangeFacts) {
        if (fact.terms[column].type == TermType::RANGE && !holdsNoValue(fact)) {
            return false;
        }
    }
    return true;
}

std::optional<LogicalType> PredicateTables::waitingIntegersType(uint64_t column) const {
    LogicalType met(LogicalTypeId::UNKNOWN);
    auto meets = [&](const LogicalType& type, const Value& value) {
        if (!isIntegerValue(value)) {
            return false;
        }
        met = storedColumnType(column, met, type, ValueRange::of(value));
        return met.getLogicalTypeId() != LogicalTypeId::UNKNOWN;
    };
    auto ownType = [](const Value& value) { return LogicalType(physicalTypeToLogicalType(value.getPhysicalType())); };
    const uint64_t width = types.size();
    for (uint64_t f = 0; f < factCount; f++) {
        const Value& value = factValues[f * width + column];
        if (!meets(ownType(value), value)) {
            return std::nullopt;
        }
    }
    // A range's values are BIGINT between its bounds; a range fact of no value holds no row.
    const LogicalType rangeType(LogicalTypeId::BIGINT);
    for (const RangeFact& fact : rangeFacts) {
        if (holdsNoValue(fact)) {
            continue;
        }
        const Term& term = fact.terms[column];
        if (term.type != TermType::RANGE) {
            if (!meets(ownType(term.value), term.value)) {
                return std::nullopt;
            }
        } else if (!meets(rangeType, Value(int64_t(term.interval.lo))) ||
                   !meets(rangeType, Value(int64_t(term.interval.hi)))) {
            return std::nullopt;
        }
    }
    return met;
}

std::optional<LogicalType> PredicateTables::integersTypeOfNoRow(uint64_t column, const LogicalType& incomingType,
                                                                const Value& incoming) const {
    if (column >= types.size() || chunkCollection.count > 0 || (distinctTable && distinctTable->getSize() > 0) ||
        (aggregateTable && aggregateTable->getSize() > 0) || !isIntegerValue(incoming)) {
        return std::nullopt;
    }
    // The facts waiting in the column are values still: they meet as in a fresh db, whatever their order.
    const std::optional<LogicalType> waiting = waitingIntegersType(column);
    if (!waiting) {
        return std::nullopt;
    }
    const LogicalType met = storedColumnType(column, *waiting, incomingType, ValueRange::of(incoming));
    return met.getLogicalTypeId() != LogicalTypeId::UNKNOWN ? std::optional<LogicalType>(met) : std::nullopt;
}

std::optional<LogicalType> PredicateTables::typeOfRequestFacts(uint64_t column) const {
    if (column >= types.size() || rowsAsRequestStarted || chunkCollection.count > 0 ||
        (distinctTable && distinctTable->getSize() > 0) || (aggregateTable && aggregateTable->getSize() > 0)) {
        return std::nullopt;
    }
    return waitingIntegersType(column);
}

bool PredicateTables::takesAnyText(uint64_t column) const {
    // A range fact of no value holds no row: it leaves the column typed by no row.
    if (column >= types.size() || chunkCollection.count > 0 ||
        !std::all_of(rangeFacts.begin(), rangeFacts.end(), holdsNoValue) ||
        (distinctTable && distinctTable->getSize() > 0) || (aggregateTable && aggregateTable->getSize() > 0)) {
        return false;
    }
    const uint64_t width = types.size();
    for (uint64_t f = 0; f < factCount; f++) {
        if (factValues[f * width + column].getPhysicalType() != PhysicalType::STRING) {
            return false;
        }
    }
    return true;
}

void PredicateTables::refuseUnreadFactText(uint64_t column, const LogicalType& type) const {
    const uint64_t width = types.size();
    auto refuse = [&](const Value& text, const std::string& fact) {
        Value read;
        if (!readsFactText(type, text) || comparison::readTextAs(type, text.getValueUnsafe<std::string>(), read)) {
            return;
        }
        ErrorHandler::errorParsing(std::string("Error parsing string to ") + comparison::textTypeName(type) + ": " +
                                   text.getValueUnsafe<std::string>() + "\nIn fact: " + fact + ".\n" +
                                   columnText(column, type) + "; the fact gives " + shownValue(text) + ": STRING");
    };
    for (uint64_t f = 0; f < factCount; f++) {
        const Value& text = factValues[f * width + column];
        std::string fact = predicate->getName() + std::string("(");
        for (uint64_t c = 0; c < width; c++) {
            fact += (c == 0 ? "" : ",") + shownValue(factValues[f * width + c]);
        }
        refuse(text, fact + ")");
    }
    // A range fact of no value holds no text to read.
    for (const RangeFact& fact : rangeFacts) {
        if (fact.terms[column].type != TermType::RANGE && !holdsNoValue(fact)) {
            refuse(fact.terms[column].value, std::string(predicate->getName()) + "(" + rangeText(fact) + ")");
        }
    }
}

LogicalType PredicateTables::meetColumn(uint64_t column, const LogicalType& current, const LogicalType& incoming,
                                        const ValueRange& incomingRange) const {
    LogicalType common = findColumnType(column, current, incoming, incomingRange);
    if (common.getLogicalTypeId() == LogicalTypeId::UNKNOWN && current.getLogicalTypeId() != LogicalTypeId::UNKNOWN &&
        incoming.getLogicalTypeId() != LogicalTypeId::UNKNOWN) {
        ErrorHandler::errorGeneric(columnMismatchMessage(current, incoming));
    }
    return common;
}

bool PredicateTables::holdsNoRow() const {
    return factCount == 0 && std::all_of(rangeFacts.begin(), rangeFacts.end(), holdsNoValue) &&
           chunkCollection.count == 0 &&
           (!distinctTable || distinctTable->getSize() == 0) && (!aggregateTable || aggregateTable->getSize() == 0);
}

LogicalType PredicateTables::storedColumnType(uint64_t column, const LogicalType& current, const LogicalType& incoming,
                                              const ValueRange& incomingRange) const {
    const LogicalType common = findColumnType(column, current, incoming, incomingRange);
    if (common.getLogicalTypeId() == LogicalTypeId::UNKNOWN && holdsNoRow()) {
        return incoming;
    }
    return common;
}

LogicalType PredicateTables::findColumnType(uint64_t column, const LogicalType& current, const LogicalType& incoming,
                                            const ValueRange& incomingRange) const {
    LogicalType common = getColumnCommonType(current, incoming);
    if (common.getLogicalTypeId() != LogicalTypeId::UNKNOWN) {
        return common;
    }
    const LogicalTypeId currentId = current.getLogicalTypeId();
    const LogicalTypeId incomingId = incoming.getLogicalTypeId();
    auto isInteger = [](LogicalTypeId id) { return id >= LogicalTypeId::TINYINT && id <= LogicalTypeId::UBIGINT; };
    if (isInteger(currentId) && isInteger(incomingId)) {
        // UBIGINT against a signed type: a type holds both only when the values at hand fit it.
        const bool storedUnsigned = isUnsigned(current);
        // A UBIGINT that only the request's facts gave meets as those facts do in a fresh db, in whichever order
        // they stand: BIGINT when every unsigned value fits it. One stored before keeps UBIGINT where none is
        // negative.
        if (storedUnsigned && column < typesBeforeFacts.size() &&
            typesBeforeFacts[column].getLogicalTypeId() != LogicalTypeId::UBIGINT && storedRange(column).fitsSigned) {
            return LogicalType(LogicalTypeId::BIGINT);
        }
        if (storedUnsigned ? incomingRange.nonNegative : incomingRange.fitsSigned) {
            return storedUnsigned ? LogicalType(LogicalTypeId::UBIGINT) : LogicalType(LogicalTypeId::BIGINT);
        }
        if (incomingRange.checkedWhenStored) {
            // Rows a request derives, into a column its other rules may type too: BIGINT unless the stored values
            // need UBIGINT. The sink refuses a derived value the type cannot hold (withStoredTypes).
            const bool needsUnsigned = storedUnsigned && !storedRange(column).fitsSigned;
            return needsUnsigned ? LogicalType(LogicalTypeId::UBIGINT) : LogicalType(LogicalTypeId::BIGINT);
        }
        const ValueRange stored = storedRange(column);
        if (storedUnsigned ? stored.fitsSigned : stored.nonNegative) {
            return storedUnsigned ? LogicalType(LogicalTypeId::BIGINT) : LogicalType(LogicalTypeId::UBIGINT);
        }
    }
    return LogicalTypeId::UNKNOWN;
}

uint64_t getRangeRowCount(const RangeFact& fact) {
    uint64_t rows = 1;
    for (const Term& term : fact.terms) {
        if (term.type != TermType::RANGE) {
            continue;
        }
        if (term.interval.hi < term.interval.lo) {
            return 0;
        }
        uint64_t width = static_cast<uint64_t>(int64_t(term.interval.hi) - int64_t(term.interval.lo)) + 1;
        if (__builtin_mul_overflow(rows, width, &rows) || rows > uint64_t(std::numeric_limits<int64_t>::max())) {
            ErrorHandler::errorGeneric("Range fact has too many rows");
        }
    }
    return rows;
}

std::vector<std::unique_ptr<DataChunk>> getChunksFromRange(const RangeFact& fact,
                                                           const std::vector<LogicalType>& types) {
    std::vector<std::unique_ptr<DataChunk>> result;
    uint64_t total = getRangeRowCount(fact);
    if (total == 0) {
        return result;
    }
    const uint64_t width = fact.terms.size();
    // Repeat of each range column: the product of the widths of the range columns before it.
    std::vector<int64_t> repeats(width, 1);
    int64_t repeat = 1;
    for (uint64_t i = 0; i < width; i++) {
        const Term& term = fact.terms[i];
        if (term.type == TermType::RANGE) {
            repeats[i] = repeat;
            repeat *= int64_t(term.interval.hi) - int64_t(term.interval.lo) + 1;
        }
    }
    const LogicalType rangeType(LogicalTypeId::BIGINT);
    for (uint64_t start = 0; start < total; start += STANDARD_VECTOR_SIZE) {
        uint64_t rows = std::min(STANDARD_VECTOR_SIZE, total - start);
        auto chunk = std::make_unique<DataChunk>();
        chunk->columns.reserve(width);
        for (uint64_t i = 0; i < width; i++) {
            const Term& term = fact.terms[i];
            if (term.type == TermType::RANGE) {
                Vector column(rangeType, false, false);
                column.sequence(term.interval.lo, int64_t(start), repeats[i], term.interval.hi);
                if (types[i] != rangeType) {
                    // The column holds another type (a DOUBLE from another fact): the rows take it. Its bounds were
                    // met as facts are (addFact, refuseValuesOutside), so a value it cannot hold is a fault here.
                    column.normalify(rows);
                    Vector converted(types[i], STANDARD_VECTOR_SIZE);
                    if (!VectorOperations::tryCast(column, converted, rows, nullptr)) {
                        ErrorHandler::errorGeneric("Type mismatch: a value of the range " + term.toString() +
                                                   " does not fit " + typeText(types[i]));
                    }
                    column = std::move(converted);
                }
                chunk->columns.push_back(std::move(column));
            } else {
                Vector column(types[i], false, false);
                if (storesAsItIs(types[i], term.value)) {
                    column.reference(term.value);
                } else {
                    column.reference(storedAs(types[i], term.value));
                }
                chunk->columns.push_back(std::move(column));
            }
        }
        chunk->count = rows;
        chunk->capacity = STANDARD_VECTOR_SIZE;
        if (rows < STANDARD_VECTOR_SIZE) {
            chunk->normalify();
            chunk->resize(STANDARD_VECTOR_SIZE);
        }
        result.push_back(std::move(chunk));
    }
    return result;
}

PredicateTables::PredicateTables(ClientContext* context, const char* name, uint32_t arity)
    : predicate(std::make_unique<Predicate>(name, arity)), types(arity, LogicalType(LogicalTypeId::UNKNOWN)),
      context(context) {}

PredicateTables::~PredicateTables() {
    aggregateTable.reset();
    joinRLHashTables.clear();
    distinctView.store(nullptr);
    distinctTable.reset();
    joinHashTables.clear();
}

std::unique_ptr<PartitionedPRLHashTable>
PredicateTables::makeRowTable(const std::vector<LogicalType>& columnTypes) const {
    if (!context) {
        ErrorHandler::errorGeneric("Predicate " + predicate->getLabel() + " has no context for a hash table");
    }
    return std::make_unique<PartitionedPRLHashTable>(context->getBufferManager(), columnTypes, DISTINCT_PARTITIONS);
}

// ---- facts and column types ----

template <class ValueOf> void PredicateTables::widenTypes(ValueOf valueOf, const Atom* fact) {
    if (!unmetFacts.empty()) {
        // A float of the request makes its column DOUBLE, which holds the integers that met no other type.
        std::erase_if(unmetFacts, [&](const UnmetFact& unmet) {
            const PhysicalType physical = valueOf(unmet.column).getPhysicalType();
            return physical == PhysicalType::FLOAT || physical == PhysicalType::DOUBLE;
        });
    }
    // Most facts match their columns: then nothing is copied.
    uint64_t first = 0;
    while (first < types.size() && storesAsItIs(types[first], valueOf(first))) {
        first++;
    }
    if (first == types.size()) {
        return;
    }
    // Widened on a copy, so that a refused fact leaves the types as they were.
    std::vector<LogicalType> widened = types;
    std::vector<UnmetFact> unmet;
    // An integer fact that meets no type of the column's integers or DECIMAL waits for the rest of the request: a
    // float there makes the column DOUBLE in whichever order the facts come, as a fresh db given them types it.
    auto waitForFloat = [&](uint64_t column, std::string refusal, LogicalType before) {
        if (fact == nullptr) {
            ErrorHandler::errorGeneric(refusal);
        }
        widened[column] = LogicalType(LogicalTypeId::DOUBLE);
        unmet.push_back(UnmetFact{column, std::move(refusal), std::move(before)});
    };
    for (uint64_t i = first; i < widened.size(); i++) {
        const Value& incoming = valueOf(i);
        if (storesAsItIs(widened[i], incoming)) {
            continue;
        }
        const LogicalType current = widened[i];
        const LogicalType incomingType(physicalTypeToLogicalType(incoming.getPhysicalType()));
        // A column that is DOUBLE only while integers wait for a float is named by the type they met in before.
        auto waiting = std::find_if(unmetFacts.begin(), unmetFacts.end(),
                                    [&](const UnmetFact& unmet) { return unmet.column == i; });
        const LogicalType& named = waiting != unmetFacts.end() ? waiting->before : current;
        const std::string where = (fact ? "\nIn fact: " + fact->toString(true) + "." : std::string()) + "\n" +
                                  columnText(i, named) + "; the fact gives " + shownValue(incoming) + ": " +
                                  logicalTypeToString(incomingType.getLogicalTypeId());
        if (readsFactText(current, incoming)) {
            // Kept as its text, which the column's type reads when the facts become rows.
            if (takesAnyText(i)) {
                // A type that no row gave reads no text: the column holds texts, as in a fresh db.
                widened[i] = incomingType;
                continue;
            }
            Value read;
            if (!comparison::readTextAs(current, incoming.getValueUnsafe<std::string>(), read)) {
                ErrorHandler::errorParsing(std::string("Error parsing string to ") + comparison::textTypeName(current) +
                                           ": " + incoming.getValueUnsafe<std::string>() + where);
            }
            continue;
        }
        widened[i] = storedColumnType(i, current, incomingType, ValueRange::of(incoming));
        if (widened[i].getLogicalTypeId() == LogicalTypeId::UNKNOWN) {
            // The fact, where it goes and what meets there.
            std::string refusal = std::string(columnMismatchMessage(current, incomingType)) + where;
            if (!isIntegerValue(incoming) || !isIntegerType(current)) {
                ErrorHandler::errorGeneric(refusal);
            }
            waitForFloat(i, std::move(refusal), current);
            continue;
        }
        if (widened[i].isDecimal() && isIntegerValue(incoming) && !decimalOf(widened[i], incoming)) {
            const std::optional<LogicalType> own = integersTypeOfNoRow(i, incomingType, incoming);
            if (own) {
                widened[i] = *own;
                continue;
            }
            waitForFloat(
                i, "Type mismatch: " + incoming.toString() + " does not fit " + decimalTypeText(widened[i]) + where,
                widened[i]);
        }
    }
    unmetFacts.reserve(unmetFacts.size() + unmet.size());
    types = std::move(widened);
    for (UnmetFact& waiting : unmet) {
        unmetFacts.push_back(std::move(waiting));
    }
}

void PredicateTables::refuseUnmetFacts(bool rulesMayMeet) {
    typesBeforeFacts.clear();
    if (rulesMayMeet && !unmetFacts.empty()) {
        awaitingFloat.store(true, std::memory_order_release);
        return;
    }
    refuseFactsNoFloatMet();
}

void PredicateTables::noteDerivedFloats(const std::vector<uint64_t>& columns) {
    if (!awaitingFloat.load(std::memory_order_acquire)) {
        return;
    }
    std::lock_guard<std::mutex> guard(mutex);
    std::erase_if(unmetFacts, [&](const UnmetFact& unmet) {
        return std::find(columns.begin(), columns.end(), unmet.column) != columns.end();
    });
    if (unmetFacts.empty()) {
        awaitingFloat.store(false, std::memory_order_release);
    }
}

void PredicateTables::refuseFactsNoFloatMet() {
    if (unmetFacts.empty()) {
        return;
    }
    awaitingFloat.store(false, std::memory_order_release);
    const std::string refusal = std::move(unmetFacts.front().refusal);
    unmetFacts.clear();
    ErrorHandler::errorGeneric(refusal);
}

std::optional<std::string> PredicateTables::unmetFactRefusal(uint64_t column) const {
    for (const UnmetFact& unmet : unmetFacts) {
        if (unmet.column == column) {
            return unmet.refusal;
        }
    }
    return std::nullopt;
}

void PredicateTables::addFact(const Atom& fact) {
    const std::vector<Term>& terms = fact.terms;
    bool hasRange = false;
    for (const Term& term : terms) {
        if (term.type == TermType::ARITH) {
            ErrorHandler::errorNotImplemented("Arith term in fact not implemented!");
        }
        hasRange = hasRange || term.type == TermType::RANGE;
    }
    if (terms.size() != types.size()) {
        ErrorHandler::errorGeneric("Fact " + fact.toString() + " does not have the arity of " + predicate->getLabel());
    }
    // A range's values are BIGINT and lie between its bounds: the column meets both, as it meets a fact's value, so
    // that a type that holds the first but not the last is refused, or gives way where no row typed it.
    std::vector<Value> lowest;
    std::vector<Value> highest;
    bool holdsRows = true;
    for (const Term& term : terms) {
        const bool range = term.type == TermType::RANGE;
        holdsRows = holdsRows && (!range || term.interval.lo <= term.interval.hi);
        if (hasRange) {
            lowest.push_back(range ? Value(int64_t(std::min(term.interval.lo, term.interval.hi))) : term.value);
            highest.push_back(range ? Value(int64_t(std::max(term.interval.lo, term.interval.hi))) : term.value);
        }
    }
    if (factCount == 0) {
        untypeColumnsTypedByRules();
    }
    const std::vector<LogicalType> before = types;
    if (typesBeforeFacts.empty()) {
        typesBeforeFacts = types;
    }
    const bool untyped = types.empty() || types[0].getLogicalTypeId() == LogicalTypeId::UNKNOWN;
    // Types that only the request's ranges of no value gave give way to its first fact of a value, as if those
    // ranges came after it: the facts of one request type their columns in any order.
    if (typedByRangesOfNoValue && holdsRows) {
        types.assign(types.size(), LogicalType(LogicalTypeId::UNKNOWN));
    }
    try {
        if (!hasRange) {
            widenTypes([&](uint64_t i) -> const Value& { return terms[i].value; }, &fact);
        } else {
            // A range of no value makes a fact of no row, which meets nothing, but types a predicate nothing
            // typed yet.
            if (holdsRows || untyped) {
                widenTypes([&](uint64_t i) -> const Value& { return lowest[i]; }, &fact);
            }
            if (holdsRows) {
                widenTypes([&](uint64_t i) -> const Value& { return highest[i]; }, &fact);
            }
        }
    } catch (...) {
        types = before;
        throw;
    }
    typedByRangesOfNoValue = !holdsRows && (typedByRangesOfNoValue || untyped);
    if (hasRange) {
        rangeFacts.push_back(RangeFact{terms});
    } else {
        // A fact's values go in whole or not at all: a copy that runs out of memory must not shift the facts after.
        const uint64_t queued = factValues.size();
        try {
            for (const Term& term : terms) {
                factValues.push_back(term.value);
            }
        } catch (...) {
            factValues.erase(factValues.begin() + static_cast<std::ptrdiff_t>(queued), factValues.end());
            throw;
        }
        factCount++;
    }
    pendingFacts.store(true, std::memory_order_release);
    bumpChanges();
}

void PredicateTables::untypeColumnsTypedByRules() {
    if (!context || context->getColumnsTypedByRules().empty() || rowsAsRequestStarted || !holdsNoRow() ||
        predicate->isAggregateInternal()) {
        return;
    }
    const std::string head = std::string(predicate->getName()) + "/" + std::to_string(predicate->getArity());
    for (uint64_t column = 0; column < types.size(); column++) {
        if (types[column].isDecimal() && context->typedByRules(head, column)) {
            types[column] = LogicalType(LogicalTypeId::UNKNOWN);
        }
    }
}

void PredicateTables::addFactRow(const std::vector<Value>& row) {
    if (row.size() != types.size()) {
        ErrorHandler::errorGeneric("A fact of " + std::to_string(row.size()) + " values does not have the arity of " +
                                   predicate->getLabel());
    }
    widenTypes([&](uint64_t i) -> const Value& { return row[i]; }, nullptr);
    const uint64_t queued = factValues.size();
    try {
        factValues.insert(factValues.end(), row.begin(), row.end());
    } catch (...) {
        factValues.erase(factValues.begin() + static_cast<std::ptrdiff_t>(queued), factValues.end());
        throw;
    }
    factCount++;
    pendingFacts.store(true, std::memory_order_release);
    bumpChanges();
}

void PredicateTables::loadFactsLocked() {
    const uint64_t width = types.size();
    for (uint64_t first = 0; first < factCount; first += STANDARD_VECTOR_SIZE) {
        uint64_t rows = std::min(STANDARD_VECTOR_SIZE, factCount - first);
        auto chunk = std::make_unique<DataChunk>();
        chunk->initialize(types);
        for (uint64_t column = 0; column < width; column++) {
            Vector& target = chunk->columns[column];
            const PhysicalType physical = types[column].getPhysicalType();
            // Whether a value of the column's storage type is the column's value as it is (storesAsItIs).
            const bool plain =
                static_cast<uint16_t>(types[column].getLogicalTypeId()) == static_cast<uint16_t>(physical);
            bool known = dispatchStorage(physical, [&](auto tag) {
                using T = typename decltype(tag)::type;
                T* data = FlatVector::getData<T>(target);
                for (uint64_t r = 0; r < rows; r++) {
                    const Value& stored = factValues[(first + r) * width + column];
                    if (plain && stored.getPhysicalType() == physical) {
                        data[r] = readStored<T>(target, stored);
                    } else {
                        data[r] = readStored<T>(target, storedAs(types[column], stored));
                    }
                }
            });
            if (!known) {
                ErrorHandler::errorNotImplemented("Unimplemented type for fact of " + predicate->getLabel() + ": " +
                                                  types[column].toString());
            }
        }
        chunk->count = rows;
        if (!chunkCollection.chunks.empty() && chunkCollection.types != chunk->getTypes()) {
            ErrorHandler::errorGeneric(TYPE_MISMATCH);
        }
        chunkCollection.append(std::move(chunk));
    }
}

void PredicateTables::initializeChunks() {
    if (!pendingFacts.load(std::memory_order_acquire)) {
        return;
    }
    std::lock_guard<std::mutex> guard(mutex);
    if (!pendingFacts.load(std::memory_order_relaxed)) {
        return;
    }
    // Facts widened the columns since the stored rows were written: bring those along first.
    convertStoredLocked(types);
    // The facts stay pending until all of them are rows: a load that fails half way takes its rows back, or the
    // next load would store those twice. Loading only appends chunks and tops up the last one.
    const uint64_t chunksBefore = chunkCollection.chunks.size();
    const uint64_t lastRowsBefore = chunksBefore == 0 ? 0 : chunkCollection.chunks.back()->count;
    try {
        if (factCount > 0) {
            loadFactsLocked();
        }
        for (const RangeFact& fact : rangeFacts) {
            for (auto& chunk : getChunksFromRange(fact, types)) {
                chunkCollection.append(*chunk);
            }
        }
    } catch (...) {
        chunkCollection.truncate(chunksBefore, lastRowsBefore);
        throw;
    }
    factValues.clear();
    factValues.shrink_to_fit();
    factCount = 0;
    rangeFacts.clear();
    if (predicate->isDistinct()) {
        syncDistinctLocked();
    }
    pendingFacts.store(false, std::memory_order_release);
}

uint64_t PredicateTables::getCount(ScanSource source) const {
    uint64_t pending = 0;
    if (pendingFacts.load(std::memory_order_acquire)) {
        // A reader may be turning the pending facts into chunks right now.
        std::lock_guard<std::mutex> guard(mutex);
        pending = factCount;
        for (const RangeFact& fact : rangeFacts) {
            pending += getRangeRowCount(fact);
        }
    }
    PartitionedPRLHashTable* full = distinctView.load(std::memory_order_acquire);
    if (!predicate->isDistinct() || !full) {
        return pending + chunkCollection.count;
    }
    if (source == ScanSource::DELTA && inDelta) {
        return pending + deltaRows;
    }
    return pending + full->getSize();
}

void PredicateTables::appendInChunkCollection(DataChunk& chunk) {
    if (chunk.count == 0) {
        return;
    }
    std::lock_guard<std::mutex> guard(mutex);
    appendLocked(chunk, nullptr);
    bumpChanges();
}

void PredicateTables::appendInChunkCollection(std::vector<std::unique_ptr<DataChunk>> chunks, bool stringsAdopted) {
    std::lock_guard<std::mutex> guard(mutex);
    for (auto& chunk : chunks) {
        if (chunk && chunk->count > 0) {
            appendLocked(*chunk, &chunk, stringsAdopted);
            // Per chunk, so that rows stored before a refused chunk are still seen as a change.
            bumpChanges();
        }
    }
}

namespace {

// Whether every column's bytes belong to the engine. A FLAT or CONSTANT column without a buffer reads memory
// someone else owns (a DataFrame's array, read in place); stored facts must never point there.
bool ownsItsBytes(const DataChunk& chunk) {
    for (const Vector& column : chunk.columns) {
        VectorType kind = column.getVectorType();
        if ((kind == VectorType::FLAT || kind == VectorType::CONSTANT) && !column.getBuffer()) {
            return false;
        }
    }
    return true;
}

} // namespace

void PredicateTables::appendLocked(DataChunk& chunk, std::unique_ptr<DataChunk>* owned, bool stringsAdopted) {
    if (!types.empty() && types[0].getLogicalTypeId() == LogicalTypeId::UNKNOWN) {
        types = chunk.getTypes();
    }
    if (chunk.count >= STANDARD_VECTOR_SIZE && ownsItsBytes(chunk)) {
        if (!chunkCollection.chunks.empty()) {
            const std::vector<LogicalType>& stored = chunkCollection.types;
            bool same = stored.size() == chunk.columns.size();
            for (uint64_t i = 0; same && i < stored.size(); i++) {
                same = stored[i] == chunk.columns[i].getType();
            }
            if (!same) {
                ErrorHandler::errorGeneric(TYPE_MISMATCH);
            }
        }
        std::unique_ptr<DataChunk> taken = owned ? std::move(*owned) : chunk.clone();
        // A chunk taken over whole may point into the memory of the table, arena or page that made it, which
        // dies with the request; stored rows must keep their strings for as long as they live.
        for (uint64_t c = 0; !stringsAdopted && c < taken->columns.size(); c++) {
            StringVector::adoptStringBytes(taken->columns[c], taken->count, taken->capacity);
        }
        // The partial chunk stays last, where the next small append tops it up.
        chunkCollection.appendBeforePartialLast(std::move(taken));
    } else {
        chunkCollection.append(chunk);
    }
}

bool PredicateTables::updateTypes(const std::vector<LogicalType>& newTypes, const std::vector<ValueRange>* ranges) {
    if (newTypes == types) {
        return false;
    }
    std::vector<LogicalType> widened = types;
    bool changed = false;
    for (uint64_t i = 0; i < newTypes.size() && i < widened.size(); i++) {
        const ValueRange range = ranges ? (*ranges)[i] : ValueRange{};
        LogicalType common = holdsNoRow() ? storedColumnType(i, types[i], newTypes[i], range)
                                          : meetColumn(i, types[i], newTypes[i], range);
        if (common != types[i]) {
            widened[i] = common;
            changed = true;
        }
    }
    if (changed) {
        for (uint64_t i = 0; i < widened.size(); i++) {
            if (widened[i].isDecimal() && widened[i] != types[i]) {
                refuseValuesOutside(i, widened[i]);
            }
        }
        castEntirePredicateTable(widened);
    }
    return changed;
}

void PredicateTables::refuseValuesOutside(uint64_t column, const LogicalType& decimal) const {
    if (const std::optional<std::string> where = valueOutside(column, decimal)) {
        ErrorHandler::errorGeneric("Type mismatch: a stored value does not fit " + decimalTypeText(decimal) + "\n" +
                                   columnText(column, types[column]) + *where);
    }
}

std::optional<std::string> PredicateTables::valueOutside(uint64_t column, const LogicalType& decimal) const {
    const uint64_t width = types.size();
    for (uint64_t f = 0; f < factCount; f++) {
        const Value& value = factValues[f * width + column];
        if (isIntegerValue(value) && !decimalOf(decimal, value)) {
            return std::string();
        }
    }
    // A range's values lie between its bounds; a fact of no row holds none.
    for (const RangeFact& fact : rangeFacts) {
        if (holdsNoValue(fact)) {
            continue;
        }
        const Term& term = fact.terms[column];
        const bool outside =
            term.type == TermType::RANGE
                ? term.interval.lo <= term.interval.hi && (!decimalOf(decimal, Value(int64_t(term.interval.lo))) ||
                                                           !decimalOf(decimal, Value(int64_t(term.interval.hi))))
                : isIntegerValue(term.value) && !decimalOf(decimal, term.value);
        if (outside) {
            return "\nIn fact: " + std::string(predicate->getName()) + "(" + rangeText(fact) + ").";
        }
    }
    // A cast that drops what it cannot convert would store other numbers: every row is tried first.
    bool fits = true;
    auto tryRows = [&](Vector& values, uint64_t rows) {
        Vector converted(decimal, std::max<uint64_t>(rows, STANDARD_VECTOR_SIZE));
        fits = fits && (values.getType() == decimal || VectorOperations::tryCast(values, converted, rows, nullptr));
    };
    for (const auto& chunk : chunkCollection.chunks) {
        tryRows(chunk->columns[column], chunk->count);
    }
    if (distinctTable) {
        forEachSlice(*distinctTable, nullptr, [&](DataChunk& slice) { tryRows(slice.columns[column], slice.count); });
    }
    return fits ? std::nullopt : std::optional<std::string>(std::string());
}

bool PredicateTables::readFactTextsAs(const std::vector<LogicalType>& newTypes) {
    std::vector<LogicalType> read = types;
    bool changed = false;
    for (uint64_t i = 0; i < newTypes.size() && i < read.size(); i++) {
        const LogicalTypeId incoming = newTypes[i].getLogicalTypeId();
        if ((incoming == LogicalTypeId::DATE || incoming == LogicalTypeId::TIMESTAMP) && holdsOnlyFactText(i)) {
            refuseUnreadFactText(i, newTypes[i]);
            read[i] = newTypes[i];
            changed = true;
        }
    }
    if (changed) {
        castEntirePredicateTable(read);
    }
    return changed;
}

void PredicateTables::assignTypes(const std::vector<LogicalType>& newTypes) {
    std::lock_guard<std::mutex> guard(mutex);
    types = newTypes;
    chunkCollection.types = newTypes;
}

void PredicateTables::castEntirePredicateTable(const std::vector<LogicalType>& newTypes) {
    // Not logged: no directive sets a predicate's types, and the widening follows from what the rules derive.
    std::lock_guard<std::mutex> guard(mutex);
    convertStoredLocked(newTypes);
    types = newTypes;
    bumpChanges();
}

void PredicateTables::convertStoredLocked(const std::vector<LogicalType>& newTypes) {
    const bool setAside = keepSetAside && !hasSetAside &&
                          ((!chunkCollection.chunks.empty() && chunkCollection.types != newTypes) ||
                           (distinctTable && distinctTable->getTypes() != newTypes));
    if (setAside) {
        // Converted copies replace the rows, which wait for a rollback as they are; columns that keep their type
        // share their buffers with the copies, whose appends write only behind the set-aside rows.
        std::vector<std::unique_ptr<DataChunk>> converted;
        converted.reserve(chunkCollection.chunks.size());
        for (const auto& chunk : chunkCollection.chunks) {
            converted.push_back(chunk->clone());
            converted.back()->cast(newTypes);
        }
        setAsideChunks = std::move(chunkCollection.chunks);
        chunkCollection.chunks = std::move(converted);
        hasSetAside = true;
    } else if (!chunkCollection.chunks.empty() && chunkCollection.types != newTypes) {
        for (auto& chunk : chunkCollection.chunks) {
            chunk->cast(newTypes);
        }
    }
    chunkCollection.types = newTypes;
    if (!context) {
        return;
    }
    BufferManager& bufferManager = context->getBufferManager();
    if (distinctTable && distinctTable->getTypes() != newTypes) {
        auto converted = convertRowTable(bufferManager, *distinctTable, newTypes);
        if (setAside) {
            setAsideDistinct = std::move(distinctTable);
        }
        distinctTable = std::move(converted);
        distinctView.store(distinctTable.get(), std::memory_order_release);
        if (inDelta) {
            // Converted rows lie in the partitions of their new hashes, so the delta's ranges name other rows: the
            // next iteration reads every row, a superset of the delta that derives the same facts.
            distinctTable->takeChangedPartitions();
            deltaEnds = distinctTable->getPartitionsSize();
            deltaStarts.assign(deltaEnds.size(), 0);
            rebuildDeltaRanges();
            rotatedGeneration = distinctTable->getGeneration();
            rotatedRows = distinctTable->getSize();
            rotations++;
        }
    }
}

} // namespace zelkor
