// The polynomial kernel of substituted_form: the number rules of coefficients
// (numpy shortcuts on top of the number kernel), key storage (a snapshot of a
// map's entries with int keys unpacked), key joining and the product map. It is
// part of the substituted_form module's one translation unit, included once
// from substituted_form.cpp; the Python type and its fields live there.
#pragma once

#include "support/number.h"
#include "support/pod_array.h"
#include "support/support.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <climits>
#include <cstring>
#include <vector>

namespace {

using kvx::Ref;

PyObject* s_items = nullptr;  // interned at module exec

// ---------------------------------------------------------------------------
// Numbers
// ---------------------------------------------------------------------------
using kvx::small_double_int;
using kvx::small_long;

using kvx::num_square;

// numpy.float64 / numpy.int64, read from the numpy module the first time a
// type of numpy's is met while numpy is loaded (kept alive here; null when
// they are not what the shortcuts assume: float64 a float, int64 not an
// int), so later tests are pointer comparisons.
PyTypeObject* g_np_float64 = nullptr;
PyTypeObject* g_np_int64 = nullptr;
bool g_np_types_read = false;

// Reads them for a type `tp` named as numpy's; false when not read (yet).
bool read_np_types(PyTypeObject* tp) {
    if (std::strncmp(tp->tp_name, "numpy.", 6) != 0) return false;
    kvx::read_loaded_module("numpy", [](PyObject* numpy) {
        if (!numpy) return;
        g_np_types_read = true;
        Ref f = Ref::steal(PyObject_GetAttrString(numpy, "float64"));
        Ref i = Ref::steal(PyObject_GetAttrString(numpy, "int64"));
        if (f && PyType_Check(f.get()) && PyType_IsSubtype((PyTypeObject*)f.get(), &PyFloat_Type))
            g_np_float64 = (PyTypeObject*)f.release();
        if (i && PyType_Check(i.get()) && !PyType_IsSubtype((PyTypeObject*)i.get(), &PyLong_Type))
            g_np_int64 = (PyTypeObject*)i.release();
    });
    return g_np_types_read;
}

inline bool is_np_float64(PyTypeObject* tp) {
    if (tp == g_np_float64) return true;
    return !g_np_types_read && tp != &PyFloat_Type && read_np_types(tp) && tp == g_np_float64;
}

inline bool is_np_int64(PyTypeObject* tp) {
    if (tp == g_np_int64) return true;
    return !g_np_types_read && tp != &PyLong_Type && read_np_types(tp) && tp == g_np_int64;
}

// Whether o is an exact int of value `which` (0 or 1): the interpreter's own
// objects for 0 and 1 are told without reading their digits; any other int
// is read.
inline bool is_int_value(PyObject* o, int which) {
    if (o == kvx::int_object(which)) return true;
    if (o == kvx::int_object(1 - which)) return false;
    long v;
    return PyLong_CheckExact(o) && small_long(o, &v) && v == which;
}

inline bool is_int_one(PyObject* o) { return is_int_value(o, 1); }

// x * 1 and 1 * x, for x a numpy float64 holding a finite value or a numpy
// int64: numpy gives a new scalar of the same type and the same value (no
// rounding, no floating-point flag), so x itself stands for it. A variable's
// coefficient 1 times a numpy constant is the most frequent product of all.
// Null when this does not apply.
inline PyObject* unit_product(PyObject* a, PyObject* b) {
    PyObject* x;
    if (is_int_one(b))
        x = a;
    else if (is_int_one(a))
        x = b;
    else
        return nullptr;
    PyTypeObject* tp = Py_TYPE(x);
    if (is_np_float64(tp)) {
        if (!std::isfinite(PyFloat_AS_DOUBLE(x))) return nullptr;
    } else if (!is_np_int64(tp)) {
        return nullptr;
    }
    Py_INCREF(x);
    return x;
}

inline bool is_int_zero(PyObject* o) { return is_int_value(o, 0); }

// x * 0 for x a numpy float64 holding a finite value or a numpy int64: numpy
// gives a new float64 zero with the sign of x (no floating-point flag), or a
// new int64 zero. The first such result of each kind is kept and handed out
// again for the later ones (a constant times a variable's constant 0 is
// formed for every term of a sum). Null when this does not apply.
PyObject* g_kept_zeros[3] = {nullptr, nullptr, nullptr};  // float64 +0.0, -0.0, int64 0

inline PyObject* zero_product(PyObject* x, PyObject* zero) {
    PyObject** kept = g_kept_zeros;
    PyTypeObject* tp = Py_TYPE(x);
    int kind;
    if (is_np_float64(tp)) {
        double v = PyFloat_AS_DOUBLE(x);
        if (!std::isfinite(v)) return nullptr;
        kind = std::signbit(v) ? 1 : 0;
    } else if (is_np_int64(tp)) {
        kind = 2;
    } else {
        return nullptr;
    }
    if (kept[kind] && Py_TYPE(kept[kind]) == tp) {
        Py_INCREF(kept[kind]);
        return kept[kind];
    }
    PyObject* r = PyNumber_Multiply(x, zero);
    if (r && Py_TYPE(r) == tp &&
        (kind == 2 ? PyObject_IsTrue(r) == 0
                   : PyFloat_AS_DOUBLE(r) == 0.0 && (std::signbit(PyFloat_AS_DOUBLE(r)) ? 1 : 0) == kind)) {
        Py_INCREF(r);
        Py_XSETREF(kept[kind], r);
    }
    return r;
}

PyObject* num_mul(PyObject* a, PyObject* b) {
    if (PyObject* same = unit_product(a, b)) return same;
    if (is_int_zero(b)) {
        if (PyObject* z = zero_product(a, b)) return z;
        if (PyErr_Occurred()) return nullptr;
    }
    return kvx::num_mul(a, b);
}

// Whether `o` is a zero that a numpy float64 absorbs: the int 0, or a plain
// or numpy float64 +0.0.
inline bool absorbed_zero(PyObject* o) {
    if (is_int_zero(o)) return true;
    PyTypeObject* tp = Py_TYPE(o);
    if (tp != &PyFloat_Type && !is_np_float64(tp)) return false;
    double v = PyFloat_AS_DOUBLE(o);
    return v == 0.0 && !std::signbit(v);
}

// Whether `o` is a numpy int64 zero.
inline bool is_int64_zero(PyObject* o) {
    return o == g_kept_zeros[2] || (is_np_int64(Py_TYPE(o)) && PyObject_IsTrue(o) == 0);
}

// x + 0 and 0 + x, for x a numpy float64 holding a finite value other than
// -0.0, the zero being the int 0 or a (plain or numpy) float64 +0.0, or for x
// a numpy int64, the zero being the int 0 or an int64 zero: numpy gives a new
// scalar of the type and value of x (no rounding, no flag), so x itself
// stands for it. A sum's constant gathers the zero constant of every term.
// Null when this does not apply.
inline PyObject* zero_sum(PyObject* a, PyObject* b) {
    if (PyLong_CheckExact(a) && PyLong_CheckExact(b)) return nullptr;
    PyObject* x;
    if (absorbed_zero(b))
        x = a;
    else if (absorbed_zero(a))
        x = b;
    else if (is_np_int64(Py_TYPE(a)) && is_int64_zero(b))
        x = a;
    else if (is_np_int64(Py_TYPE(b)) && is_int64_zero(a))
        x = b;
    else
        return nullptr;
    PyTypeObject* tp = Py_TYPE(x);
    if (tp == g_np_int64) {
        // an int64 absorbs only the int 0 and int64 zeros, not a float's
        PyObject* z = x == a ? b : a;
        if (!is_int_zero(z) && Py_TYPE(z) != tp) return nullptr;
        Py_INCREF(x);
        return x;
    }
    if (!is_np_float64(tp)) return nullptr;  // a float subclass
    if (Py_TYPE(x == a ? b : a) == g_np_int64) return nullptr;
    double v = PyFloat_AS_DOUBLE(x);
    if (!std::isfinite(v) || (v == 0.0 && std::signbit(v))) return nullptr;
    Py_INCREF(x);
    return x;
}

PyObject* num_add(PyObject* a, PyObject* b) {
    if (PyObject* same = zero_sum(a, b)) return same;
    return kvx::num_add(a, b);
}

// (2 * a) * b, the integer 2 first.
PyObject* twice_product(PyObject* two, PyObject* a, PyObject* b) {
    if (PyFloat_CheckExact(a)) {
        // 2 * a is exact in doubles (an overflow gives inf, as the interpreter's does).
        double x = 2.0 * PyFloat_AS_DOUBLE(a), y;
        if (PyFloat_CheckExact(b)) return PyFloat_FromDouble(x * PyFloat_AS_DOUBLE(b));
        if (PyLong_CheckExact(b) && small_double_int(b, &y)) return PyFloat_FromDouble(x * y);
    }
    Ref t = Ref::steal(num_mul(two, a));
    if (!t) return nullptr;
    return num_mul(t.get(), b);
}

// True when `tp` is exactly one of numpy's scalar types of real or complex
// numbers (bool, the sized integers, the floats and complexes). numpy is not
// imported for this: a type whose name says numpy is checked once against the
// attribute of the loaded numpy module and then remembered (kept alive, so
// the pointer cannot be reused by another type).
bool is_numpy_number_type(PyTypeObject* tp) {
    static PyTypeObject* known[32];
    static int nknown = 0;
    for (int i = 0; i < nknown; ++i)
        if (known[i] == tp) return true;
    const char* name = tp->tp_name;
    if (std::strncmp(name, "numpy.", 6) != 0 || nknown == 32) return false;
    static const char* const kNames[] = {
        "bool",   "bool_",   "int8",    "int16",      "int32",     "int64",      "uint8",
        "uint16", "uint32",  "uint64",  "longlong",   "ulonglong", "float16",    "float32",
        "float64", "longdouble", "complex64", "complex128", "clongdouble", nullptr};
    const char* short_name = name + 6;
    bool listed = false;
    for (const char* const* n = kNames; *n; ++n)
        if (std::strcmp(*n, short_name) == 0) listed = true;
    if (!listed) return false;
    PyObject* err_type, *err_value, *err_tb;
    PyErr_Fetch(&err_type, &err_value, &err_tb);
    bool found = false;
    Ref numpy_name = Ref::steal(PyUnicode_FromString("numpy"));
    Ref numpy = numpy_name ? Ref::steal(PyImport_GetModule(numpy_name.get())) : Ref();
    if (numpy) {
        Ref attr = Ref::steal(PyObject_GetAttrString(numpy.get(), short_name));
        found = attr.get() == (PyObject*)tp;
    }
    PyErr_Clear();
    PyErr_Restore(err_type, err_value, err_tb);
    if (found) {
        Py_INCREF(tp);
        known[nknown++] = tp;
    }
    return found;
}

// Truth of `c != 0.0` (the comparison, then the truth value of its result).
// Returns 1, 0, or -1 with an error set.
int differs_from_zero(PyObject* c) {
    if (PyFloat_CheckExact(c)) return PyFloat_AS_DOUBLE(c) != 0.0;
    if (PyLong_CheckExact(c)) {
        if (c == kvx::int_object(0)) return 0;
        long v;
        if (small_long(c, &v)) return v != 0;
        return 1;  // too large for a long, so not zero
    }
    // A numpy number compares with 0.0 in its own type, where only zero is
    // equal to it (NaN differs): the comparison's truth is the number's own
    // truth, which numpy gives without building a comparison result.
    if (is_numpy_number_type(Py_TYPE(c))) return PyObject_IsTrue(c);
    Ref zero = Ref::steal(PyFloat_FromDouble(0.0));
    if (!zero) return -1;
    Ref r = Ref::steal(PyObject_RichCompare(c, zero.get(), Py_NE));
    if (!r) return -1;
    return PyObject_IsTrue(r.get());
}

// Truth of `a > b`. Returns 1, 0, or -1 with an error set.
int greater_than(PyObject* a, PyObject* b) {
    if (a == b && PyLong_CheckExact(a)) return 0;  // an int is not greater than itself
    long x, y;
    if (PyLong_CheckExact(a) && PyLong_CheckExact(b) && small_long(a, &x) && small_long(b, &y))
        return x > y;
    Ref r = Ref::steal(PyObject_RichCompare(a, b, Py_GT));
    if (!r) return -1;
    return PyObject_IsTrue(r.get());
}

// ---------------------------------------------------------------------------
// Maps
// ---------------------------------------------------------------------------
// Unpacks one item of `items()` into its two parts (new references).
bool unpack_pair(PyObject* item, Ref* k, Ref* v) {
    if (PyTuple_CheckExact(item) && PyTuple_GET_SIZE(item) == 2) {
        *k = Ref::borrow(PyTuple_GET_ITEM(item, 0));
        *v = Ref::borrow(PyTuple_GET_ITEM(item, 1));
        return true;
    }
    Ref it = Ref::steal(PyObject_GetIter(item));
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                         Py_TYPE(item)->tp_name);
        }
        return false;
    }
    Ref parts[3];
    Py_ssize_t got = 0;
    for (; got < 3; ++got) {
        parts[got] = Ref::steal(PyIter_Next(it.get()));
        if (!parts[got]) break;
    }
    if (PyErr_Occurred()) return false;
    if (got < 2) {
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", got);
        return false;
    }
    if (got > 2) {
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        return false;
    }
    *k = std::move(parts[0]);
    *v = std::move(parts[1]);
    return true;
}

