// kalvex_transpiler.core.variable_map: VariableMap, the registry that numbers
// decision-variable entries (label, subscript tuple), and IntegerBound.
//
// Both classes are real dataclasses (fields in the instance dict, the
// generated __init__, __eq__ and __repr__). The two registration methods are
// C method descriptors installed on VariableMap, and the `_C_API` capsule
// lets the decision-variable leaves register entries of an exact VariableMap
// without a Python-level call. Every leaf of a big model registers here, so
// an exact VariableMap is worked on through its instance dict; any other
// object (a subclass, a stand-in) goes through its attributes and methods.

#include "core/dict_version.h"
#include "core/variable_map_api.h"
#include "support/number.h"
#include "support/support.h"

#include <algorithm>
#include <cstdint>
#include <vector>

using kvx::Ref;

namespace {

constexpr const char* kModName = "kalvex_transpiler.core.variable_map";

PyObject* g_vm_type = nullptr;  // VariableMap
PyObject* g_ib_type = nullptr;  // IntegerBound
PyObject* g_kw_add_variable = nullptr;      // ("label", "subscripts")
PyObject* g_kw_add_int_variable = nullptr;  // ("label", "subscripts", "lower", "upper")

PyObject* s_var_map = nullptr;
PyObject* s_var_num = nullptr;
PyObject* s_integer_bound = nullptr;
PyObject* s_get = nullptr;
PyObject* s_add_variable = nullptr;
PyObject* s_add_int_variable = nullptr;
PyObject* s_lower = nullptr;
PyObject* s_upper = nullptr;
PyObject* s___init__ = nullptr;
PyObject* g_ib_init = nullptr;  // IntegerBound.__init__ as dataclass made it
PyObject* g_add_variable_fn = nullptr;      // VariableMap.add_variable as made here
PyObject* g_add_int_variable_fn = nullptr;  // VariableMap.add_int_variable as made here

KvxVariableMapAPI g_api = {KVX_VM_API_VERSION, nullptr, nullptr, nullptr, nullptr, nullptr};

// Attribute access on the registry: straight from the instance dict of an
// exact VariableMap (whose class defines no attribute of these names), else
// the interpreter's attribute protocol.
class Fields {
public:
    explicit Fields(PyObject* self) : self_(self) {
        if ((PyObject*)Py_TYPE(self) == g_vm_type) {
            dict_ = Ref::steal(PyObject_GenericGetDict(self, nullptr));
            if (!dict_) PyErr_Clear();  // the attribute protocol reports it below
        }
    }
    // self.<name>, new reference or null.
    Ref get(PyObject* name) const {
        if (dict_) {
            PyObject* v = PyDict_GetItemWithError(dict_.get(), name);
            if (v) return Ref::borrow(v);
            if (PyErr_Occurred()) return Ref();
        }
        return Ref::steal(PyObject_GetAttr(self_, name));
    }
    // self.<name> = value; 0 or -1.
    int set(PyObject* name, PyObject* value) const {
        if (dict_) return PyDict_SetItem(dict_.get(), name, value);
        return PyObject_SetAttr(self_, name, value);
    }
    // True when `self.<name>` is `fn` found on the class: the class still
    // holds `fn` under that name and the instance dict does not hide it.
    // Only for an exact VariableMap (false otherwise, or with an error set).
    bool method_is(PyObject* name, PyObject* fn) const {
        if (!dict_) return false;
        PyObject* found = PyDict_GetItemWithError(Py_TYPE(self_)->tp_dict, name);
        if (found != fn) return false;
        return !PyDict_GetItemWithError(dict_.get(), name) && !PyErr_Occurred();
    }
    // The instance dict of an exact VariableMap (borrowed), else null.
    PyObject* dict() const { return dict_.get(); }
    PyObject* self() const { return self_; }

private:
    PyObject* self_;
    Ref dict_;
};

// ---------------------------------------------------------------------------
// Index cache
// ---------------------------------------------------------------------------
// Every decision-variable leaf of a big model asks for the index of an entry
// that is almost always registered already: `add_variable` then only reads
// (the instance dict, the table, the label's entries and a tuple key built
// for the purpose). The cache answers such a read from the entry's ints,
// without the tuple. It describes one registry state: the instance dict, the
// class dict and the table of one exact VariableMap, and for a few labels
// their entries dicts, each with the dict version it had when the cache last
// saw it change under its own hand. A dict's version changes with every
// change made to it by anyone, so an answer is given only while all of these
// dicts are exactly as they were then; anything else (a replaced method, an
// entry changed from Python, another registry) makes the cache answer
// nothing and be rebuilt on the next registration made here. The versions
// are a field of the dict struct up to 3.11; later interpreters do without
// the cache.
#ifdef KVX_DICT_VERSIONS
#define KVX_INDEX_CACHE 1
#endif

constexpr int kCacheDims = 4;       // longer subscripts are not cached

// The ints of an exact tuple of at most kCacheDims exact ints that fit in a
// long; false otherwise (no error set).
bool key_ints(PyObject* key, long* k, int* n) {
    if (!PyTuple_CheckExact(key) || PyTuple_GET_SIZE(key) > kCacheDims) return false;
    *n = (int)PyTuple_GET_SIZE(key);
    for (int d = 0; d < *n; ++d) {
        PyObject* e = PyTuple_GET_ITEM(key, d);
        if (!PyLong_CheckExact(e) || !kvx::small_long(e, &k[d])) return false;
    }
    return true;
}

#ifdef KVX_INDEX_CACHE
constexpr size_t kCacheMax = 1u << 22;  // entries per label, beyond which none are added

using kvx::dict_version;

// Open addressing from the ints of an entry to its index (borrowed: the
// entries dict holds it while its version is the cached one). While every key
// held is non-negative and the keys fill a good part of the box they span
// (the usual x[i, t] of a model), the same entries are also kept in a dense
// grid over that box, where a look-up is one offset and one load.
class IndexTable {
public:
    void clear() {
        slots_.clear();
        used_ = 0;
        grid_.clear();
        for (long& e : ext_) e = 0;
        dense_ = true;
    }
    PyObject* find(const long* k, int n) const {
        if (!grid_.empty()) {
            size_t off = 0;
            for (int d = 0; d < n; ++d) {
                if ((unsigned long)k[d] >= (unsigned long)ext_[d]) return nullptr;
                off = off * (size_t)ext_[d] + (size_t)k[d];
            }
            return grid_[off];
        }
        if (slots_.empty()) return nullptr;
        // the usual one or two ints with the loops unrolled
        if (n == 2) return probe(k, 2);
        if (n == 1) return probe(k, 1);
        return probe(k, n);
    }
    void insert(const long* k, int n, PyObject* index) {
        if (used_ >= kCacheMax) return;
        if ((used_ + 1) * 2 > slots_.size()) grow();
        size_t mask = slots_.size() - 1;
        for (size_t i = hash(k, n) & mask;; i = (i + 1) & mask) {
            Slot& s = slots_[i];
            if (!s.index) {
                for (int d = 0; d < n; ++d) s.k[d] = k[d];
                s.index = index;
                ++used_;
                break;
            }
            if (same(s.k, k, n)) {
                s.index = index;
                break;
            }
        }
        place(k, n, index);
    }

private:
    struct Slot {
        long k[kCacheDims];
        PyObject* index = nullptr;
    };
    // The slot holding the key `k` of `n` ints, by open addressing; inlined,
    // so that a constant `n` unrolls the hash and the compare.
    inline __attribute__((always_inline)) PyObject* probe(const long* k, int n) const {
        size_t mask = slots_.size() - 1;
        for (size_t i = hash(k, n) & mask;; i = (i + 1) & mask) {
            const Slot& s = slots_[i];
            if (!s.index) return nullptr;
            if (same(s.k, k, n)) return s.index;
        }
    }
    static inline __attribute__((always_inline)) size_t hash(const long* k, int n) {
        uint64_t h = 0x9E3779B97F4A7C15ull;
        for (int d = 0; d < n; ++d) h = (h ^ (uint64_t)k[d]) * 0xBF58476D1CE4E5B9ull;
        return (size_t)(h ^ (h >> 29));
    }
    static inline __attribute__((always_inline)) bool same(const long* a, const long* b, int n) {
        for (int d = 0; d < n; ++d)
            if (a[d] != b[d]) return false;
        return true;
    }
    void grow() {
        std::vector<Slot> old;
        old.swap(slots_);
        slots_.assign(old.empty() ? 64 : old.size() * 2, Slot());
        used_ = 0;
        size_t mask = slots_.size() - 1;
        for (const Slot& s : old) {
            if (!s.index) continue;
            size_t i = hash(s.k, ndim) & mask;
            while (slots_[i].index) i = (i + 1) & mask;
            slots_[i] = s;
            ++used_;
        }
    }
    // The entry (already in the slots) into the grid: the box widened (and
    // the grid rebuilt from the slots) where the key lies outside it; the
    // grid dropped for good once a key is negative or the box grows sparse.
    void place(const long* k, int n, PyObject* index) {
        if (!dense_) return;
        bool inside = !grid_.empty();
        for (int d = 0; d < n; ++d) {
            if (k[d] < 0 || k[d] >= kGridSide) {
                drop_grid();
                return;
            }
            if (k[d] >= ext_[d]) inside = false;
        }
        if (!inside) {
            long ext[kCacheDims];
            size_t cells = 1;
            for (int d = 0; d < n; ++d) {
                ext[d] = ext_[d];
                if (k[d] >= ext[d]) ext[d] = std::max(k[d] + 1, 2 * ext[d]);
                cells *= (size_t)ext[d];
            }
            if (cells > kGridCells || cells > std::max<size_t>(4096, 4 * used_)) {
                drop_grid();
                return;
            }
            for (int d = 0; d < n; ++d) ext_[d] = ext[d];
            grid_.assign(cells, nullptr);
            for (const Slot& s : slots_)
                if (s.index) grid_[offset(s.k, n)] = s.index;
            return;
        }
        grid_[offset(k, n)] = index;
    }
    size_t offset(const long* k, int n) const {
        size_t off = 0;
        for (int d = 0; d < n; ++d) off = off * (size_t)ext_[d] + (size_t)k[d];
        return off;
    }
    void drop_grid() {
        dense_ = false;
        std::vector<PyObject*>().swap(grid_);
    }

public:
    int ndim = 0;  // the number of ints of every key held

private:
    static constexpr long kGridSide = 1L << 20;       // a larger int: no grid
    static constexpr size_t kGridCells = 1u << 23;    // cells of the largest grid (64 MiB)
    std::vector<Slot> slots_;
    size_t used_ = 0;
    std::vector<PyObject*> grid_;
    long ext_[kCacheDims] = {0, 0, 0, 0};
    bool dense_ = true;
};

// One label's entries dict, as last seen.
struct LabelCache {
    PyObject* label = nullptr;    // identities only, never dereferenced
    PyObject* entries = nullptr;
    uint64_t entries_version = 0;
    // Whether `entries` is what the table holds under the label as the
    // cache's table version stands (a registration that adds a label to the
    // table may run a collection, whose finalizers may change the table:
    // every other label is then looked up again once).
    bool checked = false;
    IndexTable table;
};

constexpr int kCacheLabels = 8;

struct RegistryCache {
    PyObject* inst = nullptr;  // identities only, never dereferenced
    uint64_t inst_version = 0;
    PyObject* cls_dict = nullptr;
    uint64_t cls_version = 0;
    PyObject* table = nullptr;
    uint64_t table_version = 0;
    LabelCache labels[kCacheLabels];
    int next = 0;  // the label slot to reuse next
    // Advanced by every reset and by every registration made here that
    // does not leave the cache describing the registry as it left it, so
    // that an answer's stamp tells that the state it was given in still
    // holds where nothing else ran since (see api_cached_index_since);
    // `stamped` is the registry it was given for.
    uint64_t stamp = 1;
    PyObject* stamped = nullptr;  // identity only
    // self.var_num as the cache's instance dict version stands (borrowed:
    // the instance dict holds it while at that version; null: not known).
    PyObject* counter = nullptr;

