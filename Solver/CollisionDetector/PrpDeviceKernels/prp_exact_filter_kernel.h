#pragma once
// Body of the indexed exact filter of the device PRP evaluation: one thread per raw hit slot
// index checks the raw hit against its task's exact candidate domain and packs the kept
// hits into the compact tables, grouped by task in ascending task order.
//
// Thread tid finds its task by a binary search over the raw prefix (the last task whose
// prefix does not exceed tid; empty tasks share their successor's prefix and get no
// thread) and its rank local = tid − prefix[task] inside the task's raw window. Ranks at or
// beyond the task's raw count or the window's capacity are absent: a pass whose count ran
// past the capacity stored only the first capacity hits.
//
// The domain of a hit depends on its kind: VF hits need their face (word y) among the
// task's target faces, EE hits their edge (word y) among its target edges, FV hits their
// face (word x) among its source faces; kind 3 is never kept. Ids are compared after
// masking to 30 bits.
//
// The kernel runs twice. The count pass (mode 0) adds each kept hit to its task's counter
// and to the per-kind totals (VF, EE, FV, all). Between the passes the host scans the task
// counters into an exclusive prefix and writes it back, so in the scatter pass (mode ≠ 0)
// the same fetch-add yields the hit's compact position. A position at or beyond the compact
// capacity raises the overflow flag and writes nothing.

#include "Compute/atomic.h"
#include "Compute/buffer.h"
#include "Solver/CollisionDetector/PrpCore/prp_ray_tests_kernel.h"
#include "Solver/CollisionDetector/PrpCore/prp_hit_word.h"
#include "Solver/Core/float_n.h"

namespace qrl {

/// Slots of the per-kind kept totals; the last one counts every kind.
inline constexpr uint prp_kept_total_all_kinds = 3;

/// One task-indexed sorted id list: prefix (task count + 1 entries) and ids.
struct PrpTaskList {
    compute::BufferView<uint> prefix;
    compute::BufferView<uint> ids;
};

/// The arguments of one indexed exact filter dispatch, in kernel parameter order.
struct PrpExactFilterArgs {
    compute::BufferView<uint2> raw_indices;
    compute::BufferView<float4> raw_attrs;
    compute::BufferView<uint> raw_count;   // per task
    compute::BufferView<uint> raw_prefix;  // per task, exclusive prefix of raw_count
    PrpTaskList dst_faces;
    PrpTaskList dst_edges;
    PrpTaskList src_faces;
    compute::BufferView<uint> task_kept;    // count pass: kept per task; scatter pass: cursors
    compute::BufferView<uint> kind_totals;  // VF, EE, FV, all kinds
    compute::BufferView<uint> overflow;     // {0} unless a scatter position overflowed
    compute::BufferView<uint2> compact_indices;
    compute::BufferView<float4> compact_attrs;
    compute::BufferView<uint> compact_task_id;
    uint per_task_capacity = 0;
    uint task_count = 0;
    uint thread_count = 0;
    uint compact_capacity = 0;
    uint mode = 0;  // 0 count pass, otherwise scatter pass
};

/// The task of raw index tid: the last task whose raw prefix does not exceed tid.
inline uint prp_task_of_raw_index(compute::BufferView<uint> raw_prefix, uint task_count, uint tid) {
    uint lo = 0;
    uint hi = task_count;
    while (lo + 1 < hi) {
        const uint mid = (lo + hi) >> 1;
        if (raw_prefix[mid] <= tid) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    return lo;
}

inline void prp_indexed_exact_filter(uint tid, const PrpExactFilterArgs& a) {
    if (tid >= a.thread_count || a.task_count == 0) return;
    const uint task = prp_task_of_raw_index(a.raw_prefix, a.task_count, tid);
    const uint local = tid - a.raw_prefix[task];
    if (local >= a.raw_count[task] || local >= a.per_task_capacity) return;
    const uint slot = task * a.per_task_capacity + local;
    const uint2 w = a.raw_indices[slot];
    const uint type = prp_hit_word_type(w);
    bool kept = false;
    uint kind = 3;
    if (type == prp_hit_kind_vf) {
        kept = task_list_contains(a.dst_faces.prefix, a.dst_faces.ids, task, prp_hit_word_dst(w));
        kind = prp_hit_kind_vf;
    } else if (type == prp_hit_kind_ee) {
        kept = task_list_contains(a.dst_edges.prefix, a.dst_edges.ids, task, prp_hit_word_dst(w));
        kind = prp_hit_kind_ee;
    } else if (type == prp_hit_kind_fv) {
        kept = task_list_contains(a.src_faces.prefix, a.src_faces.ids, task, prp_hit_word_src(w));
        kind = prp_hit_kind_fv;
    }
    if (!kept) return;
    const uint p = compute::atomic_fetch_add(a.task_kept[task], 1u);
    if (a.mode == 0) {
        compute::atomic_fetch_add(a.kind_totals[kind], 1u);
        compute::atomic_fetch_add(a.kind_totals[prp_kept_total_all_kinds], 1u);
        return;
    }
    if (p < a.compact_capacity) {
        a.compact_indices[p] = w;
        a.compact_attrs[p] = a.raw_attrs[slot];
        a.compact_task_id[p] = task;
    } else {
        compute::atomic_exchange(a.overflow[0], 1u);
    }
}

}  // namespace qrl
