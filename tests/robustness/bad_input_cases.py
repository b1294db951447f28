"""The table of bad inputs for every public entry.

Each case is (id, thunk, expected exception class, regular expression or None).
The expected class ANY accepts any outcome but a crash (a result or an ordinary
exception), for inputs whose outcome is left open; CHECK marks a thunk that does
its own checking (the caller's objects after a failure) and must not raise.  Run as a script, the module runs every case (or those after
a given id) and prints the id before and the outcome after each, so that a
crash of the interpreter names the case that caused it:

    python3 bad_input_cases.py [first-id]
"""

import collections
import copy
import math
import sys

import numpy as np

import kalvex as kvx
from kalvex_transpiler.core import InstanceValues, VariableMap, compile_model
from kalvex_transpiler.core.compile import compile as cc
from kalvex_transpiler.core.compile.compile_fragment import compile_fragment
from kalvex_transpiler.core.compile.compiled_form import CompiledInstance
from kalvex_transpiler.core.compile.convert_to_substitutable import ProblemSense
from kalvex_transpiler.core.compile.fixable_constraint import (
    check_fixable_constraint, convert_to_fixed_vars, has_deci_var,
)
from kalvex_transpiler.core.compile.unfold_forall import _unfold_forall, unfold_forall
from kalvex_transpiler.core.decode import dict_to_record, evaluate
from kalvex_transpiler.core.decode.evaluate import eval_constraint
from kalvex_transpiler.core.substitute import SubstitutedExpression
from kalvex_transpiler.core.substitute import substitutable_expr as se
from kalvex_transpiler.core.substitute.substitutable_lowering import (
    convert_to_subs_condition, convert_to_substitutable, is_scalar,
)
from kalvex_transpiler.exceptions import SubstituteError

CASES = []
ANY = "any outcome"
CHECK = "checks itself"


def case(id_, thunk, expected, match=None):
    CASES.append((id_, thunk, expected, match))


def check(id_):
    """Decorator: a case that checks by itself."""
    def register(fn):
        CASES.append((id_, fn, CHECK, None))
        return fn
    return register


def vm():
    return VariableMap({}, 0, {})


def iv(values=None, fixed=None, names=None):
    return InstanceValues(values or {}, fixed if fixed is not None else {}, names or [])


def P(*items):
    problem = kvx.Problem("bad")
    for item in items:
        problem += item
    return problem


def poly(coeff=None, constant=0, order=0):
    return SubstitutedExpression({} if coeff is None else coeff, constant, order)


ADD = se.MultipleOpeKind.ADD
MUL = se.MultipleOpeKind.MUL
a = kvx.Placeholder("a", ndim=1)
n = kvx.Placeholder("n")
J = kvx.Placeholder("J", ndim=2)
x = kvx.BinaryVar("x", shape=(a.len_at(0),))
i = kvx.Element("i", belong_to=a.len_at(0))
A3 = {"a": [1.0, 2.0, 3.0]}
TypeE, ValueE, KeyE, IndexE, AttrE = TypeError, ValueError, KeyError, IndexError, AttributeError
ANY_ARG = "argument|takes|positional|keyword"

# ------------------------------------------------------------------ compile_model
for label, value in [("None", None), ("tuple", ()), ("list", []), ("OrderedDict", collections.OrderedDict()),
                     ("str", "a=1")]:
    case("compile_model/instance=" + label, lambda v=value: compile_model(P(x[0]), v), TypeE,
         r"Argument 'instance' has incorrect type \(expected dict, got ")
for label, value in [("list", []), ("tuple", ()), ("OrderedDict", collections.OrderedDict()), ("int", 0)]:
    case("compile_model/fixed=" + label, lambda v=value: compile_model(P(x[0]), dict(A3), v), TypeE,
         r"Argument 'fixed_variables' has incorrect type \(expected dict, got ")
for label, value in [("inner list", {"x": [1]}), ("value str", {"x": {(0,): "1"}}),
                     ("key list", {"x": {0: 1}}), ("name int", {1: {(): 1}}), ("value None", {"x": {(0,): None}}),
                     ("inner None", {"x": None})]:
    case("compile_model/fixed form " + label, lambda v=value: compile_model(P(x[0]), dict(A3), v), TypeE)
case("compile_model/no arguments", lambda: compile_model(), TypeE,
     r"compile_model\(\) takes at least 2 positional arguments \(0 given\)")
case("compile_model/four arguments", lambda: compile_model(P(), {}, {}, {}), TypeE,
     r"compile_model\(\) takes at most 3 positional arguments \(4 given\)")
case("compile_model/unknown keyword", lambda: compile_model(P(), {}, fixed=None), TypeE)
case("compile_model/problem None", lambda: compile_model(None, {}), AttrE)
case("compile_model/problem str", lambda: compile_model("problem", {}), AttrE)
case("compile_model/missing placeholder", lambda: compile_model(P(x[0] * a[0]), {}), ValueE,
     r"^Placeholder `a` is needed in instance_values\.$")
case("compile_model/placeholder under wrong key", lambda: compile_model(P(a[0]), {b"a": [1]}), ValueE,
     "Placeholder `a`")
case("compile_model/scalar subscripted", lambda: compile_model(P(a[0]), {"a": 5}), ValueE,
     r"^placeholder 'a' is declared with 1 dimension, but its data has 0$")
case("compile_model/subscript out of range", lambda: compile_model(P(a[3]), A3), SubstituteError,
     r"IndexError: index 3 is out of bounds")
case("compile_model/negative subscript out of range", lambda: compile_model(P(a[-4]), A3), SubstituteError,
     "IndexError")
case("compile_model/huge subscript", lambda: compile_model(P(a[10 ** 30]), A3), SubstituteError, "IndexError")
case("compile_model/huge negative subscript", lambda: compile_model(P(a[-10 ** 30]), A3), SubstituteError,
     "IndexError")
case("compile_model/2-d data for 1-d use", lambda: compile_model(P(a[0] * x[0]), {"a": [[1, 2]]}),
     ValueE)  # a row times a variable: the zero test of an array
case("compile_model/NaN subscript", lambda: compile_model(P(a[n]), {"a": [1], "n": math.nan}), ValueE)
case("compile_model/inf subscript", lambda: compile_model(P(a[n]), {"a": [1], "n": math.inf}), OverflowError)
case("compile_model/NaN range end",
     lambda: compile_model(P(kvx.Sum(kvx.Element("k", belong_to=n), x[0])), {"n": math.nan, "a": [1]}), ValueE)
case("compile_model/inf range end",
     lambda: compile_model(P(kvx.Sum(kvx.Element("k", belong_to=n), x[0])), {"n": -math.inf, "a": [1]}),
     OverflowError)
case("compile_model/array range end",
     lambda: compile_model(P(kvx.Sum(kvx.Element("k", belong_to=n), x[0])), {"n": [1, 2], "a": [1]}), ValueE,
     r"^placeholder 'n' is declared with 0 dimensions, but its data has 1$")
case("compile_model/NaN in forall range",
     lambda: compile_model(P(kvx.Constraint("c", x[0] <= 1, forall=kvx.Element("k", belong_to=n))),
                           {"n": math.nan, "a": [1]}), ValueE)
case("compile_model/jagged length of axis 1", lambda: compile_model(P(x[0] * J.len_at(1)), {"J": [[1], []], "a": [1]}),
     SubstituteError, r"JaggedArray can not get length of axis 1$")
case("compile_model/jagged too deep",
     lambda: compile_model(P(_mutated(J[0, 0], subscripts=[kvx.NumberLit(0)] * 3)), {"J": [[1], []]}), TypeE)
case("compile_model/log of negative data", lambda: compile_model(P(kvx.ln(a[0])), {"a": [-1]}), ValueE)
case("compile_model/log of NaN", lambda: compile_model(P(kvx.log2(a[0])), {"a": [math.nan]}), ANY)
case("compile_model/floor of inf", lambda: compile_model(P(kvx.floor(a[0])), {"a": [math.inf]}), OverflowError)
case("compile_model/ceil of NaN", lambda: compile_model(P(kvx.ceil(n)), {"n": math.nan}), ValueE)
case("compile_model/modulo by zero", lambda: compile_model(P(x[0] + 5 % kvx.NumberLit(0)), A3), ZeroDivisionError)
case("compile_model/zero to a negative power", lambda: compile_model(P(kvx.NumberLit(0) ** -1), {}),
     ZeroDivisionError)
case("compile_model/log in a condition",
     lambda: compile_model(P(kvx.Sum((i, kvx.ln(a[i]) > 0), x[i])), {"a": [-1]}),
     SubstituteError, r"^In objective: sum_\{i\}")
case("compile_model/unbound element", lambda: compile_model(P(x[i]), A3), KeyE)
case("compile_model/element over a decision variable",
     lambda: compile_model(P(kvx.Sum(kvx.Element("e", belong_to=x), 1)), A3), SubstituteError,
     "Error in Algebric expression conversion")
case("compile_model/subscript of a range element",
     lambda: compile_model(P(_mutated(a[0], variable=i)), A3), SubstituteError, "is not supported as variable of")
case("compile_model/length of a decision variable",
     lambda: compile_model(P(kvx.ArrayLength(x, 0)), A3), SubstituteError, "Unknown variable type")
case("compile_model/open axis", lambda: compile_model(P(kvx.BinaryVar("q", shape=(None,))[0]), {}),
     SubstituteError, "Cannot convert <class 'NoneType'>")
case("compile_model/failing constraint",
     lambda: compile_model(P(kvx.Constraint("c", a[i] <= 1, forall=kvx.Element("i", belong_to=4))), A3),
     SubstituteError, r"^In constraint `c`: In constraint `c` forall=\{'i': 3\}: .* -> a\[i\] -> IndexError")
case("compile_model/failing penalty",
     lambda: compile_model(P(kvx.CustomPenaltyTerm("p", a[i], forall=kvx.Element("i", belong_to=4))), A3),
     SubstituteError, r"^In penalty `p` forall=\{'i': 3\}: a\[i\] -> IndexError")
case("compile_model/NaN and inf data compile", lambda: compile_model(
    P(a[0] * x[0] + a[1] * x[1] + a[2]), {"a": [math.nan, math.inf, -math.inf]}), ANY)
case("compile_model/object data", lambda: compile_model(P(a[0] * x[0]), {"a": [object()]}), ANY)


class _Refuses:
    def __array__(self, *args, **kwargs):
        raise RuntimeError("no array")


case("compile_model/data numpy refuses", lambda: compile_model(P(n), {"n": _Refuses()}), RuntimeError, "no array")


def _deep_add(depth):
    node = kvx.NumberLit(1)
    for _ in range(depth):
        node = kvx.AddOp([node])
    return node


def _cyclic():
    node = kvx.AddOp([1])
    node.terms.append(node)
    return node


case("compile_model/very deep tree", lambda: compile_model(P(_deep_add(100000)), {}), RecursionError)
case("compile_model/cyclic tree", lambda: compile_model(P(_cyclic()), {}), RecursionError)


@check("compile_model/caller objects after a missing placeholder")
def _():
    fixed = {"x": {(0,): 1}}
    before = copy.deepcopy(fixed)
    instance = {"b": [1]}
    try:
        compile_model(P(a[0] * x[0], kvx.Constraint("f", x[1] == 1)), instance, fixed)
    except ValueError:
        pass
    else:
        raise AssertionError("no error")
    assert fixed == before and instance == {"b": [1]}


@check("compile_model/caller objects after a failure past the fixing step")
def _():
    # values merged by the fixing step stay in the caller's map; the caller's
    # inner map is replaced, not changed
    inner = {(0,): 0}
    fixed = {"u": inner}
    k = kvx.Element("k", belong_to=a.len_at(0))
    u = kvx.IntegerVar("u", shape=(a.len_at(0),), lower_bound=0, upper_bound=9)
    problem = P(kvx.ln(a[0] - 5), kvx.Constraint("f", u[k] == a[k], forall=k))
    data = {"a": np.array([1.0, 2.0, 3.0])}
    try:
        compile_model(problem, data, fixed)
    except ValueError:
        pass
    else:
        raise AssertionError("no error")
    assert fixed["u"] == {(0,): 0, (1,): 2.0, (2,): 3.0} and inner == {(0,): 0}
    assert np.array_equal(data["a"], [1.0, 2.0, 3.0])


@check("compile_model/caller data is never written")
def _():
    dense = np.array([[1, 2], [3, 4]])
    jagged = [[1, 2], [3]]
    data = {"M": dense, "J": jagged}
    M = kvx.Placeholder("M", ndim=2)
    y = kvx.BinaryVar("y", shape=(2, 2))
    r = kvx.Element("r", belong_to=M)
    g = kvx.Element("g", belong_to=J)
    h = kvx.Element("h", belong_to=g)
    compiled = compile_model(P(kvx.Sum(r, r[0] * y[0, 0]) + kvx.Sum([g, h], h * y[1, 1]) + M[0] ** 2 + M[1]
                               + J[0]), data)
    compiled.objective.add(compiled.objective)
    assert np.array_equal(compiled.objective.constant, 2 * (np.array([1, 4]) + [3, 4] + [1, 2]))
    assert np.array_equal(dense, [[1, 2], [3, 4]]) and jagged == [[1, 2], [3]]
    assert data == {"M": dense, "J": jagged}


