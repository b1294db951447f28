// kalvex_transpiler.core.decode.evaluate: the values of a compiled instance's
// polynomials at solution samples.
//
// The polynomials are flattened once per call into arrays of coefficients and
// variable slots; every sample is then read once into a dense vector of
// doubles and each polynomial is summed over it in double precision. Samples
// are taken a block at a time, side by side in the vector, so that each term
// is read once per block and its products are formed for every sample of the
// block together; each sample's sum is still formed term by term in order.
//
// A sample is a map from variable index to value read through
// `get(index, 0.0)`, as dict_to_record reads it: an exact dict directly, any
// other object (a dict subclass, a Mapping, a solver's sample view) through
// its `get`. An absent index counts as 0; indices that no polynomial uses are
// never looked at. A value must convert to float.
//
// A polynomial's value is its constant plus the sum of its terms. With a real
// number as the constant (int, float, numpy integer or floating scalar,
// Fraction) it is a float. Any other constant (an array, from a placeholder
// read with fewer subscripts than its dimensions; a complex number) is kept
// and added to the sum as a numpy float64 by the interpreter: an array gives
// an array of at least double precision, a complex number a complex value.
// Coefficients must be real numbers.
#include "core/decode/decode_util.h"
#include "core/decode/evaluate_api.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

namespace kvx {
namespace {

const KvxSubsExprAPI* g_subs = nullptr;
PyObject* g_equal = nullptr;     // ConstraintKind.EQUAL
PyObject* g_real = nullptr;      // numbers.Real
PyObject* g_float64 = nullptr;   // numpy.float64
PyObject* g_maximum = nullptr;   // numpy.maximum
PyObject* g_generic = nullptr;   // numpy.generic

struct GlobalNames {
    PyObject* evaluation;  // "Evaluation"
    PyObject* coeff;
    PyObject* kw_evaluation;  // ("energy", "objective", "constraint_violations")
};
GlobalNames G;

// When the current error is a TypeError, prefixes its message with the text
// that `prefix` makes (a new str), so that a bad number names where it sits.
template <class Prefix>
void name_bad_number(Prefix&& prefix) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
    Ref caught = fetch_error();
    Ref text = prefix();
    if (!text) return;
    restore_error(std::move(caught));
    wrap_error(PyExc_TypeError, text.get(), true);
}

inline Ref constant_text() { return Ref::steal(PyUnicode_FromString("constant of a polynomial: ")); }

// float(value) for a number of a sample or a coefficient; -1.0 with an error
// set is told apart by PyErr_Occurred.
inline double as_double(PyObject* v) {
    if (PyFloat_CheckExact(v)) return PyFloat_AS_DOUBLE(v);
    if (PyLong_Check(v)) return PyLong_AsDouble(v);
    return PyFloat_AsDouble(v);
}

// The flattened polynomials of one call.
class Program {
public:
    struct Poly {
        size_t t0, t1;       // its terms
        double constant;     // the constant, unless `generic` is set
        Ref generic;         // a constant that is not a real number
    };

    std::vector<Poly> polys;

    // Appends the polynomial `poly`. False with an error set.
    bool add(PyObject* poly) {
        Ref coeff, constant;
        if (Py_TYPE(poly) == g_subs->type && ((KvxSubsExprObject*)poly)->coeff &&
            ((KvxSubsExprObject*)poly)->constant) {
            coeff = Ref::borrow(((KvxSubsExprObject*)poly)->coeff);
            constant = Ref::borrow(((KvxSubsExprObject*)poly)->constant);
        } else {
            coeff = getattr(poly, G.coeff);
            if (!coeff) return false;
            constant = getattr(poly, N.constant);
            if (!constant) return false;
        }
        Poly p{coef_.size(), 0, 0.0, Ref()};
        if (!read_constant(constant.get(), &p)) return false;
        if (PyDict_CheckExact(coeff.get())) {
            PyObject *key, *value;
            Py_ssize_t pos = 0;
            while (PyDict_Next(coeff.get(), &pos, &key, &value)) {
                // Converting a number may run code that changes the map.
                Ref k = Ref::borrow(key), v = Ref::borrow(value);
                if (!add_term(k.get(), v.get())) return false;
            }
        } else if (!for_each_item(coeff.get(), [&](PyObject* k, PyObject* v) { return add_term(k, v); })) {
            return false;
        }
        p.t1 = coef_.size();
        polys.push_back(std::move(p));
        return true;
    }

