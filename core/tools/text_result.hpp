#pragma once
// Results whose error is a plain text: the clipboard and the breach check report texts that the
// command layer shows as they are, not VaultError kinds.
#include <string>
#include <utility>
#include <variant>

namespace vault_core {

struct TextError {
  std::string text;
};

template <class T>
class [[nodiscard]] TextResult {
 public:
  TextResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
  TextResult(TextError error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }
  const std::string& error() const { return std::get<1>(v_).text; }

 private:
  std::variant<T, TextError> v_;
};

template <>
class [[nodiscard]] TextResult<void> {
 public:
  TextResult() = default;
  TextResult(TextError error) : error_(std::move(error.text)), failed_(true) {}  // NOLINT

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return error_; }

 private:
  std::string error_;
  bool failed_ = false;
};

using TextStatus = TextResult<void>;

}  // namespace vault_core
