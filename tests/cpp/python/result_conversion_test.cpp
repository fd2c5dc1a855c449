// Conversions that Python cannot feed yet (DATE, DECIMAL, HASH and UNKNOWN columns), the version gate and the
// SQL request text, checked with an embedded interpreter.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <pybind11/embed.h>
#include <pybind11/numpy.h>

#include "core/data_chunk.hpp"
#include "core/vector.hpp"
#include "python/py_zelkor.hpp"
#include "python/result_conversion.hpp"
#include "python/version_gate.hpp"

namespace py = pybind11;
using namespace zelkor;

// The interpreter and NumPy keep allocations past finalisation by design; only the engine's leaks count.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
    // LeakSanitizer finds this hook by its unmangled name, hence the C linkage and the attributes
    // that keep the symbol visible. Each line of the string is one pattern, and a leak is ignored
    // when a frame of its allocation stack matches.
    return "leak:libpython3\nleak:_multiarray_umath\nleak:<unknown module>\n";
}

using namespace zelkor::python;

namespace {

// Keeps one interpreter alive from before the first test until after the last. Python objects must
// not outlive it, so the tests hold theirs in local variables.
class InterpreterEnvironment : public ::testing::Environment {
public:
    void SetUp() override { interpreter = std::make_unique<py::scoped_interpreter>(); }
    // Ends the interpreter at a fixed point, before static objects are destroyed at process exit.
    void TearDown() override { interpreter.reset(); }

private:
    std::unique_ptr<py::scoped_interpreter> interpreter;
};

// The constant exists for the side effect of its initialiser, which registers the environment
// before the tests run. GoogleTest owns the object from then on, so it must not be deleted here.
[[maybe_unused]] ::testing::Environment* const ENVIRONMENT =
    ::testing::AddGlobalTestEnvironment(new InterpreterEnvironment());

// A one-column chunk of `type` whose single row holds `value` as stored.
template <class T> DataChunk oneValue(const LogicalType& type, T value) {
    DataChunk chunk;
    chunk.initialize(std::vector<LogicalType>{type});
    // The value is written as raw storage without conversion, so T must be the storage type of the
    // column: int32_t for DATE, int64_t for TIMESTAMP.
    FlatVector::getData<T>(chunk.columns[0])[0] = value;
    chunk.count = 1;
    return chunk;
}

// Converts the chunk through the row tuple path and returns the single cell. The chunk must have
// one row.
py::object tupleItem(DataChunk& chunk) {
    py::list rows;
    appendRowTuples(rows, chunk);
    EXPECT_EQ(py::len(rows), 1u);
    return rows[0].cast<py::tuple>()[0];
}

// Takes the same chunk through the NumPy path, so that a test can compare both conversions of one
// stored value.
py::array dataFrameColumn(DataChunk& chunk) {
    NumpyTableBuilder builder(chunk.getTypes(), 1);
    builder.append(chunk);
    py::dict columns = builder.finish({"c"});
    return columns["c"].cast<py::array>();
}

// The repr keeps the quotes, so the text '1' cannot be mistaken for the number 1.
std::string reprText(const py::handle& object) { return py::repr(object).cast<std::string>(); }

} // namespace

TEST(VersionGate, AcceptsOnlyTheBuiltForMajorMinor) {
    struct Case {
        const char* builtFor;
        const char* version;
        bool accepted;
    };
    // A plain prefix test would be too weak: "3.110.0" starts with "3.11" and "3.130.1" with
    // "3.13", yet both are other minor versions. The version may end right after the minor number
    // or go on with a dot.
    const Case cases[] = {
        {"3.11", "3.11.2 (main, Apr 28 2025, 14:11:48) [GCC 12.2.0]", true},
        {"3.11", "3.11", true},
        {"3.11", "3.110.0", false},
        {"3.11", "3.12.1", false},
        {"3.13", "3.13.0", true},
        {"3.13", "3.130.1", false},
    };
    for (const Case& c : cases) {
        // An empty result means accepted. Otherwise it holds the message, which quotes the full
        // version text.
        auto refusal = checkInterpreterVersion(c.builtFor, c.version);
        EXPECT_EQ(!refusal.has_value(), c.accepted) << c.version;
        if (refusal) {
            EXPECT_EQ(*refusal, std::string("Python version mismatch: module was compiled for Python ") + c.builtFor +
                                    ", but the interpreter version is incompatible: " + c.version + ".");
        }
    }
}

TEST(SqlRequestText, PutsTheDialectLineBeforeTheStatementAndLeavesItAsItIs) {
    EXPECT_EQ(ZelkorDB::sqlRequestText("SELECT a FROM t"), "%@sql\nSELECT a FROM t");
    EXPECT_EQ(ZelkorDB::sqlRequestText("SELECT a FROM t;"), "%@sql\nSELECT a FROM t;");
}

