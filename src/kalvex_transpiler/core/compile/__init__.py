"""Compile pipeline: converted problems into compiled instances."""

from .compiled_form import CompiledInstance
