// kalvex_transpiler.core.pubo.for_pubo: the PUBO entry. Encodes the integer
// variables of a compiled instance in bits, turns the objective, every
// constraint instance and every custom-penalty instance into binary models,
// normalises them, relaxes the constraints into linear and squared parts and
// hands everything to PuboBuilder.
//
// The square of a constraint polynomial followed by the binary reduction is
// the heavy step (n terms give n(n+1)/2 entries); for the common linear
// constraint it is computed in one native pass that yields the very map, in
// the very order and with the very values and number types, that the
// polynomial's power(2) followed by the reduction gives.
#include "core/dict_version.h"
#include "core/pubo/binarize_api.h"
#include "core/pubo/integer_coding_api.h"
#include "core/pubo/pubo_builder_api.h"
#include "core/substitute/substituted_form_api.h"
#include "support/number.h"
#include "support/number_cache.h"
#include "support/support.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

namespace kvx {
namespace {

const KvxSubsExprAPI* g_se = nullptr;
const KvxIntegerCodingAPI* g_ic = nullptr;
const KvxBinarizeAPI* g_bz = nullptr;
const KvxPuboBuilderAPI* g_pb = nullptr;

struct Globals {
    PyObject* np_array;
    PyObject* np_sum;
    PyObject* np_float64;  // numpy.float64
    PyObject* type_check_vars;
    PyObject* compiled_instance;
    PyObject* maximize;          // ProblemSense.MAXIMIZE
    PyObject* decision_variable; // subs_expr.DecisionVariable
    PyObject* integer_kind;      // subs_expr.DecisionVarKind.INTEGER
    PyObject* equal_kind;        // subs_expr.ConstraintKind.EQUAL
    PyObject* integer_encoder;
    PyObject* log_encoder;
    PyObject* pubo_builder;
    PyObject* copy_copy;
    PyObject* relaxation;        // RelaxationMethod
    PyObject* squared_penalty;   // RelaxationMethod.SquaredPenalty
    PyObject* augmented;         // RelaxationMethod.AugmentedLagrangian
    PyObject* is_integer;        // predicate for extract_type
    PyObject* builder_kwnames;
    PyObject* int_two;
    PyObject* int_minus_one;
    PyObject* float_zero;
    PyObject* float_one;
};
Globals G;

struct Names {
    PyObject* coeff;
    PyObject* constant;
    PyObject* kind;
    PyObject* name;
    PyObject* extract_type;
    PyObject* encode;
    PyObject* bound;
    PyObject* var_num;
    PyObject* var_map;
    PyObject* integer_bound;
    PyObject* normalize;
    PyObject* sense;
    PyObject* objective;
    PyObject* constraint;
    PyObject* penalty;
    PyObject* problem;
    PyObject* constraints;
    PyObject* penalties;
    PyObject* condition;
    PyObject* left;
    PyObject* right;
    PyObject* expression;
};
Names N;

// ---------------------------------------------------------------------------
// Small helpers
// ---------------------------------------------------------------------------
// Truth of map[label] when `label` is a key (the switch is off when that is
// false): 1 on, 0 off, -1 with an error set.
int switch_on(PyObject* map, PyObject* label) {
    PyObject* v = PyDict_GetItemWithError(map, label);
    if (!v) return PyErr_Occurred() ? -1 : 1;
    Ref held = Ref::borrow(v);
    return PyObject_IsTrue(held.get());
}

Ref make_model(PyObject* coeff, PyObject* constant) { return Ref::steal(g_ic->make_model(coeff, constant)); }

// ---------------------------------------------------------------------------
// Integer detection and encoding
// ---------------------------------------------------------------------------
// extract_type's predicate: node.kind == DecisionVarKind.INTEGER.
PyObject* py_is_integer(PyObject*, PyObject* node) {
    Ref kind = getattr(node, N.kind);
    if (!kind) return nullptr;
    int eq = equals(kind.get(), G.integer_kind);
    if (eq < 0) return nullptr;
    return PyBool_FromLong(eq);
}

// The integer decision-variable nodes of a tree, as extract_type lists them.
Ref integer_nodes(PyObject* tree) {
    Ref nodes = call_method(tree, N.extract_type, {G.decision_variable, G.is_integer});
    if (!nodes) return Ref();
    return Ref::steal(PySequence_Fast(nodes.get(), "extract_type() must return a sequence"));
}

// 1 when a key of `coeff` holds an index of `bound` (a map from the indices of
// integer variables), 0 when none does, -1 with an error set. Every such
// index is appended to `found` when it is given.
int keys_hold_integers(PyObject* coeff, PyObject* bound, PyObject* found) {
    if (!PyDict_Check(bound) || PyDict_GET_SIZE(bound) == 0) return 0;
    Ref keys = Ref::steal(PySequence_List(coeff));
    if (!keys) return -1;
    int any = 0;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
        PyObject* key = PyList_GET_ITEM(keys.get(), i);
        if (!PyTuple_Check(key)) continue;
        for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(key); ++j) {
            int has = PyDict_Contains(bound, PyTuple_GET_ITEM(key, j));
            if (has < 0) return -1;
            if (!has) continue;
            if (!found) return 1;
            any = 1;
            if (PyList_Append(found, PyTuple_GET_ITEM(key, j)) < 0) return -1;
        }
    }
    return any;
}

// encoder.bound, or None when the encoder has none.
Ref bound_of(PyObject* encoder) {
    Ref bound = getattr(encoder, N.bound);
    if (!bound && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        return Ref::borrow(Py_None);
    }
    return bound;
}

// subs_ir_to_binary(expr, encoder.encode) when `with_integers`, else with the
// identity encoder (the encoder is then not touched).
Ref to_binary(PyObject* expr, PyObject* encoder, bool with_integers) {
    if (!with_integers) return Ref::steal(g_bz->to_binary(expr, nullptr));
    return Ref::steal(g_bz->to_binary_encoded(expr, encoder));
}

// The bodies of the module's functions. Each function is a small Python
// function (built at exec) that keeps the interpreter's own argument checks,
// its keyword-only defaults and its annotation texts, and passes its
// arguments here by position.
bool arity(const char* fname, Py_ssize_t nargs, Py_ssize_t n) {
    if (nargs == n) return true;
    raise_arg_count(fname, true, n, n, nargs);
    return false;
}

PyObject* py_expr_has_integer(PyObject*, PyObject* const* a, Py_ssize_t nargs) {
    if (!arity("_expr_has_integer", nargs, 1)) return nullptr;
    Ref nodes = integer_nodes(a[0]);
    if (!nodes) return nullptr;
    return PyBool_FromLong(PySequence_Fast_GET_SIZE(nodes.get()) > 0);
}

// The polynomial goes through the integer encoder when its tree holds an
// integer variable, and also when one of its keys holds an integer variable's
// index: a polynomial merged in from a fragment may hold integer variables
// that its tree does not show.
PyObject* py_encode_to_binary(PyObject*, PyObject* const* a, Py_ssize_t nargs) {
    if (!arity("_encode_to_binary", nargs, 3)) return nullptr;
    Ref nodes = integer_nodes(a[2]);
    if (!nodes) return nullptr;
    bool with_integers = PySequence_Fast_GET_SIZE(nodes.get()) > 0;
    if (!with_integers) {
        Ref bound = bound_of(a[1]);
        if (!bound) return nullptr;
        Ref coeff = getattr(a[0], N.coeff);
        if (!coeff) return nullptr;
        int found = keys_hold_integers(coeff.get(), bound.get(), nullptr);
        if (found < 0) return nullptr;
        with_integers = found;
    }
    return to_binary(a[0], a[1], with_integers).release();
}

