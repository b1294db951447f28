"""Counts what the oracle comparisons checked and prints it after the run."""

import oracle_check
import road_check


def pytest_terminal_summary(terminalreporter):
    stats = oracle_check.STATS
    if stats["models"]:
        terminalreporter.write_line(
            "oracle: %(models)d models compiled, %(values)d values compared at "
            "%(assignments)d assignments, %(errors)d models refused by both sides; "
            "%(fragments)d fragments compiled and merged" % stats)
    roads = road_check.STATS
    if roads["models"]:
        terminalreporter.write_line(
            "solver roads: %(models)d small models (%(pubo_models)d PUBO transpilations, "
            "%(cqm_models)d CQMs solved exactly, %(mip_models)d mip models); %(bit_assignments)d bit "
            "patterns and %(assignments)d assignments enumerated, %(values)d values compared, "
            "%(round_trips)d decoded round trips; %(optima)d least energies decoded to the optimum of "
            "what the relaxation represents, %(exact_optima)d of them the brute-force optimum; "
            "%(unsatisfiable)d with an inequality that holds nowhere, %(cbc_false_optimal)d infeasible ones CBC "
            "called optimal" % roads)