    void reset() {
        ++stamp;
        inst = cls_dict = table = counter = nullptr;
        for (LabelCache& l : labels) {
            l.label = l.entries = nullptr;
            l.checked = false;
            l.table.clear();
        }
    }
    // Whether `inst_dict` (the instance dict of an exact VariableMap of class
    // dict `cls_dict`) and the table are as last seen.
    bool holds(PyObject* inst_dict, PyObject* cls) const {
        return inst && inst == inst_dict && dict_version(inst_dict) == inst_version &&
               cls_dict == cls && dict_version(cls) == cls_version &&
               dict_version(table) == table_version;
    }
    LabelCache* find(PyObject* label) {
        for (LabelCache& l : labels)
            if (l.label == label) return &l;
        return nullptr;
    }
};

RegistryCache g_cache;

// Whether every key of the dict `d` is an exact str (strs: true) or an exact
// tuple of exact ints (strs: false), so that looking a key of that kind up in
// it compares with nothing of the caller's. Checked when the cache starts on
// a dict; its version then vouches for the keys added since.
bool plain_keys(PyObject* d, bool strs) {
    // A big dict met again (a label whose place in the cache was taken) is
    // not walked again on every registration: it is left out of the cache.
    if (PyDict_GET_SIZE(d) > 64) return false;
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(d, &pos, &k, &v)) {
        if (strs) {
            if (!PyUnicode_CheckExact(k)) return false;
            continue;
        }
        if (!PyTuple_CheckExact(k)) return false;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(k); ++i)
            if (!PyLong_CheckExact(PyTuple_GET_ITEM(k, i))) return false;
    }
    return true;
}

