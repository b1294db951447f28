"""Bit-identity check of compile_model and of the solver bridges on the
example models.

Compiles every case below and writes a canonical text of the result: every
objective, constraint and penalty polynomial with its monomial keys in order,
the repr and type name of every key, coefficient and constant, the order, the
labels and forall keys in order, the variable map (entries, var_num, integer
bounds) and the shapes. Then the same compiled instance through every bridge:
the PUBO builder's parts (objective, penalties, norms, integer encodings) and
get_qubo's map and constant; the dimod constrained model (variables, objective
and every constraint, in order); the mip model (columns, objective and every
linear row). A bridge that refuses a case writes its error. Small cases are
kept in full under bench/identity_reference/; large ones only as a SHA-256 of
their text.

    PYTHONPATH=src:. python3 bench/identity.py            # compare with the reference
    PYTHONPATH=src:. python3 bench/identity.py --save     # write the reference
    PYTHONPATH=src:. python3 bench/identity.py --no-large # skip the hashed cases

Exit status 0 when everything matches, 1 otherwise (the first differing line
of each case is printed).
"""

import argparse
import hashlib
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
for p in (str(ROOT / "src"), str(ROOT)):
    if p not in sys.path:
        sys.path.insert(0, p)

import numpy as np  # noqa: E402

import kalvex as kvx  # noqa: E402
from kalvex_transpiler.core import compile_model  # noqa: E402
from kalvex_transpiler.core.dimod.for_dimod import transpile_for_dimod_cqm  # noqa: E402
from kalvex_transpiler.core.mip.for_mip import transpile_for_mip  # noqa: E402
from kalvex_transpiler.core.pubo.for_pubo import transpile_for_pubo  # noqa: E402

from examples.graph_coloring import graph_coloring_instance, graph_coloring_problem  # noqa: E402
from examples.knapsack import knapsack_instance, knapsack_problem  # noqa: E402
from examples.tsp import tsp_instance, tsp_problem  # noqa: E402

REFERENCE = ROOT / "bench" / "identity_reference"


def atom(value):
    """repr and type name of one value; arrays also show dtype and shape."""
    text = f"{value!r}:{type(value).__name__}"
    if isinstance(value, np.ndarray):
        text += f":{value.dtype}:{value.shape}"
    elif isinstance(value, tuple):
        text += "[" + ",".join(type(v).__name__ for v in value) + "]"
    return text


def poly_lines(prefix, poly, out):
    out.append(f"{prefix} type {type(poly).__name__} order {atom(poly.order)} "
               f"constant {atom(poly.constant)} terms {len(poly.coeff)}")
    for key, coeff in poly.coeff.items():
        out.append(f"{prefix}  {atom(key)} {atom(coeff)}")


def canonical(compiled):
    out = [f"sense {compiled.sense!r}"]
    poly_lines("objective", compiled.objective, out)
    for kind, table in (("constraint", compiled.constraint), ("penalty", compiled.penalty)):
        out.append(f"{kind} labels {[atom(k) for k in table]}")
        for label, instances in table.items():
            out.append(f"{kind} {atom(label)} keys {[atom(k) for k in instances]}")
            for key, poly in instances.items():
                poly_lines(f"{kind} {label} {atom(key)}", poly, out)
    vm = compiled.var_map
    out.append(f"var_map type {type(vm).__name__} var_num {atom(vm.var_num)}")
    for label, entries in vm.var_map.items():
        out.append(f"var_map {atom(label)} {len(entries)}")
        for sub, index in entries.items():
            out.append(f"var_map  {atom(sub)} {atom(index)}")
    for label, entries in vm.integer_bound.items():
        out.append(f"integer_bound {atom(label)} {len(entries)}")
        for sub, bound in entries.items():
            out.append(f"integer_bound  {atom(sub)} {type(bound).__name__} "
                       f"{atom(bound.lower)} {atom(bound.upper)}")
    out.append(f"deci_var_shape {[(atom(k), atom(v)) for k, v in compiled.deci_var_shape.items()]}")
    return "\n".join(out) + "\n"


def binary_model_lines(prefix, model, out):
    out.append(f"{prefix} {type(model).__name__} constant {atom(model.constant)} terms {len(model.coeff)}")
    for key, coeff in model.coeff.items():
        out.append(f"{prefix}  {atom(key)} {atom(coeff)}")


def nested_lines(prefix, table, out):
    """label -> forall key -> value, in order; values are models or numbers."""
    for label, instances in table.items():
        out.append(f"{prefix} {atom(label)} keys {[atom(k) for k in instances]}")
        for key, value in instances.items():
            if hasattr(value, "coeff"):
                binary_model_lines(f"{prefix} {label} {atom(key)}", value, out)
            else:
                out.append(f"{prefix} {label} {atom(key)} {atom(value)}")


