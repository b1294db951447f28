"""Expression and condition nodes of the modeling layer.

Every node keeps its constructor arguments as attributes of the same names.
Python numbers are wrapped in `NumberLit` wherever a node is expected, and the
operators of the expression and condition classes build new nodes (see the
`_Expr` and `_Cond` mixins).  The public node classes never derive from one
another: they share behaviour only through private bases, so that code which
dispatches on the runtime class of a node sees exactly one class per node.
"""

import numbers
import operator
import reprlib

__all__ = [
    "NumberLit", "Placeholder", "ArrayLength", "BinaryVar", "IntegerVar",
    "Subscript", "Element", "Range",
    "AddOp", "MulOp", "MaxOp", "MinOp",
    "LnOp", "Log2Op", "Log10Op", "CeilOp", "FloorOp", "AbsOp",
    "ModOp", "PowOp", "SumOp", "ProdOp",
    "EqualOp", "NotEqualOp", "LessThanOp", "LessThanEqualOp",
    "GreaterThanOp", "GreaterThanEqualOp",
    "AndOp", "OrOp", "XorOp",
]

# Binding strength used by the text form: a child is put in parentheses when it
# binds more loosely than its place requires.
_ATOM = 100
_POW = 90
_UNARY = 80
_MUL = 70
_ADD = 60
_CMP = 50
_LOGIC = 40

_short_repr = reprlib.Repr()
_short_repr.maxstring = 40
_short_repr.maxother = 40


def _describe(value):
    """Short description of a foreign value for error messages."""
    return "%s %s" % (type(value).__name__, _short_repr.repr(value))


def _is_number(value):
    return isinstance(value, numbers.Real) and not isinstance(value, bool)


def _as_expr(value, what):
    """`value` as an expression node: numbers become `NumberLit`."""
    if isinstance(value, _Expr):
        return value
    if _is_number(value):
        return NumberLit(value)
    if isinstance(value, _Cond):
        raise TypeError("%s must be an expression, got the condition %s" % (what, value))
    raise TypeError("%s must be a kalvex expression or a number, got %s" % (what, _describe(value)))


def _as_cond(value, what, allow_none=False):
    if isinstance(value, _Cond) or (allow_none and value is None):
        return value
    raise TypeError(
        "%s must be a kalvex condition (==, !=, <, <=, >, >=, &, |, ^)%s, got %s"
        % (what, " or None" if allow_none else "", _describe(value)))


def _as_name(value, what):
    if not isinstance(value, str):
        raise TypeError("%s must be a str, got %s" % (what, _describe(value)))
    return value


def _as_count(value, what):
    """A non-negative plain int (numpy integers accepted, bool refused)."""
    if isinstance(value, bool):
        raise TypeError("%s must be an int, got %s" % (what, _describe(value)))
    try:
        value = operator.index(value)
    except TypeError:
        raise TypeError("%s must be an int, got %s" % (what, _describe(value))) from None
    if value < 0:
        raise ValueError("%s must not be negative, got %d" % (what, value))
    return value


def _as_list(value, what):
    if not isinstance(value, (list, tuple)):
        raise TypeError("%s must be a list or a tuple, got %s" % (what, _describe(value)))
    return list(value)


# ---------------------------------------------------------------------------
# what the compiler can express
# ---------------------------------------------------------------------------
#
# The compiler turns a model into polynomials of its decision variables. Every
# other function of a decision variable (abs, max, logarithms, rounding, %, a
# power other than a non-negative integer one, a condition) would silently keep
# only the data part of its operand, so these are refused where they are built.

def _child_nodes(node):
    """The nodes directly below `node`, in attribute order. The length of an
    array is data (the shape of a decision variable is), so ArrayLength has
    none."""
    if isinstance(node, ArrayLength):
        return []
    children = []
    for value in vars(node).values():
        if isinstance(value, _Node):
            children.append(value)
        elif isinstance(value, (list, tuple)):
            for item in value:
                if isinstance(item, _Node):
                    children.append(item)
                elif isinstance(item, tuple):  # (element, condition) pairs
                    children.extend(v for v in item if isinstance(v, _Node))
    return children


