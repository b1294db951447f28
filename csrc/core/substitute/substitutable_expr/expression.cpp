// kalvex_transpiler.core.substitute.substitutable_expr.expression
//
// The roots of every substitutable tree: the numeric base SubstitutableExpr,
// the condition base SubstitutableCondition, the literal Number and the
// always-true TrueCondition, plus the capsule `_C_API` (node_api.h) through
// which the other node modules evaluate children without Python-level calls.
//
// Substitution protocol: the public `substitute` calls the node's hook
// `_substitute` and, on failure, chains the node's text in front of the
// message. A node whose run-time class is exactly a native class (its
// `fast_type`) has its C hook called directly; any other node (a Python
// subclass, a foreign object) goes through Python attribute look-up, so that
// overrides are honoured.
#include "core/substitute/substitutable_expr/node_support.h"

#include "core/instance_values_api.h"

namespace {

using kvx::Ref;
using namespace kvx_node;

#define MODNAME KVX_NODE_MODULE

// ---------------------------------------------------------------------------
// State bound at exec and never changed afterwards (the lazily bound
// variadic-operator names excepted, see subtraction).
// ---------------------------------------------------------------------------
const KvxSubsExprAPI* g_se = nullptr;
PyObject* g_subst_error = nullptr;
PyTypeObject* g_expr_type = nullptr;
PyTypeObject* g_cond_type = nullptr;
PyTypeObject* g_number_type = nullptr;
PyTypeObject* g_true_type = nullptr;
KvxNodeAPI g_api;

PyObject* s_substitute = nullptr;
PyObject* s__substitute = nullptr;
PyObject* s_extract = nullptr;
PyObject* s_extract_expr = nullptr;
PyObject* s_operands = nullptr;
PyObject* s_kind = nullptr;

// Bound by the first subtraction: MultipleOperator and its kinds ADD and MUL.
PyObject* g_multiop = nullptr;
PyObject* g_kind_add = nullptr;
PyObject* g_kind_mul = nullptr;

using NumberObject = NodeObject<1>;

// ---------------------------------------------------------------------------
// Substitution with error chaining
// ---------------------------------------------------------------------------
// The hook of a node whose layout is KvxNodeObject: C when the run-time class
// is the native class that owns fast_subst, else `node._substitute(...)`.
inline PyObject* call_hook(PyObject* node, PyObject* var_map, PyObject* iv) {
    KvxNodeObject* n = reinterpret_cast<KvxNodeObject*>(node);
    if (Py_TYPE(node) == n->fast_type) return n->fast_subst(node, var_map, iv);
    PyObject* args[4] = {nullptr, node, var_map, iv};
    return PyObject_VectorcallMethod(s__substitute, args + 1, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                     nullptr);
}

// Hook plus chaining for a node of our layout.
inline PyObject* substitute_node(PyObject* node, PyObject* var_map, PyObject* iv, bool condition) {
    if (!kvx::enter_recursion(" while substituting an expression")) return nullptr;
    PyObject* res = call_hook(node, var_map, iv);
    kvx::leave_recursion();
    if (!res)
        return chain_node_error(node, condition ? PyExc_Exception : g_subst_error, g_subst_error);
    return res;
}

// Native node classes met so far with their kind (1 numeric, 2 condition).
// Each is kept alive, so its address cannot come back as another type.
struct KnownNodeType {
    PyTypeObject* type;
    int kind;
};
constexpr int kMaxKnownTypes = 32;
KnownNodeType g_known_types[kMaxKnownTypes];
int g_nknown_types = 0;

// 1 for a numeric and 2 for a condition node whose run-time class is the
// native class of its fast hook; 0 for anything else. The classes already
// found native are answered from the table, without the subtype tests.
inline int exact_native_kind(PyObject* node) {
    PyTypeObject* tp = Py_TYPE(node);
    for (int i = 0; i < g_nknown_types; ++i) {
        if (g_known_types[i].type == tp)
            return tp == reinterpret_cast<KvxNodeObject*>(node)->fast_type ? g_known_types[i].kind
                                                                            : 0;
    }
    int kind = PyType_IsSubtype(tp, g_expr_type) ? 1 : PyType_IsSubtype(tp, g_cond_type) ? 2 : 0;
    if (kind && tp != reinterpret_cast<KvxNodeObject*>(node)->fast_type) kind = 0;
    if (kind && g_nknown_types < kMaxKnownTypes) {
        Py_INCREF(tp);
        g_known_types[g_nknown_types++] = {tp, kind};
    }
    return kind;
}

// node.substitute(var_map, instance_values) for any child object. An exact
// native node chains its errors as its own class's `substitute` would. Both
// substitute_expr and substitute_cond of the capsule.
PyObject* api_substitute(PyObject* node, PyObject* var_map, PyObject* iv) {
    int kind = exact_native_kind(node);
    if (kind) return substitute_node(node, var_map, iv, kind == 2);
    PyObject* args[4] = {nullptr, node, var_map, iv};
    return PyObject_VectorcallMethod(s_substitute, args + 1, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                     nullptr);
}

// ---------------------------------------------------------------------------
// Extraction without method calls
// ---------------------------------------------------------------------------
// The native classes whose extract / extract_expr bodies are registered, each
// with the method descriptor its attribute look-up reached at registration
// (classes and descriptors held for the process), and the class's version
// tag when its look-up last found that descriptor (a class's tag changes with
// any change of its attributes or its bases', and is never given again).
// Open addressing by the class's address.
struct ExtractEntry {
    PyTypeObject* type;
    PyObject* descr[2];
    KvxExtractFn body[2];
    unsigned int found_at[2];
};
constexpr int kExtractSlots = 64;
ExtractEntry g_extract[kExtractSlots];

inline int extract_home(PyTypeObject* tp) {
    return (int)((reinterpret_cast<uintptr_t>(tp) >> 6) & (kExtractSlots - 1));
}

inline PyObject* extract_name(int which) { return which == KVX_EXTRACT ? s_extract : s_extract_expr; }

int api_register_extract(PyTypeObject* type, int which, KvxExtractFn body) {
    PyObject* descr = _PyType_Lookup(type, extract_name(which));
    if (!descr || Py_TYPE(descr) != &PyMethodDescr_Type) {
        PyErr_Format(PyExc_SystemError, "%.200s has no native method to register", type->tp_name);
        return -1;
    }
    for (int k = 0, i = extract_home(type); k < kExtractSlots; ++k, i = (i + 1) & (kExtractSlots - 1)) {
        ExtractEntry& e = g_extract[i];
        if (e.type && e.type != type) continue;
        if (!e.type) {
            Py_INCREF(type);
            e.type = type;
        }
        Py_INCREF(descr);
        Py_XSETREF(e.descr[which], descr);
        e.body[which] = body;
        e.found_at[which] = 0;
        return 0;
    }
    return 0;  // the table is full: that class is called through its method
}

// The registered body of `which` for `node` when its class is exactly a
// registered one and `node.<which>` reaches the registered descriptor as the
// interpreter's method look-up would (the generic look-up, the class's
// descriptor, an empty or absent instance dict); else null.
inline KvxExtractFn own_extract_body(PyObject* node, int which) {
    PyTypeObject* tp = Py_TYPE(node);
    for (int k = 0, i = extract_home(tp); k < kExtractSlots; ++k, i = (i + 1) & (kExtractSlots - 1)) {
        ExtractEntry& e = g_extract[i];
        if (e.type != tp) {
            if (!e.type) return nullptr;
            continue;
        }
        if (!e.body[which] || tp->tp_getattro != PyObject_GenericGetAttr) return nullptr;
        if (!(tp->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) || tp->tp_version_tag != e.found_at[which]) {
            if (_PyType_Lookup(tp, extract_name(which)) != e.descr[which]) return nullptr;
            if (tp->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) e.found_at[which] = tp->tp_version_tag;
        }
        if (tp->tp_dictoffset > 0) {
            PyObject* dict = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(node) + tp->tp_dictoffset);
            if (dict && (!PyDict_CheckExact(dict) || PyDict_GET_SIZE(dict) != 0)) return nullptr;
        }
        return e.body[which];
    }
    return nullptr;
}

