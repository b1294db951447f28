// Part of the variable module (one translation unit): the subscript fast
// path. Included once by variable.cpp after its globals and field helpers
// (g_node, g_iv, slot(), the field indices), which it uses.
#pragma once

#include "core/substitute/substitutable_expr/numpy_scalars.h"
#include "core/substitute/substitutable_expr/fast_path_support.h"
#include "support/number.h"

#include <cfloat>
#include <climits>
#include <cmath>

namespace {

// ---------------------------------------------------------------------------
// Subscripts computed without polynomials
// ---------------------------------------------------------------------------
// A subscript such as (t + 1) % n is evaluated once per term of a big sum.
// When it is made only of exact native nodes that read values (Element,
// Number, a scalar Placeholder, ArrayLength of a Placeholder) and sums,
// products and remainders of them, its constant is computed here straight from the values, with the
// interpreter's own number operations on exact ints and floats, in the order
// the polynomial path combines them. Nothing here has an effect, so whenever
// anything else turns up (another node, another number type, a missing
// value, an error), the subscript is evaluated again through the general path,
// which gives the result or the error with its usual chaining.

// The operator classes and the kinds involved, read from their modules once
// those are loaded (they import this module, so they cannot be bound at exec).
struct OperatorClasses {
    PyTypeObject* multiple = nullptr;  // MultipleOperator
    PyObject* add = nullptr;           // MultipleOpeKind.ADD
    PyObject* mul = nullptr;           // MultipleOpeKind.MUL
    PyTypeObject* dyadic = nullptr;    // DyadicOperator
    PyObject* mod = nullptr;           // DyadicOpeKind.MOD
};
OperatorClasses g_ops;

// Class `cls` and member `member` of kind `kind` from the loaded module
// `modname` (new references), or false when the module is not loaded yet.
bool read_operator(const char* modname, const char* cls, const char* kind, const char* member,
                   PyObject** cls_out, PyObject** member_out) {
    Ref name = Ref::steal(PyUnicode_FromString(modname));
    if (!name) return false;
    Ref mod = Ref::steal(PyImport_GetModule(name.get()));
    if (!mod) return false;
    Ref c = Ref::steal(PyObject_GetAttrString(mod.get(), cls));
    if (!c || !PyType_Check(c.get())) return false;
    Ref k = Ref::steal(PyObject_GetAttrString(mod.get(), kind));
    if (!k) return false;
    Ref m = Ref::steal(PyObject_GetAttrString(k.get(), member));
    if (!m) return false;
    *cls_out = c.release();
    *member_out = m.release();
    return true;
}

void bind_operator_classes() {
    PyObject *err_type, *err_value, *err_tb;
    PyErr_Fetch(&err_type, &err_value, &err_tb);
    if (!g_ops.multiple) {
        PyObject *cls = nullptr, *add = nullptr;
        if (read_operator(MODULE_PREFIX "variadic_operator", "MultipleOperator", "MultipleOpeKind",
                          "ADD", &cls, &add)) {
            Ref k = kvx::import_attr(MODULE_PREFIX "variadic_operator", "MultipleOpeKind");
            Ref mul = k ? Ref::steal(PyObject_GetAttrString(k.get(), "MUL")) : Ref();
            if (mul) {
                g_ops.mul = mul.release();
                g_ops.add = add;
                g_ops.multiple = (PyTypeObject*)cls;
            } else {
                Py_DECREF(cls);
                Py_DECREF(add);
            }
        }
    }
    if (!g_ops.dyadic) {
        PyObject *cls = nullptr, *mod = nullptr;
        if (read_operator(MODULE_PREFIX "dyadic_operator", "DyadicOperator", "DyadicOpeKind", "MOD",
                          &cls, &mod)) {
            g_ops.mod = mod;
            g_ops.dyadic = (PyTypeObject*)cls;
        }
    }
    PyErr_Clear();
    PyErr_Restore(err_type, err_value, err_tb);
}

inline bool plain_number(PyObject* v) { return PyLong_CheckExact(v) || PyFloat_CheckExact(v); }

// a + b, a * b or a % b (the binary function given), with the native paths
// of the number kernel for exact ints and floats.
inline PyObject* int_or_generic(binaryfunc op, PyObject* a, PyObject* b) {
    if (op == PyNumber_Add) return kvx::num_add(a, b);
    if (op == PyNumber_Multiply) return kvx::num_mul(a, b);
    return kvx::num_rem(a, b);
}

// A scalar Placeholder's value is a numpy scalar (a 0-d array read with
// arr[()]); the general path computes with it through numpy. Here it is held
// as the exact int or float of the same value, tagged with the numpy type
// that the general path's values have, and combined only where numpy's
// result has exactly that value and raises no floating-point flag or error:
// int64 without overflow, float64 with finite values. Anything else declines.
enum class Origin { plain, np_int64, np_float64, np_bool };

struct QuickValue {
    Ref value;  // exact int or float
    Origin origin = Origin::plain;
    explicit operator bool() const { return bool(value); }
};

// arr[()] of an exact ndarray `arr` as placeholder_value holds it, read by
// scalar_item: an int64 or a finite float64. Nothing, with no error set, for
// anything else; placeholder_value then reads through get_value.
QuickValue scalar_array_value(PyObject* arr) {
    QuickValue q;
    bool is_float;
    q.value = Ref::steal(scalar_item(arr, &is_float));
    q.origin = is_float ? Origin::np_float64 : Origin::np_int64;
    if (q.value && is_float && !std::isfinite(PyFloat_AS_DOUBLE(q.value.get()))) q.value = Ref();
    return q;
}

// The value of the scalar Placeholder `node` (exact type), as the general
// path reads it (instance_values.get_value(name, ())), when the look-up runs
// no code of the caller's (exact dicts, an exact ndarray) and the value is an
// exact int or float, a numpy int64, a finite float64 or a numpy bool.
QuickValue placeholder_value(PyObject* node, PyObject* iv) {
    PyObject* name = slot(node, kName);
    PyObject* data = nullptr;
    if (name && data_kind(iv, name, &data) == DataKind::kDense) {
        QuickValue q = scalar_array_value(data);
        if (q) return q;
    }
    auto* ivo = reinterpret_cast<KvxInstanceValuesObject*>(iv);
    if (!name || !PyUnicode_CheckExact(name) || !ivo->tensor_data ||
        !PyDict_CheckExact(ivo->tensor_data) || !ivo->jagged_data ||
        !PyDict_CheckExact(ivo->jagged_data) || !bind_numpy())
        return QuickValue();
    PyObject* arr = PyDict_GetItemWithError(ivo->tensor_data, name);
    if (!arr && PyErr_Occurred()) {
        PyErr_Clear();
        return QuickValue();
    }
    if (arr && Py_TYPE(arr) != g_np.ndarray) return QuickValue();
    Ref v = Ref::steal(g_iv->get_value(iv, name, g_empty_tuple));
    if (!v) {
        PyErr_Clear();
        return QuickValue();
    }
    PyObject* o = v.get();
    QuickValue q;
    if (plain_number(o)) {
        q.value = std::move(v);
    } else if (Py_TYPE(o) == g_np.int64) {
        q.value = Ref::steal(PyNumber_Index(o));
        q.origin = Origin::np_int64;
    } else if (Py_TYPE(o) == g_np.float64 && PyFloat_Check(o) &&
               std::isfinite(PyFloat_AS_DOUBLE(o))) {
        q.value = Ref::steal(PyFloat_FromDouble(PyFloat_AS_DOUBLE(o)));
        q.origin = Origin::np_float64;
    } else if (o == g_np.true_ || o == g_np.false_) {
        q.value = Ref::steal(PyLong_FromLong(o == g_np.true_ ? 1 : 0));
        q.origin = Origin::np_bool;
    }
    if (!q.value) PyErr_Clear();
    return q;
}

// a + b, a * b or a % b where at least one side came from numpy: the value
// numpy gives (int64 when both are integral, else float64; a numpy bool
// counts as an int64 next to anything but another bool), or nothing where
// numpy would overflow, warn, raise or round differently.
QuickValue numpy_combine(binaryfunc op, const QuickValue& a, const QuickValue& b) {
    if (a.origin == Origin::np_bool && b.origin == Origin::np_bool) return QuickValue();
    PyObject* x = a.value.get();
    PyObject* y = b.value.get();
    QuickValue r;
    if (PyLong_CheckExact(x) && PyLong_CheckExact(y)) {
        int ox = 0, oy = 0;
        long long u = PyLong_AsLongLongAndOverflow(x, &ox);
        long long w = PyLong_AsLongLongAndOverflow(y, &oy);
        if (ox || oy || PyErr_Occurred()) {
            PyErr_Clear();
            return QuickValue();
        }
        long long res;
        if (op == PyNumber_Add) {
            if (__builtin_add_overflow(u, w, &res)) return QuickValue();
        } else if (op == PyNumber_Multiply) {
            if (__builtin_mul_overflow(u, w, &res)) return QuickValue();
        } else {
            if (w == 0 || (w == -1 && u == LLONG_MIN)) return QuickValue();
            res = u % w;
            if (res != 0 && ((res < 0) != (w < 0))) res += w;  // the divisor's sign
        }
        r.value = Ref::steal(PyLong_FromLongLong(res));
        r.origin = Origin::np_int64;
    } else {
        double u, w;
        if (!kvx::plain_double(x, &u) || !kvx::plain_double(y, &w) || !std::isfinite(u) ||
            !std::isfinite(w))
            return QuickValue();
        double res;
        if (op == PyNumber_Add) {
            res = u + w;
        } else if (op == PyNumber_Multiply) {
            res = u * w;
            // an underflow (a tiny inexact product) is a flag numpy may report
            if (std::fabs(res) < DBL_MIN && u != 0.0 && w != 0.0) return QuickValue();
        } else {
            if (w == 0.0) return QuickValue();
            res = kvx::float_rem(u, w);
        }
        if (!std::isfinite(res)) return QuickValue();
        r.value = Ref::steal(PyFloat_FromDouble(res));
        r.origin = Origin::np_float64;
    }
    if (!r.value) PyErr_Clear();
    return r;
}

// The two operands combined: exact ints and floats by the interpreter's
// operation, numpy values by numpy's.
QuickValue quick_combine(binaryfunc op, const QuickValue& a, const QuickValue& b) {
    if (a.origin != Origin::plain || b.origin != Origin::plain) return numpy_combine(op, a, b);
    QuickValue r;
    r.value = Ref::steal(int_or_generic(op, a.value.get(), b.value.get()));
    if (!r.value) {
        PyErr_Clear();
    } else if (!plain_number(r.value.get())) {
        r.value = Ref();
    }
    return r;
}

// Owned references collected before the tuple is built; what is not taken
// is released.
struct ItemBuffer {
    PyObject* small[8];
    std::vector<PyObject*> big;
    Py_ssize_t n = 0;
    void push(PyObject* o) {
        if (n < 8) {
            small[n] = o;
        } else {
            if (n == 8) big.assign(small, small + 8);
            big.push_back(o);
        }
        ++n;
    }
    PyObject*& at(Py_ssize_t i) { return n <= 8 ? small[i] : big[(size_t)i]; }
    PyObject* const* data() const { return n <= 8 ? small : big.data(); }
    PyObject* take(Py_ssize_t i) {
        PyObject* o = at(i);
        at(i) = nullptr;
        return o;
    }
    __attribute__((always_inline)) ~ItemBuffer() {
        for (Py_ssize_t i = 0; i < n; ++i) Py_XDECREF(at(i));
    }
};

// The tuple of the items (taken over).
PyObject* items_tuple(ItemBuffer& items) {
    if (items.n == 0) return kvx::newref(g_empty_tuple);
    PyObject* tup = PyTuple_New(items.n);
    if (!tup) return nullptr;
    for (Py_ssize_t i = 0; i < items.n; ++i) PyTuple_SET_ITEM(tup, i, items.take(i));
    return tup;
}

// The constant of `node` (an exact int or float, with the numpy type the
// general path's value would have), or nothing with no error set when this
// shortcut does not apply. `iv` is an exact InstanceValues.
QuickValue quick_constant(PyObject* node, PyObject* iv, int depth) {
    QuickValue q;
    if (depth > 16) return q;
    PyTypeObject* tp = Py_TYPE(node);
    if (tp == g_element_type) {
        PyObject* name = slot(node, kName);
        PyObject* indices = reinterpret_cast<KvxInstanceValuesObject*>(iv)->indices;
        if (!name || !indices || !PyDict_CheckExact(indices)) return q;
        PyObject* v = element_lookup(indices, name);
        if (!v) {
            PyErr_Clear();
            return q;
        }
        if (plain_number(v)) q.value = Ref::borrow(v);
        return q;
    }
    if (tp == g_node->number_type) {
        PyObject* v = reinterpret_cast<NodeObject<1>*>(node)->f[0];
        if (v && plain_number(v)) q.value = Ref::borrow(v);
        return q;
    }
    if (tp == g_placeholder_type) return placeholder_value(node, iv);
    if (tp == g_arraylength_type) {
        // The length of a placeholder's axis, or of a row of it such as
        // S[j].len_at(0), with the subscripts as the general path's
        // subscript_tuple finds them where each is one of the constants here,
        // converted to int. Dense data through get_length; jagged data only
        // where the row is reached through exact lists (no code of the
        // caller's runs: the general path may have to read again).
        PyObject* array = slot(node, kArray);
        PyObject* axis = slot(node, kAxis);
        if (!array || !axis) return q;
        PyObject* subs = nullptr;
        if (Py_TYPE(array) == g_subscript_type) {
            subs = slot(array, kSubscripts);
            array = slot(array, kVariable);
            if (!subs || !array || !PyList_CheckExact(subs)) return q;
        }
        if (Py_TYPE(array) != g_placeholder_type) return q;
        PyObject* name = slot(array, kName);
        PyObject* data = nullptr;
        DataKind where = name ? data_kind(iv, name, &data) : DataKind::kOther;
        if (where == DataKind::kOther) return q;
        Ref keep_name = Ref::borrow(name);
        const Py_ssize_t n = subs ? PyList_GET_SIZE(subs) : 0;
        ItemBuffer items;  // the subscripts; a tuple is made only where one is read
        for (Py_ssize_t i = 0; i < n; ++i) {
            QuickValue c = quick_constant(PyList_GET_ITEM(subs, i), iv, depth + 1);
            if (!c) return c;
            Ref entry = to_int(std::move(c.value));
            if (!entry) {
                PyErr_Clear();
                return q;
            }
            items.push(entry.release());
        }
        if (where == DataKind::kJagged) {
            // get_length of jagged data: axis 0 only, the length of the list
            // reached (an exact int axis runs no code).
            int overflow = 0;
            if (!PyLong_CheckExact(axis) || PyLong_AsLongAndOverflow(axis, &overflow) != 0 ||
                overflow)
                return q;
            PyObject* row = jagged_entry(data, items.data(), n);
            if (!row || !PyList_CheckExact(row)) return q;
            // a list's length fits a long: the int made as for any long (a
            // short row's length is the interpreter's own small int)
            q.value = Ref::steal(PyLong_FromLong((long)PyList_GET_SIZE(row)));
            if (!q.value) PyErr_Clear();
            return q;
        }
        Ref tup = Ref::steal(items_tuple(items));
        if (!tup) {
            PyErr_Clear();
            return q;
        }
        if (n > 0 && PyLong_CheckExact(axis)) {
            // get_length of a dense row, arr[subscripts].shape[axis]: for
            // integer subscripts within their axes (a negative one counting
            // from the end, as numpy's indexing does) the view's shape is the
            // rest of the array's shape, read here without making the view.
            Ref shape = Ref::steal(PyObject_GetAttr(data, s_shape));
            if (!shape || !PyTuple_CheckExact(shape.get())) {
                PyErr_Clear();
                return q;
            }
            const Py_ssize_t ndim = PyTuple_GET_SIZE(shape.get());
            if (n > ndim) return q;
            for (Py_ssize_t i = 0; i < n; ++i) {
                PyObject* dim = PyTuple_GET_ITEM(shape.get(), i);
                PyObject* sub = PyTuple_GET_ITEM(tup.get(), i);
                int o1 = 0, o2 = 0;
                long d = PyLong_CheckExact(dim) ? PyLong_AsLongAndOverflow(dim, &o1) : -1;
                long k = PyLong_AsLongAndOverflow(sub, &o2);  // to_int made it an exact int
                if (o1 || o2 || d < 0 || k < -d || k >= d || PyErr_Occurred()) {
                    PyErr_Clear();
                    return q;
                }
            }
            int overflow = 0;
            long ax = PyLong_AsLongAndOverflow(axis, &overflow);
            const Py_ssize_t rest = ndim - n;
            if (overflow || ax < -rest || ax >= rest) return q;  // the view's shape[axis] fails
            PyObject* len = PyTuple_GET_ITEM(shape.get(), n + (ax < 0 ? ax + rest : ax));
            if (!PyLong_CheckExact(len)) return q;
            q.value = Ref::borrow(len);
            return q;
        }
        if (n == 0 && PyLong_CheckExact(axis)) {
            // get_length's own reading of a whole array's first axis: len(arr)
            int overflow = 0;
            if (PyLong_AsLongAndOverflow(axis, &overflow) == 0 && !overflow) {
                Py_ssize_t size = PyObject_Size(data);
                if (size >= 0) {
                    q.value = Ref::steal(PyLong_FromSsize_t(size));
                    if (q.value) return q;
                }
                PyErr_Clear();  // no axis at all: get_length's other reading
            }
        }
        Ref len = Ref::steal(g_iv->get_length(iv, name, tup.get(), axis));
        if (!len) {
            PyErr_Clear();
            return q;
        }
        if (plain_number(len.get())) q.value = std::move(len);
        return q;
    }
    if (!g_ops.multiple || !g_ops.dyadic) bind_operator_classes();
    if (g_ops.multiple && tp == g_ops.multiple) {
        // fields: operands, kind
        PyObject* operands = reinterpret_cast<NodeObject<2>*>(node)->f[0];
        PyObject* kind = reinterpret_cast<NodeObject<2>*>(node)->f[1];
        if (!operands || !PyList_CheckExact(operands) || !kind) return q;
        binaryfunc op;
        if (kind == g_ops.add)
            op = PyNumber_Add;
        else if (kind == g_ops.mul)
            op = PyNumber_Multiply;
        else
            return q;
        Py_ssize_t n = PyList_GET_SIZE(operands);
        if (n == 0) return q;
        q = quick_constant(PyList_GET_ITEM(operands, 0), iv, depth + 1);
        for (Py_ssize_t i = 1; q && i < n; ++i) {
            QuickValue c = quick_constant(PyList_GET_ITEM(operands, i), iv, depth + 1);
            if (!c) return c;
            q = quick_combine(op, q, c);
        }
        return q;
    }
    if (g_ops.dyadic && tp == g_ops.dyadic) {
        // fields: left, right, kind
        PyObject* left = reinterpret_cast<NodeObject<3>*>(node)->f[0];
        PyObject* right = reinterpret_cast<NodeObject<3>*>(node)->f[1];
        PyObject* kind = reinterpret_cast<NodeObject<3>*>(node)->f[2];
        if (!left || !right || kind != g_ops.mod) return q;
        QuickValue l = quick_constant(left, iv, depth + 1);
        if (!l) return l;
        QuickValue r = quick_constant(right, iv, depth + 1);
        if (!r) return r;
        return quick_combine(PyNumber_Remainder, l, r);
    }
    return q;
}

// child.substitute(var_map, instance_values).constant for the bounds of an
// element's values (its start and end): read directly where the bound is a
// leaf that quick_constant reads (a Number, an Element, a scalar Placeholder,
// an ArrayLength such as the length of a jagged row) and the level the
// general path enters for it is there. The value may stand for a numpy
// scalar of the same value: the caller converts it to int either way.
Ref bound_constant(PyObject* child, PyObject* var_map, PyObject* iv) {
    PyTypeObject* tp = Py_TYPE(child);
    if (is_exact_iv(iv) &&
        (tp == g_element_type || tp == g_node->number_type || tp == g_placeholder_type ||
         tp == g_arraylength_type) &&
        headroom(1)) {
        QuickValue c = quick_constant(child, iv, 0);
        if (c) return std::move(c.value);
    }
    return substituted_constant(child, var_map, iv);
}

// One entry of the subscript tuple: the subscript's constant, an exact int
// kept, anything else through integer conversion.
Ref subscript_entry(PyObject* sub, PyObject* var_map, PyObject* iv) {
    if (Py_TYPE(sub) == g_element_type) {
        // What Element.substitute(...).constant gives, without the polynomial.
        Ref v = element_value(sub, iv);
        if (!v) {
            // The chaining of the public `substitute` of a numeric node.
            chain_node_error(sub, g_subst_error, g_subst_error);
            return Ref();
        }
        return to_int(std::move(v));
    }
    if (is_exact_iv(iv)) {
        QuickValue c = quick_constant(sub, iv, 0);
        if (c) return to_int(std::move(c.value));
    }
    return to_int(substituted_constant(sub, var_map, iv));
}

// A float's value as integral_value below reads it.
inline __attribute__((always_inline)) bool integral_double(double d, long* out, bool* flt) {
    if (!(d >= -kvx::kExactDoubleLimit && d <= kvx::kExactDoubleLimit)) return false;
    const long l = (long)d;  // within the range: integral exactly where converting back gives d
    if ((double)l != d) return false;
    *out = l;
    *flt = true;
    return true;
}

// The value of subscript `node` as a long, where it is made of integral
// numbers only: an exact Element or Number holding an exact int or an exact
// float with an integral value, ArrayLength of a Placeholder, an entry of a
// Placeholder's data (data_entry_long), and sums,
// products and remainders of these. `*flt` tells whether the general path's
// value is a float (any float operand makes the result one); a float result is
// kept within 2^53, where float arithmetic on integral values is exact and so
// equals the long arithmetic done here (a remainder takes the divisor's sign
// in both). False, with no error set, when anything else turns up, a step
// leaves that range or divides by zero; then quick_constant and the general
// path take over. Like quick_constant, it has no effects. `iv` is an exact
// InstanceValues.
inline __attribute__((always_inline)) bool integral_value(PyObject* v, long* out, bool* flt) {
    if (PyLong_CheckExact(v)) {
        *flt = false;
        return kvx::small_long(v, out);
    }
    return PyFloat_CheckExact(v) && integral_double(PyFloat_AS_DOUBLE(v), out, flt);
}

// An exact Element's or Number's value as quick_long reads it (`tp` is the
// node's class, one of those two), without a call of its own: most operands
// of a subscript such as (t + 1) % n are such leaves.
inline __attribute__((always_inline)) bool leaf_long(PyObject* node, PyTypeObject* tp,
                                                     PyObject* iv, long* out, bool* flt) {
    PyObject* v;
    if (tp == g_element_type) {
        PyObject* name = slot(node, kName);
        PyObject* indices = reinterpret_cast<KvxInstanceValuesObject*>(iv)->indices;
        if (!name || !indices || !PyDict_CheckExact(indices)) return false;
        bool fits;
        v = element_lookup_long(indices, name, out, &fits);
        if (!v) {
            PyErr_Clear();
            return false;
        }
        if (fits) {
            *flt = false;
            return true;
        }
    } else {
        v = reinterpret_cast<NodeObject<1>*>(node)->f[0];
        if (!v) return false;
    }
    return integral_value(v, out, flt);
}

// len(arr) for ArrayLength `node` of axis 0 of a whole placeholder held as
// an exact ndarray: the value quick_constant reads there (get_length's own
// reading of a whole array's first axis), as a long. False, with nothing
// done and no error set, anywhere else (quick_constant then decides).
bool whole_array_length(PyObject* node, PyObject* iv, long* out) {
    PyObject* array = slot(node, kArray);
    PyObject* axis = slot(node, kAxis);
    long ax;
    if (!array || !axis || Py_TYPE(array) != g_placeholder_type || !PyLong_CheckExact(axis) ||
        (axis != kvx::int_object(0) && (!kvx::small_long(axis, &ax) || ax != 0)))
        return false;
    PyObject* name = slot(array, kName);
    PyObject* data = nullptr;
    if (!name || data_kind(iv, name, &data) != DataKind::kDense) return false;
    Py_ssize_t size = PyObject_Size(data);
    if (size < 0) {
        PyErr_Clear();
        return false;
    }
    *out = (long)size;
    return true;
}

inline bool float_exact(long v) { return v >= -kvx::kExactDoubleLimit && v <= kvx::kExactDoubleLimit; }

bool quick_long(PyObject* node, PyObject* iv, int depth, long* out, bool* flt);

// An operand of a sum, product or remainder at `depth`: a leaf read in place,
// anything else by quick_long.
inline __attribute__((always_inline)) bool leaf_operand_long(PyObject* node, PyObject* iv,
                                                             int depth, long* out, bool* flt) {
    PyTypeObject* tp = Py_TYPE(node);
    if (depth <= 16 && (tp == g_element_type || tp == g_node->number_type))
        return leaf_long(node, tp, iv, out, flt);
    return quick_long(node, iv, depth, out, flt);
}

// The sum or product `node` (an exact MultipleOperator) at `depth`, as
// quick_long computes it: its operands in order (one level down), combined
// as longs.
inline __attribute__((always_inline)) bool multiple_long(PyObject* node, PyObject* iv, int depth,
                                                         long* out, bool* flt) {
    PyObject* operands = reinterpret_cast<NodeObject<2>*>(node)->f[0];
    PyObject* kind = reinterpret_cast<NodeObject<2>*>(node)->f[1];
    if (!operands || !PyList_CheckExact(operands) || PyList_GET_SIZE(operands) == 0 ||
        (kind != g_ops.add && kind != g_ops.mul))
        return false;
    long a, b;
    bool fa, fb;
    if (!leaf_operand_long(PyList_GET_ITEM(operands, 0), iv, depth + 1, &a, &fa)) return false;
    for (Py_ssize_t i = 1; i < PyList_GET_SIZE(operands); ++i) {
        if (!leaf_operand_long(PyList_GET_ITEM(operands, i), iv, depth + 1, &b, &fb)) return false;
        // an int meeting a float is converted to it: exactly only up to 2^53
        if ((fa || fb) && (!float_exact(a) || !float_exact(b))) return false;
        if (kind == g_ops.add ? __builtin_add_overflow(a, b, &a) : __builtin_mul_overflow(a, b, &a))
            return false;
        fa = fa || fb;
        if (fa && !float_exact(a)) return false;
    }
    *out = a;
    *flt = fa;
    return true;
}

// The 8 bytes of an int64 or float64 entry (*is_float) read in place, as
// integral_value reads the number item() gives for it.
inline bool entry_long(int64_t bits, bool is_float, long* out, bool* flt) {
    if (!is_float) {
        *out = (long)bits;
        *flt = false;
        return true;
    }
    double d;
    memcpy(&d, &bits, 8);
    return integral_double(d, out, flt);
}

// The scalar Placeholder `node` (exact class) as quick_long reads it: its
// value as placeholder_value reads it. numpy computes with an int64 or
// float64 as done here where no step overflows and floats stay within 2^53;
// a numpy bool does not (its sum is a logical or): it declines.
bool placeholder_long(PyObject* node, PyObject* iv, long* out, bool* flt) {
    PyObject* name = slot(node, kName);
    PyObject* data;
    bool is_float;
    if (name && data_kind(iv, name, &data) == DataKind::kDense) {
        // the int or float the scalar stands for, read in place
        int64_t bits;
        if (bind_numpy_items() && array_entry_bits(data, nullptr, 0, &bits, &is_float))
            return entry_long(bits, is_float, out, flt);
        if (PyObject* v = scalar_item(data, &is_float)) {
            Ref owned = Ref::steal(v);
            return integral_value(v, out, flt);
        }
    }
    QuickValue c = placeholder_value(node, iv);
    if (!c || c.origin == Origin::np_bool) return false;
    return integral_value(c.value.get(), out, flt);
}

bool data_entry_long(PyObject* node, PyObject* iv, int depth, long* out, bool* flt);

// An operand of a sum, product or remainder: a leaf, the length of a whole
// array or a sum or product read in place, a scalar placeholder or an entry
// of data read without quick_long's own call (what quick_long computes for
// them), anything else by quick_long.
inline __attribute__((always_inline)) bool operand_long(PyObject* node, PyObject* iv, int depth,
                                                        long* out, bool* flt) {
    PyTypeObject* tp = Py_TYPE(node);
    if (depth <= 16) {
        if (tp == g_element_type || tp == g_node->number_type)
            return leaf_long(node, tp, iv, out, flt);
        if (tp == g_arraylength_type && whole_array_length(node, iv, out)) {
            *flt = false;
            return true;
        }
        if (g_ops.multiple && tp == g_ops.multiple) return multiple_long(node, iv, depth, out, flt);
        if (tp == g_placeholder_type) return placeholder_long(node, iv, out, flt);
        if (tp == g_subscript_type) return data_entry_long(node, iv, depth, out, flt);
    }
    return quick_long(node, iv, depth, out, flt);
}

// The entry of placeholder data that subscript `node` (an exact Subscript)
// reads, such as next[t] inside x[j, next[t]], as a long: its subscripts are
// read by quick_long as integers (a float one declines), then the entry as
// the general path's get_value finds it, read afresh each time: in jagged
// data through exact lists (a negative index counting from the end, as a
// list's own indexing does) to an exact int, in an int64 or float64 array
// as the number item() gives for the scalar dense_entry would make: an int,
// or a float with an integral value (*flt).
// False, with nothing done and no error set, anywhere else.
inline __attribute__((always_inline)) bool data_entry_long_here(PyObject* node, PyObject* iv,
                                                                int depth, long* out, bool* flt) {
    constexpr Py_ssize_t kMax = 4;  // dense_entry's longest subscripts
    PyObject* var = slot(node, kVariable);
    PyObject* subs = slot(node, kSubscripts);
    if (!var || !subs || Py_TYPE(var) != g_placeholder_type || !PyList_CheckExact(subs))
        return false;
    const Py_ssize_t n = PyList_GET_SIZE(subs);
    if (n < 1 || n > kMax) return false;
    long k[kMax];
    for (Py_ssize_t i = 0; i < n; ++i) {
        bool f;
        if (!operand_long(PyList_GET_ITEM(subs, i), iv, depth + 1, &k[i], &f) || f) return false;
    }
    PyObject* name = slot(var, kName);
    PyObject* data = nullptr;
    DataKind where = name ? data_kind(iv, name, &data) : DataKind::kOther;
    if (where == DataKind::kJagged) {
        PyObject* cur = data;
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (!PyList_CheckExact(cur)) return false;
            const Py_ssize_t size = PyList_GET_SIZE(cur);
            long m = k[i] < 0 ? k[i] + size : k[i];
            if (m < 0 || m >= size) return false;
            cur = PyList_GET_ITEM(cur, m);
        }
        if (!PyLong_CheckExact(cur) || !kvx::small_long(cur, out)) return false;
        *flt = false;
        return true;
    }
    if (where != DataKind::kDense) return false;
    int64_t bits;
    bool is_float;
    if (array_entry_bits(data, k, n, &bits, &is_float)) return entry_long(bits, is_float, out, flt);
    if (g_items.layout) return false;  // item() would decline or raise alike
    Ref keep_data = Ref::borrow(data);
    Ref items[kMax];
    PyObject* ints[kMax];
    for (Py_ssize_t i = 0; i < n; ++i) {
        items[i] = Ref::steal(PyLong_FromLong(k[i]));
        if (!items[i]) {
            PyErr_Clear();
            return false;
        }
        ints[i] = items[i].get();
    }
    Ref tup = Ref::steal(int_tuple(ints, n));
    PyObject* item;
    if (!tup || dense_item(data, tup.get(), n, &is_float, &item) <= 0) {
        PyErr_Clear();  // the general path reads again and reports it
        return false;
    }
    Ref v = Ref::steal(item);
    return is_float ? PyFloat_CheckExact(item) && integral_double(PyFloat_AS_DOUBLE(item), out, flt)
                    : PyLong_CheckExact(item) && integral_value(item, out, flt);
}

