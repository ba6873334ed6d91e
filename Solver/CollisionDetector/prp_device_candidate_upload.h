#pragma once
// Uploads of the host-packed PRP batch tables into their device tables.

#include "Compute/buffer.h"
#include "Compute/device.h"
#include "Compute/stream.h"
#include "Solver/Utils/resize_device_buffer.h"

#include <string_view>
#include <vector>

namespace qrl {

/// Sizes the device table to at least max(n, 1) elements (n = host.size(), through
/// resize_device_buffer) and, when the host list is not empty, enqueues one upload of the
/// whole list. An empty list leaves the table's former contents in place. The stream reads
/// the host list when it runs the upload, so the list must stay unchanged until the next
/// synchronisation. A list too long for 32-bit indexing is fatal.
template <typename T>
void upload_prp_table(const compute::Device& device, compute::Stream& stream, compute::Buffer<T>& table,
                      const std::vector<T>& host, std::string_view name) {
    if (host.size() > max_resize_device_buffer_count) {
        compute::log_fatal("GPU PRP table {} needs {} elements, beyond 32-bit indexing.", name, host.size());
    }
    const uint n = static_cast<uint>(host.size());
    resize_device_buffer(device, table, n == 0 ? 1u : n, name);
    if (n != 0) stream << table.view(0, n).copy_from(host.data());
}

}  // namespace qrl