def _walk(node):
    """Every node of the tree under `node` once, in pre-order."""
    stack, seen = [node], set()
    while stack:
        current = stack.pop()
        if id(current) in seen:
            continue
        seen.add(id(current))
        yield current
        stack.extend(reversed(_child_nodes(current)))


def _decision_variable(node):
    """The first decision variable in the tree under `node`, or None."""
    for current in _walk(node):
        if isinstance(current, (BinaryVar, IntegerVar)):
            return current
    return None


def _refuse_decision_variable(node, what, written):
    """TypeError when `node` holds a decision variable: `what` names the function
    or operator, `written` is the node as the user wrote it."""
    variable = _decision_variable(node)
    if variable is not None:
        raise TypeError(
            "%s holds the decision variable %r, which cannot be compiled: %s; a decision "
            "variable may only be added, multiplied and raised to a non-negative integer "
            "literal power" % (what, variable.name, written))


def _is_natural_literal(node):
    """A NumberLit whose value is a non-negative integer (2 or 2.0)."""
    if not isinstance(node, NumberLit):
        return False
    value = node.value
    try:
        return bool(value >= 0) and bool(value == int(value))
    except (ValueError, OverflowError, TypeError):
        return False


def _refuse_condition_variable(condition, what):
    """TypeError when the condition of a sum, product or forall holds a decision
    variable: it decides which terms exist, so it must be known from the data."""
    if condition is None:
        return
    variable = _decision_variable(condition)
    if variable is not None:
        raise TypeError(
            "the condition of %s holds the decision variable %r: %s; a condition decides "
            "which terms exist and may only depend on data" % (what, variable.name, condition))


def _bindings(node):
    """(Element, description) for every sum and product in the tree under `node`."""
    if node is None:
        return []
    return [(fold.index, "%s over %s" % (fold._fname, fold.index))
            for fold in _walk(node) if isinstance(fold, _Fold)]


def _refuse_rebinding(outer, inner, what):
    """ValueError when two different Element objects of the same name are bound in
    one nesting: `outer` holds the Elements bound at this level, `what` (compared
    with one another and with `inner`), `inner` the (Element, description) pairs
    of the sums and products below it."""
    message = ("%s bind%s two different Element objects named %r: the inner one would take "
               "over the outer one's values; give them different names")
    for k, element in enumerate(outer):
        for other in outer[k + 1:]:
            if other is not element and other.name == element.name:
                raise ValueError(message % (what, "s", element.name))
        for other, where in inner:
            if other is not element and other.name == element.name:
                raise ValueError(message % ("%s and the %s inside it" % (what, where), "",
                                            element.name))


# ---------------------------------------------------------------------------
# text form
# ---------------------------------------------------------------------------

def _prec(node):
    if isinstance(node, _Node):
        return node._precedence()
    return _ATOM


def _wrap(node, needed):
    text = str(node)
    if _prec(node) < needed:
        return "(" + text + ")"
    return text


def _is_minus_one(node):
    if not isinstance(node, NumberLit):
        return False
    try:
        return bool(node.value == -1)
    except Exception:
        return False


def _product_text(terms):
    """Terms of a product, `a * b / c`, a power with exponent -1 written as a division."""
    parts = []
    for k, term in enumerate(terms):
        if k == 0:
            parts.append(_wrap(term, _MUL))
        elif isinstance(term, PowOp) and _is_minus_one(term.exponent):
            parts.append(" / " + _wrap(term.base, _MUL + 1))
        else:
            parts.append(" * " + _wrap(term, _MUL + 1))
    return "".join(parts)


def _is_negated(term):
    if not isinstance(term, MulOp):
        return False
    terms = list(term.terms)
    return len(terms) >= 2 and _is_minus_one(terms[0])


class _Node:
    """Common behaviour of every node: text form and refusal of iteration."""

    # Arrays hand arithmetic with nodes back to the node instead of broadcasting.
    __array_ufunc__ = None

    def __iter__(self):
        raise TypeError("%s object is not iterable" % type(self).__name__)

    def __repr__(self):
        return str(self)

    def _precedence(self):
        return _ATOM