bool data_entry_long(PyObject* node, PyObject* iv, int depth, long* out, bool* flt) {
    return data_entry_long_here(node, iv, depth, out, flt);
}

// The remainder `node` (an exact DyadicOperator) at `depth`, as quick_long
// computes it: a % b with the divisor's sign, where b is not zero.
inline __attribute__((always_inline)) bool remainder_long(PyObject* node, PyObject* iv, int depth,
                                                          long* out, bool* flt) {
    PyObject* left = reinterpret_cast<NodeObject<3>*>(node)->f[0];
    PyObject* right = reinterpret_cast<NodeObject<3>*>(node)->f[1];
    PyObject* kind = reinterpret_cast<NodeObject<3>*>(node)->f[2];
    long a, b;
    bool fa, fb;
    if (!left || !right || kind != g_ops.mod || !operand_long(left, iv, depth + 1, &a, &fa) ||
        !operand_long(right, iv, depth + 1, &b, &fb) || b == 0 || (b == -1 && a == LONG_MIN) ||
        ((fa || fb) && (!float_exact(a) || !float_exact(b))))
        return false;
    long r = a % b;
    if (r != 0 && ((r < 0) != (b < 0))) r += b;
    *out = r;
    *flt = fa || fb;
    return true;
}

// quick_long(node, iv, depth, ...) of a subscript, with its most common
// shapes (those of operand_long, and a remainder such as (t + 1) % n) read
// without a call of its own.
inline __attribute__((always_inline)) bool subscript_long(PyObject* node, PyObject* iv, int depth,
                                                          long* out, bool* flt) {
    if (depth <= 16 && g_ops.dyadic && Py_TYPE(node) == g_ops.dyadic)
        return remainder_long(node, iv, depth, out, flt);
    return operand_long(node, iv, depth, out, flt);
}

