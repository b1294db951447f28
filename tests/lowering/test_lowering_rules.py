"""What each rule builds: modeling-library input and entry -> node class, kind
and fields (see lowering_helpers.describe for the notation)."""

import functools

import pytest

import kalvex as kvx
from kalvex_transpiler.core.substitute import substitutable_lowering as low
from lowering_helpers import (
    AL, BIN, CC, CO, DY, El, FOLD, INT, MO, MON, N, OC, P, S, T, describe, fresh_instance, raw,
)

EXPR = low.convert_to_substitutable
COND = low.convert_to_subs_condition

n = kvx.Placeholder("n")
m = kvx.Placeholder("m")
d = kvx.Placeholder("d", ndim=2)
E = kvx.Placeholder("E", ndim=1)
E2 = kvx.Placeholder("E2", ndim=2)
x = kvx.BinaryVar("x", shape=(n,))
z = kvx.BinaryVar("z")
y = kvx.IntegerVar("y", shape=(n, m), lower_bound=0, upper_bound=n)
i = kvx.Element("i", belong_to=(0, n))
j = kvx.Element("j", belong_to=n)
e = kvx.Element("e", belong_to=E)
e2 = kvx.Element("e2", belong_to=E2)

Pn = P("n")
Pd = P("d", 2)
PE = P("E", 1)
PE2 = P("E2", 2)
Ei = El("i", N(0), Pn)
Ej = El("j", N(0), Pn)
Ee = El("e", N(0), AL(PE, 0))
Ee2 = El("e2", N(0), AL(PE2, 0))
Dx = BIN("x", Pn)

MONADIC = [
    (kvx.ln, "LN"), (kvx.log2, "LOG2"), (kvx.log10, "LOG10"),
    (kvx.ceil, "CEIL"), (kvx.floor, "FLOOR"), (kvx.abs, "ABS"),
]

