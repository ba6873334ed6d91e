#pragma once
// The keyed primitive CSR of one batch of compact PRP hits: for every key (task, source
// element of a hit) the list of the compact hits with that key.
//
// Mesh elements share one numbering of size E = V + E_edges + F per task: vertex v is v,
// edge e is V + e, face f is V + E_edges + f. A hit's element is its source-side primitive
// (a vertex–face hit its vertex, an edge–edge hit its source edge, a face–vertex hit its
// face), and its key is task·E + element, a 32-bit value; the caller keeps task count·E
// below 0xFFFFFFFF so that no key collides with the empty-slot mark.
//
// The rows live in an open-addressed table of `capacity` slots: a key's search starts at
// lowbias32(key) mod capacity and probes linearly (wrapping at the capacity) for at most the
// probe cap of slots (64, or fewer when a test forces it smaller). Insertion claims the first empty slot by compare-exchange or joins the slot that
// already holds its key; a claimed slot is appended to the touched-row list, so that the
// counts can be scanned over the touched rows only. After the scan, every claimed slot s
// owns data[prefix[s], prefix[s] + count[s]) and the fill pass writes each hit into its
// slot's range through an atomic cursor. Readers repeat the same search: a slot holding the
// key is the row, an empty slot or the probe cap without the key mean no hits. A key that
// finds no slot within the cap raises the insertion overflow flag: the chunk met the cap.
//
// The order of rows (claim order) and of the hits inside a row (cursor order) depends on
// thread timing; everything else (which hits share a row, the counts, the set of claimed
// slots) does not.

#include "Compute/atomic.h"
#include "Compute/buffer.h"
#include "Solver/CollisionDetector/PrpDeviceKernels/prp_device_limits.h"
#include "Solver/CollisionDetector/PrpCore/prp_hit_word.h"
#include "Solver/Core/float_n.h"

