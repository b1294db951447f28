"""Binary models, encoding schemes and the integer encoder."""

import abc
import dataclasses
import itertools
import math
import random

import numpy as np
import pytest

from kalvex_transpiler.core import IntegerBound, VariableMap
from kalvex_transpiler.core.pubo import integer_coding
from kalvex_transpiler.core.pubo.integer_coding import (
    BinaryModel, Int2BinarizerDecoder, IntegerEncoder, LogEncoder,
)
from kalvex_transpiler.core.substitute import SubstitutedExpression

import pubo_reference as ref


def items(d):
    """Entries with their value types: order, values and types in one comparison."""
    return [(k, v, type(v)) for k, v in d.items()]


# ---------------------------------------------------------------------------
# BinaryModel
# ---------------------------------------------------------------------------
def test_binary_model_is_a_plain_record():
    coeff = {(0,): 1.0}
    m = BinaryModel(coeff, 2)
    assert dataclasses.is_dataclass(BinaryModel)
    assert [f.name for f in dataclasses.fields(BinaryModel)] == ["coeff", "constant"]
    assert [f.type for f in dataclasses.fields(BinaryModel)] == ["dict[tuple[int, ...], float]", "float"]
    assert m.coeff is coeff and m.constant == 2
    assert m == BinaryModel(coeff={(0,): 1.0}, constant=2)
    assert m != BinaryModel({(0,): 1.0}, 3)
    assert repr(m) == "BinaryModel(coeff={(0,): 1.0}, constant=2)"
    with pytest.raises(TypeError):
        hash(m)
    Other = dataclasses.make_dataclass("BinaryModel", ["coeff", "constant"])
    assert m != Other({(0,): 1.0}, 2)
    with pytest.raises(TypeError):
        BinaryModel({})
    assert BinaryModel.normalize.__annotations__ == {
        "factor": "typ.Optional[float | np.float64]", "return": "float"}


NORMALIZE_TABLE = [
    # coeff before, constant before, factor, coeff after, constant after, returns
    ({(0,): 2.0, (0, 1): -4.0}, 1.0, None, {(0,): 0.5, (0, 1): -1.0}, 0.25, 4.0),
    ({(0,): 2.0}, 5.0, None, {(0,): 0.4}, 1.0, 5.0),
    ({(0,): 2.0}, -10.0, None, {(0,): 1.0}, -5.0, 2.0),
    ({(0,): 3.0}, 1.0, 2, {(0,): 1.5}, 0.5, 2.0),
    ({(0,): 3.0}, 1.0, -1.0, {(0,): -3.0}, -1.0, -1.0),
    ({(0,): 0.0}, -3.0, None, None, None, 0.0),
    ({}, 7.0, 2.0, None, None, 0.0),
    ({}, 7.0, None, None, None, 0.0),
    ({(0,): 0.0, (1,): 0.0}, 0.0, None, None, None, 0.0),
    ({(0,): 0.0}, 4.0, None, {(0,): 0.0}, 1.0, 4.0),
    ({(0,): 3}, 0, None, {(0,): 1.0}, 0.0, 3.0),
    ({(0,): 3.0}, 1.0, 0, None, None, 0.0),
    ({(0,): 5.0}, 1.0, "2.5", {(0,): 2.0}, 0.4, 2.5),
    ({(0,): 1, (1,): -2.5}, 3, None, {(0,): 1 / 3, (1,): -2.5 / 3}, 1.0, 3.0),
]


@pytest.mark.parametrize("coeff, constant, factor, coeff_after, constant_after, returns", NORMALIZE_TABLE)
def test_normalize_table(coeff, constant, factor, coeff_after, constant_after, returns):
    m = BinaryModel(dict(coeff), constant)
    before = m.coeff
    norm = m.normalize() if factor is None else m.normalize(factor)
    assert type(norm) is float and norm == returns
    if coeff_after is None:  # unchanged: the same map object, the same constant
        assert m.coeff is before and m.coeff == coeff and m.constant == constant
        return
    assert m.coeff is not before and before == coeff
    assert items(m.coeff) == items(coeff_after) and all(type(v) is float for v in m.coeff.values())
    assert m.constant == constant_after and type(m.constant) is float


