"""Decoding binary samples: the compiled instance's own variables keep their
non-zero values, encoded integers are rebuilt from their bits, and every bit is
dropped."""

import math
import pickle
from types import SimpleNamespace

import numpy as np
import pytest

import kalvex as kvx
from kalvex_transpiler.core import compile_model
from kalvex_transpiler.core.pubo.integer_coding import LogEncoder
from kalvex_transpiler.core.pubo.unbinarize import decode_from_dict_binary_result, unbinarize

# Variables 0..4 belong to the compiled instance; 2 is an integer whose bits
# are 9 (coefficient 1) and 10 (coefficient 2), offset 0; 4 is an integer with
# the bits 11 and 12 (1 and 1) and the offset 1.
INVERSE = {i: ("x", (i,)) for i in range(5)}


def encoder(**encoded):
    """An integer encoder holding `encoded` (index -> (bit map, offset))."""
    scheme = LogEncoder()
    return SimpleNamespace(encoded_int={int(k[1:]): v for k, v in encoded.items()},
                           encoder_decoder={int(k[1:]): scheme for k in encoded})


ENC = encoder(i2=({(9,): 1, (10,): 2}, 0))
ENC_OFFSET = encoder(i4=({(11,): 1, (12,): 1}, 1))


@pytest.mark.parametrize("sample, binarizer, expected", [
    # 4 dropped for its zero, 9 because it is a bit; 2 rebuilt from 9
    ({3: 1, 4: 0, 9: 1}, {"n": ENC}, {3: 1, 2: 1.0}),
    # zeros of every kind are dropped; other values are kept as they came
    ({0: 0.0, 1: -0.0, 3: False, 4: 0, 9: 0}, {"n": ENC}, {}),
    ({0: 1, 1: 1.0, 3: np.float64(2.5)}, {}, {0: 1, 1: 1.0, 3: np.float64(2.5)}),
    # an integer that decodes to 0 has no entry ...
    ({9: 0, 10: 0, 0: 1}, {"n": ENC}, {0: 1}),
    # ... and leaves the sample's own non-zero value for its index alone
    ({2: 7, 9: 0}, {"n": ENC}, {2: 7}),
    # a non-zero decoded value replaces it, keeping the entry's place
    ({2: 7, 0: 1, 10: 1}, {"n": ENC}, {2: 2.0, 0: 1}),
    # the offset counts: all bits 0 decode to the lower bound
    ({}, {"m": ENC_OFFSET}, {4: 1.0}),
    ({11: 1, 12: 1}, {"m": ENC_OFFSET}, {4: 3.0}),
    # an empty binarizer rebuilds nothing; foreign indices are dropped
    ({9: 1, 10: 1, 77: 1, 3: 1}, {}, {3: 1}),
    # integers come after the kept entries, in the binarizer's order
    ({10: 1, 3: 1, 11: 1}, {"m": ENC_OFFSET, "n": ENC}, {3: 1, 4: 2.0, 2: 2.0}),
    # the same encoder under several labels decodes like a single pass
    ({9: 1, 10: 1}, {"n": ENC, "n2": ENC, "n3": ENC}, {2: 3.0}),
    # a sample given as pairs decodes like the equivalent map
    ([(3, 1), (9, 1), (4, 0)], {"n": ENC}, {3: 1, 2: 1.0}),
])
def test_unbinarize_cases(sample, binarizer, expected):
    (result,) = unbinarize([sample], binarizer, INVERSE)
    assert result == expected
    assert list(result) == list(expected)
    assert [type(v) for v in result.values()] == [type(v) for v in expected.values()]


def test_nan_is_kept():
    (result,) = unbinarize([{1: math.nan}], {}, INVERSE)
    assert list(result) == [1] and math.isnan(result[1])


def test_later_encoder_wins_unless_it_decodes_zero():
    first = encoder(i2=({(9,): 1}, 0))
    second = encoder(i2=({(10,): 5}, 0))
    assert unbinarize([{9: 1, 10: 1}], {"a": first, "b": second}, INVERSE) == [{2: 5.0}]
    assert unbinarize([{9: 1, 10: 0}], {"a": first, "b": second}, INVERSE) == [{2: 1.0}]


