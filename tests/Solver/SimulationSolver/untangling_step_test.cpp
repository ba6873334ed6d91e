// Frames that start tangled: PRP's host pass (on both step paths) takes the crossing sheets
// and the cloth through the box apart, and a sheet folded through itself on the host path;
// ICM and GIA take the crossing sheets apart on both step paths with the CCD line search on,
// and GIA a cloth pushed through the top face of a rigid box; ICM without its contour average
// does both; with the energy line search on too, ICM and GIA do both, and neither says it
// cannot untangle a contour; ICM (with its contour average or without) and GIA leave a cloth
// through a whole box (turned or not) as it is, never moving a crossing, and say so;
// PRP (host and device pass), ICM and GIA take apart two identical layered sheets whose
// crossings all lie on edges of the other;
// the untangling terms reach the Newton system on both step paths, checked by brute force
// over every edge-face pair; the device path's untangling pass reads the positions of its
// own Newton iteration.

#include "Compute/scheduler.h"
#include "Solver/CollisionDetector/Resolver/intersection_resolver.h"
#include "Solver/SimulationSolver/newton_solver.h"
#include "solver_fixture.h"
#include "support/intersection_fixtures.h"
#include "support/sanitized_build.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace qrl::test {
namespace {

constexpr uint kSheet = kSanitized ? 8 : 20;  // vertices per side of each sheet
constexpr uint kUntangleFrames = 90;            // crossings must be gone within these
constexpr uint kHoldFrames = kSanitized ? 20 : 60;  // and stay gone for these

std::vector<WorldData> crossing_sheets() { return crossing_unit_sheets(kSheet); }

/// A cloth sheet through a rigid unit cube at the origin, shifted by 0.013 in x and 0.0015 in
/// y. The x shift keeps the sheet's diagonals off the cube's vertical edges: on the centred
/// sheet two of them pass exactly through two of those edges, where the plain brute force of
/// crossings_now counts no crossing.
/// The y shift keeps the flat sheet from stopping in the plane of the cube's top face: PRP
/// lifts it 0.003 per Newton iteration, and from y = 0.11 the last lift ends exactly in that
/// plane (0.39 = 130 x 0.003), where an edge end in a face's plane decides no crossing and the
/// sheet stays caught in the box.
std::vector<WorldData> cloth_through_box() {
    std::vector<WorldData> objects = test::cloth_through_box(kSanitized ? 8 : 16, 0.013f);
    for (auto& x : objects[0].mesh.positions) x[1] += 0.0015f;
    return objects;
}

enum class Method { ICM, GIA, PRP };

/// A cloth sheet over a rigid unit cube at the origin (y = 0.52, 0.02 above its top face)
/// with the vertices within 0.3 of the top face's centre pushed down to y = 0.4, through the
/// face: one closed intersection curve on the top face, around the dent. The sheet is shifted
/// by 0.013 in x, as in cloth_through_box: centred, the face's diagonal runs through cloth
/// vertices.
std::vector<WorldData> cloth_dented_into_box() {
    std::vector<WorldData> objects = test::cloth_through_box(kSanitized ? 8 : 16, 0.013f);
    for (auto& x : objects[0].mesh.positions) {
        x[1] = std::hypot(x[0], x[2]) < 0.3f ? 0.4f : 0.52f;
    }
    return objects;
}

// Vertices per side of each sheet; not shrunk under the sanitizers (about 9 s a case there):
// on 10 x 10 sheets GIA's regions cover most of each sheet, and 2 of 32 runs under heavy
// load stalled or let the crossings grow past twice the start.
constexpr uint kLayered = 20;

/// Two identical sheets, 0.02 apart, a disc of the upper one pushed through the lower one,
/// centred or half a cell off centre in x: every crossing lies exactly on an edge of the
/// other sheet.
std::vector<WorldData> layered_sheets(bool off_centre) {
    const float h = 0.4f / static_cast<float>(kLayered - 1);
    return layered_sheets_with_dent(kLayered, 0.4f, off_centre ? 0.5f * h : 0.0f);
}

enum class Scene { sheets, box, dent, layered, layered_off_centre };

struct UntangleCase {
    const char* name;
    Method method;
    bool host_path;
    Scene scene;
    uint untangle_frames = kUntangleFrames;  // crossings must be gone within these
    uint iterations = 8;                     // Newton iterations per frame
    uint workers = 0;                        // worker threads (0: all)
    bool gpu_untangling = false;             // PRP's pass on the device (use_gpu_untangling)
    bool energy_search = false;              // use_energy_linesearch
    bool contour_average = true;             // accumulate_ICM_correction
};

/// Brute-force edge-face crossings of the persistent positions (-1 with a non-finite one).
/// The detection must see every one of them that float arithmetic can decide: one it misses
/// gets no untangling response, and the barrier and the CCD then hold it for good.
int crossings_now(const NewtonSolver& s) {
    const std::vector<float3>& x = s.host_sim_data->sa_x_frame;
    for (const float3& v : x) {
        if (!std::isfinite(v.x) || !std::isfinite(v.y) || !std::isfinite(v.z)) return -1;
    }
    const std::vector<EfCrossing> crossings = brute_force_ef_crossings(*s.host_mesh_data, x);
    for (const EfCrossing& c : clear_crossings_missed(crossings, x, 1e-5)) {
        ADD_FAILURE() << "the detection misses the crossing of edge " << c.index.x << " and face " << c.index.y
                      << " (weights " << c.pair.bary[0] << ", " << c.pair.bary[1] << ", " << c.pair.bary[2] << ")";
    }
    return static_cast<int>(crossings.size());
}

/// crossings_now for the layered sheets, whose crossings the plain brute force does not see
/// (each lies exactly on an edge of the other sheet): the count of the perturbed brute force.
int layered_crossings_now(const NewtonSolver& s) {
    const int plain = crossings_now(s);
    if (plain < 0) return plain;
    return static_cast<int>(perturbed_ef_crossing_count(*s.host_mesh_data, s.host_sim_data->sa_x_frame));
}

struct UntangleScene {
    SolverFixture f;
    UntangleScene(std::vector<WorldData> objects, Method method, uint iterations = 8, bool gia_response = true,
                  bool gpu_untangling = false)
        : f(objects) {
        SceneParams& p = *f->scene_params;
        p.gravity = float3(0.0f);
        p.use_floor = false;
        p.use_self_collision = true;
        p.use_untangling = true;
        p.use_untangling_ICM = method == Method::ICM;
        p.use_untangling_GIA = method == Method::GIA;
        p.use_untangling_PRP = method == Method::PRP;
        p.GIA_use_EF_response = gia_response;
        p.use_gpu_untangling = gpu_untangling;
        p.print_pcg_info = false;
        p.print_collision_info = false;
        p.nonlinear_iter_count = iterations;
        f.init();
    }
    void step(bool host_path) { host_path ? f->physics_step_CPU() : f->physics_step_GPU(); }
};

/// Steps the scene of `c` until the brute-force crossings are gone (within kUntangleFrames
/// frames) and checks they stay gone for kHoldFrames more, never meeting a non-finite position,
/// more than twice the start's crossings, nor a warning that the method cannot untangle a
/// contour.
void expect_untangled(const UntangleCase& c) {
    compute::Scheduler scheduler(c.workers);
    scheduler.bind();
    qrl_test::LogCapture log;
    const bool layered = c.scene == Scene::layered || c.scene == Scene::layered_off_centre;
    UntangleScene s(c.scene == Scene::box    ? cloth_through_box()
                    : c.scene == Scene::dent ? cloth_dented_into_box()
                    : layered                ? layered_sheets(c.scene == Scene::layered_off_centre)
                                             : crossing_sheets(),
                    c.method, c.iterations, true, c.gpu_untangling);
    const auto crossings_now = [&](const NewtonSolver& solver) {
        return layered ? layered_crossings_now(solver) : test::crossings_now(solver);
    };
    s.f->scene_params->use_energy_linesearch = c.energy_search;
    s.f->scene_params->accumulate_ICM_correction = c.contour_average;
    ASSERT_TRUE(s.f->scene_params->use_ccd_linesearch);
    const int initial = crossings_now(*s.f);
    ASSERT_GT(initial, 0);
    int untangled_at = -1;
    std::vector<int> history;
    for (uint frame = 0; frame < c.untangle_frames + kHoldFrames; ++frame) {
        s.step(c.host_path);
        ASSERT_TRUE(s.f->scene_params->use_ccd_linesearch) << "frame " << frame;
        const int now = crossings_now(*s.f);
        history.push_back(now);
        ASSERT_GE(now, 0) << "non-finite position after frame " << frame;
        // A method that multiplies the crossings is wrong at once (the scenes here stay within
        // 1.25 times their start), and every frame of a growing tangle costs more.
        ASSERT_LE(now, 2 * initial) << "frame " << frame << ", from " << initial << ": " << ::testing::PrintToString(history);
        if (untangled_at < 0 && now == 0) untangled_at = static_cast<int>(frame);
        if (untangled_at < 0 && frame + 1 >= c.untangle_frames) break;
        if (untangled_at >= 0 && frame >= static_cast<uint>(untangled_at) + kHoldFrames) break;
    }
    std::string trace;
    for (const int h : history) trace += std::to_string(h) + " ";
    ASSERT_GE(untangled_at, 0) << "crossings per frame, from " << initial << ": " << trace;
    for (std::size_t i = static_cast<std::size_t>(untangled_at); i < history.size(); ++i) {
        EXPECT_EQ(history[i], 0) << "frame " << i << ": " << trace;
    }
    EXPECT_FALSE(log.contains("cannot untangle")) << log.text();
}

const auto case_name = [](const ::testing::TestParamInfo<UntangleCase>& info) { return std::string(info.param.name); };

class Untangling : public ::testing::TestWithParam<UntangleCase> {};

TEST_P(Untangling, TangledScenesComeApartAndStayApart) { expect_untangled(GetParam()); }

// PRP's host pass and its device pass (use_gpu_untangling) on both step paths.
INSTANTIATE_TEST_SUITE_P(PrpBothStepPaths, Untangling,
                         ::testing::Values(UntangleCase{"PRP_device_step", Method::PRP, false, Scene::sheets},
                                           UntangleCase{"PRP_host", Method::PRP, true, Scene::sheets},
                                           UntangleCase{"PRP_box_host", Method::PRP, true, Scene::box},
                                           UntangleCase{.name = "PRP_gpu_untangling_device_step", .method = Method::PRP, .host_path = false, .scene = Scene::sheets, .gpu_untangling = true},
                                           UntangleCase{.name = "PRP_gpu_untangling_host_step", .method = Method::PRP, .host_path = true, .scene = Scene::sheets, .gpu_untangling = true},
                                           UntangleCase{.name = "PRP_gpu_untangling_box_host", .method = Method::PRP, .host_path = true, .scene = Scene::box, .gpu_untangling = true}),
                         case_name);


// ICM and GIA on both step paths with the CCD line search on (it skips only the candidates the
// pair filters mark): the crossing sheets come apart within 30 frames and stay apart, on
// several worker counts. GIA moves the two sides of its one contour (a BIBI contour: the
// sheets slide apart along it) by at most 0.002 per Newton iteration, so its cases run 20
// iterations per frame; ICM's contour direction is up to 0.01 long and 8 suffice.
constexpr uint kIcmGiaFrames = 30;
INSTANTIATE_TEST_SUITE_P(IcmAndGia, Untangling,
                         ::testing::Values(UntangleCase{"ICM_device", Method::ICM, false, Scene::sheets, kIcmGiaFrames, 8, 0},
                                           UntangleCase{"ICM_host", Method::ICM, true, Scene::sheets, kIcmGiaFrames, 8, 3},
                                           UntangleCase{"ICM_device_1_worker", Method::ICM, false, Scene::sheets,
                                                        kIcmGiaFrames, 8, 1},
                                           UntangleCase{"GIA_device", Method::GIA, false, Scene::sheets, kIcmGiaFrames, 20, 2},
                                           UntangleCase{"GIA_host", Method::GIA, true, Scene::sheets, kIcmGiaFrames, 20, 0}),
                         case_name);

// GIA frees a cloth pushed through the top face of a rigid box (one closed curve on that
// face; the dent inside the box is the cloth's smaller side) on both step paths, with 1 and
// 3 workers too.
INSTANTIATE_TEST_SUITE_P(GiaDent, Untangling,
                         ::testing::Values(UntangleCase{"GIA_dent_device", Method::GIA, false, Scene::dent},
                                           UntangleCase{"GIA_dent_host", Method::GIA, true, Scene::dent},
                                           UntangleCase{"GIA_dent_device_1_worker", Method::GIA, false, Scene::dent,
                                                        kUntangleFrames, 8, 1},
                                           UntangleCase{"GIA_dent_host_3_workers", Method::GIA, true, Scene::dent,
                                                        kUntangleFrames, 8, 3}),
                         case_name);

// With the energy line search on, ICM and GIA still take the crossing sheets apart and free
// the dented cloth on both step paths: the coupling's energy is part of the searched energy,
// so a step that pulls the meshes apart lowers it.
INSTANTIATE_TEST_SUITE_P(
    IcmAndGiaEnergySearch, Untangling,
    ::testing::Values(
        UntangleCase{.name = "ICM_device", .method = Method::ICM, .host_path = false, .scene = Scene::sheets, .untangle_frames = kIcmGiaFrames, .energy_search = true},
        UntangleCase{.name = "ICM_host", .method = Method::ICM, .host_path = true, .scene = Scene::sheets, .untangle_frames = kIcmGiaFrames, .energy_search = true},
        UntangleCase{.name = "GIA_device", .method = Method::GIA, .host_path = false, .scene = Scene::sheets, .untangle_frames = kIcmGiaFrames, .iterations = 20, .energy_search = true},
        UntangleCase{.name = "GIA_host", .method = Method::GIA, .host_path = true, .scene = Scene::sheets, .untangle_frames = kIcmGiaFrames, .iterations = 20, .energy_search = true},
        UntangleCase{.name = "GIA_dent_device", .method = Method::GIA, .host_path = false, .scene = Scene::dent, .energy_search = true},
        UntangleCase{.name = "GIA_dent_host", .method = Method::GIA, .host_path = true, .scene = Scene::dent, .energy_search = true},
        UntangleCase{.name = "ICM_dent_device", .method = Method::ICM, .host_path = false, .scene = Scene::dent, .energy_search = true},
        UntangleCase{.name = "ICM_dent_host", .method = Method::ICM, .host_path = true, .scene = Scene::dent, .energy_search = true}),
    case_name);

// Two identical sheets with a disc of the upper one pushed through the lower one (centred and
// half a cell off centre): every crossing lies on an edge of the other sheet, and the
// detection must see them for any method to act. PRP (host and device pass) and ICM at 8
// Newton iterations per frame, and GIA at 20, free them on both step paths. GIA needs the
// pair filters to keep contact and CCD off along the whole band of its curve (both ends of
// every crossing edge, the crossed faces' vertices), not only on the halves it pushes: with
// the halves alone the off-centre sheets stalled at 72 of their 108 crossings.
INSTANTIATE_TEST_SUITE_P(
    LayeredSheets, Untangling,
    ::testing::Values(
        UntangleCase{"PRP_layered_host", Method::PRP, true, Scene::layered},
        UntangleCase{"PRP_layered_device_step", Method::PRP, false, Scene::layered},
        UntangleCase{"PRP_layered_off_centre_host", Method::PRP, true, Scene::layered_off_centre},
        UntangleCase{"PRP_layered_off_centre_device_step", Method::PRP, false, Scene::layered_off_centre},
        UntangleCase{"PRP_gpu_untangling_layered_host_step", Method::PRP, true, Scene::layered, kUntangleFrames, 8,
                     0, true},
        UntangleCase{"PRP_gpu_untangling_layered_device_step", Method::PRP, false, Scene::layered, kUntangleFrames, 8,
                     0, true},
        UntangleCase{"PRP_gpu_untangling_layered_off_centre_host_step", Method::PRP, true, Scene::layered_off_centre,
                     kUntangleFrames, 8, 0, true},
        UntangleCase{"PRP_gpu_untangling_layered_off_centre_device_step", Method::PRP, false,
                     Scene::layered_off_centre, kUntangleFrames, 8, 0, true},
        UntangleCase{"ICM_layered_host", Method::ICM, true, Scene::layered, kUntangleFrames, 8},
        UntangleCase{"ICM_layered_device", Method::ICM, false, Scene::layered, kUntangleFrames, 8},
        UntangleCase{"ICM_layered_off_centre_host", Method::ICM, true, Scene::layered_off_centre, kUntangleFrames, 8},
        UntangleCase{"ICM_layered_off_centre_device", Method::ICM, false, Scene::layered_off_centre, kUntangleFrames, 8},
        UntangleCase{"GIA_layered_host", Method::GIA, true, Scene::layered, kUntangleFrames, 20},
        UntangleCase{"GIA_layered_device", Method::GIA, false, Scene::layered, kUntangleFrames, 20},
        UntangleCase{"GIA_layered_off_centre_host", Method::GIA, true, Scene::layered_off_centre, kUntangleFrames, 20},
        UntangleCase{"GIA_layered_off_centre_device", Method::GIA, false, Scene::layered_off_centre, kUntangleFrames,
                     20}),
    case_name);

// ICM without the contour average: every pair pushes its edge against its face along its own
// direction, on either side of the contour. It takes the crossing sheets apart (in 20 to 23
// frames at 20 x 20) and frees the dented cloth (7 to 10) on both step paths, also with the
// energy line search on. Taking the contour's first pair's side for every pair (negating the
// directions of the other side's pairs, which are their own already) drove one sheet's edges
// deeper into the other: 76 crossings grew to 1540-2499 in 30 frames.
INSTANTIATE_TEST_SUITE_P(
    IcmPerPair, Untangling,
    ::testing::Values(
        UntangleCase{.name = "ICM_per_pair_device", .method = Method::ICM, .host_path = false, .scene = Scene::sheets, .contour_average = false},
        UntangleCase{.name = "ICM_per_pair_host_3_workers", .method = Method::ICM, .host_path = true, .scene = Scene::sheets, .workers = 3, .contour_average = false},
        UntangleCase{.name = "ICM_per_pair_dent_device", .method = Method::ICM, .host_path = false, .scene = Scene::dent, .contour_average = false},
        UntangleCase{.name = "ICM_per_pair_dent_host", .method = Method::ICM, .host_path = true, .scene = Scene::dent, .contour_average = false},
        UntangleCase{.name = "ICM_per_pair_device_energy_search", .method = Method::ICM, .host_path = false, .scene = Scene::sheets, .energy_search = true, .contour_average = false},
        UntangleCase{.name = "ICM_per_pair_dent_host_energy_search", .method = Method::ICM, .host_path = true, .scene = Scene::dent, .energy_search = true, .contour_average = false}),
    case_name);

// A cloth that runs through a whole rigid box (cut by all four walls) is what GIA cannot
// free. Its closest-point pushes pull the inside of the cloth toward the four walls at once
// while only the 8 box-edge pairs push along the way out (summed as the motion of the cloth
// against the box, the pushes come to 7 to 9 % of their summed lengths, 15 to 17 % on the
// 8 x 8 cloth; 99 % on the dent above); the cloth crumples, and as the curve breaks into
// open chains, each half of a chain used to flood the whole cloth and the whole box, so the
// region filter took every cloth-box pair out of the CCD: 86 crossings grew to 349-516 in 90
// frames. One translation for all pairs of the contour (up, from the regions' centres)
// lifts the cloth to the top rim instead, but carrying the loop over the rim needs steps that
// add crossings: allowed, 86 grew to 284 and 401; refused by keeping the CCD of every pair
// whose passage adds crossings, the cloth stopped under the top face with the whole scene
// held by the CCD (that rule also stops the crossing sheets from coming apart). PRP frees the
// cloth by moving its whole region past the rim in one step.
// So GIA leaves a contour with opposed pushes as it is: no response, no region (contact and
// CCD hold it), one warning per solver that PRP can untangle it. The crossings then never
// exceed the start count, on both step paths and several worker counts, also with the cube
// turned about one or two axes and with the energy line search on.
// ICM (8 iterations per frame) cannot free it either: its pairs' gradients cancel over the
// contour to float rounding (0 to 1e-7 of their summed lengths on the box, turned about y or
// not, 4e-8 turned about x and y), so the contour's direction is shorter than the direction
// floor, no pair gets a response and the crossings stay at the start count (86, 90, 96).
// ICM leaves that contour as GIA does, and says so. Without the contour average it holds the
// contour too: the pairs' own pushes pulled the cloth toward opposite walls, never freed it
// and added crossings on the way (90 to 109 with the cube turned about y, 86 to 143 with the
// energy line search).
// A held contour stays held: contact and CCD let the cloth drift a little, and with the cube
// turned about x and y the drift took ICM's gradient sum over its threshold (from 4e-8 to
// 1e-4 of the summed lengths in 54 frames; with the cloth 0.02 lower, within the first
// frame), after which ICM acted on the contour with contact and CCD off between its sides:
// crossings moved across the cloth and the cube every frame, and once went from 92 to 97.
// Nothing of a held contour may pass, so its crossing pairs stay those of the start.
struct HoldCase {
    const char* name;
    bool host_path;
    float3 cube_rotation;  // Euler angles of the box
    uint workers = 0;      // worker threads (0: all)
    bool energy_search = false;  // use_energy_linesearch
    Method method = Method::GIA;
    bool contour_average = true;  // accumulate_ICM_correction
    float cloth_lift = 0.0f;      // added to the cloth's y
};

/// cloth_through_box with the box turned by `rotation` (about its centre) and the cloth
/// moved up by `lift`.
std::vector<WorldData> cloth_through_turned_box(const float3& rotation, float lift) {
    std::vector<WorldData> objects = cloth_through_box();
    objects[1].rotation = rotation;
    for (auto& x : objects[0].mesh.positions) x[1] += lift;
    return objects;
}

/// The (edge, face) ids of the brute-force crossings of the persistent positions.
std::vector<uint2> crossing_pairs(const NewtonSolver& s) {
    std::vector<uint2> out;
    for (const EfCrossing& c : brute_force_ef_crossings(*s.host_mesh_data, s.host_sim_data->sa_x_frame)) {
        out.push_back(c.index);
    }
    return out;
}

class CannotFree : public ::testing::TestWithParam<HoldCase> {};

TEST_P(CannotFree, CrossingsNeverExceedTheStartAndOneWarningSaysSo) {
    const HoldCase& c = GetParam();
    compute::Scheduler scheduler(c.workers);
    scheduler.bind();
    UntangleScene s(cloth_through_turned_box(c.cube_rotation, c.cloth_lift), c.method, c.method == Method::GIA ? 20 : 8);
    s.f->scene_params->use_energy_linesearch = c.energy_search;
    s.f->scene_params->accumulate_ICM_correction = c.contour_average;
    const int initial = crossings_now(*s.f);
    ASSERT_GT(initial, 0);
    const std::vector<uint2> start_pairs = crossing_pairs(*s.f);
    qrl_test::LogCapture log;
    std::string trace;
    for (uint frame = 0; frame < (kSanitized ? 20u : kUntangleFrames); ++frame) {
        s.step(c.host_path);
        const int now = crossings_now(*s.f);
        trace += std::to_string(now) + " ";
        ASSERT_GE(now, 0) << "non-finite position after frame " << frame;
        ASSERT_LE(now, initial) << "frame " << frame << ", from " << initial << ": " << trace;
        ASSERT_EQ(crossing_pairs(*s.f), start_pairs) << "a crossing moved in frame " << frame << ": " << trace;
        ASSERT_TRUE(s.f->scene_params->use_ccd_linesearch);
    }
    const std::string text = log.text();
    const std::string warning = std::string(c.method == Method::GIA ? "GIA" : "ICM") + " cannot untangle contour";
    const std::size_t first = text.find(warning);
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find("cannot untangle", first + warning.size()), std::string::npos)
        << "the warning is logged once per solver";
    EXPECT_NE(text.find("PRP", first), std::string::npos);
}

