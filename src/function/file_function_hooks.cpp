#include "function/file_function_hooks.hpp"

// The registrations live beside their atoms: read_csv.cpp, write_csv.cpp and parquet_functions.cpp.