# --------------------------------------------------------------- compile_fragment
for label, value in [("None", None), ("list", []), ("OrderedDict", collections.OrderedDict())]:
    case("compile_fragment/instance_values=" + label, lambda v=value: compile_fragment(x[0], v, {}, vm()), TypeE,
         r"Argument 'instance_values' has incorrect type \(expected dict, got ")
    case("compile_fragment/fixed_variables=" + label, lambda v=value: compile_fragment(x[0], {}, v, vm()), TypeE,
         r"Argument 'fixed_variables' has incorrect type \(expected dict, got ")
case("compile_fragment/three arguments", lambda: compile_fragment(x[0], {}, {}), TypeE,
     r"compile_fragment\(\) takes exactly 4 positional arguments \(3 given\)")
case("compile_fragment/item the problem refuses", lambda: compile_fragment("x", {}, {}, vm()), TypeE)
case("compile_fragment/item None", lambda: compile_fragment(None, {}, {}, vm()), TypeE)
for label, value in [("None", None), ("object", object()), ("dict", {}), ("fields None", VariableMap(None, None, None))]:
    case("compile_fragment/var_map " + label, lambda v=value: compile_fragment(x[0] + 1, dict(A3), {}, v),
         (AttrE, TypeE))
case("compile_fragment/var_map bounds not maps", lambda: compile_fragment(
    kvx.IntegerVar("z", shape=(2,), lower_bound=0, upper_bound=2)[0], {}, {}, VariableMap({}, 0, {"z": 5})),
    TypeE)
case("compile_fragment/missing placeholder", lambda: compile_fragment(a[0], {}, {}, vm()), ValueE, "Placeholder `a`")
case("compile_fragment/objective error has no prefix", lambda: compile_fragment(a[5], dict(A3), {}, vm()),
     SubstituteError, r"^a\[5\.0\] -> IndexError")


@check("compile_fragment/var_map keeps what was registered before a failure")
def _():
    v = vm()
    k = kvx.Element("k", belong_to=4)
    try:
        compile_fragment(kvx.Constraint("c", x[k] + a[k] <= 1, forall=k), dict(A3), {}, v)
    except SubstituteError:
        pass
    else:
        raise AssertionError("no error")
    assert v.var_map == {"x": {(0,): 0, (1,): 1, (2,): 2, (3,): 3}} and v.var_num == 4


# ---------------------------------------------------------------- InstanceValues
for param, pos in [("instance_values", 0), ("fixed_vars", 1), ("ph_names", 2), ("indices", 3)]:
    good = [{}, {}, [], {}]
    subclass = type("Sub", (list,), {})() if param == "ph_names" else collections.OrderedDict()
    for label, value in [("None", None), ("tuple", ()), ("subclass", subclass), ("str", "a")]:
        if param == "indices" and value is None:
            continue
        args = list(good)
        args[pos] = value
        case("InstanceValues/%s=%s" % (param, label), lambda args=args: InstanceValues(*args), TypeE,
             r"Argument '%s' has incorrect type" % param)
case("InstanceValues/missing name", lambda: InstanceValues({"b": 1}, {}, ["a", "b", "c"]), ValueE,
     r"^Placeholder `a` is needed in instance_values\.$")
case("InstanceValues/unhashable name", lambda: InstanceValues({}, {}, [[1]]), TypeE)
case("InstanceValues/fixed form", lambda: InstanceValues({}, {"x": {(0.5,): 1}}, []), TypeE)
case("InstanceValues/numpy refuses", lambda: InstanceValues({"n": _Refuses()}, {}, []), RuntimeError)
case("InstanceValues/no arguments", lambda: InstanceValues(), TypeE)
case("InstanceValues/five arguments", lambda: InstanceValues({}, {}, [], {}, {}), TypeE)


@check("InstanceValues/nothing stored or changed after a failure")
def _():
    fixed = {"x": {(0,): 1}}
    indices = {"i": 2}
    values = {"a": [1, 2]}
    try:
        InstanceValues(values, fixed, ["a", "b"], indices)
    except ValueError:
        pass
    else:
        raise AssertionError("no error")
    assert fixed == {"x": {(0,): 1}} and indices == {"i": 2} and values == {"a": [1, 2]}


_IV = None


def _iv():
    global _IV
    if _IV is None:
        _IV = InstanceValues({"d": [[1, 2], [3, 4]], "j": [[1, 2], [3]], "s": 5.0}, {}, [])
    return _IV


for label, call, exc, match in [
    ("uuid int", lambda v: v.get_value(1, ()), TypeE, "Argument 'uuid'"),
    ("subscripts list", lambda v: v.get_value("d", [0]), TypeE, "Argument 'subscripts'"),
    ("subscripts None", lambda v: v.get_value("d", None), TypeE, "Argument 'subscripts'"),
    ("unknown name", lambda v: v.get_value("q", ()), SubstituteError, r"^KeyError: 'q'$"),
    ("dense out of range", lambda v: v.get_value("d", (0, 2)), SubstituteError, "^IndexError: "),
    ("dense too many", lambda v: v.get_value("d", (0, 0, 0)), SubstituteError, "^IndexError: "),
    ("dense huge", lambda v: v.get_value("d", (10 ** 30,)), SubstituteError, "^IndexError: "),
    # numpy itself raises an overflow error for 2**63 (not an index error): passed on unchanged
    ("dense 2**63", lambda v: v.get_value("d", (2 ** 63,)), OverflowError, None),
    ("dense -2**63", lambda v: v.get_value("d", (-2 ** 63,)), SubstituteError, "^IndexError: "),
    ("dense float subscript", lambda v: v.get_value("d", (0.5,)), SubstituteError, "^IndexError: "),
    ("dense str subscript", lambda v: v.get_value("d", ("0",)), SubstituteError, "^IndexError: "),
    ("dense None subscript", lambda v: v.get_value("d", (None,)), ANY, None),
    ("jagged out of range", lambda v: v.get_value("j", (1, 1)), SubstituteError, "^IndexError: "),
    ("jagged huge", lambda v: v.get_value("j", (10 ** 30,)), SubstituteError, "^IndexError: "),
    ("jagged negative huge", lambda v: v.get_value("j", (-10 ** 30,)), SubstituteError, "^IndexError: "),
    ("jagged too deep", lambda v: v.get_value("j", (0, 0, 0)), TypeE, None),
    ("jagged float subscript", lambda v: v.get_value("j", (0.5,)), TypeE, None),
    ("length axis bool", lambda v: v.get_length("d", (), True), TypeE, "Argument 'axis'"),
    ("length axis float", lambda v: v.get_length("d", (), 0.0), TypeE, "Argument 'axis'"),
    ("length name None", lambda v: v.get_length(None, (), 0), TypeE, "Argument 'name'"),
    ("length axis huge", lambda v: v.get_length("d", (), 10 ** 30), SubstituteError, "^IndexError: "),
    ("length axis negative huge", lambda v: v.get_length("d", (), -10 ** 30), SubstituteError, "^IndexError: "),
    ("length axis out of range", lambda v: v.get_length("d", (), 2), SubstituteError, "^IndexError: "),
    ("length of a scalar", lambda v: v.get_length("s", (), 0), SubstituteError, "^IndexError: "),
    ("length jagged axis 1", lambda v: v.get_length("j", (), 1), SubstituteError,
     r"^JaggedArray can not get length of axis 1$"),
    ("length jagged axis huge", lambda v: v.get_length("j", (), 10 ** 30), SubstituteError,
     "^JaggedArray can not get length of axis 1000000000000000000000000000000$"),
    ("length jagged of a number", lambda v: v.get_length("j", (0, 0), 0), TypeE, None),
    ("length unknown axis 1", lambda v: v.get_length("q", (), 1), SubstituteError, "^JaggedArray"),
    ("length unknown axis 0", lambda v: v.get_length("q", (), 0), SubstituteError, "^KeyError: 'q'$"),
    ("get_value one argument", lambda v: v.get_value("d"), TypeE, None),
]:
    case("InstanceValues/" + label, lambda call=call: call(_iv()), exc, match)


# ------------------------------------------------------------- node constructors
for cls, args, param in [
    (se.Number, ("1",), None), (se.Number, (None,), None), (se.Number, ([1.0],), None),
    (se.Variable, (1, 0), "name"), (se.Variable, ("v", True), "ndim"), (se.Variable, ("v", np.int64(0)), "ndim"),
    (se.Variable, ("v", 0.0), "ndim"), (se.Variable, (None, 0), "name"),
    (se.Placeholder, (b"p", 0), "name"), (se.Placeholder, ("p", None), "ndim"),
    (se.Element, (1, se.Number(0), se.Number(1)), "name"),
    (se.ArrayLength, (se.Placeholder("p", 1), 1.0), "axis"), (se.ArrayLength, (se.Placeholder("p", 1), True), "axis"),
    (se.DecisionVariable, ("x", [], se.DecisionVarKind.BINARY, se.Number(0), se.Number(1)), "shape"),
    (se.DecisionVariable, (1, (), se.DecisionVarKind.BINARY, se.Number(0), se.Number(1)), "name"),
    (se.DecisionVariable.create_binaryvar, ("x", None), "shape"),
    (se.DecisionVariable.create_intvar, ("x", [1], se.Number(0), se.Number(1)), "shape"),
    (se.DecisionVariable.create_contvar, (None, (), se.Number(0), se.Number(1)), "name"),
    (se.Subscript, (se.Placeholder("p", 1), (se.Number(0),)), "subscripts"),
    (se.Subscript, (se.Placeholder("p", 1), None), "subscripts"),
    (se.MultipleOperator, ((se.Number(1),), ADD), "operands"),
    (se.MultipleOperator, (None, ADD), "operands"),
    (se.ConditionOperator, ((), se.ConditionOperatorKind.AND), "terms"),
    (se.ConditionOperator, (collections.UserList(), se.ConditionOperatorKind.AND), "terms"),
]:
    name = getattr(cls, "__qualname__", str(cls))
    case("%s/%r" % (name, args), lambda cls=cls, args=args: cls(*args), TypeE,
         None if param is None else "'%s'" % param)
case("Number/huge int", lambda: se.Number(10 ** 400), OverflowError)
for cls, count in [(se.Number, 0), (se.Element, 2), (se.Placeholder, 1), (se.ArrayLength, 1),
                   (se.DecisionVariable, 4), (se.Subscript, 1), (se.MultipleOperator, 1),
                   (se.MonadicOperator, 1), (se.DyadicOperator, 2), (se.FoldOperator, 3),
                   (se.ConstraintCondition, 2), (se.OtherConstraintCondition, 2), (se.ConditionOperator, 1),
                   (se.CompareCondition, 1)]:
    case("%s/%d arguments" % (cls.__name__, count), lambda cls=cls, count=count: cls(*[se.Number(0)] * count), TypeE)
    case("%s/unknown keyword" % cls.__name__, lambda cls=cls: cls(bogus=1), TypeE)
case("MultipleOperator.operation/values tuple",
     lambda: se.MultipleOperator([], ADD).operation((1, 2)), TypeE, "'values'")
case("MultipleOperator.operation/MAX", lambda: se.MultipleOperator([], se.MultipleOpeKind.MAX).operation([1]),
     NotImplementedError)
case("MonadicOperator.operation/str", lambda: se.MonadicOperator(se.Number(1), se.MonadicOpeKind.ABS).operation("a"),
     TypeE)
case("MonadicOperator.operation/log 0", lambda: se.MonadicOperator(se.Number(1), se.MonadicOpeKind.LN).operation(0),
     ValueE)
case("MonadicOperator.operation/ceil inf",
     lambda: se.MonadicOperator(se.Number(1), se.MonadicOpeKind.CEIL).operation(math.inf), OverflowError)
case("MonadicOperator.operation/round NaN",
     lambda: se.MonadicOperator(se.Number(1), se.MonadicOpeKind.ROUND).operation(math.nan), ValueE)
case("DyadicOperator.operation/mod 0",
     lambda: se.DyadicOperator(se.Number(1), se.Number(0), se.DyadicOpeKind.MOD).operation(5, 0),
     ZeroDivisionError, "^float divmod\\(\\)$")
case("DyadicOperator.operation/str",
     lambda: se.DyadicOperator(se.Number(1), se.Number(0), None).operation("a", 1), TypeE)

# ------------------------------------------------------- malformed substitutable trees
N1 = se.Number(1)


