#include "support/contact_scene.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <map>

namespace qrl::test {
namespace {

constexpr uint pad_row = 0xFFFFFFFFu;

/// The merged triplets after the device path: every row occupies one contiguous segment of
/// [0, M) and every slot carries the flag word of its place in that segment; [M, M rounded
/// up to 256) are padding; every raw entry points at a triplet with its own key.
void check_triplet_layout(ContactPipeline& pipe) {
    const auto& h = pipe.host;
    const uint m = h.narrow_phase_count[narrow_phase_slot_triplets];
    const uint n = h.narrow_phase_count[narrow_phase_slot_raw_entries];
    const auto& trip = h.triplet.sa_cgA_contact_offdiag_triplet;
    ASSERT_GE(trip.size(), round_up_to_block(m));
    std::map<uint, std::pair<uint, uint>> segment;  // row -> [first, last]
    for (uint p = 0; p < m; ++p) {
        const uint row = trip[p].indices[0];
        auto [it, inserted] = segment.try_emplace(row, p, p);
        if (!inserted) {
            ASSERT_EQ(it->second.second + 1, p) << "row " << row << " is not contiguous";
            it->second.second = p;
        }
    }
    for (uint p = 0; p < m; ++p) {
        const auto [s, e] = segment.at(trip[p].indices[0]);
        EXPECT_EQ(trip[p].indices[2], triplet_segment_flags(p, s, e)) << "slot " << p;
    }
    for (uint p = m; p < round_up_to_block(m); ++p) {
        EXPECT_EQ(trip[p].indices[0], pad_row);
        EXPECT_EQ(trip[p].indices[1], pad_row);
        EXPECT_EQ(trip[p].indices[2], 0u);
        EXPECT_EQ(matrix_triplet_block(trip[p]), float3x3(0.0f));
    }
    const auto words = pipe.download(pipe.record.triplet.sa_cgA_contact_offdiag_triplet_indices, n);
    const auto slots = pipe.download(pipe.record.triplet.sa_cgA_contact_offdiag_triplet_property, n);
    for (uint e = 0; e < n; ++e) {
        ASSERT_LT(slots[e], m);
        EXPECT_EQ(trip[slots[e]].indices[0], words[e].x & 0x0FFFFFFFu);
        EXPECT_EQ(trip[slots[e]].indices[1], words[e].y & 0x0FFFFFFFu);
    }
}

TEST(ContactTriplets, RandomPairListsGiveFlaggedRowSegmentsAndSlotsOfTheirKeys) {
    std::mt19937 rng(21);
    ContactPipeline pipe;
    for (const uint num_pairs : {1u, 40u, 700u}) {
        for (const float body_probability : {0.0f, 0.5f}) {
            SCOPED_TRACE(testing::Message() << num_pairs << " pairs, body probability " << body_probability);
            ContactScene s = make_contact_scene(120, 4, 6, rng);
            add_random_pairs(s, num_pairs, {4, 8}, body_probability, rng);
            pipe.load(s);
            pipe.run_device();
            check_triplet_layout(pipe);
        }
    }
}

/// n disjoint soft point–triangle pairs (4i; 4i + 1, 4i + 2, 4i + 3): every one of the 4n
/// rows has exactly three columns, so row r occupies slots [3r, 3r + 2].
ContactScene disjoint_point_triangles(uint n, std::mt19937& rng) {
    ContactScene s = make_contact_scene(4 * n, 0, 0, rng);
    for (uint i = 0; i < n; ++i) s.pairs.push_back(make_contact_pair(4, uint4(4 * i, 4 * i + 1, 4 * i + 2, 4 * i + 3), rng));
    return s;
}

struct FlagCase {
    const char* name;
    uint num_pairs;
    uint first_slot;
    std::vector<uint> flags;
};

TEST(ContactTriplets, FlagWordsOfRowSegments) {
    const std::vector<FlagCase> cases = {
        // Row 5 (a triangle vertex of the second pair) occupies [15, 17], inside one warp.
        {"three columns inside one warp", 2, 15, {8 | 1 | 16, 8, 8 | 2 | 16 | (15u << 8) | (15u << 16)}},
        // Row 10 occupies [30, 32]: it starts in warp 0 and ends in warp 1.
        {"segment across a warp boundary", 3, 30, {8 | 1, 8, 8 | 2 | (0u << 8) | (30u << 16)}},
        // Row 85 occupies [255, 257]: one slot in block 0, two in block 1, both ends atomic.
        {"segment across the 256 boundary",
         22,
         255,
         {8 | 1 | 2 | 4 | 16 | (31u << 8) | (255u << 16), 8 | 1 | 16, 8 | 2 | 4 | 16 | (0u << 8) | (0u << 16)}},
    };
    std::mt19937 rng(4);
    ContactPipeline pipe;
    for (const FlagCase& c : cases) {
        SCOPED_TRACE(c.name);
        const ContactScene s = disjoint_point_triangles(c.num_pairs, rng);
        pipe.load(s);
        pipe.run_device();
        const auto& trip = pipe.host.triplet.sa_cgA_contact_offdiag_triplet;
        ASSERT_EQ(pipe.host.narrow_phase_count[narrow_phase_slot_triplets], 12 * c.num_pairs);
        const uint row = c.first_slot / 3;
        for (uint k = 0; k < c.flags.size(); ++k) {
            EXPECT_EQ(trip[c.first_slot + k].indices[0], row);
            EXPECT_EQ(trip[c.first_slot + k].indices[2], c.flags[k]) << "slot " << c.first_slot + k;
        }
        check_triplet_layout(pipe);
    }
}

TEST(ContactTriplets, ThreeHundredTripletsArePaddedTo512) {
    std::mt19937 rng(8);
    ContactScene s = make_contact_scene(300, 0, 0, rng);
    for (uint i = 0; i < 150; ++i) s.pairs.push_back(make_contact_pair(1, uint4(2 * i, 0, 2 * i + 1, 0), rng));
    ContactPipeline pipe;
    pipe.load(s);
    pipe.run_device();
    ASSERT_EQ(pipe.host.narrow_phase_count[narrow_phase_slot_triplets], 300u);
    EXPECT_GE(pipe.record.triplet.sa_cgA_contact_offdiag_triplet.size(), 556u);
    check_triplet_layout(pipe);
    const auto& trip = pipe.host.triplet.sa_cgA_contact_offdiag_triplet;
    EXPECT_EQ(trip[511].indices[0], pad_row);
    EXPECT_EQ(trip[299].indices[2] & MatrixTriplet3x3::flag_has_block, MatrixTriplet3x3::flag_has_block);
}

TEST(ContactTriplets, OneMergedTripletDownloadsAWholeBlock) {
    std::mt19937 rng(2);
    ContactScene s = make_contact_scene(4, 0, 0, rng);
    s.pairs.push_back(make_contact_pair(1, uint4(0, 0, 1, 0), rng));
    ContactPipeline pipe;
    pipe.load(s);
    // A single raw entry (row 0 on side A, column 1 on side B) written by hand.
    const uint2 words(0u, 1u | 0x80000000u);
    const uint info = 0u | (1u << 30);
    pipe.host.narrow_phase_count[narrow_phase_slot_raw_entries] = 1;
    auto& t = pipe.record.triplet;
    pipe.dev.stream << t.sa_cgA_contact_offdiag_triplet_indices.view(0, 1).copy_from(&words)
                    << t.sa_triplet_info.view(0, 1).copy_from(&info)
                    << pipe.record.narrow_phase_count.copy_from(pipe.host.narrow_phase_count.data());
    pipe.detector.device_sort_contact_triplet(pipe.dev.stream);
    ASSERT_EQ(pipe.host.narrow_phase_count[narrow_phase_slot_triplets], 1u);
    resize_collision_buffers(pipe.dev.device, pipe.dev.stream, pipe.record, pipe.host, 0);
    pipe.detector.device_assemble_contact_triplet(pipe.dev.stream, pipe.model_x.view(), s.num_verts_soft);

    const std::size_t capacity = t.sa_cgA_contact_offdiag_triplet.size();
    ASSERT_GT(capacity, 256u);
    MatrixTriplet3x3 sentinel = make_matrix_triplet(7u, 7u, 7u, float3x3(7.0f));
    pipe.host.triplet.sa_cgA_contact_offdiag_triplet.assign(3, sentinel);
    qrl_test::LogCapture log;
    download_contact_triplet(pipe.dev.stream, pipe.record, pipe.host);
    EXPECT_TRUE(log.contains(fmt::format("Resize host contact triplet buffer to {}", capacity)));
    const auto& trip = pipe.host.triplet.sa_cgA_contact_offdiag_triplet;
    ASSERT_EQ(trip.size(), capacity);
    EXPECT_EQ(trip[0].indices[0], 0u);
    EXPECT_EQ(trip[0].indices[1], 1u);
    EXPECT_EQ(trip[0].indices[2], 8u | 1u | 2u | 16u);
    // Weights (1, −1) of a point–point pair: the block is −H.
    const Eigen::Matrix3d h = oracle_pair_hessian(s.pairs[0]);
    const float3x3 block = matrix_triplet_block(trip[0]);
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r) EXPECT_NEAR(block[c][r], -h(r, c), 1e-5 * (1.0 + h.norm()));
    for (uint p = 1; p < 256; ++p) EXPECT_EQ(trip[p].indices[0], pad_row) << p;
    // Past the first block nothing was copied: the resized mirror holds zeros there.
    EXPECT_EQ(trip[256].indices[2], 0u);
    EXPECT_EQ(trip[256].indices[0], 0u);
}

TEST(ContactTriplets, NoRawEntriesLeaveTheCountsAlone) {
    std::mt19937 rng(6);
    ContactScene s = make_contact_scene(10, 0, 0, rng);
    ContactPipeline pipe;
    pipe.load(s);
    pipe.run_device();
    EXPECT_EQ(pipe.host.narrow_phase_count[narrow_phase_slot_raw_entries], 0u);
    EXPECT_EQ(pipe.host.narrow_phase_count[narrow_phase_slot_triplets], 0u);
}

// An affine body touched by more cloth vertices than a 16-bit rank can number: each of its
// four DOF rows holds over 70,000 merged triplets. The ranks must neither wrap nor alias
// slots: every raw entry still reaches a triplet of its own key and the product is exact.
TEST(ContactTriplets, RowsBeyondSixteenBitRanksKeepTheirTriplets) {
    std::mt19937 rng(13);
    const uint num_soft = 70000;
    ContactScene s = make_contact_scene(num_soft, 1, 3, rng);
    for (uint v = 0; v < num_soft; ++v) {
        s.pairs.push_back(make_contact_pair(4, uint4(v, s.body_vertex(0, 0), s.body_vertex(0, 1), s.body_vertex(0, 2)), rng));
    }
    ContactPipeline pipe;
    pipe.load(s);
    pipe.run_device();
    const auto counts = pipe.download(pipe.record.pervert_collision_count2, s.num_dof());
    EXPECT_GT(counts[num_soft], 65536u);
    check_triplet_layout(pipe);
    // The body rows sum 70,000 float products; an aliased slot would be off by O(1).
    const std::vector<float3> x = random_vectors(s.num_dof(), rng);
    const auto expected = oracle_contact_product(s, x, true, true);
    EXPECT_LT(relative_max_error(pipe.product(x, true), expected), 1e-3);
    EXPECT_LT(relative_max_error(pipe.device_product(x), expected), 1e-3);
}

}  // namespace
}  // namespace qrl::test