CASES = [
    # leaves
    ("number int", EXPR, kvx.NumberLit(3), N(3.0)),
    ("number float", EXPR, kvx.NumberLit(-2.5), N(-2.5)),
    ("placeholder", EXPR, d, Pd),
    ("array length of placeholder", EXPR, d.len_at(1), AL(Pd, 1)),
    ("array length of decision variable", EXPR, x.len_at(0), AL(Dx, 0)),
    ("array length of subscript", EXPR, d[i].len_at(0), AL(S(Pd, Ei), 0)),
    ("binary without shape", EXPR, z, BIN("z")),
    ("binary with shape", EXPR, x, Dx),
    ("integer", EXPR, y, INT("y", (Pn, P("m")), N(0), Pn)),
    ("integer with expression bounds", EXPR,
     kvx.IntegerVar("w", lower_bound=-n, upper_bound=d.len_at(0)),
     INT("w", (), MO("MUL", N(-1), Pn), AL(Pd, 0))),
    ("subscript of decision variable", EXPR, x[i], S(Dx, Ei)),
    ("subscripts lowered in order", EXPR, d[i, j], S(Pd, Ei, Ej)),
    ("nested subscripts merge", EXPR, d[i][j], S(Pd, Ei, Ej)),
    ("three levels merge", EXPR, kvx.Subscript(kvx.Subscript(kvx.Subscript(
        kvx.Placeholder("c", ndim=3), [i]), [j]), [2]), S(P("c", 3), Ei, Ej, N(2))),
    ("array element subscripted", EXPR, e2[1], S(PE2, Ee2, N(1))),
    # elements
    ("element over range", EXPR, i, Ei),
    ("element over range with placeholder start", EXPR, kvx.Element("k", belong_to=(m, n)),
     El("k", P("m"), Pn)),
    ("element up to placeholder", EXPR, j, Ej),
    ("element up to number", EXPR, kvx.Element("k", belong_to=5), El("k", N(0), N(5))),
    ("element up to expression", EXPR, kvx.Element("k", belong_to=n + 1),
     El("k", N(0), MO("ADD", Pn, N(1)))),
    ("element up to scalar element", EXPR, kvx.Element("k", belong_to=i), El("k", N(0), Ei)),
    ("element up to scalar subscript", EXPR, kvx.Element("k", belong_to=d[i, j]),
     El("k", N(0), S(Pd, Ei, Ej))),
    ("element over array", EXPR, e, S(PE, Ee)),
    ("element over subscripted array", EXPR, kvx.Element("f", belong_to=d[i]),
     S(Pd, Ei, El("f", N(0), AL(S(Pd, Ei), 0)))),
    ("element over non-scalar element", EXPR, kvx.Element("f", belong_to=e2),
     S(PE2, Ee2, El("f", N(0), AL(S(PE2, Ee2), 0)))),
    # operators
    ("nested addition survives", EXPR, x[i] + (n + m), MO("ADD", S(Dx, Ei), MO("ADD", Pn, P("m")))),
    ("term given twice", EXPR, kvx.AddOp([n, n]), MO("ADD", Pn, Pn)),
    ("subtraction", EXPR, n - m, MO("ADD", Pn, MO("MUL", N(-1), P("m")))),
    ("product", EXPR, n * m * 2, MO("MUL", Pn, P("m"), N(2))),
    ("division", EXPR, n / m, MO("MUL", Pn, DY("POW", P("m"), N(-1)))),
    ("maximum", EXPR, kvx.max(n, m, 1), MO("MAX", Pn, P("m"), N(1))),
    ("minimum", EXPR, kvx.min(n, 0), MO("MIN", Pn, N(0))),
    ("no terms", EXPR, kvx.AddOp([]), MO("ADD")),
    ("power", EXPR, n ** 2, DY("POW", Pn, N(2))),
    ("modulo", EXPR, 7 % n, DY("MOD", N(7), Pn)),
    ("sum without condition", EXPR, kvx.Sum(i, x[i]), FOLD("SUM", Ei, T, S(Dx, Ei))),
    ("product with condition", EXPR, kvx.Prod((i, i < 3), x[i]),
     FOLD("PROD", Ei, OC("LESSTHAN", Ei, N(3)), S(Dx, Ei))),
    ("sum over array element", EXPR, kvx.Sum(e, e), FOLD("SUM", Ee, T, S(PE, Ee))),
    ("nested sums", EXPR, kvx.Sum([i, (j, j != i)], d[i, j]),
     FOLD("SUM", Ei, T, FOLD("SUM", Ej, OC("NOTEQUAL", Ej, Ei), S(Pd, Ei, Ej)))),
] + [
    ("monadic " + kind, EXPR, fn(n), MON(kind, Pn)) for fn, kind in MONADIC
] + [
    # conditions
    ("missing condition", COND, None, T),
    ("equal", COND, n == m, CC("EQUAL", Pn, P("m"))),
    ("constant left of equality stays left", COND, kvx.EqualOp(1, x[i]), CC("EQUAL", N(1), S(Dx, Ei))),
    ("less equal", COND, n <= m, CC("LESSTHANEQUAL", Pn, P("m"))),
    ("greater equal swaps", COND, n >= m, CC("LESSTHANEQUAL", P("m"), Pn)),
    ("not equal", COND, n != m, OC("NOTEQUAL", Pn, P("m"))),
    ("less", COND, n < m, OC("LESSTHAN", Pn, P("m"))),
    ("greater swaps", COND, n > m, OC("LESSTHAN", P("m"), Pn)),
    ("nested and", COND, kvx.AndOp([kvx.AndOp([n < 1, n > 0]), n != 2]),
     CO("AND", CO("AND", OC("LESSTHAN", Pn, N(1)), OC("LESSTHAN", N(0), Pn)), OC("NOTEQUAL", Pn, N(2)))),
    ("or", COND, (n < 1) | (m < 1), CO("OR", OC("LESSTHAN", Pn, N(1)), OC("LESSTHAN", P("m"), N(1)))),
    ("xor", COND, (n < 1) ^ (n == 1), CO("XOR", OC("LESSTHAN", Pn, N(1)), CC("EQUAL", Pn, N(1)))),
    ("empty and", COND, kvx.AndOp([]), CO("AND")),
    ("none term is true", COND, raw(kvx.OrOp, terms=[None, n < 1]),
     CO("OR", T, OC("LESSTHAN", Pn, N(1)))),
    ("terms from any iterable", COND, raw(kvx.AndOp, terms=(n < 1,)),
     CO("AND", OC("LESSTHAN", Pn, N(1)))),
]


