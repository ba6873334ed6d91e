"""The intersection resolver seen from Python: the per-method refusal of untangling frames,
the diagnostic dictionaries (keys, order, shapes, dtypes, contents), the display curves and
the contour submesh export, before any detection and on two crossing cloths."""

import os
import re

import numpy as np
import pytest

import qrl_py
import qrl_py_test_support as support
from conftest import REPO

UINT = np.uint32
ALL_ONES = 4294967295
GRID = 5
CROSSING_PAIRS = 15  # six floor edges cross the wall, nine wall edges cross the floor
BBII = 7
TETRA = str(REPO / "Resources/InputMesh/tetrahedron.obj")


def exactly(message):
    return pytest.raises(RuntimeError, match=f"^{re.escape(message)}$")


def grid(points):
    """A GRID x GRID cloth over the given (GRID, GRID, 3) vertex positions."""
    tris = []
    for i in range(GRID - 1):
        for j in range(GRID - 1):
            a = i * GRID + j
            tris += [[a, a + GRID, a + 1], [a + 1, a + GRID, a + GRID + 1]]
    return points.reshape(-1, 3), np.array(tris, dtype=np.int32)


def floor_and_wall():
    """A unit grid in y = 0.5 and a wall in z = 0.55 through it (x in [0.03, 0.93]), both above
    the ground plane."""
    t = np.arange(GRID) / (GRID - 1)
    floor = np.array([[[x, 0.5, z] for x in t] for z in t])
    wall = np.array([[[0.03 + 0.9 * x, y + 0.03, 0.55] for x in t] for y in t])
    return grid(floor), grid(wall)


def crossing_solver(**settings):
    solver = qrl_py.NewtonSolver()
    for name, (v, f) in zip(("floor", "wall"), floor_and_wall()):
        solver.register_world_data(solver.create_world_data_from_array(name, v, f))
    config = solver.get_config()
    config.use_self_collision = True
    config.use_untangling = True
    for key, value in settings.items():
        setattr(config, key, value)
    solver.init_device()
    solver.init_solver()
    return solver


@pytest.fixture
def crossing():
    return crossing_solver()


@pytest.fixture
def detected(crossing):
    support.detect_intersections(crossing)
    return crossing


SIDE_KEYS = [(f"prp_debug_uv_side{s}{suffix}", dtype, shape) for s in (0, 1) for suffix, dtype, shape in (
    ("_vertex_ids", np.uint32, (0,)), ("_vertex_uv", np.float32, (0, 2)), ("_vertex_has_uv", np.uint8, (0,)),
    ("_vertex_is_boundary", np.uint8, (0,)), ("_faces", np.uint32, (0, 3)), ("_segments", np.float32, (0, 4)))]


def contour_layout(p, c, adjacency, contour_values):
    """(key, dtype, shape) of get_intersection_contour_data in insertion order."""
    return [
        ("narrow_phase_list_ef", np.uint32, (p, 5)),
        ("ef_pair_contour_index", np.uint32, (p,)),
        ("ef_pair_mesh_index", np.uint32, (p,)),
        ("ef_pair_pos_3d", np.float32, (p, 3)),
        ("ef_pair_pos_2d", np.float32, (p, 4)),
        ("ef_pair_adj_pairs_ext_prefix", np.uint32, (p + 1,)),
        ("ef_pair_adj_pairs_ext_data", np.uint32, (adjacency,)),
        ("intersection_contours_prefix", np.uint32, (c + 1,)),
        ("intersection_contours_data", np.uint32, (contour_values,)),
        ("contour_types", np.uint32, (c,)),
        ("prp_debug_uv_contour_idx", np.uint32, (1,)),
        ("prp_debug_uv_combo_idx", np.uint32, (1,)),
        *SIDE_KEYS,
        ("prp_debug_uv_hit_src_uv", np.float32, (0, 2)),
        ("prp_debug_uv_hit_dst_uv", np.float32, (0, 2)),
        ("prp_debug_uv_hit_src_has_uv", np.uint8, (0,)),
        ("prp_debug_uv_hit_dst_has_uv", np.uint8, (0,)),
        ("prp_debug_uv_hit_src_key", np.uint32, (0,)),
        ("prp_debug_uv_hit_dst_key", np.uint32, (0,)),
        ("prp_debug_uv_hit_winding_key", np.uint32, (0,)),
        ("prp_debug_uv_hit_is_valid", np.uint8, (0,)),
        ("num_pairs", np.uint32, (1,)),
        ("num_contours", np.uint32, (1,)),
    ]


