"""Packaging check run by ctest: builds the qrl_py wheel from the repository root with the
project's pyproject.toml (scikit-build-core, without build isolation, so it needs only the
packages of requirements.txt and the set-up's C++ libraries), then imports the module from
the unpacked wheel in a fresh interpreter.

Usage: python wheel_build_check.py <repository root> <scratch folder> [C++ compiler of the calling build]
"""

import os
import pathlib
import shutil
import subprocess
import sys
import zipfile


def main(root, scratch, compiler=None):
    root, scratch = pathlib.Path(root), pathlib.Path(scratch)
    shutil.rmtree(scratch, ignore_errors=True)
    wheels, unpacked = scratch / "wheels", scratch / "unpacked"
    env = dict(os.environ)
    env.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", "4")
    if shutil.which("ccache"):
        env.setdefault("CMAKE_CXX_COMPILER_LAUNCHER", "ccache")
    # The calling build's compiler (scikit-build-core would otherwise take Python's) and the
    # project's own build type: the compile commands equal that build's, so ccache (with
    # CCACHE_NOHASHDIR, as scripts/check.sh sets it) serves the library's objects from it
    # instead of compiling them a second time.
    if compiler:
        env["CXX"] = compiler
    subprocess.run([sys.executable, "-m", "pip", "wheel", str(root), "--no-build-isolation", "--no-deps",
                    "--disable-pip-version-check", "-q", "-w", str(wheels),
                    f"--config-settings=build-dir={scratch / 'build'}",
                    "--config-settings=cmake.build-type=RelWithDebInfo"], check=True, env=env)
    (wheel,) = wheels.glob("qrl_py-*.whl")
    with zipfile.ZipFile(wheel) as z:
        names = z.namelist()
        z.extractall(unpacked)
    modules = [n for n in names if n.startswith("qrl_py.") and n.endswith(".so")]
    assert len(modules) == 1 and all("/" not in n or ".dist-info/" in n for n in names), names
    out = subprocess.run([sys.executable, "-c", "import qrl_py; print(qrl_py.__file__); print(qrl_py.__doc__)"],
                         cwd=unpacked, env={"PYTHONPATH": str(unpacked)}, check=True, capture_output=True,
                         text=True).stdout.splitlines()
    assert pathlib.Path(out[0]).parent == unpacked, out
    assert out[1] == "Python bindings for basic NewtonSolver scene building (lightweight)", out
    print(f"1 passed, 0 failed: {wheel.name} builds and imports")


if __name__ == "__main__":
    main(*sys.argv[1:])
