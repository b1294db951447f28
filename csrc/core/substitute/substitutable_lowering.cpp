// kalvex_transpiler.core.substitute.substitutable_lowering
//
// Lowers expression and condition trees of the modeling library `kalvex` into
// substitutable nodes. Two functools.singledispatch tables pick a rule by the
// runtime class of each node; every rule lowers the nodes below its own through
// the public entries `convert_to_substitutable` / `convert_to_subs_condition`,
// which put the text of the node they were given in front of any
// SubstituteError ("<node> -> <message>").
//
// The rules read what they need from the module's globals when they run
// (`kvx`, `subs_expr`, `SubstituteError`, `is_scalar` and the two entries);
// the module's state, written at exec, serves only to call a rule without the
// table's Python frames where that changes nothing (see DispatchTable).
// The lowering is no hot path: nodes are built by calling their classes.

#include "core/dict_version.h"
#include "support/support.h"

#include <initializer_list>
#include <utility>

namespace {

using kvx::Ref;

// ---------------------------------------------------------------------------
// Interned names
// ---------------------------------------------------------------------------
#define KVX_LOWERING_NAMES(X)                                                               \
    /* module globals */                                                                   \
    X(kvx) X(subs_expr) X(SubstituteError) X(is_scalar) X(convert_to_substitutable)         \
    X(convert_to_subs_condition) X(_convert_to_substitutable) X(_convert_to_subs_condition) \
    /* modeling-library classes */                                                          \
    X(NumberLit) X(Element) X(Range) X(Placeholder) X(BinaryVar) X(IntegerVar) X(Subscript) \
    X(ArrayLength) X(AddOp) X(MulOp) X(MaxOp) X(MinOp) X(LnOp) X(Log2Op) X(Log10Op)          \
    X(CeilOp) X(FloorOp) X(AbsOp) X(ModOp) X(PowOp) X(SumOp) X(ProdOp) X(EqualOp)            \
    X(NotEqualOp) X(LessThanOp) X(LessThanEqualOp) X(GreaterThanOp) X(GreaterThanEqualOp)   \
    X(AndOp) X(OrOp) X(XorOp)                                                               \
    /* attributes of modeling-library nodes */                                              \
    X(value) X(name) X(ndim) X(array) X(axis) X(shape) X(lower_bound) X(upper_bound)         \
    X(subscripts) X(variable) X(belong_to) X(start) X(end) X(terms) X(operand) X(left)       \
    X(right) X(base) X(exponent) X(index) X(condition)                                      \
    /* node namespace: classes, factories, kinds, keywords */                               \
    X(Number) X(DecisionVariable) X(create_binaryvar) X(create_intvar) X(MultipleOperator)  \
    X(MultipleOpeKind) X(ADD) X(MUL) X(MAX) X(MIN) X(MonadicOperator) X(MonadicOpeKind)     \
    X(LN) X(LOG2) X(LOG10) X(CEIL) X(FLOOR) X(ABS) X(DyadicOperator) X(DyadicOpeKind) X(POW) \
    X(MOD) X(FoldOperator) X(FoldOpeKind) X(SUM) X(PROD) X(TrueCondition)                   \
    X(ConstraintCondition) X(ConstraintKind) X(EQUAL) X(LESSTHANEQUAL)                      \
    X(OtherConstraintCondition) X(OtherConstraintKind) X(NOTEQUAL) X(LESSTHAN)              \
    X(ConditionOperator) X(ConditionOperatorKind) X(AND) X(OR) X(XOR) X(kind) X(lower)      \
    X(upper) X(registry) X(dispatch) X(__init__)

enum NameId {
#define KVX_X(n) N_##n,
    KVX_LOWERING_NAMES(KVX_X)
#undef KVX_X
        N_COUNT
};

const char* const kNameTexts[N_COUNT] = {
#define KVX_X(n) #n,
    KVX_LOWERING_NAMES(KVX_X)
#undef KVX_X
};

// Interned once for the process and never released (shared by every instance
// of the module).
PyObject* g_names[N_COUNT];

bool init_names() {
    for (int i = 0; i < N_COUNT; ++i) {
        if (g_names[i]) continue;
        g_names[i] = kvx::intern(kNameTexts[i]);
        if (!g_names[i]) return false;
    }
    return true;
}

inline PyObject* nm(NameId id) { return g_names[id]; }

// ---------------------------------------------------------------------------
// Small helpers
// ---------------------------------------------------------------------------

// A global of the module, looked up when it is used (NameError when missing).
Ref global(PyObject* mod, NameId id) {
    PyObject* dict = PyModule_GetDict(mod);  // borrowed, never fails for a module
    PyObject* v = PyDict_GetItemWithError(dict, nm(id));
    if (!v) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", nm(id));
        return Ref();
    }
    return Ref::borrow(v);
}

Ref attr(PyObject* obj, NameId id) { return Ref::steal(PyObject_GetAttr(obj, nm(id))); }

#ifdef KVX_DICT_VERSIONS
// The last read of `<kvx or subs_expr>.<attribute>`, for as long as neither
// the module's globals nor the owner module's dict change: then the global
// still names the same plain module and the attribute is still the entry of
// its dict that the read returned. Dict versions are unique in the process,
// so the entries serve every instance of this module.
struct AttrRead {
    uint64_t globals_version;
    uint64_t owner_version;
    PyObject* owner;  // borrowed: the globals hold it while their version holds
    PyObject* value;  // borrowed: the owner's dict holds it likewise
};
AttrRead g_attr_reads[2][N_COUNT];
#endif

#ifdef KVX_DICT_VERSIONS
// The kept read of `<g>.<a>`, where `g` is kvx or subs_expr; null otherwise.
AttrRead* kept_read(NameId g, NameId a) {
    return g == N_kvx ? &g_attr_reads[0][a] : g == N_subs_expr ? &g_attr_reads[1][a] : nullptr;
}

// Whether `kept` still stands for the read (see AttrRead).
bool read_holds(const AttrRead* kept, PyObject* globals) {
    return kept && kept->value && kept->globals_version == kvx::dict_version(globals) &&
           Py_TYPE(kept->owner) == &PyModule_Type &&
           kept->owner_version == kvx::dict_version(PyModule_GetDict(kept->owner));
}
#endif

// `owner.<a>`, where `owner` is what the global `g` holds, just read.
Ref owner_attr(PyObject* mod, NameId g, PyObject* owner, NameId a) {
#ifdef KVX_DICT_VERSIONS
    AttrRead* kept = kept_read(g, a);
    PyObject* globals = PyModule_GetDict(mod);
    if (read_holds(kept, globals) && kept->owner == owner) return Ref::borrow(kept->value);
#endif
    Ref value = attr(owner, a);
#ifdef KVX_DICT_VERSIONS
    // Kept only where the read was the plain look-up in the module's dict.
    if (kept && value && Py_TYPE(owner) == &PyModule_Type && !_PyType_Lookup(&PyModule_Type, nm(a)) &&
        PyDict_GetItemWithError(PyModule_GetDict(owner), nm(a)) == value.get() &&
        PyDict_GetItemWithError(globals, nm(g)) == owner) {
        *kept = {kvx::dict_version(globals), kvx::dict_version(PyModule_GetDict(owner)), owner,
                 value.get()};
    }
    if (PyErr_Occurred()) return Ref();
#endif
    return value;
}

// `<global>.<attribute>`, e.g. kvx.AddOp or subs_expr.Number.
Ref global_attr(PyObject* mod, NameId g, NameId a) {
#ifdef KVX_DICT_VERSIONS
    const AttrRead* kept = kept_read(g, a);
    if (read_holds(kept, PyModule_GetDict(mod))) return Ref::borrow(kept->value);
#endif
    Ref owner = global(mod, g);
    if (!owner) return owner;
    return owner_attr(mod, g, owner.get(), a);
}