@pytest.mark.parametrize("coeff", [
    # keys of every kind: tuples of ints (replaced walking the key list), or
    # anything else (walking the map); equal quotients may share one float
    {(0,): 2.0, (0, 1): -4.0, (1, 2): 2.0, (2,): 2.0, (3, 5): -0.0},
    {(0,): 2.0, "a": -4.0, (1, 2): 2.0},
    {(0, "x"): 1.5, (1,): 3.0},
    {(True,): 1.0, (1, 2): 3.0},
    {(2 ** 70,): 1.0, (1, 2 ** 65): 3.0, (3,): 3.0},
    {5: 1.0, frozenset({1}): -2.0},
])
def test_normalize_any_keys_like_the_reference(coeff):
    m, expected = BinaryModel(dict(coeff), 0.5), BinaryModel(dict(coeff), 0.5)
    assert m.normalize() == ref.normalize(expected)
    assert items(m.coeff) == items(expected.coeff)
    assert all(type(v) is float for v in m.coeff.values())
    assert [math.copysign(1.0, v) for v in m.coeff.values()] == [math.copysign(1.0, v) for v in
                                                                  expected.coeff.values()]


def test_normalize_twice_divides_by_one():
    m = BinaryModel({(0,): 2.0, (1,): -8.0}, 3.0)
    assert m.normalize() == 8.0
    first = m.coeff
    assert m.normalize(factor=None) == 1.0
    assert m.coeff is not first and m.coeff == first and m.constant == 3.0 / 8.0


def _nan_equal(a, b):
    a, b = np.asarray(a, dtype=float), np.asarray(b, dtype=float)
    return a.shape == b.shape and bool(np.all((a == b) | (np.isnan(a) & np.isnan(b))))


NUMPY_CASES = [
    # NaN propagates as numpy's max does: the comparison with the constant is false
    ({(0,): math.nan, (1,): 2.0}, 1.0, None),
    ({(0,): math.nan, (1,): 2.0}, -1.0, None),
    ({(0,): 3.0}, math.nan, None),
    ({(0,): math.inf, (1,): 1.0}, 0.0, None),
    ({(0,): -0.0, (1,): 0.5}, 0.25, None),
    # numpy scalars and arrays as coefficients and constants
    ({(0,): np.float64(2.0), (1,): 4}, 1.0, None),
    ({(0,): np.float64(-3.0), (1,): np.float64(0.5), (2,): 1.25}, np.float64(2.0), None),
    ({(0,): np.float64(1.0), (1,): np.float64(-1.5)}, np.float64(7.0), None),
    ({(0,): np.float64(math.nan), (1,): np.float64(2.0)}, np.float64(1.0), None),
    ({(0,): np.float64(-0.0), (1,): 3}, np.int64(1), None),
    ({(0,): np.float64(0.1), (1,): np.float64(0.7)}, 0, 3),
    ({(0,): np.int64(6), (1,): np.float32(1.5)}, np.float64(8.0), None),
    ({(0,): 2.0}, np.float32(5.0), None),
    ({(0,): 2.0}, np.int64(3), None),
    ({(0,): 2.0}, np.array(5.0), None),
    ({(0,): 2.0}, np.array(1.0), None),
    ({(0,): 2.0, (1,): 1}, np.array([1.0, 2.0]), 2.0),
    ({(0,): 2 ** 70, (1,): 1.0}, 3, None),
    ({(0,): 2 ** 60 + 1, (1,): 1}, 2 ** 59, None),
    ({(0,): True, (1,): 0.5}, 0.0, None),
    ({(0,): 1.5, (1,): -2.5}, 4, np.float64(0.5)),
]


@pytest.mark.parametrize("coeff, constant, factor", NUMPY_CASES)
@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_normalize_matches_numpy_version(coeff, constant, factor):
    m = BinaryModel(dict(coeff), constant)
    want = BinaryModel(dict(coeff), constant)
    expected = ref.normalize(want, factor)
    got = m.normalize(factor)
    assert type(got) is float and _nan_equal(got, expected)
    assert list(m.coeff) == list(want.coeff)
    assert [type(v) for v in m.coeff.values()] == [type(v) for v in want.coeff.values()]
    assert _nan_equal(list(m.coeff.values()), list(want.coeff.values()))
    assert type(m.constant) is type(want.constant) and _nan_equal(m.constant, want.constant)


def test_normalize_random_models_match_numpy_version():
    rnd = random.Random(7)
    for _ in range(300):
        n = rnd.randrange(0, 6)
        coeff = {}
        for i in range(n):
            kind = rnd.random()
            v = rnd.uniform(-5, 5) if kind < 0.5 else rnd.randrange(-9, 10) if kind < 0.8 else float(rnd.randrange(-3, 4))
            coeff[(i, i + 1)] = v
        constant = rnd.choice([0, 0.0, 2, -7.5, rnd.uniform(-10, 10), 10.0])
        factor = rnd.choice([None, None, 2, -0.5, 0])
        m, want = BinaryModel(dict(coeff), constant), BinaryModel(dict(coeff), constant)
        assert m.normalize(factor) == ref.normalize(want, factor)
        assert items(m.coeff) == items(want.coeff)
        assert m.constant == want.constant and type(m.constant) is type(want.constant)


