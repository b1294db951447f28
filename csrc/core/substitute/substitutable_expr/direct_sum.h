// Nested sums added straight into the outermost sum's accumulator (part of
// fold_operator's translation unit, included once from there).
//
// Sum(i, Sum(j, Sum(t, term))) as the folds compute it one by one: each inner
// run builds a polynomial of its own, which the run around it then merges
// into its own accumulator (an absent key inserted, a present one summed as
// held + inner). DirectSum gives the very same dict, with the very same
// number operations in the same order, without the inner dicts:
//
// - The outermost accumulator's dict A is the only dict. A term whose key A
//   lacks is inserted there at once; a key inserted during the innermost run
//   now going on is summed there at once (A[k] + value, as the inner dict
//   would sum it).
// - A key A held before the innermost run began is summed into a pending map
//   of that run (its first value kept as it is, then held + value), in the
//   order the key first appears, as the inner dict would hold it.
// - When a run ends, its pending entries are merged into the run around it in
//   that order: into A (held + pending) when A's value is that run's, else
//   into that run's pending map; then its constant and order, as `add` merges
//   them.
//
// Which run a key of A belongs to follows from its position in A (keys are
// only ever appended): each run remembers A's size when it began, and a side
// table gives the position of every key inserted since the outermost run
// began. A pending entry remembers A's size when it was made, which places it
// among A's keys in its run's order.
//
// Only keys that are exact tuples of exact ints ever go in directly (their
// hash and comparison run no code). Anything else the fast path cannot take
// (a result it does not own, a key of another kind) first turns the state
// into the polynomials the merging path would hold at that point
// (`materialize`); from then on every run is merged as a polynomial again.
#pragma once

#include "core/substitute/substitutable_expr/operator_support.h"

#include <cmath>
#include <cstdint>
#include <new>
#include <vector>

namespace kvx_ops {
namespace {

// Whether `key` is an exact tuple of exact ints.
inline bool plain_key(PyObject* key) {
    if (!PyTuple_CheckExact(key)) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(key); ++i)
        if (!PyLong_CheckExact(PyTuple_GET_ITEM(key, i))) return false;
    return true;
}

// A hash of a plain key for the side tables: each element mixed in by its
// value where it fits a long, else by its hash.
inline uint64_t key_hash_mix(uint64_t h, uint64_t x) {
    h = (h ^ x) * 0x100000001b3ull;
    return h ^ (h >> 29);
}
inline Py_hash_t plain_key_hash(PyObject* key) {
    Py_ssize_t n = PyTuple_GET_SIZE(key);
    uint64_t h = 0x9e3779b97f4a7c15ull ^ (uint64_t)n;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* e = PyTuple_GET_ITEM(key, i);
        long v;
        h = key_hash_mix(h, kvx::small_long(e, &v) ? (uint64_t)v : (uint64_t)PyObject_Hash(e));
    }
    return (Py_hash_t)h;
}
// The same hash of a key of n ints whose values v[] are known.
inline Py_hash_t plain_key_hash(const long* v, int n) {
    uint64_t h = 0x9e3779b97f4a7c15ull ^ (uint64_t)n;
    for (int i = 0; i < n; ++i) h = key_hash_mix(h, (uint64_t)v[i]);
    return (Py_hash_t)h;
}

// Equality of two plain keys.
inline bool same_plain_key(PyObject* a, PyObject* b) {
    if (a == b) return true;
    Py_ssize_t n = PyTuple_GET_SIZE(a);
    if (PyTuple_GET_SIZE(b) != n) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* x = PyTuple_GET_ITEM(a, i);
        PyObject* y = PyTuple_GET_ITEM(b, i);
        if (x == y) continue;
        long u, v;
        if (kvx::small_long(x, &u) && kvx::small_long(y, &v)) {
            if (u != v) return false;
            continue;
        }
        if (PyObject_RichCompareBool(x, y, Py_EQ) != 1) return false;  // ints: never fails
    }
    return true;
}

