#include "Solver/CollisionDetector/ContactAssembly/contact_adjacency.h"

#include "Compute/atomic.h"
#include "Compute/log.h"
#include "Solver/Utils/block_key_table.h"
#include "Solver/Utils/reduce_helper.h"

#include <algorithm>
#include <cstdint>

namespace qrl {

using compute::BlockContext;
using compute::BufferView;

namespace {

/// Per-block entry counts (in the count) and next slots (in the fill) by DOF.
using DofCountTable = BlockKeyTable<uint, adjacency_dof_table_capacity>;

/// The entry words of pair p, or none for a pair whose slot-0 and slot-2 vertices are the
/// same (it would couple a DOF with itself); the fill kernel reports such a pair. Every
/// caller walks the pairs in ascending order: the pair 16 places on is asked for now, so
/// its load overlaps the work of the pairs before it.
PairDofEntries pair_entries(const CollisionDataView& c, BufferView<uint> body_id, uint first_affine_dof, uint p) {
    if (p + 16u < c.narrow_phase_list.size()) __builtin_prefetch(&c.narrow_phase_list[p + 16u]);
    const CollisionPair::CollisionPairTemplate& pair = c.narrow_phase_list[p];
    const uint4 idx = CollisionPair::mask_pair_indices(pair);
    if (idx.x == idx.z) return {};
    return get_pair_dof_entries(pair, uint2(body_id[idx.x], body_id[idx.z]), first_affine_dof);
}

}  // namespace

uint pairs_per_thread(uint n) {
    // Workers claim whole blocks, so the loop lasts ceil(blocks / workers) rounds of one
    // block: aim at a whole number of rounds (at least four, see the header) and size the
    // runs to fill them.
    const auto ceil_div = [](std::uint64_t a, std::uint64_t b) { return (a + b - 1u) / b; };
    const std::uint64_t workers = compute::worker_count();
    const std::uint64_t per_round = std::uint64_t(compute::block_size) * workers;
    const std::uint64_t rounds = std::max<std::uint64_t>(4u, ceil_div(n, per_round * max_pairs_per_thread));
    return static_cast<uint>(std::clamp<std::uint64_t>(ceil_div(n, per_round * rounds), 1u, max_pairs_per_thread));
}

void ContactAdjacency::compile(AsyncCompiler& compiler) {
    const compute::Device& device = compiler.device;

    // Each block sums its pairs' counts per DOF and adds each total once; the add's old
    // value is where the block's share starts within the row, kept for the fill. A DOF the
    // full table could not take is counted pair by pair on the second counter.
    fn_prescan_pervert_adj_list = device.compile(
        compute::block_kernel([](BlockContext& block, const CollisionDataView& c, BufferView<uint> body_id,
                                 uint first_affine_dof, uint num_pairs, uint per_thread, BufferView<uint> shares) {
            DofCountTable table;
            const BlockPairs pairs = block_pairs(block, num_pairs, per_thread);
            for (uint p = pairs.first; p < pairs.end; ++p) {
                const PairDofEntries e = pair_entries(c, body_id, first_affine_dof, p);
                const uint n = e.count();
                for (uint i = 0; i < n; ++i) {
                    const uint d = dof_entry_dof(e.word[i]);
                    const uint k = table.find_or_insert(d, 0u);
                    if (k == DofCountTable::full) compute::atomic_fetch_add(c.pervert_collision_count2[d], n - 1u);
                    else table.value(k) += n - 1u;
                }
            }
            const uint first_share = block.block_index() * DofCountTable::capacity;
            for (uint k = 0; k < table.size(); ++k) {
                const uint d = table.key(k);
                shares[first_share + k] = compute::atomic_fetch_add(c.pervert_collision_count[d], table.value(k));
            }
        }),
        compiler.option);

    fn_pervert_adj_offsets = device.compile(compute::block_kernel([](BlockContext& block, const CollisionDataView& c) {
                                                reserve_block_ranges_of(
                                                    block,
                                                    [&](uint d) {
                                                        return c.pervert_collision_count[d] +
                                                               c.pervert_collision_count2[d];
                                                    },
                                                    c.pervert_adj_offsets,
                                                    c.narrow_phase_count[narrow_phase_slot_raw_entries]);
                                            }),
                                            compiler.option);

    // Each block walks its pairs in the count's order, so its table gives every DOF the
    // index the count gave it: the DOF's entries go to the block's share of the row, in
    // pair order. A DOF the full table could not take reserves its entries pair by pair,
    // after every block's share (the count left the first counter at their total).
    fn_write_pervert_adj_list = device.compile(
        compute::block_kernel([](BlockContext& block, const CollisionDataView& c, BufferView<uint> body_id,
                                 uint first_affine_dof, uint num_pairs, uint per_thread, BufferView<uint> shares) {
            const auto& t = c.triplet;
            DofCountTable table;
            const uint first_share = block.block_index() * DofCountTable::capacity;
            const BlockPairs pairs = block_pairs(block, num_pairs, per_thread);
            for (uint p = pairs.first; p < pairs.end; ++p) {
                const uint4 idx = CollisionPair::mask_pair_indices(c.narrow_phase_list[p]);
                compute::device_assert(idx.x != idx.z, "Invalid contact pair detect from narrow phase!");
                const PairDofEntries e = pair_entries(c, body_id, first_affine_dof, p);
                const uint n = e.count();
                for (uint i = 0; i < n; ++i) {
                    const uint d = dof_entry_dof(e.word[i]);
                    const uint known = table.size();
                    const uint k = table.find_or_insert(d, 0u);
                    uint slot;
                    if (k == DofCountTable::full) {
                        slot = c.pervert_adj_offsets[d] + compute::atomic_fetch_add(c.pervert_collision_count[d], n - 1u);
                    } else {
                        if (k == known) table.value(k) = c.pervert_adj_offsets[d] + shares[first_share + k];
                        slot = table.value(k);
                        table.value(k) += n - 1u;
                    }
                    const uint row_group = i >= e.count_a ? 2u : 0u;
                    for (uint j = 0; j < n; ++j) {
                        if (j == i) continue;
                        const uint group = row_group + (j >= e.count_a ? 1u : 0u);
                        t.sa_cgA_contact_offdiag_triplet_indices[slot] = uint2(e.word[i], e.word[j]);
                        t.sa_triplet_info[slot] = p | (group << triplet_info_shift_group);
                        ++slot;
                    }
                }
            }
        }),
        compiler.option);
}

void ContactAdjacency::prescan_pervert_adj_list(const compute::Device& device, compute::Stream& stream,
                                                DeviceCollisionData& record, const HostCollisionData& host,
                                                const UintFillShader& fill_uint_zero, View<uint> vert_affine_body_id,
                                                uint first_affine_dof) {
    const uint num_pairs = host.narrow_phase_count[narrow_phase_slot_pairs];
    const uint num_dof = static_cast<uint>(host.pervert_collision_count.size());
    prescan_pairs_ = num_pairs;
    prescan_per_thread_ = num_pairs != 0 ? pairs_per_thread(num_pairs) : 1u;
    const uint threads = pair_run_threads(num_pairs, prescan_per_thread_);
    const std::size_t num_shares =
        std::size_t((threads + compute::block_size - 1u) / compute::block_size) * DofCountTable::capacity;
    // The shares wait for the fill in this buffer; it grows with the number of blocks.
    if (block_shares_.size() < num_shares) block_shares_ = device.create_buffer<uint>(num_shares + num_shares / 4u);
    stream << fill_uint_zero(record.narrow_phase_count.view(narrow_phase_slot_raw_entries, 1)).dispatch(1)
           << fill_uint_zero(record.pervert_collision_count.view()).dispatch(num_dof)
           << fill_uint_zero(record.pervert_collision_count2.view()).dispatch(num_dof);
    if (num_pairs != 0) {
        stream << fn_prescan_pervert_adj_list(encode_collision_data_arguments(record), vert_affine_body_id,
                                              first_affine_dof, num_pairs, prescan_per_thread_, block_shares_.view())
                      .dispatch(threads);
    }
    stream << fn_pervert_adj_offsets(encode_collision_data_arguments(record)).dispatch(num_dof);
}

void ContactAdjacency::construct_pervert_adj_list(compute::Stream& stream, DeviceCollisionData& record,
                                                  const HostCollisionData& host, View<uint> vert_affine_body_id,
                                                  uint first_affine_dof) const {
    const uint num_pairs = host.narrow_phase_count[narrow_phase_slot_pairs];
    if (num_pairs != prescan_pairs_) {
        compute::log_fatal("Contact adjacency: fill over {} pairs after a count over {}", num_pairs, prescan_pairs_);
    }
    if (num_pairs == 0) return;
    // The count's runs of pairs: each block finds its shares under its own index.
    stream << fn_write_pervert_adj_list(encode_collision_data_arguments(record), vert_affine_body_id, first_affine_dof,
                                        num_pairs, prescan_per_thread_, block_shares_.view())
                  .dispatch(pair_run_threads(num_pairs, prescan_per_thread_));
}

}  // namespace qrl
