// kalvex_transpiler.core.substitute.substitutable_expr.monadic_operator:
// MonadicOpeKind and MonadicOperator, the one-argument functions (ceiling,
// floor, rounding, absolute value, logarithms) of a constant.
#include "core/substitute/substitutable_expr/operator_support.h"

#include <cmath>

using kvx::Ref;
using namespace kvx_ops;

namespace {

constexpr const char* kModName = "kalvex_transpiler.core.substitute.substitutable_expr.monadic_operator";

enum { F_OPERAND = 0, F_KIND = 1, NFIELDS = 2 };
using MonadicObject = NodeObject<NFIELDS>;

PyTypeObject* MonadicOperator_Type = nullptr;
constexpr int NKINDS = 7;
const char* const kKindNames[NKINDS] = {"CEIL", "FLOOR", "ROUND", "ABS", "LN", "LOG10", "LOG2"};
enum { K_CEIL, K_FLOOR, K_ROUND, K_ABS, K_LN, K_LOG10, K_LOG2 };
PyObject* kinds[NKINDS] = {};
PyObject* math_log = nullptr;
PyObject* math_log10 = nullptr;
PyObject* math_log2 = nullptr;
PyObject* s_operation = nullptr;

// The node's function of one value (see MonadicOperator.operation).
PyObject* apply(PyObject* kind, PyObject* value) {
    double x = PyFloat_CheckExact(value) ? PyFloat_AS_DOUBLE(value) : PyFloat_AsDouble(value);
    if (x == -1.0 && PyErr_Occurred()) return nullptr;
    int which = -1;
    for (int i = 0; i < NKINDS; ++i) {
        int is = kind_eq(kind, kinds[i]);
        if (is < 0) return nullptr;
        if (is) {
            which = i;
            break;
        }
    }
    switch (which) {
        case K_CEIL:
            return PyLong_FromDouble(std::ceil(x));
        case K_FLOOR:
            return PyLong_FromDouble(std::floor(x));
        case K_ROUND: {
            // The interpreter's round() of a float: halfway cases go to even.
            double r = std::round(x);
            if (std::fabs(x - r) == 0.5) r = 2.0 * std::round(x / 2.0);
            return PyLong_FromDouble(r);
        }
        case K_ABS:
            return PyFloat_FromDouble(std::fabs(x));
        case K_LN:
        case K_LOG10:
        case K_LOG2: {
            // The interpreter's math functions: their domain errors and texts.
            Ref f = Ref::steal(PyFloat_FromDouble(x));
            if (!f) return nullptr;
            PyObject* fn = which == K_LN ? math_log : which == K_LOG10 ? math_log10 : math_log2;
            return PyObject_CallOneArg(fn, f.get());
        }
        default:
            PyErr_SetNone(PyExc_NotImplementedError);
            return nullptr;
    }
}

PyObject* monadic_subst(PyObject* self, PyObject* var_map, PyObject* iv) {
    RecursionGuard guard(" while substituting");
    if (!guard.ok) return nullptr;
    PyObject* operand = field(self, F_OPERAND, "operand");
    if (!operand) return nullptr;
    Ref res = Ref::steal(g.node->substitute_expr(Ref::borrow(operand).get(), var_map, iv));
    if (!res) return nullptr;
    Ref c = get_constant(res.get());
    if (!c) return nullptr;
    res.reset();
    Ref value;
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

PyObject* MonadicOperator_new(PyTypeObject* type, PyObject*, PyObject*) {
    return node_new(type, g.node->expr_type, MonadicOperator_Type, monadic_subst);
}

int MonadicOperator_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* const names[] = {"operand", "kind", nullptr};
    static const kvx::Params p{"MonadicOperator", names, 2, 2, 0};
    PyObject* a[2];
    if (!kvx::parse_tuple_args(p, args, kwargs, a)) return -1;
    set_field(self, F_OPERAND, a[0]);
    set_field(self, F_KIND, a[1]);
    return 0;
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

PyObject* MonadicOperator_substitute(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) {
    static const kvx::Params p{"_substitute", kSubstNames, 2, 2, 0};
    PyObject* a[2];
    if (!kvx::parse_args(p, args, nargs, kwnames, a)) return nullptr;
    return monadic_subst(self, a[0], a[1]);
}

PyObject* MonadicOperator_extract(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
    static const kvx::Params p{"extract", kCheckNames, 1, 1, 0};
    PyObject* check;
    if (!kvx::parse_args(p, args, nargs, kwnames, &check)) return nullptr;
    RecursionGuard guard(" while extracting");
    if (!guard.ok) return nullptr;
    Ref out = extract_self(self, check);
    if (!out) return nullptr;
    PyObject* operand = field(self, F_OPERAND, "operand");
    if (!operand) return nullptr;
    if (!extend_by(out.get(), Ref::borrow(operand).get(), g.s_extract, check)) return nullptr;
    return out.release();
}

PyObject* MonadicOperator_str(PyObject* self) {
    PyObject* operand = field(self, F_OPERAND, "operand");
    if (!operand) return nullptr;
    PyObject* kind = field(self, F_KIND, "kind");
    if (!kind) return nullptr;
    Ref keep_op = Ref::borrow(operand), keep_kind = Ref::borrow(kind);
    Ref lower = kind_name_lower(kind);
    if (!lower) return nullptr;
    return PyUnicode_FromFormat("%U(%S)", lower.get(), operand);
}

PyMethodDef MonadicOperator_methods[] = {
    {"operation", (PyCFunction)(void (*)(void))MonadicOperator_operation,
     METH_FASTCALL | METH_KEYWORDS, "operation(value): the node's function of one number."},
    {"_substitute", (PyCFunction)(void (*)(void))MonadicOperator_substitute,
     METH_FASTCALL | METH_KEYWORDS, "_substitute(var_map, instance_values)"},
    {"extract", (PyCFunction)(void (*)(void))MonadicOperator_extract,
     METH_FASTCALL | METH_KEYWORDS, "extract(check): matching nodes of the subtree, pre-order."},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef MonadicOperator_members[] = {
    {"operand", T_OBJECT_EX, field_offset(F_OPERAND), 0, nullptr},
    {"kind", T_OBJECT_EX, field_offset(F_KIND), 0, nullptr},
    {"__dictoffset__", T_PYSSIZET, dict_offset(), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, weaklist_offset(), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot MonadicOperator_slots[] = {
    {Py_tp_new, (void*)MonadicOperator_new},
    {Py_tp_init, (void*)MonadicOperator_init},
    {Py_tp_dealloc, (void*)node_dealloc<NFIELDS>},
    {Py_tp_traverse, (void*)node_traverse<NFIELDS>},
    {Py_tp_clear, (void*)node_clear<NFIELDS>},
    {Py_tp_str, (void*)MonadicOperator_str},
    {Py_tp_methods, MonadicOperator_methods},
    {Py_tp_members, MonadicOperator_members},
    {Py_tp_getset, node_getset},
    {Py_tp_doc, (void*)"MonadicOperator(operand, kind): a one-argument function of a constant."},
    {0, nullptr},
};

PyType_Spec MonadicOperator_spec = {
    "kalvex_transpiler.core.substitute.substitutable_expr.monadic_operator.MonadicOperator",
    (int)sizeof(MonadicObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, MonadicOperator_slots};

bool bind_math(PyObject** slot, const char* name) {
    if (*slot) return true;
    Ref f = kvx::import_attr("math", name);
    if (!f) return false;
    *slot = f.release();
    return true;
}

int module_exec(PyObject* m) {
    if (!bind_names()) return -1;
    if (!bind_expression() || !bind_exceptions() || !bind_substituted_form() ||
        !bind_variable_map() || !bind_instance_values())
        return -1;
    if (!check_base_layout(g.node->expr_type)) return -1;
    if (!bind_math(&math_log, "log") || !bind_math(&math_log10, "log10") ||
        !bind_math(&math_log2, "log2"))
        return -1;
    s_operation = kvx::intern("operation");
    if (!s_operation) return -1;

    Ref kind = kvx::make_enum("MonadicOpeKind", kModName,
                              {"CEIL", "FLOOR", "ROUND", "ABS", "LN", "LOG10", "LOG2"});
    if (!kind) return -1;
    for (int i = 0; i < NKINDS; ++i) {
        PyObject* member = PyObject_GetAttrString(kind.get(), kKindNames[i]);
        if (!member) return -1;
        Py_XSETREF(kinds[i], member);
    }
    if (!kvx::module_add(m, "MonadicOpeKind", kind.get())) return -1;

    Ref type = make_type(m, &MonadicOperator_spec, g.node->expr_type);
    if (!type) return -1;
    Py_XSETREF(MonadicOperator_Type, (PyTypeObject*)type.newref());
    if (!kvx::module_add(m, "MonadicOperator", type.get())) return -1;
    return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, (void*)module_exec},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "monadic_operator",
    "One-argument functions of a constant: ceiling, floor, rounding, absolute value, logarithms.",
    0, nullptr, module_slots, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_monadic_operator(void) { return PyModuleDef_Init(&module_def); }
