// kalvex_transpiler.core.instance_values: the validated instance data that
// every substitution reads (dense numpy arrays, jagged nested lists, fixed
// decision-variable values and the current values of index elements).
//
// InstanceValues is a native heap type whose instance layout is
// KvxInstanceValuesObject (instance_values_api.h). The look-ups are plain C
// functions shared by the Python methods and the `_C_API` capsule.

#include "core/instance_values_api.h"
#include "support/support.h"

#include <cstddef>

using kvx::Ref;

namespace {

// ---------------------------------------------------------------------------
// What the module binds at exec (process-wide, written only by exec).
// ---------------------------------------------------------------------------
PyObject* g_np_array = nullptr;          // numpy.array
// numpy.ndarray is compared by identity in iv_get_length, so only exact ndarrays take its shortcut
// and subclasses take the general path.
PyObject* g_np_ndarray = nullptr;        // numpy.ndarray
PyObject* g_raise_type_error = nullptr;  // kalvex_transpiler.utils.type_check.raise_type_error
PyObject* g_substitute_error = nullptr;  // kalvex_transpiler.exceptions.SubstituteError
// Built once in module_exec by build_fixed_vars_form and passed to raise_type_error as the form
// that fixed_vars must match.
PyObject* g_fixed_vars_form = nullptr;   // dict[str, dict[tuple[int, ...], Union[float, int]]]
// Held for the life of the process so the type stays alive while g_api.type points at it.
PyObject* g_type = nullptr;              // the class InstanceValues

PyObject* s_fixed_vars = nullptr;  // "fixed_vars"
PyObject* s_shape = nullptr;       // "shape"

// Starts with only the version set. The type and the two look-up pointers stay null until
// module_exec has passed every other step.
KvxInstanceValuesAPI g_api = {KVX_IV_API_VERSION, nullptr, nullptr, nullptr};

inline KvxInstanceValuesObject* as_iv(PyObject* self) {
    return reinterpret_cast<KvxInstanceValuesObject*>(self);
}

// The field as a new reference, or null with the AttributeError an unset
// attribute gives.
Ref field(PyObject* self, PyObject* value, const char* name) {
    // A bare instance made by PyType_GenericNew has null fields until __init__ succeeds. Deleting
    // a T_OBJECT_EX member also leaves it null. Either way a look-up then fails with
    // AttributeError instead of reading null.
    if (!value) {
        PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '%s'",
                     Py_TYPE(self)->tp_name, name);
        return Ref();
    }
    return Ref::borrow(value);
}

// ---------------------------------------------------------------------------
// Look-ups
// ---------------------------------------------------------------------------

// Replaces a pending IndexError or KeyError (index errors first) by
// SubstituteError("IndexError: ..." / "KeyError: ...") caused by it; any
// other error stays as it is. Always returns null.
PyObject* replace_lookup_error() {
    const char* prefix;
    // The order matters only for an error that matches both IndexError and KeyError: it gets the
    // "IndexError: " prefix.
    if (PyErr_ExceptionMatches(PyExc_IndexError)) {
        prefix = "IndexError: ";
    } else if (PyErr_ExceptionMatches(PyExc_KeyError)) {
        prefix = "KeyError: ";
    } else {
        // Errors such as TypeError or AttributeError propagate unchanged, with the null return.
        return nullptr;
    }
    Ref caught = kvx::fetch_error();
    if (!caught) return nullptr;
    // If str() of the caught error fails, msg stays null and raise_chained_or_failure receives
    // null as the message.
    Ref text = Ref::steal(PyObject_Str(caught.get()));
    Ref msg;
    if (text) msg = Ref::steal(PyUnicode_FromFormat("%s%U", prefix, text.get()));
    return kvx::raise_chained_or_failure(g_substitute_error, msg.get(), std::move(caught), true);
}

