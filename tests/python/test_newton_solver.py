"""NewtonSolver: registration, devices, initialisation and its error table, read-back,
id queries, per-object setters, state files."""

import os
import re

import numpy as np
import pytest

import qrl_py
from conftest import REPO, SQUARE_TRIANGLES, SQUARE_VERTICES, UINT_ALL_ONES

NOT_INIT = "Solver not initialized. Call init_solver() first."
NO_DEVICE = "Device not initialized. Call create_device() or set_device_from_pointers() first."
TETRA = str(REPO / "Resources/InputMesh/tetrahedron.obj")
DEMO_SCENE = str(REPO / "Resources/Scenes/demo_scene.json")


def exactly(message):
    """pytest.raises for a RuntimeError whose text is exactly `message`."""
    return pytest.raises(RuntimeError, match=f"^{re.escape(message)}$")


def cloth(solver, name="cloth", offset=0.0):
    return solver.create_world_data_from_array(name, SQUARE_VERTICES + [0, offset, 0], SQUARE_TRIANGLES)


def block(solver, name="block"):
    return (solver.create_world_data_from_file_path(name, TETRA).set_physics_material_rigid()
            .set_translation(2, 0, 0))


@pytest.fixture
def scene():
    """A rigid block registered before a cloth (the solver sorts cloth first), initialised."""
    solver = qrl_py.NewtonSolver()
    assert solver.register_world_data(block(solver)) == 0
    assert solver.register_world_data(cloth(solver).add_fixed_point_by_indices([0, 2])) == 1
    solver.init_device()
    solver.init_solver()
    return solver


NEEDS_INIT = [
    ("physics_step_cpu", ()),
    ("physics_step_gpu", ()),
    ("restart_system", ()),
    ("update_per_vertex_animation", (0, 0, [1, 2])),
    ("update_per_body_animation", (0, [1], [2])),
    ("get_sim_result", ()),
    ("get_visualize_curves", ()),
    ("get_collision_buffer_bytes", ()),
    ("query_local_vid_from_global_vid", (0,)),
    ("query_registration_id_from_global_vid", (0,)),
    ("query_global_vid_from_registration_id_and_local_vid", (0, 0)),
    ("query_vert_adj_edges", (0,)),
    ("get_object_sim_result_by_registration_id", (7,)),
    ("set_object_vertex_positions", (7, np.zeros((2, 2)))),
    ("update_object_vertex_animation_targets", (7, np.zeros((2, 2)))),
    ("set_object_vertex_positions_with_animation_targets", (7, np.zeros((2, 2)))),
    ("save_sim_result", ("/nonexistent/x.obj",)),
    ("save_current_state", ("/nonexistent/x.txt",)),
    ("export_contour_submeshes", ("/nonexistent", 0, 1)),
    ("load_target_state", ("/nonexistent/x.txt",)),
    ("load_target_state_from_obj", ("/nonexistent/x.obj",)),
    ("get_surface_edges", ()),
    ("get_intersection_contour_data", ()),
    ("get_response_pair_data", ()),
    ("get_material_position_data", ()),
]


@pytest.mark.parametrize("method, args", NEEDS_INIT, ids=[m for m, _ in NEEDS_INIT])
def test_not_initialised_comes_first(method, args):
    solver = qrl_py.NewtonSolver()
    solver.register_world_data(cloth(solver))
    with exactly(NOT_INIT):
        getattr(solver, method)(*args)
    solver.init_device()  # a device alone is not enough
    with exactly(NOT_INIT):
        getattr(solver, method)(*args)


