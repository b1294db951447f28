"""InstanceValues: validation and classification of instance data, value and
length look-ups with their SubstituteError replacements."""

import collections
import inspect
import gc
import sys
import weakref

import numpy as np
import pytest

from kalvex_transpiler.core import InstanceValues
from kalvex_transpiler.core import instance_values as iv_module
from kalvex_transpiler.exceptions import SubstituteError

FIXED_FORM_TEXT = "dict[str, dict[tuple[int, ...], Union[float, int]]]"


def make(instance_values, ph_names=(), fixed_vars=None, **kw):
    return InstanceValues(instance_values, {} if fixed_vars is None else fixed_vars,
                          list(ph_names), **kw)


@pytest.fixture
def data():
    """One dense 2x2 value, one jagged value and one scalar."""
    jagged = [[1, 2], [3]]
    iv = make({"d": [[1, 2], [3, 4]], "j": jagged, "s": 7})
    return iv, jagged


class StrKey(str):
    pass


class ArrayRefusal:
    """numpy's array fails on it with the given error; indexing and len()
    raise `step_error` when one is given."""

    def __init__(self, array_error, step_error=None):
        self.array_error = array_error
        self.step_error = step_error

    def __array__(self, *args, **kwargs):
        raise self.array_error

    def __getitem__(self, i):
        raise self.step_error

    def __len__(self):
        raise self.step_error


class IndexAndKeyError(IndexError, KeyError):
    pass


# ---------------------------------------------------------------------------
# Construction: kept names, their order and their classification
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("instance_values, ph_names, dense, jagged", [
    ({"a": 1, "b": 2, "c": 3}, ["b", "a"], ["b", "a", "c"], []),
    ({"a": 1, "b": 2}, ["a", "b", "a"], ["a", "b"], []),
    ({"b": 2, "a": 1}, ["a", "a", "b"], ["a", "b"], []),
    ({1: 5, "a": 2}, ["a"], ["a"], []),
    ({1: 5, (0,): 6, "a": 2}, [1], [1, "a"], []),
    ({"j": [[1], [2, 3]], "d": [1, 2], "k": [[1, 2], [3]]}, ["k"], ["d"], ["k", "j"]),
    ({}, [], [], []),
], ids=["required-first", "repeated-name", "repeat-keeps-first-place", "non-text-dropped",
        "non-text-required-kept", "dense-and-jagged-order", "empty"])
def test_kept_names_and_their_order(instance_values, ph_names, dense, jagged):
    iv = make(instance_values, ph_names)
    assert list(iv.tensor_data) == dense
    assert list(iv.jagged_data) == jagged


def test_text_subclass_key_is_kept():
    key = StrKey("k")
    iv = make({key: 1, 2.5: 3})
    assert list(iv.tensor_data) == ["k"]
    assert type(next(iter(iv.tensor_data))) is StrKey


@pytest.mark.parametrize("value, shape, dtype_kind", [
    (3, (), "i"),
    (2.5, (), "f"),
    (np.float32(1.5), (), "f"),
    (True, (), "b"),
    ([1, 2, 3], (3,), "i"),
    ([[1, 2], [3, 4]], (2, 2), "i"),
    ([[1.0, 2], [3, 4]], (2, 2), "f"),
    ([], (0,), "f"),
    ((1, 2), (2,), "i"),
    (np.arange(6).reshape(2, 3), (2, 3), "i"),
])
def test_dense_values_become_new_arrays(value, shape, dtype_kind):
    iv = make({"p": value})
    arr = iv.tensor_data["p"]
    assert type(arr) is np.ndarray
    assert arr.shape == shape
    assert arr.dtype.kind == dtype_kind
    np.testing.assert_array_equal(arr, np.array(value))
    assert iv.jagged_data == {}


def test_given_array_is_copied():
    given = np.arange(4)
    iv = make({"p": given})
    stored = iv.tensor_data["p"]
    assert stored is not given
    assert not np.shares_memory(stored, given)
    given[0] = 100
    assert stored[0] == 0


