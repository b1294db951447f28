// kalvex_transpiler.core.pubo.sambrel_decode: turns an annealing solver's
// response to a PUBO into the modeling library's sample set, with the
// response's own occurrence counts and energies.
#include "core/decode/decode_util.h"
#include "core/pubo/unbinarize_api.h"

namespace kvx {
namespace {

constexpr const char* kModName = "kalvex_transpiler.core.pubo.sambrel_decode";

struct SambrelNames {
    PyObject* samples;
    PyObject* record;
    PyObject* energy;
    PyObject* evaluation;
    PyObject* num_occurrences;
    PyObject* binarizer;
    PyObject* decode_from_dict_binary_result;
    PyObject* two;          // 2
    PyObject* kw_sorted_by; // ("sorted_by",)
};
SambrelNames S;
const KvxUnbinarizeAPI* g_unbinarize = nullptr;

bool init_module_names() {
    if (!init_names() || !init_decode_names() || !intern_all({
            {&S.samples, "samples"},
            {&S.record, "record"},
            {&S.energy, "energy"},
            {&S.evaluation, "evaluation"},
            {&S.num_occurrences, "num_occurrences"},
            {&S.binarizer, "binarizer"},
            {&S.decode_from_dict_binary_result, "decode_from_dict_binary_result"},
        }))
        return false;
    if (!S.two && !(S.two = PyLong_FromLong(2))) return false;
    if (!S.kw_sorted_by && !(S.kw_sorted_by = Py_BuildValue("(s)", "sorted_by"))) return false;
    return true;
}

// The samples of a dimod sample set read straight from its record, one dict
// {variable: value} per row: what its sample views hold, without asking each
// view for each variable. Null with no error set when the record does not
// match the variables (the views are asked then).
Ref record_samples(PyObject* response) {
    Ref out = Ref::steal(PyList_New(0));
    if (!out) return Ref();
    int done = for_each_record_row(response, [&](PyObject* variables, PyObject* values) {
        Ref sample = Ref::steal(PyDict_New());
        if (!sample || PyList_Append(out.get(), sample.get()) < 0) return false;
        for (Py_ssize_t k = 0; k < PyList_GET_SIZE(values); ++k)
            if (PyDict_SetItem(sample.get(), PyList_GET_ITEM(variables, k), PyList_GET_ITEM(values, k)) < 0)
                return false;
        return true;
    });
    return done == 1 ? out : Ref();
}

// The response's samples, in the order of its record rows. A dimod sample set
// yields its samples sorted by energy unless told otherwise, while its record
// stays in row order.
Ref response_samples(PyObject* response) {
    int dimod = dimod_sampleset_kind(response);
    if (dimod < 0) return Ref();
    if (!dimod) return call_method(response, S.samples);
    if (dimod == 2) {
        Ref samples = record_samples(response);
        if (samples || PyErr_Occurred()) return samples;
    }
    PyObject* argv[2] = {response, Py_None};
    return Ref::steal(PyObject_VectorcallMethod(S.samples, argv, 1, S.kw_sorted_by));
}

// [row[2] for row in response.record]
Ref occurrence_counts(PyObject* response) {
    Ref record = getattr(response, S.record);
    if (!record) return Ref();
    Ref counts = Ref::steal(PyList_New(0));
    if (!counts) return Ref();
    Ref it = Ref::steal(PyObject_GetIter(record.get()));
    if (!it) return Ref();
    while (Ref row = Ref::steal(PyIter_Next(it.get()))) {
        Ref count = Ref::steal(PyObject_GetItem(row.get(), S.two));
        if (!count || PyList_Append(counts.get(), count.get()) < 0) return Ref();
    }
    if (PyErr_Occurred()) return Ref();
    return counts;
}

// The native function behind the public one, which passes its three arguments
// by position.
PyObject* native_decode(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 3) {
        raise_arg_count("decode_from_sambrel", true, 3, 3, nargs);
        return nullptr;
    }
    PyObject* response = args[0];
    PyObject* pubo_builder = args[1];
    PyObject* compiled_form = args[2];

