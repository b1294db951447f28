"""Timing of the stages of a road: compile, transpile, solve, decode."""

import time


class Stages:
    def __init__(self):
        self.times = {}

    def run(self, name, fn):
        """fn(), timed under `name`."""
        start = time.perf_counter()
        result = fn()
        self.times[name] = time.perf_counter() - start
        return result

    def __str__(self):
        return ", ".join(f"{name} {t * 1e3:.1f} ms" for name, t in self.times.items())
