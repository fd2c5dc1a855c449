// The Allocator that file buffers and reader scratch memory come from, and AllocatedData, which owns one block of it.
#pragma once

#include <cstdint>
#include <memory>

namespace zelkor {

// State of substituted allocation functions; the engine's defaults keep none.
class PrivateAllocatorData {
public:
    virtual ~PrivateAllocatorData() = default;
};

using allocate_function_ptr_t = uint8_t* (*)(PrivateAllocatorData* privateData, uint64_t size);
using free_function_ptr_t = void (*)(PrivateAllocatorData* privateData, uint8_t* pointer, uint64_t size);
using reallocate_function_ptr_t = uint8_t* (*)(PrivateAllocatorData* privateData, uint8_t* pointer, uint64_t size);

// The source of file buffers and reader scratch memory. It only forwards to its three functions, which
// must be safe to call from several threads at once (the defaults, malloc/free/realloc, are).
class Allocator {
public:
    Allocator();
    Allocator(allocate_function_ptr_t allocateFunction, free_function_ptr_t freeFunction,
              reallocate_function_ptr_t reallocateFunction, std::unique_ptr<PrivateAllocatorData> privateData);
    Allocator(const Allocator&) = delete;
    Allocator& operator=(const Allocator&) = delete;

    // Null results reach the caller unchanged; a failed reallocation leaves the old block with the caller.
    uint8_t* allocateData(uint64_t size) { return allocate_function(private_data.get(), size); }
    void freeData(uint8_t* pointer, uint64_t size) { free_function(private_data.get(), pointer, size); }
    uint8_t* reallocateData(uint8_t* pointer, uint64_t size) {
        return reallocate_function(private_data.get(), pointer, size);
    }

    static uint8_t* defaultAllocate(PrivateAllocatorData* privateData, uint64_t size);
    static void defaultFree(PrivateAllocatorData* privateData, uint8_t* pointer, uint64_t size);
    static uint8_t* defaultReallocate(PrivateAllocatorData* privateData, uint8_t* pointer, uint64_t size);

    allocate_function_ptr_t allocate_function;
    free_function_ptr_t free_function;
    reallocate_function_ptr_t reallocate_function;
    std::unique_ptr<PrivateAllocatorData> private_data;
};

// Owns one block of an allocator and gives it back on reset or destruction.
class AllocatedData {
public:
    AllocatedData(Allocator& allocator, uint8_t* pointer, uint64_t size)
        : allocator(allocator), pointer(pointer), size(size) {}
    AllocatedData(const AllocatedData&) = delete;
    AllocatedData& operator=(const AllocatedData&) = delete;
    ~AllocatedData() { reset(); }

    uint8_t* get() const { return pointer; }
    void reset() {
        if (pointer) {
            allocator.freeData(pointer, size);
            pointer = nullptr;
        }
    }

    Allocator& allocator;
    uint8_t* pointer;
    uint64_t size;
};

} // namespace zelkor
