/*
 * Builds one fresh EnergyTestScene per call of build, fills one energy term's host record with
 * random elements, uploads it and only then creates and compiles the term's energy object over
 * device views. Every later call goes through that scene: set_points rewrites host positions and
 * uploads again, the energy kernels add into the slots, and the evaluate paths write per-element
 * gradients and Hessian blocks, which assemble scatters into dense matrices over the points.
 * FamilyHarness supplies the slot read, the host twin and the assembly for terms with their own
 * record. The ground harnesses instead add into a zeroed inertia record and assemble from it by
 * hand.
 */
#pragma once
// One harness per energy term for the table-driven tests: it builds n random elements of
// its term in an EnergyTestScene, exposes the DOF points the term depends on, and runs the
// term's kernels (energy, gradient and Hessian) and its CPU twin, assembling the per-element
// outputs into a dense gradient and Hessian over the points.

#include "Solver/Energies/abd_inertia_energy.h"
#include "Solver/Energies/abd_ortho_energy.h"
#include "Solver/Energies/bending_energy.h"
#include "Solver/Energies/ground_collision_energy.h"
#include "Solver/Energies/soft_inertia_energy.h"
#include "Solver/Energies/spring_energy.h"
#include "Solver/Energies/stretch_face_energy.h"
#include "Solver/SimulationCore/element_adjacency.h"
#include "Solver/SimulationCore/element_dofs.h"
#include "energy_test_scene.h"
#include "support/fd_helpers.h"

#include <Eigen/Dense>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

namespace qrl::test {

using Rng = std::mt19937;

// A new distribution on each call, uniform in [a, b).
inline float uniform(Rng& rng, float a, float b) { return std::uniform_real_distribution<float>(a, b)(rng); }
inline float3 uniform3(Rng& rng, float a, float b) { return float3(uniform(rng, a, b), uniform(rng, a, b), uniform(rng, a, b)); }

/// A uniformly random rotation (from a normalised Gaussian quaternion).
inline Eigen::Matrix3d random_rotation(Rng& rng) {
    std::normal_distribution<double> n(0.0, 1.0);
    Eigen::Quaterniond q(n(rng), n(rng), n(rng), n(rng));
    // toRotationMatrix expects a unit quaternion, hence the normalisation.
    q.normalize();
    return q.toRotationMatrix();
}

inline bool all_finite(const float3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }
inline bool all_finite(const float3x3& m) { return all_finite(m[0]) && all_finite(m[1]) && all_finite(m[2]); }

// Multiplies in double and rounds the result back to float once.
inline float3 mul(const Eigen::Matrix3d& m, const float3& v) { return to_float3(m * to_eigen(v)); }

/// How a term's Hessian relates to the exact second derivative.
enum class HessianCheck {
    exact,                 // the exact Hessian
    projected,             // the exact Hessian with negative eigenvalues removed (vertex space)
    projected_in_f_space,  // the same in the space of the deformation gradient (stretch)
    gauss_newton,          // exact Hessian minus the curvature term the harness supplies (bending)
    psd_only,              // a sum of separately projected parts: symmetric and PSD only
};

struct Derivatives {
    Eigen::VectorXd gradient;
    Eigen::MatrixXd hessian;
};

/// Dense gradient and Hessian over num_points points from per-element outputs of stride k;
/// block_of(e, a, b) is block (a, b) of element e and point_of(e, a) the point of local
/// vertex a of element e.
template <typename BlockOf, typename PointOf>
Derivatives assemble(uint num_points, uint num_elements, uint k, const std::vector<float3>& gradients,
                     BlockOf block_of, PointOf point_of) {
    // Both start at zero, sized three coordinates per point.
    Derivatives d{Eigen::VectorXd::Zero(3 * num_points), Eigen::MatrixXd::Zero(3 * num_points, 3 * num_points)};
    for (uint e = 0; e < num_elements; ++e)
        for (uint a = 0; a < k; ++a) {
            const uint pa = point_of(e, a);
            // Local vertex a of element e reads gradients[k·e + a]; with k = 2, element 1's local
            // 0 is entry 2. Elements that share a point add up there.
            d.gradient.segment<3>(3 * pa) += to_eigen(gradients[k * e + a]);
            for (uint b = 0; b < k; ++b) {
                const uint pb = point_of(e, b);
                // Block (a, b) lands at rows 3·pa and columns 3·pb. Repeated points accumulate, as
                // in global assembly.
                d.hessian.block<3, 3>(3 * pa, 3 * pb) += to_eigen(block_of(e, a, b));
            }
        }
    return d;
}

/// A copy of a host record whose Newton scratch (gradients and Hessian, or rank-one factors)
/// is downloaded from its device twin, so the device outputs read like the host ones.
template <typename HostRecord, typename DeviceRecord, typename Download>
HostRecord download_newton_scratch(const HostRecord& host, const DeviceRecord& device, Download&& download) {
    HostRecord copy = host;
    // Pairs each Newton scratch field of the copy with the matching device field and replaces it
    // with its download. Topology and parameters stay the host's, and the host record itself is
    // left untouched.
    HostRecord::visit_newton_scratch([&](auto& h, const auto& d) { h = download(d); }, copy, device);
    return copy;
}

class TermHarness {
public:
    virtual ~TermHarness() = default;
    // Each concrete harness fills these in for one term; every call after build works on the scene
    // that build created.
    virtual std::string name() const = 0;
    /// A fresh scene with n random elements (n = 0: an empty family).
    virtual void build(uint n, Rng& rng) = 0;
    virtual uint num_points() const = 0;
    virtual std::vector<float3> points() const = 0;
    /// Writes the points into the host state and uploads it.
    virtual void set_points(const std::vector<float3>& p) = 0;
    /// One dispatch of the term's energy kernel (no reset).
    virtual void dispatch_energy() = 0;
    /// The term's energy slots after the dispatches (ground: contact plus friction).
    virtual double slot_total() = 0;
    /// Sum over the elements of the per-element energy (the kernels' formula), in double.
    virtual double expected_energy() = 0;
    virtual Derivatives device_derivatives() = 0;
    virtual Derivatives host_derivatives() = 0;
    virtual HessianCheck check() const = 0;
    /// Finite-difference step per coordinate.
    virtual std::vector<double> fd_steps() const { return std::vector<double>(3 * num_points(), 1e-3); }
    /// gauss_newton: the curvature term the term leaves out (exact = Hessian + this).
    virtual Eigen::MatrixXd hessian_offset() { return Eigen::MatrixXd::Zero(3 * num_points(), 3 * num_points()); }
    /// projected_in_f_space: maps a vertex-space Hessian to F-space.
    virtual Eigen::MatrixXd to_f_space(const Eigen::MatrixXd& h) { return h; }

