// kalvex_transpiler.core.pubo.integer_coding: the binary model record, the
// integer encoding schemes and the integer encoder of the PUBO path.
//
// BinaryModel is a real dataclass, Int2BinarizerDecoder a real ABC and
// LogEncoder / IntegerEncoder plain classes; their methods are thin Python
// shims (signatures, annotations and the interpreter's own argument errors)
// over the C functions below. The capsule `_C_API` (integer_coding_api.h)
// lets the PUBO entry build models and encode polynomials without a
// Python-level call.
//
// IntegerEncoder.encode is the hot path: every objective, constraint and
// penalty polynomial with an integer variable goes through it. Each term
// with integer variables makes its expansion the new accumulated result:
// first the expansion's keys, then the old keys it lacked. Rebuilding the
// result per term would be quadratic, so the result is kept as slots with a
// position each: an expansion moves its keys in front of everything, a plain
// term's new key goes behind everything, and the map is written once, in
// position order, at the end. The values see the very same additions (the
// expansion's value on the left) as a per-term rebuild would.
#include "core/pubo/integer_coding_api.h"
#include "core/substitute/substituted_form_api.h"
#include "support/number.h"
#include "support/number_cache.h"
#include "support/support.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace kvx {
namespace {

constexpr const char* kModName = "kalvex_transpiler.core.pubo.integer_coding";

const KvxSubsExprAPI* g_subs = nullptr;

// Interned names (process lifetime).
PyObject* s_coeff = nullptr;
PyObject* s_normalize = nullptr;
PyObject* s_constant = nullptr;
PyObject* s_bound = nullptr;
PyObject* s_encoder_decoder = nullptr;
PyObject* s_encoded_int = nullptr;
PyObject* s_var_num = nullptr;
PyObject* s_var_map = nullptr;
PyObject* s_integer_bound = nullptr;
PyObject* s_lower = nullptr;
PyObject* s_upper = nullptr;
PyObject* s_encode = nullptr;
PyObject* s_encode_method = nullptr;
PyObject* s_tolist = nullptr;

// Constants (process lifetime).
PyObject* g_float_zero = nullptr;

// Set at exec: numpy and math functions, the classes and the shims that the
// fast paths compare against.
PyObject* g_np_array = nullptr;
PyObject* g_np_float64 = nullptr;  // numpy.float64
PyObject* g_np_abs = nullptr;
PyObject* g_np_max = nullptr;
PyObject* g_np_log2 = nullptr;
PyObject* g_np_floor = nullptr;
PyObject* g_math_ceil = nullptr;
PyObject* g_math_floor = nullptr;
PyObject* g_binary_model = nullptr;
PyObject* g_integer_encoder = nullptr;
PyObject* g_log_encoder = nullptr;
PyObject* g_encode_fn = nullptr;         // IntegerEncoder.encode as made here
PyObject* g_encode_method_fn = nullptr;  // IntegerEncoder.encode_method as made here

KvxIntegerCodingAPI g_api = {};

using kvx::plain_double;

// The double of a coefficient as numpy's array takes it: a plain number
// (plain_double) or a numpy float64 (whose value is its double).
inline bool array_double(PyObject* o, double* out) {
    if (plain_double(o, out)) return true;
    if (reinterpret_cast<PyObject*>(Py_TYPE(o)) != g_np_float64) return false;
    *out = PyFloat_AS_DOUBLE(o);
    return true;
}

// `a < b` for two objects, as the interpreter compares them: 1, 0 or -1.
int less_than(PyObject* a, PyObject* b) {
    Ref r = Ref::steal(PyObject_RichCompare(a, b, Py_LT));
    if (!r) return -1;
    return PyObject_IsTrue(r.get());
}

// The C-level double of `obj` by the interpreter's float conversion of a
// number (text refused). False with an error set.
inline bool as_double(PyObject* obj, double* out) {
    *out = PyFloat_AsDouble(obj);
    return !(*out == -1.0 && PyErr_Occurred());
}

// mapping[key] for an exact dict, else the mapping protocol.
inline Ref get_item(PyObject* mapping, PyObject* key) {
    if (PyDict_CheckExact(mapping)) {
        PyObject* v = PyDict_GetItemWithError(mapping, key);
        if (v) return Ref::borrow(v);
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key);
        return Ref();
    }
    return Ref::steal(PyObject_GetItem(mapping, key));
}

// `key in mapping`: 1, 0 or -1.
inline int contains(PyObject* mapping, PyObject* key) {
    if (PyDict_CheckExact(mapping)) return PyDict_Contains(mapping, key);
    return PySequence_Contains(mapping, key);
}

inline bool set_item(PyObject* mapping, PyObject* key, PyObject* value) {
    if (PyDict_CheckExact(mapping)) return PyDict_SetItem(mapping, key, value) == 0;
    return PyObject_SetItem(mapping, key, value) == 0;
}

// Leaves a new tuple out of the collector when none of its items can be part
// of a cycle (what the collector itself finds at its next pass): the keys and
// encodings made here are many, and each tracked one makes every collection
// longer.
inline void untrack_if_atomic(PyObject* tuple) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(tuple); ++i) {
        PyObject* item = PyTuple_GET_ITEM(tuple, i);
        if (PyObject_IS_GC(item) && PyObject_GC_IsTracked(item)) return;
    }
    PyObject_GC_UnTrack(tuple);
}

bool raise_dict_changed() {
    PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
    return false;
}

// ---------------------------------------------------------------------------
// BinaryModel.normalize
// ---------------------------------------------------------------------------
// The divisor chosen from the coefficients and the constant, when every
// coefficient and the constant are plain doubles: numpy's largest magnitude
// (NaN when any value is NaN), compared with the signed constant.
double divisor_from_plain(const double* vals, std::size_t n, double constant) {
    double mx = 0.0;
    bool nan = false;
    for (std::size_t i = 0; i < n; ++i) {
        double a = std::fabs(vals[i]);
        if (std::isnan(a)) nan = true;
        else if (a > mx) mx = a;
    }
    if (!nan && mx > constant) return mx;
    return constant;
}

