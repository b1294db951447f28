import pathlib
import sys

TESTS = pathlib.Path(__file__).resolve().parent
SRC = TESTS.parent / "src"
# the package, and the helpers the test folders share (recursion_limits)
for path in (TESTS, SRC):
    if str(path) not in sys.path:
        sys.path.insert(0, str(path))
