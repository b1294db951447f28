"""An independent evaluator of kalvex problems.

`evaluate_problem(problem, instance, assignment, fixed_variables)` walks the
modeling-layer trees itself, with numpy and plain Python numbers, and gives for
a full assignment of the decision variables the value of the objective, of every
constraint instance (left side minus right side) and of every penalty instance,
together with the fixed values and the decision-variable shapes that compilation
must arrive at.  `evaluate_compiled(compiled, assignment)` evaluates the
polynomials of a compiled instance at the same assignment through its variable
map, and `assert_matches` compares the two.  Nothing here calls into the
compiled modules except to read a `CompiledInstance`.

Semantics that a naive evaluator of the formulas gets wrong, and that this one
follows on purpose:

* Functions of numbers (max, min, abs, floor, ceil, ln/log2/log10, %), the
  exponent of a power, subscripts, element ranges and every comparison only see
  the constant part of their operands: the value with every free decision
  variable at 0 (fixed entries keep their fixed value).  The evaluator therefore
  carries, for every subtree, the triple (value at the assignment, value at the
  zero assignment, whether the polynomial has monomials).
* A power of a polynomial that has monomials truncates its exponent toward zero
  (x ** 2.5 is x ** 2, x ** 0.5 is 1); a power of a polynomial without monomials
  uses the float exponent as it is.  Whether monomials survive follows the
  product rule: a factor whose constant is exactly 0 wipes the other factor's
  monomials (0 * x has none).
* Subscripts and range bounds are truncated toward zero (-1.5 gives -1), a
  negative subscript of a data array counts from the end, while a decision
  variable takes any subscript tuple as an entry of its own.
* Floor and ceil give exact integers, abs and the logarithms work on floats,
  % is the floor modulo of the operands' own types.
* `a >= b` and `a > b` are compiled as `b <= a` and `b < a`: a constraint
  `a >= b` has the value b - a, and the right side is evaluated first.
* An element that ranges over an array stands for the array entry at its
  position; its forall key is the position.
* Element values live in one map for the whole compilation, keyed by name, and
  are never restored: a sum over an element overwrites the value an enclosing
  forall or sum bound, and later readers see the last value written.  Forall
  expansion writes every value before testing its condition.
* Equality constraints whose left side is a decision variable (bare or
  subscripted) and whose right side holds no decision variable anywhere are not
  constraints: they fix entries, for every admissible forall combination (the
  last combination with the same subscripts wins), after the caller's values
  (which always win) and earlier such constraints (which win over later ones).
  They are left out of the compiled constraints, and the fixed entries are
  constants everywhere.  One that would fix an entry of a binary variable to a
  value other than 0 or 1 stays a constraint (its instances are evaluated in
  order up to the first such value).
* Every entry the compilation registers (one without a fixed value) must lie
  inside the variable's shape: as many subscripts as axes, each in 0..length-1
  (not checked on open axes; a fragment checks the shapes its data evaluates).
* An unsubscripted decision variable whose name has fixed values but no value
  for the empty subscript tuple is an error, whereas a subscripted entry without
  a fixed value stays free.
"""

import math

import numpy as np

import kalvex as kvx

__all__ = [
    "OracleError", "Unsupported", "OracleResult", "evaluate_problem", "evaluate_compiled",
    "assert_matches", "assignment_function", "decision_variables",
]

_VAR_TYPES = (kvx.BinaryVar, kvx.IntegerVar)
_ARRAY_TYPES = (kvx.Element, kvx.BinaryVar, kvx.IntegerVar, kvx.Subscript, kvx.Placeholder)


class OracleError(Exception):
    """The model cannot be evaluated; compilation is expected to fail as well."""


class Unsupported(Exception):
    """A construct whose result compilation leaves open (e.g. a negative power of a
    polynomial with monomials)."""


class OracleResult:
    def __init__(self, objective, constraint, penalty, fixed_variables, deci_var_shape, constants=None):
        self.objective = objective
        # the constant term of every polynomial, computed by the same operations on
        # the same operands: ("objective",), ("constraint", label, key), ("penalty", label, key)
        self.constants = constants
        self.constraint = constraint  # label -> {forall key: value}
        self.penalty = penalty
        self.fixed_variables = fixed_variables
        self.deci_var_shape = deci_var_shape


