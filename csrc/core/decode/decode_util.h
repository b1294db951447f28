// Helpers shared by the decode modules (each module is one translation unit
// and includes this header once; everything here has internal linkage).
#pragma once

#include "core/compile/compile_util.h"
#include "core/decode/dense_samples.h"

#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <vector>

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

// The samples a decoding reads, held natively (see dense_samples.h): one
// slot per key of a map of variable indices (in its order), one row per
// sample; the cells hold their values.
class DenseRows {
public:
    // (never a null array of cells: a row is found by offset even when empty)
    DenseRows() { cells_.reserve(1); }

    ~DenseRows() {
        for (PyObject* v : cells_) Py_XDECREF(v);
    }

    // Slots for the keys of `inverse` (an exact dict), in its order. False
    // with an error set.
    bool init(PyObject* inverse) {
        slots_ = Ref::steal(PyDict_New());
        if (!slots_) return false;
        Py_ssize_t pos = 0, n = 0;
        PyObject *index, *pair;
        bool all_ints = true;
        long long hi = -1;
        while (PyDict_Next(inverse, &pos, &index, &pair)) {
            Ref slot = Ref::steal(PyLong_FromSsize_t(n++));
            if (!slot || PyDict_SetItem(slots_.get(), index, slot.get()) < 0) return false;
            if (!PyLong_CheckExact(index)) {
                all_ints = false;
                continue;
            }
            long long i = PyLong_AsLongLong(index);
            if (i == -1 && PyErr_Occurred()) {
                PyErr_Clear();
                all_ints = false;
            } else if (i < 0 || i > (long long)(4 * n + (1 << 20))) {
                all_ints = false;
            } else if (i > hi) {
                hi = i;
            }
        }
        width_ = n;
        // Indices that are all small ints: an int key finds its slot by value.
        if (all_ints) {
            by_value_.assign(size_t(hi + 1), -1);
            pos = 0;
            Py_ssize_t k = 0;
            while (PyDict_Next(inverse, &pos, &index, &pair)) by_value_[PyLong_AsSize_t(index)] = k++;
        }
        use_by_value_ = all_ints;
        return true;
    }

    // The slot of a sample's key (-1: not a variable of the map), or -2 with
    // an error set.
    Py_ssize_t slot_of(PyObject* key) const {
        if (use_by_value_ && PyLong_CheckExact(key)) {
            int overflow;
            long long i = PyLong_AsLongLongAndOverflow(key, &overflow);
            if (overflow || i < 0 || i >= (long long)by_value_.size()) return -1;
            return by_value_[size_t(i)];
        }
        PyObject* slot = PyDict_GetItemWithError(slots_.get(), key);
        if (!slot) return PyErr_Occurred() ? -2 : -1;
        return PyLong_AsSsize_t(slot);
    }

    // Starts the next row, every cell empty.
    void add_row() {
        cells_.resize(cells_.size() + size_t(width_), nullptr);
        ++rows_;
    }

    // Empties every cell of the last row.
    void clear_row() {
        for (Py_ssize_t s = 0; s < width_; ++s) Py_CLEAR(cells_[size_t((rows_ - 1) * width_ + s)]);
    }

    // True when keys that are exact ints find their slot by value, with no
    // look-up that could run code.
    bool ints_by_value() const { return use_by_value_; }

    // Sets cell `slot` of the last row to `value`.
    void put(Py_ssize_t slot, PyObject* value) {
        PyObject*& cell = cells_[size_t((rows_ - 1) * width_ + slot)];
        Py_INCREF(value);
        Py_XSETREF(cell, value);
    }

    KvxDenseSamples view() const { return {slots_.get(), width_, rows_, cells_.data()}; }

private:
    Ref slots_;
    Py_ssize_t width_ = 0, rows_ = 0;
    std::vector<PyObject*> cells_;
    std::vector<Py_ssize_t> by_value_;
    bool use_by_value_ = false;
};


