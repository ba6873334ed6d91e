/*
 * Checks how the off-diagonal Hessian slots are laid out and flagged. `triplet_segment_flags`
 * writes each slot's flag word. A slot is a start or an end of its piece, a piece lies within one
 * warp or crosses warps, and a row that spans two blocks of 256 slots is added atomically. Piece
 * ends carry the start lane or warp and the start's position within its block.
 * `init_element_adjacency` builds the per-DOF adjacency, the CSR whose row starts double as slot
 * indices, the per-family offset maps and log lines. It also rejects self adjacency and more than
 * 255 neighbours. `size_host_newton_scratch` and `release_host_newton_scratch` size and free the
 * Newton scratch. `check_triplet_layout` accepts a built layout and aborts on each corruption of
 * it.
 */
#include "Solver/SimulationCore/element_adjacency.h"
#include "Solver/SimulationCore/hessian_layout.h"

#include "support/element_layout_fixtures.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace qrl {
namespace {

using T3 = MatrixTriplet3x3;
using test::LogCapture;
using test::make_layout_record;

constexpr uint kStart = T3::flag_segment_start;
constexpr uint kEnd = T3::flag_segment_end;
constexpr uint kAtomic = T3::flag_atomic_row;
constexpr uint kBlock = T3::flag_has_block;
constexpr uint kWarp = T3::flag_in_one_warp;

// Packs the lane (or warp) from bit 8 and the start's position within its block from bit 16, as
// they appear in a piece end's word.
uint start_fields(uint lane_or_warp, uint position) { return (lane_or_warp << 8) | (position << 16); }

/// DOF `hub` joined by springs to each DOF of `leaves`.
void add_star(HostSimulationData& sim, uint hub, const std::vector<uint>& leaves) {
    for (uint leaf : leaves) sim.stretch_springs.edges.push_back(uint2(hub, leaf));
}

std::vector<uint> range(uint first, uint last) {
    std::vector<uint> r;
    for (uint i = first; i < last; ++i) r.push_back(i);
    return r;
}

// ---- Flag words ----

TEST(TripletSegmentFlags, RowOfFortySlotsFromSlot250) {
    // The row covers slots 250 to 289, 40 slots that cross the block boundary at 256.
    const uint s = 250, e = 289;
    // The first piece [250, 255] lies inside warp 7 (slots 224 to 255), so its start carries the
    // one-warp bit.
    EXPECT_EQ(triplet_segment_flags(250, s, e), kBlock | kStart | kWarp);
    for (uint p = 251; p < 255; ++p) EXPECT_EQ(triplet_segment_flags(p, s, e), kBlock) << p;
    // This piece ends at the block's last slot. Its start lane is 250 % 32 = 26 and its start
    // position 250, and the row spans two blocks, hence the atomic bit.
    EXPECT_EQ(triplet_segment_flags(255, s, e), kBlock | kEnd | kWarp | kAtomic | start_fields(26, 250));
    // The second piece [256, 289] crosses from warp 0 into warp 1 of its block.
    EXPECT_EQ(triplet_segment_flags(256, s, e), kBlock | kStart);
    for (uint p = 257; p < 289; ++p) EXPECT_EQ(triplet_segment_flags(p, s, e), kBlock) << p;
    // The second piece starts at slot 256, which is warp 0 and position 0 of block 1. Since the
    // piece crosses warps, the field holds that warp index rather than a lane.
    EXPECT_EQ(triplet_segment_flags(289, s, e), kBlock | kEnd | kAtomic | start_fields(0, 0));
}

TEST(TripletSegmentFlags, OneSlotAndCrossWarpPieces) {
    // A one-slot row: every role at once.
    EXPECT_EQ(triplet_segment_flags(37, 37, 37), kBlock | kStart | kEnd | kWarp | start_fields(5, 37));
    // A row inside one block that crosses from warp 3 to warp 4.
    EXPECT_EQ(triplet_segment_flags(100, 100, 132), kBlock | kStart);
    EXPECT_EQ(triplet_segment_flags(132, 100, 132), kBlock | kEnd | start_fields(3, 100));
    // A one-slot piece at a block's end of a row that continues: lane 31, start 255, bit 2.
    EXPECT_EQ(triplet_segment_flags(511, 511, 600), kBlock | kStart | kEnd | kWarp | kAtomic | start_fields(31, 255));
}

// ---- Layout of small scenes ----

TEST(HessianLayout, TwoVerticesJoinedByOneSpring) {
    HostSimulationData sim = make_layout_record(2);
    add_star(sim, 0, {1});
    LogCapture log;
    Initializer::init_element_adjacency(&sim);
    // With two DOFs the used length 5 is padded to one block of 256 slots.
    EXPECT_NE(log.text().find("Original Hessian NNZ = 5, Aligned Hessian NNZ = 256"), std::string::npos) << log.text();

    EXPECT_EQ(sim.vert_adj_dofs, (std::vector<std::vector<uint>>{{1}, {0}}));
    // The first num_dof + 1 = 3 words are row starts, followed by the column lists. Row 0
    // therefore starts at slot 3 and row 1 at slot 4, each with one column.
    EXPECT_EQ(sim.vert_adj_dofs_csr, (std::vector<uint>{3, 4, 5, 1, 0}));
    EXPECT_TRUE(sim.sa_cgA_offdiag_triplet.empty());  // Newton scratch, made on demand
    Initializer::size_host_newton_scratch(sim);
    ASSERT_EQ(sim.sa_cgA_offdiag_triplet.size(), 256u);
    ASSERT_EQ(sim.sa_cgA_offdiag_triplet_info.size(), 256u);
    const auto& info = sim.sa_cgA_offdiag_triplet_info;
    // A one-slot row gets the same word as the slot-37 case above: lane and position are both 3.
    EXPECT_EQ(info[3], uint3(0, 1, (8 + 1 + 2 + 16) | (3u << 8) | (3u << 16)));
    EXPECT_EQ(info[4], uint3(1, 0, (8 + 1 + 2 + 16) | (4u << 8) | (4u << 16)));
    // Unused slots, header slots included, hold all-ones indices and a zero flag word.
    for (uint p : {0u, 1u, 2u, 5u, 100u, 255u}) EXPECT_EQ(info[p], uint3(0xFFFFFFFFu, 0xFFFFFFFFu, 0u)) << p;
    // The triplets start as the layout: its index words, zero blocks.
    for (uint p = 0; p < 256; ++p) {
        const T3& t = sim.sa_cgA_offdiag_triplet[p];
        EXPECT_EQ(uint3(t.indices[0], t.indices[1], t.indices[2]), info[p]) << p;
        for (uint k = 0; k < 9; ++k) EXPECT_EQ(t.values[k], 0.0f);
    }
    // Slots 3 and 4, each the first of its row.
    EXPECT_EQ(sim.stretch_springs.offdiag_triplet_offsets, (std::vector<std::uint8_t>{0, 0}));
    // A slot is the row start plus the stored offset, so slot 3 + 0 here and 4 + 0 for the leaf
    // row below.
    EXPECT_EQ(Constitutions::offdiag_triplet_slot(sim.stretch_springs, sim.vert_adj_dofs_csr[0], 0, 0), 3u);
    EXPECT_EQ(Constitutions::offdiag_triplet_slot(sim.stretch_springs, sim.vert_adj_dofs_csr[1], 0, 1), 4u);
    EXPECT_EQ(sim.soft_inertia.offdiag_triplet_offsets, (std::vector<std::uint8_t>{0}));
}

TEST(HessianLayout, RowOfFortySlotsStartingAt250) {
    // 249 DOFs put the first value at slot 250; DOF 0 has the 40 neighbours 1 .. 40.
    HostSimulationData sim = make_layout_record(249);
    // 249 DOFs give 250 row-start words, so row 0's first value lands at slot 250.
    add_star(sim, 0, range(1, 41));
    Initializer::init_element_adjacency(&sim);
    ASSERT_EQ(sim.vert_adj_dofs_csr[0], 250u);
    ASSERT_EQ(sim.vert_adj_dofs_csr[1], 290u);
    const auto& info = sim.sa_cgA_offdiag_triplet_info;
    for (uint p = 250; p <= 289; ++p) {
        EXPECT_EQ(info[p].x, 0u);
        // Row 0's columns 1 to 40 fill its slots in ascending order.
        EXPECT_EQ(info[p].y, p - 249);
        EXPECT_EQ(info[p].z, triplet_segment_flags(p, 250, 289)) << p;
    }
    EXPECT_EQ(info[255].z, kBlock | kEnd | kWarp | kAtomic | start_fields(26, 250));
    EXPECT_EQ(info[289].z, kBlock | kEnd | kAtomic | start_fields(0, 0));
    // Spring i (0, i + 1): row 0 finds column i + 1 at slot 250 + i; the leaf's row holds 0 once.
    for (uint i = 0; i < 40; ++i) {
        // Spring i stores two offsets. Index 2i is its place in row 0, and index 2i + 1 is its
        // place in the leaf's row.
        EXPECT_EQ(sim.stretch_springs.offdiag_triplet_offsets[2 * i], i);  // position i of row 0
        EXPECT_EQ(Constitutions::offdiag_triplet_slot(sim.stretch_springs, sim.vert_adj_dofs_csr[0], i, 0), 250 + i);
        const uint leaf_slot =
            Constitutions::offdiag_triplet_slot(sim.stretch_springs, sim.vert_adj_dofs_csr[i + 1], i, 1);
        // Each leaf row holds only column 0, so its slot is its row start and it carries the
        // one-slot row word.
        EXPECT_EQ(leaf_slot, sim.vert_adj_dofs_csr[i + 1]);
        EXPECT_EQ(info[leaf_slot], uint3(i + 1, 0, triplet_segment_flags(leaf_slot, leaf_slot, leaf_slot)));
    }
}

TEST(HessianLayout, OnlySoftInertiaHasNoBlocks) {
    HostSimulationData sim = make_layout_record(300);
    Initializer::init_element_adjacency(&sim);
    for (const auto& list : sim.vert_adj_dofs) EXPECT_TRUE(list.empty());
    EXPECT_EQ(sim.vert_adj_dofs_csr.size(), 301u);
    // 301 row-start words with no columns are padded up to 512 slots.
    EXPECT_EQ(sim.sa_cgA_offdiag_triplet_info.size(), 512u);
    // Without any off-diagonal element, no slot carries the block bit.
    for (const uint3& i : sim.sa_cgA_offdiag_triplet_info) EXPECT_EQ(i.z & kBlock, 0u);
    EXPECT_EQ(sim.soft_inertia.offdiag_triplet_offsets, (std::vector<std::uint8_t>{0}));
    EXPECT_TRUE(sim.stretch_springs.offdiag_triplet_offsets.empty());
}

TEST(HessianLayout, NeighbourLimitIs255) {
    HostSimulationData accepted = make_layout_record(256);
    add_star(accepted, 0, range(1, 256));
    EXPECT_NO_THROW(Initializer::init_element_adjacency(&accepted));
    EXPECT_EQ(accepted.vert_adj_dofs[0].size(), 255u);

    // The 256th neighbour arrives through a face; the error names the count.
    HostSimulationData refused = make_layout_record(258);
    // Face (0, 256, 257) adds two more neighbours to the 255 already on DOF 0, giving 257.
    add_star(refused, 0, range(1, 256));
    refused.stretch_faces.faces.push_back(uint3(0, 256, 257));
    try {
        Initializer::init_element_adjacency(&refused);
        FAIL() << "a DOF with 257 neighbours was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Adjacent count out of range 257");
    }
}

