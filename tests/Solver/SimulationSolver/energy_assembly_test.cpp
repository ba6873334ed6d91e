// Energy assembly of synthetic element records of every assembled family (soft inertia,
// springs, faces, bending hinges, affine inertia and orthogonality; a tetrahedron that must
// be left out) against a dense reference assembly; the kernels against the host; the host
// result's independence of thread count and `consistent_solve`; and the checks of broken
// layouts and non-finite gradients.

#include "Solver/SimulationSolver/energy_assembly.h"

#include "Compute/scheduler.h"
#include "support/linear_system_fixtures.h"
#include "Solver/Utils/non_finite_error.h"
#include "support/expect_error.h"

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace qrl {
namespace {

using T3 = MatrixTriplet3x3;

/// 60 soft DOFs and 3 affine bodies with random springs, faces and hinges, plus one
/// tetrahedron.
HostSimulationData synthetic_record() {
    std::mt19937 rng(5);
    HostSimulationData sim = test::make_layout_record(60, 3);
    for (int i = 0; i < 40; ++i) {
        const auto d = test::distinct_dofs<2>(rng, 60);
        sim.stretch_springs.edges.push_back(uint2(d[0], d[1]));
    }
    for (int i = 0; i < 30; ++i) {
        const auto d = test::distinct_dofs<3>(rng, 60);
        sim.stretch_faces.faces.push_back(uint3(d[0], d[1], d[2]));
    }
    for (int i = 0; i < 25; ++i) {
        const auto d = test::distinct_dofs<4>(rng, 60);
        sim.bending_edges.edges.push_back(uint4(d[0], d[1], d[2], d[3]));
    }
    sim.stress_tets.tets.push_back(uint4(0, 1, 2, 3));
    return sim;
}

/// Random gradients and Hessian blocks in every family: small integers (exact sums) or
/// arbitrary floats.
void fill_contributions(HostSimulationData& sim, uint seed, bool integers) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> small(-3, 3);
    std::uniform_real_distribution<float> real(-1.0f, 1.0f);
    auto value = [&] { return integers ? float(small(rng)) : real(rng); };
    for_each_element_family(sim, [&](auto& rec) {
        if constexpr (std::decay_t<decltype(rec)>::factored_hessian) {
            // Factors: every float of them random.
            for (auto& f : rec.hessian_factors) {
                static_assert(sizeof(f) % sizeof(float) == 0);
                float values[sizeof(f) / sizeof(float)];
                for (float& v : values) v = value();
                std::memcpy(static_cast<void*>(&f), values, sizeof(f));
            }
        } else {
            for (float3& g : rec.gradients) g = float3(value(), value(), value());
            for (float3x3& h : rec.hessians)
                for (int c = 0; c < 3; ++c) h[c] = float3(value(), value(), value());
        }
    });
    // The stretch faces' blocks are formed with the faces' rest data.
    auto& faces = sim.stretch_faces;
    faces.rest_area.resize(faces.faces.size());
    faces.rest_inverse.resize(faces.faces.size());
    for (std::size_t f = 0; f < faces.faces.size(); ++f) {
        faces.rest_area[f] = value();
        faces.rest_inverse[f] = float2x2(value(), value(), value(), value());
    }
}

/// The device assembly of every family in the fixed order.
void device_assemble_all(const EnergyAssembly& assembly, test::LinearSystemScene& scene) {
    const auto& d = scene.dev;
    assembly.device_assemble(scene.stream, d.soft_inertia);
    assembly.device_assemble(scene.stream, d.stretch_springs);
    assembly.device_assemble(scene.stream, d.stretch_faces);
    assembly.device_assemble(scene.stream, d.bending_edges);
    assembly.device_assemble(scene.stream, d.abd_inertia, scene.host.num_verts_soft);
    assembly.device_assemble(scene.stream, d.abd_orthogonality, scene.host.num_verts_soft);
}

struct Reference {
    Eigen::VectorXd b;
    Eigen::MatrixXd a;
};

/// -gradients into b and every block (ii, jj) into A, family by family, tetrahedra excluded.
Reference dense_assembly(const HostSimulationData& sim) {
    const uint n = sim.num_dof;
    Reference ref{Eigen::VectorXd::Zero(3 * n), Eigen::MatrixXd::Zero(3 * n, 3 * n)};
    auto add = [&](const auto& rec) {
        using Record = std::decay_t<decltype(rec)>;
        constexpr uint s = Record::stride;
        const auto& elements = element_dofs(rec);
        for (std::size_t e = 0; e < elements.size(); ++e) {
            const auto d = element_dof_tuple(elements[e]);
            for (uint ii = 0; ii < s; ++ii) {
                const uint element = static_cast<uint>(e);
                const float3 g = Constitutions::element_gradient(rec, element, ii);
                for (int c = 0; c < 3; ++c) ref.b[3 * d[ii] + c] -= g[c];
                for (uint jj = 0; jj < s; ++jj) {
                    test::add_dense_block(ref.a, d[ii], d[jj], Constitutions::element_block(rec, element, ii, jj));
                }
            }
        }
    };
    add(sim.soft_inertia);
    add(sim.stretch_springs);
    add(sim.stretch_faces);
    add(sim.bending_edges);
    add(sim.abd_inertia);
    add(sim.abd_orthogonality);
    return ref;
}

struct Assembled {
    std::vector<float3> b;
    std::vector<float3x3> diag;
    std::vector<T3> triplets;
};

Assembled host_assembly(HostSimulationData& sim, bool consistent) {
    host_reset_linear_system(sim);
    host_material_energy_assembly(sim, consistent);
    return {sim.sa_cgB, sim.sa_cgA_diag, sim.sa_cgA_offdiag_triplet};
}

/// Bitwise equality of the float components (not of the padding of aligned vectors).
bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof(float)) == 0; }
bool same_bits(const float3& a, const float3& b) {
    return same_bits(a.x, b.x) && same_bits(a.y, b.y) && same_bits(a.z, b.z);
}
bool same_bits(const float3x3& a, const float3x3& b) {
    return same_bits(a[0], b[0]) && same_bits(a[1], b[1]) && same_bits(a[2], b[2]);
}
bool same_bits(const T3& a, const T3& b) { return std::memcmp(&a, &b, sizeof(T3)) == 0; }
template <typename T>
bool same_bytes(const std::vector<T>& a, const std::vector<T>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!same_bits(a[i], b[i])) return false;
    return true;
}

