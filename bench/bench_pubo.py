"""The two hot operations of the PUBO path, with their targets:

- IntegerEncoder.encode of a knapsack objective sum_i v[i] * y[i] over N
  integer variables 0..15 (4 bits each), plus a capacity-like quadratic term
  over the first few: target N = 10**5 in under 0.5 s (encoder built fresh,
  so every variable is encoded at its first use);
- binary_multiply_reduction of the square of a linear sum over K variables
  (the map a squared constraint hands to the reduction: keys (i, j) and
  (i, i), the latter falling onto the linear keys), about M = K * (K + 3) / 2
  keys: target M = 10**6 in under 0.3 s; also timed on M random keys of one
  to three indices in any order (most of them need a new reduced key).

Prints the best of a few runs of each.

    PYTHONPATH=src python3 bench/bench_pubo.py [N] [M] [repeats]
"""

import math
import random
import sys
import time

from kalvex_transpiler.core import VariableMap
from kalvex_transpiler.core.pubo.integer_coding import IntegerEncoder, LogEncoder
from kalvex_transpiler.core.substitute import SubstitutedExpression

try:
    from kalvex_transpiler.core.pubo.binarize import binary_multiply_reduction
except ImportError:  # built without the binarize module
    binary_multiply_reduction = None


def knapsack(n):
    vm = VariableMap({}, 0, {})
    for i in range(n):
        vm.add_int_variable(label="y", subscripts=(i,), lower=0, upper=15)
    rnd = random.Random(1)
    coeff = {(i,): float(rnd.randrange(1, 100)) for i in range(n)}
    for i in range(min(n, 50)):
        coeff[(i, (i + 1) % n)] = -1.0
    return vm, coeff


def squared_sum(m):
    k = math.ceil(((9 + 8 * m) ** 0.5 - 3) / 2)
    poly = SubstitutedExpression({(i,): float(i % 7 + 1) for i in range(k)}, -3.0, 1)
    poly.power(2)
    return poly.coeff


def random_keys(m):
    rnd = random.Random(2)
    coeff = {}
    n = max(m // 4, 2)
    while len(coeff) < m:
        r = rnd.random()
        if r < 0.4:
            key = (rnd.randrange(n),)
        elif r < 0.8:
            a, b = rnd.randrange(n), rnd.randrange(n)
            key = (a, b)
        else:
            key = (rnd.randrange(n), rnd.randrange(n), rnd.randrange(n))
        coeff[key] = rnd.choice([1.0, -2.5, 3])
    return coeff


def best(fn, repeats):
    """Best wall-clock time of `repeats` runs (and the processor time of that run,
    which a busy machine disturbs less)."""
    runs = []
    for _ in range(repeats):
        t, c = time.perf_counter(), time.process_time()
        fn()
        runs.append((time.perf_counter() - t, time.process_time() - c))
    return min(runs)


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    m = int(sys.argv[2]) if len(sys.argv) > 2 else 1_000_000
    repeats = int(sys.argv[3]) if len(sys.argv) > 3 else 3

    vm, coeff = knapsack(n)

    def encode():
        enc = IntegerEncoder(vm, {"y": LogEncoder()})
        new, _ = enc.encode(coeff, 0.0)
        assert len(enc.encoded_int) == n and enc.var_num == 5 * n

    print("encode knapsack N=%d: %.3f s (cpu %.3f s; target < 0.5 s at N=10**5)" % ((n,) + best(encode, repeats)))

    if binary_multiply_reduction is not None:
        square = squared_sum(m)
        t = best(lambda: binary_multiply_reduction(square), repeats)
        print("binary_multiply_reduction, squared sum, M=%d: %.3f s (cpu %.3f s; target < 0.3 s at M=10**6)"
              % ((len(square),) + t))
        mixed = random_keys(m)
        t = best(lambda: binary_multiply_reduction(mixed), repeats)
        print("binary_multiply_reduction, random keys, M=%d: %.3f s (cpu %.3f s)" % ((len(mixed),) + t))


if __name__ == "__main__":
    main()
