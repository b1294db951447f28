// C API of kalvex_transpiler.core.pubo.binarize, published as the capsule
// `_C_API` of that module: the PUBO entry reduces maps and turns polynomials
// into binary models without a Python-level call.
//
// Usage (at module exec):
//     const KvxBinarizeAPI* api = kvx_import_binarize_api();
//     if (!api) return -1;
// The table lives as long as the process (the module is never unloaded).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "core/pubo/integer_coding_api.h"
#include "support/capsule.h"

#define KVX_BINARIZE_MODULE "kalvex_transpiler.core.pubo.binarize"
#define KVX_BINARIZE_CAPSULE "kalvex_transpiler.core.pubo.binarize._C_API"
#define KVX_BINARIZE_API_VERSION 4

struct KvxBinarizeAPI {
    int version;
    // binary_multiply_reduction(coeff): new reference (the reduced map) or
    // null, with the function's errors.
    PyObject* (*reduce)(PyObject* coeff);
    // subs_ir_to_binary(subs_ir, encoder) for an encoder callback; with
    // `encoder` null, the identity encoder. New reference (a BinaryModel) or
    // null.
    PyObject* (*to_binary)(PyObject* subs_ir, PyObject* encoder);
    // subs_ir_to_binary(subs_ir, integer_encoder.encode), without the bound
    // method when `integer_encoder` is exactly an IntegerEncoder. New
    // reference or null.
    PyObject* (*to_binary_encoded)(PyObject* subs_ir, PyObject* integer_encoder);
    // to_binary(subs_ir, null) for a caller that normalises the model next:
    // when reducing the polynomial's map would only copy it, the model holds
    // that very map and `*shared` is set to it (borrowed). The caller then
    // owes the model a map of its own before anything else sees it (normalize
    // puts a new map in place when it divides; otherwise a copy). New
    // reference or null.
    PyObject* (*to_binary_shared)(PyObject* subs_ir, PyObject** shared);
    // to_binary_shared, which also fills `scan` (cleared by the caller with
    // kvx_map_scan_clear) with the shared map's keys and values.
    PyObject* (*to_binary_scanned)(PyObject* subs_ir, PyObject** shared, KvxMapScan* scan);
};

static inline const KvxBinarizeAPI* kvx_import_binarize_api(void) {
    return (const KvxBinarizeAPI*)kvx_import_capsule(KVX_BINARIZE_MODULE, KVX_BINARIZE_CAPSULE,
                                                     KVX_BINARIZE_API_VERSION, "binarize");
}
