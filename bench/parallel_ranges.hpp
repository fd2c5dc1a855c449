#pragma once

#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

namespace zelkor::bench {

// Runs body(first chunk, end chunk) on `threads` threads over disjoint, equal chunk ranges; a single-threaded
// measurement runs on the caller and starts no thread.
template <class Body> void inParallel(uint64_t chunks, uint64_t threads, Body body) {
    if (threads == 1) {
        body(0, chunks);
        return;
    }
    std::vector<std::thread> workers;
    const uint64_t per = (chunks + threads - 1) / threads;
    for (uint64_t t = 0; t < threads; t++) {
        const uint64_t from = std::min(chunks, t * per), to = std::min(chunks, from + per);
        workers.emplace_back([&body, from, to] { body(from, to); });
    }
    for (auto& worker : workers) {
        worker.join();
    }
}

} // namespace zelkor::bench