def test_normalize_errors_leave_the_model_unchanged():
    coeff = {(0,): 2.0}
    m = BinaryModel(coeff, 1.0)
    with pytest.raises(ValueError):
        m.normalize("two")
    with pytest.raises(TypeError):
        m.normalize(object())
    with pytest.raises(TypeError):
        m.normalize(None, 2)
    with pytest.raises(TypeError):
        m.normalize(scale=2)
    with pytest.raises(ValueError):  # ambiguous truth of an array comparison
        BinaryModel(coeff, np.array([1.0, 5.0])).normalize()
    bad = BinaryModel({(0,): "x", (1,): 1.0}, 1.0)
    with pytest.raises(TypeError):
        bad.normalize()
    assert bad.coeff == {(0,): "x", (1,): 1.0} and bad.constant == 1.0
    assert m.coeff is coeff and m.coeff == {(0,): 2.0} and m.constant == 1.0


# ---------------------------------------------------------------------------
# Encoding schemes
# ---------------------------------------------------------------------------
def test_scheme_classes():
    assert type(Int2BinarizerDecoder) is abc.ABCMeta
    assert Int2BinarizerDecoder.__abstractmethods__ == frozenset({"encode"})
    with pytest.raises(TypeError, match="abstract"):
        Int2BinarizerDecoder()
    assert issubclass(LogEncoder, Int2BinarizerDecoder) and LogEncoder.__abstractmethods__ == frozenset()
    assert LogEncoder.decode.__func__ is Int2BinarizerDecoder.decode.__func__
    assert Int2BinarizerDecoder.encode.__annotations__ == {
        "lower": "int", "upper": "int", "return": "tuple[list[float], float]"}

    class Mine(Int2BinarizerDecoder):
        def encode(self, lower, upper):
            return super().encode(lower, upper)

    mine = Mine()
    with pytest.raises(NotImplementedError) as info:
        mine.encode(0, 3)
    assert info.value.args == ()
    with pytest.raises(TypeError, match="'lower'"):
        mine.encode(0.0, 3)
    assert Mine.decode({0: 1}, {(0,): 2}, 1) == 3.0


LOG_TABLE = [
    (0, 10, [1, 2, 4, 3]), (0, 7, [1, 2, 4]), (0, 8, [1, 2, 4, 1]), (0, 4, [1, 2, 1]),
    (0, 2, [1, 1]), (0, 1, [1]), (3, 4, [1]), (-5, 5, [1, 2, 4, 3]),
    (2, 100, [1, 2, 4, 8, 16, 32, 35]), (4, 4, [0]), (5, 3, [-2]),
]


@pytest.mark.parametrize("lower, upper, coeffs", LOG_TABLE)
def test_log_encoder_table(lower, upper, coeffs):
    for got in (LogEncoder.encode(lower, upper), LogEncoder().encode(upper=upper, lower=lower)):
        assert got == (coeffs, lower) and type(got) is tuple
        assert all(type(c) is int for c in got[0]) and got[1] is lower


def _differences():
    ds = [0, 1, 2, 3, 5, 1000, 12345]
    for k in range(1, 64):
        ds += [2 ** k - 1, 2 ** k, 2 ** k + 1]
    ds += [2 ** 64 - 2, 2 ** 64 - 1, (2 ** 53 + 1) * 3]
    return ds


def test_log_encoder_large_differences_follow_double_precision():
    for d in _differences():
        for lower in (0, -7, 2 ** 40):
            want = ref.log_encode(lower, lower + d)
            got = LogEncoder.encode(lower, lower + d)
            assert got == want, d
            assert sum(got[0]) == d
    # just below 2**60 the logarithm rounds up: one more bit, remainder 0
    coeffs, _ = LogEncoder.encode(0, 2 ** 60 - 1)
    assert len(coeffs) == 61 and coeffs[-1] == 0 and coeffs[-2] == 2 ** 59


def test_log_encoder_refuses_what_numpy_refuses():
    with pytest.raises(TypeError) as want:
        ref.log_encode(0, 2 ** 64)
    with pytest.raises(TypeError) as got:
        LogEncoder.encode(0, 2 ** 64)
    assert str(got.value) == str(want.value)


@pytest.mark.parametrize("lower, upper, name", [
    (10.0, 3, "lower"), (True, 3, "lower"), (np.int64(1), 3, "lower"), (0, 10.0, "upper"),
    (0, np.int32(2), "upper"), (None, None, "lower"), ("0", 1, "lower"),
])
def test_encode_bounds_must_be_ints(lower, upper, name):
    with pytest.raises(TypeError, match="Argument '%s' has incorrect type" % name):
        LogEncoder.encode(lower, upper)
    with pytest.raises(TypeError, match="'%s'" % name):
        Int2BinarizerDecoder.encode(None, lower, upper)