    // Gives every variable index its place in the dense vector. Call once,
    // after the last `add`; `one_lane` for a program that reads one sample
    // at a time. False with an error set.
    bool finish(bool one_lane = false) {
        start_.push_back(raw_.size());
        long long lo = 0, hi = -1;
        if (!raw_.empty()) {
            auto mm = std::minmax_element(raw_.begin(), raw_.end());
            lo = *mm.first;
            hi = *mm.second;
        }
        std::vector<long long> used;
        slots_.resize(raw_.size());
        if (lo >= 0 && hi < (long long)std::max<size_t>(size_t(1) << 20, 4 * raw_.size()) &&
            hi < (long long)UINT32_MAX) {
            // The vector spans the indices themselves.
            std::vector<char> seen(size_t(hi + 1), 0);
            for (size_t k = 0; k < raw_.size(); ++k) {
                seen[raw_[k]] = 1;
                slots_[k] = (uint32_t)raw_[k];
            }
            for (long long i = 0; i <= hi; ++i)
                if (seen[i]) used.push_back(i);
            size_ = size_t(hi + 1);
            for (long long i : used) slot_of_used_.push_back((uint32_t)i);
        } else {
            // Far-apart or negative indices: the vector spans the distinct ones.
            used = raw_;
            std::sort(used.begin(), used.end());
            used.erase(std::unique(used.begin(), used.end()), used.end());
            for (size_t k = 0; k < raw_.size(); ++k)
                slots_[k] = (uint32_t)(std::lower_bound(used.begin(), used.end(), raw_[k]) - used.begin());
            size_ = used.size();
            for (size_t i = 0; i < used.size(); ++i) slot_of_used_.push_back((uint32_t)i);
        }
        raw_.clear();
        raw_.shrink_to_fit();
        for (long long i : used) {
            Ref obj = Ref::steal(PyLong_FromLongLong(i));
            if (!obj) return false;
            index_objs_.push_back(std::move(obj));
        }
        // Side by side while the block stays small (128 MiB at most).
        lanes_ = !one_lane && size_ <= (size_t(1) << 20) ? kBlock : 1;
        x_.assign(size_ * lanes_, 0.0);
        return true;
    }

    // Makes room for up to `n` blocks of samples read before their sums are
    // formed (places 0 .. blocks * lanes - 1), as many as fit in 128 MiB.
    // Returns how many.
    size_t set_blocks(size_t n) {
        size_t per_block = std::max<size_t>(size_ * lanes_, 1);
        size_t fit = (size_t(128) << 20) / sizeof(double) / per_block;
        blocks_ = std::max<size_t>(1, std::min(n, fit));
        x_.assign(blocks_ * size_ * lanes_, 0.0);
        return blocks_;
    }

    // Occurrences of variables and terms: the work of one block's sums.
    size_t work() const { return slots_.size() + coef_.size(); }

    // Samples read side by side: at most kBlock.
    static constexpr size_t kBlock = 16;
    size_t lanes() const { return lanes_; }

    // Reads `sample` into place `lane` of the dense vector. False with an error set.
    bool read(PyObject* sample, size_t lane) {
        return read_with(lane, [&](size_t u) { return sample_get(sample, index_objs_[u].get()); });
    }

    // Where each variable index read sits in the rows of `dense` (-1: in no
    // row). False with an error set.
    bool dense_slots(const KvxDenseSamples* dense, std::vector<Py_ssize_t>& out) const {
        out.clear();
        for (const Ref& index : index_objs_) {
            PyObject* slot = PyDict_GetItemWithError(dense->slots, index.get());
            if (!slot && PyErr_Occurred()) return false;
            out.push_back(slot ? PyLong_AsSsize_t(slot) : -1);
        }
        return true;
    }

