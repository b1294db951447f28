"""Models the compiler cannot express are refused where they are written, with
the function or operator and the decision variable named; their data-only
neighbours are still built."""

import numpy as np
import pytest

import kalvex as kvx

d = kvx.Placeholder("d", ndim=1)
s = kvx.Placeholder("s")
n = d.len_at(0)
x = kvx.BinaryVar("x", shape=(n,))
y = kvx.IntegerVar("y", lower_bound=0, upper_bound=5)
i = kvx.Element("i", belong_to=n)
k = kvx.Element("k", belong_to=n)
over_x = kvx.Element("e", belong_to=x)  # takes the values of x

FUNCTION_OF_VARIABLE = "holds the decision variable"


@pytest.mark.parametrize("build, named, variable", [
    (lambda: kvx.abs(x[0] - 1), "abs()", "x"),
    (lambda: kvx.max(d[0], 2 * y), "max()", "y"),
    (lambda: kvx.min(s, x[i]), "min()", "x"),
    (lambda: kvx.ln(y + 1), "ln()", "y"),
    (lambda: kvx.log2(y + 1), "log2()", "y"),
    (lambda: kvx.log10(y + 1), "log10()", "y"),
    (lambda: kvx.ceil(y / 2), "ceil()", "y"),
    (lambda: kvx.floor(0.5 * y), "floor()", "y"),
    (lambda: kvx.AbsOp(kvx.Sum(i, d[i] * x[i])), "abs()", "x"),
    (lambda: x[0] % 2, "%", "x"),
    (lambda: 7 % (y + 1), "%", "y"),
    (lambda: 2 ** y, "exponent of **", "y"),
    (lambda: d[0] ** (x[0] + 1), "exponent of **", "x"),
    (lambda: y ** 0.5, "base of **", "y"),
    (lambda: y ** -1, "base of **", "y"),
    (lambda: y ** 1.5, "base of **", "y"),
    (lambda: (x[0] + 1) ** s, "base of **", "x"),
    (lambda: kvx.PowOp(y, d[0]), "base of **", "y"),
    (lambda: 1 / y, "divisor of /", "y"),
    (lambda: d[0] / (x[0] + 1), "divisor of /", "x"),
    (lambda: kvx.abs(over_x), "abs()", "x"),
], ids=lambda v: v if isinstance(v, str) else "")
def test_functions_of_decision_variables_refused(build, named, variable):
    with pytest.raises(TypeError) as info:
        build()
    text = str(info.value)
    assert named in text and FUNCTION_OF_VARIABLE in text and repr(variable) in text


@pytest.mark.parametrize("build", [
    lambda: kvx.Sum((i, x[i] == 1), d[i]),
    lambda: kvx.Prod((i, d[i] + y > 0), d[i]),
    lambda: kvx.SumOp(i, d[i], (d[i] > 0) & (x[i] < 1)),
    lambda: kvx.Sum([k, (i, i != k)], kvx.Sum((i, y >= i), x[i])),
    lambda: kvx.Constraint("c", x[i] <= 1, forall=(i, x[i] == 0)),
    lambda: kvx.CustomPenaltyTerm("p", x[i], forall=[k, (i, kvx.Sum(k, x[k]) > 1)]),
])
def test_conditions_over_decision_variables_refused(build):
    with pytest.raises(TypeError, match="the condition of .* holds the decision variable"):
        build()


@pytest.mark.parametrize("build", [
    lambda: kvx.abs(d[i] - s) + kvx.max(d[0], s, n) + kvx.min(s) + kvx.ln(s) + kvx.log2(s)
    + kvx.log10(s) + kvx.ceil(s) + kvx.floor(s) + d[i] % 2 + 2 ** s + s ** 0.5 + 1 / s,
    lambda: x[0] ** 2 + x[0] ** 0 + y ** 3 + y ** 2.0 + y ** np.int64(2) + (x[0] + y) ** 2,
    lambda: x[i] / 2 + x[i] / s + x[i] * kvx.abs(d[i]) + y * kvx.ln(s + 1),
    lambda: x[(i + 1) % n] + x[n - 1 - i] + kvx.abs(x.len_at(0) - 3),  # the length of x is data
    lambda: kvx.Sum((i, d[i] > s), x[i]) + kvx.Prod((i, (d[i] != 0) | (i == 0)), d[i] + x[i]),
    lambda: kvx.Constraint("c", kvx.abs(d[i]) * x[i] <= kvx.max(s, 1), forall=(i, d[i] > 0)),
    # the same Element bound again, and equal names in separate sums
    lambda: kvx.Sum(i, x[i] + kvx.Sum(i, d[i])) + kvx.Sum(k, x[k]) + kvx.Sum(kvx.Element("k", n), d[0]),
])
def test_data_only_neighbours_accepted(build):
    build()