# ---------------------------------------------------------------------------
# operator sugar
# ---------------------------------------------------------------------------

def _add(left, right):
    if isinstance(left, AddOp):
        return AddOp(list(left.terms) + [right])
    return AddOp([left, right])


def _mul(left, right):
    if isinstance(left, MulOp):
        return MulOp(list(left.terms) + [right])
    return MulOp([left, right])


def _quotient_text(left, right):
    return "%s / %s" % (_wrap(left, _MUL), _wrap(right, _MUL + 1))


def _operand(value, op):
    return _as_expr(value, "operand of %s" % op)


class _Expr(_Node):
    """Arithmetic and comparison operators of expression nodes."""

    def __add__(self, other):
        return _add(self, _operand(other, "+"))

    def __radd__(self, other):
        return _add(_operand(other, "+"), self)

    def __sub__(self, other):
        return _add(self, MulOp([NumberLit(-1), _operand(other, "-")]))

    def __rsub__(self, other):
        return _add(_operand(other, "-"), MulOp([NumberLit(-1), self]))

    def __mul__(self, other):
        return _mul(self, _operand(other, "*"))

    def __rmul__(self, other):
        return _mul(_operand(other, "*"), self)

    def __truediv__(self, other):
        other = _operand(other, "/")
        _refuse_decision_variable(other, "the divisor of /", _quotient_text(self, other))
        return _mul(self, PowOp(other, NumberLit(-1)))

    def __rtruediv__(self, other):
        other = _operand(other, "/")
        _refuse_decision_variable(self, "the divisor of /", _quotient_text(other, self))
        return _mul(other, PowOp(self, NumberLit(-1)))

    def __pow__(self, other, modulo=None):
        if modulo is not None:
            raise TypeError("pow() with a modulus is not supported for kalvex expressions")
        return PowOp(self, _operand(other, "**"))

    def __rpow__(self, other):
        return PowOp(_operand(other, "**"), self)

    def __mod__(self, other):
        return ModOp(self, _operand(other, "%"))

    def __rmod__(self, other):
        return ModOp(_operand(other, "%"), self)

    def __neg__(self):
        return MulOp([NumberLit(-1), self])

    def __pos__(self):
        return self

    def __eq__(self, other):
        return EqualOp(self, _operand(other, "=="))

    def __ne__(self, other):
        return NotEqualOp(self, _operand(other, "!="))

    def __lt__(self, other):
        return LessThanOp(self, _operand(other, "<"))

    def __le__(self, other):
        return LessThanEqualOp(self, _operand(other, "<="))

    def __gt__(self, other):
        return GreaterThanOp(self, _operand(other, ">"))

    def __ge__(self, other):
        return GreaterThanEqualOp(self, _operand(other, ">="))

    # `==` builds a node, so identity is what hashing goes by.
    __hash__ = object.__hash__


def _logic(cls, left, right):
    if isinstance(left, cls):
        return cls(list(left.terms) + [right])
    return cls([left, right])


class _Cond(_Node):
    """Logical operators of condition nodes; a condition has no truth value."""

    def __and__(self, other):
        return _logic(AndOp, self, _as_cond(other, "operand of &"))

    def __rand__(self, other):
        return _logic(AndOp, _as_cond(other, "operand of &"), self)

    def __or__(self, other):
        return _logic(OrOp, self, _as_cond(other, "operand of |"))

    def __ror__(self, other):
        return _logic(OrOp, _as_cond(other, "operand of |"), self)

    def __xor__(self, other):
        return _logic(XorOp, self, _as_cond(other, "operand of ^"))

    def __rxor__(self, other):
        return _logic(XorOp, _as_cond(other, "operand of ^"), self)

    def __bool__(self):
        raise TypeError(
            "the truth value of the condition %s is unknown until it is compiled; "
            "combine conditions with &, | and ^ instead of and, or, not "
            "and chained comparisons" % self)


# ---------------------------------------------------------------------------
# leaves
# ---------------------------------------------------------------------------

