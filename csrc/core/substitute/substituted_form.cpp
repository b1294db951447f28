// kalvex_transpiler.core.substitute.substituted_form
//
// SubstitutedExpression: the sparse polynomial over variable indices that every
// substitution yields. A native heap type that behaves like a plain record with
// the fields coeff, constant and order (in that order), with in-place add, mul
// and power, and its serial form. Also published as the capsule `_C_API`
// (see substituted_form_api.h) so that other modules build and combine
// polynomials without a Python-level call.
//
// The polynomial kernel (numbers of coefficients, key storage, key joining,
// the product map) is poly_kernel.h; this file is the Python type around it.
//
// Number handling: every operation uses the generic number protocol on the
// objects as they are (never the in-place operations: a constant may be a view
// of stored instance data). Exact int and float operands take a native path
// only where it gives the very same value and type as the generic operation.
#include "core/substitute/substituted_form_api.h"
#include "core/substitute/poly_kernel.h"
#include "support/support.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <climits>
#include <cstring>
#include <vector>

using kvx::Ref;

namespace {

constexpr const char* kTypeName = "kalvex_transpiler.core.substitute.substituted_form.SubstitutedExpression";

// Interned names and the keyword tuple of the constructor, created once at exec
// (process lifetime).
PyObject* s_coeff = nullptr;
PyObject* s_constant = nullptr;
PyObject* s_order = nullptr;
PyObject* s_ctor_kwnames = nullptr;  // ("coeff", "constant", "order"), also __match_args__

// The published table; `type` holds a strong reference to the class.
KvxSubsExprAPI g_api = {};

inline KvxSubsExprObject* as_se(PyObject* o) { return reinterpret_cast<KvxSubsExprObject*>(o); }

// ---------------------------------------------------------------------------
// Field access
// ---------------------------------------------------------------------------
// The same error that reading an unset member gives.
PyObject* missing_field(PyObject* obj, const char* name) {
    PyErr_Format(PyExc_AttributeError, "'%.200s' object has no attribute '%s'",
                 Py_TYPE(obj)->tp_name, name);
    return nullptr;
}

// New reference to field `idx` (0 coeff, 1 constant, 2 order) of a native
// instance (exact or subclass), read from the struct.
Ref own_field(PyObject* self, int idx) {
    KvxSubsExprObject* s = as_se(self);
    PyObject* v = idx == 0 ? s->coeff : idx == 1 ? s->constant : s->order;
    if (!v) {
        missing_field(self, idx == 0 ? "coeff" : idx == 1 ? "constant" : "order");
        return Ref();
    }
    return Ref::borrow(v);
}

// New reference to field `idx` of `other`: the struct when `other` is exactly
// our class, otherwise an attribute read.
Ref other_field(PyObject* other, int idx) {
    if (Py_TYPE(other) == g_api.type) return own_field(other, idx);
    PyObject* name = idx == 0 ? s_coeff : idx == 1 ? s_constant : s_order;
    return Ref::steal(PyObject_GetAttr(other, name));
}

// Stores a new reference into a field (takes `value` over).
void set_field(PyObject* self, int idx, Ref value) {
    KvxSubsExprObject* s = as_se(self);
    PyObject** slot = idx == 0 ? &s->coeff : idx == 1 ? &s->constant : &s->order;
    PyObject* old = *slot;
    *slot = value.release();
    Py_XDECREF(old);
}

// ---------------------------------------------------------------------------
// Arithmetic
// ---------------------------------------------------------------------------
int do_add(PyObject* self, PyObject* other) {
    Ref mine = own_field(self, 0);
    if (!mine) return -1;
    Ref theirs = other_field(other, 0);
    if (!theirs) return -1;
    PyObject* dst = mine.get();
    PyObject* src = theirs.get();
    if (PyDict_CheckExact(src)) {
        Py_ssize_t n = PyDict_GET_SIZE(src);
        PyObject *k, *v;
        Py_ssize_t pos = 0;
        while (PyDict_Next(src, &pos, &k, &v)) {
            Ref key = Ref::borrow(k), value = Ref::borrow(v);
            if (!accumulate_any(dst, key.get(), value.get())) return -1;
            if (PyDict_GET_SIZE(src) != n) {
                PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
                return -1;
            }
        }
    } else {
        Entries e;
        if (!e.load(src, false)) return -1;
        for (Py_ssize_t i = 0; i < e.size(); ++i) {
            if (!accumulate_any(dst, e.key(i), e.value(i))) return -1;
        }
    }
    theirs = Ref();

    Ref c_s = own_field(self, 1);
    if (!c_s) return -1;
    Ref c_o = other_field(other, 1);
    if (!c_o) return -1;
    Ref sum = Ref::steal(num_add(c_s.get(), c_o.get()));
    if (!sum) return -1;
    set_field(self, 1, std::move(sum));

    Ref o_s = own_field(self, 2);
    if (!o_s) return -1;
    Ref o_o = other_field(other, 2);
    if (!o_o) return -1;
    int gt = greater_than(o_o.get(), o_s.get());
    if (gt < 0) return -1;
    if (gt) set_field(self, 2, std::move(o_o));
    return 0;
}

// do_add(self, other) for an exact `other` whose coeff is an exact dict of the
// n distinct keys given, in that order: the same steps on the same objects.
int add_items(PyObject* self, Py_ssize_t n, PyObject* const* keys, PyObject* const* values,
              PyObject* constant, PyObject* order) {
    Ref mine = own_field(self, 0);
    if (!mine) return -1;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!accumulate_any(mine.get(), keys[i], values[i])) return -1;
    }
    mine = Ref();

    Ref c_s = own_field(self, 1);
    if (!c_s) return -1;
    Ref sum = Ref::steal(num_add(c_s.get(), constant));
    if (!sum) return -1;
    set_field(self, 1, std::move(sum));

    Ref o_s = own_field(self, 2);
    if (!o_s) return -1;
    int gt = greater_than(order, o_s.get());
    if (gt < 0) return -1;
    if (gt) set_field(self, 2, Ref::borrow(order));
    return 0;
}

