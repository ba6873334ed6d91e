#pragma once
// Upload of one host vector into its device twin: the buffer is created at the host
// length when the member has none (or re-created when its length differs, so that a
// re-initialisation with other sizes never copies past either end, or when it shares the
// storage of another vector, which the upload would overwrite), then the whole host vector
// is uploaded. The returned command is recorded on the caller's stream.
//
// A record that nothing writes after its initialisation (mesh topology and rest data, the
// Hessian layout), or that host and device code write with the same values (the iterate's
// state), is shared instead: the device buffer is a window on the host vector's storage
// (host memory is device memory on the CPU backend), so the record is held once.
// The host vector must then keep its storage (no resize, no release) while the buffer lives;
// a re-initialisation replaces both, and a buffer over other storage is made again.

#include "Compute/buffer.h"
#include "Compute/command.h"
#include "Compute/device.h"

#include <vector>

namespace qrl {

template <typename T>
compute::Command upload_host_vector(const compute::Device& device, compute::Buffer<T>& buffer,
                                    const std::vector<T>& host) {
    const bool foreign = buffer.shares_storage() && buffer.data() != host.data();
    if (!buffer.valid() || buffer.size() != host.size() || foreign) buffer = device.create_buffer<T>(host.size());
    return buffer.copy_from(host.data());
}

/// Makes `buffer` share the storage of `host` (non-empty), unless it does already.
template <typename T>
void share_host_vector(const compute::Device& device, compute::Buffer<T>& buffer, std::vector<T>& host) {
    if (!buffer.shares_storage() || buffer.data() != host.data() || buffer.size() != host.size())
        buffer = device.share_host_storage(host.data(), host.size());
}

}  // namespace qrl
