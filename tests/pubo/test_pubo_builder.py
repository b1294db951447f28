"""PuboBuilder: the weighted energy polynomial of the parts it holds, as a map
over reduced keys, in the QUBO convention and as a dimod model."""

import math
import sys

import dimod
import numpy as np
import pytest

from kalvex_transpiler.core.pubo.pubo_builder import PuboBuilder


class Model:
    """The two fields the builder reads of a binary model."""

    def __init__(self, coeff, constant):
        self.coeff = coeff
        self.constant = constant


def make_builder(objective=None, linear=None, squared=None, custom=None):
    return PuboBuilder(
        objective=objective or Model({(0,): 1.0, (0, 1): 2.0}, 0.5),
        linear_penalty=linear if linear is not None else {
            "c": {(0,): Model({(1,): 1.0}, -1.0), (1,): Model({(2,): 3.0}, 2.0)}},
        penalty=squared if squared is not None else {
            "c": {(0,): Model({(1,): 1.0, (1, 2): 3.0}, 1.0), (1,): Model({(2,): 1.0}, 4.0)}},
        custom_penalty=custom if custom is not None else {"p": {(): Model({(3,): 4.0}, 0.25)}},
        binarizer={}, constraint_expr={}, obj_norm=1.0, const_norm={}, pena_norm={})


def test_keeps_the_very_objects_given_and_takes_keywords_only():
    parts = dict(objective=object(), linear_penalty={}, penalty={}, custom_penalty={}, binarizer={},
                 constraint_expr={}, obj_norm=2.0, const_norm={}, pena_norm={})
    b = PuboBuilder(**parts)
    for name, value in parts.items():
        assert getattr(b, name) is value
    with pytest.raises(TypeError):
        PuboBuilder(*parts.values())


@pytest.mark.parametrize("args, kwargs, coeff, constant", [
    # defaults: multipliers 1.0, Lagrange multipliers 0.0 (their terms stay, with 0.0), weights 1.0
    ((), {}, {(0,): 1.0, (0, 1): 2.0, (1,): 1.0, (1, 2): 3.0, (2,): 1.0, (3,): 4.0},
     0.5 + 1.0 + 4.0 + 0.25),
    (({"c": 2},), {}, {(0,): 1.0, (0, 1): 2.0, (1,): 2.0, (1, 2): 6.0, (2,): 2.0, (3,): 4.0},
     0.5 + 2.0 + 8.0 + 0.25),
    ((), {"lagrange_multipliers": {"c": {(1,): 0.5}}},
     {(0,): 1.0, (0, 1): 2.0, (1,): 1.0, (1, 2): 3.0, (2,): 2.5, (3,): 4.0}, 0.5 + 1.0 + 1.0 + 4.0 + 0.25),
    ((), {"penalty_weights": {"p": np.float64(0.5)}},
     {(0,): 1.0, (0, 1): 2.0, (1,): 1.0, (1, 2): 3.0, (2,): 1.0, (3,): 2.0}, 0.5 + 1.0 + 4.0 + 0.125),
    ((None,), {"lagrange_multipliers": None, "penalty_weights": None},
     {(0,): 1.0, (0, 1): 2.0, (1,): 1.0, (1, 2): 3.0, (2,): 1.0, (3,): 4.0}, 5.75),
])
def test_get_pubo_weights(args, kwargs, coeff, constant):
    got, c = make_builder().get_pubo(*args, **kwargs)
    assert list(got.items()) == list(coeff.items())  # order of first appearance
    assert all(type(v) is float for v in got.values())
    assert c == constant and type(c) is float


def test_terms_accumulate_in_order_and_nothing_is_dropped():
    b = make_builder(objective=Model({(2, 1): 1.0, (5,): 0.0}, 0),
                     linear={"c": {(): Model({(1, 2): -1.0, (1, 1): 2}, 0.0)}},
                     squared={"c": {(): Model({(7,): 1.0}, 0.0)}}, custom={})
    coeff, constant = b.get_pubo(lagrange_multipliers={"c": {(): 1}})
    assert coeff == {(1, 2): 0.0, (5,): 0.0, (1,): 2.0, (7,): 1.0}
    assert list(coeff) == [(1, 2), (5,), (1,), (7,)]
    assert constant == 0.0


