#include "Solver/CollisionDetector/Intersections/ef_intersection_detection.h"

#include "Solver/CollisionDetector/Intersections/ef_intersection_detection_kernel.h"
#include "Solver/SimulationCore/scene_params.h"
#include "Solver/Utils/csr_list.h"
#include "Solver/Core/exact_orientation.h"
#include "support/broad_phase_harness.h"
#include "support/intersection_fixtures.h"
#include "support/kernel_test_device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace qrl {
namespace {

using CollisionPair::CollisionPairTemplate;
using CollisionPair::EfPair;

constexpr uint sentinel = 0xDEADBEEFu;

/// A small mesh: positions, edges, faces and the per-vertex inputs of the detection.
struct EfMesh {
    std::vector<float3> x;
    std::vector<uint2> edges;
    std::vector<uint3> faces;
    std::vector<VertexProperty> props;  // all zero when empty
    std::vector<float> d_hat;           // all 1e-3 when empty
};

/// One expected record: its (edge, face) ids, vertex ids and weights.
struct Expected {
    uint edge, face;
    std::array<uint, 5> indices;
    float3 bary;
};

/// A detection run: the EF candidates, the contact list and the list sizes and counts the
/// host and device records start with.
struct DetectionInput {
    std::vector<std::pair<uint, uint>> candidates;
    std::vector<CollisionPairTemplate> contacts;
    std::vector<uint2> contact_indices;
    bool ignore_near_zero_dist_pairs = true;
    uint ef_list_length = 16;
    uint ef_index_length = 16;
    std::optional<uint> host_ef_count;          // default: the number of candidates
    std::optional<uint> host_vf_count;          // default: the number of contact pairs
    std::optional<uint> device_contact_count;   // default: the number of contact pairs
    uint friction_head = 0;                     // host friction_pair_count
    bool no_faces = false;                      // the scene has no faces at all
};

struct DetectionOutput {
    uint count = 0;
    std::vector<EfPair> list;      // the whole device list
    std::vector<uint2> indices;    // the whole device index list
    std::vector<uint> flags;       // pervert_intersection_count after the pass
};

std::vector<uint> vert_adj_edges_csr(const EfMesh& m) {
    std::vector<std::vector<uint>> lists(m.x.size());
    for (uint e = 0; e < m.edges.size(); ++e) {
        lists[m.edges[e].x].push_back(e);
        lists[m.edges[e].y].push_back(e);
    }
    std::vector<uint> csr;
    flatten_to_csr(csr, lists);
    return csr;
}

std::vector<uint> edge_adj_faces_csr(const EfMesh& m) {
    std::map<std::pair<uint, uint>, uint> edge_of;
    for (uint e = 0; e < m.edges.size(); ++e)
        edge_of[{std::min(m.edges[e].x, m.edges[e].y), std::max(m.edges[e].x, m.edges[e].y)}] = e;
    std::vector<std::vector<uint>> lists(m.edges.size());
    for (uint f = 0; f < m.faces.size(); ++f) {
        for (int k = 0; k < 3; ++k) {
            const uint a = m.faces[f][k], b = m.faces[f][(k + 1) % 3];
            const auto it = edge_of.find({std::min(a, b), std::max(a, b)});
            if (it != edge_of.end()) lists[it->second].push_back(f);
        }
    }
    std::vector<uint> csr;
    flatten_to_csr(csr, lists);
    return csr;
}

/// The detection stage over one collision record on a CPU device, with the scene
/// parameters it reads.
struct DetectionHarness {
    std::shared_ptr<SceneParams> params = std::make_shared<SceneParams>();
    test::KernelTestDevice kd;
    EfIntersectionDetection detection;

    DetectionHarness() {
        set_scene_params_ptr(params);
        AsyncCompiler compiler(kd.device);
        detection.compile_reset_counters(compiler);
        detection.compile_detection(compiler);
    }

    template <typename T>
    compute::Buffer<T> upload(const std::vector<T>& v, std::size_t min_length = 1) {
        auto b = kd.device.create_buffer<T>(std::max(v.size(), min_length));
        if (!v.empty()) kd.stream << b.view(0, v.size()).copy_from(v.data());
        return b;
    }