// The dense array stored under `name`: a new reference, or null with no error
// set when `name` is not a key of tensor_data, or null with an error set.
Ref dense_lookup(PyObject* self, PyObject* name, bool* found) {
    *found = false;
    Ref tensor = field(self, as_iv(self)->tensor_data, "tensor_data");
    if (!tensor) return Ref();
    // The members are writable, so tensor_data may have been replaced by any mapping. Only an
    // exact dict takes the direct path; anything else goes through `in` and `[]`.
    if (PyDict_CheckExact(tensor.get())) {
        PyObject* arr = PyDict_GetItemWithError(tensor.get(), name);
        // Null here means either "not a key" (no error set, found stays false) or a hashing or
        // comparison error (error set). The caller tells them apart with PyErr_Occurred.
        if (!arr) return Ref();
        *found = true;
        return Ref::borrow(arr);
    }
    int has = PySequence_Contains(tensor.get(), name);
    // -1 (error set) and 0 (absent) both leave found false. The later GetItem can still fail with
    // found true and a null result, which the caller turns into SubstituteError.
    if (has <= 0) return Ref();
    *found = true;
    return Ref::steal(PyObject_GetItem(tensor.get(), name));
}

// Walks the jagged value of `name` through `subscripts`, one step each.
Ref jagged_walk(PyObject* self, PyObject* name, PyObject* subscripts) {
    Ref jagged = field(self, as_iv(self)->jagged_data, "jagged_data");
    if (!jagged) return Ref();
    Ref cur;
    if (PyDict_CheckExact(jagged.get())) {
        PyObject* value = PyDict_GetItemWithError(jagged.get(), name);
        if (!value) {
            // A missing name in an exact dict is given a KeyError carrying the name. That way it
            // reads "KeyError: 'name'" after replace_lookup_error, as the generic GetItem branch
            // would give.
            if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, name);
            return Ref();
        }
        cur = Ref::borrow(value);
    } else {
        cur = Ref::steal(PyObject_GetItem(jagged.get(), name));
        if (!cur) return Ref();
    }
    // Relies on the caller having checked that subscripts is an exact tuple. Each public entry
    // does so before walking.
    Py_ssize_t n = PyTuple_GET_SIZE(subscripts);
    for (Py_ssize_t i = 0; i < n; ++i) {
        // Each step indexes the element reached so far. Example: jagged value [[1, 2], [3]] with
        // subscripts (0, 1) gives [1, 2], then 2. With (1, 1) the second step raises IndexError.
        cur = Ref::steal(PyObject_GetItem(cur.get(), PyTuple_GET_ITEM(subscripts, i)));
        if (!cur) return Ref();
    }
    return cur;
}

// Shared by the get_value method and the capsule. Dense data is tried first, so a name in both
// tensor_data and jagged_data reads the dense array.
PyObject* iv_get_value(PyObject* self, PyObject* uuid, PyObject* subscripts) {
    if (!kvx::check_arg_exact(uuid, &PyUnicode_Type, "uuid") ||
        !kvx::check_arg_exact(subscripts, &PyTuple_Type, "subscripts"))
        return nullptr;
    bool found;
    Ref arr = dense_lookup(self, uuid, &found);
    if (found) {
        if (!arr) return replace_lookup_error();
        // The whole tuple goes to numpy in one index. For an array of shape (2, 3), (1,) gives row
        // 1, (1, 2) a scalar and () the array itself.
        PyObject* res = PyObject_GetItem(arr.get(), subscripts);
        return res ? res : replace_lookup_error();
    }
    // Only a failed dense look-up (error set) stops here. A plain absence falls through to the
    // jagged data.
    if (PyErr_Occurred()) return replace_lookup_error();
    Ref res = jagged_walk(self, uuid, subscripts);
    return res ? res.release() : replace_lookup_error();
}

