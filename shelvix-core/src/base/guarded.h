// A value behind a mutex that is marked damaged when an exception leaves code holding it.
// The mark lasts for the rest of the process; each user decides what a damaged lock means.
#pragma once

#include <exception>
#include <mutex>
#include <string_view>

namespace shelvix {

template <class T>
class Guarded {
 public:
  class Lock {
   public:
    explicit Lock(Guarded& owner) : owner_(owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}
    ~Lock() {
      if (std::uncaught_exceptions() > exceptions_) owner_.damaged_ = true;
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    bool damaged() const { return owner_.damaged_; }
    T& operator*() { return owner_.value_; }
    T* operator->() { return &owner_.value_; }

   private:
    Guarded& owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  Guarded() = default;
  template <class... A>
  explicit Guarded(A&&... args) : value_(std::forward<A>(args)...) {}

  Lock lock() { return Lock(*this); }

  // What a damaged lock reports, after the caller's own prefix.
  static constexpr std::string_view kDamage = "poisoned lock: another task failed inside";

 private:
  std::mutex mutex_;
  bool damaged_ = false;
  T value_{};
};

}  // namespace shelvix
