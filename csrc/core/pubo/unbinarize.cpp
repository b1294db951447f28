// kalvex_transpiler.core.pubo.unbinarize: turns binary samples of a PUBO
// solver back into samples over the compiled instance's own variables
// (integers rebuilt from their encoding bits, the bits dropped) and wraps them
// into the modeling library's sample set.
#include "core/decode/decode_api.h"
#include "core/decode/decode_util.h"
#include "core/decode/evaluate_api.h"
#include "core/pubo/unbinarize_api.h"

#include <vector>

namespace kvx {
namespace {

constexpr const char* kModName = "kalvex_transpiler.core.pubo.unbinarize";

struct UnbinarizeNames {
    PyObject* encoded_int;
    PyObject* encoder_decoder;
    PyObject* decode;
    PyObject* var_map;
    PyObject* kvx;
    PyObject* dict_to_record;
    PyObject* evaluate;
    PyObject* SampleSet;
    PyObject* MeasuringTime;
    PyObject* kw_sampleset;  // ("record", "evaluation", "measuring_time")
};
UnbinarizeNames U;

bool init_module_names() {
    if (!init_names() || !intern_all({
            {&U.encoded_int, "encoded_int"},
            {&U.encoder_decoder, "encoder_decoder"},
            {&U.decode, "decode"},
            {&U.var_map, "var_map"},
            {&U.kvx, "kvx"},
            {&U.dict_to_record, "dict_to_record"},
            {&U.evaluate, "evaluate"},
            {&U.SampleSet, "SampleSet"},
            {&U.MeasuringTime, "MeasuringTime"},
        }))
        return false;
    if (!U.kw_sampleset &&
        !(U.kw_sampleset = Py_BuildValue("(sss)", "record", "evaluation", "measuring_time")))
        return false;
    return true;
}

const KvxSubsExprAPI* g_subs = nullptr;
const KvxDecodeAPI* g_decode_api = nullptr;
const KvxEvaluateAPI* g_eval_api = nullptr;

// `value != 0.0`, the test of a sample's value: 1, 0, or -1 with an error set.
int nonzero_value(PyObject* value) { return g_subs->nonzero(value); }

// `value != 0`, the test of a decoded integer. Plain numbers compare alike
// with 0 and 0.0; anything else is asked with the integer.
int nonzero_decoded(PyObject* value) {
    if (PyFloat_CheckExact(value) || PyLong_CheckExact(value)) return g_subs->nonzero(value);
    Ref ne = Ref::steal(PyObject_RichCompare(value, N.zero, Py_NE));
    if (!ne) return -1;
    return PyObject_IsTrue(ne.get());
}

// encoder_decoder[index].decode(bits, *arguments)
Ref decode_integer(PyObject* encoder_decoder, PyObject* index, PyObject* bits, PyObject* arguments) {
    Ref scheme = Ref::steal(PyObject_GetItem(encoder_decoder, index));
    if (!scheme) return Ref();
    Ref args = Ref::steal(PySequence_Tuple(arguments));
    if (!args) return Ref();
    Py_ssize_t nargs = PyTuple_GET_SIZE(args.get());
    std::vector<PyObject*> argv((size_t)nargs + 2);
    argv[0] = scheme.get();
    argv[1] = bits;
    for (Py_ssize_t k = 0; k < nargs; ++k) argv[(size_t)k + 2] = PyTuple_GET_ITEM(args.get(), k);
    return Ref::steal(PyObject_VectorcallMethod(U.decode, argv.data(), (size_t)nargs + 2, nullptr));
}

// One binary sample to one solution sample.
Ref unbinarize_one(PyObject* sample, PyObject* binarizer, PyObject* inverse_varmap,
                   PyObject* results_list) {
    // The copy, never the caller's object, is walked and handed to the decoders.
    Ref bits = Ref::steal(PyDict_CheckExact(sample)
                              ? PyDict_Copy(sample)
                              : PyObject_CallOneArg((PyObject*)&PyDict_Type, sample));
    if (!bits) return Ref();
    Ref solution = Ref::steal(PyDict_New());
    if (!solution || PyList_Append(results_list, solution.get()) < 0) return Ref();

    // The compiled instance's own variables keep their non-zero values.
    // (The copy is ours and no one else sees it before the decoders do.)
    Py_ssize_t pos = 0;
    PyObject* index;
    PyObject* value;
    while (PyDict_Next(bits.get(), &pos, &index, &value)) {
        int own = PyDict_Contains(inverse_varmap, index);
        if (own < 0) return Ref();
        if (!own) continue;
        int nz = nonzero_value(value);
        if (nz < 0) return Ref();
        if (nz && PyDict_SetItem(solution.get(), index, value) < 0) return Ref();
    }

    // Every encoded integer is rebuilt from its bits; a zero leaves no entry.
    bool ok = for_each_item(binarizer, [&](PyObject*, PyObject* encoder) {
        Ref encoded_int = getattr(encoder, U.encoded_int);
        if (!encoded_int) return false;
        Ref encoder_decoder = getattr(encoder, U.encoder_decoder);
        if (!encoder_decoder) return false;
        return for_each_item(encoded_int.get(), [&](PyObject* index, PyObject* arguments) {
            Ref value = decode_integer(encoder_decoder.get(), index, bits.get(), arguments);
            if (!value) return false;
            int nz = nonzero_decoded(value.get());
            if (nz <= 0) return nz == 0;
            return PyDict_SetItem(solution.get(), index, value.get()) == 0;
        });
    });
    if (!ok) return Ref();
    return solution;
}

// The solution samples of `results`, a new list; the two maps are exact
// dicts (the callers check them).
Ref unbinarize_impl(PyObject* results, PyObject* binarizer, PyObject* inverse_varmap) {
    Ref out = Ref::steal(PyList_New(0));
    if (!out) return Ref();
    Ref it = Ref::steal(PyObject_GetIter(results));
    if (!it) return Ref();
    while (Ref sample = Ref::steal(PyIter_Next(it.get()))) {
        // Ctrl-C between two samples stops a long decoding (KeyboardInterrupt).
        if (PyErr_CheckSignals() < 0) return Ref();
        if (!unbinarize_one(sample.get(), binarizer, inverse_varmap, out.get())) return Ref();
    }
    if (PyErr_Occurred()) return Ref();
    return out;
}

// The native functions behind the public ones, which pass their three
// arguments by position.
bool three_args(const char* fname, Py_ssize_t nargs) {
    if (nargs == 3) return true;
    raise_arg_count(fname, true, 3, 3, nargs);
    return false;
}

PyObject* native_unbinarize(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!three_args("unbinarize", nargs)) return nullptr;
    if (!check_arg_exact(args[1], &PyDict_Type, "binarizer") ||
        !check_arg_exact(args[2], &PyDict_Type, "inverse_varmap"))
        return nullptr;
    return unbinarize_impl(args[0], args[1], args[2]).release();
}

// {index: (label, subscripts)} over the compiled instance's variable map; an
// index met twice keeps the later entry.
Ref inverse_variable_map(PyObject* compiled_form) {
    Ref var_map = getattr(compiled_form, U.var_map);
    if (!var_map) return Ref();
    Ref labels = getattr(var_map.get(), U.var_map);
    if (!labels) return Ref();
    Ref inverse = Ref::steal(PyDict_New());
    if (!inverse) return Ref();
    bool ok = for_each_item(labels.get(), [&](PyObject* label, PyObject* inner) {
        return for_each_item(inner, [&](PyObject* subscripts, PyObject* index) {
            Ref pair = Ref::steal(PyTuple_Pack(2, label, subscripts));
            return pair && PyDict_SetItem(inverse.get(), index, pair.get()) == 0;
        });
    });
    if (!ok) return Ref();
    return inverse;
}

// Walks an exact dict sample itself into the last row of `rows`, as the walk
// of its copy below would, while every key is an exact int and every value an
// int, float or bool: their zero tests and slots run no code, so nothing can
// change the sample meanwhile. 1 when walked; 0, with the row emptied
// again, at any other entry: then the copy is walked; -1 with an error set.
int walk_plain(PyObject* sample, DenseRows& rows) {
    Py_ssize_t pos = 0;
    PyObject *index, *value;
    while (PyDict_Next(sample, &pos, &index, &value)) {
        if (!PyLong_CheckExact(index) ||
            !(PyLong_CheckExact(value) || PyFloat_CheckExact(value) || PyBool_Check(value))) {
            rows.clear_row();
            return 0;
        }
        Py_ssize_t slot = rows.slot_of(index);
        if (slot < 0) continue;
        int nz = nonzero_value(value);
        if (nz < 0) return -1;
        if (nz) rows.put(slot, value);
    }
    return 1;
}

// unbinarize(results, {}, inverse_varmap) into `rows`: each sample's entries
// that are variables of the map and not zero. With no integer to rebuild, the
// solution samples are the binary samples filtered. False with an error set.
bool unbinarize_dense(PyObject* results, DenseRows& rows) {
    Ref it = Ref::steal(PyObject_GetIter(results));
    if (!it) return false;
    while (Ref sample = Ref::steal(PyIter_Next(it.get()))) {
        if (PyErr_CheckSignals() < 0) return false;
        rows.add_row();
        int walked = PyDict_CheckExact(sample.get()) && rows.ints_by_value() ? walk_plain(sample.get(), rows) : 0;
        if (walked < 0) return false;
        if (walked) continue;
        // The copy, as unbinarize walks it.
        Ref bits = Ref::steal(PyDict_CheckExact(sample.get())
                                  ? PyDict_Copy(sample.get())
                                  : PyObject_CallOneArg((PyObject*)&PyDict_Type, sample.get()));
        if (!bits) return false;
        Py_ssize_t pos = 0;
        PyObject *index, *value;
        while (PyDict_Next(bits.get(), &pos, &index, &value)) {
            Py_ssize_t slot = rows.slot_of(index);
            if (slot == -2) return false;
            if (slot < 0) continue;
            int nz = nonzero_value(value);
            if (nz < 0) return false;
            if (nz) rows.put(slot, value);
        }
    }
    return !PyErr_Occurred();
}

// True when the module global `name` is still `fn`.
bool global_is(PyObject* module, PyObject* name, PyObject* fn) {
    return PyDict_GetItemWithError(PyModule_GetDict(module), name) == fn;
}

// unbinarize(rows, {}, inverse_varmap) into `dense` for the rows of a record
// read as codes, each row the dict {variable: value} in column order: a
// column's variable is looked up once, an item's zero test made once.
bool unbinarize_rows(const KvxRecordRows* rows, DenseRows& dense) {
    std::vector<Py_ssize_t> slots;
    for (Py_ssize_t k = 0; k < rows->width; ++k) {
        Py_ssize_t slot = dense.slot_of(PyList_GET_ITEM(rows->variables, k));
        if (slot == -2) return false;
        slots.push_back(slot);
    }
    std::vector<signed char> nonzero;  // per item: 1, 0, or -1 not tested yet
    for (Py_ssize_t i = 0; i < rows->rows; ++i) {
        if (PyErr_CheckSignals() < 0) return false;
        dense.add_row();
        const uint32_t* codes = rows->codes + i * rows->width;
        for (Py_ssize_t k = 0; k < rows->width; ++k) {
            if (slots[size_t(k)] < 0) continue;
            uint32_t code = codes[k];
            if (code >= nonzero.size()) nonzero.resize(size_t(code) + 1, -1);
            if (nonzero[code] < 0) {
                int nz = nonzero_value(rows->values[code]);
                if (nz < 0) return false;
                nonzero[code] = (signed char)nz;
            }
            if (nonzero[code]) dense.put(slots[size_t(k)], rows->values[code]);
        }
    }
    return true;
}

// decode_from_dict_binary_result(samples, binarizer, compiled_form), the
// samples given as an iterable or, when `samples` is null, as record rows.
PyObject* decode_impl(PyObject* module, PyObject* samples, const KvxRecordRows* rows, PyObject* binarizer,
                      PyObject* compiled_form) {
    if (!check_arg_exact(binarizer, &PyDict_Type, "binarizer")) return nullptr;

    Ref inverse = inverse_variable_map(compiled_form);
    if (!inverse) return nullptr;
    Ref record, evaluation;
    if (PyDict_GET_SIZE(binarizer) == 0 && global_is(module, U.dict_to_record, g_decode_api->dict_to_record) &&
        global_is(module, U.evaluate, g_eval_api->evaluate)) {
        // No integer to rebuild, and the decoders are this package's own:
        // every sample is read once into a native row that both decoders read.
        DenseRows dense;
        if (!dense.init(inverse.get())) return nullptr;
        if (!(samples ? unbinarize_dense(samples, dense) : unbinarize_rows(rows, dense))) return nullptr;
        KvxDenseSamples view = dense.view();
        record = Ref::steal(g_decode_api->dict_to_record_dense(&view, compiled_form));
        if (!record) return nullptr;
        evaluation = Ref::steal(g_eval_api->evaluate_dense(&view, compiled_form));
        if (!evaluation) return nullptr;
    } else {
        if (PyErr_Occurred()) return nullptr;
        Ref listed;
        if (!samples) {
            listed = rows_as_dicts(rows);
            if (!listed) return nullptr;
            samples = listed.get();
        }
        Ref decoded = unbinarize_impl(samples, binarizer, inverse.get());
        if (!decoded) return nullptr;
        Ref to_record = module_global(module, U.dict_to_record);
        if (!to_record) return nullptr;
        record = call(to_record.get(), {decoded.get(), compiled_form});
        if (!record) return nullptr;
        Ref evaluate = module_global(module, U.evaluate);
        if (!evaluate) return nullptr;
        evaluation = call(evaluate.get(), {decoded.get(), compiled_form});
        if (!evaluation) return nullptr;
    }

    Ref kvx_mod = module_global(module, U.kvx);
    if (!kvx_mod) return nullptr;
    Ref measuring_cls = getattr(kvx_mod.get(), U.MeasuringTime);
    if (!measuring_cls) return nullptr;
    Ref measuring = call(measuring_cls.get());
    if (!measuring) return nullptr;
    Ref sampleset_cls = getattr(kvx_mod.get(), U.SampleSet);
    if (!sampleset_cls) return nullptr;
    return call_kw(sampleset_cls.get(), {record.get(), evaluation.get(), measuring.get()},
                   U.kw_sampleset)
        .release();
}

PyObject* native_decode(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
    if (!three_args("decode_from_dict_binary_result", nargs)) return nullptr;
    return decode_impl(module, args[0], nullptr, args[1], args[2]);
}

PyObject* g_module = nullptr;  // this module (borrowed: it is never unloaded)

PyObject* decode_rows(const KvxRecordRows* rows, PyObject* binarizer, PyObject* compiled) {
    return decode_impl(g_module, nullptr, rows, binarizer, compiled);
}

KvxUnbinarizeAPI g_api = {KVX_UNBINARIZE_API_VERSION, nullptr, decode_rows};

PyMethodDef unbinarize_def = {"unbinarize", KVX_FASTCALL(native_unbinarize),
                              METH_FASTCALL, nullptr};
PyMethodDef decode_def = {"decode_from_dict_binary_result",
                          KVX_FASTCALL(native_decode), METH_FASTCALL, nullptr};

// The public functions are thin Python functions around the native ones, so
// that they carry their annotations and the interpreter's own call checks.
constexpr const char* kShim =
    "def make(native_unbinarize, native_decode):\n"
    "    def unbinarize(\n"
    "        results: 'typ.Iterable[dict[int, int | float]]',\n"
    "        binarizer: 'dict[str, IntegerEncoder]',\n"
    "        inverse_varmap: 'dict[int, tuple[str, tuple[int, ...]]]',\n"
    "    ) -> 'list[dict[int, int | float]]':\n"
    "        \"\"\"Decode binary results with the binarizer.\n"
    "\n"
    "        Args:\n"
    "            results: the binary results, one map from variable index to value per sample.\n"
    "            binarizer: the binarizer; its integer encoders provide the decode method.\n"
    "            inverse_varmap: the variable map, variable index to (label, subscripts).\n"
    "\n"
    "        Returns:\n"
    "            the decoded results.\n"
    "        \"\"\"\n"
    "        return native_unbinarize(results, binarizer, inverse_varmap)\n"
    "\n"
    "    def decode_from_dict_binary_result(\n"
    "        samples: 'typ.Iterable[dict[int, int | float]]',\n"
    "        binarizer: 'dict[str, IntegerEncoder]',\n"
    "        compiled_form: 'CompiledInstance',\n"
    "    ):\n"
    "        return native_decode(samples, binarizer, compiled_form)\n"
    "\n"
    "    unbinarize.__qualname__ = 'unbinarize'\n"
    "    decode_from_dict_binary_result.__qualname__ = 'decode_from_dict_binary_result'\n"
    "    return unbinarize, decode_from_dict_binary_result\n";

int exec_module(PyObject* m) {
    if (!init_module_names()) return -1;
    if (!(g_subs = kvx_import_subs_expr_api())) return -1;
    if (!init_decode_names()) return -1;
    if (!g_decode_api && !(g_decode_api = kvx_import_decode_api())) return -1;
    if (!g_eval_api && !(g_eval_api = kvx_import_evaluate_api())) return -1;
    if (!bind_module(m, "typing", "typ")) return -1;
    if (!bind_module(m, "kalvex", "kvx")) return -1;
    if (!bind_attr(m, "kalvex_transpiler.core.pubo.for_pubo", "IntegerEncoder")) return -1;
    if (!bind_attr(m, "kalvex_transpiler.core.compile", "CompiledInstance")) return -1;
    if (!bind_attr(m, "kalvex_transpiler.core.decode", "evaluate")) return -1;
    if (!bind_attr(m, "kalvex_transpiler.core.decode", "dict_to_record")) return -1;

    Ref native_unbinarize_fn = Ref::steal(PyCFunction_NewEx(&unbinarize_def, m, nullptr));
    Ref native_decode_fn = Ref::steal(PyCFunction_NewEx(&decode_def, m, nullptr));
    if (!native_unbinarize_fn || !native_decode_fn) return -1;
    Ref shim = exec_python(kShim, kModName);
    Ref make = shim ? shim_item(shim.get(), "make") : Ref();
    Ref made = make ? call(make.get(), {native_unbinarize_fn.get(), native_decode_fn.get()}) : Ref();
    Ref fns[2];
    if (!made || !unpack(made.get(), 2, fns)) return -1;
    if (!module_add(m, "decode_from_dict_binary_result", fns[1].get()) ||
        !module_add(m, "unbinarize", fns[0].get()))
        return -1;
    g_module = m;
    if (!g_api.decode_from_dict_binary_result) g_api.decode_from_dict_binary_result = fns[1].release();
    if (!add_capsule(m, &g_api, KVX_UNBINARIZE_CAPSULE)) return -1;
    return 0;
}

}  // namespace
}  // namespace kvx

KVX_MODULE(unbinarize, "Decoding of binary samples into samples and sample sets.", kvx::exec_module)
