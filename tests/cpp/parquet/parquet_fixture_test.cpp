/*
 * Reads ready-made Parquet files with the engine's reader and compares the result with a
 * tab-separated table of expectations. The table is parsed into records, and its text is turned
 * into the same raw bytes that the read cells hold, so a comparison is plain string equality. A
 * record with an error text must fail with that text; the others must agree in names, types and
 * rows. Two further tests look at a footer's encoding list and at the number of row groups read
 * under a filter.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "optimizer/table_filter.hpp"
#include "parquet_file_builder.hpp"

// Files written by independent writers (tests/data/parquet/make_fixtures.mjs), checked against the table of
// what each holds.

namespace zelkor {
namespace {

using namespace parquet_test;

std::string fixturePath(const std::string& file) { return std::string(ZELKOR_PARQUET_DATA_DIR) + "/" + file; }

// Binary mode keeps the bytes unchanged. A file that cannot be opened gives an empty string, which
// the table test asserts against before it parses anything.
std::string readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> fields;
    std::stringstream stream(line);
    std::string field;
    while (std::getline(stream, field, '\t')) {
        fields.push_back(field);
    }
    // getline yields no field after a final tab: "row\ta\t" gives "row" and "a" in the loop, and
    // the empty third field is added here. Without it, a row whose last cell is an empty string
    // would be one field short and at(c) would throw.
    if (!line.empty() && line.back() == '\t') {
        fields.push_back("");
    }
    return fields;
}

// What the table says of one file, still as text, with rows indexed by row and then column. A
// non-empty error means the read must fail, and the names, types and rows are then not looked at.
struct Fixture {
    std::string file;
    std::string error;
    std::vector<std::string> names;
    std::vector<std::string> types;
    std::vector<std::vector<std::string>> rows;
};

// The first field of a line is its kind. A "file" line opens a record and the lines after it fill
// the latest record through back(), so "file" has to come first. A missing table gives an empty
// vector.
std::vector<Fixture> expectedTable() {
    std::ifstream in(fixturePath("expected.tsv"));
    std::vector<Fixture> fixtures;
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> fields = split(line);
        // A blank line splits into no fields at all, so emptiness has to be tested before
        // fields[0] is touched.
        if (fields.empty() || fields[0].starts_with("#")) {
            continue;
        }
        const std::string kind = fields[0];
        // With the kind removed, field i belongs to column i, which the cell comparison relies on.
        fields.erase(fields.begin());
        if (kind == "file") {
            fixtures.push_back({fields.at(0), "", {}, {}, {}});
        } else if (kind == "error") {
            fixtures.back().error = fields.at(0);
        } else if (kind == "names") {
            fixtures.back().names = fields;
        } else if (kind == "types") {
            fixtures.back().types = fields;
        } else if (kind == "row") {
            fixtures.back().rows.push_back(fields);
        }
    }
    return fixtures;
}

// Spells a type as the table does. DECIMAL carries its two parameters, for example "DECIMAL(9,2)",
// so a wrong width or scale shows as a type mismatch.
std::string typeName(const LogicalType& type) {
    switch (type.getLogicalTypeId()) {
    case LogicalTypeId::BOOLEAN: return "BOOLEAN";
    case LogicalTypeId::TINYINT: return "TINYINT";
    case LogicalTypeId::SMALLINT: return "SMALLINT";
    case LogicalTypeId::INTEGER: return "INTEGER";
    case LogicalTypeId::BIGINT: return "BIGINT";
    case LogicalTypeId::UTINYINT: return "UTINYINT";
    case LogicalTypeId::USMALLINT: return "USMALLINT";
    case LogicalTypeId::UINTEGER: return "UINTEGER";
    case LogicalTypeId::UBIGINT: return "UBIGINT";
    case LogicalTypeId::FLOAT: return "FLOAT";
    case LogicalTypeId::DOUBLE: return "DOUBLE";
    case LogicalTypeId::STRING: return "STRING";
    case LogicalTypeId::DATE: return "DATE";
    case LogicalTypeId::TIMESTAMP: return "TIMESTAMP";
    case LogicalTypeId::DECIMAL:
        return "DECIMAL(" + std::to_string(type.getDecimalWidth()) + "," + std::to_string(type.getDecimalScale()) + ")";
    default: return type.toString();
    }
}

// The table writes a null as backslash and N, and it becomes the type's largest value, the
// engine's marker for a null. In an int8_t column that text and "127" therefore give the same
// byte.
template <class T> std::string storageOf(const std::string& text) {
    if (text == "\\N") {
        return bytesOf(std::numeric_limits<T>::max());
    }
    if constexpr (std::is_floating_point_v<T>) {
        return bytesOf(T(std::strtod(text.c_str(), nullptr)));
    } else if constexpr (std::is_signed_v<T>) {
        return bytesOf(T(std::strtoll(text.c_str(), nullptr, 10)));
    } else {
        // Unsigned text needs its own parser: strtoll would clamp 18446744073709551614 to
        // 9223372036854775807.
        return bytesOf(T(std::strtoull(text.c_str(), nullptr, 10)));
    }
}

// The expected cell in the form cellOf gives it.
std::string expectedCell(const LogicalType& type, const std::string& text) {
    // Chosen by physical type, so a DECIMAL or a DATE is compared as its stored integer and the
    // table has to hold that integer: -1.23 in a DECIMAL of scale 2 is written -123.
    switch (type.getPhysicalType()) {
    case PhysicalType::STRING: return text == "\\N" ? "" : text;
    case PhysicalType::TINYINT: return storageOf<int8_t>(text);
    case PhysicalType::UTINYINT: return storageOf<uint8_t>(text);
    case PhysicalType::SMALLINT: return storageOf<int16_t>(text);
    case PhysicalType::USMALLINT: return storageOf<uint16_t>(text);
    case PhysicalType::INTEGER: return storageOf<int32_t>(text);
    case PhysicalType::UINTEGER: return storageOf<uint32_t>(text);
    case PhysicalType::BIGINT: return storageOf<int64_t>(text);
    case PhysicalType::UBIGINT: return storageOf<uint64_t>(text);
    case PhysicalType::FLOAT: return storageOf<float>(text);
    case PhysicalType::DOUBLE: return storageOf<double>(text);
    default: return "?";
    }
}

TEST(ParquetFixtureTest, PeerFilesReadAsTheTableSays) {
    const std::vector<Fixture> fixtures = expectedTable();
    // An absent or cut-off table would otherwise let the loop pass without checking anything.
    ASSERT_GE(fixtures.size(), 15u);
    for (const Fixture& fixture : fixtures) {
        SCOPED_TRACE(fixture.file);
        const std::string bytes = readBytes(fixturePath(fixture.file));
        ASSERT_FALSE(bytes.empty());
        if (!fixture.error.empty()) {
            try {
                readFile(bytes);
                ADD_FAILURE() << "no error";
            } catch (const std::exception& error) {
                // The reader's text, then where it failed.
                const std::string message = error.what();
                EXPECT_EQ(message.substr(0, fixture.error.size()), fixture.error);
                // readFile is given the bytes alone, so the message names "test.parquet" and not
                // the fixture's own file.
                EXPECT_NE(message.find(" (file \"test.parquet\", row group 0, column \""), std::string::npos)
                    << message;
            }
            continue;
        }
        ParquetReader reader(memoryOpener(bytes, fixture.file));
        EXPECT_EQ(reader.names, fixture.names);
        std::vector<std::string> types;
        for (const LogicalType& type : reader.returnTypes) {
            types.push_back(typeName(type));
        }
        // Stops on a mismatch, because the cells below are compared in the bytes of the type that
        // was read and would all differ for the same reason.
        ASSERT_EQ(types, fixture.types);
        const ReadResult result = readFile(bytes);
        for (uint64_t c = 0; c < fixture.names.size(); c++) {
            ASSERT_EQ(result.columns[c].size(), fixture.rows.size());
            for (uint64_t r = 0; r < fixture.rows.size(); r++) {
                ASSERT_EQ(result.columns[c][r], expectedCell(result.types[c], fixture.rows[r].at(c)))
                    << fixture.names[c] << " row " << r;
            }
        }
    }
}

TEST(ParquetFixtureTest, DictionaryFallsBackToPlainWithinAChunk) {
    ParquetReader reader(memoryOpener(readBytes(fixturePath("dictionary_fallback.parquet"))));
    // The first chunk has to list both kinds of encoding, or the file would not exercise the
    // switch. The format has two names for dictionary indexes, and a writer may use either.
    const auto& encodings = reader.getFileMetadata().row_groups.at(0).columns.at(0).meta_data.encodings;
    const auto has = [&](format::Encoding::type encoding) {
        return std::find(encodings.begin(), encodings.end(), encoding) != encodings.end();
    };
    EXPECT_TRUE(has(format::Encoding::PLAIN));
    EXPECT_TRUE(has(format::Encoding::RLE_DICTIONARY) || has(format::Encoding::PLAIN_DICTIONARY));
}

TEST(ParquetFixtureTest, StatisticsOfAPeerFileSkipRowGroups) {
    TableFilterSet filters;
    filters.pushFilter(0, std::make_unique<ConstantFilter>(Binop::GTE, Value(3500)));
    const ReadResult withStatistics = readFile(readBytes(fixturePath("sequence_stats.parquet")), &filters);
    const ReadResult without = readFile(readBytes(fixturePath("sequence_nostats.parquet")), &filters);
    // Statistics rule out whole groups and do not filter rows: the two groups left hold 1500
    // values from 3000 to 4499, so 3000 to 3499 come back although they fail the comparison.
    // Without statistics nothing can be ruled out and all five groups are read.
    EXPECT_EQ(withStatistics.groupsRead, 2u);
    EXPECT_EQ(without.groupsRead, 5u);
    ASSERT_EQ(withStatistics.columns[0].size(), 1500u);
    EXPECT_EQ(withStatistics.columns[0].front(), bytesOf<int32_t>(3000));
    EXPECT_EQ(withStatistics.columns[0].back(), bytesOf<int32_t>(4499));
}

} // namespace
} // namespace zelkor
