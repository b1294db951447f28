// kalvex_transpiler.core.substitute.substitutable_expr.dyadic_operator:
// DyadicOpeKind and DyadicOperator, the power and the modulo of two operand
// expressions.
#include "core/substitute/substitutable_expr/operator_support.h"

#include <cmath>

// The C library's complex power (the GNU complex type is used only here).
extern "C" _Complex double cpow(_Complex double, _Complex double);

using kvx::Ref;
using namespace kvx_ops;

namespace {

constexpr const char* kModName = "kalvex_transpiler.core.substitute.substitutable_expr.dyadic_operator";

enum { F_LEFT = 0, F_RIGHT = 1, F_KIND = 2, NFIELDS = 3 };
using DyadicObject = NodeObject<NFIELDS>;

PyTypeObject* DyadicOperator_Type = nullptr;
PyObject* K_POW = nullptr;
PyObject* K_MOD = nullptr;

PyObject* dyadic_subst(PyObject* self, PyObject* var_map, PyObject* iv) {
    RecursionGuard guard(" while substituting");
    if (!guard.ok) return nullptr;
    PyObject* left_b = field(self, F_LEFT, "left");
    if (!left_b) return nullptr;
    Ref left = Ref::steal(g.node->substitute_expr(Ref::borrow(left_b).get(), var_map, iv));
    if (!left) return nullptr;
    PyObject* right_b = field(self, F_RIGHT, "right");
    if (!right_b) return nullptr;
    Ref right = Ref::steal(g.node->substitute_expr(Ref::borrow(right_b).get(), var_map, iv));
    if (!right) return nullptr;

    PyObject* kind_b = field(self, F_KIND, "kind");
    if (!kind_b) return nullptr;
    Ref kind = Ref::borrow(kind_b);
    int is = kind_eq(kind.get(), K_POW);
    if (is < 0) return nullptr;
    if (is) {
        Ref exponent = get_constant(right.get());
        if (!exponent) return nullptr;
        if (poly_power(left.get(), exponent.get()) < 0) return nullptr;
        return left.release();
    }
    is = kind_eq(kind.get(), K_MOD);
    if (is < 0) return nullptr;
    if (is) {
        Ref lc = get_constant(left.get());
        if (!lc) return nullptr;
        Ref rc = get_constant(right.get());
        if (!rc) return nullptr;
        Ref rem = Ref::steal(PyNumber_Remainder(lc.get(), rc.get()));
        if (!rem) return nullptr;
        return g.subs->make_constant(rem.get());
    }
    return raise_subst("Unknown DyadicOpeKind");
}

PyObject* DyadicOperator_new(PyTypeObject* type, PyObject*, PyObject*) {
    return node_new(type, g.node->expr_type, DyadicOperator_Type, dyadic_subst);
}

int DyadicOperator_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* const names[] = {"left", "right", "kind", nullptr};
    static const kvx::Params p{"DyadicOperator", names, 3, 3, 0};
    PyObject* a[3];
    if (!kvx::parse_tuple_args(p, args, kwargs, a)) return -1;
    set_field(self, F_LEFT, a[0]);
    set_field(self, F_RIGHT, a[1]);
    set_field(self, F_KIND, a[2]);
    return 0;
}

PyObject* DyadicOperator_operation(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
    static const char* const names[] = {"left", "right", nullptr};
    static const kvx::Params p{"operation", names, 2, 2, 0};
    PyObject* a[2];
    if (!kvx::parse_args(p, args, nargs, kwnames, a)) return nullptr;
    // Both numbers are converted before the kind is looked at.
    double x = PyFloat_AsDouble(a[0]);
    if (x == -1.0 && PyErr_Occurred()) return nullptr;
    double y = PyFloat_AsDouble(a[1]);
    if (y == -1.0 && PyErr_Occurred()) return nullptr;
    PyObject* kind_b = field(self, F_KIND, "kind");
    if (!kind_b) return nullptr;
    Ref kind = Ref::borrow(kind_b);
    int is = kind_eq(kind.get(), K_POW);
    if (is < 0) return nullptr;
    if (is) {
        _Complex double base = x;
        _Complex double exponent = y;
        _Complex double r = cpow(base, exponent);
        double re = __real__ r, im = __imag__ r;
        if (im == 0.0) return PyFloat_FromDouble(re);
        return PyComplex_FromDoubles(re, im);
    }
    is = kind_eq(kind.get(), K_MOD);
    if (is < 0) return nullptr;
    if (is) {
        if (y == 0.0) {
            PyErr_SetString(PyExc_ZeroDivisionError, "float divmod()");
            return nullptr;
        }
        double r = std::fmod(x, y);
        // Floor modulo: the remainder takes the divisor's sign.
        if (r != 0.0 && ((r < 0.0) != (y < 0.0))) r += y;
        return PyFloat_FromDouble(r);
    }
    PyErr_SetNone(PyExc_NotImplementedError);
    return nullptr;
}

