"""Run-time checks of values against typing forms such as
``dict[str, dict[tuple[int, ...], Union[float, int]]]``."""

import collections.abc
import numbers
import typing

try:  # the X | Y form exists from Python 3.10 on
    from types import UnionType as _UnionType
except ImportError:  # pragma: no cover
    _UnionType = None


def _type_text(form):
    if isinstance(form, type) and not typing.get_args(form):
        return form.__name__
    if isinstance(form, tuple):
        return "(" + ", ".join(_type_text(f) for f in form) + ")"
    return str(form).replace("typing.", "")


def _is_int(value):
    return isinstance(value, numbers.Integral)


def _is_float(value):
    # An integer is accepted where a float is expected.
    return isinstance(value, numbers.Real)


def _first_mismatch(value, form, path):
    """The path (text) of the first part of ``value`` that does not conform to
    ``form``, or None when everything conforms."""
    if form is typing.Any or form is object:
        return None
    if form is None or form is type(None):
        return None if value is None else path
    if isinstance(form, tuple):
        return _check_union(value, form, path)
    origin = typing.get_origin(form)
    args = typing.get_args(form)
    if origin is typing.Union or (_UnionType is not None and origin is _UnionType):
        return _check_union(value, args, path)
    if origin is None:
        if form is float:
            return None if _is_float(value) else path
        if form is int:
            return None if _is_int(value) else path
        if isinstance(form, str):
            raise TypeError(f"cannot check against the unresolved type form {form!r}")
        return None if isinstance(value, form) else path
    if not isinstance(value, origin):
        return path
    if isinstance(origin, type) and issubclass(origin, collections.abc.Mapping):
        if not args:
            return None
        key_form, value_form = args
        for key, item in value.items():
            bad = _first_mismatch(key, key_form, f"{path} key {key!r}")
            if bad is None:
                bad = _first_mismatch(item, value_form, f"{path}[{key!r}]")
            if bad is not None:
                return bad
        return None
    if origin is tuple:
        if form is typing.Tuple:  # the bare form: any tuple
            return None
        if not args or args == ((),):  # tuple[()]: the empty tuple only
            return None if len(value) == 0 else path
        if len(args) == 2 and args[1] is Ellipsis:
            for i, item in enumerate(value):
                bad = _first_mismatch(item, args[0], f"{path}[{i}]")
                if bad is not None:
                    return bad
            return None
        if len(value) != len(args):
            return path
        for i, (item, item_form) in enumerate(zip(value, args)):
            bad = _first_mismatch(item, item_form, f"{path}[{i}]")
            if bad is not None:
                return bad
        return None
    if origin in (list, set, frozenset):
        if not args:
            return None
        for i, item in enumerate(value):
            bad = _first_mismatch(item, args[0], f"{path}[{i}]")
            if bad is not None:
                return bad
        return None
    return None


def _check_union(value, forms, path):
    for form in forms:
        if _first_mismatch(value, form, path) is None:
            return None
    return path


def raise_type_error(name, value, type_form):
    """Raise a TypeError naming ``name`` when ``value`` does not conform to
    ``type_form``; return None otherwise."""
    bad = _first_mismatch(value, type_form, name)
    if bad is None:
        return None
    if bad == name:
        raise TypeError(
            f"{name} must be {_type_text(type_form)}, got {type(value).__name__}"
        )
    raise TypeError(
        f"{name} must be {_type_text(type_form)}; the entry at {bad} does not conform"
    )