int do_mul(PyObject* self, PyObject* other) {
    Ref c_s = own_field(self, 1);
    if (!c_s) return -1;
    Ref s_coeff = own_field(self, 0);
    if (!s_coeff) return -1;
    Ref o_coeff = other_field(other, 0);
    if (!o_coeff) return -1;
    Ref c_o = other_field(other, 1);
    if (!c_o) return -1;

    Ref fresh;
    {
        Entries S, O;
        if (!S.load(s_coeff.get(), true)) return -1;
        if (!O.load(o_coeff.get(), true)) return -1;
        fresh = Ref::steal(product_map(S, c_s.get(), O, c_o.get()));
        if (!fresh) return -1;
    }
    set_field(self, 0, std::move(fresh));
    Ref prod = Ref::steal(num_mul(c_s.get(), c_o.get()));
    if (!prod) return -1;
    set_field(self, 1, std::move(prod));
    Ref o_s = own_field(self, 2);
    if (!o_s) return -1;
    Ref o_o = other_field(other, 2);
    if (!o_o) return -1;
    Ref total = Ref::steal(num_add(o_s.get(), o_o.get()));
    if (!total) return -1;
    set_field(self, 2, std::move(total));
    return 0;
}

int do_power(PyObject* self, PyObject* exponent) {
    // A real number only (its __float__ or __index__); text is not parsed, so
    // whatever does not convert is refused with a TypeError.
    Ref exp_f;
    if (PyFloat_CheckExact(exponent)) {
        exp_f = Ref::borrow(exponent);
    } else {
        double v = PyFloat_AsDouble(exponent);
        if (v == -1.0 && PyErr_Occurred()) return -1;
        exp_f = Ref::steal(PyFloat_FromDouble(v));
        if (!exp_f) return -1;
    }
    Ref coeff = own_field(self, 0);
    if (!coeff) return -1;
    Py_ssize_t n = map_size(coeff.get());
    if (n < 0) return -1;
    if (n == 0) {
        Ref c = own_field(self, 1);
        if (!c) return -1;
        Ref r = Ref::steal(PyNumber_Power(c.get(), exp_f.get(), Py_None));
        if (!r) return -1;
        set_field(self, 1, std::move(r));
        return 0;
    }
    double x = PyFloat_AS_DOUBLE(exp_f.get());
    if (std::isnan(x) || x <= -1.0) {
        PyErr_Format(PyExc_ValueError,
                     "cannot raise a polynomial with variable terms to the power %R: "
                     "the exponent must be a number greater than -1",
                     exp_f.get());
        return -1;
    }
    if (x < 1.0) {  // truncates to 0
        Ref empty = Ref::steal(PyDict_New());
        Ref one = Ref::steal(PyLong_FromLong(1));
        Ref zero = Ref::steal(PyLong_FromLong(0));
        if (!empty || !one || !zero) return -1;
        set_field(self, 0, std::move(empty));
        set_field(self, 1, std::move(one));
        set_field(self, 2, std::move(zero));
        return 0;
    }
    if (x < 2.0) return 0;  // truncates to 1

    // The square, each unordered pair of monomials once.
    Ref c = own_field(self, 1);
    if (!c) return -1;
    Ref order = own_field(self, 2);
    if (!order) return -1;
    Ref two = Ref::steal(PyLong_FromLong(2));
    if (!two) return -1;
    Entries E;
    if (!E.load(coeff.get(), true)) return -1;
    Ref sq = Ref::steal(PyDict_New());
    if (!sq) return -1;
    PyObject* d = sq.get();
    for (Py_ssize_t i = 0; i < E.size(); ++i) {
        PyObject* vi = E.value(i);
        Ref t = Ref::steal(twice_product(two.get(), vi, c.get()));
        if (!t || !accumulate(d, E.key(i), t.get())) return -1;
        for (Py_ssize_t j = i + 1; j < E.size(); ++j) {
            Ref key = Ref::steal(join_keys(E, i, E, j));
            if (!key) return -1;
            Ref p = Ref::steal(twice_product(two.get(), vi, E.value(j)));
            if (!p || !accumulate(d, key.get(), p.get())) return -1;
        }
        Ref key = Ref::steal(join_keys(E, i, E, i));
        if (!key) return -1;
        Ref p = Ref::steal(num_square(vi, two.get()));
        if (!p || !accumulate(d, key.get(), p.get())) return -1;
    }
    Ref sq_c = Ref::steal(num_square(c.get(), two.get()));
    if (!sq_c) return -1;
    Ref sq_o = Ref::steal(num_mul(order.get(), two.get()));
    if (!sq_o) return -1;

    // Further factors: the square times the unchanged receiver, e - 2 times.
    // Forming e fails for an infinite exponent, as int() does.
    Ref e_int = Ref::steal(PyLong_FromDouble(x));
    if (!e_int) return -1;
    int overflow = 0;
    long long e = PyLong_AsLongLongAndOverflow(e_int.get(), &overflow);
    if (overflow) e = LLONG_MAX;
    for (long long k = 2; k < e; ++k) {
        if (PyErr_CheckSignals() < 0) return -1;  // a huge exponent stays interruptible
        {
            // The square is the receiver of mul, the unchanged polynomial its argument.
            Entries S;
            if (!S.load(sq.get(), true)) return -1;
            Ref next = Ref::steal(product_map(S, sq_c.get(), E, c.get()));
            if (!next) return -1;
            sq = std::move(next);
            Ref nc = Ref::steal(num_mul(sq_c.get(), c.get()));
            if (!nc) return -1;
            sq_c = std::move(nc);
            Ref no = Ref::steal(num_add(sq_o.get(), order.get()));
            if (!no) return -1;
            sq_o = std::move(no);
        }
    }
    set_field(self, 0, std::move(sq));
    set_field(self, 1, std::move(sq_c));
    set_field(self, 2, std::move(sq_o));
    return 0;
}

