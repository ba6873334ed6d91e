#pragma once
// IntersectionResolver: the untangling machinery of one solver. It borrows the solver's
// records (set by the solver front end before compile), owns the edge-face detection stage
// and runs one untangling pass per Newton iteration, right after the contact-list update:
// download and preprocess the edge-face pairs the detection found, link them into contours,
// compute the response of the method the scene selects (PRP, ICM or GIA) and hand the
// preprocessed pair list and the region tables back to the device.
//
// ICM and GIA write each pair's response direction and stiffness (icm_gia_response.h); both
// first build the region tables (intersection_regions.h), which GIA's response reads and the
// resolver's pair filters use to switch off contact and CCD between the two sides of a
// contour, so the CCD line search stays on and bounds every other pair. A contour the
// method cannot move (GIA pushes that oppose each other, ICM gradients that cancel) gets no
// response and loses its regions (contact and CCD hold it); the first such contour is
// reported once per resolver and method with a warning. The pair filters and the coupling
// terms and product (resolver_pair_filters.h) read the records.
//
// Settings a pass cannot run with are refused up front: the frame step calls
// require_untangling_method_available while it checks that it is ready, before any state of
// the frame changes, so a pass never stops half way through a Newton iteration.
//
// The contours, contour types, response pairs and region tables of a pass stay in the host
// untangling record until the next pass clears them, so the pair filters, the exports and
// Python read them after host_resolve returns. They describe the pass's edge-face pairs, so
// they go with those pairs: the solver forgets them (clear_pass_results) after a frame that
// ran without the pass and on a restart, and a pass that stops with an error leaves none.

