#pragma once

namespace zelkor {

class FunctionRegister;

// The file atoms register here once they exist; until then their names stay unknown to the registry.
struct ReadCsvFunc {
    static void registerFunction(FunctionRegister& functions);
};

struct WriteCsvFunc {
    static void registerFunction(FunctionRegister& functions);
};

struct ReadParquetFunc {
    static void registerFunction(FunctionRegister& functions);
};

struct WriteParquetFunc {
    static void registerFunction(FunctionRegister& functions);
};

} // namespace zelkor