    DetectionOutput run(const EfMesh& mesh, const DetectionInput& in) {
        params->ignore_near_zero_dist_pairs = in.ignore_near_zero_dist_pairs;
        const std::size_t nv = mesh.x.size();
        HostCollisionData host;
        DeviceCollisionData dev;
        host.broad_phase_count.assign(broad_phase_count_size, 0u);
        host.narrow_phase_count.assign(narrow_phase_count_size, 0u);
        host.friction_pair_count.assign(1, in.friction_head);
        const uint num_contacts = static_cast<uint>(in.contacts.size());
        const uint num_candidates = static_cast<uint>(in.candidates.size());
        host.broad_phase_count[broad_phase_slot_ef] = in.host_ef_count.value_or(num_candidates);
        host.broad_phase_count[broad_phase_slot_vf] = in.host_vf_count.value_or(num_contacts);

        std::vector<uint> words;
        for (const auto& [e, f] : in.candidates) {
            words.push_back(e);
            words.push_back(f);
        }
        dev.broad_phase_list_ef = upload(words, 2);
        dev.broad_phase_list_vf = upload(std::vector<uint>(2 * num_contacts, 0u), 2);
        dev.broad_phase_list_ee = upload(std::vector<uint>{}, 2);
        dev.broad_phase_count = upload(host.broad_phase_count);
        std::vector<uint> device_counts(narrow_phase_count_size, 0u);
        device_counts[narrow_phase_slot_pairs] = in.device_contact_count.value_or(num_contacts);
        dev.narrow_phase_count = upload(device_counts);
        dev.narrow_phase_list = upload(in.contacts);
        dev.narrow_phase_list_indices = upload(in.contact_indices);
        EfPair marked;
        for (uint& w : marked.indices) w = sentinel;
        dev.narrow_phase_list_ef = upload(std::vector<EfPair>(in.ef_list_length, marked));
        dev.narrow_phase_list_ef_indices = upload(std::vector<uint2>(in.ef_index_length, uint2(sentinel)));
        dev.pervert_intersection_count = upload(std::vector<uint>(nv, 1u));

        DeviceMeshData mesh_record;
        mesh_record.vert_adj_edges_csr = upload(vert_adj_edges_csr(mesh));
        mesh_record.edge_adj_faces_csr = upload(edge_adj_faces_csr(mesh));
        detection.collision_data = &dev;
        detection.host_collision_data = &host;
        detection.mesh_data = &mesh_record;

        std::vector<VertexProperty> props = mesh.props;
        if (props.empty()) props.assign(nv, VertexProperty{});
        std::vector<float> d_hat = mesh.d_hat;
        if (d_hat.empty()) d_hat.assign(nv, 1e-3f);
        const auto x = upload(mesh.x);
        const auto edges = upload(mesh.edges);
        compute::Buffer<uint3> faces;
        if (!in.no_faces) faces = upload(mesh.faces);
        const auto property = upload(props);
        const auto dh = upload(d_hat);
        const auto unread = kd.device.create_buffer<float>(1);
        const auto unread3 = kd.device.create_buffer<float3>(1);
        detection.ef_dcd_intersection_query(kd.stream, x, edges, faces, unread3, unread3, unread, unread, property, dh,
                                            unread, 1e8f);

        DetectionOutput out;
        out.list.resize(dev.narrow_phase_list_ef.size());
        out.indices.resize(dev.narrow_phase_list_ef_indices.size());
        out.flags.resize(nv);
        std::vector<uint> counts(narrow_phase_count_size);
        kd.stream << dev.narrow_phase_count.copy_to(counts.data()) << dev.narrow_phase_list_ef.copy_to(out.list.data())
                  << dev.narrow_phase_list_ef_indices.copy_to(out.indices.data())
                  << dev.pervert_intersection_count.view(0, nv).copy_to(out.flags.data()) << compute::synchronize();
        out.count = counts[narrow_phase_slot_ef];
        return out;
    }
};

bool matches(const Expected& e, const EfPair& r, const uint2& ids) {
    if (ids != uint2(e.edge, e.face)) return false;
    for (int k = 0; k < 5; ++k)
        if (r.indices[k] != e.indices[k]) return false;
    for (int k = 0; k < 3; ++k) {
        if (!(std::abs(r.bary[k] - e.bary[k]) <= 2e-5f)) return false;
        if (r.dir[k] != 0.0f) return false;
    }
    return r.scale == 0.0f;
}

/// The count is the number of expected records; the first min(count, capacity) slots of
/// both lists hold distinct expected records (all of them when they fit); every slot after
/// them in either list is untouched.
void check_output(const DetectionOutput& out, const std::vector<Expected>& expected) {
    EXPECT_EQ(out.count, expected.size());
    const std::size_t capacity = std::min(out.list.size(), out.indices.size());
    const std::size_t written = std::min<std::size_t>(out.count, capacity);
    std::vector<bool> used(expected.size(), false);
    for (std::size_t k = 0; k < written; ++k) {
        bool found = false;
        for (std::size_t j = 0; j < expected.size() && !found; ++j) {
            if (!used[j] && matches(expected[j], out.list[k], out.indices[k])) used[j] = found = true;
        }
        EXPECT_TRUE(found) << "slot " << k << ": unexpected record, edge " << out.indices[k].x << " face "
                           << out.indices[k].y << " indices " << out.list[k].indices[0] << " " << out.list[k].indices[1]
                           << " bary " << out.list[k].bary[0] << " " << out.list[k].bary[1] << " "
                           << out.list[k].bary[2];
    }
    for (std::size_t k = written; k < out.list.size(); ++k)
        EXPECT_EQ(out.list[k].indices[0], sentinel) << "record slot " << k << " written past the capacity";
    for (std::size_t k = written; k < out.indices.size(); ++k)
        EXPECT_EQ(out.indices[k], uint2(sentinel)) << "index slot " << k << " written past the capacity";
    EXPECT_EQ(out.flags, std::vector<uint>(out.flags.size(), 0u)) << "the per-vertex flags are not cleared";
}

// ---------------------------------------------------------------------------------------
// Fixtures.

const float3 unit_a(0.0f, 0.0f, 0.0f), unit_b(1.0f, 0.0f, 0.0f), unit_c(0.0f, 1.0f, 0.0f);  // |n| = 1

/// Face 0 = (0, 1, 2) at a, b, c; edge 0 = (3, 4) from p0 to p1; one candidate (0, 0).
std::pair<EfMesh, DetectionInput> crossing(const float3& a, const float3& b, const float3& c, const float3& p0,
                                           const float3& p1) {
    EfMesh m;
    m.x = {a, b, c, p0, p1};
    m.faces = {uint3(0, 1, 2)};
    m.edges = {uint2(3, 4)};
    DetectionInput in;
    in.candidates = {{0, 0}};
    return {m, in};
}

/// An edge perpendicular to the unit triangle through the point with weights (w1, w2) on
/// b and c, from parameter t = 0 at p0 to t = 1 at p1, of the given length, crossing at t.
std::pair<EfMesh, DetectionInput> perpendicular(float w1, float w2, float t, float length = 1.0f,
                                                float scale = 1.0f) {
    const float3 point = scale * float3(w1, w2, 0.0f);
    return crossing(scale * unit_a, scale * unit_b, scale * unit_c, point - float3(0.0f, 0.0f, t * length),
                    point + float3(0.0f, 0.0f, (1.0f - t) * length));
}

/// A scene moved by `offset`.
std::pair<EfMesh, DetectionInput> translated(std::pair<EfMesh, DetectionInput> c, const float3& offset) {
    for (float3& x : c.first.x) x += offset;
    return c;
}

Expected crossing_record(float t, float w0, float w1) { return {0, 0, {3, 4, 0, 1, 2}, float3(1.0f - t, w0, w1)}; }

std::pair<EfMesh, DetectionInput> with_props(std::pair<EfMesh, DetectionInput> c,
                                             const std::vector<VertexProperty>& props) {
    c.first.props = props;
    return c;
}

VertexProperty pinned() { return {VertexProperty::flag_is_fixex}; }
VertexProperty body(uint id) { return {VertexProperty::flag_is_rigid_body | (id << VertexProperty::shift_body_id)}; }

/// A run over one contact pair of the given type, vertices, weights a, b and primitive ids,
/// with touching pairs on and no EF candidate.
DetectionInput one_contact(uint type, const uint4& vertices, float a, float b, const uint2& primitives) {
    CollisionPairTemplate p;
    p.indices = vertices;
    p.stiffness_bary = float4(0.0f, 0.0f, a, b);
    CollisionPair::set_pair_type(p, type);
    DetectionInput in;
    in.contacts = {p};
    in.contact_indices = {primitives};
    in.ignore_near_zero_dist_pairs = false;
    return in;
}

/// Face 0 = (0, 1, 2) is the unit triangle; vertex 3 lies on it at weights (0.3, 0.3, 0.4)
/// plus `lift` along the normal, with edges (3, 4), (5, 3), (3, 6) and one point-triangle
/// contact pair (3; 0, 1, 2).
std::pair<EfMesh, DetectionInput> touching_point(float lift) {
    EfMesh m;
    m.x = {unit_a, unit_b, unit_c, float3(0.3f, 0.4f, lift), float3(0.3f, 0.4f, -1.0f), float3(0.0f, 0.4f, -1.0f),
           float3(0.3f, 0.0f, -1.0f)};
    m.faces = {uint3(0, 1, 2)};
    m.edges = {uint2(3, 4), uint2(5, 3), uint2(3, 6), uint2(0, 1), uint2(1, 2), uint2(2, 0)};
    return {m, one_contact(CollisionPair::pair_type_point_triangle, uint4(3, 0, 1, 2), 0.3f, 0.3f, uint2(3, 0))};
}

const std::vector<Expected> touching_point_records = {
    {0, 0, {3, 4, 0, 1, 2}, float3(1.0f, 0.3f, 0.3f)},
    {1, 0, {5, 3, 0, 1, 2}, float3(0.0f, 0.3f, 0.3f)},
    {2, 0, {3, 6, 0, 1, 2}, float3(1.0f, 0.3f, 0.3f)},
};

/// Edge A = 0 = (0, 1) from (−1, 0, 0) to (1, 0, 0) touches edge B = 1 = (2, 3) from
/// (0.2, −1, 0) to (0.2, 3, 0) at (0.2, 0, 0): weights 0.4, 0.6 on A, 0.75, 0.25 on B. Faces
/// around B: (2, 3, 4), (3, 2, 5) and (2, 3, 0), which contains A.x; faces around A:
/// (0, 1, 6), (1, 0, 7).
std::pair<EfMesh, DetectionInput> touching_edges() {
    EfMesh m;
    m.x = {float3(-1.0f, 0.0f, 0.0f), float3(1.0f, 0.0f, 0.0f), float3(0.2f, -1.0f, 0.0f), float3(0.2f, 3.0f, 0.0f),
           float3(0.2f, 0.0f, 1.0f),  float3(0.2f, 0.0f, -1.0f), float3(0.0f, 0.5f, 1.0f),  float3(0.0f, -0.5f, -1.0f)};
    m.faces = {uint3(2, 3, 4), uint3(3, 2, 5), uint3(2, 3, 0), uint3(0, 1, 6), uint3(1, 0, 7)};
    m.edges = {uint2(0, 1), uint2(2, 3), uint2(2, 4), uint2(3, 4), uint2(2, 5), uint2(3, 5), uint2(0, 2),
               uint2(0, 3), uint2(0, 6), uint2(1, 6), uint2(0, 7), uint2(1, 7)};
    return {m, one_contact(CollisionPair::pair_type_edge_edge, uint4(0, 1, 2, 3), 0.4f, 0.75f, uint2(0, 1))};
}

const std::vector<Expected> touching_edge_records = {
    {0, 0, {0, 1, 2, 3, 4}, float3(0.4f, 0.75f, 0.25f)},
    {0, 1, {0, 1, 3, 2, 5}, float3(0.4f, 0.25f, 0.75f)},
    {1, 3, {2, 3, 0, 1, 6}, float3(0.75f, 0.4f, 0.6f)},
    {1, 4, {2, 3, 1, 0, 7}, float3(0.75f, 0.6f, 0.4f)},
};

/// Five vertical edges crossing the unit triangle at distinct inside points.
std::pair<EfMesh, DetectionInput> five_crossings() {
    EfMesh m;
    m.x = {unit_a, unit_b, unit_c};
    m.faces = {uint3(0, 1, 2)};
    DetectionInput in;
    for (uint i = 0; i < 5; ++i) {
        const float3 p(0.1f + 0.1f * static_cast<float>(i), 0.2f, 0.0f);
        m.x.push_back(p - float3(0.0f, 0.0f, 0.5f));
        m.x.push_back(p + float3(0.0f, 0.0f, 0.5f));
        m.edges.emplace_back(3 + 2 * i, 4 + 2 * i);
        in.candidates.emplace_back(i, 0);
    }
    return {m, in};
}

/// Faces 0 = (0, 1, 2) (the unit triangle) and 1 = (1, 3, 2) (3 at (1, 1, 0)) share the
/// edge 1-2; the edge 0 = (4, 5) runs up from (0.5, 0.5, -0.5) through its midpoint. With
/// `segment_first` the segment's vertices are 0 and 1 and the faces' corners 2 to 5 (faces
/// (2, 3, 4) and (3, 5, 4)). Candidates: the edge against both faces.
std::pair<EfMesh, DetectionInput> through_shared_edge(bool segment_first) {
    const float3 p0(0.5f, 0.5f, -0.5f), p1(0.5f, 0.5f, 0.5f), d(1.0f, 1.0f, 0.0f);
    EfMesh m;
    if (segment_first) {
        m.x = {p0, p1, unit_a, unit_b, unit_c, d};
        m.faces = {uint3(2, 3, 4), uint3(3, 5, 4)};
        m.edges = {uint2(0, 1)};
    } else {
        m.x = {unit_a, unit_b, unit_c, d, p0, p1};
        m.faces = {uint3(0, 1, 2), uint3(1, 3, 2)};
        m.edges = {uint2(4, 5)};
    }
    DetectionInput in;
    in.candidates = {{0, 0}, {0, 1}};
    return {m, in};
}

/// A fan of eight faces (0, k, k % 8 + 1) around vertex 0 at the origin, vertex k at
/// (1, 0, 0), (1, 1, 0), (0, 1, 0), ... (1, −1, 0) counter-clockwise; the edge 0 = (9, 10)
/// runs up the z axis through the centre. Candidates: the edge against every face.
std::pair<EfMesh, DetectionInput> through_fan_centre() {
    EfMesh m;
    m.x = {float3(0.0f),          float3(1, 0, 0),  float3(1, 1, 0),   float3(0, 1, 0),       float3(-1, 1, 0),
           float3(-1, 0, 0),      float3(-1, -1, 0), float3(0, -1, 0), float3(1, -1, 0),      float3(0, 0, -0.5f),
           float3(0, 0, 0.5f)};
    DetectionInput in;
    for (uint k = 1; k <= 8; ++k) {
        m.faces.emplace_back(0u, k, k % 8 + 1);
        in.candidates.emplace_back(0u, k - 1);
    }
    m.edges = {uint2(9, 10)};
    return {m, in};
}

/// Two 3 x 3 vertex grids over [0, 1]² (faces split along (i, j)–(i + 1, j + 1)): the lower
/// one at z = 0, the upper one at z = lift with its centre vertex lowered to z = 0, onto the
/// lower one's centre vertex, or with `inside_a_face` the upper grid shifted by (0.2, 0.1)
/// so that its centre vertex rests inside a face. Candidates: every edge against every face.
std::pair<EfMesh, DetectionInput> resting_sheets(float lift, bool inside_a_face) {
    EfMesh m;
    const float2 shift = inside_a_face ? float2(0.2f, 0.1f) : float2(0.0f);
    for (uint layer = 0; layer < 2; ++layer) {
        const uint first = static_cast<uint>(m.x.size());
        for (uint j = 0; j < 3; ++j) {
            for (uint i = 0; i < 3; ++i) {
                const float2 p = 0.5f * float2(static_cast<float>(i), static_cast<float>(j)) + (layer ? shift : float2(0.0f));
                m.x.emplace_back(p.x, p.y, layer && !(i == 1 && j == 1) ? lift : 0.0f);
            }
        }
        for (uint j = 0; j < 2; ++j) {
            for (uint i = 0; i < 2; ++i) {
                const uint a = first + 3 * j + i;
                m.faces.emplace_back(a, a + 1, a + 4);
                m.faces.emplace_back(a, a + 4, a + 3);
            }
        }
    }
    std::vector<uint3> faces = m.faces;
    m.edges = test::unique_edges(faces);
    DetectionInput in;
    for (uint e = 0; e < m.edges.size(); ++e)
        for (uint f = 0; f < m.faces.size(); ++f) in.candidates.emplace_back(e, f);
    in.ef_list_length = in.ef_index_length = 64;
    return {m, in};
}

std::vector<Expected> five_crossing_records() {
    std::vector<Expected> r;
    for (uint i = 0; i < 5; ++i) {
        const float u = 0.1f + 0.1f * static_cast<float>(i);
        r.push_back({i, 0, {3 + 2 * i, 4 + 2 * i, 0, 1, 2}, float3(0.5f, 1.0f - u - 0.2f, u)});
    }
    return r;
}

struct Case {
    std::string name;
    std::pair<EfMesh, DetectionInput> scene;
    std::vector<Expected> expected;
};

template <typename F>
std::pair<EfMesh, DetectionInput> edit(std::pair<EfMesh, DetectionInput> s, F&& f) {
    f(s.first, s.second);
    return s;
}

TEST(EfIntersectionDetection, FixtureTable) {
    const VertexProperty free{};
    const std::vector<Case> cases = {
        // Crossing pairs.
        {"crossing at t = 0.5 with weights (0.3, 0.3, 0.4)", perpendicular(0.3f, 0.4f, 0.5f),
         {crossing_record(0.5f, 0.3f, 0.3f)}},
        {"edge from a face corner through the plane",
         edit(perpendicular(0.3f, 0.4f, 0.5f), [](EfMesh& m, DetectionInput&) { m.edges = {uint2(0, 4)}; }), {}},
        {"collinear face corners",
         crossing(float3(0.0f), float3(1.0f, 0.0f, 0.0f), float3(2.0f, 0.0f, 0.0f), float3(0.5f, 0.0f, -0.5f),
                  float3(0.5f, 0.0f, 0.5f)),
         {}},
        {"crossing outside the face", perpendicular(0.7f, 0.7f, 0.5f), {}},
        {"zero-length edge above the face",
         crossing(unit_a, unit_b, unit_c, float3(0.3f, 0.3f, 0.5f), float3(0.3f, 0.3f, 0.5f)), {}},
        {"every point at the origin", crossing(float3(0.0f), float3(0.0f), float3(0.0f), float3(0.0f), float3(0.0f)),
         {}},
        {"NaN edge end",
         crossing(unit_a, unit_b, unit_c, float3(0.3f, 0.3f, -0.5f), float3(0.3f, std::nanf(""), 0.5f)), {}},
        {"infinite face corner",
         crossing(unit_a, float3(INFINITY, 0.0f, 0.0f), unit_c, float3(0.3f, 0.3f, -0.5f), float3(0.3f, 0.3f, 0.5f)),
         {}},
        // Margins at float rounding: 1e-6 on the segment parameter, and on each end's plane
        // distance 2^-21 (4.8e-7) of the largest coordinate magnitude of that end and the face
        // (1 here). A 10-long edge keeps the ends of the first four cases far off the plane, so
        // the segment parameter decides there. Where the crossing lies on the face is decided
        // exactly: no margin on the weights.
        {"t = 5e-7", perpendicular(0.3f, 0.4f, 5e-7f, 10.0f), {}},
        {"t = 2e-6", perpendicular(0.3f, 0.4f, 2e-6f, 10.0f), {crossing_record(2e-6f, 0.3f, 0.3f)}},
        {"t = 1 - 5e-7", perpendicular(0.3f, 0.4f, 1.0f - 5e-7f, 10.0f), {}},
        {"t = 1 - 2e-6", perpendicular(0.3f, 0.4f, 1.0f - 2e-6f, 10.0f), {crossing_record(1.0f - 2e-6f, 0.3f, 0.3f)}},
        {"weight of a 5e-7", perpendicular(0.5f, 0.5f - 5e-7f, 0.5f), {crossing_record(0.5f, 5e-7f, 0.5f)}},
        {"weight of a 2e-6", perpendicular(0.5f, 0.5f - 2e-6f, 0.5f), {crossing_record(0.5f, 2e-6f, 0.5f)}},
        {"weight of b 5e-7", perpendicular(5e-7f, 0.5f, 0.5f), {crossing_record(0.5f, 0.5f - 5e-7f, 5e-7f)}},
        // On an edge or a corner shared by several faces: one record, on the face that the
        // symbolic perturbation puts the crossing in. A vertex with a smaller id moves more, x
        // first: in the first case the face corner 1 moves to +x and takes the shared edge
        // 1-2 past the crossing, into face 1's side, so face 0 holds it; numbered first, the
        // segment itself moves to +x, into face 1. At the fan's centre (id 0) the move in x
        // runs along the spoke 0-5 to (−1, 0, 0) and decides nothing there; the move in y
        // puts the crossing below that spoke, into face (0, 5, 6).
        {"segment through an edge shared by two faces", through_shared_edge(false),
         {{0, 0, {4, 5, 0, 1, 2}, float3(0.5f, 0.0f, 0.5f)}}},
        {"segment through an edge shared by two faces, its vertices numbered first", through_shared_edge(true),
         {{0, 1, {0, 1, 3, 5, 4}, float3(0.5f, 0.5f, 0.0f)}}},
        {"segment through a corner shared by eight faces", through_fan_centre(),
         {{0, 4, {9, 10, 0, 5, 6}, float3(0.5f, 1.0f, 0.0f)}}},
        // Touching without crossing: no pair.
        {"a sheet lying on an identical one", resting_sheets(0.0f, false), {}},
        {"a sheet resting on another at a shared vertex position", resting_sheets(0.01f, false), {}},
        {"a sheet resting on another inside a face", resting_sheets(0.01f, true), {}},
        {"weight of b 2e-6", perpendicular(2e-6f, 0.5f, 0.5f), {crossing_record(0.5f, 0.5f - 2e-6f, 2e-6f)}},
        // A short edge: its end 2e-7 from the plane at t = 2e-4 is on no definite side, 1e-6
        // from it at t = 1e-3 it is.
        {"edge end 2e-7 from the plane", perpendicular(0.3f, 0.4f, 2e-4f, 1e-3f), {}},
        {"edge end 1e-6 from the plane", perpendicular(0.3f, 0.4f, 1e-3f, 1e-3f), {crossing_record(1e-3f, 0.3f, 0.3f)}},
        // A vertex come to rest 1e-5 under a face with its edge through the face's middle.
        {"edge end 1e-5 from the plane, crossing well inside", perpendicular(0.3f, 0.4f, 1e-5f),
         {crossing_record(1e-5f, 0.3f, 0.3f)}},
        // 100 from the origin the plane margin is 4.8e-5.
        {"edge end 1e-5 from the plane 100 from the origin",
         translated(perpendicular(0.3f, 0.4f, 1e-5f), float3(100.0f)), {}},
        {"edge end 1e-4 from the plane 100 from the origin",
         translated(perpendicular(0.3f, 0.4f, 1e-4f), float3(100.0f)), {crossing_record(1e-4f, 0.3f, 0.3f)}},
        {"shallow edge, both ends 2e-7 from the plane",
         crossing(unit_a, unit_b, unit_c, float3(0.1f, 0.3f, -2e-7f), float3(0.5f, 0.3f, 2e-7f)), {}},
        {"shallow edge, both ends 1e-5 from the plane",
         crossing(unit_a, unit_b, unit_c, float3(0.1f, 0.3f, -1e-5f), float3(0.5f, 0.3f, 1e-5f)),
         {crossing_record(0.5f, 0.4f, 0.3f)}},
        // Skips.
        {"every vertex pinned", with_props(perpendicular(0.3f, 0.4f, 0.5f), std::vector<VertexProperty>(5, pinned())),
         {}},
        {"first vertices of edge and face pinned",
         with_props(perpendicular(0.3f, 0.4f, 0.5f), {pinned(), free, free, pinned(), free}),
         {crossing_record(0.5f, 0.3f, 0.3f)}},
        {"face pinned, edge's second vertex pinned",
         with_props(perpendicular(0.3f, 0.4f, 0.5f), {pinned(), pinned(), pinned(), free, pinned()}),
         {crossing_record(0.5f, 0.3f, 0.3f)}},
        {"all on one affine body", with_props(perpendicular(0.3f, 0.4f, 0.5f), std::vector<VertexProperty>(5, body(7))),
         {}},
        {"edge and face on two bodies",
         with_props(perpendicular(0.3f, 0.4f, 0.5f), {body(1), body(1), body(1), body(2), body(2)}),
         {crossing_record(0.5f, 0.3f, 0.3f)}},
        {"no activation distance at the first vertices",
         edit(perpendicular(0.3f, 0.4f, 0.5f), [](EfMesh& m, DetectionInput&) { m.d_hat = {0, 1, 1, 0, 1}; }), {}},
        {"activation distance at the face's first vertex only",
         edit(perpendicular(0.3f, 0.4f, 0.5f), [](EfMesh& m, DetectionInput&) { m.d_hat = {1e-3f, 0, 0, 0, 0}; }),
         {crossing_record(0.5f, 0.3f, 0.3f)}},
        {"candidate marked by the region filter",
         edit(perpendicular(0.3f, 0.4f, 0.5f),
              [](EfMesh&, DetectionInput& in) { in.candidates = {{0x80000000u, 0}}; }),
         {}},
        {"candidate with the CCD mark",
         edit(perpendicular(0.3f, 0.4f, 0.5f),
              [](EfMesh&, DetectionInput& in) { in.candidates = {{candidate_mark_toi, candidate_mark_toi}}; }),
         {crossing_record(0.5f, 0.3f, 0.3f)}},
        // Counts and capacities.
        {"capacity 2 (record list 4, index list 2), 5 found",
         edit(five_crossings(), [](EfMesh&, DetectionInput& in) {
             in.ef_list_length = 4;
             in.ef_index_length = 2;
         }),
         five_crossing_records()},
        {"capacity 2 (record list 2, index list 4), 5 found",
         edit(five_crossings(), [](EfMesh&, DetectionInput& in) {
             in.ef_list_length = 2;
             in.ef_index_length = 4;
         }),
         five_crossing_records()},
        {"host candidate count beyond the list",
         edit(perpendicular(0.3f, 0.4f, 0.5f), [](EfMesh&, DetectionInput& in) { in.host_ef_count = 1000; }),
         {crossing_record(0.5f, 0.3f, 0.3f)}},
        {"scene without faces",
         edit(perpendicular(0.3f, 0.4f, 0.5f), [](EfMesh&, DetectionInput& in) { in.no_faces = true; }), {}},
        // Touching pairs.
        {"point on a face, three adjacent edges", touching_point(0.0f), touching_point_records},
        {"point 1e-6 above a face", touching_point(1e-6f), touching_point_records},
        {"point 1e-4 above a face", touching_point(1e-4f), {}},
        {"touching point with ignore_near_zero_dist_pairs",
         edit(touching_point(0.0f), [](EfMesh&, DetectionInput& in) { in.ignore_near_zero_dist_pairs = true; }), {}},
        {"touching point with capacity 2",
         edit(touching_point(0.0f), [](EfMesh&, DetectionInput& in) { in.ef_list_length = in.ef_index_length = 2; }),
         touching_point_records},
        {"touching edges, two faces around each", touching_edges(), touching_edge_records},
        {"touching pair beyond the device count",
         edit(touching_point(0.0f), [](EfMesh&, DetectionInput& in) { in.device_contact_count = 0; }), {}},
        {"device count beyond the contact list",
         edit(touching_point(0.0f), [](EfMesh&, DetectionInput& in) { in.device_contact_count = 50; }),
         touching_point_records},
        {"no VF or EE candidates and no kept pairs",
         edit(touching_point(0.0f), [](EfMesh&, DetectionInput& in) { in.host_vf_count = 0; }), {}},
        {"no VF or EE candidates, the touching pair kept from iteration start",
         edit(touching_point(0.0f),
              [](EfMesh&, DetectionInput& in) {
                  in.host_vf_count = 0;
                  in.friction_head = 1;
              }),
         touching_point_records},
        {"point-point pair at zero distance",
         edit(touching_point(0.0f),
              [](EfMesh& m, DetectionInput& in) {
                  m.x[3] = m.x[0];
                  in.contacts[0].indices = uint4(3, 0, 0, 0);
                  CollisionPair::set_pair_type(in.contacts[0], CollisionPair::pair_type_point_point);
              }),
         {}},
        {"point-edge pair at zero distance",
         edit(touching_point(0.0f),
              [](EfMesh& m, DetectionInput& in) {
                  m.x[3] = float3(0.5f, 0.0f, 0.0f);
                  in.contacts[0].indices = uint4(3, 0, 0, 1);
                  in.contacts[0].stiffness_bary = float4(0.0f, 0.0f, 0.5f, 0.5f);
                  CollisionPair::set_pair_type(in.contacts[0], CollisionPair::pair_type_point_edge);
              }),
         {}},
    };
    DetectionHarness h;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        check_output(h.run(c.scene.first, c.scene.second), c.expected);
    }
}

