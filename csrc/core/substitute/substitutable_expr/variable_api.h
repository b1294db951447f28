// C API of kalvex_transpiler.core.substitute.substitutable_expr.variable,
// published as the capsule `_C_API` of that module: the value of a leaf
// without the polynomial its substitution would build, for the operators that
// combine leaves natively.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "core/substitute/substitutable_expr/conditions_api.h"

#define KVX_VAR_MODULE "kalvex_transpiler.core.substitute.substitutable_expr.variable"
#define KVX_VAR_CAPSULE "kalvex_transpiler.core.substitute.substitutable_expr.variable._C_API"
#define KVX_VAR_API_VERSION 12

// One step of a computed subscript noted by leaf_plan, in postfix order: an
// element's value or a constant pushed, or the last two values combined.
struct KvxSubscriptStep {
    enum Op : int { kElement = 0, kConstant, kAdd, kMul, kMod } op;
    // kConstant: the value is a float's (integral within 2^53); kAdd, kMul,
    // kMod: a side is such a float, so the result is one too and must stay
    // within 2^53
    bool flt;
    union {
        PyObject* name;  // kElement: the element's name (held by its node)
        long value;      // kConstant
    };
};

// Where leaf_value finds a leaf's value, as leaf_plan found it (the leaf's
// nodes, its variable and the data read through them), for planned_leaf to
// read again without walking them. Every pointer is borrowed: the plan holds
// only while no Python code has run since leaf_plan made it (see
// kvx_quiet_since in substituted_form_api.h), during which nothing but the
// element values bound by folds changes anything it names.
struct KvxLeafPlan {
    static constexpr int kMax = 4;  // the longest subscripts planned
    static constexpr int kSteps = 12;  // the steps of one leaf's computed subscripts
    enum Kind : int { kNone = 0, kNumber, kDense, kBinary } kind = kNone;
    int n = 0;                      // the subscripts
    PyObject* value = nullptr;      // kNumber: its value; kDense: the array; kBinary: the label
    // The element read for subscript i (its name, held by its node), or null
    // for another subscript (kBinary: see rows).
    PyObject* names[kMax];
    union {
        struct {  // kDense: the array's fields
            const char* data;
            Py_ssize_t dims[kMax];
            Py_ssize_t strides[kMax];
            bool is_float;
        } dense;
        struct {  // kBinary: subscript i an entry rows[i][e0][e1] of jagged data
            PyObject* rows[kMax];   // (null: the subscript node is computed, see nodes)
            PyObject* at[kMax][2];  // the names of e0, e1 (the second null for one)
            PyObject* nodes[kMax];  // the subscript node, computed at every read
            // (with rows[i] null) subscript i as steps[from[i]] to
            // steps[to[i]] computes it, where its shape was noted (from[i] <
            // to[i]); else nodes[i] is computed
            unsigned char from[kMax], to[kMax];
            KvxSubscriptStep steps[kSteps];
        } binary;
    };
    // kBinary: the stamp of the registry cache's last answer through the
    // plan (see cached_index_since), 0 before the first
    uint64_t stamp = 0;
    KvxLeafPlan() {}
};

