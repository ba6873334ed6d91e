#pragma once
// The entry point of the compute layer: a context created from the binary path of the
// program, which lists the devices of a backend and creates devices by backend name. The
// one backend is "cpu" (all cores of this machine), the default when no name is given;
// every other name has no devices.

#include "device.h"

#include <string>
#include <string_view>
#include <vector>

namespace compute {

class Context {
public:
    explicit Context(std::string binary_path);

    const std::string& binary_path() const { return binary_path_; }
    /// The backends this build offers.
    static std::vector<std::string> installed_backends();
    /// Names of the devices of a backend; empty for a backend that is not available.
    std::vector<std::string> backend_device_names(std::string_view backend) const;
    /// Creates a device of the backend ("cpu" when empty). Throws std::runtime_error for a
    /// backend without devices.
    Device create_device(std::string_view backend = {}) const;

private:
    std::string binary_path_;
};

}  // namespace compute
