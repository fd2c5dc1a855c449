#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/data_chunk.hpp"
#include "core/error_handler.hpp"
#include "hashtable/distinct_row_table.hpp"
#include "table_fixtures.hpp"
#include "test_support.hpp"

using namespace zelkor;
using namespace zelkor::table_fixtures;

namespace {

// Inserts the chunk's rows under the given hashes (the chunk's own when null); returns the rows reported new.
std::vector<std::string> insert(DistinctRowTable& table, DataChunk& chunk, const std::vector<uint64_t>* hashes = nullptr) {
    Vector hashVector(LogicalType(LogicalTypeId::HASH), std::max(chunk.count, STANDARD_VECTOR_SIZE));
    if (hashes) {
        std::copy(hashes->begin(), hashes->end(), FlatVector::getData<uint64_t>(hashVector));
    } else {
        chunk.hash(hashVector);
    }
    auto keyData = chunk.orrify();
    Vector addresses(LogicalType(LogicalTypeId::ADDRESS), std::max(chunk.count, STANDARD_VECTOR_SIZE));
    SelectionVector newSel(std::max(chunk.count, STANDARD_VECTOR_SIZE));
    uint64_t newCount = 0;
    table.findOrCreateRows(FlatVector::getData<uint64_t>(hashVector), chunk, keyData.get(), nullptr, chunk.count,
                           addresses, newCount, newSel);
    std::vector<std::string> created;
    for (uint64_t k = 0; k < newCount; k++) {
        created.push_back(rowText(chunk, newSel.get(k)));
    }
    return created;
}

std::multiset<std::string> stored(const DistinctRowTable& table) {
    std::multiset<std::string> rows;
    DataChunk chunk;
    chunk.initialize(table.getTypes());
    for (uint64_t position = 0; position < table.getSize(); position += STANDARD_VECTOR_SIZE) {
        chunk.reset();
        table.scan(position, chunk, STANDARD_VECTOR_SIZE);
        for (const std::string& row : rowTexts(chunk)) {
            rows.insert(row);
        }
    }
    return rows;
}

// Random rows with many repeats, inserted 1000 at a time through many growths of the slot array and many row blocks,
// against a set: every row is reported new once, and the table holds each distinct row once. Wide rows have few
// rows per block, so their references use more block bits; long strings live in the table's heap.
TEST(DistinctRowTableTest, GrowsAndKeepsEachDistinctRowOnce) {
    struct Case {
        const char* name;
        std::vector<LogicalType> types;
        uint64_t rows;
        uint64_t distinctValues;
    };
    const std::vector<LogicalType> wide(40, LogicalType(LogicalTypeId::BIGINT));
    const std::vector<Case> cases = {
        {"two BIGINTs", {LogicalTypeId::BIGINT, LogicalTypeId::BIGINT}, 100000, 400},
        {"an INTEGER and a long string", {LogicalTypeId::INTEGER, LogicalTypeId::STRING}, 30000, 150},
        {"forty BIGINTs, 320-byte rows", wide, 20000, 120},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BufferManager manager;
        DistinctRowTable table(manager, c.types, 1024);
        std::mt19937_64 random(7);
        std::set<std::string> expected;
        for (uint64_t start = 0; start < c.rows; start += 1000) {
            std::vector<Row> rows;
            for (uint64_t i = 0; i < 1000; i++) {
                Row row;
                const auto a = static_cast<int64_t>(random() % c.distinctValues);
                const auto b = static_cast<int64_t>(random() % c.distinctValues);
                for (uint64_t col = 0; col < c.types.size(); col++) {
                    if (c.types[col].getLogicalTypeId() == LogicalTypeId::STRING) {
                        row.push_back(Value("a string too long to be inlined, number " + std::to_string(b)));
                    } else {
                        const int64_t v = col == 0 ? a : a * b + static_cast<int64_t>(col);
                        row.push_back(c.types[col].getLogicalTypeId() == LogicalTypeId::INTEGER
                                          ? Value(static_cast<int32_t>(v))
                                          : Value(v));
                    }
                }
                rows.push_back(row);
            }
            DataChunk chunk = makeChunk(c.types, rows);
            std::set<std::string> fresh;
            for (const std::string& row : rowTexts(chunk)) {
                if (!expected.count(row)) {
                    fresh.insert(row);
                }
            }
            const std::vector<std::string> created = insert(table, chunk);
            ASSERT_EQ(std::multiset<std::string>(created.begin(), created.end()),
                      std::multiset<std::string>(fresh.begin(), fresh.end()));
            expected.insert(fresh.begin(), fresh.end());
        }
        EXPECT_EQ(table.getSize(), expected.size());
        EXPECT_GE(table.getCapacity() * 3, table.getSize() * 4) << "at most three quarters of the slots are taken";
        EXPECT_EQ(stored(table), std::multiset<std::string>(expected.begin(), expected.end()));
    }
}

// Equal hashes do not make rows equal: rows that all share one hash (one home slot, one stored tag) are each kept,
// and found again, through growths.
TEST(DistinctRowTableTest, RowsSharingOneHashAreToldApartByTheirValues) {
    BufferManager manager;
    const std::vector<LogicalType> types = {LogicalTypeId::BIGINT};
    DistinctRowTable table(manager, types, 1024);
    for (int round = 0; round < 2; round++) {
        for (int64_t start = 0; start < 3000; start += 500) {
            std::vector<Row> rows;
            for (int64_t v = start; v < start + 500; v++) {
                rows.push_back({Value(v)});
            }
            DataChunk chunk = makeChunk(types, rows);
            const std::vector<uint64_t> hashes(chunk.count, 42);
            EXPECT_EQ(insert(table, chunk, &hashes).size(), round == 0 ? 500u : 0u);
        }
    }
    EXPECT_EQ(table.getSize(), 3000u);
}

// A growth or a row block that the buffer manager refuses fails the whole call: the table holds exactly the rows
// it held before, and takes them after the limit is lifted.
TEST(DistinctRowTableTest, RefusedMemoryLeavesTheTableAsItWas) {
    const std::vector<LogicalType> types = {LogicalTypeId::BIGINT, LogicalTypeId::BIGINT};
    auto numbered = [&](int64_t from, int64_t to) {
        std::vector<Row> rows;
        for (int64_t v = from; v < to; v++) {
            rows.push_back({Value(v), Value(-v)});
        }
        return makeChunk(types, rows);
    };
    struct Case {
        const char* name;
        int64_t before; // rows stored first
        int64_t batch;  // the refused insert's rows
    };
    // The first row block holds 1,024 rows, the next 4,095: 5,000 and 1,000 more need a third block (in 8,191
    // slots, no growth); 1,100 rows in 1,023 slots need a growth.
    static_assert(DistinctRowTable::FIRST_BLOCK_SIZE / 16 + DistinctRowTable::BLOCK_SIZE / 16 == 5119);
    for (const Case& c : {Case{"a new row block", 5000, 1000}, Case{"a larger slot array", 700, 400}}) {
        SCOPED_TRACE(c.name);
        BufferManager manager;
        DistinctRowTable table(manager, types, 1024);
        for (int64_t start = 0; start < c.before; start += 1000) {
            DataChunk chunk = numbered(start, std::min(start + 1000, c.before));
            insert(table, chunk);
        }
        const std::multiset<std::string> before = stored(table);
        manager.setLimit(manager.getUsedMemory());
        DataChunk batch = numbered(c.before - c.batch / 2, c.before + c.batch / 2);
        EXPECT_THROW(insert(table, batch), GenericException);
        EXPECT_EQ(table.getSize(), static_cast<uint64_t>(c.before));
        EXPECT_EQ(stored(table), before);
        manager.setLimit(BufferManager::NO_LIMIT);
        EXPECT_EQ(insert(table, batch).size(), static_cast<uint64_t>(c.batch / 2));
        EXPECT_EQ(table.getSize(), static_cast<uint64_t>(c.before + c.batch / 2));
    }
}

} // namespace

