"""Exhaustive checks of the solver roads on small random models.

Every model comes from the oracle's random generator, compiled; it is kept when
every assignment of its own variables, and every bit of its PUBO (encoding and
slack bits included), can be enumerated.  What a road gives is compared with
values computed here, independently of the transpilers:

* the objective, constraint and penalty values at every assignment come from the
  oracle (`evaluate_problem`), which walks the modeling-layer trees itself;
* the binary polynomial of each of them over the model's bits (binary variables
  and the integers' encoding bits) is recovered from those values by the Moebius
  transform, which gives the unique multilinear coefficients, so the normalising
  factor and the least value of the variable part (the slack range) come from
  the values too, not from the transpiler's maps;
* the PUBO energy is evaluated term by term over every bit assignment with numpy.

Only three things are read from the transpiler's output: the encoding of each
integer (checked to cover exactly its range), which bits are slack bits of which
constraint instance, and the emptiness of a model's map (a map of zero
coefficients and an empty one give the same values but are normalised apart).
"""

import copy
import itertools
import math
import warnings

import numpy as np

from kalvex_transpiler.core import compile_model
from kvx_oracle import OracleError, Unsupported, evaluate_problem
from oracle_check import EXPECTED_ERRORS
from oracle_models import ModelGen, random_chooser

STATS = {"models": 0, "pubo_models": 0, "assignments": 0, "bit_assignments": 0, "values": 0,
         "optima": 0, "exact_optima": 0, "cqm_models": 0, "mip_models": 0, "round_trips": 0, "unsatisfiable": 0, "cbc_false_optimal": 0}

TOL = 1e-7


def close(a, b, scale=1.0):
    return abs(a - b) <= TOL * max(1.0, abs(a), abs(b), scale)


class Small:
    """A compiled small model and its model domain evaluated by the oracle."""

    def __init__(self, seed, model, compiled):
        self.seed = seed
        self.model = model
        self.compiled = compiled
        vm = compiled.var_map
        self.entries = []  # (label, subscripts, index, values)
        for label, inner in vm.var_map.items():
            bounds = vm.integer_bound.get(label)
            for subs, index in inner.items():
                if bounds is None:
                    values = (0, 1)
                else:
                    b = bounds[subs]
                    values = tuple(range(int(b.lower), int(b.upper) + 1))
                self.entries.append((label, subs, index, values))
        self._cache = {}

    def domain_size(self):
        return math.prod(len(v) for *_, v in self.entries)

    def oracle(self, x):
        """Oracle values at x, a tuple of one value per entry."""
        hit = self._cache.get(x)
        if hit is None:
            values = {(label, subs): v for (label, subs, _, _), v in zip(self.entries, x)}
            assign = lambda label, subs: values.get((label, tuple(subs)), 0)  # noqa: E731
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", RuntimeWarning)
                hit = evaluate_problem(self.model.problem, self.model.instance, assign,
                                       self.model.fixed_variables)
            self._cache[x] = hit
        return hit

    def kinds(self):
        return {label: self.compiled.problem.constraints[label].condition.kind.name
                for label in self.compiled.constraint}

    def violation(self, result):
        """label -> violation, as the oracle's values give it."""
        out = {}
        for label, kind in self.kinds().items():
            values = result.constraint.get(label, {})
            out[label] = sum(abs(v) if kind == "EQUAL" else max(v, 0.0) for v in values.values())
        return out

    def feasible(self, result, tol=1e-9):
        return all(v <= tol for v in self.violation(result).values())

    def sign(self):
        return -1 if self.compiled.sense.name == "MAXIMIZE" else 1


def small_models(seeds, max_domain=256):
    """Small models of the random generator, compiled; the oracle must evaluate them."""
    for seed in seeds:
        model = ModelGen(random_chooser(seed), max_depth=2).model()
        if any(getattr(v, "dtype", None) == np.float32 for v in model.instance.values()):
            continue  # the oracle keeps single precision where compilation widens
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            try:
                compiled = compile_model(model.problem, model.instance, copy.deepcopy(model.fixed_variables))
            except EXPECTED_ERRORS:
                continue
        small = Small(seed, model, compiled)
        polys = [compiled.objective] + [p for inner in compiled.constraint.values() for p in inner.values()] \
            + [p for inner in compiled.penalty.values() for p in inner.values()]
        if any(np.ndim(p.constant) for p in polys):
            continue  # an array constant (a whole array read as a number) is no solver input
        if not small.entries or small.domain_size() > max_domain:
            continue
        try:
            first = small.oracle(tuple(v[0] for *_, v in small.entries))
        except (OracleError, Unsupported):
            continue
        values = [first.objective] + [v for inner in first.constraint.values() for v in inner.values()] \
            + [v for inner in first.penalty.values() for v in inner.values()]
        if not all(isinstance(v, (int, float, np.integer, np.floating)) and np.isfinite(v) for v in values):
            continue  # complex or infinite data: no solver takes it
        yield small


