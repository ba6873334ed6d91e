// The Newton system's product y = A x against the dense product of the same blocks, on the
// host (parallel and consistent) and on the device, over material layouts built by the
// Initializer (rows straddling slot 256, segments spanning warps, padding) and a synthetic
// contact list of 300 triplets (512 threads, the padding holding NaN blocks behind flag
// word 0). Blocks and x hold small integers, so every sum is exact and the comparisons are
// bit for bit.

#include "Solver/LinearSolver/sparse_matrix_product.h"

#include "Solver/SimulationSolver/energy_assembly.h"
#include "support/linear_system_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace qrl {
namespace {

using T3 = MatrixTriplet3x3;

float3x3 random_block(std::mt19937& rng) {
    std::uniform_int_distribution<int> v(-3, 3);
    float3x3 m;
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r) m[c][r] = float(v(rng));
    return m;
}

std::vector<float3> random_vector(std::mt19937& rng, uint n) {
    std::uniform_int_distribution<int> v(-4, 4);
    std::vector<float3> x(n);
    for (float3& e : x) e = float3(float(v(rng)), float(v(rng)), float(v(rng)));
    return x;
}

/// Contact rows as (row, number of consecutive triplets), laid out from slot 0: row 1 takes
/// lanes 0-4, row 2 lanes 5-9 (a segment inside warp 0 starting at lane 5), row 3 spans warps
/// 0-2, rows 4 and 5 fill up to slot 250, row 6 straddles slot 256 (two segments, both marked
/// shared), then short rows up to 300 triplets.
std::vector<std::pair<uint, uint>> contact_rows() {
    std::vector<std::pair<uint, uint>> rows = {{1, 5}, {2, 5}, {3, 70}, {4, 100}, {5, 70}, {6, 12}};
    uint used = 0;
    for (const auto& r : rows) used += r.second;
    for (uint row = 7; used < 300; ++row) {
        const uint k = std::min(3u + row % 5u, 300u - used);
        rows.push_back({row, k});
        used += k;
    }
    return rows;
}

/// 300 contact triplets with the layout's flag words, padded to 512 entries whose flag word
/// is 0 and whose blocks are NaN.
std::vector<T3> make_contact_triplets(std::mt19937& rng, uint num_dof) {
    std::vector<T3> t;
    for (const auto& [row, count] : contact_rows()) {
        const uint s = static_cast<uint>(t.size()), e = s + count - 1;
        for (uint p = s; p <= e; ++p) {
            const uint col = (row + 1 + (p - s) * 7) % num_dof;
            t.push_back(make_matrix_triplet(row, col == row ? (col + 1) % num_dof : col, triplet_segment_flags(p, s, e),
                                            random_block(rng)));
        }
    }
    EXPECT_EQ(t.size(), 300u);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    t.resize(512, make_matrix_triplet(0, 1, 0u, float3x3(nan)));
    return t;
}

struct ProductCase {
    const char* name;
    uint soft;
    std::vector<std::pair<uint, uint>> hubs;  // (DOF, springs to other DOFs)
    uint chain_springs;                       // springs (i, i + 1)
    bool with_contacts;
};

void PrintTo(const ProductCase& c, std::ostream* os) { *os << c.name; }

class SparseMatrixProductCase : public ::testing::TestWithParam<ProductCase> {};

