#pragma once
// Per-item math of the linear BVH, shared by its kernels, the benchmark's reference and
// the tests' oracles; nothing here knows a buffer.
//
// Keys: a primitive's representative point, normalised to the scene box, is quantised to
// 10 bits per axis and bit-interleaved into a 30-bit Morton code (bit 3k+2 from x, 3k+1
// from y, 3k from z); the 64-bit key puts the code in the high word and the primitive
// index in the low word, so keys are unique and their order is total.
//
// Hierarchy (a radix tree over the sorted keys): with n leaves, inner nodes are 0..n-2 (root 0) and the leaf of
// sorted position i is node n-1+i. Inner node i covers a contiguous range of sorted
// positions, found from the common key prefixes of its neighbours, and splits it where the
// prefix shared with the range's first key grows.
//
// Boxes: an XMatrix<2,3> (column 0 the minimum corner, column 1 the maximum). A node box in
// the tree is two float4 whose w components carry the refit's arrival and ready flags. A
// query packet holds up to sixteen query boxes lane by lane, for testing one node box
// against all of them with the same comparisons as the single box test.

#include "Solver/Core/float_n.h"
#include "Solver/Core/xmatrix.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace qrl {

using Aabb = XMatrix<2, 3>;

/// Marks "no node" (the root's parent) and "not a leaf" (an inner node's primitive).
inline constexpr uint lbvh_invalid_index = 0xFFFFFFFFu;

/// One node box of a tree: xyz of lo and hi are the corners; lo.w is the refit's arrival
/// flag, hi.w its ready flag (0.0, 1.0 or 2.0).
struct LbvhNodeBox {
    float4 lo = float4(0.0f);
    float4 hi = float4(0.0f);
};
static_assert(sizeof(LbvhNodeBox) == 32);

/// The 1/3 of the face-centre formula: the single-precision value 0x3EAAAA9F, slightly
/// below the float nearest to 1/3, as the key layout of existing trees expects.
inline constexpr float lbvh_one_third = 0.333333f;

inline Aabb make_aabb(const float3& lo, const float3& hi) {
    Aabb b;
    b.cols[0] = lo;
    b.cols[1] = hi;
    return b;
}
inline Aabb aabb_of_two_points(const float3& a, const float3& b) { return make_aabb(glm::min(a, b), glm::max(a, b)); }
inline Aabb aabb_of_three_points(const float3& a, const float3& b, const float3& c) {
    return make_aabb(glm::min(a, glm::min(b, c)), glm::max(a, glm::max(b, c)));
}
inline Aabb aabb_union(const Aabb& a, const Aabb& b) {
    return make_aabb(glm::min(a.cols[0], b.cols[0]), glm::max(a.cols[1], b.cols[1]));
}
/// The box grown by r in every direction.
inline Aabb aabb_expand(const Aabb& a, float r) { return make_aabb(a.cols[0] - float3(r), a.cols[1] + float3(r)); }
/// Strict overlap on all three axes: boxes that only touch do not overlap.
inline bool aabb_overlap(const Aabb& a, const Aabb& b) {
    return a.cols[0].x < b.cols[1].x && a.cols[0].y < b.cols[1].y && a.cols[0].z < b.cols[1].z &&
           a.cols[1].x > b.cols[0].x && a.cols[1].y > b.cols[0].y && a.cols[1].z > b.cols[0].z;
}
inline Aabb node_box_aabb(const LbvhNodeBox& n) { return make_aabb(float3(n.lo), float3(n.hi)); }

/// Queries tested together against one node box.
inline constexpr uint lbvh_packet_width = 16;
/// Lanes are tested four at a time, one SIMD group each.
inline constexpr uint lbvh_packet_groups = lbvh_packet_width / 4;

/// Up to lbvh_packet_width query boxes, one lane each, corner by corner ([axis][group], four
/// lanes per group), so that one node box is tested against all of them at once. An unused
/// lane holds an empty box (lo = +inf, hi = -inf), which overlaps nothing.
struct LbvhQueryPacket {
    using Lanes = float __attribute__((vector_size(16)));
    using LaneMask = int __attribute__((vector_size(16)));
    Lanes lo[3][lbvh_packet_groups];
    Lanes hi[3][lbvh_packet_groups];
};

