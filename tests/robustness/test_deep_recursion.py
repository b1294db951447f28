"""A deep tree gives RecursionError, never a crash: native recursion is bounded
by the C stack actually left, not only by the interpreter's recursion limit
(which a user may raise far past what the stack holds, and which says nothing
about a thread started with a small stack).

Each setting runs in a child interpreter, so a crash fails its test instead of
killing the run."""

import json
import os
import subprocess
import sys

import pytest

CHILD = r"""
import json, sys, threading
import kalvex as kvx
from kalvex_transpiler.core import InstanceValues, VariableMap, compile_model
from kalvex_transpiler.core.compile.unfold_forall import unfold_forall
from kalvex_transpiler.core.substitute import substitutable_expr as se

where, limit, depth = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])


def kvx_chain(n):
    e = kvx.NumberLit(1)
    for _ in range(n):
        e = kvx.AddOp([e, 1])
    return e


def node_chain(n):
    node = se.Number(1)
    for _ in range(n):
        node = se.MultipleOperator([node], kind=se.MultipleOpeKind.ADD)
    return node


def sum_chain(n):
    # Sums over one value each, nested: each inner sum runs straight into
    # the outermost one's accumulator.
    node = se.Number(1)
    for _ in range(n):
        node = se.FoldOperator(se.Element("e", se.Number(0), se.Number(1)), se.TrueCondition(),
                               node, se.FoldOpeKind.SUM)
    return node


def compile_chain(n):
    problem = kvx.Problem("p")
    problem += kvx_chain(n)
    return compile_model(problem, {})


CASES = {
    "compile": lambda: compile_chain(depth),
    "substitute": lambda: node_chain(depth).substitute(VariableMap({}, 0, {}),
                                                       InstanceValues({}, {}, [])),
    "nested_sums": lambda: sum_chain(depth).substitute(VariableMap({}, 0, {}),
                                                       InstanceValues({}, {}, [], indices={})),
    "extract": lambda: node_chain(depth).extract(lambda node: True),
    "str": lambda: str(node_chain(depth)),
    # One level of the expansion per element of the forall list.
    "forall": lambda: unfold_forall(
        [(se.Element("e%d" % k, se.Number(0), se.Number(1)), se.TrueCondition())
         for k in range(depth)], InstanceValues({}, {}, [], indices={})),
}

out = {}


def run():
    sys.setrecursionlimit(limit)
    for name, case in CASES.items():
        print("START", name, flush=True)
        try:
            case()
            out[name] = "ok"
        except RecursionError as exc:
            out[name] = "RecursionError: " + str(exc)
        except Exception as exc:
            out[name] = "%s: %s" % (type(exc).__name__, str(exc)[:200])


if where == "main":
    run()
else:
    threading.stack_size(int(where))
    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
print("RESULT " + json.dumps(out))
"""

SMALL_STACK = 256 * 1024


@pytest.mark.parametrize("where", ["main", str(SMALL_STACK)], ids=["main_thread", "small_stack"])
@pytest.mark.parametrize("limit, depth", [(None, 5000), (20000, 15000), (50000, 40000),
                                          (10 ** 6, 200000)],
                         ids=["default_limit", "limit_20000", "limit_50000", "limit_1e6"])
def test_deep_trees_raise_recursion_error(where, limit, depth):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    limit = limit or sys.getrecursionlimit()
    proc = subprocess.run([sys.executable, "-c", CHILD, where, str(limit), str(depth)],
                          capture_output=True, text=True, env=env, timeout=600)
    started = [line[6:] for line in proc.stdout.splitlines() if line.startswith("START ")]
    results = [line[7:] for line in proc.stdout.splitlines() if line.startswith("RESULT ")]
    assert results, "the child died in case %r (exit code %s):\n%s" % (
        started[-1] if started else None, proc.returncode, proc.stderr[-2000:])
    outcomes = json.loads(results[0])
    assert len(outcomes) == 6
    for name, outcome in outcomes.items():
        # Where the stack holds the whole tree the case may succeed (the
        # forall levels do not count against the interpreter's limit).
        ok = outcome == "ok" and (limit > depth or name == "forall")
        assert ok or outcome.startswith("RecursionError: maximum recursion depth exceeded"), (
            name, outcome)


def test_a_raised_limit_still_lets_deep_trees_compile():
    # The stack guard leaves room: a tree the stack holds compiles (2000
    # levels, past the default limit, fit also with a sanitizer's big frames).
    code = ("import sys, kalvex as kvx\n"
            "from kalvex_transpiler.core import compile_model\n"
            "sys.setrecursionlimit(100000)\n"
            "e = kvx.NumberLit(1)\n"
            "for _ in range(2000): e = kvx.AddOp([e, 1])\n"
            "p = kvx.Problem('p'); p += e\n"
            "print(compile_model(p, {}).objective.constant)\n")
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env,
                          timeout=600)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert float(proc.stdout.split()[-1]) == 2001
