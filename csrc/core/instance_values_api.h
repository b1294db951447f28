// C API of kalvex_transpiler.core.instance_values, published as the capsule
// `_C_API` of that module: the instance layout of InstanceValues and its
// look-ups, so that leaves read values without a Python-level call.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "support/capsule.h"

#define KVX_IV_MODULE "kalvex_transpiler.core.instance_values"
#define KVX_IV_CAPSULE "kalvex_transpiler.core.instance_values._C_API"
#define KVX_IV_API_VERSION 1

// Instance layout of InstanceValues. Fields may be null only on an object whose
// construction failed or that a subclass never initialised.
struct KvxInstanceValuesObject {
    PyObject_HEAD
    PyObject* tensor_data;      // dict: name -> numpy array
    PyObject* jagged_data;      // dict: name -> the caller's nested list
    PyObject* fixed_variables;  // dict: name -> {subscript tuple -> value}
    PyObject* indices;          // dict: element name -> current value
};

struct KvxInstanceValuesAPI {
    int version;
    PyTypeObject* type;  // the class InstanceValues (borrowed)
    // self.get_value(uuid, subscripts) / self.get_length(name, subscripts, axis)
    // with the same checks, results and errors as the Python methods. `self`
    // must be an instance of `type` (or a subclass). New reference or null.
    PyObject* (*get_value)(PyObject* self, PyObject* uuid, PyObject* subscripts);
    PyObject* (*get_length)(PyObject* self, PyObject* name, PyObject* subscripts, PyObject* axis);
};

static inline const KvxInstanceValuesAPI* kvx_import_instance_values_api(void) {
    return (const KvxInstanceValuesAPI*)kvx_import_capsule(
        KVX_IV_MODULE, KVX_IV_CAPSULE, KVX_IV_API_VERSION, "instance_values");
}
