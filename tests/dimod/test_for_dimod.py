"""The dimod bridge: the builder record, get_model, the transpilation and the
decoder, on small instances whose models are written out by hand."""

import dataclasses

import dimod
import numpy as np
import pytest

import kalvex as kvx
from kalvex_transpiler.core.compile.convert_to_substitutable import ProblemSense
from kalvex_transpiler.core.dimod import for_dimod
from kalvex_transpiler.core.dimod.for_dimod import DimodBuilder, transpile_for_dimod_cqm
from kalvex_transpiler.core.substitute.substitutable_expr import ConstraintKind

from dimod_reference import compiled_instance, model_picture, poly

EQ, LE = ConstraintKind.EQUAL, ConstraintKind.LESSTHANEQUAL
X0, X1, Y = ("x", (0,)), ("x", (1,)), ("y", ())


def same(a, b):
    return model_picture(a) == model_picture(b)


def xy_instance(objective=None, constraints=(), penalties=(), sense=ProblemSense.MINIMIZE):
    """x[0] -> 0, x[1] -> 1, y -> 2 (binary), n[2] -> 3 (integer 0..5)."""
    var_map = {"x": {(0,): 0, (1,): 1}, "y": {(): 2}, "n": {(2,): 3}}
    return compiled_instance(var_map, {"n": {(2,): (0, 5)}},
                             objective if objective is not None else poly({(0,): 1.0, (2,): 2.0}),
                             constraints, penalties, sense)


# --- the module and the record ---------------------------------------------------------------

def test_module_namespace():
    assert for_dimod.__all__ == ["DimodBuilder", "transpile_for_dimod_cqm"]
    for name in ("typ", "dataclass", "dimod", "np", "kvx", "CompiledInstance", "SubstitutedExpression",
                 "eval_constraint", "subs_expr", "ProblemSense"):
        assert hasattr(for_dimod, name), name
    assert for_dimod.np is np and for_dimod.dimod is dimod and for_dimod.kvx is kvx


def test_builder_is_a_plain_record():
    fields = [f.name for f in dataclasses.fields(DimodBuilder)]
    assert fields == ["compiled_form", "_model", "_objective", "custome_penalties"]
    a = DimodBuilder(1, 2, 3, {})
    assert a == DimodBuilder(compiled_form=1, _model=2, _objective=3, custome_penalties={})
    assert repr(a) == "DimodBuilder(compiled_form=1, _model=2, _objective=3, custome_penalties={})"
    with pytest.raises(TypeError):
        hash(a)
    with pytest.raises(TypeError):
        DimodBuilder(1, 2, 3)


# --- _expr_conversion ---------------------------------------------------------------------------

def test_conversion_of_a_constant_and_of_one_term():
    assert same(for_dimod._expr_conversion(poly({}, 5), {}), dimod.QuadraticModel(offset=5))
    models = {3: dimod.Binary("b")}
    assert same(for_dimod._expr_conversion(expr=poly({(3,): 2.5}, -1), var_map=models),
                2.5 * dimod.QuadraticModel.from_bqm(dimod.Binary("b")) - 1)


@pytest.mark.parametrize("var_map", [[(0, dimod.Binary("a"))], None, type("D", (dict,), {})()])
def test_conversion_wants_exactly_a_dict(var_map):
    with pytest.raises(TypeError, match="Argument 'var_map' has incorrect type"):
        for_dimod._expr_conversion(poly({}), var_map)


def test_a_zero_coefficient_still_needs_its_variables():
    with pytest.raises(KeyError) as err:
        for_dimod._expr_conversion(poly({(0,): 1, (7,): 0}), {0: dimod.Binary("a")})
    assert err.value.args == (7,)
    with pytest.raises(KeyError) as err:
        transpile_for_dimod_cqm(xy_instance(poly({(0,): 1, (1, 7): 0})))
    assert err.value.args == (7,)


# --- transpile_for_dimod_cqm -----------------------------------------------------------------

def test_constraint_labels_senses_and_offsets():
    onehot = {(0,): poly({(0,): 1, (1,): 1}, -1), (1,): poly({(2,): 1}, -1)}
    cap = {(1, 2): poly({(3,): 2}, -4)}
    total = {(): poly({(0,): 1, (3,): 1}, 0)}
    builder = transpile_for_dimod_cqm(xy_instance(constraints=[("onehot", EQ, onehot), ("cap", LE, cap),
                                                               ("total", EQ, total)]))
    cqm = builder._model
    assert list(cqm.constraints) == ["onehot_(0,)", "onehot_(1,)", "cap_(1, 2)", "total_()"]
    senses = [c.sense.value for c in cqm.constraints.values()]
    assert senses == ["==", "==", "<=", "=="]
    assert all(c.rhs == 0 for c in cqm.constraints.values())
    first = cqm.constraints["onehot_(0,)"].lhs
    assert first.offset == -1 and first.get_linear(X0) == 1 and first.get_linear(X1) == 1
    assert cqm.constraints["cap_(1, 2)"].lhs.get_linear(("n", (2,))) == 2


