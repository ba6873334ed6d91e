// Face, edge and vertex normals on the device against the host PRP normals (the oracle):
// a jittered cloth grid, a flipped object, a folded square whose diagonal edge lies between
// two opposite faces of equal area, a degenerate face, and (on a hand-made mesh, since mesh
// initialisation refuses it) a vertex and an edge without faces.

#include "Solver/CollisionDetector/PrpDevice/prp_device_normals.h"

#include "Solver/CollisionDetector/PrpCore/prp_host_normals.h"
#include "Solver/Utils/csr_list.h"
#include "support/kernel_test_device.h"
#include "support/test_scenes.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace qrl {
namespace {

struct Normals {
    std::vector<float3> face, edge, vert;
};

void expect_close(const std::vector<float3>& got, const std::vector<float3>& want, const char* what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < got.size(); ++i) {
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[i][k], want[i][k], 1e-6) << what << " " << i << " lane " << k;
    }
}

/// The device records the normal kernels read and write, with a compiled kernel set.
struct NormalsRig : test::KernelTestDevice {
    DeviceMeshData mesh;
    DeviceSimulationData sim;
    DeviceUntanglingData untangling;
    DevicePRPPrecomputeShaders shaders;

    template <typename T>
    compute::Buffer<T> upload(const std::vector<T>& values) {
        auto b = device.create_buffer<T>(std::max<std::size_t>(1, values.size()));
        if (!values.empty()) stream << b.copy_from(values.data());
        return b;
    }
    template <typename T>
    std::vector<T> download(const compute::Buffer<T>& b, uint n) {
        std::vector<T> out(n);
        if (n != 0) stream << b.view(0, n).copy_to(out.data()) << compute::synchronize();
        return out;
    }

    /// Uploads the tables the normal kernels read from a host mesh and positions; the normal
    /// tables start filled with `stale`.
    void load(const HostMeshData& h, const std::vector<float3>& x, float3 stale = float3(9.0f)) {
        mesh.sa_faces = upload(h.sa_faces);
        mesh.sa_face_mesh_index = upload(h.sa_face_mesh_index);
        mesh.sa_mesh_face_orientation = upload(h.sa_mesh_face_orientation);
        mesh.sa_rest_face_area = upload(h.sa_rest_face_area);
        std::vector<uint> csr;
        flatten_to_csr(csr, h.edge_adj_faces);
        mesh.edge_adj_faces_csr = upload(csr);
        flatten_to_csr(csr, h.vert_adj_faces);
        mesh.vert_adj_faces_csr = upload(csr);
        sim.sa_x = upload(x);
        untangling.prp_face_normals = upload(std::vector<float3>(h.num_faces, stale));
        untangling.prp_edge_normals = upload(std::vector<float3>(h.num_edges, stale));
        untangling.prp_vert_normals = upload(std::vector<float3>(h.num_verts, stale));
        AsyncCompiler compiler(device);
        shaders.compile(compiler, &mesh);
    }

    Normals run(uint num_faces, uint num_edges, uint num_verts, uint nf, uint ne, uint nv) {
        device_compute_prp_normals(device, stream, untangling, mesh, sim, num_faces, num_edges, num_verts, shaders);
        return {download(untangling.prp_face_normals, nf), download(untangling.prp_edge_normals, ne),
                download(untangling.prp_vert_normals, nv)};
    }
};

Normals host_normals(const HostMeshData& mesh, const HostSimulationData& sim) {
    Normals n;
    prp_compute_host_normals(mesh, sim, n.face, n.edge, n.vert);
    return n;
}

