"""Result records that the solver bridges fill: sparse solutions, their
evaluation and the sample set holding both."""

import dataclasses
import typing

__all__ = ["Record", "Evaluation", "SampleSet", "MeasuringTime"]


@dataclasses.dataclass
class Record:
    """`solution`: decision-variable label to a list with one sparse solution
    (index lists, values, shape) per sample; `num_occurrences`: one count per sample."""

    solution: typing.Any
    num_occurrences: typing.Any


@dataclasses.dataclass
class Evaluation:
    """Energy, objective value and constraint violations of each sample."""

    energy: typing.Any = None
    objective: typing.Any = None
    constraint_violations: typing.Any = None


@dataclasses.dataclass
class MeasuringTime:
    """Timing information of a solver run (none is recorded yet)."""


@dataclasses.dataclass
class SampleSet:
    """Decoded solutions: the record, its evaluation and the timing."""

    record: typing.Any
    evaluation: typing.Any
    measuring_time: typing.Any