// `subs_expr.<enum>.<member>`.
Ref kind_member(PyObject* mod, NameId enum_name, NameId member) {
    Ref e = global_attr(mod, N_subs_expr, enum_name);
    if (!e) return e;
    return attr(e.get(), member);
}

// isinstance(obj, <global>.<cls>): 1, 0 or -1 on error.
int is_instance_of(PyObject* mod, PyObject* obj, NameId g, NameId cls) {
    Ref c = global_attr(mod, g, cls);
    if (!c) return -1;
    return kvx::is_instance(obj, c.get());
}

// Calls `f` with the positional arguments `pos` and the keyword arguments `kw`.
Ref call(PyObject* f, std::initializer_list<PyObject*> pos,
         std::initializer_list<std::pair<NameId, PyObject*>> kw = {}) {
    PyObject* args[8];
    size_t n = 0;
    for (PyObject* p : pos) args[n++] = p;
    Ref kwnames;
    if (kw.size()) {
        kwnames = Ref::steal(PyTuple_New((Py_ssize_t)kw.size()));
        if (!kwnames) return Ref();
        Py_ssize_t k = 0;
        for (const auto& item : kw) {
            PyTuple_SET_ITEM(kwnames.get(), k++, kvx::newref(nm(item.first)));
            args[n++] = item.second;
        }
    }
    return Ref::steal(PyObject_Vectorcall(f, args, pos.size(), kwnames.get()));
}

// Attaches `caught` as the context of the error now set (unless it has one),
// as the interpreter does for an error raised while another is handled.
void add_context(Ref caught) {
    Ref err = kvx::fetch_error();
    if (!err) return;
    if (caught && err.get() != caught.get()) {
        Ref ctx = Ref::steal(PyException_GetContext(err.get()));
        if (!ctx) PyException_SetContext(err.get(), caught.release());
    }
    kvx::restore_error(std::move(err));
}

// Raises SubstituteError(message); message is a new reference or null.
PyObject* raise_substitute(PyObject* mod, Ref message) {
    if (!message) return nullptr;
    Ref se = global(mod, N_SubstituteError);
    if (!se) return nullptr;
    PyErr_SetObject(se.get(), message.get());
    return nullptr;
}

// Takes a child's result pair apart: exactly two items, the second exactly a
// dict or None.
bool unpack_pair(PyObject* res, Ref& first, Ref& second) {
    Ref a, b;
    if (PyTuple_CheckExact(res) || PyList_CheckExact(res)) {
        Py_ssize_t n = PySequence_Fast_GET_SIZE(res);
        if (n != 2) {
            if (n > 2)
                kvx::raise_too_many_values(2);
            else
                kvx::raise_need_more_values(n);
            return false;
        }
        a = Ref::borrow(PySequence_Fast_GET_ITEM(res, 0));
        b = Ref::borrow(PySequence_Fast_GET_ITEM(res, 1));
    } else {
        Ref it = Ref::steal(PyObject_GetIter(res));
        if (!it) return false;
        Ref items[2];
        for (Py_ssize_t i = 0; i < 2; ++i) {
            items[i] = Ref::steal(PyIter_Next(it.get()));
            if (!items[i]) {
                if (!PyErr_Occurred()) kvx::raise_need_more_values(i);
                return false;
            }
        }
        Ref extra = Ref::steal(PyIter_Next(it.get()));
        if (extra) {
            kvx::raise_too_many_values(2);
            return false;
        }
        if (PyErr_Occurred()) return false;
        a = std::move(items[0]);
        b = std::move(items[1]);
    }
    if (b.get() != Py_None && !PyDict_CheckExact(b.get())) {
        kvx::raise_expected("dict", b.get());
        return false;
    }
    first = std::move(a);
    second = std::move(b);
    return true;
}

// ---------------------------------------------------------------------------
// Dispatch past the tables' Python frames
// ---------------------------------------------------------------------------
// A table's wrapper runs two Python frames and a weak-key look-up per node
// before it calls the rule. For a node of exactly a class registered at exec,
// the rule it picks is read from its registry instead, while nothing could
// make the call differ: the module's global is still the table made at exec,
// the wrapper and its `dispatch` run the code they ran then, no ABC made it
// consult the ABC cache token, the registry maps the class to the rule exec
// registered (read for the class once its dict version has moved), the node's
// `__class__` is its type, and no trace or profile function would see the
// frames. Anything else calls the table. (The table's weak-key cache is its
// own: `register` clears it.) Each instance of the module keeps its own state.
constexpr int kRuleCount = 14;
// A rule's body: the node and the element map it was given.
using RuleFn = PyObject* (*)(PyObject* mod, PyObject* expr, Ref map);
constexpr int kMaxTableClasses = 24;

struct DispatchTable {
    // Held references, released with the module.
    PyObject* wrapper;       // the table exec made
    PyObject* wrapper_code;  // its code then
    PyObject* pick;          // the `dispatch` it calls
    PyObject* pick_code;     // that one's code then
    PyObject* token_cell;    // dispatch's cell `cache_token`
    PyObject* registry;      // dispatch's registry dict
    PyObject* entry;         // the entry exec bound
    PyObject* classes[kMaxTableClasses];       // registered by exec
    PyObject* rule_objects[kMaxTableClasses];  // their rules as registered
    RuleFn rules[kMaxTableClasses];            // those rules' bodies
    int count;
    uint64_t registry_version;  // the registry's version after exec's registrations
};

// A node class the rules call with keywords, as exec found it in the node
// namespace: the namespace's own native class, whose __init__ takes every
// argument by position as well, in the order the rules pass them.
struct NativeClass {
    PyObject* cls;  // held
    newfunc new_;
    initproc init;
};
constexpr NameId kKeywordClasses[] = {N_ArrayLength, N_Element, N_MultipleOperator, N_DyadicOperator,
                                      N_FoldOperator, N_ConstraintCondition,
                                      N_OtherConstraintCondition, N_ConditionOperator};
constexpr int kKeywordClassCount = sizeof(kKeywordClasses) / sizeof(kKeywordClasses[0]);

struct LoweringState {
    DispatchTable tables[2];  // the expression table, the condition table
    NativeClass natives[kKeywordClassCount];
};

LoweringState* state_of(PyObject* mod) { return static_cast<LoweringState*>(PyModule_GetState(mod)); }

// Calls the node class `cls`, just read as subs_expr.<name>, with `pos` and
// the keywords `kw`. Where `cls` is the native class exec found under that
// name, with the __new__ and __init__ it had then and the plain metaclass,
// the keywords go by position: that __init__ reads them alike, and no dict
// of keywords is made.
Ref construct(PyObject* mod, NameId name, PyObject* cls, std::initializer_list<PyObject*> pos,
              std::initializer_list<std::pair<NameId, PyObject*>> kw) {
    const LoweringState* st = state_of(mod);
    for (int k = 0; k < kKeywordClassCount; ++k) {
        if (kKeywordClasses[k] != name) continue;
        const NativeClass& native = st->natives[k];
        PyTypeObject* tp = reinterpret_cast<PyTypeObject*>(cls);
        if (cls != native.cls || Py_TYPE(cls) != &PyType_Type || tp->tp_new != native.new_ ||
            tp->tp_init != native.init)
            break;
        PyObject* args[8];
        size_t n = 0;
        for (PyObject* p : pos) args[n++] = p;
        for (const auto& item : kw) args[n++] = item.second;
        return Ref::steal(PyObject_Vectorcall(cls, args, n, nullptr));
    }
    return call(cls, pos, kw);
}

PyObject* run_entry(PyObject* mod, int table, PyObject* expr, PyObject* el_map);

