"""Records of the converted problem."""

import dataclasses
import enum
import importlib.util
import pathlib
import sys

import pytest

PATH = (pathlib.Path(__file__).resolve().parents[2]
        / "src/kalvex_transpiler/core/compile/convert_to_substitutable.py")


@pytest.fixture(scope="module")
def records():
    # Loaded from its file so that the test does not depend on the extension
    # modules that the package imports.
    name = "_converted_records_under_test"
    spec = importlib.util.spec_from_file_location(name, PATH)
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module
    try:
        spec.loader.exec_module(module)
        yield module
    finally:
        del sys.modules[name]


@pytest.mark.parametrize("cls, fields", [
    ("Problem", ["name", "sense", "objective", "constraints", "penalties"]),
    ("Constraint", ["name", "forall", "condition"]),
    ("CustomPenalty", ["name", "forall", "expression"]),
])
def test_record_fields(records, cls, fields):
    record = getattr(records, cls)
    assert dataclasses.is_dataclass(record)
    assert [f.name for f in dataclasses.fields(record)] == fields
    values = [object() for _ in fields]
    by_position = record(*values)
    by_keyword = record(**dict(zip(fields, values)))
    assert by_position == by_keyword
    assert all(getattr(by_position, f) is v for f, v in zip(fields, values))
    with pytest.raises(TypeError):
        record(*values[:-1])


def test_problem_sense(records):
    sense = records.ProblemSense
    assert issubclass(sense, enum.Enum) and not issubclass(sense, int)
    assert [(m.name, m.value) for m in sense] == [("MINIMIZE", 1), ("MAXIMIZE", 2)]


def test_records_are_mutable(records):
    p = records.Problem("p", records.ProblemSense.MINIMIZE, None, {}, {})
    c = records.Constraint("c", [], None)
    p.constraints["c"] = c
    p.sense = records.ProblemSense.MAXIMIZE
    assert p.constraints == {"c": c} and p.sense is records.ProblemSense.MAXIMIZE
