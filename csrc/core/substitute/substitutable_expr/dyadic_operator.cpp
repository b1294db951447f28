// kalvex_transpiler.core.substitute.substitutable_expr.dyadic_operator:
// DyadicOpeKind and DyadicOperator, the power and the modulo of two operand
// expressions.
#include "core/substitute/substitutable_expr/operator_support.h"
#include "support/number.h"

#include <cmath>

// The C library's complex power (the GNU complex type is used only here).
extern "C" _Complex double cpow(_Complex double, _Complex double);

using kvx::Ref;
using namespace kvx_ops;

namespace {

// Module path under which add_kind_enum in module_exec creates the DyadicOpeKind enum.
constexpr const char* kModName = "kalvex_transpiler.core.substitute.substitutable_expr.dyadic_operator";

// Slot indices of the node's three fields; NFIELDS also sizes the object layout and its GC slots.
enum { F_LEFT = 0, F_RIGHT = 1, F_KIND = 2, NFIELDS = 3 };
using DyadicObject = NodeObject<NFIELDS>;

// Set once by module_exec through add_type; op_node_new and register_extract use it.
PyTypeObject* DyadicOperator_Type = nullptr;
// The POW and MOD members, bound by add_kind_enum; kind_of compares a node's kind against them.
PyObject* K_POW = nullptr;
PyObject* K_MOD = nullptr;
// Indices kind_index gives for the list {K_POW, K_MOD} in kind_of, so their order must match that
// list.
enum { IS_POW = 0, IS_MOD = 1 };

// The node's kind (held in `*kind` for the caller): IS_POW, IS_MOD, 2 for
// another kind, or -1 with an error.
int kind_of(PyObject* self, Ref* kind) {
    PyObject* k = field(self, F_KIND, "kind");
    if (!k) return -1;
    *kind = Ref::borrow(k);
    return kind_index(k, {K_POW, K_MOD});
}

// Substitutes left, then right, then picks the operation by kind. POW raises the left polynomial
// in place to the right side's constant. MOD takes both sides' constants and returns the constant
// polynomial of their remainder.
PyObject* dyadic_subst(PyObject* self, PyObject* var_map, PyObject* iv) {
    // Fails instead of recursing past the stack limit on deep trees.
    RecursionGuard guard(" while substituting", kvx::Stack::checked_above);
    if (!guard.ok) return nullptr;
    PyObject* left_b = field(self, F_LEFT, "left");
    if (!left_b) return nullptr;
    // The borrowed child is held by a Ref for the whole recursive call.
    Ref left = Ref::steal(g.node->substitute_expr(Ref::borrow(left_b).get(), var_map, iv));
    if (!left) return nullptr;
    PyObject* right_b = field(self, F_RIGHT, "right");
    if (!right_b) return nullptr;
    Ref right = Ref::steal(g.node->substitute_expr(Ref::borrow(right_b).get(), var_map, iv));
    if (!right) return nullptr;

    Ref kind_ref;
    int kind = kind_of(self, &kind_ref);
    if (kind < 0) return nullptr;
    if (kind == IS_POW) {
        Ref exponent = get_constant(right.get());
        if (!exponent) return nullptr;
        // The power is applied to `left` itself, so `left` is the result.
        if (poly_power(left.get(), exponent.get()) < 0) return nullptr;
        return left.release();
    }
    if (kind == IS_MOD) {
        Ref lc = get_constant(left.get());
        if (!lc) return nullptr;
        Ref rc = get_constant(right.get());
        if (!rc) return nullptr;
        // Both sides must already be constants, else get_constant has failed above.
        Ref rem = Ref::steal(kvx::num_rem(lc.get(), rc.get()));
        if (!rem) return nullptr;
        return g.subs->make_constant(rem.get());
    }
    // A kind that is neither POW nor MOD but was read without error.
    return raise_subst("Unknown DyadicOpeKind");
}

int DyadicOperator_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* const names[] = {"left", "right", "kind", nullptr};
    // Exactly three arguments: left, right, kind.
    static const kvx::Params p{"DyadicOperator", names, 3, 3, 0};
    return init_fields<NFIELDS>(p, self, args, kwargs);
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
    Ref kind_ref;
    int kind = kind_of(self, &kind_ref);
    if (kind < 0) return nullptr;
    if (kind == IS_POW) {
        _Complex double base = x;
        _Complex double exponent = y;
        // A negative base with a non-integral exponent gives a nonzero imaginary part and so a
        // complex result; e.g. base 2.0 and exponent 0.5 give imaginary part 0 and a plain float.
        _Complex double r = cpow(base, exponent);
        double re = __real__ r, im = __imag__ r;
        if (im == 0.0) return PyFloat_FromDouble(re);
        return PyComplex_FromDoubles(re, im);
    }
    if (kind == IS_MOD) {
        // The zero divisor is refused before float_rem runs, with the interpreter's float divmod
        // text.
        if (y == 0.0) {
            PyErr_SetString(PyExc_ZeroDivisionError, "float divmod()");
            return nullptr;
        }
        // Both operands are floats by now (POW above is the complex power, not
        // the interpreter's): the interpreter's float remainder, with this
        // method's own zero-division text.
        return PyFloat_FromDouble(kvx::float_rem(x, y));
    }
    // Any other kind raises NotImplementedError with no message.
    PyErr_SetNone(PyExc_NotImplementedError);
    return nullptr;
}

