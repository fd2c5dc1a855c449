// The buffer manager's own costs on the paths the engine takes without a memory limit: a block allocated and
// released (hash tables, row blocks), and a pin and unpin of a loaded block that its owner keeps (string heaps,
// row collections), on one thread and on eight at once sharing one manager.
#include <benchmark/benchmark.h>

#include <memory>
#include <thread>
#include <vector>

#include "storage/memory/buffer_manager.hpp"

namespace zelkor {
namespace {

constexpr int64_t OPERATIONS = 200000;

// Runs `work` on `threads` threads at once and waits for them.
template <class Work>
void onThreads(int64_t threads, Work work) {
    std::vector<std::thread> workers;
    for (int64_t t = 0; t < threads; t++) {
        workers.emplace_back(work);
    }
    for (auto& worker : workers) {
        worker.join();
    }
}

// Args: payload bytes, threads. Each thread allocates a block and releases it, OPERATIONS times.
void BM_BufferAllocateRelease(benchmark::State& state) {
    const uint64_t size = state.range(0);
    BufferManager manager;
    for (auto _ : state) {
        onThreads(state.range(1), [&] {
            for (int64_t i = 0; i < OPERATIONS; i++) {
                auto pin = manager.allocate(size);
                benchmark::DoNotOptimize(pin->data());
            }
        });
    }
    state.SetItemsProcessed(state.iterations() * state.range(1) * OPERATIONS);
}

// Args: threads. Each thread keeps a block of its own and pins and unpins it, OPERATIONS times.
void BM_BufferPinUnpin(benchmark::State& state) {
    BufferManager manager;
    for (auto _ : state) {
        onThreads(state.range(0), [&] {
            auto block = manager.registerMemory(262136, false);
            for (int64_t i = 0; i < OPERATIONS; i++) {
                auto pin = manager.pin(block);
                benchmark::DoNotOptimize(pin->data());
            }
        });
    }
    state.SetItemsProcessed(state.iterations() * state.range(0) * OPERATIONS);
}

BENCHMARK(BM_BufferAllocateRelease)
    ->ArgsProduct({{4096, 262136}, {1, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_BufferPinUnpin)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
} // namespace zelkor