DECODE_BITS = {(5,): 1, (6,): 2, (7,): 4, (8,): 3}


@pytest.mark.parametrize("sample, bit_coeff, offset, value", [
    ({5: 1, 6: 0, 7: 1, 8: 1, 2: 1}, DECODE_BITS, 0, 8.0),
    ({5: 1}, DECODE_BITS, 0, 1.0),
    ({5: 1, 6: 0, 7: 1, 8: 1, 2: 1}, DECODE_BITS, -5, 3.0),
    ({}, DECODE_BITS, 4, 4.0),
    ({5: 1}, {}, 3, 3.0),
    ({0: 1}, {(0,): 0}, 4, 4.0),
    ({0: 1}, {(0,): -2}, 5, 3.0),
    ({0: 2, 1: 1}, {(0, 1): 1.5, (): 1}, np.float64(0.5), 4.5),
    ({0: np.int64(1)}, {(0,): 3}, 0, 3.0),
])
def test_decode(sample, bit_coeff, offset, value):
    got = LogEncoder.decode(sample, bit_coeff, offset)
    want = ref.decode(sample, bit_coeff, offset)
    assert got == value == want and type(got) is type(want)
    assert isinstance(got, float)


class Dict(dict):
    pass


@pytest.mark.parametrize("args, exc, match", [
    (({}, {}, "1"), TypeError, None),
    ((None, None, "1"), TypeError, None),  # the offset is converted first
    ((None, {}, 0), TypeError, "'bit_string'"),
    ((Dict(), {}, 0), TypeError, "'bit_string'"),
    (({}, None, 0), TypeError, "'bit_coeff'"),
    (({}, Dict(), 0), TypeError, "'bit_coeff'"),
    (({}, {5: 1}, 0), TypeError, "not iterable"),
    (({0: "a"}, {(0,): 1.5}, 0), TypeError, None),
    (({}, {}, np.array([1.0, 2.0])), TypeError, None),
])
def test_decode_errors(args, exc, match):
    with pytest.raises(exc, match=match):
        Int2BinarizerDecoder.decode(*args)


# ---------------------------------------------------------------------------
# IntegerEncoder
# ---------------------------------------------------------------------------
def worked_map():
    """b binary (index 0), x integer 1..4 (index 1)."""
    vm = VariableMap({}, 0, {})
    vm.add_variable(label="b", subscripts=())
    vm.add_int_variable(label="x", subscripts=(), lower=1, upper=4)
    return vm


def test_encoder_construction():
    vm = VariableMap({}, 0, {})
    vm.add_int_variable(label="y", subscripts=(1,), lower=0, upper=3)
    vm.add_variable(label="b", subscripts=())
    vm.add_int_variable(label="x", subscripts=(), lower=2, upper=5)
    vm.add_int_variable(label="y", subscripts=(0,), lower=-1, upper=1)
    ys, xs = LogEncoder(), LogEncoder()
    enc = IntegerEncoder(vm, encoder_decoder={"x": xs, "y": ys})
    assert list(vars(enc)) == ["bound", "encoder_decoder", "encoded_int", "var_num"]
    assert list(enc.bound) == [0, 3, 2]  # labels in integer_bound order, then subscripts
    assert enc.bound[3] is vm.integer_bound["y"][(0,)]
    assert enc.encoder_decoder == {0: ys, 3: ys, 2: xs} and enc.encoder_decoder[2] is xs
    assert enc.encoded_int == {} and enc.var_num == 4
    assert IntegerEncoder.encode.__doc__.startswith("Binary encoding.")
    assert IntegerEncoder.__init__.__annotations__ == {
        "var_map": "VariableMap", "encoder_decoder": "dict[str, Int2BinarizerDecoder]", "return": "None"}


def test_encoder_construction_errors():
    vm = worked_map()
    with pytest.raises(TypeError, match="'encoder_decoder'"):
        IntegerEncoder(vm, None)
    with pytest.raises(TypeError, match="'encoder_decoder'"):
        IntegerEncoder(vm, Dict(x=LogEncoder()))
    enc = IntegerEncoder.__new__(IntegerEncoder)
    with pytest.raises(KeyError, match="'x'"):
        enc.__init__(vm, {"y": LogEncoder()})
    assert enc.bound == {1: vm.integer_bound["x"][()]}  # set before the schemes are looked up
    vm.integer_bound["z"] = {(): IntegerBound(0, 1)}
    with pytest.raises(KeyError):
        IntegerEncoder(vm, {"x": LogEncoder(), "z": LogEncoder()})
    with pytest.raises(TypeError):
        IntegerEncoder(vm)


