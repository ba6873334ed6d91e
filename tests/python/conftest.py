"""Shared fixtures of the qrl_py tests.

The module under test and the test-support module are found on PYTHONPATH (ctest sets it
to the build folders). The support module stands in for the solver where the solver class
is not needed: it owns the process-wide scene parameters and creates scene objects with the
same native factories the solver's methods call.
"""

import gc
import pathlib

import numpy as np
import pytest

import qrl_py
import qrl_py_test_support as support

REPO = pathlib.Path(__file__).resolve().parents[2]
UINT_ALL_ONES = 4294967295

# A unit square in the y = 0 plane: four vertices, two triangles, five edges.
SQUARE_VERTICES = np.array([[0, 0, 0], [1, 0, 0], [1, 0, 1], [0, 0, 1]], dtype=np.float64)
SQUARE_TRIANGLES = np.array([[0, 1, 2], [0, 2, 3]], dtype=np.int32)


def f32(x):
    """The single-precision value of x, as Python sees a float property or argument."""
    return float(np.float32(x))


@pytest.fixture
def square():
    return support.create_world_data_from_array("square", SQUARE_VERTICES, SQUARE_TRIANGLES)


@pytest.fixture
def fresh_config():
    """The process-wide SceneParams, newly created with its defaults."""
    gc.collect()  # drop owners left by earlier tests so that a fresh record is created
    return support.SceneParamsOwner().get_config()
