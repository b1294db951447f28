"""compile_model watches the Python code run while it compiles with a profile
function of its own; the thread's profiling is left as it was found."""
import sys
import threading

import numpy as np
import pytest

import kalvex as kvx
from kalvex_transpiler.core import compile_model
from loud_ints import LoudProduct as Loud


def small_model():
    w = kvx.Placeholder("w", ndim=1)
    n = w.len_at(0)
    x = kvx.BinaryVar("x", shape=(n,))
    i = kvx.Element("i", belong_to=n)
    j = kvx.Element("j", belong_to=n)
    p = kvx.Problem("watched")
    p += kvx.Sum([i, (j, j != i)], w[i] * w[j] * x[i] * x[j])
    return p


def test_no_profile_function_left_behind():
    assert sys.getprofile() is None
    compile_model(small_model(), {"w": np.arange(1, 5)})
    assert sys.getprofile() is None


def test_a_profiler_set_before_is_kept_and_sees_the_calls():
    events = []

    def profiler(frame, event, arg):
        events.append(event)

    sys.setprofile(profiler)
    try:
        compile_model(small_model(), {"w": np.arange(1, 5)})
        assert sys.getprofile() is profiler
    finally:
        sys.setprofile(None)
    assert "call" in events


@pytest.mark.parametrize("setting", ["profile", "none"])
def test_a_profiler_set_amid_the_compile_stays(setting):
    def profiler(frame, event, arg):
        pass

    acted = []

    def act():
        acted.append(1)
        sys.setprofile(profiler if setting == "profile" else None)

    w = np.empty(3, dtype=object)  # kept as these objects by the instance data
    w[:] = [Loud(v, act) for v in (1, 2, 3)]
    try:
        expected = compile_model(small_model(), {"w": np.arange(1, 4)}).objective.coeff
        got = compile_model(small_model(), {"w": w}).objective.coeff
        assert sys.getprofile() is (profiler if setting == "profile" else None)
    finally:
        sys.setprofile(None)
    assert acted and got == expected


def test_compiles_on_two_threads_leave_neither_watched():
    seen = []

    def run():
        compile_model(small_model(), {"w": np.arange(1, 6)})
        seen.append(sys.getprofile())

    threads = [threading.Thread(target=run) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert seen == [None, None]