bool quick_long(PyObject* node, PyObject* iv, int depth, long* out, bool* flt) {
    if (depth > 16) return false;
    PyTypeObject* tp = Py_TYPE(node);
    if (tp == g_element_type || tp == g_node->number_type) return leaf_long(node, tp, iv, out, flt);
    PyObject* v = nullptr;
    Ref owned;
    if (tp == g_arraylength_type) {
        // a placeholder's or a row's length, as quick_constant reads it; the
        // first axis of a whole array without an int object
        if (whole_array_length(node, iv, out)) {
            *flt = false;
            return true;
        }
        owned = std::move(quick_constant(node, iv, depth).value);
        v = owned.get();
    } else if (tp == g_subscript_type) {
        return data_entry_long(node, iv, depth, out, flt);
    } else if (tp == g_placeholder_type) {
        return placeholder_long(node, iv, out, flt);
    } else {
        if (!g_ops.multiple || !g_ops.dyadic) bind_operator_classes();
        if (g_ops.multiple && tp == g_ops.multiple) return multiple_long(node, iv, depth, out, flt);
        if (g_ops.dyadic && tp == g_ops.dyadic) return remainder_long(node, iv, depth, out, flt);
        return false;
    }
    if (!v) {
        PyErr_Clear();
        return false;
    }
    return integral_value(v, out, flt);
}

