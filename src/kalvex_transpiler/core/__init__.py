
from .variable_map import IntegerBound, VariableMap
from .instance_values import InstanceValues
from .substitute import substitutable_expr
