/*
 * Tests the contact assembly against double-precision oracles: the right-hand side cgB, the 3x3
 * diagonal blocks, and the merged off-diagonal triplets. Each test builds a random ContactScene of
 * soft vertices and affine bodies and loads it into a ContactPipeline. It then runs the device
 * path (run_device) or the host path (run_host) and compares the downloaded host_cgB, host_diag,
 * triplet lists and matrix products with oracles built from each pair's Jacobian. cgB holds minus
 * the gradient. The host path is also checked for bitwise reproducibility across pair order and
 * scheduling. Edge cases cover no pairs, a non-finite pair, a too-small device buffer and a pair
 * list shorter than its count.
 */
#include "support/contact_scene.h"
#include "support/fd_helpers.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace qrl::test {
namespace {

/// Σ over pairs of Jᵀ g, g = k1 n + friction gradient: the gradient the contact terms add.
std::vector<Eigen::Vector3d> oracle_contact_gradient(const ContactScene& s) {
    // One double vector per DOF, starting at zero, so a DOF no pair touches must come out as
    // exactly zero.
    std::vector<Eigen::Vector3d> g(s.num_dof(), Eigen::Vector3d::Zero());
    for (const CollisionPairTemplate& p : s.pairs) {
        const float3 n(p.normal_area);
        // The friction term uses friction.w as its weight and friction.xyz as the tangential
        // displacement, with the same 1e-4 mollifier width as friction_energy below.
        const FrictionGradientHessian f = friction_gradient_hessian(p.friction.w, n, float3(p.friction), 1e-4f);
        const Eigen::Vector3d gp = static_cast<double>(p.stiffness_bary.x) * to_eigen(n) + to_eigen(f.gradient);
        // Chain rule: each DOF d that the pair's Jacobian reaches with coefficient c receives c
        // times the pair gradient.
        for (const auto& [d, c] : pair_jacobian(s, p)) g[d] += c * gp;
    }
    return g;
}

/// Σ over pairs of c² H per DOF: the diagonal blocks the contact terms add.
std::vector<Eigen::Matrix3d> oracle_contact_diagonal(const ContactScene& s) {
    std::vector<Eigen::Matrix3d> h(s.num_dof(), Eigen::Matrix3d::Zero());
    for (const CollisionPairTemplate& p : s.pairs) {
        const Eigen::Matrix3d hp = oracle_pair_hessian(p);
        // The diagonal block of Jᵀ H J for a DOF with scalar coefficient c is c·c·H. For example,
        // c = 0.5 adds 0.25·H.
        for (const auto& [d, c] : pair_jacobian(s, p)) h[d] += c * c * hp;
    }
    return h;
}

void expect_gradient_and_diagonal(const ContactScene& s, const std::vector<float3>& cgB,
                                  const std::vector<float3x3>& diag) {
    std::vector<float3> minus_g(cgB.size());
    // cgB stores the negated gradient, so it is flipped back before the comparison with the
    // oracle.
    for (std::size_t d = 0; d < cgB.size(); ++d) minus_g[d] = -cgB[d];
    EXPECT_LT(relative_max_error(minus_g, oracle_contact_gradient(s)), 1e-5);
    const auto h = oracle_contact_diagonal(s);
    double err = 0.0;
    // The scale starts at 1.0, so when every oracle entry is small the error is checked in
    // absolute terms. For example, if all entries are at most 0.3, err itself must stay below
    // 1e-5.
    double scale = 1.0;
    for (std::size_t d = 0; d < diag.size(); ++d) {
        err = std::max(err, (to_eigen(diag[d]) - h[d]).cwiseAbs().maxCoeff());
        scale = std::max(scale, h[d].cwiseAbs().maxCoeff());
    }
    EXPECT_LT(err / scale, 1e-5);
}

struct SceneCase {
    const char* name;
    uint num_pairs;
    std::vector<uint> types;
    float body_probability;
};

// The last two cases stress tiny lists: 7 pairs split into groups of four as 4 + 3, which
// exercises a partial group.
const std::vector<SceneCase> scene_cases = {
    {"soft point-triangle and edge-edge", 200, {4, 8}, 0.0f},
    {"mixed soft and affine, all pair kinds", 300, {1, 2, 4, 8}, 0.4f},
    {"affine bodies against each other", 150, {4, 8}, 1.0f},
    {"one pair", 1, {8}, 0.5f},
    {"seven pairs: the last group of four holds three", 7, {2, 4, 8}, 0.3f},
};

TEST(ContactAssembly, DiagonalPlusMergedTripletsEqualTheContactMatrix) {
    std::mt19937 rng(31);
    ContactPipeline pipe;
    for (const SceneCase& c : scene_cases) {
        SCOPED_TRACE(c.name);
        ContactScene s = make_contact_scene(90, 5, 6, rng);
        add_random_pairs(s, c.num_pairs, c.types, c.body_probability, rng);
        const std::vector<float3> x = random_vectors(s.num_dof(), rng);
        const auto expected = oracle_contact_product(s, x, true, true);
        for (const bool host_path : {false, true}) {
            SCOPED_TRACE(host_path ? "host path" : "device path");
            // Both paths reload the same scene into one pipeline and are compared with the same
            // expected product.
            pipe.load(s);
            if (host_path) pipe.run_host(s);
            else pipe.run_device();
            expect_gradient_and_diagonal(s, pipe.host_cgB, pipe.host_diag);
            // The host-assembled triplets are walked in one pass (consistent_solve); the
            // device triplets also block by block, as the parallel host product does.
            EXPECT_LT(relative_max_error(pipe.product(x, false), expected), 1e-5);
            if (!host_path) {
                EXPECT_LT(relative_max_error(pipe.product(x, true), expected), 1e-5);
                EXPECT_LT(relative_max_error(pipe.device_product(x), expected), 1e-5);
            }
        }
    }
}

/// Position of every vertex from the DOF vector q (three doubles per DOF): a soft vertex is
/// its DOF, a body vertex t + X.x·a1 + X.y·a2 + X.z·a3.
std::vector<Eigen::Vector3d> positions_from_dofs(const ContactScene& s, const Eigen::VectorXd& q) {
    // q holds three doubles per DOF. Body b owns four consecutive DOFs starting at num_verts_soft
    // + 4b: translation first, then the three axes. With 16 soft vertices, body 2 owns DOFs 24 to
    // 27, which are q entries 72 to 83.
    std::vector<Eigen::Vector3d> x(s.num_verts());
    for (uint v = 0; v < s.num_verts(); ++v) {
        const uint b = s.body_id[v];
        if (b == soft_vertex_body) {
            x[v] = q.segment<3>(3 * v);
        } else {
            const uint first = s.num_verts_soft + 4 * b;
            x[v] = q.segment<3>(3 * first);
            // The rest coordinates model_x give the vertex's weights on the three axis DOFs.
            for (int k = 0; k < 3; ++k) x[v] += static_cast<double>(s.model_x[v][k]) * q.segment<3>(3 * (first + 1 + k));
        }
    }
    return x;
}

Eigen::Vector3d pair_difference(const CollisionPairTemplate& p, const std::vector<Eigen::Vector3d>& x) {
    const float4 w = CollisionPair::get_pair_vertex_weights(p);
    // mask_pair_indices strips the pair type from the indices before they index x.
    const uint4 idx = CollisionPair::mask_pair_indices(p);
    Eigen::Vector3d r = Eigen::Vector3d::Zero();
    for (int i = 0; i < 4; ++i) r += static_cast<double>(w[i]) * x[idx[i]];
    return r;
}

/// The lagged friction potential fw·f0(|P·u|) in double, mollifier width eps.
double friction_energy(double fw, const Eigen::Vector3d& n, const Eigen::Vector3d& u, double eps) {
    const Eigen::Vector3d t = u - n * n.dot(u);
    const double y = t.norm();
    // f0 is quadratic-cubic below eps and linear above it. Both branches give 2·eps/3 at y = eps,
    // and both have slope 1 there, so the energy is continuously differentiable.
    const double f0 = y < eps ? y * y / eps - y * y * y / (3.0 * eps * eps) : y - eps / 3.0;
    return fw * f0;
}

// At fixed pair geometry (weights, normal), the contact energy of a pair is
// κA·b(n·r(q)) + fw·f0(|P (r(q) − r_start)|) with the log barrier b; the pair carries
// k1 = κA·b′ and k2 = κA·b″ at the current q and dx = r(q) − r_start. The assembled
// right-hand side must be minus the gradient of the summed energy in the DOFs, affine
// bodies included.
TEST(ContactAssembly, RightHandSideIsMinusTheFiniteDifferenceGradientOfTheContactEnergy) {
    std::mt19937 rng(41);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    // The scene has 16 soft vertices and 3 bodies, with 14 point-triangle or edge-edge pairs,
    // about half of them touching bodies.
    ContactScene s = make_contact_scene(16, 3, 6, rng);
    add_random_pairs(s, 14, {4, 8}, 0.5f, rng);

    Eigen::VectorXd q0(3 * s.num_dof());
    for (uint v = 0; v < s.num_verts_soft; ++v) q0.segment<3>(3 * v) = to_eigen(s.x[v]);
    for (uint b = 0; b < s.num_bodies; ++b) {
        const uint first = s.num_verts_soft + 4 * b;
        q0.segment<3>(3 * first) = Eigen::Vector3d(u(rng), u(rng), u(rng));
        for (int k = 0; k < 3; ++k) {
            // Each axis column is the unit vector e_k plus up to 0.1 of noise in every component,
            // which keeps the affine map near the identity.
            Eigen::Vector3d col = 0.1 * Eigen::Vector3d(u(rng), u(rng), u(rng));
            col[k] += 1.0;
            q0.segment<3>(3 * (first + 1 + k)) = col;
        }
    }
    const auto x0 = positions_from_dofs(s, q0);
    struct PairEnergy {
        double kappa_area, d_hat;
        Eigen::Vector3d n, r_start;
    };
    std::vector<PairEnergy> energy;
    for (CollisionPairTemplate& p : s.pairs) {
        const Eigen::Vector3d r0 = pair_difference(p, x0);
        // Setting the normal to the normalized current difference makes d0 = n·r0 the pair's
        // positive distance.
        const float3 n = to_float3(r0.normalized());
        const Eigen::Vector3d ne = to_eigen(n);
        const double d0 = ne.dot(r0);
        // d_hat lies between 1.3 and 2.0 times d0, so every pair sits inside the barrier's active
        // range (d0 < d_hat).
        const double d_hat = d0 * (1.3 + 0.7 * u(rng));
        const double kappa_area = 1.0 + 4.0 * u(rng);
        const double lg = std::log(d0 / d_hat);
        // b1 and b2 are the first and second derivatives of b(d) = −(d − d̂)² ln(d/d̂) at d0. For
        // example, d0 = 1 and d̂ = 1.5 give lg ≈ −0.405 and b1 ≈ 0.5·(−0.811 − 1.5 + 1) ≈ −0.655.
        const double b1 = (d_hat - d0) * (2.0 * lg - d_hat / d0 + 1.0);
        const double b2 = (d_hat / d0) * (d_hat / d0) + 2.0 * d_hat / d0 - 2.0 * lg - 3.0;
        // Only the normal is replaced; the w component is kept.
        p.normal_area = float4(n, p.normal_area.w);
        p.stiffness_bary.x = static_cast<float>(kappa_area * b1);
        p.stiffness_bary.y = static_cast<float>(kappa_area * b2);
        const Eigen::Vector3d dx = to_eigen(float3(p.friction));
        // r_start = r0 − dx, so at q0 the friction displacement r − r_start equals the dx the pair
        // carries.
        energy.push_back({kappa_area, d_hat, ne, r0 - dx});
    }
    const auto total_energy = [&](const Eigen::VectorXd& q) {
        const auto x = positions_from_dofs(s, q);
        double e = 0.0;
        for (std::size_t k = 0; k < s.pairs.size(); ++k) {
            const PairEnergy& pe = energy[k];
            const Eigen::Vector3d r = pair_difference(s.pairs[k], x);
            const double d = pe.n.dot(r);
            // This term is the barrier energy κA·b(d). Its derivatives at d0 are the k1 and k2
            // stored in stiffness_bary above.
            e += -pe.kappa_area * (d - pe.d_hat) * (d - pe.d_hat) * std::log(d / pe.d_hat);
            e += friction_energy(s.pairs[k].friction.w, pe.n, r - pe.r_start, 1e-4);
        }
        return e;
    };
    // The finite-difference step is 1e-7. The assembled gradient is then held to a looser 1e-4
    // relative error than the analytic checks.
    const Eigen::VectorXd fd = fd_gradient(total_energy, q0, 1e-7);

    ContactPipeline pipe;
    for (const bool host_path : {false, true}) {
        SCOPED_TRACE(host_path ? "host path" : "device path");
        pipe.load(s);
        if (host_path) pipe.run_host(s);
        else pipe.run_device();
        Eigen::VectorXd assembled(3 * s.num_dof());
        // cgB is negated back into a gradient before comparing with the finite differences.
        for (uint d = 0; d < s.num_dof(); ++d) assembled.segment<3>(3 * d) = -to_eigen(pipe.host_cgB[d]);
        EXPECT_LT(fd_relative_error(assembled, fd), 1e-4);
    }
}

/// Whether two floats have the same bits.
bool same_float_bits(float a, float b) { return std::memcmp(&a, &b, sizeof(float)) == 0; }

/// Bitwise equality of the first n elements, component by component (float3 and float3x3
/// carry padding lanes whose bytes mean nothing).
bool same_bits(const std::vector<float3>& a, const std::vector<float3>& b, std::size_t n) {
    // Returns false if either vector is shorter than n, instead of reading past its end.
    if (a.size() < n || b.size() < n) return false;
    for (std::size_t i = 0; i < n; ++i)
        for (int k = 0; k < 3; ++k)
            if (!same_float_bits(a[i][k], b[i][k])) return false;
    return true;
}
bool same_bits(const std::vector<float3x3>& a, const std::vector<float3x3>& b, std::size_t n) {
    if (a.size() < n || b.size() < n) return false;
    for (std::size_t i = 0; i < n; ++i)
        for (int c = 0; c < 3; ++c)
            for (int r = 0; r < 3; ++r)
                if (!same_float_bits(a[i][c][r], b[i][c][r])) return false;
    return true;
}
bool same_bits(const std::vector<MatrixTriplet3x3>& a, const std::vector<MatrixTriplet3x3>& b, std::size_t n) {
    // Compares the raw bytes of the first n triplets in a single call.
    return a.size() >= n && b.size() >= n && std::memcmp(a.data(), b.data(), n * sizeof(MatrixTriplet3x3)) == 0;
}

TEST(ContactAssembly, ConsistentSolveIsBitwiseReproducibleAndAgreesWithTheDevicePath) {
    std::mt19937 rng(51);
    ContactScene s = make_contact_scene(200, 6, 6, rng);
    add_random_pairs(s, 800, {4, 8}, 0.4f, rng);
    ContactScene shuffled = s;
    // The shuffled scene holds the same pairs in a different list order.
    std::shuffle(shuffled.pairs.begin(), shuffled.pairs.end(), rng);

    ContactPipeline a;
    ContactPipeline b;
    a.load(s);
    a.run_host(s);
    b.load(shuffled);
    b.run_host(shuffled);
    // The total pair order makes the result independent of the list order and the threads.
    const uint m = a.host.narrow_phase_count[narrow_phase_slot_triplets];
    // The triplet counts must agree before byte comparison over m entries makes sense.
    ASSERT_EQ(m, b.host.narrow_phase_count[narrow_phase_slot_triplets]);
    EXPECT_TRUE(same_bits(a.host_cgB, b.host_cgB, s.num_dof()));
    EXPECT_TRUE(same_bits(a.host_diag, b.host_diag, s.num_dof()));
    EXPECT_TRUE(same_bits(a.host.triplet.sa_cgA_contact_offdiag_triplet, b.host.triplet.sa_cgA_contact_offdiag_triplet, m));
    // The device holds the mirror of the host triplets.
    EXPECT_TRUE(same_bits(a.download(a.record.triplet.sa_cgA_contact_offdiag_triplet, m),
                          a.host.triplet.sa_cgA_contact_offdiag_triplet, m));

    ContactPipeline d;
    d.load(s);
    d.run_device();
    std::vector<Eigen::Vector3d> host_cgB(s.num_dof());
    for (uint i = 0; i < s.num_dof(); ++i) host_cgB[i] = to_eigen(a.host_cgB[i]);
    // The device gradient only has to agree within 1e-5 relative error, not bit for bit.
    EXPECT_LT(relative_max_error(d.host_cgB, host_cgB), 1e-5);
    const std::vector<float3> x = random_vectors(s.num_dof(), rng);
    const std::vector<float3> yh = a.product(x, false);
    std::vector<Eigen::Vector3d> host_product(yh.size());
    for (std::size_t i = 0; i < yh.size(); ++i) host_product[i] = to_eigen(yh[i]);
    // The host triplets are multiplied in one pass and the device triplets block by block; both
    // must give the same product.
    EXPECT_LT(relative_max_error(d.product(x, true), host_product), 1e-5);
}

/// The host assembly's off-diagonal triplets the plain way: every contribution in pair
/// order, a stable sort by (row, column), each run summed in order.
std::vector<MatrixTriplet3x3> serial_host_triplets(const ContactScene& s) {
    struct Contribution {
        uint row;
        uint col;
        float3x3 block;
    };
    std::vector<Contribution> all;
    // Visiting pairs in order_pairs_by_total_order means each merged sum is formed in the same
    // order as the host path, which makes bitwise equality possible.
    for (const uint p : order_pairs_by_total_order(s.pairs, static_cast<uint>(s.pairs.size()))) {
        const CollisionPairTemplate& pair = s.pairs[p];
        // The off-diagonal block for DOFs de and df is (ce·cf)·H. The scalar product is taken
        // first, since float rounding depends on this order.
        const float3x3 h = contact_pair_gradient_hessian(pair).hessian;
        std::vector<std::pair<uint, float>> entries;
        const uint4 idx = CollisionPair::mask_pair_indices(pair);
        for_each_pair_entry(pair, uint2(s.body_id[idx.x], s.body_id[idx.z]), s.model_x, s.num_verts_soft,
                            [&](uint d, float c, bool) { entries.emplace_back(d, c); });
        for (const auto& [de, ce] : entries)
            for (const auto& [df, cf] : entries)
                if (de != df) all.push_back({de, df, (ce * cf) * h});
    }
    // The stable sort keeps pair order inside each (row, column) run, so every run is summed in
    // pair order.
    std::stable_sort(all.begin(), all.end(), [](const Contribution& a, const Contribution& b) {
        return a.row != b.row ? a.row < b.row : a.col < b.col;
    });
    std::vector<MatrixTriplet3x3> out;
    // Merges equal (row, column) runs. For example, contributions (3,5), (3,5), (3,7), (4,3) give
    // three triplets: (3,5) with the start flag, (3,7) with the end flag, and (4,3) with both.
    for (std::size_t i = 0; i < all.size();) {
        std::size_t j = i + 1;
        float3x3 sum = all[i].block;
        for (; j < all.size() && all[j].row == all[i].row && all[j].col == all[i].col; ++j) sum += all[j].block;
        uint flags = MatrixTriplet3x3::flag_has_block;
        if (out.empty() || out.back().indices[0] != all[i].row) flags |= MatrixTriplet3x3::flag_segment_start;
        if (j == all.size() || all[j].row != all[i].row) flags |= MatrixTriplet3x3::flag_segment_end;
        out.push_back(make_matrix_triplet(all[i].row, all[i].col, flags, sum));
        i = j;
    }
    return out;
}

struct SchedulingCase {
    const char* name;
    bool serial;
    uint64 shuffle_seed;
};

// Blocks of pairs that share few DOFs (many soft vertices, many small bodies, pairs of
// every kind; the tables' overflow is the next test's), under several schedules: the device
// path matches the oracle whatever the block order, and the host path (consistent_solve)
// gives the same bits every time, equal to a plain serial sort-and-merge.
TEST(ContactAssembly, ManyDistinctDofsPerBlockUnderEverySchedule) {
    std::mt19937 rng(71);
    // The scene has many soft vertices and bodies, so each block meets many distinct DOFs.
    ContactScene s = make_contact_scene(6000, 400, 4, rng);
    add_random_pairs(s, 1500, {1, 2, 4, 8}, 0.5f, rng);
    const std::vector<float3> x = random_vectors(s.num_dof(), rng);
    const auto expected = oracle_contact_product(s, x, true, true);
    const std::vector<MatrixTriplet3x3> reference = serial_host_triplets(s);
    const std::vector<SchedulingCase> schedules = {
        {"all workers", false, 0}, {"serial", true, 0}, {"serial, shuffled blocks", true, 5}};
    std::vector<float3> first_cgB;
    std::vector<float3x3> first_diag;
    for (const SchedulingCase& c : schedules) {
        SCOPED_TRACE(c.name);
        // The global serial mode and block shuffle are set only around the two runs. They are
        // reset before any ASSERT can return early, so they never leak into later tests.
        compute::set_serial_mode(c.serial);
        compute::set_serial_block_shuffle(c.shuffle_seed);
        ContactPipeline device;
        device.load(s);
        device.run_device();
        ContactPipeline host;
        host.load(s);
        host.run_host(s);
        compute::set_serial_block_shuffle(0);
        compute::set_serial_mode(false);

        expect_gradient_and_diagonal(s, device.host_cgB, device.host_diag);
        EXPECT_LT(relative_max_error(device.product(x, true), expected), 1e-5);
        EXPECT_LT(relative_max_error(device.device_product(x), expected), 1e-5);

        const uint m = host.host.narrow_phase_count[narrow_phase_slot_triplets];
        ASSERT_EQ(m, reference.size());
        EXPECT_TRUE(same_bits(host.host.triplet.sa_cgA_contact_offdiag_triplet, reference, m));
        // The first schedule's host results become the reference that every later schedule must
        // match bit for bit.
        if (first_cgB.empty()) {
            first_cgB = host.host_cgB;
            first_diag = host.host_diag;
        }
        EXPECT_TRUE(same_bits(host.host_cgB, first_cgB, s.num_dof()));
        EXPECT_TRUE(same_bits(host.host_diag, first_diag, s.num_dof()));
    }
}

struct WorkerCase {
    const char* name;
    uint workers;
};

// The adjacency and per-pair kernels' threads take runs of pairs, longer with fewer
// workers: with one worker a block gathers thousands of random pairs, more distinct DOFs
// than its tables hold, and the rest goes directly to the rows. Gradient, diagonal and the
// merged off-diagonal blocks match the oracle either way.
TEST(ContactAssembly, RunsOfPairsWithMoreDistinctDofsThanTheBlockTable) {
    std::mt19937 rng(73);
    ContactScene s = make_contact_scene(20000, 300, 4, rng);
    add_random_pairs(s, 6000, {1, 2, 4, 8}, 0.3f, rng);
    const std::vector<float3> x = random_vectors(s.num_dof(), rng);
    const auto expected = oracle_contact_product(s, x, true, true);
    for (const WorkerCase& c : {WorkerCase{"one worker", 1u}, WorkerCase{"all workers", 0u}}) {
        SCOPED_TRACE(c.name);
        compute::Scheduler scheduler(c.workers);
        scheduler.bind();
        // pairs_per_thread is taken after bind, because it depends on the scheduler now in force.
        const uint per_thread = pairs_per_thread(static_cast<uint>(s.pairs.size()));
        if (c.workers == 1) {
            // The case exists for this: the first block's pairs overflow its table.
            ASSERT_GT(per_thread, 1u);
            std::vector<char> seen(s.num_dof(), 0);
            uint distinct = 0;
            // Counts the distinct DOFs among the first 256 runs of per_thread pairs, using seen as
            // a first-visit flag per DOF.
            for (uint p = 0; p < std::min<std::size_t>(s.pairs.size(), 256u * per_thread); ++p) {
                const uint4 idx = CollisionPair::mask_pair_indices(s.pairs[p]);
                for_each_pair_entry(s.pairs[p], uint2(s.body_id[idx.x], s.body_id[idx.z]), s.model_x,
                                    s.num_verts_soft, [&](uint d, float, bool) {
                                        distinct += seen[d] == 0 ? 1u : 0u;
                                        seen[d] = 1;
                                    });
            }
            // Exceeding perpair_dof_table_capacity ensures the overflow path is actually exercised
            // in the one-worker case.
            ASSERT_GT(distinct, perpair_dof_table_capacity);
        }
        ContactPipeline device;
        device.load(s);
        device.run_device();
        expect_gradient_and_diagonal(s, device.host_cgB, device.host_diag);
        EXPECT_LT(relative_max_error(device.product(x, true), expected), 1e-5);
    }
}

TEST(ContactAssembly, NoPairsAddNothing) {
    std::mt19937 rng(61);
    ContactScene s = make_contact_scene(10, 1, 4, rng);
    for (const bool host_path : {false, true}) {
        ContactPipeline pipe;
        pipe.load(s);
        // Seeds a nonzero count so the host path must prove it resets the count to zero.
        pipe.host.narrow_phase_count[narrow_phase_slot_triplets] = 5;  // stale count of an earlier iteration
        if (host_path) {
            pipe.run_host(s);
            EXPECT_EQ(pipe.host.narrow_phase_count[narrow_phase_slot_triplets], 0u);
        } else {
            pipe.run_device();
        }
        for (uint d = 0; d < s.num_dof(); ++d) {
            // With no pairs, every gradient and diagonal entry must be exactly zero on both paths.
            EXPECT_EQ(pipe.host_cgB[d], float3(0.0f));
            EXPECT_EQ(pipe.host_diag[d], float3x3(0.0f));
        }
    }
}

TEST(ContactAssembly, NonFinitePairIsReportedAndStillAccumulated) {
    std::mt19937 rng(71);
    ContactScene s = make_contact_scene(8, 0, 0, rng);
    s.pairs.push_back(make_contact_pair(4, uint4(0, 1, 2, 3), rng));
    s.pairs.push_back(make_contact_pair(8, uint4(4, 5, 6, 7), rng));
    // Pair 1 gets an infinite k1. Its DOFs 4 to 7 must turn non-finite while pair 0's DOFs 0 to 3
    // stay finite.
    s.pairs[1].stiffness_bary.x = std::numeric_limits<float>::infinity();
    ContactPipeline pipe;
    pipe.load(s);
    qrl_test::LogCapture log;
    pipe.run_device();
    EXPECT_TRUE(log.contains("Pair 1 has NaN/Inf gradient: k1/k2 = inf/"));
    EXPECT_FALSE(log.contains("Pair 0 has"));
    // The sum of the components is non-finite as soon as any one of them is inf or NaN.
    EXPECT_FALSE(std::isfinite(pipe.host_cgB[4].x + pipe.host_cgB[4].y + pipe.host_cgB[4].z));
    EXPECT_TRUE(std::isfinite(pipe.host_cgB[0].x));
}

TEST(ContactAssembly, HostAssemblyKeepsItsResultWhenTheDeviceListIsTooSmall) {
    std::mt19937 rng(81);
    ContactScene s = make_contact_scene(40, 0, 0, rng);
    add_random_pairs(s, 30, {4, 8}, 0.0f, rng);
    ContactPipeline pipe;
    pipe.load(s);
    pipe.run_host(s);
    const uint m = pipe.host.narrow_phase_count[narrow_phase_slot_triplets];
    const auto reference = pipe.host.triplet.sa_cgA_contact_offdiag_triplet;
    // Swaps the device triplet buffer for a 4-element one, so the host result cannot be mirrored
    // into it.
    pipe.record.triplet.sa_cgA_contact_offdiag_triplet = pipe.dev.device.create_buffer<MatrixTriplet3x3>(4);
    qrl_test::LogCapture log;
    // Runs the assembly again: it must log the size mismatch, keep its host triplets unchanged and
    // skip the mirror.
    host_assemble_contact_triplet(pipe.dev.stream, pipe.record, pipe.host, s.body_id, s.model_x, s.num_verts_soft);
    EXPECT_TRUE(log.contains(fmt::format(
        "consistent_solve: device contact triplet buffer (4) smaller than host assembly ({}); skipping device mirror", m)));
    EXPECT_TRUE(same_bits(pipe.host.triplet.sa_cgA_contact_offdiag_triplet, reference, m));
    EXPECT_EQ(pipe.download(pipe.record.triplet.sa_cgA_contact_offdiag_triplet, 4)[0].indices[2], 0u);
}

TEST(ContactAssemblyDeathTest, HostPairListShorterThanItsCountIsFatal) {
    std::mt19937 rng(91);
    ContactScene s = make_contact_scene(8, 0, 0, rng);
    s.pairs.push_back(make_contact_pair(4, uint4(0, 1, 2, 3), rng));
    HostCollisionData host;
    host.narrow_phase_count.assign(narrow_phase_count_size, 0u);
    // The count claims two pairs while the list holds one; evaluation must abort with the given
    // message.
    host.narrow_phase_count[narrow_phase_slot_pairs] = 2;
    host.narrow_phase_list = s.pairs;
    std::vector<float3> cgB(8);
    std::vector<float3x3> diag(8);
    EXPECT_DEATH(host_perPair_evaluate_gradient_hessian(host, s.body_id, s.model_x, 8, cgB, diag),
                 "host_perPair_evaluate_gradient_hessian: pair list size 1 < count 2");
}

}  // namespace
}  // namespace qrl::test