// ---------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------
PyObject* make_exact(PyObject* coeff, PyObject* constant, PyObject* order) {
    KvxSubsExprObject* o = PyObject_GC_New(KvxSubsExprObject, g_api.type);
    if (!o) return nullptr;
    Py_INCREF(coeff);
    Py_INCREF(constant);
    Py_INCREF(order);
    o->coeff = coeff;
    o->constant = constant;
    o->order = order;
    PyObject_GC_Track(reinterpret_cast<PyObject*>(o));
    return reinterpret_cast<PyObject*>(o);
}

const char* const kCtorNames[] = {"coeff", "constant", "order", nullptr};
const kvx::Params kCtorParams = {"SubstitutedExpression", kCtorNames, 3, 3, 0};

int se_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* out[3];
    if (!kvx::parse_tuple_args(kCtorParams, args, kwargs, out)) return -1;
    for (int i = 0; i < 3; ++i) set_field(self, i, Ref::borrow(out[i]));
    return 0;
}

// Calls of the class itself skip the generic new-then-init sequence; they end
// in the same state. Any other path (a class whose __new__ or __init__ was
// replaced) takes the interpreter's own type call.
PyObject* se_vectorcall(PyObject* type, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    PyTypeObject* tp = reinterpret_cast<PyTypeObject*>(type);
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (tp == g_api.type && tp->tp_init == se_init && tp->tp_new == PyType_GenericNew) {
        PyObject* out[3];
        if (nargs == 3 && !kwnames) return make_exact(args[0], args[1], args[2]);
        if (!kvx::parse_args(kCtorParams, args, nargs, kwnames, out)) return nullptr;
        return make_exact(out[0], out[1], out[2]);
    }
    Ref tuple = Ref::steal(PyTuple_New(nargs));
    if (!tuple) return nullptr;
    for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(tuple.get(), i, kvx::newref(args[i]));
    Ref kwargs;
    if (kwnames && PyTuple_GET_SIZE(kwnames) > 0) {
        kwargs = Ref::steal(PyDict_New());
        if (!kwargs) return nullptr;
        for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(kwnames); ++j) {
            if (PyDict_SetItem(kwargs.get(), PyTuple_GET_ITEM(kwnames, j), args[nargs + j]) < 0)
                return nullptr;
        }
    }
    return PyType_Type.tp_call(type, tuple.get(), kwargs.get());
}

