// The strongest check of the Hessian layout: random symmetric element blocks of every
// family are assembled through the offset maps into the triplets and the diagonal, and the
// triplets are multiplied by walking their flag words the way the solver's product does,
// on the host (blocks of 256 as independent tasks, a running sum added at each segment end,
// shared rows added atomically) and on the device (one thread per slot, block-wide prefix
// sums from warp prefix sums, segment sums as prefix differences). Both must equal the
// dense product A x. Blocks and x hold small integers, so every sum is exact and the
// comparison is bit for bit.

#include "Solver/SimulationCore/element_adjacency.h"
#include "Solver/SimulationCore/element_dofs.h"

#include "Compute/compute.h"
#include "Solver/Utils/cpu_parallel.h"
#include "support/element_layout_fixtures.h"
#include "support/kernel_test_device.h"
#include "support/test_scenes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <numeric>
#include <ostream>
#include <random>
#include <utility>
#include <vector>

namespace qrl {
namespace {

using T3 = MatrixTriplet3x3;

struct RandomScene {
    const char* name;
    uint seed;
    uint soft;
    uint bodies;
    uint springs, faces, hinges, tets;
    std::vector<std::pair<uint, uint>> hubs;  // (DOF, number of springs to random other DOFs)
    bool must_cross_blocks;                   // built so that rows' slots lie in two blocks of 256
};

void PrintTo(const RandomScene& scene, std::ostream* os) { *os << scene.name; }

HostSimulationData build_scene(const RandomScene& scene) {
    std::mt19937 rng(scene.seed);
    HostSimulationData sim = test::make_layout_record(scene.soft, scene.bodies);
    for (uint i = 0; i < scene.springs; ++i) {
        const auto d = test::distinct_dofs<2>(rng, scene.soft);
        sim.stretch_springs.edges.push_back(uint2(d[0], d[1]));
    }
    for (const auto& [hub, count] : scene.hubs) {
        std::vector<uint> others(scene.soft);
        std::iota(others.begin(), others.end(), 0u);
        others.erase(others.begin() + hub);
        std::shuffle(others.begin(), others.end(), rng);
        for (uint i = 0; i < count; ++i) sim.stretch_springs.edges.push_back(uint2(hub, others[i]));
    }
    for (uint i = 0; i < scene.faces; ++i) {
        const auto d = test::distinct_dofs<3>(rng, scene.soft);
        sim.stretch_faces.faces.push_back(uint3(d[0], d[1], d[2]));
    }
    for (uint i = 0; i < scene.hinges; ++i) {
        const auto d = test::distinct_dofs<4>(rng, scene.soft);
        sim.bending_edges.edges.push_back(uint4(d[0], d[1], d[2], d[3]));
    }
    for (uint i = 0; i < scene.tets; ++i) {
        const auto d = test::distinct_dofs<4>(rng, scene.soft);
        sim.stress_tets.tets.push_back(uint4(d[0], d[1], d[2], d[3]));
    }
    // A repeated element adds twice into the same slots.
    if (!sim.stretch_faces.faces.empty()) sim.stretch_faces.faces.push_back(sim.stretch_faces.faces.front());
    return sim;
}

/// Triplets reset from the layout, the diagonal blocks, and the dense reference.
struct Assembly {
    uint n = 0;
    std::vector<T3> triplets;
    std::vector<float3x3> diag;
    std::vector<double> dense;  // (3n) x (3n), row-major

    explicit Assembly(const HostSimulationData& sim) : n(sim.num_dof), diag(sim.num_dof, float3x3(0.0f)) {
        const auto& info = sim.sa_cgA_offdiag_triplet_info;
        triplets.resize(info.size());
        for (std::size_t p = 0; p < info.size(); ++p) {
            triplets[p].indices[0] = info[p].x;
            triplets[p].indices[1] = info[p].y;
            triplets[p].indices[2] = info[p].z;
        }
        dense.assign(static_cast<std::size_t>(3 * n) * (3 * n), 0.0);
    }

