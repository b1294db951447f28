#!/usr/bin/env bash
# Sets up, builds in place and runs the example model end to end.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
source scripts/venv.sh
bash scripts/build.sh >/dev/null
PYTHONPATH=src:. exec python3 examples/main.py "$@"