@pytest.mark.parametrize("method, key", [("get_pubo", (0, 1)), ("get_qubo", (0, 1)),
                                         ("get_pubo", (1,)), ("get_qubo", (1, 1))])
def test_one_float_object_under_one_key_in_two_models_is_summed(method, key):
    # Models may share value objects (equal coefficients are one object);
    # the second term under a key is added even when it is the object held.
    v = 2.0
    shared = {(0, 1): v, (1,): v}
    b = make_builder(objective=Model(dict(shared), 0.0), linear={}, squared={},
                     custom={"p": {(): Model(dict(shared), 0.0), (1,): Model(dict(shared), 0.0)}})
    coeff, _ = getattr(b, method)()
    assert coeff[key] == 6.0
    assert b.get_bqm().quadratic[(0, 1)] == 6.0


@pytest.mark.parametrize("method, weights", [("get_pubo", None), ("get_qubo", None), ("get_qubo", {"p": 0.5})])
def test_a_key_summed_again_and_again_leaves_the_given_floats_alone(method, weights):
    # A total held by the sum alone is added to in place; any float that a
    # model (or the caller) holds stays as it was, and a second sum is the same.
    v, w = 2.0, 0.25
    b = make_builder(objective=Model({(0, 1): v, (2,): w}, 0.0), linear={}, squared={},
                     custom={"p": {(k,): Model({(0, 1): w, (2,): v, (3,): w}, 0.0) for k in range(4)}})
    before = [(k, x, x.hex()) for m in [b.objective, *b.custom_penalty["p"].values()] for k, x in m.coeff.items()]
    first = getattr(b, method)(penalty_weights=weights)
    after = [(k, x, x.hex()) for m in [b.objective, *b.custom_penalty["p"].values()] for k, x in m.coeff.items()]
    assert after == before and all(x is y for (_, x, _), (_, y, _) in zip(after, before))
    assert v == 2.0 and w == 0.25
    f = 1.0 if weights is None else 0.5
    two = (2,) if method == "get_pubo" else (2, 2)
    assert first[0] == {(0, 1): 2.0 + 4 * f * 0.25, two: 0.25 + 4 * f * 2.0, ((3,) if method == "get_pubo" else (3, 3)): 4 * f * 0.25}
    second = getattr(b, method)(penalty_weights=weights)
    assert [(k, x.hex()) for k, x in second[0].items()] == [(k, x.hex()) for k, x in first[0].items()]


def test_sums_of_int_keys_stay_out_of_the_collector():
    import gc
    for method in ("get_pubo", "get_qubo"):
        coeff, _ = getattr(make_builder(), method)()
        assert not gc.is_tracked(coeff)


@pytest.mark.parametrize("kwargs, exc, words", [
    ({"multipliers": {"d": 1.0}}, ValueError, ["multipliers", "'d'"]),
    ({"lagrange_multipliers": {"d": {}}}, ValueError, ["lagrange_multipliers", "'d'"]),
    ({"lagrange_multipliers": {"c": {(9,): 1.0}}}, ValueError, ["'c'", "(9,)"]),
    ({"penalty_weights": {"q": 1.0}}, ValueError, ["penalty_weights", "'q'"]),
    ({"multipliers": {"c": "1"}}, TypeError, ["multipliers", "'c'", "real number"]),
    ({"multipliers": {"c": 1j}}, TypeError, ["real number"]),
    ({"penalty_weights": {"p": None}}, TypeError, ["real number"]),
    ({"lagrange_multipliers": {"c": {(0,): [1.0]}}}, TypeError, ["real number"]),
    ({"lagrange_multipliers": {"c": 1.0}}, TypeError, ["lagrange_multipliers"]),
    ({"multipliers": [("c", 1.0)]}, TypeError, ["multipliers"]),
])
@pytest.mark.parametrize("method", ["get_pubo", "get_qubo", "get_bqm"])
def test_unknown_labels_and_bad_weights(kwargs, exc, words, method):
    with pytest.raises(exc) as info:
        getattr(make_builder(), method)(**kwargs)
    for word in words:
        assert word in str(info.value)