// The divisor through numpy, for any other values: norm = max(abs(array)) when
// that is greater than the constant, else the constant, as a double.
bool divisor_from_numpy(PyObject* arr, PyObject* constant, double* norm) {
    Ref mags = call(g_np_abs, {arr});
    if (!mags) return false;
    Ref mx = call(g_np_max, {mags.get()});
    if (!mx) return false;
    Ref gt = Ref::steal(PyObject_RichCompare(mx.get(), constant, Py_GT));
    if (!gt) return false;
    int t = PyObject_IsTrue(gt.get());
    if (t < 0) return false;
    return as_double(t ? mx.get() : constant, norm);
}

// With `scan` (a reading of the map the model holds, unchanged since), the
// keys and values are taken from it instead of a second reading. With
// `owned`, the caller made the model and its map, which nothing else holds:
// the map is divided in place instead of in a copy, and left as it is when
// the divisor is 1.0 and every value a float that dividing by it leaves
// bit for bit (anything but NaN). With `scan` and a `room` of more entries
// than the map holds, the new map is made with that room (up to what a new
// map can be made with) and filled from the scan, instead of a copy.
// With `made`, what the model's new map holds is told there (see
// KvxScannedMap).
PyObject* normalize_impl(PyObject* self, PyObject* factor, const KvxMapScan* scan = nullptr,
                         bool owned = false, Py_ssize_t room = 0, KvxScannedMap* made = nullptr) {
    if (made) made->exact = 0;
    if (!factor) factor = Py_None;
    Ref coeff = getattr(self, s_coeff);
    if (!coeff) return nullptr;
    Py_ssize_t n = PyObject_Size(coeff.get());
    if (n < 0) return nullptr;
    if (n == 0) return PyFloat_FromDouble(0.0);

    // A plain map is taken as a copy (its keys and values as they are now, in
    // order) that becomes the new map: its values are replaced by the divided
    // ones, which keeps every key in its place without building the map
    // again. Any other mapping gives its keys and values as lists.
    bool exact = PyDict_CheckExact(coeff.get());
    Ref copy, keys, values;
    Py_ssize_t nv;
    // The model's attribute and `coeff` are the map's only holders.
    bool in_place = owned && exact && Py_REFCNT(coeff.get()) == 2;
    bool fresh = exact && scan && scan->size == PyDict_GET_SIZE(coeff.get()) && room > scan->size &&
                 room <= kDictSizedLimit;
    if (fresh) {
        nv = scan->size;
    } else if (in_place) {
        copy = Ref::borrow(coeff.get());
        nv = PyDict_GET_SIZE(copy.get());
    } else if (exact) {
        copy = Ref::steal(PyDict_Copy(coeff.get()));
        if (!copy) return nullptr;
        nv = PyDict_GET_SIZE(copy.get());
    } else {
        keys = Ref::steal(PyMapping_Keys(coeff.get()));
        values = Ref::steal(PyMapping_Values(coeff.get()));
        if (!keys || !values) return nullptr;
        nv = PyList_GET_SIZE(values.get());
        if (PyList_GET_SIZE(keys.get()) != nv) return raise_dict_changed(), nullptr;
    }
    Ref constant = getattr(self, s_constant);
    if (!constant) return nullptr;

    // Plain doubles and numpy float64 take a native path with numpy's very
    // results; anything else (other numpy scalars, big ints, arrays,
    // objects) goes through numpy.
    // The values read, and the copy's keys in order (borrowed: the copy
    // holds them) when every one is a tuple of ints: their look-ups run no
    // code, so the values can be replaced walking this list instead of the
    // map. A scan's arrays are read where they are.
    std::vector<double> vals;
    std::vector<PyObject*> int_keys;
    const double* val_at = nullptr;
    PyObject* const* key_at = nullptr;
    const Py_hash_t* hash_at = nullptr;  // the keys' hashes, where read with them
    std::size_t keys_read = 0;
    bool plain = true;
    bool floats_as_is = in_place;  // every value an exact float, none NaN
    const bool scanned = exact && scan && scan->size == nv;  // the keys are the scan's
    if (scanned) {
        floats_as_is = false;
        val_at = scan->values;
        key_at = scan->keys;
        hash_at = scan->hashes;
        keys_read = static_cast<std::size_t>(nv);
    } else if (exact) {
        vals.reserve(static_cast<std::size_t>(nv));
        int_keys.reserve(static_cast<std::size_t>(nv));
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        bool int_tuples = true;
        while (plain && PyDict_Next(copy.get(), &pos, &k, &v)) {
            double d;
            plain = array_double(v, &d);
            vals.push_back(d);
            if (floats_as_is) floats_as_is = PyFloat_CheckExact(v) && !std::isnan(d);
            if (int_tuples) {
                int_tuples = PyTuple_CheckExact(k);
                for (Py_ssize_t j = 0; int_tuples && j < PyTuple_GET_SIZE(k); ++j)
                    int_tuples = PyLong_CheckExact(PyTuple_GET_ITEM(k, j));
                int_keys.push_back(k);
            }
        }
        if (!int_tuples) std::vector<PyObject*>().swap(int_keys);
    } else {
        vals.reserve(static_cast<std::size_t>(nv));
        for (Py_ssize_t i = 0; i < nv && plain; ++i) {
            double v;
            plain = array_double(PyList_GET_ITEM(values.get(), i), &v);
            vals.push_back(v);
        }
    }
    if (!scanned) {
        val_at = vals.data();
        key_at = int_keys.data();
        keys_read = int_keys.size();
    }
    double cst = 0.0;
    if (plain && factor == Py_None) plain = array_double(constant.get(), &cst);

    Ref arr;
    if (!plain) {
        if (fresh) {
            fresh = false;
            copy = Ref::steal(PyDict_Copy(coeff.get()));
            if (!copy) return nullptr;
            if (PyDict_GET_SIZE(copy.get()) != nv) return raise_dict_changed(), nullptr;
        }
        if (exact) {
            values = Ref::steal(PyDict_Values(copy.get()));
            if (!values) return nullptr;
        }
        arr = call(g_np_array, {values.get()});
        if (!arr) return nullptr;
    }
    double norm;
    if (factor == Py_None) {
        if (plain)
            norm = divisor_from_plain(val_at, static_cast<std::size_t>(nv), cst);
        else if (!divisor_from_numpy(arr.get(), constant.get(), &norm))
            return nullptr;
    } else {
        Ref f = Ref::steal(PyNumber_Float(factor));
        if (!f) return nullptr;
        norm = PyFloat_AS_DOUBLE(f.get());
    }
    if (norm == 0.0) return PyFloat_FromDouble(0.0);
    Ref norm_obj = Ref::steal(PyFloat_FromDouble(norm));
    if (!norm_obj) return nullptr;

    Ref divided;  // the divided values as a list, when they come from numpy
    if (!plain) {
        Ref quot = Ref::steal(PyNumber_TrueDivide(arr.get(), norm_obj.get()));
        if (!quot) return nullptr;
        Ref listed = call_method(quot.get(), s_tolist);
        if (!listed) return nullptr;
        divided = Ref::steal(PySequence_List(listed.get()));
        if (!divided) return nullptr;
        if (PyList_GET_SIZE(divided.get()) != nv) {
            PyErr_SetString(PyExc_ValueError, "the coefficients did not divide to one value each");
            return nullptr;
        }
    }
    // The divided value of entry i (a new reference); equal quotients share
    // one float.
    NumberCache floats;
    auto quotient = [&](Py_ssize_t i) -> PyObject* {
        if (!plain) return newref(PyList_GET_ITEM(divided.get(), i));
        return floats.get_float(val_at[i] / norm);
    };
    Ref new_constant = Ref::steal(PyNumber_TrueDivide(constant.get(), norm_obj.get()));
    if (!new_constant) return nullptr;
    Ref new_map;
    // The lengths of the keys the loops below store under (a key just hashed
    // is in the cache).
    Py_ssize_t shortest = PY_SSIZE_T_MAX, longest = 0;
    bool measured = false;  // every key of the new map measured
    auto measure = [&](PyObject* key) {
        Py_ssize_t len = PyTuple_GET_SIZE(key);
        shortest = std::min(shortest, len);
        longest = std::max(longest, len);
    };
    if (fresh) {
        new_map = Ref::steal(new_dict_sized(room));
        if (!new_map) return nullptr;
        for (Py_ssize_t i = 0; i < nv; ++i) {
            Ref q = Ref::steal(quotient(i));
            PyObject* key = key_at[i];
            if (!q || dict_set_hashed(new_map.get(), key, q.get(), hash_at ? hash_at[i] : -1) < 0) return nullptr;
            measure(key);
        }
        measured = true;
    } else if (floats_as_is && plain && norm == 1.0) {
        new_map = std::move(copy);  // v / 1.0 is v
    } else if (exact && plain && static_cast<Py_ssize_t>(keys_read) == nv) {
        for (Py_ssize_t i = 0; i < nv; ++i) {
            Ref q = Ref::steal(quotient(i));
            PyObject* key = key_at[i];
            if (!q || dict_set_hashed(copy.get(), key, q.get(), hash_at ? hash_at[i] : -1) < 0) return nullptr;
            measure(key);
        }
        if (PyDict_GET_SIZE(copy.get()) != nv) return raise_dict_changed(), nullptr;
        new_map = std::move(copy);
        measured = true;
    } else if (exact) {
        // Replacing the value of a key the copy holds leaves its keys as they are.
        Py_ssize_t pos = 0, i = 0;
        PyObject *k, *v;
        while (PyDict_Next(copy.get(), &pos, &k, &v)) {
            Ref key = Ref::borrow(k);
            Ref q = Ref::steal(quotient(i++));
            if (!q || PyDict_SetItem(copy.get(), key.get(), q.get()) < 0) return nullptr;
            if (PyDict_GET_SIZE(copy.get()) != nv) return raise_dict_changed(), nullptr;
        }
        new_map = std::move(copy);
    } else {
        new_map = Ref::steal(PyDict_New());
        if (!new_map) return nullptr;
        for (Py_ssize_t i = 0; i < nv; ++i) {
            Ref q = Ref::steal(quotient(i));
            if (!q || PyDict_SetItem(new_map.get(), PyList_GET_ITEM(keys.get(), i), q.get()) < 0)
                return nullptr;
        }
    }
    if (PyObject_SetAttr(self, s_constant, new_constant.get()) < 0) return nullptr;
    if (new_map.get() != coeff.get() && PyObject_SetAttr(self, s_coeff, new_map.get()) < 0) return nullptr;
    // From the scan (keys of exact ints, ascending), every value a quotient
    // (an exact float) stored in a map of its own.
    if (made && scanned && plain && measured && new_map.get() != coeff.get()) {
        made->exact = 1;
        made->shortest = shortest;
        made->longest = longest;
        made->room = fresh ? room : 0;
    }
    return norm_obj.release();
}