int se_traverse(PyObject* self, visitproc visit, void* arg) {
    KvxSubsExprObject* s = as_se(self);
    Py_VISIT(s->coeff);
    Py_VISIT(s->constant);
    Py_VISIT(s->order);
    Py_VISIT(Py_TYPE(self));
    return 0;
}

int se_clear(PyObject* self) {
    KvxSubsExprObject* s = as_se(self);
    Py_CLEAR(s->coeff);
    Py_CLEAR(s->constant);
    Py_CLEAR(s->order);
    return 0;
}

void se_dealloc(PyObject* self) { kvx::heap_gc_dealloc(self, se_clear); }

// ---------------------------------------------------------------------------
// Record behaviour
// ---------------------------------------------------------------------------
PyObject* se_richcompare(PyObject* self, PyObject* other, int op) {
    if ((op != Py_EQ && op != Py_NE) || Py_TYPE(other) != Py_TYPE(self)) Py_RETURN_NOTIMPLEMENTED;
    // Field by field as a plain record compares the tuples of its fields: the
    // very same object counts as equal to itself (a NaN or array constant
    // shared by two records, a record compared with itself or its copy).
    bool equal = true;
    for (int i = 0; i < 3 && equal; ++i) {
        Ref a = own_field(self, i);
        if (!a) return nullptr;
        Ref b = own_field(other, i);
        if (!b) return nullptr;
        if (a.get() == b.get()) continue;
        Ref r = Ref::steal(PyObject_RichCompare(a.get(), b.get(), Py_EQ));
        if (!r) return nullptr;
        int t = PyObject_IsTrue(r.get());
        if (t < 0) return nullptr;
        equal = t != 0;
    }
    return PyBool_FromLong(op == Py_EQ ? equal : !equal);
}

PyObject* se_repr(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    Ref name;
    if (tp->tp_flags & Py_TPFLAGS_HEAPTYPE)
        name = Ref::borrow(reinterpret_cast<PyHeapTypeObject*>(tp)->ht_qualname);
    else
        name = Ref::steal(PyUnicode_FromString(tp->tp_name));
    if (!name) return nullptr;
    int rec = Py_ReprEnter(self);
    if (rec < 0) return nullptr;
    if (rec > 0) return PyUnicode_FromString("...");
    PyObject* result = nullptr;
    Ref c = own_field(self, 0), k, o;
    if (c) k = own_field(self, 1);
    if (k) o = own_field(self, 2);
    if (o) {
        result = PyUnicode_FromFormat("%U(coeff=%R, constant=%R, order=%R)", name.get(), c.get(),
                                      k.get(), o.get());
    }
    Py_ReprLeave(self);
    return result;
}

// Copying and pickling as for a plain record: a bare instance of the class
// (copyreg.__newobj__, no __init__ call), then its instance dict (a
// subclass's) and the three fields set by name.
PyObject* se_reduce(PyObject* self, PyObject*) {
    Ref fields = Ref::steal(PyDict_New());
    if (!fields) return nullptr;
    for (int i = 0; i < 3; ++i) {
        Ref v = own_field(self, i);
        PyObject* name = i == 0 ? s_coeff : i == 1 ? s_constant : s_order;
        if (!v || PyDict_SetItem(fields.get(), name, v.get()) < 0) return nullptr;
    }
    // The class itself has no instance dict; a subclass's is read.
    return kvx::reduce_as_plain(self, fields.get(), Py_TYPE(self) != g_api.type);
}

