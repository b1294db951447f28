#!/usr/bin/env bash
# Makes bench/.venv-peers: the benchmark's own environment for the tools a
# user would pick instead of ours (PyQUBO, the Amplify SDK), timed as black
# boxes by bench/roads.py. Nothing of theirs goes into the project's .venv, and
# nothing in src/ or tests/ imports them. dimod and numpy are pinned to the
# versions of the project's environment, so that the dimod models built on
# both sides are built by the same library.
set -euo pipefail
bench=$(cd "$(dirname "$0")/.." && pwd)
source "$bench/../scripts/venv.sh"   # the project's .venv, for the versions
versions=$(python3 -c 'import dimod, numpy; print(f"dimod=={dimod.__version__} numpy=={numpy.__version__}")')
peers="$bench/.venv-peers"
if ! "$peers/bin/python" -c '' >/dev/null 2>&1; then
  rm -rf "$peers"
  python3 -m venv "$peers"
fi
"$peers/bin/python" -m pip install --disable-pip-version-check -q $versions pyqubo amplify
"$peers/bin/python" -c 'import importlib.metadata as m; print(*(f"{p} {m.version(p)}" for p in ("pyqubo", "amplify", "dimod", "numpy")))'
