#pragma once
// The geometric and index tests of the device PRP ray casts, on plain values: the scatter
// traversals (prp_scatter_raycast_kernel.h) and the indexed exact filter
// (prp_exact_filter_kernel.h) call these, and nothing here owns a buffer.
//
// Vertex rays (VF, FV) run from p0 to p1 = p0 + M·d. A node box is entered when the slab
// test's parameter interval [near, far] meets [0, t_max]:
//   per axis t0 = (lo − o)·inv_d, t1 = (hi − o)·inv_d, near = max min(t0, t1),
//   far = min max(t0, t1), entered when far ≥ max(near, 0) and near ≤ t_max;
// the clamp of near to 0 lets a ray that starts inside the box pass. A leaf face is hit as
// distance::LineIntersection decides (the same test as the host casts), reported as
// (weight of b, weight of c, fraction of the segment, 1).
//
// Edge sweeps move edge a → b along dir by up to `reach` (in units of dir). A target edge
// c → d is hit where a + s·e1 + t·dir = c + u·e2 (e1 = b − a, e2 = d − c), with
// 0 ≤ t ≤ reach and s, u ∈ [0, 1] (all bounds inclusive); a target parallel to the sweep
// is a miss. The solve is the host edge cast's own (RayCasting::edge_sweep_meets_edge), so a
// grazing hit at an end of either edge, whose parameter is 0 or 1 only up to rounding, is
// accepted or rejected alike on both paths. Nodes are culled by the box of the swept quad,
// by the window of x·dir that a hit can reach, and, when e1 × dir has a direction, by the
// plane of the swept quad.
//
// Minima and maxima are written as selects (prp_select(f, t, c) is t when c holds, else f):
// the operand order decides the result for NaN inputs and is kept exactly.

#include "Solver/CollisionDetector/BroadPhase/lbvh_kernel.h"
#include "Solver/CollisionDetector/PrpCore/ray_casting_kernel.h"
#include "Solver/CollisionDetector/Intersections/segment_triangle_intersection.h"
#include "Solver/Core/float_n.h"

#include <cmath>

