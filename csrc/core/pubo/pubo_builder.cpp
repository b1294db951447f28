// kalvex_transpiler.core.pubo.pubo_builder: PuboBuilder, which holds the parts
// of a PUBO transpilation and sums them, weighted, into the energy polynomial
// that a solver takes: as a map over reduced keys (get_pubo), in the dimod
// QUBO convention (get_qubo), or as a dimod BinaryQuadraticModel (get_bqm).
//
// The class itself is a small Python shell (keyword-only construction, the
// parts kept as plain attributes); the weighting, the accumulation over the
// keys and the building of the results run natively, since a model may hold
// millions of terms.
#include "core/dict_version.h"
#include "core/pubo/pubo_builder_api.h"
#include "support/number_cache.h"
#include "support/pod_array.h"
#include "support/support.h"

#include <algorithm>
#include <cstdint>
#include <unordered_map>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace kvx {
namespace pubo {
namespace {

struct Names {
    PyObject* objective;
    PyObject* linear_penalty;
    PyObject* penalty;
    PyObject* custom_penalty;
    PyObject* coeff;
    PyObject* constant;
    PyObject* from_numpy_vectors;
    PyObject* frombuffer;
    PyObject* variable_order;
    PyObject* dtype;
    PyObject* binary;
};
Names N;

PyObject* g_numpy = nullptr;  // numpy, bound at exec

enum Mode { kPubo = 0, kQubo = 1, kBqm = 2 };

// Reads one monomial key (a tuple of integers) into `out`, sorted ascending
// with repeated indices dropped. `*as_given` tells whether the key object is
// already that reduced form (an exact tuple of exact ints in strictly
// ascending order), so that it can be handed out again as is.
inline bool read_key(PyObject* key, std::vector<int64_t>& out, bool* as_given) {
    out.clear();
    if (!PyTuple_Check(key)) {
        PyErr_Format(PyExc_TypeError, "monomial key %R is not a tuple of variable indices", key);
        return false;
    }
    Py_ssize_t n = PyTuple_GET_SIZE(key);
    bool exact = PyTuple_CheckExact(key), ascending = true;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyTuple_GET_ITEM(key, i);
        long long v;
        if (PyLong_CheckExact(item)) {
            v = PyLong_AsLongLong(item);
        } else {
            exact = false;
            Ref index = Ref::steal(PyNumber_Index(item));
            if (!index) {
                PyErr_Format(PyExc_TypeError, "monomial key %R holds %R, which is not a variable index",
                             key, item);
                return false;
            }
            v = PyLong_AsLongLong(index.get());
        }
        if (v == -1 && PyErr_Occurred()) return false;
        if (!out.empty() && v <= out.back()) ascending = false;
        out.push_back(static_cast<int64_t>(v));
    }
    if (!ascending) {
        std::sort(out.begin(), out.end());
        out.erase(std::unique(out.begin(), out.end()), out.end());
    }
    *as_given = exact && ascending;
    return true;
}

// A coefficient as a double: exact floats directly, anything else through its
// float conversion.
inline bool read_value(PyObject* v, double* out) {
    if (PyFloat_Check(v)) {
        *out = PyFloat_AS_DOUBLE(v);
        return true;
    }
    double d = PyFloat_AsDouble(v);
    if (d == -1.0 && PyErr_Occurred()) return false;
    *out = d;
    return true;
}


// A weight given by the caller: a real number, as a double.
bool read_weight(PyObject* w, const char* argname, PyObject* label, double* out) {
    if (PyFloat_Check(w)) {
        *out = PyFloat_AS_DOUBLE(w);
        return true;
    }
    if (!PyUnicode_Check(w) && !PyBytes_Check(w) && !PyComplex_Check(w)) {
        double d = PyFloat_AsDouble(w);
        if (!(d == -1.0 && PyErr_Occurred())) {
            *out = d;
            return true;
        }
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
        PyErr_Clear();
    }
    PyErr_Format(PyExc_TypeError, "%s: the weight of %R must be a real number, not %.200s", argname,
                 label, Py_TYPE(w)->tp_name);
    return false;
}

bool check_dict_or_none(PyObject* v, const char* argname) {
    if (v == Py_None || PyDict_Check(v)) return true;
    PyErr_Format(PyExc_TypeError, "%s must be a dict or None, not %.200s", argname,
                 Py_TYPE(v)->tp_name);
    return false;
}

// map[key], None when absent (no error), null with an error set on failure.
Ref lookup(PyObject* map, PyObject* key) {
    Ref v = Ref::steal(PyObject_GetItem(map, key));
    if (!v && PyErr_ExceptionMatches(PyExc_KeyError)) {
        PyErr_Clear();
        return Ref::borrow(Py_None);
    }
    return v;
}

// 1 when `key` is a key of `map`, 0 when not, -1 with an error set.
int holds(PyObject* map, PyObject* key) { return PySequence_Contains(map, key); }

bool degree_error(PyObject* key, size_t n) {
    PyErr_Format(PyExc_ValueError,
                 "the term %R has degree %zd, more than a quadratic model holds: the model needs a "
                 "degree reduction (for instance dimod.make_quadratic) first",
                 key, n);
    return false;
}

// A new tuple of ints left out of the collector, as the collector itself
// leaves it at its first pass: a map whose keys and values are all untracked
// stays untracked, so a sum of millions of terms is never traversed.
inline PyObject* untracked(PyObject* tuple) {
    if (tuple) PyObject_GC_UnTrack(tuple);
    return tuple;
}

// The values of the keys' ints (IntValues), its table made at the first
// int read: a sum of noted maps reads none.
class LazyInts {
public:
    // Room for about `n` distinct ints (the most asked for so far).
    void plan(size_t n) {
        planned_ = std::max(planned_, n);
        if (table_) table_->plan(n);
    }

