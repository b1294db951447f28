"""Decoding an annealing response: the samples decoded as binary samples, the
response's occurrence counts and energies put into the sample set."""

import pickle
import sys
from types import SimpleNamespace

import dimod
import numpy as np
import pytest

import kalvex as kvx
from kalvex_transpiler.core import compile_model
from kalvex_transpiler.core.pubo.sambrel_decode import decode_from_sambrel
from kalvex_transpiler.core.pubo.unbinarize import decode_from_dict_binary_result


@pytest.fixture(scope="module")
def compiled():
    """x: three binary entries, indices 0-2; one constraint sum(x) == 1."""
    x = kvx.BinaryVar("x", shape=(3,))
    i = kvx.Element("i", belong_to=3)
    problem = kvx.Problem("small")
    problem += kvx.Sum(i, (i + 1) * x[i])
    problem += kvx.Constraint("one", kvx.Sum(i, x[i]) == 1)
    return compile_model(problem, {})


BUILDER = SimpleNamespace(binarizer={})


class Record:
    def __init__(self, rows, energy, log):
        self._rows, self.log = rows, log
        self._energy = energy

    def __iter__(self):
        self.log.append("rows")
        return iter(self._rows)

    @property
    def energy(self):
        self.log.append("energy")
        return self._energy


class Response:
    """What the decoder reads of a response: samples(), record rows, record.energy."""

    def __init__(self, samples, counts, energy):
        self.log = []
        self._samples = samples
        self._record = Record([("sample", e, c) for c, e in zip(counts, energy)], energy, self.log)

    def samples(self, *args, **kwargs):
        self.log.append(("samples", args, kwargs))
        return self._samples

    @property
    def record(self):
        return self._record


SAMPLES = [{0: 1, 7: 1}, {1: 1, 2: 1}, {}]


def test_counts_and_energies_replace_what_decoding_gave(compiled):
    counts = [np.int64(5), 3, 2]
    energy = np.array([-1.5, 0.25, 4.0])
    response = Response(SAMPLES, counts, energy)
    result = decode_from_sambrel(response, BUILDER, compiled)
    plain = decode_from_dict_binary_result(SAMPLES, {}, compiled)
    assert response.log[0] == ("samples", (), {})
    assert result.record.num_occurrences == [5, 3, 2]
    assert type(result.record.num_occurrences[0]) is np.int64
    assert result.record.solution == plain.record.solution
    # the energies go to `energy`, the very object; the objective stays evaluated
    assert result.evaluation.energy is energy
    assert result.evaluation.objective == plain.evaluation.objective == pytest.approx([1, 5, 0])
    assert result.evaluation.constraint_violations == plain.evaluation.constraint_violations


def test_empty_response(compiled):
    energy = np.array([])
    result = decode_from_sambrel(Response([], [], energy), BUILDER, compiled)
    assert result.record.solution == {"x": []}
    assert result.record.num_occurrences == []
    assert result.evaluation.energy is energy
    assert result.evaluation.objective == []


@pytest.mark.parametrize("samples, rows", [(2, 3), (3, 2), (0, 1), (1, 0)])
def test_samples_and_rows_must_match_in_number(compiled, samples, rows):
    response = Response(SAMPLES[:samples], [1] * rows, np.zeros(rows))
    with pytest.raises(ValueError, match=r"\b%d samples?\b.*\b%d rows?\b" % (samples, rows)):
        decode_from_sambrel(response, BUILDER, compiled)


def test_binarizer_checked_after_samples_before_rows(compiled):
    response = Response(SAMPLES, [1, 1, 1], np.zeros(3))
    with pytest.raises(TypeError, match="Argument 'binarizer' has incorrect type"):
        decode_from_sambrel(response, SimpleNamespace(binarizer=None), compiled)
    assert response.log == [("samples", (), {})]


@pytest.mark.parametrize("row, error", [(("s", 0.0), IndexError), (None, TypeError)])
def test_bad_rows(compiled, row, error):
    response = Response([{}], [1], np.zeros(1))
    response._record._rows = [row]
    with pytest.raises(error):
        decode_from_sambrel(response, BUILDER, compiled)


def test_dimod_sampleset_pairs_samples_with_their_rows(compiled):
    # energies out of order: samples() would sort them, the record does not
    response = dimod.SampleSet.from_samples(
        [{0: 0, 1: 0, 2: 1}, {0: 1, 1: 0, 2: 0}, {0: 0, 1: 1, 2: 1}], "BINARY",
        energy=[3.0, -2.0, 1.0], num_occurrences=[7, 8, 9])
    result = decode_from_sambrel(response, BUILDER, compiled)
    assert result.record.solution["x"] == [(([2],), [1], (3,)), (([0],), [1], (3,)),
                                           (([1, 2],), [1, 1], (3,))]
    assert result.record.num_occurrences == [7, 8, 9]
    assert list(result.evaluation.energy) == [3.0, -2.0, 1.0]
    assert result.evaluation.objective == pytest.approx([3, 1, 5])

    class Subclass(dimod.SampleSet):
        pass

    # the exact class is read from its record, a subclass through its sample
    # views: the same solutions, down to the values' types
    sub = Subclass(response.record, response.variables, {}, response.vartype)
    through_views = decode_from_sambrel(sub, BUILDER, compiled).record.solution
    assert through_views == result.record.solution
    assert [type(v) for s in through_views["x"] for v in s[1]] == \
        [type(v) for s in result.record.solution["x"] for v in s[1]]
    # variables in any order
    shuffled = dimod.SampleSet.from_samples(([[1, 0, 0], [0, 1, 1]], [2, 0, 1]), "BINARY", energy=[0, 0])
    assert decode_from_sambrel(shuffled, BUILDER, compiled).record.solution["x"] == \
        [(([2],), [1], (3,)), (([0, 1],), [1, 1], (3,))]


def test_dimod_is_not_imported_for_the_check(compiled, monkeypatch):
    monkeypatch.delitem(sys.modules, "dimod")
    result = decode_from_sambrel(Response([{0: 1}], [1], np.zeros(1)), BUILDER, compiled)
    assert result.record.num_occurrences == [1]
    assert "dimod" not in sys.modules


def test_arguments_and_annotations(compiled):
    response = Response([{0: 1}], [1], np.zeros(1))
    result = decode_from_sambrel(compiled_form=compiled, pubo_builder=BUILDER, response=response)
    assert result.record.solution == {"x": [(([0],), [1], (3,))]}
    for args, kwargs in [((response, BUILDER), {}), ((response, BUILDER, compiled, 1), {}),
                         ((response, BUILDER, compiled), {"response": response}),
                         ((response, BUILDER, compiled), {"other": 1})]:
        with pytest.raises(TypeError):
            decode_from_sambrel(*args, **kwargs)
    assert decode_from_sambrel.__annotations__ == {
        "response": "'sbr.Response'", "pubo_builder": "PuboBuilder",
        "compiled_form": "CompiledInstance", "return": "kvx.SampleSet"}
    assert "response" in decode_from_sambrel.__doc__
    assert decode_from_sambrel.__module__ == "kalvex_transpiler.core.pubo.sambrel_decode"
    assert pickle.loads(pickle.dumps(decode_from_sambrel)) is decode_from_sambrel
