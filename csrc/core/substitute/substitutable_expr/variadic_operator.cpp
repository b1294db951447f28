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

enum { F_OPERANDS = 0, F_KIND = 1, NFIELDS = 2 };
using MultipleObject = NodeObject<NFIELDS>;

PyTypeObject* MultipleOperator_Type = nullptr;
PyObject* K_ADD = nullptr;
PyObject* K_MUL = nullptr;
PyObject* K_MAX = nullptr;
PyObject* K_MIN = nullptr;
PyObject* builtin_sum = nullptr;
enum { IS_ADD = 0, IS_MUL = 1, IS_MAX = 2, IS_MIN = 3, IS_OTHER = 4 };

// The kind of a MultipleOperator, IS_ADD .. IS_OTHER, or -1 with an error.
// The caller holds `kind`.
int kind_of(PyObject* kind) { return kind_index(kind, {K_ADD, K_MUL, K_MAX, K_MIN}); }

// ---------------------------------------------------------------------------
// Substitution
// ---------------------------------------------------------------------------
// The operands' results: a few inline (the common case of a product of two
// factors allocates nothing), the rest on the heap.
class Results {
public:
    void push_back(Ref r) {
        if (n_ < kInline)
            inline_[n_] = std::move(r);
        else
            more_.push_back(std::move(r));
        ++n_;
    }
    size_t size() const { return n_; }
    bool empty() const { return n_ == 0; }
    Ref& operator[](size_t i) { return i < kInline ? inline_[i] : more_[i - kInline]; }
    const Ref& operator[](size_t i) const { return i < kInline ? inline_[i] : more_[i - kInline]; }

private:
    static constexpr size_t kInline = 4;
    Ref inline_[kInline];
    std::vector<Ref> more_;
    size_t n_ = 0;
};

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

// max()/min() of the constants, scanning in order: a later constant replaces
// the choice only when it compares greater (resp. less).
PyObject* extreme_constant(const Results& results, int op) {
    Ref best;
    for (size_t i = 0; i < results.size(); ++i) {
        Ref c = get_constant(results[i].get());
        if (!c) return nullptr;
        if (!best) {
            best = std::move(c);
            continue;
        }
        Ref cmp = Ref::steal(PyObject_RichCompare(c.get(), best.get(), op));
        if (!cmp) return nullptr;
        int t = PyObject_IsTrue(cmp.get());
        if (t < 0) return nullptr;
        if (t) best = std::move(c);
    }
    return g.subs->make_constant(best.get());
}

// The product of `operands` (an exact list) through leaves, or null: with an
// error set when the product rule itself failed (the general path would fail
// the same way at the same point), with none when the general path is to run.
PyObject* leaf_product(PyObject* operands, PyObject* var_map, PyObject* iv) {
    LeafProduct lp;
    if (eval_leaf_product(operands, var_map, iv, lp) <= 0) return nullptr;
    const Product& acc = lp.result();
    Ref coeff = Ref::steal(PyDict_New());
    if (!coeff) return nullptr;
    for (int j = 0; j < acc.nterms; ++j) {
        const Term& t = acc.terms[j];
        Ref key = Ref::steal(term_key(t));
        if (!key) return nullptr;
        if (PyDict_SetItem(coeff.get(), key.get(), t.value.get()) < 0) return nullptr;
    }
    return g.subs->make(coeff.get(), acc.constant.get(), acc.order.get());
}

PyObject* multiple_subst(PyObject* self, PyObject* var_map, PyObject* iv) {
    RecursionGuard guard(" while substituting");
    if (!guard.ok) return nullptr;
    PyObject* operands_b = field(self, F_OPERANDS, "operands");
    if (!operands_b) return nullptr;
    Ref operands = Ref::borrow(operands_b);
    PyObject* kind_now = slot(self, F_KIND);
    if (kind_now == K_MUL && PyList_CheckExact(operands.get())) {
        PyObject* res = leaf_product(operands.get(), var_map, iv);
        if (res || PyErr_Occurred()) return res;
    }
    Results results;
    if (!substitute_operands(operands.get(), var_map, iv, results)) return nullptr;

    PyObject* kind_b = field(self, F_KIND, "kind");
    if (!kind_b) return nullptr;
    Ref kind_ref = Ref::borrow(kind_b);
    int kind = kind_of(kind_ref.get());
    if (kind < 0) return nullptr;
    if (kind == IS_OTHER) return raise_subst("Unknown MultipleOpeKind");
    if (results.empty()) {
        // The empty product is 1; every other empty combination is 0.
        Ref empty = Ref::steal(PyLong_FromLong(kind == IS_MUL ? 1 : 0));
        return empty ? g.subs->make_constant(empty.get()) : nullptr;
    }
    if (kind == IS_MAX || kind == IS_MIN)
        return extreme_constant(results, kind == IS_MAX ? Py_GT : Py_LT);
    PyObject* acc = results[0].get();
    for (size_t i = 1; i < results.size(); ++i) {
        int rc = kind == IS_ADD ? poly_add(acc, results[i].get()) : poly_mul(acc, results[i].get());
        if (rc < 0) return nullptr;
    }
    return results[0].release();
}

// ---------------------------------------------------------------------------
// Python-visible operations
// ---------------------------------------------------------------------------
int MultipleOperator_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* const names[] = {"operands", "kind", nullptr};
    static const kvx::Params p{"MultipleOperator", names, 2, 2, 0};
    return init_fields<NFIELDS>(p, self, args, kwargs, "operands");
}

PyObject* MultipleOperator_extract(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
    return extract_with(self, args, nargs, kwnames, [self](PyObject* out, PyObject* check) {
        PyObject* operands_b = field(self, F_OPERANDS, "operands");
        if (!operands_b) return false;
        Ref operands = Ref::borrow(operands_b);
        Ref it = Ref::steal(PyObject_GetIter(operands.get()));
        if (!it) return false;
        while (true) {
            Ref child = Ref::steal(PyIter_Next(it.get()));
            if (!child) break;
            if (!extend_by(out, child.get(), g.s_extract, check)) return false;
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
    {"operation", FASTKW(MultipleOperator_operation), METH_FASTCALL | METH_KEYWORDS,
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
                  &MultipleOperator_Type))
        return -1;
    return 0;
}

}  // namespace

KVX_MODULE(variadic_operator,
           "Sum, product, maximum and minimum of a list of expressions.",
           module_exec)
