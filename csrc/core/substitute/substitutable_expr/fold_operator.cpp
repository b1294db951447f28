// kalvex_transpiler.core.substitute.substitutable_expr.fold_operator:
// FoldOpeKind and FoldOperator, the sum or product of an operand over the
// values of an index element that a condition admits.
//
// This is the innermost loop of every large model: the values are iterated in
// C, the element is bound with one dict store per value, the condition and the
// operand are evaluated through the node C API (TrueCondition is not evaluated
// at all: it admits every value and has no effects), and the results are folded
// into the accumulator through the polynomial C API.
#include "core/substitute/substitutable_expr/operator_support.h"

using kvx::Ref;
using namespace kvx_ops;

namespace {

constexpr const char* kModName = "kalvex_transpiler.core.substitute.substitutable_expr.fold_operator";

enum { F_INDEX = 0, F_CONDITION = 1, F_OPERAND = 2, F_KIND = 3, NFIELDS = 4 };
using FoldObject = NodeObject<NFIELDS>;

PyTypeObject* FoldOperator_Type = nullptr;
PyObject* K_SUM = nullptr;
PyObject* K_PROD = nullptr;
PyObject* s_get_index_values = nullptr;
PyObject* s_indices = nullptr;
PyObject* int_zero = nullptr;
PyObject* int_one = nullptr;

// instance_values.indices[name] = value.
inline int bind_value(PyObject* iv, PyObject* name, PyObject* value) {
    Ref indices;
    if (Py_TYPE(iv) == g.iv->type && reinterpret_cast<KvxInstanceValuesObject*>(iv)->indices) {
        indices = Ref::borrow(reinterpret_cast<KvxInstanceValuesObject*>(iv)->indices);
    } else {
        indices = Ref::steal(PyObject_GetAttr(iv, s_indices));
        if (!indices) return -1;
    }
    if (PyDict_CheckExact(indices.get())) return PyDict_SetItem(indices.get(), name, value);
    return PyObject_SetItem(indices.get(), name, value);
}

PyObject* fold_subst(PyObject* self, PyObject* var_map, PyObject* iv) {
    RecursionGuard guard(" while substituting");
    if (!guard.ok) return nullptr;
    PyObject* index_b = field(self, F_INDEX, "index");
    if (!index_b) return nullptr;
    Ref index = Ref::borrow(index_b);

    // 1. The element's values, asked once.
    Ref values = Ref::steal(
        PyObject_CallMethodObjArgs(index.get(), s_get_index_values, var_map, iv, nullptr));
    if (!values) return nullptr;

    // 2. The accumulator; 3. the kind.
    PyObject* kind_b = field(self, F_KIND, "kind");
    if (!kind_b) return nullptr;
    Ref kind = Ref::borrow(kind_b);
    int is_prod = kind_eq(kind.get(), K_PROD);
    if (is_prod < 0) return nullptr;
    Ref acc = Ref::steal(g.subs->make_constant(is_prod ? int_one : int_zero));
    if (!acc) return nullptr;
    int is_sum = kind_eq(kind.get(), K_SUM);
    if (is_sum < 0) return nullptr;
    if (!is_sum && !is_prod) return acc.release();

    PyObject* condition_b = field(self, F_CONDITION, "condition");
    if (!condition_b) return nullptr;
    Ref condition = Ref::borrow(condition_b);
    PyObject* operand_b = field(self, F_OPERAND, "operand");
    if (!operand_b) return nullptr;
    Ref operand = Ref::borrow(operand_b);
    const bool always = Py_TYPE(condition.get()) == g.node->true_cond_type;
    const bool fast_acc = Py_TYPE(acc.get()) == g.subs->type;
    int (*combine)(PyObject*, PyObject*) = is_sum ? g.subs->add : g.subs->mul;

    // 4. Every value in turn.
    Ref it = Ref::steal(PyObject_GetIter(values.get()));
    if (!it) return nullptr;
    Ref name;
    while (true) {
        Ref value = Ref::steal(PyIter_Next(it.get()));
        if (!value) {
            if (PyErr_Occurred()) return nullptr;
            break;
        }
        if (!name) {
            name = Ref::steal(PyObject_GetAttr(index.get(), g.s_name));
            if (!name) return nullptr;
        }
        if (bind_value(iv, name.get(), value.get()) < 0) return nullptr;
        if (!always) {
            Ref admitted = Ref::steal(g.node->substitute_cond(condition.get(), var_map, iv));
            if (!admitted) return nullptr;
            int t = PyObject_IsTrue(admitted.get());
            if (t < 0) return nullptr;
            if (!t) continue;
        }
        Ref res = Ref::steal(g.node->substitute_expr(operand.get(), var_map, iv));
        if (!res) return nullptr;
        int rc = fast_acc ? combine(acc.get(), res.get())
                          : (is_sum ? poly_add(acc.get(), res.get()) : poly_mul(acc.get(), res.get()));
        if (rc < 0) return nullptr;
    }
    return acc.release();
}

PyObject* FoldOperator_new(PyTypeObject* type, PyObject*, PyObject*) {
    return node_new(type, g.node->expr_type, FoldOperator_Type, fold_subst);
}

int FoldOperator_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* const names[] = {"index", "condition", "operand", "kind", nullptr};
    static const kvx::Params p{"FoldOperator", names, 4, 4, 0};
    PyObject* a[4];
    if (!kvx::parse_tuple_args(p, args, kwargs, a)) return -1;
    for (int i = 0; i < 4; ++i) set_field(self, i, a[i]);
    return 0;
}

