/*
 * Writes small Parquet files with ParquetWriter, has a script run other readers over them, and
 * compares the text it prints with a string built by hand. Both tests go the same way: fill a
 * chunk of three rows whose middle row holds null markers, write it to a temporary folder, run the
 * script, delete the folder and compare. They are skipped where node or npm is not found.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "parquet/parquet_writer.hpp"

// Files the writer makes, read by three independent readers (hyparquet, parquet-wasm, DuckDB) through
// tests/data/parquet/read_with_peers.mjs; the peers are installed under the build tree on first use.

namespace zelkor {
namespace {

// Returns what the command prints on standard output; the peer calls add 2>&1 so that error text
// shows up in the comparison too. A non-zero exit puts "failed: " in front, so a failing command
// cannot match by its output alone. If the pipe cannot be opened the result is empty.
std::string run(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        return output;
    }
    char buffer[4096];
    while (size_t n = fread(buffer, 1, sizeof(buffer), pipe)) {
        output.append(buffer, n);
    }
    return pclose(pipe) == 0 ? output : "failed: " + output;
}

TEST(ParquetInteropTest, PeersReadEveryWrittenTypeAlike) {
    // The echo runs if both lookups succeed. Otherwise the shell exits non-zero and the result
    // starts with "failed: ", which differs from "yes".
    if (run("command -v node >/dev/null && command -v npm >/dev/null && echo yes") != "yes\n") {
        GTEST_SKIP() << "node and npm are needed to run the peer readers";
    }
    const std::vector<LogicalType> types = {LogicalTypeId::BOOLEAN,        LogicalTypeId::TINYINT,
                                            LogicalTypeId::SMALLINT,       LogicalTypeId::INTEGER,
                                            LogicalTypeId::BIGINT,         LogicalTypeId::FLOAT,
                                            LogicalTypeId::DOUBLE,         LogicalType::createDecimal(9, 2),
                                            LogicalTypeId::STRING,         LogicalType::createDate(),
                                            LogicalType::createTimestamp()};
    // The position of a name, a type, a chunk column and a value in the expected rows must agree,
    // so a new column has to be added at the same place in all four.
    const std::vector<std::string> names = {"b", "t", "s", "i", "l", "f", "d", "dec", "str", "day", "ts"};
    DataChunk chunk;
    chunk.initialize(types);
    chunk.count = 3;
    for (uint64_t r = 0; r < 3; r++) {
        // Row 1 holds the marker of a null, the largest value of the type, and 255 for BOOLEAN.
        // The peers must see a real null there, except in the string column, whose marker is the
        // empty string and is expected back as "".
        const bool null = r == 1;
        FlatVector::getData<uint8_t>(chunk.columns[0])[r] = null ? 255 : r == 0;
        FlatVector::getData<int8_t>(chunk.columns[1])[r] = null ? 127 : -5;
        FlatVector::getData<int16_t>(chunk.columns[2])[r] = null ? 32767 : 300;
        FlatVector::getData<int32_t>(chunk.columns[3])[r] = null ? INT32_MAX : -7 * int32_t(r);
        // Row 2 becomes -9223372036854775806, which a double cannot hold exactly, so a detour
        // through floating point would show in the output.
        FlatVector::getData<int64_t>(chunk.columns[4])[r] = null ? INT64_MAX : INT64_MIN + int64_t(r);
        FlatVector::getData<float>(chunk.columns[5])[r] = null ? std::numeric_limits<float>::max() : -0.5f;
        FlatVector::getData<double>(chunk.columns[6])[r] = null ? std::numeric_limits<double>::max() : 1e-30;
        // Stored without its point: -123 at scale 2 is expected as -1.23.
        FlatVector::getData<int32_t>(chunk.columns[7])[r] = null ? INT32_MAX : -123;
        FlatVector::getData<ZelkString>(chunk.columns[8])[r] =
            StringVector::addString(chunk.columns[8], null ? "" : "a string of some length");
        // Day -1 is 1969-12-31. The peers' output gives dates in microseconds, hence -86400000000.
        FlatVector::getData<int32_t>(chunk.columns[9])[r] = null ? INT32_MAX : -1;
        // 1969-12-31 23:59:59.999 and 2024-01-02 03:04:05.678901.
        FlatVector::getData<int64_t>(chunk.columns[10])[r] = null ? INT64_MAX : r == 0 ? -1000 : 1704164645678901;
    }
    ChunkCollection rows;
    rows.append(chunk);
    const std::string row0 =
        R"(["true","-5","300","0","-9223372036854775808","-0.5","1e-30","-1.23","a string of some length","-86400000000","-1000"])";
    const std::string row1 = R"([null,null,null,null,null,null,null,null,"",null,null])";
    const std::string row2 =
        R"(["false","-5","300","-14","-9223372036854775806","-0.5","1e-30","-1.23","a string of some length","-86400000000","1704164645678901"])";

    // The process id keeps test runs that happen at the same time out of each other's folder.
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("zelkor_interop_" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    std::string files;
    std::string expected = "{";
    for (PageCodec codec : {PageCodec::UNCOMPRESSED, PageCodec::SNAPPY, PageCodec::GZIP, PageCodec::ZSTD}) {
        const std::string path = (folder / (codecName(int32_t(codec)) + ".parquet")).string();
        std::ofstream out(path, std::ios::binary);
        ParquetWriter writer(types, names, codec, [&](const uint8_t* bytes, uint64_t count) {
            out.write(reinterpret_cast<const char*>(bytes), std::streamsize(count));
        });
        // The writer hands its bytes to the stream through the callback, so flush and finalize
        // come first, and the stream has to be closed before another process opens the file, or
        // its last buffered bytes could be missing.
        writer.flush(rows);
        writer.finalize();
        out.close();
        files += " " + path;
        // The text starts as "{", so a length above 1 means an entry is already there and a comma
        // is due. Paths are added in the order of the command line, because the whole output is
        // compared as one string.
        expected +=
            std::string(expected.size() > 1 ? "," : "") + "\"" + path + "\":[" + row0 + "," + row1 + "," + row2 + "]";
    }
    expected += "}\n";
    const std::string output =
        run(std::string(ZELKOR_PARQUET_DATA_DIR) + "/peers.sh " + ZELKOR_BUILD_DIR + " read_with_peers.mjs" + files + " 2>&1");
    std::filesystem::remove_all(folder);
    EXPECT_EQ(output, expected);
}

// Unsigned columns, with values above the signed range of their physical type: each peer must read them as
// unsigned integers of their width, the marker as a null.
TEST(ParquetInteropTest, PeersReadUnsignedColumnsAsUnsigned) {
    if (run("command -v node >/dev/null && command -v npm >/dev/null && echo yes") != "yes\n") {
        GTEST_SKIP() << "node and npm are needed to run the peer readers";
    }
    const std::vector<LogicalType> types = {LogicalTypeId::UTINYINT, LogicalTypeId::USMALLINT,
                                            LogicalTypeId::UINTEGER, LogicalTypeId::UBIGINT};
    DataChunk chunk;
    chunk.initialize(types);
    chunk.count = 3;
    for (uint64_t r = 0; r < 3; r++) {
        const bool null = r == 1;
        // Row 2 takes the largest value that is not the marker, one below the maximum: 254, 65534,
        // 4294967294 and 18446744073709551614. Read as signed numbers of their width they would
        // all come out as -2.
        FlatVector::getData<uint8_t>(chunk.columns[0])[r] = null ? UINT8_MAX : uint8_t(r == 0 ? 1 : 254);
        FlatVector::getData<uint16_t>(chunk.columns[1])[r] = null ? UINT16_MAX : uint16_t(r == 0 ? 0 : 65534);
        FlatVector::getData<uint32_t>(chunk.columns[2])[r] = null ? UINT32_MAX : r == 0 ? 7 : 4294967294u;
        FlatVector::getData<uint64_t>(chunk.columns[3])[r] = null ? UINT64_MAX : r == 0 ? 0 : UINT64_MAX - 1;
    }
    ChunkCollection rows;
    rows.append(chunk);
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("zelkor_interop_unsigned_" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    const std::string path = (folder / "unsigned.parquet").string();
    {
        // The inner scope ends the writer and then the stream, which puts the complete file on
        // disk before the peers open it.
        std::ofstream out(path, std::ios::binary);
        ParquetWriter writer(types, {"u8", "u16", "u32", "u64"}, PageCodec::SNAPPY,
                             [&](const uint8_t* bytes, uint64_t count) {
                                 out.write(reinterpret_cast<const char*>(bytes), std::streamsize(count));
                             });
        writer.flush(rows);
        writer.finalize();
    }
    const std::string expected = "{\"" + path + "\":[" + R"(["1","0","7","0"],[null,null,null,null],)" +
                                 R"(["254","65534","4294967294","18446744073709551614"]])" + "}\n";
    const std::string output =
        run(std::string(ZELKOR_PARQUET_DATA_DIR) + "/peers.sh " + ZELKOR_BUILD_DIR + " read_with_peers.mjs " + path +
            " 2>&1");
    // The folder is removed before the comparison, so it goes away when the outputs differ as
    // well.
    std::filesystem::remove_all(folder);
    EXPECT_EQ(output, expected);
}

} // namespace
} // namespace zelkor
