/*
 * Packs the solver's host-side collision, untangling and mesh data into dicts of NumPy arrays for
 * Python inspection. intersection_contour_data exports the edge-face narrow-phase pairs with their
 * contour, mesh and position data, plus per-pair adjacency and the contours in offset/data form,
 * and a fixed set of empty PRP display arrays. response_pair_data exports the template pairs with
 * vertex indices, absolute weights and source and destination points built from iteration-start
 * positions. material_position_data exports 2D material coordinates, globally and split per object
 * by registration id, after checking the mesh bookkeeping. Rows whose source vector is too short
 * are padded with the sentinel or with zeros.
 */
#include "python/diagnostic_exports.h"

#include <pybind11/numpy.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace qrl::python {

namespace py = pybind11;

namespace {

// Written into any index column whose source vector has no entry for that row, so Python sees an
// all-ones uint32 there rather than an unset value.
constexpr uint missing = 0xFFFFFFFFu;

template <typename T>
py::array_t<T> zeros(std::initializer_list<py::ssize_t> shape) {
    // A new py::array_t is left unfilled, so values are set here; a shape with a zero dimension,
    // like the (0, 2) PRP arrays below, skips the fill.
    py::array_t<T> a{std::vector<py::ssize_t>(shape)};
    if (a.size() > 0) std::fill(a.mutable_data(), a.mutable_data() + a.size(), T{});
    return a;
}

/// A one-element uint32 array.
py::array_t<uint> single(uint value) {
    // Counts go out as one-element arrays so every value in the returned dicts is a NumPy array.
    py::array_t<uint> a(1);
    a.mutable_data()[0] = value;
    return a;
}

/// (offsets, data) of a list of lists: offsets[0] = 0, offsets[i + 1] = offsets[i] + the
/// length of list i (0 for lists past the end of `lists`), data the lists concatenated.
std::pair<py::array_t<uint>, py::array_t<uint>> csr_arrays(const std::vector<std::vector<uint>>& lists,
                                                           std::size_t count) {
    // Example: lists {{4,5},{},{7}} with count 4 give offsets [0,2,2,3,3] and data [4,5,7]; lists
    // past count are left out.
    py::array_t<uint> prefix(static_cast<py::ssize_t>(count + 1));
    uint* p = prefix.mutable_data();
    p[0] = 0;
    for (std::size_t i = 0; i < count; ++i) p[i + 1] = p[i] + (i < lists.size() ? static_cast<uint>(lists[i].size()) : 0u);
    // The data length is the last offset, so it matches exactly what the copy loop below writes.
    py::array_t<uint> data(static_cast<py::ssize_t>(p[count]));
    uint* d = data.mutable_data();
    // std::copy returns the end of what it wrote, so each list lands right after the previous one.
    for (std::size_t i = 0; i < count && i < lists.size(); ++i) d = std::copy(lists[i].begin(), lists[i].end(), d);
    return {prefix, data};
}

}  // namespace

