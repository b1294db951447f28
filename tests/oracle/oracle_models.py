"""Random kalvex models over small random data, for the oracle comparisons.

Every choice goes through a `Chooser` (an integer in a closed range), so the
same generator runs under hypothesis (which then shrinks the choices) or from a
plain seeded random source.  The models stay valid by construction: subscripts
of data arrays are index elements of the matching axis or expressions whose
values stay inside it (negative ones count from the end), logarithms see
positive data, divisors are non-zero.  Subscripts of decision variables stay
inside their shapes, but for a few deliberate ones outside (which both sides
must refuse).  What the modeling layer refuses (a function or a condition of a
decision variable, a power of one whose exponent is not a non-negative integer
literal) is asked of it now and then, the refusal asserted, and something it
accepts built instead.
"""

import random
import zlib

import numpy as np

import kalvex as kvx
from kvx_oracle import decision_variables


class Chooser:
    def __init__(self, draw_int):
        self._draw = draw_int

    def int(self, lo, hi):
        return self._draw(lo, hi)

    def pick(self, options):
        return options[self._draw(0, len(options) - 1)]

    def chance(self, percent):
        return self._draw(0, 99) < percent


def _holds_variable(node):
    return bool(decision_variables(node))


def assert_refused(build):
    """`build()` must be refused by the modeling layer for a decision variable
    where only data may stand."""
    try:
        build()
    except TypeError as exc:
        assert "holds the decision variable" in str(exc), exc
    else:
        raise AssertionError("the modeling layer accepted a model it must refuse")


_PROBE = kvx.Element("probe", belong_to=1)


def random_chooser(seed):
    rnd = random.Random(seed)
    return Chooser(rnd.randint)


class _Bound:
    """An index element in scope and what it may index: "n" (first axis of the
    n-long data), "m" (second axis of M), ("J", outer) (a row of J), "val" (an
    array entry: a number), "row" / "jrow" (a row of M / of J: an array)."""

    def __init__(self, element, dom):
        self.element = element
        self.dom = dom


BINARY = ("x", "w", "q")
INTEGER = ("y", "z")


class Model:
    def __init__(self, problem, instance, fixed_variables, exact):
        self.problem = problem
        self.instance = instance
        self.fixed_variables = fixed_variables
        self.exact = exact


