// kalvex_transpiler.core.decode.decode: solution samples (maps from variable
// index to value) into the modeling library's record of sparse solutions.
#include "core/decode/decode_util.h"
#include "core/decode/decode_api.h"
#include "support/number.h"

#include <vector>

namespace kvx {
namespace {

const KvxSubsExprAPI* g_subs = nullptr;

struct GlobalNames {
    PyObject* record;       // "Record"
    PyObject* kw_record;    // ("solution", "num_occurrences")
};
GlobalNames G;

// One label of the variable map: its (subscript tuple, variable index) pairs.
struct LabelEntries {
    Ref label;
    std::vector<std::pair<Ref, Ref>> entries;
};

// The record being built for one sample: per label of the variable map, its
// index-list tuple (null until the label's first subscript tuple is met) and
// its values list.
struct SampleParts {
    std::vector<Ref> index_lists;
    std::vector<Ref> values;

    bool init(size_t n) {
        index_lists.assign(n, Ref());
        values.clear();
        values.reserve(n);
        for (size_t i = 0; i < n; ++i) {
            values.push_back(Ref::steal(PyList_New(0)));
            if (!values.back()) return false;
        }
        return true;
    }

    // Gives label `pos` its index lists, as many as `subs` has items, unless
    // it has them already.
    bool ensure_lists(size_t pos, PyObject* subs) {
        if (index_lists[pos]) return true;
        Py_ssize_t n = PyObject_Length(subs);
        if (n < 0) return false;
        index_lists[pos] = new_index_lists(n);
        return bool(index_lists[pos]);
    }

