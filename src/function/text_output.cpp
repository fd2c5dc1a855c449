/*
 * Turns chunks of rows into lines of Datalog text and writes them to a stream. A chunk's columns
 * are first converted to strings as a whole, then the lines are put together row by row in a
 * buffer, which is written and flushed before the call returns. Nothing is kept between calls, so
 * text from one thread appears in the order of its calls.
 */
#include "function/text_output.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "core/data_chunk.hpp"
#include "core/vector.hpp"
#include "kernels/cast/vector_cast.hpp"
#include "program/predicate.hpp"

namespace zelkor {

void printVal(const Value& value, std::string& line, const LogicalType& type) {
    if (type.getPhysicalType() == PhysicalType::STRING) {
        line += '"';
        line += value.toString();
        line += '"';
    } else {
        line += value.toString();
    }
}

void TextOutputBuilder::appendAtoms(DataChunk& chunk, const char* name, uint64_t arity, std::string& text) {
    uint64_t rows = chunk.size();
    if (rows == 0) {
        return;
    }
    // Columns beyond the arity are ignored, and an arity beyond the chunk's columns is cut down to
    // what is there.
    uint64_t columns = std::min<uint64_t>(arity, chunk.columnCount());
    // Whole columns are converted at once; STRING columns are only referenced.
    std::vector<Vector> texts;
    texts.reserve(columns);
    std::vector<bool> quoted(columns);
    for (uint64_t c = 0; c < columns; c++) {
        Vector& column = chunk.columns[c];
        // Noted from the original type, since after the conversion all texts are STRING vectors.
        // Under the name edge, the integer 1 and the string b give edge(1,"b"). with quotes around
        // the second only.
        quoted[c] = column.getPhysicalType() == PhysicalType::STRING;
        if (quoted[c]) {
            texts.push_back(column);
        } else {
            texts.emplace_back(LogicalType(LogicalTypeId::STRING), std::max<uint64_t>(rows, 1));
            VectorOperations::cast(column, texts.back(), rows);
        }
    }
    std::unique_ptr<VectorData[]> views(new VectorData[columns]);
    for (uint64_t c = 0; c < columns; c++) {
        texts[c].orrify(rows, views[c]);
    }
    const uint64_t nameLength = std::strlen(name);
    for (uint64_t r = 0; r < rows; r++) {
        text.append(name, nameLength);
        text += '(';
        for (uint64_t c = 0; c < columns; c++) {
            if (c > 0) {
                text += ',';
            }
            const auto* strings = reinterpret_cast<const ZelkString*>(views[c].data);
            // A constant or dictionary column can hold fewer values than the chunk has rows, so
            // the row number goes through the view's selection to reach its value.
            const ZelkString& value = strings[views[c].sel->get(r)];
            if (quoted[c]) {
                text += '"';
                text.append(value.c_str(), value.getLength());
                text += '"';
            } else {
                text.append(value.c_str(), value.getLength());
            }
        }
        text += ").\n";
    }
}

void TextOutputBuilder::outputAtoms(DataChunk& chunk, Predicate* predicate, std::FILE* out) {
    // One buffer for the chunk, written at once: no system call per line.
    std::string text;
    text.reserve(1024);
    appendAtoms(chunk, predicate->getName(), predicate->getArity(), text);
    if (!text.empty()) {
        std::fwrite(text.data(), 1, text.size(), out);
    }
    std::fflush(out);
}

void TextOutputBuilder::outputAtoms(DataChunk& chunk, Predicate* predicate) { outputAtoms(chunk, predicate, stdout); }

} // namespace zelkor