TEST(EnergyAssembly, HostAndDeviceEqualTheDenseAssembly) {
    test::LinearSystemScene scene(synthetic_record());
    scene.lay_out();
    fill_contributions(scene.host, 11, true);
    const Reference ref = dense_assembly(scene.host);
    ASSERT_GT(scene.host.stress_tets.gradients.size(), 0u);

    const Assembled host = host_assembly(scene.host, false);
    EXPECT_EQ(test::to_dense(host.b), ref.b);
    EXPECT_EQ(test::dense_system(host.diag, host.triplets, static_cast<uint>(host.triplets.size())), ref.a);

    // Device: reset (from garbage blocks; the index words are the layout's), then the
    // families in the fixed order.
    for (auto& t : scene.host.sa_cgA_offdiag_triplet) t = make_matrix_triplet(t.indices[0], t.indices[1], t.indices[2], float3x3(5.0f));
    scene.upload();
    AsyncCompiler compiler(scene.device);
    EnergyAssembly assembly;
    assembly.compile(compiler, scene.dev);
    test::LogCapture log;
    assembly.device_reset(scene.stream);
    const auto& d = scene.dev;
    device_assemble_all(assembly, scene);
    const auto b = scene.download(d.sa_cgB);
    const auto diag = scene.download(d.sa_cgA_diag);
    const auto triplets = scene.download(d.sa_cgA_offdiag_triplet);
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(b, host.b);
    EXPECT_EQ(diag, host.diag);
    ASSERT_EQ(triplets.size(), host.triplets.size());
    for (std::size_t p = 0; p < triplets.size(); ++p) {
        EXPECT_EQ(0, std::memcmp(&triplets[p], &host.triplets[p], sizeof(T3))) << "triplet " << p;
    }
}

