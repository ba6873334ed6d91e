/*
 * Tests the collision buffer records: their initial sizes on host and device, the growth rule
 * applied by resize_collision_buffers, what contact data survives a resize, the kernel view over
 * the device buffers, and the fatal check on buffers over 2 GiB. Each test first allocates both
 * records through the fixture, in the same order as the solver's initialisation. It then sets host
 * counters by slot, standing for the counts read back from the device, to drive resizing. A list
 * that must grow gets the needed count plus a quarter, rounded up, and lists that already fit are
 * left untouched.
 */
#include "Solver/SimulationCore/collision_data.h"

#include "support/kernel_test_device.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

namespace qrl::test {
namespace {

using CollisionPair::CollisionPairTemplate;

struct CollisionDataFixture : ::testing::Test {
    KernelTestDevice kd;
    HostCollisionData host;
    DeviceCollisionData dev;

    // Sizes both records as the solver's initialisation does.
    void allocate(uint nv, uint nf, uint ne, uint nd) {
        // The device count buffers take host as input, so they are allocated after
        // allocate_collision_data has filled it.
        allocate_collision_data(host, kd.device, nv, nf, ne, nd);
        allocate_collision_count_buffers(dev, kd.device, host);
        allocate_collision_pair_data(host, kd.device, nv, nf, ne, nd, false, true);
        allocate_collision_pair_buffers(dev, kd.device, nv, nf, ne, nd, true, true);
    }

