#!/usr/bin/env bash
# Installs what a fresh machine needs to build and test the project: the Debian
# packages of the C++ dependencies and a Python 3.13 virtual environment in .venv with the
# pinned packages of requirements.txt.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config
  libtbb-dev libspdlog-dev libfmt-dev libeigen3-dev libtinyobjloader-dev
  nlohmann-json3-dev libglm-dev libgtest-dev libbenchmark-dev
  libbullet-dev  # the broad-phase benchmark compares against its dynamic AABB tree
)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi

find_python313() {
  if command -v python3.13 >/dev/null 2>&1 && python3.13 -c 'import sys' >/dev/null 2>&1; then
    command -v python3.13; return 0
  fi
  if command -v pyenv >/dev/null 2>&1; then
    local root; root="$(pyenv root)"
    for d in "$root"/versions/3.13*/bin/python3.13; do
      [ -x "$d" ] && { echo "$d"; return 0; }
    done
  fi
  for d in "$HOME"/.pyenv/versions/3.13*/bin/python3.13 /usr/local/bin/python3.13 /usr/bin/python3.13; do
    [ -x "$d" ] && { echo "$d"; return 0; }
  done
  return 1
}

if [ ! -x .venv/bin/python ] || ! .venv/bin/python -c 'import sys; assert sys.version_info[:2] == (3, 13)' 2>/dev/null; then
  PY="$(find_python313)" || {
    echo "setup: error: no Python 3.13 interpreter found (looked for python3.13 on PATH and in pyenv versions)." >&2
    echo "setup: install Python 3.13 (for example with 'pyenv install 3.13') and run this script again." >&2
    exit 1
  }
  rm -rf .venv
  "$PY" -m venv .venv
fi

# The Python build and test packages are pinned in requirements.txt; they are installed
# again whenever that file changes (its copy in .venv records what was installed).
if ! cmp -s requirements.txt .venv/requirements.installed.txt; then
  .venv/bin/python -m pip install -q --disable-pip-version-check -r requirements.txt
  cp requirements.txt .venv/requirements.installed.txt
fi
echo "setup: ok ($(.venv/bin/python --version))"
