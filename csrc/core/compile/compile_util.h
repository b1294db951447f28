// Small helpers shared by the compile-pipeline modules (each module is one
// translation unit and includes this header once; everything here has
// internal linkage).
#pragma once

#include "support/support.h"
#include "core/instance_values_api.h"
#include "core/substitute/substituted_form_api.h"
#include "core/substitute/substitutable_expr/node_api.h"
#include "core/compile/unfold_forall_api.h"
#include "core/dict_version.h"

#include <vector>

namespace kvx {
namespace {

// Interned attribute names, created at module exec.
struct CompileNames {
    PyObject* indices;
    PyObject* name;
    PyObject* constant;
    PyObject* substitute;
    PyObject* instance_values;
    PyObject* get_index_values;
    PyObject* forall;
    PyObject* condition;
    PyObject* left;
    PyObject* right;
    PyObject* kind;
    PyObject* expression;
    PyObject* extract;
    PyObject* extract_type;
    PyObject* variable;
    PyObject* subscripts;
    PyObject* shape;
    PyObject* objective;
    PyObject* constraints;
    PyObject* penalties;
    PyObject* constraint;
    PyObject* penalty;
    PyObject* problem;
    PyObject* fixed_variables;
    PyObject* deci_var_shape;
    PyObject* var_map;
    PyObject* data;
    PyObject* sense;
    PyObject* items;
    PyObject* values;
    PyObject* extend;
    PyObject* update;
    PyObject* add;
    PyObject* ndim;
    PyObject* zero;                // the int 0
    PyObject* kw_instance_values;  // ("instance_values",)
    PyObject* kw_compiled;         // the eight fields of CompiledInstance
};

CompileNames N;

bool init_names() {
    if (!intern_all({
            {&N.indices, "indices"},
            {&N.name, "name"},
            {&N.constant, "constant"},
            {&N.substitute, "substitute"},
            {&N.instance_values, "instance_values"},
            {&N.get_index_values, "get_index_values"},
            {&N.forall, "forall"},
            {&N.condition, "condition"},
            {&N.left, "left"},
            {&N.right, "right"},
            {&N.kind, "kind"},
            {&N.expression, "expression"},
            {&N.extract, "extract"},
            {&N.extract_type, "extract_type"},
            {&N.variable, "variable"},
            {&N.subscripts, "subscripts"},
            {&N.shape, "shape"},
            {&N.objective, "objective"},
            {&N.constraints, "constraints"},
            {&N.penalties, "penalties"},
            {&N.constraint, "constraint"},
            {&N.penalty, "penalty"},
            {&N.problem, "problem"},
            {&N.fixed_variables, "fixed_variables"},
            {&N.deci_var_shape, "deci_var_shape"},
            {&N.var_map, "var_map"},
            {&N.data, "data"},
            {&N.sense, "sense"},
            {&N.items, "items"},
            {&N.values, "values"},
            {&N.extend, "extend"},
            {&N.update, "update"},
            {&N.add, "add"},
            {&N.ndim, "ndim"},
        }))
        return false;
    if (!N.zero) {
        N.zero = PyLong_FromLong(0);
        if (!N.zero) return false;
    }
    if (!N.kw_instance_values) {
        N.kw_instance_values = PyTuple_Pack(1, N.instance_values);
        if (!N.kw_instance_values) return false;
    }
    if (!N.kw_compiled) {
        N.kw_compiled = Py_BuildValue("(ssssssss)", "sense", "objective", "constraint", "penalty",
                                      "var_map", "data", "problem", "deci_var_shape");
        if (!N.kw_compiled) return false;
    }
    return true;
}

// A new throw-away registry: VariableMap({}, 0, {}).
inline Ref new_throwaway_varmap(PyObject* varmap_cls) {
    Ref a = Ref::steal(PyDict_New());
    if (!a) return Ref();
    Ref c = Ref::steal(PyDict_New());
    if (!c) return Ref();
    return call(varmap_cls, {a.get(), N.zero, c.get()});
}

// How an element's value is stored into an exact dict: PyDict_SetItem's
// result, by a function that does just that (and may note it).
using BindElement = int (*)(PyObject* indices, PyObject* name, PyObject* value);

// data.indices[name] = value. The map is read from the struct when `data` is
// exactly InstanceValues, else through the attribute. `bind` (or null) stores
// into an exact dict.
inline bool write_element(const KvxInstanceValuesAPI* iv, PyObject* data, PyObject* name,
                          PyObject* value, BindElement bind = nullptr) {
    Ref holder;
    PyObject* indices = nullptr;
    if (iv && Py_TYPE(data) == iv->type) indices = ((KvxInstanceValuesObject*)data)->indices;
    if (!indices) {
        holder = getattr(data, N.indices);
        if (!holder) return false;
        indices = holder.get();
    }
    if (PyDict_CheckExact(indices))
        return (bind ? bind(indices, name, value) : PyDict_SetItem(indices, name, value)) == 0;
    if (indices == Py_None) {
        PyErr_SetString(PyExc_TypeError, "'NoneType' object is not subscriptable");
        return false;
    }
    return PyObject_SetItem(indices, name, value) == 0;
}

// poly.constant, from the struct for an exact SubstitutedExpression.
inline Ref get_constant(const KvxSubsExprAPI* se, PyObject* poly) {
    if (se && Py_TYPE(poly) == se->type) {
        PyObject* c = ((KvxSubsExprObject*)poly)->constant;
        if (c) return Ref::borrow(c);
    }
    return getattr(poly, N.constant);
}

// node.substitute(var_map, data) for an expression node: the C path for a
// node whose type is exactly a native node class, else its public method.
inline Ref substitute_expr(const KvxNodeAPI* api, PyObject* node, PyObject* var_map, PyObject* data) {
    if (PyObject_TypeCheck(node, api->expr_type) &&
        ((KvxNodeObject*)node)->fast_type == Py_TYPE(node))
        return Ref::steal(api->substitute_expr(node, var_map, data));
    return call_method(node, N.substitute, {var_map, data});
}

// The current value of a module global (what a Python function of that
// module would find under `name`), or null with NameError.
inline Ref module_global(PyObject* module, PyObject* name) {
    PyObject* dict = PyModule_GetDict(module);
    PyObject* v = PyDict_GetItemWithError(dict, name);
    if (!v) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
        return Ref();
    }
    return Ref::borrow(v);
}

// A read of `module.<name>` kept while the module's dict is unchanged.
struct KeptAttr {
    PyObject* module = nullptr;  // borrowed: identifies the module read
    PyObject* value = nullptr;   // borrowed: the dict holds it while its version holds
    uint64_t version = 0;
};

// module.<name>, read on every call (user code may rebind it). For an exact
// module the attribute look-up is the look-up in its dict wherever the module
// type itself has no such attribute, so that is read instead, and (with dict
// versions) not read again while the dict is unchanged.
inline Ref module_attr(PyObject* module, PyObject* name, KeptAttr& kept) {
    if (Py_TYPE(module) != &PyModule_Type) return getattr(module, name);
    PyObject* dict = PyModule_GetDict(module);
#ifdef KVX_DICT_VERSIONS
    if (kept.value && kept.module == module && kept.version == dict_version(dict))
        return Ref::borrow(kept.value);
#endif
    if (_PyType_Lookup(&PyModule_Type, name)) return getattr(module, name);
    PyObject* value = PyDict_GetItemWithError(dict, name);
    if (!value) return PyErr_Occurred() ? Ref() : getattr(module, name);
#ifdef KVX_DICT_VERSIONS
    kept = {module, value, dict_version(dict)};
#endif
    return Ref::borrow(value);
}

// The problem converter that a module calls: its own global `name` when that
// was rebound after exec, else the current `name` of the converter module
// (so replacing it there takes effect as well). `bound` is what exec bound.
inline Ref current_converter(PyObject* module, PyObject* name, PyObject* bound,
                             PyObject* converter_module) {
    Ref f = module_global(module, name);
    if (!f || f.get() != bound) return f;
    return getattr(converter_module, name);
}

// Calls a callable with positional arguments and the keyword names `kwnames`
// (a tuple) for the last len(kwnames) values. The argument array is sized by
// the braced list at the call site, so any number of values fits.
template <size_t N>
inline Ref call_kw(PyObject* f, PyObject* const (&args)[N], PyObject* kwnames) {
    PyObject* argv[N + 1];
    for (size_t k = 0; k < N; ++k) argv[k + 1] = args[k];
    size_t nkw = kwnames ? (size_t)PyTuple_GET_SIZE(kwnames) : 0;
    return Ref::steal(PyObject_Vectorcall(f, argv + 1, (N - nkw) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                          kwnames));
}

// Python's list of the values that iterating `obj` yields, as a fast
// sequence (list or tuple); null with an error set.
// A tuple snapshot of a sequence: later changes to a list (by a node being
// substituted, say) cannot shrink it under a running loop.
inline Ref fast_seq(PyObject* obj, const char* what) {
    Ref seq = Ref::steal(PySequence_Fast(obj, what));
    if (!seq || PyTuple_CheckExact(seq.get())) return seq;
    return Ref::steal(PyList_AsTuple(seq.get()));
}

// Truth value of condition.substitute(var_map, instance_values=data):
// 1, 0, or -1 with an error set.
inline int test_condition(const KvxNodeAPI* api, PyObject* cond, PyObject* var_map, PyObject* data) {
    if (Py_TYPE(cond) == api->true_cond_type) return 1;
    Ref r;
    if (PyObject_TypeCheck(cond, api->cond_type) &&
        ((KvxNodeObject*)cond)->fast_type == Py_TYPE(cond)) {
        r = Ref::steal(api->substitute_cond(cond, var_map, data));
    } else {
        PyObject* argv[4] = {nullptr, cond, var_map, data};
        r = Ref::steal(PyObject_VectorcallMethod(N.substitute, argv + 1,
                                                 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, N.kw_instance_values));
    }
    if (!r) return -1;
    if (r.get() == Py_True) return 1;
    if (r.get() == Py_False) return 0;
    return PyObject_IsTrue(r.get());
}

// Text form of a value inside an error text: a text unchanged, else str().
inline Ref text_of(PyObject* o) { return Ref::steal(PyObject_Str(o)); }

// Writes the values of one combination into the element-value map: for each
// (pair, value) of zip(forall, key), data.indices[pair[0].name] = value.
// `forall` is a list or tuple; `names` caches pair[0].name per level.
class CombinationWriter {
public:
    CombinationWriter(const KvxInstanceValuesAPI* iv, PyObject* data, BindElement bind = nullptr)
        : iv_(iv), data_(data), bind_(bind) {}

