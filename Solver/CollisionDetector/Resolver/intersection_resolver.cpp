#include "Solver/CollisionDetector/Resolver/intersection_resolver.h"

#include "Compute/log.h"
#include "Solver/CollisionDetector/Intersections/ef_pair_preprocessing.h"
#include "Solver/CollisionDetector/IcmGia/icm_gia_response.h"
#include "Solver/CollisionDetector/Intersections/intersection_contours.h"
#include "Solver/CollisionDetector/IcmGia/intersection_regions.h"
#include "Solver/CollisionDetector/PrpDeviceEvaluation/prp_device_cluster_selection.h"
#include "Solver/CollisionDetector/PrpDevice/prp_device_driver.h"
#include "Solver/CollisionDetector/PrpHost/prp_host_driver.h"
#include "Solver/Utils/resize_device_buffer.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <stdexcept>
#include <utility>

namespace qrl {

namespace {

/// The pair count the contact update read back (element 1 of narrow_phase_count, 0 when
/// absent). Before the download the host lists may be shorter than it, so it is not clamped
/// to them as host_ef_pair_count is.
uint reported_ef_pair_count(const HostCollisionData& collision) {
    const std::vector<uint>& counts = collision.narrow_phase_count;
    return counts.size() > narrow_phase_slot_ef ? counts[narrow_phase_slot_ef] : 0u;
}

/// Grows a device pair list and its index list together (the detection kernels write both),
/// on `device`.
struct EfPairListGrowth {
    const compute::Device& device;
    void operator()(compute::Buffer<CollisionPair::EfPair>& list, compute::Buffer<uint2>& indices, uint count,
                    std::string_view name) const {
        resize_device_buffer(device, list, count, name);
        resize_device_buffer(device, indices, count, fmt::format("{} indices", name));
    }
};

EfPairListGrowth grow_into(const compute::Device& device) { return EfPairListGrowth{device}; }

/// Grows a device table to its host length and enqueues the upload of the host table.
void upload_table(const compute::Device& device, compute::Stream& stream, const std::vector<uint>& host,
                  compute::Buffer<uint>& buffer, std::string_view name) {
    const uint n = static_cast<uint>(host.size());
    resize_device_buffer(device, buffer, n, name);
    stream << buffer.view(0, n).copy_from(host.data());
}

}  // namespace

UntanglingMethod selected_untangling_method(const SceneParams& params) {
    if (params.use_untangling_PRP) return UntanglingMethod::PRP;
    if (params.use_untangling_ICM) return UntanglingMethod::ICM;
    if (params.use_untangling_GIA) return UntanglingMethod::GIA;
    return UntanglingMethod::none;
}

std::string_view untangling_method_name(UntanglingMethod method) {
    switch (method) {
        case UntanglingMethod::PRP: return "PRP";
        case UntanglingMethod::ICM: return "ICM";
        case UntanglingMethod::GIA: return "GIA";
        case UntanglingMethod::none: break;
    }
    return "none";
}

bool untangling_method_available(UntanglingMethod method) {
    // Every method has its response, PRP on the host and on the device.
    (void)method;
    return true;
}

void require_untangling_method_available(SceneParams& params, uint num_verts) {
    if (!params.use_untangling || !params.use_self_collision) return;
    // Validated on a copy of the switches: the record changes only once the method is known
    // to run.
    SceneParams checked = params;
    checked.validate_untangling_configuration();
    const UntanglingMethod method = selected_untangling_method(checked);
    if (!untangling_method_available(method)) {
        throw std::runtime_error(
            fmt::format("Untangling method {} is not available in this build.", untangling_method_name(method)));
    }
    if (method == UntanglingMethod::PRP && checked.use_gpu_untangling && !prp_device_coverage_mask_fits(num_verts)) {
        throw std::runtime_error(fmt::format(
            "PRP on the device cannot run on {} vertices: its cluster coverage tables would exceed 32-bit sizes.",
            num_verts));
    }
    params.validate_untangling_configuration();
}

void IntersectionResolver::compile(AsyncCompiler& compiler) {
    if (collision_data == nullptr || host_collision_data == nullptr || untangling_data == nullptr ||
        host_untangling_data == nullptr || mesh_data == nullptr || host_mesh_data == nullptr || sim_data == nullptr ||
        host_sim_data == nullptr || lbvh_data_face == nullptr || lbvh_data_edge == nullptr) {
        compute::log_fatal("IntersectionResolver::compile: the data pointers are not set.");
    }
    detection.collision_data = collision_data;
    detection.host_collision_data = host_collision_data;
    detection.mesh_data = mesh_data;
    detection.compile_reset_counters(compiler);
    detection.compile_detection(compiler);
    filters.compile_resolve(compiler);
    prp_shaders.compile(compiler, mesh_data);
}

void IntersectionResolver::record_pair_count(SceneParams& params) const {
    if (!params.prp_debug && !params.collect_iteration_debug) return;
    params.prp_debug_info.uint_stats["intersection_resolver_input_ef_pair_count"] =
        reported_ef_pair_count(*host_collision_data);
}

void IntersectionResolver::download_current_positions(compute::Stream& stream) {
    std::vector<float3>& host = host_sim_data->sa_x;
    const compute::Buffer<float3>& device = sim_data->sa_x;
    if (host.size() != device.size()) {
        compute::log_fatal("buffer_download size mismatch {} != {}", host.size(), device.size());
    }
    if (!host.empty()) stream << device.copy_to(host.data()) << compute::synchronize();
}

uint IntersectionResolver::host_prepare_pairs(compute::Device& device, compute::Stream& stream) {
    SceneParams& params = get_scene_params();
    record_pair_count(params);
    const uint count = reported_ef_pair_count(*host_collision_data);
    if (count != 0) compute::log_info("Intersection pairs count: {}", count);
    host_clear(device, stream);
    if (count == 0) return 0;

    // ICM and GIA keep every step bounded by the CCD line search, which skips only the
    // candidates the pair filters mark (region conflict or an invalid pair's vertex); with
    // the line search switched off nothing bounds a step against new crossings.
    if ((params.use_untangling_GIA || params.use_untangling_ICM) && !params.use_ccd_linesearch &&
        !warned_unbounded_steps) {
        warned_unbounded_steps = true;
        compute::log_warning(
            "{} untangling runs with use_ccd_linesearch off: no step is bounded against new crossings.",
            params.use_untangling_ICM ? "ICM" : "GIA");
    }

    download_current_positions(stream);
    download_intersection_list(stream, *collision_data, *host_collision_data, *host_mesh_data);
    host_preprocess_ef_pairs(stream, *collision_data, *host_collision_data, *host_untangling_data, *host_mesh_data,
                             *host_sim_data, params, grow_into(device));
    const uint preprocessed = reported_ef_pair_count(*host_collision_data);
    if (preprocessed == 0) record_pair_count(params);
    return preprocessed;
}

void IntersectionResolver::host_build_contours() {
    intersection_contour_construction_from_ext_adjacent(*host_untangling_data, *host_collision_data);
    host_identify_contour_type(*host_untangling_data, *host_collision_data, *host_mesh_data);
}

void IntersectionResolver::host_build_regions() {
    host_build_contours();
    qrl::host_identify_region(*host_untangling_data, *host_collision_data, *host_mesh_data);
    qrl::host_flood_filling(*host_untangling_data, *host_collision_data, *host_mesh_data, *host_sim_data);
}

void IntersectionResolver::host_resolve(compute::Device& device, compute::Stream& stream) {
    // Half a pass (contours without responses, responses of some contours) would describe
    // pairs the undone frame no longer has.
    try {
        resolve_pass(device, stream);
    } catch (...) {
        clear_pass_results();
        throw;
    }
}

void IntersectionResolver::resolve_pass(compute::Device& device, compute::Stream& stream) {
    // Only a pass that holds contours lastingly records their pairs again.
    const std::vector<std::uint64_t> held_before = std::exchange(held_pair_keys, {});
    if (host_prepare_pairs(device, stream) == 0) {
        passes_holding.fill(0u);
        return;
    }

    const SceneParams& params = get_scene_params();
    HostCollisionData& collision = *host_collision_data;
    HostUntanglingData& untangling = *host_untangling_data;
    const HostMeshData& mesh = *host_mesh_data;
    const HostSimulationData& sim = *host_sim_data;
    switch (selected_untangling_method(params)) {
        case UntanglingMethod::PRP:
            if (params.use_gpu_untangling) {
                device_resolve_PRP(device, stream);
            } else {
                host_resolve_PRP(device, stream);
            }
            record_pair_count(get_scene_params());
            break;
        case UntanglingMethod::ICM:
            // The regions serve only the pair filters here: contact barriers and CCD between
            // the two sides of a contour would hold the intersection in place.
            host_build_regions();
            hold_contours(UntanglingMethod::ICM, HoldReason::opposed,
                          qrl::host_resolve_ICM(collision, untangling, mesh, sim, params.accumulate_ICM_correction),
                          held_before);
            break;
        case UntanglingMethod::GIA: {
            host_build_regions();
            std::vector<uint> opposed;
            std::vector<uint> unpushed;
            if (params.GIA_use_EF_response) {
                opposed = qrl::host_resolve_GIA(collision, untangling, mesh, sim);
                std::ranges::set_difference(contours_without_response(untangling, collision), opposed,
                                            std::back_inserter(unpushed));
            }
            // The pushes read the regions; the filters also get the bands along the curves
            // between open sheets (identical layered sheets stall without them: contact and
            // CCD across the curve next to the pushed halves). A contour through a closed body
            // keeps its halves only: there the band switched contact and CCD off across most
            // of a small body's face and the dented cloth then came apart less reliably.
            const std::vector<bool> closed = closed_mesh_objects(mesh);
            std::vector<uint> banded;
            for (uint c = 0; c < untangling.intersection_contours.size(); ++c) {
                if (!contour_meets_closed_body(untangling, collision, mesh, closed, c)) banded.push_back(c);
            }
            qrl::host_add_contour_bands(untangling, collision, mesh, banded);
            hold_contours(UntanglingMethod::GIA, HoldReason::opposed, opposed, held_before);
            // A contour without any push keeps its contact and CCD as well.
            hold_contours(UntanglingMethod::GIA, HoldReason::no_response, unpushed, {});
            break;
        }
        case UntanglingMethod::none: break;
    }

    upload_region_tables(device, stream);
    hand_back_pairs(device, stream);
}

void IntersectionResolver::hold_contours(UntanglingMethod method, HoldReason reason, std::vector<uint> held,
                                         const std::vector<std::uint64_t>& held_before) {
    HostCollisionData& collision = *host_collision_data;
    const HostUntanglingData& untangling = *host_untangling_data;
    const uint n = host_ef_pair_count(collision);
    const auto key = [&](uint p) {
        const uint2 ef = collision.narrow_phase_list_ef_indices[p];
        return (std::uint64_t(ef.x) << 32) | ef.y;
    };
    const auto record = [&](const std::vector<uint>& contours) {
        for (const uint c : contours) {
            for (const uint p : untangling.intersection_contours[c]) {
                if (p < n) held_pair_keys.push_back(key(p));
            }
        }
    };

    // A hold is lasting once the method has judged some contour unmovable in enough passes
    // in a row: one for ICM, whose test is an exact cancellation that a contour it can free
    // never comes near; a frame's worth of Newton iterations for GIA, whose coarser test a
    // curve may meet for a pass or two on its way out (it splits into pieces of no defined
    // type, or its pushes cancel for a moment). The warning comes with the lasting hold.
    uint& passes = passes_holding[static_cast<std::size_t>(reason)];
    passes = held.empty() ? 0u : passes + 1u;
    const uint lasting_after = method == UntanglingMethod::ICM ? 1u : std::max(1u, get_scene_params().nonlinear_iter_count);
    if (passes >= lasting_after) {
        warn_cannot_untangle(method, reason, held.front());
        record(held);
    }

    // A lasting hold stays. The method judges every contour afresh each pass, and the contact
    // and CCD that hold a contour let it drift a little (a cloth through a box turned about x
    // and y: ICM's gradient sum went from 4e-8 to 1e-4 of the summed lengths in 54 frames),
    // enough to pass the test; the method would then push a contour it cannot free, with
    // contact and CCD off between its sides, and its crossings would move (96 went to 92,
    // then 97). A held contour's crossings stay in place, so a contour of this pass with a
    // pair of a contour held lastingly in the last pass is that contour: it gets no response.
    std::vector<uint> carried;
    for (uint c = 0; c < untangling.intersection_contours.size() && !held_before.empty(); ++c) {
        if (std::binary_search(held.begin(), held.end(), c)) continue;
        const std::vector<uint>& pairs = untangling.intersection_contours[c];
        const bool was_held = std::any_of(pairs.begin(), pairs.end(), [&](uint p) {
            return p < n && std::binary_search(held_before.begin(), held_before.end(), key(p));
        });
        if (!was_held) continue;
        for (const uint p : pairs) {
            if (p < n) collision.narrow_phase_list_ef[p].scale = 0.0f;
        }
        carried.push_back(c);
    }
    record(carried);
    std::sort(held_pair_keys.begin(), held_pair_keys.end());
    held.insert(held.end(), carried.begin(), carried.end());
    std::sort(held.begin(), held.end());

    // A contour the method cannot move keeps its contact and CCD: nothing of it may pass.
    qrl::host_drop_contour_regions(*host_untangling_data, *host_mesh_data, held);
}

void IntersectionResolver::warn_cannot_untangle(UntanglingMethod method, HoldReason reason, uint contour) {
    bool& warned = warned_cannot_untangle[static_cast<std::size_t>(method)][static_cast<std::size_t>(reason)];
    if (warned) return;
    warned = true;
    const std::string_view why =
        reason == HoldReason::no_response
            ? "none of its pairs has had a push for a frame's worth of Newton iterations (no edge of it has an end "
              "inside its side's region next to a face of the other side's region)"
        : method == UntanglingMethod::ICM
            ? "its pairs' directions cancel over the contour, which gets no push (no shift of one side against the "
              "other changes the curve's length: a sheet through a closed body, a sheet through the middle of "
              "another)"
            : "its pushes oppose each other (a sheet through a closed body is pulled toward opposite walls at once)";
    const std::string_view name = untangling_method_name(method);
    compute::log_warning(
        "{} cannot untangle contour {} ({} edge-face pairs): {}. {} leaves it as it is, held by contact and CCD; PRP "
        "(use_untangling_PRP) untangles it.",
        name, contour, host_untangling_data->intersection_contours[contour].size(), why, name);
}

void IntersectionResolver::upload_region_tables(compute::Device& device, compute::Stream& stream) {
    // The three tables are built together, so either all are present or none is.
    const HostUntanglingData& host = *host_untangling_data;
    DeviceUntanglingData& d = *untangling_data;
    if (!host.vert_region_indices_csr.empty()) {
        upload_table(device, stream, host.vert_region_indices_csr, d.vert_region_indices_csr,
                     "vert_region_indices_csr");
    }
    if (!host.edge_region_indices_csr.empty()) {
        upload_table(device, stream, host.edge_region_indices_csr, d.edge_region_indices_csr,
                     "edge_region_indices_csr");
        upload_table(device, stream, host.face_region_indices_csr, d.face_region_indices_csr,
                     "face_region_indices_csr");
    }
}

void IntersectionResolver::hand_back_pairs(compute::Device& device, compute::Stream& stream) {
    hand_back_ef_pairs(stream, *collision_data, *host_collision_data, grow_into(device),
                       "narrow_phase_list_ef region property");
}

void IntersectionResolver::host_clear(compute::Device& /*device*/, compute::Stream& /*stream*/) {
    clear_untangling_pass_results(*host_untangling_data);
}

void IntersectionResolver::clear_pass_results() {
    passes_holding.fill(0u);
    held_pair_keys.clear();
    if (host_untangling_data == nullptr || host_collision_data == nullptr) return;
    clear_untangling_pass_results(*host_untangling_data);
    std::vector<uint>& counts = host_collision_data->narrow_phase_count;
    if (counts.size() > narrow_phase_slot_ef) counts[narrow_phase_slot_ef] = 0;
}

void IntersectionResolver::get_intersection_curves(std::vector<std::array<float, 3>>& points,
                                                   std::vector<std::array<uint, 2>>& segments,
                                                   std::vector<std::array<float, 3>>& colours) const {
    points.clear();
    segments.clear();
    colours.clear();
    if (host_untangling_data == nullptr) return;
    get_intersection_curve_data(points, segments, colours, *host_untangling_data, *host_collision_data,
                                *host_sim_data, get_scene_params().untangling_process_contours_count);
}

namespace {
/// Runs one PRP pass and, when prp_debug is set, stores its wall time in milliseconds as
/// "untangling_total_time".
template <typename Pass>
void timed_prp_pass(Pass&& pass) {
    const auto start = std::chrono::steady_clock::now();
    pass();
    SceneParams& params = get_scene_params();
    if (params.prp_debug) {
        const auto elapsed = std::chrono::steady_clock::now() - start;
        params.prp_debug_info.float_stats["untangling_total_time"] =
            static_cast<float>(static_cast<double>(std::chrono::nanoseconds(elapsed).count()) * 1e-6);
    }
}
}  // namespace

void IntersectionResolver::host_resolve_PRP(compute::Device& device, compute::Stream& stream) {
    timed_prp_pass([&] {
        host_resolve_intersections_PRP(device, stream, collision_data, host_collision_data, host_untangling_data,
                                       host_mesh_data, host_sim_data);
    });
}

void IntersectionResolver::device_resolve_PRP(compute::Device& device, compute::Stream& stream) {
    timed_prp_pass([&] {
        device_resolve_intersections_PRP(device, stream, collision_data, host_collision_data, untangling_data,
                                         host_untangling_data, mesh_data, host_mesh_data, sim_data, host_sim_data,
                                         lbvh_data_face, lbvh_data_edge, prp_shaders, prp_device_state);
    });
}

}  // namespace qrl
