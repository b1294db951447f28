// kalvex_transpiler.core.substitute.substitutable_expr.variable
//
// The leaves of substitutable trees: Variable (name and number of axes) with
// Element, DecisionVariable and Placeholder below it, Subscript (an indexed
// access to a decision variable or a placeholder), ArrayLength, and the kind
// enumeration DecisionVarKind.
//
// Leaves are evaluated millions of times in big models, so their hooks read
// the element-value map, the fixed values and the placeholder data of an
// exact InstanceValues straight from its struct, build polynomials through the
// substituted_form C API and evaluate children through the node C API. Any
// object that is not exactly one of our classes (a Python subclass, a
// stand-in registry or instance-values object) is reached through its Python
// attributes and methods instead, so overrides keep working.
#include "core/substitute/substitutable_expr/node_support.h"
#include "core/substitute/substitutable_expr/shape_record.h"

#include "core/dict_version.h"
#include "core/instance_values_api.h"
#include "core/variable_map_api.h"
#include "core/substitute/substitutable_expr/variable_api.h"

#include <climits>
#include <cmath>
#include <vector>

namespace {

using kvx::Ref;
using namespace kvx_node;

#define MODNAME "kalvex_transpiler.core.substitute.substitutable_expr.variable"
#define MODULE_PREFIX "kalvex_transpiler.core.substitute.substitutable_expr."

// ---------------------------------------------------------------------------
// Field indices (node layout: node_support.h).
// ---------------------------------------------------------------------------
enum : int {
    kName = 0,  // Variable and its subclasses
    kNdim = 1,
    kStart = 2,  // Element
    kEnd = 3,
    kShape = 2,  // DecisionVariable
    kKind = 3,
    kLower = 4,
    kUpper = 5,
    kVariable = 0,  // Subscript
    kSubscripts = 1,
    kArray = 0,  // ArrayLength
    kAxis = 1,
};

// ---------------------------------------------------------------------------
// Bound at exec, never changed afterwards.
// ---------------------------------------------------------------------------
const KvxNodeAPI* g_node = nullptr;
const KvxSubsExprAPI* g_se = nullptr;
const KvxInstanceValuesAPI* g_iv = nullptr;
const KvxVariableMapAPI* g_vm = nullptr;
PyObject* g_subst_error = nullptr;
PyObject* g_np_array = nullptr;
PyObject* g_empty_tuple = nullptr;
PyObject* g_kind_binary = nullptr;
PyObject* g_kind_integer = nullptr;
PyObject* g_kind_continuous = nullptr;
PyObject* g_kw_add_variable = nullptr;      // ("label", "subscripts")
PyObject* g_kw_add_int_variable = nullptr;  // ("label", "subscripts", "lower", "upper")

PyTypeObject* g_variable_type = nullptr;
PyTypeObject* g_element_type = nullptr;
PyTypeObject* g_decvar_type = nullptr;
PyTypeObject* g_placeholder_type = nullptr;
PyTypeObject* g_subscript_type = nullptr;
PyTypeObject* g_arraylength_type = nullptr;

PyObject* s_name = nullptr;
PyObject* s_get_index_values = nullptr;
PyObject* s_ndim = nullptr;
PyObject* s_start = nullptr;
PyObject* s_end = nullptr;
PyObject* s_shape = nullptr;
PyObject* s_kind = nullptr;
PyObject* s_lower = nullptr;
PyObject* s_upper = nullptr;
PyObject* s_variable = nullptr;
PyObject* s_subscripts = nullptr;
PyObject* s_array = nullptr;
PyObject* s_axis = nullptr;
PyObject* s_constant = nullptr;
PyObject* s_indices = nullptr;
PyObject* s_fixed_variables = nullptr;
PyObject* s_get_value = nullptr;
PyObject* s_get_length = nullptr;
PyObject* s_add_variable = nullptr;
PyObject* s_add_int_variable = nullptr;
PyObject* s_integer_bound = nullptr;
PyObject* s_var_map = nullptr;

// ---------------------------------------------------------------------------
// Field access
// ---------------------------------------------------------------------------
inline bool is_variable_family(PyTypeObject* tp) {
    return tp == g_variable_type || tp == g_element_type || tp == g_decvar_type ||
           tp == g_placeholder_type;
}

// Field i of a node, new reference: straight from the struct when the caller
// found the node's class to be exactly one of ours (`exact`), else by
// attribute (honours Python overrides and raises the interpreter's attribute
// error for a field that was deleted).
inline Ref node_field(PyObject* obj, bool exact, int i, PyObject* name) {
    if (exact) {
        PyObject* v = slot(obj, i);
        if (v) return Ref::borrow(v);
    }
    return Ref::steal(PyObject_GetAttr(obj, name));
}

// isinstance(obj, cls): 1, 0, or -1 with an error. Our own classes are
// answered from the type alone; anything else goes through the interpreter's
// test (which also honours a `__class__` that an object reports).
inline bool is_native_leaf_type(PyTypeObject* tp) {
    return is_variable_family(tp) || tp == g_subscript_type || tp == g_arraylength_type ||
           tp == g_node->number_type;
}

inline int is_instance(PyObject* obj, PyTypeObject* cls) {
    if (PyObject_TypeCheck(obj, cls)) return 1;
    if (is_native_leaf_type(Py_TYPE(obj))) return 0;
    return PyObject_IsInstance(obj, (PyObject*)cls);
}

inline bool is_exact_iv(PyObject* iv) { return Py_TYPE(iv) == g_iv->type; }

inline Ref iv_indices(PyObject* iv) {
    if (is_exact_iv(iv)) {
        PyObject* v = reinterpret_cast<KvxInstanceValuesObject*>(iv)->indices;
        if (v) return Ref::borrow(v);
    }
    return Ref::steal(PyObject_GetAttr(iv, s_indices));
}

inline Ref iv_fixed(PyObject* iv) {
    if (is_exact_iv(iv)) {
        PyObject* v = reinterpret_cast<KvxInstanceValuesObject*>(iv)->fixed_variables;
        if (v) return Ref::borrow(v);
    }
    return Ref::steal(PyObject_GetAttr(iv, s_fixed_variables));
}

PyObject* iv_get_value(PyObject* iv, PyObject* name, PyObject* subscripts) {
    if (is_exact_iv(iv)) return g_iv->get_value(iv, name, subscripts);
    PyObject* args[4] = {nullptr, iv, name, subscripts};
    return PyObject_VectorcallMethod(s_get_value, args + 1, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                     nullptr);
}

PyObject* iv_get_length(PyObject* iv, PyObject* name, PyObject* subscripts, PyObject* axis) {
    if (is_exact_iv(iv)) return g_iv->get_length(iv, name, subscripts, axis);
    PyObject* args[5] = {nullptr, iv, name, subscripts, axis};
    return PyObject_VectorcallMethod(s_get_length, args + 1, 4 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                     nullptr);
}

// child.substitute(var_map, instance_values).constant
Ref substituted_constant(PyObject* child, PyObject* var_map, PyObject* iv) {
    Ref res = Ref::steal(g_node->substitute_expr(child, var_map, iv));
    if (!res) return Ref();
    return constant_of(g_se, s_constant, res.get());
}

// The interpreter's integer conversion, an exact int kept as it is.
inline Ref to_int(Ref value) {
    if (!value || PyLong_CheckExact(value.get())) return value;
    // int() of an exact float is the float's own conversion (its errors
    // for an infinity or a NaN included), called without int()'s dispatch
    if (PyFloat_CheckExact(value.get()))
        return Ref::steal(PyLong_FromDouble(PyFloat_AS_DOUBLE(value.get())));
    return Ref::steal(PyNumber_Long(value.get()));
}

inline PyObject* raise_subst(const char* message) {
    PyErr_SetString(g_subst_error, message);
    return nullptr;
}

// `key in mapping` then `mapping[key]`: a new reference to the value, or
// null with no error set when the key is absent, or null with an error set.
PyObject* lookup_if_present(PyObject* mapping, PyObject* key) {
    if (PyDict_CheckExact(mapping)) {
        // An empty dict (no fixed values, most often) holds no str key: a
        // str's hash is its own, so the look-up has nothing else to run.
        if (PyDict_GET_SIZE(mapping) == 0 && PyUnicode_CheckExact(key)) return nullptr;
        PyObject* v = PyDict_GetItemWithError(mapping, key);
        Py_XINCREF(v);
        return v;
    }
    int has = PySequence_Contains(mapping, key);
    if (has <= 0) return nullptr;
    return PyObject_GetItem(mapping, key);
}

// Registry calls: in C for an exact VariableMap, else by method with keywords.
PyObject* register_binary(PyObject* var_map, PyObject* label, PyObject* subscripts) {
    if (Py_TYPE(var_map) == g_vm->type) return g_vm->add_variable(var_map, label, subscripts);
    PyObject* args[4] = {nullptr, var_map, label, subscripts};
    return PyObject_VectorcallMethod(s_add_variable, args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                     g_kw_add_variable);
}

PyObject* register_integer(PyObject* var_map, PyObject* label, PyObject* subscripts,
                           PyObject* lower, PyObject* upper) {
    if (Py_TYPE(var_map) == g_vm->type)
        return g_vm->add_int_variable(var_map, label, subscripts, lower, upper);
    PyObject* args[6] = {nullptr, var_map, label, subscripts, lower, upper};
    return PyObject_VectorcallMethod(s_add_int_variable, args + 1,
                                     1 | PY_VECTORCALL_ARGUMENTS_OFFSET, g_kw_add_int_variable);
}

// The polynomial of one registered variable.
inline PyObject* variable_poly(PyObject* index) {
    if (!index) return nullptr;
    PyObject* res = g_se->make_variable(index);
    Py_DECREF(index);
    return res;
}

// ---------------------------------------------------------------------------
// Element value and the subscript tuple
// ---------------------------------------------------------------------------
// A term of a big sum reads the same few elements several times between two
// bindings (i and j in d[i, j] * x[i, t] * x[j, t + 1]). The values read from
// one state of an element map (an exact dict whose keys are all exact strs,
// so that a look-up runs nothing of the caller's) are kept by name object
// while the map's version stays the one they were read at.
#ifdef KVX_DICT_VERSIONS
struct ElementReads {
    PyObject* map = nullptr;  // identity only, never dereferenced
    uint64_t version = 0;
    bool plain = false;
    int n = 0;
    PyObject* names[8];   // held, so that one is never taken for a later object at its address
    PyObject* values[8];
    // values[i] as a long, converted when first read as one (fast-path
    // subscripts read the same element several times per binding)
    enum : signed char { kUnread, kFits, kOther };
    signed char as_long[8];
    long longs[8];
    // where a name was last kept, by its address: a hint only (checked
    // against names[] below n), so it is never cleared
    signed char at_hint[16];

    static size_t hint_slot(const PyObject* name) {
        return (reinterpret_cast<uintptr_t>(name) >> 4) & 15;
    }
    // The index of the read kept for `name`, or -1. The hint first: a read's
    // name is compared by identity wherever it is found.
    inline __attribute__((always_inline)) int find(const PyObject* name) const {
        const int h = at_hint[hint_slot(name)];
        if (h < n && names[h] == name) return h;
        for (int i = 0; i < n; ++i)
            if (names[i] == name) return i;
        return -1;
    }
};
ElementReads g_element_reads;

// Whether a read of a str equal to `name` but another object, holding `v`,
// is kept (see equal_name_among): `name` is then not kept beside it.
bool equal_name_kept(const ElementReads& r, PyObject* name, PyObject* v) {
    return equal_name_among(r.names, r.values, r.n, name, v);
}

bool str_keys_only(PyObject* d) {
    if (PyDict_GET_SIZE(d) > 16) return false;
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(d, &pos, &k, &v))
        if (!PyUnicode_CheckExact(k)) return false;
    return true;
}
#endif

