"""to_serializable / from_serializable."""

from collections import OrderedDict

import numpy as np
import pytest

from kalvex_transpiler.core.substitute.substituted_form import SubstitutedExpression as SE


def test_serial_form_example():
    p = SE({(1,): 2.0, (1, 3): 1}, 0.5, 2)
    data = p.to_serializable()
    assert list(data.items()) == [
        ("class", "SubstitutedExpression"), ("coeff_key", [[1], [1, 3]]),
        ("coeff_value", [2.0, 1]), ("constant", 0.5), ("order", 2),
    ]
    assert all(type(k) is list for k in data["coeff_key"])
    assert p == SE({(1,): 2.0, (1, 3): 1}, 0.5, 2)


def test_serial_form_keeps_objects():
    v, c = np.float64(1.5), np.array([1, 2])
    p = SE({(4, 2): v}, c, 1)
    data = p.to_serializable()
    assert data["coeff_value"][0] is v and data["constant"] is c and data["order"] is p.order
    assert data["coeff_key"] == [[4, 2]]
    assert SE({}, 0, 0).to_serializable()["coeff_key"] == []


@pytest.mark.parametrize("p", [
    SE({}, 0, 0), SE({(3, 1): 1, (1,): -2.5, (2, 2, 2): np.int64(4)}, 7, 3),
])
def test_round_trip_keeps_order(p):
    q = SE.from_serializable(p.to_serializable())
    assert q == p and list(q.coeff) == list(p.coeff)
    assert all(type(k) is tuple for k in q.coeff)


def test_from_serializable_reading_rules():
    key = (5, 6)
    data = {"coeff_key": [[1], key, (1,)], "coeff_value": [1, 2, 3], "constant": 0, "order": 1}
    p = SE.from_serializable(data=data)
    assert list(p.coeff.items()) == [((1,), 3), ((5, 6), 2)]
    assert next(k for k in p.coeff if k == key) is key
    data["class"] = "Other"
    assert SE.from_serializable(data) == p


def test_from_serializable_on_a_subclass_calls_it_by_keyword():
    seen = []

    class Sub(SE):
        def __init__(self, *, coeff, constant, order):
            seen.append((coeff, constant, order))
            super().__init__(coeff, constant, order)

    p = Sub.from_serializable(SE({(1,): 1}, 2, 1).to_serializable())
    assert type(p) is Sub and seen == [({(1,): 1}, 2, 1)]


BASE = {"coeff_key": [[1]], "coeff_value": [1], "constant": 0, "order": 1}


class MyDict(dict):
    pass


def without(*keys):
    return {k: v for k, v in BASE.items() if k not in keys}


@pytest.mark.parametrize("data, error, text", [
    (MyDict(BASE), TypeError, "Argument 'data' has incorrect type (expected dict, got MyDict)"),
    (OrderedDict(BASE), TypeError, "Argument 'data' has incorrect type"),
    (None, TypeError, "Argument 'data'"),
    (without("coeff_key", "constant"), KeyError, "'coeff_key'"),
    (without("coeff_value", "constant"), KeyError, "'coeff_value'"),
    (without("constant", "order"), KeyError, "'constant'"),
    (without("order"), KeyError, "'order'"),
    ({**BASE, "coeff_key": 5}, TypeError, "not iterable"),
    ({**BASE, "coeff_key": [7]}, TypeError, "not iterable"),
    ({**without("constant"), "coeff_key": [7]}, TypeError, "not iterable"),
    ({**BASE, "coeff_key": [[1], [2], [3]], "coeff_value": [1, 2]}, ValueError, "3 entries but 'coeff_value' has 2"),
    ({**BASE, "coeff_key": [[1]], "coeff_value": [1, 2]}, ValueError, "'coeff_value' has 2"),
])
def test_from_serializable_errors(data, error, text):
    with pytest.raises(error) as info:
        SE.from_serializable(data)
    assert text in str(info.value)


def test_from_serializable_argument_count():
    with pytest.raises(TypeError):
        SE.from_serializable()
    with pytest.raises(TypeError):
        SE.from_serializable(BASE, BASE)


def test_to_serializable_needs_a_map():
    with pytest.raises(AttributeError):
        SE(5, 0, 0).to_serializable()
