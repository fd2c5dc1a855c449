#include "core/error_handler.hpp"
#include "core/vector_operations.hpp"
#include "kernels/cast/vector_cast.hpp"

// Until the cast kernels exist only same-type conversions are supported.
namespace zelkor {
namespace VectorOperations {

void cast(Vector& source, Vector& result, uint64_t count) {
    if (source.getType() != result.getType()) {
        ErrorHandler::errorNotImplemented("Unimplemented type for cast operation!");
    }
    copy(source, result, count, 0, 0);
}

bool tryCast(Vector& source, Vector& result, uint64_t count, std::string*) {
    cast(source, result, count);
    return true;
}

} // namespace VectorOperations
} // namespace zelkor