// Open addressing from plain keys (borrowed) to a position; emptied in
// constant time by a generation count.
class KeyIndex {
public:
    // The position stored under `key`, or -1.
    Py_ssize_t find(PyObject* key, Py_hash_t h) const {
        if (used_ == 0) return -1;
        for (size_t i = (size_t)h & mask_;; i = (i + 1) & mask_) {
            const Slot& s = slots_[i];
            if (s.gen != gen_) return -1;
            if (s.hash == h && same_plain_key(s.key, key)) return s.pos;
        }
    }
    // Stores an absent key. false with MemoryError set.
    bool insert(PyObject* key, Py_hash_t h, Py_ssize_t pos) {
        if ((used_ + 1) * 2 > slots_.size() && !grow()) return false;
        place(slots_, mask_, Slot{key, h, pos, gen_});
        ++used_;
        return true;
    }
    void clear() {
        used_ = 0;
        if (++gen_ == 0) {  // wrapped: forget every old slot
            for (Slot& s : slots_) s.gen = 0;
            gen_ = 1;
        }
    }

private:
    struct Slot {
        PyObject* key;
        Py_hash_t hash;
        Py_ssize_t pos;
        uint32_t gen;
    };
    static void place(std::vector<Slot>& slots, size_t mask, const Slot& s) {
        size_t i = (size_t)s.hash & mask;
        while (slots[i].gen == s.gen) i = (i + 1) & mask;
        slots[i] = s;
    }
    bool grow() {
        size_t n = slots_.empty() ? 64 : slots_.size() * 2;
        std::vector<Slot> fresh;
        try {
            fresh.assign(n, Slot{nullptr, 0, 0, 0});
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
            return false;
        }
        for (const Slot& s : slots_)
            if (s.gen == gen_) place(fresh, n - 1, s);
        slots_.swap(fresh);
        mask_ = n - 1;
        return true;
    }
    std::vector<Slot> slots_;
    size_t mask_ = 0;
    size_t used_ = 0;
    uint32_t gen_ = 1;
};

class DirectSum {
public:
    // `acc` is an exact polynomial whose coeff is an exact dict of plain keys
    // only, held by the caller for the life of this object.
    explicit DirectSum(PyObject* acc) : acc_(acc) {}
    DirectSum(const DirectSum&) = delete;
    DirectSum& operator=(const DirectSum&) = delete;

    bool direct() const { return !materialized_; }

    // A run begins inside the innermost one (or inside the accumulator's own
    // run). Only while direct(). 0 or -1.
    int open() {
        if (depth_ == 0) {
            dict_ = Ref::borrow(reinterpret_cast<KvxSubsExprObject*>(acc_)->coeff);
            positions_.clear();
        }
        if ((size_t)depth_ == levels_.size()) {
            try {
                levels_.emplace_back();
            } catch (const std::bad_alloc&) {
                PyErr_NoMemory();
                return -1;
            }
        }
        Level& L = levels_[depth_++];
        L.start = PyDict_GET_SIZE(dict_.get());
        L.constant = Ref::borrow(kvx::int_object(0));  // as make_constant(0) holds them
        L.order = Ref::borrow(kvx::int_object(0));
        return 0;
    }

    // Whether a run opened and closed now with nothing added would leave the
    // innermost run as it is (see close_direct). Only while direct().
    bool empty_run_keeps() {
        if (depth_ == 0) return false;
        Level& L = levels_[depth_ - 1];
        PyObject* c = L.constant.get();
        if (!at_least_zero(L.order.get())) return false;
        return keeps_added_zero(c) || c == keeps_zero_.get() || keeps_numpy_zero(c);
    }

