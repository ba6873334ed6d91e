"""Hostile input never ends the interpreter: every case runs in its own process (so an abort
or a crash is seen as such) and ends either in a RuntimeError with a clear message, the
state unchanged by the refused call, or in a simulation whose positions stay finite.

Run as a script with a case name, this file executes that one case and prints its outcome
as one JSON line; the test runs every case of the table that way.
"""

import concurrent.futures
import json
import os
import pathlib
import re
import subprocess
import sys
import tempfile

import numpy as np
import pytest

from conftest import cloth_grid

REPO = pathlib.Path(__file__).resolve().parents[2]
MESHES = REPO / "Resources/InputMesh"


# ---- scenes (run in the child process) ----

def grid(n=4, size=0.3, y=0.5):
    """An n x n cloth grid in the plane at height y."""
    return cloth_grid(n, size, y)


class Scene:
    """A solver with a small cloth (pinned at two corners), optionally more objects, and
    the WorldData handles the case works on."""

    def __init__(self, init=True, extra=(), use_floor=True, untangle=False):
        import qrl_py
        self.qrl = qrl_py
        self.solver = qrl_py.NewtonSolver()
        self.config = self.solver.get_config()
        self.config.use_self_collision = untangle
        self.config.use_untangling = untangle
        self.config.print_pcg_info = False
        self.config.print_collision_info = False
        self.config.use_floor = use_floor
        vertices, triangles = grid()
        self.cloth = self.solver.create_world_data_from_array("cloth", vertices, triangles)
        self.cloth.add_fixed_point_by_indices(np.array([0, 3]), 1e6)
        self.worlds = [self.cloth]
        self.solver.register_world_data(self.cloth)
        for make in extra:
            w = make(self.solver)
            self.worlds.append(w)
            self.solver.register_world_data(w)
        self.initialized = False
        if init:
            self.init()

    def init(self):
        self.solver.init_device()
        self.solver.init_solver()
        self.initialized = True

    def step(self, path):
        getattr(self.solver, "physics_step_" + path)()


def rigid_block(solver, y=1.0, **material):
    return (solver.create_world_data_from_file_path("block", str(MESHES / "tetrahedron.obj"))
            .set_physics_material_rigid(**material).set_translation(1.0, y, 0.0))


def rod(solver, **material):
    return (solver.create_world_data_from_file_path("rod", str(MESHES / "rod_strip.obj"))
            .set_physics_material_rod(**material).set_translation(0.0, 1.0, 1.0))


def crossing_wall(solver):
    """A 4 x 4 wall in the plane z = 0.14 pushed through the cloth (x in [0.02, 0.32], y in
    [0.35, 0.65]): one intersection contour for the untangling pass."""
    v, t = cloth_grid(4, 0.3)
    v = np.column_stack([v[:, 0] + 0.02, v[:, 2] + 0.35, np.full(len(v), 0.14)])
    return solver.create_world_data_from_array("wall", v, t)


def config_state(config):
    names = [n for n, v in vars(type(config)).items() if isinstance(v, property)]
    return {n: repr(getattr(config, n)) for n in sorted(names)}


def snapshot(scene):
    """Everything a refused call must leave as it was."""
    import qrl_py_test_support as support
    state = {"config": config_state(scene.config), "num_meshes": scene.solver.num_meshes(),
             "worlds": [repr(support.record_fields(w)) for w in scene.worlds]}
    if scene.initialized:
        try:
            state["result"] = [v.tolist() for v in scene.solver.get_sim_result()[0]]
        except RuntimeError as e:  # a cleaned-up device ends initialisation
            state["result"] = str(e)
    return state


# ---- the case table: name -> (prepare, call, expected) ----
# prepare(s) builds the state the hostile call meets (not compared); call(s) is the call
# itself; expected is a regular expression the RuntimeError must match at its start, or
# FINITE for a call that is accepted and after which frames on both paths stay finite.

FINITE = None
NAN, INF = float("nan"), float("inf")


def setting(name, value):
    return lambda s: setattr(s.config, name, value)


def then_step(path="cpu"):
    return lambda s: s.step(path)


