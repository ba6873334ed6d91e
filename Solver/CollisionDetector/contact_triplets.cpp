/*
 * Merges the raw off-diagonal contact triplets into one slot per distinct (row, column) DOF pair
 * in two sort-and-merge passes on the device. Pass 1 sorts the entries inside each block of raw
 * entries and gives each distinct (row, column) in that block a rank in its row. The merge kernel
 * then turns those ranks into partial slots and copies one leader per run into the second index
 * list. Pass 2 sorts those partial entries again, catching duplicates that lay in different
 * blocks. init_contact_triplets zeroes the slots of rows spanning several blocks and pads the list
 * to a whole block; download_contact_triplet copies it to the host.
 */
#include "Solver/CollisionDetector/contact_triplets.h"

#include "Compute/atomic.h"
#include "Compute/log.h"
#include "Solver/Utils/reduce_helper.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>

namespace qrl {

using compute::BlockContext;
using compute::BufferView;

namespace {

/// The sort keys of one block: (row − lowest row, column − lowest column, position in the
/// block) packed into 64 bits, so the radix sort runs over only as many bits as the block's
/// rows and columns span. Equal (row, column) pairs sort next to each other.
struct BlockTripletKeys {
    // Holds at most 256 keys, one per thread of a block, since the position takes only the low 8
    // bits.
    std::array<std::uint64_t, 256> key;
    uint size = 0;
    // The bases start at the largest value so the first add sets them.
    uint row_base = 0xFFFFFFFFu;
    uint column_base = 0xFFFFFFFFu;
    uint row_max = 0;
    uint column_max = 0;
    uint column_bits = 0;
    uint key_bits = 0;

