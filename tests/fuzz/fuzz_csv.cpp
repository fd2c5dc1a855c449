// CSV bytes through "&read_csv" with detection (dialect, header and types), reading every column it finds; then
// once more with the columns given, so the rows are parsed by the rules of explicit types as well.

#include <string_view>

#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zelkor::fuzz::writeScratchFile("input.csv", std::string_view(reinterpret_cast<const char*>(data), size));
    zelkor::fuzz::runRequests({
        "%@sql SELECT * FROM 'input.csv'",
        "p(A, B) :- &read_csv(\"input.csv\";sep=\",\",columns=\"A:BIGINT;B:STRING\";A, B). p(A, B)?",
    });
    return 0;
}