TEST(FlagLine, AlwaysEchoesTheLogAndListsFlagsInKeyOrder) {
    // The program name and -p are there even with no flags. A flag with an empty value adds only
    // its key, while -t with "4" adds two arguments.
    EXPECT_EQ(buildFlagLine({}), (std::vector<std::string>{"ZelkorDB", "-p"}));
    EXPECT_EQ(buildFlagLine({{"-t", "4"}, {"-d", ""}, {"-a", ""}}),
              (std::vector<std::string>{"ZelkorDB", "-p", "-a", "-d", "-t", "4"}));
}

TEST(ResultConversion, DateIsItsDayCountInTuplesAndNanosecondsInFrames) {
    // Day 1 is the text '1' in a tuple. In a frame it becomes 86400 seconds times 10^9, that is
    // 86400000000000 nanoseconds.
    DataChunk chunk = oneValue<int32_t>(LogicalType::createDate(), 1);
    EXPECT_EQ(reprText(tupleItem(chunk)), "'1'");
    py::array column = dataFrameColumn(chunk);
    EXPECT_EQ(py::str(column.dtype()).cast<std::string>(), "datetime64[ns]");
    // The view reads the same eight bytes as int64, which gives the raw nanosecond count without a
    // datetime conversion.
    EXPECT_EQ(column.attr("view")("int64").cast<py::array_t<int64_t>>().at(0), 86400000000000LL);
}

TEST(ResultConversion, MissingDateAndTimestampBecomeNaTAndFarOnesRaise) {
    struct Case {
        LogicalType type;
        int64_t stored;
        const char* overflow;
    };
    // The maximum of the storage type marks a missing value and must be recognised before scaling.
    // The other two are ordinary values that do not fit: 200000 days are about 1.7 * 10^19
    // nanoseconds, above the int64 limit of about 9.2 * 10^18.
    const Case cases[] = {
        {LogicalType::createDate(), std::numeric_limits<int32_t>::max(), nullptr},
        {LogicalType::createTimestamp(), std::numeric_limits<int64_t>::max(), nullptr},
        {LogicalType::createDate(), 200000, "DATE value out of range for datetime64[ns]"},
        {LogicalType::createTimestamp(), std::numeric_limits<int64_t>::max() / 10,
         "TIMESTAMP value out of range for datetime64[ns]"},
    };
    for (const Case& c : cases) {
        // DATE is stored in 32 bits and TIMESTAMP in 64, so the chunk has to be filled with the
        // matching width.
        DataChunk chunk = c.type.getLogicalTypeId() == LogicalTypeId::DATE
                              ? oneValue<int32_t>(c.type, static_cast<int32_t>(c.stored))
                              : oneValue<int64_t>(c.type, c.stored);
        if (c.overflow) {
            try {
                dataFrameColumn(chunk);
                ADD_FAILURE() << "no overflow for " << c.stored;
            } catch (const std::overflow_error& error) {
                EXPECT_STREQ(error.what(), c.overflow);
            }
            continue;
        }
        py::array column = dataFrameColumn(chunk);
        // NumPy represents NaT as the smallest int64.
        EXPECT_EQ(column.attr("view")("int64").cast<py::array_t<int64_t>>().at(0), std::numeric_limits<int64_t>::min());
    }
}

TEST(ResultConversion, DecimalIsDividedByItsScaleBothWays) {
    // The stored integer 12345 with scale 2 stands for 12345 / 10^2 = 123.45.
    DataChunk chunk = oneValue<int32_t>(LogicalType::createDecimal(9, 2), 12345);
    EXPECT_DOUBLE_EQ(tupleItem(chunk).cast<double>(), 123.45);
    EXPECT_DOUBLE_EQ(dataFrameColumn(chunk).cast<py::array_t<double>>().at(0), 123.45);
}

