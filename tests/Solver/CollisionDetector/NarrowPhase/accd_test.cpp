#include "Solver/CollisionDetector/NarrowPhase/accd.h"

#include "distance_oracle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace qrl {
namespace {

using test::Vec3d;
using test::to_vec3d;

enum class Kind { vf, ef };

// One moving pair: four points (p, t0, t1, t2) or (a0, a1, b0, b1) at t = 0 and t = 1.
struct MovingPair {
    Kind kind;
    float3 s[4];
    float3 e[4];
    float thickness;
};

AccdResult run_accd(const MovingPair& m, float t_stop = 2.0f) {
    if (m.kind == Kind::vf)
        return accd_point_triangle(m.s[0], m.e[0], m.s[1], m.s[2], m.s[3], m.e[1], m.e[2], m.e[3], m.thickness,
                                   t_stop);
    return accd_edge_edge(m.s[0], m.s[1], m.s[2], m.s[3], m.e[0], m.e[1], m.e[2], m.e[3], m.thickness, t_stop);
}

// Exact distance of the pair at time t of the linear motion, in double precision.
double exact_distance(const MovingPair& m, double t) {
    Vec3d q[4];
    for (int k = 0; k < 4; ++k) q[k] = (1.0 - t) * to_vec3d(m.s[k]) + t * to_vec3d(m.e[k]);
    return m.kind == Kind::vf ? test::oracle_point_triangle_distance(q[0], q[1], q[2], q[3])
                              : test::oracle_segment_segment_distance(q[0], q[1], q[2], q[3]);
}

// First time the exact distance reaches the thickness, by fine sampling (1 if never).
double sampled_first_contact(const MovingPair& m, int samples) {
    for (int i = 0; i <= samples; ++i) {
        const double t = double(i) / samples;
        if (exact_distance(m, t) <= m.thickness) return t;
    }
    return 1.0;
}

// Smallest exact distance over [0, toi], sampled densely and at toi itself.
double min_distance_until(const MovingPair& m, double toi, int samples) {
    double best = exact_distance(m, toi);
    for (int i = 0; i < samples; ++i) best = std::min(best, exact_distance(m, toi * double(i) / samples));
    return best;
}

MovingPair static_triangle_pair(const float3& p_start, const float3& p_end, float thickness) {
    const float3 t0(-2, -2, 0), t1(3, -2, 0), t2(-2, 3, 0);
    return {Kind::vf, {p_start, t0, t1, t2}, {p_end, t0, t1, t2}, thickness};
}

TEST(AdditiveCcd, LinearApproachesStopBeforeAndNearTheContact) {
    struct Case {
        const char* name;
        MovingPair pair;
        double contact;  // true contact time of the thickened primitives
    };
    const std::vector<Case> cases = {
        {"point through a plane", static_triangle_pair(float3(0.2f, 0.2f, 1), float3(0.2f, 0.2f, -1), 0.1f), 0.45},
        {"crossing edges",
         {Kind::ef,
          {float3(-1, 0, 1), float3(1, 0, 1), float3(0, -1, 0), float3(0, 1, 0)},
          {float3(-1, 0, -1), float3(1, 0, -1), float3(0, -1, 0), float3(0, 1, 0)},
          0.05f},
         0.475},
        {"both edges moving",
         {Kind::ef,
          {float3(-1, 0, 0.5f), float3(1, 0, 0.5f), float3(0, -1, -0.5f), float3(0, 1, -0.5f)},
          {float3(-1, 0, -0.5f), float3(1, 0, -0.5f), float3(0, -1, 0.5f), float3(0, 1, 0.5f)},
          0.0f},
         0.5},
        {"small time of impact kept", static_triangle_pair(float3(0, 0, 0.104f), float3(0, 0, -1.896f), 0.1f), 0.002},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const AccdResult r = run_accd(c.pair);
        EXPECT_EQ(r.status, AccdStatus::converged);
        EXPECT_LE(r.toi, c.contact);
        EXPECT_GE(r.toi, 0.8 * c.contact);
    }
}

TEST(AdditiveCcd, RotatingAffineBodyStopsBeforeTheContact) {
    // A triangle of an affine body turned by 90 degrees about z during the step (its
    // vertices move on straight lines between the two poses) sweeps through a resting point.
    const float3 body[3] = {float3(0.2f, -0.1f, 0), float3(1.2f, -0.1f, 0), float3(0.2f, 0.4f, 0)};
    const auto rotated = [](const float3& x) { return float3(-x.y, x.x, x.z); };
    const float3 point(0.4f, 0.45f, 0.005f);
    const MovingPair m{Kind::vf,
                       {point, body[0], body[1], body[2]},
                       {point, rotated(body[0]), rotated(body[1]), rotated(body[2])},
                       0.01f};
    const double contact = sampled_first_contact(m, 100000);
    ASSERT_LT(contact, 1.0);
    const AccdResult r = run_accd(m);
    EXPECT_LE(r.toi, contact);
    EXPECT_GT(r.toi, 0.25 * contact);
    EXPECT_GE(min_distance_until(m, r.toi, 2000), m.thickness);
}

TEST(AdditiveCcd, UnrestrictedMotions) {
    // No relative motion: everything translated together.
    MovingPair same = static_triangle_pair(float3(0, 0, 0.05f), float3(0, 0, 0.05f), 0.1f);
    for (int k = 0; k < 4; ++k) same.e[k] = same.s[k] + float3(3, -1, 2);
    EXPECT_EQ(run_accd(same).toi, 1.0f);
    EXPECT_EQ(run_accd(same).status, AccdStatus::no_impact);
    // Far apart: the first pass proves the whole step safe.
    const AccdResult far = run_accd(static_triangle_pair(float3(0, 0, 10), float3(0, 0, 9), 0.1f));
    EXPECT_EQ(far.toi, 1.0f);
    EXPECT_EQ(far.status, AccdStatus::no_impact);
    // Two parallel diagonals of a flat cloth, 8.5 cm apart in their plane, falling together
    // (the positions of a pinned cloth that froze when their distance read as 0).
    const AccdResult parallel = accd_edge_edge(
        float3(1.02f, 1.1903923f, 1.9840636e-09f), float3(0.9599999f, 1.1903923f, 0.06f), float3(1.08f, 1.1903923f, 0.06f),
        float3(1.02f, 1.1903923f, 0.12f), float3(1.0199997f, 1.1856825f, 2.504342e-09f),
        float3(0.9599995f, 1.1856825f, 0.060000006f), float3(1.0799999f, 1.1856825f, 0.060000002f),
        float3(1.0199997f, 1.1856825f, 0.120000005f), 0.0f);
    EXPECT_EQ(parallel.toi, 1.0f);
}

TEST(AdditiveCcd, PairsStartingInsideTheirThicknessAreBounded) {
    // Approaching: may close at most half of the current distance 0.01.
    const MovingPair closing = static_triangle_pair(float3(0, 0, 0.01f), float3(0, 0, -1), 0.1f);
    const AccdResult r = run_accd(closing);
    EXPECT_GT(r.toi, 0.0f);
    EXPECT_LT(r.toi, 1.0f);
    EXPECT_GE(exact_distance(closing, r.toi), 0.005 - 1e-7);
    // Separating: free to go.
    EXPECT_EQ(run_accd(static_triangle_pair(float3(0, 0, 0.01f), float3(0, 0, 1), 0.1f)).toi, 1.0f);
    // Touching and approaching: no motion at all.
    EXPECT_EQ(run_accd(static_triangle_pair(float3(0, 0, 0), float3(0, 0, -1), 0.1f)).toi, 0.0f);
}

TEST(AdditiveCcd, FailuresReturnTheLargestProvenSafeTime) {
    // Sliding along the triangle 1e-6 above its thickness, inside the rounding margin of
    // coordinates of magnitude 3 (5.7e-6): it may close half of that gap, so each pass
    // advances by about 5e-7 and the pass limit is reached at about 0.005 of the step.
    const MovingPair sliding = static_triangle_pair(float3(-1, 0, 0.100001f), float3(0, 0, 0.100001f), 0.1f);
    const AccdResult r = run_accd(sliding);
    EXPECT_EQ(r.status, AccdStatus::not_converged);
    EXPECT_TRUE(accd_failed(r.status));
    EXPECT_GT(r.toi, 0.0025f);
    EXPECT_LT(r.toi, 0.01f);
    EXPECT_GE(min_distance_until(sliding, r.toi, 100), 0.1 - 1e-7);
    // Non-finite input: nothing is proven.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const AccdResult bad = run_accd(static_triangle_pair(float3(0, 0, 1), float3(0, nan, -1), 0.1f));
    EXPECT_EQ(bad.status, AccdStatus::invalid);
    EXPECT_EQ(bad.toi, 0.0f);
}

TEST(AdditiveCcd, PairsWithinTheRoundingMarginMayNotMove) {
    // Coordinates of magnitude 0.2: the margin is 0.2·2^-19 = 3.8e-7.
    const float3 c(0.2f, -0.01f, 0.18f);
    const float rho = 0.2f / 524288.0f;
    const float3 t0 = c + float3(-0.01f, 0, -0.01f), t1 = c + float3(0.01f, 0, -0.01f), t2 = c + float3(0, 0, 0.01f);
    const auto pair = [&](float height, const float3& p_move, const float3& t_move) {
        const float3 p = c + float3(0, height, 0);
        return MovingPair{Kind::vf, {p, t0, t1, t2}, {p + p_move, t0 + t_move, t1 + t_move, t2 + t_move}, 0.0f};
    };
    // At 2e-7: no motion at all, not even a common translation, which rounds every
    // coordinate on its own.
    for (const MovingPair& m : {pair(2e-7f, float3(0, -0.01f, 0), float3(0)),
                                pair(2e-7f, float3(0.003f, 0, 0.001f), float3(0)),
                                pair(2e-7f, float3(0.001f, 0.0007f, 0.0003f), float3(0.001f, 0.0007f, 0.0003f))}) {
        EXPECT_EQ(run_accd(m).toi, 0.0f);
    }
    // At 5e-7, inside twice the margin: it may close half of its distance above the margin.
    const MovingPair closing = pair(5e-7f, float3(0, -0.01f, 0), float3(0));
    const AccdResult r = run_accd(closing);
    EXPECT_GT(r.toi, 0.0f);
    EXPECT_GE(exact_distance(closing, r.toi), rho + 0.5 * (5e-7 - rho) - 1e-9);
    // Well outside: it stops a margin short of its thickness (0 here).
    const MovingPair outside = pair(1e-4f, float3(0, -0.01f, 0), float3(0));
    const AccdResult o = run_accd(outside);
    EXPECT_LT(o.toi, 0.01f);
    EXPECT_GE(exact_distance(outside, o.toi), rho);
    EXPECT_LE(exact_distance(outside, o.toi), rho + 0.02 * 1e-4);
    // Nothing moves: nothing is rounded, so even a touching pair keeps the whole step.
    EXPECT_EQ(run_accd(pair(0.0f, float3(0), float3(0))).toi, 1.0f);
    // A pair moving apart goes its whole way from anywhere but its floor.
    EXPECT_EQ(run_accd(pair(5e-7f, float3(0, 0.01f, 0), float3(0))).toi, 1.0f);
}

TEST(AdditiveCcd, PairsRoundedJustInsideTheirThicknessStayAtIt) {
    // Two crossing edges 1 mm thick near 10 m (margin 10.01·2^-19 = 1.9e-5), 3e-7 inside
    // their thickness, as the rounding of a step that stopped a pressed pair at its
    // thickness leaves them, and pressed on. They may sink at most half a margin further,
    // not close half of their distance as a pair deep inside may.
    const float xi = 0.0005f;
    const float rho = 10.01f / 524288.0f;
    const float3 c(10.0f, 10.0f, 10.0f);
    const float h = xi - 3e-7f;
    const MovingPair m{Kind::ef,
                       {c + float3(-0.005f, 0, 0), c + float3(0.005f, 0, 0), c + float3(0, h, -0.005f),
                        c + float3(0, h, 0.005f)},
                       {c + float3(-0.005f, 0, 0), c + float3(0.005f, 0, 0), c + float3(0, h - 0.001f, -0.005f),
                        c + float3(0, h - 0.001f, 0.005f)},
                       xi};
    const double d0 = exact_distance(m, 0.0);
    ASSERT_LT(d0, xi);
    ASSERT_GT(d0, xi - 0.5 * rho);
    const AccdResult r = run_accd(m);
    EXPECT_GT(r.toi, 0.0f);
    EXPECT_GE(min_distance_until(m, r.toi, 100), xi - 0.5 * rho);
}

double orient(const Vec3d& a, const Vec3d& b, const Vec3d& c, const Vec3d& d) {
    return (b - a).cross(c - a).dot(d - a);
}

// Which side of the other primitive the pair is on: the orientation of the first primitive's
// points against the second's, in double precision from the float positions. It changes
// sign when the primitives pass through each other (their closest points stay interior
// here) and is 0 when they touch.
double side(Kind kind, const float3 (&x)[4]) {
    Vec3d q[4];
    for (int k = 0; k < 4; ++k) q[k] = to_vec3d(x[k]);
    return kind == Kind::vf ? orient(q[1], q[2], q[3], q[0]) : orient(q[0], q[1], q[2], q[3]);
}

TEST(AdditiveCcd, SqueezedPairsAreNeverRoundedThrough) {
    // Pairs at coordinates of about 0.2 pressed together step after step while sliding
    // along each other, each step applied as the line search applies it: the time of
    // impact scaled by 0.9 and x = x_start + alpha·dx in float. Closing 99% of the gap at
    // every step, an unprotected pair reaches distances of 1e-9, where rounding the step
    // crosses it.
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    int crossed = 0, tight = 0;
    for (int trial = 0; trial < 200; ++trial) {
        const Kind kind = trial % 2 == 0 ? Kind::vf : Kind::ef;
        const float3 c(0.2f + 0.01f * u(rng), -0.01f + 0.01f * u(rng), 0.18f + 0.01f * u(rng));
        const float angle = std::copysign(0.2f + 0.6f * std::abs(u(rng)), u(rng));  // edges that cross
        const float3 along(std::cos(angle), 0, std::sin(angle));
        float3 x[4];
        if (kind == Kind::vf) {
            x[0] = c + float3(0, 1e-4f, 0);
            x[1] = c + float3(-0.01f, 0, -0.01f);
            x[2] = c + float3(0.01f, 0, -0.01f);
            x[3] = c + float3(0, 0, 0.01f);
        } else {
            x[0] = c + float3(0, 1e-4f, 0) - 0.005f * along;
            x[1] = c + float3(0, 1e-4f, 0) + 0.005f * along;
            x[2] = c + float3(-0.005f, 0, 0);
            x[3] = c + float3(0.005f, 0, 0);
        }
        const double start_side = side(kind, x);
        // The first primitive is pushed down and slides; the second drifts.
        const float3 push(0.002f * u(rng), -0.005f, 0.002f * u(rng));
        const float3 drift(0.001f * u(rng), 0.0005f * u(rng), 0.001f * u(rng));
        const int first = kind == Kind::vf ? 1 : 2;
        for (int step = 0; step < 40; ++step) {
            float3 dx[4], end[4];
            for (int k = 0; k < 4; ++k) {
                dx[k] = k < first ? push : drift;
                end[k] = x[k] + 1.0f * dx[k];
            }
            const MovingPair m{kind, {x[0], x[1], x[2], x[3]}, {end[0], end[1], end[2], end[3]}, 0.0f};
            const AccdResult r = run_accd(m);
            const float alpha = r.toi == 1.0f ? 1.0f : 0.9f * r.toi;
            for (int k = 0; k < 4; ++k) x[k] = x[k] + alpha * dx[k];
            const double now = side(kind, x);
            if (!(now * start_side > 0.0)) {
                ++crossed;
                break;
            }
            const MovingPair here{kind, {x[0], x[1], x[2], x[3]}, {x[0], x[1], x[2], x[3]}, 0.0f};
            if (step == 39 && exact_distance(here, 0.0) < 1e-5) ++tight;
        }
    }
    EXPECT_EQ(crossed, 0);
    EXPECT_GT(tight, 150) << "the pairs were not pressed together";
}

// Pair i of a random sweep: vertex-face for even i, edge-edge for odd; points in the
// centred unit cube moving at random speeds; every fifth pair without thickness.
MovingPair random_pair(std::mt19937& rng, int i) {
    std::uniform_real_distribution<float> pos(-0.5f, 0.5f);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    MovingPair m{};
    m.kind = i % 2 == 0 ? Kind::vf : Kind::ef;
    const float speed = 2.0f * unit(rng);
    for (int k = 0; k < 4; ++k) {
        m.s[k] = float3(pos(rng), pos(rng), pos(rng));
        m.e[k] = m.s[k] + speed * float3(pos(rng), pos(rng), pos(rng));
    }
    m.thickness = i % 5 == 0 ? 0.0f : 0.05f * unit(rng);
    return m;
}

TEST(AdditiveCcd, RandomSweepNeverReportsATimeAfterTheFirstContact) {
    std::mt19937 rng(2024);
    int restricted = 0, started_inside = 0, failed = 0, near_contact = 0, with_contact = 0;
    for (int i = 0; i < 100000; ++i) {
        const MovingPair m = random_pair(rng, i);
        const AccdResult r = run_accd(m);
        ASSERT_GE(r.toi, 0.0f) << i;
        ASSERT_LE(r.toi, 1.0f) << i;
        if (r.toi < 1.0f) ++restricted;
        if (accd_failed(r.status)) ++failed;
        const double d0 = exact_distance(m, 0.0);
        const double tol = 1e-6;
        if (d0 <= m.thickness) {
            // Inside from the start: never closer than half the start distance.
            ++started_inside;
            ASSERT_GE(min_distance_until(m, r.toi, 64), 0.5 * d0 - tol) << i;
            continue;
        }
        ASSERT_GE(min_distance_until(m, r.toi, 64), m.thickness - tol) << i;
        const double contact = sampled_first_contact(m, 256);
        if (contact < 1.0) {
            ++with_contact;
            if (r.toi >= 0.5 * (contact - 1.0 / 256)) ++near_contact;
        }
    }
    // The sweep exercises contacts, and the bound is not needlessly small.
    EXPECT_GT(restricted, 5000);
    EXPECT_GT(started_inside, 100);
    EXPECT_GT(near_contact, 0.97 * with_contact);
    RecordProperty("failed", failed);
}

// A stop time changes nothing for a pair whose iteration ends before reaching it; an
// iteration that reaches it returns a time at or after it, still before the first contact,
// and the iteration run to its end would not have ended before it either.
TEST(AdditiveCcd, StoppedIterationsEndAtOrAfterTheStopAndBeforeTheFirstContact) {
    std::mt19937 rng(77);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    int stopped = 0, unchanged_below_one = 0;
    for (int i = 0; i < 40000; ++i) {
        const MovingPair m = random_pair(rng, i);
        const float t_stop = unit(rng);
        const AccdResult full = run_accd(m);
        const AccdResult r = run_accd(m, t_stop);
        if (r.status != AccdStatus::stopped) {
            ASSERT_EQ(r.toi, full.toi) << i;
            ASSERT_EQ(r.status, full.status) << i;
            if (r.toi < 1.0f) ++unchanged_below_one;
            continue;
        }
        ++stopped;
        ASSERT_GE(r.toi, t_stop) << i;
        ASSERT_LE(r.toi, 1.0f) << i;
        ASSERT_GE(full.toi, t_stop) << i;
        if (exact_distance(m, 0.0) > m.thickness) {
            ASSERT_GE(min_distance_until(m, r.toi, 64), m.thickness - 1e-6) << i;
        }
    }
    EXPECT_GT(stopped, 2000);
    EXPECT_GT(unchanged_below_one, 2000);
}

}  // namespace
}  // namespace qrl
