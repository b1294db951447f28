"""Every road side by side with what a user would pick instead, in one run.

Each case runs in a fresh interpreter (bench/run.py's spawn_child): one
warm-up run, then the median of several timed runs of every stage, and the
child's peak resident memory. Our cases run in the project's environment; the
peer tools run in the benchmark's own environment bench/.venv-peers (made by
bench/peers/setup.sh), as black boxes. Prints one table of ratios, ours over
theirs (below 1 means ours is faster), and writes bench/results/roads.json.

Roads and their peers, TSP with x[i,t] and n cities unless said otherwise:
  compile   the forms of the same model (examples/tsp.py's ArrayLength, a
            scalar Placeholder, a literal, a Range, the next step read from
            data) against examples/tsp.py; conditions: a quadratic assignment
            with `!=` filters and a jagged scheduling model with `&`
            conditions, per generated term against the TSP's
  pubo      compile + transpile_for_pubo + get_bqm / get_qubo against the
            Amplify SDK to a dict and to the same dimod model, and PyQUBO
  cqm       transpile_for_dimod_cqm + get_model against dimod's bulk numpy
            build (bench_dimod.py); compile + both against dimod's operators
  mip       compile + transpile_for_mip against mip's own calls
            (bench_mip.py), knapsack with integer variables
  decode    1 000 random samples of the TSP at n=100 through every decoder

    python3 bench/roads.py [--quick] [--only pubo,cqm] [--repeats N]
"""

import argparse
import gc
import json
import os
import pathlib
import platform
import statistics
import sys
import time

BENCH = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH))

import run  # noqa: E402  (the compile harness: tree to measure, child spawning)

PEERS_PYTHON = BENCH / ".venv-peers" / "bin" / "python"


# --- the models -------------------------------------------------------------

def tsp_form(form):
    """The TSP of examples/tsp.py written another way; returns (problem(n), data(n))."""
    import kalvex as kvx
    from examples.tsp import tsp_instance, tsp_problem

    if form == "arraylength":
        return lambda n: tsp_problem(), tsp_instance

    def problem(size):
        d = kvx.Placeholder("d", ndim=2)
        if form == "placeholder":
            n = kvx.Placeholder("n")
        elif form in ("literal", "range", "next"):
            n = size
        x = kvx.BinaryVar("x", shape=(n, n))
        if form == "range":
            i, j, t = (kvx.Element(name, belong_to=(0, n)) for name in "ijt")
        else:
            i, j, t = (kvx.Element(name, belong_to=n) for name in "ijt")
        if form == "next":
            nxt = kvx.Placeholder("next", ndim=1)
            after = nxt[t]
        else:
            after = (t + 1) % n
        p = kvx.Problem("tsp")
        p += kvx.Sum([i, j, t], d[i, j] * x[i, t] * x[j, after])
        p += kvx.Constraint("one_city_per_time", kvx.Sum(i, x[i, t]) == 1, forall=t)
        p += kvx.Constraint("one_time_per_city", kvx.Sum(t, x[i, t]) == 1, forall=i)
        return p

    def data(size):
        out = tsp_instance(size)
        if form == "placeholder":
            out["n"] = size
        if form == "next":
            out["next"] = [(t + 1) % size for t in range(size)]
        return out

    return problem, data


def qap():
    """Quadratic assignment: facility i at place k; `!=` filters skip i == j, k == l."""
    import numpy as np
    import kalvex as kvx

    def problem(_):
        f = kvx.Placeholder("f", ndim=2)
        d = kvx.Placeholder("d", ndim=2)
        n = f.len_at(0)
        x = kvx.BinaryVar("x", shape=(n, n))
        i, j, k, l = (kvx.Element(name, belong_to=n) for name in "ijkl")
        p = kvx.Problem("qap")
        p += kvx.Sum([i, (j, j != i), k, (l, l != k)], f[i, j] * d[k, l] * x[i, k] * x[j, l])
        p += kvx.Constraint("one_place", kvx.Sum(k, x[i, k]) == 1, forall=i)
        p += kvx.Constraint("one_facility", kvx.Sum(i, x[i, k]) == 1, forall=k)
        return p

    def data(n):
        rng = np.random.default_rng(0)
        return {"f": rng.integers(0, 10, (n, n)), "d": rng.integers(1, 20, (n, n))}

    return problem, data


