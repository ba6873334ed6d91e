#pragma once
// The scene-size limits of the device evaluation of candidate directions, and what a solver's
// device PRP passes remember about them.
//
// A chunk's device evaluation has fixed-size resources that a large enough scene can exhaust:
// a task's raw hit window (at most 2^20 hits), a ray traversal's stack (64 entries) and node
// budget (200000 popped nodes), the union-find's round budget, the keyed-CSR hash probes (64
// per key), the keyed-CSR key space (tasks × elements below 2^32) and the coverage rows of a
// chunk's candidate clusters (64 per task, at least 2048). A chunk that meets one of them is
// not an error: its device results are dropped and the host evaluator evaluates it instead
// (the host pass has none of these limits), and the solver warns once per limit. Broken
// invariants stay fatal.
//
// Production runs with the default limits; tests force them small through the solver's
// PrpDevicePassState (the intersection resolver's) or the driver's argument.

#include "Solver/Core/float_n.h"

#include <cstdint>
#include <string>

namespace qrl {

/// The largest per-task raw hit capacity.
inline constexpr uint prp_ray_max_task_capacity = 1u << 20;
/// Entries of a ray traversal's stack.
inline constexpr uint prp_traversal_stack_entries = 64;
/// Nodes a ray traversal may pop.
inline constexpr uint prp_traversal_iteration_budget = 200000;
/// Longest probe run of a keyed-CSR insertion or lookup.
inline constexpr uint prp_keyed_csr_max_probes = 64u;
/// The largest task count · elements per task that leaves 0xFFFFFFFF free as the empty key.
inline constexpr std::uint64_t prp_keyed_csr_max_key_space = 0xFFFFFFFEull;

/// The limits of one chunk's device evaluation; the defaults are the largest the tables and
/// kernels allow.
struct PrpDeviceLimits {
    uint start_capacity = 0;                                         // first raw hit capacity; 0: planned
    uint max_task_raw_hits = prp_ray_max_task_capacity;              // the largest per-task raw hit capacity
    uint traversal_stack_depth = prp_traversal_stack_entries;        // stack entries a traversal uses (at most 64)
    uint traversal_node_budget = prp_traversal_iteration_budget;     // nodes one ray's traversal may pop
    uint union_find_rounds = 0;                                      // union-find rounds; 0: the planned budget
    uint keyed_csr_probes = prp_keyed_csr_max_probes;                // hash probes per key (at most 64)
    std::uint64_t keyed_csr_key_space = prp_keyed_csr_max_key_space;  // the largest tasks × elements per task
    uint coverage_rows = 0;  // coverage rows of a chunk; 0: 64 per task, at least 2048
};

/// The limit a chunk met (none: its device results stand).
enum class PrpDeviceLimit : uint {
    none = 0,
    raw_hit_capacity,
    traversal_stack,
    traversal_node_budget,
    union_find_rounds,
    keyed_csr_probes,
    keyed_csr_key_space,
    coverage_rows,
};

/// The limit's name and its value in `limits`, as the warning gives it.
std::string prp_device_limit_description(PrpDeviceLimit limit, const PrpDeviceLimits& limits);

/// What one solver's device PRP passes keep from call to call: the limits, and which limits
/// a chunk has met so far (one bit per PrpDeviceLimit), so that each is reported once.
struct PrpDevicePassState {
    PrpDeviceLimits limits;
    std::uint32_t reported_limits = 0;
};

/// Logs, the first time `limit` is met under this state, a warning naming it: the chunk of
/// `tasks` contours is evaluated on the host, as are later chunks that meet it. Later
/// calls for the same limit log nothing.
void prp_report_device_limit(PrpDevicePassState& state, PrpDeviceLimit limit, uint tasks);

}  // namespace qrl
