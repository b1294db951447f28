"""transpile_for_mip and _expr_for_mip: variables, names, objective,
constraints, the given model, and the refusals."""

import os
import pathlib
import subprocess
import sys

import mip
import numpy as np
import pytest

from kalvex_transpiler.core.compile.convert_to_substitutable import ProblemSense
from kalvex_transpiler.core.mip import for_mip
from kalvex_transpiler.core.mip.for_mip import MIPBuilder, _expr_for_mip, transpile_for_mip

from mip_helpers import EQ, LE, compiled, poly

HERE = pathlib.Path(__file__).resolve().parent


def terms(lin):
    return {v.name: c for v, c in lin.expr.items()}


def variables(model):
    return [(v.name, v.var_type, v.lb, v.ub) for v in model.vars]


class Recorder:
    """A model that keeps what the bridge hands it, as handed (the solver's
    read-back drops zero coefficients)."""

    def __init__(self):
        self.inner = mip.Model()
        self.sense = self.objective = None
        self.added = []

    def add_var(self, *args, **kwargs):
        return self.inner.add_var(*args, **kwargs)

    def __iadd__(self, pair):
        self.added.append(pair)
        return self


def recorded(c, relax=None):
    return transpile_for_mip(c, relax, mip_model=Recorder()).model


def constraints(model):
    return [(name, terms(lin), lin.sense, -lin.const) for lin, name in model.added]


# x scalar binary at 0, y binary (0,), (1,) at 1, 2, n integer (0,), (1,) at
# 3, 4; n's bound map lists (1,) first, which fixes the order of its variables.
VARS = {"x": {(): 0}, "y": {(0,): 1, (1,): 2}, "n": {(0,): 3, (1,): 4}}
BOUNDS = {"n": {(1,): (-2, 3), (0,): (0, 5)}}


@pytest.mark.parametrize("relax, expected", [
    (None, [("x_", "B", 0, 1), ("y_0", "B", 0, 1), ("y_1", "B", 0, 1),
            ("n_1", "I", -2, 3), ("n_0", "I", 0, 5)]),
    (["n", "x", "not_a_label"], [("x_", "C", 0, 1), ("y_0", "B", 0, 1), ("y_1", "B", 0, 1),
                                 ("n_1", "C", -2, 3), ("n_0", "C", 0, 5)]),
])
def test_variables_kinds_bounds_names(relax, expected):
    builder = transpile_for_mip(compiled(VARS, BOUNDS), relax)
    assert variables(builder.model) == expected


def test_new_model_and_builder_record():
    c = compiled({"x": {(): 0}}, name="knap", sense=ProblemSense.MAXIMIZE)
    builder = transpile_for_mip(c)
    assert type(builder) is MIPBuilder
    assert builder.compiled_form is c
    assert builder.get_model() is builder.model
    assert builder.model.name == "knap"
    assert builder.model.sense == mip.MAXIMIZE
    assert builder == MIPBuilder(c, builder.model)
    assert builder == MIPBuilder(compiled_form=c, model=builder.model)
    with pytest.raises(TypeError):
        hash(builder)
    assert transpile_for_mip(compiled(sense=ProblemSense.MINIMIZE)).model.sense == mip.MINIMIZE


def test_empty_instance():
    log = []
    model = transpile_for_mip(compiled(), mip_model=RebindingModel(mip.Model(), log)).model
    assert model.inner.num_cols == 0 and log == []
    assert isinstance(model.objective, mip.LinExpr)
    assert terms(model.objective) == {} and model.objective.const == 0


def test_objective_keeps_its_constant():
    c = compiled({"x": {(): 0}, "y": {(0,): 1}},
                 objective=poly({(0,): 3, (1,): -1.5}, constant=7))
    objective = recorded(c).objective
    assert terms(objective) == {"x_": 3, "y_0": -1.5}
    assert objective.const == 7


def test_constraints_names_senses_and_right_sides():
    c = compiled(
        {"x": {(): 0}, "y": {(0,): 1, (1,): 2}},
        constraints={
            "c": (EQ, {(): poly({(0,): 2}, constant=-4)}),
            "cap": (LE, {(0,): poly({(1,): 1, (0,): 1}, constant=-1),
                         (1,): poly({(2,): 3}, constant=np.float64(0.5))}),
            "none": (LE, {(0, 2): poly({}, constant=3)}),  # no terms, fails: still added
        })
    assert constraints(recorded(c)) == [
        ("c_", {"x_": 2}, "=", 4),
        ("cap_0", {"y_0": 1, "x_": 1}, "<", 1),
        ("cap_1", {"y_1": 3}, "<", -0.5),
        ("none_0_2", {}, "<", -3),
    ]


