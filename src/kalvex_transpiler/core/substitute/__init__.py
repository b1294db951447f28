"""Polynomial form, node namespace and lowering."""

from .substituted_form import SubstitutedExpression
from . import substitutable_expr
from .substitutable_lowering import convert_to_substitutable
