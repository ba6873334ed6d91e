#include "Solver/CollisionDetector/ContactAssembly/contact_assembly.h"

#include "Compute/atomic.h"
#include "Compute/log.h"
#include "Solver/CollisionDetector/ContactAssembly/contact_hessian_kernel.h"
#include "Solver/Core/float_lanes.h"
#include "Solver/Utils/block_key_table.h"
#include "Solver/Utils/cpu_parallel.h"
#include "Solver/Utils/spin_lock.h"

#include <tbb/parallel_sort.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>

namespace qrl {

using compute::BlockContext;
using compute::BufferView;
using CollisionPair::CollisionPairTemplate;

namespace {

/// The bodies of slot 0 and slot 2 of a pair, which decide its two sides.
template <typename BodyIds>
uint2 pair_side_bodies(const CollisionPairTemplate& pair, const BodyIds& body_id) {
    const uint4 idx = CollisionPair::mask_pair_indices(pair);
    return uint2(body_id[idx.x], body_id[idx.z]);
}

/// Adds a block's sums for DOF d into cgB[d] and diag[d] under the DOF's lock word
/// (pervert_aux, 0 when free): one atomic exchange instead of twelve compare-exchange
/// loops of float atomics. Other blocks may add into the same DOF at the same time.
void add_dof_terms(const CollisionDataView& c, BufferView<float3> cgB, BufferView<float3x3> diag, uint d,
                   const float3& gradient, const float3x3& hessian) {
    with_spin_lock(c.pervert_aux[d], [&] {
        cgB[d] += gradient;
        diag[d] += hessian;
    });
}

/// A block's sums per DOF in the per-pair kernel; a block with more distinct DOFs than the
/// table holds adds the rest directly. The Hessians are symmetric bit for bit, so their sums
/// are too: a DOF keeps the gradient and the six distinct Hessian entries, in two four-wide
/// vectors and a float, 48 bytes: `a` = (g, H00), `b` = (H01, H02, H11, H12), `h22`.
struct DofTerms {
    float4 a;
    float4 b;
    float h22;

    static DofTerms zero() { return {float4(0.0f), float4(0.0f), 0.0f}; }
    float3 gradient() const { return float3(a); }
    float3x3 hessian() const {
        return float3x3(float3(a.w, b.x, b.y), float3(b.x, b.z, b.w), float3(b.y, b.w, h22));
    }
};
static_assert(sizeof(DofTerms) == 48);
using DofTermTable = BlockKeyTable<DofTerms, perpair_dof_table_capacity>;

/// A 3x3 block in a triplet's order of values (column by column): values 0-3, 4-7 and 8,
/// so scaling a block and adding it into a triplet take two four-wide operations and one
/// scalar each. Every value is the same IEEE product or sum as in the float3x3 form.
struct TripletValues {
    FloatLanes lo;
    FloatLanes hi;
    float last;

