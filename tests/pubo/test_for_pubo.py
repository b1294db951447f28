"""transpile_for_pubo: a compiled instance to the parts of a PuboBuilder."""

import itertools

import dimod
import numpy as np
import pytest

import kalvex as kvx
from kalvex_transpiler.core import VariableMap, compile_model
from kalvex_transpiler.core.compile.compile_fragment import compile_fragment
from kalvex_transpiler.core.pubo import for_pubo
from kalvex_transpiler.core.pubo.for_pubo import RelaxationMethod, transpile_for_pubo
from kalvex_transpiler.core.pubo.integer_coding import (
    BinaryModel, Int2BinarizerDecoder, IntegerEncoder, LogEncoder,
)
from kalvex_transpiler.core.pubo.pubo_builder import PuboBuilder
from kalvex_transpiler.core.substitute import SubstitutedExpression

SP = RelaxationMethod.SquaredPenalty
AL = RelaxationMethod.AugmentedLagrangian


def compile_(problem, data=None):
    return compile_model(problem, data or {}, {})


def small_problem(sense=kvx.ProblemSense.MINIMIZE):
    """x binary (3), y integer in [0, 2]: an equality, an inequality with y,
    a custom penalty."""
    x = kvx.BinaryVar("x", shape=(3,))
    y = kvx.IntegerVar("y", lower_bound=0, upper_bound=2)
    p = kvx.Problem("small", sense=sense)
    p += 3 * x[0] - 2 * y + x[1] - x[2] * y
    p += kvx.Constraint("one", x[1] + x[2] == 1)
    p += kvx.Constraint("imply", -2 * x[0] + y <= 1)
    p += kvx.CustomPenaltyTerm("pen", x[0] * x[2])
    return p


def binary_problem():
    x = kvx.BinaryVar("x", shape=(3,))
    p = kvx.Problem("bin")
    p += 2 * x[0] + x[1] * x[2]
    p += kvx.Constraint("eq", x[0] + x[1] == 1)
    p += kvx.Constraint("le", x[0] + x[1] + x[2] <= 2)
    return p


class Scheme(Int2BinarizerDecoder):
    def encode(self, lower, upper):
        return [1] * (upper - lower), lower


# ---------------------------------------------------------------------------
# Arguments
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("args, kwargs, words", [
    ((), {}, ["transpile_for_pubo()"]),
    (("c", True), {}, ["positional"]),
    (("c",), {"integer_encoders": type("D", (dict,), {})()}, ["integer_encoders"]),
    (("c",), {"convert_to_penalty": type("D", (dict,), {})()}, ["convert_to_penalty"]),
    (("c",), {"square_penalty": []}, ["square_penalty"]),
    (("c",), {"unknown": 1}, ["unknown"]),
    ((object(),), {}, ["compiled_form"]),
    (("instance",), {"normalize": 1}, ["normalize"]),
    (("instance",), {"relax_method": "SquaredPenalty"}, ["relax_method"]),
    (("instance",), {"integer_encoders": {}, "relax_method": None}, ["relax_method"]),
])
def test_argument_errors(args, kwargs, words):
    compiled = compile_(small_problem())
    args = tuple(compiled if a == "instance" else a for a in args)
    enc = kwargs.get("integer_encoders")
    with pytest.raises(TypeError) as info:
        transpile_for_pubo(*args, **kwargs)
    for word in words:
        assert word in str(info.value)
    assert enc is None or enc == {}  # nothing completed before the checks pass


def test_exact_map_checks_come_first():
    with pytest.raises(TypeError, match="integer_encoders"):
        transpile_for_pubo(object(), integer_encoders=[], convert_to_penalty=[])


