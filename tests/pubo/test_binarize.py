"""Binary reduction of monomial keys and conversion of polynomials into binary models."""

import random

import numpy as np
import pytest

from kalvex_transpiler.core import VariableMap
from kalvex_transpiler.core.pubo import binarize
from kalvex_transpiler.core.pubo.binarize import binary_multiply_reduction, subs_ir_to_binary
from kalvex_transpiler.core.pubo.integer_coding import BinaryModel, IntegerEncoder, LogEncoder
from kalvex_transpiler.core.substitute import SubstitutedExpression

import pubo_reference as ref


def items(d):
    return [(k, v, type(v)) for k, v in d.items()]


@pytest.mark.parametrize("coeff, reduced", [
    ({(2, 1): 1.5, (1, 2): 2.5}, {(1, 2): 4.0}),
    ({(3, 3, 1): 2}, {(1, 3): 2.0}),
    ({(1,): 1.0, (1, 1): -1.0}, {(1,): 0.0}),
    ({(5,): 1.0, (1, 2): 2.0, (5, 5): 3.0}, {(5,): 4.0, (1, 2): 2.0}),
    ({}, {}),
    ({(): 2, (0,): 0}, {(): 2.0, (0,): 0.0}),
    # a reduced key stays where it first arose, even when it first arose unsorted
    ({(4, 2): 1, (0,): 1, (2, 4, 2): 1, (2, 4): 1.5}, {(2, 4): 3.5, (0,): 1.0}),
    ({(7, 7, 7, 7): -0.0}, {(7,): 0.0}),
    ({(2 ** 70, 1, 2 ** 70): 1.0}, {(1, 2 ** 70): 1.0}),
    (dict.fromkeys([tuple(range(20, 0, -1)) + (3,)], 1), {tuple(range(1, 21)): 1.0}),
    ({("b", "a", "b"): 1.0, ("a", "b"): 1}, {("a", "b"): 2.0}),
    ({(np.int64(3), 1): 1.0, (1, 3): 1.0}, {(1, 3): 2.0}),
    ({(True, 1): 1.0}, {(True,): 1.0}),
    ({(0,): np.float64(1.5), (0, 0): 2}, {(0,): 3.5}),
    ({(1,): 10 ** 30}, {(1,): 1e30}),
    # keys already reduced, values ints or floats: each value plus 0.0, in order
    ({(3,): 1, (0,): -2, (0, 3): 1.5, (1, 2, 3): 2 ** 53}, {(3,): 1.0, (0,): -2.0, (0, 3): 1.5, (1, 2, 3): 2.0 ** 53}),
    ({(1,): -0.0, (2,): 1}, {(1,): 0.0, (2,): 1.0}),
    ({(1,): 2 ** 53 + 1, (2,): 1}, {(1,): 2.0 ** 53, (2,): 1.0}),
    ({(1,): True, (2,): 1}, {(1,): 1.0, (2,): 1.0}),
    ({(1,): 1, (2,): np.float64(0.5)}, {(1,): 1.0, (2,): 0.5}),
])
def test_reduction(coeff, reduced):
    before = dict(coeff)
    got = binary_multiply_reduction(coeff)
    want = ref.reduce(coeff)
    assert items(got) == items(want)
    assert got == reduced and list(got) == list(reduced)
    assert got is not coeff and coeff == before and list(coeff) == list(before)


@pytest.mark.parametrize("coeff", [
    {(1,): -0.0, (1, 2): 0.0, (3,): -1},
    {(1,): float("nan"), (2,): float("-inf"), (3,): 5e-324},
    {(0,): 2 ** 53, (1,): -(2 ** 53), (2,): 1e308},
])
def test_reduction_keeps_the_bits_of_value_plus_zero(coeff):
    def bits(d):
        return [(k, type(v), float(v).hex()) for k, v in d.items()]
    assert bits(binary_multiply_reduction(coeff)) == bits(ref.reduce(coeff))


