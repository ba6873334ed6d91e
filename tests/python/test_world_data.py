"""WorldData and ConstWorldData: the two factories (check order, conversions, refused
input), default state, chained setters, rest transform and auto scaling, materials, pinned
vertices."""

import numpy as np
import pytest

import qrl_py
import qrl_py_test_support as support
from conftest import REPO, SQUARE_TRIANGLES, SQUARE_VERTICES, UINT_ALL_ONES, f32

VERTS_MSG = "vertices must be a (N,3) array of floats"
TRIS_MSG = "triangles must be a (M,3) array of ints"


@pytest.mark.parametrize("vertices, triangles", [
    (SQUARE_VERTICES, SQUARE_TRIANGLES),
    (SQUARE_VERTICES.astype(np.float32), SQUARE_TRIANGLES),
    (SQUARE_VERTICES.tolist(), SQUARE_TRIANGLES.tolist()),
    (SQUARE_VERTICES.astype(np.int64), SQUARE_TRIANGLES.astype(np.uint8)),
    (np.asfortranarray(SQUARE_VERTICES), SQUARE_TRIANGLES[:, ::-1][:, ::-1]),
], ids=["float64", "float32", "lists", "ints-as-floats", "non-contiguous"])
def test_create_from_array_converts(solver, vertices, triangles):
    w = solver.create_world_data_from_array("cloth", vertices, triangles)
    assert w.get_name() == "cloth"
    rest = w.get_rest_positions()
    assert rest.dtype == np.float32 and rest.shape == (4, 3)
    np.testing.assert_array_equal(rest, SQUARE_VERTICES.astype(np.float32))
    record = support.record_fields(w)
    assert record["triangles"] == SQUARE_TRIANGLES.tolist()
    assert record["num_edges"] == 5


def test_create_from_array_rounds_to_nearest_float(solver):
    w = solver.create_world_data_from_array("a", np.array([[0.1, 1 / 3, -2.0 ** -30]]), np.zeros((0, 3), dtype=np.int32))
    assert support.record_fields(w)["positions"] == [[f32(0.1), f32(1 / 3), f32(-2.0 ** -30)]]


def test_create_empty_object(solver):
    w = solver.create_world_data_from_array("a", np.zeros((0, 3)), np.zeros((0, 3), dtype=np.int32))
    assert w.get_rest_positions().shape == (0, 3)
    assert support.record_fields(w)["triangles"] == []


@pytest.mark.parametrize("vertices, triangles, message", [
    # The vertex shape is checked first, whatever the triangles are.
    (np.zeros((4, 2)), np.zeros((2, 4), dtype=np.int32), VERTS_MSG),
    (np.zeros(12), SQUARE_TRIANGLES, VERTS_MSG),
    (np.zeros((1, 4, 3)), SQUARE_TRIANGLES, VERTS_MSG),
    (5.0, SQUARE_TRIANGLES, VERTS_MSG),
    (SQUARE_VERTICES, np.zeros((2, 4), dtype=np.int32), TRIS_MSG),
    (SQUARE_VERTICES, np.array([0, 1, 2], dtype=np.int32), TRIS_MSG),
    # Indices must name vertices of the object.
    (SQUARE_VERTICES, np.array([[0, 1, 4]]), "triangle 0 has vertex index 4, outside [0, 4)"),
    (SQUARE_VERTICES, np.array([[0, 1, 2], [-1, 2, 3]]), "triangle 1 has vertex index -1, outside [0, 4)"),
    (np.zeros((0, 3)), np.array([[0, 0, 0]]), "triangle 0 has vertex index 0, outside [0, 0)"),
    # Non-finite coordinates, also after rounding to single precision, never reach the solver.
    (np.array([[0, 0, np.nan]]), np.zeros((0, 3), dtype=np.int32), "vertices must be finite"),
    (np.array([[0, np.inf, 0]]), np.zeros((0, 3), dtype=np.int32), "vertices must be finite"),
    (np.array([[1e39, 0, 0]]), np.zeros((0, 3), dtype=np.int32), "vertices must be finite"),
])
def test_create_from_array_refuses(solver, vertices, triangles, message):
    with pytest.raises(RuntimeError) as error:
        solver.create_world_data_from_array("bad", vertices, triangles)
    assert str(error.value).startswith(message)


