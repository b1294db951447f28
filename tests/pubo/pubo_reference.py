"""Straightforward Python versions of the binary-model operations, written step
by step as the behaviour is described (one full rebuild of the accumulated
result per encoded term), against which the native modules are compared."""

import math

import numpy as np

from kalvex_transpiler.core.substitute import SubstitutedExpression


def log_encode(lower, upper):
    d = upper - lower
    m = d if d > 1 else 1
    bit = int(np.floor(np.log2(m)))
    coeffs = [2 ** j for j in range(bit)]
    coeffs.append(d - 2 ** bit + 1)
    return coeffs, lower


def decode(bit_string, bit_coeff, constant):
    constant = float(constant)
    value = 0
    for bit_indices, coeff in bit_coeff.items():
        term = coeff
        for index in bit_indices:
            term = term * bit_string.get(index, 0)
        value = value + term
    return value + constant


def normalize(model, factor=None):
    """Changes `model` (any object with coeff and constant) like BinaryModel.normalize."""
    if len(model.coeff) == 0:
        return 0.0
    coeff_value = np.array(list(model.coeff.values()))
    if factor is None:
        coeff_abs_max = np.max(np.abs(coeff_value))
        norm = float(coeff_abs_max if coeff_abs_max > model.constant else model.constant)
    else:
        norm = float(factor)
    if norm == 0.0:
        return 0.0
    coeff_value = coeff_value / norm
    model.constant = model.constant / norm
    model.coeff = dict(zip(model.coeff.keys(), coeff_value.tolist()))
    return norm


def reduce(coeff):
    out = {}
    for key, value in coeff.items():
        reduced = tuple(sorted(set(key)))
        out[reduced] = value + (out[reduced] if reduced in out else 0.0)
    return out


class Encoder:
    """IntegerEncoder, rebuilding the whole accumulated result per encoded term."""

    def __init__(self, var_map, encoder_decoder):
        self.bound = {}
        self.encoder_decoder = {}
        for label, inner in var_map.integer_bound.items():
            for subs, ib in inner.items():
                self.bound[var_map.var_map[label][subs]] = ib
        for label, inner in var_map.integer_bound.items():
            for subs in inner:
                self.encoder_decoder[var_map.var_map[label][subs]] = encoder_decoder[label]
        self.encoded_int = {}
        self.var_num = var_map.var_num

    def encode_method(self, int_index):
        if int_index in self.encoded_int:
            coeff_dict, offset = self.encoded_int[int_index]
            return SubstitutedExpression(coeff_dict, offset, order=1)
        bound = self.bound[int_index]
        lower, upper = math.ceil(bound.lower), math.floor(bound.upper)
        if upper < lower:
            raise ValueError("empty domain")
        coeffs, offset = self.encoder_decoder[int_index].encode(lower, upper)
        coeff_dict = {(j + self.var_num,): c for j, c in enumerate(coeffs)}
        self.var_num = self.var_num + len(coeff_dict)
        self.encoded_int[int_index] = (coeff_dict, offset)
        return SubstitutedExpression(coeff_dict, offset, order=1)

    def encode(self, coeff, constant):
        new_coeff = {}
        new_constant = float(constant)
        for term, value in coeff.items():
            integers = [i for i in term if i in self.bound]
            binaries = [i for i in term if i not in self.bound]
            encoded = [self.encode_method(i) for i in integers]
            if not integers:
                if term in new_coeff:
                    new_coeff[term] = new_coeff[term] + value
                else:
                    new_coeff[term] = value
                continue
            if binaries:
                expansion = SubstitutedExpression({tuple(binaries): value}, 0.0, order=1)
            else:
                expansion = SubstitutedExpression({}, value, order=1)
            for e in encoded:
                expansion.mul(e)
            expansion.add(SubstitutedExpression(new_coeff, new_constant, order=1))
            new_coeff, new_constant = expansion.coeff, expansion.constant
        return new_coeff, new_constant
