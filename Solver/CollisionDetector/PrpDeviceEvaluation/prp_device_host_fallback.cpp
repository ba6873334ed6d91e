/*
 * Evaluates one combo of a list of contours on the host for a device PRP pass, reusing the host
 * pass's batched evaluation. prp_host_evaluate_contours creates the fallback state in the context
 * on its first call, attaches host hierarchies for the listed runtimes on every call, and gathers
 * the context's host tables into a PrpBatchedEvaluationContext. prp_host_combo_evaluator wraps
 * that function in the device evaluator's callable form.
 */
#include "Solver/CollisionDetector/PrpDeviceEvaluation/prp_device_host_fallback.h"

#include "Solver/CollisionDetector/PrpHost/prp_batched_evaluation.h"
#include "Solver/CollisionDetector/PrpHost/prp_hit_clusters.h"
#include "Solver/CollisionDetector/PrpCore/prp_host_normals.h"

namespace qrl {

/// What the host evaluation needs beyond the device pass's context.
struct PrpHostFallbackState {
    // Lives as long as the context's shared fallback state, so the hierarchies the listed runtimes
    // are pointed at stay valid after the call returns.
    PrpRuntimeHierarchies hierarchies;
    PrpHitBuckets buckets;
    std::vector<std::vector<uint>> vert_adj_contours;  // built only when the context has none
};

std::vector<PRPMinContourHitInfo> prp_host_evaluate_contours(DevicePRPEvalContext& ctx,
                                                             std::vector<PrpStandardContourRuntime>& runtimes,
                                                             const std::vector<uint>& contour_ids, uint combo_idx,
                                                             bool use_level_candidates) {
    const HostMeshData& mesh = *ctx.host_mesh;
    const HostSimulationData& sim = *ctx.host_sim;
    // Only the first call builds the buckets and keys; later calls reuse them as sized for the
    // mesh seen on that first call.
    if (!ctx.host_fallback) {
        ctx.host_fallback = std::make_shared<PrpHostFallbackState>();
        ctx.host_fallback->buckets = PrpHitBuckets::for_mesh(mesh);
        if (ctx.vert_adj_contours == nullptr) {
            prp_build_vertex_boundary_flags(*ctx.host_collision, *ctx.host_untangling, mesh,
                                            ctx.host_fallback->vert_adj_contours);
            // The context's pointer is aimed at a vector owned by the fallback state, which the
            // context keeps alive through its shared pointer.
            ctx.vert_adj_contours = &ctx.host_fallback->vert_adj_contours;
        }
    }
    PrpHostFallbackState& state = *ctx.host_fallback;
    // Runs on every call, since each call may list other contours; runtimes.at throws on a contour
    // id outside the runtime list.
    for (const uint c : contour_ids) state.hierarchies.attach(runtimes.at(c), mesh, sim);
    // Every other table is read through a pointer of ctx that must be set, and the evaluation adds
    // its time to ctx.contour_raycast_ms through the last reference.
    const PrpBatchedEvaluationContext context{ctx.contour_count,      mesh,
                                              sim,                    *ctx.vert_adj_contours,
                                              state.buckets,          *ctx.face_normals,
                                              *ctx.edge_normals,      *ctx.vert_normals,
                                              *ctx.host_untangling,   *ctx.host_collision,
                                              *ctx.rest_face_area,    *ctx.rest_edge_area,
                                              *ctx.rest_vert_area,    *ctx.contour_raycast_ms};
    return evaluate_batched_contours_of_single_combo(context, runtimes, contour_ids, combo_idx, use_level_candidates);
}

PrpDeviceComboEvaluator prp_host_combo_evaluator() {
    // The lambda captures nothing: all state lives in ctx, so one evaluator serves any context.
    return [](DevicePRPEvalContext& ctx, std::vector<PrpStandardContourRuntime>& runtimes,
              const std::vector<uint>& contour_ids, uint combo_idx, bool use_level_candidates) {
        return prp_host_evaluate_contours(ctx, runtimes, contour_ids, combo_idx, use_level_candidates);
    };
}

}  // namespace qrl