    double device_energy() {
        scene->reset_slots();
        dispatch_energy();
        // The slots are reset first because dispatch_energy only adds into them.
        return slot_total();
    }
    EnergyTestScene& test_scene() { return *scene; }

protected:
    // Owned by the harness and replaced on each build.
    std::unique_ptr<EnergyTestScene> scene;
};

/// The part of a harness every family term shares, written once over the term's energy
/// class, its record in the host and device simulation data and its energy slot (the stride
/// is the record's): the slot read, the CPU twin, the output sizing and the assembly of the
/// per-element outputs at the element's own DOFs. A term gives its elements (build), its
/// points and its two kernel dispatches.
template <typename EnergyT, auto host_record, auto device_record, uint slot>
class FamilyHarness : public TermHarness {
public:
    // Reads only this term's slot.
    double slot_total() override { return scene->slots()[slot]; }
    Derivatives device_derivatives() override {
        // Runs the evaluation kernel, then reads the device outputs back through a host-record
        // copy so that both paths share result.
        dispatch_evaluate();
        return result(download_newton_scratch(scene->sim.*host_record, scene->dsim.*device_record,
                                              [&](const auto& b) { return scene->download(b); }));
    }
    Derivatives host_derivatives() override {
        // The host twin writes straight into the host record, which result then reads.
        energy->host_evaluate(scene->sim, scene->mesh);
        return result(scene->sim.*host_record);
    }

protected:
    /// One dispatch of the term's evaluation kernel.
    virtual void dispatch_evaluate() = 0;
    /// Zeroed outputs for the n_ elements of the host record, before the upload.
    void size_outputs() { Initializer::size_newton_scratch(scene->sim.*host_record); }

