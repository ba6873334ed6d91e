/*
 * Tests the narrow-phase detector on a compute device: counter resets, capacity checks when counts
 * are downloaded, the iteration-zero friction snapshot, list download, chunked dispatch of very
 * large thread counts and the grow-and-rerun loop. A Detector fixture allocates host and device
 * collision records and compiles the detector's kernels. Tests write device counters directly with
 * set_counts, call detector methods, then read buffers back with download. The shared SceneParams
 * object's current_nonlinear_iter selects the iteration-zero or later-iteration behaviour. Growth
 * is driven either by a real broad phase over a cloth or by PairStage, a kernel that appends
 * tagged pairs.
 */
#include "Solver/CollisionDetector/NarrowPhase/narrow_phase.h"

#include "Compute/atomic.h"
#include "Solver/SimulationCore/scene_params.h"
#include "support/broad_phase_harness.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>

namespace qrl::test {
namespace {

using CollisionPair::CollisionPairTemplate;

// The detector over a device and host collision record sized as the solver sizes them.
struct Detector {
    // Registered through set_scene_params_ptr in the constructor, so writing
    // current_nonlinear_iter here changes how the detector's resets and snapshots behave in the
    // tests below.
    std::shared_ptr<SceneParams> params = std::make_shared<SceneParams>();
    KernelTestDevice own_device;
    // Bound to a caller's device when one is given, otherwise to own_device; own_device is
    // declared first, so it is already constructed when kd binds to it.
    KernelTestDevice& kd;
    HostCollisionData host;
    DeviceCollisionData dev;
    NarrowPhasesDetector detector;

    // The host record is allocated first because the device count buffers are allocated from it,
    // and the pair lists follow; the detector is compiled only after its record pointers are set.
    Detector(uint nv, uint nf, uint ne, uint nd, KernelTestDevice* shared = nullptr)
        : kd(shared != nullptr ? *shared : own_device) {
        set_scene_params_ptr(params);
        allocate_collision_data(host, kd.device, nv, nf, ne, nd);
        allocate_collision_count_buffers(dev, kd.device, host);
        allocate_collision_pair_data(host, kd.device, nv, nf, ne, nd, false, true);
        allocate_collision_pair_buffers(dev, kd.device, nv, nf, ne, nd, true, true);
        // These point at members of this object, so a Detector must stay where it was built: a
        // copy would keep pointers into the original.
        detector.collision_data = &dev;
        detector.host_collision_data = &host;
        AsyncCompiler compiler(kd.device);
        detector.compile(compiler);
    }

