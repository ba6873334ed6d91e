#include "Solver/SimulationCore/affine_body_mass_matrix.h"

#include <algorithm>

namespace qrl::Initializer {
namespace {

struct Moments {
    float mass = 0.0f;
    float3 first = float3(0.0f);
    float3x3 second = float3x3(0.0f);
};

Moments lumped_vertex_moments(const HostMeshData& m, uint object) {
    Moments r;
    for (uint v = m.prefix_num_verts[object]; v < m.prefix_num_verts[object + 1]; ++v) {
        const float mv = m.sa_vert_mass[v];
        const float3 X = m.sa_scaled_model_x[v];
        r.mass += mv;
        r.first += mv * X;
        r.second += mv * outer_product(X, X);
    }
    return r;
}

// Divergence theorem over the closed surface: each face (X0, X1, X2) with the origin forms
// a signed tetrahedron of volume D / 6, D = det(X0, X1, X2), whose moments are exact.
Moments solid_moments_from_surface(const HostMeshData& m, uint object, float density) {
    Moments r;
    for (uint f = m.prefix_num_faces[object]; f < m.prefix_num_faces[object + 1]; ++f) {
        const uint3 abc = m.sa_faces[f];
        const float3 x0 = m.sa_scaled_model_x[abc.x], x1 = m.sa_scaled_model_x[abc.y], x2 = m.sa_scaled_model_x[abc.z];
        const float D = glm::dot(x0, glm::cross(x1, x2));
        const float3 s = x0 + x1 + x2;
        r.mass += density * D / 6.0f;
        r.first += (density * D / 24.0f) * s;
        r.second += (density * D / 120.0f) *
                    (outer_product(x0, x0) + outer_product(x1, x1) + outer_product(x2, x2) + outer_product(s, s));
    }
    return r;
}

}  // namespace

float4x4 affine_body_mass_matrix(const WorldData& world, const HostMeshData& mesh, uint object) {
    const MaterialCommon& material = material_common(world.physics_material);
    const bool has_tets = mesh.prefix_num_tets[object + 1] > mesh.prefix_num_tets[object];
    Moments r;
    if (material.is_shell || has_tets) {
        r = lumped_vertex_moments(mesh, object);
    } else {
        // A given body mass overrides the density, as it does for the object's mass.
        const float density =
            material.mass != 0.0f ? mesh.sa_mesh_mass[object] / mesh.sa_mesh_volume[object] : material.density;
        r = solid_moments_from_surface(mesh, object, density);
    }
    constexpr float kFloor = 1.1920929e-7f;
    float4x4 M(0.0f);
    M[0][0] = std::max(r.mass, kFloor);
    for (int i = 0; i < 3; ++i) {
        M[0][i + 1] = r.first[i];
        M[i + 1][0] = r.first[i];
        for (int j = 0; j < 3; ++j) M[i + 1][j + 1] = r.second[i][j];
    }
    for (int i = 1; i < 4; ++i) M[i][i] = std::max(M[i][i], kFloor);
    return M;
}

}  // namespace qrl::Initializer
