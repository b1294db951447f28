"""The PUBO road: the TSP example compiled, turned into a PUBO with its
constraints as squared penalties, solved by simulated annealing and decoded
back into a sample set.

    PYTHONPATH=src:. python3 examples/road_pubo.py [n]
"""

import sys

import dimod
from dwave.samplers import SimulatedAnnealingSampler

from kalvex_transpiler.core import compile_model
from kalvex_transpiler.core.pubo.for_pubo import transpile_for_pubo
from kalvex_transpiler.core.pubo.sambrel_decode import decode_from_sambrel

from examples.stages import Stages
from examples.tsp import tsp_instance, tsp_problem
from examples.wording import plural

# Weight of each squared constraint penalty against the normalised distances:
# leaving a city out or visiting it twice must cost more than any detour saves.
PENALTY_WEIGHT = 2.0
READS = 200
BATCHES = 10


def anneal(bqm, reads=READS, batches=BATCHES, seed=0):
    """Simulated annealing in batches, showing progress after each batch."""
    sampler = SimulatedAnnealingSampler()
    per_batch = max(1, reads // batches)
    parts = []
    done = 0
    tty = sys.stdout.isatty()
    while done < reads:
        count = min(per_batch, reads - done)
        parts.append(sampler.sample(bqm, num_reads=count, seed=seed + len(parts)))
        done += count
        if tty:
            print(f"\r  annealing: {done}/{reads} reads", end="", flush=True)
    if tty:
        print("\r" + " " * 40 + "\r", end="")
    return dimod.concatenate(parts)


def tour(solution, n):
    """The city at each time step from x's sparse solution (None where a step
    has no city or several)."""
    (cities, steps), _, _ = solution
    at = {}
    for city, step in zip(cities, steps):
        at.setdefault(step, []).append(city)
    return [at[t][0] if len(at.get(t, ())) == 1 else None for t in range(n)]


def run(n):
    stages = Stages()
    stage = stages.run
    instance = tsp_instance(n)
    compiled = stage("compile", lambda: compile_model(tsp_problem(), instance))
    builder = stage("transpile", lambda: transpile_for_pubo(compiled))
    weights = {label: PENALTY_WEIGHT for label in compiled.constraint}
    bqm = stage("get_bqm", lambda: builder.get_bqm(multipliers=weights))
    response = stage("solve", lambda: anneal(bqm))
    sampleset = stage("decode", lambda: decode_from_sambrel(response, builder, compiled))

    print(f"PUBO road, TSP with {plural(n, 'city', 'cities')}: "
          f"{plural(compiled.var_map.var_num, 'variable')}, "
          f"{plural(len(bqm.variables), 'binary variable')} and "
          f"{plural(len(bqm.quadratic), 'quadratic term')} in the model; "
          f"{plural(len(response), 'annealing read')}")
    print(f"  {stages}")
    evaluation = sampleset.evaluation
    violations = evaluation.constraint_violations
    count = len(evaluation.objective)
    feasible = [k for k in range(count) if all(v[k] == 0 for v in violations.values())]
    print(f"  feasible samples: {len(feasible)} of {count}")
    if feasible:
        best = min(feasible, key=evaluation.objective.__getitem__)
        what = "best feasible"
    else:
        best = min(range(count), key=lambda k: sum(v[k] for v in violations.values()))
        what = "no feasible sample; least violating"
    broken = {label: v[best] for label, v in violations.items()}
    print(f"  {what}: tour length {evaluation.objective[best]:.4f} "
          f"(energy {evaluation.energy[best]:.4f}), violations {broken}")
    print(f"  tour: {tour(sampleset.record.solution['x'][best], n)}")
    return sampleset


if __name__ == "__main__":
    run(int(sys.argv[1]) if len(sys.argv) > 1 else 10)