// indices[name] = value for an exact dict `indices` (a fold binding its
// element): the kept reads stay valid through it when they were valid before
// and only that str key's value changes. The value replaced is held until the
// new state is noted, so that nothing of the caller's runs in between.
// `Held`: the kept read may show the map holding that very int under the
// name already; storing it again would change nothing (the dict keeps its
// version and its entry, and an int never makes an untracked dict tracked),
// so it is not stored.
template <bool Held>
inline __attribute__((always_inline)) int bind_element_as(PyObject* indices, PyObject* name,
                                                          PyObject* value) {
#ifdef KVX_DICT_VERSIONS
    ElementReads& r = g_element_reads;
    int at = -1;
    if (indices == r.map && kvx::dict_version(indices) == r.version && r.plain &&
        PyUnicode_CheckExact(name))
        at = r.find(name);  // a name object is kept once
    if (at < 0) {
        r.map = nullptr;
        return PyDict_SetItem(indices, name, value);
    }
    if (Held && r.values[at] == value && PyLong_CheckExact(value)) return 0;
    Ref replaced = Ref::borrow(r.values[at]);
    if (PyDict_SetItem(indices, name, value) < 0) {
        r.map = nullptr;
        return -1;
    }
    r.version = kvx::dict_version(indices);
    r.values[at] = value;
    r.as_long[at] = ElementReads::kUnread;
    return 0;
#else
    return PyDict_SetItem(indices, name, value);
#endif
}

int bind_element(PyObject* indices, PyObject* name, PyObject* value) {
    return bind_element_as<false>(indices, name, value);
}

int rebind_element(PyObject* indices, PyObject* name, PyObject* value) {
    return bind_element_as<true>(indices, name, value);
}

#ifdef KVX_DICT_VERSIONS
// element_lookup where `name` is not among the reads kept for this state of
// `indices`: the map is read, and the read kept. Out of line, so that the
// kept reads' check inlined into each leaf stays small.
__attribute__((noinline)) PyObject* element_read(PyObject* indices, PyObject* name) {
    ElementReads& r = g_element_reads;
    uint64_t version = kvx::dict_version(indices);
    if (indices != r.map || version != r.version) {
        r.map = indices;
        r.version = version;
        for (int i = 0; i < r.n; ++i) Py_DECREF(r.names[i]);  // strs: runs nothing
        r.n = 0;
        r.plain = str_keys_only(indices);
    }
    PyObject* v = PyDict_GetItemWithError(indices, name);
    if (v && r.plain && r.n < 8 && PyUnicode_CheckExact(name) && !equal_name_kept(r, name, v)) {
        r.names[r.n] = kvx::newref(name);
        r.as_long[r.n] = ElementReads::kUnread;
        r.at_hint[ElementReads::hint_slot(name)] = (signed char)r.n;
        r.values[r.n++] = v;
    }
    return v;
}
#endif

// indices[name] of an exact dict: borrowed value, or null (with an error set
// when the look-up raised).
inline PyObject* element_lookup(PyObject* indices, PyObject* name) {
#ifdef KVX_DICT_VERSIONS
    const ElementReads& r = g_element_reads;
    if (indices == r.map && kvx::dict_version(indices) == r.version) {
        const int i = r.find(name);
        if (i >= 0) return r.values[i];
    }
    return element_read(indices, name);
#else
    return PyDict_GetItemWithError(indices, name);
#endif
}

// element_lookup, and where the value is an exact int that fits a long, that
// long in *out with *fits set (else *fits is false). The conversion is kept
// with the read while it holds.
inline __attribute__((always_inline)) PyObject* element_lookup_long(PyObject* indices,
                                                                 PyObject* name, long* out,
                                                                 bool* fits) {
#ifdef KVX_DICT_VERSIONS
    ElementReads& r = g_element_reads;
    if (indices == r.map && kvx::dict_version(indices) == r.version) {
        const int i = r.find(name);
        if (i >= 0) {
            if (r.as_long[i] == ElementReads::kUnread) {
                PyObject* v = r.values[i];
                r.as_long[i] = PyLong_CheckExact(v) && kvx::small_long(v, &r.longs[i])
                                   ? ElementReads::kFits
                                   : ElementReads::kOther;
            }
            *fits = r.as_long[i] == ElementReads::kFits;
            if (*fits) *out = r.longs[i];
            return r.values[i];
        }
    }
    PyObject* v = element_read(indices, name);
#else
    PyObject* v = element_lookup(indices, name);
#endif
    *fits = v && PyLong_CheckExact(v) && kvx::small_long(v, out);
    return v;
}

// instance_values.indices[name]
Ref element_value(PyObject* self, PyObject* iv) {
    Ref name = node_field(self, Py_TYPE(self) == g_element_type, kName, s_name);
    if (!name) return Ref();
    Ref indices = iv_indices(iv);
    if (!indices) return Ref();
    if (PyDict_CheckExact(indices.get())) {
        PyObject* v = element_lookup(indices.get(), name.get());
        if (v) return Ref::borrow(v);
        if (!PyErr_Occurred()) {
            Ref key = Ref::steal(PyTuple_Pack(1, name.get()));
            if (key) PyErr_SetObject(PyExc_KeyError, key.get());
        }
        return Ref();
    }
    return Ref::steal(PyObject_GetItem(indices.get(), name.get()));
}

}  // namespace

// The subscript fast path (subscript_tuple and the constants it computes
// without polynomials) is its own room; it reads the globals and field
// helpers above, so it is included here, once.
#include "core/substitute/substitutable_expr/subscript_fast_path.h"

namespace {

// ---------------------------------------------------------------------------
// Hooks
// ---------------------------------------------------------------------------
PyObject* element_hook(PyObject* self, PyObject*, PyObject* iv) {
    Ref v = element_value(self, iv);
    if (!v) return nullptr;
    return g_se->make_constant(v.get());
}

PyObject* placeholder_hook(PyObject* self, PyObject*, PyObject* iv) {
    Ref name = node_field(self, Py_TYPE(self) == g_placeholder_type, kName, s_name);
    if (!name) return nullptr;
    Ref value = Ref::steal(iv_get_value(iv, name.get(), g_empty_tuple));
    if (!value) return nullptr;
    return g_se->make_constant(value.get());
}

PyObject* decvar_hook(PyObject* self, PyObject* var_map, PyObject* iv) {
    bool exact = Py_TYPE(self) == g_decvar_type;
    Ref name = node_field(self, exact, kName, s_name);
    if (!name) return nullptr;
    Ref fixed = iv_fixed(iv);
    if (!fixed) return nullptr;
    Ref inner = Ref::steal(lookup_if_present(fixed.get(), name.get()));
    if (inner) {
        Ref value = Ref::steal(PyObject_GetItem(inner.get(), g_empty_tuple));
        if (!value) return nullptr;
        return g_se->make_constant(value.get());
    }
    if (PyErr_Occurred()) return nullptr;
    Ref kind = node_field(self, exact, kKind, s_kind);
    if (!kind) return nullptr;
    int is = kind_eq(kind.get(), g_kind_binary);
    if (is < 0) return nullptr;
    if (is) return variable_poly(register_binary(var_map, name.get(), g_empty_tuple));
    is = kind_eq(kind.get(), g_kind_integer);
    if (is < 0) return nullptr;
    if (is) {
        Ref lower_node = node_field(self, exact, kLower, s_lower);
        if (!lower_node) return nullptr;
        Ref lower = substituted_constant(lower_node.get(), var_map, iv);
        if (!lower) return nullptr;
        Ref upper_node = node_field(self, exact, kUpper, s_upper);
        if (!upper_node) return nullptr;
        Ref upper = substituted_constant(upper_node.get(), var_map, iv);
        if (!upper) return nullptr;
        return variable_poly(
            register_integer(var_map, name.get(), g_empty_tuple, lower.get(), upper.get()));
    }
    is = kind_eq(kind.get(), g_kind_continuous);
    if (is < 0) return nullptr;
    if (is) return raise_subst("Continuous variables are not supported yet.");
    return raise_subst("Unknown decision variable kind.");
}

// numpy.array(bound.substitute(...).constant)
Ref bound_array(PyObject* bound_node, PyObject* var_map, PyObject* iv) {
    Ref c = substituted_constant(bound_node, var_map, iv);
    if (!c) return Ref();
    return Ref::steal(PyObject_CallOneArg(g_np_array, c.get()));
}

// arr[subscripts] when arr has at least one axis, else arr itself.
Ref index_bound(Ref arr, PyObject* subscripts) {
    Ref ndim = Ref::steal(PyObject_GetAttr(arr.get(), s_ndim));
    if (!ndim) return Ref();
    Ref zero = Ref::steal(PyLong_FromLong(0));
    if (!zero) return Ref();
    Ref gt = Ref::steal(PyObject_RichCompare(ndim.get(), zero.get(), Py_GT));
    if (!gt) return Ref();
    int t = PyObject_IsTrue(gt.get());
    if (t < 0) return Ref();
    if (!t) return arr;
    return Ref::steal(PyObject_GetItem(arr.get(), subscripts));
}

// One entry of a subscripted decision variable: its fixed value (`constant`)
// or its registered index (`index`), one of the two set. 0, or -1 with an
// error set.
int decvar_entry(PyObject* var, SubscriptKey& key, PyObject* var_map, PyObject* iv, Ref* constant,
                 Ref* index) {
    bool exact = Py_TYPE(var) == g_decvar_type;
    Ref name = node_field(var, exact, kName, s_name);
    if (!name) return -1;
    Ref fixed = iv_fixed(iv);
    if (!fixed) return -1;
    Ref inner = Ref::steal(lookup_if_present(fixed.get(), name.get()));
    if (!inner && !PyErr_Occurred() && exact && slot(var, kKind) == g_kind_binary &&
        Py_TYPE(var_map) == g_vm->type) {
        // A binary entry that is not fixed: what add_variable would only
        // read, when the registry's cache knows it.
        long k[4];
        int n;
        if (g_vm->cached_index && !key.cache_missed && key.ints(k, &n, 4)) {  // no cache from 3.12 on
            PyObject* cached = g_vm->cached_index(var_map, name.get(), n, k);
            if (cached) {
                *index = Ref::steal(cached);
                return 0;
            }
        }
    }
    Ref tup = Ref::steal(key.tuple());
    if (!tup) return -1;
    PyObject* subscripts = tup.get();
    if (inner) {
        Ref value = Ref::steal(lookup_if_present(inner.get(), subscripts));
        if (value) {
            *constant = std::move(value);
            return 0;
        }
    }
    if (PyErr_Occurred()) return -1;

    Ref kind = node_field(var, exact, kKind, s_kind);
    if (!kind) return -1;
    int is = kind_eq(kind.get(), g_kind_binary);
    if (is < 0) return -1;
    if (is) {
        *index = Ref::steal(register_binary(var_map, name.get(), subscripts));
        return *index ? 0 : -1;
    }
    is = kind_eq(kind.get(), g_kind_integer);
    if (is < 0) return -1;
    if (!is) {
        raise_subst("Unknown decision variable kind.");
        return -1;
    }

    // An integer entry already registered keeps its index; its bounds are
    // not evaluated again.
    Ref bounds = Ref::steal(PyObject_GetAttr(var_map, s_integer_bound));
    if (!bounds) return -1;
    Ref by_label = Ref::steal(lookup_if_present(bounds.get(), name.get()));
    if (by_label) {
        int has = PyDict_CheckExact(by_label.get())
                      ? PyDict_Contains(by_label.get(), subscripts)
                      : PySequence_Contains(by_label.get(), subscripts);
        if (has < 0) return -1;
        if (has) {
            Ref table = Ref::steal(PyObject_GetAttr(var_map, s_var_map));
            if (!table) return -1;
            Ref entries = Ref::steal(PyObject_GetItem(table.get(), name.get()));
            if (!entries) return -1;
            *index = Ref::steal(PyObject_GetItem(entries.get(), subscripts));
            return *index ? 0 : -1;
        }
    } else if (PyErr_Occurred()) {
        return -1;
    }

    Ref lower_node = node_field(var, exact, kLower, s_lower);
    if (!lower_node) return -1;
    Ref lower = bound_array(lower_node.get(), var_map, iv);
    if (!lower) return -1;
    Ref upper_node = node_field(var, exact, kUpper, s_upper);
    if (!upper_node) return -1;
    Ref upper = bound_array(upper_node.get(), var_map, iv);
    if (!upper) return -1;
    lower = index_bound(std::move(lower), subscripts);
    if (!lower) return -1;
    upper = index_bound(std::move(upper), subscripts);
    if (!upper) return -1;
    *index = Ref::steal(
        register_integer(var_map, name.get(), subscripts, lower.get(), upper.get()));
    return *index ? 0 : -1;
}

// The entry that a Subscript whose subscripts gave `tup` stands for: the
// value of a placeholder or of a fixed decision variable (*constant), or the
// registered index of a decision variable (*index). The variable is read only
// now: evaluating the subscripts may have run code that replaced it. 0, or -1
// with an error set. Inlined: it is the tail of every leaf a product reads.
inline __attribute__((always_inline)) int subscripted_entry(PyObject* self, bool exact,
                                                            SubscriptKey& key, PyObject* var_map,
                                                            PyObject* iv, Ref* constant,
                                                            Ref* index) {
    Ref var = node_field(self, exact, kVariable, s_variable);
    if (!var) return -1;
    PyTypeObject* vt = Py_TYPE(var.get());
    bool known = vt == g_decvar_type || vt == g_placeholder_type;  // told by the type alone
    int is = known ? vt == g_decvar_type : is_instance(var.get(), g_decvar_type);
    if (is < 0) return -1;
    if (is) return decvar_entry(var.get(), key, var_map, iv, constant, index);
    is = known ? vt == g_placeholder_type : is_instance(var.get(), g_placeholder_type);
    if (is < 0) return -1;
    if (is) {
        const bool exact_var = Py_TYPE(var.get()) == g_placeholder_type;
        Ref name = node_field(var.get(), exact_var, kName, s_name);
        if (!name) return -1;
        PyObject* data;
        PyObject* const* idx = key.item_array();
        if (exact_var && idx && is_exact_iv(iv) &&
            data_kind(iv, name.get(), &data) == DataKind::kDense) {
            // numpy's own indexing, without get_value's checks and look-up;
            // where it raises, get_value below reads again and reports it
            Ref keep_data = Ref::borrow(data);
            *constant = Ref::steal(dense_entry(data, idx, key.items.n));
            if (*constant) return 0;
            PyErr_Clear();
        }
        Ref tup = Ref::steal(key.tuple());
        if (!tup) return -1;
        *constant = Ref::steal(iv_get_value(iv, name.get(), tup.get()));
        return *constant ? 0 : -1;
    }
    raise_subst("Unknown variable type.");
    return -1;
}

// What a leaf's read in place found before it declined, for the general
// read that goes on from there (leaf_read_on): the subscripts' ints, the
// elements' own ints (borrowed from the element map: nothing runs until they
// are held) and, for dense data, the array found.
struct LeafReads {
    static constexpr Py_ssize_t kMax = 4;  // the longest subscripts read in place
    Py_ssize_t n;
    long k[kMax];
    PyObject* own[kMax];  // an element's int, or null for a computed one
    bool missed;          // the registry's cache was asked and did not know the entry
    bool all_fit;         // every element's int fits a long (dense reads)
    PyObject* data;       // the dense array found, or null (dense reads)
};

// The registered index of a binary entry that the registry's cache knows,
// read for an exact DecisionVariable `var` from the subscripts as longs:
// exactly what decvar_entry reads when no fixed value can be looked up (an
// empty fixed-value dict and a str name), with the subscripts that
// subscript_items computes without the general path (an Element holding an
// exact int, anything quick_long computes), none of which has effects. 1 with
// *index set; 2 when the entry is not in the cache, with `r` holding what
// subscript_items would have made the items of (the element's own int, the
// long of a computed one); 0 with nothing done where this does not apply.
inline __attribute__((always_inline)) int cached_leaf_index(PyObject* var, PyObject* subs,
                                                            PyObject* var_map, PyObject* iv,
                                                            LeafReads& r, PyObject** index) {
    constexpr Py_ssize_t kMax = LeafReads::kMax;  // the cache's longest subscripts
    if (!g_vm->cached_index || !is_exact_iv(iv) || !PyList_CheckExact(subs) ||
        PyList_GET_SIZE(subs) > kMax)
        return 0;
    const Py_ssize_t n = PyList_GET_SIZE(subs);
    long* k = r.k;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* sub = PyList_GET_ITEM(subs, i);
        if (Py_TYPE(sub) == g_element_type) {
            PyObject* name = slot(sub, kName);
            PyObject* indices = reinterpret_cast<KvxInstanceValuesObject*>(iv)->indices;
            bool fits = false;
            PyObject* found = name && indices && PyDict_CheckExact(indices)
                                  ? element_lookup_long(indices, name, &k[i], &fits)
                                  : nullptr;
            if (!found) {
                PyErr_Clear();  // the general path reads it again and reports it
                return 0;
            }
            if (!fits) return 0;
            r.own[i] = found;
        } else {
            // an entry of data such as S[j, s] in x[j, S[j, s]] read straight
            // away: subscript_long comes to the same read after its checks
            bool flt;
            if (!(Py_TYPE(sub) == g_subscript_type ? data_entry_long_here(sub, iv, 0, &k[i], &flt)
                                                   : subscript_long(sub, iv, 0, &k[i], &flt)))
                return 0;
            r.own[i] = nullptr;
        }
    }
    r.n = n;
    r.missed = false;
    PyObject* name = slot(var, kName);
    PyObject* fixed = reinterpret_cast<KvxInstanceValuesObject*>(iv)->fixed_variables;
    if (name && PyUnicode_CheckExact(name) && fixed && PyDict_CheckExact(fixed) &&
        PyDict_GET_SIZE(fixed) == 0 && slot(var, kKind) == g_kind_binary &&
        Py_TYPE(var_map) == g_vm->type) {
        *index = g_vm->cached_index(var_map, name, (int)n, k);
        if (*index) return 1;
        // decvar_entry comes to the same question after reading only the
        // empty fixed-value dict by a str: the answer stays no
        r.missed = true;
    }
    return 2;
}