    /// Adds a random symmetric (3k x 3k) integer matrix per element of the family; `rows`
    /// holds the first slot of every DOF's row.
    template <typename Record>
    void add_family(const Record& record, const std::vector<uint>& rows, std::mt19937& rng) {
        constexpr uint k = Record::stride;
        constexpr uint m = 3 * k;
        std::uniform_int_distribution<int> value(-3, 3);
        const auto& elements = element_dofs(record);
        for (std::size_t e = 0; e < elements.size(); ++e) {
            const auto d = element_dof_tuple(elements[e]);
            int h[m][m];
            for (uint i = 0; i < m; ++i)
                for (uint j = i; j < m; ++j) h[i][j] = h[j][i] = value(rng);
            uint q = 0;
            for (uint a = 0; a < k; ++a)
                for (uint b = 0; b < k; ++b) {
                    float3x3 block;
                    for (uint c = 0; c < 3; ++c)
                        for (uint r = 0; r < 3; ++r) {
                            block[c][r] = float(h[3 * a + r][3 * b + c]);
                            dense[(3 * d[a] + r) * (3 * n) + 3 * d[b] + c] += h[3 * a + r][3 * b + c];
                        }
                    if (a == b) {
                        diag[d[a]] += block;
                        continue;
                    }
                    const uint slot = Constitutions::offdiag_triplet_slot(record, rows[d[a]], static_cast<uint>(e), q++);
                    ASSERT_LT(slot, triplets.size());
                    T3& t = triplets[slot];
                    ASSERT_EQ(t.indices[0], d[a]) << Record::log_name << " element " << e;
                    ASSERT_EQ(t.indices[1], d[b]) << Record::log_name << " element " << e;
                    for (uint c = 0; c < 3; ++c)
                        for (uint r = 0; r < 3; ++r) t.values[3 * c + r] += block[c][r];
                }
        }
    }

    std::vector<float3> dense_product(const std::vector<float3>& x) const {
        std::vector<float3> y(n);
        for (uint i = 0; i < 3 * n; ++i) {
            double s = 0.0;
            for (uint j = 0; j < 3 * n; ++j) s += dense[static_cast<std::size_t>(i) * 3 * n + j] * x[j / 3][j % 3];
            y[i / 3][i % 3] = static_cast<float>(s);
        }
        return y;
    }

