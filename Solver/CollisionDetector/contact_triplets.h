#pragma once
// Contact triplets: the raw contact entries of the adjacency stage, grouped by row but
// unsorted and full of repeats, become merged MatrixTriplet3x3 records laid out in row
// segments with the flag words of the segmented triplet product (matrix_triplet.h), and
// every raw entry learns the slot of its merged triplet so the assembly can add each
// pair's block into it.
//
// Two block-local passes replace a global sort. Pass 1 sorts the keys (row DOF, column
// DOF) of each block of 256 raw entries, numbers the runs of equal keys per row with an
// atomic counter (pervert_collision_count2; one add per row and block for all the block's
// runs of that row) and writes each entry's property word: its run's rank within the row, with bit 31 set on
// the run's leader. Block-wise row offsets (pervert_adj_offsets2, reserved on
// narrow_phase_count[5]) turn ranks into slots of the partially merged arrays; the merge
// kernel stores each leader's words there. Pass 2 repeats the sort over the partially
// merged entries, and the slot-initialisation kernel (run by the assembly) gives every raw
// entry its final slot and writes each merged triplet's row, column, flag word and a zero
// block. Equal keys that still fall into different blocks in pass 2 stay separate merged
// triplets of the same row; each has its own slot and flags.
//
// The rank keeps 31 bits (bits 0–30), so a row may hold any number of merged triplets up
// to the raw-entry limit; a 16-bit rank would wrap for an affine body touching more than
// 65,536 cloth vertices and silently alias triplets of that row.

#include "Compute/buffer.h"
#include "Compute/shader.h"
#include "Compute/stream.h"
#include "Solver/CollisionDetector/contact_adjacency.h"
#include "Solver/Core/matrix_triplet.h"
#include "Solver/SimulationCore/collision_data.h"
#include "Solver/Utils/async_compiler.h"

namespace qrl {

/// Property words: bits 0–30 the rank of the entry's run within its row, bit 31 the run leader.
inline constexpr uint triplet_property_leader = 0x80000000u;
inline constexpr uint triplet_property_mask_rank = 0x7FFFFFFFu;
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
    /// One pass of block-local sorting: (record, keys, property output, count, offset).
    compute::Shader<CollisionDataView, View<uint2>, View<uint>, uint, uint> fn_sort_contact_triplet;
    /// Per DOF: pervert_adj_offsets2 from pervert_collision_count2, reserving narrow_phase_count[5].
    compute::Shader<CollisionDataView> fn_triplet_row_offsets;
    /// Per raw entry: its partially merged slot; leaders store their words there. (m₁, offset).
    compute::Shader<CollisionDataView, uint, uint> fn_merge_contact_triplet;
    /// Per raw entry: its merged slot; the entry that leads both passes writes the triplet. (offset).
    compute::Shader<CollisionDataView, uint> fn_init_contact_triplets;

    /// Builds the kernels (the detector's compile_make_contact_triplet).
    void compile(AsyncCompiler& compiler);

    /// The two passes over the host-counted raw entries (narrow_phase_count[4]); nothing when
    /// there are none. Downloads the counters twice (waits); afterwards the host
    /// narrow_phase_count[5] holds the merged count M. The caller then grows the triplet
    /// list to M + 256 before the assembly.
    void device_sort_contact_triplet(compute::Stream& stream, DeviceCollisionData& record, HostCollisionData& host,
                                     const UintFillShader& fill_uint_zero) const;

    /// Slot initialisation over the raw entries, then padding of [M, M rounded up to 256).
    /// Part of the assembly; nothing when there are no raw entries.
    void init_contact_triplets(compute::Stream& stream, DeviceCollisionData& record,
                               const HostCollisionData& host) const;
};

/// Copies the first M rounded up to 256 merged triplets to the host mirror, first resizing
/// the mirror to the device capacity when it differs ("Resize host contact triplet buffer
/// to {}"), and waits.
void download_contact_triplet(compute::Stream& stream, const DeviceCollisionData& record, HostCollisionData& host);

}  // namespace qrl
