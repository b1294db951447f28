"""Constraints, custom penalty terms, problems with `+=`, senses and result records."""

import dataclasses

import pytest

import kalvex as kvx

n = kvx.Placeholder("n")
x = kvx.BinaryVar("x", shape=(n, n))
i = kvx.Element("i", belong_to=n)
j = kvx.Element("j", belong_to=n)


@pytest.fixture
def problem():
    return kvx.Problem("p")


def test_problem_defaults():
    p = kvx.Problem("p")
    assert p.name == "p" and p.sense is kvx.ProblemSense.MINIMIZE
    assert p.objective is None and p.constraints == {} and p.custom_penalty_terms == {}
    assert kvx.Problem("q", kvx.ProblemSense.MAXIMIZE).sense is kvx.ProblemSense.MAXIMIZE
    assert kvx.Problem(name="", sense=kvx.ProblemSense.MAXIMIZE).name == ""


def test_problem_sense_members():
    assert [(m.name, m.value) for m in kvx.ProblemSense] == [("MINIMIZE", 1), ("MAXIMIZE", 2)]


@pytest.mark.parametrize("args, kwargs", [((1,), {}), (("p", "MINIMIZE"), {}), (("p",), {"sense": 1})])
def test_problem_refuses_bad_arguments(args, kwargs):
    with pytest.raises(TypeError):
        kvx.Problem(*args, **kwargs)


def test_objective_accumulates(problem):
    first = kvx.Sum(i, x[i, i])
    same = problem
    problem += first
    assert problem is same and problem.objective is first
    problem += 2
    assert type(problem.objective) is kvx.AddOp
    assert problem.objective.terms[0] is first and problem.objective.terms[1].value == 2
    problem += x[0, 1]
    assert len(problem.objective.terms) == 3


def test_objective_keeps_the_users_sum_unchanged(problem):
    objective = x[0, 0] + x[1, 1]
    problem += objective
    problem += x[0, 1]
    assert len(objective.terms) == 2 and len(problem.objective.terms) == 3


def test_constraints_and_penalties_are_kept_by_name_in_order(problem):
    c1 = kvx.Constraint("row", kvx.Sum(j, x[i, j]) == 1, forall=i)
    c2 = kvx.Constraint("col", kvx.Sum(i, x[i, j]) <= 1, forall=[j])
    p1 = kvx.CustomPenaltyTerm("pen", kvx.Sum(i, x[i, i]))
    problem += c1
    problem += p1
    problem += c2
    assert list(problem.constraints) == ["row", "col"]
    assert problem.constraints["row"] is c1 and problem.constraints["col"] is c2
    assert problem.custom_penalty_terms == {"pen": p1}
    assert problem.objective is None
    # a constraint and a penalty may share a name
    problem += kvx.CustomPenaltyTerm("row", x[0, 0])
    assert list(problem.custom_penalty_terms) == ["pen", "row"]


@pytest.mark.parametrize("item, kind", [
    (lambda: kvx.Constraint("c", x[0, 0] == 1), "constraint"),
    (lambda: kvx.CustomPenaltyTerm("c", x[0, 0]), "custom penalty term"),
])
def test_repeated_name_is_refused(problem, item, kind):
    problem += item()
    before = dict(problem.constraints), dict(problem.custom_penalty_terms)
    with pytest.raises(ValueError, match="problem 'p' already has a %s named 'c'" % kind):
        problem += item()
    assert (problem.constraints, problem.custom_penalty_terms) == before


@pytest.mark.parametrize("bad, match", [
    ("x", "objective term of Problem 'p' must be a kalvex expression"),
    (None, "objective term"),
    (x[0, 0] == 1, "a condition cannot be added to the objective"),
    ((x[0, 0] == 1) & (x[0, 1] == 0), "a condition cannot be added"),
])
def test_problem_refuses_non_expressions(problem, bad, match):
    with pytest.raises(TypeError, match=match):
        problem += bad
    assert problem.objective is None


@pytest.mark.parametrize("make", [
    lambda e: kvx.Constraint("c", e),
    lambda e: kvx.Constraint(name="c", expression=e, forall=None),
])
@pytest.mark.parametrize("op", [lambda p, q: p == q, lambda p, q: p <= q, lambda p, q: p >= q])
def test_constraint_accepts_equal_and_non_strict_comparisons(make, op):
    expression = op(kvx.Sum(i, x[i, 0]), 1)
    c = make(expression)
    assert c.name == "c" and c.expression is expression and c.forall == []