    // `forall` must be a list or a tuple (PySequence_Fast result).
    void set_forall(PyObject* forall) {
        forall_ = forall;
        names_.assign(PySequence_Fast_GET_SIZE(forall), Ref());
    }

    bool write(PyObject* key) {
        Py_ssize_t n = count(key);
        for (Py_ssize_t d = 0; d < n; ++d) {
            if (!names_[d]) {
                PyObject* pair = PySequence_Fast_GET_ITEM(forall_, d);
                Ref element = Ref::steal(PyObject_GetItem(pair, N.zero));
                if (!element) return false;
                names_[d] = getattr(element.get(), N.name);
                if (!names_[d]) return false;
            }
            if (!write_element(iv_, data_, names_[d].get(), PyTuple_GET_ITEM(key, d), bind_))
                return false;
        }
        return true;
    }

    // "forall={'i': 1, ...}" for the combination, or "" when it binds nothing.
    Ref forall_text(PyObject* key) {
        Py_ssize_t n = count(key);
        if (n == 0) return Ref::steal(PyUnicode_FromString(""));
        Ref map = Ref::steal(PyDict_New());
        if (!map) return Ref();
        for (Py_ssize_t d = 0; d < n; ++d) {
            if (!names_[d]) return Ref::steal(PyUnicode_FromString(""));
            if (PyDict_SetItem(map.get(), names_[d].get(), PyTuple_GET_ITEM(key, d)) < 0) return Ref();
        }
        return Ref::steal(PyUnicode_FromFormat("forall=%S", map.get()));
    }

private:
    Py_ssize_t count(PyObject* key) const {
        Py_ssize_t a = PySequence_Fast_GET_SIZE(forall_);
        Py_ssize_t b = PyTuple_GET_SIZE(key);
        if (a > (Py_ssize_t)names_.size()) a = (Py_ssize_t)names_.size();
        return a < b ? a : b;
    }

