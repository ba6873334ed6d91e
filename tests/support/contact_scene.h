#pragma once
// Contact-assembly fixtures: synthetic contact lists over soft vertices and affine bodies
// (random or hand-built), a harness that runs the adjacency, triplet and assembly stages on
// the device or the host over a fresh collision record, an independent oracle of the
// contact part of the Newton system (each pair's Jacobian from its slot weights and the
// vertex-to-DOF map, without sides or entry words), and the solver's host and device
// triplet products over the merged contact triplets.

#include "Solver/CollisionDetector/ContactAssembly/contact_hessian_kernel.h"
#include "Solver/CollisionDetector/NarrowPhase/narrow_phase.h"
#include "Solver/LinearSolver/sparse_matrix_product.h"
#include "Solver/SimulationCore/collision_data.h"
#include "Solver/SimulationCore/scene_params.h"
#include "support/kernel_test_device.h"

#include <Eigen/Dense>

#include <algorithm>
#include <memory>
#include <random>
#include <utility>
#include <vector>

namespace qrl::test {

using CollisionPair::CollisionPairTemplate;

/// Soft vertices 0 .. num_verts_soft − 1, then the vertices of each affine body.
struct ContactScene {
    uint num_verts_soft = 0;
    uint num_bodies = 0;
    uint verts_per_body = 0;
    std::vector<uint> body_id;     // per vertex, soft_vertex_body for soft vertices
    std::vector<float3> model_x;   // per vertex: body-frame position (body vertices)
    std::vector<float3> x;         // per vertex: current position
    std::vector<CollisionPairTemplate> pairs;