PyObject* normalize_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2) {
        raise_arg_count("_normalize", true, 2, 2, nargs);
        return nullptr;
    }
    return normalize_impl(args[0], args[1]);
}

// ---------------------------------------------------------------------------
// Encoding schemes
// ---------------------------------------------------------------------------
bool check_bounds(PyObject* lower, PyObject* upper) {
    return check_arg_int(lower, "lower") && check_arg_int(upper, "upper");
}

PyObject* check_bounds_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2) {
        raise_arg_count("_check_bounds", true, 2, 2, nargs);
        return nullptr;
    }
    if (!check_bounds(args[0], args[1])) return nullptr;
    Py_RETURN_NONE;
}

// floor(log2(m)) for an int m >= 1, as numpy computes it in double precision.
// Below 2**31 the logarithm of m lies far enough from the next integer (or is
// exact, at a power of two) that the floor is the bit length less one; above,
// numpy itself decides (rounding up near large powers of two, refusing what
// does not fit its integer types).
bool floor_log2(PyObject* m, long* bit) {
    long v;
    if (small_long(m, &v) && v >= 1 && v < (1L << 31)) {
        *bit = 63 - __builtin_clzl(static_cast<unsigned long>(v));
        return true;
    }
    Ref lg = call(g_np_log2, {m});
    if (!lg) return false;
    Ref fl = call(g_np_floor, {lg.get()});
    if (!fl) return false;
    Ref as_int = Ref::steal(PyNumber_Long(fl.get()));
    if (!as_int) return false;
    *bit = PyLong_AsLong(as_int.get());
    return !(*bit == -1 && PyErr_Occurred());
}

