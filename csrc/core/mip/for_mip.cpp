// kalvex_transpiler.core.mip.for_mip: builds a mip model from a compiled
// instance (one mip variable per decision-variable entry, the linear objective
// and one named linear constraint per constraint instance) and decodes a
// solved model into a sample set.
//
// The mip library is pure Python; every call into it goes through the
// interpreter. Terms reach `mip.xsum` through a native iterator, one term at a
// time, so no list of terms is ever built.
#include "core/compile/compile_util.h"

#include <cstdio>
#include <string>
#include <vector>

namespace kvx {
namespace {

constexpr const char* kModName = "kalvex_transpiler.core.mip.for_mip";

// Bound at exec.
PyObject* g_mip_Model = nullptr;
PyObject* g_xsum = nullptr;
PyObject* g_MINIMIZE = nullptr;
PyObject* g_MAXIMIZE = nullptr;
PyObject* g_BINARY = nullptr;
PyObject* g_INTEGER = nullptr;
PyObject* g_CONTINUOUS = nullptr;
PyObject* g_OPTIMAL = nullptr;
PyObject* g_sense_MINIMIZE = nullptr;  // ProblemSense.MINIMIZE
PyObject* g_kind_EQUAL = nullptr;      // ConstraintKind.EQUAL
PyObject* g_dict_to_record = nullptr;
PyObject* g_evaluate = nullptr;
PyObject* g_Evaluation = nullptr;
PyObject* g_SampleSet = nullptr;
PyObject* g_MeasuringTime = nullptr;
PyObject* g_MIPBuilder = nullptr;
PyTypeObject* g_TermIter = nullptr;

struct MipNames {
    PyObject* coeff;
    PyObject* var_map;
    PyObject* integer_bound;
    PyObject* lower;
    PyObject* upper;
    PyObject* add_var;
    PyObject* add_const;
    PyObject* expr;
    PyObject* var_type;
    PyObject* vars;
    PyObject* num_solutions;
    PyObject* x;
    PyObject* xi;
    PyObject* compiled_form;
    PyObject* underscore;     // "_"
    PyObject* empty;          // ""
    PyObject* int_one;        // 1
    PyObject* float_zero;     // 0.0
    PyObject* kw_model;       // ("name", "sense", "solver_name")
    PyObject* kw_add_var;     // ("lb", "ub", "var_type")
    PyObject* kw_builder;     // ("compiled_form", "model")
    PyObject* kw_evaluation;  // ("objective", "constraint_violations")
    PyObject* kw_sampleset;   // ("record", "evaluation", "measuring_time")
};

MipNames M;

bool init_mip_names() {
    if (!intern_all({
            {&M.coeff, "coeff"},
            {&M.var_map, "var_map"},
            {&M.integer_bound, "integer_bound"},
            {&M.lower, "lower"},
            {&M.upper, "upper"},
            {&M.add_var, "add_var"},
            {&M.add_const, "add_const"},
            {&M.expr, "expr"},
            {&M.var_type, "var_type"},
            {&M.vars, "vars"},
            {&M.num_solutions, "num_solutions"},
            {&M.x, "x"},
            {&M.xi, "xi"},
            {&M.compiled_form, "compiled_form"},
            {&M.underscore, "_"},
            {&M.empty, ""},
        }))
        return false;
    if (!M.int_one && !(M.int_one = PyLong_FromLong(1))) return false;
    if (!M.float_zero && !(M.float_zero = PyFloat_FromDouble(0.0))) return false;
    if (!M.kw_model && !(M.kw_model = Py_BuildValue("(sss)", "name", "sense", "solver_name")))
        return false;
    if (!M.kw_add_var && !(M.kw_add_var = Py_BuildValue("(sss)", "lb", "ub", "var_type"))) return false;
    if (!M.kw_builder && !(M.kw_builder = Py_BuildValue("(ss)", "compiled_form", "model"))) return false;
    if (!M.kw_evaluation &&
        !(M.kw_evaluation = Py_BuildValue("(ss)", "objective", "constraint_violations")))
        return false;
    if (!M.kw_sampleset &&
        !(M.kw_sampleset = Py_BuildValue("(sss)", "record", "evaluation", "measuring_time")))
        return false;
    return true;
}

// ---------------------------------------------------------------------------
// Names
// ---------------------------------------------------------------------------

// The mip name of a variable entry or constraint instance: the label, "_",
// then the items of `subs` in text form joined by "_" ("x_1_2"; "x_" for the
// empty tuple). Nothing is escaped.
Ref entry_name(PyObject* label, PyObject* subs) {
    // Usual case (a text label and integer subscripts) written straight into
    // one buffer; anything else is joined from the text forms.
    Py_ssize_t len = 0;
    const char* utf8 = nullptr;
    if (PyUnicode_Check(label) && PyTuple_CheckExact(subs)) {
        utf8 = PyUnicode_AsUTF8AndSize(label, &len);
        if (!utf8) {
            // a label with lone surrogates has no UTF-8 form: the joined form serves
            if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return Ref();
            PyErr_Clear();
        }
    }
    if (utf8) {
        Py_ssize_t n = PyTuple_GET_SIZE(subs);
        std::string buf(utf8, (size_t)len);
        buf.push_back('_');
        bool plain = true;
        for (Py_ssize_t k = 0; k < n && plain; ++k) {
            PyObject* s = PyTuple_GET_ITEM(subs, k);
            int overflow = 0;
            long long v = PyLong_CheckExact(s) ? PyLong_AsLongLongAndOverflow(s, &overflow) : 0;
            plain = PyLong_CheckExact(s) && !overflow && !(v == -1 && PyErr_Occurred());
            if (!plain) break;
            if (k > 0) buf.push_back('_');
            char digits[32];
            int m = snprintf(digits, sizeof digits, "%lld", v);
            buf.append(digits, (size_t)m);
        }
        if (PyErr_Occurred()) return Ref();
        if (plain) return Ref::steal(PyUnicode_FromStringAndSize(buf.data(), (Py_ssize_t)buf.size()));
    }
    Ref seq = Ref::steal(PySequence_Fast(subs, "subscripts must be a sequence"));
    if (!seq) return Ref();
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
    Ref parts = Ref::steal(PyList_New(n > 0 ? n + 1 : 2));
    if (!parts) return Ref();
    PyList_SET_ITEM(parts.get(), 0, newref(label));
    if (n == 0) PyList_SET_ITEM(parts.get(), 1, newref(M.empty));
    for (Py_ssize_t k = 0; k < n; ++k) {
        PyObject* text = PyObject_Str(PySequence_Fast_GET_ITEM(seq.get(), k));
        if (!text) return Ref();
        PyList_SET_ITEM(parts.get(), k + 1, text);
    }
    return Ref::steal(PyUnicode_Join(M.underscore, parts.get()));
}

// Records that `name` belongs to (label, subs, index) in `owners` (name ->
// that triple). Two entries whose names coincide would be told apart by
// nothing once in the model, so the second one is refused.
bool claim_name(PyObject* owners, PyObject* name, PyObject* label, PyObject* subs, PyObject* index) {
    PyObject* prev = PyDict_GetItemWithError(owners, name);
    if (prev) {
        PyErr_Format(PyExc_ValueError,
                     "label %R with subscripts %R and label %R with subscripts %R both give the "
                     "mip variable name %R",
                     PyTuple_GET_ITEM(prev, 0), PyTuple_GET_ITEM(prev, 1), label, subs, name);
        return false;
    }
    if (PyErr_Occurred()) return false;
    Ref owner = Ref::steal(PyTuple_Pack(3, label, subs, index));
    return owner && PyDict_SetItem(owners, name, owner.get()) == 0;
}

// ---------------------------------------------------------------------------
// Terms of a polynomial, handed to xsum one at a time
// ---------------------------------------------------------------------------

// Where a polynomial sits, for the text of an error about one of its terms.
enum class Where { Expression, Objective, Constraint };

struct TermIterObject {
    PyObject_HEAD
    PyObject* coeff;     // the polynomial's coefficient map (walked with PyDict_Next)
    PyObject* items;     // iterator over coeff.items() when coeff is not a dict
    PyObject* table;     // variable index -> mip variable (a dict)
    PyObject* label;     // constraint label (Where::Constraint)
    PyObject* key;       // forall key (Where::Constraint)
    Py_ssize_t pos;
    Py_ssize_t size;
    Where where;
};

int termiter_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* o = reinterpret_cast<TermIterObject*>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(o->coeff);
    Py_VISIT(o->items);
    Py_VISIT(o->table);
    Py_VISIT(o->label);
    Py_VISIT(o->key);
    return 0;
}

int termiter_clear(PyObject* self) {
    auto* o = reinterpret_cast<TermIterObject*>(self);
    Py_CLEAR(o->coeff);
    Py_CLEAR(o->items);
    Py_CLEAR(o->table);
    Py_CLEAR(o->label);
    Py_CLEAR(o->key);
    return 0;
}

void termiter_dealloc(PyObject* self) { heap_gc_dealloc(self, termiter_clear); }

// table[index], with the interpreter's KeyError when it is missing.
PyObject* lookup_var(PyObject* table, PyObject* index) {
    PyObject* v = PyDict_GetItemWithError(table, index);
    if (v) return newref(v);
    if (PyErr_Occurred()) return nullptr;
    return PyObject_GetItem(table, index);
}

// Raises the ValueError for a term that is not linear: "<where>, the term
// <coef> * <name> * <name> (monomial <key>) is not linear: ...".
void raise_not_linear(TermIterObject* it, PyObject* key, PyObject* coef, PyObject* indices) {
    Ref where;
    switch (it->where) {
        case Where::Objective:
            where = Ref::steal(PyUnicode_FromString("In the objective"));
            break;
        case Where::Constraint:
            where = Ref::steal(PyUnicode_FromFormat("In constraint `%S` at forall key %R", it->label,
                                                    it->key));
            break;
        default:
            where = Ref::steal(PyUnicode_FromString("In the expression"));
            break;
    }
    if (!where) return;
    Ref factors = Ref::steal(PyList_New(0));
    Ref coef_text = Ref::steal(PyObject_Str(coef));
    if (!factors || !coef_text || PyList_Append(factors.get(), coef_text.get()) < 0) return;
    Py_ssize_t n = PySequence_Fast_GET_SIZE(indices);
    for (Py_ssize_t k = 0; k < n; ++k) {
        Ref var = Ref::steal(lookup_var(it->table, PySequence_Fast_GET_ITEM(indices, k)));
        if (!var) return;
        Ref name = getattr(var.get(), N.name);
        if (!name) return;
        Ref text = Ref::steal(PyObject_Str(name.get()));
        if (!text || PyList_Append(factors.get(), text.get()) < 0) return;
    }
    Ref sep = Ref::steal(PyUnicode_FromString(" * "));
    if (!sep) return;
    Ref product = Ref::steal(PyUnicode_Join(sep.get(), factors.get()));
    if (!product) return;
    PyErr_Format(PyExc_ValueError,
                 "%U, the term %U (monomial %R) is not linear: a mip model takes linear terms only",
                 where.get(), product.get(), key);
}

// The mip variable that the monomial `key` (with coefficient `coef`) stands
// for: the variable of its first index. A key of several indices is a product
// of variables; it is linear only when every index is one binary variable
// (x * x = x). Returns a new reference; null with an error set; or null
// without an error when the term is a product with coefficient zero, which
// contributes nothing and is left out.
PyObject* term_variable(TermIterObject* it, PyObject* key, PyObject* coef) {
    Ref seq;
    PyObject* first;
    Py_ssize_t n;
    if (PyTuple_Check(key)) {
        n = PyTuple_GET_SIZE(key);
        first = n > 0 ? PyTuple_GET_ITEM(key, 0) : nullptr;
    } else {
        seq = Ref::steal(PySequence_Fast(key, "a monomial key must be a sequence"));
        if (!seq) return nullptr;
        n = PySequence_Fast_GET_SIZE(seq.get());
        first = n > 0 ? PySequence_Fast_GET_ITEM(seq.get(), 0) : nullptr;
    }
    if (!first) {
        PyErr_SetString(PyExc_IndexError, "tuple index out of range");
        return nullptr;
    }
    if (n == 1) return lookup_var(it->table, first);

    Ref nonzero = Ref::steal(PyObject_RichCompare(coef, M.float_zero, Py_NE));
    if (!nonzero) return nullptr;
    int nz = PyObject_IsTrue(nonzero.get());
    if (nz <= 0) return nullptr;  // zero: left out (or the comparison's error)
    if (!seq) {
        seq = Ref::steal(PySequence_Fast(key, "a monomial key must be a sequence"));
        if (!seq) return nullptr;
    }
    bool repeated = true;
    for (Py_ssize_t k = 1; k < n && repeated; ++k) {
        int same = equals(PySequence_Fast_GET_ITEM(seq.get(), k), first);
        if (same < 0) return nullptr;
        repeated = same != 0;
    }
    if (repeated) {
        Ref var = Ref::steal(lookup_var(it->table, first));
        if (!var) return nullptr;
        Ref type = getattr(var.get(), M.var_type);
        if (!type) return nullptr;
        int binary = equals(type.get(), g_BINARY);
        if (binary < 0) return nullptr;
        if (binary) return var.release();
    }
    raise_not_linear(it, key, coef, seq.get());
    return nullptr;
}

PyObject* termiter_next(PyObject* self) {
    auto* it = reinterpret_cast<TermIterObject*>(self);
    for (;;) {
        PyObject* key;
        PyObject* coef;
        Ref item;
        Ref pair[2];
        if (it->items) {
            item = Ref::steal(PyIter_Next(it->items));
            if (!item) return nullptr;
            if (!unpack(item.get(), 2, pair)) return nullptr;
            key = pair[0].get();
            coef = pair[1].get();
        } else {
            if (!it->coeff) return nullptr;
            if (PyDict_GET_SIZE(it->coeff) != it->size) {
                PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
                return nullptr;
            }
            if (!PyDict_Next(it->coeff, &it->pos, &key, &coef)) {
                Py_CLEAR(it->coeff);
                return nullptr;
            }
            Py_INCREF(key);
            Py_INCREF(coef);
            pair[0] = Ref::steal(key);
            pair[1] = Ref::steal(coef);
        }
        Ref var = Ref::steal(term_variable(it, key, coef));
        if (!var) {
            if (PyErr_Occurred()) return nullptr;
            continue;
        }
        // coefficient on the left, as `coef * var` is written
        return PyNumber_Multiply(coef, var.get());
    }
}

PyType_Slot termiter_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(termiter_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(termiter_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(termiter_clear)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(termiter_next)},
    {0, nullptr},
};

PyType_Spec termiter_spec = {
    "kalvex_transpiler.core.mip.for_mip._TermIterator",
    sizeof(TermIterObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    termiter_slots,
};

// mip.xsum over the terms of expr.coeff (coefficient times the mip variable
// of the term's index), in the map's order. The constant is left out.
Ref expr_for_mip(PyObject* expr, PyObject* table, Where where, PyObject* label = nullptr,
                 PyObject* key = nullptr) {
    Ref coeff = getattr(expr, M.coeff);
    if (!coeff) return Ref();
    Ref items;
    if (!PyDict_Check(coeff.get())) {
        Ref view = call_method(coeff.get(), N.items);
        if (!view) return Ref();
        items = Ref::steal(PyObject_GetIter(view.get()));
        if (!items) return Ref();
    }
    auto* it = PyObject_GC_New(TermIterObject, g_TermIter);
    if (!it) return Ref();
    it->size = items ? 0 : PyDict_GET_SIZE(coeff.get());
    it->coeff = items ? nullptr : coeff.release();
    it->items = items.release();
    it->table = newref(table);
    it->label = label ? newref(label) : nullptr;
    it->key = key ? newref(key) : nullptr;
    it->pos = 0;
    it->where = where;
    PyObject_GC_Track(it);  // (the allocation took a reference to the heap type)
    Ref iter = Ref::steal(reinterpret_cast<PyObject*>(it));
    return call(g_xsum, {iter.get()});
}

// _expr_for_mip(expr, variable)
PyObject* py_expr_for_mip(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"expr", "variable", nullptr};
    static const Params params = {"_expr_for_mip", names, 2, 2, 0};
    PyObject* a[2] = {nullptr, nullptr};
    if (!parse_args(params, args, nargs, kwnames, a)) return nullptr;
    if (!check_arg_exact(a[1], &PyDict_Type, "variable")) return nullptr;
    return expr_for_mip(a[0], a[1], Where::Expression).release();
}

// 1 when the linear expression `lin` has no non-zero coefficient and the row
// `lin (op) -constant` holds by its constant alone, else 0; -1 with an error
// set. Such a row constrains nothing, and CBC's clique strengthening crashes
// the process (SIGSEGV) on a model whose rows all lack non-zero entries, so it
// is not added. A row without variables that fails still goes in: the solver
// then reports the model infeasible. Where a truth value cannot be had (an
// array constant), the row is added as any other and the solver decides.
int holds_without_variables(PyObject* lin, PyObject* constant, int op) {
    Ref terms = getattr(lin, M.expr);
    if (!terms) return -1;
    bool undecided = false;
    bool ok = for_each_item(terms.get(), [&](PyObject*, PyObject* coef) {
        Ref nz = Ref::steal(PyObject_RichCompare(coef, M.float_zero, Py_NE));
        int t = nz ? PyObject_IsTrue(nz.get()) : -1;
        if (t == 0) return true;
        if (t < 0) PyErr_Clear();
        undecided = true;
        return false;
    });
    if (undecided) return 0;
    if (!ok) return -1;
    Ref holds = Ref::steal(PyObject_RichCompare(constant, M.float_zero, op));
    int t = holds ? PyObject_IsTrue(holds.get()) : -1;
    if (t < 0) {
        PyErr_Clear();
        return 0;
    }
    return t;
}

// ---------------------------------------------------------------------------
// transpile_for_mip
// ---------------------------------------------------------------------------

// One mip variable to add: its name, bounds, type and variable index.
struct PlannedVar {
    Ref name;
    Ref lb;
    Ref ub;
    PyObject* type;  // one of the g_ type constants
    Ref index;
};

// The variables of every decision-variable entry, in the order they are
// added, with their names checked for clashes. Nothing is added yet, so a
// failure here leaves a given model untouched.
bool plan_variables(PyObject* compiled_form, PyObject* relax_list, std::vector<PlannedVar>& out) {
    Ref vm = getattr(compiled_form, M.var_map);
    if (!vm) return false;
    Ref labels = getattr(vm.get(), M.var_map);
    if (!labels) return false;
    Ref bounds = getattr(vm.get(), M.integer_bound);
    if (!bounds) return false;
    Ref owners = Ref::steal(PyDict_New());
    if (!owners) return false;
    auto add = [&](PyObject* label, PyObject* subs, PyObject* index, PyObject* lb, PyObject* ub,
                   PyObject* type) {
        Ref name = entry_name(label, subs);
        if (!name || !claim_name(owners.get(), name.get(), label, subs, index)) return false;
        out.push_back({std::move(name), Ref::borrow(lb), Ref::borrow(ub), type, Ref::borrow(index)});
        return true;
    };
    return for_each_item(labels.get(), [&](PyObject* label, PyObject* entries) {
        PyObject* type = nullptr;
        if (relax_list) {
            int relaxed = PySequence_Contains(relax_list, label);
            if (relaxed < 0) return false;
            if (relaxed) type = g_CONTINUOUS;
        }
        int is_int = PySequence_Contains(bounds.get(), label);
        if (is_int < 0) return false;
        if (is_int) {
            if (!type) type = g_INTEGER;
            Ref label_bounds = Ref::steal(PyObject_GetItem(bounds.get(), label));
            if (!label_bounds) return false;
            return for_each_item(label_bounds.get(), [&](PyObject* subs, PyObject* bound) {
                Ref index = Ref::steal(PyObject_GetItem(entries, subs));
                if (!index) return false;
                Ref lb = getattr(bound, M.lower);
                if (!lb) return false;
                Ref ub = getattr(bound, M.upper);
                return ub && add(label, subs, index.get(), lb.get(), ub.get(), type);
            });
        }
        if (!type) type = g_BINARY;
        return for_each_item(entries, [&](PyObject* subs, PyObject* index) {
            return add(label, subs, index, N.zero, M.int_one, type);
        });
    });
}

constexpr const char* kTranspileDoc =
    "transpile_for_mip(compiled_form, relax_list=None, solver_name='CBC', mip_model=None)\n"
    "--\n"
    "\n"
    "Builds a mip model from a compiled instance.\n"
    "\n"
    "Every decision-variable entry becomes a mip variable named\n"
    "`<label>_<subscripts joined by _>` (binary, or integer with its bounds;\n"
    "continuous when its label is in `relax_list`), the objective (with its\n"
    "constant) becomes the model's objective and every constraint instance a\n"
    "linear constraint named `<label>_<forall key joined by _>`. Custom\n"
    "penalties take no part.\n"
    "\n"
    "Args:\n"
    "    compiled_form (CompiledInstance): the compiled instance.\n"
    "    relax_list (list | None): labels whose variables become continuous.\n"
    "    solver_name (str): the solver of a new model.\n"
    "    mip_model (mip.Model | None): a model to fill in place instead of a\n"
    "        new one; it gets the problem's sense.\n"
    "\n"
    "Returns:\n"
    "    MIPBuilder: the compiled instance and the filled model.\n"
    "\n"
    "Raises:\n"
    "    TypeError: relax_list is not a list.\n"
    "    ValueError: two entries give the same variable name, or a term is a\n"
    "        product of variables (a mip model is linear).";

PyObject* transpile_for_mip(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"compiled_form", "relax_list", "solver_name", "mip_model",
                                        nullptr};
    static const Params params = {"transpile_for_mip", names, 4, 1, 0};
    PyObject* a[4] = {nullptr, nullptr, nullptr, nullptr};
    if (!parse_args(params, args, nargs, kwnames, a)) return nullptr;
    PyObject* compiled_form = a[0];
    PyObject* relax_list = (a[1] && a[1] != Py_None) ? a[1] : nullptr;
    if (a[1] && !check_arg_exact(a[1], &PyList_Type, "relax_list", true)) return nullptr;
    Ref default_solver;
    PyObject* solver_name = a[2];
    if (!solver_name) {
        default_solver = Ref::steal(PyUnicode_FromString("CBC"));
        if (!default_solver) return nullptr;
        solver_name = default_solver.get();
    }
    PyObject* given_model = (a[3] && a[3] != Py_None) ? a[3] : nullptr;

