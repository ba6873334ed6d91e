/*
 * Binds the Python NewtonSolver class onto a PyNewtonBuilder, which owns one solver and two flags.
 * A script registers object copies first, then creates or borrows a device, then calls
 * init_solver, which builds the records, compiles kernels and restarts the system.
 * ever_initialized closes registration for good, while initialized gates the stepping, query and
 * export methods and is cleared by cleanup_device. Array arguments are checked for shape and ids
 * for range before anything reaches the solver. Results are copied out into new NumPy arrays by
 * the row helpers in the anonymous namespace.
 */
#include "python/py_newton_builder.h"

#include "Application/app_simulation_demo_config.h"
#include "Compute/log.h"
#include "python/bindings.h"
#include "python/diagnostic_exports.h"
#include "python/path_argument.h"
#include "python/prp_debug_info.h"

#include <pybind11/stl.h>

#include <chrono>
#include <cstdint>
#include <fmt/format.h>
#include <stdexcept>

namespace qrl::python {

namespace {

using Positions = SolverInterface::Positions;

// Copies N fixed-size rows into a new (N, K) array of the same element type; an empty vector still
// yields a (0, K) array, so the caller sees the column count.
template <std::size_t K, typename T>
py::array_t<T> rows_array(const std::vector<std::array<T, K>>& rows) {
    py::array_t<T> out({static_cast<py::ssize_t>(rows.size()), static_cast<py::ssize_t>(K)});
    // mutable_unchecked does no bounds checks; the loop stays in range because the array was just
    // shaped from rows.size() and K.
    auto o = out.template mutable_unchecked<2>();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        for (std::size_t c = 0; c < K; ++c) o(i, c) = rows[i][c];
    }
    return out;
}

// One (N_i, K) array per inner vector, in the outer vector's order; an empty outer vector gives an
// empty list.
template <std::size_t K, typename T>
py::list rows_arrays(const std::vector<std::vector<std::array<T, K>>>& per_object) {
    py::list out;
    for (const auto& rows : per_object) out.append(rows_array<K>(rows));
    return out;
}

/// The rows of an (N, 3) array; throws std::runtime_error(message) for any other shape.
Positions positions_from(const Float32Array& a, const char* message) {
    // The shape is tested before unchecked<2>, which checks nothing itself; a (0, 3) array passes
    // and gives no rows.
    if (a.ndim() != 2 || a.shape(1) != 3) throw std::runtime_error(message);
    const auto v = a.unchecked<2>();
    Positions out(static_cast<std::size_t>(v.shape(0)));
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = {v(i, 0), v(i, 1), v(i, 2)};
    return out;
}

/// A 1-D array of three values; throws std::runtime_error(message) otherwise.
std::array<float, 3> vector3_from(const Float32Array& a, const char* message) {
    if (a.ndim() != 1 || a.shape(0) != 3) throw std::runtime_error(message);
    return {a.at(0), a.at(1), a.at(2)};
}

/// Text from str, bytes or bytearray; None gives the empty text.
std::string text_argument(const py::object& value, const char* name) {
    // None is accepted here so that init_device can leave an argument out; the caller tests
    // is_none on binary_path itself to pick a default.
    if (value.is_none()) return {};
    // A str is cast to its UTF-8 text and a bytes object copied byte for byte; bytearray goes
    // through its own wrapper before the cast.
    if (py::isinstance<py::str>(value) || py::isinstance<py::bytes>(value)) return value.cast<std::string>();
    if (py::isinstance<py::bytearray>(value)) return py::bytearray(value).cast<std::string>();
    // Any other type, an int for instance, is refused with the argument's name in the message.
    throw std::runtime_error(fmt::format("{} must be str, bytes or bytearray", name));
}

}  // namespace

void PyNewtonBuilder::require_init() const {
    if (!initialized) throw std::runtime_error("Solver not initialized. Call init_solver() first.");
}

void PyNewtonBuilder::require_registration_open() const {
    // ever_initialized, not initialized, is tested: cleanup_device clears only initialized while
    // the records built by init_solver remain, so registration stays closed after a cleanup too.
    if (ever_initialized) {
        throw std::runtime_error(
            "Objects cannot be registered after init_solver(): the solver simulates the objects registered before it. "
            "Register every object first, or create a new NewtonSolver.");
    }
}