// LogEncoder.encode(lower, upper): the powers of two below 2**bit and the
// remainder that makes the coefficients sum to the difference; offset lower.
PyObject* log_encode(PyObject* lower, PyObject* upper) {
    if (!check_bounds(lower, upper)) return nullptr;
    Ref d = Ref::steal(PyNumber_Subtract(upper, lower));
    if (!d) return nullptr;
    Ref gt = Ref::steal(PyObject_RichCompare(d.get(), kvx::int_object(1), Py_GT));
    if (!gt) return nullptr;
    int above_one = PyObject_IsTrue(gt.get());
    if (above_one < 0) return nullptr;
    long bit;
    if (!floor_log2(above_one ? d.get() : kvx::int_object(1), &bit)) return nullptr;
    if (bit < 0 || bit > 64) {
        PyErr_SetString(PyExc_OverflowError, "encoding range too large");
        return nullptr;
    }
    Ref coeffs = Ref::steal(PyList_New(bit + 1));
    if (!coeffs) return nullptr;
    for (long j = 0; j < bit; ++j) {
        PyObject* c = PyLong_FromUnsignedLongLong(1ULL << j);
        if (!c) return nullptr;
        PyList_SET_ITEM(coeffs.get(), j, c);
    }
    Ref bit_obj = Ref::steal(PyLong_FromLong(bit));
    if (!bit_obj) return nullptr;
    Ref power = Ref::steal(PyNumber_Lshift(kvx::int_object(1), bit_obj.get()));
    if (!power) return nullptr;
    Ref rest = Ref::steal(PyNumber_Subtract(d.get(), power.get()));
    if (!rest) return nullptr;
    Ref remainder = Ref::steal(PyNumber_Add(rest.get(), kvx::int_object(1)));
    if (!remainder) return nullptr;
    PyList_SET_ITEM(coeffs.get(), bit, remainder.release());
    return PyTuple_Pack(2, coeffs.get(), lower);
}

PyObject* log_encode_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2) {
        raise_arg_count("_log_encode", true, 2, 2, nargs);
        return nullptr;
    }
    return log_encode(args[0], args[1]);
}

// Int2BinarizerDecoder.decode: the sum over the bit-coefficient map of each
// coefficient times the sample's values of its bits (0 when absent), plus the
// offset as a float.
PyObject* decode(PyObject* bit_string, PyObject* bit_coeff, PyObject* constant) {
    double offset;
    if (!as_double(constant, &offset)) return nullptr;
    if (!check_arg_exact(bit_string, &PyDict_Type, "bit_string") ||
        !check_arg_exact(bit_coeff, &PyDict_Type, "bit_coeff"))
        return nullptr;
    Ref value = Ref::borrow(kvx::int_object(0));
    Py_ssize_t n = PyDict_GET_SIZE(bit_coeff), pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(bit_coeff, &pos, &k, &v)) {
        Ref key = Ref::borrow(k);
        Ref term = Ref::borrow(v);
        Ref it = Ref::steal(PyObject_GetIter(key.get()));
        if (!it) return nullptr;
        while (Ref index = Ref::steal(PyIter_Next(it.get()))) {
            PyObject* bit = PyDict_GetItemWithError(bit_string, index.get());
            if (!bit) {
                if (PyErr_Occurred()) return nullptr;
                bit = kvx::int_object(0);
            }
            Ref held = Ref::borrow(bit);
            term = Ref::steal(g_subs->num_mul(term.get(), held.get()));
            if (!term) return nullptr;
        }
        if (PyErr_Occurred()) return nullptr;
        value = Ref::steal(g_subs->num_add(value.get(), term.get()));
        if (!value) return nullptr;
        if (PyDict_GET_SIZE(bit_coeff) != n) return raise_dict_changed(), nullptr;
    }
    Ref offset_obj = Ref::steal(PyFloat_FromDouble(offset));
    if (!offset_obj) return nullptr;
    return g_subs->num_add(value.get(), offset_obj.get());
}

PyObject* decode_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 3) {
        raise_arg_count("_decode", true, 3, 3, nargs);
        return nullptr;
    }
    return decode(args[0], args[1], args[2]);
}

// ---------------------------------------------------------------------------
// IntegerEncoder
// ---------------------------------------------------------------------------
PyObject* init_encoder(PyObject* self, PyObject* var_map, PyObject* encoder_decoder) {
    if (!check_arg_exact(encoder_decoder, &PyDict_Type, "encoder_decoder")) return nullptr;
    Ref int_bound = getattr(var_map, s_integer_bound);
    if (!int_bound) return nullptr;
    // Calls visit(index, label, bound) for every integer entry, in the order
    // of integer_bound.
    auto each_entry = [&](auto&& visit) {
        return for_each_item(int_bound.get(), [&](PyObject* label, PyObject* inner) {
            return for_each_item(inner, [&](PyObject* subs, PyObject* ib) {
                Ref table = getattr(var_map, s_var_map);
                if (!table) return false;
                Ref entries = Ref::steal(PyObject_GetItem(table.get(), label));
                if (!entries) return false;
                Ref index = Ref::steal(PyObject_GetItem(entries.get(), subs));
                return index && visit(index.get(), label, ib);
            });
        });
    };
    Ref bound = Ref::steal(PyDict_New());
    if (!bound) return nullptr;
    if (!each_entry([&](PyObject* index, PyObject*, PyObject* ib) {
            return PyDict_SetItem(bound.get(), index, ib) == 0;
        }))
        return nullptr;
    if (PyObject_SetAttr(self, s_bound, bound.get()) < 0) return nullptr;
    Ref schemes = Ref::steal(PyDict_New());
    if (!schemes) return nullptr;
    if (!each_entry([&](PyObject* index, PyObject* label, PyObject*) {
            Ref scheme = get_item(encoder_decoder, label);
            return scheme && PyDict_SetItem(schemes.get(), index, scheme.get()) == 0;
        }))
        return nullptr;
    if (PyObject_SetAttr(self, s_encoder_decoder, schemes.get()) < 0) return nullptr;
    Ref encoded = Ref::steal(PyDict_New());
    if (!encoded || PyObject_SetAttr(self, s_encoded_int, encoded.get()) < 0) return nullptr;
    Ref var_num = getattr(var_map, s_var_num);
    if (!var_num || PyObject_SetAttr(self, s_var_num, var_num.get()) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* init_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 3) {
        raise_arg_count("_init", true, 3, 3, nargs);
        return nullptr;
    }
    return init_encoder(args[0], args[1], args[2]);
}

