#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "storage/memory/mapped_allocator.hpp"

namespace zelkor {
namespace {

uint64_t residentBytes() {
    std::FILE* file = std::fopen("/proc/self/statm", "r");
    long pages = 0;
    long resident = 0;
    if (!file || std::fscanf(file, "%ld %ld", &pages, &resident) != 2) {
        resident = 0;
    }
    if (file) {
        std::fclose(file);
    }
    return static_cast<uint64_t>(resident) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

TEST(MappedAllocator, ArraysKeepTheirValuesAcrossTheMappingSize) {
    constexpr uint64_t MAPPED_ELEMENTS = MappedAllocator<uint64_t>::MAPPED_FROM / sizeof(uint64_t);
    // Grown element by element from the heap into mappings, then copied, shrunk and moved.
    for (uint64_t n : {uint64_t{1}, MAPPED_ELEMENTS - 1, MAPPED_ELEMENTS, 5 * MAPPED_ELEMENTS + 3}) {
        SCOPED_TRACE(n);
        MappedVector<uint64_t> values;
        for (uint64_t i = 0; i < n; i++) {
            values.push_back(i * 2654435761u);
        }
        MappedVector<uint64_t> copy = values;
        copy.resize(n / 2 + 1);
        copy.shrink_to_fit();
        MappedVector<uint64_t> moved = std::move(values);
        for (uint64_t i = 0; i < n; i++) {
            ASSERT_EQ(moved[i], i * 2654435761u);
        }
        for (uint64_t i = 0; i < n / 2 + 1; i++) {
            ASSERT_EQ(copy[i], i * 2654435761u);
        }
    }
}

TEST(MappedAllocator, AnArrayFreedByAWorkerThreadIsNoLongerResident) {
    // A large block freed first makes malloc serve blocks up to its size from the arena of the thread that asks;
    // a worker's freed array would then stay resident.
    constexpr uint64_t FIRST = 24u << 20;
    void* large = std::malloc(FIRST);
    ASSERT_NE(large, nullptr);
    std::memset(large, 1, FIRST);
    std::free(large);
    constexpr uint64_t BYTES = 16u << 20;
    uint64_t grown = 0;
    const uint64_t before = residentBytes();
    std::thread worker([&] {
        MappedVector<uint32_t> rows;
        for (uint32_t i = 0; i < BYTES / sizeof(uint32_t); i++) {
            rows.push_back(i);
        }
        grown = residentBytes();
    });
    worker.join();
    const uint64_t after = residentBytes();
    EXPECT_GT(grown, before + BYTES / 2);
    EXPECT_LT(after, before + (4u << 20)) << "grown to " << grown << " bytes from " << before;
}

} // namespace
} // namespace zelkor
