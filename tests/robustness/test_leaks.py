"""Memory stays flat over thousands of compilations, successful and failing.

After a warm-up (caches, interned names, free lists), the loop runs N more
times and the growth of three measures must stay within a small allowance:
the memory traced by tracemalloc (every Python allocation), the number of
blocks the interpreter has handed out (sys.getallocatedblocks, which counts
objects and sees a reference leak of any object) and the resident set size
(which also sees allocations of the C++ code outside the interpreter's
allocator).  A leak of a single small object per compilation shows in all of
the first two as N objects.
"""

import gc
import math
import os
import sys
import tracemalloc
from pathlib import Path

import numpy as np
import pytest

import kalvex as kvx
from kalvex_transpiler.core import VariableMap, compile_model
from kalvex_transpiler.core.compile.compile_fragment import compile_fragment
from kalvex_transpiler.core.decode import dict_to_record, evaluate
from kalvex_transpiler.core.decode.evaluate import eval_constraint
from kalvex_transpiler.core.substitute import SubstitutedExpression
from kalvex_transpiler.core.substitute.substitutable_lowering import convert_to_substitutable
from kalvex_transpiler.exceptions import SubstituteError

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "oracle"))
sys.path.insert(0, str(Path(__file__).resolve().parent))
from oracle_models import ModelGen, random_chooser  # noqa: E402

# Under a sanitizer build (scripts/sanitize.sh) the loops are slower: fewer rounds.
# There the interpreter allocates with malloc, so sys.getallocatedblocks() stays 0
# and tracemalloc alone counts.
SLOW = "asan" in os.environ.get("LD_PRELOAD", "")
ROUNDS = 300 if SLOW else 2000


def _rss():
    try:
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
    except (OSError, ValueError):
        return 0


def _measure(work, rounds, warmup=100):
    """(traced bytes, blocks, rss bytes) grown over `rounds` calls of work(k) after a warm-up."""
    for k in range(warmup):
        work(k)
    gc.collect()
    tracemalloc.start()
    try:
        for k in range(warmup):  # warm the traced allocator too
            work(k)
        gc.collect()
        traced0 = tracemalloc.get_traced_memory()[0]
        blocks0 = sys.getallocatedblocks()
        rss0 = _rss()
        for k in range(rounds):
            work(k)
        gc.collect()
        traced = tracemalloc.get_traced_memory()[0] - traced0
        blocks = sys.getallocatedblocks() - blocks0
        rss = _rss() - rss0
    finally:
        tracemalloc.stop()
    return traced, blocks, rss


def _assert_flat(name, grown, rounds, rss_counts=True):
    traced, blocks, rss = grown
    print("%s: %d rounds, traced %+d B, blocks %+d, rss %+d B" % (name, rounds, traced, blocks, rss))
    # less than one small object per three rounds; a leak per round is far above
    assert traced < 64 * 1024, "%s: %d bytes more traced after %d rounds" % (name, traced, rounds)
    assert blocks < rounds // 3 + 200, "%s: %d blocks more after %d rounds" % (name, blocks, rounds)
    if not SLOW and rss_counts:  # the sanitizer's quarantine keeps freed memory resident
        assert rss < 4 * 1024 * 1024, "%s: resident set grew by %d bytes" % (name, rss)


