// kalvex_transpiler.core.substitute.substitutable_expr.conditions: the
// comparison conditions (CompareCondition, ConstraintCondition,
// OtherConstraintCondition with ConstraintKind and OtherConstraintKind) and the
// logical combination ConditionOperator with ConditionOperatorKind.
#include "core/substitute/substitutable_expr/operator_support.h"

#include <vector>

using kvx::Ref;
using namespace kvx_ops;

namespace {

constexpr const char* kModName = "kalvex_transpiler.core.substitute.substitutable_expr.conditions";

enum { F_LEFT = 0, F_RIGHT = 1, F_CMP_KIND = 2 };
using CompareObject = NodeObject<2>;
using KindCompareObject = NodeObject<3>;
enum { F_TERMS = 0, F_OP_KIND = 1 };
using ConditionOperatorObject = NodeObject<2>;

PyTypeObject* CompareCondition_Type = nullptr;
PyTypeObject* ConstraintCondition_Type = nullptr;
PyTypeObject* OtherConstraintCondition_Type = nullptr;
PyTypeObject* ConditionOperator_Type = nullptr;

// What distinguishes the two comparison classes.
struct CompareFlavour {
    PyObject* first = nullptr;   // EQUAL / NOTEQUAL
    PyObject* second = nullptr;  // LESSTHANEQUAL / LESSTHAN
    int first_op;
    int second_op;
    const char* first_text;
    const char* second_text;
    const char* unknown;
};

CompareFlavour constraint_flavour{nullptr, nullptr, Py_EQ, Py_LE, "==", "<=", "Unknown ConstraintKind"};
CompareFlavour other_flavour{nullptr, nullptr, Py_NE, Py_LT, "!=", "<", "Unknown OtherConstraintKind"};

PyObject* K_AND = nullptr;
PyObject* K_OR = nullptr;
PyObject* K_XOR = nullptr;

// ---------------------------------------------------------------------------
// Comparisons
// ---------------------------------------------------------------------------
PyObject* compare_subst(const CompareFlavour& fl, PyObject* self, PyObject* var_map, PyObject* iv) {
    RecursionGuard guard(" while substituting");
    if (!guard.ok) return nullptr;
    PyObject* left_b = field(self, F_LEFT, "left");
    if (!left_b) return nullptr;
    Ref left = Ref::steal(g.node->substitute_expr(Ref::borrow(left_b).get(), var_map, iv));
    if (!left) return nullptr;
    PyObject* right_b = field(self, F_RIGHT, "right");
    if (!right_b) return nullptr;
    Ref right = Ref::steal(g.node->substitute_expr(Ref::borrow(right_b).get(), var_map, iv));
    if (!right) return nullptr;
    Ref lc = get_constant(left.get());
    if (!lc) return nullptr;
    Ref rc = get_constant(right.get());
    if (!rc) return nullptr;

    PyObject* kind_b = field(self, F_CMP_KIND, "kind");
    if (!kind_b) return nullptr;
    Ref kind = Ref::borrow(kind_b);
    int is = kind_eq(kind.get(), fl.first);
    if (is < 0) return nullptr;
    if (is) return PyObject_RichCompare(lc.get(), rc.get(), fl.first_op);
    is = kind_eq(kind.get(), fl.second);
    if (is < 0) return nullptr;
    if (is) return PyObject_RichCompare(lc.get(), rc.get(), fl.second_op);
    return raise_subst(fl.unknown);
}

PyObject* constraint_subst(PyObject* self, PyObject* var_map, PyObject* iv) {
    return compare_subst(constraint_flavour, self, var_map, iv);
}
PyObject* other_subst(PyObject* self, PyObject* var_map, PyObject* iv) {
    return compare_subst(other_flavour, self, var_map, iv);
}

PyObject* compare_str(const CompareFlavour& fl, PyObject* self) {
    PyObject* left = field(self, F_LEFT, "left");
    if (!left) return nullptr;
    PyObject* right = field(self, F_RIGHT, "right");
    if (!right) return nullptr;
    PyObject* kind = field(self, F_CMP_KIND, "kind");
    if (!kind) return nullptr;
    Ref k1 = Ref::borrow(left), k2 = Ref::borrow(right), k3 = Ref::borrow(kind);
    Ref op;
    int is = kind_eq(kind, fl.first);
    if (is < 0) return nullptr;
    if (is) {
        op = Ref::steal(PyUnicode_FromString(fl.first_text));
    } else {
        is = kind_eq(kind, fl.second);
        if (is < 0) return nullptr;
        op = Ref::steal(is ? PyUnicode_FromString(fl.second_text) : PyObject_Str(kind));
    }
    if (!op) return nullptr;
    return PyUnicode_FromFormat("(%S %U %S)", left, op.get(), right);
}

PyObject* ConstraintCondition_str(PyObject* self) { return compare_str(constraint_flavour, self); }
PyObject* OtherConstraintCondition_str(PyObject* self) { return compare_str(other_flavour, self); }

PyObject* CompareCondition_new(PyTypeObject* type, PyObject*, PyObject*) {
    // No hook of its own: the base's (not implemented) stays.
    return node_new(type, g.node->cond_type, nullptr, nullptr);
}
PyObject* ConstraintCondition_new(PyTypeObject* type, PyObject*, PyObject*) {
    return node_new(type, g.node->cond_type, ConstraintCondition_Type, constraint_subst);
}
PyObject* OtherConstraintCondition_new(PyTypeObject* type, PyObject*, PyObject*) {
    return node_new(type, g.node->cond_type, OtherConstraintCondition_Type, other_subst);
}

int CompareCondition_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* const names[] = {"left", "right", nullptr};
    static const kvx::Params p{"CompareCondition", names, 2, 2, 0};
    PyObject* a[2];
    if (!kvx::parse_tuple_args(p, args, kwargs, a)) return -1;
    set_field(self, F_LEFT, a[0]);
    set_field(self, F_RIGHT, a[1]);
    return 0;
}

