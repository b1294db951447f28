"""The record behaviour: construction, equality, hashing, text form, subclasses."""

import copy
import gc
import pickle

import numpy as np
import pytest

from kalvex_transpiler.core.substitute import substituted_form
from kalvex_transpiler.core.substitute.substituted_form import SubstitutedExpression as SE


def test_module_defines_only_the_class():
    public = {name for name in vars(substituted_form) if not name.startswith("__")}
    assert public == {"SubstitutedExpression", "_C_API"}
    assert SE.__module__ == "kalvex_transpiler.core.substitute.substituted_form"
    assert SE.__qualname__ == SE.__name__ == "SubstitutedExpression"
    assert SE.__bases__ == (object,)


@pytest.mark.parametrize("args, kwargs", [
    (({}, 0, 1), {}),
    ((), {"coeff": {}, "constant": 0, "order": 1}),
    (({},), {"order": 1, "constant": 0}),
])
def test_construction_forms(args, kwargs):
    p = SE(*args, **kwargs)
    assert (p.coeff, p.constant, p.order) == ({}, 0, 1)


@pytest.mark.parametrize("args, kwargs", [
    ((), {}), (({}, 0), {}), (({}, 0, 1, 2), {}), (({}, 0), {"orders": 1}),
    (({}, 0, 1), {"coeff": {}}), (({}, 0), {"order": 1, "extra": 2}),
])
def test_construction_refusals(args, kwargs):
    with pytest.raises(TypeError):
        SE(*args, **kwargs)


def test_fields_hold_the_given_objects():
    coeff, constant, order = {(1,): 1}, np.array([1.0, 2.0]), "anything"
    p = SE(coeff, constant, order)
    assert p.coeff is coeff and p.constant is constant and p.order is order
    p.order = 3
    assert p.order == 3


@pytest.mark.parametrize("a, b, equal", [
    (SE({(1,): 1, (2,): 2}, 0, 1), SE({(2,): 2, (1,): 1}, 0, 1), True),
    (SE({(1,): 1}, 0, 1), SE({(1,): 1.0}, 0.0, 1.0), True),
    (SE({(1,): 1}, 0, 1), SE({(1,): 1}, 0, 2), False),
    (SE({(1,): 1}, 0, 1), SE({(1,): 2}, 0, 1), False),
    (SE({}, 1, 0), SE({}, np.float64(1.0), 0), True),
    (SE({}, float("nan"), 0), SE({}, float("nan"), 0), False),
    (SE({}, 1, 0), 1, False),
    (SE({}, 1, 0), None, False),
])
def test_equality(a, b, equal):
    assert (a == b) is equal
    assert (a != b) is (not equal)
    assert (b == a) is equal


def test_equality_needs_the_very_same_class():
    class Sub(SE):
        pass

    base, sub = SE({}, 0, 0), Sub({}, 0, 0)
    assert base != sub and sub != base
    assert not (base == sub)
    assert sub == Sub({}, 0, 0)
    assert SE.__eq__(base, sub) is NotImplemented


def test_ordering_is_not_defined():
    with pytest.raises(TypeError):
        SE({}, 0, 0) < SE({}, 0, 0)


def test_unhashable():
    assert SE.__hash__ is None
    with pytest.raises(TypeError, match="unhashable type: 'SubstitutedExpression'"):
        hash(SE({}, 0, 0))
    with pytest.raises(TypeError):
        {SE({}, 0, 0)}


@pytest.mark.parametrize("p, text", [
    (SE({(2,): 1}, 0, 1), "SubstitutedExpression(coeff={(2,): 1}, constant=0, order=1)"),
    (SE({}, 0.5, 0), "SubstitutedExpression(coeff={}, constant=0.5, order=0)"),
    (SE({(1, 3): 2.0}, "c", None), "SubstitutedExpression(coeff={(1, 3): 2.0}, constant='c', order=None)"),
])
def test_text_form(p, text):
    assert repr(p) == text == str(p)


def test_text_form_of_subclass_and_recursion():
    class Sub(SE):
        pass

    assert repr(Sub({}, 1, 0)) == "test_text_form_of_subclass_and_recursion.<locals>.Sub(coeff={}, constant=1, order=0)"
    p = SE({}, 0, 0)
    p.constant = p
    assert repr(p) == "SubstitutedExpression(coeff={}, constant=..., order=0)"


def test_subclass_behaviour():
    class Sub(SE):
        def __init__(self, coeff, constant, order, tag="t"):
            super().__init__(coeff, constant, order)
            self.tag = tag

    s = Sub({(1,): 1}, 2, 1)
    s.add(Sub({(2,): 1}, 1, 1))
    s.mul(SE({(3,): 2}, 1, 1))
    assert type(s) is Sub and s.tag == "t"
    assert s.coeff == {(1,): 1, (2,): 1, (3,): 6, (1, 3): 2, (2, 3): 2}
    assert s.__hash__ is None


def test_copy_and_pickle():
    p = SE({(1,): 1.5}, 2, 1)
    for q in (copy.copy(p), copy.deepcopy(p), pickle.loads(pickle.dumps(p))):
        assert q == p and type(q) is SE
    assert copy.copy(p).coeff is p.coeff
    assert copy.deepcopy(p).coeff is not p.coeff


def test_copy_of_subclass_does_not_call_init():
    class Sub(SE):
        def __init__(self, *, tag):
            super().__init__({}, 0, 0)
            self.tag = tag

    s = Sub(tag="a")
    s.coeff[(1,)] = 2
    for q in (copy.copy(s), copy.deepcopy(s)):
        assert type(q) is Sub and q == s and q.tag == "a"


def test_match_args_and_signature():
    import inspect

    assert SE.__match_args__ == ("coeff", "constant", "order")
    assert list(inspect.signature(SE).parameters) == ["coeff", "constant", "order"]
    match SE({(1,): 1}, 2, 1):
        case SE(c, k, o):
            assert (c, k, o) == ({(1,): 1}, 2, 1)


def test_cycles_are_collected():
    class Witness:
        gone = False

        def __del__(self):
            Witness.gone = True

    p = SE({}, 0, 0)
    w = Witness()
    w.p = p
    p.constant = w
    p.coeff[(1,)] = p
    del p, w
    gc.collect()
    assert Witness.gone