    uint num_verts() const { return static_cast<uint>(body_id.size()); }
    uint num_dof() const { return num_verts_soft + 4 * num_bodies; }
    uint body_vertex(uint b, uint k) const { return num_verts_soft + b * verts_per_body + k; }
};

inline ContactScene make_contact_scene(uint num_verts_soft, uint num_bodies, uint verts_per_body, std::mt19937& rng) {
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    ContactScene s;
    s.num_verts_soft = num_verts_soft;
    s.num_bodies = num_bodies;
    s.verts_per_body = verts_per_body;
    const uint nv = num_verts_soft + num_bodies * verts_per_body;
    s.body_id.assign(nv, soft_vertex_body);
    s.model_x.assign(nv, float3(0.0f));
    s.x.resize(nv);
    for (uint v = 0; v < nv; ++v) {
        s.x[v] = float3(u(rng), u(rng), u(rng));
        if (v >= num_verts_soft) {
            s.body_id[v] = (v - num_verts_soft) / verts_per_body;
            s.model_x[v] = float3(u(rng), u(rng), u(rng));
        }
    }
    return s;
}

/// A pair of the given type on the given vertices, with normal, k1 < 0, k2 > 0, weights
/// a, b, and friction (fw, dx) drawn at random (fw = 0 for about a third of the pairs).
inline CollisionPairTemplate make_contact_pair(uint type, uint4 idx, std::mt19937& rng) {
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    CollisionPairTemplate p;
    p.indices = idx;
    CollisionPair::set_pair_type(p, type);
    const float3 n = glm::normalize(float3(u(rng) - 0.5f, u(rng) - 0.5f, u(rng) - 0.5f) + float3(0.0f, 0.01f, 0.0f));
    p.normal_area = float4(n, 0.5f + u(rng));
    float a = 0.1f + 0.8f * u(rng);
    float b = 0.1f + 0.8f * u(rng);
    if (type == CollisionPair::pair_type_point_triangle) b = (1.0f - a) * b;  // barycentrics inside
    p.stiffness_bary = float4(-(0.1f + 2.0f * u(rng)), 0.5f + 3.0f * u(rng), a, b);
    const float fw = u(rng) < 0.33f ? 0.0f : 0.2f + u(rng);
    // Tangential displacements on both sides of the mollifier width 1e-4.
    const float scale = u(rng) < 0.5f ? 3e-5f : 3e-4f;
    p.friction = float4(scale * (u(rng) - 0.5f), scale * (u(rng) - 0.5f), scale * (u(rng) - 0.5f), fw);
    return p;
}

/// Number of vertex slots of each side of a pair type (side A, side B).
inline uint2 side_slot_counts(uint type) {
    switch (type) {
        case 1: return {1, 1};
        case 2: return {1, 2};
        case 4: return {1, 3};
        default: return {2, 2};
    }
}

/// Appends num_pairs random pairs of the given types. Each side is soft or lies on one body
/// (with probability body_probability); the two sides never share an object, and a soft
/// pair's vertices are distinct.
inline void add_random_pairs(ContactScene& s, uint num_pairs, const std::vector<uint>& types,
                             float body_probability, std::mt19937& rng) {
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (uint k = 0; k < num_pairs; ++k) {
        const uint type = types[rng() % types.size()];
        const uint2 counts = side_slot_counts(type);
        uint4 idx(0u);
        // Slots of each side in slot order (slot 1 unused by types 1 and 2, slot 3 by type 1).
        std::vector<uint> slots_a = type == 8 ? std::vector<uint>{0, 1} : std::vector<uint>{0};
        std::vector<uint> slots_b = type == 4 ? std::vector<uint>{1, 2, 3}
                                    : type == 1 ? std::vector<uint>{2}
                                                : std::vector<uint>{2, 3};
        uint body_a = soft_vertex_body;
        uint body_b = soft_vertex_body;
        if (s.num_bodies > 0 && u(rng) < body_probability) body_a = rng() % s.num_bodies;
        if (s.num_bodies > 0 && u(rng) < body_probability) {
            body_b = rng() % s.num_bodies;
            if (body_b == body_a) body_b = s.num_bodies > 1 ? (body_b + 1) % s.num_bodies : soft_vertex_body;
        }
        std::vector<uint> soft;  // distinct soft vertices for the soft sides
        const uint soft_needed = (body_a == soft_vertex_body ? counts.x : 0) + (body_b == soft_vertex_body ? counts.y : 0);
        while (soft.size() < soft_needed) {
            const uint v = rng() % s.num_verts_soft;
            if (std::find(soft.begin(), soft.end(), v) == soft.end()) soft.push_back(v);
        }
        uint next_soft = 0;
        const auto fill_side = [&](const std::vector<uint>& slots, uint body) {
            std::vector<uint> local(s.verts_per_body);
            for (uint i = 0; i < s.verts_per_body; ++i) local[i] = i;
            std::shuffle(local.begin(), local.end(), rng);
            for (std::size_t i = 0; i < slots.size(); ++i) {
                idx[static_cast<int>(slots[i])] =
                    body == soft_vertex_body ? soft[next_soft++] : s.body_vertex(body, local[i]);
            }
        };
        fill_side(slots_a, body_a);
        fill_side(slots_b, body_b);
        s.pairs.push_back(make_contact_pair(type, idx, rng));
    }
}

/// The DOF coefficients of one pair's difference vector r = Σ_j c_j q[d_j]: each slot's
/// weight on its vertex's DOF (soft) or times (1, X) on its body's four DOF points.
inline std::vector<std::pair<uint, double>> pair_jacobian(const ContactScene& s, const CollisionPairTemplate& p) {
    std::vector<std::pair<uint, double>> j;
    const float4 w = CollisionPair::get_pair_vertex_weights(p);
    const uint4 idx = CollisionPair::mask_pair_indices(p);
    const auto add = [&](uint d, double c) {
        for (auto& e : j) {
            if (e.first == d) {
                e.second += c;
                return;
            }
        }
        j.emplace_back(d, c);
    };
    for (int i = 0; i < 4; ++i) {
        if (w[i] == 0.0f) continue;
        const uint v = idx[i];
        if (s.body_id[v] == soft_vertex_body) {
            add(v, w[i]);
        } else {
            const uint first = s.num_verts_soft + 4 * s.body_id[v];
            const float3 X = s.model_x[v];
            add(first, w[i]);
            for (int k = 0; k < 3; ++k) add(first + 1 + k, static_cast<double>(w[i]) * X[k]);
        }
    }
    return j;
}

/// The pair's 3x3 Hessian along the contact: k2 n nᵀ plus the lagged friction Hessian.
inline Eigen::Matrix3d oracle_pair_hessian(const CollisionPairTemplate& p) {
    const float3 n(p.normal_area);
    const Eigen::Vector3d ne(n.x, n.y, n.z);
    const FrictionGradientHessian f = friction_gradient_hessian(p.friction.w, n, float3(p.friction), 1e-4f);
    Eigen::Matrix3d fh;
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r) fh(r, c) = f.hessian[c][r];
    return static_cast<double>(p.stiffness_bary.y) * ne * ne.transpose() + fh;
}