class _Returns(se.SubstitutableExpr):
    """A node whose substitution gives what `make` makes (not a polynomial)."""

    def __init__(self, make):
        self.make = make

    def _substitute(self, var_map, instance_values):
        return self.make()

    def extract(self, check):
        return [self] if check(self) else []


class _Raises(se.SubstitutableExpr):
    def __init__(self, exc):
        self.exc = exc

    def _substitute(self, var_map, instance_values):
        # a new error every time: a re-raised one would keep every traceback
        raise type(self.exc)(*self.exc.args)

    def extract(self, check):
        return "not a list"


class _CondReturns(se.SubstitutableCondition):
    def __init__(self, value):
        self.value = value

    def _substitute(self, var_map, instance_values):
        return self.value

    def extract_expr(self, check):
        return []


# Results that are not well-formed polynomials, made fresh for every use.
BAD_RESULTS = [("int", lambda: 42), ("None", lambda: None),
               ("coeff list", lambda: SubstitutedExpression([(0,)], 0, 1)),
               ("coeff None", lambda: SubstitutedExpression(None, 0, 1)),
               ("coeff tuple", lambda: SubstitutedExpression(((0,), 1), 1, 1)),
               ("key int", lambda: SubstitutedExpression({5: 1}, 1, 1)),
               ("key str", lambda: SubstitutedExpression({("a",): 1}, 1, 1)),
               ("key list", lambda: SubstitutedExpression({(0,): 1, (1,): 1}, 1, 1)),
               ("key of floats", lambda: SubstitutedExpression({(1.5, 0.5): 1}, 1, 2)),
               ("coefficient str", lambda: SubstitutedExpression({(0,): "c"}, 1, 1)),
               ("constant str", lambda: SubstitutedExpression({}, "c", 0)),
               ("constant None", lambda: SubstitutedExpression({(0,): 1}, None, 1)),
               ("constant array", lambda: SubstitutedExpression({}, np.array([1.0, 2.0]), 0)),
               ("order str", lambda: SubstitutedExpression({(0,): 1}, 0, "o")),
               ("order None", lambda: SubstitutedExpression({(0,): 1}, 0, None))]
x0 = se.Subscript(se.DecisionVariable.create_binaryvar("x", (se.Number(3),)), [se.Number(0)])
el = se.Element("k", se.Number(0), se.Number(2))
for label, bad in BAD_RESULTS:
    def builders(bad=bad):
        b = _Returns(bad)
        yield "ADD first", se.MultipleOperator([b, x0], kind=ADD)
        yield "ADD later", se.MultipleOperator([x0, b], kind=ADD)
        yield "MUL first", se.MultipleOperator([b, x0], kind=MUL)
        yield "MUL later", se.MultipleOperator([x0, b], kind=MUL)
        yield "MAX", se.MultipleOperator([N1, b], kind=se.MultipleOpeKind.MAX)
        yield "ABS", se.MonadicOperator(b, se.MonadicOpeKind.ABS)
        yield "POW base", se.DyadicOperator(b, se.Number(2), se.DyadicOpeKind.POW)
        yield "POW exponent", se.DyadicOperator(x0, b, se.DyadicOpeKind.POW)
        yield "MOD", se.DyadicOperator(b, se.Number(2), se.DyadicOpeKind.MOD)
        yield "SUM", se.FoldOperator(index=el, condition=se.TrueCondition(), operand=b, kind=se.FoldOpeKind.SUM)
        yield "PROD", se.FoldOperator(index=el, condition=se.TrueCondition(), operand=b, kind=se.FoldOpeKind.PROD)
        yield "subscript", se.Subscript(se.Placeholder("d", 2), [b])
        yield "element bound", se.FoldOperator(index=se.Element("k", N1, b), condition=se.TrueCondition(),
                                               operand=N1, kind=se.FoldOpeKind.SUM)
        yield "int bound", se.DecisionVariable.create_intvar("z", (), b, N1)
        yield "compare", se.ConstraintCondition(b, N1, kind=se.ConstraintKind.EQUAL)
        yield "length", se.ArrayLength(se.Subscript(se.Placeholder("d", 2), [b]), 0)

    for where, node in builders():
        case("malformed/%s gives %s" % (where, label),
             lambda node=node: node.substitute(vm(), iv({"d": [[1, 2]]})), ANY)

for label, node, exc, match in [
    ("operand None", se.MultipleOperator([N1, None], kind=ADD), AttrE, None),
    ("operand str", se.MultipleOperator([N1, "x"], kind=ADD), AttrE, None),
    ("operand tuple", se.MultipleOperator([N1, (N1,)], kind=MUL), AttrE, None),
    ("kind None", se.MultipleOperator([N1], kind=None), SubstituteError, "Unknown MultipleOpeKind$"),
    ("kind int", se.MultipleOperator([N1], kind=1), SubstituteError, "Unknown MultipleOpeKind$"),
    ("monadic kind", se.MonadicOperator(N1, 99), NotImplementedError, None),
    ("dyadic kind", se.DyadicOperator(N1, N1, se.MonadicOpeKind.ABS), SubstituteError, "Unknown DyadicOpeKind$"),
    ("dyadic right None", se.DyadicOperator(N1, None, se.DyadicOpeKind.POW), AttrE, None),
    ("fold index Number", se.FoldOperator(index=N1, condition=se.TrueCondition(), operand=N1,
                                          kind=se.FoldOpeKind.SUM), AttrE, None),
    ("fold condition None", se.FoldOperator(index=el, condition=None, operand=N1, kind=se.FoldOpeKind.SUM),
     AttrE, None),
    ("fold condition array", se.FoldOperator(index=el, condition=_CondReturns(np.array([True, False])),
                                             operand=N1, kind=se.FoldOpeKind.SUM), ValueE, None),
    ("fold condition raises", se.FoldOperator(index=el, condition=se.ConstraintCondition(
        _Raises(RuntimeError("boom")), N1, kind=se.ConstraintKind.EQUAL), operand=N1, kind=se.FoldOpeKind.SUM),
     SubstituteError, r"-> boom$"),
    ("fold kind None", se.FoldOperator(index=el, condition=None, operand=None, kind=None), ANY, None),
    ("subscript variable Number", se.Subscript(N1, [N1]), SubstituteError, "Unknown variable type.$"),
    ("subscript tuple item", se.Subscript(se.Placeholder("d", 2), [(N1, N1)]), AttrE, None),
    ("subscript NaN", se.Subscript(se.Placeholder("d", 2), [se.Number(math.nan)]), ValueE, None),
    ("subscript inf", se.Subscript(x0.variable, [se.Number(-math.inf)]), OverflowError, None),
    ("subscript huge", se.Subscript(x0.variable, [se.Number(1e300)]), ANY, None),
    ("decision kind None", se.DecisionVariable("x", (), None, N1, N1), SubstituteError,
     "Unknown decision variable kind.$"),
    ("continuous", se.DecisionVariable.create_contvar("c", (), N1, N1), SubstituteError,
     "Continuous variables are not supported yet.$"),
    ("subscripted continuous", se.Subscript(se.DecisionVariable.create_contvar("c", (N1,), N1, N1), [N1]),
     SubstituteError, "Unknown decision variable kind.$"),
    ("int bound array too small", se.Subscript(se.DecisionVariable.create_intvar(
        "z", (N1, N1), se.Placeholder("v", 1), N1), [N1, N1]), IndexE, None),
    ("length of a decision variable", se.ArrayLength(x0.variable, 0), SubstituteError, "Unknown variable type.$"),
    ("bare Variable", se.Variable("v", 0), NotImplementedError, "^substitute is not implemented for Variable$"),
    ("bare CompareCondition", se.CompareCondition(N1, N1), SubstituteError, "substitute is not implemented"),
    ("condition kind other enum", se.ConstraintCondition(N1, N1, kind=se.OtherConstraintKind.NOTEQUAL),
     SubstituteError, "Unknown ConstraintKind$"),
    ("xor of nothing", se.ConditionOperator([], kind=se.ConditionOperatorKind.XOR), SubstituteError, None),
    ("and of non-conditions", se.ConditionOperator([N1], kind=se.ConditionOperatorKind.AND), ANY, None),
    ("and of an array", se.ConditionOperator([_CondReturns(np.array([True, True]))],
                                             kind=se.ConditionOperatorKind.AND), SubstituteError, None),
    ("hook raises KeyError", _Raises(KeyError("k")), KeyE, None),
    ("hook raises SubstituteError", _Raises(SubstituteError("inner")), SubstituteError, "-> inner$"),
]:
    case("malformed/" + label, lambda node=node: node.substitute(vm(), iv({"d": [[1, 2]], "v": [0]})), exc, match)
case("malformed/extract_type not a list", lambda: _Raises(None).extract_type(se.Number), TypeE)
case("malformed/extract_type non-class", lambda: se.MultipleOperator([N1], kind=ADD).extract_type(5), TypeE)
case("malformed/substitute no arguments", lambda: N1.substitute(), TypeE)
case("malformed/extract predicate raises",
     lambda: se.MultipleOperator([N1], kind=ADD).extract(lambda node: 1 / 0), ZeroDivisionError)
case("malformed/cyclic tree substitute", lambda: _cyclic_node().substitute(vm(), iv()), RecursionError)
case("malformed/cyclic tree extract", lambda: _cyclic_node().extract(lambda node: True), RecursionError)
case("malformed/cyclic tree text", lambda: str(_cyclic_node()), RecursionError)
case("malformed/cyclic condition", lambda: _cyclic_condition().substitute(vm(), iv()), (RecursionError,
                                                                                         SubstituteError))
case("malformed/very deep tree", lambda: _deep_node(300000).substitute(vm(), iv()), RecursionError)
case("malformed/very deep condition", lambda: _deep_condition(300000).substitute(vm(), iv()),
     (RecursionError, SubstituteError))


def _cyclic_node():
    node = se.MultipleOperator([N1], kind=ADD)
    node.operands.append(node)
    return node


def _cyclic_condition():
    node = se.ConditionOperator([], kind=se.ConditionOperatorKind.AND)
    node.terms.append(node)
    return node


def _deep_node(depth):
    node = N1
    for _ in range(depth):
        node = se.MultipleOperator([node], kind=ADD)
    return node


def _deep_condition(depth):
    node = se.TrueCondition()
    for _ in range(depth):
        node = se.ConditionOperator([node], kind=se.ConditionOperatorKind.AND)
    return node


# ------------------------------------------------------------------------ lowering
for entry in (convert_to_substitutable, convert_to_subs_condition):
    for label, value in [("None", None), ("list", []), ("OrderedDict", collections.OrderedDict())]:
        case("%s/el_map=%s" % (entry.__name__, label), lambda e=entry, v=value: e(kvx.NumberLit(1), v), TypeE,
             r"Argument 'el_map' has incorrect type \(expected dict, got ")
    case("%s/one argument" % entry.__name__, lambda e=entry: e(kvx.NumberLit(1)), TypeE,
         "takes exactly 2 positional arguments")
case("convert_to_substitutable/None", lambda: convert_to_substitutable(None, {}), SubstituteError,
     r"^None -> Cannot convert <class 'NoneType'> to substitutable expression\.$")
case("convert_to_substitutable/condition", lambda: convert_to_substitutable(x[0] == 1, {}), SubstituteError,
     "to substitutable expression.$")
case("convert_to_subs_condition/expression", lambda: convert_to_subs_condition(kvx.NumberLit(1), {}),
     SubstituteError, "to substitutable condition.$")
case("convert_to_substitutable/python number", lambda: convert_to_substitutable(3, {}), SubstituteError,
     "Cannot convert <class 'int'>")
case("is_scalar/no arguments", lambda: is_scalar(), TypeE)


def _mutated(node, **attrs):
    for key, value in attrs.items():
        setattr(node, key, value)
    return node


def _bare(cls):
    return cls.__new__(cls)


