// Whole frames with self-collision on, on the device path, the host path and the host path
// with consistent_solve: cloth on cloth, cloth draped over a rigid box, a rod falling across
// a cloth, and a scene whose collision buffers start too small. After every frame a brute
// force over all primitive pairs checks that no edge crosses a triangle, that no vertex-face
// or edge-edge pair without a shared vertex is closer than its thickness, and that every
// position is finite.

#include "Solver/SimulationSolver/newton_solver.h"
#include "solver_fixture.h"
#include "support/contact_faults.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace qrl::test {
namespace {

enum class Path { device, host, consistent };

const char* path_name(Path p) {
    switch (p) {
        case Path::device: return "device path";
        case Path::host: return "host path";
        case Path::consistent: return "host path with consistent_solve";
    }
    return "";
}

constexpr Path kPaths[] = {Path::device, Path::host, Path::consistent};

void step(NewtonSolver& s, Path p) {
    s.scene_params->consistent_solve = p == Path::consistent;
    if (p == Path::host) {
        s.physics_step_CPU();
    } else {
        s.physics_step_GPU();
    }
}

void contact_settings(SceneParams& p) {
    p.use_self_collision = true;
    p.use_ccd_linesearch = true;
    p.use_energy_linesearch = true;
    p.use_floor = true;
    p.floor = float3(0.0f);
    p.nonlinear_iter_count = 8;
    p.print_pcg_info = false;
    p.print_collision_info = false;
}

/// Contact thickness 2 mm per surface (1 mm per vertex).
template <typename Material>
WorldData placed(WorldData w, float3 translation, Material material) {
    material.contact_offset = 0.002f;
    w.physics_material = material;
    w.translation = translation;
    return w;
}

/// The brute-force check of the simulator's promise on the current host positions; returns
/// the number of faults (a few of them reported in detail).
int count_contact_faults(const NewtonSolver& s, const std::string& when) {
    const ContactFaults faults = find_contact_faults(s, 1e-5);  // float rounding of positions of magnitude ~1
    for (const std::string& what : faults.details) ADD_FAILURE() << when << ": " << what;
    return faults.total();
}

/// Runs `frames` frames, checking after each; returns the largest contact-pair count seen.
uint run_checked(SolverFixture& f, Path path, uint frames) {
    uint max_pairs = 0;
    for (uint k = 0; k < frames; ++k) {
        step(*f, path);
        const int faults = count_contact_faults(*f, std::string(path_name(path)) + ", frame " + std::to_string(k));
        EXPECT_EQ(faults, 0);
        if (faults > 0) break;
        max_pairs = std::max(max_pairs, f->host_collision_data->narrow_phase_count[narrow_phase_slot_pairs]);
    }
    return max_pairs;
}

float min_y(const NewtonSolver& s, uint first, uint last) {
    float m = INFINITY;
    for (uint v = first; v < last; ++v) m = std::min(m, s.host_sim_data->sa_x[v].y);
    return m;
}

float max_y(const NewtonSolver& s, uint first, uint last) {
    float m = -INFINITY;
    for (uint v = first; v < last; ++v) m = std::max(m, s.host_sim_data->sa_x[v].y);
    return m;
}

TEST(ContactStep, TwoClothSheetsDroppedOntoEachOtherStayApart) {
    for (Path path : kPaths) {
        for (bool global_ccd : {true, false}) {
            SCOPED_TRACE(std::string(path_name(path)) + (global_ccd ? ", global CCD" : ", per-DOF CCD"));
            // The lower sheet lies just above the floor; the upper one, shifted by a part of a
            // cell so no vertex sits exactly above another, falls onto it.
            SolverFixture f({placed(cloth_grid(8, 0.05f, "lower"), float3(0.0f, 0.004f, 0.0f), ClothMaterial{}),
                             placed(cloth_grid(8, 0.05f, "upper"), float3(0.013f, 0.012f, 0.017f), ClothMaterial{})});
            contact_settings(*f->scene_params);
            f->scene_params->use_global_ccd = global_ccd;
            f.init();
            const uint max_pairs = run_checked(f, path, 8);
            EXPECT_GT(max_pairs, 0u) << "the sheets never came into contact";
            // The upper sheet rests on the lower one instead of passing through it.
            EXPECT_GT(min_y(*f, 64, 128), min_y(*f, 0, 64));
        }
    }
}

TEST(ContactStep, ClothDrapedOverARigidBox) {
    for (Path path : kPaths) {
        SCOPED_TRACE(path_name(path));
        // A box of side 0.4 on the floor and a 0.6 m cloth just above its top face.
        RigidMaterial box = solid_rigid();
        WorldData cube = rigid_cube("box", box);
        cube.scale = float3(0.4f);
        SolverFixture f({placed(cloth_grid(10, 0.066f, "cloth"), float3(-0.3f, 0.41f, -0.3f), ClothMaterial{}),
                         placed(cube, float3(0.0f, 0.2f, 0.0f), box)});
        contact_settings(*f->scene_params);
        f.init();
        const uint max_pairs = run_checked(f, path, 6);
        EXPECT_GT(max_pairs, 0u) << "the cloth never touched the box";
        // The middle of the cloth is held up by the box top.
        EXPECT_GT(f->host_sim_data->sa_x[4 * 10 + 4].y, 0.39f);
    }
}

TEST(ContactStep, RodFallingAcrossACloth) {
    for (Path path : kPaths) {
        SCOPED_TRACE(path_name(path));
        WorldData rod = rod_strip(6, "rod");
        rod.rotation = float3(0.0f, 0.5f, 0.0f);  // across the grid lines
        SolverFixture f({placed(cloth_grid(8, 0.05f, "cloth"), float3(0.0f, 0.004f, 0.0f), ClothMaterial{}),
                         placed(rod, float3(0.02f, 0.015f, 0.3f), RodMaterial{})});
        contact_settings(*f->scene_params);
        f.init();
        const uint max_pairs = run_checked(f, path, 8);
        EXPECT_GT(max_pairs, 0u) << "the rod never touched the cloth";
        EXPECT_GT(min_y(*f, 64, 64 + 14), max_y(*f, 0, 64) - 0.01f);
    }
}

/// An 8-wide strip of 16 rows folded in half: rows 0-7 lie flat at height 4 mm, rows 8-15
/// run back over them 8 mm higher, joined by a short slanted row of cells at the fold.
WorldData folded_strip() {
    const uint w = 8, rows = 16;
    const float h = 0.05f;
    Positions p;
    Triangles t;
    for (uint i = 0; i < rows; ++i) {
        const bool upper = i >= rows / 2;
        const float z = upper ? h * static_cast<float>(rows - 1 - i) + 0.5f * h : h * static_cast<float>(i);
        const float y = upper ? 0.012f : 0.004f;
        for (uint j = 0; j < w; ++j) p.push_back({h * static_cast<float>(j), y, z});
    }
    for (uint i = 0; i + 1 < rows; ++i) {
        for (uint j = 0; j + 1 < w; ++j) {
            const uint a = i * w + j, b = a + 1, c = a + w, d = c + 1;
            t.push_back({a, c, b});
            t.push_back({b, c, d});
        }
    }
    return make_object("folded", p, t);
}

TEST(ContactStep, FoldedClothFallsOntoItself) {
    for (Path path : kPaths) {
        SCOPED_TRACE(path_name(path));
        SolverFixture f({placed(folded_strip(), float3(0.0f), ClothMaterial{})});
        contact_settings(*f->scene_params);
        f.init();
        const uint max_pairs = run_checked(f, path, 8);
        EXPECT_GT(max_pairs, 0u) << "the two layers never came into contact";
        // The upper layer stays above the lower one.
        EXPECT_GT(min_y(*f, 10 * 8, 16 * 8), max_y(*f, 0, 6 * 8));
    }
}

TEST(ContactStep, PinnedSheetsDrivenIntoEachOtherStayApart) {
    // Two sheets pinned at every vertex, 1 cm apart, the upper one's targets lowered 2.4 cm
    // through the lower one. A pin is a stiff spring that the step moves like any vertex, so
    // the two pinned sheets meet the CCD and the barrier like free ones and stay apart.
    for (Path path : kPaths) {
        SCOPED_TRACE(path_name(path));
        std::vector<WorldData> sheets = {
            placed(cloth_grid(4, 0.05f, "lower"), float3(0.0f, 0.05f, 0.0f), ClothMaterial{}),
            placed(cloth_grid(4, 0.05f, "upper"), float3(0.013f, 0.06f, 0.017f), ClothMaterial{})};
        std::vector<uint> all(16);
        for (uint v = 0; v < 16; ++v) all[v] = v;
        for (WorldData& w : sheets) w.set_pinned_verts_from_indices(all, 1e6f, {});
        SolverFixture f(sheets);
        contact_settings(*f->scene_params);
        f.init();
        const std::vector<float3> rest = f->host_sim_data->sa_x_initial;
        uint max_pairs = 0;
        for (uint k = 0; k < 8; ++k) {
            for (uint v = 0; v < 16; ++v) {
                f->update_per_vertex_animation(1, v, arr(rest[16 + v] - float3(0.0f, 0.003f * static_cast<float>(k + 1), 0.0f)));
            }
            step(*f, path);
            const int faults = count_contact_faults(*f, std::string(path_name(path)) + ", frame " + std::to_string(k));
            EXPECT_EQ(faults, 0);
            if (faults > 0) break;
            max_pairs = std::max(max_pairs, f->host_collision_data->narrow_phase_count[narrow_phase_slot_pairs]);
        }
        EXPECT_GT(max_pairs, 0u) << "the sheets never came into contact";
        // The middle of the upper sheet rests on the lower one instead of passing through it.
        EXPECT_GT(f->host_sim_data->sa_x[16 + 5].y, f->host_sim_data->sa_x[5].y);
    }
}

TEST(ContactStep, CollisionBuffersGrowWithinAFrame) {
    for (Path path : kPaths) {
        SCOPED_TRACE(path_name(path));
        SolverFixture f({placed(cloth_grid(8, 0.05f, "lower"), float3(0.0f, 0.004f, 0.0f), ClothMaterial{}),
                         placed(cloth_grid(8, 0.05f, "upper"), float3(0.013f, 0.008f, 0.017f), ClothMaterial{})});
        contact_settings(*f->scene_params);
        f.init();
        // Replace every pair list by one that holds a single pair, so the first contact-list
        // update and the first CCD pass must grow them.
        DeviceCollisionData& c = *f->collision_data;
        compute::Device& device = *f->device_ptr;
        c.broad_phase_list_vf = device.create_buffer<uint>(2);
        c.broad_phase_list_ee = device.create_buffer<uint>(2);
        c.narrow_phase_list = device.create_buffer<CollisionPair::CollisionPairTemplate>(1);
        c.narrow_phase_list_indices = device.create_buffer<uint2>(1);
        run_checked(f, path, 3);
        EXPECT_GT(c.broad_phase_list_vf.size(), 2u);
        EXPECT_GT(c.broad_phase_list_ee.size(), 2u);
        EXPECT_GT(c.narrow_phase_list.size(), 1u);
    }
}

}  // namespace
}  // namespace qrl::test
