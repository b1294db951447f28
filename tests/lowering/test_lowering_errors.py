"""Failing lowerings: failing input -> (error type, exact text), the chaining of
texts through the entries, and the refusals of arguments."""

import numpy as np
import pytest

import kalvex as kvx
from kalvex_transpiler.core.substitute import substitutable_expr as ns
from kalvex_transpiler.core.substitute import substitutable_lowering as low
from kalvex_transpiler.exceptions import SubstituteError
from lowering_helpers import raw

EXPR = low.convert_to_substitutable
COND = low.convert_to_subs_condition

n = kvx.Placeholder("n")
E = kvx.Placeholder("E", ndim=1)
x = kvx.BinaryVar("x", shape=(n,))
i = kvx.Element("i", belong_to=(0, n))
e = kvx.Element("e", belong_to=E)

NONE_EXPR = "Cannot convert <class 'NoneType'> to substitutable expression."


class Foreign:
    def __str__(self):
        return "foreign"


def cannot(cls, what="expression"):
    return "Cannot convert %s to substitutable %s." % (cls, what)


def chain(*links):
    return " -> ".join(str(link) for link in links)


def case(name, entry, node, text, el_map=None, error=SubstituteError):
    return pytest.param(entry, node, {} if el_map is None else el_map, error, text, id=name)


eq = kvx.EqualOp(x[i], 1)
inner_cmp = kvx.LessThanOp(n, 1)
outer_cmp = raw(kvx.EqualOp, left=inner_cmp, right=kvx.NumberLit(0))
and_with_expr = raw(kvx.AndOp, terms=[n < 1, kvx.NumberLit(1)])
foreign = Foreign()
inner_mul = raw(kvx.MulOp, terms=[kvx.NumberLit(2), foreign])
outer_add = kvx.AddOp([n, inner_mul])
sub_of_element = raw(kvx.Subscript, variable=i, subscripts=[kvx.NumberLit(0)])
length_of_number = raw(kvx.ArrayLength, array=kvx.NumberLit(3), axis=0)
length_of_sum = kvx.ArrayLength(n + 1, 0)
var_element = kvx.Element("v", belong_to=x)
uses_var_element = n + var_element
open_shape = kvx.BinaryVar("o", shape=(None,))
sum_over_e = kvx.Sum(e, e)
sum_over_placeholder = raw(kvx.SumOp, index=n, operand=n, condition=None)
failing_bound = kvx.IntegerVar("w", lower_bound=raw(kvx.NumberLit), upper_bound=1)