def test_worked_example():
    enc = IntegerEncoder(worked_map(), {"x": LogEncoder()})
    coeff = {(0, 1): 2.0, (0,): 3.0}
    new, const = enc.encode(coeff, 0.5)
    assert items(new) == items({(0,): 5.0, (0, 2): 2.0, (0, 3): 4.0}) and const == 0.5
    assert coeff == {(0, 1): 2.0, (0,): 3.0}
    assert enc.encoded_int == {1: ({(2,): 1, (3,): 2}, 1)} and enc.var_num == 4
    new, const = enc.encode({(1,): 3.0}, 0)
    assert items(new) == items({(2,): 3.0, (3,): 6.0}) and const == 3.0 and type(const) is float
    assert enc.var_num == 4


def test_encode_method_shares_the_cached_map():
    enc = IntegerEncoder(worked_map(), {"x": LogEncoder()})
    first = enc.encode_method(1)
    assert type(first) is SubstitutedExpression and first.order == 1
    assert first.coeff is enc.encoded_int[1][0] and first.constant == 1
    again = enc.encode_method(1)
    assert again is not first and again.coeff is first.coeff and enc.var_num == 4
    with pytest.raises(KeyError):
        enc.encode_method(0)


def int_map(*bounds, binaries=1):
    """`binaries` binary variables first, then one integer variable per bound pair."""
    vm = VariableMap({}, 0, {})
    for i in range(binaries):
        vm.add_variable(label="b", subscripts=(i,))
    for i, (lo, up) in enumerate(bounds):
        vm.add_int_variable(label="x", subscripts=(i,), lower=lo, upper=up)
    return vm


@pytest.mark.parametrize("coeff, constant, bounds, new, new_constant, var_num", [
    # no integer variable: a new map with the same entries, the constant as a float
    ({(0,): 2, (0, 0): 1.5}, 3, [(0, 3)], {(0,): 2, (0, 0): 1.5}, 3.0, 2),
    ({}, np.float64(2.5), [(0, 3)], {}, 2.5, 2),
    # equal bounds: one bit whose coefficient 0 stays, the offset goes to the constant
    ({(1,): 2.0}, 0, [(4, 4)], {(2,): 0.0}, 8.0, 3),
    # a square encodes once and multiplies twice; (2, 2) waits for the reduction
    ({(1, 1): 1.0}, 0, [(0, 2)],
     {(2, 2): 1.0, (2, 3): 2.0, (3, 3): 1.0}, 0.0, 4),
    # a non-zero lower bound keeps the binary part on its own
    ({(0, 1): 1.0}, 0, [(2, 3)], {(0, 2): 1.0, (0,): 2.0}, 0.0, 3),
    # two integer variables: bits handed out in order of first use (x1 before x0),
    # the later expansion in front of the earlier result
    ({(2, 0, 1): 1, (1,): 1}, 1, [(0, 1), (0, 2)],
     {(5,): 1, (0, 3, 5): 1, (0, 4, 5): 1}, 1.0, 6),
    # plain terms after an expansion add into it, new ones go behind
    ({(1,): 1.0, (2,): 4.0, (0,): 1}, 0, [(0, 1)], {(2,): 5.0, (0,): 1}, 0.0, 3),
    # a coefficient 0 of a term without binary part makes no bit entries
    ({(1,): 0}, 1.0, [(1, 2)], {}, 1.0, 3),
])
def test_encode_cases(coeff, constant, bounds, new, new_constant, var_num):
    vm = int_map(*bounds)
    enc = IntegerEncoder(vm, {"x": LogEncoder()})
    want_enc = ref.Encoder(vm, {"x": LogEncoder()})
    got = enc.encode(dict(coeff), constant)
    want = want_enc.encode(dict(coeff), constant)
    assert items(got[0]) == items(want[0]) and got[1] == want[1] and type(got[1]) is float
    assert got[0] == new and got[1] == new_constant and enc.var_num == var_num


class Recording(LogEncoder):
    """A LogEncoder that records its calls."""

    def __init__(self):
        self.calls = []

    def encode(self, lower, upper):
        self.calls.append((lower, upper))
        return LogEncoder.encode(lower, upper)