TEST(HessianLayout, SelfAdjacencyIsRefused) {
    struct Case {
        const char* what;
        void (*add)(HostSimulationData&);
        const char* message;
    };
    const Case cases[] = {
        {"spring", [](HostSimulationData& s) { s.stretch_springs.edges.push_back(uint2(3, 3)); },
         "Constraint topology contains a self adjacency at vertex 3."},
        {"tetrahedron", [](HostSimulationData& s) { s.stress_tets.tets.push_back(uint4(0, 5, 2, 5)); },
         "Constraint topology contains a self adjacency at vertex 5."},
        {"hinge", [](HostSimulationData& s) { s.bending_edges.edges.push_back(uint4(1, 2, 1, 4)); },
         "Constraint topology contains a self adjacency at vertex 1."},
    };
    for (const Case& c : cases) {
        HostSimulationData sim = make_layout_record(6);
        // Each element repeats one DOF, and the message names that DOF.
        c.add(sim);
        try {
            Initializer::init_element_adjacency(&sim);
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.message) << c.what;
        }
    }
}

// ---- Record heads ----

TEST(ElementAdjacency, RecordHeadsOfEachFamily) {
    HostSimulationData sim = make_layout_record(6, 1);  // DOFs 0..5 soft, 6..9 one body
    sim.stretch_springs.edges = {uint2(0, 1), uint2(1, 2)};
    sim.stretch_faces.faces = {uint3(2, 3, 4)};
    sim.bending_edges.edges = {uint4(1, 2, 0, 3)};
    LogCapture log;
    Initializer::init_element_adjacency(&sim);

    // One log line per non-empty family, in head order; the name is padded to 12.
    const std::string text = log.text();
    const std::vector<std::string> lines = {
        "Init constraint Soft Body Inertia: numElement = 6, stride = 1",
        "Init constraint Stretch Spring: numElement = 2, stride = 2",
        "Init constraint Stretch Face: numElement = 1, stride = 3",
        "Init constraint Bending Edge: numElement = 1, stride = 4",
        "Init constraint Affine Body Inertia: numElement = 1, stride = 4",
        "Init constraint Affine Body Orthogonality: numElement = 1, stride = 3",
    };
    // Each search starts where the previous match ended, which also checks the order of the lines.
    std::size_t at = 0;
    for (const auto& line : lines) {
        const std::size_t found = text.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << text;
        at = found + line.size();
    }
    // A family with no elements logs nothing.
    EXPECT_EQ(text.find("Stress Tet"), std::string::npos);

    // The Newton scratch is made on demand, at these lengths.
    for_each_element_family(sim, [](const auto& record) {
        // Before sizing, every Newton scratch member of every family has zero capacity.
        std::remove_cvref_t<decltype(record)>::visit_newton_scratch(
            [&](const auto& m) { EXPECT_EQ(m.capacity(), 0u) << record.log_name; }, record);
    });
    Initializer::size_host_newton_scratch(sim);
    // Two springs of stride 2 give 4 gradients and 2 × 2² = 8 Hessian blocks. Likewise 6 × 1
    // blocks for soft inertia and 1 × 3² blocks for orthogonality.
    EXPECT_EQ(sim.stretch_springs.gradients.size(), 4u);
    EXPECT_EQ(sim.stretch_springs.hessians.size(), 8u);
    EXPECT_TRUE(sim.bending_edges.gradients.empty());  // a hinge keeps rank-one factors instead
    EXPECT_TRUE(sim.bending_edges.hessians.empty());
    EXPECT_EQ(sim.bending_edges.hessian_factors.size(), 1u);
    EXPECT_EQ(sim.soft_inertia.hessians.size(), 6u);
    EXPECT_EQ(sim.abd_orthogonality.hessians.size(), 9u);
    for (const float4x4& f : sim.bending_edges.hessian_factors) EXPECT_EQ(f, float4x4(0.0f));
    EXPECT_TRUE(sim.stress_tets.gradients.empty());
    EXPECT_TRUE(sim.stress_tets.vert_adj_elements.empty());
    EXPECT_TRUE(sim.stress_tets.vert_adj_elements_csr.empty());
    EXPECT_TRUE(sim.stress_tets.offdiag_triplet_offsets.empty());

    // Per-DOF element lists, ascending, and their CSR form.
    const auto& springs = sim.stretch_springs;
    ASSERT_EQ(springs.vert_adj_elements.size(), 10u);
    EXPECT_EQ(springs.vert_adj_elements[1], (std::vector<uint>{0, 1}));
    EXPECT_EQ(springs.vert_adj_elements[2], (std::vector<uint>{1}));
    EXPECT_TRUE(springs.vert_adj_elements[7].empty());
    // The first 11 words are the row starts for the 10 DOFs plus one end. DOF 0 lists spring 0,
    // DOF 1 lists springs 0 and 1, DOF 2 lists spring 1, and the rest are empty.
    EXPECT_EQ(springs.vert_adj_elements_csr,
              (std::vector<uint>{11, 12, 14, 15, 15, 15, 15, 15, 15, 15, 15, 0, 0, 1, 1}));
    EXPECT_EQ(sim.abd_inertia.vert_adj_elements[6], (std::vector<uint>{0}));
    EXPECT_TRUE(sim.abd_orthogonality.vert_adj_elements[6].empty());

    // DOF adjacency merges every family.
    EXPECT_EQ(sim.vert_adj_dofs[1], (std::vector<uint>{0, 2, 3}));
    EXPECT_EQ(sim.vert_adj_dofs[2], (std::vector<uint>{0, 1, 3, 4}));
    EXPECT_EQ(sim.vert_adj_dofs[5], (std::vector<uint>{}));
    // DOF 7 is adjacent to the other DOFs of its body.
    EXPECT_EQ(sim.vert_adj_dofs[7], (std::vector<uint>{6, 8, 9}));
}