    // Between two runs of the outermost sum, after the first of its `values`
    // values: gives A room for as many keys again per value at once (it
    // would grow to that by doubling, rebuilding its table at each step).
    // A, an exact dict held by the accumulator alone, is replaced by a copy
    // made in its insertion order: the same keys, values and order (its
    // plain keys hash without running code). 0 or -1.
    int presize(Py_ssize_t values) {
        auto* acc = reinterpret_cast<KvxSubsExprObject*>(acc_);
        PyObject* d = acc->coeff;
        if (materialized_ || depth_ != 0 || !d || !PyDict_CheckExact(d) || Py_REFCNT(d) != 1)
            return 0;
        const Py_ssize_t have = PyDict_GET_SIZE(d);
        if (have == 0 || values < 2 || have > PY_SSIZE_T_MAX / values) return 0;
        Ref fresh = Ref::steal(_PyDict_NewPresized(have * values));
        if (!fresh) return -1;
        PyObject *k, *v;
        Py_ssize_t pos = 0;
        while (PyDict_Next(d, &pos, &k, &v))
            if (PyDict_SetItem(fresh.get(), k, v) < 0) return -1;
        acc->coeff = fresh.release();
        Py_DECREF(d);
        return 0;
    }

    // Once materialized: the polynomial of the innermost run, which takes
    // its addends as the merging path adds them.
    PyObject* target() const { return materialized_ ? levels_[depth_ - 1].poly.get() : nullptr; }

    // The terms of a natively formed product, into the innermost run. Only
    // while direct().
    int add_product(const NativeProduct& np) {
        if (!np.replayed) {
            const Monomial& m = np.mono;
            if (!m.empty) {
                Ref key = Ref::steal(monomial_key(m));
                if (!key || add_term(key.get(), m.value.get(), plain_key_hash(m.v, m.n)) < 0)
                    return -1;
            }
            return add_tail(m.constant.get(), m.order.get());
        }
        const Product& p = np.replayed->result();
        Ref keys[kMaxLeaves];
        for (int j = 0; j < p.nterms; ++j) {
            keys[j] = Ref::steal(term_key(p.terms[j]));
            if (!keys[j]) return -1;
        }
        for (int j = 0; j < p.nterms; ++j) {
            const Key& k = p.terms[j].key;
            if (add_term(keys[j].get(), p.terms[j].value.get(), plain_key_hash(k.v, k.n)) < 0)
                return -1;
        }
        return add_tail(p.constant.get(), p.order.get());
    }

    // A substitution result, into the innermost run, as `add` would merge it.
    int add_poly(PyObject* res) {
        if (!materialized_ && !owned_plain(res) && materialize() < 0) return -1;
        if (materialized_) return poly_add(target(), res);
        auto* r = reinterpret_cast<KvxSubsExprObject*>(res);
        PyObject* src = r->coeff;
        Py_ssize_t n = PyDict_GET_SIZE(src);
        PyObject *k, *v;
        Py_ssize_t pos = 0;
        while (PyDict_Next(src, &pos, &k, &v)) {
            Ref key = Ref::borrow(k), value = Ref::borrow(v);
            if (add_term(key.get(), value.get(), plain_key_hash(key.get())) < 0) return -1;
            if (PyDict_GET_SIZE(src) != n) {
                PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
                return -1;
            }
        }
        Ref c = Ref::borrow(r->constant), o = Ref::borrow(r->order);
        return add_tail(c.get(), o.get());
    }

    // Whether close() would merge no entry, compare exact int orders, and
    // keep the outer constant as it is or add a zero to it that the number
    // kernel adds by handing back the other addend (0 plus an int64 zero, an
    // int64 plus one): close_direct would then run no code but ours.
    bool close_is_plain() const {
        if (materialized_ || depth_ < 2) return false;
        const Level& L = levels_[depth_ - 1];
        const Level& P = levels_[depth_ - 2];
        if (!L.pending.empty() || !PyLong_CheckExact(L.order.get()) ||
            !PyLong_CheckExact(P.order.get()))
            return false;
        PyObject* zero = kvx::int_object(0);
        PyObject* c = L.constant.get();
        PyObject* outer = P.constant.get();
        if (c == zero) return keeps_added_zero(outer);
        return int64_zero(c) && (outer == zero || Py_TYPE(outer) == g_np.int64);
    }