// Around one registration in `register_binary`: before it changes anything,
// whether the cache still describes the registry; after it, the new state
// and the entry found or made. Only a registration whose every step is this
// module's own (exact dicts, an exact str label, an exact tuple of ints, an
// exact int counter, the method still ours) is recorded.
class CacheNote {
public:
    // Before the registration changes anything; `table` is self.var_map,
    // `ints` the n ints of the subscripts as key_ints read them (null: the
    // subscripts are not such a key). `entry` tells whether the entry is to
    // be cached (binary entries: the leaves ask for those) or only the
    // registry's new state noted.
    CacheNote(const Fields& fields, PyObject* label, const long* ints, int n, bool method_ours,
              PyObject* table, bool entry)
        : label_(label), table_(table), entry_(entry) {
        inst_ = fields.dict();
        if (!inst_ || !method_ours || !PyDict_CheckExact(table) || !PyUnicode_CheckExact(label) ||
            !ints)
            return;
        n_ = n;
        std::copy(ints, ints + n, k_);
        cls_ = Py_TYPE(fields.self())->tp_dict;
        cls_version_ = dict_version(cls_);
        state_held_ = g_cache.holds(inst_, cls_) && g_cache.table == table;
        if (!state_held_ && !(plain_keys(inst_, true) && plain_keys(table, true))) return;
        eligible_ = true;
    }
    // A registration the cache did not note (declined, failed, or not one
    // of this module's own steps throughout) leaves the stamps of earlier
    // answers behind.
    ~CacheNote() {
        if (!noted_) ++g_cache.stamp;
    }
    CacheNote(const CacheNote&) = delete;
    CacheNote& operator=(const CacheNote&) = delete;
    // Where the cache holds for the registry as it stands (nothing has run
    // since the cache was found holding, or the instance dict is still at
    // the version noted): self.var_map[label] and self.var_num as noted,
    // borrowed (held by the table and the instance dict); null where not
    // known (the registration reads them).
    PyObject* known_entries() const {
        if (!state_held_) return nullptr;
        const LabelCache* l = g_cache.find(label_);
        return l && l->checked ? l->entries : nullptr;
    }
    PyObject* known_counter() const {
        return state_held_ && dict_version(inst_) == g_cache.inst_version ? g_cache.counter
                                                                          : nullptr;
    }
    // The registration found `index` in `entries` (self.var_map[label]), or
    // made it there when `made` (then `index` was the counter, set to
    // `next`, and `before` the version of `entries` just before it was
    // stored); `new_label`: the entries dict was made and added to the table.
    void record(PyObject* entries, PyObject* index, bool made, uint64_t before, PyObject* next,
                bool new_label) {
        if (!eligible_) return;
        if (!PyDict_CheckExact(entries) || (made && !PyLong_CheckExact(index))) {
            g_cache.reset();  // something of the caller's may have run
            return;
        }
        // The class as it was, and self.var_map still the table (a new label's
        // dict may have run a collection): else nothing is noted.
        if (dict_version(cls_) != cls_version_ ||
            (new_label && PyDict_GetItemWithError(inst_, s_var_map) != table_)) {
            PyErr_Clear();  // (str keys: nothing raises)
            g_cache.reset();
            return;
        }
        if (!state_held_) {
            g_cache.reset();
            g_cache.inst = inst_;
            g_cache.cls_dict = cls_;
        }
        g_cache.inst_version = dict_version(inst_);
        g_cache.cls_version = dict_version(cls_);
        g_cache.table = table_;
        g_cache.table_version = dict_version(table_);
        if (made) g_cache.counter = next;  // (stored just before, nothing run since)
        if (new_label)
            for (LabelCache& l : g_cache.labels) l.checked = false;
        noted_ = true;
        if (!entry_) return;
        if (!made) before = dict_version(entries);
        LabelCache* l = g_cache.find(label_);
        bool held = state_held_ && l && l->entries == entries && l->entries_version == before &&
                    l->table.ndim == n_;
        if (!held) {
            if (!plain_keys(entries, false)) {
                if (l) {
                    l->label = l->entries = nullptr;
                    l->table.clear();
                }
                return;
            }
            if (!l) {
                l = &g_cache.labels[g_cache.next];
                g_cache.next = (g_cache.next + 1) % kCacheLabels;
            }
            l->label = label_;
            l->table.clear();
            l->table.ndim = n_;
        }
        l->checked = true;  // (read from the table just now, or known so)
        l->entries = entries;
        l->entries_version = dict_version(entries);
        l->table.insert(k_, n_, index);
    }

private:
    PyObject* label_;
    PyObject* table_;
    bool entry_;
    PyObject* inst_ = nullptr;
    PyObject* cls_ = nullptr;
    long k_[kCacheDims];
    int n_ = 0;
    uint64_t cls_version_ = 0;
    bool eligible_ = false;
    bool state_held_ = false;
    bool noted_ = false;  // the cache describes the registry as this registration left it
};