// ---------------------------------------------------------------------------
// Squares
// ---------------------------------------------------------------------------
// The unreduced square of (coeff, constant) through the polynomial's power(2).
PyObject* square_pair(PyObject* coeff, double constant) {
    Ref c = Ref::steal(PyFloat_FromDouble(constant));
    if (!c) return nullptr;
    Ref poly = Ref::steal(g_se->make(coeff, c.get(), kvx::int_object(1)));
    if (!poly || g_se->power(poly.get(), G.int_two) < 0) return nullptr;
    Ref sq_coeff = getattr(poly.get(), N.coeff);
    Ref sq_const = getattr(poly.get(), N.constant);
    if (!sq_coeff || !sq_const) return nullptr;
    return PyTuple_Pack(2, sq_coeff.get(), sq_const.get());
}

PyObject* py_square_coeff(PyObject*, PyObject* const* a, Py_ssize_t nargs) {
    if (!arity("_square_coeff", nargs, 2)) return nullptr;
    double c = PyFloat_AsDouble(a[1]);
    if (c == -1.0 && PyErr_Occurred()) return nullptr;
    if (!check_arg_exact(a[0], &PyDict_Type, "coeff")) return nullptr;
    return square_pair(a[0], c);
}

// The key (i, j) of two index objects. A tuple of ints is never part of a
// cycle, so it is left out of the collector's lists (millions are made).
Ref pair_key(PyObject* i, PyObject* j) {
    PyObject* t = PyTuple_New(2);
    if (!t) return Ref();
    Py_INCREF(i);
    Py_INCREF(j);
    PyTuple_SET_ITEM(t, 0, i);
    PyTuple_SET_ITEM(t, 1, j);
    PyObject_GC_UnTrack(t);
    return Ref::steal(t);
}

// One term of a linear polynomial, for the native square.
struct LinearTerm {
    PyObject* key;    // the one-element key (borrowed from the map)
    PyObject* index;  // its item (borrowed)
    long long at;     // its value
    PyObject* value;  // the coefficient (borrowed)
    double v;
    bool np;          // the coefficient is a numpy float64, so products are too
    Py_hash_t hash;   // the key's hash as the map stores it (-1: not read)
};

// A result value: a float, or a numpy float64 where the generic arithmetic
// would have produced one; equal values share one object. The table of
// numpy values is made at the first one.
struct Numbers {
    NumberCache floats;
    std::unique_ptr<NumberCache> np_floats;

    PyObject* get(double v, bool np) {
        if (!np) return floats.get_float(v);
        if (!np_floats) np_floats.reset(new NumberCache());
        return np_floats->get(v, [](double x) -> PyObject* {
            Ref f = Ref::steal(PyFloat_FromDouble(x));
            if (!f) return nullptr;
            return call(G.np_float64, {f.get()}).release();
        });
    }
};

// Square entries made since the last look for Ctrl-C (the interpreter lock
// guards it).
size_t g_unchecked = 0;

// Set while transpile_for_pubo runs: the squares it makes are noted to the
// builder (notes made outside it would never be forgotten).
bool g_noting = false;

// The reduced square of a linear polynomial: what power(2) and the binary
// reduction give, computed in one pass. Applies when every key is a
// one-element tuple of an int and every coefficient a finite float or numpy
// float64; otherwise (and when a value would not be finite) it returns null
// with no error set and the caller takes the general path. Sets `*sq_const`
// to the squared constant.
PyObject* linear_square_reduced(PyObject* coeff, double c, bool* failed) {
    *failed = false;
#ifdef KVX_DICT_VERSIONS
    uint64_t read_version = dict_version(coeff);
#endif
    Py_ssize_t n = PyDict_GET_SIZE(coeff);
    bool any_np = false;
    std::vector<LinearTerm> terms;
    terms.reserve(static_cast<size_t>(n));
    PyObject *k, *v;
    Py_hash_t h;
    Py_ssize_t pos = 0;
    if (!std::isfinite(c)) return nullptr;
    while (dict_next_hashed(coeff, &pos, &k, &v, &h)) {
        if (!PyTuple_CheckExact(k) || PyTuple_GET_SIZE(k) != 1) return nullptr;
        PyObject* index = PyTuple_GET_ITEM(k, 0);
        if (!PyLong_CheckExact(index)) return nullptr;
        int overflow = 0;
        long long at = PyLong_AsLongLongAndOverflow(index, &overflow);
        if (overflow) return nullptr;
        bool np;
        if (PyFloat_CheckExact(v)) np = false;
        else if (reinterpret_cast<PyObject*>(Py_TYPE(v)) == G.np_float64) np = true;
        else return nullptr;
        double d = PyFloat_AS_DOUBLE(v);
        if (!std::isfinite(d)) return nullptr;
        any_np = any_np || np;
        terms.push_back({k, index, at, v, d, np, h});
    }
    // The squares through the numbers' own power, as power(2) takes them.
    // An exact float's power is a pure function of its bits: the square of
    // the value just squared (a constraint's coefficients are mostly one
    // value) is taken again instead of asked for again.
    std::vector<double> first(terms.size());
    bool have_last = false;
    double last_v = 0.0, last_sq = 0.0;
    for (size_t i = 0; i < terms.size(); ++i) {
        double s;
        bool plain = PyFloat_CheckExact(terms[i].value);
        if (plain && have_last && std::memcmp(&last_v, &terms[i].v, sizeof(double)) == 0) {
            s = last_sq;
        } else {
            Ref sq = Ref::steal(PyNumber_Power(terms[i].value, G.int_two, Py_None));
            if (!sq) {
                *failed = true;
                return nullptr;
            }
            if (!PyFloat_Check(sq.get())) return nullptr;
            s = PyFloat_AS_DOUBLE(sq.get());
            if (plain && PyFloat_CheckExact(sq.get())) {
                have_last = true;
                last_v = terms[i].v;
                last_sq = s;
            }
        }
        // (i,) first takes 2*v*c (plus the reduction's 0.0), then the square.
        double with_c = (2.0 * terms[i].v) * c + 0.0;
        first[i] = s + with_c;
        if (!std::isfinite(first[i])) return nullptr;
    }
    // Every pair value 2 * v_i * v_j is finite when 2 * m * m is, m the
    // largest magnitude; otherwise each pair is looked at.
    double m = 0.0;
    for (const LinearTerm& t : terms) m = std::max(m, std::fabs(t.v));
    if (!std::isfinite(2.0 * m * m)) {
        for (size_t i = 0; i < terms.size(); ++i) {
            // A square of many terms is long: Ctrl-C stops it between two rows.
            if (PyErr_CheckSignals() < 0) {
                *failed = true;
                return nullptr;
            }
            double twice = 2.0 * terms[i].v;
            for (size_t j = i + 1; j < terms.size(); ++j) {
                if (!std::isfinite(twice * terms[j].v)) return nullptr;
            }
        }
    }
    // n terms give n linear and n(n-1)/2 pair entries.
    size_t nt = terms.size();
    Ref out = Ref::steal(new_dict_sized(static_cast<Py_ssize_t>(nt + nt * (nt - 1) / 2)));
    if (!out) {
        *failed = true;
        return nullptr;
    }
    Numbers numbers;
    for (size_t i = 0; i < terms.size(); ++i) {
        // A square of many terms is long, and so are many squares: Ctrl-C
        // stops them between two rows, looked for every few thousand entries.
        g_unchecked += terms.size() - i;
        if (g_unchecked >= 4096) {
            g_unchecked = 0;
            if (PyErr_CheckSignals() < 0) {
                *failed = true;
                return nullptr;
            }
        }
        const LinearTerm& a = terms[i];
        Ref fv = Ref::steal(numbers.get(first[i], a.np));
        if (!fv || dict_set_hashed(out.get(), a.key, fv.get(), a.hash) < 0) {
            *failed = true;
            return nullptr;
        }
        double twice = 2.0 * a.v;
        for (size_t j = i + 1; j < terms.size(); ++j) {
            const LinearTerm& b = terms[j];
            const bool a_first = a.at < b.at;
            Ref key = pair_key(a_first ? a.index : b.index, a_first ? b.index : a.index);
            const long long pair[2] = {a_first ? a.at : b.at, a_first ? b.at : a.at};
            Ref pv = Ref::steal(numbers.get(twice * b.v + 0.0, a.np || b.np));
            if (!key || !pv || dict_set_hashed(out.get(), key.get(), pv.get(), int_tuple_hash(pair, 2)) < 0) {
                *failed = true;
                return nullptr;
            }
        }
    }
    // Exact floats under (i,) and (i, j), i < j, exact ints: the builder's
    // sum takes them as they are, and so the map squared (exact floats under
    // (i,), as read, unless a signal handler changed it meanwhile).
    if (g_noting && !any_np) {
        g_pb->note_summed(out.get(), KVX_SUMMED_REDUCED | KVX_SUMMED_QUADRATIC, 0);
#ifdef KVX_DICT_VERSIONS
        if (dict_version(coeff) == read_version)
            g_pb->note_summed(coeff, KVX_SUMMED_REDUCED | KVX_SUMMED_QUADRATIC, 0);
#endif
    }
    return out.release();
}