py::dict intersection_contour_data(const SolverInterface& solver) {
    const HostCollisionData& collision = *solver.host_collision_data;
    const HostUntanglingData& u = *solver.host_untangling_data;
    const std::vector<uint>& counts = collision.narrow_phase_count;
    // The row count P comes from the edge-face narrow-phase count, not from the size of any
    // vector, so every per-row read below is bounds-checked; if counts has no entry at that slot,
    // P is 0 and all pair arrays come out empty.
    const std::size_t P = counts.size() > narrow_phase_slot_ef ? counts[narrow_phase_slot_ef] : 0u;
    const std::size_t C = u.intersection_contours.size();
    const auto rows = static_cast<py::ssize_t>(P);

    // pairs, contour_index and mesh_index are written for every row in the loop; the position
    // arrays start zeroed because their rows are written only when the source has an entry.
    py::array_t<uint> pairs({rows, py::ssize_t{5}});
    py::array_t<uint> contour_index(rows), mesh_index(rows);
    py::array_t<float> pos_3d = zeros<float>({rows, 3}), pos_2d = zeros<float>({rows, 4});
    auto pr = pairs.mutable_unchecked<2>();
    auto p3 = pos_3d.mutable_unchecked<2>();
    auto p2 = pos_2d.mutable_unchecked<2>();
    uint* ci = contour_index.mutable_data();
    uint* mi = mesh_index.mutable_data();
    for (std::size_t i = 0; i < P; ++i) {
        const auto r = static_cast<py::ssize_t>(i);
        for (py::ssize_t k = 0; k < 5; ++k) {
            // Each of the five indices is masked with mask_vertex_index; a row past the end of the
            // list gets missing in all five columns.
            pr(r, k) = i < collision.narrow_phase_list_ef.size()
                           ? collision.narrow_phase_list_ef[i].indices[k] & CollisionPair::mask_vertex_index
                           : missing;
        }
        ci[i] = i < u.ef_pair_contour_index.size() ? u.ef_pair_contour_index[i] : missing;
        mi[i] = i < u.ef_pair_mesh_index.size() ? u.ef_pair_mesh_index[i] : missing;
        if (i < u.ef_pair_pos_3D.size()) {
            for (py::ssize_t k = 0; k < 3; ++k) p3(r, k) = u.ef_pair_pos_3D[i][static_cast<int>(k)];
        }
        if (i < u.ef_pair_pos_2d.size()) {
            for (py::ssize_t k = 0; k < 4; ++k) p2(r, k) = u.ef_pair_pos_2d[i][static_cast<int>(k)];
        }
    }
    // Adjacency is padded to P lists and contours to C, so the prefixes have P + 1 and C + 1
    // entries.
    const auto [adj_prefix, adj_data] = csr_arrays(u.ef_pair_adj_pairs_ext, P);
    const auto [contour_prefix, contour_data] = csr_arrays(u.intersection_contours, C);
    py::array_t<uint> types(static_cast<py::ssize_t>(C));
    for (std::size_t c = 0; c < C; ++c) {
        // A contour without a type entry reports 0.
        types.mutable_data()[c] = c < u.contour_types.size() ? static_cast<uint>(u.contour_types[c].type) : 0u;
    }

    py::dict d;
    d["narrow_phase_list_ef"] = pairs;
    d["ef_pair_contour_index"] = contour_index;
    d["ef_pair_mesh_index"] = mesh_index;
    d["ef_pair_pos_3d"] = pos_3d;
    d["ef_pair_pos_2d"] = pos_2d;
    d["ef_pair_adj_pairs_ext_prefix"] = adj_prefix;
    d["ef_pair_adj_pairs_ext_data"] = adj_data;
    d["intersection_contours_prefix"] = contour_prefix;
    d["intersection_contours_data"] = contour_data;
    d["contour_types"] = types;
    // The PRP display entries are fixed placeholders; both index keys share one array.
    const py::array_t<uint> uv_index = single(missing);
    d["prp_debug_uv_contour_idx"] = uv_index;
    d["prp_debug_uv_combo_idx"] = uv_index;
    // Builds keys such as prp_debug_uv_side0_vertex_ids and prp_debug_uv_side1_faces; each array
    // is empty but keeps its column count, e.g. shape (0, 3) for faces.
    for (int side = 0; side < 2; ++side) {
        const std::string key = "prp_debug_uv_side" + std::to_string(side);
        d[py::str(key + "_vertex_ids")] = zeros<uint>({0});
        d[py::str(key + "_vertex_uv")] = zeros<float>({0, 2});
        d[py::str(key + "_vertex_has_uv")] = zeros<std::uint8_t>({0});
        d[py::str(key + "_vertex_is_boundary")] = zeros<std::uint8_t>({0});
        d[py::str(key + "_faces")] = zeros<uint>({0, 3});
        d[py::str(key + "_segments")] = zeros<float>({0, 4});
    }
    d["prp_debug_uv_hit_src_uv"] = zeros<float>({0, 2});
    d["prp_debug_uv_hit_dst_uv"] = zeros<float>({0, 2});
    d["prp_debug_uv_hit_src_has_uv"] = zeros<std::uint8_t>({0});
    d["prp_debug_uv_hit_dst_has_uv"] = zeros<std::uint8_t>({0});
    d["prp_debug_uv_hit_src_key"] = zeros<uint>({0});
    d["prp_debug_uv_hit_dst_key"] = zeros<uint>({0});
    d["prp_debug_uv_hit_winding_key"] = zeros<uint>({0});
    d["prp_debug_uv_hit_is_valid"] = zeros<std::uint8_t>({0});
    d["num_pairs"] = single(static_cast<uint>(P));
    d["num_contours"] = single(static_cast<uint>(C));
    return d;
}

