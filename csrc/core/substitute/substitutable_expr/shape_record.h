// A record of what a fast path read to find out the structure of a node tree
// (the types, fields and list entries it walked, the strs and numbers at its
// leaves), so that a later call on the same tree checks those words instead
// of working its structure out again. Each module includes this header once;
// everything here has internal linkage.
//
// Nodes and lists can change (fields are writable attributes, lists are the
// caller's, `__class__` can be assigned), so nothing is assumed: `matches`
// compares every word the walk read with the value it had, in the order they
// were read. The first word is in the root, which the caller holds; every
// later word is in an object reached through words already found equal (a
// field or list entry that still points there keeps it alive), and an
// object's type is compared before any of its fields or entries are read, a
// list's size and item array before its entries. So the words read are live
// memory, and where all are equal the walk would read exactly what it read
// before. The strs and numbers whose values the walk looked at are held
// (releasing them runs nothing), so their addresses cannot be taken by other
// objects meanwhile; the nodes and lists need not be: only their words count.
// The types the walk compares against are the modules' own classes, alive for
// the process.
#pragma once

#include "core/substitute/substitutable_expr/node_support.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

namespace kvx_node {
namespace {

class ShapeRecord {
public:
    // Forgets the words and releases the leaves (strs and numbers: runs
    // nothing). The record is empty and usable again.
    void clear() {
        for (PyObject* o : held_) Py_DECREF(o);
        held_.clear();
        checks_.clear();
        words_ = 0;
        usable_ = true;
    }
    // Whether every word read is as it was (see above). False for an empty
    // or unusable record.
    bool matches() const {
        if (!usable_ || words_ == 0) return false;
        // In order, each compared before the next is read (see above); four
        // at a time, the last block filled up with words that always match.
        const Check* c = checks_.data();
        const Check* const end = c + checks_.size();
        do {
            if (now(c[0]) != c[0].want || now(c[1]) != c[1].want || now(c[2]) != c[2].want ||
                now(c[3]) != c[3].want)
                return false;
            c += 4;
        } while (c != end);
        return true;
    }
    // Whether the record holds everything the walk relied on (no leaf it
    // could not hold, no allocation failed).
    bool usable() const { return usable_; }

    // The walk's reads, recorded.
    PyTypeObject* type(PyObject* o) {
        add(&o->ob_type, (uintptr_t)Py_TYPE(o));
        return Py_TYPE(o);
    }
    PyObject* field(PyObject* node, int i) {
        PyObject*& f = slot(node, i);
        add(&f, (uintptr_t)f);
        return f;
    }
    // The size of exact list `list` (its type already read), and its item
    // array: `item` may then read its entries below that size.
    Py_ssize_t size(PyObject* list) {
        auto* l = reinterpret_cast<PyListObject*>(list);
        add(&l->ob_base.ob_size, (uintptr_t)l->ob_base.ob_size);
        add(&l->ob_item, (uintptr_t)l->ob_item);
        return l->ob_base.ob_size;
    }
    PyObject* item(PyObject* list, Py_ssize_t i) {
        PyObject** at = &reinterpret_cast<PyListObject*>(list)->ob_item[i];
        add(at, (uintptr_t)*at);
        return *at;
    }
    // A leaf whose value the walk looks at: held where releasing it runs
    // nothing (an exact str, int or float, or None); another object makes
    // the record unusable (the walk's answer stands for this call only).
    void hold(PyObject* o) {
        if (!o) return;
        if (o != Py_None && !PyUnicode_CheckExact(o) && !PyLong_CheckExact(o) &&
            !PyFloat_CheckExact(o)) {
            usable_ = false;
            return;
        }
        try {
            held_.push_back(o);
            Py_INCREF(o);
        } catch (const std::bad_alloc&) {
            usable_ = false;
        }
    }

private:
    struct Check {
        const void* at;
        uintptr_t want;
    };
    static uintptr_t now(const Check& c) {
        uintptr_t v;
        std::memcpy(&v, c.at, sizeof v);
        return v;
    }
    void add(const void* at, uintptr_t want) {
        // A word read again during the walk holds what it held (nothing runs
        // meanwhile): checked once.
        for (size_t i = 0; i < words_; ++i)
            if (checks_[i].at == at) return;
        try {
            // The words are kept in blocks of four: a new block is filled up
            // with the filler word, which the next words read take over.
            if (words_ == checks_.size()) checks_.resize(words_ + 4, Check{&kFiller, kFiller});
            checks_[words_++] = Check{at, want};
        } catch (const std::bad_alloc&) {
            usable_ = false;
        }
    }
    static constexpr uintptr_t kFiller = 0;  // a word that always holds its value
    std::vector<Check> checks_;  // the words read, then filler up to a multiple of four
    size_t words_ = 0;           // the words read
    std::vector<PyObject*> held_;  // owned
    bool usable_ = true;
};

// The same reads unrecorded, for a walk written once over either.
struct PlainWalk {
    PyTypeObject* type(PyObject* o) { return Py_TYPE(o); }
    PyObject* field(PyObject* node, int i) { return slot(node, i); }
    Py_ssize_t size(PyObject* list) { return PyList_GET_SIZE(list); }
    PyObject* item(PyObject* list, Py_ssize_t i) { return PyList_GET_ITEM(list, i); }
    void hold(PyObject*) {}
};

}  // namespace
}  // namespace kvx_node
