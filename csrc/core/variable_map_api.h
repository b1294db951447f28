// C API of kalvex_transpiler.core.variable_map, published as the capsule
// `_C_API` of that module: decision-variable leaves register entries in an
// exact VariableMap without a Python-level call.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "support/capsule.h"

#define KVX_VM_MODULE "kalvex_transpiler.core.variable_map"
#define KVX_VM_CAPSULE "kalvex_transpiler.core.variable_map._C_API"
#define KVX_VM_API_VERSION 1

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
};

static inline const KvxVariableMapAPI* kvx_import_variable_map_api(void) {
    return (const KvxVariableMapAPI*)kvx_import_capsule(
        KVX_VM_MODULE, KVX_VM_CAPSULE, KVX_VM_API_VERSION, "variable_map");
}
