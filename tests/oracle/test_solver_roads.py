"""The solver roads checked exhaustively on small random models (see
road_check.py for what is independent of what):

(a) with multipliers large enough, the least PUBO energy over every bit
    assignment decodes to the best assignment among those the relaxation
    represents without penalty, and, where that set is the feasible set of the
    model and the model has no custom penalty, to the brute-force optimum;
(b) at every assignment of the model's bits, the least energy over the slack
    bits equals the normalised objective plus the weighted penalties computed
    from the oracle's values, under random weights and both relaxations;
(c) dimod's exact CQM solver and CBC find the brute-force optimum, and every
    decoded sample agrees with the oracle on objective and violations;
(d) decoding gives back the assignment that was encoded, on every road.

Seeds are fixed; KVX_HYPOTHESIS_PROFILE=long runs many more models.
"""

import os
import random
import warnings

import dimod
import mip
import numpy as np
import pytest

from kalvex_transpiler.core.dimod.for_dimod import transpile_for_dimod_cqm
from kalvex_transpiler.core.mip.for_mip import transpile_for_mip
from kalvex_transpiler.core.pubo.for_pubo import RelaxationMethod, transpile_for_pubo
from kalvex_transpiler.core.pubo.unbinarize import decode_from_dict_binary_result
from road_check import STATS, PuboCase, assert_round_trip, brute_optimum, close, small_models

LONG = os.environ.get("KVX_HYPOTHESIS_PROFILE", "default") == "long"
SEEDS = range(20000 if LONG else 2500)
_MODELS = []


def models():
    if not _MODELS:
        _MODELS.extend(small_models(SEEDS))
        STATS["models"] = len(_MODELS)
    return _MODELS


def _snapshot(compiled):
    polys = [compiled.objective] + [p for inner in compiled.constraint.values() for p in inner.values()] \
        + [p for inner in compiled.penalty.values() for p in inner.values()]
    return [(dict(p.coeff), repr(p.constant)) for p in polys], repr(compiled.var_map.var_map), compiled.var_map.var_num


def _record_violations(evaluation, row):
    return {label: values[row] for label, values in evaluation.constraint_violations.items()}


def _agree(small, evaluation, rows, xs, violations=True):
    """The decoded evaluation agrees with the oracle at every row."""
    for row, x in zip(rows, xs):
        expected = small.oracle(x)
        assert close(float(evaluation.objective[row]), float(expected.objective)), (small.seed, row)
        if not violations:
            STATS["values"] += 1
            continue
        want = small.violation(expected)
        got = _record_violations(evaluation, row)
        assert set(got) == set(want)
        for label in want:
            assert close(float(got[label]), want[label]), (small.seed, label, got[label], want[label])
        STATS["values"] += 1 + len(want)


