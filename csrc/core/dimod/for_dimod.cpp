// kalvex_transpiler.core.dimod.for_dimod: hands a compiled instance to dimod as
// a constrained quadratic model (DimodBuilder, transpile_for_dimod_cqm) and
// decodes a dimod sample set back (DimodBuilder.decode_from_cqm_result).
//
// dimod is called through the interpreter. Building a polynomial's model term
// by term through dimod's operators costs tens of microseconds per monomial,
// so the transpilation replays those operators here, on doubles, and hands
// the finished variables, biases and offset to dimod's array interfaces. The
// replay follows dimod's own product and update rules step by step (variable
// order, the zero biases a product leaves, the order of every addition), so
// the model is the one the operators would give, errors included.
// `_expr_conversion` is the operator recipe itself; polynomials the replay
// cannot vouch for (unusual key or coefficient types) go through it too.
#include "core/decode/decode_util.h"
#include "core/decode/evaluate_api.h"

#include <memory>

#include <cstdint>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

namespace kvx {
namespace {

// The dotted module name, used as the __module__ of the C functions made at exec, as the name the
// method shim's code runs under, and as the module of the DimodBuilder class.
constexpr const char* kModName = "kalvex_transpiler.core.dimod.for_dimod";

// Imported once at exec. convert compares its `type` with a polynomial's exact type and then reads
// that object's `coeff` and `constant` fields straight from the struct. While it is null the
// replay is never tried.
const KvxSubsExprAPI* g_subs = nullptr;
// Imported on the first exec only. decode uses it to flatten the constraints once and evaluate
// infeasible rows, and to evaluate the objective over natively held rows.
const KvxEvaluateAPI* g_eval_api = nullptr;
// The module holds its own reference, set only on the first exec. decode takes the native
// evaluation paths only while the module global is still this very object, so a rebound
// eval_constraint is called as it stands.
PyObject* g_eval_constraint = nullptr;  // evaluate.eval_constraint as bound at exec
// These five are set together in a single guarded block at exec and kept for the process. They are
// stored only after every one of them has been made.
PyObject* g_frombuffer = nullptr;  // numpy.frombuffer
PyObject* g_f64 = nullptr;         // numpy.dtype('float64')
PyObject* g_i64 = nullptr;         // numpy.dtype('int64')
PyObject* g_np_real = nullptr;     // (numpy.integer, numpy.floating)
PyObject* g_np_numeric = nullptr;  // (numpy.integer, numpy.floating, numpy.bool_)
// Filled by equals_zero in order. A scan stops at the first null entry. Once all four entries are
// taken, further numpy numeric types are still found numeric through derives_from, just without
// being cached.
PyTypeObject* g_numeric_types[4] = {};  // numpy scalar types found numeric (borrowed, static)
// set_global records the `_expr_conversion` function at exec. transpile compares the module global
// against it, and any other object found there is called for every polynomial instead of the
// replay.
PyObject* g_conversion = nullptr;  // the module's own _expr_conversion
// A one-entry cache for real_coefficient. Each newly found static numpy real type overwrites it,
// so a record that alternates between two such types keeps going through derives_from.
PyTypeObject* g_real_type = nullptr;  // last numpy scalar type found real (borrowed, static)

// Interned attribute names, operator strings, keyword-name tuples and the small ints that every
// function here uses. init_module_names fills them at exec.
struct Names {
    PyObject *dimod, *np, *eval_constraint, *evaluate, *subs_expr, *ProblemSense, *DimodBuilder,
        *_expr_conversion;
    PyObject *QuadraticModel, *Binary, *Integer, *ConstrainedQuadraticModel, *Vartype, *BINARY,
        *INTEGER;
    PyObject *data, *add_variable, *add_linear_from_array, *add_quadratic_from_arrays, *offset,
        *relabel_variables, *add_variables, *add_constraint_from_model, *add_constraint,
        *set_objective, *copy, *lower_bound, *upper_bound;
    PyObject *coeff, *var_map, *integer_bound, *lower, *upper, *kind, *ConstraintKind, *EQUAL,
        *MINIMIZE, *custome_penalties, *_model, *_objective, *compiled_form, *samples, *record,
        *tolist, *deci_var_shape, *num_occurrences, *is_feasible, *energy, *solution;
    PyObject *Record, *Evaluation, *SampleSet, *MeasuringTime, *array, *abs, *sum;
    PyObject *op_eq, *op_le, *underscore;
    // Each tuple names the trailing arguments of a vectorcall as keywords. Their order must match
    // the argument order at the call sites: kw_bounds is (lower_bound, upper_bound) after the
    // label, and kw_evaluation is energies, objective, violations.
    PyObject *kw_offset, *kw_bounds, *kw_label, *kw_copy, *kw_sorted_by, *kw_record, *kw_evaluation,
        *kw_sampleset;
    // The int 1 is the offset of a monomial's starting model, the tuple index of a label's
    // subscripts in decode, and (with minus_one) the factor that puts a non-minimising objective
    // in minimisation form.
    PyObject *one, *minus_one;
};
// One instance shared by the whole module, filled at exec before any function of this file runs.
Names S;

// Returns false when an interning or a build fails. It runs at every exec, but the keyword tuples
// and the ints are only made when their slot is still empty, so a second exec reuses them.
bool init_module_names() {
    if (!init_names() || !init_decode_names()) return false;
    if (!intern_all({
            {&S.dimod, "dimod"},
            {&S.np, "np"},
            {&D.kvx, "kvx"},
            {&S.eval_constraint, "eval_constraint"},
            {&S.evaluate, "evaluate"},
            {&S.subs_expr, "subs_expr"},
            {&S.ProblemSense, "ProblemSense"},
            {&S.DimodBuilder, "DimodBuilder"},
            {&S._expr_conversion, "_expr_conversion"},
            {&S.QuadraticModel, "QuadraticModel"},
            {&S.Binary, "Binary"},
            {&S.Integer, "Integer"},
            {&S.ConstrainedQuadraticModel, "ConstrainedQuadraticModel"},
            {&S.Vartype, "Vartype"},
            {&S.BINARY, "BINARY"},
            {&S.INTEGER, "INTEGER"},
            {&S.data, "data"},
            {&S.add_variable, "add_variable"},
            {&S.add_linear_from_array, "add_linear_from_array"},
            {&S.add_quadratic_from_arrays, "add_quadratic_from_arrays"},
            {&S.offset, "offset"},
            {&S.relabel_variables, "relabel_variables"},
            {&S.add_variables, "add_variables"},
            {&S.add_constraint_from_model, "add_constraint_from_model"},
            {&S.add_constraint, "add_constraint"},
            {&S.set_objective, "set_objective"},
            {&S.copy, "copy"},
            {&S.lower_bound, "lower_bound"},
            {&S.upper_bound, "upper_bound"},
            {&S.coeff, "coeff"},
            {&S.var_map, "var_map"},
            {&S.integer_bound, "integer_bound"},
            {&S.lower, "lower"},
            {&S.upper, "upper"},
            {&S.kind, "kind"},
            {&S.ConstraintKind, "ConstraintKind"},
            {&S.EQUAL, "EQUAL"},
            {&S.MINIMIZE, "MINIMIZE"},
            {&S.custome_penalties, "custome_penalties"},
            {&S._model, "_model"},
            {&S._objective, "_objective"},
            {&S.compiled_form, "compiled_form"},
            {&S.samples, "samples"},
            {&S.record, "record"},
            {&S.tolist, "tolist"},
            {&S.deci_var_shape, "deci_var_shape"},
            {&S.num_occurrences, "num_occurrences"},
            {&S.is_feasible, "is_feasible"},
            {&S.energy, "energy"},
            {&S.solution, "solution"},
            {&S.Record, "Record"},
            {&S.Evaluation, "Evaluation"},
            {&S.SampleSet, "SampleSet"},
            {&S.MeasuringTime, "MeasuringTime"},
            {&S.array, "array"},
            {&S.abs, "abs"},
            {&S.sum, "sum"},
            {&S.op_eq, "=="},
            {&S.op_le, "<="},
            {&S.underscore, "_"},
        }))
        return false;
    // A target slot and the Py_BuildValue format for a tuple of one to three strings.
    // Py_BuildValue reads only as many strings as the format names, so the trailing nullptr fields
    // are never read.
    struct KwSlot {
        PyObject** slot;
        const char* format;
        const char* a;
        const char* b;
        const char* c;
    };
    // For example, the kw_bounds tuple turns the last two of the four arguments passed to
    // add_variable into lower_bound= and upper_bound=. kw_sampleset makes all three arguments of
    // SampleSet keywords.
    const KwSlot kws[] = {
        {&S.kw_offset, "(s)", "offset", nullptr, nullptr},
        {&S.kw_bounds, "(ss)", "lower_bound", "upper_bound", nullptr},
        {&S.kw_label, "(s)", "label", nullptr, nullptr},
        {&S.kw_copy, "(s)", "copy", nullptr, nullptr},
        {&S.kw_sorted_by, "(s)", "sorted_by", nullptr, nullptr},
        {&S.kw_record, "(ss)", "solution", "num_occurrences", nullptr},
        {&S.kw_evaluation, "(sss)", "energy", "objective", "constraint_violations"},
        {&S.kw_sampleset, "(sss)", "record", "evaluation", "measuring_time"},
    };
    for (const KwSlot& k : kws) {
        // A tuple already built at an earlier exec is kept as it is.
        if (*k.slot) continue;
        *k.slot = Py_BuildValue(k.format, k.a, k.b, k.c);
        if (!*k.slot) return false;
    }
    // The ints and the float zero follow the same rule: each is made once and kept.
    if (!S.one && !(S.one = PyLong_FromLong(1))) return false;
    if (!S.minus_one && !(S.minus_one = PyLong_FromLong(-1))) return false;
    if (!D.float_zero && !(D.float_zero = PyFloat_FromDouble(0.0))) return false;
    return true;
}

// a == b / a != b by the interpreter's comparison and truth value: 1, 0, -1.
inline int compare(PyObject* a, PyObject* b, int op) {
    // A failed comparison gives -1. So does a result whose truth value cannot be read, because
    // PyObject_IsTrue returns -1 with an error set.
    Ref r = Ref::steal(PyObject_RichCompare(a, b, op));
    if (!r) return -1;
    return PyObject_IsTrue(r.get());
}

// True when type `tp` derives from one of the classes of `bases` (a tuple).
// Unlike isinstance it runs no Python code (no __class__ look-up), so it is
// safe in the middle of walking a dict.
bool derives_from(PyTypeObject* tp, PyObject* bases) {
    // PyType_IsSubtype walks the type's MRO in C, so a tuple of three bases costs at most three
    // MRO scans.
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(bases); ++i)
        if (PyType_IsSubtype(tp, (PyTypeObject*)PyTuple_GET_ITEM(bases, i))) return true;
    return false;
}

// `value == 0.0` of a sample value: 1, 0 or -1. For the numbers of a sample
// set (int, float, bool and numpy's integer, floating and bool scalars) this is
// the value's falsity, which numpy gives far faster than a comparison.
int equals_zero(PyObject* value) {
    // Exact int, float and bool are decided at once. Other types are checked against the cache
    // next, then against numpy's numeric bases.
    PyTypeObject* tp = Py_TYPE(value);
    bool numeric = tp == &PyLong_Type || tp == &PyFloat_Type || tp == &PyBool_Type;
    // The scan ends at the first empty slot, since slots fill in order.
    for (int i = 0; !numeric && i < 4 && g_numeric_types[i]; ++i) numeric = g_numeric_types[i] == tp;
    // numpy's own scalar types only (static types, never freed): a subclass
    // of ours may compare in its own way.
    if (!numeric && !(tp->tp_flags & Py_TPFLAGS_HEAPTYPE) && derives_from(tp, g_np_numeric)) {
        numeric = true;
        // The type goes into the first free slot. With all four taken it is not stored, but the
        // value is still judged by its falsity.
        for (int i = 0; i < 4; ++i)
            if (!g_numeric_types[i]) {
                g_numeric_types[i] = tp;
                break;
            }
    }
    // PyObject_Not gives 1 for 0, 0.0, -0.0 and False. A NaN is true, so it counts as nonzero,
    // which matches NaN == 0.0 being false.
    if (numeric) return PyObject_Not(value);
    // Any other value is compared with float zero, and the result's own truth value decides.
    return compare(value, D.float_zero, Py_EQ);
}

// ---------------------------------------------------------------------------
// The literal operator recipe.
// ---------------------------------------------------------------------------

// QuadraticModel(offset=1) times the models of the key's indices, times the
// coefficient, added into a model that starts empty; then the constant.
Ref literal_conversion(PyObject* qm_cls, PyObject* expr, PyObject* var_models) {
    // Every monomial's model is added into this empty QuadraticModel, one by one in the
    // coefficient map's order.
    Ref result = Ref::steal(PyObject_CallNoArgs(qm_cls));
    if (!result) return Ref();
    // `coeff` is walked item by item as (key, coefficient). A key is any iterable of variable
    // indices.
    Ref coeff = getattr(expr, S.coeff);
    if (!coeff) return Ref();
    bool ok = for_each_item(coeff.get(), [&](PyObject* key, PyObject* c) {
        PyObject* argv[] = {S.one};
        // QuadraticModel(offset=1): no positional arguments and one keyword. The product of the
        // key's variable models starts from this.
        Ref term = Ref::steal(PyObject_Vectorcall(qm_cls, argv, 0, S.kw_offset));
        if (!term) return false;
        Ref it = Ref::steal(PyObject_GetIter(key));
        if (!it) return false;
        // Each index is looked up in var_models and multiplied in place, left to right. Key (3, 5)
        // gives ((1 * m3) * m5), so a missing index fails with that mapping's own look-up error.
        while (Ref index = Ref::steal(PyIter_Next(it.get()))) {
            Ref model = Ref::steal(PyObject_GetItem(var_models, index.get()));
            if (!model) return false;
            term = Ref::steal(PyNumber_InPlaceMultiply(term.get(), model.get()));
            if (!term) return false;
        }
        // PyIter_Next returns null both at the end and on an error. The check tells them apart.
        if (PyErr_Occurred()) return false;
        // The coefficient multiplies on the right of the finished product, with no in-place
        // operation.
        Ref product = Ref::steal(PyNumber_Multiply(term.get(), c));
        if (!product) return false;
        // An in-place add may hand back a different object, so `result` is rebound each time. A
        // null result ends the walk.
        result = Ref::steal(PyNumber_InPlaceAdd(result.get(), product.get()));
        return bool(result);
    });
    if (!ok) return Ref();
    // The constant is added last, after every monomial.
    Ref constant = getattr(expr, N.constant);
    if (!constant) return Ref();
    return Ref::steal(PyNumber_InPlaceAdd(result.get(), constant.get()));
}

// ---------------------------------------------------------------------------
// The replay of the recipe on doubles.
// ---------------------------------------------------------------------------

// One registered variable: its label pair, kind and (integer) bounds as the
// model of dimod.Integer holds them.
struct VarSlot {
    Ref index;  // the variable-map index object
    Ref label;  // (name, subscript tuple)
    // False marks a binary variable. Such a variable keeps no bounds and no bound queries.
    bool integer = false;
    Ref lower, upper;  // the IntegerBound's values
    // Variables whose bounds read as the same floats share these very objects. add_new_variables
    // relies on that when it groups runs by identity.
    Ref lb, ub;        // lower_bound(label), upper_bound(label) of the integer model
    // load_variables makes it only for the first integer variable of each distinct bound pair.
    // var_models makes any other model when the recipe needs it.
    Ref model;         // the one-variable model, made on demand where it is not needed
};

// A model of at most a few variables: what a product of one-variable models
// holds while a monomial is multiplied out.
struct Term {
    // Only a model without interactions can take another factor. While nq is zero a product
    // therefore holds at most one variable. Multiplying by one more variable gives at most two
    // variables and one interaction, so four slots are more than the products here reach.
    static constexpr int kCap = 4;
    int n = 0;
    int var[kCap];
    double lin[kCap];
    int nq = 0;
    int qu[kCap], qv[kCap];
    double qbias[kCap];
    double offset = 0.0;

