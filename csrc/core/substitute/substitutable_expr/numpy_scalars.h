// numpy's classes as the node modules' fast paths see them (comparisons of
// numpy scalars in the conditions, scalar Placeholders in subscripts). Each
// module includes this header once; everything here has internal linkage.
// numpy is never imported from here: it is read once it is loaded.
#pragma once

#include "core/substitute/substitutable_expr/node_support.h"
#include "support/number.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kvx_node {
namespace {

struct NumpyScalars {
    bool tried = false;
    bool ok = false;
    PyTypeObject* ndarray = nullptr;
    PyTypeObject* int64 = nullptr;
    PyTypeObject* float64 = nullptr;
    PyObject* true_ = nullptr;
    PyObject* false_ = nullptr;
};
NumpyScalars g_np;

// numpy's array class, scalar classes and boolean singletons, read once numpy
// is loaded, after checking that its scalars are what the fast paths assume
// (float64 a float, int64 not an int) and that its comparisons answer with
// those singletons.
bool bind_numpy() {
    if (g_np.ok || g_np.tried) return g_np.ok;
    read_loaded_module("numpy", [](PyObject* np) {
        if (!np) return;
        g_np.tried = true;  // numpy is loaded: one attempt only
        Ref arr = Ref::steal(PyObject_GetAttrString(np, "ndarray"));
        Ref i64 = Ref::steal(PyObject_GetAttrString(np, "int64"));
        Ref f64 = Ref::steal(PyObject_GetAttrString(np, "float64"));
        Ref t = Ref::steal(PyObject_GetAttrString(np, "True_"));
        Ref f = Ref::steal(PyObject_GetAttrString(np, "False_"));
        Ref one = Ref::steal(PyLong_FromLong(1));
        Ref x = i64 && one ? Ref::steal(PyObject_CallOneArg(i64.get(), one.get())) : Ref();
        Ref y = f64 && one ? Ref::steal(PyObject_CallOneArg(f64.get(), one.get())) : Ref();
        Ref lt = x && y ? Ref::steal(PyObject_RichCompare(x.get(), y.get(), Py_LT)) : Ref();
        Ref le = x && y ? Ref::steal(PyObject_RichCompare(x.get(), y.get(), Py_LE)) : Ref();
        if (lt && le && t && f && lt.get() == f.get() && le.get() == t.get() &&
            arr && PyType_Check(arr.get()) && PyType_Check(i64.get()) && PyType_Check(f64.get()) &&
            Py_TYPE(x.get()) == (PyTypeObject*)i64.get() &&
            Py_TYPE(y.get()) == (PyTypeObject*)f64.get() &&
            PyFloat_Check(y.get()) && !PyLong_Check(x.get())) {
            g_np.ndarray = (PyTypeObject*)arr.release();
            g_np.int64 = (PyTypeObject*)i64.release();
            g_np.float64 = (PyTypeObject*)f64.release();
            g_np.true_ = t.release();
            g_np.false_ = f.release();
            g_np.ok = true;
        }
    });
    return g_np.ok;
}

// ---------------------------------------------------------------------------
// One entry of an array without numpy's indexing machinery
// ---------------------------------------------------------------------------
// arr[i, j] of an exact ndarray parses its index tuple in general and makes
// the scalar from the array's dtype. For arrays whose dtype is numpy's own
// float64 or int64 the same entry is read by ndarray.item(i, j) (numpy reads
// the array as it is at that moment, with its own checks) and the scalar of
// that dtype is made here with the value item() gave. That is only done where
// it was shown, once, on values read both ways, that the scalar made here is
// byte for byte the one numpy makes (its class's instances hold the value
// right after the object header, as a float does).
struct NumpyItems {
    bool tried = false;
    bool ok = false;
    PyCFunction item = nullptr;  // ndarray.item's own function (positional arguments as a tuple)
    getter dtype_get = nullptr;  // ndarray.dtype's own getter
    void* dtype_closure = nullptr;
    getter ndim_get = nullptr;  // ndarray.ndim's own getter
    void* ndim_closure = nullptr;
    PyObject* f64 = nullptr;  // numpy.dtype("float64"), owned
    PyObject* i64 = nullptr;  // numpy.dtype("int64"), owned; null where not shown
    unaryfunc index = nullptr;  // ndarray's own __index__; null where not shown
    bool layout = false;  // an array's fields read in place (array_entry_bits); shown by probe
    bool reuse = false;  // scalars of both classes may be written again (see entry_scalar8)
};
NumpyItems g_items;

// An array object's fields as numpy lays them out after the object header:
// the data pointer, the number of axes, the shape and the strides, the base
// and the dtype. Read only where layout_agrees has shown, on arrays of each
// kind read here, that they are what the buffer protocol and ndarray.dtype
// report for the same array.
struct ArrayFields {
    PyObject_HEAD
    char* data;
    int nd;
    Py_ssize_t* dimensions;
    Py_ssize_t* strides;
    PyObject* base;
    PyObject* descr;
};

// The scalar of class `cls` holding the 8 bytes at `bits`, made as numpy
// makes it (its class's allocator, the value after the header). New
// reference or null with an error set.
inline PyObject* make_scalar8(PyTypeObject* cls, const void* bits) {
    PyObject* o = cls->tp_alloc(cls, 0);
    if (o) memcpy(reinterpret_cast<char*>(o) + sizeof(PyObject), bits, 8);
    return o;
}

// An entry read from an array is mostly a factor dropped as soon as the
// product it enters is formed (w[j] * w[j2] * x[...] keeps only the product),
// so the last scalars made here are kept, and one that nothing else holds
// any more (its reference count is the keeper's alone) is written with the
// new value and handed out again instead of a new one. No one else can tell:
// these classes' objects hold only their value after the header (shown with
// the layout), are not tracked by the collector and take no weak
// references (`g_items.reuse`). Where the kept ones stay held elsewhere (an
// entry that becomes a coefficient itself), keeping new ones is tried only
// now and then.
struct KeptScalars {
    PyObject* kept[2] = {nullptr, nullptr};
    unsigned busy = 0;  // consecutive makes that found both held elsewhere
    unsigned next = 0;  // the slot a new one takes (in turn: one held for good is let go)
    unsigned skip = 0;  // makes left before the kept ones are looked at again
};
KeptScalars g_kept_int64;

__attribute__((noinline)) PyObject* kept_scalar8(KeptScalars& r, PyTypeObject* cls,
                                                const void* bits) {
    for (PyObject* k : r.kept) {
        if (k && Py_REFCNT(k) == 1 && Py_TYPE(k) == cls) {
            memcpy(reinterpret_cast<char*>(k) + sizeof(PyObject), bits, 8);
            r.busy = 0;
            return kvx::newref(k);
        }
    }
    if (++r.busy >= 64) r.skip = 63;
    PyObject* o = make_scalar8(cls, bits);
    if (o && g_items.reuse) {
        // both kept ones are held elsewhere: dropping one frees nothing
        PyObject*& slot = r.kept[r.next++ & 1];
        Py_XSETREF(slot, kvx::newref(o));
    }
    return o;
}

// The scalar of numpy's float64 (`is_float`) or int64 holding `bits`, for an
// entry read from an array. Only int64 entries are kept: a float64 entry
// mostly becomes a coefficient itself (d[i, j] * x[i, t] * ...), and there
// looking at the kept ones would only cost.
inline __attribute__((always_inline)) PyObject* entry_scalar8(bool is_float, const void* bits) {
    if (is_float) return make_scalar8(g_np.float64, bits);
    KeptScalars& r = g_kept_int64;
    if (r.skip) {
        --r.skip;
        return make_scalar8(g_np.int64, bits);
    }
    return kept_scalar8(r, g_np.int64, bits);
}

// A float64 entry that a sum's leaf reads again and again (d[i, j] at every t
// of an inner sum): the scalars of the last values read through leaf plans
// are kept by their bits, and an entry of the very same bits is handed out as
// the kept object instead of a new one. Terms that share it cannot tell: it
// holds only its value (see KeptScalars), numpy's float64 is immutable, and
// nothing of ours writes one in place (KeptScalars writes only int64s it alone
// holds, the PUBO sums only exact floats).
struct SharedFloats {
    struct Slot {
        int64_t bits = 0;
        PyObject* obj = nullptr;
    };
    Slot slots[8];
};
SharedFloats g_shared_f64;

__attribute__((noinline)) PyObject* shared_float_made(SharedFloats::Slot& s, int64_t bits) {
    PyObject* o = make_scalar8(g_np.float64, &bits);
    if (o) {
        Py_XSETREF(s.obj, kvx::newref(o));
        s.bits = bits;
    }
    return o;
}

// The float64 scalar holding `bits` (new reference, or null with an error).
inline __attribute__((always_inline)) PyObject* shared_float_scalar(int64_t bits) {
    SharedFloats::Slot& s = g_shared_f64.slots[(uint64_t(bits) * 0x9E3779B97F4A7C15ull) >> 61];
    if (s.obj && s.bits == bits) return kvx::newref(s.obj);
    return shared_float_made(s, bits);
}

// The value of a numpy int64 scalar, read from the bytes make_scalar8 writes
// (only where numpy's layout of them has been shown: g_items.i64).
inline int64_t int64_bits(PyObject* o) {
    int64_t v;
    memcpy(&v, reinterpret_cast<char*>(o) + sizeof(PyObject), 8);
    return v;
}

// Whether numpy int64 scalar `o` is zero: from its bytes where numpy's layout
// of them has been shown, else by its truth (read in numpy's C code).
inline bool int64_is_zero(PyObject* o) {
    return g_items.i64 ? int64_bits(o) == 0 : PyObject_IsTrue(o) == 0;
}

// The scalar for the number `v` that item() gave (see item_scalar).
inline __attribute__((always_inline)) PyObject* item_scalar_of(PyObject* v, PyTypeObject* cls,
                                                              bool is_float) {
    if (is_float) {
        if (!PyFloat_CheckExact(v)) return nullptr;
        return make_scalar8(cls, &reinterpret_cast<PyFloatObject*>(v)->ob_fval);
    }
    if (!PyLong_CheckExact(v)) return nullptr;
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (overflow || (x == -1 && PyErr_Occurred())) return nullptr;
    int64_t bits = x;
    return make_scalar8(cls, &bits);
}

// arr.item(*tup) turned into the scalar that arr[tup] gives, for an exact
// ndarray whose dtype is float64 (`is_float`, scalar class `cls`) or int64
// and a tuple of as many exact ints as the array has axes (where one int
// would be a flat index for any other number of axes). New reference;
// null with numpy's error set (an index out of range, another number of
// axes), or with none where item() gave something unexpected.
inline PyObject* item_scalar(PyObject* arr, PyObject* tup, PyTypeObject* cls, bool is_float) {
    kvx::Ref v = kvx::Ref::steal(g_items.item(arr, tup));
    return v ? item_scalar_of(v.get(), cls, is_float) : nullptr;
}

// The number of axes of an exact ndarray, or -1.
inline long array_axes(PyObject* arr) {
    PyObject* ndim = g_items.ndim_get(arr, g_items.ndim_closure);
    long axes;
    if (ndim == kvx::int_object(0) || ndim == kvx::int_object(1)) {
        axes = ndim == kvx::int_object(1);  // the interpreter's own 0 and 1, told by identity
    } else {
        axes = ndim && PyLong_CheckExact(ndim) ? PyLong_AsLong(ndim) : -1;
    }
    Py_XDECREF(ndim);
    if (axes < 0) PyErr_Clear();
    return axes;
}

// Whether arr[(i, j)] and item_scalar agree, object for object beyond the
// reference count, on every entry of the 2-D array `arr` of dtype `descr`.
bool items_agree(PyObject* arr, PyTypeObject* cls, bool is_float, Py_ssize_t rows,
                 Py_ssize_t cols) {
    for (Py_ssize_t i = 0; i < rows; ++i) {
        for (Py_ssize_t j = 0; j < cols; ++j) {
            kvx::Ref key = kvx::Ref::steal(Py_BuildValue("(nn)", i, j));
            if (!key) return false;
            kvx::Ref numpys = kvx::Ref::steal(PyObject_GetItem(arr, key.get()));
            kvx::Ref ours = kvx::Ref::steal(item_scalar(arr, key.get(), cls, is_float));
            if (!numpys || !ours) return false;
            PyTypeObject* tp = Py_TYPE(numpys.get());
            if (Py_TYPE(ours.get()) != tp || tp->tp_itemsize != 0 ||
                tp->tp_basicsize != (Py_ssize_t)(sizeof(PyObject) + 8) ||
                memcmp(reinterpret_cast<char*>(numpys.get()) + offsetof(PyObject, ob_type),
                       reinterpret_cast<char*>(ours.get()) + offsetof(PyObject, ob_type),
                       tp->tp_basicsize - offsetof(PyObject, ob_type)) != 0)
                return false;
        }
    }
    return true;
}

// The dtype of an array made by numpy.array(values, dtype=name) from the
// Python numbers `values` (2 x 3), if its entries read both ways agree.
kvx::Ref proven_dtype(PyObject* np, const char* name, PyObject* values, PyTypeObject* cls,
                      bool is_float) {
    kvx::Ref array = kvx::Ref::steal(PyObject_GetAttrString(np, "array"));
    kvx::Ref dtype = kvx::Ref::steal(PyObject_GetAttrString(np, "dtype"));
    kvx::Ref descr = dtype ? kvx::Ref::steal(PyObject_CallFunction(dtype.get(), "s", name)) : kvx::Ref();
    if (!array || !descr) return kvx::Ref();
    kvx::Ref arr = kvx::Ref::steal(PyObject_CallFunctionObjArgs(array.get(), values, descr.get(), nullptr));
    if (!arr || Py_TYPE(arr.get()) != g_np.ndarray) return kvx::Ref();
    kvx::Ref got = kvx::Ref::steal(g_items.dtype_get(arr.get(), g_items.dtype_closure));
    if (got.get() != descr.get() || !items_agree(arr.get(), cls, is_float, 2, 3)) return kvx::Ref();
    return descr;
}

// Whether ndarray's own __index__ of a 0-d int64 array gives the int that
// its scalar arr[()] stands for, on each of the ints `values` (2 x 3).
bool index_agrees(PyObject* np, PyObject* values) {
    unaryfunc index = g_np.ndarray->tp_as_number ? g_np.ndarray->tp_as_number->nb_index : nullptr;
    kvx::Ref array = kvx::Ref::steal(PyObject_GetAttrString(np, "array"));
    kvx::Ref empty = kvx::Ref::steal(PyTuple_New(0));
    if (!index || !array || !empty) return false;
    for (Py_ssize_t i = 0; i < 2; ++i) {
        for (Py_ssize_t j = 0; j < 3; ++j) {
            PyObject* v = PyList_GET_ITEM(PyList_GET_ITEM(values, i), j);
            kvx::Ref arr =
                kvx::Ref::steal(PyObject_CallFunctionObjArgs(array.get(), v, g_items.i64, nullptr));
            if (!arr || Py_TYPE(arr.get()) != g_np.ndarray) return false;
            kvx::Ref scalar = kvx::Ref::steal(PyObject_GetItem(arr.get(), empty.get()));
            kvx::Ref numpys = scalar ? kvx::Ref::steal(PyNumber_Index(scalar.get())) : kvx::Ref();
            kvx::Ref ours = kvx::Ref::steal(index(arr.get()));
            if (!numpys || !ours || Py_TYPE(scalar.get()) != g_np.int64 ||
                !PyLong_CheckExact(ours.get()) ||
                PyObject_RichCompareBool(ours.get(), numpys.get(), Py_EQ) != 1 ||
                PyObject_RichCompareBool(ours.get(), v, Py_EQ) != 1)
                return false;
        }
    }
    return true;
}

// The 8 bytes of the entry of the exact ndarray `arr` at the ints k[0..n)
// (a negative one counting from the end of its axis) into *bits, where the
// array's dtype is numpy's own int64 or float64 (*is_float) and it has
// exactly n axes, read from the array as it is at this moment: its fields
// (data, shape, strides, dtype) are read afresh on every call, so a change
// made to the array since the last read (its shape, strides or dtype set, a
// resize, new state, values written) is seen as item() would see it. False,
// with nothing done, anywhere else: another dtype or number of axes, an index
// out of range (item() raises there: the general path reports it), or where
// the layout was not shown.
inline __attribute__((always_inline)) bool array_entry_bits(PyObject* arr, const long* k,
                                                            Py_ssize_t n, int64_t* bits,
                                                            bool* is_float) {
    if (!g_items.layout) return false;
    const auto* f = reinterpret_cast<const ArrayFields*>(arr);
    if (f->nd != n || (f->descr != g_items.i64 && f->descr != g_items.f64)) return false;
    const char* p = f->data;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_ssize_t dim = f->dimensions[i];
        const long m = k[i] < 0 ? k[i] + dim : k[i];
        if (m < 0 || m >= dim) return false;
        p += m * f->strides[i];
    }
    memcpy(bits, p, 8);
    *is_float = f->descr == g_items.f64;
    return true;
}

