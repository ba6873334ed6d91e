"""Module import: the interpreter-version gate, the registered types, the enums, Float3,
MakeFixedPointsInterface and PyPRPDebugInfo."""

import ast
import os
import pickle
import shutil
import subprocess
import sys

import numpy as np
import pytest

import qrl_py
import qrl_py_test_support as support
from conftest import f32

MISMATCH = ("Python version mismatch: module was compiled for Python 3.13, but the interpreter "
            "version is incompatible: {}.")


@pytest.mark.parametrize("interpreter, accepted", [
    ("3.13.1 (main, Jan  1 2025, 00:00:00) [GCC 12.2.0]", True),
    ("3.13.0", True),
    ("3.13", True),
    ("3.13rc1", True),
    ("3.12.4", False),
    ("3.130", False),
    ("3.131.2", False),
    ("3.1", False),
    ("2.13.1", False),
    ("", False),
])
def test_version_gate(interpreter, accepted):
    expected = "" if accepted else MISMATCH.format(interpreter)
    assert support.python_version_mismatch("3.13", interpreter) == expected


def test_module_is_built_for_the_running_interpreter():
    assert support.compiled_python_version() == "3.13"
    assert support.python_version_mismatch(support.compiled_python_version(), sys.version) == ""


def test_registered_names_and_docstring():
    public = {name for name in dir(qrl_py) if not name.startswith("_")}
    assert public == {
        "MaterialType", "QuasiStaticInertiaMode", "MakeFixedPointsInterface", "WorldData",
        "ConstWorldData", "PyPRPDebugInfo", "Float3", "SceneParams",
        "Cloth", "Tetrahedral", "Rigid", "Rod",
    }
    # No free functions: every public name is a type or an exported enum member.
    assert all(isinstance(getattr(qrl_py, n), (type, qrl_py.MaterialType)) for n in public)
    assert qrl_py.__doc__ == "Python bindings for basic NewtonSolver scene building (lightweight)"


@pytest.mark.parametrize("cls", ["WorldData", "ConstWorldData", "SceneParams"])
def test_classes_without_python_constructor(cls):
    with pytest.raises(TypeError):
        getattr(qrl_py, cls)()


@pytest.mark.parametrize("enum, members", [
    (qrl_py.MaterialType, {"Cloth": 0, "Tetrahedral": 1, "Rigid": 2, "Rod": 3}),
    (qrl_py.QuasiStaticInertiaMode, {"Off": 0, "HessianOnly": 1, "Full": 2}),
])
def test_enum_members(enum, members):
    assert {name: int(value) for name, value in enum.__members__.items()} == members
    for name, value in members.items():
        member = getattr(enum, name)
        assert enum(value) == member and member.value == value and member.__index__() == value
        assert pickle.loads(pickle.dumps(member)) == member
        assert hash(member) == hash(enum(value))


def test_enum_module_exports():
    assert qrl_py.Rod is qrl_py.MaterialType.Rod
    assert int(qrl_py.MaterialType.Rigid) == 2
    assert qrl_py.MaterialType(3) == qrl_py.Rod
    assert not hasattr(qrl_py, "Off") and not hasattr(qrl_py, "Full")
    assert qrl_py.QuasiStaticInertiaMode.Off.value == 0


@pytest.mark.parametrize("args, text", [
    ((1, 2.5, -3), "Float3(1.000000, 2.500000, -3.000000)"),
    ((), "Float3(0.000000, 0.000000, 0.000000)"),
    ((0.1, 1e-7, 123456.5), "Float3(0.100000, 0.000000, 123456.500000)"),
])
def test_float3_repr(args, text):
    assert repr(qrl_py.Float3(*args)) == text


