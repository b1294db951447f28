"""The capsule `_C_API`, called through ctypes."""

import ctypes

import pytest

from kalvex_transpiler.core.substitute import substituted_form
from kalvex_transpiler.core.substitute.substituted_form import SubstitutedExpression as SE

CAPSULE = b"kalvex_transpiler.core.substitute.substituted_form._C_API"
OBJ = ctypes.py_object


class API(ctypes.Structure):
    _fields_ = [
        ("version", ctypes.c_int),
        ("type", ctypes.c_void_p),
        ("make", ctypes.PYFUNCTYPE(OBJ, OBJ, OBJ, OBJ)),
        ("make_constant", ctypes.PYFUNCTYPE(OBJ, OBJ)),
        ("make_variable", ctypes.PYFUNCTYPE(OBJ, OBJ)),
        ("add", ctypes.PYFUNCTYPE(ctypes.c_int, OBJ, OBJ)),
        ("mul", ctypes.PYFUNCTYPE(ctypes.c_int, OBJ, OBJ)),
        ("power", ctypes.PYFUNCTYPE(ctypes.c_int, OBJ, OBJ)),
    ]


@pytest.fixture(scope="module")
def api():
    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.restype = ctypes.c_void_p
    get.argtypes = [OBJ, ctypes.c_char_p]
    return API.from_address(get(substituted_form._C_API, CAPSULE))


def test_table(api):
    assert api.version == 1
    assert api.type == id(SE)


def test_builders(api):
    coeff = {(1,): 2}
    p = api.make(coeff, 3, 1)
    assert type(p) is SE and p.coeff is coeff and p == SE({(1,): 2}, 3, 1)
    c = api.make_constant(2.5)
    assert c == SE({}, 2.5, 0) and type(c.order) is int
    v = api.make_variable(7)
    assert list(v.coeff.items()) == [((7,), 1)] and (v.constant, v.order) == (0, 1)


def test_operations_as_methods(api):
    p = api.make_variable(1)
    assert api.add(p, SE({(2,): 1}, 3, 1)) == 0
    assert api.mul(p, api.make_variable(3)) == 0
    assert api.power(p, 2) == 0
    q = SE({(1,): 1}, 0, 1)
    q.add(SE({(2,): 1}, 3, 1))
    q.mul(SE({(3,): 1}, 0, 1))
    q.power(2)
    assert list(p.coeff.items()) == list(q.coeff.items()) and p == q


@pytest.mark.parametrize("call, error", [
    (lambda api, p: api.power(p, None), TypeError),
    (lambda api, p: api.power(p, -2), ValueError),
    (lambda api, p: api.add(p, object()), AttributeError),
])
def test_errors_propagate(api, call, error):
    p = api.make_variable(1)
    with pytest.raises(error):
        call(api, p)