// A snapshot of a map's entries in the map's order (holding a reference to
// every key and value), with each key described for fast joining: a key that
// is an exact tuple of ints that fit in a long keeps its values (and whether
// they are already ascending).
class Entries {
public:
    Entries() = default;
    Entries(const Entries&) = delete;
    Entries& operator=(const Entries&) = delete;
    ~Entries() {
        for (std::size_t i = 0; i < items_.size(); ++i) {
            Py_DECREF(items_[i].key);
            Py_DECREF(items_[i].value);
        }
    }

    Py_ssize_t size() const { return static_cast<Py_ssize_t>(items_.size()); }
    PyObject* key(Py_ssize_t i) const { return items_[i].key; }
    PyObject* value(Py_ssize_t i) const { return items_[i].value; }
    Py_ssize_t off(Py_ssize_t i) const { return items_[i].off; }  // -1: a generic key
    bool asc(Py_ssize_t i) const { return items_[i].asc; }
    const long* ints() const { return ints_.data(); }
    // Read from a dict, so no key occurs twice.
    bool unique() const { return unique_; }

    // Reads every entry of `map`: an exact dict directly, any other object
    // through its items().
    bool load(PyObject* map, bool with_keys) {
        if (PyDict_CheckExact(map)) {
            unique_ = true;
            if (!items_.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(map)))) return false;
            PyObject *k, *v;
            Py_ssize_t pos = 0;
            while (PyDict_Next(map, &pos, &k, &v)) {
                if (!append(k, v, with_keys)) return false;
            }
            return true;
        }
        Ref items = Ref::steal(PyObject_CallMethodNoArgs(map, s_items));
        if (!items) return false;
        Ref it = Ref::steal(PyObject_GetIter(items.get()));
        if (!it) return false;
        while (true) {
            Ref item = Ref::steal(PyIter_Next(it.get()));
            if (!item) break;
            Ref k, v;
            if (!unpack_pair(item.get(), &k, &v) || !append(k.get(), v.get(), with_keys)) return false;
        }
        return !PyErr_Occurred();
    }