class ModelGen:
    def __init__(self, ch, max_depth=3):
        self.ch = ch
        self.max_depth = max_depth
        self.exact = True
        self.names = 0
        self.make_data()
        self.make_nodes()

    # ------------------------------------------------------------------ data
    def make_data(self):
        ch = self.ch
        n = self.n = ch.int(1, 4)
        m = self.m = ch.int(1, 3)
        a = [ch.int(-3, 5) for _ in range(n)]
        b = [ch.pick([-1.5, -0.25, 0.5, 1.0, 2.75]) for _ in range(n)]
        p = [ch.int(1, 4) for _ in range(n)]
        idx = [ch.int(0, n - 1) for _ in range(n)]
        M = [[ch.int(-2, 4) for _ in range(m)] for _ in range(n)]
        J = [[ch.int(-2, 4) for _ in range(ch.int(0, 3))] for _ in range(n)]
        if n >= 2 and len({len(row) for row in J}) == 1:
            J[0].append(ch.int(-2, 4))  # ragged, so it stays a jagged value
        self.J = J
        inst = {
            "a": a if ch.chance(40) else np.array(a, dtype=ch.pick([np.int64, np.int32, np.float64])),
            "b": np.array(b, dtype=ch.pick([np.float64, np.float32])) if ch.chance(50) else b,
            "p": p,
            "idx": np.array(idx, dtype=np.int64) if ch.chance(50) else idx,
            "M": np.array(M) if ch.chance(50) else M,
            "J": J if ch.chance(70) else [np.array(row, dtype=np.int64) for row in J],
            "N": n if ch.chance(70) else np.int64(n),
            "s": ch.pick([0.5, 2.25, -1.75]),
            "U": ch.int(1, 3),
        }
        if ch.chance(20):
            inst["unused"] = [[1, 2], [3]]
        self.instance = inst

    def make_nodes(self):
        self.a = kvx.Placeholder("a", ndim=1)
        self.b = kvx.Placeholder("b", ndim=1)
        self.p = kvx.Placeholder("p", ndim=1)
        self.idx = kvx.Placeholder("idx", ndim=1)
        self.M = kvx.Placeholder("M", ndim=2)
        self.Jp = kvx.Placeholder("J", ndim=2)
        self.N = kvx.Placeholder("N")
        self.s = kvx.Placeholder("s")
        self.U = kvx.Placeholder("U")
        self.x = kvx.BinaryVar("x", shape=(self.a.len_at(0),))
        self.y = kvx.IntegerVar("y", shape=(self.N, self.M.len_at(1)), lower_bound=-2, upper_bound=self.U)
        self.z = kvx.IntegerVar("z", lower_bound=self.p[0], upper_bound=5)
        self.w = kvx.BinaryVar("w")
        self.q = kvx.BinaryVar("q", shape=(self.N, 4))

    def name(self):
        self.names += 1
        return "e%d" % self.names

    # -------------------------------------------------------------- elements
    def new_element(self, scope):
        """A fresh index element, possibly depending on elements in scope."""
        ch = self.ch
        ns = [b for b in scope if b.dom == "n"]
        rows = [b for b in scope if b.dom in ("row", "jrow")]
        kinds = ["n", "n", "m", "arr", "float"]
        if ns:
            kinds += ["dep", "dep", "jcol", "mrow"]
        if rows:
            kinds += ["nested"]
        kind = ch.pick(kinds)
        name = self.name()
        if kind == "n":
            belong_to = ch.pick([self.N, self.a.len_at(0), self.n, (0, self.N), self.idx.len_at(0)])
            return _Bound(kvx.Element(name, belong_to=belong_to), "n")
        if kind == "float":
            # truncated toward zero: start 0, end n or n - 1
            belong_to = ch.pick([(0.9, self.N + 0.5), (-0.7, self.N - 0.3)])
            return _Bound(kvx.Element(name, belong_to=belong_to), "n")
        if kind == "m":
            belong_to = ch.pick([self.M.len_at(1), (0, self.M.len_at(1))])
            return _Bound(kvx.Element(name, belong_to=belong_to), "m")
        if kind == "dep":
            o = ch.pick(ns).element
            belong_to = ch.pick([(o, self.N), (0, o + 1), o, (o, self.idx[o] + 1)])
            return _Bound(kvx.Element(name, belong_to=belong_to), "n")
        if kind == "jcol":
            o = ch.pick(ns).element
            return _Bound(kvx.Element(name, belong_to=self.Jp[o].len_at(0)), ("J", o))
        if kind == "mrow":
            o = ch.pick(ns).element
            return _Bound(kvx.Element(name, belong_to=self.M[o]), "val")
        if kind == "nested":
            r = ch.pick(rows).element
            return _Bound(kvx.Element(name, belong_to=r), "val")
        array, dom = ch.pick([(self.idx, "n"), (self.a, "val"), (self.p, "val"),
                              (self.M, "row"), (self.Jp, "jrow")])
        return _Bound(kvx.Element(name, belong_to=array), dom)

    # ------------------------------------------------------------ subscripts
    def n_index(self, scope, variable=False):
        """A subscript along an n-long axis: of data, it may count from the end;
        of a decision variable, it stays inside but for a rare deliberate one
        outside (which both sides must refuse)."""
        ch = self.ch
        if variable and ch.int(0, 99) < 2:
            return ch.pick([-1, self.N, self.n + 1])
        ns = [b.element for b in scope if b.dom == "n"]
        if not ns or ch.chance(15):
            return ch.int(0 if variable else -self.n, self.n - 1)
        e = ch.pick(ns)
        form = ch.int(0, 7 if variable else 9)
        if form == 0:
            return (e + ch.int(0, 3)) % self.N
        if form == 1:
            return self.N - 1 - e
        if form == 2:
            return self.idx[e]
        if form == 3:
            return e * 0.5
        if variable:
            return e
        if form == 4:
            return -1 - e
        if form == 5:
            return (e - 2) / 2  # truncated toward zero: -1, 0, 0, 0 ...
        return e

    def m_index(self, scope, variable=False):
        if variable and self.ch.int(0, 99) < 2:
            return self.ch.pick([-1, self.M.len_at(1)])
        ms = [b.element for b in scope if b.dom == "m"]
        if not ms or self.ch.chance(15):
            return self.ch.int(0 if variable else -self.m, self.m - 1)
        e = self.ch.pick(ms)
        return self.M.len_at(1) - 1 - e if self.ch.chance(20) else e

    def any_index(self, scope):
        vals = [b.element for b in scope if b.dom in ("val", "n", "m")]
        if vals and self.ch.chance(60):
            return self.ch.pick(vals)
        return self.ch.int(-2, 5)

    # ----------------------------------------------------------- expressions
    def leaf(self, scope, poly):
        ch = self.ch
        options = ["lit", "lit", "data1", "data1", "M", "scalar", "elem", "len"]
        jcols = [b for b in scope if isinstance(b.dom, tuple)]
        if jcols:
            options += ["J", "J"]
        rows = [b for b in scope if b.dom in ("row", "jrow")]
        if rows:
            options += ["row"]
        if poly:
            options += ["x", "x", "x", "y", "y", "z", "w", "xval"]
            if jcols:
                options += ["q"]
        if (ch.chance(3) if self.n == 1 else ch.int(0, 299) == 0):
            options = ["arr"]  # a whole array as a constant: compiled as an array constant
        kind = ch.pick(options)
        if kind == "arr":
            return ch.pick([self.a, self.b, self.M[self.n_index(scope)], self.M])
        if kind == "lit":
            return kvx.NumberLit(ch.pick([ch.int(-3, 4), 0.5, -1.25, 2]))
        if kind == "data1":
            arr = ch.pick([self.a, self.b, self.p, self.idx])
            return arr[self.n_index(scope)]
        if kind == "M":
            return self.M[self.n_index(scope), self.m_index(scope)]
        if kind == "scalar":
            return ch.pick([self.N, self.s, self.U])
        if kind == "elem":
            vals = [b.element for b in scope if b.dom in ("val", "n", "m") or isinstance(b.dom, tuple)]
            return ch.pick(vals) if vals else self.N
        if kind == "len":
            return ch.pick([self.a.len_at(0), self.M.len_at(1), self.Jp[self.n_index(scope)].len_at(0)])
        if kind == "J":
            b = ch.pick(jcols)
            return self.Jp[b.dom[1], b.element]
        if kind == "row":
            b = ch.pick(rows)
            if b.dom == "row":
                return b.element[self.m_index(scope)]
            k = kvx.Element(self.name(), belong_to=b.element.len_at(0))
            return kvx.Sum(k, b.element[k])
        if kind == "x":
            return self.x[self.n_index(scope, variable=True)]
        if kind == "xval":
            return self.x[self.any_index(scope) % self.N]
        if kind == "y":
            return self.y[self.n_index(scope, variable=True), self.m_index(scope, variable=True)]
        if kind == "z":
            return self.z
        if kind == "w":
            return self.w
        b = ch.pick(jcols)  # q over the positions of a row of J
        return self.q[b.dom[1], b.element]

    def positive(self, scope):
        """A data expression with a positive value."""
        ch = self.ch
        form = ch.int(0, 3)
        if form == 0:
            return self.p[self.n_index(scope)]
        if form == 1:
            return self.N
        if form == 2:
            return kvx.abs(self.expr(1, scope, False)) + 1
        return self.p[self.n_index(scope)] * 2.5

    def expr(self, depth, scope, poly):
        ch = self.ch
        if depth <= 0 or ch.chance(30):
            return self.leaf(scope, poly)
        kind = ch.pick(["add", "add", "mul", "sub", "sum", "sum", "prod", "fn", "fn", "pow", "neg"])
        d = depth - 1
        if kind == "add":
            terms = [self.expr(d, scope, poly) for _ in range(ch.int(2, 3))]
            return kvx.AddOp(terms) if ch.chance(30) else _sum_sugar(terms)
        if kind == "mul":
            return self.expr(d, scope, poly) * self.expr(d, scope, poly and ch.chance(50))
        if kind == "sub":
            return self.expr(d, scope, poly) - self.expr(d, scope, poly)
        if kind == "neg":
            return -self.expr(d, scope, poly)
        if kind in ("sum", "prod"):
            if ch.chance(10) and any(b.dom in ("n", "m") for b in scope):
                # sum over an element that is already bound: its binding is overwritten
                bound = ch.pick([b for b in scope if b.dom in ("n", "m")])
            else:
                bound = self.new_element(scope)
            inner = scope + [bound]
            index = bound.element
            if ch.chance(40):
                index = (index, self.condition(inner))
            if kind == "sum":
                return kvx.Sum(index, self.expr(d, inner, poly))
            return kvx.Prod(index, self.expr(min(d, 1), inner, poly and ch.chance(40)))
        if kind == "fn":
            return self.function(d, scope, poly)
        # a power of a decision variable takes a non-negative integer literal only
        base = self.expr(min(d, 1), scope, poly)
        exponent = ch.pick([0, 1, 2, 2, 2.5, 1.7, 0.5, self.p[0] % 3])
        if not isinstance(exponent, int) and _holds_variable(base):
            assert_refused(lambda: base ** exponent)
            exponent = ch.pick([0, 1, 2])
        if isinstance(exponent, float):
            self.exact = False
        return base ** exponent

    def function(self, depth, scope, poly):
        """Functions of numbers; one asked of an operand with decision variables is
        refused by the modeling layer and built again over data."""
        ch = self.ch
        kind = ch.pick(["max", "min", "abs", "floor", "ceil", "log", "mod", "dpow", "div", "fpow"])
        if kind in ("max", "min", "abs", "floor", "ceil", "mod"):
            operands, apply = self.numeric_function(kind, depth, scope, poly and ch.chance(25))
            if any(_holds_variable(t) for t in operands):
                assert_refused(lambda: apply(operands))
                operands, apply = self.numeric_function(kind, depth, scope, False)
            return apply(operands)
        if kind == "log":
            self.exact = False
            return ch.pick([kvx.ln, kvx.log2, kvx.log10])(self.positive(scope))
        if kind == "dpow":
            return self.expr(min(depth, 1), scope, False) ** ch.pick([0, 1, 2, 3])
        if kind == "div":
            self.exact = False
            return self.expr(depth, scope, poly) / self.positive(scope)
        self.exact = False
        return self.positive(scope) ** ch.pick([0.5, 1.5, -0.5])

    def numeric_function(self, kind, depth, scope, poly):
        """(operands, function building the node from them)."""
        ch = self.ch
        if kind in ("max", "min"):
            terms = [self.expr(depth, scope, poly) for _ in range(ch.int(1, 3))]
            return terms, lambda ts: (kvx.max if kind == "max" else kvx.min)(*ts)
        if kind == "abs":
            return [self.expr(depth, scope, poly)], lambda ts: kvx.abs(ts[0])
        if kind == "floor":
            return [self.expr(depth, scope, poly) * 0.5], lambda ts: kvx.floor(ts[0])
        if kind == "ceil":
            return [self.expr(depth, scope, poly) * ch.pick([0.5, 0.25, 1])], lambda ts: kvx.ceil(ts[0])
        divisor = ch.pick([self.positive(scope), 2, 2.5, -3, self.N])
        return [self.expr(depth, scope, poly), divisor], lambda ts: ts[0] % ts[1]

    def condition(self, scope):
        ch = self.ch
        if ch.chance(25):
            op = ch.pick(["&", "|", "^"])
            left, right = self.condition(scope), self.condition(scope)
            return (left & right) if op == "&" else (left | right) if op == "|" else (left ^ right)
        left = self.expr(1, scope, ch.chance(15))
        right = self.expr(1, scope, False)
        op = ch.pick(["==", "!=", "<", "<=", ">", ">="])
        if _holds_variable(left):
            # conditions are decided on data: one over a decision variable is refused
            assert_refused(lambda: kvx.Sum((_PROBE, _compare(left, right, op)), 0))
            left = self.expr(1, scope, False)
        return _compare(left, right, op)

    # ---------------------------------------------------------------- model
    def forall(self):
        ch = self.ch
        scope, pairs = [], []
        for _ in range(ch.pick([0, 1, 1, 2, 2, 3])):
            bound = self.new_element(scope)
            scope.append(bound)
            if bound.dom in ("row", "jrow"):
                pairs.append(bound.element)
                continue
            pairs.append((bound.element, self.condition(scope)) if ch.chance(30) else bound.element)
        return pairs, scope

    def fixing_constraint(self, label):
        """x[i] == data, y[i, j] == data, w == data or z == data; sometimes with a
        variable on the right, which keeps it an ordinary constraint."""
        ch = self.ch
        forall, scope = self.forall()
        target = ch.int(0, 3)
        if target == 0:
            left = self.x[self.n_index(scope, variable=True)]
        elif target == 1:
            left = self.y[self.n_index(scope, variable=True), self.m_index(scope, variable=True)]
        else:
            left = self.w if target == 2 else self.z
        right = self.expr(2, scope, ch.chance(15))
        return kvx.Constraint(label, left == right, forall=forall or None)

    def model(self):
        ch = self.ch
        problem = kvx.Problem("random", sense=ch.pick(list(kvx.ProblemSense)))
        if ch.chance(90):
            problem += self.expr(self.max_depth, [], True)
        for k in range(ch.int(0, 4)):
            label = "c%d" % k
            if ch.chance(35):
                problem += self.fixing_constraint(label)
                continue
            forall, scope = self.forall()
            left = self.expr(self.max_depth - 1, scope, True)
            right = self.expr(self.max_depth - 1, scope, ch.chance(40))
            op = ch.pick(["==", "<=", ">="])
            problem += kvx.Constraint(label, _compare(left, right, op), forall=forall or None)
        for k in range(ch.int(0, 2)):
            forall, scope = self.forall()
            problem += kvx.CustomPenaltyTerm("p%d" % k, self.expr(self.max_depth - 1, scope, True),
                                             forall=forall or None)
        fixed = {}
        if ch.chance(30):
            fixed["x"] = {(ch.int(0, self.n - 1),): ch.int(0, 1)}
        if ch.chance(20):
            fixed["w"] = {(): ch.int(0, 1)}
        if ch.chance(20):
            fixed["y"] = {(ch.int(0, self.n - 1), ch.int(0, self.m - 1)): ch.int(-2, 3)}
        if ch.chance(15):
            fixed["z"] = {(): ch.pick([2, 1.5])}
        return Model(problem, self.instance, fixed, self.exact)


def _sum_sugar(terms):
    total = terms[0]
    for t in terms[1:]:
        total = total + t
    return total


def _compare(left, right, op):
    left = left if not isinstance(left, (int, float)) else kvx.NumberLit(left)
    if op == "==":
        return left == right
    if op == "!=":
        return left != right
    if op == "<":
        return left < right
    if op == "<=":
        return left <= right
    if op == ">":
        return left > right
    return left >= right


def assignment(seed):
    """A deterministic assignment of every entry: binary labels 0/1, integer ones -2..3."""
    cache = {}

    def value(label, subscripts):
        key = (label, subscripts)
        if key not in cache:
            h = zlib.crc32(repr((seed, label, subscripts)).encode())
            cache[key] = h % 2 if label in BINARY else h % 6 - 2
        return cache[key]

    return value


def constant_assignment(v):
    return lambda label, subscripts: v
