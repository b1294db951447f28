"""Graph colouring through dimod's constrained quadratic model: compile,
transpile to a ConstrainedQuadraticModel, turn it into a binary quadratic
model, sample it by simulated annealing, map the samples back, mark the
feasible ones and decode them into a kalvex SampleSet.

    PYTHONPATH=src:. python3 examples/road_cqm.py [n]
"""

import sys
import time

import dimod
from dwave.samplers import SimulatedAnnealingSampler

from kalvex_transpiler.core import compile_model
from kalvex_transpiler.core.dimod.for_dimod import transpile_for_dimod_cqm

from examples.graph_coloring import graph_coloring_instance, graph_coloring_problem


def run(n, num_reads=50, seed=1):
    """Colours a random graph of n vertices; returns the decoded SampleSet."""
    times = {}
    clock = time.perf_counter()

    def stage(name):
        nonlocal clock
        now = time.perf_counter()
        times[name] = now - clock
        clock = now

    compiled = compile_model(graph_coloring_problem(), graph_coloring_instance(n))
    stage("compile")
    builder = transpile_for_dimod_cqm(compiled)
    cqm = builder.get_model()
    stage("transpile")
    bqm, invert = dimod.cqm_to_bqm(cqm)
    stage("to BQM")
    response = SimulatedAnnealingSampler().sample(bqm, num_reads=num_reads, seed=seed)
    stage("anneal")
    samples = dimod.SampleSet.from_samples_cqm([invert(s) for s in response.samples()], cqm)
    stage("map back")
    result = builder.decode_from_cqm_result(samples)
    stage("decode")

    print(f"graph colouring with {n} nodes through the CQM:")
    print(f"  CQM: {len(cqm.variables)} variables, {len(cqm.constraints)} constraints, "
          f"{cqm.objective.num_interactions} objective interactions; "
          f"BQM: {bqm.num_variables} variables, {bqm.num_interactions} interactions")
    print("  time: " + ", ".join(f"{name} {seconds * 1e3:.1f} ms" for name, seconds in times.items()))
    evaluation = result.evaluation
    feasible = [i for i, ok in enumerate(samples.record.is_feasible) if ok]
    print(f"  {len(feasible)} of {len(samples)} samples feasible")
    if feasible:
        best = min(feasible, key=lambda i: evaluation.objective[i])
        violations = {label: values[best] for label, values in evaluation.constraint_violations.items()}
        (vertices, colours), _, shape = result.record.solution["x"][best]
        colouring = dict(sorted(zip(vertices, colours)))
        print(f"  best feasible: objective {evaluation.objective[best]} (edges with one colour at both ends), "
              f"violations {violations}")
        shown = dict(list(colouring.items())[:20])
        more = " ..." if len(colouring) > len(shown) else ""
        print(f"  colours of the {shape[0]} vertices: {shown}{more}")
    return result


if __name__ == "__main__":
    run(int(sys.argv[1]) if len(sys.argv) > 1 else 10)