/// y = A_contact x in double, A_contact = Σ over pairs of Jᵀ H J (diagonal blocks included
/// when diagonal is set, off-diagonal blocks when off_diagonal is set).
inline std::vector<Eigen::Vector3d> oracle_contact_product(const ContactScene& s, const std::vector<float3>& x,
                                                           bool diagonal, bool off_diagonal) {
    std::vector<Eigen::Vector3d> y(x.size(), Eigen::Vector3d::Zero());
    for (const CollisionPairTemplate& p : s.pairs) {
        const Eigen::Matrix3d h = oracle_pair_hessian(p);
        const auto j = pair_jacobian(s, p);
        for (const auto& [de, ce] : j) {
            for (const auto& [df, cf] : j) {
                if ((de == df && !diagonal) || (de != df && !off_diagonal)) continue;
                y[de] += ce * cf * (h * Eigen::Vector3d(x[df].x, x[df].y, x[df].z));
            }
        }
    }
    return y;
}

/// Largest |a − b| over all components, relative to the largest |b| (at least 1).
inline double relative_max_error(const std::vector<float3>& a, const std::vector<Eigen::Vector3d>& b) {
    double err = 0.0;
    double scale = 1.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        for (int k = 0; k < 3; ++k) {
            err = std::max(err, std::abs(static_cast<double>(a[i][k]) - b[i][k]));
            scale = std::max(scale, std::abs(b[i][k]));
        }
    }
    return err / scale;
}

/// The contact stages of the narrow-phase detector over one collision record on the CPU
/// device: a fresh record sized for the scene, the pair list uploaded, then the device or
/// the host sequence of a Newton iteration (Newton iteration 0). Results are downloaded into
/// the host record and cgB / diag.
struct ContactPipeline {
    std::shared_ptr<SceneParams> params = std::make_shared<SceneParams>();
    KernelTestDevice dev;
    HostCollisionData host;
    DeviceCollisionData record;
    NarrowPhasesDetector detector;

    compute::Buffer<uint> body_id;
    compute::Buffer<float3> model_x;
    compute::Buffer<float3> x;
    compute::Buffer<float3> cgB;
    compute::Buffer<float3x3> diag;
    /// Friction coefficient, d̂ and thickness of the friction pass; no pair of these lists
    /// is an iteration-0 friction carrier (friction_pair_count is 0), so it changes nothing.
    compute::Buffer<float> per_vertex;
    std::vector<float3> host_cgB;
    std::vector<float3x3> host_diag;
    uint num_verts_soft = 0;

    ContactPipeline() {
        set_scene_params_ptr(params);
        params->current_nonlinear_iter = 0;
        detector.collision_data = &record;
        detector.host_collision_data = &host;
        AsyncCompiler compiler(dev.device);
        detector.compile(compiler);
    }

    /// A fresh record for the scene with its pairs uploaded and every counter zero but the
    /// pair count; cgB and diag cleared.
    void load(const ContactScene& s) {
        const uint nv = s.num_verts();
        const uint nd = s.num_dof();
        num_verts_soft = s.num_verts_soft;
        host = {};
        record = {};
        allocate_collision_data(host, dev.device, nv, 0, 0, nd);
        allocate_collision_count_buffers(record, dev.device, host);
        // One face and edge: the edge-face lists cannot be empty buffers.
        allocate_collision_pair_data(host, dev.device, nv, 1, 1, nd, false, true);
        allocate_collision_pair_buffers(record, dev.device, nv, 1, 1, nd, true, true);
        const uint n = static_cast<uint>(s.pairs.size());
        host.narrow_phase_count[narrow_phase_slot_pairs] = n;
        resize_collision_buffers(dev.device, dev.stream, record, host, 0);
        if (n != 0) dev.stream << record.narrow_phase_list.view(0, n).copy_from(s.pairs.data());
        dev.stream << record.narrow_phase_count.copy_from(host.narrow_phase_count.data());
        body_id = dev.device.create_buffer<uint>(nv);
        model_x = dev.device.create_buffer<float3>(nv);
        x = dev.device.create_buffer<float3>(nv);
        cgB = dev.device.create_buffer<float3>(nd);
        diag = dev.device.create_buffer<float3x3>(nd);
        per_vertex = dev.device.create_buffer<float>(nv);
        dev.stream << body_id.copy_from(s.body_id.data()) << model_x.copy_from(s.model_x.data())
                   << x.copy_from(s.x.data()) << compute::synchronize();
        host_cgB.assign(nd, float3(0.0f));
        host_diag.assign(nd, float3x3(0.0f));
    }