PyObject* FoldOperator_substitute(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
    static const kvx::Params p{"_substitute", kSubstNames, 2, 2, 0};
    PyObject* a[2];
    if (!kvx::parse_args(p, args, nargs, kwnames, a)) return nullptr;
    return fold_subst(self, a[0], a[1]);
}

PyObject* FoldOperator_extract(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
    static const kvx::Params p{"extract", kCheckNames, 1, 1, 0};
    PyObject* check;
    if (!kvx::parse_args(p, args, nargs, kwnames, &check)) return nullptr;
    RecursionGuard guard(" while extracting");
    if (!guard.ok) return nullptr;
    Ref out = extract_self(self, check);
    if (!out) return nullptr;
    PyObject* index = field(self, F_INDEX, "index");
    if (!index || !extend_by(out.get(), Ref::borrow(index).get(), g.s_extract, check))
        return nullptr;
    PyObject* condition = field(self, F_CONDITION, "condition");
    if (!condition ||
        !extend_by(out.get(), Ref::borrow(condition).get(), g.s_extract_expr, check))
        return nullptr;
    PyObject* operand = field(self, F_OPERAND, "operand");
    if (!operand || !extend_by(out.get(), Ref::borrow(operand).get(), g.s_extract, check))
        return nullptr;
    return out.release();
}

PyObject* FoldOperator_str(PyObject* self) {
    PyObject* index = field(self, F_INDEX, "index");
    if (!index) return nullptr;
    PyObject* operand = field(self, F_OPERAND, "operand");
    if (!operand) return nullptr;
    PyObject* kind = field(self, F_KIND, "kind");
    if (!kind) return nullptr;
    Ref k1 = Ref::borrow(index), k2 = Ref::borrow(operand), k3 = Ref::borrow(kind);
    Ref lower = kind_name_lower(kind);
    if (!lower) return nullptr;
    return PyUnicode_FromFormat("%U_{%S}(%S)", lower.get(), index, operand);
}

PyMethodDef FoldOperator_methods[] = {
    {"_substitute", (PyCFunction)(void (*)(void))FoldOperator_substitute,
     METH_FASTCALL | METH_KEYWORDS, "_substitute(var_map, instance_values)"},
    {"extract", (PyCFunction)(void (*)(void))FoldOperator_extract, METH_FASTCALL | METH_KEYWORDS,
     "extract(check): matching nodes of the subtree, pre-order."},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef FoldOperator_members[] = {
    {"index", T_OBJECT_EX, field_offset(F_INDEX), 0, nullptr},
    {"condition", T_OBJECT_EX, field_offset(F_CONDITION), 0, nullptr},
    {"operand", T_OBJECT_EX, field_offset(F_OPERAND), 0, nullptr},
    {"kind", T_OBJECT_EX, field_offset(F_KIND), 0, nullptr},
    {"__dictoffset__", T_PYSSIZET, dict_offset(), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, weaklist_offset(), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot FoldOperator_slots[] = {
    {Py_tp_new, (void*)FoldOperator_new},
    {Py_tp_init, (void*)FoldOperator_init},
    {Py_tp_dealloc, (void*)node_dealloc<NFIELDS>},
    {Py_tp_traverse, (void*)node_traverse<NFIELDS>},
    {Py_tp_clear, (void*)node_clear<NFIELDS>},
    {Py_tp_str, (void*)FoldOperator_str},
    {Py_tp_methods, FoldOperator_methods},
    {Py_tp_members, FoldOperator_members},
    {Py_tp_getset, node_getset},
    {Py_tp_doc, (void*)"FoldOperator(index, condition, operand, kind): sum or product over an element."},
    {0, nullptr},
};

PyType_Spec FoldOperator_spec = {
    "kalvex_transpiler.core.substitute.substitutable_expr.fold_operator.FoldOperator",
    (int)sizeof(FoldObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    FoldOperator_slots};

int module_exec(PyObject* m) {
    if (!bind_names()) return -1;
    if (!bind_expression()) return -1;
    if (!kvx::import_module("kalvex_transpiler.core.substitute.substitutable_expr.variable"))
        return -1;
    if (!bind_exceptions() || !bind_substituted_form() || !bind_variable_map() ||
        !bind_instance_values())
        return -1;
    if (!check_base_layout(g.node->expr_type)) return -1;
    s_get_index_values = kvx::intern("get_index_values");
    s_indices = kvx::intern("indices");
    if (!s_get_index_values || !s_indices) return -1;
    if (!int_zero) int_zero = PyLong_FromLong(0);
    if (!int_one) int_one = PyLong_FromLong(1);
    if (!int_zero || !int_one) return -1;

    Ref kind = kvx::make_enum("FoldOpeKind", kModName, {"SUM", "PROD"});
    if (!kind) return -1;
    PyObject* sum_m = PyObject_GetAttrString(kind.get(), "SUM");
    if (!sum_m) return -1;
    Py_XSETREF(K_SUM, sum_m);
    PyObject* prod_m = PyObject_GetAttrString(kind.get(), "PROD");
    if (!prod_m) return -1;
    Py_XSETREF(K_PROD, prod_m);
    if (!kvx::module_add(m, "FoldOpeKind", kind.get())) return -1;

    Ref type = make_type(m, &FoldOperator_spec, g.node->expr_type);
    if (!type) return -1;
    Py_XSETREF(FoldOperator_Type, (PyTypeObject*)type.newref());
    if (!kvx::module_add(m, "FoldOperator", type.get())) return -1;
    return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, (void*)module_exec},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "fold_operator",
    "Sums and products of an expression over the values of an index element.", 0, nullptr,
    module_slots, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_fold_operator(void) { return PyModuleDef_Init(&module_def); }
