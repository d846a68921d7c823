#pragma once
// The result of a decoder: a value or a plain-text description of why the input was refused.
// Decoders do not know which record or file they read, so they return text; the caller wraps it
// into a VaultError with its own context ("header read: ", "entry decode: ", ...).
// QB_TRY and QB_ASSIGN_OR_RETURN work on it inside functions that return a Decoded.
#include <concepts>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace vault_core::codec {

struct DecodeError {
  std::string message;
  bool operator==(const DecodeError&) const = default;
};

inline DecodeError decode_error(std::string message) { return DecodeError{std::move(message)}; }

template <class T>
class [[nodiscard]] Decoded {
 public:
  using value_type = T;

  Decoded(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Decoded(DecodeError error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  // Lets `return std::nullopt;` or `return "text";` build the value directly.
  template <class U>
    requires(std::is_convertible_v<U &&, T> && !std::is_same_v<std::remove_cvref_t<U>, T> &&
             !std::is_same_v<std::remove_cvref_t<U>, DecodeError> &&
             !std::is_same_v<std::remove_cvref_t<U>, Decoded>)
  Decoded(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }

  const DecodeError& error() const& { return std::get<1>(v_); }
  DecodeError&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, DecodeError> v_;
};

template <>
class [[nodiscard]] Decoded<void> {
 public:
  using value_type = void;
  Decoded() = default;
  Decoded(DecodeError error) : e_(std::move(error)), failed_(true) {}  // NOLINT

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  void value() const {}
  const DecodeError& error() const& { return e_; }
  DecodeError&& error() && { return std::move(e_); }

 private:
  DecodeError e_;
  bool failed_ = false;
};

using DecodeStatus = Decoded<void>;

}  // namespace vault_core::codec