    // Reads row `row` of `dense` (whose slots `dense_slots` gave) into place
    // `lane`, as `read` reads the sample the row holds. False with an error set.
    bool read_dense(const KvxDenseSamples* dense, const std::vector<Py_ssize_t>& slots, Py_ssize_t row,
                    size_t lane) {
        PyObject* const* cells = dense->cells + row * dense->width;
        double* xb = place(lane);
        for (size_t u = 0; u < index_objs_.size(); ++u) {
            PyObject* v = slots[u] < 0 ? nullptr : cells[slots[u]];
            if (!v) v = D.float_zero;
            double d;
            if (PyFloat_CheckExact(v)) {
                d = PyFloat_AS_DOUBLE(v);
            } else if (!known_.get(v, &d)) {
                d = as_double(v);
                if (d == -1.0 && PyErr_Occurred()) {
                    PyObject* index = index_objs_[u].get();
                    name_bad_number([&] { return Ref::steal(PyUnicode_FromFormat("value of variable index %S: ", index)); });
                    return false;
                }
                known_.put(v, d);
            }
            xb[size_t(slot_of_used_[u]) * lanes_] = d;
        }
        return true;
    }

    // Sums of the terms of polynomial `i` at the samples of every place of
    // block `block`: out[lane], each formed as coefficient times the
    // variables in order, added term by term. Touches no Python object.
    void terms(size_t i, double* out, size_t block = 0) const {
        const double* x = x_.data() + block * size_ * lanes_;
        if (lanes_ == kBlock)
            terms_of<kBlock>(i, out, x);
        else
            terms_of<1>(i, out, x);
    }

    bool has_generic() const {
        for (const Poly& p : polys)
            if (p.generic) return true;
        return false;
    }

    // The value of polynomial `i`, whose terms sum to `s`. Null with an
    // error set.
    Ref value(size_t i, double s) const {
        const Poly& p = polys[i];
        if (!p.generic) return Ref::steal(PyFloat_FromDouble(p.constant + s));
        Ref f = Ref::steal(PyFloat_FromDouble(s));
        if (!f) return Ref();
        Ref f64 = call(g_float64, {f.get()});
        if (!f64) return Ref();
        Ref v = Ref::steal(PyNumber_Add(p.generic.get(), f64.get()));
        if (!v) name_bad_number(constant_text);
        return v;
    }

private:
    bool read_constant(PyObject* c, Poly* p) {
        if (!PyFloat_Check(c) && !PyLong_Check(c)) {
            int real = PyObject_IsInstance(c, g_real);
            if (real < 0) return false;
            if (!real) {
                p->generic = Ref::borrow(c);
                return true;
            }
        }
        p->constant = as_double(c);
        if (p->constant == -1.0 && PyErr_Occurred()) {
            name_bad_number(constant_text);
            return false;
        }
        return true;
    }

    bool add_term(PyObject* key, PyObject* value) {
        if (!PyTuple_Check(key)) {
            PyErr_Format(PyExc_TypeError, "monomial key must be a tuple of variable indices, not %.200s",
                         type_name(key));
            return false;
        }
        double c = as_double(value);
        if (c == -1.0 && PyErr_Occurred()) {
            name_bad_number([&] { return Ref::steal(PyUnicode_FromFormat("coefficient of %R: ", key)); });
            return false;
        }
        start_.push_back(raw_.size());
        coef_.push_back(c);
        for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(key); ++k) {
            PyObject* item = PyTuple_GET_ITEM(key, k);
            long long index;
            if (PyLong_CheckExact(item)) {
                index = PyLong_AsLongLong(item);
            } else {
                Ref i = Ref::steal(PyNumber_Index(item));
                if (!i) return false;
                index = PyLong_AsLongLong(i.get());
            }
            if (index == -1 && PyErr_Occurred()) return false;
            raw_.push_back(index);
        }
        if (raw_.size() > UINT32_MAX) {
            PyErr_SetString(PyExc_OverflowError, "too many variable occurrences to evaluate");
            return false;
        }
        return true;
    }

