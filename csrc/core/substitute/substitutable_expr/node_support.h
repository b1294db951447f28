// Pieces shared by every node module (expression, variable, the operators and
// the conditions). Each module includes this header once; everything here has
// internal linkage.
//
// Node layout: every concrete node object is a NodeObject<N>: the
// KvxNodeObject head of node_api.h, an instance dict, a weak-reference list
// and N object fields that are exposed as writable attributes. A class with
// more fields than its native base extends the base's field array (e.g.
// Element over Variable), so the base's fields keep their offsets.
#pragma once

#include "support/support.h"
#include "core/substitute/substitutable_expr/node_api.h"
#include "core/substitute/substituted_form_api.h"

#include <cstddef>

namespace kvx_node {
namespace {

using kvx::Ref;

template <int N>
struct NodeObject {
    KvxNodeObject head;
    PyObject* dict;
    PyObject* weaklist;
    PyObject* f[N > 0 ? N : 1];
};

// Offset of field i in any NodeObject<N> (the prefix is shared).
constexpr Py_ssize_t field_offset(int i) {
    return (Py_ssize_t)(offsetof(NodeObject<1>, f) + (size_t)i * sizeof(PyObject*));
}
constexpr Py_ssize_t dict_offset() { return (Py_ssize_t)offsetof(NodeObject<1>, dict); }
constexpr Py_ssize_t weaklist_offset() { return (Py_ssize_t)offsetof(NodeObject<1>, weaklist); }

// Instance size of a node class with N fields.
template <int N>
constexpr Py_ssize_t node_size() {
    return field_offset(N);
}

// Field i of `self` as stored (may be null).
inline PyObject*& slot(PyObject* self, int i) { return reinterpret_cast<NodeObject<1>*>(self)->f[i]; }

inline void set_field(PyObject* self, int i, PyObject* value) {
    Py_INCREF(value);
    Py_XSETREF(slot(self, i), value);
}

// ---------------------------------------------------------------------------
// GC support, generic over the number of fields.
// ---------------------------------------------------------------------------
template <int N>
int node_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* o = reinterpret_cast<NodeObject<N>*>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(o->dict);
    for (int i = 0; i < N; ++i) Py_VISIT(o->f[i]);
    return 0;
}

template <int N>
int node_clear(PyObject* self) {
    auto* o = reinterpret_cast<NodeObject<N>*>(self);
    Py_CLEAR(o->dict);
    for (int i = 0; i < N; ++i) Py_CLEAR(o->f[i]);
    return 0;
}

template <int N>
void node_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    // Deep trees are released through the trashcan, not by C recursion.
    Py_TRASHCAN_BEGIN(self, node_dealloc<N>)
    auto* o = reinterpret_cast<NodeObject<N>*>(self);
    if (o->weaklist) PyObject_ClearWeakRefs(self);
    node_clear<N>(self);
    tp->tp_free(self);
    Py_DECREF(tp);
    Py_TRASHCAN_END
}

// tp_new of a native class `*Cls` whose C hook is `Hook` (none: the base's
// hook stays).
template <PyTypeObject** Cls, KvxSubstFn Hook>
PyObject* native_node_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    if constexpr (Hook != nullptr) {
        auto* h = reinterpret_cast<KvxNodeObject*>(self);
        h->fast_type = *Cls;
        h->fast_subst = Hook;
    }
    return self;
}

// ---------------------------------------------------------------------------
// Type spec pieces.
// ---------------------------------------------------------------------------
#define NODE_TYPE_FLAGS (Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC)
#define NODE_GC_SLOTS(N)                                  \
    {Py_tp_dealloc, (void*)kvx_node::node_dealloc<N>},    \
        {Py_tp_traverse, (void*)kvx_node::node_traverse<N>}, \
        {Py_tp_clear, (void*)kvx_node::node_clear<N>}