def test_device_life_cycle():
    solver = qrl_py.NewtonSolver()
    assert (solver.get_device_ptr(), solver.get_stream_ptr()) == (0, 0)
    with exactly(NO_DEVICE):
        solver.init_solver()
    with exactly("device_ptr and stream_ptr must be non-null."):
        solver.set_device(0, 1)
    with pytest.raises(RuntimeError):
        solver.init_device(backend_name=5)
    assert solver.get_device_ptr() == 0
    with pytest.raises(RuntimeError, match="No hardware device found for backend: nonexistent"):
        solver.init_device("nonexistent")
    with pytest.raises(TypeError):
        solver.set_device(-1, 1)

    solver.init_device(b"cpu")
    device, stream = solver.get_device_ptr(), solver.get_stream_ptr()
    assert device and stream
    with pytest.raises(RuntimeError, match="^Device already initialized. Call cleanup_device"):
        solver.init_device()
    with exactly("Device already initialized. Call cleanup_device() first."):
        solver.set_device(device, stream)

    # A borrowed device: another solver's live device and stream.
    other = qrl_py.NewtonSolver()
    with pytest.raises(RuntimeError):
        other.set_device(12345, 67890)  # addresses that name no live device
    other.set_device(device, stream)
    assert (other.get_device_ptr(), other.get_stream_ptr()) == (device, stream)
    other.cleanup_device()
    assert other.get_device_ptr() == 0

    solver.cleanup_device()
    assert (solver.get_device_ptr(), solver.get_stream_ptr()) == (0, 0)
    solver.init_device(bytearray(b"cpu"))


def test_cleanup_device_ends_initialisation(scene):
    scene.get_config().use_self_collision = False
    scene.physics_step_gpu()
    scene.restart_system()
    scene.cleanup_device()
    for method in ["physics_step_gpu", "physics_step_cpu", "restart_system"]:
        with exactly(NOT_INIT):
            getattr(scene, method)()
    # A solver is initialised once: a second init_solver is refused, with or without device.
    scene.init_device()
    with pytest.raises(RuntimeError, match="already called"):
        scene.init_solver()


def test_registration_ids_and_json_shells():
    solver = qrl_py.NewtonSolver()
    objects = [cloth(solver, f"c{k}", k) for k in range(3)]
    assert [solver.register_world_data(w) for w in objects] == [0, 1, 2]
    assert all(w.get_id() == UINT_ALL_ONES for w in objects)
    assert solver.num_meshes() == 3
    solver.load_scene_from_json(DEMO_SCENE)
    assert solver.num_meshes() == 5
    assert solver.get_mesh_names() == ["c0", "c1", "c2", "cloth", "block"]
    assert solver.get_config().implicit_dt == pytest.approx(0.01)
    assert solver.get_object_by_registration_id(4).get_registration_index() == 4
    for bad in [5, UINT_ALL_ONES]:
        with exactly(f"Invalid registration_id {bad}. Out of range."):
            solver.get_object_by_registration_id(bad)


def test_results_in_registration_order(scene):
    vertices, faces = scene.get_sim_result()
    assert [v.shape for v in vertices] == [(4, 3), (4, 3)]
    assert [f.shape for f in faces] == [(4, 3), (2, 3)]  # block first: registration order
    assert vertices[0].dtype == np.float32 and faces[0].dtype == np.uint32
    np.testing.assert_allclose(vertices[1], SQUARE_VERTICES)
    np.testing.assert_array_equal(faces[1], SQUARE_TRIANGLES)
    assert scene.get_mesh_names() == ["block", "cloth"]
    one_v, one_f = scene.get_object_sim_result_by_registration_id(1)
    np.testing.assert_array_equal(one_v, vertices[1])
    np.testing.assert_array_equal(one_f, faces[1])
    edges = scene.get_surface_edges()
    assert [e.shape for e in edges] == [(6, 2), (5, 2)] and edges[0].dtype == np.uint32
    assert [a.shape for a in scene.get_visualize_curves()] == [(0, 3), (0, 2), (0, 3)]

    # Returned arrays are copies.
    vertices[1][:] = 7
    np.testing.assert_allclose(scene.get_sim_result()[0][1], SQUARE_VERTICES)

    view = scene.get_object_by_registration_id(1)
    assert view.get_name() == "cloth" and view.get_fixed_point_indices() == [0, 2]
    # An object registered after init_solver would never be simulated: refused, and the
    # view stays valid.
    with pytest.raises(RuntimeError, match="^Objects cannot be registered after init_solver"):
        scene.register_world_data(cloth(scene, "late"))
    assert scene.num_meshes() == 2
    assert view.get_name() == "cloth"


