// kalvex_transpiler.core.compile.compile_fragment: compiles one objective
// expression, constraint or custom penalty term against the caller's
// VariableMap, for merging with CompiledInstance.add.
#include "core/compile/compile_util.h"

namespace kvx {
namespace {

// Filled by import_apis in exec_module; used by substitute_expr and eval_var_shape.
const KvxNodeAPI* g_node = nullptr;
const KvxSubsExprAPI* g_subs = nullptr;
// Both are set at exec and passed to current_converter with G.convert, so each call resolves the
// converter it should use.
PyObject* g_converter = nullptr;  // the module convert_to_substitutable
PyObject* g_convert_fn = nullptr; // its converter function as bound at exec

// Interned strings made once by init_globals; they are the names under which module_global reads
// this module's globals at each call, so a rebound global is seen on the next call.
struct GlobalNames {
    PyObject* kvx;
    PyObject* problem_cls;  // "Problem"
    PyObject* convert;
    PyObject* get_ph_vars;
    PyObject* instance_values_cls;
    PyObject* constraint_substitute;
    PyObject* penalty_substitute;
    PyObject* compiled_instance;
    PyObject* decision_variables;
    PyObject* variable_map_cls;
    PyObject* empty;        // ""
};
GlobalNames G;

// Clears the current error when it is an ordinary one (an Exception) and
// returns true; anything else (KeyboardInterrupt, SystemExit) stays set.
bool drop_exception() {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
    PyErr_Clear();
    return true;
}

// The shapes of the fragment's decision variables, evaluated as model
// compilation does. A fragment's data may lack what a shape needs (another
// item's placeholder): such a variable is left out, so that the shapes never
// make a fragment fail; a merge takes the shape from the item that has it.
Ref fragment_shapes(PyObject* module, PyObject* problem, PyObject* data) {
    // Made before anything can fail, so any ordinary failure below can still return it, empty or
    // partly filled.
    Ref shapes = Ref::steal(PyDict_New());
    if (!shapes) return Ref();
    Ref dv_fn = module_global(module, G.decision_variables);
    Ref varmap_cls = dv_fn ? module_global(module, G.variable_map_cls) : Ref();
    Ref variables = varmap_cls ? call(dv_fn.get(), {problem}) : Ref();
    Ref empty_var_map = variables ? new_throwaway_varmap(varmap_cls.get()) : Ref();
    // Each step runs only if the one before succeeded, so a failure anywhere along the chain
    // arrives here with its error set: an ordinary exception yields the empty dict, anything else
    // yields null.
    if (!empty_var_map) return drop_exception() ? shapes : Ref();
    bool ok = for_each_item(variables.get(), [&](PyObject* name, PyObject* variable) {
        Ref tuple = eval_var_shape(g_node, g_subs, variable, empty_var_map.get(), data);
        // Returning true after clearing the error moves on to the next variable; a
        // KeyboardInterrupt stays set and stops the walk.
        if (!tuple) return drop_exception();
        return PyDict_SetItem(shapes.get(), name, tuple.get()) == 0;
    });
    // A failed walk or a failed store is handled like a failed shape: ordinary errors keep the
    // shapes gathered so far.
    if (!ok && !drop_exception()) return Ref();
    return shapes;
}

const char* const names[] = {"expr", "instance_values", "fixed_variables", "var_map", nullptr};
// Four parameters, all required, unlike compile_model, where fixed_variables may be left out.
const Params params = {"compile_fragment", names, 4, 4, 0};

PyObject* py_compile_fragment(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
    PyObject* a[4];
    if (!parse_args(params, args, nargs, kwnames, a)) return nullptr;
    PyObject* expr = a[0];
    PyObject* instance_values = a[1];
    PyObject* fixed_variables = a[2];
    PyObject* var_map = a[3];
    // Both must be exact dicts; unlike compile_model, no None is accepted for fixed_variables.
    if (!check_arg_exact(instance_values, &PyDict_Type, "instance_values") ||
        !check_arg_exact(fixed_variables, &PyDict_Type, "fixed_variables"))
        return nullptr;

    Ref kvx_mod = module_global(module, G.kvx);
    if (!kvx_mod) return nullptr;
    Ref problem_cls = getattr(kvx_mod.get(), G.problem_cls);
    if (!problem_cls) return nullptr;
    // An empty-named Problem to which the fragment is added, so that the fragment becomes its
    // objective, constraint or penalty and goes through the same conversion as a whole problem.
    Ref problem = call(problem_cls.get(), {G.empty});
    if (!problem) return nullptr;
    // The result of += replaces the problem, because in-place add may return another object.
    problem = Ref::steal(PyNumber_InPlaceAdd(problem.get(), expr));
    if (!problem) return nullptr;

    Ref convert = current_converter(module, G.convert, g_convert_fn, g_converter);
    if (!convert) return nullptr;
    Ref subs_problem = call(convert.get(), {problem.get()});
    if (!subs_problem) return nullptr;

    // Only names are asked for, not placeholder nodes, so unlike compile_model no data-dimension
    // check is made.
    Ref ph_names = placeholder_names(module, G.get_ph_vars, subs_problem.get());
    if (!ph_names) return nullptr;
    Ref iv_cls = module_global(module, G.instance_values_cls);
    if (!iv_cls) return nullptr;
    // Built without the indices keyword that compile_model passes.
    Ref data = call(iv_cls.get(), {instance_values, fixed_variables, ph_names.get()});
    if (!data) return nullptr;

    Ref objective_node = getattr(subs_problem.get(), N.objective);
    if (!objective_node) return nullptr;
    // The caller's VariableMap is passed as is, so the entries the substitution records land in
    // it. Errors propagate without the "In objective: " prefix that compile_model adds, and no
    // watch is active.
    Ref objective = substitute_expr(g_node, objective_node.get(), var_map, data.get());
    if (!objective) return nullptr;

    // Read as this module's globals, bound at exec from the compile module, so rebinding those
    // names here changes what is called.
    Ref cons_fn = module_global(module, G.constraint_substitute);
    if (!cons_fn) return nullptr;
    Ref constraints_rec = getattr(subs_problem.get(), N.constraints);
    if (!constraints_rec) return nullptr;
    Ref constraints =
        Ref::steal(substitute_all(cons_fn.get(), constraints_rec.get(), data.get(), var_map));
    if (!constraints) return nullptr;
    Ref pen_fn = module_global(module, G.penalty_substitute);
    if (!pen_fn) return nullptr;
    Ref penalties_rec = getattr(subs_problem.get(), N.penalties);
    if (!penalties_rec) return nullptr;
    Ref penalties = Ref::steal(substitute_all(pen_fn.get(), penalties_rec.get(), data.get(), var_map));
    if (!penalties) return nullptr;

    Ref compiled_cls = module_global(module, G.compiled_instance);
    if (!compiled_cls) return nullptr;
    Ref sense = getattr(subs_problem.get(), N.sense);
    if (!sense) return nullptr;
    Ref shapes = fragment_shapes(module, subs_problem.get(), data.get());
    // As in a whole compile: no entry outside a shape the fragment evaluated.
    if (!shapes || !check_entries_in_shapes(var_map, shapes.get())) return nullptr;
    // Same constructor and keyword set as compile_model, holding the caller's var_map, so the
    // result can be merged with CompiledInstance.add.
    return call_kw(compiled_cls.get(),
                   {sense.get(), objective.get(), constraints.get(), penalties.get(), var_map,
                    data.get(), subs_problem.get(), shapes.get()},
                   N.kw_compiled)
        .release();
}

PyMethodDef methods[] = {
    {"compile_fragment", KVX_FASTCALL(py_compile_fragment),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

bool init_globals() {
    // G.empty is the name given to the throwaway Problem.
    return intern_all({
            {&G.kvx, "kvx"},
            {&G.problem_cls, "Problem"},
            {&G.convert, "convert_problem_to_substutitable"},
            {&G.get_ph_vars, "_get_ph_vars"},
            {&G.instance_values_cls, "InstanceValues"},
            {&G.constraint_substitute, "constraint_substitute"},
            {&G.penalty_substitute, "penalty_substitute"},
            {&G.compiled_instance, "CompiledInstance"},
            {&G.decision_variables, "_decision_variables"},
            {&G.variable_map_cls, "VariableMap"},
            {&G.empty, ""},
        });
}

int exec_module(PyObject* m) {
    if (!init_names() || !init_globals()) return -1;
    if (!bind_module(m, "typing", "typ")) return -1;
    if (!bind_module(m, "kalvex", "kvx")) return -1;
    if (!bind_attr(m, "kalvex_transpiler.core.variable_map", "VariableMap")) return -1;
    if (!bind_attr(m, "kalvex_transpiler.core.instance_values", "InstanceValues")) return -1;
    if (!bind_module(m, "kalvex_transpiler.core.substitute.substitutable_expr", "subs_expr")) return -1;
    if (!bind_attr(m, "kalvex_transpiler.core.substitute.substitutable_lowering",
                   "convert_to_substitutable"))
        return -1;
    if (!bind_attr(m, "kalvex_transpiler.core.substitute.substituted_form", "SubstitutedExpression"))
        return -1;
    // The converter module is kept whole alongside its function, which current_converter uses to
    // tell whether the bound function is still current.
    Ref converter = import_module("kalvex_transpiler.core.compile.convert_to_substitutable");
    if (!converter) return -1;
    for (const char* name : {"Constraint", "CustomPenalty"}) {
        if (!bind_attr(m, "kalvex_transpiler.core.compile.convert_to_substitutable", name)) return -1;
    }
    Ref convert_fn = bind_attr(m, "kalvex_transpiler.core.compile.convert_to_substitutable",
                               "convert_problem_to_substutitable");
    if (!convert_fn) return -1;
    if (!bind_attr(m, "kalvex_transpiler.core.compile.compiled_form", "CompiledInstance")) return -1;
    // The compile module's functions become globals here, so loading this module imports compile,
    // and module_global finds them by the names in G.
    for (const char* name : {"constraint_substitute", "penalty_substitute", "_get_ph_vars",
                             "_decision_variables"}) {
        if (!bind_attr(m, "kalvex_transpiler.core.compile.compile", name)) return -1;
    }
    // Only the node and substitution APIs are needed; the other two slots are passed as null.
    if (!import_apis(&g_node, nullptr, &g_subs, nullptr)) return -1;
    set_global(g_converter, std::move(converter));
    set_global(g_convert_fn, std::move(convert_fn));
    // Functions are added last, so compile_fragment only appears once every global it reads has
    // been bound.
    if (PyModule_AddFunctions(m, methods) < 0) return -1;
    return 0;
}

}  // namespace
}  // namespace kvx

// Registers exec_module as the module's initialisation step.
KVX_MODULE(compile_fragment,
           "Compilation of a single objective expression, constraint or custom penalty term.",
           kvx::exec_module)