    std::vector<float3> diagonal_product(const std::vector<float3>& x) const {
        std::vector<float3> y(n);
        for (uint i = 0; i < n; ++i) y[i] = diag[i] * x[i];
        return y;
    }
};

/// Host walk: one task per block of 256 slots with its own running sum; a segment end adds
/// the sum into its row, atomically when bit 2 marks a row shared between blocks. Counts
/// the plain and the shared additions per row.
void host_walk(const std::vector<T3>& triplets, const std::vector<float3>& x, std::vector<float3>& y,
               std::vector<uint>& plain_adds, std::vector<uint>& shared_adds) {
    const uint count = static_cast<uint>(triplets.size());
    CpuParallel::parallel_for(
        0, (count + 255) / 256,
        [&](uint block) {
            float3 sum(0.0f);
            for (uint p = 256 * block, end = std::min(p + 256, count); p < end; ++p) {
                const T3& t = triplets[p];
                const uint flags = t.indices[2];
                if (flags & T3::flag_has_block) sum += matrix_triplet_product(t, x[t.indices[1]]);
                if (!(flags & T3::flag_segment_end)) continue;
                const uint row = t.indices[0];
                if (flags & T3::flag_atomic_row) {
                    for (int c = 0; c < 3; ++c) compute::atomic_fetch_add(y[row][c], sum[c]);
                    compute::atomic_fetch_add(shared_adds[row], 1u);
                } else {
                    y[row] += sum;
                    compute::atomic_fetch_add(plain_adds[row], 1u);
                }
                sum = float3(0.0f);
            }
        },
        1);
}

/// Device walk: one thread per slot in blocks of 256 (warps of 32).
auto make_device_walk(const compute::Device& device) {
    using namespace compute;
    return device.compile(block_kernel([](BlockContext& b, BufferView<T3> triplets, BufferView<float3> x,
                                          BufferView<float3> y) {
        PerThread<float3> product;
        PerThread<float3> warp_exclusive;
        PerThread<float3> exclusive;
        std::array<float3, 32> warp_base;
        std::array<float3, 32> segment_start;
        warp_base.fill(float3(0.0f));
        segment_start.fill(float3(0.0f));
        b.for_each_thread([&](uint t) {
            const T3& tr = triplets[b.dispatch_index(t)];
            product[t] = (tr.indices[2] & T3::flag_has_block) ? matrix_triplet_product(tr, x[tr.indices[1]]) : float3(0.0f);
        });
        // Warp exclusive prefix sums; lane 31 stores its warp's total.
        b.for_each_warp([&](uint w, std::uint32_t mask) {
            warp_prefix_sum(&product[w * warp_size], mask, &warp_exclusive[w * warp_size]);
            if (mask >> 31) warp_base[w] = warp_exclusive[w * warp_size + 31] + product[w * warp_size + 31];
        });
        // The first warp turns the warp totals into their exclusive prefix sums.
        const std::array<float3, 32> totals = warp_base;
        warp_prefix_sum(totals.data(), 0xFFFFFFFFu, warp_base.data());
        b.for_each_thread([&](uint t) { exclusive[t] = warp_base[t / warp_size] + warp_exclusive[t]; });
        // Starts of segments that span warps publish their prefix in their warp's entry.
        b.for_each_thread([&](uint t) {
            const uint flags = triplets[b.dispatch_index(t)].indices[2];
            if ((flags & T3::flag_segment_start) && !(flags & T3::flag_in_one_warp)) segment_start[t / warp_size] = exclusive[t];
        });
        b.for_each_thread([&](uint t) {
            const T3& tr = triplets[b.dispatch_index(t)];
            const uint flags = tr.indices[2];
            const bool end_in_warp = (flags & T3::flag_segment_end) && (flags & T3::flag_in_one_warp);
            const uint lane = end_in_warp ? triplet_start_lane_or_warp(flags) : t % warp_size;
            float3 start = warp_read_lane(&exclusive[(t / warp_size) * warp_size], lane);
            if (!(flags & T3::flag_segment_end)) return;
            if (!(flags & T3::flag_in_one_warp)) start = segment_start[triplet_start_lane_or_warp(flags)];
            const float3 sum = (exclusive[t] - start) + product[t];
            float3& out = y[tr.indices[0]];
            if (flags & T3::flag_atomic_row) {
                for (int c = 0; c < 3; ++c) atomic_fetch_add(out[c], sum[c]);
            } else {
                out = out + sum;
            }
        });
    }));
}

/// Assembles random element blocks of every family of a laid-out record and checks that
/// both walks of the triplets equal the dense product.
void expect_walks_give_dense_product(const HostSimulationData& sim, uint seed) {
    const uint n = sim.num_dof;
    const auto& csr = sim.vert_adj_dofs_csr;
    Assembly assembly(sim);
    std::mt19937 rng(seed * 7919u + 1u);
    for_each_element_family(sim, [&](const auto& record) { assembly.add_family(record, sim.vert_adj_dofs_csr, rng); });
    if (::testing::Test::HasFatalFailure()) return;

    std::vector<float3> x(n);
    std::uniform_int_distribution<int> value(-4, 4);
    for (float3& v : x) v = float3(float(value(rng)), float(value(rng)), float(value(rng)));
    const std::vector<float3> expected = assembly.dense_product(x);

    // Host walk.
    std::vector<float3> y = assembly.diagonal_product(x);
    std::vector<uint> plain_adds(n, 0u), shared_adds(n, 0u);
    host_walk(assembly.triplets, x, y, plain_adds, shared_adds);
    EXPECT_EQ(y, expected);
    // Each row is added once, plainly, or once per block it spans, atomically.
    for (uint r = 0; r < n; ++r) {
        const uint first = csr[r], last = csr[r + 1];
        if (first == last) {
            EXPECT_EQ(plain_adds[r] + shared_adds[r], 0u) << r;
            continue;
        }
        const uint blocks = ((last - 1) >> 8) - (first >> 8) + 1;
        EXPECT_EQ(plain_adds[r], blocks == 1 ? 1u : 0u) << r;
        EXPECT_EQ(shared_adds[r], blocks == 1 ? 0u : blocks) << r;
    }

    // Device walk.
    test::KernelTestDevice dev;
    auto walk = make_device_walk(dev.device);
    auto triplet_buffer = dev.device.create_buffer<T3>(assembly.triplets.size());
    auto x_buffer = dev.device.create_buffer<float3>(n);
    auto y_buffer = dev.device.create_buffer<float3>(n);
    const std::vector<float3> y_diag = assembly.diagonal_product(x);
    std::vector<float3> y_device(n);
    dev.stream << triplet_buffer.copy_from(assembly.triplets.data()) << x_buffer.copy_from(x.data())
               << y_buffer.copy_from(y_diag.data())
               << walk(triplet_buffer.view(), x_buffer.view(), y_buffer.view()).dispatch(static_cast<uint>(assembly.triplets.size()))
               << y_buffer.copy_to(y_device.data()) << compute::synchronize();
    EXPECT_EQ(y_device, expected);
}

class HessianLayoutProduct : public ::testing::TestWithParam<RandomScene> {};

TEST_P(HessianLayoutProduct, WalkingTheFlagWordsGivesTheDenseProduct) {
    const RandomScene& scene = GetParam();
    HostSimulationData sim = build_scene(scene);
    ASSERT_NO_THROW(Initializer::init_element_adjacency(&sim));

    // The scene exercises what it is meant to: rows across blocks, pieces across warps.
    const auto& info = sim.sa_cgA_offdiag_triplet_info;
    const bool has_shared_row = std::any_of(info.begin(), info.end(), [](const uint3& i) { return i.z & T3::flag_atomic_row; });
    if (scene.must_cross_blocks) {
        EXPECT_TRUE(has_shared_row);
    }
    EXPECT_TRUE(std::any_of(info.begin(), info.end(), [](const uint3& i) {
        return (i.z & T3::flag_segment_end) && !(i.z & T3::flag_in_one_warp);
    }));
    expect_walks_give_dense_product(sim, scene.seed);
}

INSTANTIATE_TEST_SUITE_P(
    RandomScenes, HessianLayoutProduct,
    ::testing::Values(RandomScene{"small_mixed", 1, 24, 2, 30, 15, 10, 5, {}, false},
                      RandomScene{"hub_across_first_block", 2, 210, 1, 20, 10, 6, 2, {{0, 200}}, true},
                      RandomScene{"several_hubs", 3, 400, 3, 150, 60, 40, 10, {{7, 180}, {150, 240}, {399, 120}}, true},
                      RandomScene{"star_of_255", 4, 256, 0, 0, 0, 0, 0, {{100, 255}}, true},
                      RandomScene{"many_bodies", 5, 12, 40, 8, 4, 3, 0, {}, false}),
    [](const ::testing::TestParamInfo<RandomScene>& info) { return std::string(info.param.name); });

// The same check on layouts the Initializer builds from meshes: cloth grids under every
// stretch and bending model together with rigid cubes, so springs, faces, hinges and
// affine bodies share the layout and the larger grids' rows cross slot blocks.
TEST(HessianLayoutProductOnMeshes, InitializerLayoutsGiveTheDenseProduct) {
    using namespace test;
    using Material::ConstitutiveBendingModelCloth;
    using Material::ConstitutiveStretchModelCloth;
    auto cloth = [](ConstitutiveStretchModelCloth stretch, ConstitutiveBendingModelCloth bending) {
        ClothMaterial c;
        c.stretch_model = stretch;
        c.bending_model = bending;
        return c;
    };
    struct Case {
        const char* name;
        std::vector<WorldData> objects;
    };
    const Case cases[] = {
        {"springs_and_hinges", {cloth_grid(9, 0.1f, "g", cloth(ConstitutiveStretchModelCloth::Spring,
                                                                  ConstitutiveBendingModelCloth::DihedralAngle))}},
        {"faces_hinges_and_cubes",
         {cloth_grid(12, 0.1f, "g", cloth(ConstitutiveStretchModelCloth::FEM_BW98, ConstitutiveBendingModelCloth::DihedralAngle)),
          rigid_cube("c1"), rigid_cube("c2")}},
        {"two_cloths_and_a_cube",
         {unit_square("s", cloth(ConstitutiveStretchModelCloth::Spring, ConstitutiveBendingModelCloth::Empty)),
          cloth_grid(20, 0.05f, "g", cloth(ConstitutiveStretchModelCloth::FEM_BW98, ConstitutiveBendingModelCloth::QuadraticBending)),
          rigid_cube("c")}},
    };
    SceneParamsScope params;
    uint seed = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SimScene scene(c.objects);
        ASSERT_GT(scene.sim.sa_cgA_offdiag_triplet.size(), 0u);
        expect_walks_give_dense_product(scene.sim, seed++);
    }
}

}  // namespace
}  // namespace qrl
