// kalvex_transpiler.core.variable_map: VariableMap, the registry that numbers
// decision-variable entries (label, subscript tuple), and IntegerBound.
//
// Both classes are real dataclasses (fields in the instance dict, the
// generated __init__, __eq__ and __repr__). The two registration methods are
// C method descriptors installed on VariableMap, and the `_C_API` capsule
// lets the decision-variable leaves register entries of an exact VariableMap
// without a Python-level call. Every leaf of a big model registers here, so
// an exact VariableMap is worked on through its instance dict; any other
// object (a subclass, a stand-in) goes through its attributes and methods.

#include "core/variable_map_api.h"
#include "support/support.h"

using kvx::Ref;

namespace {

constexpr const char* kModName = "kalvex_transpiler.core.variable_map";

PyObject* g_vm_type = nullptr;  // VariableMap
PyObject* g_ib_type = nullptr;  // IntegerBound
PyObject* g_one = nullptr;
PyObject* g_kw_add_variable = nullptr;      // ("label", "subscripts")
PyObject* g_kw_add_int_variable = nullptr;  // ("label", "subscripts", "lower", "upper")

PyObject* s_var_map = nullptr;
PyObject* s_var_num = nullptr;
PyObject* s_integer_bound = nullptr;
PyObject* s_get = nullptr;
PyObject* s_add_variable = nullptr;
PyObject* s_add_int_variable = nullptr;
PyObject* s_lower = nullptr;
PyObject* s_upper = nullptr;
PyObject* s___init__ = nullptr;
PyObject* g_ib_init = nullptr;  // IntegerBound.__init__ as dataclass made it
PyObject* g_add_variable_fn = nullptr;      // VariableMap.add_variable as made here
PyObject* g_add_int_variable_fn = nullptr;  // VariableMap.add_int_variable as made here

KvxVariableMapAPI g_api = {KVX_VM_API_VERSION, nullptr, nullptr, nullptr, nullptr};

// Attribute access on the registry: straight from the instance dict of an
// exact VariableMap (whose class defines no attribute of these names), else
// the interpreter's attribute protocol.
class Fields {
public:
    explicit Fields(PyObject* self) : self_(self) {
        if ((PyObject*)Py_TYPE(self) == g_vm_type) {
            dict_ = Ref::steal(PyObject_GenericGetDict(self, nullptr));
            if (!dict_) PyErr_Clear();  // the attribute protocol reports it below
        }
    }
    // self.<name>, new reference or null.
    Ref get(PyObject* name) const {
        if (dict_) {
            PyObject* v = PyDict_GetItemWithError(dict_.get(), name);
            if (v) return Ref::borrow(v);
            if (PyErr_Occurred()) return Ref();
        }
        return Ref::steal(PyObject_GetAttr(self_, name));
    }
    // self.<name> = value; 0 or -1.
    int set(PyObject* name, PyObject* value) const {
        if (dict_) return PyDict_SetItem(dict_.get(), name, value);
        return PyObject_SetAttr(self_, name, value);
    }
    // True when `self.<name>` is `fn` found on the class: the class still
    // holds `fn` under that name and the instance dict does not hide it.
    // Only for an exact VariableMap (false otherwise, or with an error set).
    bool method_is(PyObject* name, PyObject* fn) const {
        if (!dict_) return false;
        PyObject* found = PyDict_GetItemWithError(Py_TYPE(self_)->tp_dict, name);
        if (found != fn) return false;
        return !PyDict_GetItemWithError(dict_.get(), name) && !PyErr_Occurred();
    }

private:
    PyObject* self_;
    Ref dict_;
};

// mapping.get(key): new reference (None included) or null.
Ref map_get(PyObject* mapping, PyObject* key) {
    if (PyDict_CheckExact(mapping)) {
        PyObject* v = PyDict_GetItemWithError(mapping, key);
        if (v) return Ref::borrow(v);
        if (PyErr_Occurred()) return Ref();
        return Ref::borrow(Py_None);
    }
    return Ref::steal(PyObject_CallMethodOneArg(mapping, s_get, key));
}

inline int map_set(PyObject* mapping, PyObject* key, PyObject* value) {
    if (PyDict_CheckExact(mapping)) return PyDict_SetItem(mapping, key, value);
    return PyObject_SetItem(mapping, key, value);
}

// mapping.get(key), and when that is None: mapping_owner.<field>[key] = {}
// (the field read again, as `self.<field>[key] = {}` does).
Ref get_or_new_inner(const Fields& fields, PyObject* field, PyObject* mapping, PyObject* key) {
    Ref inner = map_get(mapping, key);
    if (!inner || inner.get() != Py_None) return inner;
    inner = Ref::steal(PyDict_New());
    if (!inner) return Ref();
    Ref again = fields.get(field);
    if (!again || map_set(again.get(), key, inner.get()) < 0) return Ref();
    return inner;
}

PyObject* register_binary(const Fields& fields, PyObject* label, PyObject* subscripts) {
    Ref table = fields.get(s_var_map);
    if (!table) return nullptr;
    Ref entries = get_or_new_inner(fields, s_var_map, table.get(), label);
    if (!entries) return nullptr;
    Ref index = map_get(entries.get(), subscripts);
    if (!index) return nullptr;
    if (index.get() == Py_None) {
        index = fields.get(s_var_num);
        if (!index) return nullptr;
        if (map_set(entries.get(), subscripts, index.get()) < 0) return nullptr;
        Ref next = Ref::steal(PyNumber_Add(index.get(), g_one));
        if (!next || fields.set(s_var_num, next.get()) < 0) return nullptr;
    }
    return index.release();
}

PyObject* register_binary(PyObject* self, PyObject* label, PyObject* subscripts) {
    Fields fields(self);
    return register_binary(fields, label, subscripts);
}

// self.add_variable(label=label, subscripts=subscripts): the C registration
// for an exact VariableMap whose add_variable is still ours, the method
// (which a subclass, the instance or the class may have replaced) else.
PyObject* api_add_variable(PyObject* self, PyObject* label, PyObject* subscripts) {
    Fields fields(self);
    if (fields.method_is(s_add_variable, g_add_variable_fn))
        return register_binary(fields, label, subscripts);
    if (PyErr_Occurred()) return nullptr;
    PyObject* args[4] = {nullptr, self, label, subscripts};
    return PyObject_VectorcallMethod(s_add_variable, args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                     g_kw_add_variable);
}

// IntegerBound(lower, upper). While the class keeps the __init__ that
// dataclass made for it (which only sets the two fields in order), the object
// is made and its fields set here, without running that Python function.
Ref new_integer_bound(PyObject* lower, PyObject* upper) {
    PyTypeObject* tp = (PyTypeObject*)g_ib_type;
    PyObject* init = PyDict_GetItemWithError(tp->tp_dict, s___init__);
    if (!init && PyErr_Occurred()) return Ref();
    if (init && init == g_ib_init && tp->tp_new == PyBaseObject_Type.tp_new &&
        tp->tp_setattro == PyObject_GenericSetAttr) {
        Ref empty = Ref::steal(PyTuple_New(0));
        if (!empty) return Ref();
        Ref bound = Ref::steal(tp->tp_new(tp, empty.get(), nullptr));
        if (!bound || PyObject_SetAttr(bound.get(), s_lower, lower) < 0 ||
            PyObject_SetAttr(bound.get(), s_upper, upper) < 0)
            return Ref();
        return bound;
    }
    PyObject* args[2] = {lower, upper};
    return Ref::steal(PyObject_Vectorcall(g_ib_type, args, 2, nullptr));
}

PyObject* register_integer(PyObject* self, PyObject* label, PyObject* subscripts, PyObject* lower,
                           PyObject* upper) {
    Ref index = Ref::steal(api_add_variable(self, label, subscripts));
    if (!index) return nullptr;
    Fields fields(self);
    Ref table = fields.get(s_integer_bound);
    if (!table) return nullptr;
    Ref bounds = get_or_new_inner(fields, s_integer_bound, table.get(), label);
    if (!bounds) return nullptr;
    int has = PyDict_CheckExact(bounds.get()) ? PyDict_Contains(bounds.get(), subscripts)
                                              : PySequence_Contains(bounds.get(), subscripts);
    if (has < 0) return nullptr;
    // The bounds of the first registration are kept.
    if (!has) {
        Ref bound = new_integer_bound(lower, upper);
        if (!bound || map_set(bounds.get(), subscripts, bound.get()) < 0) return nullptr;
    }
    return index.release();
}

PyObject* api_add_int_variable(PyObject* self, PyObject* label, PyObject* subscripts,
                               PyObject* lower, PyObject* upper) {
    Fields fields(self);
    if (fields.method_is(s_add_int_variable, g_add_int_variable_fn))
        return register_integer(self, label, subscripts, lower, upper);
    if (PyErr_Occurred()) return nullptr;
    PyObject* args[6] = {nullptr, self, label, subscripts, lower, upper};
    return PyObject_VectorcallMethod(s_add_int_variable, args + 1,
                                     1 | PY_VECTORCALL_ARGUMENTS_OFFSET, g_kw_add_int_variable);
}

// ---------------------------------------------------------------------------
// The methods
// ---------------------------------------------------------------------------
// The Python-visible methods are two-line shims with the keyword-only
// signatures (so argument errors are the interpreter's own); they call the
// registration below, which is also what the capsule runs.
PyObject* register_binary_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 3) {
        kvx::raise_arg_count("_register", true, 3, 3, nargs);
        return nullptr;
    }
    return register_binary(args[0], args[1], args[2]);
}