TEST(EfIntersectionDetection, CandidateSkipRule) {
    const VertexProperty free{};
    const VertexProperty none2[2] = {free, free};
    const VertexProperty none3[3] = {free, free, free};
    const uint3 face(10, 11, 12);
    // Every one of the six vertex comparisons.
    for (const uint2 edge :
         {uint2(10, 20), uint2(11, 20), uint2(12, 20), uint2(20, 10), uint2(20, 11), uint2(20, 12)}) {
        EXPECT_TRUE(ef_candidate_is_skipped(edge, face, none2, none3, 1.0f, 1.0f)) << edge.x << " " << edge.y;
    }
    EXPECT_FALSE(ef_candidate_is_skipped(uint2(20, 21), face, none2, none3, 1.0f, 1.0f));
    EXPECT_TRUE(ef_candidate_is_skipped(uint2(20, 21), face, none2, none3, 0.0f, 0.0f));
    EXPECT_FALSE(ef_candidate_is_skipped(uint2(20, 21), face, none2, none3, 0.0f, 1.0f));
}

// ---------------------------------------------------------------------------------------
// Two crossing cloth grids: the broad phase's EF candidates through the detection give the
// crossing pairs that a line-by-line count predicts and that a brute-force test of every
// edge against every face finds.

/// An n x n vertex grid of squares of side h split along (i, j)–(i + 1, j + 1): vertex
/// (i, j) at origin + i h u + j h v.
void add_grid(test::TriangleScene& s, uint n, float h, const float3& origin, const float3& u, const float3& v) {
    const uint first = static_cast<uint>(s.x.size());
    for (uint j = 0; j < n; ++j)
        for (uint i = 0; i < n; ++i)
            s.x.push_back(origin + static_cast<float>(i) * h * u + static_cast<float>(j) * h * v);
    for (uint j = 0; j + 1 < n; ++j) {
        for (uint i = 0; i + 1 < n; ++i) {
            const uint a = first + j * n + i;
            s.faces.emplace_back(a, a + 1, a + n + 1);
            s.faces.emplace_back(a, a + n + 1, a + n);
        }
    }
}

