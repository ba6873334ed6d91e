"""Shared fixtures of the qrl_py tests.

The module under test and the test-support module are found on PYTHONPATH (ctest sets it
to the build folders). The support module shows native records the Python API does not
expose and reaches the native version gate.
"""

import gc
import pathlib

import numpy as np
import pytest

import qrl_py

REPO = pathlib.Path(__file__).resolve().parents[2]
UINT_ALL_ONES = 4294967295

# A unit square in the y = 0 plane: four vertices, two triangles, five edges.
SQUARE_VERTICES = np.array([[0, 0, 0], [1, 0, 0], [1, 0, 1], [0, 0, 1]], dtype=np.float64)
SQUARE_TRIANGLES = np.array([[0, 1, 2], [0, 2, 3]], dtype=np.int32)


def cloth_grid(n, size, y=0.0):
    """An n x n grid of vertices spanning size x size in the plane at height y, two triangles
    per cell; vertex j*n + i lies at (i * size / (n - 1), y, j * size / (n - 1))."""
    xs = np.linspace(0.0, size, n)
    vertices = np.array([[x, y, z] for z in xs for x in xs])
    triangles = []
    for j in range(n - 1):
        for i in range(n - 1):
            a = j * n + i
            triangles += [[a, a + 1, a + n + 1], [a, a + n + 1, a + n]]
    return vertices, np.array(triangles, dtype=np.int32)


def f32(x):
    """The single-precision value of x, as Python sees a float property or argument."""
    return float(np.float32(x))


@pytest.fixture
def solver():
    return qrl_py.NewtonSolver()


@pytest.fixture
def square(solver):
    return solver.create_world_data_from_array("square", SQUARE_VERTICES, SQUARE_TRIANGLES)


@pytest.fixture
def fresh_config():
    """The process-wide SceneParams, newly created with its defaults by a new solver."""
    gc.collect()  # drop solvers left by earlier tests so that a fresh record is created
    return qrl_py.NewtonSolver().get_config()
