/*
 * Checks the untangling data records shared by host and device: that the member visitors cover
 * each member, that init_untangling_data and init_untangling_buffers size each container by a
 * formula in the mesh counts, that clearing the pass results empties only the per-pass members,
 * the contour type display strings, and that task summary records survive device transfers intact.
 * The sizing test walks host and device records together through for_each_untangling_data_member
 * and looks up each member's expected size by name in expected_extents, turned into a number by
 * evaluate for a few mesh shapes. Device work runs on a cpu device created from a compute Context.
 */
#include "Solver/SimulationCore/untangling_data.h"

#include "Compute/atomic.h"
#include "Compute/context.h"
#include "Compute/device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

namespace {

using qrl::HostUntanglingData;
using qrl::DeviceUntanglingData;

// Initial sizes of the container members as formulas in a = num_verts, b = num_faces,
// c = num_edges, g = max(2, 2c), d = max(2, a, b, c), R = a + b + c and Q = 4c, both
// rounded up to a multiple of 256.
const std::map<std::string, std::string> expected_extents = {
    {"ef_pair_id_pairs", "c"},
    {"ef_pair_contour_index", "c"},
    {"ef_pair_mesh_index", "c"},
    {"ef_pair_region_bit", "c"},
    {"ef_pair_length", "c"},
    {"num_contours", "1"},
    {"ef_pair_pos_2d", "c"},
    {"ef_pair_pos_3D", "c"},
    {"vert_region_indices_csr", "2a+1"},
    {"edge_region_indices_csr", "2c+1"},
    {"face_region_indices_csr", "2b+1"},
    {"prp_face_normals", "b"},
    {"prp_edge_normals", "c"},
    {"prp_vert_normals", "a"},
    {"prp_vert_adj_contours_csr", "5c"},
    {"prp_total_counts", "100"},
    {"prp_runtime_count", "d"},
    {"prp_runtime_prefix", "d"},
    {"prp_runtime_flags", "4c"},
    {"prp_keyed_csr_fill_counts", "Q"},
    {"prp_runtime_uint2_indices", "4c"},
    {"prp_runtime_hit_attrs", "4c"},
    {"prp_batch_uint2_indices", "4c"},
    {"prp_batch_hit_attrs", "4c"},
    {"prp_batch_combo_dirs", "g"},
    {"prp_batch_hit_combo_id", "4c"},
    {"prp_batch_selected_roots", "g"},
    {"prp_batch_vf_request_src_ids", "4g"},
    {"prp_batch_vf_request_task_id", "4g"},
    {"prp_batch_ee_request_src_ids", "4g"},
    {"prp_batch_ee_request_ray_max_dist", "4g"},
    {"prp_batch_ee_request_task_id", "4g"},
    {"prp_batch_fv_request_dst_ids", "4g"},
    {"prp_batch_fv_request_task_id", "4g"},
    {"prp_batch_task_contour_idx", "g"},
    {"prp_batch_task_target_face_range", "g"},
    {"prp_batch_task_target_edge_range", "g"},
    {"prp_batch_task_target_edge_proj_min", "g"},
    {"prp_batch_task_source_face_range", "g"},
    {"prp_batch_task_src_face_prefix", "g+1"},
    {"prp_batch_task_src_face_ids", "4c"},
    {"prp_batch_task_dst_face_prefix", "g+1"},
    {"prp_batch_task_dst_face_ids", "4c"},
    {"prp_batch_task_dst_edge_prefix", "g+1"},
    {"prp_batch_task_dst_edge_ids", "4c"},
    {"prp_batch_task_hop_prefix", "g+1"},
    {"prp_batch_task_hop_verts", "1"},
    {"prp_batch_task_hop_values", "1"},
    {"prp_batch_task_boundary_geom_dense", "1"},
    {"prp_batch_task_locality_max_hop", "g"},
    {"prp_batch_task_hit_range", "g"},
    {"prp_batch_compact_task_id", "4c"},
    {"prp_batch_combo_summary", "g"},
    {"prp_keyed_csr_count_src", "R"},
    {"prp_csr_touched_rows", "R"},
    {"prp_keyed_csr_prefix_src", "R"},
    {"prp_csr_touched_counts", "R"},
    {"prp_keyed_csr_data_src", "4c"},
    {"prp_csr_touched_prefix", "4c"},
    {"prp_runtime_cc_parent", "4c"},
    {"prp_runtime_cc_changed", "1"},
    {"prp_runtime_cc_aux_flag", "1"},
    {"prp_runtime_root_task_idx", "4c"},
    {"prp_runtime_root_hit_count", "4c"},
    {"prp_runtime_root_kept_hit_count", "4c"},
    {"prp_runtime_root_boundary_attached", "4c"},
    {"prp_runtime_root_coverage_count", "4c"},
    {"prp_runtime_root_canonical_key", "4c"},
    {"prp_runtime_root_canonical_key_high", "4c"},
    {"prp_runtime_root_max_kept_tgt_geom", "4c"},
    {"prp_keyed_csr_hash_keys", "1"},
    {"prp_runtime_coverage_dense_mask", "1"},
    {"prp_runtime_root_dense_id", "4c"},
    {"prp_runtime_valid_root_count", "1"},
    {"prp_batch_task_ef_prefix", "g+1"},
    {"prp_batch_task_ef_edges", "1"},
    {"prp_batch_task_ef_faces", "1"},
    {"prp_batch_task_ef_vert_prefix", "g+1"},
    {"prp_batch_task_ef_verts", "1"},
    {"prp_batch_selected_boundary_counts", "g"},
    {"prp_batch_selected_hit_counts", "g"},
    {"prp_batch_selected_keys", "g"},
    {"prp_batch_selected_key_highs", "g"},
    {"prp_batch_task_component_count", "g"},
    {"prp_batch_task_largest_component_hits", "g"},
    {"prp_batch_task_max_kept_tgt_geom", "g"},
};

// Turns a formula label from expected_extents into a count for the given vertex, face and edge
// counts. Only labels in the map are known; at() throws on any other, so a new formula must be
// added here too. Example: a=100, b=100, c=57 gives R = up(257) = 512, and c=1 gives g = 2, 4g = 8
// and Q = up(4) = 256.
std::size_t evaluate(const std::string& formula, std::size_t a, std::size_t b, std::size_t c) {
    // Twice the edge count but at least 2, so a scene without edges still gets two slots.
    const std::size_t g = std::max<std::size_t>(2, 2 * c);
    // Rounds up to a multiple of 256: 256 stays 256, 257 becomes 512, and 0 stays 0.
    const auto up = [](std::size_t n) { return (n + 255) / 256 * 256; };
    const std::map<std::string, std::size_t> values = {
        {"1", 1},         {"100", 100},         {"a", a},         {"b", b},         {"c", c},
        {"4c", 4 * c},    {"5c", 5 * c},        {"2a+1", 2 * a + 1}, {"2b+1", 2 * b + 1}, {"2c+1", 2 * c + 1},
        {"g", g},         {"4g", 4 * g},        {"g+1", g + 1},   {"R", up(a + b + c)}, {"Q", up(4 * c)},
        {"d", std::max({std::size_t{2}, a, b, c})}};
    return values.at(formula);
}

/// Field-wise equality of two task summaries.
bool same_summary(const qrl::PRPDeviceComboSummary& a, const qrl::PRPDeviceComboSummary& b) {
    // Compares the five fields with their own operator==; floats are compared exactly.
    return a.counts0 == b.counts0 && a.eval0 == b.eval0 && a.eval1 == b.eval1 && a.frontier0 == b.frontier0 &&
           a.frontier1 == b.frontier1;
}

template <typename T>
bool is_zero(const T& v) {
    // A summary is not compared with 0; it is compared with a default-constructed summary instead,
    // while other element types compare against T(0).
    if constexpr (std::is_same_v<T, qrl::PRPDeviceComboSummary>) {
        return same_summary(v, qrl::PRPDeviceComboSummary{});
    } else {
        return v == T(0);
    }
}

// One mesh shape for the sizing test: vertex, face and edge counts.
struct SizingCase {
    const char* name;
    uint a, b, c;
};

// c = 1 (g = 2, 4g = 8, g + 1 = 3, Q = 256); a + b + c a multiple of 256 and one more;
// a scene without faces and edges (a rod), whose zero sizes become one element.
const SizingCase sizing_cases[] = {
    {"one edge", 3, 1, 1},
    {"R exact", 100, 100, 56},
    {"R rounded", 100, 100, 57},
    {"no faces or edges", 4, 0, 0},
};

}  // namespace

