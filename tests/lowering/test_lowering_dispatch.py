"""The entries pick the rule for a node of exactly a registered class without
running the table's Python frames. Whatever a user replaces must still be
what runs: each case below comes out otherwise if that shortcut ignores the
replacement."""

import collections.abc
import sys
import types

import pytest

import kalvex as kvx
from kalvex_transpiler.core.substitute import substitutable_expr as ns
from kalvex_transpiler.core.substitute import substitutable_lowering as low
from kalvex_transpiler.exceptions import SubstituteError
from lowering_helpers import MON, N, describe, fresh_instance

TREE = kvx.AbsOp(kvx.NumberLit(2))  # its rule lowers the child through the entry


def _register_on_number(mod):
    def tenfold(expr, el_map):
        return mod.subs_expr.Number(expr.value * 10), el_map

    mod._convert_to_substitutable.register(kvx.NumberLit, tenfold)


def _register_elsewhere(mod):
    class Other:
        pass

    mod._convert_to_substitutable.register(Other, lambda expr, el_map: None)


def _rebind_table(mod):
    table = mod._convert_to_substitutable

    def stand_in(expr, el_map):
        if type(expr) is kvx.NumberLit:
            return mod.subs_expr.Number(-1), el_map
        return table(expr, el_map)

    mod._convert_to_substitutable = stand_in


def _rebind_entry(mod):
    entry = mod.convert_to_substitutable

    def doubling(expr, el_map):
        if type(expr) is kvx.NumberLit:
            return mod.subs_expr.Number(expr.value * 2), el_map
        return entry(expr, el_map)

    mod.convert_to_substitutable = doubling


def _register_abc(mod):
    # With an abstract class in the registry the table consults the ABC cache token.
    mod._convert_to_substitutable.register(collections.abc.Sized, lambda expr, el_map: None)


def _wrapper_code(mod, source):
    # The table's own function running other code (same free variables).
    scope = {}
    exec("def outer(dispatch, funcname):\n"
         "    def wrapper(*args, **kw):\n"
         "        if not args:\n"
         "            raise TypeError(funcname)\n"
         f"        return {source}\n"
         "    return wrapper\n", scope)
    mod._convert_to_substitutable.__code__ = scope["outer"](None, None).__code__


def _numbers_to_default(mod):
    _wrapper_code(mod, "dispatch(object if type(args[0]).__name__ == 'NumberLit' "
                       "else args[0].__class__)(*args, **kw)")


def _same_code(mod):
    _wrapper_code(mod, "dispatch(args[0].__class__)(*args, **kw)")


NOT_A_NUMBER = f"{TREE} -> {TREE.operand} -> Cannot convert <class 'kalvex.nodes.NumberLit'> " \
               "to substitutable expression."


@pytest.mark.parametrize("replace, expected", [
    (lambda mod: None, MON("ABS", N(2))),
    (_register_on_number, MON("ABS", N(20))),
    (_register_elsewhere, MON("ABS", N(2))),
    (_register_abc, MON("ABS", N(2))),
    (_rebind_table, MON("ABS", N(-1))),
    (_rebind_entry, MON("ABS", N(4))),
    (_numbers_to_default, NOT_A_NUMBER),
])
def test_replacements_are_what_runs(replace, expected):
    mod = fresh_instance()
    entry = mod.convert_to_substitutable  # as bound at exec
    replace(mod)
    if isinstance(expected, str):
        with pytest.raises(SubstituteError) as info:
            entry(TREE, {})
        assert str(info.value) == expected
    else:
        assert describe(entry(TREE, {})[0]) == expected


def test_a_rule_registered_later_for_a_subclass():
    mod = fresh_instance()

    class Lit(kvx.NumberLit):
        pass

    assert describe(mod.convert_to_substitutable(kvx.AbsOp(Lit(3)), {})[0]) == MON("ABS", N(3))
    mod._convert_to_substitutable.register(Lit, lambda expr, el_map: (mod.subs_expr.Number(7), el_map))
    assert describe(mod.convert_to_substitutable(kvx.AbsOp(Lit(3)), {})[0]) == MON("ABS", N(7))
    # Nodes of the base class keep their rule.
    assert describe(mod.convert_to_substitutable(TREE, {})[0]) == MON("ABS", N(2))


def test_class_as_reported_by_the_node(monkeypatch):
    # The table dispatches on expr.__class__, not on the node's type.
    def getattribute(self, name):
        return int if name == "__class__" else object.__getattribute__(self, name)

    monkeypatch.setattr(kvx.NumberLit, "__getattribute__", getattribute, raising=False)
    node = kvx.NumberLit(2)
    with pytest.raises(SubstituteError) as info:
        low.convert_to_substitutable(node, {})
    assert str(info.value) == (
        f"{node} -> Cannot convert <class 'kalvex.nodes.NumberLit'> to substitutable expression.")


def test_a_profiler_sees_the_tables_frames():
    calls = []

    def profile(frame, event, arg):
        if event == "call":
            calls.append(frame.f_code.co_name)

    sys.setprofile(profile)
    try:
        low.convert_to_substitutable(TREE, {})
        low.convert_to_subs_condition(None, {})
    finally:
        sys.setprofile(None)
    assert calls.count("wrapper") == 3


