// Data initialisation and energy evaluation figures on an n x n cloth grid (FEM stretch
// and dihedral bending) plus a rigid cube: the time of each initialisation step, and the
// time of one Newton iteration's energy evaluation on the kernels and on the host twins.

#include "bench/bench_support.h"

#include "Compute/compute.h"
#include "Solver/Energies/abd_inertia_energy.h"
#include "Solver/Energies/abd_ortho_energy.h"
#include "Solver/Energies/bending_energy.h"
#include "Solver/Energies/ground_collision_energy.h"
#include "Solver/Energies/soft_inertia_energy.h"
#include "Solver/Energies/stretch_face_energy.h"
#include "Solver/SimulationCore/init_collision_data.h"
#include "Solver/SimulationCore/init_mesh_data.h"
#include "Solver/SimulationCore/init_sim_data.h"
#include "Solver/SimulationCore/pcg_data.h"
#include "Solver/SimulationCore/upload_sim_buffers.h"
#include "Solver/SimulationCore/upload_collision_buffers.h"
#include "Solver/SimulationCore/upload_mesh_buffers.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

using namespace qrl;
using bench::seconds;

// The cloth-and-cube scene goes through each initialisation step once, in order. Afterwards, one
// Newton iteration's energy evaluation is timed on the device kernels and on the host functions.
int main(int argc, char** argv) {
    // The grid size comes from the first argument, defaulting to 300, which gives 90000 cloth
    // vertices.
    const uint n = argc > 1 ? static_cast<uint>(std::atoi(argv[1])) : 300;
    compute::set_log_level(compute::LogLevel::error);
    auto params = std::make_shared<SceneParams>();
    // The shared parameters are installed before any initialiser runs. The same object is read
    // below as p for the substep, floor and stiffness values.
    set_scene_params_ptr(params);
    std::vector<Initializer::WorldData> objects = bench::cloth_and_cube(n);

    compute::Context context("");
    compute::Device device = context.create_device("cpu");
    compute::Stream stream = device.create_stream();
    HostMeshData mesh;
    DeviceMeshData dmesh;
    HostSimulationData sim;
    DeviceSimulationData dsim;
    HostCollisionData hcoll;
    DeviceCollisionData dcoll;
    std::printf("cloth %u x %u (%u vertices) + rigid cube, %u workers\n", n, n, n * n, compute::worker_count());
    // Each step uses what the earlier ones filled. init_sim_data reads mesh, the uploads read the
    // host data just built, resize_pcg_data needs mesh, sim and dsim, and the collision steps need
    // sim and dsim. Reordering them would feed a step empty data. Each step runs once, so its time
    // includes first-touch costs.
    std::printf("init_mesh_data          %8.1f ms\n", 1e3 * seconds([&] { Initializer::init_mesh_data(objects, &mesh); }));
    std::printf("upload_mesh_buffers     %8.1f ms\n",
                1e3 * seconds([&] { Initializer::upload_mesh_buffers(device, stream, &mesh, &dmesh); }));
    std::printf("init_sim_data           %8.1f ms\n", 1e3 * seconds([&] { Initializer::init_sim_data(objects, &mesh, &sim); }));
    std::printf("upload_sim_buffers      %8.1f ms\n",
                1e3 * seconds([&] { Initializer::upload_sim_buffers(device, stream, &sim, &dsim); }));
    std::printf("resize_pcg_data         %8.1f ms\n",
                1e3 * seconds([&] { Initializer::resize_pcg_data(device, stream, &mesh, &sim, &dsim); }));
    std::printf("init_collision_data     %8.1f ms\n",
                1e3 * seconds([&] { Initializer::init_collision_data(objects, &mesh, &sim, &hcoll); }));
    std::printf("upload_collision_buffers%8.1f ms\n",
                1e3 * seconds([&] { Initializer::upload_collision_buffers(device, stream, &sim, &dsim, &hcoll, &dcoll); }));
    // These counts size the work the energy and assembly figures stand for.
    std::printf("triplets: %zu, faces: %zu, hinges: %zu\n", sim.sa_cgA_offdiag_triplet.size(),
                sim.stretch_faces.faces.size(), sim.bending_edges.edges.size());

    // State: the rest state as the current iterate and prediction.
    sim.sa_q = sim.sa_q_initial;
    sim.sa_q_tilde = sim.sa_q_initial;
    sim.sa_x = sim.sa_x_initial;
    sim.sa_x_step_start = sim.sa_x_initial;
    // The four host arrays set from the rest state are copied to the device. The synchronize makes
    // the kernels start from the same state the host functions read.
    stream << dsim.sa_q.copy_from(sim.sa_q.data()) << dsim.sa_q_tilde.copy_from(sim.sa_q_tilde.data())
           << dsim.sa_x.copy_from(sim.sa_x.data()) << dsim.sa_x_step_start.copy_from(sim.sa_x_step_start.data())
           << compute::synchronize();

    AsyncCompiler compiler(device);
    // Each energy is bound to its device views when constructed. The same ground object serves
    // both the soft and the rigid part.
    SoftInertiaEnergy soft(dsim.sa_q_tilde.view(), dsim.sa_is_fixed.view(), dsim.sa_system_energy.view());
    GroundCollisionEnergy ground(dmesh.sa_rest_vert_area.view(), dmesh.sa_vert_is_fixed.view(),
                                 dsim.sa_vert_thickness.view(), dsim.sa_vert_d_hat.view(),
                                 dsim.sa_vert_friction_mu.view(), dsim.sa_x_step_start.view(), dsim.sa_x.view(),
                                 dsim.sa_scaled_model_x.view(), dsim.sa_vert_to_dof.view(), dsim.sa_system_energy.view());
    StretchFaceEnergy faces(dsim.sa_system_energy.view());
    BendingEnergy bending(dsim.sa_system_energy.view());
    AbdInertiaEnergy abd(dsim.sa_q_tilde.view(), dsim.sa_is_fixed.view(), dsim.sa_system_energy.view());
    AbdOrthoEnergy ortho(dsim.sa_system_energy.view(), dsim.sa_q.view());
    // All six energies are compiled before any evaluation, so no timed run includes compilation.
    for (Energy* e : std::initializer_list<Energy*>{&soft, &ground, &faces, &bending, &abd, &ortho}) e->compile(compiler);

    const SceneParams& p = *params;
    // The substep length h feeds both inertia energies.
    const float h = p.get_substep_dt();
    // Every kernel is only enqueued, and the one synchronize at the end makes the time cover their
    // completion.
    auto device_iteration = [&] {
        soft.device_evaluate(stream, dsim.soft_inertia, dsim.sa_q, h, dsim.soft_inertia.vertices.size());
        ground.device_compute_energy(stream, dsim.soft_inertia, p.floor.y, p.use_floor, p.stiffness_collision,
                                     p.contact_energy_type, dsim.num_verts_soft);
        faces.device_evaluate(stream, dsim.stretch_faces, dsim.sa_x, dsim.stretch_faces.faces.size());
        bending.device_evaluate(stream, dsim.bending_edges, dsim.sa_x, p.stiffness_bending_ui,
                                dsim.bending_edges.edges.size());
        // The count 1 matches the one rigid cube in the scene.
        abd.device_evaluate(stream, dsim.abd_inertia, dsim.sa_q, h, 1);
        // The second ground call covers the rigid vertices and takes num_verts_rigid as its count.
        ground.device_compute_energy(stream, dsim.abd_inertia, p.floor.y, p.use_floor, p.stiffness_collision,
                                     dsim.num_verts_soft, p.contact_energy_type, dsim.num_verts_rigid);
        ortho.device_evaluate(stream, dsim.abd_orthogonality, dsim.sa_q, 1);
        stream << compute::synchronize();
    };
    // The host functions read only the host sim and mesh data, so they need none of the uploads
    // above.
    auto host_iteration = [&] {
        faces.host_evaluate(sim, mesh);
        bending.host_evaluate(sim, mesh);
        soft.host_evaluate(sim, mesh);
        abd.host_evaluate(sim, mesh);
        ortho.host_evaluate(sim, mesh);
        ground.host_evaluate(sim, mesh);
    };
    // 1e30 starts both minima above any real time.
    double best_device = 1e30, best_host = 1e30;
    // The two paths alternate within each of the 5 repetitions, and each keeps its own fastest
    // run.
    for (int r = 0; r < 5; ++r) {
        best_device = std::min(best_device, seconds(device_iteration));
        best_host = std::min(best_host, seconds(host_iteration));
    }
    std::printf("energy evaluation per Newton iteration: kernels %.2f ms, host twins %.2f ms\n", 1e3 * best_device,
                1e3 * best_host);
    return 0;
}