// An integer bound rounded into the integers: an integral number (one that
// has an integer index: ints, numpy integers, integer 0-d arrays) exactly,
// anything else by math.ceil (`up`) or math.floor.
Ref round_bound(PyObject* value, bool up) {
    if (PyLong_CheckExact(value)) return Ref::borrow(value);
    if (PyIndex_Check(value)) {
        Ref index = Ref::steal(PyNumber_Index(value));
        if (index) return PyLong_CheckExact(index.get()) ? index : Ref::steal(PyNumber_Long(index.get()));
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) return Ref();
        PyErr_Clear();  // a float array: rounded below
    }
    return call(up ? g_math_ceil : g_math_floor, {value});
}

// encode_method(int_index): the cached encoding of the integer variable, or
// a new one from its scheme, with its bits taken from var_num on.
Ref encode_method_impl(PyObject* self, PyObject* int_index) {
    Ref encoded = getattr(self, s_encoded_int);
    if (!encoded) return Ref();
    int known = contains(encoded.get(), int_index);
    if (known < 0) return Ref();
    if (known) {
        Ref pair = get_item(encoded.get(), int_index);
        Ref parts[2];
        if (!pair || !unpack(pair.get(), 2, parts)) return Ref();
        return Ref::steal(g_subs->make(parts[0].get(), parts[1].get(), kvx::int_object(1)));
    }
    Ref bounds = getattr(self, s_bound);
    if (!bounds) return Ref();
    Ref ib = get_item(bounds.get(), int_index);
    if (!ib) return Ref();
    Ref schemes = getattr(self, s_encoder_decoder);
    if (!schemes) return Ref();
    Ref scheme = get_item(schemes.get(), int_index);
    if (!scheme) return Ref();
    Ref lower = getattr(ib.get(), s_lower);
    if (!lower) return Ref();
    Ref lower_int = round_bound(lower.get(), true);
    if (!lower_int) return Ref();
    Ref upper = getattr(ib.get(), s_upper);
    if (!upper) return Ref();
    Ref upper_int = round_bound(upper.get(), false);
    if (!upper_int) return Ref();
    // No integer between the bounds: refused before the scheme runs and
    // before any bit is handed out.
    int empty = less_than(upper_int.get(), lower_int.get());
    if (empty < 0) return Ref();
    if (empty) {
        PyErr_Format(PyExc_ValueError,
                     "The integer variable with index %R has no integer value between its bounds: "
                     "lower bound %R rounds up to %R, upper bound %R rounds down to %R.",
                     int_index, lower.get(), lower_int.get(), upper.get(), upper_int.get());
        return Ref();
    }
    Ref result = call_method(scheme.get(), s_encode, {lower_int.get(), upper_int.get()});
    if (!result) return Ref();
    Ref parts[2];
    if (!unpack(result.get(), 2, parts)) return Ref();
    Ref var_num = getattr(self, s_var_num);
    if (!var_num) return Ref();
    Ref coeff_dict = Ref::steal(PyDict_New());
    if (!coeff_dict) return Ref();
    Ref it = Ref::steal(PyObject_GetIter(parts[0].get()));
    if (!it) return Ref();
    long j = 0;
    while (Ref c = Ref::steal(PyIter_Next(it.get()))) {
        Ref jj = Ref::steal(PyLong_FromLong(j++));
        if (!jj) return Ref();
        Ref bit = Ref::steal(PyNumber_Add(jj.get(), var_num.get()));
        if (!bit) return Ref();
        Ref key = Ref::steal(PyTuple_Pack(1, bit.get()));
        if (!key) return Ref();
        untrack_if_atomic(key.get());
        if (PyDict_SetItem(coeff_dict.get(), key.get(), c.get()) < 0) return Ref();
    }
    if (PyErr_Occurred()) return Ref();
    Ref count = Ref::steal(PyLong_FromSsize_t(PyDict_GET_SIZE(coeff_dict.get())));
    if (!count) return Ref();
    Ref next = Ref::steal(PyNumber_Add(var_num.get(), count.get()));
    if (!next || PyObject_SetAttr(self, s_var_num, next.get()) < 0) return Ref();
    Ref pair = Ref::steal(PyTuple_Pack(2, coeff_dict.get(), parts[1].get()));
    if (!pair) return Ref();
    untrack_if_atomic(pair.get());
    if (!set_item(encoded.get(), int_index, pair.get())) return Ref();
    return Ref::steal(g_subs->make(coeff_dict.get(), parts[1].get(), kvx::int_object(1)));
}

PyObject* encode_method_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2) {
        raise_arg_count("_encode_method", true, 2, 2, nargs);
        return nullptr;
    }
    return encode_method_impl(args[0], args[1]).release();
}

// True when `self.<name>` is the function `fn` of the class IntegerEncoder:
// `self` is exactly an IntegerEncoder whose class still holds `fn`.
bool own_method(PyObject* self, PyObject* name, PyObject* fn) {
    if ((PyObject*)Py_TYPE(self) != g_integer_encoder) return false;
    PyObject* found = PyDict_GetItemWithError(Py_TYPE(self)->tp_dict, name);
    return found == fn;
}

// The accumulated result of `encode`: each key with its value and a position;
// the map is written in position order at the end. An expansion takes
// positions in front of every position handed out, a new plain key one
// behind them.
class Accumulator {
public:
    Accumulator() : index_(Ref::steal(PyDict_New())) {}
    Accumulator(const Accumulator&) = delete;
    Accumulator& operator=(const Accumulator&) = delete;
    ~Accumulator() {
        for (Slot& s : slots_) {
            Py_DECREF(s.key);
            Py_DECREF(s.value);
        }
    }

    bool ok() const { return bool(index_); }