// ---------------------------------------------------------------------------
// Methods
// ---------------------------------------------------------------------------
const char* const kOtherNames[] = {"other", nullptr};
const kvx::Params kAddParams = {"add", kOtherNames, 1, 1, 0};
const kvx::Params kMulParams = {"mul", kOtherNames, 1, 1, 0};
const char* const kExponentNames[] = {"exponent", nullptr};
const kvx::Params kPowerParams = {"power", kExponentNames, 1, 1, 0};
const char* const kDataNames[] = {"data", nullptr};
const kvx::Params kFromParams = {"from_serializable", kDataNames, 1, 1, 0};

inline PyObject* one_arg(const kvx::Params& p, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
    if (nargs == 1 && !kwnames) return args[0];
    PyObject* out[1];
    if (!kvx::parse_args(p, args, nargs, kwnames, out)) return nullptr;
    return out[0];
}

PyObject* se_add(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* other = one_arg(kAddParams, args, nargs, kwnames);
    if (!other || do_add(self, other) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* se_mul(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* other = one_arg(kMulParams, args, nargs, kwnames);
    if (!other || do_mul(self, other) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* se_power(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* exponent = one_arg(kPowerParams, args, nargs, kwnames);
    if (!exponent || do_power(self, exponent) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* se_is_constant(PyObject* self, PyObject*) {
    Ref order = own_field(self, 2);
    if (!order) return nullptr;
    int zero;
    long v;
    if (PyLong_CheckExact(order.get()) && small_long(order.get(), &v)) {
        zero = v == 0;
    } else {
        Ref z = Ref::steal(PyLong_FromLong(0));
        if (!z) return nullptr;
        Ref r = Ref::steal(PyObject_RichCompare(order.get(), z.get(), Py_EQ));
        if (!r) return nullptr;
        zero = PyObject_IsTrue(r.get());
        if (zero < 0) return nullptr;
    }
    if (!zero) Py_RETURN_FALSE;
    Ref coeff = own_field(self, 0);
    if (!coeff) return nullptr;
    Py_ssize_t n = map_size(coeff.get());
    if (n < 0) return nullptr;
    return PyBool_FromLong(n == 0);
}

PyObject* se_to_serializable(PyObject* self, PyObject*) {
    Ref coeff = own_field(self, 0);
    if (!coeff) return nullptr;
    Entries e;
    if (!e.load(coeff.get(), false)) return nullptr;
    Ref keys = Ref::steal(PyList_New(e.size()));
    Ref values = Ref::steal(PyList_New(e.size()));
    if (!keys || !values) return nullptr;
    for (Py_ssize_t i = 0; i < e.size(); ++i) {
        PyObject* k = PySequence_List(e.key(i));
        if (!k) return nullptr;
        PyList_SET_ITEM(keys.get(), i, k);
        PyList_SET_ITEM(values.get(), i, kvx::newref(e.value(i)));
    }
    Ref out = Ref::steal(PyDict_New());
    if (!out) return nullptr;
    Ref cls = Ref::steal(PyUnicode_FromString("SubstitutedExpression"));
    if (!cls || PyDict_SetItemString(out.get(), "class", cls.get()) < 0 ||
        PyDict_SetItemString(out.get(), "coeff_key", keys.get()) < 0 ||
        PyDict_SetItemString(out.get(), "coeff_value", values.get()) < 0)
        return nullptr;
    Ref c = own_field(self, 1);
    if (!c || PyDict_SetItem(out.get(), s_constant, c.get()) < 0) return nullptr;
    Ref o = own_field(self, 2);
    if (!o || PyDict_SetItem(out.get(), s_order, o.get()) < 0) return nullptr;
    return out.release();
}

// data[name], with the key error carrying the key.
Ref lookup(PyObject* data, const char* name) {
    Ref key = Ref::steal(PyUnicode_FromString(name));
    if (!key) return Ref();
    PyObject* v = PyDict_GetItemWithError(data, key.get());
    if (!v) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key.get());
        return Ref();
    }
    return Ref::borrow(v);
}

PyObject* se_from_serializable(PyObject* cls, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
    PyObject* data = one_arg(kFromParams, args, nargs, kwnames);
    if (!data || !kvx::check_arg_exact(data, &PyDict_Type, "data")) return nullptr;
    Ref keys_in = lookup(data, "coeff_key");
    if (!keys_in) return nullptr;
    Ref values_in = lookup(data, "coeff_value");
    if (!values_in) return nullptr;
    Ref keys = Ref::steal(PySequence_List(keys_in.get()));
    if (!keys) return nullptr;
    Ref values = Ref::steal(PySequence_List(values_in.get()));
    if (!values) return nullptr;
    Py_ssize_t nk = PyList_GET_SIZE(keys.get()), nv = PyList_GET_SIZE(values.get());
    if (nk != nv) {
        PyErr_Format(PyExc_ValueError,
                     "from_serializable(): 'coeff_key' has %zd entries but 'coeff_value' has %zd",
                     nk, nv);
        return nullptr;
    }
    Ref coeff = Ref::steal(PyDict_New());
    if (!coeff) return nullptr;
    for (Py_ssize_t i = 0; i < nk; ++i) {
        Ref key = Ref::steal(PySequence_Tuple(PyList_GET_ITEM(keys.get(), i)));
        if (!key || PyDict_SetItem(coeff.get(), key.get(), PyList_GET_ITEM(values.get(), i)) < 0)
            return nullptr;
    }
    Ref constant = lookup(data, "constant");
    if (!constant) return nullptr;
    Ref order = lookup(data, "order");
    if (!order) return nullptr;
    if (cls == reinterpret_cast<PyObject*>(g_api.type))
        return make_exact(coeff.get(), constant.get(), order.get());
    PyObject* call_args[3] = {coeff.get(), constant.get(), order.get()};
    return PyObject_Vectorcall(cls, call_args, 0, s_ctor_kwnames);
}

PyMethodDef se_methods[] = {
    {"add", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(se_add)),
     METH_FASTCALL | METH_KEYWORDS, "add(other): the receiver becomes its sum with other."},
    {"mul", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(se_mul)),
     METH_FASTCALL | METH_KEYWORDS, "mul(other): the receiver becomes its product with other."},
    {"power", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(se_power)),
     METH_FASTCALL | METH_KEYWORDS, "power(exponent): the receiver becomes its power."},
    {"is_constant", se_is_constant, METH_NOARGS,
     "is_constant(): true when order is 0 and coeff has no entries."},
    {"to_serializable", se_to_serializable, METH_NOARGS,
     "to_serializable(): the polynomial as a map of built-in containers."},
    {"from_serializable",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(se_from_serializable)),
     METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
     "from_serializable(data): a new polynomial of this class from its serial form."},
    {"__reduce__", se_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef se_members[] = {
    {"coeff", T_OBJECT_EX, offsetof(KvxSubsExprObject, coeff), 0,
     "map from monomial key to coefficient"},
    {"constant", T_OBJECT_EX, offsetof(KvxSubsExprObject, constant), 0, "the constant term"},
    {"order", T_OBJECT_EX, offsetof(KvxSubsExprObject, order), 0, "the degree bound"},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot se_slots[] = {
    {Py_tp_doc, const_cast<char*>("SubstitutedExpression(coeff, constant, order)\n--\n\n"
                                  "A sparse polynomial over variable indices.")},
    {Py_tp_new, reinterpret_cast<void*>(PyType_GenericNew)},
    {Py_tp_init, reinterpret_cast<void*>(se_init)},
    {Py_tp_dealloc, reinterpret_cast<void*>(se_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(se_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(se_clear)},
    {Py_tp_richcompare, reinterpret_cast<void*>(se_richcompare)},
    {Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented)},
    {Py_tp_repr, reinterpret_cast<void*>(se_repr)},
    {Py_tp_methods, se_methods},
    {Py_tp_members, se_members},
    {0, nullptr},
};

PyType_Spec se_spec = {
    kTypeName,
    sizeof(KvxSubsExprObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    se_slots,
};

// ---------------------------------------------------------------------------
// C API
// ---------------------------------------------------------------------------
PyObject* api_make_constant(PyObject* constant) {
    Ref coeff = Ref::steal(PyDict_New());
    Ref order = Ref::steal(PyLong_FromLong(0));
    if (!coeff || !order) return nullptr;
    return make_exact(coeff.get(), constant, order.get());
}

PyObject* api_make_variable(PyObject* index) {
    Ref key = Ref::steal(PyTuple_Pack(1, index));
    if (key) kvx::untrack_index_key(key.get());
    Ref one = Ref::steal(PyLong_FromLong(1));
    Ref zero = Ref::steal(PyLong_FromLong(0));
    Ref coeff = Ref::steal(PyDict_New());
    if (!key || !one || !zero || !coeff || PyDict_SetItem(coeff.get(), key.get(), one.get()) < 0)
        return nullptr;
    return make_exact(coeff.get(), zero.get(), one.get());
}

// ---------------------------------------------------------------------------
// Module
// ---------------------------------------------------------------------------
// The watch over Python code run during a compile (see the C API).
// ---------------------------------------------------------------------------
uint64_t g_python_ran = 0;

int watch_hook(PyObject*, PyFrameObject*, int, PyObject*) {
    ++g_python_ran;
    return 0;
}

int watch_begin() {
    ++g_python_ran;
    PyThreadState* ts = PyThreadState_Get();
    if (ts->c_profilefunc || ts->tracing) return 0;
    // (an audit hook sees this as sys.setprofile; one refusing it leaves the
    // compile unwatched, and the interpreter reports its error as unraisable)
    PyEval_SetProfile(watch_hook, nullptr);
    return ts->c_profilefunc == watch_hook ? 1 : 0;
}

void watch_end(int began) {
    ++g_python_ran;
    PyThreadState* ts = PyThreadState_Get();
    if (began != 1 || ts->c_profilefunc != watch_hook) return;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyEval_SetProfile(nullptr, nullptr);
    PyErr_Restore(type, value, tb);
}

// ---------------------------------------------------------------------------
int module_exec(PyObject* m) {
    if (!kvx::intern_all({{&s_coeff, "coeff"}, {&s_constant, "constant"}, {&s_order, "order"},
                          {&s_items, "items"}}))
        return -1;
    if (!s_ctor_kwnames) {
        s_ctor_kwnames = PyTuple_Pack(3, s_coeff, s_constant, s_order);
        if (!s_ctor_kwnames) return -1;
    }
    // One class per process: a second execution of the module (after its
    // removal from sys.modules) offers the class that the C API already hands out.
    if (!g_api.type) {
        PyObject* type = PyType_FromModuleAndSpec(m, &se_spec, nullptr);
        if (!type) return -1;
        // Re-setting __name__ makes tp_name the bare class name, so that the
        // interpreter's messages name the class as for a class written in Python.
        Ref name = Ref::steal(PyUnicode_FromString("SubstitutedExpression"));
        if (!name || PyObject_SetAttrString(type, "__name__", name.get()) < 0) {
            Py_DECREF(type);
            return -1;
        }
        if (PyObject_SetAttrString(type, "__match_args__", s_ctor_kwnames) < 0) {
            Py_DECREF(type);
            return -1;
        }
        reinterpret_cast<PyTypeObject*>(type)->tp_vectorcall = se_vectorcall;
        g_api.version = KVX_SUBS_EXPR_API_VERSION;
        g_api.type = reinterpret_cast<PyTypeObject*>(type);  // keeps this reference
        g_api.make = make_exact;
        g_api.make_constant = api_make_constant;
        g_api.make_variable = api_make_variable;
        g_api.add = do_add;
        g_api.mul = do_mul;
        g_api.power = do_power;
        g_api.num_mul = num_mul;
        g_api.num_add = num_add;
        g_api.add_items = add_items;
        g_api.greater = greater_than;
        g_api.nonzero = differs_from_zero;
        g_api.kept_zeros = g_kept_zeros;
        g_api.python_ran = &g_python_ran;
        g_api.watch_hook = watch_hook;
        g_api.watch_begin = watch_begin;
        g_api.watch_end = watch_end;
    }
    if (!kvx::module_add(m, "SubstitutedExpression", reinterpret_cast<PyObject*>(g_api.type)))
        return -1;
    if (!kvx::add_capsule(m, &g_api, KVX_SUBS_EXPR_CAPSULE)) return -1;
    return 0;
}

}  // namespace

KVX_MODULE(substituted_form, "The sparse polynomial SubstitutedExpression.", module_exec)
