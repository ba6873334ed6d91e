/*
 * Bundles the seven energy terms behind one object for tests that run a whole Newton iteration on
 * both the GPU and the CPU side. The constructor builds every term over views into one device
 * simulation record and compiles each one at once, so a finished EnergySet can be dispatched right
 * away. device_iteration records each family's kernels on a stream and waits for them, while
 * host_iteration calls the CPU twins on host data. expect_same_element_outputs then downloads the
 * device Newton scratch and compares it, element by element, with the host record.
 */
#pragma once
// The seven energy terms created over a device simulation record in the front end's order,
// compiled, and driven in the evaluation order of one GPU Newton iteration (kernels) and of
// one CPU Newton iteration (host twins); plus the comparison of the two sides' per-element
// gradients and Hessian blocks.

#include "Solver/Energies/abd_inertia_energy.h"
#include "Solver/Energies/abd_ortho_energy.h"
#include "Solver/Energies/bending_energy.h"
#include "Solver/Energies/ground_collision_energy.h"
#include "Solver/Energies/soft_inertia_energy.h"
#include "Solver/Energies/spring_energy.h"
#include "Solver/Energies/stretch_face_energy.h"
#include "Solver/SimulationCore/scene_params.h"
#include "energy_harness.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>

namespace qrl::test {

// Every member is built and compiled in the constructor, so none is null once construction
// returns.
struct EnergySet {
    std::unique_ptr<SoftInertiaEnergy> soft;
    std::unique_ptr<AbdInertiaEnergy> abd;
    std::unique_ptr<GroundCollisionEnergy> ground;
    std::unique_ptr<SpringEnergy> springs;
    std::unique_ptr<StretchFaceEnergy> faces;
    std::unique_ptr<BendingEnergy> bending;
    std::unique_ptr<AbdOrthoEnergy> ortho;

    // Terms are created and compiled in the front end's order, which differs from the member
    // order. Every term receives d.sa_system_energy, so all of them write into one shared array of
    // energy slots.
    EnergySet(DeviceSimulationData& d, DeviceMeshData& dm, AsyncCompiler& compiler) {
        soft = std::make_unique<SoftInertiaEnergy>(d.sa_q_tilde.view(), d.sa_is_fixed.view(), d.sa_system_energy.view());
        soft->compile(compiler);
        // Ground contact reads per-vertex area, fixed flags, thickness, d_hat, friction and three
        // position buffers, plus the vertex-to-dof map that routes affine-body vertices to their
        // dofs.
        ground = std::make_unique<GroundCollisionEnergy>(
            dm.sa_rest_vert_area.view(), dm.sa_vert_is_fixed.view(), d.sa_vert_thickness.view(), d.sa_vert_d_hat.view(),
            d.sa_vert_friction_mu.view(), d.sa_x_step_start.view(), d.sa_x.view(), d.sa_scaled_model_x.view(),
            d.sa_vert_to_dof.view(), d.sa_system_energy.view());
        ground->compile(compiler);
        springs = std::make_unique<SpringEnergy>(d.sa_system_energy.view());
        springs->compile(compiler);
        faces = std::make_unique<StretchFaceEnergy>(d.sa_system_energy.view());
        faces->compile(compiler);
        bending = std::make_unique<BendingEnergy>(d.sa_system_energy.view());
        bending->compile(compiler);
        abd = std::make_unique<AbdInertiaEnergy>(d.sa_q_tilde.view(), d.sa_is_fixed.view(), d.sa_system_energy.view());
        abd->compile(compiler);
        ortho = std::make_unique<AbdOrthoEnergy>(d.sa_system_energy.view(), d.sa_q.view());
        ortho->compile(compiler);
    }

