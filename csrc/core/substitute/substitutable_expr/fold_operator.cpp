// kalvex_transpiler.core.substitute.substitutable_expr.fold_operator:
// FoldOpeKind and FoldOperator, the sum or product of an operand over the
// values of an index element that a condition admits.
//
// This is the innermost loop of every large model: the values are iterated in
// C, the element is bound with one dict store per value, the condition and the
// operand are evaluated through the node C API (TrueCondition is not evaluated
// at all: it admits every value and has no effects), and the results are folded
// into the accumulator through the polynomial C API.
#include "core/substitute/substitutable_expr/operator_support.h"
#include "core/substitute/substitutable_expr/conditions_api.h"
#include "core/substitute/substitutable_expr/direct_sum.h"
#include "core/dict_version.h"

#include <algorithm>
#include <memory>
#include <new>
#include <type_traits>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

using kvx::Ref;
using namespace kvx_ops;

namespace {

constexpr const char* kModName = "kalvex_transpiler.core.substitute.substitutable_expr.fold_operator";

enum { F_INDEX = 0, F_CONDITION = 1, F_OPERAND = 2, F_KIND = 3, NFIELDS = 4 };
using FoldObject = NodeObject<NFIELDS>;

PyTypeObject* FoldOperator_Type = nullptr;
PyObject* K_SUM = nullptr;
PyObject* K_PROD = nullptr;
PyObject* s_get_index_values = nullptr;
PyObject* s_indices = nullptr;

// instance_values.indices[name] = value. `held`: the map may hold that very
// value under the name already (see rebind_element).
inline __attribute__((always_inline)) int bind_value(PyObject* iv, PyObject* name,
                                                     PyObject* value, bool held = false) {
    Ref indices;
    if (Py_TYPE(iv) == g.iv->type && reinterpret_cast<KvxInstanceValuesObject*>(iv)->indices) {
        indices = Ref::borrow(reinterpret_cast<KvxInstanceValuesObject*>(iv)->indices);
    } else {
        indices = Ref::steal(PyObject_GetAttr(iv, s_indices));
        if (!indices) return -1;
    }
    if (PyDict_CheckExact(indices.get())) {
        if (bind_variable_api())
            return (held ? g_var->rebind_element : g_var->bind_element)(indices.get(), name, value);
        return PyDict_SetItem(indices.get(), name, value);
    }
    return PyObject_SetItem(indices.get(), name, value);
}

// ---------------------------------------------------------------------------
// Terms added without their polynomial
// ---------------------------------------------------------------------------
// When the operand of a sum is exactly a MultipleOperator MUL of exact leaves
// (the d[i, j] * x[i, t] * x[j, t + 1] of a big model), the product is formed
// natively as that operator's own substitution forms it, and its terms are
// added straight into the accumulator by the polynomial module, with the very
// steps, objects and order of `add` of the polynomial the operator would have
// returned. A lone exact leaf (the x[j, s] of Sum(s, x[j, s]) == 1) is taken
// as the product of that one leaf. Anything else, or a product that the
// native path declines, goes through the operand's `substitute`.

// MultipleOperator and the members of MultipleOpeKind, read from their module
// once it is loaded (binding them at exec would import that module from here).
PyTypeObject* g_multiple_type = nullptr;
MultipleKinds g_multiple_kinds;

bool bind_multiple() {
    if (g_multiple_type) return true;
    read_loaded_module(
        "kalvex_transpiler.core.substitute.substitutable_expr.variadic_operator", [](PyObject* mod) {
            if (!mod) return;
            Ref cls = Ref::steal(PyObject_GetAttrString(mod, "MultipleOperator"));
            Ref kinds = Ref::steal(PyObject_GetAttrString(mod, "MultipleOpeKind"));
            if (!cls || !kinds || !PyType_Check(cls.get())) return;
            Ref members[4];
            const char* names[4] = {"ADD", "MUL", "MAX", "MIN"};
            for (int i = 0; i < 4; ++i) {
                members[i] = Ref::steal(PyObject_GetAttrString(kinds.get(), names[i]));
                if (!members[i]) return;
            }
            g_multiple_kinds = {members[0].release(), members[1].release(), members[2].release(),
                                members[3].release()};
            g_multiple_type = reinterpret_cast<PyTypeObject*>(cls.release());
        });
    return g_multiple_type != nullptr;
}

// Whether `operand` is exactly the native MultipleOperator (its hook the
// native one).
inline bool native_product_node(PyObject* operand) {
    return Py_TYPE(operand) == g_multiple_type &&
           reinterpret_cast<KvxNodeObject*>(operand)->fast_type == g_multiple_type;
}

// Adds the terms of a natively formed product to `acc`, as acc.add() of its
// polynomial would. 0 or -1.
int add_leaf_product(PyObject* acc, const NativeProduct& np) {
    if (!np.replayed) {
        const Monomial& m = np.mono;
        if (m.empty) return g.subs->add_items(acc, 0, nullptr, nullptr, m.constant.get(), m.order.get());
        Ref key = Ref::steal(monomial_key(m));
        if (!key) return -1;
        PyObject* k = key.get();
        PyObject* v = m.value.get();
        return g.subs->add_items(acc, 1, &k, &v, m.constant.get(), m.order.get());
    }
    const Product& p = np.replayed->result();
    Ref keys[kMaxLeaves];
    PyObject* key_ptrs[kMaxLeaves];
    PyObject* values[kMaxLeaves];
    for (int j = 0; j < p.nterms; ++j) {
        keys[j] = Ref::steal(term_key(p.terms[j]));
        if (!keys[j]) return -1;
        key_ptrs[j] = keys[j].get();
        values[j] = p.terms[j].value.get();
    }
    return g.subs->add_items(acc, p.nterms, key_ptrs, values, p.constant.get(), p.order.get());
}

// The product `operand` over the operands `ops` it substituted: natively into
// `np` (1), or as a polynomial into *poly (2) where the native rule does not
// apply or an operand changed the kind; -1 with an error set.
inline __attribute__((always_inline)) int form_product(PyObject* operand, const Operands& ops, NativeProduct& np, Ref* poly) {
    if (slot(operand, kMultipleKind) == g_multiple_kinds.mul) {
        int rc = native_product(ops, np);
        if (rc != 0) return rc;
        *poly = Ref::steal(poly_product(ops));
    } else {
        Results results;
        if (!operand_polys(ops, results)) return -1;
        *poly = Ref::steal(combine_multiple(operand, results, g_multiple_kinds));
    }
    return *poly ? 2 : -1;
}

// A term formed natively (`np`), or the polynomial `poly` where it was not
// (non-null), added to `acc` (with `sink`, into its innermost run) as the
// general path adds the operand's polynomial. 1, or -1 with an error set.
inline int add_formed(PyObject* acc, DirectSum* sink, const NativeProduct& np, PyObject* poly) {
    if (sink && sink->direct()) {
        int rc = poly ? sink->add_poly(poly) : sink->add_product(np);
        return rc < 0 ? -1 : 1;
    }
    if (sink) acc = sink->target();
    if (poly) return poly_add(acc, poly) < 0 ? -1 : 1;
    return add_leaf_product(acc, np) < 0 ? -1 : 1;
}

// acc.add(operand.substitute(var_map, iv)) for a native product operand
// (with `sink`, into its innermost run instead of `acc`): 1 done; 0 (nothing
// done, no error) when the general path is to run; -1 with the error the
// general path raises. Every step of one term is compiled into this one
// body (flatten): left to itself, the compiler's choice of what to inline
// here changes with unrelated edits of this file.
// `plan`: the leaves' plan kept by the caller's loop (see ProductPlan), used
// where it holds and made anew where it does not.
__attribute__((flatten)) int add_native_product(PyObject* acc, DirectSum* sink, PyObject* operand,
                                                PyObject* var_map, PyObject* iv,
                                                ProductPlan* plan) {
    PyObject* ops_list = slot(operand, kMultipleOperands);
    if (!ops_list || !PyList_CheckExact(ops_list) ||
        slot(operand, kMultipleKind) != g_multiple_kinds.mul)
        return 0;
    Ref keep_ops = Ref::borrow(ops_list);
    // The two levels the general path enters (the node's `substitute` and
    // its hook); at the limit it runs and raises the error itself.
    if (!kvx::enter_recursion(" while substituting an expression", kvx::Stack::checked_above)) {
        PyErr_Clear();
        return 0;
    }
    if (!kvx::enter_recursion(" while substituting", kvx::Stack::checked_above)) {
        kvx::leave_recursion();
        PyErr_Clear();
        return 0;
    }
    Operands ops;
    NativeProduct np;
    Ref poly;
    // A plan made here serves this term already: nothing ran since.
    const bool quiet = plan->holds(operand, ops_list, var_map, iv) ||
                       (bind_variable_api() && plan->make(operand, ops_list, var_map, iv));
    int rc = substitute_leaf_operands(ops_list, var_map, iv, ops, quiet ? plan : nullptr);
    if (rc > 0) rc = form_product(operand, ops, np, &poly);
    kvx::leave_recursion();
    kvx::leave_recursion();
    if (rc == 0) return 0;
    if (rc < 0) {
        chain_node_error(operand, g.node->substitute_error, g.node->substitute_error);
        return -1;
    }
    return add_formed(acc, sink, np, rc == 2 ? poly.get() : nullptr);
}

// Whether `operand` is exactly a Subscript or a Number (whose hook is then
// its class's own: nothing replaces it). Out of line: fold_run's loop only
// asks it once.
__attribute__((noinline)) bool lone_leaf_node(PyObject* operand) {
    return bind_variable_api() &&
           (Py_TYPE(operand) == g_var->subscript_type || Py_TYPE(operand) == g.node->number_type);
}

// acc.add(leaf.substitute(var_map, iv)) for a sum whose operand is a lone
// exact leaf (a Subscript or a Number): the product machinery above on that
// one leaf, whose product is its own polynomial (see monomial_product). 1
// done; 0 (nothing done, no error) when the general path is to run; -1 with
// the error the general path raises, chained once, as the leaf's own
// `substitute` chains it. `plan` as for add_native_product.
__attribute__((flatten)) int add_native_leaf(PyObject* acc, DirectSum* sink, PyObject* leaf,
                                             PyObject* var_map, PyObject* iv, ProductPlan* plan) {
    Operands ops;
    const bool quiet =
        plan->holds(leaf, nullptr, var_map, iv) || plan->make(leaf, nullptr, var_map, iv);
    int rc = substitute_leaf_operands<true>(leaf, var_map, iv, ops, quiet ? plan : nullptr);
    if (rc <= 0) return rc;
    // (the rule's replay forms no more of one leaf than its monomial does)
    NativeProduct np;
    rc = monomial_product(ops, np.mono);
    if (rc < 0) return -1;
    if (rc > 0) return add_formed(acc, sink, np, nullptr);
    // The leaf's polynomial as its substitution gives it, held by nothing
    // else (a sum takes the terms of such a result straight in).
    Ref poly = ops[0].kind == Operand::kPoly ? std::move(ops[0].value)
                                             : Ref::steal(operand_poly(ops[0]));
    if (!poly) return -1;
    return add_formed(acc, sink, np, poly.get());
}

// The conditions' C API, read once that module is loaded (a condition of
// its classes exists only then).
const KvxConditionAPI* g_cond_api = nullptr;

const KvxConditionAPI* condition_api() {
    if (!g_cond_api) {
        read_loaded_module(KVX_COND_MODULE, [](PyObject* mod) {
            if (!mod) return;
            Ref cap = Ref::steal(PyObject_GetAttrString(mod, "_C_API"));
            const void* api = cap ? PyCapsule_GetPointer(cap.get(), KVX_COND_CAPSULE) : nullptr;
            if (api && *static_cast<const int*>(api) == KVX_COND_API_VERSION)
                g_cond_api = static_cast<const KvxConditionAPI*>(api);
        });
    }
    return g_cond_api;
}

// A bound of a range that the interpreter's range iterator runs through as C
// longs (start, stop and the length fit a long): kept in half its span.
inline bool small_bound(PyObject* v, long* out) {
    int overflow = 0;
    long x = PyLong_AsLongAndOverflow(v, &overflow);
    if (overflow || x < LONG_MIN / 2 || x > LONG_MAX / 2) return false;
    *out = x;
    return true;
}

// index.name
inline PyObject* index_name(PyObject* index) {
    return bind_variable_api() ? g_var->element_name(index) : PyObject_GetAttr(index, g.s_name);
}

// index.get_index_values(var_map, iv): into *values, or, for our own element
// with small int bounds, as the C longs [*next, *stop) with *values left
// null. `room` as for index_bounds. false with an error set.
bool element_range(PyObject* index, PyObject* var_map, PyObject* iv, Ref* values, long* next,
                   long* stop, KvxTruthLevels* room) {
    PyObject *start = nullptr, *end = nullptr;
    int rc = bind_variable_api()
                 ? g_var->index_bounds(index, var_map, iv, &start, &end, next, stop, room)
                 : 0;
    if (rc < 0) return false;
    if (rc == 2) return true;  // read as C longs, no int made
    if (rc == 0) {
        *values = Ref::steal(
            PyObject_CallMethodObjArgs(index, s_get_index_values, var_map, iv, nullptr));
        return bool(*values);
    }
    Ref s = Ref::steal(start), e = Ref::steal(end);
    if (small_bound(s.get(), next) && small_bound(e.get(), stop)) return true;
    PyObject* rargs[3] = {nullptr, s.get(), e.get()};
    *values = Ref::steal(PyObject_Vectorcall((PyObject*)&PyRange_Type, rargs + 1,
                                             2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    return bool(*values);
}

// Whether `condition` rejects every value that the fold binds under `name`
// in `iv`, whatever the value (see conditions_api.h), where the fold stores
// its values with nothing else run: exact instance values with an exact
// indices dict.
inline bool rejects_every_value(const KvxConditionAPI* api, PyObject* condition, PyObject* iv,
                                PyObject* name, KvxTruthLevels* room, int* known) {
    if (Py_TYPE(iv) != g.iv->type) return false;
    PyObject* indices = reinterpret_cast<KvxInstanceValuesObject*>(iv)->indices;
    if (!indices || !PyDict_CheckExact(indices)) return false;
    return api->false_throughout(condition, iv, name, room, known) == 1;
}

PyObject* fold_subst(PyObject* self, PyObject* var_map, PyObject* iv);

// Whether `operand` is exactly a native fold, whose runs can go straight into
// the sum around it (see direct_sum.h) while its kind is SUM.
inline bool native_fold_node(PyObject* operand) {
    auto* n = reinterpret_cast<KvxNodeObject*>(operand);
    return Py_TYPE(operand) == FoldOperator_Type && n->fast_type == FoldOperator_Type &&
           n->fast_subst == fold_subst;
}

// Where a run over C longs begins (see pass_rows), all read with nothing run
// since, where reading the element's bounds [start, stop) has no effect: its
// values are [at, stop), those below `at` rejected with nothing done and no
// error, and the first `known` terms of the condition (an AND) hold at `at`.
// `outer` (borrowed from the run over it, else null): the row's run is of
// a row join over that element (see pass_positions).
struct RowHandOver;
// The answers on the recursion levels (see conditions_api.h) of the runs of a
// fold's operand that one frame of the fold's loop starts through run_into:
// each comes from the same frames at the same depth.
struct InnerRooms {
    KvxTruthLevels truth;  // its condition's tests
    KvxTruthLevels join;   // its row joins (see pass_positions)
    KvxTruthLevels bounds;  // its element's bounds (see element_range)
    KvxTruthLevels rows;    // its passes over the rows of its own inner runs (see pass_rows)
    // Its operand's leaves, where it sums a product of leaves: noted by one
    // run and read through by the later ones while no Python code ran (this
    // frame holds the fold above, hence, while nothing else ran, the nodes
    // and the instance values noted).
    ProductPlan product;
    // The answers of the runs that such a run starts in turn, where the loop
    // keeps them too (null: the run keeps its own): the same frames at the
    // same depth again, each of them started from the same place.
    InnerRooms* inner = nullptr;
    // Its element's name as a run read it from the node `name_of` (its own
    // field, borrowed: held by that node), marked before the read: while no
    // Python code ran since, the later runs take it (see run_index_name).
    PyObject* name_of = nullptr;
    PyObject* name = nullptr;
    KvxQuietMark name_at{};
};
// index.name for a run whose answers `rooms` keeps: a name read from the
// element's own field is kept there and taken again by the later runs over
// the same node while no Python code has run since it was read (only that
// changes a node's field, its class or the classes' dicts).
inline PyObject* run_index_name(PyObject* index, InnerRooms& rooms) {
    if (rooms.name_of == index && kvx_quiet_since(g.subs, rooms.name_at))
        return kvx::newref(rooms.name);
    rooms.name_of = nullptr;
    if (!bind_variable_api()) return PyObject_GetAttr(index, g.s_name);
    const KvxQuietMark at = kvx_quiet_mark(g.subs);
    if (PyObject* name = g_var->element_name_field(index)) {
        rooms.name_of = index;
        rooms.name = name;
        rooms.name_at = at;
        return kvx::newref(name);
    }
    return g_var->element_name(index);
}

struct RunStart {
    long at = -1;
    long stop = -1;
    int known = 0;
    // No position after `at` is one the run could keep, as the row was read
    // (see pass_positions).
    bool alone = false;
    // Where `known` is every term of the condition: the recursion levels its
    // test asks for there (KvxRowJoin::known_levels), else 0.
    int known_levels = 0;
    PyObject* outer = nullptr;
    const KvxConditionAPI* api = nullptr;
    RowHandOver* hand = nullptr;  // where the run leaves its last row join (see RowHandOver)
    InnerRooms* rooms = nullptr;  // kept by the loop that starts the run, else the run's own
};

int fold_run(PyObject* self, PyObject* var_map, PyObject* iv, DirectSum* sink, Ref* out,
             const RunStart& from = RunStart{});

// operand.substitute(var_map, iv) of a native fold, run into `sink`, with the
// recursion level and the error chaining of that call. The fold's run is left
// open for the caller to close, unless the fold made a polynomial of its own
// (*out). `from` as for fold_run. `stack`: checked_above where a call from the
// same place in the same frame found the stack's room already (the same
// address is judged the same way). 0 or -1.
int run_into(PyObject* operand, PyObject* var_map, PyObject* iv, DirectSum* sink, Ref* out,
             const RunStart& from = RunStart{}, kvx::Stack stack = kvx::Stack::check) {
    if (!kvx::enter_recursion(" while substituting an expression", stack)) return -1;
    int rc = fold_run(operand, var_map, iv, sink, out, from);
    kvx::leave_recursion();
    if (rc < 0) chain_node_error(operand, g.substitute_error, g.substitute_error);
    return rc;
}

// ---------------------------------------------------------------------------
// Rows passed over
// ---------------------------------------------------------------------------
// Sum(j2, Sum((s2, (j < j2) & (S[j2, s2] == S[j, s])), ...)) over jagged
// rows: the inner sum runs over the positions of row S[j2], and its
// condition keeps only the positions whose entry equals a value read from
// outside both sums. A row without such an entry (or at whose entries equal
// to it a term before the equality is false) is rejected at every position
// by terms that read only exact ints, with nothing done and no error (see
// row_join in conditions_api.h): running it only binds the two elements,
// opens and closes an empty inner run, and leaves j2 at the row and s2 at the
// row's last position. Such rows are passed over here, reading each row where
// the loop would read it (nothing runs in between, so the rows are as the
// loop would find them), and the bindings they leave are made; every other
// row runs through the loop, after which everything is read again.

// The entries of the rows read by earlier passes, kept while an outermost
// sum runs (the passes of one run over j2 are one per value of the sums
// around it). A row is taken from them only where it holds the very entry
// objects read before, which are held here (exact ints: their values cannot
// change, and while held no other object takes their address); a row that
// differs is read again. So every pass reads each row as it is at that
// moment, only without converting its ints again.
// A value's bit among 1024, in word value_word(v): a row whose values' bits
// lack the key's holds no entry equal to it.
constexpr int kMaskWords = 16;
inline int value_word(long v) {
    return (int)(((unsigned long)v >> 6) & (kMaskWords - 1));
}
inline uint64_t value_bit(long v) {
    return uint64_t(1) << ((unsigned long)v & 63);
}

class RowCache {
public:
    // What the scan reads of row r, in one cache line: the row's length n
    // where its 2 to 6 entries are kept (else -1, no list's length), and its
    // entries as three pairs, [0, 2), [m, m + 2) and [n - 2, n) with m 2
    // where n > 4, else 0 (`mid`: m in bytes), which together cover every
    // entry. The objects are held by item_.
    struct alignas(64) Line {
        Py_ssize_t n = -1;
        Py_ssize_t mid = 0;
        PyObject* pair[6] = {};
    };
    // Row r's entries kept: objects and values at [off, off + n) of item_
    // and value_; n < 0: none kept. Their values' bits are in word w of
    // mask_[w] at r (see value_bit).
    struct Rec {
        Py_ssize_t n = -1;
        Py_ssize_t off = 0;
    };

    ~RowCache() { clear(); }
    __attribute__((noinline)) void clear() {
        if (!rows_) return;  // nothing kept since the last clear
        for (PyObject* o : item_) Py_XDECREF(o);  // exact ints: releasing runs nothing
        item_.clear();
        value_.clear();
        rec_.clear();
        line_.clear();
        for (auto& m : mask_) m.clear();
        size_ = 0;
        rows_ = nullptr;
    }
    // Room for the records of rows [0, end) of `rows` (none kept where new);
    // false where there is none (the rows are then read entry by entry).
    inline __attribute__((always_inline)) bool reserve(PyObject* rows, Py_ssize_t end) noexcept {
        return (rows == rows_ && end <= size_) || grow(rows, end);
    }
    const Line* lines() const { return line_.data(); }
    const Rec* recs() const { return rec_.data(); }
    PyObject* const* items() const { return item_.data(); }
    const uint64_t* mask_word(int w) const { return mask_[w].data(); }
    // The values of the entries row r's record holds.
    const long* kept_values(Py_ssize_t r) const { return value_.data() + rec_[r].off; }
    // Whether row r's record holds the very entries of `row` (an exact list of n entries).
    bool holds(Py_ssize_t r, PyObject* row, Py_ssize_t n) const {
        if (rec_[r].n != n) return false;
        PyObject* const* kept = item_.data() + rec_[r].off;
        PyObject* const* now = reinterpret_cast<PyListObject*>(row)->ob_item;
        for (Py_ssize_t k = 0; k < n; ++k)
            if (kept[k] != now[k]) return false;
        return true;
    }
    // The values of `row` (an exact list of n entries, row r of `rows`) as
    // read now, with *maybe whether their bits hold the key's (see
    // value_bit); null where an entry is not an exact int that fits a long.
    const long* values(PyObject* rows, Py_ssize_t r, PyObject* row, Py_ssize_t n, long key,
                       bool* maybe);

private:
    __attribute__((noinline)) bool grow(PyObject* rows, Py_ssize_t end) noexcept {
        if (rows != rows_) {
            clear();
            rows_ = rows;
        }
        if (end > size_) {
            try {
                // (each grown apart: after a failure the larger ones stay so)
                if ((size_t)end > rec_.size()) rec_.resize((size_t)end);
                if ((size_t)end > line_.size()) line_.resize((size_t)end);
                for (auto& m : mask_)
                    if ((size_t)end > m.size()) m.resize((size_t)end, 0);
            } catch (const std::bad_alloc&) {
                return false;
            }
            size_ = end;
        }
        return true;
    }
    PyObject* rows_ = nullptr;  // identity only: which data the rows are of
    Py_ssize_t size_ = 0;       // rows with room in each of the vectors below
    std::vector<Line> line_;
    std::vector<Rec> rec_;
    std::vector<uint64_t> mask_[kMaskWords];
    std::vector<PyObject*> item_;
    std::vector<long> value_;
};
const long* RowCache::values(PyObject* rows, Py_ssize_t r, PyObject* row, Py_ssize_t n, long key,
                             bool* maybe) {
    if (!reserve(rows, r + 1)) return nullptr;
    Rec& e = rec_[r];
    Line& l = line_[r];
    if (!holds(r, row, n)) {
        l.n = -1;
        if (e.n != n) {
            // A new place: the old one's objects stay held until clear().
            try {
                item_.resize(item_.size() + n, nullptr);
                value_.resize(value_.size() + n);
            } catch (const std::bad_alloc&) {
                e.n = -1;
                return nullptr;  // the row is read entry by entry instead
            }
            e.off = (Py_ssize_t)item_.size() - n;
            e.n = n;
        }
        uint64_t bits[kMaskWords] = {};
        for (Py_ssize_t k = 0; k < n; ++k) {
            PyObject* o = PyList_GET_ITEM(row, k);
            long& v = value_[e.off + k];
            if (!exact_long(o, &v)) {
                e.n = -1;
                return nullptr;
            }
            bits[value_word(v)] |= value_bit(v);
            Py_INCREF(o);
            Py_XSETREF(item_[e.off + k], o);
        }
        for (int w = 0; w < kMaskWords; ++w) mask_[w][r] = bits[w];
        if (n >= 2 && n <= 6) {
            PyObject* const* kept = item_.data() + e.off;
            const Py_ssize_t m = n > 4 ? 2 : 0;
            const Py_ssize_t from[3] = {0, m, n - 2};
            for (int i = 0; i < 3; ++i) {
                l.pair[2 * i] = kept[from[i]];
                l.pair[2 * i + 1] = kept[from[i] + 1];
            }
            l.mid = m * (Py_ssize_t)sizeof(PyObject*);
            l.n = n;
        }
    }
    *maybe = (mask_[value_word(key)][r] & value_bit(key)) != 0;
    return &value_[e.off];
}

// The rows that hold each value, read at a mark (see quiet_index): a pass
// then jumps from row to row holding its key instead of scanning the rows.
class RowIndex {
public:
    // Rows ascending.
    struct Span {
        const int32_t* at;
        const int32_t* end;
    };
    ~RowIndex() { clear(); }
    void clear() {
        indexed_ = false;
        rows_ = nullptr;
        next_ = Span{nullptr, nullptr};
        passes_ = retry_at_ = 0;
        failures_ = 0;
        if (off_.capacity()) release();  // (off_ is the first one a read sizes)
    }
    // Whether the index of `rows` holds now: it was read at a mark with
    // nothing but C code run since; else whether it could be read anew now.
    // Where it holds, every row of `rows` is an exact list of exact ints
    // whose values are those the index read.
    // Since the mark only what our own C code changed in between may differ:
    // the bindings of the elements (passes and loops bind them; the index
    // reads none: the key and the outer bounds are read from the join at
    // each pass), the sinks and RowCache (the index reads neither), and the
    // index itself (only read anew, and its span kept for the next pass: see
    // stopped_at). `rows` and its rows are the instance data's, which our
    // code never writes; they change only through Python code, which breaks
    // the mark. Nor can another list take their addresses: the instance data
    // hold them throughout.
    bool quiet_index(PyObject* rows) {
        ++passes_;
        if (indexed_ && rows == rows_ && PyList_GET_SIZE(rows) == size_ &&
            kvx_quiet_since(g.subs, mark_))
            return true;
        return passes_ >= retry_at_ && build(rows);
    }
    // The values of row r, where quiet_index holds.
    const long* values(long r) const { return value_.data() + off_[r]; }
    // The rows from `from` on that hold an entry equal to `key`, where
    // quiet_index holds. The pass after a row the last one stopped at asks
    // for the rest of that row's span (see stopped_at).
    Span rows_with(long key, long from) const {
        if (next_.end && key == next_key_ && from == next_from_) return next_;
        for (size_t i = slot_at(key);; i = (i + 1) & slot_mask_) {
            const Slot& s = slot_[i];
            if (s.begin < 0) return Span{nullptr, nullptr};
            if (s.value == key) {
                const int32_t* b = row_of_.data() + s.begin;
                const int32_t* e = row_of_.data() + s.end;
                return Span{std::lower_bound(b, e, from), e};
            }
        }
    }
    // The pass that asked rows_with for `key` stopped at row *at of the span.
    void stopped_at(long key, Span rest) {
        next_key_ = key;
        next_from_ = *rest.at + 1;
        next_ = Span{rest.at + 1, rest.end};
    }

private:
    // A value and its rows, row_of_[begin, end); begin < 0: an empty slot.
    struct Slot {
        long value = 0;
        int32_t begin = -1;
        int32_t end = 0;
    };
    // Entries at most: beyond them the rows are scanned.
    static constexpr Py_ssize_t kMaxEntries = Py_ssize_t(1) << 20;
    // Passes between two reads at least (an index that held that many is read
    // anew at the first pass that finds it broken).
    static constexpr long kPassesPerRead = 8;
    size_t slot_at(long v) const {
        return (size_t)(((unsigned long)v * 0x9E3779B97F4A7C15ul) >> slot_shift_) & slot_mask_;
    }
    bool build(PyObject* rows);
    // Its memory given back: it grows with the data, and a compile reads it
    // anew.
    __attribute__((noinline)) void release() {
        std::vector<long>().swap(value_);
        std::vector<int32_t>().swap(off_);
        std::vector<Slot>().swap(slot_);
        std::vector<int32_t>().swap(row_of_);
    }

    bool indexed_ = false;
    PyObject* rows_ = nullptr;  // identity only
    Py_ssize_t size_ = 0;       // its rows
    KvxQuietMark mark_;         // at which it was read
    // Row r's values: value_[off_[r], off_[r + 1]).
    std::vector<long> value_;
    std::vector<int32_t> off_;
    // Slots by value (open addressing), and the rows of each.
    std::vector<Slot> slot_;
    std::vector<int32_t> row_of_;
    size_t slot_mask_ = 0;
    int slot_shift_ = 63;
    // The span after the row the last pass stopped at (end null: none).
    Span next_ = {nullptr, nullptr};
    long next_key_ = 0;
    long next_from_ = 0;
    // Passes asked since the clear, and the one at which the index is read
    // again: kPassesPerRead after the last read, longer after each failed one.
    long passes_ = 0;
    long retry_at_ = 0;
    int failures_ = 0;
};

// Reads the index anew, at a mark taken now: every row of `rows` must be an
// exact list of exact ints that fit a long, within the bound. Only C code
// runs meanwhile (the reads of exact lists and ints).
__attribute__((noinline)) bool RowIndex::build(PyObject* rows) {
    indexed_ = false;
    next_ = Span{nullptr, nullptr};
    const KvxQuietMark mark = kvx_quiet_mark(g.subs);
    const Py_ssize_t nrows = PyList_GET_SIZE(rows);
    bool ok = mark.watched && nrows < INT32_MAX;
    Py_ssize_t total = 0;
    for (Py_ssize_t r = 0; ok && r < nrows; ++r) {
        PyObject* row = PyList_GET_ITEM(rows, r);
        ok = PyList_CheckExact(row) && (total += PyList_GET_SIZE(row)) <= kMaxEntries;
    }
    int bits = 1;
    while ((Py_ssize_t(1) << bits) < 2 * total) ++bits;
    if (ok) {
        try {
            off_.resize((size_t)nrows + 1);
            value_.resize((size_t)total);
            slot_.assign(size_t(1) << bits, Slot{});
            row_of_.resize((size_t)total);
        } catch (const std::bad_alloc&) {
            ok = false;
        }
    }
    Py_ssize_t at = 0;
    for (Py_ssize_t r = 0; ok && r < nrows; ++r) {
        PyObject* row = PyList_GET_ITEM(rows, r);
        off_[r] = (int32_t)at;
        for (Py_ssize_t k = 0; ok && k < PyList_GET_SIZE(row); ++k)
            ok = exact_long(PyList_GET_ITEM(row, k), &value_[at++]);
    }
    if (!ok) {
        retry_at_ = passes_ + (kPassesPerRead << std::min(failures_++, 16));
        return false;
    }
    off_[nrows] = (int32_t)total;
    slot_mask_ = (size_t(1) << bits) - 1;
    slot_shift_ = 64 - bits;
    auto slot_of = [this](long v) -> Slot& {
        size_t i = slot_at(v);
        while (slot_[i].begin >= 0 && slot_[i].value != v) i = (i + 1) & slot_mask_;
        return slot_[i];
    };
    // Counted (begin: the last row counted), then placed, each row once per value.
    for (Py_ssize_t r = 0; r < nrows; ++r) {
        for (int32_t k = off_[r]; k < off_[r + 1]; ++k) {
            Slot& s = slot_of(value_[k]);
            if (s.begin < 0) s.value = value_[k];
            if (s.begin != (int32_t)r) ++s.end;
            s.begin = (int32_t)r;
        }
    }
    int32_t placed = 0;
    for (Slot& s : slot_) {
        if (s.begin < 0) continue;
        const int32_t count = s.end;
        s.begin = s.end = placed;
        placed += count;
    }
    for (Py_ssize_t r = 0; r < nrows; ++r) {
        for (int32_t k = off_[r]; k < off_[r + 1]; ++k) {
            Slot& s = slot_of(value_[k]);
            if (s.end == s.begin || row_of_[s.end - 1] != (int32_t)r) row_of_[s.end++] = (int32_t)r;
        }
    }
    mark_ = mark;
    rows_ = rows;
    size_ = nrows;
    indexed_ = true;
    failures_ = 0;
    retry_at_ = passes_ + kPassesPerRead;
    return true;
}

RowIndex g_row_index;

RowCache g_row_cache;
int g_outermost_runs = 0;  // outermost sums running (one per nested substitution)

// Kept while an outermost sum runs: emptied when the last one returns.
struct RowCacheScope {
    bool on;
    explicit RowCacheScope(bool outermost) : on(outermost) {
        if (on) ++g_outermost_runs;
    }
    ~RowCacheScope() {
        if (on && --g_outermost_runs == 0) {
            g_row_cache.clear();
            g_row_index.clear();
        }
    }
};

// Whether term `t` holds with the outer element at r and the inner at p.
inline bool join_term_holds(const KvxJoinTerm& t, long r, long p) {
    long v[2];
    for (int i = 0; i < 2; ++i) {
        const KvxJoinSide& s = t.side[i];
        v[i] = s.kind == KvxJoinSide::kValue ? s.value : s.kind == KvxJoinSide::kOuter ? r : p;
    }
    switch (t.op) {
        case Py_EQ: return v[0] == v[1];
        case Py_NE: return v[0] != v[1];
        case Py_LT: return v[0] < v[1];
        default: return v[0] <= v[1];  // Py_LE
    }
}

// Whether term `t` reads the inner element.
inline bool reads_inner(const KvxJoinTerm& t) {
    return t.side[0].kind == KvxJoinSide::kInner || t.side[1].kind == KvxJoinSide::kInner;
}

// Whether the inner run rejects every position of `row` (R[r], an exact list
// of n entries, positions from `start`), where the terms that do not read the
// inner element hold at r (see OuterRange): see above. Else at->at is the
// first position that the run cannot pass over, with at->known the terms
// found true there. `held`: the row's values, where its record was just
// found to hold its very entries.
__attribute__((noinline)) bool row_rejected(const KvxRowJoin& plan, PyObject* rows, PyObject* row,
                                            long r, long start, Py_ssize_t n, RunStart* at,
                                            const long* held = nullptr) {
    bool maybe = true;
    const long* values = held                ? held
                         : n > start ? g_row_cache.values(rows, r, row, n, plan.key, &maybe)
                                     : nullptr;
    // The terms that read the inner element, at position p.
    auto inner_terms_hold = [&plan, r](Py_ssize_t p) {
        bool held = true;
        for (int i = 0; held && i < plan.nterms; ++i)
            held = !reads_inner(plan.terms[i]) || join_term_holds(plan.terms[i], r, p);
        return held;
    };
    if (values) {
        if (!maybe) return true;  // no entry equals the key
        auto kept = [&plan, values, &inner_terms_hold](Py_ssize_t p) {
            return values[p] == plan.key && inner_terms_hold(p);
        };
        for (Py_ssize_t p = start; p < n; ++p)
            if (kept(p)) {
                at->at = (long)p;
                at->known = plan.nterms + 1;  // those terms and the equality
                Py_ssize_t q = p + 1;
                while (q < n && !kept(q)) ++q;
                at->alone = q == n;
                return false;
            }
        return true;
    }
    for (Py_ssize_t p = start; p < n; ++p) {
        long v;
        at->at = (long)p;
        if (!exact_long(PyList_GET_ITEM(row, p), &v)) return false;
        if (v == plan.key && inner_terms_hold(p)) {
            at->known = plan.nterms + 1;
            return false;
        }
    }
    return true;
}

// The rows r at which the terms that do not read the inner element all hold:
// lo <= r <= hi, and the terms not of the form r < c, c < r, r <= c, c <= r
// or r == c (c a value) true at r (holds).
struct OuterRange {
    long lo = LONG_MIN, hi = LONG_MAX;
    int nother = 0;
    int ninner = 0;  // the terms that read the inner element
    const KvxJoinTerm* other[KvxRowJoin::kMaxTerms];

    OuterRange() = default;
    __attribute__((always_inline)) explicit OuterRange(const KvxRowJoin& plan) {
        for (int i = 0; i < plan.nterms; ++i) {
            const KvxJoinTerm& t = plan.terms[i];
            if (reads_inner(t)) {
                ++ninner;
                continue;
            }
            const bool l = t.side[0].kind == KvxJoinSide::kOuter;
            const bool rgt = t.side[1].kind == KvxJoinSide::kOuter;
            if (l == rgt || t.op == Py_NE) {
                other[nother++] = &t;
                continue;
            }
            const long c = l ? t.side[1].value : t.side[0].value;
            const bool below = l;  // r < c or r <= c
            if (t.op == Py_EQ) {
                lo = std::max(lo, c);
                hi = std::min(hi, c);
            } else if (t.op == Py_LE) {
                if (below)
                    hi = std::min(hi, c);
                else
                    lo = std::max(lo, c);
            } else if (below) {  // r < c
                if (c == LONG_MIN) lo = LONG_MAX, hi = LONG_MIN;
                else hi = std::min(hi, c - 1);
            } else {  // c < r
                if (c == LONG_MAX) lo = LONG_MAX, hi = LONG_MIN;
                else lo = std::max(lo, c + 1);
            }
        }
    }
    __attribute__((always_inline)) bool holds(long r) const {
        for (int i = 0; i < nother; ++i)
            if (!join_term_holds(*other[i], r, 0)) return false;
        return true;
    }
};

// Whether the value bound under `name` is missing or an exact int: storing
// over it runs nothing. *bound tells which.
inline bool plain_binding(PyObject* indices, PyObject* name, bool* bound) {
    PyObject* v = g_var->element_lookup(indices, name);
    if (!v) PyErr_Clear();  // a str key: no error
    *bound = v != nullptr;
    return !v || PyLong_CheckExact(v);
}

// Two entry pointers as one value, compared at once.
typedef uintptr_t EntryPair __attribute__((vector_size(2 * sizeof(uintptr_t))));
inline __attribute__((always_inline)) EntryPair pair_at(PyObject* const* p) {
    EntryPair v;
    memcpy(&v, p, sizeof v);
    return v;
}

// Whether the line `l` holds the very entries `now` (an exact list of l.n
// entries): its three pairs compared at once.
inline __attribute__((always_inline)) bool same_line(const RowCache::Line& l,
                                                     PyObject* const* now, Py_ssize_t n) {
    PyObject* const* mid = reinterpret_cast<PyObject* const*>(
        reinterpret_cast<const char*>(now) + l.mid);
#if defined(__SSE2__)
    const __m128i* kept = reinterpret_cast<const __m128i*>(l.pair);  // aligned: a line's second 16 bytes
    const __m128i a = _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(now)),
                                      _mm_load_si128(kept));
    const __m128i b = _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(mid)),
                                      _mm_load_si128(kept + 1));
    const __m128i c =
        _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(now + n - 2)),
                        _mm_load_si128(kept + 2));
    return _mm_movemask_epi8(_mm_and_si128(_mm_and_si128(a, b), c)) == 0xffff;
