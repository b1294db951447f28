// kalvex_transpiler.core.pubo.binarize: reduction of monomial keys over binary
// variables (x * x = x) and the conversion of a polynomial into a binary model
// through an encoder callback.
//
// The reduction runs over every coefficient of every polynomial of the PUBO
// path (squared constraints included), so a key that is a tuple of ints is
// reduced without a Python-level set or sort, and a key that already is
// strictly ascending is kept as it is.
#include "core/pubo/binarize_api.h"
#include "core/pubo/integer_coding_api.h"
#include "core/substitute/substituted_form_api.h"
#include "support/number.h"
#include "support/number_cache.h"
#include "support/support.h"

#include <algorithm>
#include <climits>
#include <memory>
#include <cmath>
#include <vector>

namespace kvx {
namespace {

constexpr const char* kModName = "kalvex_transpiler.core.pubo.binarize";

const KvxSubsExprAPI* g_subs = nullptr;
const KvxIntegerCodingAPI* g_coding = nullptr;

PyObject* s_coeff = nullptr;
PyObject* s_constant = nullptr;
PyObject* s_encode = nullptr;
PyObject* g_float_zero = nullptr;
PyObject* g_np_float64 = nullptr;  // numpy.float64

KvxBinarizeAPI g_api = {};

// tuple(sorted(set(key))) for a key that is not a tuple of small ints.
Ref reduce_generic(PyObject* key) {
    Ref set = Ref::steal(PySet_New(key));
    if (!set) return Ref();
    Ref list = Ref::steal(PySequence_List(set.get()));
    if (!list || PyList_Sort(list.get()) < 0) return Ref();
    return Ref::steal(PyList_AsTuple(list.get()));
}

// The reduced key: the distinct indices of `key` in ascending order.
Ref reduce_key(PyObject* key) {
    if (!PyTuple_CheckExact(key)) return reduce_generic(key);
    struct Index {
        long v;
        PyObject* o;
    };
    Py_ssize_t n = PyTuple_GET_SIZE(key);
    Index small[16];
    std::vector<Index> big;
    Index* idx = small;
    if (n > 16) {
        big.resize(static_cast<std::size_t>(n));
        idx = big.data();
    }
    bool ascending = true;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* e = PyTuple_GET_ITEM(key, i);
        long v;
        if (!PyLong_CheckExact(e) || !small_long(e, &v)) return reduce_generic(key);
        if (i > 0 && idx[i - 1].v >= v) ascending = false;
        idx[i] = Index{v, e};
    }
    if (ascending) return Ref::borrow(key);
    // Equal indices keep their order, so the first of each run is the one a
    // set would keep.
    std::stable_sort(idx, idx + n, [](const Index& a, const Index& b) { return a.v < b.v; });
    Py_ssize_t m = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (m > 0 && idx[m - 1].v == idx[i].v) continue;
        idx[m++] = idx[i];
    }
    PyObject* t = PyTuple_New(m);
    if (!t) return Ref();
    for (Py_ssize_t i = 0; i < m; ++i) {
        Py_INCREF(idx[i].o);
        PyTuple_SET_ITEM(t, i, idx[i].o);
    }
    // A tuple of ints is never part of a cycle.
    PyObject_GC_UnTrack(t);
    return Ref::steal(t);
}