# ---------------------------------------------------------------------------
# The integer-encoder map and the binarizer
# ---------------------------------------------------------------------------
def test_integer_encoder_map_is_completed_in_place():
    x = kvx.IntegerVar("x", lower_bound=0, upper_bound=3)
    y = kvx.IntegerVar("y", lower_bound=1, upper_bound=4)
    z = kvx.BinaryVar("z")
    p = kvx.Problem("p")
    p += x + y * z
    compiled = compile_(p)
    mine = Scheme()
    encoders = {"y": mine, "other": 5}
    b = transpile_for_pubo(compiled, integer_encoders=encoders)
    assert list(encoders) == ["y", "other", "x"] and encoders["y"] is mine
    assert type(encoders["x"]) is LogEncoder
    encoder = b.binarizer["x"]
    assert type(encoder) is IntegerEncoder and b.binarizer["y"] is encoder
    assert list(b.binarizer) == ["x", "y"]  # order of discovery in the tree
    y_index = compiled.var_map.var_map["y"][()]
    assert encoder.encoder_decoder[y_index] is mine
    assert encoder.encoded_int[y_index][0] == {(encoder.var_num - 3 + j,): 1 for j in range(3)}
    again = dict(encoders)
    transpile_for_pubo(compiled, integer_encoders=encoders)
    assert encoders == again


def test_empty_encoder_map_gets_one_log_encoder_per_label_in_bound_order():
    compiled = compile_(small_problem())
    encoders = {}
    transpile_for_pubo(compiled, integer_encoders=encoders)
    assert list(encoders) == list(compiled.var_map.integer_bound) == ["y"]


def test_binary_instance_hands_out_no_bits():
    compiled = compile_(binary_problem())
    encoders = {}
    b = transpile_for_pubo(compiled, integer_encoders=encoders)
    assert encoders == {} and b.binarizer == {}
    keys = [k for m in [b.objective, *[m for inner in b.penalty.values() for m in inner.values()]]
            for k in m.coeff]
    assert max(i for k in keys for i in k) < compiled.var_map.var_num


# ---------------------------------------------------------------------------
# The parts
# ---------------------------------------------------------------------------
def test_parts_and_their_maps():
    compiled = compile_(small_problem())
    b = transpile_for_pubo(compiled)
    assert type(b) is PuboBuilder
    assert type(b.objective) is BinaryModel
    assert list(b.linear_penalty) == list(b.penalty) == list(b.const_norm) == ["one", "imply"]
    assert all(list(inner) == [()] for inner in b.penalty.values())
    assert list(b.custom_penalty) == list(b.pena_norm) == ["pen"]
    assert b.constraint_expr is compiled.problem.constraints
    for label in ("one", "imply"):
        assert b.linear_penalty[label][()].coeff.keys() <= b.penalty[label][()].coeff.keys()


@pytest.mark.parametrize("sense, coeff", [
    (kvx.ProblemSense.MINIMIZE, {(0,): 2.0}),
    (kvx.ProblemSense.MAXIMIZE, {(0,): -2.0}),
])
def test_maximisation_negates_the_coefficients_but_not_the_constant(sense, coeff):
    x = kvx.BinaryVar("x")
    p = kvx.Problem("p", sense=sense)
    p += 2 * x + 3
    b = transpile_for_pubo(compile_(p), normalize=False)
    assert b.objective.coeff == coeff and b.objective.constant == 3
    assert b.obj_norm == 1.0


def test_normalize_off_and_on():
    compiled = compile_(small_problem())
    off = transpile_for_pubo(compiled, normalize=False)
    assert off.obj_norm == 1.0 and type(off.obj_norm) is float
    assert all(v == 1.0 for inner in [*off.const_norm.values(), *off.pena_norm.values()]
               for v in inner.values())
    on = transpile_for_pubo(compiled)
    assert on.obj_norm == 3.0  # the largest coefficient magnitude
    assert max(abs(v) for v in on.objective.coeff.values()) == 1.0
    assert on.const_norm["imply"][()] == 2.0 and on.pena_norm["pen"][()] == 1.0
    # the relaxation works on the normalised model
    assert on.linear_penalty["imply"][()].coeff == {
        k: v / 2.0 for k, v in off.linear_penalty["imply"][()].coeff.items()}