def test_variables_get_their_kind_and_bounds():
    builder = transpile_for_dimod_cqm(xy_instance(poly({(3,): 1, (2,): 1})))
    objective = builder._objective
    assert list(objective.variables) == [("n", (2,)), Y]
    assert objective.vartype(("n", (2,))) is dimod.INTEGER
    assert (objective.lower_bound(("n", (2,))), objective.upper_bound(("n", (2,)))) == (0, 5)
    assert objective.vartype(Y) is dimod.BINARY


def test_integer_bounds_are_handed_over_unconverted():
    """numpy scalars and zero-dimensional arrays are bounds dimod takes."""
    compiled = compiled_instance({"n": {(0,): 0}}, {"n": {(0,): (np.int64(-2), np.array(7))}}, poly({(0,): 1}))
    model = transpile_for_dimod_cqm(compiled)._objective
    assert (model.lower_bound(("n", (0,))), model.upper_bound(("n", (0,)))) == (-2, 7)


def test_no_constraints_and_no_objective_until_get_model():
    builder = transpile_for_dimod_cqm(xy_instance())
    assert len(builder._model.constraints) == 0
    assert builder._model.num_variables() == 0
    assert builder.get_model() is builder._model
    assert same(builder._model.objective, builder._objective)


@pytest.mark.parametrize("sense, linear, offset", [(ProblemSense.MAXIMIZE, -3, -1),
                                                   (ProblemSense.MINIMIZE, 3, 1)])
def test_objective_in_minimisation_form(sense, linear, offset):
    model = transpile_for_dimod_cqm(xy_instance(poly({(0,): 3}, 1), sense=sense))._objective
    assert model.get_linear(X0) == linear and model.offset == offset


def test_an_unused_variable_is_in_no_model():
    builder = transpile_for_dimod_cqm(xy_instance(poly({(0,): 1}), constraints=[("c", EQ, {(): poly({(2,): 1})})]))
    builder.get_model()
    assert X1 not in builder._model.variables and X1 not in builder._objective.variables


def test_custom_penalties_are_plain_sums_of_their_instances():
    p = {(0,): poly({(0,): 1}, 1), (1,): poly({(0,): 2, (1,): 1}, 0.5)}
    builder = transpile_for_dimod_cqm(xy_instance(penalties=[("p", p), ("empty", {})]))
    assert list(builder.custome_penalties) == ["p", "empty"]
    model = builder.custome_penalties["p"]
    assert (model.get_linear(X0), model.get_linear(X1), model.offset) == (3, 1, 1.5)
    assert same(builder.custome_penalties["empty"], dimod.QuadraticModel(offset=0.0))


def test_two_calls_give_independent_builders():
    compiled = xy_instance(constraints=[("c", EQ, {(0,): poly({(0,): 1}, -1)})], penalties=[("p", {(): poly({(1,): 1})})])
    a, b = transpile_for_dimod_cqm(compiled), transpile_for_dimod_cqm(compiled_form=compiled)
    assert a._model is not b._model and a._objective is not b._objective
    assert list(a._model.constraints) == list(b._model.constraints)
    assert list(a.custome_penalties) == list(b.custome_penalties)
    assert a.compiled_form is compiled and b.compiled_form is compiled


def test_transpilation_errors():
    compiled = compiled_instance({"n": {(0,): 0, (1,): 1}}, {"n": {(0,): (0, 3)}}, poly({}))
    with pytest.raises(KeyError) as err:
        transpile_for_dimod_cqm(compiled)
    assert err.value.args == ((1,),)
    compiled = xy_instance(constraints=[("c", EQ, {(): poly({(0,): 1})})])
    del compiled.problem.constraints["c"]
    with pytest.raises(KeyError, match="'c'"):
        transpile_for_dimod_cqm(compiled)
    with pytest.raises(TypeError, match="takes exactly 1 positional argument"):
        transpile_for_dimod_cqm()
    with pytest.raises(AttributeError):
        transpile_for_dimod_cqm(None)