// The index the cache holds for `label` at `ints` (new reference), where the
// cache is known to hold for the registry and the label's entries dict is
// as it noted it; else null.
PyObject* label_index(PyObject* label, int n, const long* ints) {
    LabelCache* l = g_cache.find(label);
    // (an unchecked label's entries dict may have left the table, and been
    // freed, while another label was added: its version is not read then)
    if (!l || !l->checked || l->table.ndim != n || dict_version(l->entries) != l->entries_version)
        return nullptr;
    PyObject* index = l->table.find(ints, n);
    Py_XINCREF(index);
    return index;
}

// The capsule's cached_index.
PyObject* api_cached_index(PyObject* self, PyObject* label, int n, const long* ints) {
    if ((PyObject*)Py_TYPE(self) != g_vm_type || !g_cache.inst || n > kCacheDims) return nullptr;
    PyObject* inst = PyObject_GenericGetDict(self, nullptr);
    if (!inst) {
        PyErr_Clear();
        return nullptr;
    }
    Py_DECREF(inst);  // the object holds it
    if (!g_cache.holds(inst, Py_TYPE(self)->tp_dict)) return nullptr;
    return label_index(label, n, ints);
}

// The capsule's cached_index_since. With the stamp of an answer for `self`
// unchanged, every registration made here since it was given was noted by
// the cache (its instance dict, class dict and table versions taken after
// it); the caller knows no Python code ran; and nothing else changes a
// registry's instance dict, its class or its table: the cache holds for
// `self` as api_cached_index would find it, and only the label's table is
// asked (a registration's new entry among it).
PyObject* api_cached_index_since(PyObject* self, PyObject* label, int n, const long* ints,
                                 uint64_t* stamp) {
    if (*stamp == g_cache.stamp && self == g_cache.stamped && g_cache.inst)
        return label_index(label, n, ints);
    PyObject* index = api_cached_index(self, label, n, ints);
    *stamp = index ? g_cache.stamp : 0;
    if (index) g_cache.stamped = self;
    return index;
}
#endif

