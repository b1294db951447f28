"""Wording shared by the example scripts' output."""


def plural(count, noun, nouns=None):
    """"1 city", "3 cities": the count with the noun in the right number."""
    return "%d %s" % (count, noun if count == 1 else nouns or noun + "s")
