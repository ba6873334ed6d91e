/*
 * Turns a PrpDeviceLimit into the phrase the device-limit warning prints, and logs that warning at
 * most once per limit for each PrpDevicePassState by keeping a bitmask of reported limits in the
 * state.
 */
#include "Solver/CollisionDetector/PrpDeviceKernels/prp_device_limits.h"

#include "Compute/log.h"

#include <fmt/format.h>

namespace qrl {

// Each case returns its own phrase with the value read from limits. For union_find_rounds and
// coverage_rows, 0 means the planned default, so the count is left out instead of being printed as
// 0.
std::string prp_device_limit_description(PrpDeviceLimit limit, const PrpDeviceLimits& limits) {
    switch (limit) {
        case PrpDeviceLimit::none: return "no limit";
        case PrpDeviceLimit::raw_hit_capacity:
            return fmt::format("raw hit capacity of a task ({} hits)", limits.max_task_raw_hits);
        case PrpDeviceLimit::traversal_stack:
            return fmt::format("ray traversal stack ({} entries)", limits.traversal_stack_depth);
        case PrpDeviceLimit::traversal_node_budget:
            return fmt::format("ray traversal node budget ({} nodes)", limits.traversal_node_budget);
        case PrpDeviceLimit::union_find_rounds:
            return limits.union_find_rounds == 0
                       ? std::string("union-find round budget")
                       : fmt::format("union-find round budget ({} rounds)", limits.union_find_rounds);
        case PrpDeviceLimit::keyed_csr_probes:
            return fmt::format("keyed-CSR probe cap ({} probes)", limits.keyed_csr_probes);
        case PrpDeviceLimit::keyed_csr_key_space:
            return fmt::format("keyed-CSR key space ({} keys)", limits.keyed_csr_key_space);
        case PrpDeviceLimit::coverage_rows:
            return limits.coverage_rows == 0 ? std::string("coverage rows of a chunk")
                                             : fmt::format("coverage rows of a chunk ({} rows)", limits.coverage_rows);
    }
    // Every enumerator returns above, so this is reached only for a value outside the enum.
    return "unknown limit";
}

void prp_report_device_limit(PrpDevicePassState& state, PrpDeviceLimit limit, uint tasks) {
    // The bit index is the enumerator's value, for example keyed_csr_probes = 5 gives 0x20; the
    // enumerators 0 to 7 all fit in the 32-bit word.
    const std::uint32_t bit = 1u << static_cast<uint>(limit);
    // none is never logged and never sets a bit. A limit whose bit is already set returns here, so
    // only the first call for it warns.
    if (limit == PrpDeviceLimit::none || (state.reported_limits & bit) != 0) return;
    state.reported_limits |= bit;
    // The description reads state.limits, so limits forced small in a test show their forced value
    // in the message.
    compute::log_warning(
        "Device PRP: a chunk of {} contours met the {} of the device evaluation; it is evaluated on the host, as is "
        "every later chunk that meets this limit (reported once).",
        tasks, prp_device_limit_description(limit, state.limits));
}

}  // namespace qrl
