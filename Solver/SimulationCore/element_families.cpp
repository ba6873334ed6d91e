/*
 * Decides which mesh primitives become simulation elements and fills their rest data.
 * select_active_elements tests every edge, face, dihedral edge, tetrahedron, object and vertex
 * against the owning object's material alternative and against pinning, since an element whose
 * vertices are all pinned is dropped. Faces and hinges must also pass a geometry test, and the
 * number left out is logged. fill_element_families then writes element i of each family from the
 * i-th entry of its active list, so both calls need the same world data and mesh. Its std::get
 * lookups rely on the selection having admitted only matching materials, and the affine-body list
 * is produced here but not read by fill_element_families.
 */
#include "Solver/SimulationCore/element_families.h"

#include "Compute/log.h"
#include "Solver/Core/dihedral_angle.h"
#include "Solver/Core/triangle_area.h"
#include "Solver/SimulationCore/active_indices.h"
#include "Solver/Utils/cpu_parallel.h"

#include <algorithm>
#include <cmath>
#include <variant>

namespace qrl::Initializer {
namespace {

using Material::ConstitutiveBendingModelCloth;
using Material::ConstitutiveModelRod;
using Material::ConstitutiveStretchModelCloth;

// Cloth with the Spring stretch model or a rod with the Spring model; every other material gets no
// springs.
bool gets_springs(const PhysicsMaterial& material) {
    if (const auto* cloth = std::get_if<ClothMaterial>(&material)) {
        return cloth->stretch_model == ConstitutiveStretchModelCloth::Spring;
    }
    if (const auto* rod = std::get_if<RodMaterial>(&material)) return rod->model == ConstitutiveModelRod::Spring;
    return false;
}

// Only cloth with the FEM_BW98 stretch model gets membrane faces, so a Spring cloth has edges but
// no faces.
bool gets_stretch_faces(const PhysicsMaterial& material) {
    const auto* cloth = std::get_if<ClothMaterial>(&material);
    return cloth != nullptr && cloth->stretch_model == ConstitutiveStretchModelCloth::FEM_BW98;
}

// Any cloth bending model except Empty gets hinges, so dihedral and quadratic hinges share one
// family.
bool gets_hinges(const PhysicsMaterial& material) {
    const auto* cloth = std::get_if<ClothMaterial>(&material);
    return cloth != nullptr && cloth->bending_model != ConstitutiveBendingModelCloth::Empty;
}

bool uses_quadratic_bending(const PhysicsMaterial& material) {
    const auto* cloth = std::get_if<ClothMaterial>(&material);
    return cloth != nullptr && cloth->bending_model == ConstitutiveBendingModelCloth::QuadraticBending;
}

// Lame parameters (mu, lambda) of Young's modulus E and Poisson ratio nu, times a factor.
float2 lame_parameters(double E, double nu, double factor) {
    // Computed in double and narrowed at the end; e.g. E = 1e6, nu = 0.3, factor 1 gives mu ≈
    // 384615 and lambda = 3e5 / 0.52 ≈ 576923; lambda grows without bound as nu nears 0.5.
    const double mu = E / (2.0 * (1.0 + nu)) * factor;
    const double lambda = E * nu / ((1.0 + nu) * (1.0 - 2.0 * nu)) * factor;
    return float2(static_cast<float>(mu), static_cast<float>(lambda));
}

// dot / |cross| is |u||v|cos θ over |u||v|sin θ, the cotangent of the angle between u and v.
float cotangent(const float3& u, const float3& v) { return glm::dot(u, v) / glm::length(glm::cross(u, v)); }

// The 4-vector of cotangent weights of a hinge (x0, x1 the hinge, x2 and x3 the wings)
// whose outer product, scaled by 3 / (A1 + A2), is the quadratic bending matrix. Applied to
// the four positions of a flat hinge it gives the zero vector.
float4 cotangent_weights(const float3& x0, const float3& x1, const float3& x2, const float3& x3) {
    // c01, c02 are the cotangents at x0 in the two wing triangles, c03, c04 those at x1. E.g. x0 =
    // 0, x1 = (1,0,0), x2 = (0,1,0), x3 = (0,-1,0) gives k = (2, 0, -1, -1), and 2·x0 − x2 − x3 =
    // 0.
    const float3 e0 = x1 - x0, e1 = x2 - x0, e2 = x3 - x0, e3 = x2 - x1, e4 = x3 - x1;
    const float c01 = cotangent(e0, e1), c02 = cotangent(e0, e2);
    const float c03 = cotangent(-e0, e3), c04 = cotangent(-e0, e4);
    return float4(c03 + c04, c01 + c02, -c01 - c03, -c02 - c04);
}

}  // namespace

bool is_valid_hinge(const std::vector<float3>& rest_x, const uint4& hinge) {
    const std::size_t n = rest_x.size();
    // Indices are range-checked before any rest_x read, and a repeated index rejects the hinge.
    for (int i = 0; i < 4; ++i) {
        if (hinge[i] >= n) return false;
        for (int j = i + 1; j < 4; ++j) {
            if (hinge[i] == hinge[j]) return false;
        }
    }
    const float3 x0 = rest_x[hinge.x], x1 = rest_x[hinge.y], x2 = rest_x[hinge.z], x3 = rest_x[hinge.w];
    const float3 e = x1 - x0;
    // na and nb are the wing normals; their squared norms against 1e-20 are the doubled areas
    // against 1e-10. Each test is a ">=" comparison, so a NaN fails it.
    const float3 na = glm::cross(e, x2 - x0);
    const float3 nb = glm::cross(x3 - x0, e);
    return glm::dot(na, na) >= 1e-20f && glm::dot(e, e) >= 1e-12f && glm::dot(nb, nb) >= 1e-20f;
}

bool is_degenerate_rest_triangle(const float3& a, const float3& b, const float3& c) {
    const float3 n = glm::cross(b - a, c - a);
    const float n2 = glm::dot(n, n);
    const float l2 = std::max({glm::dot(b - a, b - a), glm::dot(c - a, c - a), glm::dot(c - b, c - b)});
    // Written as !(…) so that NaN counts as degenerate. E.g. a = 0, b = (1,0,0), c = (0.5,1e-7,0):
    // n2 = 1e-14, l2 = 1, and 1e-14 > 1e-12 fails, so the triangle is degenerate.
    return !(n2 >= 1e-20f && n2 > 1e-12f * l2 * l2);
}

float spring_stiffness(const PhysicsMaterial& material) {
    if (const auto* cloth = std::get_if<ClothMaterial>(&material)) {
        const double E = cloth->youngs_modulus, nu = cloth->poisson_ratio, h = cloth->thickness;
        // E.g. E = 1e5, nu = 0.25, thickness 0.001: 1e5 / 2.5 · 0.001 = 40.
        return static_cast<float>(E / (2.0 * (1.0 + nu)) * h);
    }
    if (const auto* rod = std::get_if<RodMaterial>(&material)) {
        const double shear_modulus = rod->twisting_stiffness, diameter = 2.0 * static_cast<double>(rod->radius);
        return static_cast<float>(shear_modulus * diameter);
    }
    return 0.0f;
}

ActiveElementLists select_active_elements(const std::vector<WorldData>& world_data, const HostMeshData& m) {
    const auto material_of = [&](uint object) -> const PhysicsMaterial& { return world_data[object].physics_material; };
    // A vertex counts as pinned when its fixed flag is nonzero.
    const auto pinned = [&](uint v) { return m.sa_vert_is_fixed[v] != 0u; };
    const auto& x = m.sa_rest_x;
    ActiveElementLists active;

    active.springs = fn_get_active_indices(
        [&](uint e) {
            const uint2 ab = m.sa_edges[e];
            // A spring is dropped only when both endpoints are pinned; one free end keeps it.
            return gets_springs(material_of(m.sa_edge_mesh_index[e])) && !(pinned(ab.x) && pinned(ab.y));
        },
        m.num_edges);

    // Faces of stretch-face objects that are not fully pinned; the degenerate ones among
    // them are left out and counted.
    const auto face_candidate = [&](uint f) {
        const uint3 abc = m.sa_faces[f];
        return gets_stretch_faces(material_of(m.sa_face_mesh_index[f])) &&
               !(pinned(abc.x) && pinned(abc.y) && pinned(abc.z));
    };
    const auto face_degenerate = [&](uint f) {
        const uint3 abc = m.sa_faces[f];
        return is_degenerate_rest_triangle(x[abc.x], x[abc.y], x[abc.z]);
    };
    active.faces = fn_get_active_indices([&](uint f) { return face_candidate(f) && !face_degenerate(f); },
                                         m.num_faces);
    // Recounts with the same two tests, so the warning counts only faces that would otherwise have
    // become elements, not pinned or non-membrane ones.
    const uint degenerate_faces = CpuParallel::parallel_for_and_reduce_sum<uint>(
        0, m.num_faces, [&](uint f) { return face_candidate(f) && face_degenerate(f) ? 1u : 0u; });
    if (degenerate_faces > 0) {
        compute::log_warning("Skipped {} stretch face(s) whose rest triangle has zero or near-zero area.",
                             degenerate_faces);
    }

    active.hinges = fn_get_active_indices(
        [&](uint d) {
            const uint4 h = m.sa_dihedral_edges[d];
            // The validity test runs before the pin test and also guards the rest_x reads.
            return gets_hinges(material_of(m.sa_dihedral_edge_mesh_index[d])) && is_valid_hinge(x, h) &&
                   !(pinned(h.x) && pinned(h.y) && pinned(h.z) && pinned(h.w));
        },
        m.num_dihedral_edges);
    // Unlike the face count, this counts invalid dihedral edges of every object, whatever its
    // material or pinning.
    const uint invalid_hinges = CpuParallel::parallel_for_and_reduce_sum<uint>(
        0, m.num_dihedral_edges, [&](uint d) { return is_valid_hinge(x, m.sa_dihedral_edges[d]) ? 0u : 1u; });
    if (invalid_hinges > 0) {
        compute::log_warning("Skipped {} invalid dihedral edge(s) with repeated vertices or degenerate geometry.",
                             invalid_hinges);
    }

    active.tets = fn_get_active_indices(
        [&](uint t) {
            const uint4 abcd = m.sa_tetrahedrons[t];
            return std::holds_alternative<TetMaterial>(material_of(m.sa_tet_mesh_index[t])) &&
                   !(pinned(abcd.x) && pinned(abcd.y) && pinned(abcd.z) && pinned(abcd.w));
        },
        m.num_tets);

    // These are object indices, one per object with a rigid material, with no pin test.
    active.affine_bodies = fn_get_active_indices(
        [&](uint object) { return std::holds_alternative<RigidMaterial>(material_of(object)); }, m.num_meshes);
    // Pinned soft vertices stay in the list; fill_element_families gives them their pin stiffness.
    active.soft_verts = fn_get_active_indices(
        [&](uint v) { return m.sa_vert_simulation_type[v] != static_cast<uint>(Material::MaterialType::Rigid); },
        m.num_verts);
    return active;
}

// Each family is resized to its active count before its parallel loop, and iteration i writes only
// slot i.
void fill_element_families(const std::vector<WorldData>& world_data, const HostMeshData& m,
                           const ActiveElementLists& active, HostSimulationData& sim) {
    const auto& x = m.sa_rest_x;
    const auto material_of = [&](uint object) -> const PhysicsMaterial& { return world_data[object].physics_material; };

    auto& springs = sim.stretch_springs;
    const uint num_springs = static_cast<uint>(active.springs.size());
    springs.edges.resize(num_springs);
    springs.rest_length.resize(num_springs);
    springs.stiffness.resize(num_springs);
    CpuParallel::parallel_for(0, num_springs, [&](uint i) {
        const uint e = active.springs[i];
        const uint2 ab = m.sa_edges[e];
        springs.edges[i] = ab;
        // The 1e-6 floor keeps the rest length positive when the endpoints coincide.
        springs.rest_length[i] = std::max(glm::length(x[ab.x] - x[ab.y]), 1e-6f);
        springs.stiffness[i] = spring_stiffness(material_of(m.sa_edge_mesh_index[e]));
    });

    auto& faces = sim.stretch_faces;
    const uint num_faces = static_cast<uint>(active.faces.size());
    faces.faces.resize(num_faces);
    faces.rest_area.resize(num_faces);
    faces.mu_lambda.resize(num_faces);
    faces.rest_inverse.resize(num_faces);
    CpuParallel::parallel_for(0, num_faces, [&](uint i) {
        const uint f = active.faces[i];
        const uint3 abc = m.sa_faces[f];
        // t1 lies along e1 and t2 is perpendicular in the triangle's plane. E.g. e1 = (2,0,0), e2
        // = (0,3,0): columns (2,0), (0,3), inverse diag(0.5, 1/3), rest area 3. Degenerate
        // triangles were filtered out, so the inverse exists.
        const float3 e1 = x[abc.y] - x[abc.x], e2 = x[abc.z] - x[abc.x];
        const float3 n = glm::cross(e1, e2);
        const float3 t1 = glm::normalize(e1);
        const float3 t2 = glm::normalize(glm::cross(n, t1));
        // Columns: the two rest edges in the triangle's own frame (t1, t2).
        const float2x2 rest_edges(float2(glm::dot(t1, e1), glm::dot(t2, e1)), float2(glm::dot(t1, e2), glm::dot(t2, e2)));
        const auto& cloth = std::get<ClothMaterial>(material_of(m.sa_face_mesh_index[f]));
        faces.faces[i] = abc;
        faces.rest_area[i] = 0.5f * glm::length(n);
        faces.rest_inverse[i] = glm::inverse(rest_edges);
        // The Lamé parameters are scaled by the cloth thickness, giving per-area membrane moduli.
        faces.mu_lambda[i] = lame_parameters(cloth.youngs_modulus, cloth.poisson_ratio, cloth.thickness);
    });

    auto& hinges = sim.bending_edges;
    const uint num_hinges = static_cast<uint>(active.hinges.size());
    hinges.edges.resize(num_hinges);
    hinges.rest_angle.resize(num_hinges);
    hinges.bending_stiffness.resize(num_hinges);
    hinges.bending_weight.resize(num_hinges);
    // The quadratic bending matrices (64 bytes a hinge) exist only where a hinge's material
    // uses the quadratic model; the dihedral model never reads them.
    const bool quadratic = std::any_of(active.hinges.begin(), active.hinges.end(), [&](uint d) {
        return uses_quadratic_bending(material_of(m.sa_dihedral_edge_mesh_index[d]));
    });
    hinges.quadratic_bending_matrix.assign(quadratic ? num_hinges : 0, float4x4(0.0f));
    CpuParallel::parallel_for(0, num_hinges, [&](uint i) {
        const uint d = active.hinges[i];
        const uint4 h = m.sa_dihedral_edges[d];
        const float3 x0 = x[h.x], x1 = x[h.y], x2 = x[h.z], x3 = x[h.w];
        const float angle = signed_dihedral_angle(x0, x1, x2, x3);
        const float area1 = triangle_area(x0, x1, x2), area2 = triangle_area(x0, x1, x3);
        hinges.edges[i] = h;
        hinges.rest_angle[i] = angle;
        hinges.bending_stiffness[i] = std::get<ClothMaterial>(material_of(m.sa_dihedral_edge_mesh_index[d])).area_bending_stiffness;
        // E.g. two wings of area 0.5 on a unit hinge give (0.5 + 0.5) / 3 = 1/3.
        hinges.bending_weight[i] = (area1 + area2) / (3.0f * glm::length(x0 - x1));
        if (quadratic) {
            const float4 k = cotangent_weights(x0, x1, x2, x3);
            // With the hinge example above, k = (2, 0, -1, -1) and the scale is 3 / 1, so the
            // matrix is 3·k kᵀ.
            hinges.quadratic_bending_matrix[i] = (3.0f / (area1 + area2)) * glm::outerProduct(k, k);
        }
    });

    auto& tets = sim.stress_tets;
    const uint num_tets = static_cast<uint>(active.tets.size());
    tets.tets.resize(num_tets);
    tets.rest_volume.resize(num_tets);
    tets.mu_lambda.resize(num_tets);
    tets.rest_inverse.resize(num_tets);
    CpuParallel::parallel_for(0, num_tets, [&](uint i) {
        const uint t = active.tets[i];
        const uint4 abcd = m.sa_tetrahedrons[t];
        const float3 a = x[abcd.x];
        // Columns are the three edges from vertex a; the determinant, and so the rest volume, is
        // signed by vertex order. E.g. a = 0 with unit-axis vertices gives volume 1/6 and inverse
        // I.
        const float3x3 dm(x[abcd.y] - a, x[abcd.z] - a, x[abcd.w] - a);
        const auto& tet = std::get<TetMaterial>(material_of(m.sa_tet_mesh_index[t]));
        tets.tets[i] = abcd;
        tets.rest_volume[i] = glm::determinant(dm) / 6.0f;
        tets.rest_inverse[i] = glm::inverse(dm);
        // Unlike faces, tetrahedra take no thickness factor.
        tets.mu_lambda[i] = lame_parameters(tet.youngs_modulus, tet.poisson_ratio, 1.0);
    });

    auto& inertia = sim.soft_inertia;
    const uint num_soft = static_cast<uint>(active.soft_verts.size());
    inertia.vertices.resize(num_soft);
    inertia.mass.resize(num_soft);
    inertia.pin_stiffness.resize(num_soft);
    CpuParallel::parallel_for(0, num_soft, [&](uint i) {
        const uint v = active.soft_verts[i];
        inertia.vertices[i] = v;
        inertia.mass[i] = m.sa_vert_mass[v];
        // A free soft vertex gets pin stiffness 1.0; a pinned one gets its own fixed stiffness.
        inertia.pin_stiffness[i] = m.sa_vert_is_fixed[v] != 0u ? m.sa_vert_fixed_stiffness[v] : 1.0f;
    });
}

}  // namespace qrl::Initializer