def test_get_qubo_writes_linear_terms_on_the_diagonal():
    b = make_builder(objective=Model({(3,): 1.5, (4, 2): 2.0, (): 0.25, (3, 3): 1.0}, 1.0),
                     linear={}, squared={}, custom={})
    qubo, constant = b.get_qubo()
    assert list(qubo.items()) == [((3, 3), 2.5), ((2, 4), 2.0)]
    assert constant == 1.25
    assert all(i <= j for i, j in qubo)


def test_degree_above_two_needs_a_reduction():
    b = make_builder(objective=Model({(0,): 1.0, (0, 1, 2): 3.0}, 0.0), linear={}, squared={}, custom={})
    assert b.get_pubo()[0] == {(0,): 1.0, (0, 1, 2): 3.0}
    for method in (b.get_qubo, b.get_bqm):
        with pytest.raises(ValueError) as info:
            method()
        assert "(0, 1, 2)" in str(info.value) and "make_quadratic" in str(info.value)


@pytest.mark.parametrize("key", ["ab", (0, "a"), 5, (1.5,)])
def test_malformed_keys_are_type_errors(key):
    b = make_builder(objective=Model({key: 1.0}, 0.0), linear={}, squared={}, custom={})
    with pytest.raises(TypeError):
        b.get_pubo()


def test_get_bqm_is_the_qubo_model_with_variables_in_order_of_appearance():
    b = make_builder()
    qubo, constant = b.get_qubo({"c": 3.0}, lagrange_multipliers={"c": {(0,): -1.0}})
    bqm = b.get_bqm({"c": 3.0}, lagrange_multipliers={"c": {(0,): -1.0}})
    assert isinstance(bqm, dimod.BinaryQuadraticModel) and bqm.vartype is dimod.BINARY
    assert bqm == dimod.BinaryQuadraticModel.from_qubo(qubo, constant)
    assert list(bqm.variables) == [0, 1, 2, 3]
    shared = make_builder(objective=Model({(1, 0): 1.0, (0,): 2.0}, 0.0),
                          linear={"c": {(): Model({(0, 1): 0.5, (1, 1): 1.0}, 1.0)}},
                          squared={"c": {(): Model({(0, 1): -3.0}, 0.0)}}, custom={})
    qubo, constant = shared.get_qubo(lagrange_multipliers={"c": {(): 2.0}})
    assert qubo == {(0, 1): -1.0, (0, 0): 2.0, (1, 1): 2.0} and constant == 2.0
    assert shared.get_bqm(lagrange_multipliers={"c": {(): 2.0}}) == \
        dimod.BinaryQuadraticModel.from_qubo(qubo, constant)
    big = make_builder(objective=Model({(10**12,): 1.0, (10**12, 3): 2.0, (3,): -1.0}, 0.0),
                       linear={}, squared={}, custom={})
    assert list(big.get_bqm().variables) == [10**12, 3]
    assert big.get_bqm() == dimod.BinaryQuadraticModel.from_qubo(*big.get_qubo())


def _bqm_term_by_term(terms, constant):
    """The dimod model of (key, value) terms added one at a time, in order."""
    bqm = dimod.BinaryQuadraticModel(dimod.BINARY)
    for key, _ in terms:
        for v in sorted(set(key)):
            if v not in bqm.variables:
                bqm.add_variable(v)
    for key, value in terms:
        key = sorted(set(key))
        if len(key) == 1:
            bqm.add_linear(key[0], value)
        elif len(key) == 2:
            bqm.add_quadratic(key[0], key[1], value)
    bqm.offset += constant
    return bqm


def _bits(bqm):
    return (list(bqm.variables), [(v, float(b).hex()) for v, b in bqm.linear.items()],
            [(u, v, float(b).hex()) for u, v, b in bqm.iter_quadratic()],
            [[(u, float(b).hex()) for u, b in bqm.adj[v].items()] for v in bqm.variables],
            float(bqm.offset).hex())