#else
    const EntryPair diff = (pair_at(now) ^ pair_at(l.pair)) | (pair_at(mid) ^ pair_at(l.pair + 2)) |
                           (pair_at(now + n - 2) ^ pair_at(l.pair + 4));
    return !(diff[0] | diff[1]);
#endif
}

// Whether the n >= 1 entries `kept` are the very entries `now`.
inline bool same_entries(PyObject* const* kept, PyObject* const* now, Py_ssize_t n) {
    if (n == 1) return kept[0] == now[0];
    EntryPair diff = pair_at(kept + n - 2) ^ pair_at(now + n - 2);
    for (Py_ssize_t k = 0; k + 2 < n; k += 2) diff |= pair_at(kept + k) ^ pair_at(now + k);
    return !(diff[0] | diff[1]);
}

// The first row of [r, to) of `row_at` that the records of `cache` do not
// show rejected. A row shown rejected is an exact list at which the other
// terms are false (kOther), or which has no position from `start`, or whose
// record holds its very entries with values that lack the key's bit. `to`
// where every row is; *held whether the record of the row returned holds its
// very entries. Out of line: the loop then has the registers to itself.
template <bool kOther>
__attribute__((noinline)) long first_unkept(PyObject* const* row_at, long r, long to, long start,
                                            const RowCache& cache, int key_word,
                                            uint64_t key_bit, const OuterRange& outer,
                                            bool* held) {
    const RowCache::Line* lines = cache.lines();
    const uint64_t* key_mask = cache.mask_word(key_word);
    // Row q: 0 passed over, else 1 + whether its record holds its entries.
    auto stops = [&](long q) __attribute__((always_inline)) -> int {
        PyObject* row = row_at[q];
        if (!PyList_CheckExact(row)) return 1;
        if (kOther && !outer.holds(q)) return 0;
        const Py_ssize_t n = PyList_GET_SIZE(row);
        PyObject* const* now = reinterpret_cast<PyListObject*>(row)->ob_item;
        // The common row first: 2 to 6 entries, its line's; then any other
        // row whose record holds its entries; then a row without a position
        // to run.
        bool same;
        if (__builtin_expect(lines[q].n == n, 1)) {
            same = same_line(lines[q], now, n);
        } else {
            const RowCache::Rec& e = cache.recs()[q];
            same = e.n == n && n > 0 && same_entries(cache.items() + e.off, now, n);
        }
        if (same && !(key_mask[q] & key_bit)) return 0;
        return n > start ? 1 + same : 0;
    };
    // Two rows a step.
    for (; r + 2 <= to; r += 2) {
        int k = stops(r);
        if (!k) k = stops(++r);
        if (k) {
            *held = k == 2;
            return r;
        }
        --r;
    }
    if (r < to) {
        const int k = stops(r);
        if (k) {
            *held = k == 2;
            return r;
        }
        ++r;
    }
    return r;
}