// The entry of an exact Placeholder `var` held as dense data where every
// subscript is an Element holding an exact int, such as d[i, j] of a big sum:
// the items subscript_items makes there (the elements' own ints), then the
// entry as subscripted_entry reads it (dense_entry), without their walks over
// the subscripts and the variable. 1 with *constant set; 2 with `r` holding
// the items where the entry is not read here (leaf_read_on goes on from them
// and reports any error); 0 with nothing done where this does not apply.
inline __attribute__((always_inline)) int dense_leaf(PyObject* var, PyObject* subs, PyObject* iv,
                                                     LeafReads& r, PyObject** constant) {
    constexpr Py_ssize_t kMax = LeafReads::kMax;  // dense_entry's longest subscripts
    if (!is_exact_iv(iv) || !PyList_CheckExact(subs)) return 0;
    const Py_ssize_t n = PyList_GET_SIZE(subs);
    PyObject* indices = reinterpret_cast<KvxInstanceValuesObject*>(iv)->indices;
    if (n < 1 || n > kMax || !indices || !PyDict_CheckExact(indices)) return 0;
    PyObject** found = r.own;  // borrowed from `indices`: nothing runs until they are held
    long* k = r.k;  // their values, as kept with the reads
    bool all_fit = true;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* sub = PyList_GET_ITEM(subs, i);
        PyObject* name = Py_TYPE(sub) == g_element_type ? slot(sub, kName) : nullptr;
        bool fits = false;
        found[i] = name ? element_lookup_long(indices, name, &k[i], &fits) : nullptr;
        if (!found[i]) {
            PyErr_Clear();  // the general path reads it again and reports it
            return 0;
        }
        if (!PyLong_CheckExact(found[i])) return 0;
        all_fit = all_fit && fits;
    }
    PyObject* name = slot(var, kName);
    PyObject* data = nullptr;
    const bool dense = name && data_kind(iv, name, &data) == DataKind::kDense;
    int64_t bits;
    bool is_float;
    if (dense && all_fit && array_entry_bits(data, k, n, &bits, &is_float)) {
        // read in place, nothing run since the element values were read:
        // they need not be held for it
        if ((*constant = entry_scalar8(is_float, &bits))) return 1;
        PyErr_Clear();
    }
    r.n = n;
    r.all_fit = all_fit;
    r.data = dense ? data : nullptr;
    return 2;
}

// The rest of leaf_value where the read in place declined (`known` 0: before
// anything was done) or left the items to make (`known` 2, with `r`): the
// general path of subscript_hook up to the polynomial. Out of line, so that
// the reads in place hold nothing and build no key.
__attribute__((noinline)) int leaf_read_on(PyObject* node, PyObject* subs, bool decvar, int known,
                                           LeafReads& r, PyObject* var_map, PyObject* iv,
                                           PyObject** constant, PyObject** index) {
    // The subscripts are read again only where nothing ran since the node
    // gave them (`known` 0); with 2 the reads in place may have allocated.
    Ref keep_node = Ref::borrow(node), keep_subs = known == 0 ? Ref::borrow(subs) : Ref();
    SubscriptKey key;
    if (known == 2 && decvar) {
        key.cache_missed = r.missed;
        for (Py_ssize_t i = 0; i < r.n; ++i) {
            PyObject* item = r.own[i] ? kvx::newref(r.own[i]) : PyLong_FromLong(r.k[i]);
            if (!item) return -1;
            key.items.push(item);
        }
    } else if (known == 2) {
        for (Py_ssize_t i = 0; i < r.n; ++i) key.items.push(kvx::newref(r.own[i]));
        if (r.data) {
            Ref keep_data = Ref::borrow(r.data);
            *constant = dense_entry_of(r.data, key.items.data(), r.k, r.all_fit, r.n);
            if (*constant) return 1;
            PyErr_Clear();  // subscripted_entry reads again and reports it
        }
    }
    if (known == 0 && subscript_items(subs, var_map, iv, key.items) < 0) return -1;
    Ref c, i;
    if (subscripted_entry(node, true, key, var_map, iv, &c, &i) < 0) return -1;
    if (c)
        *constant = c.release();
    else
        *index = i.release();
    return 1;
}

// The leaf shortcut of the capsule (variable_api.h). Whether it applies is
// decided before anything is evaluated; from then on it does what
// subscript_hook does, up to building the polynomial.
int leaf_value(PyObject* node, PyObject* var_map, PyObject* iv, PyObject** constant,
               PyObject** index) {
    PyTypeObject* tp = Py_TYPE(node);
    if (tp == g_node->number_type) {
        PyObject* v = slot(node, 0);
        if (!v) return 0;
        *constant = kvx::newref(v);
        return 1;
    }
    if (tp != g_subscript_type) return 0;
    PyObject* subs = slot(node, kSubscripts);
    PyObject* var = slot(node, kVariable);
    if (!subs || !var) return 0;
    PyTypeObject* vt = Py_TYPE(var);
    if (vt != g_placeholder_type && vt != g_decvar_type) return 0;
    // The reads in place run nothing (the caller holds the node, the node its
    // subscripts): only what goes on from them holds these.
    LeafReads r;
    const bool decvar = vt == g_decvar_type;
    int known = decvar ? cached_leaf_index(var, subs, var_map, iv, r, index)
                       : dense_leaf(var, subs, iv, r, constant);
    if (known == 1) return 1;
    return leaf_read_on(node, subs, decvar, known, r, var_map, iv, constant, index);
}

// ---------------------------------------------------------------------------
// Leaves read through a plan
// ---------------------------------------------------------------------------
// A product summed over a fold reads the same leaves for every kept term,
// and most of leaf_value's work is finding, again, where each one's value
// lies. leaf_plan notes that once; planned_leaf reads through the note while
// no Python code has run since (the caller's watch), so that the nodes, the
// variable, the data dicts and the arrays' fields (data, shape, strides,
// dtype) are still what leaf_plan found: of what they hold, only Python code
// changes anything (our own code changes nothing but the element values it
// binds, which are read afresh at every call, and the registry, which the
// registry's cache is asked about at every call).

// The element named by `sub` (an exact Element with a str name), or null.
inline PyObject* planned_element(PyObject* sub) {
    if (Py_TYPE(sub) != g_element_type) return nullptr;
    PyObject* name = slot(sub, kName);
    return name && PyUnicode_CheckExact(name) ? name : nullptr;
}