    // A linear scan, enough for at most kCap entries.
    int find(int v) const {
        for (int i = 0; i < n; ++i)
            if (var[i] == v) return i;
        return -1;
    }
    // A variable already present keeps its bias. A new one starts at 0.0, which gives the zero
    // biases a product leaves in place.
    bool add_var(int v) {
        if (find(v) >= 0) return true;
        if (n == kCap) return false;
        var[n] = v;
        lin[n] = 0.0;
        ++n;
        return true;
    }
    // (u, v) and (v, u) are one entry, and repeated contributions add into its bias. Entries keep
    // the order of first appearance, and that order is later handed to dimod.
    bool add_quadratic(int u, int v, double b) {
        for (int i = 0; i < nq; ++i)
            if ((qu[i] == u && qv[i] == v) || (qu[i] == v && qv[i] == u)) {
                qbias[i] += b;
                return true;
            }
        if (nq == kCap) return false;
        qu[nq] = u;
        qv[nq] = v;
        qbias[nq] = b;
        ++nq;
        return true;
    }
};

// dimod's product of two quadratic models (self * other), on Terms.
bool term_product(const Term& s, const Term& o, const std::vector<VarSlot>& slots, Term& r) {
    // A factor that already holds an interaction ends the product. So a key of three distinct
    // variables fails here, and so does a squared integer times anything.
    if (s.nq || o.nq) {
        PyErr_SetString(PyExc_TypeError, "cannot multiply QMs with interactions");
        return false;
    }
    // The variables of self come first, then those of other, so the result keeps dimod's order of
    // first appearance.
    r = Term();
    bool room = true;
    for (int i = 0; i < s.n; ++i) room = room && r.add_var(s.var[i]);
    for (int i = 0; i < o.n; ++i) room = room && r.add_var(o.var[i]);
    const double so = s.offset, oo = o.offset;
    // Each pair of linear terms multiplies out. Binary x·x is x, so its bias goes to the linear
    // part. Any other pair, an integer with itself included, becomes an interaction: y·y gives (y,
    // y) with bias 1.
    for (int i = 0; i < s.n && room; ++i) {
        const int u = s.var[i];
        const double ub = s.lin[i];
        for (int j = 0; j < o.n && room; ++j) {
            const int v = o.var[j];
            const double vb = o.lin[j];
            if (u == v && !slots[u].integer)
                r.lin[r.find(u)] += ub * vb;
            else
                room = r.add_quadratic(u, v, ub * vb);
        }
        // Self's linear bias times other's offset. For the starting model (offset 1) times x, this
        // keeps x's bias at 1.
        r.lin[r.find(u)] += ub * oo;
    }
    // Other's linear biases times self's offset come after every pair, as the last linear
    // contributions.
    for (int j = 0; j < o.n; ++j) r.lin[r.find(o.var[j])] += o.lin[j] * so;
    // The offsets multiply. For x (offset 0) times the start (offset 1) this gives 0, so a
    // monomial's own offset is gone once any variable is in it.
    r.offset += so * oo;
    // `room` turns false only when add_var or add_quadratic finds the term full. The loops stop
    // then, and the whole product fails.
    if (!room) {
        PyErr_SetString(PyExc_RuntimeError, "for_dimod: monomial product outgrew its bound");
        return false;
    }
    return true;
}

// The whole model of one polynomial: variables in the order the operators
// would add them, accumulated linear biases, quadratic contributions in the
// order they are added, and the offset.
struct Build {
    std::vector<int> order;     // slots, first appearance
    std::vector<double> lin;    // per position
    // These hold positions into `order`, not slots. They are 64-bit so that np_array can hand them
    // to numpy as int64.
    std::vector<int64_t> qrow, qcol;
    std::vector<double> qbias;
    double offset = 0.0;
};

// The state of one transpile call. It is built fresh each time and dropped on return.
struct Ctx {
    PyObject* module = nullptr;
    // The dimod objects are read from the module's `dimod` global at the start of the call, so a
    // rebound global is honoured.
    Ref dimod, qm_cls, binary, integer, cqm_cls, vt_binary, vt_integer;
    std::vector<VarSlot> slots;
    std::vector<int32_t> slot_of;  // index -> slot, -1 for none
    bool dense = true;             // every index is an int that slot_of covers
    Ref var_models;                // {index: model}, built for the recipe on demand
    Ref rebound;                   // a replaced `_expr_conversion`, called instead
    // Every entry is -1 between replays. replay resets the entries it set, so `position` always
    // starts a polynomial empty.
    std::vector<int32_t> pos_of;   // slot -> position in the current Build
    // Allocated only on the dense path, where it records which variables the constrained model
    // already has.
    std::vector<char> in_cqm;      // slot already added to the constrained model
};

// A coefficient whose float value dimod's scale would take: exact int, float
// (and its subclasses, numpy.float64 among them), numpy integer or floating.
int real_coefficient(PyObject* c) {
    // An exact int or any float. numpy.float64 derives from float and passes here.
    if (PyLong_CheckExact(c) || PyFloat_Check(c)) return 1;
    // The cached static numpy type accepts at once.
    if (Py_TYPE(c) == g_real_type) return 1;
    // bool and other int subclasses may define their own arithmetic, so their polynomial goes to
    // the recipe.
    if (PyLong_Check(c)) return 0;  // bool and other int subclasses: the recipe decides
    // A coefficient of any other type (not numpy's integer or floating) sends the polynomial to
    // the recipe.
    if (!derives_from(Py_TYPE(c), g_np_real)) return 0;
    // Only static types are cached, because a heap type's pointer could dangle later.
    if (!(Py_TYPE(c)->tp_flags & Py_TPFLAGS_HEAPTYPE)) g_real_type = Py_TYPE(c);  // static: never freed
    return 1;
}

// 1 when the replay covers the polynomial's map, 0 when the recipe must run,
// -1 with an error set.
int replayable(PyObject* coeff) {
    // A dict subclass, or any other mapping, goes to the recipe. So does a non-tuple key, or a key
    // that holds anything but exact ints. One such entry sends the whole polynomial there. An
    // empty dict is replayable.
    if (!PyDict_CheckExact(coeff)) return 0;
    Py_ssize_t pos = 0;
    PyObject *key, *c;
    while (PyDict_Next(coeff, &pos, &key, &c)) {
        if (!PyTuple_CheckExact(key)) return 0;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(key); ++i)
            if (!PyLong_CheckExact(PyTuple_GET_ITEM(key, i))) return 0;
        int ok = real_coefficient(c);
        // real_coefficient never reports an error, so 0 is the only result that ends the scan
        // early.
        if (ok <= 0) return ok;
    }
    return 1;
}

