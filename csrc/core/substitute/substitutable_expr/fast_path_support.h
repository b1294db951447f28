// Shared by the node modules' fast paths (conditions, the subscript fast path
// of `variable`): whether the recursion levels that the general path would
// enter are there, and reads of jagged data. Each module includes this header once; everything here has
// internal linkage.
#pragma once

#include "core/dict_version.h"
#include "core/instance_values_api.h"
#include "core/substitute/substitutable_expr/conditions_api.h"
#include "core/substitute/substitutable_expr/numpy_scalars.h"
#include "support/support.h"

#include <cstdint>

namespace kvx_node {
namespace {

using kvx::headroom;

// headroom(levels), taken from `room` where it answered for as many levels
// under the same recursion limit (see KvxTruthLevels).
inline bool headroom_at(KvxTruthLevels* room, int levels) {
    if (!room) return headroom(levels);
    const int limit = Py_GetRecursionLimit();
    if (room->ok < 0 || room->levels != levels || room->limit != limit) {
        room->ok = headroom(levels) ? 1 : 0;
        room->levels = levels;
        room->limit = limit;
    }
    return room->ok == 1;
}

// Where the data of placeholder `name` (an exact str) are, for a fast path
// that must read them without running any code of the caller's: kDense for
// an exact ndarray in tensor_data (numpy reads it), kJagged for a value in
// jagged_data under a name that tensor_data does not hold (the caller's own
// objects: only exact lists are walked, see jagged_entry), kOther for
// anything else (other dict classes, arrays of other classes), where the
// general path reads. `*value` is the stored value, borrowed. `iv` is
// exactly an InstanceValues.
enum class DataKind { kOther, kDense, kJagged };

#ifdef KVX_DICT_VERSIONS
// A fold reads the same names from the same two dicts for every value of
// its element (a term such as d[i, j] * x[j, (t + 1) % n] reads two): the
// last look-ups of a few names are kept while neither dict changes (a
// version is never reused, so a new dict at the same address misses).
// The names are held, so that their addresses stay their own.
struct DataLookup {
    PyObject* name = nullptr;  // owned
    PyObject* dense = nullptr;  // identity only
    PyObject* jagged = nullptr;
    uint64_t dense_version = 0, jagged_version = 0;
    PyObject* in_dense = nullptr;  // borrowed: the dicts hold them
    PyObject* in_jagged = nullptr;
};
constexpr int kKeptLookups = 4;
DataLookup g_lookups[kKeptLookups];
int g_next_lookup = 0;

// Looks `name` up in both dicts and keeps the result in `last` (null: the
// next slot in turn).
__attribute__((noinline)) DataLookup* look_up_data(DataLookup* last, PyObject* name,
                                                   PyObject* dense, PyObject* jagged) {
    if (!last) {
        last = &g_lookups[g_next_lookup];
        g_next_lookup = (g_next_lookup + 1) % kKeptLookups;
    }
    // the versions before the look-ups: a change during them misses next time
    last->dense_version = kvx::dict_version(dense);
    last->jagged_version = kvx::dict_version(jagged);
    last->in_dense = PyDict_GetItemWithError(dense, name);
    last->in_jagged = last->in_dense ? nullptr : PyDict_GetItemWithError(jagged, name);
    Py_INCREF(name);
    Py_XSETREF(last->name, name);
    last->dense = dense;
    last->jagged = jagged;
    return last;
}
#endif

inline __attribute__((always_inline)) DataKind data_kind(PyObject* iv, PyObject* name,
                                                         PyObject** value) {
    auto* ivo = reinterpret_cast<KvxInstanceValuesObject*>(iv);
    PyObject* dense = ivo->tensor_data;
    PyObject* jagged = ivo->jagged_data;
    // An exact str key: the look-ups run no code and cannot fail.
    PyObject* in_dense;
    PyObject* in_jagged;
#ifdef KVX_DICT_VERSIONS
    DataLookup* hit = nullptr;
    for (DataLookup& last : g_lookups) {
        if (last.name == name) {
            hit = &last;
            break;
        }
    }
    // A kept look-up was made with these checks passed: its name (held) is
    // an exact str, its dicts were not null and numpy was bound (for good).
    // The dicts' classes are checked again before their versions are read.
    if (!hit || hit->dense != dense || hit->jagged != jagged || !PyDict_CheckExact(dense) ||
        !PyDict_CheckExact(jagged) || kvx::dict_version(dense) != hit->dense_version ||
        kvx::dict_version(jagged) != hit->jagged_version) {
        if (!dense || !jagged || !PyDict_CheckExact(dense) || !PyDict_CheckExact(jagged) ||
            !PyUnicode_CheckExact(name) || !(g_np.ok || bind_numpy()))
            return DataKind::kOther;
        hit = look_up_data(hit, name, dense, jagged);
    }
    in_dense = hit->in_dense;
    in_jagged = hit->in_jagged;
#else
    if (!dense || !jagged || !PyDict_CheckExact(dense) || !PyDict_CheckExact(jagged) ||
        !PyUnicode_CheckExact(name) || !bind_numpy())
        return DataKind::kOther;
    in_dense = PyDict_GetItemWithError(dense, name);
    in_jagged = in_dense ? nullptr : PyDict_GetItemWithError(jagged, name);
#endif
    if ((*value = in_dense))
        return Py_TYPE(in_dense) == g_np.ndarray ? DataKind::kDense : DataKind::kOther;
    if ((*value = in_jagged)) return DataKind::kJagged;
    return DataKind::kOther;
}

// The entry of jagged data `root` at n indices as InstanceValues.get_value
// walks it, borrowed: where every step is an exact list indexed in range (a
// negative index counting from the end, as a list's own indexing does).
// Null, with no error set, anywhere else. `index(i, &k)` gives the i-th
// index (false: there is none).
template <class Index>
inline __attribute__((always_inline)) PyObject* jagged_walk(PyObject* root, Py_ssize_t n,
                                                            Index index) {
    PyObject* cur = root;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_ssize_t k;
        if (!PyList_CheckExact(cur) || !index(i, &k)) return nullptr;
        if (k < 0) k += PyList_GET_SIZE(cur);
        if (k < 0 || k >= PyList_GET_SIZE(cur)) return nullptr;
        cur = PyList_GET_ITEM(cur, k);
    }
    return cur;
}
// At the exact ints idx[0..n).
inline PyObject* jagged_entry(PyObject* root, PyObject* const* idx, Py_ssize_t n) {
    return jagged_walk(root, n, [idx](Py_ssize_t i, Py_ssize_t* k) {
        if (!PyLong_CheckExact(idx[i])) return false;
        *k = PyLong_AsSsize_t(idx[i]);
        if (*k == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        return true;
    });
}
// At indices that are exact ints within a Py_ssize_t, given as their values.
inline PyObject* jagged_entry_at(PyObject* root, const Py_ssize_t* idx, Py_ssize_t n) {
    return jagged_walk(root, n, [idx](Py_ssize_t i, Py_ssize_t* k) {
        *k = idx[i];
        return true;
    });
}

// The tuple (idx[0], ..., idx[n-1]) of exact ints, new reference. A big sum
// reads its arrays once per term with index tuples of one to four ints: one
// tuple per length is kept and refilled while nothing but this function holds
// it (so no one can see it change; the ints it drops run no code when freed).
inline PyObject* int_tuple(PyObject* const* idx, Py_ssize_t n) {
    constexpr Py_ssize_t kKept = 4;
    static PyObject* kept[kKept + 1];
    PyObject*& slot_ref = kept[n <= kKept ? n : 0];
    PyObject* tup = n >= 1 && n <= kKept ? slot_ref : nullptr;
    if (tup && Py_REFCNT(tup) == 1) {
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* old = PyTuple_GET_ITEM(tup, i);
            Py_INCREF(idx[i]);
            PyTuple_SET_ITEM(tup, i, idx[i]);
            Py_DECREF(old);
        }
        Py_INCREF(tup);
        return tup;
    }
    tup = PyTuple_New(n);
    if (!tup) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_INCREF(idx[i]);
        PyTuple_SET_ITEM(tup, i, idx[i]);
    }
    if (n >= 1 && n <= kKept) {
        // a kept tuple someone else still holds is left to them
        Py_XSETREF(slot_ref, tup);
        Py_INCREF(tup);
    }
    return tup;
}

