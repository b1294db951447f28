// C API of kalvex_transpiler.core.decode.evaluate, published as the capsule
// `_C_API` of that module. A decoder that evaluates the constraints at many
// samples flattens them once and evaluates every sample against that,
// instead of calling `eval_constraint` (which flattens them again) per sample.
//
// Usage (at module exec):
//     const KvxEvaluateAPI* api = kvx_import_evaluate_api();
//     if (!api) return -1;
// The table lives as long as the process (the module is never unloaded).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "core/decode/dense_samples.h"
#include "support/capsule.h"

#define KVX_EVALUATE_MODULE "kalvex_transpiler.core.decode.evaluate"
#define KVX_EVALUATE_CAPSULE "kalvex_transpiler.core.decode.evaluate._C_API"
#define KVX_EVALUATE_API_VERSION 2

struct KvxEvaluateAPI {
    int version;
    // The constraint instances of `compiled` flattened once, as
    // eval_constraint(sample, compiled) reads them. Null with an error set.
    // Free with `constraints_free`.
    void* (*constraints_new)(PyObject* compiled);
    // eval_constraint(sample, compiled) for the `compiled` the constraints
    // were flattened from: the same dict, values and errors. New reference,
    // or null with an error set.
    PyObject* (*constraints_eval)(void* constraints, PyObject* sample);
    void (*constraints_free)(void* constraints);
    // The module's evaluate function object, as published at exec: a caller
    // that finds another object under that name calls that instead.
    PyObject* evaluate;
    // evaluate(samples, compiled) for the samples of `dense`, one per row in
    // order: the same evaluation, values and errors. New reference, or null
    // with an error set.
    PyObject* (*evaluate_dense)(const KvxDenseSamples* dense, PyObject* compiled);
    // constraints_eval(constraints, sample) for the sample that row `row` of
    // `dense` holds.
    PyObject* (*constraints_eval_dense)(void* constraints, const KvxDenseSamples* dense, Py_ssize_t row);
};

static inline const KvxEvaluateAPI* kvx_import_evaluate_api(void) {
    return (const KvxEvaluateAPI*)kvx_import_capsule(KVX_EVALUATE_MODULE, KVX_EVALUATE_CAPSULE,
                                                     KVX_EVALUATE_API_VERSION, "evaluate");
}