def assignment_function(assignment):
    """(label, subscripts) -> value from a map label -> array (or number), or a callable."""
    if callable(assignment):
        return assignment

    def lookup(label, subscripts):
        try:
            value = assignment[label]
        except KeyError:
            raise OracleError("no value assigned to %r" % label) from None
        if not subscripts:
            return np.asarray(value)[()] if isinstance(value, np.ndarray) else value
        return np.asarray(value)[tuple(subscripts)]

    return lookup


def _to_int(value):
    if type(value) is int:
        return value
    try:
        return int(value)
    except (TypeError, ValueError, OverflowError) as exc:
        raise OracleError("no integer for %r: %s" % (value, exc)) from None


def _nonzero(value):
    try:
        return bool(value != 0.0)
    except ValueError as exc:
        raise OracleError(str(exc)) from None


def _truth(value):
    try:
        return bool(value)
    except ValueError as exc:
        raise OracleError(str(exc)) from None


def _add(a, b):
    return (a[0] + b[0], a[1] + b[1], a[2] or b[2])


def _mul(a, b):
    va, ca, ha = a
    vb, cb, hb = b
    # both zero tests run whatever the monomials (an array constant fails them)
    nonzero_a, nonzero_b = _nonzero(ca), _nonzero(cb)
    has = (hb and nonzero_a) or (ha and nonzero_b) or (ha and hb)
    return (va * vb, ca * cb, has)


def _const(value):
    return (value, value, False)


