"""SceneParams: every property's type, access and default; reference semantics of the
record, of gravity and floor; the three methods."""

import gc

import pytest

import qrl_py
from conftest import f32

QS = qrl_py.QuasiStaticInertiaMode
RW, RO = "rw", "ro"

# (name, type, access, default) for every field that has a Python property, in record order.
PROPERTIES = [
    ("prp_debug", bool, RW, False),
    ("prp_profile_output_dir", str, RW, ""),
    ("use_gpu", bool, RW, True),
    ("fix_scene", bool, RW, False),
    ("use_energy_linesearch", bool, RW, False),
    ("use_ccd_linesearch", bool, RW, True),
    ("use_global_ccd", bool, RW, True),
    ("use_quasi_static_mode", bool, RW, False),
    ("use_static_mode", bool, RW, False),
    ("qs_inertia_mode", QS, RW, QS.HessianOnly),
    ("print_system_energy", bool, RW, False),
    ("print_pcg_info", bool, RW, True),
    ("print_collision_info", bool, RW, True),
    ("use_floor", bool, RW, True),
    ("use_self_collision", bool, RW, True),
    ("ignore_near_zero_dist_pairs", bool, RW, True),
    ("use_untangling", bool, RW, False),
    ("use_gpu_untangling", bool, RW, False),
    ("use_untangling_ICM", bool, RW, False),
    ("use_untangling_GIA", bool, RW, False),
    ("use_untangling_PRP", bool, RW, False),
    ("accumulate_ICM_correction", bool, RW, True),
    ("GIA_use_EF_response", bool, RW, True),
    ("PRP_direction_optimization_iterations", int, RW, 0),
    ("untangling_response_depth", float, RW, 0.003),
    ("untangling_process_contours_count", int, RW, 256),
    ("PRP_cpu_contour_batch_size", int, RW, 32),
    ("PRP_use_intrinsic_contour_side_candidates", bool, RW, True),
    ("PRP_intrinsic_tau", float, RW, 0.25),
    ("PRP_use_blended_intrinsic_coordinates", bool, RW, False),
    ("PRP_intrinsic_blend_weight", float, RW, 0.5),
    ("PRP_use_rest_geodesic_distance_for_intrinsic_candidates", bool, RW, True),
    ("PRP_use_deformed_boundary_distance_for_intrinsic_candidates", bool, RW, True),
    ("PRP_solid_interior_adjacency", bool, RW, True),
    ("PRP_solid_interior_adjacency_all_meshes", bool, RW, False),
    ("PRP_solid_interior_adjacency_normal_eps", float, RW, 1e-4),
    ("PRP_solid_interior_adjacency_dist_eps", float, RW, 1e-5),
    ("pcg_lm_adaptive", bool, RW, True),
    ("pcg_lm_escalation_factor", float, RW, 0.1),
    ("consistent_solve", bool, RW, False),
    ("output_per_frame", bool, RW, False),
    ("output_per_iteration", bool, RW, False),
    ("scene_id", int, RW, 0),
    ("load_state_frame", int, RW, 0),
    ("num_substep", int, RO, 1),
    ("nonlinear_iter_count", int, RW, 1),
    ("pcg_iter_count", int, RW, 100),
    ("current_frame", int, RW, 0),
    ("current_nonlinear_iter", int, RO, 0),
    ("current_pcg_it", int, RO, 0),
    ("current_substep", int, RO, 0),
    ("collect_iteration_debug", bool, RW, True),
    ("collision_detection_frequece", int, RW, 1),
    ("contact_energy_type", int, RW, 1),
    ("implicit_dt", float, RW, 1 / 60),
    ("explicit_dt", float, RW, 1e-4),
    ("dt", float, RO, 1 / 60),
    ("stiffness_bending_ui", float, RW, 1.0),
    ("stiffness_collision", float, RW, 1e8),
    ("stiffness_untangling", float, RW, 1e8),
    ("stiffness_dirichlet", float, RW, 1e9),
    ("damping_rate", float, RW, 2.0),
    ("d_hat", float, RW, 0.001),
    ("gravity", qrl_py.Float3, RW, (0.0, -9.8, 0.0)),
    ("floor", qrl_py.Float3, RW, (0.0, 0.0, 0.0)),
]

