#pragma once
// CollisionData: the record through which the broad phase, the narrow phase, the contact
// adjacency and triplet stages, the contact energy and the intersection stage exchange
// their results. CollisionData<compute::Buffer> lives on the device; CollisionData<std::vector>
// is its host mirror (same members, same order) into which counts and lists are downloaded.
//
// Append with a counter: a stage that writes a variable number of records reserves each
// slot with an atomic fetch-add on its counter, stores the record only while the slot is
// below the list's capacity and keeps counting past it. The host downloads the counters,
// grows the lists (resize_collision_buffers: to the count plus a quarter) and reruns the
// stage (the triplet lists are counted before they are written and never rerun). No list shrinks or exceeds 2 GiB.
//
// Counter slots. broad_phase_count: 2 vertex-face, 3 edge-edge, 4 edge-face candidate
// pairs (each a pair of uints: words 2k and 2k + 1 of its list). narrow_phase_count:
// 0 pairs in narrow_phase_list (the kept iteration-0 head included, then this iteration's
// contact pairs, then any PRP response pairs), 1 edge-face intersection pairs, 2 the PRP
// response pairs among the slot-0 pairs (the last ones of the list), 4 raw off-diagonal
// contact entries, 5 merged off-diagonal blocks. Other slots are cleared with the rest and
// otherwise unused.

#include "Compute/buffer.h"
#include "Compute/device.h"
#include "Compute/stream.h"
#include "Solver/Core/float_n.h"
#include "Solver/Core/matrix_triplet.h"
#include "Solver/SimulationCore/collision_pair.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace qrl {

inline constexpr uint broad_phase_count_size = 8;
inline constexpr uint narrow_phase_count_size = 12;
inline constexpr uint contact_energy_size = 4;

inline constexpr uint broad_phase_slot_vf = 2;
inline constexpr uint broad_phase_slot_ee = 3;
inline constexpr uint broad_phase_slot_ef = 4;
inline constexpr uint narrow_phase_slot_pairs = 0;
inline constexpr uint narrow_phase_slot_ef = 1;
inline constexpr uint narrow_phase_slot_response_pairs = 2;
inline constexpr uint narrow_phase_slot_raw_entries = 4;
inline constexpr uint narrow_phase_slot_triplets = 5;
/// contact_energy slot of the untangling coupling's line-search energy.
inline constexpr uint contact_energy_slot_untangling = 2;

/// The merged contact blocks are padded to a multiple of this many entries; the triplet
/// list always holds this many entries beyond its count.
inline constexpr uint contact_triplet_padding = 256;
/// The number of entries each pair and triplet list starts with (one padded block).
inline constexpr uint initial_pair_list_capacity = contact_triplet_padding;

/// The contact-triplet buffers of the Newton matrix's off-diagonal contact blocks.
template <template <typename...> class Container>
struct ContactTripletData {
    Container<uint> sa_triplet_info;                                 // one word per raw entry
    Container<MatrixTriplet3x3> sa_cgA_contact_offdiag_triplet;      // merged blocks, padded to 256
    Container<uint2> sa_cgA_contact_offdiag_triplet_indices;         // (row, column) words per raw entry
    Container<uint2> sa_cgA_contact_offdiag_triplet_indices2;        // partial words (y: run length)
    Container<uint> sa_cgA_contact_offdiag_triplet_property;         // property word per raw entry
    Container<uint> sa_cgA_contact_offdiag_triplet_property2;        // pass-2 rank and leader bit per partial word
};

