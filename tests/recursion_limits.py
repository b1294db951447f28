"""A call run under every recursion limit around the current depth, for the
tests that compare two paths near the limit."""
import sys


def near_the_limit(run, below=5, above=40):
    """run() under every recursion limit from `below` levels under the
    caller's depth up to `above` levels over it, in order: ("value", what it
    gave) or ("error", the exception it raised, read once the limit is back)."""
    old = sys.getrecursionlimit()
    depth, frame = 0, sys._getframe()
    while frame is not None:
        depth, frame = depth + 1, frame.f_back
    out = []
    try:
        for limit in range(max(depth - below, 1), depth + above):
            try:
                sys.setrecursionlimit(limit)
            except RecursionError:  # below the depth already reached
                continue
            try:
                out.append(("value", run()))
            except Exception as exc:
                out.append(("error", exc))
    finally:
        sys.setrecursionlimit(old)
    return out