// Every member of the record is listed by exactly one of the two visitors: a member added
// without its visitor entry would be left out of sizing and growth (each member is one
// vector or one buffer, so the byte count catches it).
TEST(UntanglingData, TheVisitorsListEveryMember) {
    // Generic lambda so the same count runs on both record types; the extent tag passed by the
    // container visitor is ignored here.
    const auto check = [](auto& record) {
        std::size_t bytes = 0;
        std::size_t container_members = 0;
        std::size_t host_members = 0;
        qrl::for_each_untangling_data_member(
            [&](const char*, qrl::UntanglingExtent, auto& member) {
                bytes += sizeof(member);
                ++container_members;
            },
            record);
        qrl::for_each_untangling_host_only_member(
            [&](const char*, auto& member) {
                bytes += sizeof(member);
                ++host_members;
            },
            record);
        // A member missing from both visitors makes the byte total fall short of sizeof(record); a
        // member listed twice makes it exceed it.
        EXPECT_EQ(bytes, sizeof(record));
        // The container visitor must report exactly as many members as expected_extents has rows,
        // and the host-only visitor twelve, on both the host and the device record.
        EXPECT_EQ(container_members, expected_extents.size());
        EXPECT_EQ(host_members, 12u);
    };
    HostUntanglingData host;
    DeviceUntanglingData device;
    check(host);
    check(device);
}