@pytest.mark.parametrize("args", [
    (5, SQUARE_VERTICES, SQUARE_TRIANGLES),
    ("a", [["x", "y", "z"]], SQUARE_TRIANGLES),
    ("a", SQUARE_VERTICES, None),
])
def test_create_from_array_unconvertible_arguments(solver, args):
    with pytest.raises(TypeError):
        solver.create_world_data_from_array(*args)


def test_create_from_file_path(solver):
    w = solver.create_world_data_from_file_path("sq", str(REPO / "Resources/InputMesh/square.obj"))
    assert w.get_name() == "sq"
    np.testing.assert_array_equal(w.get_rest_positions(), SQUARE_VERTICES.astype(np.float32))
    assert support.record_fields(w)["triangles"] == [[0, 1, 2], [0, 2, 3]]


@pytest.mark.parametrize("path", [
    "does/not/exist.obj",
    str(REPO / "tests/Application/data/broken_mesh.obj"),
    str(REPO / "tests/python"),
])
def test_create_from_unreadable_file_raises(solver, path):
    with pytest.raises(RuntimeError):
        solver.create_world_data_from_file_path("x", path)


def test_default_state(square):
    assert square.get_id() == square.get_registration_index() == UINT_ALL_ONES
    assert square.get_rest_translation() == [0.0, 0.0, 0.0]
    assert square.get_rest_rotation() == [0.0, 0.0, 0.0]
    assert square.get_rest_scale() == [1.0, 1.0, 1.0]
    assert square.get_fixed_point_indices() == []
    record = support.record_fields(square)
    assert record["simulation_type"] == qrl_py.Cloth
    assert record["face_orientation"] == 0 and record["use_auto_scaling"] is False
    assert record["material"] == MATERIAL_DEFAULTS["cloth"]


def test_setters_chain_and_store(square):
    same = (square.set_name("renamed").set_simulation_type(qrl_py.Rigid).set_translation(1, 2, 3)
            .set_rotation(0, 0, np.pi / 2).set_scale(2).set_face_orientation(False))
    assert same is square
    assert square.get_name() == "renamed"
    assert square.get_rest_translation() == [1.0, 2.0, 3.0]
    assert square.get_rest_rotation() == [0.0, 0.0, f32(np.pi / 2)]
    assert square.get_rest_scale() == [2.0, 2.0, 2.0]
    record = support.record_fields(square)
    # The simulation type changes alone; the material stays the cloth default.
    assert record["simulation_type"] == qrl_py.Rigid and record["material"]["alternative"] == 0
    assert record["face_orientation"] == 2
    assert square.set_face_orientation().set_face_orientation(along_triangle_winding=True) is square
    assert support.record_fields(square)["face_orientation"] == 1
    with pytest.raises(TypeError):
        square.set_simulation_type(2)


def test_rest_positions_apply_scale_rotation_translation(square):
    square.set_scale(2).set_rotation(0, 0, np.pi / 2).set_translation(1, 2, 3)
    # Scale by 2, turn +90 degrees about z ((x, y) -> (-y, x)), then translate.
    s = 2 * SQUARE_VERTICES
    expected = np.stack([-s[:, 1], s[:, 0], s[:, 2]], axis=1) + [1, 2, 3]
    np.testing.assert_allclose(square.get_rest_positions(), expected, atol=1e-6)
    # The array is a new copy each time.
    first = square.get_rest_positions()
    first[:] = 0
    np.testing.assert_allclose(square.get_rest_positions(), expected, atol=1e-6)


def test_auto_scaling(solver):
    big = solver.create_world_data_from_array("big", 3 * SQUARE_VERTICES, SQUARE_TRIANGLES)
    big.set_auto_scaling(True)
    span = np.ptp(big.get_rest_positions(), axis=0).max()
    assert span == pytest.approx(0.5, rel=1e-6)
    # set_scale undoes and re-applies the scaling: the span stays 0.5 m.
    big.set_scale(4)
    assert np.ptp(big.get_rest_positions(), axis=0).max() == pytest.approx(0.5, rel=1e-6)
    big.set_scale(1).set_auto_scaling(enabled=False)
    np.testing.assert_allclose(big.get_rest_positions(), 3 * SQUARE_VERTICES, rtol=1e-6)


