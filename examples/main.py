"""Main job: compiles the example models end to end and prints what came out.

    PYTHONPATH=src:. python3 examples/main.py [n]
"""

import sys
import time

from kalvex_transpiler.core import compile_model

from examples import road_cqm
from examples.graph_coloring import graph_coloring_instance, graph_coloring_problem
from examples.knapsack import knapsack_instance, knapsack_problem
from examples.road_mip import run as run_mip_road
from examples.road_pubo import run as run_pubo_road
from examples.tsp import tsp_instance, tsp_problem


def describe(title, problem, instance):
    start = time.perf_counter()
    compiled = compile_model(problem, instance)
    elapsed = time.perf_counter() - start
    objective = compiled.objective
    print(f"{title}: compiled in {elapsed * 1e3:.1f} ms")
    print(f"  sense {compiled.sense.name}, {compiled.var_map.var_num} variables, "
          f"shapes {compiled.deci_var_shape}")
    print(f"  objective: {len(objective.coeff)} monomials of degree <= {objective.order}, "
          f"constant {objective.constant}")
    for (key, value) in list(objective.coeff.items())[:3]:
        print(f"    {key}: {value}")
    for label, instances in compiled.constraint.items():
        first_key, first = next(iter(instances.items()))
        print(f"  constraint {label!r}: {len(instances)} instances; forall {first_key}: "
              f"{len(first.coeff)} monomials, constant {first.constant}")
    for label, instances in compiled.penalty.items():
        print(f"  penalty {label!r}: {len(instances)} instances")
    return compiled


def main(argv):
    n = int(argv[1]) if len(argv) > 1 else 10
    describe(f"TSP with {n} cities", tsp_problem(), tsp_instance(n))
    describe(f"knapsack with {n} items", knapsack_problem(), knapsack_instance(n))
    describe(f"graph colouring with {n} nodes", graph_coloring_problem(),
             graph_coloring_instance(n))
    road_cqm.run(n)
    run_mip_road(n)
    run_pubo_road(n)


if __name__ == "__main__":
    main(sys.argv)