py::dict response_pair_data(const SolverInterface& solver) {
    const HostUntanglingData& u = *solver.host_untangling_data;
    // Source and destination points use the positions at the start of the iteration, and an index
    // past their end reads as the zero vector.
    const std::vector<float3>& x = solver.host_sim_data->sa_x_iter_start;
    const std::vector<CollisionPair::CollisionPairTemplate>& pairs = u.target_point_template_pairs;
    const auto N = static_cast<py::ssize_t>(pairs.size());
    const auto M = static_cast<py::ssize_t>(u.target_point_template_pairs_indices.size());

    py::array_t<uint> indices({N, py::ssize_t{4}}), type(N);
    py::array_t<float> weights({N, py::ssize_t{4}}), normal({N, py::ssize_t{3}}), stiff({N, py::ssize_t{2}}), area(N);
    py::array_t<float> src = zeros<float>({N, 3}), dst = zeros<float>({N, 3});
    auto ix = indices.mutable_unchecked<2>();
    auto w = weights.mutable_unchecked<2>();
    auto n = normal.mutable_unchecked<2>();
    auto k = stiff.mutable_unchecked<2>();
    auto s = src.mutable_unchecked<2>();
    auto t = dst.mutable_unchecked<2>();
    for (py::ssize_t i = 0; i < N; ++i) {
        const CollisionPair::CollisionPairTemplate& pair = pairs[static_cast<std::size_t>(i)];
        const uint4 v = CollisionPair::mask_pair_indices(pair);
        const uint code = CollisionPair::pair_type_from_indices(pair);
        const float4 signed_weights = CollisionPair::host_get_pair_vertex_weights(pair);
        float a[4];
        for (int j = 0; j < 4; ++j) {
            ix(i, j) = v[j];
            // Weights are stored as absolute values, and those absolute values also weight the
            // points below.
            a[j] = std::fabs(signed_weights[j]);
            w(i, j) = a[j];
        }
        type.mutable_data()[i] = code;
        for (int j = 0; j < 3; ++j) n(i, j) = pair.normal_area[j];
        k(i, 0) = pair.stiffness_bary.x;
        k(i, 1) = pair.stiffness_bary.y;
        area.mutable_data()[i] = pair.normal_area.w;
        // The source and destination points of the point-triangle and edge-edge pairs.
        const auto position = [&](int j) { return v[j] < x.size() ? x[v[j]] : float3(0.0f); };
        float3 from(0.0f), to(0.0f);
        // Point-triangle: from is vertex 0 and to blends vertices 1 to 3, e.g. signed weights (1,
        // -0.2, -0.3, -0.5) give to = 0.2*x1 + 0.3*x2 + 0.5*x3. Edge-edge blends vertices 0 and 1
        // into from and 2 and 3 into to; any other type keeps both points at zero.
        if (code == CollisionPair::pair_type_point_triangle) {
            from = position(0);
            to = a[1] * position(1) + a[2] * position(2) + a[3] * position(3);
        } else if (code == CollisionPair::pair_type_edge_edge) {
            from = a[0] * position(0) + a[1] * position(1);
            to = a[2] * position(2) + a[3] * position(3);
        }
        for (int j = 0; j < 3; ++j) {
            s(i, j) = from[j];
            t(i, j) = to[j];
        }
    }
    // The index records are copied as they are, four values per row, and their count M is
    // independent of N.
    py::array_t<uint> records({M, py::ssize_t{4}});
    auto r = records.mutable_unchecked<2>();
    for (py::ssize_t i = 0; i < M; ++i) {
        for (int j = 0; j < 4; ++j) r(i, j) = u.target_point_template_pairs_indices[static_cast<std::size_t>(i)][j];
    }
    py::dict d;
    d["target_point_template_pair_indices"] = indices;
    d["target_point_template_pair_weights"] = weights;
    d["target_point_template_pair_collision_type"] = type;
    d["target_point_template_pair_normal"] = normal;
    d["target_point_template_pair_stiff"] = stiff;
    d["target_point_template_pair_area"] = area;
    d["target_point_template_pair_src"] = src;
    d["target_point_template_pair_dst"] = dst;
    d["target_point_template_pairs_indices"] = records;
    d["num_template_pairs"] = single(static_cast<uint>(N));
    d["num_template_pairs_indices"] = single(static_cast<uint>(M));
    return d;
}