// binary_multiply_reduction(coeff): every key reduced, the coefficients of
// keys that fall together summed (coefficient on the left, the first one
// plus the float 0.0), each reduced key where it first arose.
// True when reducing `coeff` changes nothing but the map object: every key
// is already reduced (a tuple of ints in strictly ascending order) and every
// coefficient a float or numpy float64 that adding 0.0 leaves as it is, in
// value and type (anything but -0.0).
// With `scan`, its arrays are filled with the keys and values read (left
// allocated only when the answer is true).
bool already_reduced(PyObject* coeff, KvxMapScan* scan = nullptr) {
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    // A big map's keys repeat a few thousand index objects: their values are
    // remembered.
    std::unique_ptr<IntValues> ints;
    if (PyDict_GET_SIZE(coeff) >= 4096) {
        ints.reset(new IntValues());
        ints->plan(static_cast<size_t>(PyDict_GET_SIZE(coeff)) / 16);
    }
    auto read = [&](PyObject* e, long* x) {
        if (!ints) return small_long(e, x);
        long long y;
        if (!ints->get(e, &y) || y < LONG_MIN || y > LONG_MAX) return false;
        *x = static_cast<long>(y);
        return true;
    };
    Py_ssize_t n = PyDict_GET_SIZE(coeff), at = 0;
    if (scan) {
        scan->keys = static_cast<PyObject**>(PyMem_Malloc(static_cast<size_t>(n + 1) * sizeof(PyObject*)));
        scan->values = static_cast<double*>(PyMem_Malloc(static_cast<size_t>(n + 1) * sizeof(double)));
        scan->hashes = static_cast<Py_hash_t*>(PyMem_Malloc(static_cast<size_t>(n + 1) * sizeof(Py_hash_t)));
        scan->size = n;
        if (!scan->keys || !scan->values || !scan->hashes) {
            kvx_map_scan_clear(scan);
            scan = nullptr;  // the answer stands without the scan
        }
    }
    auto refuse = [&]() {
        if (scan) kvx_map_scan_clear(scan);
        return false;
    };
    Py_hash_t h;
    while (dict_next_hashed(coeff, &pos, &k, &v, &h)) {
        if (!(PyFloat_CheckExact(v) || (PyObject*)Py_TYPE(v) == g_np_float64) || !PyTuple_CheckExact(k))
            return refuse();
        double d = PyFloat_AS_DOUBLE(v);
        if (d == 0.0 && std::signbit(d)) return refuse();
        if (scan && at < n) {
            scan->keys[at] = k;
            scan->values[at] = d;
            scan->hashes[at] = h;
        }
        ++at;
        long prev = 0;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(k); ++i) {
            PyObject* e = PyTuple_GET_ITEM(k, i);
            long x;
            if (!PyLong_CheckExact(e) || !read(e, &x) || (i > 0 && x <= prev)) return refuse();
            prev = x;
        }
    }
    if (scan && at != n) return refuse();
    return true;
}

// The reduction of a map whose keys are all reduced (tuples of ints in
// strictly ascending order) and whose values are all floats or ints that a
// double holds exactly, such as a constraint's with int coefficients: each
// key once, in order, under its value plus the float 0.0, in a map made with
// room for them. Null with no error set when the map is not such.
PyObject* reduce_plain(PyObject* coeff) {
    Py_ssize_t n = PyDict_GET_SIZE(coeff), pos = 0;
    std::vector<PyObject*> keys;
    std::vector<double> values;
    keys.reserve(static_cast<size_t>(n));
    values.reserve(static_cast<size_t>(n));
    PyObject *k, *v;
    while (PyDict_Next(coeff, &pos, &k, &v)) {
        double d;
        if (!plain_double(v, &d) || !PyTuple_CheckExact(k)) return nullptr;
        long prev = 0;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(k); ++i) {
            PyObject* e = PyTuple_GET_ITEM(k, i);
            long x;
            if (!PyLong_CheckExact(e) || !small_long(e, &x) || (i > 0 && x <= prev)) return nullptr;
            prev = x;
        }
        keys.push_back(k);
        values.push_back(d);
    }
    if (static_cast<Py_ssize_t>(keys.size()) != n) return nullptr;
    Ref out = Ref::steal(new_dict_sized(n));
    if (!out) return nullptr;
    NumberCache floats;
    for (size_t i = 0; i < keys.size(); ++i) {
        Ref value = Ref::steal(floats.get_float(values[i] + 0.0));
        if (!value || PyDict_SetItem(out.get(), keys[i], value.get()) < 0) return nullptr;
    }
    return out.release();
}

