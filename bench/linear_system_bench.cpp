// Linear-system figures on the n x n cloth (+ rigid cube) of the initialisation benchmark,
// each next to its memory floor = the bytes it must read and write / the all-worker memcpy
// bandwidth measured in the same run:
//   - the sparse product y = A x (diagonal blocks and material triplets), kernels and host;
//   - one conjugate-gradient iteration on the device and on the host;
//   - one Newton iteration's evaluate + assemble (the six families' evaluations and the
//     ground contact, then the fused reset and assembly of the system), kernels and host
//     twins, with each kernel alone and the older reset + per-family assembly for comparison.
// Floors count every array once per direction: what a pass reads is read once, what it
// writes is written once; gathers of x by column are counted once per DOF (they hit cache).
// The product's data (about 60 MB) stays in a large last-level cache between the repeated
// products of a solve, so it is timed both warm (as inside a solve) and after the caches
// were flushed; evaluate + assemble is timed after a flush.

#include "bench/bench_support.h"

#include "Solver/Energies/abd_inertia_energy.h"
#include "Solver/Energies/abd_ortho_energy.h"
#include "Solver/Energies/bending_energy.h"
#include "Solver/Energies/ground_collision_energy.h"
#include "Solver/Energies/soft_inertia_energy.h"
#include "Solver/Energies/stretch_face_energy.h"
#include "Solver/LinearSolver/precond_cg.h"
#include "Solver/LinearSolver/sparse_matrix_product.h"
#include "Solver/SimulationCore/element_adjacency.h"
#include "Solver/SimulationCore/element_dofs.h"
#include "Solver/SimulationCore/init_collision_data.h"
#include "Solver/SimulationCore/init_mesh_data.h"
#include "Solver/SimulationCore/init_sim_data.h"
#include "Solver/SimulationCore/pcg_data.h"
#include "Solver/SimulationCore/upload_sim_buffers.h"
#include "Solver/SimulationCore/upload_collision_buffers.h"
#include "Solver/SimulationCore/upload_mesh_buffers.h"
#include "Solver/SimulationSolver/energy_assembly.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <type_traits>

using namespace qrl;
using bench::best_seconds;

namespace {

void report(const char* what, double seconds, double bytes, double bandwidth) {
    const double floor = bytes / bandwidth;
    std::printf("%-34s %8.2f ms   floor %7.2f ms (%6.1f MB)   %5.2fx floor\n", what, 1e3 * seconds, 1e3 * floor, bytes / 1e6,
                seconds / floor);
}

/// Bytes an element family's evaluation writes and its assembly reads back: its Newton
/// scratch (k gradients and the Hessian blocks an element keeps, or its rank-one factors),
/// plus its index tuple and its adjacency list.
template <typename Record>
double record_bytes(const Record& rec) {
    constexpr double k = Record::stride;
    const double e = static_cast<double>(element_dofs(rec).size());
    double scratch = 0.0;
    Record::visit_newton_scratch(
        [&](const auto& m) {
            using T = typename std::remove_cvref_t<decltype(m)>::value_type;
            scratch += static_cast<double>(Initializer::newton_scratch_length(rec, &m)) * sizeof(T);
        },
        rec);
    return scratch + e * k * sizeof(uint) + static_cast<double>(rec.vert_adj_elements_csr.size()) * sizeof(uint) +
           static_cast<double>(rec.offdiag_triplet_offsets.size()) * sizeof(rec.offdiag_triplet_offsets[0]);
}

}  // namespace