TEST(ElementAdjacency, HostNewtonScratchIsReleasedAndSizedAgainOnDemand) {
    HostSimulationData sim = make_layout_record(6, 1);
    sim.stretch_springs.edges = {uint2(0, 1), uint2(1, 2)};
    sim.bending_edges.edges = {uint4(1, 2, 0, 3)};
    Initializer::init_element_adjacency(&sim);
    Initializer::size_host_newton_scratch(sim);
    // A sized copy kept as the reference for sizing again.
    const HostSimulationData built = sim;

    // After release the scratch has no capacity, yet newton_scratch_length still reports the
    // length the record needs.
    Initializer::release_host_newton_scratch(sim);
    for_each_element_family(sim, [](const auto& record) {
        using Record = std::remove_cvref_t<decltype(record)>;
        Record::visit_newton_scratch([&](const auto& m) { EXPECT_EQ(m.capacity(), 0u) << record.log_name; }, record);
        const std::size_t n = element_dofs(record).size();
        // A factored family needs one factor per element and no gradients or Hessian blocks.
        if constexpr (Record::factored_hessian) {
            EXPECT_EQ(Initializer::newton_scratch_length(record, &record.hessian_factors), n);
            EXPECT_EQ(Initializer::newton_scratch_length(record, &record.hessians), 0u);
            EXPECT_EQ(Initializer::newton_scratch_length(record, &record.gradients), 0u);
        } else {
            EXPECT_EQ(Initializer::newton_scratch_length(record, &record.hessians),
                      n * hessian_blocks_per_element(record.stride, record.upper_hessian_blocks));
            EXPECT_EQ(Initializer::newton_scratch_length(record, &record.gradients), n * record.stride);
        }
        // The element CSR is not Newton scratch, so it has no scratch length.
        EXPECT_EQ(Initializer::newton_scratch_length(record, &record.vert_adj_elements_csr), 0u);
    });
    EXPECT_EQ(sim.sa_cgA_offdiag_triplet.capacity(), 0u);
    EXPECT_EQ(sim.sa_cgA_offdiag_triplet_info, built.sa_cgA_offdiag_triplet_info);  // the layout stays

    // Sized again: the lengths and zero contents of the first sizing.
    Initializer::size_host_newton_scratch(sim);
    visit_element_families(
        [](const auto& again, const auto& first) {
            std::remove_cvref_t<decltype(again)>::visit_newton_scratch(
                [&](const auto& a, const auto& f) { EXPECT_EQ(a, f) << again.log_name; }, again, first);
        },
        sim, built);
    ASSERT_EQ(sim.sa_cgA_offdiag_triplet.size(), built.sa_cgA_offdiag_triplet.size());
    for (std::size_t i = 0; i < sim.sa_cgA_offdiag_triplet.size(); ++i) {
        // Compared bytewise, so index words and values must both match the first sizing.
        EXPECT_EQ(std::memcmp(&sim.sa_cgA_offdiag_triplet[i], &built.sa_cgA_offdiag_triplet[i],
                              sizeof(MatrixTriplet3x3)),
                  0)
            << i;
    }

    // Members of the right length keep their contents.
    sim.stretch_springs.hessians[5] = float3x3(2.0f);
    sim.bending_edges.hessian_factors[0] = float4x4(4.0f);
    sim.sa_cgA_offdiag_triplet[1].values[0] = 3.0f;
    Initializer::size_host_newton_scratch(sim);
    EXPECT_EQ(sim.stretch_springs.hessians[5], float3x3(2.0f));
    EXPECT_EQ(sim.bending_edges.hessian_factors[0], float4x4(4.0f));
    EXPECT_EQ(sim.sa_cgA_offdiag_triplet[1].values[0], 3.0f);
}