class RecordingScheme:
    """Decodes like the built-in schemes and keeps what each call received."""

    def __init__(self):
        self.calls = []

    def decode(self, bit_string, bit_coeff, constant):
        self.calls.append((bit_string, bit_coeff, constant))
        return LogEncoder.decode(bit_string, bit_coeff, constant)


def test_decoders_get_the_whole_plain_copy_and_the_sample_stays_unchanged():
    scheme = RecordingScheme()
    bits = {(9,): 1, (10,): 2}
    enc = SimpleNamespace(encoded_int={2: (bits, 3)}, encoder_decoder={2: scheme})

    class Sample(dict):
        pass

    sample = Sample({9: 1, 3: 1, 50: 1})
    assert unbinarize([sample], {"n": enc, "again": enc}, INVERSE) == [{3: 1, 2: 4.0}]
    assert sample == Sample({9: 1, 3: 1, 50: 1})
    assert len(scheme.calls) == 2
    copy, coeff, constant = scheme.calls[0]
    assert type(copy) is dict and copy == {9: 1, 3: 1, 50: 1} and copy is not sample
    assert coeff is bits and constant == 3
    assert scheme.calls[1][0] is copy  # one copy per sample, shared by its decoders


def test_results_walked_once_in_order():
    samples = iter([{0: 1}, {1: 1}, {}])
    assert unbinarize(samples, {}, INVERSE) == [{0: 1}, {1: 1}, {}]
    assert next(samples, None) is None
    assert unbinarize([], {"n": ENC}, INVERSE) == []
    assert unbinarize((), {}, {}) == []


class Untouchable:
    def __iter__(self):
        raise AssertionError("samples read before the arguments were checked")


class DictSub(dict):
    pass


@pytest.mark.parametrize("binarizer, inverse, name", [
    (None, {}, "binarizer"),
    (DictSub(), {}, "binarizer"),
    ([], None, "binarizer"),  # binarizer is checked first
    ({}, None, "inverse_varmap"),
    ({}, DictSub(), "inverse_varmap"),
])
def test_maps_must_be_plain_dicts(binarizer, inverse, name):
    with pytest.raises(TypeError, match=r"^Argument '%s' has incorrect type \(expected dict, got " % name):
        unbinarize(Untouchable(), binarizer, inverse)


def test_arguments_by_keyword_and_their_count():
    assert unbinarize(inverse_varmap=INVERSE, binarizer={}, results=[{0: 1}]) == [{0: 1}]
    with pytest.raises(TypeError):
        unbinarize([], {})
    with pytest.raises(TypeError):
        unbinarize([], {}, {}, {})
    with pytest.raises(TypeError):
        unbinarize([], {}, inverse_varmap={}, binarizer={})
    with pytest.raises(TypeError):
        unbinarize([], {}, {}, extra=1)


@pytest.mark.parametrize("samples, binarizer, error", [
    ([5], {}, TypeError),  # not a map nor pairs
    ([[(1, 2, 3)]], {}, ValueError),  # pairs of the wrong length
    ([{}], {"n": SimpleNamespace(encoder_decoder={})}, AttributeError),
    ([{}], {"n": SimpleNamespace(encoded_int=None, encoder_decoder={})}, AttributeError),
    ([{}], {"n": SimpleNamespace(encoded_int={2: ({}, 0)}, encoder_decoder={})}, KeyError),
    ([{}], {"n": SimpleNamespace(encoded_int={2: 5}, encoder_decoder={2: LogEncoder()})}, TypeError),
    ([{}], {"n": SimpleNamespace(encoded_int={2: ({}, "x")}, encoder_decoder={2: LogEncoder()})},
     (TypeError, ValueError)),
    ([{1: np.array([1, 2])}], {}, ValueError),  # no single truth value
])
def test_errors_pass_through(samples, binarizer, error):
    with pytest.raises(error):
        unbinarize(samples, binarizer, INVERSE)