    std::vector<double> coef_;          // per term
    std::vector<size_t> start_;         // per term, into slots_; one more at the end
    std::vector<uint32_t> slots_;       // per variable occurrence, its place in x_
    std::vector<long long> raw_;        // the occurrences' indices, until finish()
    std::vector<Ref> index_objs_;       // the distinct indices, as ints to look up
    std::vector<uint32_t> slot_of_used_;
    size_t size_ = 0;
    std::vector<double> x_;             // the samples read last: blocks_ blocks of lanes_ values per slot
    size_t lanes_ = 1;
    size_t blocks_ = 1;

    // The floats of the last few numpy scalars read from rows held natively:
    // the rows keep them alive while they are read, a numpy scalar never
    // changes, and rows read from a record share one object per item, so the
    // same few objects come again and again.
    struct Known {
        PyObject* obj[4] = {};
        double val[4] = {};
        PyTypeObject* numpy_type = nullptr;  // the last type found to be numpy's own scalar type
        PyTypeObject* other_type = nullptr;  // the last static type found not to be one
        size_t next = 0;

        bool get(PyObject* v, double* d) const {
            for (size_t k = 0; k < 4; ++k)
                if (obj[k] == v) {
                    *d = val[k];
                    return true;
                }
            return false;
        }
        void put(PyObject* v, double d) {
            PyTypeObject* tp = Py_TYPE(v);
            if (tp != numpy_type) {
                if (tp == other_type) return;
                // numpy's own scalar types only (static types): a subclass
                // may convert in its own way.
                if ((tp->tp_flags & Py_TPFLAGS_HEAPTYPE) || !PyType_IsSubtype(tp, (PyTypeObject*)g_generic)) {
                    // a static type stays alive, so it can be told again
                    if (!(tp->tp_flags & Py_TPFLAGS_HEAPTYPE)) other_type = tp;
                    return;
                }
                numpy_type = tp;
            }
            obj[next] = v;
            val[next] = d;
            next = (next + 1) % 4;
        }
    } known_;

    // Reads into place `lane` the value get(u) gives of each index u read.
    template <class Get>
    bool read_with(size_t lane, Get&& get) {
        double* xb = place(lane);
        for (size_t u = 0; u < index_objs_.size(); ++u) {
            Ref v = get(u);
            if (!v) return false;
            double d = as_double(v.get());
            if (d == -1.0 && PyErr_Occurred()) {
                PyObject* index = index_objs_[u].get();
                name_bad_number([&] { return Ref::steal(PyUnicode_FromFormat("value of variable index %S: ", index)); });
                return false;
            }
            xb[size_t(slot_of_used_[u]) * lanes_] = d;
        }
        return true;
    }

    // Where place `lane` (block lane / lanes_, lane lane % lanes_) keeps slot 0.
    double* place(size_t lane) { return x_.data() + (lane / lanes_) * size_ * lanes_ + lane % lanes_; }

    template <size_t B>
    void terms_of(size_t i, double* out, const double* x) const {
        const Poly& p = polys[i];
        const uint32_t* slots = slots_.data();
        double s[B] = {};
        for (size_t t = p.t0; t < p.t1; ++t) {
            double prod[B];
            for (size_t l = 0; l < B; ++l) prod[l] = coef_[t];
            for (size_t k = start_[t], e = start_[t + 1]; k < e; ++k) {
                const double* xv = x + size_t(slots[k]) * B;
                for (size_t l = 0; l < B; ++l) prod[l] *= xv[l];
            }
            for (size_t l = 0; l < B; ++l) s[l] += prod[l];
        }
        for (size_t l = 0; l < B; ++l) out[l] = s[l];
    }
};

// The instances of one constraint label: polynomials [p0, p1) of the program.
struct Label {
    Ref label;
    size_t p0, p1;
    std::vector<Ref> keys;  // forall keys, in order
    bool equality;
};

