#pragma once
// Contact triplets: the raw contact entries of the adjacency stage, grouped by row but
// unsorted and full of repeats, become merged MatrixTriplet3x3 records laid out in row
// segments with the flag words of the segmented triplet product (matrix_triplet.h), and
// every raw entry learns the slot of its merged triplet so the assembly can add each
// pair's block into it.
//
// Two block-local passes replace a global sort. Pass 1 groups the entries of each block of
// 256 raw entries that share a (row DOF, column DOF) key into runs (a row's entries are
// consecutive; within a row a small hash table of columns numbers the runs in order of
// their first entry), reserves the runs' ranks per row with an atomic counter
// (pervert_collision_count2; one add per row and block for all the block's runs of that
// row) and writes each entry's property word: its run's rank within the row, with bit 31
// set on the run's leader (the run's first entry). A row's merged triplets are therefore
// not ordered by column. A row whose raw entries lie in one block of 256 is merged
// completely by pass 1: its block stores the row's count, its entries keep their ranks,
// and neither the merge nor pass 2 sees it.
//
// The rows spread over several blocks get block-wise offsets of partially merged slots
// (pervert_adj_offsets2, reserved on narrow_phase_count[5]); the merge kernel turns their
// entries' ranks into partial slots and stores each leader's words there. Pass 2 repeats
// the grouping over the partially merged entries and leaves in the column word of each the
// length of its run. Equal keys that still fall into different blocks in pass 2 stay
// separate merged triplets of the same row; each has its own slot and flags. Finally
// pervert_adj_offsets2 is reserved again over every row's count of merged triplets.
//
// The assembly then gives every raw entry its final slot (merged_slot_of_raw_entry), and the
// raw entry that led both passes' runs writes its merged triplet's row, column and flag
// word. A row whose raw entries all lie in one block of 256 has its merged triplets' blocks
// stored whole by that block; the triplets of the other rows are zeroed first
// (init_contact_triplets) and receive atomic adds, except those with one partially merged
// entry, whose raw entries lie in one block of 256: that block stores their sum.
//
// The rank keeps 31 bits (bits 0–30), so a row may hold any number of merged triplets up
// to the raw-entry limit; a 16-bit rank would wrap for an affine body touching more than
// 65,536 cloth vertices and silently alias triplets of that row.

#include "Compute/block.h"
#include "Compute/buffer.h"
#include "Compute/shader.h"
#include "Compute/stream.h"
#include "Solver/CollisionDetector/ContactAssembly/contact_adjacency.h"
#include "Solver/Core/matrix_triplet.h"
#include "Solver/SimulationCore/collision_data.h"
#include "Solver/Utils/async_compiler.h"

