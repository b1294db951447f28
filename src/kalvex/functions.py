"""Functions that build operator nodes: sums and products over index elements,
maxima, minima, logarithms, rounding and absolute values."""

from .nodes import (
    AbsOp, CeilOp, Element, FloorOp, LnOp, Log2Op, Log10Op, MaxOp, MinOp,
    ProdOp, SumOp, _as_cond, _as_expr, _describe, _refuse_condition_variable,
)

__all__ = ["Sum", "Prod", "max", "min", "abs", "ln", "log2", "log10", "ceil", "floor"]


def index_pairs(given, what, allow_empty):
    """The index elements of a sum, product or forall as a list of
    (Element, condition or None) pairs.

    `given` is an `Element`, a pair `(Element, condition)` or a list of those,
    outermost first.
    """
    if isinstance(given, list):
        items = given
        if not items and not allow_empty:
            raise ValueError("%s needs at least one Element" % what)
    else:
        items = [given]
    pairs = []
    for item in items:
        if isinstance(item, Element):
            pairs.append((item, None))
        elif isinstance(item, tuple):
            if len(item) != 2:
                raise TypeError("%s: a tuple must be a pair (Element, condition), got %d items; "
                                "give several elements as a list" % (what, len(item)))
            element, condition = item
            if not isinstance(element, Element):
                raise TypeError("%s must run over an Element, got %s" % (what, _describe(element)))
            condition = _as_cond(condition, "condition of %s over %s" % (what, element),
                                 allow_none=True)
            _refuse_condition_variable(condition, "%s over %s" % (what, element))
            pairs.append((element, condition))
        else:
            raise TypeError("%s must be an Element, a pair (Element, condition) or a list of those, "
                            "got %s" % (what, _describe(item)))
    return pairs


def _fold(cls, index, operand, what):
    pairs = index_pairs(index, what, allow_empty=False)
    result = _as_expr(operand, "operand of %s" % what)
    for element, condition in reversed(pairs):
        result = cls(element, result, condition)
    return result


def Sum(index, operand):
    """Sum of `operand` over `index`: an Element, a pair (Element, condition) or a
    list of those, outermost first (nested `SumOp` nodes)."""
    return _fold(SumOp, index, operand, "Sum")


def Prod(index, operand):
    """Product of `operand` over `index`, given as for `Sum`."""
    return _fold(ProdOp, index, operand, "Prod")


def max(*terms):
    """Largest of the terms."""
    if not terms:
        raise TypeError("kvx.max expects at least one term")
    return MaxOp(list(terms))


def min(*terms):
    """Smallest of the terms."""
    if not terms:
        raise TypeError("kvx.min expects at least one term")
    return MinOp(list(terms))


def abs(operand):
    return AbsOp(operand)


def ln(operand):
    return LnOp(operand)


def log2(operand):
    return Log2Op(operand)


def log10(operand):
    return Log10Op(operand)


def ceil(operand):
    return CeilOp(operand)


def floor(operand):
    return FloorOp(operand)