    // Element count of the current build, used as the dispatch size and the assembly range.
    uint n_ = 0;
    std::unique_ptr<EnergyT> energy;

private:
    template <typename Record>
    Derivatives result(const Record& rec) const {
        // k is the record's stride, the number of DOFs each element touches.
        constexpr uint k = Record::stride;
        const auto& elements = element_dofs(rec);
        std::vector<float3> g(static_cast<std::size_t>(k) * n_);
        for (uint e = 0; e < n_; ++e)
            for (uint a = 0; a < k; ++a) g[k * e + a] = Constitutions::element_gradient(rec, e, a);
        return assemble(
            num_points(), n_, k, g, [&](uint e, uint a, uint b) { return Constitutions::element_block(rec, e, a, b); },
            [&](uint e, uint a) { return element_dof_tuple(elements[e])[a]; });
    }
};

// ---------------------------------------------------------------------------------------
class SoftInertiaHarness
    : public FamilyHarness<SoftInertiaEnergy, &HostSimulationData::soft_inertia, &DeviceSimulationData::soft_inertia,
                           energy_slot_soft_inertia> {
public:
    std::string name() const override { return "SoftInertia"; }
    void build(uint n, Rng& rng) override {
        scene = std::make_unique<EnergyTestScene>();
        auto& sim = scene->sim;
        n_ = n;
        // One vertex, one DOF and one element per index i, so point i is DOF i.
        sim.num_verts_soft = sim.num_verts_total = sim.num_dof = n;
        auto& rec = sim.soft_inertia;
        for (uint i = 0; i < n; ++i) {
            const float3 q_tilde = uniform3(rng, -1.0f, 1.0f);
            // About 30% of vertices are pinned; they get a pin stiffness in [2, 10], the others 1.
            const bool pinned = uniform(rng, 0.0f, 1.0f) < 0.3f;
            sim.sa_q_tilde.push_back(q_tilde);
            // q stays within ±0.02 of q_tilde, giving a small inertial displacement.
            sim.sa_q.push_back(q_tilde + uniform3(rng, -0.02f, 0.02f));
            sim.sa_is_fixed.push_back(pinned ? 1u : 0u);
            rec.vertices.push_back(i);
            rec.mass.push_back(uniform(rng, 0.5f, 2.0f));
            rec.pin_stiffness.push_back(pinned ? uniform(rng, 2.0f, 10.0f) : 1.0f);
        }
        // Kept equal to q: the energy kernel reads sa_x while evaluation reads sa_q, and
        // set_points writes both.
        sim.sa_x = sim.sa_q;
        size_outputs();
        scene->upload();
        // Created after the upload over device views, then compiled.
        energy = std::make_unique<SoftInertiaEnergy>(scene->dsim.sa_q_tilde.view(), scene->dsim.sa_is_fixed.view(),
                                                     scene->dsim.sa_system_energy.view());
        energy->compile(scene->compiler);
    }
    uint num_points() const override { return n_; }
    std::vector<float3> points() const override { return scene->sim.sa_q; }
    void set_points(const std::vector<float3>& p) override {
        scene->sim.sa_q = p;
        scene->sim.sa_x = p;
        scene->upload();
    }
    void dispatch_energy() override {
        energy->device_compute_energy(scene->stream(), scene->dsim.soft_inertia, scene->dsim.sa_x,
                                      scene->substep_dt(), n_);
    }
    double expected_energy() override {
        const auto& sim = scene->sim;
        const auto& p = *scene->params;
        double sum = 0.0;
        for (uint i = 0; i < n_; ++i) {
            // Vertices that inertia_switches turns off for energy add nothing, as in the kernel.
            if (!inertia_switches(sim.sa_is_fixed[i] != 0u, p.use_quasi_static_mode, p.use_static_mode,
                                  static_cast<uint>(p.qs_inertia_mode))
                     .energy)
                continue;
            sum += soft_inertia_energy(sim.sa_x[i], sim.sa_q_tilde[i], sim.soft_inertia.mass[i],
                                       sim.soft_inertia.pin_stiffness[i], scene->substep_dt());
        }
        return sum;
    }
    void dispatch_evaluate() override {
        energy->device_evaluate(scene->stream(), scene->dsim.soft_inertia, scene->dsim.sa_q, scene->substep_dt(), n_);
    }
    HessianCheck check() const override { return HessianCheck::exact; }
};

// ---------------------------------------------------------------------------------------
/// A random symmetric positive definite 4x4 mass matrix over (1, X̄) of a point cloud.
inline float4x4 random_body_mass_matrix(Rng& rng) {
    // The (0, 0) entry is the total weight, between 0.8 and 2.4; every term is a weighted outer
    // product, so the sum is symmetric.
    Eigen::Matrix4d m = Eigen::Matrix4d::Zero();
    for (int k = 0; k < 8; ++k) {
        const Eigen::Vector4d w(1.0, uniform(rng, -0.5f, 0.5f), uniform(rng, -0.5f, 0.5f), uniform(rng, -0.5f, 0.5f));
        m += uniform(rng, 0.1f, 0.3f) * w * w.transpose();
    }
    float4x4 r;
    for (int a = 0; a < 4; ++a)
        for (int b = 0; b < 4; ++b) r[a][b] = static_cast<float>(m(b, a));
    return r;
}

class AbdInertiaHarness
    : public FamilyHarness<AbdInertiaEnergy, &HostSimulationData::abd_inertia, &DeviceSimulationData::abd_inertia,
                           energy_slot_abd_inertia> {
public:
    std::string name() const override { return "AbdInertia"; }
    void build(uint n, Rng& rng) override {
        scene = std::make_unique<EnergyTestScene>();
        auto& sim = scene->sim;
        n_ = n;
        sim.num_affine_bodies = n;
        sim.num_dof = 4 * n;
        auto& rec = sim.abd_inertia;
        for (uint e = 0; e < n; ++e) {
            const bool pinned = uniform(rng, 0.0f, 1.0f) < 0.3f;
            for (uint a = 0; a < 4; ++a) {
                // DOF 0 is a random translation; DOFs 1..3 are unit columns e0, e1, e2, so A
                // starts at the identity before the ±0.1 jitter.
                float3 q = a == 0 ? uniform3(rng, -1.0f, 1.0f) : float3(0.0f);
                if (a > 0) q[a - 1] = 1.0f;
                q = q + uniform3(rng, -0.1f, 0.1f);
                sim.sa_q_tilde.push_back(q);
                sim.sa_q.push_back(q + uniform3(rng, -0.02f, 0.02f));
                // Only the translation DOF carries the pin flag; expected_energy reads the flag at
                // dofs[0].
                sim.sa_is_fixed.push_back(a == 0 && pinned ? 1u : 0u);
            }
            // Body e owns DOFs 4e..4e + 3, and no DOF is shared.
            rec.dofs.push_back(uint4(4 * e, 4 * e + 1, 4 * e + 2, 4 * e + 3));
            rec.pin_stiffness.push_back(pinned ? uniform(rng, 2.0f, 10.0f) : 1.0f);
            rec.mass_matrix.push_back(random_body_mass_matrix(rng));
        }
        size_outputs();
        scene->upload();
        energy = std::make_unique<AbdInertiaEnergy>(scene->dsim.sa_q_tilde.view(), scene->dsim.sa_is_fixed.view(),
                                                    scene->dsim.sa_system_energy.view());
        energy->compile(scene->compiler);
    }
    uint num_points() const override { return 4 * n_; }
    std::vector<float3> points() const override { return scene->sim.sa_q; }
    void set_points(const std::vector<float3>& p) override {
        scene->sim.sa_q = p;
        scene->upload();
    }
    void dispatch_energy() override {
        energy->device_compute_energy(scene->stream(), scene->dsim.abd_inertia, scene->dsim.sa_q,
                                      scene->substep_dt(), n_);
    }
    double expected_energy() override {
        const auto& sim = scene->sim;
        const auto& p = *scene->params;
        double sum = 0.0;
        for (uint e = 0; e < n_; ++e) {
            const uint4 dofs = sim.abd_inertia.dofs[e];
            if (!inertia_switches(sim.sa_is_fixed[dofs[0]] != 0u, p.use_quasi_static_mode, p.use_static_mode,
                                  static_cast<uint>(p.qs_inertia_mode))
                     .energy)
                continue;
            float3 d[4];
            // Gathers the four per-DOF displacements of the body for the host energy function.
            abd_inertia_displacements(sim.sa_q, sim.sa_q_tilde, dofs, d);
            sum += abd_inertia_energy(d, sim.abd_inertia.mass_matrix[e], sim.abd_inertia.pin_stiffness[e],
                                      scene->substep_dt());
        }
        return sum;
    }
    void dispatch_evaluate() override {
        energy->device_evaluate(scene->stream(), scene->dsim.abd_inertia, scene->dsim.sa_q, scene->substep_dt(), n_);
    }
    HessianCheck check() const override { return HessianCheck::exact; }
};

// ---------------------------------------------------------------------------------------
class SpringHarness
    : public FamilyHarness<SpringEnergy, &HostSimulationData::stretch_springs, &DeviceSimulationData::stretch_springs,
                           energy_slot_stretch_spring> {
public:
    std::string name() const override { return "Spring"; }
    void build(uint n, Rng& rng) override {
        scene = std::make_unique<EnergyTestScene>();
        auto& sim = scene->sim;
        n_ = n;
        // Two private vertices per spring: spring e uses points 2e and 2e + 1.
        sim.num_verts_soft = sim.num_verts_total = sim.num_dof = 2 * n;
        auto& rec = sim.stretch_springs;
        for (uint e = 0; e < n; ++e) {
            const float3 a = uniform3(rng, -1.0f, 1.0f);
            const float3 b = a + uniform3(rng, -0.5f, 0.5f);
            sim.sa_x.push_back(a);
            sim.sa_x.push_back(b);
            rec.edges.push_back(uint2(2 * e, 2 * e + 1));
            rec.rest_length.push_back(glm::length(a - b) * uniform(rng, 0.6f, 1.5f));  // compressed and stretched
            rec.stiffness.push_back(uniform(rng, 0.5f, 5.0f));
        }
        size_outputs();
        scene->upload();
        energy = std::make_unique<SpringEnergy>(scene->dsim.sa_system_energy.view());
        energy->compile(scene->compiler);
    }
    uint num_points() const override { return 2 * n_; }
    std::vector<float3> points() const override { return scene->sim.sa_x; }
    void set_points(const std::vector<float3>& p) override {
        scene->sim.sa_x = p;
        scene->upload();
    }
    void dispatch_energy() override {
        energy->device_compute_energy(scene->stream(), scene->dsim.stretch_springs, scene->dsim.sa_x, n_);
    }
    double expected_energy() override {
        const auto& sim = scene->sim;
        const auto& rec = sim.stretch_springs;
        double sum = 0.0;
        for (uint e = 0; e < n_; ++e)
            sum += spring_energy(sim.sa_x[rec.edges[e].x], sim.sa_x[rec.edges[e].y], rec.rest_length[e],
                                 rec.stiffness[e]);
        return sum;
    }
    void dispatch_evaluate() override {
        energy->device_evaluate(scene->stream(), scene->dsim.stretch_springs, scene->dsim.sa_x, n_);
    }
    HessianCheck check() const override { return HessianCheck::projected; }
};

// ---------------------------------------------------------------------------------------
class AbdOrthoHarness
    : public FamilyHarness<AbdOrthoEnergy, &HostSimulationData::abd_orthogonality, &DeviceSimulationData::abd_orthogonality,
                           energy_slot_abd_orthogonality> {
public:
    std::string name() const override { return "AbdOrtho"; }
    void build(uint n, Rng& rng) override {
        scene = std::make_unique<EnergyTestScene>();
        auto& sim = scene->sim;
        n_ = n;
        sim.num_affine_bodies = n;
        sim.num_dof = 4 * n;
        auto& rec = sim.abd_orthogonality;
        for (uint b = 0; b < n; ++b) {
            // A rotation times a perturbed identity, so A is not orthogonal.
            const Eigen::Matrix3d a = random_rotation(rng) * (Eigen::Matrix3d::Identity() +
                                                               0.2 * Eigen::Matrix3d::Random());
            sim.sa_q.push_back(uniform3(rng, -1.0f, 1.0f));  // translation: takes no part
            for (int c = 0; c < 3; ++c) sim.sa_q.push_back(to_float3(a.col(c)));
            // Only the three columns belong to the element; the translation DOF 4b gets no
            // gradient or Hessian entries.
            rec.dofs.push_back(uint3(4 * b + 1, 4 * b + 2, 4 * b + 3));
            rec.stiffness.push_back(uniform(rng, 0.5f, 3.0f));
            rec.volume.push_back(uniform(rng, 0.2f, 2.0f));
        }
        size_outputs();
        scene->upload();
        energy = std::make_unique<AbdOrthoEnergy>(scene->dsim.sa_system_energy.view(), scene->dsim.sa_q.view());
        energy->compile(scene->compiler);
    }
    uint num_points() const override { return 4 * n_; }
    std::vector<float3> points() const override { return scene->sim.sa_q; }
    void set_points(const std::vector<float3>& p) override {
        scene->sim.sa_q = p;
        scene->upload();
    }
    void dispatch_energy() override {
        energy->device_compute_energy(scene->stream(), scene->dsim.abd_orthogonality, scene->dsim.sa_q, n_);
    }
    double expected_energy() override {
        const auto& sim = scene->sim;
        const auto& rec = sim.abd_orthogonality;
        double sum = 0.0;
        for (uint b = 0; b < n_; ++b) {
            const float3 c[3] = {sim.sa_q[rec.dofs[b][0]], sim.sa_q[rec.dofs[b][1]], sim.sa_q[rec.dofs[b][2]]};
            sum += abd_ortho_energy(c, rec.stiffness[b], rec.volume[b]);
        }
        return sum;
    }
    void dispatch_evaluate() override {
        energy->device_evaluate(scene->stream(), scene->dsim.abd_orthogonality, scene->dsim.sa_q, n_);
    }
    HessianCheck check() const override { return HessianCheck::exact; }
};

// ---------------------------------------------------------------------------------------
/// A random hinge of edge length about 1 whose dihedral angle has a magnitude in
/// [0.3, 2.5], where acos is well conditioned; wings on random sides.
inline std::array<float3, 4> random_hinge(Rng& rng) {
    // Wing 2 sits at angle alpha about the edge. Wing 3 sits at alpha + π + bend, so the two wings
    // leave a flat hinge by bend, whose magnitude lies in [0.3, 2.5].
    const double alpha = uniform(rng, 0.0f, 6.2831853f);
    const double bend = uniform(rng, 0.3f, 2.5f) * (uniform(rng, 0.0f, 1.0f) < 0.5f ? -1.0 : 1.0);
    const double beta = alpha + 3.14159265358979 + bend;
    const double r2 = uniform(rng, 0.5f, 1.5f), r3 = uniform(rng, 0.5f, 1.5f);
    const Eigen::Vector3d local[4] = {
        {0.0, 0.0, 0.0},
        {uniform(rng, 0.8f, 1.2f), 0.0, 0.0},
        {uniform(rng, 0.1f, 0.9f), r2 * std::cos(alpha), r2 * std::sin(alpha)},
        {uniform(rng, 0.1f, 0.9f), r3 * std::cos(beta), r3 * std::sin(beta)},
    };
    const Eigen::Matrix3d rot = random_rotation(rng);
    const Eigen::Vector3d shift(uniform(rng, -1.0f, 1.0f), uniform(rng, -1.0f, 1.0f), uniform(rng, -1.0f, 1.0f));
    std::array<float3, 4> p;
    // The same random rotation and shift for all four points, so the dihedral angle is unchanged.
    for (int k = 0; k < 4; ++k) p[k] = to_float3(rot * local[k] + shift);
    return p;
}

class BendingHarness
    : public FamilyHarness<BendingEnergy, &HostSimulationData::bending_edges, &DeviceSimulationData::bending_edges,
                           energy_slot_bending> {
public:
    /// rest_offset: the rest angle is the current angle plus a random offset of at most
    /// this size (0: every hinge starts at rest).
    explicit BendingHarness(float rest_offset = 0.5f) : rest_offset_(rest_offset) {}
    std::string name() const override { return rest_offset_ == 0.0f ? "BendingAtRest" : "Bending"; }
    void build(uint n, Rng& rng) override {
        scene = std::make_unique<EnergyTestScene>();
        // The global bending scale that the kernels, the host energy and hessian_offset all read
        // through scale().
        scene->params->stiffness_bending_ui = 1.3f;
        auto& sim = scene->sim;
        n_ = n;
        sim.num_verts_soft = sim.num_verts_total = sim.num_dof = 4 * n;
        auto& rec = sim.bending_edges;
        for (uint e = 0; e < n; ++e) {
            // Four private vertices per hinge, 4e..4e + 3, in the order edge, edge, wing, wing.
            const auto p = random_hinge(rng);
            for (const float3& v : p) sim.sa_x.push_back(v);
            rec.edges.push_back(uint4(4 * e, 4 * e + 1, 4 * e + 2, 4 * e + 3));
            // With rest_offset_ = 0 every hinge starts exactly at its rest angle.
            rec.rest_angle.push_back(signed_dihedral_angle(p[0], p[1], p[2], p[3]) +
                                     uniform(rng, -rest_offset_, rest_offset_));
            rec.bending_stiffness.push_back(uniform(rng, 0.5f, 2.0f));
            rec.bending_weight.push_back(uniform(rng, 0.3f, 1.0f));
            rec.quadratic_bending_matrix.push_back(float4x4(0.0f));
        }
        size_outputs();
        scene->upload();
        energy = std::make_unique<BendingEnergy>(scene->dsim.sa_system_energy.view());
        energy->compile(scene->compiler);
    }
    uint num_points() const override { return 4 * n_; }
    std::vector<float3> points() const override { return scene->sim.sa_x; }
    void set_points(const std::vector<float3>& p) override {
        scene->sim.sa_x = p;
        scene->upload();
    }
    float scale() const { return scene->params->stiffness_bending_ui; }
    void dispatch_energy() override {
        energy->device_compute_energy(scene->stream(), scene->dsim.bending_edges, scene->dsim.sa_x, scale(), n_);
    }
    double expected_energy() override {
        const auto& x = scene->sim.sa_x;
        const auto& rec = scene->sim.bending_edges;
        double sum = 0.0;
        for (uint e = 0; e < n_; ++e) {
            const uint4 v = rec.edges[e];
            sum += bending_energy(x[v[0]], x[v[1]], x[v[2]], x[v[3]], rec.rest_angle[e], rec.bending_stiffness[e],
                                  scale(), rec.bending_weight[e]);
        }
        return sum;
    }
    void dispatch_evaluate() override {
        energy->device_evaluate(scene->stream(), scene->dsim.bending_edges, scene->dsim.sa_x, scale(), n_);
    }
    HessianCheck check() const override { return HessianCheck::gauss_newton; }
    /// K·(θ − θ̄)·∇²θ per hinge, ∇²θ by central differences of the angle gradient.
    Eigen::MatrixXd hessian_offset() override {
        // Each hinge owns 4 distinct points, so the result is block diagonal with one 12x12 block
        // per hinge.
        Eigen::MatrixXd r = Eigen::MatrixXd::Zero(12 * n_, 12 * n_);
        const auto& x = scene->sim.sa_x;
        const auto& rec = scene->sim.bending_edges;
        for (uint e = 0; e < n_; ++e) {
            const uint4 v = rec.edges[e];
            Eigen::VectorXd p0(12);
            for (int k = 0; k < 4; ++k) p0.segment<3>(3 * k) = to_eigen(x[v[k]]);
            const auto angle_gradient = [](const Eigen::VectorXd& p) {
                const BendingAngleGradient g = bending_angle_gradient(
                    to_float3(p.segment<3>(0)), to_float3(p.segment<3>(3)), to_float3(p.segment<3>(6)),
                    to_float3(p.segment<3>(9)));
                Eigen::VectorXd out(12);
                for (int k = 0; k < 4; ++k) out.segment<3>(3 * k) = to_eigen(g.g[k]);
                return out;
            };
            // d = θ − θ̄ and k is the product of the stiffness, the global scale and the weight,
            // the same factors bending_energy receives.
            const double d = signed_dihedral_angle(x[v[0]], x[v[1]], x[v[2]], x[v[3]]) - rec.rest_angle[e];
            const double k = double(rec.bending_stiffness[e]) * scale() * rec.bending_weight[e];
            Eigen::MatrixXd h2 = fd_jacobian(angle_gradient, p0, 1e-3);
            // Central differences of the angle gradient give ∇²θ; it is symmetrised before scaling
            // by k·d.
            r.block(12 * e, 12 * e, 12, 12) = k * d * 0.5 * (h2 + h2.transpose());
        }
        return r;
    }

private:
    float rest_offset_;
};

// ---------------------------------------------------------------------------------------
/// The inverse rest edge matrix of a triangle in its own frame: t1 along the first edge,
/// t2 in the plane perpendicular to it, D = [[t1·e1, t1·e2], [t2·e1, t2·e2]].
inline float2x2 stretch_rest_inverse(const float3& xa, const float3& xb, const float3& xc, float* area) {
    // n is the triangle normal; its length is twice the area.
    const float3 e1 = xb - xa, e2 = xc - xa, n = glm::cross(e1, e2);
    *area = 0.5f * glm::length(n);
    const float3 t1 = glm::normalize(e1);
    // t2 = n × t1 lies in the triangle's plane, perpendicular to t1.
    const float3 t2 = glm::normalize(glm::cross(n, t1));
    // glm takes columns: column 0 is (t1·e1, t2·e1) and column 1 is (t1·e2, t2·e2). Because t2·e1
    // = 0, D is upper triangular. For (0,0,0), (1,0,0), (0,1,0): t1 = x, t2 = y, D = I, area 0.5.
    const float2x2 d(glm::dot(t1, e1), glm::dot(t2, e1), glm::dot(t1, e2), glm::dot(t2, e2));
    return glm::inverse(d);
}

class StretchFaceHarness
    : public FamilyHarness<StretchFaceEnergy, &HostSimulationData::stretch_faces, &DeviceSimulationData::stretch_faces,
                           energy_slot_stretch_face> {
public:
    StretchFaceHarness(bool stretch, bool shear) : stretch_(stretch), shear_(shear) {}
    std::string name() const override {
        // Both flags give StretchFace, stretch alone gives StretchFaceStretchOnly, and any other
        // pair gives StretchFaceShearOnly.
        return std::string("StretchFace") + (stretch_ && shear_ ? "" : stretch_ ? "StretchOnly" : "ShearOnly");
    }
    void build(uint n, Rng& rng) override {
        scene = std::make_unique<EnergyTestScene>();
        auto& sim = scene->sim;
        n_ = n;
        sim.num_verts_soft = sim.num_verts_total = sim.num_dof = 3 * n;
        auto& rec = sim.stretch_faces;
        for (uint f = 0; f < n; ++f) {
            // A well-shaped rest triangle, then a random rotation, stretch/shear and shift.
            const float3 ra = uniform3(rng, -1.0f, 1.0f);
            // rb lies roughly along +x and rc roughly along +y from ra, keeping the rest triangle
            // far from degenerate.
            const float3 rb = ra + float3(uniform(rng, 0.6f, 1.2f), uniform(rng, -0.2f, 0.2f), uniform(rng, -0.2f, 0.2f));
            const float3 rc = ra + float3(uniform(rng, -0.3f, 0.5f), uniform(rng, 0.6f, 1.2f), uniform(rng, -0.2f, 0.2f));
            float area = 0.0f;
            rec.rest_inverse.push_back(stretch_rest_inverse(ra, rb, rc, &area));
            rec.rest_area.push_back(area);
            rec.faces.push_back(uint3(3 * f, 3 * f + 1, 3 * f + 2));
            // The first component is zero without stretch_ and the second is zero without shear_.
            rec.mu_lambda.push_back(float2(stretch_ ? uniform(rng, 0.5f, 2.0f) : 0.0f,
                                           shear_ ? uniform(rng, 0.5f, 2.0f) : 0.0f));
            Eigen::Matrix3d deform = Eigen::Matrix3d::Identity();
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j) deform(i, j) += uniform(rng, -0.35f, 0.35f);
            const Eigen::Matrix3d m = random_rotation(rng) * deform;
            const float3 shift = uniform3(rng, -0.5f, 0.5f);
            // Vertices become M·(r − ra) + ra + shift, while the rest inverse and area stay those
            // of the undeformed triangle.
            for (const float3& r : {ra, rb, rc}) sim.sa_x.push_back(mul(m, r - ra) + ra + shift);
        }
        size_outputs();
        scene->upload();
        energy = std::make_unique<StretchFaceEnergy>(scene->dsim.sa_system_energy.view());
        energy->compile(scene->compiler);
    }
    uint num_points() const override { return 3 * n_; }
    std::vector<float3> points() const override { return scene->sim.sa_x; }
    void set_points(const std::vector<float3>& p) override {
        scene->sim.sa_x = p;
        scene->upload();
    }
    void dispatch_energy() override {
        energy->device_compute_energy(scene->stream(), scene->dsim.stretch_faces, scene->dsim.sa_x, n_);
    }
    double expected_energy() override {
        const auto& x = scene->sim.sa_x;
        const auto& rec = scene->sim.stretch_faces;
        double sum = 0.0;
        for (uint f = 0; f < n_; ++f) {
            const uint3 v = rec.faces[f];
            sum += stretch_face_energy(x[v[0]], x[v[1]], x[v[2]], rec.rest_inverse[f], rec.rest_area[f],
                                       rec.mu_lambda[f]);
        }
        return sum;
    }
    void dispatch_evaluate() override {
        energy->device_evaluate(scene->stream(), scene->dsim.stretch_faces, scene->dsim.sa_x, n_);
    }
    HessianCheck check() const override {
        // With both parts present only symmetry and PSD are checked; with one part the check is
        // projection in F-space.
        return stretch_ && shear_ ? HessianCheck::psd_only : HessianCheck::projected_in_f_space;
    }
    /// H_F = J⁺ H J⁺ᵀ / A per triangle, J the 9x6 derivative of F's entries.
    Eigen::MatrixXd to_f_space(const Eigen::MatrixXd& h) override {
        Eigen::MatrixXd r = Eigen::MatrixXd::Zero(6 * n_, 6 * n_);
        const auto& rec = scene->sim.stretch_faces;
        for (uint f = 0; f < n_; ++f) {
            const float2x2 di = rec.rest_inverse[f];
            // W = T·D⁻¹, rows (−(a + b), −(c + d)), (a, c), (b, d).
            const double w[3][2] = {{-(double(di[0][0]) + di[0][1]), -(double(di[1][0]) + di[1][1])},
                                    {di[0][0], di[1][0]},
                                    {di[0][1], di[1][1]}};
            Eigen::MatrixXd jac = Eigen::MatrixXd::Zero(9, 6);
            for (int v = 0; v < 3; ++v)
                for (int c = 0; c < 2; ++c)
                    for (int k = 0; k < 3; ++k) jac(3 * v + k, 3 * c + k) = w[v][c];
            // JᵀJ is invertible while W has full column rank, which holds for a nondegenerate rest
            // triangle.
            const Eigen::MatrixXd pinv = (jac.transpose() * jac).inverse() * jac.transpose();
            // Applies this triangle's left inverse to its own diagonal 9x9 block of h; triangles
            // share no vertices.
            r.block(6 * f, 6 * f, 6, 6) = pinv * h.block(9 * f, 9 * f, 9, 9) * pinv.transpose() / rec.rest_area[f];
        }
        return r;
    }

private:
    bool stretch_, shear_;
};