class _Evaluator:
    def __init__(self, instance, assignment, fixed_variables):
        self.data = {}
        for name, value in instance.items():
            if not isinstance(name, str):
                continue
            try:
                self.data[name] = (True, np.array(value))
            except ValueError:  # a ragged nesting stays as given
                self.data[name] = (False, value)
        self.assign = assignment_function(assignment)
        self.fixed = fixed_variables
        self.env = {}
        self.registered = {}  # (name, subscripts) of every entry without a fixed value

    # ---------------------------------------------------------------- data
    def _reach(self, name, subscripts):
        try:
            dense, value = self.data[name]
        except KeyError:
            raise OracleError("placeholder %r has no value" % name) from None
        try:
            if dense:
                return dense, value[tuple(subscripts)]
            for s in subscripts:
                value = value[s]
            return dense, value
        except (IndexError, TypeError) as exc:
            raise OracleError("%s%r: %s" % (name, tuple(subscripts), exc)) from None

    def lookup(self, name, subscripts):
        return self._reach(name, subscripts)[1]

    def length(self, name, subscripts, axis):
        dense, value = self._reach(name, subscripts)
        if dense:
            try:
                return int(np.shape(value)[axis])
            except IndexError as exc:
                raise OracleError(str(exc)) from None
        if axis != 0:
            raise OracleError("jagged array has no length along axis %d" % axis)
        try:
            return len(value)
        except TypeError as exc:
            raise OracleError(str(exc)) from None

    # ----------------------------------------------------------- elements
    @staticmethod
    def element_kind(element):
        belong_to = element.belong_to
        if isinstance(belong_to, kvx.Range):
            return "range"
        if isinstance(belong_to, _ARRAY_TYPES) and belong_to.ndim != 0:
            return "array"
        return "scalar"

    def element_values(self, element):
        kind = self.element_kind(element)
        belong_to = element.belong_to
        if kind == "range":
            start = self.ev(belong_to.start)[1]
            end = self.ev(belong_to.end)[1]
            return range(_to_int(start), _to_int(end))
        if kind == "scalar":
            return range(0, _to_int(self.ev(belong_to)[1]))
        base, items = self.resolve(belong_to, [])
        if not isinstance(base, kvx.Placeholder):
            raise OracleError("an element ranges over a decision variable")
        return range(0, self.length(base.name, self.subscript_tuple(items), 0))

    def element_position(self, name):
        try:
            return self.env[name]
        except KeyError:
            raise OracleError("element %r has no value" % name) from None

    def resolve(self, node, outer):
        """The variable under a chain of subscripts and array elements, with the
        subscripts in the order compilation evaluates them."""
        if isinstance(node, kvx.Subscript):
            return self.resolve(node.variable, list(node.subscripts) + outer)
        if isinstance(node, kvx.Element):
            if self.element_kind(node) != "array":
                raise OracleError("element %s over a range cannot be subscripted" % node.name)
            return self.resolve(node.belong_to, [("position", node.name)] + outer)
        if isinstance(node, (kvx.Placeholder,) + _VAR_TYPES):
            return node, outer
        raise OracleError("%s cannot be subscripted" % type(node).__name__)

    def subscript_tuple(self, items):
        values = []
        for item in items:
            if isinstance(item, tuple):
                values.append(self.element_position(item[1]))
            else:
                values.append(_to_int(self.ev(item)[1]))
        return tuple(values)

    # ---------------------------------------------------------- variables
    def variable(self, name, subscripts, bare):
        entries = self.fixed.get(name)
        if entries is not None:
            if bare:
                try:
                    return _const(entries[()])
                except KeyError:
                    raise OracleError("%s has fixed values but none for ()" % name) from None
            if subscripts in entries:
                return _const(entries[subscripts])
        self.registered[(name, subscripts)] = None
        return (self.assign(name, subscripts), 0, True)

    def access(self, node):
        base, items = self.resolve(node, [])
        subscripts = self.subscript_tuple(items)
        if isinstance(base, kvx.Placeholder):
            return _const(self.lookup(base.name, subscripts))
        return self.variable(base.name, subscripts, bare=False)

    # --------------------------------------------------------- expressions
    def ev(self, node):
        """(value at the assignment, value at the zero assignment, has monomials)."""
        if isinstance(node, kvx.NumberLit):
            try:
                return _const(float(node.value))
            except OverflowError as exc:
                raise OracleError(str(exc)) from None
        if isinstance(node, kvx.Placeholder):
            return _const(self.lookup(node.name, ()))
        if isinstance(node, kvx.Element):
            if self.element_kind(node) == "array":
                return self.access(node)
            return _const(self.element_position(node.name))
        if isinstance(node, _VAR_TYPES):
            return self.variable(node.name, (), bare=True)
        if isinstance(node, kvx.Subscript):
            return self.access(node)
        if isinstance(node, kvx.ArrayLength):
            base, items = self.resolve(node.array, [])
            subscripts = self.subscript_tuple(items)
            if not isinstance(base, kvx.Placeholder):
                raise OracleError("length of a decision variable")
            return _const(self.length(base.name, subscripts, node.axis))
        if isinstance(node, kvx.AddOp):
            results = [self.ev(t) for t in node.terms]
            if not results:
                return _const(0)
            acc = results[0]
            for r in results[1:]:
                acc = _add(acc, r)
            return acc
        if isinstance(node, kvx.MulOp):
            results = [self.ev(t) for t in node.terms]
            if not results:
                return _const(1)
            acc = results[0]
            for r in results[1:]:
                acc = _mul(acc, r)
            return acc
        if isinstance(node, (kvx.MaxOp, kvx.MinOp)):
            constants = [self.ev(t)[1] for t in node.terms]
            if not constants:
                return _const(0)
            try:
                pick = max(constants) if isinstance(node, kvx.MaxOp) else min(constants)
            except (TypeError, ValueError) as exc:
                raise OracleError(str(exc)) from None
            return _const(pick)
        if isinstance(node, (kvx.LnOp, kvx.Log2Op, kvx.Log10Op, kvx.CeilOp, kvx.FloorOp, kvx.AbsOp)):
            return _const(self.monadic(node, self.ev(node.operand)[1]))
        if isinstance(node, kvx.ModOp):
            left = self.ev(node.left)[1]
            right = self.ev(node.right)[1]
            try:
                return _const(left % right)
            except (ZeroDivisionError, TypeError, ValueError) as exc:
                raise OracleError(str(exc)) from None
        if isinstance(node, kvx.PowOp):
            return self.power(self.ev(node.base), self.ev(node.exponent)[1])
        if isinstance(node, (kvx.SumOp, kvx.ProdOp)):
            return self.fold(node)
        raise OracleError("cannot evaluate %s" % type(node).__name__)

    @staticmethod
    def monadic(node, constant):
        try:
            x = float(constant)
            if isinstance(node, kvx.CeilOp):
                return math.ceil(x)
            if isinstance(node, kvx.FloorOp):
                return math.floor(x)
            if isinstance(node, kvx.AbsOp):
                return abs(x)
            if isinstance(node, kvx.LnOp):
                return math.log(x)
            if isinstance(node, kvx.Log2Op):
                return math.log2(x)
            return math.log10(x)
        except (TypeError, ValueError, OverflowError) as exc:
            raise OracleError(str(exc)) from None

    @staticmethod
    def power(base, exponent):
        value, constant, has = base
        try:
            e = float(exponent)
        except (TypeError, ValueError) as exc:
            raise OracleError(str(exc)) from None
        if not has:
            try:
                return _const(constant ** e)
            except (ZeroDivisionError, OverflowError) as exc:
                raise OracleError(str(exc)) from None
        try:
            t = math.trunc(e)
        except (OverflowError, ValueError) as exc:
            raise OracleError(str(exc)) from None
        if t >= 2:
            # the square, then t - 2 products with the base, as compilation forms them
            result = constant ** 2
            for _ in range(t - 2):
                result = result * constant
            return (value ** t, result, True)
        if t == 1:
            return base
        if t == 0:
            return _const(1)
        raise Unsupported("negative power of a polynomial with monomials")

    def fold(self, node):
        values = self.element_values(node.index)
        prod = isinstance(node, kvx.ProdOp)
        acc = _const(1 if prod else 0)
        name = node.index.name
        for value in values:
            self.env[name] = value
            if not _truth(self.condition(node.condition)):
                continue
            result = self.ev(node.operand)
            acc = _mul(acc, result) if prod else _add(acc, result)
        return acc

    # ---------------------------------------------------------- conditions
    def condition(self, node):
        if node is None:
            return True
        if isinstance(node, (kvx.GreaterThanEqualOp, kvx.GreaterThanOp)):
            # written a >= b, compiled b <= a: b is evaluated first
            right = self.ev(node.right)[1]
            left = self.ev(node.left)[1]
            return right <= left if isinstance(node, kvx.GreaterThanEqualOp) else right < left
        if isinstance(node, (kvx.EqualOp, kvx.NotEqualOp, kvx.LessThanOp, kvx.LessThanEqualOp)):
            left = self.ev(node.left)[1]
            right = self.ev(node.right)[1]
            if isinstance(node, kvx.EqualOp):
                return left == right
            if isinstance(node, kvx.NotEqualOp):
                return left != right
            if isinstance(node, kvx.LessThanOp):
                return left < right
            return left <= right
        if isinstance(node, kvx.AndOp):
            return all(_truth(self.condition(t)) for t in node.terms)
        if isinstance(node, kvx.OrOp):
            return any(_truth(self.condition(t)) for t in node.terms)
        if isinstance(node, kvx.XorOp):
            results = [self.condition(t) for t in node.terms]
            if not results:
                raise OracleError("exclusive or of no terms")
            acc = results[0]
            for r in results[1:]:
                acc = acc ^ r
            return acc
        raise OracleError("cannot evaluate the condition %s" % type(node).__name__)

    # -------------------------------------------------------------- forall
    def expand(self, forall):
        if not forall:
            return [()]
        combinations = []

        def level(depth, prefix):
            element, condition = forall[depth]
            values = self.element_values(element)
            for value in values:
                self.env[element.name] = value
                if not _truth(self.condition(condition)):
                    continue
                if depth == len(forall) - 1:
                    combinations.append(prefix + (value,))
                else:
                    level(depth + 1, prefix + (value,))

        level(0, ())
        return combinations

    def bind(self, forall, combination):
        for (element, _), value in zip(forall, combination):
            self.env[element.name] = value