// For each shape, a host record is sized with init_untangling_data and a device record with
// init_untangling_buffers on a cpu device; the paired visitor then checks that both sides of each
// container have the table's size, raised to at least one, and that host contents start zeroed.
TEST(UntanglingData, SizingFollowsTheExtentTable) {
    compute::Context context("");
    auto device = context.create_device("cpu");
    for (const SizingCase& s : sizing_cases) {
        SCOPED_TRACE(s.name);
        HostUntanglingData host;
        // Host-only members are filled before sizing to show sizing leaves them; ef_pair_length is
        // a container member and gets overwritten.
        host.intersection_contours = {{0u, 1u}};
        host.loop_vertex_pairs = {uint2(1u, 2u)};
        host.ef_pair_length = {5.0f, 6.0f};
        qrl::init_untangling_data(host, s.a, s.b, s.c);
        DeviceUntanglingData record;
        qrl::init_untangling_buffers(record, device, s.a, s.b, s.c);
        std::size_t seen = 0;
        // This overload visits host and device members in pairs, giving both the same name.
        qrl::for_each_untangling_data_member(
            [&](const char* name, qrl::UntanglingExtent, const auto& h, const auto& d) {
                SCOPED_TRACE(name);
                ++seen;
                // Zero-sized formulas become one element: in the rod case a=4, b=c=0, a member
                // with formula c expects 1 while 2a+1 expects 9.
                const std::size_t expected =
                    std::max<std::size_t>(1, evaluate(expected_extents.at(name), s.a, s.b, s.c));
                EXPECT_EQ(h.size(), expected);
                EXPECT_EQ(d.size(), expected);
                using T = typename std::decay_t<decltype(h)>::value_type;
                // Host elements must all be zero after sizing, including ef_pair_length, which
                // held 5 and 6 before.
                EXPECT_TRUE(std::all_of(h.begin(), h.end(), [](const T& v) { return is_zero(v); }));
            },
            host, record);
        // The visit count must equal the table size; with at() throwing on a member name missing
        // from the table, this ties visitor and table together.
        EXPECT_EQ(seen, expected_extents.size());
        // Host-only members are not the sizing's business.
        EXPECT_EQ(host.intersection_contours, (std::vector<std::vector<uint>>{{0u, 1u}}));
        EXPECT_EQ(host.loop_vertex_pairs.size(), 1u);
        EXPECT_TRUE(host.gia_augmented_points.empty());
        // num_contours, a sized member, holds a single zero, and vert_region_indices_csr has 2a+1
        // entries.
        EXPECT_EQ(host.num_contours, std::vector<uint>{0u});
        EXPECT_EQ(host.vert_region_indices_csr.size(), 2u * s.a + 1u);
    }
}

// The pass results are emptied, the response index records with them; the per-pair arrays,
// the loop records, the adjacency and the GIA flood-fill records stay.
TEST(UntanglingData, ClearingThePassResultsLeavesEverythingElse) {
    HostUntanglingData host;
    // Sized with a=4, b=2, c=5, so ef_pair_id_pairs has 5 entries and vert_region_indices_csr 9
    // before clearing.
    qrl::init_untangling_data(host, 4, 2, 5);
    host.num_contours[0] = 3;
    host.intersection_contours = {{0u}, {1u, 2u}};
    host.contour_types.resize(2);
    host.target_point_template_pairs.resize(4);
    host.target_point_template_pairs_indices.assign(4, uint4(1u));
    host.loop_vertex_pairs = {uint2(3u, 0u)};
    host.ef_pair_adj_pairs_ext = {{1u}, {0u}};
    host.gia_face_point_lists.resize(4);
    host.gia_augmented_points.assign(4, float3(1.0f));
    host.ef_pair_length[0] = 2.5f;
    // num_contours is reset to a single zero entry instead of being emptied; the other pass-result
    // members are emptied.
    qrl::clear_untangling_pass_results(host);
    EXPECT_EQ(host.num_contours, std::vector<uint>{0u});
    EXPECT_TRUE(host.intersection_contours.empty());
    EXPECT_TRUE(host.contour_types.empty());
    EXPECT_TRUE(host.target_point_template_pairs.empty());
    EXPECT_TRUE(host.target_point_template_pairs_indices.empty());
    EXPECT_TRUE(host.vert_region_indices_csr.empty());
    EXPECT_TRUE(host.edge_region_indices_csr.empty());
    EXPECT_TRUE(host.face_region_indices_csr.empty());
    EXPECT_EQ(host.loop_vertex_pairs.size(), 1u);
    EXPECT_EQ(host.ef_pair_adj_pairs_ext.size(), 2u);
    EXPECT_EQ(host.gia_face_point_lists.size(), 4u);
    EXPECT_EQ(host.gia_augmented_points.size(), 4u);
    // Container members outside the pass results keep both their values and their sizes.
    EXPECT_EQ(host.ef_pair_length[0], 2.5f);
    EXPECT_EQ(host.ef_pair_id_pairs.size(), 5u);

    // A record that was never sized has no contour count to reset.
    HostUntanglingData empty;
    empty.contour_types.resize(1);
    // num_contours stays empty here rather than gaining a zero entry, while contour_types is still
    // emptied.
    qrl::clear_untangling_pass_results(empty);
    EXPECT_TRUE(empty.num_contours.empty());
    EXPECT_TRUE(empty.contour_types.empty());
}

