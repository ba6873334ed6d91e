#pragma once
// Warp operations over a 32-lane slice of per-thread values with an active mask: lane l
// takes part when bit l of the mask is set. The value a warp operation returns is the one
// every active lane sees. Sums run in lane order.

#include "types.h"

#include <bit>
#include <cstdint>

namespace compute {

inline uint warp_active_count(std::uint32_t mask) { return static_cast<uint>(std::popcount(mask)); }

/// Lowest active lane, or 32 when no lane is active.
inline uint warp_first_active_lane(std::uint32_t mask) { return static_cast<uint>(std::countr_zero(mask)); }

namespace detail {
template <typename T>
T elementwise_min(const T& a, const T& b) {
    if constexpr (std::is_arithmetic_v<T>) return b < a ? b : a;
    else return glm::min(a, b);
}
template <typename T>
T elementwise_max(const T& a, const T& b) {
    if constexpr (std::is_arithmetic_v<T>) return a < b ? b : a;
    else return glm::max(a, b);
}
}  // namespace detail

/// Sum over the active lanes; T(0) when none is active. A full warp is summed as a
/// pairwise tree (lane l + lane l+16, then +8, ...), which is both the usual hardware order
/// and free of a serial dependency chain; a partial warp is summed in lane order.
template <typename T>
T warp_active_sum(const T* lanes, std::uint32_t mask) {
    if (mask == 0xFFFFFFFFu) {
        T v[32];
        for (uint l = 0; l < 16; ++l) v[l] = lanes[l] + lanes[l + 16];
        for (uint w = 8; w > 0; w /= 2)
            for (uint l = 0; l < w; ++l) v[l] = v[l] + v[l + w];
        return v[0];
    }
    T sum = T(0);
    for (std::uint32_t m = mask; m != 0; m &= m - 1) sum = sum + lanes[std::countr_zero(m)];
    return sum;
}

/// Component-wise minimum over the active lanes (mask must not be empty).
template <typename T>
T warp_active_min(const T* lanes, std::uint32_t mask) {
    T r = lanes[std::countr_zero(mask)];
    for (std::uint32_t m = mask & (mask - 1); m != 0; m &= m - 1) r = detail::elementwise_min(r, lanes[std::countr_zero(m)]);
    return r;
}

/// Component-wise maximum over the active lanes (mask must not be empty).
template <typename T>
T warp_active_max(const T* lanes, std::uint32_t mask) {
    T r = lanes[std::countr_zero(mask)];
    for (std::uint32_t m = mask & (mask - 1); m != 0; m &= m - 1) r = detail::elementwise_max(r, lanes[std::countr_zero(m)]);
    return r;
}

/// Exclusive prefix sum over the active lanes: out[l] = sum of lanes[k] for active k < l,
/// written for every active lane l; inactive lanes' outputs are left untouched.
template <typename T>
void warp_prefix_sum(const T* lanes, std::uint32_t mask, T* out) {
    T running = T(0);
    for (std::uint32_t m = mask; m != 0; m &= m - 1) {
        uint l = static_cast<uint>(std::countr_zero(m));
        T v = lanes[l];
        out[l] = running;
        running = running + v;
    }
}

/// The value of one lane, as every lane reads it.
template <typename T>
T warp_read_lane(const T* lanes, uint lane) {
    return lanes[lane];
}

}  // namespace compute
