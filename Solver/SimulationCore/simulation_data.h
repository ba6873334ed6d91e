#pragma once
// SimulationData: the solver's state over degrees of freedom (DOFs). N = num_dof =
// S + 4B: DOFs 0..S-1 are the soft vertices themselves, affine body b owns DOFs S + 4b
// (translation) to S + 4b + 3 (the columns of its affine matrix). Per-DOF members have N
// entries, per-vertex members V = num_verts_total. SimulationData<std::vector> is the host
// instance, SimulationData<compute::Buffer> the device instance; host-only members are
// std::vector in both and stay empty on the device side.

#include "Compute/buffer.h"
#include "Solver/Core/float_n.h"
#include "Solver/Core/matrix_triplet.h"
#include "Solver/Core/xmatrix.h"
#include "Solver/SimulationCore/constitutions.h"
#include "Solver/SimulationCore/vertex_dof_flags.h"

#include <vector>

namespace qrl {

template <template <typename...> class Container>
struct SimulationData {
    // DOF state.
    Container<float3> sa_q_initial;      // restart state
    Container<float3> sa_v_initial;
    Container<float3> sa_q;              // current Newton iterate
    Container<float3> sa_v;
    Container<float3> sa_q_iter_start;
    Container<float3> sa_q_step_start;
    Container<float3> sa_q_tilde;        // inertial target
    Container<float3> sa_dq;             // Newton step
    Container<VertexProperty> sa_vert_property;
    std::vector<float3> sa_q_frame;      // kept between frames
    std::vector<float3> sa_v_frame;

    // Per-vertex images of the state.
    Container<float3> sa_scaled_model_x;  // body-frame coordinates of affine-body vertices
    Container<float3> sa_x_initial;
    Container<float3> sa_vert_v_initial;
    Container<float3> sa_x;
    Container<float3> sa_dx;
    Container<float3> sa_vert_v;
    Container<float3> sa_x_step_start;
    Container<float3> sa_x_iter_start;
    Container<VertexToDofMap> sa_vert_to_dof;
    Container<uint> sa_is_fixed;          // per DOF
    Container<DofProperty> sa_dof_property;
    std::vector<float3> sa_x_frame;
    std::vector<float3> sa_vert_v_frame;

    // Counts.
    uint num_verts_total = 0;
    uint num_verts_soft = 0;
    uint num_verts_rigid = 0;
    uint num_affine_bodies = 0;
    uint num_dof = 0;
    Container<uint> sa_num_dof;           // {num_dof}, for kernels

    Container<float> sa_system_energy;    // energy slots, 10240 floats
    Container<uint> sa_vert_affine_body_id;  // 0xFFFFFFFF for soft vertices
    Container<uint> sa_affine_body_mesh_id;

    // Collision-related per-vertex values.
    Container<uint> sa_collision_active_verts;
    Container<uint> sa_collision_active_edges;
    Container<uint> sa_collision_active_faces;
    Container<float> sa_vert_d_hat;
    Container<float> sa_vert_thickness;
    Container<float> sa_vert_friction_mu;

    // Constraint colouring.
    Container<uint2> sa_clustered_spring_edges;
    Container<float> sa_clustered_spring_rest_length;
    Container<uint4> sa_clustered_bending_edges;
    Container<float> sa_clustered_bending_rest_angle;
    Container<float4x4> sa_clustered_bending_q;
    uint num_spring_clusters = 0;
    Container<uint> spring_clusters_csr;
    Container<uint> spring_cluster_prefix;
    Container<float> sa_clustered_spring_aux;
    uint num_bending_clusters = 0;
    Container<uint> bending_clusters_csr;
    Container<uint> bending_cluster_prefix;
    Container<float> sa_clustered_bending_aux;
    uint num_dof_clusters = 0;
    Container<uint> dof_cluster_prefix;
    Container<uint> dof_clusters_csr;
    Container<uint> sa_dof_cluster_index;
    Container<float> sa_dof_cluster_aux;
    Container<XMatrix<4, 3>> sa_dof_cluster_aux_matrix;

    // Linear solve.
    std::vector<uint> sa_dof_locks;       // host spin locks, one word per DOF
    Container<float3> sa_cgX;
    Container<float3> sa_cgB;             // negative total gradient
    Container<float3x3> sa_cgA_diag;
    Container<MatrixTriplet3x3> sa_cgA_offdiag_triplet;
    Container<uint3> sa_cgA_offdiag_triplet_info;  // {row, column, flag word} per slot
    Container<float3x3> sa_cgMinv;
    Container<float3> sa_cgP;
    Container<float3> sa_cgQ;
    Container<float3> sa_cgR;
    Container<float3> sa_cgZ;
    Container<float> sa_block_result;     // two partial sums per block of 256 DOFs
    Container<float> sa_pcg_reduce_result;

    // Hessian sparsity.
    std::vector<std::vector<uint>> vert_adj_dofs;
    Container<uint> vert_adj_dofs_csr;