// Whether array_entry_bits reads every entry of `arr` (one or two axes) as
// item() gives it.
bool entries_agree(PyObject* arr) {
    const auto* f = reinterpret_cast<const ArrayFields*>(arr);
    const Py_ssize_t rows = f->nd == 0 ? 1 : f->dimensions[0];
    const Py_ssize_t cols = f->nd == 2 ? f->dimensions[1] : 1;
    for (Py_ssize_t i = 0; i < rows; ++i) {
        for (Py_ssize_t j = 0; j < cols; ++j) {
            long k[2] = {(long)i, (long)j};
            kvx::Ref key = kvx::Ref::steal(f->nd == 0   ? PyTuple_New(0)
                                           : f->nd == 1 ? Py_BuildValue("(n)", i)
                                                        : Py_BuildValue("(nn)", i, j));
            kvx::Ref v = key ? kvx::Ref::steal(g_items.item(arr, key.get())) : kvx::Ref();
            int64_t bits;
            bool is_float;
            if (!v || !array_entry_bits(arr, k, f->nd, &bits, &is_float)) return false;
            kvx::Ref ours = kvx::Ref::steal(is_float ? PyFloat_FromDouble([&] {
                double d;
                memcpy(&d, &bits, 8);
                return d;
            }())
                                                     : PyLong_FromLongLong(bits));
            if (!ours || Py_TYPE(ours.get()) != Py_TYPE(v.get()) ||
                PyObject_RichCompareBool(ours.get(), v.get(), Py_EQ) != 1)
                return false;
        }
    }
    return true;
}

