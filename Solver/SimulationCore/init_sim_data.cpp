#include "Solver/SimulationCore/init_sim_data.h"

#include "Solver/SimulationCore/dof_layout.h"
#include "Solver/SimulationCore/element_adjacency.h"
#include "Solver/SimulationCore/element_dofs.h"
#include "Solver/SimulationCore/element_families.h"

#include <fmt/format.h>

#include <cmath>
#include <stdexcept>
#include <type_traits>

namespace qrl::Initializer {

namespace {

/// Whether every float of a value is finite; index values always are.
template <typename T>
bool is_finite_value(const T&) {
    return true;
}
inline bool is_finite_value(float v) { return std::isfinite(v); }
template <glm::length_t L, glm::qualifier Q>
bool is_finite_value(const glm::vec<L, float, Q>& v) {
    for (glm::length_t i = 0; i < L; ++i)
        if (!std::isfinite(v[i])) return false;
    return true;
}
template <glm::length_t C, glm::length_t R, glm::qualifier Q>
bool is_finite_value(const glm::mat<C, R, float, Q>& m) {
    for (glm::length_t c = 0; c < C; ++c)
        if (!is_finite_value(m[c])) return false;
    return true;
}

/// Refuses element rest data that is not finite (a mass matrix, rest angle or rest inverse
/// that overflowed for a huge or far-away object), naming the object of the element's first
/// DOF: a soft DOF is its vertex, affine body b owns DOFs S + 4b to S + 4b + 3.
void check_finite_rest_data(const std::vector<WorldData>& world_data, const HostMeshData& mesh,
                            const ActiveElementLists& active, const HostSimulationData& sim) {
    const auto object_of_dof = [&](uint d) {
        return d < sim.num_verts_soft ? mesh.sa_vert_mesh_index[d] : active.affine_bodies[(d - sim.num_verts_soft) / 4];
    };
    for_each_element_family(sim, [&](const auto& record) {
        using Record = std::remove_cvref_t<decltype(record)>;
        const auto& elements = element_dofs(record);
        Record::visit_members(
            [&](const auto& values) {
                for (std::size_t e = 0; e < values.size(); ++e) {
                    if (is_finite_value(values[e])) continue;
                    const uint k = object_of_dof(element_dof_tuple(elements[e])[0]);
                    throw std::runtime_error(fmt::format(
                        "Mesh {} ('{}') has non-finite rest data in element {} of {}: its size or positions are "
                        "beyond the float range of the derived rest data.",
                        k, world_data[k].name, e, Record::log_name));
                }
            },
            record);
    });
}

}  // namespace

void init_sim_data(const std::vector<WorldData>& world_data, HostMeshData* mesh_data,
                   HostSimulationData* sim_data) {
    const HostMeshData& mesh = *mesh_data;

    const ActiveElementLists active = select_active_elements(world_data, mesh);
    check_soft_dof_identity(active.soft_verts);

    // Built on a copy and moved in at the end, so that a refused scene (non-finite rest
    // data, a self-adjacent or over-connected DOF in the Hessian layout) leaves the
    // caller's record as it was; the members this does not write keep their values.
    HostSimulationData sim = *sim_data;
    init_dof_layout(mesh, active, sim);
    fill_element_families(world_data, mesh, active, sim);
    init_affine_body_records(world_data, mesh, active, sim);
    check_finite_rest_data(world_data, mesh, active, sim);

    // Families' element adjacency, then the Hessian layout with every element's triplet slots.
    init_element_adjacency(&sim);
    *sim_data = std::move(sim);
}

}  // namespace qrl::Initializer
