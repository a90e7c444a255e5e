// ScopedRef<T>: holds one reference to a framework object (anything with
// `release()`: named objects, calls, replies, message buffers) and gives it
// back when it goes out of scope.
//
// Move-only. Not thread-safe: one owner at a time, as a plain pointer.
#pragma once

#include <utility>

namespace fwbase {

template <class T>
class ScopedRef {
 public:
  ScopedRef() = default;
  // Adopts one reference (null allowed).
  explicit ScopedRef(T* object) : object_(object) {}
  ~ScopedRef() { reset(); }

  ScopedRef(ScopedRef&& other) noexcept : object_(other.detach()) {}
  ScopedRef& operator=(ScopedRef&& other) noexcept {
    if (this != &other) reset(other.detach());
    return *this;
  }
  ScopedRef(const ScopedRef&) = delete;
  ScopedRef& operator=(const ScopedRef&) = delete;

  T* get() const { return object_; }
  T* operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

  // Gives back the reference held, then adopts `object`.
  void reset(T* object = nullptr) {
    T* old = object_;
    object_ = object;
    if (old != nullptr) old->release();
  }
  // Hands the reference to the caller, who must give it back.
  T* detach() {
    T* object = object_;
    object_ = nullptr;
    return object;
  }
  // For calls that hand out a reference through a T** output: gives back the
  // reference held and returns the place for the new one.
  T** receive() {
    reset();
    return &object_;
  }

 private:
  T* object_ = nullptr;
};

}  // namespace fwbase