# A row without a non-zero coefficient is decided by its constant: one that
# holds constrains nothing and is left out (CBC crashes on a model whose rows
# all lack non-zero entries); one that fails goes in, so the model is infeasible.
@pytest.mark.parametrize("kind, coeff, constant, added", [
    (LE, {}, -3, False),
    (LE, {}, 0, False),
    (LE, {}, 0.5, True),
    (EQ, {}, 0, False),
    (EQ, {}, -0.0, False),
    (EQ, {}, 2, True),
    (LE, {(0,): 0}, -1, False),       # a linear term with coefficient zero
    (LE, {(0,): 0.0, (0, 1): 0}, 1, True),
    (EQ, {(0,): 1}, 0, True),         # a real row always goes in
])
def test_rows_without_variables(kind, coeff, constant, added):
    c = compiled({"x": {(): 0}, "y": {(0,): 1}},
                 constraints={"r": (kind, {(): poly(coeff, constant=constant)})})
    names = [k.name for k in transpile_for_mip(c).model.constrs]
    assert names == (["r_"] if added else [])


@pytest.mark.parametrize("constant, status", [(-1, "OPTIMAL"), (1, "INFEASIBLE")])
def test_model_of_rows_without_variables_solves(constant, status):
    # in a child interpreter: the solver used to crash the process here
    code = f"""
import mip
from kalvex_transpiler.core.mip.for_mip import transpile_for_mip
from mip_helpers import compiled, poly, LE
c = compiled({{"x": {{(): 0}}}}, objective=poly({{(0,): 1}}),
             constraints={{"r": (LE, {{(0,): poly({{(0,): 0}}, {constant}), (1,): poly({{}}, {constant})}})}})
model = transpile_for_mip(c).get_model()
model.verbose = 0
print(model.optimize().name)
"""
    path = os.pathsep.join([str(HERE.parents[1] / "src"), str(HERE)])
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                          env={**os.environ, "PYTHONPATH": path})
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip().splitlines()[-1] == status


def test_penalties_take_no_part():
    c = compiled({"x": {(): 0}}, penalties={"p": {(): poly({(0,): 5}, 1)}})
    model = transpile_for_mip(c).model
    assert model.num_rows == 0 and terms(model.objective) == {}


def test_given_model_is_filled_in_place():
    given = mip.Model(name="mine", sense=mip.MINIMIZE, solver_name="CBC")
    mine = given.add_var("mine_only")
    given.objective = mip.xsum([4 * mine])
    c = compiled({"x": {(): 0}}, objective=poly({(0,): 1}),
                 constraints={"c": (LE, {(): poly({(0,): 1}, -1)})},
                 sense=ProblemSense.MAXIMIZE, name="problem")
    builder = transpile_for_mip(c, solver_name="no such solver", mip_model=given)
    assert builder.model is given and builder.get_model() is given
    assert given.name == "mine"
    assert given.sense == mip.MAXIMIZE  # the problem's sense, not the model's
    assert [v.name for v in given.vars] == ["mine_only", "x_"]
    assert terms(given.objective) == {"x_": 1}
    assert [k.name for k in given.constrs] == ["c_"]


class RebindingModel:
    """A model whose `+=` hands back a new object, as `+=` may."""

    def __init__(self, inner, log):
        self.inner, self.log = inner, log
        self.sense = self.objective = None

    def add_var(self, *args, **kwargs):
        return self.inner.add_var(*args, **kwargs)

    def __iadd__(self, pair):
        self.log.append((self, pair[1]))
        return RebindingModel(self.inner, self.log)


def test_model_is_rebound_after_each_constraint():
    log = []
    first = RebindingModel(mip.Model(), log)
    c = compiled({"x": {(): 0}},
                 constraints={"a": (LE, {(0,): poly({(0,): 1}), (1,): poly({(0,): 2})})})
    builder = transpile_for_mip(c, mip_model=first)
    assert [name for _, name in log] == ["a_0", "a_1"]
    assert log[0][0] is first and log[1][0] is not first
    assert builder.model is not first and builder.model is not log[1][0]


@pytest.mark.parametrize("coeff, expected", [
    ({(0, 0): 2}, {"x_": 2}),  # x * x is x for a binary x
    ({(0, 0, 0): 1.5, (1,): 1}, {"x_": 1.5, "y_0": 1}),
    ({(0, 1): 0, (1,): 1}, {"y_0": 1}),  # product with coefficient zero: left out
    ({(0, 1): 0.0}, {}),
    ({(1,): 0}, {"y_0": 0}),  # a linear term is kept even with coefficient zero
])
def test_linear_products_of_binaries(coeff, expected):
    c = compiled({"x": {(): 0}, "y": {(0,): 1}, "n": {(0,): 2}}, {"n": {(0,): (0, 3)}},
                 objective=poly(coeff))
    assert terms(recorded(c).objective) == expected


