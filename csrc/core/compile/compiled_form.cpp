// kalvex_transpiler.core.compile.compiled_form: the CompiledInstance record
// that compilation returns, with its in-place merge `add`.
#include "core/compile/compile_util.h"

namespace kvx {
namespace {

constexpr const char* kModName = "kalvex_transpiler.core.compile.compiled_form";

const KvxSubsExprAPI* g_subs = nullptr;

// receiver.add(other) for two polynomials: the C path for an exact
// SubstitutedExpression receiver, else its public method.
bool add_poly(PyObject* target, PyObject* other) {
    if (g_subs && Py_TYPE(target) == g_subs->type) return g_subs->add(target, other) == 0;
    Ref r = call_method(target, N.add, {other});
    return bool(r);
}

// Merges source.<field> into self.<field>. A label new to the receiver takes
// over the source's inner map and the source's record of
// problem.<records> under that label; for a label both hold, polynomials
// under a shared key are added in place and new keys take the source's object.
bool merge_maps(PyObject* self, PyObject* source, PyObject* field, PyObject* records) {
    Ref smap = getattr(source, field);
    if (!smap) return false;
    return for_each_item(smap.get(), [&](PyObject* label, PyObject* inner) {
        Ref tmap = getattr(self, field);
        if (!tmap) return false;
        int has = PySequence_Contains(tmap.get(), label);
        if (has < 0) return false;
        if (!has) {
            if (PyObject_SetItem(tmap.get(), label, inner) < 0) return false;
            Ref sprob = getattr(source, N.problem);
            if (!sprob) return false;
            Ref srecs = getattr(sprob.get(), records);
            if (!srecs) return false;
            Ref rec = Ref::steal(PyObject_GetItem(srecs.get(), label));
            if (!rec) return false;
            Ref tprob = getattr(self, N.problem);
            if (!tprob) return false;
            Ref trecs = getattr(tprob.get(), records);
            if (!trecs) return false;
            return PyObject_SetItem(trecs.get(), label, rec.get()) == 0;
        }
        Ref tinner = Ref::steal(PyObject_GetItem(tmap.get(), label));
        if (!tinner) return false;
        return for_each_item(inner, [&](PyObject* key, PyObject* poly) {
            int known = PySequence_Contains(tinner.get(), key);
            if (known < 0) return false;
            if (!known) return PyObject_SetItem(tinner.get(), key, poly) == 0;
            Ref target = Ref::steal(PyObject_GetItem(tinner.get(), key));
            return target && add_poly(target.get(), poly);
        });
    });
}

// self.deci_var_shape takes over the entries of source.deci_var_shape whose
// labels it lacks; its own entries stay.
bool merge_shapes(PyObject* self, PyObject* source) {
    Ref sshapes = getattr(source, N.deci_var_shape);
    if (!sshapes) return false;
    Ref tshapes = getattr(self, N.deci_var_shape);
    if (!tshapes) return false;
    return for_each_item(sshapes.get(), [&](PyObject* label, PyObject* shape) {
        int has = PySequence_Contains(tshapes.get(), label);
        if (has < 0) return false;
        return has || PyObject_SetItem(tshapes.get(), label, shape) == 0;
    });
}

// _merge(self, source): the body of CompiledInstance.add.
PyObject* merge(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2) {
        raise_arg_count("add", true, 2, 2, nargs);
        return nullptr;
    }
    PyObject* self = args[0];
    PyObject* source = args[1];
    Ref objective = getattr(self, N.objective);
    if (!objective) return nullptr;
    Ref sobjective = getattr(source, N.objective);
    if (!sobjective || !add_poly(objective.get(), sobjective.get())) return nullptr;
    if (!merge_maps(self, source, N.constraint, N.constraints)) return nullptr;
    // Penalty records of new labels are taken over as constraint records are:
    // a merged penalty must find its record to be transpiled.
    if (!merge_maps(self, source, N.penalty, N.penalties)) return nullptr;
    // Shapes of variables new to the receiver are taken over, so that a merged
    // instance decodes every variable it registered.
    if (!merge_shapes(self, source)) return nullptr;
    Py_RETURN_NONE;
}

PyMethodDef merge_def = {"_merge", KVX_FASTCALL(merge), METH_FASTCALL, nullptr};

// The method `add` is a Python function so that it has the interpreter's own
// call checks and its annotation; the work is done by `_merge`.
constexpr const char* kAddShim =
    "def make_add(merge):\n"
    "    def add(self, source: 'CompiledInstance'):\n"
    "        merge(self, source)\n"
    "    add.__qualname__ = 'CompiledInstance.add'\n"
    "    return add\n";

constexpr const char* kDoc =
    "Result of `compile_model`: a problem compiled against its instance data.\n"
    "\n"
    "Fields:\n"
    "    sense: the problem's ProblemSense.\n"
    "    objective: the objective as a SubstitutedExpression.\n"
    "    constraint: constraint label -> forall key -> polynomial of left minus right side.\n"
    "    penalty: custom penalty label -> forall key -> polynomial.\n"
    "    var_map: the VariableMap that numbered the decision-variable entries.\n"
    "    data: the InstanceValues read while substituting.\n"
    "    problem: the converted problem record.\n"
    "    deci_var_shape: decision-variable name -> tuple of axis lengths (None for an open axis).\n"
    "\n"
    "`add(source)` merges another compiled instance, numbered with the same\n"
    "VariableMap, into this one in place; labels new to this one bring their\n"
    "constraint and penalty records and their variables' shapes along.";

int exec_module(PyObject* m) {
    if (!init_names()) return -1;
    if (!bind_attr(m, "dataclasses", "dataclass")) return -1;
    if (!bind_attr(m, "kalvex_transpiler.core.variable_map", "VariableMap")) return -1;
    if (!bind_attr(m, "kalvex_transpiler.core.instance_values", "InstanceValues")) return -1;
    if (!bind_attr(m, "kalvex_transpiler.core.substitute.substituted_form", "SubstitutedExpression"))
        return -1;
    if (!bind_attr(m, "kalvex_transpiler.core.compile.convert_to_substitutable", "Problem")) return -1;
    if (!bind_attr(m, "kalvex_transpiler.core.compile.convert_to_substitutable", "ProblemSense"))
        return -1;
    g_subs = kvx_import_subs_expr_api();
    if (!g_subs) return -1;

    Ref merge_fn = Ref::steal(PyCFunction_NewEx(&merge_def, nullptr, nullptr));
    if (!merge_fn) return -1;
    Ref shim = exec_python(kAddShim, kModName);
    if (!shim) return -1;
    PyObject* make_add = PyDict_GetItemString(shim.get(), "make_add");
    if (!make_add) {
        PyErr_SetString(PyExc_RuntimeError, "compiled_form: add shim missing");
        return -1;
    }
    Ref add = Ref::steal(PyObject_CallOneArg(make_add, merge_fn.get()));
    if (!add) return -1;

    Ref ns = Ref::steal(PyDict_New());
    Ref doc = Ref::steal(PyUnicode_FromString(kDoc));
    if (!ns || !doc || PyDict_SetItemString(ns.get(), "__doc__", doc.get()) < 0 ||
        PyDict_SetItemString(ns.get(), "add", add.get()) < 0)
        return -1;
    Ref cls = make_dataclass("CompiledInstance", kModName,
                             {"sense", "objective", "constraint", "penalty", "var_map", "data",
                              "problem", "deci_var_shape"},
                             ns.get(), nullptr);
    if (!cls ||
        !set_annotation_texts(
            cls.get(),
            {{"sense", "ProblemSense"},
             {"objective", "SubstitutedExpression"},
             {"constraint", "dict[str, dict[tuple[int, ...], SubstitutedExpression]]"},
             {"penalty", "dict[str, dict[tuple[int, ...], SubstitutedExpression]]"},
             {"var_map", "VariableMap"},
             {"data", "InstanceValues"},
             {"problem", "Problem"},
             {"deci_var_shape", "dict[str, tuple[int | None, ...]]"}}))
        return -1;
    if (!module_add(m, "CompiledInstance", cls.get())) return -1;
    return 0;
}

}  // namespace
}  // namespace kvx

KVX_MODULE(compiled_form, "The CompiledInstance record returned by compilation.", kvx::exec_module)
