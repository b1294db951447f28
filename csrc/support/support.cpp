/*
 * Shared helpers for the extension modules. They parse positional and keyword arguments into a
 * caller's array in the interpreter's own error wording, check types and unpack sequences, and
 * save, restore and chain the current exception as a single instance. They also guard native
 * recursion with a per-thread stack limit that is measured on first use and kept in
 * `t_stack_state`, and build Python-level objects from C: dataclasses, enums, ABCs, singledispatch
 * tables, shim namespaces and capsules. The parsers fill `out` with borrowed pointers in parameter
 * order. Every later check reads those slots: a null slot means the argument was not supplied.
 */
#include "support/support.h"

#include <pthread.h>

#include <cstdint>
#include <climits>
#include <cstring>

namespace kvx {

// ---------------------------------------------------------------------------
// Argument parsing
// ---------------------------------------------------------------------------
void raise_arg_count(const char* fname, bool exact, Py_ssize_t min, Py_ssize_t max,
                     Py_ssize_t given) {
    // The wording follows the bound that was broken: given=0 with min=1, max=3 says "at least 1
    // positional argument", and `exact` overrides it when both bounds are equal.
    const char* more_or_less;
    Py_ssize_t expected;
    if (given < min) {
        more_or_less = "at least";
        expected = min;
    } else {
        more_or_less = "at most";
        expected = max;
    }
    if (exact) more_or_less = "exactly";
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 fname, more_or_less, expected, (expected == 1) ? "" : "s", given);
}

namespace {

// `names` ends with a null pointer; the count is taken anew on each parse.
Py_ssize_t count_names(const char* const* names) {
    Py_ssize_t n = 0;
    while (names[n]) ++n;
    return n;
}

// Index of the parameter called `key`, or -1.
Py_ssize_t find_name(const char* const* names, Py_ssize_t n, PyObject* key) {
    // Compares the str key with each ASCII parameter name in order.
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (PyUnicode_CompareWithASCIIString(key, names[i]) == 0) return i;
    }
    return -1;
}

// Shared tail of both parsers: stores one keyword argument.
bool store_keyword(const Params& p, Py_ssize_t n, PyObject* key, PyObject* value, PyObject** out) {
    // A key that is not a str is rejected before lookup, since the name comparison expects a str.
    if (!PyUnicode_Check(key)) {
        PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", p.fname);
        return false;
    }
    Py_ssize_t idx = find_name(p.names, n, key);
    if (idx < 0) {
        PyErr_Format(PyExc_TypeError, "%.200s() got an unexpected keyword argument '%U'", p.fname, key);
        return false;
    }
    // A filled slot means a positional argument or an earlier keyword already took this parameter,
    // as in f(1, a=2) when `a` is the first parameter.
    if (out[idx]) {
        PyErr_Format(PyExc_TypeError, "%.200s() got multiple values for keyword argument '%U'",
                     p.fname, key);
        return false;
    }
    // Stored borrowed: the value stays owned by the argument array or the kwargs dict.
    out[idx] = value;
    return true;
}

// The names are ordered as positional parameters (the first `nrequired` of them required), then
// keyword-only ones, whose first `nkwonly_required` are required.
bool check_missing(const Params& p, PyObject** out) {
    for (Py_ssize_t i = 0; i < p.nrequired; ++i) {
        if (!out[i]) {
            // `i` is the index of the first gap, so it counts the arguments before it: f(b=1) with
            // two required positionals reports "(0 given)".
            raise_arg_count(p.fname, p.nrequired == p.npositional, p.nrequired, p.npositional, i);
            return false;
        }
    }
    for (Py_ssize_t i = p.npositional; i < p.npositional + p.nkwonly_required; ++i) {
        if (!out[i]) {
            PyErr_Format(PyExc_TypeError, "%.200s() needs keyword-only argument %s", p.fname,
                         p.names[i]);
            return false;
        }
    }
    return true;
}

}  // namespace