inline LbvhQueryPacket make_query_packet(const Aabb* boxes, uint count) {
    LbvhQueryPacket p;
    for (uint a = 0; a < 3; ++a)
        for (uint g = 0; g < lbvh_packet_groups; ++g) {
            for (uint j = 0; j < 4; ++j) {
                const uint lane = 4 * g + j;
                p.lo[a][g][j] = lane < count ? boxes[lane].cols[0][a] : std::numeric_limits<float>::infinity();
                p.hi[a][g][j] = lane < count ? boxes[lane].cols[1][a] : -std::numeric_limits<float>::infinity();
            }
        }
    return p;
}

/// Bit j set when node box [lo, hi] strictly overlaps the query box of lane j: the same
/// comparisons as aabb_overlap(node box, query box), lane by lane.
inline uint lbvh_packet_overlap(const float3& lo, const float3& hi, const LbvhQueryPacket& p) {
    uint bits = 0;
    for (uint g = 0; g < lbvh_packet_groups; ++g) {
        const LbvhQueryPacket::LaneMask m = (lo.x < p.hi[0][g]) & (lo.y < p.hi[1][g]) & (lo.z < p.hi[2][g]) &
                                            (hi.x > p.lo[0][g]) & (hi.y > p.lo[1][g]) & (hi.z > p.lo[2][g]);
#if defined(__SSE__)
        bits |= static_cast<uint>(_mm_movemask_ps(reinterpret_cast<__m128>(m))) << (4 * g);
#else
        for (uint j = 0; j < 4; ++j) bits |= static_cast<uint>(m[j] & 1) << (4 * g + j);
#endif
    }
    return bits;
}

/// Spreads the low 10 bits of v so that bit k lands on bit 3k.
inline uint expand_bits(uint v) {
    v = (v | (v << 16)) & 0x030000FFu;
    v = (v | (v << 8)) & 0x0300F00Fu;
    v = (v | (v << 4)) & 0x030C30C3u;
    v = (v | (v << 2)) & 0x09249249u;
    return v;
}

/// 10-bit quantisation of a normalised coordinate: clamped to [0, 1023] (a NaN reads 1023,
/// since both comparisons fail on it), then truncated.
inline uint quantise_morton_axis(float q) {
    float v = q * 1024.0f;
    v = v < 1023.0f ? v : 1023.0f;
    v = v > 0.0f ? v : 0.0f;
    return static_cast<uint>(v);
}

/// The 30-bit Morton code of a point normalised to the unit box.
inline uint compute_morton32(const float3& q) {
    const uint x = expand_bits(quantise_morton_axis(q.x));
    const uint y = expand_bits(quantise_morton_axis(q.y));
    const uint z = expand_bits(quantise_morton_axis(q.z));
    return (x << 2) | (y << 1) | z;
}

/// The 64-bit key: Morton code in bits 63..32, primitive index in bits 31..0.
inline std::uint64_t compute_morton64(const float3& q, uint index) {
    return (static_cast<std::uint64_t>(compute_morton32(q)) << 32) | static_cast<std::uint64_t>(index);
}

/// The point normalised to the scene box [lo, hi]; an axis thinner than 1e-6 maps to 0.
inline float3 normalise_to_scene_box(const float3& p, const float3& lo, const float3& hi) {
    const float3 extent = glm::max(hi - lo, float3(1e-6f));
    return (p - lo) * (float3(1.0f) / extent);
}

/// Number of leading zero bits of a 64-bit value; 64 for 0.
inline int clz_ulong(std::uint64_t v) { return std::countl_zero(v); }

/// Length of the common prefix of key_i and the key at sorted position j; -1 outside [0, n).
inline int determine_range_delta(std::uint64_t key_i, int j, const std::uint64_t* keys, uint n) {
    const bool inside_signed = j >= 0;
    const bool inside_unsigned = static_cast<uint>(j) < n;
    if (!(inside_signed && inside_unsigned)) return -1;
    return clz_ulong(key_i ^ keys[j]);
}