@pytest.mark.parametrize("seed", range(12))
def test_get_bqm_sums_each_pair_in_the_order_its_terms_come(seed):
    # Terms over many variables in any order, pairs repeated in both
    # orientations, zeros of both signs: the model is the one that adding the
    # terms one at a time gives, bias for bias.
    rnd = np.random.default_rng(seed)
    nv = int(rnd.integers(2, 60))

    def model():
        coeff = {}
        for _ in range(int(rnd.integers(0, 150))):
            key = tuple(int(i) * 3 + 1 for i in rnd.integers(0, nv, size=int(rnd.integers(1, 3))))
            coeff[key] = float(rnd.choice([1.0, -1.0, 0.0, -0.0, 0.1, 1e16, rnd.normal()]))
        return Model(coeff, float(rnd.normal()))

    parts = [model() for _ in range(5)]
    b = make_builder(objective=parts[0], linear={"c": {(0,): parts[1]}},
                     squared={"c": {(0,): parts[2], (1,): parts[3]}}, custom={"p": {(): parts[4]}})
    b.linear_penalty["c"][(1,)] = Model({}, 0.0)
    # the linear part's Lagrange multiplier is 0.0 by default: its terms add 0.0 * value
    terms = (list(parts[0].coeff.items()) + [(k, 0.0 * v) for k, v in parts[1].coeff.items()]
             + list(parts[2].coeff.items()) + list(parts[3].coeff.items()) + list(parts[4].coeff.items()))
    constant = parts[0].constant + 0.0 * parts[1].constant + parts[2].constant + parts[3].constant \
        + parts[4].constant
    assert _bits(b.get_bqm()) == _bits(_bqm_term_by_term(terms, constant))


def test_empty_builder():
    b = make_builder(objective=Model({}, 2), linear={}, squared={}, custom={})
    assert b.get_pubo() == ({}, 2.0)
    assert b.get_qubo() == ({}, 2.0)
    bqm = b.get_bqm()
    assert bqm.num_variables == 0 and bqm.offset == 2.0


class Half(float):
    pass


def _sum_term_by_term(builder, qubo, lam, mu):
    """The energy of the builder's parts summed one term at a time."""
    parts = [(builder.objective, 1.0)]
    for label, inner in builder.linear_penalty.items():
        for key, model in inner.items():
            parts += [(model, lam), (builder.penalty[label][key], mu)]
    parts += [(m, 1.0) for inner in builder.custom_penalty.values() for m in inner.values()]
    coeff, constant = {}, 0.0
    for model, w in parts:
        for key, value in model.coeff.items():
            key = tuple(sorted(set(key)))
            if qubo and len(key) == 1:
                key = key * 2
            if qubo and not key:
                constant += w * float(value)
            elif key in coeff:
                coeff[key] = coeff[key] + w * float(value)
            else:
                coeff[key] = w * float(value)
        constant += w * float(model.constant)
    return coeff, constant


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("method", ["get_pubo", "get_qubo"])
def test_sums_match_a_term_by_term_sum(seed, method):
    # Many parts over more variables than any table of keys or ints holds,
    # mixing plain terms (exact floats under ascending int keys) with terms
    # of other kinds under the same keys.
    rng = np.random.default_rng(seed)

    def model():
        coeff = {}
        for _ in range(int(rng.integers(1, 40))):
            i, j = (int(x) for x in rng.integers(0, 3000, 2))
            kind = rng.integers(0, 6)
            key = (i,) if kind == 0 else (j, i) if kind == 1 else (min(i, j), max(i, j))
            value = float(rng.normal()) if kind < 4 else [-0.0, 2, Half(0.5), np.float64(1.5)][rng.integers(0, 4)]
            coeff[key] = value
        return Model(coeff, float(rng.normal()))

    labels = {f"c{k}": {(m,): None for m in range(5)} for k in range(4)}
    b = make_builder(objective=model(),
                     linear={c: {k: model() for k in keys} for c, keys in labels.items()},
                     squared={c: {k: model() for k in keys} for c, keys in labels.items()},
                     custom={"p": {(m,): model() for m in range(5)}})
    for lam, mu in [(0.0, 1.0), (0.5, 3.0)]:
        got, constant = getattr(b, method)(
            {c: mu for c in labels}, lagrange_multipliers={c: {k: lam for k in keys} for c, keys in labels.items()})
        want, want_constant = _sum_term_by_term(b, method == "get_qubo", lam, mu)
        assert [(k, v.hex()) for k, v in got.items()] == [(k, v.hex()) for k, v in want.items()]
        assert all(type(v) is float for v in got.values())
        assert constant.hex() == want_constant.hex()