def nothing(s):
    pass


def borrowed(destroy_owner):
    """A solver stepping on another solver's device after the owner let it go."""
    def prepare(s):
        import qrl_py
        s.owner = qrl_py.NewtonSolver()
        s.owner.init_device()
        s.solver.set_device(s.owner.get_device_ptr(), s.owner.get_stream_ptr())
        s.solver.init_solver()
        s.initialized = True
        s.step("cpu")
        if destroy_owner:
            del s.owner
        else:
            s.owner.cleanup_device()
    return prepare


def json_case(text, mode="w"):
    """Loads a scene file with the given text (bytes for mode "wb") from a temporary folder."""
    def call(s):
        with tempfile.TemporaryDirectory() as folder:
            path = pathlib.Path(folder) / "scene.json"
            with open(path, mode) as f:
                f.write(text)
            s.solver.load_scene_from_json(str(path))
    return call


def load_obj_positions(s, positions):
    """Replaces the positions from an OBJ file (load_target_state_from_obj)."""
    with tempfile.TemporaryDirectory() as folder:
        path = pathlib.Path(folder) / "state.obj"
        path.write_text("".join(f"v {x} {y} {z}\n" for x, y, z in positions))
        s.solver.load_target_state_from_obj(str(path))


OUT_OF_RANGE = r"SceneParams\.{} = {} is out of range: it must be a finite value in "
COUNT_OUT_OF_RANGE = r"SceneParams\.{} = {} is out of range: it must be a whole number in "
MATERIAL = r"Material of object '{}': {} = {} is out of range"
BELOW_FLOOR = r"Vertex \d+ of object '{}' is below the floor"
SCENE_REFUSED = r"Scene file .* refused, nothing loaded: "