    void add(uint row, uint col, uint position) {
        row_base = std::min(row_base, row);
        row_max = std::max(row_max, row);
        column_base = std::min(column_base, col);
        column_max = std::max(column_max, col);
        // The absolute form keeps the row from bit 36, the column in bits 8 to 35 and the position
        // in the low 8 bits; sort rewrites it.
        key[size++] = (static_cast<std::uint64_t>(row) << 36) | (static_cast<std::uint64_t>(col) << 8) | position;
    }
    /// Rewrites the added keys relative to the lowest row and column; then sorts them.
    void sort() {
        if (size == 0) return;
        // Example: rows 100 to 103 and columns 50 to 57 give column_bits 3 and key_bits 5, so the
        // sort looks at only 5 bits; a block with one row and one column gives key_bits 0.
        column_bits = static_cast<uint>(std::bit_width(column_max - column_base));
        key_bits = column_bits + static_cast<uint>(std::bit_width(row_max - row_base));
        for (uint k = 0; k < size; ++k) {
            const std::uint64_t row = (key[k] >> 36) - row_base;
            // The column is masked with dof_entry_mask_dof as it comes out of its 28-bit field.
            const std::uint64_t col = ((key[k] >> 8) & dof_entry_mask_dof) - column_base;
            key[k] = (((row << column_bits) | col) << 8) | (key[k] & 255u);
        }
        // Sorts on bits 8 up to 8 + key_bits, leaving the position bits out of the comparison.
        ParallelIntrinsic::block_radix_sort(key, size, 8u, key_bits);
    }
    // The relative row sits above the column bits, so shifting past both and adding row_base gives
    // the absolute row.
    uint row(uint k) const { return row_base + static_cast<uint>(key[k] >> (8u + column_bits)); }
    uint position(uint k) const { return static_cast<uint>(key[k] & 255u); }
    /// Whether sorted keys k − 1 and k have different (row, column).
    bool starts_run(uint k) const { return k == 0 || (key[k] >> 8) != (key[k - 1] >> 8); }
};

void download_counts(compute::Stream& stream, const DeviceCollisionData& record, HostCollisionData& host) {
    // Blocks until the device counts reach the host, because the next step sizes its work from
    // them.
    stream << record.narrow_phase_count.copy_to(host.narrow_phase_count.data()) << compute::synchronize();
}

}  // namespace

void ContactTriplets::compile(AsyncCompiler& compiler) {
    const compute::Device& device = compiler.device;

    fn_pad_contact_triplets = device.compile(
        compute::thread_kernel([](uint i, BufferView<MatrixTriplet3x3> view) { view[i] = padding_contact_triplet(); }),
        compiler.option);

    // One block sorts the keys of its (up to) 256 consecutive positions, then walks them row
    // by row: each row's runs take consecutive ranks reserved with one atomic add. In pass 2
    // (merged_by_pass_1 set), a row whose raw entries lie in one block of 256 was merged
    // completely by pass 1: its entries, consecutive and all different, keep their order
    // and skip the sort.
    fn_sort_contact_triplet = device.compile(
        compute::block_kernel([](BlockContext& block, const CollisionDataView& c, BufferView<uint2> keys_in,
                                 BufferView<uint> property_out, uint count, uint offset, uint merged_by_pass_1) {
            BlockTripletKeys keys;
            const uint base = offset + block.first_index();
            // The dispatch is rounded up to whole blocks, so a block past count gets n 0 and the
            // last block is clipped.
            const uint n = base < count ? std::min(block.num_threads(), count - base) : 0u;
            // Raw entries of one row are stored consecutively, so a run of equal rows here is that
            // row's share of this block.
            for (uint first = 0; first < n;) {
                const uint row = dof_entry_dof(keys_in[base + first].x);
                uint end = first + 1;
                while (end < n && dof_entry_dof(keys_in[base + end].x) == row) ++end;
                if (merged_by_pass_1 != 0u &&
                    raw_row_in_one_block(c.pervert_adj_offsets[row], c.pervert_collision_count[row])) {
                    // Each entry of such a row is already its own triplet, so it takes a fresh
                    // rank and is marked as leader.
                    uint rank = compute::atomic_fetch_add(c.pervert_collision_count2[row], end - first);
                    for (uint k = first; k < end; ++k) property_out[base + k] = rank++ | triplet_property_leader;
                } else {
                    for (uint k = first; k < end; ++k) keys.add(row, dof_entry_dof(keys_in[base + k].y), k);
                }
                first = end;
            }
            keys.sort();
            for (uint first = 0; first < keys.size;) {
                const uint row = keys.row(first);
                uint end = first + 1;
                uint runs = 1;
                // runs counts the distinct columns of this row within the block; one atomic add
                // then reserves that many ranks.
                for (; end < keys.size && keys.row(end) == row; ++end) runs += keys.starts_run(end) ? 1u : 0u;
                uint next_rank = compute::atomic_fetch_add(c.pervert_collision_count2[row], runs);
                for (uint k = first; k < end; ++k) {
                    const bool leader = k == first || keys.starts_run(k);
                    // Duplicates reuse the rank of their run's leader: sorted columns 5, 5, 7 with
                    // reserved ranks R and R+1 give R (leader), R, then R+1 (leader).
                    const uint rank = leader ? next_rank++ : next_rank - 1u;
                    property_out[base + keys.position(k)] = rank | (leader ? triplet_property_leader : 0u);
                }
                first = end;
            }
        }),
        compiler.option);

    fn_triplet_row_offsets =
        device.compile(compute::block_kernel([](BlockContext& block, const CollisionDataView& c) {
                           // Turns each row's rank count into its start in pervert_adj_offsets2,
                           // accumulating the total, which becomes the partial (pass 1) or final
                           // (pass 2) triplet count.
                           reserve_block_ranges(block, c.pervert_collision_count2, c.pervert_adj_offsets2,
                                                c.narrow_phase_count[narrow_phase_slot_triplets]);
                       }),
                       compiler.option);

    // The property word becomes the partially merged slot; bit 31 keeps whether the entry
    // led its pass-1 run, so exactly one raw entry per merged triplet writes it later.
    fn_merge_contact_triplet = device.compile(
        compute::thread_kernel([](uint i, const CollisionDataView& c, uint num_partial, uint offset) {
            const auto& t = c.triplet;
            const uint e = offset + i;
            const uint2 words = t.sa_cgA_contact_offdiag_triplet_indices[e];
            const uint row = dof_entry_dof(words.x);
            const uint w = t.sa_cgA_contact_offdiag_triplet_property[e];
            // Needs pass 1's offsets2; pass 2 overwrites them, so the merge has to run between the
            // passes.
            const uint slot = c.pervert_adj_offsets2[row] + (w & triplet_property_mask_rank);
            compute::device_assert(slot < num_partial, "Invalid target triplet index");
            if (slot >= num_partial) {
                // An out-of-range slot is marked invalid and the entry writes nothing.
                t.sa_cgA_contact_offdiag_triplet_property[e] = invalid_triplet_slot;
                return;
            }
            t.sa_cgA_contact_offdiag_triplet_property[e] = slot | (w & triplet_property_leader);
            // Only the leader copies the (row, column) words, so each partial slot is written
            // once.
            if ((w & triplet_property_leader) != 0u) t.sa_cgA_contact_offdiag_triplet_indices2[slot] = words;
        }),
        compiler.option);

    fn_init_contact_triplets = device.compile(
        compute::thread_kernel([](uint d, const CollisionDataView& c) {
            // Rows whose raw entries all lie in one block are skipped; every other row has each of
            // its final slots, located by pass 2's offsets2 and counts2, zeroed.
            if (raw_row_in_one_block(c.pervert_adj_offsets[d], c.pervert_collision_count[d])) return;
            const uint first = c.pervert_adj_offsets2[d];
            for (uint slot = first, end = first + c.pervert_collision_count2[d]; slot < end; ++slot) {
                std::fill(std::begin(c.triplet.sa_cgA_contact_offdiag_triplet[slot].values),
                          std::end(c.triplet.sa_cgA_contact_offdiag_triplet[slot].values), 0.0f);
            }
        }),
        compiler.option);
}

void ContactTriplets::device_sort_contact_triplet(compute::Stream& stream, DeviceCollisionData& record,
                                                  HostCollisionData& host, const UintFillShader& fill_uint_zero) const {
    const uint n = host.narrow_phase_count[narrow_phase_slot_raw_entries];
    if (n == 0) return;
    // One offsets thread per DOF, counted from the host record's size.
    const uint num_dof = static_cast<uint>(host.pervert_collision_count2.size());
    const CollisionDataView c = encode_collision_data_arguments(record);
    const auto& t = c.triplet;
    // Zeroing the per-row ranks and the triplet counter lets each pass restart its atomic
    // counting.
    const auto zero_row_counts = [&] {
        stream << fill_uint_zero(c.pervert_collision_count2).dispatch(static_cast<uint>(c.pervert_collision_count2.size()))
               << fill_uint_zero(c.narrow_phase_count.subview(narrow_phase_slot_triplets, 1)).dispatch(1);
    };
    const auto sort_pass = [&](BufferView<uint2> keys, BufferView<uint> property, uint count, uint pass) {
        for_each_triplet_chunk(count, [&](uint chunk, uint offset) {
            // Only pass 2 sets merged_by_pass_1, letting rows completed in pass 1 skip the sort.
            stream << fn_sort_contact_triplet(c, keys, property, count, offset, pass == 2u ? 1u : 0u)
                          .dispatch(round_up_to_block(chunk));
        });
        stream << fn_triplet_row_offsets(c).dispatch(num_dof);
    };

    // Pass 1 over the raw entries.
    zero_row_counts();
    sort_pass(t.sa_cgA_contact_offdiag_triplet_indices, t.sa_cgA_contact_offdiag_triplet_property, n, 1u);
    // The partial count must reach the host because it bounds the merge and pass 2.
    download_counts(stream, record, host);
    const uint num_partial = host.narrow_phase_count[narrow_phase_slot_triplets];
    for_each_triplet_chunk(n, [&](uint chunk, uint offset) {
        stream << fn_merge_contact_triplet(c, num_partial, offset).dispatch(chunk);
    });

    // Pass 2 over the partially merged entries.
    zero_row_counts();
    sort_pass(t.sa_cgA_contact_offdiag_triplet_indices2, t.sa_cgA_contact_offdiag_triplet_property2, num_partial, 2u);
    // After this download, the triplet slot of the host narrow_phase_count holds the final merged
    // count.
    download_counts(stream, record, host);
}

void ContactTriplets::init_contact_triplets(compute::Stream& stream, DeviceCollisionData& record,
                                            const HostCollisionData& host) const {
    const uint n = host.narrow_phase_count[narrow_phase_slot_raw_entries];
    if (n == 0) return;
    const uint m = host.narrow_phase_count[narrow_phase_slot_triplets];
    const CollisionDataView c = encode_collision_data_arguments(record);
    stream << fn_init_contact_triplets(c).dispatch(static_cast<uint>(host.pervert_collision_count2.size()));
    // Padding fills from m up to the next block boundary; e.g. with blocks of 256, an m of 300
    // gives 212 padding triplets.
    const uint padded = round_up_to_block(m);
    if (padded != m) {
        stream << fn_pad_contact_triplets(c.triplet.sa_cgA_contact_offdiag_triplet.subview(m, padded - m))
                      .dispatch(padded - m);
    }
}

void download_contact_triplet(compute::Stream& stream, const DeviceCollisionData& record, HostCollisionData& host) {
    const auto& device_triplets = record.triplet.sa_cgA_contact_offdiag_triplet;
    auto& host_triplets = host.triplet.sa_cgA_contact_offdiag_triplet;
    // The host buffer follows the device size, so the copy of the padded prefix fits.
    if (host_triplets.size() != device_triplets.size()) {
        host_triplets.resize(device_triplets.size());
        compute::log_info("Resize host contact triplet buffer to {}", device_triplets.size());
    }
    const uint m = host.narrow_phase_count[narrow_phase_slot_triplets];
    // Only the rounded-up prefix is copied; the synchronize still runs when m is 0.
    if (m != 0) stream << device_triplets.view(0, round_up_to_block(m)).copy_to(host_triplets.data());
    stream << compute::synchronize();
}

}  // namespace qrl