def test_a_replaced_conversion_is_the_one_called(monkeypatch):
    calls = []

    def conversion(expr, var_map):
        calls.append(sorted(var_map))
        return dimod.QuadraticModel(offset=7)

    monkeypatch.setattr(for_dimod, "_expr_conversion", conversion)
    builder = transpile_for_dimod_cqm(xy_instance(constraints=[("c", EQ, {(): poly({(0,): 1})})]))
    assert calls == [[0, 1, 2, 3], [0, 1, 2, 3]]
    assert builder._objective.offset == 7


# --- get_model ---------------------------------------------------------------------------------

@pytest.fixture
def penalised():
    """Objective x0 + 2 y; custom penalties a = x1 and b = 3 y."""
    return transpile_for_dimod_cqm(xy_instance(penalties=[("a", {(): poly({(1,): 1})}),
                                                          ("b", {(): poly({(2,): 3})})]))


def test_weights_name_the_penalties_that_count(penalised):
    objective = penalised._objective
    model = penalised.get_model({"a": 2.0})
    assert same(model.objective, objective + 2.0 * penalised.custome_penalties["a"])
    assert penalised.get_model(penalty_weight={"b": 1.0}) is model
    assert same(model.objective, objective + penalised.custome_penalties["b"])
    assert same(penalised._objective, objective) and X1 not in penalised._objective.variables


@pytest.mark.parametrize("weights", [None, {}])
def test_no_weights_leave_every_penalty_out(penalised, weights):
    model = penalised.get_model(weights)
    assert same(model.objective, penalised._objective)


def test_an_unknown_label_fails_and_keeps_the_objective(penalised):
    model = penalised.get_model({"a": 1})
    before = model_picture(model.objective)
    with pytest.raises(KeyError, match="'zzz'"):
        penalised.get_model({"b": 1, "zzz": 1})
    assert model_picture(model.objective) == before


def test_without_penalties_no_label_is_read():
    builder = transpile_for_dimod_cqm(xy_instance())
    assert builder.get_model({"anything": 1}) is builder._model
    assert same(builder._model.objective, builder._objective)


@pytest.mark.parametrize("weights", [[("a", 1.0)], type("D", (dict,), {})(a=1.0), 1.0])
def test_weights_must_be_exactly_a_dict(penalised, weights):
    with pytest.raises(TypeError, match="Argument 'penalty_weight' has incorrect type"):
        penalised.get_model(weights)


# --- decode_from_cqm_result --------------------------------------------------------------------

def sample_set(samples, feasible, energy, occurrences=None):
    """A real dimod sample set of `samples` (dicts; a variable a row lacks is 0)."""
    labels = list(dict.fromkeys(v for sample in samples for v in sample))
    rows = np.array([[sample.get(v, 0) for v in labels] for sample in samples], dtype=float)
    return dimod.SampleSet.from_samples((rows.reshape(len(samples), len(labels)), labels), "INTEGER",
                                        energy=energy, num_occurrences=occurrences or [1] * len(samples),
                                        is_feasible=np.array(feasible, dtype=bool))


def shaped(shapes, constraints=()):
    compiled = xy_instance(constraints=constraints)
    compiled.deci_var_shape.clear()
    compiled.deci_var_shape.update(shapes)
    return transpile_for_dimod_cqm(compiled)


def test_sparse_solutions_of_a_sample():
    builder = shaped({"x": (2, None), "y": (), "n": (3,)})
    sample = {("x", (0, 1)): 1.0, ("x", (1, 0)): 0.0, ("y", ()): 1, ("other", (5,)): 1,
              ("x", (1, 1)): -0.0, ("x", (0, 0)): False, ("x", (2, 2)): 0}
    result = builder.decode_from_cqm_result(sample_set([sample], [True], [0.5]))
    assert result.record.solution == {"x": [(([0], [1]), [1.0], (2, None))], "y": [((), [1], ())],
                                      "n": [(([],), [], (3,))]}
    assert builder.decode_from_cqm_result(sample_set([{("y", ()): 0}], [True], [0])).record.solution["y"] \
        == [((), [], ())]


def test_an_empty_sample_set(monkeypatch):
    monkeypatch.setattr(for_dimod, "eval_constraint", None)
    builder = shaped({"x": (2,)}, constraints=[("c", EQ, {(): poly({(0,): 1})})])
    result = builder.decode_from_cqm_result(sample_set([], [], []))
    assert result.record.solution == {"x": []} and result.record.num_occurrences == []
    assert result.evaluation.energy == [] and result.evaluation.objective == []
    assert result.evaluation.constraint_violations == {"c": []}
    assert isinstance(result.measuring_time, kvx.MeasuringTime)