// A partition of a million-row relation (64 partitions) costs its rows and slots, as the buffer manager charges
// them, and little beyond: the rows it holds at most three quarters of a slot array of 8 bytes a slot, and a last
// row block of 64 KiB at most partly used. Blocks of 256 KiB left most of the last one empty here.
TEST(DistinctRowTableTest, ChargedBytesAreTheRowsAndTheirSlots) {
    struct Case {
        std::vector<LogicalType> types;
        int64_t rows;
        uint64_t bytesPerRow; // at most
    };
    const LogicalType bigint(LogicalTypeId::BIGINT);
    for (const Case& c : {Case{{bigint}, 15625, 27}, Case{{bigint, bigint}, 17948, 36}}) {
        SCOPED_TRACE(c.types.size());
        BufferManager manager;
        DistinctRowTable table(manager, c.types, 2048);
        for (int64_t start = 0; start < c.rows; start += 1000) {
            std::vector<Row> rows;
            for (int64_t v = start; v < std::min(start + 1000, c.rows); v++) {
                rows.push_back(c.types.size() == 1 ? Row{Value(v)} : Row{Value(v), Value(v * 7)});
            }
            DataChunk chunk = makeChunk(c.types, rows);
            insert(table, chunk);
        }
        ASSERT_EQ(table.getSize(), static_cast<uint64_t>(c.rows));
        EXPECT_LE(manager.getUsedMemory(), c.bytesPerRow * c.rows);
    }
}
