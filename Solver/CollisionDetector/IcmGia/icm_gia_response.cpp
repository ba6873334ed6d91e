#include "Solver/CollisionDetector/IcmGia/icm_gia_response.h"

#include "Compute/log.h"
#include "Solver/CollisionDetector/IcmGia/icm_coupling_kernel.h"
#include "Solver/Utils/cpu_parallel.h"
#include "Solver/Utils/non_finite_error.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string_view>

namespace qrl {

using CollisionPair::EfPair;

namespace {


/// A pair at an end of its edge (t exactly 0 or 1) gets no response: dir = 0, scale = 0.
bool clear_edge_end_pair(EfPair& pair) {
    if (pair.bary[0] != 0.0f && pair.bary[0] != 1.0f) return false;
    set_ef_pair_dir(pair, float3(0.0f));
    pair.scale = 0.0f;
    return true;
}

/// The side (0, 1) of a pair's contour's first pair.
uint first_pair_side(const HostUntanglingData& u, uint p) {
    const uint c = u.ef_pair_contour_index[p];
    return u.ef_pair_mesh_index[u.intersection_contours[c][0]];
}

bool agrees_with_contour(const HostUntanglingData& u, uint p) {
    return u.ef_pair_mesh_index[p] == first_pair_side(u, p);
}

/// How a method checks its final records: whether a non-finite direction length means no
/// direction, whether an infinite stiffness is rejected too, the message, and whether a
/// rejected record is the frame's non-finite error (the scene's positions can reach it) or
/// fatal (a broken invariant).
struct RecordRule {
    bool reset_nonfinite;
    bool reject_infinite_scale;
    std::string_view nan_message;
    bool frame_error;
};

/// The last step of both methods: a pair without direction is rewritten as (0, 1, 0) with
/// scale 0 (it contributes nothing); a NaN stiffness or unit direction is rejected.
void finish_records(HostCollisionData& collision, uint n, const RecordRule& rule) {
    EfPair* pairs = collision.narrow_phase_list_ef.data();
    std::atomic<bool> rejected{false};
    CpuParallel::parallel_for(0, n, [&](uint p) {
        EfPair& pair = pairs[p];
        const float3 dir = ef_pair_dir(pair);
        const float q = dot(dir, dir);
        if ((rule.reset_nonfinite && !std::isfinite(q)) || q < icm_min_direction_squared) {
            set_ef_pair_dir(pair, float3(0.0f, 1.0f, 0.0f));
            pair.scale = 0.0f;
            return;
        }
        const float3 n_hat = dir / std::sqrt(q);
        if (std::isnan(pair.scale) || any_is_nan(n_hat) || (rule.reject_infinite_scale && std::isinf(pair.scale))) {
            if (!rule.frame_error) compute::log_fatal("{}", rule.nan_message);
            rejected.store(true, std::memory_order_relaxed);
        }
    });
    // Thrown on the calling thread, once the loop is done.
    if (rejected.load()) throw_non_finite("{}", rule.nan_message);
}

/// One pair's share: its rows, its direction and its stiffness.
struct PairShare {
    IcmPairRows rows;
    float3 dir;
    float3 n_hat;
    float scale = 0.0f;
};

/// Projection of p onto the segment p0–p1, clamped to its ends; the midpoint of a segment
/// shorter than 1e-4.
float3 project_onto_edge(const float3& p0, const float3& p1, const float3& p) {
    const float3 e = p1 - p0;
    const float l2 = dot(e, e);
    if (l2 <= 1e-8f) return 0.5f * (p0 + p1);
    const float tau = dot(p - p0, e) / l2;
    const float w0 = 1.0f - tau;
    if (w0 >= 0.0f && w0 <= 1.0f) return w0 * p0 + tau * p1;
    return w0 > 1.0f ? p0 : p1;
}

/// Whether vertex v lists `value` in the vertex region table (no lists without a table).
bool vertex_has_region(const std::vector<uint>& csr, uint num_verts, uint v, uint value) {
    if (csr.size() < static_cast<std::size_t>(num_verts) + 1u) return false;
    for (uint i = csr[v]; i < csr[v + 1]; ++i) {
        if (csr[i] == value) return true;
    }
    return false;
}

}  // namespace

float ef_pair_response_scale(const HostMeshData& mesh, uint edge, uint face) {
    return 1e6f * (mesh.sa_rest_face_area[face] + mesh.sa_rest_edge_area[edge]) / 2.0f;
}

float3 icm_scaled_direction(const float3& g) {
    const float len = length(g);
    return g / (len + 1e-10f) * (0.01f * len / std::sqrt(len * len + 1.0f));
}

float3 icm_edge_face_gradient(const HostMeshData& mesh, const std::vector<float3>& x, uint edge, uint face) {
    const uint3 f = mesh.sa_faces[face];
    float3 nf = cross(x[f.y] - x[f.x], x[f.z] - x[f.x]);
    if (length(nf) > 1e-8f) nf = normalize(nf);
    const uint a = mesh.sa_edges[edge].x;
    const uint b = mesh.sa_edges[edge].y;
    const float3 d = x[b] - x[a];
    const float H = dot(d, nf);
    float3 g(0.0f);
    if (std::abs(H) < 1e-8f) return g;
    for (const uint j : mesh.edge_adj_faces[edge]) {
        const uint3 fj = mesh.sa_faces[j];
        float3 m = cross(x[fj.y] - x[fj.x], x[fj.z] - x[fj.x]);
        if (length(m) <= 1e-8f) continue;
        m = normalize(m);
        const float3 c = cross(nf, m);
        if (length(c) <= 1e-8f) continue;
        float3 tau = normalize(c);
        // The vertex after a in face j's winding tells the edge's orientation in face j.
        const uint h = a == fj.x ? fj.y : (a == fj.y ? fj.z : fj.x);
        float s = dot(nf, m) * dot(d, m) - H;
        if (h != b) s = -s;
        if (s < 0.0f) tau = -tau;
        g += tau - (2.0f * dot(d, tau) / H) * nf;
    }
    return g;
}

float3 gia_closest_point_on_triangle(const float3& a, const float3& b, const float3& c, const float3& p) {
    const float3 e1 = b - a;
    const float3 e2 = c - a;
    const float3 ap = p - a;
    const float d00 = dot(e1, e1);
    const float d01 = dot(e1, e2);
    const float d11 = dot(e2, e2);
    const float d20 = dot(ap, e1);
    const float d21 = dot(ap, e2);
    const float den = d00 * d11 - d01 * d01;
    float beta = 1.0f / 3.0f;
    float gamma = 1.0f / 3.0f;
    if (den != 0.0f) {
        beta = (d11 * d20 - d01 * d21) / den;
        gamma = (d00 * d21 - d01 * d20) / den;
    }
    const float alpha = 1.0f - beta - gamma;
    const auto in_unit = [](float w) { return w >= 0.0f && w <= 1.0f; };
    if (in_unit(alpha) && in_unit(beta) && in_unit(gamma)) return alpha * a + beta * b + gamma * c;
    if (alpha < 0.0f) return project_onto_edge(b, c, p);
    if (beta < 0.0f) return project_onto_edge(a, c, p);
    return project_onto_edge(a, b, p);
}

float3 gia_push(const float3& a, const float3& b, const float3& c, const float3& p) {
    const float3 delta = p - gia_closest_point_on_triangle(a, b, c, p);
    const float l2 = dot(delta, delta);
    if (!(l2 > 1e-20f) || !std::isfinite(l2)) return float3(0.0f);
    const float len = std::sqrt(l2);
    return delta / len * (0.001f + std::min(len, 0.001f));
}

ContourPushSum sum_contour_pushes(const HostUntanglingData& untangling, uint contour,
                                  const std::vector<float3>& pushes) {
    ContourPushSum sum;
    for (const uint p : untangling.intersection_contours[contour]) {
        if (p >= pushes.size()) continue;  // contours of an earlier list: not a current pair
        sum.motion += agrees_with_contour(untangling, p) ? pushes[p] : -pushes[p];
        sum.length_sum += length(pushes[p]);
    }
    return sum;
}

bool pushes_oppose(const ContourPushSum& sum, float min_agreement) {
    return sum.length_sum > 0.0f && length(sum.motion) < min_agreement * sum.length_sum;
}

std::vector<uint> host_resolve_ICM(HostCollisionData& collision, const HostUntanglingData& untangling,
                                   const HostMeshData& mesh, const HostSimulationData& sim,
                                   bool accumulate_ICM_correction) {
    const uint n = host_ef_pair_count(collision);
    EfPair* pairs = collision.narrow_phase_list_ef.data();
    const auto& indices = collision.narrow_phase_list_ef_indices;

    // Per pair: the gradient of its edge through its face, and its scaled direction.
    std::vector<float3> gradient(n, float3(0.0f));
    CpuParallel::parallel_for(0, n, [&](uint p) {
        EfPair& pair = pairs[p];
        if (clear_edge_end_pair(pair)) return;
        gradient[p] = icm_edge_face_gradient(mesh, sim.sa_x, indices[p].x, indices[p].y);
        set_ef_pair_dir(pair, icm_scaled_direction(gradient[p]));
        pair.scale = ef_pair_response_scale(mesh, indices[p].x, indices[p].y);
    });

    // Per contour: the sum of its pairs' gradients, each taken from the contour's first
    // pair's side, scaled once. (Summing the already scaled directions and scaling again
    // would shrink a contour's direction to about 0.01 of the sum of lengths below 0.01.)
    // A contour whose gradients cancel is held: its pairs get no response.
    const uint num_contours = static_cast<uint>(untangling.intersection_contours.size());
    std::vector<float3> average(num_contours, float3(0.0f));
    std::vector<uint> held;
    for (uint c = 0; c < num_contours; ++c) {
        const ContourPushSum sum = sum_contour_pushes(untangling, c, gradient);
        if (pushes_oppose(sum, icm_min_push_agreement)) {
            held.push_back(c);
            continue;
        }
        average[c] = icm_scaled_direction(sum.motion);
    }

    if (accumulate_ICM_correction) {
        // The contour's direction is the motion of its first pair's side against the other
        // side: a pair whose edge is on the other side takes it negated.
        CpuParallel::parallel_for(0, n, [&](uint p) {
            const float3 d = average[untangling.ef_pair_contour_index[p]];
            set_ef_pair_dir(pairs[p], agrees_with_contour(untangling, p) ? d : -d);
        });
    } else {
        // Each pair keeps the direction of its own edge against its own face, which is its own
        // already, whatever its side: negated, it would drive the pairs of one side deeper in.
        // A contour whose gradients cancel is held all the same. No motion of one side against
        // the other shortens its curve (a sheet through a closed body), so the pairs' own
        // pushes only pull the sheet toward opposite walls: it crumples, is never freed, and
        // its crossings grow on the way (a cloth through a turned box went from 90 to 109).
        for (const uint c : held) {
            for (const uint p : untangling.intersection_contours[c]) {
                if (p < n) set_ef_pair_dir(pairs[p], float3(0.0f));
            }
        }
    }
    // A gradient whose square passes the float range (an edge far longer than the scene's
    // start bounds allow, nearly in its face's plane) scales to NaN: positions a frame moved
    // there, so it is the frame's error.
    finish_records(collision, n, {false, false, "ICM gradient exists NAN", true});
    return held;
}

std::vector<uint> gia_contours_with_opposed_pushes(const HostUntanglingData& untangling,
                                                   const std::vector<float3>& pushes) {
    std::vector<uint> held;
    const auto& contours = untangling.intersection_contours;
    for (uint c = 0; c < contours.size() && c < untangling.contour_types.size(); ++c) {
        const ContourType type = untangling.contour_types[c].type;
        if (type == ContourType::Undefined || type == ContourType::BIBI) continue;
        if (pushes_oppose(sum_contour_pushes(untangling, c, pushes), gia_min_push_agreement)) held.push_back(c);
    }
    return held;
}

std::vector<bool> closed_mesh_objects(const HostMeshData& mesh) {
    const std::size_t objects = mesh.prefix_num_faces.empty() ? 0 : mesh.prefix_num_faces.size() - 1;
    std::vector<bool> closed(objects);
    for (std::size_t m = 0; m < objects; ++m) closed[m] = mesh.prefix_num_faces[m + 1] > mesh.prefix_num_faces[m];
    // An edge's object is its first vertex's (the edges' own object ids are not kept past
    // the initialisation).
    for (uint e = 0; e < mesh.edge_adj_faces.size() && e < mesh.sa_edges.size(); ++e) {
        if (mesh.edge_adj_faces[e].size() >= 2 || mesh.sa_edges[e].x >= mesh.sa_vert_mesh_index.size()) continue;
        const uint m = mesh.sa_vert_mesh_index[mesh.sa_edges[e].x];
        if (m < objects) closed[m] = false;
    }
    return closed;
}

bool contour_meets_closed_body(const HostUntanglingData& untangling, const HostCollisionData& collision,
                               const HostMeshData& mesh, const std::vector<bool>& closed, uint contour) {
    const auto on_closed = [&](const auto& object_of, uint i) {
        return i < object_of.size() && object_of[i] < closed.size() && closed[object_of[i]];
    };
    const uint n = host_ef_pair_count(collision);
    for (const uint p : untangling.intersection_contours[contour]) {
        if (p >= n) continue;
        const auto idx = CollisionPair::mask_ef_pair_indices(collision.narrow_phase_list_ef[p]);
        if (on_closed(mesh.sa_vert_mesh_index, idx[0]) || on_closed(mesh.sa_vert_mesh_index, idx[2])) return true;
    }
    return false;
}

std::vector<uint> contours_without_response(const HostUntanglingData& untangling, const HostCollisionData& collision) {
    const uint n = host_ef_pair_count(collision);
    std::vector<uint> out;
    const auto& contours = untangling.intersection_contours;
    for (uint c = 0; c < contours.size(); ++c) {
        const bool responds = std::any_of(contours[c].begin(), contours[c].end(),
                                          [&](uint p) { return p < n && collision.narrow_phase_list_ef[p].scale != 0.0f; });
        if (!responds) out.push_back(c);
    }
    return out;
}

std::vector<uint> host_resolve_GIA(HostCollisionData& collision, const HostUntanglingData& untangling,
                                   const HostMeshData& mesh, const HostSimulationData& sim) {
    const uint n = host_ef_pair_count(collision);
    EfPair* pairs = collision.narrow_phase_list_ef.data();
    const auto& indices = collision.narrow_phase_list_ef_indices;
    const auto& x = sim.sa_x;
    const auto& regions = untangling.vert_region_indices_csr;
    const uint nv = mesh.num_verts;

    // Per pair: push each edge vertex in its own side's region out of a face that touches the
    // opposite side's region.
    std::vector<float3> push(n, float3(0.0f));
    CpuParallel::parallel_for(0, n, [&](uint p) {
        EfPair& pair = pairs[p];
        if (clear_edge_end_pair(pair)) return;
        const auto idx = CollisionPair::mask_ef_pair_indices(pair);
        const uint side = untangling.ef_pair_mesh_index[p];
        const uint c = untangling.ef_pair_contour_index[p];
        const uint own = 2u * c + side;
        const uint opposite = 2u * c + (1u - side);
        float3 acc(0.0f);
        const bool face_in_opposite = vertex_has_region(regions, nv, idx[2], opposite) ||
                                      vertex_has_region(regions, nv, idx[3], opposite) ||
                                      vertex_has_region(regions, nv, idx[4], opposite);
        if (face_in_opposite) {
            for (uint k = 0; k < 2; ++k) {
                if (vertex_has_region(regions, nv, idx[k], own)) acc += gia_push(x[idx[2]], x[idx[3]], x[idx[4]], x[idx[k]]);
            }
        }
        push[p] = acc;
        set_ef_pair_dir(pair, acc);
        pair.scale = ef_pair_response_scale(mesh, indices[p].x, indices[p].y);
    });

    // Contours through a closed body whose pushes oppose each other get no response (see the
    // header).
    const auto& contours = untangling.intersection_contours;
    std::vector<uint> held = gia_contours_with_opposed_pushes(untangling, push);
    if (!held.empty()) {
        const std::vector<bool> closed = closed_mesh_objects(mesh);
        std::erase_if(held, [&](uint c) { return !contour_meets_closed_body(untangling, collision, mesh, closed, c); });
    }
    for (const uint c : held) {
        for (const uint p : contours[c]) {
            set_ef_pair_dir(pairs[p], float3(0.0f));
            pairs[p].scale = 0.0f;
        }
    }

    // BIBI contours: every pair moves along the line between the two boundary crossings,
    // side 1 toward the second crossing and side 0 away from it.
    for (std::size_t c = 0; c < contours.size() && c < untangling.contour_types.size(); ++c) {
        const ContourTypeInfo& info = untangling.contour_types[c];
        if (info.type != ContourType::BIBI || info.boundary_pairs.size() != 2) continue;
        uint l = info.boundary_pairs[0];
        uint m = info.boundary_pairs[1];
        if (untangling.ef_pair_mesh_index[l] == 1u && untangling.ef_pair_mesh_index[m] == 0u) std::swap(l, m);
        const auto point = [&](uint p) {
            const auto idx = CollisionPair::mask_ef_pair_indices(pairs[p]);
            const float t = pairs[p].bary[0];
            return t * x[idx[0]] + (1.0f - t) * x[idx[1]];
        };
        const float3 v = point(m) - point(l);
        const float l2 = dot(v, v);
        float3 D(0.0f);
        if (!std::isinf(l2) && l2 > 1e-12f) {
            const float len = std::sqrt(l2);
            D = v / len * std::min(len + 0.001f, 0.002f);
        }
        for (const uint r : contours[c]) set_ef_pair_dir(pairs[r], untangling.ef_pair_mesh_index[r] != 0u ? D : -D);
    }

    finish_records(collision, n, {true, true, "GIA-ICM gradient exists NAN", false});
    return held;
}

void add_untangling_terms(const HostCollisionData& collision, const HostSimulationData& sim, float sign,
                          UntanglingSystemTerms terms) {
    const uint n = host_ef_pair_count(collision);
    if (n == 0 || sign == 0.0f) return;
    const EfPair* pairs = collision.narrow_phase_list_ef.data();
    std::vector<PairShare> shares(n);
    CpuParallel::parallel_for(0, n, [&](uint p) {
        shares[p].rows = icm_pair_rows(pairs[p], sim.sa_vert_to_dof, sim.sa_scaled_model_x);
        shares[p].dir = ef_pair_dir(pairs[p]);
        shares[p].n_hat = icm_unit_direction(pairs[p]);
        shares[p].scale = pairs[p].scale;
    });
    const std::size_t rows_available = std::min(terms.cgB.size(), terms.cgA_diag.size());
    for (const PairShare& share : shares) {
        if (share.scale == 0.0f) continue;
        icm_pair_terms(share.rows, share.dir, share.n_hat, share.scale, sign, [&](uint row, const float3& g, const float3x3& h) {
            if (row >= rows_available) {
                compute::log_fatal("Untangling term for row {} beyond the {} rows of the system", row, rows_available);
            }
            terms.cgB[row] += g;
            terms.cgA_diag[row] += h;
        });
    }
}

}  // namespace qrl
