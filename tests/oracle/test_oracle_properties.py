"""Random models over small random data: the compiled polynomials, mapped back
through the variable map, equal the oracle at every assignment tried.

The models mix sums and products with conditions, nested and dependent foralls,
subscripts computed from elements (modulo, offsets, truncated halves, negative
positions, index arrays), elements over arrays and over rows of dense and jagged
data, binary and integer variables (scalar and subscripted), max/min/abs/floor/
ceil/log/mod/pow on data and on polynomials, fixable equality constraints and
values fixed by the caller; and the same models compiled item by item as
fragments and merged.

Hypothesis runs derandomized (the same examples every run).  The profile is
picked by KVX_HYPOTHESIS_PROFILE: "default" (quick, for every test run) or
"long" (thousands of models, on demand).
"""

import os

from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from oracle_check import check_fragments, check_model
from oracle_models import Chooser, ModelGen, random_chooser

_COMMON = dict(derandomize=True, deadline=None, database=None,
               suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large,
                                      HealthCheck.filter_too_much])
settings.register_profile("default", max_examples=300, **_COMMON)
settings.register_profile("long", max_examples=5000, **_COMMON)
PROFILE = os.environ.get("KVX_HYPOTHESIS_PROFILE", "default")


@settings.get_profile(PROFILE)
@given(st.data())
def test_random_models_match_the_oracle(data):
    ch = Chooser(lambda lo, hi: data.draw(st.integers(lo, hi)))
    gen = ModelGen(ch)
    model = gen.model()
    check_model(model.problem, model.instance, model.fixed_variables, exact=model.exact)


@settings.get_profile(PROFILE)
@given(st.data())
def test_random_deep_models_match_the_oracle(data):
    # deeper trees, fewer of them
    ch = Chooser(lambda lo, hi: data.draw(st.integers(lo, hi)))
    model = ModelGen(ch, max_depth=5).model()
    check_model(model.problem, model.instance, model.fixed_variables, exact=model.exact)


@settings(settings.get_profile(PROFILE), max_examples=settings.get_profile(PROFILE).max_examples // 3)
@given(st.data())
def test_random_fragments_merged_match_the_oracle(data):
    # every item compiled on its own with one variable map, then merged
    ch = Chooser(lambda lo, hi: data.draw(st.integers(lo, hi)))
    model = ModelGen(ch).model()
    check_fragments(model.problem, model.instance, model.fixed_variables, exact=model.exact)


def test_seeded_sweep_matches_the_oracle():
    """A fixed sweep from plain seeds, independent of hypothesis' own choices."""
    count = 2000 if PROFILE == "long" else 150
    compiled = 0
    for seed in range(count):
        model = ModelGen(random_chooser(seed)).model()
        compiled += check_model(model.problem, model.instance, model.fixed_variables,
                                exact=model.exact, seeds=(seed,))
    assert compiled > count * 0.8  # the rest must be refused by both sides
