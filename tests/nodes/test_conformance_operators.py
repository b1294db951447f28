"""Operator and condition nodes: text forms of kinds with unusual texts, text
forms of lists that change while printed, and the errors of deleted fields."""

import pytest

from kalvex_transpiler.core.instance_values import InstanceValues
from kalvex_transpiler.core.substitute.substitutable_expr.conditions import (
    ConditionOperator, ConditionOperatorKind, ConstraintCondition, ConstraintKind,
    OtherConstraintCondition, OtherConstraintKind)
from kalvex_transpiler.core.substitute.substitutable_expr.dyadic_operator import (
    DyadicOpeKind, DyadicOperator)
from kalvex_transpiler.core.substitute.substitutable_expr.expression import (
    Number, SubstitutableCondition, TrueCondition)
from kalvex_transpiler.core.substitute.substitutable_expr.fold_operator import (
    FoldOpeKind, FoldOperator)
from kalvex_transpiler.core.substitute.substitutable_expr.monadic_operator import (
    MonadicOpeKind, MonadicOperator)
from kalvex_transpiler.core.substitute.substitutable_expr.variable import Element
from kalvex_transpiler.core.substitute.substitutable_expr.variadic_operator import (
    MultipleOpeKind, MultipleOperator)
from kalvex_transpiler.core.variable_map import VariableMap


class Term(SubstitutableCondition):
    def __init__(self, text):
        self.text = text

    def _substitute(self, var_map, instance_values):
        return True

    def extract_expr(self, check):
        return []

    def __str__(self):
        return self.text


class Kind:
    """A kind of no enumeration, printing as `text`."""

    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text


@pytest.mark.parametrize("text", ["A\x00B", "A\ud800B", "x%sy", "ü"])
def test_unknown_kind_text_is_used_whole_as_separator(text):
    node = ConditionOperator([Term("a"), Term("b"), Term("c")], Kind(text))
    assert str(node) == "(a " + text + " b " + text + " c)"
    # the comparisons use the kind's text as their operator the same way
    assert str(ConstraintCondition(Number(1), Number(2), Kind(text))) == "(1.0 " + text + " 2.0)"


def _nodes():
    i = Element("i", Number(0), Number(2))
    return [
        (MultipleOperator([Number(1)], MultipleOpeKind.ADD), "operands"),
        (MultipleOperator([Number(1)], MultipleOpeKind.ADD), "kind"),
        (MonadicOperator(Number(1), MonadicOpeKind.ABS), "operand"),
        (DyadicOperator(Number(1), Number(2), DyadicOpeKind.POW), "right"),
        (FoldOperator(i, TrueCondition(), i, FoldOpeKind.SUM), "index"),
        (ConstraintCondition(Number(1), Number(2), ConstraintKind.EQUAL), "left"),
        (OtherConstraintCondition(Number(1), Number(2), OtherConstraintKind.LESSTHAN), "kind"),
        (ConditionOperator([], ConditionOperatorKind.AND), "terms"),
    ]


@pytest.mark.parametrize("node, name", _nodes())
def test_deleted_field_fails_as_the_attribute_itself(node, name):
    delattr(node, name)
    with pytest.raises(AttributeError) as direct:
        getattr(node, name)
    with pytest.raises(AttributeError) as info:
        node._substitute(VariableMap({}, 0, {}), InstanceValues({}, {}, []))
    assert str(info.value) == str(direct.value)
    with pytest.raises(AttributeError) as info:
        str(node)
    assert str(info.value) == str(direct.value)


_SHRINKING_TEXT = r'''
import gc
from kalvex_transpiler.core.substitute.substitutable_expr.conditions import (
    ConditionOperator, ConditionOperatorKind)
from kalvex_transpiler.core.substitute.substitutable_expr.expression import (
    Number, SubstitutableExpr, TrueCondition)
from kalvex_transpiler.core.substitute.substitutable_expr.variadic_operator import (
    MultipleOpeKind, MultipleOperator)


class Clearer(SubstitutableExpr):
    """Empties the list it sits in while its text is taken."""

    def __init__(self, items):
        self.items = items

    def __str__(self):
        self.items.clear()
        gc.collect()
        return "c"


def make(cls, kind, filler):
    items = []
    items.append(Clearer(items))
    items.extend(filler() for _ in range(5))
    return cls(items, kind)


print(str(make(MultipleOperator, MultipleOpeKind.ADD, lambda: Number(7))))
print(str(make(MultipleOperator, MultipleOpeKind.MAX, lambda: Number(7))))
print(str(make(ConditionOperator, ConditionOperatorKind.AND, TrueCondition)))
'''


def test_text_form_of_a_list_that_shrinks_while_printed():
    # The text of a node walks its list as it is at each step: an item that
    # empties the list ends the text there (and nothing crashes).
    import os
    import subprocess
    import sys
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    out = subprocess.run([sys.executable, "-c", _SHRINKING_TEXT], capture_output=True, text=True,
                         env=env, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["(c)", "MAX(c)", "(c)"]