def assert_layout(d, layout):
    assert list(d) == [key for key, _, _ in layout]
    for key, dtype, shape in layout:
        assert d[key].dtype == dtype, key
        assert d[key].shape == shape, key


DOCSTRINGS = {
    "get_intersection_contour_data":
        "Return contour data dict with EF pairs, adjacency (CSR), contour index and contour membership",
    "get_response_pair_data":
        "Return response pair dict from target_point_template_pairs and target_point_template_pairs_indices",
    "get_material_position_data":
        "Return PRP material-space positions in both global vertex order and per-mesh registration order",
}


@pytest.mark.parametrize("method", list(DOCSTRINGS))
def test_docstrings_and_needs_init(method):
    assert DOCSTRINGS[method] in getattr(qrl_py.NewtonSolver, method).__doc__
    with exactly("Solver not initialized. Call init_solver() first."):
        getattr(qrl_py.NewtonSolver(), method)()


def test_contour_data_without_intersections(crossing):
    d = crossing.get_intersection_contour_data()
    assert_layout(d, contour_layout(0, 0, 0, 0))
    assert d["ef_pair_adj_pairs_ext_prefix"].tolist() == [0]
    assert d["intersection_contours_prefix"].tolist() == [0]
    assert d["num_pairs"].tolist() == [0] and d["num_contours"].tolist() == [0]
    assert d["prp_debug_uv_contour_idx"].tolist() == [ALL_ONES]
    # The two index keys share one array within a dictionary, not across calls.
    d["prp_debug_uv_contour_idx"][0] = 5
    assert d["prp_debug_uv_combo_idx"][0] == 5
    assert crossing.get_intersection_contour_data()["prp_debug_uv_combo_idx"][0] == ALL_ONES
    assert [a.shape for a in crossing.get_visualize_curves()] == [(0, 3), (0, 2), (0, 3)]


def test_contour_data_of_two_crossing_cloths(detected):
    d = detected.get_intersection_contour_data()
    adjacency = int(d["ef_pair_adj_pairs_ext_prefix"][-1])
    assert_layout(d, contour_layout(CROSSING_PAIRS, 1, adjacency, CROSSING_PAIRS))
    assert d["num_pairs"].tolist() == [CROSSING_PAIRS] and d["num_contours"].tolist() == [1]
    assert d["contour_types"].tolist() == [BBII]
    assert sorted(d["intersection_contours_data"].tolist()) == list(range(CROSSING_PAIRS))
    assert d["ef_pair_contour_index"].tolist() == [0] * CROSSING_PAIRS
    pairs = d["narrow_phase_list_ef"]
    floor_verts = GRID * GRID
    edge_on_floor = pairs[:, 0] < floor_verts
    assert edge_on_floor.sum() == 6
    assert np.all((pairs[:, 2:] < floor_verts) == ~edge_on_floor[:, None])  # face on the other cloth
    # The side follows the cloth of the pair's edge.
    sides = d["ef_pair_mesh_index"]
    assert set(sides[edge_on_floor].tolist()) | set(sides[~edge_on_floor].tolist()) == {0, 1}
    assert len(set(sides[edge_on_floor].tolist())) == 1 and len(set(sides[~edge_on_floor].tolist())) == 1
    # Every intersection point lies on the floor plane, on the wall's plane, and on its edge.
    points = d["ef_pair_pos_3d"]
    np.testing.assert_allclose(points[:, 1], 0.5, atol=1e-6)
    np.testing.assert_allclose(points[:, 2], 0.55, atol=1e-6)
    # The adjacency is symmetric and chains the open curve: two ends with one neighbour.
    prefix, data = d["ef_pair_adj_pairs_ext_prefix"], d["ef_pair_adj_pairs_ext_data"]
    neighbours = [set(data[prefix[i]:prefix[i + 1]].tolist()) for i in range(CROSSING_PAIRS)]
    for i, adjacent in enumerate(neighbours):
        assert all(i in neighbours[j] for j in adjacent)
    assert sorted(len(n) for n in neighbours) == [1, 1] + [2] * (CROSSING_PAIRS - 2)
    points, segments, colours = detected.get_visualize_curves()
    assert points.shape == (CROSSING_PAIRS, 3) and segments.shape == colours.shape[:1] + (2,)
    assert segments.shape[0] == 2 * (CROSSING_PAIRS - 1)