constexpr float kTurn = 0.5236f;  // 30 degrees

/// The cases of one method: both step paths, 1 and 3 workers, the cube turned about y and
/// about x and y (also with the cloth 0.02 lower), the energy line search on.
std::vector<HoldCase> box_cases(Method method, bool contour_average = true) {
    std::vector<HoldCase> cases = {HoldCase{"box_device", false, float3(0.0f)},
                                   HoldCase{"box_host", true, float3(0.0f)},
                                   HoldCase{"box_device_1_worker", false, float3(0.0f), 1},
                                   HoldCase{"box_host_3_workers", true, float3(0.0f), 3},
                                   HoldCase{"cube_turned_about_y_device", false, float3(0.0f, kTurn, 0.0f)},
                                   HoldCase{"cube_turned_about_y_host", true, float3(0.0f, kTurn, 0.0f)},
                                   HoldCase{"cube_turned_about_x_and_y_device", false, float3(0.35f, kTurn, 0.0f)},
                                   HoldCase{"cube_turned_about_x_and_y_host", true, float3(0.35f, kTurn, 0.0f)},
                                   HoldCase{.name = "cube_turned_about_x_and_y_cloth_lowered_device", .host_path = false, .cube_rotation = float3(0.35f, kTurn, 0.0f), .cloth_lift = -0.02f},
                                   HoldCase{.name = "cube_turned_about_x_and_y_cloth_lowered_host", .host_path = true, .cube_rotation = float3(0.35f, kTurn, 0.0f), .cloth_lift = -0.02f},
                                   HoldCase{"box_device_energy_search", false, float3(0.0f), 0, true},
                                   HoldCase{"box_host_energy_search", true, float3(0.0f), 0, true}};
    for (HoldCase& c : cases) {
        c.method = method;
        c.contour_average = contour_average;
    }
    return cases;
}