PyObject* register_integer_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 5) {
        kvx::raise_arg_count("_register_int", true, 5, 5, nargs);
        return nullptr;
    }
    return register_integer(args[0], args[1], args[2], args[3], args[4]);
}

PyMethodDef register_defs[] = {
    {"_register", KVX_FASTCALL(register_binary_fn), METH_FASTCALL, nullptr},
    {"_register_int", KVX_FASTCALL(register_integer_fn), METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

const char* kMethodsSource =
    "def add_variable(self, *, label, subscripts):\n"
    "    \"The index of a binary entry, registered when new.\"\n"
    "    return _register(self, label, subscripts)\n"
    "def add_int_variable(self, *, label, subscripts, lower, upper):\n"
    "    \"The index of an integer entry, registered with its bounds when new.\"\n"
    "    return _register_int(self, label, subscripts, lower, upper)\n"
    "add_variable.__qualname__ = 'VariableMap.add_variable'\n"
    "add_int_variable.__qualname__ = 'VariableMap.add_int_variable'\n";

const char* kVariableMapDoc =
    "Numbers decision-variable entries in registration order.\n\n"
    "var_map: label -> {subscript tuple -> index}\n"
    "var_num: greater than every index handed out (the next new index)\n"
    "integer_bound: label -> {subscript tuple -> IntegerBound}, integer entries only";

// The methods as a namespace: add_variable, add_int_variable (and the C
// functions they call, as their globals).
Ref make_methods() { return kvx::exec_shims(kMethodsSource, kModName, register_defs); }

int module_exec(PyObject* m) {
    if (!kvx::intern_all({
            {&s_var_map, "var_map"},
            {&s_var_num, "var_num"},
            {&s_integer_bound, "integer_bound"},
            {&s_get, "get"},
            {&s_add_variable, "add_variable"},
            {&s_add_int_variable, "add_int_variable"},
            {&s_lower, "lower"},
            {&s_upper, "upper"},
            {&s___init__, "__init__"},
        }))
        return -1;
    if (!g_one) g_one = PyLong_FromLong(1);
    if (!g_kw_add_variable) g_kw_add_variable = Py_BuildValue("(ss)", "label", "subscripts");
    if (!g_kw_add_int_variable)
        g_kw_add_int_variable = Py_BuildValue("(ssss)", "label", "subscripts", "lower", "upper");
    if (!g_one || !g_kw_add_variable || !g_kw_add_int_variable) return -1;

    Ref ib = kvx::make_dataclass("IntegerBound", kModName, {"lower", "upper"}, nullptr, nullptr);
    if (!ib) return -1;
    Ref methods = make_methods();
    if (!methods) return -1;
    Ref add_variable_fn = Ref::borrow(PyDict_GetItemString(methods.get(), "add_variable"));
    Ref add_int_variable_fn = Ref::borrow(PyDict_GetItemString(methods.get(), "add_int_variable"));
    if (!add_variable_fn || !add_int_variable_fn) return -1;
    Ref ns = Ref::steal(Py_BuildValue("{s:s,s:O,s:O}", "__doc__", kVariableMapDoc, "add_variable",
                                      add_variable_fn.get(), "add_int_variable",
                                      add_int_variable_fn.get()));
    if (!ns) return -1;
    Ref vm = kvx::make_dataclass("VariableMap", kModName, {"var_map", "var_num", "integer_bound"},
                                 ns.get(), nullptr);
    if (!vm) return -1;
    Ref ib_init = Ref::steal(PyObject_GetAttrString(ib.get(), "__init__"));
    if (!ib_init) return -1;
    if (!kvx::module_add(m, "IntegerBound", ib.get()) ||
        !kvx::module_add(m, "VariableMap", vm.get()))
        return -1;
    // The classes of the latest initialisation are the ones worked on in C.
    kvx::set_global(g_vm_type, std::move(vm));
    kvx::set_global(g_ib_init, std::move(ib_init));
    kvx::set_global(g_add_variable_fn, std::move(add_variable_fn));
    kvx::set_global(g_add_int_variable_fn, std::move(add_int_variable_fn));
    kvx::set_global(g_ib_type, std::move(ib));
    g_api.type = (PyTypeObject*)g_vm_type;
    g_api.integer_bound_type = g_ib_type;
    g_api.add_variable = api_add_variable;
    g_api.add_int_variable = api_add_int_variable;
    if (!kvx::add_capsule(m, &g_api, KVX_VM_CAPSULE)) return -1;
    return 0;
}

}  // namespace

KVX_MODULE(variable_map, "Registry that numbers decision-variable entries (label, subscript tuple).",
           module_exec)