def test_models_without_terms_get_the_factor_zero():
    x = kvx.BinaryVar("x", shape=(2,))
    p = kvx.Problem("p")
    p += 5
    p += kvx.Constraint("c", x[0] + x[1] <= 1)
    p += kvx.CustomPenaltyTerm("q", kvx.NumberLit(2) + 0 * x[0])
    compiled = compile_(p)
    compiled.constraint["c"][()] = SubstitutedExpression({}, -1.0, 1)
    compiled.penalty["q"][()] = SubstitutedExpression({}, 2, 1)
    b = transpile_for_pubo(compiled)
    assert b.obj_norm == 0.0 and b.objective.constant == 5
    assert b.const_norm == {"c": {(): 0.0}} and b.pena_norm == {"q": {(): 0.0}}
    assert b.penalty["c"][()] == BinaryModel({}, 1.0)


@pytest.mark.parametrize("sense", [kvx.ProblemSense.MINIMIZE, kvx.ProblemSense.MAXIMIZE])
@pytest.mark.parametrize("normalize", [True, False])
@pytest.mark.parametrize("coeff, constant", [
    ({(0,): 2.0, (0, 1): -4.0}, 1.0),       # divided
    ({(0,): 0.0, (0, 1): 0.0}, -1.0),       # the factor is 0.0: nothing divided
    ({(1, 0): 2.0, (0,): 1.0}, 0.5),        # a key to reduce
])
def test_every_model_holds_a_map_of_its_own(sense, normalize, coeff, constant):
    x = kvx.BinaryVar("x", shape=(2,))
    p = kvx.Problem("p", sense=sense)
    p += x[0] * x[1]
    p += kvx.Constraint("c", x[0] + x[1] <= 1)
    compiled = compile_(p)
    compiled.objective = SubstitutedExpression(dict(coeff), constant, 2)
    compiled.constraint["c"][()] = SubstitutedExpression(dict(coeff), constant, 2)
    b = transpile_for_pubo(compiled, normalize=normalize)
    for poly, model in [(compiled.objective, b.objective), (compiled.constraint["c"][()], b.linear_penalty["c"][()])]:
        assert model.coeff is not poly.coeff and poly.coeff == coeff
        model.coeff.clear()
        assert poly.coeff == coeff


@pytest.mark.parametrize("method, convert, square, linear_labels, squared_empty", [
    (AL, None, None, ["eq", "le"], []),
    (AL, {"eq": False}, None, ["le"], []),
    (AL, {"eq": True, "le": 0}, None, ["eq"], []),
    (AL, {"nothing": False}, {"le": False}, ["eq", "le"], ["le"]),
    (SP, None, {"eq": False, "le": True}, ["eq", "le"], ["eq"]),
    (SP, {"le": False}, {"le": False}, ["eq"], []),
])
def test_switches(method, convert, square, linear_labels, squared_empty):
    compiled = compile_(binary_problem())
    b = transpile_for_pubo(compiled, relax_method=method, convert_to_penalty=convert,
                           square_penalty=square, normalize=False)
    assert list(b.linear_penalty) == list(b.penalty) == list(b.const_norm) == linear_labels
    assert list(b.constraint_expr) == ["eq", "le"]
    for label in linear_labels:
        lin, sq = b.linear_penalty[label][()], b.penalty[label][()]
        poly = compiled.constraint[label][()]
        if label in squared_empty:
            assert sq == BinaryModel({}, 0.0)
            assert lin.coeff == {k: float(v) for k, v in poly.coeff.items()}
            assert lin.constant == poly.constant
        elif method is AL:
            assert lin.coeff == {k: float(v) for k, v in poly.coeff.items()}
            assert sq.constant == float(poly.constant) ** 2
        else:
            assert lin == BinaryModel({}, 0.0) and sq.coeff
    n_slack = 2 if (method is SP and "le" in linear_labels and "le" not in squared_empty) else 0
    assert max(i for inner in b.penalty.values() for m in inner.values() for k in m.coeff for i in k) \
        <= compiled.var_map.var_num - 1 + n_slack