for label, make, exc, match in [
    ("NumberLit value str", lambda: _mutated(kvx.NumberLit(1), value="1"), TypeE, None),
    ("NumberLit value huge", lambda: _mutated(kvx.NumberLit(1), value=10 ** 400), OverflowError, None),
    ("Placeholder ndim float", lambda: _mutated(kvx.Placeholder("p"), ndim=1.5), TypeE, r"^Expected int, got float$"),
    ("Placeholder ndim bool", lambda: _mutated(kvx.Placeholder("p"), ndim=True), TypeE, "Expected int, got bool"),
    ("Placeholder name None", lambda: _mutated(kvx.Placeholder("p"), name=None), TypeE, "'name'"),
    ("Placeholder name int", lambda: _mutated(kvx.Placeholder("p"), name=5), TypeE, "Expected unicode, got int"),
    ("ArrayLength axis str", lambda: _mutated(kvx.ArrayLength(a, 0), axis="0"), TypeE, "Expected int, got str"),
    ("ArrayLength of a number", lambda: _mutated(kvx.ArrayLength(a, 0), array=kvx.NumberLit(1)), SubstituteError,
     "is not supported as array"),
    ("AddOp terms None", lambda: _mutated(kvx.AddOp([1]), terms=None), TypeE, None),
    ("AddOp term str", lambda: _mutated(kvx.AddOp([1]), terms=["x"]), SubstituteError, "Cannot convert <class 'str'>"),
    ("Subscript subscripts int", lambda: _mutated(a[0], subscripts=5), TypeE, None),
    ("Subscript of a number", lambda: _mutated(a[0], variable=kvx.NumberLit(1)), SubstituteError,
     "is not supported as variable of"),
    ("BinaryVar shape None", lambda: _mutated(kvx.BinaryVar("b"), shape=None), TypeE, None),
    ("BinaryVar name int", lambda: _mutated(kvx.BinaryVar("b"), name=3), TypeE, None),
    ("IntegerVar bound condition", lambda: _mutated(kvx.IntegerVar("z", lower_bound=0, upper_bound=1),
                                                    lower_bound=x[0] == 1), SubstituteError, "Cannot convert"),
    ("SumOp index number", lambda: _mutated(kvx.Sum(i, 1), index=kvx.NumberLit(1)), AttrE, None),
    ("SumOp condition expression", lambda: _mutated(kvx.Sum(i, 1), condition=kvx.NumberLit(1)), SubstituteError,
     "to substitutable condition.$"),
    ("Element belong_to None", lambda: _mutated(kvx.Element("e", belong_to=3), belong_to=None), SubstituteError,
     "Cannot convert <class 'NoneType'>"),
    ("Element name int", lambda: _mutated(kvx.Element("e", belong_to=3), name=7), TypeE, "'name'"),
    ("Element name unhashable", lambda: _mutated(kvx.Element("e", belong_to=a), name=[1]), TypeE, None),
    ("Range without end", lambda: _mutated(kvx.Element("e", belong_to=(0, 3)),
                                           belong_to=_bare(kvx.Range)), AttrE, None),
    ("uninitialised AddOp", lambda: _bare(kvx.AddOp), AttrE, None),
    ("uninitialised Placeholder", lambda: _bare(kvx.Placeholder), AttrE, None),
    ("uninitialised Subscript", lambda: _bare(kvx.Subscript), AttrE, None),
    ("uninitialised SumOp", lambda: _bare(kvx.SumOp), AttrE, None),
    ("cyclic", _cyclic, RecursionError, None),
    ("very deep", lambda: _deep_add(100000), RecursionError, None),
]:
    case("convert_to_substitutable/" + label, lambda make=make: convert_to_substitutable(make(), {}), exc, match)
for label, make, exc in [
    ("EqualOp without right", lambda: _mutated(x[0] == 1, right=None), SubstituteError),
    ("AndOp terms None", lambda: _mutated((x[0] == 1) & (x[1] == 1), terms=None), TypeE),
    ("AndOp term expression", lambda: _mutated((x[0] == 1) & (x[1] == 1), terms=[kvx.NumberLit(1)]), SubstituteError),
    ("uninitialised EqualOp", lambda: _bare(kvx.EqualOp), AttrE),
    ("uninitialised OrOp", lambda: _bare(kvx.OrOp), AttrE),
]:
    case("convert_to_subs_condition/" + label, lambda make=make: convert_to_subs_condition(make(), {}), exc)
case("is_scalar/node without ndim", lambda: is_scalar(_bare(kvx.Placeholder)), AttrE)


@check("convert_to_substitutable/element map keeps entries added before a failure")
def _():
    m = {}
    k = kvx.Element("k", belong_to=3)
    try:
        convert_to_substitutable(kvx.AddOp([x[k], kvx.Sum(kvx.Element("e", belong_to=x), 1)]), m)
    except SubstituteError:
        pass
    else:
        raise AssertionError("no error")
    assert list(m) == ["k"]


# --------------------------------------------------------------- compile steps
def _data():
    return iv(dict(A3), {}, ["a"])


ELEM = se.Element("i", se.Number(0), se.Number(2))
case("unfold_forall/tuple", lambda: unfold_forall((), _data()), TypeE,
     r"Argument 'forall' has incorrect type \(expected list, got tuple\)")
case("unfold_forall/None", lambda: unfold_forall(None, _data()), TypeE, "Argument 'forall'")
case("unfold_forall/pair of three", lambda: unfold_forall([(ELEM, se.TrueCondition(), 1)], _data()), ValueE,
     r"too many values to unpack \(expected 2\)")
case("unfold_forall/pair of one", lambda: unfold_forall([(ELEM,)], _data()), ValueE, "unpack")
case("unfold_forall/pair None", lambda: unfold_forall([None], _data()), TypeE)
case("unfold_forall/pair int", lambda: unfold_forall([5], _data()), TypeE)
case("unfold_forall/data None", lambda: unfold_forall([(ELEM, se.TrueCondition())], None), (AttrE, TypeE))
case("unfold_forall/element Number", lambda: unfold_forall([(N1, se.TrueCondition())], _data()), AttrE)
case("unfold_forall/condition None", lambda: unfold_forall([(ELEM, None)], _data()), AttrE)
case("unfold_forall/range of NaN",
     lambda: unfold_forall([(se.Element("i", N1, se.Number(math.nan)), se.TrueCondition())], _data()), ValueE)
case("unfold_forall/condition fails", lambda: unfold_forall(
    [(ELEM, se.ConstraintCondition(se.Placeholder("q", 0), N1, kind=se.ConstraintKind.EQUAL))], _data()),
    SubstituteError, "^in forall: ")
for label, depth, exc in [("float", 0.0, TypeE), ("bool", True, TypeE), ("out of range", 5, IndexE),
                          ("negative", -1, ANY), ("-2", -2, ANY), ("huge", 2 ** 62, (IndexE, OverflowError)),
                          ("-huge", -2 ** 62, (IndexE, OverflowError)), ("beyond int64", 2 ** 70, ANY)]:
    case("_unfold_forall/depth " + label, lambda d=depth: _unfold_forall(
        [(ELEM, se.TrueCondition()), (ELEM, se.TrueCondition())], _data(), d, [], []), exc)
case("_unfold_forall/indices shorter than the forall", lambda: _unfold_forall(
    [(ELEM, se.TrueCondition()), (ELEM, se.TrueCondition())], _data(), 1, [], []), ANY)
case("_unfold_forall/expanded_values tuple", lambda: _unfold_forall(
    [(ELEM, se.TrueCondition())], _data(), 0, (), []), TypeE, "Argument 'expanded_values'")
case("has_deci_var/None", lambda: has_deci_var(None), AttrE)
case("check_fixable_constraint/None", lambda: check_fixable_constraint(None), AttrE)
case("check_fixable_constraint/left None", lambda: check_fixable_constraint(
    se.ConstraintCondition(None, N1, kind=se.ConstraintKind.EQUAL)), ANY)
case("convert_to_fixed_vars/forall tuple", lambda: convert_to_fixed_vars(
    cc.Constraint("c", (), se.ConstraintCondition(x0, N1, kind=se.ConstraintKind.EQUAL)), _data()), TypeE)
case("convert_to_fixed_vars/subscript NaN", lambda: convert_to_fixed_vars(
    cc.Constraint("c", [], se.ConstraintCondition(se.Subscript(x0.variable, [se.Number(math.nan)]), N1,
                                                  kind=se.ConstraintKind.EQUAL)), _data()), ValueE)
case("constraint_substitute/None", lambda: cc.constraint_substitute(None, _data(), vm()), AttrE)
case("constraint_substitute/forall None", lambda: cc.constraint_substitute(
    cc.Constraint("c", None, se.ConstraintCondition(x0, N1, kind=se.ConstraintKind.EQUAL)), _data(), vm()), TypeE)
case("penalty_substitute/expression None", lambda: cc.penalty_substitute(
    cc.CustomPenalty("p", [], None), _data(), vm()), AttrE)
case("penalty_substitute/two arguments", lambda: cc.penalty_substitute(None, None), TypeE)
case("eval_deci_var_shape/None", lambda: cc.eval_deci_var_shape(None, _data()), AttrE)
case("eval_deci_var_shape/shape NaN", lambda: cc.eval_deci_var_shape(cc.Problem(
    "p", ProblemSense.MINIMIZE, se.DecisionVariable.create_binaryvar("x", (se.Number(math.nan),)), {}, {}),
    _data()), ValueE)
case("fixed_vars_from_fixable_constraint/constraints None", lambda: cc.fixed_vars_from_fixable_constraint(
    cc.Problem("p", ProblemSense.MINIMIZE, N1, None, {}), _data()), AttrE)
case("CompiledInstance/seven arguments", lambda: CompiledInstance(*[None] * 7), TypeE)
case("CompiledInstance.add/None", lambda: _compiled().add(None), AttrE)
case("CompiledInstance.add/constraint None", lambda: _compiled().add(_mutated(_compiled(), constraint=None)), AttrE)
case("CompiledInstance/hash", lambda: hash(_compiled()), TypeE)


def _compiled():
    return compile_model(P(x[0], kvx.Constraint("c", x[1] <= 1)), dict(A3))


# ------------------------------------------------------- SubstitutedExpression
case("SubstitutedExpression/two arguments", lambda: SubstitutedExpression({}, 0), TypeE)
case("SubstitutedExpression/four arguments", lambda: SubstitutedExpression({}, 0, 0, 0), TypeE)
case("SubstitutedExpression/hash", lambda: hash(poly()), TypeE)
for label, other in [("None", None), ("int", 1), ("dict", {}), ("no constant", type("O", (), {"coeff": {}})())]:
    for op in ("add", "mul"):
        case("SubstitutedExpression.%s/%s" % (op, label),
             lambda op=op, other=other: getattr(poly({(0,): 1}, 1, 1), op)(other), AttrE)
for label, make in BAD_RESULTS:
    for op in ("add", "mul"):
        case("SubstitutedExpression.%s/other %s" % (op, label),
             lambda op=op, make=make: getattr(poly({(0,): 1, (2,): 1}, 2, 1), op)(make()), ANY)
        case("SubstitutedExpression.%s/receiver %s" % (op, label),
             lambda op=op, make=make: getattr(make(), op)(poly({(1,): 1}, 2, 1)), ANY)
        case("SubstitutedExpression.%s/both %s" % (op, label), lambda op=op, make=make: getattr(make(), op)(make()),
             ANY)
    for exponent in (0, 1, 2, 3, 0.5):
        case("SubstitutedExpression.power/%s to %s" % (label, exponent),
             lambda make=make, e=exponent: make().power(e), ANY)
    case("SubstitutedExpression.to_serializable/%s" % label, lambda make=make: make().to_serializable(), ANY)
    case("SubstitutedExpression.is_constant/%s" % label, lambda make=make: make().is_constant(), ANY)
    case("SubstitutedExpression.text/%s" % label, lambda make=make: (str(make()), make() == make()), ANY)
for label, exponent, exc in [("str", "2", TypeE), ("None", None, TypeE), ("list", [2], TypeE),
                             ("inf", math.inf, OverflowError), ("-inf", -math.inf, ANY), ("NaN", math.nan, ANY),
                             ("-1", -1, ANY), ("-5.5", -5.5, ANY), ("huge int", 10 ** 400, OverflowError),
                             ("complex", 2j, TypeE)]:
    case("SubstitutedExpression.power/" + label, lambda e=exponent: poly({(0,): 1, (1,): 2}, 3, 1).power(e), exc)
case("SubstitutedExpression.power/constant 0 to -1", lambda: poly({}, 0, 0).power(-1), ZeroDivisionError)
case("SubstitutedExpression.mul/array constants", lambda: poly({(0,): 1}, np.array([1, 2]), 1).mul(
    poly({(1,): 1}, 1, 1)), ValueE)
case("SubstitutedExpression.add/array shapes", lambda: poly({}, np.array([1, 2]), 0).add(
    poly({}, np.array([1, 2, 3]), 0)), ValueE)
case("SubstitutedExpression.from_serializable/None", lambda: SubstitutedExpression.from_serializable(None), TypeE,
     "'data'")
case("SubstitutedExpression.from_serializable/missing key",
     lambda: SubstitutedExpression.from_serializable({"coeff_key": []}), KeyE, "coeff_value")
case("SubstitutedExpression.from_serializable/keys not a list",
     lambda: SubstitutedExpression.from_serializable({"coeff_key": 5, "coeff_value": [], "constant": 0, "order": 0}),
     TypeE)
case("SubstitutedExpression.from_serializable/key int",
     lambda: SubstitutedExpression.from_serializable({"coeff_key": [5], "coeff_value": [1], "constant": 0,
                                                      "order": 0}), TypeE)
