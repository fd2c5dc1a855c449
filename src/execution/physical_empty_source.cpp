/*
 * Ends a pipeline's input at once: the first call gives an empty chunk and FINISHED.
 */
#include "execution/physical_empty_source.hpp"

namespace zelkor {

OperatorResultType PhysicalEmptySource::getData(ThreadContext&, DataChunk& output, PhysicalAtomState&,
                                                GlobalPhysicalAtomState&) const {
    output.count = 0;
    return OperatorResultType::FINISHED;
}

} // namespace zelkor
