"""The element map: one object threaded through a whole lowering, written only
by the element rule, never copied, cleared or rolled back."""

import pytest

import kalvex as kvx
from kalvex_transpiler.core.substitute import substitutable_expr as ns
from kalvex_transpiler.core.substitute import substitutable_lowering as low
from kalvex_transpiler.exceptions import SubstituteError
from lowering_helpers import AL, El, N, P, S, describe, raw

EXPR = low.convert_to_substitutable
COND = low.convert_to_subs_condition

n = kvx.Placeholder("n")
E = kvx.Placeholder("E", ndim=1)
E2 = kvx.Placeholder("E2", ndim=2)
x = kvx.BinaryVar("x", shape=(n,))
i = kvx.Element("i", belong_to=(0, n))
j = kvx.Element("j", belong_to=n)
e = kvx.Element("e", belong_to=E)


@pytest.fixture
def el_map():
    return {}


@pytest.mark.parametrize("element", [i, j], ids=["range", "scalar"])
def test_range_and_scalar_elements_are_new_each_time(el_map, element):
    first, back = EXPR(element, el_map)
    assert back is el_map and el_map["i" if element is i else "j"] is first
    second, _ = EXPR(element, el_map)
    assert second is not first and describe(second) == describe(first)
    assert list(el_map.values()) == [second]


def test_array_element_is_made_once_per_map(el_map):
    first, _ = EXPR(e, el_map)
    element = el_map["e"]
    assert type(element) is ns.Element and first.subscripts == [element]
    second, _ = EXPR(e, el_map)
    assert second is not first and second.subscripts[0] is element
    assert el_map == {"e": element} and el_map["e"] is element
    # A fresh map gets a fresh Element.
    other = {}
    EXPR(e, other)
    assert other["e"] is not element


@pytest.mark.parametrize("held", [object(), "text", None], ids=["object", "text", "None"])
def test_array_element_takes_what_the_map_holds(el_map, held):
    el_map["e"] = held
    node, back = EXPR(e, el_map)
    assert back is el_map and el_map == {"e": held}
    assert type(node) is ns.Subscript and describe(node.variable) == P("E", 1)
    assert len(node.subscripts) == 1 and node.subscripts[0] is held


def test_array_element_reuses_an_element_with_other_bounds(el_map):
    held = ns.Element("e", start=ns.Number(2), end=ns.Number(3))
    el_map["e"] = held
    node, _ = EXPR(e, el_map)
    assert node.subscripts[0] is held and el_map["e"] is held


def test_range_element_replaces_what_the_map_holds(el_map):
    el_map["i"] = "held before"
    node, _ = EXPR(i, el_map)
    assert el_map["i"] is node


def test_element_over_non_scalar_element_enters_both(el_map):
    e2 = kvx.Element("e2", belong_to=E2)
    f = kvx.Element("f", belong_to=e2)
    node, _ = EXPR(f, el_map)
    assert list(el_map) == ["e2", "f"]
    assert node.subscripts == [el_map["e2"], el_map["f"]]
    assert describe(el_map["f"]) == El("f", N(0), AL(S(P("E2", 2), describe(el_map["e2"])), 0))


def test_element_up_to_scalar_element_relowers_it(el_map):
    k = kvx.Element("k", belong_to=i)
    EXPR(i, el_map)
    before = el_map["i"]
    node, _ = EXPR(k, el_map)
    assert el_map["i"] is not before and el_map["i"] is node.end and el_map["k"] is node
    assert list(el_map) == ["i", "k"]


@pytest.mark.parametrize("index", [i, e], ids=["range", "array"])
def test_fold_index_is_the_map_entry(el_map, index):
    node, _ = EXPR(kvx.Sum(index, n), el_map)
    assert type(node) is ns.FoldOperator and node.index is el_map[index.name]
    assert type(node.index) is ns.Element


def test_fold_entry_stays_after_the_lowering(el_map):
    EXPR(kvx.Prod(i, x[i]), el_map)
    assert set(el_map) == {"i"}


def test_later_children_find_earlier_entries(el_map):
    # The left side enters e; the right side reuses that very Element.
    cond, back = COND(e >= e + 1, el_map)
    assert back is el_map
    assert cond.right.subscripts[0] is el_map["e"]
    assert cond.left.operands[0].subscripts[0] is el_map["e"]


def test_left_side_lowered_first_even_when_swapped(el_map):
    k = kvx.Element("k", belong_to=n)
    COND(i >= k, el_map)
    assert list(el_map) == ["i", "k"]
    second = {}
    COND(k > i, second)
    assert list(second) == ["k", "i"]


def test_entries_stay_after_failure(el_map):
    k = kvx.Element("k", belong_to=5)
    node = raw(kvx.AddOp, terms=[i, None, k])
    with pytest.raises(SubstituteError):
        EXPR(node, el_map)
    assert list(el_map) == ["i"]


def test_failing_operand_stops_the_fold_before_its_condition(el_map):
    k = kvx.Element("k", belong_to=5)
    node = raw(kvx.SumOp, index=i, operand=None, condition=k < 3)
    with pytest.raises(SubstituteError):
        EXPR(node, el_map)
    assert list(el_map) == ["i"]


def test_bad_index_entry_stops_before_operand(el_map):
    el_map["e"] = 7
    k = kvx.Element("k", belong_to=5)
    with pytest.raises(SubstituteError):
        EXPR(kvx.Sum(e, k), el_map)
    assert el_map == {"e": 7}


def test_failing_range_start_leaves_end_unlowered(el_map):
    k = kvx.Element("k", belong_to=5)
    bad = kvx.Element("b", belong_to=raw(kvx.Range, start=None, end=k))
    with pytest.raises(SubstituteError):
        EXPR(bad, el_map)
    assert el_map == {}


def test_element_over_decision_variable_stores_nothing(el_map):
    with pytest.raises(SubstituteError):
        EXPR(kvx.Element("v", belong_to=x), el_map)
    assert el_map == {}


def test_element_name_not_text_is_refused_before_storing(el_map):
    with pytest.raises(TypeError, match="Argument 'name' has incorrect type"):
        EXPR(raw(kvx.Element, name=3, belong_to=kvx.NumberLit(5)), el_map)
    assert el_map == {}


def test_integer_name_refused_after_its_bounds_are_lowered(el_map):
    var = raw(kvx.IntegerVar, name=None, shape=(), lower_bound=i, upper_bound=n)
    with pytest.raises(TypeError, match="Argument 'name' has incorrect type"):
        EXPR(var, el_map)
    assert list(el_map) == ["i"]