@pytest.mark.parametrize("entry, node, expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
@pytest.mark.parametrize("filled", [False, True], ids=["empty map", "filled map"])
def test_lowering_builds(entry, node, expected, filled):
    el_map = {"unrelated": object()} if filled else {}
    result = entry(node, el_map)
    assert type(result) is tuple and len(result) == 2
    assert describe(result[0]) == expected
    assert result[1] is el_map


def test_keyword_arguments():
    el_map = {}
    node, back = low.convert_to_substitutable(expr=n, el_map=el_map)
    assert describe(node) == Pn and back is el_map
    node, back = low.convert_to_subs_condition(el_map=el_map, expr=n < 1)
    assert describe(node) == OC("LESSTHAN", Pn, N(1)) and back is el_map


def test_no_round_kind_and_fresh_nodes():
    # Every lowering builds new nodes; a missing condition is a new TrueCondition each time.
    a, _ = low.convert_to_subs_condition(None, {})
    b, _ = low.convert_to_subs_condition(None, {})
    assert a is not b
    s1, _ = low.convert_to_substitutable(x[i], {})
    s2, _ = low.convert_to_substitutable(x[i], {})
    assert s1 is not s2 and s1.variable is not s2.variable


# --- dispatch by runtime class ---------------------------------------------

class MyAdd(kvx.AddOp):
    pass


class MyGreaterEqual(kvx.GreaterThanEqualOp):
    pass


class LoudNumber(kvx.NumberLit):
    """Its text form must never be needed on success."""

    def __str__(self):
        raise AssertionError("text form taken although nothing failed")


@pytest.mark.parametrize("entry, node, expected", [
    (EXPR, MyAdd([n, 1]), MO("ADD", Pn, N(1))),
    (COND, MyGreaterEqual(n, 1), CC("LESSTHANEQUAL", N(1), Pn)),
    (EXPR, kvx.AddOp([LoudNumber(2), n]), MO("ADD", N(2), Pn)),
], ids=["subclass of AddOp", "subclass of >= keeps the swap", "text form only on failure"])
def test_subclass_uses_base_rule(entry, node, expected):
    assert describe(entry(node, {})[0]) == expected


EXPR_CLASSES = [
    "NumberLit", "Element", "MinOp", "MaxOp", "MulOp", "AddOp", "AbsOp", "FloorOp", "CeilOp",
    "Log10Op", "Log2Op", "LnOp", "PowOp", "ModOp", "ProdOp", "SumOp", "Subscript", "Placeholder",
    "ArrayLength", "IntegerVar", "BinaryVar",
]
COND_CLASSES = [
    "GreaterThanEqualOp", "LessThanEqualOp", "EqualOp", "GreaterThanOp", "LessThanOp",
    "NotEqualOp", "XorOp", "OrOp", "AndOp",
]


def test_dispatch_tables():
    expr_table = low._convert_to_substitutable
    cond_table = low._convert_to_subs_condition
    for table in (expr_table, cond_table):
        assert isinstance(table.registry[object], type(low.is_scalar))  # the default rule
        assert callable(table.register) and callable(table.dispatch)
    assert set(expr_table.registry) == {object} | {getattr(kvx, c) for c in EXPR_CLASSES}
    assert set(cond_table.registry) == {object, type(None)} | {getattr(kvx, c) for c in COND_CLASSES}
    # One rule per row: classes of a row share their rule.
    rules = {expr_table.registry[getattr(kvx, c)] for c in EXPR_CLASSES}
    assert len(rules) == 10
    rules = {cond_table.registry[getattr(kvx, c)] for c in COND_CLASSES} | {cond_table.registry[type(None)]}
    assert len(rules) == 4
    # `_` is the last rule defined: the one for logical nodes.
    assert low._ is cond_table.registry[kvx.AndOp]
    assert describe(low._(kvx.OrOp([]), {})[0]) == CO("OR")


def test_module_binds_its_imports():
    import typing

    import kalvex_transpiler.core.substitute.substitutable_expr as subs_expr
    from kalvex_transpiler.exceptions import SubstituteError

    assert low.typ is typing
    assert low.singledispatch is functools.singledispatch
    assert low.kvx is kvx
    assert low.subs_expr is subs_expr
    assert low.SubstituteError is SubstituteError


def test_missing_modeling_class_fails_initialisation(monkeypatch):
    monkeypatch.delattr(kvx, "XorOp")
    with pytest.raises(AttributeError, match="XorOp"):
        fresh_instance()


def test_second_instance_has_its_own_tables():
    other = fresh_instance()
    assert other._convert_to_substitutable is not low._convert_to_substitutable
    assert describe(other.convert_to_substitutable(n + 1, {})[0]) == MO("ADD", Pn, N(1))


# --- is_scalar ----------------------------------------------------------------

@pytest.mark.parametrize("obj, expected", [
    (3, True), ("text", True), (None, True), (object(), True),
    (kvx.AddOp([E, E]), True),  # only the five classes below look at ndim
    (kvx.Sum(i, x[i]), True),
    (n, True), (d, False), (E, False),
    (z, True), (x, False), (y, False),
    (x[i], True), (d[i], False),
    (i, True), (j, True), (e, True), (e2, False),
    (raw(kvx.Placeholder, ndim=0.0), True),
    (raw(kvx.Placeholder, ndim="0"), False),
])
def test_is_scalar(obj, expected):
    assert low.is_scalar(obj) is expected
    assert low.is_scalar(expr=obj) is expected


def test_is_scalar_reads_ndim_of_its_classes_only():
    with pytest.raises(AttributeError):
        low.is_scalar(raw(kvx.Placeholder, name="p"))
    # An operator node is never asked for ndim.
    assert low.is_scalar(raw(kvx.AddOp)) is True