    const KvxInstanceValuesAPI* iv_;
    PyObject* data_;
    BindElement bind_;
    PyObject* forall_ = nullptr;
    std::vector<Ref> names_;
};

// When the current error is an instance of `err_type`, replaces it by
// err_type(prefix + str(caught)) chained to the caught one (as context, and
// with as_cause also as cause). Any other error is left as it is.
inline void wrap_error(PyObject* err_type, PyObject* prefix, bool as_cause) {
    if (!PyErr_ExceptionMatches(err_type)) return;
    Ref caught = fetch_error();
    Ref text = text_of(caught.get());
    if (!text) return;
    Ref msg = Ref::steal(PyUnicode_Concat(prefix, text.get()));
    if (!msg) return;
    raise_chained(err_type, msg.get(), std::move(caught), as_cause);
}

// Whether the constraint `label` of the converted problem's records is an
// equality: records[label].condition.kind == equal. 1, 0, or -1 with an
// error set (a label without a record is a KeyError naming it).
inline int constraint_is_equality(PyObject* records, PyObject* label, PyObject* equal) {
    Ref record = Ref::steal(PyObject_GetItem(records, label));
    if (!record) return -1;
    Ref condition = getattr(record.get(), N.condition);
    if (!condition) return -1;
    Ref kind = getattr(condition.get(), N.kind);
    if (!kind) return -1;
    Ref eq = Ref::steal(PyObject_RichCompare(kind.get(), equal, Py_EQ));
    if (!eq) return -1;
    return PyObject_IsTrue(eq.get());
}

// {label: fn(record, data, var_map)} over items() of `records`.
inline PyObject* substitute_all(PyObject* fn, PyObject* records, PyObject* data, PyObject* var_map) {
    Ref result = Ref::steal(PyDict_New());
    if (!result) return nullptr;
    bool ok = for_each_item(records, [&](PyObject* label, PyObject* record) {
        Ref inner = call(fn, {record, data, var_map});
        return inner && PyDict_SetItem(result.get(), label, inner.get()) == 0;
    });
    return ok ? result.release() : nullptr;
}

// [ph.name for ph in get_ph_vars(record)], where get_ph_vars is the module's
// current global `fn_name`; `nodes`, when given, receives what get_ph_vars
// returned.
inline Ref placeholder_names(PyObject* module, PyObject* fn_name, PyObject* record,
                             Ref* nodes = nullptr) {
    Ref get_ph_vars = module_global(module, fn_name);
    if (!get_ph_vars) return Ref();
    Ref ph_vars = call(get_ph_vars.get(), {record});
    if (!ph_vars) return Ref();
    if (nodes) *nodes = ph_vars;
    Ref ph_names = Ref::steal(PyList_New(0));
    if (!ph_names) return Ref();
    Ref it = Ref::steal(PyObject_GetIter(ph_vars.get()));
    if (!it) return Ref();
    while (Ref ph = Ref::steal(PyIter_Next(it.get()))) {
        Ref name = getattr(ph.get(), N.name);
        if (!name || PyList_Append(ph_names.get(), name.get()) < 0) return Ref();
    }
    if (PyErr_Occurred()) return Ref();
    return ph_names;
}

// The admissible combinations of `forall`: forall keys from the C path when
// the module's global `fn_name` is the `unfold_forall` that `api` publishes,
// else whatever that global returns.
inline Ref unfold(const KvxUnfoldAPI* api, PyObject* module, PyObject* fn_name, PyObject* forall,
                  PyObject* data) {
    Ref f = module_global(module, fn_name);
    if (!f) return Ref();
    if (f.get() == api->function) return Ref::steal(api->unfold_keys(forall, data));
    return call(f.get(), {forall, data});
}

// 0 <= index < length: 1, 0, or -1 with an error set.
inline int index_within(PyObject* index, PyObject* length) {
    if (PyLong_CheckExact(index) && PyLong_CheckExact(length)) {
        int over_i = 0, over_n = 0;
        long long i = PyLong_AsLongLongAndOverflow(index, &over_i);
        long long n = PyLong_AsLongLongAndOverflow(length, &over_n);
        if (PyErr_Occurred()) return -1;
        if (!over_i && !over_n) return i >= 0 && i < n;
    }
    Ref lower = Ref::steal(PyObject_RichCompare(index, N.zero, Py_GE));
    if (!lower) return -1;
    int r = PyObject_IsTrue(lower.get());
    if (r <= 0) return r;
    Ref upper = Ref::steal(PyObject_RichCompare(index, length, Py_LT));
    if (!upper) return -1;
    return PyObject_IsTrue(upper.get());
}

// Every entry that var_map.var_map registered must lie inside its variable's
// shape in `shapes` (name -> tuple of lengths, None for an open axis): as many
// subscripts as axes, each in 0..length-1. An entry outside (x[i + 1] with i
// running to the last position, say) would be a variable of its own that the
// model never declared. False with ValueError naming the first such entry;
// variables without a shape are not checked.
inline bool check_entries_in_shapes(PyObject* var_map, PyObject* shapes) {
    Ref entries = getattr(var_map, N.var_map);
    if (!entries) return false;
    return for_each_item(entries.get(), [&](PyObject* name, PyObject* subscripts_map) {
        Ref shape = Ref::steal(PyObject_GetItem(shapes, name));
        if (!shape) {
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) return false;
            PyErr_Clear();
            return true;
        }
        Ref axes = fast_seq(shape.get(), "a shape must be iterable");
        if (!axes) return false;
        Py_ssize_t ndim = PySequence_Fast_GET_SIZE(axes.get());
        Ref it = Ref::steal(PyObject_GetIter(subscripts_map));
        if (!it) return false;
        while (Ref key = Ref::steal(PyIter_Next(it.get()))) {
            Ref where = fast_seq(key.get(), "a subscript tuple must be iterable");
            if (!where) return false;
            bool inside = PySequence_Fast_GET_SIZE(where.get()) == ndim;
            for (Py_ssize_t k = 0; inside && k < ndim; ++k) {
                PyObject* length = PySequence_Fast_GET_ITEM(axes.get(), k);
                if (length == Py_None) continue;
                int r = index_within(PySequence_Fast_GET_ITEM(where.get(), k), length);
                if (r < 0) return false;
                inside = r;
            }
            if (!inside) {
                PyErr_Format(PyExc_ValueError,
                             "the entry %R of the decision variable %R lies outside its shape %R",
                             key.get(), name, shape.get());
                return false;
            }
        }
        return !PyErr_Occurred();
    });
}