void PyNewtonBuilder::require_global_vid(uint global_vid) const {
    // num_verts counts the vertices of all objects together, so two objects of 4 and 6 vertices
    // accept ids 0 to 9. host_mesh_data is dereferenced untested, and every caller runs
    // require_init before this.
    if (global_vid >= solver->host_mesh_data->num_verts) {
        throw std::runtime_error(fmt::format("Invalid global_vid {}. Out of range.", global_vid));
    }
}

uint PyNewtonBuilder::register_copy(const Initializer::WorldData& world) {
    require_registration_open();
    Initializer::WorldData copy = world;
    // The id equals the list length before the push, so ids run 0, 1, 2 in call order; with three
    // objects registered the next one gets 3.
    copy.registration_id = static_cast<uint>(solver->world_data.size());
    solver->world_data.push_back(std::move(copy));
    return solver->world_data.back().registration_id;
}

const Initializer::WorldData& PyNewtonBuilder::registered_object(uint registration_id) const {
    // The list is in registration order before init_solver and sorted after it.
    for (const Initializer::WorldData& w : solver->world_data) {
        // A scan by id rather than indexing, because once init_solver has sorted the list a
        // position no longer equals a registration id.
        if (w.registration_id == registration_id) return w;
    }
    throw std::runtime_error(fmt::format("Invalid registration_id {}. Out of range.", registration_id));
}

uint PyNewtonBuilder::initialised_sorted_index(uint registration_id) const {
    // A missing mesh record or an id at or past num_meshes maps to invalid_id, so the single test
    // below covers those cases and also an invalid_id answer from the solver's own lookup.
    const uint k = solver->host_mesh_data == nullptr || registration_id >= solver->host_mesh_data->num_meshes
                       ? SolverInterface::invalid_id
                       : solver->query_sorted_index_from_registration_id(registration_id);
    if (k == SolverInterface::invalid_id) {
        throw std::runtime_error(fmt::format("Invalid registration_id {}. Out of range.", registration_id));
    }
    return k;
}

void PyNewtonBuilder::init_solver() {
    // Tested before the device, so a second call fails with this message even after
    // cleanup_device.
    if (ever_initialized) {
        throw std::runtime_error(
            "init_solver() was already called on this solver; create a new NewtonSolver to initialise again.");
    }
    if (!solver->device_initialized) {
        throw std::runtime_error("Device not initialized. Call create_device() or set_device_from_pointers() first.");
    }
    // device_initialized only says a device was created or borrowed; the solver's
    // require_live_device then runs before any record is touched.
    solver->require_live_device();
    compute::log_info("Init mesh data...");
    // A scene error leaves every record as it was, so the script may fix the scene and call
    // again; once the records are built, a solver is initialised only once.
    solver->init_data(*solver->device_ptr, *solver->stream_ptr);
    // Set right after init_data and before compilation, so a failure while compiling still closes
    // registration and refuses a second init_solver, while initialized stays false.
    ever_initialized = true;
    const auto start = std::chrono::steady_clock::now();
    {
        // The compiler lives only in this block, and the block ends with a wait on its wait_group,
        // so the jobs started by compile are waited on before the timing and the restart.
        AsyncCompiler compiler(*solver->device_ptr);
        solver->compile(compiler);
        compiler.wait_group.wait();
    }
    // ns * 1e-6 gives milliseconds and * 0.001 then seconds, so 2,500,000,000 ns is logged as 2.5.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    compute::log_info("Shader compile done with time {} seconds.", static_cast<double>(ns.count()) * 1e-6 * 0.001);
    // The restart runs before initialized is set, so no step, query or export can reach the system
    // before it has been restarted.
    solver->restart_system();
    compute::log_info("Simulation begin...");
    compute::log_info("Solver initialized.");
    // Set last: any throw above leaves every require_init check failing.
    initialized = true;
}