def moebius(f):
    """Multilinear coefficients of the function f over n bits (f indexed by the
    bit pattern, bit i of the index is variable i)."""
    c = np.array(f, dtype=float)
    n = int(round(math.log2(len(c))))
    for i in range(n):
        c = c.reshape(-1, 2, 1 << i)
        c[:, 1, :] -= c[:, 0, :]
        c = c.reshape(-1)
    return c


def bit_table(n):
    """Every pattern of n bits: an array of shape (2**n, n), row r holding r's bits."""
    r = np.arange(1 << n, dtype=np.int64)
    return ((r[:, None] >> np.arange(n)) & 1).astype(np.int8)


def energy(poly, constant, columns, table):
    """Value of a polynomial over bit indices at every row of the table."""
    e = np.full(table.shape[0], float(constant))
    for key, coeff in poly.items():
        term = np.full(table.shape[0], float(coeff))
        for index in key:
            term = term * table[:, columns[index]]
        e += term
    return e


def assert_round_trip(small, rows, xs, label_values):
    """The record `rows` (label -> sparse solutions) gives back the assignments xs
    on the entries that label_values names (entry position -> True)."""
    for k, x in enumerate(xs):
        got = {}
        for label, triples in rows.items():
            indices, values, _ = triples[k]
            for pos, value in zip(zip(*indices) if indices else [()] * len(values), values):
                got[(label, tuple(pos))] = value
        for pos, (label, subs, _, _) in enumerate(small.entries):
            if pos in label_values:
                fixed = small.compiled.data.fixed_variables.get(label, {})
                assert subs not in fixed
                assert got.get((label, subs), 0) == x[pos], (small.seed, label, subs)
        STATS["round_trips"] += 1


def brute_optimum(small):
    """(best objective over the feasible assignments or None, feasible xs)."""
    feasible = []
    for x in itertools.product(*[v for *_, v in small.entries]):
        result = small.oracle(x)
        if small.feasible(result):
            feasible.append(x)
    if not feasible:
        return None, feasible
    objectives = [float(small.oracle(x).objective) for x in feasible]
    return (max(objectives) if small.sign() < 0 else min(objectives)), feasible


# ---------------------------------------------------------------------- PUBO
def _norm(maxabs, constant, empty):
    """The factor a binary model is divided by: its largest coefficient
    magnitude, or its constant when that is larger; 0.0 (not divided) for an
    empty map or a zero factor."""
    if empty:
        return 0.0
    norm = maxabs if maxabs > constant else constant
    return 0.0 if norm == 0 else norm


class _Poly:
    """A polynomial's values over the model's bits, and what the Moebius
    transform of those values says about its binary form."""

    def __init__(self, values, normalize, empty):
        self.f = np.asarray(values, dtype=float)
        coef = moebius(self.f)
        scale = 1.0 + float(np.max(np.abs(self.f)))
        coef[np.abs(coef) < 1e-9 * scale] = 0.0
        self.c0 = float(self.f[0])
        rest = coef[1:]
        self.maxabs = float(np.max(np.abs(rest))) if rest.size else 0.0
        self.negative = float(np.sum(rest[rest < 0]))
        self.factor = _norm(self.maxabs, self.c0, empty) if normalize else 1.0
        self.div = self.factor if self.factor != 0 else 1.0


