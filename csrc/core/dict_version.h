// Dict versions: every change made to a dict, by anyone, gives it a new
// version, unique in the process. A cache that stands for reads of a dict
// compares versions to know that the dict is still as it was read. The
// version is a field of the dict struct up to CPython 3.11; later
// interpreters leave KVX_DICT_VERSIONS undefined and those caches off.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#if PY_VERSION_HEX < 0x030C0000
#define KVX_DICT_VERSIONS 1
namespace kvx {
inline uint64_t dict_version(PyObject* d) {
    return reinterpret_cast<PyDictObject*>(d)->ma_version_tag;
}
}  // namespace kvx
#endif
