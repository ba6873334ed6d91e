/*
 * Builds the per-family DOF adjacency and manages the host Newton scratch. init_element_adjacency
 * resets vert_adj_dofs and lets init_record_head add each family's element DOF pairs in turn. Only
 * then does it build the Hessian layout. size_host_newton_scratch and release_host_newton_scratch
 * later create and free the scratch without touching that adjacency.
 */
#include "Solver/SimulationCore/element_adjacency.h"

#include "Compute/log.h"
#include "Solver/SimulationCore/element_dofs.h"
#include "Solver/SimulationCore/hessian_layout.h"
#include "Solver/Utils/csr_list.h"
#include "Solver/Utils/release_storage.h"

namespace qrl::Initializer {

namespace {

template <typename Record>
void init_record_head(Record& record, uint num_dof, std::vector<std::vector<uint>>& vert_adj_dofs) {
    constexpr uint k = Record::stride;
    const auto& elements = element_dofs(record);
    const uint n = static_cast<uint>(elements.size());
    // An empty family keeps its members as they are and adds no pairs.
    if (n == 0) return;
    compute::log_info("Init constraint {:12}: numElement = {}, stride = {}", Record::log_name, n, k);
    Record::visit_newton_scratch([](auto& member) { release_storage(member); }, record);
    record.vert_adj_elements.assign(num_dof, {});
    // Elements are visited in ascending order, so each DOF's element list comes out ascending.
    for (uint e = 0; e < n; ++e) {
        const auto dofs = element_dof_tuple(elements[e]);
        for (const uint d : dofs) {
            // DOF indices must lie below num_dof; a larger one is reported through log_fatal.
            if (d >= num_dof) compute::log_fatal("Element {} of {} touches DOF {} of only {} DOFs", e, Record::log_name, d, num_dof);
            record.vert_adj_elements[d].push_back(e);
        }
        insert_element_dof_pairs(vert_adj_dofs, dofs);
    }
    flatten_to_csr(record.vert_adj_elements_csr, record.vert_adj_elements);
}

}  // namespace

void size_host_newton_scratch(HostSimulationData& sim) {
    for_each_element_family(sim, [](auto& record) { size_newton_scratch(record); });
    const bool have_info = !sim.sa_cgA_offdiag_triplet_info.empty();
    const std::size_t slots =
        have_info ? sim.sa_cgA_offdiag_triplet_info.size() : triplet_layout_slots(sim.vert_adj_dofs_csr);
    // A triplet array that already has the required length is kept, together with its contents.
    if (sim.sa_cgA_offdiag_triplet.size() == slots) return;  // every iteration of a host frame
    if (slots == 0) {  // no DOF adjacency: nothing to lay out
        release_storage(sim.sa_cgA_offdiag_triplet);
        return;
    }
    if (have_info) {
        sim.sa_cgA_offdiag_triplet = layout_triplets(sim.sa_cgA_offdiag_triplet_info);
    } else {
        // The info was released once the device triplets existed: the CSR list gives it again.
        sim.sa_cgA_offdiag_triplet = layout_triplets(triplet_layout_info(sim.vert_adj_dofs_csr, sim.num_dof));
    }
}

void release_host_newton_scratch(HostSimulationData& sim) {
    for_each_element_family(sim, [](auto& record) {
        std::remove_cvref_t<decltype(record)>::visit_newton_scratch([](auto& member) { release_storage(member); },
                                                                    record);
    });
    release_storage(sim.sa_cgA_offdiag_triplet);
}

void init_element_adjacency(HostSimulationData* sim) {
    const uint num_dof = sim->num_dof;
    sim->vert_adj_dofs.assign(num_dof, {});
    // vert_adj_dofs is reset once and shared, so the pairs from all families accumulate before the
    // Hessian layout reads them.
    for_each_element_family(*sim, [&](auto& record) { init_record_head(record, num_dof, sim->vert_adj_dofs); });
    build_hessian_layout(sim);
}

}  // namespace qrl::Initializer
