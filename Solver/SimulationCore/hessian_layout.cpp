/*
 * Turns per-DOF neighbour lists into the slot layout of the Newton system's off-diagonal 3x3
 * blocks, and into per-element byte offsets that locate each element's blocks.
 * build_hessian_layout runs the sequence: it sorts the lists, flattens them to CSR, derives one
 * {row, column, flag word} entry per slot and verifies the segment structure with
 * check_triplet_layout. It then fills each element family's offset table from the same sorted
 * lists and CSR. The sort must come before the flattening, because the slot order and the binary
 * searches in fill_offset_map both rely on ascending lists.
 */
#include "Solver/SimulationCore/hessian_layout.h"

#include "Compute/log.h"
#include "Solver/Core/matrix_triplet.h"
#include "Solver/SimulationCore/element_dofs.h"
#include "Solver/Utils/cpu_parallel.h"
#include "Solver/Utils/csr_list.h"
#include "Solver/Utils/release_storage.h"

#include <fmt/ranges.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>

namespace qrl::Initializer {

namespace {

// check_triplet_layout walks one block as 8 warps of 32 lanes: (p >> 5) & 7 gives a slot's warp
// and p & 31 its lane.
constexpr uint kSlotsPerBlock = 256;

/// Sorts every DOF's neighbour list; a DOF with more than 255 neighbours is refused, the
/// lowest such DOF being the one reported.
void sort_adjacency_lists(std::vector<std::vector<uint>>& vert_adj_dofs) {
    // Each task sorts only its own list, so the sorts need no locking. Ascending order is what
    // makes a column's slot equal its rank in the list.
    CpuParallel::parallel_for(0, static_cast<uint>(vert_adj_dofs.size()), [&](uint r) {
        std::sort(vert_adj_dofs[r].begin(), vert_adj_dofs[r].end());
    });
    const auto crowded = std::find_if(vert_adj_dofs.begin(), vert_adj_dofs.end(),
                                      [](const std::vector<uint>& list) { return list.size() > max_adjacent_dofs; });
    if (crowded != vert_adj_dofs.end()) throw std::runtime_error(fmt::format("Adjacent count out of range {}", crowded->size()));
}

/// {row, column, flag word} of every block slot; each row writes only its own slots.
void fill_triplet_info(std::vector<uint3>& info, const std::vector<uint>& csr, uint num_dof) {
    // Slot p is a position in the CSR vector itself, so the first num_dof + 1 slots, which hold
    // offsets, keep their padding value. For example, two DOFs that neighbour each other give csr
    // = [3, 4, 5, 1, 0], and only slots 3 and 4 get (0, 1) and (1, 0). The flag word is derived
    // from the slot, the row's first slot and its last slot.
    CpuParallel::parallel_for(0, num_dof, [&](uint r) {
        const uint first = csr[r];
        const uint end = csr[r + 1];
        for (uint p = first; p < end; ++p) info[p] = uint3(r, csr[p], triplet_segment_flags(p, first, end - 1));
    });
}

/// Slots of every element's ordered off-diagonal pairs. Each slot is found by a binary
/// search in the row's sorted list, then cross-checked by a scan of the row's CSR values,
/// which are what the kernels read.
template <typename Record>
void fill_offset_map(Record& record, const std::vector<std::vector<uint>>& vert_adj_dofs, const std::vector<uint>& csr) {
    // pairs counts ordered pairs with ii != jj: stride 2 gives 2 and stride 4 gives 12.
    constexpr uint k = Record::stride;
    constexpr uint pairs = k * (k - 1);
    const auto& elements = element_dofs(record);
    const uint n = static_cast<uint>(elements.size());
    auto& offsets = record.offdiag_triplet_offsets;
    // Each element owns pairs consecutive bytes starting at e * pairs. Every byte is overwritten
    // below; the zero fill only sizes the table.
    offsets.assign(static_cast<std::size_t>(n) * pairs, std::uint8_t{0});
    CpuParallel::parallel_for(0, n, [&](uint e) {
        const auto d = element_dof_tuple(elements[e]);
        uint slots[pairs];
        uint q = 0;
        for (uint ii = 0; ii < k; ++ii) {
            const auto& list = vert_adj_dofs[d[ii]];
            for (uint jj = 0; jj < k; ++jj) {
                if (jj == ii) continue;
                // The sorted list lets lower_bound find d[jj] in logarithmic time; a miss means
                // the pair is absent from that row's list.
                const auto it = std::lower_bound(list.begin(), list.end(), d[jj]);
                if (it == list.end() || *it != d[jj]) {
                    compute::log_fatal("Offset in adjlist not found! pair = ({}, {}), adj_list of {} = {}", d[ii], d[jj],
                                       d[ii], list);
                }
                // A slot is the row's start in the CSR plus the column's rank in the sorted list;
                // a row start of 3 and a rank of 0 give slot 3.
                slots[q++] = csr[d[ii]] + static_cast<uint>(it - list.begin());
            }
        }
        q = 0;
        for (uint ii = 0; ii < k; ++ii) {
            const auto row_begin = csr.begin() + csr[d[ii]];
            const auto row_end = csr.begin() + csr[d[ii] + 1];
            for (uint jj = 0; jj < k; ++jj) {
                if (jj == ii) continue;
                // The linear find over the CSR values confirms that the flattened row agrees with
                // the sorted list the binary search used; both must give the same slot.
                const auto it = std::find(row_begin, row_end, d[jj]);
                if (it == row_end) {
                    compute::log_fatal("Error in init offset map: row {} cannot find adjacent col {} (eid = {}, ii = {}, jj = {})",
                                       d[ii], d[jj], e, ii, jj);
                }
                const uint slot = static_cast<uint>(it - csr.begin());
                if (slot != slots[q]) {
                    compute::log_fatal(
                        "Error in init offset map: mismatch at eid = {}, slot = {}, pair ({}, {}) expected triplet_idx {}, got {}",
                        e, q, d[ii], d[jj], slot, slots[q]);
                }
                ++q;
            }
        }
        // Kept as positions within the rows: a row holds at most 255 slots, so a byte holds one.
        q = 0;
        // The inner loop runs k - 1 times per ii, matching the k - 1 entries stored for that row,
        // so q walks the slots in the same row-major order. For k = 2, byte e*2 is v0's rank of v1
        // and byte e*2+1 is v1's rank of v0.
        for (uint ii = 0; ii < k; ++ii)
            for (uint jj = 0; jj + 1 < k; ++jj, ++q)
                offsets[static_cast<std::size_t>(e) * pairs + q] = static_cast<std::uint8_t>(slots[q] - csr[d[ii]]);
    });
}

}  // namespace

// Deduplication is a linear scan of the row, so each insert costs the current list length; the
// lists stay unsorted until build_hessian_layout sorts them. When a repeated DOF throws, the pairs
// inserted before it stay in the lists.
void insert_element_dof_pairs(std::vector<std::vector<uint>>& vert_adj_dofs, std::span<const uint> dofs) {
    const std::size_t k = dofs.size();
    for (std::size_t ii = 0; ii < k; ++ii) {
        auto& list = vert_adj_dofs[dofs[ii]];
        for (std::size_t jj = 0; jj < k; ++jj) {
            if (jj == ii) continue;
            if (dofs[ii] == dofs[jj]) {
                throw std::runtime_error(
                    fmt::format("Constraint topology contains a self adjacency at vertex {}.", dofs[ii]));
            }
            if (std::find(list.begin(), list.end(), dofs[jj]) == list.end()) list.push_back(dofs[jj]);
        }
    }
}

void build_hessian_layout(HostSimulationData* sim) {
    const uint num_dof = sim->num_dof;
    // One list per DOF is required, because both the CSR rows and the triplet rows are indexed by
    // DOF id.
    if (sim->vert_adj_dofs.size() != num_dof) {
        compute::log_fatal("DOF adjacency holds {} lists for {} DOFs", sim->vert_adj_dofs.size(), num_dof);
    }
    sort_adjacency_lists(sim->vert_adj_dofs);

    auto& csr = sim->vert_adj_dofs_csr;
    flatten_to_csr(csr, sim->vert_adj_dofs);
    // The info is built and verified before any offset map, so a broken segment layout stops here,
    // ahead of the per-element work.
    sim->sa_cgA_offdiag_triplet_info = triplet_layout_info(csr, num_dof);
    const std::size_t length = csr.size();
    compute::log_info("Original Hessian NNZ = {}, Aligned Hessian NNZ = {}", length,
                      sim->sa_cgA_offdiag_triplet_info.size());
    check_triplet_layout(sim->sa_cgA_offdiag_triplet_info, csr);
    release_storage(sim->sa_cgA_offdiag_triplet);  // Newton scratch: size_host_newton_scratch

    // Every family reads the same sorted lists and CSR, and each call replaces that family's whole
    // offset table.
    fill_offset_map(sim->stretch_springs, sim->vert_adj_dofs, csr);
    fill_offset_map(sim->stretch_faces, sim->vert_adj_dofs, csr);
    fill_offset_map(sim->bending_edges, sim->vert_adj_dofs, csr);
    fill_offset_map(sim->stress_tets, sim->vert_adj_dofs, csr);
    fill_offset_map(sim->abd_inertia, sim->vert_adj_dofs, csr);
    fill_offset_map(sim->abd_orthogonality, sim->vert_adj_dofs, csr);
    // Soft inertia has no off-diagonal pairs; one entry keeps its device buffer non-empty.
    sim->soft_inertia.offdiag_triplet_offsets = {std::uint8_t{0}};
}

std::size_t triplet_layout_slots(const std::vector<uint>& csr) {
    // Rounds up with a mask, which works because 256 is a power of two: 5 entries give 256, 256
    // give 256, 257 give 512 and 0 gives 0.
    return (csr.size() + kSlotsPerBlock - 1) & ~std::size_t{kSlotsPerBlock - 1};
}

std::vector<uint3> triplet_layout_info(const std::vector<uint>& csr, uint num_dof) {
    // Padding entries carry flag word 0, so they set no segment flags and the check's walk passes
    // over them.
    std::vector<uint3> info(triplet_layout_slots(csr), uint3(absent_index, absent_index, 0u));
    fill_triplet_info(info, csr, num_dof);
    return info;
}

std::vector<MatrixTriplet3x3> layout_triplets(const std::vector<uint3>& info) {
    std::vector<MatrixTriplet3x3> triplets(info.size());
    // There is one triplet per slot, padding included, so the triplet array has the same
    // whole-block length as the info.
    CpuParallel::parallel_for(0, static_cast<uint>(info.size()), [&](uint p) { triplets[p] = layout_triplet(info[p]); });
    return triplets;
}

void check_triplet_layout(const std::vector<uint3>& info, const std::vector<uint>& csr) {
    using T = MatrixTriplet3x3;
    const std::size_t length = csr.size();
    // The CSR length is rounded up to whole blocks: 300 entries give 2 blocks, so 512 slots are
    // walked.
    const std::size_t num_blocks = (length + kSlotsPerBlock - 1) / kSlotsPerBlock;
    if (info.size() < num_blocks * kSlotsPerBlock) {
        compute::log_fatal("Triplet info holds {} slots, fewer than the {} blocks of 256 over {} CSR entries", info.size(),
                           num_blocks, length);
    }
    // csr[0] is the first row's offset, which equals the number of offsets, so minus one gives the
    // row count. It only bounds the lookup in the error message.
    const uint num_rows = length == 0 ? 0u : csr[0] - 1;
    // claimed marks every slot covered by a segment. A slot inside two segments, or a block slot
    // inside none, is fatal.
    std::vector<unsigned char> claimed(info.size(), 0);

    for (std::size_t b = 0; b < num_blocks; ++b) {
        // open and used_warps restart at each block, so a segment and each warp's shared entry
        // belong to a single block.
        bool open = false;
        uint s = 0;
        uint used_warps = 0;  // 8-bit mask of the warps whose shared entry a segment took
        for (uint p = static_cast<uint>(b * kSlotsPerBlock); p < (b + 1) * kSlotsPerBlock; ++p) {
            const uint flags = info[p].z;
            if (flags & T::flag_segment_start) {
                if (open) compute::log_fatal("Last segment not closed");
                open = true;
                s = p;
            }
            if (!(flags & T::flag_segment_end)) continue;
            if (!open) compute::log_fatal("Last segment not started");
            const uint t = p;
            for (uint q = s; q <= t; ++q) {
                if (claimed[q]) compute::log_fatal("Triplet {} has been accessed", q);
                claimed[q] = 1;
            }
            const uint row = info[s].x;
            if (row != info[t].x) compute::log_fatal("RowIdx not match");
            // The in-one-warp flag, called reduce mode in the message, must agree at both ends of
            // a segment.
            const uint start_mode = (info[s].z & T::flag_in_one_warp) ? 1u : 0u;
            const uint end_mode = (flags & T::flag_in_one_warp) ? 1u : 0u;
            if (start_mode != end_mode) {
                const uint pr = row < num_rows ? csr[row] : absent_index;
                const uint qr = row < num_rows ? csr[row + 1] - 1 : absent_index;
                compute::log_fatal(
                    "Reduce mode not match : {} - {} : (Triplet Range {} - {}) startTriplet = {} (threadIdx = {}, warpIdx = {}), "
                    "endTriplet = {} (threadIdx = {}, warpIdx = {})",
                    start_mode, end_mode, pr, qr, s, s & 255u, (s >> 5) & 7u, t, t & 255u, (t >> 5) & 7u);
            }
            // Since s <= t, s ^ t < 32 holds exactly when both lie in the same aligned 32-slot
            // warp. For example, s = 33, t = 60 give 29 (same warp), and s = 40, t = 100 give 76
            // (different warps).
            const bool same_warp = (s ^ t) < 32u;
            const uint field = triplet_start_lane_or_warp(flags);
            // A one-warp segment must record its start lane: s = 33 needs field 1. A cross-warp
            // segment must record its start warp (s = 40 needs field 1) and may claim that warp's
            // shared entry only once per block.
            if (end_mode) {
                if (!same_warp) compute::log_fatal("Not in the same warp");
                if (field != (s & 31u)) compute::log_fatal("LaneIdx not match!!");
            } else {
                if (same_warp) compute::log_fatal("In the same warp");
                const uint w = (s >> 5) & 7u;
                if (used_warps & (1u << w)) compute::log_fatal("Cache has been used");
                if (field != w) {
                    compute::log_fatal(
                        "WarpIdx not match: startTriplet = {} (threadIdx = {}, warpIdx = {}), endTriplet = {} (threadIdx = {}, "
                        "Desire for {})",
                        s, s & 255u, w, t, t & 255u, field);
                }
                used_warps |= 1u << w;
            }
            open = false;
        }
    }
    // Only the first csr.size() slots are checked here; each slot flagged as holding a block must
    // lie inside some segment.
    for (std::size_t p = 0; p < length; ++p) {
        if ((info[p].z & T::flag_has_block) && !claimed[p]) compute::log_fatal("Triplet {} has not been accessed", p);
    }
}

}  // namespace qrl::Initializer
