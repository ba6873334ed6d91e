#include "Solver/SimulationCore/init_sim_data.h"

#include "Solver/SimulationCore/dof_layout.h"
#include "Solver/SimulationCore/element_adjacency.h"
#include "Solver/SimulationCore/element_families.h"

namespace qrl::Initializer {

void init_sim_data(const std::vector<WorldData>& world_data, HostMeshData* mesh_data,
                   HostSimulationData* sim_data) {
    const HostMeshData& mesh = *mesh_data;
    HostSimulationData& sim = *sim_data;

    const ActiveElementLists active = select_active_elements(world_data, mesh);
    check_soft_dof_identity(active.soft_verts);
    init_dof_layout(mesh, active, sim);
    fill_element_families(world_data, mesh, active, sim);
    init_affine_body_records(world_data, mesh, active, sim);

    // Families' element adjacency, then the Hessian layout with every element's triplet slots.
    init_element_adjacency(&sim);
}

}  // namespace qrl::Initializer