int main(int argc, char** argv) {
    const uint n = argc > 1 ? static_cast<uint>(std::atoi(argv[1])) : 300;
    compute::set_log_level(compute::LogLevel::error);
    auto params = std::make_shared<SceneParams>();
    set_scene_params_ptr(params);
    SceneParams& p = *params;
    p.print_pcg_info = false;
    std::vector<Initializer::WorldData> objects = bench::cloth_and_cube(n);

    compute::Context context("");
    compute::Device device = context.create_device("cpu");
    compute::Stream stream = device.create_stream();
    HostMeshData mesh;
    DeviceMeshData dmesh;
    HostSimulationData sim;
    DeviceSimulationData dsim;
    Initializer::init_mesh_data(objects, &mesh);
    Initializer::upload_mesh_buffers(device, stream, &mesh, &dmesh);
    Initializer::init_sim_data(objects, &mesh, &sim);
    Initializer::size_host_newton_scratch(sim);
    Initializer::upload_sim_buffers(device, stream, &sim, &dsim);
    Initializer::resize_pcg_data(device, stream, &mesh, &sim, &dsim);
    HostCollisionData hcoll;
    DeviceCollisionData dcoll;
    Initializer::init_collision_data(objects, &mesh, &sim, &hcoll);
    Initializer::upload_collision_buffers(device, stream, &sim, &dsim, &hcoll, &dcoll);

    // The machine may be shared: the better of two measurements, one now and one before the
    // figures are printed, is the bandwidth the floors use.
    double bw = bench::all_worker_memcpy_bandwidth();
    const double num_dof = sim.num_dof;
    const double num_triplets = static_cast<double>(sim.sa_cgA_offdiag_triplet.size());

    // State: the rest state as the iterate and the prediction, the cloth a little above it.
    sim.sa_q = sim.sa_q_initial;
    sim.sa_q_tilde = sim.sa_q_initial;
    sim.sa_x = sim.sa_x_initial;
    sim.sa_x_step_start = sim.sa_x_initial;
    for (uint i = 0; i < sim.num_verts_soft; ++i) sim.sa_q_tilde[i].y -= 1e-3f;
    stream << dsim.sa_q.copy_from(sim.sa_q.data()) << dsim.sa_q_tilde.copy_from(sim.sa_q_tilde.data())
           << dsim.sa_x.copy_from(sim.sa_x.data()) << dsim.sa_x_step_start.copy_from(sim.sa_x_step_start.data())
           << compute::synchronize();

    AsyncCompiler compiler(device);
    SoftInertiaEnergy soft(dsim.sa_q_tilde.view(), dsim.sa_is_fixed.view(), dsim.sa_system_energy.view());
    GroundCollisionEnergy ground(dmesh.sa_rest_vert_area.view(), dmesh.sa_vert_is_fixed.view(), dsim.sa_vert_thickness.view(),
                                 dsim.sa_vert_d_hat.view(), dsim.sa_vert_friction_mu.view(), dsim.sa_x_step_start.view(),
                                 dsim.sa_x.view(), dsim.sa_scaled_model_x.view(), dsim.sa_vert_to_dof.view(),
                                 dsim.sa_system_energy.view());
    StretchFaceEnergy faces(dsim.sa_system_energy.view());
    BendingEnergy bending(dsim.sa_system_energy.view());
    AbdInertiaEnergy abd(dsim.sa_q_tilde.view(), dsim.sa_is_fixed.view(), dsim.sa_system_energy.view());
    AbdOrthoEnergy ortho(dsim.sa_system_energy.view(), dsim.sa_q.view());
    for (Energy* e : std::initializer_list<Energy*>{&soft, &ground, &faces, &bending, &abd, &ortho}) e->compile(compiler);
    EnergyAssembly assembly;
    assembly.compile(compiler, dsim);
    SparseMatrixProduct product;
    product.compile(compiler, dsim);
    ConjugateGradientSolver pcg;
    pcg.host_mesh_data = &mesh;
    pcg.mesh_data = &dmesh;
    pcg.host_sim_data = &sim;
    pcg.sim_data = &dsim;
    pcg.compile(compiler);

    // Evaluate + assemble, one Newton iteration, as the frame step runs it: every evaluation,
    // then the fused reset and assembly of all families.
    const float h = p.get_substep_dt();
    auto device_evaluations = [&] {
        soft.device_evaluate(stream, dsim.soft_inertia, dsim.sa_q, h, dsim.soft_inertia.vertices.size());
        ground.device_compute_energy(stream, dsim.soft_inertia, p.floor.y, p.use_floor, p.stiffness_collision,
                                     p.contact_energy_type, dsim.num_verts_soft);
        faces.device_evaluate(stream, dsim.stretch_faces, dsim.sa_x, dsim.stretch_faces.faces.size());
        bending.device_evaluate(stream, dsim.bending_edges, dsim.sa_x, p.stiffness_bending_ui, dsim.bending_edges.edges.size());
        abd.device_evaluate(stream, dsim.abd_inertia, dsim.sa_q, h, dsim.abd_inertia.dofs.size());
        ground.device_compute_energy(stream, dsim.abd_inertia, p.floor.y, p.use_floor, p.stiffness_collision,
                                     dsim.num_verts_soft, p.contact_energy_type, dsim.num_verts_rigid);
        ortho.device_evaluate(stream, dsim.abd_orthogonality, dsim.sa_q, dsim.abd_orthogonality.dofs.size());
    };
    auto device_evaluate_assemble = [&] {
        device_evaluations();
        assembly.device_assemble_system(stream, dsim);
        stream << compute::synchronize();
    };
    // The same with a separate reset and one assembly per family.
    auto device_evaluate_assemble_per_family = [&] {
        assembly.device_reset(stream);
        device_evaluations();
        assembly.device_assemble(stream, dsim.soft_inertia);
        assembly.device_assemble(stream, dsim.stretch_faces);
        assembly.device_assemble(stream, dsim.bending_edges);
        assembly.device_assemble(stream, dsim.abd_inertia, dsim.num_verts_soft);
        assembly.device_assemble(stream, dsim.abd_orthogonality, dsim.num_verts_soft);
        stream << compute::synchronize();
    };
    auto host_evaluate_assemble = [&] {
        faces.host_evaluate(sim, mesh);
        bending.host_evaluate(sim, mesh);
        soft.host_evaluate(sim, mesh);
        abd.host_evaluate(sim, mesh);
        ortho.host_evaluate(sim, mesh);
        ground.host_evaluate(sim, mesh);
        host_assemble_system(sim, p.consistent_solve);
    };
    const double t_dev_eval = bench::best_seconds_cold(5, device_evaluate_assemble);
    const double t_dev_eval_per_family = bench::best_seconds_cold(5, device_evaluate_assemble_per_family);
    const double t_host_eval = bench::best_seconds_cold(5, host_evaluate_assemble);
    // Floor: positions read; every record written by its evaluation and read by the assembly
    // (with its indices and adjacency); the system arrays written once.
    double records = 0.0;
    for_each_element_family(sim, [&](const auto& rec) { records += record_bytes(rec); });
    const double vertex_bytes = static_cast<double>(sim.sa_x.size()) * sizeof(float3);
    const double system_bytes = num_dof * (sizeof(float3) + sizeof(float3x3)) + num_triplets * sizeof(MatrixTriplet3x3);
    const double eval_floor_bytes = vertex_bytes + 2.0 * records + system_bytes;
    bw = std::max(bw, bench::all_worker_memcpy_bandwidth());
    // Evaluate + assemble moves several times the last-level cache and is timed cold, so its
    // floor is also given against main memory: a copy of 1 GiB, which no cache holds (the
    // 160 MiB copy partly runs in a large last-level cache).
    const double dram_bw = bench::all_worker_memcpy_bandwidth(std::size_t(1) << 30);
    std::printf("cloth %u x %u + rigid cube: %u DOFs, %zu triplet slots, %u workers, memcpy %.1f GB/s (all workers, "
                "160 MiB), %.1f GB/s (1 GiB)\n",
                n, n, sim.num_dof, sim.sa_cgA_offdiag_triplet.size(), compute::worker_count(), bw / 1e9, dram_bw / 1e9);
    report("evaluate + assemble (kernels)", t_dev_eval, eval_floor_bytes, bw);
    report("evaluate + assemble (host)", t_host_eval, eval_floor_bytes, bw);
    report("  kernels, reset + per-family", t_dev_eval_per_family, eval_floor_bytes, bw);
    report("  kernels, floor at the 1 GiB copy", t_dev_eval, eval_floor_bytes, dram_bw);
    report("  host, floor at the 1 GiB copy", t_host_eval, eval_floor_bytes, dram_bw);
    // Each kernel alone (after a flush), next to the bytes it moves: evaluations write their
    // records, assemblies read them and write their rows of the system.
    auto kernel_line = [&](const char* what, double bytes, auto&& enqueue) {
        auto run = [&] {
            enqueue();
            stream << compute::synchronize();
        };
        report(what, bench::best_seconds_cold(5, run), bytes, bw);
        std::printf("%-34s %8.2f ms (repeated, caches warm)\n", "", 1e3 * best_seconds(5, run));
    };
    const double face_bytes = record_bytes(sim.stretch_faces), bend_bytes = record_bytes(sim.bending_edges);
    const double soft_bytes = record_bytes(sim.soft_inertia);
    kernel_line("  face evaluation", vertex_bytes + face_bytes, [&] {
        faces.device_evaluate(stream, dsim.stretch_faces, dsim.sa_x, dsim.stretch_faces.faces.size());
    });
    kernel_line("  bending evaluation", vertex_bytes + bend_bytes, [&] {
        bending.device_evaluate(stream, dsim.bending_edges, dsim.sa_x, p.stiffness_bending_ui, dsim.bending_edges.edges.size());
    });
    kernel_line("  soft inertia evaluation", 2 * vertex_bytes + soft_bytes, [&] {
        soft.device_evaluate(stream, dsim.soft_inertia, dsim.sa_q, h, dsim.soft_inertia.vertices.size());
    });
    kernel_line("  fused reset + assembly", records + system_bytes, [&] { assembly.device_assemble_system(stream, dsim); });
    kernel_line("  reset alone", system_bytes, [&] { assembly.device_reset(stream); });
    kernel_line("  face assembly alone", face_bytes + system_bytes, [&] { assembly.device_assemble(stream, dsim.stretch_faces); });
    kernel_line("  bending assembly alone", bend_bytes + system_bytes,
                [&] { assembly.device_assemble(stream, dsim.bending_edges); });

    // The sparse product on the assembled system.
    device_evaluate_assemble();
    host_evaluate_assemble();
    std::vector<float3> x(sim.num_dof), y(sim.num_dof);
    for (uint i = 0; i < sim.num_dof; ++i) x[i] = float3(std::sin(float(i)), std::cos(float(i)), 0.5f);
    stream << dsim.sa_cgP.copy_from(x.data()) << compute::synchronize();
    const std::vector<MatrixTriplet3x3> no_contacts;
    const double t_dev_spmv = best_seconds(20, [&] {
        product.device_spmv(stream, dsim.sa_cgP.view(), dsim.sa_cgQ.view(), {}, 0);
        stream << compute::synchronize();
    });
    const double t_host_spmv = best_seconds(20, [&] { host_spmv(sim, no_contacts, 0, x, y, false); });
    const double t_host_spmv_consistent = best_seconds(5, [&] { host_spmv(sim, no_contacts, 0, x, y, true); });
    const double t_dev_spmv_cold = bench::best_seconds_cold(5, [&] {
        product.device_spmv(stream, dsim.sa_cgP.view(), dsim.sa_cgQ.view(), {}, 0);
        stream << compute::synchronize();
    });
    const double t_host_spmv_cold = bench::best_seconds_cold(5, [&] { host_spmv(sim, no_contacts, 0, x, y, false); });
    const double spmv_bytes = num_triplets * sizeof(MatrixTriplet3x3) + num_dof * (sizeof(float3x3) + 2 * sizeof(float3));
    report("sparse product (kernels)", t_dev_spmv, spmv_bytes, bw);
    report("sparse product (host)", t_host_spmv, spmv_bytes, bw);
    report("sparse product (kernels, cold cache)", t_dev_spmv_cold, spmv_bytes, bw);
    report("sparse product (host, cold cache)", t_host_spmv_cold, spmv_bytes, bw);
    report("sparse product (host, consistent)", t_host_spmv_consistent, spmv_bytes, bw);

    // One conjugate-gradient iteration: solves capped at K iterations minus one capped at 1.
    const std::function<double()> energy = [] { return 0.0; };
    auto device_solve = [&](uint iterations) {
        p.pcg_iter_count = iterations;
        pcg.device_solve(
            stream, [&](const compute::Buffer<float3>& pv, compute::Buffer<float3>& qv) { product.device_spmv(stream, pv.view(), qv.view(), {}, 0); },
            energy, std::nullopt);
    };
    auto host_solve = [&](uint iterations) {
        p.pcg_iter_count = iterations;
        pcg.host_solve(
            stream, [&](const std::vector<float3>& pv, std::vector<float3>& qv) { host_spmv(sim, no_contacts, 0, pv, qv, false); },
            energy, std::nullopt);
    };
    compute::set_log_level(compute::LogLevel::off);  // capped solves warn
    const uint K = 21;
    const double t_dev_pcg = (best_seconds(3, [&] { device_solve(K); }) - best_seconds(3, [&] { device_solve(1); })) / (K - 1);
    const double t_host_pcg = (best_seconds(3, [&] { host_solve(K); }) - best_seconds(3, [&] { host_solve(1); })) / (K - 1);
    compute::set_log_level(compute::LogLevel::error);
    // Per iteration beyond the product: p = z + βp (read 2, write 1), p·q (read 2),
    // x += αp and r -= αq (read 4, write 2), z = M r with r·r and r·z (read M and r, write z).
    const double vector_bytes = num_dof * (sizeof(float3) * (3 + 2 + 6 + 2) + sizeof(float3x3));
    report("one PCG iteration (kernels)", t_dev_pcg, spmv_bytes + vector_bytes, bw);
    report("one PCG iteration (host)", t_host_pcg, spmv_bytes + vector_bytes, bw);
    return 0;
}
