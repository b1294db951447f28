// Helpers shared by the decode modules (each module is one translation unit
// and includes this header once; everything here has internal linkage).
#pragma once

#include "core/compile/compile_util.h"

namespace kvx {
namespace {

// Names of the decode modules, created at module exec (after init_names()).
struct DecodeNames {
    PyObject* kvx;
    PyObject* get;
    PyObject* float_zero;  // 0.0, what an absent index reads as
};

DecodeNames D;

bool init_decode_names() {
    if (!intern_all({{&D.kvx, "kvx"}, {&D.get, "get"}})) return false;
    if (!D.float_zero) D.float_zero = PyFloat_FromDouble(0.0);
    return D.float_zero != nullptr;
}

// sample.get(index, 0.0): a solution sample is read only through `get`, so
// any mapping serves. An exact dict is looked up directly, which is what its
// `get` does. New reference, or null with an error set.
inline Ref sample_get(PyObject* sample, PyObject* index) {
    if (PyDict_CheckExact(sample)) {
        PyObject* v = PyDict_GetItemWithError(sample, index);
        if (v) return Ref::borrow(v);
        if (PyErr_Occurred()) return Ref();
        return Ref::borrow(D.float_zero);
    }
    return call_method(sample, D.get, {index, D.float_zero});
}

// The index lists of a sparse solution: a tuple of `n` new empty lists.
inline Ref new_index_lists(Py_ssize_t n) {
    Ref t = Ref::steal(PyTuple_New(n));
    if (!t) return Ref();
    for (Py_ssize_t k = 0; k < n; ++k) {
        PyObject* l = PyList_New(0);
        if (!l) return Ref();
        PyTuple_SET_ITEM(t.get(), k, l);
    }
    return t;
}

// Raises KeyError(key) (a tuple key stays one argument).
inline void raise_key_error(PyObject* key) {
    Ref err = call(PyExc_KeyError, {key});
    if (err) PyErr_SetObject(PyExc_KeyError, err.get());
}

}  // namespace
}  // namespace kvx