// mapping.get(key): new reference (None included) or null. `hash`: hash(key)
// or -1, for a dict.
Ref map_get(PyObject* mapping, PyObject* key, Py_hash_t hash = -1) {
    if (PyDict_CheckExact(mapping)) {
        PyObject* v = kvx::dict_get_hashed(mapping, key, hash);
        if (v) return Ref::borrow(v);
        if (PyErr_Occurred()) return Ref();
        return Ref::borrow(Py_None);
    }
    return Ref::steal(PyObject_CallMethodOneArg(mapping, s_get, key));
}

inline int map_set(PyObject* mapping, PyObject* key, PyObject* value, Py_hash_t hash = -1) {
    if (PyDict_CheckExact(mapping)) return kvx::dict_set_hashed(mapping, key, value, hash);
    return PyObject_SetItem(mapping, key, value);
}

// mapping.get(key), and when that is None: mapping_owner.<field>[key] = {}
// (the field read again, as `self.<field>[key] = {}` does; *made set).
Ref get_or_new_inner(const Fields& fields, PyObject* field, PyObject* mapping, PyObject* key,
                     bool* made = nullptr) {
    Ref inner = map_get(mapping, key);
    if (!inner || inner.get() != Py_None) return inner;
    if (made) *made = true;
    inner = Ref::steal(PyDict_New());
    if (!inner) return Ref();
    Ref again = fields.get(field);
    if (!again || map_set(again.get(), key, inner.get()) < 0) return Ref();
    return inner;
}

