/*
 * Builds, on the device, the per-DOF adjacency list of contact pairs: for every narrow-phase pair,
 * each DOF entry gets one raw off-diagonal triplet slot per other entry of the same pair.
 * prescan_pervert_adj_list counts the slots per DOF and reserves each DOF's range from those
 * counts. construct_pervert_adj_list must run after it: it resets the counts so that the write
 * kernel's atomic adds hand out positions inside each DOF's range. Both take the pair count from
 * the host narrow_phase_count, so that copy must be current.
 */
#include "Solver/CollisionDetector/contact_adjacency.h"

#include "Compute/atomic.h"
#include "Compute/log.h"
#include "Solver/Utils/reduce_helper.h"

namespace qrl {

using compute::BlockContext;
using compute::BufferView;

namespace {

/// The entry words of pair p, or none for a pair whose slot-0 and slot-2 vertices are the
/// same (it would couple a DOF with itself); the fill kernel reports such a pair.
PairDofEntries pair_entries(const CollisionDataView& c, BufferView<uint> body_id, uint first_affine_dof, uint p) {
    const CollisionPair::CollisionPairTemplate& pair = c.narrow_phase_list[p];
    const uint4 idx = CollisionPair::mask_pair_indices(pair);
    // A pair whose slot-0 and slot-2 vertices coincide yields no entries, so both kernels skip it;
    // the write kernel also asserts on it.
    if (idx.x == idx.z) return {};
    return get_pair_dof_entries(pair, uint2(body_id[idx.x], body_id[idx.z]), first_affine_dof);
}

}  // namespace

void ContactAdjacency::compile(AsyncCompiler& compiler) {
    const compute::Device& device = compiler.device;

    fn_prescan_pervert_adj_list = device.compile(
        compute::thread_kernel([](uint p, const CollisionDataView& c, BufferView<uint> body_id, uint first_affine_dof) {
            const PairDofEntries e = pair_entries(c, body_id, first_affine_dof, p);
            const uint n = e.count();
            for (uint i = 0; i < n; ++i) {
                // Each entry's DOF couples with the n − 1 other entries of the pair, so it needs
                // that many slots; e.g. a pair with four entries adds 3 to each of four DOF
                // counts.
                compute::atomic_fetch_add(c.pervert_collision_count[dof_entry_dof(e.word[i])], n - 1u);
            }
        }),
        compiler.option);

    fn_pervert_adj_offsets = device.compile(compute::block_kernel([](BlockContext& block, const CollisionDataView& c) {
                                                // Reserves each DOF's range in pervert_adj_offsets
                                                // from its count, accumulating the total in the
                                                // raw-entry slot that the prescan zeroed just
                                                // before.
                                                reserve_block_ranges(
                                                    block, c.pervert_collision_count, c.pervert_adj_offsets,
                                                    c.narrow_phase_count[narrow_phase_slot_raw_entries]);
                                            }),
                                            compiler.option);

    fn_write_pervert_adj_list = device.compile(
        compute::thread_kernel([](uint p, const CollisionDataView& c, BufferView<uint> body_id, uint first_affine_dof) {
            const auto& t = c.triplet;
            const uint4 idx = CollisionPair::mask_pair_indices(c.narrow_phase_list[p]);
            compute::device_assert(idx.x != idx.z, "Invalid contact pair detect from narrow phase!");
            const PairDofEntries e = pair_entries(c, body_id, first_affine_dof, p);
            const uint n = e.count();
            for (uint i = 0; i < n; ++i) {
                const uint d = dof_entry_dof(e.word[i]);
                // The counts were zeroed again before this kernel, so the atomic add returns this
                // entry's start within its DOF's range, which the prescan sized to exactly the sum
                // of these n − 1 claims.
                uint slot = c.pervert_adj_offsets[d] + compute::atomic_fetch_add(c.pervert_collision_count[d], n - 1u);
                // Groups number the four blocks of the pair's coupling (0 A rows with A columns, 1
                // A with B, 2 B with A, 3 B with B), side A being the first count_a entries; with
                // count_a 2 and n 4, entry 0 writes group 0 for j 1 and group 1 for j 2 and 3.
                const uint row_group = i >= e.count_a ? 2u : 0u;
                for (uint j = 0; j < n; ++j) {
                    if (j == i) continue;
                    const uint group = row_group + (j >= e.count_a ? 1u : 0u);
                    t.sa_cgA_contact_offdiag_triplet_indices[slot] = uint2(e.word[i], e.word[j]);
                    t.sa_triplet_info[slot] = p | (group << triplet_info_shift_group);
                    ++slot;
                }
            }
        }),
        compiler.option);
}

void ContactAdjacency::prescan_pervert_adj_list(compute::Stream& stream, DeviceCollisionData& record,
                                                const HostCollisionData& host, const UintFillShader& fill_uint_zero,
                                                View<uint> vert_affine_body_id, uint first_affine_dof) const {
    const uint num_pairs = host.narrow_phase_count[narrow_phase_slot_pairs];
    if (num_pairs != 0) {
        // The raw-entry counter and every per-DOF count restart at zero before the atomic
        // counting.
        stream << fill_uint_zero(record.narrow_phase_count.view(narrow_phase_slot_raw_entries, 1)).dispatch(1)
               << fill_uint_zero(record.pervert_collision_count.view())
                      .dispatch(static_cast<uint>(record.pervert_collision_count.size()))
               << fn_prescan_pervert_adj_list(encode_collision_data_arguments(record), vert_affine_body_id, first_affine_dof)
                      .dispatch(num_pairs);
    }
    stream << fn_pervert_adj_offsets(encode_collision_data_arguments(record))
                  .dispatch(static_cast<uint>(host.pervert_collision_count.size()));
}

void ContactAdjacency::construct_pervert_adj_list(compute::Stream& stream, DeviceCollisionData& record,
                                                  const HostCollisionData& host, const UintFillShader& fill_uint_zero,
                                                  View<uint> vert_affine_body_id, uint first_affine_dof) const {
    const uint num_pairs = host.narrow_phase_count[narrow_phase_slot_pairs];
    if (num_pairs == 0) return;
    // Resetting the counts turns them into per-DOF cursors; the write needs the offsets the
    // prescan produced, so it must follow it.
    stream << fill_uint_zero(record.pervert_collision_count.view())
                  .dispatch(static_cast<uint>(record.pervert_collision_count.size()))
           << fn_write_pervert_adj_list(encode_collision_data_arguments(record), vert_affine_body_id, first_affine_dof)
                  .dispatch(num_pairs);
}

}  // namespace qrl
