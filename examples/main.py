"""Main job: compiles the example models end to end and prints what came out,
written with the model's own variable names.

    PYTHONPATH=src:. python3 examples/main.py [size]
"""

import sys
import time

from kalvex_transpiler.core import compile_model
from kalvex_transpiler.core.substitute.substitutable_expr import ConstraintKind

from examples import road_cqm
from examples.graph_coloring import graph_coloring_instance, graph_coloring_problem
from examples.knapsack import knapsack_instance, knapsack_problem
from examples.road_mip import run as run_mip_road
from examples.road_pubo import run as run_pubo_road
from examples.tsp import tsp_instance, tsp_problem
from examples.wording import plural

USAGE = """usage: bash scripts/example.sh [size]
  size: a whole number from 1 up (default 10): the number of cities, items
  and graph nodes of the example models"""

SAMPLE_TERMS = 3


def entry_names(var_map):
    """Variable index -> its name with subscripts, e.g. x[0,1]."""
    names = {}
    for label, entries in var_map.var_map.items():
        for subscripts, index in entries.items():
            inner = ",".join(str(s) for s in subscripts)
            names[index] = "%s[%s]" % (label, inner) if subscripts else label
    return names


def number(value):
    return "%.4g" % value if isinstance(value, float) else str(value)


def polynomial(poly, names, limit=SAMPLE_TERMS):
    """The first `limit` terms of a polynomial and its constant, with names."""
    parts = []
    for key, coefficient in list(poly.coeff.items())[:limit]:
        product = "*".join(names[index] for index in key)
        parts.append(product if coefficient == 1 else "%s*%s" % (number(coefficient), product))
    rest = len(poly.coeff) - len(parts)
    if rest:
        parts.append("... and %d more" % rest)
    if poly.constant != 0 or not parts:
        parts.append(number(poly.constant))
    return " + ".join(parts).replace("+ -", "- ")


def describe(title, problem, instance):
    start = time.perf_counter()
    compiled = compile_model(problem, instance)
    elapsed = time.perf_counter() - start
    names = entry_names(compiled.var_map)
    shapes = ", ".join("%s of shape %s" % (name, shape) for name, shape in compiled.deci_var_shape.items())
    print("%s: compiled in %.1f ms" % (title, elapsed * 1e3))
    print("  %s, %s (%s)" % (compiled.sense.name.lower(), plural(compiled.var_map.var_num, "variable"),
                             shapes))
    objective = compiled.objective
    print("  objective: %s of degree <= %d" % (plural(len(objective.coeff), "term"), objective.order))
    print("    %s" % polynomial(objective, names))
    for label, instances in compiled.constraint.items():
        record = compiled.problem.constraints[label]
        relation = "== 0" if record.condition.kind == ConstraintKind.EQUAL else "<= 0"
        elements = [element.name for element, _ in record.forall]
        print("  constraint %r: %s" % (label, plural(len(instances), "instance")))
        for key, poly in list(instances.items())[:2]:
            where = ", ".join("%s=%s" % pair for pair in zip(elements, key))
            print("    %s %s%s" % (polynomial(poly, names), relation, "  for " + where if where else ""))
    for label, instances in compiled.penalty.items():
        print("  penalty %r: %s" % (label, plural(len(instances), "instance")))
    fixed = sum(len(entries) for entries in compiled.data.fixed_variables.values())
    if fixed:
        print("  %s fixed by the constraints" % plural(fixed, "entry", "entries"))
    return compiled


def size_argument(argv):
    """The size given on the command line, or None when it is not usable."""
    if len(argv) > 2:
        return None
    if len(argv) == 1:
        return 10
    try:
        n = int(argv[1])
    except ValueError:
        return None
    return n if n >= 1 else None


def main(argv):
    n = size_argument(argv)
    if n is None:
        print(USAGE, file=sys.stderr)
        return 2
    describe("TSP with %s" % plural(n, "city", "cities"), tsp_problem(), tsp_instance(n))
    describe("knapsack with %s" % plural(n, "item"), knapsack_problem(), knapsack_instance(n))
    describe("graph colouring with %s" % plural(n, "node"), graph_coloring_problem(),
             graph_coloring_instance(n))
    road_cqm.run(n)
    run_mip_road(n)
    run_pubo_road(n)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