// Adds every constraint instance of `compiled` to `program`; with `kinds`,
// each label's sense is read from the converted problem's record.
bool add_constraints(PyObject* compiled, Program& program, std::vector<Label>& labels, bool kinds) {
    Ref constraint = getattr(compiled, N.constraint);
    if (!constraint) return false;
    Ref records;
    if (kinds) {
        Ref problem = getattr(compiled, N.problem);
        if (!problem) return false;
        records = getattr(problem.get(), N.constraints);
        if (!records) return false;
    }
    return for_each_item(constraint.get(), [&](PyObject* label, PyObject* instances) {
        Label l{Ref::borrow(label), program.polys.size(), 0, {}, false};
        if (kinds) {
            Ref record = Ref::steal(PyObject_GetItem(records.get(), label));
            if (!record) return false;
            Ref condition = getattr(record.get(), N.condition);
            if (!condition) return false;
            Ref kind = getattr(condition.get(), N.kind);
            if (!kind) return false;
            Ref eq = Ref::steal(PyObject_RichCompare(kind.get(), g_equal, Py_EQ));
            if (!eq) return false;
            int is_eq = PyObject_IsTrue(eq.get());
            if (is_eq < 0) return false;
            l.equality = is_eq;
        }
        bool ok = for_each_item(instances, [&](PyObject* key, PyObject* poly) {
            l.keys.push_back(Ref::borrow(key));
            return program.add(poly);
        });
        if (!ok) return false;
        l.p1 = program.polys.size();
        labels.push_back(std::move(l));
        return true;
    });
}

// The violation of one instance value: |v| for an equality, max(v, 0) for an
// inequality (NaN stays NaN: a sample is never feasible by NaN).
inline double violation(double v, bool equality) {
    if (equality) return std::fabs(v);
    return std::isnan(v) ? v : (v > 0.0 ? v : 0.0);
}

Ref violation_obj(PyObject* v, bool equality) {
    if (equality) return Ref::steal(PyNumber_Absolute(v));
    return call(g_maximum, {v, D.float_zero});
}

// Threads that form the sums of a batch of blocks: one unless a block's
// work is large enough to pay for starting threads, at most 4.
size_t sum_workers(size_t work) {
    if (work < (size_t(1) << 16)) return 1;
    unsigned n = std::thread::hardware_concurrency();
    return n < 2 ? 1 : std::min<size_t>(4, n);
}

// fn(b) for b in [0, n) on `workers` threads (this one among them), with the
// interpreter released meanwhile: fn must touch no Python object. A thread
// that cannot be started leaves its share to this one.
template <class Fn>
void run_parallel(size_t n, size_t workers, Fn&& fn) {
    auto share = [&](size_t w) {
        for (size_t b = w; b < n; b += workers) fn(b);
    };
    Py_BEGIN_ALLOW_THREADS
    std::vector<std::thread> threads;
    std::vector<size_t> left;
    for (size_t w = 1; w < workers; ++w) {
        try {
            threads.emplace_back(share, w);
        } catch (...) {
            left.push_back(w);
        }
    }
    share(0);
    for (size_t w : left) share(w);
    for (std::thread& t : threads) t.join();
    Py_END_ALLOW_THREADS
}

