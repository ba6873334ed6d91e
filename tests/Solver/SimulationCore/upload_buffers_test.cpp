/*
 * Checks that initialisation data reaches the device intact: mesh and collision buffers built by
 * Initializer from small registered scenes are downloaded from a cpu device and compared byte for
 * byte with the host vectors they came from. The fixture owns the context, device and stream, and
 * EXPECT_UPLOADED pairs a member of the device record d with the same-named member of the host
 * record h. A scene without hinges or tetrahedra shows those buffers left unallocated, and the
 * collision test shows that only the per-vertex and active-element buffers are uploaded at this
 * stage.
 */
#include "Solver/SimulationCore/init_collision_data.h"
#include "Solver/SimulationCore/init_mesh_data.h"
#include "Solver/SimulationCore/upload_collision_buffers.h"
#include "Solver/SimulationCore/upload_mesh_buffers.h"

#include "support/test_scenes.h"

#include "Compute/context.h"

#include <gtest/gtest.h>

#include <cstring>

namespace qrl::test {
namespace {

// Context, device and stream are declared in this order because each initialiser uses the one
// before it, and members are initialised in declaration order.
struct UploadFixture : ::testing::Test {
    compute::Context context{""};
    compute::Device device = context.create_device("cpu");
    compute::Stream stream = device.create_stream();

    // The device buffer, downloaded, holds exactly the bytes of the host vector.
    template <typename T>
    void expect_uploaded(const compute::Buffer<T>& buffer, const std::vector<T>& host, const char* name) {
        SCOPED_TRACE(name);
        // An empty host vector is refused up front, since memcmp over zero bytes would pass for
        // any buffer.
        ASSERT_FALSE(host.empty());
        ASSERT_TRUE(buffer.valid());
        ASSERT_EQ(buffer.size(), host.size());
        std::vector<T> downloaded(host.size());
        stream << buffer.copy_to(downloaded.data()) << compute::synchronize();
        // Comparing bytes with memcmp works for element types without operator== and requires
        // floats to match bit for bit.
        EXPECT_EQ(std::memcmp(downloaded.data(), host.data(), host.size() * sizeof(T)), 0);
    }
};

// Relies on locals named d and h in the calling test; the member name serves as both accessor and
// trace label.
#define EXPECT_UPLOADED(member) expect_uploaded(d.member, h.member, #member)

// Two objects: the unit square and a tetrahedron between z 2 and 3, given its four surface
// triangles and, after make_object, its one solid tet; is_shell false marks its material as a
// volume.
std::vector<WorldData> square_and_tetrahedron() {
    TetMaterial tet_material;
    tet_material.is_shell = false;
    WorldData tet = make_object("tet", {{0, 0, 2}, {1, 0, 2}, {0, 1, 2}, {0, 0, 3}},
                                {{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}}, tet_material);
    tet.mesh.tets = {{0, 1, 2, 3}};
    return registered({unit_square(), tet});
}

TEST_F(UploadFixture, EveryMeshBufferDownloadsEqualToItsHostVector) {
    const std::vector<WorldData> objects = square_and_tetrahedron();
    HostMeshData h;
    Initializer::init_mesh_data(objects, &h);
    // Both counts must be positive so the hinge and tet buffers are actually exercised.
    ASSERT_GT(h.num_dihedral_edges, 0u);
    ASSERT_GT(h.num_tets, 0u);
    DeviceMeshData d;
    Initializer::upload_mesh_buffers(device, stream, &h, &d);

    // Element counts are copied into the device record as plain values.
    EXPECT_EQ(d.num_meshes, h.num_meshes);
    EXPECT_EQ(d.num_verts, h.num_verts);
    EXPECT_EQ(d.num_faces, h.num_faces);
    EXPECT_EQ(d.num_edges, h.num_edges);
    EXPECT_EQ(d.num_dihedral_edges, h.num_dihedral_edges);
    EXPECT_EQ(d.num_tets, h.num_tets);

    EXPECT_UPLOADED(sa_rest_x);
    EXPECT_UPLOADED(sa_rest_v);
    EXPECT_UPLOADED(sa_model_x);
    EXPECT_UPLOADED(sa_scaled_model_x);
    EXPECT_UPLOADED(sa_material_x);
    EXPECT_UPLOADED(sa_faces);
    EXPECT_UPLOADED(sa_edges);
    EXPECT_UPLOADED(sa_dihedral_edges);
    EXPECT_UPLOADED(sa_tetrahedrons);
    EXPECT_UPLOADED(sa_mesh_face_orientation);
    EXPECT_UPLOADED(sa_mesh_mass);
    EXPECT_UPLOADED(sa_vert_mass);
    EXPECT_UPLOADED(sa_vert_mass_inv);
    EXPECT_UPLOADED(sa_vert_is_fixed);
    EXPECT_UPLOADED(sa_vert_fixed_stiffness);
    EXPECT_UPLOADED(sa_vert_simulation_type);
    EXPECT_UPLOADED(sa_vert_local_index);
    EXPECT_UPLOADED(sa_vert_mesh_index);
    EXPECT_UPLOADED(sa_face_mesh_index);
    EXPECT_UPLOADED(sa_edge_mesh_index);
    EXPECT_UPLOADED(sa_dihedral_edge_mesh_index);
    EXPECT_UPLOADED(sa_tet_mesh_index);
    EXPECT_UPLOADED(sa_mesh_surface_area);
    EXPECT_UPLOADED(sa_mesh_volume);
    EXPECT_UPLOADED(sa_rest_vert_area);
    EXPECT_UPLOADED(sa_rest_edge_area);
    EXPECT_UPLOADED(sa_rest_face_area);
    EXPECT_UPLOADED(sa_rest_tet_volume);
    EXPECT_UPLOADED(sa_rest_vert_volume);
    EXPECT_UPLOADED(sa_vert_material_thickness);
    EXPECT_UPLOADED(sa_edge_material_thickness);
    EXPECT_UPLOADED(sa_face_material_thickness);
    EXPECT_UPLOADED(sa_mesh_translation);
    EXPECT_UPLOADED(sa_mesh_scale);
    EXPECT_UPLOADED(sa_mesh_rotation);
    EXPECT_UPLOADED(vert_adj_verts_csr);
    EXPECT_UPLOADED(vert_adj_faces_csr);
    EXPECT_UPLOADED(vert_adj_edges_csr);
    EXPECT_UPLOADED(vert_adj_dihedral_edges_csr);
    EXPECT_UPLOADED(vert_adj_tets_csr);
    EXPECT_UPLOADED(sa_edge_adj_faces);
    EXPECT_UPLOADED(sa_edge_adj_edges);
    EXPECT_UPLOADED(sa_face_adj_edges);
    EXPECT_UPLOADED(sa_face_adj_faces);
    EXPECT_UPLOADED(edge_adj_faces_csr);
    EXPECT_UPLOADED(edge_adj_edges_csr);
    EXPECT_UPLOADED(face_adj_faces_csr);

    // The host-side members stay empty in the device record.
    EXPECT_TRUE(d.prefix_num_verts.empty());
    EXPECT_TRUE(d.vert_adj_faces.empty());
}

TEST_F(UploadFixture, SceneWithoutHingesOrTetrahedraSkipsTheirBatches) {
    // A single triangle: no edge is shared by two faces and there is no tetrahedron, so both
    // counts are zero.
    const std::vector<WorldData> objects = registered({make_object("triangle", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}})});
    HostMeshData h;
    Initializer::init_mesh_data(objects, &h);
    DeviceMeshData d;
    Initializer::upload_mesh_buffers(device, stream, &h, &d);
    EXPECT_EQ(d.num_dihedral_edges, 0u);
    EXPECT_EQ(d.num_tets, 0u);
    // Empty batches leave these buffers unallocated rather than creating zero-length buffers, so
    // valid() is false.
    EXPECT_FALSE(d.sa_dihedral_edges.valid());
    EXPECT_FALSE(d.sa_dihedral_edge_mesh_index.valid());
    EXPECT_FALSE(d.sa_tetrahedrons.valid());
    EXPECT_FALSE(d.sa_tet_mesh_index.valid());
    EXPECT_FALSE(d.sa_rest_tet_volume.valid());
    EXPECT_UPLOADED(sa_faces);
    EXPECT_UPLOADED(face_adj_faces_csr);
    EXPECT_UPLOADED(vert_adj_tets_csr);  // the CSR of empty lists still holds its offsets
}

