#include "function/file_function_hooks.hpp"

#include "function/function_register.hpp"

namespace zelkor {

void ReadParquetFunc::registerFunction(FunctionRegister&) {}
void WriteParquetFunc::registerFunction(FunctionRegister&) {}

} // namespace zelkor