void bind_newton_solver(py::module_& m) {
    using B = PyNewtonBuilder;
    py::class_<B>(m, "NewtonSolver")
        .def(py::init<>())
        .def(
            "create_world_data_from_array",
            [](B&, const std::string& name, const py::object& vertices, const py::object& triangles) {
                // The builder is not touched: the returned record is only registered once it is
                // passed to register_world_data.
                return create_world_data_from_array(name, vertices, triangles);
            },
            py::arg("name"), py::arg("vertices"), py::arg("triangles"))
        .def(
            "create_world_data_from_file_path",
            [](B&, const std::string& name, const std::string& path) {
                require_path_without_nul(path, "obj_file_path");
                return create_world_data_from_file_path(name, path);
            },
            py::arg("name"), py::arg("obj_file_path"))
        .def(
            "register_world_data", [](B& b, const WorldDataWrapper& w) { return b.register_copy(w.record()); },
            "Register configured WorldData and return object registration id", py::arg("world_data"))
        .def(
            "load_scene_from_json",
            [](B& b, const std::string& path) {
                require_path_without_nul(path, "json_path");
                b.require_registration_open();  // before the file's settings are applied
                // Every object the loader hands back goes through register_copy and receives the
                // next registration id.
                load_scene_json([&b](const Initializer::WorldData& w) { b.register_copy(w); }, path);
            },
            "Load world_data and scene params from a JSON scene file (same format as app_simulation).",
            py::arg("json_path"))
        .def("num_meshes", [](const B& b) { return b.solver->world_data.size(); })
        .def("get_mesh_names",
             [](const B& b) {
                 // Registration-id order; before init_solver the list is in that order already.
                 const auto n = static_cast<uint>(b.solver->world_data.size());
                 // Looking each id up in turn yields registration order even after init_solver has
                 // sorted world_data; ids stored as 2, 0, 1 still come out as 0, 1, 2.
                 std::vector<std::string> names;
                 for (uint id = 0; id < n; ++id) names.push_back(b.registered_object(id).name);
                 return names;
             })
        .def(
            "print_registered_meshes_info",
            [](const B& b) {
                // Logs in stored order, which is sorted order once init_solver has run, so the
                // registration ids may appear out of sequence.
                for (const auto& w : b.solver->world_data) {
                    compute::log_info("Mesh '{}': registration_id={}, num_verts={}, num_faces={}", w.name,
                                      w.registration_id, w.mesh.positions.size(), w.mesh.faces.size());
                }
            },
            "Print registered meshes info")
        .def(
            "init_device",
            [](B& b, const py::object& backend_name, const py::object& binary_path) {
                // binary_path is converted and checked for NUL before backend_name; None gives
                // empty text here, which is replaced below.
                std::string binary = text_argument(binary_path, "binary_path");
                require_path_without_nul(binary, "binary_path");
                const std::string backend = text_argument(backend_name, "backend_name");
                // With no binary_path given, the file of the imported qrl_py module is used when
                // it has __file__; otherwise the path stays empty.
                if (binary_path.is_none()) {
                    try {
                        py::module_ self = py::module_::import("qrl_py");
                        if (py::hasattr(self, "__file__")) binary = py::str(self.attr("__file__"));
                    } catch (const py::error_already_set&) {
                        // An import failure is swallowed and the empty path is passed on.
                        binary.clear();
                    }
                }
                b.solver->create_device(binary, backend);
            },
            "Create and own a luisa compute device/stream.\n\nbackend_name: optional backend string (e.g. "
            "'cuda','metal','dx')\nbinary_path: optional binary path passed to luisa::compute::Context",
            py::arg("backend_name") = py::none(), py::arg("binary_path") = py::none())
        .def(
            "set_device",
            [](B& b, std::uint64_t device, std::uint64_t stream) { b.solver->set_device_from_pointers(device, stream); },
            "Borrow an existing luisa Device/Stream (non-owning).\n\ndevice_ptr: integer address of a "
            "luisa::compute::Device object\nstream_ptr: integer address of a luisa::compute::Stream object\nThe "
            "caller must ensure these objects outlive this solver.",
            py::arg("device_ptr"), py::arg("stream_ptr"))
        .def(
            "cleanup_device",
            [](B& b) {
                // Only initialized is cleared: ever_initialized stays set, so afterwards the
                // stepping and query methods refuse and init_solver cannot run again on this
                // object.
                b.solver->cleanup_device();
                b.initialized = false;
            },
            "Release owned device resources (no-op for borrowed device).")
        .def(
            "get_device_ptr", [](const B& b) { return b.solver->get_device_ptr(); },
            "Return the raw pointer (as int) to the active luisa::compute::Device.")
        .def(
            "get_stream_ptr", [](const B& b) { return b.solver->get_stream_ptr(); },
            "Return the raw pointer (as int) to the active luisa::compute::Stream.")
        .def(
            "get_config", [](B& b) -> SceneParams& { return *b.solver->scene_params; },
            py::return_value_policy::reference_internal, "Return reference to solver-owned SceneParams config")
        .def("init_solver", &B::init_solver,
             "Initialize the underlying solver using the device set via init_device()/set_device()")
        .def("physics_step_cpu",
             [](B& b) {
                 // physics_step_cpu and physics_step_gpu differ only in the solver method they
                 // forward to.
                 b.require_init();
                 b.solver->physics_step_CPU();
             })
        .def("physics_step_gpu",
             [](B& b) {
                 b.require_init();
                 b.solver->physics_step_GPU();
             })
        .def(
            "restart_system",
            [](B& b) {
                b.require_init();
                b.solver->restart_system();
            },
            "Reset positions/velocities to initial rest state")
        .def(
            "update_per_vertex_animation",
            [](B& b, uint mesh_idx, uint local_vid, const Float32Array& target_pos) {
                b.require_init();
                // The target's shape is checked before the id, so a malformed array is reported
                // first.
                const auto t = vector3_from(target_pos, "target_pos must be a 1-D array of length 3 (x,y,z)");
                // The sorted index is discarded; the call is made only for its throw, and mesh_idx
                // then goes to the solver as a registration id.
                b.initialised_sorted_index(mesh_idx);
                b.solver->update_per_vertex_animation(mesh_idx, local_vid, t);
            },
            py::arg("mesh_idx"), py::arg("local_vid"), py::arg("target_pos"))
        .def(
            "update_per_body_animation",
            [](B& b, uint mesh_idx, const Float32Array& target_translation, const Float32Array& target_rotation) {
                b.require_init();
                const auto t =
                    vector3_from(target_translation, "target_translation must be a 1-D array of length 3 (x,y,z)");
                const auto r = vector3_from(target_rotation, "target_rotation must be a 1-D array of length 3 (x,y,z)");
                // As in the per-vertex case, only the throw of this lookup is used; both vectors
                // were already checked for length three.
                b.initialised_sorted_index(mesh_idx);
                b.solver->update_per_body_animation(mesh_idx, t, r);
            },
            py::arg("mesh_idx"), py::arg("target_translation"), py::arg("target_rotation"))
        .def(
            "get_sim_result",
            [](const B& b) {
                b.require_init();
                std::vector<Positions> positions;
                std::vector<SolverInterface::Triangles> triangles;
                // Each object's current vertices and triangles are copied into host vectors, then
                // into one (N, 3) vertex array and one (F, 3) face array per object, in the order
                // the solver filled them.
                b.solver->get_curr_vertices_to_host(positions);
                b.solver->get_triangles_to_host(triangles);
                return py::make_tuple(rows_arrays<3>(positions), rows_arrays<3>(triangles));
            },
            "Return simulation results as a tuple (vertices_list, faces_list) of numpy arrays")
        .def(
            "get_visualize_curves",
            [](const B& b) {
                b.require_init();
                Positions points, colours;
                SolverInterface::Edges segments;
                b.solver->get_visualize_curves(points, segments, colours);
                // Three flat arrays rather than one per object: points and colours have rows of
                // three values, segments rows of two.
                return py::make_tuple(rows_array<3>(points), rows_array<2>(segments), rows_array<3>(colours));
            },
            "Return visualize curves as a tuple (curve_vertices, curve_edges, curve_edge_colors) of numpy arrays")
        .def(
            "get_collision_buffer_bytes",
            [](const B& b) {
                b.require_init();
                // Reads the host collision record, which is dereferenced only after require_init.
                return collision_data_byte_total(*b.solver->host_collision_data);
            },
            "Return total bytes of all collision-detection buffers (GPU working set)")
        .def(
            "query_local_vid_from_global_vid",
            [](const B& b, uint global_vid) {
                b.require_init();
                // The id is checked against the total vertex count before the solver sees it.
                b.require_global_vid(global_vid);
                return b.solver->query_local_vid_from_global_vid(global_vid);
            },
            "Return global-vertex-id to local-vertex-id mapping as a 1-D uint32 numpy array")
        .def(
            "query_registration_id_from_global_vid",
            [](const B& b, uint global_vid) {
                b.require_init();
                b.require_global_vid(global_vid);
                return b.solver->query_registration_id_from_global_vid(global_vid);
            },
            "Return global-vertex-id to world_data(sorted mesh) index mapping as a 1-D uint32 numpy array")
        .def(
            "query_global_vid_from_registration_id_and_local_vid",
            [](const B& b, uint registration_id, uint local_vid) {
                b.require_init();
                // k is needed because prefix_num_verts is indexed by sorted position, not by
                // registration id.
                const uint k = b.initialised_sorted_index(registration_id);
                const MeshData<std::vector>& mesh = *b.solver->host_mesh_data;
                // prefix_num_verts holds running vertex totals, so entry k+1 minus entry k is
                // object k's count; prefixes 0, 4, 10 give sorted object 1 six vertices, local ids
                // 0 to 5.
                if (local_vid >= mesh.prefix_num_verts[k + 1] - mesh.prefix_num_verts[k]) {
                    throw std::runtime_error(fmt::format("Invalid local_vid {} for registration_id {}. Out of range.",
                                                         local_vid, registration_id));
                }
                // The solver receives the registration id, not k; k served only for the bound
                // check.
                return b.solver->query_global_vid_from_registration_id_and_local_vid(registration_id, local_vid);
            },
            "Return MeshData global vertex id from registration id and mesh-local vertex id",
            py::arg("registration_id"), py::arg("local_vid"))
        .def(
            "query_vert_adj_edges",
            [](const B& b, uint global_vid) {
                b.require_init();
                b.require_global_vid(global_vid);
                // pybind11's STL casters convert the solver's returned container.
                return b.solver->query_vert_adj_edges(global_vid);
            },
            "Return adjacent global edge ids for a global vertex id", py::arg("global_vid"))
        .def(
            "get_object_sim_result_by_registration_id",
            [](const B& b, uint registration_id) {
                b.require_init();
                // Only validates; the solver finds the object by registration id itself.
                b.initialised_sorted_index(registration_id);
                Positions vertices;
                SolverInterface::Triangles faces;
                b.solver->get_object_sim_result_by_registration_id(registration_id, vertices, faces);
                return py::make_tuple(rows_array<3>(vertices), rows_array<3>(faces));
            },
            "Return one object simulation result as tuple (vertices, faces) by registration id",
            py::arg("registration_id"))
        .def(
            "get_object_by_registration_id",
            [](const B& b, uint registration_id) { return ConstWorldDataWrapper(b.registered_object(registration_id)); },
            py::arg("registration_id"))
        .def(
            "set_object_vertex_positions",
            [](B& b, uint registration_id, const Float32Array& positions) {
                b.require_init();
                const Positions rows = positions_from(positions, "positions must be (N, 3) float array");
                const uint k = b.initialised_sorted_index(registration_id);
                // world_data is indexed by the sorted index k because the list is sorted after
                // init_solver; a registered object of 8 vertices accepts only an (8, 3) array.
                if (rows.size() != b.solver->world_data[k].mesh.positions.size()) {
                    throw std::runtime_error("positions vertex count does not match registered object vertex count");
                }
                b.solver->set_object_sim_result_by_registration_id(registration_id, rows);
            },
            "Set vertex positions for a registered object by registration id. positions: (N,3) float32 array.",
            py::arg("registration_id"), py::arg("positions"))
        .def(
            "update_object_vertex_animation_targets",
            [](B& b, uint registration_id, const Float32Array& positions) {
                b.require_init();
                const Positions rows = positions_from(positions, "positions must be (N, 3) float array");
                // Shape and id are checked before forwarding; the index itself is discarded.
                b.initialised_sorted_index(registration_id);
                b.solver->update_object_vertex_animation_targets(registration_id, rows);
            },
            "Update fixed-point animation targets for one registered object from a (N,3) float32 array.",
            py::arg("registration_id"), py::arg("positions"))
        .def(
            "set_object_vertex_positions_with_animation_targets",
            [](py::object self, uint registration_id, const Float32Array& positions) {
                // Both calls go through Python attribute lookup, so each bound method runs its own
                // checks. When the first throws, the targets are left alone; when the second
                // throws, the new positions stay set.
                self.attr("set_object_vertex_positions")(registration_id, positions);
                self.attr("update_object_vertex_animation_targets")(registration_id, positions);
            },
            "Set vertex positions and synchronize fixed-point animation targets for one registered object from a "
            "(N,3) float32 array.",
            py::arg("registration_id"), py::arg("positions"))
        .def(
            "save_sim_result",
            [](const B& b, const std::string& path) {
                // The path is checked before require_init, so a NUL in the path is reported even
                // on an uninitialised solver.
                require_path_without_nul(path, "obj_path");
                b.require_init();
                b.solver->save_mesh_to_obj(path);
            },
            py::arg("obj_path"))
        .def(
            "save_current_state",
            [](const B& b, const std::string& path) {
                require_path_without_nul(path, "state_path");
                b.require_init();
                b.solver->save_current_frame_state_file(path);
            },
            py::arg("state_path"))
        .def(
            "export_contour_submeshes",
            [](const B& b, const std::string& output_dir, uint contour_idx, uint ring_count) {
                require_path_without_nul(output_dir, "output_dir");
                b.require_init();
                // contour_idx and ring_count are passed to the solver as given, and its result is
                // converted for Python.
                return b.solver->export_contour_submeshes(output_dir, contour_idx, ring_count);
            },
            "Export both contour sides as OBJ submeshes grown by the given vertex-ring count.", py::arg("output_dir"),
            py::arg("contour_idx"), py::arg("ring_count"))
        .def(
            "get_intersection_contour_data",
            [](const B& b) {
                b.require_init();
                // The dictionary is built from the solver's host records; see diagnostic_exports
                // for its keys.
                return intersection_contour_data(*b.solver);
            },
            "Return contour data dict with EF pairs, adjacency (CSR), contour index and contour membership")
        .def(
            "get_response_pair_data",
            [](const B& b) {
                b.require_init();
                return response_pair_data(*b.solver);
            },
            "Return response pair dict from target_point_template_pairs and target_point_template_pairs_indices")
        .def(
            "get_material_position_data",
            [](const B& b) {
                b.require_init();
                return material_position_data(*b.solver);
            },
            "Return PRP material-space positions in both global vertex order and per-mesh registration order")
        .def(
            "load_target_state",
            [](B& b, const std::string& path) {
                require_path_without_nul(path, "state_path");
                b.require_init();
                // Both loaders need an initialised solver; the file is read by the solver at the
                // checked path.
                b.solver->load_state_from_state_file(path);
            },
            py::arg("state_path"))
        .def(
            "load_target_state_from_obj",
            [](B& b, const std::string& path) {
                require_path_without_nul(path, "obj_path");
                b.require_init();
                b.solver->load_state_from_obj_file(path);
            },
            py::arg("obj_path"))
        .def("get_prp_debug_info", [](const B& b) { return make_prp_debug_info(b.solver->scene_params->prp_debug_info); })
        .def(
            "get_surface_edges",
            [](const B& b) {
                // Unlike get_prp_debug_info, which reads scene_params with no require_init, the
                // edge copy needs the initialised records.
                b.require_init();
                std::vector<SolverInterface::Edges> edges;
                b.solver->get_edges_to_host(edges);
                // One (E, 2) array per object, in the order the solver fills the vector.
                return rows_arrays<2>(edges);
            },
            "Return surface edge topology as a list of (E,2) uint32 numpy arrays, one per mesh.");
}

}  // namespace qrl::python
