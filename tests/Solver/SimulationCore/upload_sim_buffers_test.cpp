/*
 * Tests that Initializer::upload_sim_buffers copies each host simulation array to the device byte
 * for byte. It also checks that the upload creates the per-DOF and per-vertex state buffers at the
 * host lengths, gives an element family with no elements no device buffers, and on a second upload
 * keeps same-length device storage while following new lengths. uploadable_record fills every
 * member with distinct values, then builds the element adjacency and sizes the host Newton
 * scratch, so those are present for the upload to copy. The macros wrap test::device_equals_host
 * so a failure names the member it checked. A last test checks that resize_pcg_data sizes the
 * conjugate-gradient work vectors on host and device.
 */
#include "Solver/SimulationCore/element_adjacency.h"
#include "Solver/SimulationCore/pcg_data.h"
#include "Solver/SimulationCore/upload_sim_buffers.h"

#include "support/element_layout_fixtures.h"
#include "support/kernel_test_device.h"

#include <gtest/gtest.h>

#include <vector>

namespace qrl {
namespace {

// Each affine body in these records has 8 vertices, and the map below gives a body 4 DOFs. With 6
// soft vertices and 1 body that is 6 + 8 = 14 vertices and 6 + 4 = 10 DOFs, the counts the first
// test expects.
constexpr uint kVertsPerBody = 8;

// Builds a vector of n values by calling f on each index, which it passes as uint so the lambdas
// below can do their arithmetic in uint.
template <typename T, typename F>
std::vector<T> filled(std::size_t n, F f) {
    std::vector<T> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = f(static_cast<uint>(i));
    return v;
}

/// A host record as the Initializer leaves it: `soft` cloth vertices with springs, faces and
/// a hinge, `bodies` affine bodies of 8 vertices each, no tetrahedra; distinct values
/// everywhere so that a misplaced upload shows.
HostSimulationData uploadable_record(uint soft, uint bodies) {
    // The fixture supplies num_dof, which is read on the next line; every other member is set
    // here.
    HostSimulationData sim = test::make_layout_record(soft, bodies);
    const uint n = sim.num_dof;
    // Soft vertices plus 8 per body: (6, 1) gives 14 and (9, 2) gives 25.
    const uint v = soft + kVertsPerBody * bodies;
    sim.num_verts_soft = soft;
    sim.num_verts_rigid = kVertsPerBody * bodies;
    sim.num_verts_total = v;
    sim.sa_num_dof = {n};
    sim.sa_q_initial = filled<float3>(n, [](uint i) { return float3(float(i), 0.5f, -float(i)); });
    sim.sa_v_initial = filled<float3>(n, [](uint i) { return float3(0.25f * float(i)); });
    // Every third DOF is fixed so that the uploaded flag array is not uniform.
    sim.sa_is_fixed = filled<uint>(n, [](uint i) { return i % 3 == 0 ? 1u : 0u; });
    sim.sa_dof_property = filled<DofProperty>(n, [](uint i) { return DofProperty{i * 7u}; });
    sim.sa_x_initial = filled<float3>(v, [](uint i) { return float3(1.0f, float(i), 2.0f); });
    sim.sa_vert_v_initial = filled<float3>(v, [](uint i) { return float3(-float(i)); });
    sim.sa_scaled_model_x = filled<float3>(v, [](uint i) { return float3(float(i), float(i), 3.0f); });
    // A soft vertex maps to the DOF with its own index. A body vertex maps to its body's first
    // DOF, soft + 4k, with bit 31 set to mark it rigid. For example, with soft = 6, vertex 13 lies
    // in body 0 and maps to 6 | 0x80000000.
    sim.sa_vert_to_dof = filled<VertexToDofMap>(v, [&](uint i) {
        return i < soft ? VertexToDofMap{i} : VertexToDofMap{(soft + 4 * ((i - soft) / kVertsPerBody)) | 0x80000000u};
    });
    // The index goes into the upper half-word, where VertexProperty keeps its body id.
    sim.sa_vert_property = filled<VertexProperty>(v, [](uint i) { return VertexProperty{i << 16}; });
    // The first test checks that the device energy buffer keeps this host length of 10240.
    sim.sa_system_energy.assign(10240, 0.0f);
    // Soft vertices carry 0xFFFFFFFFu, and a body vertex carries its body index (i - soft) / 8.
    // The cloth-only test checks the all-0xFFFFFFFFu case.
    sim.sa_vert_affine_body_id =
        filled<uint>(v, [&](uint i) { return i < soft ? 0xFFFFFFFFu : (i - soft) / kVertsPerBody; });
    sim.sa_affine_body_mesh_id = filled<uint>(bodies, [](uint b) { return b + 1; });

    auto& springs = sim.stretch_springs;
    // The springs, faces and hinge use vertices 0 to 3, so the record needs at least 4 soft
    // vertices; every call here passes 5 or more.
    springs.edges = {uint2(0, 1), uint2(1, 2), uint2(2, 3), uint2(3, 0)};
    springs.rest_length = {1.0f, 1.5f, 2.0f, 2.5f};
    springs.stiffness = {10.0f, 20.0f, 30.0f, 40.0f};
    auto& faces = sim.stretch_faces;
    faces.faces = {uint3(0, 1, 2), uint3(0, 2, 3)};
    faces.rest_area = {0.5f, 0.25f};
    faces.mu_lambda = {float2(1, 2), float2(3, 4)};
    faces.rest_inverse = {float2x2(1, 2, 3, 4), float2x2(5, 6, 7, 8)};
    auto& hinges = sim.bending_edges;
    hinges.edges = {uint4(0, 2, 1, 3)};
    hinges.rest_angle = {0.3f};
    hinges.bending_stiffness = {0.01f};
    hinges.bending_weight = {0.7f};
    hinges.quadratic_bending_matrix = {float4x4(2.0f)};
    sim.soft_inertia.mass = filled<float>(soft, [](uint i) { return 0.1f * float(i + 1); });
    sim.soft_inertia.pin_stiffness = filled<float>(soft, [](uint) { return 1.0f; });
    sim.abd_inertia.mass_matrix = filled<float4x4>(bodies, [](uint b) { return float4x4(float(b + 1)); });
    sim.abd_inertia.pin_stiffness = filled<float>(bodies, [](uint b) { return float(b) + 0.5f; });
    sim.abd_orthogonality.volume = filled<float>(bodies, [](uint b) { return float(b) + 2.0f; });
    sim.abd_orthogonality.stiffness = filled<float>(bodies, [](uint b) { return float(b) + 3.0f; });
    // Runs after all element lists above are set, so the adjacency the upload copies matches them.
    Initializer::init_element_adjacency(&sim);
    Initializer::size_host_newton_scratch(sim);  // the host holds scratch: the upload copies it
    return sim;
}

// Compares the device member d.member with host.member on dev.stream and names the member on
// failure. It needs locals called dev and d in scope.
#define EXPECT_UPLOADED_FROM(host, member) \
    EXPECT_TRUE(test::device_equals_host(dev.stream, d.member, (host).member)) << #member
// The common case, where the host record is the local h.
#define EXPECT_UPLOADED(member) EXPECT_UPLOADED_FROM(h, member)
/// The Newton scratch members of a family (gradients and Hessian blocks, or rank-one
/// factors) hold the host bytes on the device; the head members a rank-one family leaves
/// empty get no device buffer.
template <typename Record, typename DeviceRecord>
void expect_scratch_uploaded(compute::Stream& stream, const Record& h, const DeviceRecord& d) {
    // visit_newton_scratch calls the lambda once for each matching pair of host and device scratch
    // members.
    Record::visit_newton_scratch(
        [&](const auto& hm, const auto& dm) { EXPECT_TRUE(test::device_equals_host(stream, dm, hm)) << h.log_name; }, h,
        d);
    // A rank-one family keeps its factors in the scratch, so its gradient and Hessian heads must
    // get no device buffer.
    if constexpr (Record::factored_hessian) {
        EXPECT_FALSE(d.gradients.valid()) << h.log_name;
        EXPECT_FALSE(d.hessians.valid()) << h.log_name;
    }
}

// For an element family: triplet offsets, scratch and CSR adjacency are copied, while the device
// list vert_adj_elements stays empty.
#define EXPECT_HEAD_UPLOADED(record)                    \
    EXPECT_UPLOADED(record.offdiag_triplet_offsets);    \
    expect_scratch_uploaded(dev.stream, h.record, d.record); \
    EXPECT_UPLOADED(record.vert_adj_elements_csr);      \
    EXPECT_TRUE(d.record.vert_adj_elements.empty())
// For a family with no elements: none of its four head buffers is created.
#define EXPECT_NO_DEVICE_BUFFERS(record)                           \
    EXPECT_FALSE(d.record.offdiag_triplet_offsets.valid()) << #record; \
    EXPECT_FALSE(d.record.gradients.valid()) << #record;               \
    EXPECT_FALSE(d.record.hessians.valid()) << #record;                \
    EXPECT_FALSE(d.record.vert_adj_elements_csr.valid()) << #record

// 6 soft vertices and 1 body: 14 vertices and 10 DOFs.
TEST(SimulationDataUpload, EveryUploadedBufferHoldsTheHostBytes) {
    HostSimulationData h = uploadable_record(6, 1);
    DeviceSimulationData d;
    test::KernelTestDevice dev;
    Initializer::upload_sim_buffers(dev.device, dev.stream, &h, &d);

    EXPECT_EQ(d.num_verts_total, 14u);
    EXPECT_EQ(d.num_verts_soft, 6u);
    EXPECT_EQ(d.num_verts_rigid, 8u);
    EXPECT_EQ(d.num_affine_bodies, 1u);
    // 6 soft DOFs plus the body's 4.
    EXPECT_EQ(d.num_dof, 10u);

    EXPECT_UPLOADED(sa_num_dof);
    EXPECT_UPLOADED(sa_q_initial);
    EXPECT_UPLOADED(sa_v_initial);
    EXPECT_UPLOADED(sa_is_fixed);
    EXPECT_UPLOADED(sa_dof_property);
    EXPECT_UPLOADED(sa_x_initial);
    EXPECT_UPLOADED(sa_vert_v_initial);
    EXPECT_UPLOADED(sa_scaled_model_x);
    EXPECT_UPLOADED(sa_vert_to_dof);
    EXPECT_UPLOADED(sa_vert_property);
    EXPECT_UPLOADED(sa_cgA_offdiag_triplet);
    EXPECT_UPLOADED(sa_cgA_offdiag_triplet_info);
    EXPECT_UPLOADED(vert_adj_dofs_csr);
    EXPECT_UPLOADED(sa_vert_affine_body_id);
    EXPECT_UPLOADED(sa_affine_body_mesh_id);

    EXPECT_UPLOADED(stretch_springs.edges);
    EXPECT_UPLOADED(stretch_springs.rest_length);
    EXPECT_UPLOADED(stretch_springs.stiffness);
    EXPECT_HEAD_UPLOADED(stretch_springs);
    EXPECT_UPLOADED(stretch_faces.faces);
    EXPECT_UPLOADED(stretch_faces.mu_lambda);
    EXPECT_UPLOADED(stretch_faces.rest_area);
    EXPECT_UPLOADED(stretch_faces.rest_inverse);
    EXPECT_HEAD_UPLOADED(stretch_faces);
    EXPECT_UPLOADED(bending_edges.edges);
    EXPECT_UPLOADED(bending_edges.bending_weight);
    EXPECT_UPLOADED(bending_edges.rest_angle);
    EXPECT_UPLOADED(bending_edges.bending_stiffness);
    EXPECT_UPLOADED(bending_edges.quadratic_bending_matrix);
    EXPECT_HEAD_UPLOADED(bending_edges);
    EXPECT_UPLOADED(soft_inertia.vertices);
    EXPECT_UPLOADED(soft_inertia.mass);
    EXPECT_UPLOADED(soft_inertia.pin_stiffness);
    EXPECT_HEAD_UPLOADED(soft_inertia);
    EXPECT_UPLOADED(abd_inertia.dofs);
    EXPECT_UPLOADED(abd_inertia.mass_matrix);
    EXPECT_UPLOADED(abd_inertia.pin_stiffness);
    EXPECT_HEAD_UPLOADED(abd_inertia);
    EXPECT_UPLOADED(abd_orthogonality.volume);
    EXPECT_UPLOADED(abd_orthogonality.stiffness);
    EXPECT_UPLOADED(abd_orthogonality.dofs);
    EXPECT_HEAD_UPLOADED(abd_orthogonality);

    // No tetrahedra: the family has no device buffers.
    EXPECT_FALSE(d.stress_tets.tets.valid());
    EXPECT_FALSE(d.stress_tets.rest_inverse.valid());
    EXPECT_NO_DEVICE_BUFFERS(stress_tets);

    // Created state buffers: N per DOF, V per vertex, the energy slots at the host length.
    for (const auto* b : {&d.sa_q, &d.sa_v, &d.sa_q_iter_start, &d.sa_q_step_start, &d.sa_q_tilde, &d.sa_dq}) {
        EXPECT_TRUE(b->valid());
        EXPECT_EQ(b->size(), 10u);
    }
    // The per-vertex state buffers are created with num_verts_total = 14 entries.
    for (const auto* b : {&d.sa_x, &d.sa_vert_v, &d.sa_x_step_start, &d.sa_x_iter_start, &d.sa_dx}) {
        EXPECT_TRUE(b->valid());
        EXPECT_EQ(b->size(), 14u);
    }
    EXPECT_EQ(d.sa_system_energy.size(), 10240u);

    // Members the upload leaves alone.
    EXPECT_FALSE(d.sa_cgX.valid());
    EXPECT_FALSE(d.sa_vert_d_hat.valid());
    EXPECT_FALSE(d.sa_clustered_spring_edges.valid());
    EXPECT_TRUE(d.vert_adj_dofs.empty());
}

// No bodies: the body families and mesh ids get no device buffers. The per-vertex body id array is
// still uploaded, holding only the 0xFFFFFFFFu marker.
TEST(SimulationDataUpload, ClothOnlySceneHasNoAffineBodyBuffers) {
    HostSimulationData h = uploadable_record(5, 0);
    DeviceSimulationData d;
    test::KernelTestDevice dev;
    Initializer::upload_sim_buffers(dev.device, dev.stream, &h, &d);
    EXPECT_NO_DEVICE_BUFFERS(abd_inertia);
    EXPECT_NO_DEVICE_BUFFERS(abd_orthogonality);
    EXPECT_FALSE(d.abd_inertia.dofs.valid());
    EXPECT_FALSE(d.abd_orthogonality.dofs.valid());
    EXPECT_FALSE(d.sa_affine_body_mesh_id.valid());
    EXPECT_UPLOADED(sa_vert_affine_body_id);
    EXPECT_EQ(h.sa_vert_affine_body_id, std::vector<uint>(5, 0xFFFFFFFFu));
}

// Device pointers taken after the first upload must be unchanged after a second upload of the same
// lengths, while the changed host value must still arrive.
TEST(SimulationDataUpload, SecondUploadReusesSameLengthBuffersAndFollowsNewLengths) {
    HostSimulationData h = uploadable_record(6, 1);
    DeviceSimulationData d;
    test::KernelTestDevice dev;
    Initializer::upload_sim_buffers(dev.device, dev.stream, &h, &d);
    const float3* q_initial = d.sa_q_initial.data();
    const MatrixTriplet3x3* triplets = d.sa_cgA_offdiag_triplet.data();
    const uint2* spring_edges = d.stretch_springs.edges.data();

    // Changing one entry shows that the reused buffer receives fresh bytes rather than keeping the
    // old ones.
    h.sa_q_initial[3] = float3(42.0f);
    Initializer::upload_sim_buffers(dev.device, dev.stream, &h, &d);
    EXPECT_EQ(d.sa_q_initial.data(), q_initial);
    EXPECT_EQ(d.sa_cgA_offdiag_triplet.data(), triplets);
    EXPECT_EQ(d.stretch_springs.edges.data(), spring_edges);
    EXPECT_UPLOADED(sa_q_initial);
    EXPECT_EQ(d.sa_q.size(), 10u);

    // A record of other sizes: every uploaded buffer takes the new host length.
    HostSimulationData larger = uploadable_record(9, 2);
    Initializer::upload_sim_buffers(dev.device, dev.stream, &larger, &d);
    EXPECT_UPLOADED_FROM(larger, sa_q_initial);
    EXPECT_UPLOADED_FROM(larger, sa_x_initial);
    EXPECT_UPLOADED_FROM(larger, sa_cgA_offdiag_triplet_info);
    EXPECT_UPLOADED_FROM(larger, soft_inertia.mass);
    EXPECT_UPLOADED_FROM(larger, abd_inertia.offdiag_triplet_offsets);
    EXPECT_UPLOADED_FROM(larger, sa_affine_body_mesh_id);
    EXPECT_EQ(d.sa_q.size(), 17u);
    EXPECT_EQ(d.sa_x.size(), 25u);
}

// Each case pairs a DOF count with the number of block partials resize_pcg_data gives it. 256 DOFs
// give 2, and one more DOF gives 4.
TEST(PcgData, SizesTheWorkVectorsOnBothSides) {
    struct Case {
        uint num_dof;
        std::size_t block_partials;
    };
    test::KernelTestDevice dev;
    for (const Case c : {Case{1000, 8}, Case{256, 2}, Case{257, 4}, Case{1, 2}}) {
        HostMeshData mesh;
        HostSimulationData h;
        DeviceSimulationData d;
        h.num_dof = c.num_dof;
        // A one-entry sa_cgB checks that the resize keeps existing entries and zero-fills the new
        // ones.
        h.sa_cgB = {float3(5.0f)};  // an existing entry survives the resize
        Initializer::resize_pcg_data(dev.device, dev.stream, &mesh, &h, &d);
        const std::size_t n = c.num_dof;
        EXPECT_EQ(h.sa_block_result.size(), c.block_partials) << n;
        EXPECT_EQ(d.sa_block_result.size(), c.block_partials) << n;
        EXPECT_EQ(h.sa_cgB[0], float3(5.0f));
        // With a single DOF there is no new entry to check.
        if (n > 1) {
            EXPECT_EQ(h.sa_cgB[1], float3(0.0f));
        }
        for (std::size_t size : {h.sa_cgX.size(), h.sa_cgB.size(), h.sa_cgA_diag.size(), h.sa_dof_locks.size(),
                                 h.sa_cgMinv.size(), h.sa_cgP.size(), h.sa_cgQ.size(), h.sa_cgR.size(), h.sa_cgZ.size()})
            EXPECT_EQ(size, n);
        // The device list leaves out sa_dof_locks, which stays empty on the device even though the
        // host gets one lock per DOF.
        for (std::size_t size : {d.sa_cgX.size(), d.sa_cgB.size(), d.sa_cgA_diag.size(), d.sa_cgMinv.size(), d.sa_cgP.size(),
                                 d.sa_cgQ.size(), d.sa_cgR.size(), d.sa_cgZ.size()})
            EXPECT_EQ(size, n);
        // The reduce buffers have a fixed length of 10240 whatever num_dof is.
        EXPECT_EQ(h.sa_pcg_reduce_result.size(), 10240u);
        EXPECT_EQ(d.sa_pcg_reduce_result.size(), 10240u);
        EXPECT_TRUE(d.sa_dof_locks.empty());
    }
}

}  // namespace
}  // namespace qrl