def test_annotations_and_doc():
    assert unbinarize.__annotations__ == {
        "results": "typ.Iterable[dict[int, int | float]]",
        "binarizer": "dict[str, IntegerEncoder]",
        "inverse_varmap": "dict[int, tuple[str, tuple[int, ...]]]",
        "return": "list[dict[int, int | float]]",
    }
    assert "binarizer" in unbinarize.__doc__
    assert decode_from_dict_binary_result.__annotations__ == {
        "samples": "typ.Iterable[dict[int, int | float]]",
        "binarizer": "dict[str, IntegerEncoder]",
        "compiled_form": "CompiledInstance",
    }
    assert decode_from_dict_binary_result.__doc__ is None
    for fn in (unbinarize, decode_from_dict_binary_result):
        assert fn.__module__ == "kalvex_transpiler.core.pubo.unbinarize"
        assert pickle.loads(pickle.dumps(fn)) is fn


# ---------------------------------------------------------------------------
# decode_from_dict_binary_result on a compiled instance
# ---------------------------------------------------------------------------

@pytest.fixture(scope="module")
def compiled():
    """x: three binary entries (indices 0-2), y: one integer in 0..3 (index 3)."""
    x = kvx.BinaryVar("x", shape=(3,))
    y = kvx.IntegerVar("y", lower_bound=0, upper_bound=3)
    i = kvx.Element("i", belong_to=3)
    problem = kvx.Problem("small")
    problem += kvx.Sum(i, (i + 1) * x[i]) + 10 * y
    problem += kvx.Constraint("one", kvx.Sum(i, x[i]) == 1)
    return compile_model(problem, {})


def test_decode_builds_record_and_evaluation(compiled):
    assert compiled.var_map.var_map == {"x": {(0,): 0, (1,): 1, (2,): 2}, "y": {(): 3}}
    enc = encoder(i3=({(4,): 1, (5,): 2}, 0))
    result = decode_from_dict_binary_result([{1: 1, 4: 1, 5: 1}, {0: 1, 2: 1}], {"y": enc}, compiled)
    assert isinstance(result, kvx.SampleSet)
    assert isinstance(result.measuring_time, kvx.MeasuringTime)
    assert result.record.solution == {
        "x": [(([1],), [1], (3,)), (([0, 2],), [1, 1], (3,))],
        "y": [((), [3.0], ()), ((), [], ())],
    }
    assert result.record.num_occurrences == [1, 1]
    assert result.evaluation.energy is None
    assert result.evaluation.objective == pytest.approx([2 + 30, 1 + 3])
    assert result.evaluation.constraint_violations == {"one": pytest.approx([0, 1])}


def test_decode_hands_the_decoded_samples_on(compiled, monkeypatch):
    import kalvex_transpiler.core.pubo.unbinarize as module

    seen = []
    monkeypatch.setattr(module, "dict_to_record", lambda r, c: seen.append(("record", r, c)) or "R")
    monkeypatch.setattr(module, "evaluate", lambda r, c: seen.append(("evaluate", r, c)) or "E")
    result = decode_from_dict_binary_result(iter([{0: 1, 3: 0, 8: 1}]), {}, compiled)
    assert (result.record, result.evaluation) == ("R", "E")
    (_, decoded, c1), (_, decoded2, c2) = seen
    assert decoded == [{0: 1}] and decoded2 is decoded and c1 is c2 is compiled


def test_decode_without_samples(compiled):
    result = decode_from_dict_binary_result([], {}, compiled)
    assert result.record.solution == {"x": [], "y": []}
    assert result.record.num_occurrences == []


def test_decode_checks_binarizer_first():
    with pytest.raises(TypeError, match="Argument 'binarizer' has incorrect type"):
        decode_from_dict_binary_result(Untouchable(), None, object())
    with pytest.raises(AttributeError):
        decode_from_dict_binary_result([], {}, object())