// A slot's position in the Build. The first time a slot is seen it is appended to `order` with a
// linear bias of 0.0. This relies on pos_of being -1 for every slot not yet in `b`.
int position(Ctx& ctx, Build& b, int slot) {
    int32_t& p = ctx.pos_of[slot];
    if (p < 0) {
        p = (int32_t)b.order.size();
        b.order.push_back(slot);
        b.lin.push_back(0.0);
    }
    return p;
}

// Multiplies out every monomial of `coeff` (checked by replayable) into `b`.
bool replay(Ctx& ctx, PyObject* coeff, Build& b) {
    // The monomials are taken in the dict's insertion order, as the recipe takes them.
    Py_ssize_t pos = 0;
    PyObject *key, *c;
    bool ok = true;
    while (ok && PyDict_Next(coeff, &pos, &key, &c)) {
        Term t;
        // A key of no indices keeps this offset, so key () with coefficient 5 adds 5 to the
        // Build's offset.
        t.offset = 1.0;  // QuadraticModel(offset=1)
        for (Py_ssize_t i = 0; ok && i < PyTuple_GET_SIZE(key); ++i) {
            PyObject* item = PyTuple_GET_ITEM(key, i);
            int overflow = 0;
            // An index beyond long long sets `overflow` and is then treated as unknown.
            long long v = PyLong_AsLongLongAndOverflow(item, &overflow);
            if (v == -1 && PyErr_Occurred()) {
                ok = false;
                break;
            }
            // An index outside slot_of, or one that no variable holds, has slot -1.
            int slot = (!overflow && v >= 0 && v < (long long)ctx.slot_of.size()) ? ctx.slot_of[v] : -1;
            if (slot < 0) {
                // The unknown index fails the polynomial through raise_key_error, and the error is
                // reported with the index object itself.
                raise_key_error(item);
                ok = false;
                break;
            }
            // The one-variable model x: bias 1, offset 0.
            Term m;
            m.n = 1;
            m.var[0] = slot;
            m.lin[0] = 1.0;
            Term r;
            // A binary model is a BinaryQuadraticModel: the product is taken
            // with the variable on the left. An integer model is on the right.
            ok = ctx.slots[slot].integer ? term_product(t, m, ctx.slots, r)
                                         : term_product(m, t, ctx.slots, r);
            // Trace for binary x in key (x, x): the first product gives x (bias 1, offset 0), and
            // the second gives x again, with no interaction.
            t = r;
        }
        if (!ok) break;
        // An int too large for a double fails here with the interpreter's OverflowError.
        double scale = PyFloat_AsDouble(c);
        if (scale == -1.0 && PyErr_Occurred()) {
            ok = false;
            break;
        }
        // The term's biases, scaled, go into the Build in the term's variable order. New variables
        // are appended at the end. Key (2,) with coefficient 3.0 adds 3.0 to x2's bias.
        for (int i = 0; i < t.n; ++i) {
            int p = position(ctx, b, t.var[i]);
            b.lin[p] += t.lin[i] * scale;
        }
        // Both ends of every interaction were added as variables of the term, and `position` has
        // just run for them. So pos_of gives valid positions here.
        for (int i = 0; i < t.nq; ++i) {
            b.qrow.push_back(ctx.pos_of[t.qu[i]]);
            b.qcol.push_back(ctx.pos_of[t.qv[i]]);
            b.qbias.push_back(t.qbias[i] * scale);
        }
        // The monomial's offset, scaled. This is 0 for any monomial that has a variable.
        b.offset += t.offset * scale;
    }
    // The reset runs even after a failure, so a later polynomial starts clean. `b.order` is kept,
    // because add_new_variables reads it.
    for (int slot : b.order) ctx.pos_of[slot] = -1;
    return ok;
}

// numpy.frombuffer over a new bytearray holding a copy of the n items.
template <class T>
Ref np_array(const T* items, size_t n, PyObject* dtype) {
    // A bytearray of n items' bytes. numpy.frombuffer over it gives an array that uses the
    // bytearray's memory, so the vectors can be freed once this returns. For n = 0 the array is
    // empty.
    Ref buf = Ref::steal(PyByteArray_FromStringAndSize(nullptr, (Py_ssize_t)(n * sizeof(T))));
    if (!buf) return Ref();
    if (n) std::memcpy(PyByteArray_AS_STRING(buf.get()), items, n * sizeof(T));
    // The dtype is passed as the second positional argument of frombuffer.
    return call(g_frombuffer, {buf.get(), dtype});
}

// arr[start:stop] through a slice object, so numpy returns a view of the array.
Ref slice_of(PyObject* arr, Py_ssize_t start, Py_ssize_t stop) {
    Ref a = Ref::steal(PyLong_FromSsize_t(start));
    Ref b = Ref::steal(PyLong_FromSsize_t(stop));
    if (!a || !b) return Ref();
    Ref s = Ref::steal(PySlice_New(a.get(), b.get(), nullptr));
    if (!s) return Ref();
    return Ref::steal(PyObject_GetItem(arr, s.get()));
}

// The QuadraticModel of a Build: variables added under the labels 0..n-1 so
// that dimod's array interfaces take the biases, then relabelled.
Ref build_model(Ctx& ctx, const Build& b) {
    // The model is built under the positions 0..n-1, and relabelling to (name, subscripts) labels
    // comes last.
    Ref qm = Ref::steal(PyObject_CallNoArgs(ctx.qm_cls.get()));
    if (!qm) return Ref();
    const size_t n = b.order.size();
    // With no variables only the offset is set.
    if (n == 0) {
        Ref off = Ref::steal(PyFloat_FromDouble(b.offset));
        if (!off || PyObject_SetAttr(qm.get(), S.offset, off.get()) < 0) return Ref();
        return qm;
    }
    // The biases go into the model's `data` directly: add_variable per variable, then the two
    // array calls.
    Ref data = getattr(qm.get(), S.data);
    if (!data) return Ref();
    Ref add_variable = getattr(data.get(), S.add_variable);
    Ref mapping = Ref::steal(PyDict_New());
    if (!add_variable || !mapping) return Ref();
    // Position p gets label p: binary, or integer with the bounds taken from dimod.Integer's
    // model. The mapping p -> label is kept for the relabelling.
    for (size_t p = 0; p < n; ++p) {
        const VarSlot& v = ctx.slots[b.order[p]];
        Ref i = Ref::steal(PyLong_FromSize_t(p));
        if (!i) return Ref();
        Ref r = v.integer ? call_kw(add_variable.get(), {ctx.vt_integer.get(), i.get(), v.lb.get(), v.ub.get()},
                                    S.kw_bounds)
                          : call(add_variable.get(), {ctx.vt_binary.get(), i.get()});
        if (!r || PyDict_SetItem(mapping.get(), i.get(), v.label.get()) < 0) return Ref();
    }
    // Entry p of the array is the bias of the variable labelled p.
    Ref lin = np_array(b.lin.data(), n, g_f64);
    if (!lin || !call_method(data.get(), S.add_linear_from_array, {lin.get()})) return Ref();
    const size_t nq = b.qbias.size();
    if (nq) {
        Ref rows = np_array(b.qrow.data(), nq, g_i64);
        Ref cols = np_array(b.qcol.data(), nq, g_i64);
        Ref biases = np_array(b.qbias.data(), nq, g_f64);
        if (!rows || !cols || !biases) return Ref();
        // dimod takes at most as many entries per call as the model has variables.
        for (size_t start = 0; start < nq; start += n) {
            size_t stop = start + n < nq ? start + n : nq;
            Ref r = slice_of(rows.get(), start, stop);
            // Each slice is made only after the previous one succeeded. A failure in any slice
            // leaves `q` null and fails the call.
            Ref c = r ? slice_of(cols.get(), start, stop) : Ref();
            Ref q = c ? slice_of(biases.get(), start, stop) : Ref();
            if (!q || !call_method(data.get(), S.add_quadratic_from_arrays, {r.get(), c.get(), q.get()}))
                return Ref();
        }
    }
    // The offset is set after the biases and before the relabelling.
    Ref off = Ref::steal(PyFloat_FromDouble(b.offset));
    if (!off || PyObject_SetAttr(qm.get(), S.offset, off.get()) < 0) return Ref();
    // Labels 0..n-1 become the variables' (name, subscripts) labels. The result is the model the
    // operators would have given.
    if (!call_method(qm.get(), S.relabel_variables, {mapping.get()})) return Ref();
    return qm;
}

// dimod.Integer(label, lower_bound=lower, upper_bound=upper).
Ref integer_model(const Ctx& ctx, const VarSlot& v) {
    // The label is positional and the bounds are keywords: one positional argument, two keywords.
    PyObject* argv[] = {v.label.get(), v.lower.get(), v.upper.get()};
    return Ref::steal(PyObject_Vectorcall(ctx.integer.get(), argv, 1, S.kw_bounds));
}

// {index: one-variable model} for every registered variable, as the recipe
// takes it; binary models are made here.
PyObject* var_models(Ctx& ctx) {
    // Built at most once per transpile and owned by the Ctx. The pointer returned is borrowed from
    // it.
    if (ctx.var_models) return ctx.var_models.get();
    Ref d = Ref::steal(PyDict_New());
    if (!d) return nullptr;
    for (VarSlot& v : ctx.slots) {
        if (!v.model) {
            // Binary models are made here with dimod.Binary(label). Integer models made by
            // load_variables are reused.
            v.model = v.integer ? integer_model(ctx, v) : call(ctx.binary.get(), {v.label.get()});
            if (!v.model) return nullptr;
        }
        // The dict maps each variable's own index object to its model, which is how the recipe
        // looks indices up.
        if (PyDict_SetItem(d.get(), v.index.get(), v.model.get()) < 0) return nullptr;
    }
    ctx.var_models = std::move(d);
    return ctx.var_models.get();
}

