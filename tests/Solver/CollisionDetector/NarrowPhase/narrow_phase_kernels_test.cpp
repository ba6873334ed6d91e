/*
 * Tests the narrow-phase device kernels against host computations of the same formulas. MeshScene
 * builds positions, faces, edges and per-vertex settings on the host, and DeviceScene uploads
 * them, sets the broad-phase counts and compiles NarrowPhaseKernels. Each test then dispatches a
 * CCD, barrier, friction or energy kernel and downloads the record buffers. CCD tests compare
 * times of impact and the candidate_mark_toi bit on the candidate words with per-pair host accd
 * results. Barrier, friction and energy tests compare the recorded pairs or summed energies with
 * host functions, often bit for bit. The NarrowPhasesDetector test also drives the stages through
 * the global scene parameters, which it resets at its end.
 */
#include "Solver/CollisionDetector/NarrowPhase/narrow_phase_kernels.h"

#include "Solver/CollisionDetector/NarrowPhase/narrow_phase.h"
#include "Solver/SimulationCore/scene_params.h"

#include "Solver/CollisionDetector/NarrowPhase/accd.h"
#include "Solver/CollisionDetector/NarrowPhase/barrier_pair_kernel.h"
#include "Solver/CollisionDetector/NarrowPhase/contact_energy_kernel.h"
#include "Solver/CollisionDetector/NarrowPhase/contact_friction_data_kernel.h"
#include "Solver/CollisionDetector/BroadPhase/contact_pair_filter.h"
#include "support/kernel_test_device.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <vector>

namespace qrl {
namespace {

using CollisionPair::CollisionPairTemplate;

// Allocates at least one element so an empty host vector still yields a usable buffer. It copies
// only when there is data, and synchronizes so the buffer is filled before the caller's vector can
// change.
template <typename T>
compute::Buffer<T> upload(test::KernelTestDevice& dev, const std::vector<T>& host) {
    auto buf = dev.device.create_buffer<T>(std::max<std::size_t>(host.size(), 1));
    if (!host.empty()) dev.stream << buf.view(0, host.size()).copy_from(host.data()) << compute::synchronize();
    return buf;
}

// Reads back the first n elements and synchronizes before returning, so the vector is complete.
// With n of 0 it returns an empty vector and leaves the stream alone.
template <typename T>
std::vector<T> download(test::KernelTestDevice& dev, const compute::Buffer<T>& buf, std::size_t n) {
    std::vector<T> host(n);
    if (n > 0) dev.stream << buf.view(0, n).copy_to(host.data()) << compute::synchronize();
    return host;
}

// A small mesh: two crumpled grid patches (soft vertices), their faces and edges, moving
// from x_start to x_end, with per-vertex settings.
struct MeshScene {
    // Positions at the start and end of the step, one per vertex; faces and edges index into both.
    std::vector<float3> x_start, x_end;
    std::vector<uint3> faces;
    std::vector<uint2> edges;
    std::vector<VertexProperty> props;
    std::vector<VertexToDofMap> vert_to_dof;
    // offset, d_hat, vert_area and mu hold one value per vertex, face_area one per face, and
    // edge_area one per edge.
    std::vector<float> offset, d_hat, vert_area, face_area, edge_area, mu;

    // Builds two 5×5 patches: 25 vertices each, 50 in all. Each of the 16 quads per patch adds 2
    // faces and 3 edges, giving 64 faces and 96 edges in total.
    explicit MeshScene(uint seed, float motion) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        const uint n = 5;  // vertices per side of a patch
        for (uint patch = 0; patch < 2; ++patch) {
            const uint base = static_cast<uint>(x_start.size());
            for (uint i = 0; i < n; ++i)
                for (uint j = 0; j < n; ++j) {
                    // Patch 1 sits 0.03 above patch 0 in y, with ±0.01 of jitter in y and ±0.02 in
                    // x and z, so the two patches come close. The end position adds motion times a
                    // random vector in [-1, 1]³.
                    const float3 p(0.1f * i, 0.03f * patch + 0.01f * u(rng), 0.1f * j);
                    x_start.push_back(p + 0.02f * float3(u(rng), 0.0f, u(rng)));
                    x_end.push_back(x_start.back() + motion * float3(u(rng), u(rng), u(rng)));
                }
            for (uint i = 0; i + 1 < n; ++i)
                for (uint j = 0; j + 1 < n; ++j) {
                    // a is row i, column j; b is the next column, c the next row and d the
                    // diagonal corner. For example, with base 0, i = 0 and j = 0 this gives a = 0,
                    // b = 1, c = 5 and d = 6, so the faces are (0, 1, 5) and (1, 6, 5), and the
                    // edges are (0, 1), (0, 5) and the diagonal (1, 5).
                    const uint a = base + i * n + j, b = a + 1, c = a + n, d = c + 1;
                    faces.push_back(uint3(a, b, c));
                    faces.push_back(uint3(b, d, c));
                    edges.push_back(uint2(a, b));
                    edges.push_back(uint2(a, c));
                    edges.push_back(uint2(b, c));
                }
        }
        // Every vertex maps to its own DOF index and keeps default properties. All settings are
        // uniform, so a pair's thickness is 0.004 + 0.004.
        const std::size_t nv = x_start.size();
        props.resize(nv);
        vert_to_dof.resize(nv);
        for (uint v = 0; v < nv; ++v) vert_to_dof[v].value = v;
        offset.assign(nv, 0.004f);
        d_hat.assign(nv, 0.01f);
        vert_area.assign(nv, 0.01f);
        mu.assign(nv, 0.3f);
        face_area.assign(faces.size(), 0.005f);
        edge_area.assign(edges.size(), 0.007f);
    }

