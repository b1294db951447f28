"""MIPBuilder.decode_from_mip on stand-ins for solved models: samples, the
record, and the evaluation on the optimal and the other path."""

import mip
import pytest

import kalvex as kvx
from kalvex_transpiler.core.decode import dict_to_record
from kalvex_transpiler.core.decode.evaluate import evaluate
from kalvex_transpiler.core.mip.for_mip import MIPBuilder, transpile_for_mip

from mip_helpers import EQ, LE, compiled, poly, solved_model

OPTIMAL = mip.OptimizationStatus.OPTIMAL
FEASIBLE = mip.OptimizationStatus.FEASIBLE


def instance():
    """x scalar at 0, y_pos (labels may hold "_") with (0, 1) at 1 and (1, 0)
    at 2, and y with (0,) at 3; objective 2x + y_pos[0,1] - y[0] + 10;
    c1: y_pos[0,1] + y_pos[1,0] <= 1 (one instance), c2: x - y[0] == 0 for
    three forall keys."""
    return compiled(
        {"x": {(): 0}, "y_pos": {(0, 1): 1, (1, 0): 2}, "y": {(0,): 3}},
        objective=poly({(0,): 2, (1,): 1, (3,): -1}, constant=10),
        constraints={"c1": (LE, {(): poly({(1,): 1, (2,): 1}, -1)}),
                     "c2": (EQ, {(k,): poly({(0,): 1, (3,): -1}) for k in range(3)})},
        shapes={"x": (), "y_pos": (2, 2), "y": (None,)})


COLUMNS = {"x_": [1.0, 0.0, 1.0], "y_pos_0_1": [0.0, 1.0, 1.0], "y_pos_1_0": [1.0, 0.0, 1.0],
           "y_0": [1.0, 0.0, 0.0]}


def decode(status, columns, c=None):
    """Decodes every solution of `columns` from its own solved model and joins
    the results as one decode of several solutions would give them."""
    c = c or instance()
    builder = MIPBuilder(compiled_form=c, model=None)  # only the argument is read
    n = len(next(iter(columns.values())))
    parts = [builder.decode_from_mip(status, solved_model({k: v[i:i + 1] for k, v in columns.items()}))
             for i in range(n)] or [builder.decode_from_mip(status, solved_model(columns))]
    if n <= 1:
        return c, parts[0]
    record = kvx.Record(solution={label: [t for p in parts for t in p.record.solution[label]]
                                  for label in parts[0].record.solution},
                        num_occurrences=[k for p in parts for k in p.record.num_occurrences])
    evaluation = kvx.Evaluation(
        energy=None, objective=[v for p in parts for v in p.evaluation.objective],
        constraint_violations={label: [v for p in parts for v in p.evaluation.constraint_violations[label]]
                               for label in parts[0].evaluation.constraint_violations})
    return c, kvx.SampleSet(record=record, evaluation=evaluation, measuring_time=parts[0].measuring_time)


def samples_of(columns, c):
    index = {"x_": 0, "y_pos_0_1": 1, "y_pos_1_0": 2, "y_0": 3}
    n = len(next(iter(columns.values())))
    return [{index[name]: values[i] for name, values in columns.items()} for i in range(n)]


@pytest.mark.parametrize("solutions", [1, 3])
def test_optimal_path(solutions):
    columns = {name: values[:solutions] for name, values in COLUMNS.items()}
    # the solver's own objective values are not used (their sign is the solver's)
    c, result = decode(OPTIMAL, columns)
    samples = samples_of(columns, c)
    assert type(result) is kvx.SampleSet
    assert result.record == dict_to_record(samples, c)
    assert type(result.evaluation) is kvx.Evaluation and result.evaluation.energy is None
    assert result.evaluation.objective == evaluate(samples, c).objective
    assert result.evaluation.objective == [11.0, 11.0, 13.0][:solutions]  # constant included
    assert result.evaluation.constraint_violations == {"c1": [0.0] * solutions,
                                                       "c2": [0.0] * solutions}
    assert result.measuring_time == kvx.MeasuringTime()


