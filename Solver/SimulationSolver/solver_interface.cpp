#include "Solver/SimulationSolver/solver_interface.h"

#include "Compute/log.h"
#include "Solver/Energies/abd_inertia_energy.h"
#include "Solver/Energies/abd_ortho_energy.h"
#include "Solver/Energies/bending_energy.h"
#include "Solver/Energies/ground_collision_energy.h"
#include "Solver/Energies/soft_inertia_energy.h"
#include "Solver/Energies/spring_energy.h"
#include "Solver/Energies/stretch_face_energy.h"
#include "Solver/SimulationCore/element_adjacency.h"
#include "Solver/SimulationCore/init_collision_data.h"
#include "Solver/SimulationCore/init_mesh_data.h"
#include "Solver/SimulationCore/init_sim_data.h"
#include "Solver/SimulationCore/pcg_data.h"
#include "Solver/SimulationCore/upload_sim_buffers.h"
#include "Solver/SimulationCore/upload_collision_buffers.h"
#include "Solver/SimulationCore/upload_mesh_buffers.h"
#include "Solver/Utils/release_free_heap.h"
#include "Solver/Utils/release_storage.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <variant>

namespace qrl {

namespace {

// Taking the live record or creating and publishing a new one is one step, so two solvers
// constructed at once on two threads end up sharing one record.
std::shared_ptr<SceneParams> acquire_scene_params() {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    if (auto live = get_scene_params_ptr()) return live;
    auto fresh = std::make_shared<SceneParams>();
    set_scene_params_ptr(fresh);
    return fresh;
}

// Rank of a simulation type in the scene order: every soft type before the rigid bodies,
// because the DOF layout numbers soft vertices first.
uint simulation_order_rank(Material::MaterialType type) {
    switch (type) {
        case Material::MaterialType::Cloth: return 0;
        case Material::MaterialType::Tetrahedral: return 1;
        case Material::MaterialType::Rod: return 2;
        case Material::MaterialType::Rigid: return 3;
    }
    return 4;
}

template <typename Derived>
Derived& energy_as(const std::unique_ptr<Energy>& energy) {
    return static_cast<Derived&>(*energy);
}

}  // namespace

void check_start_position(const SceneParams& params, const float3& x, uint local_vid, std::string_view object_name) {
    for (int c = 0; c < 3; ++c) {
        if (!(std::fabs(x[c]) <= max_abs_coordinate)) {
            throw std::runtime_error(fmt::format(
                "Vertex {} of object '{}' is at ({}, {}, {}): every coordinate must be finite and within +-{} m.",
                local_vid, object_name, x.x, x.y, x.z, max_abs_coordinate));
        }
    }
    if (params.use_floor && x.y < params.floor.y) {
        throw std::runtime_error(fmt::format(
            "Vertex {} of object '{}' is below the floor (y = {} < floor.y = {}): an object must start on or above "
            "the floor. Move the object up, lower the floor or set use_floor = False.",
            local_vid, object_name, x.y, params.floor.y));
    }
}

SolverInterface::SolverInterface() : scene_params(acquire_scene_params()) { scheduler.bind(); }

SolverInterface::~SolverInterface() {
    // The scheduler unbinds itself when destroyed; binding is per thread, so destroying a
    // solver on another thread, or after a newer solver bound its own scheduler here,
    // leaves the thread's current binding alone.
    scheduler.unbind();
}

// ---- devices ----

void SolverInterface::create_device(const std::string& binary_path, const std::string& backend_name) {
    if (device_initialized) {
        throw std::runtime_error(
            "Device already initialized. Call cleanup_device() firstor use set_device_from_pointers() to set external "
            "device and stream.");
    }
    compute::set_log_level(compute::LogLevel::info);
    compute::log_info("Creating compute context/device/stream...");
    // The new context is in place before one left by an earlier failed call is released.
    auto context = std::make_unique<compute::Context>(binary_path);
    std::swap(owned_context, context);
    context.reset();

    const std::string backend = backend_name.empty() ? std::string("cpu") : backend_name;
    const std::vector<std::string> names = owned_context->backend_device_names(backend);
    if (names.empty()) {
        compute::log_warning("No hardware device found for backend '{}'.", backend);
        throw std::runtime_error("No hardware device found for backend: " + backend);
    }
    for (std::size_t i = 0; i < names.size(); ++i) compute::log_info("Device {}: {}", i, names[i]);
    try {
        owned_device = std::make_unique<compute::Device>(owned_context->create_device(backend));
        owned_stream = std::make_unique<compute::Stream>(owned_device->create_stream(compute::StreamTag::compute));
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("Failed to create compute device: ") + e.what());
    }
    device_ptr = owned_device.get();
    stream_ptr = owned_stream.get();
    device_initialized = true;
    owns_device = true;
}