// Vectorcall form: the keyword values follow the `nargs` positional ones in `args`, in `kwnames`
// order, so the j-th keyword's value is args[nargs + j]. `out` needs one slot per name.
bool parse_args(const Params& p, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                PyObject** out) {
    Py_ssize_t n = count_names(p.names);
    // Too many positionals are rejected before anything is stored.
    if (nargs > p.npositional) {
        raise_arg_count(p.fname, p.nrequired == p.npositional, p.nrequired, p.npositional, nargs);
        return false;
    }
    // Every slot starts cleared so that duplicates and gaps can be told by null checks.
    for (Py_ssize_t i = 0; i < n; ++i) out[i] = i < nargs ? args[i] : nullptr;
    if (kwnames) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t j = 0; j < nkw; ++j) {
            if (!store_keyword(p, n, PyTuple_GET_ITEM(kwnames, j), args[nargs + j], out)) return false;
        }
    }
    return check_missing(p, out);
}

// The same steps for the tuple-and-dict calling convention; `kwargs` may be null.
bool parse_tuple_args(const Params& p, PyObject* args, PyObject* kwargs, PyObject** out) {
    Py_ssize_t n = count_names(p.names);
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (nargs > p.npositional) {
        raise_arg_count(p.fname, p.nrequired == p.npositional, p.nrequired, p.npositional, nargs);
        return false;
    }
    for (Py_ssize_t i = 0; i < n; ++i) out[i] = i < nargs ? PyTuple_GET_ITEM(args, i) : nullptr;
    if (kwargs) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        // PyDict_Next hands out borrowed keys and values, so nothing here needs releasing.
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            if (!store_keyword(p, n, key, value, out)) return false;
        }
    }
    return check_missing(p, out);
}

// ---------------------------------------------------------------------------
// Type checks
// ---------------------------------------------------------------------------
bool check_arg_exact(PyObject* obj, PyTypeObject* tp, const char* argname, bool allow_none) {
    // Exact type identity: an instance of a subclass of `tp` is rejected.
    if (Py_TYPE(obj) == tp || (allow_none && obj == Py_None)) return true;
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                 argname, tp->tp_name, Py_TYPE(obj)->tp_name);
    return false;
}

// Always false, so a caller can `return raise_expected(...)` directly.
bool raise_expected(const char* expected, PyObject* got) {
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", expected, Py_TYPE(got)->tp_name);
    return false;
}

void raise_too_many_values(Py_ssize_t expected) {
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", expected);
}

void raise_need_more_values(Py_ssize_t got) {
    // The plural "s" is dropped for exactly one value.
    PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", got,
                 (got == 1) ? "" : "s");
}

// `out` needs room for n Refs. Exact tuples and lists are read in place, with borrowed items. Any
// other iterable is stepped through its iterator, one owned item per step, and must then be
// exhausted: a generator of three values with n=2 has its third read and raises "too many values".
bool unpack(PyObject* obj, Py_ssize_t n, Ref* out) {
    if (PyTuple_CheckExact(obj) || PyList_CheckExact(obj)) {
        Py_ssize_t size = PySequence_Fast_GET_SIZE(obj);
        if (size != n) {
            if (size > n)
                raise_too_many_values(n);
            else
                raise_need_more_values(size);
            return false;
        }
        PyObject** items = PySequence_Fast_ITEMS(obj);
        for (Py_ssize_t i = 0; i < n; ++i) out[i] = Ref::borrow(items[i]);
        return true;
    }
    Ref it = Ref::steal(PyObject_GetIter(obj));
    if (!it) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        out[i] = Ref::steal(PyIter_Next(it.get()));
        if (!out[i]) {
            // PyIter_Next gives null both at the end and on error; only the end gets the unpack
            // message.
            if (!PyErr_Occurred()) raise_need_more_values(i);
            return false;
        }
    }
    Ref extra = Ref::steal(PyIter_Next(it.get()));
    if (extra) {
        raise_too_many_values(n);
        return false;
    }
    // A null `extra` may also mean that the iterator raised, and that error is then reported.
    return !PyErr_Occurred();
}

// ---------------------------------------------------------------------------
// Errors
// ---------------------------------------------------------------------------
Ref fetch_error() {
    // Takes the pending exception as one normalized instance and clears the indicator; an empty
    // Ref when no error was set.
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    if (!t) return Ref();
    PyErr_NormalizeException(&t, &v, &tb);
    // Attaching the traceback to the instance lets restore_error rebuild the triple from the
    // instance alone.
    if (tb && v) PyException_SetTraceback(v, tb);
    Py_XDECREF(t);
    Py_XDECREF(tb);
    return Ref::steal(v);
}