def test_reduction_random_maps():
    rnd = random.Random(5)
    for _ in range(300):
        coeff = {}
        for _ in range(rnd.randrange(0, 30)):
            key = tuple(rnd.randrange(6) for _ in range(rnd.randrange(0, 5)))
            coeff[key] = rnd.choice([rnd.randrange(-3, 4), rnd.uniform(-2, 2), 0.0, -0.0])
        assert items(binary_multiply_reduction(coeff)) == items(ref.reduce(coeff))


class Dict(dict):
    pass


class YieldsList:
    """A hashable key whose indices are not hashable."""

    def __iter__(self):
        return iter([[1]])


@pytest.mark.parametrize("coeff, exc, match", [
    (None, TypeError, "Argument 'coeff' has incorrect type"),
    (Dict({(1,): 1.0}), TypeError, "Argument 'coeff' has incorrect type"),
    ([((1,), 1.0)], TypeError, "Argument 'coeff' has incorrect type"),
    ({5: 1.0}, TypeError, "not iterable"),
    ({(1, "a"): 1.0}, TypeError, "not supported"),
    ({YieldsList(): 1.0}, TypeError, "unhashable"),
    ({(1,): "x"}, TypeError, None),
    ({(1,): 10 ** 400}, OverflowError, None),
])
def test_reduction_errors(coeff, exc, match):
    with pytest.raises(exc, match=match):
        binary_multiply_reduction(coeff)


def test_reduction_arguments():
    with pytest.raises(TypeError):
        binary_multiply_reduction()
    with pytest.raises(TypeError):
        binary_multiply_reduction({}, {})
    assert binary_multiply_reduction(coeff={(1, 1): 1}) == {(1,): 1.0}
    with pytest.raises(TypeError):
        binary_multiply_reduction(map={})
    assert binary_multiply_reduction.__annotations__ == {
        "coeff": "dict[tuple[int, ...], float]", "return": "dict[tuple[int, ...], float]"}
    assert subs_ir_to_binary.__annotations__["return"] == "BinaryModel"
    names = [n for n in vars(binarize) if not n.startswith("__")]
    assert names[:5] == ["typ", "SubstitutedExpression", "BinaryModel", "subs_ir_to_binary",
                         "binary_multiply_reduction"]


def identity(coeff, constant):
    return coeff, constant


def test_identity_conversion_keeps_the_constant_object():
    constant = 7.0
    poly = SubstitutedExpression({(0,): 3, (1, 0, 1): 2}, constant, 1)
    model = subs_ir_to_binary(poly, identity)
    assert type(model) is BinaryModel
    assert items(model.coeff) == items({(0,): 3.0, (0, 1): 2.0}) and model.constant is constant
    assert poly == SubstitutedExpression({(0,): 3, (1, 0, 1): 2}, 7.0, 1)
    array = np.arange(3.0)
    assert subs_ir_to_binary(SubstitutedExpression({}, array, 1), identity).constant is array


class Poly:
    """Any object with coeff and constant."""

    def __init__(self, coeff, constant):
        self.coeff, self.constant = coeff, constant


@pytest.mark.parametrize("encoder, model", [
    (lambda c, k: [c, k], BinaryModel({(1,): 2.0}, 1)),
    (lambda c, k: iter((c, 5)), BinaryModel({(1,): 2.0}, 5)),
    (lambda c, k: ({(2, 2, 0): 1}, "kept"), BinaryModel({(0, 2): 1.0}, "kept")),
])
def test_encoder_results(encoder, model):
    assert subs_ir_to_binary(Poly({(1, 1): 2}, 1), encoder) == model


def boom(c, k):
    raise ZeroDivisionError("boom")


@pytest.mark.parametrize("subs_ir, encoder, exc, match", [
    (Poly({}, 0), lambda c, k: (c, k, 1), ValueError, "too many values to unpack"),
    (Poly({}, 0), lambda c, k: (c,), ValueError, "to unpack"),
    (Poly({}, 0), lambda c, k: 3, TypeError, None),
    (Poly({}, 0), lambda c, k: (Dict(), k), TypeError, "Argument 'coeff'"),
    (Poly({}, 0), lambda c, k: (None, k), TypeError, "Argument 'coeff'"),
    (Poly({}, 0), boom, ZeroDivisionError, "boom"),
    (Poly({}, 0), None, TypeError, "not callable"),
    (object(), identity, AttributeError, "coeff"),
    (Poly(None, 0), identity, TypeError, "Argument 'coeff'"),
])
def test_conversion_errors(subs_ir, encoder, exc, match):
    with pytest.raises(exc, match=match):
        subs_ir_to_binary(subs_ir, encoder)


