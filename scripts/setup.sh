#!/usr/bin/env bash
# Installs what the build, the tests and the examples need (build tools, numpy,
# dimod, mip, pytest, hypothesis, and the simulated-annealing sampler that the
# examples and tests solve with) into the project's virtual environment .venv,
# which is created on first use.
set -euo pipefail
source "$(dirname "$0")/venv.sh"
python3 -m pip install --disable-pip-version-check -q \
  "cmake>=3.18" ninja numpy dimod mip pytest hypothesis dwave-samplers