# A value different from every default, and values the property must refuse with TypeError.
NEW_VALUE = {bool: None, int: 4294967295, float: 0.1, QS: QS.Full, str: "profile/out"}
# Counts with a range take the largest value inside it instead (test_bad_input.py refuses the
# values outside).
NEW_COUNT = {"PRP_direction_optimization_iterations": 100, "untangling_process_contours_count": 8388608,
             "PRP_cpu_contour_batch_size": 8388608}
REFUSED = {bool: ["yes"], int: [-1, 1.5, 4294967296, "1"], float: ["0.1", None], QS: [2, "Full"], str: [None, 1]}


def xyz(v):
    return (v.x, v.y, v.z)


def test_properties_are_exactly_the_table():
    names = {n for n, value in vars(qrl_py.SceneParams).items() if isinstance(value, property)}
    assert names == {row[0] for row in PROPERTIES}
    # Fields without a Python property.
    assert not names & {"prp_debug_info", "inv_dt", "inv_dt_squared"}


@pytest.mark.parametrize("name, kind, access, default", PROPERTIES, ids=[r[0] for r in PROPERTIES])
def test_property(fresh_config, name, kind, access, default):
    params = fresh_config
    value = getattr(params, name)
    assert type(value) is kind
    if kind is float:
        assert value == f32(default)
    elif kind is qrl_py.Float3:
        assert xyz(value) == tuple(f32(c) for c in default)
    else:
        assert value == default

    if access == RO:
        with pytest.raises(AttributeError):
            setattr(params, name, value)
        assert getattr(params, name) == value
        return
    if kind is qrl_py.Float3:
        return  # covered by the reference tests below
    new = (not default) if kind is bool else NEW_COUNT.get(name, NEW_VALUE[kind])
    setattr(params, name, new)
    assert getattr(params, name) == (f32(new) if kind is float else new)
    for bad in REFUSED[kind]:
        with pytest.raises(TypeError):
            setattr(params, name, bad)
        assert getattr(params, name) == (f32(new) if kind is float else new)


def test_methods(fresh_config):
    params = fresh_config
    assert params.get_substep_dt() == params.implicit_dt == f32(1 / 60)
    params.update_dt(0.01)
    assert params.dt == f32(0.01)
    assert params.implicit_dt == f32(1 / 60) and params.get_substep_dt() == f32(1 / 60)
    params.implicit_dt = 0.02
    assert params.get_substep_dt() == f32(0.02)
    params.stiffness_bending_ui = 3.5
    assert params.get_bending_stiffness_scaling() == 3.5
    with pytest.raises(TypeError):
        params.update_dt(x=0.1)


def test_gravity_and_floor_refer_to_the_record(fresh_config):
    params = fresh_config
    params.gravity.y = 0.0
    assert xyz(params.gravity) == (0.0, 0.0, 0.0)

    floor = params.floor
    floor.y = -1.5
    assert params.floor.y == -1.5

    # Assigning a Float3 copies its components: the assigned object stays independent.
    g = qrl_py.Float3(1, 2, 3)
    params.gravity = g
    g.x = 9
    assert xyz(params.gravity) == (1.0, 2.0, 3.0)
    with pytest.raises(TypeError):
        params.gravity = (1, 2, 3)


def test_records_are_shared_and_kept_alive():
    # Solvers and references made here only (a fixture's value would outlive the test).
    gc.collect()
    first = qrl_py.NewtonSolver().get_config()
    assert first.current_frame == 0
    # Two solvers alive at once see one record.
    other = qrl_py.NewtonSolver().get_config()
    first.current_frame = 5
    assert other.current_frame == 5
    other.use_floor = False
    assert first.use_floor is False

    # A reference keeps its solver, and so the record, alive after every other handle is gone.
    gravity = first.gravity
    del first, other
    gc.collect()
    gravity.y = -1.0
    assert qrl_py.NewtonSolver().get_config().current_frame == 5
    assert qrl_py.NewtonSolver().get_config().gravity.y == -1.0

    # With the last reference gone the record dies; the next solver starts from the defaults.
    del gravity
    gc.collect()
    fresh = qrl_py.NewtonSolver().get_config()
    assert fresh.current_frame == 0 and fresh.gravity.y == f32(-9.8) and fresh.use_floor is True