    bool get(PyObject* o, long long* out) {
        if (!table_) {
            table_.reset(new IntValues());
            table_->plan(planned_);
        }
        return table_->get(o, out);
    }

private:
    size_t planned_ = 0;
    std::unique_ptr<IntValues> table_;
};

// The key under which a monomial is summed: its reduced form (sorted distinct
// indices), or in the QUBO convention the pair (i, j), i <= j, with a linear
// term written (i, i). The given key object itself when it already is that
// form. Null with no error set for the empty key in the QUBO convention.
PyObject* summed_key(PyObject* key, Mode mode, std::vector<int64_t>& scratch, LazyInts& ints, bool* failed) {
    *failed = true;
    // Fast check for the common forms: exact tuples of exact ints, ascending.
    if (PyTuple_CheckExact(key)) {
        Py_ssize_t n = PyTuple_GET_SIZE(key);
        bool plain = true;
        long long prev = 0;
        for (Py_ssize_t i = 0; i < n && plain; ++i) {
            PyObject* item = PyTuple_GET_ITEM(key, i);
            long long v = 0;
            if (!PyLong_CheckExact(item) || !ints.get(item, &v) || (i > 0 && v <= prev)) plain = false;
            prev = v;
        }
        if (plain && (mode == kPubo || n == 2)) {
            *failed = false;
            return newref(key);
        }
        if (plain && n == 1) {
            *failed = false;
            PyObject* i = PyTuple_GET_ITEM(key, 0);
            return untracked(PyTuple_Pack(2, i, i));
        }
    }
    bool as_given;
    if (!read_key(key, scratch, &as_given)) return nullptr;
    size_t n = scratch.size();
    if (mode != kPubo && n > 2) {
        degree_error(key, n);
        return nullptr;
    }
    *failed = false;
    if (mode != kPubo && n == 0) return nullptr;
    if (mode != kPubo && n == 1) scratch.push_back(scratch[0]);
    Ref t = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(scratch.size())));
    if (!t) {
        *failed = true;
        return nullptr;
    }
    for (size_t i = 0; i < scratch.size(); ++i) {
        PyObject* item = PyLong_FromLongLong(scratch[i]);
        if (!item) {
            *failed = true;
            return nullptr;
        }
        PyTuple_SET_ITEM(t.get(), static_cast<Py_ssize_t>(i), item);
    }
    return untracked(t.release());
}

using kvx::PodArray;

// The maps noted by the transpilation as ones the sum takes as they are (see
// note_summed in pubo_builder_api.h), each told again by its address, its
// dict version and its size: a dict's version changes with every change made
// to it and is never given to another dict, so a map replaced, changed or
// freed (its address then reused) is read through again. No reference is
// held; the notes last until the next transpilation forgets them, and there
// are at most kMaxNoted of them (a model of more parts has its other maps
// read through), so what they keep after the transpilation stays small.
struct Noted {
    uint64_t version = 0;
    Py_ssize_t size = 0;
    int forms = 0;
    Py_ssize_t room = 0;
};
std::unordered_map<PyObject*, Noted> g_noted;
constexpr size_t kMaxNoted = size_t(1) << 14;

void forget_summed() { std::unordered_map<PyObject*, Noted>().swap(g_noted); }

void note_summed(PyObject* map, int forms, Py_ssize_t room) {
#ifdef KVX_DICT_VERSIONS
    if (!PyDict_CheckExact(map)) return;
    if (g_noted.size() >= kMaxNoted && g_noted.find(map) == g_noted.end()) return;
    try {
        g_noted[map] = Noted{dict_version(map), PyDict_GET_SIZE(map), forms, room};
    } catch (...) {
        g_noted.erase(map);  // out of memory: the map is read through
    }
#else
    (void)map;
    (void)forms;
    (void)room;
#endif
}

// The note of the exact dict `map` when it is a noted map, unchanged, in one
// of `forms`; null otherwise.
inline const Noted* noted_as(PyObject* map, int forms) {
#ifdef KVX_DICT_VERSIONS
    if (g_noted.empty()) return nullptr;
    auto it = g_noted.find(map);
    bool same = it != g_noted.end() && (it->second.forms & forms) && dict_version(map) == it->second.version &&
                PyDict_GET_SIZE(map) == it->second.size;
    return same ? &it->second : nullptr;
#else
    (void)map;
    (void)forms;
    return nullptr;
#endif
}

// The entries a table made by new_dict_sized(n) holds before it grows.
Py_ssize_t sized_usable(Py_ssize_t n) { return dict_sized_slots(std::min(n, kDictSizedLimit)) * 2 / 3; }

