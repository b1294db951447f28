"""The expression base: the substitute / extract protocol of SubstitutableExpr
and SubstitutableCondition, the error chain, Number, TrueCondition, ExprType
and the subtraction of nodes."""

import ctypes
import math
import typing

import pytest

from kalvex_transpiler.core.substitute.substituted_form import SubstitutedExpression
from kalvex_transpiler.core.substitute.substitutable_expr import expression as ex
from kalvex_transpiler.core.substitute.substitutable_expr.expression import (
    Number,
    SubstitutableCondition,
    SubstitutableExpr,
    TrueCondition,
)
from kalvex_transpiler.exceptions import SubstituteError


# ---------------------------------------------------------------------------
# Small Python nodes used to drive the protocol
# ---------------------------------------------------------------------------
class Leaf(SubstitutableExpr):
    """A numeric leaf that returns a fresh polynomial or raises `error`."""

    def __init__(self, text="leaf", coeff=None, constant=0, order=0, error=None):
        super().__init__()
        self.text = text
        self.coeff = coeff or {}
        self.constant = constant
        self.order = order
        self.error = error
        self.str_calls = 0

    def __str__(self):
        self.str_calls += 1
        return self.text

    def _substitute(self, var_map, instance_values):
        if self.error is not None:
            raise self.error
        return SubstitutedExpression(dict(self.coeff), self.constant, self.order)

    def extract(self, check):
        return [self] if check(self) else []


class Wrap(SubstitutableExpr):
    """A numeric node with one child, evaluated through its public substitute."""

    def __init__(self, text, child):
        super().__init__()
        self.text = text
        self.child = child

    def __str__(self):
        return self.text

    def _substitute(self, var_map, instance_values):
        return self.child.substitute(var_map, instance_values)

    def extract(self, check):
        found = [self] if check(self) else []
        return found + self.child.extract(check)


class Cond(SubstitutableCondition):
    """A condition over one numeric child: true when its constant is positive."""

    def __init__(self, text, child):
        super().__init__()
        self.text = text
        self.child = child

    def __str__(self):
        return self.text

    def _substitute(self, var_map, instance_values):
        return self.child.substitute(var_map, instance_values).constant > 0

    def extract_expr(self, check):
        return self.child.extract(check)


# ---------------------------------------------------------------------------
# Module contents
# ---------------------------------------------------------------------------
def test_expr_type_is_a_type_variable_bound_by_the_numeric_base():
    assert isinstance(ex.ExprType, typing.TypeVar)
    assert ex.ExprType.__name__ == "ExprType"
    assert ex.ExprType.__bound__ is SubstitutableExpr


@pytest.mark.parametrize("cls, base", [
    (SubstitutableExpr, object),
    (SubstitutableCondition, object),
    (Number, SubstitutableExpr),
    (TrueCondition, SubstitutableCondition),
])
def test_class_tree_and_module(cls, base):
    assert cls.__bases__ == (base,)
    assert cls.__module__ == ex.__name__
    assert cls.__qualname__ == cls.__name__


def test_capsule_is_published():
    assert type(ex._C_API).__name__ == "PyCapsule"


# ---------------------------------------------------------------------------
# Number
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("value, text", [
    (3, "3.0"),
    (-1, "-1.0"),
    (0.5, "0.5"),
    (0.0001, "0.0001"),
    (1e-05, "1e-05"),
    (1e15, "1000000000000000.0"),
    (1e16, "1e+16"),
    (1.5e20, "1.5e+20"),
    (0.1 + 0.2, "0.30000000000000004"),
    (float("inf"), "inf"),
    (float("-inf"), "-inf"),
    (float("nan"), "nan"),
    (-0.0, "-0.0"),
])
def test_number_text_is_the_shortest_float_text(value, text):
    assert str(Number(value)) == text


def test_number_holds_a_float_and_has_the_default_repr():
    n = Number(value=-1)
    assert type(n.value) is float and n.value == -1.0
    assert repr(n).startswith("<" + ex.__name__ + ".Number object at 0x")