    // The innermost run ends: merged into the run around it, or into the
    // accumulator. 0 or -1.
    int close() {
        Level& L = levels_[depth_ - 1];
        int rc = materialized_ ? close_poly(L) : close_direct(L);
        if (!L.pending.empty()) L.pending.clear();
        L.index.clear();
        L.poly = Ref();
        --depth_;
        return rc;
    }

private:
    struct Pending {
        Ref key;
        Ref value;
        // A's value under the key when the entry was made: it stays A's
        // value until the entry is merged there (A's value belongs to an
        // outer run, which takes no term and merges nothing while this one
        // is open).
        Ref held;
        Py_ssize_t mark;  // A's size when the entry was made
        Py_ssize_t pos;   // the key's position in A (-1: before the outermost run)
        Py_hash_t hash;
    };
    struct Level {
        Py_ssize_t start = 0;  // A's size when the run began
        std::vector<Pending> pending;
        KeyIndex index;  // key -> entry of `pending`
        Ref constant;
        Ref order;
        Ref poly;  // once materialized
    };

    // Whether a result can go in directly: exactly a polynomial nobody else
    // holds (no code can reach it while its entries go in), with every field
    // set and a dict of plain keys.
    bool owned_plain(PyObject* res) const {
        if (Py_TYPE(res) != g.subs->type || Py_REFCNT(res) != 1) return false;
        auto* r = reinterpret_cast<KvxSubsExprObject*>(res);
        if (!r->coeff || !r->constant || !r->order || !PyDict_CheckExact(r->coeff) ||
            Py_REFCNT(r->coeff) != 1)
            return false;
        PyObject *k, *v;
        Py_ssize_t pos = 0;
        while (PyDict_Next(r->coeff, &pos, &k, &v))
            if (!plain_key(k)) return false;
        return true;
    }

    static bool push(std::vector<Pending>& to, Pending&& e) {
        try {
            to.push_back(std::move(e));
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
            return false;
        }
        return true;
    }

    // held + value into the entry `e` of a pending map.
    static int sum_into(Pending& e, PyObject* value) {
        Ref held = e.value;
        Ref sum = Ref::steal(g.subs->num_add(held.get(), value));
        if (!sum) return -1;
        e.value = std::move(sum);
        return 0;
    }

    // A[key] = A[key] + value for a key A holds.
    int sum_in_dict(PyObject* key, PyObject* held_b, PyObject* value) {
        Ref held = Ref::borrow(held_b);
        Ref sum = Ref::steal(g.subs->num_add(held.get(), value));
        if (!sum) return -1;
        return PyDict_SetItem(dict_.get(), key, sum.get());
    }

    // One term (a plain key, `h` its plain_key_hash) into the innermost run.
    int add_term(PyObject* key, PyObject* value, Py_hash_t h) {
        PyObject* d = dict_.get();
        Py_ssize_t before = PyDict_GET_SIZE(d);
        PyObject* found = PyDict_SetDefault(d, key, value);
        if (!found) return -1;
        if (PyDict_GET_SIZE(d) != before) return positions_.insert(key, h, before) ? 0 : -1;
        Level& L = levels_[depth_ - 1];
        Py_ssize_t p = positions_.find(key, h);
        if (p >= L.start) return sum_in_dict(key, found, value);
        Py_ssize_t i = L.index.find(key, h);
        if (i >= 0) return sum_into(L.pending[i], value);
        if (!L.index.insert(key, h, (Py_ssize_t)L.pending.size())) return -1;
        return push(L.pending,
                    Pending{Ref::borrow(key), Ref::borrow(value), Ref::borrow(found), before, p, h})
                   ? 0
                   : -1;
    }

    // The constant and order of one addend of the innermost run, after its
    // terms, as `add` takes them.
    int add_tail(PyObject* constant, PyObject* order) {
        Level& L = levels_[depth_ - 1];
        Ref sum = Ref::steal(constant_sum(L.constant.get(), constant));
        if (!sum) return -1;
        L.constant = std::move(sum);
        int gt = order_greater(order, L.order.get());
        if (gt < 0) return -1;
        if (gt) L.order = Ref::borrow(order);
        return 0;
    }

