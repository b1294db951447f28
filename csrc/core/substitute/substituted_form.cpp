// kalvex_transpiler.core.substitute.substituted_form
//
// SubstitutedExpression: the sparse polynomial over variable indices that every
// substitution yields. A native heap type that behaves like a plain record with
// the fields coeff, constant and order (in that order), with in-place add, mul
// and power, and its serial form. Also published as the capsule `_C_API`
// (see substituted_form_api.h) so that other modules build and combine
// polynomials without a Python-level call.
//
// Number handling: every operation uses the generic number protocol on the
// objects as they are (never the in-place operations: a constant may be a view
// of stored instance data). Exact int and float operands take a native path
// only where it gives the very same value and type as the generic operation.
#include "core/substitute/substituted_form_api.h"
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
PyObject* s_items = nullptr;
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
// Numbers
// ---------------------------------------------------------------------------
using kvx::small_double_int;
using kvx::small_long;

// Operands as doubles when at least one is an exact float and the other an
// exact float or an int that converts exactly: then the double operation is
// exactly what the interpreter's float arithmetic does.
inline bool float_operands(PyObject* a, PyObject* b, double* x, double* y) {
    bool fa = PyFloat_CheckExact(a), fb = PyFloat_CheckExact(b);
    if (fa && fb) {
        *x = PyFloat_AS_DOUBLE(a);
        *y = PyFloat_AS_DOUBLE(b);
        return true;
    }
    if (fa && PyLong_CheckExact(b)) {
        *x = PyFloat_AS_DOUBLE(a);
        return small_double_int(b, y);
    }
    if (fb && PyLong_CheckExact(a)) {
        *y = PyFloat_AS_DOUBLE(b);
        return small_double_int(a, x);
    }
    return false;
}

PyObject* num_add(PyObject* a, PyObject* b) {
    if (PyLong_CheckExact(a) && PyLong_CheckExact(b)) {
        long x, y, r;
        if (small_long(a, &x) && small_long(b, &y) && !__builtin_add_overflow(x, y, &r))
            return PyLong_FromLong(r);
        return PyNumber_Add(a, b);
    }
    double x, y;
    if (float_operands(a, b, &x, &y)) return PyFloat_FromDouble(x + y);
    return PyNumber_Add(a, b);
}

bool is_numpy_number_type(PyTypeObject* tp);

// numpy.float64 / numpy.int64 once they have been met (kept alive by the
// table of is_numpy_number_type), so later tests are pointer comparisons.
PyTypeObject* g_np_float64 = nullptr;
PyTypeObject* g_np_int64 = nullptr;

inline bool is_np_float64(PyTypeObject* tp) {
    if (tp == g_np_float64) return true;
    if (g_np_float64 || tp == &PyFloat_Type || std::strcmp(tp->tp_name, "numpy.float64") != 0 ||
        !is_numpy_number_type(tp))
        return false;
    g_np_float64 = tp;
    return true;
}

inline bool is_np_int64(PyTypeObject* tp) {
    if (tp == g_np_int64) return true;
    if (g_np_int64 || tp == &PyLong_Type || std::strcmp(tp->tp_name, "numpy.int64") != 0 ||
        !is_numpy_number_type(tp))
        return false;
    g_np_int64 = tp;
    return true;
}

inline bool is_int_one(PyObject* o) {
    long v;
    return PyLong_CheckExact(o) && small_long(o, &v) && v == 1;
}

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

inline bool is_int_zero(PyObject* o) {
    long v;
    return PyLong_CheckExact(o) && small_long(o, &v) && v == 0;
}

// x * 0 for x a numpy float64 holding a finite value: numpy gives a new
// float64 zero with the sign of x (no floating-point flag). The first such
// result of each sign is kept and handed out again for the later ones (a
// constant times a variable's constant 0 is formed for every term of a sum).
// Null when this does not apply.
inline PyObject* zero_product(PyObject* x, PyObject* zero) {
    static PyObject* kept[2] = {nullptr, nullptr};  // +0.0, -0.0
    PyTypeObject* tp = Py_TYPE(x);
    if (!is_np_float64(tp) || !PyFloat_Check(x)) return nullptr;
    double v = PyFloat_AS_DOUBLE(x);
    if (!std::isfinite(v)) return nullptr;
    int neg = std::signbit(v) ? 1 : 0;
    if (kept[neg] && Py_TYPE(kept[neg]) == tp) {
        Py_INCREF(kept[neg]);
        return kept[neg];
    }
    PyObject* r = PyNumber_Multiply(x, zero);
    if (r && Py_TYPE(r) == tp && PyFloat_AS_DOUBLE(r) == 0.0 &&
        (std::signbit(PyFloat_AS_DOUBLE(r)) ? 1 : 0) == neg) {
        Py_INCREF(r);
        Py_XSETREF(kept[neg], r);
    }
    return r;
}