// ---------------------------------------------------------------------------------------
/// Ground settings of the ground harnesses: floor at y = −1e-3, activation distance 1e-3,
/// thickness 5e-4, positions within a few millimetres of the origin so that float steps
/// of 1e-6 resolve the barrier and the friction mollifier (width 1e-4).
struct GroundHarnessSetup {
    static constexpr float floor_y = -1e-3f;
    static constexpr float d_hat = 1e-3f;
    static constexpr float thickness = 5e-4f;
    static constexpr float stiffness = 1e3f;

    /// A vertex position with a gap in [0.1, 0.9]·d̂ (in contact) or, one time in five, in
    /// [1.05, 1.4]·d̂ (out of contact), and its step-start position: a sideways slide of at
    /// most 3e-4 (kept clear of the mollifier's kink at 1e-4) and a vertical move that puts
    /// the step-start gap inside or outside d̂. Gaps just below d̂ are avoided: there the
    /// contact energy is too small for float differences.
    static void random_vertex(Rng& rng, float3* x, float3* x0) {
        // About 80% of vertices start in contact.
        const float gap = (uniform(rng, 0.0f, 1.0f) < 0.8f ? uniform(rng, 0.1f, 0.9f) : uniform(rng, 1.05f, 1.4f)) * d_hat;
        *x = float3(uniform(rng, -2e-3f, 2e-3f), floor_y + thickness + gap, uniform(rng, -2e-3f, 2e-3f));
        float slide;
        do slide = uniform(rng, 0.0f, 3e-4f);
        while (std::abs(slide - friction_mollifier_eps) < 1e-5f);
        const float angle = uniform(rng, 0.0f, 6.2831853f);
        const float3 dx(slide * std::cos(angle), uniform(rng, -6e-4f, 6e-4f), slide * std::sin(angle));
        *x0 = *x - dx;
    }
    static void apply(SceneParams& p, uint contact_energy_type) {
        p.use_floor = true;
        // Only the floor's y is set; x and z stay 0.
        p.floor = float3(0.0f, floor_y, 0.0f);
        p.stiffness_collision = stiffness;
        p.contact_energy_type = contact_energy_type;
    }
};

