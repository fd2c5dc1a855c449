#pragma once

#include "function/read_csv.hpp"
#include "function/write_csv.hpp"

namespace zelkor {

class FunctionRegister;

// The file atoms register here once they exist; until then their names stay unknown to the registry.
struct ReadParquetFunc {
    static void registerFunction(FunctionRegister& functions);
};

struct WriteParquetFunc {
    static void registerFunction(FunctionRegister& functions);
};

} // namespace zelkor