// Objects (soft ones before the rigid one): 0 a jittered cloth grid, 1 a unit square folded
// onto itself (vertex 3 moved onto vertex 1, so its two faces of equal rest area have
// opposite normals across the diagonal 0-2), 2 a unit square whose face (0, 1, 2) is
// degenerate (vertex 2 moved to the middle of 0-1), 3 a rigid cube with a non-zero
// orientation word.
TEST(PrpDeviceNormals, EqualTheHostNormalsOnTheSolversRecords) {
    test::WorldData cube = test::rigid_cube("flipped");
    cube.face_orientation = 2;
    test::DeviceScene s({test::cloth_grid(8, 0.25f, "grid"), test::unit_square("folded"),
                         test::unit_square("degenerate"), cube});
    HostMeshData& m = s.host_mesh;
    ASSERT_NE(m.sa_mesh_face_orientation[3], 0u);
    // Current positions: the rest positions (a rigid body's vertices get theirs from its
    // DOFs only at the first step), then the changes below.
    std::vector<float3>& x = s.host_sim.sa_x;
    x = m.sa_rest_x;
    std::mt19937 rng(4);
    std::uniform_real_distribution<float> jitter(-0.03f, 0.03f);
    for (uint v = m.prefix_num_verts[0]; v < m.prefix_num_verts[1]; ++v) x[v] += float3(jitter(rng), jitter(rng), jitter(rng));
    const uint folded = m.prefix_num_verts[1], degenerate = m.prefix_num_verts[2];
    x[folded + 3] = x[folded + 1];
    x[degenerate + 2] = 0.5f * (x[degenerate + 0] + x[degenerate + 1]);
    s.stream << s.device_sim.sa_x.copy_from(x.data());

    DeviceUntanglingData untangling;
    init_untangling_buffers(untangling, s.device, m.num_verts, m.num_faces, m.num_edges);
    AsyncCompiler compiler(s.device);
    DevicePRPPrecomputeShaders shaders;
    shaders.compile(compiler, &s.device_mesh);
    device_compute_prp_normals(s.device, s.stream, untangling, s.device_mesh, s.device_sim, m.num_faces, m.num_edges,
                               m.num_verts, shaders);
    s.stream << compute::synchronize();
    const auto download = [&](const compute::Buffer<float3>& b, uint n) {
        std::vector<float3> out = s.download(b);
        out.resize(n);
        return out;
    };
    const Normals device{download(untangling.prp_face_normals, m.num_faces),
                         download(untangling.prp_edge_normals, m.num_edges),
                         download(untangling.prp_vert_normals, m.num_verts)};
    const Normals host = host_normals(m, s.host_sim);
    expect_close(device.face, host.face, "face");
    expect_close(device.edge, host.edge, "edge");
    expect_close(device.vert, host.vert, "vertex");

    // The cases the fixture was built for, on the device result itself.
    const uint folded_face = m.prefix_num_faces[1];
    ASSERT_EQ(m.sa_face_mesh_index[folded_face], 1u);
    EXPECT_EQ(device.face[folded_face], -device.face[folded_face + 1]) << "the folded faces are opposite";
    EXPECT_EQ(device.face[folded_face + 2], float3(0.0f)) << "degenerate face";
    EXPECT_EQ(device.vert[folded + 0], float3(0.0f)) << "vertex between opposite faces of equal area";
    EXPECT_EQ(device.vert[folded + 2], float3(0.0f));
    uint diagonal = m.num_edges;
    for (uint e = 0; e < m.num_edges; ++e) {
        if ((m.sa_edges[e] == uint2(folded, folded + 2)) || (m.sa_edges[e] == uint2(folded + 2, folded))) diagonal = e;
    }
    ASSERT_LT(diagonal, m.num_edges);
    EXPECT_EQ(device.edge[diagonal], float3(0.0f)) << "edge between opposite faces of equal area";
    // The cube's orientation word negates its face normals: its outward-wound faces get
    // unit normals pointing into the cube.
    float3 centre(0.0f);
    for (uint v = m.prefix_num_verts[3]; v < m.prefix_num_verts[4]; ++v) centre += x[v] / 8.0f;
    for (uint f = m.prefix_num_faces[3]; f < m.prefix_num_faces[4]; ++f) {
        const uint3 t = m.sa_faces[f];
        const float3 outward = (x[t.x] + x[t.y] + x[t.z]) / 3.0f - centre;
        EXPECT_NEAR(glm::length(device.face[f]), 1.0f, 1e-6f) << "cube face " << f;
        EXPECT_LT(glm::dot(device.face[f], outward), -0.1f) << "cube face " << f;
    }
}