// The reduced square of (coeff, constant) as a pair (map, squared constant):
// the constant converted to a float, squared with power(2), the map reduced.
PyObject* square_reduced(PyObject* coeff, PyObject* constant) {
    double c = PyFloat_AsDouble(constant);
    if (c == -1.0 && PyErr_Occurred()) return nullptr;
    if (PyDict_CheckExact(coeff) && PyDict_GET_SIZE(coeff) > 0) {
        bool failed;
        Ref reduced = Ref::steal(linear_square_reduced(coeff, c, &failed));
        if (failed) return nullptr;
        if (reduced) {
            Ref cf = Ref::steal(PyFloat_FromDouble(c));
            if (!cf) return nullptr;
            Ref sq = Ref::steal(PyNumber_Power(cf.get(), G.int_two, Py_None));
            if (!sq) return nullptr;
            return PyTuple_Pack(2, reduced.get(), sq.get());
        }
    }
    if (!check_arg_exact(coeff, &PyDict_Type, "coeff")) return nullptr;
    Ref square = Ref::steal(square_pair(coeff, c));
    if (!square) return nullptr;
    Ref reduced = Ref::steal(g_bz->reduce(PyTuple_GET_ITEM(square.get(), 0)));
    if (!reduced) return nullptr;
    return PyTuple_Pack(2, reduced.get(), PyTuple_GET_ITEM(square.get(), 1));
}

// The squared part: BinaryModel of the reduced square.
Ref squared_model(PyObject* coeff, PyObject* constant) {
    Ref sq = Ref::steal(square_reduced(coeff, constant));
    if (!sq) return Ref();
    return make_model(PyTuple_GET_ITEM(sq.get(), 0), PyTuple_GET_ITEM(sq.get(), 1));
}

Ref empty_model() {
    Ref empty = Ref::steal(PyDict_New());
    if (!empty) return Ref();
    return make_model(empty.get(), G.float_zero);
}

// ---------------------------------------------------------------------------
// Relaxation
// ---------------------------------------------------------------------------
// The slack terms of an inequality: the model's map gains `bit_num` slack bits
// from the encoder's counter, whose weighted sum takes up the room between the
// least value of the variable part and the bound. Returns the new reference
// to -slack_lower, the constant of the polynomial to square.
Ref add_slack(PyObject* model, PyObject* coeff, PyObject* encoder) {
    Ref constant = getattr(model, N.constant);
    if (!constant) return Ref();
    Ref values = Ref::steal(PyMapping_Values(coeff));
    if (!values) return Ref();
    Ref coeff_value = call(G.np_array, {values.get()});
    if (!coeff_value) return Ref();
    Ref negative = Ref::steal(PyObject_RichCompare(coeff_value.get(), kvx::int_object(0), Py_LT));
    if (!negative) return Ref();
    Ref picked = Ref::steal(PyObject_GetItem(coeff_value.get(), negative.get()));
    if (!picked) return Ref();
    Ref slack_lower = call(G.np_sum, {picked.get()});
    if (!slack_lower) return Ref();
    Ref slack_upper = Ref::steal(PyNumber_Negative(constant.get()));
    if (!slack_upper) return Ref();
    Py_ssize_t n = PyObject_Size(coeff);
    if (n < 0) return Ref();
    long bit_num = 0;
    for (Py_ssize_t m = n; m > 0; m >>= 1) ++bit_num;  // binary digits of n: ceil(log2(n + 1))
    Ref var_num = getattr(encoder, N.var_num);
    if (!var_num) return Ref();
    Ref slack = Ref::steal(PyDict_New());
    if (!slack) return Ref();
    if (bit_num > 0) {
        // With no term there is no bit, and the step (a division by 2^0 - 1) is not formed.
        Ref range = Ref::steal(PyNumber_Subtract(slack_upper.get(), slack_lower.get()));
        if (!range) return Ref();
        Ref steps = Ref::steal(PyLong_FromLongLong((1LL << bit_num) - 1));
        if (!steps) return Ref();
        Ref slack_coeff = Ref::steal(PyNumber_TrueDivide(range.get(), steps.get()));
        if (!slack_coeff) return Ref();
        Ref neg_coeff = Ref::steal(PyNumber_Negative(slack_coeff.get()));
        if (!neg_coeff) return Ref();
        for (long i = 0; i < bit_num; ++i) {
            Ref offset = Ref::steal(PyLong_FromLong(i));
            if (!offset) return Ref();
            Ref index = Ref::steal(PyNumber_Add(var_num.get(), offset.get()));
            if (!index) return Ref();
            Ref key = Ref::steal(PyTuple_Pack(1, index.get()));
            Ref weight = Ref::steal(PyLong_FromLongLong(1LL << i));
            if (!key || !weight) return Ref();
            Ref value = Ref::steal(PyNumber_Multiply(neg_coeff.get(), weight.get()));
            if (!value || PyDict_SetItem(slack.get(), key.get(), value.get()) < 0) return Ref();
        }
    }
    Ref bits = Ref::steal(PyLong_FromLong(bit_num));
    if (!bits) return Ref();
    Ref next = Ref::steal(PyNumber_Add(var_num.get(), bits.get()));
    if (!next || PyObject_SetAttr(encoder, N.var_num, next.get()) < 0) return Ref();
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(slack.get(), &pos, &k, &v)) {
        if (PyObject_SetItem(coeff, k, v) < 0) return Ref();
    }
    return Ref::steal(PyNumber_Negative(slack_lower.get()));
}