private:
    struct Item {
        PyObject* key;
        PyObject* value;
        Py_ssize_t off;
        bool asc;
    };

    bool append(PyObject* k, PyObject* v, bool with_keys) {
        Item item{k, v, -1, false};
        if ((with_keys && !describe(k, &item)) || !items_.push(item)) return false;
        Py_INCREF(k);
        Py_INCREF(v);
        return true;
    }

    // false with MemoryError set.
    bool describe(PyObject* key, Item* item) {
        if (!PyTuple_CheckExact(key)) return true;
        Py_ssize_t n = PyTuple_GET_SIZE(key);
        std::size_t start = ints_.size();
        bool ascending = true;
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* e = PyTuple_GET_ITEM(key, i);
            long v;
            if (!PyLong_CheckExact(e) || !small_long(e, &v)) {
                ints_.truncate(start);
                return true;
            }
            if (i > 0 && ints_.back() > v) ascending = false;
            if (!ints_.push(v)) return false;
        }
        item->off = static_cast<Py_ssize_t>(start);
        item->asc = ascending;
        return true;
    }

    kvx::PodArray<Item, 8> items_;
    kvx::PodArray<long, 16> ints_;
    bool unique_ = false;
};

// The tuple of the elements of key a followed by those of key b, sorted
// ascending (stable, as `tuple(sorted(a + b))`).
PyObject* join_keys(const Entries& A, Py_ssize_t i, const Entries& B, Py_ssize_t j) {
    PyObject* ka = A.key(i);
    PyObject* kb = B.key(j);
    Py_ssize_t oa = A.off(i), ob = B.off(j);
    if (oa >= 0 && ob >= 0) {
        Py_ssize_t na = PyTuple_GET_SIZE(ka), nb = PyTuple_GET_SIZE(kb), n = na + nb;
        const long* va = A.ints() + oa;
        const long* vb = B.ints() + ob;
        PyObject* t = PyTuple_New(n);
        if (!t) return nullptr;
        // A tuple of ints can never be part of a cycle: leave it out of the
        // collector's young generation, as the collector itself would.
        PyObject_GC_UnTrack(t);
        if (A.asc(i) && B.asc(j)) {
            // Merge of two ascending runs; on ties the element of a comes first.
            Py_ssize_t x = 0, y = 0, z = 0;
            while (x < na && y < nb) {
                PyObject* e;
                if (vb[y] < va[x]) e = PyTuple_GET_ITEM(kb, y++);
                else e = PyTuple_GET_ITEM(ka, x++);
                Py_INCREF(e);
                PyTuple_SET_ITEM(t, z++, e);
            }
            while (x < na) {
                PyObject* e = PyTuple_GET_ITEM(ka, x++);
                Py_INCREF(e);
                PyTuple_SET_ITEM(t, z++, e);
            }
            while (y < nb) {
                PyObject* e = PyTuple_GET_ITEM(kb, y++);
                Py_INCREF(e);
                PyTuple_SET_ITEM(t, z++, e);
            }
            return t;
        }
        struct Item {
            long v;
            PyObject* o;
        };
        Item small[32];
        std::vector<Item> big;
        Item* buf = small;
        if (n > 32) {
            big.resize(n);
            buf = big.data();
        }
        for (Py_ssize_t x = 0; x < na; ++x) buf[x] = Item{va[x], PyTuple_GET_ITEM(ka, x)};
        for (Py_ssize_t y = 0; y < nb; ++y) buf[na + y] = Item{vb[y], PyTuple_GET_ITEM(kb, y)};
        std::stable_sort(buf, buf + n, [](const Item& p, const Item& q) { return p.v < q.v; });
        for (Py_ssize_t z = 0; z < n; ++z) {
            Py_INCREF(buf[z].o);
            PyTuple_SET_ITEM(t, z, buf[z].o);
        }
        return t;
    }
    // Any other key: exactly tuple(sorted(a + b)).
    Ref sum = Ref::steal(PyNumber_Add(ka, kb));
    if (!sum) return nullptr;
    Ref list = Ref::steal(PySequence_List(sum.get()));
    if (!list || PyList_Sort(list.get()) < 0) return nullptr;
    return PyList_AsTuple(list.get());
}

