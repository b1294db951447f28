"""Operator sugar: which node each operator builds, numbers wrapped, misuse, text forms."""

import numpy as np
import pytest

import kalvex as kvx

a = kvx.Placeholder("a")
b = kvx.Placeholder("b")
c = kvx.Placeholder("c")
n = kvx.Placeholder("n")
d = kvx.Placeholder("d", ndim=2)
x = kvx.BinaryVar("x", shape=(n, n))
i = kvx.Element("i", belong_to=n)
j = kvx.Element("j", belong_to=n)
t = kvx.Element("t", belong_to=(0, n))


def lit(node, value):
    return type(node) is kvx.NumberLit and node.value == value


def minus(node, operand):
    """`node` is MulOp([NumberLit(-1), operand])."""
    return type(node) is kvx.MulOp and len(node.terms) == 2 and lit(node.terms[0], -1) \
        and node.terms[1] is operand


def inverse(node, operand):
    """`node` is PowOp(operand, NumberLit(-1))."""
    return type(node) is kvx.PowOp and node.base is operand and lit(node.exponent, -1)


@pytest.mark.parametrize("op, cls", [
    (lambda p, q: p + q, kvx.AddOp),
    (lambda p, q: p * q, kvx.MulOp),
])
def test_add_and_mul_build_a_flat_list_of_terms(op, cls):
    node = op(a, b)
    assert type(node) is cls and len(node.terms) == 2
    assert node.terms[0] is a and node.terms[1] is b
    chained = op(op(a, b), c)
    assert type(chained) is cls and [s is e for s, e in zip(chained.terms, [a, b, c])] == [True] * 3
    assert len(node.terms) == 2  # the left operand is not changed
    nested = op(a, op(b, c))
    assert nested.terms[0] is a and type(nested.terms[1]) is cls


def test_subtraction_and_negation():
    node = a - b
    assert type(node) is kvx.AddOp and node.terms[0] is a and minus(node.terms[1], b)
    node = a - b - c
    assert len(node.terms) == 3 and minus(node.terms[1], b) and minus(node.terms[2], c)
    assert minus(-a, a)
    assert +a is a
    node = 2 - a
    assert lit(node.terms[0], 2) and minus(node.terms[1], a)


def test_division():
    node = a / b
    assert type(node) is kvx.MulOp and node.terms[0] is a and inverse(node.terms[1], b)
    node = 2 / a
    assert lit(node.terms[0], 2) and inverse(node.terms[1], a)
    node = a * b / c
    assert len(node.terms) == 3 and inverse(node.terms[2], c)


@pytest.mark.parametrize("op, cls, first, second", [
    (lambda: a ** b, kvx.PowOp, "base", "exponent"),
    (lambda: a % b, kvx.ModOp, "left", "right"),
    (lambda: a == b, kvx.EqualOp, "left", "right"),
    (lambda: a != b, kvx.NotEqualOp, "left", "right"),
    (lambda: a < b, kvx.LessThanOp, "left", "right"),
    (lambda: a <= b, kvx.LessThanEqualOp, "left", "right"),
    (lambda: a > b, kvx.GreaterThanOp, "left", "right"),
    (lambda: a >= b, kvx.GreaterThanEqualOp, "left", "right"),
])
def test_binary_operators(op, cls, first, second):
    node = op()
    assert type(node) is cls and getattr(node, first) is a and getattr(node, second) is b


@pytest.mark.parametrize("op, cls, first, second", [
    (lambda v: v + a, kvx.AddOp, lambda n: n.terms[0], lambda n: n.terms[1]),
    (lambda v: a + v, kvx.AddOp, lambda n: n.terms[1], lambda n: n.terms[0]),
    (lambda v: v * a, kvx.MulOp, lambda n: n.terms[0], lambda n: n.terms[1]),
    (lambda v: v ** a, kvx.PowOp, lambda n: n.base, lambda n: n.exponent),
    (lambda v: a ** v, kvx.PowOp, lambda n: n.exponent, lambda n: n.base),
    (lambda v: v % a, kvx.ModOp, lambda n: n.left, lambda n: n.right),
    (lambda v: a == v, kvx.EqualOp, lambda n: n.right, lambda n: n.left),
    (lambda v: v == a, kvx.EqualOp, lambda n: n.right, lambda n: n.left),
    (lambda v: v <= a, kvx.GreaterThanEqualOp, lambda n: n.right, lambda n: n.left),
    (lambda v: v < a, kvx.GreaterThanOp, lambda n: n.right, lambda n: n.left),
])
@pytest.mark.parametrize("number", [2, 0.5, np.int64(3), np.float64(-1.5)])
def test_numbers_on_either_side_are_wrapped(op, cls, first, second, number):
    node = op(number)
    assert type(node) is cls
    assert type(first(node)) is kvx.NumberLit and first(node).value is number
    assert second(node) is a


