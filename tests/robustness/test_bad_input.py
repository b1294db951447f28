"""Bad input at every public entry gives a Python exception of the documented
kind and never a crash.

The table lives in bad_input_cases.py.  It is first run once in a child
interpreter: a case that kills the interpreter (a signal, an abort of a
sanitizer) is reported as the failure of that case, and the child is restarted
after it, so one crash neither kills this test run nor hides later cases.  The
cases that survived run here once more, where their exception kinds, messages
and the caller's objects are checked.
"""

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

from bad_input_cases import ANY, CASES, CHECK

HERE = Path(__file__).resolve().parent
# NaN and infinite data make numpy warn; the warnings are not what is tested
pytestmark = pytest.mark.filterwarnings("ignore::RuntimeWarning")


@pytest.fixture(scope="module")
def child_outcomes():
    """id -> outcome in a child interpreter ("crash: ..." for a dead child)."""
    outcomes = {}
    first = None
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    for _ in range(len(CASES) + 1):
        args = [sys.executable, str(HERE / "bad_input_cases.py")] + ([first] if first else [])
        proc = subprocess.run(args, capture_output=True, text=True, env=env, timeout=600)
        current = None
        for line in proc.stdout.splitlines():
            if line.startswith("START "):
                current = line[6:]
            elif line.startswith("END "):
                current = None
                id_, outcome = line[4:].rsplit(" ", 1)
                outcomes[id_] = outcome
        if "DONE" in proc.stdout.splitlines():
            return outcomes
        tail = "\n".join(proc.stderr.splitlines()[-15:])
        if current is None:
            pytest.fail("the child interpreter died outside a case (code %s):\n%s" % (proc.returncode, tail))
        outcomes[current] = "crash: exit code %s\n%s" % (proc.returncode, tail)
        first = current
    return outcomes


def test_the_table_is_large_enough():
    ids = [c[0] for c in CASES]
    assert len(ids) == len(set(ids)), "ids must be unique"
    assert len(ids) > 500


@pytest.mark.parametrize("id_, thunk, expected, match", CASES, ids=[c[0] for c in CASES])
def test_bad_input(child_outcomes, id_, thunk, expected, match):
    outcome = child_outcomes.get(id_, "not reached")
    assert not outcome.startswith("crash"), "%s crashed the interpreter: %s" % (id_, outcome)
    if expected is CHECK:
        thunk()
        return
    if expected is ANY:
        try:
            thunk()
        except Exception:
            pass
        return
    with pytest.raises(expected) as info:
        thunk()
    if match is not None:
        assert re.search(match, str(info.value)), "message %r does not match %r" % (str(info.value), match)