class NumberLit(_Expr):
    """A number literal."""

    def __init__(self, value):
        if not _is_number(value):
            raise TypeError("value of NumberLit must be a real number, got %s" % _describe(value))
        self.value = value

    def __str__(self):
        return str(self.value)

    def _precedence(self):
        try:
            return _UNARY if self.value < 0 else _ATOM
        except Exception:
            return _ATOM


class _Indexable(_Expr):
    """Nodes with dimensions: subscripting with `[]` and `len_at`."""

    def __getitem__(self, key):
        subscripts = list(key) if isinstance(key, tuple) else [key]
        return Subscript(self, subscripts)

    def len_at(self, axis):
        """Length of the array along `axis`."""
        return ArrayLength(self, axis)

    def __str__(self):
        return str(self.name)


class Placeholder(_Indexable):
    """Instance data given by name at compile time: a number (`ndim` 0) or an array."""

    def __init__(self, name, ndim=0):
        self.name = _as_name(name, "name of Placeholder")
        self.ndim = _as_count(ndim, "ndim of Placeholder %r" % name)


def _as_shape(shape, owner):
    what = "shape of %s" % owner
    if not isinstance(shape, (tuple, list)):
        raise TypeError("%s must be a tuple or a list, got %s" % (what, _describe(shape)))
    # None stands for an axis whose length is left open.
    return tuple(None if item is None else _as_expr(item, "item of " + what) for item in shape)


class BinaryVar(_Indexable):
    """Binary decision variable, a scalar (shape `()`) or an array of the given shape."""

    def __init__(self, name, shape=()):
        self.name = _as_name(name, "name of BinaryVar")
        self.shape = _as_shape(shape, "BinaryVar %r" % name)
        self.ndim = len(self.shape)


class IntegerVar(_Indexable):
    """Integer decision variable with lower and upper bound (both included)."""

    def __init__(self, name, shape=(), *, lower_bound, upper_bound):
        self.name = _as_name(name, "name of IntegerVar")
        self.shape = _as_shape(shape, "IntegerVar %r" % name)
        self.lower_bound = _as_expr(lower_bound, "lower_bound of IntegerVar %r" % name)
        self.upper_bound = _as_expr(upper_bound, "upper_bound of IntegerVar %r" % name)
        lower = getattr(self.lower_bound, "value", None) if isinstance(self.lower_bound, NumberLit) else None
        upper = getattr(self.upper_bound, "value", None) if isinstance(self.upper_bound, NumberLit) else None
        if _is_number(lower) and _is_number(upper):
            if lower > upper:
                raise ValueError("lower_bound %s of IntegerVar %r is above its upper_bound %s"
                                 % (self.lower_bound, name, self.upper_bound))
        self.ndim = len(self.shape)


class Subscript(_Indexable):
    """An array node indexed by expressions: `variable[subscripts...]`."""

    def __init__(self, variable, subscripts):
        variable = _as_expr(variable, "variable of Subscript")
        subscripts = _as_list(subscripts, "subscripts of Subscript")
        for k, item in enumerate(subscripts):
            if not isinstance(item, _Expr):
                subscripts[k] = _as_expr(item, "subscript of %s" % _wrap(variable, _ATOM))
        ndim = getattr(variable, "ndim", None)
        if isinstance(ndim, int):
            if len(subscripts) > ndim:
                raise IndexError(
                    "too many subscripts for %s: %d given, but it has %d dimension%s"
                    % (variable, len(subscripts), ndim, "" if ndim == 1 else "s"))
            self.ndim = ndim - len(subscripts)
        else:
            self.ndim = 0
        self.variable = variable
        self.subscripts = subscripts

    def __str__(self):
        return "%s[%s]" % (_wrap(self.variable, _ATOM), ", ".join(str(s) for s in self.subscripts))