    // new_coeff[key] = new_coeff[key] + value, or a new entry behind the others.
    bool add_plain(PyObject* key, PyObject* value) {
        Py_ssize_t id;
        if (!find_or_add(key, value, &id)) return false;
        if (id < 0) {
            slots_.back().pos = back_++;
            return true;
        }
        Slot& s = slots_[static_cast<std::size_t>(id)];
        PyObject* sum = g_subs->num_add(s.value, value);
        if (!sum) return false;
        Py_SETREF(s.value, sum);
        return true;
    }

    // The expansion `exp` (an exact dict) becomes the front of the result: its
    // keys in its order, each holding its value plus the value the result
    // held for it (the expansion's on the left).
    bool add_expansion(PyObject* exp) {
        Py_ssize_t n = PyDict_GET_SIZE(exp), pos = 0, i = 0;
        Py_ssize_t base = front_ - n;
        PyObject *k, *v;
        while (PyDict_Next(exp, &pos, &k, &v)) {
            Py_ssize_t id;
            if (!find_or_add(k, v, &id)) return false;
            if (id < 0) {
                slots_.back().pos = base + i++;
                continue;
            }
            Slot& s = slots_[static_cast<std::size_t>(id)];
            PyObject* sum = g_subs->num_add(v, s.value);
            if (!sum) return false;
            Py_SETREF(s.value, sum);
            Py_INCREF(k);
            Py_SETREF(s.key, k);
            s.pos = base + i++;
        }
        front_ = base;
        return true;
    }

    // The result map, in position order.
    Ref build() {
        std::vector<Py_ssize_t> order(static_cast<std::size_t>(back_ - front_), -1);
        for (std::size_t id = 0; id < slots_.size(); ++id)
            order[static_cast<std::size_t>(slots_[id].pos - front_)] = static_cast<Py_ssize_t>(id);
        Ref out = Ref::steal(PyDict_New());
        if (!out) return Ref();
        for (Py_ssize_t id : order) {
            if (id < 0) continue;
            const Slot& s = slots_[static_cast<std::size_t>(id)];
            if (PyDict_SetItem(out.get(), s.key, s.value) < 0) return Ref();
        }
        return out;
    }

private:
    struct Slot {
        PyObject* key;    // owned
        PyObject* value;  // owned
        Py_ssize_t pos;
    };

    // Finds the slot of `key` (*id >= 0), or appends a new slot holding
    // (key, value) and sets *id = -1. False with an error set.
    bool find_or_add(PyObject* key, PyObject* value, Py_ssize_t* id) {
        Ref candidate = Ref::steal(PyLong_FromSsize_t(static_cast<Py_ssize_t>(slots_.size())));
        if (!candidate) return false;
        PyObject* found = PyDict_SetDefault(index_.get(), key, candidate.get());
        if (!found) return false;
        if (found != candidate.get()) {
            *id = PyLong_AsSsize_t(found);
            return true;
        }
        Py_INCREF(key);
        Py_INCREF(value);
        slots_.push_back(Slot{key, value, 0});
        *id = -1;
        return true;
    }

    Ref index_;  // key -> slot number
    std::vector<Slot> slots_;
    Py_ssize_t front_ = 0;
    Py_ssize_t back_ = 0;
};

// IntegerEncoder.encode(coeff, constant).
PyObject* encode_impl(PyObject* self, PyObject* coeff, PyObject* constant) {
    double c;
    if (!as_double(constant, &c)) return nullptr;
    if (!check_arg_exact(coeff, &PyDict_Type, "coeff")) return nullptr;
    Ref new_constant = Ref::steal(PyFloat_FromDouble(c));
    if (!new_constant) return nullptr;
    Ref bounds = getattr(self, s_bound);
    if (!bounds) return nullptr;
    bool native_method = own_method(self, s_encode_method, g_encode_method_fn);
    if (PyErr_Occurred()) return nullptr;

    Accumulator acc;
    if (!acc.ok()) return nullptr;
    std::vector<PyObject*> integers, binaries;  // borrowed from `indices`
    std::vector<Ref> encodings;
    Py_ssize_t n = PyDict_GET_SIZE(coeff), pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(coeff, &pos, &k, &v)) {
        // Ctrl-C between two terms stops a long encoding (KeyboardInterrupt).
        if (PyErr_CheckSignals() < 0) return nullptr;
        Ref term = Ref::borrow(k);
        Ref value = Ref::borrow(v);
        Ref indices = PyTuple_CheckExact(k) ? Ref::borrow(k) : Ref::steal(PySequence_Tuple(k));
        if (!indices) return nullptr;
        integers.clear();
        binaries.clear();
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(indices.get()); ++i) {
            PyObject* index = PyTuple_GET_ITEM(indices.get(), i);
            int is_int = contains(bounds.get(), index);
            if (is_int < 0) return nullptr;
            (is_int ? integers : binaries).push_back(index);
        }
        if (integers.empty()) {
            if (!acc.add_plain(term.get(), value.get())) return nullptr;
        } else {
            encodings.clear();
            for (PyObject* index : integers) {
                Ref enc = native_method ? encode_method_impl(self, index)
                                        : call_method(self, s_encode_method, {index});
                if (!enc) return nullptr;
                encodings.push_back(std::move(enc));
            }
            Ref map = Ref::steal(PyDict_New());
            if (!map) return nullptr;
            PyObject* start = value.get();
            if (!binaries.empty()) {
                Ref key = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(binaries.size())));
                if (!key) return nullptr;
                for (std::size_t i = 0; i < binaries.size(); ++i) {
                    Py_INCREF(binaries[i]);
                    PyTuple_SET_ITEM(key.get(), static_cast<Py_ssize_t>(i), binaries[i]);
                }
                untrack_if_atomic(key.get());
                if (PyDict_SetItem(map.get(), key.get(), value.get()) < 0) return nullptr;
                start = g_float_zero;
            }
            Ref expansion = Ref::steal(g_subs->make(map.get(), start, kvx::int_object(1)));
            if (!expansion) return nullptr;
            for (const Ref& enc : encodings) {
                if (g_subs->mul(expansion.get(), enc.get()) < 0) return nullptr;
            }
            KvxSubsExprObject* e = reinterpret_cast<KvxSubsExprObject*>(expansion.get());
            if (!acc.add_expansion(e->coeff)) return nullptr;
            new_constant = Ref::steal(g_subs->num_add(e->constant, new_constant.get()));
            if (!new_constant) return nullptr;
        }
        if (PyDict_GET_SIZE(coeff) != n) return raise_dict_changed(), nullptr;
    }
    Ref result = acc.build();
    if (!result) return nullptr;
    return PyTuple_Pack(2, result.get(), new_constant.get());
}