// The inverse of fetch_error: the type comes from the instance, the traceback from its attribute,
// and an empty Ref leaves the indicator as it is.
void restore_error(Ref err) {
    if (!err) return;
    PyObject* exc = err.release();
    PyObject* tb = PyException_GetTraceback(exc);
    PyErr_Restore(newref((PyObject*)Py_TYPE(exc)), exc, tb);
}

// Builds type(message) and sets it as the current error with `caught` as its __context__, and also
// as its __cause__ when as_cause is set, like `raise ... from caught`. Always returns null. If the
// new exception cannot be built, that failure is left set instead.
PyObject* raise_chained(PyObject* type, PyObject* message, Ref caught, bool as_cause) {
    Ref exc = Ref::steal(PyObject_CallOneArg(type, message));
    if (!exc) return nullptr;
    if (caught) {
        // Each setter takes over one reference, so each call is given its own new reference to
        // `caught`.
        PyException_SetContext(exc.get(), caught.newref());
        if (as_cause) PyException_SetCause(exc.get(), caught.newref());
    }
    // PyErr_Restore, unlike PyErr_SetObject, leaves __context__ as set above.
    // (Release first: the order in which call arguments are evaluated is unspecified.)
    PyObject* raised = exc.release();
    PyErr_Restore(newref((PyObject*)Py_TYPE(raised)), raised, nullptr);
    return nullptr;
}

PyObject* raise_chained(PyObject* type, const char* message, Ref caught, bool as_cause) {
    Ref msg = Ref::steal(PyUnicode_FromString(message));
    if (!msg) return nullptr;
    return raise_chained(type, msg.get(), std::move(caught), as_cause);
}

// A null message means making it failed with an error already set. That failure is raised in its
// place, with `caught` as its context, so neither exception is lost.
PyObject* raise_chained_or_failure(PyObject* type, PyObject* message, Ref caught, bool as_cause) {
    if (message) return raise_chained(type, message, std::move(caught), as_cause);
    Ref failure = fetch_error();
    // release() hands `caught` to SetContext, which keeps that reference.
    if (failure) PyException_SetContext(failure.get(), caught.release());
    restore_error(std::move(failure));
    return nullptr;
}

// ---------------------------------------------------------------------------
// Native recursion
// ---------------------------------------------------------------------------
__thread StackState t_stack_state;

namespace {

// Room kept free below a guarded call: enough for one level of whatever runs
// between two checks (an interpreter call, a numpy operation, raising and
// chaining the error): a quarter of the stack, within these bounds.
constexpr size_t kMaxMargin = 256 * 1024;
// E.g. an 8 MiB stack gives a quarter of 2 MiB, cut to 256 KiB; a 32 KiB stack gives 8 KiB, raised
// to 16 KiB.
constexpr size_t kMinMargin = 16 * 1024;

// The bounds of the running thread's stack as [low, high); false when they
// cannot be told. Every module links its own copy of this library, so the
// first module to measure a thread leaves the figures in the thread state's
// dict for the others (measuring the main thread reads /proc/self/maps).
bool stack_bounds(uintptr_t here, uintptr_t* low, uintptr_t* high) {
    // Every module's copy uses this key; the value is 2 * sizeof(uintptr_t) raw bytes, low then
    // high.
    static const char kKey[] = "kalvex_transpiler.stack_bounds";
    PyObject* tdict = PyThreadState_GetDict();  // borrowed; null without one
    if (tdict) {
        PyObject* kept = PyDict_GetItemString(tdict, kKey);  // borrowed, no error
        if (kept && PyBytes_CheckExact(kept) && PyBytes_GET_SIZE(kept) == 2 * sizeof(uintptr_t)) {
            std::memcpy(low, PyBytes_AS_STRING(kept), sizeof(uintptr_t));
            std::memcpy(high, PyBytes_AS_STRING(kept) + sizeof(uintptr_t), sizeof(uintptr_t));
            // Kept bounds count only while the current address lies inside them; otherwise the
            // stack is measured again and the entry overwritten.
            if (here >= *low && here < *high) return true;
        }
    }
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return false;
    void* addr = nullptr;
    size_t size = 0;
    int rc = pthread_attr_getstack(&attr, &addr, &size);
    pthread_attr_destroy(&attr);
    if (rc != 0 || !addr || size == 0) return false;
    *low = reinterpret_cast<uintptr_t>(addr);
    *high = *low + size;
    if (tdict) {
        uintptr_t both[2] = {*low, *high};
        Ref bytes = Ref::steal(
            PyBytes_FromStringAndSize(reinterpret_cast<const char*>(both), sizeof both));
        // Failing to keep the figures is not an error: it is cleared, and the next module simply
        // measures again.
        if (!bytes || PyDict_SetItemString(tdict, kKey, bytes.get()) < 0) PyErr_Clear();
    }
    return true;
}

}  // namespace