@pytest.mark.parametrize("value, error", [
    ("1", TypeError),
    (None, TypeError),
    ([1.0], TypeError),
    (10 ** 400, OverflowError),
])
def test_number_refuses_values_that_do_not_convert(value, error):
    with pytest.raises(error):
        Number(value)


@pytest.mark.parametrize("args, kwargs", [((), {}), ((1, 2), {}), ((1,), {"value": 1}), ((), {"v": 1})])
def test_number_argument_errors(args, kwargs):
    with pytest.raises(TypeError):
        Number(*args, **kwargs)


def test_number_converts_numpy_scalars():
    np = pytest.importorskip("numpy")
    n = Number(np.int64(7))
    assert type(n.value) is float and n.value == 7.0


@pytest.mark.parametrize("args", [(None, None), ("anything", 42)])
def test_number_substitutes_to_a_fresh_constant(args):
    n = Number(3)
    first = n.substitute(*args)
    second = n.substitute(*args)
    assert first == SubstitutedExpression({}, 3.0, 0)
    assert type(first.constant) is float and type(first.order) is int
    assert first is not second and first.coeff is not second.coeff


def test_number_substitute_reads_the_current_value():
    n = Number(1)
    n.value = 2.5
    assert n.substitute(None, None).constant == 2.5
    assert str(n) == "2.5"


def test_substitute_arguments_by_keyword_and_errors():
    n = Number(1)
    assert n.substitute(var_map=None, instance_values=None).constant == 1.0
    for args, kwargs in [((None,), {}), ((None, None, None), {}), ((None,), {"iv": None}),
                         ((None, None), {"var_map": None})]:
        with pytest.raises(TypeError):
            n.substitute(*args, **kwargs)


def test_number_nan_substitutes_to_nan():
    assert math.isnan(Number(float("nan")).substitute(None, None).constant)


def test_number_extract_calls_the_predicate_once():
    n = Number(2)
    calls = []

    def check(node):
        calls.append(node)
        return 1  # truthiness, not identity with True

    first = n.extract(check)
    assert first == [n] and calls == [n]
    assert n.extract(lambda node: 0) == []
    assert n.extract(check) is not first


# ---------------------------------------------------------------------------
# TrueCondition
# ---------------------------------------------------------------------------
def test_true_condition_always_holds_and_lists_nothing():
    t = TrueCondition()
    assert t.substitute(None, None) is True
    assert t.substitute("a", instance_values=object()) is True

    def check(node):
        raise AssertionError("never called")

    first = t.extract_expr(check)
    assert first == [] and t.extract_expr(check) is not first
    assert str(t).startswith("<" + ex.__name__ + ".TrueCondition object at 0x")


def test_true_condition_takes_no_arguments():
    with pytest.raises(TypeError):
        TrueCondition(1)


# ---------------------------------------------------------------------------
# The bases and the not-implemented hooks
# ---------------------------------------------------------------------------
def test_bases_can_be_created_without_arguments():
    for cls in (SubstitutableExpr, SubstitutableCondition):
        node = cls()
        assert str(node).startswith("<" + ex.__name__ + "." + cls.__name__ + " object at 0x")
        with pytest.raises(TypeError):
            cls(1)


class BareExpr(SubstitutableExpr):
    pass


class BareCond(SubstitutableCondition):
    pass


@pytest.mark.parametrize("node, call, text", [
    (SubstitutableExpr(), lambda n: n.substitute(None, None),
     "substitute is not implemented for SubstitutableExpr"),
    (BareExpr(), lambda n: n.substitute(None, None), "substitute is not implemented for BareExpr"),
    (BareExpr(), lambda n: n._substitute(None, None), "substitute is not implemented for BareExpr"),
    (BareExpr(), lambda n: n.extract(bool), "extract is not implemented for BareExpr"),
    (BareExpr(), lambda n: n.extract_type(Number), "extract is not implemented for BareExpr"),
    (BareCond(), lambda n: n._substitute(None, None), "substitute is not implemented for BareCond"),
    (BareCond(), lambda n: n.extract_expr(bool), "extract_expr is not implemented for BareCond"),
])
def test_missing_hooks_fail_with_the_class_name(node, call, text):
    with pytest.raises(NotImplementedError) as info:
        call(node)
    assert str(info.value) == text