class GroundHarnessBase : public TermHarness {
public:
    explicit GroundHarnessBase(uint contact_energy_type) : type_(contact_energy_type) {}
    void dispatch_energy() override {
        const SceneParams& p = *scene->params;
        // One dispatch over every vertex, soft and rigid.
        energy->device_compute_energy(scene->stream(), scene->dsim.sa_x, p.floor.y, p.use_floor,
                                      p.stiffness_collision, p.contact_energy_type, scene->sim.num_verts_total);
    }
    double slot_total() override {
        const auto s = scene->slots();
        // Contact and friction have separate slots; both are summed in double.
        return double(s[energy_slot_ground_collision]) + double(s[energy_slot_ground_friction]);
    }
    double expected_energy() override {
        const auto& sim = scene->sim;
        const SceneParams& p = *scene->params;
        const GroundSettings s{p.floor.y, p.use_floor, p.stiffness_collision, p.contact_energy_type};
        double sum = 0.0;
        for (uint v = 0; v < sim.num_verts_total; ++v) {
            // The float2 holds the vertex's contact energy in x and its friction energy in y.
            const float2 e = ground_vertex_energy(vertex(v), s);
            sum += double(e.x) + double(e.y);
        }
        return sum;
    }
    HessianCheck check() const override { return HessianCheck::exact; }
    GroundVertex vertex(uint v) const {
        const auto& sim = scene->sim;
        // Gathers one vertex's ground inputs from the host arrays, the same inputs the host twin
        // uses.
        return gather_ground_vertex(v, sim.sa_x, sim.sa_x_step_start, scene->mesh.sa_vert_is_fixed,
                                    scene->mesh.sa_rest_vert_area, sim.sa_vert_thickness, sim.sa_vert_d_hat,
                                    sim.sa_vert_friction_mu);
    }
    GroundCollisionEnergy& ground() { return *energy; }

protected:
    /// Per-vertex contact arrays for V vertices.
    void fill_vertex_arrays(uint num_verts, Rng& rng) {
        auto& sim = scene->sim;
        // d_hat and thickness are the same for every vertex; friction and area are drawn per
        // vertex next.
        sim.sa_vert_d_hat.assign(num_verts, GroundHarnessSetup::d_hat);
        sim.sa_vert_thickness.assign(num_verts, GroundHarnessSetup::thickness);
        sim.sa_vert_friction_mu.clear();
        scene->mesh.sa_rest_vert_area.clear();
        for (uint v = 0; v < num_verts; ++v) {
            sim.sa_vert_friction_mu.push_back(uniform(rng, 0.1f, 0.8f));
            scene->mesh.sa_rest_vert_area.push_back(uniform(rng, 0.5e-2f, 1.5e-2f));
        }
        // No vertex is fixed.
        scene->mesh.sa_vert_is_fixed.assign(num_verts, 0u);
    }
    void make_energy() {
        auto& d = scene->dsim;
        // Built after the upload because it holds views of the device buffers.
        energy = std::make_unique<GroundCollisionEnergy>(
            scene->dmesh.sa_rest_vert_area.view(), scene->dmesh.sa_vert_is_fixed.view(), d.sa_vert_thickness.view(),
            d.sa_vert_d_hat.view(), d.sa_vert_friction_mu.view(), d.sa_x_step_start.view(), d.sa_x.view(),
            d.sa_scaled_model_x.view(), d.sa_vert_to_dof.view(), d.sa_system_energy.view());
        energy->compile(scene->compiler);
    }
    uint type_;
    std::unique_ptr<GroundCollisionEnergy> energy;
};