def test_conversion_reads_coeff_then_constant_and_calls_once():
    seen = []

    class Watched:
        @property
        def coeff(self):
            seen.append("coeff")
            return {(1,): 1}

        @property
        def constant(self):
            seen.append("constant")
            return 2

    def encoder(c, k):
        seen.append(("encoder", c, k))
        return c, k

    assert subs_ir_to_binary(Watched(), encoder) == BinaryModel({(1,): 1.0}, 2)
    assert seen == ["coeff", "constant", ("encoder", {(1,): 1}, 2)]


def test_conversion_through_the_integer_encoder():
    vm = VariableMap({}, 0, {})
    vm.add_variable(label="b", subscripts=())
    vm.add_int_variable(label="x", subscripts=(), lower=0, upper=2)
    poly = SubstitutedExpression({(1, 1): 1.0, (0, 1): 2, (0,): 1}, 0.5, 1)
    enc = IntegerEncoder(vm, {"x": LogEncoder()})
    want = ref.Encoder(vm, {"x": LogEncoder()})
    model = subs_ir_to_binary(poly, enc.encode)
    coeff, constant = want.encode(poly.coeff, poly.constant)
    assert items(model.coeff) == items(ref.reduce(coeff)) and model.constant == constant
    assert model.coeff == {(2,): 1.0, (2, 3): 2.0, (3,): 1.0, (0, 2): 2.0, (0, 3): 2.0, (0,): 1.0}


class MapScan(__import__("ctypes").Structure):
    _fields_ = [("keys", __import__("ctypes").c_void_p), ("values", __import__("ctypes").c_void_p),
                ("size", __import__("ctypes").c_ssize_t), ("hashes", __import__("ctypes").c_void_p)]


class ScannedMap(__import__("ctypes").Structure):
    _fields_ = [("exact", __import__("ctypes").c_int), ("shortest", __import__("ctypes").c_ssize_t),
                ("longest", __import__("ctypes").c_ssize_t), ("room", __import__("ctypes").c_ssize_t)]