def test_condition_without_hook_wraps_the_not_implemented_error():
    node = BareCond()
    with pytest.raises(SubstituteError) as info:
        node.substitute(None, None)
    assert str(info.value) == str(node) + " -> substitute is not implemented for BareCond"
    assert isinstance(info.value.__context__, NotImplementedError)
    assert info.value.__cause__ is None


def test_numeric_and_condition_bases_have_separate_protocols():
    assert not hasattr(SubstitutableCondition, "extract_type")
    assert not hasattr(SubstitutableCondition, "extract")
    assert not hasattr(SubstitutableExpr, "extract_expr")


# ---------------------------------------------------------------------------
# The error chain
# ---------------------------------------------------------------------------
class OtherSubstituteError(SubstituteError):
    pass


@pytest.mark.parametrize("error, wrapped", [
    (SubstituteError("bad value"), True),
    (OtherSubstituteError("bad value"), True),
    (KeyError("i"), False),
    (ZeroDivisionError("division by zero"), False),
    (ValueError("math domain error"), False),
])
def test_numeric_nodes_wrap_only_substitute_errors(error, wrapped):
    leaf = Leaf("x", error=error)
    with pytest.raises(Exception) as info:
        leaf.substitute(None, None)
    if wrapped:
        assert type(info.value) is SubstituteError
        assert str(info.value) == "x -> bad value"
        assert info.value.__context__ is error
        assert info.value.__cause__ is None and not info.value.__suppress_context__
    else:
        assert info.value is error
    assert leaf.str_calls == (1 if wrapped else 0)


@pytest.mark.parametrize("error, text", [
    (SubstituteError("bad value"), "bad value"),
    (KeyError("i"), "'i'"),
    (ZeroDivisionError("division by zero"), "division by zero"),
    (NotImplementedError("nope"), "nope"),
])
def test_condition_nodes_wrap_every_ordinary_error(error, text):
    cond = Cond("c > 0", Leaf("x", error=error))
    with pytest.raises(SubstituteError) as info:
        cond.substitute(None, None)
    if isinstance(error, SubstituteError):
        assert str(info.value) == "c > 0 -> x -> " + text
        assert info.value.__context__.__context__ is error
    else:
        assert str(info.value) == "c > 0 -> " + text
        assert info.value.__context__ is error
    assert info.value.__cause__ is None


@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(3), GeneratorExit()])
def test_interruptions_pass_condition_nodes_unchanged(error):
    cond = Cond("c", Leaf("x", error=error))
    with pytest.raises(BaseException) as info:
        cond.substitute(None, None)
    assert info.value is error


def test_chain_two_numeric_levels_deep():
    leaf = Leaf("x", error=SubstituteError("Unknown variable type."))
    tree = Wrap("outer", Wrap("inner", leaf))
    with pytest.raises(SubstituteError) as info:
        tree.substitute(None, None)
    assert str(info.value) == "outer -> inner -> x -> Unknown variable type."
    inner = info.value.__context__
    assert str(inner) == "inner -> x -> Unknown variable type."
    assert str(inner.__context__) == "x -> Unknown variable type."
    assert inner.__context__.__context__ is leaf.error


def test_key_error_crosses_numeric_levels_and_is_wrapped_by_a_condition():
    error = KeyError("i")
    numeric = Wrap("outer", Wrap("inner", Leaf("x", error=error)))
    with pytest.raises(KeyError) as info:
        numeric.substitute(None, None)
    assert info.value is error
    with pytest.raises(SubstituteError) as info:
        Wrap("top", Cond("c", numeric)).substitute(None, None)
    assert str(info.value) == "top -> c -> 'i'"