// The body at the level the method descriptor's call enters (it raises there
// at the limit, with the method call's text).
inline int run_extract_body(KvxExtractFn body, PyObject* node, PyObject* check, PyObject* out) {
    if (!kvx::enter_recursion(" while calling a Python object", kvx::Stack::checked_above)) return -1;
    int r = body(node, check, out);
    kvx::leave_recursion();
    return r;
}

int api_extend_extract(PyObject* out, PyObject* child, int which, PyObject* check) {
    if (KvxExtractFn body = own_extract_body(child, which))
        return run_extract_body(body, child, check, out);
    Ref part = Ref::steal(PyObject_CallMethodOneArg(child, extract_name(which), check));
    if (!part) return -1;
    return extend_list(out, part.get());
}

PyObject* api_call_extract(PyObject* node, int which, PyObject* check) {
    if (KvxExtractFn body = own_extract_body(node, which)) {
        Ref out = Ref::steal(PyList_New(0));
        if (!out || run_extract_body(body, node, check, out.get()) < 0) return nullptr;
        return out.release();
    }
    return PyObject_CallMethodOneArg(node, extract_name(which), check);
}

// "<prefix><class name>" as NotImplementedError.
PyObject* raise_not_implemented(const char* prefix, PyObject* self) {
    Ref name = kvx::short_type_name(Py_TYPE(self));
    if (!name) return nullptr;
    PyErr_Format(PyExc_NotImplementedError, "%s%U", prefix, name.get());
    return nullptr;
}

