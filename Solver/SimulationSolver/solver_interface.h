#pragma once
// SolverInterface: everything a simulation needs for the solver object's whole lifetime.
// It holds the registered scene objects, every host and device record, the solver's
// components, the animation targets of pinned vertices and bodies, the seven energy terms,
// the scheduler that runs the CPU-parallel loops of its constructing thread, the device and
// stream, and a shared reference to the process-wide scene parameters.
//
// Life cycle: construction (scheduler bound, scene parameters taken or created) → a device
// (create_device / set_device_from_pointers) → init_data → compile → frame steps. The
// object points into itself (the pointer block), so it is never copied or moved: it lives
// at one heap address until it is destroyed, on the thread that constructed it.
//
// Every call that takes ids or files from outside checks them first; a refused call throws
// std::runtime_error and leaves every record as it was.

#include "Compute/context.h"
#include "Compute/device.h"
#include "Compute/scheduler.h"
#include "Compute/shader.h"
#include "Compute/stream.h"
#include "Solver/CollisionDetector/Resolver/intersection_resolver.h"
#include "Solver/CollisionDetector/BroadPhase/lbvh.h"
#include "Solver/CollisionDetector/NarrowPhase/narrow_phase.h"
#include "Solver/Energies/energy.h"
#include "Solver/LinearSolver/precond_cg.h"
#include "Solver/SimulationCore/animation.h"
#include "Solver/SimulationCore/collision_data.h"
#include "Solver/SimulationCore/mesh_data.h"
#include "Solver/SimulationCore/scene_params.h"
#include "Solver/SimulationCore/simulation_data.h"
#include "Solver/SimulationCore/untangling_data.h"
#include "Solver/SimulationCore/world_data.h"
#include "Solver/Utils/async_compiler.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qrl {

/// Creates the parent directory of `path` (with all missing parents) when it does not
/// exist, printing "Created directory: <dir>" to standard output; a file-system error is
/// printed to standard error as "Error creating directory: <text>". Never throws.
void check_directory_exists(std::string_view path);

/// Throws std::runtime_error unless a vertex can start a frame at `x`: every coordinate
/// finite and within ±max_abs_coordinate, and, with use_floor, not below the floor plane
/// (y < floor.y; a vertex on the plane or within its thickness of it is held by the ground
/// barrier). A vertex inside the floor would meet a ground force beyond the float range, so
/// an object that starts there is the scene's mistake, refused with the object and vertex.
void check_start_position(const SceneParams& params, const float3& x, uint local_vid, std::string_view object_name);

class SolverInterface {
public:
    /// All host and device records, held by value.
    struct SolverData {
        MeshData<std::vector> host_mesh_data;
        MeshData<compute::Buffer> mesh_data;
        SimulationData<std::vector> host_sim_data;
        SimulationData<compute::Buffer> sim_data;
        LbvhData<compute::Buffer> lbvh_data_face;  // broad-phase tree over the faces
        LbvhData<compute::Buffer> lbvh_data_edge;  // broad-phase tree over the edges
        CollisionData<std::vector> host_collision_data;
        CollisionData<compute::Buffer> collision_data;
        UntanglingData<std::vector> host_untangling_data;
        UntanglingData<compute::Buffer> untangling_data;
    };

    /// The solver's components, held by value.
    struct SolverHelper {
        LBVH lbvh_face;
        LBVH lbvh_edge;
        NarrowPhasesDetector narrow_phase_detector;
        ConjugateGradientSolver pcg_solver;
        IntersectionResolver intersection_resolver;
    };

    using Positions = std::vector<std::array<float, 3>>;
    using Triangles = std::vector<std::array<uint, 3>>;
    using Edges = std::vector<std::array<uint, 2>>;

    /// The all-ones id every query returns for an id out of range.
    static constexpr uint invalid_id = 0xFFFFFFFFu;

    SolverInterface();
    ~SolverInterface();
    SolverInterface(const SolverInterface&) = delete;
    SolverInterface& operator=(const SolverInterface&) = delete;
    SolverInterface(SolverInterface&&) = delete;
    SolverInterface& operator=(SolverInterface&&) = delete;

    // ---- devices ----

    /// Creates and owns a context, device and stream of the backend ("cpu" when empty).
    /// `binary_path` is recorded in the context and never used to load code.
    void create_device(const std::string& binary_path, const std::string& backend_name);
    /// Borrows a live device and stream of the compute layer, given by their addresses.
    void set_device_from_pointers(std::uint64_t device_address, std::uint64_t stream_address);
    /// Forgets the device and stream, releasing them when owned. Never fails.
    void cleanup_device();
    std::uint64_t get_device_ptr() const;
    std::uint64_t get_stream_ptr() const;
    /// Throws std::runtime_error unless a device is set and, when it is borrowed, the
    /// device and stream objects still exist: their owner may have released them since
    /// set_device_from_pointers, and the addresses would then name freed memory.
    void require_live_device() const;

