"""Argument checks shared by the transpilers."""

from ..utils.type_check import raise_type_error


def type_check_vars(*triples):
    """Check each (name, value, type form or tuple of forms) triple in order;
    raise a TypeError naming the first parameter that does not conform."""
    for name, value, type_form in triples:
        raise_type_error(name, value, type_form)