def _children(node):
    if isinstance(node, kvx.Element):
        belong_to = node.belong_to
        return [belong_to.start, belong_to.end] if isinstance(belong_to, kvx.Range) else [belong_to]
    if isinstance(node, kvx.Subscript):
        return [node.variable] + list(node.subscripts)
    if isinstance(node, kvx.ArrayLength):
        return [node.array]
    if isinstance(node, (kvx.AddOp, kvx.MulOp, kvx.MaxOp, kvx.MinOp, kvx.AndOp, kvx.OrOp, kvx.XorOp)):
        return list(node.terms)
    if isinstance(node, (kvx.LnOp, kvx.Log2Op, kvx.Log10Op, kvx.CeilOp, kvx.FloorOp, kvx.AbsOp)):
        return [node.operand]
    if isinstance(node, kvx.PowOp):
        return [node.base, node.exponent]
    if isinstance(node, (kvx.SumOp, kvx.ProdOp)):
        return [node.index, node.operand] + ([] if node.condition is None else [node.condition])
    if hasattr(node, "left") and hasattr(node, "right"):  # ModOp and the comparisons
        return [node.left, node.right]
    return []


def _variables(node, found):
    """Decision-variable nodes of a tree, pre-order."""
    if isinstance(node, _VAR_TYPES):
        found.append(node)
        for bound in (getattr(node, "lower_bound", None), getattr(node, "upper_bound", None)):
            if bound is not None:
                _variables(bound, found)
        return found
    for child in _children(node):
        _variables(child, found)
    return found