PyObject* encode_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 3) {
        raise_arg_count("_encode", true, 3, 3, nargs);
        return nullptr;
    }
    return encode_impl(args[0], args[1], args[2]);
}

// ---------------------------------------------------------------------------
// C API
// ---------------------------------------------------------------------------
PyObject* api_make_model(PyObject* coeff, PyObject* constant) {
    return call(g_binary_model, {coeff, constant}).release();
}

PyObject* api_normalize(PyObject* model, PyObject* factor) {
    if ((PyObject*)Py_TYPE(model) == g_binary_model) return normalize_impl(model, factor);
    return call_method(model, s_normalize, {factor ? factor : Py_None}).release();
}

PyObject* api_normalize_scanned(PyObject* model, const KvxMapScan* scan, Py_ssize_t room, KvxScannedMap* made) {
    made->exact = 0;
    if ((PyObject*)Py_TYPE(model) == g_binary_model)
        return normalize_impl(model, nullptr, scan, false, room, made);
    return api_normalize(model, nullptr);
}

PyObject* api_normalize_owned(PyObject* model) {
    if ((PyObject*)Py_TYPE(model) == g_binary_model) return normalize_impl(model, nullptr, nullptr, true);
    return api_normalize(model, nullptr);
}

PyObject* api_encode(PyObject* encoder, PyObject* coeff, PyObject* constant) {
    if (own_method(encoder, s_encode, g_encode_fn)) return encode_impl(encoder, coeff, constant);
    if (PyErr_Occurred()) return nullptr;
    return call_method(encoder, s_encode, {coeff, constant}).release();
}

// ---------------------------------------------------------------------------
// Module
// ---------------------------------------------------------------------------
// The Python-visible methods: signatures, annotations and documentation,
// each handing its arguments to the C function of the same role.
constexpr const char* kShims =
    "from abc import ABCMeta, abstractmethod\n"
    "\n"
    "def normalize(self, factor: 'typ.Optional[float | np.float64]' = None) -> 'float':\n"
    "    \"\"\"Scales the model in place and returns the divisor (0.0 when nothing changed).\n"
    "\n"
    "    Without `factor` the divisor is the largest coefficient magnitude, or the\n"
    "    constant when that is greater; with `factor` it is float(factor).\n"
    "    \"\"\"\n"
    "    return _normalize(self, factor)\n"
    "normalize.__qualname__ = 'BinaryModel.normalize'\n"
    "\n"
    "class Int2BinarizerDecoder(metaclass=ABCMeta):\n"
    "    \"\"\"An integer encoding scheme: `encode(lower, upper)` gives the bit\n"
    "    coefficients and the offset of an integer range; `decode` rebuilds the\n"
    "    integer from a binary sample.\"\"\"\n"
    "\n"
    "    def __init__(self) -> 'None':\n"
    "        pass\n"
    "\n"
    "    @abstractmethod\n"
    "    def encode(cls, lower: 'int', upper: 'int') -> 'tuple[list[float], float]':\n"
    "        \"\"\"The coefficients of the bits and the offset of the range lower..upper.\"\"\"\n"
    "        _check_bounds(lower, upper)\n"
    "        raise NotImplementedError\n"
    "\n"
    "    @classmethod\n"
    "    def decode(cls, bit_string: 'dict[int, float]',\n"
    "               bit_coeff: 'dict[tuple[int, ...], float]', constant: 'float') -> 'float':\n"
    "        \"\"\"The value of an encoded integer in the binary sample `bit_string`.\"\"\"\n"
    "        return _decode(bit_string, bit_coeff, constant)\n"
    "\n"
    "class LogEncoder(Int2BinarizerDecoder):\n"
    "    \"\"\"Binary-weighted encoding: the powers of two 1, 2, 4, ... and a remainder\n"
    "    coefficient, so that every integer of the range has a bit pattern.\"\"\"\n"
    "\n"
    "    @classmethod\n"
    "    def encode(cls, lower: 'int', upper: 'int') -> 'tuple[list[float], float]':\n"
    "        \"\"\"The coefficients of the bits and the offset (the lower bound).\"\"\"\n"
    "        return _log_encode(lower, upper)\n"
    "\n"
    "class IntegerEncoder:\n"
    "    \"\"\"Encodes the integer variables of a variable map into binary bits.\n"
    "\n"
    "    bound: variable index -> IntegerBound of every integer variable\n"
    "    encoder_decoder: variable index -> encoding scheme of its label\n"
    "    encoded_int: variable index -> (bit-coefficient map, offset) of every\n"
    "        integer variable encoded so far\n"
    "    var_num: the next free variable index\n"
    "    \"\"\"\n"
    "\n"
    "    def __init__(self, var_map: 'VariableMap',\n"
    "                 encoder_decoder: 'dict[str, Int2BinarizerDecoder]') -> 'None':\n"
    "        _init(self, var_map, encoder_decoder)\n"
    "\n"
    "    def encode(self, coeff: 'dict[tuple[int, ...], float]',\n"
    "               constant: 'float') -> 'tuple[dict[tuple[int, ...], float], float]':\n"
    "        \"\"\"Binary encoding.\n"
    "\n"
    "        Args:\n"
    "            coeff: the coefficients to encode (monomial key -> coefficient).\n"
    "            constant: the constant to encode.\n"
    "\n"
    "        Returns:\n"
    "            The encoded coefficients and the constant.\n"
    "        \"\"\"\n"
    "        return _encode(self, coeff, constant)\n"
    "\n"
    "    def encode_method(self, int_index: 'int') -> 'SubstitutedExpression':\n"
    "        \"\"\"The encoding of the integer variable `int_index` as a polynomial\n"
    "        over its bits; encodes the variable at its first use.\"\"\"\n"
    "        return _encode_method(self, int_index)\n";

