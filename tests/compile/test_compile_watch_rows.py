"""Jagged rows read once amid a compile stay read only while no Python code
runs: code that changes a row between two passes over the rows is seen."""
import copy

import numpy as np
import pytest

import kalvex as kvx
from kalvex_transpiler.core import compile_model


def conflict_model():
    S = kvx.Placeholder("S", ndim=2)
    w = kvx.Placeholder("w", ndim=1)
    jobs = S.len_at(0)
    x = kvx.BinaryVar("x", shape=(jobs, 12))
    j = kvx.Element("j", belong_to=jobs)
    j2 = kvx.Element("j2", belong_to=jobs)
    s = kvx.Element("s", belong_to=S[j])
    s2 = kvx.Element("s2", belong_to=S[j2])
    p = kvx.Problem("rows")
    p += kvx.Sum([j, s, j2, (s2, (j < j2) & (s2 == s))], w[j] * w[j2] * x[j, s] * x[j2, s2])
    return p


def rows(jobs=40):
    rng = np.random.default_rng(3)
    return [sorted(rng.choice(12, size=int(rng.integers(2, 6)), replace=False).tolist())
            for _ in range(jobs)]


class Acting(int):
    """An int whose product runs `act` (code of the caller's amid a compile)."""

    def __new__(cls, value, act):
        self = super().__new__(cls, value)
        self.act = act
        return self

    def __mul__(self, other):
        self.act()
        return int(self) * other

    __rmul__ = __mul__


def new_value(row):
    return next(v for v in range(12) if v not in row)


# Each changes the last row, which the first kept term's pass has not read yet.
CHANGES = {
    "entry set": lambda S: S[-1].__setitem__(0, new_value(S[-1])),
    "entry added": lambda S: S[-1].append(new_value(S[-1])),
    "row replaced": lambda S: S.__setitem__(-1, [new_value(S[-1]), 11 - new_value(S[-1])]),
    "entries gone": lambda S: S[-1].__delitem__(slice(1, None)),
    "nothing": lambda S: None,
}


@pytest.mark.parametrize("change", sorted(CHANGES))
def test_a_row_changed_between_two_passes_is_read_again(change):
    S = rows()
    acts = []

    def act():
        acts.append(1)
        if len(acts) == 1:
            CHANGES[change](S)

    weights = [int(v) for v in np.random.default_rng(4).integers(1, 5, len(S))]
    w = np.empty(len(S), dtype=object)  # kept as these objects by the instance data
    w[:] = [Acting(v, act) for v in weights]
    got = compile_model(conflict_model(), {"S": S, "w": w}).objective
    # The rows as changed, from the start: the change comes before any pass reads them.
    expected = compile_model(conflict_model(), {"S": copy.deepcopy(S), "w": np.array(weights)})
    assert len(acts) > 1
    assert got.coeff == expected.objective.coeff
    if change != "nothing":
        before = compile_model(conflict_model(), {"S": rows(), "w": np.array(weights)})
        assert before.objective.coeff != got.coeff  # the change shows in the output