def decision_variables(node):
    """Decision-variable nodes of a tree, pre-order."""
    return _variables(node, [])


def _zero_or_one(value):
    try:
        return bool(value == 0) or bool(value == 1)
    except ValueError:  # an array
        return False


def _fixing(evaluator, constraint):
    """(variable, subscript items, right side) of a constraint that fixes entries, or None."""
    expression = constraint.expression
    if not isinstance(expression, kvx.EqualOp):
        return None
    left = expression.left
    if isinstance(left, _VAR_TYPES):
        base, items = left, []
    elif isinstance(left, kvx.Subscript):
        base, items = evaluator.resolve(left, [])
        if not isinstance(base, _VAR_TYPES):
            return None
    else:
        return None
    if _variables(expression.right, []):
        return None
    return base, items, expression.right


def _all_trees(problem):
    trees = [] if problem.objective is None else [problem.objective]
    for item in list(problem.constraints.values()) + list(problem.custom_penalty_terms.values()):
        trees.append(item.expression)
        for element, condition in item.forall:
            trees.append(element)
            if condition is not None:
                trees.append(condition)
    return trees


def _sides(expression):
    if isinstance(expression, kvx.GreaterThanEqualOp):
        return expression.right, expression.left
    return expression.left, expression.right


def evaluate_problem(problem, instance, assignment, fixed_variables=None, fragment=False):
    """Evaluate `problem` with `instance` data at `assignment` (see the module text).

    `fixed_variables` is only read; the result holds the merged fixed values.
    Raises `OracleError` where compilation must fail too, `Unsupported` where
    its result is left open.  With `fragment` the problem is evaluated as a
    fragment compilation does: no constraint fixes entries, and a shape that
    cannot be evaluated is left out."""
    try:
        return _evaluate_problem(problem, instance, assignment, fixed_variables, fragment)
    except (TypeError, ValueError, ArithmeticError, LookupError) as exc:
        # arithmetic the operands refuse (a complex number compared, ...)
        raise OracleError("%s: %s" % (type(exc).__name__, exc)) from exc