void SolverInterface::set_device_from_pointers(std::uint64_t device_address, std::uint64_t stream_address) {
    if (device_address == 0 || stream_address == 0) {
        throw std::runtime_error("device_ptr and stream_ptr must be non-null.");
    }
    if (device_initialized) throw std::runtime_error("Device already initialized. Call cleanup_device() first.");
    // An address from outside is used only when it names a live device and stream of the
    // compute layer; anything else would be dereferenced as one.
    if (!compute::Device::is_live(device_address) || !compute::Stream::is_live(stream_address)) {
        throw std::runtime_error(
            fmt::format("device_ptr {:#x} and stream_ptr {:#x} must be the addresses of a live compute device and "
                        "stream.",
                        device_address, stream_address));
    }
    device_ptr = reinterpret_cast<compute::Device*>(device_address);
    stream_ptr = reinterpret_cast<compute::Stream*>(stream_address);
    device_initialized = true;
    owns_device = false;
}

void SolverInterface::cleanup_device() {
    device_ptr = nullptr;
    stream_ptr = nullptr;
    if (owns_device) {
        owned_stream.reset();
        owned_device.reset();
        owned_context.reset();
    }
    device_initialized = false;
    owns_device = false;
}

void SolverInterface::require_live_device() const {
    if (!device_initialized) throw std::runtime_error("No device: call init_device or set_device before stepping.");
    if (owns_device) return;
    // A borrowed address is checked against the objects alive right now; an address reused
    // by a newer device or stream names a live object of the same kind, so it is safe to use.
    if (!compute::Device::is_live(get_device_ptr()) || !compute::Stream::is_live(get_stream_ptr())) {
        throw std::runtime_error(fmt::format(
            "The borrowed device {:#x} or stream {:#x} no longer exists (its owner released it): call cleanup_device() "
            "and set_device() with a live device and stream.",
            get_device_ptr(), get_stream_ptr()));
    }
}

std::uint64_t SolverInterface::get_device_ptr() const { return reinterpret_cast<std::uint64_t>(device_ptr); }

std::uint64_t SolverInterface::get_stream_ptr() const { return reinterpret_cast<std::uint64_t>(stream_ptr); }

// ---- data initialisation ----

void SolverInterface::prepare_world_data(std::vector<Initializer::WorldData>& objects) {
    if (objects.empty()) return;
    std::sort(objects.begin(), objects.end(), [](const Initializer::WorldData& a, const Initializer::WorldData& b) {
        const uint ra = simulation_order_rank(a.simulation_type), rb = simulation_order_rank(b.simulation_type);
        return ra != rb ? ra < rb : a.registration_id < b.registration_id;
    });
    for (std::size_t k = 0; k < objects.size(); ++k) objects[k].sorted_index = static_cast<uint>(k);

    for (Initializer::WorldData& w : objects) {
        if (w.mesh.positions.empty()) throw std::runtime_error(fmt::format("Mesh {} has no vertex positions.", w.name));
        switch (w.simulation_type) {
            case Material::MaterialType::Cloth:
                if (!std::holds_alternative<ClothMaterial>(w.physics_material)) w.physics_material = ClothMaterial{};
                std::get<ClothMaterial>(w.physics_material).is_shell = true;
                break;
            case Material::MaterialType::Tetrahedral:
                if (!std::holds_alternative<TetMaterial>(w.physics_material)) w.physics_material = TetMaterial{};
                std::get<TetMaterial>(w.physics_material).is_shell = false;
                break;
            case Material::MaterialType::Rod:
                if (!std::holds_alternative<RodMaterial>(w.physics_material)) w.physics_material = RodMaterial{};
                std::get<RodMaterial>(w.physics_material).is_shell = true;
                break;
            case Material::MaterialType::Rigid: {
                if (!std::holds_alternative<RigidMaterial>(w.physics_material)) w.physics_material = RigidMaterial{};
                RigidMaterial& m = std::get<RigidMaterial>(w.physics_material);
                m.is_shell = !m.is_solid;
                // Closed: every edge is shared by exactly one pair of triangles.
                const bool closed = w.mesh.dihedral_edges.size() == w.mesh.edges.size();
                if (m.is_solid) {
                    if (!closed) throw std::runtime_error("The solid mesh is not closed: " + w.name);
                    m.thickness = 0.0f;
                } else if (!closed) {
                    throw std::runtime_error("Non-closed mesh simulation is currently not supported for rigid body " + w.name);
                }
                break;
            }
        }
        // Scene files and C++ callers fill materials without the Python setters' check.
        validate_material(w.physics_material, w.name);
    }
}

