/*
 * Builds the DOF layout of the host simulation record from the mesh data and the active element
 * lists. check_soft_dof_identity guards the precondition that soft DOF i is vertex i, which
 * init_dof_layout relies on when it copies rest states by index. init_dof_layout sizes and fills
 * the DOF and vertex arrays and flag words. init_affine_body_records runs after it and reads
 * num_verts_soft and sa_is_fixed to fill the per-body inertia and orthogonality records.
 */
#include "Solver/SimulationCore/dof_layout.h"

#include "Compute/log.h"
#include "Solver/SimulationCore/affine_body_mass_matrix.h"
#include "Solver/SimulationCore/rest_transform.h"
#include "Solver/Utils/cpu_parallel.h"

#include <fmt/format.h>

#include <stdexcept>
#include <variant>

namespace qrl::Initializer {
namespace {

// Above this many bodies the mass matrices are not logged.
constexpr uint kMaxLoggedBodies = 19;
constexpr uint kEnergySlots = 10240;

// Only the bits within mask_body_id are kept before the shift into the body-id field.
uint object_bits(uint object) { return (object & VertexProperty::mask_body_id) << VertexProperty::shift_body_id; }

}  // namespace

void check_soft_dof_identity(const std::vector<uint>& soft_verts) {
    const uint S = static_cast<uint>(soft_verts.size());
    for (uint i = 0; i < S; ++i) {
        // Example: {0, 1, 3} throws at i = 2.
        if (soft_verts[i] != i) {
            throw std::runtime_error(fmt::format(
                "Soft DOF {} maps to mesh vertex {}, but the DOF layout requires the identity mapping (soft mesh "
                "vertices must be the first {} global vertices). Materials sorting after Rigid (e.g. Rod) cannot be "
                "mixed with Rigid bodies in one scene.",
                i, soft_verts[i], S));
        }
    }
}

void init_dof_layout(const HostMeshData& m, const ActiveElementLists& active, HostSimulationData& sim) {
    const uint V = m.num_verts;
    const uint S = static_cast<uint>(active.soft_verts.size());
    const uint B = static_cast<uint>(active.affine_bodies.size());
    // Example: S = 100 and B = 2 give N = 108, with body 1 owning DOFs 104 to 107.
    const uint N = S + 4 * B;

    compute::log_info("Initialized energy element counts:");
    // Each count is shown beside the mesh total it is drawn from.
    compute::log_info("      num Stretch Spring = {} (<{})", active.springs.size(), m.num_edges);
    compute::log_info("      num Stretch Face   = {} (<{})", active.faces.size(), m.num_faces);
    compute::log_info("      num Bending Edge   = {} (<{})", active.hinges.size(), m.num_dihedral_edges);
    compute::log_info("      num Stress Tet     = {} (<{})", active.tets.size(), m.num_tets);
    compute::log_info("      num Affine Body    = {} (<{})", B, m.num_meshes);
    compute::log_info("      Total DOF   = {}, NumVertSoft = {}, NumAffineBodies = {}", N, S, B);
    compute::log_info("      Total Verts = {}, NumVertSoft = {}, NumVertRigid    = {}", V, S, V - S);

    sim.num_verts_total = V;
    sim.num_verts_soft = S;
    sim.num_verts_rigid = V - S;
    sim.num_affine_bodies = B;
    sim.num_dof = N;
    // A one-entry array holding N.
    sim.sa_num_dof.assign(1, N);

    const float3 zero(0.0f);
    // Every per-DOF state array gets N zero vectors; the per-vertex arrays below get V.
    for (auto* v : {&sim.sa_q_initial, &sim.sa_v_initial, &sim.sa_q, &sim.sa_v, &sim.sa_q_iter_start,
                    &sim.sa_q_step_start, &sim.sa_q_tilde, &sim.sa_dq, &sim.sa_q_frame, &sim.sa_v_frame}) {
        v->assign(N, zero);
    }
    sim.sa_is_fixed.assign(N, 0u);
    sim.sa_dof_property.assign(N, DofProperty{});
    for (auto* v : {&sim.sa_scaled_model_x, &sim.sa_x_initial, &sim.sa_vert_v_initial, &sim.sa_x, &sim.sa_dx,
                    &sim.sa_vert_v, &sim.sa_x_step_start, &sim.sa_x_iter_start, &sim.sa_x_frame,
                    &sim.sa_vert_v_frame}) {
        v->assign(V, zero);
    }
    sim.sa_vert_to_dof.assign(V, VertexToDofMap{});
    sim.sa_vert_property.assign(V, VertexProperty{});
    sim.sa_vert_affine_body_id.assign(V, absent_index);

    // Soft DOF i takes vertex i's rest state, which holds only under the identity that
    // check_soft_dof_identity enforces.
    CpuParallel::parallel_for(0, S, [&](uint i) {
        sim.sa_q_initial[i] = m.sa_rest_x[i];
        sim.sa_v_initial[i] = m.sa_rest_v[i];
    });

    for (uint b = 0; b < B; ++b) {
        const uint o = active.affine_bodies[b];
        const uint d = S + 4 * b;
        const float4x4 rotation = make_rest_transform(float3(0.0f), m.sa_mesh_rotation[o], float3(1.0f));
        sim.sa_q_initial[d] = m.sa_mesh_translation[o];
        // DOFs d + 1 to d + 3 take the xyz part of rotation[0] to rotation[2], the body's rest
        // rotation built without translation or scale; the body's velocities start at zero.
        for (int k = 1; k <= 3; ++k) sim.sa_q_initial[d + k] = float3(rotation[k - 1]);
        for (int k = 0; k <= 3; ++k) sim.sa_v_initial[d + k] = zero;
    }

    // Every vertex, soft or rigid, keeps its own rest position, velocity and scaled model
    // position.
    CpuParallel::parallel_for(0, V, [&](uint v) {
        sim.sa_x_initial[v] = m.sa_rest_x[v];
        sim.sa_vert_v_initial[v] = m.sa_rest_v[v];
        sim.sa_scaled_model_x[v] = m.sa_scaled_model_x[v];
    });

    CpuParallel::parallel_set(sim.sa_vert_property, VertexProperty{});
    CpuParallel::parallel_set(sim.sa_dof_property, DofProperty{});

    // Soft vertex v maps to DOF v, and its fixed state goes into the vertex word, the DOF word and
    // sa_is_fixed.
    CpuParallel::parallel_for(0, S, [&](uint v) {
        const bool fixed = m.sa_vert_is_fixed[v] != 0u;
        sim.sa_vert_property[v].value = object_bits(m.sa_vert_mesh_index[v]) | (fixed ? VertexProperty::flag_is_fixex : 0u);
        sim.sa_vert_to_dof[v].value = v;
        sim.sa_dof_property[v].value = fixed ? DofProperty::flag_is_fixex : 0u;
        sim.sa_is_fixed[v] = fixed ? 1u : 0u;
    });

    for (uint b = 0; b < B; ++b) {
        const uint o = active.affine_bodies[b];
        const uint d = S + 4 * b;
        const uint first = m.prefix_num_verts[o], last = m.prefix_num_verts[o + 1];
        bool pinned = false;
        // A body is pinned if any of its vertices is fixed; the scan stops at the first fixed one.
        for (uint v = first; v < last && !pinned; ++v) pinned = m.sa_vert_is_fixed[v] != 0u;
        const uint fixed_bit = pinned ? 1u : 0u;
        // Every vertex of the body maps to the body's first DOF d, flagged rigid, and records body
        // index b; soft vertices keep absent_index.
        for (uint v = first; v < last; ++v) {
            sim.sa_vert_property[v].value = VertexProperty::flag_is_rigid_body | object_bits(o) | fixed_bit;
            sim.sa_vert_to_dof[v].value = d | VertexToDofMap::flag_is_rigid_body;
            sim.sa_vert_affine_body_id[v] = b;
        }
        for (uint k = 0; k < 4; ++k) {
            // Slot k is stored in the body-slot field, and only slot 0, the translation p, carries
            // the translation flag; all four DOFs share the body's pin state.
            uint word = DofProperty::flag_is_rigid_body | (k << DofProperty::shift_body_slot) | fixed_bit;
            if (k == 0) word |= DofProperty::flag_is_translation_dof;
            sim.sa_dof_property[d + k].value = word;
            sim.sa_is_fixed[d + k] = fixed_bit;
        }
    }

    // The energy slots are zeroed at a fixed count that does not depend on the scene.
    sim.sa_system_energy.assign(kEnergySlots, 0.0f);
}

void init_affine_body_records(const std::vector<WorldData>& world_data, const HostMeshData& m,
                              const ActiveElementLists& active, HostSimulationData& sim) {
    // Relies on init_dof_layout having already set num_verts_soft and sa_is_fixed.
    const uint S = sim.num_verts_soft;
    const uint B = static_cast<uint>(active.affine_bodies.size());
    auto& inertia = sim.abd_inertia;
    auto& ortho = sim.abd_orthogonality;
    sim.sa_affine_body_mesh_id.assign(B, 0u);
    inertia.dofs.assign(B, uint4(0u));
    inertia.pin_stiffness.assign(B, 0.0f);
    inertia.mass_matrix.assign(B, float4x4(0.0f));
    ortho.dofs.assign(B, uint3(0u));
    ortho.stiffness.assign(B, 0.0f);
    ortho.volume.assign(B, 0.0f);

    for (uint b = 0; b < B; ++b) {
        const uint o = active.affine_bodies[b];
        const uint d = S + 4 * b;
        const WorldData& world = world_data[o];
        sim.sa_affine_body_mesh_id[b] = o;
        // The inertia record covers all four DOFs; the orthogonality record covers only the three
        // columns of A.
        inertia.dofs[b] = uint4(d, d + 1, d + 2, d + 3);
        ortho.dofs[b] = uint3(d + 1, d + 2, d + 3);
        inertia.mass_matrix[b] = affine_body_mass_matrix(world, m, o);

        float pin_stiffness = 1.0f;
        // sa_is_fixed[d] holds the pin state of the whole body. A pinned body takes the stiffness
        // of its first fixed vertex; an unpinned one keeps 1.
        if (sim.sa_is_fixed[d] == 1u) {
            for (uint v = m.prefix_num_verts[o]; v < m.prefix_num_verts[o + 1]; ++v) {
                if (m.sa_vert_is_fixed[v] != 0u) {
                    pin_stiffness = m.sa_vert_fixed_stiffness[v];
                    break;
                }
            }
        }
        inertia.pin_stiffness[b] = pin_stiffness;
        // std::get throws std::bad_variant_access when the object's material is not a
        // RigidMaterial.
        ortho.stiffness[b] = std::get<RigidMaterial>(world.physics_material).stiffness;
        ortho.volume[b] = m.sa_mesh_volume[o];

        if (B <= kMaxLoggedBodies) {
            const float4x4& M = inertia.mass_matrix[b];
            compute::log_info("Affine Body {} Mass Matrix : ", b);
            // M is symmetric: row r equals column r.
            for (int r = 0; r < 4; ++r) compute::log_info("Affine Body {} Mass Matrix : {}", b, float4(M[r]));
        }
    }
}

}  // namespace qrl::Initializer