PyObject* register_binary(const Fields& fields, PyObject* label, PyObject* subscripts,
                          bool method_ours, bool cache_entry = true) {
#ifdef KVX_INDEX_CACHE
    // While the cache holds for the registry, self.var_map is the table it
    // noted (held by the instance dict).
    const bool held = fields.dict() && method_ours &&
                      g_cache.holds(fields.dict(), Py_TYPE(fields.self())->tp_dict);
    Ref table = held ? Ref::borrow(g_cache.table) : fields.get(s_var_map);
#else
    Ref table = fields.get(s_var_map);
#endif
    if (!table) return nullptr;
    // A key of ints is hashed once, from its values, for the look-up and the
    // insertion (hashing it runs nothing of the caller's); the cache notes
    // the same ints.
    long ints[kCacheDims];
    int nints = 0;
    const bool int_key = key_ints(subscripts, ints, &nints);
    const Py_hash_t hash = int_key ? kvx::int_tuple_hash(ints, nints) : -1;
#ifdef KVX_INDEX_CACHE
    CacheNote note(fields, label, int_key ? ints : nullptr, nints, method_ours, table.get(),
                   cache_entry);
    uint64_t before = 0;
#else
    (void)method_ours;
    (void)cache_entry;
#endif
    bool new_label = false;
#ifdef KVX_INDEX_CACHE
    PyObject* known = note.known_entries();
    Ref entries = known ? Ref::borrow(known)
                        : get_or_new_inner(fields, s_var_map, table.get(), label, &new_label);
#else
    Ref entries = get_or_new_inner(fields, s_var_map, table.get(), label, &new_label);
#endif
    if (!entries) return nullptr;
    Ref index = map_get(entries.get(), subscripts, hash);
    if (!index) return nullptr;
    bool made = index.get() == Py_None;
    Ref next;
    if (made) {
#ifdef KVX_INDEX_CACHE
        PyObject* counter = note.known_counter();
        index = counter ? Ref::borrow(counter) : fields.get(s_var_num);
#else
        index = fields.get(s_var_num);
#endif
        if (!index) return nullptr;
#ifdef KVX_INDEX_CACHE
        if (PyDict_CheckExact(entries.get())) before = dict_version(entries.get());
#endif
        if (map_set(entries.get(), subscripts, index.get(), hash) < 0) return nullptr;
        next = Ref::steal(kvx::num_add(index.get(), kvx::int_object(1)));
        if (!next || fields.set(s_var_num, next.get()) < 0) return nullptr;
    }
#ifdef KVX_INDEX_CACHE
    note.record(entries.get(), index.get(), made, before, next.get(), new_label);
#else
    (void)new_label;
#endif
    return index.release();
}

PyObject* register_binary(PyObject* self, PyObject* label, PyObject* subscripts) {
    Fields fields(self);
    bool ours = fields.method_is(s_add_variable, g_add_variable_fn);
    if (PyErr_Occurred()) return nullptr;
    return register_binary(fields, label, subscripts, ours);
}

// self.add_variable(label=label, subscripts=subscripts): the C registration
// for an exact VariableMap whose add_variable is still ours, the method
// (which a subclass, the instance or the class may have replaced) else.
// (`cache_entry`: whether the registry's cache keeps the entry; integer
// entries, which leaves never ask it for, are not kept.)
PyObject* add_variable(PyObject* self, PyObject* label, PyObject* subscripts, bool cache_entry) {
    Fields fields(self);
#ifdef KVX_INDEX_CACHE
    // The cache was last noted by a registration made here with the method
    // found ours; while neither the instance dict nor the class dict has
    // changed since, the method is still ours without looking it up again.
    const bool noted_ours =
        fields.dict() && g_cache.holds(fields.dict(), Py_TYPE(self)->tp_dict);
#else
    const bool noted_ours = false;
#endif
    if (noted_ours || fields.method_is(s_add_variable, g_add_variable_fn))
        return register_binary(fields, label, subscripts, true, cache_entry);
    if (PyErr_Occurred()) return nullptr;
    PyObject* args[4] = {nullptr, self, label, subscripts};
    return PyObject_VectorcallMethod(s_add_variable, args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                     g_kw_add_variable);
}

