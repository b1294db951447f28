"""Decoding of solver results: solution samples into records of sparse solutions."""

from .decode import dict_to_record
