// A value or an error, for operations that can fail.
#pragma once

#include <optional>
#include <utility>
#include <variant>

namespace qn {

// Marks a value as the error, so that Result can tell the two apart even when T and E are the same
// type.
template <typename E>
struct Failure {
  E error;
};

// decay_t makes the failure own its error: an lvalue is copied in, not referenced.
template <typename E>
Failure<std::decay_t<E>> fail(E&& e) {
  return Failure<std::decay_t<E>>{std::forward<E>(e)};
}

template <typename T, typename E>
class Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Failure<E> f) : v_(std::in_place_index<1>, std::move(f.error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  // Check ok() first: std::get throws std::bad_variant_access when the other side is held.
  const T& value() const& { return std::get<0>(v_); }
  // Lets a move-only value out, as in std::move(r).value().
  T&& value() && { return std::get<0>(std::move(v_)); }
  const E& error() const { return std::get<1>(v_); }

  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  std::variant<T, E> v_;
};

// Result<void, E>: success carries nothing.
template <typename E>
class Result<void, E> {
 public:
  Result() = default;
  Result(Failure<E> f) : error_(std::move(f.error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  // Call only when ok() is false; on success there is no error to dereference.
  const E& error() const { return *error_; }

 private:
  std::optional<E> error_;
};

}  // namespace qn
