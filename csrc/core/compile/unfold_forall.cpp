// kalvex_transpiler.core.compile.unfold_forall: expansion of a forall list
// into every admissible combination of index values.
#include "core/compile/compile_util.h"

namespace kvx {
namespace {

// g_node serves test_condition and g_iv serves write_element in visit.
const KvxNodeAPI* g_node = nullptr;
const KvxInstanceValuesAPI* g_iv = nullptr;
PyObject* g_varmap_cls = nullptr;     // VariableMap
PyObject* g_subst_err = nullptr;      // SubstituteError
PyObject* g_function = nullptr;       // the public unfold_forall
PyObject* g_forall_prefix = nullptr;  // "in forall: "
// Used when _unfold_forall is called without expanded_values or indices; these same two list
// objects serve every such call.
PyObject* g_default_expanded = nullptr;
PyObject* g_default_indices = nullptr;

// Shared unchanged by every recursion level; only `depth` and the working list vary between calls.
struct Expansion {
    PyObject* forall;  // exactly a list
    PyObject* data;
    PyObject* out;     // the result list
    bool tuples;       // append tuples (forall keys) instead of lists
};

// One visit of level `depth`: computes the level's values once, writes each
// into the element-value map, tests the level's condition, and recurses or
// appends a copy of the working combination.
bool visit(const Expansion& ex, Py_ssize_t depth, PyObject* working) {
    // One level per forall element: a very long forall list recurses deep.
    if (!check_stack(" while unfolding a forall")) return false;
    // A fresh throwaway variable map for each visit, passed both to get_index_values and to
    // test_condition.
    Ref varmap = new_throwaway_varmap(g_varmap_cls);
    if (!varmap) return false;
    // Each forall item must be a pair (element, condition); unpack fails on any other length.
    Ref pair = Ref::steal(PySequence_GetItem(ex.forall, depth));
    if (!pair) return false;
    Ref ec[2];
    if (!unpack(pair.get(), 2, ec)) return false;
    PyObject* element = ec[0].get();
    PyObject* condition = ec[1].get();
    // The level's values are computed once, before any of them is written, so they depend only on
    // the values of the outer levels.
    Ref values = call_method(element, N.get_index_values, {varmap.get(), ex.data});
    if (!values) return false;
    Ref indices;
    // At depth 0 the working list passed in is ignored, even from _unfold_forall, and a list of n
    // zeros is made. Deeper levels share the caller's list and overwrite only slot `depth`.
    if (depth == 0) {
        Py_ssize_t n = PyList_GET_SIZE(ex.forall);
        indices = Ref::steal(PyList_New(n));
        if (!indices) return false;
        for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(indices.get(), i, newref(N.zero));
    } else {
        indices = Ref::borrow(working);
    }
    Ref it = Ref::steal(PyObject_GetIter(values.get()));
    if (!it) return false;
    Ref name;
    while (Ref value = Ref::steal(PyIter_Next(it.get()))) {
        // A long expansion stops here on Ctrl-C (KeyboardInterrupt).
        if (PyErr_CheckSignals() < 0) return false;
        if (!name) {
            name = getattr(element, N.name);
            if (!name) return false;
        }
        // The value is written into the data before the condition is tested, so the condition
        // reads the candidate value.
        if (!write_element(g_iv, ex.data, name.get(), value.get())) return false;
        int admitted = test_condition(g_node, condition, varmap.get(), ex.data);
        if (admitted < 0) return false;
        // A rejected value skips its whole subtree. Its stale slot is overwritten before any later
        // append.
        if (!admitted) continue;
        if (PySequence_SetItem(indices.get(), depth, value.get()) < 0) return false;
        // For example, with two levels whose values are [0, 1] and [a, b], all admitted, the
        // output is [0, a], [0, b], [1, a], [1, b].
        if (depth < PyList_GET_SIZE(ex.forall) - 1) {
            if (!visit(ex, depth + 1, indices.get())) return false;
        } else {
            // A copy is appended because the working list is mutated again on the next iteration.
            Ref copy = Ref::steal(ex.tuples ? PySequence_Tuple(indices.get())
                                            : PySequence_List(indices.get()));
            if (!copy || PyList_Append(ex.out, copy.get()) < 0) return false;
        }
    }
    return !PyErr_Occurred();
}

// Shared body of unfold_forall and of the C entry unfold_keys.
PyObject* expand(PyObject* forall, PyObject* data, bool tuples) {
    // Only an exact list is accepted; a list subclass is rejected.
    if (!check_arg_exact(forall, &PyList_Type, "forall")) return nullptr;
    // An empty forall yields exactly one empty combination, so the caller still processes a single
    // instance.
    if (PyList_GET_SIZE(forall) == 0) {
        Ref empty = Ref::steal(tuples ? PyTuple_New(0) : PyList_New(0));
        if (!empty) return nullptr;
        PyObject* out = PyList_New(1);
        if (!out) return nullptr;
        PyList_SET_ITEM(out, 0, empty.release());
        return out;
    }
    Ref out = Ref::steal(PyList_New(0));
    if (!out) return nullptr;
    // Holds a reference to forall for as long as visit reads it through the raw pointer in
    // Expansion.
    Ref keep = Ref::borrow(forall);
    Expansion ex{forall, data, out.get(), tuples};
    // Level 0 makes its own working list.
    if (!visit(ex, 0, nullptr)) {
        // Any error from the expansion is re-raised through SubstituteError with the "in forall: "
        // prefix.
        wrap_error(g_subst_err, g_forall_prefix, true);
        return nullptr;
    }
    return out.release();
}

PyObject* unfold_keys(PyObject* forall, PyObject* data) { return expand(forall, data, true); }

const char* const unfold_names[] = {"forall", "data", nullptr};
const Params unfold_params = {"unfold_forall", unfold_names, 2, 2, 0};

PyObject* py_unfold_forall(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[2];
    if (!parse_args(unfold_params, args, nargs, kwnames, a)) return nullptr;
    return expand(a[0], a[1], false);
}

const char* const worker_names[] = {"forall", "data", "depth", "expanded_values", "indices", nullptr};
const Params worker_params = {"_unfold_forall", worker_names, 5, 2, 0};

PyObject* py_worker(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[5];
    if (!parse_args(worker_params, args, nargs, kwnames, a)) return nullptr;
    PyObject* forall = a[0];
    // Only forall and data are required; depth, expanded_values and indices fall back to 0 and to
    // the shared default lists.
    PyObject* depth_obj = a[2] ? a[2] : N.zero;
    PyObject* expanded = a[3] ? a[3] : g_default_expanded;
    PyObject* indices = a[4] ? a[4] : g_default_indices;
    if (!check_arg_exact(forall, &PyList_Type, "forall") || !check_arg_int(depth_obj, "depth") ||
        !check_arg_exact(expanded, &PyList_Type, "expanded_values") ||
        !check_arg_exact(indices, &PyList_Type, "indices"))
        return nullptr;
    Py_ssize_t depth = PyLong_AsSsize_t(depth_obj);
    if (depth == -1 && PyErr_Occurred()) return nullptr;
    Ref keep[3] = {Ref::borrow(forall), Ref::borrow(expanded), Ref::borrow(indices)};
    // Results are appended into expanded_values and the call returns None. Unlike expand, errors
    // here are not wrapped with the forall prefix.
    Expansion ex{forall, a[1], expanded, false};
    if (!visit(ex, depth, indices)) return nullptr;
    Py_RETURN_NONE;
}

PyMethodDef methods[] = {
    {"unfold_forall", (PyCFunction)(void (*)(void))py_unfold_forall, METH_FASTCALL | METH_KEYWORDS,
     nullptr},
    {"_unfold_forall", (PyCFunction)(void (*)(void))py_worker, METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

KvxUnfoldAPI c_api = {KVX_UNFOLD_API_VERSION, nullptr, unfold_keys};

int exec_module(PyObject* m) {
    if (!init_names()) return -1;
    Ref iv = bind_attr(m, "kalvex_transpiler.core.instance_values", "InstanceValues");
    if (!iv) return -1;
    Ref vm = bind_attr(m, "kalvex_transpiler.core.variable_map", "VariableMap");
    if (!vm) return -1;
    Ref err = bind_attr(m, "kalvex_transpiler.exceptions", "SubstituteError");
    if (!err) return -1;
    if (!bind_module(m, "kalvex_transpiler.core.substitute.substitutable_expr", "subs_expr")) return -1;
    if (!bind_module(m, "copy", "copy")) return -1;
    if (!import_apis(&g_node, &g_iv, nullptr, nullptr)) return -1;
    set_global(g_varmap_cls, std::move(vm));
    set_global(g_subst_err, std::move(err));
    set_global(g_forall_prefix, Ref::steal(PyUnicode_FromString("in forall: ")));
    set_global(g_default_expanded, Ref::steal(PyList_New(0)));
    set_global(g_default_indices, Ref::steal(PyList_New(0)));
    if (!g_forall_prefix || !g_default_expanded || !g_default_indices) return -1;
    if (PyModule_AddFunctions(m, methods) < 0) return -1;
    // c_api.function is filled before add_capsule, so an importer of the capsule never sees it
    // null.
    set_global(g_function, Ref::steal(PyObject_GetAttrString(m, "unfold_forall")));
    if (!g_function) return -1;
    c_api.function = g_function;
    if (!add_capsule(m, &c_api, KVX_UNFOLD_CAPSULE)) return -1;
    return 0;
}

}  // namespace
}  // namespace kvx

KVX_MODULE(unfold_forall, "Expansion of forall lists into admissible index combinations.",
           kvx::exec_module)
