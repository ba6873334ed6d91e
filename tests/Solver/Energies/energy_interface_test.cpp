// The Energy interface as the solver holds the terms: owning pointers to the base class,
// compiled through it, each reporting its own slot.

#include "energy_harness.h"

#include <gtest/gtest.h>

namespace qrl::test {
namespace {

TEST(EnergyInterface, TermsCompileThroughTheBaseAndReportTheirSlots) {
    EnergyTestScene scene;
    const compute::BufferView<float> energy_slots;  // never dispatched on here
    const compute::BufferView<float3> f3;
    const compute::BufferView<float> f;
    const compute::BufferView<uint> u;
    std::vector<std::pair<std::unique_ptr<Energy>, uint>> terms;
    terms.emplace_back(std::make_unique<SoftInertiaEnergy>(f3, u, energy_slots), energy_slot_soft_inertia);
    terms.emplace_back(std::make_unique<AbdInertiaEnergy>(f3, u, energy_slots), energy_slot_abd_inertia);
    terms.emplace_back(std::make_unique<GroundCollisionEnergy>(f, u, f, f, f, f3, f3, f3,
                                                               compute::BufferView<VertexToDofMap>(), energy_slots),
                       energy_slot_ground_collision);
    terms.emplace_back(std::make_unique<SpringEnergy>(energy_slots), energy_slot_stretch_spring);
    terms.emplace_back(std::make_unique<StretchFaceEnergy>(energy_slots), energy_slot_stretch_face);
    terms.emplace_back(std::make_unique<BendingEnergy>(energy_slots), energy_slot_bending);
    terms.emplace_back(std::make_unique<AbdOrthoEnergy>(energy_slots, f3), energy_slot_abd_orthogonality);

    const std::vector<float> slots = {10.5f, 11.5f, 12.5f, 13.5f, 14.5f, 15.5f, 16.5f, 17.5f};
    for (auto& [term, slot] : terms) {
        term->compile(scene.compiler);
        term->device_compute_energy(scene.stream());  // records nothing
        EXPECT_EQ(term->host_evaluate(slots), double(slots[slot]));
    }
    // Slot 7 (ground friction) is reported by no term.
    for (auto& [term, slot] : terms) EXPECT_NE(slot, energy_slot_ground_friction);
    while (!terms.empty()) terms.pop_back();  // destroyed in reverse order, as the solver does
}

}  // namespace
}  // namespace qrl::test