namespace qrl {

/// t when c holds, otherwise f.
template <typename T>
inline T prp_select(const T& f, const T& t, bool c) {
    return c ? t : f;
}

/// Segment p0 → p1 against the triangle (a, b, c): (weight of b, weight of c, crossing as a
/// fraction of the segment in [0, 1], 1.0) on a crossing, all zeros otherwise.
inline float4 segment_face_hit(const float3& p0, const float3& p1, const float3& a, const float3& b,
                               const float3& c) {
    float3 bary(0.0f);
    float t = 0.0f;
    if (!distance::LineIntersection(p0, p1, a, b, c, bary, t)) return float4(0.0f);
    return float4(bary.y, bary.z, t, 1.0f);
}

/// Whether box [lo, hi] meets every one of the inclusive bounds lo ≤ box_hi, hi ≥ box_lo.
inline bool prp_boxes_touch(const float3& lo, const float3& hi, const float3& box_lo, const float3& box_hi) {
    return lo.x <= box_hi.x && lo.y <= box_hi.y && lo.z <= box_hi.z && hi.x >= box_lo.x && hi.y >= box_lo.y &&
           hi.z >= box_lo.z;
}

/// Edge a → b swept along dir by at most reach against edge c → d, whose box must touch the
/// sweep's box [sweep_min, sweep_max]: (travel t, s on a → b, u on c → d, 1.0) on a hit,
/// all zeros otherwise.
inline float4 edge_sweep_hit(const float3& a, const float3& b, const float3& c, const float3& d,
                             const float3& sweep_min, const float3& sweep_max, const float3& dir, float reach) {
    const float3 emin(prp_select(d.x, c.x, c.x < d.x), prp_select(d.y, c.y, c.y < d.y), prp_select(d.z, c.z, c.z < d.z));
    const float3 emax(prp_select(d.x, c.x, c.x > d.x), prp_select(d.y, c.y, c.y > d.y), prp_select(d.z, c.z, c.z > d.z));
    if (!prp_boxes_touch(sweep_min, sweep_max, emin, emax)) return float4(0.0f);
    float t = 0.0f, s = 0.0f, u = 0.0f;
    if (!RayCasting::edge_sweep_meets_edge(a, b - a, dir, reach, c, d, t, s, u)) return float4(0.0f);
    return float4(t, s, u, 1.0f);
}

/// Whether a node box may hold an edge that the sweep hits: it touches the swept box, its
/// extent along dir meets [proj_lo, proj_hi] and, with has_plane, it straddles the plane
/// plane_normal · x = plane_offset (tolerances 1e-6).
inline bool edge_sweep_node_overlap(const float3& sweep_min, const float3& sweep_max, const float3& plane_normal,
                                    float plane_offset, bool has_plane, float proj_lo, float proj_hi,
                                    const float3& dir, const LbvhNodeBox& box) {
    const float3 bmin(box.lo);
    const float3 bmax(box.hi);
    if (!prp_boxes_touch(sweep_min, sweep_max, bmin, bmax)) return false;
    const float3 m = (bmin + bmax) * 0.5f;
    const float3 h = (bmax - bmin) * 0.5f;
    const float cp = glm::dot(m, dir);
    const float rp = std::abs(dir.x) * h.x + std::abs(dir.y) * h.y + std::abs(dir.z) * h.z;
    if (!(cp + rp >= proj_lo - 1e-6f && cp - rp <= proj_hi + 1e-6f)) return false;
    if (!has_plane) return true;
    const float dist = glm::dot(plane_normal, m) - plane_offset;
    const float rn = std::abs(plane_normal.x) * h.x + std::abs(plane_normal.y) * h.y + std::abs(plane_normal.z) * h.z;
    return std::abs(dist) <= rn + 1e-6f;
}

/// Slab test of the ray origin + s·d, 0 ≤ s ≤ t_max, against a node box; inv_dir = 1/d per
/// component (a zero component gives an infinite slab parameter, as the slab test expects).
inline bool ray_box_overlap(const float3& origin, const float3& inv_dir, const LbvhNodeBox& box, float t_max) {
    const float3 t0 = (float3(box.lo) - origin) * inv_dir;
    const float3 t1 = (float3(box.hi) - origin) * inv_dir;
    float t_near = 0.0f;
    float t_far = 0.0f;
    for (int k = 0; k < 3; ++k) {
        const float lo = prp_select(t1[k], t0[k], t0[k] < t1[k]);
        const float hi = prp_select(t1[k], t0[k], t0[k] > t1[k]);
        if (k == 0) {
            t_near = lo;
            t_far = hi;
        } else {
            t_near = prp_select(lo, t_near, t_near > lo);
            t_far = prp_select(hi, t_far, t_far < hi);
        }
    }
    return t_far >= prp_select(0.0f, t_near, t_near > 0.0f) && t_near <= t_max;
}

/// first ≤ x < first + count, the sum in 32-bit unsigned arithmetic.
inline bool index_in_range(uint x, uint first, uint count) { return x >= first && x < first + count; }

/// The position of key among ids[prefix[row] .. prefix[row + 1]), a row sorted ascending
/// (with duplicates: any position holding it), or absent_index when the row does not hold it.
/// An empty row reads no id. Works on any indexable id store.
template <typename Prefix, typename Ids>
inline uint task_list_find(const Prefix& prefix, const Ids& ids, uint row, uint key) {
    uint lo = prefix[row];
    uint hi = prefix[row + 1];
    while (lo < hi) {
        const uint mid = (lo + hi) >> 1;
        const uint v = ids[mid];
        if (v < key) {
            lo = mid + 1;
        } else if (v == key) {
            return mid;
        } else {
            hi = mid;
        }
    }
    return absent_index;
}

/// Whether key occurs among ids[prefix[row] .. prefix[row + 1]) (see task_list_find).
template <typename Prefix, typename Ids>
inline bool task_list_contains(const Prefix& prefix, const Ids& ids, uint row, uint key) {
    return task_list_find(prefix, ids, row, key) != absent_index;
}

}  // namespace qrl