case("SubstitutedExpression.from_serializable/unhashable key item",
     lambda: SubstitutedExpression.from_serializable({"coeff_key": [[[1]]], "coeff_value": [1], "constant": 0,
                                                      "order": 0}), TypeE)


@check("SubstitutedExpression.add/coefficients merged before a missing constant")
def _():
    receiver = poly({(0,): 1}, 5, 1)

    class Other:
        coeff = {(0,): 2, (3,): 4}

    try:
        receiver.add(Other())
    except AttributeError:
        pass
    else:
        raise AssertionError("no error")
    assert receiver.coeff == {(0,): 3, (3,): 4} and receiver.constant == 5


@check("SubstitutedExpression.mul/receiver unchanged after a failure")
def _():
    coeff = {(0,): 1}
    receiver = SubstitutedExpression(coeff, np.array([1.0, 2.0]), 1)
    try:
        receiver.mul(poly({(1,): 1}, 1, 1))
    except ValueError:
        pass
    else:
        raise AssertionError("no error")
    assert receiver.coeff is coeff and coeff == {(0,): 1} and receiver.order == 1
    receiver = poly({(0,): 1, (1,): 1}, 1, 1)
    coeff = receiver.coeff
    try:
        receiver.mul(poly({("a",): 1}, 1, 1))
    except TypeError:
        pass
    else:
        raise AssertionError("no error")
    assert receiver.coeff is coeff and coeff == {(0,): 1, (1,): 1} and receiver.constant == 1


@check("SubstitutedExpression.power/receiver unchanged after a failure")
def _():
    for exponent in ("2", math.inf):
        receiver = poly({(0,): 1, (1,): 2}, 3, 1)
        coeff = receiver.coeff
        try:
            receiver.power(exponent)
        except (TypeError, OverflowError):
            pass
        else:
            raise AssertionError("no error")
        assert receiver.coeff is coeff and coeff == {(0,): 1, (1,): 2}
        assert (receiver.constant, receiver.order) == (3, 1)


# ------------------------------------------------------------------ decoding
def _decodable():
    return compile_model(P(x[0] + 2 * x[1], kvx.Constraint("c", x[1] + x[2] <= 1)), dict(A3), {"x": {(2,): 1}})


for label, results, exc in [("None", None, TypeE), ("int", 5, TypeE), ("sample None", [None], AttrE),
                            ("sample list", [[1, 0]], AttrE), ("sample str", ["abc"], AttrE),
                            ("sample array", [np.array([1.0, 0.0])], AttrE)]:
    case("dict_to_record/results " + label, lambda r=results: dict_to_record(r, _decodable()), exc)
for label, mutate, exc in [
        ("None", lambda c: None, AttrE),
        ("var_map None", lambda c: _mutated(c, var_map=None), AttrE),
        ("label map None", lambda c: setattr(c.var_map, "var_map", None) or c, AttrE),
        ("inner map None", lambda c: setattr(c.var_map, "var_map", {"x": None}) or c, AttrE),
        ("subscripts int", lambda c: setattr(c.var_map, "var_map", {"x": {5: 0}}) or c, TypeE),
        ("data None", lambda c: _mutated(c, data=None), AttrE),
        ("fixed None", lambda c: setattr(c.data, "fixed_variables", None) or c, AttrE),
        ("fixed inner None", lambda c: setattr(c.data, "fixed_variables", {"x": None}) or c, AttrE),
        ("fixed subscripts too long", lambda c: setattr(c.data, "fixed_variables", {"x": {(1, 2): 1}}) or c,
         IndexError),
        ("fixed value array", lambda c: setattr(c.data, "fixed_variables", {"x": {(1,): np.ones(2)}}) or c, ValueE),
        ("shapes None", lambda c: _mutated(c, deci_var_shape=None), TypeE),
        ("shapes empty", lambda c: _mutated(c, deci_var_shape={}), KeyE),
        ("shape int", lambda c: _mutated(c, deci_var_shape={"x": 3}), TypeE)]:
    case("dict_to_record/compiled " + label, lambda m=mutate: dict_to_record([{0: 1, 1: 1}], m(_decodable())), exc)
case("dict_to_record/get raises", lambda: dict_to_record(
    [type("S", (), {"get": lambda self, i, d: 1 / 0})()], _decodable()), ZeroDivisionError)


for label, results, exc in [("None", None, TypeE), ("sample None", [None], AttrE), ("sample list", [[1, 0]], AttrE),
                            ("value str", [{0: "1", 1: "1"}], TypeE), ("value None", [{0: None, 1: None}], TypeE),
                            ("value array", [{0: np.ones(2), 1: np.ones(2)}], TypeE),
                            ("value huge", [{0: 10 ** 400, 1: 10 ** 400}], OverflowError),
                            ("get raises", [type("S", (), {"get": lambda self, i, d: 1 / 0})()], ZeroDivisionError)]:
    case("evaluate/samples " + label, lambda r=results: evaluate(r, _decodable()), exc)
    if label != "None":
        case("eval_constraint/sample " + label, lambda r=results: eval_constraint(r[0], _decodable()), exc)
for label, bad, exc in [
        ("None", lambda: None, AttrE),
        ("coeff None", lambda: _mutated(poly(), coeff=None), AttrE),
        ("key int", lambda: poly({0: 1}), TypeE),
        ("key str item", lambda: poly({("a",): 1}), TypeE),
        ("key huge item", lambda: poly({(2 ** 70,): 1}), OverflowError),
        ("coefficient None", lambda: poly({(0,): None}), TypeE),
        ("coefficient array", lambda: poly({(0,): np.ones(2)}), TypeE),
        ("constant None", lambda: poly({}, None), TypeE),
        ("constant object", lambda: poly({}, object()), TypeE)]:
    case("evaluate/objective " + label, lambda b=bad: evaluate([{0: 1}], _mutated(_decodable(), objective=b())), exc)
    case("eval_constraint/instance " + label, lambda b=bad: eval_constraint(
        {0: 1}, _mutated(_decodable(), constraint={"c": {(): b()}})), exc)
for label, mutate, exc in [
        ("None", lambda c: None, AttrE),
        ("constant arrays that do not broadcast", lambda c: _mutated(
            c, constraint={"c": {(0,): poly({}, np.ones(2)), (1,): poly({}, np.ones(3))}}), ValueE),
        ("constraint None", lambda c: _mutated(c, constraint=None), AttrE),
        ("instances None", lambda c: _mutated(c, constraint={"c": None}), AttrE),
        ("constraint record missing", lambda c: setattr(c.problem, "constraints", {}) or c, KeyE),
        ("problem None", lambda c: _mutated(c, problem=None), AttrE)]:
    case("evaluate/compiled " + label, lambda m=mutate: evaluate([{0: 1, 1: 1}], m(_decodable())), exc)
for label, mutate in [("None", lambda c: None), ("constraint None", lambda c: _mutated(c, constraint=None)),
                      ("instances None", lambda c: _mutated(c, constraint={"c": None}))]:
    case("eval_constraint/compiled " + label, lambda m=mutate: eval_constraint({0: 1}, m(_decodable())), AttrE)
# ------------------------------------------------------------------ mip bridge
import mip  # noqa: E402

from kalvex_transpiler.core.mip.for_mip import MIPBuilder, _expr_for_mip, transpile_for_mip  # noqa: E402


def _mip_compiled():
    return compile_model(P(x[0] + 2 * x[1] + 1, kvx.Constraint("c", x[1] + x[2] <= 1)), dict(A3))


def _mip_poly(compiled, label=None, **attrs):
    target = compiled.objective if label is None else next(iter(compiled.constraint[label].values()))
    return _mutated(target, **attrs) and compiled


class _MutatingCoefficient:
    """A coefficient whose product empties the polynomial being walked."""

    def __init__(self, coeff):
        self.coeff = coeff

    def __mul__(self, other):
        self.coeff.clear()
        return 1 * other

    __rmul__ = __mul__


def _mip_mutating():
    c = _mip_compiled()
    c.objective.coeff[(0,)] = _MutatingCoefficient(c.objective.coeff)
    return transpile_for_mip(c)


for label, mutate, exc in [
        ("None", lambda c: None, AttrE),
        ("var_map None", lambda c: _mutated(c, var_map=None), AttrE),
        ("label map None", lambda c: setattr(c.var_map, "var_map", None) or c, AttrE),
        ("inner map None", lambda c: setattr(c.var_map, "var_map", {"x": None}) or c, AttrE),
        ("subscripts int", lambda c: setattr(c.var_map, "var_map", {"x": {5: 0}}) or c, TypeE),
        ("integer_bound None", lambda c: setattr(c.var_map, "integer_bound", None) or c, TypeE),
        ("bound None", lambda c: setattr(c.var_map, "integer_bound", {"x": {(0,): None}}) or c, AttrE),
        ("bound entry unknown", lambda c: setattr(c.var_map, "integer_bound", {"x": {(9,): None}}) or c, KeyE),
        ("objective None", lambda c: _mutated(c, objective=None), AttrE),
        ("coeff None", lambda c: _mip_poly(c, coeff=None), AttrE),
        ("coeff list", lambda c: _mip_poly(c, coeff=[((0,), 1)]), AttrE),
        ("key int", lambda c: _mip_poly(c, coeff={0: 1}), TypeE),
        ("key empty", lambda c: _mip_poly(c, coeff={(): 1}), IndexE),
        ("key unknown index", lambda c: _mip_poly(c, coeff={(7,): 1}), KeyE),
        ("coefficient str", lambda c: _mip_poly(c, coeff={(0,): "a"}), TypeE),
        ("coefficient None", lambda c: _mip_poly(c, coeff={(0,): None}), TypeE),
        ("coefficient array", lambda c: _mip_poly(c, coeff={(0,): np.ones(2)}), ANY),
        ("product coefficient array", lambda c: _mip_poly(c, coeff={(0, 1): np.ones(2)}), ValueE),
        ("product coefficient nan", lambda c: _mip_poly(c, coeff={(0, 1): math.nan}), ValueE),
        ("objective constant None", lambda c: _mip_poly(c, constant=None), TypeE),
        ("constraint constant None", lambda c: _mip_poly(c, "c", constant=None), TypeE),
        ("constraint constant array", lambda c: _mip_poly(c, "c", constant=np.ones(2)), ANY),
        ("constraint instances None", lambda c: _mutated(c, constraint={"c": None}), AttrE),
        ("constraint without record", lambda c: _mutated(c, constraint={"gone": {}}), KeyE),
        ("record condition None", lambda c: setattr(c.problem.constraints["c"], "condition", None) or c,
         AttrE),
        ("problem None", lambda c: _mutated(c, problem=None), AttrE),
        ("label int", lambda c: setattr(c.var_map, "var_map", {5: {(0,): 0}}) or c, TypeE)]:
    case("transpile_for_mip/compiled " + label, lambda m=mutate: transpile_for_mip(m(_mip_compiled())), exc)
for label, model, exc in [("object", object(), AttrE), ("int", 5, AttrE),
                          ("add_var gives None", type("M", (), {"add_var": lambda self, *a, **k: None})(),
                           TypeE)]:
    case("transpile_for_mip/mip_model " + label,
         lambda m=model: transpile_for_mip(_mip_compiled(), mip_model=m), exc)
case("transpile_for_mip/relax_list tuple", lambda: transpile_for_mip(_mip_compiled(), ("x",)), TypeE,
     "relax_list")
case("transpile_for_mip/coefficient empties its polynomial", _mip_mutating, RuntimeError, "changed size")
case("_expr_for_mip/variable None", lambda: _expr_for_mip(SubstitutedExpression({}, 0, 1), None), TypeE,
     "variable")
case("_expr_for_mip/table value str", lambda: _expr_for_mip(SubstitutedExpression({(0,): 2}, 0, 1), {0: "s"}),
     TypeE)


class _SolvedModel:
    def __init__(self, num_solutions=1, names=("x_0",), value=1.0):
        self.num_solutions = num_solutions
        self.vars = [type("V", (), {"name": n, "x": value, "xi": lambda self, i: value})() for n in names]


_OPT = mip.OptimizationStatus.OPTIMAL
for label, builder, status, model, exc in [
        ("builder without compiled_form", MIPBuilder(None, None), _OPT, _SolvedModel(), AttrE),
        ("model None", None, _OPT, None, AttrE),
        ("num_solutions str", None, _OPT, _SolvedModel("a"), TypeE),
        ("num_solutions None", None, _OPT, _SolvedModel(None), TypeE),
        ("num_solutions huge", None, _OPT, _SolvedModel(10 ** 30), OverflowError),
        ("num_solutions negative", None, _OPT, _SolvedModel(-1), ANY),
        ("vars None", None, _OPT, _mutated(_SolvedModel(), vars=None), TypeE),
        ("name unhashable", None, _OPT, _SolvedModel(names=([1],)), TypeE),
        ("name None", None, _OPT, _SolvedModel(names=(None,)), ANY),
        ("value array", None, _OPT, _SolvedModel(value=np.ones(2)), ValueE),
        ("status array", None, np.ones(2), _SolvedModel(), ValueE)]:
    case("decode_from_mip/" + label,
         lambda b=builder, s=status, m=model: (b or transpile_for_mip(_mip_compiled())).decode_from_mip(s, m),
         exc)


