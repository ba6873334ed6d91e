#!/usr/bin/env bash
# The one command that sets up, builds and runs every test: once in the optimised build
# and once more with AddressSanitizer and UndefinedBehaviorSanitizer, whose findings fail
# the run (the suite is clean under both).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# Debug information would put each build directory into ccache's key: without it, the
# packaging check's rebuild of the module (same commands, another directory) reuses the
# objects of the optimised build.
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-true}"
BUILD_DIR="${BUILD_DIR:-build}"
ASAN_BUILD_DIR="${ASAN_BUILD_DIR:-build-asan}"
JOBS="${JOBS:-$(nproc)}"
COMMON=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER_LAUNCHER=ccache
  -DPython_EXECUTABLE="$PWD/.venv/bin/python")

cmake -S . -B "$BUILD_DIR" "${COMMON[@]}" >/dev/null
cmake --build "$BUILD_DIR" -j"$JOBS"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j"$JOBS"

SANITIZE="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
# Line tables are all the sanitizers' reports need; full debug information of the
# instrumented code would make this build take half as long again. The benchmarks are not
# tests, and the optimised build already keeps them compiling.
cmake -S . -B "$ASAN_BUILD_DIR" "${COMMON[@]}" -DQRL_BUILD_BENCH=OFF -DCMAKE_CXX_FLAGS="$SANITIZE" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DCMAKE_EXE_LINKER_FLAGS="$SANITIZE" -DCMAKE_SHARED_LINKER_FLAGS="$SANITIZE" >/dev/null
cmake --build "$ASAN_BUILD_DIR" -j"$JOBS"
ASAN_OPTIONS="detect_leaks=1:abort_on_error=0" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  ctest --test-dir "$ASAN_BUILD_DIR" --output-on-failure -j"$JOBS"