    std::vector<PlannedVar> planned;
    if (!plan_variables(compiled_form, relax_list, planned)) return nullptr;

    Ref problem = getattr(compiled_form, N.problem);
    if (!problem) return nullptr;
    Ref psense = getattr(problem.get(), N.sense);
    if (!psense) return nullptr;
    int minimize = equals(psense.get(), g_sense_MINIMIZE);
    if (minimize < 0) return nullptr;
    PyObject* sense = minimize ? g_MINIMIZE : g_MAXIMIZE;

    Ref model;
    if (given_model) {
        // A given model optimises in the problem's direction, whatever it had.
        model = Ref::borrow(given_model);
        if (PyObject_SetAttr(model.get(), N.sense, sense) < 0) return nullptr;
    } else {
        Ref pname = getattr(problem.get(), N.name);
        if (!pname) return nullptr;
        model = call_kw(g_mip_Model, {pname.get(), sense, solver_name}, M.kw_model);
        if (!model) return nullptr;
    }

    Ref table = Ref::steal(PyDict_New());
    if (!table) return nullptr;
    for (PlannedVar& p : planned) {
        PyObject* argv[6] = {nullptr, model.get(), p.name.get(), p.lb.get(), p.ub.get(), p.type};
        Ref var = Ref::steal(PyObject_VectorcallMethod(
            M.add_var, argv + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, M.kw_add_var));
        if (!var || PyDict_SetItem(table.get(), p.index.get(), var.get()) < 0) return nullptr;
    }
    planned.clear();