def test_float3_fields_and_positional_constructor():
    v = qrl_py.Float3(1, 2, 3)
    v.x, v.y, v.z = 0.1, -2, 7.5
    assert (v.x, v.y, v.z) == (f32(0.1), -2.0, 7.5)
    for kwargs in ({"x": 1, "y": 2, "z": 3}, {"x": 1}):
        with pytest.raises(TypeError):
            qrl_py.Float3(**kwargs)
    with pytest.raises(TypeError):
        qrl_py.Float3(1, 2)
    with pytest.raises(TypeError):
        v.x = "one"


def test_make_fixed_points_interface():
    request = qrl_py.MakeFixedPointsInterface()
    assert request.range == f32(0.001) == 0.0010000000474974513
    request.range = 0.25
    assert request.range == 0.25
    with pytest.raises(TypeError):
        request.method
    with pytest.raises(TypeError):
        request.method = 3


def test_prp_debug_info_snapshot(fresh_config):
    empty = support.prp_debug_snapshot(fresh_config)
    assert (empty.bool_stats, empty.uint_stats, empty.float_stats) == ({}, {}, {})
    assert (qrl_py.PyPRPDebugInfo().bool_stats, qrl_py.PyPRPDebugInfo().float_stats) == ({}, {})

    support.fill_prp_debug_info(fresh_config, {"converged": True, "fallback": False},
                                {"contours": 4294967295, "pairs": 7}, {"toi": 0.25})
    snap = support.prp_debug_snapshot(fresh_config)
    assert snap.bool_stats == {"converged": True, "fallback": False}
    assert snap.uint_stats == {"contours": 4294967295, "pairs": 7}
    assert snap.float_stats == {"toi": 0.25}
    assert type(snap.bool_stats["converged"]) is bool and type(snap.uint_stats["pairs"]) is int

    # A snapshot is detached: replacing or editing its dictionaries changes no later snapshot,
    # and later changes of the record do not reach it.
    snap.bool_stats = {"other": True}
    snap.uint_stats["pairs"] = 0
    again = support.prp_debug_snapshot(fresh_config)
    assert again.bool_stats == {"converged": True, "fallback": False} and again.uint_stats["pairs"] == 7
    support.fill_prp_debug_info(fresh_config, {}, {}, {})
    assert again.float_stats == {"toi": 0.25}


def test_prp_debug_info_dictionaries_are_references():
    info = qrl_py.PyPRPDebugInfo()
    stats = info.float_stats
    stats["x"] = 1.5
    assert info.float_stats == {"x": 1.5}


def other_interpreters():
    """CPython interpreters on this machine other than the one running the tests."""
    import glob
    found = {shutil.which("python3"), "/usr/bin/python3", *glob.glob("/root/.pyenv/versions/3.*/bin/python3")}
    return sorted(p for p in found if p and os.path.exists(p)
                  and not os.path.samefile(os.path.realpath(p), os.path.realpath(sys.executable)))


IMPORT_PROBE = """
import os, sys
sys.setdlopenflags(os.RTLD_LAZY)  # bind interpreter functions on first call, as the gate runs first
try:
    import qrl_py
    message = "IMPORTED"
except ImportError as error:
    message = str(error)
print(repr((message, sys.version)))
"""


def test_import_under_another_interpreter_is_refused(tmp_path):
    candidates = [p for p in other_interpreters()
                  if subprocess.run([p, "-c", "import sys; assert sys.version_info[:2] != (3, 13)"]).returncode == 0]
    if not candidates:
        pytest.skip("no interpreter other than Python 3.13 on this machine")
    # A suffix every interpreter accepts, so the other interpreter loads this very binary.
    shutil.copy(qrl_py.__file__, tmp_path / "qrl_py.so")
    for interpreter in candidates:
        out = subprocess.run([interpreter, "-c", IMPORT_PROBE], cwd=tmp_path, capture_output=True, text=True,
                             env=dict(os.environ, PYTHONPATH=str(tmp_path)), check=True).stdout
        message, version = ast.literal_eval(out)
        assert message == MISMATCH.format(version), interpreter
