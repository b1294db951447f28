// Shared pieces of the operator and condition node modules (variadic_operator,
// monadic_operator, dyadic_operator, fold_operator, conditions), on top of
// node_support.h. Each of those modules includes this header once; everything
// here has internal linkage.
#pragma once

#include "core/substitute/substitutable_expr/node_support.h"
#include "core/substitute/substitutable_expr/numpy_scalars.h"
#include "core/instance_values_api.h"
#include "support/number.h"
#include "support/small_list.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <new>
#include <utility>
#include <vector>

#include "core/substitute/substitutable_expr/variable_api.h"

namespace kvx_ops {
namespace {

using kvx::Ref;
using namespace kvx_node;

// The field i of `self` (borrowed), or null with the interpreter's attribute
// error when it was deleted or never set.
inline PyObject* field(PyObject* self, int i, const char* name) {
    PyObject* v = slot(self, i);
    if (!v) {
        PyErr_Format(PyExc_AttributeError, "'%.200s' object has no attribute '%.400s'",
                     Py_TYPE(self)->tp_name, name);
    }
    return v;
}

// ---------------------------------------------------------------------------
// What every module binds at exec.
// ---------------------------------------------------------------------------
struct Bound {
    const KvxNodeAPI* node = nullptr;
    const KvxSubsExprAPI* subs = nullptr;
    const KvxInstanceValuesAPI* iv = nullptr;
    PyObject* substitute_error = nullptr;  // strong, kept for the process
    PyObject* empty_tuple = nullptr;
    PyObject* s_add = nullptr;  // interned names
    PyObject* s_mul = nullptr;
    PyObject* s_power = nullptr;
    PyObject* s_constant = nullptr;
    PyObject* s_name = nullptr;
    PyObject* s_lower = nullptr;
};

Bound g;

inline bool bind_names() {
    if (!kvx::intern_all({{&g.s_add, "add"},
                          {&g.s_mul, "mul"},
                          {&g.s_power, "power"},
                          {&g.s_constant, "constant"},
                          {&g.s_name, "name"},
                          {&g.s_lower, "lower"}}))
        return false;
    if (!g.empty_tuple) g.empty_tuple = PyTuple_New(0);
    return g.empty_tuple != nullptr;
}

// Imports steps shared by the node modules; each returns false with an error set.
inline bool bind_expression() {
    g.node = kvx_import_node_api();
    return g.node != nullptr;
}
inline bool bind_exceptions() {
    Ref err = kvx::import_attr("kalvex_transpiler.exceptions", "SubstituteError");
    if (!err) return false;
    Py_XDECREF(g.substitute_error);
    g.substitute_error = err.release();
    return true;
}
inline bool bind_substituted_form() {
    g.subs = kvx_import_subs_expr_api();
    return g.subs != nullptr;
}
inline bool bind_variable_map() {
    Ref vm = kvx::import_attr("kalvex_transpiler.core.variable_map", "VariableMap");
    return bool(vm);
}
inline bool bind_instance_values() {
    g.iv = kvx_import_instance_values_api();
    return g.iv != nullptr;
}

// Keeps attribute `attr` of module `dotted` in *slot for the process (read
// once; later calls find it there).
inline bool bind_attr(PyObject** slot, const char* dotted, const char* attr) {
    if (*slot) return true;
    Ref v = kvx::import_attr(dotted, attr);
    if (!v) return false;
    *slot = v.release();
    return true;
}

// The native bases must be exactly KvxNodeObject-sized for NodeObject to
// extend them.
inline bool check_base_layout(PyTypeObject* base) {
    if (base->tp_basicsize != (Py_ssize_t)sizeof(KvxNodeObject) || base->tp_itemsize != 0) {
        PyErr_Format(PyExc_ImportError, "unexpected instance layout of %.200s", base->tp_name);
        return false;
    }
    return true;
}

// The imports of an operator module over the numeric base, in their usual
// order; `after_expression` (if any) is imported right after `expression`.
inline bool bind_numeric_operator(const char* after_expression = nullptr) {
    if (!bind_names() || !bind_expression()) return false;
    if (after_expression && !kvx::import_module(after_expression)) return false;
    return bind_exceptions() && bind_substituted_form() && bind_variable_map() &&
           bind_instance_values() && check_base_layout(g.node->expr_type);
}

// Creates the class of `spec` over `base`, keeps it in `*type_slot` and adds
// it to module m as `name`.
inline bool add_type(PyObject* m, PyType_Spec* spec, PyTypeObject* base, const char* name,
                     PyTypeObject** type_slot) {
    Ref bases = Ref::steal(PyTuple_Pack(1, (PyObject*)base));
    if (!bases) return false;
    Ref type = Ref::steal(PyType_FromModuleAndSpec(m, spec, bases.get()));
    if (!type) return false;
    Py_XSETREF(*type_slot, (PyTypeObject*)type.newref());
    return kvx::module_add(m, name, type.get());
}

// Creates the enumeration `name` with `members`, keeps the members in `out`
// (one slot each, in order) and adds the enumeration to module m.
inline bool add_kind_enum(PyObject* m, const char* modname, const char* name,
                          std::initializer_list<const char*> members,
                          std::initializer_list<PyObject**> out) {
    Ref kind = kvx::make_enum(name, modname, members);
    if (!kind) return false;
    auto member_slot = out.begin();
    for (const char* member_name : members) {
        PyObject* member = PyObject_GetAttrString(kind.get(), member_name);
        if (!member) return false;
        PyObject** target = *member_slot++;
        Py_XSETREF(*target, member);
    }
    return kvx::module_add(m, name, kind.get());
}

// Allocates a node of `type` through the native base's tp_new (which takes no
// arguments) and installs the fast-path hook of `cls`.
inline PyObject* node_new(PyTypeObject* type, PyTypeObject* base, PyTypeObject* cls, KvxSubstFn hook) {
    PyObject* self;
    if (base->tp_new)
        self = base->tp_new(type, g.empty_tuple, nullptr);
    else
        self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    if (cls && hook) {
        auto* h = reinterpret_cast<KvxNodeObject*>(self);
        h->fast_type = cls;
        h->fast_subst = hook;
    }
    return self;
}

// tp_new of a class over the numeric base (or, with Condition, the condition
// base) whose fast hook is `Hook` of class `*Cls` (none: the base's stays).
template <PyTypeObject** Cls, KvxSubstFn Hook, bool Condition = false>
PyObject* op_node_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyTypeObject* base = Condition ? g.node->cond_type : g.node->expr_type;
    if constexpr (Cls == nullptr)
        return node_new(type, base, nullptr, nullptr);
    else
        return node_new(type, base, *Cls, Hook);
}

// ---------------------------------------------------------------------------
// Kinds and polynomials.
// ---------------------------------------------------------------------------
// The position of the first of `members` that `kind` equals (compared in
// order, as kind_eq does), `n` when it equals none, or -1 with an error. The
// caller holds `kind`: a comparison may run code.
inline int kind_index(PyObject* kind, PyObject* const* members, int n) {
    for (int i = 0; i < n; ++i) {
        int is = kind_eq(kind, members[i]);
        if (is < 0) return -1;
        if (is) return i;
    }
    return n;
}
inline int kind_index(PyObject* kind, std::initializer_list<PyObject*> members) {
    return kind_index(kind, members.begin(), (int)members.size());
}

// Member name of a kind for text forms; the kind's own text when it has no
// textual `name`.
inline Ref kind_name(PyObject* kind) {
    Ref name = Ref::steal(PyObject_GetAttr(kind, g.s_name));
    if (name && PyUnicode_Check(name.get())) return name;
    if (!name) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return Ref();
        PyErr_Clear();
    }
    return Ref::steal(PyObject_Str(kind));
}

