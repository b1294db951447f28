"""InstanceValues copied and pickled like a plain class, and the outside type
check on the nested typing forms it is given."""

import collections.abc
import copy
import pickle
import typing
from typing import Dict, Mapping, Optional, Tuple, Union

import numpy as np
import pytest

from kalvex_transpiler.core.instance_values import InstanceValues
from kalvex_transpiler.core.utils import type_check_vars
from kalvex_transpiler.utils.type_check import raise_type_error

FIELDS = ("tensor_data", "jagged_data", "fixed_variables", "indices")


@pytest.fixture
def iv():
    return InstanceValues({"d": [[1, 2], [3, 4]], "j": [[1, 2], [3]]}, {"x": {(0,): 1}}, ["d"],
                          indices={"i": 2})


def fields(obj):
    return [getattr(obj, f) for f in FIELDS]


def same_content(a, b):
    assert list(a.tensor_data) == list(b.tensor_data)
    for name in a.tensor_data:
        np.testing.assert_array_equal(a.tensor_data[name], b.tensor_data[name])
    assert (a.jagged_data, a.fixed_variables, a.indices) == (b.jagged_data, b.fixed_variables, b.indices)


def test_shallow_copy_shares_every_field(iv):
    c = copy.copy(iv)
    assert type(c) is InstanceValues and c is not iv
    assert all(x is y for x, y in zip(fields(c), fields(iv)))


@pytest.mark.parametrize("clone", [copy.deepcopy, lambda o: pickle.loads(pickle.dumps(o))],
                         ids=["deepcopy", "pickle"])
def test_deep_copy_and_pickle_copy_every_field(iv, clone):
    c = clone(iv)
    assert type(c) is InstanceValues
    same_content(c, iv)
    assert all(x is not y for x, y in zip(fields(c), fields(iv)))
    assert c.get_value("d", (1, 0)) == 3 and c.get_length("j", (1,), 0) == 1


def test_copy_of_a_subclass_keeps_its_attributes_and_skips_init():
    class Sub(InstanceValues):
        def __init__(self, *, tag):
            super().__init__({"a": 1}, {}, [])
            self.tag = tag

    s = Sub(tag="t")
    for c in (copy.copy(s), copy.deepcopy(s)):
        assert type(c) is Sub and c.tag == "t"
        same_content(c, s)


# --- raise_type_error / type_check_vars on nested typing forms ------------------

FIXED = dict[str, dict[tuple[int, ...], Union[float, int]]]
FIXED_OLD_STYLE = Dict[str, Dict[Tuple[int, ...], Union[float, int]]]


@pytest.mark.parametrize("value, form, ok", [
    ((), tuple[()], True),
    ((1,), tuple[()], False),
    ((), Tuple[()], True),
    ((1, 2), Tuple[()], False),
    ({"a": ()}, dict[str, tuple[()]], True),
    ({"a": (1,)}, dict[str, tuple[()]], False),
    ((1, "a"), tuple, True),
    ((1, "a"), Tuple, True),
    ({"a": 1}, Mapping[str, int], True),
    ({"a": "b"}, Mapping[str, int], False),
    ({1: 1}, Mapping[str, int], False),
    ({"a": {(0,): 1.5}}, Mapping[str, Mapping[Tuple[int, ...], Union[float, int]]], True),
    ({"a": {(0, "b"): 1.5}}, Mapping[str, Mapping[Tuple[int, ...], Union[float, int]]], False),
    ({"a": 1}, collections.abc.Mapping[str, int], True),
    ({"a": None}, collections.abc.Mapping[str, int], False),
    ([1], collections.abc.Mapping[str, int], False),
    ({"x": {(0, 1): 1}}, FIXED_OLD_STYLE, True),
    ({"x": {(0, 1.5): 1}}, FIXED_OLD_STYLE, False),
    ({"x": {(0,): "1"}}, dict[str, dict[tuple[int, ...], float | int]], False),
    ({"a": (1, "s")}, Optional[dict[str, Union[int, tuple[int, str]]]], True),
    ({"a": (1, 2)}, Optional[dict[str, Union[int, tuple[int, str]]]], False),
])
def test_nested_forms(value, form, ok):
    if ok:
        assert raise_type_error("param", value, form) is None
    else:
        with pytest.raises(TypeError, match=r"^param\b"):
            raise_type_error("param", value, form)


@pytest.mark.parametrize("fixed_vars", [
    {"x": {(): 1, (0, 1): 2.5}},
    {"x": {(np.int64(0),): np.float64(1.0)}},
])
def test_fixed_vars_form_accepts(fixed_vars):
    assert InstanceValues({}, fixed_vars, []).fixed_variables is fixed_vars


@pytest.mark.parametrize("fixed_vars", [
    {"x": {(0, "a"): 1}}, {"x": {(0,): "1"}}, {"x": {0: 1}}, {1: {(0,): 1}}, {"x": [(0, 1)]},
    {"x": {(0,): None}}, {"x": {(0,): np.array([1.0, 2.0])}},
])
def test_fixed_vars_form_refuses_naming_the_parameter(fixed_vars):
    with pytest.raises(TypeError, match=r"^fixed_vars\b"):
        InstanceValues({}, fixed_vars, [])


def test_type_check_vars_with_nested_forms_names_the_first_bad_parameter():
    type_check_vars(("a", {"k": (1,)}, dict[str, tuple[int, ...]]), ("b", None, (dict, type(None))))
    with pytest.raises(TypeError, match=r"^b\b"):
        type_check_vars(("a", {"k": (1,)}, dict[str, tuple[int, ...]]),
                        ("b", {"k": ("x",)}, Mapping[str, tuple[int, ...]]),
                        ("c", "not checked", int))
