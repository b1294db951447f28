// kalvex_transpiler.core.substitute.substitutable_expr.conditions: the
// comparison conditions (CompareCondition, ConstraintCondition,
// OtherConstraintCondition with ConstraintKind and OtherConstraintKind) and the
// logical combination ConditionOperator with ConditionOperatorKind.
#include "core/substitute/substitutable_expr/operator_support.h"
#include "core/substitute/substitutable_expr/conditions_api.h"
#include "core/substitute/substitutable_expr/numpy_scalars.h"
#include "core/substitute/substitutable_expr/fast_path_support.h"
#include "core/substitute/substitutable_expr/shape_record.h"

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
// Leaves read without polynomials
// ---------------------------------------------------------------------------
// A filter such as (u < w) & (A[u, w] > 0) is evaluated for every index
// combination of a sum, and only the constants of its two sides count. When a
// side is an exact Number, an exact Element, or an exact Subscript of an exact
// Placeholder whose subscripts are exact Elements and Numbers, and the
// instance values are exactly ours, its constant is read here straight from
// the node and the instance values, exactly as its substitution would find
// it, without building the polynomial. Nothing read here has an effect (names
// must be exact strings, subscript values plain numbers), so whenever the
// shortcut does not apply or a read fails, that side is substituted through
// its public `substitute`, which gives the same constant or raises the error
// with its usual chaining.

struct LeafClasses {
    bool tried = false;  // the module was loaded: its classes were looked at once
    bool ok = false;
    PyTypeObject* element = nullptr;      // fields: name (0), ...
    PyTypeObject* placeholder = nullptr;  // fields: name (0), ...
    PyTypeObject* subscript = nullptr;    // fields: variable (0), subscripts (1)
};
LeafClasses g_leaf;

// True when class `tp` keeps its attribute `name` as field i of the node
// layout (a member descriptor at that offset).
bool member_at(PyTypeObject* tp, const char* name, int i) {
    Ref d = Ref::steal(PyObject_GetAttrString((PyObject*)tp, name));
    if (!d || Py_TYPE(d.get()) != &PyMemberDescr_Type) return false;
    PyMemberDef* m = reinterpret_cast<PyMemberDescrObject*>(d.get())->d_member;
    return m && m->type == T_OBJECT_EX && m->offset == field_offset(i);
}

// The leaf classes of `variable`, read once that module is loaded (it is
// loaded before any of its nodes exists). False when they cannot be used.
bool bind_leaf_classes() {
    if (g_leaf.ok || g_leaf.tried) return g_leaf.ok;
    read_loaded_module(KVX_VAR_MODULE, [](PyObject* mod) {
        if (!mod) return;
        g_leaf.tried = true;
        Ref el = Ref::steal(PyObject_GetAttrString(mod, "Element"));
        Ref ph = Ref::steal(PyObject_GetAttrString(mod, "Placeholder"));
        Ref sb = Ref::steal(PyObject_GetAttrString(mod, "Subscript"));
        if (el && ph && sb && PyType_Check(el.get()) && PyType_Check(ph.get()) &&
            PyType_Check(sb.get())) {
            auto* elt = (PyTypeObject*)el.get();
            auto* pht = (PyTypeObject*)ph.get();
            auto* sbt = (PyTypeObject*)sb.get();
            if (member_at(elt, "name", 0) && member_at(pht, "name", 0) &&
                member_at(sbt, "variable", 0) && member_at(sbt, "subscripts", 1) &&
                member_at(g.node->number_type, "value", 0)) {
                // The classes stay alive with their module for the process.
                g_leaf.element = (PyTypeObject*)el.release();
                g_leaf.placeholder = (PyTypeObject*)ph.release();
                g_leaf.subscript = (PyTypeObject*)sb.release();
                g_leaf.ok = true;
            }
        }
    });
    return g_leaf.ok;
}

// What one evaluation has read so far: element values and where data are,
// by name object (borrowed from the instance values' dicts). Nothing that
// runs between the reads of one evaluation changes them (the reads run no
// code of the caller's), so a name met twice is looked up once. A general
// path that runs in between forgets them (`forget`).
struct Reads {
    static constexpr int kMax = 8;
    int n = 0;
    PyObject* names[kMax];
    PyObject* values[kMax];  // null: the name is missing
    int nd = 0;
    PyObject* data_names[kMax];
    DataKind kinds[kMax];
    PyObject* data[kMax];
    bool owns = false;  // the names are held (the reads kept across calls, see api_truth)
    void forget() { n = nd = 0; }
};

// Whether `r` holds a read of a str equal to `name` but another object (see
// equal_name_among). Reads kept across calls (`owns`) never hold two such.
inline bool equal_name_read(const Reads& r, PyObject* name, PyObject* value) {
    return equal_name_among(r.names, r.values, r.n, name, value);
}

// instance_values.indices[name] of an exact Element with an exact str name,
// borrowed; null (no error set) when the shortcut does not apply or the value
// is missing.
inline __attribute__((always_inline)) PyObject* element_value_named(PyObject* name,
                                                                 KvxInstanceValuesObject* iv,
                                                                 Reads& r) {
    for (int i = 0; i < r.n; ++i)
        if (r.names[i] == name) return r.values[i];
    PyObject* indices = iv->indices;
    if (!name || !PyUnicode_CheckExact(name) || !indices || !PyDict_CheckExact(indices))
        return nullptr;
    // Through the variable module's kept reads where it is there.
    PyObject* v = bind_variable_api() ? g_var->element_lookup(indices, name)
                                      : PyDict_GetItemWithError(indices, name);
    if (!v) PyErr_Clear();  // no error with a str key
    if (r.n < Reads::kMax && !(r.owns && equal_name_read(r, name, v))) {
        if (r.owns) Py_INCREF(name);
        r.names[r.n] = name;
        r.values[r.n++] = v;
    }
    return v;
}
inline PyObject* element_value(PyObject* node, KvxInstanceValuesObject* iv, Reads& r) {
    return element_value_named(slot(node, 0), iv, r);
}

// data_kind, remembered in `r`.
inline DataKind data_kind_of(PyObject* iv, PyObject* name, PyObject** value, Reads& r) {
    for (int i = 0; i < r.nd; ++i) {
        if (r.data_names[i] == name) {
            *value = r.data[i];
            return r.kinds[i];
        }
    }
    DataKind k = data_kind(iv, name, value);
    if (r.nd < Reads::kMax) {
        r.data_names[r.nd] = name;
        r.kinds[r.nd] = k;
        r.data[r.nd++] = *value;
    }
    return k;
}

// A number whose integer conversion runs no code of the caller's.
inline bool plain_subscript_value(PyObject* v) {
    return PyLong_CheckExact(v) || PyFloat_CheckExact(v);
}