def test_id_round_trips_and_out_of_range(scene):
    for reg in [0, 1]:
        g = scene.query_global_vid_from_registration_id_and_local_vid(reg, 0)
        assert scene.query_local_vid_from_global_vid(g) == 0
        assert scene.query_registration_id_from_global_vid(g) == reg
        with exactly(f"Invalid local_vid 4 for registration_id {reg}. Out of range."):
            scene.query_global_vid_from_registration_id_and_local_vid(reg, 4)
    # Ids out of range are refused rather than answered with a sentinel.
    with exactly("Invalid global_vid 1000000. Out of range."):
        scene.query_local_vid_from_global_vid(10**6)
    with exactly("Invalid global_vid 8. Out of range."):
        scene.query_registration_id_from_global_vid(8)  # one past the last vertex
    with exactly("Invalid registration_id 9. Out of range."):
        scene.query_global_vid_from_registration_id_and_local_vid(9, 0)
    with exactly("Invalid global_vid 1000000. Out of range."):
        scene.query_vert_adj_edges(10**6)
    with pytest.raises(TypeError):
        scene.query_local_vid_from_global_vid(-1)


@pytest.mark.parametrize("method", ["get_object_sim_result_by_registration_id", "set_object_vertex_positions",
                                    "update_object_vertex_animation_targets",
                                    "set_object_vertex_positions_with_animation_targets"])
def test_unknown_registration_ids_are_refused(scene, method):
    args = (2,) if method.startswith("get") else (2, np.zeros((4, 3)))
    with exactly("Invalid registration_id 2. Out of range."):
        getattr(scene, method)(*args)


def test_object_position_setters(scene):
    target = SQUARE_VERTICES + [0, 1, 0]
    with exactly("positions must be (N, 3) float array"):
        scene.set_object_vertex_positions(1, target[:, :2])
    with exactly("positions vertex count does not match registered object vertex count"):
        scene.set_object_vertex_positions(1, np.vstack([target, [0, 0, 0]]))
    with pytest.raises(RuntimeError, match="^positions vertex count does not match"):
        scene.update_object_vertex_animation_targets(1, target[:3])
    np.testing.assert_allclose(scene.get_sim_result()[0][1], SQUARE_VERTICES)  # refused calls change nothing

    scene.set_object_vertex_positions_with_animation_targets(1, target)  # float64 accepted
    np.testing.assert_allclose(scene.get_object_sim_result_by_registration_id(1)[0], target)
    scene.update_object_vertex_animation_targets(0, np.zeros((4, 3)))  # no pinned vertices: nothing


def test_animation_setters_check_shapes_then_targets(scene):
    with exactly("target_pos must be a 1-D array of length 3 (x,y,z)"):
        scene.update_per_vertex_animation(1, 0, [[1, 2, 3]])
    with pytest.raises(RuntimeError, match=r"^target_translation must be"):
        scene.update_per_body_animation(0, [1, 2], [1])
    with pytest.raises(RuntimeError, match=r"^target_rotation must be"):
        scene.update_per_body_animation(0, [1, 2, 3], [1])
    scene.update_per_vertex_animation(1, 0, [1, 2, 3])
    with pytest.raises(RuntimeError):
        scene.update_per_vertex_animation(1, 1, [1, 2, 3])  # vertex 1 is not pinned
    with pytest.raises(RuntimeError):
        scene.update_per_body_animation(0, [1, 2, 3], [0, 0, 0])  # the block is not pinned
    with exactly("Invalid registration_id 5. Out of range."):
        scene.update_per_vertex_animation(5, 0, [1, 2, 3])


def test_animation_setters_take_keywords(scene):
    scene.update_per_vertex_animation(mesh_idx=1, local_vid=0, target_pos=[1, 2, 3])
    with pytest.raises(RuntimeError, match="is not a pinned rigid body"):
        scene.update_per_body_animation(mesh_idx=0, target_translation=[1, 2, 3], target_rotation=[0, 0, 0])
    with pytest.raises(TypeError):
        scene.update_per_vertex_animation(mesh_idx=1, local_vid=0, target=[1, 2, 3])