def pubo_canonical(compiled):
    builder = transpile_for_pubo(compiled)
    out = [f"obj_norm {atom(builder.obj_norm)}"]
    binary_model_lines("objective", builder.objective, out)
    nested_lines("penalty", builder.penalty, out)
    nested_lines("linear_penalty", builder.linear_penalty, out)
    nested_lines("custom_penalty", builder.custom_penalty, out)
    nested_lines("const_norm", builder.const_norm, out)
    nested_lines("pena_norm", builder.pena_norm, out)
    for label, encoder in builder.binarizer.items():
        out.append(f"binarizer {atom(label)} var_num {atom(encoder.var_num)}")
        for index, (coeff, constant) in encoder.encoded_int.items():
            out.append(f"binarizer  {atom(index)} {[(atom(k), atom(v)) for k, v in coeff.items()]} "
                       f"{atom(constant)}")
    try:
        qubo, constant = builder.get_qubo()
    except Exception as exc:
        out.append(f"get_qubo error {type(exc).__name__}: {exc}")
    else:
        out.append(f"get_qubo constant {atom(constant)} terms {len(qubo)}")
        out.extend(f"get_qubo  {atom(k)} {atom(v)}" for k, v in qubo.items())
    return out


def quadratic_lines(prefix, qm, out):
    out.append(f"{prefix} offset {atom(qm.offset)} linear {len(qm.linear)} quadratic {len(qm.quadratic)}")
    out.extend(f"{prefix}  {v!r} {qm.vartype(v).name} {atom(bias)}" for v, bias in qm.linear.items())
    out.extend(f"{prefix}  {u!r} {v!r} {atom(bias)}" for (u, v), bias in qm.quadratic.items())


def cqm_canonical(compiled):
    cqm = transpile_for_dimod_cqm(compiled).get_model()
    out = [f"cqm variables {len(cqm.variables)}"]
    out.extend(f"cqm  {v!r} {cqm.vartype(v).name} {cqm.lower_bound(v)!r} {cqm.upper_bound(v)!r}"
               for v in cqm.variables)
    quadratic_lines("cqm objective", cqm.objective, out)
    for label, constraint in cqm.constraints.items():
        out.append(f"cqm constraint {label!r} {constraint.sense.name} {atom(constraint.rhs)}")
        quadratic_lines(f"cqm constraint {label!r}", constraint.lhs, out)
    return out


def mip_expr(expr):
    return f"const {expr.const!r} " + " ".join(f"{var.name}:{coeff!r}" for var, coeff in expr.expr.items())


def mip_canonical(compiled):
    model = transpile_for_mip(compiled).get_model()
    out = [f"mip sense {model.sense} columns {model.num_cols} rows {model.num_rows}"]
    out.extend(f"mip  {v.name} {v.var_type} {v.lb!r} {v.ub!r}" for v in model.vars)
    out.append(f"mip objective {mip_expr(model.objective)}")
    for row in model.constrs:
        out.append(f"mip row {row.name} {row.expr.sense} {row.rhs!r} {mip_expr(row.expr)}")
    return out


BRIDGES = (("pubo", pubo_canonical), ("cqm", cqm_canonical), ("mip", mip_canonical))


def bridges_canonical(compiled, bridges):
    out = []
    for name, render_bridge in BRIDGES:
        if name not in bridges:
            continue
        try:
            lines = render_bridge(compiled)
        except Exception as exc:  # a refusal is a result too
            lines = [f"error {type(exc).__name__}: {exc}"]
        out.extend(f"{name}: {line}" for line in lines)
    return "\n".join(out) + "\n"


def mixed_problem():
    """A small model that reaches the node kinds the examples leave out:
    products, max/min/abs/floor/ceil, modulo, powers, conditions inside sums
    and foralls, a custom penalty and integer variables."""
    c = kvx.Placeholder("c", ndim=1)
    q = kvx.Placeholder("q", ndim=2)
    n = c.len_at(0)
    x = kvx.BinaryVar("x", shape=(n,))
    y = kvx.IntegerVar("y", shape=(n,), lower_bound=0, upper_bound=4)
    i = kvx.Element("i", belong_to=n)
    j = kvx.Element("j", belong_to=n)
    problem = kvx.Problem("mixed")
    problem += kvx.Sum([i, (j, i != j)], q[i, j] * x[i] * x[j])
    problem += kvx.Sum(i, c[i] * y[i]) * 2 - kvx.Sum(i, (c[i] % 3) * x[i])
    problem += kvx.Prod((i, i < 3), 1 + x[i]) + kvx.max(c[0], c[1]) * kvx.abs(c[2] - 5)
    problem += kvx.Sum(i, kvx.floor(c[i] / 2) * y[i] + kvx.ceil(c[i] / 3) * x[i] ** 2)
    problem += kvx.Constraint("pick", kvx.Sum(i, x[i]) == 2)
    problem += kvx.Constraint("link", x[i] - y[i] <= 0, forall=(i, c[i] > 2))
    problem += kvx.CustomPenaltyTerm("pair", (x[i] + x[j] - 1) ** 2,
                                     forall=[i, (j, i < j)])
    return problem


