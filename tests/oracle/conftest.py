"""Counts what the oracle comparisons checked and prints it after the run."""

import oracle_check


def pytest_terminal_summary(terminalreporter):
    stats = oracle_check.STATS
    if stats["models"]:
        terminalreporter.write_line(
            "oracle: %(models)d models compiled, %(values)d values compared at "
            "%(assignments)d assignments, %(errors)d models refused by both sides; "
            "%(fragments)d fragments compiled and merged" % stats)