// Whether rows [from, from + 16) of `row_at` are all exact lists.
inline __attribute__((always_inline)) bool sixteen_lists(PyObject* const* row_at, long from) {
    PyObject* const* at = row_at + from;
    bool lists = true;
#pragma GCC unroll 16
    for (int k = 0; k < 16; ++k) lists = lists && PyList_CheckExact(at[k]);
    return lists;
}

// The first row of [r, to) of `row_at` that is not an exact list, else `to`.
// Sixteen at a time: often half the rows are below the outer bound; the last
// block may begin below r (rows checked twice).
__attribute__((noinline)) long first_not_list(PyObject* const* row_at, long r, long to) {
    if (to - r >= 16) {
        while (r + 16 <= to && sixteen_lists(row_at, r)) r += 16;
        if (r + 16 > to && sixteen_lists(row_at, to - 16)) return to;
    }
    for (; r < to; ++r)
        if (!PyList_CheckExact(row_at[r])) break;
    return r;
}

// The row join that pass_positions read where it passed over the rest of a
// row, handed to the pass_rows that follows it in the run over the outer
// element. Nothing runs in between that could change what the join read (the
// data, the condition's and elements' nodes, the other elements' bindings)
// or the recursion limit:
// - the inner run's loop stops at once (its values are C longs and it passes
//   over no rows of its own), and its fold_run returns, dropping ints, a str
//   and its fold's fields, each still held by the fold (checked there), so
//   no release runs anything;
// - run_into leaves its recursion level;
// - the sink closes the inner run only where that merges no entry and adds
//   and compares exact ints only (DirectSum::close_is_plain), else the join
//   is not handed over;
// - the outer loop drops its value (an int) and takes its next step, whose
//   signal check is left out while a join is held: the inner run checked at
//   the start of the step in which pass_positions ran, and only this C code
//   ran since, so a signal is caught at the next check as if it had come a
//   moment later.
// Nor can a binding pass_rows relies on differ: pass_positions found the
// outer element bound to an exact int and the inner one to an int the
// inner run bound. The join was asked for one frame deeper than pass_rows
// asks (its recursion levels are there at pass_rows's depth too). Any other
// step, an error, or another fold, element or condition drops the join, and
// pass_rows reads everything again.
// The inner element's binding to the row's last position is left to
// pass_rows with the join (`last`): where a row follows whose run binds its
// first position, or rows passed over end at a non-empty one, it is stored
// over with nothing run in between (the run's first step checks no signal
// before its binding: see fold_run), so it is not made. Every other way on
// makes it before anything runs (bind_left): the inner run's end where the
// fold changed, the closing of the inner run where that may run code, and
// pass_rows where it declines, reads the join again or binds otherwise.
struct RowHandOver {
    bool valid = false;
    long last = -1;  // the inner element's binding left to make; -1: none
    PyObject* inner = nullptr;  // identity only: the fold over the row and its
    PyObject* element = nullptr;  // index and condition, the outer element's
    PyObject* cond = nullptr;     // name and the instance values
    PyObject* outer = nullptr;
    PyObject* iv = nullptr;
    PyObject* rows = nullptr;        // as row_bounds found them
    PyObject* inner_name = nullptr;
    long start = 0;
    KvxRowJoin plan;  // as row_join found it
    OuterRange range;  // plan's, where `read` (see keep_join)
    // Where `plan` and the fields from `element` on are a join read (by
    // pass_rows, or pass_positions where it read again), `read_at` marks
    // the moment before that read, and `row` is the row of the outer
    // element whose run follows (-1: none). See pass_positions.
    bool read = false;
    KvxQuietMark read_at;
    long row = -1;
    // The indices dict's version as the inner run that ended last left it
    // after its last store, where that was of an exact int (0: none), and
    // whether a store of the inner run since the last pass over rows did not
    // follow the one before with nothing stored in between, or was not of
    // an exact int (see joined_quietly).
    uint64_t ran_to = 0;
    bool broken = false;
};