class PuboCase:
    """One transpilation of a small model and everything enumerated about it."""

    def __init__(self, small, builder, method, max_bits=16, max_model_bits=12):
        self.small, self.builder, self.method = small, builder, method
        compiled = small.compiled
        bounds = compiled.var_map.integer_bound
        encoders = list({id(e): e for e in builder.binarizer.values()}.values())
        assert len(encoders) <= 1
        self.encoded = dict(encoders[0].encoded_int) if encoders else {}
        self.model_bits = [index for label, _, index, _ in small.entries if label not in bounds]
        for bits, _ in self.encoded.values():
            self.model_bits += [b for (b,) in bits]
        known = set(self.model_bits)
        # slack bits per constraint instance: the indices of its squared part that
        # are no variable of the model
        self.slack = {}
        for label, inner in builder.penalty.items():
            for key, part in inner.items():
                found = sorted({i for k in part.coeff for i in k if i not in known})
                self.slack[(label, key)] = found
        self.slack_bits = [b for bits in self.slack.values() for b in bits]
        self.ok = (len(self.model_bits) <= max_model_bits
                   and len(self.model_bits) + len(self.slack_bits) <= max_bits)

    def enumerate(self):
        """Oracle values at every pattern of the model's bits."""
        small = self.small
        bm = len(self.model_bits)
        col = {b: j for j, b in enumerate(self.model_bits)}
        table = bit_table(bm)
        columns = []
        for label, subs, index, values in small.entries:
            if index in self.encoded:
                bits, offset = self.encoded[index]
                # the encoding reaches exactly the variable's range
                reach = {offset + sum(c * z for c, z in zip(bits.values(), p))
                         for p in itertools.product((0, 1), repeat=len(bits))}
                assert reach == set(values), (small.seed, label, subs, reach, values)
                v = np.full(len(table), offset, dtype=np.int64)
                for (b,), c in bits.items():
                    v = v + c * table[:, col[b]]
            elif index in col:
                v = table[:, col[index]].astype(np.int64)
            else:  # an integer no polynomial holds: any value of its range
                v = np.full(len(table), values[0], dtype=np.int64)
            columns.append(v)
        self.xs = [tuple(int(c[r]) for c in columns) for r in range(len(table))]
        self.results = [small.oracle(x) for x in self.xs]
        self.decodable = {pos for pos, (label, _, index, _) in enumerate(small.entries)
                          if index in self.encoded or index in col}
        STATS["bit_assignments"] += len(self.xs)

    def parts(self, normalize):
        """Per assignment of the model's bits: the objective part, the constraint
        parts per instance (unit weight, linear and squared) and the penalty
        parts per instance, all computed from the oracle's values."""
        small, builder = self.small, self.builder
        sign = small.sign()
        obj = _Poly([float(r.objective) for r in self.results], normalize, not builder.objective.coeff)
        assert close(obj.factor, builder.obj_norm), (obj.factor, builder.obj_norm)
        self.objective_part = (sign * (obj.f - obj.c0) + obj.c0) / obj.div
        kinds = small.kinds()
        self.linear, self.squared = {}, {}
        # an inequality whose bound lies below the least value of its variable
        # part holds nowhere; its slack step is negative and the square is zero
        # at that least value
        self.unsatisfiable = False
        for label, inner in builder.penalty.items():
            for key in inner:
                g = _Poly([float(r.constraint[label][key]) for r in self.results], normalize,
                          not inner[key].coeff)
                assert close(g.factor, builder.const_norm[label][key])
                gn, c0n, lower = g.f / g.div, g.c0 / g.div, g.negative / g.div
                augmented = self.method == "AugmentedLagrangian"
                self.linear[(label, key)] = gn if augmented else np.zeros(len(gn))
                if not augmented and kinds[label] != "EQUAL":
                    # the least square over the slack grid: the slack bits take
                    # multiples of the step from 0 up to the room the inequality leaves
                    b = len(self.slack[(label, key)])
                    variable = gn - c0n - lower
                    if -c0n < lower - 1e-9:
                        self.unsatisfiable = True
                    if b == 0:
                        self.squared[(label, key)] = np.full(len(gn), lower * lower)
                    else:
                        step = (-c0n - lower) / ((1 << b) - 1)
                        grid = step * np.arange(1 << b)
                        self.squared[(label, key)] = np.min((variable[:, None] - grid[None, :]) ** 2, axis=1)
                else:
                    self.squared[(label, key)] = gn * gn
        self.custom = {}
        for label, inner in builder.custom_penalty.items():
            for key in inner:
                p = _Poly([float(r.penalty[label][key]) for r in self.results], normalize, not inner[key].coeff)
                assert close(p.factor, builder.pena_norm[label][key])
                self.custom[(label, key)] = p.f / p.div

    def expected(self, multipliers, lagrange, weights):
        total = self.objective_part.copy()
        for (label, key), sq in self.squared.items():
            total += multipliers.get(label, 1.0) * sq
            total += lagrange.get(label, {}).get(key, 0.0) * self.linear[(label, key)]
        for (label, key), part in self.custom.items():
            total += weights.get(label, 1.0) * part
        return total

    def energies(self, multipliers, lagrange, weights):
        """PUBO energy at every bit pattern: rows = model-bit patterns, columns =
        slack-bit patterns."""
        coeff, constant = self.builder.get_pubo(multipliers, lagrange_multipliers=lagrange,
                                                penalty_weights=weights)
        order = self.slack_bits + self.model_bits
        columns = {b: j for j, b in enumerate(order)}
        assert all(i in columns for key in coeff for i in key)
        table = bit_table(len(order))
        e = energy(coeff, constant, columns, table)
        return e.reshape(1 << len(self.model_bits), 1 << len(self.slack_bits))
