#!/usr/bin/env bash
# Builds every extension module with AddressSanitizer + UndefinedBehaviorSanitizer
# and runs the whole test suite against that build (in the project's .venv).
#
# The in-place modules under src/ are left alone: the sources, the package and
# the tests are copied into a scratch tree (KVX_SANITIZE_DIR, default
# build/sanitize), the modules are built in place there, and pytest runs from
# that tree. The interpreter itself is not instrumented, so the ASan runtime is
# preloaded; PYTHONMALLOC=malloc routes Python's own allocations through it so
# that overruns of objects are caught too. Leak detection is off: the
# interpreter keeps memory alive at exit by design (tests/robustness checks
# leaks of our own with tracemalloc instead).
#
#   bash scripts/sanitize.sh [pytest arguments]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
source scripts/venv.sh
root=$(pwd)
work=${KVX_SANITIZE_DIR:-build/sanitize}
mkdir -p "$work"
work=$(cd "$work" && pwd)
tree="$work/tree"

# Fresh copy of what the build and the tests read (not build/ nor the .so files).
rm -rf "$tree"
mkdir -p "$tree"
cp -r CMakeLists.txt pyproject.toml cmake csrc src tests examples "$tree/"
find "$tree/src" \( -name '*.so' -o -name '__pycache__' \) -prune -exec rm -rf {} +

cxx=${CXX:-c++}
runtime=$("$cxx" -print-file-name=libasan.so)
if [ ! -e "$runtime" ]; then
  echo "sanitize.sh: the ASan runtime of $cxx was not found ($runtime)" >&2
  exit 2
fi

generator=()
if command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi
cmake -S "$tree" -B "$work/build" "${generator[@]}" -DKVX_INPLACE=ON -DKVX_SANITIZE=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$cxx" \
  -DPython_EXECUTABLE="$(command -v python3)" >/dev/null
cmake --build "$work/build" -j "${KVX_JOBS:-$(nproc)}"

cd "$tree"
export LD_PRELOAD="$runtime${LD_PRELOAD:+:$LD_PRELOAD}"
export PYTHONMALLOC=malloc
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:strict_init_order=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
export PYTHONPATH="$tree/src"
# The robustness tests start subprocesses; they inherit this environment.
exec python3 -m pytest -q -p no:cacheprovider tests "$@"