    // The objective, with its constant: the model's objective value is then
    // the problem's.
    Ref objective = getattr(compiled_form, N.objective);
    if (!objective) return nullptr;
    Ref lin = expr_for_mip(objective.get(), table.get(), Where::Objective);
    if (!lin) return nullptr;
    Ref constant = getattr(objective.get(), N.constant);
    if (!constant || !call_method(lin.get(), M.add_const, {constant.get()})) return nullptr;
    if (PyObject_SetAttr(model.get(), N.objective, lin.get()) < 0) return nullptr;

    Ref constraints = getattr(compiled_form, N.constraint);
    if (!constraints) return nullptr;
    Ref records = getattr(problem.get(), N.constraints);
    if (!records) return nullptr;
    bool ok = for_each_item(constraints.get(), [&](PyObject* label, PyObject* instances) {
        int eq = constraint_is_equality(records.get(), label, g_kind_EQUAL);
        if (eq < 0) return false;
        int op = eq ? Py_EQ : Py_LE;
        return for_each_item(instances, [&](PyObject* key, PyObject* poly) {
            Ref name = entry_name(label, key);
            if (!name) return false;
            Ref part = expr_for_mip(poly, table.get(), Where::Constraint, label, key);
            if (!part) return false;
            Ref c = getattr(poly, N.constant);
            if (!c) return false;
            int trivial = holds_without_variables(part.get(), c.get(), op);
            if (trivial < 0) return false;
            if (trivial) return true;
            Ref rhs = Ref::steal(PyNumber_Negative(c.get()));
            if (!rhs) return false;
            Ref cons = Ref::steal(PyObject_RichCompare(part.get(), rhs.get(), op));
            if (!cons) return false;
            Ref pair = Ref::steal(PyTuple_Pack(2, cons.get(), name.get()));
            if (!pair) return false;
            // `model += (constraint, name)`: the result is the model from here on
            Ref next = Ref::steal(PyNumber_InPlaceAdd(model.get(), pair.get()));
            if (!next) return false;
            model = std::move(next);
            return true;
        });
    });
    if (!ok) return nullptr;