# ------------------------------------------------------------ binary models
from kalvex_transpiler.core.pubo.binarize import binary_multiply_reduction, subs_ir_to_binary  # noqa: E402
from kalvex_transpiler.core.pubo.integer_coding import (  # noqa: E402
    BinaryModel, Int2BinarizerDecoder, IntegerEncoder, LogEncoder,
)


def _int_vm(lower=0, upper=3):
    registry = vm()
    registry.add_variable(label="b", subscripts=())
    registry.add_int_variable(label="y", subscripts=(), lower=lower, upper=upper)
    return registry


def _encoder(scheme=None, **bounds):
    return IntegerEncoder(_int_vm(**bounds), {"y": scheme or LogEncoder()})


for label, thunk, exc in [
        ("normalize factor text", lambda: BinaryModel({(0,): 1.0}, 0).normalize("x"), ValueE),
        ("normalize factor None-like object", lambda: BinaryModel({(0,): 1.0}, 0).normalize(object()), TypeE),
        ("normalize coeff None", lambda: BinaryModel(None, 0).normalize(), TypeE),
        ("normalize coeff list", lambda: BinaryModel([1.0], 0).normalize(), AttrE),
        ("normalize text coefficients", lambda: BinaryModel({(0,): "a"}, 0).normalize(), TypeE),
        ("normalize array constant", lambda: BinaryModel({(0,): 1.0}, np.ones(3)).normalize(), ValueE),
        ("normalize object constant", lambda: BinaryModel({(0,): 1.0}, object()).normalize(), TypeE),
        ("LogEncoder.encode float", lambda: LogEncoder.encode(0.0, 1), TypeE),
        ("LogEncoder.encode huge", lambda: LogEncoder.encode(0, 2 ** 80), TypeE),
        ("decode bit_string list", lambda: LogEncoder.decode([], {}, 0), TypeE),
        ("decode key int", lambda: LogEncoder.decode({}, {3: 1}, 0), TypeE),
        ("decode offset text", lambda: LogEncoder.decode({}, {}, "0"), TypeE),
        ("decode bit text", lambda: LogEncoder.decode({0: "1"}, {(0,): 1.5}, 0), TypeE),
        ("IntegerEncoder var_map None", lambda: IntegerEncoder(None, {}), AttrE),
        ("IntegerEncoder schemes None", lambda: IntegerEncoder(_int_vm(), None), TypeE),
        ("IntegerEncoder scheme missing", lambda: IntegerEncoder(_int_vm(), {}), KeyE),
        ("encode coeff None", lambda: _encoder().encode(None, 0), TypeE),
        ("encode constant text", lambda: _encoder().encode({}, "1"), TypeE),
        ("encode key int", lambda: _encoder().encode({1: 1.0}, 0), TypeE),
        ("encode key unhashable item", lambda: _encoder().encode({(1, ([],)): 1.0}, 0), TypeE),
        ("encode coefficient text", lambda: _encoder().encode({(1,): "a"}, 0), TypeE),
        ("encode empty domain", lambda: _encoder(lower=2.5, upper=2.6).encode({(1,): 1.0}, 0), ValueE),
        ("encode bound NaN", lambda: _encoder(lower=math.nan).encode({(1,): 1.0}, 0), ValueE),
        ("encode bound None", lambda: _encoder(upper=None).encode({(1,): 1.0}, 0), TypeE),
        ("encode scheme None", lambda: IntegerEncoder(_int_vm(), {"y": None}).encode({(1,): 1.0}, 0), AttrE),
        ("encode scheme abstract", lambda: _encoder(type("S", (Int2BinarizerDecoder,), {
            "encode": lambda self, lo, up: Int2BinarizerDecoder.encode(self, lo, up)})()).encode({(1,): 1.0}, 0),
         NotImplementedError),
        ("encode scheme result None", lambda: _encoder(type("S", (), {"encode": lambda self, lo, up: None})())
         .encode({(1,): 1.0}, 0), TypeE),
        ("encode scheme coefficients int", lambda: _encoder(type("S", (), {"encode": lambda self, lo, up: (5, 0)})())
         .encode({(1,): 1.0}, 0), TypeE),
        ("encode var_num None", lambda: setattr(e := _encoder(), "var_num", None) or e.encode({(1,): 1.0}, 0),
         TypeE),
        ("encode encoded_int None", lambda: setattr(e := _encoder(), "encoded_int", None) or e.encode(
            {(1,): 1.0}, 0), TypeE),
        ("encode_method unknown index", lambda: _encoder().encode_method(7), KeyE),
        ("reduction None", lambda: binary_multiply_reduction(None), TypeE),
        ("reduction key int", lambda: binary_multiply_reduction({1: 1.0}), TypeE),
        ("reduction mixed key", lambda: binary_multiply_reduction({(1, "a"): 1.0}), TypeE),
        ("reduction coefficient None", lambda: binary_multiply_reduction({(1,): None}), TypeE),
        ("to_binary None", lambda: subs_ir_to_binary(None, lambda c, k: (c, k)), AttrE),
        ("to_binary encoder None", lambda: subs_ir_to_binary(SubstitutedExpression({}, 0, 1), None), TypeE),
        ("to_binary triple", lambda: subs_ir_to_binary(SubstitutedExpression({}, 0, 1), lambda c, k: (c, k, 1)),
         ValueE),
        ("to_binary map list", lambda: subs_ir_to_binary(SubstitutedExpression({}, 0, 1), lambda c, k: ([], k)),
         TypeE)]:
    case("binary models/" + label, thunk, exc)


@check("IntegerEncoder.encode/bits of variables met before a failure stay handed out")
def _():
    registry = _int_vm()
    registry.add_int_variable(label="z", subscripts=(), lower=3, upper=2)
    enc = IntegerEncoder(registry, {"y": LogEncoder(), "z": LogEncoder()})
    coeff = {(1,): 1.0, (2,): 1.0}
    try:
        enc.encode(coeff, 0)
    except ValueError:
        pass
    assert list(enc.encoded_int) == [1] and enc.var_num == 5 and coeff == {(1,): 1.0, (2,): 1.0}


# ------------------------------------------------------- PUBO transpilation
from kalvex_transpiler.core.pubo.for_pubo import (  # noqa: E402
    RelaxationMethod, _convert_to_penalty, _square_coeff, transpile_for_pubo,
)
from kalvex_transpiler.core.pubo.pubo_builder import PuboBuilder  # noqa: E402


def _pubo_compiled(**changes):
    x = kvx.BinaryVar("x", shape=(2,))
    y = kvx.IntegerVar("y", lower_bound=0, upper_bound=3)
    p = kvx.Problem("p")
    p += x[0] * y
    p += kvx.Constraint("c", x[0] + y <= 2)
    p += kvx.CustomPenaltyTerm("q", x[1])
    compiled = compile_model(p, {}, {})
    for name, value in changes.items():
        setattr(compiled, name, value)
    return compiled


def _pubo_with(field, label, value):
    compiled = _pubo_compiled()
    getattr(compiled, field)[label] = value
    return compiled


def _builder(objective=None, linear=None, squared=None, custom=None):
    model = BinaryModel({(0,): 1.0}, 0.0)
    return PuboBuilder(objective=objective or model, linear_penalty=linear if linear is not None else {},
                       penalty=squared if squared is not None else {},
                       custom_penalty=custom if custom is not None else {}, binarizer={},
                       constraint_expr={}, obj_norm=1.0, const_norm={}, pena_norm={})


_SP, _LE = RelaxationMethod.SquaredPenalty, se.ConstraintCondition(se.Number(0), se.Number(1),
                                                                   se.ConstraintKind.LESSTHANEQUAL)
for label, thunk, exc in [
        ("objective None", lambda: transpile_for_pubo(_pubo_compiled(objective=None)), AttrE),
        ("var_map None", lambda: transpile_for_pubo(_pubo_compiled(var_map=None)), AttrE),
        ("problem None", lambda: transpile_for_pubo(_pubo_compiled(problem=None)), AttrE),
        ("constraint None", lambda: transpile_for_pubo(_pubo_compiled(constraint=None)), AttrE),
        ("penalty list", lambda: transpile_for_pubo(_pubo_compiled(penalty=[1])), AttrE),
        ("constraint instances None", lambda: transpile_for_pubo(_pubo_with("constraint", "c", None)), AttrE),
        ("constraint polynomial text", lambda: transpile_for_pubo(_pubo_with("constraint", "c", {(): "p"})),
         AttrE),
        ("constraint label unknown", lambda: transpile_for_pubo(_pubo_with(
            "constraint", "d", {(): SubstitutedExpression({}, 0, 1)})), KeyE),
        ("penalty label unknown", lambda: transpile_for_pubo(_pubo_with(
            "penalty", "r", {(): SubstitutedExpression({}, 0, 1)})), KeyE),
        ("constraint key text", lambda: transpile_for_pubo(_pubo_with(
            "constraint", "c", {(): SubstitutedExpression({"ab": 1.0}, 0, 1)})), ANY),
        ("constraint coefficient text", lambda: transpile_for_pubo(_pubo_with(
            "constraint", "c", {(): SubstitutedExpression({(0,): "a"}, 0, 1)})), TypeE),
        ("squared coefficient text", lambda: transpile_for_pubo(_pubo_with(
            "constraint", "c", {(): SubstitutedExpression({(0,): "a"}, 0, 1)}), normalize=False), TypeE),
        ("square map None", lambda: _square_coeff(None, 1.0), TypeE),
        ("square key text", lambda: _square_coeff({"ab": 1.0}, 1.0), ANY),
        ("square coefficient None", lambda: _square_coeff({(0,): None}, 1.0), TypeE),
        ("relax model None", lambda: _convert_to_penalty(None, _SP, None, _LE), AttrE),
        ("relax condition None", lambda: _convert_to_penalty(BinaryModel({(0,): 1.0}, 0.0), _SP, None, None),
         AttrE),
        ("relax counter missing", lambda: _convert_to_penalty(BinaryModel({(0,): 1.0}, 0.0), _SP, None, _LE),
         AttrE),
        ("relax counter text", lambda: _convert_to_penalty(BinaryModel({(0,): 1.0}, 0.0), _SP,
                                                            type("E", (), {"var_num": "5"})(), _LE), TypeE),
        ("relax coefficient text", lambda: _convert_to_penalty(BinaryModel({(0,): "a"}, 0.0), _SP,
                                                                type("E", (), {"var_num": 5})(), _LE), ANY),
        ("relax constant array", lambda: _convert_to_penalty(BinaryModel({(0,): 1.0}, np.ones(2)),
                                                              RelaxationMethod.AugmentedLagrangian, None, _LE),
         TypeE),
        ("builder objective None", lambda: PuboBuilder(
            objective=None, linear_penalty={}, penalty={}, custom_penalty={}, binarizer={}, constraint_expr={},
            obj_norm=1.0, const_norm={}, pena_norm={}).get_pubo(), AttrE),
        ("builder coefficients None", lambda: _builder(BinaryModel(None, 0.0)).get_qubo(), AttrE),
        ("builder coefficient text", lambda: _builder(BinaryModel({(0,): "a"}, 0.0)).get_pubo(), TypeE),
        ("builder key huge", lambda: _builder(BinaryModel({(2 ** 70,): 1.0}, 0.0)).get_bqm(), OverflowError),
        ("builder key list", lambda: _builder(BinaryModel({1: 1.0}, 0.0)).get_qubo(), TypeE),
        ("builder constant array", lambda: _builder(BinaryModel({}, np.ones(2))).get_pubo(), TypeE),
        ("builder instances None", lambda: _builder(linear={"c": None}, squared={"c": {}}).get_pubo(), AttrE),
        ("builder squared part missing", lambda: _builder(
            linear={"c": {(): BinaryModel({}, 0.0)}}, squared={}).get_pubo(), KeyE),
        ("builder items not pairs", lambda: _builder(custom={"p": type("M", (dict,), {
            "items": lambda self: [1]})()}).get_pubo(), TypeE),
        ("builder weights list", lambda: _builder().get_pubo([1.0]), TypeE)]:
    case("pubo/" + label, thunk, exc)


@check("transpile_for_pubo/the caller's encoder map keeps the schemes added before a failure")
def _():
    compiled = _pubo_with("penalty", "r", {(): SubstitutedExpression({}, 0, 1)})
    encoders = {}
    try:
        transpile_for_pubo(compiled, integer_encoders=encoders)
    except KeyError:
        pass
    assert list(encoders) == ["y"]