// evaluate(samples, compiled) over the samples that `read` reads: read(lane)
// reads the next sample into place `lane` of the program (1), or tells that
// there is none left (0), or fails (-1 with an error set).
template <class Read>
PyObject* evaluate_impl(PyObject* module, PyObject* compiled, Read&& read_next) {
    Program program;
    Ref objective = getattr(compiled, N.objective);
    if (!objective || !program.add(objective.get())) return nullptr;
    std::vector<Label> labels;
    if (!add_constraints(compiled, program, labels, true) || !program.finish()) return nullptr;
    if (!read_next.start(program)) return nullptr;

    Ref objectives = Ref::steal(PyList_New(0));
    if (!objectives) return nullptr;
    std::vector<Ref> violations;
    for (size_t i = 0; i < labels.size(); ++i) {
        violations.push_back(Ref::steal(PyList_New(0)));
        if (!violations.back()) return nullptr;
    }
    // A constant that is not a real number is added by the interpreter, which
    // may fail: then each sample is finished before the next one is read, so
    // that the first failing sample is the one reported.
    const size_t block = program.has_generic() ? 1 : program.lanes();
    const size_t npolys = program.polys.size();
    // Full blocks are read a batch at a time, and the sums of a batch's
    // blocks formed on several threads while the interpreter runs on: each
    // block's sums are formed as one thread would form them.
    const size_t workers = block == Program::kBlock ? sum_workers(program.work()) : 1;
    const size_t blocks = workers > 1 ? program.set_blocks(2 * workers) : 1;
    std::vector<double> sums(blocks * npolys * Program::kBlock);
    for (bool more = true; more;) {
        size_t count = 0;
        while (count < block * blocks) {
            // Ctrl-C between two samples stops a long evaluation (KeyboardInterrupt).
            if (PyErr_CheckSignals() < 0) return nullptr;
            int got = read_next(program, count);
            if (got < 0) return nullptr;
            if (!got) {
                more = false;
                break;
            }
            ++count;
        }
        if (count == 0) break;
        const size_t used = (count + block - 1) / block;
        auto sum_block = [&](size_t b) {
            for (size_t p = 0; p < npolys; ++p)
                program.terms(p, &sums[(b * npolys + p) * Program::kBlock], b);
        };
        if (used > 1)
            run_parallel(used, std::min(workers, used), sum_block);
        else
            sum_block(0);
        for (size_t at = 0; at < count; ++at) {
            const size_t lane = at % block;
            const double* bsums = &sums[(at / block) * npolys * Program::kBlock];
            Ref obj = program.value(0, bsums[lane]);
            if (!obj || PyList_Append(objectives.get(), obj.get()) < 0) return nullptr;
            for (size_t li = 0; li < labels.size(); ++li) {
                const Label& l = labels[li];
                double sum = 0.0;
                Ref total;  // once an instance value is not a float
                for (size_t p = l.p0; p < l.p1; ++p) {
                    double terms = bsums[p * Program::kBlock + lane];
                    if (!program.polys[p].generic) {
                        double v = violation(program.polys[p].constant + terms, l.equality);
                        if (!total) {
                            sum += v;
                            continue;
                        }
                        Ref f = Ref::steal(PyFloat_FromDouble(v));
                        if (!f) return nullptr;
                        total = Ref::steal(PyNumber_Add(total.get(), f.get()));
                    } else {
                        Ref v = program.value(p, terms);
                        if (!v) return nullptr;
                        Ref part = violation_obj(v.get(), l.equality);
                        if (!part) return nullptr;
                        if (!total) {
                            Ref f = Ref::steal(PyFloat_FromDouble(sum));
                            if (!f) return nullptr;
                            total = Ref::steal(PyNumber_Add(part.get(), f.get()));
                        } else {
                            total = Ref::steal(PyNumber_Add(total.get(), part.get()));
                        }
                    }
                    if (!total) return nullptr;
                }
                if (!total) total = Ref::steal(PyFloat_FromDouble(sum));
                if (!total || PyList_Append(violations[li].get(), total.get()) < 0) return nullptr;
            }
        }
    }
    if (PyErr_Occurred()) return nullptr;

    Ref by_label = Ref::steal(PyDict_New());
    if (!by_label) return nullptr;
    for (size_t i = 0; i < labels.size(); ++i)
        if (PyDict_SetItem(by_label.get(), labels[i].label.get(), violations[i].get()) < 0) return nullptr;
    Ref kvx_mod = module_global(module, D.kvx);
    if (!kvx_mod) return nullptr;
    Ref cls = getattr(kvx_mod.get(), G.evaluation);
    if (!cls) return nullptr;
    return call_kw(cls.get(), {Py_None, objectives.get(), by_label.get()}, G.kw_evaluation).release();
}

