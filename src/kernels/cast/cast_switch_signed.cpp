// The switches of the signed integer sources, apart so that the build spreads over cores.
#include "kernels/cast/numeric_cast_switch.hpp"

namespace zelkor {

template bool tryCastSwitch<int8_t>(Vector&, Vector&, uint64_t, std::string*);
template bool tryCastSwitch<int16_t>(Vector&, Vector&, uint64_t, std::string*);
template bool tryCastSwitch<int32_t>(Vector&, Vector&, uint64_t, std::string*);
template bool tryCastSwitch<int64_t>(Vector&, Vector&, uint64_t, std::string*);

} // namespace zelkor