k2 = kvx.Element("k", belong_to=(0, s))


@pytest.mark.parametrize("build, what", [
    (lambda: kvx.Sum([k, k2], x[k] * x[k2]), "sum over k and the sum over k inside it"),
    (lambda: kvx.Sum(k, kvx.Prod(i, kvx.Sum(k2, d[k2]))), "sum over k and the sum over k inside it"),
    (lambda: kvx.Prod(k, kvx.Prod(k2, d[k2])), "prod over k and the prod over k inside it"),
    (lambda: kvx.Sum((k, kvx.Sum(k2, d[k2]) > 0), x[k]), "sum over k and the sum over k inside it"),
    (lambda: kvx.Constraint("c", kvx.Sum(k2, x[k2]) == 1, forall=k), "the forall of Constraint 'c' "
     "and the sum over k inside it"),
    (lambda: kvx.Constraint("c", x[k] == 1, forall=[k, k2]), "the forall of Constraint 'c' binds"),
    (lambda: kvx.CustomPenaltyTerm("p", x[k], forall=[(k, kvx.Sum(k2, d[k2]) > 1)]),
     "the forall of CustomPenaltyTerm 'p' and the sum over k inside it"),
])
def test_two_elements_of_one_name_in_one_nesting_refused(build, what):
    with pytest.raises(ValueError) as info:
        build()
    assert str(info.value).startswith(what) and "two different Element objects named 'k'" in str(info.value)


@pytest.mark.parametrize("lower, upper, refused", [
    (5, 2, True),
    (0.5, -0.5, True),
    (3, 3, False),
    (-2, 0, False),
    (s, 0, False),  # not known before the data
    (5, s, False),
])
def test_integer_bounds(lower, upper, refused):
    if refused:
        with pytest.raises(ValueError, match="lower_bound .* of IntegerVar 'v' is above its upper_bound"):
            kvx.IntegerVar("v", lower_bound=lower, upper_bound=upper)
    else:
        kvx.IntegerVar("v", lower_bound=lower, upper_bound=upper)


@pytest.mark.parametrize("other, refused", [
    (kvx.BinaryVar("x", shape=(d.len_at(0),)), False),  # an equal declaration is the same variable
    (kvx.BinaryVar("x", shape=(s,)), True),
    (kvx.BinaryVar("x", shape=(n, n)), True),
    (kvx.BinaryVar("x"), True),
    (kvx.IntegerVar("x", shape=(n,), lower_bound=0, upper_bound=1), True),
    (kvx.BinaryVar("w", shape=(s,)), False),
])
@pytest.mark.parametrize("add", ["objective", "constraint", "penalty", "forall"])
def test_one_name_one_decision_variable_per_problem(other, refused, add):
    problem = kvx.Problem("p")
    problem += kvx.Sum(i, x[i])
    entry = other[0] if other.ndim else other
    if add == "objective":
        item = entry + 1
    elif add == "constraint":
        item = kvx.Constraint("c", entry <= 1)
    elif add == "penalty":
        item = kvx.CustomPenaltyTerm("p", entry)
    else:
        item = kvx.Constraint("c", s <= 1, forall=kvx.Element("v", belong_to=s + entry * 0))
    if refused:
        with pytest.raises(ValueError, match="problem 'p' already has a different decision variable "
                                             "named 'x': BinaryVar with shape"):
            problem += item
        assert problem.constraints == {} and problem.custom_penalty_terms == {}
    else:
        problem += item


def test_a_refused_item_leaves_the_problem_unchanged():
    problem = kvx.Problem("p")
    problem += kvx.Constraint("c", x[0] == 1)
    y2 = kvx.IntegerVar("y", lower_bound=0, upper_bound=9)
    with pytest.raises(ValueError, match="IntegerVar with shape \\(\\) and bounds 0..5, while this "
                                         "one is IntegerVar with shape \\(\\) and bounds 0..9"):
        problem += kvx.CustomPenaltyTerm("p", y + x[1] + y2)
    # neither y nor the item was recorded: another y may still come in
    problem += y2
    assert problem.custom_penalty_terms == {} and str(problem.objective) == "y"
