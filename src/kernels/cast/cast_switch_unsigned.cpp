// The switches of the unsigned integer sources (BOOLEAN, HASH and ADDRESS among them).
#include "kernels/cast/numeric_cast_switch.hpp"

namespace zelkor {

template bool tryCastSwitch<uint8_t>(Vector&, Vector&, uint64_t, std::string*);
template bool tryCastSwitch<uint16_t>(Vector&, Vector&, uint64_t, std::string*);
template bool tryCastSwitch<uint32_t>(Vector&, Vector&, uint64_t, std::string*);
template bool tryCastSwitch<uint64_t>(Vector&, Vector&, uint64_t, std::string*);

} // namespace zelkor