FAILURES = [
    case("none as expression", EXPR, None, chain(None, NONE_EXPR)),
    case("comparison as expression", EXPR, eq, chain(eq, cannot(kvx.EqualOp))),
    case("number as condition", COND, kvx.NumberLit(3), chain(3, cannot(kvx.NumberLit, "condition"))),
    case("variable as condition", COND, x, chain(x, cannot(kvx.BinaryVar, "condition"))),
    case("foreign object", EXPR, foreign, chain(foreign, cannot(Foreign))),
    case("foreign object two levels down", EXPR, outer_add,
         chain(outer_add, inner_mul, foreign, cannot(Foreign))),
    case("comparison inside comparison", COND, outer_cmp,
         chain(outer_cmp, inner_cmp, cannot(kvx.LessThanOp))),
    case("expression among logical terms", COND, and_with_expr,
         chain(and_with_expr, 1, cannot(kvx.NumberLit, "condition"))),
    case("subscript of range element", EXPR, sub_of_element,
         chain(sub_of_element, "Error: `Element` is not supported as variable of `Subscript`. "
                               "Please ask to Tovrin team.")),
    case("array length of number", EXPR, length_of_number,
         chain(length_of_number, "Error: %s is not supported as array. Please ask to Tovrin team."
               % ns.Number)),
    case("array length of sum", EXPR, length_of_sum,
         chain(length_of_sum, "Error: %s is not supported as array. Please ask to Tovrin team."
               % ns.MultipleOperator)),
    case("element over decision variable", EXPR, uses_var_element,
         chain(uses_var_element, var_element,
               "Error in Algebric expression conversion. Please check expression or ask to Tovrin team.")),
    case("open shape axis", EXPR, open_shape, chain(open_shape, None, NONE_EXPR)),
    case("index entry not an Element", EXPR, sum_over_e,
         chain(sum_over_e, "Error: int is not supported as index. Please ask to Tovrin team."),
         el_map={"e": 5}),
    # Errors other than SubstituteError pass every entry unchanged.
    case("index without map entry", EXPR, sum_over_placeholder, "'n'", error=KeyError),
    case("missing attribute", EXPR, failing_bound, "'NumberLit' object has no attribute 'value'",
         error=AttributeError),
    case("placeholder ndim bool", EXPR, kvx.AddOp([raw(kvx.Placeholder, name="p", ndim=True)]),
         "Expected int, got bool", error=TypeError),
    case("placeholder name not text", EXPR, raw(kvx.Placeholder, name=3, ndim=0),
         "Expected unicode, got int", error=TypeError),
    case("placeholder name None", EXPR, raw(kvx.Placeholder, name=None, ndim=0),
         "Argument 'name' has incorrect type (expected str, got NoneType)", error=TypeError),
    case("decision variable name not text", EXPR, raw(kvx.BinaryVar, name=b"x", shape=()),
         "Expected unicode, got bytes", error=TypeError),
    case("placeholder ndim numpy integer", EXPR, raw(kvx.Placeholder, name="p", ndim=np.int64(1)),
         "Expected int, got numpy.int64", error=TypeError),
    case("array length axis bool", EXPR, raw(kvx.ArrayLength, array=n, axis=False),
         "Expected int, got bool", error=TypeError),
    case("shape not iterable", EXPR, raw(kvx.BinaryVar, name="x", shape=5),
         "'int' object is not iterable", error=TypeError),
]


@pytest.mark.parametrize("entry, node, el_map, error, text", FAILURES)
def test_failure_text(entry, node, el_map, error, text):
    with pytest.raises(error) as info:
        entry(node, el_map)
    assert type(info.value) is error and str(info.value) == text


def test_links_chain_as_context_not_cause():
    with pytest.raises(SubstituteError) as info:
        EXPR(outer_add, {})
    outer = info.value
    assert outer.__cause__ is None and not outer.__suppress_context__
    middle = outer.__context__
    assert type(middle) is SubstituteError and str(middle) == chain(inner_mul, foreign, cannot(Foreign))
    innermost = middle.__context__.__context__
    assert str(innermost) == cannot(Foreign) and innermost.__context__ is None


def test_other_errors_pass_unchanged():
    class Boom(Exception):
        pass

    class Exploding(kvx.NumberLit):
        @property
        def value(self):
            raise Boom("boom")

        @value.setter
        def value(self, v):
            pass

    node = kvx.Sum(i, kvx.AddOp([Exploding(1)]))
    with pytest.raises(Boom) as info:
        EXPR(node, {})
    assert str(info.value) == "boom" and info.value.__context__ is None


def test_subclass_of_substitute_error_is_linked():
    class Special(SubstituteError):
        pass

    class Raising(kvx.NumberLit):
        @property
        def value(self):
            raise Special("deep")

        @value.setter
        def value(self, v):
            pass

        def __str__(self):
            return "1"

    node = kvx.AddOp([Raising(1)])
    with pytest.raises(SubstituteError) as info:
        EXPR(node, {})
    assert type(info.value) is SubstituteError
    assert str(info.value) == chain(node, "1", "deep")


def test_failing_text_form_keeps_the_caught_error_as_context():
    class Mute(Foreign):
        def __str__(self):
            raise ValueError("no text")

    with pytest.raises(ValueError) as info:
        EXPR(Mute(), {})
    assert type(info.value.__context__) is SubstituteError


# --- arguments ------------------------------------------------------------

