/*
 * Carries a success value or an error message out of a function. The Error that fail builds
 * converts implicitly to the Result type being returned, and callers test ok before they read
 * value or error.
 */
#pragma once
// A value or one user-facing sentence. Every command body answers with one of these.
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace tarnwick {

struct Error {
  std::string message;
};

template <class T = void>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(Error e) : v_(std::move(e)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  // Throws std::bad_variant_access when an Error is held.
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() { return value(); }
  const std::string& error() const { return std::get<1>(v_).message; }

 private:
  std::variant<T, Error> v_;
};

template <>
class Result<void> {
 public:
  Result() = default;
  Result(Error e) : err_(std::move(e.message)) {}
  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  // Call only when ok() is false: on success the optional is empty, and dereferencing it is
  // undefined.
  const std::string& error() const { return *err_; }

 private:
  std::optional<std::string> err_;
};

inline Error fail(std::string message) { return Error{std::move(message)}; }

}  // namespace tarnwick