CASES = {
    # Settings refused when set (the record keeps its value).
    "implicit_dt_zero": (nothing, setting("implicit_dt", 0.0), OUT_OF_RANGE.format("implicit_dt", "0")),
    "implicit_dt_nan": (nothing, setting("implicit_dt", NAN), OUT_OF_RANGE.format("implicit_dt", "nan")),
    "implicit_dt_inf": (nothing, setting("implicit_dt", INF), OUT_OF_RANGE.format("implicit_dt", "inf")),
    "implicit_dt_huge": (nothing, setting("implicit_dt", 1e30), OUT_OF_RANGE.format("implicit_dt", r"1e\+30")),
    "implicit_dt_tiny": (nothing, setting("implicit_dt", 1e-30), OUT_OF_RANGE.format("implicit_dt", "1e-30")),
    "gravity_assigned_huge": (nothing, lambda s: setattr(s.config, "gravity", s.qrl.Float3(0, -1e30, 0)),
                              OUT_OF_RANGE.format("gravity", r"-1e\+30")),
    "floor_assigned_huge": (nothing, lambda s: setattr(s.config, "floor", s.qrl.Float3(0, 1e30, 0)),
                            OUT_OF_RANGE.format("floor", r"1e\+30")),
    "damping_rate_nan": (nothing, setting("damping_rate", NAN), OUT_OF_RANGE.format("damping_rate", "nan")),
    "bending_scale_nan": (nothing, setting("stiffness_bending_ui", NAN), OUT_OF_RANGE.format("stiffness_bending_ui", "nan")),
    "bending_scale_inf": (nothing, setting("stiffness_bending_ui", INF), OUT_OF_RANGE.format("stiffness_bending_ui", "inf")),
    "collision_stiffness_huge": (nothing, setting("stiffness_collision", 1e20),
                                 OUT_OF_RANGE.format("stiffness_collision", r"1e\+20")),
    "scene_d_hat_negative": (nothing, setting("d_hat", -1e-3), OUT_OF_RANGE.format("d_hat", "-0.001")),
    # Untangling and PRP settings refused when set.
    **{f"untangling_stiffness_{label}": (nothing, setting("stiffness_untangling", value),
                                         OUT_OF_RANGE.format("stiffness_untangling", shown))
       for label, value, shown in [("nan", NAN, "nan"), ("inf", INF, "inf"), ("minus_inf", -INF, "-inf"),
                                   ("zero", 0.0, "0"), ("negative", -1.0, "-1"), ("huge", 1e20, r"1e\+20")]},
    **{f"response_depth_{label}": (nothing, setting("untangling_response_depth", value),
                                   OUT_OF_RANGE.format("untangling_response_depth", shown))
       for label, value, shown in [("nan", NAN, "nan"), ("inf", INF, "inf"), ("minus_inf", -INF, "-inf"),
                                   ("huge", 1e30, r"1e\+30"), ("zero", 0.0, "0"), ("negative", -1.0, "-1")]},
    "intrinsic_tau_nan": (nothing, setting("PRP_intrinsic_tau", NAN), OUT_OF_RANGE.format("PRP_intrinsic_tau", "nan")),
    "blend_weight_above_one": (nothing, setting("PRP_intrinsic_blend_weight", 3.0),
                               OUT_OF_RANGE.format("PRP_intrinsic_blend_weight", "3")),
    "normal_margin_negative": (nothing, setting("PRP_solid_interior_adjacency_normal_eps", -1e-4),
                               OUT_OF_RANGE.format("PRP_solid_interior_adjacency_normal_eps", "-0.0001")),
    "distance_margin_nan": (nothing, setting("PRP_solid_interior_adjacency_dist_eps", NAN),
                            OUT_OF_RANGE.format("PRP_solid_interior_adjacency_dist_eps", "nan")),
    "optimisation_iterations_huge": (nothing, setting("PRP_direction_optimization_iterations", 2**32 - 1),
                                     COUNT_OUT_OF_RANGE.format("PRP_direction_optimization_iterations", 2**32 - 1)),
    "contour_count_zero": (nothing, setting("untangling_process_contours_count", 0),
                           COUNT_OUT_OF_RANGE.format("untangling_process_contours_count", 0)),
    "contour_count_wrapping": (nothing, setting("untangling_process_contours_count", 8388609),
                               COUNT_OUT_OF_RANGE.format("untangling_process_contours_count", 8388609)),
    "contour_batch_zero": (nothing, setting("PRP_cpu_contour_batch_size", 0),
                           COUNT_OUT_OF_RANGE.format("PRP_cpu_contour_batch_size", 0)),
    # Components written through the shared references: refused before the next frame.
    "gravity_component_nan_gpu": (lambda s: setattr(s.config.gravity, "y", NAN), then_step("gpu"),
                                  OUT_OF_RANGE.format(r"gravity\.y", "nan")),
    "gravity_component_inf_cpu": (lambda s: setattr(s.config.gravity, "x", INF), then_step("cpu"),
                                  OUT_OF_RANGE.format(r"gravity\.x", "inf")),
    "floor_component_inf": (lambda s: setattr(s.config.floor, "y", INF), then_step("cpu"),
                            OUT_OF_RANGE.format(r"floor\.y", "inf")),
    "set_through_another_solver": (
        lambda s: setattr(s.qrl.NewtonSolver().get_config().gravity, "z", NAN), then_step("gpu"),
        OUT_OF_RANGE.format(r"gravity\.z", "nan")),
    "floor_raised_after_init": (lambda s: setattr(s.config.floor, "y", 10.0), then_step("gpu"), BELOW_FLOOR.format("cloth")),
    # Materials refused when set (the object keeps its material).
    "cloth_thickness_huge": (nothing, lambda s: s.cloth.set_physics_material_cloth(thickness=1e30),
                             MATERIAL.format("cloth", "thickness", r"1e\+30")),
    "cloth_youngs_huge": (nothing, lambda s: s.cloth.set_physics_material_cloth(youngs_modulus=1e30),
                          MATERIAL.format("cloth", "youngs_modulus", r"1e\+30")),
    "cloth_youngs_zero": (nothing, lambda s: s.cloth.set_physics_material_cloth(youngs_modulus=0),
                          MATERIAL.format("cloth", "youngs_modulus", "0")),
    "cloth_youngs_negative": (nothing, lambda s: s.cloth.set_physics_material_cloth(youngs_modulus=-5),
                              MATERIAL.format("cloth", "youngs_modulus", "-5")),
    "poisson_half": (nothing, lambda s: s.cloth.set_physics_material_cloth(poisson_ratio=0.5),
                     MATERIAL.format("cloth", "poisson_ratio", "0.5")),
    "poisson_minus_one": (nothing, lambda s: s.cloth.set_physics_material_tet(poisson_ratio=-1),
                          MATERIAL.format("cloth", "poisson_ratio", "-1")),
    "d_hat_nan": (nothing, lambda s: s.cloth.set_physics_material_cloth(d_hat=NAN), MATERIAL.format("cloth", "d_hat", "nan")),
    "d_hat_inf": (nothing, lambda s: s.cloth.set_physics_material_cloth(d_hat=INF), MATERIAL.format("cloth", "d_hat", "inf")),
    "d_hat_negative": (nothing, lambda s: s.cloth.set_physics_material_cloth(d_hat=-1),
                       MATERIAL.format("cloth", "d_hat", "-1")),
    "contact_offset_nan": (nothing, lambda s: s.cloth.set_physics_material_cloth(contact_offset=NAN),
                           MATERIAL.format("cloth", "contact_offset", "nan")),
    "contact_offset_inf": (nothing, lambda s: s.cloth.set_physics_material_cloth(contact_offset=INF),
                           MATERIAL.format("cloth", "contact_offset", "inf")),
    "contact_offset_huge": (nothing, lambda s: s.cloth.set_physics_material_cloth(contact_offset=1e30),
                            MATERIAL.format("cloth", "contact_offset", r"1e\+30")),
    "contact_offset_negative": (nothing, lambda s: s.cloth.set_physics_material_cloth(contact_offset=-1e-3),
                                MATERIAL.format("cloth", "contact_offset", "-0.001")),
    "rigid_density_huge": (nothing, lambda s: s.cloth.set_physics_material_rigid(density=1e30),
                           MATERIAL.format("cloth", "density", r"1e\+30")),
    "rigid_mass_huge": (nothing, lambda s: s.cloth.set_physics_material_rigid(mass=1e30),
                        MATERIAL.format("cloth", "mass", r"1e\+30")),
    "rod_density_huge": (nothing, lambda s: s.cloth.set_physics_material_rod(density=1e30),
                         MATERIAL.format("cloth", "density", r"1e\+30")),
    "rod_mass_huge": (nothing, lambda s: s.cloth.set_physics_material_rod(mass=1e30),
                      MATERIAL.format("cloth", "mass", r"1e\+30")),
    "rod_radius_huge": (nothing, lambda s: s.cloth.set_physics_material_rod(radius=1e30),
                        MATERIAL.format("cloth", "radius", r"1e\+30")),
    "rod_d_hat_inf": (nothing, lambda s: s.cloth.set_physics_material_rod(d_hat=INF), MATERIAL.format("cloth", "d_hat", "inf")),
    "rod_d_hat_huge": (nothing, lambda s: s.cloth.set_physics_material_rod(d_hat=1e30),
                       MATERIAL.format("cloth", "d_hat", r"1e\+30")),
    # Targets and positions.
    "vertex_target_huge": (nothing, lambda s: s.solver.update_per_vertex_animation(0, 0, np.array([1e30, 0, 0])),
                           r"The target position \(1e\+30, 0, 0\) is out of range"),
    "object_targets_huge": (nothing, lambda s: s.solver.update_object_vertex_animation_targets(0, np.full((16, 3), 1e30)),
                            r"The target position \(1e\+30, 1e\+30, 1e\+30\) is out of range"),
    "cloth_moved_below_floor": (nothing, lambda s: s.solver.set_object_vertex_positions(0, grid(y=-1.0)[0]),
                                BELOW_FLOOR.format("cloth")),
    "cloth_moved_below_floor_with_targets": (
        nothing, lambda s: s.solver.set_object_vertex_positions_with_animation_targets(0, grid(y=-1.0)[0]),
        BELOW_FLOOR.format("cloth")),
    "positions_from_obj_below_floor": (lambda s: load_obj_positions(s, grid(y=-1.0)[0]), then_step("cpu"),
                                       BELOW_FLOOR.format("cloth")),
    # Scenes that start inside the floor, refused at init_solver.
    "floor_above_the_cloth": (lambda s: setattr(s.config.floor, "y", 10.0), lambda s: s.init(), BELOW_FLOOR.format("cloth")),
    "rigid_body_below_the_floor": (lambda s: s.solver.register_world_data(rigid_block(s.solver, y=-1.0)),
                                   lambda s: s.init(), BELOW_FLOOR.format("block")),
    # A borrowed device whose owner let it go.
    "borrowed_device_cleaned_up": (borrowed(False), then_step("gpu"), r"The borrowed device 0x[0-9a-f]+ or stream"),
    "borrowed_device_owner_deleted": (borrowed(True), then_step("cpu"), r"The borrowed device 0x[0-9a-f]+ or stream"),
    # Scene files that cannot be used: nothing applied, nothing registered.
    "json_truncated": (nothing, json_case('{"implicit_dt": 0.01, "shells": [{"relative_path": "square.obj"'),
                       r"Cannot parse json file: "),
    "json_empty": (nothing, json_case(""), r"Cannot parse json file: "),
    "json_binary": (nothing, json_case(bytes(range(256)), "wb"), r"Cannot parse json file: "),
    "json_not_an_object": (nothing, json_case('[{"implicit_dt": 0.01}]'), r"The root of json file .* is a JSON array, not an object of scene settings"),
    "json_mesh_missing": (nothing, json_case('{"implicit_dt": 0.01, "shells": [{"relative_path": "no_such.obj"}]}'),
                          SCENE_REFUSED + r"Shell 0: neither 'absolute_path' nor 'relative_path'"),
    "json_mesh_is_a_folder": (nothing, json_case('{"implicit_dt": 0.01, "shells": [{"absolute_path": "%s"}]}' % MESHES),
                              SCENE_REFUSED + r"Shell 0: neither"),
    "json_setting_out_of_range": (nothing, json_case('{"implicit_dt": 0, "gravity": [0, -1, 0]}'),
                                  SCENE_REFUSED + OUT_OF_RANGE.format("implicit_dt", "0")),
    # Arrays that a conversion would damage.
    "face_index_beyond_32_bits": (nothing, lambda s: s.solver.create_world_data_from_array(
        "t", grid()[0], np.array([[0, 1, 3 + 2**32]], dtype=np.int64)), r"triangle 0 has vertex index 4294967299, outside"),
    "face_indices_float": (nothing, lambda s: s.solver.create_world_data_from_array(
        "t", grid()[0], np.array([[0, 1, 2.7]])), r"triangles must be an array of integer vertex indices"),
    "vertices_complex": (nothing, lambda s: s.solver.create_world_data_from_array(
        "t", grid()[0] + 1j, grid()[1]), r"vertices must be real numbers"),
    # Queries with ids out of range.
    "query_local_vid": (nothing, lambda s: s.solver.query_local_vid_from_global_vid(10**6),
                        r"Invalid global_vid 1000000\. Out of range\."),
    "query_registration_id": (nothing, lambda s: s.solver.query_registration_id_from_global_vid(16),
                              r"Invalid global_vid 16\. Out of range\."),
    "query_global_vid_object": (nothing, lambda s: s.solver.query_global_vid_from_registration_id_and_local_vid(9, 0),
                                r"Invalid registration_id 9\. Out of range\."),
    "query_global_vid_local": (nothing, lambda s: s.solver.query_global_vid_from_registration_id_and_local_vid(0, 16),
                               r"Invalid local_vid 16 for registration_id 0\. Out of range\."),
    "query_vert_adj_edges": (nothing, lambda s: s.solver.query_vert_adj_edges(10**6),
                             r"Invalid global_vid 1000000\. Out of range\."),
    # Registration after init_solver.
    "register_after_init": (nothing, lambda s: s.solver.register_world_data(rigid_block(s.solver)),
                            r"Objects cannot be registered after init_solver\(\)"),
    "scene_file_after_init": (nothing, lambda s: s.solver.load_scene_from_json("demo_scene.json"),
                              r"Objects cannot be registered after init_solver\(\)"),
    # Accepted: degenerate faces and the bounds of every range simulate finitely.
    # A quad with a face whose corners coincide and one whose corners lie on a line.
    "degenerate_faces": (nothing, lambda s: s.solver.create_world_data_from_array(
        "d", np.array([[0, 1, 0], [0.1, 1, 0], [0.1, 1, 0.1], [0, 1, 0.1], [0, 1, 0], [0.05, 1, 0]]),
        np.array([[0, 1, 2], [0, 2, 3], [0, 4, 1], [0, 5, 1]])), FINITE),
    "implicit_dt_largest": (nothing, setting("implicit_dt", 1.0), FINITE),
    "implicit_dt_smallest": (nothing, setting("implicit_dt", 1e-5), FINITE),
    "gravity_largest": (nothing, lambda s: setattr(s.config, "gravity", s.qrl.Float3(0, -1e3, 0)), FINITE),
    "damping_largest": (nothing, setting("damping_rate", 1e3), FINITE),
    "bending_scale_largest": (nothing, setting("stiffness_bending_ui", 1e6), FINITE),
    "collision_stiffness_largest": (nothing, setting("stiffness_collision", 1e12), FINITE),
    "floor_lowest": (nothing, lambda s: setattr(s.config, "floor", s.qrl.Float3(0, -1e4, 0)), FINITE),
    "targets_at_the_range": (nothing, lambda s: s.solver.update_per_vertex_animation(0, 0, np.array([1e4, 0.5, 0])), FINITE),
    "cloth_stiffest": (nothing, lambda s: s.cloth.set_physics_material_cloth(youngs_modulus=1e12, area_bending_stiffness=1e6),
                       FINITE),
    "cloth_thickest": (nothing, lambda s: s.cloth.set_physics_material_cloth(thickness=1.0, contact_offset=1.0, d_hat=1.0),
                       FINITE),
    "rigid_heaviest": (nothing, lambda s: s.solver.register_world_data(rigid_block(s.solver, y=0.2, mass=1e6, stiffness=1e12)),
                       FINITE),
    "rigid_densest": (nothing, lambda s: s.solver.register_world_data(rigid_block(s.solver, y=0.2, density=1e5)), FINITE),
    "rod_extremes": (nothing, lambda s: s.solver.register_world_data(
        rod(s.solver, radius=1.0, bending_stiffness=1e12, twisting_stiffness=1e12, density=1e5)), FINITE),
    # The untangling bounds, on a wall pushed through the cloth: PRP on the host, and the
    # response's bounds with PRP on the device too.
    "untangling_stiffness_largest": (nothing, setting("stiffness_untangling", 1e12), FINITE),
    "response_depth_largest": (nothing, setting("untangling_response_depth", 1.0), FINITE),
    "response_bounds_device_prp": (nothing, lambda s: [
        setattr(s.config, name, value) for name, value in [
            ("use_gpu_untangling", True), ("stiffness_untangling", 1e12), ("untangling_response_depth", 1.0)]],
        FINITE),
    "untangling_counts_at_their_bounds": (nothing, lambda s: [
        setattr(s.config, name, value) for name, value in [
            ("PRP_direction_optimization_iterations", 100), ("untangling_process_contours_count", 1),
            ("PRP_cpu_contour_batch_size", 1)]], FINITE),
    "prp_fractions_at_their_bounds": (nothing, lambda s: [
        setattr(s.config, name, value) for name, value in [
            ("PRP_intrinsic_tau", 1.0), ("PRP_use_blended_intrinsic_coordinates", True),
            ("PRP_intrinsic_blend_weight", 1.0), ("PRP_solid_interior_adjacency_normal_eps", 1.0),
            ("PRP_solid_interior_adjacency_dist_eps", 1.0)]], FINITE),
}