class DictChild(dict):
    pass


TYPE_TEXT = "Argument 'el_map' has incorrect type (expected dict, got %s)"


@pytest.mark.parametrize("bad, type_name", [(None, "NoneType"), ([], "list"), (DictChild(), "DictChild")])
@pytest.mark.parametrize("call", [
    lambda m: low.convert_to_substitutable(kvx.NumberLit(1), m),
    lambda m: low.convert_to_subs_condition(None, m),
    lambda m: low.convert_to_substitutable(Foreign(), m),  # no rule runs at all
    lambda m: low._convert_to_substitutable(kvx.NumberLit(1), m),  # a rule
    lambda m: low._convert_to_substitutable(Foreign(), m),  # the default rule
    lambda m: low._convert_to_subs_condition(None, m),
    lambda m: low._convert_to_subs_condition(Foreign(), m),
    lambda m: low._convert_to_subs_condition(kvx.AndOp([]), m),
], ids=["expr entry", "cond entry", "expr entry without rule", "expr rule", "expr default",
        "true rule", "cond default", "logic rule"])
def test_el_map_must_be_exactly_a_dict(call, bad, type_name):
    with pytest.raises(TypeError) as info:
        call(bad)
    assert type(info.value) is TypeError and str(info.value) == TYPE_TEXT % type_name


class WatchedAdd(kvx.AddOp):
    @property
    def terms(self):
        raise AssertionError("terms read")


class WatchedEqual(kvx.EqualOp):
    @property
    def left(self):
        raise AssertionError("left read")


@pytest.mark.parametrize("table, node", [
    (low._convert_to_substitutable, raw(WatchedAdd)),
    (low._convert_to_subs_condition, raw(WatchedEqual)),
])
def test_el_map_checked_before_the_node_is_read(table, node):
    with pytest.raises(TypeError, match="el_map"):
        table(node, None)


@pytest.mark.parametrize("call, text", [
    (lambda: low.convert_to_substitutable(1), "convert_to_substitutable() takes exactly 2 positional arguments (1 given)"),
    (lambda: low.convert_to_subs_condition(None, {}, 3), "convert_to_subs_condition() takes exactly 2 positional arguments (3 given)"),
    (lambda: low.is_scalar(1, 2), "is_scalar() takes exactly 1 positional argument (2 given)"),
    (lambda: low.is_scalar(), "is_scalar() takes exactly 1 positional argument (0 given)"),
    (lambda: low._convert_to_substitutable(kvx.NumberLit(1), {}, 3), "_() takes exactly 2 positional arguments (3 given)"),
    (lambda: low.convert_to_substitutable(1, {}, extra=2), "convert_to_substitutable() got an unexpected keyword argument 'extra'"),
])
def test_argument_errors(call, text):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == text


# --- guards against a faulty rule -------------------------------------------
# The entries call the dispatch table bound in the module; a stand-in table
# returns the faulty result for one class of its own and delegates the rest.

@pytest.fixture
def faulty(monkeypatch):
    real = low._convert_to_substitutable

    class Faulty(kvx.NumberLit):
        pass

    def make(result):
        def table(expr, el_map):
            return result if type(expr) is Faulty else real(expr, el_map)

        monkeypatch.setattr(low, "_convert_to_substitutable", table)
        return Faulty(1)

    return make


@pytest.mark.parametrize("result, error, text", [
    ([None, {}], TypeError, "Expected tuple, got list"),
    ((None, {}, 3), ValueError, "too many values to unpack (expected 2)"),
    ((None,), ValueError, "need more than 1 value to unpack"),
    ((None, []), TypeError, "Expected dict, got list"),
])
def test_faulty_rule_results(faulty, result, error, text):
    node = kvx.AbsOp(faulty(result))
    with pytest.raises(error) as info:
        EXPR(node, {})
    assert str(info.value) == text


def test_none_result_passes_the_entry(faulty):
    assert EXPR(faulty(None), {}) is None