/// Ground contact of n soft vertices, added onto a zeroed soft inertia record.
class GroundSoftHarness : public GroundHarnessBase {
public:
    using GroundHarnessBase::GroundHarnessBase;
    std::string name() const override { return type_ == 0 ? "GroundSoftPenalty" : "GroundSoftBarrier"; }
    void build(uint n, Rng& rng) override {
        scene = std::make_unique<EnergyTestScene>();
        GroundHarnessSetup::apply(*scene->params, type_);
        auto& sim = scene->sim;
        n_ = n;
        sim.num_verts_soft = sim.num_verts_total = sim.num_dof = n;
        for (uint v = 0; v < n; ++v) {
            float3 x, x0;
            GroundHarnessSetup::random_vertex(rng, &x, &x0);
            sim.sa_x.push_back(x);
            sim.sa_x_step_start.push_back(x0);
            // Vertex v maps to inertia element v, so its ground outputs land in entry v of the
            // soft inertia record.
            sim.soft_inertia.vertices.push_back(v);
        }
        sim.sa_q = sim.sa_x;
        fill_vertex_arrays(n, rng);
        // Zeroed before the upload because the ground term adds onto whatever the outputs hold.
        zero_outputs();
        scene->upload();
        make_energy();
    }
    uint num_points() const override { return n_; }
    std::vector<float3> points() const override { return scene->sim.sa_x; }
    void set_points(const std::vector<float3>& p) override {
        scene->sim.sa_x = p;
        scene->sim.sa_q = p;
        scene->upload();
    }
    std::vector<double> fd_steps() const override { return std::vector<double>(3 * n_, 1e-6); }
    Derivatives device_derivatives() override {
        // Zeroes and uploads again so that results from earlier calls do not accumulate.
        zero_outputs();
        scene->upload();
        const SceneParams& p = *scene->params;
        // This overload takes the soft inertia record and adds each vertex's ground gradient and
        // Hessian into its outputs.
        energy->device_compute_energy(scene->stream(), scene->dsim.soft_inertia, p.floor.y, p.use_floor,
                                      p.stiffness_collision, p.contact_energy_type, n_);
        return result(scene->download(scene->dsim.soft_inertia.gradients),
                      scene->download(scene->dsim.soft_inertia.hessians));
    }
    Derivatives host_derivatives() override {
        zero_outputs();
        energy->host_evaluate(scene->sim, scene->mesh);
        return result(scene->sim.soft_inertia.gradients, scene->sim.soft_inertia.hessians);
    }
    void zero_outputs() {
        scene->sim.soft_inertia.gradients.assign(n_, float3(0.0f));
        scene->sim.soft_inertia.hessians.assign(n_, float3x3(0.0f));
    }

private:
    Derivatives result(const std::vector<float3>& g, const std::vector<float3x3>& h) const {
        return assemble(
            n_, n_, 1, g, [&](uint e, uint, uint) { return h[e]; }, [](uint e, uint) { return e; });
    }
    uint n_ = 0;
};