def _models():
    """A dozen random models that compile, touching most node kinds, plus a
    hand-made one with every construct of the pipeline."""
    models = []
    seed = 0
    while len(models) < 12:
        model = ModelGen(random_chooser(1000 + seed)).model()
        seed += 1
        try:
            compile_model(model.problem, model.instance, dict(model.fixed_variables))
        except Exception:
            continue
        models.append((model.problem, model.instance, model.fixed_variables))
    d = kvx.Placeholder("d", ndim=2)
    J = kvx.Placeholder("J", ndim=2)
    n = d.len_at(0)
    x = kvx.BinaryVar("x", shape=(n, n))
    y = kvx.IntegerVar("y", shape=(n,), lower_bound=0, upper_bound=kvx.Placeholder("U"))
    i = kvx.Element("i", belong_to=n)
    j = kvx.Element("j", belong_to=(i, n))
    g = kvx.Element("g", belong_to=J)
    h = kvx.Element("h", belong_to=g)
    problem = kvx.Problem("all")
    problem += kvx.Sum([i, (j, i != j)], d[i, j] * x[i, j]) + kvx.Prod(i, y[i] + 1) + kvx.Sum([g, h], h * y[0])
    problem += kvx.max(d[0, 0], 2) * kvx.abs(d[0, 1] - 5) + kvx.floor(d[1, 1] / 3) + kvx.log2(kvx.Placeholder("U"))
    problem += (y[0] + x[0, 1]) ** 2 + (d[0, 0] % 3) * y[1]
    problem += kvx.Constraint("row", kvx.Sum(j, x[i, j]) <= 1, forall=i)
    problem += kvx.Constraint("fix", x[i, i] == 0, forall=i)
    problem += kvx.Constraint("pair", x[i, j] >= x[j, i], forall=[i, (j, (i + j) % 2 == 0)])
    problem += kvx.CustomPenaltyTerm("pen", (kvx.Sum(j, x[i, j]) - 1) ** 2, forall=i)
    data = {"d": np.arange(16.0).reshape(4, 4), "J": [[1, 2], [], [3]], "U": 4}
    models.append((problem, data, {"y": {(3,): 2}}))
    return models


MODELS = _models()


def test_compiling_many_times_keeps_memory_flat():
    def work(k):
        problem, data, fixed = MODELS[k % len(MODELS)]
        compiled = compile_model(problem, data, {name: dict(v) for name, v in fixed.items()})
        assert compiled.objective is not None

    _assert_flat("compile_model", _measure(work, ROUNDS), ROUNDS)


def _failing_compiles():
    a = kvx.Placeholder("a", ndim=1)
    x = kvx.BinaryVar("x", shape=(a.len_at(0),))
    i = kvx.Element("i", belong_to=4)
    k = kvx.Element("k", belong_to=a.len_at(0))

    def problem(*items):
        p = kvx.Problem("failing")
        for item in items:
            p += item
        return p

    data = {"a": [1.0, -2.0, 3.0]}
    cases = [
        (problem(a[0] * x[0]), {}, ValueError),  # missing placeholder
        (problem(kvx.Sum(i, a[i] * x[i])), data, SubstituteError),  # objective: chained error
        (problem(kvx.Constraint("c", a[i] * x[i] <= 1, forall=i)), data, SubstituteError),  # double wrap
        (problem(kvx.CustomPenaltyTerm("p", a[i] * x[i], forall=i)), data, SubstituteError),
        (problem(kvx.Sum((i, kvx.ln(a[i]) > 0), x[0])), data, SubstituteError),  # condition wraps ValueError
        (problem(kvx.ln(a[1]) + x[0]), data, ValueError),
        (problem(x[0] + 5 % kvx.NumberLit(0)), data, ZeroDivisionError),
        (problem(x[i]), data, KeyError),
        (problem(kvx.Sum(kvx.Element("e", belong_to=x), 1)), data, SubstituteError),  # lowering
        (problem(a[kvx.Placeholder("nan")]), dict(data, nan=math.nan), ValueError),
        (problem(kvx.Constraint("f", x[k] == a[k], forall=k), kvx.ln(a[1])), data, ValueError),  # after fixing
        (problem(kvx.Sum(k, x[k + 2])), data, ValueError),  # an entry outside the shape
        (problem(a[0] * x[0]), {"a": [[1.0]]}, ValueError),  # data of another dimension
        # a binary fixed to -2: stays a constraint, then the objective fails
        (problem(kvx.Constraint("f", x[k] == a[k], forall=k), a[3]), data, SubstituteError),
    ]
    fixed_bad = (problem(x[0]), data, TypeError)
    return cases, fixed_bad