namespace qrl {

/// An empty hash slot.
inline constexpr uint prp_keyed_csr_empty_slot = 0xFFFFFFFFu;

/// The published 32-bit integer hash "lowbias32".
inline uint prp_lowbias32(uint h) {
    h ^= h >> 16;
    h *= 0x7FEB352Du;
    h ^= h >> 15;
    h *= 0x846CA68Bu;
    h ^= h >> 16;
    return h;
}

/// Index of element prim of kind kind (0 vertex, 1 edge, any other value a face) in the
/// per-task element numbering.
inline uint prp_element_index(uint kind, uint prim, uint num_verts, uint num_edges) {
    return kind == prp_hit_kind_vf ? prim : kind == prp_hit_kind_ee ? num_verts + prim : num_verts + num_edges + prim;
}

/// The key of element `element` in task `task`.
inline uint prp_keyed_csr_key(uint task, uint elements_per_task, uint element) {
    return task * elements_per_task + element;
}

/// The key of a compact hit: its task and its source-side element.
inline uint prp_keyed_csr_hit_key(const uint2& word, uint task, uint num_verts, uint num_edges,
                                  uint elements_per_task) {
    return prp_keyed_csr_key(task, elements_per_task,
                             prp_element_index(prp_hit_word_type(word), prp_hit_word_src(word), num_verts, num_edges));
}

inline uint prp_keyed_csr_next_slot(uint slot, uint capacity) { return slot + 1u == capacity ? 0u : slot + 1u; }

/// The probes of a search: the cap given, at most prp_keyed_csr_max_probes.
inline uint prp_keyed_csr_probe_count(uint probes) {
    return probes < prp_keyed_csr_max_probes ? probes : prp_keyed_csr_max_probes;
}

/// The row (slot) of key in a filled table, or prp_keyed_csr_empty_slot when the key has no
/// hits (an empty slot ends the search, as does the probe cap without the key).
template <typename Keys>
uint prp_keyed_csr_find_row(const Keys& hash_keys, uint key, uint capacity, uint probes = prp_keyed_csr_max_probes) {
    if (capacity == 0u) return prp_keyed_csr_empty_slot;
    uint slot = prp_lowbias32(key) % capacity;
    const uint cap = prp_keyed_csr_probe_count(probes);
    for (uint probe = 0; probe < cap; ++probe) {
        const uint k = hash_keys[slot];
        if (k == key) return slot;
        if (k == prp_keyed_csr_empty_slot) return prp_keyed_csr_empty_slot;
        slot = prp_keyed_csr_next_slot(slot, capacity);
    }
    return prp_keyed_csr_empty_slot;
}

/// The sizes and counts the insertion and fill kernels receive.
struct PrpKeyedCsrShape {
    uint num_verts;
    uint num_edges;
    uint elements_per_task;
    uint capacity;
    uint hit_count;
    uint probes = prp_keyed_csr_max_probes;  // the probe cap
};

/// Insertion of hit tid: claims or joins its key's slot, counts the hit there and appends a
/// newly claimed slot to the touched rows. Without a slot within the probe cap the overflow
/// flag is raised and the hit is not counted.
inline void prp_keyed_csr_insert_count(uint tid, compute::BufferView<uint2> words, compute::BufferView<uint> task_ids,
                                       compute::BufferView<uint> hash_keys, compute::BufferView<uint> count_src,
                                       compute::BufferView<uint> touched_rows, compute::BufferView<uint> touched_counter,
                                       compute::BufferView<uint> overflow_flag, const PrpKeyedCsrShape& s) {
    if (tid >= s.hit_count) return;
    if (s.capacity != 0u) {
        const uint key = prp_keyed_csr_hit_key(words[tid], task_ids[tid], s.num_verts, s.num_edges,
                                               s.elements_per_task);
        uint slot = prp_lowbias32(key) % s.capacity;
        const uint cap = prp_keyed_csr_probe_count(s.probes);
        for (uint probe = 0; probe < cap; ++probe) {
            const uint prev = compute::atomic_compare_exchange(hash_keys[slot], prp_keyed_csr_empty_slot, key);
            if (prev == prp_keyed_csr_empty_slot || prev == key) {
                if (prev == prp_keyed_csr_empty_slot) {
                    const uint r = compute::atomic_fetch_add(touched_counter[0], 1u);
                    touched_rows[r] = slot;
                }
                compute::atomic_fetch_add(count_src[slot], 1u);
                return;
            }
            slot = prp_keyed_csr_next_slot(slot, s.capacity);
        }
    }
    compute::atomic_exchange(overflow_flag[0], 1u);
}

/// Fill of hit tid: writes tid into its row at the row's next cursor position. A key that
/// the search does not find (or a position beyond the data table) raises the fill-failure
/// flag.
inline void prp_keyed_csr_fill(uint tid, compute::BufferView<uint2> words, compute::BufferView<uint> task_ids,
                               compute::BufferView<uint> hash_keys, compute::BufferView<uint> prefix_src,
                               compute::BufferView<uint> fill_counts, compute::BufferView<uint> data_src,
                               compute::BufferView<uint> failure_flag, const PrpKeyedCsrShape& s) {
    if (tid >= s.hit_count) return;
    const uint key = prp_keyed_csr_hit_key(words[tid], task_ids[tid], s.num_verts, s.num_edges, s.elements_per_task);
    const uint row = prp_keyed_csr_find_row(hash_keys, key, s.capacity, s.probes);
    if (row == prp_keyed_csr_empty_slot) {
        compute::atomic_exchange(failure_flag[0], 1u);
        return;
    }
    const uint o = compute::atomic_fetch_add(fill_counts[row], 1u);
    const uint at = prefix_src[row] + o;
    if (at >= data_src.size()) {  // counts and offsets disagree: report, never write past the table
        compute::atomic_exchange(failure_flag[0], 1u);
        return;
    }
    data_src[at] = tid;
}

/// Row position tid of the touched rows: out[tid] = slot_values[rows[tid]] below the
/// touched-row count, 0 from there up to n (so a scan over n positions ends at the total).
inline void prp_keyed_csr_gather_row_counts(uint tid, compute::BufferView<uint> slot_values,
                                            compute::BufferView<uint> rows, compute::BufferView<uint> out,
                                            compute::BufferView<uint> counter, uint n) {
    if (tid >= n) return;
    out[tid] = tid < counter[0] ? slot_values[rows[tid]] : 0u;
}

/// slot_values[rows[tid]] = in[tid] for every touched row position tid.
inline void prp_keyed_csr_scatter_row_offsets(uint tid, compute::BufferView<uint> slot_values,
                                              compute::BufferView<uint> rows, compute::BufferView<uint> in,
                                              compute::BufferView<uint> counter, uint n) {
    if (tid >= n) return;
    if (tid < counter[0]) slot_values[rows[tid]] = in[tid];
}

/// slot_values[rows[tid]] = 0 for every touched row position tid.
inline void prp_keyed_csr_clear_row_cursors(uint tid, compute::BufferView<uint> slot_values,
                                            compute::BufferView<uint> rows, compute::BufferView<uint> counter,
                                            uint n) {
    if (tid >= n) return;
    if (tid < counter[0]) slot_values[rows[tid]] = 0u;
}

}  // namespace qrl