// The sum's start from the first model's map `coeff`, noted as `note`: a
// copy, or, where the note tells of more entries than the copy's table
// holds, a map made with that room and filled with the same entries in the
// same order (their keys' hashes taken from `coeff`), so that the sum does
// not rebuild its table as it grows. A map noted as made with the room is
// copied: the copy takes its table as it is, room included, in one piece.
PyObject* start_sum(PyObject* coeff, const Noted* note) {
    Py_ssize_t n = PyDict_GET_SIZE(coeff);
    if (!note || kDictSizedLimit == 0 || (note->forms & KVX_SUMMED_ROOMED) ||
        sized_usable(note->room) <= sized_usable(n + 1))
        return PyDict_Copy(coeff);
    Ref sum = Ref::steal(new_dict_sized(note->room));
    if (!sum) return nullptr;
    // One entry first, so that the merge below keeps the table (it takes a
    // copy of the other's table into an empty map).
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    if (PyDict_Next(coeff, &pos, &k, &v) && PyDict_SetItem(sum.get(), k, v) < 0) return nullptr;
    if (PyDict_Update(sum.get(), coeff) < 0) return nullptr;
    return sum.release();
}

// The QUBO key (i, i) of a linear term, one tuple per index object while
// the table remembers it (a direct-mapped table holding a reference to each
// index object and its key): the linear terms of many parts share variables.
class DiagonalKeys {
public:
    DiagonalKeys() = default;
    DiagonalKeys(const DiagonalKeys&) = delete;
    DiagonalKeys& operator=(const DiagonalKeys&) = delete;
    ~DiagonalKeys() {
        for (Slot& s : slots_) {
            Py_XDECREF(s.index);
            Py_XDECREF(s.key);
        }
    }

    // The key (i, i) (borrowed: the table holds it), null with an error set.
    PyObject* get(PyObject* i) {
        if (slots_.empty()) slots_.resize(size_t(1) << kLog);  // made at the first linear term
        Slot& s = slots_[(reinterpret_cast<uintptr_t>(i) >> 4) * 0x9E3779B97F4A7C15ull >> (64 - kLog)];
        if (s.index == i) return s.key;
        PyObject* key = untracked(PyTuple_Pack(2, i, i));
        if (!key) return nullptr;
        Py_XSETREF(s.key, key);
        Py_XSETREF(s.index, newref(i));
        return key;
    }

private:
    static constexpr int kLog = 10;
    struct Slot {
        PyObject* index = nullptr;
        PyObject* key = nullptr;
    };
    std::vector<Slot> slots_;
};

// One quadratic term of the dimod model: the positions of its two variables
// (lower first) and its bias.
struct PairTerm {
    uint32_t lo, hi;
    double bias;
};

// The energy sum: a map from summed key to float, filled in order of first
// appearance, and the constant.
// The dimod model's arrays: variables numbered in order of first appearance,
// the linear biases summed per variable, every quadratic term kept as it
// comes (dimod sums the terms of one pair, in this order).
struct QuadraticArrays {
    std::vector<int64_t> order;           // variable index per position
    std::vector<int64_t> dense;           // position per small index, -1 when none
    std::unordered_map<int64_t, int64_t> sparse;  // position per other index
    std::vector<double> linear;
    PodArray<PairTerm> terms;

    // The position of variable v (numbered on first sight), or -1 with an
    // error set when a dimod model (int indices) could not hold one more.
    int64_t position(int64_t v) {
        int64_t* slot;
        constexpr size_t kDenseLimit = size_t(1) << 22;  // at most 32 MB of positions
        if (v >= 0 && static_cast<size_t>(v) < kDenseLimit) {
            size_t at = static_cast<size_t>(v);
            if (at >= dense.size()) dense.resize(std::min(kDenseLimit, std::max(at + 1, dense.size() * 2)), -1);
            slot = &dense[at];
        } else {
            slot = &sparse.emplace(v, -1).first->second;
        }
        if (*slot < 0) {
            if (order.size() >= static_cast<size_t>(INT32_MAX)) {
                PyErr_SetString(PyExc_OverflowError, "the model has more variables than a dimod model holds");
                return -1;
            }
            *slot = static_cast<int64_t>(order.size());
            order.push_back(v);
            linear.push_back(0.0);
        }
        return *slot;
    }

    bool add_linear(int64_t v, double bias) {
        int64_t at = position(v);
        if (at < 0) return false;
        linear[static_cast<size_t>(at)] += bias;
        return true;
    }

    // The term of the variables a and b (a first numbered first).
    bool add_pair(int64_t a, int64_t b, double bias) {
        int64_t pa = position(a);
        if (pa < 0) return false;
        int64_t pb = position(b);
        if (pb < 0) return false;
        return terms.push(PairTerm{static_cast<uint32_t>(std::min(pa, pb)), static_cast<uint32_t>(std::max(pa, pb)),
                                   bias});
    }
};

struct Energy {
    Ref sum;
    double constant = 0.0;
    Mode mode = kPubo;
    size_t terms_seen = 0;  // terms added so far, for the periodic signal check
    std::vector<int64_t> scratch;
    QuadraticArrays arrays;  // in place of `sum` for the dimod model
    LazyInts ints;           // the values of the keys' ints
    DiagonalKeys diagonal;   // (i, i) per index object i