def test_node_text_is_taken_only_on_failure():
    leaf = Leaf("x")
    Wrap("outer", leaf).substitute(None, None)
    Cond("c", leaf).substitute(None, None)
    assert leaf.str_calls == 0


class BadText(Leaf):
    def __str__(self):
        raise ValueError("no text")


def test_failure_taking_the_node_text_propagates():
    node = BadText(error=SubstituteError("inner"))
    with pytest.raises(ValueError, match="no text") as info:
        node.substitute(None, None)
    assert isinstance(info.value.__context__, SubstituteError)


def test_result_of_the_hook_is_returned_unchanged():
    sentinel = object()

    class Odd(SubstitutableExpr):
        def _substitute(self, var_map, instance_values):
            return sentinel

    class OddCond(SubstitutableCondition):
        def _substitute(self, var_map, instance_values):
            return sentinel

    assert Odd().substitute(None, None) is sentinel
    assert OddCond().substitute(None, None) is sentinel


def test_hook_receives_both_arguments_by_position():
    seen = []

    class Probe(SubstitutableExpr):
        def _substitute(self, *args, **kwargs):
            seen.append((args, kwargs))
            return None

    Probe().substitute(var_map=1, instance_values=2)
    assert seen == [((1, 2), {})]


# ---------------------------------------------------------------------------
# Python subclasses of Number and TrueCondition
# ---------------------------------------------------------------------------
class Doubled(Number):
    def _substitute(self, var_map, instance_values):
        res = super()._substitute(var_map, instance_values)
        return SubstitutedExpression(res.coeff, res.constant * 2, res.order)


class Named(Number):
    def __str__(self):
        return "named"


class NeverTrue(TrueCondition):
    def _substitute(self, var_map, instance_values):
        return False


def test_subclass_overrides_are_honoured():
    assert Doubled(3).substitute(None, None).constant == 6.0
    assert Named(3).substitute(None, None).constant == 3.0
    assert NeverTrue().substitute(None, None) is False
    assert str(Named(1)) == "named" and str(Doubled(1.5)) == "1.5"


def test_subclass_text_is_used_in_the_chain():
    class Failing(Named):
        def _substitute(self, var_map, instance_values):
            raise SubstituteError("boom")

    with pytest.raises(SubstituteError, match="^named -> boom$"):
        Failing(1).substitute(None, None)


def test_subclass_with_its_own_constructor():
    class Scaled(Number):
        def __init__(self, a, b):
            super().__init__(a * b)
            self.extra = (a, b)

    s = Scaled(2, 3)
    assert s.value == 6.0 and s.extra == (2, 3)
    assert s.substitute(None, None).constant == 6.0


def test_nodes_accept_attributes_and_weak_references():
    import weakref

    n = Number(1)
    n.note = "kept"
    assert n.__dict__ == {"note": "kept"}
    assert weakref.ref(n)() is n
    ref = weakref.ref(TrueCondition())
    assert ref() is None  # released at once: no reference left behind


def test_nodes_compare_and_hash_by_identity():
    a, b = Number(1), Number(1)
    assert a != b and a == a
    assert len({a, b, a}) == 2


# ---------------------------------------------------------------------------
# extract_type
# ---------------------------------------------------------------------------
class Pair(SubstitutableExpr):
    """A numeric node with two children, searched in field order."""

    def __init__(self, left, right):
        super().__init__()
        self.left = left
        self.right = right

    def extract(self, check):
        found = [self] if check(self) else []
        return found + self.left.extract(check) + self.right.extract(check)


def test_extract_type_lists_instances_in_pre_order_with_duplicates():
    a, d = Number(1), Doubled(2)
    leaf = Leaf("x")
    inner = Pair(leaf, d)
    tree = Pair(Wrap("w", inner), Pair(a, inner))
    assert tree.extract_type(Number) == [d, a, d]
    assert tree.extract_type(Leaf) == [leaf, leaf]
    assert tree.extract_type(Pair) == [tree, inner, tree.right, inner]
    assert tree.extract_type(SubstitutableExpr) == [
        tree, tree.left, inner, leaf, d, tree.right, a, inner, leaf, d]


