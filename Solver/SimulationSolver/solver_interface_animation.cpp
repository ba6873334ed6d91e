// Animation targets of pinned vertices and pinned rigid bodies, and the bookkeeping around
// every frame: target velocities before it, persistent state after it, and the restart.

#include "Solver/SimulationSolver/solver_interface.h"

#include "Solver/SimulationCore/rest_transform.h"
#include "Solver/Utils/checked_copy.h"

#include <cmath>
#include <limits>
#include <fmt/format.h>
#include <stdexcept>

namespace qrl {

namespace {

float3 to_float3(const std::array<float, 3>& a) { return float3(a[0], a[1], a[2]); }

std::array<float, 3> to_array(const float3& v) { return {v.x, v.y, v.z}; }

bool all_within(const std::array<float, 3>& a, float bound) {
    return std::fabs(a[0]) <= bound && std::fabs(a[1]) <= bound && std::fabs(a[2]) <= bound;
}

// A target reaches the Newton system as a velocity, so it must be a finite point; a target
// position beyond the coordinate range would give velocities and inertia forces whose
// squares leave the float range. Angles only need to be finite.
void require_finite(const std::array<float, 3>& a, const char* what) {
    if (!all_within(a, std::numeric_limits<float>::max())) {
        throw std::runtime_error(fmt::format("The {} ({}, {}, {}) is not finite.", what, a[0], a[1], a[2]));
    }
}
void require_in_range(const std::array<float, 3>& a, const char* what) {
    require_finite(a, what);
    if (!all_within(a, max_abs_coordinate)) {
        throw std::runtime_error(fmt::format("The {} ({}, {}, {}) is out of range: every coordinate must lie within +-{} m.",
                                             what, a[0], a[1], a[2], max_abs_coordinate));
    }
}

}  // namespace

uint SolverInterface::checked_sorted_index(uint registration_id) const {
    const uint k = query_sorted_index_from_registration_id(registration_id);
    if (k == invalid_id) throw std::runtime_error(fmt::format("Invalid registration_id {}. Out of range.", registration_id));
    return k;
}

void SolverInterface::init_animation() {
    per_vertex_animation_index.clear();
    per_body_animation_index.clear();
    per_vertex_animations.clear();
    per_body_animations.clear();
    const MeshData<std::vector>& mesh = *host_mesh_data;
    const SimulationData<std::vector>& sim = *host_sim_data;
    for (uint k = 0; k < world_data.size(); ++k) {
        const Initializer::WorldData& w = world_data[k];
        if (w.fixed_point_indices.empty()) continue;
        const uint o = mesh.prefix_num_verts[k];
        const uint n = mesh.prefix_num_verts[k + 1] - o;
        if (w.simulation_type == Material::MaterialType::Rigid) {
            // One target per body, addressed by its translation DOF.
            const uint v = w.fixed_point_indices.front();
            if (v >= n) throw std::runtime_error("Vertex ID out of range in get_rest_position");
            Animation::PerBodyAnimation body;
            body.dof_index = sim.sa_vert_to_dof[o + v].dof_index();
            body.translation = to_array(w.translation);
            body.rotation = to_array(w.rotation);
            body.scale = {1.0f, 1.0f, 1.0f};
            per_body_animation_index[k] = static_cast<uint>(per_body_animations.size());
            per_body_animations.push_back(body);
            continue;
        }
        for (const uint v : w.fixed_point_indices) {
            if (v >= n) throw std::runtime_error("Vertex ID out of range in get_rest_position");
            // The rest position is the object transform applied to the mesh position, so an
            // untouched target equals the vertex's initial position.
            per_vertex_animation_index[o + v] = static_cast<uint>(per_vertex_animations.size());
            per_vertex_animations.push_back({o + v, to_array(mesh.sa_rest_x[o + v])});
        }
    }
}

void SolverInterface::physics_step_prev_operation() {
    if (host_sim_data == nullptr) throw std::runtime_error("Solver data not initialized. Call init_data() first.");
    SimulationData<std::vector>& sim = *host_sim_data;
    const float h = scene_params->implicit_dt;
    // The pinned velocities are the only persistent state written here; their previous
    // values are kept, in the order of the writes, for undo_physics_step_prev_operation.
    frame_start_pinned_velocities.clear();
    for (const Animation::PerVertexAnimation& a : per_vertex_animations) {
        frame_start_pinned_velocities.push_back(sim.sa_v_frame[a.vid]);
        sim.sa_v_frame[a.vid] = (to_float3(a.position) - sim.sa_q_frame[a.vid]) / h;
    }
    for (const Animation::PerBodyAnimation& b : per_body_animations) {
        const float4x4 m =
            Initializer::make_rest_transform(to_float3(b.translation), to_float3(b.rotation), to_float3(b.scale));
        const uint d = b.dof_index;
        for (uint j = 0; j < 4; ++j) frame_start_pinned_velocities.push_back(sim.sa_v_frame[d + j]);
        sim.sa_v_frame[d] = (float3(m[3]) - sim.sa_q_frame[d]) / h;
        for (uint j = 1; j <= 3; ++j) sim.sa_v_frame[d + j] = (float3(m[j - 1]) - sim.sa_q_frame[d + j]) / h;
    }
    CpuParallel::checked_copy(sim.sa_q_frame, sim.sa_q_step_start);
    CpuParallel::checked_copy(sim.sa_v_frame, sim.sa_v);
    // The frame records its path in use_gpu as it starts; an undone frame puts it back.
    frame_start_use_gpu = scene_params->use_gpu;
}

void SolverInterface::undo_physics_step_prev_operation() {
    SimulationData<std::vector>& sim = *host_sim_data;
    // Put back in reverse order, so a DOF written twice ends with its value before both.
    auto saved = frame_start_pinned_velocities.rbegin();
    for (auto b = per_body_animations.rbegin(); b != per_body_animations.rend(); ++b) {
        for (uint j = 4; j-- > 0;) sim.sa_v_frame[b->dof_index + j] = *saved++;
    }
    for (auto a = per_vertex_animations.rbegin(); a != per_vertex_animations.rend(); ++a) sim.sa_v_frame[a->vid] = *saved++;
    scene_params->use_gpu = frame_start_use_gpu;
}

void SolverInterface::physics_step_post_operation() {
    if (host_sim_data == nullptr) throw std::runtime_error("Solver data not initialized. Call init_data() first.");
    SimulationData<std::vector>& sim = *host_sim_data;
    CpuParallel::checked_copy(sim.sa_x, sim.sa_x_frame);
    CpuParallel::checked_copy(sim.sa_vert_v, sim.sa_vert_v_frame);
    CpuParallel::checked_copy(sim.sa_q, sim.sa_q_frame);
    CpuParallel::checked_copy(sim.sa_v, sim.sa_v_frame);
    scene_params->current_frame += 1;
    // A frame without the untangling pass leaves no pass of its own; the last one's contours
    // and responses would describe edge-face pairs this frame no longer has.
    if (!scene_params->use_self_collision || !scene_params->use_untangling) forget_untangling_pass();
}

void SolverInterface::forget_untangling_pass() {
    if (intersection_resolver != nullptr) intersection_resolver->clear_pass_results();
}

void SolverInterface::restart_system() {
    if (host_sim_data == nullptr) return;  // nothing to restore before data initialisation
    SimulationData<std::vector>& sim = *host_sim_data;
    CpuParallel::checked_copy(sim.sa_x_initial, sim.sa_x_frame);
    CpuParallel::checked_copy(sim.sa_vert_v_initial, sim.sa_vert_v_frame);
    CpuParallel::checked_copy(sim.sa_q_initial, sim.sa_q_frame);
    CpuParallel::checked_copy(sim.sa_v_initial, sim.sa_v_frame);
    checked_use_floor = false;  // the floor may have moved since the initial positions were checked
    forget_untangling_pass();  // its pairs belong to positions the restart left
}

uint SolverInterface::checked_vertex_animation_slot(uint registration_id, uint local_vid,
                                                   const std::array<float, 3>& position) const {
    const uint k = checked_sorted_index(registration_id);
    const uint g = query_global_vid_from_registration_id_and_local_vid(registration_id, local_vid);
    if (g == invalid_id) {
        throw std::runtime_error(
            fmt::format("Invalid local_vid {} for registration_id {}. Out of range.", local_vid, registration_id));
    }
    const auto it = per_vertex_animation_index.find(g);
    if (it == per_vertex_animation_index.end()) {
        throw std::runtime_error(fmt::format(
            "Vertex {} in mesh {} (Sorted = {}) is not a pinned vertex. Cannot update position.", local_vid,
            registration_id, k));
    }
    require_in_range(position, "target position");
    return it->second;
}

void SolverInterface::update_per_vertex_animation(uint registration_id, uint local_vid,
                                                  const std::array<float, 3>& position) {
    per_vertex_animations[checked_vertex_animation_slot(registration_id, local_vid, position)].position = position;
}

void SolverInterface::update_object_vertex_animation_targets(uint registration_id, const Positions& positions) {
    const Initializer::WorldData& w = world_data[checked_sorted_index(registration_id)];
    if (positions.size() != w.mesh.positions.size()) {
        throw std::runtime_error("positions vertex count does not match registered object vertex count");
    }
    for (const uint v : w.fixed_point_indices) checked_vertex_animation_slot(registration_id, v, positions[v]);
    for (const uint v : w.fixed_point_indices) update_per_vertex_animation(registration_id, v, positions[v]);
}

void SolverInterface::update_per_body_animation(uint registration_id, const std::array<float, 3>& translation,
                                                const std::array<float, 3>& rotation) {
    const uint k = checked_sorted_index(registration_id);
    const auto it = per_body_animation_index.find(k);
    if (it == per_body_animation_index.end()) {
        throw std::runtime_error(fmt::format("Mesh {} (SortedIdx = {}) is not a pinned rigid body. Cannot update state.",
                                             registration_id, k));
    }
    require_in_range(translation, "target translation");
    require_finite(rotation, "target rotation");
    per_body_animations[it->second].translation = translation;
    per_body_animations[it->second].rotation = rotation;
}

void SolverInterface::update_default_animations() {
    const float t = scene_params->implicit_dt * static_cast<float>(scene_params->current_frame);
    std::vector<Animation::PerVertexAnimation> targets;
    for (const Initializer::WorldData& w : world_data) {
        if (w.fixed_point_indices.empty()) continue;
        if (w.simulation_type == Material::MaterialType::Rigid) {
            Animation::PerBodyAnimation body;
            w.update_default_body_animations(t, body);
            update_per_body_animation(w.registration_id, body.translation, body.rotation);
            continue;
        }
        w.update_default_vertex_animations(t, targets);
        for (const Animation::PerVertexAnimation& a : targets) update_per_vertex_animation(w.registration_id, a.vid, a.position);
    }
}

}  // namespace qrl
