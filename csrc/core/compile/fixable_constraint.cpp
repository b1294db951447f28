// kalvex_transpiler.core.compile.fixable_constraint: detection of equality
// constraints that only pin entries of one decision variable to values given by
// the instance data, and their conversion into fixed values.
#include "core/compile/compile_util.h"

namespace kvx {
namespace {

// C API tables filled by import_apis in exec_module; every function below dereferences them, so
// exec_module must have completed before any of them runs.
const KvxNodeAPI* g_node = nullptr;
const KvxInstanceValuesAPI* g_iv = nullptr;
const KvxSubsExprAPI* g_subs = nullptr;
const KvxUnfoldAPI* g_unfold = nullptr;
PyObject* g_subs_expr = nullptr;          // the node namespace; classes are read at each use
PyObject* g_is_deci_var = nullptr;        // test function: isinstance(x, DecisionVariable)
// These hold the exact function objects that this module created. has_deci_var_global and
// py_convert compare the current module globals against them by identity, so the C body runs
// directly unless the Python name has been rebound.
PyObject* g_has_deci_var_fn = nullptr;    // the module's own functions, as created
PyObject* g_check_fn = nullptr;
PyObject* s_has_deci_var = nullptr;  // interned global names
PyObject* s_check = nullptr;
PyObject* s_unfold_forall = nullptr;
PyObject* s_variable_map = nullptr;
PyObject* s_decision_variable = nullptr;
PyObject* s_subscript = nullptr;
PyObject* s_constraint_kind = nullptr;
PyObject* s_equal = nullptr;
PyObject* s_var_kind = nullptr;
PyObject* s_binary = nullptr;
// Fallback comparison target in zero_or_one for values that are neither exact int nor exact float.
PyObject* g_one = nullptr;  // the int 1

KeptAttr g_deci_var_cls;
KeptAttr g_subscript_cls;

// isinstance(obj, subs_expr.<cls_name>): 1, 0 or -1.
int is_node(PyObject* obj, PyObject* cls_name, KeptAttr& kept) {
    Ref cls = module_attr(g_subs_expr, cls_name, kept);
    if (!cls) return -1;
    // PyObject_IsInstance yields -1 with an error set, and that is passed through unchanged, so
    // callers test for r < 0 before reading it as a boolean.
    return PyObject_IsInstance(obj, cls.get());
}

// Predicate that has_deci_var_impl hands to call_extract. It is wrapped into a Python callable in
// exec_module with no self object.
PyObject* is_deci_var(PyObject*, PyObject* arg) {
    int r = is_node(arg, s_decision_variable, g_deci_var_cls);
    if (r < 0) return nullptr;
    return PyBool_FromLong(r);
}

// METH_O, so the single node arrives as `arg`, and the first parameter is unused.
PyMethodDef is_deci_var_def = {"test", (PyCFunction)is_deci_var, METH_O, nullptr};

// has_deci_var(expr): 1, 0 or -1.
int has_deci_var_impl(PyObject* expr) {
    // Only whether the extracted collection is empty matters: any size above zero counts as
    // containing a decision variable.
    Ref found = Ref::steal(g_node->call_extract(expr, KVX_EXTRACT, g_is_deci_var));
    if (!found) return -1;
    Py_ssize_t n = PyObject_Size(found.get());
    if (n < 0) return -1;
    return n > 0;
}

// has_deci_var as the module currently names it.
int has_deci_var_global(PyObject* module, PyObject* expr) {
    // Looked up on every call so that a replacement assigned to has_deci_var in the module is
    // honoured. The C fast path applies only while the global is still this module's own function.
    Ref f = module_global(module, s_has_deci_var);
    if (!f) return -1;
    if (f.get() == g_has_deci_var_fn) return has_deci_var_impl(expr);
    Ref r = call(f.get(), {expr});
    if (!r) return -1;
    // A replacement's result is reduced to its truth value, which can itself fail and give -1.
    return PyObject_IsTrue(r.get());
}

// check_fixable_constraint(condition): the triple (variable, subscripts,
// right side) or None.
PyObject* check_impl(PyObject* module, PyObject* condition) {
    // Only EQUAL conditions qualify. The kind is compared with subs_expr.ConstraintKind.EQUAL
    // through !=, and a truthy result returns None.
    Ref kind = getattr(condition, N.kind);
    if (!kind) return nullptr;
    Ref kinds = getattr(g_subs_expr, s_constraint_kind);
    if (!kinds) return nullptr;
    Ref equal = getattr(kinds.get(), s_equal);
    if (!equal) return nullptr;
    Ref ne = Ref::steal(PyObject_RichCompare(kind.get(), equal.get(), Py_NE));
    if (!ne) return nullptr;
    int differs = PyObject_IsTrue(ne.get());
    if (differs < 0) return nullptr;
    if (differs) Py_RETURN_NONE;
    Ref left = getattr(condition, N.left);
    if (!left) return nullptr;
    Ref right = getattr(condition, N.right);
    if (!right) return nullptr;
    // Subscript is tested only when the bare test fails, so `sub` stays 0 for a bare variable and
    // the subscript scan below is skipped.
    int bare = is_node(left.get(), s_decision_variable, g_deci_var_cls);
    if (bare < 0) return nullptr;
    int sub = 0;
    if (!bare) {
        sub = is_node(left.get(), s_subscript, g_subscript_cls);
        if (sub < 0) return nullptr;
    }
    if (!bare && !sub) Py_RETURN_NONE;
    // Separate the variable from its subscripts.
    Ref variable, subscripts;
    if (bare) {
        variable = left;
        // A bare variable gets an empty subscript list, so callers can always unpack three parts
        // and build a zero-length key.
        subscripts = Ref::steal(PyList_New(0));
        if (!subscripts) return nullptr;
    } else {
        Ref inner = getattr(left.get(), N.variable);
        if (!inner) return nullptr;
        // The subscripted object itself must be a DecisionVariable; any other subscripted
        // expression makes the condition non-fixable.
        int is_var = is_node(inner.get(), s_decision_variable, g_deci_var_cls);
        if (is_var < 0) return nullptr;
        if (!is_var) Py_RETURN_NONE;
        variable = inner;
        subscripts = getattr(left.get(), N.subscripts);
        if (!subscripts) return nullptr;
    }
    // The right side must hold no decision variable. For example, x[i] == y[i] stays a constraint,
    // while x[i] == d[i] over data d can be fixed.
    int right_has = has_deci_var_global(module, right.get());
    if (right_has < 0) return nullptr;
    if (right_has) Py_RETURN_NONE;
    if (sub) {
        // A subscript over a decision variable (x[y] == 1) names no fixed
        // entry: the fixed value would land on whatever entry the constant part
        // of the subscript gives. Such a constraint stays a constraint.
        Ref it = Ref::steal(PyObject_GetIter(subscripts.get()));
        if (!it) return nullptr;
        // PyIter_Next returns null both at the end and on error; the check after the loop tells
        // the two apart.
        while (Ref node = Ref::steal(PyIter_Next(it.get()))) {
            int r = has_deci_var_global(module, node.get());
            if (r < 0) return nullptr;
            if (r) Py_RETURN_NONE;
        }
        if (PyErr_Occurred()) return nullptr;
    }
    // The subscripts are returned as the Subscript node's own attribute object, or as the fresh
    // empty list for a bare variable.
    return PyTuple_Pack(3, variable.get(), subscripts.get(), right.get());
}

const char* const has_names[] = {"expr", nullptr};
const Params has_params = {"has_deci_var", has_names, 1, 1, 0};

PyObject* py_has_deci_var(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!parse_args(has_params, args, nargs, kwnames, a)) return nullptr;
    int r = has_deci_var_impl(a[0]);
    if (r < 0) return nullptr;
    return PyBool_FromLong(r);
}

const char* const check_names[] = {"condition", nullptr};
const Params check_params = {"check_fixable_constraint", check_names, 1, 1, 0};

PyObject* py_check(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!parse_args(check_params, args, nargs, kwnames, a)) return nullptr;
    return check_impl(module, a[0]);
}