@pytest.mark.parametrize("expression", [
    x[0, 0] != 1, x[0, 0] < 1, x[0, 0] > 1,
    (x[0, 0] == 1) & (x[0, 1] == 1),
    x[0, 0], 1, True, None,
])
def test_constraint_refuses_other_expressions(expression):
    with pytest.raises(TypeError, match="expression of Constraint 'c' must be a comparison with ==, <= or >="):
        kvx.Constraint("c", expression)


def test_custom_penalty_term():
    p = kvx.CustomPenaltyTerm("pen", x[0, 0], forall=i)
    assert p.name == "pen" and p.expression.variable is x and p.forall == [(i, None)]
    assert kvx.CustomPenaltyTerm(name="k", expression=3).expression.value == 3
    with pytest.raises(TypeError, match="expression of CustomPenaltyTerm 'pen'"):
        kvx.CustomPenaltyTerm("pen", x[0, 0] == 1)
    with pytest.raises(TypeError, match="name of CustomPenaltyTerm"):
        kvx.CustomPenaltyTerm(1, x[0, 0])
    with pytest.raises(TypeError, match="name of Constraint"):
        kvx.Constraint(None, x[0, 0] == 1)


COND = i != j


@pytest.mark.parametrize("forall, expected", [
    (None, []),
    ([], []),
    (i, [(i, None)]),
    ((i, COND), [(i, COND)]),
    ((i, None), [(i, None)]),
    ([i, (j, COND)], [(i, None), (j, COND)]),
])
@pytest.mark.parametrize("cls, expression", [
    (kvx.Constraint, x[i, j] <= 1),
    (kvx.CustomPenaltyTerm, x[i, j]),
])
def test_forall_forms(cls, expression, forall, expected):
    item = cls("c", expression, forall=forall)
    assert type(item.forall) is list and len(item.forall) == len(expected)
    for pair, (element, condition) in zip(item.forall, expected):
        assert type(pair) is tuple and pair[0] is element and pair[1] is condition


@pytest.mark.parametrize("forall, match", [
    (n, "forall of .* must be an Element"),
    ([i, n], "forall of .* must be an Element"),
    ([i, 0], "forall of .* must be an Element"),
    ((n, COND), "must run over an Element"),
    ((i, j), "condition"),
    ((i, j, COND), "pair"),
    ("i", "must be an Element"),
])
@pytest.mark.parametrize("cls, expression", [
    (kvx.Constraint, x[i, j] <= 1),
    (kvx.CustomPenaltyTerm, x[i, j]),
])
def test_forall_over_something_not_an_element(cls, expression, forall, match):
    with pytest.raises(TypeError, match=match):
        cls("c", expression, forall=forall)


def test_problem_text():
    p = kvx.Problem("demo", kvx.ProblemSense.MAXIMIZE)
    p += kvx.Sum(i, x[i, i])
    p += kvx.Constraint("row", kvx.Sum(j, x[i, j]) == 1, forall=[(i, i > 0)])
    p += kvx.CustomPenaltyTerm("pen", x[0, 0])
    assert str(p).splitlines() == [
        "Problem 'demo' (MAXIMIZE)",
        "  objective: sum_{i}(x[i, i])",
        "  constraint row: sum_{j}(x[i, j]) == 1 forall i: i > 0",
        "  penalty pen: x[0, 0]",
    ]


def test_result_records_by_keyword():
    record = kvx.Record(solution={"x": []}, num_occurrences=[])
    evaluation = kvx.Evaluation(energy=[1.0], objective=[2.0], constraint_violations={"c": [0.0]})
    timing = kvx.MeasuringTime()
    samples = kvx.SampleSet(record=record, evaluation=evaluation, measuring_time=timing)
    assert samples.record is record and samples.evaluation is evaluation and samples.measuring_time is timing
    record.num_occurrences = [3]
    evaluation.objective = [5.0]
    assert samples.record.num_occurrences == [3] and samples.evaluation.objective == [5.0]
    assert kvx.Evaluation(objective=[1], constraint_violations={}).energy is None
    assert [f.name for f in dataclasses.fields(kvx.Evaluation)] == ["energy", "objective", "constraint_violations"]
    with pytest.raises(TypeError):
        kvx.Record(solution={})
    with pytest.raises(TypeError):
        kvx.MeasuringTime(1)
