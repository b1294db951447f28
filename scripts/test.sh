#!/usr/bin/env bash
# Sets up, builds in place and runs the whole test suite. Extra arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
source scripts/venv.sh
bash scripts/build.sh
PYTHONPATH=src exec python3 -m pytest -q -p no:cacheprovider tests "$@"
