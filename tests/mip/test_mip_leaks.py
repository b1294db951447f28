"""Memory stays flat over many transpilations and decodings, successful and
failing (the measures of tests/robustness/test_leaks.py)."""

import sys
from pathlib import Path

import mip
import pytest

from kalvex_transpiler.core.mip.for_mip import MIPBuilder, _expr_for_mip, transpile_for_mip

from mip_helpers import EQ, LE, compiled, poly, solved_model

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "robustness"))
from test_leaks import ROUNDS, SLOW, _assert_flat, _measure  # noqa: E402

SHARED = mip.Model()
for _ in range(8):
    SHARED.add_var(var_type=mip.BINARY)


class LightModel:
    """Takes variables and constraints without growing a solver model, so
    that only the bridge's own allocations remain over the rounds."""

    def __init__(self):
        self.sense = self.objective = None
        self.count = 0

    def add_var(self, name, lb, ub, var_type):
        self.count += 1
        return SHARED.vars[self.count - 1]

    def __iadd__(self, pair):
        return self


def _instance(objective):
    return compiled(
        {"x": {(): 0}, "y_a": {(0,): 1, (1,): 2}, "n": {(0,): 3}}, {"n": {(0,): (0, 4)}},
        objective=objective,
        constraints={"c": (EQ, {(): poly({(0,): 1, (3,): -1})}),
                     "cap": (LE, {(k,): poly({(1 + k,): 2}, -1) for k in range(2)})})


GOOD = _instance(poly({(0,): 1, (1, 1): 2, (3,): -1, (1, 2): 0}, constant=3))
PRODUCT = _instance(poly({(0,): 1, (1, 2): 2}))
CLASH = compiled({"a_1": {(2,): 0}, "a": {(1, 2): 1}})
MISSING = compiled({"x": {(): 0}}, objective=poly({(9,): 1}))


def _transpile_round(k):
    transpile_for_mip(GOOD, ["n"] if k % 2 else None, mip_model=LightModel())
    for bad, error in ((PRODUCT, ValueError), (CLASH, ValueError), (MISSING, KeyError),
                       (GOOD, TypeError)):
        try:
            transpile_for_mip(bad, () if error is TypeError else None, mip_model=LightModel())
        except error:
            pass
    _expr_for_mip(poly({(0,): 1}), {0: SHARED.vars[0]})


def test_transpile_memory_is_flat():
    _assert_flat("transpile_for_mip", _measure(_transpile_round, ROUNDS), ROUNDS)


# solved once: the solver's own memory is not what these loops measure
SOLVED = solved_model({"x_": [1.0], "y_a_0": [0.0], "y_a_1": [1.0], "n_0": [2.0], "other": [1.0]})
SOLVED_CLASH = solved_model({"a_1_2": [1.0]})


def _decode_round(k):
    builder = MIPBuilder(GOOD, None)
    status = mip.OptimizationStatus.OPTIMAL if k % 2 else mip.OptimizationStatus.FEASIBLE
    builder.decode_from_mip(status, SOLVED)
    try:
        MIPBuilder(CLASH, None).decode_from_mip(status, SOLVED_CLASH)
    except ValueError:
        pass


def test_decode_memory_is_flat():
    _assert_flat("decode_from_mip", _measure(_decode_round, ROUNDS), ROUNDS)


@pytest.mark.skipif(SLOW, reason="a solver run per round is too slow under the sanitizer")
def test_solved_round_trip_keeps_blocks_flat():
    def work(k):
        builder = transpile_for_mip(GOOD)
        model = builder.get_model()
        model.verbose = 0
        builder.decode_from_mip(model.optimize(), model)

    traced, blocks, _ = _measure(work, 300, warmup=30)
    # the solver's own memory lies outside the interpreter's: objects only
    _assert_flat("solved round trip", (traced, blocks, 0), 300)