// The value of a Subscript of a Placeholder (see above): 1 with *out, 0 when
// the shortcut does not apply (an error may be set: the caller clears it).
int subscript_value(PyObject* node, PyObject* iv, PyObject** out, Reads& r) {
    PyObject* var = slot(node, 0);
    PyObject* subs = slot(node, 1);
    if (!var || !subs || Py_TYPE(var) != g_leaf.placeholder || !PyList_CheckExact(subs)) return 0;
    PyObject* name = slot(var, 0);
    if (!name || !PyUnicode_CheckExact(name)) return 0;
    // Held while the values are read: the data read are the caller's objects.
    Ref keep_var = Ref::borrow(var), keep_name = Ref::borrow(name);
    auto* ivo = reinterpret_cast<KvxInstanceValuesObject*>(iv);
    const Py_ssize_t n = PyList_GET_SIZE(subs);
    // The subscript values (borrowed: from the nodes and the indices dict,
    // which nothing below changes) and whether all are exact ints.
    constexpr Py_ssize_t kDirect = 8;
    PyObject* vals[kDirect];
    bool all_ints = n <= kDirect;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* sub = PyList_GET_ITEM(subs, i);
        PyObject* v;
        if (Py_TYPE(sub) == g_leaf.element)
            v = element_value(sub, ivo, r);
        else if (Py_TYPE(sub) == g.node->number_type)
            v = slot(sub, 0);
        else
            return 0;
        if (!v || !plain_subscript_value(v)) return 0;
        if (i < kDirect) vals[i] = v;
        all_ints = all_ints && PyLong_CheckExact(v);
    }
    // Jagged data are read in place, without the subscript tuple, and only
    // where they are exact lists (no code of the caller's runs, so a read
    // that the general path repeats has no effect twice); a dense array
    // through get_value.
    PyObject* data = nullptr;
    DataKind where = data_kind_of(iv, name, &data, r);
    if (where == DataKind::kJagged) {
        PyObject* entry = all_ints ? jagged_entry(data, vals, n) : nullptr;
        if (!entry) return 0;
        *out = kvx::newref(entry);
        return 1;
    }
    if (where != DataKind::kDense) return 0;
    if (all_ints) {
        // numpy's reading as get_value does it; where it raises, the general
        // path reads again and reports it. The array is held: binding what
        // the first read needs calls into numpy.
        Ref keep_data = Ref::borrow(data);
        if ((*out = dense_entry(data, vals, n))) return 1;
        if (PyErr_Occurred()) return 0;
    }
    Ref tup = Ref::steal(PyTuple_New(n));
    if (!tup) return 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* sub = PyList_GET_ITEM(subs, i);
        PyObject* v = Py_TYPE(sub) == g_leaf.element ? element_value(sub, ivo, r) : slot(sub, 0);
        // An exact int is kept; anything else goes through integer conversion.
        PyObject* entry = PyLong_CheckExact(v) ? kvx::newref(v) : PyNumber_Long(v);
        if (!entry) return 0;
        PyTuple_SET_ITEM(tup.get(), i, entry);
    }
    PyObject* value = g.iv->get_value(iv, name, tup.get());
    if (!value) return 0;
    *out = value;
    return 1;
}

// The constant of `node` read directly: 1 with *out (new reference), 0 when
// the shortcut does not apply, with no error set either way. `iv` is exactly
// an InstanceValues.
int leaf_constant(PyObject* node, PyObject* iv, PyObject** out, Reads& r) {
    if (!bind_leaf_classes()) return 0;
    PyTypeObject* tp = Py_TYPE(node);
    if (tp == g.node->number_type) {
        PyObject* v = slot(node, 0);
        if (!v) return 0;
        *out = kvx::newref(v);
        return 1;
    }
    if (tp == g_leaf.element) {
        PyObject* v = element_value(node, reinterpret_cast<KvxInstanceValuesObject*>(iv), r);
        if (!v) return 0;
        *out = kvx::newref(v);
        return 1;
    }
    if (tp == g_leaf.subscript) {
        if (subscript_value(node, iv, out, r) > 0) return 1;
        PyErr_Clear();
    }
    return 0;
}

// One side of a comparison: its constant read directly where it can be
// (*constant), else the result of side.substitute(var_map, instance_values)
// (*result), whose constant the caller reads once both sides are done. The
// leaf would be evaluated one recursion level down, so the shortcut is taken
// only where that level is available. False with an error set.
bool substitute_side(PyObject* node, PyObject* var_map, PyObject* iv, Ref* constant, Ref* result) {
    Ref keep = Ref::borrow(node);
    if (Py_TYPE(iv) == g.iv->type) {
        if (kvx::enter_recursion(" while substituting an expression", kvx::Stack::checked_above)) {
            PyObject* c = nullptr;
            Reads r;
            int rc = leaf_constant(node, iv, &c, r);
            kvx::leave_recursion();
            if (rc > 0) {
                *constant = Ref::steal(c);
                return true;
            }
        } else {
            PyErr_Clear();
        }
    }
    *result = Ref::steal(g.node->substitute_expr(node, var_map, iv));
    return bool(*result);
}

// ---------------------------------------------------------------------------
// Comparing two constants
// ---------------------------------------------------------------------------
// `a <op> b` as the interpreter gives it. Where one side is a numpy int64 or
// float64 scalar and the other such a scalar or an exact int or float, numpy
// compares them as int64 (both integral) or as float64 values and answers with
// its own boolean singletons; the answer is computed here with C numbers and
// numpy's singleton returned, the very object numpy would give. Integral
// values that float64 cannot hold exactly, ints beyond int64 and every other
// type take the interpreter's comparison.

// A number read for the comparison: integral (i) or floating (d).
struct CNum {
    bool integral;
    long long i;
    double d;
};