int DyadicOperator_extract(PyObject* self, PyObject* check, PyObject* out) {
    // Both children are searched, left before right.
    return extract_children(self, check, out,
                            {{F_LEFT, "left", false}, {F_RIGHT, "right", false}});
}

PyObject* DyadicOperator_str(PyObject* self) {
    // Refuses to continue when formatting nests too deep.
    if (!str_stack_ok()) return nullptr;
    PyObject* left = field(self, F_LEFT, "left");
    if (!left) return nullptr;
    PyObject* right = field(self, F_RIGHT, "right");
    if (!right) return nullptr;
    PyObject* kind = field(self, F_KIND, "kind");
    if (!kind) return nullptr;
    // The three fields are held while kind_name and the formatting run.
    Ref k1 = Ref::borrow(left), k2 = Ref::borrow(right), k3 = Ref::borrow(kind);
    Ref name = kind_name(kind);
    if (!name) return nullptr;
    // Parenthesised infix form: left, the kind's name, right.
    return PyUnicode_FromFormat("(%S %U %S)", left, name.get(), right);
}

PyMethodDef DyadicOperator_methods[] = {
    {"operation", KVX_FASTCALL(DyadicOperator_operation), METH_FASTCALL | METH_KEYWORDS,
     "operation(left, right): power or floor modulo of two floats."},
    OPERATOR_HOOK_METHOD(dyadic_subst),
    OPERATOR_EXTRACT_METHOD(DyadicOperator_extract),
    END_METHODS,
};

PyMemberDef DyadicOperator_members[] = {
    FIELD("left", F_LEFT),
    FIELD("right", F_RIGHT),
    FIELD("kind", F_KIND),
    NODE_OFFSET_MEMBERS,
    END_MEMBERS,
};

// tp_new installs dyadic_subst as the native hook that substitution calls directly for exact
// instances.
PyType_Slot DyadicOperator_slots[] = {
    {Py_tp_new, (void*)op_node_new<&DyadicOperator_Type, dyadic_subst>},
    {Py_tp_init, (void*)DyadicOperator_init},
    NODE_GC_SLOTS(NFIELDS),
    {Py_tp_str, (void*)DyadicOperator_str},
    {Py_tp_methods, DyadicOperator_methods},
    {Py_tp_members, DyadicOperator_members},
    {Py_tp_getset, node_getset},
    {Py_tp_doc, (void*)"DyadicOperator(left, right, kind): power or modulo."},
    {0, nullptr},
};

PyType_Spec DyadicOperator_spec = {
    "kalvex_transpiler.core.substitute.substitutable_expr.dyadic_operator.DyadicOperator",
    (int)sizeof(DyadicObject), 0, NODE_TYPE_FLAGS, DyadicOperator_slots};

int module_exec(PyObject* m) {
    // Numeric operator support is bound first, since dyadic_subst relies on it.
    if (!bind_numeric_operator()) return -1;
    // The enum is added before the type, and the type is created, derived from the expression
    // base, before its extract body is registered for it.
    if (!add_kind_enum(m, kModName, "DyadicOpeKind", {"POW", "MOD"}, {&K_POW, &K_MOD}) ||
        !add_type(m, &DyadicOperator_spec, g.node->expr_type, "DyadicOperator",
                  &DyadicOperator_Type) ||
        g.node->register_extract(DyadicOperator_Type, KVX_EXTRACT, DyadicOperator_extract) < 0)
        return -1;
    return 0;
}

}  // namespace

KVX_MODULE(dyadic_operator, "Power and modulo of two expressions.", module_exec)