/// The crossings of the grid lines of one grid with the other grid's plane, counted along
/// the one line where the planes meet: the grid's vertical and diagonal edges straddle the
/// line in one band of squares; each crossing point inside the other grid's extent (open
/// interval, generic positions) is one pair. x0 is the grid's first column, h its spacing,
/// s in (0, 1) the line's position within the band.
uint count_line_crossings(uint n, float x0, float h, float s, float lo, float hi) {
    uint count = 0;
    for (uint i = 0; i < n; ++i) {
        const float at_vertical = x0 + static_cast<float>(i) * h;
        if (at_vertical > lo && at_vertical < hi) ++count;
        const float at_diagonal = x0 + (static_cast<float>(i) + s) * h;
        if (i + 1 < n && at_diagonal > lo && at_diagonal < hi) ++count;
    }
    return count;
}

/// The EF candidates of the broad phase over a scene (contact offsets 0, d_hat 1e-3).
std::vector<std::pair<uint, uint>> broad_phase_ef_candidates(const test::TriangleScene& scene) {
    test::BroadPhase bp(scene, std::vector<float>(scene.x.size(), 0.0f), std::vector<float>(scene.x.size(), 1e-3f));
    bp.build();
    bp.refit();
    const uint capacity = static_cast<uint>(scene.edges.size() * scene.faces.size());
    const auto [num_candidates, candidates] = bp.query(test::BroadPhase::Query::ef, capacity);
    EXPECT_LE(num_candidates, capacity);
    return candidates;
}

