// A value behind its own mutex, shared by reference counting between the
// session's tasks, the virtual screen's copies and the snapshot jobs. Access
// goes through with(), which holds the lock only for the callable's duration,
// so no lock is ever held across a wait on the run time.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace morvik {

template <class T>
class Locked {
 public:
  template <class... Args>
  explicit Locked(Args&&... args) : value_(std::forward<Args>(args)...) {}

  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }

 private:
  std::mutex mutex_;
  T value_;
};

template <class T>
using Shared = std::shared_ptr<Locked<T>>;

template <class T, class... Args>
Shared<T> make_shared_locked(Args&&... args) {
  return std::make_shared<Locked<T>>(std::forward<Args>(args)...);
}

}  // namespace morvik
