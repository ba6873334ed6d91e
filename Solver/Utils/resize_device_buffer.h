#pragma once
// Growth on demand of a device buffer whose needed length changes from one Newton
// iteration to the next (the edge-face pair list, the region tables, the response lists).
// The caller grows the buffer right before it uploads n elements into it, or before a
// kernel writes n elements, so the buffer holds at least n elements afterwards.
//
// A buffer is never shrunk and its contents are never kept: growth releases the old buffer
// and creates one of twice the requested count (2n, not twice the old capacity), so a
// need that grows gradually re-creates the buffer rarely; every caller writes or uploads
// what it needs afterwards. The old buffer's memory stays alive for commands already
// submitted (the compute layer's resource release), so no stream command is recorded here.

#include "Compute/buffer.h"
#include "Compute/device.h"
#include "Compute/log.h"
#include "Solver/Core/float_n.h"

#include <cstdint>
#include <string_view>

namespace qrl {

/// The largest count resize_device_buffer accepts: twice it still fits the 32-bit element
/// counts and indices that kernels use.
inline constexpr std::uint64_t max_resize_device_buffer_count = (1ull << 31) - 1;

/// Makes `buffer` hold at least n elements: nothing when it already does (n = 0 included),
/// else the old buffer is released and replaced by a new one of 2n elements of T (contents
/// undefined) and the resize is logged at info level. `name` appears only in the log line.
/// The size arithmetic is 64-bit; a count whose doubling would not fit 32 bits is an
/// internal fault (counts come from the system's own kernels and tables) and stops the
/// process before anything is released.
template <typename T>
void resize_device_buffer(const compute::Device& device, compute::Buffer<T>& buffer, uint n, std::string_view name) {
    const std::uint64_t current = buffer.size();
    const std::uint64_t needed = n;
    if (current >= needed) return;
    if (needed > max_resize_device_buffer_count) {
        compute::log_fatal("Resize buffer {} : {} elements requested; twice that exceeds the 32-bit element count.",
                           name, needed);
    }
    const std::uint64_t doubled = 2 * needed;
    const std::uint64_t mebibytes = (doubled * sizeof(T)) >> 20;
    compute::log_info("Resize buffer {} : from {} (< 2*CurrMax = {}) to {} ({} MB)", name, current, doubled, doubled,
                      mebibytes);
    buffer.release();
    buffer = device.create_buffer<T>(static_cast<std::size_t>(doubled));
}

}  // namespace qrl