/// The expected records of a list of crossings.
std::vector<Expected> records_of(const std::vector<test::EfCrossing>& crossings) {
    std::vector<Expected> out;
    for (const test::EfCrossing& c : crossings) {
        const auto& v = c.pair.indices;
        out.push_back({c.index.x, c.index.y, {v[0], v[1], v[2], v[3], v[4]},
                       float3(c.pair.bary[0], c.pair.bary[1], c.pair.bary[2])});
    }
    return out;
}

TEST(EfIntersectionDetection, CrossingClothGridsGiveTheAnalyticPairCount) {
    // Grid A: z = 0, x, y in [0, 1]. Grid B: y = yb, x in [bx0, bx0 + 1.1], z in [bz0, ...].
    const uint na = 12, nb = 10;
    const float ha = 1.0f / static_cast<float>(na - 1);
    const float hb = 1.1f / static_cast<float>(nb - 1);
    const float yb = 0.4371f, bx0 = 0.2137f, bz0 = -0.5123f;
    test::TriangleScene scene;
    add_grid(scene, na, ha, float3(0.0f), float3(1, 0, 0), float3(0, 1, 0));
    add_grid(scene, nb, hb, float3(bx0, yb, bz0), float3(1, 0, 0), float3(0, 0, 1));
    scene.edges = test::unique_edges(scene.faces);

    // Grid B's band around z = 0 and grid A's band around y = yb.
    const float sb = -bz0 / hb - std::floor(-bz0 / hb);
    const float sa = yb / ha - std::floor(yb / ha);
    const uint expected_count = count_line_crossings(nb, bx0, hb, sb, 0.0f, 1.0f) +
                                count_line_crossings(na, 0.0f, ha, sa, bx0, bx0 + 1.1f);
    ASSERT_GT(expected_count, 10u);

    EfMesh mesh{scene.x, scene.edges, scene.faces, {}, {}};
    DetectionInput in;
    in.candidates = broad_phase_ef_candidates(scene);
    in.ef_list_length = in.ef_index_length = 4 * expected_count;
    DetectionHarness h;
    const DetectionOutput out = h.run(mesh, in);
    EXPECT_EQ(out.count, expected_count);

    // Brute force: every edge against every face through the same per-pair rule.
    const std::vector<Expected> brute = records_of(test::detected_ef_crossings(scene.edges, scene.faces, scene.x));
    EXPECT_EQ(brute.size(), expected_count);
    check_output(out, brute);

    // The broad phase's candidates are a superset of the crossing pairs; any superset gives
    // the same pairs, every edge against every face included.
    in.candidates.clear();
    for (uint e = 0; e < scene.edges.size(); ++e)
        for (uint f = 0; f < scene.faces.size(); ++f) in.candidates.emplace_back(e, f);
    check_output(h.run(mesh, in), brute);

    // Blocks appending in another order (shuffled serial dispatch) give the same records in
    // another order: the append order is not part of the result, and the preprocessing's
    // canonical order must remove it.
    std::vector<uint2> orders[2];
    for (int run = 0; run < 2; ++run) {
        compute::set_serial_mode(true);
        compute::set_serial_block_shuffle(run == 0 ? 0u : 97u);
        const DetectionOutput o = h.run(mesh, in);
        compute::set_serial_block_shuffle(0);
        compute::set_serial_mode(false);
        check_output(o, brute);
        orders[run].assign(o.indices.begin(), o.indices.begin() + o.count);
    }
    EXPECT_NE(orders[0], orders[1]);

    // Every record's edge point is its face point, on the line where the grids meet.
    for (uint k = 0; k < std::min(out.count, static_cast<uint>(out.list.size())); ++k) {
        const EfPair& r = out.list[k];
        const float3 edge_point = r.bary[0] * scene.x[r.indices[0]] + (1.0f - r.bary[0]) * scene.x[r.indices[1]];
        const float3 face_point = r.bary[1] * scene.x[r.indices[2]] + r.bary[2] * scene.x[r.indices[3]] +
                                  (1.0f - r.bary[1] - r.bary[2]) * scene.x[r.indices[4]];
        EXPECT_LT(glm::length(edge_point - face_point), 1e-5f);
        EXPECT_NEAR(edge_point.y, yb, 1e-5f);
        EXPECT_NEAR(edge_point.z, 0.0f, 1e-5f);
    }
}

