// The allocator of arrays that grow with a relation: each large one a mapping of its own, given back when freed.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdlib>
#include <new>
#include <vector>

namespace zelkor {

// The allocator of arrays that grow with a relation (a join table's row lists): from MAPPED_FROM bytes on, each
// allocation is a mapping of its own, given back to the system when freed. Left to malloc, the first such
// arrays freed raise glibc's mapping threshold to their size, later ones then come from the arena of the worker
// thread that grows them, and what each thread frees there stays resident for that thread alone: 8 workers
// held ~20 MiB more at their peak than one.
template <class T> class MappedAllocator {
public:
    using value_type = T;
    static constexpr std::size_t MAPPED_FROM = 128 * 1024;

    MappedAllocator() noexcept = default;
    template <class U> MappedAllocator(const MappedAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) {
            throw std::bad_array_new_length();
        }
        const std::size_t bytes = n * sizeof(T);
        if (bytes < MAPPED_FROM) {
            return static_cast<T*>(::operator new(bytes));
        }
        void* mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) {
            throw std::bad_alloc();
        }
        return static_cast<T*>(mapped);
    }

    void deallocate(T* pointer, std::size_t n) noexcept {
        const std::size_t bytes = n * sizeof(T);
        if (bytes < MAPPED_FROM) {
            ::operator delete(pointer);
        } else {
            munmap(pointer, bytes);
        }
    }

    template <class U> bool operator==(const MappedAllocator<U>&) const noexcept { return true; }
};

template <class T> using MappedVector = std::vector<T, MappedAllocator<T>>;

} // namespace zelkor