// arr.item(*tup) for an exact ndarray `arr` of numpy's own float64 (*is_float)
// or int64 and the tuple `tup` of n exact ints: the number whose scalar
// arr[tup] is (see numpy_scalars.h). One int is item()'s flat index unless
// the array has exactly one axis. 1 with *item set (new reference); 0 with
// nothing done where this does not apply; -1 with numpy's error set.
inline __attribute__((always_inline)) int dense_item(PyObject* arr, PyObject* tup, Py_ssize_t n,
                                                   bool* is_float, PyObject** item) {
    if (!bind_numpy_items()) return 0;
    PyObject* descr = g_items.dtype_get(arr, g_items.dtype_closure);
    *is_float = descr && descr == g_items.f64;
    const bool known =
        descr && (*is_float || descr == g_items.i64) && (n > 1 || array_axes(arr) == 1);
    Py_XDECREF(descr);
    if (!known) {
        PyErr_Clear();
        return 0;
    }
    *item = g_items.item(arr, tup);
    return *item ? 1 : -1;
}

// The number arr[()] stands for, for an exact ndarray `arr` with no axes and
// numpy's own int64 or float64 dtype (*is_float), read from the array as it
// is now (it may have been written in place since the last read): the exact
// int of ndarray's own __index__ (shown at binding to be the int64 scalar's)
// or the exact float of item(). New reference; null with no error set for
// any other array (other dtypes, arrays with axes) or anything numpy refuses.
inline __attribute__((always_inline)) PyObject* scalar_item(PyObject* arr, bool* is_float) {
    static PyObject* const no_args = PyTuple_New(0);  // item()'s arguments
    *is_float = false;
    if (!no_args || !bind_numpy_items()) {
        PyErr_Clear();
        return nullptr;
    }
    PyObject* descr = g_items.dtype_get(arr, g_items.dtype_closure);
    const bool is_int = descr && descr == g_items.i64 && g_items.index;
    *is_float = descr && descr == g_items.f64;
    Py_XDECREF(descr);
    PyObject* v = nullptr;
    if ((is_int || *is_float) && array_axes(arr) == 0)
        v = is_int ? g_items.index(arr) : g_items.item(arr, no_args);
    if (v && (is_int ? !PyLong_CheckExact(v) : !PyFloat_CheckExact(v))) Py_CLEAR(v);
    if (!v) PyErr_Clear();
    return v;
}