    return call_kw(g_MIPBuilder, {compiled_form, model.get()}, M.kw_builder).release();
}

// ---------------------------------------------------------------------------
// MIPBuilder.decode_from_mip
// ---------------------------------------------------------------------------

// name -> (label, subscripts, variable index) for every entry of the variable
// map, with the names the transpilation gives.
Ref variable_names(PyObject* compiled_form) {
    Ref vm = getattr(compiled_form, M.var_map);
    if (!vm) return Ref();
    Ref labels = getattr(vm.get(), M.var_map);
    if (!labels) return Ref();
    Ref owners = Ref::steal(PyDict_New());
    if (!owners) return Ref();
    bool ok = for_each_item(labels.get(), [&](PyObject* label, PyObject* entries) {
        return for_each_item(entries, [&](PyObject* subs, PyObject* index) {
            Ref name = entry_name(label, subs);
            return name && claim_name(owners.get(), name.get(), label, subs, index);
        });
    });
    return ok ? owners : Ref();
}

// _decode(builder, status, model): the body of MIPBuilder.decode_from_mip.
PyObject* decode(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 3) {
        raise_arg_count("decode_from_mip", true, 3, 3, nargs);
        return nullptr;
    }
    PyObject* builder = args[0];
    PyObject* status = args[1];
    PyObject* model = args[2];
    Ref compiled_form = getattr(builder, M.compiled_form);
    if (!compiled_form) return nullptr;

    Ref vars = getattr(model, M.vars);
    if (!vars) return nullptr;
    Ref nsol_obj = getattr(model, M.num_solutions);
    if (!nsol_obj) return nullptr;
    Py_ssize_t nsol = PyNumber_AsSsize_t(nsol_obj.get(), PyExc_OverflowError);
    if (nsol == -1 && PyErr_Occurred()) return nullptr;

    // The model's variables that stand for an entry, with its index. A
    // variable the caller added to a model of their own has no entry.
    Ref owners = variable_names(compiled_form.get());
    if (!owners) return nullptr;
    std::vector<std::pair<Ref, Ref>> mapped;
    {
        Ref it = Ref::steal(PyObject_GetIter(vars.get()));
        if (!it) return nullptr;
        while (Ref var = Ref::steal(PyIter_Next(it.get()))) {
            Ref name = getattr(var.get(), N.name);
            if (!name) return nullptr;
            PyObject* owner = PyDict_GetItemWithError(owners.get(), name.get());
            if (!owner) {
                if (PyErr_Occurred()) return nullptr;
                continue;
            }
            mapped.emplace_back(std::move(var), Ref::borrow(PyTuple_GET_ITEM(owner, 2)));
        }
        if (PyErr_Occurred()) return nullptr;
    }

    Ref samples = Ref::steal(PyList_New(0));
    if (!samples) return nullptr;
    for (Py_ssize_t i = 0; i < nsol; ++i) {
        Ref sample = Ref::steal(PyDict_New());
        if (!sample || PyList_Append(samples.get(), sample.get()) < 0) return nullptr;
        Ref pos;
        if (nsol != 1) {
            pos = Ref::steal(PyLong_FromSsize_t(i));
            if (!pos) return nullptr;
        }
        for (auto& [var, index] : mapped) {
            // with one solution its value is `x`; else the i-th of the pool
            Ref value = nsol == 1 ? getattr(var.get(), M.x) : call_method(var.get(), M.xi, {pos.get()});
            if (!value || PyDict_SetItem(sample.get(), index.get(), value.get()) < 0) return nullptr;
        }
    }

    Ref record = call(g_dict_to_record, {samples.get(), compiled_form.get()});
    if (!record) return nullptr;
    Ref evaluation = call(g_evaluate, {samples.get(), compiled_form.get()});
    if (!evaluation) return nullptr;
    int optimal = equals(status, g_OPTIMAL);
    if (optimal < 0) return nullptr;
    if (optimal) {
        // Proven optimal: the solutions are feasible, and each gets a zero
        // violation per constraint label. The objective values are the
        // evaluated ones on both paths (the solver's own may carry the
        // minimisation sign).
        Ref objective = getattr(evaluation.get(), N.objective);
        if (!objective) return nullptr;
        Ref constraints = getattr(compiled_form.get(), N.constraint);
        if (!constraints) return nullptr;
        Ref zeros = Ref::steal(PyDict_New());
        if (!zeros) return nullptr;
        Ref it = Ref::steal(PyObject_GetIter(constraints.get()));
        if (!it) return nullptr;
        while (Ref label = Ref::steal(PyIter_Next(it.get()))) {
            Ref list = Ref::steal(PyList_New(nsol));
            if (!list) return nullptr;
            for (Py_ssize_t i = 0; i < nsol; ++i) PyList_SET_ITEM(list.get(), i, newref(M.float_zero));
            if (PyDict_SetItem(zeros.get(), label.get(), list.get()) < 0) return nullptr;
        }
        if (PyErr_Occurred()) return nullptr;
        evaluation = call_kw(g_Evaluation, {objective.get(), zeros.get()}, M.kw_evaluation);
        if (!evaluation) return nullptr;
    }
    Ref measuring = call(g_MeasuringTime);
    if (!measuring) return nullptr;
    return call_kw(g_SampleSet, {record.get(), evaluation.get(), measuring.get()}, M.kw_sampleset)
        .release();
}