// Judges the current stack address for the running thread, measuring the stack first while
// `nlimit` is still 0. Returns true when the call may proceed, or false with RecursionError set,
// whose message ends with `where`.
__attribute__((noinline, cold)) bool check_stack_slow(const char* where) {
    StackState& st = t_stack_state;
    char probe;
    uintptr_t here = reinterpret_cast<uintptr_t>(&probe);
    if (st.nlimit == 0) {
        // First use on this thread: measure (without disturbing an error
        // being handled). Unknown bounds leave only the interpreter's limit.
        PyObject *et, *ev, *tb;
        PyErr_Fetch(&et, &ev, &tb);
        uintptr_t low, high;
        if (stack_bounds(here, &low, &high)) {
            size_t margin = (high - low) / 4;
            if (margin > kMaxMargin) margin = kMaxMargin;
            if (margin < kMinMargin) margin = kMinMargin;
            st.low = low;
            // The limit is stored complemented, so ~nlimit is low + margin and 0 stays free to
            // mean unmeasured: with margin 256 KiB, the lowest address allowed is low + 256 KiB.
            st.nlimit = ~(low + margin);
        } else {
            st.low = 0;
            // With unknown bounds the limit is address 0, so the first-use test below passes at
            // any address.
            st.nlimit = ~uintptr_t(0);
        }
        // Puts back the error saved above exactly as it was, or no error if none was pending.
        PyErr_Restore(et, ev, tb);
        if (here >= ~st.nlimit) return true;
    }
    // An address below the measured stack is on another stack (e.g. a
    // coroutine library's) and is not judged.
    if (here < st.low) return true;
    // Any address not excused above raises here; `where` is appended verbatim, so a non-empty one
    // brings its own leading space or punctuation.
    PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
    return false;
}

// ---------------------------------------------------------------------------
// Imports and builders
// ---------------------------------------------------------------------------
Ref import_module(const char* dotted) { return Ref::steal(PyImport_ImportModule(dotted)); }

// Null Ref with the error set when the import fails or the attribute is missing.
Ref import_attr(const char* dotted, const char* attr) {
    Ref mod = import_module(dotted);
    if (!mod) return Ref();
    return Ref::steal(PyObject_GetAttrString(mod.get(), attr));
}

// A new reference to the interned str, or null with an error set.
PyObject* intern(const char* s) { return PyUnicode_InternFromString(s); }

namespace {
// gc.<name>() (the collector's own functions: the C API to switch it exists
// only from 3.10 on).
Ref call_gc(const char* name) {
    Ref fn = import_attr("gc", name);
    if (!fn) return Ref();
    return Ref::steal(PyObject_CallNoArgs(fn.get()));
}
}  // namespace

