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

// The logical kind of a ConditionOperator: 0 AND, 1 OR, 2 XOR, 3 another
// kind, or -1 with an error. The caller holds `kind`.
int logical_kind(PyObject* kind) { return kind_index(kind, {K_AND, K_OR, K_XOR}); }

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
    int which = kind_index(kind.get(), {fl.first, fl.second});
    if (which < 0) return nullptr;
    if (which == 0) return PyObject_RichCompare(lc.get(), rc.get(), fl.first_op);
    if (which == 1) return PyObject_RichCompare(lc.get(), rc.get(), fl.second_op);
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
    int which = kind_index(kind, {fl.first, fl.second});
    if (which < 0) return nullptr;
    Ref op = Ref::steal(which == 0   ? PyUnicode_FromString(fl.first_text)
                        : which == 1 ? PyUnicode_FromString(fl.second_text)
                                     : PyObject_Str(kind));
    if (!op) return nullptr;
    return PyUnicode_FromFormat("(%S %U %S)", left, op.get(), right);
}

PyObject* ConstraintCondition_str(PyObject* self) { return compare_str(constraint_flavour, self); }
PyObject* OtherConstraintCondition_str(PyObject* self) { return compare_str(other_flavour, self); }

int CompareCondition_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* const names[] = {"left", "right", nullptr};
    static const kvx::Params p{"CompareCondition", names, 2, 2, 0};
    return init_fields<2>(p, self, args, kwargs);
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