PyMethodDef decode_def = {"_decode", KVX_FASTCALL(decode), METH_FASTCALL, nullptr};

// The methods are Python functions so that they bind to builders and have
// the interpreter's own call checks; decoding is done by `_decode`.
constexpr const char* kMethodsShim =
    "def make_methods(decode):\n"
    "    def get_model(self):\n"
    "        \"\"\"Returns the filled mip model: the very object the builder holds.\"\"\"\n"
    "        return self.model\n"
    "    def decode_from_mip(self, status, model):\n"
    "        \"\"\"Decodes a solved mip model into a sample set.\n"
    "\n"
    "        Args:\n"
    "            status (mip.OptimizationStatus): the optimization status the\n"
    "                solver returned.\n"
    "            model (mip.Model): the solved mip model.\n"
    "\n"
    "        Returns:\n"
    "            kvx.SampleSet: one sample per solution of the model, with the\n"
    "                evaluated objective values; with status OPTIMAL every\n"
    "                constraint label has a zero violation per sample, otherwise\n"
    "                the violations are evaluated.\n"
    "        \"\"\"\n"
    "        return decode(self, status, model)\n"
    "    get_model.__qualname__ = 'MIPBuilder.get_model'\n"
    "    decode_from_mip.__qualname__ = 'MIPBuilder.decode_from_mip'\n"
    "    return get_model, decode_from_mip\n";