@pytest.mark.parametrize("kind, values, number", [
    (EQ, [1, -2], 3), (LE, [1, -2, 0.5], 1.5), (LE, [-1, -2], 0), (EQ, [], 0), (LE, [], 0),
])
def test_violation_numbers_of_an_infeasible_row(monkeypatch, kind, values, number):
    seen = []

    def eval_constraint(sample, compiled):
        seen.append(sample)
        return {"c": dict(enumerate(values))}

    monkeypatch.setattr(for_dimod, "eval_constraint", eval_constraint)
    builder = shaped({"x": (2,), "y": ()}, constraints=[("c", kind, {(): poly({(0,): 1})})])
    rows = [{("y", ()): 1, ("x", (1,)): 2}, {("y", ()): 1}]
    result = builder.decode_from_cqm_result(sample_set(rows, [False, True], [1.0, 2.0], [2, 1]))
    assert seen == [{1: 2, 2: 1}]  # only the infeasible row, as index -> value
    assert result.evaluation.constraint_violations == {"c": [number, 0.0]}
    assert result.record.num_occurrences == [2, 1]


def test_record_order_pairs_samples_with_their_rows():
    """dimod's samples() sorts by energy unless told otherwise; rows must stay paired."""
    builder = shaped({"x": (2,), "y": ()}, constraints=[("c", EQ, {(): poly({(0,): 1}, -1)})])
    sampleset = dimod.SampleSet.from_samples(([[1, 0], [0, 1]], [X0, Y]), "INTEGER", energy=[5.0, -3.0],
                                             is_feasible=[True, False], num_occurrences=[4, 1])
    result = builder.decode_from_cqm_result(sampleset)
    assert result.record.solution["x"] == [(([0],), [1], (2,)), (([],), [], (2,))]
    assert result.record.num_occurrences == [4, 1]
    assert result.evaluation.energy == [5.0, -3.0]
    assert result.evaluation.constraint_violations == {"c": [0.0, 1.0]}


def test_exact_sample_set_and_subclass_decode_alike():
    """An exact dimod sample set is read from its record, a subclass through
    its sample views: the same result, down to the values' types, with the
    variables in any order."""
    builder = shaped({"x": (2,), "y": ()}, constraints=[("c", EQ, {(): poly({(0,): 1}, -1)})])

    class Subclass(dimod.SampleSet):
        pass

    exact = dimod.SampleSet.from_samples(([[0, 1, 3], [2, 0, 0], [0, 0, 0]], [Y, X1, X0]), "INTEGER",
                                         energy=[1.0, 2.0, 0.0], is_feasible=[False, True, False])
    sub = Subclass(exact.record, exact.variables, {}, exact.vartype)
    results = [builder.decode_from_cqm_result(s) for s in (exact, sub)]
    assert results[0].record.solution == results[1].record.solution
    (indices,), values, _ = results[0].record.solution["x"][0]
    assert dict(zip(indices, values)) == {0: 3, 1: 1}
    assert results[0].record.solution["x"][1:] == [(([],), [], (2,))] * 2
    assert [[type(v) for v in t[1]] for t in results[0].record.solution["x"]] == \
        [[type(v) for v in t[1]] for t in results[1].record.solution["x"]]
    assert results[0].evaluation.constraint_violations == results[1].evaluation.constraint_violations
    assert results[0].evaluation.objective == results[1].evaluation.objective


@pytest.mark.parametrize("sense", [ProblemSense.MINIMIZE, ProblemSense.MAXIMIZE])
def test_objective_is_the_problems_own_value(sense):
    """Without weights it is the energy (negated for a maximisation); with
    weights the energy holds the penalties and the objective does not."""
    compiled = xy_instance(poly({(0,): 3, (2,): 1}, 0.5), penalties=[("p", {(): poly({(1,): 10})})], sense=sense)
    builder = transpile_for_dimod_cqm(compiled)
    samples = [{X0: 1, X1: 1, Y: 0}, {X0: 0, X1: 0, Y: 1}]
    expected = {(ProblemSense.MINIMIZE, None): [3.5, 1.5], (ProblemSense.MAXIMIZE, None): [-3.5, -1.5],
                (ProblemSense.MINIMIZE, 2.0): [23.5, 1.5], (ProblemSense.MAXIMIZE, 2.0): [16.5, -1.5]}
    for weight in (None, 2.0):
        cqm = builder.get_model(None if weight is None else {"p": weight})
        result = builder.decode_from_cqm_result(dimod.SampleSet.from_samples_cqm(samples, cqm))
        assert result.evaluation.energy == expected[sense, weight]
        assert result.evaluation.objective == [3.5, 1.5]