PyObject* api_add_variable(PyObject* self, PyObject* label, PyObject* subscripts) {
    return add_variable(self, label, subscripts, true);
}

// IntegerBound(lower, upper). While the class keeps the __init__ that
// dataclass made for it (which only sets the two fields in order), the object
// is made and its fields set here, without running that Python function.
Ref new_integer_bound(PyObject* lower, PyObject* upper) {
    PyTypeObject* tp = (PyTypeObject*)g_ib_type;
    PyObject* init = PyDict_GetItemWithError(tp->tp_dict, s___init__);
    if (!init && PyErr_Occurred()) return Ref();
    if (init && init == g_ib_init && tp->tp_new == PyBaseObject_Type.tp_new &&
        tp->tp_setattro == PyObject_GenericSetAttr) {
        Ref empty = Ref::steal(PyTuple_New(0));
        if (!empty) return Ref();
        Ref bound = Ref::steal(tp->tp_new(tp, empty.get(), nullptr));
        if (!bound || PyObject_SetAttr(bound.get(), s_lower, lower) < 0 ||
            PyObject_SetAttr(bound.get(), s_upper, upper) < 0)
            return Ref();
        return bound;
    }
    PyObject* args[2] = {lower, upper};
    return Ref::steal(PyObject_Vectorcall(g_ib_type, args, 2, nullptr));
}

PyObject* register_integer(PyObject* self, PyObject* label, PyObject* subscripts, PyObject* lower,
                           PyObject* upper) {
    Ref index = Ref::steal(add_variable(self, label, subscripts, false));
    if (!index) return nullptr;
    Fields fields(self);
    Ref table = fields.get(s_integer_bound);
    if (!table) return nullptr;
    Ref bounds = get_or_new_inner(fields, s_integer_bound, table.get(), label);
    if (!bounds) return nullptr;
    int has = PyDict_CheckExact(bounds.get()) ? PyDict_Contains(bounds.get(), subscripts)
                                              : PySequence_Contains(bounds.get(), subscripts);
    if (has < 0) return nullptr;
    // The bounds of the first registration are kept.
    if (!has) {
        Ref bound = new_integer_bound(lower, upper);
        if (!bound || map_set(bounds.get(), subscripts, bound.get()) < 0) return nullptr;
    }
#ifdef KVX_INDEX_CACHE
    ++g_cache.stamp;  // (the registry changed after the registration's own note)
#endif
    return index.release();
}

PyObject* api_add_int_variable(PyObject* self, PyObject* label, PyObject* subscripts,
                               PyObject* lower, PyObject* upper) {
    Fields fields(self);
    if (fields.method_is(s_add_int_variable, g_add_int_variable_fn))
        return register_integer(self, label, subscripts, lower, upper);
    if (PyErr_Occurred()) return nullptr;
    PyObject* args[6] = {nullptr, self, label, subscripts, lower, upper};
    return PyObject_VectorcallMethod(s_add_int_variable, args + 1,
                                     1 | PY_VECTORCALL_ARGUMENTS_OFFSET, g_kw_add_int_variable);
}

// ---------------------------------------------------------------------------
// The methods
// ---------------------------------------------------------------------------
// The Python-visible methods are two-line shims with the keyword-only
// signatures (so argument errors are the interpreter's own); they call the
// registration below, which is also what the capsule runs.
PyObject* register_binary_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 3) {
        kvx::raise_arg_count("_register", true, 3, 3, nargs);
        return nullptr;
    }
    return register_binary(args[0], args[1], args[2]);
}

PyObject* register_integer_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 5) {
        kvx::raise_arg_count("_register_int", true, 5, 5, nargs);
        return nullptr;
    }
    return register_integer(args[0], args[1], args[2], args[3], args[4]);
}