// Notes the computed subscript `node` as steps of plan->binary.steps from
// *count on, where it is made only of what subscript_long reads as ints:
// elements, exact int constants that fit a long and exact floats of an
// integral value within 2^53 (integral_value), sums and products
// (multiple_long), remainders (remainder_long), the first axis's length of a
// whole array (whole_array_length) and a scalar placeholder held as a 0-d
// int64 array (placeholder_long). The lengths and the scalars are noted as
// constants: while the plan holds no Python code has run, so the arrays are
// as found (the same holds for the dense leaves' fields). False where
// anything else turns up or the steps would not fit (*count is then of no
// use): the node is computed at every read as before. *flt: whether the
// node's value is a float, as subscript_long's flag tells (known from the
// shape alone, the elements' values being ints).
bool note_steps(PyObject* node, PyObject* iv, KvxLeafPlan* plan, int* count, int depth,
                bool* flt) {
    using Step = KvxSubscriptStep;
    if (depth > 8 || *count >= KvxLeafPlan::kSteps) return false;
    PyTypeObject* tp = Py_TYPE(node);
    Step::Op op;
    if (g_ops.multiple && tp == g_ops.multiple) {
        PyObject* operands = reinterpret_cast<NodeObject<2>*>(node)->f[0];
        PyObject* kind = reinterpret_cast<NodeObject<2>*>(node)->f[1];
        if (!operands || !PyList_CheckExact(operands) || PyList_GET_SIZE(operands) == 0 ||
            (kind != g_ops.add && kind != g_ops.mul))
            return false;
        op = kind == g_ops.add ? Step::kAdd : Step::kMul;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(operands); ++i) {
            bool f;
            if (!note_steps(PyList_GET_ITEM(operands, i), iv, plan, count, depth + 1, &f))
                return false;
            if (i == 0) {
                *flt = f;
                continue;
            }
            if (*count >= KvxLeafPlan::kSteps) return false;
            Step& step = plan->binary.steps[(*count)++];
            step.op = op;
            step.flt = *flt = *flt || f;
        }
        return true;
    }
    if (g_ops.dyadic && tp == g_ops.dyadic) {
        PyObject* left = reinterpret_cast<NodeObject<3>*>(node)->f[0];
        PyObject* right = reinterpret_cast<NodeObject<3>*>(node)->f[1];
        PyObject* kind = reinterpret_cast<NodeObject<3>*>(node)->f[2];
        bool fl, fr;
        if (!left || !right || kind != g_ops.mod ||
            !note_steps(left, iv, plan, count, depth + 1, &fl) ||
            !note_steps(right, iv, plan, count, depth + 1, &fr) || *count >= KvxLeafPlan::kSteps)
            return false;
        Step& step = plan->binary.steps[(*count)++];
        step.op = Step::kMod;
        step.flt = *flt = fl || fr;
        return true;
    }
    Step& step = plan->binary.steps[*count];
    step.flt = false;
    if (tp == g_element_type) {
        if (!(step.name = planned_element(node))) return false;
        op = Step::kElement;
    } else if (tp == g_node->number_type) {
        PyObject* v = slot(node, 0);
        if (!v || !integral_value(v, &step.value, &step.flt)) return false;
        op = Step::kConstant;
    } else if (tp == g_arraylength_type) {
        if (!whole_array_length(node, iv, &step.value)) return false;
        op = Step::kConstant;
    } else if (tp == g_placeholder_type) {
        PyObject* name = slot(node, kName);
        PyObject* data = nullptr;
        int64_t bits;
        bool is_float;
        if (!name || data_kind(iv, name, &data) != DataKind::kDense ||
            !array_entry_bits(data, nullptr, 0, &bits, &is_float) || is_float)
            return false;
        step.value = (long)bits;
        op = Step::kConstant;
    } else {
        return false;
    }
    step.op = op;
    *flt = step.flt;
    ++*count;
    return true;
}

int leaf_plan(PyObject* node, PyObject*, PyObject* iv, KvxLeafPlan* plan) {
    constexpr int kMax = KvxLeafPlan::kMax;
    plan->kind = KvxLeafPlan::kNone;
    plan->stamp = 0;
    PyTypeObject* tp = Py_TYPE(node);
    if (tp == g_node->number_type) {
        if (!(plan->value = slot(node, 0))) return 0;
        plan->kind = KvxLeafPlan::kNumber;
        return 1;
    }
    if (tp != g_subscript_type || !is_exact_iv(iv)) return 0;
    PyObject* subs = slot(node, kSubscripts);
    PyObject* var = slot(node, kVariable);
    if (!subs || !var || !PyList_CheckExact(subs) ||
        (Py_TYPE(var) != g_placeholder_type && Py_TYPE(var) != g_decvar_type))
        return 0;
    const Py_ssize_t n = PyList_GET_SIZE(subs);
    if (n < 1 || n > kMax) return 0;
    PyObject* name = slot(var, kName);
    if (!name || !PyUnicode_CheckExact(name)) return 0;
    plan->n = (int)n;
    if (Py_TYPE(var) == g_placeholder_type) {
        // dense_leaf: every subscript an element, the data an exact ndarray
        // of int64 or float64 with n axes
        for (Py_ssize_t i = 0; i < n; ++i)
            if (!(plan->names[i] = planned_element(PyList_GET_ITEM(subs, i)))) return 0;
        PyObject* data = nullptr;
        if (data_kind(iv, name, &data) != DataKind::kDense) return 0;
        // The probe the first read of the entry would run, run now: in a
        // process's first compile the plan is made before that read.
        if (!g_items.layout && (!bind_numpy_items() || !g_items.layout)) return 0;
        const auto* f = reinterpret_cast<const ArrayFields*>(data);
        if (f->nd != n || (f->descr != g_items.i64 && f->descr != g_items.f64)) return 0;
        plan->dense.data = f->data;
        for (Py_ssize_t i = 0; i < n; ++i) {
            plan->dense.dims[i] = f->dimensions[i];
            plan->dense.strides[i] = f->strides[i];
        }
        plan->dense.is_float = f->descr == g_items.f64;
        plan->value = data;
        plan->kind = KvxLeafPlan::kDense;
        return 1;
    }
    // cached_leaf_index: a binary entry, every subscript an element, an
    // entry of jagged data by one or two elements, or computed as there
    if (slot(var, kKind) != g_kind_binary || !g_vm->cached_index_since) return 0;
    int steps = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* sub = PyList_GET_ITEM(subs, i);
        if ((plan->names[i] = planned_element(sub))) continue;
        plan->binary.rows[i] = nullptr;
        plan->binary.nodes[i] = sub;
        plan->binary.from[i] = plan->binary.to[i] = (unsigned char)steps;
        if (Py_TYPE(sub) != g_subscript_type) {
            // the operator classes, read as quick_long reads them at the
            // leaf's first read, which may come after the plan is made (their
            // attributes are plain reads of loaded modules; were Python code
            // run, the watch would show it and the plan be made again)
            if (!g_ops.multiple || !g_ops.dyadic) bind_operator_classes();
            int end = steps;
            bool flt;
            if (note_steps(sub, iv, plan, &end, 0, &flt))
                plan->binary.to[i] = (unsigned char)(steps = end);
            continue;
        }
        PyObject* dvar = slot(sub, kVariable);
        PyObject* dsubs = slot(sub, kSubscripts);
        if (!dvar || !dsubs || Py_TYPE(dvar) != g_placeholder_type || !PyList_CheckExact(dsubs) ||
            PyList_GET_SIZE(dsubs) < 1 || PyList_GET_SIZE(dsubs) > 2)
            continue;
        PyObject* dname = slot(dvar, kName);
        PyObject* rows = nullptr;
        if (!dname || data_kind(iv, dname, &rows) != DataKind::kJagged) continue;
        PyObject* at[2] = {nullptr, nullptr};
        bool elements = true;
        for (Py_ssize_t d = 0; d < PyList_GET_SIZE(dsubs); ++d)
            elements = elements && (at[d] = planned_element(PyList_GET_ITEM(dsubs, d)));
        if (!elements) continue;
        plan->binary.rows[i] = rows;
        plan->binary.at[i][0] = at[0];
        plan->binary.at[i][1] = at[1];
    }
    plan->value = name;
    plan->kind = KvxLeafPlan::kBinary;
    return 1;
}

// An element's value as the reads in place take it (an exact int that
// fits a long), from the exact dict `indices`.
inline bool planned_long(PyObject* indices, PyObject* name, long* out) {
    bool fits = false;
    PyObject* v = element_lookup_long(indices, name, out, &fits);
    if (!v) PyErr_Clear();  // leaf_value reads it again and reports it
    return v && fits;
}

// Subscript i of a binary leaf computed through the steps noted for it, as
// subscript_long computes the node: every element read afresh, the same
// overflow, zero-divisor and sign rules. False where subscript_long would
// decline or the element's value is not an int that fits a long (leaf_value
// then computes the node).
inline bool planned_steps(const KvxLeafPlan* plan, int i, PyObject* indices, long* out) {
    using Step = KvxSubscriptStep;
    long stack[KvxLeafPlan::kSteps];
    int top = 0;
    for (int s = plan->binary.from[i]; s < plan->binary.to[i]; ++s) {
        const Step& step = plan->binary.steps[s];
        if (step.op == Step::kElement) {
            if (!planned_long(indices, step.name, &stack[top++])) return false;
            continue;
        }
        if (step.op == Step::kConstant) {
            stack[top++] = step.value;
            continue;
        }
        const long b = stack[--top];
        long& a = stack[top - 1];
        // an int meeting a float is converted to it: exactly only up to 2^53
        if (step.flt && (!float_exact(a) || !float_exact(b))) return false;
        if (step.op == Step::kAdd) {
            if (__builtin_add_overflow(a, b, &a) || (step.flt && !float_exact(a))) return false;
        } else if (step.op == Step::kMul) {
            if (__builtin_mul_overflow(a, b, &a) || (step.flt && !float_exact(a))) return false;
        } else {
            if (b == 0 || (b == -1 && a == LONG_MIN)) return false;
            const long r = a % b;
            a = r != 0 && ((r < 0) != (b < 0)) ? r + b : r;  // the divisor's sign
        }
    }
    *out = stack[0];
    return true;
}

// The rest of leaf_value for a planned binary entry the registry's cache
// does not know (an exact registry, no fixed values), its subscripts read as
// `k` from `indices` with nothing run since: what leaf_read_on and
// decvar_entry do from there, without reading the leaf again. The items are
// made as leaf_read_on makes them (an element's own int, found again in
// `indices`, the long of any other subscript), then the key, then the
// registration. Making the key may collect garbage, and a finalizer may
// change what the plan found: where the watch shows Python code ran, nothing
// observable has been done and 0 hands the leaf to leaf_value. 2 with *index
// set (the registration may have run Python code: the caller's watch tells);
// -1 with the registration's error. Out of line: a registration is rare
// beside the reads.
__attribute__((noinline)) int planned_registration(const KvxLeafPlan* plan, PyObject* indices,
                                                   PyObject* var_map, const long* k,
                                                   PyObject** index) {
    const int n = plan->n;
    Ref items[KvxLeafPlan::kMax];
    for (int i = 0; i < n; ++i) {
        long v;
        bool fits;
        items[i] = plan->names[i]
                       ? Ref::borrow(element_lookup_long(indices, plan->names[i], &v, &fits))
                       : Ref::steal(PyLong_FromLong(k[i]));
        if (!items[i]) {
            PyErr_Clear();  // leaf_value makes it again and reports it
            return 0;
        }
    }
    const KvxQuietMark mark = kvx_quiet_mark(g_se);
    Ref key = Ref::steal(PyTuple_New(n));
    if (!key || !kvx_quiet_since(g_se, mark)) {
        PyErr_Clear();
        return 0;
    }
    for (int i = 0; i < n; ++i) PyTuple_SET_ITEM(key.get(), i, items[i].release());
    return (*index = g_vm->add_variable(var_map, plan->value, key.get())) ? 2 : -1;
}