// map[key] = map[key] + value when the key is present, else map[key] = value.
// `map` is an exact dict.
bool accumulate(PyObject* map, PyObject* key, PyObject* value) {
    Py_ssize_t before = PyDict_GET_SIZE(map);
    PyObject* found = PyDict_SetDefault(map, key, value);
    if (!found) return false;
    if (PyDict_GET_SIZE(map) != before) return true;  // stored as a new entry
    Ref held = Ref::borrow(found);
    Ref sum = Ref::steal(num_add(held.get(), value));
    if (!sum) return false;
    return PyDict_SetItem(map, key, sum.get()) == 0;
}

// Same for a map of any type: `key in map`, `map[key]`, `map[key] = ...`.
bool accumulate_any(PyObject* map, PyObject* key, PyObject* value) {
    if (PyDict_CheckExact(map)) return accumulate(map, key, value);
    int has = PySequence_Contains(map, key);
    if (has < 0) return false;
    if (!has) return PyObject_SetItem(map, key, value) == 0;
    Ref old = Ref::steal(PyObject_GetItem(map, key));
    if (!old) return false;
    Ref sum = Ref::steal(num_add(old.get(), value));
    if (!sum) return false;
    return PyObject_SetItem(map, key, sum.get()) == 0;
}

// Number of entries of a map (len()); -1 with an error set.
Py_ssize_t map_size(PyObject* map) {
    if (PyDict_CheckExact(map)) return PyDict_GET_SIZE(map);
    return PyObject_Size(map);
}

