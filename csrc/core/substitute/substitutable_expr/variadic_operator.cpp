// kalvex_transpiler.core.substitute.substitutable_expr.variadic_operator:
// MultipleOpeKind and MultipleOperator, the sum, product, maximum and minimum
// of a list of operand expressions.
#include "core/substitute/substitutable_expr/operator_support.h"

#include <algorithm>
#include <vector>

using kvx::Ref;
using namespace kvx_ops;

namespace {

constexpr const char* kModName = "kalvex_transpiler.core.substitute.substitutable_expr.variadic_operator";

enum { F_OPERANDS = kMultipleOperands, F_KIND = kMultipleKind, NFIELDS = 2 };
using MultipleObject = NodeObject<NFIELDS>;

PyTypeObject* MultipleOperator_Type = nullptr;
PyObject* K_ADD = nullptr;
PyObject* K_MUL = nullptr;
PyObject* K_MAX = nullptr;
PyObject* K_MIN = nullptr;
PyObject* builtin_sum = nullptr;
enum { IS_ADD = 0, IS_MUL = 1, IS_MAX = 2, IS_MIN = 3, IS_OTHER = 4 };


// ---------------------------------------------------------------------------
// Substitution
// ---------------------------------------------------------------------------
// Substitutes every operand in order; `results` receives the new references.
bool substitute_operands(PyObject* operands, PyObject* var_map, PyObject* iv, Results& results) {
    if (PyList_CheckExact(operands)) {
        // Read by index with a strong reference: an operand may run code that
        // changes the list.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(operands); ++i) {
            Ref child = Ref::borrow(PyList_GET_ITEM(operands, i));
            Ref res = Ref::steal(g.node->substitute_expr(child.get(), var_map, iv));
            if (!res) return false;
            results.push_back(std::move(res));
        }
        return true;
    }
    Ref it = Ref::steal(PyObject_GetIter(operands));
    if (!it) return false;
    while (true) {
        Ref child = Ref::steal(PyIter_Next(it.get()));
        if (!child) break;
        Ref res = Ref::steal(g.node->substitute_expr(child.get(), var_map, iv));
        if (!res) return false;
        results.push_back(std::move(res));
    }
    return !PyErr_Occurred();
}

MultipleKinds kinds() { return {K_ADD, K_MUL, K_MAX, K_MIN}; }

// The polynomial of a product of leaves formed natively (see
// operator_support.h).
PyObject* leaf_product_poly(const NativeProduct& np) {
    Ref coeff = Ref::steal(PyDict_New());
    if (!coeff) return nullptr;
    if (!np.replayed) {
        const Monomial& m = np.mono;
        if (!m.empty) {
            Ref key = Ref::steal(monomial_key(m));
            if (!key || PyDict_SetItem(coeff.get(), key.get(), m.value.get()) < 0) return nullptr;
        }
        return g.subs->make(coeff.get(), m.constant.get(), m.order.get());
    }
    const Product& acc = np.replayed->result();
    for (int j = 0; j < acc.nterms; ++j) {
        const Term& t = acc.terms[j];
        Ref key = Ref::steal(term_key(t));
        if (!key) return nullptr;
        if (PyDict_SetItem(coeff.get(), key.get(), t.value.get()) < 0) return nullptr;
    }
    return g.subs->make(coeff.get(), acc.constant.get(), acc.order.get());
}

// A product whose operands are all leaves: they are read natively and
// multiplied without polynomials where that applies. 1 with *res set; 0 when
// the shortcut does not apply (nothing done); -1 with an error set.
int leaf_product(PyObject* self, PyObject* operands, PyObject* var_map, PyObject* iv, Ref* res) {
    Operands ops;
    int rc = substitute_leaf_operands(operands, var_map, iv, ops);
    if (rc <= 0) return rc;
    if (slot(self, F_KIND) == K_MUL) {
        NativeProduct np;
        rc = native_product(ops, np);
        if (rc < 0) return -1;
        *res = Ref::steal(rc ? leaf_product_poly(np) : poly_product(ops));
        return *res ? 1 : -1;
    }
    // An operand changed the kind: combine as the general path does.
    Results results;
    if (!operand_polys(ops, results)) return -1;
    *res = Ref::steal(combine_multiple(self, results, kinds()));
    return *res ? 1 : -1;
}

