// SPDX-License-Identifier: Apache-2.0
// sp<T>: a strong reference to a RefBase object.
//
// Copying a non-null reference calls incStrong and dropping one calls
// decStrong; moving, and copying or dropping a null reference, call nothing.
// An sp<> is a value like a pointer: two threads may each hold a copy, but
// one sp<> variable is not to be changed by one thread while another reads
// it.
//
//   sp<IBinder> object = manager->lookUpService(String16("hello"));
//   if (object == nullptr) { /* not registered */ }
#pragma once

#include <cstddef>
#include <utility>

namespace parcall {

template <typename T>
class sp {
  public:
    sp() = default;
    sp(std::nullptr_t) {}
    sp(T* object) : ptr_(object) { acquire(); }
    sp(const sp& other) : ptr_(other.ptr_) { acquire(); }
    sp(sp&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
    template <typename U>
    sp(const sp<U>& other) : ptr_(other.get()) {
        acquire();
    }
    template <typename U>
    sp(sp<U>&& other) noexcept : ptr_(other.release()) {}
    ~sp() { dropReference(); }

    sp& operator=(const sp& other) {
        sp(other).swap(*this);
        return *this;
    }
    sp& operator=(sp&& other) noexcept {
        sp(std::move(other)).swap(*this);
        return *this;
    }
    sp& operator=(std::nullptr_t) {
        clear();
        return *this;
    }

    void clear() { sp().swap(*this); }
    void swap(sp& other) noexcept { std::swap(ptr_, other.ptr_); }

    // Hands the counted pointer over without touching the count.
    T* release() { return std::exchange(ptr_, nullptr); }

    T* get() const { return ptr_; }
    T* operator->() const { return ptr_; }
    T& operator*() const { return *ptr_; }
    explicit operator bool() const { return ptr_ != nullptr; }

  private:
    void acquire() {
        if (ptr_) ptr_->incStrong();
    }
    void dropReference() {
        if (ptr_) ptr_->decStrong();
    }

    T* ptr_ = nullptr;
};

template <typename T, typename U>
bool operator==(const sp<T>& a, const sp<U>& b) {
    return a.get() == b.get();
}
template <typename T, typename U>
bool operator!=(const sp<T>& a, const sp<U>& b) {
    return a.get() != b.get();
}
template <typename T>
bool operator==(const sp<T>& a, std::nullptr_t) {
    return a.get() == nullptr;
}
template <typename T>
bool operator!=(const sp<T>& a, std::nullptr_t) {
    return a.get() != nullptr;
}

}  // namespace parcall