# Cases whose scene is built before the call without init_solver, with more objects, or
# without a floor.
SCENES = {
    "floor_above_the_cloth": dict(init=False),
    "rigid_body_below_the_floor": dict(init=False),
    "borrowed_device_cleaned_up": dict(init=False),
    "borrowed_device_owner_deleted": dict(init=False),
    **{name: dict(init=False) for name in CASES if name.startswith("json_")},
    **{name: dict(init=False) for name in CASES if name.endswith("_largest") or name.endswith("_smallest")},
    "degenerate_faces": dict(init=False),
    **{name: dict(init=False) for name in ["cloth_stiffest", "cloth_thickest", "rigid_heaviest", "rigid_densest",
                                           "rod_extremes"]},
    "collision_stiffness_largest": dict(init=False, extra=[lambda solver: rigid_block(solver, y=0.0)]),
    **{name: dict(extra=[crossing_wall], untangle=True)
       for name in ["untangling_stiffness_largest", "response_depth_largest", "response_bounds_device_prp",
                    "untangling_counts_at_their_bounds", "prp_fractions_at_their_bounds"]},
}


def run_case(name):
    prepare, call, expected = CASES[name]
    scene = Scene(**SCENES.get(name, {}))
    prepare(scene)
    before = snapshot(scene)
    try:
        accepted = call(scene)
    except RuntimeError as e:
        after = snapshot(scene)
        changed = sorted(k for k in before if before[k] != after[k])
        return {"outcome": "refused", "message": str(e), "changed": changed}
    if name == "degenerate_faces":
        scene.worlds.append(accepted)
        scene.solver.register_world_data(accepted)
    if not scene.initialized:
        scene.init()
    finite = True
    for path in ["gpu", "cpu", "gpu", "cpu"]:
        scene.step(path)
        finite = finite and all(np.isfinite(v).all() for v in scene.solver.get_sim_result()[0])
    return {"outcome": "finite" if finite else "not finite"}


