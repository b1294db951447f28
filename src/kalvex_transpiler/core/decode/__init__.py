"""Decoding of solver results: solution samples into records of sparse solutions,
and their objective values and constraint violations."""

from .decode import dict_to_record
from .evaluate import evaluate
