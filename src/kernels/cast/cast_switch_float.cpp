// The switches of the FLOAT and DOUBLE sources.
#include "kernels/cast/numeric_cast_switch.hpp"

namespace zelkor {

template bool tryCastSwitch<float>(Vector&, Vector&, uint64_t, std::string*);
template bool tryCastSwitch<double>(Vector&, Vector&, uint64_t, std::string*);

} // namespace zelkor