def test_decoder_errors():
    builder = shaped({"x": (2,)})
    with pytest.raises(AttributeError):
        builder.decode_from_cqm_result(None)
    with pytest.raises(IndexError):
        builder.decode_from_cqm_result(sample_set([{("x", (0, 1)): 1}], [True], [0]))
    with pytest.raises(TypeError):
        builder.decode_from_cqm_result(sample_set([{5: 1}], [True], [0]))
    with pytest.raises(TypeError, match="takes 2 positional arguments but 3 were given"):
        builder.decode_from_cqm_result(1, 2)


def _bad_var_map():
    compiled = xy_instance()
    compiled.var_map.var_map["x"] = [1]
    return compiled


def _bad_bound():
    compiled = xy_instance()
    compiled.var_map.integer_bound["n"][(2,)] = object()
    return compiled


@pytest.mark.parametrize("make, error", [
    (lambda: xy_instance(poly([(0,), 1])), AttributeError),       # coefficient map without items()
    (lambda: xy_instance(poly({5: 1.0})), TypeError),             # a key that is no tuple
    (lambda: xy_instance(poly({(0,): "a"})), TypeError),          # a coefficient that is no number
    (lambda: xy_instance(poly({(0,): None})), TypeError),
    (lambda: xy_instance(poly({(0,): 1}, None)), TypeError),      # a constant that is no number
    (lambda: xy_instance(poly({(-1,): 1})), KeyError),            # an index that is not registered
    (_bad_var_map, AttributeError),
    (_bad_bound, AttributeError),
])
def test_bad_instances_fail_clearly(make, error):
    with pytest.raises(error):
        transpile_for_dimod_cqm(make())


def test_constraints_flattened_once_give_what_eval_constraint_gives(monkeypatch):
    """The module's own eval_constraint is served by constraints flattened
    once per decode; any other function is called per infeasible row. Both
    give the same sample set, down to the values' types."""
    from kalvex_transpiler.core.decode.evaluate import eval_constraint as original
    builder = shaped({"x": (2,), "y": ()}, constraints=[
        ("c", EQ, {(): poly({(0,): 1, (1,): 2}, -1)}),
        ("d", LE, {(0,): poly({(0, 2): 1.5}, -0.25), (1,): poly({(1,): -1, (2,): 3}, 0.5)})])
    rows = [[0, 1, 3], [2, 0, 0], [0, 0, 0], [1, 1, 1], [-1, 2, 0.5]]
    sampleset = dimod.SampleSet.from_samples((rows, [Y, X1, X0]), "INTEGER", energy=[1.0, 2.0, 0.0, 3.0, 4.0],
                                             is_feasible=[False, True, False, False, True])
    native = builder.decode_from_cqm_result(sampleset)
    calls = []

    def wrapped(sample, compiled):
        calls.append(sample)
        return original(sample, compiled)

    monkeypatch.setattr(for_dimod, "eval_constraint", wrapped)
    called = builder.decode_from_cqm_result(sampleset)
    assert len(calls) == 3  # one call per infeasible row
    for a, b in [(native.record.solution, called.record.solution),
                 (native.evaluation.constraint_violations, called.evaluation.constraint_violations),
                 (native.evaluation.objective, called.evaluation.objective)]:
        assert repr(a) == repr(b)
    violations = native.evaluation.constraint_violations
    assert [type(v) for vs in violations.values() for v in vs] == \
        [type(v) for vs in called.evaluation.constraint_violations.values() for v in vs]
    assert violations["c"][1] == 0.0 and violations["c"][0] != 0.0


def test_flattening_errors_are_eval_constraints_own(monkeypatch):
    from kalvex_transpiler.core.decode.evaluate import eval_constraint as original
    builder = shaped({"x": (2,), "y": ()}, constraints=[("c", EQ, {(): poly({(0,): 1}, -1)})])
    builder.compiled_form.constraint["c"][()] = None
    infeasible = dimod.SampleSet.from_samples(([[0, 1, 0]], [Y, X1, X0]), "INTEGER", energy=[1.0],
                                              is_feasible=[False])
    errors = []
    for function in (original, lambda sample, compiled: original(sample, compiled)):
        monkeypatch.setattr(for_dimod, "eval_constraint", function)
        with pytest.raises(AttributeError) as info:
            builder.decode_from_cqm_result(infeasible)
        errors.append(str(info.value))
    assert errors[0] == errors[1]