def test_rectangular_list_is_not_kept():
    given = [[1, 2], [3, 4]]
    iv = make({"p": given})
    given[0][0] = 100
    given.append([5, 6])
    np.testing.assert_array_equal(iv.tensor_data["p"], [[1, 2], [3, 4]])


@pytest.mark.parametrize("value", [
    [[1, 2], [3]],
    [[[1, 2], [3, 4]], [[5, 6]]],
    [1, [2, 3]],
    ArrayRefusal(ValueError("refused")),
    ArrayRefusal(type("MyValueError", (ValueError,), {})("refused")),
], ids=["ragged", "ragged-3d", "mixed-depth", "value-error", "value-error-subclass"])
def test_values_numpy_refuses_with_value_error_stay_as_given(value):
    iv = make({"p": value})
    assert iv.tensor_data == {}
    assert list(iv.jagged_data) == ["p"]
    assert iv.jagged_data["p"] is value


@pytest.mark.parametrize("error", [RuntimeError("boom"), TypeError("boom"), KeyError("boom")])
def test_other_numpy_errors_pass_out_unchanged(error):
    with pytest.raises(type(error)) as info:
        make({"p": ArrayRefusal(error)})
    assert info.value is error


# ---------------------------------------------------------------------------
# Construction: failures
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("instance_values, ph_names, missing", [
    ({"b": 1}, ["a", "b"], "a"),
    ({}, ["a", "b"], "a"),
    ({"a": 1}, ["a", "b", "c"], "b"),
    ({"1": 1}, [1], "1"),
    ({}, [(0, "x")], "(0, 'x')"),
    ({}, [StrKey("s")], "s"),
])
def test_missing_required_name(instance_values, ph_names, missing):
    with pytest.raises(ValueError) as info:
        make(instance_values, ph_names)
    assert type(info.value) is ValueError
    assert str(info.value) == "Placeholder `" + missing + "` is needed in instance_values."
    assert info.value.__cause__ is None and info.value.__context__ is None


def test_unhashable_required_name_gives_membership_type_error():
    with pytest.raises(TypeError, match="unhashable type: 'list'"):
        make({"a": 1}, [["a"]])


ARG_TYPE_CASES = [
    (([], {}, []), {}, "instance_values", "list"),
    ((collections.OrderedDict(), {}, []), {}, "instance_values", "collections.OrderedDict"),
    (({}, None, []), {}, "fixed_vars", "NoneType"),
    (({}, collections.defaultdict(dict), []), {}, "fixed_vars", "collections.defaultdict"),
    (({}, {}, ("a",)), {}, "ph_names", "tuple"),
    (({}, {}, "a"), {}, "ph_names", "str"),
    (({}, {}, [], []), {}, "indices", "list"),
    (({}, {}, []), {"indices": collections.Counter()}, "indices", "Counter"),
    # the first wrong parameter in order is the one named
    ((None, None, None, 1), {}, "instance_values", "NoneType"),
    (({}, [], (), 1), {}, "fixed_vars", "list"),
    (({}, {}, (), 1), {}, "ph_names", "tuple"),
    # kinds are checked before anything else: the missing name goes unnoticed
    (({}, {}, ["a"], [1]), {}, "indices", "list"),
]


@pytest.mark.parametrize("args, kwargs, param, got", ARG_TYPE_CASES)
def test_constructor_argument_types(args, kwargs, param, got):
    expected = {"instance_values": "dict", "fixed_vars": "dict", "ph_names": "list",
                "indices": "dict"}[param]
    with pytest.raises(TypeError) as info:
        InstanceValues(*args, **kwargs)
    assert str(info.value) == (f"Argument '{param}' has incorrect type "
                               f"(expected {expected}, got {got})")