def _chain(depth):
    node = kvx.NumberLit(1)
    for _ in range(depth):
        node = kvx.AbsOp(node)
    return node


def _outcome(entry, tree, limit):
    """None when the entry lowers the tree under the limit, else the text of
    its RecursionError ("unset" where the limit is below the depth here)."""
    old = sys.getrecursionlimit()
    try:
        sys.setrecursionlimit(limit)
    except RecursionError:
        return "unset"
    try:
        entry(tree, {})
        caught = None
    except RecursionError as exc:
        caught = exc
    finally:
        sys.setrecursionlimit(old)
    return caught and str(caught)


def test_recursion_limit_reached_where_the_table_reaches_it():
    quick = fresh_instance()
    general = fresh_instance()
    _same_code(general)  # every node through the table
    # Python frames now on the stack: a little below the depth in levels.
    here, frame = 0, sys._getframe()
    while frame:
        here, frame = here + 1, frame.f_back
    for depth in (0, 1, 3):
        tree = _chain(depth)
        outcomes = [(_outcome(quick.convert_to_substitutable, tree, limit),
                     _outcome(general.convert_to_substitutable, tree, limit))
                    for limit in range(here, here + 60)]
        assert [q for q, g in outcomes] == [g for q, g in outcomes]
        texts = {g for q, g in outcomes}
        # From a limit too low, through each place the table fails, to success.
        assert None in texts and len(texts - {None, "unset"}) == 3


# --- the rules' reads of kvx.<class> and subs_expr.<class> ---------------------
# Kept between nodes while nothing changed; every change below must be seen.

class _Number(ns.Number):
    pass


def _namespace_attribute(monkeypatch):
    monkeypatch.setattr(ns, "Number", _Number)


def _namespace_global(monkeypatch):
    other = types.ModuleType(ns.__name__)
    other.__dict__.update({k: v for k, v in vars(ns).items() if k != "__name__"})
    other.Number = _Number
    monkeypatch.setattr(low, "subs_expr", other)


def _namespace_class(monkeypatch):
    class Module(types.ModuleType):
        def __getattribute__(self, name):
            return _Number if name == "Number" else super().__getattribute__(name)

    monkeypatch.setattr(ns, "__class__", Module)


def _modeling_class(monkeypatch):
    # The kind is read from the current classes: abs is no longer among them.
    monkeypatch.setattr(kvx, "AbsOp", kvx.LnOp)


@pytest.mark.parametrize("change, number_class", [
    (lambda monkeypatch: None, ns.Number),
    (_namespace_attribute, _Number),
    (_namespace_global, _Number),
    (_namespace_class, _Number),
    (_modeling_class, None),
])
def test_module_attributes_follow_changes(change, number_class, monkeypatch):
    low.convert_to_substitutable(TREE, {})  # the reads made once
    change(monkeypatch)
    if number_class is None:
        with pytest.raises(SubstituteError, match="Cannot convert"):
            low.convert_to_substitutable(TREE, {})
    else:
        lowered, _ = low.convert_to_substitutable(TREE, {})
        assert type(lowered.operand) is number_class


D2 = kvx.Placeholder("d", ndim=2)


class _Reporting:
    """Not a modeling-library node, but says it is a 2-d placeholder."""
    ndim = 2
    __class__ = property(lambda self: kvx.Placeholder)


@pytest.mark.parametrize("change, obj, expected", [
    (lambda monkeypatch: None, D2, False),
    (lambda monkeypatch: monkeypatch.setattr(kvx, "Placeholder", type("Other", (), {})), D2, True),
    (lambda monkeypatch: None, _Reporting(), False),
])
def test_is_scalar_reads_the_current_classes(change, obj, expected, monkeypatch):
    low.is_scalar(D2)  # the reads made once
    change(monkeypatch)
    assert low.is_scalar(obj) is expected


# --- node classes called with keywords ------------------------------------------
# The namespace's own classes take the keywords by position; anything else a
# user puts there or into them is called with the keywords.

SUM = kvx.AddOp([kvx.NumberLit(1), kvx.NumberLit(2)])


def _keyword_only_init(monkeypatch, seen):
    init = ns.MultipleOperator.__init__

    def keyword_kind(self, operands, *, kind):
        seen.append(kind)
        init(self, operands, kind=kind)

    monkeypatch.setattr(ns.MultipleOperator, "__init__", keyword_kind)


def _keyword_only_class(monkeypatch, seen):
    class Multiple(ns.MultipleOperator):
        def __init__(self, operands, *, kind):
            seen.append(kind)
            super().__init__(operands, kind=kind)

    monkeypatch.setattr(ns, "MultipleOperator", Multiple)


@pytest.mark.parametrize("change", [_keyword_only_init, _keyword_only_class])
def test_replaced_node_classes_get_their_keywords(change, monkeypatch):
    low.convert_to_substitutable(SUM, {})
    seen = []
    change(monkeypatch, seen)
    lowered, _ = low.convert_to_substitutable(SUM, {})
    assert seen == [ns.MultipleOpeKind.ADD]
    assert lowered.kind is ns.MultipleOpeKind.ADD
    assert [describe(o) for o in lowered.operands] == [N(1), N(2)]
