"""Compile a model and compare it with the oracle at several assignments."""

import copy
import warnings

import numpy as np
import pytest

import kalvex as kvx
from kalvex_transpiler.core import VariableMap, compile_model
from kalvex_transpiler.core.compile.compile_fragment import compile_fragment
from kalvex_transpiler.exceptions import SubstituteError
from kvx_oracle import OracleError, OracleResult, Unsupported, assert_matches, evaluate_problem
from oracle_models import assignment, constant_assignment

STATS = {"models": 0, "values": 0, "assignments": 0, "errors": 0, "fragments": 0}

# What a compilation of a model the oracle cannot evaluate may raise: never a
# crash, never an error of another kind.
EXPECTED_ERRORS = (SubstituteError, KeyError, IndexError, TypeError, ValueError,
                   ZeroDivisionError, OverflowError)


def check_model(problem, instance, fixed_variables=None, exact=False, seeds=(1, 2)):
    """Compile `problem` and compare it with the oracle at the all-zero, the
    all-one and the seeded assignments.  Returns False when the oracle refuses
    the model (compilation must then fail as well)."""
    assignments = [constant_assignment(0), constant_assignment(1)] + [assignment(s) for s in seeds]
    given = copy.deepcopy(fixed_variables)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        try:
            expected = [evaluate_problem(problem, instance, a, fixed_variables) for a in assignments]
        except Unsupported:
            return False
        except OracleError as exc:
            with pytest.raises(EXPECTED_ERRORS):
                compile_model(problem, instance, given)
            STATS["errors"] += 1
            return False
        compiled = compile_model(problem, instance, given)
    if given is not None:
        assert compiled.data.fixed_variables is given
    STATS["models"] += 1
    for a, result in zip(assignments, expected):
        STATS["values"] += assert_matches(result, compiled, a, exact=exact, single=_single(instance))
        STATS["assignments"] += 1
    return True


def _single(instance):
    return any(getattr(value, "dtype", None) == np.float32 for value in instance.values())


def _items(problem):
    items = [] if problem.objective is None else [problem.objective]
    return items + list(problem.constraints.values()) + list(problem.custom_penalty_terms.values())


def check_fragments(problem, instance, fixed_variables=None, exact=False, seeds=(1,)):
    """Compile the objective, every constraint and every penalty of `problem` as
    fragments with one variable map, merge them with `CompiledInstance.add` and
    compare with the oracle, which evaluates each item on its own (each fragment
    has its own element values) without fixing.  Returns False when the oracle
    refuses an item."""
    items = _items(problem)
    if not items:
        return False
    fixed = {} if fixed_variables is None else copy.deepcopy(fixed_variables)
    assignments = [constant_assignment(1)] + [assignment(s) for s in seeds]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        try:
            parts = []
            for item in items:
                single = kvx.Problem("")
                single += item
                parts.append([evaluate_problem(single, instance, a, fixed, fragment=True) for a in assignments])
        except Unsupported:
            return False
        except OracleError:
            return False
        var_map = VariableMap({}, 0, {})
        merged = None
        for item in items:
            part = compile_fragment(item, instance, fixed, var_map)
            assert part.var_map is var_map
            if merged is None:
                merged = part
            else:
                merged.add(part)
    assert fixed == ({} if fixed_variables is None else fixed_variables), "a fragment changed the fixed values"
    # a merge holds the shape of every variable some fragment could evaluate, as a whole compile has it
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        try:
            shapes = evaluate_problem(problem, instance, assignments[0], fixed_variables).deci_var_shape
        except (OracleError, Unsupported):
            shapes = None
    if shapes is not None:
        for label, shape in merged.deci_var_shape.items():
            assert shapes.get(label) == shape, "shape of %r: oracle %r, merged %r" % (label, shapes.get(label), shape)
    for k, a in enumerate(assignments):
        # the shapes were compared with the whole model's above
        expected = OracleResult(sum(p[k].objective for p in parts), {}, {}, fixed, dict(merged.deci_var_shape))
        for p in parts:
            expected.constraint.update(p[k].constraint)
            expected.penalty.update(p[k].penalty)
        STATS["values"] += assert_matches(expected, merged, a, exact=exact, single=_single(instance))
    STATS["fragments"] += len(items)
    return True
