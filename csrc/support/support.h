// Shared support for the extension modules: owning references, argument
// parsing with fixed message texts, error chaining, class builders and imports.
//
// Everything here is compiled into a static library that every module links;
// nothing of it is exported from a module (hidden visibility).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structmember.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <utility>

namespace kvx {

// ---------------------------------------------------------------------------
// Ref: an owning reference.
// ---------------------------------------------------------------------------
class Ref {
public:
    Ref() noexcept : p_(nullptr) {}
    Ref(std::nullptr_t) noexcept : p_(nullptr) {}
    Ref(const Ref& o) noexcept : p_(o.p_) { Py_XINCREF(p_); }
    Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    __attribute__((always_inline)) ~Ref() { Py_XDECREF(p_); }

    Ref& operator=(const Ref& o) noexcept {
        if (this != &o) {
            PyObject* old = p_;
            p_ = o.p_;
            Py_XINCREF(p_);
            Py_XDECREF(old);
        }
        return *this;
    }
    Ref& operator=(Ref&& o) noexcept {
        if (this != &o) {
            PyObject* old = p_;
            p_ = o.p_;
            o.p_ = nullptr;
            Py_XDECREF(old);
        }
        return *this;
    }

    // Takes over a new reference (may be null: then an error is set).
    static Ref steal(PyObject* p) noexcept {
        Ref r;
        r.p_ = p;
        return r;
    }
    // Adds a reference to a borrowed pointer.
    static Ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        Ref r;
        r.p_ = p;
        return r;
    }

    PyObject* get() const noexcept { return p_; }
    PyObject* operator->() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    // Hands the reference to the caller.
    PyObject* release() noexcept {
        PyObject* p = p_;
        p_ = nullptr;
        return p;
    }
    // A new reference for the caller; this Ref keeps its own.
    PyObject* newref() const noexcept {
        Py_XINCREF(p_);
        return p_;
    }
    void reset(PyObject* stolen = nullptr) noexcept {
        PyObject* old = p_;
        p_ = stolen;
        Py_XDECREF(old);
    }

private:
    PyObject* p_;
};

inline PyObject* newref(PyObject* p) {
    Py_INCREF(p);
    return p;
}

// The one cast of a METH_FASTCALL (optionally | METH_KEYWORDS) function to the
// PyCFunction a PyMethodDef holds; the flags are written in the entry itself.
#define KVX_FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f))

// ---------------------------------------------------------------------------
// Argument parsing for METH_FASTCALL | METH_KEYWORDS and vectorcall.
// ---------------------------------------------------------------------------
// Describes a callable's parameters: `names` lists every parameter; the first
// `npositional` may be given by position; the first `nrequired` must be
// given (by position or keyword); the parameters from `kwonly_required_from`
// on that are not given are refused as missing keyword-only arguments.
struct Params {
    const char* fname;             // function name used in messages
    const char* const* names;      // parameter names, null-terminated
    Py_ssize_t npositional;        // how many may be passed positionally
    Py_ssize_t nrequired;          // how many leading parameters are required
    Py_ssize_t nkwonly_required;   // required keyword-only params (after npositional)
};

// Parses into `out` (size = number of names): borrowed pointers, null when not
// given. Returns false with a TypeError set on failure. Messages:
//   "%.200s() takes %.8s %zd positional argument%.1s (%zd given)"
//   "%.200s() got an unexpected keyword argument '%U'"
//   "%.200s() got multiple values for keyword argument '%U'"
//   "%.200s() needs keyword-only argument %U"
//   "%.200s() keywords must be strings"
bool parse_args(const Params& p, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                PyObject** out);

// Same for the tp_init / tp_new (args tuple, kwargs dict) calling convention.
bool parse_tuple_args(const Params& p, PyObject* args, PyObject* kwargs, PyObject** out);

// Raises "%.200s() takes %.8s %zd positional argument%.1s (%zd given)".
void raise_arg_count(const char* fname, bool exact, Py_ssize_t min, Py_ssize_t max,
                     Py_ssize_t given);

