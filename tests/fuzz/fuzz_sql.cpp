// SQL text: the statement grammar, its normalisation and translation into rules, and their evaluation over the
// base facts (t0(c0), t1(c0), pair(a, b), ... name the tables a query may read).

#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (zelkor::fuzz::leavesScratchFolder(text)) {
        return 0;
    }
    zelkor::fuzz::clearScratchFolder();
    zelkor::fuzz::runRequests({"%@sql " + text});
    return 0;
}
