// The keyed primitive CSR kernels against a host group-by of the same hits by (task, source
// element): random batches, a table so small that probe runs wrap past its last slot, a
// large batch at the stage's capacity (probe runs below the cap), and adversarial keys
// that all start at one slot (the probe cap raises the overflow flag, which the stage's
// check turns into a fatal error).
#include "support/prp_hit_csr_harness.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace qrl::test {
namespace {

/// The device tables of one keyed-CSR build, read back.
struct KeyedCsrTables {
    std::vector<uint> keys, count, prefix, data, touched_rows;
    uint touched = 0, overflow = 0, fill_failure = 0;
};

/// The raw index word and task of every hit of a batch, and the mesh sizes they refer to.
struct KeyedCsrInput {
    std::vector<uint2> words;
    std::vector<uint> task_ids;
    uint num_verts = 0, num_edges = 0, num_faces = 0;
    uint elements() const { return num_verts + num_edges + num_faces; }
};

/// Builds the keyed CSR with capacity C by the stage's kernel order; the scan of the touched
/// counts is done on the host.
KeyedCsrTables build_keyed_csr(PrpHitCsrHarness& h, const KeyedCsrInput& in, uint C,
                               uint probes = prp_keyed_csr_max_probes) {
    const DevicePRPPrecomputeShaders& k = h.shaders;
    compute::Stream& s = h.kd.stream;
    const uint N = static_cast<uint>(in.words.size());
    const uint Rh = static_cast<uint>(prp_hit_csr_dispatch_size(N));
    auto words = h.upload(in.words);
    auto tasks = h.upload(in.task_ids);
    auto keys = h.kd.device.create_buffer<uint>(C);
    auto count = h.kd.device.create_buffer<uint>(C);
    auto prefix = h.kd.device.create_buffer<uint>(C);
    auto cursors = h.kd.device.create_buffer<uint>(C);
    auto data = h.kd.device.create_buffer<uint>(std::max(N, 1u));
    auto rows = h.kd.device.create_buffer<uint>(Rh);
    auto row_counts = h.kd.device.create_buffer<uint>(Rh);
    auto row_prefix = h.kd.device.create_buffer<uint>(Rh);
    auto flags = h.kd.device.create_buffer<uint>(3);  // touched-row counter, overflow, fill failure
    const auto touched = flags.view(0, 1), overflow = flags.view(1, 1), failure = flags.view(2, 1);
    const uint E = in.elements();
    // Stale values in the cursors of unclaimed slots must not matter.
    s << k.fn_fill_uint(cursors.view(), 7u).dispatch(C);
    s << k.fn_fill_uint(keys.view(), 0xFFFFFFFFu).dispatch(C) << k.fn_clear_uint(count.view()).dispatch(C)
      << k.fn_clear_uint(flags.view()).dispatch(3)
      << k.fn_keyed_csr_insert_count(words.view(), tasks.view(), keys.view(), count.view(), rows.view(), touched,
                                     overflow, in.num_verts, in.num_edges, E, C, N, probes)
             .dispatch(Rh)
      << k.fn_keyed_csr_gather_row_counts(count.view(), rows.view(), row_counts.view(), touched, Rh).dispatch(Rh)
      << compute::synchronize();
    std::vector<uint> counts = h.download(row_counts, Rh);
    std::vector<uint> offsets(Rh);
    std::exclusive_scan(counts.begin(), counts.end(), offsets.begin(), 0u);
    s << row_prefix.copy_from(offsets.data())
      << k.fn_keyed_csr_scatter_row_offsets(prefix.view(), rows.view(), row_prefix.view(), touched, Rh).dispatch(Rh)
      << k.fn_keyed_csr_clear_row_cursors(cursors.view(), rows.view(), touched, Rh).dispatch(Rh)
      << k.fn_keyed_csr_fill(words.view(), tasks.view(), keys.view(), prefix.view(), cursors.view(), data.view(),
                             failure, in.num_verts, in.num_edges, E, C, N, probes)
             .dispatch(Rh)
      << compute::synchronize();
    KeyedCsrTables t;
    t.keys = h.download(keys, C);
    t.count = h.download(count, C);
    t.prefix = h.download(prefix, C);
    t.data = h.download(data, std::max(N, 1u));
    t.touched_rows = h.download(rows, Rh);
    const std::vector<uint> f = h.download(flags, 3);
    t.touched = f[0];
    t.overflow = f[1];
    t.fill_failure = f[2];
    // Positions past the touched rows were gathered as 0.
    for (uint r = t.touched; r < Rh; ++r) EXPECT_EQ(counts[r], 0u) << "row position " << r;
    return t;
}

/// Host group-by of the input: key → sorted hit ids.
PrpKeyedRows group_by_key(const KeyedCsrInput& in) {
    PrpKeyedRows rows;
    for (uint i = 0; i < in.words.size(); ++i) {
        rows[prp_keyed_csr_hit_key(in.words[i], in.task_ids[i], in.num_verts, in.num_edges, in.elements())]
            .push_back(i);
    }
    return rows;
}

/// The rows of the device tables: key → sorted hit ids, over the claimed slots.
PrpKeyedRows device_rows(const KeyedCsrTables& t) {
    PrpKeyedRows rows;
    for (uint s = 0; s < t.keys.size(); ++s) {
        if (t.keys[s] == prp_keyed_csr_empty_slot) continue;
        std::vector<uint>& row = rows[t.keys[s]];
        for (uint i = 0; i < t.count[s]; ++i) row.push_back(t.data[t.prefix[s] + i]);
        std::sort(row.begin(), row.end());
    }
    return rows;
}

/// Everything a complete build promises: the rows equal the group-by, every key is found
/// by the reader's lookup at its row, the touched rows name exactly the claimed slots, no
/// flag is raised.
void expect_complete(const KeyedCsrInput& in, const KeyedCsrTables& t, uint C) {
    const PrpKeyedRows expected = group_by_key(in);
    EXPECT_EQ(device_rows(t), expected);
    EXPECT_EQ(t.touched, expected.size());
    EXPECT_EQ(t.overflow, 0u);
    EXPECT_EQ(t.fill_failure, 0u);
    std::set<uint> claimed;
    for (uint s = 0; s < C; ++s) {
        if (t.keys[s] != prp_keyed_csr_empty_slot) claimed.insert(s);
    }
    EXPECT_EQ(std::set<uint>(t.touched_rows.begin(), t.touched_rows.begin() + t.touched), claimed);
    for (const auto& [key, hits] : expected) {
        const uint row = prp_keyed_csr_find_row(t.keys, key, C);
        ASSERT_NE(row, prp_keyed_csr_empty_slot) << "key " << key;
        EXPECT_EQ(t.keys[row], key);
        EXPECT_EQ(t.count[row], hits.size());
    }
}

/// n random hits over tasks [0, tasks) on a mesh of the given sizes; prims drawn from
/// `spread` values so that keys repeat.
KeyedCsrInput random_input(uint n, uint tasks, uint nv, uint ne, uint nf, uint spread, std::uint32_t seed) {
    std::mt19937 rng(seed);
    KeyedCsrInput in{{}, {}, nv, ne, nf};
    for (uint i = 0; i < n; ++i) {
        const uint type = rng() % 3;
        const uint limit = std::min(spread, type == 0 ? nv : type == 1 ? ne : nf);
        in.words.push_back(prp_hit_word(type, rng() % limit, rng() % 1000));
        in.task_ids.push_back(rng() % tasks);
    }
    return in;
}

/// Any small scene: the keyed CSR kernels read no mesh table, the build of their group does.
PrpHitScene small_scene() { return PrpHitScene({cloth_grid(3, 0.5f)}); }

TEST(PrpKeyedCsrKernels, RowsEqualAHostGroupByOfTheHits) {
    PrpHitCsrHarness h(small_scene());
    struct Case {
        uint n, tasks, spread;
        std::uint32_t seed;
    };
    for (const Case c : {Case{1, 1, 1, 1}, Case{5, 1, 2, 2}, Case{300, 4, 7, 3}, Case{2000, 32, 40, 4},
                         Case{777, 3, 1000, 5}}) {
        SCOPED_TRACE(testing::Message() << "n " << c.n << " tasks " << c.tasks << " spread " << c.spread);
        const KeyedCsrInput in = random_input(c.n, c.tasks, 500, 1400, 900, c.spread, c.seed);
        const uint C = static_cast<uint>(prp_keyed_csr_capacity(c.n));
        expect_complete(in, build_keyed_csr(h, in, C), C);
    }
}

TEST(PrpKeyedCsrKernels, HitsOfOneElementInDifferentTasksFallInDifferentRows) {
    PrpHitCsrHarness h(small_scene());
    KeyedCsrInput in{{uint2(7u, 1u), uint2(7u, 2u), uint2(7u, 3u)}, {0u, 1u, 0u}, 10, 20, 15};
    const KeyedCsrTables t = build_keyed_csr(h, in, 1024);
    expect_complete(in, t, 1024);
    EXPECT_EQ(device_rows(t), (PrpKeyedRows{{7u, {0u, 2u}}, {45u + 7u, {1u}}}));
}

TEST(PrpKeyedCsrKernels, ProbeRunsWrapPastTheLastSlot) {
    PrpHitCsrHarness h(small_scene());
    // Keys whose search starts at the last slot of a 16-slot table, each hit twice: the
    // second and third claim slots 0 and 1.
    constexpr uint C = 16;
    KeyedCsrInput in{{}, {}, 4000, 0, 0};
    std::vector<uint> wrapping;
    for (uint v = 0; v < in.num_verts && wrapping.size() < 3; ++v) {
        if (prp_lowbias32(v) % C == C - 1) wrapping.push_back(v);
    }
    ASSERT_EQ(wrapping.size(), 3u);
    for (const uint v : wrapping) {
        for (int copy = 0; copy < 2; ++copy) {
            in.words.push_back(uint2(v, 0u));
            in.task_ids.push_back(0u);
        }
    }
    const KeyedCsrTables t = build_keyed_csr(h, in, C);
    expect_complete(in, t, C);
    std::set<uint> slots;
    for (const uint v : wrapping) slots.insert(prp_keyed_csr_find_row(t.keys, v, C));
    EXPECT_EQ(slots, (std::set<uint>{C - 1, 0u, 1u}));
}

TEST(PrpKeyedCsrKernels, NoHitsLeaveTheTableEmpty) {
    PrpHitCsrHarness h(small_scene());
    const KeyedCsrInput in{{}, {}, 10, 10, 10};
    const KeyedCsrTables t = build_keyed_csr(h, in, 1024);
    EXPECT_EQ(t.touched, 0u);
    expect_complete(in, t, 1024);
}

TEST(PrpKeyedCsrKernels, LargeBatchAtStageCapacityProbesBelowTheCap) {
    PrpHitCsrHarness h(small_scene());
    // 32 tasks of 4096 hits over a mesh of about 200k elements: the size of a busy batch.
    const KeyedCsrInput in = random_input(32 * 4096, 32, 40000, 120000, 80000, 80000, 11);
    const uint C = static_cast<uint>(prp_keyed_csr_capacity(static_cast<uint>(in.words.size())));
    const KeyedCsrTables t = build_keyed_csr(h, in, C);
    expect_complete(in, t, C);
    uint longest = 0;
    for (uint s = 0; s < C; ++s) {
        if (t.keys[s] == prp_keyed_csr_empty_slot) continue;
        const uint home = prp_lowbias32(t.keys[s]) % C;
        longest = std::max(longest, (s + C - home) % C + 1);
    }
    RecordProperty("longest_probe_run", static_cast<int>(longest));
    EXPECT_LT(longest, prp_keyed_csr_max_probes);
}

/// 70 distinct keys that all start their search at one slot of a 1024-slot table.
KeyedCsrInput colliding_keys() {
    KeyedCsrInput in{{}, {}, 1u << 20, 0, 0};
    const uint home = prp_lowbias32(0u) % 1024u;
    for (uint v = 0; v < in.num_verts && in.words.size() < 70; ++v) {
        if (prp_lowbias32(v) % 1024u != home) continue;
        in.words.push_back(uint2(v, 0u));
        in.task_ids.push_back(0u);
    }
    return in;
}

// Keys that find no slot within the probe cap (64, or a cap forced smaller) raise the
// insertion overflow and the fill failure flags; the stage reads that as the chunk meeting
// the probe cap, not as a broken table.
TEST(PrpKeyedCsrKernels, KeysBeyondTheProbeCapRaiseTheOverflowAndFillFlags) {
    PrpHitCsrHarness h(small_scene());
    const KeyedCsrInput in = colliding_keys();
    ASSERT_EQ(in.words.size(), 70u);
    for (const uint probes : {prp_keyed_csr_max_probes, 5u, 100u}) {
        SCOPED_TRACE(probes);
        const KeyedCsrTables t = build_keyed_csr(h, in, 1024, probes);
        EXPECT_EQ(t.overflow, 1u);
        EXPECT_EQ(t.fill_failure, 1u);
        // The first keys found a slot, as many as the cap (at most 64) lets them.
        EXPECT_EQ(t.touched, std::min(probes, prp_keyed_csr_max_probes));
        const PrpDeviceBatch batch = hit_csr_read_back(70, 1024, 1, t.overflow, t.touched, t.fill_failure);
        prp_check_keyed_csr_results(batch);
        EXPECT_EQ(prp_hit_csr_limit(batch), PrpDeviceLimit::keyed_csr_probes);
    }
    // Below the cap every key of the same input that has a slot is found again.
    KeyedCsrInput few = in;
    few.words.resize(5);
    few.task_ids.resize(5);
    const KeyedCsrTables t = build_keyed_csr(h, few, 1024, 5);
    EXPECT_EQ(t.overflow, 0u);
    EXPECT_EQ(t.fill_failure, 0u);
    expect_complete(few, t, 1024);
}

}  // namespace
}  // namespace qrl::test