// kind_name(kind).lower(), for the text forms that spell the kind in lower case.
inline Ref kind_name_lower(PyObject* kind) {
    Ref name = kind_name(kind);
    if (!name) return Ref();
    return Ref::steal(PyObject_CallMethodNoArgs(name.get(), g.s_lower));
}

// The `constant` of a substitution result.
inline Ref get_constant(PyObject* res) { return constant_of(g.subs, g.s_constant, res); }

// res.add(other) / res.mul(other) / res.power(exponent), in place; the result
// of a method call is dropped. 0 or -1.
inline int poly_add(PyObject* self, PyObject* other) {
    if (Py_TYPE(self) == g.subs->type) return g.subs->add(self, other);
    Ref r = Ref::steal(PyObject_CallMethodOneArg(self, g.s_add, other));
    return r ? 0 : -1;
}
inline int poly_mul(PyObject* self, PyObject* other) {
    if (Py_TYPE(self) == g.subs->type) return g.subs->mul(self, other);
    Ref r = Ref::steal(PyObject_CallMethodOneArg(self, g.s_mul, other));
    return r ? 0 : -1;
}
inline int poly_power(PyObject* self, PyObject* exponent) {
    if (Py_TYPE(self) == g.subs->type) return g.subs->power(self, exponent);
    Ref r = Ref::steal(PyObject_CallMethodOneArg(self, g.s_power, exponent));
    return r ? 0 : -1;
}

inline PyObject* raise_subst(const char* message) {
    PyErr_SetString(g.substitute_error, message);
    return nullptr;
}

// ---------------------------------------------------------------------------
// Operands' results and the variadic operator's combination.
// ---------------------------------------------------------------------------
using kvx::SmallList;

// The operands' results of an operator, in order.
using Results = SmallList<Ref, 4>;