// ---------------------------------------------------------------------------------------
// Crossings on shared edges and corners: two identical grids with a disc of the upper one
// pushed through the lower one put every crossing exactly on an edge of the other grid. The
// broad phase's candidates through the detection give as many pairs as the perturbed brute
// force and the parity count, each (edge, face) once, each record's edge point on its face.

TEST(EfIntersectionDetection, LayeredSheetsGiveEveryCrossingOnce) {
    constexpr uint n = 20;
    const float h = 0.4f / static_cast<float>(n - 1);
    for (const float shift : {0.0f, 0.5f * h}) {
        SCOPED_TRACE(shift);
        const test::TangledScene s(test::layered_sheets_with_dent(n, 0.4f, shift));
        const std::vector<float3>& x = s.sim.sa_x;
        const uint parity_count = test::layered_sheet_crossing_count(s.mesh, x);
        ASSERT_GT(parity_count, 100u);
        EXPECT_TRUE(s.crossings.size() < parity_count / 2) << "the plain brute force sees these crossings";
        EXPECT_EQ(test::perturbed_ef_crossing_count(s.mesh, x), parity_count);

        EfMesh mesh{x, s.mesh.sa_edges, s.mesh.sa_faces, {}, {}};
        DetectionInput in;
        in.candidates = broad_phase_ef_candidates({x, s.mesh.sa_faces, s.mesh.sa_edges});
        in.ef_list_length = in.ef_index_length = 2 * parity_count;
        DetectionHarness harness;
        const DetectionOutput out = harness.run(mesh, in);
        EXPECT_EQ(out.count, parity_count);

        // The same records as the rule over every edge against every face, no (edge, face) twice.
        const std::vector<test::EfCrossing> all = test::detected_ef_crossings(s.mesh.sa_edges, s.mesh.sa_faces, x);
        check_output(out, records_of(all));
        std::vector<std::pair<uint, uint>> keys;
        for (uint k = 0; k < std::min<uint>(out.count, static_cast<uint>(out.indices.size())); ++k)
            keys.emplace_back(out.indices[k].x, out.indices[k].y);
        std::sort(keys.begin(), keys.end());
        EXPECT_EQ(std::adjacent_find(keys.begin(), keys.end()), keys.end());

        // Every crossing lies on an edge of the face (one weight 0), and its edge point is its
        // face point, on the lower grid.
        for (const test::EfCrossing& c : all) {
            const EfPair& r = c.pair;
            const float w2 = 1.0f - r.bary[1] - r.bary[2];
            EXPECT_EQ(std::min({r.bary[1], r.bary[2], w2}), 0.0f);
            EXPECT_GE(w2, 0.0f);
            const float3 edge_point = r.bary[0] * x[r.indices[0]] + (1.0f - r.bary[0]) * x[r.indices[1]];
            const float3 face_point = r.bary[1] * x[r.indices[2]] + r.bary[2] * x[r.indices[3]] + w2 * x[r.indices[4]];
            EXPECT_LT(glm::length(edge_point - face_point), 1e-6f);
            EXPECT_NEAR(edge_point.y, 0.0f, 1e-6f);
        }
    }
}