// Lowers `child` through the public entry `entry` (a module global) with the
// current element map; `node` receives the lowered node and `map` the map the
// entry handed back.
bool lower(PyObject* mod, NameId entry, PyObject* child, Ref& map, Ref& node) {
    Ref f = global(mod, entry);
    if (!f) return false;
    Ref res;
    const DispatchTable& t = state_of(mod)->tables[entry == N_convert_to_substitutable ? 0 : 1];
    if (f.get() == t.entry && PyDict_CheckExact(map.get())) {
        // The entry this module bound, run as calling it would run it: one
        // level entered, as a call of a module function enters it.
        if (Py_EnterRecursiveCall(" while calling a Python object")) return false;
        res = Ref::steal(run_entry(mod, entry == N_convert_to_substitutable ? 0 : 1, child, map.get()));
        Py_LeaveRecursiveCall();
    } else {
        res = call(f.get(), {child, map.get()});
    }
    if (!res) return false;
    return unpack_pair(res.get(), node, map);
}

// Reads `expr.<attribute>` and lowers it as an expression.
bool lower_attr(PyObject* mod, PyObject* expr, NameId attribute, Ref& map, Ref& node) {
    Ref child = attr(expr, attribute);
    if (!child) return false;
    return lower(mod, N_convert_to_substitutable, child.get(), map, node);
}

// Lowers every item of the iterable `expr.<attribute>`, in order, through
// `entry`; the lowered nodes go to a new list.
Ref lower_items(PyObject* mod, PyObject* expr, NameId attribute, NameId entry, Ref& map) {
    Ref items = attr(expr, attribute);
    if (!items) return Ref();
    Ref it = Ref::steal(PyObject_GetIter(items.get()));
    if (!it) return Ref();
    Ref out = Ref::steal(PyList_New(0));
    if (!out) return Ref();
    while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
        Ref node;
        if (!lower(mod, entry, item.get(), map, node)) return Ref();
        if (PyList_Append(out.get(), node.get()) < 0) return Ref();
    }
    if (PyErr_Occurred()) return Ref();
    return out;
}

Ref new_pair(PyObject* node, PyObject* map) { return Ref::steal(PyTuple_Pack(2, node, map)); }

// A local declared as `expected` (exactly `tp`, or None); else
// "Expected %s, got %.200s".
bool check_declared(PyObject* value, PyTypeObject* tp, const char* expected) {
    if (value == Py_None || Py_TYPE(value) == tp) return true;
    return kvx::raise_expected(expected, value);
}

// "Cannot convert <class> to substitutable expression." (or "condition.").
Ref cannot_convert_text(PyObject* expr, const char* what) {
    Ref cls_text = Ref::steal(PyObject_Str((PyObject*)Py_TYPE(expr)));
    if (!cls_text) return Ref();
    return Ref::steal(PyUnicode_FromFormat("Cannot convert %U to substitutable %s.", cls_text.get(), what));
}

// The kind of a node: the member of the first case whose modeling-library
// class `expr` is an instance of. `swapped` (optional) receives that case's
// flag. A class matching no case (only a rule registered by hand for a foreign
// class) fails like a node without rule.
struct KindCase {
    NameId cls;
    NameId member;
    bool swap;
};

Ref pick_kind(PyObject* mod, PyObject* expr, NameId enum_name, std::initializer_list<KindCase> cases,
              const char* what, bool* swapped = nullptr) {
    for (const KindCase& c : cases) {
        int r = is_instance_of(mod, expr, N_kvx, c.cls);
        if (r < 0) return Ref();
        if (r) {
            if (swapped) *swapped = c.swap;
            return kind_member(mod, enum_name, c.member);
        }
    }
    raise_substitute(mod, cannot_convert_text(expr, what));
    return Ref();
}

// ---------------------------------------------------------------------------
// Argument parsing of the entries and rules
// ---------------------------------------------------------------------------
const char* const kExprParams[] = {"expr", "el_map", nullptr};
const char* const kCondParams[] = {"condition", "el_map", nullptr};

// (expr, el_map) or (condition, el_map), both required; el_map exactly a dict.
bool parse_node_map(const char* fname, const char* const* names, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames, PyObject** node, PyObject** el_map) {
    kvx::Params p{fname, names, 2, 2, 0};
    PyObject* out[2];
    if (!kvx::parse_args(p, args, nargs, kwnames, out)) return false;
    if (!kvx::check_arg_exact(out[1], &PyDict_Type, "el_map")) return false;
    *node = out[0];
    *el_map = out[1];
    return true;
}

// A rule as the dispatch tables hold it: a module function taking (expr,
// el_map) or (condition, el_map).
template <RuleFn rule, const char* const* names>
PyObject* rule_function(PyObject* mod, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject *expr, *el_map;
    if (!parse_node_map("_", names, args, nargs, kwnames, &expr, &el_map)) return nullptr;
    return rule(mod, expr, Ref::borrow(el_map));
}

// ---------------------------------------------------------------------------
// is_scalar and the entries
// ---------------------------------------------------------------------------
PyObject* is_scalar(PyObject* mod, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"expr", nullptr};
    kvx::Params p{"is_scalar", names, 1, 1, 0};
    PyObject* expr;
    if (!kvx::parse_args(p, args, nargs, kwnames, &expr)) return nullptr;
    // The classes are taken from the modeling library at every call.
    static const NameId kinds[] = {N_Element, N_BinaryVar, N_IntegerVar, N_Subscript, N_Placeholder};
    Ref kvx_mod = global(mod, N_kvx);
    if (!kvx_mod) return nullptr;
    Ref classes[5];
    for (int i = 0; i < 5; ++i) {
        classes[i] = owner_attr(mod, N_kvx, kvx_mod.get(), kinds[i]);
        if (!classes[i]) return nullptr;
    }
    // isinstance(expr, <the five as a tuple>), tested as the interpreter
    // tests a tuple: one level entered, the classes in order.
    if (Py_EnterRecursiveCall(" in __instancecheck__")) return nullptr;
    int inst = 0;
    for (const Ref& cls : classes) {
        inst = kvx::is_instance(expr, cls.get());
        if (inst != 0) break;
    }
    Py_LeaveRecursiveCall();
    if (inst < 0) return nullptr;
    if (!inst) Py_RETURN_TRUE;
    Ref ndim = attr(expr, N_ndim);
    if (!ndim) return nullptr;
    Ref zero = Ref::steal(PyLong_FromLong(0));
    if (!zero) return nullptr;
    Ref eq = Ref::steal(PyObject_RichCompare(ndim.get(), zero.get(), Py_EQ));
    if (!eq) return nullptr;
    int truth = PyObject_IsTrue(eq.get());
    if (truth < 0) return nullptr;
    return PyBool_FromLong(truth);
}

// The rule the table `t` would call for `expr` when `f`, the module's
// global, is called with it, where that is known without calling it (see
// DispatchTable); null otherwise.
RuleFn known_rule(const DispatchTable& t, PyObject* f, PyObject* expr) {
#ifdef KVX_DICT_VERSIONS
    if (f != t.wrapper || PyFunction_GET_CODE(f) != t.wrapper_code ||
        PyFunction_GET_CODE(t.pick) != t.pick_code || PyCell_GET(t.token_cell) != Py_None)
        return nullptr;
    PyTypeObject* tp = Py_TYPE(expr);
    RuleFn rule = nullptr;
    for (int k = 0; k < t.count; ++k) {
        if (t.classes[k] != (PyObject*)tp) continue;
        // A registry changed since exec is read for the class (its metaclass
        // is `type`: the look-up hashes it by address and runs no code).
        if (kvx::dict_version(t.registry) == t.registry_version) {
            rule = t.rules[k];
        } else {
            PyObject* held = PyDict_GetItemWithError(t.registry, t.classes[k]);
            if (held == t.rule_objects[k]) rule = t.rules[k];
            if (!held && PyErr_Occurred()) PyErr_Clear();
        }
        break;
    }
    // The wrapper dispatches on expr.__class__.
    if (!rule || !kvx::class_is_type(tp)) return nullptr;
    PyThreadState* ts = PyThreadState_Get();
    if (ts->c_tracefunc || ts->c_profilefunc) return nullptr;
    return rule;
#else
    (void)t, (void)f, (void)expr;
    return nullptr;
#endif
}

