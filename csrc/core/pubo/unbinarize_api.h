// C API of kalvex_transpiler.core.pubo.unbinarize, published as the capsule
// `_C_API` of that module: decode_from_dict_binary_result over the rows of a
// dimod sample set's record read as codes (see dense_samples.h), for a decoder
// of such a sample set that would otherwise build one dict per row.
//
// Usage (at module exec):
//     const KvxUnbinarizeAPI* api = kvx_import_unbinarize_api();
//     if (!api) return -1;
// The table lives as long as the process (the module is never unloaded).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "core/decode/dense_samples.h"
#include "support/capsule.h"

#define KVX_UNBINARIZE_MODULE "kalvex_transpiler.core.pubo.unbinarize"
#define KVX_UNBINARIZE_CAPSULE "kalvex_transpiler.core.pubo.unbinarize._C_API"
#define KVX_UNBINARIZE_API_VERSION 1

struct KvxUnbinarizeAPI {
    int version;
    // The module's decode_from_dict_binary_result function object, as
    // published at exec: a caller that finds another object under that name
    // calls that instead.
    PyObject* decode_from_dict_binary_result;
    // decode_from_dict_binary_result(samples, binarizer, compiled) where
    // samples is the list of the rows of `rows`, each as the dict
    // {variable: value} in column order: the same sample set and errors. New
    // reference, or null with an error set.
    PyObject* (*decode_rows)(const KvxRecordRows* rows, PyObject* binarizer, PyObject* compiled);
};

static inline const KvxUnbinarizeAPI* kvx_import_unbinarize_api(void) {
    return (const KvxUnbinarizeAPI*)kvx_import_capsule(KVX_UNBINARIZE_MODULE, KVX_UNBINARIZE_CAPSULE,
                                                       KVX_UNBINARIZE_API_VERSION, "unbinarize");
}