const auto hold_case_name = [](const ::testing::TestParamInfo<HoldCase>& info) { return std::string(info.param.name); };
INSTANTIATE_TEST_SUITE_P(GiaBox, CannotFree, ::testing::ValuesIn(box_cases(Method::GIA)), hold_case_name);
INSTANTIATE_TEST_SUITE_P(IcmBox, CannotFree, ::testing::ValuesIn(box_cases(Method::ICM)), hold_case_name);
INSTANTIATE_TEST_SUITE_P(IcmPerPairBox, CannotFree, ::testing::ValuesIn(box_cases(Method::ICM, false)), hold_case_name);

/// One n x n cloth (x and z in [0, 1], y = 0) folded back over itself along the column
/// j = n / 2 - 1: the columns past it are turned 150 degrees about that line and lowered by
/// 0.1, so the folded part starts under the flat part and passes up through it.
WorldData folded_sheet(uint n) {
    const float h = 1.0f / static_cast<float>(n - 1);
    WorldData sheet = cloth_grid(n, h, "folded");
    const float fold_x = h * static_cast<float>(n / 2 - 1);
    const float angle = 150.0f * 3.14159265f / 180.0f;
    for (auto& x : sheet.mesh.positions) {
        const float s = x[0] - fold_x;
        if (s <= 0.0f) continue;
        x[0] = fold_x + s * std::cos(angle);
        x[1] = s * std::sin(angle) - 0.1f;
    }
    return sheet;
}