// value == target, where a comparison without a truth value (an array) counts
// as unequal: 1, 0, or -1 with an error set.
int equals(PyObject* value, PyObject* target) {
    Ref eq = Ref::steal(PyObject_RichCompare(value, target, Py_EQ));
    if (!eq) return -1;
    int r = PyObject_IsTrue(eq.get());
    // Only ValueError, the error raised by the truth of an element-wise array comparison, is
    // turned into "unequal"; every other error propagates as -1.
    if (r < 0 && PyErr_ExceptionMatches(PyExc_ValueError)) {
        PyErr_Clear();
        return 0;
    }
    return r;
}

// 1 when `value` is 0 or 1, 0 when not, -1 with an error set.
int zero_or_one(PyObject* value) {
    // Exact ints are checked without any Python comparison. An int beyond long long, such as
    // 2**70, sets overflow and gives 0.
    if (PyLong_CheckExact(value)) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
        if (v == -1 && PyErr_Occurred()) return -1;
        return !overflow && (v == 0 || v == 1);
    }
    if (PyFloat_CheckExact(value)) {
        double v = PyFloat_AS_DOUBLE(value);
        return v == 0.0 || v == 1.0;
    }
    // Other types, bool and numpy scalars among them, go through Python ==. The code checks 0
    // first, and `r != 0` returns either a match or an error. For example, True gives 0 against
    // zero, then 1 against one, so the result is 1.
    int r = equals(value, N.zero);
    if (r != 0) return r;
    return equals(value, g_one);
}