constexpr const char* kBuilderDoc =
    "A mip model built from a compiled instance.\n"
    "\n"
    "Fields:\n"
    "    compiled_form: the CompiledInstance the model was built from.\n"
    "    model: the filled mip.Model.\n"
    "\n"
    "`get_model()` returns the model; `decode_from_mip(status, model)` decodes\n"
    "the solved model into a sample set.";

Ref make_builder_class() {
    Ref decode_fn = Ref::steal(PyCFunction_NewEx(&decode_def, nullptr, nullptr));
    if (!decode_fn) return Ref();
    Ref shim = exec_python(kMethodsShim, kModName);
    if (!shim) return Ref();
    PyObject* make_methods = PyDict_GetItemString(shim.get(), "make_methods");
    if (!make_methods) {
        PyErr_SetString(PyExc_RuntimeError, "for_mip: methods shim missing");
        return Ref();
    }
    Ref methods = Ref::steal(PyObject_CallOneArg(make_methods, decode_fn.get()));
    if (!methods) return Ref();
    Ref ns = Ref::steal(PyDict_New());
    Ref doc = Ref::steal(PyUnicode_FromString(kBuilderDoc));
    if (!ns || !doc || PyDict_SetItemString(ns.get(), "__doc__", doc.get()) < 0 ||
        PyDict_SetItemString(ns.get(), "get_model", PyTuple_GET_ITEM(methods.get(), 0)) < 0 ||
        PyDict_SetItemString(ns.get(), "decode_from_mip", PyTuple_GET_ITEM(methods.get(), 1)) < 0)
        return Ref();
    return make_dataclass("MIPBuilder", kModName, {"compiled_form", "model"}, ns.get(), nullptr);
}