TEST(UntanglingData, ContourTypeDisplayStrings) {
    using qrl::ContourType;
    // One row per enumerator with the exact display string; several strings carry trailing spaces
    // to a width of six characters.
    const std::pair<ContourType, const char*> table[] = {
        {ContourType::Undefined, "Undifined"}, {ContourType::Closed, "Closed"}, {ContourType::Eight, "Eight "},
        {ContourType::LL, "LL    "},          {ContourType::BLI, "BLI   "},   {ContourType::Cross, "Cross "},
        {ContourType::BIBI, "BIBI  "},        {ContourType::BBII, "BBII  "}};
    for (const auto& [type, text] : table) EXPECT_EQ(qrl::contour_type_display_string(type), text);
    // contour_type_count must equal the table length, so an enumerator added without a row here
    // fails.
    EXPECT_EQ(qrl::contour_type_count, std::size(table));
}

// The 80-byte task summaries move as whole records through uploads, sub-view downloads,
// buffer copies and kernel writes, and an atomic on one field of a record touches only it.
TEST(UntanglingData, ComboSummaryTablesMoveWholeRecords) {
    using qrl::PRPDeviceComboSummary;
    compute::Context context("");
    auto device = context.create_device("cpu");
    auto stream = device.create_stream();
    // Fields depend on i in different lanes, so a record moved to a wrong index, or one mixing
    // fields of neighbouring records, would not match.
    const auto make = [](uint i) {
        PRPDeviceComboSummary s;
        s.counts0 = uint4(i, i + 1, i + 2, i + 3);
        s.eval0 = float4(0.5f * i, -1.0f, 2.0f, 3.0f);
        s.eval1 = float4(-0.25f * i, 4.0f, 5.0f, 6.0f);
        s.frontier0 = uint4(7u, i, 9u, 10u);
        s.frontier1 = uint4(11u, 12u, i, 13u);
        return s;
    };
    // 300 records, with sub-views at offset 40 and over the last three, test offsets away from the
    // buffer's start.
    const uint n = 300;
    std::vector<PRPDeviceComboSummary> host(n);
    for (uint i = 0; i < n; ++i) host[i] = make(i);
    auto a = device.create_buffer<PRPDeviceComboSummary>(n);
    auto b = device.create_buffer<PRPDeviceComboSummary>(n);
    // Atomically adds 100 to frontier1.y of record i in the view it is given; index 0 of the view
    // passed below is record 40 of the buffer.
    auto bump = device.compile(compute::thread_kernel([](uint i, compute::BufferView<PRPDeviceComboSummary> v) {
        compute::atomic_fetch_add(v[i].frontier1.y, 100u);
    }));
    // Uploads host to a, copies a to b on the device, then dispatches two threads over b's records
    // 40 and 41; the check below relies on the stream running these in the order queued.
    stream << a.copy_from(host.data()) << b.copy_from(a) << bump(b.view(40, 2)).dispatch(2);
    std::vector<PRPDeviceComboSummary> back(n);
    stream << b.copy_to(back.data()) << compute::synchronize();
    for (uint i = 0; i < n; ++i) {
        PRPDeviceComboSummary want = make(i);
        // Only records 40 and 41 differ, each by 100 in frontier1.y; their other fields must be
        // untouched by the atomic.
        if (i == 40 || i == 41) want.frontier1.y += 100u;
        ASSERT_TRUE(same_summary(back[i], want)) << "record " << i;
    }
    std::vector<PRPDeviceComboSummary> part(3);
    // The sub-view of a's last three records must download records 297 to 299, not the buffer's
    // first three.
    stream << a.view(n - 3, 3).copy_to(part.data()) << compute::synchronize();
    for (uint j = 0; j < 3; ++j) EXPECT_TRUE(same_summary(part[j], make(n - 3 + j)));
}