PyObject* num_mul(PyObject* a, PyObject* b) {
    if (PyObject* same = unit_product(a, b)) return same;
    if (is_int_zero(b)) {
        if (PyObject* z = zero_product(a, b)) return z;
        if (PyErr_Occurred()) return nullptr;
    }
    if (PyLong_CheckExact(a) && PyLong_CheckExact(b)) {
        long x, y, r;
        if (small_long(a, &x) && small_long(b, &y) && !__builtin_mul_overflow(x, y, &r))
            return PyLong_FromLong(r);
        return PyNumber_Multiply(a, b);
    }
    double x, y;
    if (float_operands(a, b, &x, &y)) return PyFloat_FromDouble(x * y);
    return PyNumber_Multiply(a, b);
}

// v ** 2 with the integer 2. Only an exact int takes a native path: a float
// square goes through the interpreter's power (its rounding and its overflow
// error are its own).
PyObject* num_square(PyObject* v, PyObject* two) {
    if (PyLong_CheckExact(v)) {
        long x, r;
        if (small_long(v, &x) && !__builtin_mul_overflow(x, x, &r)) return PyLong_FromLong(r);
    }
    return PyNumber_Power(v, two, Py_None);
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

// A growable array of trivially copyable items that keeps its first N items
// inline (most polynomials met during substitution are small). An allocation
// failure is remembered in `failed` and later pushes are dropped.
template <class T, std::size_t N>
class SmallVec {
public:
    SmallVec() = default;
    SmallVec(const SmallVec&) = delete;
    SmallVec& operator=(const SmallVec&) = delete;
    ~SmallVec() {
        if (data_ != inline_) PyMem_Free(data_);
    }
    bool reserve(std::size_t n) {
        if (n <= cap_) return true;
        T* nd = static_cast<T*>(PyMem_Malloc(n * sizeof(T)));
        if (!nd) {
            failed = true;
            return false;
        }
        std::memcpy(nd, data_, size_ * sizeof(T));
        if (data_ != inline_) PyMem_Free(data_);
        data_ = nd;
        cap_ = n;
        return true;
    }
    void push_back(const T& v) {
        if (size_ == cap_ && !reserve(cap_ * 2)) return;
        data_[size_++] = v;
    }
    void truncate(std::size_t n) { size_ = n; }
    std::size_t size() const { return size_; }
    T* data() { return data_; }
    const T* data() const { return data_; }
    T& operator[](std::size_t i) { return data_[i]; }
    const T& operator[](std::size_t i) const { return data_[i]; }
    T& back() { return data_[size_ - 1]; }
    bool failed = false;

private:
    T inline_[N];
    T* data_ = inline_;
    std::size_t size_ = 0;
    std::size_t cap_ = N;
};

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
            if (!items_.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(map)))) {
                PyErr_NoMemory();
                return false;
            }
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
        if (with_keys) describe(k, &item);
        if (!ints_.failed) items_.push_back(item);  // stores nothing when it fails
        if (items_.failed || ints_.failed) {
            PyErr_NoMemory();
            return false;
        }
        Py_INCREF(k);
        Py_INCREF(v);
        return true;
    }

    void describe(PyObject* key, Item* item) {
        if (!PyTuple_CheckExact(key)) return;
        Py_ssize_t n = PyTuple_GET_SIZE(key);
        std::size_t start = ints_.size();
        bool ascending = true;
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* e = PyTuple_GET_ITEM(key, i);
            long v;
            if (!PyLong_CheckExact(e) || !small_long(e, &v)) {
                ints_.truncate(start);
                return;
            }
            if (i > 0 && ints_.back() > v) ascending = false;
            ints_.push_back(v);
        }
        item->off = static_cast<Py_ssize_t>(start);
        item->asc = ascending;
    }

    SmallVec<Item, 8> items_;
    SmallVec<long, 16> ints_;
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
        g_api.nonzero = differs_from_zero;
    }
    if (!kvx::module_add(m, "SubstitutedExpression", reinterpret_cast<PyObject*>(g_api.type)))
        return -1;
    if (!kvx::add_capsule(m, &g_api, KVX_SUBS_EXPR_CAPSULE)) return -1;
    return 0;
}

}  // namespace

KVX_MODULE(substituted_form, "The sparse polynomial SubstitutedExpression.", module_exec)