def test_extract_type_check_runs_only_for_instances():
    a, b = Number(1), Number(2)
    seen = []

    def check(node):
        seen.append(node)
        return node is b

    tree = Wrap("x", Wrap("y", b))
    assert tree.extract_type(Number, check) == [b]
    assert seen == [b]
    assert Wrap("x", a).extract_type(expr_type=Number, check=check) == []


def test_extract_type_returns_the_list_extract_returns():
    out = []

    class Own(SubstitutableExpr):
        def extract(self, check):
            check(self)
            return out

    assert Own().extract_type(Own) is out


@pytest.mark.parametrize("result", [(), None, "abc", iter([])])
def test_extract_type_refuses_a_result_that_is_not_a_list(result):
    class Bad(SubstitutableExpr):
        def extract(self, check):
            return result

    with pytest.raises(TypeError):
        Bad().extract_type(Bad)


def test_extract_type_with_a_non_class_fails_when_a_node_is_tested():
    with pytest.raises(TypeError):
        Number(1).extract_type("Number")
    assert Number(1).extract_type((Number, Leaf)) != []


@pytest.mark.parametrize("args, kwargs", [((), {}), ((Number, None, None), {}),
                                          ((Number,), {"check": None, "x": 1})])
def test_extract_type_argument_errors(args, kwargs):
    with pytest.raises(TypeError):
        Number(1).extract_type(*args, **kwargs)


# ---------------------------------------------------------------------------
# Subtraction
# ---------------------------------------------------------------------------
@pytest.fixture
def variadic():
    return pytest.importorskip(
        "kalvex_transpiler.core.substitute.substitutable_expr.variadic_operator")


def _is_product_of_minus_one(node, variadic, operand):
    return (type(node) is variadic.MultipleOperator
            and node.kind == variadic.MultipleOpeKind.MUL
            and len(node.operands) == 2
            and type(node.operands[0]) is Number and node.operands[0].value == -1.0
            and node.operands[1] is operand)


def test_subtraction_builds_a_sum_with_the_negated_right_side(variadic):
    a, b = Leaf("a"), Leaf("b")
    r = a - b
    assert type(r) is variadic.MultipleOperator and r.kind == variadic.MultipleOpeKind.ADD
    assert r.operands[0] is a
    assert _is_product_of_minus_one(r.operands[1], variadic, b)
    assert str(r) == "(a+(-1.0*b))"
    assert (a - b).operands[1].operands[0] is not r.operands[1].operands[0]


def test_subtraction_merges_a_left_sum_only(variadic):
    a, b, c = Leaf("a"), Leaf("b"), Leaf("c")
    ab = a - b
    abc = ab - c
    assert len(abc.operands) == 3 and len(ab.operands) == 2
    assert abc.operands[:2] == ab.operands and abc.operands is not ab.operands
    assert str(abc) == "(a+(-1.0*b)+(-1.0*c))"
    right = a - (b - c)
    assert len(right.operands) == 2
    assert _is_product_of_minus_one(right.operands[1], variadic, right.operands[1].operands[1])
    assert right.operands[1].operands[1].kind == variadic.MultipleOpeKind.ADD


@pytest.mark.parametrize("kind", ["MUL", "MAX", "MIN"])
def test_subtraction_from_other_operators_is_not_merged(variadic, kind):
    a, b = Leaf("a"), Leaf("b")
    left = variadic.MultipleOperator([a, b], getattr(variadic.MultipleOpeKind, kind))
    r = left - b
    assert r.operands[0] is left and len(r.operands) == 2


def test_subtraction_of_a_node_from_itself(variadic):
    a = Leaf("a", coeff={(0,): 2, (1,): 3}, constant=4, order=1)
    r = a - a
    assert r.operands[0] is a and r.operands[1].operands[1] is a
    res = r.substitute(None, None)
    assert res.coeff == {(0,): 0.0, (1,): 0.0} and res.constant == 0.0
    assert all(type(v) is float for v in res.coeff.values())