    // Every vertex against every face, and every edge against every later edge.
    std::vector<uint> all_vf() const {
        // A flat list of word pairs [v, f, v, f, …]: 50 × 64 = 3200 pairs. It includes pairs where
        // the vertex belongs to the face, which the kernels must skip.
        std::vector<uint> list;
        for (uint v = 0; v < x_start.size(); ++v)
            for (uint f = 0; f < faces.size(); ++f) list.insert(list.end(), {v, f});
        return list;
    }
    std::vector<uint> all_ee() const {
        // b starts after a, so each unordered edge pair appears once and no edge meets itself: 96
        // × 95 / 2 = 4560 pairs.
        std::vector<uint> list;
        for (uint a = 0; a < edges.size(); ++a)
            for (uint b = a + 1; b < edges.size(); ++b) list.insert(list.end(), {a, b});
        return list;
    }
};

// The device buffers of a scene and a collision record around given candidate lists.
struct DeviceScene {
    // Held by reference, so a DeviceScene must not outlive the device it was built on.
    test::KernelTestDevice& dev;
    compute::Buffer<float3> x_start, x_end;
    compute::Buffer<uint3> faces;
    compute::Buffer<uint2> edges;
    compute::Buffer<VertexProperty> props;
    compute::Buffer<VertexToDofMap> vert_to_dof;
    compute::Buffer<float> offset, d_hat, vert_area, face_area, edge_area, mu;
    // record holds the device buffers the kernels read and write. host holds the counts set in the
    // constructor, which the kernel calls receive alongside the record.
    DeviceCollisionData record;
    HostCollisionData host;
    NarrowPhaseKernels kernels;

    DeviceScene(test::KernelTestDevice& d, const MeshScene& s, const std::vector<uint>& vf,
                const std::vector<uint>& ee, std::size_t pair_capacity, std::size_t num_dof)
        : dev(d),
          x_start(upload(d, s.x_start)),
          x_end(upload(d, s.x_end)),
          faces(upload(d, s.faces)),
          edges(upload(d, s.edges)),
          props(upload(d, s.props)),
          vert_to_dof(upload(d, s.vert_to_dof)),
          offset(upload(d, s.offset)),
          d_hat(upload(d, s.d_hat)),
          vert_area(upload(d, s.vert_area)),
          face_area(upload(d, s.face_area)),
          edge_area(upload(d, s.edge_area)),
          mu(upload(d, s.mu)) {
        record.broad_phase_count = dev.device.create_buffer<uint>(broad_phase_count_size);
        record.narrow_phase_count = dev.device.create_buffer<uint>(narrow_phase_count_size);
        // The candidate lists are uploaded as given, so tests can download them after a CCD pass
        // and see which words gained the mark bit.
        record.broad_phase_list_vf = upload(dev, vf);
        record.broad_phase_list_ee = upload(dev, ee);
        // One entry per DOF, starting at 1 (no impact within the step). The CCD passes only lower
        // entries.
        record.toi_per_vert = upload(dev, std::vector<float>(num_dof, 1.0f));
        record.contact_energy = dev.device.create_buffer<float>(contact_energy_size);
        // Allocates at least one element; a capacity of 0 then swaps in default-constructed
        // buffers, so the list holds nothing.
        record.narrow_phase_list = dev.device.create_buffer<CollisionPairTemplate>(std::max<std::size_t>(pair_capacity, 1));
        record.narrow_phase_list_indices = dev.device.create_buffer<uint2>(std::max<std::size_t>(pair_capacity, 1));
        if (pair_capacity == 0) {  // a list of capacity 0: a view of no elements
            record.narrow_phase_list = compute::Buffer<CollisionPairTemplate>();
            record.narrow_phase_list_indices = compute::Buffer<uint2>();
        }
        host.broad_phase_count.assign(broad_phase_count_size, 0u);
        // Each pair takes two words, so the counts are half the list lengths; all_vf gives 3200.
        host.broad_phase_count[broad_phase_slot_vf] = static_cast<uint>(vf.size() / 2);
        host.broad_phase_count[broad_phase_slot_ee] = static_cast<uint>(ee.size() / 2);
        host.narrow_phase_count.assign(narrow_phase_count_size, 0u);
        host.friction_pair_count.assign(1, 0u);
        // Only the broad-phase counts are copied to the device; the kernels learn from them how
        // many candidates to visit.
        dev.stream << record.broad_phase_count.copy_from(host.broad_phase_count.data()) << compute::synchronize();
        // Compiled here, so every test can dispatch right after constructing a DeviceScene.
        AsyncCompiler compiler(dev.device);
        kernels.compile(compiler);
    }

