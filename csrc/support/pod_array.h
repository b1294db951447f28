// A growable array of trivially copyable items in one block, for hot paths
// that fill many of them (a polynomial's entries, a model's quadratic terms).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstring>
#include <type_traits>

namespace kvx {

// The first N items are kept inline (N = 0: none; most polynomials met during
// substitution are small), the rest in a block of the interpreter's allocator,
// grown by doubling with realloc (a large block is moved by remapping its
// pages, not by copying them). The first block holds at least 16 KiB worth of
// items where nothing is inline. Items are copied as bytes; none is ever
// constructed or destroyed. The caller holds the GIL.
template <class T, size_t N = 0>
class PodArray {
    static_assert(std::is_trivially_copyable<T>::value, "PodArray items are copied as bytes");

public:
    PodArray() = default;
    PodArray(const PodArray&) = delete;
    PodArray& operator=(const PodArray&) = delete;
    ~PodArray() { release(); }

    // Room for n items; false with MemoryError set.
    bool reserve(size_t n) {
        if (n <= cap_) return true;
        if (n > static_cast<size_t>(PY_SSIZE_T_MAX) / sizeof(T)) {
            PyErr_NoMemory();
            return false;
        }
        T* grown;
        if (heap()) {
            grown = static_cast<T*>(PyMem_Realloc(data_, n * sizeof(T)));
        } else {
            grown = static_cast<T*>(PyMem_Malloc(n * sizeof(T)));
            if (grown && size_) std::memcpy(grown, data_, size_ * sizeof(T));
        }
        if (!grown) {
            PyErr_NoMemory();
            return false;
        }
        data_ = grown;
        cap_ = n;
        return true;
    }
    // Appends a copy of `item`; false with MemoryError set (nothing stored).
    bool push(const T& item) {
        if (size_ == cap_ && !reserve(cap_ ? cap_ * 2 : kFirstBlock)) return false;
        data_[size_++] = item;
        return true;
    }
    // Keeps the first n items (n <= size()).
    void truncate(size_t n) { size_ = n; }
    // Drops every item and gives the heap block back.
    void release() {
        if (heap()) PyMem_Free(data_);
        data_ = inline_items();
        size_ = 0;
        cap_ = N;
    }

    size_t size() const { return size_; }
    T* data() { return data_; }
    const T* data() const { return data_; }
    T& operator[](size_t i) { return data_[i]; }
    const T& operator[](size_t i) const { return data_[i]; }
    T& back() { return data_[size_ - 1]; }

private:
    static constexpr size_t kFirstBlock = 16384 / sizeof(T) ? 16384 / sizeof(T) : 1;  // N = 0 only
    bool heap() const { return data_ != inline_items(); }
    T* inline_items() { return N ? reinterpret_cast<T*>(inline_) : nullptr; }
    const T* inline_items() const { return N ? reinterpret_cast<const T*>(inline_) : nullptr; }

    alignas(T) unsigned char inline_[N ? N * sizeof(T) : 1];
    T* data_ = inline_items();
    size_t size_ = 0;
    size_t cap_ = N;
};

}  // namespace kvx