    // Element families.
    Constitutions::StretchSpring<Container> stretch_springs;
    Constitutions::StretchFace<Container> stretch_faces;
    Constitutions::BendingEdge<Container> bending_edges;
    Constitutions::AbdOrthogonality<Container> abd_orthogonality;
    Constitutions::StressTet<Container> stress_tets;
    Constitutions::AbdInertia<Container> abd_inertia;
    Constitutions::SoftInertia<Container> soft_inertia;
};

/// Calls f(name, member...) for every container member of the simulation records (host-only
/// vectors included, which stay empty in a device record), in declaration order; the element
/// family records are walked by visit_element_families.
template <typename F, typename... Records>
void for_each_simulation_data_member(F&& f, Records&... r) {
    f("sa_q_initial", r.sa_q_initial...);
    f("sa_v_initial", r.sa_v_initial...);
    f("sa_q", r.sa_q...);
    f("sa_v", r.sa_v...);
    f("sa_q_iter_start", r.sa_q_iter_start...);
    f("sa_q_step_start", r.sa_q_step_start...);
    f("sa_q_tilde", r.sa_q_tilde...);
    f("sa_dq", r.sa_dq...);
    f("sa_vert_property", r.sa_vert_property...);
    f("sa_q_frame", r.sa_q_frame...);
    f("sa_v_frame", r.sa_v_frame...);
    f("sa_scaled_model_x", r.sa_scaled_model_x...);
    f("sa_x_initial", r.sa_x_initial...);
    f("sa_vert_v_initial", r.sa_vert_v_initial...);
    f("sa_x", r.sa_x...);
    f("sa_dx", r.sa_dx...);
    f("sa_vert_v", r.sa_vert_v...);
    f("sa_x_step_start", r.sa_x_step_start...);
    f("sa_x_iter_start", r.sa_x_iter_start...);
    f("sa_vert_to_dof", r.sa_vert_to_dof...);
    f("sa_is_fixed", r.sa_is_fixed...);
    f("sa_dof_property", r.sa_dof_property...);
    f("sa_x_frame", r.sa_x_frame...);
    f("sa_vert_v_frame", r.sa_vert_v_frame...);
    f("sa_num_dof", r.sa_num_dof...);
    f("sa_system_energy", r.sa_system_energy...);
    f("sa_vert_affine_body_id", r.sa_vert_affine_body_id...);
    f("sa_affine_body_mesh_id", r.sa_affine_body_mesh_id...);
    f("sa_collision_active_verts", r.sa_collision_active_verts...);
    f("sa_collision_active_edges", r.sa_collision_active_edges...);
    f("sa_collision_active_faces", r.sa_collision_active_faces...);
    f("sa_vert_d_hat", r.sa_vert_d_hat...);
    f("sa_vert_thickness", r.sa_vert_thickness...);
    f("sa_vert_friction_mu", r.sa_vert_friction_mu...);
    f("sa_clustered_spring_edges", r.sa_clustered_spring_edges...);
    f("sa_clustered_spring_rest_length", r.sa_clustered_spring_rest_length...);
    f("sa_clustered_bending_edges", r.sa_clustered_bending_edges...);
    f("sa_clustered_bending_rest_angle", r.sa_clustered_bending_rest_angle...);
    f("sa_clustered_bending_q", r.sa_clustered_bending_q...);
    f("spring_clusters_csr", r.spring_clusters_csr...);
    f("spring_cluster_prefix", r.spring_cluster_prefix...);
    f("sa_clustered_spring_aux", r.sa_clustered_spring_aux...);
    f("bending_clusters_csr", r.bending_clusters_csr...);
    f("bending_cluster_prefix", r.bending_cluster_prefix...);
    f("sa_clustered_bending_aux", r.sa_clustered_bending_aux...);
    f("dof_cluster_prefix", r.dof_cluster_prefix...);
    f("dof_clusters_csr", r.dof_clusters_csr...);
    f("sa_dof_cluster_index", r.sa_dof_cluster_index...);
    f("sa_dof_cluster_aux", r.sa_dof_cluster_aux...);
    f("sa_dof_cluster_aux_matrix", r.sa_dof_cluster_aux_matrix...);
    f("sa_dof_locks", r.sa_dof_locks...);
    f("sa_cgX", r.sa_cgX...);
    f("sa_cgB", r.sa_cgB...);
    f("sa_cgA_diag", r.sa_cgA_diag...);
    f("sa_cgA_offdiag_triplet", r.sa_cgA_offdiag_triplet...);
    f("sa_cgA_offdiag_triplet_info", r.sa_cgA_offdiag_triplet_info...);
    f("sa_cgMinv", r.sa_cgMinv...);
    f("sa_cgP", r.sa_cgP...);
    f("sa_cgQ", r.sa_cgQ...);
    f("sa_cgR", r.sa_cgR...);
    f("sa_cgZ", r.sa_cgZ...);
    f("sa_block_result", r.sa_block_result...);
    f("sa_pcg_reduce_result", r.sa_pcg_reduce_result...);
    f("vert_adj_dofs", r.vert_adj_dofs...);
    f("vert_adj_dofs_csr", r.vert_adj_dofs_csr...);
}

using HostSimulationData = SimulationData<std::vector>;
using DeviceSimulationData = SimulationData<compute::Buffer>;

}  // namespace qrl