PyObject* compare_extract_expr(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
    PyObject* check;
    if (!kvx::parse_args(kExtractExprParams, args, nargs, kwnames, &check)) return nullptr;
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

// The methods of a comparison class whose hook is `Hook`.
#define COMPARE_METHODS(Hook)                                                                 \
    {                                                                                         \
        OPERATOR_HOOK_METHOD(Hook),                                                           \
            {"extract_expr", FASTKW(compare_extract_expr), METH_FASTCALL | METH_KEYWORDS,     \
             "extract_expr(check): matching expression nodes of both sides."},                \
            END_METHODS,                                                                      \
    }
PyMethodDef ConstraintCondition_methods[] = COMPARE_METHODS(constraint_subst);
PyMethodDef OtherConstraintCondition_methods[] = COMPARE_METHODS(other_subst);

PyMemberDef CompareCondition_members[] = {
    FIELD("left", F_LEFT),
    FIELD("right", F_RIGHT),
    NODE_OFFSET_MEMBERS,
    END_MEMBERS,
};
PyMemberDef KindCompare_members[] = {
    FIELD("kind", F_CMP_KIND),
    END_MEMBERS,
};

PyType_Slot CompareCondition_slots[] = {
    // No hook of its own: the base's (not implemented) stays.
    {Py_tp_new, (void*)op_node_new<nullptr, nullptr, true>},
    {Py_tp_init, (void*)CompareCondition_init},
    NODE_GC_SLOTS(2),
    {Py_tp_members, CompareCondition_members},
    {Py_tp_getset, node_getset},
    {Py_tp_doc, (void*)"CompareCondition(left, right): common base of the comparisons."},
    {0, nullptr},
};
PyType_Spec CompareCondition_spec = {
    "kalvex_transpiler.core.substitute.substitutable_expr.conditions.CompareCondition",
    (int)sizeof(CompareObject), 0, NODE_TYPE_FLAGS, CompareCondition_slots};

PyType_Slot ConstraintCondition_slots[] = {
    {Py_tp_new, (void*)op_node_new<&ConstraintCondition_Type, constraint_subst, true>},
    {Py_tp_init, (void*)ConstraintCondition_init},
    NODE_GC_SLOTS(3),
    {Py_tp_str, (void*)ConstraintCondition_str},
    {Py_tp_methods, ConstraintCondition_methods},
    {Py_tp_members, KindCompare_members},
    {Py_tp_doc, (void*)"ConstraintCondition(left, right, kind): equality or less-or-equal."},
    {0, nullptr},
};
PyType_Spec ConstraintCondition_spec = {
    "kalvex_transpiler.core.substitute.substitutable_expr.conditions.ConstraintCondition",
    (int)sizeof(KindCompareObject), 0, NODE_TYPE_FLAGS, ConstraintCondition_slots};

PyType_Slot OtherConstraintCondition_slots[] = {
    {Py_tp_new, (void*)op_node_new<&OtherConstraintCondition_Type, other_subst, true>},
    {Py_tp_init, (void*)OtherConstraintCondition_init},
    NODE_GC_SLOTS(3),
    {Py_tp_str, (void*)OtherConstraintCondition_str},
    {Py_tp_methods, OtherConstraintCondition_methods},
    {Py_tp_members, KindCompare_members},
    {Py_tp_doc, (void*)"OtherConstraintCondition(left, right, kind): inequality or less-than."},
    {0, nullptr},
};
PyType_Spec OtherConstraintCondition_spec = {
    "kalvex_transpiler.core.substitute.substitutable_expr.conditions.OtherConstraintCondition",
    (int)sizeof(KindCompareObject), 0, NODE_TYPE_FLAGS, OtherConstraintCondition_slots};

// ---------------------------------------------------------------------------
// Logical combination
// ---------------------------------------------------------------------------
PyObject* condop_subst(PyObject* self, PyObject* var_map, PyObject* iv) {
    RecursionGuard guard(" while substituting");
    if (!guard.ok) return nullptr;
    PyObject* kind_b = field(self, F_OP_KIND, "kind");
    if (!kind_b) return nullptr;
    Ref kind = Ref::borrow(kind_b);
    int which = logical_kind(kind.get());
    if (which < 0) return nullptr;
    if (which == 3) return raise_subst("Unknown ConditionOperatorKind");

    PyObject* terms_b = field(self, F_TERMS, "terms");
    if (!terms_b) return nullptr;
    Ref terms = Ref::borrow(terms_b);
    Ref it = Ref::steal(PyObject_GetIter(terms.get()));
    if (!it) return nullptr;

    if (which == 2) {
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

    const bool want = which == 1;  // OR stops at the first true, AND at the first false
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

int ConditionOperator_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* const names[] = {"terms", "kind", nullptr};
    static const kvx::Params p{"ConditionOperator", names, 2, 2, 0};
    return init_fields<2>(p, self, args, kwargs, "terms");
}

PyObject* ConditionOperator_extract_expr(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                         PyObject* kwnames) {
    PyObject* check;
    if (!kvx::parse_args(kExtractExprParams, args, nargs, kwnames, &check)) return nullptr;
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
    int which = logical_kind(kind);
    if (which < 0) return nullptr;
    const char* words[3] = {"AND", "OR", "XOR"};
    Ref word = Ref::steal(which < 3 ? PyUnicode_FromString(words[which]) : PyObject_Str(kind));
    if (!word) return nullptr;
    Ref sep = Ref::steal(PyUnicode_FromFormat(" %U ", word.get()));
    if (!sep) return nullptr;
    Ref body = join_texts(terms, sep.get());
    if (!body) return nullptr;
    return PyUnicode_FromFormat("(%U)", body.get());
}

PyMethodDef ConditionOperator_methods[] = {
    OPERATOR_HOOK_METHOD(condop_subst),
    {"extract_expr", FASTKW(ConditionOperator_extract_expr), METH_FASTCALL | METH_KEYWORDS,
     "extract_expr(check): matching expression nodes of the terms."},
    END_METHODS,
};

PyMemberDef ConditionOperator_members[] = {
    FIELD("terms", F_TERMS),
    FIELD("kind", F_OP_KIND),
    NODE_OFFSET_MEMBERS,
    END_MEMBERS,
};

PyType_Slot ConditionOperator_slots[] = {
    {Py_tp_new, (void*)op_node_new<&ConditionOperator_Type, condop_subst, true>},
    {Py_tp_init, (void*)ConditionOperator_init},
    NODE_GC_SLOTS(2),
    {Py_tp_str, (void*)ConditionOperator_str},
    {Py_tp_methods, ConditionOperator_methods},
    {Py_tp_members, ConditionOperator_members},
    {Py_tp_getset, node_getset},
    {Py_tp_doc, (void*)"ConditionOperator(terms, kind): AND, OR or XOR of conditions."},
    {0, nullptr},
};
PyType_Spec ConditionOperator_spec = {
    "kalvex_transpiler.core.substitute.substitutable_expr.conditions.ConditionOperator",
    (int)sizeof(ConditionOperatorObject), 0, NODE_TYPE_FLAGS, ConditionOperator_slots};

// ---------------------------------------------------------------------------
// Module
// ---------------------------------------------------------------------------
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
    if (!add_kind_enum(m, kModName, "ConstraintKind", {"EQUAL", "LESSTHANEQUAL"},
                       {&constraint_flavour.first, &constraint_flavour.second}) ||
        !add_kind_enum(m, kModName, "OtherConstraintKind", {"NOTEQUAL", "LESSTHAN"},
                       {&other_flavour.first, &other_flavour.second}))
        return -1;
    if (!add_type(m, &ConstraintCondition_spec, CompareCondition_Type, "ConstraintCondition",
                  &ConstraintCondition_Type) ||
        !add_type(m, &OtherConstraintCondition_spec, CompareCondition_Type,
                  "OtherConstraintCondition", &OtherConstraintCondition_Type))
        return -1;
    if (!add_kind_enum(m, kModName, "ConditionOperatorKind", {"AND", "OR", "XOR"},
                       {&K_AND, &K_OR, &K_XOR}))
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
