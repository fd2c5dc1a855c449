// Datalog text through the facade: the parser, the rewriters, the planner and the evaluation.

#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (zelkor::fuzz::leavesScratchFolder(text)) {
        return 0;
    }
    zelkor::fuzz::clearScratchFolder();
    zelkor::fuzz::runRequests({text});
    return 0;
}