// A sheet folded through itself (one object) with PRP on the host path: the pass's edge-face
// pairs and the brute-force crossings reach 0 within a bounded number of frames (frame 5 at
// 10 x 10, frame 3 at 8 x 8) and stay 0, and no position becomes non-finite.
TEST(PrpSelfIntersection, FoldedSheetThroughItselfReachesNoEdgeFacePairs) {
    constexpr uint n = kSanitized ? 8 : 10;
    constexpr uint untangle_frames = 12;
    constexpr uint hold_frames = kSanitized ? 5 : 20;
    UntangleScene s({folded_sheet(n)}, Method::PRP, 3);
    ASSERT_FALSE(s.f->scene_params->use_gpu_untangling);
    const int initial = crossings_now(*s.f);
    ASSERT_GT(initial, 0);
    std::string trace;  // edge-face pairs / crossings per frame
    int untangled_at = -1;
    for (uint frame = 0; frame < untangle_frames + hold_frames; ++frame) {
        s.step(true);
        const int crossings = crossings_now(*s.f);
        ASSERT_GE(crossings, 0) << "non-finite position after frame " << frame;
        const uint pairs = s.f->host_collision_data->narrow_phase_count[narrow_phase_slot_ef];
        trace += std::to_string(pairs) + "/" + std::to_string(crossings) + " ";
        if (untangled_at < 0 && pairs == 0 && crossings == 0) untangled_at = static_cast<int>(frame);
        if (untangled_at >= 0) {
            EXPECT_EQ(pairs, 0u) << "frame " << frame << ": " << trace;
            EXPECT_EQ(crossings, 0) << "frame " << frame << ": " << trace;
        }
    }
    ASSERT_GE(untangled_at, 0) << "from " << initial << " crossings: " << trace;
    EXPECT_LT(untangled_at, static_cast<int>(untangle_frames)) << trace;
}