def test_a_switched_off_constraint_is_not_scanned():
    x = kvx.BinaryVar("x")
    y = kvx.IntegerVar("y", lower_bound=0, upper_bound=3)
    p = kvx.Problem("p")
    p += x
    p += kvx.Constraint("c", y <= 2)
    compiled = compile_(p)
    assert transpile_for_pubo(compiled, convert_to_penalty={"c": False}).binarizer == {}
    assert list(transpile_for_pubo(compiled).binarizer) == ["y"]


def test_empty_inner_maps():
    compiled = compile_(binary_problem())
    compiled.constraint["eq"] = {}
    compiled.penalty["q"] = {}  # a label with no instance: its record is never looked up
    b = transpile_for_pubo(compiled)
    assert b.linear_penalty["eq"] == b.penalty["eq"] == b.const_norm["eq"] == {}
    assert list(b.penalty) == ["eq", "le"]
    assert b.custom_penalty == b.pena_norm == {"q": {}}


def test_missing_records_are_key_errors():
    compiled = compile_(binary_problem())
    compiled.penalty["q"] = {(): compiled.objective}
    with pytest.raises(KeyError, match="q"):
        transpile_for_pubo(compiled)


# ---------------------------------------------------------------------------
# Index allocation
# ---------------------------------------------------------------------------
def allocation_problem():
    x = kvx.BinaryVar("x", shape=(2,))
    y = kvx.IntegerVar("y", shape=(4,), lower_bound=0, upper_bound=3)
    i = kvx.Element("i", belong_to=2)
    p = kvx.Problem("alloc")
    p += x[0] + x[1]
    p += kvx.Constraint("c", y[i + 1] + x[i] <= 2, forall=i)
    p += kvx.CustomPenaltyTerm("q", y[3] * x[0])
    p += y[0]
    return p


@pytest.mark.parametrize("method, slack", [(SP, 2), (AL, 0)])
def test_allocation_order(method, slack):
    """Objective bits first, then per constraint instance its encoding bits and
    its slack bits, then the custom penalties' bits."""
    compiled = compile_(allocation_problem())
    b = transpile_for_pubo(compiled, relax_method=method)
    encoder = b.binarizer["y"]
    v = compiled.var_map.var_num
    y = compiled.var_map.var_map["y"]
    runs = [(y[(0,)], v)]
    at = v + 2
    for k in (1, 2):
        runs.append((y[(k,)], at))
        at += 2 + slack
    runs.append((y[(3,)], at))
    assert [(i, min(k[0] for k in bits[0])) for i, bits in encoder.encoded_int.items()] == runs
    assert encoder.var_num == at + 2
    for k, (label_key, model) in enumerate(b.linear_penalty["c"].items()):
        slack_bits = {i for key in b.penalty["c"][label_key].coeff for i in key} - set(range(runs[k + 1][1] + 2))
        assert slack_bits == set(range(runs[k + 1][1] + 2, runs[k + 1][1] + 2 + slack))


# ---------------------------------------------------------------------------
# Merged instances
# ---------------------------------------------------------------------------
def merged_and_whole():
    x = kvx.BinaryVar("x", shape=(2,))
    y = kvx.IntegerVar("y", lower_bound=0, upper_bound=5)
    whole = kvx.Problem("m")
    whole += x[0] + 2 * y
    whole += kvx.Constraint("c", x[0] + x[1] == 1)
    whole += kvx.CustomPenaltyTerm("p", y * x[1])
    vm = VariableMap({}, 0, {})
    merged = compile_fragment(x[0], {}, {}, vm)
    for item in (2 * y, kvx.Constraint("c", x[0] + x[1] == 1), kvx.CustomPenaltyTerm("p", y * x[1])):
        merged.add(compile_fragment(item, {}, {}, vm))
    return merged, compile_(whole)