@pytest.mark.parametrize("lower, upper, called", [
    (2.5, 7.5, (3, 7)),
    (-2.5, 3.7, (-2, 3)),
    (0, 3.7, (0, 3)),
    (-3.7, -0.5, (-3, -1)),
    (np.int64(2 ** 60 + 1), np.int64(2 ** 60 + 9), (2 ** 60 + 1, 2 ** 60 + 9)),
    (np.float64(1.5), np.array(4.5), (2, 4)),
    (np.array(3), np.int32(5), (3, 5)),
    (np.array(4.5), np.array(6.5), (5, 6)),
    (np.array(2 ** 60 + 1), np.uint64(2 ** 63 + 3), (2 ** 60 + 1, 2 ** 63 + 3)),
    (np.float32(-1.5), np.True_, (-1, 1)),
    (2.5, 3.5, (3, 3)),
])
def test_bounds_round_inwards(lower, upper, called):
    vm = int_map((lower, upper), binaries=0)
    scheme = Recording()
    enc = IntegerEncoder(vm, {"x": scheme})
    enc.encode({(0,): 1.0}, 0)
    assert scheme.calls == [called] and all(type(b) is int for b in scheme.calls[0])
    assert enc.encoded_int[0][1] == called[0]


@pytest.mark.parametrize("lower, upper", [(2.5, 2.7), (3, 2), (0.5, 0.6), (-0.5, -0.2)])
def test_empty_domain_is_refused_before_anything_is_handed_out(lower, upper):
    vm = int_map((0, 1), (lower, upper), binaries=1)
    scheme = Recording()
    enc = IntegerEncoder(vm, {"x": scheme})
    with pytest.raises(ValueError) as info:
        enc.encode({(2,): 1.0, (0,): 1.0}, 0)
    text = str(info.value)
    for part in ("index 2", repr(lower), repr(upper), str(math.ceil(lower)), str(math.floor(upper))):
        assert part in text
    assert scheme.calls == [] and enc.encoded_int == {} and enc.var_num == 3
    # the variable met before keeps its bits: encode is not transactional
    with pytest.raises(ValueError):
        enc.encode({(1,): 1.0, (2,): 1.0}, 0)
    assert list(enc.encoded_int) == [1] and enc.var_num == 4
    # the scheme itself still encodes such a range as it always did
    assert LogEncoder.encode(5, 3) == ([-2], 5)


@pytest.mark.parametrize("lower, exc", [(math.inf, OverflowError), (math.nan, ValueError), ("1", TypeError)])
def test_bounds_that_do_not_round(lower, exc):
    enc = IntegerEncoder(int_map((lower, 3), binaries=0), {"x": LogEncoder()})
    with pytest.raises(exc):
        enc.encode({(0,): 1.0}, 0)
    assert enc.encoded_int == {} and enc.var_num == 1


class Broken(Int2BinarizerDecoder):
    def __init__(self, result):
        self.result = result

    def encode(self, lower, upper):
        if isinstance(self.result, Exception):
            raise self.result
        return self.result


@pytest.mark.parametrize("result, exc, match", [
    (([1], 0, 1), ValueError, "too many values to unpack"),
    (([1],), ValueError, "to unpack"),
    (5, TypeError, None),
    (ZeroDivisionError("boom"), ZeroDivisionError, "boom"),
    ((7, 0), TypeError, None),
])
def test_scheme_failures_pass_through(result, exc, match):
    enc = IntegerEncoder(int_map((0, 3), binaries=0), {"x": Broken(result)})
    with pytest.raises(exc, match=match):
        enc.encode({(0,): 1.0}, 0)
    assert enc.encoded_int == {} and enc.var_num == 1


def test_caller_schemes_and_generic_results():
    # an iterable result, a generator of coefficients, float coefficients kept as given
    enc = IntegerEncoder(int_map((0, 3), binaries=0), {"x": Broken(iter([(c for c in (1.5, 2)), -1]))})
    new, const = enc.encode({(0,): 2}, 0)
    assert items(new) == items({(1,): 3.0, (2,): 4}) and const == -2.0
    assert enc.encoded_int == {0: ({(1,): 1.5, (2,): 2}, -1)} and enc.var_num == 3


def test_encode_argument_checks():
    enc = IntegerEncoder(worked_map(), {"x": LogEncoder()})
    with pytest.raises(TypeError, match="'coeff'"):
        enc.encode(None, 0)
    with pytest.raises(TypeError, match="'coeff'"):
        enc.encode(Dict(), 0)
    with pytest.raises(TypeError, match="must be real number|float"):
        enc.encode(None, "1.0")  # the constant is converted first
    with pytest.raises(TypeError):
        enc.encode({}, np.array([1.0, 2.0]))
    with pytest.raises(TypeError):
        enc.encode({(1,): 1.0})
    with pytest.raises(TypeError):
        enc.encode({5: 1.0}, 0)  # a key that is not a tuple of indices
    assert enc.encode({}, np.array(2.0)) == ({}, 2.0)
    assert enc.encoded_int == {} and enc.var_num == 2