// Also reachable through the capsule. All three arguments are type-checked here rather than in
// meth_get_length.
PyObject* iv_get_length(PyObject* self, PyObject* name, PyObject* subscripts, PyObject* axis) {
    if (!kvx::check_arg_exact(name, &PyUnicode_Type, "name") ||
        !kvx::check_arg_exact(subscripts, &PyTuple_Type, "subscripts") ||
        !kvx::check_arg_int(axis, "axis"))
        return nullptr;
    Ref length;
    bool found;
    Ref arr = dense_lookup(self, name, &found);
    if (found) {
        if (!arr) return replace_lookup_error();
        Ref shape;
        // The shortcut applies only with no subscripts and an exact ndarray, where arr[()] would
        // have the same shape as arr.
        if (PyTuple_GET_SIZE(subscripts) == 0 && (PyObject*)Py_TYPE(arr.get()) == g_np_ndarray) {
            // arr[()] of an array with at least one axis is a view of the
            // same shape: read the shape without making the view, and the
            // length of the first axis as len(arr) without the shape tuple.
            int overflow = 0;
            // The compare with 0 means only axis 0 takes len(). Any other axis, or an int too
            // large for a long, reads the shape tuple instead.
            if (PyLong_CheckExact(axis) && PyLong_AsLongAndOverflow(axis, &overflow) == 0 &&
                !overflow) {
                Py_ssize_t n = PyObject_Size(arr.get());
                if (n >= 0) length = Ref::steal(PyLong_FromSsize_t(n));
                // len() of a 0-dimensional array raises TypeError. Clearing it sends the call on
                // to the shape path.
                if (!length) PyErr_Clear();  // no axis at all: the general path below
            }
            if (!length) {
                shape = Ref::steal(PyObject_GetAttr(arr.get(), s_shape));
                if (!shape) return replace_lookup_error();
                // An empty shape (0-dimensional array) is dropped. The general path then indexes
                // arr[()], whose shape is also (), so shape[axis] raises IndexError and the caller
                // sees SubstituteError.
                if (!PyTuple_CheckExact(shape.get()) || PyTuple_GET_SIZE(shape.get()) == 0)
                    shape = Ref();
            }
        }
        if (!length) {
            if (!shape) {
                // Example: an array of shape (4, 5, 6) with subscripts (1,) gives a sub-array of
                // shape (5, 6). Axis 1 then yields 6, and axis -1 also yields 6 through tuple
                // indexing.
                Ref sub = Ref::steal(PyObject_GetItem(arr.get(), subscripts));
                if (!sub) return replace_lookup_error();
                shape = Ref::steal(PyObject_GetAttr(sub.get(), s_shape));
                if (!shape) return replace_lookup_error();
            }
            length = Ref::steal(PyObject_GetItem(shape.get(), axis));
            if (!length) return replace_lookup_error();
        }
    } else {
        if (PyErr_Occurred()) return replace_lookup_error();
        int overflow = 0;
        // Axis is read before the jagged walk, so an unsupported axis is reported even when the
        // name or subscripts would not resolve.
        long ax = PyLong_AsLongAndOverflow(axis, &overflow);
        if (ax == -1 && PyErr_Occurred()) return nullptr;
        // A jagged value has a length only along axis 0. -1, 1 or an overflowing int all raise
        // SubstituteError directly, with no chained cause.
        if (ax != 0 || overflow != 0) {
            PyErr_Format(g_substitute_error, "JaggedArray can not get length of axis %S", axis);
            return nullptr;
        }
        Ref reached = jagged_walk(self, name, subscripts);
        if (!reached) return replace_lookup_error();
        // The element reached must support len(). A number at the end of the walk raises
        // TypeError, which replace_lookup_error leaves unchanged.
        Py_ssize_t n = PyObject_Size(reached.get());
        if (n < 0) return replace_lookup_error();
        length = Ref::steal(PyLong_FromSsize_t(n));
        if (!length) return nullptr;
    }
    // Both paths end here. A shape entry or len() result that is not an exact int (for example
    // from a replaced tensor_data) is refused.
    if (!PyLong_CheckExact(length.get())) {
        kvx::raise_expected("int", length.get());
        return nullptr;
    }
    return length.release();
}

// ---------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------
const char* const kInitNames[] = {"instance_values", "fixed_vars", "ph_names", "indices", nullptr};
const kvx::Params kInitParams = {"__init__", kInitNames, 4, 3, 0};