int kind_compare_init(const char* fname, PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* const names[] = {"left", "right", "kind", nullptr};
    const kvx::Params p{fname, names, 3, 3, 0};
    PyObject* a[3];
    if (!kvx::parse_tuple_args(p, args, kwargs, a)) return -1;
    set_field(self, F_CMP_KIND, a[2]);
    set_field(self, F_LEFT, a[0]);
    set_field(self, F_RIGHT, a[1]);
    return 0;
}
int ConstraintCondition_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    return kind_compare_init("ConstraintCondition", self, args, kwargs);
}
int OtherConstraintCondition_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    return kind_compare_init("OtherConstraintCondition", self, args, kwargs);
}

template <PyObject* (*Hook)(PyObject*, PyObject*, PyObject*)>
PyObject* method_substitute(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
    static const kvx::Params p{"_substitute", kSubstNames, 2, 2, 0};
    PyObject* a[2];
    if (!kvx::parse_args(p, args, nargs, kwnames, a)) return nullptr;
    return Hook(self, a[0], a[1]);
}

PyObject* compare_extract_expr(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
    static const kvx::Params p{"extract_expr", kCheckNames, 1, 1, 0};
    PyObject* check;
    if (!kvx::parse_args(p, args, nargs, kwnames, &check)) return nullptr;
    RecursionGuard guard(" while extracting");
    if (!guard.ok) return nullptr;
    PyObject* left = field(self, F_LEFT, "left");
    if (!left) return nullptr;
    Ref lpart = Ref::steal(PyObject_CallMethodOneArg(Ref::borrow(left).get(), g.s_extract, check));
    if (!lpart) return nullptr;
    PyObject* right = field(self, F_RIGHT, "right");
    if (!right) return nullptr;
    Ref rpart = Ref::steal(PyObject_CallMethodOneArg(Ref::borrow(right).get(), g.s_extract, check));
    if (!rpart) return nullptr;
    Ref out = Ref::steal(PyNumber_Add(lpart.get(), rpart.get()));
    if (!out) return nullptr;
    if (!PyList_CheckExact(out.get())) {
        kvx::raise_expected("list", out.get());
        return nullptr;
    }
    // list + list is already a new list; anything else was refused above.
    return out.release();
}