void SolverInterface::init_world_data() { prepare_world_data(world_data); }

void SolverInterface::set_data_pointer(SolverData& data, SolverHelper& helper) {
    host_mesh_data = &data.host_mesh_data;
    mesh_data = &data.mesh_data;
    host_sim_data = &data.host_sim_data;
    sim_data = &data.sim_data;
    lbvh_data_face = &data.lbvh_data_face;
    lbvh_data_edge = &data.lbvh_data_edge;
    host_collision_data = &data.host_collision_data;
    collision_data = &data.collision_data;
    host_untangling_data = &data.host_untangling_data;
    untangling_data = &data.untangling_data;
    lbvh_face = &helper.lbvh_face;
    lbvh_edge = &helper.lbvh_edge;
    narrow_phase_detector = &helper.narrow_phase_detector;
    pcg_solver = &helper.pcg_solver;
    intersection_resolver = &helper.intersection_resolver;
}

namespace {

/// Frees the per-element nested lists that only the initialisation reads, once the records
/// are built; their CSR forms stay. The mesh lists of vertex neighbours, vertex faces, vertex
/// edges, edge faces and edge neighbours go too: only the intersection resolver reads them,
/// and size_untangling_records builds them again from their CSR forms when untangling is on.
/// The mesh members no frame, query or resolver reads go as well (model and scaled model
/// positions, initial velocities, inverse masses, rest vertex volumes, material thickness per
/// vertex, edge and face, the fixed-width edge and face neighbour tables, the face neighbour,
/// vertex hinge and vertex tetrahedron CSR lists, the hinge list and the edge and hinge mesh
/// indices, which only the element families are built from; the simulation record holds its
/// own copies of what the frames read); their device twins are then not created.
void release_initialisation_lists(HostMeshData& mesh, HostSimulationData& sim) {
    Initializer::release_mesh_adjacency_lists(mesh);
    for (auto* v : {&mesh.sa_model_x, &mesh.sa_scaled_model_x, &mesh.sa_rest_v}) release_storage(*v);
    for (auto* v : {&mesh.sa_vert_mass_inv, &mesh.sa_rest_vert_volume, &mesh.sa_vert_material_thickness,
                    &mesh.sa_edge_material_thickness, &mesh.sa_face_material_thickness})
        release_storage(*v);
    release_storage(mesh.sa_edge_adj_faces);
    release_storage(mesh.sa_edge_adj_edges);
    release_storage(mesh.sa_face_adj_faces);
    for (auto* v : {&mesh.vert_adj_dihedral_edges_csr, &mesh.face_adj_faces_csr, &mesh.vert_adj_tets_csr})
        release_storage(*v);
    release_storage(mesh.vert_adj_dihedral_edges);
    release_storage(mesh.vert_adj_tets);
    release_storage(mesh.face_adj_faces);
    release_storage(mesh.sa_dihedral_edges);
    release_storage(mesh.sa_edge_mesh_index);
    release_storage(mesh.sa_dihedral_edge_mesh_index);
    release_storage(sim.vert_adj_dofs);
    for_each_element_family(sim, [](auto& record) { release_storage(record.vert_adj_elements); });
}

}  // namespace