def test_subclass_encode_method_is_called():
    class Counting(IntegerEncoder):
        def encode_method(self, int_index):
            self.seen = getattr(self, "seen", []) + [int_index]
            return super().encode_method(int_index)

    enc = Counting(worked_map(), {"x": LogEncoder()})
    assert enc.encode({(0, 1): 2.0, (1, 1): 1.0}, 0)[0] == IntegerEncoder(
        worked_map(), {"x": LogEncoder()}).encode({(0, 1): 2.0, (1, 1): 1.0}, 0)[0]
    assert enc.seen == [1, 1, 1]


def test_dictionary_changed_during_encode():
    coeff = {(0,): 1.0, (1,): 1.0, (2,): 1.0}

    class Meddling(LogEncoder):
        def encode(self, lower, upper):
            coeff[(9,)] = 1.0
            return LogEncoder.encode(lower, upper)

    enc = IntegerEncoder(int_map((0, 3)), {"x": Meddling()})
    with pytest.raises(RuntimeError, match="changed size"):
        enc.encode(coeff, 0)


def random_polynomial(rnd, nvars, nterms):
    coeff = {}
    for _ in range(nterms):
        degree = rnd.choice([0, 1, 1, 1, 2, 2, 3])
        key = tuple(rnd.randrange(nvars) for _ in range(degree))
        if rnd.random() < 0.5:
            key = tuple(sorted(key))
        value = rnd.choice([rnd.randrange(-5, 6), round(rnd.uniform(-3, 3), 2), 0, 1.0])
        coeff[key] = value
    return coeff


def test_encode_matches_the_step_by_step_version():
    """Order, values and value types against the version that rebuilds the
    accumulated result per term, over random polynomials and bounds."""
    rnd = random.Random(20261214)
    for trial in range(400):
        nbin, nint = rnd.randrange(0, 4), rnd.randrange(1, 4)
        bounds = []
        for _ in range(nint):
            lo = rnd.choice([0, 0, rnd.randrange(-4, 4), rnd.uniform(-4, 3)])
            bounds.append((lo, lo + rnd.choice([0, 1, 2, 3, 7, 10, rnd.uniform(0.5, 9)])))
        vm = int_map(*bounds, binaries=nbin)
        labels_bits = (nbin, nint)
        enc = IntegerEncoder(vm, {"x": LogEncoder()})
        want = ref.Encoder(vm, {"x": LogEncoder()})
        for _ in range(rnd.randrange(1, 4)):
            coeff = random_polynomial(rnd, nbin + nint + 2, rnd.randrange(0, 9))
            constant = rnd.choice([0, 1.5, -2, np.float64(0.25)])
            try:
                expected = want.encode(dict(coeff), constant)
            except ValueError:  # an empty domain: both refuse it
                with pytest.raises(ValueError):
                    enc.encode(dict(coeff), constant)
                continue
            got = enc.encode(dict(coeff), constant)
            assert items(got[0]) == items(expected[0]), (trial, labels_bits, coeff)
            assert got[1] == expected[1] and type(got[1]) is type(expected[1])
            assert enc.encoded_int == want.encoded_int and enc.var_num == want.var_num


@pytest.mark.parametrize("seed", range(5))
def test_every_integer_of_the_range_round_trips(seed):
    rnd = random.Random(seed)
    bounds = []
    for _ in range(6):
        lo = rnd.randrange(-50, 50)
        bounds.append((lo, lo + rnd.choice([0, 1, 2, rnd.randrange(3, 130)])))
    vm = int_map(*bounds, binaries=2)
    enc = IntegerEncoder(vm, {"x": LogEncoder()})
    enc.encode({(i + 2,): 1.0 for i in range(len(bounds))}, 0)
    for i, (lo, up) in enumerate(bounds):
        bit_coeff, offset = enc.encoded_int[i + 2]
        bits = [key[0] for key in bit_coeff]
        reached = set()
        for pattern in itertools.product((0, 1), repeat=len(bits)):
            sample = dict(zip(bits, pattern))
            value = enc.encoder_decoder[i + 2].decode(sample, bit_coeff, offset)
            assert type(value) is float and lo <= value <= up and value == int(value)
            reached.add(int(value))
        assert reached == set(range(lo, up + 1))
        assert LogEncoder.decode({}, bit_coeff, offset) == float(lo)
        assert LogEncoder.decode(dict.fromkeys(bits, 1), bit_coeff, offset) == float(up)


