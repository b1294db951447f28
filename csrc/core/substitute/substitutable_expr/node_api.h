// C API shared by the node modules (expression, variable, the operators and the
// conditions), published by kalvex_transpiler.core.substitute.substitutable_expr.expression
// as the capsule `_C_API`.
//
// Every native node class derives from the native SubstitutableExpr or
// SubstitutableCondition of `expression`, and every node object begins with
// KvxNodeObject. A native class sets `fast_type` to itself and `fast_subst` to
// its C `_substitute` in its tp_new. A child whose run-time type is exactly
// `fast_type` is then evaluated by calling `fast_subst` directly, which behaves
// exactly like its public `substitute` (hook, then error chaining) without the
// Python-level calls; any other child (a Python subclass, a foreign object) is
// evaluated through its public `substitute` method.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define KVX_NODE_MODULE "kalvex_transpiler.core.substitute.substitutable_expr.expression"
#define KVX_NODE_CAPSULE "kalvex_transpiler.core.substitute.substitutable_expr.expression._C_API"
#define KVX_NODE_API_VERSION 1

// The class's C `_substitute` hook: (self, var_map, instance_values) -> new
// reference (a SubstitutedExpression for numeric nodes, a truth value or array
// for conditions), or null with an error set. It must not chain the node's own
// text into the error: the callers below do that.
typedef PyObject* (*KvxSubstFn)(PyObject* self, PyObject* var_map, PyObject* instance_values);

struct KvxNodeObject {
    PyObject_HEAD
    PyTypeObject* fast_type;  // the native class whose hook is fast_subst (borrowed), or null
    KvxSubstFn fast_subst;    // that class's C _substitute, or null
};

struct KvxNodeAPI {
    int version;
    PyTypeObject* expr_type;       // SubstitutableExpr
    PyTypeObject* cond_type;       // SubstitutableCondition
    PyTypeObject* number_type;     // Number
    PyTypeObject* true_cond_type;  // TrueCondition
    PyObject* substitute_error;    // kalvex_transpiler.exceptions.SubstituteError
    // node.substitute(var_map, instance_values) for a numeric node: the hook
    // (fast for exact native classes, else the public method), and on a
    // SubstituteError a new SubstituteError "<node text> -> <message>" with the
    // caught one as context. New reference or null.
    PyObject* (*substitute_expr)(PyObject* node, PyObject* var_map, PyObject* instance_values);
    // The same for a condition node: every Exception is wrapped.
    PyObject* (*substitute_cond)(PyObject* node, PyObject* var_map, PyObject* instance_values);
    // New Number(value).
    PyObject* (*new_number)(double value);
};

#include "support/capsule.h"

static inline const KvxNodeAPI* kvx_import_node_api(void) {
    return (const KvxNodeAPI*)kvx_import_capsule(
        KVX_NODE_MODULE, KVX_NODE_CAPSULE, KVX_NODE_API_VERSION, "node");
}