// ---------------------------------------------------------------------------
// Type checks with fixed message texts.
// ---------------------------------------------------------------------------
// True when `obj` is exactly of type `tp` (subclasses refused); otherwise raises
// "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)".
// With allow_none, None passes too.
bool check_arg_exact(PyObject* obj, PyTypeObject* tp, const char* argname, bool allow_none = false);
// For an int parameter: exact int, refusing bool and numpy integers.
inline bool check_arg_int(PyObject* obj, const char* argname, bool allow_none = false) {
    return check_arg_exact(obj, &PyLong_Type, argname, allow_none);
}
// Raises "Expected %s, got %.200s" (TypeError) and returns false.
bool raise_expected(const char* expected, PyObject* got);
// "too many values to unpack (expected %zd)" (ValueError).
void raise_too_many_values(Py_ssize_t expected);
// "need more than %zd value%.1s to unpack" (ValueError).
void raise_need_more_values(Py_ssize_t got);

// Unpacks `obj` into exactly `n` items, with the fixed texts above for a
// wrong count: a tuple or list directly, anything else by iterating it.
// `out` receives new references.
bool unpack(PyObject* obj, Py_ssize_t n, Ref* out);

// ---------------------------------------------------------------------------
// Calls and attributes.
// ---------------------------------------------------------------------------
// Calls obj.<name>(args...) with positional arguments given as a braced list
// (the argument array is sized by that list), or with none.
template <size_t N>
inline Ref call_method(PyObject* obj, PyObject* name, PyObject* const (&args)[N]) {
    PyObject* argv[N + 2];
    argv[1] = obj;
    for (size_t k = 0; k < N; ++k) argv[k + 2] = args[k];
    return Ref::steal(
        PyObject_VectorcallMethod(name, argv + 1, (N + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}
inline Ref call_method(PyObject* obj, PyObject* name) {
    PyObject* argv[2] = {nullptr, obj};
    return Ref::steal(PyObject_VectorcallMethod(name, argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// Calls f(args...) with positional arguments given as a braced list, or with none.
template <size_t N>
inline Ref call(PyObject* f, PyObject* const (&args)[N]) {
    PyObject* argv[N + 1];
    for (size_t k = 0; k < N; ++k) argv[k + 1] = args[k];
    return Ref::steal(PyObject_Vectorcall(f, argv + 1, N | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}
inline Ref call(PyObject* f) {
    PyObject* argv[1] = {nullptr};
    return Ref::steal(PyObject_Vectorcall(f, argv + 1, PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

inline Ref getattr(PyObject* obj, PyObject* name) { return Ref::steal(PyObject_GetAttr(obj, name)); }

// Truth of a == b (the comparison, then the truth of its result): 1, 0, or -1
// with an error set.
inline int equals(PyObject* a, PyObject* b) {
    Ref r = Ref::steal(PyObject_RichCompare(a, b, Py_EQ));
    if (!r) return -1;
    return PyObject_IsTrue(r.get());
}

// for key, value in mapping.items(): visit(key, value), each pair unpacked
// with the fixed texts. `visit` returns false to stop with an error set.
// False with an error set.
template <class Visit>
bool for_each_item(PyObject* mapping, Visit&& visit) {
    static PyObject* items_name = PyUnicode_InternFromString("items");
    if (!items_name) return false;
    Ref items = call_method(mapping, items_name);
    if (!items) return false;
    Ref it = Ref::steal(PyObject_GetIter(items.get()));
    if (!it) return false;
    while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
        Ref kv[2];
        if (!unpack(item.get(), 2, kv) || !visit(kv[0].get(), kv[1].get())) return false;
    }
    return !PyErr_Occurred();
}

// ---------------------------------------------------------------------------
// Numbers.
// ---------------------------------------------------------------------------
constexpr long kExactDoubleLimit = 1L << 53;  // ints up to this convert to double exactly

// The interpreter's own ints -5 to 256 (the objects PyLong_FromLong hands out
// for those values, read when the module is loaded: the interpreter runs
// then), each at a slot chosen by its address: an object found at its slot
// is that int, so its value is known without a call. Only identity is used:
// an int that is not one of them (or one that shares a slot) misses and is
// read by the C API. At namespace scope, so that a read checks no guard.
struct SmallIntSlot {
    PyObject* obj;
    long value;
};
constexpr unsigned kSmallIntShift = 5;  // the interpreter's ints lie 32 bytes apart
constexpr size_t kSmallIntSlots = 1024;
struct SmallIntTable {
    SmallIntSlot slots[kSmallIntSlots];
};
inline size_t small_int_slot(const PyObject* o) {
    return (reinterpret_cast<uintptr_t>(o) >> kSmallIntShift) & (kSmallIntSlots - 1);
}
inline SmallIntTable make_small_int_table() {
    SmallIntTable t;
    // never an object's address: a null pointer finds no slot either
    for (SmallIntSlot& s : t.slots) s = {reinterpret_cast<PyObject*>(uintptr_t(1)), 0};
    for (long v = -5; v <= 256; ++v) {
        PyObject* o = PyLong_FromLong(v);  // held for good, as the interpreter holds it
        if (!o) {
            PyErr_Clear();
            continue;
        }
        SmallIntSlot& s = t.slots[small_int_slot(o)];
        if (s.obj == reinterpret_cast<PyObject*>(uintptr_t(1))) s = {o, v};
    }
    return t;
}
inline const SmallIntTable g_small_ints = make_small_int_table();

// The value of an int (exact or not) that fits in a long.
inline __attribute__((always_inline)) bool small_long(PyObject* o, long* out) {
    const SmallIntSlot& s = g_small_ints.slots[small_int_slot(o)];
    if (s.obj == o) {
        *out = s.value;
        return true;
    }
    int overflow = 0;
    long v = PyLong_AsLongAndOverflow(o, &overflow);
    if (overflow) return false;
    *out = v;  // an int cannot fail otherwise
    return true;
}

// Leaves a new key tuple of exact ints out of the collector, as the
// collector itself does at its first pass over it: such a tuple is never part
// of a cycle, and a map whose keys and values are all untracked then stays
// untracked, so that maps of many terms are not traversed by every
// collection until then.
inline void untrack_index_key(PyObject* key) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(key); ++i)
        if (!PyLong_CheckExact(PyTuple_GET_ITEM(key, i))) return;
    if (PyObject_GC_IsTracked(key)) PyObject_GC_UnTrack(key);
}

// The value of an int that converts to a double exactly.
inline bool small_double_int(PyObject* o, double* out) {
    long v;
    if (!small_long(o, &v) || v > kExactDoubleLimit || v < -kExactDoubleLimit) return false;
    *out = static_cast<double>(v);
    return true;
}

// ---------------------------------------------------------------------------
// Errors and chaining.
// ---------------------------------------------------------------------------
// The error currently set, taken out of the indicator, normalised, with its
// traceback attached as __traceback__. Null when no error is set.
Ref fetch_error();
// Puts a fetched error back as the current error.
void restore_error(Ref err);
// True when the currently set error is an instance of `type`.
inline bool error_matches(PyObject* type) { return PyErr_ExceptionMatches(type) != 0; }

// Raises `type(message)` with `caught` as its __context__ (and, with
// as_cause, also its __cause__). `caught` is normally what fetch_error()
// returned. Always returns null, for `return raise_chained(...)`.
PyObject* raise_chained(PyObject* type, PyObject* message, Ref caught, bool as_cause);
// Same with a C string message.
PyObject* raise_chained(PyObject* type, const char* message, Ref caught, bool as_cause);
// raise_chained(type, message, caught, as_cause) when the message was built;
// with `message` null (its building failed and set an error), that failure
// propagates instead, with `caught` as its __context__ since it was raised
// while `caught` was being handled. Always returns null.
PyObject* raise_chained_or_failure(PyObject* type, PyObject* message, Ref caught, bool as_cause);

// ---------------------------------------------------------------------------
// Class tests.
// ---------------------------------------------------------------------------
// Whether obj.__class__ is type(obj) for every object of type `tp`: its
// attribute look-up is the generic one and `__class__` is object's own.
inline bool class_is_type(PyTypeObject* tp) {
    static PyObject* const name = PyUnicode_InternFromString("__class__");
    static PyObject* const object_class = name ? _PyType_Lookup(&PyBaseObject_Type, name) : nullptr;
    return object_class && tp->tp_getattro == PyObject_GenericGetAttr &&
           _PyType_Lookup(tp, name) == object_class;
}

// PyObject_IsInstance(inst, cls), answered from inst's type where `cls` is
// exactly a `type` and inst.__class__ is inst's type (no attribute read).
inline int is_instance(PyObject* inst, PyObject* cls) {
    if (PyType_CheckExact(cls)) {
        PyTypeObject* tp = Py_TYPE(inst);
        if (tp == (PyTypeObject*)cls || PyType_IsSubtype(tp, (PyTypeObject*)cls)) return 1;
        if (class_is_type(tp)) return 0;
    }
    return PyObject_IsInstance(inst, cls);
}

// ---------------------------------------------------------------------------
// Native recursion.
// ---------------------------------------------------------------------------
// The interpreter's recursion limit is a setting a user may raise far past
// what the C stack holds, so native recursion is also bounded by the stack
// actually left: the running thread's stack bounds are measured once per
// thread, and a call that finds less than a safe margin left raises the
// interpreter's RecursionError ("maximum recursion depth exceeded<where>").

// The running thread's stack state, zero until measured: `nlimit` holds the
// bitwise complement of the lowest address a guarded call may start at (so
// the zero of a new thread reads as "measure first"), `low` the stack's base.
struct StackState {
    uintptr_t nlimit;
    uintptr_t low;
};
extern __thread StackState t_stack_state;
bool check_stack_slow(const char* where);

// False with that RecursionError set when the C stack left is below the
// margin. The common case is one comparison.
inline bool check_stack(const char* where) {
    char probe;  // its address tells how deep the stack is
    uintptr_t here = reinterpret_cast<uintptr_t>(&probe);
    if (here >= ~t_stack_state.nlimit) return true;
    return check_stack_slow(where);
}

// Whether a guarded level checks the stack itself (`check`), or is only ever
// entered from a level that just did (`checked_above`: one level of native
// code between two checks, so it only counts against the interpreter's limit).
enum class Stack { check, checked_above };

// Py_EnterRecursiveCall(where) plus, with Stack::check, check_stack(where);
// false with the error set (and nothing entered) on failure.
// leave_recursion() undoes a success.
inline bool enter_recursion(const char* where, Stack stack = Stack::check) {
    if (Py_EnterRecursiveCall(where)) return false;
    if (stack == Stack::checked_above || check_stack(where)) return true;
    Py_LeaveRecursiveCall();
    return false;
}
inline void leave_recursion() { Py_LeaveRecursiveCall(); }

// Whether `levels` more levels could be entered here as the general path
// enters them, checking the interpreter's limit and the C stack (with room to
// spare for the deeper frames of the general path). A fast path that computes
// what those levels would compute takes this as its condition: where it does
// not hold, the general path runs and raises at the limit itself. Nothing
// stays entered and no error is left set.
inline bool headroom(int levels) {
    char probe;
    constexpr uintptr_t kStackSpare = 64 * 1024;
    uintptr_t here = reinterpret_cast<uintptr_t>(&probe);
    // This module's stack bounds, measured at its first check on this thread.
    if (t_stack_state.nlimit == 0 && !check_stack("")) {
        PyErr_Clear();
        return false;
    }
    if (here < kStackSpare || here - kStackSpare < ~t_stack_state.nlimit) return false;
    int entered = 0;
    while (entered < levels && Py_EnterRecursiveCall("") == 0) ++entered;
    for (int i = 0; i < entered; ++i) Py_LeaveRecursiveCall();
    if (entered == levels) return true;
    PyErr_Clear();
    return false;
}

// enter_recursion for a scope: `ok` says whether it was entered.
struct RecursionGuard {
    bool ok;
    explicit RecursionGuard(const char* where, Stack stack = Stack::check)
        : ok(enter_recursion(where, stack)) {}
    ~RecursionGuard() {
        if (ok) leave_recursion();
    }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
};

// ---------------------------------------------------------------------------
// Maps of a known size.
// ---------------------------------------------------------------------------
// A new empty dict with room for `n` entries, so that filling it does not
// rebuild its table over and over (a map of millions of keys otherwise grows
// through some twenty tables). The sizing call exists in the interpreters
// this is built for up to 3.13; elsewhere it is a plain new dict.
inline PyObject* new_dict_sized(Py_ssize_t n) {
#if PY_VERSION_HEX < 0x030E0000
    return _PyDict_NewPresized(n);
#else
    (void)n;
    return PyDict_New();
#endif
}

// The slots of the table new_dict_sized(n) makes (the interpreter's rule:
// the least power of two from 8 up, at least 3n/2, at most 2^17); two
// thirds of them are usable.
inline Py_ssize_t dict_sized_slots(Py_ssize_t n) {
    Py_ssize_t want = (n * 3 + 1) / 2, slots = 8;
    while (slots < want && slots < (Py_ssize_t(1) << 17)) slots <<= 1;
    return slots;
}

// The most entries new_dict_sized makes room for (the interpreter sizes a
// new dict up to 2^17 slots, two thirds of them usable); beyond it a map
// grows as it is filled.
#if PY_VERSION_HEX < 0x030E0000
constexpr Py_ssize_t kDictSizedLimit = (Py_ssize_t(1) << 17) * 2 / 3;
#else
constexpr Py_ssize_t kDictSizedLimit = 0;
#endif

// ---------------------------------------------------------------------------
// Maps filled with hashes already known.
// ---------------------------------------------------------------------------
// A map read entry by entry into another, or a key whose hash follows from
// values already in hand, need not have each key hashed again (hashing a
// tuple hashes each of its items). Where the interpreter's calls that take
// a known hash are not available, the hash is dropped and the plain calls
// hash the key. -1, which is never a hash, stands for "not known".
#if PY_VERSION_HEX < 0x030D0000
#define KVX_KNOWN_HASH 1
#endif

// PyDict_Next that also hands out the hash stored with the entry (-1 where
// it cannot be read).
inline int dict_next_hashed(PyObject* map, Py_ssize_t* pos, PyObject** key, PyObject** value, Py_hash_t* hash) {
#ifdef KVX_KNOWN_HASH
    return _PyDict_Next(map, pos, key, value, hash);
#else
    *hash = -1;
    return PyDict_Next(map, pos, key, value);
#endif
}

// map[key] (borrowed) or null (an error set where the look-up raised),
// `hash` being hash(key) or -1.
inline PyObject* dict_get_hashed(PyObject* map, PyObject* key, Py_hash_t hash) {
#ifdef KVX_KNOWN_HASH
    if (hash != -1) return _PyDict_GetItem_KnownHash(map, key, hash);
#endif
    return PyDict_GetItemWithError(map, key);
}

// map[key] = value, `hash` being hash(key) or -1.
inline int dict_set_hashed(PyObject* map, PyObject* key, PyObject* value, Py_hash_t hash) {
#ifdef KVX_KNOWN_HASH
    if (hash != -1) return _PyDict_SetItem_KnownHash(map, key, value, hash);
#endif
    return PyDict_SetItem(map, key, value);
}

// map.setdefault(key, value), `hash` being hash(key) or -1: the value held
// under the key afterwards (borrowed), null with an error set. The key must
// compare without running Python code (an exact tuple of exact ints, say):
// the look-up and the insertion are then one step to any observer.
inline PyObject* dict_setdefault_hashed(PyObject* map, PyObject* key, PyObject* value, Py_hash_t hash) {
#ifdef KVX_KNOWN_HASH
    if (hash != -1) {
        PyObject* held = dict_get_hashed(map, key, hash);
        if (held || PyErr_Occurred()) return held;
        return dict_set_hashed(map, key, value, hash) < 0 ? nullptr : value;
    }
#endif
    return PyDict_SetDefault(map, key, value);
}

// hash(v) of an int of value v, by the numeric hash every interpreter
// shares (the value modulo the Mersenne prime 2^61 - 1 of 64-bit builds,
// keeping its sign; -1 becomes -2).
inline Py_hash_t long_value_hash(long long v) {
    constexpr unsigned long long kModulus = (1ULL << 61) - 1;
    unsigned long long m = v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    long long h = static_cast<long long>(m % kModulus);
    if (v < 0) h = -h;
    return h == -1 ? -2 : static_cast<Py_hash_t>(h);
}

// hash(t) of a tuple t of n ints of the values v, computed as the
// interpreter's tuple hash does (an xxHash mix of the items' hashes).
template <class Int>
inline Py_hash_t int_tuple_hash_raw(const Int* v, Py_ssize_t n) {
    constexpr uint64_t kPrime1 = 11400714785074694791ULL, kPrime2 = 14029467366897019727ULL,
                       kPrime5 = 2870177450012600261ULL;
    uint64_t acc = kPrime5;
    for (Py_ssize_t i = 0; i < n; ++i) {
        acc += static_cast<uint64_t>(long_value_hash(v[i])) * kPrime2;
        acc = (acc << 31) | (acc >> 33);
        acc *= kPrime1;
    }
    acc += static_cast<uint64_t>(n) ^ (kPrime5 ^ 3527539ULL);
    return acc == static_cast<uint64_t>(-1) ? 1546275796 : static_cast<Py_hash_t>(acc);
}

// Whether int_tuple_hash_raw is this interpreter's tuple hash: asked once,
// of tuples that exercise every step, against the interpreter's own answer.
bool int_tuple_hash_holds();

// Whether int_tuple_hash computes the interpreter's hash here.
inline bool int_tuple_hash_native() {
    static const bool holds = sizeof(Py_hash_t) == 8 && int_tuple_hash_holds();
    return holds;
}

// hash(t) of a tuple of n ints of the values v where it is computed as the
// interpreter computes it; -1 (not known) elsewhere.
template <class Int>
inline Py_hash_t int_tuple_hash(const Int* v, Py_ssize_t n) {
    return int_tuple_hash_native() ? int_tuple_hash_raw(v, n) : -1;
}

// ---------------------------------------------------------------------------
// The cyclic garbage collector, paused for a bulk operation.
// ---------------------------------------------------------------------------
// A big model allocates millions of containers that form no cycles, and the
// collections they trigger find nothing to free. pause_gc() disables the
// collector when it was enabled and says whether it did (1 or 0; -1 with an
// error set). resume_gc(paused, result) enables it again when `paused`,
// keeping an error already set; it returns `result` (a new reference or
// null), or null when enabling failed (that error replaces the result).
int pause_gc();
PyObject* resume_gc(int paused, PyObject* result);

// body() (a new reference or null) with the collector paused while it runs.
template <class Body>
PyObject* with_gc_paused(Body&& body) {
    int paused = pause_gc();
    if (paused < 0) return nullptr;
    return resume_gc(paused, body());
}

// ---------------------------------------------------------------------------
// Imports, names, class builders.
// ---------------------------------------------------------------------------
// Imports a module by its full dotted name.
Ref import_module(const char* dotted);
// Imports `dotted` and reads attribute `attr` from it.
Ref import_attr(const char* dotted, const char* attr);
// Calls read(module) with the module `dotted` when it is loaded already, or
// with null when it is not (it is never imported from here). Whatever error
// the reading raises is dropped; the error indicator is left as it was found.
template <typename Read>
void read_loaded_module(const char* dotted, Read read) {
    PyObject *et, *ev, *tb;
    PyErr_Fetch(&et, &ev, &tb);
    {
        Ref name = Ref::steal(PyUnicode_FromString(dotted));
        Ref mod = name ? Ref::steal(PyImport_GetModule(name.get())) : Ref();
        read(mod.get());
    }
    PyErr_Clear();
    PyErr_Restore(et, ev, tb);
}
// An interned str, created once for the process (never released).
PyObject* intern(const char* s);

// Runs Python source in a fresh namespace whose __name__ is `modname` and
// returns that namespace (a dict). Used for the few shims that C cannot
// express (e.g. abstract methods).
Ref exec_python(const char* source, const char* modname);
// exec_python with the C functions of `functions` (null-terminated) added to
// the namespace first, under their names: the shims' bodies call them.
Ref exec_shims(const char* source, const char* modname, PyMethodDef* functions);
// ns[name] of such a namespace (new reference), or RuntimeError when the
// source did not define it.
Ref shim_item(PyObject* ns, const char* name);

// A real dataclass: class `name` in module `modname` with the fields
// (annotations, in order, all required) and the extra attributes of `ns`
// (may be null). `dataclass_kwargs` (may be null) is passed to
// dataclasses.dataclass.
Ref make_dataclass(const char* name, const char* modname, std::initializer_list<const char*> fields,
                   PyObject* ns, PyObject* dataclass_kwargs);

// A field name and the text its annotation is kept as.
struct FieldText {
    const char* name;
    const char* annotation;
};
// Makes a dataclass keep the annotations of the given fields as texts: in its
// annotation map, on its dataclass fields and on the generated __init__.
bool set_annotation_texts(PyObject* cls, std::initializer_list<FieldText> fields);

// A real enum.Enum class whose members are numbered 1, 2, 3 ... in order.
Ref make_enum(const char* name, const char* modname, std::initializer_list<const char*> members);
// An enum.Enum whose member values are given (pairs of name and value).
Ref make_enum_values(const char* name, const char* modname, PyObject* pairs);

// A class made by abc.ABCMeta(name, bases, ns); ns gets __module__ set.
Ref make_abc(const char* name, const char* modname, PyObject* bases, PyObject* ns);

// functools.singledispatch(default_func)
Ref make_singledispatch(PyObject* default_func);
// table.register(cls, func)
bool singledispatch_register(PyObject* table, PyObject* cls, PyObject* func);

// Adds `value` to module `m` under `name` (no steal; returns false on error).
bool module_add(PyObject* m, const char* name, PyObject* value);

// The class name without module path (its __name__), as a new reference.
Ref short_type_name(PyTypeObject* tp);

// Text of an object's type name, for messages.
inline const char* type_name(PyObject* o) { return Py_TYPE(o)->tp_name; }

// ---------------------------------------------------------------------------
// Module boilerplate: globals, bindings at exec, capsules, native records.
// ---------------------------------------------------------------------------
// Replaces a strong module-level global (set at module exec), releasing the old one.
inline void set_global(PyObject*& slot, Ref value) {
    PyObject* old = slot;
    slot = value.release();
    Py_XDECREF(old);
}

// An interned name and where it is kept.
struct InternSlot {
    PyObject** slot;
    const char* text;
};
// Fills every slot that is still null with its interned name (slots filled by
// an earlier exec are kept). False with an error set on failure.
bool intern_all(std::initializer_list<InternSlot> slots);

// Reads `attr` of module `dotted` and adds it to module `m` under `as` (or
// `attr`). Returns the object (new reference) or null.
Ref bind_attr(PyObject* m, const char* dotted, const char* attr, const char* as = nullptr);
// Imports module `dotted` and adds it to module `m` under `as`. Returns the
// module (new reference) or null.
Ref bind_module(PyObject* m, const char* dotted, const char* as);

// Publishes `table` (a C API table) as the capsule `_C_API` of module `m`,
// under the capsule name `capsule_name`. False with an error set on failure.
bool add_capsule(PyObject* m, void* table, const char* capsule_name);

// __reduce__ of a native record that copies and pickles as a plain class:
// (copyreg.__newobj__, (type(self),), (state, fields)), where `fields` maps the
// set fields by name and `state` is self.__dict__ when `read_dict` and that is a
// non-empty dict, else None. New reference or null.
PyObject* reduce_as_plain(PyObject* self, PyObject* fields, bool read_dict);

// tp_dealloc of a GC-aware heap type: untracks the object, releases its fields
// with `clear`, frees it and drops the reference to its type.
inline void heap_gc_dealloc(PyObject* self, inquiry clear) {
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    clear(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

}  // namespace kvx

// Defines the module definition of extension module NAME (multi-phase
// initialisation with the one exec slot EXEC) and its exported PyInit_NAME,
// with a module state of STATE_SIZE bytes per instance, zeroed by the
// interpreter, filled by EXEC and never written after, its references visited
// by TRAVERSE, released by CLEAR and FREE. Use at file scope, outside any
// namespace.
#define KVX_MODULE_WITH_STATE(NAME, DOC, EXEC, STATE_SIZE, TRAVERSE, CLEAR, FREE)          \
    namespace {                                                                             \
    PyModuleDef_Slot kvx_module_slots[] = {                                                 \
        {Py_mod_exec, reinterpret_cast<void*>(EXEC)},                                       \
        {0, nullptr},                                                                       \
    };                                                                                      \
    PyModuleDef kvx_module_def = {                                                          \
        PyModuleDef_HEAD_INIT, #NAME, DOC, (Py_ssize_t)(STATE_SIZE), nullptr,               \
        kvx_module_slots, TRAVERSE, CLEAR, FREE,                                            \
    };                                                                                      \
    }                                                                                       \
    PyMODINIT_FUNC PyInit_##NAME(void) { return PyModuleDef_Init(&kvx_module_def); }

// The same without a module state.
#define KVX_MODULE(NAME, DOC, EXEC) KVX_MODULE_WITH_STATE(NAME, DOC, EXEC, 0, nullptr, nullptr, nullptr)
