// numpy's classes as the node modules' fast paths see them (comparisons of
// numpy scalars in the conditions, scalar Placeholders in subscripts). Each
// module includes this header once; everything here has internal linkage.
// numpy is never imported from here: it is read once it is loaded.
#pragma once

#include "core/substitute/substitutable_expr/node_support.h"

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

}  // namespace
}  // namespace kvx_node