/// Ground contact of the vertices of affine bodies (after two soft vertices far above the
/// floor, so that the first rigid vertex is not 0), added onto a zeroed affine inertia
/// record. The points are all DOFs; vertex positions follow from them as p + A·X̄.
class GroundAffineHarness : public GroundHarnessBase {
public:
    GroundAffineHarness(uint contact_energy_type, uint verts_per_body)
        : GroundHarnessBase(contact_energy_type), verts_per_body_(verts_per_body) {}
    std::string name() const override { return type_ == 0 ? "GroundAffinePenalty" : "GroundAffineBarrier"; }
    static constexpr uint num_soft = 2;
    /// n bodies.
    void build(uint n, Rng& rng) override {
        scene = std::make_unique<EnergyTestScene>();
        GroundHarnessSetup::apply(*scene->params, type_);
        auto& sim = scene->sim;
        bodies_ = n;
        const uint num_rigid = n * verts_per_body_;
        sim.num_verts_soft = num_soft;
        sim.num_verts_rigid = num_rigid;
        sim.num_verts_total = num_soft + num_rigid;
        sim.num_affine_bodies = n;
        sim.num_dof = num_soft + 4 * n;
        // Every array is sized and zeroed first, so that the later loops can write by index.
        sim.sa_q.assign(sim.num_dof, float3(0.0f));
        sim.sa_x.assign(sim.num_verts_total, float3(0.0f));
        sim.sa_x_step_start.assign(sim.num_verts_total, float3(0.0f));
        sim.sa_scaled_model_x.assign(sim.num_verts_total, float3(0.0f));
        sim.sa_vert_to_dof.assign(sim.num_verts_total, VertexToDofMap{});
        for (uint v = 0; v < num_soft; ++v) {
            sim.sa_q[v] = sim.sa_x[v] = sim.sa_x_step_start[v] = float3(0.0f, 1.0f, 0.0f);  // far above the floor
            // Each soft vertex maps to its own DOF, without the rigid flag.
            sim.sa_vert_to_dof[v].value = v;
        }
        for (uint b = 0; b < n; ++b) {
            const uint dof = num_soft + 4 * b;
            // Body frame: points within 1e-3 of the body origin; the body sits on the floor.
            Eigen::Matrix3d a = Eigen::Matrix3d::Identity();
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j) a(i, j) += uniform(rng, -0.1f, 0.1f);
            // The translation y is floor_y + thickness + 1.4e-3. With X̄ components up to 1e-3 and
            // A near the identity, vertex heights move by up to about 1.3e-3, giving gaps from
            // about 1e-4 to 2.7e-3, around the d̂ of 1e-3.
            sim.sa_q[dof] = float3(uniform(rng, -1e-3f, 1e-3f), GroundHarnessSetup::floor_y + GroundHarnessSetup::thickness + 1.4e-3f,
                                   uniform(rng, -1e-3f, 1e-3f));
            for (int c = 0; c < 3; ++c) sim.sa_q[dof + 1 + c] = to_float3(a.col(c));
            for (uint k = 0; k < verts_per_body_; ++k) {
                const uint v = num_soft + b * verts_per_body_ + k;
                // Vertex v points to its body's translation DOF, with the rigid flag set.
                sim.sa_vert_to_dof[v].value = dof | VertexToDofMap::flag_is_rigid_body;
                sim.sa_scaled_model_x[v] = uniform3(rng, -1e-3f, 1e-3f);
            }
            sim.abd_inertia.dofs.push_back(uint4(dof, dof + 1, dof + 2, dof + 3));
        }
        // The two soft vertices keep a soft inertia record with zeroed outputs of their own.
        sim.soft_inertia.vertices = {0u, 1u};
        sim.soft_inertia.gradients.assign(num_soft, float3(0.0f));
        sim.soft_inertia.hessians.assign(num_soft, float3x3(0.0f));
        sim.sa_dof_locks.assign(sim.num_dof, 0u);
        fill_vertex_arrays(sim.num_verts_total, rng);
        // first = true also draws the step-start positions.
        update_vertices(rng, true);
        zero_outputs();
        scene->upload();
        make_energy();
    }
    uint num_points() const override { return scene->sim.num_dof; }
    std::vector<float3> points() const override { return scene->sim.sa_q; }
    void set_points(const std::vector<float3>& p) override {
        scene->sim.sa_q = p;
        // A default-constructed generator; with first = false it is never drawn from.
        Rng unused;
        update_vertices(unused, false);
        scene->upload();
    }
    /// 1e-6 on translations, 1e-3 on matrix columns (vertices move by about 1e-6 either way).
    std::vector<double> fd_steps() const override {
        std::vector<double> steps(3 * num_points(), 1e-6);
        for (uint b = 0; b < bodies_; ++b)
            for (uint k = 3; k < 12; ++k) steps[3 * (num_soft + 4 * b) + k] = 1e-3;
        return steps;
    }
    Derivatives device_derivatives() override {
        zero_outputs();
        scene->upload();
        const SceneParams& p = *scene->params;
        energy->device_compute_energy(scene->stream(), scene->dsim.abd_inertia, p.floor.y, p.use_floor,
                                      p.stiffness_collision, num_soft, p.contact_energy_type,
                                      scene->sim.num_verts_rigid);
        return result(scene->download(scene->dsim.abd_inertia.gradients),
                      scene->download(scene->dsim.abd_inertia.hessians));
    }
    Derivatives host_derivatives() override {
        zero_outputs();
        energy->host_evaluate(scene->sim, scene->mesh);
        return result(scene->sim.abd_inertia.gradients, scene->sim.abd_inertia.hessians);
    }
    void zero_outputs() {
        scene->sim.abd_inertia.gradients.assign(4 * bodies_, float3(0.0f));
        // Four gradients per body and a 4x4 grid of 3x3 blocks, indexed 16e + 4a + b as result
        // reads them.
        scene->sim.abd_inertia.hessians.assign(16 * bodies_, float3x3(0.0f));
    }