@pytest.mark.parametrize("method", list(RelaxationMethod))
@pytest.mark.parametrize("normalize", [True, False])
def test_pubo_energy_and_optimum_exhaustively(method, normalize):
    rng = random.Random(hash((method.value, normalize)) & 0xFFFF)
    checked = 0
    for small in models():
        before = _snapshot(small.compiled)
        builder = transpile_for_pubo(small.compiled, normalize=normalize, relax_method=method)
        assert _snapshot(small.compiled) == before  # the compiled instance is only read
        case = PuboCase(small, builder, method.value)
        if not case.ok:
            continue
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            case.enumerate()
            case.parts(normalize)
        checked += 1
        STATS["pubo_models"] += 1

        # (b) random weights, every pattern of the model's bits
        labels = list(builder.penalty)
        multipliers = {label: rng.choice([0.5, 1.0, 2.5, 4.0]) for label in labels}
        lagrange = {label: {key: rng.choice([-1.0, 0.0, 0.75]) for key in inner}
                    for label, inner in builder.penalty.items()}
        weights = {label: rng.choice([0.5, 1.0, 2.0]) for label in builder.custom_penalty}
        best = case.energies(multipliers, lagrange, weights).min(axis=1)
        want = case.expected(multipliers, lagrange, weights)
        scale = float(np.max(np.abs(want))) if want.size else 1.0
        assert np.allclose(best, want, rtol=1e-7, atol=1e-7 * max(1.0, scale)), small.seed
        STATS["assignments"] += len(best)
        STATS["values"] += len(best)

        # (d) every pattern of the model's bits decodes to its assignment, and the
        # decoded evaluation agrees with the oracle
        samples = [{b: int((r >> j) & 1) for j, b in enumerate(case.model_bits)} for r in range(len(case.xs))]
        for sample in samples:
            sample.update({b: 1 for b in case.slack_bits})  # bits the decoder must drop
        result = decode_from_dict_binary_result(samples, builder.binarizer, small.compiled)
        assert_round_trip(small, result.record.solution, case.xs, case.decodable)
        _agree(small, result.evaluation, range(len(case.xs)), case.xs)

        # (a) multipliers large enough
        unit = sum(case.squared.values(), np.zeros(len(case.xs)))
        base = case.expected({label: 0.0 for label in labels}, {}, {})
        zero = unit <= 1e-9
        if case.unsatisfiable:
            assert brute_optimum(small)[0] is None
            STATS["unsatisfiable"] += 1
            continue
        for r in np.flatnonzero(zero):  # what costs nothing is feasible
            assert small.feasible(case.results[r], tol=1e-6), small.seed
        if not zero.any():
            continue
        positive = unit[~zero]
        big = 1.0 + 2.0 * (np.ptp(base) + 1.0) / (positive.min() if positive.size else 1.0)
        table = case.energies({label: big for label in labels}, {}, {})
        r, s = np.unravel_index(np.argmin(table), table.shape)
        assert zero[r] and close(base[r], base[zero].min(), scale=np.ptp(base)), small.seed
        sample = {b: int((r >> j) & 1) for j, b in enumerate(case.model_bits)}
        sample.update({b: int((s >> j) & 1) for j, b in enumerate(case.slack_bits)})
        result = decode_from_dict_binary_result([sample], builder.binarizer, small.compiled)
        assert all(v == [0.0] or v == [0] for v in result.evaluation.constraint_violations.values())
        _agree(small, result.evaluation, [0], [case.xs[r]])
        STATS["optima"] += 1
        optimum, feasible = brute_optimum(small)
        if not builder.custom_penalty and {case.xs[k] for k in np.flatnonzero(zero)} == set(feasible):
            assert close(float(result.evaluation.objective[0]), optimum), (small.seed, optimum)
            STATS["exact_optima"] += 1
    assert checked >= (200 if LONG else 40)


def _linear(compiled):
    polys = [compiled.objective] + [p for inner in compiled.constraint.values() for p in inner.values()]
    return all(len(key) <= 1 for p in polys for key in p.coeff) and \
        all(np.ndim(p.constant) == 0 for p in polys)


def _quadratic(compiled):
    polys = [compiled.objective] + [p for inner in compiled.constraint.values() for p in inner.values()] \
        + [p for inner in compiled.penalty.values() for p in inner.values()]
    return all(len(key) <= 2 for p in polys for key in p.coeff) and \
        all(np.ndim(p.constant) == 0 for p in polys)


def _xs_of(small, solution, rows):
    xs = []
    for row in rows:
        values = {}
        for label, triples in solution.items():
            indices, vals, _ = triples[row]
            for pos, value in zip(zip(*indices) if indices else [()] * len(vals), vals):
                values[(label, tuple(pos))] = value
        xs.append(tuple(values.get((label, subs), 0) for label, subs, _, _ in small.entries))
    return xs