def test_c_api_table():
    import ctypes

    obj = ctypes.py_object

    class API(ctypes.Structure):
        _fields_ = [
            ("version", ctypes.c_int),
            ("reduce", ctypes.PYFUNCTYPE(obj, obj)),
            ("to_binary", ctypes.PYFUNCTYPE(obj, obj, obj)),
            ("to_binary_encoded", ctypes.PYFUNCTYPE(obj, obj, obj)),
            ("to_binary_shared", ctypes.PYFUNCTYPE(obj, obj, ctypes.POINTER(ctypes.c_void_p))),
            ("to_binary_scanned", ctypes.PYFUNCTYPE(obj, obj, ctypes.POINTER(ctypes.c_void_p),
                                                    ctypes.POINTER(MapScan))),
        ]

    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.restype, get.argtypes = ctypes.c_void_p, [obj, ctypes.c_char_p]
    api = API.from_address(get(binarize._C_API, b"kalvex_transpiler.core.pubo.binarize._C_API"))
    assert api.version == 4
    assert items(api.reduce({(2, 1): 1, (1, 2): 2.5})) == [((1, 2), 3.5, float)]
    with pytest.raises(TypeError, match="'coeff'"):
        api.reduce(None)
    poly = SubstitutedExpression({(1, 1): 2}, 3, 1)
    assert api.to_binary(poly, identity) == BinaryModel({(1,): 2.0}, 3)
    # a null encoder is the identity: ctypes passes None as a null pointer only for c_void_p
    to_binary_void = ctypes.PYFUNCTYPE(obj, obj, ctypes.c_void_p)(
        ctypes.cast(api.to_binary, ctypes.c_void_p).value)
    model = to_binary_void(poly, None)
    assert model == BinaryModel({(1,): 2.0}, 3) and model.constant is poly.constant

    vm = VariableMap({}, 0, {})
    vm.add_int_variable(label="x", subscripts=(), lower=1, upper=4)
    enc = IntegerEncoder(vm, {"x": LogEncoder()})
    poly = SubstitutedExpression({(0,): 2.0}, 0, 1)
    assert api.to_binary_encoded(poly, enc) == BinaryModel({(1,): 2.0, (2,): 4.0}, 2.0)

    class Other:
        def encode(self, coeff, constant):
            return {(9, 8): 1}, "other"

    assert api.to_binary_encoded(poly, Other()) == BinaryModel({(8, 9): 1.0}, "other")
    with pytest.raises(AttributeError):
        api.to_binary_encoded(object(), object())  # the method is looked up first

    # a map whose reduction is a copy is handed out itself, and named; any other is reduced
    shared = ctypes.c_void_p()
    reduced = SubstitutedExpression({(0, 3): 2.0, (1,): -1.5}, 1, 1)
    model = api.to_binary_shared(reduced, ctypes.byref(shared))
    assert model.coeff is reduced.coeff and shared.value == id(reduced.coeff)
    assert model == BinaryModel({(0, 3): 2.0, (1,): -1.5}, 1) and model.constant is reduced.constant
    for coeff in ({(3, 0): 2.0}, {(1,): 2}, {(1,): -0.0}):
        poly = SubstitutedExpression(coeff, 1, 1)
        model = api.to_binary_shared(poly, ctypes.byref(shared))
        assert model.coeff is not poly.coeff and shared.value is None
        assert items(model.coeff) == items(ref.reduce(coeff))

    # ... and read once for the normalisation that follows (keys and values in
    # order), which then gives what normalising it anew gives
    from kalvex_transpiler.core.pubo import integer_coding

    class CodingAPI(ctypes.Structure):
        _fields_ = [("version", ctypes.c_int)] + [(f"p{i}", ctypes.c_void_p) for i in range(6)] + [
            ("normalize_scanned", ctypes.PYFUNCTYPE(obj, obj, ctypes.POINTER(MapScan), ctypes.c_ssize_t,
                                                    ctypes.POINTER(ScannedMap)))]

    coding = CodingAPI.from_address(
        get(integer_coding._C_API, b"kalvex_transpiler.core.pubo.integer_coding._C_API"))
    free = ctypes.pythonapi.PyMem_Free
    free.restype, free.argtypes = None, [ctypes.c_void_p]
    # (the new map's keys are told measured: from 1 to 2 ints; with a room
    # above its size it is made anew)
    for coeff, read, room in (({(0, 3): 2.0, (1,): -4.0}, True, 0), ({(0, 3): 2.0, (1,): -4.0}, True, 10),
                              ({(3, 0): 2.0}, False, 0), ({(1,): -0.0}, False, 0)):
        scan = MapScan()
        poly = SubstitutedExpression(coeff, 1.0, 1)
        model = api.to_binary_scanned(poly, ctypes.byref(shared), ctypes.byref(scan))
        assert bool(scan.keys) == read and (shared.value == id(poly.coeff)) == read
        if read:
            assert scan.size == len(coeff)
            assert [ctypes.cast(scan.values, ctypes.POINTER(ctypes.c_double))[i] for i in range(2)] == [2.0, -4.0]
            assert [ctypes.cast(scan.hashes, ctypes.POINTER(ctypes.c_ssize_t))[i] for i in range(2)] == [
                hash(k) for k in coeff]
            again = BinaryModel(dict(coeff), 1.0)
            made = ScannedMap(exact=7)
            held = model.coeff
            assert coding.normalize_scanned(model, ctypes.byref(scan), room, ctypes.byref(made)) == again.normalize() == 4.0
            assert items(model.coeff) == items(again.coeff) and model.constant == again.constant
            assert model.coeff is not held and (made.exact, made.shortest, made.longest, made.room) == (1, 1, 2, room)
        free(scan.keys)
        free(scan.values)
        free(scan.hashes)