// (linear part, squared part) of one constraint instance. With `owned`, the
// caller made the model and drops it afterwards.
PyObject* convert_to_penalty(PyObject* model, PyObject* method, PyObject* encoder, PyObject* condition,
                             bool owned = false) {
    int squared = equals(method, G.squared_penalty);
    if (squared < 0) return nullptr;
    if (squared) {
        Ref kind = getattr(condition, N.kind);
        if (!kind) return nullptr;
        int equality = equals(kind.get(), G.equal_kind);
        if (equality < 0) return nullptr;
        Ref coeff = getattr(model, N.coeff);
        if (!coeff) return nullptr;
        Ref constant;
        if (equality) {
            constant = getattr(model, N.constant);
        } else {
            constant = add_slack(model, coeff.get(), encoder);
        }
        if (!constant) return nullptr;
        Ref sq = squared_model(coeff.get(), constant.get());
        if (!sq) return nullptr;
        Ref linear = empty_model();
        if (!linear) return nullptr;
        return PyTuple_Pack(2, linear.get(), sq.get());
    }
    int augmented = equals(method, G.augmented);
    if (augmented < 0) return nullptr;
    if (augmented) {
        Ref coeff = getattr(model, N.coeff);
        if (!coeff) return nullptr;
        Ref constant = getattr(model, N.constant);
        if (!constant) return nullptr;
        Ref linear;
        if (owned && reinterpret_cast<PyObject*>(Py_TYPE(model)) == g_ic->binary_model_type &&
            Py_REFCNT(model) == 1 && PyDict_CheckExact(coeff.get()) && Py_REFCNT(coeff.get()) == 2) {
            // Nothing else holds the model or its map: it is the linear
            // part, as a model of a copy of its map would be.
            linear = Ref::borrow(model);
        } else {
            Ref copied = PyDict_CheckExact(coeff.get()) ? Ref::steal(PyDict_Copy(coeff.get()))
                                                        : call(G.copy_copy, {coeff.get()});
            if (!copied) return nullptr;
            linear = make_model(copied.get(), constant.get());
            if (!linear) return nullptr;
        }
        Ref sq = squared_model(coeff.get(), constant.get());
        if (!sq) return nullptr;
        return PyTuple_Pack(2, linear.get(), sq.get());
    }
    Ref text = Ref::steal(PyObject_Str(method));
    if (!text) return nullptr;
    PyErr_Format(PyExc_TypeError, "method %U is not supported.", text.get());
    return nullptr;
}

PyObject* py_convert_to_penalty(PyObject*, PyObject* const* a, Py_ssize_t nargs) {
    if (!arity("_convert_to_penalty", nargs, 4)) return nullptr;
    return convert_to_penalty(a[0], a[1], a[2], a[3]);
}

// ---------------------------------------------------------------------------
// transpile_for_pubo
// ---------------------------------------------------------------------------
struct Run {
    PyObject* compiled;
    PyObject* encoder = nullptr;
    PyObject* normalize = nullptr;
    Ref names;        // collected integer labels -> a node (or the label), in order of discovery
    Ref bound;        // encoder.bound
    Ref index_label;  // integer index -> label, built when first needed

    // Adds the labels of the integer nodes of `tree` to `names`; 1 when there
    // is one, 0 when not, -1 with an error set.
    int scan(PyObject* tree) {
        Ref nodes = integer_nodes(tree);
        if (!nodes) return -1;
        Py_ssize_t n = PySequence_Fast_GET_SIZE(nodes.get());
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* node = PySequence_Fast_GET_ITEM(nodes.get(), i);
            Ref name = getattr(node, N.name);
            if (!name) return -1;
            if (PyDict_SetDefault(names.get(), name.get(), node) == nullptr) return -1;
        }
        return n > 0;
    }

    bool build_index_label() {
        index_label = Ref::steal(PyDict_New());
        if (!index_label) return false;
        Ref var_map = getattr(compiled, N.var_map);
        if (!var_map) return false;
        Ref integer_bound = getattr(var_map.get(), N.integer_bound);
        Ref indices = getattr(var_map.get(), N.var_map);
        if (!integer_bound || !indices) return false;
        Ref labels = Ref::steal(PySequence_List(integer_bound.get()));
        if (!labels) return false;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(labels.get()); ++i) {
            PyObject* label = PyList_GET_ITEM(labels.get(), i);
            Ref by_subs = Ref::steal(PyObject_GetItem(indices.get(), label));
            if (!by_subs) return false;
            Ref values = Ref::steal(PyMapping_Values(by_subs.get()));
            if (!values) return false;
            for (Py_ssize_t j = 0; j < PyList_GET_SIZE(values.get()); ++j) {
                if (PyDict_SetItem(index_label.get(), PyList_GET_ITEM(values.get(), j), label) < 0)
                    return false;
            }
        }
        return true;
    }

    // The binary model of `poly`, whose tree held integer variables when
    // `tree_has` is set; otherwise its keys are looked at for integer
    // indices, whose labels join the collected ones. With normalising on,
    // a model without integer variables may hold the polynomial's own map
    // (set in `*shared`) where its reduction would be a copy that normalising
    // replaces: factor() gives it a map of its own.
    Ref encode(PyObject* poly, bool tree_has, Ref* shared) {
        if (!tree_has && PyDict_Check(bound.get()) && PyDict_GET_SIZE(bound.get()) > 0) {
            Ref coeff = getattr(poly, N.coeff);
            if (!coeff) return Ref();
            Ref found = Ref::steal(PyList_New(0));
            if (!found) return Ref();
            int any = keys_hold_integers(coeff.get(), bound.get(), found.get());
            if (any < 0) return Ref();
            if (any) {
                if (!index_label && !build_index_label()) return Ref();
                for (Py_ssize_t i = 0; i < PyList_GET_SIZE(found.get()); ++i) {
                    PyObject* label = PyDict_GetItemWithError(index_label.get(), PyList_GET_ITEM(found.get(), i));
                    if (!label) {
                        if (PyErr_Occurred()) return Ref();
                        continue;
                    }
                    Ref held = Ref::borrow(label);
                    if (PyDict_SetDefault(names.get(), held.get(), held.get()) == nullptr) return Ref();
                }
                tree_has = true;
            }
        }
        int on = PyObject_IsTrue(normalize);
        if (on < 0) return Ref();
        if (tree_has || !on) return to_binary(poly, encoder, tree_has);
        PyObject* map = nullptr;
        kvx_map_scan_clear(&read);
        Ref model = Ref::steal(g_bz->to_binary_scanned(poly, &map, &read));
        if (model && map) *shared = Ref::borrow(map);
        return model;
    }

    // The last shared map's keys and values as encode() read them, for
    // factor() to normalise without reading them again.
    KvxMapScan read = {nullptr, nullptr, 0, nullptr};
    ~Run() { kvx_map_scan_clear(&read); }

    // The normalisation factor of a model: 1.0, or what normalize() returns.
    // A model still holding a `shared` map then gets a copy of it, which is
    // what the reduction would have given it.
    // With `room`, a new map normalised from the scan is made with room for
    // that many entries. With `made`, what such a map holds is told there.
    Ref factor(PyObject* model, PyObject* shared = nullptr, Py_ssize_t room = 0, KvxScannedMap* made = nullptr) {
        KvxScannedMap unused;
        if (!made) made = &unused;
        made->exact = 0;
        int on = PyObject_IsTrue(normalize);
        if (on < 0) return Ref();
        Ref f;
        if (on && shared && read.keys) {
            // The model holds the shared map as encode() read it.
            Ref held = getattr(model, N.coeff);
            if (!held) return Ref();
            f = Ref::steal(held.get() == shared ? g_ic->normalize_scanned(model, &read, room, made)
                                                : g_ic->normalize(model, nullptr));
        } else if (on && !shared) {
            // The model and its map (the reduction's) are this run's own.
            f = Ref::steal(g_ic->normalize_owned(model));
        } else {
            f = on ? Ref::steal(g_ic->normalize(model, nullptr)) : Ref::borrow(G.float_one);
        }
        kvx_map_scan_clear(&read);
        if (!f || !shared) return f;
        Ref held = getattr(model, N.coeff);
        if (!held) return Ref();
        if (held.get() == shared) {
            Ref copy = Ref::steal(PyDict_Copy(shared));
            if (!copy || PyObject_SetAttr(model, N.coeff, copy.get()) < 0) return Ref();
        }
        return f;
    }
};