// Makes the binding of the inner element that pass_positions left in `hand`
// (see RowHandOver), keeping an error set before it. 0 or -1.
__attribute__((noinline)) int bind_left_now(RowHandOver* hand) {
    const long last = hand->last;
    hand->last = -1;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    Ref bound = Ref::steal(PyLong_FromLong(last));
    const int rc = bound ? bind_value(hand->iv, hand->inner_name, bound.get()) : -1;
    if (type) {
        if (rc < 0) PyErr_Clear();
        PyErr_Restore(type, value, tb);
    }
    return rc;
}
inline int bind_left(RowHandOver* hand) { return hand->last < 0 ? 0 : bind_left_now(hand); }

// Keeps in `hand` the join just read into hand->plan for these nodes, names
// and instance values, marked `read_at` (see RowHandOver::read).
void keep_join(RowHandOver* hand, PyObject* element, PyObject* cond, PyObject* outer,
               PyObject* iv, const KvxQuietMark& read_at) {
    hand->read = true;
    hand->read_at = read_at;
    hand->element = element;
    hand->cond = cond;
    hand->outer = outer;
    hand->iv = iv;
    hand->rows = hand->plan.rows;
    hand->inner_name = hand->plan.inner;
    hand->start = hand->plan.start;
    hand->range = OuterRange(hand->plan);
}