def _evaluate_problem(problem, instance, assignment, fixed_variables, fragment):
    fixed = {name: dict(entries) for name, entries in (fixed_variables or {}).items()}
    ev = _Evaluator(instance, assignment, fixed)
    for tree in _all_trees(problem):
        for node in _variables(tree, []):
            if any(item is None for item in node.shape):
                # an open axis does not lower: the shape items are expressions
                raise OracleError("%s has an open axis" % node.name)

    non_fixable = []
    for label, constraint in problem.constraints.items():
        fixing = None if fragment else _fixing(ev, constraint)
        if fixing is None:
            non_fixable.append(label)
            continue
        variable, items, right = fixing
        entries = {}
        for combination in ev.expand(constraint.forall):
            ev.bind(constraint.forall, combination)
            subscripts = ev.subscript_tuple(items)
            entries[subscripts] = ev.ev(right)[1]
            if isinstance(variable, kvx.BinaryVar) and not _zero_or_one(entries[subscripts]):
                entries = None
                break
        if entries is None:
            non_fixable.append(label)
            continue
        if variable.name in fixed:
            entries.update(fixed[variable.name])
        fixed[variable.name] = entries

    constants = {}
    objective_result = _const(0.0) if problem.objective is None else ev.ev(problem.objective)
    objective = objective_result[0]
    constants[("objective",)] = objective_result[1]

    constraints = {}
    for label in non_fixable:
        constraint = problem.constraints[label]
        left, right = _sides(constraint.expression)
        values = {}
        for combination in ev.expand(constraint.forall):
            ev.bind(constraint.forall, combination)
            lv = ev.ev(left)
            rv = ev.ev(right)
            # compiled as left + (-1.0 * right): the product's zero tests run too
            result = _add(lv, _mul(_const(-1.0), rv))
            values[combination] = result[0]
            constants[("constraint", label, combination)] = result[1]
        constraints[label] = values

    penalties = {}
    for label, term in problem.custom_penalty_terms.items():
        values = {}
        for combination in ev.expand(term.forall):
            ev.bind(term.forall, combination)
            result = ev.ev(term.expression)
            values[combination] = result[0]
            constants[("penalty", label, combination)] = result[1]
        penalties[label] = values

    trees = [] if problem.objective is None else [problem.objective]
    for constraint in problem.constraints.values():
        trees.extend(_sides(constraint.expression))
    trees.extend(term.expression for term in problem.custom_penalty_terms.values())
    nodes = {}
    for tree in trees:
        for node in _variables(tree, []):
            nodes[node.name] = node
    shapes = {}
    for name, node in nodes.items():
        try:
            shapes[name] = tuple(None if item is None else _to_int(ev.ev(item)[1]) for item in node.shape)
        except Exception:
            if not fragment:
                raise
    for name, subscripts in ev.registered:
        shape = shapes.get(name)
        if shape is None:
            continue
        if len(subscripts) != len(shape) or any(
                length is not None and not 0 <= s < length for s, length in zip(subscripts, shape)):
            raise OracleError("%s%r is outside the shape %r" % (name, subscripts, shape))

    return OracleResult(objective, constraints, penalties, fixed, shapes, constants)


# ------------------------------------------------------------------ compiled side

class _PolyValue:
    def __init__(self, value, scale):
        self.value = value
        self.scale = scale


def _poly_value(poly, inverse, assign):
    total = poly.constant
    scale = float(np.max(np.abs(poly.constant))) if np.size(poly.constant) else 0.0
    for key, coefficient in poly.coeff.items():
        term = coefficient
        for index in key:
            label, subscripts = inverse[index]
            term = term * assign(label, subscripts)
        total = total + term
        scale += float(np.max(np.abs(term))) if np.size(term) else 0.0
    return _PolyValue(total, scale)


def evaluate_compiled(compiled, assignment):
    """Values of the compiled polynomials at `assignment`, mapped through `var_map`."""
    assign = assignment_function(assignment)
    inverse = {}
    for label, entries in compiled.var_map.var_map.items():
        for subscripts, index in entries.items():
            assert index not in inverse, "index %d handed out twice" % index
            inverse[index] = (label, subscripts)
    return OracleResult(
        _poly_value(compiled.objective, inverse, assign),
        {label: {key: _poly_value(p, inverse, assign) for key, p in inst.items()}
         for label, inst in compiled.constraint.items()},
        {label: {key: _poly_value(p, inverse, assign) for key, p in inst.items()}
         for label, inst in compiled.penalty.items()},
        compiled.data.fixed_variables,
        compiled.deci_var_shape,
    )


