"""A constraint's left - right, made for one forall instance, serves the next
only while no Python code ran in between: a change made amid the compile to
the nodes it was made of shows in the instances after it."""
import gc

import numpy as np

import kalvex as kvx
from kalvex_transpiler.core import compile_model
from kalvex_transpiler.core.substitute.substitutable_expr import MultipleOperator
from loud_ints import LoudSum as Loud


def model():
    wq = kvx.Placeholder("wq", ndim=1)
    n = wq.len_at(0)
    x = kvx.BinaryVar("x", shape=(n, 2))
    j = kvx.Element("j", belong_to=n)
    p = kvx.Problem("kept")
    p += kvx.Constraint("c", x[j, 0] + x[j, 1] + wq[j] == 1, forall=j)
    return p


def lowered_sums():
    """The lowered left sides of the constraint (a sum of three nodes, one
    of them reading wq) alive now."""
    return [node for node in gc.get_objects()
            if type(node) is MultipleOperator and isinstance(node.operands, list)
            and len(node.operands) == 3 and "wq" in str(node.operands[2])]


def test_a_left_side_changed_amid_the_compile_shows_in_later_instances():
    changed = []

    def act():
        if not changed:
            # x[j, 1] out of the left side, in place
            for node in lowered_sums():
                del node.operands[1]
                changed.append(node)

    wq = np.empty(4, dtype=object)
    wq[:] = [Loud(v, act) for v in (1, 2, 3, 4)]
    compiled = compile_model(model(), {"wq": wq})
    assert changed
    index = compiled.var_map.var_map["x"]
    polys = compiled.constraint["c"]
    # The instance whose substitution ran the change keeps x[j, 1]; the
    # later ones are made of the changed side.
    first = [key for key in polys if (index.get((key[0], 1)),) in polys[key].coeff]
    assert first == [(0,)], first
    for key, poly in polys.items():
        assert (index[(key[0], 0)],) in poly.coeff
        assert poly.constant == key[0]  # wq[j] - 1 with wq = 1, 2, 3, 4


def test_instances_alike_with_and_without_python_code_amid_the_compile():
    plain = compile_model(model(), {"wq": np.arange(1, 6)})
    wq = np.empty(5, dtype=object)
    wq[:] = [Loud(v, lambda: None) for v in range(1, 6)]
    loud = compile_model(model(), {"wq": wq})
    assert {k: (p.coeff, p.constant, p.order) for k, p in plain.constraint["c"].items()} == \
        {k: (p.coeff, p.constant, p.order) for k, p in loud.constraint["c"].items()}


def test_a_condition_replaced_on_the_record_amid_the_compile_shows_in_later_instances():
    from kalvex_transpiler.core.compile.convert_to_substitutable import Constraint
    replaced = []

    def act():
        if not replaced:
            # (names of this test's own: the records of other tests may be alive)
            records = {r.name: r for r in gc.get_objects() if type(r) is Constraint}
            records["replaced_c"].condition = records["replaced_d"].condition
            replaced.append(True)

    wq = kvx.Placeholder("wq", ndim=1)
    n = wq.len_at(0)
    x = kvx.BinaryVar("x", shape=(n, 2))
    j = kvx.Element("j", belong_to=n)
    p = kvx.Problem("kept")
    p += kvx.Constraint("replaced_c", x[j, 0] + wq[j] == 1, forall=j)
    p += kvx.Constraint("replaced_d", x[j, 1] == 2, forall=j)
    values = np.empty(3, dtype=object)
    values[:] = [Loud(v, act) for v in (1, 2, 3)]
    compiled = compile_model(p, {"wq": values})
    assert replaced
    index = compiled.var_map.var_map["x"]
    polys = compiled.constraint["replaced_c"]
    # the instance that ran the change is c's own; the later ones are d's
    assert polys[(0,)].coeff == {(index[(0, 0)],): 1} and polys[(0,)].constant == 0
    for k in (1, 2):
        assert polys[(k,)].coeff == {(index[(k, 1)],): 1}
        assert polys[(k,)].constant == -2