// dense_entry (below) of one to four exact ints whose values the caller has
// read already: `fits` where each fits a long, k[i] then the value of idx[i].
inline PyObject* dense_entry_of(PyObject* arr, PyObject* const* idx, const long* k, bool fits,
                                Py_ssize_t n) {
    // float64 and int64 arrays read in place where the layout was shown, the
    // scalar made from the entry's bytes as numpy makes it; anything else
    // (another dtype or number of axes, an index out of range) below
    int64_t bits;
    bool is_float;
    if (fits && g_items.layout && array_entry_bits(arr, k, n, &bits, &is_float)) {
        if (PyObject* res = entry_scalar8(is_float, &bits)) return res;
        PyErr_Clear();
    }
    // The index is held before anything is bound: binding calls into numpy.
    kvx::Ref tup = kvx::Ref::steal(int_tuple(idx, n));
    if (!tup) return nullptr;
    PyObject* res = nullptr;
    PyObject* item;
    if (int read = dense_item(arr, tup.get(), n, &is_float, &item)) {
        // float64 and int64 arrays: item() and the scalar made here (see
        // numpy_scalars.h); anything item() does not answer is indexed
        if (read > 0) {
            res = item_scalar_of(item, is_float ? g_np.float64 : g_np.int64, is_float);
            Py_DECREF(item);
        }
        if (!res) PyErr_Clear();
    }
    // arr[i] is what numpy reads for arr[(i,)], through its own path for one int
    if (!res) res = PyObject_GetItem(arr, n == 1 ? PyTuple_GET_ITEM(tup.get(), 0) : tup.get());
    return res;
}

// arr[idx] for an exact ndarray `arr` (what data_kind calls kDense) and one
// to four exact ints idx[0..n), as InstanceValues.get_value reads it, without
// get_value's argument checks and dict look-up: numpy's own indexing, or for
// float64 and int64 arrays numpy's item() with the scalar made as numpy makes
// it (numpy_scalars.h), so the value, its class and every error are numpy's.
// Neither runs code of the caller's or changes anything, so where numpy
// raises the caller may clear the error and let the general path read again
// and report it. New reference; null with no error set where this does not
// apply, or with numpy's error set.
inline PyObject* dense_entry(PyObject* arr, PyObject* const* idx, Py_ssize_t n) {
    if (n < 1 || n > 4) return nullptr;
    long k[4];
    bool fits = true;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!PyLong_CheckExact(idx[i])) return nullptr;
        fits = fits && kvx::small_long(idx[i], &k[i]);
    }
    return dense_entry_of(arr, idx, k, fits, n);
}

}  // namespace
}  // namespace kvx_node
