"""One stage of the PUBO road, repeated, for instruction counts: the TSP of
n cities compiled and transpiled, get_qubo and get_bqm called once to warm up,
then the stage `reps` times. Per call = (count with k reps - count with 0) / k:

    PYTHONHASHSEED=0 OPENBLAS_NUM_THREADS=1 valgrind --tool=callgrind \\
        python3 bench/road_stage.py N STAGE K

STAGE: transpile, get_qubo, get_bqm (on the one builder), road_qubo or
road_bqm (transpile then the sum), compile.
"""
import sys

sys.path[:0] = ["src", "."]
from examples.tsp import tsp_instance, tsp_problem  # noqa: E402
from kalvex_transpiler.core import compile_model  # noqa: E402
from kalvex_transpiler.core.pubo.for_pubo import transpile_for_pubo  # noqa: E402

n, stage, reps = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
inst = tsp_instance(n)
c = compile_model(tsp_problem(), inst)
b = transpile_for_pubo(c)
b.get_qubo()
b.get_bqm()
for _ in range(reps):
    if stage == "transpile":
        b = transpile_for_pubo(c)
    elif stage == "get_qubo":
        b.get_qubo()
    elif stage == "get_bqm":
        b.get_bqm()
    elif stage == "road_qubo":
        transpile_for_pubo(c).get_qubo()
    elif stage == "road_bqm":
        transpile_for_pubo(c).get_bqm()
    elif stage == "compile":
        compile_model(tsp_problem(), inst)
