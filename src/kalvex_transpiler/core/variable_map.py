"""Registry that numbers decision-variable entries (label, subscript tuple)."""

from dataclasses import dataclass


@dataclass
class IntegerBound:
    lower: object
    upper: object


@dataclass
class VariableMap:
    """Numbers decision-variable entries in registration order.

    var_map: label -> {subscript tuple -> index}
    var_num: greater than every index handed out (the next new index)
    integer_bound: label -> {subscript tuple -> IntegerBound}, integer entries only
    """

    var_map: dict
    var_num: int
    integer_bound: dict

    def add_variable(self, *, label, subscripts):
        entries = self.var_map.get(label)
        if entries is None:
            entries = self.var_map[label] = {}
        index = entries.get(subscripts)
        if index is None:
            index = self.var_num
            entries[subscripts] = index
            self.var_num = index + 1
        return index

    def add_int_variable(self, *, label, subscripts, lower, upper):
        index = self.add_variable(label=label, subscripts=subscripts)
        bounds = self.integer_bound.get(label)
        if bounds is None:
            bounds = self.integer_bound[label] = {}
        # The bounds of the first registration are kept.
        if subscripts not in bounds:
            bounds[subscripts] = IntegerBound(lower, upper)
        return index