// Whether `operands` (an exact list) are 2 to kMaxLeaves exact Numbers
// holding plain constants, which constants_only multiplies (reading a
// Number's value runs nothing).
bool numbers_only(PyObject* operands) {
    const Py_ssize_t n = PyList_GET_SIZE(operands);
    if (n < 2 || n > kMaxLeaves) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* node = PyList_GET_ITEM(operands, i);
        if (Py_TYPE(node) != g.node->number_type) return false;
        PyObject* v = slot(node, 0);
        if (!v || !plain_constant(v)) return false;
    }
    return true;
}

// The product of numbers_only operands as leaf_product forms it without its
// general reads: the values read at the level the leaves' reads enter, then
// multiplied as constants_only multiplies them. 1 with *c set, -1 with an
// error set.
int numbers_product(PyObject* operands, Ref* c) {
    if (!kvx::enter_recursion(" while substituting an expression", kvx::Stack::checked_above))
        return -1;
    Operands ops;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(operands); ++i) {
        Operand& op = ops.emplace_back();
        op.kind = Operand::kConstant;
        op.value = Ref::borrow(slot(PyList_GET_ITEM(operands, i), 0));
    }
    kvx::leave_recursion();
    Monomial m;
    const int rc = constants_only(ops, m);
    if (rc <= 0) {
        if (rc == 0) PyErr_SetString(PyExc_SystemError, "a product of numbers declined");
        return -1;
    }
    *c = std::move(m.constant);
    return 1;
}

// A sum's operand that is a product of numbers only (a constraint's left -
// right is left + (-1) * right), substituted as api_substitute substitutes
// it: the node's level and its hook's, the product, and an error chained to
// the node as there. Its constant comes back as it is, for the sum to add it
// as it adds that product's polynomial (no term, order 0) without one being
// made. 1 with *c set; 0 where the operand is no such product (nothing
// done); -1 with an error set.
int number_operand(PyObject* child, Ref* c) {
    if (Py_TYPE(child) != MultipleOperator_Type ||
        reinterpret_cast<KvxNodeObject*>(child)->fast_type != MultipleOperator_Type ||
        slot(child, F_KIND) != K_MUL)
        return 0;
    PyObject* operands = slot(child, F_OPERANDS);
    if (!operands || !PyList_CheckExact(operands) || !numbers_only(operands)) return 0;
    int rc = -1;
    if (kvx::enter_recursion(" while substituting an expression")) {
        if (kvx::enter_recursion(" while substituting", kvx::Stack::checked_above)) {
            rc = numbers_product(operands, c);
            kvx::leave_recursion();
        }
        kvx::leave_recursion();
        if (rc < 0) chain_node_error(child, g.node->substitute_error, g.node->substitute_error);
    }
    return rc;
}

// A sum over an exact operand list: as substitute_operands then
// combine_multiple, with the products of numbers only among the operands
// added as their constants (see number_operand).
PyObject* sum_subst(PyObject* self, PyObject* operands, PyObject* var_map, PyObject* iv) {
    Results results;
    SmallList<Ref, 4> constants;  // beside each result: the constant it stands for, or none
    // Read by index with a strong reference: an operand may run code that
    // changes the list.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(operands); ++i) {
        Ref child = Ref::borrow(PyList_GET_ITEM(operands, i));
        Ref c;
        int rc = number_operand(child.get(), &c);
        if (rc < 0) return nullptr;
        Ref res;
        if (rc == 0) {
            res = Ref::steal(g.node->substitute_expr(child.get(), var_map, iv));
            if (!res) return nullptr;
        }
        results.push_back(std::move(res));
        constants.push_back(std::move(c));
    }
    // The kind, read after the operands as combine_multiple reads it: a sum
    // still, over an exact polynomial first, adds the constants in place;
    // anything else is given their polynomials.
    auto made = [&](size_t i) {
        if (!results[i]) results[i] = Ref::steal(g.subs->make_constant(constants[i].get()));
        return bool(results[i]);
    };
    if (!results.empty() && !made(0)) return nullptr;
    if (slot(self, F_KIND) != K_ADD || results.empty() ||
        Py_TYPE(results[0].get()) != g.subs->type) {
        for (size_t i = 1; i < results.size(); ++i)
            if (!made(i)) return nullptr;
        return combine_multiple(self, results, kinds());
    }
    PyObject* acc = results[0].get();
    for (size_t i = 1; i < results.size(); ++i) {
        // add_items with no term is `add` of that constant's polynomial, step by step
        int rc = results[i] ? poly_add(acc, results[i].get())
                            : g.subs->add_items(acc, 0, nullptr, nullptr, constants[i].get(),
                                                kvx::int_object(0));
        if (rc < 0) return nullptr;
    }
    return results[0].release();
}