PyObject* reduce(PyObject* coeff) {
    if (!check_arg_exact(coeff, &PyDict_Type, "coeff")) return nullptr;
    // The common map of a compiled polynomial: its reduction is a copy.
    if (already_reduced(coeff)) return PyDict_Copy(coeff);
    if (PyObject* plain = reduce_plain(coeff)) return plain;
    if (PyErr_Occurred()) return nullptr;
    Ref out = Ref::steal(PyDict_New());
    if (!out) return nullptr;
    Py_ssize_t n = PyDict_GET_SIZE(coeff), pos = 0;
    PyObject *k, *v;
    Py_ssize_t seen = 0;
    while (PyDict_Next(coeff, &pos, &k, &v)) {
        // Ctrl-C stops a long reduction (KeyboardInterrupt).
        if ((++seen & 1023) == 0 && PyErr_CheckSignals() < 0) return nullptr;
        Ref key = Ref::borrow(k);
        Ref value = Ref::borrow(v);
        Ref reduced = reduce_key(key.get());
        if (!reduced) return nullptr;
        if (PyFloat_CheckExact(v) || PyLong_CheckExact(v)) {
            // Adding 0.0 to a built-in number has no effect beyond its
            // result, so the sum of a new key is formed before the look-up.
            Ref first = Ref::steal(g_subs->num_add(value.get(), g_float_zero));
            if (!first) return nullptr;
            PyObject* held = PyDict_SetDefault(out.get(), reduced.get(), first.get());
            if (!held) return nullptr;
            if (held != first.get()) {
                Ref prev = Ref::borrow(held);
                Ref sum = Ref::steal(g_subs->num_add(value.get(), prev.get()));
                if (!sum || PyDict_SetItem(out.get(), reduced.get(), sum.get()) < 0) return nullptr;
            }
        } else {
            Ref prev = Ref::borrow(PyDict_GetItemWithError(out.get(), reduced.get()));
            if (!prev && PyErr_Occurred()) return nullptr;
            Ref sum = Ref::steal(g_subs->num_add(value.get(), prev ? prev.get() : g_float_zero));
            if (!sum || PyDict_SetItem(out.get(), reduced.get(), sum.get()) < 0) return nullptr;
        }
        if (PyDict_GET_SIZE(coeff) != n) {
            PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
            return nullptr;
        }
    }
    return out.release();
}

// subs_ir.<field>: the struct of an exact SubstitutedExpression, else the attribute.
Ref poly_field(PyObject* subs_ir, PyObject* name) {
    if (Py_TYPE(subs_ir) == g_subs->type) {
        KvxSubsExprObject* p = reinterpret_cast<KvxSubsExprObject*>(subs_ir);
        PyObject* v = name == s_coeff ? p->coeff : p->constant;
        if (v) return Ref::borrow(v);
    }
    return getattr(subs_ir, name);
}

// BinaryModel(binary_multiply_reduction(coeff), constant) of an encoder's result.
PyObject* model_of(PyObject* coeff, PyObject* constant) {
    Ref reduced = Ref::steal(reduce(coeff));
    if (!reduced) return nullptr;
    return g_coding->make_model(reduced.get(), constant);
}

// subs_ir_to_binary(subs_ir, encoder); a null encoder is the identity.
PyObject* to_binary(PyObject* subs_ir, PyObject* encoder) {
    Ref coeff = poly_field(subs_ir, s_coeff);
    if (!coeff) return nullptr;
    Ref constant = poly_field(subs_ir, s_constant);
    if (!constant) return nullptr;
    if (!encoder) return model_of(coeff.get(), constant.get());
    Ref result = call(encoder, {coeff.get(), constant.get()});
    if (!result) return nullptr;
    Ref parts[2];
    if (!unpack(result.get(), 2, parts)) return nullptr;
    return model_of(parts[0].get(), parts[1].get());
}

PyObject* to_binary_scanned(PyObject* subs_ir, PyObject** shared, KvxMapScan* scan) {
    *shared = nullptr;
    Ref coeff = poly_field(subs_ir, s_coeff);
    if (!coeff) return nullptr;
    Ref constant = poly_field(subs_ir, s_constant);
    if (!constant) return nullptr;
    if (!PyDict_CheckExact(coeff.get()) || !already_reduced(coeff.get(), scan))
        return model_of(coeff.get(), constant.get());
    PyObject* model = g_coding->make_model(coeff.get(), constant.get());
    if (model) *shared = coeff.get();
    else if (scan) kvx_map_scan_clear(scan);
    return model;
}

PyObject* to_binary_shared(PyObject* subs_ir, PyObject** shared) { return to_binary_scanned(subs_ir, shared, nullptr); }