    CcdKernelInputs ccd_inputs() const {
        return {x_start.view(), x_end.view(), props.view(), vert_to_dof.view(), offset.view()};
    }
    // For vertex–face queries the two area views are the vertex and face areas. For edge–edge
    // queries both are the per-edge areas.
    DcdKernelInputs dcd_inputs(bool vf) const {
        return {x_start.view(),  vf ? vert_area.view() : edge_area.view(), vf ? face_area.view() : edge_area.view(),
                props.view(), d_hat.view(), offset.view()};
    }
};

// Per pair of the lists: whether its own time of impact is below 1, and that time.
struct PairToi {
    // One time per pair, in list order; pairs that share a vertex get 1.
    std::vector<float> vf, ee;
};

// Runs the host accd for each pair with thickness 0.008, the sum of the two 0.004 offsets the
// scene gives every vertex. This is the same check the kernels perform, so their marks can be
// judged pair by pair.
PairToi own_times_of_impact(const MeshScene& s, const std::vector<uint>& vf, const std::vector<uint>& ee) {
    PairToi t;
    for (std::size_t k = 0; k < vf.size() / 2; ++k) {
        const uint3 f = s.faces[vf[2 * k + 1]];
        const uint v = vf[2 * k];
        t.vf.push_back(vf_shares_vertex(v, f) ? 1.0f
                                              : accd_point_triangle(s.x_start[v], s.x_end[v], s.x_start[f.x],
                                                                    s.x_start[f.y], s.x_start[f.z], s.x_end[f.x],
                                                                    s.x_end[f.y], s.x_end[f.z], 0.008f)
                                                    .toi);
    }
    for (std::size_t k = 0; k < ee.size() / 2; ++k) {
        const uint2 a = s.edges[ee[2 * k]], b = s.edges[ee[2 * k + 1]];
        t.ee.push_back(ee_shares_vertex(a, b) ? 1.0f
                                              : accd_edge_edge(s.x_start[a.x], s.x_start[a.y], s.x_start[b.x],
                                                               s.x_start[b.y], s.x_end[a.x], s.x_end[a.y],
                                                               s.x_end[b.x], s.x_end[b.y], 0.008f)
                                                    .toi);
    }
    return t;
}

// Bit 29 on both words or on neither; returns whether the pair is marked.
bool marked(const std::vector<uint>& after, const std::vector<uint>& before, std::size_t k) {
    // Masking out the mark must give back the original word, so the kernel may change only that
    // bit. The two words of one pair must also agree on it.
    EXPECT_EQ(after[2 * k] & ~candidate_mark_toi, before[2 * k]) << k;
    EXPECT_EQ(after[2 * k + 1] & ~candidate_mark_toi, before[2 * k + 1]) << k;
    const bool first = (after[2 * k] & candidate_mark_toi) != 0u;
    EXPECT_EQ((after[2 * k + 1] & candidate_mark_toi) != 0u, first) << k;
    return first;
}

// With one global time of impact the kernels agree with the host twin. A pair whose
// iteration reached the running minimum stops there unmarked, so every marked pair has its
// own time of impact below 1, and every restricted pair left unmarked has one no earlier
// than the global time.
TEST(NarrowPhaseCcd, KernelsAgreeWithTheHostTwinAndMarkOnlyRestrictedPairs) {
    test::KernelTestDevice dev;
    // Two amounts of motion; both must produce at least one impact within the step.
    for (float motion : {0.06f, 0.2f}) {
        SCOPED_TRACE(motion);
        const MeshScene s(17, motion);
        const std::vector<uint> vf = s.all_vf(), ee = s.all_ee();
        DeviceScene d(dev, s, vf, ee, 16, s.x_start.size());
        // true selects one global time of impact, kept in toi_per_vert[0].
        d.kernels.vf_ccd_query(dev.stream, d.record, d.host, d.ccd_inputs(), d.faces.view(), true);
        d.kernels.ee_ccd_query(dev.stream, d.record, d.host, d.ccd_inputs(), d.edges.view(), true);
        const float device_toi = download(dev, d.record.toi_per_vert, 1)[0];

        // Host twin with its own single bound starting at 1. It receives each position set twice
        // and an offset of 0.004 for each side.
        HostCollisionData host;
        host.toi_per_vert.assign(1, 1.0f);
        host_vf_ccd_query(host, s.x_start, s.x_start, s.x_end, s.x_end, s.faces, 0.004f, 0.004f);
        host_ee_ccd_query(host, s.x_start, s.x_start, s.x_end, s.x_end, s.edges, s.edges, 0.004f, 0.004f);
        EXPECT_LT(device_toi, 1.0f);
        EXPECT_NEAR(device_toi, host.toi_per_vert[0], 1e-6f);

        const PairToi own = own_times_of_impact(s, vf, ee);
        const std::vector<uint> vf_after = download(dev, d.record.broad_phase_list_vf, vf.size());
        const std::vector<uint> ee_after = download(dev, d.record.broad_phase_list_ee, ee.size());
        uint marks = 0;
        const auto check = [&](const std::vector<uint>& after, const std::vector<uint>& before,
                               const std::vector<float>& own_toi) {
            // For a marked pair, its own time must fall below 1. For an unmarked pair with an
            // impact, its time must be no earlier than the global minimum, since its iteration
            // stopped there.
            for (std::size_t k = 0; k < before.size() / 2; ++k) {
                const bool m = marked(after, before, k);
                marks += m;
                if (m) {
                    EXPECT_LT(own_toi[k], 1.0f) << k;
                } else if (own_toi[k] < 1.0f) {
                    EXPECT_GE(own_toi[k], device_toi) << k;
                }
            }
        };
        check(vf_after, vf, own.vf);
        check(ee_after, ee, own.ee);
        EXPECT_GT(marks, 0u);
    }
}

// With per-vertex times of impact every pair runs to its end: bit 29 exactly on the pairs
// whose own time of impact is below 1, and each vertex's entry is the smallest time of the
// pairs it belongs to.
TEST(NarrowPhaseCcd, PerVertexTimesMarkExactlyTheRestrictedPairs) {
    test::KernelTestDevice dev;
    const MeshScene s(17, 0.2f);
    const std::vector<uint> vf = s.all_vf(), ee = s.all_ee();
    DeviceScene d(dev, s, vf, ee, 16, s.x_start.size());
    // false selects per-DOF times, so every pair's iteration runs to its own result.
    d.kernels.vf_ccd_query(dev.stream, d.record, d.host, d.ccd_inputs(), d.faces.view(), false);
    d.kernels.ee_ccd_query(dev.stream, d.record, d.host, d.ccd_inputs(), d.edges.view(), false);
    const std::vector<float> toi = download(dev, d.record.toi_per_vert, s.x_start.size());
    const PairToi own = own_times_of_impact(s, vf, ee);
    std::vector<float> expected(s.x_start.size(), 1.0f);
    const std::vector<uint> vf_after = download(dev, d.record.broad_phase_list_vf, vf.size());
    const std::vector<uint> ee_after = download(dev, d.record.broad_phase_list_ee, ee.size());
    for (std::size_t k = 0; k < vf.size() / 2; ++k) {
        EXPECT_EQ(marked(vf_after, vf, k), own.vf[k] < 1.0f) << k;
        const uint3 f = s.faces[vf[2 * k + 1]];
        // Each of the pair's four vertices takes the smallest time over all pairs containing it.
        for (const uint v : {vf[2 * k], f.x, f.y, f.z}) expected[v] = std::min(expected[v], own.vf[k]);
    }
    for (std::size_t k = 0; k < ee.size() / 2; ++k) {
        EXPECT_EQ(marked(ee_after, ee, k), own.ee[k] < 1.0f) << k;
        const uint2 a = s.edges[ee[2 * k]], b = s.edges[ee[2 * k + 1]];
        for (const uint v : {a.x, a.y, b.x, b.y}) expected[v] = std::min(expected[v], own.ee[k]);
    }
    // Exact equality: the kernel's accd must reproduce the host's floats exactly, not just
    // closely.
    EXPECT_EQ(toi, expected);
    EXPECT_LT(*std::min_element(toi.begin(), toi.end()), 1.0f);
}

// One vertex (0) falling through one face (1, 2, 3) during the step.
MeshScene falling_vertex_scene() {
    // Vertex 0 drops from y = 0.5 to y = -0.5 through the face (1, 2, 3) in the y = 0 plane, while
    // vertex 4 stays far away. Offsets of 0.01 give a thickness of 0.02, so contact falls at t =
    // (0.5 − 0.02) / 1 = 0.48.
    MeshScene s(1, 0.0f);
    s.x_start = {float3(0.2f, 0.5f, 0.2f), float3(0, 0, 0), float3(1, 0, 0), float3(0, 0, 1), float3(5, 5, 5)};
    s.x_end = {float3(0.2f, -0.5f, 0.2f), float3(0, 0, 0), float3(1, 0, 0), float3(0, 0, 1), float3(5, 5, 5)};
    s.faces = {uint3(1, 2, 3)};
    s.edges = {uint2(1, 2)};
    s.props.assign(5, VertexProperty{});
    s.vert_to_dof.resize(5);
    for (uint v = 0; v < 5; ++v) s.vert_to_dof[v].value = v;
    s.offset.assign(5, 0.01f);
    return s;
}

// Runs one vertex–face CCD pass with capacity 4 and 8 DOF entries, with no edge pairs. It returns
// entry 0 and the smallest entry; optional outputs receive all times and the candidate words.
float3 run_single_vf_ccd(test::KernelTestDevice& dev, const MeshScene& s, const std::vector<uint>& vf, bool global,
                         std::vector<float>* toi_out = nullptr, std::vector<uint>* list_out = nullptr) {
    DeviceScene d(dev, s, vf, {}, 4, 8);
    d.kernels.vf_ccd_query(dev.stream, d.record, d.host, d.ccd_inputs(), d.faces.view(), global);
    const std::vector<float> toi = download(dev, d.record.toi_per_vert, 8);
    if (toi_out) *toi_out = toi;
    if (list_out) *list_out = download(dev, d.record.broad_phase_list_vf, vf.size());
    return float3(toi[0], *std::min_element(toi.begin(), toi.end()), 0.0f);
}

TEST(NarrowPhaseCcd, GlobalAndPerDofLowering) {
    test::KernelTestDevice dev;
    const MeshScene soft = falling_vertex_scene();
    std::vector<float> toi;
    // Global: only entry 0; the contact is at (0.5 − 0.02) / 1.
    run_single_vf_ccd(dev, soft, {0, 0}, true, &toi);
    // The test accepts a time at or before contact, down to 80% of it, so a conservative result
    // that never passes the contact is required.
    EXPECT_LE(toi[0], 0.48f);
    EXPECT_GE(toi[0], 0.8f * 0.48f);
    for (std::size_t k = 1; k < toi.size(); ++k) EXPECT_EQ(toi[k], 1.0f);
    // Per DOF, soft: the vertex and the three face vertices, with the same value.
    run_single_vf_ccd(dev, soft, {0, 0}, false, &toi);
    const float t = toi[0];
    EXPECT_LT(t, 1.0f);
    // Entries 0–3 (the vertex and the face) drop to t; entry 4 (not in the pair) and entries 5–7
    // (no such vertex) stay at 1.
    EXPECT_EQ(toi, (std::vector<float>{t, t, t, t, 1, 1, 1, 1}));
    // Per DOF, face on an affine body (DOFs 5..8): the vertex's entry and the body's one.
    MeshScene body = soft;
    for (uint v : {1u, 2u, 3u}) {
        // The face vertices are flagged as body 3 and map to DOF 5. The face's lowering then lands
        // on entry 5 instead of entries 1–3, while the soft vertex still lowers entry 0.
        body.props[v].value = VertexProperty::flag_is_rigid_body | (3u << VertexProperty::shift_body_id);
        body.vert_to_dof[v].value = VertexToDofMap::flag_is_rigid_body | 5u;
    }
    run_single_vf_ccd(dev, body, {0, 0}, false, &toi);
    EXPECT_EQ(toi, (std::vector<float>{t, 1, 1, 1, 1, t, 1, 1}));
}

TEST(NarrowPhaseCcd, SkippedPairs) {
    test::KernelTestDevice dev;
    const MeshScene base = falling_vertex_scene();
    struct Case {
        const char* name;
        std::vector<uint> words;
        // Each case edits a copy of the falling scene. tested says whether the pair reaches the
        // impact test, shown by toi[0] < 1, and whether both words gain the mark bit.
        void (*edit)(MeshScene&);
        bool tested;
    };
    const std::vector<Case> cases = {
        {"free pair", {0, 0}, [](MeshScene&) {}, true},
        {"vertex of the face", {1, 0}, [](MeshScene&) {}, false},
        {"excluded by bit 31", {0x80000000u, 0}, [](MeshScene&) {}, false},
        {"excluded by bit 30", {0, 0x40000000u}, [](MeshScene&) {}, false},
        {"both pinned (pins move with the step)",
         {0, 0},
         [](MeshScene& s) {
             for (auto& p : s.props) p.value = VertexProperty::flag_is_fixex;
         },
         true},
        {"face only partly pinned",
         {0, 0},
         [](MeshScene& s) {
             for (uint v : {0u, 1u, 2u}) s.props[v].value = VertexProperty::flag_is_fixex;
         },
         true},
        {"one affine body",
         {0, 0},
         [](MeshScene& s) {
             // Every vertex carries the same body value, so vertex and face lie on one body and
             // the pair is not tested. The next case moves vertex 0 to another body, and the pair
             // is tested again.
             for (auto& p : s.props) p.value = VertexProperty::flag_is_rigid_body | (2u << 16);
         },
         false},
        {"two affine bodies",
         {0, 0},
         [](MeshScene& s) {
             for (auto& p : s.props) p.value = VertexProperty::flag_is_rigid_body | (2u << 16);
             s.props[0].value = VertexProperty::flag_is_rigid_body | (4u << 16);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MeshScene s = base;
        c.edit(s);
        std::vector<float> toi;
        std::vector<uint> list;
        run_single_vf_ccd(dev, s, c.words, true, &toi, &list);
        EXPECT_EQ(toi[0] < 1.0f, c.tested);
        const uint mark = c.tested ? candidate_mark_toi : 0u;
        // Apart from the mark bit, the words must come back unchanged, including the exclusion
        // bits.
        EXPECT_EQ(list, (std::vector<uint>{c.words[0] | mark, c.words[1] | mark}));
    }
}

TEST(NarrowPhaseCcd, EdgeEdgeThicknessUsesTheFirstVertexOfEachEdge) {
    test::KernelTestDevice dev;
    MeshScene s(1, 0.0f);
    // Edge 0 (0, 1) falls onto edge 1 (2, 3) crossing it.
    s.x_start = {float3(-1, 1, 0), float3(1, 1, 0), float3(0, 0, -1), float3(0, 0, 1)};
    s.x_end = {float3(-1, -1, 0), float3(1, -1, 0), float3(0, 0, -1), float3(0, 0, 1)};
    s.edges = {uint2(0, 1), uint2(2, 3)};
    s.faces = {uint3(0, 1, 2)};
    s.props.assign(4, VertexProperty{});
    s.vert_to_dof.resize(4);
    // With 0.2 of thickness and 2 of travel, contact falls at t = 0.4. Using 0.45 instead would
    // give (1 − 0.45) / 2 = 0.275, below the accepted floor of 0.32.
    s.offset = {0.05f, 0.0f, 0.15f, 0.4f};  // thickness 0.05 + 0.15, not 0.05 + 0.4
    DeviceScene d(dev, s, {}, {0, 1}, 4, 4);
    d.kernels.ee_ccd_query(dev.stream, d.record, d.host, d.ccd_inputs(), d.edges.view(), true);
    const float toi = download(dev, d.record.toi_per_vert, 1)[0];
    EXPECT_LE(toi, 0.4f);  // contact at (1 − 0.2) / 2
    EXPECT_GE(toi, 0.8f * 0.4f);
}

TEST(HostCcdTwin, EmptyListsAndFailuresKeepASafeBound) {
    // Empty lists: the bound only drops to 1.
    HostCollisionData host;
    // The bound starts at 3 and the empty query only clamps it to 1.
    host.toi_per_vert.assign(1, 3.0f);
    host_vf_ccd_query(host, {float3(0)}, {}, {float3(0)}, {}, {}, 0.1f, 0.1f);
    EXPECT_EQ(host.toi_per_vert[0], 1.0f);
    // A vertex sliding 1e-6 above the face's thickness exhausts the passes: the failure is
    // logged and the proven-safe time used, not "no impact" and no abort.
    const std::vector<float3> start = {float3(-1, 0.100001f, 0), float3(-2, 0, -2), float3(3, 0, -2), float3(-2, 0, 3)};
    std::vector<float3> end = start;
    end[0] = float3(0, 0.100001f, 0);
    qrl_test::LogCapture log;
    host_vf_ccd_query(host, start, start, end, end, {uint3(1, 2, 3)}, 0.05f, 0.05f);
    EXPECT_TRUE(log.contains("CCD iteration not converged"));
    EXPECT_TRUE(log.contains("VF pair 0/"));
    EXPECT_GT(host.toi_per_vert[0], 0.0f);
    EXPECT_LT(host.toi_per_vert[0], 0.05f);
}

TEST(NarrowPhasesDetectorStages, StagesFollowTheSceneSettings) {
    test::KernelTestDevice dev;
    // The detector reads the globally installed scene parameters. The last line of the test
    // installs a fresh set so later tests do not see these edits.
    const auto params = std::make_shared<SceneParams>();
    set_scene_params_ptr(params);
    MeshScene s = falling_vertex_scene();
    s.d_hat.assign(5, 0.01f);
    s.vert_area.assign(5, 0.01f);
    DeviceScene d(dev, s, {0, 0}, {}, 4, 8);
    NarrowPhasesDetector detector;
    detector.collision_data = &d.record;
    detector.host_collision_data = &d.host;
    AsyncCompiler compiler(dev.device);
    detector.compile(compiler);
    // use_global_ccd off: the pair's own DOF entries are lowered, entry 0 among them.
    params->use_global_ccd = false;
    detector.vf_ccd_query(dev.stream, d.x_start, d.x_end, d.faces, d.props, d.vert_to_dof, d.d_hat, d.offset);
    const std::vector<float> toi = download(dev, d.record.toi_per_vert, 8);
    // Entry 3 is a face vertex of the pair; entry 4 is the far vertex, which belongs to no pair
    // and stays at 1.
    EXPECT_LT(toi[3], 1.0f);
    EXPECT_EQ(toi[4], 1.0f);
    // The barrier pair at the end positions (vertex 0.5 below the face) with the quadratic
    // penalty of the scene; then the friction pass reads the Newton iteration.
    params->contact_energy_type = 0;
    params->current_nonlinear_iter = 0;
    std::vector<float3> near = s.x_start;
    // At the end positions vertex 0 sits 0.005 above the face, inside the activation distance of
    // 0.01, so the pair is active.
    near[0].y = 0.005f;
    dev.stream << d.x_end.copy_from(near.data()) << compute::synchronize();
    detector.vf_dcd_query_repulsion(dev.stream, d.x_end, d.x_end, d.vert_area, d.face_area, d.faces, d.props, d.d_hat,
                                    d.offset, 1e4f);
    ASSERT_EQ(download(dev, d.record.narrow_phase_count, 1)[0], 1u);
    const CollisionPairTemplate pair = download(dev, d.record.narrow_phase_list, 1)[0];
    // The face area stays 0.005 from the scene constructor and the vertex area is 0.01, so the
    // expected value is 1e4 × 0.5 × 0.015 = 75.
    EXPECT_FLOAT_EQ(pair.stiffness_bary.y, 1e4f * 0.5f * (s.vert_area[0] + s.face_area[0]));  // the penalty's k2 = κw
    // The friction pass covers only the number of pairs in this host count.
    d.host.friction_pair_count[0] = 1;
    detector.device_process_collision_friction(dev.stream, d.x_end, d.x_start, d.mu, d.d_hat, d.offset);
    // At iteration 0 friction.w is −μ times stiffness_bary.x of the recorded pair, with μ = 0.3.
    EXPECT_FLOAT_EQ(download(dev, d.record.narrow_phase_list, 1)[0].friction.w, -0.3f * pair.stiffness_bary.x);
    params->current_nonlinear_iter = 1;
    detector.device_process_collision_friction(dev.stream, d.x_end, d.x_start, d.mu, d.d_hat, d.offset);
    EXPECT_EQ(download(dev, d.record.narrow_phase_list, 1)[0].stiffness_bary.x, 0.0f);
    // The energy of the list: friction only now, barrier energy of none.
    d.host.narrow_phase_count[0] = 1;
    // The energy is reset before summing, so the result holds only this list's contributions.
    detector.reset_energy(dev.stream);
    detector.compute_contact_energy_from_iter_start_list(dev.stream, d.x_end, d.x_start, d.d_hat, d.offset, d.mu,
                                                         1e4f);
    const std::vector<float> energy = download(dev, d.record.contact_energy, 2);
    EXPECT_EQ(energy[0], 0.0f);
    EXPECT_EQ(energy[1], 0.0f);  // the vertex moved along the normal only: no sliding
    set_scene_params_ptr(std::make_shared<SceneParams>());
}

// The host oracle of the barrier stage: every candidate evaluated on its own.
std::map<std::pair<uint, uint>, CollisionPairTemplate> expected_barrier_pairs(const MeshScene& s,
                                                                             const std::vector<uint>& vf,
                                                                             const std::vector<uint>& ee,
                                                                             const ContactSettings& c) {
    // Builds the same inputs the kernel derives. Thickness is the vertex offset plus the offset of
    // the face's first vertex, or of each edge's first vertex. d_hat is the mean of those same two
    // vertices, and the area is the mean of the two primitives' areas.
    std::map<std::pair<uint, uint>, CollisionPairTemplate> out;
    for (std::size_t k = 0; k < vf.size() / 2; ++k) {
        const uint v = vf[2 * k], fc = vf[2 * k + 1];
        const uint3 f = s.faces[fc];
        if (vf_shares_vertex(v, f)) continue;
        const BarrierPairResult r =
            vf_barrier_pair(s.x_start[v], s.x_start[f.x], s.x_start[f.y], s.x_start[f.z], v, f,
                            s.offset[v] + s.offset[f.x], 0.5f * (s.d_hat[v] + s.d_hat[f.x]),
                            0.5f * (s.vert_area[v] + s.face_area[fc]), c.kappa, c.contact_energy_type);
        if (r.active) out[{v, fc}] = r.pair;
    }
    for (std::size_t k = 0; k < ee.size() / 2; ++k) {
        const uint ea = ee[2 * k], eb = ee[2 * k + 1];
        const uint2 a = s.edges[ea], b = s.edges[eb];
        if (ee_shares_vertex(a, b)) continue;
        const BarrierPairResult r = ee_barrier_pair(
            s.x_start[a.x], s.x_start[a.y], s.x_start[b.x], s.x_start[b.y], a, b, s.offset[a.x] + s.offset[b.x],
            0.5f * (s.d_hat[a.x] + s.d_hat[b.x]), 0.5f * (s.edge_area[ea] + s.edge_area[eb]), c.kappa,
            c.contact_energy_type);
        // Edge keys are shifted by 1000000; the scene's 96 edges and 64 faces cannot collide with
        // that range.
        if (r.active) out[{ea + 1000000u, eb}] = r.pair;  // edge keys apart from vertex keys
    }
    return out;
}

TEST(NarrowPhaseDcd, KernelRecordsEqualTheHostEvaluationOfEveryCandidate) {
    test::KernelTestDevice dev;
    const MeshScene s(23, 0.0f);
    const std::vector<uint> vf = s.all_vf(), ee = s.all_ee();
    for (uint type : {0u, 1u}) {
        SCOPED_TRACE(type);
        const ContactSettings c{1e4f, type};
        const auto expected = expected_barrier_pairs(s, vf, ee, c);
        // Requires enough active pairs for the comparison to mean something.
        ASSERT_GT(expected.size(), 20u);
        // A capacity of 4096 exceeds every count the scene produces, so no record is dropped.
        DeviceScene d(dev, s, vf, ee, 4096, s.x_start.size());
        // Bit 6 of every vertex flag is cleared at iteration 0.
        std::vector<VertexProperty> flagged(s.x_start.size());
        // Every vertex gets flags 64 and 1024; the pass at iteration 0 must leave only 1024.
        for (auto& p : flagged) p.value = 64u | 1024u;
        dev.stream << d.props.copy_from(flagged.data()) << compute::synchronize();
        d.kernels.vf_dcd_query_repulsion(dev.stream, d.record, d.host, d.dcd_inputs(true), d.faces.view(), c, 0);
        d.kernels.ee_dcd_query_repulsion(dev.stream, d.record, d.host, d.dcd_inputs(false), d.edges.view(), c);
        for (const VertexProperty& p : download(dev, d.props, flagged.size())) EXPECT_EQ(p.value, 1024u);
        const uint n = download(dev, d.record.narrow_phase_count, 1)[0];
        ASSERT_EQ(n, expected.size());
        const auto pairs = download(dev, d.record.narrow_phase_list, n);
        const auto sources = download(dev, d.record.narrow_phase_list_indices, n);
        std::size_t vf_records = 0;
        for (uint k = 0; k < n; ++k) {
            // The pair type comes from the record itself. The source indices are then turned into
            // a key the same way the oracle does, and the record must match its entry bit for bit.
            const bool is_vf = CollisionPair::pair_type_from_indices(pairs[k]) == CollisionPair::pair_type_point_triangle;
            vf_records += is_vf;
            const auto key = std::make_pair(sources[k].x + (is_vf ? 0u : 1000000u), sources[k].y);
            const auto it = expected.find(key);
            ASSERT_NE(it, expected.end()) << k;
            EXPECT_EQ(std::memcmp(&it->second, &pairs[k], sizeof(CollisionPairTemplate)), 0) << k;
        }
        // Vertex–face records come first: the two kernels run one after the other.
        for (uint k = 0; k < n; ++k)
            EXPECT_EQ(CollisionPair::pair_type_from_indices(pairs[k]) == CollisionPair::pair_type_point_triangle,
                      k < vf_records);
    }
}

TEST(NarrowPhaseDcd, RecordsBeyondTheCapacityAreCountedNotWritten) {
    test::KernelTestDevice dev;
    const MeshScene s(23, 0.0f);
    const std::vector<uint> vf = s.all_vf();
    const ContactSettings c{1e4f, 1u};
    const std::size_t active = expected_barrier_pairs(s, vf, {}, c).size();
    // Capacity 0 and 5 are both below the active count, so records overflow in each case.
    for (std::size_t capacity : {std::size_t(0), std::size_t(5)}) {
        SCOPED_TRACE(capacity);
        DeviceScene d(dev, s, vf, {}, capacity, s.x_start.size());
        // Mark the slots so untouched ones show.
        if (capacity > 0) {
            // Every slot is filled with all-ones first; an unwritten slot would keep that value.
            std::vector<uint2> marks(capacity, uint2(0xFFFFFFFFu));
            dev.stream << d.record.narrow_phase_list_indices.copy_from(marks.data()) << compute::synchronize();
        }
        d.kernels.vf_dcd_query_repulsion(dev.stream, d.record, d.host, d.dcd_inputs(true), d.faces.view(), c, 1);
        // The count keeps climbing past the capacity and equals the full number of active pairs.
        EXPECT_EQ(download(dev, d.record.narrow_phase_count, 1)[0], active);
        for (const uint2& src : download(dev, d.record.narrow_phase_list_indices, capacity))
            EXPECT_NE(src.x, 0xFFFFFFFFu);
    }
}

TEST(NarrowPhaseDcd, SkippedAndMarkedCandidates) {
    test::KernelTestDevice dev;
    MeshScene base = falling_vertex_scene();
    // Vertex 0 starts 0.005 above the face and d_hat is 0.01, so the free pair yields one record.
    base.x_start[0] = float3(0.2f, 0.005f, 0.2f);  // 0.005 above the face: active
    base.d_hat.assign(5, 0.01f);
    base.vert_area.assign(5, 0.01f);
    struct Case {
        const char* name;
        std::vector<uint> words;
        bool pinned;
        uint records;
    };
    const std::vector<Case> cases = {
        {"free pair", {0, 0}, false, 1},
        {"bit 29 from a CCD pass is masked", {0x20000000u, 0x20000000u}, false, 1},
        {"excluded", {0x40000000u, 0}, false, 0},
        {"vertex of the face", {2, 0}, false, 0},
        {"both pinned (pins move with the step)", {0, 0}, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MeshScene s = base;
        if (c.pinned)
            for (auto& p : s.props) p.value = VertexProperty::flag_is_fixex;
        DeviceScene d(dev, s, c.words, {}, 4, 8);
        d.kernels.vf_dcd_query_repulsion(dev.stream, d.record, d.host, d.dcd_inputs(true), d.faces.view(),
                                         ContactSettings{1e4f, 1u}, 1);
        ASSERT_EQ(download(dev, d.record.narrow_phase_count, 1)[0], c.records);
        if (c.records == 1) {
            // The recorded source is (0, 0) in each one-record case, so the mark bit on the
            // candidate words does not reach the record.
            EXPECT_EQ(download(dev, d.record.narrow_phase_list_indices, 1)[0], uint2(0, 0));
        }
    }
}

TEST(NarrowPhaseDcd, NonFiniteInputsNeverReachTheList) {
    test::KernelTestDevice dev;
    MeshScene s(23, 0.0f);
    s.d_hat[0] = std::numeric_limits<float>::infinity();
    // The scene constructor puts faces 32–63 on patch 1, so face 40 lies on the other patch.
    const std::vector<uint> vf = {0, 40};  // vertex 0 against a face of the other patch
    DeviceScene d(dev, s, vf, {}, 8, s.x_start.size());
    qrl_test::LogCapture log;
    d.kernels.vf_dcd_query_repulsion(dev.stream, d.record, d.host, d.dcd_inputs(true), d.faces.view(),
                                     ContactSettings{1e4f, 1u}, 1);
    EXPECT_EQ(download(dev, d.record.narrow_phase_count, 1)[0], 0u);
    EXPECT_TRUE(log.contains("NaN/INF stiffness in DCD VF pair")) << log.text();
    // The barrier stage leaves the times of impact to the CCD pass, which refills them.
    const std::vector<float> toi = download(dev, d.record.toi_per_vert, s.x_start.size());
    // No entry of toi_per_vert changes: the barrier stage writes only pairs and counts.
    EXPECT_EQ(std::count(toi.begin(), toi.end(), 1.0f), static_cast<std::ptrdiff_t>(toi.size()));
}

// A contact list of n random point–triangle and edge–edge pairs over the scene's vertices.
std::vector<CollisionPairTemplate> random_pairs(const MeshScene& s, std::size_t n, uint seed) {
    // Indices are drawn independently, so a pair may repeat a vertex and need not be a real
    // neighbor. The normal leans toward +y, the area lies in [0.01, 1.01), stiffness_bary.x is
    // negative for about 80% of pairs, and friction.w is nonzero for about half.
    std::mt19937 rng(seed);
    std::uniform_int_distribution<uint> vert(0, static_cast<uint>(s.x_start.size()) - 1);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<CollisionPairTemplate> pairs(n);
    for (CollisionPairTemplate& p : pairs) {
        p.indices = uint4(vert(rng), vert(rng), vert(rng), vert(rng));
        CollisionPair::set_pair_type(p, u(rng) < 0.5f ? CollisionPair::pair_type_point_triangle
                                                      : CollisionPair::pair_type_edge_edge);
        p.normal_area = float4(glm::normalize(float3(u(rng) - 0.5f, 1.0f, u(rng) - 0.5f)), 0.01f + u(rng));
        p.stiffness_bary = float4(u(rng) < 0.8f ? -u(rng) : 0.0f, u(rng), 0.5f * u(rng), 0.5f * u(rng));
        p.friction = float4(0.0f, 0.0f, 0.0f, u(rng) < 0.5f ? u(rng) : 0.0f);
    }
    return pairs;
}

TEST(NarrowPhaseFriction, HeadPairsAgreeWithTheHostFormulaAndTheRestIsUntouched) {
    test::KernelTestDevice dev;
    const MeshScene s(5, 0.01f);
    const std::vector<CollisionPairTemplate> pairs = random_pairs(s, 300, 8);
    // Only the first 200 of the 300 pairs count as friction pairs; the last 100 must stay as
    // uploaded.
    const uint head = 200;
    DeviceScene d(dev, s, {}, {}, pairs.size(), s.x_start.size());
    dev.stream << d.record.narrow_phase_list.copy_from(pairs.data()) << compute::synchronize();
    d.host.friction_pair_count[0] = head;
    std::vector<CollisionPairTemplate> expected = pairs;
    for (uint iteration : {0u, 1u}) {
        d.kernels.device_process_collision_friction(dev.stream, d.record, d.host, d.x_end.view(), d.x_start.view(),
                                                    d.mu.view(), iteration);
        for (uint k = 0; k < head; ++k)
            update_contact_friction_data(expected[k], s.x_end, s.x_start, s.mu, iteration == 0);
        const auto got = download(dev, d.record.narrow_phase_list, pairs.size());
        for (std::size_t k = 0; k < pairs.size(); ++k)
            EXPECT_EQ(std::memcmp(&got[k], &expected[k], sizeof(CollisionPairTemplate)), 0) << iteration << " " << k;
    }
    // No head: nothing is dispatched.
    d.host.friction_pair_count[0] = 0;
    // Restores the original list, so any write by a dispatch with a count of 0 would show.
    dev.stream << d.record.narrow_phase_list.copy_from(pairs.data()) << compute::synchronize();
    d.kernels.device_process_collision_friction(dev.stream, d.record, d.host, d.x_end.view(), d.x_start.view(),
                                                d.mu.view(), 0);
    const auto untouched = download(dev, d.record.narrow_phase_list, pairs.size());
    EXPECT_EQ(std::memcmp(untouched.data(), pairs.data(), pairs.size() * sizeof(CollisionPairTemplate)), 0);
}

TEST(NarrowPhaseEnergy, CountsPastTheCapacityReadOnlyTheHeldPairs) {
    test::KernelTestDevice dev;
    MeshScene s(6, 0.01f);
    s.d_hat.assign(s.d_hat.size(), 0.2f);
    const std::vector<CollisionPairTemplate> pairs = random_pairs(s, 300, 4);
    DeviceScene d(dev, s, {}, {}, pairs.size(), s.x_start.size());
    dev.stream << d.record.narrow_phase_list.copy_from(pairs.data()) << compute::synchronize();
    // The counter says more than the list holds (the retry rule has not grown it yet).
    d.host.narrow_phase_count[narrow_phase_slot_pairs] = 1000;
    const ContactSettings c{100.0f, 1u};
    d.kernels.compute_contact_energy_from_iter_start_list(dev.stream, d.record, d.host, d.x_end.view(),
                                                          d.x_start.view(), d.d_hat.view(), d.offset.view(), c);
    // The host sum covers the barrier part of all 300 held pairs.
    double barrier = 0.0;
    for (const CollisionPairTemplate& p : pairs)
        barrier += contact_pair_energy(p, s.x_end, s.x_start, s.d_hat, s.offset, c.kappa, c.contact_energy_type).x;
    EXPECT_NEAR(download(dev, d.record.contact_energy, 1)[0], barrier, 1e-5 * std::abs(barrier));
}

TEST(NarrowPhaseEnergy, BlockSumsEqualTheHostSumOverPairs) {
    test::KernelTestDevice dev;
    const MeshScene s(6, 0.01f);
    // The sizes cover an empty list, a single pair, counts on either side of 256, and one far
    // larger count.
    for (std::size_t n : {std::size_t(0), std::size_t(1), std::size_t(256), std::size_t(257), std::size_t(10000)}) {
        SCOPED_TRACE(n);
        const std::vector<CollisionPairTemplate> pairs = random_pairs(s, n, static_cast<uint>(n) + 1);
        // Distances of random vertex pairs reach past the activation distance: widen it so
        // most pairs act.
        MeshScene wide = s;
        wide.d_hat.assign(s.d_hat.size(), 0.2f);
        // Allocates at least one slot, so the list buffer exists even when n is 0.
        DeviceScene d(dev, wide, {}, {}, std::max<std::size_t>(n, 1), s.x_start.size());
        if (n > 0) dev.stream << d.record.narrow_phase_list.view(0, n).copy_from(pairs.data());
        const float zeros[contact_energy_size] = {};
        // The energy slots are cleared by hand, since reset_energy is not called here.
        dev.stream << d.record.contact_energy.copy_from(zeros) << compute::synchronize();
        d.host.narrow_phase_count[narrow_phase_slot_pairs] = static_cast<uint>(n);
        const ContactSettings c{100.0f, 1u};
        d.kernels.compute_contact_energy_from_iter_start_list(dev.stream, d.record, d.host, d.x_end.view(),
                                                              d.x_start.view(), d.d_hat.view(), d.offset.view(), c);
        const std::vector<float> energy = download(dev, d.record.contact_energy, contact_energy_size);
        double barrier = 0.0, friction = 0.0;
        for (const CollisionPairTemplate& p : pairs) {
            const float2 e = contact_pair_energy(p, wide.x_end, wide.x_start, wide.d_hat, wide.offset, c.kappa,
                                                 c.contact_energy_type);
            barrier += e.x;
            friction += e.y;
        }
        EXPECT_NEAR(energy[0], barrier, 1e-5 * std::abs(barrier));
        EXPECT_NEAR(energy[1], friction, 1e-5 * std::abs(friction));
        // Only the barrier and friction slots receive energy; the other two must stay at zero.
        EXPECT_EQ(energy[2], 0.0f);
        EXPECT_EQ(energy[3], 0.0f);
        // For the larger lists, both sums must be positive, so the comparison does not pass merely
        // because everything is zero.
        if (n >= 256) {
            EXPECT_GT(barrier, 0.0);
            EXPECT_GT(friction, 0.0);
        }
    }
}

}  // namespace
}  // namespace qrl
