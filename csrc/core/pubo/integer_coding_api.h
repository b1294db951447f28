// C API of kalvex_transpiler.core.pubo.integer_coding, published as the capsule
// `_C_API` of that module: the PUBO path builds binary models and encodes
// polynomials without a Python-level call.
//
// Usage (at module exec):
//     const KvxIntegerCodingAPI* api = kvx_import_integer_coding_api();
//     if (!api) return -1;
// The table lives as long as the process (the module is never unloaded).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "support/capsule.h"

#define KVX_INTEGER_CODING_MODULE "kalvex_transpiler.core.pubo.integer_coding"
#define KVX_INTEGER_CODING_CAPSULE "kalvex_transpiler.core.pubo.integer_coding._C_API"
#define KVX_INTEGER_CODING_API_VERSION 6

// What one reading of a map found, in the map's order: its keys (borrowed
// from the map), every one a tuple of ints, their hashes as the map stores
// them (-1 where not read), and its values, every one a float or numpy
// float64, as doubles. The arrays are PyMem_Malloc'ed.
struct KvxMapScan {
    PyObject** keys;
    double* values;
    Py_ssize_t size;
    Py_hash_t* hashes;
};

static inline void kvx_map_scan_clear(KvxMapScan* scan) {
    PyMem_Free(scan->keys);
    PyMem_Free(scan->values);
    PyMem_Free(scan->hashes);
    scan->keys = NULL;
    scan->values = NULL;
    scan->hashes = NULL;
    scan->size = 0;
}

// What normalize_scanned tells of the map it gave the model: `exact` is 1
// when that map is a new exact dict of the scan's keys, each under an exact
// float, with keys of `shortest` to `longest` ints, and `room` the entries
// its table was made for (0: made as it came); `exact` is 0 otherwise (the
// rest then unset).
struct KvxScannedMap {
    int exact;
    Py_ssize_t shortest, longest;
    Py_ssize_t room;
};

struct KvxIntegerCodingAPI {
    int version;
    // The classes (borrowed; they live with the module).
    PyObject* binary_model_type;     // BinaryModel
    PyObject* integer_encoder_type;  // IntegerEncoder
    PyObject* log_encoder_type;      // LogEncoder
    // New reference to BinaryModel(coeff, constant) (arguments borrowed).
    PyObject* (*make_model)(PyObject* coeff, PyObject* constant);
    // model.normalize(factor) with the same result, effects and errors;
    // `factor` null or None for no factor. New reference (a float) or null.
    PyObject* (*normalize)(PyObject* model, PyObject* factor);
    // encoder.encode(coeff, constant): the pair (new coefficient map,
    // constant). Runs in C for an exact IntegerEncoder whose `encode` is the
    // class's own, otherwise calls the method. New reference or null.
    PyObject* (*encode)(PyObject* encoder, PyObject* coeff, PyObject* constant);
    // normalize(model, null) for a model whose map is unchanged since `scan`
    // read it: its keys and values are taken from the scan instead of being
    // read again. A `room` above the map's size asks for a new map made with
    // room for that many entries (0: as the map's copy). What the model's new
    // map holds is told in `*made`.
    PyObject* (*normalize_scanned)(PyObject* model, const KvxMapScan* scan, Py_ssize_t room, KvxScannedMap* made);
    // normalize(model, null) for a model that the caller made, whose map
    // nothing else holds: divides that map in place (none of the model's
    // values or types differ from normalize's).
    PyObject* (*normalize_owned)(PyObject* model);
};

static inline const KvxIntegerCodingAPI* kvx_import_integer_coding_api(void) {
    return (const KvxIntegerCodingAPI*)kvx_import_capsule(
        KVX_INTEGER_CODING_MODULE, KVX_INTEGER_CODING_CAPSULE, KVX_INTEGER_CODING_API_VERSION,
        "integer_coding");
}
