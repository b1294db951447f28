"""The `_C_API` capsule of kalvex_transpiler.core.instance_values, called
through ctypes: the same results and errors as the methods."""

import ctypes

import numpy as np
import pytest

from kalvex_transpiler.core import instance_values as iv_module
from kalvex_transpiler.core.instance_values import InstanceValues
from kalvex_transpiler.exceptions import SubstituteError

CAPSULE_NAME = b"kalvex_transpiler.core.instance_values._C_API"

GetValue = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.py_object,
                             ctypes.py_object)
GetLength = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.py_object,
                              ctypes.py_object, ctypes.py_object)


class API(ctypes.Structure):
    _fields_ = [("version", ctypes.c_int), ("type", ctypes.c_void_p),
                ("get_value", GetValue), ("get_length", GetLength)]


@pytest.fixture(scope="module")
def api():
    get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
    get_pointer.restype = ctypes.c_void_p
    get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
    address = get_pointer(iv_module._C_API, CAPSULE_NAME)
    return API.from_address(address)


@pytest.fixture
def iv():
    return InstanceValues({"d": [[1, 2], [3, 4]], "j": [[1, 2], [3]], "s": 7}, {}, [])


def test_table_header(api):
    assert api.version == 1
    assert api.type == id(InstanceValues)


CALLS = [
    ("get_value", ("d", (1, 0))),
    ("get_value", ("d", (1,))),
    ("get_value", ("s", ())),
    ("get_value", ("j", (0,))),
    ("get_value", ("j", (1, 0))),
    ("get_value", ("q", ())),
    ("get_value", ("d", (0, 2))),
    ("get_value", ("j", (0, 0, 0))),
    ("get_value", (1, ())),
    ("get_value", ("d", [0])),
    ("get_length", ("d", (), 1)),
    ("get_length", ("j", (0,), 0)),
    ("get_length", ("j", (), 1)),
    ("get_length", ("d", (0,), 1)),
    ("get_length", ("q", (), 0)),
    ("get_length", ("d", (), True)),
]


def outcome(call):
    try:
        return "ok", call()
    except Exception as err:  # noqa: BLE001 - the error is the outcome compared
        return type(err), str(err), type(err.__cause__)


@pytest.mark.parametrize("method, args", CALLS, ids=[f"{m}{a}" for m, a in CALLS])
def test_capsule_matches_method(api, iv, method, args):
    via_capsule = outcome(lambda: getattr(api, method)(iv, *args))
    via_method = outcome(lambda: getattr(iv, method)(*args))
    assert via_capsule[0] == via_method[0]
    if via_method[0] == "ok":
        assert type(via_capsule[1]) is type(via_method[1])
        np.testing.assert_array_equal(via_capsule[1], via_method[1])
    else:
        assert via_capsule == via_method


def test_capsule_keeps_identity_and_errors(api, iv):
    assert api.get_value(iv, "j", ()) is iv.jagged_data["j"]
    with pytest.raises(SubstituteError, match="^KeyError: 'q'$"):
        api.get_value(iv, "q", ())
