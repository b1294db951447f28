"""Further checks of the lowering and of the problem converter: the order in
which rules read and lower their children, and the converted records of the
example models (forall pairs, element names shared with the trees)."""

import importlib.util
import pathlib

import pytest

import kalvex as kvx
from kalvex_transpiler.core.compile import convert_to_substitutable as conv
from kalvex_transpiler.core.substitute import substitutable_expr as ns
from kalvex_transpiler.core.substitute import substitutable_lowering as low
from kalvex_transpiler.exceptions import SubstituteError
from lowering_helpers import AL, El, N, P, describe, raw

EXPR = low.convert_to_substitutable
EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"

n = kvx.Placeholder("n")
E = kvx.Placeholder("E", ndim=1)
x = kvx.BinaryVar("x", shape=(n,))
i = kvx.Element("i", belong_to=(0, n))
e = kvx.Element("e", belong_to=E)


class Trap(kvx.NumberLit):
    """A literal that must not be lowered: reading its value fails the test."""

    @property
    def value(self):
        raise AssertionError("lowered although an earlier child failed")

    @value.setter
    def value(self, v):
        pass

    def __str__(self):
        return "trap"


# --- order in which the leaf rules lower their children ------------------------

class BoundlessBinary(kvx.BinaryVar):
    @property
    def lower_bound(self):
        raise AssertionError("bound of a binary variable read")

    upper_bound = lower_bound


def test_binary_variable_bounds_are_not_read():
    node, _ = EXPR(raw(BoundlessBinary, name="b", shape=(n,)), {})
    assert describe(node) == ("DecisionVariable", "b", "BINARY", (P("n"),), N(0), N(1))


@pytest.mark.parametrize("node", [
    raw(kvx.IntegerVar, name="w", shape=(), lower_bound=None, upper_bound=Trap(1)),
    raw(kvx.IntegerVar, name="w", shape=(None, Trap(1)), lower_bound=Trap(1), upper_bound=Trap(1)),
    raw(kvx.Subscript, variable=Trap(1), subscripts=[None, Trap(1)]),
    raw(kvx.ModOp, left=None, right=Trap(1)),
    raw(kvx.PowOp, base=None, exponent=Trap(1)),
    raw(kvx.EqualOp, left=None, right=Trap(1)),
    raw(kvx.GreaterThanOp, left=None, right=Trap(1)),
], ids=["lower bound before upper", "shape item before the rest", "subscripts before variable",
        "modulo left first", "power base first", "equality left first", "greater-than left first"])
def test_first_failing_child_stops_the_rule(node):
    entry = low.convert_to_subs_condition if isinstance(node, (kvx.EqualOp, kvx.GreaterThanOp)) else EXPR
    with pytest.raises(SubstituteError) as info:
        entry(node, {})
    assert str(info.value).endswith(
        "None -> Cannot convert <class 'NoneType'> to substitutable expression.")


# --- the problem converter ------------------------------------------------------

def load(name):
    spec = importlib.util.spec_from_file_location("lowering_example_" + name, EXAMPLES / (name + ".py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return getattr(module, name + "_problem")()


def element_names(node):
    return {el.name for el in node.extract_type(ns.Element)}


def check_forall(forall):
    assert type(forall) is list
    for pair in forall:
        assert type(pair) is tuple and len(pair) == 2
        assert type(pair[0]) is ns.Element and isinstance(pair[1], ns.SubstitutableCondition)
    return [el.name for el, _ in forall]


@pytest.mark.parametrize("example, sense, foralls", [
    ("tsp", "MINIMIZE", {"one_city_per_time": ["t"], "one_time_per_city": ["i"]}),
    ("knapsack", "MAXIMIZE", {"capacity": []}),
    ("graph_coloring", "MINIMIZE", {"one_colour": ["u"]}),
])
def test_converter_on_the_examples(example, sense, foralls):
    problem = load(example)
    out = conv.convert_problem_to_substutitable(problem)
    assert type(out) is conv.Problem and out.name == problem.name
    assert out.sense is conv.ProblemSense[sense]
    assert isinstance(out.objective, ns.MultipleOperator) or isinstance(out.objective, ns.FoldOperator)
    assert out.penalties == {}
    assert list(out.constraints) == list(foralls)
    for label, names in foralls.items():
        record = out.constraints[label]
        assert type(record) is conv.Constraint and record.name == label
        assert check_forall(record.forall) == names
        assert all(type(c) is ns.TrueCondition for _, c in record.forall)
        assert type(record.condition) is ns.ConstraintCondition
        # Every forall element is named as the elements inside the condition.
        inside = element_names(record.condition.left) | element_names(record.condition.right)
        assert set(names) <= inside


def test_forall_elements_come_from_the_element_map():
    k = kvx.Element("k", belong_to=(0, n))
    problem = kvx.Problem("p")
    problem += kvx.Constraint("c", x[e] + x[k] <= 1, forall=[(e, e > 0), k])
    problem += kvx.CustomPenaltyTerm("q", E[k] * x[k], forall=(k, k != 2))
    out = conv.convert_problem_to_substutitable(problem)
    assert describe(out.objective) == N(0)

    (fe, ce), (fk, ck) = out.constraints["c"].forall
    # The element over an array: the Element the lowering stored, the very one
    # that indexes E inside the condition and inside the forall condition.
    assert describe(fe) == El("e", N(0), AL(P("E", 1), 0))
    left = out.constraints["c"].condition.left
    assert left.operands[0].subscripts[0].subscripts[0] is fe
    assert ce.right.subscripts[0] is fe
    assert type(ck) is ns.TrueCondition
    # The range element: the Element stored for it, bounds lowered.
    assert describe(fk) == El("k", N(0), P("n"))

    pen = out.penalties["q"]
    assert type(pen) is conv.CustomPenalty and pen.name == "q"
    assert check_forall(pen.forall) == ["k"]
    assert type(pen.forall[0][1]) is ns.OtherConstraintCondition
    assert element_names(pen.expression) == {"k"}


def test_each_record_starts_with_an_empty_element_map():
    # A name held by one constraint's map does not reach the next one: the
    # array element is made anew for each record.
    problem = kvx.Problem("p")
    problem += kvx.Constraint("a", x[e] <= 1, forall=e)
    problem += kvx.Constraint("b", x[e] <= 1, forall=e)
    out = conv.convert_problem_to_substutitable(problem)
    assert out.constraints["a"].forall[0][0] is not out.constraints["b"].forall[0][0]
