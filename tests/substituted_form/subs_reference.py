"""A small pure-Python model of the polynomial arithmetic, written the plain way,
against which the native class is compared."""

import math


class Poly:
    def __init__(self, coeff, constant, order):
        self.coeff = coeff
        self.constant = constant
        self.order = order


def add(s, o):
    for k, v in o.coeff.items():
        if k in s.coeff:
            s.coeff[k] = s.coeff[k] + v
        else:
            s.coeff[k] = v
    s.constant = s.constant + o.constant
    if o.order > s.order:
        s.order = o.order


def _accumulate(d, key, value):
    if key in d:
        d[key] = d[key] + value
    else:
        d[key] = value


def mul(s, o):
    cs, co = s.constant, o.constant
    new = {}
    if cs != 0.0:
        for k, v in o.coeff.items():
            new[k] = v * cs
    if co != 0.0:
        for k, v in s.coeff.items():
            new[k] = v * co + new.get(k, 0.0)
    for k, a in s.coeff.items():
        for l, b in o.coeff.items():
            _accumulate(new, tuple(sorted(k + l)), a * b)
    s.coeff = new
    s.constant = cs * co
    s.order = s.order + o.order


def power(s, exponent):
    x = float(exponent)
    if not s.coeff:
        s.constant = s.constant ** x
        return
    if math.isnan(x) or x <= -1:
        raise ValueError(x)
    e = int(x) if x < 2 else None
    if e == 1:
        return
    if e == 0:
        s.coeff, s.constant, s.order = {}, 1, 0
        return
    items = list(s.coeff.items())
    c = s.constant
    new = {}
    for i, (ki, vi) in enumerate(items):
        _accumulate(new, ki, 2 * vi * c)
        for kj, vj in items[i + 1:]:
            _accumulate(new, tuple(sorted(ki + kj)), 2 * vi * vj)
        _accumulate(new, tuple(sorted(ki + ki)), vi ** 2)
    sq = Poly(new, c ** 2, s.order * 2)
    for _ in range(int(x) - 2):
        mul(sq, s)
    s.coeff, s.constant, s.order = sq.coeff, sq.constant, sq.order