def mixed_instance(n, seed=0):
    rng = np.random.default_rng(seed)
    return {"c": rng.integers(1, 9, size=n), "q": rng.random((n, n))}


def tsp_variant(n, kind):
    d = tsp_instance(n)["d"]
    if kind == "int":
        d = np.rint(d * 1000).astype(np.int64)
    elif kind == "f32":
        d = d.astype(np.float32)
    elif kind == "list":
        d = d.tolist()
    elif kind == "intlist":
        d = np.rint(d * 1000).astype(np.int64).tolist()
    elif kind == "bigint":
        d = np.rint(d * 1000).astype(np.int64).tolist()
        d = [[v * 2 ** 64 + 1 for v in row] for row in d]  # beyond int64
    return {"d": d}


def cases(large):
    """(name, problem factory, instance factory, fixed values factory, hashed,
    bridges). The large knapsacks skip the PUBO: their squared capacity
    constraint over every encoding bit is quadratic in the item count."""
    every = tuple(name for name, _ in BRIDGES)
    linear = ("cqm", "mip")
    small = [
        ("tsp-4", tsp_problem, lambda: tsp_instance(4), None),
        ("tsp-9", tsp_problem, lambda: tsp_instance(9), None),
        ("tsp-6-int", tsp_problem, lambda: tsp_variant(6, "int"), None),
        ("tsp-6-f32", tsp_problem, lambda: tsp_variant(6, "f32"), None),
        ("tsp-6-list", tsp_problem, lambda: tsp_variant(6, "list"), None),
        ("tsp-6-intlist", tsp_problem, lambda: tsp_variant(6, "intlist"), None),
        ("tsp-5-bigint", tsp_problem, lambda: tsp_variant(5, "bigint"), None),
        ("tsp-6-fixed", tsp_problem, lambda: tsp_instance(6),
         lambda: {"x": {(0, 0): 1, (2, 3): 0}}),
        ("knapsack-10", knapsack_problem, lambda: knapsack_instance(10), None),
        ("knapsack-300", knapsack_problem, lambda: knapsack_instance(300), None),
        ("coloring-8", graph_coloring_problem, lambda: graph_coloring_instance(8), None),
        ("coloring-30", graph_coloring_problem, lambda: graph_coloring_instance(30), None),
        ("mixed-6", mixed_problem, lambda: mixed_instance(6), None),
        ("mixed-12", mixed_problem, lambda: mixed_instance(12, seed=3), None),
    ]
    result = [(name, p, i, f, False, linear if name == "knapsack-300" else every)
              for name, p, i, f in small]
    if large:
        result += [
            ("tsp-30", tsp_problem, lambda: tsp_instance(30), None, True, every),
            ("tsp-20-int", tsp_problem, lambda: tsp_variant(20, "int"), None, True, every),
            ("knapsack-20000", knapsack_problem, lambda: knapsack_instance(20000), None, True,
             linear),
            ("coloring-120", graph_coloring_problem, lambda: graph_coloring_instance(120),
             None, True, every),
            ("mixed-40", mixed_problem, lambda: mixed_instance(40, seed=1), None, True, every),
        ]
    return result


def render(problem_factory, instance_factory, fixed_factory, bridges):
    fixed = fixed_factory() if fixed_factory else None
    try:
        compiled = compile_model(problem_factory(), instance_factory(), fixed)
    except Exception as exc:  # an error is a result too
        return f"error {type(exc).__name__}: {exc}\n"
    return canonical(compiled) + bridges_canonical(compiled, bridges)


def first_difference(a, b):
    la, lb = a.splitlines(), b.splitlines()
    for n, (x, y) in enumerate(zip(la, lb)):
        if x != y:
            return f"line {n + 1}:\n  reference: {x}\n  now:       {y}"
    return f"length differs: reference {len(la)} lines, now {len(lb)} lines"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--save", action="store_true", help="write the reference")
    parser.add_argument("--no-large", action="store_true", help="skip the hashed cases")
    args = parser.parse_args(argv)
    REFERENCE.mkdir(parents=True, exist_ok=True)
    failures = 0
    for name, problem, instance, fixed, hashed, bridges in cases(not args.no_large):
        text = render(problem, instance, fixed, bridges)
        if hashed:
            path = REFERENCE / f"{name}.sha256"
            now = hashlib.sha256(text.encode()).hexdigest() + "\n"
        else:
            path = REFERENCE / f"{name}.txt"
            now = text
        if args.save:
            path.write_text(now)
            print(f"saved {name}: {len(now)} bytes")
            continue
        if not path.exists():
            print(f"MISSING {name}: no reference at {path}")
            failures += 1
            continue
        ref = path.read_text()
        if ref == now:
            print(f"ok      {name}")
        else:
            failures += 1
            detail = "hash differs" if hashed else first_difference(ref, now)
            print(f"DIFFERS {name}: {detail}")
    if not args.save:
        print("identical" if failures == 0 else f"{failures} case(s) differ")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