def test_subscript_sugar():
    s = d[i, j]
    assert type(s) is kvx.Subscript and s.variable is d and s.subscripts[0] is i and s.subscripts[1] is j
    s = d[i][1]
    assert type(s.variable) is kvx.Subscript and s.variable.variable is d and lit(s.subscripts[0], 1)
    s = x[(t + 1) % n, 0]
    assert type(s.subscripts[0]) is kvx.ModOp and lit(s.subscripts[1], 0)


def test_len_at_builds_array_length():
    node = d.len_at(1)
    assert type(node) is kvx.ArrayLength and node.array is d and node.axis == 1


@pytest.mark.parametrize("make, ndim, given", [
    (lambda: n[i], 0, 1),
    (lambda: d[i, j, 0], 2, 3),
    (lambda: d[i][j][0], 0, 1),
    (lambda: x[0, 1, 2], 2, 3),
    (lambda: kvx.Element("e", d)[0, 1], 1, 2),
    (lambda: i[0], 0, 1),
])
def test_too_many_subscripts(make, ndim, given):
    with pytest.raises(IndexError, match=r"too many subscripts for .*: %d given, but it has %d dimension"
                       % (given, ndim)):
        make()


@pytest.mark.parametrize("op", [
    lambda v: a + v, lambda v: v + a, lambda v: a - v, lambda v: v - a, lambda v: a * v,
    lambda v: a / v, lambda v: a ** v, lambda v: a % v, lambda v: a == v, lambda v: a != v,
    lambda v: a < v, lambda v: v >= a, lambda v: d[v, 0],
])
@pytest.mark.parametrize("bad", ["s", None, True, np.array([1, 2]), [a], a == b])
def test_non_node_operand_is_refused(op, bad):
    with pytest.raises(TypeError, match=r"operand of|subscript of"):
        op(bad)


def test_array_operand_does_not_broadcast():
    with pytest.raises(TypeError):
        np.array([1.0, 2.0]) * a
    with pytest.raises(TypeError):
        a + np.zeros(3)


@pytest.mark.parametrize("op, cls", [
    (lambda p, q: p & q, kvx.AndOp),
    (lambda p, q: p | q, kvx.OrOp),
    (lambda p, q: p ^ q, kvx.XorOp),
])
def test_logical_operators_on_conditions(op, cls):
    p, q, r = a < b, b == c, c >= 1
    node = op(p, q)
    assert type(node) is cls and node.terms[0] is p and node.terms[1] is q
    chained = op(op(p, q), r)
    assert type(chained) is cls and len(chained.terms) == 3 and chained.terms[2] is r
    for bad in (a, 1, True, None):
        with pytest.raises(TypeError, match="condition"):
            op(p, bad)
        with pytest.raises(TypeError, match="condition"):
            op(bad, p)


def test_mixed_logical_operators_nest():
    p, q, r = a < b, b == c, c >= 1
    node = (p & q) | r
    assert type(node) is kvx.OrOp and type(node.terms[0]) is kvx.AndOp


@pytest.mark.parametrize("use", [
    lambda: bool(a == b),
    lambda: 0 < a < 1,
    lambda: (a == b) and (b == c),
    lambda: not (a < b),
])
def test_condition_has_no_truth_value(use):
    with pytest.raises(TypeError, match="truth value of the condition"):
        use()


def test_logical_operators_are_not_defined_on_expressions():
    with pytest.raises(TypeError):
        a & b


def test_functions():
    assert type(kvx.max(a, 1)) is kvx.MaxOp and lit(kvx.max(a, 1).terms[1], 1)
    assert type(kvx.min(a)) is kvx.MinOp and kvx.min(a).terms[0] is a
    for f, cls in [(kvx.abs, kvx.AbsOp), (kvx.ln, kvx.LnOp), (kvx.log2, kvx.Log2Op),
                   (kvx.log10, kvx.Log10Op), (kvx.ceil, kvx.CeilOp), (kvx.floor, kvx.FloorOp)]:
        node = f(a)
        assert type(node) is cls and node.operand is a
        assert lit(f(2).operand, 2)
    with pytest.raises(TypeError):
        kvx.max()
    with pytest.raises(TypeError):
        kvx.ln("a")


