// C API of kalvex_transpiler.core.pubo.pubo_builder, published as the capsule
// `_C_API` of that module: the transpilation tells the builder what it
// already knows of the maps it hands over.
//
// Usage (at module exec):
//     const KvxPuboBuilderAPI* api = kvx_import_pubo_builder_api();
//     if (!api) return -1;
// The table lives as long as the process (the module is never unloaded).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "support/capsule.h"

#define KVX_PUBO_BUILDER_MODULE "kalvex_transpiler.core.pubo.pubo_builder"
#define KVX_PUBO_BUILDER_CAPSULE "kalvex_transpiler.core.pubo.pubo_builder._C_API"
#define KVX_PUBO_BUILDER_API_VERSION 2

// Forms of a map of terms that the energy sum takes as it is.
enum {
    KVX_SUMMED_PAIRS = 1,    // every key a pair (the QUBO convention)
    KVX_SUMMED_REDUCED = 2,  // no key empty (the reduced keys of get_pubo)
    KVX_SUMMED_QUADRATIC = 4,  // every key of one or two ints
    // Not a form: the map's table was made with room for the `room` noted
    // (a sum starting from a copy of it does not grow).
    KVX_SUMMED_ROOMED = 8,
};

struct KvxPuboBuilderAPI {
    int version;
    // Notes that the exact dict `map`, as it is now, holds only exact floats
    // under exact tuples of exact ints in strictly ascending order (each int
    // fits a long), in the forms `forms`. The sum then takes it without
    // reading it through while it is that very dict, unchanged (its dict
    // version tells). `room` (0 when not known) is how many entries a sum
    // starting from the map may come to hold. Notes add up until
    // forget_summed. Where the interpreter has no dict versions, nothing is
    // noted.
    void (*note_summed)(PyObject* map, int forms, Py_ssize_t room);
    // Drops every note (a transpilation starts with it).
    void (*forget_summed)(void);
};

static inline const KvxPuboBuilderAPI* kvx_import_pubo_builder_api(void) {
    return (const KvxPuboBuilderAPI*)kvx_import_capsule(KVX_PUBO_BUILDER_MODULE, KVX_PUBO_BUILDER_CAPSULE,
                                                        KVX_PUBO_BUILDER_API_VERSION, "pubo_builder");
}