#include "Compute/device.h"
#include "Compute/stream.h"
#include "Solver/CollisionDetector/Intersections/ef_intersection_detection.h"
#include "Solver/CollisionDetector/BroadPhase/lbvh.h"
#include "Solver/CollisionDetector/PrpDeviceKernels/prp_device_limits.h"
#include "Solver/CollisionDetector/PrpDeviceKernels/prp_device_shaders.h"
#include "Solver/CollisionDetector/IcmGia/resolver_pair_filters.h"
#include "Solver/SimulationCore/collision_data.h"
#include "Solver/SimulationCore/mesh_data.h"
#include "Solver/SimulationCore/scene_params.h"
#include "Solver/SimulationCore/simulation_data.h"
#include "Solver/SimulationCore/untangling_data.h"
#include "Solver/Utils/async_compiler.h"

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace qrl {

/// The response methods of an untangling pass, in the order host_resolve tests their flags.
enum class UntanglingMethod { none, PRP, ICM, GIA };

/// The method a pass runs with these settings: the first of PRP, ICM, GIA whose flag is set.
UntanglingMethod selected_untangling_method(const SceneParams& params);
/// "PRP", "ICM", "GIA" ("none" for none).
std::string_view untangling_method_name(UntanglingMethod method);
/// Whether this build holds the response code of a method (none needs no code).
bool untangling_method_available(UntanglingMethod method);

/// Checks the untangling settings for a frame that runs the untangling pass (use_untangling
/// with use_self_collision): validates them as SceneParams::validate_untangling_configuration
/// does (their ranges among them), then refuses a method without its code with
/// std::runtime_error "Untangling method {} is not available in this build." naming it. A
/// refusal leaves the record unchanged;
/// settings that pass are committed (PRP becomes the method when none is chosen). Without the
/// pass the record is left as it is.
///
/// num_verts is the scene's vertex count: PRP on the device is refused for a scene whose
/// coverage tables would pass 32-bit sizes (about 16.7 million vertices).
void require_untangling_method_available(SceneParams& params, uint num_verts = 0);

class IntersectionResolver {
public:
    /// The kernels of the device PRP pass, built by compile whatever method the scene selects.
    DevicePRPPrecomputeShaders prp_shaders;
    /// The limits of the device PRP pass's evaluation (tests force them small) and the
    /// limits this solver has already reported.
    PrpDevicePassState prp_device_state;

    // The solver's records, borrowed; set by the solver front end before compile.
    DeviceCollisionData* collision_data = nullptr;
    HostCollisionData* host_collision_data = nullptr;
    DeviceUntanglingData* untangling_data = nullptr;
    HostUntanglingData* host_untangling_data = nullptr;
    DeviceMeshData* mesh_data = nullptr;
    HostMeshData* host_mesh_data = nullptr;
    DeviceSimulationData* sim_data = nullptr;
    HostSimulationData* host_sim_data = nullptr;
    DeviceLbvhData* lbvh_data_face = nullptr;
    DeviceLbvhData* lbvh_data_edge = nullptr;

    /// The edge-face intersection detection (its kernels and the per-vertex flag reset); the
    /// contact-list update runs its ef_dcd_intersection_query after the barrier pairs.
    EfIntersectionDetection detection;
    /// The pair filters, the untangling terms and the coupling product; the solver records
    /// them around the pass, the CCD broad phase, the assembly and the product.
    ResolverPairFilters filters;

    /// Points the detection stage at the records and builds its kernels and those of the
    /// filters, then the device PRP kernel set (once; some of its kernels bind device mesh
    /// tables, which must exist). Requires the ten pointers.
    void compile(AsyncCompiler& compiler);

    /// One untangling pass over the edge-face pairs counted in element 1 of the host
    /// narrow_phase_count (as the contact-list update read it back). The settings must have
    /// passed require_untangling_method_available for this frame. A pass that stops with an
    /// error (a non-finite response, say) forgets its partial results (clear_pass_results)
    /// and passes the error on.
    void host_resolve(compute::Device& device, compute::Stream& stream);

    /// The part of a pass before the response: records the input count (debug statistics),
    /// logs it, clears the previous pass's results and, when there are pairs, brings the
    /// device's current positions to the host record, downloads and preprocesses the pairs
    /// (the preprocessed list is handed back to the device). Returns the pair count after
    /// preprocessing (0: nothing more to do).
    uint host_prepare_pairs(compute::Device& device, compute::Stream& stream);
    /// Links the preprocessed pairs into contours (sides and contour ids per pair) and
    /// classifies them (num_contours and contour_types).
    void host_build_contours();
    /// Contours, their classification and the region tables of the flood filling (ICM and
    /// GIA: the pair filters read the tables, GIA's response too).
    void host_build_regions();

    /// Empties the results of the previous pass (host record only; device and stream unused).
    void host_clear(compute::Device& device, compute::Stream& stream);
    /// Forgets the last pass: empties its results as host_clear does and sets the host
    /// edge-face pair count to 0, so the diagnostic exports, the display curves and the
    /// contour export report no pair and no contour until a pass runs again. Host data only;
    /// nothing when the records are not set yet.
    void clear_pass_results();

    /// The display polylines of the response pairs and the contours of the last pass.
    void get_intersection_curves(std::vector<std::array<float, 3>>& points, std::vector<std::array<uint, 2>>& segments,
                                 std::vector<std::array<float, 3>>& colours) const;

private:
    /// Set once the warning about untangling without the CCD line search was logged.
    bool warned_unbounded_steps = false;
    /// Why a method leaves a contour as it is: its pushes oppose each other (ICM: its
    /// directions cancel), or none of its pairs has had a push for a while (GIA).
    enum class HoldReason : std::uint8_t { opposed, no_response };
    /// Per method (UntanglingMethod as index) and reason: set once the warning about a
    /// contour the method cannot untangle was logged.
    std::array<std::array<bool, 2>, static_cast<std::size_t>(UntanglingMethod::GIA) + 1> warned_cannot_untangle{};
    /// Per reason: consecutive passes that each held some contour (0 after a pass without
    /// pairs and when the pass results are cleared).
    std::array<uint, 2> passes_holding{};

    /// The (edge, face) keys, (edge << 32) | face ascending, of the pairs of the contours the
    /// last pass held lastingly; empty after a pass that held none so, after PRP and after
    /// clear_pass_results.
    std::vector<std::uint64_t> held_pair_keys;

    /// Takes the contours `held` (ascending ids of the current pass) that `method` (ICM or
    /// GIA) gave no response for `reason` out of the region tables, with every contour that
    /// has a pair among `held_before` (the last pass's held_pair_keys; its pairs' scale
    /// becomes 0). Once some contour was held in enough passes in a row (one for ICM, a
    /// frame's worth for GIA) the hold is lasting: the held contours' pairs go into
    /// held_pair_keys and the first of them is warned about (warn_cannot_untangle).
    void hold_contours(UntanglingMethod method, HoldReason reason, std::vector<uint> held,
                       const std::vector<std::uint64_t>& held_before);
    /// Logs, once per resolver, method and reason, that `method` leaves contour `contour` of
    /// the current pass as it is, held by contact and CCD, and that PRP untangles it.
    void warn_cannot_untangle(UntanglingMethod method, HoldReason reason, uint contour);

    /// The pass host_resolve runs, without its clean-up after an error.
    void resolve_pass(compute::Device& device, compute::Stream& stream);
    /// Stores the current pair count as "intersection_resolver_input_ef_pair_count" when
    /// prp_debug or collect_iteration_debug is set.
    void record_pair_count(SceneParams& params) const;
    /// Uploads the region tables present on the host, growing their device buffers first.
    void upload_region_tables(compute::Device& device, compute::Stream& stream);
    /// Grows the device pair list to the count, uploads the count and the records, waits.
    void hand_back_pairs(compute::Device& device, compute::Stream& stream);

    /// Copies the device positions sa_x into the host record's sa_x and waits: on the device
    /// path the host copy is only refreshed at the start of a frame, and the preprocessing
    /// and the responses read it.
    void download_current_positions(compute::Stream& stream);

    // The PRP response on the host or the device.
    void host_resolve_PRP(compute::Device& device, compute::Stream& stream);
    void device_resolve_PRP(compute::Device& device, compute::Stream& stream);
};

}  // namespace qrl