const char* const eval_names[] = {"samples", "compiled", nullptr};
const Params eval_params = {"evaluate", eval_names, 2, 2, 0};

PyObject* py_evaluate(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[2];
    if (!parse_args(eval_params, args, nargs, kwnames, a)) return nullptr;
    struct {
        PyObject* samples;
        Ref it;
        bool start(Program&) {
            it = Ref::steal(PyObject_GetIter(samples));
            return bool(it);
        }
        int operator()(Program& program, size_t lane) {
            Ref sample = Ref::steal(PyIter_Next(it.get()));
            if (!sample) return PyErr_Occurred() ? -1 : 0;
            return program.read(sample.get(), lane) ? 1 : -1;
        }
    } read{a[0], Ref()};
    return evaluate_impl(module, a[1], read);
}

PyObject* g_module = nullptr;  // this module (borrowed: it is never unloaded)

PyObject* evaluate_dense(const KvxDenseSamples* dense, PyObject* compiled) {
    struct {
        const KvxDenseSamples* dense;
        std::vector<Py_ssize_t> slots;
        Py_ssize_t row;
        bool start(Program& program) { return program.dense_slots(dense, slots); }
        int operator()(Program& program, size_t lane) {
            if (row == dense->rows) return 0;
            return program.read_dense(dense, slots, row++, lane) ? 1 : -1;
        }
    } read{dense, {}, 0};
    return evaluate_impl(g_module, compiled, read);
}

const char* const constraint_names[] = {"sample", "compiled", nullptr};
const Params constraint_params = {"eval_constraint", constraint_names, 2, 2, 0};

// The constraint instances of one compiled instance, flattened once.
struct Constraints {
    Program program;
    std::vector<Label> labels;
    Ref dense_slots;                 // the slot map the rows read last were held by
    std::vector<Py_ssize_t> slots;   // ... and where the program's indices sit in them
};

void* constraints_new(PyObject* compiled) {
    auto* c = new Constraints;
    if (!add_constraints(compiled, c->program, c->labels, false) || !c->program.finish(true)) {
        delete c;
        return nullptr;
    }
    return c;
}

void constraints_free(void* c) { delete static_cast<Constraints*>(c); }

// The constraint values of the sample just read.
PyObject* constraint_values(Constraints* c) {
    double sums[Program::kBlock];
    Ref result = Ref::steal(PyDict_New());
    if (!result) return nullptr;
    for (const Label& l : c->labels) {
        Ref values = Ref::steal(PyDict_New());
        if (!values || PyDict_SetItem(result.get(), l.label.get(), values.get()) < 0) return nullptr;
        for (size_t p = l.p0; p < l.p1; ++p) {
            c->program.terms(p, sums);
            Ref v = c->program.value(p, sums[0]);
            if (!v || PyDict_SetItem(values.get(), l.keys[p - l.p0].get(), v.get()) < 0) return nullptr;
        }
    }
    return result.release();
}

PyObject* constraints_eval(void* constraints, PyObject* sample) {
    auto* c = static_cast<Constraints*>(constraints);
    if (!c->program.read(sample, 0)) return nullptr;
    return constraint_values(c);
}

PyObject* constraints_eval_dense(void* constraints, const KvxDenseSamples* dense, Py_ssize_t row) {
    auto* c = static_cast<Constraints*>(constraints);
    if (c->dense_slots.get() != dense->slots) {
        if (!c->program.dense_slots(dense, c->slots)) return nullptr;
        c->dense_slots = Ref::borrow(dense->slots);
    }
    if (!c->program.read_dense(dense, c->slots, row, 0)) return nullptr;
    return constraint_values(c);
}

PyObject* py_eval_constraint(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[2];
    if (!parse_args(constraint_params, args, nargs, kwnames, a)) return nullptr;
    void* c = constraints_new(a[1]);
    if (!c) return nullptr;
    PyObject* result = constraints_eval(c, a[0]);
    constraints_free(c);
    return result;
}