    // An exact dimod sample set's record is read once, as codes of its items.
    int dimod = dimod_sampleset_kind(response);
    if (dimod < 0) return nullptr;
    RecordCodes codes;
    int read = dimod == 2 ? codes.read(response) : 0;
    if (read < 0) return nullptr;
    Ref samples;
    Py_ssize_t nsamples;
    if (read) {
        nsamples = codes.view().rows;
    } else {
        samples = response_samples(response);
        if (!samples) return nullptr;
        // Held as a list, so that the samples can be counted against the rows.
        samples = Ref::steal(PySequence_List(samples.get()));
        if (!samples) return nullptr;
        nsamples = PyList_GET_SIZE(samples.get());
    }
    Ref binarizer = getattr(pubo_builder, S.binarizer);
    if (!binarizer) return nullptr;
    Ref decode = module_global(module, S.decode_from_dict_binary_result);
    if (!decode) return nullptr;
    Ref sampleset;
    if (read && decode.get() == g_unbinarize->decode_from_dict_binary_result) {
        KvxRecordRows rows = codes.view();
        sampleset = Ref::steal(g_unbinarize->decode_rows(&rows, binarizer.get(), compiled_form));
    } else {
        if (read) {
            KvxRecordRows rows = codes.view();
            samples = rows_as_dicts(&rows);
            if (!samples) return nullptr;
        }
        sampleset = call(decode.get(), {samples.get(), binarizer.get(), compiled_form});
    }
    if (!sampleset) return nullptr;

    Ref counts = occurrence_counts(response);
    if (!counts) return nullptr;
    Py_ssize_t nrows = PyList_GET_SIZE(counts.get());
    if (nsamples != nrows) {
        PyErr_Format(PyExc_ValueError, "the response yields %zd sample%s but its record has %zd row%s",
                     nsamples, nsamples == 1 ? "" : "s", nrows, nrows == 1 ? "" : "s");
        return nullptr;
    }
    Ref record = getattr(sampleset.get(), S.record);
    if (!record || PyObject_SetAttr(record.get(), S.num_occurrences, counts.get()) < 0)
        return nullptr;

    // The energies carry the penalties, the normalisation and the sign of a
    // maximisation: they are the solver's energies, not objective values.
    Ref response_record = getattr(response, S.record);
    if (!response_record) return nullptr;
    Ref energy = getattr(response_record.get(), S.energy);
    if (!energy) return nullptr;
    Ref evaluation = getattr(sampleset.get(), S.evaluation);
    if (!evaluation || PyObject_SetAttr(evaluation.get(), S.energy, energy.get()) < 0)
        return nullptr;
    return sampleset.release();
}

PyMethodDef decode_def = {"decode_from_sambrel", KVX_FASTCALL(native_decode),
                          METH_FASTCALL, nullptr};

// The public function is a thin Python function around the native one, so
// that it carries its annotations and the interpreter's own call checks.
constexpr const char* kShim =
    "def make(native):\n"
    "    def decode_from_sambrel(\n"
    "        response: \"'sbr.Response'\",\n"
    "        pubo_builder: 'PuboBuilder',\n"
    "        compiled_form: 'CompiledInstance',\n"
    "    ) -> 'kvx.SampleSet':\n"
    "        \"\"\"Decode a response of the annealing library into a sample set of the\n"
    "        modeling library.\n"
    "\n"
    "        Args:\n"
    "            response: the response of the annealing solver.\n"
    "            pubo_builder: the PUBO builder that the model was solved from.\n"
    "            compiled_form: the compiled instance that was transpiled.\n"
    "\n"
    "        Returns:\n"
    "            kvx.SampleSet: the decoded samples, with the response's occurrence\n"
    "            counts and, as `evaluation.energy`, its energies.\n"
    "        \"\"\"\n"
    "        return native(response, pubo_builder, compiled_form)\n"
    "\n"
    "    decode_from_sambrel.__qualname__ = 'decode_from_sambrel'\n"
    "    return decode_from_sambrel\n";

int exec_module(PyObject* m) {
    if (!init_module_names()) return -1;
    if (!g_unbinarize && !(g_unbinarize = kvx_import_unbinarize_api())) return -1;
    if (!bind_module(m, "kalvex", "kvx")) return -1;
    if (!bind_attr(m, "kalvex_transpiler.core.compile.compiled_form", "CompiledInstance")) return -1;
    if (!bind_attr(m, "kalvex_transpiler.core.pubo.pubo_builder", "PuboBuilder")) return -1;
    if (!bind_attr(m, "kalvex_transpiler.core.pubo.unbinarize", "decode_from_dict_binary_result"))
        return -1;

    Ref native = Ref::steal(PyCFunction_NewEx(&decode_def, m, nullptr));
    if (!native) return -1;
    Ref shim = exec_python(kShim, kModName);
    Ref make = shim ? shim_item(shim.get(), "make") : Ref();
    Ref fn = make ? call(make.get(), {native.get()}) : Ref();
    if (!fn || !module_add(m, "decode_from_sambrel", fn.get())) return -1;
    return 0;
}

}  // namespace
}  // namespace kvx

KVX_MODULE(sambrel_decode, "Decoding of annealing-solver responses into sample sets.",
           kvx::exec_module)