int planned_leaf(KvxLeafPlan* plan, PyObject* var_map, PyObject* iv, PyObject** constant,
                 PyObject** index) {
    if (plan->kind == KvxLeafPlan::kNumber) {
        *constant = kvx::newref(plan->value);
        return 1;
    }
    PyObject* indices = reinterpret_cast<KvxInstanceValuesObject*>(iv)->indices;
    if (plan->kind == KvxLeafPlan::kNone || !indices || !PyDict_CheckExact(indices)) return 0;
    const int n = plan->n;
    long k[KvxLeafPlan::kMax];
    if (plan->kind == KvxLeafPlan::kDense) {
        // dense_leaf's read in place (array_entry_bits on the fields noted);
        // a float entry read before is the object made then
        const char* p = plan->dense.data;
        for (int i = 0; i < n; ++i) {
            if (!planned_long(indices, plan->names[i], &k[i])) return 0;
            const Py_ssize_t dim = plan->dense.dims[i];
            const long m = k[i] < 0 ? k[i] + dim : k[i];
            if (m < 0 || m >= dim) return 0;
            p += m * plan->dense.strides[i];
        }
        int64_t bits;
        memcpy(&bits, p, 8);
        if ((*constant = plan->dense.is_float ? shared_float_scalar(bits)
                                              : entry_scalar8(false, &bits)))
            return 1;
        PyErr_Clear();
        return 0;
    }
    // cached_leaf_index's read (for an entry of jagged data, the walk of
    // data_entry_long_here over the rows noted)
    for (int i = 0; i < n; ++i) {
        if (plan->names[i]) {
            if (!planned_long(indices, plan->names[i], &k[i])) return 0;
            continue;
        }
        PyObject* cur = plan->binary.rows[i];
        if (!cur && plan->binary.from[i] < plan->binary.to[i]) {
            if (!planned_steps(plan, i, indices, &k[i])) return 0;
            continue;
        }
        if (!cur) {
            // computed as cached_leaf_index computes it, reading it afresh
            PyObject* sub = plan->binary.nodes[i];
            bool flt;
            if (!(Py_TYPE(sub) == g_subscript_type ? data_entry_long_here(sub, iv, 0, &k[i], &flt)
                                                   : subscript_long(sub, iv, 0, &k[i], &flt)))
                return 0;
            continue;
        }
        for (int d = 0; d < 2 && plan->binary.at[i][d]; ++d) {
            long e;
            if (!planned_long(indices, plan->binary.at[i][d], &e) || !PyList_CheckExact(cur))
                return 0;
            const Py_ssize_t size = PyList_GET_SIZE(cur);
            if (e < 0) e += size;
            if (e < 0 || e >= size) return 0;
            cur = PyList_GET_ITEM(cur, e);
        }
        if (!PyLong_CheckExact(cur) || !kvx::small_long(cur, &k[i])) return 0;
    }
    PyObject* fixed = reinterpret_cast<KvxInstanceValuesObject*>(iv)->fixed_variables;
    if (!fixed || !PyDict_CheckExact(fixed) || PyDict_GET_SIZE(fixed) != 0 ||
        Py_TYPE(var_map) != g_vm->type)
        return 0;
    // Asked since the cache's last answer through this plan: the caller
    // reads through the plan only while no Python code has run since it
    // was made, before that answer.
    if (__builtin_expect(
            (*index = g_vm->cached_index_since(var_map, plan->value, n, k, &plan->stamp)) != nullptr,
            1))
        return 1;
    return planned_registration(plan, indices, var_map, k, index);
}

// The class's own get_index_values (its method descriptor), read at exec.
PyObject* g_index_values_descr = nullptr;

bool element_bounds(PyObject* self, PyObject* var_map, PyObject* iv, Ref* start, Ref* end);

// Whether `element` is an exact Element whose `get_index_values` attribute is
// the class's own method: looked up as the interpreter looks it up (the
// class, not replaced, then an instance dict, which must be empty).
bool own_index_values(PyObject* element) {
    PyTypeObject* tp = Py_TYPE(element);
    if (tp != g_element_type || tp->tp_getattro != PyObject_GenericGetAttr || !tp->tp_dict)
        return false;
    PyObject* dict = reinterpret_cast<NodeObject<1>*>(element)->dict;
    if (dict && (!PyDict_CheckExact(dict) || PyDict_GET_SIZE(dict) != 0)) return false;
#ifdef KVX_DICT_VERSIONS
    // The class dict as it was when the method was last found there.
    static uint64_t method_found_at = 0;
    const uint64_t version = kvx::dict_version(tp->tp_dict);
    if (version == 0 || version != method_found_at) {
#endif
        PyObject* found = PyDict_GetItemWithError(tp->tp_dict, s_get_index_values);
        if (found != g_index_values_descr) {
            PyErr_Clear();
            return false;
        }
#ifdef KVX_DICT_VERSIONS
        method_found_at = version;
    }
#endif
    return true;
}

PyObject* api_element_lookup(PyObject* indices, PyObject* name) {
    return element_lookup(indices, name);
}

// What row_bounds finds in an element's nodes, whatever the data: the
// element's name, its first position, the name of the jagged data R and of
// the element picking the row (null: declined; without an outer name, null
// where the end is the length of the data R itself, jagged or dense).
struct RowBoundsShape {
    PyObject* name = nullptr;
    long start = 0;
    PyObject* data_name = nullptr;
    PyObject* outer_name = nullptr;
};

// The walk of row_bounds over `element` (of the class own_index_values takes)
// and `outer` (an exact str; null: whatever element picks the row), recorded
// in `w`.
RowBoundsShape row_bounds_shape(ShapeRecord& w, PyObject* element, PyObject* outer) {
    RowBoundsShape none;
    if (w.type(element) != g_element_type) return none;
    PyObject* el_name = w.field(element, kName);
    PyObject* first = w.field(element, kStart);
    PyObject* end = w.field(element, kEnd);
    w.hold(el_name);
    if (!el_name || !PyUnicode_CheckExact(el_name) || (outer && same_str(el_name, outer)) || !first ||
        !end || w.type(first) != g_node->number_type || w.type(end) != g_arraylength_type)
        return none;
    // int(start) as to_int takes it: an exact int, or an exact float truncated
    PyObject* v = w.field(first, 0);
    w.hold(v);
    long s = -1;
    if (v && PyFloat_CheckExact(v)) {
        const double d = PyFloat_AS_DOUBLE(v);
        if (d >= 0 && d <= kvx::kExactDoubleLimit) s = (long)d;
    } else if (!exact_long(v, &s)) {
        return none;
    }
    if (s < 0) return none;
    long ax = -1;
    PyObject* array = w.field(end, kArray);
    PyObject* axis = w.field(end, kAxis);
    w.hold(axis);
    if (!array || !axis || !exact_long(axis, &ax) || ax != 0) return none;
    if (!outer && w.type(array) == g_placeholder_type) {
        // the length of the data itself, such as S.len_at(0)
        PyObject* data_name = w.field(array, kName);
        w.hold(data_name);
        if (!data_name) return none;
        return RowBoundsShape{el_name, s, data_name, nullptr};
    }
    if (w.type(array) != g_subscript_type) return none;
    PyObject* var = w.field(array, kVariable);
    PyObject* subs = w.field(array, kSubscripts);
    if (!var || !subs || w.type(var) != g_placeholder_type || w.type(subs) != &PyList_Type ||
        w.size(subs) != 1)
        return none;
    PyObject* sub = w.item(subs, 0);
    PyObject* sub_name = w.type(sub) == g_element_type ? w.field(sub, kName) : nullptr;
    w.hold(sub_name);
    if (!sub_name || !PyUnicode_CheckExact(sub_name) || (outer && !same_str(sub_name, outer)))
        return none;
    PyObject* data_name = w.field(var, kName);
    w.hold(data_name);
    if (!data_name) return none;
    return RowBoundsShape{el_name, s, data_name, sub_name};
}

// The last few elements and outer names row_bounds walked (nested sums over
// jagged rows ask for one pair each, and index_bounds for each element with
// no outer name), with what it found and the words it read (see
// shape_record.h): a pass over rows asks after every kept position, and only
// the data are read again.
struct KeptRowBounds {
    ShapeRecord record;
    bool kept = false;
    PyObject* element = nullptr;  // identity only: the record checks its words
    PyObject* outer = nullptr;    // held by the record
    RowBoundsShape shape;
    // Taken when the words were last found as recorded: while no Python code
    // ran since, they still are (only Python code changes the nodes and
    // lists of a model, and the compile holds them), so they are not
    // compared again.
    KvxQuietMark matched_at;
};
constexpr int kKeptRowBounds = 8;
KeptRowBounds g_row_bounds[kKeptRowBounds];
int g_next_row_bounds = 0;
KeptRowBounds* g_last_row_bounds[2] = {};  // [whether with an outer name]

// The shape of `element` (of the class own_index_values takes) over `outer`
// (an exact str, or null), walked again only where its words changed.
const RowBoundsShape& kept_row_bounds(PyObject* element, PyObject* outer) {
    // The entry used last with or without an outer name first (a pass over
    // rows asks for one pair over and over, between the bounds of other
    // elements); a kept entry is the only one for its pair (one is made only
    // where none is kept for it).
    KeptRowBounds*& last = g_last_row_bounds[outer != nullptr];
    KeptRowBounds* hit = last;
    if (!hit || !hit->kept || hit->element != element || hit->outer != outer) {
        hit = nullptr;
        for (KeptRowBounds& k : g_row_bounds)
            if (k.kept && k.element == element && k.outer == outer) hit = &k;
    }
    if (!hit) {
        hit = &g_row_bounds[g_next_row_bounds];
        g_next_row_bounds = (g_next_row_bounds + 1) % kKeptRowBounds;
    }
    KeptRowBounds& k = *hit;
    last = hit;
    if (k.kept && k.element == element && k.outer == outer && kvx_quiet_since(g_se, k.matched_at))
        return k.shape;
    if (!k.kept || k.element != element || k.outer != outer || !k.record.matches()) {
        k.kept = false;
        k.record.clear();
        k.record.hold(outer);
        k.element = element;
        k.outer = outer;
        k.shape = row_bounds_shape(k.record, element, outer);
        k.kept = k.record.usable();
    }
    k.matched_at = kvx_quiet_mark(g_se);
    return k.shape;
}

// The capsule's row_bounds (variable_api.h): the structure that bound_constant
// reads directly (quick_constant's Number and ArrayLength of a jagged row),
// checked without reading any value.
int row_bounds(PyObject* element, PyObject* iv, PyObject* outer, PyObject** rows, long* start,
               PyObject** name, PyObject** data_name) {
    if (!is_exact_iv(iv) || !PyUnicode_CheckExact(outer) || !own_index_values(element)) return 0;
    const RowBoundsShape& shape = kept_row_bounds(element, outer);
    PyObject* data = nullptr;
    if (!shape.data_name || !shape.outer_name ||
        data_kind(iv, shape.data_name, &data) != DataKind::kJagged)
        return 0;
    *rows = data;
    *start = shape.start;
    *name = shape.name;
    *data_name = shape.data_name;
    return 1;
}

// The bounds read by row_index_bounds, where the levels the general path
// enters for them are there: the method call's and bound_constant's (see
// index_bounds). 0 with nothing done where not; 2 with the C longs where
// both are within half a long's span (the caller runs through them without
// the ints: making an int has no effect of its own), else 1 with the ints.
int made_bounds(long first, Py_ssize_t length, PyObject** start, PyObject** end, long* lo,
                long* hi, KvxTruthLevels* room) {
    if (!headroom_at(room, 2)) return 0;
    if (first <= LONG_MAX / 2 && first >= LONG_MIN / 2 && length <= LONG_MAX / 2) {
        *lo = first;
        *hi = (long)length;
        return 2;
    }
    Ref s = Ref::steal(PyLong_FromLong(first));
    Ref e = Ref::steal(PyLong_FromSsize_t(length));
    if (!s || !e) {
        PyErr_Clear();  // the general path allocates them again and reports it
        return 0;
    }
    *start = s.release();
    *end = e.release();
    return 1;
}

// What row_index_bounds found for an element that does not depend on the
// elements' values: its first position and the length of its data, or the
// rows its outer element picks from. While no Python code ran since, the
// nodes, the data and the class's method are as they were (only Python code
// changes them, and the compile holds them), so only the outer element's
// value is read again.
struct KeptIndexBounds {
    PyObject* element = nullptr;  // identity only
    PyObject* iv = nullptr;       // identity only
    KvxQuietMark at;
    long start = 0;
    Py_ssize_t length = 0;  // without an outer element
    PyObject* rows = nullptr;   // with one: the rows (borrowed from the data)
    PyObject* outer = nullptr;  // and its name (an exact str, borrowed from its node)
};
constexpr int kKeptIndexBounds = 4;
KeptIndexBounds g_index_bounds[kKeptIndexBounds];
int g_next_index_bounds = 0;