#define NODE_OFFSET_MEMBERS                                                                  \
    {"__dictoffset__", T_PYSSIZET, kvx_node::dict_offset(), READONLY, nullptr},              \
        {"__weaklistoffset__", T_PYSSIZET, kvx_node::weaklist_offset(), READONLY, nullptr}
#define FIELD(name, i) \
    { name, T_OBJECT_EX, kvx_node::field_offset(i), 0, nullptr }
#define END_MEMBERS \
    { nullptr, 0, 0, 0, nullptr }
#define END_METHODS \
    { nullptr, nullptr, 0, nullptr }

// The instance dict of every node class.
PyGetSetDef node_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Creates the class of `spec` over `base` (none: object) as attribute `name`
// of module m. Setting __name__ again makes tp_name the bare class name, so
// that the interpreter's messages name the class as they name one written in
// Python (__module__ comes from the dotted spec name). Returns the class with
// one reference of the caller's own (kept for the life of the process), or
// null.
inline PyTypeObject* add_short_named_type(PyObject* m, PyType_Spec* spec, PyTypeObject* base,
                                          const char* name) {
    Ref bases;
    if (base) {
        bases = Ref::steal(PyTuple_Pack(1, (PyObject*)base));
        if (!bases) return nullptr;
    }
    Ref tp = Ref::steal(PyType_FromModuleAndSpec(m, spec, bases.get()));
    if (!tp) return nullptr;
    Ref short_name = Ref::steal(PyUnicode_FromString(name));
    if (!short_name || PyObject_SetAttrString(tp.get(), "__name__", short_name.get()) < 0 ||
        !kvx::module_add(m, name, tp.get()))
        return nullptr;
    return reinterpret_cast<PyTypeObject*>(tp.release());
}

// ---------------------------------------------------------------------------
// Hooks and searches.
// ---------------------------------------------------------------------------
// Common parameter lists of the hooks.
const char* const kSubstNames[] = {"var_map", "instance_values", nullptr};
const char* const kCheckNames[] = {"check", nullptr};
const kvx::Params kHookParams = {"_substitute", kSubstNames, 2, 2, 0};
const kvx::Params kExtractParams = {"extract", kCheckNames, 1, 1, 0};
const kvx::Params kExtractExprParams = {"extract_expr", kCheckNames, 1, 1, 0};

// The Python-visible `_substitute(var_map, instance_values)` of a C hook.
template <KvxSubstFn Hook>
PyObject* py_hook(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[2];
    if (!kvx::parse_args(kHookParams, args, nargs, kwnames, a)) return nullptr;
    // The hooks count their level but leave the stack to their callers.
    if (!kvx::check_stack(" while substituting")) return nullptr;
    return Hook(self, a[0], a[1]);
}

// Guards the C recursion of substitution and searches over deep (or cyclic)
// trees: a RecursionError instead of a stack overflow.
using kvx::RecursionGuard;

// The text form of a node that holds other nodes recurses through str(); the
// interpreter counts those levels, this checks the C stack they use. False
// with a RecursionError set.
inline bool str_stack_ok() { return kvx::check_stack(" while getting the str of an object"); }

// Appends `self` to the list `out` when check(self) holds. 0, or -1 with an
// error set.
inline int append_if_match(PyObject* self, PyObject* check, PyObject* out) {
    Ref found = Ref::steal(PyObject_CallOneArg(check, self));
    if (!found) return -1;
    int t = PyObject_IsTrue(found.get());
    if (t <= 0) return t;
    return PyList_Append(out, self);
}

// The body of a leaf's extract: self when check(self) holds.
inline int leaf_extract_body(PyObject* self, PyObject* check, PyObject* out) {
    return append_if_match(self, check, out);
}

// The Python-visible extract(check) (or, with Expr, extract_expr(check)) whose
// body is `Body`: a new list of what the body appends.
template <KvxExtractFn Body, bool Expr = false>
PyObject* extract_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
    PyObject* check;
    if (!kvx::parse_args(Expr ? kExtractExprParams : kExtractParams, args, nargs, kwnames, &check))
        return nullptr;
    Ref out = Ref::steal(PyList_New(0));
    if (!out || Body(self, check, out.get()) < 0) return nullptr;
    return out.release();
}

