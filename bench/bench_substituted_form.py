"""Micro-benchmark of SubstitutedExpression.add / mul / power.

Run after building the modules in place:
    PYTHONPATH=src python3 bench/bench_substituted_form.py [--quick]

Every case times the native operation and, for comparison, the same algorithm
written in plain Python on a plain record. Receivers are built before the
clock starts (the operations change them in place). The number of terms n is
the size of the result's work: entries merged (add), products formed (mul and
the square of power).
"""

import argparse
import math
import pathlib
import random
import sys
import time

from kalvex_transpiler.core.substitute.substituted_form import SubstitutedExpression

# The plain-Python algorithms are the tests' reference model.
ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "substituted_form"))
import subs_reference as ref  # noqa: E402


def linear(r, n, offset=0, kind=float):
    return {(i + offset,): kind(r.randint(1, 9)) for i in range(n)}


def quadratic(r, n):
    keys = set()
    while len(keys) < n:
        a, b = sorted((r.randrange(4 * n), r.randrange(4 * n)))
        keys.add((a, b))
    return {k: float(r.randint(1, 9)) for k in keys}


def timed(make, op, budget):
    """Seconds per call: repeats on fresh receivers until `budget` seconds pass."""
    total, calls, best = 0.0, 0, math.inf
    while total < budget or calls < 3:
        receiver, other = make()
        t0 = time.perf_counter()
        op(receiver, other)
        dt = time.perf_counter() - t0
        total += dt
        calls += 1
        best = min(best, dt)
    return best


def cases(r, sizes, kind):
    for n in sizes:
        a, b = linear(r, n, kind=kind), linear(r, n, offset=n // 2, kind=kind)
        yield ("add", f"linear {n} + linear {n} (half shared)", n,
               lambda cls, a=a, b=b: (cls(dict(a), 1.5, 1), cls(b, 2.5, 1)),
               lambda s, o: s.add(o), ref.add)
    for n in sizes:
        a, b = quadratic(r, n), linear(r, 2)
        yield ("mul", f"quadratic {n} x (2 terms + c)", 2 * n + 2,
               lambda cls, a=a, b=b: (cls(a, 3.0, 2), cls(b, 2.0, 1)),
               lambda s, o: s.mul(o), ref.mul)
    for n in sizes:
        m = max(1, int(math.isqrt(n)))
        a, b = linear(r, m, kind=kind), linear(r, m, offset=m // 2, kind=kind)
        yield ("mul", f"linear {m} x linear {m}", m * m + 2 * m,
               lambda cls, a=a, b=b: (cls(a, 1.0, 1), cls(b, 2.0, 1)),
               lambda s, o: s.mul(o), ref.mul)
    for n in sizes:
        k = max(1, int((math.isqrt(8 * n + 1) - 1) // 2))  # k(k+1)/2 ~ n products
        a = linear(r, k, kind=kind)
        yield ("power", f"(linear {k} + c) ** 2", k * (k + 1) // 2 + k,
               lambda cls, a=a: (cls(a, 1.0, 1), None),
               lambda s, o: s.power(2), lambda s, o: ref.power(s, 2))
    for n in sizes:
        k = max(1, round(n ** (1 / 3)))
        a = linear(r, k, kind=kind)
        yield ("power", f"(linear {k} + c) ** 3", None,
               lambda cls, a=a: (cls(a, 1.0, 1), None),
               lambda s, o: s.power(3), None)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="smaller sizes, shorter runs")
    ap.add_argument("--int", action="store_true", help="integer coefficients instead of floats")
    ap.add_argument("--no-python", action="store_true", help="skip the plain-Python comparison")
    args = ap.parse_args()
    sizes = [10, 100, 1000, 10_000] if args.quick else [10, 100, 1000, 10_000, 100_000]
    budget = 0.05 if args.quick else 0.3
    kind = int if args.int else float
    r = random.Random(1)
    print(f"python {sys.version.split()[0]}, coefficients {kind.__name__}")
    header = f"{'op':6} {'case':40} {'work':>8} {'native':>11} {'ns/unit':>8} {'python':>11} {'speedup':>8}"
    print(header)
    print("-" * len(header))
    for op, label, work, make, native, python in cases(r, sizes, kind):
        t_native = timed(lambda: make(SubstitutedExpression), native, budget)
        if work is None:
            tmp, _ = make(SubstitutedExpression)
            native(tmp, None)
            work = len(tmp.coeff)
        per = t_native / work * 1e9
        if python is not None and not args.no_python:
            t_py = timed(lambda: make(ref.Poly), python, budget)
            py_text, speed = f"{t_py * 1e6:9.1f}us", f"{t_py / t_native:7.1f}x"
        else:
            py_text, speed = f"{'-':>11}", f"{'-':>8}"
        print(f"{op:6} {label:40} {work:8d} {t_native * 1e6:9.1f}us {per:8.1f} {py_text} {speed}")


if __name__ == "__main__":
    main()
