"""Errors raised by lowering, forall expansion and substitution."""


class SubstituteError(Exception):
    """A failure to lower or substitute an expression; carries one message text."""
