"""Whole scenes stepped from Python with the default settings: pins given without a stiffness
hold, and what one Newton iteration with global CCD costs an object far from any contact."""

import gc

import numpy as np
import pytest

import qrl_py
from conftest import REPO, cloth_grid

CUBE = str(REPO / "Resources/InputMesh/cube.obj")
STEPS = ["physics_step_gpu", "physics_step_cpu"]


def new_solver():
    """A solver on the process-wide settings, created afresh with their defaults (quiet logs)."""
    gc.collect()  # drop earlier solvers so that the shared settings start from their defaults
    solver = qrl_py.NewtonSolver()
    config = solver.get_config()
    config.print_pcg_info = False
    config.print_collision_info = False
    return solver


# Two corners of a 30 x 30 grid (vertices 0 and 29), pinned by index or by region name.
PIN_CORNERS = {
    "by indices": lambda w: w.add_fixed_point_by_indices([0, 29]),
    "by method": lambda w: w.add_fixed_point_by_method("LeftBack").add_fixed_point_by_method("RightBack"),
}


@pytest.mark.parametrize("pin", PIN_CORNERS, ids=list(PIN_CORNERS))
@pytest.mark.parametrize("step", STEPS)
def test_pins_with_default_stiffness_hold_a_hanging_cloth(step, pin):
    solver = new_solver()
    vertices, triangles = cloth_grid(30, 0.3)
    cloth = solver.create_world_data_from_array("cloth", vertices, triangles).set_translation(0, 0.3, 0)
    PIN_CORNERS[pin](cloth)
    assert cloth.get_fixed_point_indices() == [0, 29]
    solver.register_world_data(cloth)
    solver.init_device()
    solver.init_solver()
    targets = solver.get_object_sim_result_by_registration_id(0)[0][[0, 29]]
    for frame in range(60):
        getattr(solver, step)()
        x = solver.get_object_sim_result_by_registration_id(0)[0]
        assert np.abs(x[[0, 29]] - targets).max() < 1e-3, f"frame {frame}"
    assert x[:, 1].min() < 0.3 - 0.2  # the rest of the cloth hangs down


def cube_drop(step, iterations, global_ccd=True, with_cloth=True, frames=30):
    """How far (m) a 0.2 m rigid cube falls in `frames` frames, 2 m beside a 20 x 20 cloth that
    starts 5 cm above the floor and lands on it (or alone)."""
    solver = new_solver()
    config = solver.get_config()
    config.nonlinear_iter_count = iterations
    config.use_global_ccd = global_ccd
    cube = (solver.create_world_data_from_file_path("cube", CUBE).set_physics_material_rigid()
            .set_scale(0.2).set_translation(2.15, 2.0, 0.15))
    cube_id = solver.register_world_data(cube)
    if with_cloth:
        vertices, triangles = cloth_grid(20, 0.3)
        solver.register_world_data(
            solver.create_world_data_from_array("cloth", vertices, triangles).set_translation(0, 0.05, 0))
    solver.init_device()
    solver.init_solver()
    start = solver.get_object_sim_result_by_registration_id(cube_id)[0][:, 1].mean()
    for _ in range(frames):
        getattr(solver, step)()
    return start - solver.get_object_sim_result_by_registration_id(cube_id)[0][:, 1].mean()


@pytest.mark.parametrize("step", STEPS)
def test_one_newton_iteration_with_global_ccd_slows_an_object_far_from_contact(step):
    free = cube_drop(step, 1, with_cloth=False)
    assert free == pytest.approx(0.94, abs=0.01)  # 30 damped implicit Euler frames of 1/60 s
    # With global CCD one time of impact bounds the step of every DOF, and one Newton iteration
    # per frame leaves no iteration to finish the cut step: while the cloth lands, the far cube
    # falls only about 0.66 m.
    ratio = cube_drop(step, 1) / free
    assert 0.6 < ratio < 0.8
    # More iterations complete the step; per-DOF CCD never cuts the cube's.
    assert cube_drop(step, 4) == pytest.approx(free, rel=1e-3)
    assert cube_drop(step, 1, global_ccd=False) == pytest.approx(free, rel=1e-3)
