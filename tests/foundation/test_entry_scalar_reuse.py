"""A product such as w[j] * w[k] * x[j] * y[k] over int64 data drops the
scalars of its two factors as soon as their product is formed, and those
scalars may be handed out again for the next entries read. Any scalar that
someone still holds (a coefficient of an earlier result, a factor that is a
coefficient itself, a value the caller keeps) must never change, and every
coefficient keeps numpy's own value and class."""

import numpy as np
import pytest

import kalvex as kvx
from kalvex_transpiler.core import compile_model


def problem(form):
    w = kvx.Placeholder("w", ndim=1)
    n = w.len_at(0)
    x = kvx.BinaryVar("x", shape=(n,))
    y = kvx.BinaryVar("y", shape=(n,))
    j = kvx.Element("j", belong_to=n)
    k = kvx.Element("k", belong_to=n)
    operand = {
        "one factor": w[j] * x[j] * y[k],
        "two factors": w[j] * w[k] * x[j] * y[k],
        "three factors": w[j] * w[k] * w[j] * x[j] * y[k],
    }[form]
    p = kvx.Problem(form)
    p += kvx.Sum([j, k], operand)
    return p


FORMS = ["one factor", "two factors", "three factors"]


def expected(form, w):
    factor = {"one factor": lambda a, b: a,
              "two factors": lambda a, b: a * b,
              "three factors": lambda a, b: a * b * a}[form]
    return [factor(w[j], w[k]) for j in range(len(w)) for k in range(len(w))]


def coefficients(compiled, w):
    """The coefficients in (j, k) order, read through the variable map."""
    xs, ys = compiled.var_map.var_map["x"], compiled.var_map.var_map["y"]
    coeff = compiled.objective.coeff
    n = len(w)
    return [coeff[tuple(sorted((xs[(j,)], ys[(k,)])))] for j in range(n) for k in range(n)]


def nonzero(rng, bound, n):
    """Ints without a zero (a zero factor leaves no term)."""
    return rng.integers(1, bound, n) * rng.choice([-1, 1], n)


def state(values):
    return [(type(v), np.asarray(v).tobytes()) for v in values]


@pytest.mark.parametrize("held_form", FORMS)
@pytest.mark.parametrize("later_form", FORMS)
def test_held_scalars_never_change(held_form, later_form):
    rng = np.random.default_rng(len(held_form) * 31 + len(later_form))
    w = nonzero(rng, 50, 7)
    first = compile_model(problem(held_form), {"w": w})
    held = coefficients(first, w)
    before = state(held)
    # values the caller keeps, read from arrays of the same dtype
    kept = [w[i] for i in range(len(w))]
    kept_before = state(kept)
    for seed in range(4):
        later_w = nonzero(np.random.default_rng(seed), 10 ** 6, 9)
        later = compile_model(problem(later_form), {"w": later_w})
        got = coefficients(later, later_w)
        assert state(got) == state(expected(later_form, [np.int64(v) for v in later_w]))
        # no object stands for two coefficients
        assert len({id(v) for v in later.objective.coeff.values()}) == len(later.objective.coeff)
    assert state(held) == before
    assert state(kept) == kept_before
    assert state(held) == state(expected(held_form, [np.int64(v) for v in w]))


@pytest.mark.parametrize("dtype", [np.float64, np.int32, np.int64])
def test_other_dtypes_keep_their_own_scalars(dtype):
    w = (np.arange(6) * 7 - (11.5 if dtype is np.float64 else 11)).astype(dtype)
    compiled = compile_model(problem("two factors"), {"w": w})
    got = coefficients(compiled, w)
    assert state(got) == state(expected("two factors", [w[i] for i in range(len(w))]))
