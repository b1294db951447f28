"""The decoders that read every sample once into native rows give exactly what
the general path gives (the decoders called one after the other on Python
samples): the same values of the same types, in the same order, and the same
errors."""

import math
import types

import dimod
import numpy as np
import pytest

import kalvex as kvx
from kalvex_transpiler.core import compile_model
from kalvex_transpiler.core.pubo.integer_coding import LogEncoder
from kalvex_transpiler.core.pubo.unbinarize import decode_from_dict_binary_result

# y (index 3) rebuilt from the bits 1 and 2: an integer to decode
INTEGER_Y = types.SimpleNamespace(encoded_int={3: ({(1,): 1, (2,): 2}, 0)}, encoder_decoder={3: LogEncoder()})


def same(a, b):
    """a and b equal in value and type all the way down (floats bit for bit)."""
    if type(a) is not type(b):
        return False
    if isinstance(a, (float, np.floating)):
        return (math.isnan(a) and math.isnan(b)) or (a == b and math.copysign(1, a) == math.copysign(1, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, np.ndarray):
        return a.dtype == b.dtype and np.array_equal(a, b, equal_nan=True)
    if hasattr(a, "__dataclass_fields__"):
        return all(same(getattr(a, f), getattr(b, f)) for f in a.__dataclass_fields__)
    return a == b


def outcome(fn):
    try:
        return fn()
    except Exception as e:  # noqa: BLE001 - the error itself is compared
        return (type(e), str(e))


def assert_same_outcome(fast, general):
    if isinstance(fast, tuple) or isinstance(general, tuple):
        assert fast == general
    else:
        assert same(fast, general)


@pytest.fixture(scope="module")
def compiled():
    """x: three binary entries (indices 0-2), y: an integer (index 3), one constraint."""
    x = kvx.BinaryVar("x", shape=(3,))
    y = kvx.IntegerVar("y", lower_bound=0, upper_bound=3)
    i = kvx.Element("i", belong_to=3)
    problem = kvx.Problem("small")
    problem += kvx.Sum(i, (i + 1) * x[i]) + 10 * y
    problem += kvx.Constraint("one", kvx.Sum(i, x[i]) == 1)
    problem += kvx.Constraint("cap", x[0] + y <= 2)
    return compile_model(problem, {})


class Loud:
    """A value whose comparison with zero fails."""

    def __ne__(self, other):
        raise ValueError("no comparison")


class Doubled(np.float64):
    """A numpy scalar of a subclass that converts in its own way."""

    def __float__(self):
        return 2.0 * np.float64(self)


SAMPLE_LISTS = {
    "ints": [{0: 1, 1: 0, 2: 1, 3: 2}, {3: 1}],
    "bools": [{0: True, 1: False, 2: True}],
    "floats": [{0: 1.0, 1: -0.0, 2: 2.5, 3: float("inf")}, {0: float("nan")}],
    "numpy": [{0: np.int8(1), 1: np.int64(0), 2: np.float64(0.5), 3: np.bool_(True)},
              {0: np.float32(1.5), 3: np.int64(-2)}],
    "numpy subclass": [{0: Doubled(1.5), 1: np.float64(1.5)}, {0: np.float64(1.5), 1: Doubled(1.5)}],
    "missing and foreign": [{}, {7: 1, "a": 1, 2: 1}],
    "keys of other types": [{np.int64(0): 1, 1.0: 1, True: 7}],
    "mappings": [types.MappingProxyType({0: 1, 2: 1}), [(1, 1), (3, 1)]],
    "not a number": [{0: 1}, {1: "a"}],
    "no comparison": [{0: 1}, {2: Loud()}],
    "not a mapping": [{0: 1}, 5],
    "none": [],
}


@pytest.mark.parametrize("name", list(SAMPLE_LISTS))
def test_dict_binary_result_as_the_general_path(compiled, monkeypatch, name):
    import kalvex_transpiler.core.pubo.unbinarize as module

    samples = SAMPLE_LISTS[name]
    fast = outcome(lambda: decode_from_dict_binary_result(iter(samples), {}, compiled))
    # Any other object under these names is called, with the decoded samples.
    record, evaluate = module.dict_to_record, module.evaluate
    monkeypatch.setattr(module, "dict_to_record", lambda r, c: record(r, c))
    monkeypatch.setattr(module, "evaluate", lambda r, c: evaluate(r, c))
    general = outcome(lambda: decode_from_dict_binary_result(iter(samples), {}, compiled))
    assert_same_outcome(fast, general)


def general_path(monkeypatch):
    """Every decoder called through its module global, on Python samples."""
    import kalvex_transpiler.core.pubo.sambrel_decode as sambrel
    import kalvex_transpiler.core.pubo.unbinarize as unbinarize

    for module, name in [(unbinarize, "dict_to_record"), (unbinarize, "evaluate"),
                         (sambrel, "decode_from_dict_binary_result")]:
        fn = getattr(module, name)
        monkeypatch.setattr(module, name, lambda *a, fn=fn: fn(*a))


class SubSampleSet(dimod.SampleSet):
    pass


def response(dtype, labels=(0, 1, 2, 3), cls=dimod.SampleSet):
    rows = np.array([[1, 0, 1, 1], [0, 0, 0, 0], [1, 1, 0, 2], [-0.0, 0.5, 1, 0]])[:, :len(labels)]
    return cls.from_samples((rows.astype(dtype), list(labels)), "BINARY", energy=[0.5, 1.0, -2.0, 3.0])


@pytest.mark.parametrize("make", [
    lambda: response(np.int8),
    lambda: response(np.int64),
    lambda: response(np.uint8),
    lambda: response(np.bool_),
    lambda: response(np.float64),
    lambda: response(np.float32),
    # foreign and missing variables
    lambda: response(np.int8, labels=(2, "a", 0, 9)),
    lambda: response(np.int8, labels=()),
    # a subclass is read through its sample views
    lambda: response(np.int8, cls=SubSampleSet),
], ids=["int8", "int64", "uint8", "bool", "float64", "float32", "foreign", "empty", "subclass"])
@pytest.mark.parametrize("with_integer", [False, True])
def test_sambrel_as_the_general_path(compiled, monkeypatch, make, with_integer):
    from kalvex_transpiler.core.pubo.sambrel_decode import decode_from_sambrel

    builder = types.SimpleNamespace(binarizer={"y": INTEGER_Y} if with_integer else {})
    fast = outcome(lambda: decode_from_sambrel(make(), builder, compiled))
    general_path(monkeypatch)
    general = outcome(lambda: decode_from_sambrel(make(), builder, compiled))
    assert_same_outcome(fast, general)
    if not isinstance(fast, tuple):
        assert fast.record.solution["x"]


CQM_LABELS = [("x", (0,)), ("x", (1,)), ("x", (2,)), ("y", ())]


def cqm_sample_set(dtype, labels=CQM_LABELS, cls=dimod.SampleSet, feasible=(False, True, False, False)):
    rows = np.array([[1, 0, 1, 1], [0, 0, 0, 0], [1, 1, 0, 2], [-0.0, 0.5, 1, 0]])
    rows = np.resize(rows, (4, len(labels))) if len(labels) != 4 else rows
    exact = dimod.SampleSet.from_samples((rows.astype(dtype), list(labels)), "INTEGER",
                                         energy=[0.5, 1.0, -2.0, 3.0], num_occurrences=[1, 2, 1, 3],
                                         is_feasible=np.array(feasible))
    return exact if cls is dimod.SampleSet else cls(exact.record, exact.variables, {}, exact.vartype)


@pytest.mark.parametrize("labels", [
    CQM_LABELS,
    list(reversed(CQM_LABELS)),
    CQM_LABELS[:2] + [("other", (5,)), ("y", ())],     # a name without a shape
    CQM_LABELS[:3] + [("x", (7,))],                     # an entry the variable map lacks
    CQM_LABELS[:3] + [("x", (0, 1))],                   # too many subscripts
    CQM_LABELS[:3] + [7],                               # no (name, subscripts) label
], ids=["plain", "reversed", "foreign", "unknown entry", "subscripts", "bad label"])
@pytest.mark.parametrize("dtype", [np.int8, np.int64, np.float64])
@pytest.mark.parametrize("feasible", [(False, True, False, False), (True,) * 4])
def test_cqm_result_as_the_general_path(compiled, monkeypatch, labels, dtype, feasible):
    import kalvex_transpiler.core.dimod.for_dimod as for_dimod
    from kalvex_transpiler.core.dimod.for_dimod import transpile_for_dimod_cqm

    builder = transpile_for_dimod_cqm(compiled)
    fast = outcome(lambda: builder.decode_from_cqm_result(cqm_sample_set(dtype, labels, feasible=feasible)))
    # The general path: a subclass read through its sample views, the
    # solution samples built as dicts and handed to the module's globals.
    for name in ("eval_constraint", "evaluate"):
        fn = getattr(for_dimod, name)
        monkeypatch.setattr(for_dimod, name, lambda *a, fn=fn: fn(*a))
    general = outcome(lambda: builder.decode_from_cqm_result(
        cqm_sample_set(dtype, labels, cls=SubSampleSet, feasible=feasible)))
    assert_same_outcome(fast, general)


def test_evaluate_in_batches_as_one_sample_at_a_time():
    """A program large enough to form its block sums on several threads gives
    each sample what evaluating it alone gives."""
    from examples.tsp import tsp_instance, tsp_problem
    from kalvex_transpiler.core.decode import evaluate

    compiled = compile_model(tsp_problem(), tsp_instance(30))
    rng = np.random.default_rng(1)
    num = compiled.var_map.var_num
    samples = [dict(zip(range(num), rng.integers(0, 2, num).tolist())) for _ in range(100)]
    samples[7] = {k: float(v) * 0.5 for k, v in samples[7].items()}
    whole = evaluate(samples, compiled)
    alone = [evaluate([s], compiled) for s in samples]
    assert same(whole.objective, [a.objective[0] for a in alone])
    assert same(whole.constraint_violations,
                {k: [a.constraint_violations[k][0] for a in alone] for k in whole.constraint_violations})
