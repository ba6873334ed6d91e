/*
 * Derives per-vertex contact parameters from the rest geometry and the materials, and selects
 * which vertices, edges and faces take part in collision. min_rest_distances gives each vertex its
 * smallest nearby rest distance, which caps the thickness and barrier distance taken from the
 * object's material. The scene parameters only feed a logged estimate of the barrier force.
 */
#include "Solver/SimulationCore/init_collision_data.h"

#include "Compute/log.h"
#include "Solver/SimulationCore/active_indices.h"
#include "Solver/SimulationCore/contact_math.h"
#include "Solver/SimulationCore/scene_params.h"
#include "Solver/Utils/cpu_parallel.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace qrl::Initializer {
namespace {

// Start value for vertices with no unpinned edge or triangle; it leaves their thickness and
// activation distance set by the material alone.
constexpr float kUnreached = 1e10f;

// Distance of a from the line through b and c; a nearly degenerate side (squared length
// at most 1e-8) measures from its midpoint.
float altitude(const float3& a, const float3& b, const float3& c) {
    const float3 bc = c - b;
    const float len2 = glm::dot(bc, bc);
    // Projects a onto the infinite line, not the segment: a = (0, 1, 0), b = (0, 0, 0) and c = (2,
    // 0, 0) give t = 0 and distance 1.
    const float t = len2 > 1e-8f ? glm::dot(a - b, bc) / len2 : 0.5f;
    return glm::length(a - ((1.0f - t) * b + t * c));
}

// The smallest rest distance around every vertex over its unpinned edges and triangles.
std::vector<float> min_rest_distances(const HostMeshData& m) {
    std::vector<float> d(m.num_verts, kUnreached);
    const auto& x = m.sa_rest_x;
    const auto pinned = [&](uint v) { return m.sa_vert_is_fixed[v] == 1u; };
    for (uint e = 0; e < m.num_edges; ++e) {
        const uint2 ab = m.sa_edges[e];
        if (pinned(ab.x) || pinned(ab.y)) continue;
        const float l = glm::length(x[ab.x] - x[ab.y]);
        d[ab.x] = std::min(d[ab.x], l);
        d[ab.y] = std::min(d[ab.y], l);
    }
    for (uint f = 0; f < m.num_faces; ++f) {
        const uint3 abc = m.sa_faces[f];
        if (pinned(abc.x) || pinned(abc.y) || pinned(abc.z)) continue;
        const float3 a = x[abc.x], b = x[abc.y], c = x[abc.z];
        // The triangle's smallest altitude, capped at 1e4, is applied to all three corners.
        const float h = std::min({1e4f, altitude(a, b, c), altitude(b, c, a), altitude(c, a, b)});
        for (int j = 0; j < 3; ++j) d[abc[j]] = std::min(d[abc[j]], h);
    }
    return d;
}

}  // namespace

void init_collision_data(const std::vector<WorldData>& world_data, HostMeshData* mesh_data,
                         HostSimulationData* sim_data, HostCollisionData*) {
    const SceneParams& params = get_scene_params();
    const HostMeshData& m = *mesh_data;
    HostSimulationData& s = *sim_data;
    const uint V = m.num_verts;

    s.sa_collision_active_verts = fn_get_active_indices(
        [&](uint v) {
            // Active vertices are those outside tetrahedral objects, plus tetrahedral vertices
            // that touch a face, so interior tetrahedral vertices are left out.
            return m.sa_vert_simulation_type[v] != static_cast<uint>(Material::MaterialType::Tetrahedral) ||
                   !m.vert_adj_faces[v].empty();
        },
        V);
    // A bitset gives the edge test constant-time membership; an edge is active only when both of
    // its ends are.
    std::vector<std::uint64_t> active_bits((V + 63) / 64, 0);
    for (const uint v : s.sa_collision_active_verts) active_bits[v / 64] |= std::uint64_t{1} << (v % 64);
    const auto is_active = [&](uint v) { return (active_bits[v / 64] >> (v % 64)) & 1u; };
    s.sa_collision_active_faces = fn_get_active_indices([](uint) { return true; }, m.num_faces);
    s.sa_collision_active_edges = fn_get_active_indices(
        [&](uint e) { return is_active(m.sa_edges[e].x) && is_active(m.sa_edges[e].y); }, m.num_edges);

    const std::vector<float> min_distance = min_rest_distances(m);
    std::vector<const MaterialCommon*> materials(world_data.size());
    for (std::size_t k = 0; k < world_data.size(); ++k) materials[k] = &material_common(world_data[k].physics_material);
    s.sa_vert_d_hat.assign(V, 0.0f);
    s.sa_vert_thickness.assign(V, 0.0f);
    s.sa_vert_friction_mu.assign(V, 0.0f);
    CpuParallel::parallel_for(0, V, [&](uint v) {
        const MaterialCommon& material = *materials[m.sa_vert_mesh_index[v]];
        // e is the clearance budget. The thickness takes half the contact offset when that is
        // below e, else half of e, and d_hat takes at most what remains. For example, a minimum
        // distance of 0.01 gives e = 0.009. A contact offset of 0.004 then gives t = 0.002 and
        // d_hat at most 0.007, while an offset of 0.03 gives t = 0.0045 and d_hat at most 0.0045.
        const float e = 0.9f * min_distance[v];
        const float h = 0.5f * material.contact_offset;
        const float t = h < e ? h : 0.5f * e;
        s.sa_vert_thickness[v] = t;
        s.sa_vert_d_hat[v] = std::min(material.d_hat, e - t);
        s.sa_vert_friction_mu[v] = material.friction_mu;
    });

    const float kappa = params.stiffness_collision;
    const float d_hat = params.d_hat;
    const float d = 1e-5f;
    // The force at a fixed 1e-5 separation is used for the log only; nothing stored depends on it.
    const float force = -kappa * barrier_first_derivative(d, d_hat);
    float area_sum = 0.0f;
    for (uint v = 0; v < V; ++v) area_sum += m.sa_rest_vert_area[v];
    const float avg_area = area_sum / static_cast<float>(V);
    compute::log_info(
        "Max force per area can provided by kappa {:1.2e} in d_hat {:1.2e}m and min_dist {:1.2e}m = {:1.2e}N "
        "(Multiplied by avgArea {:6.5f} = {}N) ",
        kappa, d_hat, d, force, avg_area, force * avg_area);
}

}  // namespace qrl::Initializer