// Compares the interpreter's hash of tuples of exact ints with int_tuple_hash_raw for each sample
// row. True only when every case matched; it never leaves an error set, and an error pending on
// entry survives.
bool int_tuple_hash_holds() {
    // values around the modulus, the sign and the -1 hash, and lengths 0 to 3
    static const long long cases[][3] = {{0, 0, 0},          {1, 2, 3},   {-1, -2, 255},
                                         {1LL << 40, 7, -9}, {(1LL << 61) - 1, (1LL << 61), -(1LL << 62)},
                                         {LLONG_MAX, LLONG_MIN, 123456789}};
    PyObject* type;
    PyObject* value;
    PyObject* tb;
    PyErr_Fetch(&type, &value, &tb);
    bool holds = true;
    for (const auto& c : cases) {
        // Each row is hashed as prefixes of length 0 to 3: {1, 2, 3} tests (), (1,), (1, 2) and
        // (1, 2, 3).
        for (Py_ssize_t n = 0; n <= 3 && holds; ++n) {
            Ref t = Ref::steal(PyTuple_New(n));
            if (!t) {
                holds = false;
                break;
            }
            for (Py_ssize_t i = 0; i < n; ++i) {
                PyObject* item = PyLong_FromLongLong(c[i]);
                if (!item) {
                    holds = false;
                    break;
                }
                PyTuple_SET_ITEM(t.get(), i, item);
            }
            if (!holds) break;
            Py_hash_t h = PyObject_Hash(t.get());
            // -1 signals that PyObject_Hash failed, so it counts as a mismatch.
            holds = h != -1 && h == int_tuple_hash_raw(c, n);
        }
    }
    // Drops any error raised by the loop before the caller's pending error is put back.
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
    return holds;
}

// Returns 1 when the collector was running and is now off, 0 when it was already off, or -1 with
// an error set; the result is meant for resume_gc.
int pause_gc() {
    Ref enabled = call_gc("isenabled");
    if (!enabled) return -1;
    int was_enabled = PyObject_IsTrue(enabled.get());
    if (was_enabled <= 0) return was_enabled;
    return call_gc("disable") ? 1 : -1;
}

// Turns the collector back on when `paused` is non-zero and passes the owned `result` through with
// any pending error intact. If enabling fails, both `result` and that error are dropped, and the
// enable failure is returned as null.
PyObject* resume_gc(int paused, PyObject* result) {
    if (!paused) return result;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (!call_gc("enable")) {
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(tb);
        Py_XDECREF(result);
        return nullptr;
    }
    PyErr_Restore(type, value, tb);
    return result;
}

// Runs `source` as a throwaway module named `modname` and returns its namespace dict: exec_shims
// with an empty function table.
Ref exec_python(const char* source, const char* modname) {
    static PyMethodDef none[] = {{nullptr, nullptr, 0, nullptr}};
    return exec_shims(source, modname, none);
}

// The C functions of the table, which ends with a null name, are bound into the namespace before
// the code runs, so the source can call them by name. __builtins__ is set so the code can reach
// the builtins. Returns the namespace, or an empty Ref with the error from compiling or running.
Ref exec_shims(const char* source, const char* modname, PyMethodDef* functions) {
    Ref ns = Ref::steal(PyDict_New());
    if (!ns) return Ref();
    for (PyMethodDef* def = functions; def->ml_name; ++def) {
        Ref fn = Ref::steal(PyCFunction_NewEx(def, nullptr, nullptr));
        if (!fn || PyDict_SetItemString(ns.get(), def->ml_name, fn.get()) < 0) return Ref();
    }
    Ref name = Ref::steal(PyUnicode_FromString(modname));
    if (!name || PyDict_SetItemString(ns.get(), "__name__", name.get()) < 0 ||
        PyDict_SetItemString(ns.get(), "__builtins__", PyEval_GetBuiltins()) < 0)
        return Ref();
    Ref code = Ref::steal(Py_CompileString(source, modname, Py_file_input));
    if (!code) return Ref();
    Ref res = Ref::steal(PyEval_EvalCode(code.get(), ns.get(), ns.get()));
    if (!res) return Ref();
    return ns;
}

// A missing name raises RuntimeError, not KeyError; PyDict_GetItemString also hides lookup errors,
// so any failure reads as missing.
Ref shim_item(PyObject* ns, const char* name) {
    PyObject* v = PyDict_GetItemString(ns, name);
    if (!v) {
        PyErr_Format(PyExc_RuntimeError, "shim namespace lacks %s", name);
        return Ref();
    }
    return Ref::borrow(v);
}

// PyModule_AddObject takes the reference only on success, so `value` gets its own reference first
// and gives it back on failure; the caller's reference is untouched either way.
bool module_add(PyObject* m, const char* name, PyObject* value) {
    Py_INCREF(value);
    if (PyModule_AddObject(m, name, value) < 0) {
        Py_DECREF(value);
        return false;
    }
    return true;
}

