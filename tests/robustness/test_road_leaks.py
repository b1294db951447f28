"""Memory stays flat over thousands of whole runs of every solver road:
compile, transpile, solve with a small exact solver, decode (the measures of
test_leaks.py).  Each round also takes one failing turn of the road."""

import sys
from pathlib import Path

import dimod
import mip
import pytest

import kalvex as kvx
from kalvex_transpiler.core import compile_model
from kalvex_transpiler.core.dimod.for_dimod import transpile_for_dimod_cqm
from kalvex_transpiler.core.mip.for_mip import transpile_for_mip
from kalvex_transpiler.core.pubo.for_pubo import RelaxationMethod, transpile_for_pubo
from kalvex_transpiler.core.pubo.sambrel_decode import decode_from_sambrel

sys.path.insert(0, str(Path(__file__).resolve().parent))
from test_leaks import ROUNDS, _assert_flat, _measure  # noqa: E402

x = kvx.BinaryVar("x", shape=(3,))
y = kvx.IntegerVar("y", lower_bound=-1, upper_bound=2)
i = kvx.Element("i", belong_to=3)
w = kvx.Placeholder("w", ndim=1)
PROBLEM = kvx.Problem("road", sense=kvx.ProblemSense.MAXIMIZE)
PROBLEM += kvx.Sum(i, w[i] * x[i]) + 2 * y - x[0] * y
PROBLEM += kvx.Constraint("cap", kvx.Sum(i, x[i]) + y <= 2)
PROBLEM += kvx.Constraint("pair", x[0] + x[1] == 1)
PROBLEM += kvx.CustomPenaltyTerm("p", x[1] * x[2])
LINEAR = kvx.Problem("linear road", sense=kvx.ProblemSense.MAXIMIZE)
LINEAR += kvx.Sum(i, w[i] * x[i]) + 2 * y
LINEAR.constraints.update(PROBLEM.constraints)
DATA = {"w": [3, 1.5, 2]}


def _compiled(problem=PROBLEM):
    return compile_model(problem, DATA)


class _ListBinarizer:
    binarizer = []


def _pubo_round(k):
    compiled = _compiled()
    method = RelaxationMethod.SquaredPenalty if k % 2 else RelaxationMethod.AugmentedLagrangian
    builder = transpile_for_pubo(compiled, relax_method=method)
    bqm = builder.get_bqm({"cap": 5.0, "pair": 5.0})
    response = dimod.ExactSolver().sample(bqm)
    result = decode_from_sambrel(response, builder, compiled)
    assert len(result.record.num_occurrences) == len(response)
    with pytest.raises(TypeError):
        decode_from_sambrel(response, _ListBinarizer(), compiled)


def _cqm_round(k):
    compiled = _compiled()
    builder = transpile_for_dimod_cqm(compiled)
    sampleset = dimod.ExactCQMSolver().sample_cqm(builder.get_model())
    result = builder.decode_from_cqm_result(sampleset)
    assert len(result.evaluation.objective) == len(sampleset)
    with pytest.raises(AttributeError):
        builder.decode_from_cqm_result(None)


def _mip_round(k):
    compiled = _compiled(LINEAR)
    builder = transpile_for_mip(compiled)
    model = builder.get_model()
    model.verbose = 0
    status = model.optimize()
    assert status == mip.OptimizationStatus.OPTIMAL
    result = builder.decode_from_mip(status, model)
    assert result.evaluation.constraint_violations == {"cap": [0.0], "pair": [0.0]}
    with pytest.raises(AttributeError):
        builder.decode_from_mip(status, None)


@pytest.mark.parametrize("road, work, rounds, rss_counts", [
    # the exact solver hands every bit pattern to the decoder: fewer rounds
    ("PUBO road (ExactSolver)", _pubo_round, ROUNDS // 2, True),
    ("CQM road (ExactCQMSolver)", _cqm_round, ROUNDS, True),
    # CBC is slower to start: fewer rounds; and the solver library's own
    # resident memory grows by tens of KB per solved model without this
    # system's code, so only the interpreter's measures count there
    ("mip road (CBC)", _mip_round, ROUNDS // 4, False),
])
def test_whole_roads_keep_memory_flat(road, work, rounds, rss_counts):
    _assert_flat(road, _measure(work, rounds, warmup=50), rounds, rss_counts)
