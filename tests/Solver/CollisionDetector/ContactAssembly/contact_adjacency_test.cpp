#include "support/contact_scene.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

namespace qrl::test {
namespace {

constexpr uint soft = soft_vertex_body;

CollisionPairTemplate typed_pair(uint type, uint4 idx) {
    CollisionPairTemplate p;
    p.indices = idx;
    CollisionPair::set_pair_type(p, type);
    return p;
}

struct DofEntryCase {
    const char* name;
    uint type;
    uint4 idx;
    uint2 bodies;
    std::vector<uint> words;
    uint count_a;
};

TEST(ContactAdjacency, PairDofEntryWords) {
    const uint f = 100;  // first affine DOF
    const std::vector<DofEntryCase> cases = {
        {"soft point-triangle", 4, {7, 1, 2, 3}, {soft, soft}, {7, 1 | 0x40000000u, 2 | 0x80000000u, 3 | 0xC0000000u}, 1},
        {"soft point, triangle on body 2", 4, {7, 50, 51, 52}, {soft, 2},
         {7, f + 8, (f + 9) | 0x10000000u, (f + 10) | 0x20000000u, (f + 11) | 0x30000000u}, 1},
        {"soft edge-edge", 8, {4, 5, 6, 9}, {soft, soft}, {4, 5 | 0x40000000u, 6 | 0x80000000u, 9 | 0xC0000000u}, 2},
        {"edge-edge between bodies 0 and 1", 8, {40, 41, 60, 61}, {0, 1},
         {f, (f + 1) | 0x10000000u, (f + 2) | 0x20000000u, (f + 3) | 0x30000000u, f + 4, (f + 5) | 0x10000000u,
          (f + 6) | 0x20000000u, (f + 7) | 0x30000000u},
         4},
        {"soft point-point", 1, {3, 99, 8, 99}, {soft, soft}, {3, 8 | 0x80000000u}, 1},
        {"soft point-edge", 2, {3, 99, 8, 9}, {soft, soft}, {3, 8 | 0x80000000u, 9 | 0xC0000000u}, 1},
        {"no type", 0, {3, 4, 5, 6}, {soft, soft}, {}, 0},
        {"two type bits", 12, {3, 4, 5, 6}, {soft, soft}, {}, 0},
    };
    for (const DofEntryCase& c : cases) {
        SCOPED_TRACE(c.name);
        const PairDofEntries e = get_pair_dof_entries(typed_pair(c.type, c.idx), c.bodies, f);
        ASSERT_EQ(e.count(), c.words.size());
        EXPECT_EQ(e.count_a, c.count_a);
        for (uint i = 0; i < e.count(); ++i) EXPECT_EQ(e.word[i], c.words[i]) << "entry " << i;
    }
}

/// (pair, row word, column word, group code) of a raw entry.
using RawEntry = std::tuple<uint, uint, uint, uint>;

/// The raw entries a pair must produce, from the side tables: every ordered pair of its DOF
/// entries, the group telling on which side row and column lie.
std::vector<RawEntry> expected_raw_entries(const ContactScene& s) {
    std::vector<RawEntry> out;
    for (uint p = 0; p < s.pairs.size(); ++p) {
        const CollisionPairTemplate& pair = s.pairs[p];
        const uint type = CollisionPair::pair_type_from_indices(pair);
        const uint4 idx = CollisionPair::mask_pair_indices(pair);
        const std::vector<uint> slots_a = type == 8 ? std::vector<uint>{0, 1} : std::vector<uint>{0};
        const std::vector<uint> slots_b = type == 4 ? std::vector<uint>{1, 2, 3}
                                          : type == 1 ? std::vector<uint>{2}
                                                      : std::vector<uint>{2, 3};
        std::vector<std::pair<uint, uint>> words;  // (word, side)
        const auto side = [&](const std::vector<uint>& slots, uint side_index) {
            const uint body = s.body_id[idx[static_cast<int>(slots[0])]];
            if (body == soft) {
                for (uint slot : slots) words.emplace_back(idx[static_cast<int>(slot)] | (slot << 30), side_index);
            } else {
                for (uint k = 0; k < 4; ++k) words.emplace_back((s.num_verts_soft + 4 * body + k) | (k << 28), side_index);
            }
        };
        side(slots_a, 0);
        side(slots_b, 1);
        for (const auto& [wi, si] : words)
            for (const auto& [wj, sj] : words)
                if (wi != wj) out.emplace_back(p, wi, wj, 2 * si + sj);
    }
    std::sort(out.begin(), out.end());
    return out;
}

/// Count of the raw entries of the scene's pairs, and download of the counters.
void count_adjacency(ContactPipeline& pipe, const ContactScene& s) {
    pipe.detector.prescan_pervert_adj_list(pipe.dev.device, pipe.dev.stream, pipe.body_id.view(), s.num_verts_soft);
    pipe.download_counts();
}

/// Count, download, growth and fill of the raw entries of the scene's pairs.
void build_adjacency(ContactPipeline& pipe, const ContactScene& s) {
    count_adjacency(pipe, s);
    pipe.detector.resize_buffers(pipe.dev.device, pipe.dev.stream);
    pipe.detector.construct_pervert_adj_list(pipe.dev.stream, pipe.body_id.view(), s.num_verts_soft);
    pipe.dev.stream << compute::synchronize();
}

struct RandomPairsCase {
    const char* name;
    uint num_verts_soft;
    uint num_bodies;
    uint num_pairs;
    float body_probability;
    uint workers;  // 0: all
};

/// True when the first block of the count and the fill meets more distinct DOFs than its
/// table holds, on the calling thread's scheduler.
bool first_block_overflows(const ContactScene& s) {
    const uint per_thread = pairs_per_thread(static_cast<uint>(s.pairs.size()));
    std::vector<char> seen(s.num_dof(), 0);
    uint distinct = 0;
    for (uint p = 0; p < std::min<std::size_t>(s.pairs.size(), std::size_t(compute::block_size) * per_thread); ++p) {
        const uint4 idx = CollisionPair::mask_pair_indices(s.pairs[p]);
        for_each_pair_entry(s.pairs[p], uint2(s.body_id[idx.x], s.body_id[idx.z]), s.model_x, s.num_verts_soft,
                            [&](uint d, float, bool) {
                                distinct += seen[d] == 0 ? 1u : 0u;
                                seen[d] = 1;
                            });
    }
    return distinct > adjacency_dof_table_capacity;
}

// Every raw entry once, in its row's range, against the side-table oracle. One pipeline
// runs all cases in turn, so a case also reuses what the one before it left (counters,
// offsets, the per-block shares, grown for the large case and then used for fewer blocks).
// With one worker a block takes thousands of random pairs: more distinct DOFs than its
// table holds, so part of each row is reserved pair by pair after the blocks' shares.
TEST(ContactAdjacency, RandomPairsMixingSoftVerticesAndAffineBodies) {
    std::mt19937 rng(11);
    ContactPipeline pipe;
    const std::vector<RandomPairsCase> cases = {
        {"soft only", 40, 3, 300, 0.0f, 0},
        {"soft and bodies", 40, 3, 300, 0.4f, 0},
        {"one worker, tables overflow", 40000, 100, 20000, 0.3f, 1},
        {"bodies only", 40, 3, 300, 1.0f, 0},
        {"all workers, many blocks", 40000, 100, 20000, 0.3f, 0},
    };
    for (const RandomPairsCase& c : cases) {
        SCOPED_TRACE(c.name);
        compute::Scheduler scheduler(c.workers);
        scheduler.bind();
        ContactScene s = make_contact_scene(c.num_verts_soft, c.num_bodies, 6, rng);
        add_random_pairs(s, c.num_pairs, {1, 2, 4, 8}, c.body_probability, rng);
        if (c.workers == 1) {
            ASSERT_TRUE(first_block_overflows(s));
        }
        pipe.load(s);
        build_adjacency(pipe, s);

        const std::vector<RawEntry> expected = expected_raw_entries(s);
        const uint n = pipe.host.narrow_phase_count[narrow_phase_slot_raw_entries];
        ASSERT_EQ(n, expected.size());
        const auto& t = pipe.record.triplet;
        const auto words = pipe.download(t.sa_cgA_contact_offdiag_triplet_indices, n);
        const auto info = pipe.download(t.sa_triplet_info, n);
        const auto counts = pipe.download(pipe.record.pervert_collision_count, s.num_dof());
        const auto offsets = pipe.download(pipe.record.pervert_adj_offsets, s.num_dof());

        std::vector<RawEntry> got;
        for (uint e = 0; e < n; ++e) got.emplace_back(info[e] & 0x3FFFFFFFu, words[e].x, words[e].y, info[e] >> 30);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, expected);

        // Row d's entries fill [offsets[d], offsets[d] + counts[d]); the ranges tile [0, n).
        std::vector<uint> owner(n, ~0u);
        for (uint d = 0; d < s.num_dof(); ++d) {
            for (uint e = offsets[d]; e < offsets[d] + counts[d]; ++e) {
                ASSERT_LT(e, n);
                EXPECT_EQ(owner[e], ~0u) << "overlapping rows";
                owner[e] = d;
                EXPECT_EQ(words[e].x & 0x0FFFFFFFu, d);
            }
        }
        EXPECT_EQ(std::count(owner.begin(), owner.end(), ~0u), 0);
    }
}

TEST(ContactAdjacency, SharedVertexAddsTheCountsOfBothPairs) {
    std::mt19937 rng(3);
    ContactScene s = make_contact_scene(10, 0, 0, rng);
    s.pairs.push_back(make_contact_pair(4, uint4(0, 1, 2, 3), rng));
    s.pairs.push_back(make_contact_pair(8, uint4(0, 1, 4, 5), rng));
    ContactPipeline pipe;
    pipe.load(s);
    count_adjacency(pipe, s);
    const auto counts = pipe.download(pipe.record.pervert_collision_count, s.num_dof());
    EXPECT_EQ(pipe.host.narrow_phase_count[narrow_phase_slot_raw_entries], 24u);
    EXPECT_EQ(counts[0], 6u);  // 3 + 3, two entries for column 1
    EXPECT_EQ(counts[1], 6u);
    EXPECT_EQ(counts[2], 3u);
    EXPECT_EQ(counts[4], 3u);
    EXPECT_EQ(counts[6], 0u);
}

TEST(ContactAdjacency, NoPairsGiveZeroOffsetsAndNoEntries) {
    std::mt19937 rng(5);
    ContactScene s = make_contact_scene(600, 0, 0, rng);
    ContactPipeline pipe;
    pipe.load(s);
    // Offsets left from an earlier iteration are all rewritten.
    std::vector<uint> stale(s.num_dof(), 7u);
    pipe.dev.stream << pipe.record.pervert_adj_offsets.view(0, s.num_dof()).copy_from(stale.data());
    pipe.detector.prescan_pervert_adj_list(pipe.dev.device, pipe.dev.stream, pipe.body_id.view(), s.num_verts_soft);
    pipe.detector.construct_pervert_adj_list(pipe.dev.stream, pipe.body_id.view(), s.num_verts_soft);
    pipe.download_counts();
    EXPECT_EQ(pipe.host.narrow_phase_count[narrow_phase_slot_raw_entries], 0u);
    const auto offsets = pipe.download(pipe.record.pervert_adj_offsets, s.num_dof());
    EXPECT_TRUE(std::all_of(offsets.begin(), offsets.end(), [](uint o) { return o == 0u; }));
}

TEST(ContactAdjacency, PairOfAVertexWithItselfIsReportedAndSkipped) {
    std::mt19937 rng(9);
    ContactScene s = make_contact_scene(8, 0, 0, rng);
    s.pairs.push_back(make_contact_pair(4, uint4(2, 3, 2, 4), rng));
    s.pairs.push_back(make_contact_pair(1, uint4(5, 0, 6, 0), rng));
    ContactPipeline pipe;
    pipe.load(s);
    qrl_test::LogCapture log;
    build_adjacency(pipe, s);
    pipe.dev.stream << compute::synchronize();
    EXPECT_TRUE(log.contains("Invalid contact pair detect from narrow phase!"));
    ASSERT_EQ(pipe.host.narrow_phase_count[narrow_phase_slot_raw_entries], 2u);
    const auto info = pipe.download(pipe.record.triplet.sa_triplet_info, 2);
    EXPECT_EQ(info[0] & 0x3FFFFFFFu, 1u);
    EXPECT_EQ(info[1] & 0x3FFFFFFFu, 1u);
}

// The fill finds each block's shares under the block's index in the count's runs of
// pairs: a fill over a pair count the count did not see would write into other rows.
TEST(ContactAdjacencyDeathTest, FillOfAnotherPairCountThanTheCountIsFatal) {
    std::mt19937 rng(13);
    ContactScene s = make_contact_scene(10, 0, 0, rng);
    s.pairs.push_back(make_contact_pair(4, uint4(0, 1, 2, 3), rng));
    s.pairs.push_back(make_contact_pair(8, uint4(4, 5, 6, 7), rng));
    ContactPipeline pipe;
    pipe.load(s);
    count_adjacency(pipe, s);
    pipe.host.narrow_phase_count[narrow_phase_slot_pairs] = 1;
    EXPECT_DEATH(pipe.detector.construct_pervert_adj_list(pipe.dev.stream, pipe.body_id.view(), s.num_verts_soft),
                 "fill over 1 pairs after a count over 2");
}

}  // namespace
}  // namespace qrl::test