TEST_P(SparseMatrixProductCase, HostAndDeviceEqualTheDenseProduct) {
    const ProductCase& c = GetParam();
    std::mt19937 rng(17);
    HostSimulationData h = test::make_layout_record(c.soft);
    for (uint i = 0; i < c.chain_springs; ++i) h.stretch_springs.edges.push_back(uint2(i, i + 1));
    for (const auto& [hub, count] : c.hubs)
        for (uint k = 1; k <= count; ++k) h.stretch_springs.edges.push_back(uint2(hub, (hub + k) % c.soft));
    test::LinearSystemScene scene(std::move(h));
    scene.lay_out();
    HostSimulationData& sim = scene.host;
    host_reset_linear_system(sim);
    const uint n = sim.num_dof;
    for (auto& d : sim.sa_cgA_diag) d = random_block(rng);
    for (auto& t : sim.sa_cgA_offdiag_triplet) {
        if (!(t.indices[2] & T3::flag_has_block)) continue;
        const float3x3 b = random_block(rng);
        t = make_matrix_triplet(t.indices[0], t.indices[1], t.indices[2], b);
    }
    // The padding of the material list holds garbage that flag word 0 must keep out.
    std::size_t padding = 0;
    for (auto& t : sim.sa_cgA_offdiag_triplet) {
        if (t.indices[2] != 0u) continue;
        t = make_matrix_triplet(0, 0, 0u, float3x3(std::numeric_limits<float>::quiet_NaN()));
        ++padding;
    }
    std::vector<T3> contacts = c.with_contacts ? make_contact_triplets(rng, n) : std::vector<T3>{};
    const uint num_contacts = c.with_contacts ? 300u : 0u;
    const std::vector<float3> x = random_vector(rng, n);

    // The layout shows what the case is meant to exercise.
    const auto& info = sim.sa_cgA_offdiag_triplet_info;
    EXPECT_GT(padding, 0u);
    if (c.soft > 300) {
        EXPECT_TRUE(std::any_of(info.begin(), info.end(), [](const uint3& i) { return i.z & T3::flag_atomic_row; }));
    }

    Eigen::MatrixXd a = test::dense_system(sim.sa_cgA_diag, sim.sa_cgA_offdiag_triplet,
                                           static_cast<uint>(sim.sa_cgA_offdiag_triplet.size()));
    Eigen::VectorXd ax = a * test::to_dense(x);
    for (uint p = 0; p < num_contacts; ++p) {
        const T3& t = contacts[p];
        const float3 v = matrix_triplet_product(t, x[t.indices[1]]);
        for (int r = 0; r < 3; ++r) ax[3 * t.indices[0] + r] += v[r];
    }
    const std::vector<float3> expected = test::from_dense(ax);

    for (const bool consistent : {false, true}) {
        SCOPED_TRACE(consistent ? "host, consistent" : "host, parallel");
        std::vector<float3> y(n, float3(99.0f));
        host_spmv(sim, contacts, num_contacts, x, y, consistent);
        EXPECT_EQ(y, expected);
        EXPECT_TRUE(std::all_of(sim.sa_dof_locks.begin(), sim.sa_dof_locks.end(), [](uint l) { return l == 0; }));
    }
    // The same contact list reached through the collision record and its merged-block count.
    HostCollisionData host_collision;
    host_collision.narrow_phase_count.assign(narrow_phase_count_size, 0u);
    host_collision.narrow_phase_count[narrow_phase_slot_triplets] = num_contacts;
    host_collision.triplet.sa_cgA_contact_offdiag_triplet = contacts;
    {
        std::vector<float3> y(n, float3(99.0f));
        host_spmv(sim, host_collision, x, y, false);
        EXPECT_EQ(y, expected);
    }

    scene.upload();
    AsyncCompiler compiler(scene.device);
    SparseMatrixProduct product;
    product.compile(compiler, scene.dev);
    auto x_buffer = scene.device.create_buffer<float3>(n);
    auto y_buffer = scene.device.create_buffer<float3>(n);
    DeviceCollisionData device_collision;
    compute::Buffer<T3>& contact_buffer = device_collision.triplet.sa_cgA_contact_offdiag_triplet;
    if (!contacts.empty()) {
        contact_buffer = scene.device.create_buffer<T3>(contacts.size());
        scene.stream << contact_buffer.copy_from(contacts.data());
    }
    const std::vector<float3> junk(n, float3(99.0f));
    scene.stream << x_buffer.copy_from(x.data()) << y_buffer.copy_from(junk.data());
    test::LogCapture log;
    product.device_spmv(scene.stream, x_buffer.view(), y_buffer.view(),
                        contact_buffer.valid() ? contact_buffer.view() : SparseMatrixProduct::TripletView{}, num_contacts);
    EXPECT_EQ(scene.download(y_buffer), expected);
    scene.stream << y_buffer.copy_from(junk.data());
    product.device_spmv(scene.stream, x_buffer.view(), y_buffer.view(), device_collision, host_collision);
    EXPECT_EQ(scene.download(y_buffer), expected);
    EXPECT_EQ(log.text().find("NaN detected"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, SparseMatrixProductCase,
    ::testing::Values(ProductCase{"chain_no_contacts", 40, {}, 39, false},
                      ProductCase{"chain_with_contacts", 40, {}, 39, true},
                      ProductCase{"hubs_straddling_blocks_with_contacts", 600, {{0, 200}, {300, 250}, {450, 120}}, 599, true}),
    [](const ::testing::TestParamInfo<ProductCase>& info) { return std::string(info.param.name); });

// The synthetic contact list exercises the segment kinds it is meant to.
TEST(SparseMatrixProductContacts, ContactListHoldsEverySegmentKind) {
    std::mt19937 rng(3);
    const std::vector<T3> t = make_contact_triplets(rng, 40);
    const uint lane5_end = t[9].indices[2];
    EXPECT_TRUE((lane5_end & T3::flag_segment_end) && (lane5_end & T3::flag_in_one_warp));
    EXPECT_EQ(triplet_start_lane_or_warp(lane5_end), 5u);
    EXPECT_TRUE(t[5].indices[2] & T3::flag_segment_start);
    const uint multi_warp_end = t[79].indices[2];
    EXPECT_TRUE((multi_warp_end & T3::flag_segment_end) && !(multi_warp_end & T3::flag_in_one_warp));
    EXPECT_TRUE(t[255].indices[2] & T3::flag_atomic_row);
    EXPECT_TRUE(t[261].indices[2] & T3::flag_atomic_row);
    EXPECT_EQ(t[255].indices[0], t[256].indices[0]);
    EXPECT_EQ(triplet_dispatch_size(300), 512u);
    EXPECT_EQ(triplet_dispatch_size(256), 256u);
    EXPECT_EQ(triplet_dispatch_size(0), 0u);
}

// A block of 256 contact triplets that holds a row of stiff (2^26) blocks before a row of
// unit blocks: every row keeps its own exact sum on host and device (sums formed as
// differences of running prefixes over the block would lose the unit row to rounding).
TEST(SparseMatrixProductContacts, StiffAndSoftRowsInOneBlockKeepTheirSums) {
    test::LinearSystemScene scene(test::make_layout_record(8));
    scene.lay_out();
    std::vector<T3> contacts;
    auto add_row = [&](uint row, uint count, float scale) {
        const uint s = static_cast<uint>(contacts.size()), e = s + count - 1;
        for (uint p = s; p <= e; ++p)
            contacts.push_back(make_matrix_triplet(row, (row + 1 + p - s) % 8, triplet_segment_flags(p, s, e), scale * identity_float3x3()));
    };
    const float stiff = 67108864.0f;  // 2^26: every sum below is exact
    add_row(0, 40, stiff);
    add_row(1, 3, 1.0f);
    add_row(2, 40, 0.5f * stiff);
    add_row(3, 5, 1.0f);
    const uint count = static_cast<uint>(contacts.size());
    contacts.resize(256, T3{});
    const std::vector<float3> x(8, float3(1.0f, 2.0f, 4.0f));
    std::vector<float3> expected(8, float3(0.0f));
    expected[0] = (40.0f * stiff) * x[0];
    expected[1] = 3.0f * x[0];
    expected[2] = (20.0f * stiff) * x[0];
    expected[3] = 5.0f * x[0];

    std::vector<float3> y(8);
    host_spmv(scene.host, contacts, count, x, y, false);
    EXPECT_EQ(y, expected);

    scene.upload();
    AsyncCompiler compiler(scene.device);
    SparseMatrixProduct product;
    product.compile(compiler, scene.dev);
    auto contact_buffer = scene.device.create_buffer<T3>(contacts.size());
    auto x_buffer = scene.device.create_buffer<float3>(8);
    auto y_buffer = scene.device.create_buffer<float3>(8);
    scene.stream << contact_buffer.copy_from(contacts.data()) << x_buffer.copy_from(x.data());
    product.device_spmv(scene.stream, x_buffer.view(), y_buffer.view(), contact_buffer.view(), count);
    EXPECT_EQ(scene.download(y_buffer), expected);
}

// A NaN inside a real segment is reported by the device product's assertion.
TEST(SparseMatrixProductContacts, DeviceReportsANaNSegmentSum) {
    HostSimulationData h = test::make_layout_record(4);
    h.stretch_springs.edges = {uint2(0, 1), uint2(2, 3)};
    test::LinearSystemScene scene(std::move(h));
    scene.lay_out();
    host_reset_linear_system(scene.host);
    auto& triplets = scene.host.sa_cgA_offdiag_triplet;
    const auto first_block =
        std::find_if(triplets.begin(), triplets.end(), [](const T3& t) { return t.indices[2] & T3::flag_has_block; });
    ASSERT_NE(first_block, triplets.end());
    first_block->values[4] = std::numeric_limits<float>::quiet_NaN();
    scene.upload();
    AsyncCompiler compiler(scene.device);
    SparseMatrixProduct product;
    product.compile(compiler, scene.dev);
    auto x = scene.device.create_buffer<float3>(4);
    auto y = scene.device.create_buffer<float3>(4);
    const std::vector<float3> ones(4, float3(1.0f));
    scene.stream << x.copy_from(ones.data());
    test::LogCapture log;
    product.device_spmv(scene.stream, x.view(), y.view(), {}, 0);
    scene.stream << compute::synchronize();
    EXPECT_NE(log.text().find("Assertion failed: Error NaN detected in SpMV block rbk!"), std::string::npos);
}

}  // namespace
}  // namespace qrl