bool set_new_map(PyObject* outer, PyObject* label, Ref* inner) {
    *inner = Ref::steal(PyDict_New());
    return *inner && PyDict_SetItem(outer, label, inner->get()) == 0;
}

// The objective's model: negated coefficients for a maximisation (the
// constant keeps its sign).
Ref objective_model(Run& run, PyObject* problem, Ref* shared) {
    Ref tree = getattr(problem, N.objective);
    if (!tree) return Ref();
    int has = run.scan(tree.get());
    if (has < 0) return Ref();
    Ref poly = getattr(run.compiled, N.objective);
    if (!poly) return Ref();
    Ref model = run.encode(poly.get(), has, shared);
    if (!model) return Ref();
    Ref sense = getattr(run.compiled, N.sense);
    if (!sense) return Ref();
    int maximize = equals(sense.get(), G.maximize);
    if (maximize < 0) return Ref();
    if (maximize) {
        Ref coeff = getattr(model.get(), N.coeff);
        if (!coeff) return Ref();
        Ref negated = Ref::steal(PyDict_New());
        if (!negated) return Ref();
        bool ok = for_each_item(coeff.get(), [&](PyObject* key, PyObject* value) {
            Ref v = Ref::steal(g_se->num_mul(value, G.int_minus_one));
            return v && PyDict_SetItem(negated.get(), key, v.get()) == 0;
        });
        if (!ok) return Ref();
        if (PyObject_SetAttr(model.get(), N.coeff, negated.get()) < 0) return Ref();
        *shared = Ref();
    }
    return model;
}

// The terms of an exact polynomial held in an exact map, else -1.
Py_ssize_t poly_terms(PyObject* poly) {
    if (Py_TYPE(poly) != g_se->type) return -1;
    PyObject* coeff = reinterpret_cast<KvxSubsExprObject*>(poly)->coeff;
    return coeff && PyDict_CheckExact(coeff) ? PyDict_GET_SIZE(coeff) : -1;
}

// Room for the sum that the builder's get_qubo and get_pubo start from the
// objective's map: the objective's terms and those the parts may add (a
// constraint instance of t terms: t linear and at most t(t+1)/2 squared
// ones; a custom-penalty instance its terms), up to what a new map can be
// made with. Told to the builder with the objective's map, which keeps the
// size of the compiled map it copies: the sum's big table is made once, in
// get_qubo and get_pubo, rather than made in the transpilation and copied
// there (twice the fresh memory touched). 0 when the compiled instance is
// not exactly what the compile makes.
Py_ssize_t sum_room(PyObject* compiled) {
    if (reinterpret_cast<PyObject*>(Py_TYPE(compiled)) != G.compiled_instance) return 0;
    Ref objective = getattr(compiled, N.objective);
    Ref constraint = objective ? getattr(compiled, N.constraint) : Ref();
    Ref penalty = constraint ? getattr(compiled, N.penalty) : Ref();
    if (!penalty) {
        PyErr_Clear();
        return 0;
    }
    Py_ssize_t room = poly_terms(objective.get());
    if (room < 0) return 0;
    for (PyObject* table : {constraint.get(), penalty.get()}) {
        if (!PyDict_CheckExact(table)) return 0;
        PyObject *label, *instances;
        Py_ssize_t pos = 0;
        while (PyDict_Next(table, &pos, &label, &instances)) {
            if (!PyDict_CheckExact(instances)) return 0;
            PyObject *key, *poly;
            Py_ssize_t at = 0;
            while (PyDict_Next(instances, &at, &key, &poly)) {
                if (room >= kDictSizedLimit) return kDictSizedLimit;
                Py_ssize_t t = poly_terms(poly);
                if (t < 0) return 0;
                if (t >= kDictSizedLimit) return kDictSizedLimit;
                room += table == penalty.get() ? t : t + t * (t + 1) / 2;
            }
        }
    }
    return std::min(room, kDictSizedLimit);
}

// The record of `label` in problem.<field> (read once per call into `records`).
Ref record_of(PyObject* problem, PyObject* field, Ref& records, PyObject* label) {
    if (!records) {
        records = getattr(problem, field);
        if (!records) return Ref();
    }
    return Ref::steal(PyObject_GetItem(records.get(), label));
}

// The binary model of one instance, its normalisation factor stored under
// `key` in `norm_inner`.
Ref instance_model(Run& run, PyObject* poly, bool has, PyObject* norm_inner, PyObject* key) {
    Ref shared;
    Ref model = run.encode(poly, has, &shared);
    if (!model) return Ref();
    Ref f = run.factor(model.get(), shared.get());
    if (!f || PyDict_SetItem(norm_inner, key, f.get()) < 0) return Ref();
    return model;
}

