#pragma once
// The state shared by a device and everything created on it. Buffers, shaders and
// streams hold a shared reference, so they stay usable after the device object itself is
// released, in any release order.

#include "types.h"

#include <string>

namespace compute::detail {

struct Backend {
    std::string name;         // "cpu"
    std::string device_name;  // what backend_device_names() reported for it
};

}  // namespace compute::detail