# ------------------------------------------------------------------ binary decoding
from types import SimpleNamespace  # noqa: E402

from kalvex_transpiler.core.pubo.sambrel_decode import decode_from_sambrel  # noqa: E402
from kalvex_transpiler.core.pubo.unbinarize import (  # noqa: E402
    decode_from_dict_binary_result, unbinarize,
)


def _decoding_binarizer(encoded_int, encoder_decoder=None):
    return {"n": SimpleNamespace(encoded_int=encoded_int,
                                 encoder_decoder={0: LogEncoder()} if encoder_decoder is None
                                 else encoder_decoder)}


class _Rows(list):
    energy = None


_INV = {0: ("x", (0,)), 1: ("x", (1,))}
for label, samples, binarizer, inverse, exc in [
        ("results None", None, {}, _INV, TypeE),
        ("sample int", [3], {}, _INV, TypeE),
        ("sample of triples", [[(0, 1, 2)]], {}, _INV, ValueE),
        ("sample key unhashable", [[([0], 1)]], {}, _INV, TypeE),
        ("value array", [{0: np.ones(2)}], {}, _INV, ValueE),
        ("value str", [{0: "a"}], {}, _INV, ANY),
        ("binarizer list", [{}], [], _INV, TypeE),
        ("inverse_varmap None", [{}], {}, None, TypeE),
        ("encoder None", [{}], {"n": None}, _INV, AttrE),
        ("encoded_int list", [{}], _decoding_binarizer([1, 2]), _INV, ANY),
        ("encoded_int pair not iterable", [{}], _decoding_binarizer({0: 5}), _INV, TypeE),
        ("encoded_int three arguments", [{}], _decoding_binarizer({0: ({}, 0, 1)}), _INV, TypeE),
        ("encoded_int bits None", [{}], _decoding_binarizer({0: (None, 0)}), _INV, TypeE),
        ("encoded_int offset str", [{}], _decoding_binarizer({0: ({}, "a")}), _INV, TypeE),
        ("encoder_decoder missing index", [{}], _decoding_binarizer({0: ({}, 0)}, {}), _INV, KeyE),
        ("scheme without decode", [{}], _decoding_binarizer({0: ({}, 0)}, {0: object()}), _INV, AttrE),
        ("decoded value array", [{}], _decoding_binarizer({0: ({}, 0)}, {0: SimpleNamespace(
            decode=lambda *a: np.ones(2))}), _INV, ValueE)]:
    case("unbinarize/" + label, lambda s=samples, b=binarizer, i=inverse: unbinarize(s, b, i), exc)

for label, compiled, exc in [
        ("compiled None", None, AttrE),
        ("var_map None", SimpleNamespace(var_map=None), AttrE),
        ("label map list", SimpleNamespace(var_map=SimpleNamespace(var_map=[1])), AttrE),
        ("index unhashable", SimpleNamespace(var_map=SimpleNamespace(var_map={"x": {(): [0]}})), TypeE)]:
    case("decode_from_dict_binary_result/" + label,
         lambda c=compiled: decode_from_dict_binary_result([{}], {}, c), exc)

for label, response, builder, exc in [
        ("response None", None, SimpleNamespace(binarizer={}), AttrE),
        ("samples None", SimpleNamespace(samples=lambda: None), SimpleNamespace(binarizer={}), TypeE),
        ("builder None", SimpleNamespace(samples=lambda: []), None, AttrE),
        ("record None", SimpleNamespace(samples=lambda: [], record=None), SimpleNamespace(binarizer={}),
         TypeE),
        ("row short", SimpleNamespace(samples=lambda: [{}], record=_Rows([(1, 2)])),
         SimpleNamespace(binarizer={}), IndexE),
        ("rows fewer", SimpleNamespace(samples=lambda: [{}, {}], record=_Rows([(1, 2, 3)])),
         SimpleNamespace(binarizer={}), ValueE)]:
    case("decode_from_sambrel/" + label,
         lambda r=response, b=builder: decode_from_sambrel(r, b, compile_model(kvx.Problem("p"), {})), exc)


# ------------------------------------------------------------------ PUBO transpilation and builder
from kalvex_transpiler.core.pubo.for_pubo import _encode_to_binary, _expr_has_integer  # noqa: E402

yv = kvx.IntegerVar("yv", shape=(2,), lower_bound=0, upper_bound=3)


def _road_compiled():
    return compile_model(P(x[0] + 2 * x[1] * yv[0] + yv[1], kvx.Constraint("c", x[1] + yv[0] <= 2),
                           kvx.Constraint("e", x[0] + x[2] == 1), kvx.CustomPenaltyTerm("p", x[2] * yv[1])),
                         dict(A3))


def _road_builder():
    return transpile_for_pubo(_road_compiled())


SQ = RelaxationMethod.SquaredPenalty
for label, thunk, exc, match in [
        ("no argument", lambda: transpile_for_pubo(), TypeE, None),
        ("two positional", lambda: transpile_for_pubo(_road_compiled(), True), TypeE, None),
        ("unknown keyword", lambda: transpile_for_pubo(_road_compiled(), relax=SQ), TypeE, None),
        ("compiled None", lambda: transpile_for_pubo(None), TypeE, "compiled_form"),
        ("compiled dict", lambda: transpile_for_pubo({}), TypeE, "compiled_form"),
        ("normalize int", lambda: transpile_for_pubo(_road_compiled(), normalize=1), TypeE, "normalize"),
        ("normalize numpy bool", lambda: transpile_for_pubo(_road_compiled(), normalize=np.bool_(True)), TypeE,
         "normalize"),
        ("relax_method text", lambda: transpile_for_pubo(_road_compiled(), relax_method="SquaredPenalty"), TypeE,
         "relax_method"),
        ("integer_encoders list", lambda: transpile_for_pubo(_road_compiled(), integer_encoders=[]), TypeE,
         "integer_encoders"),
        ("integer_encoders dict subclass", lambda: transpile_for_pubo(
            _road_compiled(), integer_encoders=collections.OrderedDict()), TypeE, "integer_encoders"),
        ("convert_to_penalty list", lambda: transpile_for_pubo(_road_compiled(), convert_to_penalty=["c"]), TypeE,
         "convert_to_penalty"),
        ("square_penalty tuple", lambda: transpile_for_pubo(_road_compiled(), square_penalty=()), TypeE,
         "square_penalty"),
        ("convert_to_penalty value array", lambda: transpile_for_pubo(
            _road_compiled(), convert_to_penalty={"c": np.ones(2)}), ValueE, None),
        ("scheme None", lambda: transpile_for_pubo(_road_compiled(), integer_encoders={"yv": None}), AttrE, None),
        ("scheme result None", lambda: transpile_for_pubo(_road_compiled(), integer_encoders={
            "yv": type("S", (), {"encode": lambda self, lo, up: None})()}), TypeE, None),
        ("scheme coefficients text", lambda: transpile_for_pubo(_road_compiled(), integer_encoders={
            "yv": type("S", (), {"encode": lambda self, lo, up: ("ab", 0)})()}), TypeE, None),
        ("scheme coefficients NaN", lambda: transpile_for_pubo(_road_compiled(), integer_encoders={
            "yv": type("S", (), {"encode": lambda self, lo, up: ([math.nan], 0)})()}), ANY, None),
        ("scheme raises", lambda: transpile_for_pubo(_road_compiled(), integer_encoders={
            "yv": type("S", (), {"encode": lambda self, lo, up: 1 / 0})()}), ZeroDivisionError, None),
        ("square constant text", lambda: _square_coeff({}, "a"), TypeE, None),
        ("square key int", lambda: _square_coeff({1: 1.0}, 0.0), TypeE, None),
        ("square coefficient inf", lambda: _square_coeff({(1,): math.inf, (2,): 1.0}, 1.0), ANY, None),
        ("penalty method text", lambda: _convert_to_penalty(BinaryModel({}, 0.0), "SquaredPenalty", None, None),
         TypeE, "^method SquaredPenalty is not supported.$"),
        ("penalty slack coefficients text", lambda: _convert_to_penalty(
            BinaryModel({(0,): "a"}, 0.0), SQ, SimpleNamespace(var_num=5),
            se.ConstraintCondition(N1, N1, se.ConstraintKind.LESSTHANEQUAL)), TypeE, None),
        ("has_integer None", lambda: _expr_has_integer(None), AttrE, None),
        ("encode_to_binary tree None", lambda: _encode_to_binary(poly({}, 0, 1), None, None), AttrE, None),
        ("encode_to_binary arity", lambda: _encode_to_binary(poly({}, 0, 1)), TypeE, None)]:
    case("transpile_for_pubo/" + label, thunk, exc, match)

for label, mutate, exc in [
        ("integer_bound None", lambda c: setattr(c.var_map, "integer_bound", None) or c, TypeE),
        ("integer entry unknown", lambda c: setattr(c.var_map, "integer_bound", {"yv": {(7,): None}}) or c, KeyE),
        ("bound infinite", lambda c: setattr(c.var_map.integer_bound["yv"][(0,)], "upper", math.inf) or c,
         OverflowError),
        ("bound NaN", lambda c: setattr(c.var_map.integer_bound["yv"][(0,)], "lower", math.nan) or c, ValueE),
        ("bound huge", lambda c: setattr(c.var_map.integer_bound["yv"][(0,)], "upper", 10 ** 30) or c, TypeE),
        ("var_num None", lambda c: setattr(c.var_map, "var_num", None) or c, TypeE),
        ("objective coeff list", lambda c: _mip_poly(c, coeff=[]), TypeE),
        ("objective key int", lambda c: _mip_poly(c, coeff={0: 1.0}), TypeE),
        ("objective coefficient text", lambda c: _mip_poly(c, coeff={(0,): "a"}), TypeE),
        ("objective constant array", lambda c: _mip_poly(c, constant=np.ones(2)), TypeE),
        ("objective constant text", lambda c: _mip_poly(c, constant="1"), TypeE),
        ("constraint condition None", lambda c: setattr(c.problem.constraints["c"], "condition", None) or c,
         AttrE),
        ("penalty expression None", lambda c: setattr(c.problem.penalties["p"], "expression", None) or c, AttrE),
        ("sense None", lambda c: _mutated(c, sense=None), ANY)]:
    case("transpile_for_pubo/compiled " + label, lambda m=mutate: transpile_for_pubo(m(_road_compiled())), exc)


def _built(**weights):
    return _road_builder().get_pubo(**weights)


for label, thunk, exc in [
        ("multipliers list", lambda: _built(multipliers=[1.0]), ANY),
        ("multiplier unknown label", lambda: _built(multipliers={"zz": 1.0}), ValueE),
        ("multiplier text", lambda: _built(multipliers={"c": "1"}), TypeE),
        ("multiplier None", lambda: _built(multipliers={"c": None}), TypeE),
        ("multiplier NaN", lambda: _built(multipliers={"c": math.nan}), ANY),
        ("multiplier infinite", lambda: _built(multipliers={"c": math.inf}), ANY),
        ("multiplier huge int", lambda: _built(multipliers={"c": 10 ** 400}), ANY),
        ("multiplier numpy float16", lambda: _built(multipliers={"c": np.float16(2)}), ANY),
        ("multiplier numpy uint64", lambda: _built(multipliers={"c": np.uint64(2)}), ANY),
        ("multiplier numpy complex", lambda: _built(multipliers={"c": np.complex128(2)}), TypeE),
        ("multiplier array", lambda: _built(multipliers={"c": np.ones(2)}), TypeE),
        ("lagrange unknown key", lambda: _built(lagrange_multipliers={"c": {(9,): 1.0}}), ValueE),
        ("lagrange inner None", lambda: _built(lagrange_multipliers={"c": None}), ANY),
        ("lagrange weight text", lambda: _built(lagrange_multipliers={"c": {(): "a"}}), TypeE),
        ("penalty weight unknown", lambda: _built(penalty_weights={"zz": 1.0}), ValueE),
        ("penalty weight object", lambda: _built(penalty_weights={"p": object()}), TypeE),
        ("qubo of a cubic term", lambda: transpile_for_pubo(compile_model(P(x[0] * x[1] * x[2]), dict(A3))).get_qubo(),
         ValueE),
        ("bqm multiplier text", lambda: _road_builder().get_bqm(multipliers={"c": "a"}), TypeE)]:
    case("PuboBuilder/" + label, thunk, exc)


def _builder_mutated(mutate):
    builder = _road_builder()
    mutate(builder)
    return builder


