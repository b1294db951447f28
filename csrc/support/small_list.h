// Containers of the support library that keep their first items inline.
#pragma once

#include <cstddef>
#include <new>
#include <utility>
#include <vector>

namespace kvx {

// A list with room for N items inline (the common short lists allocate
// nothing, and only the items pushed are constructed), the rest on the heap.
template <typename T, size_t N>
class SmallList {
public:
    SmallList() = default;
    SmallList(const SmallList&) = delete;
    SmallList& operator=(const SmallList&) = delete;
    ~SmallList() {
        for (size_t i = 0; i < n_ && i < N; ++i) slot(i)->~T();
    }
    void push_back(T v) { emplace_back() = std::move(v); }
    // A new default item at the end, filled in place by the caller.
    T& emplace_back() {
        T* item;
        if (n_ < N) {
            item = new (slot(n_)) T();
        } else {
            more_.emplace_back();
            item = &more_.back();
        }
        ++n_;
        return *item;
    }
    size_t size() const { return n_; }
    bool empty() const { return n_ == 0; }
    T& operator[](size_t i) { return i < N ? *slot(i) : more_[i - N]; }
    const T& operator[](size_t i) const { return i < N ? *slot(i) : more_[i - N]; }

private:
    T* slot(size_t i) { return reinterpret_cast<T*>(inline_) + i; }
    const T* slot(size_t i) const { return reinterpret_cast<const T*>(inline_) + i; }
    alignas(T) unsigned char inline_[N * sizeof(T)];
    std::vector<T> more_;
    size_t n_ = 0;
};

}  // namespace kvx