TEST(ResultConversion, TypesWithoutDtypeAreTextInTuplesAndRefusedInFrames) {
    // The largest 64-bit value shows that the text is made from the unsigned number; read as
    // signed it would be -1.
    DataChunk hash = oneValue<uint64_t>(LogicalType(LogicalTypeId::HASH), 18446744073709551615ULL);
    EXPECT_EQ(reprText(tupleItem(hash)), "'18446744073709551615'");
    struct Case {
        LogicalType type;
        const char* message;
    };
    const Case cases[] = {
        {LogicalType(LogicalTypeId::HASH),
         "Unsupported type LogicalType(HASH, PType(UBIGINT)) for Zelkor -> NumPy conversion"},
        {LogicalType(LogicalTypeId::ADDRESS),
         "Unsupported type LogicalType(ADDRESS, PType(UBIGINT)) for Zelkor -> NumPy conversion"},
    };
    for (const Case& c : cases) {
        try {
            // The refusal comes from the constructor, so zero rows are enough and no chunk is
            // appended.
            NumpyTableBuilder builder({c.type}, 0);
            ADD_FAILURE() << "accepted " << c.type.toString();
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
    }
}

// A column no row and no typed source ever typed holds no rows: it is an object column of none, beside typed ones.
TEST(ResultConversion, AColumnNeverTypedIsAnObjectColumnOfNoRows) {
    NumpyTableBuilder builder({LogicalType(LogicalTypeId::UNKNOWN), LogicalType(LogicalTypeId::BIGINT)}, 0);
    py::dict columns = builder.finish({"u", "b"});
    // The object fallback belongs to the untyped column alone: the BIGINT column next to it keeps
    // int64 although it has no rows either.
    const std::pair<const char*, const char*> expected[] = {{"u", "object"}, {"b", "int64"}};
    for (const auto& [name, dtype] : expected) {
        py::array column = columns[name].cast<py::array>();
        EXPECT_EQ(column.size(), 0);
        EXPECT_EQ(py::str(column.dtype()).cast<std::string>(), dtype) << name;
    }
}

TEST(ResultConversion, NonAsciiTextKeepsItsCharacters) {
    DataChunk chunk;
    chunk.initialize(std::vector<LogicalType>{LogicalType(LogicalTypeId::STRING)});
    // The accented letter takes two bytes in UTF-8, so the text has six bytes but five characters.
    // The length check below fails if bytes are turned into characters one by one.
    FlatVector::getData<ZelkString>(chunk.columns[0])[0] = StringVector::addString(chunk.columns[0], "h\xC3\xA9llo");
    chunk.count = 1;
    py::object fromTuples = tupleItem(chunk);
    py::object fromFrame = dataFrameColumn(chunk).attr("__getitem__")(0);
    for (const py::object& text : {fromTuples, fromFrame}) {
        EXPECT_EQ(py::len(text), 5u);
        EXPECT_EQ(text.cast<std::string>(), "h\xC3\xA9llo");
    }
}

// Texts converted through one conversion's string cache: repeats of a short ASCII text share one object; texts
// that collide in or are evicted from the cache, long ones and non-ASCII ones still come out as stored.
TEST(ResultConversion, RepeatedTextsShareAnObjectAndEveryTextKeepsItsValue) {
    std::vector<std::string> texts;
    // Each turn adds four texts, so the text of kind n from turn i stands at row 4 * i + n, and
    // 3000 turns give 12000 rows.
    for (int i = 0; i < 3000; i++) {
        texts.push_back("k" + std::to_string(i % 7));                        // repeats
        texts.push_back("distinct-" + std::to_string(i));                    // many more than the cache holds
        texts.push_back(std::string(70 + i % 3, 'x'));                       // longer than kept
        texts.push_back(i % 2 ? "" : "caf\xC3\xA9" + std::to_string(i % 5)); // empty and non-ASCII
    }
    std::vector<DataChunk> chunks;
    for (uint64_t start = 0; start < texts.size(); start += STANDARD_VECTOR_SIZE) {
        DataChunk& chunk = chunks.emplace_back();
        chunk.initialize(std::vector<LogicalType>{LogicalType(LogicalTypeId::STRING)});
        // Every chunk is full except possibly the last, which takes the remainder.
        chunk.count = std::min<uint64_t>(STANDARD_VECTOR_SIZE, texts.size() - start);
        for (uint64_t r = 0; r < chunk.count; r++) {
            FlatVector::getData<ZelkString>(chunk.columns[0])[r] =
                StringVector::addString(chunk.columns[0], texts[start + r]);
        }
    }
    py::list rows;
    // One cache for the single column. It lives outside the loop, so a text repeated in a later
    // chunk can still find its object.
    std::vector<PyStringCache> strings(1);
    // The row count of 1 is no upper limit: all 12000 rows are appended to this builder.
    NumpyTableBuilder builder(chunks[0].getTypes(), 1);
    for (DataChunk& chunk : chunks) {
        appendRowTuples(rows, chunk, &strings);
        builder.append(chunk);
    }
    py::array column = builder.finish({"c"})["c"].cast<py::array>();
    // These assertions stop the test on a wrong length, before the loop indexes past the end.
    ASSERT_EQ(py::len(rows), texts.size());
    ASSERT_EQ(py::len(column), texts.size());
    for (uint64_t i = 0; i < texts.size(); i++) {
        ASSERT_EQ(rows[i].cast<py::tuple>()[0].cast<std::string>(), texts[i]) << i;
        ASSERT_EQ(column.attr("__getitem__")(i).cast<std::string>(), texts[i]) << i;
    }
    // "k3" stands at rows 12 and 12 + 7 * 4 * 100.
    EXPECT_TRUE(rows[12].cast<py::tuple>()[0].is(rows[12 + 2800].cast<py::tuple>()[0]));
    // The builder was handed no cache, yet repeats share one object in the frame column as well.
    EXPECT_TRUE(column.attr("__getitem__")(12).is(column.attr("__getitem__")(12 + 2800)));
}