# ---- scenes for the energy line search (run in the child process) ----
# Each scene runs its frames on one step path. A frame either steps on, with finite
# positions above the floor, or raises RuntimeError and leaves the state (positions,
# velocities, frame counter) as it was before it; the scenes marked STEPS must step on.

STEPS, STEPS_OR_UNDONE = "steps", "steps or undone"


def solver_with(objects, **settings):
    """An initialised solver over the (name, vertices, triangles) objects, floor on, quiet."""
    import qrl_py
    solver = qrl_py.NewtonSolver()
    for name, vertices, triangles in objects:
        solver.register_world_data(solver.create_world_data_from_array(name, vertices, triangles))
    settings = dict(print_pcg_info=False, print_collision_info=False, use_floor=True, **settings)
    for name, value in settings.items():
        setattr(solver.get_config(), name, value)
    solver.init_device()
    solver.init_solver()
    return solver


def landing_cloth(dt, y=0.5, n=4, **settings):
    """A small free cloth falling onto the floor (no self-collision)."""
    return solver_with([("cloth", *cloth_grid(n, 0.3, y))], implicit_dt=dt, use_self_collision=False, **settings)


def crossing_sheets(method, dt, n=8, **settings):
    """Two n x n cloth sheets crossing at right angles above the floor, untangled by ICM or GIA."""
    t = np.linspace(0.0, 1.0, n)
    _, triangles = cloth_grid(n, 1.0)
    sheet = np.array([[x, 0.5, z] for z in t for x in t])
    wall = np.array([[0.03 + 0.9 * x, y + 0.03, 0.55] for y in t for x in t])
    return solver_with([("sheet", sheet, triangles), ("wall", wall, triangles)], implicit_dt=dt,
                       use_self_collision=True, use_untangling=True, use_untangling_ICM=method == "ICM",
                       use_untangling_GIA=method == "GIA", use_untangling_PRP=False, **settings)