TEST(ElementAdjacency, OffsetMapsFollowRowMajorPairOrder) {
    HostSimulationData sim = make_layout_record(8, 1);
    sim.stretch_faces.faces = {uint3(4, 0, 6), uint3(1, 2, 3)};
    sim.bending_edges.edges = {uint4(5, 3, 7, 0)};
    Initializer::init_element_adjacency(&sim);
    const auto& info = sim.sa_cgA_offdiag_triplet_info;
    auto expect_pairs = [&](const auto& record, const auto& tuples, uint k, const char* family) {
        // Each element of k DOFs has k(k − 1) ordered off-diagonal pairs.
        ASSERT_EQ(record.offdiag_triplet_offsets.size(), tuples.size() * k * (k - 1)) << family;
        for (std::size_t e = 0; e < tuples.size(); ++e) {
            // q counts pairs row-major over (ii, jj) and skips the diagonal, the same order
            // add_family and the solver assume.
            uint q = 0;
            for (uint ii = 0; ii < k; ++ii)
                for (uint jj = 0; jj < k; ++jj) {
                    if (ii == jj) continue;
                    const uint row_start = sim.vert_adj_dofs_csr[tuples[e][ii]];
                    const uint slot = Constitutions::offdiag_triplet_slot(record, row_start, static_cast<uint>(e), q++);
                    EXPECT_EQ(info[slot].x, tuples[e][ii]) << family << " e" << e << " q" << q;
                    EXPECT_EQ(info[slot].y, tuples[e][jj]) << family << " e" << e << " q" << q;
                    // Every slot an element maps to must carry the block bit.
                    EXPECT_NE(info[slot].z & kBlock, 0u);
                }
        }
    };
    expect_pairs(sim.stretch_faces, sim.stretch_faces.faces, 3, "faces");
    expect_pairs(sim.bending_edges, sim.bending_edges.edges, 4, "hinges");
    expect_pairs(sim.abd_inertia, sim.abd_inertia.dofs, 4, "affine inertia");
    expect_pairs(sim.abd_orthogonality, sim.abd_orthogonality.dofs, 3, "orthogonality");
}