int iv_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* argv[4];
    if (!kvx::parse_tuple_args(kInitParams, args, kwargs, argv)) return -1;
    Ref instance_values = Ref::borrow(argv[0]);
    Ref fixed_vars = Ref::borrow(argv[1]);
    Ref ph_names = Ref::borrow(argv[2]);
    // indices is optional and stands as None when omitted, so the check below and the None test at
    // the end see one value.
    Ref indices = Ref::borrow(argv[3] ? argv[3] : Py_None);

    if (!kvx::check_arg_exact(instance_values.get(), &PyDict_Type, "instance_values") ||
        !kvx::check_arg_exact(fixed_vars.get(), &PyDict_Type, "fixed_vars") ||
        !kvx::check_arg_exact(ph_names.get(), &PyList_Type, "ph_names") ||
        !kvx::check_arg_exact(indices.get(), &PyDict_Type, "indices", true))
        return -1;

    // Required names first, in list order; the first missing one fails.
    Ref kept = Ref::steal(PyDict_New());
    if (!kept) return -1;
    // The size is re-read every pass and each name is held by its own reference. A hash or __eq__
    // run by the look-up may change the list, and the held name stays valid while used.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(ph_names.get()); ++i) {
        Ref name = Ref::borrow(PyList_GET_ITEM(ph_names.get(), i));
        PyObject* value = PyDict_GetItemWithError(instance_values.get(), name.get());
        // Example: ph_names ["b", "c"] with instance_values {"b": 2} fails on "c" with ValueError.
        // A name repeated in ph_names is simply stored again.
        if (!value) {
            if (PyErr_Occurred()) return -1;
            Ref msg = Ref::steal(
                PyUnicode_FromFormat("Placeholder `%S` is needed in instance_values.", name.get()));
            if (msg) PyErr_SetObject(PyExc_ValueError, msg.get());
            return -1;
        }
        // Holds the value across PyDict_SetItem, which can run Python code that drops the dict's
        // own reference.
        Ref held = Ref::borrow(value);
        if (PyDict_SetItem(kept.get(), name.get(), held.get()) < 0) return -1;
    }

    // Then every other text key, in the order of the given map.
    {
        Py_ssize_t size = PyDict_GET_SIZE(instance_values.get());
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(instance_values.get(), &pos, &k, &v)) {
            // Non-text keys are dropped. Example: {"a": 1, "b": 2, 3: 4} with ph_names ["b"] keeps
            // {"b": 2, "a": 1}.
            if (!PyUnicode_Check(k)) continue;
            Ref key = Ref::borrow(k);
            Ref value = Ref::borrow(v);
            int has = PyDict_Contains(kept.get(), key.get());
            if (has < 0) return -1;
            if (!has && PyDict_SetItem(kept.get(), key.get(), value.get()) < 0) return -1;
            // PyDict_Contains may run a key's __eq__, which could resize instance_values. This
            // check raises the same error a Python dict loop would raise, rather than carrying on
            // over a changed dict.
            if (PyDict_GET_SIZE(instance_values.get()) != size) {
                PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
                return -1;
            }
        }
    }

    // numpy's array decides: what it refuses with a ValueError stays as given.
    Ref dense = Ref::steal(PyDict_New());
    Ref jagged = Ref::steal(PyDict_New());
    if (!dense || !jagged) return -1;
    {
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(kept.get(), &pos, &k, &v)) {
            Ref key = Ref::borrow(k);
            Ref value = Ref::borrow(v);
            // numpy.array decides the kind. Example: 5 gives a 0-dimensional array and [[1, 2],
            // [3, 4]] one of shape (2, 2), while a ragged [[1, 2], [3]] is refused with ValueError
            // and kept in jagged as the caller's own list.
            Ref arr = Ref::steal(PyObject_CallOneArg(g_np_array, value.get()));
            if (arr) {
                if (PyDict_SetItem(dense.get(), key.get(), arr.get()) < 0) return -1;
            } else if (PyErr_ExceptionMatches(PyExc_ValueError)) {
                PyErr_Clear();
                if (PyDict_SetItem(jagged.get(), key.get(), value.get()) < 0) return -1;
            } else {
                // Any error other than ValueError from numpy ends initialisation with that error.
                return -1;
            }
        }
    }

    // Only a failed call, a null result, stops initialisation. The returned object is released
    // unused, and fixed_vars is stored as the very object given.
    Ref checked = Ref::steal(PyObject_CallFunctionObjArgs(g_raise_type_error, s_fixed_vars,
                                                          fixed_vars.get(), g_fixed_vars_form, nullptr));
    if (!checked) return -1;

    // A given dict is shared, not copied, so later changes by its owner show through the indices
    // field.
    Ref element_values = indices.get() == Py_None ? Ref::steal(PyDict_New()) : indices;
    if (!element_values) return -1;

    // Every step passed: store the four fields, in order, and only then let
    // go of what a previous initialisation stored.
    KvxInstanceValuesObject* o = as_iv(self);
    // Each old value is moved into a local that releases it when the function returns. Any
    // destructor it triggers therefore runs only after all four new fields are in place, and
    // re-initialising an instance never exposes a half-set object.
    Ref old_tensor = Ref::steal(o->tensor_data);
    o->tensor_data = dense.release();
    Ref old_jagged = Ref::steal(o->jagged_data);
    o->jagged_data = jagged.release();
    Ref old_fixed = Ref::steal(o->fixed_variables);
    o->fixed_variables = fixed_vars.release();
    Ref old_indices = Ref::steal(o->indices);
    o->indices = element_values.release();
    return 0;
}