PyObject* DyadicOperator_substitute(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
    static const kvx::Params p{"_substitute", kSubstNames, 2, 2, 0};
    PyObject* a[2];
    if (!kvx::parse_args(p, args, nargs, kwnames, a)) return nullptr;
    return dyadic_subst(self, a[0], a[1]);
}

PyObject* DyadicOperator_extract(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
    static const kvx::Params p{"extract", kCheckNames, 1, 1, 0};
    PyObject* check;
    if (!kvx::parse_args(p, args, nargs, kwnames, &check)) return nullptr;
    RecursionGuard guard(" while extracting");
    if (!guard.ok) return nullptr;
    Ref out = extract_self(self, check);
    if (!out) return nullptr;
    PyObject* left = field(self, F_LEFT, "left");
    if (!left || !extend_by(out.get(), Ref::borrow(left).get(), g.s_extract, check)) return nullptr;
    PyObject* right = field(self, F_RIGHT, "right");
    if (!right || !extend_by(out.get(), Ref::borrow(right).get(), g.s_extract, check))
        return nullptr;
    return out.release();
}

PyObject* DyadicOperator_str(PyObject* self) {
    PyObject* left = field(self, F_LEFT, "left");
    if (!left) return nullptr;
    PyObject* right = field(self, F_RIGHT, "right");
    if (!right) return nullptr;
    PyObject* kind = field(self, F_KIND, "kind");
    if (!kind) return nullptr;
    Ref k1 = Ref::borrow(left), k2 = Ref::borrow(right), k3 = Ref::borrow(kind);
    Ref name = kind_name(kind);
    if (!name) return nullptr;
    return PyUnicode_FromFormat("(%S %U %S)", left, name.get(), right);
}

PyMethodDef DyadicOperator_methods[] = {
    {"operation", (PyCFunction)(void (*)(void))DyadicOperator_operation,
     METH_FASTCALL | METH_KEYWORDS, "operation(left, right): power or floor modulo of two floats."},
    {"_substitute", (PyCFunction)(void (*)(void))DyadicOperator_substitute,
     METH_FASTCALL | METH_KEYWORDS, "_substitute(var_map, instance_values)"},
    {"extract", (PyCFunction)(void (*)(void))DyadicOperator_extract,
     METH_FASTCALL | METH_KEYWORDS, "extract(check): matching nodes of the subtree, pre-order."},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef DyadicOperator_members[] = {
    {"left", T_OBJECT_EX, field_offset(F_LEFT), 0, nullptr},
    {"right", T_OBJECT_EX, field_offset(F_RIGHT), 0, nullptr},
    {"kind", T_OBJECT_EX, field_offset(F_KIND), 0, nullptr},
    {"__dictoffset__", T_PYSSIZET, dict_offset(), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, weaklist_offset(), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot DyadicOperator_slots[] = {
    {Py_tp_new, (void*)DyadicOperator_new},
    {Py_tp_init, (void*)DyadicOperator_init},
    {Py_tp_dealloc, (void*)node_dealloc<NFIELDS>},
    {Py_tp_traverse, (void*)node_traverse<NFIELDS>},
    {Py_tp_clear, (void*)node_clear<NFIELDS>},
    {Py_tp_str, (void*)DyadicOperator_str},
    {Py_tp_methods, DyadicOperator_methods},
    {Py_tp_members, DyadicOperator_members},
    {Py_tp_getset, node_getset},
    {Py_tp_doc, (void*)"DyadicOperator(left, right, kind): power or modulo."},
    {0, nullptr},
};

PyType_Spec DyadicOperator_spec = {
    "kalvex_transpiler.core.substitute.substitutable_expr.dyadic_operator.DyadicOperator",
    (int)sizeof(DyadicObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, DyadicOperator_slots};

int module_exec(PyObject* m) {
    if (!bind_names()) return -1;
    if (!bind_expression() || !bind_exceptions() || !bind_substituted_form() ||
        !bind_variable_map() || !bind_instance_values())
        return -1;
    if (!check_base_layout(g.node->expr_type)) return -1;

    Ref kind = kvx::make_enum("DyadicOpeKind", kModName, {"POW", "MOD"});
    if (!kind) return -1;
    PyObject* pow_m = PyObject_GetAttrString(kind.get(), "POW");
    if (!pow_m) return -1;
    Py_XSETREF(K_POW, pow_m);
    PyObject* mod_m = PyObject_GetAttrString(kind.get(), "MOD");
    if (!mod_m) return -1;
    Py_XSETREF(K_MOD, mod_m);
    if (!kvx::module_add(m, "DyadicOpeKind", kind.get())) return -1;

    Ref type = make_type(m, &DyadicOperator_spec, g.node->expr_type);
    if (!type) return -1;
    Py_XSETREF(DyadicOperator_Type, (PyTypeObject*)type.newref());
    if (!kvx::module_add(m, "DyadicOperator", type.get())) return -1;
    return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, (void*)module_exec},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "dyadic_operator", "Power and modulo of two expressions.", 0, nullptr,
    module_slots, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_dyadic_operator(void) { return PyModuleDef_Init(&module_def); }
