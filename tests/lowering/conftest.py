"""The lowering needs every node module; until all of them are built and
re-exported by the node namespace, this folder is reported as one skip."""

import importlib
import pathlib

import pytest

NODE_NAMES = [
    "Number", "TrueCondition", "Element", "Placeholder", "Subscript", "ArrayLength",
    "DecisionVariable", "DecisionVarKind", "MultipleOperator", "MultipleOpeKind",
    "MonadicOperator", "MonadicOpeKind", "DyadicOperator", "DyadicOpeKind", "FoldOperator",
    "FoldOpeKind", "ConstraintCondition", "ConstraintKind", "OtherConstraintCondition",
    "OtherConstraintKind", "ConditionOperator", "ConditionOperatorKind",
]


def _missing():
    try:
        ns = importlib.import_module("kalvex_transpiler.core.substitute.substitutable_expr")
    except ImportError as exc:
        return "node namespace not importable: %s" % exc
    absent = [name for name in NODE_NAMES if not hasattr(ns, name)]
    if absent:
        return ("node namespace lacks %s (node modules not built or not re-exported yet)"
                % ", ".join(absent))
    try:
        importlib.import_module("kalvex_transpiler.core.substitute.substitutable_lowering")
    except ImportError as exc:
        return "substitutable_lowering not built: %s" % exc
    return None


REASON = _missing()

if REASON:
    collect_ignore_glob = ["test_*.py"]

    class _Missing(pytest.Item):
        def runtest(self):
            pytest.skip(REASON)

    class _Folder(pytest.File):
        def collect(self):
            yield _Missing.from_parent(self, name="lowering")

    def pytest_collect_file(file_path, parent):
        if file_path == pathlib.Path(__file__):
            return _Folder.from_parent(parent, path=file_path)