bool relax_constraints(Run& run, PyObject* problem, PyObject* method, PyObject* convert,
                       PyObject* square, PyObject* linear_out, PyObject* squared_out, PyObject* norm_out) {
    Ref constraint = getattr(run.compiled, N.constraint);
    if (!constraint) return false;
    Ref records;
    return for_each_item(constraint.get(), [&](PyObject* label, PyObject* instances) {
        int on = switch_on(convert, label);
        if (on <= 0) return on == 0;
        Ref sq_inner, lin_inner, norm_inner;
        if (!set_new_map(squared_out, label, &sq_inner) || !set_new_map(linear_out, label, &lin_inner) ||
            !set_new_map(norm_out, label, &norm_inner))
            return false;
        // The condition and its tree belong to the label: read and scanned at its first instance.
        Ref condition;
        int has = 0, squared_on = 1;
        return for_each_item(instances, [&](PyObject* key, PyObject* poly) {
            if (!condition) {
                Ref record = record_of(problem, N.constraints, records, label);
                if (!record) return false;
                condition = getattr(record.get(), N.condition);
                if (!condition) return false;
                Ref left = getattr(condition.get(), N.left);
                Ref right = left ? getattr(condition.get(), N.right) : Ref();
                if (!right) return false;
                Ref tree = Ref::steal(PyNumber_Subtract(left.get(), right.get()));
                if (!tree) return false;
                has = run.scan(tree.get());
                if (has < 0) return false;
                squared_on = switch_on(square, label);
                if (squared_on < 0) return false;
            }
            Ref model = instance_model(run, poly, has, norm_inner.get(), key);
            if (!model) return false;
            Ref linear, squared;
            if (!squared_on) {
                linear = model;
                squared = empty_model();
                if (!squared) return false;
            } else {
                Ref parts = Ref::steal(convert_to_penalty(model.get(), method, run.encoder, condition.get(), true));
                if (!parts) return false;
                linear = Ref::borrow(PyTuple_GET_ITEM(parts.get(), 0));
                squared = Ref::borrow(PyTuple_GET_ITEM(parts.get(), 1));
            }
            return PyDict_SetItem(sq_inner.get(), key, squared.get()) == 0 &&
                   PyDict_SetItem(lin_inner.get(), key, linear.get()) == 0;
        });
    });
}

bool custom_penalties(Run& run, PyObject* problem, PyObject* models_out, PyObject* norm_out) {
    Ref penalty = getattr(run.compiled, N.penalty);
    if (!penalty) return false;
    Ref records;
    return for_each_item(penalty.get(), [&](PyObject* label, PyObject* instances) {
        Ref model_inner, norm_inner;
        if (!set_new_map(models_out, label, &model_inner) || !set_new_map(norm_out, label, &norm_inner))
            return false;
        bool scanned = false;
        int has = 0;
        return for_each_item(instances, [&](PyObject* key, PyObject* poly) {
            if (!scanned) {
                Ref record = record_of(problem, N.penalties, records, label);
                if (!record) return false;
                Ref tree = getattr(record.get(), N.expression);
                if (!tree) return false;
                has = run.scan(tree.get());
                if (has < 0) return false;
                scanned = true;
            }
            Ref model = instance_model(run, poly, has, norm_inner.get(), key);
            return model && PyDict_SetItem(model_inner.get(), key, model.get()) == 0;
        });
    });
}

PyObject* transpile_run(PyObject* const* a);

// transpile_for_pubo with the cyclic garbage collector paused while it runs
// (the models, keys and squares are millions of objects without cycles).
PyObject* py_transpile_for_pubo(PyObject*, PyObject* const* a, Py_ssize_t nargs) {
    if (!arity("transpile_for_pubo", nargs, 6)) return nullptr;
    g_pb->forget_summed();
    struct Noting {
        bool was = g_noting;
        Noting() { g_noting = true; }
        ~Noting() { g_noting = was; }
    } noting;
    return with_gc_paused([&] { return transpile_run(a); });
}

PyObject* transpile_run(PyObject* const* a) {
    PyObject* compiled = a[0];
    PyObject* normalize = a[1];
    PyObject* encoders_in = a[2];
    PyObject* method = a[3];
    PyObject* convert_in = a[4];
    PyObject* square_in = a[5];
    if (!check_arg_exact(encoders_in, &PyDict_Type, "integer_encoders", true) ||
        !check_arg_exact(convert_in, &PyDict_Type, "convert_to_penalty", true) ||
        !check_arg_exact(square_in, &PyDict_Type, "square_penalty", true))
        return nullptr;
    Ref convert = convert_in == Py_None ? Ref::steal(PyDict_New()) : Ref::borrow(convert_in);
    if (!convert) return nullptr;
    Ref square = square_in == Py_None ? Ref::steal(PyDict_New()) : Ref::borrow(square_in);
    if (!square) return nullptr;

    {
        Ref nonetype = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(Py_None)));
        Ref enc_types = Ref::steal(PyTuple_Pack(2, reinterpret_cast<PyObject*>(&PyDict_Type), nonetype.get()));
        if (!enc_types) return nullptr;
        Ref t1 = Ref::steal(Py_BuildValue("(sOO)", "compiled_form", compiled, G.compiled_instance));
        Ref t2 = Ref::steal(Py_BuildValue("(sOO)", "normalize", normalize, &PyBool_Type));
        Ref t3 = Ref::steal(Py_BuildValue("(sOO)", "integer_encoders", encoders_in, enc_types.get()));
        Ref t4 = Ref::steal(Py_BuildValue("(sOO)", "relax_method", method, G.relaxation));
        if (!t1 || !t2 || !t3 || !t4) return nullptr;
        if (!call(G.type_check_vars, {t1.get(), t2.get(), t3.get(), t4.get()})) return nullptr;
    }

    // Every integer label without a scheme gets a LogEncoder, in the caller's map.
    Ref encoders = encoders_in == Py_None ? Ref::steal(PyDict_New()) : Ref::borrow(encoders_in);
    if (!encoders) return nullptr;
    Ref var_map = getattr(compiled, N.var_map);
    if (!var_map) return nullptr;
    {
        Ref integer_bound = getattr(var_map.get(), N.integer_bound);
        if (!integer_bound) return nullptr;
        Ref labels = Ref::steal(PySequence_List(integer_bound.get()));
        if (!labels) return nullptr;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(labels.get()); ++i) {
            PyObject* label = PyList_GET_ITEM(labels.get(), i);
            int has = PyDict_Contains(encoders.get(), label);
            if (has < 0) return nullptr;
            if (has) continue;
            Ref scheme = call(G.log_encoder);
            if (!scheme || PyDict_SetItem(encoders.get(), label, scheme.get()) < 0) return nullptr;
        }
    }
    Ref encoder = call(G.integer_encoder, {var_map.get(), encoders.get()});
    if (!encoder) return nullptr;

    Run run;
    run.compiled = compiled;
    run.encoder = encoder.get();
    run.normalize = normalize;
    run.names = Ref::steal(PyDict_New());
    if (!run.names) return nullptr;
    run.bound = bound_of(encoder.get());
    if (!run.bound) return nullptr;

    Ref problem = getattr(compiled, N.problem);
    if (!problem) return nullptr;
    Ref shared;
    Ref objective = objective_model(run, problem.get(), &shared);
    if (!objective) return nullptr;
    KvxScannedMap made;
    Py_ssize_t room = sum_room(compiled);
    // The objective's map is made with the room of the whole sum where that
    // table is no bigger than its own or still small: the builder's sum
    // then starts as a copy of it, which moves the table in one piece
    // instead of inserting entry by entry. A bigger large table is not made
    // here: every fresh page it touches costs more than the inserts save.
    constexpr Py_ssize_t kSmallSlots = Py_ssize_t(1) << 15;
    const Py_ssize_t own = run.read.keys ? run.read.size : 0;
    const bool roomy = own > 0 && room > own &&
                       (dict_sized_slots(room) <= std::max(dict_sized_slots(own), kSmallSlots));
    Ref obj_norm = run.factor(objective.get(), shared.get(), roomy ? room : 0, &made);
    if (!obj_norm) return nullptr;
    if (made.exact) {
        // The builder's sum starts from the objective's map: it need not read
        // through again what the normalisation has just made.
        Ref map = getattr(objective.get(), N.coeff);
        if (!map) return nullptr;
        g_pb->note_summed(map.get(), (made.shortest == 2 && made.longest == 2 ? KVX_SUMMED_PAIRS : 0) |
                                         (made.shortest >= 1 ? KVX_SUMMED_REDUCED : 0) |
                                         (made.shortest >= 1 && made.longest <= 2 ? KVX_SUMMED_QUADRATIC : 0) |
                                         (made.room > 0 && made.room >= room ? KVX_SUMMED_ROOMED : 0),
                          room);
    }

    Ref linear = Ref::steal(PyDict_New());
    Ref squared = Ref::steal(PyDict_New());
    Ref const_norm = Ref::steal(PyDict_New());
    if (!linear || !squared || !const_norm) return nullptr;
    if (!relax_constraints(run, problem.get(), method, convert.get(), square.get(), linear.get(),
                           squared.get(), const_norm.get()))
        return nullptr;

    Ref custom = Ref::steal(PyDict_New());
    Ref pena_norm = Ref::steal(PyDict_New());
    if (!custom || !pena_norm) return nullptr;
    if (!custom_penalties(run, problem.get(), custom.get(), pena_norm.get())) return nullptr;

    Ref binarizer = Ref::steal(PyDict_New());
    if (!binarizer) return nullptr;
    {
        PyObject *k, *v;
        Py_ssize_t pos = 0;
        while (PyDict_Next(run.names.get(), &pos, &k, &v)) {
            if (PyDict_SetItem(binarizer.get(), k, encoder.get()) < 0) return nullptr;
        }
    }
    Ref constraint_expr = getattr(problem.get(), N.constraints);
    if (!constraint_expr) return nullptr;
    PyObject* kw[9] = {objective.get(), linear.get(),          squared.get(),
                       custom.get(),    binarizer.get(),       constraint_expr.get(),
                       obj_norm.get(),  const_norm.get(),      pena_norm.get()};
    return PyObject_Vectorcall(G.pubo_builder, kw, 0, G.builder_kwnames);
}