def test_failing_compiles_keep_memory_flat():
    cases, (bad_fixed_problem, bad_fixed_data, _) = _failing_compiles()

    def work(k):
        problem, data, exc = cases[k % len(cases)]
        with pytest.raises(exc):
            compile_model(problem, data, {"x": {(3,): 1}})
        with pytest.raises(TypeError):
            compile_model(bad_fixed_problem, bad_fixed_data, {"x": {(0,): "one"}})

    _assert_flat("failing compile_model", _measure(work, ROUNDS), ROUNDS)


def test_fragments_merges_and_polynomials_keep_memory_flat():
    a = kvx.Placeholder("a", ndim=1)
    x = kvx.BinaryVar("x", shape=(a.len_at(0),))
    i = kvx.Element("i", belong_to=a.len_at(0))
    data = {"a": [1, 2, 3]}
    items = [kvx.Sum(i, a[i] * x[i]), kvx.Constraint("c", kvx.Sum(i, x[i]) == 1),
             kvx.CustomPenaltyTerm("p", x[i] * x[0], forall=i)]

    def work(k):
        vm = VariableMap({}, 0, {})
        base = compile_fragment(items[0], data, {}, vm)
        for item in items[1:]:
            base.add(compile_fragment(item, data, {}, vm))
        base.add(base)
        p = SubstitutedExpression({(0,): 1, (1,): 2.5}, np.float64(1.5), 1)
        p.power(3)
        p.mul(SubstitutedExpression({(2,): -1}, 2, 1))
        p.add(p)
        SubstitutedExpression.from_serializable(p.to_serializable())
        convert_to_substitutable(items[0], {})
        with pytest.raises(SubstituteError):
            convert_to_substitutable(kvx.Sum(kvx.Element("e", belong_to=x), 1), {})
        with pytest.raises(TypeError):
            p.power("2")

    _assert_flat("fragments, merges, polynomials", _measure(work, ROUNDS), ROUNDS)


def test_decoding_keeps_memory_flat():
    x = kvx.BinaryVar("x", shape=(3, 2))
    y = kvx.IntegerVar("y", lower_bound=0, upper_bound=4)
    i = kvx.Element("i", belong_to=3)
    problem = kvx.Problem("decode")
    problem += kvx.Sum(i, x[i, 0] * y) + x[0, 1]
    problem += kvx.Constraint("c", kvx.Sum(i, x[i, 1]) <= 1)
    compiled = compile_model(problem, {}, {"x": {(2, 1): 1}, "z": {(0,): 2}})
    samples = [{0: 1, 1: 3, 2: 1.5, 9: 1}, {}, {1: np.float64(2.0)}]

    arrays = SubstitutedExpression({(0,): 1.5}, np.array([1.0, -2.0]), 1)
    a = kvx.Placeholder("a", ndim=1)
    xa = kvx.BinaryVar("x", shape=(a.len_at(0),))
    lone = kvx.Constraint("c", xa[0] + xa[1] <= 1)
    whole = kvx.Sum(kvx.Element("k", belong_to=a.len_at(0)), a[0] * xa[0])

    def work(k):
        record = dict_to_record(samples[: k % 4], compiled)
        assert len(record.num_occurrences) == k % 4
        with pytest.raises(AttributeError):
            dict_to_record([samples[0], None], compiled)
        evaluation = evaluate(samples[: k % 4], compiled)
        assert len(evaluation.objective) == k % 4
        assert list(eval_constraint(samples[k % 3], compiled)) == ["c"]
        with pytest.raises(TypeError):
            evaluate([samples[0], {0: "x"}], compiled)
        # a fragment whose shapes its data cannot evaluate, merged and decoded
        vm = VariableMap({}, 0, {})
        merged = compile_fragment(lone, {}, {}, vm)
        merged.add(compile_fragment(whole, {"a": [1, 2]}, {}, vm))
        assert len(dict_to_record([{0: 1}], merged).solution["x"]) == 1
        compiled.constraint["a"] = {(0,): arrays, (1,): arrays}
        compiled.problem.constraints["a"] = compiled.problem.constraints["c"]
        try:
            evaluate(samples, compiled)
            eval_constraint(samples[0], compiled)
        finally:
            del compiled.constraint["a"], compiled.problem.constraints["a"]

    _assert_flat("decoding", _measure(work, ROUNDS), ROUNDS)


