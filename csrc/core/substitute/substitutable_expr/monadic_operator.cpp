// kalvex_transpiler.core.substitute.substitutable_expr.monadic_operator:
// MonadicOpeKind and MonadicOperator, the one-argument functions (ceiling,
// floor, rounding, absolute value, logarithms) of a constant.
#include "core/substitute/substitutable_expr/operator_support.h"

#include <cmath>

using kvx::Ref;
using namespace kvx_ops;

namespace {

constexpr const char* kModName = "kalvex_transpiler.core.substitute.substitutable_expr.monadic_operator";

// Slot 0 of each node holds the operand and slot 1 holds the kind, and NFIELDS sizes the
// NodeObject storage for both.
enum { F_OPERAND = 0, F_KIND = 1, NFIELDS = 2 };
using MonadicObject = NodeObject<NFIELDS>;

// Set by add_type in module_exec; monadic_subst compares a node's exact type with it to choose
// between calling apply directly and dispatching to an operation method.
PyTypeObject* MonadicOperator_Type = nullptr;
constexpr int NKINDS = 7;
// These indices must stay in the same order as the name list given to add_kind_enum, because
// kind_index returns a position in kinds.
enum { K_CEIL, K_FLOOR, K_ROUND, K_ABS, K_LN, K_LOG10, K_LOG2 };
PyObject* kinds[NKINDS] = {};
// Bound to the math module's functions in module_exec so that log kinds raise the same errors as
// the interpreter does.
PyObject* math_log = nullptr;
PyObject* math_log10 = nullptr;
PyObject* math_log2 = nullptr;
PyObject* s_operation = nullptr;

// The node's function of one value (see MonadicOperator.operation).
PyObject* apply(PyObject* kind, PyObject* value) {
    // Exact floats are read directly; anything else goes through PyFloat_AsDouble, where -1.0
    // together with a pending error signals failure.
    double x = PyFloat_CheckExact(value) ? PyFloat_AS_DOUBLE(value) : PyFloat_AsDouble(value);
    if (x == -1.0 && PyErr_Occurred()) return nullptr;
    int which = kind_index(kind, kinds, NKINDS);
    if (which < 0) return nullptr;
    switch (which) {
        case K_CEIL:
            // PyLong_FromDouble raises for infinity or NaN; for example, ceil(-2.1) gives -2.
            return PyLong_FromDouble(std::ceil(x));
        case K_FLOOR:
            return PyLong_FromDouble(std::floor(x));
        case K_ROUND: {
            // The interpreter's round() of a float: halfway cases go to even.
            double r = std::round(x);
            // std::round sends halves away from zero, so exact halves are redone on x/2. For 2.5,
            // round gives 3, the difference is 0.5, and r becomes 2*round(1.25) = 2; for -2.5 it
            // becomes 2*round(-1.25) = -2.
            if (std::fabs(x - r) == 0.5) r = 2.0 * std::round(x / 2.0);
            return PyLong_FromDouble(r);
        }
        case K_ABS:
            // Unlike the rounding kinds, ABS returns a float rather than an int.
            return PyFloat_FromDouble(std::fabs(x));
        case K_LN:
        case K_LOG10:
        case K_LOG2: {
            // The interpreter's math functions: their domain errors and texts.
            Ref f = Ref::steal(PyFloat_FromDouble(x));
            if (!f) return nullptr;
            PyObject* fn = which == K_LN ? math_log : which == K_LOG10 ? math_log10 : math_log2;
            // The math functions raise their own ValueError for non-positive input, such as
            // log(0).
            return PyObject_CallOneArg(fn, f.get());
        }
        default:
            PyErr_SetNone(PyExc_NotImplementedError);
            return nullptr;
    }
}

PyObject* monadic_subst(PyObject* self, PyObject* var_map, PyObject* iv) {
    // Substitution recurses through the operand tree, so depth is checked before going further.
    RecursionGuard guard(" while substituting", kvx::Stack::checked_above);
    if (!guard.ok) return nullptr;
    PyObject* operand = field(self, F_OPERAND, "operand");
    if (!operand) return nullptr;
    // The borrowed reference keeps the operand alive while substitute_expr may run Python code.
    Ref res = Ref::steal(g.node->substitute_expr(Ref::borrow(operand).get(), var_map, iv));
    if (!res) return nullptr;
    Ref c = get_constant(res.get());
    if (!c) return nullptr;
    // The substituted node is released once its constant value has been taken.
    res.reset();
    Ref value;
    // The base type skips a method lookup; subclasses are routed through their operation method so
    // that overrides take effect.
    if (Py_TYPE(self) == MonadicOperator_Type) {
        PyObject* kind = field(self, F_KIND, "kind");
        if (!kind) return nullptr;
        value = Ref::steal(apply(Ref::borrow(kind).get(), c.get()));
    } else {
        // A subclass may provide its own operation.
        value = Ref::steal(PyObject_CallMethodOneArg(self, s_operation, c.get()));
    }
    if (!value) return nullptr;
    return g.subs->make_constant(value.get());
}

int MonadicOperator_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* const names[] = {"operand", "kind", nullptr};
    // Both operand and kind are required, and no more than two are accepted.
    static const kvx::Params p{"MonadicOperator", names, 2, 2, 0};
    return init_fields<NFIELDS>(p, self, args, kwargs);
}