// ---------------------------------------------------------------------------
// Argument descriptions
// ---------------------------------------------------------------------------
const kvx::Params kSubstituteParams = {"substitute", kSubstNames, 2, 2, 0};
const char* const kExtractTypeNames[] = {"expr_type", "check", nullptr};
const kvx::Params kExtractTypeParams = {"extract_type", kExtractTypeNames, 2, 1, 0};

// ---------------------------------------------------------------------------
// Shared pieces of the two bases
// ---------------------------------------------------------------------------
int base_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    return 0;
}

void base_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyObject* base_substitute_expr(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
    PyObject* a[2];
    if (!kvx::parse_args(kSubstituteParams, args, nargs, kwnames, a)) return nullptr;
    return substitute_node(self, a[0], a[1], false);
}

PyObject* base_substitute_cond(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
    PyObject* a[2];
    if (!kvx::parse_args(kSubstituteParams, args, nargs, kwnames, a)) return nullptr;
    return substitute_node(self, a[0], a[1], true);
}

PyObject* base_hook(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[2];
    if (!kvx::parse_args(kHookParams, args, nargs, kwnames, a)) return nullptr;
    return raise_not_implemented("substitute is not implemented for ", self);
}

PyObject* base_extract(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!kvx::parse_args(kExtractParams, args, nargs, kwnames, a)) return nullptr;
    return raise_not_implemented("extract is not implemented for ", self);
}

PyObject* base_extract_expr(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
    PyObject* a[1];
    if (!kvx::parse_args(kExtractExprParams, args, nargs, kwnames, a)) return nullptr;
    return raise_not_implemented("extract_expr is not implemented for ", self);
}

// ---------------------------------------------------------------------------
// extract_type: the predicate is a builtin function whose `self` is the pair
// (expr_type, check-or-None).
// ---------------------------------------------------------------------------
PyObject* type_predicate(PyObject* pair, PyObject* node) {
    PyObject* expr_type = PyTuple_GET_ITEM(pair, 0);
    PyObject* check = PyTuple_GET_ITEM(pair, 1);
    int r = kvx::is_instance(node, expr_type);
    if (r < 0) return nullptr;
    if (!r) Py_RETURN_FALSE;
    if (check == Py_None) Py_RETURN_TRUE;
    return PyObject_CallOneArg(check, node);
}

