"""Node classes: constructor convention, attributes, ndim and constructor misuse."""

import numpy as np
import pytest

import kalvex as kvx

N = kvx.Placeholder("N")
A = kvx.Placeholder("A", ndim=2)
X = kvx.BinaryVar("x", shape=(3, N))
I = kvx.Element("i", belong_to=N)
C = kvx.EqualOp(N, I)
D = kvx.LessThanOp(I, N)

# class, attribute names in positional order, values
CONSTRUCTORS = [
    (kvx.NumberLit, ["value"], [2.5]),
    (kvx.Placeholder, ["name", "ndim"], ["p", 3]),
    (kvx.ArrayLength, ["array", "axis"], [A, 1]),
    (kvx.BinaryVar, ["name", "shape"], ["b", (N, N)]),
    (kvx.Subscript, ["variable", "subscripts"], [A, [I, N]]),
    (kvx.Element, ["name", "belong_to"], ["j", N]),
    (kvx.Range, ["start", "end"], [I, N]),
    (kvx.ModOp, ["left", "right"], [I, N]),
    (kvx.PowOp, ["base", "exponent"], [I, N]),
    (kvx.SumOp, ["index", "operand", "condition"], [I, N, C]),
    (kvx.ProdOp, ["index", "operand", "condition"], [I, N, C]),
    (kvx.AndOp, ["terms"], [[C, D]]),
    (kvx.OrOp, ["terms"], [[C, D]]),
    (kvx.XorOp, ["terms"], [[C, D]]),
]
CONSTRUCTORS += [(cls, ["terms"], [[I, N]]) for cls in (kvx.AddOp, kvx.MulOp, kvx.MaxOp, kvx.MinOp)]
CONSTRUCTORS += [(cls, ["operand"], [I]) for cls in
                 (kvx.LnOp, kvx.Log2Op, kvx.Log10Op, kvx.CeilOp, kvx.FloorOp, kvx.AbsOp)]
CONSTRUCTORS += [(cls, ["left", "right"], [I, N]) for cls in
                 (kvx.EqualOp, kvx.NotEqualOp, kvx.LessThanOp, kvx.LessThanEqualOp,
                  kvx.GreaterThanOp, kvx.GreaterThanEqualOp)]


def _same(actual, expected):
    if isinstance(expected, (list, tuple)):
        return type(actual) is type(expected) and len(actual) == len(expected) and all(
            a is e for a, e in zip(actual, expected))
    return actual is expected


@pytest.mark.parametrize("cls, names, values", CONSTRUCTORS, ids=lambda v: getattr(v, "__name__", None))
@pytest.mark.parametrize("form", ["positional", "keyword"])
def test_constructor_keeps_arguments_as_attributes(cls, names, values, form):
    node = cls(*values) if form == "positional" else cls(**dict(zip(names, values)))
    assert type(node) is cls
    for name, value in zip(names, values):
        assert _same(getattr(node, name), value), name


@pytest.mark.parametrize("form", ["positional", "keyword"])
def test_integer_var_bounds_are_keyword_only(form):
    args = ("y", (N,)) if form == "positional" else ()
    kwargs = {} if form == "positional" else {"name": "y", "shape": (N,)}
    y = kvx.IntegerVar(*args, **kwargs, lower_bound=N, upper_bound=A[0, 1])
    assert (y.name, y.shape, y.ndim) == ("y", (N,), 1)
    assert y.lower_bound is N and type(y.upper_bound) is kvx.Subscript
    with pytest.raises(TypeError):
        kvx.IntegerVar("y", (N,), N, N)
    with pytest.raises(TypeError):
        kvx.IntegerVar("y", lower_bound=0)


def test_defaults():
    assert kvx.Placeholder("p").ndim == 0
    b = kvx.BinaryVar("b")
    assert b.shape == () and b.ndim == 0
    s = kvx.SumOp(I, N)
    assert s.condition is None and kvx.ProdOp(I, N).condition is None


@pytest.mark.parametrize("make, field", [
    (lambda v: kvx.AddOp([I, v]), lambda n: n.terms[1]),
    (lambda v: kvx.MaxOp([v]), lambda n: n.terms[0]),
    (lambda v: kvx.AbsOp(v), lambda n: n.operand),
    (lambda v: kvx.ModOp(I, v), lambda n: n.right),
    (lambda v: kvx.PowOp(v, 2), lambda n: n.base),
    (lambda v: kvx.EqualOp(v, I), lambda n: n.left),
    (lambda v: kvx.SumOp(I, v), lambda n: n.operand),
    (lambda v: kvx.Subscript(A, [v]), lambda n: n.subscripts[0]),
    (lambda v: kvx.BinaryVar("b", (v,)), lambda n: n.shape[0]),
    (lambda v: kvx.IntegerVar("y", lower_bound=v, upper_bound=9), lambda n: n.lower_bound),
    (lambda v: kvx.Range(v, N), lambda n: n.start),
    (lambda v: kvx.Element("j", v), lambda n: n.belong_to),
])
@pytest.mark.parametrize("number", [3, -1.5, np.int64(4), np.float64(0.25)])
def test_numbers_become_number_literals(make, field, number):
    lit = field(make(number))
    assert type(lit) is kvx.NumberLit and lit.value is number