def test_object_animation_targets_are_all_or_nothing():
    """A refused row leaves every target as it was: the next frame keeps both pins."""
    solver = hanging_cloth()
    start = solver.get_object_sim_result_by_registration_id(1)[0]
    rows = start.copy()
    rows[0] += [0.1, 0, 0]  # a good target for the first pin...
    rows[1] = [0, np.nan, 0]  # ...and a refused one for the second
    with pytest.raises(RuntimeError, match="^The target position"):
        solver.update_object_vertex_animation_targets(1, rows)
    solver.physics_step_cpu()
    np.testing.assert_allclose(solver.get_object_sim_result_by_registration_id(1)[0][[0, 1]], start[[0, 1]],
                               atol=1e-4)
    rows[1] = start[1]  # accepted as a whole, the first pin follows its new target
    solver.update_object_vertex_animation_targets(1, rows)
    solver.physics_step_cpu()
    np.testing.assert_allclose(solver.get_object_sim_result_by_registration_id(1)[0][[0, 1]], rows[[0, 1]],
                               atol=1e-4)


def test_state_and_obj_files(scene, tmp_path):
    state = tmp_path / "out" / "state.txt"
    scene.save_current_state(str(state))
    scene.set_object_vertex_positions(1, SQUARE_VERTICES + [0, 3, 0])
    scene.load_target_state(str(state))
    np.testing.assert_allclose(scene.get_sim_result()[0][1], SQUARE_VERTICES)

    obj = tmp_path / "result.obj"
    scene.save_sim_result(str(obj))
    assert obj.read_text().startswith("# Simulated Reulst")
    scene.set_object_vertex_positions(1, SQUARE_VERTICES + [0, 3, 0])
    scene.load_target_state_from_obj(str(obj))
    np.testing.assert_allclose(scene.get_sim_result()[0][1], SQUARE_VERTICES)

    for method, path in [("load_target_state", tmp_path / "missing.txt"),
                         ("load_target_state_from_obj", tmp_path / "missing.obj"),
                         ("save_sim_result", tmp_path),  # a folder cannot be opened as a file
                         ("save_current_state", tmp_path),
                         ("load_target_state", REPO / "Resources/InputMesh/square.obj"),
                         ("load_target_state_from_obj", REPO / "Resources/InputMesh/square.obj")]:
        with pytest.raises(RuntimeError):
            getattr(scene, method)(str(path))
        np.testing.assert_allclose(scene.get_sim_result()[0][1], SQUARE_VERTICES)


def test_config_is_shared_and_kept_alive():
    first = qrl_py.NewtonSolver()
    params = first.get_config()
    second = qrl_py.NewtonSolver()
    params.current_frame = 3
    assert second.get_config().current_frame == 3
    del first
    params.use_floor = False
    assert second.get_config().use_floor is False
    info = second.get_prp_debug_info()
    assert (info.bool_stats, info.uint_stats, info.float_stats) == ({}, {}, {})


def test_init_solver_log_ends_with_compile_time_and_start(capfd):
    solver = qrl_py.NewtonSolver()
    solver.register_world_data(cloth(solver))
    solver.init_device()
    capfd.readouterr()
    solver.init_solver()
    out, err = capfd.readouterr()
    lines = [line for line in (out + err).splitlines() if line.strip()]
    assert any(line.endswith("Init mesh data...") for line in lines)
    assert re.search(r"Shader compile done with time [0-9.e+-]+ seconds\.$", lines[-3])
    assert lines[-2].endswith("Simulation begin...") and lines[-1].endswith("Solver initialized.")


def hanging_cloth():
    """A cloth raised to y = 0.5 and pinned at two corners, initialised, without self-collision."""
    solver = qrl_py.NewtonSolver()
    solver.register_world_data(block(solver))
    solver.register_world_data(cloth(solver, offset=0.5).add_fixed_point_by_indices([0, 1]))
    solver.get_config().use_self_collision = False
    solver.init_device()
    solver.init_solver()
    return solver


