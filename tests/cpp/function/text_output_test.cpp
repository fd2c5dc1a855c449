/*
 * Fills small chunks, prints them as facts through TextOutputBuilder and compares the text
 * exactly, down to the final newline. The printed helper catches the output in memory, and oneRow
 * makes the chunk for tests that need a single row. The chunk's count decides how many facts come
 * out, the predicate gives the name and the arity, and the column types decide how values are
 * written. Flat, constant and dictionary columns are covered, as are chunks without rows or
 * columns.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "core/data_chunk.hpp"
#include "function/text_output.hpp"
#include "program/predicate.hpp"

using namespace zelkor;

namespace {

// Writes to a memory stream and returns the text. The buffer and size of open_memstream are valid
// only after a flush or close, so the stream is closed before they are read. The buffer belongs to
// the caller and is freed once the string has copied it.
std::string printed(DataChunk& chunk, const char* name, unsigned arity) {
    Predicate predicate(name, arity);
    char* buffer = nullptr;
    size_t size = 0;
    std::FILE* out = open_memstream(&buffer, &size);
    TextOutputBuilder::outputAtoms(chunk, &predicate, out);
    std::fclose(out);
    std::string text(buffer, size);
    std::free(buffer);
    return text;
}

// Needs a type for each value. The count is set by hand, because the printed rows go by it.
DataChunk oneRow(const std::vector<LogicalType>& types, const std::vector<Value>& values) {
    DataChunk chunk;
    chunk.initialize(types);
    for (uint64_t c = 0; c < values.size(); c++) {
        chunk.setValue(c, 0, values[c]);
    }
    chunk.count = 1;
    return chunk;
}

TEST(TextOutputTest, OneRowPrintsAsDatalogTextByColumnType) {
    struct Case {
        std::vector<LogicalType> types;
        std::vector<Value> values;
        std::string line;
    };
    const LogicalType integer(LogicalTypeId::INTEGER);
    const LogicalType string(LogicalTypeId::STRING);
    // 2024-01-31 is day 19753; 12:34:56.5 is 45296500000 microseconds into it.
    const int64_t timestamp = int64_t(19753) * 86400000000 + 45296500000;
    // The largest value of an INTEGER, TINYINT or FLOAT column prints as nothing, while its comma
    // stays: 127 and FLT_MAX give "p(,)". The decimal has two digits after the point, so a stored
    // -5 prints as -0.05. The last string is there to cover text that is not held inline.
    const std::vector<Case> cases{
        {{integer, string}, {Value(int32_t(1)), Value("ab")}, "p(1,\"ab\").\n"},
        {{string}, {Value("a\"b")}, "p(\"a\"b\").\n"},
        {{LogicalType::createDate()}, {Value(int32_t(19753))}, "p(2024-01-31).\n"},
        {{LogicalType(LogicalTypeId::DOUBLE)}, {Value(1.5)}, "p(1.500000).\n"},
        {{integer, string}, {Value(std::numeric_limits<int32_t>::max()), Value("ab")}, "p(,\"ab\").\n"},
        {{LogicalType(LogicalTypeId::TINYINT), LogicalType(LogicalTypeId::FLOAT)},
         {Value(int8_t(127)), Value(FLT_MAX)},
         "p(,).\n"},
        {{LogicalType::createDecimal(9, 2)}, {Value(int32_t(-5))}, "p(-0.05).\n"},
        {{LogicalType::createTimestamp()}, {Value(timestamp)}, "p(2024-01-31 12:34:56.5).\n"},
        {{LogicalType(PhysicalType::UTINYINT, LogicalTypeId::BOOLEAN)}, {Value(uint8_t(1))}, "p(1).\n"},
        {{string}, {Value("a string longer than the inline part")}, "p(\"a string longer than the inline part\").\n"},
    };
    for (const Case& c : cases) {
        DataChunk chunk = oneRow(c.types, c.values);
        EXPECT_EQ(printed(chunk, "p", static_cast<unsigned>(c.types.size())), c.line);
    }
}

TEST(TextOutputTest, RowsPrintInOrderAndAnEmptyChunkPrintsNothing) {
    DataChunk chunk;
    chunk.initialize({LogicalType(LogicalTypeId::BIGINT), LogicalType(LogicalTypeId::STRING)});
    // Row 0 holds -1 and an empty string, row 2 holds 1 and "xx". The empty string still prints
    // its quotes, unlike a marker value, which leaves nothing.
    for (uint64_t r = 0; r < 3; r++) {
        chunk.setValue(0, r, Value(int64_t(r) - 1));
        chunk.setValue(1, r, Value(std::string(r, 'x')));
    }
    chunk.count = 3;
    EXPECT_EQ(printed(chunk, "greet", 2), "greet(-1,\"\").\ngreet(0,\"x\").\ngreet(1,\"xx\").\n");
    // The values are still in the columns; the count alone stops them from being printed.
    chunk.count = 0;
    EXPECT_EQ(printed(chunk, "greet", 2), "");
}

TEST(TextOutputTest, ArityZeroPrintsEmptyParenthesesOncePerRow) {
    // The chunk has no columns at all, so the two facts can come only from its count.
    DataChunk chunk;
    chunk.count = 2;
    EXPECT_EQ(printed(chunk, "done", 0), "done().\ndone().\n");
    // A one-column fact holding the marker prints the same text; the arity tells them apart.
    DataChunk marker = oneRow({LogicalType(LogicalTypeId::INTEGER)}, {Value(std::numeric_limits<int32_t>::max())});
    EXPECT_EQ(printed(marker, "done", 1), "done().\n");
}

TEST(TextOutputTest, ConstantAndDictionaryColumnsPrintTheirRows) {
    DataChunk base;
    base.initialize({LogicalType(LogicalTypeId::INTEGER), LogicalType(LogicalTypeId::STRING)});
    for (uint64_t r = 0; r < 3; r++) {
        base.setValue(0, r, Value(int32_t(r * 10)));
        base.setValue(1, r, Value("s" + std::to_string(r)));
    }
    base.count = 3;
    DataChunk chunk;
    chunk.initializeEmpty(base.getTypes());
    SelectionVector reversed(3);
    for (sel_t i = 0; i < 3; i++) {
        // Row i reads row 2 - i of base, so the first fact printed shows "s2".
        reversed.set(i, 2 - i);
    }
    chunk.slice(base, reversed, 3);
    // Set after the slice, which points both columns at base. The single 7 then serves all three
    // rows, though the dictionary column beside it picks a different row each time.
    chunk.columns[0].reference(Value(int32_t(7)));
    EXPECT_EQ(printed(chunk, "q", 2), "q(7,\"s2\").\nq(7,\"s1\").\nq(7,\"s0\").\n");
}

TEST(TextOutputTest, PrintValQuotesOnlyStringTypedColumns) {
    std::string line = "p(";
    // Both values are strings; the type passed last decides on the quotes. The text is appended,
    // so the "p(" already in the line stays.
    printVal(Value("1"), line, LogicalType(LogicalTypeId::INTEGER));
    line += ",";
    printVal(Value("ab"), line, LogicalType(LogicalTypeId::STRING));
    EXPECT_EQ(line, "p(1,\"ab\"");
}

TEST(TextOutputTest, StandardOutputFormWritesTheSameText) {
    DataChunk chunk = oneRow({LogicalType(LogicalTypeId::STRING)}, {Value("Ann Lee")});
    Predicate predicate("greet", 1);
    ::testing::internal::CaptureStdout();
    // Without a stream argument the text goes to standard output, which gtest has been capturing
    // since the call above.
    TextOutputBuilder::outputAtoms(chunk, &predicate);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "greet(\"Ann Lee\").\n");
}

} // namespace