@pytest.mark.parametrize("method", [SP, AL])
def test_merged_instance_transpiles_like_a_whole_compile(method):
    merged, whole = merged_and_whole()
    assert merged.var_map.var_map == whole.var_map.var_map
    bm = transpile_for_pubo(merged, relax_method=method)
    bw = transpile_for_pubo(whole, relax_method=method)
    assert list(bm.binarizer) == list(bw.binarizer) == ["y"]
    assert bm.objective == bw.objective
    assert bm.custom_penalty == bw.custom_penalty and bm.penalty == bw.penalty
    assert bm.get_pubo() == bw.get_pubo()
    assert bm.binarizer["y"].encoded_int == bw.binarizer["y"].encoded_int


def test_an_integer_variable_only_the_keys_show_joins_the_binarizer():
    x = kvx.BinaryVar("x", shape=(2,))
    y = kvx.IntegerVar("y", lower_bound=0, upper_bound=5)
    vm = VariableMap({}, 0, {})
    merged = compile_fragment(x[0], {}, {}, vm)
    merged.add(compile_fragment(2 * y + x[1], {}, {}, vm))
    assert not for_pubo._expr_has_integer(merged.problem.objective)
    b = transpile_for_pubo(merged, normalize=False)
    encoder = b.binarizer["y"]
    assert list(b.binarizer) == ["y"]
    bits, offset = encoder.encoded_int[vm.var_map["y"][()]]
    assert b.objective.coeff == {(0,): 1.0, **{k: 2.0 * c for k, c in bits.items()}, (2,): 1.0}


def test_keys_with_integer_indices_go_through_the_encoder():
    merged, _ = merged_and_whole()
    encoder = IntegerEncoder(merged.var_map, {"y": LogEncoder()})
    y_index = merged.var_map.var_map["y"][()]
    binary_tree = merged.problem.objective  # holds x[0] only
    model = for_pubo._encode_to_binary(merged.objective, encoder, binary_tree)
    assert all(y_index not in key for key in model.coeff) and y_index in encoder.encoded_int
    # a tree without integer variables and keys without their indices: the encoder is not needed
    x_only = compile_fragment(kvx.BinaryVar("x", shape=(2,))[1], {}, {}, merged.var_map)
    assert for_pubo._encode_to_binary(x_only.objective, None, binary_tree).coeff == {(2,): 1.0}


def test_expr_has_integer():
    p = small_problem()
    compiled = compile_(p)
    assert for_pubo._expr_has_integer(compiled.problem.objective) is True
    cond = compiled.problem.constraints["one"].condition
    assert for_pubo._expr_has_integer(expr=cond.left - cond.right) is False


# ---------------------------------------------------------------------------
# Ground states
# ---------------------------------------------------------------------------
def brute_force(sense):
    best, optimal = None, set()
    for x0, x1, x2, y in itertools.product((0, 1), (0, 1), (0, 1), (0, 1, 2)):
        if x1 + x2 != 1 or -2 * x0 + y > 1:
            continue
        value = 3 * x0 - 2 * y + x1 - x2 * y
        value = value if sense is kvx.ProblemSense.MINIMIZE else -value
        value += x0 * x2  # the custom penalty, weight 1 over its factor
        if best is None or value < best - 1e-9:
            best, optimal = value, {(x0, x1, x2, y)}
        elif abs(value - best) <= 1e-9:
            optimal.add((x0, x1, x2, y))
    return optimal


@pytest.mark.parametrize("sense", [kvx.ProblemSense.MINIMIZE, kvx.ProblemSense.MAXIMIZE])
@pytest.mark.parametrize("normalize", [True, False])
def test_ground_states_are_the_optimal_feasible_solutions(sense, normalize):
    compiled = compile_(small_problem(sense))
    b = transpile_for_pubo(compiled, relax_method=SP, normalize=normalize)
    # weights that undo the normalisation of the objective and the penalty
    weights = {"pen": b.pena_norm["pen"][()] / b.obj_norm}
    qubo, constant = b.get_qubo({"one": 50.0, "imply": 50.0}, penalty_weights=weights)
    bqm = dimod.BinaryQuadraticModel.from_qubo(qubo, constant)
    assert bqm == b.get_bqm({"one": 50.0, "imply": 50.0}, penalty_weights=weights)
    result = dimod.ExactSolver().sample(bqm)
    ground = result.lowest(atol=1e-9)
    idx = compiled.var_map.var_map
    encoder = b.binarizer["y"]
    y_index = idx["y"][()]
    found = set()
    for sample in ground.samples():
        s = dict(sample)
        y = LogEncoder.decode(s, *encoder.encoded_int[y_index])
        found.add((s.get(idx["x"][(0,)], 0), s.get(idx["x"][(1,)], 0), s.get(idx["x"][(2,)], 0), int(y)))
    assert found == brute_force(sense)


