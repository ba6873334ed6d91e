#include "Solver/CollisionDetector/ContactAssembly/contact_triplets.h"

#include "Compute/atomic.h"
#include "Compute/log.h"
#include "Compute/scheduler.h"
#include "Solver/Utils/block_key_table.h"
#include "Solver/Utils/reduce_helper.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>

namespace qrl {

using compute::BlockContext;
using compute::BufferView;

namespace {

/// The runs of one row's entries within a block: the distinct columns in order of first
/// appearance. 256 entries hold at most 256 columns, so the table never fills.
using ColumnRunTable = BlockKeyTable<uint, 256>;

void download_counts(compute::Stream& stream, const DeviceCollisionData& record, HostCollisionData& host) {
    stream << record.narrow_phase_count.copy_to(host.narrow_phase_count.data()) << compute::synchronize();
}

}  // namespace

void ContactTriplets::compile(AsyncCompiler& compiler) {
    const compute::Device& device = compiler.device;

    fn_pad_contact_triplets = device.compile(
        compute::thread_kernel([](uint i, BufferView<MatrixTriplet3x3> view) { view[i] = padding_contact_triplet(); }),
        compiler.option);

    // A block walks its (up to) 256 consecutive positions row by row (a row's entries are
    // consecutive). Within a row the entries with equal columns form one run: the runs are
    // numbered in order of their first entry, which leads the run, and take consecutive
    // ranks reserved with one atomic add per row; a row that lies in this block alone
    // (pass 1 only) stores its count. In pass 2 each grouped entry's column word becomes the
    // length of its run (the number of partially merged entries of its merged triplet).
    fn_sort_contact_triplet = device.compile(
        compute::block_kernel([](BlockContext& block, const CollisionDataView& c, BufferView<uint2> keys_in,
                                 BufferView<uint> property_out, uint count, uint offset, uint pass_2) {
            ColumnRunTable runs;
            const uint base = offset + block.first_index();
            const uint n = base < count ? std::min(block.num_threads(), count - base) : 0u;
            for (uint first = 0; first < n;) {
                const uint row = dof_entry_dof(keys_in[base + first].x);
                uint end = first + 1;
                while (end < n && dof_entry_dof(keys_in[base + end].x) == row) ++end;
                // Run numbers first (the property word holds them for a moment), then the
                // row's ranks.
                runs.clear();
                for (uint k = first; k < end; ++k) {
                    const uint before = runs.size();
                    const uint run = runs.find_or_insert(dof_entry_dof(keys_in[base + k].y), 0u);
                    ++runs.value(run);
                    property_out[base + k] = run | (runs.size() != before ? triplet_property_leader : 0u);
                }
                if (pass_2 == 0u && raw_row_in_one_block(c.pervert_adj_offsets[row], c.pervert_collision_count[row])) {
                    c.pervert_collision_count2[row] = runs.size();
                } else {
                    const uint rank = compute::atomic_fetch_add(c.pervert_collision_count2[row], runs.size());
                    for (uint k = first; k < end; ++k) {
                        // Pass 2 no longer needs the column: it keeps the run's length.
                        if (pass_2 != 0u) {
                            keys_in[base + k].y = runs.value(property_out[base + k] & triplet_property_mask_rank);
                        }
                        property_out[base + k] += rank;
                    }
                }
                first = end;
            }
        }),
        compiler.option);

    fn_triplet_row_offsets =
        device.compile(compute::block_kernel([](BlockContext& block, const CollisionDataView& c) {
                           reserve_block_ranges(block, c.pervert_collision_count2, c.pervert_adj_offsets2,
                                                c.narrow_phase_count[narrow_phase_slot_triplets]);
                       }),
                       compiler.option);

    // Partially merged slots only for the rows spread over several blocks.
    fn_partial_row_offsets = device.compile(
        compute::block_kernel([](BlockContext& block, const CollisionDataView& c) {
            reserve_block_ranges_of(
                block,
                [&](uint d) {
                    return raw_row_in_one_block(c.pervert_adj_offsets[d], c.pervert_collision_count[d])
                               ? 0u
                               : c.pervert_collision_count2[d];
                },
                c.pervert_adj_offsets2, c.narrow_phase_count[narrow_phase_slot_triplets]);
        }),
        compiler.option);

    // Rows spread over several blocks count their runs again in pass 2.
    fn_zero_spread_row_counts = device.compile(
        compute::thread_kernel([](uint d, const CollisionDataView& c) {
            if (!raw_row_in_one_block(c.pervert_adj_offsets[d], c.pervert_collision_count[d])) {
                c.pervert_collision_count2[d] = 0u;
            }
        }),
        compiler.option);

    // Rows spread over several blocks: the property word becomes the partially merged slot;
    // bit 31 keeps whether the entry led its pass-1 run, so exactly one raw entry per merged
    // triplet writes it later. Rows within one block keep their pass-1 ranks.
    fn_merge_contact_triplet = device.compile(
        compute::thread_kernel([](uint i, const CollisionDataView& c, uint num_partial, uint offset) {
            const auto& t = c.triplet;
            const uint e = offset + i;
            const uint2 words = t.sa_cgA_contact_offdiag_triplet_indices[e];
            const uint row = dof_entry_dof(words.x);
            if (raw_row_in_one_block(c.pervert_adj_offsets[row], c.pervert_collision_count[row])) return;
            const uint w = t.sa_cgA_contact_offdiag_triplet_property[e];
            const uint slot = c.pervert_adj_offsets2[row] + (w & triplet_property_mask_rank);
            compute::device_assert(slot < num_partial, "Invalid target triplet index");
            if (slot >= num_partial) {
                t.sa_cgA_contact_offdiag_triplet_property[e] = invalid_triplet_slot;
                return;
            }
            t.sa_cgA_contact_offdiag_triplet_property[e] = slot | (w & triplet_property_leader);
            if ((w & triplet_property_leader) != 0u) t.sa_cgA_contact_offdiag_triplet_indices2[slot] = words;
        }),
        compiler.option);

    // A row's merged triplets are consecutive: they are cleared whole (their row, column
    // and flag words too, which their leading raw entries write later). The rows of an
    // affine body can hold most of the triplets: a large range is split over the workers.
    fn_init_contact_triplets = device.compile(
        compute::thread_kernel([](uint d, const CollisionDataView& c) {
            if (raw_row_in_one_block(c.pervert_adj_offsets[d], c.pervert_collision_count[d])) return;
            const uint count = c.pervert_collision_count2[d];
            if (count == 0u) return;
            compute::parallel_fill_bytes(&c.triplet.sa_cgA_contact_offdiag_triplet[c.pervert_adj_offsets2[d]], 0,
                                         sizeof(MatrixTriplet3x3) * count);
        }),
        compiler.option);
}

void ContactTriplets::device_sort_contact_triplet(compute::Stream& stream, DeviceCollisionData& record,
                                                  HostCollisionData& host, const UintFillShader& fill_uint_zero) const {
    const uint n = host.narrow_phase_count[narrow_phase_slot_raw_entries];
    if (n == 0) return;
    const uint num_dof = static_cast<uint>(host.pervert_collision_count2.size());
    const CollisionDataView c = encode_collision_data_arguments(record);
    const auto& t = c.triplet;
    const auto zero_triplet_count = [&] {
        stream << fill_uint_zero(c.narrow_phase_count.subview(narrow_phase_slot_triplets, 1)).dispatch(1);
    };
    const auto sort_pass = [&](BufferView<uint2> keys, BufferView<uint> property, uint count, uint pass) {
        for_each_triplet_chunk(count, [&](uint chunk, uint offset) {
            stream << fn_sort_contact_triplet(c, keys, property, count, offset, pass == 2u ? 1u : 0u)
                          .dispatch(round_up_to_block(chunk));
        });
    };

    // Pass 1 over the raw entries; partially merged slots for the rows it could not finish.
    stream << fill_uint_zero(c.pervert_collision_count2).dispatch(num_dof);
    zero_triplet_count();
    sort_pass(t.sa_cgA_contact_offdiag_triplet_indices, t.sa_cgA_contact_offdiag_triplet_property, n, 1u);
    stream << fn_partial_row_offsets(c).dispatch(num_dof);
    download_counts(stream, record, host);
    const uint num_partial = host.narrow_phase_count[narrow_phase_slot_triplets];
    for_each_triplet_chunk(n, [&](uint chunk, uint offset) {
        stream << fn_merge_contact_triplet(c, num_partial, offset).dispatch(chunk);
    });

    // Pass 2 over the partially merged entries; then the merged slots of every row.
    stream << fn_zero_spread_row_counts(c).dispatch(num_dof);
    zero_triplet_count();
    if (num_partial != 0) {
        sort_pass(t.sa_cgA_contact_offdiag_triplet_indices2, t.sa_cgA_contact_offdiag_triplet_property2, num_partial,
                  2u);
    }
    stream << fn_triplet_row_offsets(c).dispatch(num_dof);
    download_counts(stream, record, host);
}

void ContactTriplets::init_contact_triplets(compute::Stream& stream, DeviceCollisionData& record,
                                            const HostCollisionData& host) const {
    const uint n = host.narrow_phase_count[narrow_phase_slot_raw_entries];
    if (n == 0) return;
    const uint m = host.narrow_phase_count[narrow_phase_slot_triplets];
    const CollisionDataView c = encode_collision_data_arguments(record);
    stream << fn_init_contact_triplets(c).dispatch(static_cast<uint>(host.pervert_collision_count2.size()));
    const uint padded = round_up_to_block(m);
    if (padded != m) {
        stream << fn_pad_contact_triplets(c.triplet.sa_cgA_contact_offdiag_triplet.subview(m, padded - m))
                      .dispatch(padded - m);
    }
}

void download_contact_triplet(compute::Stream& stream, const DeviceCollisionData& record, HostCollisionData& host) {
    const auto& device_triplets = record.triplet.sa_cgA_contact_offdiag_triplet;
    auto& host_triplets = host.triplet.sa_cgA_contact_offdiag_triplet;
    if (host_triplets.size() != device_triplets.size()) {
        host_triplets.resize(device_triplets.size());
        compute::log_info("Resize host contact triplet buffer to {}", device_triplets.size());
    }
    const uint m = host.narrow_phase_count[narrow_phase_slot_triplets];
    if (m != 0) stream << device_triplets.view(0, round_up_to_block(m)).copy_to(host_triplets.data());
    stream << compute::synchronize();
}

}  // namespace qrl