// Integer conversion of a substitution's constant: an int stays the object.
inline PyObject* to_int(PyObject* constant) {
    if (PyLong_CheckExact(constant)) return newref(constant);
    return PyNumber_Long(constant);
}

// The shape of a decision-variable node as compilation records it: per axis
// of its `shape`, None for an open axis, else the axis expression substituted
// with the throw-away `empty_var_map` and `data`, its constant as an int.
inline Ref eval_var_shape(const KvxNodeAPI* node_api, const KvxSubsExprAPI* subs_api, PyObject* variable,
                          PyObject* empty_var_map, PyObject* data) {
    Ref shape = getattr(variable, N.shape);
    if (!shape) return Ref();
    Ref axes = Ref::steal(PyList_New(0));
    if (!axes) return Ref();
    Ref sit = Ref::steal(PyObject_GetIter(shape.get()));
    if (!sit) return Ref();
    while (Ref axis = Ref::steal(PyIter_Next(sit.get()))) {
        Ref length;
        if (axis.get() == Py_None) {
            length = axis;
        } else {
            Ref poly = substitute_expr(node_api, axis.get(), empty_var_map, data);
            if (!poly) return Ref();
            Ref constant = get_constant(subs_api, poly.get());
            if (!constant) return Ref();
            length = Ref::steal(to_int(constant.get()));
            if (!length) return Ref();
        }
        if (PyList_Append(axes.get(), length.get()) < 0) return Ref();
    }
    if (PyErr_Occurred()) return Ref();
    return Ref::steal(PyList_AsTuple(axes.get()));
}

// Reads the C APIs a module works with, in this order; a null out-pointer
// skips that one. False with an error set (the ones read before stay set).
inline bool import_apis(const KvxNodeAPI** node, const KvxInstanceValuesAPI** iv,
                        const KvxSubsExprAPI** subs, const KvxUnfoldAPI** unfold_api) {
    if (node && !(*node = kvx_import_node_api())) return false;
    if (iv && !(*iv = kvx_import_instance_values_api())) return false;
    if (subs && !(*subs = kvx_import_subs_expr_api())) return false;
    if (unfold_api && !(*unfold_api = kvx_import_unfold_api())) return false;
    return true;
}

}  // namespace
}  // namespace kvx