// 1 when `deci_var` is binary, 0 when not, -1 with an error set.
int is_binary(PyObject* deci_var) {
    // The variable's kind is compared with subs_expr.DecisionVarKind.BINARY; a comparison error
    // gives -1.
    Ref kind = getattr(deci_var, N.kind);
    if (!kind) return -1;
    Ref kinds = getattr(g_subs_expr, s_var_kind);
    if (!kinds) return -1;
    Ref binary = getattr(kinds.get(), s_binary);
    if (!binary) return -1;
    Ref eq = Ref::steal(PyObject_RichCompare(kind.get(), binary.get(), Py_EQ));
    if (!eq) return -1;
    return PyObject_IsTrue(eq.get());
}

const char* const convert_names[] = {"constraint", "data", nullptr};
const Params convert_params = {"convert_to_fixed_vars", convert_names, 2, 2, 0};

PyObject* py_convert(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[2];
    if (!parse_args(convert_params, args, nargs, kwnames, a)) return nullptr;
    PyObject* constraint = a[0];
    PyObject* data = a[1];

    Ref condition = getattr(constraint, N.condition);
    if (!condition) return nullptr;
    // Same identity fast path as has_deci_var_global: a rebound check_fixable_constraint is called
    // through Python instead.
    Ref check = module_global(module, s_check);
    if (!check) return nullptr;
    Ref triple = check.get() == g_check_fn ? Ref::steal(check_impl(module, condition.get()))
                                           : call(check.get(), {condition.get()});
    if (!triple) return nullptr;
    // A non-fixable condition returns the check's None, passing its reference on as the result.
    if (triple.get() == Py_None) return triple.release();
    Ref parts[3];
    // unpack demands exactly three items, which also bounds what a replaced check function may
    // return.
    if (!unpack(triple.get(), 3, parts)) return nullptr;
    PyObject* deci_var = parts[0].get();
    PyObject* fixed_value_expr = parts[2].get();

    Ref varmap_cls = module_global(module, s_variable_map);
    if (!varmap_cls) return nullptr;
    // The fixable check guarantees that the subscripts and the right side hold no decision
    // variable, so substitution runs against a throwaway map.
    Ref empty_var_map = new_throwaway_varmap(varmap_cls.get());
    if (!empty_var_map) return nullptr;
    Ref name = getattr(deci_var, N.name);
    if (!name) return nullptr;
    // A binary entry fixed to another value than 0 or 1 would compile into a
    // binary variable that holds that value: such a constraint stays a
    // constraint, so that the impossible value shows as its violation.
    int binary = is_binary(deci_var);
    if (binary < 0) return nullptr;
    // Result shape: {variable name: {index tuple: value}}. The inner dict is inserted before it is
    // filled, so the later writes land in the returned structure. For example, x[i] == d[i] for i
    // in 0..1 gives {name: {(0,): d[0], (1,): d[1]}}.
    Ref inner = Ref::steal(PyDict_New());
    Ref fixed_vars = Ref::steal(PyDict_New());
    if (!inner || !fixed_vars || PyDict_SetItem(fixed_vars.get(), name.get(), inner.get()) < 0)
        return nullptr;

    Ref forall = getattr(constraint, N.forall);
    if (!forall) return nullptr;
    // The forall is expanded through the module's unfold_forall global; per the unfold API, it may
    // use the key-returning fast path when that global is the published function.
    Ref combos = unfold(g_unfold, module, s_unfold_forall, forall.get(), data);
    if (!combos) return nullptr;
    Ref it = Ref::steal(PyObject_GetIter(combos.get()));
    if (!it) return nullptr;

    CombinationWriter writer(g_iv, data);
    Ref forall_seq, subs_seq;
    while (Ref combo = Ref::steal(PyIter_Next(it.get()))) {
        // Ctrl-C between two instances stops the compilation (KeyboardInterrupt).
        if (PyErr_CheckSignals() < 0) return nullptr;
        // The forall and the subscripts become fast sequences only on the first combination, so an
        // empty expansion never needs them to be iterable.
        if (!forall_seq) {
            forall_seq = fast_seq(forall.get(), "forall must be iterable");
            if (!forall_seq) return nullptr;
            writer.set_forall(forall_seq.get());
            subs_seq = fast_seq(parts[1].get(), "subscripts must be iterable");
            if (!subs_seq) return nullptr;
        }
        // Combinations in list form, the form the public unfold_forall returns, are turned into a
        // tuple key. Tuples from the fast path are used as they are.
        Ref key = PyTuple_CheckExact(combo.get()) ? combo : Ref::steal(PySequence_Tuple(combo.get()));
        // The writer gets each key before any substitution in the same iteration, so the
        // subscripts and the value are evaluated for this combination.
        if (!key || !writer.write(key.get())) return nullptr;
        Py_ssize_t nsub = PySequence_Fast_GET_SIZE(subs_seq.get());
        Ref where = Ref::steal(PyTuple_New(nsub));
        if (!where) return nullptr;
        for (Py_ssize_t k = 0; k < nsub; ++k) {
            // Each subscript must reduce to a constant. PyNumber_Long then makes it an int, so 2.0
            // becomes index 2, 2.7 also becomes 2, and a non-numeric constant raises.
            Ref poly = substitute_expr(g_node, PySequence_Fast_GET_ITEM(subs_seq.get(), k),
                                       empty_var_map.get(), data);
            if (!poly) return nullptr;
            Ref constant = get_constant(g_subs, poly.get());
            if (!constant) return nullptr;
            PyObject* index = PyNumber_Long(constant.get());
            if (!index) return nullptr;
            // PyTuple_SET_ITEM takes over the reference from PyNumber_Long, so `index` is not
            // released here.
            PyTuple_SET_ITEM(where.get(), k, index);
        }
        Ref value_poly = substitute_expr(g_node, fixed_value_expr, empty_var_map.get(), data);
        if (!value_poly) return nullptr;
        Ref value = get_constant(g_subs, value_poly.get());
        if (!value) return nullptr;
        // The first value outside {0, 1} abandons the whole conversion and returns None,
        // discarding any entries already stored.
        if (binary) {
            int r = zero_or_one(value.get());
            if (r < 0) return nullptr;
            if (!r) Py_RETURN_NONE;
        }
        // A key repeated across combinations overwrites the earlier value, so the last combination
        // wins.
        if (PyObject_SetItem(inner.get(), where.get(), value.get()) < 0) return nullptr;
    }
    // Tells an iterator error apart from its normal end after the loop.
    if (PyErr_Occurred()) return nullptr;
    return fixed_vars.release();
}

