// Result<T>: a value or an error text. Error texts travel unchanged to the page,
// so they are plain strings, composed as "fixed context: cause".
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace platform {

struct Error {
  std::string text;
};

inline Error err(std::string text) { return Error{std::move(text)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}
  // From a result of a convertible type (e.g. one JSON flavour to another).
  template <class U, class = std::enable_if_t<!std::is_same_v<U, T> && std::is_constructible_v<T, U&&>>>
  Result(Result<U>&& other) : v_(std::in_place_index<1>, Error{}) {
    if (other.ok()) {
      v_.template emplace<0>(T(std::move(other).value()));
    } else {
      v_.template emplace<1>(std::move(other).take_error());
    }
  }

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const std::string& error() const { return std::get<1>(v_).text; }
  Error take_error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : failed_(true), error_(std::move(e.text)) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return error_; }
  Error take_error() && { return Error{std::move(error_)}; }

 private:
  bool failed_ = false;
  std::string error_;
};

inline Result<void> ok() { return {}; }

}  // namespace platform

// Evaluates a Result-returning expression; on failure returns its error from
// the enclosing function, otherwise binds the value to `var`.
#define HALVIX_CONCAT_INNER(a, b) a##b
#define HALVIX_CONCAT(a, b) HALVIX_CONCAT_INNER(a, b)
#define TRY_ASSIGN(var, expr) TRY_ASSIGN_IMPL(var, expr, HALVIX_CONCAT(try_result_, __LINE__))
#define TRY_ASSIGN_IMPL(var, expr, tmp) \
  auto tmp = (expr);                    \
  if (!tmp.ok()) return std::move(tmp).take_error(); \
  var = std::move(tmp).value()
