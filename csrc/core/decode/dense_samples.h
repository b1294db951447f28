// Solution samples held natively, one row of cells per sample, so that the
// decoders that read the same samples in turn (records, evaluation) read
// each value once from the native row instead of looking it up in a Python
// mapping per stage.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <stdint.h>

struct KvxDenseSamples {
    // {variable index: slot} (an exact dict of ints 0 .. width-1): where each
    // variable index's value sits in a row. An index it lacks is in no sample.
    PyObject* slots;
    Py_ssize_t width;  // cells per row
    Py_ssize_t rows;   // samples
    // rows * width cells, row by row: the sample's value of the slot's index
    // (borrowed: the holder keeps it alive), or null where the sample has no
    // entry for it (read as 0.0, as get(index, 0.0) gives).
    PyObject* const* cells;
};

// The rows of a dimod sample set's record, read as codes: cell (row, column)
// holds values[codes[row * width + column]], the very value the row gives for
// that column's variable (a numpy scalar; equal items share one object).
struct KvxRecordRows {
    PyObject* variables;  // list: the variable of each column
    Py_ssize_t rows;
    Py_ssize_t width;
    const uint32_t* codes;
    PyObject* const* values;
};