def test_response_pair_data_empty(crossing):
    d = crossing.get_response_pair_data()
    layout = [("target_point_template_pair_indices", np.uint32, (0, 4)),
              ("target_point_template_pair_weights", np.float32, (0, 4)),
              ("target_point_template_pair_collision_type", np.uint32, (0,)),
              ("target_point_template_pair_normal", np.float32, (0, 3)),
              ("target_point_template_pair_stiff", np.float32, (0, 2)),
              ("target_point_template_pair_area", np.float32, (0,)),
              ("target_point_template_pair_src", np.float32, (0, 3)),
              ("target_point_template_pair_dst", np.float32, (0, 3)),
              ("target_point_template_pairs_indices", np.uint32, (0, 4)),
              ("num_template_pairs", np.uint32, (1,)),
              ("num_template_pairs_indices", np.uint32, (1,))]
    assert_layout(d, layout)
    assert d["num_template_pairs"].tolist() == [0] and d["num_template_pairs_indices"].tolist() == [0]


TOP = 1 << 31


def test_response_pair_weights_and_points(crossing):
    a, b = 0.2, 0.3
    x = np.random.default_rng(7).uniform(-1, 1, (2 * GRID * GRID, 3)).astype(np.float32)
    # Bit k of the type code is the top bit of index k.
    indices = [
        [3, 30 | TOP, 31, 32],        # 2: point-edge
        [3 | TOP, 30, 31, 32],        # 1: point-point
        [3, 30, 31 | TOP, 32],        # 4: point-triangle
        [3, 4, 30, 31 | TOP],         # 8: edge-edge
        [3 | TOP, 30 | TOP, 31, 32],  # 1 and 2 together: no type
    ]
    values = [[0.0, 1.0, 0.0, 0.5, 10.0, 20.0, a, b]] * len(indices)
    records = [[1, 2, 3, 4], [5, 6, 7, 8]]
    support.set_response_pairs(crossing, indices, values, records, x.tolist())
    d = crossing.get_response_pair_data()
    assert d["target_point_template_pair_collision_type"].tolist() == [2, 1, 4, 8, 3]
    v = [[3, 30, 31, 32]] * 3 + [[3, 4, 30, 31], [3, 30, 31, 32]]
    assert d["target_point_template_pair_indices"].tolist() == v
    w = np.array([[1, 0, a, b], [1, 0, 1, 0], [1, a, b, 0.5], [a, 1 - a, b, 1 - b], [0, 0, 0, 0]], dtype=np.float32)
    np.testing.assert_allclose(d["target_point_template_pair_weights"], w, rtol=1e-6)
    src, dst = d["target_point_template_pair_src"], d["target_point_template_pair_dst"]
    zero = [0, 1, 4]
    np.testing.assert_array_equal(src[zero], 0.0)
    np.testing.assert_array_equal(dst[zero], 0.0)
    p = x[np.array(v)]
    np.testing.assert_allclose(src[2], p[2, 0], rtol=1e-6)
    np.testing.assert_allclose(dst[2], w[2, 1] * p[2, 1] + w[2, 2] * p[2, 2] + w[2, 3] * p[2, 3], rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(src[3], w[3, 0] * p[3, 0] + w[3, 1] * p[3, 1], rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(dst[3], w[3, 2] * p[3, 2] + w[3, 3] * p[3, 3], rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(d["target_point_template_pair_normal"], [[0, 1, 0]] * 5)
    np.testing.assert_allclose(d["target_point_template_pair_stiff"], [[10, 20]] * 5)
    np.testing.assert_allclose(d["target_point_template_pair_area"], [0.5] * 5)
    assert d["target_point_template_pairs_indices"].tolist() == records
    assert d["num_template_pairs"].tolist() == [5] and d["num_template_pairs_indices"].tolist() == [2]


def test_material_positions_in_registration_order():
    solver = qrl_py.NewtonSolver()
    solver.register_world_data(solver.create_world_data_from_file_path("block", TETRA)
                               .set_physics_material_rigid().set_translation(2, 0, 0))
    (v, f), _ = floor_and_wall()
    solver.register_world_data(solver.create_world_data_from_array("floor", v, f))
    solver.init_device()
    solver.init_solver()
    d = solver.get_material_position_data()
    assert list(d) == ["global_positions", "mesh_positions"]
    g = d["global_positions"]
    assert g.dtype == np.float32 and g.shape == (GRID * GRID + 4, 2)
    mesh = d["mesh_positions"]
    assert [m.shape for m in mesh] == [(4, 2), (GRID * GRID, 2)]  # the rigid block first
    assert all(m.dtype == np.float32 for m in mesh)
    # The cloth comes first in global order.
    np.testing.assert_array_equal(mesh[1], g[:GRID * GRID])
    np.testing.assert_array_equal(mesh[0], g[GRID * GRID:])


NO_CONTOURS = "No intersection contours available. Run collision detection or a simulation step first."


def test_contour_export_errors_in_order(crossing, tmp_path):
    with exactly(NO_CONTOURS):
        crossing.export_contour_submeshes(str(tmp_path), 0, 1)
    support.detect_intersections(crossing)
    with exactly("Contour index 1 is out of range [0, 1)."):
        crossing.export_contour_submeshes(str(tmp_path), 1, 1)
    # The index and the ring count are unsigned 32-bit, like every id and count of the module.
    for contour, rings in [(-1, 1), (0, -1), (2**32, 0), (0, 2**32), (0.0, 1)]:
        with pytest.raises(TypeError, match="incompatible function arguments"):
            crossing.export_contour_submeshes(str(tmp_path), contour, rings)
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("rings", [0, 1])
def test_contour_export_writes_both_sides(detected, tmp_path, rings):
    out = tmp_path / "sub"
    written = detected.export_contour_submeshes(str(out), 0, rings)
    assert written == [f"{out}/export_contour_0_ring_{rings}.obj"]
    lines = open(written[0]).read().splitlines()
    assert lines[:2] == ["# contour submesh export", f"o contour_0_ring_{rings}"]
    sides = [i for i, line in enumerate(lines) if line.startswith("# side ")]
    assert len(sides) == 2
    d = detected.get_intersection_contour_data()
    pairs, side_of = d["narrow_phase_list_ef"], d["ef_pair_mesh_index"]
    floor_side = int(side_of[pairs[:, 0] < GRID * GRID][0])
    registration = {floor_side: 0, 1 - floor_side: 1}
    assert [lines[i] for i in sides] == [f"# side {s}, mesh {registration[s]}" for s in (0, 1)]
    # The seed vertices of each side: the pairs' edge vertices on that side, face vertices
    # on the other; ring 1 adds their grid neighbours along the mesh edges.
    counts = []
    for s in (0, 1):
        seeds = set(pairs[side_of == s][:, :2].ravel()) | set(pairs[side_of != s][:, 2:].ravel())
        section = lines[sides[s] + 1:(sides[1] if s == 0 else len(lines))]
        verts = [line for line in section if line.startswith("v ")]
        counts.append(len(verts))
        if rings == 0:
            assert len(verts) == len(seeds)
        else:
            assert len(verts) > len(seeds)
    # Face lines of side 1 point past side 0's vertices.
    side1_faces = [line for line in lines[sides[1]:] if line.startswith("f ")]
    assert side1_faces and all(min(map(int, f.split()[1:])) > counts[0] for f in side1_faces)


GIA_ON_DEVICE = ("Invalid untangling configuration: use_gpu_untangling is only supported for PRP "
                 "(ICM=false, GIA=true).")


@pytest.mark.parametrize("method, gpu, message", [
    ("use_untangling_GIA", True, GIA_ON_DEVICE),
])
def test_untangling_frames_refuse_a_method_without_its_code(method, gpu, message):
    settings = {method: True} if method else {}
    if gpu:
        settings["use_gpu_untangling"] = True
    solver = crossing_solver(**settings)
    before = [v.copy() for v in solver.get_sim_result()[0]]
    for step in (solver.physics_step_cpu, solver.physics_step_gpu):
        with exactly(message):
            step()
    for old, new in zip(before, solver.get_sim_result()[0]):
        np.testing.assert_array_equal(old, new)
    assert solver.get_config().use_untangling_PRP == (method == "use_untangling_PRP")


def test_prp_on_the_device_steps_and_stays_finite():
    solver = crossing_solver(use_untangling_PRP=True, use_gpu_untangling=True)
    for step in (solver.physics_step_cpu, solver.physics_step_gpu):
        step()
        for positions in solver.get_sim_result()[0]:
            assert np.isfinite(positions).all()
    assert solver.get_config().use_gpu_untangling


@pytest.mark.parametrize("forget", ["frame without untangling", "frame without self-collision", "restart"])
def test_results_of_the_last_pass_go_with_its_pairs(tmp_path, forget):
    """After a frame that ran without the untangling pass, or a restart, the exports report no
    pass: the last pass's contours and responses describe pairs that no longer exist."""
    solver = crossing_solver(use_untangling_PRP=True)
    solver.physics_step_cpu()
    d = solver.get_intersection_contour_data()
    assert d["num_pairs"][0] > 0 and d["num_contours"][0] > 0
    assert solver.get_response_pair_data()["num_template_pairs"][0] > 0
    assert solver.get_visualize_curves()[0].shape[0] > 0
    assert len(solver.export_contour_submeshes(str(tmp_path / "before"), 0, 0)) == 1

    config = solver.get_config()
    if forget == "restart":
        solver.restart_system()
    else:
        setattr(config, "use_untangling" if forget == "frame without untangling" else "use_self_collision", False)
        solver.physics_step_gpu()
    d = solver.get_intersection_contour_data()
    assert_layout(d, contour_layout(0, 0, 0, 0))
    assert d["num_pairs"].tolist() == [0] and d["num_contours"].tolist() == [0]
    r = solver.get_response_pair_data()
    assert r["num_template_pairs"].tolist() == [0] and r["num_template_pairs_indices"].tolist() == [0]
    assert [a.shape for a in solver.get_visualize_curves()] == [(0, 3), (0, 2), (0, 3)]
    with exactly(NO_CONTOURS):
        solver.export_contour_submeshes(str(tmp_path / "after"), 0, 0)
    assert not (tmp_path / "after").exists()


def test_contour_export_replaces_a_link_at_its_file(detected, tmp_path):
    victim = tmp_path / "victim.txt"
    victim.write_text("keep me")
    out = tmp_path / "out"
    out.mkdir()
    target = out / "export_contour_0_ring_0.obj"
    target.symlink_to(victim)
    assert detected.export_contour_submeshes(str(out), 0, 0) == [str(target)]
    assert victim.read_text() == "keep me"
    assert not target.is_symlink()
    assert target.read_text().startswith("# contour submesh export\n")
    assert sorted(os.listdir(out)) == [target.name]  # no temporary file left
