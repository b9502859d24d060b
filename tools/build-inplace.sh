#!/usr/bin/env bash
# Builds every module into the source tree, for testing a work tree without
# installing it:  tools/build-inplace.sh && PYTHONPATH=$PWD pytest tests
set -euo pipefail
cd "$(dirname "$0")/.."
python3 -c "import pybind11" 2>/dev/null || python3 -m pip install -q pybind11
cmake -S . -B build/inplace -G Ninja -DNPU_INPLACE=ON -DCMAKE_BUILD_TYPE=Release -DNPU_WERROR="${NPU_WERROR:-OFF}" \
  -DPython_EXECUTABLE="$(command -v python3)" -Dpybind11_DIR="$(python3 -m pybind11 --cmakedir)" >/dev/null
cmake --build build/inplace -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