    static TripletValues zero() { return {FloatLanes(0.0f), FloatLanes(0.0f), 0.0f}; }
    static TripletValues of(const float3x3& m) {
        float v[9];
        for (int col = 0; col < 3; ++col) {
            for (int row = 0; row < 3; ++row) v[3 * col + row] = m[col][row];
        }
        return {load_lanes(v), load_lanes(v + 4), v[8]};
    }
    void store(float (&v)[9]) const {
        store_lanes(v, lo);
        store_lanes(v + 4, hi);
        v[8] = last;
    }
    TripletValues& operator+=(const TripletValues& m) {
        lo = lo + m.lo;
        hi = hi + m.hi;
        last += m.last;
        return *this;
    }
};

TripletValues operator*(float s, const TripletValues& m) {
    const FloatLanes scale(s);
    return {scale * m.lo, scale * m.hi, s * m.last};
}

/// A block's sum for one merged triplet of a row that runs past the block's ends; `sole`
/// when no other block adds into the triplet. 256 raw entries touch at most 256 triplets,
/// so the table never fills.
struct TripletSum {
    TripletValues block;
    bool sole;
};
using TripletSumTable = BlockKeyTable<TripletSum, 256>;

/// Adds m into the block of a merged triplet.
void add_to_triplet_block(MatrixTriplet3x3& target, const TripletValues& m) {
    store_lanes(target.values, load_lanes(target.values) + m.lo);
    store_lanes(target.values + 4, load_lanes(target.values + 4) + m.hi);
    target.values[8] += m.last;
}

/// The DOFs and coefficients of one pair's entries, side A first (host path).
struct HostPairEntries {
    uint dofs[max_pair_dof_entries];
    float coefs[max_pair_dof_entries];
    uint count = 0;
};

HostPairEntries host_pair_entries(const CollisionPairTemplate& pair, const std::vector<uint>& body_id,
                                  const std::vector<float3>& model_x, uint num_verts_soft) {
    HostPairEntries l;
    for_each_pair_entry(pair, pair_side_bodies(pair, body_id), model_x, num_verts_soft, [&](uint d, float coef, bool) {
        l.dofs[l.count] = d;
        l.coefs[l.count] = coef;
        ++l.count;
    });
    return l;
}

/// Calls emit(row, column, e, f) for every ordered pair of entries with different DOFs, in
/// the order the host path numbers a pair's off-diagonal contributions.
template <typename Emit>
void for_each_offdiagonal(const HostPairEntries& l, Emit&& emit) {
    for (uint e = 0; e < l.count; ++e) {
        for (uint f = 0; f < l.count; ++f) {
            if (e != f && l.dofs[e] != l.dofs[f]) emit(l.dofs[e], l.dofs[f], e, f);
        }
    }
}

/// One block of the per-pair gradient and diagonal terms (see ContactAssembly::compile).
/// Flattened: the pair's derivatives and coefficients are inlined into the pair loop.
[[gnu::flatten]] void perpair_gradient_hessian_block(BlockContext& block, const CollisionDataView& c,
                                                    BufferView<float3> x, BufferView<uint> body_id,
                                                    BufferView<float3> model_x, uint num_verts_soft,
                                                    BufferView<float3> cgB, BufferView<float3x3> diag,
                                                    uint num_pairs, uint per_thread) {
    DofTermTable table;
    const BlockPairs pairs = block_pairs(block, num_pairs, per_thread);
    // The pairs' derivatives are formed four at a time, one pair per vector lane (a short
    // last group repeats its last pair and drops the copies).
    for (uint first = pairs.first; first < pairs.end; first += 4) {
        const uint count = std::min(4u, pairs.end - first);
        // Ask for the group four groups ahead: its loads overlap this group's work.
        for (uint i = 16; i < 20 && first + i < pairs.end; ++i) __builtin_prefetch(&c.narrow_phase_list[first + i]);
        const CollisionPairTemplate* group[4];
        for (uint i = 0; i < 4; ++i) group[i] = &c.narrow_phase_list[first + std::min(i, count - 1u)];
        const ContactPairTerms4 terms = contact_pair_gradient_hessian_4(group);
        for (uint i = 0; i < count; ++i) {
            const CollisionPairTemplate& pair = *group[i];
            const float4 minus_g = -terms.gradient[i];
            const float4 h[3] = {terms.hessian[0][i], terms.hessian[1][i], terms.hessian[2][i]};
            // The pair's share of a DOF's sums: coef·(−g, 0) + c²·(0, H00), c²·(H01, H02, H11, H12), c²·H22.
            const float4 h00(0.0f, 0.0f, 0.0f, h[0].x);
            const float4 h_b(h[0].y, h[0].z, h[1].y, h[1].z);
            if (contact_pair_is_nonfinite(pair)) {
                const uint4 idx = CollisionPair::mask_pair_indices(pair);
                const float4 w = CollisionPair::get_pair_vertex_weights(pair);
                float3 delta(0.0f);
                for (int k = 0; k < 4; ++k) delta += w[k] * x[idx[k]];
                compute::device_log(
                    "Pair {} has NaN/Inf gradient: k1/k2 = {}/{}, dist = {}, indices = {}, delta = {}", first + i,
                    pair.stiffness_bary.x, pair.stiffness_bary.y, glm::length(delta), idx, delta);
            }
            for_each_pair_entry(pair, pair_side_bodies(pair, body_id), model_x, num_verts_soft,
                                [&](uint d, float coef, bool) {
                                    const float c2 = coef * coef;
                                    const uint k = table.find_or_insert(d, DofTerms::zero());
                                    if (k == DofTermTable::full) {
                                        add_dof_terms(c, cgB, diag, d, float3(coef * minus_g),
                                                      float3x3(float3(c2 * h[0]), float3(c2 * h[1]),
                                                               float3(c2 * h[2])));
                                    } else {
                                        DofTerms& sum = table.value(k);
                                        sum.a += coef * minus_g + c2 * h00;
                                        sum.b += c2 * h_b;
                                        sum.h22 += c2 * h[2].z;
                                    }
                                });
        }
    }
    // The adds wait on each lock word, and the lines they touch are scattered: ask for the
    // lines a few DOFs ahead so each add finds its lock word and sums at hand.
    constexpr uint lookahead = 8;
    const auto prefetch_dof = [&](uint d) {
        __builtin_prefetch(&c.pervert_aux[d], 1);
        __builtin_prefetch(&cgB[d], 1);
        __builtin_prefetch(&diag[d], 1);
        __builtin_prefetch(reinterpret_cast<const char*>(&diag[d]) + sizeof(float3x3) - 1, 1);
    };
    for (uint k = 0; k < std::min(lookahead, table.size()); ++k) prefetch_dof(table.key(k));
    for (uint k = 0; k < table.size(); ++k) {
        if (k + lookahead < table.size()) prefetch_dof(table.key(k + lookahead));
        const DofTerms& sum = table.value(k);
        add_dof_terms(c, cgB, diag, table.key(k), sum.gradient(), sum.hessian());
    }
}

/// One block of the off-diagonal accumulation (see ContactAssembly::compile). Flattened:
/// the pair's Hessian and coefficient helpers are inlined into the entry loop.
[[gnu::flatten]] void scatter_contact_hessian_block(BlockContext& block, const CollisionDataView& c,
                                                   BufferView<float3> model_x, uint num_verts_soft, uint offset) {
    const auto& t = c.triplet;
    const uint num_merged = c.narrow_phase_count[narrow_phase_slot_triplets];
    const uint first = offset + block.first_index();
    TripletSumTable table;
    uint current_row = 0xFFFFFFFFu;
    bool row_whole = false;
    uint cached_pair = 0xFFFFFFFFu;
    uint cached_row_word = 0u;
    uint cached_group = 0u;
    TripletValues hessian = TripletValues::zero();
    PairEntryCoefficients coefficients{CollisionPairTemplate{}};
    float row_coefficient = 0.0f;
    // The block's pairs lie anywhere in the pair list: ask for them all up front so
    // their loads overlap instead of stalling one run at a time.
    block.for_each_thread([&](uint th) {
        const uint p = t.sa_triplet_info[first + th] & triplet_info_mask_pair;
        if (p != cached_pair) __builtin_prefetch(&c.narrow_phase_list[p]);
        cached_pair = p;
    });
    cached_pair = 0xFFFFFFFFu;
    block.for_each_thread([&](uint th) {
        const uint e = first + th;
        const uint2 words = t.sa_cgA_contact_offdiag_triplet_indices[e];
        const uint row = dof_entry_dof(words.x);
        const MergedSlotOfRawEntry merged =
            merged_slot_of_raw_entry(c, row, t.sa_cgA_contact_offdiag_triplet_property[e]);
        const uint slot = merged.slot;
        t.sa_cgA_contact_offdiag_triplet_property[e] = slot;
        // An entry without a valid merged slot was reported by the triplet stage.
        if (slot >= num_merged) return;
        const uint row_first = c.pervert_adj_offsets2[row];
        if (row != current_row) {
            current_row = row;
            row_whole = raw_row_in_one_block(c.pervert_adj_offsets[row], c.pervert_collision_count[row]);
            if (row_whole) {
                for (uint q = row_first, end = row_first + c.pervert_collision_count2[row]; q < end; ++q) {
                    std::fill(std::begin(t.sa_cgA_contact_offdiag_triplet[q].values),
                              std::end(t.sa_cgA_contact_offdiag_triplet[q].values), 0.0f);
                }
            }
        }
        MatrixTriplet3x3& target = t.sa_cgA_contact_offdiag_triplet[slot];
        if (merged.leads) {
            const uint row_last = row_first + c.pervert_collision_count2[row] - 1u;
            target.indices[0] = row;
            target.indices[1] = dof_entry_dof(words.y);
            target.indices[2] = triplet_segment_flags(slot, row_first, row_last);
        }
        const uint info = t.sa_triplet_info[e];
        const uint p = info & triplet_info_mask_pair;
        const uint group = info >> triplet_info_shift_group;
        if (p != cached_pair) {
            const CollisionPairTemplate& pair = c.narrow_phase_list[p];
            hessian = TripletValues::of(contact_pair_gradient_hessian(pair).hessian);
            coefficients = PairEntryCoefficients(pair);
            cached_pair = p;
            cached_row_word = ~words.x;
        }
        if (words.x != cached_row_word || group != cached_group) {
            row_coefficient = coefficients(words.x, (group & 2u) != 0, model_x, num_verts_soft);
            cached_row_word = words.x;
            cached_group = group;
        }
        const float s = row_coefficient * coefficients(words.y, (group & 1u) != 0, model_x, num_verts_soft);
        if (row_whole) {
            add_to_triplet_block(target, s * hessian);
        } else {
            const uint k = table.find_or_insert(slot, TripletSum{TripletValues::zero(), merged.sole});
            table.value(k).block += s * hessian;
        }
    });
    for (uint k = 0; k < table.size(); ++k) {
        MatrixTriplet3x3& target = t.sa_cgA_contact_offdiag_triplet[table.key(k)];
        const TripletValues& m = table.value(k).block;
        if (table.value(k).sole) {
            add_to_triplet_block(target, m);
            continue;
        }
        float values[9];
        m.store(values);
        for (int v = 0; v < 9; ++v) compute::atomic_fetch_add(target.values[v], values[v]);
    }
}

}  // namespace

bool contact_pair_total_order_less(const CollisionPairTemplate& a, const CollisionPairTemplate& b) {
    const uint ta = CollisionPair::pair_type_from_indices(a);
    const uint tb = CollisionPair::pair_type_from_indices(b);
    if (ta != tb) return ta < tb;
    const uint4 ia = CollisionPair::mask_pair_indices(a);
    const uint4 ib = CollisionPair::mask_pair_indices(b);
    for (int k = 0; k < 4; ++k) {
        if (ia[k] != ib[k]) return ia[k] < ib[k];
    }
    // memcmp compares unsigned bytes in memory order: the eight 64-bit words read big-endian.
    return std::memcmp(&a, &b, sizeof(CollisionPairTemplate)) < 0;
}

std::vector<uint> order_pairs_by_total_order(const std::vector<CollisionPairTemplate>& pairs, uint count) {
    std::vector<uint> order(count);
    std::iota(order.begin(), order.end(), 0u);
    // Pairs that compare equal are byte-identical and contribute the same numbers, so their
    // relative order does not change any sum.
    tbb::parallel_sort(order.begin(), order.end(),
                       [&](uint a, uint b) { return contact_pair_total_order_less(pairs[a], pairs[b]); });
    return order;
}

void ContactAssembly::compile(AsyncCompiler& compiler) {
    const compute::Device& device = compiler.device;

    // Each block sums the terms of its threads' runs of pairs per DOF, then adds each DOF's
    // sums once.
    fn_perpair_gradient_hessian =
        device.compile(compute::block_kernel(perpair_gradient_hessian_block), compiler.option);

    // Each block gives its raw entries their merged slots and adds their blocks into the
    // merged triplets; the entry that leads a triplet writes its row, column and flag word.
    // A row whose raw entries all lie in this block receives them from no other block: the
    // block zeroes its triplets when it meets the row and adds into them directly. The
    // triplets of the (at most two) rows that run past the block's ends were zeroed by the
    // triplet stage: the block sums their blocks per triplet and adds each sum atomically,
    // or plainly when the triplet takes raw entries of this block only (`sole`).
    // A row's entries are consecutive, and so are the n − 1 entries of one pair in a row:
    // the pair's Hessian, its coefficient data and the row's coefficient are formed once
    // per such run.
    fn_scatter_contact_hessian = device.compile(compute::block_kernel(scatter_contact_hessian_block), compiler.option);
}

void ContactAssembly::device_perPair_evaluate_gradient_hessian(compute::Stream& stream, DeviceCollisionData& record,
                                                               const HostCollisionData& host, View<float3> x,
                                                               View<uint> vert_affine_body_id,
                                                               View<float3> scaled_model_x, uint num_verts_soft,
                                                               View<float3> cgB, View<float3x3> diag) const {
    const uint n = host.narrow_phase_count[narrow_phase_slot_pairs];
    if (n == 0) return;
    const uint per_thread = pairs_per_thread(n);
    stream << fn_perpair_gradient_hessian(encode_collision_data_arguments(record), x, vert_affine_body_id, scaled_model_x,
                                          num_verts_soft, cgB, diag, n, per_thread)
                  .dispatch(pair_run_threads(n, per_thread));
}

void ContactAssembly::device_assemble_contact_triplet(compute::Stream& stream, DeviceCollisionData& record,
                                                      const HostCollisionData& host, const ContactTriplets& triplets,
                                                      View<float3> scaled_model_x, uint num_verts_soft) const {
    const uint n = host.narrow_phase_count[narrow_phase_slot_raw_entries];
    if (n == 0) return;
    triplets.init_contact_triplets(stream, record, host);
    const CollisionDataView c = encode_collision_data_arguments(record);
    for_each_triplet_chunk(n, [&](uint chunk, uint offset) {
        stream << fn_scatter_contact_hessian(c, scaled_model_x, num_verts_soft, offset).dispatch(chunk);
    });
}

void host_perPair_evaluate_gradient_hessian(const HostCollisionData& host, const std::vector<uint>& vert_affine_body_id,
                                            const std::vector<float3>& scaled_model_x, uint num_verts_soft,
                                            std::vector<float3>& cgB, std::vector<float3x3>& diag) {
    const uint n = host.narrow_phase_count[narrow_phase_slot_pairs];
    if (n == 0) return;
    if (host.narrow_phase_list.size() < n) {
        compute::log_fatal("host_perPair_evaluate_gradient_hessian: pair list size {} < count {}",
                           host.narrow_phase_list.size(), n);
    }
    for (const uint p : order_pairs_by_total_order(host.narrow_phase_list, n)) {
        const CollisionPairTemplate& pair = host.narrow_phase_list[p];
        const ContactPairGradientHessian gh = contact_pair_gradient_hessian(pair);
        for_each_pair_entry(pair, pair_side_bodies(pair, vert_affine_body_id), scaled_model_x, num_verts_soft,
                            [&](uint d, float coef, bool) {
                                cgB[d] += -(coef * gh.gradient);
                                diag[d] += (coef * coef) * gh.hessian;
                            });
    }
}

void host_assemble_contact_triplet(compute::Stream& stream, DeviceCollisionData& record, HostCollisionData& host,
                                   const std::vector<uint>& vert_affine_body_id,
                                   const std::vector<float3>& scaled_model_x, uint num_verts_soft) {
    const uint n = host.narrow_phase_count[narrow_phase_slot_pairs];
    if (n == 0) {
        host.narrow_phase_count[narrow_phase_slot_triplets] = 0;
        return;
    }
    if (host.narrow_phase_list.size() < n) {
        compute::log_fatal("host_assemble_contact_triplet: pair list size {} < count {}", host.narrow_phase_list.size(),
                           n);
    }
    const std::vector<uint> order = order_pairs_by_total_order(host.narrow_phase_list, n);
    // Every off-diagonal contribution gets a number: pairs in the total order, within a pair
    // in for_each_offdiagonal order. Sorting (row, column, number) and summing each run of
    // equal (row, column) in number order gives the same bits for any thread count.
    const auto entries_of_rank = [&](uint rank) {
        return host_pair_entries(host.narrow_phase_list[order[rank]], vert_affine_body_id, scaled_model_x,
                                 num_verts_soft);
    };
    std::vector<uint> first_of_rank(static_cast<std::size_t>(n) + 1, 0u);
    CpuParallel::parallel_for_and_scan<uint>(
        0, n,
        [&](uint rank) {
            uint k = 0;
            for_each_offdiagonal(entries_of_rank(rank), [&](uint, uint, uint, uint) { ++k; });
            return k;
        },
        [&](uint rank, uint before, uint through) {
            first_of_rank[rank] = before;
            if (rank + 1 == n) first_of_rank[n] = through;
        },
        0u);
    const uint num_contributions = first_of_rank[n];
    std::vector<std::pair<std::uint64_t, uint>> keys(num_contributions);  // ((row, column), number)
    std::vector<float3x3> blocks(num_contributions);
    CpuParallel::parallel_for(0, n, [&](uint rank) {
        const HostPairEntries l = entries_of_rank(rank);
        const float3x3 h = contact_pair_gradient_hessian(host.narrow_phase_list[order[rank]]).hessian;
        uint k = first_of_rank[rank];
        for_each_offdiagonal(l, [&](uint row, uint col, uint e, uint f) {
            keys[k] = {(static_cast<std::uint64_t>(row) << 32) | col, k};
            blocks[k] = (l.coefs[e] * l.coefs[f]) * h;
            ++k;
        });
    });
    tbb::parallel_sort(keys.begin(), keys.end());

    auto& triplets = host.triplet.sa_cgA_contact_offdiag_triplet;
    // First contribution of each run of equal (row, column).
    std::vector<uint> run_first;
    for (uint k = 0; k < num_contributions; ++k) {
        if (k == 0 || keys[k].first != keys[k - 1].first) run_first.push_back(k);
    }
    const uint merged = static_cast<uint>(run_first.size());
    run_first.push_back(num_contributions);
    if (triplets.size() < merged) triplets.resize(merged);
    const auto row_of = [&](uint r) { return static_cast<uint>(keys[run_first[r]].first >> 32); };
    CpuParallel::parallel_for(0, merged, [&](uint r) {
        const std::pair<std::uint64_t, uint>& head = keys[run_first[r]];
        float3x3 sum = blocks[head.second];
        for (uint k = run_first[r] + 1; k < run_first[r + 1]; ++k) sum += blocks[keys[k].second];
        const uint row = row_of(r);
        uint flags = MatrixTriplet3x3::flag_has_block;
        if (r == 0 || row_of(r - 1) != row) flags |= MatrixTriplet3x3::flag_segment_start;
        if (r + 1 == merged || row_of(r + 1) != row) flags |= MatrixTriplet3x3::flag_segment_end;
        triplets[r] = make_matrix_triplet(row, static_cast<uint>(head.first & 0xFFFFFFFFu), flags, sum);
    });
    host.narrow_phase_count[narrow_phase_slot_triplets] = merged;

    auto& device_triplets = record.triplet.sa_cgA_contact_offdiag_triplet;
    if (merged != 0) {
        if (device_triplets.size() < merged) {
            compute::log_warning(
                "consistent_solve: device contact triplet buffer ({}) smaller than host assembly ({}); skipping device "
                "mirror",
                device_triplets.size(), merged);
        } else {
            stream << device_triplets.view(0, merged).copy_from(triplets.data());
        }
    }
    stream << compute::synchronize();
}

}  // namespace qrl
