"""Memory stays flat over many rounds of the binary-model operations, on their
successful and their failing paths (the measure of tests/robustness)."""

import math
import sys
from pathlib import Path

import numpy as np
import pytest

from kalvex_transpiler.core import VariableMap
from kalvex_transpiler.core.pubo.integer_coding import (
    BinaryModel, Int2BinarizerDecoder, IntegerEncoder, LogEncoder,
)

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "robustness"))
import test_leaks as leaks  # noqa: E402

try:
    from kalvex_transpiler.core.pubo import binarize
except ImportError:  # not built yet
    binarize = None


class Refusing(Int2BinarizerDecoder):
    def encode(self, lower, upper):
        return [1], 0, 1


def _var_map():
    vm = VariableMap({}, 0, {})
    vm.add_variable(label="b", subscripts=())
    vm.add_int_variable(label="x", subscripts=(0,), lower=1, upper=9)
    vm.add_int_variable(label="x", subscripts=(1,), lower=-2.5, upper=3.5)
    vm.add_int_variable(label="e", subscripts=(), lower=2.5, upper=2.7)
    vm.add_int_variable(label="r", subscripts=(), lower=0, upper=3)
    vm.add_int_variable(label="n", subscripts=(), lower=math.nan, upper=3)
    return vm


VM = _var_map()
POLY = {(0, 1): 2.0, (1, 2): 1, (2, 2): -0.5, (0,): 3, (): 1.0}


def test_integer_coding_keeps_memory_flat():
    def work(k):
        enc = IntegerEncoder(VM, {"x": LogEncoder(), "e": LogEncoder(), "r": Refusing(), "n": LogEncoder()})
        coeff, constant = enc.encode(POLY, np.float64(0.5))
        enc.encode(coeff, constant)
        for bad in ({(3,): 1.0}, {(4,): 1.0}, {(5,): 1.0}, {7: 1.0}):
            with pytest.raises((ValueError, TypeError)):
                enc.encode(bad, 0)
        with pytest.raises(TypeError):
            enc.encode(None, 0)
        for i, (bits, offset) in enc.encoded_int.items():
            LogEncoder.decode({b[0]: 1 for b in bits}, bits, offset)
        with pytest.raises(TypeError):
            LogEncoder.decode({}, {5: 1}, 0)
        LogEncoder.encode(0, 2 ** 40 + k)
        with pytest.raises(TypeError):
            LogEncoder.encode(0, 2 ** 64 + k)
        m = BinaryModel(dict(coeff), constant)
        m.normalize()
        m.normalize(2)
        BinaryModel({(0,): np.float64(2.0), (1,): 2 ** 70}, np.array(1.0)).normalize()
        with pytest.raises(ValueError):
            m.normalize("x")
        if binarize is not None:
            binarize.subs_ir_to_binary(SubsIR(POLY, 1), enc.encode)
            binarize.binary_multiply_reduction({(2, 1, 2): 1, (1, 2): 2.5, ("a", "a"): 1})
            with pytest.raises(ValueError):
                binarize.subs_ir_to_binary(SubsIR(POLY, 1), lambda c, k: (c, k, 1))
            with pytest.raises(TypeError):
                binarize.binary_multiply_reduction({(1, "a"): 1.0})

    leaks._assert_flat("integer coding", leaks._measure(work, leaks.ROUNDS), leaks.ROUNDS)


class SubsIR:
    def __init__(self, coeff, constant):
        self.coeff, self.constant = coeff, constant