// 1 with *out, 0 when `v` is not one of the types handled, -1 with an error.
int read_cnum(PyObject* v, bool numpy_int, CNum* out) {
    if (PyFloat_CheckExact(v) || Py_TYPE(v) == g_np.float64) {
        out->integral = false;
        out->d = PyFloat_AS_DOUBLE(v);
        return 1;
    }
    if (PyLong_CheckExact(v)) {
        int overflow = 0;
        long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (overflow || (x == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            return 0;
        }
        out->integral = true;
        out->i = x;
        return 1;
    }
    if (numpy_int) {
        Ref x = Ref::steal(PyNumber_Index(v));
        if (!x) return -1;
        int overflow = 0;
        long long r = PyLong_AsLongLongAndOverflow(x.get(), &overflow);
        if (overflow || (r == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            return 0;
        }
        out->integral = true;
        out->i = r;
        return 1;
    }
    return 0;
}

// An integral value that float64 holds exactly.
inline bool exact_in_double(long long v) {
    return v >= -kvx::kExactDoubleLimit && v <= kvx::kExactDoubleLimit;
}

template <typename T>
inline bool apply_op(T a, T b, int op) {
    switch (op) {
        case Py_EQ: return a == b;
        case Py_NE: return a != b;
        case Py_LT: return a < b;
        default: return a <= b;  // Py_LE
    }
}

// `a <op> b` computed with C numbers: 1 with *r (and *numpy_answer when
// numpy's singleton is the answer, else the interpreter's bool), 0 when the
// pair is not one handled here (no error set), -1 with an error.
int compare_numbers(PyObject* a, PyObject* b, int op, bool* r, bool* numpy_answer) {
    PyTypeObject* ta = Py_TYPE(a);
    PyTypeObject* tb = Py_TYPE(b);
    if (ta == &PyLong_Type && tb == &PyLong_Type) {
        // Two exact ints (element values, entries of lists): the same object
        // is equal to itself; an overflow sets no error.
        long long x = 0, y = 0;
        if (a != b) {
            int ox = 0, oy = 0;
            x = PyLong_AsLongLongAndOverflow(a, &ox);
            y = PyLong_AsLongLongAndOverflow(b, &oy);
            if (ox || oy) return 0;
        }
        *r = apply_op(x, y, op);
        *numpy_answer = false;
        return 1;
    }
    const bool plain_a = ta == &PyLong_Type || ta == &PyFloat_Type;
    const bool plain_b = tb == &PyLong_Type || tb == &PyFloat_Type;
    bool ia = false, ib = false;
    if (!(plain_a && plain_b)) {
        if (!bind_numpy()) return 0;
        ia = ta == g_np.int64;
        ib = tb == g_np.int64;
        const bool na = ia || ta == g_np.float64, nb = ib || tb == g_np.float64;
        if (!(na || plain_a) || !(nb || plain_b)) return 0;
    }
    CNum x{}, y{};
    int rx = read_cnum(a, ia, &x);
    if (rx <= 0) return rx;
    int ry = read_cnum(b, ib, &y);
    if (ry <= 0) return ry;
    if (x.integral && y.integral) {
        *r = apply_op(x.i, y.i, op);
    } else {
        if ((x.integral && !exact_in_double(x.i)) || (y.integral && !exact_in_double(y.i)))
            return 0;
        double dx = x.integral ? (double)x.i : x.d;
        double dy = y.integral ? (double)y.i : y.d;
        *r = apply_op(dx, dy, op);
    }
    *numpy_answer = !(plain_a && plain_b);
    return 1;
}

PyObject* compare_values(PyObject* a, PyObject* b, int op) {
    bool r, numpy_answer;
    int rc = compare_numbers(a, b, op, &r, &numpy_answer);
    if (rc < 0) return nullptr;
    if (rc == 0) return PyObject_RichCompare(a, b, op);
    if (numpy_answer) return kvx::newref(r ? g_np.true_ : g_np.false_);
    return kvx::newref(r ? Py_True : Py_False);
}

// ---------------------------------------------------------------------------
// Comparisons evaluated without objects
// ---------------------------------------------------------------------------
// A comparison of two directly readable leaves (see leaf_constant) whose
// constants compare_numbers handles has no effect at all: its truth is
// computed here without the recursion levels, the result object or the
// error-chaining calls of the general path. Anything else declines before
// anything is done, and the general path runs from the start. The general
// path would enter a recursion level per node and per leaf; the shortcut is
// taken only where it could enter all of them (else the general path runs and
// raises at the limit itself).

// The comparison operator of `node` under flavour `fl` when its kind is one
// of the flavour's members itself, else -1.
inline int compare_op(const CompareFlavour& fl, PyObject* node) {
    PyObject* kind = slot(node, F_CMP_KIND);
    if (kind == fl.first) return fl.first_op;
    if (kind == fl.second) return fl.second_op;
    return -1;
}

// The truth of comparison `node` (read with flavour `fl`) with both sides
// read directly: 1 or 0, with *numpy_answer telling whose boolean the general
// path returns; -1 when the shortcut does not apply (nothing done, no error
// set). `iv` is exactly an InstanceValues; the caller checked the headroom
// of the leaf level.
int compare_native(const CompareFlavour& fl, PyObject* node, PyObject* iv, bool* numpy_answer,
                   Reads& r) {
    const int op = compare_op(fl, node);
    PyObject* left = slot(node, F_LEFT);
    PyObject* right = slot(node, F_RIGHT);
    if (op < 0 || !left || !right) return -1;
    PyObject* a = nullptr;
    if (!leaf_constant(left, iv, &a, r)) return -1;
    Ref ka = Ref::steal(a);
    PyObject* b = nullptr;
    if (!leaf_constant(right, iv, &b, r)) return -1;
    Ref kb = Ref::steal(b);
    bool holds;
    int rc = compare_numbers(a, b, op, &holds, numpy_answer);
    if (rc <= 0) {
        PyErr_Clear();
        return -1;
    }
    return holds ? 1 : 0;
}

// The flavour of an exact comparison node (its hook the native one), or null.
inline const CompareFlavour* exact_flavour(PyObject* node) {
    PyTypeObject* tp = Py_TYPE(node);
    if (tp == ConstraintCondition_Type) return &constraint_flavour;
    if (tp == OtherConstraintCondition_Type) return &other_flavour;
    return nullptr;
}

// ---------------------------------------------------------------------------
// Comparisons
// ---------------------------------------------------------------------------
PyObject* compare_subst(const CompareFlavour& fl, PyObject* self, PyObject* var_map, PyObject* iv) {
    RecursionGuard guard(" while substituting", kvx::Stack::checked_above);
    if (!guard.ok) return nullptr;
    if (Py_TYPE(iv) == g.iv->type && headroom(1)) {
        bool numpy_answer = false;
        Reads r;
        int t = compare_native(fl, self, iv, &numpy_answer, r);
        if (t >= 0) {
            if (numpy_answer) return kvx::newref(t ? g_np.true_ : g_np.false_);
            return kvx::newref(t ? Py_True : Py_False);
        }
    }
    PyObject* left_b = field(self, F_LEFT, "left");
    if (!left_b) return nullptr;
    Ref lconst, lres;
    if (!substitute_side(left_b, var_map, iv, &lconst, &lres)) return nullptr;
    PyObject* right_b = field(self, F_RIGHT, "right");
    if (!right_b) return nullptr;
    Ref rconst, rres;
    if (!substitute_side(right_b, var_map, iv, &rconst, &rres)) return nullptr;
    Ref lc = lconst ? std::move(lconst) : get_constant(lres.get());
    if (!lc) return nullptr;
    Ref rc = rconst ? std::move(rconst) : get_constant(rres.get());
    if (!rc) return nullptr;

    PyObject* kind_b = field(self, F_CMP_KIND, "kind");
    if (!kind_b) return nullptr;
    Ref kind = Ref::borrow(kind_b);
    int which = kind_index(kind.get(), {fl.first, fl.second});
    if (which < 0) return nullptr;
    if (which == 0) return compare_values(lc.get(), rc.get(), fl.first_op);
    if (which == 1) return compare_values(lc.get(), rc.get(), fl.second_op);
    return raise_subst(fl.unknown);
}

PyObject* constraint_subst(PyObject* self, PyObject* var_map, PyObject* iv) {
    return compare_subst(constraint_flavour, self, var_map, iv);
}
PyObject* other_subst(PyObject* self, PyObject* var_map, PyObject* iv) {
    return compare_subst(other_flavour, self, var_map, iv);
}

PyObject* compare_str(const CompareFlavour& fl, PyObject* self) {
    if (!str_stack_ok()) return nullptr;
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

// The matches of both sides, joined as left's result + right's result.
int compare_extract_expr_body(PyObject* self, PyObject* check, PyObject* out) {
    RecursionGuard guard(" while extracting");
    if (!guard.ok) return -1;
    PyObject* left = field(self, F_LEFT, "left");
    if (!left) return -1;
    Ref lpart = Ref::steal(g.node->call_extract(Ref::borrow(left).get(), KVX_EXTRACT, check));
    if (!lpart) return -1;
    PyObject* right = field(self, F_RIGHT, "right");
    if (!right) return -1;
    Ref rpart = Ref::steal(g.node->call_extract(Ref::borrow(right).get(), KVX_EXTRACT, check));
    if (!rpart) return -1;
    // list + list is their concatenation and runs nothing.
    if (PyList_CheckExact(lpart.get()) && PyList_CheckExact(rpart.get()))
        return extend_list(out, lpart.get()) < 0 ? -1 : extend_list(out, rpart.get());
    Ref sum = Ref::steal(PyNumber_Add(lpart.get(), rpart.get()));
    if (!sum) return -1;
    if (!PyList_CheckExact(sum.get())) {
        kvx::raise_expected("list", sum.get());
        return -1;
    }
    return extend_list(out, sum.get());
}

// The methods of a comparison class whose hook is `Hook`.
#define COMPARE_METHODS(Hook)                                                                 \
    {                                                                                         \
        OPERATOR_HOOK_METHOD(Hook),                                                           \
            {"extract_expr", KVX_FASTCALL((extract_method<compare_extract_expr_body, true>)), \
             METH_FASTCALL | METH_KEYWORDS,                                                   \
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
    RecursionGuard guard(" while substituting", kvx::Stack::checked_above);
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
    // An exact list of AND / OR terms is read by index below: no iterator.
    Ref it;
    if (which == 2 || !PyList_CheckExact(terms.get())) {
        it = Ref::steal(PyObject_GetIter(terms.get()));
        if (!it) return nullptr;
    }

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
    // An exact comparison term is evaluated without objects where it can be
    // (its node, hook and leaf levels: three); any other term, or one that
    // declines, through its `substitute`.
    const bool exact_iv = Py_TYPE(iv) == g.iv->type;
    int native = -1;  // whether the headroom is there, once asked
    Reads reads;
    auto truth = [&](PyObject* term) -> int {
        const CompareFlavour* fl = exact_iv ? exact_flavour(term) : nullptr;
        if (fl) {
            if (native < 0) native = headroom(3) ? 1 : 0;
            bool numpy_answer;
            int t = native ? compare_native(*fl, term, iv, &numpy_answer, reads) : -1;
            if (t >= 0) return t;
        }
        // The general path may run code of the caller's, which may change
        // the data or the recursion limit: both are asked again afterwards.
        reads.forget();
        native = -1;
        Ref res = Ref::steal(g.node->substitute_cond(term, var_map, iv));
        if (!res) return -1;
        return PyObject_IsTrue(res.get());
    };
    if (PyList_CheckExact(terms.get())) {
        // Read by index on every step, as the list's iterator does.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(terms.get()); ++i) {
            Ref term = Ref::borrow(PyList_GET_ITEM(terms.get(), i));
            int t = truth(term.get());
            if (t < 0) return nullptr;
            if ((t != 0) == want) return kvx::newref(want ? Py_True : Py_False);
        }
        return kvx::newref(want ? Py_False : Py_True);
    }
    while (true) {
        Ref term = Ref::steal(PyIter_Next(it.get()));
        if (!term) break;
        int t = truth(term.get());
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

int ConditionOperator_extract_expr_body(PyObject* self, PyObject* check, PyObject* out) {
    RecursionGuard guard(" while extracting");
    if (!guard.ok) return -1;
    PyObject* terms = field(self, F_TERMS, "terms");
    if (!terms) return -1;
    Ref it = Ref::steal(PyObject_GetIter(Ref::borrow(terms).get()));
    if (!it) return -1;
    while (true) {
        Ref term = Ref::steal(PyIter_Next(it.get()));
        if (!term) break;
        if (!extend_by(out, term.get(), KVX_EXTRACT_EXPR, check)) return -1;
    }
    return PyErr_Occurred() ? -1 : 0;
}

PyObject* ConditionOperator_str(PyObject* self) {
    if (!str_stack_ok()) return nullptr;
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
    {"extract_expr", KVX_FASTCALL((extract_method<ConditionOperator_extract_expr_body, true>)),
     METH_FASTCALL | METH_KEYWORDS,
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
// C API: a condition's truth for a fold's loop
// ---------------------------------------------------------------------------
// The truth of `cond` with the reads `reads` holds, its first `known` terms
// (the comparison itself: 1) true (see api_truth).
int truth_of(PyObject* cond, PyObject* iv, Reads& reads, KvxTruthLevels* room, int known) {
    bool numpy_answer;
    if (const CompareFlavour* fl = exact_flavour(cond)) {
        if (!headroom_at(room, 3)) return -1;
        if (known) return 1;
        return compare_native(*fl, cond, iv, &numpy_answer, reads);
    }
    if (Py_TYPE(cond) != ConditionOperator_Type) return -1;
    PyObject* kind = slot(cond, F_OP_KIND);
    PyObject* terms = slot(cond, F_TERMS);
    if (!kind || !terms || !PyList_CheckExact(terms) || (kind != K_AND && kind != K_OR)) return -1;
    const bool want = kind == K_OR;  // OR stops at the first true, AND at the first false
    if (!headroom_at(room, 5)) return -1;
    for (Py_ssize_t i = known; i < PyList_GET_SIZE(terms); ++i) {
        PyObject* term = PyList_GET_ITEM(terms, i);
        const CompareFlavour* fl = exact_flavour(term);
        int t = fl ? compare_native(*fl, term, iv, &numpy_answer, reads) : -1;
        if (t < 0) return -1;  // nothing observable was done: the general path runs
        if ((t != 0) == want) return want ? 1 : 0;
    }
    return want ? 0 : 1;
}

#ifdef KVX_DICT_VERSIONS
// The element values the calls read (null: missing), borrowed from the
// indices dict, which holds them while its version is the one noted; the
// names are held, so that a name object is never mistaken for a later one at
// its address (releasing a str runs nothing). A fold that only rebinds its
// own element between two calls has the others read once per run of its
// values instead of once per value.
struct KeptReads {
    PyObject* map = nullptr;  // identity only, never dereferenced
    uint64_t version = 0;
    bool busy = false;
    Reads reads;
    void reset() {
        for (int i = 0; i < reads.n; ++i) Py_DECREF(reads.names[i]);
        reads.n = 0;
        map = nullptr;
    }
};
KeptReads g_kept;

// The kept reads after the caller stored `value` under `name` in `indices`
// (see api_truth), where nothing is read: they follow the store where they
// were current just before it; otherwise they stay at an older version,
// which no later call takes (a dict's version is never reused).
inline void follow_store(PyObject* indices, PyObject* name, PyObject* value,
                         const uint64_t* before) {
    KeptReads& k = g_kept;
    if (k.busy || !before || k.map != indices || k.version != *before) return;
    Reads& reads = k.reads;
    for (int i = 0; i < reads.n; ++i) {
        if (reads.names[i] == name) {
            reads.values[i] = value;
            k.version = kvx::dict_version(indices);
            return;
        }
    }
    if (!equal_name_read(reads, name, nullptr)) k.version = kvx::dict_version(indices);
}
#endif

// The recursion levels truth_of asks for `cond` where its first `known`
// terms are all it reads (an exact comparison, or an exact AND of no more
// terms), else 0.
inline int levels_when_all_known(PyObject* cond, int known) {
    if (exact_flavour(cond)) return 3;
    if (Py_TYPE(cond) != ConditionOperator_Type || slot(cond, F_OP_KIND) != K_AND) return 0;
    PyObject* terms = slot(cond, F_TERMS);
    return terms && PyList_CheckExact(terms) && PyList_GET_SIZE(terms) <= known ? 5 : 0;
}

// The general path substitutes the condition (one level), a combination its
// hook (one) and each comparison term its node, hook and leaf (three); a
// comparison alone takes three.
int api_truth(PyObject* cond, PyObject* iv, PyObject* name, PyObject* value,
              const uint64_t* before, KvxTruthLevels* room, int known) {
    if (Py_TYPE(iv) != g.iv->type) return -1;
    PyObject* indices = reinterpret_cast<KvxInstanceValuesObject*>(iv)->indices;
    const bool given =
        name && value && PyUnicode_CheckExact(name) && indices && PyDict_CheckExact(indices);
    if (known > 0) {
        // Every term known true: nothing is read, only the levels answer.
        if (const int levels = levels_when_all_known(cond, known)) {
#ifdef KVX_DICT_VERSIONS
            if (given) follow_store(indices, name, value, before);
#endif
            return headroom_at(room, levels) ? 1 : -1;
        }
    }
#ifdef KVX_DICT_VERSIONS
    KeptReads& k = g_kept;
    if (given && !k.busy) {
        Reads& reads = k.reads;
        reads.owns = true;
        reads.nd = 0;
        if (!before || k.map != indices || k.version != *before) k.reset();
        // Only the caller's store changed the dict since the reads kept.
        int at = -1;
        for (int i = 0; i < reads.n; ++i)
            if (reads.names[i] == name) at = i;
        if (at < 0 && equal_name_read(reads, name, nullptr)) k.reset();
        if (at >= 0) {
            reads.values[at] = value;
        } else if (reads.n < Reads::kMax) {
            reads.names[reads.n] = kvx::newref(name);
            reads.values[reads.n++] = value;
        }
        const uint64_t version = kvx::dict_version(indices);
        k.busy = true;
        int t = truth_of(cond, iv, reads, room, known);
        k.busy = false;
        // Kept only while nothing changed the dict during the reads.
        if (kvx::dict_version(indices) == version &&
            reinterpret_cast<KvxInstanceValuesObject*>(iv)->indices == indices) {
            k.map = indices;
            k.version = version;
        } else {
            k.reset();
        }
        return t;
    }
#endif
    (void)before;
    Reads reads;
    if (given) {
        reads.names[0] = name;
        reads.values[0] = value;
        reads.n = 1;
    }
    return truth_of(cond, iv, reads, room, known);
}

// Whether element node `el`, read through `w`, reads another name than
// `name` and than `also` (exact strs, or `also` null; comparing exact strs
// runs nothing).
template <class W>
inline bool other_element(W& w, PyObject* el, PyObject* name, PyObject* also) {
    PyObject* n = w.field(el, 0);
    w.hold(n);
    return n && PyUnicode_CheckExact(n) && !same_str(n, name) && (!also || !same_str(n, also));
}

// Whether leaf `node`, read through `w` as leaf_constant reads it, reads no
// element named `name` (nor `also`, where given): its constant is then the
// same whatever those elements hold.
template <class W>
bool leaf_free_of(W& w, PyObject* node, PyObject* name, PyObject* also = nullptr) {
    PyTypeObject* tp = w.type(node);
    if (tp == g.node->number_type) return true;
    if (tp == g_leaf.element) return other_element(w, node, name, also);
    if (tp != g_leaf.subscript) return false;
    PyObject* var = w.field(node, 0);
    PyObject* subs = w.field(node, 1);
    if (!var || !subs || w.type(var) != g_leaf.placeholder || w.type(subs) != &PyList_Type)
        return false;
    const Py_ssize_t n = w.size(subs);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* sub = w.item(subs, i);
        PyTypeObject* st = w.type(sub);
        if (st == g_leaf.element) {
            if (!other_element(w, sub, name, also)) return false;
        } else if (st != g.node->number_type) {
            return false;
        }
    }
    return true;
}

// The flavour of exact comparison `term` when both its sides read no
// element named `name`, else null.
inline const CompareFlavour* free_comparison(PyObject* term, PyObject* name) {
    const CompareFlavour* fl = exact_flavour(term);
    if (!fl) return nullptr;
    PyObject* left = slot(term, F_LEFT);
    PyObject* right = slot(term, F_RIGHT);
    PlainWalk w;
    if (!left || !right || !leaf_free_of(w, left, name) || !leaf_free_of(w, right, name))
        return nullptr;
    return fl;
}

// The general path evaluates an AND's terms in order and stops at the first
// false one, and a term that reads no element named `name` has one truth for
// every value of it. So where the leading such terms, read directly, include
// a false one before any other term, every value is rejected there, with no
// error and nothing else done. Levels as in api_truth.
int api_false_throughout(PyObject* cond, PyObject* iv, PyObject* name, KvxTruthLevels* room,
                         int* known) {
    *known = 0;
    if (Py_TYPE(iv) != g.iv->type || !name || !PyUnicode_CheckExact(name) || !bind_leaf_classes())
        return 0;
    bool numpy_answer;
    Reads reads;
    if (const CompareFlavour* fl = free_comparison(cond, name)) {
        if (!headroom_at(room, 3)) return 0;
        int t = compare_native(*fl, cond, iv, &numpy_answer, reads);
        if (t == 1) *known = 1;
        return t == 0 ? 1 : 0;
    }
    if (Py_TYPE(cond) != ConditionOperator_Type) return 0;
    PyObject* terms = slot(cond, F_TERMS);
    if (slot(cond, F_OP_KIND) != K_AND || !terms || !PyList_CheckExact(terms)) return 0;
    if (!headroom_at(room, 5)) return 0;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(terms); ++i) {
        PyObject* term = PyList_GET_ITEM(terms, i);
        const CompareFlavour* fl = free_comparison(term, name);
        int t = fl ? compare_native(*fl, term, iv, &numpy_answer, reads) : -1;
        if (t < 0) return 0;
        if (t == 0) {
            *known = 0;
            return 1;
        }
        *known = (int)i + 1;
    }
    return 0;
}

// The name of R where leaf `node`, read through `w`, is R[outer, inner]: an
// exact Subscript of an exact Placeholder by exact Elements named `outer` and
// `inner`, in this order, whose name is an exact str (R is then the rows
// where data_kind finds jagged data under that name). Else null.
template <class W>
PyObject* row_entry_name(W& w, PyObject* node, PyObject* outer, PyObject* inner) {
    if (w.type(node) != g_leaf.subscript) return nullptr;
    PyObject* var = w.field(node, 0);
    PyObject* subs = w.field(node, 1);
    if (!var || !subs || w.type(var) != g_leaf.placeholder || w.type(subs) != &PyList_Type ||
        w.size(subs) != 2)
        return nullptr;
    PyObject* names[2] = {outer, inner};
    for (int i = 0; i < 2; ++i) {
        PyObject* sub = w.item(subs, i);
        PyObject* n = w.type(sub) == g_leaf.element ? w.field(sub, 0) : nullptr;
        w.hold(n);
        if (!n || !PyUnicode_CheckExact(n) || !same_str(n, names[i])) return nullptr;
    }
    PyObject* name = w.field(var, 0);
    w.hold(name);
    return name && PyUnicode_CheckExact(name) ? name : nullptr;
}

// join_value of anything but an exact int within a long (out of line: rare).
__attribute__((noinline)) bool join_value_other(PyObject* e, long* key) {
    if (PyFloat_CheckExact(e) || (bind_numpy() && Py_TYPE(e) == g_np.float64)) {
        const double d = PyFloat_AS_DOUBLE(e);
        if (!(d >= -kvx::kExactDoubleLimit && d <= kvx::kExactDoubleLimit) || d != (double)(long)d)
            return false;
        *key = (long)d;
        return true;
    }
    if (!bind_numpy() || Py_TYPE(e) != g_np.int64) return false;
    CNum x{};
    if (read_cnum(e, true, &x) <= 0) {
        PyErr_Clear();
        return false;
    }
    *key = (long)x.i;
    return true;
}
// A value of a join as an int equal to it, where compare_numbers compares an
// exact int with it as two ints (an exact int, a numpy int64) or as two
// doubles holding integral values (an exact or numpy float64 within 2^53):
// an exact int then compares with it exactly as with that int.
inline __attribute__((always_inline)) bool join_value(PyObject* e, long* key) {
    return (e && PyLong_CheckExact(e) && kvx::small_long(e, key)) || join_value_other(e, key);
}

// A side of a comparison in a row join's condition, as its nodes are: what
// of it is read at each call (see api_row_join).
struct JoinSideShape {
    // As a term before the join's equality: an exact Number holding a value
    // join_value reads (kValue), an exact Element named `outer` or `inner`,
    // another exact Element (kBound: its value is read at each call), or
    // none of these (kNone: the join is declined there).
    enum Kind { kNone, kValue, kOuter, kInner, kBound } kind = kNone;
    long value = 0;             // kValue
    PyObject* name = nullptr;   // kBound: the element's name
    PyObject* node = nullptr;   // the side
    PyObject* rows = nullptr;   // R's name where the side is R[outer, inner] (row_entry_name)
    bool free = false;          // reads neither `outer` nor `inner` (leaf_free_of)
    // Where the side is an exact Subscript of an exact Placeholder named
    // `data` (an exact str) by n <= kKeyItems exact Elements with exact str
    // names and exact Numbers: per subscript, the element's name or the
    // number's value (see key_constant). Else data is null.
    static constexpr int kKeyItems = 4;
    PyObject* data = nullptr;
    int n = 0;
    PyObject* item[kKeyItems];
    bool named[kKeyItems];
    // Where the name of a kBound side (slot) or of a named subscript
    // (item_slot) is among the join's names (see JoinNames); -1: not.
    int slot = -1;
    int item_slot[kKeyItems];
};

// The element values a row join reads, each name read once per call: the
// names are the strs the join's shape holds (exact strs, found so by its
// walk and kept by its record), numbered as they were first met.
struct JoinNames {
    static constexpr int kMax = 8;
    int n = 0;
    PyObject* names[kMax];
    // The number of `name` (-1: no room left), added where new.
    int number(PyObject* name) {
        for (int i = 0; i < n; ++i)
            if (names[i] == name) return i;
        if (n == kMax) return -1;
        names[n] = name;
        return n++;
    }
};

// One call's reads of the names of a JoinNames: indices[name] of an exact
// dict, as element_value_named reads it (null: missing, or the indices are
// not an exact dict), each at its first use.
struct NameReads {
    const JoinNames& names;
    PyObject* indices;
    unsigned read = 0;  // bit i: values[i] is read
    unsigned converted = 0, fits = 0;  // bit i: longs[i] is tried, holds the value
    PyObject* values[JoinNames::kMax];
    long longs[JoinNames::kMax];

    NameReads(const JoinNames& n, PyObject* iv)
        : names(n), indices(reinterpret_cast<KvxInstanceValuesObject*>(iv)->indices) {}
    // (g_var is bound: api_row_join checks it first)
    __attribute__((always_inline)) PyObject* at(int i) {
        if (read & (1u << i)) return values[i];
        read |= 1u << i;
        PyObject* v = nullptr;
        if (indices && PyDict_CheckExact(indices)) {
            v = g_var->element_lookup(indices, names.names[i]);
            if (!v) PyErr_Clear();  // no error with a str key
        }
        return values[i] = v;
    }
    // at(i) where it is an exact int within a long (*out): converted once.
    __attribute__((always_inline)) bool long_at(int i, long* out) {
        const unsigned bit = 1u << i;
        if (!(converted & bit)) {
            converted |= bit;
            PyObject* v = at(i);
            if (v && PyLong_CheckExact(v) && kvx::small_long(v, &longs[i]))
                fits |= bit;
            else
                longs[i] = 0;
        }
        *out = longs[i];
        return fits & bit;
    }
};

// The subscripts and data of side `node` (an exact Subscript), read through
// `w`, for key_constant.
template <class W>
void key_shape(W& w, PyObject* node, JoinSideShape* out) {
    PyObject* var = w.field(node, 0);
    PyObject* subs = w.field(node, 1);
    if (!var || !subs || w.type(var) != g_leaf.placeholder || w.type(subs) != &PyList_Type)
        return;
    const Py_ssize_t n = w.size(subs);
    if (n > JoinSideShape::kKeyItems) return;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* sub = w.item(subs, i);
        PyTypeObject* st = w.type(sub);
        if (st != g_leaf.element && st != g.node->number_type) return;
        PyObject* v = w.field(sub, 0);
        w.hold(v);
        if (!v || (st == g_leaf.element && !PyUnicode_CheckExact(v))) return;
        out->item[i] = v;
        out->named[i] = st == g_leaf.element;
    }
    PyObject* name = w.field(var, 0);
    w.hold(name);
    if (!name || !PyUnicode_CheckExact(name)) return;
    out->n = (int)n;
    out->data = name;
}

// Jagged data read before the reads of an evaluation began, as data_kind
// found them: `rows` under `name` (see api_row_join).
struct KnownRows {
    PyObject* name;
    PyObject* rows;
};

// Whether data_kind_of finds jagged data (*rows) under `name`.
inline bool jagged_rows(PyObject* iv, PyObject* name, const KnownRows& known, PyObject** rows,
                        Reads& r) {
    if (name == known.name) {
        *rows = known.rows;
        return true;
    }
    return data_kind_of(iv, name, rows, r) == DataKind::kJagged;
}

// leaf_constant(side.node, iv, out, r) for a side key_shape read: the value
// of its jagged data read through exact lists as subscript_value reads it;
// elsewhere through leaf_constant itself. *owned (a new reference, or null
// for an exact int entry, which reading runs nothing and the data hold)
// keeps it while the caller reads it.
inline int key_constant(const JoinSideShape& side, PyObject* iv, const KnownRows& known,
                        PyObject** out, PyObject** owned, Reads& r, NameReads& names) {
    PyObject* data = nullptr;
    if (!side.data || !jagged_rows(iv, side.data, known, &data, r)) {
        PyObject* e = nullptr;
        if (!leaf_constant(side.node, iv, &e, r)) return 0;
        *owned = e;
        *out = e;
        return 1;
    }
    // subscript_value's reading: plain numbers, then only exact ints index
    // jagged data (and one beyond a Py_ssize_t no list)
    static_assert(sizeof(long) == sizeof(Py_ssize_t), "an index is read as a long");
    Py_ssize_t at[JoinSideShape::kKeyItems];
    for (int i = 0; i < side.n; ++i) {
        long k;
        const bool fits =
            !side.named[i]           ? exact_long(side.item[i], &k)
            : side.item_slot[i] >= 0 ? names.long_at(side.item_slot[i], &k)
                                     : exact_long(element_value_named(
                                                      side.item[i],
                                                      reinterpret_cast<KvxInstanceValuesObject*>(iv), r),
                                                  &k);
        if (!fits) return 0;
        at[i] = k;
    }
    PyObject* entry = jagged_entry_at(data, at, side.n);
    if (!entry) return 0;
    if (!PyLong_CheckExact(entry)) *owned = kvx::newref(entry);
    *out = entry;
    return 1;
}

template <class W>
void join_side_shape(W& w, PyObject* node, PyObject* outer, PyObject* inner, JoinSideShape* out) {
    *out = JoinSideShape{};
    out->node = node;
    out->free = leaf_free_of(w, node, outer, inner);
    out->rows = row_entry_name(w, node, outer, inner);
    PyTypeObject* tp = w.type(node);
    if (tp == g_leaf.subscript) key_shape(w, node, out);
    if (tp == g.node->number_type) {
        PyObject* v = w.field(node, 0);
        w.hold(v);
        if (v && join_value(v, &out->value)) out->kind = JoinSideShape::kValue;
    } else if (tp == g_leaf.element) {
        PyObject* name = w.field(node, 0);
        w.hold(name);
        if (!name || !PyUnicode_CheckExact(name)) return;
        out->kind = same_str(name, outer)   ? JoinSideShape::kOuter
                    : same_str(name, inner) ? JoinSideShape::kInner
                                            : JoinSideShape::kBound;
        out->name = name;
    }
}

// The condition's terms as api_row_join walks them, up to the one where it
// would stop whatever the values read (op -1: a term it declines at; the
// (kMaxTerms + 1)th term: it stops there at the latest).
struct JoinShape {
    ShapeRecord record;  // what the walk read (the condition is the root)
    bool kept = false;   // the record stands for cond, outer, inner
    PyObject* cond = nullptr;  // identity only: the record checks its words
    PyObject* outer = nullptr;  // held by the record
    PyObject* inner = nullptr;
    bool join = false;  // an exact AND with an exact list of terms
    int nterms = 0;
    struct Term {
        int op;
        JoinSideShape side[2];
    } terms[KvxRowJoin::kMaxTerms + 1];
    JoinNames names;  // of the kBound sides and the named subscripts
    // The moment before the last call that found the record standing for
    // its condition and names (matched or walked), with row_bounds's answer
    // for that call's element and instance values (see api_row_join).
    KvxQuietMark seen_at;
    PyObject* element = nullptr;  // identity only
    PyObject* iv = nullptr;
    PyObject* element_rows = nullptr;  // as row_bounds found them
    PyObject* data_name = nullptr;
    long start = 0;
    uint64_t data_versions[2] = {};  // of the instance values' data dicts then
    // The last call's answer (since seen_at, for the same nodes, names and
    // instance values) where every element value it read was an exact int
    // within a long: each such value's name (`slot`) and where it went in
    // the answer (term, side; term -1: the key). Anything else it read was
    // a node's number or the data, which only Python code can change. A key
    // read from jagged data (key_data, borrowed: the data dict holds it) is
    // its entry at the subscripts key_at (key_slot >= 0: an element value
    // of that slot, else the number key_at), an exact int within a long.
    bool answered = false;
    KvxRowJoin answer;
    struct ValueRead {
        int8_t slot, term, side;
    };
    int nreads = 0;
    ValueRead reads[2 * KvxRowJoin::kMaxTerms + 1];
    PyObject* key_data = nullptr;
    int key_n = 0;
    int key_slot[JoinSideShape::kKeyItems];
    Py_ssize_t key_at[JoinSideShape::kKeyItems];
};
JoinShape g_join;

// The versions of the data dicts of `iv` (exact instance values), where both
// are exact dicts and versions are read (else zeros, which no dict has): a
// version is never reused, so they also tell the very dicts apart.
inline void data_versions(PyObject* iv, uint64_t* out) {
    out[0] = out[1] = 0;
#ifdef KVX_DICT_VERSIONS
    auto* o = reinterpret_cast<KvxInstanceValuesObject*>(iv);
    if (o->tensor_data && o->jagged_data && PyDict_CheckExact(o->tensor_data) &&
        PyDict_CheckExact(o->jagged_data)) {
        out[0] = kvx::dict_version(o->tensor_data);
        out[1] = kvx::dict_version(o->jagged_data);
    }
#endif
}

// Walks `cond` for a row join of `outer` and `inner` (exact strs, not equal)
// into `s`, recording what it reads. Out of line: it runs once per shape,
// and leaves api_row_join's reads the room to be inlined.
__attribute__((noinline)) void build_join_shape(JoinShape& s, PyObject* cond, PyObject* outer,
                                                PyObject* inner) {
    ShapeRecord& w = s.record;
    w.clear();
    w.hold(outer);
    w.hold(inner);
    s.cond = cond;
    s.outer = outer;
    s.inner = inner;
    s.nterms = 0;
    s.join = false;
    s.names.n = 0;
    if (w.type(cond) != ConditionOperator_Type || w.field(cond, F_OP_KIND) != K_AND) return;
    PyObject* terms = w.field(cond, F_TERMS);
    if (!terms || w.type(terms) != &PyList_Type) return;
    s.join = true;
    const Py_ssize_t n = w.size(terms);
    for (Py_ssize_t i = 0; i < n && s.nterms <= KvxRowJoin::kMaxTerms; ++i) {
        JoinShape::Term& t = s.terms[s.nterms++];
        PyObject* term = w.item(terms, i);
        PyTypeObject* tp = w.type(term);
        const CompareFlavour* fl = tp == ConstraintCondition_Type        ? &constraint_flavour
                                   : tp == OtherConstraintCondition_Type ? &other_flavour
                                                                         : nullptr;
        t.op = -1;
        if (!fl) break;
        PyObject* kind = w.field(term, F_CMP_KIND);
        PyObject* left = w.field(term, F_LEFT);
        PyObject* right = w.field(term, F_RIGHT);
        if (!left || !right) break;
        t.op = kind == fl->first ? fl->first_op : kind == fl->second ? fl->second_op : -1;
        if (t.op < 0) break;
        join_side_shape(w, left, outer, inner, &t.side[0]);
        join_side_shape(w, right, outer, inner, &t.side[1]);
        for (JoinSideShape& side : t.side) {
            if (side.kind == JoinSideShape::kBound) side.slot = s.names.number(side.name);
            for (int k = 0; k < side.n; ++k)
                side.item_slot[k] = side.named[k] ? s.names.number(side.item[k]) : -1;
        }
    }
}

// A side of a term before the join's equality, read now.
inline __attribute__((always_inline)) bool join_side(const JoinSideShape& side, PyObject* iv,
                                                     Reads& r, NameReads& names,
                                                     KvxJoinSide* out) {
    switch (side.kind) {
        case JoinSideShape::kValue:
            out->kind = KvxJoinSide::kValue;
            out->value = side.value;
            return true;
        case JoinSideShape::kOuter: out->kind = KvxJoinSide::kOuter; return true;
        case JoinSideShape::kInner: out->kind = KvxJoinSide::kInner; return true;
        case JoinSideShape::kBound: {
            out->kind = KvxJoinSide::kValue;
            if (side.slot >= 0)
                return names.long_at(side.slot, &out->value) ||
                       (names.at(side.slot) && join_value_other(names.at(side.slot), &out->value));
            PyObject* v =
                element_value_named(side.name, reinterpret_cast<KvxInstanceValuesObject*>(iv), r);
            return v && join_value(v, &out->value);
        }
        default: return false;
    }
}

// The levels a fold's run over the inner element enters for one of its
// values, counted from the frame of the run over the outer element, with room
// to spare: the run's own call and guard, the bounds of its values, and the
// condition's five (see api_truth).
constexpr int kJoinLevels = kKvxRowJoinLevels;

// The condition's structure is walked once and kept with the words it read
// (see shape_record.h): a pass over rows asks again after every kept
// position, and only the element values, the data and the key are read at
// each call. The element's bounds are read first (row_bounds), and the data
// they read stand for the condition's R where it is named by the same str.
int api_row_join(PyObject* cond, PyObject* element, PyObject* iv, PyObject* outer,
                 KvxTruthLevels* room, KvxRowJoin* out) {
    if (Py_TYPE(iv) != g.iv->type || !bind_leaf_classes() || !bind_variable_api()) return 0;
    PyObject* element_rows = nullptr;
    PyObject* data_name = nullptr;
    PyObject* inner = nullptr;
    JoinShape& s = g_join;
    bool walked = false;
    uint64_t versions[2];
    data_versions(iv, versions);
    if (s.kept && s.cond == cond && s.outer == outer && s.element == element && s.iv == iv &&
        versions[0] && versions[0] == s.data_versions[0] && versions[1] == s.data_versions[1] &&
        kvx_quiet_since(g.subs, s.seen_at)) {
        // No Python code ran since that call: the nodes and the data are as
        // they were, and so are the instance values' data dicts (our own code
        // changes none of them; their versions tell that these are the very
        // dicts row_bounds read), so the record still matches and row_bounds
        // would answer the same. Only the element values differ (the loops
        // and the terms bind them): they, and the key and the bound sides
        // they pick, are read below as at every call.
        element_rows = s.element_rows;
        data_name = s.data_name;
        inner = s.inner;
        out->start = s.start;
        if (s.answered) {
            // So the walk below would read all but the element values as
            // the last call did: its answer stands, with the values read now
            // where they are still exact ints (else the walk reads them).
            if (!s.join || !headroom_at(room, kJoinLevels)) return 0;
            NameReads names(s.names, iv);
            const KvxRowJoin& a = s.answer;
            out->rows = a.rows;
            out->inner = a.inner;
            out->key = a.key;
            out->nterms = a.nterms;
            for (int i = 0; i < a.nterms; ++i) out->terms[i] = a.terms[i];
            out->known_levels = a.known_levels;
            bool read = true;
            for (int i = 0; read && i < s.nreads; ++i) {
                const JoinShape::ValueRead& v = s.reads[i];
                long* to = v.term < 0 ? &out->key : &out->terms[v.term].side[v.side].value;
                read = names.long_at(v.slot, to);
            }
            if (read && s.key_data) {
                Py_ssize_t at[JoinSideShape::kKeyItems];
                for (int i = 0; read && i < s.key_n; ++i) {
                    long k = s.key_at[i];
                    read = s.key_slot[i] < 0 || names.long_at(s.key_slot[i], &k);
                    at[i] = k;
                }
                PyObject* e = read ? jagged_entry_at(s.key_data, at, s.key_n) : nullptr;
                read = e && PyLong_CheckExact(e) && kvx::small_long(e, &out->key);
            }
            if (read) return 1;
        }
    } else {
        const KvxQuietMark seen_at = kvx_quiet_mark(g.subs);
        if (g_var->row_bounds(element, iv, outer, &element_rows, &out->start, &inner,
                              &data_name) != 1)
            return 0;  // (nothing kept is changed)
        s.answered = false;
        if (!s.kept || s.cond != cond || s.outer != outer || s.inner != inner ||
            !s.record.matches()) {
            s.kept = false;
            if (!PyUnicode_CheckExact(outer) || !PyUnicode_CheckExact(inner) ||
                same_str(outer, inner))
                return 0;
            build_join_shape(s, cond, outer, inner);
            s.kept = s.record.usable();
            walked = true;
        }
        s.seen_at = seen_at;
        s.data_versions[0] = versions[0];
        s.data_versions[1] = versions[1];
        s.element = element;
        s.iv = iv;
        s.element_rows = element_rows;
        s.data_name = data_name;
        s.start = out->start;
    }
    if (!s.join || !headroom_at(room, kJoinLevels)) return 0;
    // The element's data as row_bounds read them just now: only reads of
    // exact dicts by exact strs ran since, as between the reads of one
    // evaluation. Not after a new walk: dropping the old record's holds
    // (any number a Number node held) may have run a finalizer.
    const KnownRows known{walked ? nullptr : data_name, element_rows};
    Reads reads;
    NameReads names(s.names, iv);
    out->nterms = 0;
    // The element values read, for the next call (see JoinShape::answered).
    s.answered = false;
    bool plain = true;
    int nreads = 0;
    auto note = [&](const JoinSideShape& side, long value, int term,
                    int at) __attribute__((always_inline)) {
        long v;
        if (side.kind != JoinSideShape::kBound) return;
        if (side.slot >= 0 && names.long_at(side.slot, &v) && v == value)
            s.reads[nreads++] = JoinShape::ValueRead{(int8_t)side.slot, (int8_t)term, (int8_t)at};
        else
            plain = false;
    };
    for (int i = 0; i < s.nterms; ++i) {
        const JoinShape::Term& t = s.terms[i];
        if (t.op < 0) return 0;
        PyObject* rows = nullptr;
        const JoinSideShape* other = nullptr;
        if (t.op == Py_EQ) {
            if (t.side[0].rows && jagged_rows(iv, t.side[0].rows, known, &rows, reads))
                other = &t.side[1];
            else if (t.side[1].rows && jagged_rows(iv, t.side[1].rows, known, &rows, reads))
                other = &t.side[0];
        }
        if (other) {
            PyObject* e = nullptr;
            PyObject* owned = nullptr;
            const bool read = rows == element_rows && other->free &&
                              key_constant(*other, iv, known, &e, &owned, reads, names) &&
                              join_value(e, &out->key);
            Py_XDECREF(owned);
            if (!read) return 0;
            out->rows = rows;
            out->inner = inner;
            // The key is an element's value (an Element side reads it as
            // NameReads does), a number's, or an exact int entry of jagged
            // data at subscripts read as key_constant reads them.
            s.key_data = nullptr;
            PyObject* data = nullptr;
            if (other->kind == JoinSideShape::kBound && !other->data) {
                note(*other, out->key, -1, 0);
            } else if (other->data && other->kind == JoinSideShape::kNone && !owned && e &&
                       jagged_rows(iv, other->data, known, &data, reads)) {
                s.key_data = data;
                s.key_n = other->n;
                for (int i = 0; i < other->n; ++i) {
                    long k = 0;
                    s.key_slot[i] = other->named[i] ? other->item_slot[i] : -1;
                    if (other->named[i] ? other->item_slot[i] < 0 : !exact_long(other->item[i], &k))
                        plain = false;
                    s.key_at[i] = k;
                }
            } else if (other->kind != JoinSideShape::kValue) {
                plain = false;
            }
            // (the condition's fields as the record found them)
            out->known_levels = levels_when_all_known(cond, out->nterms + 1);
            if (plain) {
                s.answered = true;
                s.answer = *out;
                s.nreads = nreads;
            }
            return 1;
        }
        if (out->nterms == KvxRowJoin::kMaxTerms) return 0;
        const int term = out->nterms;
        KvxJoinTerm& jt = out->terms[out->nterms++];
        jt.op = t.op;
        if (!join_side(t.side[0], iv, reads, names, &jt.side[0]) ||
            !join_side(t.side[1], iv, reads, names, &jt.side[1]))
            return 0;
        note(t.side[0], jt.side[0].value, term, 0);
        note(t.side[1], jt.side[1].value, term, 1);
    }
    return 0;
}

KvxConditionAPI g_cond_api = {KVX_COND_API_VERSION, api_truth, api_false_throughout,
                              api_row_join};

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
    if (g.node->register_extract(ConstraintCondition_Type, KVX_EXTRACT_EXPR,
                                 compare_extract_expr_body) < 0 ||
        g.node->register_extract(OtherConstraintCondition_Type, KVX_EXTRACT_EXPR,
                                 compare_extract_expr_body) < 0 ||
        g.node->register_extract(ConditionOperator_Type, KVX_EXTRACT_EXPR,
                                 ConditionOperator_extract_expr_body) < 0)
        return -1;
    if (!kvx::add_capsule(m, &g_cond_api, KVX_COND_CAPSULE)) return -1;
    return 0;
}

}  // namespace

KVX_MODULE(conditions, "Comparison and logical condition nodes.", module_exec)