    template <typename Record>
    static std::map<std::string, std::size_t> sizes(const Record& r) {
        std::map<std::string, std::size_t> s;
        for_each_collision_data_member([&](const char* name, const auto& m) { s[name] = m.size(); }, r);
        return s;
    }
};

TEST_F(CollisionDataFixture, InitialSizesOfHostAndDeviceRecords) {
    const uint nv = 100, nf = 150, ne = 260, nd = 112;
    allocate(nv, nf, ne, nd);
    // Every pair and triplet list starts with one block; the broad-phase lists hold two
    // words per pair.
    const std::size_t n0 = initial_pair_list_capacity;
    EXPECT_EQ(n0, 256u);
    const std::map<std::string, std::size_t> device_expected = {
        {"broad_phase_count", 8},
        {"narrow_phase_count", 12},
        {"broad_phase_list_vf", 2 * n0},
        {"broad_phase_list_ee", 2 * n0},
        {"toi_per_vert", nd},
        {"contact_energy", 4},
        {"narrow_phase_list", n0},
        {"narrow_phase_list_indices", n0},
        {"sa_triplet_info", n0},
        {"sa_cgA_contact_offdiag_triplet", n0},
        {"sa_cgA_contact_offdiag_triplet_indices", n0},
        {"sa_cgA_contact_offdiag_triplet_indices2", n0},
        {"sa_cgA_contact_offdiag_triplet_property", n0},
        {"sa_cgA_contact_offdiag_triplet_property2", n0},
        {"pervert_aux", nd},
        {"pervert_aux2", nd},
        {"pervert_collision_count", nd},
        {"pervert_collision_count2", nd},
        {"pervert_adj_offsets", nd + 1},
        {"pervert_adj_offsets2", nd + 1},
        {"friction_pair_count", 1},
        {"pervert_intersection_count", nv},
        {"broad_phase_list_ef", 2 * n0},
        {"narrow_phase_list_ef", n0},
        {"narrow_phase_list_ef_indices", n0},
    };
    EXPECT_EQ(sizes(dev), device_expected);

    // The host keeps only the counters, the per-DOF arrays and the merged triplet list.
    std::map<std::string, std::size_t> host_expected = device_expected;
    // Derives the host sizes: any list or triplet member is empty on the host, and every other
    // member matches the device.
    for (auto& [name, n] : host_expected) {
        if (name.find("list") != std::string::npos || name.find("triplet_") != std::string::npos ||
            name == "sa_triplet_info")
            n = 0;
    }
    // The merged triplet list is the exception and keeps a full block on the host.
    host_expected["sa_cgA_contact_offdiag_triplet"] = n0;
    EXPECT_EQ(sizes(host), host_expected);

    // Byte total: element sizes 64, 48 and 8 for the pair, triplet/ef and uint2 members.
    std::uint64_t expected_total = 0;
    for (const auto& [name, n] : device_expected) {
        // The default element size is 4 bytes. The name tests pick 64 for the contact list, 48 for
        // the merged triplet and edge-face lists, and 8 for any indices list; for example, 256
        // contact pairs add 16384 bytes.
        std::uint64_t s = 4;
        if (name == "narrow_phase_list") s = 64;
        else if (name == "sa_cgA_contact_offdiag_triplet" || name == "narrow_phase_list_ef") s = 48;
        else if (name.find("indices") != std::string::npos) s = 8;
        expected_total += n * s;
    }
    // collision_data_byte_total must equal the sum of size times element size over every device
    // member.
    EXPECT_EQ(collision_data_byte_total(dev), expected_total);
}

TEST_F(CollisionDataFixture, SmallSceneGetsAFullBlockOfTripletsAndLogsItsSize) {
    qrl_test::LogCapture log;
    allocate(4, 2, 5, 4);
    // Even four vertices get a full 256-entry merged triplet list on both sides.
    EXPECT_EQ(dev.triplet.sa_cgA_contact_offdiag_triplet.size(), 256u);
    EXPECT_EQ(host.triplet.sa_cgA_contact_offdiag_triplet.size(), 256u);
    // The allocation log reports whole megabytes, 0 for this tiny scene, and prints no separate
    // pair-allocation line.
    EXPECT_TRUE(log.contains("Allocated collision buffer size 0 MB")) << log.text();
    EXPECT_FALSE(log.contains("Allocated buffer size for collision pair"));
}

// A list that must grow takes its count plus a quarter, rounded up (1000 raw entries: 1250;
// 257 vertex-face pairs, 514 words: 643); lists that fit are left alone.
TEST_F(CollisionDataFixture, GrowthAddsAQuarterToTheCountAndLeavesFittingListsAlone) {
    allocate(10, 10, 20, 10);  // vf capacity 512 uints: 256 pairs
    // Keeps the ee buffer address to show that a list which fits is not reallocated.
    const auto* ee_before = dev.broad_phase_list_ee.data();
    host.broad_phase_count[broad_phase_slot_vf] = 200;  // below the capacity: fits
    // Capacity is compared with the word count, two words per pair, and equality counts as
    // fitting.
    host.broad_phase_count[broad_phase_slot_ee] = 256;  // 512 uints: exactly the capacity
    qrl_test::LogCapture log;
    resize_collision_buffers(kd.device, kd.stream, dev, host, 0);
    EXPECT_EQ(dev.broad_phase_list_vf.size(), 512u);
    EXPECT_EQ(dev.broad_phase_list_ee.data(), ee_before);
    // When nothing grows, nothing is logged.
    EXPECT_EQ(log.text(), "");

    host.broad_phase_count[broad_phase_slot_vf] = 257;  // one pair beyond
    host.broad_phase_count[broad_phase_slot_ef] = 300;
    host.narrow_phase_count[narrow_phase_slot_raw_entries] = 1000;
    host.narrow_phase_count[narrow_phase_slot_ef] = 300;
    // vf needs 514 words and grows to 514+129 = 643. The broad ef list needs 600 words and gets
    // 750. 1000 raw entries give 1250 for every triplet member except the merged list, and 300
    // narrow ef entries give 375.
    resize_collision_buffers(kd.device, kd.stream, dev, host, 0);
    EXPECT_EQ(dev.broad_phase_list_vf.size(), 643u);
    EXPECT_EQ(dev.broad_phase_list_ee.size(), 512u);
    EXPECT_EQ(dev.broad_phase_list_ef.size(), 750u);
    // The merged list follows the triplet count slot, not the raw entry count, so it is skipped
    // here.
    for_each_contact_triplet_member(
        [&](const char* name, const auto& m) {
            if (std::string(name) != "sa_cgA_contact_offdiag_triplet") {
                EXPECT_EQ(m.size(), 1250u) << name;
            }
        },
        dev.triplet);
    EXPECT_EQ(dev.narrow_phase_list_ef.size(), 375u);
    EXPECT_EQ(dev.narrow_phase_list_ef_indices.size(), 375u);
    // The log line shows the old size, the 1.25 target, the new size and the running total.
    EXPECT_TRUE(log.contains("Resize buffer broad_phase_list_vf : from 512 (< 1.25*CurrMax = 643) to 643 (0 MB) , Total "
                             "collision buffer size = 0 MB"))
        << log.text();
    EXPECT_TRUE(log.contains("Resize buffer sa_triplet_info : from 256 (< 1.25*CurrMax = 1250) to 1250 (0 MB)"))
        << log.text();

    // 1250 raw entries fit; 1251 grow by a quarter rounded up (1251 + 313).
    host.narrow_phase_count[narrow_phase_slot_raw_entries] = 1250;
    // A count equal to the capacity fits, so nothing grows.
    resize_collision_buffers(kd.device, kd.stream, dev, host, 0);
    EXPECT_EQ(dev.triplet.sa_triplet_info.size(), 1250u);
    host.narrow_phase_count[narrow_phase_slot_raw_entries] = 1251;
    resize_collision_buffers(kd.device, kd.stream, dev, host, 0);
    EXPECT_EQ(dev.triplet.sa_triplet_info.size(), 1564u);
}

TEST_F(CollisionDataFixture, MergedTripletListKeepsItsPaddingRoom) {
    allocate(400, 100, 100, 400);  // one block: 256 merged triplets
    ASSERT_EQ(dev.triplet.sa_cgA_contact_offdiag_triplet.size(), 256u);
    // The merged list needs the triplet count plus 256 entries of room; with zero triplets that is
    // exactly the 256 allocated.
    resize_collision_buffers(kd.device, kd.stream, dev, host, 1);  // 0 + 256 = 256: fits
    EXPECT_EQ(dev.triplet.sa_cgA_contact_offdiag_triplet.size(), 256u);
    host.narrow_phase_count[narrow_phase_slot_triplets] = 900;  // 1156 needed, a quarter more
    // 900+256 = 1156, plus a quarter rounded up (289), gives 1445.
    resize_collision_buffers(kd.device, kd.stream, dev, host, 1);
    EXPECT_EQ(dev.triplet.sa_cgA_contact_offdiag_triplet.size(), 1445u);
    host.narrow_phase_count[narrow_phase_slot_triplets] = 1189;  // 1189 + 256 = 1445: fits
    resize_collision_buffers(kd.device, kd.stream, dev, host, 1);
    EXPECT_EQ(dev.triplet.sa_cgA_contact_offdiag_triplet.size(), 1445u);
}

// Fills the device contact list with distinct bit patterns and returns them.
std::vector<CollisionPairTemplate> fill_pairs(KernelTestDevice& kd, DeviceCollisionData& d,
                                              std::vector<uint2>& indices) {
    // Fills the whole current capacity so both the kept entries and the zeroed ones can be
    // checked.
    const std::size_t n = d.narrow_phase_list.size();
    std::vector<CollisionPairTemplate> pairs(n);
    indices.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const uint k = static_cast<uint>(i);
        // The top bit, the tiny float and the per-index values make every entry nonzero and
        // distinct, so a memcmp against the originals detects any loss.
        pairs[i].indices = uint4(k, k + 1, k + 2, k + 3) | uint4(0x80000000u, 0u, 0u, 0u);
        pairs[i].normal_area = float4(0.1f * k, -0.5f, 1e-30f, 7.0f);
        pairs[i].friction = float4(static_cast<float>(k), 3.0f, 2.0f, 1.0f);
        indices[i] = uint2(k, 2 * k + 1);
    }
    // synchronize makes the uploads finish before the test resizes.
    kd.stream << d.narrow_phase_list.copy_from(pairs.data()) << d.narrow_phase_list_indices.copy_from(indices.data())
              << compute::synchronize();
    return pairs;
}

TEST_F(CollisionDataFixture, ContactListGrowthKeepsTheFrictionHeadOnlyAfterIterationZero) {
    struct Case {
        uint iteration;
        uint friction_pairs;
        std::size_t expected_kept;
    };
    // Iteration 0 keeps nothing. Later iterations keep exactly the first friction_pair_count
    // entries, and a count of 0 keeps none.
    for (const Case c : {Case{0, 7, 0}, Case{1, 7, 7}, Case{2, 0, 0}, Case{3, 20, 20}}) {
        SCOPED_TRACE(c.iteration);
        allocate(6, 4, 4, 6);  // contact list capacity 256
        std::vector<uint2> indices;
        const auto pairs = fill_pairs(kd, dev, indices);
        host.friction_pair_count[0] = c.friction_pairs;
        // 300 pairs needed against a capacity of 256 forces growth to 375.
        host.narrow_phase_count[narrow_phase_slot_pairs] = 300;
        resize_collision_buffers(kd.device, kd.stream, dev, host, c.iteration);
        ASSERT_EQ(dev.narrow_phase_list.size(), 375u);  // 300 and a quarter
        ASSERT_EQ(dev.narrow_phase_list_indices.size(), 375u);
        std::vector<CollisionPairTemplate> got(375);
        std::vector<uint2> got_indices(375);
        kd.stream << dev.narrow_phase_list.copy_to(got.data()) << dev.narrow_phase_list_indices.copy_to(got_indices.data())
                  << compute::synchronize();
        EXPECT_EQ(std::memcmp(got.data(), pairs.data(), c.expected_kept * sizeof(CollisionPairTemplate)), 0);
        EXPECT_EQ(std::memcmp(got_indices.data(), indices.data(), c.expected_kept * sizeof(uint2)), 0);
        // Nothing beyond the kept head survives.
        const CollisionPairTemplate zero{};
        // Every slot after the kept head, including the newly added ones, must read back as
        // all-zero bytes.
        for (std::size_t i = c.expected_kept; i < got.size(); ++i) {
            ASSERT_EQ(std::memcmp(&got[i], &zero, sizeof(zero)), 0) << i;
            ASSERT_EQ(got_indices[i], uint2(0u)) << i;
        }
    }
}

TEST_F(CollisionDataFixture, KernelViewReachesEveryDeviceBuffer) {
    allocate(5, 3, 8, 7);
    // The view is encoded once from the device record, and the kernel below writes through it.
    const CollisionDataView view = encode_collision_data_arguments(dev);
    // A kernel writes through the view; the device buffers hold what it wrote.
    auto kernel = kd.device.compile(compute::thread_kernel([](uint i, CollisionDataView v) {
        // Indices wrap by the buffer sizes so all 64 threads stay in range. sa_triplet_info starts
        // with 256 entries, enough for i below 64.
        v.narrow_phase_count[i % 12] = 12;
        v.toi_per_vert[i % v.toi_per_vert.size()] = 0.5f;
        v.triplet.sa_triplet_info[i] = i;
        v.narrow_phase_list_ef_indices[i % 8] = uint2(i);
    }));
    kd.stream << kernel(view).dispatch(64) << compute::synchronize();
    std::vector<uint> counts(12), info(64);
    kd.stream << dev.narrow_phase_count.copy_to(counts.data()) << dev.triplet.sa_triplet_info.view(0, 64).copy_to(info.data())
              << compute::synchronize();
    EXPECT_EQ(counts, std::vector<uint>(12, 12u));
    for (uint i = 0; i < 64; ++i) EXPECT_EQ(info[i], i);
    std::size_t members = 0;
    // The three-argument visitor pairs each device buffer with its view member. Each view must
    // alias its buffer's memory and size, and 25 members matches the size table above.
    for_each_collision_data_member(
        [&](const char* name, const auto& buffer, const auto& v) {
            ++members;
            EXPECT_EQ(static_cast<const void*>(v.data()), static_cast<const void*>(buffer.data())) << name;
            EXPECT_EQ(v.size(), buffer.size()) << name;
        },
        dev, view);
    EXPECT_EQ(members, 25u);
}

using CollisionDataDeathTest = CollisionDataFixture;

TEST_F(CollisionDataDeathTest, GrowthBeyondTwoGibibytesIsFatalBeforeAllocating) {
    allocate(4, 2, 5, 4);
    // 4-byte words: 2 GiB hold 2^29; 429496730 needed grow to 536870913.
    host.broad_phase_count[broad_phase_slot_vf] = 214748365;
    // The child process must abort with this message before the allocation is attempted.
    EXPECT_DEATH(resize_collision_buffers(kd.device, kd.stream, dev, host, 0),
                 "Buffer broad_phase_list_vf requests 536870913 elements \\(2147483652 bytes\\), exceeding the 2 GiB "
                 "per-buffer limit before allocation.");
    // Reset so the next case trips only the buffer it targets.
    host.broad_phase_count[broad_phase_slot_vf] = 0;
    // 64-byte pairs: 2 GiB hold 2^25; 26843546 grow to 33554433.
    host.narrow_phase_count[narrow_phase_slot_pairs] = 26843546;
    EXPECT_DEATH(resize_collision_buffers(kd.device, kd.stream, dev, host, 0),
                 "Buffer narrow_phase_list requests 33554433 elements \\(2147483712 bytes\\)");
    host.narrow_phase_count[narrow_phase_slot_pairs] = 0;
    // 48-byte blocks: 2 GiB hold 44739242; 35791394 needed grow to 44739243.
    host.narrow_phase_count[narrow_phase_slot_triplets] = 35791394 - 256;
    EXPECT_DEATH(resize_collision_buffers(kd.device, kd.stream, dev, host, 0),
                 "Buffer sa_cgA_contact_offdiag_triplet requests 44739243 elements");
}

}  // namespace
}  // namespace qrl::test