def test_module_binds_its_names_in_order():
    names = [n for n in vars(integer_coding) if not n.startswith("__")]
    assert names[:11] == ["typ", "np", "abc", "dataclass", "VariableMap", "IntegerBound",
                          "SubstitutedExpression", "BinaryModel", "Int2BinarizerDecoder",
                          "LogEncoder", "IntegerEncoder"]
    for cls in (BinaryModel, Int2BinarizerDecoder, LogEncoder, IntegerEncoder):
        assert cls.__module__ == "kalvex_transpiler.core.pubo.integer_coding"


def c_api():
    import ctypes

    obj = ctypes.py_object

    class API(ctypes.Structure):
        _fields_ = [
            ("version", ctypes.c_int),
            ("binary_model_type", ctypes.c_void_p),
            ("integer_encoder_type", ctypes.c_void_p),
            ("log_encoder_type", ctypes.c_void_p),
            ("make_model", ctypes.PYFUNCTYPE(obj, obj, obj)),
            ("normalize", ctypes.PYFUNCTYPE(obj, obj, obj)),
            ("encode", ctypes.PYFUNCTYPE(obj, obj, obj, obj)),
            ("normalize_scanned", ctypes.c_void_p),
            ("normalize_owned", ctypes.PYFUNCTYPE(obj, obj)),
        ]

    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.restype, get.argtypes = ctypes.c_void_p, [obj, ctypes.c_char_p]
    return API.from_address(get(integer_coding._C_API, b"kalvex_transpiler.core.pubo.integer_coding._C_API"))


def test_c_api_table():
    api = c_api()
    assert api.version == 6
    assert (api.binary_model_type, api.integer_encoder_type, api.log_encoder_type) == (
        id(BinaryModel), id(IntegerEncoder), id(LogEncoder))
    coeff = {(0,): 2.0}
    m = api.make_model(coeff, 1)
    assert type(m) is BinaryModel and m.coeff is coeff and m.constant == 1
    assert api.normalize(m, None) == 2.0 and m == BinaryModel({(0,): 1.0}, 0.5)
    assert api.normalize(m, 0.5) == 0.5 and m == BinaryModel({(0,): 2.0}, 1.0)
    with pytest.raises(ValueError):
        api.normalize(m, "x")
    enc = IntegerEncoder(worked_map(), {"x": LogEncoder()})
    assert api.encode(enc, {(0, 1): 2.0, (0,): 3.0}, 0.5) == ({(0,): 5.0, (0, 2): 2.0, (0, 3): 4.0}, 0.5)

    class Other(IntegerEncoder):
        def encode(self, coeff, constant):
            return "mine"

    assert api.encode(Other(worked_map(), {"x": LogEncoder()}), {}, 0) == "mine"
    with pytest.raises(TypeError, match="'coeff'"):
        api.encode(enc, None, 0)


def bits_of(model):
    """A model's keys, values and constant with their types and exact bits."""
    def one(v):
        return (type(v), float(v).hex() if not math.isnan(float(v)) else "nan")
    return [(k, one(v)) for k, v in model.coeff.items()], one(model.constant)


@pytest.mark.parametrize("coeff, constant", [
    ({(0,): 1.0, (1,): 1.0, (2,): 1.0}, -1.0),           # divisor 1.0: values kept
    ({(0,): -0.0, (1,): 1.0}, 0.5),                       # -0.0 kept as -0.0
    ({(0,): 1.0, (1,): float("nan")}, -1.0),              # NaN: divided
    ({(0,): 1.0, (1,): float("inf")}, 0.0),               # divisor inf
    ({(0,): 0.5, (1, 2): -0.25}, 2.0),                    # divisor the constant
    ({(0,): 3.0, (1,): -6.0, (0, 1): 1.5}, 1.0),          # divisor 6.0
    ({(0,): 1, (1,): 1.0}, 0.0),                          # an int value becomes a float
    ({(0,): np.float64(1.0), (1,): 1.0}, 0.0),            # a numpy value becomes a float
    ({(0,): 0.0}, 0.0),                                   # divisor 0.0: nothing changes
    ({}, 0.0),
    ({("a",): 2.0, (1,): 1.0}, 0.0),                      # keys that are not ints
])
def test_normalize_owned_matches_normalize(coeff, constant):
    api = c_api()
    expected = BinaryModel(dict(coeff), constant)
    factor = expected.normalize()
    model = BinaryModel(dict(coeff), constant)
    assert api.normalize_owned(model) == factor
    assert bits_of(model) == bits_of(expected)
    # A map that something else holds is left as it was.
    model = BinaryModel(dict(coeff), constant)
    held = model.coeff
    assert api.normalize_owned(model) == factor
    assert bits_of(model) == bits_of(expected)
    assert held == coeff