    // Adds weight * model into the sum, term by term in the model's order.
    bool add_model(PyObject* model, double weight) {
        Ref coeff = Ref::steal(PyObject_GetAttr(model, N.coeff));
        if (!coeff) return false;
        Ref c = Ref::steal(PyObject_GetAttr(model, N.constant));
        if (!c) return false;
        double cv;
        if (!read_value(c.get(), &cv)) return false;
        // The first model (the objective) tells how many variables to expect.
        if (PyDict_Check(coeff.get())) ints.plan(static_cast<size_t>(PyDict_GET_SIZE(coeff.get())) / 16);
        const Noted* note = nullptr;
        if (mode != kBqm && PyDict_CheckExact(coeff.get()) && weight == 1.0 && PyDict_GET_SIZE(sum.get()) == 0 &&
            ((note = noted_as(coeff.get(), mode == kPubo ? KVX_SUMMED_REDUCED : KVX_SUMMED_PAIRS)) ||
             summed_as_is(coeff.get()))) {
            // The first model, unweighted and already in the summed form: its
            // entries, as they are, start the sum.
            Ref copy = Ref::steal(start_sum(coeff.get(), note));
            if (!copy) return false;
            sum = std::move(copy);
        } else if (PyDict_CheckExact(coeff.get()) && mode != kBqm) {
            if (!add_map(coeff.get(), weight)) return false;
        } else if (PyDict_CheckExact(coeff.get())) {
            PyObject *k, *v;
            Py_ssize_t pos = 0;
            Py_ssize_t n = PyDict_GET_SIZE(coeff.get());
            while (PyDict_Next(coeff.get(), &pos, &k, &v)) {
                if (!add_term(k, v, weight)) return false;
                if (PyDict_GET_SIZE(coeff.get()) != n) {
                    PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
                    return false;
                }
            }
        } else {
            bool ok = for_each_item(coeff.get(), [&](PyObject* key, PyObject* value) {
                return add_term(key, value, weight);
            });
            if (!ok) return false;
        }
        constant += weight * cv;
        return true;
    }

    // Adds weight * the terms of the map `coeff` into the map of sums.
    bool add_map(PyObject* coeff, double weight) {
        PyObject *k, *v;
        Py_ssize_t pos = 0;
        Py_ssize_t n = PyDict_GET_SIZE(coeff);
        // A noted map (exact floats under keys that are their own summed
        // keys, a one-int key summed under (i, i) in the QUBO convention) is
        // read without the checks while it stays as noted. Its version is
        // compared at every entry: code run meanwhile (a signal handler, a
        // finalizer run by an allocation of the sum) may change it, and the
        // rest is then read through.
        int forms = mode == kPubo ? KVX_SUMMED_REDUCED : KVX_SUMMED_PAIRS | KVX_SUMMED_QUADRATIC;
        const Noted* note = noted_as(coeff, forms);
#ifdef KVX_DICT_VERSIONS
        const uint64_t noted_version = note ? note->version : 0;
#endif
        bool trusted = note != nullptr;
        Py_hash_t h;  // the entry's hash as the map stores it: the sum's key is the same object
        while (dict_next_hashed(coeff, &pos, &k, &v, &h)) {
#ifdef KVX_DICT_VERSIONS
            trusted = trusted && dict_version(coeff) == noted_version;
#endif
            if (trusted) {
                PyObject* summed = k;
                Ref hold_key, hold_value;
                if (mode != kPubo && PyTuple_GET_SIZE(k) == 1) {
                    // A new (i, i) may run the collector, and a finalizer may
                    // drop the borrowed entry from the map.
                    hold_key = Ref::borrow(k);
                    hold_value = Ref::borrow(v);
                    summed = diagonal.get(PyTuple_GET_ITEM(k, 0));
                    if (!summed) return false;
                    h = -1;
                }
                if (!sum_under(summed, v, PyFloat_AS_DOUBLE(v), weight, h)) return false;
                if ((++terms_seen & 1023) == 0 && PyErr_CheckSignals() < 0) return false;
            } else {
                int done = add_plain_term(k, v, weight);
                if (done < 0 || (done == 0 && !add_term(k, v, weight))) return false;
            }
            if (PyDict_GET_SIZE(coeff) != n) {
                PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
                return false;
            }
        }
        return true;
    }

    // True when every key of `coeff` is its own summed key and every value an
    // exact float.
    bool summed_as_is(PyObject* coeff) {
        PyObject *k, *v;
        Py_ssize_t pos = 0;
        if (mode != kPubo) {
            // Pairs only; a run of keys often shares its first int object.
            PyObject* last = nullptr;
            long long a = 0, b;
            while (PyDict_Next(coeff, &pos, &k, &v)) {
                if (!PyFloat_CheckExact(v) || !PyTuple_CheckExact(k) || PyTuple_GET_SIZE(k) != 2) return false;
                PyObject* x = PyTuple_GET_ITEM(k, 0);
                PyObject* y = PyTuple_GET_ITEM(k, 1);
                if (!PyLong_CheckExact(x) || !PyLong_CheckExact(y)) return false;
                if (x != last) {
                    if (!ints.get(x, &a)) return false;
                    last = x;
                }
                if (!ints.get(y, &b) || a >= b) return false;
            }
            return true;
        }
        while (PyDict_Next(coeff, &pos, &k, &v)) {
            if (!PyFloat_CheckExact(v) || !PyTuple_CheckExact(k)) return false;
            Py_ssize_t n = PyTuple_GET_SIZE(k);
            if (n == 0) return false;  // pairs (the other modes) were told above
            long long prev = 0;
            for (Py_ssize_t i = 0; i < n; ++i) {
                PyObject* item = PyTuple_GET_ITEM(k, i);
                long long x = 0;
                if (!PyLong_CheckExact(item) || !ints.get(item, &x) || (i > 0 && x <= prev)) return false;
                prev = x;
            }
        }
        return true;
    }