    void download_counts() { detector.download_narrowphase_collision_count(dev.stream); }

    /// Adjacency, download, growth, fill, triplet ordering, growth: the stages before the
    /// per-pair evaluation, shared by both paths.
    void build_triplet_layout() {
        detector.prescan_pervert_adj_list(dev.device, dev.stream, body_id.view(), num_verts_soft);
        download_counts();
        detector.resize_buffers(dev.device, dev.stream);
        detector.construct_pervert_adj_list(dev.stream, body_id.view(), num_verts_soft);
        detector.device_sort_contact_triplet(dev.stream);
        detector.resize_buffers(dev.device, dev.stream);
    }

    /// The device sequence: layout, per-pair gradient and diagonal, triplet assembly, then
    /// downloads of the merged triplets, cgB and diag.
    void run_device() {
        build_triplet_layout();
        detector.device_perPair_evaluate_gradient_hessian(dev.stream, x, x, per_vertex, per_vertex, per_vertex, body_id,
                                                          model_x, num_verts_soft, cgB, diag);
        detector.device_assemble_contact_triplet(dev.stream, model_x.view(), num_verts_soft);
        detector.download_contact_triplet(dev.stream);
        dev.stream << cgB.copy_to(host_cgB.data()) << diag.copy_to(host_diag.data()) << compute::synchronize();
    }

    /// The consistent_solve sequence: layout on the device, download of the pair list, then
    /// the host evaluation and assembly.
    void run_host(const ContactScene& s) {
        build_triplet_layout();
        detector.download_narrow_phase_list(dev.stream);
        detector.host_perPair_evaluate_gradient_hessian(s.body_id, s.model_x, num_verts_soft, host_cgB, host_diag);
        detector.host_assemble_contact_triplet(dev.stream, s.body_id, s.model_x, num_verts_soft);
    }

    /// diag·x + Σ merged triplets·x from the host record, the triplets walked by flag word by
    /// the solver's host product: in one pass (consistent) or one task per block of 256.
    std::vector<float3> product(const std::vector<float3>& v, bool per_block) const {
        std::vector<float3> y(v.size());
        for (std::size_t i = 0; i < v.size(); ++i) y[i] = host_diag[i] * v[i];
        std::vector<uint> row_locks(v.size(), 0u);
        host_triplet_spmv(host.triplet.sa_cgA_contact_offdiag_triplet, host.narrow_phase_count[narrow_phase_slot_triplets],
                          v, y, row_locks, !per_block);
        return y;
    }

    /// The same on the device: the solver's segmented triplet kernel over the device triplets
    /// (their count rounded up to 256, the padding included).
    std::vector<float3> device_product(const std::vector<float3>& v) {
        DeviceSimulationData sim;
        sim.sa_cgA_diag = dev.device.create_buffer<float3x3>(v.size());
        auto xb = dev.device.create_buffer<float3>(v.size());
        auto yb = dev.device.create_buffer<float3>(v.size());
        dev.stream << sim.sa_cgA_diag.copy_from(host_diag.data()) << xb.copy_from(v.data());
        AsyncCompiler compiler(dev.device);
        SparseMatrixProduct spmv;
        spmv.compile(compiler, sim);
        spmv.device_spmv(dev.stream, xb.view(), yb.view(), record, host);
        return download(yb, v.size());
    }

    template <typename T>
    std::vector<T> download(const compute::Buffer<T>& b, std::size_t n) {
        std::vector<T> h(n);
        if (n != 0) dev.stream << b.view(0, n).copy_to(h.data()) << compute::synchronize();
        return h;
    }
};

inline std::vector<float3> random_vectors(std::size_t n, std::mt19937& rng) {
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float3> v(n);
    for (auto& e : v) e = float3(u(rng), u(rng), u(rng));
    return v;
}

}  // namespace qrl::test