@pytest.mark.parametrize("step", ["physics_step_gpu", "physics_step_cpu"])
def test_frames_move_free_vertices_and_keep_pins(step):
    solver = hanging_cloth()
    start = solver.get_object_sim_result_by_registration_id(1)[0]
    frame = solver.get_config().current_frame
    for _ in range(3):
        getattr(solver, step)()
    moved = solver.get_object_sim_result_by_registration_id(1)[0]
    assert np.isfinite(moved).all()
    np.testing.assert_allclose(moved[[0, 1]], start[[0, 1]], atol=1e-4)  # pinned
    assert (moved[[2, 3], 1] < start[[2, 3], 1] - 1e-3).all()  # free corners fall
    assert solver.get_config().current_frame == frame + 3
    assert solver.get_config().use_gpu is (step == "physics_step_gpu")

    # restart restores the initial state and keeps the frame count.
    solver.restart_system()
    np.testing.assert_allclose(solver.get_object_sim_result_by_registration_id(1)[0], start)
    assert solver.get_config().current_frame == frame + 3


def test_device_and_host_paths_agree():
    results = []
    for step in ["physics_step_gpu", "physics_step_cpu"]:
        solver = hanging_cloth()
        for _ in range(3):
            getattr(solver, step)()
        results.append(solver.get_sim_result()[0])
        del solver
    for device, host in zip(*results):
        np.testing.assert_allclose(device, host, atol=1e-4)


def test_collision_buffer_bytes_of_an_initialised_scene(scene):
    assert scene.get_collision_buffer_bytes() > 0
    with exactly("No intersection contours available. Run collision detection or a simulation step first."):
        scene.export_contour_submeshes("/tmp", 0, 1)


def test_init_solver_after_a_refused_scene():
    solver = qrl_py.NewtonSolver()
    solver.init_device()
    with exactly("The scene holds no objects: register at least one before initialising."):
        solver.init_solver()
    with exactly(NOT_INIT):
        solver.get_sim_result()
    solver.register_world_data(cloth(solver))  # the scene error changed nothing: fix and retry
    solver.init_solver()
    assert [v.shape for v in solver.get_sim_result()[0]] == [(4, 3)]


# Every path argument of the module, each with the call that takes it (on an initialised
# scene; the check on the path comes before every other).
PATH_ARGUMENTS = [
    ("obj_file_path", lambda s, p: s.create_world_data_from_file_path("block", p)),
    ("json_path", lambda s, p: s.load_scene_from_json(p)),
    ("binary_path", lambda s, p: s.init_device(binary_path=p)),
    ("obj_path", lambda s, p: s.save_sim_result(p)),
    ("state_path", lambda s, p: s.save_current_state(p)),
    ("state_path", lambda s, p: s.load_target_state(p)),
    ("obj_path", lambda s, p: s.load_target_state_from_obj(p)),
    ("output_dir", lambda s, p: s.export_contour_submeshes(p, 0, 0)),
    ("prp_profile_output_dir", lambda s, p: setattr(s.get_config(), "prp_profile_output_dir", p)),
]


@pytest.mark.parametrize("name, call", PATH_ARGUMENTS, ids=[f"{i}-{n}" for i, (n, _) in enumerate(PATH_ARGUMENTS)])
@pytest.mark.parametrize("kind", [str, bytes])
def test_paths_with_a_nul_character_are_refused(scene, tmp_path, name, call, kind):
    """The file system would read such a path only up to the NUL, a prefix of the path given:
    ValueError, and nothing is created, written or changed."""
    prefix = str(tmp_path / "out")
    path = prefix + "\0" + "/x.obj"
    config = scene.get_config()
    before = (scene.get_sim_result()[0][1].copy(), config.prp_profile_output_dir, scene.num_meshes())
    message = f"^{name} must not contain a NUL character \\(found at position {len(prefix)}\\)\\.$"
    with pytest.raises(ValueError, match=message):
        call(scene, path if kind is str else path.encode())
    assert os.listdir(tmp_path) == []
    after = (scene.get_sim_result()[0][1], config.prp_profile_output_dir, scene.num_meshes())
    np.testing.assert_array_equal(after[0], before[0])
    assert after[1:] == before[1:]