def _same(expected, got, exact, what, single=False):
    value = got.value
    e = np.asarray(expected)
    v = np.asarray(value)
    if exact:
        ok = bool(np.all(e == v))
    else:
        with np.errstate(invalid="ignore"):
            scale = max(1.0, got.scale, float(np.max(np.abs(e))) if e.size else 1.0)
            # values of single precision (float32 data) are rounded at every step
            single = single or np.float32 in (getattr(e, "dtype", None), getattr(v, "dtype", None))
            close = np.abs(e - v) <= (1e-5 if single else 1e-9) * scale
            both_nan = np.isnan(e) & np.isnan(v)
        ok = bool(np.all(close | both_nan | (e == v)))
    assert ok, "%s: oracle %r, compiled %r" % (what, expected, value)


def _same_number(a, b, exact):
    a, b = np.asarray(a), np.asarray(b)
    if a.shape != b.shape:
        return False
    if exact:
        return bool(np.all(a == b))
    with np.errstate(invalid="ignore"):
        close = np.abs(a - b) <= 1e-12 * np.maximum(1.0, np.abs(a))
        nan = np.isnan(a) & np.isnan(b)
    return bool(np.all(close | nan | (a == b)))


def _identical(a, b):
    """Same type and same value (NaN equal to NaN; arrays by dtype and entries)."""
    if type(a) is not type(b):
        return False
    if isinstance(a, np.ndarray):
        return a.dtype == b.dtype and a.shape == b.shape and bool(
            np.all((a == b) | (np.isnan(a) & np.isnan(b)) if a.dtype.kind in "fc" else a == b))
    if a == b:
        return True
    try:
        return bool(np.isnan(a) and np.isnan(b))
    except TypeError:
        return False


def _check_constants(constants, compiled):
    """Every constant term is the very value (type included) the operations give."""
    for where, value in constants.items():
        if where[0] == "objective":
            poly = compiled.objective
        else:
            poly = getattr(compiled, where[0])[where[1]][where[2]]
        assert _identical(value, poly.constant), "constant of %r: oracle %r (%s), compiled %r (%s)" % (
            where, value, type(value).__name__, poly.constant, type(poly.constant).__name__)
    return len(constants)


def assert_matches(expected, compiled, assignment, exact=False, single=False):
    """Compare an oracle result with a compiled instance at `assignment`; returns
    the number of values compared. `single`: the data holds single-precision
    arrays, which may round a value at any step (a float32 constant stays one)."""
    got = evaluate_compiled(compiled, assignment)
    checked = 1
    _same(expected.objective, got.objective, exact, "objective", single)
    for kind in ("constraint", "penalty"):
        exp_map = getattr(expected, kind)
        got_map = getattr(got, kind)
        assert list(got_map) == list(exp_map), "%s labels: oracle %r, compiled %r" % (
            kind, list(exp_map), list(got_map))
        for label, values in exp_map.items():
            assert list(got_map[label]) == list(values), "%s %r forall keys: oracle %r, compiled %r" % (
                kind, label, list(values), list(got_map[label]))
            for key, value in values.items():
                _same(value, got_map[label][key], exact, "%s %r at %r" % (kind, label, key), single)
                checked += 1
    if expected.constants is not None:
        checked += _check_constants(expected.constants, compiled)
    fixed = got.fixed_variables
    assert list(fixed) == list(expected.fixed_variables), "fixed labels: oracle %r, compiled %r" % (
        list(expected.fixed_variables), list(fixed))
    for name, entries in expected.fixed_variables.items():
        assert list(fixed[name]) == list(entries), "fixed entries of %r: oracle %r, compiled %r" % (
            name, entries, fixed[name])
        for key, value in entries.items():
            assert _same_number(value, fixed[name][key], exact), "fixed %s%r: oracle %r, compiled %r" % (
                name, key, value, fixed[name][key])
    assert dict(got.deci_var_shape) == expected.deci_var_shape, "shapes: oracle %r, compiled %r" % (
        expected.deci_var_shape, got.deci_var_shape)
    return checked