def jagged():
    """Scheduling over jagged rows: job j starts in one of its own candidate
    slots S[j]; two jobs that would share a slot pay w[j] * w[j2]. The `&`
    condition rejects almost every combination of the conflict sum."""
    import numpy as np
    import kalvex as kvx

    def problem(_):
        S = kvx.Placeholder("S", ndim=2)
        w = kvx.Placeholder("w", ndim=1)
        T = kvx.Placeholder("T")
        jobs = S.len_at(0)
        x = kvx.BinaryVar("x", shape=(jobs, T))
        j = kvx.Element("j", belong_to=jobs)
        j2 = kvx.Element("j2", belong_to=jobs)
        s = kvx.Element("s", belong_to=S[j])
        s2 = kvx.Element("s2", belong_to=S[j2])
        p = kvx.Problem("jagged")
        p += kvx.Sum([j, s, j2, (s2, (j < j2) & (s2 == s))], w[j] * w[j2] * x[j, s] * x[j2, s2])
        p += kvx.Constraint("start_once", kvx.Sum(s, x[j, s]) == 1, forall=j)
        return p

    def data(jobs):
        rng = np.random.default_rng(0)
        slots = max(jobs // 2, 6)
        S = [sorted(rng.choice(slots, size=int(rng.integers(2, 6)), replace=False).tolist())
             for _ in range(jobs)]
        return {"S": S, "w": rng.integers(1, 5, jobs), "T": slots}

    return problem, data


# --- timing inside the child ------------------------------------------------

class Clock:
    """Stage times of one run."""

    def __init__(self):
        self.times = {}

    def __call__(self, name, fn):
        gc.collect()
        start = time.perf_counter()
        result = fn()
        self.times[name] = self.times.get(name, 0.0) + time.perf_counter() - start
        return result


def terms_of(compiled):
    return len(compiled.objective.coeff) + sum(
        len(poly.coeff) for table in (compiled.constraint, compiled.penalty)
        for instances in table.values() for poly in instances.values())


def case_compile(form, n):
    from kalvex_transpiler.core import compile_model
    makers = {"qap": qap, "jagged": jagged}
    problem, data = makers[form]() if form in makers else tsp_form(form)
    instance = data(n)

    if form == "jagged":  # (j, s) against (j2, s2): every pair is looked at
        combinations = sum(len(row) for row in instance["S"]) ** 2
    elif form == "qap":  # (i, j, k, l), the inner filter tried for every l
        combinations = n * (n - 1) * n * n
    else:
        combinations = None

    def once(clock, info):
        p = problem(n)
        compiled = clock("compile", lambda: compile_model(p, instance))
        info["terms"] = terms_of(compiled)
        info["combinations"] = combinations
    return once


def case_pubo_ours(out, n):
    from examples.tsp import tsp_instance, tsp_problem
    from kalvex_transpiler.core import compile_model
    from kalvex_transpiler.core.pubo.for_pubo import transpile_for_pubo
    instance = tsp_instance(n)

    def once(clock, info):
        compiled = clock("compile", lambda: compile_model(tsp_problem(), instance))
        builder = clock("transpile", lambda: transpile_for_pubo(compiled))
        last_stage(clock, info, out, ("get_qubo", builder.get_qubo), ("get_bqm", builder.get_bqm))
    return once


def last_stage(clock, info, out, to_dict, to_bqm):
    """The end of a PUBO road, (stage name, function) to a (dict, constant)
    pair or to a dimod model; counts the terms of what it made."""
    if out == "dict":
        qubo, _ = clock(*to_dict)
        info["terms"] = len(qubo)
    else:
        bqm = clock(*to_bqm)
        info["terms"] = len(bqm.linear) + len(bqm.quadratic)


def amplify_tsp(d):
    """The TSP as an Amplify user writes it: the objective with einsum, the
    two one-hot families as constraints, penalties folded in."""
    import amplify
    n = len(d)
    gen = amplify.VariableGenerator()
    x = gen.array("Binary", shape=(n, n))
    objective = amplify.einsum("ij,ik,jk->", d, x, x.roll(-1, axis=1))
    model = amplify.Model(objective, amplify.one_hot(x, axis=0) + amplify.one_hot(x, axis=1))
    return model.to_unconstrained_poly()


def dict_to_bqm(qubo, offset=0.0):
    """A binary dimod model from a dict of index tuples, through numpy arrays."""
    import dimod
    import numpy as np
    linear, rows, cols, biases = {}, [], [], []
    for key, value in qubo.items():
        if len(key) == 2:
            rows.append(key[0])
            cols.append(key[1])
            biases.append(value)
        elif len(key) == 1:
            linear[key[0]] = value
        else:
            offset += value
    labels = np.arange(max(max(linear, default=-1), max(rows, default=-1), max(cols, default=-1)) + 1)
    lin = np.zeros(len(labels))
    lin[list(linear)] = list(linear.values())
    return dimod.BinaryQuadraticModel.from_numpy_vectors(
        lin, (np.array(rows), np.array(cols), np.array(biases)), offset, "BINARY")


def case_pubo_amplify(out, n):
    from examples.tsp import tsp_instance
    d = tsp_instance(n)["d"]

    def once(clock, info):
        poly = clock("model", lambda: amplify_tsp(d))
        qubo = clock("as_dict", poly.as_dict)
        info["terms"] = len(qubo)
        if out == "bqm":
            bqm = clock("to_bqm", lambda: dict_to_bqm(qubo))
            info["terms"] = len(bqm.linear) + len(bqm.quadratic)
    return once


def case_pubo_pyqubo(out, n):
    from examples.tsp import tsp_instance
    d = tsp_instance(n)["d"]

    def once(clock, info):
        import pyqubo

        def build():
            x = pyqubo.Array.create("x", shape=(n, n), vartype="BINARY")
            h = sum(d[i][j] * x[i, t] * x[j, (t + 1) % n]
                    for i in range(n) for j in range(n) for t in range(n))
            h += sum(pyqubo.Constraint((sum(x[i, t] for i in range(n)) - 1) ** 2, f"time{t}")
                     for t in range(n))
            h += sum(pyqubo.Constraint((sum(x[i, t] for t in range(n)) - 1) ** 2, f"city{i}")
                     for i in range(n))
            return h.compile()
        model = clock("compile", build)
        last_stage(clock, info, out, ("to_qubo", model.to_qubo), ("to_bqm", model.to_bqm))
    return once


def case_cqm(side, n):
    from examples.tsp import tsp_instance, tsp_problem
    from kalvex_transpiler.core import compile_model
    from kalvex_transpiler.core.dimod.for_dimod import transpile_for_dimod_cqm
    import bench_dimod
    instance = tsp_instance(n)
    compiled = compile_model(tsp_problem(), instance)

    if side == "ours":  # the conversion alone
        def once(clock, info):
            cqm = clock("transpile+get_model", lambda: transpile_for_dimod_cqm(compiled).get_model())
            info["terms"] = cqm.objective.num_interactions
    elif side == "bulk":
        prepared = bench_dimod.arrays_of(compiled)

        def once(clock, info):
            cqm = clock("bulk", lambda: bench_dimod.direct(*prepared))
            info["terms"] = cqm.objective.num_interactions
    elif side == "road":  # compile included
        def once(clock, info):
            c = clock("compile", lambda: compile_model(tsp_problem(), instance))
            cqm = clock("transpile+get_model", lambda: transpile_for_dimod_cqm(c).get_model())
            info["terms"] = cqm.objective.num_interactions
    else:  # dimod's operators, the way its own examples write a model
        import dimod
        d = instance["d"]

        def once(clock, info):
            def build():
                x = {(i, t): dimod.Binary(("x", (i, t))) for i in range(n) for t in range(n)}
                cqm = dimod.ConstrainedQuadraticModel()
                cqm.set_objective(dimod.quicksum(
                    d[i, j] * x[i, t] * x[j, (t + 1) % n]
                    for i in range(n) for j in range(n) for t in range(n)))
                for t in range(n):
                    cqm.add_constraint(dimod.quicksum(x[i, t] for i in range(n)) == 1,
                                       label=f"one_city_per_time_{t}")
                for i in range(n):
                    cqm.add_constraint(dimod.quicksum(x[i, t] for t in range(n)) == 1,
                                       label=f"one_time_per_city_{i}")
                return cqm
            cqm = clock("operators", build)
            info["terms"] = cqm.objective.num_interactions
    return once


def case_mip(side, n):
    from examples.knapsack import knapsack_instance, knapsack_problem
    from kalvex_transpiler.core import compile_model
    from kalvex_transpiler.core.mip.for_mip import transpile_for_mip
    import bench_mip
    instance = knapsack_instance(n)
    compiled = compile_model(knapsack_problem(), instance)

    def once(clock, info):
        if side == "ours":
            c = clock("compile", lambda: compile_model(knapsack_problem(), instance))
            builder = clock("transpile", lambda: transpile_for_mip(c))
            info["terms"] = builder.get_model().num_nz
        elif side == "transpile":
            builder = clock("transpile", lambda: transpile_for_mip(compiled))
            info["terms"] = builder.get_model().num_nz
        else:
            model = clock("mip", lambda: bench_mip.direct_build(instance))
            info["terms"] = model.num_nz
    return once


def case_decode(decoder, n):
    """1 000 random samples (dicts, about half the bits set) through one decoder."""
    import dimod
    import numpy as np
    from examples.tsp import tsp_instance, tsp_problem
    from kalvex_transpiler.core import compile_model
    compiled = compile_model(tsp_problem(), tsp_instance(n))
    num = compiled.var_map.var_num
    rng = np.random.default_rng(0)
    bits = rng.integers(0, 2, (1000, num), dtype=np.int8)
    samples = [dict(zip(range(num), row.tolist())) for row in bits]

    if decoder == "evaluate":
        from kalvex_transpiler.core.decode import evaluate

        def run_it():
            return evaluate(samples, compiled)
    elif decoder == "dict_to_record":
        from kalvex_transpiler.core.decode import dict_to_record

        def run_it():
            return dict_to_record(samples, compiled)
    elif decoder in ("sambrel", "dict_binary"):
        from kalvex_transpiler.core.pubo.for_pubo import transpile_for_pubo
        from kalvex_transpiler.core.pubo.sambrel_decode import decode_from_sambrel
        from kalvex_transpiler.core.pubo.unbinarize import decode_from_dict_binary_result
        builder = transpile_for_pubo(compiled)
        bqm = builder.get_bqm()
        order = list(bqm.variables)
        response = dimod.SampleSet.from_samples_bqm((bits[:, order], order), bqm)

        def run_it():
            if decoder == "sambrel":
                return decode_from_sambrel(response, builder, compiled)
            return decode_from_dict_binary_result(samples, builder.binarizer, compiled)
    else:  # cqm
        from kalvex_transpiler.core.dimod.for_dimod import transpile_for_dimod_cqm
        builder = transpile_for_dimod_cqm(compiled)
        cqm = builder.get_model()
        labels = [None] * num
        for name, entries in compiled.var_map.var_map.items():
            for subscripts, index in entries.items():
                labels[index] = (name, subscripts)
        position = {label: k for k, label in enumerate(labels)}
        order = list(cqm.variables)
        response = dimod.SampleSet.from_samples_cqm(
            (bits[:, [position[v] for v in order]], order), cqm)

        def run_it():
            return builder.decode_from_cqm_result(response)

    def once(clock, info):
        clock("decode", run_it)
        info["terms"] = len(samples)
    return once


CASES = {
    "compile": case_compile,
    "pubo-ours": case_pubo_ours, "pubo-amplify": case_pubo_amplify, "pubo-pyqubo": case_pubo_pyqubo,
    "cqm": case_cqm, "mip": case_mip, "decode": case_decode,
}
PEER_CASES = {"pubo-amplify", "pubo-pyqubo"}


def child(kind, variant, n, repeats):
    """Runs in the fresh interpreter: warm-up, then `repeats` timed runs."""
    for p in (str(run.ROOT / "src"), str(run.ROOT), str(run.ROOT / "bench")):
        if p not in sys.path:
            sys.path.insert(0, p)
    import resource
    once = CASES[kind](variant, n)
    runs, info = [], {}
    for k in range(repeats + (1 if repeats > 1 else 0)):
        clock = Clock()
        once(clock, info)
        runs.append(clock.times)
    if len(runs) > 1:
        runs = runs[1:]  # the warm-up run is dropped
    stages = {name: statistics.median(r[name] for r in runs) for name in runs[0]}
    return {"kind": kind, "variant": variant, "n": n, "repeats": len(runs), "stages": stages,
            "total_s": sum(stages.values()), "runs": runs, "terms": info.get("terms"),
            "combinations": info.get("combinations"),
            "peak_rss_mib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0}


# --- the plan and the ratios --------------------------------------------------

def plan(quick):
    """(kind, variant, n, repeats) per case."""
    tsp_sizes = [20, 60] if quick else [20, 40, 60, 80, 100]
    r = 3 if quick else 5
    cases = []
    for n in ([20, 60] if quick else [20, 60, 100]):
        for form in ("arraylength", "placeholder", "literal", "range", "next"):
            cases.append(("compile", form, n, r))
    for n in ([10, 16] if quick else [10, 20, 30]):
        cases.append(("compile", "qap", n, r))
    for n in ([100, 200] if quick else [200, 500, 1000]):
        cases.append(("compile", "jagged", n, r))
    for n in tsp_sizes:
        # a road of a few milliseconds takes more runs: its median is what
        # a moment's load on the shared machine moves most
        rs = r if quick or n > 40 else 5 * r
        for out in ("bqm", "dict"):
            cases.append(("pubo-ours", out, n, rs))
            cases.append(("pubo-amplify", out, n, rs))
            if n <= (40 if quick else 60):
                cases.append(("pubo-pyqubo", out, n, 3 if n <= 40 else 1))
    if not quick:
        cases.append(("pubo-pyqubo", "dict", 100, 1))
    for n in tsp_sizes:
        cases.append(("cqm", "ours", n, r))
        cases.append(("cqm", "bulk", n, r))
        cases.append(("cqm", "road", n, r))
        if n <= (20 if quick else 40):
            cases.append(("cqm", "operators", n, 3))
    for n in ([1000, 10000] if quick else [1000, 10000, 100000]):
        for side in ("ours", "transpile", "direct"):
            cases.append(("mip", side, n, r))
    for decoder in ("evaluate", "dict_to_record", "sambrel", "dict_binary", "cqm"):
        cases.append(("decode", decoder, 40 if quick else 100, 3))
    return cases


# (label, ours (kind, variant), theirs (kind, variant), target as text)
COMPARISONS = [
    ("compile, scalar Placeholder vs ArrayLength", ("compile", "placeholder"), ("compile", "arraylength"), "1x"),
    ("compile, literal vs ArrayLength", ("compile", "literal"), ("compile", "arraylength"), "1x"),
    ("compile, Range vs ArrayLength", ("compile", "range"), ("compile", "arraylength"), "1x"),
    ("compile, next step from data vs ArrayLength", ("compile", "next"), ("compile", "arraylength"), "1x"),
    ("PUBO road to dimod BQM vs Amplify to the same BQM", ("pubo-ours", "bqm"), ("pubo-amplify", "bqm"), "< 1"),
    ("PUBO road to dict vs Amplify to dict", ("pubo-ours", "dict"), ("pubo-amplify", "dict"), "<= 1.5"),
    ("PUBO road to BQM vs PyQUBO to BQM", ("pubo-ours", "bqm"), ("pubo-pyqubo", "bqm"), "<= 0.1"),
    ("PUBO road to dict vs PyQUBO to dict", ("pubo-ours", "dict"), ("pubo-pyqubo", "dict"), "<= 0.1"),
    ("CQM conversion vs dimod bulk numpy", ("cqm", "ours"), ("cqm", "bulk"), "<= 3"),
    ("CQM road (with compile) vs dimod operators", ("cqm", "road"), ("cqm", "operators"), "<= 0.05"),
    ("mip road (with compile) vs mip's own calls", ("mip", "ours"), ("mip", "direct"), "<= 1.5"),
    ("mip transpile alone vs mip's own calls", ("mip", "transpile"), ("mip", "direct"), "<= 1.5"),
]


def ratios(rows):
    by = {(r["kind"], r["variant"], r["n"]): r for r in rows}
    out = []
    for label, ours, theirs, target in COMPARISONS:
        for (kind, variant, n), r in sorted(by.items(), key=lambda kv: kv[0][2]):
            if (kind, variant) != ours or (theirs + (n,)) not in by:
                continue
            other = by[theirs + (n,)]
            out.append({"comparison": label, "n": n, "ours_s": r["total_s"], "theirs_s": other["total_s"],
                        "ratio": r["total_s"] / other["total_s"], "target": target})
    # conditions: cost per generated term against the TSP's (the ArrayLength form, largest size)
    tsp = [r for r in rows if (r["kind"], r["variant"]) == ("compile", "arraylength")]
    if tsp:
        base = max(tsp, key=lambda r: r["n"])
        per = base["total_s"] / base["terms"]
        for r in rows:
            if r["kind"] == "compile" and r["variant"] in ("qap", "jagged"):
                out.append({"comparison": f"compile {r['variant']}, us per term vs TSP n={base['n']}",
                            "n": r["n"], "ours_s": r["total_s"] / r["terms"] * 1e6,
                            "theirs_s": per * 1e6, "ratio": r["total_s"] / r["terms"] / per,
                            "target": "<= 2"})
                if r["variant"] == "jagged":  # nearly every combination is rejected
                    out.append({"comparison": "compile jagged, us per combination looked at",
                                "n": r["n"], "ours_s": r["total_s"] / r["combinations"] * 1e6,
                                "theirs_s": 0.2, "ratio": r["total_s"] / r["combinations"] * 1e6 / 0.2,
                                "target": "<= 0.2 us"})
    return out


def over_rounds(rounds):
    """The rows and ratios of several rounds of the plan: per case the row of
    the median total, per comparison the median of the rounds' own ratios
    (each round runs ours and theirs a few seconds apart, so a burst of load
    from other jobs moves one round's ratio, not the median) and their range."""
    by = {}
    for rows in rounds:
        for r in rows:
            by.setdefault((r["kind"], r["variant"], r["n"]), []).append(r)
    rows = [sorted(rs, key=lambda r: r["total_s"])[(len(rs) - 1) // 2] for rs in by.values()]
    found = {}
    for rows_of_round in rounds:
        for c in ratios(rows_of_round):
            found.setdefault((c["comparison"], c["n"]), []).append(c)
    merged = []
    for cs in found.values():
        c = dict(sorted(cs, key=lambda c: c["ratio"])[(len(cs) - 1) // 2])
        c["ratio_range"] = [min(x["ratio"] for x in cs), max(x["ratio"] for x in cs)]
        merged.append(c)
    return rows, merged


def table(rows, found):
    lines = [f"{'case':<34}{'n':>8}{'terms':>10}{'total s':>10}{'RSS MiB':>9}  stages"]
    for r in rows:
        stages = ", ".join(f"{k} {v:.3f}" for k, v in r["stages"].items())
        lines.append(f"{r['kind'] + ' ' + r['variant']:<34}{r['n']:>8}{r['terms'] or 0:>10}"
                     f"{r['total_s']:>10.3f}{r['peak_rss_mib']:>9.0f}  {stages}")
    lines.append("")
    lines.append(f"{'comparison (ours / theirs)':<56}{'n':>8}{'ours':>10}{'theirs':>10}{'ratio':>8}  target")
    for c in found:
        spread = c.get("ratio_range")
        spread = f"  ({spread[0]:.2f}-{spread[1]:.2f} over rounds)" if spread and spread[0] != spread[1] else ""
        lines.append(f"{c['comparison']:<56}{c['n']:>8}{c['ours_s']:>10.3f}{c['theirs_s']:>10.3f}"
                     f"{c['ratio']:>8.2f}  {c['target']}{spread}")
    return "\n".join(lines)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="small sizes, 3 repeats")
    parser.add_argument("--only", default=None, help="comma-separated kinds: compile,pubo,cqm,mip,decode")
    parser.add_argument("--repeats", type=int, default=None, help="timed runs per case (peers' slow cases keep theirs)")
    parser.add_argument("--rounds", type=int, default=1,
                        help="run the plan this many times; ratios are the median over the rounds")
    parser.add_argument("--output", default=str(run.RESULTS / "roads.json"))
    parser.add_argument("--child", nargs=4, metavar=("KIND", "VARIANT", "N", "REPEATS"), help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.child:
        kind, variant, n, repeats = args.child
        print(json.dumps(child(kind, variant, int(n), int(repeats))))
        return 0
    peers = PEERS_PYTHON.exists()
    if not peers:
        print(f"no {PEERS_PYTHON}: the peers are skipped (bash bench/peers/setup.sh makes it)", file=sys.stderr)
    wanted = args.only.split(",") if args.only else None
    rounds = []
    for _ in range(max(args.rounds, 1)):
        rounds.append(run_plan(args, wanted, peers))
    rows, found = over_rounds(rounds)
    print(table(rows, found))
    out = pathlib.Path(args.output)
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text(json.dumps({
        "root": str(run.ROOT), "when": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
        "python": sys.version.split()[0], "machine": platform.machine(), "cpus": os.cpu_count(),
        "load": os.getloadavg(), "quick": args.quick, "rounds": len(rounds), "cases": rows,
        "ratios": found}, indent=2))
    print(f"wrote {out}")
    return 0


def run_plan(args, wanted, peers):
    """One round: every case of the plan in its own child, in plan order."""
    rows = []
    for kind, variant, n, repeats in plan(args.quick):
        if wanted and kind.split("-")[0] not in wanted:
            continue
        if kind in PEER_CASES and not peers:
            continue
        if args.repeats and repeats > 1:
            repeats = args.repeats
        python = str(PEERS_PYTHON) if kind in PEER_CASES else None
        try:
            row = run.spawn_child(__file__, [kind, variant, n, repeats], python=python)
        except Exception as exc:  # one failing case must not lose the others
            print(f"  {kind} {variant} {n}: FAILED {str(exc).strip().splitlines()[-1]}", file=sys.stderr)
            continue
        rows.append(row)
        print(f"  {kind} {variant} {n}: {row['total_s']:.3f} s, {row['peak_rss_mib']:.0f} MiB",
              file=sys.stderr, flush=True)
    return rows


if __name__ == "__main__":
    sys.exit(main())