@pytest.mark.parametrize("coeff, relax, term", [
    ({(0,): 3, (0, 1): 2}, None, "2 * x_ * y_0 (monomial (0, 1))"),
    ({(2, 2): 1}, None, "1 * n_0 * n_0 (monomial (2, 2))"),  # square of an integer
    ({(0, 0): -1}, ["x"], "-1 * x_ * x_ (monomial (0, 0))"),  # relaxed: continuous
    ({(1, 0, 1): 0.5}, None, "0.5 * y_0 * x_ * y_0"),
])
def test_products_of_variables_are_refused(coeff, relax, term):
    c = compiled({"x": {(): 0}, "y": {(0,): 1}, "n": {(0,): 2}}, {"n": {(0,): (0, 3)}},
                 objective=poly(coeff))
    with pytest.raises(ValueError, match="In the objective") as err:
        transpile_for_mip(c, relax)
    assert term in str(err.value) and "not linear" in str(err.value)


def test_product_in_a_constraint_names_label_and_key():
    c = compiled({"x": {(): 0}, "y": {(0,): 1}},
                 constraints={"cap": (LE, {(0,): poly({(0,): 1}),
                                           (1,): poly({(0, 1): 4}, 2)})})
    with pytest.raises(ValueError, match=r"In constraint `cap` at forall key \(1,\), "
                                         r"the term 4 \* x_ \* y_0"):
        transpile_for_mip(c)


def test_clashing_names_are_refused_before_the_model_changes():
    given = mip.Model(sense=mip.MINIMIZE)
    c = compiled({"a_1": {(2,): 0}, "a": {(1, 2): 1}}, sense=ProblemSense.MAXIMIZE)
    with pytest.raises(ValueError, match=r"'a_1' with subscripts \(2,\) and label 'a' with "
                                         r"subscripts \(1, 2\) both give the mip variable "
                                         r"name 'a_1_2'"):
        transpile_for_mip(c, mip_model=given)
    assert given.num_cols == 0 and given.sense == mip.MINIMIZE


@pytest.mark.parametrize("relax", [("x",), {"x"}, type("L", (list,), {})(["x"]), "x"])
def test_relax_list_must_be_a_list(relax):
    given = mip.Model()
    with pytest.raises(TypeError, match="relax_list"):
        transpile_for_mip(compiled({"x": {(): 0}}), relax, mip_model=given)
    assert given.num_cols == 0


@pytest.mark.parametrize("c, error, arg", [
    # first index of a term without a variable
    (compiled({"x": {(): 0}}, objective=poly({(5,): 1})), KeyError, 5),
    # constraint label without its record
    (lambda: _without_record(), KeyError, "gone"),
    # integer-bound entry the label's entry map lacks
    (compiled({"n": {(0,): 0}}, {"n": {(7,): (0, 1)}}), KeyError, (7,)),
])
def test_lookup_failures(c, error, arg):
    if callable(c):
        c = c()
    with pytest.raises(error) as err:
        transpile_for_mip(c)
    assert err.value.args == (arg,)


def _without_record():
    c = compiled({"x": {(): 0}}, constraints={"gone": (LE, {(): poly({(0,): 1})})})
    del c.problem.constraints["gone"]
    return c


def test_label_that_is_not_text():
    with pytest.raises(TypeError):
        transpile_for_mip(compiled({3: {(): 0}}))


def test_subscripts_in_text_form():
    c = compiled({"x": {(-2, 10): 0, (0, 123456789012345678901234567890): 1}, "é_ü": {(1,): 2}})
    assert [v.name for v in transpile_for_mip(c).model.vars] == [
        "x_-2_10", "x_0_123456789012345678901234567890", "é_ü_1"]


@pytest.mark.parametrize("args, kwargs", [
    ((), {}),
    ((None, None, "CBC", None, 1), {}),
    ((None,), {"relax": []}),
    ((None,), {"compiled_form": None}),
])
def test_transpile_argument_errors(args, kwargs):
    with pytest.raises(TypeError):
        transpile_for_mip(*args, **kwargs)


def test_expr_for_mip():
    model = mip.Model()
    x, y = model.add_var("x", var_type=mip.BINARY), model.add_var("y")
    lin = _expr_for_mip(poly({(0,): 2, (1,): -1, (0, 0): 1}, constant=9), {0: x, 1: y})
    assert terms(lin) == {"x": 3, "y": -1} and lin.const == 0
    lin = _expr_for_mip(expr=poly(), variable={})
    assert terms(lin) == {} and lin.const == 0
    with pytest.raises(ValueError, match=r"In the expression, the term 2 \* x \* y"):
        _expr_for_mip(poly({(0, 1): 2}), {0: x, 1: y})


@pytest.mark.parametrize("table", [None, [], type("D", (dict,), {})()])
def test_expr_for_mip_table_must_be_a_dict(table):
    with pytest.raises(TypeError, match="variable"):
        _expr_for_mip(poly(), table)


def test_module_bindings():
    assert for_mip.mip is mip
    assert for_mip.subs_expr.ConstraintKind is EQ.__class__
    assert callable(for_mip.dict_to_record) and callable(for_mip.evaluate)