    // The common term of a map: an exact float under an exact tuple of one
    // or two exact ints in ascending order, summed under its own key or, in
    // the QUBO convention, a linear term under (i, i) (one key object per
    // index object for the whole sum). 1 when summed, 0 when the term is
    // another kind (nothing done: add_term takes it), -1 with an error set.
    int add_plain_term(PyObject* key, PyObject* value, double weight) {
        if (!PyFloat_CheckExact(value) || !PyTuple_CheckExact(key)) return 0;
        Py_ssize_t size = PyTuple_GET_SIZE(key);
        PyObject* summed;
        Py_hash_t hash = -1;  // the summed key's, computed from its ints
        Ref hold_key, hold_value;  // see below
        long long a, b;
        if (size == 2) {
            PyObject* x = PyTuple_GET_ITEM(key, 0);
            PyObject* y = PyTuple_GET_ITEM(key, 1);
            if (!PyLong_CheckExact(x) || !PyLong_CheckExact(y) || !ints.get(x, &a) || !ints.get(y, &b) || a >= b)
                return 0;
            summed = key;
            const long long both[2] = {a, b};
            hash = int_tuple_hash(both, 2);
        } else if (size == 1) {
            PyObject* x = PyTuple_GET_ITEM(key, 0);
            if (!PyLong_CheckExact(x) || !ints.get(x, &a)) return 0;
            if (mode == kPubo) {
                summed = key;
                hash = int_tuple_hash(&a, 1);
            } else {
                // A new (i, i) may run the collector, and a finalizer may
                // drop the borrowed entry from the map.
                hold_key = Ref::borrow(key);
                hold_value = Ref::borrow(value);
                summed = diagonal.get(x);
                if (!summed) return -1;
            }
        } else {
            return 0;
        }
        if (!sum_under(summed, value, PyFloat_AS_DOUBLE(value), weight, hash)) return -1;
        // Ctrl-C stops a long sum (KeyboardInterrupt). Looked for after the
        // term: a handler may drop the map's entries, borrowed here.
        if ((++terms_seen & 1023) == 0 && PyErr_CheckSignals() < 0) return -1;
        return 1;
    }

    // Adds weight * v (v the value of `value`) into the sum under `summed`;
    // false with an error set. One look-up for a new key: set-default
    // inserts the value or hands back the one already there (the map grows
    // exactly when it inserts; the value held may be this very object, from
    // another model). With the weight 1.0 an exact float is its own product.
    // `hash` is the summed key's hash, or -1 where it is not known.
    bool sum_under(PyObject* summed, PyObject* value, double v, double weight, Py_hash_t hash = -1) {
        PyObject* product = value;
        Ref fresh;
        if (weight != 1.0 || !PyFloat_CheckExact(value)) {
            fresh = Ref::steal(PyFloat_FromDouble(weight * v));
            if (!fresh) return false;
            product = fresh.get();
        }
        Py_ssize_t before = PyDict_GET_SIZE(sum.get());
        PyObject* held = dict_setdefault_hashed(sum.get(), summed, product, hash);
        if (!held) return false;
        if (PyDict_GET_SIZE(sum.get()) != before) return true;
        if (PyFloat_CheckExact(held) && Py_REFCNT(held) == 1) {
            // Held by this map alone, which no one else sees while it is
            // summed: the float takes the total itself, instead of a new
            // float stored under the key hashed and looked up again.
            reinterpret_cast<PyFloatObject*>(held)->ob_fval = PyFloat_AS_DOUBLE(held) + weight * v;
            return true;
        }
        Ref total = Ref::steal(PyFloat_FromDouble(PyFloat_AS_DOUBLE(held) + weight * v));
        return total && dict_set_hashed(sum.get(), summed, total.get(), hash) == 0;
    }

    bool add_term(PyObject* key, PyObject* value, double weight) {
        // The entry is borrowed from the map, and a signal handler or the
        // value's own conversion may drop it from there: held while in use.
        Ref keep_key = Ref::borrow(key), keep_value = Ref::borrow(value);
        // Ctrl-C stops a long sum (KeyboardInterrupt).
        if ((++terms_seen & 1023) == 0 && PyErr_CheckSignals() < 0) return false;
        double v;
        if (!read_value(value, &v)) return false;
        if (mode == kBqm) return add_array_term(key, weight * v);
        bool failed;
        Ref k = Ref::steal(summed_key(key, mode, scratch, ints, &failed));
        if (failed) return false;
        if (!k) {  // a constant term written as a monomial
            constant += weight * v;
            return true;
        }
        return sum_under(k.get(), value, v, weight);
    }

