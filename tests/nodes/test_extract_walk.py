"""Searches of whole trees: a child of a native class is searched without a
method call wherever its `extract` / `extract_expr` is the class's own, so
the tests compare every tree with the same tree built from trivial Python
subclasses (searched through their methods), and check that a method replaced
on a class, its base or an instance, or a replaced attribute look-up, is
called amid the walk, also after the walk ran once."""

import pytest

from kalvex_transpiler.core.substitute.substitutable_expr import conditions as cm
from kalvex_transpiler.core.substitute.substitutable_expr import dyadic_operator as dm
from kalvex_transpiler.core.substitute.substitutable_expr import expression as em
from kalvex_transpiler.core.substitute.substitutable_expr import fold_operator as fm
from kalvex_transpiler.core.substitute.substitutable_expr import monadic_operator as mm
from kalvex_transpiler.core.substitute.substitutable_expr import variable as vm
from kalvex_transpiler.core.substitute.substitutable_expr import variadic_operator as am
from recursion_limits import near_the_limit

NATIVE = {c.__name__: c for c in (
    em.Number, em.TrueCondition, vm.Element, vm.Placeholder, vm.Subscript, vm.ArrayLength,
    fm.FoldOperator, am.MultipleOperator, dm.DyadicOperator, mm.MonadicOperator,
    cm.ConstraintCondition, cm.OtherConstraintCondition, cm.ConditionOperator)}
# The same classes, each reached through its (inherited) method.
SUBCLASSED = {name: type(name, (cls,), {}) for name, cls in NATIVE.items()}


def tree(c):
    """A sum with every native node class below it: its condition holds a
    comparison, an AND and TrueCondition; its operand a product, a power, an
    absolute value, a subscript of a placeholder and a decision variable and
    an array length."""
    N = c["Number"]
    d = c["Placeholder"]("d", 1)
    i = c["Element"]("i", N(0), c["ArrayLength"](d, 0))
    j = c["Element"]("j", N(1), N(4))
    x = vm.DecisionVariable.create_binaryvar("x", (N(4), N(4)))
    cond = c["ConditionOperator"](
        [c["ConstraintCondition"](c["Subscript"](d, [i]), N(2), cm.ConstraintKind.EQUAL),
         c["OtherConstraintCondition"](i, j, cm.OtherConstraintKind.LESSTHAN),
         c["TrueCondition"]()],
        cm.ConditionOperatorKind.AND)
    operand = c["MultipleOperator"](
        [c["Subscript"](x, [i, j]),
         c["DyadicOperator"](c["Subscript"](d, [j]), N(2), dm.DyadicOpeKind.POW),
         c["MonadicOperator"](N(-3), mm.MonadicOpeKind.ABS)],
        am.MultipleOpeKind.MUL)
    return c["FoldOperator"](i, cond, operand, fm.FoldOpeKind.SUM)


def text(node):
    """The class name and text of a node (without the default repr's address)."""
    s = str(node)
    if isinstance(node, str):
        return node
    return type(node).__name__ + ("" if " object at 0x" in s else ":" + s)


def walk(root, method="extract"):
    """The texts of the nodes in the order check sees them, and of the
    nodes found (check holds for every other node)."""
    seen = []

    def check(node):
        seen.append(text(node))
        return len(seen) % 2 == 1

    found = getattr(root, method)(check)
    return seen, [text(n) for n in found]


def test_a_native_tree_is_searched_as_its_subclassed_twin():
    native, twin = tree(NATIVE), tree(SUBCLASSED)
    assert walk(native) == walk(twin)
    assert walk(native.condition, "extract_expr") == walk(twin.condition, "extract_expr")
    for cls in (vm.Placeholder, vm.Element, em.Number):
        assert [str(n) for n in native.extract_type(cls)] == [str(n) for n in twin.extract_type(cls)]
    assert native.extract(lambda n: True)[0] is native


def replaced_extract(self, check):
    return ["replaced"]


def replaced_extract_expr(self, check):
    return ("replaced",)  # any sequence extends the caller's list


# (class whose method is replaced, its name, where it shows in the walk)
REPLACED = [
    (em.Number, "extract", "extract"),
    (vm.Variable, "extract", "extract"),  # Placeholder inherits it
    (vm.Placeholder, "extract", "extract"),
    (vm.Element, "extract", "extract"),
    (vm.Subscript, "extract", "extract"),
    (vm.ArrayLength, "extract", "extract"),
    (am.MultipleOperator, "extract", "extract"),
    (dm.DyadicOperator, "extract", "extract"),
    (mm.MonadicOperator, "extract", "extract"),
    (cm.ConstraintCondition, "extract_expr", "extract"),
    (cm.OtherConstraintCondition, "extract_expr", "extract"),
    (cm.ConditionOperator, "extract_expr", "extract"),
    (em.TrueCondition, "extract_expr", "extract"),
    (cm.ConditionOperator, "extract_expr", "extract_expr"),
]