/// The range of sorted positions covered by inner node i (0 < i < n-1): (i, j), j < i when
/// the range extends to the left.
inline int2 determineRange(uint i, const std::uint64_t* keys, uint n) {
    const int ii = static_cast<int>(i);
    const std::uint64_t k = keys[i];
    const int dp = determine_range_delta(k, ii - 1, keys, n);
    const int dn = determine_range_delta(k, ii + 1, keys, n);
    const int d = dp < dn ? 1 : -1;
    const int dmin = std::min(dp, dn);
    int lmax = 2;
    while (determine_range_delta(k, ii + lmax * d, keys, n) > dmin) lmax <<= 1;
    int l = 0;
    for (int t = lmax >> 1; t >= 1; t >>= 1) {
        if (determine_range_delta(k, ii + (l + t) * d, keys, n) > dmin) l += t;
    }
    return int2(ii, ii + l * d);
}

/// The last sorted position of the left half of a range (given in either order).
inline int findSplit(int2 range, const std::uint64_t* keys) {
    int first = range.x, last = range.y;
    if (!(first < last)) std::swap(first, last);
    const std::uint64_t fk = keys[first];
    const std::uint64_t lk = keys[last];
    if (fk == lk) return (first + last) >> 1;
    const int common = clz_ulong(fk ^ lk);
    int split = first;
    int step = last - first;
    do {
        step = (step + 1) >> 1;
        const int candidate = split + step;
        if (candidate < last && clz_ulong(fk ^ keys[candidate]) > common) split = candidate;
    } while (step > 1);
    return split;
}

/// The range of sorted positions covered by inner node i of a tree of n >= 2 leaves, as
/// determineRange gives it; the root covers all of them.
inline int2 lbvh_inner_range(uint i, const std::uint64_t* keys, uint n) {
    return i == 0 ? int2(0, static_cast<int>(n - 1)) : determineRange(i, keys, n);
}

/// The last sorted position covered by inner node i (see lbvh_inner_range).
inline uint lbvh_inner_last_position(uint i, const std::uint64_t* keys, uint n) {
    const int2 range = lbvh_inner_range(i, keys, n);
    return static_cast<uint>(std::max(range.x, range.y));
}

/// The two child nodes of inner node i of a tree of n >= 2 leaves. A child that is a
/// single leaf is the leaf node n-1+position; a node with exactly one leaf child lists the
/// leaf first, and a node with two leaf children lists the leaf of position split+1 first.
inline uint2 lbvh_inner_children(uint i, const std::uint64_t* keys, uint n) {
    const uint m = n - 1;
    const int2 range = lbvh_inner_range(i, keys, n);
    const uint first = static_cast<uint>(range.x);
    const uint last = static_cast<uint>(range.y);
    const uint split = static_cast<uint>(findSplit(range, keys));
    uint left = std::min(first, last) == split ? m + split : split;
    uint right = std::max(first, last) == split + 1 ? m + split + 1 : split + 1;
    if (right >= m) std::swap(left, right);
    return uint2(left, right);
}

/// Broad-phase reach of a query primitive represented by vertex q, against a tree whose
/// leaf boxes are grown by their first vertex's contact offset. A pair is active in the
/// narrow phase when its distance is within the sum of the two offsets plus the mean of the
/// two d_hat; growing the query by offset_q + (d_hat_q + d_hat_max) / 2, d_hat_max the
/// largest d_hat of the scene, covers that reach for every partner, whatever its d_hat.
/// Keep d_hat_max in it: a query grown by its own d_hat alone misses the pairs whose
/// partner has the larger d_hat, and the barrier stage never sees a pair the broad phase
/// did not list.
inline float lbvh_query_radius(float d_hat_q, float offset_q, float d_hat_max) {
    return offset_q + 0.5f * (d_hat_q + std::max(d_hat_q, d_hat_max));
}

}  // namespace qrl