TEST(EnergyAssembly, HostIsBitwiseReproducibleAndDeviceGivesTheSameBits) {
    test::LinearSystemScene scene(synthetic_record());
    scene.lay_out();
    fill_contributions(scene.host, 23, false);
    const Assembled parallel = host_assembly(scene.host, false);
    const Assembled consistent = host_assembly(scene.host, true);
    Assembled one_worker, many_workers;
    {
        compute::Scheduler scheduler(1);
        scheduler.bind();
        one_worker = host_assembly(scene.host, false);
        scheduler.unbind();
    }
    {
        compute::Scheduler scheduler(8);
        scheduler.bind();
        many_workers = host_assembly(scene.host, false);
        scheduler.unbind();
    }
    for (const Assembled* other : std::initializer_list<const Assembled*>{&consistent, &one_worker, &many_workers}) {
        EXPECT_TRUE(same_bytes(parallel.b, other->b));
        EXPECT_TRUE(same_bytes(parallel.diag, other->diag));
        EXPECT_TRUE(same_bytes(parallel.triplets, other->triplets));
    }

    scene.upload();
    AsyncCompiler compiler(scene.device);
    EnergyAssembly assembly;
    assembly.compile(compiler, scene.dev);
    assembly.device_reset(scene.stream);
    const auto& d = scene.dev;
    device_assemble_all(assembly, scene);
    // The kernels gather in the host's order, so they give the same bits.
    EXPECT_TRUE(same_bytes(scene.download(d.sa_cgB), parallel.b));
    EXPECT_TRUE(same_bytes(scene.download(d.sa_cgA_diag), parallel.diag));
    EXPECT_TRUE(same_bytes(scene.download(d.sa_cgA_offdiag_triplet), parallel.triplets));
}

/// Garbage in the system arrays: every value (the triplets' index words are the layout's,
/// written when the triplets were created; nothing rewrites them).
void scribble(std::vector<float3>& b, std::vector<float3x3>& diag, std::vector<T3>& triplets) {
    for (float3& v : b) v = float3(9.0f);
    for (float3x3& m : diag) m = float3x3(-4.0f);
    for (T3& t : triplets)
        for (float& v : t.values) v = 3.0f;
}

/// The triplets of the rows' slots (the CSR's value positions).
std::vector<T3> row_slots(const HostSimulationData& layout, const std::vector<T3>& triplets) {
    return {triplets.begin() + layout.vert_adj_dofs_csr[0], triplets.begin() + layout.vert_adj_dofs_csr.size()};
}

