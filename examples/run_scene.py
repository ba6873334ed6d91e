#!/usr/bin/env python3
"""Run a JSON scene for a number of frames and write one OBJ file per frame.

    python examples/run_scene.py Resources/Scenes/pinned_cloth_rod_apart.json 10 out/

The scene may be given as a path or as a name in Resources/Scenes. The qrl_py module is
imported from the environment when it is installed there, otherwise from the build folder
(build/python, or $QRL_BUILD_DIR/python).
"""

import argparse
import os
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
SCENES = REPO / "Resources" / "Scenes"


def import_qrl_py():
    try:
        import qrl_py
        return qrl_py
    except ImportError:
        pass
    build = Path(os.environ.get("QRL_BUILD_DIR", REPO / "build")) / "python"
    sys.path.insert(0, str(build))
    try:
        import qrl_py
    except ImportError as error:
        sys.exit(f"qrl_py is neither installed nor built in {build} ({error}); "
                 "build it with `cmake --build build` or install it with `pip install .`")
    return qrl_py


def resolve_scene(text):
    path = Path(text)
    for candidate in (path, SCENES / path, SCENES / f"{text}.json"):
        if candidate.is_file():
            return candidate
    sys.exit(f"Scene not found: {text} (looked as a path and in {SCENES})")


def positive_int(text):
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError("the frame count must be at least 1")
    return value


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("scene", help="JSON scene file, or a scene name in Resources/Scenes")
    parser.add_argument("frames", type=positive_int, help="number of frames to simulate")
    parser.add_argument("output", help="folder for the per-frame OBJ files (created if needed)")
    parser.add_argument("--cpu", action="store_true", help="step on the host path instead of the device path")
    args = parser.parse_args(argv)

    scene = resolve_scene(args.scene)
    output = Path(args.output)
    output.mkdir(parents=True, exist_ok=True)
    qrl_py = import_qrl_py()

    solver = qrl_py.NewtonSolver()
    solver.load_scene_from_json(str(scene))
    if solver.num_meshes() == 0:
        sys.exit(f"Scene {scene} holds no usable object")
    step = solver.physics_step_cpu if args.cpu else solver.physics_step_gpu
    try:
        solver.init_device()
        solver.init_solver()
        print(f"Scene {scene.name}: {solver.num_meshes()} objects ({', '.join(solver.get_mesh_names())})",
              flush=True)
        width = len(str(args.frames))
        for frame in range(1, args.frames + 1):
            start = time.perf_counter()
            step()
            seconds = time.perf_counter() - start
            path = output / f"frame_{frame:0{width}d}.obj"
            solver.save_sim_result(str(path))
            print(f"Frame {frame}/{args.frames}: {seconds:.3f} s -> {path}", flush=True)
    except RuntimeError as error:
        sys.exit(f"Simulation stopped: {error}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