// Levels the table's call enters while it picks the rule: the wrapper's
// frame, `dispatch`'s, the weak-key dict's look-up, and there the comparison
// of two weak references, which compares their referents.
constexpr int kDispatchLevels = 5;

// The table's call: `f(expr, el_map)`, where `f` is the module's global.
Ref dispatch(PyObject* mod, const DispatchTable& t, PyObject* f, PyObject* expr, PyObject* el_map) {
    RuleFn rule = known_rule(t, f, expr);
    if (rule && kvx::headroom(kDispatchLevels)) {
        // The wrapper's frame and its call of the rule stay entered while the
        // rule runs, as they would; the headroom says both are there.
        if (Py_EnterRecursiveCall("") == 0) {
            if (Py_EnterRecursiveCall(" while calling a Python object") == 0) {
                Ref res = Ref::steal(rule(mod, expr, Ref::borrow(el_map)));
                Py_LeaveRecursiveCall();
                Py_LeaveRecursiveCall();
                return res;
            }
            Py_LeaveRecursiveCall();
        }
        PyErr_Clear();
    }
    return call(f, {expr, el_map});
}

// Both entries, once their arguments are parsed: dispatch, check the
// result's type and put the node's text in front of a SubstituteError.
PyObject* run_entry(PyObject* mod, int table, PyObject* expr, PyObject* el_map) {
    // The recursion through the dispatch tables is counted by the interpreter
    // (its frames); the C stack it uses on the way is checked here.
    if (!kvx::check_stack(" while lowering an expression")) return nullptr;
    Ref res;
    {
        Ref f = global(mod, table == 0 ? N__convert_to_substitutable : N__convert_to_subs_condition);
        if (f) res = dispatch(mod, state_of(mod)->tables[table], f.get(), expr, el_map);
    }
    if (res) {
        if (PyTuple_CheckExact(res.get()) || res.get() == Py_None) return res.release();
        kvx::raise_expected("tuple", res.get());
        res.reset();
    }
    Ref caught = kvx::fetch_error();
    Ref se = global(mod, N_SubstituteError);
    if (!se) {
        add_context(std::move(caught));
        return nullptr;
    }
    if (!PyErr_GivenExceptionMatches(caught.get(), se.get())) {
        kvx::restore_error(std::move(caught));
        return nullptr;
    }
    // The node's text is only formed here, on failure.
    Ref expr_text = Ref::steal(PyObject_Str(expr));
    if (!expr_text) {
        add_context(std::move(caught));
        return nullptr;
    }
    Ref err_text = Ref::steal(PyObject_Str(caught.get()));
    if (!err_text) {
        add_context(std::move(caught));
        return nullptr;
    }
    Ref message = Ref::steal(PyUnicode_FromFormat("%U -> %U", expr_text.get(), err_text.get()));
    if (!message) {
        add_context(std::move(caught));
        return nullptr;
    }
    // Context only, no cause.
    return kvx::raise_chained(se.get(), message.get(), std::move(caught), false);
}


// Both entries: refuse a non-dict el_map, then run_entry.
PyObject* entry(PyObject* mod, const char* fname, int table, PyObject* const* args,
                Py_ssize_t nargs, PyObject* kwnames) {
    PyObject *expr, *el_map;
    if (!parse_node_map(fname, kExprParams, args, nargs, kwnames, &expr, &el_map)) return nullptr;
    return run_entry(mod, table, expr, el_map);
}

PyObject* convert_to_substitutable(PyObject* mod, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
    return entry(mod, "convert_to_substitutable", 0, args, nargs, kwnames);
}

PyObject* convert_to_subs_condition(PyObject* mod, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
    return entry(mod, "convert_to_subs_condition", 1, args, nargs, kwnames);
}

// ---------------------------------------------------------------------------
// Default rules
// ---------------------------------------------------------------------------
PyObject* default_rule(PyObject* mod, const char* fname, const char* what, PyObject* const* args,
                       Py_ssize_t nargs, PyObject* kwnames) {
    PyObject *expr, *el_map;
    if (!parse_node_map(fname, kExprParams, args, nargs, kwnames, &expr, &el_map)) return nullptr;
    return raise_substitute(mod, cannot_convert_text(expr, what));
}

PyObject* default_expr_rule(PyObject* mod, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return default_rule(mod, "_convert_to_substitutable", "expression", args, nargs, kwnames);
}

PyObject* default_cond_rule(PyObject* mod, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return default_rule(mod, "_convert_to_subs_condition", "condition", args, nargs, kwnames);
}

// ---------------------------------------------------------------------------
// Leaf rules
// ---------------------------------------------------------------------------

// kvx.NumberLit -> Number(value)
PyObject* rule_number(PyObject* mod, PyObject* expr, Ref map) {
    Ref cls = global_attr(mod, N_subs_expr, N_Number);
    if (!cls) return nullptr;
    Ref value = attr(expr, N_value);
    if (!value) return nullptr;
    Ref node = call(cls.get(), {value.get()});
    if (!node) return nullptr;
    return new_pair(node.get(), map.get()).release();
}

// kvx.Placeholder -> Placeholder(name, ndim)
PyObject* rule_placeholder(PyObject* mod, PyObject* expr, Ref map) {
    Ref name = attr(expr, N_name);
    if (!name || !check_declared(name.get(), &PyUnicode_Type, "unicode")) return nullptr;
    Ref ndim = attr(expr, N_ndim);
    if (!ndim || !check_declared(ndim.get(), &PyLong_Type, "int")) return nullptr;
    Ref cls = global_attr(mod, N_subs_expr, N_Placeholder);
    if (!cls) return nullptr;
    Ref node = call(cls.get(), {name.get(), ndim.get()});
    if (!node) return nullptr;
    return new_pair(node.get(), map.get()).release();
}

// Whether a lowered node can stand as an array: an instance of Placeholder,
// DecisionVariable or Subscript, tested in this order. 1, 0 or -1.
int is_array_node(PyObject* mod, PyObject* node) {
    static const NameId classes[] = {N_Placeholder, N_DecisionVariable, N_Subscript};
    for (NameId c : classes) {
        int r = is_instance_of(mod, node, N_subs_expr, c);
        if (r != 0) return r;
    }
    return 0;
}

// kvx.ArrayLength -> ArrayLength(array, axis=axis)
PyObject* rule_array_length(PyObject* mod, PyObject* expr, Ref map) {
    Ref array;
    if (!lower_attr(mod, expr, N_array, map, array)) return nullptr;
    int ok = is_array_node(mod, array.get());
    if (ok < 0) return nullptr;
    if (!ok) {
        Ref cls_text = Ref::steal(PyObject_Str((PyObject*)Py_TYPE(array.get())));
        if (!cls_text) return nullptr;
        return raise_substitute(
            mod, Ref::steal(PyUnicode_FromFormat(
                     "Error: %U is not supported as array. Please ask to Tovrin team.", cls_text.get())));
    }
    Ref axis = attr(expr, N_axis);
    if (!axis || !check_declared(axis.get(), &PyLong_Type, "int")) return nullptr;
    Ref cls = global_attr(mod, N_subs_expr, N_ArrayLength);
    if (!cls) return nullptr;
    Ref node = construct(mod, N_ArrayLength, cls.get(), {array.get()}, {{N_axis, axis.get()}});
    if (!node) return nullptr;
    return new_pair(node.get(), map.get()).release();
}