// The unqualified name from __name__, e.g. "int", where tp_name may hold a dotted path.
Ref short_type_name(PyTypeObject* tp) {
    return Ref::steal(PyObject_GetAttrString((PyObject*)tp, "__name__"));
}

// Calls type(name, (object,), dict) with each field annotated as `object` and __module__ and
// __qualname__ set to the given names, then applies dataclasses.dataclass. When dataclass_kwargs
// are given, dataclass is first called with them alone, as in @dataclass(frozen=True). Fields keep
// their order, which dataclass uses for __init__. `ns` may be null and is copied, never changed.
Ref make_dataclass(const char* name, const char* modname, std::initializer_list<const char*> fields,
                   PyObject* ns, PyObject* dataclass_kwargs) {
    Ref dict = Ref::steal(ns ? PyDict_Copy(ns) : PyDict_New());
    Ref ann = Ref::steal(PyDict_New());
    Ref mod = Ref::steal(PyUnicode_FromString(modname));
    Ref qual = Ref::steal(PyUnicode_FromString(name));
    if (!dict || !ann || !mod || !qual) return Ref();
    for (const char* f : fields) {
        if (PyDict_SetItemString(ann.get(), f, (PyObject*)&PyBaseObject_Type) < 0) return Ref();
    }
    if (PyDict_SetItemString(dict.get(), "__annotations__", ann.get()) < 0 ||
        PyDict_SetItemString(dict.get(), "__module__", mod.get()) < 0 ||
        PyDict_SetItemString(dict.get(), "__qualname__", qual.get()) < 0)
        return Ref();
    Ref cls = Ref::steal(PyObject_CallFunction((PyObject*)&PyType_Type, "s(O)O", name,
                                               (PyObject*)&PyBaseObject_Type, dict.get()));
    if (!cls) return Ref();
    Ref dataclass = import_attr("dataclasses", "dataclass");
    if (!dataclass) return Ref();
    if (dataclass_kwargs) {
        Ref empty = Ref::steal(PyTuple_New(0));
        if (!empty) return Ref();
        Ref deco = Ref::steal(PyObject_Call(dataclass.get(), empty.get(), dataclass_kwargs));
        if (!deco) return Ref();
        return Ref::steal(PyObject_CallOneArg(deco.get(), cls.get()));
    }
    return Ref::steal(PyObject_CallOneArg(dataclass.get(), cls.get()));
}

// Sets each field's annotation text in three places so they agree: the class __annotations__, the
// dataclass Field's `type`, and __init__'s __annotations__. Each name must be a field of the
// dataclass `cls`, or its lookup fails.
bool set_annotation_texts(PyObject* cls, std::initializer_list<FieldText> fields) {
    Ref ann = Ref::steal(PyObject_GetAttrString(cls, "__annotations__"));
    Ref dc_fields = Ref::steal(PyObject_GetAttrString(cls, "__dataclass_fields__"));
    Ref init = Ref::steal(PyObject_GetAttrString(cls, "__init__"));
    if (!ann || !dc_fields || !init) return false;
    Ref init_ann = Ref::steal(PyObject_GetAttrString(init.get(), "__annotations__"));
    if (!init_ann) return false;
    for (const FieldText& f : fields) {
        Ref text = Ref::steal(PyUnicode_FromString(f.annotation));
        if (!text) return false;
        if (PyMapping_SetItemString(ann.get(), f.name, text.get()) < 0) return false;
        Ref field = Ref::steal(PyMapping_GetItemString(dc_fields.get(), f.name));
        if (!field || PyObject_SetAttrString(field.get(), "type", text.get()) < 0) return false;
        if (PyMapping_SetItemString(init_ann.get(), f.name, text.get()) < 0) return false;
    }
    return true;
}

// The functional Enum API, Enum(name, pairs, module=..., qualname=...), so the members and their
// values come from `pairs`.
Ref make_enum_values(const char* name, const char* modname, PyObject* pairs) {
    Ref enum_cls = import_attr("enum", "Enum");
    if (!enum_cls) return Ref();
    Ref args = Ref::steal(Py_BuildValue("(sO)", name, pairs));
    Ref kwargs = Ref::steal(Py_BuildValue("{s:s,s:s}", "module", modname, "qualname", name));
    if (!args || !kwargs) return Ref();
    return Ref::steal(PyObject_Call(enum_cls.get(), args.get(), kwargs.get()));
}

