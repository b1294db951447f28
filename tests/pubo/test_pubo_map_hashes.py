"""The maps along the PUBO road are filled with the hashes their keys already
have (read from the map they come from, or computed from the key's ints) and
their index keys are left out of the collector. A hash stored wrong would
leave a key that an equal key made afresh cannot find; a tracked key would
make the collector traverse every map holding it."""

import gc

import numpy as np
import pytest

import kalvex as kvx
from kalvex_transpiler.core import compile_model
from kalvex_transpiler.core.pubo.for_pubo import transpile_for_pubo


def assignment(sense=kvx.ProblemSense.MINIMIZE):
    """A one-hot assignment with weights: pairs and singles in the objective,
    squares of weighted rows, an integer variable and a custom penalty."""
    w = kvx.Placeholder("w", ndim=2)
    n = w.len_at(0)
    x = kvx.BinaryVar("x", shape=(n, n))
    y = kvx.IntegerVar("y", lower_bound=0, upper_bound=5)
    i = kvx.Element("i", belong_to=n)
    j = kvx.Element("j", belong_to=n)
    t = kvx.Element("t", belong_to=n)
    p = kvx.Problem("assign", sense=sense)
    p += kvx.Sum([i, j, t], w[i, j] * x[i, t] * x[j, (t + 1) % n]) + kvx.Sum(i, w[i, i] * x[i, i]) + 2 * y
    p += kvx.Constraint("row", kvx.Sum(t, w[i, t] * x[i, t]) == 1, forall=i)
    p += kvx.Constraint("col", kvx.Sum(i, x[i, t]) == 1, forall=t)
    p += kvx.Constraint("cap", kvx.Sum(i, x[i, 0]) + y <= 4)
    p += kvx.CustomPenaltyTerm("pen", x[0, 0] * x[1, 1])
    return p


def weights(n):
    rng = np.random.default_rng(3)
    return {"w": rng.random((n, n)) + 0.5}


def maps_along_the_road(n, sense):
    compiled = compile_model(assignment(sense), weights(n))
    builder = transpile_for_pubo(compiled)
    maps = [("compiled objective", compiled.objective.coeff), ("builder objective", builder.objective.coeff)]
    for table, name in ((compiled.constraint, "constraint"), (compiled.penalty, "penalty")):
        maps += [(f"{name} {label}{key}", poly.coeff)
                 for label, instances in table.items() for key, poly in instances.items()]
    for table, name in ((builder.penalty, "squared"), (builder.linear_penalty, "linear"),
                        (builder.custom_penalty, "custom")):
        maps += [(f"{name} {label}{key}", model.coeff)
                 for label, instances in table.items() for key, model in instances.items()]
    maps.append(("qubo", builder.get_qubo()[0]))
    maps.append(("qubo weighted", builder.get_qubo({"row": 3.0}, lagrange_multipliers={"col": {(0,): 0.5}})[0]))
    maps.append(("pubo", builder.get_pubo()[0]))
    maps.append(("pubo weighted", builder.get_pubo(penalty_weights={"pen": 2.5})[0]))
    return maps


@pytest.mark.parametrize("n", [3, 17])  # 17: indices past the interpreter's cached small ints
@pytest.mark.parametrize("sense", [kvx.ProblemSense.MINIMIZE, kvx.ProblemSense.MAXIMIZE])
def test_every_key_is_found_by_an_equal_fresh_key(n, sense):
    for what, coeff in maps_along_the_road(n, sense):
        assert coeff, what
        for key, value in coeff.items():
            fresh = tuple(int(str(e)) for e in key)  # new int objects, a new tuple, hashed anew
            assert fresh is not key
            assert fresh in coeff and coeff[fresh] is value, (what, key)


def test_the_maps_of_index_keys_stay_out_of_the_collector():
    for what, coeff in maps_along_the_road(17, kvx.ProblemSense.MINIMIZE):
        assert not gc.is_tracked(coeff), what
        assert not any(gc.is_tracked(key) for key in coeff), what