private:
    /// x_v = p + A·X̄ (in double, rounded once); on the first call also the step-start
    /// positions, which stay fixed afterwards.
    void update_vertices(Rng& rng, bool first) {
        auto& sim = scene->sim;
        for (uint v = num_soft; v < sim.num_verts_total; ++v) {
            // dof_index drops the flag and gives the body's translation DOF; its columns follow at
            // dof + 1..dof + 3.
            const uint dof = sim.sa_vert_to_dof[v].dof_index();
            const Eigen::Vector3d xb = to_eigen(sim.sa_scaled_model_x[v]);
            Eigen::Vector3d x = to_eigen(sim.sa_q[dof]);
            for (int c = 0; c < 3; ++c) x += xb[c] * to_eigen(sim.sa_q[dof + 1 + c]);
            sim.sa_x[v] = to_float3(x);
            if (first) {
                float3 ignored, x0;
                GroundHarnessSetup::random_vertex(rng, &ignored, &x0);
                // Reuses only the random slide: step start = x − dx, while random_vertex's own
                // position is discarded.
                sim.sa_x_step_start[v] = sim.sa_x[v] + (x0 - ignored);
            }
        }
    }
    Derivatives result(const std::vector<float3>& g, const std::vector<float3x3>& h) const {
        const auto& dofs = scene->sim.abd_inertia.dofs;
        return assemble(
            num_points(), bodies_, 4, g, [&](uint e, uint a, uint b) { return h[16 * e + 4 * a + b]; },
            [&](uint e, uint a) { return dofs[e][a]; });
    }
    uint verts_per_body_;
    uint bodies_ = 0;
};

}  // namespace qrl::test