// The rows of a dimod sample set's record read once, through the buffer
// protocol, as codes of their distinct items (see KvxRecordRows), instead of
// one new Python object per value.
class RecordCodes {
public:
    // 1 when read; 0 with no error set when the record cannot be read so
    // (its sample array is no plain 2-D array of numbers, or does not match the
    // variables): then for_each_record_row reads it; -1 with an error set.
    int read(PyObject* sampleset) {
        Ref record = getattr(sampleset, D.record);
        Ref rows = record ? getattr(record.get(), D.sample) : Ref();
        variables_ = rows ? getattr(sampleset, D.variables) : Ref();
        if (variables_) variables_ = Ref::steal(PySequence_List(variables_.get()));
        if (!variables_) return -1;
        Py_buffer view;
        if (PyObject_GetBuffer(rows.get(), &view, PyBUF_RECORDS_RO) < 0) {
            PyErr_Clear();
            return 0;
        }
        struct Release {
            Py_buffer* v;
            ~Release() { PyBuffer_Release(v); }
        } release{&view};
        const char* f = view.format ? view.format : "B";
        if (*f == '@') ++f;
        if (view.ndim != 2 || view.suboffsets || view.itemsize > 8 || !*f || f[1] ||
            !std::strchr("bBhHiIlLqQfd?", *f) || view.shape[1] != PyList_GET_SIZE(variables_.get()))
            return 0;
        rows_ = view.shape[0];
        width_ = view.shape[1];
        // (never a null array: a row is found by offset even when empty)
        codes_.reserve(1);
        codes_.resize(size_t(rows_ * width_));
        std::unordered_map<uint64_t, uint32_t> seen;
        struct Recent {
            uint64_t bits = 0;
            uint32_t code = UINT32_MAX;
        } recent[16];
        Ref row;
        Py_ssize_t row_index = -1;
        for (Py_ssize_t i = 0; i < rows_; ++i) {
            const char* p = (const char*)view.buf + i * view.strides[0];
            uint32_t* out = &codes_[size_t(i * width_)];
            for (Py_ssize_t k = 0; k < width_; ++k, p += view.strides[1]) {
                uint64_t bits = 0;
                std::memcpy(&bits, p, size_t(view.itemsize));
                // A small cache in front of the map: the items are mostly few.
                Recent& r = recent[(bits * 0x9E3779B97F4A7C15ull) >> 60];
                if (r.code != UINT32_MAX && r.bits == bits) {
                    out[k] = r.code;
                    continue;
                }
                auto found = seen.find(bits);
                if (found != seen.end()) {
                    out[k] = r.code = found->second;
                    r.bits = bits;
                    continue;
                }
                // The item as the row gives it: row i's item k.
                if (row_index != i) {
                    row = Ref::steal(PySequence_GetItem(rows.get(), i));
                    if (!row) return -1;
                    row_index = i;
                }
                Ref item = Ref::steal(PySequence_GetItem(row.get(), k));
                if (!item) return -1;
                out[k] = r.code = seen[bits] = uint32_t(values_.size());
                r.bits = bits;
                ptrs_.push_back(item.get());
                values_.push_back(std::move(item));
            }
        }
        return 1;
    }

    KvxRecordRows view() const { return {variables_.get(), rows_, width_, codes_.data(), ptrs_.data()}; }

private:
    Ref variables_;
    Py_ssize_t rows_ = 0, width_ = 0;
    std::vector<uint32_t> codes_;
    std::vector<Ref> values_;
    std::vector<PyObject*> ptrs_;
};

// The rows of `rows` as samples: one dict {variable: value} per row.
[[maybe_unused]] Ref rows_as_dicts(const KvxRecordRows* rows) {
    Ref out = Ref::steal(PyList_New(0));
    if (!out) return Ref();
    for (Py_ssize_t i = 0; i < rows->rows; ++i) {
        Ref sample = Ref::steal(PyDict_New());
        if (!sample || PyList_Append(out.get(), sample.get()) < 0) return Ref();
        const uint32_t* codes = rows->codes + i * rows->width;
        for (Py_ssize_t k = 0; k < rows->width; ++k)
            if (PyDict_SetItem(sample.get(), PyList_GET_ITEM(rows->variables, k), rows->values[codes[k]]) < 0)
                return Ref();
    }
    return out;
}

}  // namespace
}  // namespace kvx
