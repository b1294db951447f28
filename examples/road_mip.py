"""The mip road: the knapsack example (integer variables) compiled, built into
a mip model, solved by CBC and decoded back into a sample set.

    PYTHONPATH=src:. python3 examples/road_mip.py [n]
"""

import sys

from kalvex_transpiler.core import compile_model
from kalvex_transpiler.core.mip.for_mip import transpile_for_mip

from examples.knapsack import knapsack_instance, knapsack_problem
from examples.stages import Stages
from examples.wording import plural


def run(n):
    stages = Stages()
    stage = stages.run
    instance = knapsack_instance(n)
    compiled = stage("compile", lambda: compile_model(knapsack_problem(), instance))
    builder = stage("transpile", lambda: transpile_for_mip(compiled))
    model = builder.get_model()
    model.verbose = 0  # keep the solver quiet
    status = stage("solve", model.optimize)
    sampleset = stage("decode", lambda: builder.decode_from_mip(status, model))

    print(f"mip road, knapsack with {plural(n, 'item')}: {plural(model.num_cols, 'variable')}, "
          f"{plural(model.num_rows, 'constraint')}, {plural(model.num_nz, 'non-zero')}; "
          f"status {status.name}")
    print(f"  {stages}")
    evaluation = sampleset.evaluation
    if not evaluation.objective:
        print("  no solution")
        return sampleset
    best = max(range(len(evaluation.objective)), key=evaluation.objective.__getitem__)
    indices, values, shape = sampleset.record.solution["x"][best]
    violations = {label: v[best] for label, v in evaluation.constraint_violations.items()}
    shown = ", ".join(f"x[{i}]={v:g}" for i, v in list(zip(indices[0], values))[:8])
    more = f" ... ({len(values)} non-zero)" if len(values) > 8 else ""
    print(f"  best of {plural(len(evaluation.objective), 'sample')}: objective {evaluation.objective[best]:g}, "
          f"violations {violations}")
    print(f"  x (shape {shape}): {shown or 'all 0'}{more}")
    return sampleset


if __name__ == "__main__":
    run(int(sys.argv[1]) if len(sys.argv) > 1 else 10)