// Whether ArrayFields reads `arr` (an exact ndarray) as the buffer protocol
// and ndarray.dtype see it.
bool fields_agree(PyObject* arr) {
    if (Py_TYPE(arr) != g_np.ndarray) return false;
    Py_buffer view;
    if (PyObject_GetBuffer(arr, &view, PyBUF_RECORDS_RO) < 0) return false;
    const auto* f = reinterpret_cast<const ArrayFields*>(arr);
    bool same = view.buf == f->data && view.ndim == f->nd && view.itemsize == 8 &&
                (view.ndim == 0 || (view.shape && view.strides && f->dimensions && f->strides));
    for (int i = 0; same && i < view.ndim; ++i)
        same = view.shape[i] == f->dimensions[i] && view.strides[i] == f->strides[i];
    PyBuffer_Release(&view);
    PyObject* descr = g_items.dtype_get(arr, g_items.dtype_closure);
    same = same && descr == f->descr;
    Py_XDECREF(descr);
    return same;
}

// The arrays layout_agrees reads: int64 a = arange(6) - 3 and b =
// arange(6).reshape(2, 3), then a[::-2], b.T, b[1, ::2], b[1], b[1, 1, ...]
// and a.astype('float64')[1:].reshape(5, 1)[::2], made by numpy's own calls
// (no source text to compile: the probe runs in the first compile of a
// process). A list, or null with an error set.
kvx::Ref probe_arrays(PyObject* np) {
    using kvx::Ref;
    auto slice = [](long start, long step) {
        Ref first = start ? Ref::steal(PyLong_FromLong(start)) : Ref();
        Ref by = Ref::steal(PyLong_FromLong(step));
        return by && (first || !start) ? Ref::steal(PySlice_New(first.get(), nullptr, by.get())) : Ref();
    };
    Ref arange = Ref::steal(PyObject_GetAttrString(np, "arange"));
    Ref args = Ref::steal(Py_BuildValue("(i)", 6));
    Ref kwargs = Ref::steal(Py_BuildValue("{ss}", "dtype", "int64"));
    if (!arange || !args || !kwargs) return Ref();
    Ref six = Ref::steal(PyObject_Call(arange.get(), args.get(), kwargs.get()));
    Ref three = Ref::steal(PyLong_FromLong(3));
    Ref a = six && three ? Ref::steal(PyNumber_Subtract(six.get(), three.get())) : Ref();
    Ref six_again = Ref::steal(PyObject_Call(arange.get(), args.get(), kwargs.get()));
    Ref b = six_again ? Ref::steal(PyObject_CallMethod(six_again.get(), "reshape", "ii", 2, 3)) : Ref();
    if (!a || !b) return Ref();
    Ref back2 = slice(0, -2), by2 = slice(0, 2), from1 = slice(1, 1);
    if (!back2 || !by2 || !from1) return Ref();
    Ref row_step = Ref::steal(Py_BuildValue("(iO)", 1, by2.get()));
    Ref entry = Ref::steal(Py_BuildValue("(iiO)", 1, 1, Py_Ellipsis));
    Ref one = Ref::steal(PyLong_FromLong(1));
    if (!row_step || !entry || !one) return Ref();
    Ref f = Ref::steal(PyObject_CallMethod(a.get(), "astype", "s", "float64"));
    f = f ? Ref::steal(PyObject_GetItem(f.get(), from1.get())) : Ref();
    f = f ? Ref::steal(PyObject_CallMethod(f.get(), "reshape", "ii", 5, 1)) : Ref();
    f = f ? Ref::steal(PyObject_GetItem(f.get(), by2.get())) : Ref();
    Ref views[8] = {a,
                    Ref::steal(PyObject_GetItem(a.get(), back2.get())),
                    b,
                    Ref::steal(PyObject_GetAttrString(b.get(), "T")),
                    Ref::steal(PyObject_GetItem(b.get(), row_step.get())),
                    Ref::steal(PyObject_GetItem(b.get(), one.get())),
                    Ref::steal(PyObject_GetItem(b.get(), entry.get())),
                    std::move(f)};
    Ref list = Ref::steal(PyList_New(8));
    if (!list) return Ref();
    for (int i = 0; i < 8; ++i) {
        if (!views[i]) return Ref();
        PyList_SET_ITEM(list.get(), i, views[i].release());
    }
    return list;
}

