// kalvex_transpiler.core.compile.compile: model compilation and its steps
// (fixing of decision variables, constraint and penalty substitution,
// placeholder and decision-variable collection, shape evaluation).
#include "core/compile/compile_util.h"
#include "core/substitute/substitutable_expr/variable_api.h"

namespace kvx {
namespace {

const KvxNodeAPI* g_node = nullptr;
const KvxInstanceValuesAPI* g_iv = nullptr;
const KvxSubsExprAPI* g_subs = nullptr;
const KvxUnfoldAPI* g_unfold = nullptr;
const KvxVariableAPI* g_var = nullptr;
PyObject* g_subst_err = nullptr;          // SubstituteError
PyObject* g_subs_expr = nullptr;  // the node namespace; classes are read at each use
PyObject* g_converter = nullptr;          // the module convert_to_substitutable
PyObject* g_convert_fn = nullptr;         // its converter function as bound at exec
PyObject* g_is_deci_var = nullptr;        // test function: isinstance(x, DecisionVariable)
PyObject* g_decision_variables_fn = nullptr;

struct GlobalNames {
    PyObject* convert;
    PyObject* get_ph_vars;
    PyObject* fixed_vars_from;
    PyObject* constraint_substitute;
    PyObject* penalty_substitute;
    PyObject* eval_shape;
    PyObject* decision_variables;
    PyObject* instance_values_cls;
    PyObject* variable_map_cls;
    PyObject* compiled_instance;
    PyObject* unfold_forall;
    PyObject* convert_to_fixed_vars;
    PyObject* objective_prefix;  // "In objective: "
    PyObject* kw_indices;        // ("indices",)
    PyObject* kw_varmap;         // ("var_num", "integer_bound")
    PyObject* placeholder;       // "Placeholder"
    PyObject* decision_variable; // "DecisionVariable"
};
GlobalNames G;

KeptAttr g_deci_var_cls;

PyObject* is_deci_var(PyObject*, PyObject* arg) {
    Ref cls = module_attr(g_subs_expr, G.decision_variable, g_deci_var_cls);
    if (!cls) return nullptr;
    int r = is_instance(arg, cls.get());
    if (r < 0) return nullptr;
    return PyBool_FromLong(r);
}

PyMethodDef is_deci_var_def = {"test", (PyCFunction)is_deci_var, METH_O, nullptr};

// ---------------------------------------------------------------------------
// Constraint and penalty substitution
// ---------------------------------------------------------------------------

// Raises SubstituteError(head + str(label) + mid + str(caught)).
void raise_labelled(const char* head, PyObject* label, PyObject* mid, Ref caught, bool as_cause) {
    Ref ltext = text_of(label);
    if (!ltext) return;
    Ref ctext = text_of(caught.get());
    if (!ctext) return;
    Ref msg = Ref::steal(PyUnicode_FromFormat("%s%U%U%U", head, ltext.get(), mid, ctext.get()));
    if (!msg) return;
    raise_chained(g_subst_err, msg.get(), std::move(caught), as_cause);
}

// The difference made for one instance of a constraint, with what it was
// made of, held (so compared by identity they are still those objects).
struct KeptDifference {
    PyObject* record = nullptr;  // the record it was read from (only compared)
    Ref condition, left, right, diff;
    KvxQuietMark mark;  // taken before it was made
};

// left - right of a constraint record's condition, as a new tree. With
// `kept`, the tree made for the instance before is taken again where the
// condition, left and right read now are the objects it was made of and no
// Python code ran since before it was made (the watch): nothing can have
// changed them then, so a new tree would be made of the same nodes alike,
// and nothing else holds the kept one. While no Python code ran since, the
// same record still holds that condition, left and right (only Python code
// sets them), so they are not read again.
Ref condition_difference(PyObject* constraint, KeptDifference* kept = nullptr) {
    if (kept && kept->diff && kept->record == constraint && kvx_quiet_since(g_subs, kept->mark))
        return kept->diff;
    Ref condition = getattr(constraint, N.condition);
    if (!condition) return Ref();
    Ref left = getattr(condition.get(), N.left);
    if (!left) return Ref();
    Ref right = getattr(condition.get(), N.right);
    if (!right) return Ref();
    if (kept && kept->diff && kept->condition.get() == condition.get() &&
        kept->left.get() == left.get() &&
        kept->right.get() == right.get() && kvx_quiet_since(g_subs, kept->mark))
        return kept->diff;
    const KvxQuietMark mark = kept ? kvx_quiet_mark(g_subs) : KvxQuietMark{};
    Ref diff = Ref::steal(PyNumber_Subtract(left.get(), right.get()));
    if (kept) {
        *kept = KeptDifference{};
        if (diff && mark.watched)
            *kept = KeptDifference{constraint, std::move(condition), std::move(left),
                                   std::move(right), diff, mark};
    }
    return diff;
}

// Makes `result`, one polynomial per admissible combination of the record's
// forall list (sized for them all). For a constraint the polynomial is left - right of its
// condition, for a penalty its expression. A SubstituteError of one instance is
// wrapped with the label and the combination.
bool substitute_instances(PyObject* module, PyObject* record, PyObject* label, PyObject* data,
                          PyObject* var_map, bool is_constraint, Ref& result) {
    const char* head = is_constraint ? "In constraint `" : "In penalty `";
    Ref forall = getattr(record, N.forall);
    if (!forall) return false;
    Ref combos = unfold(g_unfold, module, G.unfold_forall, forall.get(), data);
    if (!combos) return false;
    result = Ref::steal(
        new_dict_sized(PyList_CheckExact(combos.get()) ? PyList_GET_SIZE(combos.get()) : 0));
    if (!result) return false;
    Ref it = Ref::steal(PyObject_GetIter(combos.get()));
    if (!it) return false;
    // Bound as a fold binds its element, so that the leaves' kept reads of
    // the other elements stay valid from one instance to the next.
    CombinationWriter writer(g_iv, data, g_var->bind_element);
    Ref forall_seq;
    KeptDifference kept;
    while (Ref combo = Ref::steal(PyIter_Next(it.get()))) {
        // Ctrl-C between two instances stops the compilation (KeyboardInterrupt).
        if (PyErr_CheckSignals() < 0) return false;
        if (!forall_seq) {
            forall_seq = fast_seq(forall.get(), "forall must be iterable");
            if (!forall_seq) return false;
            writer.set_forall(forall_seq.get());
        }
        Ref key = PyTuple_CheckExact(combo.get()) ? combo : Ref::steal(PySequence_Tuple(combo.get()));
        if (!key || !writer.write(key.get())) return false;
        Ref poly;
        if (is_constraint) {
            Ref diff = condition_difference(record, &kept);
            if (!diff) return false;
            poly = substitute_expr(g_node, diff.get(), var_map, data);
        } else {
            Ref expression = getattr(record, N.expression);
            if (expression) poly = substitute_expr(g_node, expression.get(), var_map, data);
        }
        if (!poly) {
            if (PyErr_ExceptionMatches(g_subst_err)) {
                Ref caught = fetch_error();
                Ref ftext = writer.forall_text(key.get());
                if (!ftext) return false;
                Ref mid = Ref::steal(PyUnicode_FromFormat("` %U: ", ftext.get()));
                if (!mid) return false;
                raise_labelled(head, label, mid.get(), std::move(caught), true);
            }
            return false;
        }
        if (PyDict_SetItem(result.get(), key.get(), poly.get()) < 0) return false;
    }
    return !PyErr_Occurred();
}

const char* const cons_names[] = {"constraint", "data", "var_map", nullptr};
const Params cons_params = {"constraint_substitute", cons_names, 3, 3, 0};
const char* const pen_names[] = {"penalty", "data", "var_map", nullptr};
const Params pen_params = {"penalty_substitute", pen_names, 3, 3, 0};

// constraint_substitute(constraint, data, var_map) and
// penalty_substitute(penalty, data, var_map): {forall key: polynomial} of the
// record. A constraint also labels a SubstituteError raised outside its
// instances (as context only).
PyObject* substitute_record(PyObject* module, bool is_constraint, PyObject* const* args,
                            Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[3];
    if (!parse_args(is_constraint ? cons_params : pen_params, args, nargs, kwnames, a)) return nullptr;
    Ref label = getattr(a[0], N.name);
    if (!label) return nullptr;
    Ref result;
    if (!substitute_instances(module, a[0], label.get(), a[1], a[2], is_constraint, result)) {
        if (is_constraint && PyErr_ExceptionMatches(g_subst_err)) {
            Ref caught = fetch_error();
            Ref mid = Ref::steal(PyUnicode_FromString("`: "));
            if (!mid) return nullptr;
            raise_labelled("In constraint `", label.get(), mid.get(), std::move(caught), false);
        }
        return nullptr;
    }
    return result.release();
}

PyObject* py_constraint_substitute(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
    return substitute_record(module, true, args, nargs, kwnames);
}

PyObject* py_penalty_substitute(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
    return substitute_record(module, false, args, nargs, kwnames);
}

// ---------------------------------------------------------------------------
// Placeholder and decision-variable collection, shapes
// ---------------------------------------------------------------------------

// Calls visit(tree) for the objective, then for left - right of every
// constraint's condition, then for every penalty's expression.
template <class Visit>
bool walk_trees(PyObject* problem, Visit&& visit) {
    Ref objective = getattr(problem, N.objective);
    if (!objective || !visit(objective.get())) return false;
    Ref constraints = getattr(problem, N.constraints);
    if (!constraints) return false;
    Ref cvalues = call_method(constraints.get(), N.values);
    if (!cvalues) return false;
    Ref it = Ref::steal(PyObject_GetIter(cvalues.get()));
    if (!it) return false;
    while (Ref constraint = Ref::steal(PyIter_Next(it.get()))) {
        Ref diff = condition_difference(constraint.get());
        if (!diff || !visit(diff.get())) return false;
    }
    if (PyErr_Occurred()) return false;
    Ref penalties = getattr(problem, N.penalties);
    if (!penalties) return false;
    Ref pvalues = call_method(penalties.get(), N.values);
    if (!pvalues) return false;
    it = Ref::steal(PyObject_GetIter(pvalues.get()));
    if (!it) return false;
    while (Ref penalty = Ref::steal(PyIter_Next(it.get()))) {
        Ref expression = getattr(penalty.get(), N.expression);
        if (!expression || !visit(expression.get())) return false;
    }
    return !PyErr_Occurred();
}

// Walks the trees, collecting into one list: the first tree's result becomes
// the list, the others extend it.
PyObject* collect(PyObject* problem, PyObject* method, PyObject* arg, bool check_each) {
    Ref found;
    bool ok = walk_trees(problem, [&](PyObject* tree) {
        Ref part = method == N.extract ? Ref::steal(g_node->call_extract(tree, KVX_EXTRACT, arg))
                                       : call_method(tree, method, {arg});
        if (!part) return false;
        if (check_each && part.get() != Py_None && !PyList_CheckExact(part.get()))
            return raise_expected("list", part.get());
        if (!found) {
            found = part;
            return true;
        }
        Ref r = call_method(found.get(), N.extend, {part.get()});
        return bool(r);
    });
    if (!ok) return nullptr;
    return found.release();
}

const char* const problem_names[] = {"problem", nullptr};
const Params ph_params = {"_get_ph_vars", problem_names, 1, 1, 0};

PyObject* py_get_ph_vars(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!parse_args(ph_params, args, nargs, kwnames, a)) return nullptr;
    Ref placeholder = getattr(g_subs_expr, G.placeholder);
    if (!placeholder) return nullptr;
    Ref found = Ref::steal(collect(a[0], N.extract_type, placeholder.get(), false));
    if (!found) return nullptr;
    if (found.get() != Py_None && !PyList_CheckExact(found.get())) {
        raise_expected("list", found.get());
        return nullptr;
    }
    return found.release();
}

PyObject* decision_variables_impl(PyObject* problem) {
    Ref found = Ref::steal(collect(problem, N.extract, g_is_deci_var, true));
    if (!found) return nullptr;
    Ref result = Ref::steal(PyDict_New());
    if (!result) return nullptr;
    Ref it = Ref::steal(PyObject_GetIter(found.get()));
    if (!it) return nullptr;
    while (Ref node = Ref::steal(PyIter_Next(it.get()))) {
        Ref name = getattr(node.get(), N.name);
        if (!name || PyDict_SetItem(result.get(), name.get(), node.get()) < 0) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    return result.release();
}

const Params dv_params = {"_decision_variables", problem_names, 1, 1, 0};

PyObject* py_decision_variables(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
    PyObject* a[1];
    if (!parse_args(dv_params, args, nargs, kwnames, a)) return nullptr;
    return decision_variables_impl(a[0]);
}

const char* const shape_names[] = {"problem", "data", nullptr};
const Params shape_params = {"eval_deci_var_shape", shape_names, 2, 2, 0};

PyObject* py_eval_shape(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[2];
    if (!parse_args(shape_params, args, nargs, kwnames, a)) return nullptr;
    PyObject* data = a[1];
    Ref dv_fn = module_global(module, G.decision_variables);
    if (!dv_fn) return nullptr;
    Ref variables = dv_fn.get() == g_decision_variables_fn
                        ? Ref::steal(decision_variables_impl(a[0]))
                        : call(dv_fn.get(), {a[0]});
    if (!variables) return nullptr;
    Ref shapes = Ref::steal(PyDict_New());
    if (!shapes) return nullptr;
    Ref varmap_cls = module_global(module, G.variable_map_cls);
    if (!varmap_cls) return nullptr;
    Ref empty_var_map = new_throwaway_varmap(varmap_cls.get());
    if (!empty_var_map) return nullptr;
    bool ok = for_each_item(variables.get(), [&](PyObject* name, PyObject* variable) {
        Ref tuple = eval_var_shape(g_node, g_subs, variable, empty_var_map.get(), data);
        return tuple && PyDict_SetItem(shapes.get(), name, tuple.get()) == 0;
    });
    return ok ? shapes.release() : nullptr;
}

// ---------------------------------------------------------------------------
// Fixing of decision variables and model compilation
// ---------------------------------------------------------------------------

const char* const fixed_names[] = {"problem", "instance_values", nullptr};
const Params fixed_params = {"fixed_vars_from_fixable_constraint", fixed_names, 2, 2, 0};

PyObject* py_fixed_vars(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[2];
    if (!parse_args(fixed_params, args, nargs, kwnames, a)) return nullptr;
    PyObject* problem = a[0];
    PyObject* instance_values = a[1];
    Ref inputed = getattr(instance_values, N.fixed_variables);
    if (!inputed) return nullptr;
    Ref non_fixable = Ref::steal(PyDict_New());
    if (!non_fixable) return nullptr;
    Ref convert = module_global(module, G.convert_to_fixed_vars);
    if (!convert) return nullptr;
    Ref constraints = getattr(problem, N.constraints);
    if (!constraints) return nullptr;
    bool ok = for_each_item(constraints.get(), [&](PyObject* label, PyObject* constraint) {
        Ref fixed = call(convert.get(), {constraint, instance_values});
        if (!fixed) return false;
        if (fixed.get() == Py_None) return PyDict_SetItem(non_fixable.get(), label, constraint) == 0;
        return for_each_item(fixed.get(), [&](PyObject* name, PyObject* values) {
            int known = PySequence_Contains(inputed.get(), name);
            if (known < 0) return false;
            if (known) {
                // Values held before (the caller's, earlier constraints') win.
                Ref held = Ref::steal(PyObject_GetItem(inputed.get(), name));
                if (!held) return false;
                if (PyDict_CheckExact(values) && PyDict_Check(held.get())) {
                    if (PyDict_Update(values, held.get()) < 0) return false;
                } else if (!call_method(values, N.update, {held.get()})) {
                    return false;
                }
            }
            return PyObject_SetItem(inputed.get(), name, values) == 0;
        });
    });
    if (!ok) return nullptr;
    return PyTuple_Pack(2, inputed.get(), non_fixable.get());
}

// {label: substitute(record, data, var_map)} over items() of `records`, with
// the module's current global `fn_name` as substitute.
PyObject* substitute_all(PyObject* module, PyObject* fn_name, PyObject* records, PyObject* data,
                         PyObject* var_map) {
    Ref fn = module_global(module, fn_name);
    if (!fn) return nullptr;
    return substitute_all(fn.get(), records, data, var_map);
}

// The number of dimensions of a placeholder's data: a numpy array's (or any
// value's) `ndim`, a list's (or tuple's) nesting depth along its first items,
// where a row given as an array adds its own `ndim`, so jagged rows count by
// their first one. 0 for a plain number; -1 with an error set; -2 when a
// value's `ndim` is not an int (nothing to compare).
Py_ssize_t data_dimensions(PyObject* value) {
    Py_ssize_t depth = 0;
    Ref current = Ref::borrow(value);
    // A list that holds itself would nest forever: past any sensible depth the
    // count stops.
    for (int guard = 0; guard < 256; ++guard) {
        if (PyList_Check(current.get()) || PyTuple_Check(current.get())) {
            ++depth;
            if (PySequence_Fast_GET_SIZE(current.get()) == 0) return depth;
            current = Ref::borrow(PySequence_Fast_GET_ITEM(current.get(), 0));
            continue;
        }
        if (PyLong_Check(current.get()) || PyFloat_Check(current.get())) return depth;
        Ref ndim = Ref::steal(PyObject_GetAttr(current.get(), N.ndim));
        if (!ndim) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
            PyErr_Clear();
            return depth;
        }
        if (!PyLong_Check(ndim.get())) return -2;
        Py_ssize_t own = PyLong_AsSsize_t(ndim.get());
        if (own < 0) return PyErr_Occurred() ? -1 : -2;
        return depth + own;
    }
    return depth;
}

// Data whose number of dimensions differs from its placeholder's `ndim` would
// be read along other axes than the model's (a 3-d array under a 2-d
// placeholder compiles another model): ValueError naming the placeholder and
// both counts, before anything is substituted. Placeholders without data are
// left to the substitution's own error.
bool check_data_dimensions(PyObject* placeholders, PyObject* instance) {
    Ref it = Ref::steal(PyObject_GetIter(placeholders));
    if (!it) return false;
    while (Ref ph = Ref::steal(PyIter_Next(it.get()))) {
        Ref name = getattr(ph.get(), N.name);
        if (!name) return false;
        PyObject* value = PyDict_GetItemWithError(instance, name.get());
        if (!value) {
            if (PyErr_Occurred()) return false;
            continue;
        }
        Ref declared = getattr(ph.get(), N.ndim);
        if (!declared) return false;
        Py_ssize_t want = PyLong_Check(declared.get()) ? PyLong_AsSsize_t(declared.get()) : -1;
        if (want == -1 && PyErr_Occurred()) return false;
        if (want < 0) continue;
        Ref keep = Ref::borrow(value);  // the count may run user code
        Py_ssize_t have = data_dimensions(value);
        if (have == -1) return false;
        if (have == -2 || have == want) continue;
        PyErr_Format(PyExc_ValueError,
                     "placeholder %R is declared with %zd dimension%s, but its data has %zd",
                     name.get(), want, want == 1 ? "" : "s", have);
        return false;
    }
    return !PyErr_Occurred();
}

const char* const compile_names[] = {"problem", "instance", "fixed_variables", nullptr};
const Params compile_params = {"compile_model", compile_names, 3, 2, 0};

PyObject* compile_model_run(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
    PyObject* a[3];
    if (!parse_args(compile_params, args, nargs, kwnames, a)) return nullptr;
    PyObject* problem = a[0];
    PyObject* instance = a[1];
    PyObject* given_fixed = a[2] ? a[2] : Py_None;
    if (!check_arg_exact(instance, &PyDict_Type, "instance") ||
        !check_arg_exact(given_fixed, &PyDict_Type, "fixed_variables", true))
        return nullptr;
    Ref fixed_variables =
        given_fixed == Py_None ? Ref::steal(PyDict_New()) : Ref::borrow(given_fixed);
    if (!fixed_variables) return nullptr;

    Ref convert = current_converter(module, G.convert, g_convert_fn, g_converter);
    if (!convert) return nullptr;
    Ref record = call(convert.get(), {problem});
    if (!record) return nullptr;

    Ref ph_nodes;
    Ref ph_names = placeholder_names(module, G.get_ph_vars, record.get(), &ph_nodes);
    if (!ph_names) return nullptr;

    Ref iv_cls = module_global(module, G.instance_values_cls);
    if (!iv_cls) return nullptr;
    Ref indices = Ref::steal(PyDict_New());
    if (!indices) return nullptr;
    Ref data = call_kw(iv_cls.get(), {instance, fixed_variables.get(), ph_names.get(), indices.get()},
                       G.kw_indices);
    if (!data || !check_data_dimensions(ph_nodes.get(), instance)) return nullptr;

    Ref vm_cls = module_global(module, G.variable_map_cls);
    if (!vm_cls) return nullptr;
    Ref vm_entries = Ref::steal(PyDict_New());
    Ref vm_bounds = Ref::steal(PyDict_New());
    if (!vm_entries || !vm_bounds) return nullptr;
    Ref var_map = call_kw(vm_cls.get(), {vm_entries.get(), N.zero, vm_bounds.get()}, G.kw_varmap);
    if (!var_map) return nullptr;

    Ref fix_fn = module_global(module, G.fixed_vars_from);
    if (!fix_fn) return nullptr;
    Ref fixed_pair = call(fix_fn.get(), {record.get(), data.get()});
    if (!fixed_pair) return nullptr;
    Ref fp[2];
    if (!unpack(fixed_pair.get(), 2, fp)) return nullptr;
    if (PyObject_SetAttr(data.get(), N.fixed_variables, fp[0].get()) < 0) return nullptr;

    // The substitutions, with the Python code they run watched (see
    // KvxSubsExprAPI::watch_begin; the steps before run most of it).
    struct Watch {
        int began = g_subs->watch_begin();
        ~Watch() { g_subs->watch_end(began); }
    } watch;
    Ref objective;
    {
        Ref node = getattr(record.get(), N.objective);
        if (node) objective = substitute_expr(g_node, node.get(), var_map.get(), data.get());
        if (!objective) {
            wrap_error(g_subst_err, G.objective_prefix, false);
            return nullptr;
        }
    }

    Ref constraint = Ref::steal(
        substitute_all(module, G.constraint_substitute, fp[1].get(), data.get(), var_map.get()));
    if (!constraint) return nullptr;
    Ref penalties = getattr(record.get(), N.penalties);
    if (!penalties) return nullptr;
    Ref penalty = Ref::steal(
        substitute_all(module, G.penalty_substitute, penalties.get(), data.get(), var_map.get()));
    if (!penalty) return nullptr;

    Ref compiled_cls = module_global(module, G.compiled_instance);
    if (!compiled_cls) return nullptr;
    Ref sense = getattr(record.get(), N.sense);
    if (!sense) return nullptr;
    Ref shape_fn = module_global(module, G.eval_shape);
    if (!shape_fn) return nullptr;
    Ref shapes = call(shape_fn.get(), {record.get(), data.get()});
    if (!shapes || !check_entries_in_shapes(var_map.get(), shapes.get())) return nullptr;
    Ref result = call_kw(compiled_cls.get(),
                         {sense.get(), objective.get(), constraint.get(), penalty.get(), var_map.get(),
                          data.get(), record.get(), shapes.get()},
                         N.kw_compiled);
    return result.release();
}

PyDoc_STRVAR(compile_doc,
             "Compile a problem and its instance data into a CompiledInstance.\n"
             "\n"
             "Args:\n"
             "    problem (kvx.Problem): the problem to compile.\n"
             "    instance (dict[str, np.ndarray | list | int | float]): the value of every\n"
             "        placeholder, by name.\n"
             "    fixed_variables (dict[str, dict[tuple[int, ...], int | float]] | None): fixed\n"
             "        values of decision-variable entries. Defaults to None.\n"
             "\n"
             "Returns:\n"
             "    CompiledInstance: the compiled instance.\n"
             "\n"
             "Raises:\n"
             "    ValueError: the data of a placeholder has another number of dimensions than\n"
             "        the placeholder declares, or the model uses an entry outside the shape of\n"
             "        its decision variable.");

PyDoc_STRVAR(fixed_doc,
             "Extract fixed variables from fixable constraints.\n"
             "\n"
             "A constraint such as x[0] == 1 fixes entry (0,) of the decision variable x to 1.\n"
             "The fixed values already held by the instance values take precedence over the\n"
             "fixable constraints: they are the user's input, while a fixable constraint is\n"
             "only part of the model.\n"
             "\n"
             "Args:\n"
             "    problem (Problem): the converted problem.\n"
             "    instance_values (InstanceValues): the instance values of the compilation.\n"
             "\n"
             "Returns:\n"
             "    tuple[dict[str, dict[tuple[int, ...], float]], dict[str, Constraint]]: the fixed\n"
             "        variables and the constraints that are not fixable.");

// compile_model with the cyclic garbage collector paused while it runs (when
// it was enabled), enabled again on every exit.
PyObject* py_compile_model(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
    return with_gc_paused([&] { return compile_model_run(module, args, nargs, kwnames); });
}

PyMethodDef methods[] = {
    {"compile_model", KVX_FASTCALL(py_compile_model), METH_FASTCALL | METH_KEYWORDS, compile_doc},
    {"fixed_vars_from_fixable_constraint", KVX_FASTCALL(py_fixed_vars), METH_FASTCALL | METH_KEYWORDS, fixed_doc},
    {"constraint_substitute", KVX_FASTCALL(py_constraint_substitute), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"penalty_substitute", KVX_FASTCALL(py_penalty_substitute), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"eval_deci_var_shape", KVX_FASTCALL(py_eval_shape), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"_decision_variables", KVX_FASTCALL(py_decision_variables), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"_get_ph_vars", KVX_FASTCALL(py_get_ph_vars), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

bool init_globals() {
    if (!intern_all({
            {&G.convert, "convert_problem_to_substutitable"},
            {&G.get_ph_vars, "_get_ph_vars"},
            {&G.fixed_vars_from, "fixed_vars_from_fixable_constraint"},
            {&G.constraint_substitute, "constraint_substitute"},
            {&G.penalty_substitute, "penalty_substitute"},
            {&G.eval_shape, "eval_deci_var_shape"},
            {&G.decision_variables, "_decision_variables"},
            {&G.instance_values_cls, "InstanceValues"},
            {&G.variable_map_cls, "VariableMap"},
            {&G.compiled_instance, "CompiledInstance"},
            {&G.unfold_forall, "unfold_forall"},
            {&G.convert_to_fixed_vars, "convert_to_fixed_vars"},
            {&G.placeholder, "Placeholder"},
            {&G.decision_variable, "DecisionVariable"},
        }))
        return false;
    if (!G.objective_prefix) G.objective_prefix = PyUnicode_FromString("In objective: ");
    if (!G.kw_indices) G.kw_indices = Py_BuildValue("(s)", "indices");
    if (!G.kw_varmap) G.kw_varmap = Py_BuildValue("(ss)", "var_num", "integer_bound");
    return G.objective_prefix && G.kw_indices && G.kw_varmap;
}

int exec_module(PyObject* m) {
    if (!init_names() || !init_globals()) return -1;
    if (!bind_module(m, "typing", "typ")) return -1;
    if (!bind_module(m, "numpy", "np")) return -1;
    if (!bind_module(m, "kalvex", "kvx")) return -1;
    if (!bind_attr(m, "kalvex_transpiler.core.variable_map", "VariableMap")) return -1;
    if (!bind_attr(m, "kalvex_transpiler.core.instance_values", "InstanceValues")) return -1;
    Ref err = bind_attr(m, "kalvex_transpiler.exceptions", "SubstituteError");
    if (!err) return -1;
    Ref subs_expr = bind_module(m, "kalvex_transpiler.core.substitute.substitutable_expr", "subs_expr");
    if (!subs_expr) return -1;
    if (!bind_attr(m, "kalvex_transpiler.core.substitute.substituted_form", "SubstitutedExpression"))
        return -1;
    if (!bind_attr(m, "kalvex_transpiler.core.compile.compiled_form", "CompiledInstance")) return -1;
    Ref converter = import_module("kalvex_transpiler.core.compile.convert_to_substitutable");
    if (!converter) return -1;
    Ref convert_fn = bind_attr(m, "kalvex_transpiler.core.compile.convert_to_substitutable",
                               "convert_problem_to_substutitable");
    if (!convert_fn) return -1;
    for (const char* name : {"Problem", "Constraint", "CustomPenalty"}) {
        if (!bind_attr(m, "kalvex_transpiler.core.compile.convert_to_substitutable", name)) return -1;
    }
    if (!bind_attr(m, "kalvex_transpiler.core.compile.fixable_constraint", "convert_to_fixed_vars"))
        return -1;
    if (!bind_attr(m, "kalvex_transpiler.core.compile.unfold_forall", "unfold_forall")) return -1;

    if (!import_apis(&g_node, &g_iv, &g_subs, &g_unfold)) return -1;
    g_var = static_cast<const KvxVariableAPI*>(
        kvx_import_capsule(KVX_VAR_MODULE, KVX_VAR_CAPSULE, KVX_VAR_API_VERSION, "variable"));
    if (!g_var) return -1;
    set_global(g_subst_err, std::move(err));
    set_global(g_converter, std::move(converter));
    set_global(g_convert_fn, std::move(convert_fn));
    set_global(g_subs_expr, std::move(subs_expr));
    set_global(g_is_deci_var, Ref::steal(PyCFunction_NewEx(&is_deci_var_def, nullptr, nullptr)));
    if (!g_is_deci_var) return -1;

    if (PyModule_AddFunctions(m, methods) < 0) return -1;
    set_global(g_decision_variables_fn, Ref::steal(PyObject_GetAttrString(m, "_decision_variables")));
    if (!g_decision_variables_fn) return -1;
    return 0;
}

}  // namespace
}  // namespace kvx

KVX_MODULE(compile,
           "Model compilation: a kalvex problem and its instance data into a CompiledInstance.",
           kvx::exec_module)