// The model of polynomial `expr`; `built` tells whether it came from the
// replay (a plain QuadraticModel whose variables are the Build's).
Ref convert(Ctx& ctx, PyObject* expr, Build& b, bool& built) {
    // `built` and `b` are reset on every call, so no earlier polynomial's state can leak into this
    // one.
    built = false;
    b = Build();
    // A replaced `_expr_conversion` takes every polynomial, with the full variable map, and the
    // replay is skipped.
    if (ctx.rebound) {
        PyObject* vm = var_models(ctx);
        return vm ? call(ctx.rebound.get(), {expr, vm}) : Ref();
    }
    // The replay runs only with a dense numbering, the substituted-expression API present, and a
    // polynomial of exactly that type. Its `coeff` and `constant` fields are read from the struct.
    if (ctx.dense && g_subs && Py_TYPE(expr) == g_subs->type) {
        PyObject* coeff = ((KvxSubsExprObject*)expr)->coeff;
        int ok = replayable(coeff);
        if (ok < 0) return Ref();
        if (ok) {
            if (!replay(ctx, coeff, b)) return Ref();
            Ref qm = build_model(ctx, b);
            if (!qm) return Ref();
            // The constant is added in place, last, as the recipe adds it.
            Ref result = Ref::steal(PyNumber_InPlaceAdd(qm.get(), ((KvxSubsExprObject*)expr)->constant));
            // `built` holds only when the in-place add returned the very model that was built.
            // Only then are its variables the Build's, in order. Any other result goes through
            // add_constraint.
            built = result && result.get() == qm.get();
            return result;
        }
    }
    // Everything else goes through the literal recipe.
    PyObject* vm = var_models(ctx);
    return vm ? literal_conversion(ctx.qm_cls.get(), expr, vm) : Ref();
}

bool load_dimod(Ctx& ctx) {
    // The chain stops at the first missing attribute, with that error set.
    ctx.dimod = module_global(ctx.module, S.dimod);
    if (!ctx.dimod) return false;
    ctx.qm_cls = getattr(ctx.dimod.get(), S.QuadraticModel);
    ctx.binary = ctx.qm_cls ? getattr(ctx.dimod.get(), S.Binary) : Ref();
    ctx.integer = ctx.binary ? getattr(ctx.dimod.get(), S.Integer) : Ref();
    ctx.cqm_cls = ctx.integer ? getattr(ctx.dimod.get(), S.ConstrainedQuadraticModel) : Ref();
    Ref vt = ctx.cqm_cls ? getattr(ctx.dimod.get(), S.Vartype) : Ref();
    ctx.vt_binary = vt ? getattr(vt.get(), S.BINARY) : Ref();
    ctx.vt_integer = ctx.vt_binary ? getattr(vt.get(), S.INTEGER) : Ref();
    return bool(ctx.vt_integer);
}

// The bits of float(obj) as dimod reads a bound (a float as it is, anything
// else through __float__); false, with no error set, when it does not read.
bool float_bits(PyObject* obj, uint64_t& bits) {
    // None never forms a key, so a variable with a None bound always gets a model of its own.
    if (obj == Py_None) return false;
    double d = PyFloat_AsDouble(obj);
    if (d == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    // The raw bits are used so that only bounds dimod reads as the very same float share. 0.0 and
    // -0.0 stay apart.
    std::memcpy(&bits, &d, sizeof d);
    return true;
}

// Step 1: a one-variable model (or its description) per registered variable.
bool load_variables(Ctx& ctx, PyObject* vmap) {
    // `var_map` maps name -> {subscripts: index}, and `integer_bound` maps name -> {subscripts:
    // bound}. A name with no bounds entry is binary.
    Ref labels = getattr(vmap, S.var_map);
    if (!labels) return false;
    Ref bounds = getattr(vmap, S.integer_bound);
    if (!bounds) return false;
    long long max_index = -1;
    // Maps a pair of bound bits to the slot whose lb and ub objects later variables with those
    // bounds reuse.
    std::map<std::pair<uint64_t, uint64_t>, size_t> bounds_seen;  // bound bits -> slot
    bool ok = for_each_item(labels.get(), [&](PyObject* name, PyObject* entries) {
        // A containment test on the bounds mapping, so its `in` decides which names are integer.
        int integer = PySequence_Contains(bounds.get(), name);
        if (integer < 0) return false;
        Ref label_bounds;
        if (integer) {
            label_bounds = Ref::steal(PyObject_GetItem(bounds.get(), name));
            if (!label_bounds) return false;
        }
        return for_each_item(entries, [&](PyObject* subscripts, PyObject* index) {
            VarSlot v;
            v.index = Ref::borrow(index);
            // Every variable is labelled (name, subscripts), the label that dimod sees.
            v.label = Ref::steal(PyTuple_Pack(2, name, subscripts));
            if (!v.label) return false;
            if (integer) {
                Ref bound = Ref::steal(PyObject_GetItem(label_bounds.get(), subscripts));
                if (!bound) return false;
                v.integer = true;
                // The bound object's `lower` and `upper` attributes are kept as they stand, for
                // building models.
                v.lower = getattr(bound.get(), S.lower);
                v.upper = v.lower ? getattr(bound.get(), S.upper) : Ref();
                if (!v.upper) return false;
                // dimod reads each bound as a float and decides everything
                // from the two floats: a variable whose bounds read as those
                // of a model made already takes that model's bounds.
                std::pair<uint64_t, uint64_t> key;
                // Bounds (0, 10) and (0.0, 10.0) give the same bits. The second variable takes the
                // first one's lb and ub objects and builds no model.
                bool keyed = float_bits(v.lower.get(), key.first) && float_bits(v.upper.get(), key.second);
                auto seen = keyed ? bounds_seen.find(key) : bounds_seen.end();
                if (seen != bounds_seen.end()) {
                    v.lb = ctx.slots[seen->second].lb;
                    v.ub = ctx.slots[seen->second].ub;
                } else {
                    // An unseen bound pair builds dimod.Integer and asks it for lower_bound(label)
                    // and upper_bound(label). What dimod reports is what every variable of that
                    // pair gets.
                    v.model = integer_model(ctx, v);
                    if (!v.model) return false;
                    v.lb = call_method(v.model.get(), S.lower_bound, {v.label.get()});
                    v.ub = v.lb ? call_method(v.model.get(), S.upper_bound, {v.label.get()}) : Ref();
                    if (!v.ub) return false;
                    // The entry points at the slot this variable is about to take, since it is
                    // pushed at the end of this body.
                    if (keyed) bounds_seen.emplace(key, ctx.slots.size());
                }
            }
            // An exact int in 0..INT32_MAX keeps the numbering dense. Anything else sends every
            // polynomial of the call to the recipe.
            if (PyLong_CheckExact(index)) {
                int overflow = 0;
                long long i = PyLong_AsLongLongAndOverflow(index, &overflow);
                if (i == -1 && PyErr_Occurred()) return false;
                if (overflow || i < 0 || i > INT32_MAX)
                    ctx.dense = false;
                else if (i > max_index)
                    max_index = i;
            } else {
                ctx.dense = false;
            }
            ctx.slots.push_back(std::move(v));
            return true;
        });
    });
    if (!ok) return false;
    // A sparse numbering (indices far beyond the count) goes through the recipe.
    if (max_index > 16 * (long long)ctx.slots.size() + 1024) ctx.dense = false;
    if (ctx.dense) {
        // slot_of has max_index + 1 entries. With no variables max_index is -1 and the table is
        // empty.
        ctx.slot_of.assign((size_t)(max_index + 1), -1);
        for (size_t s = 0; s < ctx.slots.size(); ++s)
            ctx.slot_of[PyLong_AsSsize_t(ctx.slots[s].index.get())] = (int32_t)s;
        // Both tables are sized only for the dense path, which is the only one that reads them.
        ctx.pos_of.assign(ctx.slots.size(), -1);
        ctx.in_cqm.assign(ctx.slots.size(), 0);
    }
    return true;
}

// Adds the variables of a built constraint model that the constrained model
// lacks, in the model's order, through dimod's bulk `add_variables` (what
// adding the constraint would do one variable at a time): one call per run of
// binary variables, or of integer variables with the same bounds.
bool add_new_variables(Ctx& ctx, PyObject* cqm, const Build& b) {
    // The labels of the current run. `head` holds the run's kind and bounds, and runs break where
    // those change.
    Ref run;
    const VarSlot* head = nullptr;  // first variable of the run
    // Integer runs pass the head's lb and ub as keywords: three positional arguments, the
    // constrained model as self, then two keywords.
    auto flush = [&]() {
        if (!run) return true;
        Ref r;
        if (head->integer) {
            PyObject* argv[] = {nullptr, cqm, ctx.vt_integer.get(), run.get(), head->lb.get(), head->ub.get()};
            r = Ref::steal(PyObject_VectorcallMethod(S.add_variables, argv + 1,
                                                     3 | PY_VECTORCALL_ARGUMENTS_OFFSET, S.kw_bounds));
        } else {
            r = call_method(cqm, S.add_variables, {ctx.vt_binary.get(), run.get()});
        }
        run = Ref();
        return bool(r);
    };
    // Variables are taken in the Build's order. Those already added by an earlier constraint are
    // skipped, and the rest are marked as they are queued.
    for (int slot : b.order) {
        if (ctx.in_cqm[slot]) continue;
        ctx.in_cqm[slot] = 1;
        const VarSlot& v = ctx.slots[slot];
        // Runs break on identity of the bound objects. Order x0, x1 binary, y and z in 0..5, w in
        // 0..9 gives three calls: BINARY [x0, x1]; INTEGER [y, z] 0..5; INTEGER [w] 0..9.
        if (run && (v.integer != head->integer ||
                    (v.integer && (v.lb.get() != head->lb.get() || v.ub.get() != head->ub.get())))) {
            if (!flush()) return false;
        }
        if (!run) {
            run = Ref::steal(PyList_New(0));
            if (!run) return false;
            head = &v;
        }
        if (PyList_Append(run.get(), v.label.get()) < 0) return false;
    }
    // The last run is added too. An empty Build makes no call.
    return flush();
}

// Builds the whole DimodBuilder. The steps run in order: variables, then the constrained model,
// then each constraint instance, the custom penalties, the objective, and finally the builder.
PyObject* transpile(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"compiled_form", nullptr};
    static const Params params = {"transpile_for_dimod_cqm", names, 1, 1, 0};
    PyObject* compiled;
    if (!parse_args(params, args, nargs, kwnames, &compiled)) return nullptr;

    Ctx ctx;
    ctx.module = module;
    if (!load_dimod(ctx)) return nullptr;
    // Read once per call. A rebound global takes every polynomial of this call.
    Ref expr_conversion = module_global(module, S._expr_conversion);
    if (!expr_conversion) return nullptr;
    if (expr_conversion.get() != g_conversion) ctx.rebound = expr_conversion;

    // 1. variables
    Ref vmap = getattr(compiled, S.var_map);
    if (!vmap || !load_variables(ctx, vmap.get())) return nullptr;

    // 2. constrained model
    Ref cqm = Ref::steal(PyObject_CallNoArgs(ctx.cqm_cls.get()));
    if (!cqm) return nullptr;

    // 3. constraints
    Ref constraints = getattr(compiled, N.constraint);
    if (!constraints) return nullptr;
    Ref subs_expr = module_global(module, S.subs_expr);
    if (!subs_expr) return nullptr;
    // A single Build serves every polynomial. convert clears it each time, and it holds the last
    // one's variable order for add_new_variables.
    Build b;
    bool ok = for_each_item(constraints.get(), [&](PyObject* label, PyObject* instances) {
        return for_each_item(instances, [&](PyObject* key, PyObject* poly) {
            bool built = false;
            Ref model = convert(ctx, poly, b, built);
            if (!model) return false;
            // The instance's kind comes from problem.constraints[label].condition.kind. EQUAL
            // gives `==` and any other kind gives `<=`.
            Ref problem = getattr(compiled, N.problem);
            Ref records = problem ? getattr(problem.get(), N.constraints) : Ref();
            Ref record = records ? Ref::steal(PyObject_GetItem(records.get(), label)) : Ref();
            Ref condition = record ? getattr(record.get(), N.condition) : Ref();
            Ref kind = condition ? getattr(condition.get(), S.kind) : Ref();
            Ref kinds = kind ? getattr(subs_expr.get(), S.ConstraintKind) : Ref();
            Ref equal = kinds ? getattr(kinds.get(), S.EQUAL) : Ref();
            if (!equal) return false;
            int is_equal = compare(kind.get(), equal.get(), Py_EQ);
            if (is_equal < 0) return false;
            // The label is label + "_" + str(key). So "cap" with key (0, 1) gives "cap_(0, 1)". A
            // label that cannot be added to a str fails here.
            Ref head = Ref::steal(PyNumber_Add(label, S.underscore));
            Ref key_text = head ? Ref::steal(PyObject_Str(key)) : Ref();
            Ref text = key_text ? Ref::steal(PyNumber_Add(head.get(), key_text.get())) : Ref();
            if (!text) return false;
            // On the dense path the missing variables are added in bulk. Then
            // add_constraint_from_model gets the model, the sense, the right-hand zero and the
            // label as four positional arguments, with copy=False as a keyword.
            if (built && ctx.dense) {
                if (!add_new_variables(ctx, cqm.get(), b)) return false;
                PyObject* argv[] = {nullptr, cqm.get(), model.get(), is_equal ? S.op_eq : S.op_le, N.zero,
                                    text.get(), Py_False};
                return bool(Ref::steal(PyObject_VectorcallMethod(
                    S.add_constraint_from_model, argv + 1, 5 | PY_VECTORCALL_ARGUMENTS_OFFSET, S.kw_copy)));
            }
            // Otherwise the comparison object is built with the model's own == or <=, and
            // add_constraint gets it with label= as a keyword.
            Ref comparison = Ref::steal(PyObject_RichCompare(model.get(), N.zero, is_equal ? Py_EQ : Py_LE));
            if (!comparison) return false;
            PyObject* argv[] = {nullptr, cqm.get(), comparison.get(), text.get()};
            return bool(Ref::steal(PyObject_VectorcallMethod(S.add_constraint, argv + 1,
                                                             2 | PY_VECTORCALL_ARGUMENTS_OFFSET, S.kw_label)));
        });
    });
    if (!ok) return nullptr;

    // 4. custom penalties
    Ref penalties = Ref::steal(PyDict_New());
    Ref penalty = penalties ? getattr(compiled, N.penalty) : Ref();
    if (!penalty) return nullptr;
    ok = for_each_item(penalty.get(), [&](PyObject* label, PyObject* instances) {
        PyObject* argv[] = {D.float_zero};
        // QuadraticModel(offset=0.0) is the start of each label's sum.
        Ref total = Ref::steal(PyObject_Vectorcall(ctx.qm_cls.get(), argv, 0, S.kw_offset));
        if (!total) return false;
        bool each = for_each_item(instances, [&](PyObject*, PyObject* poly) {
            bool built = false;
            Ref model = convert(ctx, poly, b, built);
            if (!model) return false;
            total = Ref::steal(PyNumber_InPlaceAdd(total.get(), model.get()));
            return bool(total);
        });
        return each && PyDict_SetItem(penalties.get(), label, total.get()) == 0;
    });
    if (!ok) return nullptr;

    // 5. objective, in minimisation form
    Ref objective_poly = getattr(compiled, N.objective);
    if (!objective_poly) return nullptr;
    bool built = false;
    Ref objective = convert(ctx, objective_poly.get(), b, built);
    if (!objective) return nullptr;
    Ref problem = getattr(compiled, N.problem);
    Ref sense = problem ? getattr(problem.get(), N.sense) : Ref();
    Ref senses = sense ? module_global(module, S.ProblemSense) : Ref();
    Ref minimize = senses ? getattr(senses.get(), S.MINIMIZE) : Ref();
    if (!minimize) return nullptr;
    // Any sense other than MINIMIZE has its objective multiplied by -1 in place.
    int other = compare(sense.get(), minimize.get(), Py_NE);
    if (other < 0) return nullptr;
    if (other) {
        objective = Ref::steal(PyNumber_InPlaceMultiply(objective.get(), S.minus_one));
        if (!objective) return nullptr;
    }

    // 6. the builder
    Ref builder_cls = module_global(module, S.DimodBuilder);
    if (!builder_cls) return nullptr;
    return call(builder_cls.get(), {compiled, cqm.get(), objective.get(), penalties.get()}).release();
}

