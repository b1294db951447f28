"""Travelling salesman: visit every city once, one city per time step, and
return to the start, minimising the travelled distance.

x[i, t] = 1 when city i is visited at time step t.
"""

import numpy as np

import kalvex as kvx


def tsp_problem():
    d = kvx.Placeholder("d", ndim=2)  # distance matrix
    n = d.len_at(0)  # number of cities
    x = kvx.BinaryVar("x", shape=(n, n))
    i = kvx.Element("i", belong_to=n)
    j = kvx.Element("j", belong_to=n)
    t = kvx.Element("t", belong_to=n)

    problem = kvx.Problem("tsp")
    problem += kvx.Sum([i, j, t], d[i, j] * x[i, t] * x[j, (t + 1) % n])
    problem += kvx.Constraint("one_city_per_time", kvx.Sum(i, x[i, t]) == 1, forall=t)
    problem += kvx.Constraint("one_time_per_city", kvx.Sum(t, x[i, t]) == 1, forall=i)
    return problem


def tsp_instance(n, seed=0):
    """Euclidean distances between n random points of the unit square."""
    rng = np.random.default_rng(seed)
    points = rng.random((n, 2))
    d = np.linalg.norm(points[:, None, :] - points[None, :, :], axis=-1)
    return {"d": d}