// A product of numbers only, as leaf_product forms it (see numbers_product).
// 1 with *res set; 0 where that does not apply (nothing done); -1 with an
// error set.
int number_product(PyObject* operands, Ref* res) {
    if (!numbers_only(operands)) return 0;
    Ref c;
    if (numbers_product(operands, &c) < 0) return -1;
    *res = Ref::steal(g.subs->make_constant(c.get()));
    return *res ? 1 : -1;
}

PyObject* multiple_subst(PyObject* self, PyObject* var_map, PyObject* iv) {
    RecursionGuard guard(" while substituting", kvx::Stack::checked_above);
    if (!guard.ok) return nullptr;
    PyObject* operands_b = field(self, F_OPERANDS, "operands");
    if (!operands_b) return nullptr;
    Ref operands = Ref::borrow(operands_b);
    if (slot(self, F_KIND) == K_MUL && PyList_CheckExact(operands.get())) {
        Ref res;
        int rc = number_product(operands.get(), &res);
        if (rc == 0) rc = leaf_product(self, operands.get(), var_map, iv, &res);
        if (rc < 0) return nullptr;
        if (rc > 0) return res.release();
    }
    if (slot(self, F_KIND) == K_ADD && PyList_CheckExact(operands.get()))
        return sum_subst(self, operands.get(), var_map, iv);
    Results results;
    if (!substitute_operands(operands.get(), var_map, iv, results)) return nullptr;
    return combine_multiple(self, results, kinds());
}

// ---------------------------------------------------------------------------
// Python-visible operations
// ---------------------------------------------------------------------------
int MultipleOperator_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* const names[] = {"operands", "kind", nullptr};
    static const kvx::Params p{"MultipleOperator", names, 2, 2, 0};
    return init_fields<NFIELDS>(p, self, args, kwargs, "operands");
}

int MultipleOperator_extract(PyObject* self, PyObject* check, PyObject* out) {
    return extract_with(self, check, out, [self](PyObject* out, PyObject* check) {
        PyObject* operands_b = field(self, F_OPERANDS, "operands");
        if (!operands_b) return false;
        Ref operands = Ref::borrow(operands_b);
        Ref it = Ref::steal(PyObject_GetIter(operands.get()));
        if (!it) return false;
        while (true) {
            Ref child = Ref::steal(PyIter_Next(it.get()));
            if (!child) break;
            if (!extend_by(out, child.get(), KVX_EXTRACT, check)) return false;
        }
        return !PyErr_Occurred();
    });
}