@pytest.mark.parametrize("method", ["get_pubo", "get_qubo", "get_bqm"])
def test_big_sums_hold_no_reference_to_the_key_ints_once_done(method):
    # A map of more than 2^16 terms makes the table of int values grow (its
    # first entries dropped) and a later, bigger map again.
    ints = [10**6 + k for k in range(600)]
    objective = {(ints[a], ints[b]): 1.0 for a in range(300) for b in range(a + 1, 300) if (a + b) % 2}
    later = {(ints[a], ints[b]): 0.5 for a in range(600) for b in range(a + 1, 600) if (a + 2 * b) % 3}
    later.update({(i,): 2.0 for i in ints})
    b = make_builder(objective=Model(objective, 0.0), linear={}, squared={},
                     custom={"p": {(): Model(later, 0.0)}})
    before = [sys.getrefcount(i) for i in ints]
    result = getattr(b, method)()
    del result
    assert [sys.getrefcount(i) for i in ints] == before


@pytest.mark.parametrize("keys", [
    [(5, 7), (5, 9), (6, 7)],          # summed as it is: the sum starts from a copy
    [(5, 7), (5, 3), (6, 7)],          # the same first int, then a pair out of order
    [(5, 7), (7, 7), (6, 7)],          # a pair of one index
    [(5, 7), (5, 7, 9), (6, 7)],       # a term of degree three
    [(5, 7), (5,), (6, 7)],            # a linear term
])
@pytest.mark.parametrize("method", ["get_pubo", "get_qubo"])
def test_an_objective_of_pairs_is_copied_only_when_every_key_is_summed_as_it_is(keys, method):
    five = 10**6 + 5 - 10**6  # one int object for every key below
    keys = [tuple(five if i == 5 else i for i in k) for k in keys]
    b = make_builder(objective=Model({k: float(n + 1) for n, k in enumerate(keys)}, 0.0),
                     linear={}, squared={"c": {(): Model({(7,): 0.5, (6, 7): 0.25}, 0.0)}}, custom={})
    b.linear_penalty = {"c": {(): Model({}, 0.0)}}
    if method == "get_qubo" and any(len(set(k)) > 2 for k in keys):
        with pytest.raises(ValueError):
            b.get_qubo()
        return
    got, constant = getattr(b, method)()
    want, want_constant = _sum_term_by_term(b, method == "get_qubo", 0.0, 1.0)
    assert [(k, v.hex()) for k, v in got.items()] == [(k, v.hex()) for k, v in want.items()]
    assert constant == want_constant


class DropsTheMap:
    """A value whose conversion empties the map that holds it, its own entry
    (and the only reference to its key) among them."""

    def __init__(self, coeff):
        self.coeff = coeff

    def __float__(self):
        self.coeff.clear()
        return 1.5


@pytest.mark.parametrize("method", ["get_pubo", "get_qubo", "get_bqm"])
def test_a_map_emptied_by_its_own_value_is_refused_without_reading_freed_terms(method):
    for first in (True, False):
        coeff = {}
        if not first:
            coeff[tuple([0])] = 1.0
        coeff[tuple([0, 1])] = DropsTheMap(coeff)
        coeff[tuple([2])] = 2.0
        b = make_builder(objective=Model(coeff, 0.0))
        with pytest.raises(RuntimeError, match="changed size during iteration"):
            getattr(b, method)()