void SolverInterface::init_data(compute::Device& device, compute::Stream& stream) {
    scene_params->validate_step_settings();
    if (world_data.empty()) {
        throw std::runtime_error("The scene holds no objects: register at least one before initialising.");
    }

    // Everything that can refuse the scene runs on copies first, so a refused scene leaves
    // the registered objects and every record as they were.
    std::vector<Initializer::WorldData> sorted = world_data;
    prepare_world_data(sorted);
    MeshData<std::vector> host_mesh;
    SimulationData<std::vector> host_sim;
    CollisionData<std::vector> host_collision;
    Initializer::init_mesh_data(sorted, &host_mesh);
    for (uint v = 0; v < host_mesh.num_verts; ++v) {
        check_start_position(*scene_params, host_mesh.sa_rest_x[v], host_mesh.sa_vert_local_index[v],
                             sorted[host_mesh.sa_vert_mesh_index[v]].name);
    }
    Initializer::init_sim_data(sorted, &host_mesh, &host_sim);
    // The host Newton scratch stays empty: only the host frame uses it, and it sizes it when
    // it first runs.
    Initializer::init_collision_data(sorted, &host_mesh, &host_sim, &host_collision);
    release_initialisation_lists(host_mesh, host_sim);

    set_data_pointer(solver_data, solver_helper);
    world_data = std::move(sorted);
    // The energies and the components bind the device buffers about to be replaced;
    // compile() builds them again over the new ones. Until it has, no frame may run: the
    // kernels held so far would read and write the released buffers.
    compiled = false;
    release_energies();
    solver_helper = SolverHelper{};
    solver_data.host_mesh_data = std::move(host_mesh);
    solver_data.host_sim_data = std::move(host_sim);
    solver_data.host_collision_data = std::move(host_collision);
    solver_data.host_untangling_data = UntanglingData<std::vector>{};
    solver_data.mesh_data = MeshData<compute::Buffer>{};
    solver_data.sim_data = SimulationData<compute::Buffer>{};
    solver_data.lbvh_data_face = LbvhData<compute::Buffer>{};
    solver_data.lbvh_data_edge = LbvhData<compute::Buffer>{};
    solver_data.collision_data = CollisionData<compute::Buffer>{};
    solver_data.untangling_data = UntanglingData<compute::Buffer>{};
    // The lists only the initialisation used and the previous records are gone: give their
    // memory back before the device buffers are created.
    release_free_heap();

    Initializer::upload_mesh_buffers(device, stream, host_mesh_data, mesh_data);
    Initializer::upload_sim_buffers(device, stream, host_sim_data, sim_data);
    // The device triplets now carry the layout's index words and nothing rewrites them, so
    // the layout's info is not read again (the host frame derives it from the CSR list when
    // it first sizes its own triplets).
    sim_data->sa_cgA_offdiag_triplet_info = compute::Buffer<uint3>{};
    release_storage(host_sim_data->sa_cgA_offdiag_triplet_info);
    Initializer::resize_pcg_data(device, stream, host_mesh_data, host_sim_data, sim_data);
    // Only the host frame uses the host system and CG vectors; it sizes them when it runs.
    Initializer::release_host_pcg_scratch(*host_sim_data);
    Initializer::upload_collision_buffers(device, stream, host_sim_data, sim_data, host_collision_data,
                                          collision_data);

    // Broad-phase trees over the faces and the edges; every scene that initialises has both
    // (each vertex lies on a triangle). The kernels read the leaf count from the device.
    const uint num_verts = host_mesh_data->num_verts, num_faces = host_mesh_data->num_faces;
    const uint num_edges = host_mesh_data->num_edges, num_dof = host_sim_data->num_dof;
    allocate_lbvh_data(*lbvh_data_face, device, num_faces, lbvh_tree_kind_face);
    allocate_lbvh_data(*lbvh_data_edge, device, num_edges, lbvh_tree_kind_edge);
    stream << lbvh_data_face->device_num_leaves.copy_from(&lbvh_data_face->num_leaves)
           << lbvh_data_edge->device_num_leaves.copy_from(&lbvh_data_edge->num_leaves);

    // Collision records: counters and per-DOF arrays on both sides, the host contact-triplet
    // list, and every device pair list and the device triplet list. The host pair lists are
    // filled by downloads and sized then.
    allocate_collision_data(*host_collision_data, device, num_verts, num_faces, num_edges, num_dof);
    allocate_collision_count_buffers(*collision_data, device, *host_collision_data);
    allocate_collision_pair_data(*host_collision_data, device, num_verts, num_faces, num_edges, num_dof, false, true);
    allocate_collision_pair_buffers(*collision_data, device, num_verts, num_faces, num_edges, num_dof, true, true);
    size_untangling_records(device);

    init_animation();
    release_free_heap();  // the upload's staging
    checked_use_floor = scene_params->use_floor;
    checked_floor_y = scene_params->floor.y;
}