// Members get the values 1, 2, 3 ... in the order given.
Ref make_enum(const char* name, const char* modname, std::initializer_list<const char*> members) {
    Ref pairs = Ref::steal(PyList_New(0));
    if (!pairs) return Ref();
    long v = 1;
    for (const char* m : members) {
        Ref pair = Ref::steal(Py_BuildValue("(sl)", m, v++));
        if (!pair || PyList_Append(pairs.get(), pair.get()) < 0) return Ref();
    }
    return make_enum_values(name, modname, pairs.get());
}

// Calls ABCMeta(name, bases, dict) on a copy of `ns` with __module__ set; `ns` itself is not
// changed.
Ref make_abc(const char* name, const char* modname, PyObject* bases, PyObject* ns) {
    Ref meta = import_attr("abc", "ABCMeta");
    if (!meta) return Ref();
    Ref dict = Ref::steal(PyDict_Copy(ns));
    Ref mod = Ref::steal(PyUnicode_FromString(modname));
    if (!dict || !mod || PyDict_SetItemString(dict.get(), "__module__", mod.get()) < 0) return Ref();
    return Ref::steal(PyObject_CallFunction(meta.get(), "sOO", name, bases, dict.get()));
}

Ref make_singledispatch(PyObject* default_func) {
    Ref sd = import_attr("functools", "singledispatch");
    if (!sd) return Ref();
    return Ref::steal(PyObject_CallOneArg(sd.get(), default_func));
}

// Calls table.register(cls, func) and discards the returned function; false with the error set on
// failure.
bool singledispatch_register(PyObject* table, PyObject* cls, PyObject* func) {
    Ref res = Ref::steal(PyObject_CallMethod(table, "register", "OO", cls, func));
    return bool(res);
}

// Slots that already hold an object are skipped, so repeated calls intern each text once. The
// first failure stops the loop, leaving the earlier slots filled.
bool intern_all(std::initializer_list<InternSlot> slots) {
    for (const InternSlot& e : slots) {
        if (*e.slot) continue;
        *e.slot = intern(e.text);
        if (!*e.slot) return false;
    }
    return true;
}

// Imports the attribute, stores it on module `m` under `as` (or `attr` when `as` is null), and
// also returns it.
Ref bind_attr(PyObject* m, const char* dotted, const char* attr, const char* as) {
    Ref v = import_attr(dotted, attr);
    if (!v) return Ref();
    if (!module_add(m, as ? as : attr, v.get())) return Ref();
    return v;
}

Ref bind_module(PyObject* m, const char* dotted, const char* as) {
    Ref v = import_module(dotted);
    if (!v) return Ref();
    if (!module_add(m, as, v.get())) return Ref();
    return v;
}

// Published as `_C_API`, which kvx_import_capsule reads back with the same capsule_name. No
// destructor is given, so `table` and the name string, which the capsule keeps by pointer, must
// outlive it.
bool add_capsule(PyObject* m, void* table, const char* capsule_name) {
    Ref cap = Ref::steal(PyCapsule_New(table, capsule_name, nullptr));
    return cap && module_add(m, "_C_API", cap.get());
}

// Reduces `self` to copyreg.__newobj__(type(self)) with the state tuple (state, fields). `state`
// is the instance __dict__ when read_dict is set and it is a non-empty dict, else None, and a
// missing __dict__ counts as empty. Returns a new reference, or null with an error set.
PyObject* reduce_as_plain(PyObject* self, PyObject* fields, bool read_dict) {
    Ref state = Ref::borrow(Py_None);
    if (read_dict) {
        Ref d = Ref::steal(PyObject_GetAttrString(self, "__dict__"));
        if (!d) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
            PyErr_Clear();
        } else if (PyDict_Check(d.get()) && PyDict_GET_SIZE(d.get()) > 0) {
            state = std::move(d);
        }
    }
    Ref newobj = import_attr("copyreg", "__newobj__");
    if (!newobj) return nullptr;
    return Py_BuildValue("O(O)(OO)", newobj.get(), (PyObject*)Py_TYPE(self), state.get(), fields);
}

}  // namespace kvx