TEST_F(UploadFixture, CollisionBuffersDownloadEqualToTheirHostVectors) {
    SceneParamsScope params;
    const std::vector<WorldData> objects = square_and_tetrahedron();
    HostMeshData mesh;
    Initializer::init_mesh_data(objects, &mesh);
    HostSimulationData h;
    HostCollisionData host_collision;
    // Reads the objects and the mesh data initialised just above, and fills the host simulation
    // record and the host collision record.
    Initializer::init_collision_data(objects, &mesh, &h, &host_collision);
    DeviceSimulationData d;
    DeviceCollisionData device_collision;
    Initializer::upload_collision_buffers(device, stream, &h, &d, &host_collision, &device_collision);
    EXPECT_UPLOADED(sa_collision_active_verts);
    EXPECT_UPLOADED(sa_collision_active_edges);
    EXPECT_UPLOADED(sa_collision_active_faces);
    EXPECT_UPLOADED(sa_vert_d_hat);
    EXPECT_UPLOADED(sa_vert_thickness);
    EXPECT_UPLOADED(sa_vert_friction_mu);
    // Nothing writes these after the initialisation: the device reads the host storage.
    EXPECT_EQ(d.sa_collision_active_edges.data(), h.sa_collision_active_edges.data());
    EXPECT_EQ(d.sa_vert_thickness.data(), h.sa_vert_thickness.data());
    EXPECT_FALSE(d.sa_q.valid());  // nothing else is touched
    // The collision records are created by their own allocation steps, later.
    EXPECT_EQ(collision_data_byte_total(host_collision), 0u);
    // Each device collision buffer the visitor reports must still be unallocated after the upload.
    for_each_collision_data_member([](const char* name, const auto& b) { EXPECT_FALSE(b.valid()) << name; },
                                   device_collision);
}

}  // namespace
}  // namespace qrl::test