PyMethodDef type_predicate_def = {"_type_predicate", (PyCFunction)type_predicate, METH_O, nullptr};

PyObject* expr_extract_type(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
    PyObject* a[2];
    if (!kvx::parse_args(kExtractTypeParams, args, nargs, kwnames, a)) return nullptr;
    Ref pair = Ref::steal(PyTuple_Pack(2, a[0], a[1] ? a[1] : Py_None));
    if (!pair) return nullptr;
    Ref pred = Ref::steal(PyCFunction_New(&type_predicate_def, pair.get()));
    if (!pred) return nullptr;
    Ref res = Ref::steal(api_call_extract(self, KVX_EXTRACT, pred.get()));
    if (!res) return nullptr;
    if (!PyList_CheckExact(res.get())) {
        kvx::raise_expected("list", res.get());
        return nullptr;
    }
    return res.release();
}

// ---------------------------------------------------------------------------
// Subtraction: a - b builds MultipleOperator nodes; variadic_operator is
// bound at the first subtraction (it imports this module itself).
// ---------------------------------------------------------------------------
bool bind_multiop() {
    if (g_multiop) return true;
    Ref mod = kvx::import_module("kalvex_transpiler.core.substitute.substitutable_expr.variadic_operator");
    if (!mod) return false;
    Ref cls = Ref::steal(PyObject_GetAttrString(mod.get(), "MultipleOperator"));
    if (!cls) return false;
    Ref kinds = Ref::steal(PyObject_GetAttrString(mod.get(), "MultipleOpeKind"));
    if (!kinds) return false;
    Ref add = Ref::steal(PyObject_GetAttrString(kinds.get(), "ADD"));
    if (!add) return false;
    Ref mul = Ref::steal(PyObject_GetAttrString(kinds.get(), "MUL"));
    if (!mul) return false;
    g_kind_add = add.release();
    g_kind_mul = mul.release();
    g_multiop = cls.release();
    return true;
}