// The recipe as a module function. var_map must be an exact dict, and QuadraticModel comes from
// the module's `dimod` global at call time.
PyObject* expr_conversion(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"expr", "var_map", nullptr};
    static const Params params = {"_expr_conversion", names, 2, 2, 0};
    PyObject* a[2];
    if (!parse_args(params, args, nargs, kwnames, a)) return nullptr;
    if (!check_arg_exact(a[1], &PyDict_Type, "var_map")) return nullptr;
    Ref dimod = module_global(module, S.dimod);
    Ref qm_cls = dimod ? getattr(dimod.get(), S.QuadraticModel) : Ref();
    if (!qm_cls) return nullptr;
    return literal_conversion(qm_cls.get(), a[0], a[1]).release();
}

// ---------------------------------------------------------------------------
// DimodBuilder.get_model
// ---------------------------------------------------------------------------

PyObject* get_model(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    // Called by the shim as (self, penalty_weight), so the count is always two.
    if (nargs != 2) {
        raise_arg_count("get_model", true, 2, 2, nargs);
        return nullptr;
    }
    PyObject* self = args[0];
    PyObject* weights = args[1];
    if (!check_arg_exact(weights, &PyDict_Type, "penalty_weight", true)) return nullptr;
    Ref given;
    // None is taken as an empty dict.
    if (weights == Py_None) {
        given = Ref::steal(PyDict_New());
        if (!given) return nullptr;
        weights = given.get();
    }
    Ref penalties = getattr(self, S.custome_penalties);
    if (!penalties) return nullptr;
    Py_ssize_t count = PyObject_Length(penalties.get());
    if (count < 0) return nullptr;
    Ref objective;
    // With no custom penalties the stored objective itself, not a copy, becomes the constrained
    // model's objective, and the weights are never read.
    if (count == 0) {
        Ref model = getattr(self, S._model);
        Ref set = model ? getattr(model.get(), S.set_objective) : Ref();
        objective = set ? getattr(self, S._objective) : Ref();
        if (!objective || !call(set.get(), {objective.get()})) return nullptr;
        return getattr(self, S._model).release();
    }
    Ref base = getattr(self, S._objective);
    if (!base) return nullptr;
    // The copy keeps the stored objective unchanged across calls with different weights.
    objective = call_method(base.get(), S.copy);
    if (!objective) return nullptr;
    // Only the labels in `weights` contribute. A label that the penalties lack fails with the
    // look-up error, and a penalty with no weight adds nothing.
    bool ok = for_each_item(weights, [&](PyObject* label, PyObject* weight) {
        Ref penalty = Ref::steal(PyObject_GetItem(penalties.get(), label));
        if (!penalty) return false;
        Ref weighted = Ref::steal(PyNumber_Multiply(weight, penalty.get()));
        if (!weighted) return false;
        objective = Ref::steal(PyNumber_InPlaceAdd(objective.get(), weighted.get()));
        return bool(objective);
    });
    if (!ok) return nullptr;
    Ref model = getattr(self, S._model);
    // `_model` is read again for the return, so the attribute's current object is what the caller
    // gets.
    if (!model || !call_method(model.get(), S.set_objective, {objective.get()})) return nullptr;
    return getattr(self, S._model).release();
}

// ---------------------------------------------------------------------------
// DimodBuilder.decode_from_cqm_result
// ---------------------------------------------------------------------------

// The solution sample of row i: {variable index: value} over the recorded
// entries of every name. With `strict`, an entry the variable map lacks is a
// key error; otherwise it is left out (it is no variable of the instance).
Ref row_sample(PyObject* solution, Py_ssize_t i, PyObject* labels, bool strict) {
    // `solution` maps each name to one triple per sample: index lists, values, shape. Row i is
    // rebuilt as {index: value}.
    Ref sample = Ref::steal(PyDict_New());
    if (!sample) return Ref();
    bool ok = for_each_item(solution, [&](PyObject* name, PyObject* per_sample) {
        // The i-th triple of this name. Its index lists hold one list per axis, and its values
        // list is the same length as each of them.
        Ref triple = Ref::steal(PySequence_GetItem(per_sample, i));
        if (!triple) return false;
        Ref index_lists = Ref::steal(PySequence_GetItem(triple.get(), 0));
        Ref values = index_lists ? Ref::steal(PySequence_GetItem(triple.get(), 1)) : Ref();
        if (!values) return false;
        Ref lists = fast_seq(index_lists.get(), "index lists must be a sequence");
        Ref vals = lists ? fast_seq(values.get(), "values must be a sequence") : Ref();
        if (!vals) return false;
        Ref entries;
        // Value j's subscripts are the j-th items of the axis lists. Lists ([0, 1], [2, 3]) with
        // values [1, 5] give (0, 2) -> 1 and (1, 3) -> 5.
        for (Py_ssize_t j = 0; j < PySequence_Fast_GET_SIZE(vals.get()); ++j) {
            const Py_ssize_t axes = PySequence_Fast_GET_SIZE(lists.get());
            Ref subs = Ref::steal(PyTuple_New(axes));
            if (!subs) return false;
            for (Py_ssize_t k = 0; k < axes; ++k) {
                PyObject* item = PySequence_Fast_GET_ITEM(lists.get(), k);
                PyObject* s = PySequence_GetItem(item, j);
                if (!s) return false;
                PyTuple_SET_ITEM(subs.get(), k, s);
            }
            // The name's entries are looked up only when the name has a value. A missing name,
            // when not strict, drops all its values.
            if (!entries) {
                entries = Ref::steal(PyObject_GetItem(labels, name));
                if (!entries) {
                    if (strict || !PyErr_ExceptionMatches(PyExc_KeyError)) return false;
                    PyErr_Clear();
                    return true;
                }
            }
            // A missing subscript drops just this value when not strict.
            Ref index = Ref::steal(PyObject_GetItem(entries.get(), subs.get()));
            if (!index) {
                if (strict || !PyErr_ExceptionMatches(PyExc_KeyError)) return false;
                PyErr_Clear();
                continue;
            }
            if (PyObject_SetItem(sample.get(), index.get(), PySequence_Fast_GET_ITEM(vals.get(), j)) < 0)
                return false;
        }
        return true;
    });
    return ok ? sample : Ref();
}

// sampleset.record[name], one column of the record.
Ref column(PyObject* sampleset, PyObject* name) {
    Ref record = getattr(sampleset, S.record);
    return record ? Ref::steal(PyObject_GetItem(record.get(), name)) : Ref();
}