def test_refused_scale_leaves_the_object_unchanged(solver):
    w = solver.create_world_data_from_array("big", 3 * SQUARE_VERTICES, SQUARE_TRIANGLES).set_auto_scaling(True)
    before = w.get_rest_positions()
    with pytest.raises(RuntimeError):
        w.set_scale(float("inf"))
    assert w.get_rest_scale() == [1.0, 1.0, 1.0]
    np.testing.assert_array_equal(w.get_rest_positions(), before)


COMMON = {"contact_offset": 0.0, "mass": 0.0, "density": 1000.0, "d_hat": f32(0.001), "friction_mu": 0.5}
MATERIAL_DEFAULTS = {
    "cloth": {**COMMON, "alternative": 0, "is_shell": True, "stretch_model": "FEM_BW98",
              "bending_model": "DihedralAngle", "thickness": f32(0.001), "youngs_modulus": 1e6,
              "poisson_ratio": f32(0.35), "area_bending_stiffness": f32(0.05)},
    "tet": {**COMMON, "alternative": 1, "is_shell": False, "model": "Spring", "youngs_modulus": 1e6,
            "poisson_ratio": f32(0.35)},
    "rigid": {**COMMON, "alternative": 2, "is_shell": True, "model": "Orthogonality", "is_solid": True,
              "thickness": f32(0.001), "stiffness": 1e6},
    "rod": {**COMMON, "alternative": 3, "is_shell": True, "model": "Spring", "radius": f32(0.001),
            "bending_stiffness": 1e4, "twisting_stiffness": 1e4},
}
SIM_TYPE = {"cloth": qrl_py.Cloth, "tet": qrl_py.Tetrahedral, "rigid": qrl_py.Rigid, "rod": qrl_py.Rod}

# (setter, keyword arguments, fields that differ from the setter's defaults)
MATERIAL_CASES = [
    ("cloth", {}, {}),
    ("tet", {}, {}),
    ("rigid", {}, {}),
    ("rod", {}, {}),
    ("cloth", {"stretch_model": "Spring", "bending_model": "QuadraticBending", "thickness": 0.002,
               "youngs_modulus": 5e5, "poisson_ratio": 0.3, "area_bending_stiffness": 0.1, "d_hat": 0.004,
               "contact_offset": 0.002},
     {"stretch_model": "Spring", "bending_model": "QuadraticBending", "thickness": f32(0.002),
      "youngs_modulus": 5e5, "poisson_ratio": f32(0.3), "area_bending_stiffness": f32(0.1),
      "d_hat": f32(0.004), "contact_offset": f32(0.002)}),
    ("cloth", {"stretch_model": "fem", "bending_model": ""}, {}),
    ("tet", {"model": "nonsense"}, {}),
    ("tet", {"model": "StableNeoHookean", "density": 500, "mass": 2}, {"model": "StableNeoHookean",
                                                                       "density": 500.0, "mass": 2.0}),
    ("rigid", {"model": "ARAP", "stiffness": 1e7, "thickness": 0.01},
     {"model": "ARAP", "stiffness": 1e7, "thickness": f32(0.01)}),
    ("rigid", {"model": "orthogonality"}, {}),
    ("rod", {"d_hat": 0.002, "contact_offset": 0.01}, {"d_hat": f32(0.002), "contact_offset": f32(0.01)}),
    ("rod", {"model": "Empty", "radius": 0.005, "bending_stiffness": 1, "twisting_stiffness": 2},
     {"model": "Empty", "radius": f32(0.005), "bending_stiffness": 1.0, "twisting_stiffness": 2.0}),
]


@pytest.mark.parametrize("kind, kwargs, changed", MATERIAL_CASES)
def test_material_setters(square, kind, kwargs, changed):
    square.set_physics_material_rod()  # a previous material is replaced whole
    assert getattr(square, f"set_physics_material_{kind}")(**kwargs) is square
    record = support.record_fields(square)
    assert record["simulation_type"] == SIM_TYPE[kind]
    assert record["material"] == {**MATERIAL_DEFAULTS[kind], **changed}


def test_material_setter_refuses_friction_argument(square):
    with pytest.raises(TypeError):
        square.set_physics_material_cloth(friction_mu=0.1)