@pytest.mark.parametrize("fixed_vars", [
    {"x": {(0,): "1"}},
    {"x": {(0, "a"): 1}},
    {1: {(): 1}},
    {"x": [1]},
])
def test_nonconforming_fixed_vars(fixed_vars):
    with pytest.raises(TypeError) as info:
        make({}, fixed_vars=fixed_vars)
    assert FIXED_FORM_TEXT in str(info.value)
    assert str(info.value).startswith("fixed_vars must be")


@pytest.mark.parametrize("fixed_vars", [
    {},
    {"x": {(): 1, (0, 1): 2.5}, "y": {}},
    {"x": {(np.int64(1),): np.float64(0.5)}},
])
def test_conforming_fixed_vars_kept_as_the_same_object(fixed_vars):
    iv = make({}, fixed_vars=fixed_vars)
    assert iv.fixed_variables is fixed_vars


def test_fixed_vars_checked_after_names_and_classification():
    # a missing name is reported before the fixed values are looked at ...
    with pytest.raises(ValueError):
        make({}, ["a"], fixed_vars={"x": "bad"})
    # ... and so is a numpy failure
    with pytest.raises(RuntimeError):
        make({"a": ArrayRefusal(RuntimeError())}, fixed_vars={"x": "bad"})


@pytest.mark.parametrize("bad_call", [
    lambda iv: iv.__init__({}, {"x": "bad"}, []),
    lambda iv: iv.__init__({}, {}, ["missing"]),
    lambda iv: iv.__init__({"p": ArrayRefusal(RuntimeError())}, {}, []),
    lambda iv: iv.__init__({}, {}, [], []),
], ids=["fixed-vars", "missing-name", "numpy-error", "indices-type"])
def test_failed_construction_stores_nothing(bad_call):
    fixed, indices = {}, {"i": 1}
    iv = make({"d": 1, "j": [[1], []]}, fixed_vars=fixed, indices=indices)
    before = (iv.tensor_data, iv.jagged_data, iv.fixed_variables, iv.indices)
    with pytest.raises(Exception):
        bad_call(iv)
    after = (iv.tensor_data, iv.jagged_data, iv.fixed_variables, iv.indices)
    assert all(a is b for a, b in zip(before, after))

    fresh = InstanceValues.__new__(InstanceValues)
    with pytest.raises(Exception):
        bad_call(fresh)
    for name in ("tensor_data", "jagged_data", "fixed_variables", "indices"):
        with pytest.raises(AttributeError):
            getattr(fresh, name)


def test_reinitialisation_replaces_all_fields():
    iv = make({"a": 1})
    fixed = {}
    iv.__init__({"b": [[1], []]}, fixed, [])
    assert iv.tensor_data == {} and list(iv.jagged_data) == ["b"]
    assert iv.fixed_variables is fixed and iv.indices == {}


# ---------------------------------------------------------------------------
# Construction: call forms, indices, attributes
# ---------------------------------------------------------------------------
def test_indices_default_and_given():
    fixed = {}
    a = InstanceValues({}, fixed, [])
    b = InstanceValues({}, fixed, [], None)
    assert a.indices == {} and b.indices == {}
    assert a.indices is not b.indices
    given = {"i": 3}
    c = InstanceValues({}, fixed, [], given)
    assert c.indices is given
    assert c.fixed_variables is fixed


def test_keyword_construction():
    indices, fixed = {}, {}
    iv = InstanceValues(ph_names=["a"], indices=indices, fixed_vars=fixed,
                        instance_values={"a": [1, 2]})
    assert list(iv.tensor_data) == ["a"]
    assert iv.indices is indices and iv.fixed_variables is fixed