PyObject* make_multiop(PyObject* operands, PyObject* kind) {
    PyObject* args[3] = {nullptr, operands, kind};
    return PyObject_Vectorcall(g_multiop, args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

PyObject* expr_subtract(PyObject* a, PyObject* b) {
    int is_expr = PyObject_IsInstance(a, (PyObject*)g_expr_type);
    if (is_expr < 0) return nullptr;
    if (!is_expr) Py_RETURN_NOTIMPLEMENTED;
    if (!bind_multiop()) return nullptr;
    Ref minus_one = Ref::steal(g_api.new_number(-1.0));
    if (!minus_one) return nullptr;
    Ref factors = Ref::steal(PyList_New(2));
    if (!factors) return nullptr;
    PyList_SET_ITEM(factors.get(), 0, minus_one.release());
    PyList_SET_ITEM(factors.get(), 1, kvx::newref(b));
    Ref product = Ref::steal(make_multiop(factors.get(), g_kind_mul));
    if (!product) return nullptr;

    int merge = PyObject_IsInstance(a, g_multiop);
    if (merge < 0) return nullptr;
    if (merge) {
        Ref kind = Ref::steal(PyObject_GetAttr(a, s_kind));
        if (!kind) return nullptr;
        merge = kind_eq(kind.get(), g_kind_add);
        if (merge < 0) return nullptr;
    }
    Ref terms;
    if (merge) {
        Ref operands = Ref::steal(PyObject_GetAttr(a, s_operands));
        if (!operands) return nullptr;
        terms = Ref::steal(PySequence_List(operands.get()));
        if (!terms || PyList_Append(terms.get(), product.get()) < 0) return nullptr;
    } else {
        terms = Ref::steal(PyList_New(2));
        if (!terms) return nullptr;
        PyList_SET_ITEM(terms.get(), 0, kvx::newref(a));
        PyList_SET_ITEM(terms.get(), 1, product.release());
    }
    return make_multiop(terms.get(), g_kind_add);
}

// ---------------------------------------------------------------------------
// Number
// ---------------------------------------------------------------------------
PyObject* number_value(PyObject* self) {
    if (Py_TYPE(self) == g_number_type) {
        PyObject* v = reinterpret_cast<NumberObject*>(self)->f[0];
        if (v) return kvx::newref(v);
    }
    return PyObject_GetAttrString(self, "value");
}

PyObject* number_hook(PyObject* self, PyObject*, PyObject*) {
    Ref v = Ref::steal(number_value(self));
    if (!v) return nullptr;
    return g_se->make_constant(v.get());
}

constexpr auto number_new = native_node_new<&g_number_type, number_hook>;

PyObject* make_number(double value) {
    Ref f = Ref::steal(PyFloat_FromDouble(value));
    if (!f) return nullptr;
    PyObject* self = number_new(g_number_type, nullptr, nullptr);
    if (!self) return nullptr;
    reinterpret_cast<NumberObject*>(self)->f[0] = f.release();
    return self;
}

int number_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* const names[] = {"value", nullptr};
    static const kvx::Params params = {MODNAME ".Number", names, 1, 1, 0};
    PyObject* a[1];
    if (!kvx::parse_tuple_args(params, args, kwargs, a)) return -1;
    double d = PyFloat_AsDouble(a[0]);
    if (d == -1.0 && PyErr_Occurred()) return -1;
    PyObject* f = PyFloat_FromDouble(d);
    if (!f) return -1;
    Py_XSETREF(reinterpret_cast<NumberObject*>(self)->f[0], f);
    return 0;
}

PyObject* number_str(PyObject* self) {
    Ref v = Ref::steal(number_value(self));
    if (!v) return nullptr;
    return PyObject_Str(v.get());
}

// ---------------------------------------------------------------------------
// TrueCondition
// ---------------------------------------------------------------------------
PyObject* true_hook(PyObject*, PyObject*, PyObject*) { Py_RETURN_TRUE; }

int true_init(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* const names[] = {nullptr};
    static const kvx::Params params = {MODNAME ".TrueCondition", names, 0, 0, 0};
    PyObject* a[1];
    return kvx::parse_tuple_args(params, args, kwargs, a) ? 0 : -1;
}

int true_extract_expr_body(PyObject*, PyObject*, PyObject*) { return 0; }
constexpr auto true_extract_expr = extract_method<true_extract_expr_body, true>;

// ---------------------------------------------------------------------------
// Type specs
// ---------------------------------------------------------------------------
PyMethodDef expr_methods[] = {
    {"substitute", KVX_FASTCALL(base_substitute_expr), METH_FASTCALL | METH_KEYWORDS,
     "substitute($self, /, var_map, instance_values)\n--\n\nEvaluates the node to a SubstitutedExpression; "
     "a SubstituteError gets the node's text in front of its message."},
    {"_substitute", KVX_FASTCALL(base_hook), METH_FASTCALL | METH_KEYWORDS,
     "_substitute($self, /, var_map, instance_values)\n--\n\nHook of substitute; each node class provides it."},
    {"extract", KVX_FASTCALL(base_extract), METH_FASTCALL | METH_KEYWORDS,
     "extract($self, /, check)\n--\n\nThe nodes of the subtree for which check holds, in pre-order."},
    {"extract_type", KVX_FASTCALL(expr_extract_type), METH_FASTCALL | METH_KEYWORDS,
     "extract_type($self, /, expr_type, check=None)\n--\n\nThe nodes of the subtree that are instances of "
     "expr_type (and satisfy check), in pre-order."},
    {nullptr, nullptr, 0, nullptr}};

PyType_Slot expr_slots[] = {
    {Py_tp_doc, (void*)"Abstract numeric node of a substitutable expression tree."},
    {Py_tp_dealloc, (void*)base_dealloc},
    {Py_tp_traverse, (void*)base_traverse},
    {Py_tp_methods, expr_methods},
    {Py_nb_subtract, (void*)expr_subtract},
    {0, nullptr}};

PyType_Spec expr_spec = {MODNAME ".SubstitutableExpr", sizeof(KvxNodeObject), 0, NODE_TYPE_FLAGS,
                         expr_slots};

PyMethodDef cond_methods[] = {
    {"_substitute", KVX_FASTCALL(base_hook), METH_FASTCALL | METH_KEYWORDS,
     "_substitute($self, /, var_map, instance_values)\n--\n\nHook of substitute; each node class provides it."},
    {"extract_expr", KVX_FASTCALL(base_extract_expr), METH_FASTCALL | METH_KEYWORDS,
     "extract_expr($self, /, check)\n--\n\nThe numeric nodes inside the condition for which check holds."},
    {"substitute", KVX_FASTCALL(base_substitute_cond), METH_FASTCALL | METH_KEYWORDS,
     "substitute($self, /, var_map, instance_values)\n--\n\nEvaluates the condition; every error gets the "
     "node's text in front of its message and becomes a SubstituteError."},
    {nullptr, nullptr, 0, nullptr}};

PyType_Slot cond_slots[] = {
    {Py_tp_doc, (void*)"Abstract condition node of a substitutable expression tree."},
    {Py_tp_dealloc, (void*)base_dealloc},
    {Py_tp_traverse, (void*)base_traverse},
    {Py_tp_methods, cond_methods},
    {0, nullptr}};

PyType_Spec cond_spec = {MODNAME ".SubstitutableCondition", sizeof(KvxNodeObject), 0,
                         NODE_TYPE_FLAGS, cond_slots};

PyMemberDef number_members[] = {NODE_OFFSET_MEMBERS, FIELD("value", 0), END_MEMBERS};

PyMemberDef true_members[] = {NODE_OFFSET_MEMBERS, END_MEMBERS};

PyMethodDef number_methods[] = {
    {"_substitute", KVX_FASTCALL(py_hook<number_hook>), METH_FASTCALL | METH_KEYWORDS,
     "_substitute($self, /, var_map, instance_values)\n--\n\nThe constant polynomial of the value."},
    {"extract", KVX_FASTCALL(leaf_extract), METH_FASTCALL | METH_KEYWORDS,
     "extract($self, /, check)\n--\n\n[self] when check(self) holds, else []."},
    {nullptr, nullptr, 0, nullptr}};

PyType_Slot number_slots[] = {
    {Py_tp_doc, (void*)"Number(value)\n--\n\nNumeric literal; value is held as a float."},
    {Py_tp_new, (void*)number_new},
    {Py_tp_init, (void*)number_init},
    NODE_GC_SLOTS(1),
    {Py_tp_str, (void*)number_str},
    {Py_tp_members, number_members},
    {Py_tp_getset, node_getset},
    {Py_tp_methods, number_methods},
    {0, nullptr}};

PyType_Spec number_spec = {MODNAME ".Number", node_size<1>(), 0, NODE_TYPE_FLAGS, number_slots};

PyMethodDef true_methods[] = {
    {"_substitute", KVX_FASTCALL(py_hook<true_hook>), METH_FASTCALL | METH_KEYWORDS,
     "_substitute($self, /, var_map, instance_values)\n--\n\nAlways True."},
    {"extract_expr", KVX_FASTCALL(true_extract_expr), METH_FASTCALL | METH_KEYWORDS,
     "extract_expr($self, /, check)\n--\n\nAlways a new empty list."},
    {nullptr, nullptr, 0, nullptr}};

PyType_Slot true_slots[] = {
    {Py_tp_doc, (void*)"TrueCondition()\n--\n\nThe condition that always holds."},
    {Py_tp_new, (void*)native_node_new<&g_true_type, true_hook>},
    {Py_tp_init, (void*)true_init},
    NODE_GC_SLOTS(0),
    {Py_tp_members, true_members},
    {Py_tp_getset, node_getset},
    {Py_tp_methods, true_methods},
    {0, nullptr}};

PyType_Spec true_spec = {MODNAME ".TrueCondition", node_size<0>(), 0, NODE_TYPE_FLAGS, true_slots};

// ---------------------------------------------------------------------------
// Module
// ---------------------------------------------------------------------------
int exec_module(PyObject* m) {
    if (!kvx::intern_all({{&s_substitute, "substitute"},
                          {&s__substitute, "_substitute"},
                          {&s_extract, "extract"},
                          {&s_extract_expr, "extract_expr"},
                          {&s_operands, "operands"},
                          {&s_kind, "kind"}}))
        return -1;

    Ref subst_error = kvx::import_attr("kalvex_transpiler.exceptions", "SubstituteError");
    if (!subst_error) return -1;
    const KvxSubsExprAPI* se = kvx_import_subs_expr_api();
    if (!se) return -1;
    Ref var_map_cls = kvx::import_attr("kalvex_transpiler.core.variable_map", "VariableMap");
    if (!var_map_cls) return -1;
    const KvxInstanceValuesAPI* iv = kvx_import_instance_values_api();
    if (!iv) return -1;
    Ref type_var = kvx::import_attr("typing", "TypeVar");
    if (!type_var) return -1;
    // ExprType comes before the classes in the namespace; it is bound by
    // SubstitutableExpr itself, so its value is filled in once that exists
    // (replacing the value keeps the name's place).
    if (!kvx::module_add(m, "ExprType", Py_None)) return -1;

    PyTypeObject* expr_type = add_short_named_type(m, &expr_spec, nullptr, "SubstitutableExpr");
    if (!expr_type) return -1;
    PyTypeObject* number_type = add_short_named_type(m, &number_spec, expr_type, "Number");
    if (!number_type) return -1;
    PyTypeObject* cond_type =
        add_short_named_type(m, &cond_spec, nullptr, "SubstitutableCondition");
    if (!cond_type) return -1;
    PyTypeObject* true_type = add_short_named_type(m, &true_spec, cond_type, "TrueCondition");
    if (!true_type) return -1;

    // ExprType = TypeVar("ExprType", bound=SubstitutableExpr)
    Ref tv_name = Ref::steal(PyUnicode_FromString("ExprType"));
    Ref tv_kwnames = Ref::steal(Py_BuildValue("(s)", "bound"));
    if (!tv_name || !tv_kwnames) return -1;
    PyObject* tv_args[3] = {nullptr, tv_name.get(), (PyObject*)expr_type};
    Ref expr_tv = Ref::steal(PyObject_Vectorcall(type_var.get(), tv_args + 1,
                                                 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, tv_kwnames.get()));
    if (!expr_tv || !kvx::module_add(m, "ExprType", expr_tv.get())) return -1;

    g_se = se;
    g_subst_error = subst_error.release();
    g_expr_type = expr_type;
    g_cond_type = cond_type;
    g_number_type = number_type;
    g_true_type = true_type;

    g_api.version = KVX_NODE_API_VERSION;
    g_api.expr_type = expr_type;
    g_api.cond_type = cond_type;
    g_api.number_type = number_type;
    g_api.true_cond_type = true_type;
    g_api.substitute_error = g_subst_error;
    g_api.substitute_expr = api_substitute;
    g_api.substitute_cond = api_substitute;
    g_api.new_number = make_number;
    g_api.register_extract = api_register_extract;
    g_api.extend_extract = api_extend_extract;
    g_api.call_extract = api_call_extract;
    if (api_register_extract(number_type, KVX_EXTRACT, leaf_extract_body) < 0 ||
        api_register_extract(true_type, KVX_EXTRACT_EXPR, true_extract_expr_body) < 0)
        return -1;

    if (!kvx::add_capsule(m, &g_api, KVX_NODE_CAPSULE)) return -1;
    return 0;
}

}  // namespace

KVX_MODULE(expression,
           "Abstract bases of substitutable nodes, the literal Number and TrueCondition.",
           exec_module)
