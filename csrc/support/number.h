// Fast paths of the generic number operations for exact ints and floats.
//
// Numbers stay generic: every operation here gives exactly the value and type
// the interpreter's own operator gives (an int result for two ints, a float
// for a float with an int that converts exactly, the float remainder's sign
// rules, -0.0 and NaN included); operands of any other type, a long overflow,
// an int too large for an exact double or a zero divisor go through the
// interpreter's operator itself, which also raises its own errors.
#pragma once

#include "support/support.h"

#include <climits>
#include <cmath>

namespace kvx {

// The value of an exact float, or of an exact int that converts to a double
// exactly: numbers that numpy and the interpreter treat alike as doubles.
inline bool plain_double(PyObject* o, double* out) {
    if (PyFloat_CheckExact(o)) {
        *out = PyFloat_AS_DOUBLE(o);
        return true;
    }
    return PyLong_CheckExact(o) && small_double_int(o, out);
}

// Operands as doubles when at least one is an exact float and the other an
// exact float or an exact int that converts exactly: then the double
// operation is exactly what the interpreter's float arithmetic does.
inline bool float_operands(PyObject* a, PyObject* b, double* x, double* y) {
    bool fa = PyFloat_CheckExact(a), fb = PyFloat_CheckExact(b);
    if (fa && fb) {
        *x = PyFloat_AS_DOUBLE(a);
        *y = PyFloat_AS_DOUBLE(b);
        return true;
    }
    if (fa && PyLong_CheckExact(b)) {
        *x = PyFloat_AS_DOUBLE(a);
        return small_double_int(b, y);
    }
    if (fb && PyLong_CheckExact(a)) {
        *y = PyFloat_AS_DOUBLE(b);
        return small_double_int(a, x);
    }
    return false;
}

// The interpreter's float remainder for a non-zero divisor: floor modulo, the
// result takes the divisor's sign, a zero remainder too.
inline double float_rem(double x, double y) {
    double mod = std::fmod(x, y);
    if (mod) {
        if ((y < 0) != (mod < 0)) mod += y;
    } else {
        mod = std::copysign(0.0, y);
    }
    return mod;
}

// The interpreter's own ints 0 to 8, read when the module is loaded (the
// interpreter runs then): the objects every PyLong_FromLong(0) ... (8) hands
// out, so identity tells them cheaply. At namespace scope, so that a read
// checks no guard of a static's first use.
inline PyObject* const g_small_int_objects[9] = {
    PyLong_FromLong(0), PyLong_FromLong(1), PyLong_FromLong(2), PyLong_FromLong(3), PyLong_FromLong(4),
    PyLong_FromLong(5), PyLong_FromLong(6), PyLong_FromLong(7), PyLong_FromLong(8)};

// int_object(which) is the int `which`, 0 <= which <= 8 (borrowed).
inline PyObject* int_object(int which) { return g_small_int_objects[which]; }

// a + b.
inline PyObject* num_add(PyObject* a, PyObject* b) {
    if (PyLong_CheckExact(a) && PyLong_CheckExact(b)) {
        long x, y, r;
        if (small_long(a, &x) && small_long(b, &y) && !__builtin_add_overflow(x, y, &r))
            return PyLong_FromLong(r);
        return PyNumber_Add(a, b);
    }
    double x, y;
    if (float_operands(a, b, &x, &y)) return PyFloat_FromDouble(x + y);
    return PyNumber_Add(a, b);
}

// a * b.
inline PyObject* num_mul(PyObject* a, PyObject* b) {
    if (PyLong_CheckExact(a) && PyLong_CheckExact(b)) {
        long x, y, r;
        if (small_long(a, &x) && small_long(b, &y) && !__builtin_mul_overflow(x, y, &r))
            return PyLong_FromLong(r);
        return PyNumber_Multiply(a, b);
    }
    double x, y;
    if (float_operands(a, b, &x, &y)) return PyFloat_FromDouble(x * y);
    return PyNumber_Multiply(a, b);
}

// a % b.
inline PyObject* num_rem(PyObject* a, PyObject* b) {
    if (PyLong_CheckExact(a) && PyLong_CheckExact(b)) {
        long x, y;
        if (small_long(a, &x) && small_long(b, &y) && y != 0 && !(y == -1 && x == LONG_MIN)) {
            long r = x % y;
            if (r != 0 && ((r < 0) != (y < 0))) r += y;  // the divisor's sign
            return PyLong_FromLong(r);
        }
        return PyNumber_Remainder(a, b);
    }
    double x, y;
    if (float_operands(a, b, &x, &y) && y != 0.0) return PyFloat_FromDouble(float_rem(x, y));
    return PyNumber_Remainder(a, b);
}

// v ** 2 for the int 2 given as `two`. Only an exact int takes a native
// path: a float square goes through the interpreter's power (its rounding and
// its overflow error are its own).
inline PyObject* num_square(PyObject* v, PyObject* two) {
    if (PyLong_CheckExact(v)) {
        long x, r;
        if (small_long(v, &x) && !__builtin_mul_overflow(x, x, &r)) return PyLong_FromLong(r);
    }
    return PyNumber_Power(v, two, Py_None);
}

}  // namespace kvx