def _one_hot_builder():
    """A transpiled model whose objective and constraint parts are maps the
    transpilation vouches for (exact floats under ascending int keys)."""
    import kalvex as kvx
    from kalvex_transpiler.core import compile_model
    from kalvex_transpiler.core.pubo.for_pubo import transpile_for_pubo

    d = kvx.Placeholder("d", ndim=2)
    n = d.len_at(0)
    x = kvx.BinaryVar("x", shape=(n, n))
    i, j, t = (kvx.Element(name, belong_to=n) for name in "ijt")
    p = kvx.Problem("tour")
    p += kvx.Sum([i, j, t], d[i, j] * x[i, t] * x[j, (t + 1) % n])
    p += kvx.Constraint("row", kvx.Sum(i, x[i, t]) == 1, forall=t)
    p += kvx.Constraint("col", kvx.Sum(t, x[i, t]) == 1, forall=i)
    rng = np.random.default_rng(3)
    return transpile_for_pubo(compile_model(p, {"d": rng.random((4, 4))}, {}))


def _first_squared(b):
    return next(iter(b.penalty["row"].values())).coeff


def _first_linear(b):
    return next(iter(b.linear_penalty["col"].values())).coeff


@pytest.mark.parametrize("change", [
    "none",
    "squared: a value replaced by another float",
    "squared: a value replaced by a float subclass",
    "squared: a value replaced by a numpy float",
    "squared: a key removed",
    "squared: a term of degree three added",
    "squared: a pair key out of order added",
    "linear: a value replaced by an int",
    "linear: a pair added",
    "objective: a value replaced by a numpy float",
    "another transpilation in between",
])
@pytest.mark.parametrize("method", ["get_pubo", "get_qubo"])
def test_parts_changed_after_the_transpilation_are_summed_as_they_are(change, method):
    b = _one_hot_builder()
    sq, lin, obj = _first_squared(b), _first_linear(b), b.objective.coeff
    some_pair = next(k for k in sq if len(k) == 2)
    if change == "squared: a value replaced by another float":
        sq[some_pair] = 0.75
    elif change == "squared: a value replaced by a float subclass":
        sq[some_pair] = Half(0.75)
    elif change == "squared: a value replaced by a numpy float":
        sq[some_pair] = np.float64(0.75)
    elif change == "squared: a key removed":
        del sq[some_pair]
    elif change == "squared: a term of degree three added":
        sq[(0, 1, 2)] = 1.0
    elif change == "squared: a pair key out of order added":
        sq[(9, 2)] = 1.0
    elif change == "linear: a value replaced by an int":
        lin[next(iter(lin))] = 3
    elif change == "linear: a pair added":
        lin[(1, 5)] = 0.5
    elif change == "objective: a value replaced by a numpy float":
        obj[next(iter(obj))] = np.float64(0.5)
    elif change == "another transpilation in between":
        _one_hot_builder()
    parts = [(m.coeff, list(m.coeff.items())) for m in
             [b.objective] + [m for table in (b.linear_penalty, b.penalty) for inner in table.values()
                              for m in inner.values()]]
    for lam, mu in [(0.0, 1.0), (0.5, 2.0)]:
        kwargs = {"lagrange_multipliers": {c: {k: lam for k in inner} for c, inner in b.linear_penalty.items()}}
        if method == "get_qubo" and "degree three" in change:
            with pytest.raises(ValueError, match="degree 3"):
                b.get_qubo({c: mu for c in b.penalty}, **kwargs)
            continue
        got, constant = getattr(b, method)({c: mu for c in b.penalty}, **kwargs)
        want, want_constant = _sum_term_by_term(b, method == "get_qubo", lam, mu)
        assert [(k, v.hex()) for k, v in got.items()] == [(k, v.hex()) for k, v in want.items()]
        assert all(type(v) is float for v in got.values())
        assert constant.hex() == want_constant.hex()
        # The sum is a map of its own: the parts are left as they were.
        assert all(got is not coeff and list(coeff.items()) == items for coeff, items in parts)