    // a + b (a run's constant plus an addend's) as the number kernel forms
    // it. Where b is a numpy int64 and a the int 0, or a a numpy int64 and b
    // an int64 zero, the kernel hands back the int64 addend itself (numpy's
    // sum would be a new scalar of its type and value; see close_direct).
    static PyObject* constant_sum(PyObject* a, PyObject* b) {
        PyTypeObject* tp = Py_TYPE(b);
        if (tp == g_np.int64) {
            if (a == kvx::int_object(0)) return kvx::newref(b);
            if (Py_TYPE(a) == tp && int64_is_zero(b)) return kvx::newref(a);
        }
        return g.subs->num_add(a, b);
    }

    int close_direct(Level& L) {
        if (depth_ == 1) {
            for (Pending& e : L.pending)
                if (sum_in_dict(e.key.get(), e.held.get(), e.value.get()) < 0) return -1;
            dict_ = Ref();
            return g.subs->add_items(acc_, 0, nullptr, nullptr, L.constant.get(), L.order.get());
        }
        Level& P = levels_[depth_ - 2];
        for (Pending& e : L.pending) {
            if (e.pos >= P.start) {
                if (sum_in_dict(e.key.get(), e.held.get(), e.value.get()) < 0) return -1;
                continue;
            }
            Py_ssize_t i = P.index.find(e.key.get(), e.hash);
            if (i >= 0) {
                if (sum_into(P.pending[i], e.value.get()) < 0) return -1;
                continue;
            }
            if (!P.index.insert(e.key.get(), e.hash, (Py_ssize_t)P.pending.size()) ||
                !push(P.pending, Pending{e.key, e.value, e.held, e.mark, e.pos, e.hash}))
                return -1;
        }
        // A run that kept the int 0 it opened with (nothing, or only terms,
        // added) leaves an outer constant and order that adding 0 and taking
        // the larger with 0 keep in value and type as they are.
        // An int64 zero added to an int64: the kernel hands back the int64
        // (numpy's sum would be a new scalar of its type and value).
        PyObject* zero = kvx::int_object(0);
        PyObject* c = L.constant.get();
        if ((c != zero || !keeps_added_zero(P.constant.get())) &&
            !(Py_TYPE(P.constant.get()) == g_np.int64 && int64_zero(c))) {
            Ref sum = Ref::steal(constant_sum(P.constant.get(), L.constant.get()));
            if (!sum) return -1;
            P.constant = std::move(sum);
        }
        if (L.order.get() != zero || !at_least_zero(P.order.get())) {
            int gt = order_greater(L.order.get(), P.order.get());
            if (gt < 0) return -1;
            if (gt) P.order = L.order;
        }
        return 0;
    }

    // Whether `c` is a numpy int64 or float64 for which the number kernel's
    // c + 0 is c itself: the close then leaves it as it is (adding them runs
    // no code of the caller's). The last one found so is kept, held: numpy's
    // scalars of those types do not change (an int64 entry is written again
    // only where nothing else holds it, see numpy_scalars.h).
    __attribute__((noinline)) bool keeps_numpy_zero(PyObject* c) {
        if (!bind_numpy() || (Py_TYPE(c) != g_np.int64 && Py_TYPE(c) != g_np.float64)) return false;
        Ref sum = Ref::steal(g.subs->num_add(c, kvx::int_object(0)));
        if (!sum) PyErr_Clear();
        if (sum.get() != c) return false;
        keeps_zero_ = std::move(sum);
        return true;
    }

    // Whether `c` is a zero of numpy's own int64.
    static bool int64_zero(PyObject* c) {
        return bind_numpy() && Py_TYPE(c) == g_np.int64 && int64_is_zero(c);
    }

    // Whether c + 0 has the value and type of c: an exact int, or an exact
    // float that is neither -0.0 nor NaN.
    static bool keeps_added_zero(PyObject* c) {
        if (PyLong_CheckExact(c)) return true;
        if (!PyFloat_CheckExact(c)) return false;
        const double v = PyFloat_AS_DOUBLE(c);
        return !std::isnan(v) && !(v == 0.0 && std::signbit(v));
    }