// The new map of the product S * O, where S has constant c_s and O has
// constant c_o, filled in this order:
//   1. the zero test of c_s; when c_s is nonzero, every entry of O times c_s;
//   2. the zero test of c_o (whatever the first gave); when c_o is nonzero,
//      every entry of S times c_o, plus what the map holds under that key or
//      plus the float 0.0;
//   3. for every pair of entries (S outer, O inner) the product under the
//      sorted joined key, added to what the map holds there.
// The order decides which error a product raises when several steps would.
PyObject* product_map(const Entries& S, PyObject* c_s, const Entries& O, PyObject* c_o) {
    Ref out = Ref::steal(PyDict_New());
    if (!out) return nullptr;
    PyObject* d = out.get();
    int s_nz = differs_from_zero(c_s);
    if (s_nz < 0) return nullptr;
    if (s_nz) {
        for (Py_ssize_t j = 0; j < O.size(); ++j) {
            Ref p = Ref::steal(num_mul(O.value(j), c_s));
            if (!p || PyDict_SetItem(d, O.key(j), p.get()) < 0) return nullptr;
        }
    }
    int o_nz = differs_from_zero(c_o);
    if (o_nz < 0) return nullptr;
    if (o_nz) {
        Ref zero = Ref::steal(PyFloat_FromDouble(0.0));
        if (!zero) return nullptr;
        // Nothing to look up when the map is still empty and no key of S repeats.
        bool fresh = PyDict_GET_SIZE(d) == 0 && S.unique();
        for (Py_ssize_t i = 0; i < S.size(); ++i) {
            PyObject* key = S.key(i);
            Ref p = Ref::steal(num_mul(S.value(i), c_o));
            if (!p) return nullptr;
            Ref held;
            if (!fresh) {
                held = Ref::borrow(PyDict_GetItemWithError(d, key));
                if (!held && PyErr_Occurred()) return nullptr;
            }
            Ref sum = Ref::steal(num_add(p.get(), held ? held.get() : zero.get()));
            if (!sum || PyDict_SetItem(d, key, sum.get()) < 0) return nullptr;
        }
    }
    for (Py_ssize_t i = 0; i < S.size(); ++i) {
        PyObject* a = S.value(i);
        for (Py_ssize_t j = 0; j < O.size(); ++j) {
            Ref key = Ref::steal(join_keys(S, i, O, j));
            if (!key) return nullptr;
            Ref p = Ref::steal(num_mul(a, O.value(j)));
            if (!p || !accumulate(d, key.get(), p.get())) return nullptr;
        }
    }
    return out.release();
}

}  // namespace