// kvx.BinaryVar, kvx.IntegerVar -> DecisionVariable.create_binaryvar / create_intvar
PyObject* rule_decision_variable(PyObject* mod, PyObject* expr, Ref map) {
    Ref name = attr(expr, N_name);
    if (!name || !check_declared(name.get(), &PyUnicode_Type, "unicode")) return nullptr;
    Ref shape_list = lower_items(mod, expr, N_shape, N_convert_to_substitutable, map);
    if (!shape_list) return nullptr;
    int binary = is_instance_of(mod, expr, N_kvx, N_BinaryVar);
    if (binary < 0) return nullptr;
    Ref node;
    if (binary) {
        Ref factory = global_attr(mod, N_subs_expr, N_DecisionVariable);
        if (factory) factory = attr(factory.get(), N_create_binaryvar);
        if (!factory) return nullptr;
        Ref shape = Ref::steal(PyList_AsTuple(shape_list.get()));
        if (!shape) return nullptr;
        node = call(factory.get(), {name.get(), shape.get()});
    } else {
        Ref lower, upper;
        if (!lower_attr(mod, expr, N_lower_bound, map, lower)) return nullptr;
        if (!lower_attr(mod, expr, N_upper_bound, map, upper)) return nullptr;
        Ref factory = global_attr(mod, N_subs_expr, N_DecisionVariable);
        if (factory) factory = attr(factory.get(), N_create_intvar);
        if (!factory) return nullptr;
        Ref shape = Ref::steal(PyList_AsTuple(shape_list.get()));
        if (!shape) return nullptr;
        node = call(factory.get(), {name.get(), shape.get()},
                    {{N_lower, lower.get()}, {N_upper, upper.get()}});
    }
    if (!node) return nullptr;
    return new_pair(node.get(), map.get()).release();
}

// kvx.Subscript -> Subscript(variable, subscripts); a variable that lowers to a
// Subscript is merged: its subscripts come first.
PyObject* rule_subscript(PyObject* mod, PyObject* expr, Ref map) {
    Ref subscripts = lower_items(mod, expr, N_subscripts, N_convert_to_substitutable, map);
    if (!subscripts) return nullptr;
    Ref variable;
    if (!lower_attr(mod, expr, N_variable, map, variable)) return nullptr;
    int ok = is_array_node(mod, variable.get());
    if (ok < 0) return nullptr;
    if (!ok) {
        Ref short_name = kvx::short_type_name(Py_TYPE(variable.get()));
        if (!short_name) return nullptr;
        Ref text = Ref::steal(PyObject_Str(short_name.get()));
        if (!text) return nullptr;
        return raise_substitute(
            mod, Ref::steal(PyUnicode_FromFormat(
                     "Error: `%U` is not supported as variable of `Subscript`. Please ask to Tovrin team.",
                     text.get())));
    }
    Ref cls = global_attr(mod, N_subs_expr, N_Subscript);
    if (!cls) return nullptr;
    int nested = kvx::is_instance(variable.get(), cls.get());
    if (nested < 0) return nullptr;
    Ref node;
    if (nested) {
        Ref inner_variable = attr(variable.get(), N_variable);
        if (!inner_variable) return nullptr;
        Ref inner_subscripts = attr(variable.get(), N_subscripts);
        if (!inner_subscripts) return nullptr;
        Ref merged = Ref::steal(PyNumber_Add(inner_subscripts.get(), subscripts.get()));
        if (!merged) return nullptr;
        node = call(cls.get(), {inner_variable.get(), merged.get()});
    } else {
        node = call(cls.get(), {variable.get(), subscripts.get()});
    }
    if (!node) return nullptr;
    return new_pair(node.get(), map.get()).release();
}

// ---------------------------------------------------------------------------
// Element rule
// ---------------------------------------------------------------------------

// Element(name, start=start, end=end)
Ref new_element(PyObject* mod, PyObject* name, PyObject* start, PyObject* end) {
    Ref cls = global_attr(mod, N_subs_expr, N_Element);
    if (!cls) return cls;
    return construct(mod, N_Element, cls.get(), {name}, {{N_start, start}, {N_end, end}});
}

// Number(0)
Ref new_zero(PyObject* mod) {
    Ref cls = global_attr(mod, N_subs_expr, N_Number);
    if (!cls) return cls;
    Ref zero = Ref::steal(PyLong_FromLong(0));
    if (!zero) return zero;
    return call(cls.get(), {zero.get()});
}

// kvx.Element -> Element over a range or up to a scalar bound; an element over
// an array becomes the array subscripted by its Element.
PyObject* rule_element(PyObject* mod, PyObject* expr, Ref map) {
    Ref name = attr(expr, N_name);
    if (!name) return nullptr;
    Ref belong_to = attr(expr, N_belong_to);
    if (!belong_to) return nullptr;

    int is_range = is_instance_of(mod, belong_to.get(), N_kvx, N_Range);
    if (is_range < 0) return nullptr;
    if (is_range) {
        Ref start, end;
        if (!lower_attr(mod, belong_to.get(), N_start, map, start)) return nullptr;
        if (!lower_attr(mod, belong_to.get(), N_end, map, end)) return nullptr;
        Ref element = new_element(mod, name.get(), start.get(), end.get());
        if (!element) return nullptr;
        if (PyObject_SetItem(map.get(), name.get(), element.get()) < 0) return nullptr;
        return new_pair(element.get(), map.get()).release();
    }

    Ref scalar_fn = global(mod, N_is_scalar);
    if (!scalar_fn) return nullptr;
    Ref scalar_res = call(scalar_fn.get(), {belong_to.get()});
    if (!scalar_res) return nullptr;
    int scalar = PyObject_IsTrue(scalar_res.get());
    if (scalar < 0) return nullptr;
    if (scalar) {
        Ref start = new_zero(mod);
        if (!start) return nullptr;
        Ref end;
        if (!lower(mod, N_convert_to_substitutable, belong_to.get(), map, end)) return nullptr;
        Ref element = new_element(mod, name.get(), start.get(), end.get());
        if (!element) return nullptr;
        if (PyObject_SetItem(map.get(), name.get(), element.get()) < 0) return nullptr;
        return new_pair(element.get(), map.get()).release();
    }

    // Over an array: the element runs along the array's first axis.
    Ref array;
    if (!lower(mod, N_convert_to_substitutable, belong_to.get(), map, array)) return nullptr;
    int ok = is_instance_of(mod, array.get(), N_subs_expr, N_Placeholder);
    if (ok == 0) ok = is_instance_of(mod, array.get(), N_subs_expr, N_Subscript);
    if (ok < 0) return nullptr;
    if (!ok) {
        return raise_substitute(
            mod, Ref::steal(PyUnicode_FromString(
                     "Error in Algebric expression conversion. Please check expression or ask to Tovrin team.")));
    }
    int present = PySequence_Contains(map.get(), name.get());
    if (present < 0) return nullptr;
    Ref element;
    if (present) {
        element = Ref::steal(PyObject_GetItem(map.get(), name.get()));
        if (!element) return nullptr;
    } else {
        Ref length_cls = global_attr(mod, N_subs_expr, N_ArrayLength);
        if (!length_cls) return nullptr;
        Ref zero_axis = Ref::steal(PyLong_FromLong(0));
        if (!zero_axis) return nullptr;
        Ref length = construct(mod, N_ArrayLength, length_cls.get(), {array.get()}, {{N_axis, zero_axis.get()}});
        if (!length) return nullptr;
        Ref start = new_zero(mod);
        if (!start) return nullptr;
        element = new_element(mod, name.get(), start.get(), length.get());
        if (!element) return nullptr;
        if (PyObject_SetItem(map.get(), name.get(), element.get()) < 0) return nullptr;
    }
    Ref node = Ref::steal(PyObject_GetItem(array.get(), element.get()));
    if (!node) return nullptr;
    return new_pair(node.get(), map.get()).release();
}

// ---------------------------------------------------------------------------
// Operator rules
// ---------------------------------------------------------------------------

// kvx.AddOp, kvx.MulOp, kvx.MaxOp, kvx.MinOp -> MultipleOperator(operands, kind=kind)
PyObject* rule_multiple(PyObject* mod, PyObject* expr, Ref map) {
    Ref operands = lower_items(mod, expr, N_terms, N_convert_to_substitutable, map);
    if (!operands) return nullptr;
    Ref kind = pick_kind(mod, expr, N_MultipleOpeKind,
                         {{N_AddOp, N_ADD, false}, {N_MulOp, N_MUL, false},
                          {N_MaxOp, N_MAX, false}, {N_MinOp, N_MIN, false}},
                         "expression");
    if (!kind) return nullptr;
    Ref cls = global_attr(mod, N_subs_expr, N_MultipleOperator);
    if (!cls) return nullptr;
    Ref node = construct(mod, N_MultipleOperator, cls.get(), {operands.get()}, {{N_kind, kind.get()}});
    if (!node) return nullptr;
    return new_pair(node.get(), map.get()).release();
}

