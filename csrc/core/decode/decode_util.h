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
    PyObject* dimod;
    PyObject* SampleSet;
    PyObject* record;
    PyObject* sample;
    PyObject* variables;
    PyObject* shape;
    PyObject* float_zero;  // 0.0, what an absent index reads as
};

DecodeNames D;

bool init_decode_names() {
    if (!intern_all({{&D.kvx, "kvx"}, {&D.get, "get"}, {&D.dimod, "dimod"}, {&D.SampleSet, "SampleSet"},
                     {&D.record, "record"}, {&D.sample, "sample"}, {&D.variables, "variables"},
                     {&D.shape, "shape"}}))
        return false;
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

// 2 when `response` is exactly a dimod sample set, 1 when it is one of a
// subclass, 0 when not (dimod is only looked at when it is already loaded),
// -1 with an error set.
[[maybe_unused]] int dimod_sampleset_kind(PyObject* response) {
    Ref dimod = Ref::steal(PyImport_GetModule(D.dimod));
    if (!dimod) return PyErr_Occurred() ? -1 : 0;
    Ref cls = Ref::steal(PyObject_GetAttr(dimod.get(), D.SampleSet));
    if (!cls) {
        // a dimod that is still importing, or not the library we know
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        return 0;
    }
    if (!PyType_Check(cls.get())) return 0;
    if (Py_TYPE(response) == (PyTypeObject*)cls.get()) return 2;
    return PyObject_IsInstance(response, cls.get());
}

// Calls fn(variables, values) -> bool for every row of `sampleset`, exactly a
// dimod sample set, in record order: `variables` the list of its variables,
// `values` the list of the row's items, the very values its sample views
// give (a view's value of variable k is item k of its row), read without a
// view. 1 when done, 0 with no error set and nothing called when the record's
// shape does not match the variables, -1 with an error set.
template <class F>
int for_each_record_row(PyObject* sampleset, F&& fn) {
    Ref record = getattr(sampleset, D.record);
    Ref rows = record ? getattr(record.get(), D.sample) : Ref();
    Ref variables = rows ? getattr(sampleset, D.variables) : Ref();
    if (variables) variables = Ref::steal(PySequence_List(variables.get()));
    Ref shape = variables ? getattr(rows.get(), D.shape) : Ref();
    if (!shape) return -1;
    if (!PyTuple_Check(shape.get()) || PyTuple_GET_SIZE(shape.get()) != 2) return 0;
    Py_ssize_t width = PyNumber_AsSsize_t(PyTuple_GET_ITEM(shape.get(), 1), nullptr);
    if (width == -1 && PyErr_Occurred()) return -1;
    if (width != PyList_GET_SIZE(variables.get())) return 0;
    Ref it = Ref::steal(PyObject_GetIter(rows.get()));
    if (!it) return -1;
    while (Ref row = Ref::steal(PyIter_Next(it.get()))) {
        Ref values = Ref::steal(PySequence_List(row.get()));
        if (!values) return -1;
        if (PyList_GET_SIZE(values.get()) != width) {
            PyErr_SetString(PyExc_ValueError, "a row of the sample set's record does not match its variables");
            return -1;
        }
        if (!fn(variables.get(), values.get())) return -1;
    }
    return PyErr_Occurred() ? -1 : 1;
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