// ---------------------------------------------------------------------------
// Methods
// ---------------------------------------------------------------------------
const char* const kGetValueNames[] = {"uuid", "subscripts", nullptr};
const kvx::Params kGetValueParams = {"get_value", kGetValueNames, 2, 2, 0};
const char* const kGetLengthNames[] = {"name", "subscripts", "axis", nullptr};
const kvx::Params kGetLengthParams = {"get_length", kGetLengthNames, 3, 3, 0};

PyObject* meth_get_value(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Exactly two positional arguments skip the generic parser. Keywords or other counts go
    // through parse_args, which reports its own argument errors.
    if (nargs == 2 && !kwnames) return iv_get_value(self, args[0], args[1]);
    PyObject* argv[2];
    if (!kvx::parse_args(kGetValueParams, args, nargs, kwnames, argv)) return nullptr;
    return iv_get_value(self, argv[0], argv[1]);
}

PyObject* meth_get_length(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (nargs == 3 && !kwnames) return iv_get_length(self, args[0], args[1], args[2]);
    PyObject* argv[3];
    if (!kvx::parse_args(kGetLengthParams, args, nargs, kwnames, argv)) return nullptr;
    return iv_get_length(self, argv[0], argv[1], argv[2]);
}

// Copying and pickling as for a plain class: a bare instance of the class
// (copyreg.__newobj__, no __init__ call), then a subclass's instance dict and
// the fields that are set, by name.
PyObject* iv_reduce(PyObject* self, PyObject*) {
    static const char* const names[] = {"tensor_data", "jagged_data", "fixed_variables", "indices"};
    KvxInstanceValuesObject* o = as_iv(self);
    PyObject* values[] = {o->tensor_data, o->jagged_data, o->fixed_variables, o->indices};
    Ref fields = Ref::steal(PyDict_New());
    if (!fields) return nullptr;
    // Unset (null) fields are left out of the state, so a restored copy has the same fields unset.
    for (int i = 0; i < 4; ++i) {
        if (values[i] && PyDict_SetItemString(fields.get(), names[i], values[i]) < 0) return nullptr;
    }
    return kvx::reduce_as_plain(self, fields.get(), true);
}