PyMethodDef module_methods[] = {
    {"transpile_for_mip", KVX_FASTCALL(transpile_for_mip),
     METH_FASTCALL | METH_KEYWORDS, kTranspileDoc},
    {"_expr_for_mip", KVX_FASTCALL(py_expr_for_mip), METH_FASTCALL | METH_KEYWORDS,
     "_expr_for_mip(expr, variable)\n--\n\n"
     "The linear mip expression of a polynomial's terms (its constant left out):\n"
     "mip.xsum of coefficient times the mip variable `variable[index]`."},
    {nullptr, nullptr, 0, nullptr},
};

// Reads `attr` of `obj` into the global `slot`.
bool keep_attr(PyObject*& slot, PyObject* obj, const char* attr) {
    Ref v = Ref::steal(PyObject_GetAttrString(obj, attr));
    if (!v) return false;
    set_global(slot, std::move(v));
    return true;
}

int exec_module(PyObject* m) {
    if (!init_names() || !init_mip_names()) return -1;
    if (!bind_module(m, "typing", "typing")) return -1;
    if (!bind_attr(m, "dataclasses", "dataclass")) return -1;
    Ref mip = bind_module(m, "mip", "mip");
    if (!mip) return -1;
    Ref kvx_mod = bind_module(m, "kalvex", "kvx");
    if (!kvx_mod) return -1;
    if (!bind_attr(m, "kalvex_transpiler.core", "CompiledInstance")) return -1;
    if (!bind_attr(m, "kalvex_transpiler.core.substitute", "SubstitutedExpression")) return -1;
    Ref d2r = bind_attr(m, "kalvex_transpiler.core.decode.decode", "dict_to_record");
    if (!d2r) return -1;
    Ref evaluate = bind_attr(m, "kalvex_transpiler.core.decode.evaluate", "evaluate");
    if (!evaluate) return -1;
    Ref problem_sense = bind_attr(m, "kalvex_transpiler.core.compile.convert_to_substitutable",
                                  "ProblemSense");
    if (!problem_sense) return -1;
    Ref subs_expr = bind_attr(m, "kalvex_transpiler.core.substitute", "substitutable_expr", "subs_expr");
    if (!subs_expr) return -1;

    set_global(g_dict_to_record, std::move(d2r));
    set_global(g_evaluate, std::move(evaluate));
    if (!keep_attr(g_mip_Model, mip.get(), "Model") || !keep_attr(g_xsum, mip.get(), "xsum") ||
        !keep_attr(g_MINIMIZE, mip.get(), "MINIMIZE") || !keep_attr(g_MAXIMIZE, mip.get(), "MAXIMIZE") ||
        !keep_attr(g_BINARY, mip.get(), "BINARY") || !keep_attr(g_INTEGER, mip.get(), "INTEGER") ||
        !keep_attr(g_CONTINUOUS, mip.get(), "CONTINUOUS") ||
        !keep_attr(g_Evaluation, kvx_mod.get(), "Evaluation") ||
        !keep_attr(g_SampleSet, kvx_mod.get(), "SampleSet") ||
        !keep_attr(g_MeasuringTime, kvx_mod.get(), "MeasuringTime") ||
        !keep_attr(g_sense_MINIMIZE, problem_sense.get(), "MINIMIZE"))
        return -1;
    Ref status_cls = Ref::steal(PyObject_GetAttrString(mip.get(), "OptimizationStatus"));
    if (!status_cls || !keep_attr(g_OPTIMAL, status_cls.get(), "OPTIMAL")) return -1;
    Ref kind_cls = Ref::steal(PyObject_GetAttrString(subs_expr.get(), "ConstraintKind"));
    if (!kind_cls || !keep_attr(g_kind_EQUAL, kind_cls.get(), "EQUAL")) return -1;

    Ref iter_type = Ref::steal(PyType_FromModuleAndSpec(m, &termiter_spec, nullptr));
    if (!iter_type) return -1;
    PyObject* old_iter = reinterpret_cast<PyObject*>(g_TermIter);
    g_TermIter = reinterpret_cast<PyTypeObject*>(iter_type.release());
    Py_XDECREF(old_iter);

    Ref builder = make_builder_class();
    if (!builder || !module_add(m, "MIPBuilder", builder.get())) return -1;
    set_global(g_MIPBuilder, std::move(builder));
    if (PyModule_AddFunctions(m, module_methods) < 0) return -1;
    return 0;
}

}  // namespace
}  // namespace kvx

KVX_MODULE(for_mip, "The mip bridge: mip models from compiled instances, and their decoding.",
           kvx::exec_module)