PyMethodDef kPredicateDef = {"_is_integer_variable", py_is_integer, METH_O, nullptr};

PyMethodDef kImpls[] = {
    {"transpile_for_pubo", KVX_FASTCALL(py_transpile_for_pubo), METH_FASTCALL, nullptr},
    {"_expr_has_integer", KVX_FASTCALL(py_expr_has_integer), METH_FASTCALL, nullptr},
    {"_encode_to_binary", KVX_FASTCALL(py_encode_to_binary), METH_FASTCALL, nullptr},
    {"_square_coeff", KVX_FASTCALL(py_square_coeff), METH_FASTCALL, nullptr},
    {"_convert_to_penalty", KVX_FASTCALL(py_convert_to_penalty), METH_FASTCALL, nullptr},
};

constexpr const char* kShim = R"PY(
def make(RelaxationMethod, transpile, has_integer, encode, square, convert):
    def transpile_for_pubo(
        compiled_form: 'CompiledInstance',
        *,
        normalize: 'bool' = True,
        integer_encoders: 'typ.Optional[dict[str, Int2BinarizerDecoder]]' = None,
        relax_method: 'RelaxationMethod' = RelaxationMethod.AugmentedLagrangian,
        convert_to_penalty: 'typ.Optional[dict[str, bool]]' = None,
        square_penalty: 'typ.Optional[dict[str, bool]]' = None,
    ) -> 'PuboBuilder':
        r"""Transpile a compiled model to PUBO, encoding integer variables as binary
        variables and relaxing the constraints into the objective function.

        The constrained problem

            min f(x)  s.t.  g_i(x) <= C_i,  h_j(x) = B_j

        becomes, with the squared penalty method,

            f(x) + sum_i w_i (g_i(x) - s_i)^2 + sum_j w_j (h_j(x) - B_j)^2,

        s_i an integer slack variable with 0 <= s_i <= C_i, and with the augmented
        Lagrangian form

            f(x) + sum_k (lambda_k c_k(x) + mu_k c_k(x)^2)

        over every constraint polynomial c_k (left side minus right side, each
        equality and inequality). Unlike the textbook augmented Lagrangian method,
        the penalty weights carry no factor 1/2.

        Args:
            compiled_form (CompiledInstance): the compiled model.
            normalize (bool): whether to normalise the objective, every constraint
                and every custom penalty. Defaults to True.
            integer_encoders (dict[str, Int2BinarizerDecoder] | None): the encoding
                scheme per integer-variable label; a LogEncoder where none is given.
            relax_method (RelaxationMethod): the relaxation. Defaults to the
                augmented Lagrangian method.
            convert_to_penalty (dict[str, bool] | None): whether a constraint is
                turned into a penalty. Defaults to every constraint.
            square_penalty (dict[str, bool] | None): whether a constraint is squared
                as a penalty. Defaults to every constraint.

        Returns:
            PuboBuilder: the PUBO builder.
        """
        return transpile(compiled_form, normalize, integer_encoders, relax_method,
                         convert_to_penalty, square_penalty)

    def _expr_has_integer(expr: 'subs_expr.SubstitutableExpr') -> 'bool':
        """True when the tree holds an integer decision variable."""
        return has_integer(expr)

    def _encode_to_binary(expr: 'SubstitutedExpression', encoder: 'IntegerEncoder',
                          syntax_tree: 'subs_expr.SubstitutableExpr') -> 'BinaryModel':
        """The binary model of a polynomial, its integer variables encoded in bits."""
        return encode(expr, encoder, syntax_tree)

    def _square_coeff(coeff: 'dict[tuple[int, ...], float]',
                      constant: 'float') -> 'tuple[dict[tuple[int, ...], float], float]':
        """The square of the polynomial of coeff and constant, keys not yet reduced."""
        return square(coeff, constant)

    def _convert_to_penalty(binary_model: 'BinaryModel', method: 'RelaxationMethod',
                            binarizer: 'IntegerEncoder',
                            condition_expr: 'subs_expr.ConstraintCondition',
                            ) -> 'tuple[BinaryModel, BinaryModel]':
        """The (linear part, squared part) of a constraint instance."""
        return convert(binary_model, method, binarizer, condition_expr)

    funcs = (transpile_for_pubo, _expr_has_integer, _encode_to_binary, _square_coeff,
             _convert_to_penalty)
    for f in funcs:
        f.__qualname__ = f.__name__
    return funcs
)PY";

bool keep(PyObject*& slot, Ref value) {
    if (!value) return false;
    set_global(slot, std::move(value));
    return true;
}

