"""A product of leaves taken natively substitutes every operand once, in order,
as the general path does: once an operand has been evaluated, a failure is the
result (never a reason to evaluate the operands again, which would read the
elements they rebound and repeat their effects), and code run by an operand
that changes the product (its operand list, its kind) is honoured as the
general path honours it."""

import pytest

from kalvex_transpiler.core.instance_values import InstanceValues
from kalvex_transpiler.core.substitute.substitutable_expr.expression import (
    Number, TrueCondition)
from kalvex_transpiler.core.substitute.substitutable_expr.fold_operator import (
    FoldOpeKind, FoldOperator)
from kalvex_transpiler.core.substitute.substitutable_expr.variable import (
    DecisionVariable, Element, Placeholder, Subscript)
from kalvex_transpiler.core.substitute.substitutable_expr.variadic_operator import (
    MultipleOpeKind, MultipleOperator)
from kalvex_transpiler.core.variable_map import VariableMap

ADD, MUL, SUM = MultipleOpeKind.ADD, MultipleOpeKind.MUL, FoldOpeKind.SUM


class SlowSubscript(Subscript):
    """A subclass: a product holding it takes the general path."""


class Hooked(Number):
    """A number whose substitution first runs `hook` (counting its calls)."""

    def __init__(self, value, hook=None):
        super().__init__(value)
        self.hook = hook
        self.calls = 0

    def _substitute(self, var_map, instance_values):
        self.calls += 1
        if self.hook is not None:
            self.hook()
        return super()._substitute(var_map, instance_values)


def rebinding_product(S):
    """x[i] * b[i + sum_{i in 0..1} 0]: the inner sum rebinds the element `i`
    to 0 before b is read at i = 2, out of b's bounds."""
    x = DecisionVariable.create_binaryvar("x", (Number(3),))
    b = Placeholder("b", 1)
    i = Element("i", Number(0), Number(3))
    inner = FoldOperator(Element("i", Number(0), Number(1)), TrueCondition(), Number(0), SUM)
    return MultipleOperator([S(x, [i]), S(b, [MultipleOperator([i, inner], ADD)])], MUL)


def counted_product(S, counter):
    """x[counter] * b[7]: the first leaf's subscript has an effect, the second
    leaf fails."""
    x = DecisionVariable.create_binaryvar("x", (Number(3),))
    b = Placeholder("b", 1)
    return MultipleOperator([S(x, [counter]), S(b, [Number(7)])], MUL)


def run(node, iv_indices):
    iv = InstanceValues({"b": [1, 2]}, {}, ["b"], indices=dict(iv_indices))
    vm = VariableMap({}, 0, {})
    try:
        res = node.substitute(vm, iv)
    except Exception as exc:  # the error is the result to compare
        ctx = exc.__context__
        return ("error", type(exc), str(exc), type(ctx), str(ctx), vm.var_map, vm.var_num)
    return ("ok", res.coeff, res.constant, res.order, vm.var_map, vm.var_num)


def in_sum(product):
    """The product as the operand of a sum over i in 2..2 (the native terms)."""
    return FoldOperator(Element("i", Number(2), Number(3)), TrueCondition(), product, SUM)


@pytest.mark.parametrize("wrap", [lambda p: p, in_sum], ids=["product", "in_sum"])
def test_a_leaf_failing_after_a_rebinding_is_the_result(wrap):
    fast = run(wrap(rebinding_product(Subscript)), {"i": 2})
    general = run(wrap(rebinding_product(SlowSubscript)), {"i": 2})
    assert fast[0] == "error" and fast == general
    # The IndexError of b[2], with x[2] registered by the first leaf only.
    assert "index 2 is out of bounds" in fast[2]
    assert fast[5] == {"x": {(2,): 0}} and fast[6] == 1


@pytest.mark.parametrize("wrap", [lambda p: p, in_sum], ids=["product", "in_sum"])
@pytest.mark.parametrize("S", [Subscript, SlowSubscript], ids=["fast", "general"])
def test_an_operand_is_substituted_once(wrap, S):
    counter = Hooked(1)
    res = run(wrap(counted_product(S, counter)), {"i": 0})
    assert res[0] == "error" and "index 7 is out of bounds" in res[2]
    assert counter.calls == 1


def changing_product(change):
    """x[0] * x[hooked] * 3 whose second leaf's subscript runs `change(node)`."""
    x = DecisionVariable.create_binaryvar("x", (Number(3),))
    hooked = Hooked(1)
    node = MultipleOperator([Subscript(x, [Number(0)]), Subscript(x, [hooked]), Number(3)], MUL)
    hooked.hook = lambda: change(node)
    return node


CHANGES = {
    # The kind is read after the operands, as the general path reads it.
    "kind_to_add": lambda node: setattr(node, "kind", ADD),
    "kind_to_max": lambda node: setattr(node, "kind", MultipleOpeKind.MAX),
    # A later operand that is no longer a leaf is substituted in full.
    "operand_replaced": lambda node: node.operands.__setitem__(2, Hooked(5)),
    "operand_appended": lambda node: node.operands.append(Number(7)) if len(node.operands) < 12
    else None,
    "operands_dropped": lambda node: node.operands.__delitem__(slice(2, None)),
}


def general_result(change):
    """What the general path gives: the same product written with subclasses."""
    x = DecisionVariable.create_binaryvar("x", (Number(3),))
    hooked = Hooked(1)
    node = MultipleOperator([SlowSubscript(x, [Number(0)]), SlowSubscript(x, [hooked]),
                             Number(3)], MUL)
    hooked.hook = lambda: change(node)
    return node


@pytest.mark.parametrize("name", sorted(CHANGES))
@pytest.mark.parametrize("wrap", [lambda p: p, in_sum], ids=["product", "in_sum"])
def test_changes_made_by_an_operand_are_honoured(name, wrap):
    fast = run(wrap(changing_product(CHANGES[name])), {"i": 0})
    general = run(wrap(general_result(CHANGES[name])), {"i": 0})
    assert fast[0] == "ok" and fast == general