/// The largest component of a per-DOF vector.
float max_abs(const std::vector<float3>& v) {
    float m = 0.0f;
    for (const float3& x : v) m = std::max({m, std::abs(x.x), std::abs(x.y), std::abs(x.z)});
    return m;
}

/// The first Newton step of one frame on the crossing sheets (gravity off, at rest).
std::vector<float3> first_step(Method method, bool host_path, bool gia_response = true) {
    UntangleScene s(crossing_sheets(), method, 1, gia_response);
    s.step(host_path);
    return s.f->host_sim_data->sa_dq;
}

// The untangling terms are in the system the linear solve reads on both paths: the solved
// step of the host and the device path agree, and without the response's terms (GIA regions
// only) the step is a different one.
TEST(UntanglingTerms, ReachTheSolvedSystemOnBothPaths) {
    for (const Method method : {Method::ICM, Method::GIA}) {
        SCOPED_TRACE(method == Method::ICM ? "ICM" : "GIA");
        const std::vector<float3> device = first_step(method, false);
        const std::vector<float3> host = first_step(method, true);
        ASSERT_EQ(device.size(), host.size());
        const float scale = max_abs(device);
        ASSERT_GT(scale, 0.0f);
        std::vector<float3> diff(device.size());
        for (std::size_t i = 0; i < device.size(); ++i) diff[i] = device[i] - host[i];
        EXPECT_LE(max_abs(diff), 1e-2f * scale);
        if (method == Method::GIA) {
            const std::vector<float3> without = first_step(method, false, false);
            for (std::size_t i = 0; i < device.size(); ++i) diff[i] = device[i] - without[i];
            EXPECT_GT(max_abs(diff), 0.1f * scale);
        }
    }
}

