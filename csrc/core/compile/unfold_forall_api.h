// C API of kalvex_transpiler.core.compile.unfold_forall, published as the
// capsule `_C_API` of that module. The compile steps expand a forall list
// through it straight into forall keys (tuples), without the list of lists
// that the public `unfold_forall` returns.
//
// Usage (at module exec):
//     const KvxUnfoldAPI* api = kvx_import_unfold_api();
//     if (!api) return -1;
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "support/capsule.h"

#define KVX_UNFOLD_MODULE "kalvex_transpiler.core.compile.unfold_forall"
#define KVX_UNFOLD_CAPSULE "kalvex_transpiler.core.compile.unfold_forall._C_API"
#define KVX_UNFOLD_API_VERSION 1

struct KvxUnfoldAPI {
    int version;
    // The public function `unfold_forall` of the module (borrowed; lives with
    // the module). A caller that finds exactly this object under its own name
    // `unfold_forall` may use `unfold_keys` instead of calling it.
    PyObject* function;
    // unfold_forall(forall, data), but every combination is returned as a
    // tuple (the forall key) instead of a list. Same checks, same writes into
    // the element-value map, same errors ("in forall: " prefix included).
    // New reference to a list, or null with an error set.
    PyObject* (*unfold_keys)(PyObject* forall, PyObject* data);
};

static inline const KvxUnfoldAPI* kvx_import_unfold_api(void) {
    return (const KvxUnfoldAPI*)kvx_import_capsule(
        KVX_UNFOLD_MODULE, KVX_UNFOLD_CAPSULE, KVX_UNFOLD_API_VERSION, "unfold_forall");
}