py::dict material_position_data(const SolverInterface& solver) {
    const HostMeshData& mesh = *solver.host_mesh_data;
    const std::size_t V = mesh.num_verts, O = mesh.num_meshes;
    // Both consistency checks run before any array is built, so a mismatch throws RuntimeError and
    // no partial dict is returned.
    if (mesh.sa_material_x.size() != V) {
        throw std::runtime_error("sa_material_x size does not match the global vertex count.");
    }
    if (mesh.prefix_num_verts.size() != O + 1 || mesh.sorted_to_registration.size() != O) {
        throw std::runtime_error("Mesh prefix/order data is inconsistent while exporting sa_material_x.");
    }
    // Only the x and y components are copied, giving an (end - begin, 2) array.
    const auto copy_rows = [&](std::size_t begin, std::size_t end) {
        py::array_t<float> a({static_cast<py::ssize_t>(end - begin), py::ssize_t{2}});
        auto o = a.mutable_unchecked<2>();
        for (std::size_t i = begin; i < end; ++i) {
            o(static_cast<py::ssize_t>(i - begin), 0) = mesh.sa_material_x[i].x;
            o(static_cast<py::ssize_t>(i - begin), 1) = mesh.sa_material_x[i].y;
        }
        return a;
    };
    py::array_t<float> global = copy_rows(0, V);
    // Slots are indexed by registration id and start as None; a slot that no sorted mesh maps to
    // stays None in mesh_positions.
    std::vector<py::object> per_object(O, py::none());
    for (std::size_t i = 0; i < O; ++i) {
        const uint r = mesh.sorted_to_registration[i];
        if (r >= O) throw std::runtime_error("Invalid sorted-to-registration mesh index while exporting sa_material_x.");
        // Prefix ranges follow sorted order: with prefix [0,3,7] and sorted_to_registration [1,0],
        // mesh_positions[1] gets rows 0 to 2 and mesh_positions[0] rows 3 to 6.
        const std::size_t begin = mesh.prefix_num_verts[i], end = mesh.prefix_num_verts[i + 1];
        // end < begin catches a decreasing prefix before end - begin would wrap around in
        // copy_rows.
        if (end < begin || end > V) throw std::runtime_error("Invalid vertex prefix range while exporting sa_material_x.");
        per_object[r] = copy_rows(begin, end);
    }
    py::list mesh_positions;
    for (const py::object& a : per_object) mesh_positions.append(a);
    py::dict d;
    d["global_positions"] = global;
    d["mesh_positions"] = mesh_positions;
    return d;
}

}  // namespace qrl::python
