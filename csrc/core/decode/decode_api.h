// C API of kalvex_transpiler.core.decode.decode, published as the capsule
// `_C_API` of that module: dict_to_record over samples held natively (see
// dense_samples.h), for decoders that read every sample once.
//
// Usage (at module exec):
//     const KvxDecodeAPI* api = kvx_import_decode_api();
//     if (!api) return -1;
// The table lives as long as the process (the module is never unloaded).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "core/decode/dense_samples.h"
#include "support/capsule.h"

#define KVX_DECODE_MODULE "kalvex_transpiler.core.decode.decode"
#define KVX_DECODE_CAPSULE "kalvex_transpiler.core.decode.decode._C_API"
#define KVX_DECODE_API_VERSION 1

struct KvxDecodeAPI {
    int version;
    // The module's dict_to_record function object, as published at exec: a
    // caller that finds another object under that name calls that instead.
    PyObject* dict_to_record;
    // dict_to_record(samples, compiled) for the samples of `dense`, one per
    // row in order: the same record, values and errors. New reference, or
    // null with an error set.
    PyObject* (*dict_to_record_dense)(const KvxDenseSamples* dense, PyObject* compiled);
};

static inline const KvxDecodeAPI* kvx_import_decode_api(void) {
    return (const KvxDecodeAPI*)kvx_import_capsule(KVX_DECODE_MODULE, KVX_DECODE_CAPSULE,
                                                   KVX_DECODE_API_VERSION, "decode");
}