// On the device path the host positions are only refreshed at the start of a frame: the pass
// of a later Newton iteration must read that iteration's positions. The last pass's edge
// points are those of the last iteration's start, which the frame moved away from the start
// of the frame.
TEST(UntanglingTerms, DevicePassReadsTheIterationsPositions) {
    UntangleScene s(crossing_sheets(), Method::GIA, 3);
    s.step(false);
    const NewtonSolver& solver = *s.f;
    const HostSimulationData& sim = *solver.host_sim_data;
    const HostCollisionData& c = *solver.host_collision_data;
    const HostUntanglingData& u = *solver.host_untangling_data;
    const uint n = c.narrow_phase_count[narrow_phase_slot_ef];
    ASSERT_GT(n, 0u);
    ASSERT_EQ(u.ef_pair_pos_3D.size(), n);
    float moved = 0.0f;
    for (uint k = 0; k < n; ++k) {
        const auto v = CollisionPair::mask_ef_pair_indices(c.narrow_phase_list_ef[k]);
        const float t = c.narrow_phase_list_ef[k].bary[0];
        const float3 at_iteration = t * sim.sa_x_iter_start[v[0]] + (1.0f - t) * sim.sa_x_iter_start[v[1]];
        const float3 at_frame_start = t * sim.sa_x_step_start[v[0]] + (1.0f - t) * sim.sa_x_step_start[v[1]];
        EXPECT_LE(glm::length(u.ef_pair_pos_3D[k] - at_iteration), 1e-6f) << "pair " << k;
        moved = std::max(moved, glm::length(at_iteration - at_frame_start));
    }
    EXPECT_GT(moved, 1e-4f);  // the check above tells the two apart
}