    // Only a pointer is passed, so the vector must hold at least as many values as the buffer;
    // synchronizing makes the write land before the next detector call reads it.
    void set_counts(compute::Buffer<uint>& counts, const std::vector<uint>& values) {
        kd.stream << counts.copy_from(values.data()) << compute::synchronize();
    }
};

// At iteration 0 every reset zeroes all slots; at a later iteration the narrow reset starts slot 0
// at the stored friction pair count instead of zero.
TEST(NarrowPhasesDetector, ResetsClearCountersAndKeepTheFrictionHeadAfterIterationZero) {
    Detector t(10, 8, 20, 14);
    // Slot counts follow the buffers: 8 broad slots, 12 narrow slots, and 14 per pervert buffer,
    // matching nd.
    t.set_counts(t.dev.broad_phase_count, std::vector<uint>(8, 9u));
    t.set_counts(t.dev.narrow_phase_count, std::vector<uint>(12, 9u));
    t.set_counts(t.dev.pervert_collision_count, std::vector<uint>(14, 3u));
    t.set_counts(t.dev.pervert_collision_count2, std::vector<uint>(14, 4u));
    // Five kept pairs; the iteration-zero resets above leave this value in place for the check at
    // iteration 2.
    t.set_counts(t.dev.friction_pair_count, {5u});
    t.detector.reset_broadphase_count(t.kd.stream);
    t.detector.reset_narrowphase_count(t.kd.stream);
    t.detector.reset_pervert_collision_count(t.kd.stream);
    EXPECT_EQ(download(t.kd, t.dev.broad_phase_count), std::vector<uint>(8, 0u));
    EXPECT_EQ(download(t.kd, t.dev.narrow_phase_count), std::vector<uint>(12, 0u));
    EXPECT_EQ(download(t.kd, t.dev.pervert_collision_count), std::vector<uint>(14, 0u));
    EXPECT_EQ(download(t.kd, t.dev.pervert_collision_count2), std::vector<uint>(14, 0u));

    // Expected result: slot 0 becomes 5, the friction head, and the other 11 slots become 0, so
    // new pairs are appended after the head.
    t.params->current_nonlinear_iter = 2;
    t.set_counts(t.dev.narrow_phase_count, std::vector<uint>(12, 9u));
    t.detector.reset_narrowphase_count(t.kd.stream);
    std::vector<uint> expected(12, 0u);
    expected[0] = 5;
    EXPECT_EQ(download(t.kd, t.dev.narrow_phase_count), expected);

    // download_energy returns the first two of the four floats as a pair, and reset_energy zeroes
    // those two.
    t.kd.stream << t.dev.contact_energy.copy_from(std::vector<float>{1, 2, 3, 4}.data());
    EXPECT_EQ(t.detector.download_energy(t.kd.stream), std::make_pair(1.0f, 2.0f));
    t.detector.reset_energy(t.kd.stream);
    EXPECT_EQ(t.detector.download_energy(t.kd.stream), std::make_pair(0.0f, 0.0f));
}

// A count equal to capacity fits and one more fails, so the bound is inclusive; narrow slot 2 is
// not checked at all.
TEST(NarrowPhasesDetector, CountDownloadsTestEachListAgainstItsCapacity) {
    // Every list starts with one block: vf, ee and ef hold 256 pairs, and so do the contact
    // list, the ef pairs, the raw entries and the merged triplets.
    Detector t(10, 8, 20, 14);
    struct Case {
        uint slot;
        uint count;
        bool fits;
    };
    // Each case sets one slot and leaves the rest zero; the all-zero case must also report
    // success.
    for (const Case c : {Case{2, 256, true}, Case{2, 257, false}, Case{3, 256, true}, Case{3, 257, false},
                         Case{4, 256, true}, Case{4, 257, false}, Case{0, 0, true}}) {
        std::vector<uint> counts(8, 0u);
        counts[c.slot] = c.count;
        t.set_counts(t.dev.broad_phase_count, counts);
        EXPECT_EQ(t.detector.download_broadphase_collision_count(t.kd.stream), c.fits) << c.slot << " " << c.count;
        // The host mirror receives all eight slots whether or not the check passes.
        EXPECT_EQ(t.host.broad_phase_count, counts);
    }
    for (const Case c : {Case{0, 256, true}, Case{0, 257, false}, Case{1, 256, true}, Case{1, 257, false},
                         Case{4, 256, true}, Case{4, 257, false}, Case{5, 256, true}, Case{5, 257, false},
                         Case{2, 100000, true}}) {
        std::vector<uint> counts(12, 0u);
        counts[c.slot] = c.count;
        t.set_counts(t.dev.narrow_phase_count, counts);
        EXPECT_EQ(t.detector.download_narrowphase_collision_count(t.kd.stream), c.fits) << c.slot << " " << c.count;
    }
}

// The snapshot copies narrow slot 0 into friction_pair_count only at iteration 0; at iteration 1
// the stored 3 must survive although slot 0 now reads 7.
TEST(NarrowPhasesDetector, SnapshotAtIterationZeroOnlyAndListDownload) {
    Detector t(10, 8, 20, 14);
    t.set_counts(t.dev.narrow_phase_count, {3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    t.detector.snapshot_friction_pair_count(t.kd.stream);
    t.kd.stream.synchronize();
    // Read through the host mirror, which the snapshot fills once the stream is synchronized.
    EXPECT_EQ(t.host.friction_pair_count[0], 3u);
    t.params->current_nonlinear_iter = 1;
    t.set_counts(t.dev.narrow_phase_count, {7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    t.detector.snapshot_friction_pair_count(t.kd.stream);
    t.kd.stream.synchronize();
    // Read from the device buffer, because the point is that iteration 1 did not overwrite it.
    EXPECT_EQ(download(t.kd, t.dev.friction_pair_count)[0], 3u);

    // No pairs: nothing downloaded. Three pairs: the host lists grow to three entries.
    t.host.narrow_phase_count[0] = 0;
    // The number of entries copied comes from the host count slot 0, not from the device counter.
    t.detector.download_narrow_phase_list(t.kd.stream);
    EXPECT_TRUE(t.host.narrow_phase_list.empty());
    std::vector<CollisionPairTemplate> pairs(t.dev.narrow_phase_list.size());
    // Each entry gets distinct indices, so the byte comparison below catches any shift or
    // reordering.
    for (uint i = 0; i < pairs.size(); ++i) pairs[i].indices = uint4(i, i + 1, i + 2, i + 3);
    t.kd.stream << t.dev.narrow_phase_list.copy_from(pairs.data()) << compute::synchronize();
    t.host.narrow_phase_count[0] = 3;
    t.detector.download_narrow_phase_list(t.kd.stream);
    ASSERT_EQ(t.host.narrow_phase_list.size(), 3u);
    EXPECT_EQ(t.host.narrow_phase_list_indices.size(), 3u);
    EXPECT_EQ(std::memcmp(t.host.narrow_phase_list.data(), pairs.data(), 3 * sizeof(CollisionPairTemplate)), 0);
    // The host vectors only grow: a smaller count leaves them at three entries.
    t.host.narrow_phase_count[0] = 1;  // never shrunk
    t.detector.download_narrow_phase_list(t.kd.stream);
    EXPECT_EQ(t.host.narrow_phase_list.size(), 3u);
}

// The callback receives (count, offset) chunks of at most 16776960 ids; 16776961 ids become one
// full chunk plus one id at offset 16776960, and zero ids produce no call.
TEST(NarrowPhasesDetector, ChunkedDispatchCoversEveryIdOnce) {
    std::vector<std::pair<uint, uint>> calls;
    NarrowPhasesDetector::dispatch_large_thread_template([&](uint count, uint offset) { calls.emplace_back(count, offset); },
                                                         16776961u);
    EXPECT_EQ(calls, (std::vector<std::pair<uint, uint>>{{16776960u, 0u}, {1u, 16776960u}}));
    calls.clear();
    NarrowPhasesDetector::dispatch_large_thread_template([&](uint count, uint offset) { calls.emplace_back(count, offset); },
                                                         0u);
    EXPECT_TRUE(calls.empty());

    // Run as kernels: every id of 16,776,961 is visited exactly once.
    KernelTestDevice kd;
    const uint n = 16776961u;
    auto hits = kd.device.create_buffer<uint>(n);
    // Each thread adds 1 at i + offset; an overlap between chunks would leave a 2, and a gap would
    // leave a 0.
    auto mark = kd.device.compile(compute::thread_kernel([](uint i, compute::BufferView<uint> h, uint offset) {
        compute::atomic_fetch_add(h[i + offset], 1u);
    }));
    NarrowPhasesDetector::dispatch_large_thread_template(
        [&](uint count, uint offset) { kd.stream << mark(hits.view(), offset).dispatch(count); }, n);
    const std::vector<uint> h = download(kd, hits);
    // Exactly n entries equal to 1 means every id was hit once.
    EXPECT_EQ(std::count(h.begin(), h.end(), 1u), static_cast<std::ptrdiff_t>(n));
}

// The contact broad phase into the collision record's lists, as the solver runs it.
void contact_broad_phase(BroadPhase& bp, DeviceCollisionData& d) {
    // Each tree's leaf boxes are rebuilt from x0, x1 and the offsets and then refit before it is
    // queried; each query writes into a one-slot view of its own broad count slot, so the vf, ee
    // and ef lists fill independently.
    bp.face_tree.update_face_tree_leave_aabb(bp.kd.stream, bp.offsets, bp.x0, bp.x1, bp.faces);
    bp.face_tree.refit(bp.kd.stream);
    bp.face_tree.broad_phase_query_from_verts(bp.kd.stream, bp.x0, bp.x1, bp.faces,
                                              d.broad_phase_count.view(broad_phase_slot_vf, 1), d.broad_phase_list_vf,
                                              bp.d_hat, bp.offsets);
    bp.edge_tree.update_edge_tree_leave_aabb(bp.kd.stream, bp.offsets, bp.x0, bp.x1, bp.edges);
    bp.edge_tree.refit(bp.kd.stream);
    bp.edge_tree.broad_phase_query_from_edges(bp.kd.stream, bp.x0, bp.x1, bp.edges,
                                              d.broad_phase_count.view(broad_phase_slot_ee, 1), d.broad_phase_list_ee,
                                              bp.d_hat, bp.offsets);
    bp.face_tree.broad_phase_query_from_edges_unculled(bp.kd.stream, bp.x0, bp.x1, bp.edges,
                                                       d.broad_phase_count.view(broad_phase_slot_ef, 1),
                                                       d.broad_phase_list_ef, bp.d_hat, bp.offsets);
}

// Pairs are stored as two consecutive words, so count must not exceed half the list size; a set
// removes any dependence on the order in which the device appended them.
std::set<Pair> stored_pairs(KernelTestDevice& kd, const compute::Buffer<uint>& list, uint count) {
    const std::vector<uint> w = download(kd, list);
    std::set<Pair> s;
    for (uint k = 0; k < count; ++k) s.emplace(w[2 * k], w[2 * k + 1]);
    return s;
}

// Reference lists with room for 1<<22 words never overflow; the detector's default lists are
// smaller than the reference counts, so the first pass overflows, the lists grow, and the second
// pass must match the reference exactly.
TEST(NarrowPhasesDetector, BroadPhaseGrowsTinyListsAndTheRerunGivesTheFullSet) {
    const TriangleScene cloth = crumpled_cloth(20);
    const auto nv = static_cast<uint>(cloth.x.size());
    // Offsets and d_hat far beyond the spacing: many more candidates than 2 per vertex.
    BroadPhase bp(cloth, std::vector<float>(nv, 0.03f), std::vector<float>(nv, 0.02f));
    bp.build();
    bp.set_end_positions(moved(cloth.x, 0.01f, 4));

    // The reference: the same pass into lists large enough from the start.
    bp.refit();
    const auto [ref_vf_count, ref_vf_pairs] = bp.query(BroadPhase::Query::vf, 1u << 22);
    const auto [ref_ee_count, ref_ee_pairs] = bp.query(BroadPhase::Query::ee, 1u << 22);
    const auto [ref_ef_count, ref_ef_pairs] = bp.query(BroadPhase::Query::ef, 1u << 22);

    Detector t(nv, static_cast<uint>(cloth.faces.size()), static_cast<uint>(cloth.edges.size()), nv, &bp.kd);
    // Sizes are in words at two per pair, so size / 2 is the pair capacity; these asserts
    // guarantee the first pass overflows.
    ASSERT_GT(ref_vf_count, t.dev.broad_phase_list_vf.size() / 2);
    ASSERT_GT(ref_ee_count, t.dev.broad_phase_list_ee.size() / 2);
    ASSERT_GT(ref_ef_count, t.dev.broad_phase_list_ef.size() / 2);
    // The first pass must append from zero counts.
    t.detector.reset_broadphase_count(bp.kd.stream);
    uint runs = 0;
    t.detector.run_with_buffer_growth(bp.kd.device, bp.kd.stream, DetectionStage::broad_phase, [&] {
        ++runs;
        contact_broad_phase(bp, t.dev);
    });
    // Exactly two passes: the overflowing one and the rerun after growth.
    EXPECT_EQ(runs, 2u);
    EXPECT_EQ(t.host.broad_phase_count[broad_phase_slot_vf], ref_vf_count);
    // Two words a pair, and a quarter more.
    const auto grown_words = [](uint pairs) { return 2u * pairs + (2u * pairs + 3u) / 4u; };
    EXPECT_EQ(t.dev.broad_phase_list_vf.size(), grown_words(ref_vf_count));
    EXPECT_EQ(t.dev.broad_phase_list_ee.size(), grown_words(ref_ee_count));
    EXPECT_EQ(t.dev.broad_phase_list_ef.size(), grown_words(ref_ef_count));
    // Compared as sets, because the order of device appends is not fixed.
    EXPECT_EQ(stored_pairs(bp.kd, t.dev.broad_phase_list_vf, ref_vf_count),
              std::set<Pair>(ref_vf_pairs.begin(), ref_vf_pairs.end()));
    EXPECT_EQ(stored_pairs(bp.kd, t.dev.broad_phase_list_ee, ref_ee_count),
              std::set<Pair>(ref_ee_pairs.begin(), ref_ee_pairs.end()));
    EXPECT_EQ(stored_pairs(bp.kd, t.dev.broad_phase_list_ef, ref_ef_count),
              std::set<Pair>(ref_ef_pairs.begin(), ref_ef_pairs.end()));
}

// A stand-in pair stage: appends `count` pairs tagged with `tag` through narrow_phase_count[0].
struct PairStage {
    compute::Shader<compute::BufferView<uint>, compute::BufferView<CollisionPairTemplate>, compute::BufferView<uint2>,
                    uint>
        append;
    explicit PairStage(const compute::Device& device)
        : append(device.compile(compute::thread_kernel([](uint i, compute::BufferView<uint> counts,
                                                          compute::BufferView<CollisionPairTemplate> list,
                                                          compute::BufferView<uint2> indices, uint tag) {
              // Every thread increments the count, even past capacity, so the count reports the
              // full demand that growth sizes the list from; only threads with k below the list
              // size write an entry.
              const uint k = compute::atomic_fetch_add(counts[narrow_phase_slot_pairs], 1u);
              if (k >= list.size()) return;
              CollisionPairTemplate p;
              // Every field depends on i, tag or k, so each stored entry is distinct and a byte
              // comparison detects any change.
              p.indices = uint4(i, tag, 0x80000000u | k, 7u);
              p.friction = float4(0.25f * static_cast<float>(i), static_cast<float>(tag), -1.0f, 0.5f);
              list[k] = p;
              // The index entry records (tag, thread), identifying which call and which thread
              // wrote each slot.
              indices[k] = uint2(tag, i);
          }))) {}
    void run(compute::Stream& stream, DeviceCollisionData& d, uint count, uint tag) {
        stream << append(d.narrow_phase_count.view(), d.narrow_phase_list.view(), d.narrow_phase_list_indices.view(), tag)
                      .dispatch(count);
    }
};

// A contact list of 256 entries: 300 pairs at iteration 0 grow it to 300 + 300 / 4 = 375, then
// iterations 1 and 2 append 1000 and 4000 pairs after those 300.
TEST(NarrowPhasesDetector, IterationZeroPairsSurviveGrowthInLaterIterations) {
    Detector t(6, 4, 4, 6);  // contact list capacity 256
    PairStage stage(t.kd.device);
    // Iteration 0: 300 pairs do not fit; growth keeps nothing and the rerun stores all.
    constexpr uint kHead = 300;
    t.detector.reset_narrowphase_count(t.kd.stream);
    t.detector.run_with_buffer_growth(t.kd.device, t.kd.stream, DetectionStage::narrow_phase,
                                      [&] { stage.run(t.kd.stream, t.dev, kHead, 100); });
    t.detector.snapshot_friction_pair_count(t.kd.stream);
    t.kd.stream.synchronize();
    ASSERT_EQ(t.host.friction_pair_count[0], kHead);
    // 300 + 75 = 375 entries: the count plus a quarter.
    ASSERT_EQ(t.dev.narrow_phase_list.size(), kHead + kHead / 4);
    std::vector<CollisionPairTemplate> head(kHead);
    std::vector<uint2> head_indices(kHead);
    // The head entries are saved here as the bytes that later growth must preserve.
    t.kd.stream << t.dev.narrow_phase_list.view(0, kHead).copy_to(head.data())
                << t.dev.narrow_phase_list_indices.view(0, kHead).copy_to(head_indices.data())
                << compute::synchronize();

    // Iterations 1 and 2: 1000, then 4000 more pairs; the list grows each time, the head stays.
    for (const uint iteration : {1u, 2u}) {
        const uint fresh_count = iteration == 1 ? 1000u : 4000u;
        t.params->current_nonlinear_iter = iteration;
        // At iterations past zero the reset starts slot 0 at 300, so the stage's atomic indices
        // begin after the head.
        t.detector.reset_narrowphase_count(t.kd.stream);
        t.detector.run_with_buffer_growth(t.kd.device, t.kd.stream, DetectionStage::narrow_phase,
                                          [&] { stage.run(t.kd.stream, t.dev, fresh_count, 200 + iteration); });
        t.detector.snapshot_friction_pair_count(t.kd.stream);
        ASSERT_EQ(t.host.narrow_phase_count[0], kHead + fresh_count);
        // For 1000 fresh pairs: 1300 + 1303 / 4 = 1300 + 325 = 1625; for 4000: 4300 + 1075 = 5375.
        EXPECT_EQ(t.dev.narrow_phase_list.size(), (kHead + fresh_count) + (kHead + fresh_count + 3) / 4);
        // The snapshot writes only at iteration 0, so the friction count stays at 300.
        EXPECT_EQ(download(t.kd, t.dev.friction_pair_count)[0], kHead);
        const auto list = download(t.kd, t.dev.narrow_phase_list);
        const auto indices = download(t.kd, t.dev.narrow_phase_list_indices);
        // Growth must carry the existing head entries into the larger buffer; the first 300
        // entries must match byte for byte.
        EXPECT_EQ(std::memcmp(list.data(), head.data(), kHead * sizeof(CollisionPairTemplate)), 0);
        EXPECT_EQ(std::memcmp(indices.data(), head_indices.data(), kHead * sizeof(uint2)), 0);
        std::set<uint> fresh;
        for (uint k = kHead; k < kHead + fresh_count; ++k) {
            EXPECT_EQ(indices[k].x, 200 + iteration);
            fresh.insert(indices[k].y);
        }
        // All fresh thread ids are distinct, so each thread stored exactly one entry and none was
        // lost on the rerun.
        EXPECT_EQ(fresh.size(), fresh_count);
    }
}

// Every pass reports a count past capacity, so each stage aborts with its own message after ten
// growths.
TEST(NarrowPhasesDetectorDeathTest, RetryRuleGivesUpAfterTenGrowths) {
    struct Case {
        DetectionStage stage;
        const char* message;
    };
    for (const Case c : {Case{DetectionStage::broad_phase, "Broadphase collision count still out of range after 10"},
                         Case{DetectionStage::ccd_broad_phase, "CCD broadphase collision count still out of range after 10"},
                         Case{DetectionStage::narrow_phase, "Narrowphase collision count still out of range after 10"}}) {
        EXPECT_DEATH(
            {
                Detector t(4, 2, 5, 4);
                // A stage whose count always outgrows its list (one pair beyond it).
                t.detector.run_with_buffer_growth(t.kd.device, t.kd.stream, c.stage, [&] {
                    std::vector<uint> counts(12, 0u);
                    // Sizes are re-read on each pass, so the count stays one past capacity however
                    // far the list has grown; both the narrow and broad counters are set so
                    // whichever stage is under test sees the overflow.
                    counts[0] = static_cast<uint>(t.dev.narrow_phase_list.size() + 1);
                    counts[2] = static_cast<uint>(t.dev.broad_phase_list_vf.size() / 2 + 1);
                    // The broad counter takes the first 8 of the 12 values.
                    t.set_counts(t.dev.broad_phase_count, std::vector<uint>(counts.begin(), counts.begin() + 8));
                    t.set_counts(t.dev.narrow_phase_count, counts);
                });
            },
            c.message);
    }
}

// The first two passes report a vf count equal to the list's word count, twice its pair capacity,
// and the third reports one pair, so there are three passes and two logged retries.
TEST(NarrowPhasesDetector, CcdRetriesAreLogged) {
    Detector t(4, 2, 5, 4);
    qrl_test::LogCapture log;
    uint runs = 0;
    t.detector.run_with_buffer_growth(t.kd.device, t.kd.stream, DetectionStage::ccd_broad_phase, [&] {
        std::vector<uint> counts(8, 0u);
        // ++runs < 3 holds for passes 1 and 2 only.
        counts[broad_phase_slot_vf] = ++runs < 3 ? static_cast<uint>(t.dev.broad_phase_list_vf.size()) : 1u;
        t.set_counts(t.dev.broad_phase_count, counts);
    });
    EXPECT_EQ(runs, 3u);
    // The CCD stage logs the same broad-phase retry text, numbered by attempt.
    EXPECT_TRUE(log.contains("Broadphase collision count out of range, reallocate buffers and retry (attempt 1)."));
    EXPECT_TRUE(log.contains("Broadphase collision count out of range, reallocate buffers and retry (attempt 2)."));
    EXPECT_FALSE(log.contains("(attempt 3)"));
}

}  // namespace
}  // namespace qrl::test
