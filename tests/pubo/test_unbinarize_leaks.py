"""Memory stays flat over many decodings, successful and failing."""

import pathlib
import sys
from types import SimpleNamespace

import dimod
import numpy as np
import pytest

import kalvex as kvx
from kalvex_transpiler.core import compile_model
from kalvex_transpiler.core.pubo.integer_coding import LogEncoder
from kalvex_transpiler.core.pubo.sambrel_decode import decode_from_sambrel
from kalvex_transpiler.core.pubo.unbinarize import decode_from_dict_binary_result, unbinarize

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "robustness"))
from test_leaks import ROUNDS, _assert_flat, _measure  # noqa: E402


def test_decoding_many_times_keeps_memory_flat():
    x = kvx.BinaryVar("x", shape=(3,))
    y = kvx.IntegerVar("y", lower_bound=0, upper_bound=3)
    i = kvx.Element("i", belong_to=3)
    problem = kvx.Problem("small")
    problem += kvx.Sum(i, (i + 1) * x[i]) + y
    problem += kvx.Constraint("one", kvx.Sum(i, x[i]) == 1)
    compiled = compile_model(problem, {})
    enc = SimpleNamespace(encoded_int={3: ({(4,): 1, (5,): 2}, 0)}, encoder_decoder={3: LogEncoder()})
    binarizer = {"y": enc, "again": enc}
    builder = SimpleNamespace(binarizer=binarizer)
    inverse = {0: ("x", (0,)), 1: ("x", (1,)), 2: ("x", (2,)), 3: ("y", ())}
    samples = [{0: 1, 4: 1, 5: 0}, [(1, 1.0), (5, 1)], {2: np.int8(1), 3: 0, 9: 1}]
    response = dimod.SampleSet.from_samples(
        [{0: 1, 1: 0, 2: 0, 4: 1, 5: 1}, {0: 0, 1: 1, 2: 1, 4: 0, 5: 0}], "BINARY",
        energy=[1.0, -1.0], num_occurrences=[2, 3])
    class Rows(list):
        energy = np.zeros(2)

    mismatched = SimpleNamespace(samples=lambda: [{0: 1}], record=Rows([("s", 0.0, 1)] * 2))
    bad_encoders = [{"y": SimpleNamespace(encoded_int={3: ({}, 0)}, encoder_decoder={})},
                    {"y": SimpleNamespace(encoded_int={3: ({}, "no")}, encoder_decoder={3: LogEncoder()})}]

    def work(k):
        assert len(unbinarize(samples, binarizer, inverse)) == 3
        decode_from_dict_binary_result(iter(samples), binarizer, compiled)
        decode_from_sambrel(response, builder, compiled)
        with pytest.raises((KeyError, TypeError, ValueError)):
            unbinarize(samples, bad_encoders[k % 2], inverse)
        with pytest.raises(TypeError):
            unbinarize([5], binarizer, inverse)
        with pytest.raises(TypeError):
            decode_from_dict_binary_result(samples, None, compiled)
        with pytest.raises(ValueError):
            decode_from_sambrel(mismatched, builder, compiled)

    _assert_flat("unbinarize, decode_from_sambrel", _measure(work, ROUNDS // 2), ROUNDS // 2)