// ---- Layout check ----

/// A valid layout over 260 DOFs with cross-warp pieces, a row across two blocks and a
/// multi-slot one-warp piece: row 3 holds 100 slots [261, 360], rows 4 .. 103 one slot each,
/// row 120 holds 130 slots [461, 590] across slot 512, row 255 four slots [721, 724].
std::pair<std::vector<uint3>, std::vector<uint>> reference_layout() {
    HostSimulationData sim = make_layout_record(260);
    add_star(sim, 3, range(4, 104));
    add_star(sim, 120, range(121, 251));
    add_star(sim, 255, range(256, 260));
    Initializer::init_element_adjacency(&sim);
    return {sim.sa_cgA_offdiag_triplet_info, sim.vert_adj_dofs_csr};
}

/// The first slot p >= from whose flag word has all bits of `with` and none of `without`.
uint find_slot(const std::vector<uint3>& info, uint with, uint without, uint from = 0) {
    // Returns 0 on failure. Slot 0 is a row-start word that never matches, so callers test the
    // result against 0.
    for (uint p = from; p < info.size(); ++p)
        if ((info[p].z & with) == with && (info[p].z & without) == 0) return p;
    ADD_FAILURE() << "no slot with " << with << " without " << without;
    return 0;
}

TEST(HessianLayoutCheck, AcceptsTheBuiltLayout) {
    auto [info, csr] = reference_layout();
    // A built layout passes without aborting.
    Initializer::check_triplet_layout(info, csr);
    EXPECT_NE(find_slot(info, kEnd | kAtomic, 0), 0u);  // the layout holds a row across blocks
    EXPECT_NE(find_slot(info, kEnd, kWarp), 0u);         // and a cross-warp piece
}