class ArrayLength(_Expr):
    """Length of an array node along one axis."""

    def __init__(self, array, axis):
        array = _as_expr(array, "array of ArrayLength")
        axis = _as_count(axis, "axis of ArrayLength")
        ndim = getattr(array, "ndim", None)
        if isinstance(ndim, int) and axis >= ndim:
            raise ValueError("axis %d is out of range for %s, which has %d dimension%s"
                             % (axis, array, ndim, "" if ndim == 1 else "s"))
        self.array = array
        self.axis = axis

    def __str__(self):
        return "%s.len_at(%s)" % (_wrap(self.array, _ATOM), self.axis)


class Range(_Node):
    """The integers from `start` up to but not including `end`."""

    def __init__(self, start, end):
        self.start = _as_expr(start, "start of Range")
        self.end = _as_expr(end, "end of Range")

    def __str__(self):
        return "range(%s, %s)" % (self.start, self.end)


_ARRAY_TYPES = ()  # filled below, once Element exists


class Element(_Indexable):
    """A named index.

    `belong_to` decides its values: a `Range` or a pair `(start, end)` gives
    start, ..., end - 1; a number or a scalar expression `n` gives 0, ..., n - 1;
    an array (a placeholder, subscript or element with dimensions) makes the
    element take the array's entries along its first axis.
    """

    def __init__(self, name, belong_to):
        self.name = _as_name(name, "name of Element")
        what = "belong_to of Element %r" % name
        if isinstance(belong_to, tuple):
            if len(belong_to) != 2:
                raise ValueError("%s must be a pair (start, end), got %d items" % (what, len(belong_to)))
            belong_to = Range(*belong_to)
        elif not isinstance(belong_to, Range):
            belong_to = _as_expr(belong_to, what)
        self.belong_to = belong_to
        ndim = getattr(belong_to, "ndim", 0) if isinstance(belong_to, _ARRAY_TYPES) else 0
        self.ndim = ndim - 1 if isinstance(ndim, int) and ndim > 0 else 0


_ARRAY_TYPES = (Element, BinaryVar, IntegerVar, Subscript, Placeholder)


# ---------------------------------------------------------------------------
# operators
# ---------------------------------------------------------------------------

class _Multiple(_Expr):
    def __init__(self, terms):
        what = "term of %s" % type(self).__name__
        self.terms = [_as_expr(t, what) for t in _as_list(terms, "terms of %s" % type(self).__name__)]


class AddOp(_Multiple):
    """Sum of terms, `a + b + ...`."""

    def __str__(self):
        terms = list(self.terms)
        if not terms:
            return "0"
        parts = []
        for k, term in enumerate(terms):
            if k == 0:
                parts.append(_wrap(term, _ADD))
            elif _is_negated(term):
                rest = list(term.terms)[1:]
                if len(rest) == 1:
                    parts.append(" - " + _wrap(rest[0], _ADD + 1))
                else:
                    parts.append(" - " + _product_text(rest))
            else:
                parts.append(" + " + _wrap(term, _ADD + 1))
        return "".join(parts)

    def _precedence(self):
        return _ADD if len(self.terms) > 1 else _prec(self.terms[0]) if self.terms else _ATOM


class MulOp(_Multiple):
    """Product of terms, `a * b * ...`."""

    def __str__(self):
        return _product_text(list(self.terms)) if self.terms else "1"

    def _precedence(self):
        return _MUL if len(self.terms) > 1 else _prec(self.terms[0]) if self.terms else _ATOM


class _Call(_Multiple):
    def __init__(self, terms):
        super().__init__(terms)
        for term in self.terms:
            _refuse_decision_variable(term, "a term of %s()" % self._fname, self)

    def __str__(self):
        return "%s(%s)" % (self._fname, ", ".join(str(t) for t in self.terms))


class MaxOp(_Call):
    """Largest of the terms."""
    _fname = "max"


class MinOp(_Call):
    """Smallest of the terms."""
    _fname = "min"


class _Monadic(_Expr):
    def __init__(self, operand):
        self.operand = _as_expr(operand, "operand of %s" % type(self).__name__)
        _refuse_decision_variable(self.operand, "the operand of %s()" % self._fname, self)

    def __str__(self):
        return "%s(%s)" % (self._fname, self.operand)


class LnOp(_Monadic):
    _fname = "ln"


