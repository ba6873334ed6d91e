#pragma once
// Per-DOF contact adjacency: every pair of the final contact list is expanded into its raw
// off-diagonal contact entries, one for each ordered pair of distinct DOF entries of the
// pair (n·(n − 1) for a pair touching n DOF entries: 12 for a soft point–triangle or
// edge–edge pair, up to 56 between two affine bodies), stored in the row DOF's range of
// the raw-entry arrays of the contact triplets.
//
// Three kernels on the collision record: a count of the entries per row DOF, block-wise
// prefix offsets (pervert_adj_offsets; each block of 256 DOFs reserves its range with one
// atomic add on narrow_phase_count[4], so the blocks' ranges are placed in the order they
// reserve them), and the fill. Between the count and the fill the caller downloads the
// counters and grows the raw-entry lists, so the fill always has room. Raw entry e holds
//   sa_cgA_contact_offdiag_triplet_indices[e] = (row entry word, column entry word)
//   sa_triplet_info[e] = pair index | group code << 30,
// the group code being 2·(row on side B) + (column on side B) (contact_hessian_kernel.h).
// Each thread of the count and the fill takes a run of consecutive pairs
// (pairs_per_thread), and both gather their block's entries per DOF (block_key_table.h),
// so a row pays one atomic add per block of pairs, not one per entry: the rows of an
// affine body, which every pair against it touches, are no longer fought over, and a
// cloth vertex that neighbouring pairs share takes one add per block. The count's add
// reserves the block's share of the row at once (its old value is the share's start,
// kept per block for the fill), so the fill walks its pairs once. Within a row the
// entries of one block are consecutive, in pair order; the blocks' shares follow the
// order of their atomic adds. A block meeting more distinct DOFs than its table holds
// counts the rest on pervert_collision_count2, and the fill places those entries after
// the shares, pair by pair.

#include "Compute/block.h"
#include "Compute/buffer.h"
#include "Compute/device.h"
#include "Compute/shader.h"
#include "Compute/stream.h"
#include "Solver/CollisionDetector/ContactAssembly/contact_hessian_kernel.h"
#include "Solver/SimulationCore/collision_data.h"
#include "Solver/Utils/async_compiler.h"

#include <algorithm>

namespace qrl {

/// The detector's zero-fill kernel (one thread per element of the view).
using UintFillShader = compute::Shader<compute::BufferView<uint>>;

inline constexpr uint triplet_info_mask_pair = 0x3FFFFFFFu;
inline constexpr uint triplet_info_shift_group = 30u;

/// Kernels over the pair list whose threads take runs of consecutive pairs (the adjacency
/// count and fill, the per-pair terms of the assembly): a block's per-DOF table then gathers
/// up to 256 runs of neighbouring pairs.
inline constexpr uint max_pairs_per_thread = 16;

/// Distinct DOFs the count and the fill gather per block; the rest go to the rows directly.
inline constexpr uint adjacency_dof_table_capacity = 4096;

/// Pairs per thread of those kernels for n pairs, between 1 and max_pairs_per_thread: the
/// fewest that make the blocks fill a whole number of rounds (at least four) over the
/// workers of the calling thread's scheduler, so no round runs a few blocks while the
/// other workers wait, and a worker that falls behind (a busy machine) holds the loop up
/// by one block, at most a quarter of a worker's share.
uint pairs_per_thread(uint n);

/// The threads of a dispatch over num_pairs pairs whose threads take runs of per_thread.
inline uint pair_run_threads(uint num_pairs, uint per_thread) { return (num_pairs + per_thread - 1u) / per_thread; }

/// The pairs [first, end) of a block whose threads take runs of per_thread of num_pairs pairs.
struct BlockPairs {
    uint first;
    uint end;
};
inline BlockPairs block_pairs(const compute::BlockContext& block, uint num_pairs, uint per_thread) {
    const uint first = block.first_index() * per_thread;
    return {first, std::min(num_pairs, first + block.num_threads() * per_thread)};
}

class ContactAdjacency {
public:
    template <typename T>
    using View = compute::BufferView<T>;

    /// Per run of pairs: adds n − 1 to the count of each of a pair's n DOF entries
    /// (pervert_collision_count, and pervert_collision_count2 for DOFs past a full block
    /// table) and keeps each block's share starts.
    /// (record, vert_affine_body_id, first_affine_dof, number of pairs, pairs per thread,
    /// share starts: one per entry of each block's table).
    compute::Shader<CollisionDataView, View<uint>, uint, uint, uint, View<uint>> fn_prescan_pervert_adj_list;
    /// Per DOF: pervert_adj_offsets from the sum of both counters, reserving narrow_phase_count[4].
    compute::Shader<CollisionDataView> fn_pervert_adj_offsets;
    /// Per run of pairs: writes their raw entries into the rows' ranges (arguments as the count).
    compute::Shader<CollisionDataView, View<uint>, uint, uint, uint, View<uint>> fn_write_pervert_adj_list;

    /// Builds the three kernels (the detector's compile_construct_pervert_adj_collision_list).
    void compile(AsyncCompiler& compiler);

    /// With P = host narrow_phase_count[0]: zeroes narrow_phase_count[4] and both per-DOF
    /// counters; when P is not 0, counts; then the offsets over all DOFs. Each row's total
    /// is then pervert_collision_count + pervert_collision_count2. vert_affine_body_id is per
    /// vertex (soft_vertex_body for soft vertices), affine DOFs start at first_affine_dof.
    /// Grows the buffer of share starts on `device` when the pairs need more blocks than
    /// it holds. Nothing is synchronised.
    void prescan_pervert_adj_list(const compute::Device& device, compute::Stream& stream, DeviceCollisionData& record,
                                  const HostCollisionData& host, const UintFillShader& fill_uint_zero,
                                  View<uint> vert_affine_body_id, uint first_affine_dof);
    /// When P is not 0: fills the raw entries of the pairs the last count counted (the
    /// same P, fatal otherwise), leaving pervert_collision_count at each row's total; the
    /// raw-entry lists must hold narrow_phase_count[4] entries.
    void construct_pervert_adj_list(compute::Stream& stream, DeviceCollisionData& record, const HostCollisionData& host,
                                    View<uint> vert_affine_body_id, uint first_affine_dof) const;

private:
    compute::Buffer<uint> block_shares_;  // per block of the count: its shares' starts, by table index
    uint prescan_pairs_ = 0;
    uint prescan_per_thread_ = 1;
};

}  // namespace qrl
