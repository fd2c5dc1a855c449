// Parquet bytes through "&read_parquet": footer, schema, pages, codecs and encodings of every column it finds.

#include <string_view>

#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zelkor::fuzz::writeScratchFile("input.parquet", std::string_view(reinterpret_cast<const char*>(data), size));
    zelkor::fuzz::runRequests({"%@sql SELECT * FROM 'input.parquet'"});
    return 0;
}