// Whether ArrayFields and the entries read through it agree with numpy on
// int64 and float64 arrays of 0, 1 and 2 axes, whole, sliced with a step,
// transposed and offset into another's data (item() reads the same entry).
bool layout_agrees(PyObject* np) {
    if ((size_t)g_np.ndarray->tp_basicsize < sizeof(ArrayFields)) return false;
    kvx::Ref arrays = probe_arrays(np);
    if (!arrays) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(arrays.get()); ++i) {
        PyObject* arr = PyList_GET_ITEM(arrays.get(), i);
        if (!fields_agree(arr)) return false;
    }
    g_items.layout = true;  // for the entries' reads below
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(arrays.get()); ++i) {
        if (!entries_agree(PyList_GET_ITEM(arrays.get(), i))) {
            g_items.layout = false;
            return false;
        }
    }
    return true;
}

// Binds what item_scalar needs, once numpy is loaded: ndarray's own `item`
// and `dtype` (ndarray is a static class: they cannot be replaced), then the
// probes above for float64 (a signalling NaN's payload, -0.0, the smallest
// subnormal among them) and int64 (both extremes), and ndarray's __index__ on
// 0-d int64 arrays of the same ints.
bool bind_numpy_items() {
    if (g_items.ok || g_items.tried) return g_items.ok;
    if (!bind_numpy()) return false;
    g_items.tried = true;
    read_loaded_module("numpy", [](PyObject* np) {
        if (!np) return;
        PyTypeObject* nd = g_np.ndarray;
        if (!nd->tp_dict || (nd->tp_flags & Py_TPFLAGS_HEAPTYPE)) return;
        PyObject* item = PyDict_GetItemString(nd->tp_dict, "item");
        PyObject* dtype = PyDict_GetItemString(nd->tp_dict, "dtype");
        PyObject* ndim = PyDict_GetItemString(nd->tp_dict, "ndim");
        if (!item || Py_TYPE(item) != &PyMethodDescr_Type || !dtype ||
            Py_TYPE(dtype) != &PyGetSetDescr_Type || !ndim || Py_TYPE(ndim) != &PyGetSetDescr_Type)
            return;
        PyMethodDef* def = reinterpret_cast<PyMethodDescrObject*>(item)->d_method;
        PyGetSetDef* get = reinterpret_cast<PyGetSetDescrObject*>(dtype)->d_getset;
        PyGetSetDef* get_ndim = reinterpret_cast<PyGetSetDescrObject*>(ndim)->d_getset;
        if (def->ml_flags != METH_VARARGS || !get->get || !get_ndim->get) return;
        g_items.item = def->ml_meth;
        g_items.dtype_get = get->get;
        g_items.dtype_closure = get->closure;
        g_items.ndim_get = get_ndim->get;
        g_items.ndim_closure = get_ndim->closure;
        uint64_t snan = 0x7ff4000000000123ULL;
        double snan_value;
        memcpy(&snan_value, &snan, 8);
        kvx::Ref floats = kvx::Ref::steal(Py_BuildValue(
            "[[ddd][ddd]]", 3.141592653589793, -0.0, snan_value, 5e-324, -1e308, 1.0 / 3.0));
        kvx::Ref ints = kvx::Ref::steal(Py_BuildValue("[[LLL][LLL]]", (long long)INT64_MIN,
                                                      (long long)INT64_MAX, -1LL, 0LL, 257LL,
                                                      0x0123456789abcdefLL));
        if (!floats || !ints) return;
        kvx::Ref f64 = proven_dtype(np, "float64", floats.get(), g_np.float64, true);
        if (!f64) return;
        g_items.f64 = f64.release();
        g_items.i64 = proven_dtype(np, "int64", ints.get(), g_np.int64, false).release();
        if (g_items.i64 && index_agrees(np, ints.get())) g_items.index = nd->tp_as_number->nb_index;
        g_items.layout = g_items.i64 && layout_agrees(np);
        auto plain = [](PyTypeObject* tp) {
            return tp->tp_weaklistoffset == 0 && !PyType_IS_GC(tp) && tp->tp_itemsize == 0 &&
                   tp->tp_basicsize == (Py_ssize_t)(sizeof(PyObject) + 8);
        };
        g_items.reuse = g_items.layout && plain(g_np.int64) && plain(g_np.float64);
        PyErr_Clear();  // a probe numpy refused leaves the reads to item()
        g_items.ok = true;
    });
    return g_items.ok;
}

}  // namespace
}  // namespace kvx_node