for label, mutate, exc in [
        ("objective None", lambda b: setattr(b, "objective", None), AttrE),
        ("objective coeff None", lambda b: setattr(b.objective, "coeff", None), ANY),
        ("objective key text", lambda b: setattr(b.objective, "coeff", {("a",): 1.0}), ANY),
        ("objective coefficient text", lambda b: setattr(b.objective, "coeff", {(0,): "a"}), TypeE),
        ("objective constant None", lambda b: setattr(b.objective, "constant", None), TypeE),
        ("penalty None", lambda b: setattr(b, "penalty", None), ANY),
        ("penalty instance None", lambda b: b.penalty["c"].update({(): None}), ANY),
        ("linear part gone", lambda b: b.linear_penalty.pop("c"), ANY),
        ("custom penalty model None", lambda b: b.custom_penalty["p"].update({(): None}), ANY),
        ("custom_penalty None", lambda b: setattr(b, "custom_penalty", None), ANY)]:
    case("PuboBuilder/mutated " + label, lambda m=mutate: _builder_mutated(m).get_pubo(), exc)
    case("PuboBuilder/mutated bqm " + label, lambda m=mutate: _builder_mutated(m).get_bqm(), ANY)


@check("transpile_for_pubo/a failing transpilation leaves the compiled instance as it was")
def _():
    c = _road_compiled()
    before = repr(c)
    schemes = {}
    c.problem.penalties["p"].expression = None
    try:
        transpile_for_pubo(c, integer_encoders=schemes)
    except AttributeError:
        pass
    c.problem.penalties["p"].expression = _road_compiled().problem.penalties["p"].expression
    assert repr(c).split("problem=")[0] == before.split("problem=")[0]
    assert list(schemes) == ["yv"]  # the default scheme added before the failure stays


# the annealing decoder on binary samples of odd values, with a real builder
def _pubo_decode(samples):
    c = _road_compiled()
    return decode_from_dict_binary_result(samples, transpile_for_pubo(c).binarizer, c)


for label, value, exc in [("NaN", math.nan, ANY), ("infinite", math.inf, ANY), ("huge int", 10 ** 400, ANY),
                          ("numpy bool", np.bool_(True), ANY), ("numpy float16", np.float16(1), ANY),
                          ("numpy uint64", np.uint64(1), ANY), ("numpy int8", np.int8(-1), ANY),
                          ("complex", 1j, TypeE), ("text", "1", TypeE), ("None", None, TypeE)]:
    case("decode_from_dict_binary_result/bit " + label,
         lambda v=value: _pubo_decode([{i: v for i in range(12)}]), exc)
case("decode_from_dict_binary_result/negative index", lambda: _pubo_decode([{-1: 1, 0: 1}]), ANY)
case("decode_from_dict_binary_result/huge index", lambda: _pubo_decode([{10 ** 30: 1, 0: 1}]), ANY)
case("decode_from_dict_binary_result/text index", lambda: _pubo_decode([{"a": 1, 0: 1}]), ANY)


def _decoded_after(mutate):
    c = _road_compiled()
    builder = transpile_for_pubo(c)
    mutate(c, builder)
    return decode_from_dict_binary_result([{i: 1 for i in range(12)}], builder.binarizer, c)


for label, mutate, exc in [
        ("var_map emptied", lambda c, b: c.var_map.var_map.clear(), ANY),
        ("entry removed", lambda c, b: c.var_map.var_map["x"].clear(), ANY),
        ("shape removed", lambda c, b: c.deci_var_shape.pop("yv"), KeyE),
        ("encoded_int emptied", lambda c, b: next(iter(b.binarizer.values())).encoded_int.clear(), ANY),
        ("encoded_int None", lambda c, b: setattr(next(iter(b.binarizer.values())), "encoded_int", None), AttrE),
        ("scheme removed", lambda c, b: next(iter(b.binarizer.values())).encoder_decoder.clear(), KeyE),
        ("constraint removed", lambda c, b: c.constraint.pop("c"), ANY),
        ("constraint record removed", lambda c, b: c.problem.constraints.pop("c"), KeyE),
        ("objective None", lambda c, b: setattr(c, "objective", None), AttrE)]:
    case("decode_from_dict_binary_result/mutated after transpile " + label, lambda m=mutate: _decoded_after(m), exc)


# ------------------------------------------------------------------ dimod bridge
import dimod  # noqa: E402

from kalvex_transpiler.core.dimod.for_dimod import transpile_for_dimod_cqm  # noqa: E402


def _cqm_compiled():
    return compile_model(P(x[0] + 2 * x[1] * yv[0] + yv[1], kvx.Constraint("c", x[1] + yv[0] <= 2),
                           kvx.Constraint("e", x[0] + x[2] == 1)), dict(A3))


def _cqm_sampleset(builder=None):
    builder = builder or transpile_for_dimod_cqm(_cqm_compiled())
    return builder, dimod.ExactCQMSolver().sample_cqm(builder.get_model())


def _cqm_decode(edit):
    """Decode the exact solver's sample set after `edit(sampleset)` gave another."""
    builder, ss = _cqm_sampleset()
    return builder.decode_from_cqm_result(edit(ss))


def _with_record(ss, record):
    return dimod.SampleSet(record, ss.variables, ss.info, ss.vartype)


def _column_dropped(ss, name):
    names = [n for n in ss.record.dtype.names if n != name]
    return _with_record(ss, np.rec.fromarrays([ss.record[n] for n in names], names=names))


def _samples_as(ss, transform):
    data = {n: ss.record[n] for n in ss.record.dtype.names}
    data["sample"] = transform(ss.record.sample)
    return _with_record(ss, np.rec.fromarrays(list(data.values()), names=list(data)))


def _relabelled(ss, mapping):
    return ss.relabel_variables(mapping, inplace=False)


for label, edit, exc in [
        ("None", lambda ss: None, AttrE),
        ("a list", lambda ss: [], AttrE),
        ("is_feasible missing", lambda ss: _column_dropped(ss, "is_feasible"), ValueE),
        ("num_occurrences missing", lambda ss: _column_dropped(ss, "num_occurrences"), ANY),
        ("energy missing", lambda ss: _column_dropped(ss, "energy"), ANY),
        ("no rows", lambda ss: ss.truncate(0), ANY),
        ("samples NaN", lambda ss: _samples_as(ss, lambda a: np.full(a.shape, np.nan)), ANY),
        ("samples infinite", lambda ss: _samples_as(ss, lambda a: np.full(a.shape, np.inf)), ANY),
        ("samples float16", lambda ss: _samples_as(ss, lambda a: a.astype(np.float16)), ANY),
        ("samples uint64", lambda ss: _samples_as(ss, lambda a: a.astype(np.uint64)), ANY),
        ("samples bool", lambda ss: _samples_as(ss, lambda a: a.astype(bool)), ANY),
        ("samples object huge ints", lambda ss: _samples_as(ss, lambda a: np.full(a.shape, 10 ** 30, dtype=object)),
         ANY),
        ("unknown variable labels", lambda ss: _relabelled(ss, {v: ("zz", (k,)) for k, v in enumerate(ss.variables)}),
         ANY),
        ("text variable labels", lambda ss: _relabelled(ss, {v: "v%d" % k for k, v in enumerate(ss.variables)}),
         ANY),
        ("a variable missing", lambda ss: dimod.SampleSet.from_samples(
            ([dict(list(s.items())[1:]) for s in ss.samples()]), "INTEGER", energy=list(ss.record.energy),
            is_feasible=list(ss.record.is_feasible), is_satisfied=list(ss.record.is_satisfied)), ANY)]:
    case("decode_from_cqm_result/" + label, lambda e=edit: _cqm_decode(e), exc)
case("decode_from_cqm_result/no argument", lambda: transpile_for_dimod_cqm(_cqm_compiled()).decode_from_cqm_result(),
     TypeE)
case("transpile_for_dimod_cqm/no argument", lambda: transpile_for_dimod_cqm(), TypeE)
case("transpile_for_dimod_cqm/two arguments", lambda: transpile_for_dimod_cqm(_cqm_compiled(), 1), TypeE)
case("transpile_for_dimod_cqm/cubic term", lambda: transpile_for_dimod_cqm(
    compile_model(P(x[0] * x[1] * x[2]), dict(A3))).get_model(), ANY)
for label, mutate, exc in [
        ("None", lambda c: None, AttrE),
        ("var_map None", lambda c: _mutated(c, var_map=None), AttrE),
        ("integer bound None", lambda c: setattr(c.var_map.integer_bound["yv"][(0,)], "upper", None) or c, ANY),
        ("integer bound NaN", lambda c: setattr(c.var_map.integer_bound["yv"][(0,)], "upper", math.nan) or c, ANY),
        ("objective key unknown", lambda c: _mip_poly(c, coeff={(99,): 1.0}), KeyE),
        ("objective coefficient text", lambda c: _mip_poly(c, coeff={(0,): "a"}), TypeE),
        ("objective constant array", lambda c: _mip_poly(c, constant=np.ones(2)), ANY),
        ("constraint without record", lambda c: _mutated(c, constraint={"gone": {(): poly({}, 0, 1)}}), KeyE),
        ("problem None", lambda c: _mutated(c, problem=None), AttrE)]:
    case("transpile_for_dimod_cqm/compiled " + label,
         lambda m=mutate: transpile_for_dimod_cqm(m(_cqm_compiled())).get_model(), exc)


def _cqm_decoded_after(mutate):
    c = _cqm_compiled()
    builder, ss = _cqm_sampleset(transpile_for_dimod_cqm(c))
    mutate(c)
    return builder.decode_from_cqm_result(ss)


for label, mutate, exc in [
        ("var_map emptied", lambda c: c.var_map.var_map.clear(), ANY),
        ("shape removed", lambda c: c.deci_var_shape.pop("yv"), ANY),
        ("constraint removed", lambda c: c.constraint.pop("c"), ANY),
        ("constraint record removed", lambda c: c.problem.constraints.pop("c"), ANY),
        ("objective None", lambda c: setattr(c, "objective", None), ANY),
        ("fixed values None", lambda c: setattr(c.data, "fixed_variables", None), ANY)]:
    case("decode_from_cqm_result/mutated after transpile " + label, lambda m=mutate: _cqm_decoded_after(m), exc)


# ------------------------------------------------------------------ a caller's mip model
def _own_model(*names):
    model = mip.Model(solver_name="CBC")
    model.verbose = 0
    for name in names:
        model.add_var(name, var_type=mip.BINARY)
    return model


def _mip_own_solved(*names):
    builder = transpile_for_mip(_mip_compiled(), mip_model=_own_model(*names))
    model = builder.get_model()
    model.verbose = 0
    status = model.optimize()
    return builder.decode_from_mip(status, model)


@check("decode_from_mip/a caller's variables are no entries of the record")
def _():
    plain = _mip_own_solved()
    for names in [("mine",), ("my_var",), ("x_7",), ("q_1", "x__"), ("x_0",)]:
        # a caller's x_0 comes before ours, whose value is the one kept
        got = _mip_own_solved(*names)
        assert got.record.solution == plain.record.solution, names
        assert got.evaluation == plain.evaluation, names


@check("transpile_for_mip/a caller's model keeps its own variables and gains ours")
def _():
    model = _own_model("mine")
    builder = transpile_for_mip(_mip_compiled(), mip_model=model)
    assert builder.get_model() is model
    assert [v.name for v in model.vars][0] == "mine" and len(model.vars) == 4


def _mip_decoded_after(mutate):
    c = _mip_compiled()
    builder = transpile_for_mip(c)
    model = builder.get_model()
    model.verbose = 0
    status = model.optimize()
    mutate(c)
    return builder.decode_from_mip(status, model)


for label, mutate, exc in [
        ("var_map emptied", lambda c: c.var_map.var_map.clear(), ANY),
        ("shape removed", lambda c: c.deci_var_shape.pop("x"), KeyE),
        ("constraint removed", lambda c: c.constraint.pop("c"), ANY),
        ("fixed values None", lambda c: setattr(c.data, "fixed_variables", None), AttrE)]:
    case("decode_from_mip/mutated after transpile " + label, lambda m=mutate: _mip_decoded_after(m), exc)
for label, value, exc in [("NaN", math.nan, ANY), ("infinite", math.inf, ANY), ("huge int", 10 ** 400, ANY),
                          ("numpy uint64", np.uint64(1), ANY), ("text", "1", ANY)]:
    case("decode_from_mip/value " + label, lambda v=value: transpile_for_mip(_mip_compiled()).decode_from_mip(
        None, _SolvedModel(names=("x_0", "x_1", "x_2"), value=v)), exc)


# ------------------------------------------------------------------ the runner
def run(first=None):
    started = first is None
    for id_, thunk, _, _ in CASES:
        if not started:
            started = id_ == first
            continue
        print("START", id_, flush=True)
        try:
            thunk()
            outcome = "returned"
        except BaseException as exc:  # noqa: B902 - every outcome but a crash is fine here
            outcome = type(exc).__name__
        print("END", id_, outcome, flush=True)
    print("DONE", flush=True)


if __name__ == "__main__":
    sys.setrecursionlimit(max(sys.getrecursionlimit(), 1000))
    run(sys.argv[1] if len(sys.argv) > 1 else None)
