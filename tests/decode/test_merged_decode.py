"""Instances merged from fragments decode like a whole compile: compile_fragment
records the shapes of its variables that its data can evaluate, and
CompiledInstance.add takes over the shapes of labels new to the receiver."""

import sys
import types
from pathlib import Path

import pytest

import kalvex as kvx
from kalvex_transpiler.core import VariableMap, compile_model
from kalvex_transpiler.core.compile import CompiledInstance
from kalvex_transpiler.core.compile.compile_fragment import compile_fragment
from kalvex_transpiler.core.decode import dict_to_record, evaluate
from kalvex_transpiler.core.substitute import SubstitutedExpression

sys.path.insert(0, str(Path(__file__).resolve().parents[2]))
from examples.graph_coloring import graph_coloring_instance, graph_coloring_problem  # noqa: E402
from examples.knapsack import knapsack_instance, knapsack_problem  # noqa: E402
from examples.tsp import tsp_instance, tsp_problem  # noqa: E402


def merged_fragments(problem, instance, fixed=None):
    items = [problem.objective] + list(problem.constraints.values()) + list(
        problem.custom_penalty_terms.values())
    var_map = VariableMap({}, 0, {})
    fixed = {} if fixed is None else fixed
    merged = compile_fragment(items[0], instance, fixed, var_map)
    for item in items[1:]:
        merged.add(compile_fragment(item, instance, fixed, var_map))
    return merged


def value_of(label, subscripts):
    return 1 + (sum(subscripts) * 7 + len(label)) % 3  # 1..3, fits integer bounds 0..3


def sample_of(compiled):
    return {index: value_of(label, subs)
            for label, entries in compiled.var_map.var_map.items() for subs, index in entries.items()}


def as_sets(record):
    """label -> per sample (set of (subscripts, value), shape): independent of the numbering."""
    return {label: [(set(zip(zip(*lists) if lists else [()] * len(values), values)), shape)
                    for lists, values, shape in triples]
            for label, triples in record.solution.items()}


@pytest.mark.parametrize("make_problem, make_instance, n", [
    (tsp_problem, tsp_instance, 4), (knapsack_problem, knapsack_instance, 5),
    (graph_coloring_problem, graph_coloring_instance, 4)])
def test_merged_examples_decode_like_a_whole_compile(make_problem, make_instance, n):
    whole = compile_model(make_problem(), make_instance(n))
    merged = merged_fragments(make_problem(), make_instance(n))
    assert merged.deci_var_shape == whole.deci_var_shape
    records = [dict_to_record([sample_of(c)], c) for c in (whole, merged)]
    assert as_sets(records[0]) == as_sets(records[1])
    evaluations = [evaluate([sample_of(c)], c) for c in (whole, merged)]
    assert evaluations[0].objective == pytest.approx(evaluations[1].objective)
    violations = [evaluation.constraint_violations for evaluation in evaluations]
    assert list(violations[0]) == list(violations[1])
    for label, values in violations[0].items():
        assert values == pytest.approx(violations[1][label])


N = kvx.Placeholder("N")
a = kvx.Placeholder("a", ndim=1)
x = kvx.BinaryVar("x", shape=(N,))
y = kvx.IntegerVar("y", shape=(a.len_at(0), 2), lower_bound=0, upper_bound=3)
z = kvx.BinaryVar("z")
i = kvx.Element("i", belong_to=N)


def test_a_shape_the_fragment_cannot_evaluate_is_left_out():
    # the item reads no placeholder and its caller gave none: x and y are left out
    var_map = VariableMap({}, 0, {})
    lone = compile_fragment(kvx.Constraint("first", x[0] + z + y[1, 1] == 1), {}, {}, var_map)
    assert lone.deci_var_shape == {"z": ()}
    assert list(var_map.var_map) == ["x", "z", "y"]
    # the objective's fragment reads N and a and gives the shapes; its merge completes the receiver's
    objective = compile_fragment(kvx.Sum(i, x[i]) + y[0, 0] * a[1], {"N": 3, "a": [5, 6]}, {}, var_map)
    assert objective.deci_var_shape == {"x": (3,), "y": (2, 2)}
    shapes = lone.deci_var_shape
    lone.add(objective)
    assert lone.deci_var_shape is shapes and list(shapes.items()) == [("z", ()), ("x", (3,)), ("y", (2, 2))]
    record = dict_to_record([{var_map.var_map["x"][(0,)]: 1, var_map.var_map["y"][(1, 1)]: 2}], lone)
    assert record.solution == {"x": [(([0],), [1], (3,))], "z": [((), [], ())],
                               "y": [(([1], [1]), [2], (2, 2))]}


def test_fragment_shape_errors_never_fail_the_fragment():
    bad = kvx.BinaryVar("b", shape=(kvx.Placeholder("s"),))
    var_map = VariableMap({}, 0, {})
    # the shape's placeholder is read as NaN, not convertible to an int
    part = compile_fragment(kvx.Sum(kvx.Element("k", belong_to=2), bad[0]) * kvx.Placeholder("s") * 0,
                            {"s": float("nan")}, {}, var_map)
    assert "b" not in part.deci_var_shape
    assert list(var_map.var_map) == ["b"]


def poly():
    return SubstitutedExpression({}, 0, 0)


def shaped(shapes):
    return CompiledInstance(sense=None, objective=poly(), constraint={}, penalty={}, var_map=None, data=None,
                            problem=types.SimpleNamespace(constraints={}, penalties={}), deci_var_shape=shapes)


@pytest.mark.parametrize("receiver, source, merged", [
    ({}, {"x": (2,), "y": ()}, [("x", (2,)), ("y", ())]),
    # the receiver's own entries stay, new labels follow in the source's order
    ({"y": (5,)}, {"x": (2,), "y": (), "z": (None, 1)}, [("y", (5,)), ("x", (2,)), ("z", (None, 1))]),
    ({"x": (1,)}, {}, [("x", (1,))]),
])
def test_add_takes_over_new_shapes(receiver, source, merged):
    target, other = shaped(receiver), shaped(source)
    kept = target.deci_var_shape
    target.add(other)
    assert target.deci_var_shape is kept and list(kept.items()) == merged
    assert other.deci_var_shape == source


def test_add_into_itself_keeps_the_shapes():
    c = shaped({"x": (2,)})
    c.add(c)
    assert c.deci_var_shape == {"x": (2,)}


@pytest.mark.parametrize("source_shapes", [None, 5])
def test_add_with_bad_source_shapes(source_shapes):
    source = shaped({})
    if source_shapes is None:
        del source.deci_var_shape
    else:
        source.deci_var_shape = source_shapes
    with pytest.raises(AttributeError):
        shaped({}).add(source)