template <template <typename...> class Container>
struct CollisionData {
    Container<uint> broad_phase_count;                               // 8 counters, slots above
    Container<uint> narrow_phase_count;                              // 12 counters, slots above
    Container<uint> broad_phase_list_vf;                             // (vertex, face) per pair
    Container<uint> broad_phase_list_ee;                             // (edge, edge) per pair, lower first
    Container<float> toi_per_vert;                                   // per DOF; entry 0 the global value
    Container<float> contact_energy;                                 // 0 barrier, 1 friction, 2 untangling coupling, 3 zero
    Container<CollisionPair::CollisionPairTemplate> narrow_phase_list;  // iteration-0 head, then this iteration
    Container<uint2> narrow_phase_list_indices;                      // (vertex, face) or (edge, edge) per pair
    ContactTripletData<Container> triplet;
    Container<uint> pervert_aux;                                     // per DOF, assembly lock words (0 = free)
    Container<uint> pervert_aux2;                                    // per DOF, spare
    Container<uint> pervert_collision_count;                         // per DOF
    Container<uint> pervert_collision_count2;                        // per DOF
    Container<uint> pervert_adj_offsets;                             // num_dof + 1
    Container<uint> pervert_adj_offsets2;                            // num_dof + 1
    Container<uint> friction_pair_count;                             // pairs at the end of iteration 0
    Container<uint> pervert_intersection_count;                      // per vertex, intersection stage
    Container<uint> broad_phase_list_ef;                             // (edge, face) per pair
    Container<CollisionPair::EfPair> narrow_phase_list_ef;           // edge-face intersection pairs
    Container<uint2> narrow_phase_list_ef_indices;                   // (edge, face) per entry
};

using HostCollisionData = CollisionData<std::vector>;
using DeviceCollisionData = CollisionData<compute::Buffer>;
/// The kernel-side form of the device record: a view of every buffer, passed to a kernel as
/// one argument.
using CollisionDataView = CollisionData<compute::BufferView>;
using HostContactTripletData = ContactTripletData<std::vector>;
using DeviceContactTripletData = ContactTripletData<compute::Buffer>;

/// Calls f(name, member...) for every member of the triplet records, in declaration order;
/// the records are walked side by side (a host and a device record, say).
template <typename F, typename... Records>
void for_each_contact_triplet_member(F&& f, Records&... r) {
    f("sa_triplet_info", r.sa_triplet_info...);
    f("sa_cgA_contact_offdiag_triplet", r.sa_cgA_contact_offdiag_triplet...);
    f("sa_cgA_contact_offdiag_triplet_indices", r.sa_cgA_contact_offdiag_triplet_indices...);
    f("sa_cgA_contact_offdiag_triplet_indices2", r.sa_cgA_contact_offdiag_triplet_indices2...);
    f("sa_cgA_contact_offdiag_triplet_property", r.sa_cgA_contact_offdiag_triplet_property...);
    f("sa_cgA_contact_offdiag_triplet_property2", r.sa_cgA_contact_offdiag_triplet_property2...);
}

/// Calls f(name, member...) for every member of the collision records, in declaration
/// order, the nested triplet members in their place.
template <typename F, typename... Records>
void for_each_collision_data_member(F&& f, Records&... r) {
    f("broad_phase_count", r.broad_phase_count...);
    f("narrow_phase_count", r.narrow_phase_count...);
    f("broad_phase_list_vf", r.broad_phase_list_vf...);
    f("broad_phase_list_ee", r.broad_phase_list_ee...);
    f("toi_per_vert", r.toi_per_vert...);
    f("contact_energy", r.contact_energy...);
    f("narrow_phase_list", r.narrow_phase_list...);
    f("narrow_phase_list_indices", r.narrow_phase_list_indices...);
    for_each_contact_triplet_member(f, r.triplet...);
    f("pervert_aux", r.pervert_aux...);
    f("pervert_aux2", r.pervert_aux2...);
    f("pervert_collision_count", r.pervert_collision_count...);
    f("pervert_collision_count2", r.pervert_collision_count2...);
    f("pervert_adj_offsets", r.pervert_adj_offsets...);
    f("pervert_adj_offsets2", r.pervert_adj_offsets2...);
    f("friction_pair_count", r.friction_pair_count...);
    f("pervert_intersection_count", r.pervert_intersection_count...);
    f("broad_phase_list_ef", r.broad_phase_list_ef...);
    f("narrow_phase_list_ef", r.narrow_phase_list_ef...);
    f("narrow_phase_list_ef_indices", r.narrow_phase_list_ef_indices...);
}

/// The number of current edge-face pairs of the host record: the count in
/// narrow_phase_count[1], at most what the pair list and its index list hold.
inline uint host_ef_pair_count(const HostCollisionData& record) {
    return static_cast<uint>(std::min<std::size_t>({record.narrow_phase_count[narrow_phase_slot_ef],
                                                    record.narrow_phase_list_ef.size(),
                                                    record.narrow_phase_list_ef_indices.size()}));
}

