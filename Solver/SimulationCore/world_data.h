#pragma once
// One scene object before simulation: name, triangle mesh, rest transform, simulation
// type, material, pinned vertices with their scripted motion, and the bookkeeping that
// registration and sorting add. A solver keeps its own copies of registered objects.

#include "Solver/Core/float_n.h"
#include "Solver/MeshIO/triangle_mesh_data.h"
#include "Solver/SimulationCore/animation.h"
#include "Solver/SimulationCore/default_animation.h"
#include "Solver/SimulationCore/fixed_points.h"
#include "Solver/SimulationCore/material.h"

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qrl::Initializer {

/// Stiffness of a pin when the caller names none (the scene loader and both Python pin
/// methods). The pin's inertia term is weighted by it, so it must dwarf a vertex's own
/// inertia: a weight near 1 holds no better than a free vertex and the pin falls.
inline constexpr float default_fixed_point_stiffness = 1e6f;

struct WorldData {
    std::string name = "unnamed";
    float3 translation = float3(0.0f);
    float3 rotation = float3(0.0f);  // Euler angles in radians about x, y, z
    float3 scale = float3(1.0f);
    bool use_auto_scaling = false;
    PhysicsMaterial physics_material = ClothMaterial{};
    std::vector<uint> fixed_point_indices;                          // pinned vertices
    std::vector<float> fixed_point_stiffness;                       // parallel to fixed_point_indices
    std::vector<FixedPointDefaultAnimation> fixed_point_animations;  // one per pin added by a request
    Material::MaterialType simulation_type = Material::MaterialType::Cloth;
    SimMesh::TriangleMeshData mesh;  // model space (auto-scaled when scaling applies)
    uint face_orientation = 0;       // 0 not set, 1 along the triangle winding, 2 reversed
    uint registration_id = absent_index;
    uint sorted_index = absent_index;
    float auto_scale_factor = 1.0f;
    float3 auto_scale_center = float3(0.0f);

    // ---- mesh and rest transform ----

    /// Replaces positions and triangles (taken as given) and rebuilds edges and dihedral
    /// records; automatic scaling is undone before and re-applied after. The mesh's other
    /// members keep their values, except the per-face normal, texture and material index
    /// lists, which are cleared. When the new mesh cannot be scaled the call throws
    /// std::runtime_error and the previous mesh stays.
    void load_mesh_from_array(const std::vector<std::array<float, 3>>& vertices,
                              const std::vector<std::array<uint, 3>>& triangles);
    /// Replaces the mesh by the OBJ file at `path`. Throws std::runtime_error, keeping the
    /// current mesh, when the file cannot be read.
    void load_mesh_from_path(std::string_view path);
    /// Makes `loaded` (model-space positions) the object's mesh and applies auto scaling;
    /// when that throws, the previous mesh and its scaling are kept.
    void replace_mesh(SimMesh::TriangleMeshData&& loaded);
    /// The mesh positions mapped by the rest transform, in order.
    void get_rest_positions(std::vector<std::array<float, 3>>& out) const;
    std::vector<std::array<float, 3>> get_rest_positions() const;

    // ---- automatic scaling: meshes wider than 1.5 m (after `scale`) shrink to 0.5 m ----

    void set_auto_scaling(bool enabled);
    /// Scales the positions about their box centre when scaling is on and the scaled span
    /// exceeds 1.5 m. Throws std::runtime_error for non-finite positions or span, and for a
    /// span so large that the factor's inverse is not finite (the scaling could not be undone).
    void apply_auto_scaling_if_needed();
    /// Restores the unscaled positions.
    void undo_auto_scaling();

    // ---- pinned vertices ----

    /// Selects vertices by the request's method and pins them with `stiffness` and the
    /// request's motion template. Throws std::runtime_error for None or an unknown method,
    /// and for indices outside the mesh.
    void add_fixed_point_info(const MakeFixedPointsInterface& request, float stiffness);
    /// Pins every listed index in list order (no deduplication). Throws
    /// std::runtime_error, pinning nothing, when an index is not below the vertex count.
    void set_pinned_verts_from_indices(const std::vector<uint>& indices, float stiffness,
                                       const FixedPointDefaultAnimation& animation);
    /// Pins every vertex index i, ascending, for which pred(i) holds.
    void set_pinned_verts_from_functions(const std::function<bool(uint)>& pred, float stiffness,
                                         const FixedPointDefaultAnimation& animation);
    /// Pins every vertex, ascending, whose coordinates normalised to the mesh's bounding
    /// box (model space, flat axes mapping to 0) satisfy pred.
    void set_pinned_verts_from_norm_position(const std::function<bool(const float3&)>& pred, float stiffness,
                                             const FixedPointDefaultAnimation& animation);

    // ---- scripted motion of pinned vertices ----

    /// One target per entry of fixed_point_animations: its vertex and its rest position
    /// moved by the template at time t. `out` is resized.
    void update_default_vertex_animations(float t, std::vector<Animation::PerVertexAnimation>& out) const;
    /// The object's translation moved by the first template at time t, with the object's
    /// rotation; throws std::runtime_error when the object has no template.
    void update_default_body_animations(float t, Animation::PerBodyAnimation& out) const;
};

}  // namespace qrl::Initializer
