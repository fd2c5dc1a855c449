// A small tour of the columnar core: build a chunk of rows, store it in a
// collection, and print the rows with their hashes and dates as text.
#include <cinttypes>
#include <cstdio>
#include <string>

#include "core/chunk_collection.hpp"
#include "core/data_chunk.hpp"
#include "core/date.hpp"

using namespace zelkor;

int main() {
    struct Row {
        int32_t id;
        const char* city;
        int year, month, day;
    };
    const Row rows[] = {
        {1, "Lisbon", 2024, 3, 5},
        {2, "Reykjavik", 1970, 1, 1},
        {3, "Ouagadougou, Burkina Faso", 44, 3, 15},
        {4, "Kyoto", 0, 1, 1},
    };

    DataChunk chunk;
    chunk.initialize(std::vector<LogicalType>{LogicalType(LogicalTypeId::INTEGER),
                                              LogicalType(LogicalTypeId::STRING), LogicalType::createDate()});
    // Cells are written by row position first, and the row total is set by hand after the loop.
    // ChunkCollection::append reads that total and returns at once when it is zero.
    uint64_t row = 0;
    for (const Row& r : rows) {
        int32_t day;
        Date::tryFromDate(r.year, r.month, r.day, day);
        chunk.setValue(0, row, Value(r.id));
        chunk.setValue(1, row, Value(r.city));
        chunk.setValue(2, row, Value(day));
        row++;
    }
    chunk.count = row;

    ChunkCollection collection;
    collection.append(chunk);

    Vector hashes(LogicalType(LogicalTypeId::HASH), STANDARD_VECTOR_SIZE);
    // The collection was empty and four rows fit in one chunk, so chunk 0 holds them all. It is
    // the collection's own copy, and the reference lasts as long as that chunk stays there.
    DataChunk& stored = *collection.chunks[0];
    stored.hash(hashes);

    std::printf("%" PRIu64 " rows in %zu chunk(s)\n", collection.count, collection.chunks.size());
    for (uint64_t i = 0; i < stored.count; i++) {
        int32_t day = stored.getValue(2, i).getValueUnsafe<int32_t>();
        // The strings behind the c_str() pointers are temporaries that live until the printf call
        // ends. The longest city has 25 characters and still fits the 26-wide column.
        std::printf("%s | %-26s | %-15s | hash 0x%016" PRIx64 "\n", stored.getValue(0, i).toString().c_str(),
                    stored.getValue(1, i).toString().c_str(), Date::toString(day).c_str(),
                    FlatVector::getData<uint64_t>(hashes)[i]);
    }
    return 0;
}