def test_other_status_is_evaluated():
    c, result = decode(FEASIBLE, COLUMNS)
    samples = samples_of(COLUMNS, c)
    assert result.evaluation == evaluate(samples, c)
    assert result.evaluation.constraint_violations == {"c1": [0.0, 0.0, 1.0], "c2": [0.0, 0.0, 3.0]}


def test_record_keeps_labels_with_underscores():
    c, result = decode(OPTIMAL, {name: values[2:] for name, values in COLUMNS.items()})
    assert result.record.solution == {
        "x": [((), [1.0], ())],
        "y_pos": [(([0, 1], [1, 0]), [1.0, 1.0], (2, 2))],
        "y": [(([],), [], (0,))],  # a zero value is absent from the record
    }
    assert result.record.num_occurrences == [1]


@pytest.mark.parametrize("status", [OPTIMAL, FEASIBLE, mip.OptimizationStatus.INFEASIBLE])
def test_no_solution(status):
    c, result = decode(status, {name: [] for name in COLUMNS})
    assert result.record.solution == {"x": [], "y_pos": [], "y": []}
    assert result.record.num_occurrences == []
    expected = evaluate([], c)
    if status == OPTIMAL:
        assert result.evaluation.objective == expected.objective
        assert result.evaluation.constraint_violations == {"c1": [], "c2": []}
    else:
        assert result.evaluation == expected


def test_variables_without_entry_are_skipped():
    # variables of the caller's own in a given model, named like ours or not
    columns = dict(COLUMNS, extra=[5.0, 5.0, 5.0], x_9=[1.0, 1.0, 1.0], y_pos_a=[2.0] * 3)
    c, result = decode(FEASIBLE, columns)
    assert result.record == dict_to_record(samples_of(COLUMNS, c), c)


def test_relaxed_value_reaches_the_record_unchanged():
    c = compiled({"x": {(): 0}}, objective=poly({(0,): 4}), shapes={"x": ()})
    _, result = decode(OPTIMAL, {"x_": [0.25]}, c)
    assert result.record.solution == {"x": [((), [0.25], ())]}
    assert result.evaluation.objective == [1.0]
    assert result.evaluation.constraint_violations == {}


def test_clashing_names_are_refused():
    c = compiled({"a_1": {(2,): 0}, "a": {(1, 2): 1}}, shapes={"a_1": (3,), "a": (2, 3)})
    with pytest.raises(ValueError, match="both give the mip variable name 'a_1_2'"):
        decode(OPTIMAL, {"a_1_2": [1.0]}, c)


def test_builder_from_transpile_decodes_its_own_names():
    c = instance()
    builder = transpile_for_mip(c)
    names = [v.name for v in builder.get_model().vars]
    assert names == list(COLUMNS)
    result = builder.decode_from_mip(FEASIBLE, solved_model({k: v[:1] for k, v in COLUMNS.items()}))
    assert result.record == dict_to_record(samples_of({k: v[:1] for k, v in COLUMNS.items()}, c), c)


@pytest.mark.parametrize("args, kwargs", [
    ((OPTIMAL,), {}),
    ((), {"status": OPTIMAL}),
    ((OPTIMAL, None, None), {}),
    ((OPTIMAL,), {"model": None, "other": 1}),
])
def test_decode_argument_errors(args, kwargs):
    builder = MIPBuilder(instance(), None)
    with pytest.raises(TypeError):
        builder.decode_from_mip(*args, **kwargs)


def test_keywords_and_model_errors_pass_through():
    builder = MIPBuilder(instance(), None)
    result = builder.decode_from_mip(status=OPTIMAL, model=solved_model({"x_": [1.0]}))
    assert result.evaluation.objective == [12.0]

    class Broken:
        num_solutions = 1

        @property
        def vars(self):
            raise RuntimeError("solver gone")

    with pytest.raises(RuntimeError, match="solver gone"):
        builder.decode_from_mip(OPTIMAL, Broken())
