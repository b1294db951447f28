"""Forall expansion: order, pruning, element values left behind, errors."""

import pytest

from compile_trees import Boom, add, data, el, forall, mul, ne
from kalvex_transpiler.core.compile import unfold_forall as uf
from kalvex_transpiler.exceptions import SubstituteError

i = el("i", 0, 4)


def i_not(v, elem=None):
    elem = i if elem is None else elem
    return (elem, ne(elem, v))


i3 = el("i", 0, 3)
j_below_i = el("j", 0, i3)  # end is element i's current value
j3 = el("j", 0, 3)


@pytest.mark.parametrize("fa, expected, indices", [
    ([], [[]], {}),
    (forall(i3), [[0], [1], [2]], {"i": 2}),
    ([i_not(3)], [[0], [1], [2]], {"i": 3}),  # a rejected value is still written
    (forall(el("i", 2, 2)), [], {}),
    (forall(i3, j_below_i), [[1, 0], [2, 0], [2, 1]], {"i": 2, "j": 1}),
    (forall(el("i", 0, 2), el("j", 0, 2)), [[0, 0], [0, 1], [1, 0], [1, 1]], {"i": 1, "j": 1}),
    # The condition of the inner level sees its own and the outer element.
    (forall(i3, (j3, ne(j3, i3))), [[0, 1], [0, 2], [1, 0], [1, 2], [2, 0], [2, 1]],
     {"i": 2, "j": 2}),
    # j's ranges under i=1 and i=2 are empty: j keeps the value written under i=0.
    (forall(el("i", 0, 3), el("j", 0, add(1, mul(-1, i3)))), [[0, 0]], {"i": 2, "j": 0}),
])
def test_combinations_and_last_values(fa, expected, indices):
    d = data()
    assert uf.unfold_forall(fa, d) == expected
    assert d.indices == indices


def test_rejected_outer_value_prunes_inner_range():
    # The range of j would fail if computed; the first level admits nothing.
    d = data()
    fa = [(i, ne(i, i)), (el("j", 0, Boom()), ne(0, 1))]
    assert uf.unfold_forall(fa, d) == []
    assert d.indices == {"i": 3}


@pytest.mark.parametrize("fa", [
    [(el("i", 0, Boom()), ne(0, 1))],
    forall(el("i", 0, 2), el("j", 0, add(1, Boom()))),
    [(i, ne(i, Boom()))],
])
def test_substitute_error_prefixed_once_with_cause(fa):
    with pytest.raises(SubstituteError) as info:
        uf.unfold_forall(fa, data())
    text = str(info.value)
    assert text.startswith("in forall: ") and text.count("in forall") == 1
    assert text.endswith("boom")
    assert info.value.__cause__ is not None
    assert text == "in forall: " + str(info.value.__cause__)


def test_other_errors_pass_unchanged():
    # j's range reads k, which was never written.
    with pytest.raises(KeyError):
        uf.unfold_forall(forall(el("j", 0, el("k", 0, 1))), data())


def test_combinations_are_distinct_lists():
    result = uf.unfold_forall(forall(el("i", 0, 2), el("j", 0, 2)), data())
    result[0].append(99)
    assert result[1] == [0, 1]
    assert len({id(r) for r in result}) == 4


@pytest.mark.parametrize("bad, message", [
    ((), "Argument 'forall' has incorrect type (expected list, got tuple)"),
    (None, "Argument 'forall' has incorrect type (expected list, got NoneType)"),
])
def test_forall_must_be_list(bad, message):
    with pytest.raises(TypeError, match=message.replace("(", r"\(").replace(")", r"\)")):
        uf.unfold_forall(bad, data())
    if bad == ():
        with pytest.raises(TypeError):
            uf.unfold_forall(tuple(forall(i)), data())


@pytest.mark.parametrize("pair, exc, message", [
    ((i,), ValueError, "need more than 1 value to unpack"),
    ((i, ne(0, 1), 3), ValueError, r"too many values to unpack \(expected 2\)"),
    (5, TypeError, None),
])
def test_bad_pairs(pair, exc, message):
    with pytest.raises(exc, match=message):
        uf.unfold_forall([pair], data())


def test_none_element_map():
    d = data()
    d.indices = None
    with pytest.raises(TypeError, match="'NoneType' object is not subscriptable"):
        uf.unfold_forall(forall(i), d)


def test_argument_counts_and_keywords():
    with pytest.raises(TypeError, match=r"unfold_forall\(\) takes exactly 2 positional arguments \(1 given\)"):
        uf.unfold_forall([])
    assert uf.unfold_forall(forall=[], data=None) == [[]]
    with pytest.raises(TypeError, match=r"_unfold_forall\(\) takes at most 5 positional arguments \(6 given\)"):
        uf._unfold_forall([], None, 0, [], [], 1)
    with pytest.raises(TypeError, match=r"_unfold_forall\(\) takes at least 2 positional arguments \(1 given\)"):
        uf._unfold_forall([])


@pytest.mark.parametrize("args, name, expected", [
    (((), 0, [], []), "forall", "list"),
    (([], True, [], []), "depth", "int"),
    (([], 0, (), []), "expanded_values", "list"),
    (([], 0, [], None), "indices", "list"),
])
def test_worker_argument_types(args, name, expected):
    fa, depth, out, idx = args
    with pytest.raises(TypeError, match="Argument '%s' has incorrect type \\(expected %s" % (name, expected)):
        uf._unfold_forall(fa, data(), depth, out, idx)


def test_worker_levels():
    fa = forall(el("i", 0, 2), el("j", 5, 7))
    d = data()
    out = []
    uf._unfold_forall(fa, d, 0, out, [7, 7])
    assert out == [[0, 5], [0, 6], [1, 5], [1, 6]]
    # A deeper level works on the given working combination.
    out, work = [], [9, 0]
    uf._unfold_forall(fa, d, 1, out, work)
    assert out == [[9, 5], [9, 6]] and work == [9, 6]
