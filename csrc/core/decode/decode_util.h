// Helpers shared by the decode modules (each module is one translation unit
// and includes this header once; everything here has internal linkage).
#pragma once

#include "core/compile/compile_util.h"

namespace kvx {
namespace {

// sample.get(index, dflt): a solution sample is read only through `get`, so
// any mapping serves. An exact dict is looked up directly, which is what its
// `get` does. New reference, or null with an error set.
inline Ref sample_get(PyObject* sample, PyObject* get_name, PyObject* index, PyObject* dflt) {
    if (PyDict_CheckExact(sample)) {
        PyObject* v = PyDict_GetItemWithError(sample, index);
        if (v) return Ref::borrow(v);
        if (PyErr_Occurred()) return Ref();
        return Ref::borrow(dflt);
    }
    return call_method(sample, get_name, {index, dflt});
}

// Raises KeyError(key) (a tuple key stays one argument).
inline void raise_key_error(PyObject* key) {
    Ref err = call(PyExc_KeyError, {key});
    if (err) PyErr_SetObject(PyExc_KeyError, err.get());
}

}  // namespace
}  // namespace kvx
