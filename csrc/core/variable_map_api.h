// C API of kalvex_transpiler.core.variable_map, published as the capsule
// `_C_API` of that module: decision-variable leaves register entries in an
// exact VariableMap without a Python-level call.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "support/capsule.h"

#include <stdint.h>

#define KVX_VM_MODULE "kalvex_transpiler.core.variable_map"
#define KVX_VM_CAPSULE "kalvex_transpiler.core.variable_map._C_API"
#define KVX_VM_API_VERSION 3

struct KvxVariableMapAPI {
    int version;
    PyTypeObject* type;           // the class VariableMap (borrowed)
    PyObject* integer_bound_type; // the class IntegerBound (borrowed)
    // self.add_variable(label=label, subscripts=subscripts) and
    // self.add_int_variable(label=..., subscripts=..., lower=..., upper=...)
    // with the same results, effects and errors as the methods. `self` may be
    // any object; the registration runs in C when its class is exactly `type`
    // and through the method otherwise. New reference (the index) or null.
    PyObject* (*add_variable)(PyObject* self, PyObject* label, PyObject* subscripts);
    PyObject* (*add_int_variable)(PyObject* self, PyObject* label, PyObject* subscripts,
                                  PyObject* lower, PyObject* upper);
    // The index that self.add_variable(label=label, subscripts=t) returns for
    // the tuple t of the n ints `ints`, when that call would only read: `self`
    // is exactly a VariableMap in the state in which an earlier registration
    // through this module found or made that entry, and nothing has changed
    // its instance dict, its class, its table or the label's entries since.
    // New reference, or null with no error set when that is not known (the
    // caller then makes the call).
    PyObject* (*cached_index)(PyObject* self, PyObject* label, int n, const long* ints);
    // cached_index for a caller that knows no Python code has run since it
    // was given *stamp (0: none) by an earlier answer for the same `self`:
    // while every registration made through this module since was one the
    // cache noted as it went, the state that answer was given in is known
    // (as those registrations left it) and is not read again. *stamp is set
    // by every answer given after reading the state (0 where none is given).
    PyObject* (*cached_index_since)(PyObject* self, PyObject* label, int n, const long* ints,
                                    uint64_t* stamp);
};

static inline const KvxVariableMapAPI* kvx_import_variable_map_api(void) {
    return (const KvxVariableMapAPI*)kvx_import_capsule(
        KVX_VM_MODULE, KVX_VM_CAPSULE, KVX_VM_API_VERSION, "variable_map");
}