    // ---- data initialisation and kernel compilation ----

    /// Sorts the registered objects, fixes their materials, builds every host record from
    /// them, uploads the device records and builds the animation targets. Scene errors
    /// throw std::runtime_error before any record or object changes.
    void init_data(compute::Device& device, compute::Stream& stream);
    /// Sorts `world_data` into simulation order and makes each material match its
    /// simulation type (see prepare_world_data).
    void init_world_data();
    /// Sizes the host and device untangling records (init_untangling_data,
    /// init_untangling_buffers) when use_untangling is on and they are not sized yet.
    /// init_data calls it, so a scene that starts with untangling gets them at once; a scene
    /// that turns untangling on later gets them before its next frame or intersection
    /// detection. Without untangling the records stay empty: nothing reads them.
    void size_untangling_records(compute::Device& device);
    /// Points the pointer block at the members of the given records.
    void set_data_pointer(SolverData& data, SolverHelper& helper);
    /// Builds every kernel set of the front end on the compiler's device, in order.
    void compile(AsyncCompiler& compiler);
    /// Builds fn_reset_energy and creates and compiles the seven energy terms.
    void compile_compute_energy(AsyncCompiler& compiler);
    /// The eight elastic and inertial energy terms at the current device positions, by
    /// name, inserted into `energies` (existing keys keep their values). Synchronises.
    void device_compute_elastic_energy(compute::Stream& stream, std::map<std::string, double>& energies);

    // ---- animation targets and frame bookkeeping ----

    void init_animation();
    /// Gives every pinned DOF the velocity that reaches its target in one implicit_dt,
    /// then copies the persistent state into the working state.
    void physics_step_prev_operation();
    /// Puts back the persistent velocities that the last physics_step_prev_operation wrote,
    /// and use_gpu as it was then, for a frame that stopped before
    /// physics_step_post_operation: the persistent state is then the frame's start again.
    void undo_physics_step_prev_operation();
    /// Copies the working state back into the persistent state and counts the frame. After a
    /// frame that ran without the untangling pass (use_self_collision or use_untangling off)
    /// the last pass's results are forgotten (forget_untangling_pass).
    void physics_step_post_operation();
    /// Restores the initial positions and velocities and forgets the last untangling pass;
    /// current_frame is kept.
    void restart_system();
    /// Empties the last untangling pass's contours, response pairs and region tables and its
    /// edge-face pair count (IntersectionResolver::clear_pass_results), so the exports and
    /// curves report none. Nothing before data initialisation.
    void forget_untangling_pass();
    /// Checks the persistent positions against the floor (check_start_position) when the
    /// floor setting changed since the last check (initialisation or an earlier frame) or
    /// positions came from a restart or a file: a floor raised above an object is refused
    /// before the frame, state unchanged. Otherwise no check runs, since frames keep every
    /// vertex above the plane.
    void check_positions_against_changed_floor();
    void update_per_vertex_animation(uint registration_id, uint local_vid, const std::array<float, 3>& position);
    /// Row v of `positions` (one row per vertex of the object) becomes the target of every
    /// pinned vertex v of the object, in the order of its fixed_point_indices. All or
    /// nothing: the row count and every pinned row are checked as update_per_vertex_animation
    /// checks them before any target changes, so a refused call changes none.
    void update_object_vertex_animation_targets(uint registration_id, const Positions& positions);
    void update_per_body_animation(uint registration_id, const std::array<float, 3>& translation,
                                   const std::array<float, 3>& rotation);
    /// Moves every pinned object along its scripted default animation at the current frame.
    void update_default_animations();

    // ---- id queries and read-back (all-ones and a warning for ids out of range) ----

    uint query_sorted_index_from_registration_id(uint registration_id) const;
    uint query_registration_id_from_sorted_index(uint sorted_index) const;
    uint query_local_vid_from_global_vid(uint global_vid) const;
    uint query_registration_id_from_global_vid(uint global_vid) const;
    uint query_global_vid_from_registration_id_and_local_vid(uint registration_id, uint local_vid) const;
    std::vector<uint> query_vert_adj_edges(uint global_vid) const;

    /// One entry per object, entry r for registration id r.
    void get_curr_vertices_to_host(std::vector<Positions>& out) const;
    void get_rest_vertices_to_host(std::vector<Positions>& out) const;
    void get_triangles_to_host(std::vector<Triangles>& out) const;
    void get_edges_to_host(std::vector<Edges>& out) const;
    /// Polylines of the intersection contours and response pairs of the last untangling pass
    /// (points, segments, segment colours), from the intersection resolver; empty lists
    /// before init_data.
    void get_visualize_curves(Positions& points, Edges& segments, Positions& colours) const;
    void get_object_sim_result_by_registration_id(uint registration_id, Positions& vertices, Triangles& faces) const;
    void set_object_sim_result_by_registration_id(uint registration_id, const Positions& positions);

