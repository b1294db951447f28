// C API of kalvex_transpiler.core.substitute.substitutable_expr.conditions,
// published as the capsule `_C_API` of that module: the truth of a condition
// without the objects its substitution makes, for the loops that test a
// condition at every value of an element.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#define KVX_COND_MODULE "kalvex_transpiler.core.substitute.substitutable_expr.conditions"
#define KVX_COND_CAPSULE "kalvex_transpiler.core.substitute.substitutable_expr.conditions._C_API"
#define KVX_COND_API_VERSION 8

// Whether the recursion levels the general path would enter were there at a
// call of `truth`: a loop that calls it again from the same C frame at the
// same depth gets the same answer while the recursion limit is the same.
struct KvxTruthLevels {
    int limit = 0;   // Py_GetRecursionLimit() when asked
    int levels = 0;  // the levels asked for
    int ok = -1;     // the answer (-1: not asked yet)
    // Whether it answered that `asked` levels were there, under the
    // recursion limit in force now.
    bool holds_for(int asked) const {
        return ok == 1 && levels == asked && limit == Py_GetRecursionLimit();
    }
};

// A comparison of two sides, each an exact int known beforehand or the
// value of the outer or the inner element of a row join (see row_join).
struct KvxJoinSide {
    enum Kind { kValue, kOuter, kInner } kind;
    long value;  // kValue only
};
struct KvxJoinTerm {
    int op;  // Py_EQ, Py_NE, Py_LT or Py_LE
    KvxJoinSide side[2];
};
struct KvxRowJoin {
    static constexpr int kMaxTerms = 4;
    PyObject* rows;   // the jagged data R (borrowed from the instance values' dict)
    long start;       // the inner element's first position (see row_bounds)
    PyObject* inner;  // the inner element's name (borrowed, held by its node)
    long key;         // e
    int nterms;       // the terms before R[outer, inner] == e
    KvxJoinTerm terms[kMaxTerms];
    // Where no term follows the equality: the recursion levels `truth` asks
    // its `levels` record for at a pair where every term is known true (so
    // a caller whose record answered for them under the same limit knows
    // truth's answer, 1); else 0.
    int known_levels;
};

// The levels row_join asks its `levels` record for (a caller that keeps the
// answer of that record can tell the levels are there from it).
constexpr int kKvxRowJoinLevels = 12;

struct KvxConditionAPI {
    int version;
    // bool(condition.substitute(var_map, instance_values)) as substituting it
    // through the node C API finds it, for an exact comparison, or an exact
    // AND / OR of exact comparisons, whose sides are read directly and
    // compared in C (nothing is done that the general path would observe
    // otherwise): 1 or 0. -1, with nothing done and no error set, anywhere
    // else (another condition, a side or value the shortcut does not read,
    // not all the recursion levels of the general path there): the caller
    // then substitutes the condition. `name` and `value` (borrowed, or both
    // null) are the element and the value the caller has just stored in the
    // instance values' indices: a read of that element takes the value
    // without looking it up again. `before` (or null) is the version the
    // indices dict had just before that store, where the store ran nothing
    // else (the value replaced was a plain int): element values read at that
    // version by the previous call are then taken without looking them up.
    // `levels` (or null) is the caller's record for the recursion levels: the
    // caller keeps one for the calls of one loop, made from one C frame at
    // one depth. `known` leading terms of an AND (1: the comparison itself)
    // are true: `false_throughout` found so at this very value, and nothing
    // ran since; they are not read again.
    int (*truth)(PyObject* condition, PyObject* instance_values, PyObject* name, PyObject* value,
                 const uint64_t* before, KvxTruthLevels* levels, int known);
    // Whether `condition` is false whatever value the element `name` (an
    // exact str) is bound to, as long as nothing else changes: it is an
    // exact comparison, or an exact AND of them, whose leading terms that
    // read no element of that name are read directly as `truth` reads them,
    // and one of them is false, so the general path rejects every value at
    // that term without reaching the terms after it. 1 when so; 0 otherwise
    // (nothing observable done, no error set), with *known the number of
    // leading terms found true. `levels` as for `truth`.
    int (*false_throughout)(PyObject* condition, PyObject* instance_values, PyObject* name,
                            KvxTruthLevels* levels, int* known);
    // Whether `element` ranges over the positions of row R[outer] (see
    // row_bounds in variable_api.h: out->rows, out->start, and its name
    // `inner` in out->inner, read first), and `condition`, tested at a pair
    // of values of the elements `outer` and `inner` (exact strs, both bound
    // to exact ints), rejects the pair with nothing done and no error
    // wherever R[outer][inner] is an exact int other than e, or one of
    // out->terms is false: it is an exact AND whose terms up to one of the
    // form R[outer, inner] == e
    // (either side) are exact comparisons of exact Numbers and exact
    // Elements, each holding or bound to an int (or a float or numpy scalar
    // equal to one) or named `outer` or `inner` (out->terms, read now); R is
    // jagged data read through exact lists (out->rows), and e, which reads
    // neither element, is read now: an exact int entry equals it exactly
    // where it equals out->key. The general path then stops at one of those
    // terms, each read directly with no effect, while R, its rows and the
    // other elements' bindings stay as they are now. The recursion levels
    // that a fold's run over `inner` enters for such a pair must be there
    // (`levels` as for `truth`). 1 when so; 0 otherwise (nothing observable
    // done, no error set). The R the condition reads is the element's: one
    // read of the data stands for both.
    int (*row_join)(PyObject* condition, PyObject* element, PyObject* instance_values,
                    PyObject* outer, KvxTruthLevels* levels, KvxRowJoin* out);
};