@pytest.mark.parametrize("fn, cls", [(kvx.Sum, kvx.SumOp), (kvx.Prod, kvx.ProdOp)])
def test_sum_and_prod_nest_outermost_first(fn, cls):
    cond = i != j
    node = fn([i, (j, cond), t], x[i, j])
    assert type(node) is cls and node.index is i and node.condition is None
    inner = node.operand
    assert type(inner) is cls and inner.index is j and inner.condition is cond
    innermost = inner.operand
    assert innermost.index is t and innermost.condition is None and type(innermost.operand) is kvx.Subscript
    single = fn((i, cond), 3)
    assert single.index is i and single.condition is cond and lit(single.operand, 3)
    assert fn(i, a).index is i and fn(i, a).operand is a


@pytest.mark.parametrize("index, error, match", [
    (n, TypeError, "must be an Element"),
    ([i, n], TypeError, "must be an Element"),
    ((n, i < j), TypeError, "must run over an Element"),
    ((i, a), TypeError, "condition"),
    ((i, j), TypeError, "condition"),
    ((i, i < j, t), TypeError, "pair"),
    ([], ValueError, "at least one Element"),
    ("i", TypeError, "must be an Element"),
])
@pytest.mark.parametrize("fn", [kvx.Sum, kvx.Prod])
def test_sum_index_misuse(fn, index, error, match):
    with pytest.raises(error, match=match):
        fn(index, a)


TEXTS = [
    (lambda: kvx.NumberLit(3), "3"),
    (lambda: kvx.NumberLit(-2.5), "-2.5"),
    (lambda: d[i, j], "d[i, j]"),
    (lambda: d[i][j], "d[i][j]"),
    (lambda: d.len_at(0), "d.len_at(0)"),
    (lambda: a + b + c, "a + b + c"),
    (lambda: a + (b + c), "a + (b + c)"),
    (lambda: a - b, "a - b"),
    (lambda: a - (b + c), "a - (b + c)"),
    (lambda: a - b * c, "a - b * c"),
    (lambda: a - 1, "a - 1"),
    (lambda: a * (b + c), "a * (b + c)"),
    (lambda: (a + b) * c, "(a + b) * c"),
    (lambda: a / b, "a / b"),
    (lambda: a / (b * c), "a / (b * c)"),
    (lambda: -a, "-1 * a"),
    (lambda: a ** 2, "a ** 2"),
    (lambda: (a + b) ** 2, "(a + b) ** 2"),
    (lambda: a ** -1, "a ** -1"),
    (lambda: kvx.NumberLit(-1) ** 2, "(-1) ** 2"),
    (lambda: (t + 1) % n, "(t + 1) % n"),
    (lambda: a % (b * c), "a % (b * c)"),
    (lambda: kvx.max(a, b + 1), "max(a, b + 1)"),
    (lambda: kvx.log2(a * b), "log2(a * b)"),
    (lambda: kvx.abs(a - b), "abs(a - b)"),
    (lambda: kvx.Sum(i, x[i, t]), "sum_{i}(x[i, t])"),
    (lambda: kvx.Sum([i, (j, i != j)], d[i, j]), "sum_{i}(sum_{j: i != j}(d[i, j]))"),
    (lambda: kvx.Prod(i, a + 1), "prod_{i}(a + 1)"),
    (lambda: kvx.Sum(i, x[i, t]) == 1, "sum_{i}(x[i, t]) == 1"),
    (lambda: a + b <= c, "a + b <= c"),
    (lambda: (a < b) & (b == c), "(a < b) & (b == c)"),
    (lambda: ((a < b) | (b == c)) ^ (c > 0), "((a < b) | (b == c)) ^ (c > 0)"),
    (lambda: i, "i"),
    (lambda: kvx.Range(0, n), "range(0, n)"),
    (lambda: kvx.AddOp([]), "0"),
    (lambda: kvx.MulOp([a]), "a"),
]


@pytest.mark.parametrize("make, text", TEXTS)
def test_text_form(make, text):
    node = make()
    assert str(node) == text
    assert repr(node) == text