PyMethodDef iv_methods[] = {
    {"get_value", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(meth_get_value)),
     METH_FASTCALL | METH_KEYWORDS,
     "get_value($self, uuid, subscripts)\n--\n\n"
     "Value of placeholder `uuid` at `subscripts` (a tuple of integers).\n\n"
     "A dense value gives a numpy scalar (all subscripts), a sub-array (fewer)\n"
     "or the whole array (none); a jagged value gives the element reached.\n"
     "An IndexError or KeyError of the look-up is raised as SubstituteError."},
    {"get_length", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(meth_get_length)),
     METH_FASTCALL | METH_KEYWORDS,
     "get_length($self, name, subscripts, axis)\n--\n\n"
     "Length of axis `axis` of placeholder `name` read at `subscripts`.\n\n"
     "A jagged value only has a length along axis 0. An IndexError or KeyError\n"
     "of the look-up is raised as SubstituteError."},
    {"__reduce__", iv_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// T_OBJECT_EX makes reading an unset field raise AttributeError. Flags 0 leave the fields writable
// and deletable, which is why the look-ups accept non-dict mappings and null fields.
PyMemberDef iv_members[] = {
    {"tensor_data", T_OBJECT_EX, offsetof(KvxInstanceValuesObject, tensor_data), 0,
     "Dense numpy arrays keyed by placeholder name."},
    {"jagged_data", T_OBJECT_EX, offsetof(KvxInstanceValuesObject, jagged_data), 0,
     "Jagged nested lists keyed by placeholder name (the caller's own objects)."},
    {"fixed_variables", T_OBJECT_EX, offsetof(KvxInstanceValuesObject, fixed_variables), 0,
     "Fixed values keyed by decision-variable name and subscript tuple."},
    {"indices", T_OBJECT_EX, offsetof(KvxInstanceValuesObject, indices), 0,
     "Current value of every index element keyed by element name."},
    {nullptr, 0, 0, 0, nullptr},
};

// ---------------------------------------------------------------------------
// GC support
// ---------------------------------------------------------------------------
int iv_traverse(PyObject* self, visitproc visit, void* arg) {
    KvxInstanceValuesObject* o = as_iv(self);
    // Instances of a heap type hold a reference to their type, so the collector must be shown it
    // along with the four fields.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(o->tensor_data);
    Py_VISIT(o->jagged_data);
    Py_VISIT(o->fixed_variables);
    Py_VISIT(o->indices);
    return 0;
}

int iv_clear(PyObject* self) {
    KvxInstanceValuesObject* o = as_iv(self);
    // Py_CLEAR nulls each field before its release, so code run by a destructor finds the field
    // unset rather than dangling.
    Py_CLEAR(o->tensor_data);
    Py_CLEAR(o->jagged_data);
    Py_CLEAR(o->fixed_variables);
    Py_CLEAR(o->indices);
    return 0;
}

void iv_dealloc(PyObject* self) { kvx::heap_gc_dealloc(self, iv_clear); }

const char kClassDoc[] =
    "InstanceValues(instance_values, fixed_vars, ph_names, indices=None)\n--\n\n"
    "Validated instance data that every substitution reads.\n\n"
    "Attributes:\n"
    "    tensor_data (dict[str, numpy.ndarray]): dense n-dimensional arrays keyed\n"
    "        by placeholder name (0-dimensional for a scalar).\n"
    "    jagged_data (dict[str, list]): jagged nested lists keyed by placeholder\n"
    "        name, the caller's own objects.\n"
    "    fixed_variables (dict[str, dict[tuple[int, ...], float | int]]): fixed\n"
    "        values of decision variables keyed by variable name and subscript tuple.\n"
    "    indices (dict[str, int]): the current value of every index element keyed\n"
    "        by element name; changes during compilation.\n\n"
    "The constructor validates the user's input and converts it to these kinds.\n\n"
    "Args:\n"
    "    instance_values (dict): placeholder name to value (a number, a nested\n"
    "        list or an array); ragged nestings are kept as given.\n"
    "    fixed_vars (dict): decision-variable name to a map from subscript tuple\n"
    "        to fixed value; kept as the very object given.\n"
    "    ph_names (list): names of the placeholders the problem needs.\n"
    "    indices (dict | None): the element-value map to use; a new empty one\n"
    "        when None.\n\n"
    "Raises:\n"
    "    TypeError: an argument of the wrong type, or fixed_vars not of the\n"
    "        form dict[str, dict[tuple[int, ...], Union[float, int]]].\n"
    "    ValueError: a name of ph_names missing from instance_values.";

PyType_Slot iv_slots[] = {
    {Py_tp_doc, const_cast<char*>(kClassDoc)},
    {Py_tp_new, reinterpret_cast<void*>(PyType_GenericNew)},
    {Py_tp_init, reinterpret_cast<void*>(iv_init)},
    {Py_tp_dealloc, reinterpret_cast<void*>(iv_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(iv_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(iv_clear)},
    {Py_tp_methods, iv_methods},
    {Py_tp_members, iv_members},
    {0, nullptr},
};

// BASETYPE allows Python subclasses, whose instance dict iv_reduce passes on. HAVE_GC pairs with
// iv_traverse and iv_clear, since the fields can form cycles through user objects.
PyType_Spec iv_spec = {
    KVX_IV_MODULE ".InstanceValues",
    sizeof(KvxInstanceValuesObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    iv_slots,
};

// ---------------------------------------------------------------------------
// Module
// ---------------------------------------------------------------------------

// dict[str, dict[tuple[int, ...], Union[float, int]]], built by subscripting
// as the interpreter does for that expression.
Ref build_fixed_vars_form(PyObject* union_form) {
    // Union[float, int] comes first, then tuple[int, ...]. These combine into dict[tuple[int,
    // ...], number] and finally the outer dict keyed by str.
    Ref float_int = Ref::steal(PyTuple_Pack(2, (PyObject*)&PyFloat_Type, (PyObject*)&PyLong_Type));
    if (!float_int) return Ref();
    Ref number = Ref::steal(PyObject_GetItem(union_form, float_int.get()));
    if (!number) return Ref();
    Ref int_ellipsis = Ref::steal(PyTuple_Pack(2, (PyObject*)&PyLong_Type, Py_Ellipsis));
    if (!int_ellipsis) return Ref();
    Ref key = Ref::steal(PyObject_GetItem((PyObject*)&PyTuple_Type, int_ellipsis.get()));
    if (!key) return Ref();
    Ref inner_args = Ref::steal(PyTuple_Pack(2, key.get(), number.get()));
    if (!inner_args) return Ref();
    Ref inner = Ref::steal(PyObject_GetItem((PyObject*)&PyDict_Type, inner_args.get()));
    if (!inner) return Ref();
    Ref outer_args = Ref::steal(PyTuple_Pack(2, (PyObject*)&PyUnicode_Type, inner.get()));
    if (!outer_args) return Ref();
    return Ref::steal(PyObject_GetItem((PyObject*)&PyDict_Type, outer_args.get()));
}

int module_exec(PyObject* m) {
    // Everything is imported and built into locals first. The globals are written only after every
    // step has succeeded, so a failed exec leaves them unchanged.
    if (!kvx::intern_all({{&s_fixed_vars, "fixed_vars"}, {&s_shape, "shape"}})) return -1;
    Ref np_array = kvx::import_attr("numpy", "array");
    if (!np_array) return -1;
    Ref union_form = kvx::import_attr("typing", "Union");
    if (!union_form) return -1;
    Ref np_ndarray = kvx::import_attr("numpy", "ndarray");
    if (!np_ndarray) return -1;
    Ref raise_type_error = kvx::import_attr("kalvex_transpiler.utils.type_check", "raise_type_error");
    if (!raise_type_error) return -1;
    Ref substitute_error = kvx::import_attr("kalvex_transpiler.exceptions", "SubstituteError");
    if (!substitute_error) return -1;
    Ref form = build_fixed_vars_form(union_form.get());
    if (!form) return -1;
    Ref type = Ref::steal(PyType_FromModuleAndSpec(m, &iv_spec, nullptr));
    if (!type) return -1;
    // g_api is passed by address before its pointers are filled. They are set just below, once the
    // type and module entries have been added without error.
    if (!kvx::module_add(m, "InstanceValues", type.get()) ||
        !kvx::add_capsule(m, &g_api, KVX_IV_CAPSULE))
        return -1;

    kvx::set_global(g_np_array, std::move(np_array));
    kvx::set_global(g_np_ndarray, std::move(np_ndarray));
    kvx::set_global(g_raise_type_error, std::move(raise_type_error));
    kvx::set_global(g_substitute_error, std::move(substitute_error));
    kvx::set_global(g_fixed_vars_form, std::move(form));
    // The API gets a plain pointer to the type; g_type, set next, holds the reference that keeps
    // the type alive.
    g_api.type = reinterpret_cast<PyTypeObject*>(type.get());
    g_api.get_value = iv_get_value;
    g_api.get_length = iv_get_length;
    kvx::set_global(g_type, std::move(type));
    return 0;
}

}  // namespace

KVX_MODULE(instance_values,
           "Validated instance data: dense arrays, jagged lists, fixed values and\n"
           "element values, with value and length look-ups.",
           module_exec)
