// The default allocation functions behind the Allocator: malloc, free and realloc.
#include "storage/memory/allocator.hpp"

#include <cstdlib>

namespace zelkor {

// Passes null private data, which works because the three defaults ignore that argument.
Allocator::Allocator() : Allocator(&defaultAllocate, &defaultFree, &defaultReallocate, nullptr) {}

// Takes ownership of the private data; the functions see it only as a raw pointer.
Allocator::Allocator(allocate_function_ptr_t allocateFunction, free_function_ptr_t freeFunction,
                     reallocate_function_ptr_t reallocateFunction, std::unique_ptr<PrivateAllocatorData> privateData)
    : allocate_function(allocateFunction), free_function(freeFunction), reallocate_function(reallocateFunction),
      private_data(std::move(privateData)) {}

// The bytes are uninitialized, and a size of 0 may give null without a failure.
uint8_t* Allocator::defaultAllocate(PrivateAllocatorData*, uint64_t size) {
    return static_cast<uint8_t*>(std::malloc(size));
}

// The size goes unused since free needs only the pointer; null is a no-op.
void Allocator::defaultFree(PrivateAllocatorData*, uint8_t* pointer, uint64_t) { std::free(pointer); }

// On success the block may have moved, so the old pointer must not be used again; a null pointer
// allocates afresh.
uint8_t* Allocator::defaultReallocate(PrivateAllocatorData*, uint8_t* pointer, uint64_t size) {
    return static_cast<uint8_t*>(std::realloc(pointer, size));
}

} // namespace zelkor
