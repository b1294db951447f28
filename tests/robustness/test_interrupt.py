"""Ctrl-C stops a long compilation within a fraction of a second with
KeyboardInterrupt, and an interrupted compilation leaves nothing behind.

Each test runs a child interpreter (a signal must not reach pytest itself): the
child starts a compilation that takes seconds, SIGINT arrives from a timer, and
the child reports what it saw.  The compilations run in native code from
start to end, so it is the signal flag they poll that stops them."""

import os
import signal
import subprocess
import sys
import time

import pytest

pytestmark = pytest.mark.skipif(not hasattr(signal, "SIGINT") or os.name != "posix",
                                reason="needs POSIX signals")

MODELS = r'''
import kalvex as kvx
import numpy as np

N = kvx.Placeholder("N")
i, j, k = (kvx.Element(name, belong_to=N) for name in "ijk")
x = kvx.BinaryVar("x", shape=(N,))


def model(kind):
    """A model whose compilation takes seconds, and its data."""
    p = kvx.Problem(kind)
    if kind == "fold":  # one objective: sums over 130 ** 3 products
        d = kvx.Placeholder("d", ndim=2)
        n = d.len_at(0)
        y = kvx.BinaryVar("y", shape=(n, n))
        p += kvx.Sum([i, j, k], d[i, j] * y[i, k] * y[j, (k + 1) % n])
        return p, {"d": np.ones((130, 130)), "N": 130}
    if kind == "forall":  # 150 ** 3 small constraint instances
        p += kvx.Constraint("c", x[i] + x[j] <= 1, forall=[i, j, (k, i + j + k > 0)])
    else:  # a fixable constraint over 150 ** 3 combinations
        p += kvx.Constraint("f", x[i] == 1, forall=[i, j, (k, i + j + k > 0)])
        p += x[0]
    return p, {"N": 150}
'''

INTERRUPTED_ONCE = MODELS + r'''
import gc, signal, sys, time
from kalvex_transpiler.core import compile_model

# A child started from a background job inherits SIGINT ignored: take the
# interpreter's own handler back so that Ctrl-C is seen as a user's would be.
signal.signal(signal.SIGINT, signal.default_int_handler)

problem, data = model(sys.argv[1])
print("start", flush=True)
start = time.perf_counter()
try:
    compile_model(problem, data)
except KeyboardInterrupt:
    print("interrupted gc=%s" % gc.isenabled(), flush=True)
else:
    print("finished after %.1f s" % (time.perf_counter() - start), flush=True)
'''

INTERRUPTED_OFTEN = MODELS + r'''
import gc, signal, sys, tracemalloc
from kalvex_transpiler.core import compile_model

problem, data = model(sys.argv[1])
counts = (sys.getrefcount(problem), sys.getrefcount(data), sys.getrefcount(data["N"]))
# The kernel's timer raises KeyboardInterrupt as Ctrl-C does (a thread could not
# run while the compilation holds the interpreter).
signal.signal(signal.SIGALRM, signal.default_int_handler)


def interrupted(delay):
    signal.setitimer(signal.ITIMER_REAL, delay)
    try:
        compile_model(problem, data)
    except KeyboardInterrupt:
        return True
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
    return False


assert all(interrupted(0.05) for _ in range(3))
gc.collect()
tracemalloc.start()
before = tracemalloc.get_traced_memory()[0]
assert all(interrupted(0.02 + 0.01 * (n % 5)) for n in range(20))
gc.collect()
grown = tracemalloc.get_traced_memory()[0] - before
after = (sys.getrefcount(problem), sys.getrefcount(data), sys.getrefcount(data["N"]))
print("grown %d refcounts %s gc=%s" % (grown, counts == after, gc.isenabled()), flush=True)
'''


def _child(code, kind):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    return subprocess.Popen([sys.executable, "-c", code, kind], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env)


@pytest.mark.parametrize("kind", ["fold", "forall", "fixing"])
def test_ctrl_c_stops_a_long_compilation(kind):
    proc = _child(INTERRUPTED_ONCE, kind)
    try:
        assert proc.stdout.readline() == "start\n"
        time.sleep(0.3)
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=120)
        waited = time.monotonic() - sent
    finally:
        proc.kill()
        proc.wait()
    assert out == "interrupted gc=True\n", (out, err)
    assert waited < 1.0


@pytest.mark.parametrize("kind", ["fold", "forall", "fixing"])
def test_interrupted_compilations_leave_nothing_behind(kind):
    proc = _child(INTERRUPTED_OFTEN, kind)
    try:
        out, err = proc.communicate(timeout=120)
    finally:
        proc.kill()
        proc.wait()
    assert proc.returncode == 0, err
    words = out.split()
    assert words[0] == "grown" and int(words[1]) < 64 * 1024, out
    assert words[2:] == ["refcounts", "True", "gc=True"], out