// Whether the join `hand` holds (see RowHandOver::read) is still the one
// row_join would read for `element`, `cond`, the outer element `outer` and
// `iv`, with the rows, the inner element's name and first position kept
// with it. No Python code ran since it was read, so the condition's and
// elements' nodes, the data and the recursion limit are as they were, and
// so is every binding but for what our own code did since:
// - pass_rows bound only the outer and inner elements, which the join does
//   not read (its other terms' elements and the key's are other names);
// - the outer loop bound the outer element to each row it ran;
// - the inner runs (which pass over no rows of their own: their condition
//   is the join's) stored each position as an exact int, and their terms
//   ran, which may bind anything (a fold among them binds its element).
//   So every store of the latest inner run must have followed the one
//   before with nothing stored in between (not hand.broken, see fold_run),
//   and the dict must still be at `stored_at`, its version after the last
//   store (null where that was not of an exact int): then no term of that
//   run stored anything. A join is kept across the runs of several rows
//   only where pass_rows found each of them so in turn;
// - the recursion depth: the levels row_join asks for must be there at the
//   caller's depth (`room`'s answer under the same limit; not asked yet:
//   read again);
// - the sink's runs and the caches of our own: the join reads neither.
inline bool joined_quietly(const RowHandOver& hand, PyObject* element, PyObject* cond,
                           PyObject* outer, PyObject* iv, PyObject* indices,
                           const KvxTruthLevels* room, const uint64_t* stored_at) {
#ifdef KVX_DICT_VERSIONS
    return hand.read && !hand.broken && stored_at && hand.element == element && hand.cond == cond &&
           hand.outer == outer && hand.iv == iv && kvx::dict_version(indices) == *stored_at &&
           room->holds_for(kKvxRowJoinLevels) && kvx_quiet_since(g.subs, hand.read_at);
#else
    return false;
#endif
}