ENERGY_SEARCH = dict(use_energy_linesearch=True)
# name -> (scene builder, frames, expected)
LINE_SEARCH_SCENES = {
    "landing_cloth_dt_0.1": (lambda: landing_cloth(0.1, **ENERGY_SEARCH), 30, STEPS),
    "landing_cloth_dt_1_near_the_floor": (lambda: landing_cloth(1.0, y=0.01, **ENERGY_SEARCH), 10, STEPS),
    "landing_cloth_dt_0.1_per_dof_ccd": (
        lambda: landing_cloth(0.1, y=0.01, use_global_ccd=False, **ENERGY_SEARCH), 20, STEPS),
    "thin_cloth_near_the_floor_dt_1_stiffest_collision": (
        lambda: landing_cloth(1.0, y=0.002, stiffness_collision=1e12, **ENERGY_SEARCH), 10, STEPS_OR_UNDONE),
    "icm_crossing_sheets_dt_1": (lambda: crossing_sheets("ICM", 1.0, **ENERGY_SEARCH), 6, STEPS_OR_UNDONE),
    "gia_crossing_sheets_dt_1": (lambda: crossing_sheets("GIA", 1.0, **ENERGY_SEARCH), 6, STEPS_OR_UNDONE),
}


def frame_state(solver):
    """Positions, velocities and the frame counter, as the state file holds them."""
    with tempfile.TemporaryDirectory() as folder:
        path = pathlib.Path(folder) / "state.txt"
        solver.save_current_state(str(path))
        return path.read_text(), solver.get_config().current_frame