void SolverInterface::size_untangling_records(compute::Device& device) {
    if (!scene_params->use_untangling) return;
    Initializer::build_mesh_adjacency_lists(*host_mesh_data);  // nothing when present
    if (untangling_data->ef_pair_contour_index.valid()) return;
    const HostMeshData& mesh = *host_mesh_data;
    init_untangling_data(*host_untangling_data, mesh.num_verts, mesh.num_faces, mesh.num_edges);
    init_untangling_buffers(*untangling_data, device, mesh.num_verts, mesh.num_faces, mesh.num_edges);
}

void SolverInterface::check_positions_against_changed_floor() {
    const SceneParams& p = *scene_params;
    if (!p.use_floor || (checked_use_floor && checked_floor_y == p.floor.y)) {
        checked_use_floor = p.use_floor;
        return;
    }
    const MeshData<std::vector>& mesh = *host_mesh_data;
    const std::vector<float3>& x = host_sim_data->sa_x_frame;
    for (uint v = 0; v < mesh.num_verts; ++v) {
        check_start_position(p, x[v], mesh.sa_vert_local_index[v], world_data[mesh.sa_vert_mesh_index[v]].name);
    }
    checked_use_floor = true;
    checked_floor_y = p.floor.y;
}

// ---- kernel compilation and the energy report ----

void SolverInterface::release_energies() {
    abd_ortho_energy.reset();
    bending_energy.reset();
    stretch_face_energy.reset();
    spring_energy.reset();
    ground_collision_energy.reset();
    abd_inertia_energy.reset();
    soft_inertia_energy.reset();
}

void SolverInterface::compile(AsyncCompiler& compiler) {
    if (sim_data == nullptr) throw std::runtime_error("Solver data not initialized. Call init_data() first.");
    compiled = false;  // set again once the solver's last kernel is built
    compute::log_info("JIT Compiling Energy Kernels...");
    compile_compute_energy(compiler);

    compute::log_info("JIT Compiling LBVH construction kernels...");
    lbvh_face->lbvh_data = lbvh_data_face;
    lbvh_edge->lbvh_data = lbvh_data_edge;
    lbvh_face->compile(compiler);
    lbvh_edge->compile(compiler);

    compute::log_info("JIT Compiling Narrow Phase Detector...");
    narrow_phase_detector->collision_data = collision_data;
    narrow_phase_detector->host_collision_data = host_collision_data;
    narrow_phase_detector->compile(compiler);
    {
        // The detector's start-up self test runs on a stream of its own.
        compute::Stream self_test_stream = compiler.device.create_stream();
        narrow_phase_detector->unit_test(compiler.device, self_test_stream);
    }

    compute::log_info("JIT Compiling Solver...");
    pcg_solver->host_mesh_data = host_mesh_data;
    pcg_solver->mesh_data = mesh_data;
    pcg_solver->host_sim_data = host_sim_data;
    pcg_solver->sim_data = sim_data;
    pcg_solver->compile(compiler);

    compute::log_info("JIT Compiling Intersection Resolver...");
    IntersectionResolver& resolver = *intersection_resolver;
    resolver.collision_data = collision_data;
    resolver.host_collision_data = host_collision_data;
    resolver.untangling_data = untangling_data;
    resolver.host_untangling_data = host_untangling_data;
    resolver.mesh_data = mesh_data;
    resolver.host_mesh_data = host_mesh_data;
    resolver.sim_data = sim_data;
    resolver.host_sim_data = host_sim_data;
    resolver.lbvh_data_face = lbvh_data_face;
    resolver.lbvh_data_edge = lbvh_data_edge;
    resolver.compile(compiler);
}