// ICM and GIA passes that find pairs keep the CCD line search on, on both paths, and give no
// warning about unbounded steps.
TEST(UntanglingTerms, IcmAndGiaPassesKeepTheCcdLineSearch) {
    for (const Method method : {Method::ICM, Method::GIA}) {
        for (const bool host_path : {false, true}) {
            UntangleScene s(crossing_sheets(), method, 1);
            ASSERT_TRUE(s.f->scene_params->use_ccd_linesearch);
            qrl_test::LogCapture log;
            s.step(host_path);
            ASSERT_GT(s.f->host_collision_data->narrow_phase_count[narrow_phase_slot_ef], 0u);
            EXPECT_TRUE(s.f->scene_params->use_ccd_linesearch);
            EXPECT_FALSE(log.contains("use_ccd_linesearch off"));
        }
    }
}

// A cloth dented into an affine body: the GIA terms and product address the body's DOF rows
// through the vertex -> DOF map (run under the sanitizers too; the pairs through the box's
// top face have box vertices) and every position stays finite.
TEST(UntanglingTerms, GiaThroughAnAffineBodyStaysFinite) {
    for (const bool host_path : {false, true}) {
        UntangleScene s(cloth_dented_into_box(), Method::GIA, 2);
        const uint soft = s.f->host_sim_data->num_verts_soft;
        ASSERT_GT(s.f->host_sim_data->num_verts_rigid, 0u);
        for (int frame = 0; frame < 3; ++frame) {
            s.step(host_path);
            ASSERT_GE(crossings_now(*s.f), 0) << "frame " << frame;
            if (frame > 0) continue;
            const HostCollisionData& c = *s.f->host_collision_data;
            bool body_row = false;
            for (uint k = 0; k < c.narrow_phase_count[narrow_phase_slot_ef]; ++k) {
                const auto v = CollisionPair::mask_ef_pair_indices(c.narrow_phase_list_ef[k]);
                body_row = body_row || (c.narrow_phase_list_ef[k].scale > 0.0f &&
                                        std::any_of(v.begin(), v.end(), [&](uint i) { return i >= soft; }));
            }
            EXPECT_TRUE(body_row) << "no responding pair reaches the body";
        }
        for (const float3& q : s.f->host_sim_data->sa_q) {
            ASSERT_TRUE(std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z));
        }
    }
}

}  // namespace
}  // namespace qrl::test