// Violation number of one label's instance values in an infeasible row.
Ref violation(PyObject* np, PyObject* values, bool equality) {
    // With equality the violation is the sum of |v|. Otherwise only positive values count. Values
    // [-1, 2, 0.5] give 3.5 for equality and 2.5 for an inequality.
    Ref vals = call_method(values, N.values);
    Ref list = vals ? Ref::steal(PySequence_List(vals.get())) : Ref();
    if (!list) return Ref();
    Ref sum = getattr(np, S.sum);
    if (!sum) return Ref();
    if (equality) {
        Ref absf = getattr(np, S.abs);
        Ref a = absf ? call(absf.get(), {list.get()}) : Ref();
        return a ? call(sum.get(), {a.get()}) : Ref();
    }
    Ref arrayf = getattr(np, S.array);
    Ref arr = arrayf ? call(arrayf.get(), {list.get()}) : Ref();
    // A boolean mask of values above zero selects the positive ones.
    Ref mask = arr ? Ref::steal(PyObject_RichCompare(arr.get(), N.zero, Py_GT)) : Ref();
    Ref positive = mask ? Ref::steal(PyObject_GetItem(arr.get(), mask.get())) : Ref();
    return positive ? call(sum.get(), {positive.get()}) : Ref();
}

// The columns of a record read as codes, prepared once for the decoding of
// every row: each column's name, subscripts and variable index, as the
// per-value walk and row_sample find them. Used only when every column is a
// (name, subscripts) tuple whose entry the variable map holds, at a distinct
// index, and the names' shapes are known: then the walk of a row, and the
// solution sample of a row, never fail and need no look-up per value.
struct CqmColumns {
    // `axes` is the length of the name's shape, which is the number of subscripts each of its
    // values has.
    struct Name {
        PyObject* name;
        PyObject* shape;
        Py_ssize_t axes;
    };
    // `slot` is the ordinal of the column's index among the distinct indices, in column order.
    // DenseRows was given them in that order.
    struct Column {
        size_t name;     // into `names`
        PyObject* subs;  // an exact tuple of `axes` items
        Py_ssize_t slot;
    };
    std::vector<Name> names;        // the shapes' names, in order (borrowed from `shapes`)
    std::vector<Column> columns;    // the columns whose name has a shape, in order
    std::vector<Py_ssize_t> column_of;  // per column of the record: into `columns`, or -1
    DenseRows dense;                // the rows' solution samples

    // True when prepared; false (with no error set) when the columns do not
    // qualify or a look-up failed.
    bool prepare(PyObject* shapes, PyObject* compiled, const KvxRecordRows& rows) {
        bool ok = prepare_or_fail(shapes, compiled, rows);
        if (!ok) PyErr_Clear();
        return ok;
    }

private:
    bool prepare_or_fail(PyObject* shapes, PyObject* compiled, const KvxRecordRows& rows) {
        // Only an exact dict of tuple or list shapes qualifies. Each name's ordinal is recorded in
        // `position`.
        if (!PyDict_CheckExact(shapes)) return false;
        Ref position = Ref::steal(PyDict_New());
        if (!position) return false;
        Py_ssize_t pos = 0;
        PyObject *name, *shape;
        while (PyDict_Next(shapes, &pos, &name, &shape)) {
            if (!PyTuple_CheckExact(shape) && !PyList_CheckExact(shape)) return false;
            Ref at = Ref::steal(PyLong_FromSize_t(names.size()));
            if (!at || PyDict_SetItem(position.get(), name, at.get()) < 0) return false;
            names.push_back({name, shape, PyObject_Length(shape)});
        }
        Ref vmap = getattr(compiled, S.var_map);
        Ref labels = vmap ? getattr(vmap.get(), S.var_map) : Ref();
        Ref indices = Ref::steal(PyDict_New());  // the columns' indices, in order
        if (!labels || !indices) return false;
        // Each record column needs a label that is an exact tuple, with an exact tuple of
        // subscripts as its second item.
        for (Py_ssize_t k = 0; k < rows.width; ++k) {
            PyObject* label = PyList_GET_ITEM(rows.variables, k);
            if (!PyTuple_CheckExact(label) || PyTuple_GET_SIZE(label) < 2) return false;
            PyObject* subs = PyTuple_GET_ITEM(label, 1);
            if (!PyTuple_CheckExact(subs)) return false;
            PyObject* at = PyDict_GetItemWithError(position.get(), PyTuple_GET_ITEM(label, 0));
            // A column whose name has no shape is marked -1 and skipped in every row, as the
            // generic walk skips it.
            if (!at) {
                if (PyErr_Occurred()) return false;
                column_of.push_back(-1);
                continue;
            }
            size_t n = PyLong_AsSize_t(at);
            // A subscript count that differs from the shape's length declines preparation.
            if (PyTuple_GET_SIZE(subs) != names[n].axes) return false;
            Ref entries = Ref::steal(PyObject_GetItem(labels.get(), names[n].name));
            Ref index = entries ? Ref::steal(PyObject_GetItem(entries.get(), subs)) : Ref();
            if (!index) return false;
            // An index already used by another column declines preparation, as does any failed
            // look-up. Each index then holds exactly one column.
            int seen = PyDict_Contains(indices.get(), index.get());
            if (seen != 0 || PyDict_SetItem(indices.get(), index.get(), Py_None) < 0) return false;
            column_of.push_back((Py_ssize_t)columns.size());
            // The slot is the index's insertion ordinal: the dict's size after it was added, less
            // one.
            columns.push_back({n, subs, PyDict_GET_SIZE(indices.get()) - 1});
        }
        return dense.init(indices.get());
    }
};

