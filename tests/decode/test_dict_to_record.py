"""dict_to_record: solution samples into kvx.Record, one sparse solution
(index lists, values, shape) per label of the variable map and sample."""

import types

import numpy as np
import pytest

import kalvex as kvx
from kalvex_transpiler.core import VariableMap, compile_model
from kalvex_transpiler.core.compile import CompiledInstance
from kalvex_transpiler.core.decode import dict_to_record


def instance(var_map, fixed=None, shapes=None):
    """A compiled instance holding only what dict_to_record reads."""
    num = 1 + max((i for inner in var_map.values() for i in inner.values()), default=-1)
    return CompiledInstance(
        sense=None, objective=None, constraint={}, penalty={},
        var_map=VariableMap(var_map, num, {}),
        data=types.SimpleNamespace(fixed_variables={} if fixed is None else fixed),
        problem=None, deci_var_shape={} if shapes is None else shapes)


SCALAR = dict(var_map={"x": {(): 4}}, shapes={"x": ()})
MATRIX = dict(var_map={"y": {(0, 1): 5, (1, 0): 6}}, shapes={"y": (2, None)})
THREE = dict(var_map={"a": {(0,): 0, (1,): 1}, "b": {(): 2}, "c": {(0, 0): 3}},
             shapes={"a": (2,), "b": (), "c": (1, 1)})
MIXED = dict(var_map={"x": {(0,): 0, (2,): 2}}, fixed={"x": {(1,): 7, (3,): 0, (4,): -1.5}},
             shapes={"x": (5,)})


@pytest.mark.parametrize("compiled, samples, solution", [
    # no samples: every label with an empty list
    (THREE, [], {"a": [], "b": [], "c": []}),
    # an empty variable map: nothing but the occurrences
    (dict(var_map={}), [{}, {1: 1}], {}),
    (SCALAR, [{4: 3}], {"x": [((), [3], ())]}),
    (SCALAR, [{}], {"x": [((), [], ())]}),
    # int 0, 0.0 and -0.0 are all left out
    (SCALAR, [{4: 0.0}, {4: -0.0}, {4: 0}, {4: np.int64(0)}], {"x": [((), [], ())] * 4}),
    # None in a shape is written 0; a zero entry leaves the lists empty
    (MATRIX, [{5: 1, 6: 0}], {"y": [(([0], [1]), [1], (2, 0))]}),
    (MATRIX, [{5: 0, 6: 0.0}], {"y": [(([], []), [], (2, 0))]}),
    # keys no entry holds (encoding or slack bits) are never looked at
    (MATRIX, [{6: 2, 7: 1, 100: 5, "junk": 1}], {"y": [(([1], [0]), [2], (2, 0))]}),
    # non-zero fixed values follow the sample's entries; a fixed 0 adds nothing
    (MIXED, [{2: 1, 0: 0}], {"x": [(([2, 1, 4],), [1, 7, -1.5], (5,))]}),
    (THREE, [{0: 1, 2: 1}, {1: 2, 3: 1.5}],
     {"a": [(([0],), [1], (2,)), (([1],), [2], (2,))],
      "b": [((), [1], ()), ((), [], ())],
      "c": [(([], []), [], (1, 1)), (([0], [0]), [1.5], (1, 1))]}),
    # a non-zero fixed value of a label the variable map does not hold is skipped
    (dict(var_map={"x": {(0,): 0}}, fixed={"z": {(0,): 1, (1,): 0}, "x": {(1,): 2}},
          shapes={"x": (2,)}),
     [{0: 1}], {"x": [(([0, 1],), [1, 2], (2,))]}),
    # a label without entries takes the number of its lists from its first fixed value
    (dict(var_map={"x": {}}, fixed={"x": {(0, 3): 0}}, shapes={"x": (1, 4)}),
     [{}], {"x": [(([], []), [], (1, 4))]}),
])
def test_record(compiled, samples, solution):
    record = dict_to_record(samples, instance(**compiled))
    assert type(record) is kvx.Record
    assert record.solution == solution
    assert list(record.solution) == list(solution)
    assert record.num_occurrences == [1] * len(samples)
    assert all(type(n) is int for n in record.num_occurrences)