def test_signatures_defaults_and_annotation_texts():
    import inspect
    sig = inspect.signature(transpile_for_pubo)
    assert list(sig.parameters) == ["compiled_form", "normalize", "integer_encoders", "relax_method",
                                    "convert_to_penalty", "square_penalty"]
    assert [p.kind for p in sig.parameters.values()][1:] == [inspect.Parameter.KEYWORD_ONLY] * 5
    assert transpile_for_pubo.__kwdefaults__["relax_method"] is AL
    assert transpile_for_pubo.__annotations__["return"] == "PuboBuilder"
    assert transpile_for_pubo.__annotations__["integer_encoders"] == \
        "typ.Optional[dict[str, Int2BinarizerDecoder]]"
    assert for_pubo._convert_to_penalty.__annotations__["return"] == "tuple[BinaryModel, BinaryModel]"
    assert "augmented Lagrangian" in transpile_for_pubo.__doc__ and "1/2" in transpile_for_pubo.__doc__
    names = [k for k in vars(for_pubo) if not k.startswith("__")]
    assert names[names.index("RelaxationMethod"):] == [
        "RelaxationMethod", "transpile_for_pubo", "_expr_has_integer", "_encode_to_binary",
        "_square_coeff", "_convert_to_penalty"]
    assert for_pubo.IntegerEncoder is IntegerEncoder and for_pubo.PuboBuilder is PuboBuilder


def tsp_problem_small(sense):
    d = kvx.Placeholder("d", ndim=2)
    n = d.len_at(0)
    i, j, t = (kvx.Element(name, belong_to=n) for name in "ijt")
    x = kvx.BinaryVar("x", shape=(n, n))
    p = kvx.Problem("tsp", sense=sense)
    p += kvx.Sum([i, j, t], d[i, j] * x[i, t] * x[j, (t + 1) % n])
    p += kvx.Constraint("time", kvx.Sum(i, x[i, t]) == 1, forall=t)
    p += kvx.Constraint("city", kvx.Sum(t, 2 * x[i, t]) <= 2, forall=i)
    return p


def general_model(poly, negate=False):
    """The normalised binary model of a polynomial without integers, by the public parts."""
    from kalvex_transpiler.core.pubo.binarize import binary_multiply_reduction
    coeff = binary_multiply_reduction(dict(poly.coeff))
    if negate:
        coeff = {k: -v for k, v in coeff.items()}
    model = BinaryModel(coeff, poly.constant)
    return model, model.normalize()


def exact(model):
    def one(v):
        return type(v), float(v).hex()
    return [(k, one(v)) for k, v in model.coeff.items()], one(model.constant)


@pytest.mark.parametrize("sense", [kvx.ProblemSense.MINIMIZE, kvx.ProblemSense.MAXIMIZE])
@pytest.mark.parametrize("method", [AL, SP])
@pytest.mark.parametrize("n", [3, 5])
def test_normalised_models_match_the_general_path(sense, method, n):
    # The objective's map made afresh with room for the energy sum, the
    # instances' maps divided in place, the linear part being the instance's
    # own model: values, types and key order as the general path gives them.
    rnd = np.random.default_rng(n)
    d = rnd.integers(1, 9, size=(n, n)).astype(float)
    compiled = compile_(tsp_problem_small(sense), {"d": d})
    b = transpile_for_pubo(compiled, relax_method=method)
    model, norm = general_model(compiled.objective, negate=sense is kvx.ProblemSense.MAXIMIZE)
    assert exact(b.objective) == exact(model) and b.obj_norm == norm
    for label, instances in compiled.constraint.items():
        for key, poly in instances.items():
            model, norm = general_model(poly)
            assert b.const_norm[label][key] == norm
            if method is AL:
                assert exact(b.linear_penalty[label][key]) == exact(model)
                assert b.linear_penalty[label][key].coeff is not b.penalty[label][key].coeff


