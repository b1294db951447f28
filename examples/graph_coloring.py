"""Graph colouring: give every vertex one of K colours and minimise the number
of edges whose two ends share a colour.

A is the adjacency matrix; x[u, k] = 1 when vertex u has colour k. Each edge
is counted once through the condition u < w inside the sum.
"""

import numpy as np

import kalvex as kvx


def graph_coloring_problem():
    A = kvx.Placeholder("A", ndim=2)  # adjacency matrix
    K = kvx.Placeholder("K")  # number of colours
    V = A.len_at(0)  # number of vertices
    x = kvx.BinaryVar("x", shape=(V, K))
    u = kvx.Element("u", belong_to=V)
    w = kvx.Element("w", belong_to=V)
    k = kvx.Element("k", belong_to=K)

    problem = kvx.Problem("graph_coloring")
    problem += kvx.Sum([k, u, (w, (u < w) & (A[u, w] > 0))], x[u, k] * x[w, k])
    problem += kvx.Constraint("one_colour", kvx.Sum(k, x[u, k]) == 1, forall=u)
    return problem


def graph_coloring_instance(n_vertices, n_colours=3, edge_probability=0.3, seed=0):
    """A random undirected graph without loops, as a symmetric 0/1 matrix."""
    rng = np.random.default_rng(seed)
    upper = np.triu(rng.random((n_vertices, n_vertices)) < edge_probability, k=1)
    adjacency = (upper | upper.T).astype(int)
    return {"A": adjacency, "K": n_colours}
