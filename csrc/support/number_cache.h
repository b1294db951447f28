// One number object per distinct value among those made recently, and the
// values of ints read again and again.
//
// The PUBO maps hold millions of coefficients of which few are distinct (a
// one-hot constraint's square holds one pair value, a TSP objective a run of
// equal distances per pair of cities). Handing out the same immutable object
// for equal values (equal bit for bit, of the same type) saves an allocation
// per entry; the values and their types are exactly those made one by one.
#pragma once

#include "support/support.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace kvx {

class NumberCache {
public:
    // The slots are left unwritten: a bit per slot tells those in use, so a
    // cache made for a short map costs a few words, not a cleared table.
    NumberCache() {}
    NumberCache(const NumberCache&) = delete;
    NumberCache& operator=(const NumberCache&) = delete;
    ~NumberCache() {
        for (size_t w = 0; w < kWords; ++w) {
            for (uint64_t bits = used_[w]; bits; bits &= bits - 1)
                Py_DECREF(slots_[w * 64 + static_cast<size_t>(__builtin_ctzll(bits))].obj);
        }
    }

    // A new reference to the object `make(v)` gives for the value v (a new
    // reference or null with an error set), reused when an object made for
    // the same bits is still held.
    template <class Make>
    PyObject* get(double v, Make&& make) {
        uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        size_t at = static_cast<size_t>((bits * 0x9E3779B97F4A7C15ull) >> (64 - kLog));
        Slot& s = slots_[at];
        uint64_t mask = uint64_t(1) << (at & 63);
        bool held = (used_[at >> 6] & mask) != 0;
        if (held && s.bits == bits) return newref(s.obj);
        PyObject* made = make(v);
        if (!made) return nullptr;
        if (held) {
            Py_SETREF(s.obj, newref(made));
        } else {
            s.obj = newref(made);
            used_[at >> 6] |= mask;
        }
        s.bits = bits;
        return made;
    }

    // A float of the value v.
    PyObject* get_float(double v) { return get(v, [](double x) { return PyFloat_FromDouble(x); }); }

private:
    static constexpr int kLog = 8;
    static constexpr size_t kWords = (size_t(1) << kLog) / 64;
    struct Slot {
        uint64_t bits;
        PyObject* obj;
    };
    Slot slots_[1 << kLog];
    uint64_t used_[kWords] = {};
};

// The values of exact ints read again and again (the variable indices of
// millions of monomial keys are a few thousand objects): a direct-mapped
// table from object to value. It holds a reference to every object it
// remembers, so no other int can take that address while it is remembered.
class IntValues {
public:
    // A table of 2^log2 slots (16 bytes each).
    explicit IntValues(int log2 = 12) : shift_(64 - log2), slots_(size_t(1) << log2) {}
    IntValues(const IntValues&) = delete;
    IntValues& operator=(const IntValues&) = delete;
    ~IntValues() {
        for (Slot& s : slots_) Py_XDECREF(s.obj);
    }

    // Room for about `n` distinct ints: a bigger table (up to 2^15 slots) in
    // place of this one, which then forgets what it held.
    void plan(size_t n) {
        int log2 = 64 - shift_;
        if (log2 >= 15 || (size_t(1) << log2) >= n) return;
        while (log2 < 15 && (size_t(1) << log2) < n) ++log2;
        for (Slot& s : slots_) Py_CLEAR(s.obj);
        slots_.assign(size_t(1) << log2, Slot());
        shift_ = 64 - log2;
    }

    // The value of the exact int `o`; false (no error set) when it does not
    // fit in a long long.
    bool get(PyObject* o, long long* out) {
        Slot& s = slots_[(reinterpret_cast<uintptr_t>(o) >> 4) * 0x9E3779B97F4A7C15ull >> shift_];
        if (s.obj == o) {
            *out = s.value;
            return true;
        }
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (overflow) return false;
        Py_XSETREF(s.obj, newref(o));
        s.value = v;
        *out = v;
        return true;
    }

private:
    struct Slot {
        PyObject* obj = nullptr;
        long long value = 0;
    };
    int shift_;
    std::vector<Slot> slots_;  // on the heap, not on a thread's stack
};

}  // namespace kvx