    // Which of the ints 0 to 8 `o` is, told by identity (the orders of
    // terms are those very objects), or -1.
    static int small_order(PyObject* o) {
        for (int i = 0; i <= 8; ++i)
            if (o == kvx::int_object(i)) return i;
        return -1;
    }

    // Whether order `a` is greater than order `b`, as the kernel's `greater`
    // finds it (ints among the interpreter's own 0 to 8 compared here). 1, 0
    // or -1 with an error.
    static int order_greater(PyObject* a, PyObject* b) {
        if (a == b && PyLong_CheckExact(a)) return 0;  // an int is not greater than itself
        const int x = small_order(a);
        const int y = x < 0 ? -1 : small_order(b);
        if (y >= 0) return x > y;
        return g.subs->greater(a, b);
    }

    // Whether 0 is not greater than `o`: an exact int >= 0.
    static bool at_least_zero(PyObject* o) {
        if (small_order(o) >= 0) return true;
        if (!PyLong_CheckExact(o)) return false;
        int overflow = 0;
        const long v = PyLong_AsLongAndOverflow(o, &overflow);  // no error for an exact int
        return overflow > 0 || (overflow == 0 && v >= 0);
    }

    int close_poly(Level& L) {
        PyObject* outer = depth_ == 1 ? acc_ : levels_[depth_ - 2].poly.get();
        return poly_add(outer, L.poly.get());
    }

    // Turns the open runs into the polynomials the merging path holds at this
    // point, and A back into the accumulator's own entries. Every key is
    // plain, so rebuilding the dicts in their insertion order runs no code
    // and gives the same dicts. 0 or -1.
    int materialize() {
        PyObject* d = dict_.get();
        Py_ssize_t total = PyDict_GET_SIZE(d);
        std::vector<PyObject*> keys, values;  // borrowed from A, by position
        try {
            keys.reserve((size_t)total);
            values.reserve((size_t)total);
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
            return -1;
        }
        PyObject *k, *v;
        Py_ssize_t pos = 0;
        while (PyDict_Next(d, &pos, &k, &v)) {
            keys.push_back(k);
            values.push_back(v);
        }
        Ref own = Ref::steal(PyDict_New());
        if (!own) return -1;
        for (Py_ssize_t p = 0; p < levels_[0].start; ++p)
            if (PyDict_SetItem(own.get(), keys[p], values[p]) < 0) return -1;
        for (int l = 0; l < depth_; ++l) {
            Level& L = levels_[l];
            Py_ssize_t p = L.start, end = l + 1 < depth_ ? levels_[l + 1].start : total;
            Ref m = Ref::steal(PyDict_New());
            if (!m) return -1;
            size_t i = 0;
            while (p < end || i < L.pending.size()) {
                int rc;
                if (i < L.pending.size() && (p == end || L.pending[i].mark <= p)) {
                    rc = PyDict_SetItem(m.get(), L.pending[i].key.get(), L.pending[i].value.get());
                    ++i;
                } else {
                    rc = PyDict_SetItem(m.get(), keys[p], values[p]);
                    ++p;
                }
                if (rc < 0) return -1;
            }
            L.poly = Ref::steal(g.subs->make(m.get(), L.constant.get(), L.order.get()));
            if (!L.poly) return -1;
        }
        auto* a = reinterpret_cast<KvxSubsExprObject*>(acc_);
        Py_SETREF(a->coeff, own.release());
        for (int l = 0; l < depth_; ++l) {
            levels_[l].pending.clear();
            levels_[l].index.clear();
        }
        dict_ = Ref();
        materialized_ = true;
        return 0;
    }

    PyObject* acc_;
    Ref dict_;            // A, while runs are open
    Ref keeps_zero_;      // see keeps_numpy_zero
    KeyIndex positions_;  // keys inserted into A since the outermost run began
    std::vector<Level> levels_;
    int depth_ = 0;
    bool materialized_ = false;
};

}  // namespace
}  // namespace kvx_ops