// The fused pass resets every DOF's entries and adds in the per-family order: over garbage
// values the host and the kernel give the same bits on every row slot as
// the reset followed by the six family assemblies, sequentially, on one and on eight
// workers; the slots outside the rows stay inert (flag word 0).
TEST(EnergyAssembly, FusedAssemblyGivesTheBitsOfResetAndPerFamilyAssembly) {
    for (const bool with_affine : {true, false}) {
        SCOPED_TRACE(with_affine ? "soft and affine DOFs" : "soft DOFs only");
        HostSimulationData h = synthetic_record();
        if (!with_affine) {
            h = test::make_layout_record(60);
            h.stretch_springs.edges = {uint2(0, 1), uint2(1, 2), uint2(5, 9)};
            h.bending_edges.edges = {uint4(3, 4, 5, 6), uint4(4, 5, 7, 8)};
        }
        test::LinearSystemScene scene(std::move(h));
        scene.lay_out();
        fill_contributions(scene.host, 31, false);
        HostSimulationData& sim = scene.host;
        const Assembled reference = host_assembly(sim, false);

        auto fused = [&](bool consistent) {
            scribble(sim.sa_cgB, sim.sa_cgA_diag, sim.sa_cgA_offdiag_triplet);
            host_assemble_system(sim, consistent);
            return Assembled{sim.sa_cgB, sim.sa_cgA_diag, sim.sa_cgA_offdiag_triplet};
        };
        std::vector<Assembled> runs{fused(false), fused(true)};
        for (const uint workers : {1u, 8u}) {
            compute::Scheduler scheduler(workers);
            scheduler.bind();
            runs.push_back(fused(false));
            scheduler.unbind();
        }
        for (const Assembled& run : runs) {
            EXPECT_TRUE(same_bytes(run.b, reference.b));
            EXPECT_TRUE(same_bytes(run.diag, reference.diag));
            EXPECT_TRUE(same_bytes(row_slots(sim, run.triplets), row_slots(sim, reference.triplets)));
        }
        for (std::size_t p = 0; p < sim.sa_cgA_offdiag_triplet.size(); ++p) {
            if (p >= sim.vert_adj_dofs_csr[0] && p < sim.vert_adj_dofs_csr.size()) continue;
            EXPECT_EQ(sim.sa_cgA_offdiag_triplet[p].indices[2], 0u) << "slot " << p;
        }

        scribble(sim.sa_cgB, sim.sa_cgA_diag, sim.sa_cgA_offdiag_triplet);
        scene.upload();
        AsyncCompiler compiler(scene.device);
        EnergyAssembly assembly;
        assembly.compile(compiler, scene.dev);
        test::LogCapture log;
        assembly.device_assemble_system(scene.stream, scene.dev);
        EXPECT_EQ(log.text(), "");
        EXPECT_TRUE(same_bytes(scene.download(scene.dev.sa_cgB), reference.b));
        EXPECT_TRUE(same_bytes(scene.download(scene.dev.sa_cgA_diag), reference.diag));
        EXPECT_TRUE(same_bytes(row_slots(sim, scene.download(scene.dev.sa_cgA_offdiag_triplet)),
                               row_slots(sim, reference.triplets)));
    }
}

// Only the soft families exist: the affine ranges are empty and the device skips the
// affine kernels; a DOF without elements receives nothing.
TEST(EnergyAssembly, FamiliesWithoutElementsAreSkipped) {
    HostSimulationData h = test::make_layout_record(6);
    h.stretch_springs.edges = {uint2(0, 1), uint2(1, 2)};
    h.soft_inertia.vertices.pop_back();  // DOF 5 has no element at all
    test::LinearSystemScene scene(std::move(h));
    scene.lay_out();
    fill_contributions(scene.host, 3, true);
    const Reference ref = dense_assembly(scene.host);
    const Assembled host = host_assembly(scene.host, true);
    EXPECT_EQ(test::to_dense(host.b), ref.b);
    EXPECT_EQ(host.b[5], float3(0.0f));
    EXPECT_EQ(host.diag[5], float3x3(0.0f));

    scene.upload();
    AsyncCompiler compiler(scene.device);
    EnergyAssembly assembly;
    assembly.compile(compiler, scene.dev);
    assembly.device_reset(scene.stream);
    device_assemble_all(assembly, scene);
    EXPECT_EQ(scene.download(scene.dev.sa_cgB), host.b);
}

/// A small laid-out record with its contributions and reset system, for a test to corrupt.
HostSimulationData small_record() {
    HostSimulationData h = test::make_layout_record(4);
    h.stretch_springs.edges = {uint2(0, 1), uint2(2, 3)};
    h.stretch_faces.faces = {uint3(0, 1, 2)};
    return h;
}

struct CorruptibleScene : test::LinearSystemScene {
    CorruptibleScene() : test::LinearSystemScene(small_record()) {
        lay_out();
        fill_contributions(host, 1, true);
        host_reset_linear_system(host);
    }
    /// The slot of spring 0's pair (0, 1), in the row of DOF 0.
    uint spring_slot() const {
        return Constitutions::offdiag_triplet_slot(host.stretch_springs, host.vert_adj_dofs_csr[0], 0, 0);
    }
};