// Decodes in order: solution map, sparse solutions, record, violations, energies and objective,
// then the sample set.
PyObject* decode(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2) {
        raise_arg_count("decode_from_cqm_result", true, 2, 2, nargs);
        return nullptr;
    }
    PyObject* self = args[0];
    PyObject* sampleset = args[1];
    Ref compiled = getattr(self, S.compiled_form);
    if (!compiled) return nullptr;
    Ref shapes = getattr(compiled.get(), S.deci_var_shape);
    if (!shapes) return nullptr;

    // 1. the solution map
    Ref solution = Ref::steal(PyDict_New());
    if (!solution) return nullptr;
    {
        Ref it = Ref::steal(PyObject_GetIter(shapes.get()));
        if (!it) return nullptr;
        while (Ref name = Ref::steal(PyIter_Next(it.get()))) {
            Ref list = Ref::steal(PyList_New(0));
            if (!list || PyDict_SetItem(solution.get(), name.get(), list.get()) < 0) return nullptr;
        }
        if (PyErr_Occurred()) return nullptr;
    }

    // 2. one sparse solution per sample, in record order
    Py_ssize_t nsamples = 0;
    // One sample, its (variable, value) pairs walked by `walk`.
    auto one_sample = [&](auto&& walk) -> bool {
        Ref sparse = Ref::steal(PyDict_New());
        if (!sparse) return false;
        // A fresh triple per name for this sample: index lists from new_index_lists(axes), an
        // empty values list, and the shape.
        bool ok = for_each_item(shapes.get(), [&](PyObject* name, PyObject* shape) {
            Py_ssize_t axes = PyObject_Length(shape);
            Ref index_lists = axes < 0 ? Ref() : new_index_lists(axes);
            if (!index_lists) return false;
            Ref values = Ref::steal(PyList_New(0));
            Ref triple = values ? Ref::steal(PyTuple_Pack(3, index_lists.get(), values.get(), shape)) : Ref();
            return triple && PyDict_SetItem(sparse.get(), name, triple.get()) == 0;
        });
        if (!ok) return false;
        // Each label is read as label[0] for the name and label[1] for the subscripts. Zero values
        // and names outside the shapes are skipped, and nothing of them is appended.
        ok = walk([&](PyObject* label, PyObject* value) {
            Ref name = Ref::steal(PyObject_GetItem(label, N.zero));
            Ref subs = name ? Ref::steal(PyObject_GetItem(label, S.one)) : Ref();
            if (!subs) return false;
            int zero = equals_zero(value);
            if (zero < 0) return false;
            if (zero) return true;
            PyObject* triple = PyDict_GetItemWithError(sparse.get(), name.get());
            if (!triple) return !PyErr_Occurred();
            PyObject* index_lists = PyTuple_GET_ITEM(triple, 0);
            Ref it = Ref::steal(PyObject_GetIter(subs.get()));
            if (!it) return false;
            Py_ssize_t k = 0;
            while (Ref s = Ref::steal(PyIter_Next(it.get()))) {
                // More subscripts than axes fail with IndexError.
                if (k >= PyTuple_GET_SIZE(index_lists)) {
                    PyErr_SetString(PyExc_IndexError, "tuple index out of range");
                    return false;
                }
                if (PyList_Append(PyTuple_GET_ITEM(index_lists, k), s.get()) < 0) return false;
                ++k;
            }
            if (PyErr_Occurred()) return false;
            return PyList_Append(PyTuple_GET_ITEM(triple, 1), value) == 0;
        });
        if (!ok) return false;
        Py_ssize_t pos = 0;
        PyObject *name, *triple;
        // The triples are appended in the shapes' order, one to each name's list.
        while (PyDict_Next(sparse.get(), &pos, &name, &triple)) {
            PyObject* list = PyDict_GetItemWithError(solution.get(), name);
            if (!list) {
                if (!PyErr_Occurred()) raise_key_error(name);
                return false;
            }
            if (PyList_Append(list, triple) < 0) return false;
        }
        ++nsamples;
        return true;
    };
    // A dimod sample set's rows are read from its record (through the buffer
    // protocol when it is a plain array of numbers); anything else (or a
    // record that does not match its variables) through its sample views.
    int kind = dimod_sampleset_kind(sampleset);
    if (kind < 0) return nullptr;
    RecordCodes codes;
    // Only kind 2 has its record read as codes. A result of 0 means it did not qualify, and no
    // error is set then.
    int coded = kind == 2 ? codes.read(sampleset) : 0;
    if (coded < 0) return nullptr;
    // `codes` holds rows × width entries, row by row. Each entry indexes `values`, and `variables`
    // holds the column labels.
    const KvxRecordRows rows = codes.view();
    std::unique_ptr<CqmColumns> cols;
    if (coded) {
        cols.reset(new CqmColumns);
        // If preparation fails the record is still read, through the generic per-row walk below.
        if (!cols->prepare(shapes.get(), compiled.get(), rows)) cols.reset();
    }
    int rows_read;
    if (coded && cols) {
        // Each item's zero test made once; each row's entries appended per
        // column as the walk below appends them, and kept as its sample.
        std::vector<signed char> zero;
        std::vector<Ref> lists;  // per name: index lists, values, triple
        for (Py_ssize_t i = 0; i < rows.rows; ++i) {
            lists.clear();
            // Each row gets fresh triples, one per name of the shapes, in their order.
            for (const CqmColumns::Name& n : cols->names) {
                Ref index_lists = new_index_lists(n.axes);
                Ref values = index_lists ? Ref::steal(PyList_New(0)) : Ref();
                Ref triple = values ? Ref::steal(PyTuple_Pack(3, index_lists.get(), values.get(), n.shape)) : Ref();
                if (!triple) return nullptr;
                lists.push_back(std::move(triple));
            }
            // The row is opened before any of its values are put.
            cols->dense.add_row();
            const uint32_t* row = rows.codes + i * rows.width;
            for (Py_ssize_t k = 0; k < rows.width; ++k) {
                uint32_t code = row[k];
                if (code >= zero.size()) zero.resize(size_t(code) + 1, -1);
                if (zero[code] < 0) {
                    int z = equals_zero(rows.values[code]);
                    if (z < 0) return nullptr;
                    zero[code] = (signed char)z;
                }
                Py_ssize_t c = cols->column_of[size_t(k)];
                // Zero values and columns outside the shapes leave the row's sample and its
                // triples untouched.
                if (zero[code] || c < 0) continue;
                const CqmColumns::Column& col = cols->columns[size_t(c)];
                PyObject* triple = lists[col.name].get();
                PyObject* index_lists = PyTuple_GET_ITEM(triple, 0);
                for (Py_ssize_t a = 0; a < PyTuple_GET_SIZE(col.subs); ++a)
                    if (PyList_Append(PyTuple_GET_ITEM(index_lists, a), PyTuple_GET_ITEM(col.subs, a)) < 0)
                        return nullptr;
                if (PyList_Append(PyTuple_GET_ITEM(triple, 1), rows.values[code]) < 0) return nullptr;
                // The nonzero value is recorded at the column's slot in the row's held sample.
                cols->dense.put(col.slot, rows.values[code]);
            }
            // The triples go to the solution map in the shapes' order, as one_sample appends them.
            for (size_t n = 0; n < cols->names.size(); ++n) {
                PyObject* list = PyDict_GetItemWithError(solution.get(), cols->names[n].name);
                if (!list) {
                    if (!PyErr_Occurred()) raise_key_error(cols->names[n].name);
                    return nullptr;
                }
                if (PyList_Append(list, lists[n].get()) < 0) return nullptr;
            }
            ++nsamples;
        }
        // A result of 1 means the rows were all read from the record, so the sample views are not
        // read.
        rows_read = 1;
    } else if (coded) {
        // Coded rows whose columns did not qualify take the generic walk, over labels and decoded
        // values.
        for (Py_ssize_t i = 0; i < rows.rows; ++i) {
            const uint32_t* row = rows.codes + i * rows.width;
            bool ok = one_sample([&](auto&& each) {
                for (Py_ssize_t k = 0; k < rows.width; ++k)
                    if (!each(PyList_GET_ITEM(rows.variables, k), rows.values[row[k]])) return false;
                return true;
            });
            if (!ok) return nullptr;
        }
        rows_read = 1;
    } else {
        // A record not read as codes goes through for_each_record_row. Its result, as rows_read,
        // decides whether the sample views are read below. Any kind other than 2 goes straight to
        // them.
        rows_read = kind == 2 ? for_each_record_row(sampleset, [&](PyObject* variables, PyObject* values) {
            return one_sample([&](auto&& each) {
                for (Py_ssize_t k = 0; k < PyList_GET_SIZE(values); ++k)
                    if (!each(PyList_GET_ITEM(variables, k), PyList_GET_ITEM(values, k))) return false;
                return true;
            });
        })
                              : kind;
    }
    if (rows_read < 0) return nullptr;
    if (rows_read != 1 || kind != 2) {
        Ref samples_fn = getattr(sampleset, S.samples);
        if (!samples_fn) return nullptr;
        PyObject* sargv[] = {Py_None};
        // samples(sorted_by=None) keeps record order, and each sample is walked as a mapping.
        Ref samples = Ref::steal(PyObject_Vectorcall(samples_fn.get(), sargv, 0, S.kw_sorted_by));
        if (!samples) return nullptr;
        Ref sit = Ref::steal(PyObject_GetIter(samples.get()));
        if (!sit) return nullptr;
        while (Ref sample = Ref::steal(PyIter_Next(sit.get()))) {
            if (!one_sample([&](auto&& each) { return for_each_item(sample.get(), each); })) return nullptr;
        }
        if (PyErr_Occurred()) return nullptr;
    }

    // 3. the record
    Ref kvx_mod = module_global(module, D.kvx);
    if (!kvx_mod) return nullptr;
    Ref occurrences = column(sampleset, S.num_occurrences);
    Ref occ_list = occurrences ? call_method(occurrences.get(), S.tolist) : Ref();
    Ref record_cls = occ_list ? getattr(kvx_mod.get(), S.Record) : Ref();
    if (!record_cls) return nullptr;
    // The local solution map and the occurrence list become the kalvex Record.
    Ref record = call_kw(record_cls.get(), {solution.get(), occ_list.get()}, S.kw_record);
    if (!record) return nullptr;

    // 4, 5. violations: 0.0 for a feasible row, else from eval_constraint
    Ref constraints = getattr(compiled.get(), N.constraint);
    if (!constraints) return nullptr;
    Ref violations = Ref::steal(PyDict_New());
    // The constraint mapping's keys, in order. Each label gets one violation per row.
    Ref labels = violations ? fast_seq(constraints.get(), "constraint labels") : Ref();
    if (!labels) return nullptr;
    for (Py_ssize_t l = 0; l < PySequence_Fast_GET_SIZE(labels.get()); ++l) {
        Ref list = Ref::steal(PyList_New(0));
        if (!list || PyObject_SetItem(violations.get(), PySequence_Fast_GET_ITEM(labels.get(), l), list.get()) < 0)
            return nullptr;
    }
    Ref feasible = column(sampleset, S.is_feasible);
    if (!feasible) return nullptr;
    Ref np = module_global(module, S.np);
    Ref subs_expr = np ? module_global(module, S.subs_expr) : Ref();
    Ref kinds = subs_expr ? getattr(subs_expr.get(), S.ConstraintKind) : Ref();
    Ref equal = kinds ? getattr(kinds.get(), S.EQUAL) : Ref();
    if (!equal) return nullptr;
    // Both are read from the record and the compiled instance only when an infeasible row or the
    // objective needs them.
    Ref rec_solution;
    Ref var_labels;
    // The record's solution map and the variable map, read when first needed.
    auto record_solution = [&] {
        if (rec_solution) return true;
        rec_solution = getattr(record.get(), S.solution);
        Ref vmap = rec_solution ? getattr(compiled.get(), S.var_map) : Ref();
        var_labels = vmap ? getattr(vmap.get(), S.var_map) : Ref();
        return bool(var_labels);
    };
    // One entry per row: the strict sample built for an infeasible row, or empty. The objective
    // step reuses them.
    std::vector<Ref> row_samples;
    // The flattened constraints are made on demand and freed on every return path.
    struct FlatConstraints {
        void* c = nullptr;
        void* get() const { return c; }
        ~FlatConstraints() {
            if (c) g_eval_api->constraints_free(c);
        }
    } flat;
    // The rows held natively serve as the solution samples while the record
    // holds the very solution map they were recorded into.
    KvxDenseSamples dense = cols ? cols->dense.view() : KvxDenseSamples{};
    // A held row serves as a sample only if it exists and the record still holds this function's
    // own solution map.
    auto dense_rows = [&](Py_ssize_t row) {
        return cols && row < dense.rows && rec_solution.get() == solution.get();
    };
    Ref fit = Ref::steal(PyObject_GetIter(feasible.get()));
    if (!fit) return nullptr;
    Py_ssize_t row = 0;
    for (; Ref flag = Ref::steal(PyIter_Next(fit.get())); ++row) {
        int truth = PyObject_IsTrue(flag.get());
        if (truth < 0) return nullptr;
        row_samples.emplace_back();
        // A feasible row gets 0.0 under every label, and eval_constraint is never called for it.
        if (truth) {
            for (Py_ssize_t l = 0; l < PySequence_Fast_GET_SIZE(labels.get()); ++l) {
                Ref list = Ref::steal(PyObject_GetItem(violations.get(), PySequence_Fast_GET_ITEM(labels.get(), l)));
                if (!list || PyList_Append(list.get(), D.float_zero) < 0) return nullptr;
            }
            continue;
        }
        if (!record_solution()) return nullptr;
        // Looked up per infeasible row, so a rebound global is honoured.
        Ref eval_constraint = module_global(module, S.eval_constraint);
        if (!eval_constraint) return nullptr;
        Ref formatted;
        Ref result;
        // Only the published eval_constraint is evaluated over the held row. No sample dict is
        // made, so the row's entry in row_samples stays empty.
        if (dense_rows(row) && eval_constraint.get() == g_eval_constraint) {
            // The row's sample held natively: the same values row_sample gives.
            if (!flat.get() && !(flat.c = g_eval_api->constraints_new(compiled.get()))) return nullptr;
            result = Ref::steal(g_eval_api->constraints_eval_dense(flat.c, &dense, row));
        } else if (!(formatted = row_sample(rec_solution.get(), row, var_labels.get(), true))) {
            return nullptr;
        } else if (eval_constraint.get() == g_eval_constraint) {
            // The module's own function: the constraints are flattened once
            // for every row instead of once per call.
            if (!flat.get() && !(flat.c = g_eval_api->constraints_new(compiled.get()))) return nullptr;
            result = Ref::steal(g_eval_api->constraints_eval(flat.c, formatted.get()));
        } else {
            result = call(eval_constraint.get(), {formatted.get(), compiled.get()});
        }
        if (!result) return nullptr;
        // The result maps each label to its instance values. Its kind picks the violation formula,
        // and a label with no list in `violations` fails.
        bool ok = for_each_item(result.get(), [&](PyObject* label, PyObject* values) {
            Ref problem = getattr(compiled.get(), N.problem);
            Ref records = problem ? getattr(problem.get(), N.constraints) : Ref();
            Ref rec = records ? Ref::steal(PyObject_GetItem(records.get(), label)) : Ref();
            Ref condition = rec ? getattr(rec.get(), N.condition) : Ref();
            Ref kind = condition ? getattr(condition.get(), S.kind) : Ref();
            if (!kind) return false;
            int is_equal = compare(kind.get(), equal.get(), Py_EQ);
            if (is_equal < 0) return false;
            Ref number = violation(np.get(), values, is_equal == 1);
            if (!number) return false;
            Ref list = Ref::steal(PyObject_GetItem(violations.get(), label));
            return list && PyList_Append(list.get(), number.get()) == 0;
        });
        if (!ok) return nullptr;
        // Empty on the held-row path, and a sample dict otherwise.
        row_samples.back() = std::move(formatted);
    }
    if (PyErr_Occurred()) return nullptr;

    // 6, 7. energies as recorded; objective values of the decoded samples
    Ref energy = column(sampleset, S.energy);
    Ref energies = energy ? call_method(energy.get(), S.tolist) : Ref();
    if (!energies) return nullptr;
    Ref objective;
    // The held rows are evaluated in one call only when every sample was a held row, the record
    // holds the local solution map, and `evaluate` is still the published function.
    if (cols && nsamples > 0 && nsamples == dense.rows) {
        if (!record_solution()) return nullptr;
        Ref evaluate = module_global(module, S.evaluate);
        if (!evaluate) return nullptr;
        if (dense_rows(0) && evaluate.get() == g_eval_api->evaluate) {
            Ref evaluated = Ref::steal(g_eval_api->evaluate_dense(&dense, compiled.get()));
            objective = evaluated ? getattr(evaluated.get(), N.objective) : Ref();
            if (!objective) return nullptr;
        }
    }
    // Otherwise every sample is built as a list. Infeasible rows reuse their strict sample. The
    // rest are built non-strict, leaving out entries the variable map lacks.
    Ref all_samples = objective ? Ref() : Ref::steal(PyList_New(0));
    if (!objective && !all_samples) return nullptr;
    for (Py_ssize_t i = 0; !objective && i < nsamples; ++i) {
        Ref s = i < (Py_ssize_t)row_samples.size() ? row_samples[i] : Ref();
        if (!s) {
            if (!record_solution()) return nullptr;
            s = row_sample(rec_solution.get(), i, var_labels.get(), false);
            if (!s) return nullptr;
        }
        if (PyList_Append(all_samples.get(), s.get()) < 0) return nullptr;
    }
    if (!objective) {
        Ref evaluate = module_global(module, S.evaluate);
        // evaluate(samples, compiled).objective gives one value per sample.
        Ref evaluated = evaluate ? call(evaluate.get(), {all_samples.get(), compiled.get()}) : Ref();
        objective = evaluated ? getattr(evaluated.get(), N.objective) : Ref();
        if (!objective) return nullptr;
    }
    Ref evaluation_cls = getattr(kvx_mod.get(), S.Evaluation);
    // The three arguments are passed as keywords: energy, objective, constraint_violations.
    Ref evaluation = evaluation_cls ? call_kw(evaluation_cls.get(), {energies.get(), objective.get(), violations.get()},
                                              S.kw_evaluation)
                                    : Ref();
    if (!evaluation) return nullptr;

    // 8. the sample set
    Ref timing_cls = getattr(kvx_mod.get(), S.MeasuringTime);
    // A default MeasuringTime, since no timing is taken here.
    Ref timing = timing_cls ? Ref::steal(PyObject_CallNoArgs(timing_cls.get())) : Ref();
    Ref sampleset_cls = timing ? getattr(kvx_mod.get(), S.SampleSet) : Ref();
    if (!sampleset_cls) return nullptr;
    return call_kw(sampleset_cls.get(), {record.get(), evaluation.get(), timing.get()}, S.kw_sampleset).release();
}

