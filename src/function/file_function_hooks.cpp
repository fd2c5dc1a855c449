#include "function/file_function_hooks.hpp"

#include "function/function_register.hpp"

namespace zelkor {

void ReadCsvFunc::registerFunction(FunctionRegister&) {}
void WriteCsvFunc::registerFunction(FunctionRegister&) {}
void ReadParquetFunc::registerFunction(FunctionRegister&) {}
void WriteParquetFunc::registerFunction(FunctionRegister&) {}

} // namespace zelkor