// kvx.LnOp ... kvx.AbsOp -> MonadicOperator(operand, kind)
PyObject* rule_monadic(PyObject* mod, PyObject* expr, Ref map) {
    Ref operand;
    if (!lower_attr(mod, expr, N_operand, map, operand)) return nullptr;
    Ref kind = pick_kind(mod, expr, N_MonadicOpeKind,
                         {{N_LnOp, N_LN, false}, {N_Log2Op, N_LOG2, false},
                          {N_Log10Op, N_LOG10, false}, {N_CeilOp, N_CEIL, false},
                          {N_FloorOp, N_FLOOR, false}, {N_AbsOp, N_ABS, false}},
                         "expression");
    if (!kind) return nullptr;
    Ref cls = global_attr(mod, N_subs_expr, N_MonadicOperator);
    if (!cls) return nullptr;
    Ref node = call(cls.get(), {operand.get(), kind.get()});
    if (!node) return nullptr;
    return new_pair(node.get(), map.get()).release();
}

// kvx.ModOp (left, right), kvx.PowOp (base, exponent) -> DyadicOperator(l, r, kind=kind)
PyObject* rule_dyadic(PyObject* mod, PyObject* expr, Ref map) {
    int is_mod = is_instance_of(mod, expr, N_kvx, N_ModOp);
    if (is_mod < 0) return nullptr;
    int is_pow = 0;
    if (!is_mod) {
        is_pow = is_instance_of(mod, expr, N_kvx, N_PowOp);
        if (is_pow < 0) return nullptr;
        if (!is_pow) return raise_substitute(mod, cannot_convert_text(expr, "expression"));
    }
    Ref left, right;
    if (!lower_attr(mod, expr, is_mod ? N_left : N_base, map, left)) return nullptr;
    if (!lower_attr(mod, expr, is_mod ? N_right : N_exponent, map, right)) return nullptr;
    Ref kind = kind_member(mod, N_DyadicOpeKind, is_mod ? N_MOD : N_POW);
    if (!kind) return nullptr;
    Ref cls = global_attr(mod, N_subs_expr, N_DyadicOperator);
    if (!cls) return nullptr;
    Ref node = construct(mod, N_DyadicOperator, cls.get(), {left.get(), right.get()}, {{N_kind, kind.get()}});
    if (!node) return nullptr;
    return new_pair(node.get(), map.get()).release();
}

// kvx.SumOp, kvx.ProdOp -> FoldOperator(index=..., condition=..., operand=..., kind=...)
PyObject* rule_fold(PyObject* mod, PyObject* expr, Ref map) {
    {
        // Lowering the index enters its Element into the map (or finds it there);
        // the node it yields is not needed.
        Ref dropped;
        if (!lower_attr(mod, expr, N_index, map, dropped)) return nullptr;
    }
    Ref index_node = attr(expr, N_index);
    if (!index_node) return nullptr;
    Ref index_name = attr(index_node.get(), N_name);
    if (!index_name) return nullptr;
    Ref index = Ref::steal(PyObject_GetItem(map.get(), index_name.get()));
    if (!index) return nullptr;
    int is_element = is_instance_of(mod, index.get(), N_subs_expr, N_Element);
    if (is_element < 0) return nullptr;
    if (!is_element) {
        Ref short_name = kvx::short_type_name(Py_TYPE(index.get()));
        if (!short_name) return nullptr;
        Ref text = Ref::steal(PyObject_Str(short_name.get()));
        if (!text) return nullptr;
        return raise_substitute(
            mod, Ref::steal(PyUnicode_FromFormat(
                     "Error: %U is not supported as index. Please ask to Tovrin team.", text.get())));
    }
    Ref operand;
    if (!lower_attr(mod, expr, N_operand, map, operand)) return nullptr;
    Ref condition_node = attr(expr, N_condition);
    if (!condition_node) return nullptr;
    Ref condition;
    if (!lower(mod, N_convert_to_subs_condition, condition_node.get(), map, condition)) return nullptr;
    Ref kind = pick_kind(mod, expr, N_FoldOpeKind,
                         {{N_SumOp, N_SUM, false}, {N_ProdOp, N_PROD, false}}, "expression");
    if (!kind) return nullptr;
    Ref cls = global_attr(mod, N_subs_expr, N_FoldOperator);
    if (!cls) return nullptr;
    Ref node = construct(mod, N_FoldOperator, cls.get(), {},
                    {{N_index, index.get()},
                     {N_condition, condition.get()},
                     {N_operand, operand.get()},
                     {N_kind, kind.get()}});
    if (!node) return nullptr;
    return new_pair(node.get(), map.get()).release();
}

// ---------------------------------------------------------------------------
// Condition rules
// ---------------------------------------------------------------------------

// None (a missing condition) -> TrueCondition()
PyObject* rule_true(PyObject* mod, PyObject* expr, Ref map) {
    (void)expr;
    Ref cls = global_attr(mod, N_subs_expr, N_TrueCondition);
    if (!cls) return nullptr;
    Ref node = call(cls.get(), {});
    if (!node) return nullptr;
    return new_pair(node.get(), map.get()).release();
}

// Both sides lowered (left first), then the kind; the third class of each rule
// (>= and >) exchanges the sides.
PyObject* comparison(PyObject* mod, PyObject* expr, Ref map, NameId node_cls, NameId enum_name,
                     std::initializer_list<KindCase> cases) {
    Ref left, right;
    if (!lower_attr(mod, expr, N_left, map, left)) return nullptr;
    if (!lower_attr(mod, expr, N_right, map, right)) return nullptr;
    bool swap = false;
    Ref kind = pick_kind(mod, expr, enum_name, cases, "condition", &swap);
    if (!kind) return nullptr;
    if (swap) std::swap(left, right);
    Ref cls = global_attr(mod, N_subs_expr, node_cls);
    if (!cls) return nullptr;
    Ref node = construct(mod, node_cls, cls.get(), {left.get(), right.get()}, {{N_kind, kind.get()}});
    if (!node) return nullptr;
    return new_pair(node.get(), map.get()).release();
}

// kvx.EqualOp, kvx.LessThanEqualOp, kvx.GreaterThanEqualOp -> ConstraintCondition
PyObject* rule_constraint(PyObject* mod, PyObject* expr, Ref map) {
    return comparison(mod, expr, std::move(map), N_ConstraintCondition, N_ConstraintKind,
                      {{N_EqualOp, N_EQUAL, false},
                       {N_LessThanEqualOp, N_LESSTHANEQUAL, false},
                       {N_GreaterThanEqualOp, N_LESSTHANEQUAL, true}});
}

// kvx.NotEqualOp, kvx.LessThanOp, kvx.GreaterThanOp -> OtherConstraintCondition
PyObject* rule_other_constraint(PyObject* mod, PyObject* expr, Ref map) {
    return comparison(mod, expr, std::move(map), N_OtherConstraintCondition, N_OtherConstraintKind,
                      {{N_NotEqualOp, N_NOTEQUAL, false},
                       {N_LessThanOp, N_LESSTHAN, false},
                       {N_GreaterThanOp, N_LESSTHAN, true}});
}