// ---------------------------------------------------------------------------
// Module
// ---------------------------------------------------------------------------

PyMethodDef transpile_def = {"transpile_for_dimod_cqm", KVX_FASTCALL(transpile), METH_FASTCALL | METH_KEYWORDS,
                             "transpile_for_dimod_cqm(compiled_form)\n--\n\n"
                             "A DimodBuilder for the compiled instance: a ConstrainedQuadraticModel with\n"
                             "one constraint per constraint instance (labelled `label_(key)`), the\n"
                             "objective as a QuadraticModel in minimisation form and one QuadraticModel\n"
                             "per custom penalty. Variables are labelled (name, subscript tuple)."};
// Also added to the module. transpile honours a replacement of it there.
PyMethodDef conversion_def = {"_expr_conversion", KVX_FASTCALL(expr_conversion), METH_FASTCALL | METH_KEYWORDS,
                              "_expr_conversion(expr, var_map)\n--\n\n"
                              "The QuadraticModel of polynomial `expr`, with every variable index\n"
                              "replaced by its one-variable model in `var_map` (index -> model)."};
// These two are not added to the module. The shim wraps them as the builder's methods.
PyMethodDef get_model_def = {"_get_model", KVX_FASTCALL(get_model), METH_FASTCALL, nullptr};
PyMethodDef decode_def = {"_decode", KVX_FASTCALL(decode), METH_FASTCALL, nullptr};

// The methods are Python functions so that they bind to the record and have
// the interpreter's own call checks; the work is done in C.
constexpr const char* kMethodShim =
    "def make_methods(get_model_impl, decode_impl):\n"
    "    def get_model(self, penalty_weight=None):\n"
    "        '''Set the constrained model's objective to the objective model plus,\n"
    "        for every label of `penalty_weight` (a dict or None), its weight times\n"
    "        that custom penalty's model, and return the held constrained model.'''\n"
    "        return get_model_impl(self, penalty_weight)\n"
    "    def decode_from_cqm_result(self, sampleset):\n"
    "        '''Decode a dimod sample set of the model into a kalvex SampleSet: the\n"
    "        sparse solutions, occurrence counts, energies, objective values and\n"
    "        constraint violations of every sample, in record order.'''\n"
    "        return decode_impl(self, sampleset)\n"
    "    get_model.__qualname__ = 'DimodBuilder.get_model'\n"
    "    decode_from_cqm_result.__qualname__ = 'DimodBuilder.decode_from_cqm_result'\n"
    "    return get_model, decode_from_cqm_result\n";

constexpr const char* kBuilderDoc =
    "The dimod side of a compiled instance.\n"
    "\n"
    "Fields:\n"
    "    compiled_form: the CompiledInstance the builder was made from.\n"
    "    _model: the ConstrainedQuadraticModel holding every constraint instance;\n"
    "        its objective is set by `get_model`.\n"
    "    _objective: the objective QuadraticModel, in minimisation form.\n"
    "    custome_penalties: custom-penalty label -> QuadraticModel.";

// The names come first, since everything after uses them. The bindings then become module globals,
// which transpile and decode read at call time.
int exec_module(PyObject* m) {
    if (!init_module_names()) return -1;
    if (!bind_module(m, "typing", "typ")) return -1;
    if (!bind_attr(m, "dataclasses", "dataclass")) return -1;
    if (!bind_module(m, "dimod", "dimod")) return -1;
    Ref np = bind_module(m, "numpy", "np");
    if (!np) return -1;
    if (!bind_module(m, "kalvex", "kvx")) return -1;
    if (!bind_attr(m, "kalvex_transpiler.core", "CompiledInstance")) return -1;
    if (!bind_attr(m, "kalvex_transpiler.core.substitute", "SubstitutedExpression")) return -1;
    // The first exec's eval_constraint object is kept, and decode compares against it.
    Ref eval_constraint = bind_attr(m, "kalvex_transpiler.core.decode.evaluate", "eval_constraint");
    if (!eval_constraint) return -1;
    if (!g_eval_api && !(g_eval_api = kvx_import_evaluate_api())) return -1;
    if (!g_eval_constraint) g_eval_constraint = eval_constraint.release();
    if (!bind_attr(m, "kalvex_transpiler.core.decode.evaluate", "evaluate")) return -1;
    if (!bind_module(m, "kalvex_transpiler.core.substitute.substitutable_expr", "subs_expr")) return -1;
    if (!bind_attr(m, "kalvex_transpiler.core.compile.convert_to_substitutable", "ProblemSense")) return -1;
    if (!g_subs && !(g_subs = kvx_import_subs_expr_api())) return -1;
    // The numpy objects are made only on the first exec, and stored only once all of them exist.
    if (!g_frombuffer) {
        Ref fb = getattr(np.get(), intern("frombuffer"));
        Ref dtype = fb ? getattr(np.get(), intern("dtype")) : Ref();
        Ref f64 = dtype ? Ref::steal(PyObject_CallFunction(dtype.get(), "s", "float64")) : Ref();
        Ref i64 = f64 ? Ref::steal(PyObject_CallFunction(dtype.get(), "s", "int64")) : Ref();
        Ref integer = i64 ? getattr(np.get(), intern("integer")) : Ref();
        Ref floating = integer ? getattr(np.get(), intern("floating")) : Ref();
        Ref real = floating ? Ref::steal(PyTuple_Pack(2, integer.get(), floating.get())) : Ref();
        Ref boolean = real ? getattr(np.get(), intern("bool_")) : Ref();
        Ref numeric = boolean ? Ref::steal(PyTuple_Pack(3, integer.get(), floating.get(), boolean.get())) : Ref();
        if (!numeric) return -1;
        g_np_numeric = numeric.release();
        g_frombuffer = fb.release();
        g_f64 = f64.release();
        g_i64 = i64.release();
        g_np_real = real.release();
    }

    Ref modname = Ref::steal(PyUnicode_FromString(kModName));
    if (!modname) return -1;
    // Both functions get the module as self and the module name as __module__.
    Ref get_model_fn = Ref::steal(PyCFunction_NewEx(&get_model_def, m, modname.get()));
    Ref decode_fn = get_model_fn ? Ref::steal(PyCFunction_NewEx(&decode_def, m, modname.get())) : Ref();
    if (!decode_fn) return -1;
    Ref shim = exec_python(kMethodShim, kModName);
    if (!shim) return -1;
    // The shim's namespace dict holds make_methods, borrowed here.
    PyObject* make_methods = PyDict_GetItemString(shim.get(), "make_methods");
    if (!make_methods) {
        PyErr_SetString(PyExc_RuntimeError, "for_dimod: method shim missing");
        return -1;
    }
    Ref methods = call(make_methods, {get_model_fn.get(), decode_fn.get()});
    if (!methods || !PyTuple_Check(methods.get()) || PyTuple_GET_SIZE(methods.get()) != 2) return -1;
    Ref ns = Ref::steal(PyDict_New());
    Ref doc = Ref::steal(PyUnicode_FromString(kBuilderDoc));
    if (!ns || !doc || PyDict_SetItemString(ns.get(), "__doc__", doc.get()) < 0 ||
        PyDict_SetItemString(ns.get(), "get_model", PyTuple_GET_ITEM(methods.get(), 0)) < 0 ||
        PyDict_SetItemString(ns.get(), "decode_from_cqm_result", PyTuple_GET_ITEM(methods.get(), 1)) < 0)
        return -1;
    // The field order matches the four positional arguments of transpile's builder call.
    Ref cls = make_dataclass("DimodBuilder", kModName, {"compiled_form", "_model", "_objective", "custome_penalties"},
                             ns.get(), nullptr);
    if (!cls || !module_add(m, "DimodBuilder", cls.get())) return -1;

    Ref transpile_fn = Ref::steal(PyCFunction_NewEx(&transpile_def, m, modname.get()));
    if (!transpile_fn || !module_add(m, "transpile_for_dimod_cqm", transpile_fn.get())) return -1;
    Ref conversion_fn = Ref::steal(PyCFunction_NewEx(&conversion_def, m, modname.get()));
    if (!conversion_fn || !module_add(m, "_expr_conversion", conversion_fn.get())) return -1;
    // Records the module's own `_expr_conversion`, which transpile compares with the global.
    set_global(g_conversion, conversion_fn);
    Ref all = Ref::steal(Py_BuildValue("[ss]", "DimodBuilder", "transpile_for_dimod_cqm"));
    if (!all || !module_add(m, "__all__", all.get())) return -1;
    return 0;
}

}  // namespace
}  // namespace kvx

KVX_MODULE(for_dimod, "Constrained quadratic models of dimod from compiled instances, and back.",
           kvx::exec_module)
