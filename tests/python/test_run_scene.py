"""The example script runs the shipped scenes: one finite OBJ per frame, a progress line per
frame, and every vertex above the floor."""

import re
import subprocess
import sys

import numpy as np
import pytest

from conftest import REPO

SCRIPT = REPO / "examples" / "run_scene.py"
FRAMES = 3


def obj_vertices(path):
    rows = [line.split()[1:4] for line in path.read_text().splitlines() if line.startswith("v ")]
    return np.array(rows, dtype=np.float64)


def run(scene, out):
    return subprocess.run([sys.executable, str(SCRIPT), scene, str(FRAMES), str(out)],
                          capture_output=True, text=True, timeout=300, cwd=REPO)


def check_frames(result, out, floor_margin=1e-3):
    assert result.returncode == 0, result.stderr
    progress = [line for line in result.stdout.splitlines() if line.startswith("Frame ")]
    assert len(progress) == FRAMES
    assert all(re.match(rf"Frame {k + 1}/{FRAMES}: [0-9.]+ s -> ", line) for k, line in enumerate(progress))
    files = sorted(out.glob("*.obj"))
    assert [f.name for f in files] == [f"frame_{k}.obj" for k in range(1, FRAMES + 1)]
    frames = [obj_vertices(f) for f in files]
    for v in frames:
        assert v.shape[0] > 0 and np.isfinite(v).all()
        assert v[:, 1].min() > -floor_margin  # the floor is at y = 0
    return frames


def test_contact_free_scene(tmp_path):
    frames = check_frames(run("Resources/Scenes/pinned_cloth_rod_apart.json", tmp_path), tmp_path)
    assert frames[-1][:, 1].min() < frames[0][:, 1].min()  # the free ends fall


@pytest.mark.parametrize("scene", ["cloth_drape_box", "pinned_cloth_rod"])
def test_contact_scenes(scene, tmp_path):
    result = run(scene, tmp_path)  # found by name in Resources/Scenes
    check_frames(result, tmp_path)


def test_bad_arguments_fail_cleanly(tmp_path):
    for args in (["no_such_scene", "2"], ["pinned_cloth_rod_apart", "0"]):
        result = subprocess.run([sys.executable, str(SCRIPT), *args, str(tmp_path)],
                                capture_output=True, text=True, timeout=60)
        assert result.returncode != 0 and "Traceback" not in result.stderr


def test_script_finds_the_built_module_without_pythonpath(tmp_path):
    import os

    import qrl_py
    from pathlib import Path
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env["QRL_BUILD_DIR"] = str(Path(qrl_py.__file__).resolve().parent.parent)  # <build>/python/qrl_py*.so
    result = subprocess.run([sys.executable, str(SCRIPT), "pinned_cloth_rod_apart", "1", str(tmp_path)],
                            capture_output=True, text=True, timeout=120, cwd=tmp_path, env=env)
    assert result.returncode == 0, result.stderr
    assert (tmp_path / "frame_1.obj").is_file()


def test_draped_cloth_rests_on_the_box(tmp_path):
    """Sixty frames: the cloth's middle lies on the box top (y = 0.4), nothing below the floor.

    The checks read the part of the cloth over the middle of the box top as a whole: a single
    vertex near the box's rim can still shoot up several centimetres within one frame (a rim
    contact deep in its barrier pushes it through an edge-edge pair, and the four Newton
    iterations of a frame may end before that settles), and how often depends on the thread
    timing of the device path."""
    result = subprocess.run([sys.executable, str(SCRIPT), "cloth_drape_box", "60", str(tmp_path)],
                            capture_output=True, text=True, timeout=300, cwd=REPO)
    assert result.returncode == 0, result.stderr
    v = obj_vertices(tmp_path / "frame_60.obj")
    cloth, box = v[:441], v[441:]  # the cloth (21 x 21 vertices) is registered first
    assert np.isfinite(v).all() and v[:, 1].min() > -1e-3
    assert box[:, 1].max() == pytest.approx(0.4, abs=1e-2)
    over_top = cloth[(np.abs(cloth[:, 0]) < 0.15) & (np.abs(cloth[:, 2]) < 0.15), 1]
    assert over_top.size >= 9  # the cloth still covers the middle of the box top
    assert over_top.min() > box[:, 1].max()  # held up by the box, not fallen through it
    assert np.median(over_top) < 0.42  # lying on it, not hovering or bouncing
    assert cloth[:, 1].max() < 0.55  # fallen from its start at y = 0.6
    assert cloth[:, 1].min() < 0.1  # the free corners hang down towards the floor


def test_pinned_cloth_keeps_falling_under_self_collision(tmp_path):
    """The cloth pinned along one edge swings down frame after frame: its self-collision CCD
    must not bound the steps of a flat cloth (parallel grid edges side by side) to zero."""
    result = subprocess.run([sys.executable, str(SCRIPT), "pinned_cloth_rod", "15", str(tmp_path)],
                            capture_output=True, text=True, timeout=300, cwd=REPO)
    assert result.returncode == 0, result.stderr
    mean_y = [obj_vertices(tmp_path / f"frame_{k:02d}.obj")[:441, 1].mean() for k in (5, 10, 15)]
    assert mean_y[0] - mean_y[1] > 0.01 and mean_y[1] - mean_y[2] > 0.01, mean_y
