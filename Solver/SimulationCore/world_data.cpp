#include "Solver/SimulationCore/world_data.h"

#include "Compute/log.h"
#include "Solver/MeshIO/mesh_reader.h"
#include "Solver/MeshIO/surface_edges.h"
#include "Solver/SimulationCore/rest_transform.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <limits>
#include <stdexcept>

namespace qrl::Initializer {

namespace {

float3 to_float3(const std::array<float, 3>& p) { return float3(p[0], p[1], p[2]); }

}  // namespace

void WorldData::load_mesh_from_array(const std::vector<std::array<float, 3>>& vertices,
                                     const std::vector<std::array<uint, 3>>& triangles) {
    // Positions, faces and the edges built from them are replaced; the mesh's other members
    // (texture coordinates, material names, tetrahedra, ...) are kept, except the lists
    // parallel to the faces, which would describe faces that are gone.
    SimMesh::TriangleMeshData loaded = mesh;
    loaded.positions = vertices;
    loaded.faces = triangles;
    loaded.face_normal_indices.clear();
    loaded.face_uv_indices.clear();
    loaded.face_material_ids.clear();
    SimMesh::extract_edges_from_surface(loaded.faces, loaded.edges, loaded.dihedral_edges, true);
    replace_mesh(std::move(loaded));
}

void WorldData::load_mesh_from_path(std::string_view path) {
    SimMesh::TriangleMeshData loaded;
    if (!SimMesh::read_mesh_file(path, loaded)) {
        throw std::runtime_error(fmt::format("Cannot read mesh file '{}'", path));
    }
    replace_mesh(std::move(loaded));
}

void WorldData::replace_mesh(SimMesh::TriangleMeshData&& loaded) {
    // A new mesh that cannot be scaled (non-finite positions) is refused and the previous
    // mesh, with its scaling, stays as it was.
    SimMesh::TriangleMeshData previous_mesh = std::move(mesh);
    const float previous_factor = auto_scale_factor;
    const float3 previous_center = auto_scale_center;
    mesh = std::move(loaded);
    auto_scale_factor = 1.0f;
    auto_scale_center = float3(0.0f);
    try {
        apply_auto_scaling_if_needed();
    } catch (...) {
        mesh = std::move(previous_mesh);
        auto_scale_factor = previous_factor;
        auto_scale_center = previous_center;
        throw;
    }
}

void WorldData::get_rest_positions(std::vector<std::array<float, 3>>& out) const {
    const float4x4 m = make_rest_transform(translation, rotation, scale);
    out.resize(mesh.positions.size());
    for (std::size_t i = 0; i < mesh.positions.size(); ++i) {
        const float3 w = apply_rest_transform(m, to_float3(mesh.positions[i]));
        out[i] = {w.x, w.y, w.z};
    }
}

std::vector<std::array<float, 3>> WorldData::get_rest_positions() const {
    std::vector<std::array<float, 3>> out;
    get_rest_positions(out);
    return out;
}

void WorldData::set_auto_scaling(bool enabled) {
    if (enabled == use_auto_scaling) return;
    if (!enabled) undo_auto_scaling();
    use_auto_scaling = enabled;
    try {
        apply_auto_scaling_if_needed();
    } catch (...) {
        use_auto_scaling = !enabled;  // a mesh that cannot be measured stays unscaled and the switch off
        throw;
    }
}

void WorldData::apply_auto_scaling_if_needed() {
    if (!use_auto_scaling || mesh.positions.empty()) return;
    undo_auto_scaling();

    float3 lo(std::numeric_limits<float>::max());
    float3 hi(-std::numeric_limits<float>::max());
    for (const auto& p : mesh.positions) {
        const float3 v = to_float3(p);
        if (!std::isfinite(v.x) || !std::isfinite(v.y) || !std::isfinite(v.z)) {
            throw std::runtime_error(fmt::format("Mesh '{}' contains a non-finite vertex position.", name));
        }
        lo = glm::min(lo, v);
        hi = glm::max(hi, v);
    }
    const float3 extent = glm::abs(scale) * (hi - lo);
    const float span = std::max(extent.x, std::max(extent.y, extent.z));
    if (!std::isfinite(span)) {
        throw std::runtime_error(fmt::format("Mesh '{}' has a non-finite span while applying auto scaling.", name));
    }
    if (span <= 1.5f) return;

    constexpr float kTargetSpan = 0.5f;
    const float factor = kTargetSpan / span;
    if (!std::isfinite(1.0f / factor)) {
        // Spans near the float limit give a factor whose inverse overflows: undoing the
        // scaling would turn every position into an infinity.
        throw std::runtime_error(
            fmt::format("Mesh '{}' spans {} m: its auto scaling by {} could not be undone.", name, span, factor));
    }
    const float3 center = (lo + hi) / 2.0f;
    for (auto& p : mesh.positions) {
        const float3 v = center + factor * (to_float3(p) - center);
        p = {v.x, v.y, v.z};
    }
    auto_scale_factor = factor;
    auto_scale_center = center;
    compute::log_info("Auto-scaled mesh '{}' from max span {} m to {} m (factor {}).", name, span, kTargetSpan,
                      factor);
}

void WorldData::undo_auto_scaling() {
    if (auto_scale_factor == 1.0f) return;
    const float factor = auto_scale_factor;
    if (!(factor > 0.0f) || !std::isfinite(factor)) {
        // Only apply_auto_scaling_if_needed sets the factor, always to a positive finite value.
        compute::log_fatal("Mesh '{}' has invalid auto-scaling factor {}.", name, factor);
    }
    const float inverse = 1.0f / factor;
    const float3 center = auto_scale_center;
    for (auto& p : mesh.positions) {
        const float3 v = center + inverse * (to_float3(p) - center);
        p = {v.x, v.y, v.z};
    }
    auto_scale_factor = 1.0f;
    auto_scale_center = float3(0.0f);
}

}  // namespace qrl::Initializer