// kvx.AndOp, kvx.OrOp, kvx.XorOp -> ConditionOperator(terms, kind=kind)
PyObject* rule_condition_operator(PyObject* mod, PyObject* expr, Ref map) {
    Ref terms = lower_items(mod, expr, N_terms, N_convert_to_subs_condition, map);
    if (!terms) return nullptr;
    Ref kind = pick_kind(mod, expr, N_ConditionOperatorKind,
                         {{N_AndOp, N_AND, false}, {N_OrOp, N_OR, false}, {N_XorOp, N_XOR, false}},
                         "condition");
    if (!kind) return nullptr;
    Ref cls = global_attr(mod, N_subs_expr, N_ConditionOperator);
    if (!cls) return nullptr;
    Ref node = construct(mod, N_ConditionOperator, cls.get(), {terms.get()}, {{N_kind, kind.get()}});
    if (!node) return nullptr;
    return new_pair(node.get(), map.get()).release();
}

// ---------------------------------------------------------------------------
// Function objects
// ---------------------------------------------------------------------------
#define KVX_FLAGS (METH_FASTCALL | METH_KEYWORDS)

PyMethodDef def_is_scalar = {
    "is_scalar", KVX_FASTCALL(is_scalar), KVX_FLAGS,
    "is_scalar($module, /, expr)\n--\n\n"
    "Whether a modeling-library node has no dimensions: an element, binary or\n"
    "integer variable, subscript or placeholder when its ndim is 0; every other\n"
    "object always."};
PyMethodDef def_convert_to_substitutable = {
    "convert_to_substitutable", KVX_FASTCALL(convert_to_substitutable), KVX_FLAGS,
    "convert_to_substitutable($module, /, expr, el_map)\n--\n\n"
    "Lowers a modeling-library expression; returns (SubstitutableExpr, el_map)."};
PyMethodDef def_convert_to_subs_condition = {
    "convert_to_subs_condition", KVX_FASTCALL(convert_to_subs_condition), KVX_FLAGS,
    "convert_to_subs_condition($module, /, expr, el_map)\n--\n\n"
    "Lowers a modeling-library condition (None: always true); returns\n"
    "(SubstitutableCondition, el_map)."};
PyMethodDef def_default_expr = {"_convert_to_substitutable", KVX_FASTCALL(default_expr_rule), KVX_FLAGS,
                                "_convert_to_substitutable($module, /, expr, el_map)\n--\n\n"
                                "Expression dispatch table."};
PyMethodDef def_default_cond = {"_convert_to_subs_condition", KVX_FASTCALL(default_cond_rule), KVX_FLAGS,
                                "_convert_to_subs_condition($module, /, expr, el_map)\n--\n\n"
                                "Condition dispatch table."};

#define KVX_RULE_DEF(fn, names, params) \
    PyMethodDef{"_", KVX_FASTCALL((rule_function<fn, names>)), KVX_FLAGS, "_($module, /, " params ")\n--\n\n"}

PyMethodDef def_rules[] = {
    KVX_RULE_DEF(rule_number, kExprParams, "expr, el_map"),
    KVX_RULE_DEF(rule_element, kExprParams, "expr, el_map"),
    KVX_RULE_DEF(rule_multiple, kExprParams, "expr, el_map"),
    KVX_RULE_DEF(rule_monadic, kExprParams, "expr, el_map"),
    KVX_RULE_DEF(rule_dyadic, kExprParams, "expr, el_map"),
    KVX_RULE_DEF(rule_fold, kExprParams, "expr, el_map"),
    KVX_RULE_DEF(rule_subscript, kExprParams, "expr, el_map"),
    KVX_RULE_DEF(rule_placeholder, kExprParams, "expr, el_map"),
    KVX_RULE_DEF(rule_array_length, kExprParams, "expr, el_map"),
    KVX_RULE_DEF(rule_decision_variable, kExprParams, "expr, el_map"),
    KVX_RULE_DEF(rule_true, kCondParams, "condition, el_map"),
    KVX_RULE_DEF(rule_constraint, kCondParams, "condition, el_map"),
    KVX_RULE_DEF(rule_other_constraint, kCondParams, "condition, el_map"),
    KVX_RULE_DEF(rule_condition_operator, kCondParams, "condition, el_map"),
};
// The rules' bodies, in the order of def_rules.
const RuleFn kRuleFns[] = {
    rule_number, rule_element, rule_multiple, rule_monadic, rule_dyadic, rule_fold, rule_subscript,
    rule_placeholder, rule_array_length, rule_decision_variable, rule_true, rule_constraint,
    rule_other_constraint, rule_condition_operator,
};
static_assert(sizeof(kRuleFns) / sizeof(kRuleFns[0]) == kRuleCount, "one body per rule");

// The registration table, in the order of registration. kNone stands for the
// class of None.
constexpr int kNone = -1;
struct Row {
    bool condition_table;
    int count;
    int classes[6];
};
const Row kRows[] = {
    {false, 1, {N_NumberLit}},
    {false, 1, {N_Element}},
    {false, 4, {N_MinOp, N_MaxOp, N_MulOp, N_AddOp}},
    {false, 6, {N_AbsOp, N_FloorOp, N_CeilOp, N_Log10Op, N_Log2Op, N_LnOp}},
    {false, 2, {N_PowOp, N_ModOp}},
    {false, 2, {N_ProdOp, N_SumOp}},
    {false, 1, {N_Subscript}},
    {false, 1, {N_Placeholder}},
    {false, 1, {N_ArrayLength}},
    {false, 2, {N_IntegerVar, N_BinaryVar}},
    {true, 1, {kNone}},
    {true, 3, {N_GreaterThanEqualOp, N_LessThanEqualOp, N_EqualOp}},
    {true, 3, {N_GreaterThanOp, N_LessThanOp, N_NotEqualOp}},
    {true, 3, {N_XorOp, N_OrOp, N_AndOp}},
};
static_assert(sizeof(kRows) / sizeof(kRows[0]) == sizeof(def_rules) / sizeof(def_rules[0]),
              "one rule per row");

// A module function bound to the module, added under `attr_name`.
Ref add_function(PyObject* m, PyObject* modname, PyMethodDef* def, const char* attr_name) {
    Ref f = Ref::steal(PyCFunction_NewEx(def, m, modname));
    if (!f || !kvx::module_add(m, attr_name, f.get())) return Ref();
    return f;
}

// The content of the cell of closure variable `name` of function `fn`
// (borrowed through the returned cell, which is a new reference), or null
// without an error when `fn` is no function or has no such variable.
Ref closure_cell(PyObject* fn, const char* name) {
    if (!PyFunction_Check(fn)) return Ref();
    PyObject* closure = PyFunction_GET_CLOSURE(fn);
    Ref names = Ref::steal(PyObject_GetAttrString(PyFunction_GET_CODE(fn), "co_freevars"));
    if (!names || !closure || !PyTuple_Check(names.get()) || !PyTuple_Check(closure) ||
        PyTuple_GET_SIZE(names.get()) != PyTuple_GET_SIZE(closure)) {
        PyErr_Clear();
        return Ref();
    }
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(closure); ++k) {
        PyObject* n = PyTuple_GET_ITEM(names.get(), k);
        if (PyUnicode_Check(n) && PyUnicode_CompareWithASCIIString(n, name) == 0 &&
            PyCell_Check(PyTuple_GET_ITEM(closure, k)))
            return Ref::borrow(PyTuple_GET_ITEM(closure, k));
    }
    return Ref();
}

// The dict behind a table's `registry`, a read-only view of it: the one
// object the view's traverse visits; null when the view is not so made.
PyObject* viewed_dict(PyObject* view) {
    if (Py_TYPE(view) != &PyDictProxy_Type || !Py_TYPE(view)->tp_traverse) return nullptr;
    struct Seen {
        PyObject* obj = nullptr;
        int count = 0;
    } seen;
    Py_TYPE(view)->tp_traverse(
        view,
        [](PyObject* o, void* arg) -> int {
            Seen* s = static_cast<Seen*>(arg);
            s->obj = o;
            ++s->count;
            return 0;
        },
        &seen);
    return seen.count == 1 && PyDict_CheckExact(seen.obj) ? seen.obj : nullptr;
}