// The bounds over rows[r] for the int r the element `outer` holds, as
// row_index_bounds reads them (see there).
int row_at_bounds(PyObject* rows, PyObject* outer, long first, PyObject* iv, PyObject** start,
                  PyObject** end, long* lo, long* hi, KvxTruthLevels* room) {
    PyObject* indices = reinterpret_cast<KvxInstanceValuesObject*>(iv)->indices;
    if (!indices || !PyDict_CheckExact(indices)) return 0;
    long r = 0;
    bool fits = false;
    if (!element_lookup_long(indices, outer, &r, &fits) || !fits) {
        PyErr_Clear();
        return 0;
    }
    // rows[r] as jagged_entry reads it (a negative r counts from the end)
    const Py_ssize_t n = PyList_GET_SIZE(rows);
    if (r < 0) r += (long)n;
    if (r < 0 || r >= (long)n) return 0;
    PyObject* row = PyList_GET_ITEM(rows, r);
    if (!PyList_CheckExact(row)) return 0;
    return made_bounds(first, PyList_GET_SIZE(row), start, end, lo, hi, room);
}

// The bounds of an element over the positions of a jagged row (see
// row_bounds) picked by an element holding an exact int, or over the rows
// themselves (the length of the data: an exact list, or the first axis of
// dense data), as element_bounds
// finds them through quick_constant, read without its walk: 1 with both set,
// 0 (nothing done, no error) where anything differs or the levels the
// general path enters for them are not there (it then runs and decides);
// 2 with *lo and *hi instead (see made_bounds). What it found is noted in
// `kept` where the watch is on.
int row_index_bounds(PyObject* element, PyObject* iv, PyObject** start, PyObject** end, long* lo,
                     long* hi, KvxTruthLevels* room, KeptIndexBounds& kept) {
    if (!is_exact_iv(iv)) return 0;
    const KvxQuietMark mark = kvx_quiet_mark(g_se);
    const RowBoundsShape& shape = kept_row_bounds(element, nullptr);
    PyObject* rows = nullptr;
    const DataKind kind =
        shape.data_name ? data_kind(iv, shape.data_name, &rows) : DataKind::kOther;
    Py_ssize_t length = -1;
    if (!shape.outer_name && kind == DataKind::kDense) {
        // len() of the exact ndarray, its first axis (numpy's own, no effect)
        length = PyObject_Size(rows);
        if (length < 0) {
            PyErr_Clear();  // no axis: the general path reads it otherwise
            return 0;
        }
    } else {
        if (kind != DataKind::kJagged || !PyList_CheckExact(rows)) return 0;
        if (!shape.outer_name) length = PyList_GET_SIZE(rows);
    }
    if (kvx_quiet_since(g_se, mark)) {
        kept.element = element;
        kept.iv = iv;
        kept.at = mark;
        kept.start = shape.start;
        kept.length = length;
        kept.rows = shape.outer_name ? rows : nullptr;
        kept.outer = shape.outer_name;
    }
    if (!shape.outer_name) return made_bounds(shape.start, length, start, end, lo, hi, room);
    return row_at_bounds(rows, shape.outer_name, shape.start, iv, start, end, lo, hi, room);
}

// What element.get_index_values(var_map, iv) would compute before building its
// range, for an element own_index_values takes, called at the level the
// method call enters. 0 declines before anything is evaluated.
int index_bounds(PyObject* element, PyObject* var_map, PyObject* iv, PyObject** start,
                 PyObject** end, long* lo, long* hi, KvxTruthLevels* room) {
    int quick = 0;
    bool known = false;
    for (KeptIndexBounds& k : g_index_bounds) {
        if (k.element != element || k.iv != iv || !kvx_quiet_since(g_se, k.at)) continue;
        quick = k.rows ? row_at_bounds(k.rows, k.outer, k.start, iv, start, end, lo, hi, room)
                       : made_bounds(k.start, k.length, start, end, lo, hi, room);
        known = true;
        break;
    }
    if (quick) return quick;
    if (!own_index_values(element)) return 0;
    if (!known) {
        KeptIndexBounds& kept = g_index_bounds[g_next_index_bounds];
        kept.element = nullptr;
        quick = row_index_bounds(element, iv, start, end, lo, hi, room, kept);
        if (kept.element) g_next_index_bounds = (g_next_index_bounds + 1) % kKeptIndexBounds;
        if (quick) return quick;
    }
    // The method call's own level: at the limit it raises there, so the
    // caller's call does it.
    if (!kvx::enter_recursion(" while calling a Python object", kvx::Stack::checked_above)) {
        PyErr_Clear();
        return 0;
    }
    Ref s, e;
    bool ok = element_bounds(element, var_map, iv, &s, &e);
    kvx::leave_recursion();
    if (!ok) return -1;
    *start = s.release();
    *end = e.release();
    return 1;
}

// Variable's own `name` (its member descriptor, held) and the order of
// Element's classes when that was last found to be what an exact Element's
// attribute look-up reaches first (held: its address stays its own).
PyObject* g_name_descr = nullptr;
PyObject* g_name_mro = nullptr;
#ifdef KVX_DICT_VERSIONS
uint64_t g_name_found_at[2] = {0, 0};  // versions of Element's and Variable's dicts
#endif

// Whether getattr(element, "name") reads the field: an exact Element looked
// up as the interpreter does it (the class's order Element, Variable, ...,
// neither class replaced, Element's dict without `name`, Variable's holding
// its own descriptor, a data descriptor that the instance dict cannot shadow).
bool own_name_field(PyObject* element) {
    PyTypeObject* tp = Py_TYPE(element);
    if (tp != g_element_type || tp->tp_getattro != PyObject_GenericGetAttr || !tp->tp_dict ||
        !g_name_descr)
        return false;
    PyObject* mro = tp->tp_mro;
    if (!mro || !PyTuple_CheckExact(mro) || PyTuple_GET_SIZE(mro) < 2 ||
        PyTuple_GET_ITEM(mro, 0) != (PyObject*)tp ||
        PyTuple_GET_ITEM(mro, 1) != (PyObject*)g_variable_type || !g_variable_type->tp_dict)
        return false;
    PyObject* own = tp->tp_dict;
    PyObject* base = g_variable_type->tp_dict;
#ifdef KVX_DICT_VERSIONS
    const uint64_t versions[2] = {kvx::dict_version(own), kvx::dict_version(base)};
    if (mro == g_name_mro && versions[0] != 0 && versions[0] == g_name_found_at[0] &&
        versions[1] == g_name_found_at[1])
        return true;
#endif
    // str keys of type dicts: looking them up runs nothing
    PyObject* shadow = PyDict_GetItemWithError(own, s_name);
    if (shadow || PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    if (PyDict_GetItemWithError(base, s_name) != g_name_descr) {
        PyErr_Clear();
        return false;
    }
#ifdef KVX_DICT_VERSIONS
    if (mro != g_name_mro) Py_XSETREF(g_name_mro, kvx::newref(mro));  // a tuple: runs nothing
    g_name_found_at[0] = versions[0];
    g_name_found_at[1] = versions[1];
#endif
    return true;
}

PyObject* api_element_name_field(PyObject* element) {
    return own_name_field(element) ? slot(element, kName) : nullptr;
}

PyObject* api_element_name(PyObject* element) {
    if (PyObject* name = api_element_name_field(element)) return kvx::newref(name);
    return PyObject_GetAttr(element, s_name);
}

KvxVariableAPI g_var_api = {KVX_VAR_API_VERSION, nullptr,           leaf_value, bind_element,
                            index_bounds,        api_element_lookup, row_bounds,
                            api_element_name,    leaf_plan,          planned_leaf,
                            rebind_element,      api_element_name_field};

PyObject* subscript_hook(PyObject* self, PyObject* var_map, PyObject* iv) {
    bool exact = Py_TYPE(self) == g_subscript_type;
    Ref subs = node_field(self, exact, kSubscripts, s_subscripts);
    if (!subs) return nullptr;
    SubscriptKey key;
    if (subscript_items(subs.get(), var_map, iv, key.items) < 0) return nullptr;
    Ref constant, index;
    if (subscripted_entry(self, exact, key, var_map, iv, &constant, &index) < 0) return nullptr;
    if (constant) return g_se->make_constant(constant.get());
    return variable_poly(index.release());
}

PyObject* arraylength_hook(PyObject* self, PyObject* var_map, PyObject* iv) {
    bool exact = Py_TYPE(self) == g_arraylength_type;
    Ref array = node_field(self, exact, kArray, s_array);
    if (!array) return nullptr;
    Ref name, tup;
    int is_placeholder = is_instance(array.get(), g_placeholder_type);
    if (is_placeholder < 0) return nullptr;
    int is_subscript = is_placeholder ? 0 : is_instance(array.get(), g_subscript_type);
    if (is_subscript < 0) return nullptr;
    if (is_placeholder) {
        name = node_field(array.get(), Py_TYPE(array.get()) == g_placeholder_type, kName, s_name);
        if (!name) return nullptr;
        tup = Ref::borrow(g_empty_tuple);
    } else if (is_subscript) {
        bool sub_exact = Py_TYPE(array.get()) == g_subscript_type;
        Ref subs = node_field(array.get(), sub_exact, kSubscripts, s_subscripts);
        if (!subs) return nullptr;
        tup = Ref::steal(subscript_tuple(subs.get(), var_map, iv));
        if (!tup) return nullptr;
        Ref var = node_field(array.get(), sub_exact, kVariable, s_variable);
        if (!var) return nullptr;
        name = node_field(var.get(), is_variable_family(Py_TYPE(var.get())), kName, s_name);
        if (!name) return nullptr;
    } else {
        return raise_subst("Unknown variable type.");
    }
    Ref axis = node_field(self, exact, kAxis, s_axis);
    if (!axis) return nullptr;
    Ref length = Ref::steal(iv_get_length(iv, name.get(), tup.get(), axis.get()));
    if (!length) return nullptr;
    return g_se->make_constant(length.get());
}

// ---------------------------------------------------------------------------
// Python-visible methods
// ---------------------------------------------------------------------------
const kvx::Params kIndexValuesParams = {"get_index_values", kSubstNames, 2, 2, 0};

// out.extend(child.extract(check)), guarding the recursion of the search.
bool extend_extract(PyObject* out, PyObject* child, PyObject* check) {
    RecursionGuard guard(" while searching an expression");
    return guard.ok && g_node->extend_extract(out, child, KVX_EXTRACT, check) == 0;
}

// The body of extract: self when check holds, then every listed child's
// extract.
template <int... Children>
int extract_impl(PyObject* self, PyObject* check, PyObject* out, PyTypeObject* exact_type,
                 PyObject* const* names) {
    if (append_if_match(self, check, out) < 0) return -1;
    bool exact = Py_TYPE(self) == exact_type;
    int k = 0;
    for (int i : {Children...}) {
        Ref child = node_field(self, exact, i, names[k++]);
        if (!child || !extend_extract(out, child.get(), check)) return -1;
    }
    return 0;
}

int element_extract(PyObject* self, PyObject* check, PyObject* out) {
    PyObject* names[] = {s_start, s_end};
    return extract_impl<kStart, kEnd>(self, check, out, g_element_type, names);
}

int decvar_extract(PyObject* self, PyObject* check, PyObject* out) {
    PyObject* names[] = {s_lower, s_upper};
    return extract_impl<kLower, kUpper>(self, check, out, g_decvar_type, names);
}

int arraylength_extract(PyObject* self, PyObject* check, PyObject* out) {
    PyObject* names[] = {s_array};
    return extract_impl<kArray>(self, check, out, g_arraylength_type, names);
}

int subscript_extract(PyObject* self, PyObject* check, PyObject* out) {
    if (append_if_match(self, check, out) < 0) return -1;
    bool exact = Py_TYPE(self) == g_subscript_type;
    Ref var = node_field(self, exact, kVariable, s_variable);
    if (!var || !extend_extract(out, var.get(), check)) return -1;
    Ref subs = node_field(self, exact, kSubscripts, s_subscripts);
    if (!subs) return -1;
    Ref seq = Ref::steal(PySequence_List(subs.get()));
    if (!seq) return -1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seq.get()); ++i) {
        if (!extend_extract(out, PyList_GET_ITEM(seq.get(), i), check)) return -1;
    }
    return 0;
}

