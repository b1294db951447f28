// C API of kalvex_transpiler.core.substitute.substituted_form, published as the
// capsule `_C_API` of that module. Other modules build and combine polynomials
// through it without a Python-level call.
//
// Usage (at module exec):
//     const KvxSubsExprAPI* api = kvx_import_subs_expr_api();
//     if (!api) return -1;
// The table lives as long as the process (the module is never unloaded).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "support/capsule.h"

#include <cstdint>

#define KVX_SUBS_EXPR_MODULE "kalvex_transpiler.core.substitute.substituted_form"
#define KVX_SUBS_EXPR_CAPSULE "kalvex_transpiler.core.substitute.substituted_form._C_API"
#define KVX_SUBS_EXPR_API_VERSION 1

// Instance layout of SubstitutedExpression (and of its subclasses' base part).
// The three fields are always set (never null) on a constructed object.
struct KvxSubsExprObject {
    PyObject_HEAD
    PyObject* coeff;     // map from monomial key (tuple of int) to coefficient
    PyObject* constant;  // number or numpy array
    PyObject* order;     // integer degree bound
};

struct KvxSubsExprAPI {
    int version;
    // The class SubstitutedExpression itself (borrowed; lives with the module).
    PyTypeObject* type;
    // New reference to SubstitutedExpression(coeff, constant, order); the
    // arguments are borrowed (the new object takes its own references).
    PyObject* (*make)(PyObject* coeff, PyObject* constant, PyObject* order);
    // New constant polynomial: coeff a new empty dict, the given constant
    // (borrowed), order the integer 0.
    PyObject* (*make_constant)(PyObject* constant);
    // New polynomial of one variable: coeff {(index,): 1}, constant 0, order 1.
    // `index` is borrowed (normally an int).
    PyObject* (*make_variable)(PyObject* index);
    // self.add(other), self.mul(other), self.power(exponent): change `self`
    // in place exactly as the Python methods do (`self` must be an instance
    // of `type` or a subclass; `other` any object with coeff/constant/order).
    // Return 0, or -1 with an error set.
    int (*add)(PyObject* self, PyObject* other);
    int (*mul)(PyObject* self, PyObject* other);
    int (*power)(PyObject* self, PyObject* exponent);
    // The number operations of add/mul, for callers that replay them on
    // numbers without building polynomials: a * b, a + b (the interpreter's
    // operations, with the same result objects' types and values), and the
    // truth of `c != 0.0` (1, 0, or -1 with an error set).
    PyObject* (*num_mul)(PyObject* a, PyObject* b);
    PyObject* (*num_add)(PyObject* a, PyObject* b);
    int (*nonzero)(PyObject* c);
    // self.add(other) for an `other` that is exactly SubstitutedExpression
    // with coeff an exact dict holding the n distinct keys `keys` with the
    // values `values` in this order, and the given constant and order (all
    // borrowed), without building `other`. Returns 0, or -1 with an error set.
    int (*add_items)(PyObject* self, Py_ssize_t n, PyObject* const* keys, PyObject* const* values,
                     PyObject* constant, PyObject* order);
    // The truth of `a > b` as add compares orders (1, 0, or -1 with an error set).
    int (*greater)(PyObject* a, PyObject* b);
    // The zeros num_mul keeps for x * 0 with x a numpy float64 holding a
    // finite value (+0.0 at [0], -0.0 at [1], by the sign of x) or a numpy
    // int64 ([2]), null until first made: while one has the type of x,
    // num_mul hands out that very object for the product.
    PyObject* const* kept_zeros;
    // A watch over the Python code this thread runs while a compile runs, so
    // that a fast path can tell that none ran between two of its reads (then
    // nothing but our own C code changed anything it read; see
    // kvx_quiet_since). watch_begin() installs `watch_hook` as the thread's
    // profile function where the thread has none and is not inside a trace
    // or profile call (1 installed, 0 not);
    // watch_end(began) removes it where it installed it and it is still
    // there, keeping an error already set. The hook counts every event the
    // interpreter calls it for (any Python frame entered or left, any C
    // function called from one) into *python_ran, as do watch_begin and
    // watch_end, so no count is the same across a time unwatched.
    const uint64_t* python_ran;
    Py_tracefunc watch_hook;
    int (*watch_begin)(void);
    void (*watch_end)(int began);
};

// A moment in the watch (see KvxSubsExprAPI::watch_begin).
struct KvxQuietMark {
    uint64_t ran = 0;
    bool watched = false;
};
// Whether the interpreter's Python code is watched now: the hook is this
// thread's profile function, the thread is not inside a trace or profile call
// (which the interpreter calls no profile function for), and it is the
// interpreter's only thread (the hook is per thread, and a C call such as a
// numpy operation on a large array may let another thread run meanwhile).
inline bool kvx_watching(const KvxSubsExprAPI* api) {
    PyThreadState* ts = PyThreadState_Get();
    // (the only thread: nothing before or after it in the interpreter's list)
    return ts->c_profilefunc == api->watch_hook && !ts->tracing && !ts->prev && !ts->next;
}
inline KvxQuietMark kvx_quiet_mark(const KvxSubsExprAPI* api) {
    KvxQuietMark m;
    m.ran = *api->python_ran;
    m.watched = kvx_watching(api);
    return m;
}
// Whether no Python code ran since `m`, watched throughout. (A thread that
// started meanwhile did so through Python code, which the hook counted.)
inline bool kvx_quiet_since(const KvxSubsExprAPI* api, const KvxQuietMark& m) {
    return m.watched && *api->python_ran == m.ran && kvx_watching(api);
}

static inline const KvxSubsExprAPI* kvx_import_subs_expr_api(void) {
    return (const KvxSubsExprAPI*)kvx_import_capsule(
        KVX_SUBS_EXPR_MODULE, KVX_SUBS_EXPR_CAPSULE, KVX_SUBS_EXPR_API_VERSION, "substituted_form");
}
