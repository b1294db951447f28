// Import side of the capsule C APIs: every module that publishes one hands out
// a table whose first member is `int version`, as the capsule `_C_API` of the
// module.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

// Imports module `module` by its full dotted name and returns the table of its
// capsule `_C_API`, which must be named `capsule_name` and carry `version`
// (else ImportError "<what> C API version mismatch"). Null with an error set on
// failure. The table lives as long as the process.
static inline const void* kvx_import_capsule(const char* module, const char* capsule_name,
                                             int version, const char* what) {
    PyObject* mod = PyImport_ImportModule(module);
    if (!mod) return NULL;
    PyObject* cap = PyObject_GetAttrString(mod, "_C_API");
    Py_DECREF(mod);
    if (!cap) return NULL;
    const void* api = PyCapsule_GetPointer(cap, capsule_name);
    Py_DECREF(cap);
    if (!api) return NULL;
    if (*(const int*)api != version) {
        PyErr_Format(PyExc_ImportError, "%s C API version mismatch", what);
        return NULL;
    }
    return api;
}