// int(start) and int(end) of the element's substituted bounds, the arguments
// of the range that get_index_values returns. false with an error set.
bool element_bounds(PyObject* self, PyObject* var_map, PyObject* iv, Ref* start, Ref* end) {
    bool exact = Py_TYPE(self) == g_element_type;
    Ref start_node = node_field(self, exact, kStart, s_start);
    if (!start_node) return false;
    *start = bound_constant(start_node.get(), var_map, iv);
    if (!*start) return false;
    Ref end_node = node_field(self, exact, kEnd, s_end);
    if (!end_node) return false;
    *end = bound_constant(end_node.get(), var_map, iv);
    if (!*end) return false;
    *start = to_int(std::move(*start));
    if (!*start) return false;
    *end = to_int(std::move(*end));
    return bool(*end);
}

// Element.get_index_values(var_map, instance_values) -> range(start, end)
PyObject* element_index_values(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
    PyObject* a[2];
    if (!kvx::parse_args(kIndexValuesParams, args, nargs, kwnames, a)) return nullptr;
    Ref start, end;
    if (!element_bounds(self, a[0], a[1], &start, &end)) return nullptr;
    PyObject* rargs[3] = {nullptr, start.get(), end.get()};
    return PyObject_Vectorcall((PyObject*)&PyRange_Type, rargs + 1,
                               2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

// Text form of Variable and its subclasses: the name.
PyObject* variable_str(PyObject* self) {
    if (!str_stack_ok()) return nullptr;
    Ref name = node_field(self, is_variable_family(Py_TYPE(self)), kName, s_name);
    if (!name) return nullptr;
    return PyObject_Str(name.get());
}

// A new Subscript(variable, subscripts) (both borrowed; the list is stored).
PyObject* new_subscript(PyObject* variable, PyObject* subscripts);

// Placeholder[key] and Placeholder.__getitem__(*subscript)
PyObject* placeholder_getitem(PyObject* self, PyObject* key) {
    Ref subs = Ref::steal(PyList_New(1));
    if (!subs) return nullptr;
    PyList_SET_ITEM(subs.get(), 0, kvx::newref(key));
    return new_subscript(self, subs.get());
}

PyObject* placeholder_getitem_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    Ref subs = Ref::steal(PyList_New(nargs));
    if (!subs) return nullptr;
    for (Py_ssize_t i = 0; i < nargs; ++i) PyList_SET_ITEM(subs.get(), i, kvx::newref(args[i]));
    return new_subscript(self, subs.get());
}

// Subscript[key] and Subscript.__getitem__(*subscript): this node's
// subscripts followed by the given ones, in a new node.
PyObject* subscript_extend(PyObject* self, PyObject* const* keys, Py_ssize_t nkeys) {
    bool exact = Py_TYPE(self) == g_subscript_type;
    Ref var = node_field(self, exact, kVariable, s_variable);
    if (!var) return nullptr;
    Ref subs = node_field(self, exact, kSubscripts, s_subscripts);
    if (!subs) return nullptr;
    Ref list = Ref::steal(PySequence_List(subs.get()));
    if (!list) return nullptr;
    for (Py_ssize_t i = 0; i < nkeys; ++i) {
        if (PyList_Append(list.get(), keys[i]) < 0) return nullptr;
    }
    return new_subscript(var.get(), list.get());
}

PyObject* subscript_getitem(PyObject* self, PyObject* key) { return subscript_extend(self, &key, 1); }

PyObject* subscript_getitem_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    return subscript_extend(self, args, nargs);
}

PyObject* subscript_str(PyObject* self) {
    if (!str_stack_ok()) return nullptr;
    bool exact = Py_TYPE(self) == g_subscript_type;
    Ref var = node_field(self, exact, kVariable, s_variable);
    if (!var) return nullptr;
    Ref subs = node_field(self, exact, kSubscripts, s_subscripts);
    if (!subs) return nullptr;
    Ref var_text = Ref::steal(PyObject_Str(var.get()));
    if (!var_text) return nullptr;
    Ref seq = Ref::steal(PySequence_List(subs.get()));
    if (!seq) return nullptr;
    Py_ssize_t n = PyList_GET_SIZE(seq.get());
    Ref texts = Ref::steal(PyList_New(n));
    if (!texts) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* t = PyObject_Str(PyList_GET_ITEM(seq.get(), i));
        if (!t) return nullptr;
        PyList_SET_ITEM(texts.get(), i, t);
    }
    Ref sep = Ref::steal(PyUnicode_FromString(", "));
    if (!sep) return nullptr;
    Ref joined = Ref::steal(PyUnicode_Join(sep.get(), texts.get()));
    if (!joined) return nullptr;
    return PyUnicode_FromFormat("%U[%U]", var_text.get(), joined.get());
}

// ---------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------
PyObject* new_subscript(PyObject* variable, PyObject* subscripts) {
    PyObject* self =
        native_node_new<&g_subscript_type, subscript_hook>(g_subscript_type, nullptr, nullptr);
    if (!self) return nullptr;
    slot(self, kVariable) = kvx::newref(variable);
    slot(self, kSubscripts) = kvx::newref(subscripts);
    return self;
}

// Variable(name, ndim) and Placeholder(name, ndim)
int init_named(const kvx::Params& params, PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* a[2];
    if (!kvx::parse_tuple_args(params, args, kwargs, a)) return -1;
    if (!kvx::check_arg_exact(a[0], &PyUnicode_Type, "name") || !kvx::check_arg_int(a[1], "ndim"))
        return -1;
    set_field(self, kName, a[0]);
    set_field(self, kNdim, a[1]);
    return 0;
}

const char* const kNamedNames[] = {"name", "ndim", nullptr};

int variable_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const kvx::Params params = {"Variable", kNamedNames, 2, 2, 0};
    return init_named(params, self, args, kwargs);
}

int placeholder_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const kvx::Params params = {"Placeholder", kNamedNames, 2, 2, 0};
    return init_named(params, self, args, kwargs);
}

int element_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* const names[] = {"name", "start", "end", nullptr};
    static const kvx::Params params = {"Element", names, 3, 3, 0};
    PyObject* a[3];
    if (!kvx::parse_tuple_args(params, args, kwargs, a)) return -1;
    if (!kvx::check_arg_exact(a[0], &PyUnicode_Type, "name")) return -1;
    Ref one = Ref::steal(PyLong_FromLong(1));
    if (!one) return -1;
    set_field(self, kStart, a[1]);
    set_field(self, kEnd, a[2]);
    set_field(self, kName, a[0]);
    set_field(self, kNdim, one.get());
    return 0;
}

bool check_name_shape(PyObject* name, PyObject* shape) {
    return kvx::check_arg_exact(name, &PyUnicode_Type, "name") &&
           kvx::check_arg_exact(shape, &PyTuple_Type, "shape");
}

int decvar_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* const names[] = {"name", "shape", "kind", "lower", "upper", nullptr};
    static const kvx::Params params = {"DecisionVariable", names, 5, 5, 0};
    PyObject* a[5];
    if (!kvx::parse_tuple_args(params, args, kwargs, a)) return -1;
    if (!check_name_shape(a[0], a[1])) return -1;
    Ref ndim = Ref::steal(PyLong_FromSsize_t(PyTuple_GET_SIZE(a[1])));
    if (!ndim) return -1;
    set_field(self, kShape, a[1]);
    set_field(self, kKind, a[2]);
    set_field(self, kLower, a[3]);
    set_field(self, kUpper, a[4]);
    set_field(self, kName, a[0]);
    set_field(self, kNdim, ndim.get());
    return 0;
}

int subscript_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* const names[] = {"variable", "subscripts", nullptr};
    static const kvx::Params params = {"Subscript", names, 2, 2, 0};
    PyObject* a[2];
    if (!kvx::parse_tuple_args(params, args, kwargs, a)) return -1;
    if (!kvx::check_arg_exact(a[1], &PyList_Type, "subscripts")) return -1;
    set_field(self, kVariable, a[0]);
    set_field(self, kSubscripts, a[1]);
    return 0;
}

int arraylength_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* const names[] = {"array", "axis", nullptr};
    static const kvx::Params params = {"ArrayLength", names, 2, 2, 0};
    PyObject* a[2];
    if (!kvx::parse_tuple_args(params, args, kwargs, a)) return -1;
    if (!kvx::check_arg_int(a[1], "axis")) return -1;
    set_field(self, kArray, a[0]);
    set_field(self, kAxis, a[1]);
    return 0;
}

