from typing import Optional, Union

import numpy as np
import pytest

from kalvex_transpiler.core.utils import type_check_vars
from kalvex_transpiler.core.variable_map import IntegerBound, VariableMap
from kalvex_transpiler.exceptions import SubstituteError
from kalvex_transpiler.utils.type_check import raise_type_error


def test_substitute_error_is_plain_exception():
    err = SubstituteError("boom")
    assert isinstance(err, Exception)
    assert str(err) == "boom"


@pytest.fixture
def vm():
    return VariableMap({}, 0, {})


def test_registration_numbers_in_order_and_reuses(vm):
    assert vm.add_variable(label="x", subscripts=(0,)) == 0
    assert vm.add_variable(label="y", subscripts=()) == 1
    assert vm.add_variable(label="x", subscripts=(1,)) == 2
    assert vm.add_variable(label="x", subscripts=(0,)) == 0
    assert vm.var_num == 3
    assert list(vm.var_map) == ["x", "y"]
    assert list(vm.var_map["x"].items()) == [((0,), 0), ((1,), 2)]


def test_integer_registration(vm):
    i = vm.add_int_variable(label="n", subscripts=(2,), lower=np.int64(1), upper=5)
    assert vm.add_int_variable(label="n", subscripts=(2,), lower=0, upper=9) == i
    assert vm.var_map["n"] == {(2,): i}
    assert vm.integer_bound == {"n": {(2,): IntegerBound(np.int64(1), 5)}}
    vm.add_variable(label="b", subscripts=())
    assert "b" not in vm.integer_bound
    assert vm.var_num == 2


def test_variable_map_construction_forms():
    assert VariableMap({}, var_num=0, integer_bound={}) == VariableMap({}, 0, {})
    with pytest.raises(TypeError):
        VariableMap({}, 0, {}).add_variable("x", ())


FIXED = dict[str, dict[tuple[int, ...], Union[float, int]]]


@pytest.mark.parametrize("value, form, ok", [
    ({}, FIXED, True),
    ({"x": {(): 1, (0, 1): 2.5}}, FIXED, True),
    ({"x": {(np.int64(0),): np.float64(1.0)}}, FIXED, True),
    ({"x": {(0, "a"): 1}}, FIXED, False),
    ({"x": {(0,): "1"}}, FIXED, False),
    ({1: {(0,): 1}}, FIXED, False),
    ({"x": [1]}, FIXED, False),
    ([("x", 1)], FIXED, False),
    ((1, "a"), tuple[int, str], True),
    ((1, 2), tuple[int, str], False),
    ((1,), tuple[int, str], False),
    (None, Optional[int], True),
    ("s", Optional[int], False),
    ([1, 2], list[int], True),
    ([1, 2.5], list[int], False),
    (3, (str, int), True),
    (3.0, (str, int), False),
])
def test_raise_type_error_forms(value, form, ok):
    if ok:
        assert raise_type_error("param", value, form) is None
    else:
        with pytest.raises(TypeError, match="param"):
            raise_type_error("param", value, form)


def test_type_check_vars_names_first_bad_parameter():
    type_check_vars(("a", 1, int), ("b", True, bool))
    with pytest.raises(TypeError, match="^b "):
        type_check_vars(("a", 1, int), ("b", "x", bool), ("c", "y", int))