    // ---- state files and OBJ files ----

    void save_current_frame_state_file(std::string_view path) const;
    void load_state_from_state_file(std::string_view path);
    void save_mesh_to_obj(std::string_view path) const;
    void load_state_from_obj_file(std::string_view path);
    /// Writes the two sides of intersection contour `contour_index` of the last untangling
    /// pass, each grown by `ring_count` vertex rings along the mesh edges, as one OBJ file
    /// "<output_dir>/export_contour_<contour>_ring_<rings>.obj" ("." for an empty directory);
    /// returns the list holding the written path. Throws std::runtime_error, before anything
    /// is written, when there is no such contour or its pairs do not resolve to one object
    /// per side.
    std::vector<std::string> export_contour_submeshes(std::string_view output_dir, uint contour_index,
                                                      uint ring_count) const;

    /// Sorts objects by simulation order (Cloth, Tetrahedral, Rod, then Rigid; registration
    /// id second), numbers them, replaces a material of the wrong kind by the defaults of
    /// the simulation type, sets is_shell and checks rigid meshes for closure. Throws
    /// std::runtime_error for an object without vertices or an unusable rigid mesh.
    static void prepare_world_data(std::vector<Initializer::WorldData>& objects);

    // ---- members, in construction order ----

    std::vector<Initializer::WorldData> world_data;
    SolverData solver_data;
    SolverHelper solver_helper;
    std::unordered_map<uint, uint> per_vertex_animation_index;  // global vertex → position in per_vertex_animations
    std::unordered_map<uint, uint> per_body_animation_index;    // sorted index → position in per_body_animations
    std::vector<Animation::PerVertexAnimation> per_vertex_animations;
    std::vector<Animation::PerBodyAnimation> per_body_animations;
    std::vector<float3> frame_start_pinned_velocities;  // sa_v_frame of the pinned DOFs before the frame's writes
    bool frame_start_use_gpu = true;  // use_gpu before the frame recorded its path
    // The floor setting the persistent positions were last checked against (use_floor, floor.y).
    bool checked_use_floor = false;
    float checked_floor_y = 0.0f;

    // Pointer block: null until init_data, then the solver's own members.
    MeshData<std::vector>* host_mesh_data = nullptr;
    MeshData<compute::Buffer>* mesh_data = nullptr;
    SimulationData<std::vector>* host_sim_data = nullptr;
    SimulationData<compute::Buffer>* sim_data = nullptr;
    LbvhData<compute::Buffer>* lbvh_data_face = nullptr;
    LbvhData<compute::Buffer>* lbvh_data_edge = nullptr;
    CollisionData<std::vector>* host_collision_data = nullptr;
    CollisionData<compute::Buffer>* collision_data = nullptr;
    UntanglingData<std::vector>* host_untangling_data = nullptr;
    UntanglingData<compute::Buffer>* untangling_data = nullptr;
    LBVH* lbvh_face = nullptr;
    LBVH* lbvh_edge = nullptr;
    NarrowPhasesDetector* narrow_phase_detector = nullptr;
    ConjugateGradientSolver* pcg_solver = nullptr;
    IntersectionResolver* intersection_resolver = nullptr;

    compute::Shader<compute::BufferView<float>> fn_reset_energy;
    std::unique_ptr<Energy> soft_inertia_energy;
    std::unique_ptr<Energy> abd_inertia_energy;
    std::unique_ptr<Energy> ground_collision_energy;
    std::unique_ptr<Energy> spring_energy;
    std::unique_ptr<Energy> stretch_face_energy;
    std::unique_ptr<Energy> bending_energy;
    std::unique_ptr<Energy> abd_ortho_energy;

    compute::Scheduler scheduler;  // one worker per logical core, bound to the constructing thread

    std::unique_ptr<compute::Context> owned_context;
    std::unique_ptr<compute::Device> owned_device;
    std::unique_ptr<compute::Stream> owned_stream;
    compute::Device* device_ptr = nullptr;  // the device in use, owned or borrowed
    compute::Stream* stream_ptr = nullptr;
    bool device_initialized = false;  // device_ptr and stream_ptr are both set
    // Every kernel is built over the current records: init_data, which replaces the
    // records the kernels bind, clears it, and the end of the solver's compile sets it.
    bool compiled = false;
    bool owns_device = false;         // they point at the owned device and stream

    std::shared_ptr<SceneParams> scene_params;

private:
    /// The sorted index of a registered object; throws for an id out of range.
    uint checked_sorted_index(uint registration_id) const;
    /// The position in per_vertex_animations of the target of a pinned vertex, once the
    /// vertex and the target are checked; throws std::runtime_error otherwise.
    uint checked_vertex_animation_slot(uint registration_id, uint local_vid, const std::array<float, 3>& position) const;
    void release_energies();
};

}  // namespace qrl
