#!/usr/bin/env bash
# Installs what the build, the tests and the examples need into the current
# python3 (build tools, numpy, dimod, mip, pytest, hypothesis, and the
# simulated-annealing sampler that the examples and tests solve with).
set -euo pipefail
python3 -m pip install --disable-pip-version-check --root-user-action=ignore -q \
  "cmake>=3.18" ninja numpy dimod mip pytest hypothesis dwave-samplers