// max()/min() of the constants, scanning in order: a later constant replaces
// the choice only when it compares greater (resp. less).
inline PyObject* extreme_constant(const Results& results, int op) {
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

// The fields of a MultipleOperator and the members of MultipleOpeKind.
enum { kMultipleOperands = 0, kMultipleKind = 1 };
struct MultipleKinds {
    PyObject* add = nullptr;
    PyObject* mul = nullptr;
    PyObject* max = nullptr;
    PyObject* min = nullptr;
};

// The rest of a MultipleOperator's substitution once its operands gave
// `results`: the kind is read now (an operand may have run code that changed
// it), then the results are combined by it.
inline PyObject* combine_multiple(PyObject* self, Results& results, const MultipleKinds& k) {
    PyObject* kind_b = field(self, kMultipleKind, "kind");
    if (!kind_b) return nullptr;
    Ref kind_ref = Ref::borrow(kind_b);
    enum { IS_ADD = 0, IS_MUL = 1, IS_MAX = 2, IS_MIN = 3, IS_OTHER = 4 };
    int kind = kind_index(kind_ref.get(), {k.add, k.mul, k.max, k.min});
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
// Searches and text forms.
// ---------------------------------------------------------------------------
// Joins str() of every item of `items` with the text `sep`, taken whole (any
// character, NUL and lone surrogates included). The items are walked with an
// iterator, holding each one while its text is taken: a text form may run code
// that changes the list.
inline Ref join_texts(PyObject* items, PyObject* sep) {
    Ref it = Ref::steal(PyObject_GetIter(items));
    if (!it) return Ref();
    Ref texts = Ref::steal(PyList_New(0));
    if (!texts) return Ref();
    while (true) {
        Ref item = Ref::steal(PyIter_Next(it.get()));
        if (!item) {
            if (PyErr_Occurred()) return Ref();
            break;
        }
        Ref t = Ref::steal(PyObject_Str(item.get()));
        if (!t || PyList_Append(texts.get(), t.get()) < 0) return Ref();
    }
    return Ref::steal(PyUnicode_Join(sep, texts.get()));
}

// The same with a C string separator.
inline Ref join_texts(PyObject* items, const char* sep) {
    Ref s = Ref::steal(PyUnicode_FromString(sep));
    if (!s) return Ref();
    return join_texts(items, s.get());
}

// The body of extract: self when check holds, then what add_children(out,
// check) appends to the list `out` (false with an error set).
template <typename AddChildren>
int extract_with(PyObject* self, PyObject* check, PyObject* out, AddChildren add_children) {
    RecursionGuard guard(" while extracting");
    if (!guard.ok) return -1;
    return append_if_match(self, check, out) < 0 || !add_children(out, check) ? -1 : 0;
}

// out.extend(child.extract(check)) (or extract_expr).
inline bool extend_by(PyObject* out, PyObject* child, int which, PyObject* check) {
    return g.node->extend_extract(out, child, which, check) == 0;
}

// A child field that extract searches: its index and name, and whether it is
// a condition (searched with extract_expr instead of extract).
struct ChildField {
    int index;
    const char* name;
    bool condition;
};

// The body of extract: self when check holds, then the matches of every
// listed child in order.
inline int extract_children(PyObject* self, PyObject* check, PyObject* out,
                            std::initializer_list<ChildField> children) {
    return extract_with(self, check, out, [&](PyObject* out, PyObject* check) {
        for (const ChildField& c : children) {
            PyObject* child = field(self, c.index, c.name);
            if (!child || !extend_by(out, Ref::borrow(child).get(),
                                     c.condition ? KVX_EXTRACT_EXPR : KVX_EXTRACT, check))
                return false;
        }
        return true;
    });
}

// __init__ that stores its N arguments in fields 0 .. N-1, in order; with
// `list_arg`, the first argument must be exactly a list (that argument's name).
template <int N>
int init_fields(const kvx::Params& p, PyObject* self, PyObject* args, PyObject* kwargs,
                const char* list_arg = nullptr) {
    PyObject* a[N];
    if (!kvx::parse_tuple_args(p, args, kwargs, a)) return -1;
    if (list_arg && !kvx::check_arg_exact(a[0], &PyList_Type, list_arg)) return -1;
    for (int i = 0; i < N; ++i) set_field(self, i, a[i]);
    return 0;
}

// The method entries shared by the operator classes.
#define OPERATOR_HOOK_METHOD(Hook)                                            \
    {"_substitute", KVX_FASTCALL(py_hook<Hook>), METH_FASTCALL | METH_KEYWORDS, \
     "_substitute(var_map, instance_values)"}
#define OPERATOR_EXTRACT_METHOD(Body)                                               \
    {"extract", KVX_FASTCALL(extract_method<Body>), METH_FASTCALL | METH_KEYWORDS, \
     "extract(check): matching nodes of the subtree, pre-order."}

// ---------------------------------------------------------------------------
// Products of leaves without polynomials
// ---------------------------------------------------------------------------
// A product such as d[i, j] * x[i, t] * x[j, t + 1] is evaluated once per
// term of a big sum. When every operand is an exact leaf (a Number, or a
// Subscript of a Placeholder or a DecisionVariable), the leaves are read
// through the variable C API (with the very registrations their substitution
// makes, in order) and the polynomial product rule is replayed on small
// native arrays, with the polynomial module's own number operations in the
// order its `mul` performs them; only the result is built as a polynomial.
// As in the general path, every operand is substituted once, in order, before
// anything is multiplied. Whether the shortcut applies is decided before the
// first operand is evaluated; after that it never hands the product back (a
// second evaluation would read elements the first one rebound and repeat its
// effects): a leaf's error is the result, chained as the node's `substitute`
// chains it, and a product the native rule cannot form (an index that is not
// a plain int, an operand that is no longer a leaf) is formed from the
// operands' polynomials. A sum whose operand is such a product
// (fold_operator) adds the native result straight into its accumulator.

const KvxVariableAPI* g_var = nullptr;  // per module

// The variable C API, read once that module is loaded (it is loaded before
// any Subscript exists; binding it at exec would import it from here).
// (The reading is out of line: the hot loops that ask stay small.)
__attribute__((noinline)) bool read_variable_api() {
    read_loaded_module(KVX_VAR_MODULE, [](PyObject* mod) {
        Ref cap = mod ? Ref::steal(PyObject_GetAttrString(mod, "_C_API")) : Ref();
        const KvxVariableAPI* api =
            cap ? (const KvxVariableAPI*)PyCapsule_GetPointer(cap.get(), KVX_VAR_CAPSULE) : nullptr;
        if (api && api->version == KVX_VAR_API_VERSION) g_var = api;
    });
    return g_var != nullptr;
}
inline bool bind_variable_api() { return g_var || read_variable_api(); }

constexpr int kMaxLeaves = 8;  // longer products take the general path (and stack use stays small)

// A monomial key: (index value, index object) pairs in key order; the objects
// are borrowed from the leaves' indices, which `LeafProduct` keeps alive.
struct Key {
    int n = 0;
    long v[kMaxLeaves];
    PyObject* o[kMaxLeaves];
    bool operator==(const Key& k) const {
        if (n != k.n) return false;
        for (int i = 0; i < n; ++i)
            if (v[i] != k.v[i]) return false;
        return true;
    }
};

struct Term {
    Key key;
    bool joined = false;  // made by a product of two keys
    Ref value;
};

// The polynomial of one leaf or of a partial product. A product of leaves
// never has more monomials than leaves, so the terms fit inline.
struct Product {
    int nterms = 0;
    Term terms[kMaxLeaves];  // in insertion order, keys distinct
    Ref constant;
    Ref order;
    Term* find(const Key& k) {
        for (int i = 0; i < nterms; ++i)
            if (terms[i].key == k) return &terms[i];
        return nullptr;
    }
    // A new monomial; null (no error set) when the inline room is exhausted,
    // which a product of at most kMaxLeaves leaves cannot reach.
    Term* append(const Key& k, bool joined, Ref value) {
        if (nterms == kMaxLeaves) return nullptr;
        Term& t = terms[nterms++];
        t.key = k;
        t.joined = joined;
        t.value = std::move(value);
        return &t;
    }
};

// self.mul(other) on the native form, into `d` (S becomes d). 0; -1 with an
// error set; -2 (no error) when the inline room does not suffice.
inline int replay_mul(Product& S, const Product& O, Ref& zero_float, Product& d) {
    int s_nz = g.subs->nonzero(S.constant.get());
    if (s_nz < 0) return -1;
    d.nterms = 0;
    if (s_nz) {
        for (int j = 0; j < O.nterms; ++j) {
            const Term& t = O.terms[j];
            Ref p = Ref::steal(g.subs->num_mul(t.value.get(), S.constant.get()));
            if (!p) return -1;
            Term* held = d.find(t.key);
            if (held)
                held->value = std::move(p);
            else if (!d.append(t.key, t.joined, std::move(p)))
                return -2;
        }
    }
    int o_nz = g.subs->nonzero(O.constant.get());  // after step 1, as `mul` tests it
    if (o_nz < 0) return -1;
    if (o_nz) {
        for (int i = 0; i < S.nterms; ++i) {
            const Term& t = S.terms[i];
            Ref p = Ref::steal(g.subs->num_mul(t.value.get(), O.constant.get()));
            if (!p) return -1;
            Term* held = d.find(t.key);
            // The float 0.0 that `mul` adds to a new entry, made when first needed.
            if (!held && !zero_float && !(zero_float = Ref::steal(PyFloat_FromDouble(0.0))))
                return -1;
            Ref sum = Ref::steal(
                g.subs->num_add(p.get(), held ? held->value.get() : zero_float.get()));
            if (!sum) return -1;
            if (held)
                held->value = std::move(sum);
            else if (!d.append(t.key, t.joined, std::move(sum)))
                return -2;
        }
    }
    for (int i = 0; i < S.nterms; ++i) {
        const Term& a = S.terms[i];
        for (int j = 0; j < O.nterms; ++j) {
            const Term& b = O.terms[j];
            if (a.key.n + b.key.n > kMaxLeaves) return -2;
            // tuple(sorted(a + b)): a stable merge of the two ascending keys
            // (on ties the index of `a` first).
            Key key;
            int x = 0, y = 0;
            while (x < a.key.n || y < b.key.n) {
                bool take_b = x == a.key.n || (y < b.key.n && b.key.v[y] < a.key.v[x]);
                if (take_b) {
                    key.v[key.n] = b.key.v[y];
                    key.o[key.n++] = b.key.o[y++];
                } else {
                    key.v[key.n] = a.key.v[x];
                    key.o[key.n++] = a.key.o[x++];
                }
            }
            Ref p = Ref::steal(g.subs->num_mul(a.value.get(), b.value.get()));
            if (!p) return -1;
            Term* held = d.find(key);
            if (held) {
                Ref sum = Ref::steal(g.subs->num_add(held->value.get(), p.get()));
                if (!sum) return -1;
                held->value = std::move(sum);
            } else if (!d.append(key, true, std::move(p))) {
                return -2;
            }
        }
    }
    Ref c = Ref::steal(g.subs->num_mul(S.constant.get(), O.constant.get()));
    if (!c) return -1;
    d.constant = std::move(c);
    Ref o = Ref::steal(g.subs->num_add(S.order.get(), O.order.get()));
    if (!o) return -1;
    d.order = std::move(o);
    return 0;
}

// One operand of a product: a leaf read natively (its constant or its
// registered index), or the polynomial its substitution gave where the leaf
// shortcut did not apply.
struct Operand {
    enum Kind { kConstant, kIndex, kPoly };
    Ref value;
    Kind kind = kPoly;
};

// The operands of a product, in order: inline up to kMaxLeaves, then on the
// heap (an operand may run code that lengthens the list).
using Operands = SmallList<Operand, kMaxLeaves>;

// The leaves of a product as leaf_plan found them (see variable_api.h), kept
// by the loop that sums the product over its values: while no Python code
// has run since `mark`, taken before they were found, the product's operand
// list is the one noted, holding the nodes noted, and each leaf's value is
// read through its plan. Pointers are borrowed and only compared, or used
// once the watch has shown nothing but our own C code ran since `mark`.
// A sum of a lone leaf keeps its plan here too: `operand` is then the leaf
// and `ops` null.
struct ProductPlan {
    PyObject* operand = nullptr;  // the product node (or the lone leaf)
    PyObject* ops = nullptr;      // its operand list (null for a lone leaf)
    PyObject* var_map = nullptr;
    PyObject* iv = nullptr;
    Py_ssize_t n = 0;  // the leaves noted (0: none)
    KvxQuietMark mark;
    // The first n, each as leaf_plan set it (left unset until then: a plan
    // is made over whatever an earlier one left, so the loops that keep one
    // per run do not fill it at every run).
    union {
        KvxLeafPlan leaves[KvxLeafPlan::kMax];
    };
    ProductPlan() {}

    // Whether the plan holds for `operand` (with operand list `ops`) now.
    bool holds(PyObject* operand_now, PyObject* ops_now, PyObject* var_map_now,
               PyObject* iv_now) const {
        return n > 0 && operand == operand_now && ops == ops_now && var_map == var_map_now &&
               iv == iv_now && kvx_quiet_since(g.subs, mark);
    }
    // Notes the leaves of `ops_now` (an exact list; null: the lone leaf
    // `operand_now`) where the watch is on and every one of them is an exact
    // leaf; else notes none. Whether it noted them: the plan then holds.
    bool make(PyObject* operand_now, PyObject* ops_now, PyObject* var_map_now, PyObject* iv_now) {
        n = 0;
        const Py_ssize_t size = ops_now ? PyList_GET_SIZE(ops_now) : 1;
        if (size < 1 || size > KvxLeafPlan::kMax) return false;
        mark = kvx_quiet_mark(g.subs);
        if (!mark.watched) return false;
        for (Py_ssize_t i = 0; i < size; ++i) {
            PyObject* node = ops_now ? PyList_GET_ITEM(ops_now, i) : operand_now;
            PyTypeObject* tp = Py_TYPE(node);
            if (tp != g_var->subscript_type && tp != g.node->number_type) return false;
            g_var->leaf_plan(node, var_map_now, iv_now, &leaves[i]);
        }
        operand = operand_now;
        ops = ops_now;
        var_map = var_map_now;
        iv = iv_now;
        n = size;
        return true;
    }
};

// Substitutes every operand of a product whose operands are all exact leaves
// (an exact list of at most kMaxLeaves), in order and each once, as the
// general path does, reading the leaves natively. 1 when done; 0 when the
// shortcut does not apply (decided before anything is evaluated: nothing
// done, no error); -1 with the error the general path raises at the same
// point. Once an operand has been evaluated the shortcut never hands over:
// the list is walked as it is now, and an operand that is no longer a
// readable leaf is substituted in full.
// `plan` (or null): a plan that holds for `operands` (ProductPlan::holds),
// which tells the leaves' types and reads them while no Python code runs.
// With `Lone`, `operands` is one leaf node standing alone (a sum's operand),
// substituted as its own `substitute` is called from there: its level checks
// the stack, and where that level cannot be entered nothing has been done
// yet, so the shortcut declines (0, no error) and the leaf's `substitute`
// raises the error itself.
template <bool Lone = false>
inline __attribute__((always_inline)) int substitute_leaf_operands(PyObject* operands, PyObject* var_map, PyObject* iv,
                                    Operands& out, ProductPlan* plan = nullptr) {
    auto count = [operands]() -> Py_ssize_t { return Lone ? 1 : PyList_GET_SIZE(operands); };
    auto item = [operands](Py_ssize_t i) { return Lone ? operands : PyList_GET_ITEM(operands, i); };
    if (!plan) {
        Py_ssize_t n = count();
        if (n == 0 || n > kMaxLeaves || !bind_variable_api()) return 0;
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyTypeObject* tp = Py_TYPE(item(i));
            if (tp != g_var->subscript_type && tp != g.node->number_type) return 0;
        }
    }
    // A leaf is read one level down, the level its own `substitute` enters;
    // consecutive leaves share one entry of that level.
    struct LeafLevel {
        bool entered = false;
        bool enter() {
            if (!entered)
                entered = kvx::enter_recursion(" while substituting an expression",
                                               Lone ? kvx::Stack::check : kvx::Stack::checked_above);
            return entered;
        }
        void leave() {
            if (entered) kvx::leave_recursion();
            entered = false;
        }
        ~LeafLevel() { leave(); }
    } level;
    bool planned = plan != nullptr;
    // Read by index with a strong reference: an operand may run code that
    // changes the list.
    for (Py_ssize_t i = 0; i < count(); ++i) {
        Ref node = Ref::borrow(item(i));
        PyTypeObject* tp = Py_TYPE(node.get());
        Operand& op = out.emplace_back();
        int rc = 0;
        if (tp == g_var->subscript_type || tp == g.node->number_type) {
            if (!level.enter()) {
                if (!Lone) return -1;
                PyErr_Clear();
                return 0;
            }
            PyObject *constant = nullptr, *index = nullptr;
            // Through the plan while it holds: leaves read through it run
            // nothing; one read by leaf_value may run Python code (a
            // registry's own method), after which the watch tells.
            if (planned)
                rc = g_var->planned_leaf(&plan->leaves[i], var_map, iv, &constant, &index);
            if (rc != 1) {
                if (rc == 0)
                    rc = g_var->leaf_value(node.get(), var_map, iv, &constant, &index);
                else if (rc == 2)
                    rc = 1;  // registered through the plan, which may run Python code
                planned = planned && kvx_quiet_since(g.subs, plan->mark);
            }
            if (rc < 0) {
                // The chaining of the leaf's `substitute`, once its level is left.
                level.leave();
                chain_node_error(node.get(), g.node->substitute_error, g.node->substitute_error);
                return -1;
            }
            if (rc > 0) {
                op.kind = constant ? Operand::kConstant : Operand::kIndex;
                op.value = Ref::steal(constant ? constant : index);
            }
        }
        if (rc == 0) {
            level.leave();
            op.value = Ref::steal(g.node->substitute_expr(node.get(), var_map, iv));
            if (!op.value) return -1;
            planned = false;  // (it may run Python code)
        }
    }
    return 1;
}

// The polynomial the substitution of operand `op` gave (new reference).
inline PyObject* operand_poly(const Operand& op) {
    if (op.kind == Operand::kConstant) return g.subs->make_constant(op.value.get());
    if (op.kind == Operand::kIndex) return g.subs->make_variable(op.value.get());
    return op.value.newref();
}

// The polynomials of all operands, in order, into `results`.
inline bool operand_polys(const Operands& ops, Results& results) {
    for (size_t i = 0; i < ops.size(); ++i) {
        Ref p = Ref::steal(operand_poly(ops[i]));
        if (!p) return false;
        results.push_back(std::move(p));
    }
    return true;
}

// The plain int value of a registered index, or false (no error set).
inline bool plain_index(PyObject* idx, long* v) {
    if (!PyLong_CheckExact(idx)) return false;
    int overflow = 0;
    *v = PyLong_AsLongAndOverflow(idx, &overflow);
    if (overflow || (*v == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return false;
    }
    return true;
}

// A product being formed: the two alternating buffers and which of them
// holds the result. The keys borrow the index objects of the operands.
struct LeafProduct {
    Product buf[2];
    int cur = 0;
    const Product& result() const { return buf[cur]; }
};

// The product rule on natively read leaves, into `lp`: 1 done; 0 when it
// does not apply (an operand that is a polynomial, an index that is not a
// plain int: decided before any number operation); -1 with an error set.
inline int replay_leaf_product(const Operands& ops, LeafProduct& lp) {
    size_t n = ops.size();
    if (n == 0 || n > (size_t)kMaxLeaves) return 0;
    long values[kMaxLeaves];
    for (size_t i = 0; i < n; ++i) {
        if (ops[i].kind == Operand::kPoly) return 0;
        if (ops[i].kind == Operand::kIndex && !plain_index(ops[i].value.get(), &values[i])) return 0;
    }
    Product* buf = lp.buf;
    Product leaf;
    int cur = 0;
    Ref zero_float;
    for (size_t i = 0; i < n; ++i) {
        Product& dst = i == 0 ? buf[0] : leaf;
        dst.nterms = 0;
        if (ops[i].kind == Operand::kConstant) {
            dst.constant = ops[i].value;
            dst.order = Ref::borrow(kvx::int_object(0));
        } else {
            Key key;
            key.n = 1;
            key.v[0] = values[i];
            key.o[0] = ops[i].value.get();
            Ref one = Ref::borrow(kvx::int_object(1));
            dst.constant = Ref::borrow(kvx::int_object(0));
            dst.order = Ref::borrow(kvx::int_object(1));
            dst.append(key, false, std::move(one));
        }
        if (i > 0) {
            int rc = replay_mul(buf[cur], leaf, zero_float, buf[1 - cur]);
            if (rc == -2) {
                // A product of k leaves holds at most k monomials of at most
                // k indices, so the inline room always suffices.
                PyErr_SetString(PyExc_SystemError, "product of leaves exceeds its inline room");
                return -1;
            }
            if (rc < 0) return -1;
            cur = 1 - cur;
        }
    }
    lp.cur = cur;
    return 1;
}

// A product whose rule leaves one monomial or none: k >= 1 registered indices
// (plain ints), after leading constants that are exact ints or numpy int64, or
// finite exact floats or numpy float64, all of one type (x[i] * x[j],
// d[i, j] * x[i, t] * x[j, t + 1], f[i, j] * d[k, l] * x[i, k] * x[j, l]). The
// rule multiplies the constants first, left to right, and the product is
// formed here only where those products are known beforehand to raise
// nothing and to give a finite number c again, zero only through a zero
// factor (see leading_constants). For such numbers every further operation of
// the rule is the interpreter's or numpy's own, without effects, and its
// result is known: c * 1 is c, c * 0 is the zero z of c's type (with c's
// sign), z * 0 is z and z tests as zero. So the product is formed straight
// away: for c nonzero (or no constant) one monomial, the indices sorted
// (stably, as the rule's merges do) with the coefficient 1 * c (1 without a
// constant); for c a zero no term at all (`empty`, as the rule skips every
// term of a zero constant); then the constant z (0 without a constant) and
// the order k. The key is made by a product, hence untracked, from k = 2; the
// one index of c * x keeps the leaf's tracked key.
struct Monomial {
    int n = 0;
    long v[kMaxLeaves];
    PyObject* o[kMaxLeaves];  // the index objects, borrowed from the operands
    Ref value;  // none when empty
    Ref constant;
    Ref order;
    bool joined = false;
    bool empty = false;  // no term, only constant and order (see monomial_product)
};

// What `c` is among the kinds above: kNonzero, kZero (a zero of one of those
// types, which makes the product's polynomial empty), or kOther.
enum ConstantKind { kOther = 0, kNonzero = 1, kZero = 2 };
inline int monomial_constant(PyObject* c) {
    PyTypeObject* tp = Py_TYPE(c);
    long v;
    if (tp == &PyLong_Type)  // too large for a long: not 0
        return !kvx::small_long(c, &v) || v != 0 ? kNonzero : kZero;
    if (tp == &PyFloat_Type || (bind_numpy() && tp == g_np.float64)) {
        double d = PyFloat_AS_DOUBLE(c);
        if (!std::isfinite(d)) return kOther;
        return d != 0.0 ? kNonzero : kZero;
    }
    // numpy's truth of an int64 is its own, without effects (read from the
    // value bytes where numpy's layout of them has been shown)
    if (!bind_numpy() || tp != g_np.int64) return kOther;
    if (g_items.i64) return int64_bits(c) != 0 ? kNonzero : kZero;
    int t = PyObject_IsTrue(c);
    return t == 1 ? kNonzero : t == 0 ? kZero : kOther;
}

// Whether `z` (c * 0) is the zero of the type of the constant `c`.
inline bool monomial_zero(PyObject* z, PyObject* c) {
    PyTypeObject* tp = Py_TYPE(z);
    if (tp != Py_TYPE(c)) return false;
    long v;
    if (tp == &PyLong_Type) return kvx::small_long(z, &v) && v == 0;
    if (tp == g_np.int64) return int64_is_zero(z);
    return PyFloat_AS_DOUBLE(z) == 0.0;
}

// Whether the first `nc` operands, all constants, multiply (left to right, as
// the rule multiplies constant polynomials) to a constant of the monomial's
// kinds without any effect: one type throughout, every factor such a
// constant, and each partial product known here to be nonzero and finite
// without raising anything (ints: always; floats: the doubles' own product;
// numpy float64: a normal number, so no overflow or underflow flag; numpy
// int64: no overflow, read from the scalar's value bytes where numpy's
// layout of them has been shown).
__attribute__((noinline)) bool several_constants(const Operands& ops, size_t nc) {
    PyObject* c = ops[0].value.get();
    PyTypeObject* tp = Py_TYPE(c);
    for (size_t i = 1; i < nc; ++i) {
        PyObject* f = ops[i].value.get();
        if (Py_TYPE(f) != tp || !monomial_constant(f)) return false;
    }
    if (tp == &PyLong_Type) return true;
    if (tp == &PyFloat_Type || tp == g_np.float64) {
        // A zero factor makes every later product an exact zero; any other
        // zero or tiny product is an underflow.
        double p = PyFloat_AS_DOUBLE(c);
        bool zero_factor = p == 0.0;
        for (size_t i = 1; i < nc; ++i) {
            double f = PyFloat_AS_DOUBLE(ops[i].value.get());
            zero_factor = zero_factor || f == 0.0;
            p *= f;
            if (!std::isfinite(p)) return false;
            if (zero_factor) continue;
            if (tp == &PyFloat_Type ? p == 0.0 : std::fabs(p) < DBL_MIN) return false;
        }
        return true;
    }
    // numpy int64 (monomial_constant admitted nothing else)
    if (!bind_numpy_items() || !g_items.i64) return false;
    int64_t p = int64_bits(c);
    for (size_t i = 1; i < nc; ++i)
        if (__builtin_mul_overflow(p, int64_bits(ops[i].value.get()), &p)) return false;
    return true;
}

// c * f for two constants of one type whose product leading_constants has
// admitted. numpy's float64 and int64 products are made here as numpy makes
// them (the scalar of the exact C product, see make_scalar8), where numpy's
// layout of those scalars has been shown; the rest by the number kernel.
inline PyObject* constant_product(PyObject* c, PyObject* f) {
    PyTypeObject* tp = Py_TYPE(c);
    if (tp == g_np.float64 && g_items.ok) {
        double p = PyFloat_AS_DOUBLE(c) * PyFloat_AS_DOUBLE(f);
        return make_scalar8(tp, &p);
    }
    if (tp == g_np.int64 && g_items.i64) {
        int64_t p = int64_bits(c) * int64_bits(f);  // no overflow: admitted above
        return make_scalar8(tp, &p);
    }
    return g.subs->num_mul(c, f);
}
// 1 * c as the number kernel forms it. For a numpy int64, or a numpy float64
// holding a finite value, the kernel hands c itself back (numpy's product
// would be a new scalar of the same type and value); its numpy types are
// those this module read, as DirectSum's closing relies on too.
inline PyObject* unit_times(PyObject* c) {
    PyTypeObject* tp = Py_TYPE(c);
    if (tp == g_np.int64 || (tp == g_np.float64 && std::isfinite(PyFloat_AS_DOUBLE(c))))
        return kvx::newref(c);
    return g.subs->num_mul(kvx::int_object(1), c);
}
// c * 0 as the number kernel forms it. For a numpy int64, or a numpy float64
// holding a finite value, the kernel hands out the zero of that type (with
// c's sign for a float64) that it keeps: taken from its keeping without the
// call where it has one.
inline PyObject* zero_times(PyObject* c) {
    PyTypeObject* tp = Py_TYPE(c);
    int kind = -1;
    if (tp == g_np.int64) {
        kind = 2;
    } else if (tp == g_np.float64) {
        const double v = PyFloat_AS_DOUBLE(c);
        if (std::isfinite(v)) kind = std::signbit(v) ? 1 : 0;
    }
    if (kind >= 0) {
        PyObject* kept = g.subs->kept_zeros[kind];
        if (kept && Py_TYPE(kept) == tp) return kvx::newref(kept);
    }
    return g.subs->num_mul(c, kvx::int_object(0));
}
// (`first` is monomial_constant of the first of them.)
inline bool leading_constants(const Operands& ops, size_t nc, int first) {
    if (first == kOther) return false;
    if (nc == 1) return true;
    if (nc == 2 && g_items.i64) {
        // two numpy int64 factors (w[j] * w[k] * x[j] * x[k]): what
        // several_constants finds for them, without its walk
        PyObject* a = ops[0].value.get();
        PyObject* b = ops[1].value.get();
        int64_t p;
        if (Py_TYPE(a) == g_np.int64 && Py_TYPE(b) == g_np.int64)
            return !__builtin_mul_overflow(int64_bits(a), int64_bits(b), &p);
    }
    return several_constants(ops, nc);
}

// Whether `c` is an exact int or float or a numpy int64 or float64: a
// constant whose truth test has no effect.
inline bool plain_constant(PyObject* c) {
    PyTypeObject* tp = Py_TYPE(c);
    return tp == &PyLong_Type || tp == &PyFloat_Type ||
           (bind_numpy() && (tp == g_np.int64 || tp == g_np.float64));
}

// A product of two or more constants only (a constraint's `(-1.0) * 1`): with
// no terms on either side, each step of the rule only tests the constants'
// truth and multiplies them, and adds the orders 0 + 0. For plain constants
// the truth test has no effect, so the product is the constants' products
// made as the rule makes them (left to right, through the number kernel)
// with no term and order 0 (`empty`). 0 (nothing done) for any other
// constant, where the rule's steps decide.
inline int constants_only(const Operands& ops, Monomial& m) {
    for (size_t i = 0; i < ops.size(); ++i)
        if (!plain_constant(ops[i].value.get())) return 0;
    Ref c = ops[0].value;
    for (size_t i = 1; i < ops.size(); ++i) {
        c = Ref::steal(g.subs->num_mul(c.get(), ops[i].value.get()));
        if (!c) return -1;
    }
    m.empty = true;
    m.constant = std::move(c);
    m.order = Ref::borrow(kvx::int_object(0));
    return 1;
}

// The monomial of the operands `ops` into `m`: 1 formed; 0 when the product
// is not of that form (decided before any number operation, or after number
// operations that have no effects for these numbers); -1 with an error.
// One leaf alone is its own polynomial, formed without any number
// operation: {(index,): 1} with constant 0 and order 1, or a constant c
// itself with no term and order 0 (`empty`, as a zero product leaves it).
inline int monomial_product(const Operands& ops, Monomial& m) {
    const size_t n = ops.size();
    if (n < 1 || n > (size_t)kMaxLeaves) return 0;
    size_t nc = 0;
    while (nc < n && ops[nc].kind == Operand::kConstant) ++nc;
    if (nc == n) {
        if (n != 1) return constants_only(ops, m);
        m.empty = true;
        m.constant = ops[0].value;
        m.order = Ref::borrow(kvx::int_object(0));
        return 1;
    }
    const int first = nc > 0 ? monomial_constant(ops[0].value.get()) : kOther;
    if (nc > 0 && !leading_constants(ops, nc, first)) return 0;
    for (size_t i = nc; i < n; ++i) {
        const Operand& op = ops[i];
        long v;
        if (op.kind != Operand::kIndex || !plain_index(op.value.get(), &v)) return 0;
        int j = m.n++;
        for (; j > 0 && m.v[j - 1] > v; --j) {
            m.v[j] = m.v[j - 1];
            m.o[j] = m.o[j - 1];
        }
        m.v[j] = v;
        m.o[j] = op.value.get();
    }
    if (nc) {
        // The constants' product, then 1 * c and c * 0, as the rule forms
        // them: the coefficient is a new object wherever the rule's is (a
        // float), c itself where the rule's is (numpy's scalars).
        PyObject* c = ops[0].value.get();
        Ref product;
        for (size_t i = 1; i < nc; ++i) {
            product = Ref::steal(constant_product(c, ops[i].value.get()));
            if (!product) return -1;
            c = product.get();
        }
        m.empty = (nc == 1 ? first : monomial_constant(c)) == kZero;  // c is the first for one
        if (!m.empty) {
            m.value = Ref::steal(unit_times(c));
            if (!m.value) return -1;
        }
        m.constant = Ref::steal(zero_times(c));
        if (!m.constant) return -1;
        if (!monomial_zero(m.constant.get(), c)) return 0;
    } else {
        m.constant = Ref::borrow(kvx::int_object(0));
        m.value = Ref::borrow(kvx::int_object(1));
    }
    static_assert(kMaxLeaves <= 8, "int_object covers the orders");
    m.order = Ref::borrow(kvx::int_object(m.n));  // the int PyLong_FromLong(m.n) gives
    m.joined = m.n >= 2;
    return 1;
}

// The product of the substituted operands through their polynomials, as the
// general path forms it: the first one times each further one, in order.
inline PyObject* poly_product(const Operands& ops) {
    Ref acc = Ref::steal(operand_poly(ops[0]));
    if (!acc) return nullptr;
    for (size_t i = 1; i < ops.size(); ++i) {
        Ref p = Ref::steal(operand_poly(ops[i]));
        if (!p || poly_mul(acc.get(), p.get()) < 0) return nullptr;
    }
    return acc.release();
}

// The key of a term as the polynomial module builds it: a new tuple of the
// n index objects, left out of the collector (see kvx::untrack_index_key).
inline PyObject* key_tuple(PyObject* const* o, int n, bool joined) {
    PyObject* key = PyTuple_New(n);
    if (!key) return nullptr;
    for (int k = 0; k < n; ++k) {
        Py_INCREF(o[k]);
        PyTuple_SET_ITEM(key, k, o[k]);
    }
    if (joined) PyObject_GC_UnTrack(key);
    else kvx::untrack_index_key(key);
    return key;
}
inline PyObject* term_key(const Term& t) { return key_tuple(t.key.o, t.key.n, t.joined); }
inline PyObject* monomial_key(const Monomial& m) { return key_tuple(m.o, m.n, m.joined); }

// A product of leaves formed natively: a monomial, or the replayed rule's
// terms (built only where the monomial does not apply).
struct NativeProduct {
    Monomial mono;
    LeafProduct* replayed = nullptr;  // in `room` once made
    alignas(LeafProduct) unsigned char room[sizeof(LeafProduct)];
    NativeProduct() = default;
    NativeProduct(const NativeProduct&) = delete;
    NativeProduct& operator=(const NativeProduct&) = delete;
    ~NativeProduct() {
        if (replayed) replayed->~LeafProduct();
    }
};

// The product rule on the natively read leaves `ops` into `np`: 1 done; 0
// when it does not apply (see replay_leaf_product); -1 with an error set.
inline __attribute__((always_inline)) int native_product(const Operands& ops, NativeProduct& np) {
    int rc = monomial_product(ops, np.mono);
    if (rc != 0) return rc;
    np.replayed = new (np.room) LeafProduct;  // default-initialised: its terms are filled as used
    return replay_leaf_product(ops, *np.replayed);
}

}  // namespace
}  // namespace kvx_ops