// extract(check) of a leaf: [self] when check(self) holds, else [].
constexpr auto leaf_extract = extract_method<leaf_extract_body>;

// a[len(a):] = b for the list `a`. 0, or -1 with an error set.
inline int extend_list(PyObject* a, PyObject* b) {
    Py_ssize_t n = PyList_GET_SIZE(a);
    return PyList_SetSlice(a, n, n, b);
}

// ---------------------------------------------------------------------------
// Kinds, results and errors.
// ---------------------------------------------------------------------------
// kind == member, as the interpreter compares them; 1, 0 or -1 with an error.
// Two members of the same enumeration are equal only when identical.
inline int kind_eq(PyObject* kind, PyObject* member) {
    if (kind == member) return 1;
    if (Py_TYPE(kind) == Py_TYPE(member)) return 0;
    Ref r = Ref::steal(PyObject_RichCompare(kind, member, Py_EQ));
    if (!r) return -1;
    return PyObject_IsTrue(r.get());
}

// The `constant` of a substitution result: from the struct of an exact
// SubstitutedExpression (`se`), else the attribute `s_constant`.
inline Ref constant_of(const KvxSubsExprAPI* se, PyObject* s_constant, PyObject* res) {
    if (Py_TYPE(res) == se->type) {
        PyObject* c = reinterpret_cast<KvxSubsExprObject*>(res)->constant;
        if (c) return Ref::borrow(c);
    }
    return Ref::steal(PyObject_GetAttr(res, s_constant));
}

// Called with an error set. When it belongs to `family`, replaces it by
// `subst_error`("<text of node> -> <text of the error>") whose __context__ is
// the caught error. Returns null in every case.
inline PyObject* chain_node_error(PyObject* node, PyObject* family, PyObject* subst_error) {
    if (!PyErr_ExceptionMatches(family)) return nullptr;
    Ref caught = kvx::fetch_error();
    Ref msg;
    Ref text = Ref::steal(PyObject_Str(node));
    if (text) {
        Ref caught_text = Ref::steal(PyObject_Str(caught.get()));
        if (caught_text)
            msg = Ref::steal(PyUnicode_FromFormat("%U -> %U", text.get(), caught_text.get()));
    }
    if (!msg) {
        // Taking a text failed: that failure propagates, raised while the
        // caught error was being handled.
        Ref err = kvx::fetch_error();
        if (err) PyException_SetContext(err.get(), caught.release());
        kvx::restore_error(std::move(err));
        return nullptr;
    }
    return kvx::raise_chained(subst_error, msg.get(), std::move(caught), false);
}

using kvx::read_loaded_module;

// Whether exact strs `a` and `b` are the same name (comparing them runs nothing).
inline bool same_str(PyObject* a, PyObject* b) {
    if (a == b) return true;
    return PyUnicode_GET_LENGTH(a) == PyUnicode_GET_LENGTH(b) && PyUnicode_Compare(a, b) == 0;
}

// An exact int that fits a long, into *out (reading it runs nothing).
inline bool exact_long(PyObject* v, long* out) {
    return v && PyLong_CheckExact(v) && kvx::small_long(v, out);
}

// Whether names[0..n) hold a str equal to `name` (an exact str) but another
// object; with `value`, only among the entries holding that value object
// (two reads of one key at one version hold the same object). Kept element
// reads are looked up by name object, and a store updates the read of its
// own name object only, so such a read must not be kept beside it.
inline bool equal_name_among(PyObject* const* names, PyObject* const* values, int n,
                             PyObject* name, PyObject* value) {
    for (int i = 0; i < n; ++i)
        if ((!value || values[i] == value) && names[i] != name && same_str(names[i], name))
            return true;
    return false;
}

}  // namespace
}  // namespace kvx_node