namespace qrl {

/// Property words: bits 0–30 the rank of the entry's run within its row, bit 31 the run leader.
inline constexpr uint triplet_property_leader = 0x80000000u;
inline constexpr uint triplet_property_mask_rank = 0x7FFFFFFFu;
/// Property word of a raw entry whose merged slot could not be found; later kernels skip it.
inline constexpr uint invalid_triplet_slot = 0xFFFFFFFFu;
/// Largest number of threads of one dispatch over raw entries (65,535 blocks of 256).
inline constexpr uint triplet_dispatch_chunk = 0xFFFF00u;

/// count rounded up to a multiple of 256 (the padded length of count merged triplets).
inline uint round_up_to_block(uint count) {
    return (count + contact_triplet_padding - 1u) / contact_triplet_padding * contact_triplet_padding;
}

/// The record a padding slot holds: no row, no column, flag word 0, zero block.
inline MatrixTriplet3x3 padding_contact_triplet() {
    return make_matrix_triplet(0xFFFFFFFFu, 0xFFFFFFFFu, 0u, float3x3(0.0f));
}

/// Whether a row's raw entries [offset, offset + count) lie in one block of 256 raw entries
/// (chunks of a dispatch over raw entries start at multiples of 256).
static_assert(compute::block_size == 256, "the triplet passes store whole rows by the one block of 256 that holds them");
inline bool raw_row_in_one_block(uint offset, uint count) {
    return count == 0u || (offset >> 8) == ((offset + count - 1u) >> 8);
}

/// Where a raw entry's block goes after both passes.
struct MergedSlotOfRawEntry {
    uint slot = invalid_triplet_slot;  // the merged slot, or invalid_triplet_slot
    bool leads = false;                // the entry led its run in both passes (one per triplet)
    bool sole = false;                 // its merged triplet has one partially merged entry
};

/// The merged slot of raw entry e of row `row` after both passes (its property word holding
/// its rank in the row when the row lies in one block of 256, else its partial slot).
/// A merged triplet of a spread row with one partially merged entry (`sole`) receives raw
/// entries of one block of 256 only: pass 2 leaves in the column word of each partially
/// merged entry the number of partial entries of its merged triplet.
inline MergedSlotOfRawEntry merged_slot_of_raw_entry(const CollisionDataView& c, uint row, uint property) {
    MergedSlotOfRawEntry r;
    if (property == invalid_triplet_slot) return r;
    if (raw_row_in_one_block(c.pervert_adj_offsets[row], c.pervert_collision_count[row])) {
        r.leads = (property & triplet_property_leader) != 0u;
        r.slot = c.pervert_adj_offsets2[row] + (property & triplet_property_mask_rank);
        return r;
    }
    const auto& t = c.triplet;
    const uint q = property & triplet_property_mask_rank;
    const uint w = t.sa_cgA_contact_offdiag_triplet_property2[q];
    r.leads = (property & w & triplet_property_leader) != 0u;
    r.sole = t.sa_cgA_contact_offdiag_triplet_indices2[q].y == 1u;
    r.slot = c.pervert_adj_offsets2[row] + (w & triplet_property_mask_rank);
    return r;
}

/// Runs function(count, offset) over consecutive chunks of at most 0xFFFF00 of n threads.
template <typename F>
void for_each_triplet_chunk(uint n, F&& function) {
    for (uint offset = 0; offset < n; offset += std::min(n - offset, triplet_dispatch_chunk)) {
        function(std::min(n - offset, triplet_dispatch_chunk), offset);
    }
}

class ContactTriplets {
public:
    template <typename T>
    using View = compute::BufferView<T>;

    /// Writes a padding triplet into every element of the view.
    compute::Shader<View<MatrixTriplet3x3>> fn_pad_contact_triplets;
    /// One pass of block-local grouping: (record, keys, property output, count, offset, 1 in pass 2).
    compute::Shader<CollisionDataView, View<uint2>, View<uint>, uint, uint, uint> fn_sort_contact_triplet;
    /// Per DOF: pervert_adj_offsets2 from pervert_collision_count2, reserving narrow_phase_count[5].
    compute::Shader<CollisionDataView> fn_triplet_row_offsets;
    /// Per DOF of a row spread over several blocks: pervert_adj_offsets2 (partially merged
    /// slots) from pervert_collision_count2, reserving narrow_phase_count[5].
    compute::Shader<CollisionDataView> fn_partial_row_offsets;
    /// Per DOF: zeroes pervert_collision_count2 of a row spread over several blocks.
    compute::Shader<CollisionDataView> fn_zero_spread_row_counts;
    /// Per raw entry of a row spread over several blocks: its partially merged slot; leaders
    /// store their words there. (m₁, offset).
    compute::Shader<CollisionDataView, uint, uint> fn_merge_contact_triplet;
    /// Per DOF: zeroes the blocks of the row's merged triplets unless its raw entries lie in one block of 256.
    compute::Shader<CollisionDataView> fn_init_contact_triplets;

    /// Builds the kernels (the detector's compile_make_contact_triplet).
    void compile(AsyncCompiler& compiler);

    /// The two passes over the host-counted raw entries (narrow_phase_count[4]); nothing when
    /// there are none. Downloads the counters twice (waits); afterwards the host
    /// narrow_phase_count[5] holds the merged count M. The caller then grows the triplet
    /// list to M + 256 before the assembly.
    void device_sort_contact_triplet(compute::Stream& stream, DeviceCollisionData& record, HostCollisionData& host,
                                     const UintFillShader& fill_uint_zero) const;

    /// Zeroes the merged triplets of rows spread over several blocks of raw entries, then pads
    /// [M, M rounded up to 256). Part of the assembly; nothing when there are no raw entries.
    void init_contact_triplets(compute::Stream& stream, DeviceCollisionData& record,
                               const HostCollisionData& host) const;
};

/// Copies the first M rounded up to 256 merged triplets to the host mirror, first resizing
/// the mirror to the device capacity when it differs ("Resize host contact triplet buffer
/// to {}"), and waits.
void download_contact_triplet(compute::Stream& stream, const DeviceCollisionData& record, HostCollisionData& host);

}  // namespace qrl