    bool add_array_term(PyObject* key, double v) {
        // The common key, an exact tuple of one or two exact ints that fit,
        // read without the general reading's scratch list.
        if (PyTuple_CheckExact(key) && (PyTuple_GET_SIZE(key) == 1 || PyTuple_GET_SIZE(key) == 2)) {
            PyObject* x = PyTuple_GET_ITEM(key, 0);
            PyObject* y = PyTuple_GET_ITEM(key, PyTuple_GET_SIZE(key) - 1);
            if (PyLong_CheckExact(x) && PyLong_CheckExact(y)) {
                long long a, b;
                if (ints.get(x, &a) && ints.get(y, &b)) {
                    if (a == b) return arrays.add_linear(a, v);
                    return arrays.add_pair(std::min(a, b), std::max(a, b), v);
                }
            }
        }
        bool as_given;
        if (!read_key(key, scratch, &as_given)) return false;
        switch (scratch.size()) {
            case 0:
                constant += v;
                return true;
            case 1:
                return arrays.add_linear(scratch[0], v);
            case 2:
                return arrays.add_pair(scratch[0], scratch[1], v);
            default:
                return degree_error(key, scratch.size());
        }
    }
};

// The weight of `label` in `weights` (a dict or None), or `fallback`.
bool weight_of(PyObject* weights, PyObject* label, double fallback, double* out) {
    *out = fallback;
    if (weights == Py_None) return true;
    PyObject* w = PyDict_GetItemWithError(weights, label);
    if (!w) return !PyErr_Occurred();
    return read_value(w, out);
}

// Refuses labels (and forall keys) the builder does not hold and weights that
// are not real numbers, before anything is summed.
bool check_weights(PyObject* weights, PyObject* held, const char* argname, const char* what,
                   bool nested) {
    if (weights == Py_None) return true;
    return for_each_item(weights, [&](PyObject* label, PyObject* w) {
        int has = holds(held, label);
        if (has < 0) return false;
        if (!has) {
            PyErr_Format(PyExc_ValueError, "%s: the model holds no %s %R", argname, what, label);
            return false;
        }
        double d;
        if (!nested) return read_weight(w, argname, label, &d);
        if (!PyDict_Check(w)) {
            PyErr_Format(PyExc_TypeError, "%s[%R] must be a dict from forall key to weight, not %.200s",
                         argname, label, Py_TYPE(w)->tp_name);
            return false;
        }
        Ref inner = Ref::steal(PyObject_GetItem(held, label));
        if (!inner) return false;
        return for_each_item(w, [&](PyObject* key, PyObject* kw) {
            int has_key = holds(inner.get(), key);
            if (has_key < 0) return false;
            if (!has_key) {
                PyErr_Format(PyExc_ValueError,
                             "%s: the constraint %R holds no instance with the forall key %R", argname,
                             label, key);
                return false;
            }
            return read_weight(kw, argname, key, &d);
        });
    });
}

// Sums the builder's parts into `E`: the objective, then per constraint label
// and forall key its linear part (Lagrange multiplier, default 0.0) and its
// squared part (multiplier, default 1.0), then the custom penalties (weight,
// default 1.0).
bool sum_energy(PyObject* builder, PyObject* multipliers, PyObject* lagrange, PyObject* weights,
                Energy& E) {
    Ref objective = Ref::steal(PyObject_GetAttr(builder, N.objective));
    if (!objective) return false;
    Ref linear = Ref::steal(PyObject_GetAttr(builder, N.linear_penalty));
    if (!linear) return false;
    Ref squared = Ref::steal(PyObject_GetAttr(builder, N.penalty));
    if (!squared) return false;
    Ref custom = Ref::steal(PyObject_GetAttr(builder, N.custom_penalty));
    if (!custom) return false;

    if (!check_dict_or_none(multipliers, "multipliers") ||
        !check_dict_or_none(lagrange, "lagrange_multipliers") ||
        !check_dict_or_none(weights, "penalty_weights"))
        return false;
    if (!check_weights(multipliers, squared.get(), "multipliers", "constraint", false) ||
        !check_weights(lagrange, linear.get(), "lagrange_multipliers", "constraint", true) ||
        !check_weights(weights, custom.get(), "penalty_weights", "custom penalty", false))
        return false;

    if (!E.add_model(objective.get(), 1.0)) return false;

    bool ok = for_each_item(linear.get(), [&](PyObject* label, PyObject* inner) {
        double mu;
        if (!weight_of(multipliers, label, 1.0, &mu)) return false;
        Ref lam_map = lagrange == Py_None ? Ref::borrow(Py_None) : lookup(lagrange, label);
        if (!lam_map) return false;
        Ref sq_inner = Ref::steal(PyObject_GetItem(squared.get(), label));
        if (!sq_inner) return false;
        return for_each_item(inner, [&](PyObject* key, PyObject* lin_model) {
            double lam;
            if (!weight_of(lam_map.get(), key, 0.0, &lam) || !E.add_model(lin_model, lam)) return false;
            Ref sq_model = Ref::steal(PyObject_GetItem(sq_inner.get(), key));
            return sq_model && E.add_model(sq_model.get(), mu);
        });
    });
    if (!ok) return false;
    return for_each_item(custom.get(), [&](PyObject* label, PyObject* inner) {
        double w;
        if (!weight_of(weights, label, 1.0, &w)) return false;
        return for_each_item(inner, [&](PyObject*, PyObject* model) { return E.add_model(model, w); });
    });
}

PyObject* to_pair(Energy& E) {
    Ref c = Ref::steal(PyFloat_FromDouble(E.constant));
    if (!c) return nullptr;
    return PyTuple_Pack(2, E.sum.get(), c.get());
}