// The items of the subscript tuple of `subs` (normally a list of nodes),
// evaluated in order, into `items`. 0, or -1 with an error set.
int subscript_items(PyObject* subs, PyObject* var_map, PyObject* iv, ItemBuffer& items) {
    Ref seq;
    if (PyList_CheckExact(subs)) {
        seq = Ref::borrow(subs);
    } else {
        seq = Ref::steal(PySequence_List(subs));
        if (!seq) return -1;
    }
    PyObject* list = seq.get();
    // The list is read by index on every step, as iterating it would.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        Ref sub = Ref::borrow(PyList_GET_ITEM(list, i));
        Ref v;
        if (is_exact_iv(iv)) {
            if (Py_TYPE(sub.get()) == g_element_type) {
                // An element holding an exact int: that very object.
                PyObject* name = slot(sub.get(), kName);
                PyObject* indices = reinterpret_cast<KvxInstanceValuesObject*>(iv)->indices;
                PyObject* found = name && indices && PyDict_CheckExact(indices)
                                      ? element_lookup(indices, name)
                                      : nullptr;
                if (found && PyLong_CheckExact(found)) v = Ref::borrow(found);
                if (!found) PyErr_Clear();  // the general path reads it again and reports it
            } else {
                // int(value) of a subscript made of integral numbers, straight from them
                long quick;
                bool flt;
                if (subscript_long(sub.get(), iv, 0, &quick, &flt)) {
                    v = Ref::steal(PyLong_FromLong(quick));
                    if (!v) return -1;
                }
            }
        }
        if (!v) v = subscript_entry(sub.get(), var_map, iv);
        if (!v) return -1;
        items.push(v.release());
    }
    return 0;
}