PyMethodDef kFunctions[] = {
    {"_normalize", KVX_FASTCALL(normalize_fn), METH_FASTCALL, nullptr},
    {"_check_bounds", KVX_FASTCALL(check_bounds_fn), METH_FASTCALL, nullptr},
    {"_log_encode", KVX_FASTCALL(log_encode_fn), METH_FASTCALL, nullptr},
    {"_decode", KVX_FASTCALL(decode_fn), METH_FASTCALL, nullptr},
    {"_init", KVX_FASTCALL(init_fn), METH_FASTCALL, nullptr},
    {"_encode", KVX_FASTCALL(encode_fn), METH_FASTCALL, nullptr},
    {"_encode_method", KVX_FASTCALL(encode_method_fn), METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char* kBinaryModelDoc =
    "A polynomial over binary variables.\n"
    "\n"
    "Fields:\n"
    "    coeff: reduced monomial key -> coefficient.\n"
    "    constant: the constant term.";

bool init_globals() {
    if (!intern_all({
            {&s_coeff, "coeff"},
            {&s_constant, "constant"},
            {&s_bound, "bound"},
            {&s_encoder_decoder, "encoder_decoder"},
            {&s_encoded_int, "encoded_int"},
            {&s_var_num, "var_num"},
            {&s_var_map, "var_map"},
            {&s_integer_bound, "integer_bound"},
            {&s_lower, "lower"},
            {&s_upper, "upper"},
            {&s_encode, "encode"},
            {&s_encode_method, "encode_method"},
            {&s_tolist, "tolist"},
            {&s_normalize, "normalize"},
        }))
        return false;
    if (!g_float_zero) g_float_zero = PyFloat_FromDouble(0.0);
    return g_float_zero != nullptr;
}

int exec_module(PyObject* m) {
    if (!init_globals()) return -1;
    if (!bind_module(m, "typing", "typ")) return -1;
    Ref np = bind_module(m, "numpy", "np");
    if (!np) return -1;
    if (!bind_module(m, "abc", "abc")) return -1;
    if (!bind_attr(m, "dataclasses", "dataclass")) return -1;
    if (!bind_attr(m, "kalvex_transpiler.core", "VariableMap")) return -1;
    if (!bind_attr(m, "kalvex_transpiler.core", "IntegerBound")) return -1;
    if (!bind_attr(m, "kalvex_transpiler.core.substitute", "SubstitutedExpression")) return -1;
    g_subs = kvx_import_subs_expr_api();
    if (!g_subs) return -1;

    Ref np_array = Ref::steal(PyObject_GetAttrString(np.get(), "array"));
    Ref np_float64 = Ref::steal(PyObject_GetAttrString(np.get(), "float64"));
    Ref np_abs = Ref::steal(PyObject_GetAttrString(np.get(), "abs"));
    Ref np_max = Ref::steal(PyObject_GetAttrString(np.get(), "max"));
    Ref np_log2 = Ref::steal(PyObject_GetAttrString(np.get(), "log2"));
    Ref np_floor = Ref::steal(PyObject_GetAttrString(np.get(), "floor"));
    Ref math_ceil = import_attr("math", "ceil");
    Ref math_floor = import_attr("math", "floor");
    if (!np_array || !np_float64 || !np_abs || !np_max || !np_log2 || !np_floor || !math_ceil || !math_floor)
        return -1;

    Ref ns = exec_shims(kShims, kModName, kFunctions);
    if (!ns) return -1;
    Ref normalize = shim_item(ns.get(), "normalize");
    Ref decoder = shim_item(ns.get(), "Int2BinarizerDecoder");
    Ref log_encoder = shim_item(ns.get(), "LogEncoder");
    Ref encoder = shim_item(ns.get(), "IntegerEncoder");
    if (!normalize || !decoder || !log_encoder || !encoder) return -1;
    Ref encode_fn = Ref::steal(PyObject_GetAttr(encoder.get(), s_encode));
    Ref encode_method_fn = Ref::steal(PyObject_GetAttr(encoder.get(), s_encode_method));
    if (!encode_fn || !encode_method_fn) return -1;

    Ref body = Ref::steal(Py_BuildValue("{s:s,s:O}", "__doc__", kBinaryModelDoc, "normalize",
                                        normalize.get()));
    if (!body) return -1;
    Ref model = make_dataclass("BinaryModel", kModName, {"coeff", "constant"}, body.get(), nullptr);
    if (!model ||
        !set_annotation_texts(model.get(),
                              {{"coeff", "dict[tuple[int, ...], float]"}, {"constant", "float"}}))
        return -1;

    if (!module_add(m, "BinaryModel", model.get()) ||
        !module_add(m, "Int2BinarizerDecoder", decoder.get()) ||
        !module_add(m, "LogEncoder", log_encoder.get()) ||
        !module_add(m, "IntegerEncoder", encoder.get()))
        return -1;

    set_global(g_np_array, std::move(np_array));
    set_global(g_np_float64, std::move(np_float64));
    set_global(g_np_abs, std::move(np_abs));
    set_global(g_np_max, std::move(np_max));
    set_global(g_np_log2, std::move(np_log2));
    set_global(g_np_floor, std::move(np_floor));
    set_global(g_math_ceil, std::move(math_ceil));
    set_global(g_math_floor, std::move(math_floor));
    set_global(g_encode_fn, std::move(encode_fn));
    set_global(g_encode_method_fn, std::move(encode_method_fn));
    set_global(g_binary_model, std::move(model));
    set_global(g_integer_encoder, std::move(encoder));
    set_global(g_log_encoder, std::move(log_encoder));
    g_api.version = KVX_INTEGER_CODING_API_VERSION;
    g_api.binary_model_type = g_binary_model;
    g_api.integer_encoder_type = g_integer_encoder;
    g_api.log_encoder_type = g_log_encoder;
    g_api.make_model = api_make_model;
    g_api.normalize = api_normalize;
    g_api.encode = api_encode;
    g_api.normalize_scanned = api_normalize_scanned;
    g_api.normalize_owned = api_normalize_owned;
    return add_capsule(m, &g_api, KVX_INTEGER_CODING_CAPSULE) ? 0 : -1;
}

}  // namespace
}  // namespace kvx

KVX_MODULE(integer_coding, "Binary models, integer encoding schemes and the integer encoder.",
           kvx::exec_module)