def test_values_are_the_samples_own_objects_and_nothing_is_shared():
    nan, big, f32 = float("nan"), 10 ** 40, np.float32(2.5)
    fixed_value = np.int64(3)
    compiled = instance({"x": {(0,): 0, (1,): 1, (2,): 2}}, fixed={"x": {(3,): fixed_value}},
                        shapes={"x": (4,)})
    samples = [{0: nan, 1: big, 2: f32}, {0: nan, 1: big, 2: f32}]
    record = dict_to_record(iter(samples), compiled)
    first, second = record.solution["x"]
    assert first[1][0] is nan and first[1][1] is big and first[1][2] is f32
    assert first[1][3] is fixed_value
    assert first[0] == ([0, 1, 2, 3],)
    # new tuples and lists for every sample
    assert first[0] is not second[0] and first[0][0] is not second[0][0]
    assert first[1] is not second[1]
    # the subscripts are the variable map's own objects
    key = next(iter(compiled.var_map.var_map["x"]))
    assert first[0][0][0] is key[0]
    # nothing of the compiled instance changed
    assert compiled.var_map.var_map == {"x": {(0,): 0, (1,): 1, (2,): 2}}
    assert compiled.data.fixed_variables == {"x": {(3,): 3}}


class GetOnly:
    """A sample offering nothing but get."""

    def __init__(self, d):
        self.d = d
        self.asked = []

    def get(self, index, default):
        self.asked.append((index, default))
        return self.d.get(index, default)


def test_sample_read_only_through_get():
    sample = GetOnly({5: 1, 9: 1})
    record = dict_to_record([sample], instance(**MATRIX))
    assert record.solution == {"y": [(([0], [1]), [1], (2, 0))]}
    # one probe per entry, with the float 0.0 as the default
    assert sample.asked == [(5, 0.0), (6, 0.0)]
    assert all(type(d) is float for _, d in sample.asked)


def test_dict_subclass_get_is_called():
    class Ones(dict):
        def get(self, index, default):
            return 1

    record = dict_to_record([Ones()], instance(**SCALAR))
    assert record.solution == {"x": [((), [1], ())]}


def test_keywords_and_signature():
    compiled = instance(**SCALAR)
    assert dict_to_record(compiled_form=compiled, results=[{4: 1}]).solution == {"x": [((), [1], ())]}
    assert "dict results" in dict_to_record.__doc__


def test_whole_compile_with_fixed_values():
    x = kvx.BinaryVar("x", shape=(2, 3))
    n = kvx.IntegerVar("n", lower_bound=0, upper_bound=5)
    i = kvx.Element("i", belong_to=2)
    j = kvx.Element("j", belong_to=3)
    problem = kvx.Problem("p")
    problem += kvx.Sum([i, j], x[i, j]) + n
    compiled = compile_model(problem, {}, {"x": {(1, 2): 1}})
    vm = compiled.var_map.var_map
    sample = {vm["x"][(0, 1)]: 1, vm["n"][()]: 4}
    record = dict_to_record([sample], compiled)
    assert record.solution == {"x": [(([0, 1], [1, 2]), [1, 1], (2, 3))], "n": [((), [4], ())]}


@pytest.mark.parametrize("results, compiled, error, text", [
    (5, SCALAR, TypeError, "not iterable"),
    ([[1, 2]], SCALAR, AttributeError, "get"),
    # a label the shapes lack
    ([{}], dict(var_map={"x": {(): 0}}), KeyError, "'x'"),
    # a label with neither entries nor fixed values has no index lists
    ([{}], dict(var_map={"x": {}}, shapes={"x": ()}), KeyError, "'x'"),
    # a value with no single truth value
    ([{4: np.array([1, 2])}], SCALAR, ValueError, "truth value"),
])
def test_errors(results, compiled, error, text):
    with pytest.raises(error, match=text):
        dict_to_record(results, instance(**compiled))


def test_key_error_argument_is_the_label():
    with pytest.raises(KeyError) as info:
        dict_to_record([{}], instance({("t", 1): {}}, shapes={("t", 1): ()}))
    assert info.value.args == (("t", 1),)


@pytest.mark.parametrize("args, kwargs, text", [
    ((), {}, "takes exactly 2 positional arguments"),
    (([],), {}, "takes exactly 2"),
    (([], None, None), {}, "takes exactly 2"),
    (([],), {"result": None}, "unexpected keyword argument 'result'"),
    (([], None), {"results": []}, "multiple values"),
])
def test_bad_arguments(args, kwargs, text):
    with pytest.raises(TypeError, match=text):
        dict_to_record(*args, **kwargs)


def test_no_samples_touch_nothing_but_the_variable_map():
    # with no samples, neither the shapes nor the fixed values are read
    compiled = instance({"x": {}})
    compiled.data = None
    assert dict_to_record([], compiled).solution == {"x": []}