def test_fixed_points_by_indices(square):
    assert square.add_fixed_point_by_indices(np.array([3, -1, 3])) is square
    square.add_fixed_point_by_indices([0, 1], stiffness=5)
    square.add_fixed_point_by_indices(np.array([2.0, -7.0]))  # floats are cast
    assert square.get_fixed_point_indices() == [3, 3, 0, 1, 2]
    record = support.record_fields(square)
    # Without a stiffness a pin gets the scene loader's 1e6; a given one is kept.
    assert record["fixed_point_stiffness"] == [1e6, 1e6, 5.0, 5.0, 1e6]
    assert record["num_fixed_point_animations"] == 0


@pytest.mark.parametrize("indices, error, message", [
    (np.zeros((2, 2), dtype=np.int32), RuntimeError, "indices must be a 1-D array of ints"),
    (np.int32(1), RuntimeError, "indices must be a 1-D array of ints"),
    (np.array([0, 4]), RuntimeError, "Cannot pin vertex 4 of mesh 'square': it has only 4 vertices."),
    (np.array([1, 2**31 - 1]), RuntimeError, "Cannot pin vertex 2147483647"),
    (["a"], TypeError, None),
])
def test_fixed_points_by_indices_refused(square, indices, error, message):
    square.add_fixed_point_by_indices([1])
    with pytest.raises(error) as raised:
        square.add_fixed_point_by_indices(indices)
    if message:
        assert str(raised.value).startswith(message)
    assert square.get_fixed_point_indices() == [1]  # nothing of a refused call is kept


@pytest.mark.parametrize("method, kwargs, pinned", [
    ("Left", {}, [0, 3]),            # x < range
    ("Right", {"range": 0.5}, [1, 2]),
    ("Front", {}, [0, 1]),           # z < range
    ("Back", {}, [2, 3]),
    ("Up", {}, []),                  # the flat y axis normalises to 0: never above 1 - range
    ("Down", {}, [0, 1, 2, 3]),
    ("LeftBack", {"range": 0.5}, [0]),  # x < range and z < range
    ("Top", {}, [0, 1, 2, 3]),       # an unknown name selects every vertex
    ("", {}, [0, 1, 2, 3]),
])
def test_fixed_points_by_method(square, method, kwargs, pinned):
    assert square.add_fixed_point_by_method(method, stiffness=3, **kwargs) is square
    assert square.get_fixed_point_indices() == pinned
    record = support.record_fields(square)
    assert record["fixed_point_stiffness"] == [3.0] * len(pinned)
    assert record["num_fixed_point_animations"] == len(pinned)
    square.add_fixed_point_by_method(method, **kwargs)  # the scene loader's stiffness by default
    assert support.record_fields(square)["fixed_point_stiffness"] == [3.0] * len(pinned) + [1e6] * len(pinned)


@pytest.mark.parametrize("method", ["None", "FromIndices", "FromFunction"])
def test_fixed_points_by_method_refuses_sourceless_methods(square, method):
    with pytest.raises(RuntimeError, match=f"Fixed-point method '{method}' is not a region"):
        square.add_fixed_point_by_method(method)
    assert square.get_fixed_point_indices() == []


def test_const_world_data_is_a_registered_copy(solver, square):
    square.add_fixed_point_by_method("Left").set_translation(0, 1, 0).set_scale(3)
    assert [solver.register_world_data(square) for _ in range(3)] == [0, 1, 2]
    view = solver.get_object_by_registration_id(2)
    assert isinstance(view, qrl_py.ConstWorldData)
    assert view.get_registration_index() == 2 and square.get_id() == UINT_ALL_ONES
    for getter in ["get_name", "get_fixed_point_indices", "get_rest_translation", "get_rest_rotation",
                   "get_rest_scale"]:
        assert getattr(view, getter)() == getattr(square, getter)()
    np.testing.assert_array_equal(view.get_rest_positions(), square.get_rest_positions())
    # Later changes of the script's object do not reach the registered copy, nor do later
    # registrations invalidate the view.
    square.set_name("changed").set_translation(5, 5, 5)
    solver.register_world_data(square)
    assert view.get_name() == "square" and view.get_rest_translation() == [0.0, 1.0, 0.0]
    assert solver.get_object_by_registration_id(3).get_name() == "changed"
    assert not hasattr(view, "set_name")