// A read-only numpy array over `bytes`, read as items of `dtype`.
Ref np_array(PyObject* bytes, const char* dtype) {
    Ref dt = Ref::steal(PyUnicode_FromString(dtype));
    Ref fn = Ref::steal(PyObject_GetAttr(g_numpy, N.frombuffer));
    if (!dt || !fn) return Ref();
    Ref args = Ref::steal(PyTuple_Pack(1, bytes));
    Ref kwargs = Ref::steal(PyDict_New());
    if (!args || !kwargs || PyDict_SetItem(kwargs.get(), N.dtype, dt.get()) < 0) return Ref();
    return Ref::steal(PyObject_Call(fn.get(), args.get(), kwargs.get()));
}

// A read-only numpy array over a copy of `n` items of `data`.
Ref np_array(const void* data, size_t n, size_t item, const char* dtype) {
    Ref bytes = Ref::steal(
        PyBytes_FromStringAndSize(static_cast<const char*>(data), static_cast<Py_ssize_t>(n * item)));
    if (!bytes) return Ref();
    return np_array(bytes.get(), dtype);
}

// A new bytes object of `n` items of `T`, to be filled through `*out`.
template <class T>
Ref new_buffer(size_t n, T** out) {
    Ref bytes = Ref::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n * sizeof(T))));
    if (bytes) *out = reinterpret_cast<T*>(PyBytes_AS_STRING(bytes.get()));
    return bytes;
}

// The quadratic terms as the three arrays handed to dimod (new bytes objects
// in `rb`, `cb`, `bb`: int32 positions, float64 biases), each term as (lower,
// higher) position, ordered by lower position, then by higher position, a
// pair's own terms in the order they came. dimod keeps each variable's
// neighbours sorted and puts every term in its place, so terms in this order
// are appended instead of moving the neighbours behind them; the model is the
// same (a pair's bias sums its terms in their order). The terms leave `q` on
// the way.
bool pair_arrays(QuadraticArrays& q, Ref* rb, Ref* cb, Ref* bb) {
    size_t n = q.terms.size(), vars = q.order.size();
    const PairTerm* t = q.terms.data();
    bool ordered = true;  // as the square of one sum comes
    for (size_t i = 1; i < n && ordered; ++i)
        ordered = t[i - 1].lo < t[i].lo || (t[i - 1].lo == t[i].lo && t[i - 1].hi <= t[i].hi);
    PodArray<PairTerm> sorted;
    if (!ordered) {
        // A stable counting sort by lower position, then each run of one
        // lower position stably by higher position (a run is short and sorts
        // in the cache).
        std::vector<size_t> run(vars + 1, 0);
        for (size_t i = 0; i < n; ++i) ++run[t[i].lo + 1];
        for (size_t v = 0; v < vars; ++v) run[v + 1] += run[v];
        std::vector<size_t> at(run.begin(), run.end() - 1);
        if (!sorted.reserve(n)) return false;
        PairTerm* out = sorted.data();
        for (size_t i = 0; i < n; ++i) out[at[t[i].lo]++] = t[i];
        q.terms.release();
        auto by_high = [](const PairTerm& a, const PairTerm& b) { return a.hi < b.hi; };
        for (size_t v = 0; v < vars; ++v) {
            PairTerm *b = out + run[v], *e = out + run[v + 1];
            if (std::is_sorted(b, e, by_high)) continue;
            if (e - b <= 32) {
                for (PairTerm* i = b + 1; i < e; ++i) {  // insertion sort: stable, no buffer
                    PairTerm x = *i;
                    PairTerm* j = i;
                    for (; j > b && x.hi < (j - 1)->hi; --j) *j = *(j - 1);
                    *j = x;
                }
            } else {
                std::stable_sort(b, e, by_high);
            }
        }
        t = out;
    }
    int32_t *rows = nullptr, *cols = nullptr;
    double* biases = nullptr;
    *rb = new_buffer(n, &rows);
    *cb = new_buffer(n, &cols);
    *bb = new_buffer(n, &biases);
    if (!*rb || !*cb || !*bb) return false;
    for (size_t i = 0; i < n; ++i) {
        rows[i] = static_cast<int32_t>(t[i].lo);
        cols[i] = static_cast<int32_t>(t[i].hi);
        biases[i] = t[i].bias;
    }
    return true;
}

PyObject* to_bqm(Energy& E) {
    QuadraticArrays& q = E.arrays;
    Ref labels = Ref::steal(PyList_New(static_cast<Py_ssize_t>(q.order.size())));
    if (!labels) return nullptr;
    for (size_t i = 0; i < q.order.size(); ++i) {
        PyObject* v = PyLong_FromLongLong(q.order[i]);
        if (!v) return nullptr;
        PyList_SET_ITEM(labels.get(), static_cast<Py_ssize_t>(i), v);
    }
    Ref lin = np_array(q.linear.data(), q.linear.size(), sizeof(double), "float64");
    if (!lin) return nullptr;
    Ref rb, cb, bb;
    if (!pair_arrays(q, &rb, &cb, &bb)) return nullptr;
    Ref r = np_array(rb.get(), "int32");
    if (!r) return nullptr;
    Ref c = np_array(cb.get(), "int32");
    if (!c) return nullptr;
    Ref b = np_array(bb.get(), "float64");
    if (!b) return nullptr;
    Ref quadratic = Ref::steal(PyTuple_Pack(3, r.get(), c.get(), b.get()));
    Ref off = Ref::steal(PyFloat_FromDouble(E.constant));
    Ref bqm_cls = import_attr("dimod", "BinaryQuadraticModel");
    if (!quadratic || !off || !bqm_cls) return nullptr;
    Ref fn = Ref::steal(PyObject_GetAttr(bqm_cls.get(), N.from_numpy_vectors));
    if (!fn) return nullptr;
    Ref args = Ref::steal(PyTuple_Pack(4, lin.get(), quadratic.get(), off.get(), N.binary));
    Ref kwargs = Ref::steal(PyDict_New());
    if (!args || !kwargs || PyDict_SetItem(kwargs.get(), N.variable_order, labels.get()) < 0)
        return nullptr;
    return PyObject_Call(fn.get(), args.get(), kwargs.get());
}