class Log2Op(_Monadic):
    _fname = "log2"


class Log10Op(_Monadic):
    _fname = "log10"


class CeilOp(_Monadic):
    _fname = "ceil"


class FloorOp(_Monadic):
    _fname = "floor"


class AbsOp(_Monadic):
    _fname = "abs"


class ModOp(_Expr):
    """Remainder, `left % right`."""

    def __init__(self, left, right):
        self.left = _as_expr(left, "left of ModOp")
        self.right = _as_expr(right, "right of ModOp")
        _refuse_decision_variable(self.left, "the left operand of %", self)
        _refuse_decision_variable(self.right, "the right operand of %", self)

    def __str__(self):
        return "%s %% %s" % (_wrap(self.left, _MUL), _wrap(self.right, _MUL + 1))

    def _precedence(self):
        return _MUL


class PowOp(_Expr):
    """Power, `base ** exponent`."""

    def __init__(self, base, exponent):
        self.base = _as_expr(base, "base of PowOp")
        self.exponent = _as_expr(exponent, "exponent of PowOp")
        _refuse_decision_variable(self.exponent, "the exponent of **", self)
        if not _is_natural_literal(self.exponent):
            _refuse_decision_variable(
                self.base, "the base of ** with the exponent %s (not a non-negative integer "
                "literal)" % self.exponent, self)

    def __str__(self):
        return "%s ** %s" % (_wrap(self.base, _POW + 1), _wrap(self.exponent, _UNARY))

    def _precedence(self):
        return _POW


class _Fold(_Expr):
    def __init__(self, index, operand, condition=None):
        name = type(self).__name__
        if not isinstance(index, Element):
            raise TypeError("index of %s must be an Element, got %s" % (name, _describe(index)))
        self.index = index
        self.operand = _as_expr(operand, "operand of %s" % name)
        self.condition = _as_cond(condition, "condition of %s" % name, allow_none=True)
        what = "%s over %s" % (self._fname, index)
        _refuse_condition_variable(self.condition, what)
        _refuse_rebinding([index], _bindings(self.operand) + _bindings(self.condition), what)

    def __str__(self):
        if self.condition is None:
            head = str(self.index)
        else:
            head = "%s: %s" % (self.index, self.condition)
        return "%s_{%s}(%s)" % (self._fname, head, self.operand)


class SumOp(_Fold):
    """Sum of `operand` over the values of `index` that satisfy `condition`."""
    _fname = "sum"


class ProdOp(_Fold):
    """Product of `operand` over the values of `index` that satisfy `condition`."""
    _fname = "prod"


# ---------------------------------------------------------------------------
# conditions
# ---------------------------------------------------------------------------

class _Compare(_Cond):
    def __init__(self, left, right):
        name = type(self).__name__
        self.left = _as_expr(left, "left of %s" % name)
        self.right = _as_expr(right, "right of %s" % name)

    def __str__(self):
        return "%s %s %s" % (_wrap(self.left, _CMP + 1), self._symbol, _wrap(self.right, _CMP + 1))

    def _precedence(self):
        return _CMP


class EqualOp(_Compare):
    _symbol = "=="


class NotEqualOp(_Compare):
    _symbol = "!="


class LessThanOp(_Compare):
    _symbol = "<"


class LessThanEqualOp(_Compare):
    _symbol = "<="


class GreaterThanOp(_Compare):
    _symbol = ">"


class GreaterThanEqualOp(_Compare):
    _symbol = ">="


class _Logic(_Cond):
    def __init__(self, terms):
        what = "term of %s" % type(self).__name__
        self.terms = [_as_cond(t, what) for t in _as_list(terms, "terms of %s" % type(self).__name__)]

    def __str__(self):
        # Every term is a condition and is shown in parentheses.
        return (" %s " % self._symbol).join(_wrap(t, _ATOM) for t in self.terms)

    def _precedence(self):
        return _LOGIC


class AndOp(_Logic):
    _symbol = "&"


class OrOp(_Logic):
    _symbol = "|"


class XorOp(_Logic):
    _symbol = "^"