// For the fold over `name` whose values are the C longs [*next, stop) and
// whose operand is `inner`, in a run of `sink`: passes over the rows from
// *next that the inner run rejects throughout, making the bindings they
// leave, and sets *next to the first row the loop is to run (or stop), and
// *first to the first position of that row the inner run cannot pass over
// (at -1: none known). A join `hand` holds for this fold is taken instead of
// reading it again; `hand` is emptied, the binding it leaves made or stored
// over (see RowHandOver). 1 done; 0 declined (no pass made); -1 with an error
// (from a binding).
int pass_rows(PyObject* inner, PyObject* name, PyObject* iv, DirectSum* sink,
              const KvxConditionAPI* api, KvxTruthLevels* room, long* next, long stop,
              RunStart* first, RowHandOver* hand) {
    *first = RunStart{};
    const bool handed = hand->valid;
    const uint64_t ran_to = hand->ran_to;
    hand->valid = false;
    hand->row = -1;
    hand->ran_to = 0;
    if (*next >= stop) return bind_left(hand) < 0 ? -1 : 1;
    if (!sink->direct() || !sink->empty_run_keeps() || !native_fold_node(inner) ||
        slot(inner, F_KIND) != K_SUM || !PyUnicode_CheckExact(name) || Py_TYPE(iv) != g.iv->type)
        return bind_left(hand) < 0 ? -1 : 0;
    PyObject* indices = reinterpret_cast<KvxInstanceValuesObject*>(iv)->indices;
    PyObject* element = slot(inner, F_INDEX);
    PyObject* cond = slot(inner, F_CONDITION);
    PyObject* rows = nullptr;
    PyObject* inner_name = nullptr;
    long start = 0;
    // The join is read into `hand` (or taken from it where handed over,
    // unchanged while this runs), kept there for the run of the row found.
    const KvxRowJoin& plan = hand->plan;
    bool outer_bound, inner_bound;
    // (a row join needs a condition: row_join declines an inner sum over
    // every value whatever the rows hold)
    if (!indices || !PyDict_CheckExact(indices) || !element || !cond ||
        Py_TYPE(cond) == g.node->true_cond_type) {
        hand->read = false;
        return bind_left(hand) < 0 ? -1 : 0;
    }
    if (handed && hand->read && hand->inner == inner && hand->element == element &&
        hand->cond == cond && hand->outer == name && hand->iv == iv) {
        rows = hand->rows;
        start = hand->start;
        inner_name = hand->inner_name;
        outer_bound = inner_bound = true;
    } else if (bind_left(hand) < 0) {
        hand->read = false;
        return -1;
    } else if (!handed && ran_to &&
               joined_quietly(*hand, element, cond, name, iv, indices, room, &ran_to)) {
        // Kept from the row before (or earlier): the outer element is bound
        // to that row and the inner one to a position, by the loops, each
        // to an exact int, with nothing stored since.
        rows = hand->rows;
        start = hand->start;
        inner_name = hand->inner_name;
        outer_bound = inner_bound = true;
    } else {
        hand->read = false;
        const KvxQuietMark read_at = kvx_quiet_mark(g.subs);
        if (api->row_join(cond, element, iv, name, room, &hand->plan) != 1 ||
            !PyList_CheckExact(rows = plan.rows) || !plain_binding(indices, name, &outer_bound) ||
            !plain_binding(indices, inner_name = plan.inner, &inner_bound))
            return 0;
        start = plan.start;
        keep_join(hand, element, cond, name, iv, read_at);
    }
    hand->broken = false;  // the stores of the next inner run are told anew
    const OuterRange& outer = hand->range;  // (the join is read: see keep_join)
    long r = *next;
    // The rows of [*next, end) are there to be read (nothing runs meanwhile).
    const long end = r < 0 ? r : std::min(stop, (long)PyList_GET_SIZE(rows));
    // Rows outside [lo, hi] are rejected whatever they hold: only their
    // lengths count. Rows within it whose kept entries are still theirs
    // and whose values lack the key's bit are rejected too; any other row
    // is read in full.
    const long kept_from = std::min(end, std::max(r, outer.lo));
    const long kept_to = outer.hi < end ? std::max(kept_from, outer.hi + 1) : end;
    const bool recs = kept_to > kept_from && g_row_cache.reserve(rows, kept_to);
    const int key_word = value_word(plan.key);
    const uint64_t key_bit = value_bit(plan.key);
    PyObject* const* row_at = reinterpret_cast<PyListObject*>(rows)->ob_item;
    if (kept_to > kept_from && g_row_index.quiet_index(rows)) {
        // Every row is an exact list of exact ints with the values the index
        // read (see quiet_index): the scan below would pass over every row
        // but those that hold the key, within the bounds, where the other
        // terms hold and a position is left to run, and stop at the first of
        // them that row_rejected does not reject (kept_from >= r: the bounds
        // are not empty).
        for (RowIndex::Span c = g_row_index.rows_with(plan.key, kept_from); c.at != c.end;
             ++c.at) {
            const long q = *c.at;
            if (q >= kept_to) break;
            PyObject* row = row_at[q];
            const Py_ssize_t n = PyList_GET_SIZE(row);
            if ((outer.nother && !outer.holds(q)) || n <= start) continue;
            // Where every term is the outer element's, the row's first entry
            // from `start` equal to the key is where its run begins (as
            // row_rejected finds it).
            const long* values = g_row_index.values(q);
            Py_ssize_t p = start;
            if (!outer.ninner)
                while (p < n && values[p] != plan.key) ++p;
            if (outer.ninner ? !row_rejected(plan, rows, row, q, start, n, first, values)
                             : p < n) {
                if (!outer.ninner) {
                    first->at = (long)p;
                    first->known = plan.nterms + 1;  // those terms and the equality
                    Py_ssize_t q = p + 1;
                    while (q < n && values[q] != plan.key) ++q;
                    first->alone = q == n;
                }
                first->stop = (long)n;
                first->outer = name;
                first->api = api;
                g_row_index.stopped_at(plan.key, c);
                r = q;
                goto found;
            }
        }
        r = end;
        goto found;
    }
    r = first_not_list(row_at, r, kept_from);
    if (r < kept_from) goto found;
    while (r < kept_to) {
        bool held = false;
        if (recs) {
            r = outer.nother ? first_unkept<true>(row_at, r, kept_to, start, g_row_cache,
                                                  key_word, key_bit, outer, &held)
                             : first_unkept<false>(row_at, r, kept_to, start, g_row_cache,
                                                   key_word, key_bit, outer, &held);
            if (r == kept_to) break;
        }
        // Read in full.
        PyObject* row = row_at[r];
        if (!PyList_CheckExact(row)) goto found;
        const Py_ssize_t n = PyList_GET_SIZE(row);
        if ((!outer.nother || outer.holds(r)) && n > start) {
            RunStart at;
            if (!row_rejected(plan, rows, row, r, start, n, &at,
                              held ? g_row_cache.kept_values(r) : nullptr)) {
                at.stop = (long)n;
                at.outer = name;
                at.api = api;
                *first = at;
                goto found;
            }
        }
        ++r;
    }
    for (; r < end; ++r)
        if (!PyList_CheckExact(row_at[r])) break;
found:
    long last = -1;  // the last position of the last non-empty row passed over
    for (long q = r - 1; q >= *next && last < 0; --q)
        if (PyList_GET_SIZE(PyList_GET_ITEM(rows, q)) > start)
            last = (long)PyList_GET_SIZE(PyList_GET_ITEM(rows, q)) - 1;
    // The binding pass_positions left (only where the join was handed over,
    // so inner_bound): stored over below or by the run of row r.
    if (first->at >= 0 || last >= 0) hand->last = -1;
    if (bind_left(hand) < 0) return -1;
    if (first->at >= 0) {
        hand->row = r;
        if (first->known == plan.nterms + 1) first->known_levels = plan.known_levels;
    }
    if (r > *next) {
        // j2 before s2: where either is new to the map, the loop adds it
        // first. A value the loop stores over before anything reads it (j2
        // where a row follows; s2 where that row's run begins at a position
        // it binds) is left unmade where the key is there already.
        Ref el_name = Ref::borrow(inner_name);
        Ref value;
        // (either may be bound to that value already, by a run before)
        if (r == stop || !outer_bound) {
            value = Ref::steal(PyLong_FromLong(r - 1));
            if (!value || bind_value(iv, name, value.get(), true) < 0) return -1;
        }
        if (last >= 0 && (first->at < 0 || !inner_bound)) {
            value = Ref::steal(PyLong_FromLong(last));
            if (!value || bind_value(iv, el_name.get(), value.get(), true) < 0) return -1;
        }
    }
    *next = r;
    return 1;
}

