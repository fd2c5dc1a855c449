#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/data_chunk.hpp"
#include "core/error_handler.hpp"
#include "core/types.hpp"

namespace zelkor {

// True when the chunk's columns must be converted before rows of the given stored types take them: same width,
// some column of another type, and every stored type known (a predicate without rows has none yet).
bool needsStoredTypes(const DataChunk& chunk, const std::vector<LogicalType>& storedTypes);

// Where derived rows go, for a refusal of one of their values: the rule as written, the head ("c/1") and, per
// head column, what the rule derives there ("X", or "" for a constant or a generated variable).
struct DerivedRowsPlace {
    std::string rule;
    std::string head;
    std::vector<std::string> variables;
    // Per head column: its DECIMAL was given by no row, so a value it cannot hold gives way to the rows' own type
    // (ColumnGivesWay) rather than being refused.
    std::vector<bool> givenByNoRow;
    // Per head column: given by no row, and not yet typed by the request's rules alone: a missing value the DECIMAL
    // cannot hold as a number gives way too. Once the rules type the column, it is the DECIMAL's missing value.
    std::vector<bool> missingGivesWay;
    // Per head column: a signed integer type the request planned for rows of a UBIGINT rule and a signed one,
    // before their values were known, in a head that held no row; an unsigned value above it gives way to UBIGINT.
    std::vector<bool> signedPlanned;
    // The rule's rows come from facts of the head that wait for a float: its floats do not meet them
    // (PredicateTables::noteDerivedFloats).
    bool readsWaitingFacts = false;
};

// Raised, unreported, where a derived value does not fit a head column that no row typed: a DECIMAL, or a signed
// type planned for UBIGINT rows beside signed ones. The request is taken back and runs again with that column
// typed by its rules alone (`unsignedValues`: as UBIGINT, as no value stored has been negative), as a fresh db given
// the rows types it. The message is the refusal a column typed by a row gives.
class ColumnGivesWay : public GenericException {
public:
    ColumnGivesWay(std::string message, std::string head, uint64_t column, bool unsignedValues)
        : GenericException(std::move(message)), head(std::move(head)), column(column),
          unsignedValues(unsignedValues) {}
    // "c/1" and the column, from 0; no head where only `reads` give way.
    std::string head;
    uint64_t column;
    bool unsignedValues;
    // Columns of tables that held no row as the request started that the value was computed from: each DECIMAL no
    // row gave there, and in the columns those were copied or computed from, is typed by the request alone too.
    std::vector<std::pair<std::string, uint64_t>> reads;
};

// The head columns, of the types a rule's rows come in, that hold FLOAT or DOUBLE values: where a sink notes them
// (PredicateTables::noteDerivedFloats).
std::vector<uint64_t> floatColumnsOf(const std::vector<LogicalType>& types);

// The chunk itself, or its rows converted into `converted` (made here) when their types differ from the stored
// ones, so that what is stored or hashed always has the predicate's types. A value a DECIMAL column cannot hold is
// refused, naming the rule, the column and the value where `place` is given.
DataChunk& withStoredTypes(DataChunk& chunk, const std::vector<LogicalType>& storedTypes, DataChunk& converted,
                           const DerivedRowsPlace* place = nullptr);

} // namespace zelkor