// The subscript tuple of `subs` (normally a list of nodes), evaluated in order.
PyObject* subscript_tuple(PyObject* subs, PyObject* var_map, PyObject* iv) {
    ItemBuffer items;
    if (subscript_items(subs, var_map, iv, items) < 0) return nullptr;
    return items_tuple(items);
}

// The subscript tuple of a leaf: built from its evaluated items when first
// needed (an entry the registry's cache knows needs none).
class SubscriptKey {
public:
    ItemBuffer items;
    // The registry's cache was asked for these items and did not know them
    // (see cached_leaf_index), with nothing run since that could register them.
    bool cache_missed = false;
    // New reference to the tuple, or null with an error set.
    PyObject* tuple() {
        if (!tup_) tup_ = Ref::steal(items_tuple(items));
        return tup_.newref();
    }
    // The items while the tuple is not built (it takes them), else null.
    PyObject* const* item_array() const { return tup_ ? nullptr : items.data(); }
    // The items as longs while the tuple is not built and all of them are
    // exact ints that fit (at most `max`).
    bool ints(long* k, int* n, int max) {
        if (tup_ || items.n > max) return false;
        for (Py_ssize_t i = 0; i < items.n; ++i) {
            PyObject* o = items.at(i);
            if (!PyLong_CheckExact(o) || !kvx::small_long(o, &k[i])) return false;
        }
        *n = (int)items.n;
        return true;
    }

private:
    Ref tup_;
};

}  // namespace