// Fills the state of the dispatch past `table`'s frames (its classes and
// rules are in `t` already), where the table is made as this module reads
// it: the wrapper calls a `dispatch` whose registry is the one `registry`
// shows, and that `dispatch` picks each class's rule. Otherwise `t` stays
// without a wrapper and every node goes through the table.
bool bind_dispatch(DispatchTable& t, PyObject* table, PyObject* entry_fn) {
    Ref pick_cell = closure_cell(table, "dispatch");
    PyObject* pick = pick_cell ? PyCell_GET(pick_cell.get()) : nullptr;
    Ref registry_cell = pick ? closure_cell(pick, "registry") : Ref();
    Ref token_cell = pick ? closure_cell(pick, "cache_token") : Ref();
    Ref view = attr(table, N_registry);
    if (!view) return false;
    PyObject* registry = registry_cell ? PyCell_GET(registry_cell.get()) : nullptr;
    bool usable = token_cell && registry && registry == viewed_dict(view.get());
    for (int k = 0; usable && k < t.count; ++k) {
        Ref picked = call(pick, {t.classes[k]});
        if (!picked) return false;
        usable = Py_TYPE(t.classes[k]) == &PyType_Type && picked.get() == t.rule_objects[k] &&
                 PyDict_GetItemWithError(registry, t.classes[k]) == t.rule_objects[k];
        if (PyErr_Occurred()) return false;
    }
    if (!usable) return true;
    kvx::set_global(t.wrapper, Ref::borrow(table));
    kvx::set_global(t.wrapper_code, Ref::borrow(PyFunction_GET_CODE(table)));
    kvx::set_global(t.pick, Ref::borrow(pick));
    kvx::set_global(t.pick_code, Ref::borrow(PyFunction_GET_CODE(pick)));
    kvx::set_global(t.token_cell, std::move(token_cell));
    kvx::set_global(t.registry, Ref::borrow(registry));
    kvx::set_global(t.entry, Ref::borrow(entry_fn));
#ifdef KVX_DICT_VERSIONS
    t.registry_version = kvx::dict_version(registry);
#endif
    return true;
}

// The references a state holds, for the module's traverse and clear.
template <class Visit>
int each_held(PyObject* m, Visit&& visit) {
    LoweringState* st = state_of(m);
    if (!st) return 0;
    for (DispatchTable& t : st->tables) {
        for (PyObject** slot : {&t.wrapper, &t.wrapper_code, &t.pick, &t.pick_code, &t.token_cell,
                                &t.registry, &t.entry}) {
            if (int r = visit(*slot)) return r;
        }
        for (int k = 0; k < t.count; ++k) {
            if (int r = visit(t.classes[k])) return r;
            if (int r = visit(t.rule_objects[k])) return r;
        }
    }
    for (NativeClass& native : st->natives) {
        if (int r = visit(native.cls)) return r;
    }
    return 0;
}

int lowering_traverse(PyObject* m, visitproc visit, void* arg) {
    return each_held(m, [&](PyObject*& o) { return o ? visit(o, arg) : 0; });
}

// Clearing the held references turns the dispatch past the tables off.
int lowering_clear(PyObject* m) {
    return each_held(m, [](PyObject*& o) {
        Py_CLEAR(o);
        return 0;
    });
}

void lowering_free(void* m) { lowering_clear(static_cast<PyObject*>(m)); }

int lowering_exec(PyObject* m) {
    if (!init_names()) return -1;

    // Imports, in this order.
    if (!kvx::bind_module(m, "typing", "typ")) return -1;
    if (!kvx::bind_attr(m, "functools", "singledispatch")) return -1;
    Ref kvx_mod = kvx::bind_module(m, "kalvex", "kvx");
    if (!kvx_mod) return -1;
    if (!kvx::bind_attr(m, "kalvex_transpiler.exceptions", "SubstituteError")) return -1;
    Ref subs_expr =
        kvx::bind_module(m, "kalvex_transpiler.core.substitute.substitutable_expr", "subs_expr");
    if (!subs_expr) return -1;

    Ref modname = Ref::steal(PyModule_GetNameObject(m));
    if (!modname) return -1;

    // The entries and the dispatch tables.
    if (!add_function(m, modname.get(), &def_is_scalar, "is_scalar")) return -1;
    Ref expr_entry =
        add_function(m, modname.get(), &def_convert_to_substitutable, "convert_to_substitutable");
    if (!expr_entry) return -1;
    Ref default_expr = Ref::steal(PyCFunction_NewEx(&def_default_expr, m, modname.get()));
    if (!default_expr) return -1;
    Ref expr_table = kvx::make_singledispatch(default_expr.get());
    if (!expr_table || !kvx::module_add(m, "_convert_to_substitutable", expr_table.get())) return -1;
    Ref cond_entry =
        add_function(m, modname.get(), &def_convert_to_subs_condition, "convert_to_subs_condition");
    if (!cond_entry) return -1;
    Ref default_cond = Ref::steal(PyCFunction_NewEx(&def_default_cond, m, modname.get()));
    if (!default_cond) return -1;
    Ref cond_table = kvx::make_singledispatch(default_cond.get());
    if (!cond_table || !kvx::module_add(m, "_convert_to_subs_condition", cond_table.get())) return -1;

    // The rules registered by their declared types name these node classes in
    // their result types; like the modeling-library classes they must exist now.
    for (NameId id : {N_Number, N_Element, N_Subscript, N_ArrayLength}) {
        Ref cls = attr(subs_expr.get(), id);
        if (!cls) return -1;
    }

    // The node classes the rules call with keywords, where they are the
    // namespace's native classes (their __init__ a slot of their own).
    LoweringState* st = state_of(m);
    for (int k = 0; k < kKeywordClassCount; ++k) {
        Ref cls = Ref::steal(PyObject_GetAttr(subs_expr.get(), nm(kKeywordClasses[k])));
        if (!cls) {
            PyErr_Clear();
            continue;
        }
        if (!PyType_Check(cls.get()) || Py_TYPE(cls.get()) != &PyType_Type) continue;
        PyTypeObject* tp = reinterpret_cast<PyTypeObject*>(cls.get());
        PyObject* own_init = PyDict_GetItemWithError(tp->tp_dict, nm(N___init__));
        if (!own_init && PyErr_Occurred()) return -1;
        if (!own_init || Py_TYPE(own_init) != &PyWrapperDescr_Type) continue;
        st->natives[k] = {cls.release(), tp->tp_new, tp->tp_init};
    }

    // The fourteen rules, registered in table order; `_` names the last one.
    size_t i = 0;
    for (const Row& row : kRows) {
        RuleFn body = kRuleFns[i];
        Ref rule = add_function(m, modname.get(), &def_rules[i++], "_");
        if (!rule) return -1;
        PyObject* table = row.condition_table ? cond_table.get() : expr_table.get();
        DispatchTable& t = st->tables[row.condition_table ? 1 : 0];
        for (int k = 0; k < row.count; ++k) {
            int id = row.classes[k];
            Ref cls = id == kNone ? Ref::borrow((PyObject*)Py_TYPE(Py_None))
                                  : attr(kvx_mod.get(), static_cast<NameId>(id));
            if (!cls || !kvx::singledispatch_register(table, cls.get(), rule.get())) return -1;
            if (t.count < kMaxTableClasses) {
                t.classes[t.count] = kvx::newref(cls.get());
                t.rule_objects[t.count] = kvx::newref(rule.get());
                t.rules[t.count++] = body;
            }
        }
    }
    if (!bind_dispatch(st->tables[0], expr_table.get(), expr_entry.get()) ||
        !bind_dispatch(st->tables[1], cond_table.get(), cond_entry.get()))
        return -1;
    return 0;
}

}  // namespace

KVX_MODULE_WITH_STATE(substitutable_lowering,
                      "Lowering of kalvex expression and condition trees into substitutable nodes.",
                      lowering_exec, sizeof(LoweringState), lowering_traverse, lowering_clear,
                      lowering_free)