@pytest.mark.parametrize("bad", ["a", None, True, [1], np.array([1.0]), 1j, object()])
@pytest.mark.parametrize("make", [
    lambda v: kvx.AddOp([I, v]),
    lambda v: kvx.LnOp(v),
    lambda v: kvx.PowOp(I, v),
    lambda v: kvx.LessThanOp(v, I),
    lambda v: kvx.SumOp(I, v),
    lambda v: kvx.Subscript(A, [I, v]),
    lambda v: kvx.NumberLit(v),
])
def test_non_node_where_expression_is_needed(make, bad):
    with pytest.raises(TypeError, match="expression|real number"):
        make(bad)


def test_condition_where_expression_is_needed_names_it():
    with pytest.raises(TypeError, match=r"must be an expression, got the condition i < N"):
        kvx.AddOp([I, D])


@pytest.mark.parametrize("make", [
    lambda: kvx.AndOp([C, I]),
    lambda: kvx.OrOp([C, None]),
    lambda: kvx.SumOp(I, N, condition=I),
    lambda: kvx.AndOp(C),
])
def test_non_condition_where_condition_is_needed(make):
    with pytest.raises(TypeError, match="condition|list or a tuple"):
        make()


@pytest.mark.parametrize("make, error", [
    (lambda: kvx.Placeholder(1), TypeError),
    (lambda: kvx.Placeholder("p", ndim=-1), ValueError),
    (lambda: kvx.Placeholder("p", ndim=1.0), TypeError),
    (lambda: kvx.Placeholder("p", ndim=True), TypeError),
    (lambda: kvx.BinaryVar("b", shape=3), TypeError),
    (lambda: kvx.BinaryVar("b", shape=("n",)), TypeError),
    (lambda: kvx.Element(None, N), TypeError),
    (lambda: kvx.Element("j", "N"), TypeError),
    (lambda: kvx.Element("j", (0, 1, 2)), ValueError),
    (lambda: kvx.ArrayLength(A, 2), ValueError),
    (lambda: kvx.ArrayLength(A, -1), ValueError),
    (lambda: kvx.ArrayLength(A, 0.0), TypeError),
    (lambda: kvx.SumOp(N, N), TypeError),
    (lambda: kvx.Subscript(A, I), TypeError),
])
def test_bad_constructor_arguments(make, error):
    with pytest.raises(error):
        make()


def test_numpy_integer_ndim_becomes_plain_int():
    p = kvx.Placeholder("p", ndim=np.int64(2))
    assert type(p.ndim) is int and p.ndim == 2
    assert type(kvx.ArrayLength(p, np.int32(1)).axis) is int


def test_open_axis_in_shape_is_kept():
    b = kvx.BinaryVar("b", shape=[None, 3])
    assert b.shape[0] is None and b.shape[1].value == 3 and b.ndim == 2


@pytest.mark.parametrize("node, ndim", [
    (kvx.Placeholder("p", 3), 3),
    (X, 2),
    (kvx.IntegerVar("y", (N, N, N), lower_bound=0, upper_bound=1), 3),
    (X[0], 1),
    (X[0, I], 0),
    (X[0][I], 0),
    (kvx.Element("r", (1, N)), 0),
    (kvx.Element("s", 5), 0),
    (kvx.Element("s", N + 1), 0),
    (kvx.Element("s", I), 0),
    (kvx.Element("e", kvx.Placeholder("E", 1)), 0),
    (kvx.Element("e", A), 1),
    (kvx.Element("f", kvx.Element("e", A)), 0),
    (kvx.Element("g", A[I]), 0),
])
def test_ndim(node, ndim):
    assert node.ndim == ndim and type(node.ndim) is int


def test_element_belong_to_kinds():
    r = kvx.Element("r", (0, N))
    assert type(r.belong_to) is kvx.Range and r.belong_to.start.value == 0 and r.belong_to.end is N
    rng = kvx.Range(1, 4)
    assert kvx.Element("r", rng).belong_to is rng
    assert kvx.Element("s", 5).belong_to.value == 5
    assert kvx.Element("e", A).belong_to is A


def test_element_over_array_is_subscriptable_along_its_remaining_axes():
    e = kvx.Element("e", A)
    s = e[1]
    assert type(s) is kvx.Subscript and s.variable is e and s.subscripts[0].value == 1
    with pytest.raises(IndexError):
        e[1, 2]


def test_subscripts_are_a_new_list():
    subs = (I, N)
    s = kvx.Subscript(A, subs)
    assert _same(s.subscripts, list(subs))


def test_no_node_class_derives_from_another():
    node_classes = {getattr(kvx, name) for name in kvx.__all__
                    if isinstance(getattr(kvx, name), type) and getattr(kvx, name).__module__ == "kalvex.nodes"}
    assert len(node_classes) == 31  # 30 node classes and Range
    for cls in node_classes:
        assert not [base for base in cls.__mro__[1:] if base in node_classes], cls


def test_nodes_are_hashable_by_identity_and_not_iterable():
    assert len({N, kvx.Placeholder("N")}) == 2
    with pytest.raises(TypeError, match="not iterable"):
        list(A)
    with pytest.raises(TypeError, match="not iterable"):
        iter(X[0])
