"""The native number paths (sums and products of polynomial constants, the
remainder of constant operands, the float remainder of `operation`) give
exactly what the interpreter's own operators give: the same type, the same
repr (so the same sign of a zero and the same NaN/infinity), or the same error.
"""

import itertools

import numpy as np
import pytest

from kalvex_transpiler.core.instance_values import InstanceValues
from kalvex_transpiler.core.substitute.substitutable_expr.dyadic_operator import (
    DyadicOpeKind, DyadicOperator)
from kalvex_transpiler.core.substitute.substitutable_expr.expression import (
    Number, SubstitutableExpr)
from kalvex_transpiler.core.substitute.substituted_form import SubstitutedExpression
from kalvex_transpiler.core.variable_map import VariableMap

VALUES = [
    0, 1, -1, 7, -7, 3, -3, True,
    0.0, -0.0, 2.5, -2.5, 0.1, 1e308, -1e308, 5e-324,
    float("inf"), float("-inf"), float("nan"),
    2**53, 2**53 + 1, -(2**53) - 1, 2**62, 2**63 - 1, -(2**63), 10**30, -(10**30),
]
PAIRS = list(itertools.product(VALUES, VALUES))
# numpy scalars, among them the zeros that sums and products of constants
# hand on without computing
NUMPY_VALUES = [np.int64(0), np.int64(-5), np.int64(2**62), np.float64(0.0), np.float64(-0.0),
                np.float64(1.5), np.float64("nan"), np.float64("inf"), np.float32(0.0),
                np.bool_(False)]
NUMPY_PAIRS = list(itertools.product(NUMPY_VALUES + [0, 1, 0.0, -0.0, 2.5, True, 2**63],
                                     NUMPY_VALUES + [0, 1, 0.0, -0.0, 2.5, True, 2**63]))


def outcome(fn):
    try:
        r = fn()
    except Exception as exc:  # the error is the outcome to compare
        return ("error", type(exc), str(exc))
    return ("ok", type(r), repr(r))


def constant(v):
    return SubstitutedExpression({}, v, 0)


def native_add(a, b):
    s = constant(a)
    s.add(constant(b))
    return s.constant


def native_mul(a, b):
    s = constant(a)
    s.mul(constant(b))
    return s.constant


class Constant(SubstitutableExpr):
    """A leaf whose polynomial is the number as it is (a Number holds a float)."""

    def __init__(self, value):
        self.value = value

    def _substitute(self, var_map, instance_values):
        return constant(self.value)

    def extract(self, check):
        return [self] if check(self) else []


def native_rem(a, b):
    vm = VariableMap({}, 0, {})
    iv = InstanceValues({}, {}, [], indices={})
    node = DyadicOperator(Constant(a), Constant(b), DyadicOpeKind.MOD)
    return node.substitute(vm, iv).constant


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("native, python", [
    (native_add, lambda a, b: a + b),
    (native_mul, lambda a, b: a * b),
    (native_rem, lambda a, b: a % b),
], ids=["add", "mul", "rem"])
def test_constants_match_the_interpreter(native, python):
    for a, b in PAIRS:
        assert outcome(lambda: native(a, b)) == outcome(lambda: python(a, b)), (a, b)


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("native, python", [
    (native_add, lambda a, b: a + b),
    (native_mul, lambda a, b: a * b),
], ids=["add", "mul"])
def test_numpy_constants_match_numpy(native, python):
    for _ in range(2):  # again once the zeros are kept
        for a, b in NUMPY_PAIRS:
            assert outcome(lambda: native(a, b)) == outcome(lambda: python(a, b)), (a, b)


def test_operation_mod_is_the_float_remainder():
    node = DyadicOperator(Number(1), Number(1), DyadicOpeKind.MOD)
    for a, b in PAIRS:
        got = outcome(lambda: node.operation(a, b))
        if float(b) == 0.0:
            assert got == ("error", ZeroDivisionError, "float divmod()"), (a, b)
            continue
        assert got == outcome(lambda: float(a) % float(b)), (a, b)
    # a zero remainder takes the divisor's sign, as the interpreter's does
    assert repr(node.operation(-4.0, 2.0)) == "0.0"
    assert repr(node.operation(4.0, -2.0)) == "-0.0"
