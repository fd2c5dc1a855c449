#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "core/types.hpp"
#include "core/value.hpp"

namespace zelkor {

class DataChunk;
class Predicate;

// Prints facts as Datalog text: name(v1,v2,...). one line per row. Values print as their STRING cast (the
// largest value of a storage type, the missing-value marker, as empty text); strings go between double quotes
// unescaped. A predicate of arity 0 prints name(). for each row.
class TextOutputBuilder {
public:
    // Writes the chunk's rows to standard output and flushes it, also when the chunk has no rows.
    static void outputAtoms(DataChunk& chunk, Predicate* predicate);
    // The same text into any stream (flushed at the end).
    static void outputAtoms(DataChunk& chunk, Predicate* predicate, std::FILE* out);
    // Appends the lines of the chunk's rows for a predicate of this name and arity.
    static void appendAtoms(DataChunk& chunk, const char* name, uint64_t arity, std::string& text);
};

// Appends the text of a value already converted to STRING: quoted when the column type is a STRING type.
void printVal(const Value& value, std::string& line, const LogicalType& type);

} // namespace zelkor