@pytest.mark.skipif(sys.getallocatedblocks() == 0, reason="the interpreter does not count its blocks here")
def test_every_bad_input_leaks_nothing():
    """Each case of the bad-input table, repeated: an error path that leaks one
    object per call grows by the number of calls.  Interpreter caches (names,
    method caches) grow a little and then stop, so a case that grows in a first
    round is measured again over longer ones."""
    import warnings

    from bad_input_cases import CASES

    def once(thunk):
        try:
            thunk()
        except Exception:
            pass

    def growth(thunk, rounds):
        gc.collect()
        before = sys.getallocatedblocks()
        for _ in range(rounds):
            once(thunk)
        gc.collect()
        return sys.getallocatedblocks() - before

    leaking = []
    cases = [c for c in CASES if "deep" not in c[0] and "cyclic" not in c[0]]
    gc.collect()
    gc.freeze()  # what exists now is not searched again by every collection below
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            for id_, thunk, _, _ in cases:
                for _ in range(5):
                    once(thunk)
                if growth(thunk, 60) >= 40 and growth(thunk, 300) >= 250 and growth(thunk, 1000) >= 900:
                    leaking.append(id_)
    finally:
        gc.unfreeze()
    assert not leaking, "error paths that leak: %s" % leaking


def test_pubo_transpilation_and_builder_keep_memory_flat():
    from kalvex_transpiler.core.pubo.for_pubo import RelaxationMethod, _convert_to_penalty, transpile_for_pubo
    from kalvex_transpiler.core.pubo.integer_coding import BinaryModel
    from kalvex_transpiler.core.pubo.sambrel_decode import decode_from_sambrel
    import dimod
    from kalvex_transpiler.core.substitute.substitutable_expr import ConstraintKind

    problem, data, fixed = MODELS[-1]
    compiled = compile_model(problem, data, dict(fixed))  # terms of degree 4: no QUBO
    x = kvx.BinaryVar("x", shape=(3,))
    y = kvx.IntegerVar("y", lower_bound=0, upper_bound=5)
    small = kvx.Problem("small")
    small += x[0] * y - x[1]
    small += kvx.Constraint("c", x[0] + x[1] + y <= 4)
    small += kvx.CustomPenaltyTerm("p", x[2] * x[1])
    quadratic = compile_model(small, {}, {})
    le = type("Cond", (), {"kind": ConstraintKind.LESSTHANEQUAL})()
    counter = type("Counter", (), {})()

    def work(k):
        method = RelaxationMethod.SquaredPenalty if k % 2 else RelaxationMethod.AugmentedLagrangian
        builder = transpile_for_pubo(compiled, relax_method=method, integer_encoders={},
                                     square_penalty={"row": bool(k % 3)})
        builder.get_pubo({"row": 2.0}, lagrange_multipliers={"row": {(0,): 0.5}})
        with pytest.raises(ValueError):
            builder.get_qubo()
        with pytest.raises(ValueError):
            builder.get_pubo({"nothing": 1.0})
        with pytest.raises(TypeError):
            builder.get_pubo(penalty_weights={"pen": "heavy"})
        with pytest.raises(TypeError):
            transpile_for_pubo(compiled, relax_method="SquaredPenalty")
        small_builder = transpile_for_pubo(quadratic, relax_method=method)
        small_builder.get_qubo({"c": 3.0}, penalty_weights={"p": 2})
        bqm = small_builder.get_bqm()
        response = dimod.SampleSet.from_samples_bqm(
            ([[k % 2] * len(bqm.variables)] * 2, list(bqm.variables)), bqm)
        assert len(decode_from_sambrel(response, small_builder, quadratic).record.num_occurrences) == 2
        model = BinaryModel({(0,): 1.0, (1,): np.float64(-2.0), (2,): 0.5}, -1.0)
        counter.var_num = 9
        _convert_to_penalty(model, RelaxationMethod.SquaredPenalty, counter, le)
        with pytest.raises(TypeError):
            _convert_to_penalty(model, "x", None, le)

    _assert_flat("pubo transpilation and builder", _measure(work, ROUNDS // 4), ROUNDS // 4)


def test_nested_sums_keep_memory_flat():
    # Sums of sums run straight into the outermost accumulator; a result with
    # keys of another kind turns them back into polynomials midway; a number
    # that fails midway leaves every run open.
    from kalvex_transpiler.core.instance_values import InstanceValues
    from kalvex_transpiler.core.substitute.substitutable_expr.expression import Number, TrueCondition
    from kalvex_transpiler.core.substitute.substitutable_expr.fold_operator import (
        FoldOpeKind, FoldOperator)
    from kalvex_transpiler.core.substitute.substitutable_expr.variable import (
        DecisionVariable, Element, Placeholder, Subscript)
    from kalvex_transpiler.core.substitute.substitutable_expr.variadic_operator import (
        MultipleOpeKind, MultipleOperator)

    class Odd(Number):
        def _substitute(self, var_map, instance_values):
            ix = instance_values.indices
            if (ix["i"], ix["j"]) == (1, 2):
                return SubstitutedExpression({(np.int64(1),): 0.5, ("s",): 2.0}, 0.25, 1)
            return SubstitutedExpression({(ix["j"],): 1.0}, 0.25, 1)

    y = DecisionVariable.create_binaryvar("y", (Number(3),))
    c = Placeholder("c", 3)
    i, j, t = (Element(name, Number(0), Number(3)) for name in "ijt")
    prod = MultipleOperator([Subscript(c, [i, j, t]), Subscript(y, [t])], MultipleOpeKind.MUL)
    trees = []
    for operand in (prod, MultipleOperator([prod, Odd(0)], MultipleOpeKind.ADD)):
        node = operand
        for e in (t, j, i):
            node = FoldOperator(e, TrueCondition(), node, FoldOpeKind.SUM)
        trees.append(node)
    good = np.arange(27.0).reshape(3, 3, 3)
    bad = [[[1.0, 2.0, 3.0]] * 3, [[1.0, None, 3.0]] * 3, [[1.0] * 3] * 3]

    def work(k):
        vm = VariableMap({}, 0, {})
        for tree in trees:
            tree.substitute(vm, InstanceValues({"c": good}, {}, ["c"], indices={}))
            with pytest.raises(TypeError):
                tree.substitute(vm, InstanceValues({"c": bad}, {}, ["c"], indices={}))

    _assert_flat("nested sums", _measure(work, ROUNDS), ROUNDS)


def test_dense_reads_keep_memory_flat():
    from kalvex_transpiler.core.instance_values import InstanceValues
    from kalvex_transpiler.core.substitute.substitutable_expr.expression import Number
    from kalvex_transpiler.core.substitute.substitutable_expr.variable import Placeholder, Subscript

    arrays = [np.arange(12.0).reshape(3, 4), np.arange(12).reshape(3, 4),
              np.arange(12, dtype=np.float32).reshape(3, 4), np.arange(24).reshape(2, 3, 4)]
    cases = []
    for data in arrays:
        iv = InstanceValues({"d": data}, {}, ["d"], indices={})
        for idx in [(1, 2), (-1, -4), (3, 0), (0, 1, 2), (1,)]:
            cases.append((iv, Subscript(Placeholder("d", 2), [Number(k) for k in idx])))

    def work(k):
        for iv, node in cases:
            try:
                node.substitute(VariableMap({}, 0, {}), iv)
            except SubstituteError:
                pass

    _assert_flat("dense reads", _measure(work, ROUNDS // 4), ROUNDS // 4)


@pytest.mark.filterwarnings("ignore::RuntimeWarning")  # the zero modulus
def test_scalar_placeholder_reads_keep_memory_flat():
    from kalvex_transpiler.core.instance_values import InstanceValues
    from kalvex_transpiler.core.substitute.substitutable_expr.dyadic_operator import (
        DyadicOpeKind, DyadicOperator)
    from kalvex_transpiler.core.substitute.substitutable_expr.expression import Number
    from kalvex_transpiler.core.substitute.substitutable_expr.variable import (
        DecisionVariable, Element, Placeholder, Subscript)
    from kalvex_transpiler.core.substitute.substitutable_expr.variadic_operator import (
        MultipleOpeKind, MultipleOperator)

    t = Element("t", Number(0), Number(4))
    n = Placeholder("n", 0)
    x = DecisionVariable.create_binaryvar("x", (Number(4000),))
    nodes = [Subscript(x, [DyadicOperator(MultipleOperator([t, Number(1)], MultipleOpeKind.ADD),
                                          n, DyadicOpeKind.MOD)]),
             Subscript(x, [MultipleOperator([n, Number(0.5)], MultipleOpeKind.ADD)])]
    values = [np.array(3000), np.array(7.0), np.array(2.5), np.array([5]), np.array(0),
              np.array(5, dtype=np.int32), np.array(True)]
    ivs = [InstanceValues({"n": v}, {}, [], indices={"t": 2}) for v in values]

    def work(k):
        for iv in ivs:
            for node in nodes:
                try:
                    node.substitute(VariableMap({}, 0, {}), iv)
                except Exception:
                    pass

    _assert_flat("scalar placeholder reads", _measure(work, ROUNDS // 4), ROUNDS // 4)


def test_row_joins_keep_memory_flat():
    # Sums over jagged rows joined on an equality keep the rows' int entries
    # while the outermost sum runs; fresh rows of fresh (large) ints each
    # round, compiled, and a compile failing amid the run (a term after the
    # equality reads past Q) after some rows were kept.
    S = kvx.Placeholder("S", ndim=2)
    Q = kvx.Placeholder("Q", ndim=1)
    jobs = S.len_at(0)
    x = kvx.BinaryVar("x", shape=(jobs, 6))
    j = kvx.Element("j", belong_to=jobs)
    j2 = kvx.Element("j2", belong_to=jobs)
    s = kvx.Element("s", belong_to=S[j])
    s2 = kvx.Element("s2", belong_to=S[j2])
    problem = kvx.Problem("rows")
    problem += kvx.Sum([j, s, j2, (s2, (j < j2) & (s2 == s) & (Q[j2] > 0))], x[j, 0] * x[j2, 1])
    big = 10 ** 12  # fits a long, made afresh each time

    def work(k):
        rows = [[big + (i * 7 + t) % 5 for t in range(i % 4)] for i in range(10)]
        compile_model(problem, {"S": rows, "Q": np.ones(10)})
        with pytest.raises(SubstituteError):
            compile_model(problem, {"S": rows, "Q": np.ones(5)})
        # a condition made afresh, with a fresh int in it: what the joins keep
        # of the last condition's nodes is let go
        fresh = kvx.Problem("fresh")
        fresh += kvx.Sum([j, s, j2, (s2, (j2 <= big + k) & (s2 == s))], x[j, 0] * x[j2, 1])
        compile_model(fresh, {"S": rows})

    _assert_flat("row joins", _measure(work, ROUNDS // 4), ROUNDS // 4)