    /// One GPU Newton iteration's evaluation order; families without elements are skipped.
    void device_iteration(compute::Stream& st, DeviceSimulationData& d, const SceneParams& p) {
        // The substep length, not the full frame step, is what the inertia terms use as h.
        const float h = p.get_substep_dt();
        // A family whose element buffer is not valid is skipped entirely, so an empty scene
        // records no kernels for it.
        if (d.soft_inertia.vertices.valid()) {
            soft->device_evaluate(st, d.soft_inertia, d.sa_q, h, d.soft_inertia.vertices.size());
            // Ground contact for the soft vertices runs inside the soft block, over the first
            // num_verts_soft vertices.
            ground->device_compute_energy(st, d.soft_inertia, p.floor.y, p.use_floor, p.stiffness_collision,
                                          p.contact_energy_type, d.num_verts_soft);
        }
        if (d.stretch_springs.edges.valid())
            springs->device_evaluate(st, d.stretch_springs, d.sa_x, d.stretch_springs.edges.size());
        if (d.stretch_faces.faces.valid())
            faces->device_evaluate(st, d.stretch_faces, d.sa_x, d.stretch_faces.faces.size());
        if (d.bending_edges.edges.valid())
            bending->device_evaluate(st, d.bending_edges, d.sa_x, p.stiffness_bending_ui, d.bending_edges.edges.size());
        if (d.abd_inertia.dofs.valid()) {
            abd->device_evaluate(st, d.abd_inertia, d.sa_q, h, d.abd_inertia.dofs.size());
            // The affine-body overload also receives num_verts_soft, in a different argument
            // position, alongside num_verts_rigid. This lets it address the rigid vertices that
            // follow the soft ones.
            ground->device_compute_energy(st, d.abd_inertia, p.floor.y, p.use_floor, p.stiffness_collision,
                                          d.num_verts_soft, p.contact_energy_type, d.num_verts_rigid);
        }
        if (d.abd_orthogonality.dofs.valid())
            ortho->device_evaluate(st, d.abd_orthogonality, d.sa_q, d.abd_orthogonality.dofs.size());
        // Waiting here lets the caller read the energy slots and scratch buffers right after this
        // returns.
        st << compute::synchronize();
    }

    /// One CPU Newton iteration's evaluation order.
    void host_iteration(HostSimulationData& sim, HostMeshData& mesh) {
        // The host order differs from the device order: elastic terms come first, then inertia,
        // orthogonality and ground. Unlike the device side, no family is skipped here.
        springs->host_evaluate(sim, mesh);
        faces->host_evaluate(sim, mesh);
        bending->host_evaluate(sim, mesh);
        soft->host_evaluate(sim, mesh);
        abd->host_evaluate(sim, mesh);
        ortho->host_evaluate(sim, mesh);
        ground->host_evaluate(sim, mesh);
    }
};

/// The device record's gradients and Hessian blocks (read through element_gradient and
/// element_block, whatever form the family keeps) equal the host record's within 1e-5 of
/// their largest magnitude, all finite, and not all zero.
template <typename HostRecord, typename DeviceRecord, typename Download>
void expect_same_element_outputs(const HostRecord& host, const DeviceRecord& device, Download&& download,
                                 const char* name) {
    // Every failure below is labelled with the family name.
    SCOPED_TRACE(name);
    // The device scratch is downloaded into a record of the host's type, so both sides can be read
    // through the same accessors.
    const HostRecord dev = download_newton_scratch(host, device, download);
    // A size mismatch in any scratch buffer stops the comparison before the element loops index
    // past the end.
    HostRecord::visit_newton_scratch([](const auto& h, const auto& d) { ASSERT_EQ(d.size(), h.size()); }, host, dev);
    // k is the number of points per element, so each element has k gradients and k×k Hessian
    // blocks.
    constexpr uint k = HostRecord::stride;
    const uint n = static_cast<uint>(element_dofs(host).size());
    // gs and hs hold the largest host magnitudes, and gd and hd the largest device−host
    // differences. Tolerances are therefore relative: with gs = 2.0, gd may be at most 2e-5.
    double gs = 0.0, hs = 0.0, gd = 0.0, hd = 0.0;
    for (uint e = 0; e < n; ++e) {
        for (uint a = 0; a < k; ++a) {
            const float3 g = Constitutions::element_gradient(dev, e, a), gh = Constitutions::element_gradient(host, e, a);
            gs = std::max(gs, to_eigen(gh).cwiseAbs().maxCoeff());
            gd = std::max(gd, (to_eigen(g) - to_eigen(gh)).cwiseAbs().maxCoeff());
            EXPECT_TRUE(all_finite(g));
            for (uint b = 0; b < k; ++b) {
                const float3x3 h = Constitutions::element_block(dev, e, a, b);
                const float3x3 hh = Constitutions::element_block(host, e, a, b);
                hs = std::max(hs, to_eigen(hh).cwiseAbs().maxCoeff());
                hd = std::max(hd, (to_eigen(h) - to_eigen(hh)).cwiseAbs().maxCoeff());
                EXPECT_TRUE(all_finite(h));
            }
        }
    }
    // An all-zero host gradient would make the relative check pass trivially, so it is rejected.
    // Hessians get no such check.
    EXPECT_GT(gs, 0.0);
    EXPECT_LE(gd, 1e-5 * gs);
    EXPECT_LE(hd, 1e-5 * hs);
}

}  // namespace qrl::test