TEST(EnergyAssemblyDeathTest, HostRefusesBrokenInput) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    {
        CorruptibleScene scene;
        // An infinite F-space gradient: with D⁻¹ = I every vertex of the face (0, 1, 2) gets a
        // non-finite gradient, and the lowest DOF is named.
        scene.host.stretch_faces.rest_inverse[0] = float2x2(1.0f);
        scene.host.stretch_faces.hessian_factors[0].p[0][1] = std::numeric_limits<float>::infinity();
        // Not an invariant but a consequence of the scene's values: an error the frame undoes.
        for (const bool consistent : {true, false}) {
            const std::string message = "NaN/INF detected in assembly: grad of constraint Stretch Face (eid = 0, vertex = 0) is float3(";
            qrl_test::expect_error<NonFiniteSystemError>([&] { host_material_energy_assembly(scene.host, consistent); }, message);
            qrl_test::expect_error<NonFiniteSystemError>([&] { host_assemble_system(scene.host, consistent); }, message);
        }
    }
    {
        // Slot (0, 1) of spring 0 points to a triplet holding the transposed pair.
        CorruptibleScene scene;
        T3& t = scene.host.sa_cgA_offdiag_triplet[scene.spring_slot()];
        std::swap(t.indices[0], t.indices[1]);
        EXPECT_DEATH(host_material_energy_assembly(scene.host, true), "points to \\(1, 0\\), but expected pair \\(0, 1\\)");
        // The fused pass clears only the blocks, so it finds the transposed pair as well.
        EXPECT_DEATH(host_assemble_system(scene.host, true), "points to \\(1, 0\\), but expected pair \\(0, 1\\)");
    }
    {
        CorruptibleScene scene;
        // Position 255 of DOF 1's row lies past the 256 slots of the layout.
        ASSERT_EQ(scene.host.sa_cgA_offdiag_triplet.size(), 256u);
        scene.host.stretch_springs.offdiag_triplet_offsets[1] = 255;
        const uint slot = scene.host.vert_adj_dofs_csr[1] + 255;
        EXPECT_DEATH(host_material_energy_assembly(scene.host, true),
                     fmt::format("triplet_idx {} out of range \\(size = 256\\)", slot));
    }
    {
        // DOF 3's spring list names spring 0, which does not contain it.
        CorruptibleScene scene;
        auto& csr = scene.host.stretch_springs.vert_adj_elements_csr;
        csr[csr[3]] = 0;
        EXPECT_DEATH(host_material_energy_assembly(scene.host, true),
                     "Can not find vertex 3 in constraint Stretch Spring, eid = 0, elements = uint2\\(0, 1\\)");
    }
}

TEST(EnergyAssembly, DeviceReportsATransposedTripletAndSkipsIt) {
    CorruptibleScene scene;
    scene.upload();
    AsyncCompiler compiler(scene.device);
    EnergyAssembly assembly;
    assembly.compile(compiler, scene.dev);
    assembly.device_reset(scene.stream);
    // Transpose the index words of spring 0's slot (0, 1) on the device after the reset.
    const uint slot = scene.spring_slot();
    std::vector<T3> t = scene.download(scene.dev.sa_cgA_offdiag_triplet);
    std::swap(t[slot].indices[0], t[slot].indices[1]);
    scene.stream << scene.dev.sa_cgA_offdiag_triplet.copy_from(t.data());
    test::LogCapture log;
    assembly.device_assemble(scene.stream, scene.dev.stretch_springs);
    scene.stream << compute::synchronize();
    EXPECT_NE(log.text().find("Assertion failed: Error in assembly: triplet index does not match expected (vid, adj_vid) pair."),
              std::string::npos);
    EXPECT_EQ(scene.download(scene.dev.sa_cgA_offdiag_triplet)[slot].values[0], 0.0f);
}

}  // namespace
}  // namespace qrl
