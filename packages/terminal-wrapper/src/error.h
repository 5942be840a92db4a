// Error values of the wrapper: a message plus a chain of underlying causes.
// Failures travel as values (Result<T>), never as exceptions; each layer adds
// one short phrase with context(), and only the top level prints the chain.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace morvik {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // The system's description of errnum followed by " (os error N)".
  static Error os(int errnum);
  // Error::os(errno), to be called right after the failing call.
  static Error last_os();

  // Wraps this error under a new outermost message; the old message and its
  // causes become the new error's causes.
  Error context(std::string message) &&;

  // The outermost message: what task messages print.
  const std::string& message() const { return message_; }
  // Underlying causes, nearest first.
  const std::vector<std::string>& causes() const { return causes_; }
  // errno of an operating-system error, 0 for any other error.
  int os_errno() const { return errno_; }

  // The detailed text of the top-level report: the message, then, when there
  // are causes, a blank line, "Caused by:" and one line per cause (a single
  // cause indented by four spaces, several numbered from 0 in five columns).
  std::string report() const;

 private:
  std::string message_;
  std::vector<std::string> causes_;
  int errno_ = 0;
};

// A value or an Error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const {
    assert(ok());
    return std::get<0>(v_);
  }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const {
    assert(!ok());
    return std::get<1>(v_);
  }
  Error take_error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}

  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const {
    assert(!ok());
    return *error_;
  }
  Error take_error() && { return std::move(*error_); }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

}  // namespace morvik
