// Ground contact: switches, strict activation, friction-only contact, the continued barrier
// for gaps at or below zero, and the affine-body accumulation (atomics against locks
// against the analytic sum over the vertices).

#include "energy_harness.h"
#include "Solver/Utils/non_finite_error.h"
#include "support/expect_error.h"

#include <gtest/gtest.h>

namespace qrl::test {
namespace {

/// One soft vertex on a floor at y = 0, thickness 0, so that the gap is exactly x.y.
class GroundVertexCase : public ::testing::Test {
protected:
    GroundSoftHarness harness{1u};
    EnergyTestScene* s = nullptr;

    struct Result {
        float contact, friction;  // energy slots 1 and 7
        Derivatives device, host;
    };

    void SetUp() override {
        Rng rng(51);
        harness.build(1, rng);
        s = &harness.test_scene();
        s->params->floor = float3(0.0f);
        s->params->stiffness_collision = 4.0f;
        s->mesh.sa_rest_vert_area[0] = 0.5f;  // κw = 2
        s->sim.sa_vert_thickness[0] = 0.0f;
        s->sim.sa_vert_d_hat[0] = 0.5f;
        s->sim.sa_vert_friction_mu[0] = 0.25f;
    }
    Result at(const float3& x, const float3& x0) {
        s->sim.sa_x = {x};
        s->sim.sa_q = {x};
        s->sim.sa_x_step_start = {x0};
        s->upload();
        s->reset_slots();
        harness.dispatch_energy();
        const auto slots = s->slots();
        return {slots[energy_slot_ground_collision], slots[energy_slot_ground_friction], harness.device_derivatives(),
                harness.host_derivatives()};
    }
    GroundSettings settings() const {
        const SceneParams& p = *s->params;
        return {p.floor.y, p.use_floor, p.stiffness_collision, p.contact_energy_type};
    }
    static void expect_nothing(const Result& r) {
        EXPECT_EQ(r.contact, 0.0f);
        EXPECT_EQ(r.friction, 0.0f);
        for (const Derivatives& d : {r.device, r.host}) {
            EXPECT_TRUE(d.gradient.isZero(0.0));
            EXPECT_TRUE(d.hessian.isZero(0.0));
        }
    }
};

TEST_F(GroundVertexCase, FloorOffOrPinnedVertexGetsNothing) {
    const float3 below(0.1f, 0.2f, 0.0f), start(0.0f, 0.1f, 0.0f);
    s->params->use_floor = false;
    expect_nothing(at(below, start));
    s->params->use_floor = true;
    s->mesh.sa_vert_is_fixed[0] = 1u;
    expect_nothing(at(below, start));
    expect_nothing(at(float3(0.1f, -0.3f, 0.0f), start));  // even below the floor
}

TEST_F(GroundVertexCase, NoActivationDistanceMeansNoContact) {
    // A vertex of a degenerate rest neighbourhood (or a material with d_hat 0) has d̂ = 0:
    // below the floor it gets neither contact nor friction, instead of a NaN barrier.
    s->sim.sa_vert_d_hat[0] = 0.0f;
    for (uint type : {0u, 1u}) {
        s->params->contact_energy_type = type;
        expect_nothing(at(float3(0.0f, -1e-6f, 0.0f), float3(0.01f, -1e-6f, 0.0f)));
    }
}

TEST_F(GroundVertexCase, FloorOffHostEvaluationLeavesTheRecordsAlone) {
    s->params->use_floor = false;
    s->sim.soft_inertia.gradients = {float3(1, 2, 3)};
    harness.ground().host_evaluate(s->sim, s->mesh);
    EXPECT_EQ(s->sim.soft_inertia.gradients[0], float3(1, 2, 3));
}

TEST_F(GroundVertexCase, ActivationTestsAreStrict) {
    for (uint type : {0u, 1u}) {
        s->params->contact_energy_type = type;
        // Gap and step-start gap exactly d̂: neither contact nor friction.
        expect_nothing(at(float3(0.0f, 0.5f, 0.0f), float3(0.1f, 0.5f, 0.0f)));
        // Just inside: both act.
        const Result r = at(float3(0.0f, 0.4999f, 0.0f), float3(0.1f, 0.4999f, 0.0f));
        EXPECT_GT(r.contact, 0.0f);
        EXPECT_GT(r.friction, 0.0f);
    }
}

TEST_F(GroundVertexCase, ContactWithoutFrictionWhenTheStepStartedOutside) {
    s->params->contact_energy_type = 0;  // penalty: k1 = κw (d − d̂), k2 = κw
    const Result r = at(float3(0.3f, 0.25f, 0.0f), float3(0.0f, 0.6f, 0.0f));
    EXPECT_FLOAT_EQ(r.contact, 0.5f * 2.0f * 0.25f * 0.25f);
    EXPECT_EQ(r.friction, 0.0f);
    for (const Derivatives& d : {r.device, r.host}) {
        EXPECT_EQ(d.gradient, Eigen::Vector3d(0.0, 2.0 * (0.25 - 0.5), 0.0));
        Eigen::Matrix3d h = Eigen::Matrix3d::Zero();
        h(1, 1) = 2.0;
        EXPECT_EQ(d.hessian, h);
    }
}

TEST_F(GroundVertexCase, FrictionOnlyWhenOnlyTheStepStartWasInside) {
    for (uint type : {0u, 1u}) {
        SCOPED_TRACE(type);
        s->params->contact_energy_type = type;
        const float3 x(2e-4f, 0.7f, -1e-4f), x0(0.0f, 0.3f, 0.0f);
        const Result r = at(x, x0);
        EXPECT_EQ(r.contact, 0.0f);
        EXPECT_GT(r.friction, 0.0f);
        const float lambda = 2.0f * (type == 0 ? 0.3f - 0.5f : barrier_first_derivative(0.3f, 0.5f));
        const FrictionGradientHessian f =
            host_friction_gradient_hessian(-lambda * 0.25f, float3(0, 1, 0), x - x0, friction_mollifier_eps);
        for (const Derivatives& d : {r.device, r.host}) {
            EXPECT_LE((d.gradient - to_eigen(f.gradient)).norm(), 1e-6 * to_eigen(f.gradient).norm());
            EXPECT_LE((d.hessian - to_eigen(f.hessian)).norm(), 1e-6 * to_eigen(f.hessian).norm());
            EXPECT_EQ(d.gradient[1], 0.0);
        }
    }
}

TEST_F(GroundVertexCase, VerticalMotionHasOnlyTheFrictionStiffness) {
    s->params->contact_energy_type = 0;
    const Result r = at(float3(0.1f, 0.7f, 0.2f), float3(0.1f, 0.3f, 0.2f));  // straight up, friction only
    const double p = -2.0 * (0.3 - 0.5) * 0.25;
    for (const Derivatives& d : {r.device, r.host}) {
        EXPECT_TRUE(d.gradient.isZero(0.0));
        EXPECT_NEAR(d.hessian(0, 0), 2.0 * p / friction_mollifier_eps, 1e-6 * 2.0 * p / friction_mollifier_eps);
        EXPECT_NEAR(d.hessian(2, 2), d.hessian(0, 0), 0.0);
        EXPECT_EQ(d.hessian(1, 1), 0.0);
    }
}

TEST_F(GroundVertexCase, FrictionEnergyOfASlideOfTenMollifierWidths) {
    // Penalty form, κw = 2, μ = 0.25, step-start gap d̂ − 2: p = −2·(−2)·0.25 = 1.
    s->params->contact_energy_type = 0;
    const Result r = at(float3(1e-3f, 0.9f, 0.0f), float3(0.0f, -1.5f, 0.0f));
    EXPECT_EQ(r.contact, 0.0f);
    EXPECT_NEAR(r.friction, 1e-3f - 1e-4f / 3.0f, 1e-9f);
}

TEST_F(GroundVertexCase, PenaltyBelowTheFloorIsFinite) {
    s->params->contact_energy_type = 0;
    const Result r = at(float3(0.0f, -0.2f, 0.0f), float3(0.0f, 1.0f, 0.0f));
    EXPECT_FLOAT_EQ(r.contact, 0.5f * 2.0f * 0.7f * 0.7f);
    EXPECT_FLOAT_EQ(float(r.host.gradient[1]), 2.0f * (-0.2f - 0.5f));
    EXPECT_EQ(r.host.hessian(1, 1), 2.0);
}

TEST_F(GroundVertexCase, BarrierAtOrBelowTheFloorPushesUpWithoutAborting) {
    // A vertex placed at or below the floor is scene input: the barrier is continued below
    // d_min = 1e-6·d̂ by its second-order expansion, on the kernels and the CPU twin alike.
    s->params->contact_energy_type = 1;
    const float d_hat = 0.5f, d_min = ground_barrier_min_gap_ratio * d_hat;
    const float b = barrier_energy(d_min, d_hat), b1 = barrier_first_derivative(d_min, d_hat),
                b2 = barrier_second_derivative(d_min, d_hat);
    double previous_energy = 0.0;
    for (float d : {d_min, 0.0f, -1e-4f, -0.05f, -1.0f}) {
        SCOPED_TRACE(d);
        // The step also started below the floor: the friction scale uses the continuation too.
        const Result r = at(float3(0.01f, d, 0.0f), float3(0.0f, d, 0.0f));
        const double t = double(d) - d_min;
        const double kw = 2.0;
        EXPECT_NEAR(r.contact, kw * (b + b1 * t + 0.5 * b2 * t * t), 1e-5 * r.contact);
        EXPECT_GT(r.contact, previous_energy);  // deeper is costlier
        previous_energy = r.contact;
        EXPECT_TRUE(std::isfinite(r.friction));
        EXPECT_GT(r.friction, 0.0f);
        for (const Derivatives& d_ : {r.device, r.host}) {
            EXPECT_TRUE(d_.gradient.allFinite());
            EXPECT_TRUE(d_.hessian.allFinite());
            EXPECT_NEAR(d_.gradient[1], kw * (b1 + b2 * t), 1e-5 * std::abs(kw * (b1 + b2 * t)));
            EXPECT_LT(d_.gradient[1], 0.0);  // the force −∇E points up
            EXPECT_NEAR(d_.hessian(1, 1), kw * b2, 1e-5 * kw * b2);
        }
        EXPECT_EQ(r.device.gradient, r.host.gradient);
        EXPECT_EQ(r.device.hessian, r.host.hessian);
    }
}

TEST(GroundPotential, ContinuationJoinsTheBarrierSmoothly) {
    const float d_hat = 1e-3f, d_min = ground_barrier_min_gap_ratio * d_hat;
    // Value, slope and curvature agree on both sides of d_min.
    const float below = d_min * (1.0f - 1e-4f), above = d_min * (1.0f + 1e-4f);
    EXPECT_NEAR(ground_potential(below, d_hat, true), barrier_energy(above, d_hat), 1e-4 * barrier_energy(d_min, d_hat));
    EXPECT_NEAR(ground_potential_first_derivative(below, d_hat, true), barrier_first_derivative(above, d_hat),
                1e-3 * std::abs(barrier_first_derivative(d_min, d_hat)));
    EXPECT_NEAR(ground_potential_second_derivative(below, d_hat, true), barrier_second_derivative(above, d_hat),
                1e-3 * barrier_second_derivative(d_min, d_hat));
    // The derivatives match differences of the values (double reference), on the
    // continuation (below the floor) and on the exact barrier just above d_min.
    struct Point {
        double d, step;
    };
    for (const Point pt : {Point{-5e-4, 1e-7}, Point{-1e-5, 1e-7}, Point{5e-7, 1e-8}}) {
        SCOPED_TRACE(pt.d);
        const auto e = [&](double x) { return double(ground_potential(float(x), d_hat, true)); };
        const auto g = [&](double x) { return double(ground_potential_first_derivative(float(x), d_hat, true)); };
        EXPECT_NEAR(fd_derivative(e, pt.d, pt.step), g(pt.d), 1e-3 * std::abs(g(pt.d)));
        EXPECT_NEAR(fd_derivative(g, pt.d, pt.step), ground_potential_second_derivative(float(pt.d), d_hat, true),
                    1e-3 * ground_potential_second_derivative(float(pt.d), d_hat, true));
    }
    // Every gap a float position can resolve near the floor gets the exact barrier.
    for (float d : {1e-7f, 5e-7f, 1e-5f}) EXPECT_EQ(ground_potential_first_derivative(d, d_hat, true), barrier_first_derivative(d, d_hat));
    // Above d_min nothing changes: the exact barrier.
    EXPECT_EQ(ground_potential(0.5f * d_hat, d_hat, true), barrier_energy(0.5f * d_hat, d_hat));
}

TEST_F(GroundVertexCase, NonFinitePositionThrowsAndAddsNothing) {
    // Finite gaps always give finite coefficients; an infinite one means non-finite values
    // reached the frame: an error the frame step undoes, not an abort.
    s->sim.sa_x = {float3(0.0f, -std::numeric_limits<float>::infinity(), 0.0f)};
    const auto gradients = s->sim.soft_inertia.gradients;
    qrl_test::expect_error<NonFiniteSystemError>([&] { harness.ground().host_evaluate(s->sim, s->mesh); },
                                                 "NaN detected in ground collision computation");
    EXPECT_EQ(s->sim.soft_inertia.gradients, gradients);
}

TEST(GroundAffineBody, VertexAtTheBodyOriginLoadsOnlyTheTranslation) {
    Rng rng(61);
    GroundAffineHarness harness(1u, 1u);
    harness.build(1, rng);
    EnergyTestScene& s = harness.test_scene();
    const uint v = GroundAffineHarness::num_soft;
    s.sim.sa_scaled_model_x[v] = float3(0.0f);
    std::vector<float3> q = s.sim.sa_q;
    q[v].y = GroundHarnessSetup::floor_y + GroundHarnessSetup::thickness + 0.5f * GroundHarnessSetup::d_hat;
    harness.set_points(q);
    for (const Derivatives& d : {harness.device_derivatives(), harness.host_derivatives()}) {
        const uint t = 3 * v;  // the translation DOF's rows
        EXPECT_NE(d.gradient[t + 1], 0.0);
        EXPECT_TRUE(d.gradient.tail(9).isZero(0.0));
        EXPECT_NE(d.hessian(t + 1, t + 1), 0.0);
        EXPECT_EQ(d.hessian.norm(), (d.hessian.block<3, 3>(t, t).norm()));
    }
}

TEST(GroundAffineBody, AtomicSumsEqualTheLockedSumsAndTheSumOverVertices) {
    // Three bodies of 400 vertices each: many threads add into the same 4 + 16 entries.
    Rng rng(62);
    GroundAffineHarness harness(1u, 400u);
    harness.build(3, rng);
    EnergyTestScene& s = harness.test_scene();
    const Derivatives dev = harness.device_derivatives();
    const Derivatives host = harness.host_derivatives();

    // Analytic: Σ over the body's vertices of w_a g_v and w_a w_c H_v, in double.
    const SceneParams& p = *s.params;
    const GroundSettings settings{p.floor.y, p.use_floor, p.stiffness_collision, p.contact_energy_type};
    Eigen::VectorXd g = Eigen::VectorXd::Zero(dev.gradient.size());
    Eigen::MatrixXd h = Eigen::MatrixXd::Zero(dev.hessian.rows(), dev.hessian.cols());
    int active = 0;
    for (uint v = s.sim.num_verts_soft; v < s.sim.num_verts_total; ++v) {
        const GroundVertexTerm r = ground_vertex_gradient_hessian(harness.vertex(v), settings);
        if (!r.active) continue;
        ++active;
        const uint dof = s.sim.sa_vert_to_dof[v].dof_index();
        const float4 w = ground_affine_weights(s.sim.sa_scaled_model_x[v]);
        for (uint a = 0; a < 4; ++a) {
            g.segment<3>(3 * (dof + a)) += double(w[a]) * to_eigen(r.gradient);
            for (uint c = 0; c < 4; ++c)
                h.block<3, 3>(3 * (dof + a), 3 * (dof + c)) += double(w[a]) * w[c] * to_eigen(r.hessian);
        }
    }
    ASSERT_GT(active, 100);
    const double gs = g.cwiseAbs().maxCoeff(), hs = h.cwiseAbs().maxCoeff();
    EXPECT_LE((dev.gradient - g).cwiseAbs().maxCoeff(), 1e-5 * gs);
    EXPECT_LE((host.gradient - g).cwiseAbs().maxCoeff(), 1e-5 * gs);
    EXPECT_LE((dev.hessian - h).cwiseAbs().maxCoeff(), 1e-5 * hs);
    EXPECT_LE((host.hessian - h).cwiseAbs().maxCoeff(), 1e-5 * hs);
}

}  // namespace
}  // namespace qrl::test
