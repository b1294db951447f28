"""The PUBO path end to end: compile, transpile_for_pubo, get_bqm, simulated
annealing, decode_from_sambrel; the decoded samples are checked against the
independent oracle and against the raw binary samples."""

import pathlib
import sys

import numpy as np
import pytest
from dwave.samplers import SimulatedAnnealingSampler

from kalvex_transpiler.core import compile_model
from kalvex_transpiler.core.pubo.for_pubo import transpile_for_pubo
from kalvex_transpiler.core.pubo.sambrel_decode import decode_from_sambrel
from kalvex_transpiler.core.pubo.unbinarize import unbinarize

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "oracle"))
sys.path.insert(0, str(ROOT))
from examples.knapsack import knapsack_instance, knapsack_problem  # noqa: E402
from examples.tsp import tsp_instance, tsp_problem  # noqa: E402
from kvx_oracle import evaluate_problem  # noqa: E402


def dense(solution, k):
    """label -> array (or number) of sample k, from the record's sparse solutions."""
    assignment = {}
    for label, triples in solution.items():
        indices, values, shape = triples[k]
        if not shape:
            assignment[label] = values[0] if values else 0
            continue
        array = np.zeros(shape)
        array[tuple(np.asarray(axis, dtype=int) for axis in indices)] = values
        assignment[label] = array
    return assignment


def model_value(model, sample):
    """Value of a binary model at a binary sample (absent bits count as 0)."""
    total = model.constant
    for key, coeff in model.coeff.items():
        total += coeff * np.prod([sample.get(i, 0) for i in key])
    return total


CASES = {
    "tsp": (tsp_problem, lambda: tsp_instance(4, seed=3), {"one_city_per_time": 3.0,
                                                           "one_time_per_city": 3.0}),
    "knapsack": (knapsack_problem, lambda: knapsack_instance(5, seed=2), {"capacity": 16.0}),
}


@pytest.fixture(scope="module", params=sorted(CASES))
def solved(request):
    make_problem, make_instance, weights = CASES[request.param]
    problem, instance = make_problem(), make_instance()
    compiled = compile_model(problem, instance)
    builder = transpile_for_pubo(compiled)
    bqm = builder.get_bqm(multipliers=weights)
    response = SimulatedAnnealingSampler().sample(bqm, num_reads=60, num_sweeps=300, seed=7)
    result = decode_from_sambrel(response, builder, compiled)
    return problem, instance, compiled, builder, response, result


def test_counts_and_energies_come_from_the_response(solved):
    _, _, _, _, response, result = solved
    rows = len(response.record)
    assert result.record.num_occurrences == list(response.record.num_occurrences)
    assert list(result.evaluation.energy) == list(response.record.energy)
    assert all(len(v) == rows for v in result.record.solution.values())
    assert len(result.evaluation.objective) == rows


def test_decoded_samples_agree_with_the_oracle(solved):
    problem, instance, compiled, builder, response, result = solved
    violations = result.evaluation.constraint_violations
    feasible = 0
    for k, binary in enumerate(response.samples(sorted_by=None)):
        assignment = dense(result.record.solution, k)
        expected = evaluate_problem(problem, instance, assignment)
        assert result.evaluation.objective[k] == pytest.approx(expected.objective, rel=1e-9, abs=1e-9)
        # the objective part of the PUBO, scaled back, gives the same value
        sign = -1 if compiled.sense.name == "MAXIMIZE" else 1
        scaled = model_value(builder.objective, dict(binary)) * builder.obj_norm
        assert sign * scaled == pytest.approx(expected.objective, rel=1e-9, abs=1e-9)
        if all(v[k] == 0 for v in violations.values()):
            feasible += 1
            for label, values in expected.constraint.items():
                kind = compiled.problem.constraints[label].condition.kind.name
                for value in values.values():
                    assert value == 0 if kind == "EQUAL" else value <= 0, (label, value)
    assert feasible > 0


def test_bits_are_dropped_and_integers_rebuilt(solved):
    _, _, compiled, builder, response, result = solved
    bounds = compiled.var_map.integer_bound
    encoders = {id(e): e for e in builder.binarizer.values()}
    inverse = {index: (label, subs) for label, inner in compiled.var_map.var_map.items()
               for subs, index in inner.items()}
    binaries = list(response.samples(sorted_by=None))
    # with integers the solver sees encoding (and here slack) bits beyond the
    # compiled instance's variables
    assert (max(max(b) for b in binaries) >= compiled.var_map.var_num) == bool(encoders)
    decoded = unbinarize(binaries, builder.binarizer, inverse)
    for k, (binary, sample) in enumerate(zip(binaries, decoded)):
        assert set(sample) <= set(inverse) and 0 not in sample.values()
        assignment = dense(result.record.solution, k)
        for enc in encoders.values():
            for index, (bits, offset) in enc.encoded_int.items():
                label, subs = inverse[index]
                value = offset + sum(c * binary[b] for (b,), c in bits.items())
                assert assignment[label][subs] == value == sample.get(index, 0)
                bound = bounds[label][subs]
                assert bound.lower <= value <= bound.upper


def test_the_pubo_road_runs(capsys):
    from examples import road_pubo

    sampleset = road_pubo.run(4)
    out = capsys.readouterr().out
    assert "PUBO road, TSP with 4 cities" in out and "feasible samples: " in out
    assert len(sampleset.record.num_occurrences) == road_pubo.READS
