#pragma once
// Upload of one host vector into its device twin: the buffer is created at the host
// length when the member has none (or re-created when its length differs, so that a
// re-initialisation with other sizes never copies past either end), then the whole host
// vector is uploaded. The returned command is recorded on the caller's stream.

#include "Compute/buffer.h"
#include "Compute/command.h"
#include "Compute/device.h"

#include <vector>

namespace qrl {

template <typename T>
compute::Command upload_host_vector(const compute::Device& device, compute::Buffer<T>& buffer,
                                    const std::vector<T>& host) {
    if (!buffer.valid() || buffer.size() != host.size()) buffer = device.create_buffer<T>(host.size());
    return buffer.copy_from(host.data());
}

}  // namespace qrl