// _energy(builder, multipliers, lagrange_multipliers, penalty_weights, mode)
PyObject* py_energy(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 5) {
        raise_arg_count("_energy", true, 5, 5, nargs);
        return nullptr;
    }
    long mode = PyLong_AsLong(args[4]);
    if (mode == -1 && PyErr_Occurred()) return nullptr;
    // The collector is paused while the sum (millions of keys and floats,
    // no cycles) is built.
    return with_gc_paused([&]() -> PyObject* {
        Energy E;
        E.mode = mode == kPubo ? kPubo : mode == kQubo ? kQubo : kBqm;
        E.sum = Ref::steal(PyDict_New());
        if (!E.sum || !sum_energy(args[0], args[1], args[2], args[3], E)) return nullptr;
        return E.mode == kBqm ? to_bqm(E) : to_pair(E);
    });
}

PyMethodDef energy_def = {"_energy", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(py_energy)),
                          METH_FASTCALL, nullptr};

const char* const kShell = R"PY(
class PuboBuilder:
    """The parts of a PUBO transpilation, kept as given, and the energy
    polynomial they make for a choice of weights."""

    def __init__(self, *, objective, linear_penalty, penalty, custom_penalty, binarizer,
                 constraint_expr, obj_norm, const_norm, pena_norm):
        self.objective = objective
        self.linear_penalty = linear_penalty
        self.penalty = penalty
        self.custom_penalty = custom_penalty
        self.binarizer = binarizer
        self.constraint_expr = constraint_expr
        self.obj_norm = obj_norm
        self.const_norm = const_norm
        self.pena_norm = pena_norm

    def get_pubo(self, multipliers=None, *, lagrange_multipliers=None, penalty_weights=None):
        """The energy polynomial as (coeff, constant): coeff maps each reduced
        key (sorted distinct variable indices) to its float coefficient.

        Energy = objective
               + sum over constraint labels L and forall keys k of
                 lagrange_multipliers[L][k] * linear part + multipliers[L] * squared part
               + sum over custom-penalty labels P of penalty_weights[P] * its instances.
        Defaults: multipliers 1.0, lagrange_multipliers 0.0, penalty_weights 1.0.
        """
        return _energy(self, multipliers, lagrange_multipliers, penalty_weights, 0)

    def get_qubo(self, multipliers=None, *, lagrange_multipliers=None, penalty_weights=None):
        """The energy as (qubo, constant) with keys (i, j), i <= j, a linear term
        written (i, i), as dimod's BinaryQuadraticModel.from_qubo takes it. A term
        of degree above 2 is a ValueError."""
        return _energy(self, multipliers, lagrange_multipliers, penalty_weights, 1)

    def get_bqm(self, multipliers=None, *, lagrange_multipliers=None, penalty_weights=None):
        """The energy as a binary dimod.BinaryQuadraticModel, variables in order of
        first appearance."""
        return _energy(self, multipliers, lagrange_multipliers, penalty_weights, 2)
)PY";

KvxPuboBuilderAPI g_api;

int exec_module(PyObject* m) {
    if (!intern_all({
            {&N.objective, "objective"},
            {&N.linear_penalty, "linear_penalty"},
            {&N.penalty, "penalty"},
            {&N.custom_penalty, "custom_penalty"},
            {&N.coeff, "coeff"},
            {&N.constant, "constant"},
            {&N.from_numpy_vectors, "from_numpy_vectors"},
            {&N.frombuffer, "frombuffer"},
            {&N.variable_order, "variable_order"},
            {&N.dtype, "dtype"},
            {&N.binary, "BINARY"},
        }))
        return -1;
    Ref numpy = import_module("numpy");
    if (!numpy) return -1;
    set_global(g_numpy, std::move(numpy));
    Ref ns = exec_python(kShell, "kalvex_transpiler.core.pubo.pubo_builder");
    if (!ns) return -1;
    Ref fn = Ref::steal(PyCFunction_New(&energy_def, nullptr));
    if (!fn || PyDict_SetItemString(ns.get(), "_energy", fn.get()) < 0) return -1;
    PyObject* cls = PyDict_GetItemString(ns.get(), "PuboBuilder");
    if (!cls || !module_add(m, "PuboBuilder", cls)) return -1;
    g_api.version = KVX_PUBO_BUILDER_API_VERSION;
    g_api.note_summed = note_summed;
    g_api.forget_summed = forget_summed;
    return add_capsule(m, &g_api, KVX_PUBO_BUILDER_CAPSULE) ? 0 : -1;
}

}  // namespace
}  // namespace pubo
}  // namespace kvx

KVX_MODULE(pubo_builder, "PuboBuilder: the energy polynomial of a PUBO transpilation.",
           kvx::pubo::exec_module)
