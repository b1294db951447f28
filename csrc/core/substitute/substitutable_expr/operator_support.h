// Shared pieces of the operator and condition node modules (variadic_operator,
// monadic_operator, dyadic_operator, fold_operator, conditions). Each of those
// modules includes this header once; everything here has internal linkage.
//
// Node layout: every node object is a NodeObject<N>: the KvxNodeObject head of
// node_api.h, an instance dict, a weak-reference list and N object fields that
// are exposed as writable attributes. A class with more fields than its native
// base extends the base's field array (e.g. ConstraintCondition over
// CompareCondition), so the base's slots keep their offsets.
#pragma once

#include "support/support.h"
#include "core/substitute/substitutable_expr/node_api.h"
#include "core/substitute/substituted_form_api.h"
#include "core/instance_values_api.h"

#include <cstddef>

namespace kvx_ops {
namespace {

using kvx::Ref;

template <int N>
struct NodeObject {
    KvxNodeObject head;
    PyObject* dict;
    PyObject* weaklist;
    PyObject* f[N];
};

// Offset of field i in any NodeObject<N> (the prefix is shared).
constexpr Py_ssize_t field_offset(int i) {
    return (Py_ssize_t)(offsetof(NodeObject<1>, f) + (size_t)i * sizeof(PyObject*));
}
constexpr Py_ssize_t dict_offset() { return (Py_ssize_t)offsetof(NodeObject<1>, dict); }
constexpr Py_ssize_t weaklist_offset() { return (Py_ssize_t)offsetof(NodeObject<1>, weaklist); }

inline PyObject** fields_of(PyObject* self) {
    return reinterpret_cast<NodeObject<1>*>(self)->f;
}

// The field i of `self` (borrowed), or null with the interpreter's attribute
// error when it was deleted or never set.
inline PyObject* field(PyObject* self, int i, const char* name) {
    PyObject* v = fields_of(self)[i];
    if (!v) {
        PyErr_Format(PyExc_AttributeError, "'%.200s' object has no attribute '%.400s'",
                     Py_TYPE(self)->tp_name, name);
    }
    return v;
}

inline void set_field(PyObject* self, int i, PyObject* value) {
    PyObject* old = fields_of(self)[i];
    Py_INCREF(value);
    fields_of(self)[i] = value;
    Py_XDECREF(old);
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

// ---------------------------------------------------------------------------
// What every module binds at exec.
// ---------------------------------------------------------------------------
struct Bound {
    const KvxNodeAPI* node = nullptr;
    const KvxSubsExprAPI* subs = nullptr;
    const KvxInstanceValuesAPI* iv = nullptr;
    PyObject* substitute_error = nullptr;  // strong, kept for the process
    PyObject* empty_tuple = nullptr;
    PyObject* s_add = nullptr;  // interned names
    PyObject* s_mul = nullptr;
    PyObject* s_power = nullptr;
    PyObject* s_constant = nullptr;
    PyObject* s_extract = nullptr;
    PyObject* s_extract_expr = nullptr;
    PyObject* s_name = nullptr;
    PyObject* s_lower = nullptr;
};

Bound g;

inline bool bind_names() {
    g.s_add = kvx::intern("add");
    g.s_mul = kvx::intern("mul");
    g.s_power = kvx::intern("power");
    g.s_constant = kvx::intern("constant");
    g.s_extract = kvx::intern("extract");
    g.s_extract_expr = kvx::intern("extract_expr");
    g.s_name = kvx::intern("name");
    g.s_lower = kvx::intern("lower");
    if (!g.empty_tuple) g.empty_tuple = PyTuple_New(0);
    return g.s_add && g.s_mul && g.s_power && g.s_constant && g.s_extract && g.s_extract_expr &&
           g.s_name && g.s_lower && g.empty_tuple;
}

// Imports steps shared by the node modules; each returns false with an error set.
inline bool bind_expression() {
    g.node = kvx_import_node_api();
    return g.node != nullptr;
}
inline bool bind_exceptions() {
    Ref err = kvx::import_attr("kalvex_transpiler.exceptions", "SubstituteError");
    if (!err) return false;
    Py_XDECREF(g.substitute_error);
    g.substitute_error = err.release();
    return true;
}
inline bool bind_substituted_form() {
    g.subs = kvx_import_subs_expr_api();
    return g.subs != nullptr;
}
inline bool bind_variable_map() {
    Ref vm = kvx::import_attr("kalvex_transpiler.core.variable_map", "VariableMap");
    return bool(vm);
}
inline bool bind_instance_values() {
    g.iv = kvx_import_instance_values_api();
    return g.iv != nullptr;
}

// The native bases must be exactly KvxNodeObject-sized for NodeObject to
// extend them.
inline bool check_base_layout(PyTypeObject* base) {
    if (base->tp_basicsize != (Py_ssize_t)sizeof(KvxNodeObject) || base->tp_itemsize != 0) {
        PyErr_Format(PyExc_ImportError, "unexpected instance layout of %.200s", base->tp_name);
        return false;
    }
    return true;
}

inline Ref make_type(PyObject* module, PyType_Spec* spec, PyTypeObject* base) {
    Ref bases = Ref::steal(PyTuple_Pack(1, (PyObject*)base));
    if (!bases) return Ref();
    return Ref::steal(PyType_FromModuleAndSpec(module, spec, bases.get()));
}

// Allocates a node of `type` through the native base's tp_new (which takes no
// arguments) and installs the fast-path hook of `cls`.
inline PyObject* node_new(PyTypeObject* type, PyTypeObject* base, PyTypeObject* cls, KvxSubstFn hook) {
    PyObject* self;
    if (base->tp_new)
        self = base->tp_new(type, g.empty_tuple, nullptr);
    else
        self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    if (cls && hook) {
        auto* h = reinterpret_cast<KvxNodeObject*>(self);
        h->fast_type = cls;
        h->fast_subst = hook;
    }
    return self;
}

// ---------------------------------------------------------------------------
// Kinds and polynomials.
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

// Member name of a kind for text forms; the kind's own text when it has no
// textual `name`.
inline Ref kind_name(PyObject* kind) {
    Ref name = Ref::steal(PyObject_GetAttr(kind, g.s_name));
    if (name && PyUnicode_Check(name.get())) return name;
    if (!name) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return Ref();
        PyErr_Clear();
    }
    return Ref::steal(PyObject_Str(kind));
}

// kind_name(kind).lower(), for the text forms that spell the kind in lower case.
inline Ref kind_name_lower(PyObject* kind) {
    Ref name = kind_name(kind);
    if (!name) return Ref();
    return Ref::steal(PyObject_CallMethodNoArgs(name.get(), g.s_lower));
}

// The `constant` of a substitution result.
inline Ref get_constant(PyObject* res) {
    if (Py_TYPE(res) == g.subs->type) {
        PyObject* c = reinterpret_cast<KvxSubsExprObject*>(res)->constant;
        if (c) return Ref::borrow(c);
    }
    return Ref::steal(PyObject_GetAttr(res, g.s_constant));
}

// res.add(other) / res.mul(other) / res.power(exponent), in place; the result
// of a method call is dropped. 0 or -1.
inline int poly_add(PyObject* self, PyObject* other) {
    if (Py_TYPE(self) == g.subs->type) return g.subs->add(self, other);
    Ref r = Ref::steal(PyObject_CallMethodOneArg(self, g.s_add, other));
    return r ? 0 : -1;
}
inline int poly_mul(PyObject* self, PyObject* other) {
    if (Py_TYPE(self) == g.subs->type) return g.subs->mul(self, other);
    Ref r = Ref::steal(PyObject_CallMethodOneArg(self, g.s_mul, other));
    return r ? 0 : -1;
}
inline int poly_power(PyObject* self, PyObject* exponent) {
    if (Py_TYPE(self) == g.subs->type) return g.subs->power(self, exponent);
    Ref r = Ref::steal(PyObject_CallMethodOneArg(self, g.s_power, exponent));
    return r ? 0 : -1;
}

inline PyObject* raise_subst(const char* message) {
    PyErr_SetString(g.substitute_error, message);
    return nullptr;
}

// ---------------------------------------------------------------------------
// Searches and text forms.
// ---------------------------------------------------------------------------
// A new list holding `self` when check(self) is true, else a new empty list.
inline Ref extract_self(PyObject* self, PyObject* check) {
    Ref found = Ref::steal(PyObject_CallOneArg(check, self));
    if (!found) return Ref();
    int t = PyObject_IsTrue(found.get());
    if (t < 0) return Ref();
    Ref out = Ref::steal(PyList_New(0));
    if (!out) return Ref();
    if (t && PyList_Append(out.get(), self) < 0) return Ref();
    return out;
}

// out.extend(child.<method>(check)).
inline bool extend_by(PyObject* out, PyObject* child, PyObject* method, PyObject* check) {
    Ref part = Ref::steal(PyObject_CallMethodOneArg(child, method, check));
    if (!part) return false;
    Py_ssize_t n = PyList_GET_SIZE(out);
    return PyList_SetSlice(out, n, n, part.get()) == 0;
}

// Joins str() of every item of `items` with the text `sep`, taken whole (any
// character, NUL and lone surrogates included). The items are walked with an
// iterator, holding each one while its text is taken: a text form may run code
// that changes the list.
inline Ref join_texts(PyObject* items, PyObject* sep) {
    Ref it = Ref::steal(PyObject_GetIter(items));
    if (!it) return Ref();
    Ref texts = Ref::steal(PyList_New(0));
    if (!texts) return Ref();
    while (true) {
        Ref item = Ref::steal(PyIter_Next(it.get()));
        if (!item) {
            if (PyErr_Occurred()) return Ref();
            break;
        }
        Ref t = Ref::steal(PyObject_Str(item.get()));
        if (!t || PyList_Append(texts.get(), t.get()) < 0) return Ref();
    }
    return Ref::steal(PyUnicode_Join(sep, texts.get()));
}

// The same with a C string separator.
inline Ref join_texts(PyObject* items, const char* sep) {
    Ref s = Ref::steal(PyUnicode_FromString(sep));
    if (!s) return Ref();
    return join_texts(items, s.get());
}

// Guards the C recursion of substitution and searches over deep (or cyclic)
// trees: a RecursionError instead of a stack overflow.
struct RecursionGuard {
    bool ok;
    explicit RecursionGuard(const char* where) : ok(Py_EnterRecursiveCall(where) == 0) {}
    ~RecursionGuard() {
        if (ok) Py_LeaveRecursiveCall();
    }
};

// The instance dict of every node class.
PyGetSetDef node_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Common parameter lists of the hooks.
const char* const kSubstNames[] = {"var_map", "instance_values", nullptr};
const char* const kCheckNames[] = {"check", nullptr};

}  // namespace
}  // namespace kvx_ops
