"""Shared pieces of the lowering tests: a readable description of substitutable
trees, and modeling-library nodes built without their constructor's checks."""

import importlib.util

from kalvex_transpiler.core.substitute import substitutable_expr as ns
from kalvex_transpiler.core.substitute import substitutable_lowering as low


def raw(cls, **attrs):
    """A modeling-library node with exactly the given attributes (no checks)."""
    obj = object.__new__(cls)
    obj.__dict__.update(attrs)
    return obj


def fresh_instance():
    """A new instance of the lowering module, with tables of its own."""
    spec = importlib.util.find_spec(low.__name__)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


def _kind(node, enum_name):
    kind = node.kind
    enum_cls = getattr(ns, enum_name)
    assert type(kind) is enum_cls, (node, kind)
    return kind.name


def describe(node):
    """The tree as nested tuples: class name first, then the kind name (if
    any), then the fields. Every class must be exactly the namespace's own."""
    name = type(node).__name__
    assert type(node) is getattr(ns, name, None), "unexpected node class %r" % type(node)
    if name == "Number":
        assert type(node.value) is float
        return (name, node.value)
    if name == "TrueCondition":
        return (name,)
    if name == "Placeholder":
        return (name, node.name, node.ndim)
    if name == "Element":
        return (name, node.name, describe(node.start), describe(node.end))
    if name == "Subscript":
        assert type(node.subscripts) is list
        return (name, describe(node.variable)) + tuple(describe(s) for s in node.subscripts)
    if name == "ArrayLength":
        return (name, describe(node.array), node.axis)
    if name == "DecisionVariable":
        assert type(node.shape) is tuple
        return (name, node.name, _kind(node, "DecisionVarKind"),
                tuple(describe(s) for s in node.shape), describe(node.lower), describe(node.upper))
    if name == "MultipleOperator":
        assert type(node.operands) is list
        return (name, _kind(node, "MultipleOpeKind")) + tuple(describe(o) for o in node.operands)
    if name == "MonadicOperator":
        return (name, _kind(node, "MonadicOpeKind"), describe(node.operand))
    if name == "DyadicOperator":
        return (name, _kind(node, "DyadicOpeKind"), describe(node.left), describe(node.right))
    if name == "FoldOperator":
        return (name, _kind(node, "FoldOpeKind"), describe(node.index), describe(node.condition),
                describe(node.operand))
    if name == "ConstraintCondition":
        return (name, _kind(node, "ConstraintKind"), describe(node.left), describe(node.right))
    if name == "OtherConstraintCondition":
        return (name, _kind(node, "OtherConstraintKind"), describe(node.left), describe(node.right))
    if name == "ConditionOperator":
        assert type(node.terms) is list
        return (name, _kind(node, "ConditionOperatorKind")) + tuple(describe(t) for t in node.terms)
    raise AssertionError("no description for %r" % type(node))


# Expected descriptions, written the way the trees read.
def N(value):
    return ("Number", float(value))


def P(name, ndim=0):
    return ("Placeholder", name, ndim)


def El(name, start, end):
    return ("Element", name, start, end)


def S(variable, *subscripts):
    return ("Subscript", variable) + subscripts


def AL(array, axis):
    return ("ArrayLength", array, axis)


def BIN(name, *shape):
    return ("DecisionVariable", name, "BINARY", shape, N(0), N(1))


def INT(name, shape, lower, upper):
    return ("DecisionVariable", name, "INTEGER", shape, lower, upper)


def MO(kind, *operands):
    return ("MultipleOperator", kind) + operands


def MON(kind, operand):
    return ("MonadicOperator", kind, operand)


def DY(kind, left, right):
    return ("DyadicOperator", kind, left, right)


def FOLD(kind, index, condition, operand):
    return ("FoldOperator", kind, index, condition, operand)


def CC(kind, left, right):
    return ("ConstraintCondition", kind, left, right)


def OC(kind, left, right):
    return ("OtherConstraintCondition", kind, left, right)


def CO(kind, *terms):
    return ("ConditionOperator", kind) + terms


T = ("TrueCondition",)