    // Records one entry: subscript k to list k, then the value.
    bool record(size_t pos, PyObject* subs, PyObject* value) {
        Ref seq = PyTuple_CheckExact(subs) ? Ref::borrow(subs)
                                           : Ref::steal(PySequence_Fast(subs, "subscripts must be a sequence"));
        if (!seq) return false;
        PyObject* lists = index_lists[pos].get();
        Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
        for (Py_ssize_t k = 0; k < n; ++k) {
            if (k >= PyTuple_GET_SIZE(lists)) {
                PyErr_SetString(PyExc_IndexError, "tuple index out of range");
                return false;
            }
            if (PyList_Append(PyTuple_GET_ITEM(lists, k), PySequence_Fast_GET_ITEM(seq.get(), k)) < 0)
                return false;
        }
        return PyList_Append(values[pos].get(), value) == 0;
    }
};

// The label's shape with every None written as 0.
Ref shape_of(PyObject* shapes, PyObject* label) {
    Ref shape = Ref::steal(PyObject_GetItem(shapes, label));
    if (!shape) return Ref();
    Ref seq = Ref::steal(PySequence_Fast(shape.get(), "shape must be a sequence"));
    if (!seq) return Ref();
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
    Ref out = Ref::steal(PyTuple_New(n));
    if (!out) return Ref();
    for (Py_ssize_t k = 0; k < n; ++k) {
        PyObject* axis = PySequence_Fast_GET_ITEM(seq.get(), k);
        if (axis == Py_None) axis = N.zero;
        PyTuple_SET_ITEM(out.get(), k, newref(axis));
    }
    return out;
}

// dict_to_record over the samples that `next_sample` steps through: its call
// moves to the next sample (1; 0 after the last one; -1 with an error set),
// its value(pos, e) gives that sample's value of entry e of label pos (null
// with an error set), and lacks(pos, e) is true when that value is known to be
// the 0.0 of an absent entry.
template <class NextSample>
PyObject* dict_to_record_impl(PyObject* module, PyObject* compiled, std::vector<LabelEntries>& labels,
                              PyObject* position, PyObject* solution, std::vector<Ref>& solution_lists,
                              NextSample&& next_sample) {
    Py_ssize_t nsamples = 0;
    SampleParts parts;
    for (;;) {
        int more = next_sample();
        if (more < 0) return nullptr;
        if (!more) break;
        ++nsamples;
        if (!parts.init(labels.size())) return nullptr;
        for (size_t pos = 0; pos < labels.size(); ++pos) {
            const std::vector<std::pair<Ref, Ref>>& entries = labels[pos].entries;
            for (size_t e = 0; e < entries.size(); ++e) {
                PyObject* subs = entries[e].first.get();
                if (!parts.ensure_lists(pos, subs)) return nullptr;
                // An entry the sample lacks reads as 0.0: nothing to record.
                if (next_sample.lacks(pos, e)) continue;
                Ref value = next_sample.value(pos, e);
                if (!value) return nullptr;
                int nz = g_subs->nonzero(value.get());
                if (nz < 0) return nullptr;
                if (nz && !parts.record(pos, subs, value.get())) return nullptr;
            }
        }
        // Fixed values, read anew for every sample. A label the variable map
        // does not hold has no place in the record: its values are skipped.
        Ref data = getattr(compiled, N.data);
        if (!data) return nullptr;
        Ref fixed = getattr(data.get(), N.fixed_variables);
        if (!fixed) return nullptr;
        bool ok = for_each_item(fixed.get(), [&](PyObject* label, PyObject* inner) {
            PyObject* pos_obj = PyDict_GetItemWithError(position, label);
            if (!pos_obj) return !PyErr_Occurred();
            size_t pos = PyLong_AsSize_t(pos_obj);
            return for_each_item(inner, [&](PyObject* subs, PyObject* value) {
                if (!parts.ensure_lists(pos, subs)) return false;
                int nz = g_subs->nonzero(value);
                if (nz < 0) return false;
                return !nz || parts.record(pos, subs, value);
            });
        });
        if (!ok) return nullptr;
        for (size_t pos = 0; pos < labels.size(); ++pos) {
            PyObject* label = labels[pos].label.get();
            Ref shapes = getattr(compiled, N.deci_var_shape);
            if (!shapes) return nullptr;
            Ref shape = shape_of(shapes.get(), label);
            if (!shape) return nullptr;
            if (!parts.index_lists[pos]) {
                raise_key_error(label);
                return nullptr;
            }
            Ref triple = Ref::steal(
                PyTuple_Pack(3, parts.index_lists[pos].get(), parts.values[pos].get(), shape.get()));
            if (!triple || PyList_Append(solution_lists[pos].get(), triple.get()) < 0) return nullptr;
        }
    }

    Ref occurrences = Ref::steal(PyList_New(nsamples));
    if (!occurrences) return nullptr;
    for (Py_ssize_t i = 0; i < nsamples; ++i) PyList_SET_ITEM(occurrences.get(), i, newref(kvx::int_object(1)));
    Ref kvx_mod = module_global(module, D.kvx);
    if (!kvx_mod) return nullptr;
    Ref record_cls = getattr(kvx_mod.get(), G.record);
    if (!record_cls) return nullptr;
    return call_kw(record_cls.get(), {solution, occurrences.get()}, G.kw_record).release();
}

// The variable map of `compiled`, read once: labels in order with their
// entries, each label's position, and the record's solution map with one
// empty list per label. False with an error set.
bool read_variable_map(PyObject* compiled, std::vector<LabelEntries>& labels, Ref& position, Ref& solution,
                       std::vector<Ref>& solution_lists) {
    Ref var_map = getattr(compiled, N.var_map);
    if (!var_map) return false;
    Ref label_map = getattr(var_map.get(), N.var_map);
    if (!label_map) return false;
    position = Ref::steal(PyDict_New());
    solution = Ref::steal(PyDict_New());
    if (!position || !solution) return false;
    return for_each_item(label_map.get(), [&](PyObject* label, PyObject* inner) {
        Ref pos = Ref::steal(PyLong_FromSize_t(labels.size()));
        Ref list = Ref::steal(PyList_New(0));
        if (!pos || !list || PyDict_SetItem(position.get(), label, pos.get()) < 0 ||
            PyDict_SetItem(solution.get(), label, list.get()) < 0)
            return false;
        labels.push_back({Ref::borrow(label), {}});
        solution_lists.push_back(std::move(list));
        std::vector<std::pair<Ref, Ref>>& entries = labels.back().entries;
        return for_each_item(inner, [&](PyObject* subs, PyObject* index) {
            entries.emplace_back(Ref::borrow(subs), Ref::borrow(index));
            return true;
        });
    });
}

const char* const names[] = {"results", "compiled_form", nullptr};
const Params params = {"dict_to_record", names, 2, 2, 0};

PyObject* py_dict_to_record(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
    PyObject* a[2];
    if (!parse_args(params, args, nargs, kwnames, a)) return nullptr;
    PyObject* results = a[0];
    PyObject* compiled = a[1];
    std::vector<LabelEntries> labels;
    Ref position, solution;
    std::vector<Ref> solution_lists;
    if (!read_variable_map(compiled, labels, position, solution, solution_lists)) return nullptr;
    Ref it = Ref::steal(PyObject_GetIter(results));
    if (!it) return nullptr;
    struct {
        PyObject* it;
        const std::vector<LabelEntries>* labels;
        Ref sample;
        int operator()() {
            sample = Ref::steal(PyIter_Next(it));
            if (sample) return 1;
            return PyErr_Occurred() ? -1 : 0;
        }
        bool lacks(size_t, size_t) const { return false; }
        Ref value(size_t pos, size_t e) const {
            return sample_get(sample.get(), (*labels)[pos].entries[e].second.get());
        }
    } next{it.get(), &labels, Ref()};
    return dict_to_record_impl(module, compiled, labels, position.get(), solution.get(), solution_lists, next);
}

PyObject* g_module = nullptr;  // this module (borrowed: it is never unloaded)

PyObject* dict_to_record_dense(const KvxDenseSamples* dense, PyObject* compiled) {
    std::vector<LabelEntries> labels;
    Ref position, solution;
    std::vector<Ref> solution_lists;
    if (!read_variable_map(compiled, labels, position, solution, solution_lists)) return nullptr;
    // Each entry's slot, looked up once: the value a sample's get(index) gives.
    std::vector<std::vector<Py_ssize_t>> slots(labels.size());
    for (size_t pos = 0; pos < labels.size(); ++pos) {
        for (const auto& entry : labels[pos].entries) {
            PyObject* slot = PyDict_GetItemWithError(dense->slots, entry.second.get());
            if (!slot && PyErr_Occurred()) return nullptr;
            slots[pos].push_back(slot ? PyLong_AsSsize_t(slot) : -1);
        }
    }
    struct {
        const KvxDenseSamples* dense;
        const std::vector<std::vector<Py_ssize_t>>* slots;
        Py_ssize_t row;
        int operator()() { return ++row < dense->rows ? 1 : 0; }
        bool lacks(size_t pos, size_t e) const {
            Py_ssize_t slot = (*slots)[pos][e];
            return slot < 0 || !dense->cells[row * dense->width + slot];
        }
        Ref value(size_t pos, size_t e) const {
            Py_ssize_t slot = (*slots)[pos][e];
            PyObject* v = slot < 0 ? nullptr : dense->cells[row * dense->width + slot];
            return Ref::borrow(v ? v : D.float_zero);
        }
    } next{dense, &slots, -1};
    return dict_to_record_impl(g_module, compiled, labels, position.get(), solution.get(), solution_lists, next);
}

KvxDecodeAPI g_api = {KVX_DECODE_API_VERSION, nullptr, dict_to_record_dense};

PyDoc_STRVAR(dict_to_record_doc,
             "dict_to_record(results, compiled_form)\n"
             "--\n"
             "\n"
             "Convert dict results into a record of sparse solutions.\n"
             "\n"
             "Args:\n"
             "    results: the dict results, one map from variable index to value per\n"
             "        sample (an absent index counts as 0).\n"
             "    compiled_form: the compiled instance that supplies the variable map\n"
             "        and the fixed variables.\n"
             "\n"
             "Returns:\n"
             "    kvx.Record: the converted record.");

PyMethodDef methods[] = {
    {"dict_to_record", KVX_FASTCALL(py_dict_to_record), METH_FASTCALL | METH_KEYWORDS, dict_to_record_doc},
    {nullptr, nullptr, 0, nullptr},
};

bool init_globals() {
    if (!intern_all({
            {&G.record, "Record"},
        }))
        return false;
    if (!G.kw_record) G.kw_record = Py_BuildValue("(ss)", "solution", "num_occurrences");
    return G.kw_record != nullptr;
}

int exec_module(PyObject* m) {
    if (!init_names() || !init_decode_names() || !init_globals()) return -1;
    if (!bind_module(m, "kalvex", "kvx")) return -1;
    if (!bind_attr(m, "kalvex_transpiler.core.compile", "CompiledInstance")) return -1;
    g_subs = kvx_import_subs_expr_api();
    if (!g_subs) return -1;
    if (PyModule_AddFunctions(m, methods) < 0) return -1;
    g_module = m;
    Ref fn = getattr(m, intern("dict_to_record"));
    if (!fn) return -1;
    if (!g_api.dict_to_record) g_api.dict_to_record = fn.release();
    if (!add_capsule(m, &g_api, KVX_DECODE_CAPSULE)) return -1;
    return 0;
}

}  // namespace
}  // namespace kvx

KVX_MODULE(decode, "Solution samples into the modeling library's record of sparse solutions.",
           kvx::exec_module)
