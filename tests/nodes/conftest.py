"""Fixtures shared by the node tests."""

import tracemalloc

import pytest

from kalvex_transpiler.core.instance_values import InstanceValues
from kalvex_transpiler.core.variable_map import VariableMap


@pytest.fixture
def vm():
    return VariableMap({}, 0, {})


@pytest.fixture
def iv():
    """Empty instance values; a test module that needs data defines its own."""
    return InstanceValues({}, {}, [])


@pytest.fixture
def assert_no_leak():
    """check(node, vm, iv, search, rounds=3000): substitutes `node` (any error
    swallowed), takes its text and runs its `search` method ("extract" or
    "extract_expr") over and over; after a warm-up, the memory traced over
    `rounds` repetitions must not grow by 20000 bytes or more."""

    def check(node, vm, iv, search, rounds=3000):
        def run():
            try:
                node.substitute(vm, iv)
            except Exception:
                pass
            str(node)
            getattr(node, search)(lambda n: True)

        for _ in range(200):
            run()
        tracemalloc.start()
        try:
            before = tracemalloc.get_traced_memory()[0]
            for _ in range(rounds):
                run()
            grown = tracemalloc.get_traced_memory()[0] - before
        finally:
            tracemalloc.stop()
        assert grown < 20000

    return check