struct KvxVariableAPI {
    int version;
    PyTypeObject* subscript_type;  // Subscript (borrowed)
    // For an exact Number, or an exact Subscript of an exact Placeholder or
    // DecisionVariable: what its substitution stands for, with every effect
    // it has and in the same order, but without building the polynomial.
    // Returns 1 with *constant (the polynomial's constant; its coeff would be
    // empty and its order 0) or *index (the registered index; the polynomial
    // would be {(index,): 1}, constant 0, order 1) set as a new reference; 0
    // when the node is none of these (decided before anything is evaluated:
    // nothing done, no error); -1 with the error the node's hook raises (the
    // node's `substitute` then chains it as usual). After -1 the effects have
    // happened: the error is the result, never a reason to substitute again.
    int (*leaf_value)(PyObject* node, PyObject* var_map, PyObject* instance_values,
                      PyObject** constant, PyObject** index);
    // indices[name] = value for an exact dict `indices` (PyDict_SetItem), as
    // a fold binds its element; the leaves' kept element reads follow it.
    // 0, or -1 with an error set.
    int (*bind_element)(PyObject* indices, PyObject* name, PyObject* value);
    // For an exact Element whose `get_index_values` is the class's own and
    // not shadowed by its instance: int(start) and int(end) of its
    // substituted bounds (new references in *start, *end; 1), with every
    // effect and error of element.get_index_values(var_map, instance_values)
    // up to the range it builds of them; 0 when declined before anything is
    // evaluated (nothing done, no error); -1 with the method's error. 2
    // instead of 1, with *first and *last set and no int made, where both
    // bounds were read as C longs within half a long's span either way.
    // `levels` (or null) as for the conditions' `truth`: the caller's record
    // for the recursion levels of its calls from one C frame at one depth.
    int (*index_bounds)(PyObject* element, PyObject* var_map, PyObject* instance_values,
                        PyObject** start, PyObject** end, long* first, long* last,
                        KvxTruthLevels* levels);
    // indices[name] for an exact dict `indices` and an exact str `name`, as
    // PyDict_GetItemWithError gives it (borrowed, or null), through the kept
    // element reads that bind_element keeps valid.
    PyObject* (*element_lookup)(PyObject* indices, PyObject* name);
    // Whether the values of `element` are the positions of a row of jagged
    // data picked by another element, read by index_bounds without effects
    // wherever that row is an exact list: an exact Element that index_bounds
    // takes, whose start is an exact Number holding an exact int or float
    // whose int is *start >= 0, and whose end is an exact ArrayLength of the
    // exact int axis 0 of an exact Subscript of an exact Placeholder with
    // jagged data (*rows, borrowed from instance_values' dict) by one exact
    // Element named `outer` (an exact str, not the element's own name). Its
    // values while `outer` is bound to the exact int r are then
    // range(*start, len(rows[r])) wherever rows is an exact list and rows[r]
    // (0 <= r < len(rows)) an exact list. *name is the element's name and
    // *data the Placeholder's name under which *rows were found (both
    // borrowed, held by the nodes). 1 when so; 0 otherwise (nothing done, no
    // error).
    int (*row_bounds)(PyObject* element, PyObject* instance_values, PyObject* outer,
                      PyObject** rows, long* start, PyObject** name, PyObject** data);
    // getattr(element, "name") for any object: a new reference, or null
    // with the error; an exact Element whose attribute is still its class's
    // own field gives the field without the look-up.
    PyObject* (*element_name)(PyObject* element);
    // Where leaf_value reads `node` in place without effects, as it is now
    // (a Number; an entry of dense data by elements; a binary entry by
    // elements and entries of jagged data, told by the registry's cache):
    // that, into *plan (1); 0 otherwise (plan->kind kNone). Nothing done, no
    // error, no Python code run (but for the operator classes' first read,
    // plain attribute reads of loaded modules, as the leaf's own read makes).
    int (*leaf_plan)(PyObject* node, PyObject* var_map, PyObject* instance_values,
                     KvxLeafPlan* plan);
    // leaf_value of the leaf `plan` was made for, read through the plan: 1
    // with *constant or *index set as leaf_value sets it (2 instead where a
    // binary entry not registered yet was registered, as leaf_value registers
    // it, which may run Python code); 0 with nothing done and no error where
    // the read in place declines (leaf_value then reads the leaf); -1 with
    // the error of the registration. Only while no Python code has run since
    // the plan was made, with the same var_map and instance values.
    int (*planned_leaf)(KvxLeafPlan* plan, PyObject* var_map, PyObject* instance_values,
                        PyObject** constant, PyObject** index);
    // bind_element where the map may hold that very value under `name`
    // already (a fold's first value after a pass over rows that bound the
    // same element): an exact int found there through the kept reads is not
    // stored again, which changes nothing (the same dict version and entry).
    int (*rebind_element)(PyObject* indices, PyObject* name, PyObject* value);
    // Where getattr(element, "name") reads the element's own field (as
    // element_name finds it): that field (borrowed, held by the node), else
    // null (no error).
    PyObject* (*element_name_field)(PyObject* element);
};