KvxEvaluateAPI g_api = {KVX_EVALUATE_API_VERSION, constraints_new, constraints_eval, constraints_free, nullptr,
                        evaluate_dense, constraints_eval_dense};

PyDoc_STRVAR(evaluate_doc,
             "evaluate(samples, compiled)\n"
             "--\n"
             "\n"
             "Objective value and constraint violations of every sample.\n"
             "\n"
             "Args:\n"
             "    samples: an iterable of samples, each a map from variable index to\n"
             "        value read through get(index, 0.0) (an absent index counts as 0).\n"
             "    compiled: the CompiledInstance the samples belong to.\n"
             "\n"
             "Returns:\n"
             "    kvx.Evaluation: energy None; objective, the objective polynomial's value\n"
             "    per sample; constraint_violations, per constraint label a list with\n"
             "    the sum over its instances of |value| (equality) or max(value, 0)\n"
             "    (inequality) per sample. Values are floats computed in double\n"
             "    precision; a constant that is not a real number (an array) is added\n"
             "    to the sum of the terms as a numpy float64.");

PyDoc_STRVAR(eval_constraint_doc,
             "eval_constraint(sample, compiled)\n"
             "--\n"
             "\n"
             "Value of every constraint instance (left side minus right side) at a sample.\n"
             "\n"
             "Args:\n"
             "    sample: a map from variable index to value read through\n"
             "        get(index, 0.0) (an absent index counts as 0).\n"
             "    compiled: the CompiledInstance the sample belongs to.\n"
             "\n"
             "Returns:\n"
             "    dict: constraint label -> forall key -> value, in the compiled order.");

PyMethodDef methods[] = {
    {"evaluate", KVX_FASTCALL(py_evaluate), METH_FASTCALL | METH_KEYWORDS, evaluate_doc},
    {"eval_constraint", KVX_FASTCALL(py_eval_constraint), METH_FASTCALL | METH_KEYWORDS, eval_constraint_doc},
    {nullptr, nullptr, 0, nullptr},
};

bool init_globals() {
    if (!intern_all({
            {&G.evaluation, "Evaluation"},
            {&G.coeff, "coeff"},
        }))
        return false;
    if (!G.kw_evaluation)
        G.kw_evaluation = Py_BuildValue("(sss)", "energy", "objective", "constraint_violations");
    return G.kw_evaluation != nullptr;
}

int exec_module(PyObject* m) {
    if (!init_names() || !init_decode_names() || !init_globals()) return -1;
    Ref np = bind_module(m, "numpy", "np");
    if (!np) return -1;
    if (!bind_module(m, "kalvex", "kvx")) return -1;
    Ref kind = import_attr("kalvex_transpiler.core.substitute.substitutable_expr", "ConstraintKind");
    if (!kind) return -1;
    Ref equal = getattr(kind.get(), intern("EQUAL"));
    if (!equal) return -1;
    g_subs = kvx_import_subs_expr_api();
    if (!g_subs) return -1;
    set_global(g_equal, std::move(equal));
    for (auto slot : {std::make_pair(&g_float64, "float64"), std::make_pair(&g_maximum, "maximum"),
                      std::make_pair(&g_generic, "generic")}) {
        Ref f = getattr(np.get(), intern(slot.second));
        if (!f) return -1;
        set_global(*slot.first, std::move(f));
    }
    Ref real = import_attr("numbers", "Real");
    if (!real) return -1;
    set_global(g_real, std::move(real));
    if (PyModule_AddFunctions(m, methods) < 0) return -1;
    g_module = m;
    Ref fn = getattr(m, intern("evaluate"));
    if (!fn) return -1;
    if (!g_api.evaluate) g_api.evaluate = fn.release();
    if (!add_capsule(m, &g_api, KVX_EVALUATE_CAPSULE)) return -1;
    return 0;
}

}  // namespace
}  // namespace kvx

KVX_MODULE(evaluate, "Objective values and constraint violations of solution samples.", kvx::exec_module)