PyMethodDef register_defs[] = {
    {"_register", KVX_FASTCALL(register_binary_fn), METH_FASTCALL, nullptr},
    {"_register_int", KVX_FASTCALL(register_integer_fn), METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

const char* kMethodsSource =
    "def add_variable(self, *, label, subscripts):\n"
    "    \"The index of a binary entry, registered when new.\"\n"
    "    return _register(self, label, subscripts)\n"
    "def add_int_variable(self, *, label, subscripts, lower, upper):\n"
    "    \"The index of an integer entry, registered with its bounds when new.\"\n"
    "    return _register_int(self, label, subscripts, lower, upper)\n"
    "add_variable.__qualname__ = 'VariableMap.add_variable'\n"
    "add_int_variable.__qualname__ = 'VariableMap.add_int_variable'\n";

const char* kVariableMapDoc =
    "Numbers decision-variable entries in registration order.\n\n"
    "var_map: label -> {subscript tuple -> index}\n"
    "var_num: greater than every index handed out (the next new index)\n"
    "integer_bound: label -> {subscript tuple -> IntegerBound}, integer entries only";

// The methods as a namespace: add_variable, add_int_variable (and the C
// functions they call, as their globals).
Ref make_methods() { return kvx::exec_shims(kMethodsSource, kModName, register_defs); }

int module_exec(PyObject* m) {
    if (!kvx::intern_all({
            {&s_var_map, "var_map"},
            {&s_var_num, "var_num"},
            {&s_integer_bound, "integer_bound"},
            {&s_get, "get"},
            {&s_add_variable, "add_variable"},
            {&s_add_int_variable, "add_int_variable"},
            {&s_lower, "lower"},
            {&s_upper, "upper"},
            {&s___init__, "__init__"},
        }))
        return -1;
    if (!g_kw_add_variable) g_kw_add_variable = Py_BuildValue("(ss)", "label", "subscripts");
    if (!g_kw_add_int_variable)
        g_kw_add_int_variable = Py_BuildValue("(ssss)", "label", "subscripts", "lower", "upper");
    if (!g_kw_add_variable || !g_kw_add_int_variable) return -1;

    Ref ib = kvx::make_dataclass("IntegerBound", kModName, {"lower", "upper"}, nullptr, nullptr);
    if (!ib) return -1;
    Ref methods = make_methods();
    if (!methods) return -1;
    Ref add_variable_fn = Ref::borrow(PyDict_GetItemString(methods.get(), "add_variable"));
    Ref add_int_variable_fn = Ref::borrow(PyDict_GetItemString(methods.get(), "add_int_variable"));
    if (!add_variable_fn || !add_int_variable_fn) return -1;
    Ref ns = Ref::steal(Py_BuildValue("{s:s,s:O,s:O}", "__doc__", kVariableMapDoc, "add_variable",
                                      add_variable_fn.get(), "add_int_variable",
                                      add_int_variable_fn.get()));
    if (!ns) return -1;
    Ref vm = kvx::make_dataclass("VariableMap", kModName, {"var_map", "var_num", "integer_bound"},
                                 ns.get(), nullptr);
    if (!vm) return -1;
    Ref ib_init = Ref::steal(PyObject_GetAttrString(ib.get(), "__init__"));
    if (!ib_init) return -1;
    if (!kvx::module_add(m, "IntegerBound", ib.get()) ||
        !kvx::module_add(m, "VariableMap", vm.get()))
        return -1;
    // The classes of the latest initialisation are the ones worked on in C.
    kvx::set_global(g_vm_type, std::move(vm));
    kvx::set_global(g_ib_init, std::move(ib_init));
    kvx::set_global(g_add_variable_fn, std::move(add_variable_fn));
    kvx::set_global(g_add_int_variable_fn, std::move(add_int_variable_fn));
    kvx::set_global(g_ib_type, std::move(ib));
    g_api.type = (PyTypeObject*)g_vm_type;
    g_api.integer_bound_type = g_ib_type;
    g_api.add_variable = api_add_variable;
    g_api.add_int_variable = api_add_int_variable;
#ifdef KVX_INDEX_CACHE
    g_api.cached_index = api_cached_index;
    g_api.cached_index_since = api_cached_index_since;
#endif
    if (!kvx::add_capsule(m, &g_api, KVX_VM_CAPSULE)) return -1;
    return 0;
}

}  // namespace

KVX_MODULE(variable_map, "Registry that numbers decision-variable entries (label, subscript tuple).",
           module_exec)