def dump(result):
    """Keys, their order, value types and bits of a get_pubo / get_qubo pair or a dimod model."""
    def one(v):
        return type(v), float(v).hex()
    if isinstance(result, dimod.BinaryQuadraticModel):
        return ([(v, one(b)) for v, b in result.iter_linear()],
                [(u, v, one(b)) for u, v, b in result.iter_quadratic()], one(result.offset), result.vartype)
    coeff, constant = result
    return [(k, one(v)) for k, v in coeff.items()], one(constant)


class Sub(dict):
    pass


def _set_first(value):
    def change(model):
        model.coeff[next(iter(model.coeff))] = value
    return change


def _set_own(value):
    # on a key no constraint adds to (x[i, t] is variable 4 i + t)
    def change(model):
        key = next(k for k in model.coeff if k[0] // 4 != k[1] // 4 and k[0] % 4 != k[1] % 4)
        model.coeff[key] = value
    return change


def _rekey_first(rekey):
    def change(model):
        key = next(iter(model.coeff))
        model.coeff[rekey(key)] = model.coeff.pop(key)
    return change


def _changed_back(model):
    key = next(iter(model.coeff))
    value = model.coeff[key]
    model.coeff[key] = 9.0
    model.coeff[key] = value


# Changes a caller may make to the objective the transpilation handed over,
# between the transpilation and the sum (or between two sums).
OBJECTIVE_CHANGES = {
    "unchanged": lambda m: None,
    "float replaced": _set_first(0.5),
    "int value": _set_first(3),
    "numpy value": _set_first(np.float64(2.5)),
    "numpy value on a key of its own": _set_own(np.float64(2.5)),
    "int value on a key of its own": _set_own(2),
    "negative zero": _set_first(-0.0),
    "key reversed": _rekey_first(lambda k: k[::-1]),
    "key moved to the end": _rekey_first(lambda k: k),
    "linear key for a pair": _rekey_first(lambda k: k[:1]),
    "changed and changed back": _changed_back,
    "map replaced by a copy": lambda m: setattr(m, "coeff", dict(m.coeff)),
    "map replaced by a subclass": lambda m: setattr(m, "coeff", Sub(m.coeff)),
    "map emptied": lambda m: m.coeff.clear(),
}


@pytest.mark.parametrize("method", ["get_pubo", "get_qubo", "get_bqm"])
@pytest.mark.parametrize("change", list(OBJECTIVE_CHANGES))
def test_sums_see_every_change_to_the_objective(method, change):
    # The sum may take the objective's map as the transpilation made it
    # without reading it through; whatever the caller changed since, and when
    # the same builder is asked twice, the result is the one of a builder
    # given the same parts afresh.
    d = np.arange(16, dtype=float).reshape(4, 4) % 5 + 1
    b = transpile_for_pubo(compile_(tsp_problem_small(kvx.ProblemSense.MINIMIZE), {"d": d}))
    first = getattr(b, method)()
    parts = dict(linear_penalty=b.linear_penalty, penalty=b.penalty, custom_penalty=b.custom_penalty,
                 binarizer=b.binarizer, constraint_expr=b.constraint_expr, obj_norm=b.obj_norm,
                 const_norm=b.const_norm, pena_norm=b.pena_norm)
    fresh = PuboBuilder(objective=BinaryModel(dict(b.objective.coeff), b.objective.constant), **parts)
    assert dump(first) == dump(getattr(fresh, method)())
    OBJECTIVE_CHANGES[change](b.objective)
    OBJECTIVE_CHANGES[change](fresh.objective)
    for _ in range(2):
        assert dump(getattr(b, method)()) == dump(getattr(fresh, method)())
