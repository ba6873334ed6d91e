// A cloth wrung until it coils against itself: its two opposite edges are pinned and turned
// about the cloth's middle axis in opposite directions, three full turns each, with gravity
// and the floor off. The pinned edges lag far behind their targets and the coils press the
// cloth together with forces no barrier distance that float positions can hold balances,
// so pairs are squeezed to the limit of what the CCD allows at every step. The cloth lies
// 10 m from the origin, where float positions are 50 times coarser than near 0.2 m, so the
// squeeze reaches that limit within a few dozen frames. On the device and the host path,
// with one worker and with eight, a brute force after every frame checks that no edge
// crosses a triangle and no pair is closer than its thickness less the rounding margin of
// its coordinates.

#include "Compute/scheduler.h"
#include "Solver/SimulationSolver/newton_solver.h"
#include "solver_fixture.h"
#include "support/contact_faults.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace qrl::test {
namespace {

constexpr uint kGrid = 16;             // vertices per side
constexpr float kSide = 0.16f;         // m
constexpr float kOffset = 10.0f;       // m, along every axis
constexpr float kTurnPerFrame = 20.0f;  // degrees, each end
constexpr uint kFrames = 54;           // three full turns of each end

// The instrumented build is slow: one run per variant there.
#if defined(__SANITIZE_ADDRESS__)
constexpr uint kRuns = 1;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr uint kRuns = 1;
#else
constexpr uint kRuns = 2;
#endif
#else
constexpr uint kRuns = 2;
#endif

struct TwistCase {
    const char* name;
    bool host_path;
    uint workers;
    float contact_offset;  // per vertex; a pair's thickness is twice this
};

/// Where pinned vertex v is after `frame` + 1 frames: its rest position turned about the
/// axis through the middle of the cloth along x, the edge at x = 0 one way, the other edge
/// the other way.
float3 twisted(const float3& rest, bool first_edge, uint frame) {
    const float angle = glm::radians(kTurnPerFrame) * static_cast<float>(frame + 1) * (first_edge ? 1.0f : -1.0f);
    const float y = rest.y - kOffset;
    const float z = rest.z - kOffset - 0.5f * kSide;
    return float3(rest.x, kOffset + std::cos(angle) * y - std::sin(angle) * z,
                  kOffset + 0.5f * kSide + std::sin(angle) * y + std::cos(angle) * z);
}

/// One run: the brute-force check after every frame; returns the number of frames that
/// had contact pairs.
uint run_twist(const TwistCase& c, uint run) {
    SCOPED_TRACE(std::string(c.name) + ", run " + std::to_string(run));
    compute::Scheduler scheduler(c.workers);
    scheduler.bind();
    WorldData cloth = cloth_grid(kGrid, kSide / static_cast<float>(kGrid - 1), "cloth");
    ClothMaterial material;
    material.contact_offset = c.contact_offset;
    cloth.physics_material = material;
    cloth.translation = float3(kOffset);
    std::vector<uint> pins;
    for (uint i = 0; i < kGrid; ++i) {
        pins.push_back(i * kGrid);
        pins.push_back(i * kGrid + kGrid - 1);
    }
    cloth.set_pinned_verts_from_indices(pins, 1e6f, {});
    SolverFixture f({cloth});
    SceneParams& p = *f->scene_params;
    p.use_floor = false;
    p.gravity = float3(0.0f);
    p.print_pcg_info = false;
    p.print_collision_info = false;
    f.init();
    const std::vector<float3> rest = f->host_sim_data->sa_x_initial;
    // Float positions near 10 m cannot hold distances finer than the CCD's rounding margin
    // there (2^-19 of the largest coordinate).
    const double tolerance = (kOffset + kSide) / 524288.0;
    uint frames_in_contact = 0;
    for (uint k = 0; k < kFrames; ++k) {
        for (const uint v : pins) f->update_per_vertex_animation(0, v, arr(twisted(rest[v], v % kGrid == 0, k)));
        if (c.host_path) {
            f->physics_step_CPU();
        } else {
            f->physics_step_GPU();
        }
        const ContactFaults faults = find_contact_faults(*f, tolerance);
        for (const std::string& what : faults.details) ADD_FAILURE() << "frame " << k << ": " << what;
        if (faults.total() > 0) break;
        if (f->host_collision_data->narrow_phase_count[narrow_phase_slot_pairs] > 0) ++frames_in_contact;
    }
    scheduler.unbind();
    return frames_in_contact;
}

TEST(TwistedCloth, CoilsAgainstItselfWithoutCrossing) {
    const TwistCase cases[] = {
        {"device path, 1 worker", false, 1, 0.0f},
        {"device path, 8 workers", false, 8, 0.0f},
        {"host path, 1 worker", true, 1, 0.0f},
        {"host path, 8 workers", true, 8, 0.0f},
        {"device path, 8 workers, 1 mm thick", false, 8, 0.0005f},
        {"host path, 8 workers, 1 mm thick", true, 8, 0.0005f},
    };
    for (const TwistCase& c : cases) {
        for (uint run = 0; run < kRuns; ++run) {
            // The coils touch for most of the three turns.
            EXPECT_GT(run_twist(c, run), kFrames / 2) << c.name << ": the cloth did not coil against itself";
        }
    }
}

}  // namespace
}  // namespace qrl::test
