#!/usr/bin/env bash
# Sets a Debian machine up to build, run and test npu_compiler, from a fresh clone:
#
#     tools/setup.sh [VENV]
#
# 1. The Debian packages the build and the tests need and a fresh system lacks: the C++
#    compiler, Python's headers and venv module, Graphviz (the graph drawings), doctest
#    (the C++ core tests) and ccache. They are installed when the script may (run as root,
#    or with sudo); otherwise it names them and stops.
# 2. With VENV, a virtual environment there (made unless it exists); the Python packages
#    then go into it, else into the Python on PATH (an active venv, a CI image's Python).
# 3. The pinned Python packages of requirements.txt (CMake and Ninja among them), the
#    package built and installed (--no-build-isolation, so that a later build reuses the
#    build tree), and the bundled example compiled into example.bin as a first check.
#
# The build runs as many compile jobs as Ninja chooses (the cores and two more) unless
# CMAKE_BUILD_PARALLEL_LEVEL says otherwise; NPU_WERROR=ON (as CI sets it) makes the
# compiler's warnings errors. Each step starts with one "[INFO] n/5" line
# (pip runs quietly, so the build's line says how long it is expected to take).
set -euo pipefail
cd "$(dirname "$0")/.."

python=${PYTHON:-python3}
command -v "$python" >/dev/null || { echo "[ERROR] no $python on PATH: install CPython 3.11 (Debian: python3)" >&2; exit 1; }

need=()
command -v c++ >/dev/null || need+=(g++)
"$python" - <<'EOF' || need+=(python3-dev)
import os, sysconfig
raise SystemExit(not os.path.isfile(os.path.join(sysconfig.get_paths()["include"], "Python.h")))
EOF
if [ $# -gt 0 ] && [ ! -x "$1/bin/python" ]; then
  "$python" -c "import ensurepip" 2>/dev/null || need+=(python3-venv)
fi
command -v dot >/dev/null || need+=(graphviz)
[ -f /usr/include/doctest/doctest.h ] || need+=(doctest-dev)
command -v ccache >/dev/null || need+=(ccache)

echo "[INFO] 1/5 Debian packages: checking for g++, Python's headers and venv, Graphviz, doctest, ccache"
if [ ${#need[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    as_root=()
  elif command -v sudo >/dev/null && sudo -n true 2>/dev/null; then
    as_root=(sudo)
  else
    echo "[ERROR] these Debian packages are missing: ${need[*]}; install them as root" \
         "(apt-get install ${need[*]}) and run $0 again" >&2
    exit 1
  fi
  echo "[INFO] installing ${need[*]}"
  "${as_root[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq "${need[@]}" >/dev/null
fi

if [ $# -gt 0 ]; then
  [ -x "$1/bin/python" ] || { echo "[INFO] making the virtual environment $1"; "$python" -m venv "$1"; }
  python="$1/bin/python"
fi

echo "[INFO] 2/5 Python packages: the pinned versions of requirements.txt (about 3 GB; TensorFlow and torch" \
     "are most of it)"
"$python" -m pip install -q -r requirements.txt
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(( $(nproc) + 2 ))}
echo "[INFO] 3/5 building the C++ modules with $jobs compile jobs: from nothing about 30 minutes of compile" \
     "work (121 s measured on a 15-core x86-64 machine with 17 jobs, ccache cold), so about 2 minutes with 17" \
     "jobs and 10 with three (less with a warm ccache, more on a busy machine); nothing is printed until it ends"
started=$(date +%s)
# --config-settings in full: Debian 12's venv carries pip 23.0, which has no -C for it
"$python" -m pip install -q --no-build-isolation --config-settings=cmake.define.NPU_WERROR="${NPU_WERROR:-OFF}" .
echo "[INFO] 4/5 installed $("$python" -m pip show npu_compiler 2>/dev/null | sed -n 's/^Version: /npu_compiler /p')" \
     "into $("$python" -c 'import sys; print(sys.prefix)') (built in $(( $(date +%s) - started )) s)"
# the venv's scripts (npuc, cmake, ninja) are found without activating it
PATH="$(dirname "$("$python" -c 'import sys; print(sys.executable)')"):$PATH"
echo "[INFO] 5/5 compiling the bundled example into example.bin"
npuc --example -o example.bin