// In the run over the positions [*next, stop) of row R[r] that pass_rows
// stopped at (`element` over the row, `cond` its condition, `outer` the
// element r is bound to), after a kept position: the positions the
// condition rejects, read as row_rejected reads them, are passed over.
// The operand ran since pass_rows, so everything is read again (the join,
// r, the row, of `stop` entries still as the loop goes on to read them, and
// the bindings), but for the join and r where joined_quietly finds them as
// they were read. Where every position left is rejected, the last is
// bound and *next set to stop, and the join read is left in *hand (not yet
// valid: see RowHandOver), with the binding of the last position where
// `leave` (the join is to be handed over); else *next is the first position
// to run, *known the terms found true there. `alone`: pass_rows found no
// position from *next on that the run could keep (RunStart::alone); where
// the join is taken as read, the row is too, and is not read again. 1 done;
// 0 declined (nothing done); -1 with an error (from the binding).
int pass_positions(PyObject* element, PyObject* cond, PyObject* outer, PyObject* iv,
                   const KvxConditionAPI* api, KvxTruthLevels* room, long* next, long stop,
                   int* known, RowHandOver* hand, bool leave, const uint64_t* stored_at,
                   bool alone) {
    if (Py_TYPE(iv) != g.iv->type) return 0;
    PyObject* indices = reinterpret_cast<KvxInstanceValuesObject*>(iv)->indices;
    if (!indices || !PyDict_CheckExact(indices)) return 0;
    long r = 0;
    // The join is read straight into `hand`, which is not valid until the
    // inner run has ended (see RowHandOver).
    KvxRowJoin read;
    KvxRowJoin& plan = hand ? hand->plan : read;
    const bool quiet = hand && hand->row >= 0 &&
                       joined_quietly(*hand, element, cond, outer, iv, indices, room, stored_at);
    if (!quiet) {
        if (hand) hand->read = false;
        const KvxQuietMark read_at = kvx_quiet_mark(g.subs);
        bool bound;
        if (api->row_join(cond, element, iv, outer, room, &plan) != 1 ||
            !PyList_CheckExact(plan.rows) || !plain_binding(indices, plan.inner, &bound) || !bound)
            return 0;
        PyObject* v = g_var->element_lookup(indices, outer);
        if (!v) PyErr_Clear();
        if (!v || !exact_long(v, &r) || r < 0 || r >= (long)PyList_GET_SIZE(plan.rows)) return 0;
        if (hand) {
            keep_join(hand, element, cond, outer, iv, read_at);
            hand->row = r;
        }
    } else {
        r = hand->row;
    }
    PyObject* const name = plan.inner;
    if (!quiet || !alone) {
        PyObject* const rows = plan.rows;
        PyObject* row = PyList_GET_ITEM(rows, r);
        if (!PyList_CheckExact(row) || PyList_GET_SIZE(row) != stop || *next < plan.start)
            return 0;
        // The terms that do not read the inner element, at r: with the join
        // taken as read, known to hold (pass_rows stops only at a row where
        // they do, and a pass that read the join and found them false ended
        // the row).
        const bool outer_holds = quiet || [&plan, r] {
            const OuterRange out(plan);
            return r >= out.lo && r <= out.hi && out.holds(r);
        }();
        RunStart at;
        if (outer_holds && !row_rejected(plan, rows, row, r, *next, (Py_ssize_t)stop, &at)) {
            *next = at.at;
            *known = at.known;
            return 1;
        }
    }
    if (leave && hand) {
        hand->last = stop - 1;
    } else {
        Ref last = Ref::steal(PyLong_FromLong(stop - 1));
        if (!last || bind_value(iv, name, last.get()) < 0) return -1;
    }
    *next = stop;  // (the join is kept in `hand` as read: see keep_join)
    return 1;
}

// What a fold whose operand is a nested sum's fold keeps across its values
// (see pass_rows and run_into), made only for such a fold: the run over a
// row's positions, once per kept row, makes none of it.
struct NestedRuns {
    RowHandOver hand;  // from the inner run just ended to pass_rows
    // The answers of the inner runs where the loop that started this run
    // keeps none for them, and of the runs those start, three levels down
    // (see InnerRooms).
    InnerRooms inner_rooms[3];
    NestedRuns() {
        inner_rooms[0].inner = &inner_rooms[1];
        inner_rooms[1].inner = &inner_rooms[2];
    }
    // Where the inner run of the row pass_rows stopped at begins: made anew
    // at each step that passes over rows, else left as it is.
    RunStart join_first;
    // The C stack's room, found by the first inner run started below.
    kvx::Stack inner_stack = kvx::Stack::check;
};
static_assert(std::is_trivially_destructible<NestedRuns>::value, "left without its destructor");
// (a NestedRuns is not moved: inner_rooms points into it)
static_assert(std::is_trivially_destructible<InnerRooms>::value, "left without its destructor");

// The fold's substitution. Without `sink`, *out is its polynomial. With
// `sink` (the fold is the operand of a sum that runs its nested sums
// directly), a sum adds its terms into a run of the sink and leaves *out
// empty; a product, or a sum once the sink no longer takes runs directly,
// makes its own polynomial. Where its values are C longs, those `from`
// tells of are passed over (see RunStart). 0 or -1.
int fold_run(PyObject* self, PyObject* var_map, PyObject* iv, DirectSum* sink, Ref* out,
             const RunStart& from) {
    RecursionGuard guard(" while substituting", kvx::Stack::checked_above);
    if (!guard.ok) return -1;
    PyObject* index_b = field(self, F_INDEX, "index");
    if (!index_b) return -1;
    Ref index = Ref::borrow(index_b);

    // 1. The element's values, asked once. Our own element's range is run
    // through as C longs where its bounds are small enough for the
    // interpreter's range iterator to do the same; each value's int is made
    // as that iterator makes it.
    Ref values;
    long next = 0, stop = 0;
    int start_known = 0;  // terms known true at the first value (see RunStart)
    int start_levels = 0;  // with the levels their test asks for (see RunStart)
    // The element and condition of a row join's run (see pass_positions),
    // once a position is kept.
    PyObject* row_outer = nullptr;
    const KvxConditionAPI* row_api = nullptr;
    alignas(InnerRooms) unsigned char own_rooms[sizeof(InnerRooms)];
    InnerRooms& rooms = from.rooms ? *from.rooms : *new (own_rooms) InnerRooms;
    bool kept = false;
    // pass_positions passed over the rest of the row: its join is handed over
    // as the run ends (see RowHandOver).
    bool handing = false;
    if (from.at >= 0 && from.at < from.stop) {
        next = from.at;
        stop = from.stop;
        start_known = from.known;
        start_levels = from.known_levels;
        row_outer = from.outer;
        row_api = from.api;
    } else if (!element_range(index.get(), var_map, iv, &values, &next, &stop, &rooms.bounds)) {
        return -1;
    }
    const long first_value = next;

    // 2. The accumulator (or the sink's run); 3. the kind.
    PyObject* kind_b = field(self, F_KIND, "kind");
    if (!kind_b) return -1;
    Ref kind = Ref::borrow(kind_b);
    int is_prod = kind_eq(kind.get(), K_PROD);
    if (is_prod < 0) return -1;
    if (sink && (is_prod || !sink->direct())) sink = nullptr;
    Ref acc;
    if (sink) {
        if (sink->open() < 0) return -1;
    } else {
        acc = Ref::steal(g.subs->make_constant(kvx::int_object(is_prod ? 1 : 0)));
        if (!acc) return -1;
    }
    int is_sum = kind_eq(kind.get(), K_SUM);
    if (is_sum < 0) return -1;
    if (!is_sum && !is_prod) {
        *out = std::move(acc);
        return 0;
    }

    PyObject* condition_b = field(self, F_CONDITION, "condition");
    if (!condition_b) return -1;
    Ref condition = Ref::borrow(condition_b);
    PyObject* operand_b = field(self, F_OPERAND, "operand");
    if (!operand_b) return -1;
    Ref operand = Ref::borrow(operand_b);
    const bool always = Py_TYPE(condition.get()) == g.node->true_cond_type;
    // A condition tested natively where it can be (see conditions_api.h).
    const KvxConditionAPI* cond_api = always ? nullptr : condition_api();
    const bool exact_sum = is_sum && (sink || Py_TYPE(acc.get()) == g.subs->type);
    const bool native_terms = exact_sum && bind_multiple() && native_product_node(operand.get());
    const bool native_leaf = exact_sum && !native_terms && lone_leaf_node(operand.get());
    // Nested sums: into the sink given, or into one over this accumulator
    // (made at the first such run, dropped once anything else is added).
    const bool nested = exact_sum && native_fold_node(operand.get());
    // (on the heap: an empty optional's storage would be cleared at every run)
    std::unique_ptr<DirectSum> own;
    bool own_ok = nested && !sink;
    RowCacheScope cache_scope(own_ok);
    // Rows the inner sum rejects throughout, passed over (see pass_rows).
    const KvxConditionAPI* join_api =
        sink && always && !values && nested && bind_variable_api() ? condition_api() : nullptr;
    alignas(NestedRuns) unsigned char nested_room[sizeof(NestedRuns)];
    NestedRuns* const runs = nested ? new (nested_room) NestedRuns : nullptr;

    // 4. Every value in turn.
    Ref it;
    if (values) {
        it = Ref::steal(PyObject_GetIter(values.get()));
        if (!it) return -1;
    }
    Ref name;
    // The indices dict's version after this fold's last store of a plain
    // int (replacing such a value runs nothing): while the dict is still at
    // it, the next store changes only the element's own key, which the
    // condition is told (see conditions_api.h).
    bool stored_plain = false;
    uint64_t stored_at = 0;
    KvxTruthLevels& room = rooms.truth;  // the condition's calls come from this frame at this depth
    // A run of C longs whose condition rejects every value whatever the
    // element holds (see conditions_api.h): told at its first value; the
    // values after it are then passed over. Each of them would only be
    // stored and rejected, with nothing run and no error, so storing the
    // last leaves what the loop would leave.
    bool first = true;
    // The first step of a run pass_rows started checks no signal: nothing ran
    // since the check of the step that called pass_rows but C code, and the
    // binding of the run's first value stores over values pass_rows left
    // unmade (see RowHandOver); the next step checks.
    bool check = !(from.at >= 0 && from.at < from.stop);
    while (true) {
        // A long fold is where Ctrl-C lands: its KeyboardInterrupt stops it here
        // (see RowHandOver for the step that leaves it to the inner run).
        if ((!runs || !runs->hand.valid) && check && PyErr_CheckSignals() < 0) return -1;
        // After its first value, a sum of nested sums has a fair idea of its size.
        if (own && !it && next == first_value + 1 && own->presize(stop - first_value) < 0) return -1;
        // Reading the row again pays where more than one position is left, or
        // one where the join read is handed over (see RowHandOver): the pass
        // over rows that follows the run then need not read it.
        if (kept && row_outer) {
            const bool can_hand = from.hand && sink && !join_api && !it;
            if (stop - next >= 2 || (can_hand && stop - next == 1)) {
                kept = false;
                const uint64_t* after = stored_plain ? &stored_at : nullptr;
                int rc = pass_positions(index.get(), condition.get(), row_outer, iv, row_api,
                                        &rooms.join, &next, stop, &start_known, from.hand, can_hand,
                                        after, from.alone && next == first_value + 1);
                if (rc < 0) return -1;
                if (rc == 0) row_outer = nullptr;  // every position runs from here
                // The loop stops right below, with nothing run.
                handing = rc == 1 && next >= stop && can_hand;
            }
        }
        if (join_api) {
            runs->join_first = RunStart{};
            if (!name) {
                name = Ref::steal(run_index_name(index.get(), rooms));
                if (!name) return -1;
            }
            int rc = pass_rows(operand.get(), name.get(), iv, sink, join_api, &rooms.rows,
                               &next, stop, &runs->join_first, &runs->hand);
            if (rc < 0) return -1;
            if (rc == 0) join_api = nullptr;  // the loop runs every row from here
        }
        Ref value;
        if (it) {
            value = Ref::steal(PyIter_Next(it.get()));
            if (!value) {
                if (PyErr_Occurred()) return -1;
                break;
            }
        } else {
            if (next >= stop) break;
            // (the ints 0 to 8 are the interpreter's own, as PyLong_FromLong gives them)
            value = (unsigned long)next <= 8 ? Ref::borrow(kvx::int_object((int)next))
                                             : Ref::steal(PyLong_FromLong(next));
            ++next;
            if (!value) return -1;
        }
        if (!name) {
            name = Ref::steal(run_index_name(index.get(), rooms));
            if (!name) return -1;
        }
        const uint64_t* before = nullptr;
#ifdef KVX_DICT_VERSIONS
        // (only a condition tested natively is told)
        PyObject* indices = cond_api && Py_TYPE(iv) == g.iv->type
                                ? reinterpret_cast<KvxInstanceValuesObject*>(iv)->indices
                                : nullptr;
        if (indices && !PyDict_CheckExact(indices)) indices = nullptr;
        uint64_t version = 0;
        if (indices && stored_plain && kvx::dict_version(indices) == stored_at) {
            version = stored_at;
            before = &version;
        } else if (indices && from.hand && next != first_value + 1) {
            // (not the first store: the one before was not of a plain int, or
            // something was stored in between; see joined_quietly)
            from.hand->broken = true;
        }
#endif
        // (the first step of a run pass_rows started, which checked no signal:
        // the element may be bound to that position already, by a run before)
        if (bind_value(iv, name.get(), value.get(), !check) < 0) return -1;
        check = true;
#ifdef KVX_DICT_VERSIONS
        stored_plain = indices && PyLong_CheckExact(value.get()) &&
                       reinterpret_cast<KvxInstanceValuesObject*>(iv)->indices == indices;
        if (stored_plain) stored_at = kvx::dict_version(indices);
#endif
        if (!always) {
            // Leading terms found true just now, which the test of this value
            // need not read again.
            int known = 0;
            int t = -1;
            if (start_known) {
                known = start_known;
                start_known = 0;
                // Every term known true, where the record answered for the
                // levels under the same limit: truth would answer 1 reading
                // nothing else (it follows a store only with `before`, none
                // at a run's first value).
                if (start_levels && !before && room.holds_for(start_levels)) t = 1;
            } else if (first && !it && cond_api &&
                rejects_every_value(cond_api, condition.get(), iv, name.get(), &room, &known)) {
                if (next < stop) {
                    Ref last = Ref::steal(PyLong_FromLong(stop - 1));
                    if (!last || bind_value(iv, name.get(), last.get()) < 0) return -1;
                }
                break;
            }
            first = false;
            if (t < 0 && cond_api)
                t = cond_api->truth(condition.get(), iv, name.get(), value.get(), before, &room,
                                    known);
            if (t < 0) {
                Ref admitted = Ref::steal(g.node->substitute_cond(condition.get(), var_map, iv));
                if (!admitted) return -1;
                t = PyObject_IsTrue(admitted.get());
                if (t < 0) return -1;
            }
            if (!t) continue;
            kept = true;
        }
        if (native_terms) {
            int done = add_native_product(acc.get(), sink, operand.get(), var_map, iv,
                                          &rooms.product);
            if (done < 0) return -1;
            if (done) continue;
        } else if (native_leaf) {
            int done = add_native_leaf(acc.get(), sink, operand.get(), var_map, iv, &rooms.product);
            if (done < 0) return -1;
            if (done) continue;
        }
        Ref res;
        DirectSum* into = nullptr;
        if (nested && slot(operand.get(), F_KIND) == K_SUM) {
            if (sink) {
                into = sink->direct() ? sink : nullptr;
            } else if (own_ok) {
                if (!own) own.reset(new (std::nothrow) DirectSum(acc.get()));
                // (no room for it: the runs are merged as polynomials)
                into = own && own->direct() ? own.get() : nullptr;
            }
        }
        if (into) {
            // Nothing has run since pass_rows read the row (binding this
            // value replaced an int): its first positions are still rejected.
            // (into: a nested fold's run, so `runs` is made)
            RowHandOver& hand = runs->hand;
            if (join_api) runs->join_first.hand = &hand;
            runs->join_first.rooms = rooms.inner ? rooms.inner : &runs->inner_rooms[0];
            if (run_into(operand.get(), var_map, iv, into, &res, runs->join_first,
                         runs->inner_stack) < 0)
                return -1;
            runs->inner_stack = kvx::Stack::checked_above;
            const bool handed = hand.valid;
            hand.valid = false;
            if (!res) {
                const bool plain = handed && join_api && into->close_is_plain();
                if (!plain && bind_left(&hand) < 0) return -1;
                if (into->close() < 0) {
                    bind_left(&hand);
                    return -1;
                }
                hand.valid = plain;
                continue;
            }
            if (bind_left(&hand) < 0) return -1;
        } else {
            res = Ref::steal(g.node->substitute_expr(operand.get(), var_map, iv));
            if (!res) return -1;
        }
        int rc;
        if (sink) {
            rc = sink->add_poly(res.get());
        } else {
            own_ok = false;  // the accumulator may now hold keys of any kind
            rc = is_sum ? poly_add(acc.get(), res.get()) : poly_mul(acc.get(), res.get());
        }
        if (rc < 0) return -1;
    }
    if (from.hand) from.hand->ran_to = stored_plain ? stored_at : 0;
    if (handing && slot(self, F_INDEX) == index.get() && slot(self, F_KIND) == kind.get() &&
        slot(self, F_CONDITION) == condition.get() && slot(self, F_OPERAND) == operand.get()) {
        from.hand->inner = self;
        from.hand->valid = true;
    } else if (handing && bind_left(from.hand) < 0) {
        return -1;
    }
    *out = std::move(acc);
    return 0;
}