/// Whether a member is one of the counters or per-vertex and per-DOF arrays, sized by
/// allocate_collision_data (the others are the pair and triplet lists).
inline bool is_collision_count_member(std::string_view name) {
    for (const std::string_view m :
         {"broad_phase_count", "narrow_phase_count", "friction_pair_count", "contact_energy", "toi_per_vert",
          "pervert_intersection_count", "pervert_aux", "pervert_aux2", "pervert_collision_count",
          "pervert_collision_count2", "pervert_adj_offsets", "pervert_adj_offsets2"}) {
        if (name == m) return true;
    }
    return false;
}

/// Views of the device record's buffers as they are now. Growth replaces buffers, so a
/// view is taken for each dispatch, after the last growth.
inline CollisionDataView encode_collision_data_arguments(const DeviceCollisionData& record) {
    CollisionDataView view;
    for_each_collision_data_member([](const char*, const auto& buffer, auto& v) { v = buffer.view(); }, record, view);
    return view;
}

/// Sum over all members of element count times element size, in bytes.
template <template <typename...> class Container>
std::uint64_t collision_data_byte_total(const CollisionData<Container>& record) {
    std::uint64_t total = 0;
    for_each_collision_data_member(
        [&](const char*, const auto& member) {
            using T = std::decay_t<decltype(*member.data())>;
            total += static_cast<std::uint64_t>(member.size()) * sizeof(T);
        },
        record);
    return total;
}

/// Sizes the host counters (zero-filled) and the per-vertex and per-DOF arrays:
/// broad_phase_count 8, narrow_phase_count 12, friction_pair_count 1, contact_energy 4,
/// toi_per_vert, the two spare arrays and both per-DOF counters num_dof each, both offset
/// arrays num_dof + 1, pervert_intersection_count num_verts. num_faces and num_edges are
/// not used.
void allocate_collision_data(HostCollisionData& host, const compute::Device& device, uint num_verts, uint num_faces,
                             uint num_edges, uint num_dof);

/// Creates the device twins of the members sized by allocate_collision_data, at the host
/// lengths, each replacing the member's previous buffer (contents zero until the resets).
void allocate_collision_count_buffers(DeviceCollisionData& device_record, const compute::Device& device,
                                      const HostCollisionData& host);

/// Initial pair-list sizing: every list starts with room for initial_pair_list_capacity
/// entries (the broad-phase lists for that many pairs, two words each) and is sized from
/// need by the first stage that counts more (resize_collision_buffers), so a list holds
/// a quarter more than its largest count rather than a reserve proportional to the mesh, which for a
/// large cloth came to several KB per vertex against a few hundred bytes in use. The scene
/// sizes are accepted and not used. With size_pair_lists: the broad-phase lists, the
/// contact pair list and its indices, sa_triplet_info, the raw index and property lists,
/// the edge-face lists. With size_triplets: the merged triplet list. Logs the record's total
/// size. The host version leaves new elements zero; the device version creates buffers.
void allocate_collision_pair_data(HostCollisionData& host, const compute::Device& device, uint num_verts,
                                  uint num_faces, uint num_edges, uint num_dof, bool size_pair_lists,
                                  bool size_triplets);
void allocate_collision_pair_buffers(DeviceCollisionData& device_record, const compute::Device& device,
                                     uint num_verts, uint num_faces, uint num_edges, uint num_dof,
                                     bool create_pair_buffers, bool create_triplet_buffer);

/// Grows every device list whose capacity is below the count last downloaded into the host
/// mirror (contents dropped; each to its count plus a quarter, rounded up), in a fixed order:
/// vf, ee, the contact pair list with its indices, the raw triplet lists, the merged triplet
/// list (count + 256), ef, the edge-face pair lists. The contact pair list keeps its first
/// friction_pair_count entries (and their indices) bit for bit from Newton iteration 1 on (the
/// lagged friction data of the iteration-0 pairs). A size beyond 2 GiB, or an overflow, is fatal.
void resize_collision_buffers(const compute::Device& device, compute::Stream& stream, DeviceCollisionData& device_record,
                              const HostCollisionData& host, uint current_nonlinear_iter);

}  // namespace qrl