def test_subtraction_accepts_a_non_node_right_side(variadic):
    r = Number(1) - 3
    assert r.operands[1].operands[1] == 3


@pytest.mark.parametrize("op", [
    lambda n: 3 - n,
    lambda n: 2.5 - n,
    lambda n: -n,
    lambda n: n + n,
    lambda n: +n,
])
def test_no_other_arithmetic_on_nodes(op):
    with pytest.raises(TypeError):
        op(Number(1))


def test_subtraction_of_numbers_substitutes(variadic):
    res = (Number(2) - Number(5) - Number(7)).substitute(None, None)
    assert res.coeff == {} and res.constant == -10.0


def test_deep_trees_give_recursion_error_not_a_crash(variadic):
    node = Number(1)
    for _ in range(100_000):
        node = Number(1) - node
    with pytest.raises(RecursionError):
        node.substitute(None, None)
    del node




# ---------------------------------------------------------------------------
# The capsule's C API, called through ctypes
# ---------------------------------------------------------------------------
_SUBST = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.py_object, ctypes.py_object)


class _NodeAPI(ctypes.Structure):
    _fields_ = [
        ("version", ctypes.c_int),
        ("expr_type", ctypes.c_void_p),
        ("cond_type", ctypes.c_void_p),
        ("number_type", ctypes.c_void_p),
        ("true_cond_type", ctypes.c_void_p),
        ("substitute_error", ctypes.c_void_p),
        ("substitute_expr", _SUBST),
        ("substitute_cond", _SUBST),
        ("new_number", ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.c_double)),
    ]


@pytest.fixture(scope="module")
def api():
    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.restype = ctypes.c_void_p
    get.argtypes = [ctypes.py_object, ctypes.c_char_p]
    ptr = get(ex._C_API, (ex.__name__ + "._C_API").encode())
    return ctypes.cast(ptr, ctypes.POINTER(_NodeAPI)).contents


def _obj(address):
    return ctypes.cast(address, ctypes.py_object).value


def test_api_table(api):
    assert api.version == 2
    assert _obj(api.expr_type) is SubstitutableExpr
    assert _obj(api.cond_type) is SubstitutableCondition
    assert _obj(api.number_type) is Number
    assert _obj(api.true_cond_type) is TrueCondition
    assert _obj(api.substitute_error) is SubstituteError
    n = api.new_number(-1.0)
    assert type(n) is Number and n.value == -1.0 and str(n) == "-1.0"


def test_api_substitute_of_exact_subclassed_and_foreign_nodes(api):
    assert api.substitute_expr(Number(2), None, None) == SubstitutedExpression({}, 2.0, 0)
    assert api.substitute_expr(Doubled(2), None, None).constant == 4.0
    assert api.substitute_cond(TrueCondition(), None, None) is True
    assert api.substitute_cond(NeverTrue(), None, None) is False

    class Foreign:
        def substitute(self, var_map, instance_values):
            return (var_map, instance_values)

    assert api.substitute_expr(Foreign(), 1, 2) == (1, 2)
    with pytest.raises(AttributeError):
        api.substitute_expr((1, 2), None, None)


def test_api_chains_like_the_public_substitute(api):
    failing = Leaf("x", error=SubstituteError("bad"))
    with pytest.raises(SubstituteError, match="^x -> bad$"):
        api.substitute_expr(failing, None, None)
    with pytest.raises(SubstituteError, match="^c -> x -> bad$"):
        api.substitute_cond(Cond("c", failing), None, None)
    key = KeyError("i")
    with pytest.raises(KeyError):
        api.substitute_expr(Leaf("x", error=key), None, None)
    with pytest.raises(SubstituteError, match="^c -> 'i'$"):
        api.substitute_cond(Cond("c", Leaf("x", error=key)), None, None)