void SolverInterface::compile_compute_energy(AsyncCompiler& compiler) {
    fn_reset_energy = compiler.device.compile(
        compute::thread_kernel([](uint i, compute::BufferView<float> slots) { slots[i] = 0.0f; }), compiler.option);

    SimulationData<compute::Buffer>& d = *sim_data;
    MeshData<compute::Buffer>& m = *mesh_data;
    soft_inertia_energy =
        std::make_unique<SoftInertiaEnergy>(d.sa_q_tilde.view(), d.sa_is_fixed.view(), d.sa_system_energy.view());
    soft_inertia_energy->compile(compiler);
    ground_collision_energy = std::make_unique<GroundCollisionEnergy>(
        m.sa_rest_vert_area.view(), m.sa_vert_is_fixed.view(), d.sa_vert_thickness.view(), d.sa_vert_d_hat.view(),
        d.sa_vert_friction_mu.view(), d.sa_x_step_start.view(), d.sa_x.view(), d.sa_scaled_model_x.view(),
        d.sa_vert_to_dof.view(), d.sa_system_energy.view());
    ground_collision_energy->compile(compiler);
    spring_energy = std::make_unique<SpringEnergy>(d.sa_system_energy.view());
    spring_energy->compile(compiler);
    stretch_face_energy = std::make_unique<StretchFaceEnergy>(d.sa_system_energy.view());
    stretch_face_energy->compile(compiler);
    bending_energy = std::make_unique<BendingEnergy>(d.sa_system_energy.view());
    bending_energy->compile(compiler);
    abd_inertia_energy =
        std::make_unique<AbdInertiaEnergy>(d.sa_q_tilde.view(), d.sa_is_fixed.view(), d.sa_system_energy.view());
    abd_inertia_energy->compile(compiler);
    abd_ortho_energy = std::make_unique<AbdOrthoEnergy>(d.sa_system_energy.view(), d.sa_q.view());
    abd_ortho_energy->compile(compiler);
}

void SolverInterface::device_compute_elastic_energy(compute::Stream& stream,
                                                    std::map<std::string, double>& energies) {
    if (soft_inertia_energy == nullptr) throw std::runtime_error("Energy kernels not compiled. Call compile() first.");
    SimulationData<compute::Buffer>& d = *sim_data;
    const SceneParams& p = *scene_params;
    const float h = p.get_substep_dt();

    stream << fn_reset_energy(d.sa_system_energy.view(0, num_energy_slots)).dispatch(num_energy_slots);
    if (d.soft_inertia.vertices.valid()) {
        energy_as<SoftInertiaEnergy>(soft_inertia_energy)
            .device_compute_energy(stream, d.soft_inertia, d.sa_x, h, d.num_verts_soft);
    }
    if (d.abd_inertia.dofs.valid()) {
        energy_as<AbdInertiaEnergy>(abd_inertia_energy)
            .device_compute_energy(stream, d.abd_inertia, d.sa_q, h, d.abd_inertia.dofs.size());
    }
    if (d.abd_orthogonality.dofs.valid()) {
        energy_as<AbdOrthoEnergy>(abd_ortho_energy)
            .device_compute_energy(stream, d.abd_orthogonality, d.sa_q, d.abd_orthogonality.dofs.size());
    }
    if (p.use_floor) {
        energy_as<GroundCollisionEnergy>(ground_collision_energy)
            .device_compute_energy(stream, d.sa_x, p.floor.y, true, p.stiffness_collision, p.contact_energy_type,
                                   mesh_data->num_verts);
    }
    if (d.stretch_springs.edges.valid()) {
        energy_as<SpringEnergy>(spring_energy)
            .device_compute_energy(stream, d.stretch_springs, d.sa_x, d.stretch_springs.edges.size());
    }
    if (d.stretch_faces.faces.valid()) {
        energy_as<StretchFaceEnergy>(stretch_face_energy)
            .device_compute_energy(stream, d.stretch_faces, d.sa_x, d.stretch_faces.faces.size());
    }
    if (d.bending_edges.edges.valid()) {
        energy_as<BendingEnergy>(bending_energy)
            .device_compute_energy(stream, d.bending_edges, d.sa_x, p.stiffness_bending_ui,
                                   d.bending_edges.edges.size());
    }

    std::vector<float>& slots = host_sim_data->sa_system_energy;
    if (slots.size() < num_energy_slots) slots.resize(num_energy_slots, 0.0f);
    stream << d.sa_system_energy.view(0, num_energy_slots).copy_to(slots.data()) << compute::synchronize();

    static constexpr std::pair<const char*, uint> report[] = {
        {"Inertia Soft Body", energy_slot_soft_inertia},   {"Inertia Rigid Body", energy_slot_abd_inertia},
        {"Ground Collision", energy_slot_ground_collision}, {"Ground Friction", energy_slot_ground_friction},
        {"Stretch Spring", energy_slot_stretch_spring},     {"Stretch Face", energy_slot_stretch_face},
        {"Cloth Bending", energy_slot_bending},             {"ABD Orthogonality", energy_slot_abd_orthogonality},
    };
    for (const auto& [key, slot] : report) energies.emplace(key, static_cast<double>(slots[slot]));
}

}  // namespace qrl