PyDoc_STRVAR(check_doc,
             "Check whether the condition can be solved directly.\n"
             "\n"
             "Args:\n"
             "    condition (subs_expr.ConstraintCondition): the condition to check.\n"
             "\n"
             "Returns:\n"
             "    typ.Optional[tuple[subs_expr.DecisionVariable, list[subs_expr.SubstitutableExpr], "
             "subs_expr.SubstitutableExpr]]:\n"
             "        the variable, its subscripts and the fixed value if the condition can be\n"
             "        solved directly, None otherwise.");

PyMethodDef methods[] = {
    {"has_deci_var", KVX_FASTCALL(py_has_deci_var), METH_FASTCALL | METH_KEYWORDS,
     nullptr},
    {"check_fixable_constraint", KVX_FASTCALL(py_check),
     METH_FASTCALL | METH_KEYWORDS, check_doc},
    {"convert_to_fixed_vars", KVX_FASTCALL(py_convert), METH_FASTCALL | METH_KEYWORDS,
     nullptr},
    {nullptr, nullptr, 0, nullptr},
};

int exec_module(PyObject* m) {
    if (!init_names()) return -1;
    if (!intern_all({
            {&s_has_deci_var, "has_deci_var"},
            {&s_check, "check_fixable_constraint"},
            {&s_unfold_forall, "unfold_forall"},
            {&s_variable_map, "VariableMap"},
            {&s_decision_variable, "DecisionVariable"},
            {&s_subscript, "Subscript"},
            {&s_constraint_kind, "ConstraintKind"},
            {&s_equal, "EQUAL"},
            {&s_var_kind, "DecisionVarKind"},
            {&s_binary, "BINARY"},
        }))
        return -1;
    // Guarded so that a repeated exec_module does not replace the existing int object.
    if (!g_one) {
        g_one = PyLong_FromLong(1);
        if (!g_one) return -1;
    }
    if (!bind_attr(m, "builtins", "zip")) return -1;
    if (!bind_module(m, "typing", "typ")) return -1;
    if (!bind_attr(m, "kalvex_transpiler.core.instance_values", "InstanceValues")) return -1;
    if (!bind_attr(m, "kalvex_transpiler.core.variable_map", "VariableMap")) return -1;
    // Kept both as a module attribute and in g_subs_expr, which is_node, check_impl and is_binary
    // read.
    Ref subs_expr = bind_module(m, "kalvex_transpiler.core.substitute.substitutable_expr", "subs_expr");
    if (!subs_expr) return -1;
    if (!bind_attr(m, "kalvex_transpiler.core.compile.convert_to_substitutable", "Constraint"))
        return -1;
    if (!bind_attr(m, "kalvex_transpiler.core.compile.unfold_forall", "unfold_forall")) return -1;

    if (!import_apis(&g_node, &g_iv, &g_subs, &g_unfold)) return -1;
    set_global(g_subs_expr, std::move(subs_expr));
    set_global(g_is_deci_var, Ref::steal(PyCFunction_NewEx(&is_deci_var_def, nullptr, nullptr)));
    if (!g_is_deci_var) return -1;

    if (PyModule_AddFunctions(m, methods) < 0) return -1;
    // Read back after PyModule_AddFunctions so that the identity checks compare against the very
    // objects placed in the module.
    set_global(g_has_deci_var_fn, Ref::steal(PyObject_GetAttrString(m, "has_deci_var")));
    set_global(g_check_fn, Ref::steal(PyObject_GetAttrString(m, "check_fixable_constraint")));
    if (!g_has_deci_var_fn || !g_check_fn) return -1;
    return 0;
}

}  // namespace
}  // namespace kvx

KVX_MODULE(fixable_constraint, "Equality constraints that fix decision-variable entries.",
           kvx::exec_module)