PyMethodDef ConstraintCondition_methods[] = {
    {"_substitute", (PyCFunction)(void (*)(void))method_substitute<constraint_subst>,
     METH_FASTCALL | METH_KEYWORDS, "_substitute(var_map, instance_values)"},
    {"extract_expr", (PyCFunction)(void (*)(void))compare_extract_expr,
     METH_FASTCALL | METH_KEYWORDS, "extract_expr(check): matching expression nodes of both sides."},
    {nullptr, nullptr, 0, nullptr},
};
PyMethodDef OtherConstraintCondition_methods[] = {
    {"_substitute", (PyCFunction)(void (*)(void))method_substitute<other_subst>,
     METH_FASTCALL | METH_KEYWORDS, "_substitute(var_map, instance_values)"},
    {"extract_expr", (PyCFunction)(void (*)(void))compare_extract_expr,
     METH_FASTCALL | METH_KEYWORDS, "extract_expr(check): matching expression nodes of both sides."},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef CompareCondition_members[] = {
    {"left", T_OBJECT_EX, field_offset(F_LEFT), 0, nullptr},
    {"right", T_OBJECT_EX, field_offset(F_RIGHT), 0, nullptr},
    {"__dictoffset__", T_PYSSIZET, dict_offset(), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, weaklist_offset(), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};
PyMemberDef KindCompare_members[] = {
    {"kind", T_OBJECT_EX, field_offset(F_CMP_KIND), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot CompareCondition_slots[] = {
    {Py_tp_new, (void*)CompareCondition_new},
    {Py_tp_init, (void*)CompareCondition_init},
    {Py_tp_dealloc, (void*)node_dealloc<2>},
    {Py_tp_traverse, (void*)node_traverse<2>},
    {Py_tp_clear, (void*)node_clear<2>},
    {Py_tp_members, CompareCondition_members},
    {Py_tp_getset, node_getset},
    {Py_tp_doc, (void*)"CompareCondition(left, right): common base of the comparisons."},
    {0, nullptr},
};
PyType_Spec CompareCondition_spec = {
    "kalvex_transpiler.core.substitute.substitutable_expr.conditions.CompareCondition",
    (int)sizeof(CompareObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    CompareCondition_slots};

PyType_Slot ConstraintCondition_slots[] = {
    {Py_tp_new, (void*)ConstraintCondition_new},
    {Py_tp_init, (void*)ConstraintCondition_init},
    {Py_tp_dealloc, (void*)node_dealloc<3>},
    {Py_tp_traverse, (void*)node_traverse<3>},
    {Py_tp_clear, (void*)node_clear<3>},
    {Py_tp_str, (void*)ConstraintCondition_str},
    {Py_tp_methods, ConstraintCondition_methods},
    {Py_tp_members, KindCompare_members},
    {Py_tp_doc, (void*)"ConstraintCondition(left, right, kind): equality or less-or-equal."},
    {0, nullptr},
};
PyType_Spec ConstraintCondition_spec = {
    "kalvex_transpiler.core.substitute.substitutable_expr.conditions.ConstraintCondition",
    (int)sizeof(KindCompareObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, ConstraintCondition_slots};

PyType_Slot OtherConstraintCondition_slots[] = {
    {Py_tp_new, (void*)OtherConstraintCondition_new},
    {Py_tp_init, (void*)OtherConstraintCondition_init},
    {Py_tp_dealloc, (void*)node_dealloc<3>},
    {Py_tp_traverse, (void*)node_traverse<3>},
    {Py_tp_clear, (void*)node_clear<3>},
    {Py_tp_str, (void*)OtherConstraintCondition_str},
    {Py_tp_methods, OtherConstraintCondition_methods},
    {Py_tp_members, KindCompare_members},
    {Py_tp_doc, (void*)"OtherConstraintCondition(left, right, kind): inequality or less-than."},
    {0, nullptr},
};
PyType_Spec OtherConstraintCondition_spec = {
    "kalvex_transpiler.core.substitute.substitutable_expr.conditions.OtherConstraintCondition",
    (int)sizeof(KindCompareObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, OtherConstraintCondition_slots};

// ---------------------------------------------------------------------------
// Logical combination
// ---------------------------------------------------------------------------
PyObject* condop_subst(PyObject* self, PyObject* var_map, PyObject* iv) {
    RecursionGuard guard(" while substituting");
    if (!guard.ok) return nullptr;
    PyObject* kind_b = field(self, F_OP_KIND, "kind");
    if (!kind_b) return nullptr;
    Ref kind = Ref::borrow(kind_b);
    int which = 0;  // 1 AND, 2 OR, 3 XOR
    PyObject* members[3] = {K_AND, K_OR, K_XOR};
    for (int i = 0; i < 3 && !which; ++i) {
        int is = kind_eq(kind.get(), members[i]);
        if (is < 0) return nullptr;
        if (is) which = i + 1;
    }
    if (!which) return raise_subst("Unknown ConditionOperatorKind");

    PyObject* terms_b = field(self, F_TERMS, "terms");
    if (!terms_b) return nullptr;
    Ref terms = Ref::borrow(terms_b);
    Ref it = Ref::steal(PyObject_GetIter(terms.get()));
    if (!it) return nullptr;

    if (which == 3) {
        // Every term first, then the results combined left to right.
        std::vector<Ref> results;
        while (true) {
            Ref term = Ref::steal(PyIter_Next(it.get()));
            if (!term) break;
            Ref res = Ref::steal(g.node->substitute_cond(term.get(), var_map, iv));
            if (!res) return nullptr;
            results.push_back(std::move(res));
        }
        if (PyErr_Occurred()) return nullptr;
        if (results.empty()) {
            PyErr_SetString(PyExc_IndexError, "list index out of range");
            return nullptr;
        }
        Ref acc = results[0];
        for (size_t i = 1; i < results.size(); ++i) {
            acc = Ref::steal(PyNumber_Xor(acc.get(), results[i].get()));
            if (!acc) return nullptr;
        }
        return acc.release();
    }

    const bool want = which == 2;  // OR stops at the first true, AND at the first false
    while (true) {
        Ref term = Ref::steal(PyIter_Next(it.get()));
        if (!term) break;
        Ref res = Ref::steal(g.node->substitute_cond(term.get(), var_map, iv));
        if (!res) return nullptr;
        int t = PyObject_IsTrue(res.get());
        if (t < 0) return nullptr;
        if ((t != 0) == want) return kvx::newref(want ? Py_True : Py_False);
    }
    if (PyErr_Occurred()) return nullptr;
    return kvx::newref(want ? Py_False : Py_True);
}

PyObject* ConditionOperator_new(PyTypeObject* type, PyObject*, PyObject*) {
    return node_new(type, g.node->cond_type, ConditionOperator_Type, condop_subst);
}

int ConditionOperator_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* const names[] = {"terms", "kind", nullptr};
    static const kvx::Params p{"ConditionOperator", names, 2, 2, 0};
    PyObject* a[2];
    if (!kvx::parse_tuple_args(p, args, kwargs, a)) return -1;
    if (!kvx::check_arg_exact(a[0], &PyList_Type, "terms")) return -1;
    set_field(self, F_TERMS, a[0]);
    set_field(self, F_OP_KIND, a[1]);
    return 0;
}

PyObject* ConditionOperator_extract_expr(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                         PyObject* kwnames) {
    static const kvx::Params p{"extract_expr", kCheckNames, 1, 1, 0};
    PyObject* check;
    if (!kvx::parse_args(p, args, nargs, kwnames, &check)) return nullptr;
    RecursionGuard guard(" while extracting");
    if (!guard.ok) return nullptr;
    PyObject* terms = field(self, F_TERMS, "terms");
    if (!terms) return nullptr;
    Ref it = Ref::steal(PyObject_GetIter(Ref::borrow(terms).get()));
    if (!it) return nullptr;
    Ref out = Ref::steal(PyList_New(0));
    if (!out) return nullptr;
    while (true) {
        Ref term = Ref::steal(PyIter_Next(it.get()));
        if (!term) break;
        if (!extend_by(out.get(), term.get(), g.s_extract_expr, check)) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    return out.release();
}

PyObject* ConditionOperator_str(PyObject* self) {
    PyObject* terms = field(self, F_TERMS, "terms");
    if (!terms) return nullptr;
    PyObject* kind = field(self, F_OP_KIND, "kind");
    if (!kind) return nullptr;
    Ref k1 = Ref::borrow(terms), k2 = Ref::borrow(kind);
    Ref word;
    const char* words[3] = {"AND", "OR", "XOR"};
    PyObject* members[3] = {K_AND, K_OR, K_XOR};
    for (int i = 0; i < 3 && !word; ++i) {
        int is = kind_eq(kind, members[i]);
        if (is < 0) return nullptr;
        if (is) {
            word = Ref::steal(PyUnicode_FromString(words[i]));
            if (!word) return nullptr;
        }
    }
    if (!word) {
        word = Ref::steal(PyObject_Str(kind));
        if (!word) return nullptr;
    }
    Ref sep = Ref::steal(PyUnicode_FromFormat(" %U ", word.get()));
    if (!sep) return nullptr;
    Ref body = join_texts(terms, sep.get());
    if (!body) return nullptr;
    return PyUnicode_FromFormat("(%U)", body.get());
}

PyMethodDef ConditionOperator_methods[] = {
    {"_substitute", (PyCFunction)(void (*)(void))method_substitute<condop_subst>,
     METH_FASTCALL | METH_KEYWORDS, "_substitute(var_map, instance_values)"},
    {"extract_expr", (PyCFunction)(void (*)(void))ConditionOperator_extract_expr,
     METH_FASTCALL | METH_KEYWORDS, "extract_expr(check): matching expression nodes of the terms."},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef ConditionOperator_members[] = {
    {"terms", T_OBJECT_EX, field_offset(F_TERMS), 0, nullptr},
    {"kind", T_OBJECT_EX, field_offset(F_OP_KIND), 0, nullptr},
    {"__dictoffset__", T_PYSSIZET, dict_offset(), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, weaklist_offset(), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot ConditionOperator_slots[] = {
    {Py_tp_new, (void*)ConditionOperator_new},
    {Py_tp_init, (void*)ConditionOperator_init},
    {Py_tp_dealloc, (void*)node_dealloc<2>},
    {Py_tp_traverse, (void*)node_traverse<2>},
    {Py_tp_clear, (void*)node_clear<2>},
    {Py_tp_str, (void*)ConditionOperator_str},
    {Py_tp_methods, ConditionOperator_methods},
    {Py_tp_members, ConditionOperator_members},
    {Py_tp_getset, node_getset},
    {Py_tp_doc, (void*)"ConditionOperator(terms, kind): AND, OR or XOR of conditions."},
    {0, nullptr},
};
PyType_Spec ConditionOperator_spec = {
    "kalvex_transpiler.core.substitute.substitutable_expr.conditions.ConditionOperator",
    (int)sizeof(ConditionOperatorObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, ConditionOperator_slots};

// ---------------------------------------------------------------------------
// Module
// ---------------------------------------------------------------------------
bool get_member(PyObject* kind, const char* name, PyObject** slot) {
    PyObject* member = PyObject_GetAttrString(kind, name);
    if (!member) return false;
    Py_XSETREF(*slot, member);
    return true;
}

bool add_type(PyObject* m, PyType_Spec* spec, PyTypeObject* base, const char* name,
              PyTypeObject** slot) {
    Ref type = make_type(m, spec, base);
    if (!type) return false;
    Py_XSETREF(*slot, (PyTypeObject*)type.newref());
    return kvx::module_add(m, name, type.get());
}

int module_exec(PyObject* m) {
    if (!bind_names()) return -1;
    if (!bind_expression() || !bind_exceptions() || !bind_variable_map() || !bind_instance_values())
        return -1;
    // Results' constants are read through the polynomial layout (the module is
    // loaded by `expression` already).
    if (!bind_substituted_form()) return -1;
    if (!check_base_layout(g.node->cond_type)) return -1;

    if (!add_type(m, &CompareCondition_spec, g.node->cond_type, "CompareCondition",
                  &CompareCondition_Type))
        return -1;
    Ref ckind = kvx::make_enum("ConstraintKind", kModName, {"EQUAL", "LESSTHANEQUAL"});
    if (!ckind || !get_member(ckind.get(), "EQUAL", &constraint_flavour.first) ||
        !get_member(ckind.get(), "LESSTHANEQUAL", &constraint_flavour.second) ||
        !kvx::module_add(m, "ConstraintKind", ckind.get()))
        return -1;
    Ref okind = kvx::make_enum("OtherConstraintKind", kModName, {"NOTEQUAL", "LESSTHAN"});
    if (!okind || !get_member(okind.get(), "NOTEQUAL", &other_flavour.first) ||
        !get_member(okind.get(), "LESSTHAN", &other_flavour.second) ||
        !kvx::module_add(m, "OtherConstraintKind", okind.get()))
        return -1;
    if (!add_type(m, &ConstraintCondition_spec, CompareCondition_Type, "ConstraintCondition",
                  &ConstraintCondition_Type) ||
        !add_type(m, &OtherConstraintCondition_spec, CompareCondition_Type,
                  "OtherConstraintCondition", &OtherConstraintCondition_Type))
        return -1;
    Ref lkind = kvx::make_enum("ConditionOperatorKind", kModName, {"AND", "OR", "XOR"});
    if (!lkind || !get_member(lkind.get(), "AND", &K_AND) || !get_member(lkind.get(), "OR", &K_OR) ||
        !get_member(lkind.get(), "XOR", &K_XOR) ||
        !kvx::module_add(m, "ConditionOperatorKind", lkind.get()))
        return -1;
    if (!add_type(m, &ConditionOperator_spec, g.node->cond_type, "ConditionOperator",
                  &ConditionOperator_Type))
        return -1;
    return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, (void*)module_exec},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "conditions", "Comparison and logical condition nodes.", 0, nullptr,
    module_slots, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_conditions(void) { return PyModuleDef_Init(&module_def); }