PyObject* fold_subst(PyObject* self, PyObject* var_map, PyObject* iv) {
    Ref out;
    if (fold_run(self, var_map, iv, nullptr, &out) < 0) return nullptr;
    return out.release();
}

int FoldOperator_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* const names[] = {"index", "condition", "operand", "kind", nullptr};
    static const kvx::Params p{"FoldOperator", names, 4, 4, 0};
    return init_fields<NFIELDS>(p, self, args, kwargs);
}

int FoldOperator_extract(PyObject* self, PyObject* check, PyObject* out) {
    return extract_children(self, check, out,
                            {{F_INDEX, "index", false},
                             {F_CONDITION, "condition", true},
                             {F_OPERAND, "operand", false}});
}

PyObject* FoldOperator_str(PyObject* self) {
    if (!str_stack_ok()) return nullptr;
    PyObject* index = field(self, F_INDEX, "index");
    if (!index) return nullptr;
    PyObject* operand = field(self, F_OPERAND, "operand");
    if (!operand) return nullptr;
    PyObject* kind = field(self, F_KIND, "kind");
    if (!kind) return nullptr;
    Ref k1 = Ref::borrow(index), k2 = Ref::borrow(operand), k3 = Ref::borrow(kind);
    Ref lower = kind_name_lower(kind);
    if (!lower) return nullptr;
    return PyUnicode_FromFormat("%U_{%S}(%S)", lower.get(), index, operand);
}

PyMethodDef FoldOperator_methods[] = {
    OPERATOR_HOOK_METHOD(fold_subst),
    OPERATOR_EXTRACT_METHOD(FoldOperator_extract),
    END_METHODS,
};

PyMemberDef FoldOperator_members[] = {
    FIELD("index", F_INDEX),
    FIELD("condition", F_CONDITION),
    FIELD("operand", F_OPERAND),
    FIELD("kind", F_KIND),
    NODE_OFFSET_MEMBERS,
    END_MEMBERS,
};

PyType_Slot FoldOperator_slots[] = {
    {Py_tp_new, (void*)op_node_new<&FoldOperator_Type, fold_subst>},
    {Py_tp_init, (void*)FoldOperator_init},
    NODE_GC_SLOTS(NFIELDS),
    {Py_tp_str, (void*)FoldOperator_str},
    {Py_tp_methods, FoldOperator_methods},
    {Py_tp_members, FoldOperator_members},
    {Py_tp_getset, node_getset},
    {Py_tp_doc, (void*)"FoldOperator(index, condition, operand, kind): sum or product over an element."},
    {0, nullptr},
};

PyType_Spec FoldOperator_spec = {
    "kalvex_transpiler.core.substitute.substitutable_expr.fold_operator.FoldOperator",
    (int)sizeof(FoldObject), 0, NODE_TYPE_FLAGS, FoldOperator_slots};

int module_exec(PyObject* m) {
    if (!bind_numeric_operator(KVX_VAR_MODULE)) return -1;
    if (!kvx::intern_all({{&s_get_index_values, "get_index_values"}, {&s_indices, "indices"}}))
        return -1;

    if (!add_kind_enum(m, kModName, "FoldOpeKind", {"SUM", "PROD"}, {&K_SUM, &K_PROD}) ||
        !add_type(m, &FoldOperator_spec, g.node->expr_type, "FoldOperator", &FoldOperator_Type) ||
        g.node->register_extract(FoldOperator_Type, KVX_EXTRACT, FoldOperator_extract) < 0)
        return -1;
    return 0;
}

}  // namespace

KVX_MODULE(fold_operator,
           "Sums and products of an expression over the values of an index element.",
           module_exec)