// A hand-made mesh: face 0 proper, face 1 degenerate, both of an object with a non-zero
// orientation word, face 2 of an object without; edge 2 and vertex 9 have no faces.
struct HandMesh {
    HostMeshData mesh;
    HostSimulationData sim;
    HandMesh() {
        HostMeshData& m = mesh;
        m.num_verts = 10;
        m.num_faces = 3;
        m.num_edges = 5;
        m.sa_faces = {uint3(0, 1, 2), uint3(3, 4, 5), uint3(6, 7, 8)};
        m.sa_face_mesh_index = {0, 0, 1};
        m.sa_mesh_face_orientation = {1, 0};
        m.sa_rest_face_area = {0.5f, 1e-7f, 2.0f};
        m.edge_adj_faces = {{0, 1}, {1}, {}, {2, 0}, {2}};
        m.vert_adj_faces = {{0}, {0}, {0}, {1}, {1}, {1}, {2}, {2}, {2}, {}};
        sim.sa_x = {float3(0, 0, 0),      float3(2, 0, 0),    float3(0, 3, 0),     float3(0, 0, 1),     float3(1, 1, 1),
                    float3(2, 2, 1),      float3(0.1f, 0, 0), float3(0, 0.2f, 0.3f), float3(0.7f, 0.1f, 0), float3(5, 5, 5)};
    }
};

TEST(PrpDeviceNormals, IsolatedAndDegenerateElementsOnAHandMadeMesh) {
    HandMesh h;
    NormalsRig rig;
    rig.load(h.mesh, h.sim.sa_x);
    const Normals device = rig.run(3, 5, 10, 3, 5, 10);
    const Normals host = host_normals(h.mesh, h.sim);
    expect_close(device.face, host.face, "face");
    expect_close(device.edge, host.edge, "edge");
    expect_close(device.vert, host.vert, "vertex");
    EXPECT_EQ(device.face[0], float3(0, 0, -1)) << "a non-zero orientation word negates e1 x e2";
    EXPECT_EQ(device.face[1], float3(0.0f)) << "degenerate face";
    EXPECT_EQ(device.edge[1], float3(0.0f)) << "edge whose only face is degenerate";
    EXPECT_EQ(device.edge[2], float3(0.0f)) << "edge without faces";
    EXPECT_EQ(device.vert[9], float3(0.0f)) << "vertex without faces";
    EXPECT_EQ(device.vert[0], float3(0, 0, -1));
}

// Each dispatch runs only when its count is non-zero: a zero count leaves its table as it was.
TEST(PrpDeviceNormals, ZeroCountsDispatchNothing) {
    HandMesh h;
    const Normals host = host_normals(h.mesh, h.sim);
    const float3 stale(9.0f);
    struct Case {
        std::string name;
        uint faces, edges, verts;
    };
    for (const Case& c : {Case{"faces only", 3, 0, 0}, Case{"no faces", 0, 5, 10}, Case{"no edges", 3, 0, 10},
                          Case{"nothing", 0, 0, 0}}) {
        SCOPED_TRACE(c.name);
        NormalsRig rig;
        rig.load(h.mesh, h.sim.sa_x, stale);
        const Normals got = rig.run(c.faces, c.edges, c.verts, 3, 5, 10);
        if (c.faces != 0) {
            expect_close(got.face, host.face, "face");
        } else {
            EXPECT_EQ(got.face, std::vector<float3>(3, stale));
        }
        if (c.edges == 0) {
            EXPECT_EQ(got.edge, std::vector<float3>(5, stale));
        }
        if (c.verts == 0) {
            EXPECT_EQ(got.vert, std::vector<float3>(10, stale));
        } else if (c.faces != 0) {
            expect_close(got.vert, host.vert, "vertex");
        }
    }
}

}  // namespace
}  // namespace qrl

namespace qrl {
namespace {

// Broken invariants of the caller stop the process with a message naming them.
TEST(PrpDeviceNormalsDeathTest, UncompiledKernelsAndShortTablesAreFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    HandMesh h;
    {
        NormalsRig rig;
        rig.load(h.mesh, h.sim.sa_x);
        DevicePRPPrecomputeShaders empty;
        EXPECT_DEATH(device_compute_prp_normals(rig.device, rig.stream, rig.untangling, rig.mesh, rig.sim, 3, 5, 10,
                                                empty),
                     "the PRP normal kernels are not compiled");
    }
    {
        NormalsRig rig;
        rig.load(h.mesh, h.sim.sa_x);
        // 25 vertex rows need 26 offsets; the table holds the 20 entries of 10 rows.
        rig.untangling.prp_vert_normals = rig.upload(std::vector<float3>(25, float3(0.0f)));
        EXPECT_DEATH(rig.run(3, 5, 25, 3, 5, 25),
                     "vert_adj_faces_csr holds 20 entries, fewer than the 26 offsets of 25 rows");
        // A normal table shorter than its count.
        EXPECT_DEATH(rig.run(3, 6, 10, 3, 5, 10), "out of range");
    }
}

}  // namespace
}  // namespace qrl