def test_cqm_exact_solver_and_decoding_exhaustively():
    checked = 0
    for small in models():
        if not _quadratic(small.compiled) or small.domain_size() > 128:
            continue
        builder = transpile_for_dimod_cqm(small.compiled)
        cqm = builder.get_model()
        if not cqm.variables:
            continue  # the exact solver's sample set of no variable has no feasibility column
        sampleset = dimod.ExactCQMSolver().sample_cqm(cqm)
        result = builder.decode_from_cqm_result(sampleset)
        rows = range(len(sampleset))
        xs = _xs_of(small, result.record.solution, rows)
        # (d) the decoded record holds the solver's own sample
        for row, sample in enumerate(sampleset.samples(sorted_by=None)):
            sample = dict(sample)
            for pos, (label, subs, _, _) in enumerate(small.entries):
                if (label, subs) in sample:
                    assert xs[row][pos] == sample[(label, subs)]
            STATS["round_trips"] += 1
        # dimod counts a constraint without variables as satisfied whatever its
        # constant, and the decoder takes dimod's feasibility for zero violations
        constant_only = any(not p.coeff for inner in small.compiled.constraint.values() for p in inner.values())
        _agree(small, result.evaluation, rows, xs, violations=not constant_only)
        optimum, feasible = brute_optimum(small)
        ok = list(sampleset.record.is_feasible)
        if constant_only:
            ok = [small.feasible(small.oracle(x)) for x in xs]
        if optimum is not None:
            objectives = [float(result.evaluation.objective[row]) for row in rows if ok[row]]
            found = max(objectives) if small.sign() < 0 else min(objectives)
            assert close(found, optimum), (small.seed, found, optimum)
        STATS["assignments"] += len(sampleset)
        STATS["cqm_models"] += 1
        checked += 1
    assert checked >= (100 if LONG else 20)


def test_cbc_and_mip_decoding_exhaustively():
    checked = 0
    for small in models():
        if not _linear(small.compiled):
            continue
        builder = transpile_for_mip(small.compiled)
        model = builder.get_model()
        model.verbose = 0
        status = model.optimize()
        optimum, feasible = brute_optimum(small)
        if optimum is None and status == mip.OptimizationStatus.OPTIMAL:
            # CBC now and then calls a model optimal whose binary variable must
            # equal a fraction (x == 0.5 beside an unrelated row); its solution
            # then violates that row, which the oracle sees
            result = builder.decode_from_mip(status, model)
            (x,) = _xs_of(small, result.record.solution, [0])
            assert not small.feasible(small.oracle(tuple(int(round(v)) for v in x)), tol=1e-6), small.seed
            STATS["cbc_false_optimal"] += 1
        elif optimum is None:
            assert status in (mip.OptimizationStatus.INFEASIBLE, mip.OptimizationStatus.INT_INFEASIBLE)
        else:
            assert status == mip.OptimizationStatus.OPTIMAL, small.seed
            result = builder.decode_from_mip(status, model)
            (x,) = _xs_of(small, result.record.solution, [0])
            x = tuple(int(round(v)) for v in x)
            truth = small.oracle(x)
            assert small.feasible(truth, tol=1e-6)
            assert close(float(truth.objective), optimum), (small.seed, float(truth.objective), optimum)
            assert close(float(result.evaluation.objective[0]), optimum), \
                (small.seed, result.evaluation.objective, optimum)
        # (d) feasible assignments of the domain, fixed in the real model through
        # its variables' bounds and solved again, decode back to themselves and
        # to the oracle's values
        where = {(label, subs): pos for pos, (label, subs, _, _) in enumerate(small.entries)}
        columns = {}
        for var in model.vars:
            label, *rest = var.name.split("_")
            columns[var] = where[(label, tuple(int(p) for p in rest) if rest and rest[0] != "" else ())]
        xs = sorted(feasible)[:2]
        for x in xs:
            for var, pos in columns.items():
                var.lb = var.ub = x[pos]
            assert model.optimize() == mip.OptimizationStatus.OPTIMAL, small.seed
            result = builder.decode_from_mip(mip.OptimizationStatus.FEASIBLE, model)
            assert_round_trip(small, result.record.solution, [x], set(where.values()))
            _agree(small, result.evaluation, range(1), [x])
        STATS["mip_models"] += 1
        checked += 1
    assert checked >= (100 if LONG else 20)