PyObject* MonadicOperator_operation(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
    static const char* const names[] = {"value", nullptr};
    static const kvx::Params p{"operation", names, 1, 1, 0};
    PyObject* value;
    if (!kvx::parse_args(p, args, nargs, kwnames, &value)) return nullptr;
    // The value is converted before the kind is looked at.
    double x = PyFloat_AsDouble(value);
    if (x == -1.0 && PyErr_Occurred()) return nullptr;
    Ref f = Ref::steal(PyFloat_FromDouble(x));
    if (!f) return nullptr;
    PyObject* kind = field(self, F_KIND, "kind");
    if (!kind) return nullptr;
    return apply(Ref::borrow(kind).get(), f.get());
}

int MonadicOperator_extract(PyObject* self, PyObject* check, PyObject* out) {
    return extract_children(self, check, out, {{F_OPERAND, "operand", false}});
}

PyObject* MonadicOperator_str(PyObject* self) {
    // Formatting with %S recurses into the operand's own str, so the stack depth is checked first.
    if (!str_stack_ok()) return nullptr;
    PyObject* operand = field(self, F_OPERAND, "operand");
    if (!operand) return nullptr;
    PyObject* kind = field(self, F_KIND, "kind");
    if (!kind) return nullptr;
    // Both are held because kind_name_lower and the formatting can run Python code that might
    // replace the fields.
    Ref keep_op = Ref::borrow(operand), keep_kind = Ref::borrow(kind);
    Ref lower = kind_name_lower(kind);
    if (!lower) return nullptr;
    // The result is the string from kind_name_lower followed by the operand's str in parentheses.
    return PyUnicode_FromFormat("%U(%S)", lower.get(), operand);
}

PyMethodDef MonadicOperator_methods[] = {
    {"operation", KVX_FASTCALL(MonadicOperator_operation), METH_FASTCALL | METH_KEYWORDS,
     "operation(value): the node's function of one number."},
    OPERATOR_HOOK_METHOD(monadic_subst),
    OPERATOR_EXTRACT_METHOD(MonadicOperator_extract),
    END_METHODS,
};

PyMemberDef MonadicOperator_members[] = {
    FIELD("operand", F_OPERAND),
    FIELD("kind", F_KIND),
    NODE_OFFSET_MEMBERS,
    END_MEMBERS,
};

// op_node_new is instantiated with monadic_subst as the hook for this type.
PyType_Slot MonadicOperator_slots[] = {
    {Py_tp_new, (void*)op_node_new<&MonadicOperator_Type, monadic_subst>},
    {Py_tp_init, (void*)MonadicOperator_init},
    NODE_GC_SLOTS(NFIELDS),
    {Py_tp_str, (void*)MonadicOperator_str},
    {Py_tp_methods, MonadicOperator_methods},
    {Py_tp_members, MonadicOperator_members},
    {Py_tp_getset, node_getset},
    {Py_tp_doc, (void*)"MonadicOperator(operand, kind): a one-argument function of a constant."},
    {0, nullptr},
};

PyType_Spec MonadicOperator_spec = {
    "kalvex_transpiler.core.substitute.substitutable_expr.monadic_operator.MonadicOperator",
    (int)sizeof(MonadicObject), 0, NODE_TYPE_FLAGS, MonadicOperator_slots};

int module_exec(PyObject* m) {
    // The math functions and the interned name must be bound before the type exists, since apply
    // and monadic_subst use them.
    if (!bind_numeric_operator()) return -1;
    if (!bind_attr(&math_log, "math", "log") || !bind_attr(&math_log10, "math", "log10") ||
        !bind_attr(&math_log2, "math", "log2"))
        return -1;
    if (!kvx::intern_all({{&s_operation, "operation"}})) return -1;

    // The names follow the K_ order, so each pointer receives the member that its index denotes.
    if (!add_kind_enum(m, kModName, "MonadicOpeKind",
                       {"CEIL", "FLOOR", "ROUND", "ABS", "LN", "LOG10", "LOG2"},
                       {&kinds[K_CEIL], &kinds[K_FLOOR], &kinds[K_ROUND], &kinds[K_ABS],
                        &kinds[K_LN], &kinds[K_LOG10], &kinds[K_LOG2]}))
        return -1;
    // register_extract comes after add_type because it needs MonadicOperator_Type to be set.
    if (!add_type(m, &MonadicOperator_spec, g.node->expr_type, "MonadicOperator",
                  &MonadicOperator_Type) ||
        g.node->register_extract(MonadicOperator_Type, KVX_EXTRACT, MonadicOperator_extract) < 0)
        return -1;
    return 0;
}

}  // namespace

KVX_MODULE(monadic_operator,
           "One-argument functions of a constant: ceiling, floor, rounding, absolute value, logarithms.",
           module_exec)