PyObject* MultipleOperator_operation(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) {
    static const char* const names[] = {"values", nullptr};
    static const kvx::Params p{"operation", names, 1, 1, 0};
    PyObject* values;
    if (!kvx::parse_args(p, args, nargs, kwnames, &values)) return nullptr;
    if (!kvx::check_arg_exact(values, &PyList_Type, "values")) return nullptr;
    PyObject* kind = field(self, F_KIND, "kind");
    if (!kind) return nullptr;
    Ref kind_ref = Ref::borrow(kind);
    int which = kind_index(kind, {K_ADD, K_MUL});
    if (which < 0) return nullptr;
    if (which == IS_ADD) return PyObject_CallOneArg(builtin_sum, values);
    if (which == IS_MUL) {
        Ref prod = Ref::steal(PyLong_FromLong(1));
        if (!prod) return nullptr;
        Ref keep = Ref::borrow(values);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values); ++i) {
            Ref v = Ref::borrow(PyList_GET_ITEM(values, i));
            prod = Ref::steal(PyNumber_Multiply(prod.get(), v.get()));
            if (!prod) return nullptr;
        }
        return prod.release();
    }
    PyErr_SetNone(PyExc_NotImplementedError);
    return nullptr;
}

PyObject* MultipleOperator_str(PyObject* self) {
    if (!str_stack_ok()) return nullptr;
    PyObject* operands = field(self, F_OPERANDS, "operands");
    if (!operands) return nullptr;
    PyObject* kind = field(self, F_KIND, "kind");
    if (!kind) return nullptr;
    Ref keep_ops = Ref::borrow(operands), keep_kind = Ref::borrow(kind);
    int which = kind_index(kind, {K_ADD, K_MUL});
    if (which < 0) return nullptr;
    if (which == IS_ADD || which == IS_MUL) {
        Ref body = join_texts(operands, which == IS_ADD ? "+" : "*");
        if (!body) return nullptr;
        return PyUnicode_FromFormat("(%U)", body.get());
    }
    Ref name = kind_name(kind);
    if (!name) return nullptr;
    Ref body = join_texts(operands, ", ");
    if (!body) return nullptr;
    return PyUnicode_FromFormat("%U(%U)", name.get(), body.get());
}

PyMethodDef MultipleOperator_methods[] = {
    {"operation", KVX_FASTCALL(MultipleOperator_operation), METH_FASTCALL | METH_KEYWORDS,
     "operation(values): sum or product of plain numbers."},
    OPERATOR_HOOK_METHOD(multiple_subst),
    OPERATOR_EXTRACT_METHOD(MultipleOperator_extract),
    END_METHODS,
};

PyMemberDef MultipleOperator_members[] = {
    FIELD("operands", F_OPERANDS),
    FIELD("kind", F_KIND),
    NODE_OFFSET_MEMBERS,
    END_MEMBERS,
};

PyType_Slot MultipleOperator_slots[] = {
    {Py_tp_new, (void*)op_node_new<&MultipleOperator_Type, multiple_subst>},
    {Py_tp_init, (void*)MultipleOperator_init},
    NODE_GC_SLOTS(NFIELDS),
    {Py_tp_str, (void*)MultipleOperator_str},
    {Py_tp_methods, MultipleOperator_methods},
    {Py_tp_members, MultipleOperator_members},
    {Py_tp_getset, node_getset},
    {Py_tp_doc, (void*)"MultipleOperator(operands, kind): sum, product, maximum or minimum."},
    {0, nullptr},
};

PyType_Spec MultipleOperator_spec = {
    "kalvex_transpiler.core.substitute.substitutable_expr.variadic_operator.MultipleOperator",
    (int)sizeof(MultipleObject), 0, NODE_TYPE_FLAGS, MultipleOperator_slots};

int module_exec(PyObject* m) {
    if (!bind_numeric_operator() || !bind_attr(&builtin_sum, "builtins", "sum")) return -1;

    if (!add_kind_enum(m, kModName, "MultipleOpeKind", {"ADD", "MUL", "MAX", "MIN"},
                       {&K_ADD, &K_MUL, &K_MAX, &K_MIN}) ||
        !add_type(m, &MultipleOperator_spec, g.node->expr_type, "MultipleOperator",
                  &MultipleOperator_Type) ||
        g.node->register_extract(MultipleOperator_Type, KVX_EXTRACT, MultipleOperator_extract) < 0)
        return -1;
    return 0;
}

}  // namespace

KVX_MODULE(variadic_operator,
           "Sum, product, maximum and minimum of a list of expressions.",
           module_exec)
