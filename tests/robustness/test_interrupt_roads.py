"""Ctrl-C in the middle of a long PUBO transpilation, a long energy sum or a
long decoding stops it within a fraction of a second with KeyboardInterrupt,
and leaves nothing behind that a later call could see: the compiled instance
and the builder are as they were, the next call gives what an uninterrupted one
gives, and memory stays flat.  As in test_interrupt.py, a child interpreter is
interrupted by a timer (the work runs in native code, which polls the signal
flag)."""

import os
import signal
import subprocess
import sys

import pytest

pytestmark = pytest.mark.skipif(not hasattr(signal, "SIGINT") or os.name != "posix",
                                reason="needs POSIX signals")

CHILD = r'''
import gc, signal, sys, time, tracemalloc
import kalvex as kvx
from kalvex_transpiler.core import compile_model
from kalvex_transpiler.core.decode import evaluate
from kalvex_transpiler.core.pubo.for_pubo import RelaxationMethod, transpile_for_pubo
from kalvex_transpiler.core.pubo.unbinarize import decode_from_dict_binary_result

N = kvx.Placeholder("N")
i = kvx.Element("i", belong_to=N)
x = kvx.BinaryVar("x", shape=(N,))
y = kvx.IntegerVar("y", shape=(N,), lower_bound=0, upper_bound=5)
kind = sys.argv[1]
p = kvx.Problem("long")
if kind == "square":  # one inequality of 1500 terms, squared with slack bits
    p += kvx.Sum(i, x[i])
    p += kvx.Constraint("c", kvx.Sum(i, (i % 7 + 1) * x[i]) <= 3)
    compiled, method = compile_model(p, {"N": 1500}), RelaxationMethod.SquaredPenalty
else:  # integers encoded in bits, their sum squared
    p += kvx.Sum(i, x[i] * y[i])
    p += kvx.Constraint("c", kvx.Sum(i, y[i]) == 3)
    compiled, method = compile_model(p, {"N": 600}), RelaxationMethod.AugmentedLagrangian


def state():
    polys = [compiled.objective] + [q for inner in compiled.constraint.values() for q in inner.values()]
    return [(dict(q.coeff), q.constant) for q in polys], compiled.var_map.var_num, \
        {k: dict(v) for k, v in compiled.var_map.var_map.items()}


def transpile(schemes):
    return transpile_for_pubo(compiled, relax_method=method, integer_encoders=schemes)


signal.signal(signal.SIGALRM, signal.default_int_handler)


def interrupted(work, delay):
    signal.setitimer(signal.ITIMER_REAL, delay)
    start = time.perf_counter()
    try:
        work()
    except KeyboardInterrupt:
        return time.perf_counter() - start
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
    raise AssertionError("finished before the interrupt")


before = state()
builder = transpile({})
energy = builder.get_pubo()
bits = builder.binarizer and next(iter(builder.binarizer.values())).var_num
samples = [{k: (k + s) % 2 for k in range(compiled.var_map.var_num)} for s in range(3000)]
decoded = decode_from_dict_binary_result(samples[:3], builder.binarizer, compiled)

late = []
for work in (lambda: transpile({}), builder.get_pubo, lambda: evaluate(samples, compiled),
             lambda: decode_from_dict_binary_result(samples, builder.binarizer, compiled)):
    late += [interrupted(work, delay) - delay for delay in (0.02, 0.05)]
schemes = {}
late.append(interrupted(lambda: transpile(schemes), 0.05) - 0.05)
assert max(late) < 0.5, late
assert state() == before  # the compiled instance is as it was
# the caller's map holds the default scheme, complete, and serves a later call
assert list(schemes) == list(compiled.var_map.integer_bound)
again = transpile(schemes)
assert again.get_pubo() == energy and builder.get_pubo() == energy
assert (again.binarizer and next(iter(again.binarizer.values())).var_num) == bits
assert decode_from_dict_binary_result(samples[:3], builder.binarizer, compiled) == decoded

gc.collect()
tracemalloc.start()
base = tracemalloc.get_traced_memory()[0]
for n in range(10):
    interrupted(lambda: transpile({}), 0.02 + 0.01 * (n % 4))
    interrupted(builder.get_pubo, 0.02 + 0.01 * (n % 3))
gc.collect()
grown = tracemalloc.get_traced_memory()[0] - base
print("ok grown %d late %.3f" % (grown, max(late)), flush=True)
'''


@pytest.mark.parametrize("kind", ["square", "integers"])
def test_interrupted_pubo_road_leaves_nothing_behind(kind):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    proc = subprocess.run([sys.executable, "-c", CHILD, kind], capture_output=True, text=True, env=env,
                          timeout=300)
    assert proc.returncode == 0, proc.stderr[-3000:]
    words = proc.stdout.split()
    assert words[:2] == ["ok", "grown"] and int(words[2]) < 256 * 1024, proc.stdout