@pytest.mark.parametrize("cls, name, method", REPLACED,
                         ids=[f"{c.__name__}.{n}-{m}" for c, n, m in REPLACED])
def test_a_method_replaced_on_a_class_is_called_amid_the_walk(cls, name, method):
    root = tree(NATIVE)
    if method == "extract_expr":
        root = root.condition
    before = walk(root, method)  # the class's own method found, and kept
    replacement = replaced_extract if name == "extract" else replaced_extract_expr
    original = cls.__dict__.get(name)
    setattr(cls, name, replacement)
    try:
        seen, found = walk(root, method)
    finally:
        if original is None:
            delattr(cls, name)
        else:
            setattr(cls, name, original)
    assert "replaced" in found and found != before[1]
    assert walk(root, method) == before


def test_an_instance_dict_entry_shadows_the_method():
    root = tree(NATIVE)
    before = walk(root)
    term = root.operand.operands[1]
    term.extract = lambda check: ["own"]
    assert "own" in walk(root)[1]
    del term.extract
    term.tag = 1  # a non-empty dict without the name
    assert walk(root) == before


def test_a_replaced_attribute_look_up_is_called_amid_the_walk():
    root = tree(NATIVE)
    before = walk(root)
    asked = []

    def getattribute(self, name):
        asked.append(name)
        return object.__getattribute__(self, name)

    vm.Subscript.__getattribute__ = getattribute
    try:
        assert walk(root) == before
    finally:
        del vm.Subscript.__getattribute__
    assert asked.count("extract") == 3  # d[i], x[i, j], d[j]


def test_a_comparison_joins_its_sides_as_their_sum():
    class TupleSide(em.Number):
        def extract(self, check):
            return tuple(super().extract(check))

    N = em.Number
    ok = cm.ConstraintCondition(N(1), N(2), cm.ConstraintKind.EQUAL)
    assert [str(n) for n in ok.extract_expr(lambda n: True)] == ["1.0", "2.0"]
    bad = cm.ConstraintCondition(N(1), TupleSide(2), cm.ConstraintKind.EQUAL)
    nested = cm.ConditionOperator([bad], cm.ConditionOperatorKind.AND)
    for root in (bad, nested):
        with pytest.raises(TypeError, match="can only concatenate list"):
            root.extract_expr(lambda n: True)


def outcomes_near_the_limit(run):
    """run() under every recursion limit from just above the current depth
    up to 60 levels more: what it gave or raised (type and text)."""
    out = []
    for kind, r in near_the_limit(run, below=-1, above=60):
        if kind == "error" and not isinstance(r, RecursionError):
            raise r
        out.append((kind, str(r) if kind == "error" else r))
    return out


def test_the_walk_raises_at_the_limit_where_the_method_calls_do():
    native, twin = tree(NATIVE), tree(SUBCLASSED)
    for root in (native, native.condition):
        method = "extract" if root is native else "extract_expr"
        twin_root = twin if root is native else twin.condition
        got = outcomes_near_the_limit(lambda: walk(root, method))
        assert got == outcomes_near_the_limit(lambda: walk(twin_root, method))
        assert got[0][0] == "error" and got[-1][0] == "value"


# ---------------------------------------------------------------------------
# The class a decision-variable search tests for is the namespace's current one
# ---------------------------------------------------------------------------
def _compile_decision_variables(root):
    from kalvex_transpiler.core.compile import compile as compile_module
    from kalvex_transpiler.core.compile.convert_to_substitutable import Problem, ProblemSense

    record = Problem(name="p", sense=ProblemSense.MINIMIZE, objective=root, constraints={},
                     penalties={})
    return sorted(compile_module._decision_variables(record))


def _fixable_has_deci_var(root):
    from kalvex_transpiler.core.compile import fixable_constraint

    return fixable_constraint.has_deci_var(root)


@pytest.mark.parametrize("search, native, rebound", [
    (_compile_decision_variables, ["x"], ["d"]),
    (_fixable_has_deci_var, True, True),
])
def test_a_rebound_decision_variable_class_is_seen_by_the_next_search(monkeypatch, search,
                                                                      native, rebound):
    import kalvex_transpiler.core.substitute.substitutable_expr as namespace

    x = vm.DecisionVariable.create_binaryvar("x", (em.Number(3),))
    d = vm.Placeholder("d", 1)
    with_x = am.MultipleOperator([vm.Subscript(x, [em.Number(0)]), d], am.MultipleOpeKind.ADD)
    without_x = vm.Subscript(d, [em.Number(0)])
    assert search(with_x) == native  # the class read, and kept
    assert not search(without_x)
    monkeypatch.setattr(namespace, "DecisionVariable", vm.Placeholder)
    assert search(without_x) == rebound
    monkeypatch.undo()
    assert search(with_x) == native and not search(without_x)