@pytest.mark.parametrize("args, kwargs, message", [
    (({}, {}), {}, "takes at least 3 positional arguments (2 given)"),
    (({}, {}, [], None, 1), {}, "takes at most 4 positional arguments (5 given)"),
    (({}, {}, []), {"other": 1}, "got an unexpected keyword argument 'other'"),
    (({}, {}, []), {"ph_names": []}, "got multiple values for keyword argument 'ph_names'"),
])
def test_constructor_call_errors(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        InstanceValues(*args, **kwargs)
    assert message in str(info.value)


def test_attributes_are_writable():
    iv = make({})
    new = {"x": np.zeros(2)}
    iv.tensor_data = new
    iv.indices = {"i": 0}
    assert iv.tensor_data is new and iv.indices == {"i": 0}


def test_default_object_behaviour():
    a, b = make({"p": 1}), make({"p": 1})
    assert a == a and a != b
    assert hash(a) == hash(a)
    assert len({a, b}) == 2
    assert repr(a) == object.__repr__(a)
    assert repr(a).startswith("<kalvex_transpiler.core.instance_values.InstanceValues object at 0x")
    assert InstanceValues.__module__ == "kalvex_transpiler.core.instance_values"
    assert InstanceValues.__bases__ == (object,)
    assert iv_module.InstanceValues is InstanceValues


def test_documentation():
    doc = InstanceValues.__doc__
    for word in ("tensor_data", "jagged_data", "fixed_variables", "indices", "instance_values",
                 "fixed_vars", "ph_names", "ValueError", "validates"):
        assert word in doc
    assert str(inspect.signature(InstanceValues)) == \
        "(instance_values, fixed_vars, ph_names, indices=None)"


def test_subclass():
    class Recording(InstanceValues):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            self.extra = "kept"

    iv = Recording({"d": [[1, 2], [3, 4]], "j": [[1], []]}, {}, [])
    assert iv.extra == "kept"
    assert iv.get_value("d", (1, 1)) == 4
    assert iv.get_length("j", (), 0) == 2
    assert isinstance(iv, InstanceValues)


def test_reference_cycle_is_collected():
    class Marker:
        pass

    marker = Marker()
    probe = weakref.ref(marker)
    iv = make({})
    iv.indices = {"self": iv, "marker": marker}
    del iv, marker
    gc.collect()
    assert probe() is None


# ---------------------------------------------------------------------------
# get_value
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("name, subscripts, expected, kind", [
    ("d", (1, 0), 3, np.integer),
    ("d", (-1, -1), 4, np.integer),
    ("d", (0, -2), 1, np.integer),
    ("d", (1,), [3, 4], np.ndarray),
    ("d", (-2,), [1, 2], np.ndarray),
    ("d", (), [[1, 2], [3, 4]], np.ndarray),
    ("s", (), 7, np.integer),
    ("j", (1, 0), 3, int),
    ("j", (0, -1), 2, int),
    ("j", (-1,), [3], list),
    ("j", (), [[1, 2], [3]], list),
])
def test_get_value(data, name, subscripts, expected, kind):
    iv, _ = data
    got = iv.get_value(name, subscripts)
    assert isinstance(got, kind)
    if kind in (int, list):
        assert got == expected
    else:
        np.testing.assert_array_equal(got, expected)


def test_get_value_jagged_gives_the_callers_objects(data):
    iv, jagged = data
    assert iv.get_value("j", ()) is jagged
    assert iv.get_value("j", (0,)) is jagged[0]


def test_get_value_dense_scalar_entry_is_numpy_scalar(data):
    iv, _ = data
    assert type(iv.get_value("s", ())) is np.int64
    assert type(iv.get_value("d", (0, 0))) is np.int64


def test_get_value_keyword_arguments(data):
    iv, _ = data
    assert iv.get_value(uuid="d", subscripts=(0, 1)) == 2
    assert iv.get_value("d", subscripts=(0, 1)) == 2


def test_name_in_both_maps_reads_the_dense_one():
    iv = make({"p": [[1, 2], [3]]})
    iv.tensor_data = {"p": np.array([10, 20])}
    assert iv.get_value("p", (1,)) == 20


LOOKUP_ERRORS = [
    # (call, text, cause type)
    (("get_value", "q", ()), "KeyError: 'q'", KeyError),
    (("get_value", "it's", (1,)), "KeyError: \"it's\"", KeyError),
    (("get_value", "d", (0, 2)), "IndexError: index 2 is out of bounds for axis 1 with size 2",
     IndexError),
    (("get_value", "d", (-3,)), "IndexError: index -3 is out of bounds for axis 0 with size 2",
     IndexError),
    (("get_value", "d", (0, 0, 0)), "IndexError: too many indices for array: array is "
                                    "2-dimensional, but 3 were indexed", IndexError),
    (("get_value", "s", (0,)), "IndexError: too many indices for array: array is "
                               "0-dimensional, but 1 were indexed", IndexError),
    (("get_value", "j", (1, 1)), "IndexError: list index out of range", IndexError),
    (("get_value", "j", (2,)), "IndexError: list index out of range", IndexError),
    (("get_length", "q", (), 0), "KeyError: 'q'", KeyError),
    (("get_length", "d", (0,), 1), "IndexError: tuple index out of range", IndexError),
    (("get_length", "d", (), 2), "IndexError: tuple index out of range", IndexError),
    (("get_length", "d", (), -3), "IndexError: tuple index out of range", IndexError),
    (("get_length", "d", (1, 1), 0), "IndexError: tuple index out of range", IndexError),
    (("get_length", "d", (5,), 0), "IndexError: index 5 is out of bounds for axis 0 with size 2",
     IndexError),
    (("get_length", "s", (), 0), "IndexError: tuple index out of range", IndexError),
    (("get_length", "j", (3,), 0), "IndexError: list index out of range", IndexError),
]


@pytest.mark.parametrize("call, text, cause", LOOKUP_ERRORS,
                         ids=[f"{c[0]}{c[1:]}" for c, _, _ in LOOKUP_ERRORS])
def test_lookup_errors_become_substitute_errors(data, call, text, cause):
    iv, _ = data
    method, *args = call
    with pytest.raises(SubstituteError) as info:
        getattr(iv, method)(*args)
    err = info.value
    assert type(err) is SubstituteError
    assert str(err) == text
    assert type(err.__cause__) is cause
    assert err.__context__ is err.__cause__
    assert err.__suppress_context__


@pytest.mark.parametrize("call, error, text", [
    (("get_value", "j", (0, 0, 0)), TypeError, "'int' object is not subscriptable"),
    (("get_value", "j", (0, "x")), TypeError, "list indices must be integers or slices, not str"),
    (("get_length", "j", (0, 0), 0), TypeError, "object of type 'int' has no len()"),
])
def test_other_jagged_errors_pass_unchanged(data, call, error, text):
    iv, _ = data
    method, *args = call
    with pytest.raises(error) as info:
        getattr(iv, method)(*args)
    assert type(info.value) is error and str(info.value) == text


def test_dense_non_integer_subscript_is_an_index_error(data):
    iv, _ = data
    with pytest.raises(SubstituteError, match=r"^IndexError: only integers") as info:
        iv.get_value("d", (0, 1.0))
    assert type(info.value.__cause__) is IndexError


@pytest.mark.parametrize("step_error, expected", [
    (IndexAndKeyError("both"), "IndexError: 'both'"),
    (KeyError("k"), "KeyError: 'k'"),
    (IndexError("i"), "IndexError: i"),
])
def test_index_errors_are_tested_before_key_errors(step_error, expected):
    iv = make({"p": ArrayRefusal(ValueError(), step_error)})
    for call in (lambda: iv.get_value("p", (0,)), lambda: iv.get_length("p", (), 0)):
        with pytest.raises(SubstituteError) as info:
            call()
        assert str(info.value) == expected
        assert info.value.__cause__ is step_error


@pytest.mark.parametrize("step_error", [LookupError("l"), RuntimeError("r"), SubstituteError("s")])
def test_other_step_errors_pass_unchanged(step_error):
    iv = make({"p": ArrayRefusal(ValueError(), step_error)})
    for call in (lambda: iv.get_value("p", (0,)), lambda: iv.get_length("p", (), 0)):
        with pytest.raises(type(step_error)) as info:
            call()
        assert info.value is step_error


# ---------------------------------------------------------------------------
# get_length
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("name, subscripts, axis, expected", [
    ("d", (), 0, 2),
    ("d", (), 1, 2),
    ("d", (), -1, 2),
    ("d", (0,), 0, 2),
    ("d", (-1,), -1, 2),
    ("j", (), 0, 2),
    ("j", (0,), 0, 2),
    ("j", (1,), 0, 1),
    ("j", (-1,), 0, 1),
])
def test_get_length(data, name, subscripts, axis, expected):
    iv, _ = data
    got = iv.get_length(name, subscripts, axis)
    assert type(got) is int and got == expected


def test_get_length_dense_shape_of_other_arrays():
    iv = make({"t": np.zeros((2, 3, 4)), "e": []})
    assert [iv.get_length("t", (), a) for a in range(3)] == [2, 3, 4]
    assert iv.get_length("t", (1,), 1) == 4
    assert iv.get_length("e", (), 0) == 0


def test_get_length_keyword_arguments(data):
    iv, _ = data
    assert iv.get_length(name="d", subscripts=(0,), axis=0) == 2


@pytest.mark.parametrize("name, axis", [
    ("j", 1), ("j", -1), ("q", 1), ("q", -2), ("j", 10 ** 30), ("j", -(10 ** 30)),
])
def test_jagged_axis_error(data, name, axis):
    iv, _ = data
    with pytest.raises(SubstituteError) as info:
        iv.get_length(name, (), axis)
    assert str(info.value) == f"JaggedArray can not get length of axis {axis}"
    assert info.value.__cause__ is None and info.value.__context__ is None


def test_jagged_axis_error_comes_before_walking():
    iv = make({"p": ArrayRefusal(ValueError(), RuntimeError("walked"))})
    with pytest.raises(SubstituteError, match="JaggedArray can not get length of axis 1"):
        iv.get_length("p", (0, 0), 1)


def test_get_length_result_must_be_exactly_int():
    class Shaped:
        shape = (np.int64(2),)

    iv = make({})
    iv.tensor_data = {"p": np.array([Shaped()], dtype=object)}
    with pytest.raises(TypeError, match="int"):
        iv.get_length("p", (0,), 0)


# ---------------------------------------------------------------------------
# Argument checks of the look-ups
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("call, param, expected, got", [
    (("get_value", 1, ()), "uuid", "str", "int"),
    (("get_value", StrKey("d"), ()), "uuid", "str", "StrKey"),
    (("get_value", "d", [0]), "subscripts", "tuple", "list"),
    (("get_value", 1, [0]), "uuid", "str", "int"),
    (("get_length", b"d", (), 0), "name", "str", "bytes"),
    (("get_length", "d", None, 0), "subscripts", "tuple", "NoneType"),
    (("get_length", "d", (), True), "axis", "int", "bool"),
    (("get_length", "d", (), np.int64(0)), "axis", "int", "numpy.int64"),
    (("get_length", "d", (), 0.0), "axis", "int", "float"),
    (("get_length", 0, [], 0.0), "name", "str", "int"),
    (("get_length", "d", [], 0.0), "subscripts", "tuple", "list"),
])
def test_lookup_argument_types(data, call, param, expected, got):
    iv, _ = data
    method, *args = call
    with pytest.raises(TypeError) as info:
        getattr(iv, method)(*args)
    assert str(info.value) == (f"Argument '{param}' has incorrect type "
                               f"(expected {expected}, got {got})")


@pytest.mark.parametrize("method, args, kwargs, message", [
    ("get_value", ("d",), {}, "takes exactly 2 positional arguments (1 given)"),
    ("get_value", ("d", (), 0), {}, "takes exactly 2 positional arguments (3 given)"),
    ("get_value", ("d",), {"subs": ()}, "unexpected keyword argument 'subs'"),
    ("get_length", ("d", ()), {}, "takes exactly 3 positional arguments (2 given)"),
    ("get_length", ("d", (), 0), {"axis": 0}, "multiple values for keyword argument 'axis'"),
])
def test_lookup_call_errors(data, method, args, kwargs, message):
    iv, _ = data
    with pytest.raises(TypeError) as info:
        getattr(iv, method)(*args, **kwargs)
    assert message in str(info.value)


def test_lookups_on_uninitialised_object():
    iv = InstanceValues.__new__(InstanceValues)
    with pytest.raises(AttributeError, match="tensor_data"):
        iv.get_value("p", ())
    iv.tensor_data = {}
    with pytest.raises(AttributeError, match="jagged_data"):
        iv.get_length("p", (), 0)


# ---------------------------------------------------------------------------
# Look-ups change nothing and keep references balanced
# ---------------------------------------------------------------------------
def test_lookups_change_nothing(data):
    iv, jagged = data
    before = {k: v.copy() for k, v in iv.tensor_data.items()}
    for args in [("d", (1,)), ("d", ()), ("s", ()), ("j", (0,))]:
        iv.get_value(*args)
    iv.get_length("d", (), 0)
    assert all(np.array_equal(iv.tensor_data[k], before[k]) for k in before)
    assert jagged == [[1, 2], [3]]
    assert iv.indices == {} and iv.fixed_variables == {}


def test_reference_counts_stay_balanced(data):
    iv, jagged = data
    name_d, name_j, name_q = "d", "j", "q"
    subs, empty = (1, 0), ()
    watched = [iv.tensor_data["d"], iv.tensor_data["s"], jagged, jagged[0], iv.tensor_data,
               iv.jagged_data, name_d, name_j, subs, empty, iv]

    def run():
        for _ in range(200):
            iv.get_value(name_d, subs)
            iv.get_value(name_d, empty)
            iv.get_value(name_j, subs)
            iv.get_value(name_j, empty)
            iv.get_value("s", empty)
            iv.get_length(name_d, empty, 1)
            iv.get_length(name_j, (0,), 0)
            for call in (lambda: iv.get_value(name_q, empty),
                         lambda: iv.get_value(name_d, (5,)),
                         lambda: iv.get_value(name_j, (0, 0, 0)),
                         lambda: iv.get_length(name_j, subs, 1),
                         lambda: iv.get_length(name_d, empty, 7),
                         lambda: iv.get_length(name_q, empty, 0)):
                try:
                    call()
                except (SubstituteError, TypeError):
                    pass

    run()  # warm-up: caches inside numpy and the interpreter
    gc.collect()
    before = [sys.getrefcount(o) for o in watched]
    run()
    gc.collect()
    assert [sys.getrefcount(o) for o in watched] == before


def test_construction_reference_counts_stay_balanced():
    fixed, indices = {"x": {(0,): 1}}, {}
    ragged = [[1, 2], [3]]
    dense = np.arange(3)
    names = ["r", "a"]
    watched = [fixed, indices, ragged, dense, names, "r", "a"]

    def run():
        for _ in range(200):
            InstanceValues({"r": ragged, "a": dense, 1: 2}, fixed, names, indices)
            for bad in (lambda: InstanceValues({"r": ragged}, fixed, names, indices),
                        lambda: InstanceValues({"r": ragged, "a": dense}, {"x": 1}, names),
                        lambda: InstanceValues({"r": ragged}, fixed, names, [])):
                try:
                    bad()
                except (ValueError, TypeError):
                    pass

    run()
    gc.collect()
    before = [sys.getrefcount(o) for o in watched]
    run()
    gc.collect()
    assert [sys.getrefcount(o) for o in watched] == before
