"""Core of the compiler. Names are bound in dependency order: the registry and
the instance values first, the node namespace next, the compile pipeline last."""

from .variable_map import IntegerBound, VariableMap
from .instance_values import InstanceValues
from .substitute import substitutable_expr
from .compile import CompiledInstance
from .compile.compile import compile_model
