"""Bounded knapsack: take up to U copies of each item, maximising the total
value while the total weight stays within the capacity W.

x[i] is the number of copies of item i that are taken.
"""

import numpy as np

import kalvex as kvx


def knapsack_problem():
    v = kvx.Placeholder("v", ndim=1)  # value of each item
    w = kvx.Placeholder("w", ndim=1)  # weight of each item
    W = kvx.Placeholder("W")  # capacity
    U = kvx.Placeholder("U")  # copies available of each item
    n = v.len_at(0)
    x = kvx.IntegerVar("x", shape=(n,), lower_bound=0, upper_bound=U)
    i = kvx.Element("i", belong_to=n)

    problem = kvx.Problem("knapsack", sense=kvx.ProblemSense.MAXIMIZE)
    problem += kvx.Sum(i, v[i] * x[i])
    problem += kvx.Constraint("capacity", kvx.Sum(i, w[i] * x[i]) <= W)
    return problem


def knapsack_instance(n, seed=0):
    """n items with integer values and weights; the capacity holds about a
    third of one copy of everything."""
    rng = np.random.default_rng(seed)
    v = rng.integers(1, 20, size=n)
    w = rng.integers(1, 10, size=n)
    return {"v": v, "w": w, "W": int(w.sum()) // 3, "U": 3}