// cls(name, shape, kind, lower, upper)
PyObject* build_decvar(PyObject* cls, PyObject* name, PyObject* shape, PyObject* kind,
                       PyObject* lower, PyObject* upper) {
    PyObject* args[6] = {nullptr, name, shape, kind, lower, upper};
    return PyObject_Vectorcall(cls, args + 1, 5 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

PyObject* create_binaryvar(PyObject* cls, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
    static const char* const names[] = {"name", "shape", nullptr};
    static const kvx::Params params = {"create_binaryvar", names, 2, 2, 0};
    PyObject* a[2];
    if (!kvx::parse_args(params, args, nargs, kwnames, a) || !check_name_shape(a[0], a[1]))
        return nullptr;
    Ref zero = Ref::steal(g_node->new_number(0.0));
    if (!zero) return nullptr;
    Ref one = Ref::steal(g_node->new_number(1.0));
    if (!one) return nullptr;
    return build_decvar(cls, a[0], a[1], g_kind_binary, zero.get(), one.get());
}

const char* const kBoundedNames[] = {"name", "shape", "lower", "upper", nullptr};

PyObject* create_bounded(const kvx::Params& params, PyObject* kind, PyObject* cls,
                         PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[4];
    if (!kvx::parse_args(params, args, nargs, kwnames, a) || !check_name_shape(a[0], a[1]))
        return nullptr;
    return build_decvar(cls, a[0], a[1], kind, a[2], a[3]);
}

PyObject* create_intvar(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const kvx::Params params = {"create_intvar", kBoundedNames, 4, 4, 0};
    return create_bounded(params, g_kind_integer, cls, args, nargs, kwnames);
}

PyObject* create_contvar(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const kvx::Params params = {"create_contvar", kBoundedNames, 4, 4, 0};
    return create_bounded(params, g_kind_continuous, cls, args, nargs, kwnames);
}

// ---------------------------------------------------------------------------
// Type specs
// ---------------------------------------------------------------------------
#define HOOK_DOC "_substitute($self, /, var_map, instance_values)\n--\n\n"
#define EXTRACT_DOC "extract($self, /, check)\n--\n\n"

// Variable
PyMemberDef variable_members[] = {NODE_OFFSET_MEMBERS, FIELD("name", kName), FIELD("ndim", kNdim),
                                  END_MEMBERS};
PyMethodDef variable_methods[] = {
    {"extract", KVX_FASTCALL(leaf_extract), METH_FASTCALL | METH_KEYWORDS,
     EXTRACT_DOC "[self] when check(self) holds, else []."},
    END_METHODS};
PyType_Slot variable_slots[] = {
    {Py_tp_doc, (void*)"Variable(name, ndim)\n--\n\nA named leaf with a number of axes."},
    {Py_tp_new, (void*)native_node_new<&g_variable_type, nullptr>},
    {Py_tp_init, (void*)variable_init},
    NODE_GC_SLOTS(2),
    {Py_tp_str, (void*)variable_str},
    {Py_tp_members, variable_members},
    {Py_tp_getset, node_getset},
    {Py_tp_methods, variable_methods},
    {0, nullptr}};
PyType_Spec variable_spec = {MODNAME ".Variable", node_size<2>(), 0, NODE_TYPE_FLAGS,
                             variable_slots};

// Element
PyMemberDef element_members[] = {FIELD("start", kStart), FIELD("end", kEnd), END_MEMBERS};
PyMethodDef element_methods[] = {
    {"_substitute", KVX_FASTCALL(py_hook<element_hook>), METH_FASTCALL | METH_KEYWORDS,
     HOOK_DOC "The element's current value, instance_values.indices[name]."},
    {"extract", KVX_FASTCALL(extract_method<element_extract>), METH_FASTCALL | METH_KEYWORDS,
     EXTRACT_DOC "The element when check holds, then the matches in start and end."},
    {"get_index_values", KVX_FASTCALL(element_index_values), METH_FASTCALL | METH_KEYWORDS,
     "get_index_values($self, /, var_map, instance_values)\n--\n\nrange(int(start), int(end)) of the "
     "substituted bounds."},
    END_METHODS};
PyType_Slot element_slots[] = {
    {Py_tp_doc, (void*)"Element(name, start, end)\n--\n\nIndex element running from start up "
                       "to, not including, end."},
    {Py_tp_new, (void*)native_node_new<&g_element_type, element_hook>},
    {Py_tp_init, (void*)element_init},
    NODE_GC_SLOTS(4),
    {Py_tp_members, element_members},
    {Py_tp_methods, element_methods},
    {0, nullptr}};
PyType_Spec element_spec = {MODNAME ".Element", node_size<4>(), 0, NODE_TYPE_FLAGS,
                            element_slots};

// DecisionVariable
PyMemberDef decvar_members[] = {FIELD("shape", kShape), FIELD("kind", kKind),
                                FIELD("lower", kLower), FIELD("upper", kUpper), END_MEMBERS};
PyMethodDef decvar_methods[] = {
    {"_substitute", KVX_FASTCALL(py_hook<decvar_hook>), METH_FASTCALL | METH_KEYWORDS,
     HOOK_DOC "The fixed value, or the polynomial of the registered variable."},
    {"extract", KVX_FASTCALL(extract_method<decvar_extract>), METH_FASTCALL | METH_KEYWORDS,
     EXTRACT_DOC "The variable when check holds, then the matches in lower and upper."},
    {"create_binaryvar", KVX_FASTCALL(create_binaryvar), METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
     "create_binaryvar($cls, /, name, shape)\n--\n\nA binary variable with bounds Number(0), Number(1)."},
    {"create_intvar", KVX_FASTCALL(create_intvar), METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
     "create_intvar($cls, /, name, shape, lower, upper)\n--\n\nAn integer variable."},
    {"create_contvar", KVX_FASTCALL(create_contvar), METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
     "create_contvar($cls, /, name, shape, lower, upper)\n--\n\nA continuous variable."},
    END_METHODS};
PyType_Slot decvar_slots[] = {
    {Py_tp_doc, (void*)"DecisionVariable(name, shape, kind, lower, upper)\n--\n\nAn unknown of "
                       "the problem: binary, integer or continuous."},
    {Py_tp_new, (void*)native_node_new<&g_decvar_type, decvar_hook>},
    {Py_tp_init, (void*)decvar_init},
    NODE_GC_SLOTS(6),
    {Py_tp_members, decvar_members},
    {Py_tp_methods, decvar_methods},
    {0, nullptr}};
PyType_Spec decvar_spec = {MODNAME ".DecisionVariable", node_size<6>(), 0, NODE_TYPE_FLAGS,
                           decvar_slots};

// Placeholder
PyMethodDef placeholder_methods[] = {
    {"_substitute", KVX_FASTCALL(py_hook<placeholder_hook>), METH_FASTCALL | METH_KEYWORDS,
     HOOK_DOC "The placeholder's whole value, instance_values.get_value(name, ())."},
    {"__getitem__", KVX_FASTCALL(placeholder_getitem_method), METH_FASTCALL | METH_COEXIST,
     "__getitem__($self, /, *subscript)\n--\n\nSubscript(self, [*subscript])."},
    END_METHODS};
PyType_Slot placeholder_slots[] = {
    {Py_tp_doc, (void*)"Placeholder(name, ndim)\n--\n\nAn entry of the instance values."},
    {Py_tp_new, (void*)native_node_new<&g_placeholder_type, placeholder_hook>},
    {Py_tp_init, (void*)placeholder_init},
    NODE_GC_SLOTS(2),
    {Py_mp_subscript, (void*)placeholder_getitem},
    {Py_tp_methods, placeholder_methods},
    {0, nullptr}};
PyType_Spec placeholder_spec = {MODNAME ".Placeholder", node_size<2>(), 0, NODE_TYPE_FLAGS,
                                placeholder_slots};

// Subscript
PyMemberDef subscript_members[] = {NODE_OFFSET_MEMBERS, FIELD("variable", kVariable),
                                   FIELD("subscripts", kSubscripts), END_MEMBERS};
PyMethodDef subscript_methods[] = {
    {"_substitute", KVX_FASTCALL(py_hook<subscript_hook>), METH_FASTCALL | METH_KEYWORDS,
     HOOK_DOC "The entry of the decision variable or placeholder at the subscript tuple."},
    {"extract", KVX_FASTCALL(extract_method<subscript_extract>), METH_FASTCALL | METH_KEYWORDS,
     EXTRACT_DOC "The node when check holds, then the matches in variable and subscripts."},
    {"__getitem__", KVX_FASTCALL(subscript_getitem_method), METH_FASTCALL | METH_COEXIST,
     "__getitem__($self, /, *subscript)\n--\n\nSubscript(variable, subscripts + [*subscript])."},
    END_METHODS};
PyType_Slot subscript_slots[] = {
    {Py_tp_doc, (void*)"Subscript(variable, subscripts)\n--\n\nIndexed access to a decision "
                       "variable or a placeholder."},
    {Py_tp_new, (void*)native_node_new<&g_subscript_type, subscript_hook>},
    {Py_tp_init, (void*)subscript_init},
    NODE_GC_SLOTS(2),
    {Py_tp_str, (void*)subscript_str},
    {Py_mp_subscript, (void*)subscript_getitem},
    {Py_tp_members, subscript_members},
    {Py_tp_getset, node_getset},
    {Py_tp_methods, subscript_methods},
    {0, nullptr}};
PyType_Spec subscript_spec = {MODNAME ".Subscript", node_size<2>(), 0, NODE_TYPE_FLAGS,
                              subscript_slots};

// ArrayLength
PyMemberDef arraylength_members[] = {NODE_OFFSET_MEMBERS, FIELD("array", kArray),
                                     FIELD("axis", kAxis), END_MEMBERS};
PyMethodDef arraylength_methods[] = {
    {"_substitute", KVX_FASTCALL(py_hook<arraylength_hook>), METH_FASTCALL | METH_KEYWORDS,
     HOOK_DOC "The length of one axis of the array, through instance_values.get_length."},
    {"extract", KVX_FASTCALL(extract_method<arraylength_extract>), METH_FASTCALL | METH_KEYWORDS,
     EXTRACT_DOC "The node when check holds, then the matches in array."},
    END_METHODS};
PyType_Slot arraylength_slots[] = {
    {Py_tp_doc, (void*)"ArrayLength(array, axis)\n--\n\nThe length of one axis of a placeholder "
                       "or a subscripted placeholder."},
    {Py_tp_new, (void*)native_node_new<&g_arraylength_type, arraylength_hook>},
    {Py_tp_init, (void*)arraylength_init},
    NODE_GC_SLOTS(2),
    {Py_tp_members, arraylength_members},
    {Py_tp_getset, node_getset},
    {Py_tp_methods, arraylength_methods},
    {0, nullptr}};
PyType_Spec arraylength_spec = {MODNAME ".ArrayLength", node_size<2>(), 0, NODE_TYPE_FLAGS,
                                arraylength_slots};

// ---------------------------------------------------------------------------
// Module
// ---------------------------------------------------------------------------
bool bind_names() {
    if (!kvx::intern_all({{&s_name, "name"},
                          {&s_get_index_values, "get_index_values"},
                          {&s_ndim, "ndim"},
                          {&s_start, "start"},
                          {&s_end, "end"},
                          {&s_shape, "shape"},
                          {&s_kind, "kind"},
                          {&s_lower, "lower"},
                          {&s_upper, "upper"},
                          {&s_variable, "variable"},
                          {&s_subscripts, "subscripts"},
                          {&s_array, "array"},
                          {&s_axis, "axis"},
                          {&s_constant, "constant"},
                          {&s_indices, "indices"},
                          {&s_fixed_variables, "fixed_variables"},
                          {&s_get_value, "get_value"},
                          {&s_get_length, "get_length"},
                          {&s_add_variable, "add_variable"},
                          {&s_add_int_variable, "add_int_variable"},
                          {&s_integer_bound, "integer_bound"},
                          {&s_var_map, "var_map"}}))
        return false;
    if (!g_empty_tuple && !(g_empty_tuple = PyTuple_New(0))) return false;
    if (!g_kw_add_variable && !(g_kw_add_variable = Py_BuildValue("(ss)", "label", "subscripts")))
        return false;
    if (!g_kw_add_int_variable &&
        !(g_kw_add_int_variable = Py_BuildValue("(ssss)", "label", "subscripts", "lower", "upper")))
        return false;
    return true;
}

int exec_module(PyObject* m) {
    if (!bind_names()) return -1;

    // Imports, in this order.
    if (!kvx::import_module("typing") || !kvx::import_module("enum")) return -1;
    Ref np_array = kvx::import_attr("numpy", "array");
    if (!np_array) return -1;
    const KvxNodeAPI* node = kvx_import_node_api();
    if (!node) return -1;
    const KvxSubsExprAPI* se = kvx_import_subs_expr_api();
    if (!se) return -1;
    Ref subst_error = kvx::import_attr("kalvex_transpiler.exceptions", "SubstituteError");
    if (!subst_error) return -1;
    const KvxVariableMapAPI* vm = kvx_import_variable_map_api();
    if (!vm) return -1;
    const KvxInstanceValuesAPI* iv = kvx_import_instance_values_api();
    if (!iv) return -1;

    g_node = node;
    g_se = se;
    g_iv = iv;
    g_vm = vm;
    if (!g_np_array) g_np_array = np_array.release();
    if (!g_subst_error) g_subst_error = subst_error.release();

    // Classes, in this order.
    PyTypeObject* variable =
        add_short_named_type(m, &variable_spec, node->expr_type, "Variable");
    if (!variable) return -1;
    g_variable_type = variable;
    PyTypeObject* element = add_short_named_type(m, &element_spec, variable, "Element");
    if (!element) return -1;
    g_element_type = element;

    Ref kinds = kvx::make_enum("DecisionVarKind", MODNAME, {"BINARY", "INTEGER", "CONTINUOUS"});
    if (!kinds || !kvx::module_add(m, "DecisionVarKind", kinds.get())) return -1;
    Ref binary = Ref::steal(PyObject_GetAttrString(kinds.get(), "BINARY"));
    Ref integer = Ref::steal(PyObject_GetAttrString(kinds.get(), "INTEGER"));
    Ref continuous = Ref::steal(PyObject_GetAttrString(kinds.get(), "CONTINUOUS"));
    if (!binary || !integer || !continuous) return -1;
    Py_XSETREF(g_kind_binary, binary.release());
    Py_XSETREF(g_kind_integer, integer.release());
    Py_XSETREF(g_kind_continuous, continuous.release());

    PyTypeObject* decvar =
        add_short_named_type(m, &decvar_spec, variable, "DecisionVariable");
    if (!decvar) return -1;
    g_decvar_type = decvar;
    PyTypeObject* placeholder =
        add_short_named_type(m, &placeholder_spec, variable, "Placeholder");
    if (!placeholder) return -1;
    g_placeholder_type = placeholder;
    PyTypeObject* subscript =
        add_short_named_type(m, &subscript_spec, node->expr_type, "Subscript");
    if (!subscript) return -1;
    g_subscript_type = subscript;
    PyTypeObject* arraylength =
        add_short_named_type(m, &arraylength_spec, node->expr_type, "ArrayLength");
    if (!arraylength) return -1;
    g_arraylength_type = arraylength;
    g_var_api.subscript_type = subscript;
    const std::pair<PyTypeObject*, KvxExtractFn> bodies[] = {
        {variable, leaf_extract_body},  {placeholder, leaf_extract_body},
        {element, element_extract},     {decvar, decvar_extract},
        {subscript, subscript_extract}, {arraylength, arraylength_extract}};
    for (const auto& [type, body] : bodies)
        if (node->register_extract(type, KVX_EXTRACT, body) < 0) return -1;
    PyObject* descr = PyDict_GetItemWithError(element->tp_dict, s_get_index_values);
    if (!descr) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "Element.get_index_values missing");
        return -1;
    }
    Py_XSETREF(g_index_values_descr, kvx::newref(descr));
    PyObject* name_descr = PyDict_GetItemWithError(variable->tp_dict, s_name);
    if (!name_descr) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "Variable.name missing");
        return -1;
    }
    Py_XSETREF(g_name_descr, kvx::newref(name_descr));
    if (!kvx::add_capsule(m, &g_var_api, KVX_VAR_CAPSULE)) return -1;
    return 0;
}

}  // namespace

KVX_MODULE(variable,
           "Leaves of substitutable trees: variables, elements, decision variables, placeholders, "
           "subscripts and array lengths.",
           exec_module)