PyObject* to_binary_encoded(PyObject* subs_ir, PyObject* integer_encoder) {
    if ((PyObject*)Py_TYPE(integer_encoder) != g_coding->integer_encoder_type) {
        Ref bound = getattr(integer_encoder, s_encode);
        if (!bound) return nullptr;
        return to_binary(subs_ir, bound.get());
    }
    Ref coeff = poly_field(subs_ir, s_coeff);
    if (!coeff) return nullptr;
    Ref constant = poly_field(subs_ir, s_constant);
    if (!constant) return nullptr;
    Ref result = Ref::steal(g_coding->encode(integer_encoder, coeff.get(), constant.get()));
    if (!result) return nullptr;
    Ref parts[2];
    if (!unpack(result.get(), 2, parts)) return nullptr;
    return model_of(parts[0].get(), parts[1].get());
}

PyObject* reduce_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 1) {
        raise_arg_count("_reduce", true, 1, 1, nargs);
        return nullptr;
    }
    return reduce(args[0]);
}

PyObject* to_binary_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2) {
        raise_arg_count("_to_binary", true, 2, 2, nargs);
        return nullptr;
    }
    return to_binary(args[0], args[1]);
}

PyMethodDef kFunctions[] = {
    {"_reduce", KVX_FASTCALL(reduce_fn), METH_FASTCALL, nullptr},
    {"_to_binary", KVX_FASTCALL(to_binary_fn), METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The public functions: signatures, annotations and documentation over the
// C functions.
constexpr const char* kShims =
    "def subs_ir_to_binary(subs_ir: 'SubstitutedExpression',\n"
    "                      encoder: 'typ.Callable[[dict[tuple[int, ...], float], float], "
    "tuple[dict[tuple[int, ...], float], float]]') -> 'BinaryModel':\n"
    "    \"\"\"The binary model of a polynomial: its coefficients and constant\n"
    "    passed through `encoder`, then every monomial reduced.\"\"\"\n"
    "    return _to_binary(subs_ir, encoder)\n"
    "\n"
    "def binary_multiply_reduction(coeff: 'dict[tuple[int, ...], float]') "
    "-> 'dict[tuple[int, ...], float]':\n"
    "    \"\"\"A new map whose keys hold each variable index once, ascending\n"
    "    (x * x = x for binary x); coefficients of keys that fall together are summed.\"\"\"\n"
    "    return _reduce(coeff)\n";

int exec_module(PyObject* m) {
    if (!intern_all({{&s_coeff, "coeff"}, {&s_constant, "constant"}, {&s_encode, "encode"}})) return -1;
    if (!g_float_zero && !(g_float_zero = PyFloat_FromDouble(0.0))) return -1;
    if (!g_np_float64) {
        Ref f64 = import_attr("numpy", "float64");
        if (!f64) return -1;
        g_np_float64 = f64.release();
    }
    if (!bind_module(m, "typing", "typ")) return -1;
    if (!bind_attr(m, "kalvex_transpiler.core.substitute", "SubstitutedExpression")) return -1;
    if (!bind_attr(m, KVX_INTEGER_CODING_MODULE, "BinaryModel")) return -1;
    if (!(g_subs = kvx_import_subs_expr_api())) return -1;
    if (!(g_coding = kvx_import_integer_coding_api())) return -1;

    Ref ns = exec_shims(kShims, kModName, kFunctions);
    if (!ns) return -1;
    for (const char* name : {"subs_ir_to_binary", "binary_multiply_reduction"}) {
        Ref fn = shim_item(ns.get(), name);
        if (!fn || !module_add(m, name, fn.get())) return -1;
    }
    g_api.version = KVX_BINARIZE_API_VERSION;
    g_api.reduce = reduce;
    g_api.to_binary = to_binary;
    g_api.to_binary_encoded = to_binary_encoded;
    g_api.to_binary_shared = to_binary_shared;
    g_api.to_binary_scanned = to_binary_scanned;
    return add_capsule(m, &g_api, KVX_BINARIZE_CAPSULE) ? 0 : -1;
}

}  // namespace
}  // namespace kvx

KVX_MODULE(binarize, "Binary reduction of monomials and conversion of polynomials into binary models.",
           kvx::exec_module)