TEST(HessianLayoutCheckDeathTest, BrokenLayoutsAreFatal) {
    // The threadsafe style re-runs the test binary for each death check.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* what;
        void (*corrupt)(std::vector<uint3>& info, const std::vector<uint>& csr);
        const char* message;
    };
    using Info = std::vector<uint3>;
    using Csr = std::vector<uint>;
    // Each case breaks one rule of a fresh reference layout. The message is matched as a regular
    // expression, hence the escaped parentheses.
    const Case cases[] = {
        {"end of the one-slot row 4 dropped", [](Info& i, const Csr& csr) { i[csr[4]].z &= ~kEnd; },
         "Last segment not closed"},
        {"start of row 3 dropped", [](Info& i, const Csr& csr) { i[csr[3]].z &= ~kStart; }, "Last segment not started"},
        {"end of row 3 on another row", [](Info& i, const Csr& csr) { i[csr[4] - 1].x = 7; }, "RowIdx not match"},
        {"start of row 255 lost its warp mode", [](Info& i, const Csr& csr) { i[csr[255]].z &= ~kWarp; },
         "Reduce mode not match : 0 - 1 : \\(Triplet Range 721 - 724\\)"},
        {"row 3 claims warp mode",
         [](Info& i, const Csr& csr) {
             // Row 3's slots 261 to 360 span several warps, so setting the one-warp bit on its
             // start and end is inconsistent.
             i[csr[3]].z |= kWarp;
             i[csr[4] - 1].z |= kWarp;
         },
         "Not in the same warp"},
        {"row 255 claims cross-warp mode",
         [](Info& i, const Csr& csr) {
             // Row 255's slots 721 to 724 all lie in warp 22 (704 to 735), so clearing the
             // one-warp bit makes it falsely claim cross-warp mode.
             i[csr[255]].z &= ~kWarp;
             i[csr[256] - 1].z &= ~kWarp;
         },
         "In the same warp"},
        {"wrong lane at the end of row 255", [](Info& i, const Csr& csr) { i[csr[256] - 1].z ^= 1u << 8; },
         "LaneIdx not match!!"},
        {"wrong warp at the end of row 3", [](Info& i, const Csr& csr) { i[csr[4] - 1].z ^= 1u << 8; },
         "WarpIdx not match: startTriplet = 261"},
        {"a block on an offset slot", [](Info& i, const Csr&) { i[2].z = kBlock; }, "Triplet 2 has not been accessed"},
    };
    for (const Case& c : cases) {
        // Every case corrupts its own copy, so one corruption never leaks into the next case.
        auto [info, csr] = reference_layout();
        c.corrupt(info, csr);
        EXPECT_DEATH(Initializer::check_triplet_layout(info, csr), c.message) << c.what;
    }
}

}  // namespace
}  // namespace qrl
