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
#define KVX_NODE_API_VERSION 2

// The class's C `_substitute` hook: (self, var_map, instance_values) -> new
// reference (a SubstitutedExpression for numeric nodes, a truth value or array
// for conditions), or null with an error set. It must not chain the node's own
// text into the error: the callers below do that.
typedef PyObject* (*KvxSubstFn)(PyObject* self, PyObject* var_map, PyObject* instance_values);

// The C body of a class's `extract` (KVX_EXTRACT) or `extract_expr`
// (KVX_EXTRACT_EXPR) method: appends the matches of `self`'s subtree to the
// exact list `out`, entering the levels the method itself enters, after its
// argument parsing. 0, or -1 with an error set.
typedef int (*KvxExtractFn)(PyObject* self, PyObject* check, PyObject* out);
enum { KVX_EXTRACT = 0, KVX_EXTRACT_EXPR = 1 };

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
    // Makes `fn` the body of method `which` of exactly `type`, as the method
    // the class reaches now (its own or inherited). 0, or -1 with an error.
    int (*register_extract)(PyTypeObject* type, int which, KvxExtractFn fn);
    // out.extend(child.<which>(check)) for the exact list `out`: a child whose
    // class is exactly a registered one, reaching the registered method
    // through an attribute look-up that runs no Python code, has the body
    // called at the method call's own level; any other child is called
    // through its method. 0, or -1 with an error set.
    int (*extend_extract)(PyObject* out, PyObject* child, int which, PyObject* check);
    // node.<which>(check) as a new reference, the same way.
    PyObject* (*call_extract)(PyObject* node, int which, PyObject* check);
};

#include "support/capsule.h"

static inline const KvxNodeAPI* kvx_import_node_api(void) {
    return (const KvxNodeAPI*)kvx_import_capsule(
        KVX_NODE_MODULE, KVX_NODE_CAPSULE, KVX_NODE_API_VERSION, "node");
}
