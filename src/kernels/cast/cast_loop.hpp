#pragma once

#include <cstdint>
#include <cstring>

#include "core/vector.hpp"
#include "kernels/cast/cast_operators.hpp"

namespace zelkor {

template <class OP> constexpr bool isBlockCopy = requires { requires OP::IS_COPY; };

// The one element loop of every cast kernel. FLAT gives FLAT, CONSTANT gives CONSTANT,
// every other kind is read through orrify and gives a dense FLAT result. All three paths
// call the same op, so a value converts (or fails) alike whichever kind it came in.
// The destination's buffer is the caller's and holds at least count elements (one for a
// CONSTANT source); the loop writes only the elements and the vector kind.
// The op comes by value: a local copy cannot alias the destination, so its fields stay in
// registers and the FLAT loop vectorises.
template <class OP> void castLoop(Vector& source, Vector& result, uint64_t count, OP op, TryCastContext& context) {
    using S = typename OP::Source;
    using D = typename OP::Result;
    D* out = FlatVector::getData<D>(result);
    CastFailed failed = 0;
    switch (source.getVectorType()) {
    case VectorType::FLAT: {
        result.setVectorType(VectorType::FLAT);
        const S* in = FlatVector::getData<S>(source);
        if constexpr (isBlockCopy<OP>) {
            if (count > 0 && out != in) {
                std::memmove(out, in, count * sizeof(S));
            }
        } else {
            for (uint64_t i = 0; i < count; i++) {
                out[i] = op(in[i], failed);
            }
        }
        break;
    }
    case VectorType::CONSTANT:
        result.setVectorType(VectorType::CONSTANT);
        // The one value converts, and may fail, whatever the count.
        out[0] = op(ConstantVector::getData<S>(source)[0], failed);
        break;
    default: {
        VectorData view;
        source.orrify(count, view);
        result.setVectorType(VectorType::FLAT);
        const S* in = reinterpret_cast<const S*>(view.data);
        if (const sel_t* rows = view.sel->data()) {
            for (uint64_t i = 0; i < count; i++) {
                out[i] = op(in[rows[i]], failed);
            }
        } else {
            for (uint64_t i = 0; i < count; i++) {
                out[i] = op(in[i], failed);
            }
        }
        break;
    }
    }
    if (failed) {
        context.fail();
    }
}

} // namespace zelkor
