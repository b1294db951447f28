#!/usr/bin/env bash
# In-place developer build: compiles every extension module and places it next
# to its Python package under src/, so `PYTHONPATH=src python3 ...` uses it.
# Python, CMake and Ninja are those of the project's virtual environment .venv
# (set up by scripts/setup.sh, which runs first when .venv is missing).
# Extra arguments go to the CMake configure step (e.g. -DKVX_SANITIZE=ON).
# KVX_BUILD_DIR picks the build folder, KVX_TARGETS limits the build to some
# targets (the dotted module path with dots as underscores), KVX_JOBS the jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ ! -x .venv/bin/cmake ]; then bash scripts/setup.sh; fi
source scripts/venv.sh
build_dir=${KVX_BUILD_DIR:-build/inplace}
generator=()
if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  if command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi
elif grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$' "$build_dir/CMakeCache.txt"; then
  # A build folder configured before keeps the ninja it found then otherwise.
  generator=(-DCMAKE_MAKE_PROGRAM="$(command -v ninja)")
fi
# Configure every time: it is quick and picks up modules whose sources are new.
cmake -S . -B "$build_dir" "${generator[@]}" -DKVX_INPLACE=ON \
  -DCMAKE_BUILD_TYPE="${KVX_BUILD_TYPE:-Release}" \
  -DPython_EXECUTABLE="$(command -v python3)" "$@" >/dev/null
targets=()
for t in ${KVX_TARGETS:-}; do targets+=(--target "$t"); done
cmake --build "$build_dir" -j "${KVX_JOBS:-$(nproc)}" "${targets[@]}"