/// A closed surface: vertices and outward-wound faces.
struct ClosedSurface {
    std::vector<float3> x;
    std::vector<uint3> faces;
    bool (*inside)(const float3&);
};

ClosedSurface octahedron() {
    return {{float3(1, 0, 0), float3(-1, 0, 0), float3(0, 1, 0), float3(0, -1, 0), float3(0, 0, 1), float3(0, 0, -1)},
            {uint3(0, 2, 4), uint3(2, 1, 4), uint3(1, 3, 4), uint3(3, 0, 4), uint3(2, 0, 5), uint3(1, 2, 5),
             uint3(3, 1, 5), uint3(0, 3, 5)},
            [](const float3& p) { return std::abs(p.x) + std::abs(p.y) + std::abs(p.z) < 1.0f; }};
}

ClosedSurface cube() {
    ClosedSurface c;
    for (const auto& v : test::cube_positions()) c.x.emplace_back(v[0], v[1], v[2]);
    for (const auto& f : test::cube_triangles()) c.faces.emplace_back(f[0], f[1], f[2]);
    c.inside = [](const float3& p) { return std::max({std::abs(p.x), std::abs(p.y), std::abs(p.z)}) < 0.5f; };
    return c;
}

// A segment whose ends lie off a closed surface crosses it an odd number of times when one
// end is inside, an even number when both are on one side, also when it passes exactly
// through a vertex, along a face or through an edge where two faces meet: the symbolic
// perturbation counts every such crossing once, for every numbering of the vertices. The
// segments join points of a lattice of spacing 1/4 (the cube's corners and edges lie on it),
// so most of them run through vertices, edges or face planes of the surface.
TEST(EfIntersectionDetection, SegmentsCrossAClosedSurfaceConsistently) {
    std::mt19937 rng(77);
    std::uniform_int_distribution<int> lattice(-6, 6);
    for (const ClosedSurface& surface : {octahedron(), cube()}) {
        const uint nv = static_cast<uint>(surface.x.size());
        int through_features = 0;
        for (int numbering = 0; numbering < 8; ++numbering) {
            // Vertex ids: a random permutation of the surface's, the segment's two after them
            // or, every other numbering, before them.
            std::vector<uint> id(nv);
            std::iota(id.begin(), id.end(), numbering % 2 == 0 ? 0u : 2u);
            std::shuffle(id.begin(), id.end(), rng);
            const uint2 edge = numbering % 2 == 0 ? uint2(nv, nv + 1) : uint2(1, 0);
            for (int k = 0; k < 400; ++k) {
                const auto point = [&] {
                    return 0.25f * float3(static_cast<float>(lattice(rng)), static_cast<float>(lattice(rng)),
                                          static_cast<float>(lattice(rng)));
                };
                const float3 p0 = point(), p1 = point();
                if (p0 == p1) continue;
                // Ends on the surface are no crossing question; the lattice keeps the others
                // well off every face's plane or exactly in it.
                const auto on_surface = [&](const float3& p) {
                    for (const uint3& f : surface.faces) {
                        const float3 a = surface.x[f.x], b = surface.x[f.y], c = surface.x[f.z];
                        if (orient3d_exact_sign(a, b, c, p) != 0) continue;
                        const float3 n = glm::cross(b - a, c - a);
                        if (glm::dot(glm::cross(b - a, p - a), n) >= 0 && glm::dot(glm::cross(c - b, p - b), n) >= 0 &&
                            glm::dot(glm::cross(a - c, p - c), n) >= 0)
                            return true;
                    }
                    return false;
                };
                if (on_surface(p0) || on_surface(p1)) continue;
                uint crossings = 0;
                bool degenerate = false;
                for (const uint3& f : surface.faces) {
                    const float3 a = surface.x[f.x], b = surface.x[f.y], c = surface.x[f.z];
                    degenerate = degenerate || (orient3d_exact_sign(a, b, c, p0) != orient3d_exact_sign(a, b, c, p1) &&
                                                (orient3d_exact_sign(p0, p1, a, b) == 0 ||
                                                 orient3d_exact_sign(p0, p1, b, c) == 0 ||
                                                 orient3d_exact_sign(p0, p1, c, a) == 0));
                    EfPair r;
                    if (ef_crossing_pair(p0, p1, a, b, c, edge, uint3(id[f.x], id[f.y], id[f.z]), r)) ++crossings;
                }
                through_features += degenerate ? 1 : 0;
                const bool one_inside = surface.inside(p0) != surface.inside(p1);
                EXPECT_EQ(crossings % 2, one_inside ? 1u : 0u)
                    << "segment (" << p0.x << ", " << p0.y << ", " << p0.z << ") -> (" << p1.x << ", " << p1.y << ", "
                    << p1.z << "), numbering " << numbering;
            }
        }
        EXPECT_GT(through_features, 200);
    }
}

}  // namespace
}  // namespace qrl