int exec_module(PyObject* m) {
    if (!intern_all({
            {&N.coeff, "coeff"},           {&N.constant, "constant"},
            {&N.kind, "kind"},             {&N.name, "name"},
            {&N.extract_type, "extract_type"}, {&N.encode, "encode"},
            {&N.bound, "bound"},           {&N.var_num, "var_num"},
            {&N.var_map, "var_map"},       {&N.integer_bound, "integer_bound"},
            {&N.normalize, "normalize"},   {&N.sense, "sense"},
            {&N.objective, "objective"},   {&N.constraint, "constraint"},
            {&N.penalty, "penalty"},       {&N.problem, "problem"},
            {&N.constraints, "constraints"}, {&N.penalties, "penalties"},
            {&N.condition, "condition"},   {&N.left, "left"},
            {&N.right, "right"},           {&N.expression, "expression"},
        }))
        return -1;
    if (!bind_module(m, "typing", "typ")) return -1;
    Ref copy = bind_module(m, "copy", "copy");
    if (!copy || !keep(G.copy_copy, getattr(copy.get(), intern("copy")))) return -1;
    if (!bind_module(m, "enum", "enum")) return -1;
    Ref np = bind_module(m, "numpy", "np");
    if (!np || !keep(G.np_array, getattr(np.get(), intern("array"))) ||
        !keep(G.np_sum, getattr(np.get(), intern("sum"))) ||
        !keep(G.np_float64, getattr(np.get(), intern("float64"))))
        return -1;
    if (!keep(G.type_check_vars, bind_attr(m, "kalvex_transpiler.core.utils", "type_check_vars")) ||
        !keep(G.compiled_instance, bind_attr(m, "kalvex_transpiler.core.compile", "CompiledInstance")))
        return -1;
    Ref sense = bind_attr(m, "kalvex_transpiler.core.compile.convert_to_substitutable", "ProblemSense");
    if (!sense || !keep(G.maximize, getattr(sense.get(), intern("MAXIMIZE")))) return -1;
    Ref se_cls = bind_attr(m, "kalvex_transpiler.core.substitute", "SubstitutedExpression");
    if (!se_cls) return -1;
    Ref subs_expr = bind_attr(m, "kalvex_transpiler.core.substitute", "substitutable_expr", "subs_expr");
    if (!subs_expr || !keep(G.decision_variable, getattr(subs_expr.get(), intern("DecisionVariable"))))
        return -1;
    {
        Ref var_kind = getattr(subs_expr.get(), intern("DecisionVarKind"));
        Ref cons_kind = var_kind ? getattr(subs_expr.get(), intern("ConstraintKind")) : Ref();
        if (!cons_kind || !keep(G.integer_kind, getattr(var_kind.get(), intern("INTEGER"))) ||
            !keep(G.equal_kind, getattr(cons_kind.get(), intern("EQUAL"))))
            return -1;
    }
    const char* coding = "kalvex_transpiler.core.pubo.integer_coding";
    if (!bind_attr(m, coding, "BinaryModel") ||
        !keep(G.integer_encoder, bind_attr(m, coding, "IntegerEncoder")) ||
        !keep(G.log_encoder, bind_attr(m, coding, "LogEncoder")) ||
        !bind_attr(m, coding, "Int2BinarizerDecoder"))
        return -1;
    if (!keep(G.pubo_builder, bind_attr(m, "kalvex_transpiler.core.pubo.pubo_builder", "PuboBuilder")))
        return -1;
    const char* binarize = "kalvex_transpiler.core.pubo.binarize";
    if (!bind_attr(m, binarize, "subs_ir_to_binary") ||
        !bind_attr(m, binarize, "binary_multiply_reduction"))
        return -1;
    g_se = kvx_import_subs_expr_api();
    if (!g_se) return -1;
    g_ic = kvx_import_integer_coding_api();
    if (!g_ic) return -1;
    g_bz = kvx_import_binarize_api();
    if (!g_bz) return -1;
    g_pb = kvx_import_pubo_builder_api();
    if (!g_pb) return -1;

    // RelaxationMethod, before any function.
    Ref pairs = Ref::steal(Py_BuildValue("[(ss)(ss)]", "SquaredPenalty", "SquaredPenalty",
                                         "AugmentedLagrangian", "AugmentedLagrangian"));
    if (!pairs) return -1;
    Ref relaxation = make_enum_values("RelaxationMethod", "kalvex_transpiler.core.pubo.for_pubo", pairs.get());
    if (!relaxation) return -1;
    Ref doc = Ref::steal(PyUnicode_FromString(
        "Relaxation method.\n\n"
        "SquaredPenalty: the squared penalty method.\n"
        "AugmentedLagrangian: the augmented Lagrangian method (default)."));
    if (!doc || PyObject_SetAttrString(relaxation.get(), "__doc__", doc.get()) < 0) return -1;
    if (!keep(G.squared_penalty, getattr(relaxation.get(), intern("SquaredPenalty"))) ||
        !keep(G.augmented, getattr(relaxation.get(), intern("AugmentedLagrangian"))))
        return -1;
    if (!module_add(m, "RelaxationMethod", relaxation.get())) return -1;
    set_global(G.relaxation, std::move(relaxation));

    if (!keep(G.is_integer, Ref::steal(PyCFunction_New(&kPredicateDef, nullptr))) ||
        !keep(G.builder_kwnames,
              Ref::steal(Py_BuildValue("(sssssssss)", "objective", "linear_penalty", "penalty",
                                       "custom_penalty", "binarizer", "constraint_expr", "obj_norm",
                                       "const_norm", "pena_norm"))) ||
        !keep(G.int_two, Ref::steal(PyLong_FromLong(2))) ||
        !keep(G.int_minus_one, Ref::steal(PyLong_FromLong(-1))) ||
        !keep(G.float_zero, Ref::steal(PyFloat_FromDouble(0.0))) ||
        !keep(G.float_one, Ref::steal(PyFloat_FromDouble(1.0))))
        return -1;
    Ref shim = exec_python(kShim, "kalvex_transpiler.core.pubo.for_pubo");
    if (!shim) return -1;
    PyObject* make = PyDict_GetItemString(shim.get(), "make");
    if (!make) {
        PyErr_SetString(PyExc_RuntimeError, "for_pubo: shim missing");
        return -1;
    }
    Ref impls[5];
    for (int i = 0; i < 5; ++i) {
        impls[i] = Ref::steal(PyCFunction_New(&kImpls[i], nullptr));
        if (!impls[i]) return -1;
    }
    Ref funcs = call(make, {G.relaxation, impls[0].get(), impls[1].get(), impls[2].get(),
                            impls[3].get(), impls[4].get()});
    if (!funcs) return -1;
    const char* names[] = {"transpile_for_pubo", "_expr_has_integer", "_encode_to_binary",
                           "_square_coeff", "_convert_to_penalty"};
    for (int i = 0; i < 5; ++i) {
        if (!module_add(m, names[i], PyTuple_GET_ITEM(funcs.get(), i))) return -1;
    }
    return 0;
}

}  // namespace
}  // namespace kvx

KVX_MODULE(for_pubo, "The PUBO transpilation of a compiled instance.", kvx::exec_module)