def run_line_search_scene(name, path):
    build, frames, _ = LINE_SEARCH_SCENES[name]
    solver = build()
    floor = solver.get_config().floor.y
    for frame in range(frames):
        before = frame_state(solver)
        try:
            getattr(solver, "physics_step_" + path)()
        except RuntimeError as e:
            return {"outcome": "undone", "frame": frame, "message": str(e), "unchanged": frame_state(solver) == before}
        positions = np.concatenate(solver.get_sim_result()[0])
        if not np.isfinite(positions).all():
            return {"outcome": "not finite", "frame": frame}
        if positions[:, 1].min() < floor:
            return {"outcome": "below the floor", "frame": frame, "lowest": float(positions[:, 1].min())}
    return {"outcome": "steps"}


LINE_SEARCH_CHILDREN = [f"{name}@{path}" for name in LINE_SEARCH_SCENES for path in ("cpu", "gpu")]


def run_child(name):
    return subprocess.run([sys.executable, __file__, name], capture_output=True, text=True, timeout=300)


@pytest.fixture(scope="module")
def children():
    """Every case's process, run a few at a time (each is a tiny scene)."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=min(4, os.cpu_count() or 1)) as pool:
        return dict(zip(CASES, pool.map(run_child, CASES)))


@pytest.fixture(scope="module")
def line_search_children():
    with concurrent.futures.ThreadPoolExecutor(max_workers=min(4, os.cpu_count() or 1)) as pool:
        return dict(zip(LINE_SEARCH_CHILDREN, pool.map(run_child, LINE_SEARCH_CHILDREN)))


@pytest.mark.parametrize("name", LINE_SEARCH_CHILDREN)
def test_energy_line_search_scene(line_search_children, name):
    child = line_search_children[name]
    assert child.returncode == 0, f"the interpreter ended ({child.returncode}):\n{child.stderr[-3000:]}"
    result = json.loads(child.stdout.strip().splitlines()[-1])
    expected = LINE_SEARCH_SCENES[name.split("@")[0]][2]
    if result["outcome"] == "undone" and expected == STEPS_OR_UNDONE:
        assert result["unchanged"], f"the refused frame changed the state: {result}"
        assert "Line search failed" in result["message"] or "non-finite" in result["message"], result
        return
    assert result == {"outcome": "steps"}


@pytest.mark.parametrize("name", list(CASES))
def test_hostile_input(children, name):
    child = children[name]
    assert child.returncode == 0, f"the interpreter ended ({child.returncode}):\n{child.stderr[-3000:]}"
    result = json.loads(child.stdout.strip().splitlines()[-1])
    expected = CASES[name][2]
    if expected is FINITE:
        assert result == {"outcome": "finite"}
        return
    assert result["outcome"] == "refused", result
    assert re.match(expected, result["message"]), result["message"]
    assert result["changed"] == [], f"a refused call changed {result['changed']}"


if __name__ == "__main__":
    if "@" in sys.argv[1]:
        print(json.dumps(run_line_search_scene(*sys.argv[1].split("@"))))
    else:
        print(json.dumps(run_case(sys.argv[1])))
